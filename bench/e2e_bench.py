"""End-to-end benchmark against the Elasticsearch test node: threadlink beside the I/O floor,
elasticdump and the Python client's scan + bulk, on the same freshly loaded index, at several
archive sizes. Prints wall time, CPU time and peak memory for each and the ratios, writes them
to build/bench/e2e.csv and plots them to build/bench/e2e.png.

    e2e_bench.py URL BUILD_DIR SIZES [REPEATS]

BENCH_STEPS (default "100,1000") chooses the page sizes. BENCH_BASELINE names another threadlink
binary (an earlier build) that runs as the contender "baseline"; BENCH_ONLY (names joined by
commas) runs only those contenders; BENCH_OUT is the folder for the figures instead of build/bench. With BENCH_MERGE=1 the figures already
in build/bench/e2e.csv for other sizes are kept, so that a long run at one size (1000000) joins
the table and the plot of shorter ones.
"""
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import urllib.request

URL, BUILD = sys.argv[1], sys.argv[2]
SIZES = [int(s) for s in sys.argv[3].split(",")]
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
ENGINE = sys.argv[5] if len(sys.argv) > 5 else "es6"
STEPS = [int(s) for s in os.environ.get("BENCH_STEPS", "100,1000").split(",")]
INDEX = "bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The figures of the default engine in build/bench, of the others in build/bench/ENGINE.
OUT = os.environ.get("BENCH_OUT") or os.path.join(ROOT, "build", "bench",
                                                  *([] if ENGINE == "es6" else [ENGINE]))
BASELINE = os.environ.get("BENCH_BASELINE")
ONLY = [s for s in os.environ.get("BENCH_ONLY", "").split(",") if s]
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
FLOOR = os.path.join(BUILD, "bench", "io_floor")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
ELASTICDUMP = os.path.join(ROOT, "build", "peers", "node_modules", ".bin", "elasticdump")


def request(method, path):
    req = urllib.request.Request(URL + path, method=method)
    try:
        urllib.request.urlopen(req).read()
    except urllib.error.HTTPError:
        pass


def load(n):
    request("DELETE", "/" + INDEX)
    out = subprocess.run([ARCHIVE, "load", URL, INDEX, str(n), "2026"], check=True,
                         capture_output=True, text=True).stdout
    # "loaded N messages, B bytes of _source"
    words = out.split()
    request("POST", "/" + INDEX + "/_refresh")
    return int(words[3])


def measure(argv):
    """Wall, CPU and peak memory of argv, taken by GNU time (which forks it from a small image)."""
    with tempfile.NamedTemporaryFile("r") as t:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", t.name] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall, user, sys_, kb = t.read().split()[-4:]
    if r.returncode != 0:
        # A peer that cannot work with this engine: no figures, "n/a" in the table.
        print("  %s exited with %d" % (os.path.basename(argv[0]), r.returncode), flush=True)
        return None
    return float(wall), float(user) + float(sys_), int(kb) / 1024.0


def contenders(step, floor_dir):
    every = [
        ("threadlink", [TOOL, "-es", URL, "-index", INDEX, "-step", str(step)], None),
        ("floor", [FLOOR, "replay", URL, INDEX, str(step), floor_dir],
         [FLOOR, "record", URL, INDEX, str(step), floor_dir]),
        ("elasticdump", [ELASTICDUMP, "--input=%s/%s" % (URL, INDEX), "--output=%s/%s" % (URL, INDEX),
                         "--type=data", "--limit=%d" % step, "--quiet"], None),
        ("python", ["/usr/bin/python3", os.path.join(ROOT, "bench", "peers", "scan_bulk.py"), URL, INDEX,
                    str(step)], None),
    ]
    if BASELINE:
        every.append(("baseline", [BASELINE, "-es", URL, "-index", INDEX, "-step", str(step)], None))
    return [c for c in every if not ONLY or c[0] in ONLY]


def earlier_rows():
    path = os.path.join(OUT, "e2e.csv")
    if os.environ.get("BENCH_MERGE") != "1" or not os.path.exists(path):
        return []
    with open(path) as f:
        rows = [dict(messages=int(r["messages"]), step=int(r["step"]), tool=r["tool"],
                     wall=float(r["wall"]), cpu=float(r["cpu"]), peak_mb=float(r["peak_mb"]),
                     source_mb=float(r["source_mb"])) for r in csv.DictReader(f)]
    return [r for r in rows if r["messages"] not in SIZES]


