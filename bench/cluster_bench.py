"""-workers on a 3-node cluster beside one node: threadlink with 1, 2, 4, 6 and 8 workers on one
node (an index of 3 shards), on the cluster through its first node's URL alone and through the
three URLs (an index of 3 shards with a replica each), the same archive loaded in each, force-merged
before each run, the contenders taking turns (REPEATS rounds, medians). Prints the table; the
figures go to build/bench/cluster.csv.

    cluster_bench.py SINGLE_URL CLUSTER_URLS BUILD_DIR MESSAGES [REPEATS]
"""
import csv
import json
import os
import statistics
import subprocess
import sys
import tempfile
import urllib.request

SINGLE, CLUSTER, BUILD, N = sys.argv[1], sys.argv[2].split(","), sys.argv[3], int(sys.argv[4])
REPEATS = int(sys.argv[5]) if len(sys.argv) > 5 else 2
STEP = 1000
INDEX = "cluster-bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
WORKERS = [1, 2, 4, 6, 8]


def request(url, method, path):
    req = urllib.request.Request(url + path, method=method)
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def load(url, replicas):
    try:
        request(url, "DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    out = subprocess.run([ARCHIVE, "load", url, INDEX, str(N), "2026", "3", str(replicas)],
                         check=True, capture_output=True, text=True).stdout.strip()
    request(url, "GET", "/_cluster/health/%s?wait_for_status=green&timeout=600s" % INDEX)
    print("%s: %s" % (url, out), flush=True)


def wall(argv):
    with tempfile.NamedTemporaryFile("r") as t:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S", "-o", t.name] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        w, u, s = (float(x) for x in t.read().split()[-3:])
    if r.returncode != 0:
        sys.exit("%s exited with %d" % (argv, r.returncode))
    return w, u + s


def main():
    load(SINGLE, 0)
    load(CLUSTER[0], 1)
    kinds = [("one node", SINGLE, SINGLE), ("cluster, 1 URL", CLUSTER[0], CLUSTER[0]),
             ("cluster, 3 URLs", CLUSTER[0], ",".join(CLUSTER))]
    contenders = [(kind, w, url, [TOOL, "-es", es, "-index", INDEX, "-step", str(STEP), "-workers", str(w)])
                  for w in WORKERS for kind, url, es in kinds]
    times = {(kind, w): [] for kind, w, _, _ in contenders}
    cpu = {(kind, w): [] for kind, w, _, _ in contenders}
    for rep in range(REPEATS):
        for kind, w, url, argv in contenders:
            request(url, "POST", "/%s/_forcemerge?max_num_segments=1" % INDEX)
            request(url, "POST", "/%s/_refresh" % INDEX)
            t, c = wall(argv)
            times[(kind, w)].append(t)
            cpu[(kind, w)].append(c)
            print("  round %d %-16s -workers %d %7.2f s" % (rep + 1, kind, w, t), flush=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    print("\n%d messages, step %d, medians of %d rounds (wall s; the ratio is to one node)" % (N, STEP, REPEATS))
    print("%-8s %10s %16s %16s" % ("workers", "one node", "cluster, 1 URL", "cluster, 3 URLs"))
    for w in WORKERS:
        one = med[("one node", w)]
        print("%-8d %10.2f %9.2f (%4.2f) %9.2f (%4.2f)" % (
            w, one, med[("cluster, 1 URL", w)], med[("cluster, 1 URL", w)] / one,
            med[("cluster, 3 URLs", w)], med[("cluster, 3 URLs", w)] / one))
    with open(os.path.join(OUT, "cluster.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["contender", "workers", "wall_s", "tool_cpu_s"])
        for (kind, w), v in times.items():
            out.writerow([kind, w, "%.3f" % statistics.median(v), "%.3f" % statistics.median(cpu[(kind, w)])])
    print("\nfigures: build/bench/cluster.csv")


main()
