"""-rate against the test node: default runs (each message read and written: twice as many
documents counted as messages) with 1 and 4 workers, at -rate RATE and without it, taking turns
(REPEATS rounds, medians). Prints the wall time of each, the documents a second it achieved over
its wall time, and what its closing line says it held to (the span from its first request).

    rate_bench.py URL BUILD_DIR MESSAGES [REPEATS]

BENCH_RATE (10000) sets the rate, BENCH_WORKERS ("1 4") the numbers of workers.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.request

URL, BUILD, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 1
RATE = int(os.environ.get("BENCH_RATE", "10000"))
WORKERS = [int(w) for w in os.environ.get("BENCH_WORKERS", "1 4").split()]
INDEX = "rate-bench"
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
HELD = re.compile(r"Held to at most \d+ documents a second: (\d+) documents read and written "
                  r"in ([0-9.]+) s \((\d+) a second\)")


def request(method, path):
    req = urllib.request.Request(URL + path, method=method)
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def run(argv):
    """Wall seconds of one run, which must succeed, and the figures of its closing line."""
    start = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("%s exited with %d:\n%s" % (argv, r.returncode, r.stderr[-2000:]))
    held = HELD.search(r.stderr)
    return wall, (int(held[1]), float(held[2]), int(held[3])) if held else None


def main():
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    print(subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True,
                         capture_output=True, text=True).stdout.strip(), flush=True)
    base = [TOOL, "-es", URL, "-index", INDEX]
    contenders = []
    for w in WORKERS:
        contenders.append(("-workers %d" % w, base + ["-workers", str(w)]))
        contenders.append(("-workers %d -rate %d" % (w, RATE),
                           base + ["-workers", str(w), "-rate", str(RATE)]))
    walls = {name: [] for name, _ in contenders}
    helds = {name: [] for name, _ in contenders}
    for rep in range(REPEATS):
        for name, argv in contenders:
            request("POST", "/%s/_refresh" % INDEX)
            wall, held = run(argv)
            walls[name].append(wall)
            if held:
                helds[name].append(held)
            print("  round %d %-26s %7.2f s" % (rep + 1, name, wall), flush=True)
    documents = 2 * N
    print("\n%d messages, default runs (%d documents read and written), medians of %d rounds"
          % (N, documents, REPEATS))
    print("%-26s %8s %12s %28s" % ("", "wall s", "documents/s", "closing line (s, a second)"))
    for name, _ in contenders:
        wall = statistics.median(walls[name])
        held = "%d in %.2f s, %d" % helds[name][len(helds[name]) // 2] if helds[name] else "-"
        print("%-26s %8.2f %12.0f %28s" % (name, wall, documents / wall, held))


main()
