"""-workers against the test node: threadlink with 1, 2, 4, 8 and 16 workers beside the I/O floor on
as many connections (the same requests, sliced scrolls and recorded bulk bodies, no processing)
and the peers at their defaults and at their parallel best, on one loaded index, force-merged
before each run, the contenders taking turns (REPEATS rounds, medians). Prints the table and
plots wall time against N to build/bench/workers.png.

    workers_bench.py URL BUILD_DIR MESSAGES [REPEATS]

BENCH_AGAINST=OTHER_BUILD_DIR adds that build's threadlink with the same numbers of workers,
each run in turn with this one's ("against -workers N"). BENCH_FRESH=1 gives every run the
archive as it was loaded (loaded again before each run), so that each one repairs it as a first
run does, rather than finding it repaired by the run before.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request

URL, BUILD, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 2
STEP = 1000
INDEX = "workers-bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
FLOOR = os.path.join(BUILD, "bench", "io_floor")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
ELASTICDUMP = os.path.join(ROOT, "build", "peers", "node_modules", ".bin", "elasticdump")
SCAN_BULK = os.path.join(ROOT, "bench", "peers", "scan_bulk.py")
# BENCH_WORKERS="1 4 8": those numbers of workers only.
WORKERS = [int(w) for w in os.environ.get("BENCH_WORKERS", "1 2 4 8 16").split()]
WITH_PEERS = os.environ.get("BENCH_PEERS", "1") != "0"  # BENCH_PEERS=0: threadlink and the floor only
WITH_FLOOR = os.environ.get("BENCH_FLOOR", "1") != "0"  # BENCH_FLOOR=0: no floor
AGAINST = os.environ.get("BENCH_AGAINST", "")
FRESH = os.environ.get("BENCH_FRESH", "0") == "1"


def request(method, path):
    req = urllib.request.Request(URL + path, method=method)
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def restore():
    """The index loaded again with the same archive (the test nodes have no _reindex)."""
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True, capture_output=True)


def wall(argv):
    with tempfile.NamedTemporaryFile("r") as t:
        r = subprocess.run(["/usr/bin/time", "-f", "%e", "-o", t.name] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w = float(t.read().split()[-1])
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (argv, r.returncode))
    return w


def main():
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    print(subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True,
                         capture_output=True, text=True).stdout.strip(), flush=True)
    floor_dir = tempfile.mkdtemp(prefix="workers-floor-", dir=OUT)
    if WITH_FLOOR:
        subprocess.run([FLOOR, "record", URL, INDEX, str(STEP), floor_dir], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    contenders = []
    for w in WORKERS:
        contenders.append(("threadlink -workers %d" % w, w,
                           [TOOL, "-es", URL, "-index", INDEX, "-step", str(STEP), "-workers", str(w)]))
        if AGAINST:
            contenders.append(("against -workers %d" % w, w,
                               [os.path.join(AGAINST, "utils", "threadlink", "threadlink"), "-es", URL,
                                "-index", INDEX, "-step", str(STEP), "-workers", str(w)]))
        if WITH_FLOOR:
            contenders.append(("floor on %d" % w, w, [FLOOR, "replay", URL, INDEX, str(STEP), floor_dir, str(w)]))
    dump = [ELASTICDUMP, "--input=%s/%s" % (URL, INDEX), "--output=%s/%s" % (URL, INDEX),
            "--type=data", "--limit=%d" % STEP, "--quiet"]
    peers = [
        ("elasticdump", 1, dump),
        ("elasticdump --concurrency 4", 4,
         dump + ["--concurrency=4", "--intervalCap=1000", "--concurrencyInterval=1000"]),
        ("python bulk", 1, ["/usr/bin/python3", SCAN_BULK, URL, INDEX, str(STEP)]),
        ("python parallel_bulk 4", 4, ["/usr/bin/python3", SCAN_BULK, URL, INDEX, str(STEP), "4"]),
    ]
    if WITH_PEERS:
        contenders += peers
    times = {name: [] for name, _, _ in contenders}
    for rep in range(REPEATS):
        for name, _, argv in contenders:
            if FRESH:
                restore()
            request("POST", "/%s/_forcemerge?max_num_segments=1" % INDEX)
            request("POST", "/%s/_refresh" % INDEX)
            times[name].append(wall(argv))
            print("  round %d %-28s %7.2f s" % (rep + 1, name, times[name][-1]), flush=True)
    med = {name: statistics.median(v) for name, v in times.items()}
    # A floor not run (BENCH_WORKERS without 1, or without 4 beside the peers) leaves its ratio out.
    seq_floor = med.get("floor on 1")
    ratio = lambda t, floor: "%.2f" % (t / floor) if floor else "-"
    print("\n%d messages, step %d, medians of %d rounds" % (N, STEP, REPEATS))
    print("%-28s %8s %10s %12s" % ("contender", "wall s", "/ floor 1", "/ floor on N"))
    for name, w, _ in contenders:
        par = med.get("floor on %d" % w)
        print("%-28s %8.2f %10s %12s" % (name, med[name], ratio(med[name], seq_floor), ratio(med[name], par)))
    if AGAINST:
        print("\n%-28s %8s %8s %8s" % ("workers", "this s", "against", "ratio"))
        for w in WORKERS:
            this, other = med["threadlink -workers %d" % w], med["against -workers %d" % w]
            print("%-28d %8.2f %8.2f %8.3f" % (w, this, other, this / other))
    data = os.path.join(OUT, "workers.dat")
    with open(data, "w") as f:
        for label, prefix in (("threadlink", "threadlink -workers "), ("floor", "floor on ")):
            if not WITH_FLOOR and label == "floor":
                continue
            f.write("# %s\n" % label)
            for w in WORKERS:
                f.write("%d %f\n" % (w, med[prefix + str(w)]))
            f.write("\n\n")
        for name in ("elasticdump", "elasticdump --concurrency 4", "python bulk", "python parallel_bulk 4"):
            if not WITH_PEERS:
                break
            w = dict((n, x) for n, x, _ in contenders)[name]
            f.write("# %s\n%d %f\n\n\n" % (name, w, med[name]))
    titles = " ".join(["threadlink"] + (["floor"] if WITH_FLOOR else []) +
                      (["elasticdump", "elasticdump-c4", "python", "python-parallel4"] if WITH_PEERS else []))
    sets = len(titles.split())
    script = """
set terminal png size 800,500
set output '%s'
set logscale x 2
set xlabel 'workers (connections)'
set ylabel 'wall time (s)'
set title '%d messages, step %d'
titles = '%s'
plot for [i=0:%d] '%s' index i using 1:2 with linespoints title word(titles, i+1)
""" % (os.path.join(OUT, "workers.png"), N, STEP, titles, sets - 1, data)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print("\nplot: build/bench/workers.png")


main()
