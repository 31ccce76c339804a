"""Our end-to-end figures per engine side by side, from each engine's e2e.csv.

    engines_table.py ENGINE...
"""
import csv
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows(engine):
    path = os.path.join(ROOT, "build", "bench", *([] if engine == "es6" else [engine]), "e2e.csv")
    with open(path) as f:
        return {(int(r["messages"]), int(r["step"]), r["tool"]): float(r["wall"])
                for r in csv.DictReader(f)}


def main():
    engines = sys.argv[1:]
    data = {e: rows(e) for e in engines}
    keys = sorted({(n, s) for d in data.values() for (n, s, t) in d if t == "threadlink"})
    print("messages  step" + "".join("  %22s" % e for e in engines))
    for n, s in keys:
        cells = []
        for e in engines:
            ours, floor = data[e].get((n, s, "threadlink")), data[e].get((n, s, "floor"))
            cells.append("%22s" % ("%.2f (%.2f)" % (ours, ours / floor) if ours and floor else "n/a"))
        print("%8d  %4d  %s" % (n, s, "  ".join(cells)))


if __name__ == "__main__":
    main()
