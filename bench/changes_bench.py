"""-changes-only against the test node: a repaired archive run again, by a default run and by a
-changes-only run with each number of workers, beside the floors of the reads they make (the
count and the scrolled search, read and dropped: with whole sources, as a default run reads, and
lean, as -lean-read reads), taking turns (REPEATS rounds, medians), each run timed once the index
has settled (refreshed, its merges ended). Prints wall times, their ratio, the peak memory of
each run beside the _source bytes, and the most temporary disk it held.

    changes_bench.py URL BUILD_DIR MESSAGES [REPEATS]

BENCH_WORKERS ("1 4") sets the numbers of workers.
"""
import json
import os
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

URL, BUILD, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
STEP = 1000
INDEX = "changes-bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
FLOOR = os.path.join(BUILD, "bench", "io_floor")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
WORKERS = [int(w) for w in os.environ.get("BENCH_WORKERS", "1 4").split()]


def request(method, path):
    req = urllib.request.Request(URL + path, method=method)
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def settle():
    """Refreshes the index and waits for its merges to end, so that a run is not timed against the
    merging of what the run before it wrote (a default run re-indexes every document)."""
    request("POST", "/%s/_refresh" % INDEX)
    deadline = time.time() + 600
    while time.time() < deadline:
        stats = request("GET", "/%s/_stats/merge" % INDEX)
        if stats["_all"]["total"]["merges"]["current"] == 0:
            return
        time.sleep(0.5)


def temporary_bytes(pid, tmp):
    """The bytes on disk of the files under tmp that process pid holds open (a spill file is
    unlinked, or never linked, as soon as it is made: only its open descriptor shows it)."""
    total = 0
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return 0
    for name in names:
        try:
            if not os.readlink(os.path.join(fds, name)).startswith(tmp):
                continue
            st = os.stat(os.path.join(fds, name))
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            total += st.st_blocks * 512
    return total


def timed(argv, env=None):
    """Wall seconds, peak resident megabytes and the most megabytes of temporary files held on
    disk at once (looked at every 20 ms) of one run, which must succeed. Its TMPDIR is a
    directory of its own."""
    tmp = tempfile.mkdtemp(prefix="changes-tmp-", dir=OUT)
    env = dict(env if env is not None else os.environ, TMPDIR=tmp)
    start = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    disk = 0
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid != 0:
            break
        disk = max(disk, temporary_bytes(p.pid, tmp))
        time.sleep(0.02)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    os.rmdir(tmp)
    if p.returncode != 0:
        sys.exit("%s exited with %d" % (argv, p.returncode))
    return wall, usage.ru_maxrss / 1024.0, disk / 1048576.0


def main():
    os.makedirs(OUT, exist_ok=True)
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    loaded = subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True,
                            capture_output=True, text=True).stdout.strip()
    print(loaded, flush=True)
    source_mb = int(loaded.split(",")[1].split()[0]) / 1e6
    run = [TOOL, "-es", URL, "-index", INDEX, "-step", str(STEP)]
    print("first run (repairs the archive): %.2f s" % timed(run + ["-workers", "4"])[0], flush=True)
    empty = tempfile.mkdtemp(prefix="changes-floor-", dir=OUT)  # no bulk bodies: the read alone
    env = dict(os.environ)
    contenders = []
    for w in WORKERS:
        contenders.append(("default -workers %d" % w, run + ["-workers", str(w)]))
        contenders.append(("changes-only -workers %d" % w, run + ["-workers", str(w), "-changes-only"]))
        contenders.append(("changes-only -lean-read -workers %d" % w,
                           run + ["-workers", str(w), "-changes-only", "-lean-read"]))
        contenders.append(("read floor on %d" % w, [FLOOR, "replay", URL, INDEX, str(STEP), empty, str(w)]))
        contenders.append(("lean floor on %d" % w, [FLOOR, "replay-lean", URL, INDEX, str(STEP), empty, str(w)]))
    times = {name: [] for name, _ in contenders}
    peaks = {name: [] for name, _ in contenders}
    disks = {name: [] for name, _ in contenders}
    for rep in range(REPEATS):
        for name, argv in contenders:
            settle()
            wall, rss, disk = timed(argv, env)
            times[name].append(wall)
            peaks[name].append(rss)
            disks[name].append(disk)
            print("  round %d %-26s %7.2f s %8.1f MB, temporary disk %.1f MB" % (
                rep + 1, name, wall, rss, disk), flush=True)
    med = {name: statistics.median(v) for name, v in times.items()}
    peak = {name: max(v) for name, v in peaks.items()}
    disk = {name: max(v) for name, v in disks.items()}
    print("\n%d messages (%.1f MB of _source), step %d, a repaired archive run again, medians of %d "
          "rounds" % (N, source_mb, STEP, REPEATS))
    print("%-8s %11s %14s %8s %12s %8s %12s %12s %11s %11s %11s" % (
        "workers", "default s", "changes-only s", "ratio", "with -lean-read s", "ratio", "whole read s",
        "lean read s", "peak MB", "/ _source", "temp disk MB"))
    for w in WORKERS:
        d, c, cl, f, l = (med["default -workers %d" % w], med["changes-only -workers %d" % w],
                          med["changes-only -lean-read -workers %d" % w], med["read floor on %d" % w],
                          med["lean floor on %d" % w])
        p = peak["changes-only -workers %d" % w]
        print("%-8d %11.2f %14.2f %8.3f %12.2f %8.3f %12.2f %12.2f %11.1f %11.4f %11.1f" % (
            w, d, c, c / d, cl, cl / d, f, l, p, p / source_mb, disk["changes-only -workers %d" % w]))


main()
