"""Runs bench/own_cost for two builds of threadlink, taking turns, and prints their peak memory,
temporary disk, wall and CPU time side by side; writes build/bench/memory.csv and plots peak
memory and wall time against the archive size to build/bench/memory.png, with the peers'
end-to-end figures from build/bench/e2e.csv where they are there.

    memory_table.py OWN_COST BEFORE AFTER SIZES REPEATS

SIZES "plot" runs nothing and prints and plots the figures already there. A design is not run
at a size whose peak would not fit in the memory available (from its ratio
at the largest size measured before). With BENCH_MERGE=1 the figures already in
build/bench/memory.csv for other sizes are kept.
"""
import csv
import os
import re
import statistics
import subprocess
import sys

OWN_COST, BEFORE, AFTER = sys.argv[1], sys.argv[2], sys.argv[3]
# SIZES "plot": no run, only the table and the plot of the figures there are.
SIZES = [] if sys.argv[4] == "plot" else [int(s) for s in sys.argv[4].split(",")]
REPEATS = int(sys.argv[5])
STEP = 1000
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
# The design, the build and what the server serves: the generated archive, and for "chains" the
# store design on reply chains under top posts without a topic (a run that draws a topic for
# every thread and writes back in two rounds).
DESIGNS = [("maps", BEFORE, []), ("store", AFTER, []), ("chains", AFTER, ["--chains"])]
FIELDS = ["messages", "design", "wall", "cpu", "peak_mb", "disk_mb", "source_mb", "checked"]


def available_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return 0


def run(tool, n, verify, served):
    args = [OWN_COST, tool, str(n), str(STEP)] + served + (["--verify"] if verify else [])
    p = subprocess.run(args, capture_output=True, text=True)
    out = p.stdout
    src = int(re.search(r"_source bytes (\d+)", out).group(1))
    m = re.search(r"exit (-?\d+), wall ([\d.]+) s, cpu ([\d.]+) s", out)
    peak = float(re.search(r"peak memory ([\d.]+) MB", out).group(1))
    disk = float(re.search(r"temporary disk ([\d.]+) MB", out).group(1))
    check = re.search(r"check of what was written: (.*)", out)
    if int(m.group(1)) != 0 or p.returncode != 0:
        sys.exit("%s at %d messages failed:\n%s%s" % (tool, n, out, p.stderr))
    return {"wall": float(m.group(2)), "cpu": float(m.group(3)), "peak_mb": peak, "disk_mb": disk,
            "source_mb": src / 1048576, "checked": check.group(1) if check else ""}


def main():
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, "memory.csv")
    rows = []
    if (os.environ.get("BENCH_MERGE") == "1" or not SIZES) and os.path.exists(path):
        with open(path) as f:
            rows = [r for r in csv.DictReader(f) if int(r["messages"]) not in SIZES]
    ratio = {}  # design -> peak / _source at the largest size run so far
    for r in sorted(rows, key=lambda r: int(r["messages"])):
        ratio[r["design"]] = float(r["peak_mb"]) / float(r["source_mb"])
    for n in SIZES:
        runs = {d: [] for d, _, _ in DESIGNS}
        skipped = {}
        for rep in range(REPEATS):
            for design, tool, served in DESIGNS:
                need = ratio.get(design, 0) * n * 2000 / 1048576
                if need > 0.8 * available_mb():
                    skipped[design] = need
                    continue
                # The first round of the new design checks what it wrote (not timed apart: the
                # check slows the server, so its figures are taken from the other rounds when
                # there are any).
                runs[design].append(run(tool, n, (design != "maps" and rep == 0), served))
        for design, _, _ in DESIGNS:
            if design in skipped and not runs[design]:
                print("%d messages, %s: not run, its peak would be about %.0f MB" % (n, design, skipped[design]))
                continue
            timed = runs[design][1:] if design != "maps" and len(runs[design]) > 1 else runs[design]
            row = {"messages": n, "design": design}
            for k in ("wall", "cpu", "peak_mb", "disk_mb", "source_mb"):
                row[k] = statistics.median(r[k] for r in timed)
            row["checked"] = next((r["checked"] for r in runs[design] if r["checked"]), "")
            rows.append(row)
            ratio[design] = row["peak_mb"] / row["source_mb"]
    rows.sort(key=lambda r: (int(r["messages"]), r["design"]))
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=FIELDS)
        w.writeheader()
        w.writerows(rows)
    print_table(rows)
    plot(rows)


def print_table(rows):
    print("step %d, medians; ratios of the store design to the maps design at the same size" % STEP)
    print("%10s %6s %9s %8s %9s %6s %9s %6s %8s %7s" % (
        "messages", "design", "_source", "wall s", "cpu s", "", "peak MB", "x src", "disk MB", "x src"))
    by = {(int(r["messages"]), r["design"]): r for r in rows}
    for r in rows:
        n = int(r["messages"])
        base = by.get((n, "maps"))
        rel = ""
        if r["design"] != "maps" and base is not None:
            rel = "wall %.2f, cpu %.2f" % (float(r["wall"]) / float(base["wall"]),
                                          float(r["cpu"]) / float(base["cpu"]))
        src = float(r["source_mb"])
        print("%10d %6s %7.0fMB %8.2f %9.2f %6s %9.1f %6.3f %8.1f %7.3f  %s" % (
            n, r["design"], src, float(r["wall"]), float(r["cpu"]), "", float(r["peak_mb"]),
            float(r["peak_mb"]) / src, float(r["disk_mb"]), float(r["disk_mb"]) / src, rel))
    for r in rows:
        if r["checked"]:
            print("%d messages, %s: %s" % (int(r["messages"]), r["design"], r["checked"]))


def plot(rows):
    data = os.path.join(OUT, "memory.dat")
    series = [("threadlink, documents in maps", lambda r: r.get("design") == "maps", rows),
              ("threadlink, document store", lambda r: r.get("design") == "store", rows),
              ("threadlink, document store, drawing topics", lambda r: r.get("design") == "chains", rows)]
    e2e = os.path.join(OUT, "e2e.csv")
    if os.path.exists(e2e):
        with open(e2e) as f:
            peers = [r for r in csv.DictReader(f) if int(r["step"]) == STEP and r["wall"]]
        for tool in ("elasticdump", "python"):
            series.append(("%s (against the test node)" % tool,
                           lambda r, t=tool: r.get("tool") == t, peers))
    with open(data, "w") as f:
        for title, keep, source in series:
            f.write("# %s\n" % title)
            for r in sorted((r for r in source if keep(r)), key=lambda r: int(r["messages"])):
                f.write("%d %s %s\n" % (int(r["messages"]), r["wall"], r["peak_mb"]))
            f.write("\n\n")
    titles = " ".join('"%s"' % t for t, _, _ in series)
    script = """
set terminal png size 1200,500
set output '%(png)s'
set multiplot layout 1,2
set logscale xy
set xlabel 'messages'
set key left top
titles = '%(titles)s'
set title 'peak memory (MB), step %(step)d'
plot for [i=0:%(last)d] '%(data)s' index i using 1:3 with linespoints title word(titles, i+1)
set title 'wall time (s), step %(step)d'
plot for [i=0:%(last)d] '%(data)s' index i using 1:2 with linespoints title word(titles, i+1)
unset multiplot
""" % {"png": os.path.join(OUT, "memory.png"), "titles": titles, "step": STEP,
       "last": len(series) - 1, "data": data}
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print("\nplot: %s" % os.path.relpath(os.path.join(OUT, "memory.png"), ROOT))


main()
