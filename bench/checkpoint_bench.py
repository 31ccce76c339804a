"""-checkpoint against the test node: an archive of two shards repaired by a first run with a
checkpoint and settled by a second; then, REPEATS times, 1,000 late messages arrive (dated years
before the archive: replies deep in old threads, new top posts with replies, parents of old
orphans) and a -checkpoint run threads them. Then, REPEATS times, the full runs they are measured
against: a default run, and a -changes-only run (which reads everything and writes what changes).
Prints the medians side by side, their ratios, and each run's peak memory.

    checkpoint_bench.py URL BUILD_DIR MESSAGES [REPEATS]

BENCH_WORKERS (default 4) sets the number of workers of every run.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import urllib.request

URL, BUILD, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
STEP = 1000
LATE = 1000
INDEX = "checkpoint-bench"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench")
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")
WORKERS = os.environ.get("BENCH_WORKERS", "4")


def request(method, path, body=None, ndjson=False):
    data = None if body is None else body.encode()
    headers = {"Content-Type": "application/x-ndjson" if ndjson else "application/json"}
    req = urllib.request.Request(URL + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def timed(argv):
    """Wall seconds and peak resident megabytes of one run, which must succeed; and its log."""
    with tempfile.NamedTemporaryFile("r") as t:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", t.name] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall, rss = t.read().split()[-2:]
    if r.returncode != 0:
        sys.exit("%s exited with %d\n%s" % (argv, r.returncode, r.stderr[-3000:]))
    return float(wall), int(rss) / 1024.0, r.stderr


def read_count(log):
    return sum(int(n) for n in re.findall(r'msg="Processing ([0-9]+) documents"', log))


def late_mail(round_no):
    """1,000 messages dated 1996: replies under old replies, replies to those, new top posts with
    two replies each, and the parents old orphans wait for."""
    def ids(query, size):
        body = json.dumps({"size": size, "_source": ["msgid"], "query": query,
                           "sort": [{"date": "desc"}]})
        hits = request("POST", "/%s/_search" % INDEX, body)["hits"]["hits"]
        return [h["_source"]["msgid"] for h in hits]
    deep = ids({"bool": {"must": [{"exists": {"field": "repto"}}],
                         "must_not": [{"term": {"repto.keyword": ""}}]}}, 300)
    orphans = request("POST", "/%s/_search" % INDEX, json.dumps(
        {"size": 100, "_source": ["repto"], "query": {"prefix": {"repto.keyword": "<missing-"}}}))
    parents = sorted({h["_source"]["repto"] for h in orphans["hits"]["hits"]})
    docs = []

    def add(msgid, repto):
        docs.append({"msgid": msgid, "repto": repto, "topicid": "", "date": "1996-05-01T10:00:00",
                     "subg": "late mail", "echo": "LATE.MAIL", "message": "late %d" % len(docs)})
    tag = "r%d" % round_no
    for i in range(300):
        add("<late-%s-%d@bench>" % (tag, i), deep[i % len(deep)])
    for i in range(200):
        add("<late-%s-%d.1@bench>" % (tag, i), "<late-%s-%d@bench>" % (tag, i))
    if round_no == 0:
        for p in parents:
            add(p, "")
    i = 0
    while len(docs) < LATE:
        top = "<late-top-%s-%d@bench>" % (tag, i // 3)
        add(top if i % 3 == 0 else "%s.%d" % (top, i % 3), "" if i % 3 == 0 else top)
        i += 1
    version = request("GET", "/")["version"]
    typed = version.get("distribution") != "opensearch" and version["number"].startswith("6.")
    lines = []
    for d in docs:
        action = {"_index": INDEX, "_id": d["msgid"]}
        if typed:
            action["_type"] = "post"
        lines.append(json.dumps({"index": action}))
        lines.append(json.dumps(d))
    request("POST", "/_bulk", "\n".join(lines) + "\n", ndjson=True)
    request("POST", "/%s/_refresh" % INDEX)
    return len(docs)


def main():
    os.makedirs(OUT, exist_ok=True)
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    loaded = subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026", "2", "0"], check=True,
                            capture_output=True, text=True).stdout.strip()
    print(loaded, flush=True)
    checkpoint = os.path.join(OUT, "checkpoint-bench.json")
    if os.path.exists(checkpoint):
        os.remove(checkpoint)
    run = [TOOL, "-es", URL, "-index", INDEX, "-step", str(STEP), "-workers", WORKERS]
    with_checkpoint = run + ["-checkpoint", checkpoint]
    wall, rss, _ = timed(with_checkpoint)
    print("first -checkpoint run (no file yet: reads and repairs the whole archive): %.2f s" % wall)
    wall, rss, log = timed(with_checkpoint)
    print("settling -checkpoint run: %.2f s, %d documents read" % (wall, read_count(log)), flush=True)
    results = {"checkpoint": [], "default": [], "changes-only": []}
    peaks = {k: [] for k in results}
    reads = []
    for rep in range(REPEATS):
        n = late_mail(rep)
        wall, rss, log = timed(with_checkpoint)
        results["checkpoint"].append(wall)
        peaks["checkpoint"].append(rss)
        reads.append(read_count(log))
        print("  round %d: %d late messages, -checkpoint run %7.2f s %8.1f MB, %d documents read"
              % (rep + 1, n, wall, rss, reads[-1]), flush=True)
    for rep in range(REPEATS):
        for name, argv in (("default", run), ("changes-only", run + ["-changes-only"])):
            request("POST", "/%s/_refresh" % INDEX)
            wall, rss, _ = timed(argv)
            results[name].append(wall)
            peaks[name].append(rss)
            print("  round %d: full %-13s run %7.2f s %8.1f MB" % (rep + 1, name, wall, rss), flush=True)
    med = {k: statistics.median(v) for k, v in results.items()}
    print("\n%d messages in 2 shards, %d late arrivals a round, step %d, -workers %s, medians of %d"
          % (N, LATE, STEP, WORKERS, REPEATS))
    print("%-22s %9s %12s %10s" % ("run", "wall s", "x full run", "peak MB"))
    for name in ("checkpoint", "changes-only", "default"):
        label = {"checkpoint": "-checkpoint", "changes-only": "full -changes-only",
                 "default": "full default"}[name]
        print("%-22s %9.2f %12.4f %10.1f" % (label, med[name], med[name] / med["default"],
                                              max(peaks[name])))
    print("documents a -checkpoint run read: %s" % ", ".join(str(r) for r in reads))


main()