def main():
    os.makedirs(OUT, exist_ok=True)
    rows = []
    for n in SIZES:
        for step in STEPS:
            floor_dir = tempfile.mkdtemp(prefix="floor-", dir=OUT)
            # Round after round, each contender once per round: a drift of the shared machine
            # during the runs falls on all of them alike.
            runs = {name: [] for name, _, _ in contenders(step, floor_dir)}
            for _ in range(REPEATS):
                for name, argv, prepare in contenders(step, floor_dir):
                    source_bytes = load(n)  # every run starts from the same freshly loaded index
                    # The same untimed warm-up for every contender: merges done, one full read
                    # (which for the floor also records the bodies it replays).
                    request("POST", "/" + INDEX + "/_forcemerge?max_num_segments=1")
                    subprocess.run(prepare or [FLOOR, "record", URL, INDEX, str(step), floor_dir + "-warm"],
                                   check=True, stderr=subprocess.DEVNULL)
                    runs[name].append(measure(argv))
            for name, measured in runs.items():
                measured = [r for r in measured if r is not None]
                if not measured:
                    continue
                wall = statistics.median(r[0] for r in measured)
                cpu = statistics.median(r[1] for r in measured)
                peak = max(r[2] for r in measured)
                rows.append(dict(messages=n, step=step, tool=name, wall=wall, cpu=cpu, peak_mb=peak,
                                 source_mb=source_bytes / 2**20))
                print("%8d  step %4d  %-12s wall %7.2f s  cpu %7.2f s  peak %8.1f MB" %
                      (n, step, name, wall, cpu, peak), flush=True)
            shutil.rmtree(floor_dir, ignore_errors=True)
            shutil.rmtree(floor_dir + "-warm", ignore_errors=True)
    rows = sorted(earlier_rows() + rows, key=lambda r: r["messages"])
    sizes = sorted({r["messages"] for r in rows})
    with open(os.path.join(OUT, "e2e.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)

    if BASELINE:
        print("\nmessages  step  ours wall  baseline wall  ours/baseline  ours cpu  baseline cpu")
        for n in sizes:
            for step in sorted({r["step"] for r in rows if r["messages"] == n}):
                by = {r["tool"]: r for r in rows if r["messages"] == n and r["step"] == step}
                if "threadlink" in by and "baseline" in by:
                    ours, base = by["threadlink"], by["baseline"]
                    print("%8d  %4d  %9.2f  %13.2f  %13.3f  %8.2f  %12.2f" % (
                        n, step, ours["wall"], base["wall"], ours["wall"] / base["wall"],
                        ours["cpu"], base["cpu"]))
    if "floor" not in {r["tool"] for r in rows}:
        return
    print("\nmessages  step  ours wall  floor   ours/floor  ours/elasticdump  ours/python"
          "  ours cpu  floor cpu  ours peak MB  peak/_source")
    for n in sizes:
        for step in sorted({r["step"] for r in rows if r["messages"] == n}):
            by = {r["tool"]: r for r in rows if r["messages"] == n and r["step"] == step}
            ours = by["threadlink"]

            def ratio(tool):
                return "%.2f" % (ours["wall"] / by[tool]["wall"]) if tool in by else "n/a"

            print("%8d  %4d  %8.2f  %6.2f  %10s  %16s  %11s  %8.2f  %9.2f  %12.1f  %12.2f" % (
                n, step, ours["wall"], by["floor"]["wall"], ratio("floor"), ratio("elasticdump"),
                ratio("python"), ours["cpu"], by["floor"]["cpu"], ours["peak_mb"],
                ours["peak_mb"] / ours["source_mb"]))
    plot(rows)


def plot(rows):
    # The page size measured at every size: 1000 where it is, else the first.
    sizes = {r["messages"] for r in rows}
    step = 1000 if all(any(r["messages"] == n and r["step"] == 1000 for r in rows) for n in sizes) \
        else rows[0]["step"]
    data = os.path.join(OUT, "e2e.dat")
    tools = ["threadlink", "floor", "elasticdump", "python"]
    with open(data, "w") as f:
        for t in tools:
            f.write("# %s\n" % t)
            for r in rows:
                if r["tool"] == t and r["step"] == step and r["wall"] is not None:
                    f.write("%d %f %f\n" % (r["messages"], r["wall"], r["peak_mb"]))
            f.write("\n\n")
    script = """
set terminal png size 1200,500
set output '%s'
set multiplot layout 1,2
set logscale xy
set xlabel 'messages'
set key left top
set title 'wall time, step %d (s)'
plot for [i=0:3] '%s' index i using 1:2 with linespoints title word('%s', i+1)
set title 'peak memory, step %d (MB)'
plot for [i=0:3] '%s' index i using 1:3 with linespoints title word('%s', i+1)
unset multiplot
""" % (os.path.join(OUT, "e2e.png"), step, data, " ".join(tools), step, data, " ".join(tools))
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print("\nplot: %s" % os.path.relpath(os.path.join(OUT, "e2e.png"), ROOT))


if __name__ == "__main__":
    main()
