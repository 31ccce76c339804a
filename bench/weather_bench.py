"""Through a busy cluster's weather: a default run straight against the test node beside the same
run through bench/fault_proxy, which turns away or loses the answer of a seeded share of the
requests (429, 502, 503, 504, connections dropped before or after the node did the work), the two
taking turns (REPEATS rounds, a different fixed seed for each round's proxy). Before each run the
index is loaded again with the same archive and left to settle (refreshed, its merges ended), so
that every run repairs the same unthreaded archive; after each run the threads it left are
compared with those of the first direct run: the same messages in the same topics (a topic the
archive had keeps its id; a fresh one may have another), every message's topic and mark alike.
Prints the wall times (median, min, max), the ratio of the medians, the faults injected, the
requests tried again and the scroll readings started again, whether the threads matched, and
the exit statuses (the log tail of a run that did not end with 0). Each run's log is kept in
build/bench/weather/ENGINE (BENCH_ENGINE, as bench/weather sets it).

    weather_bench.py URL BUILD_DIR MESSAGES [REPEATS]

BENCH_SHARE (0.05) is the share of requests that meet a fault, BENCH_SEED (1) the seed of the
first round's proxy (round r draws under BENCH_SEED + r - 1), BENCH_LIMIT (no limit) the seconds
after which a run is stopped and reported.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

URL, BUILD, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
STEP = 1000
INDEX = "weather-bench"
SHARE = float(os.environ.get("BENCH_SHARE", "0.05"))
SEED = int(os.environ.get("BENCH_SEED", "1"))
LIMIT = float(os.environ.get("BENCH_LIMIT", "0")) or None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "bench", "weather")
LOGS = os.path.join(OUT, os.environ.get("BENCH_ENGINE", "node"))  # each run's log, by engine
# The programs are copied to a folder of the engine's first, so that a rebuild while the bench
# runs changes nothing it times.
BIN = os.path.join(LOGS, "bin")
TOOL = os.path.join(BIN, "threadlink")
PROXY = os.path.join(BIN, "fault_proxy")
ARCHIVE = os.path.join(BIN, "sample_archive")


def request(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(URL + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=3600) as r:
        return json.loads(r.read() or b"{}")


def settle():
    """Refreshes the index and waits for its merges to end, so that a run is not timed against the
    merging of the load before it."""
    request("POST", "/%s/_refresh" % INDEX)
    deadline = time.time() + 600
    while time.time() < deadline:
        stats = request("GET", "/%s/_stats/merge" % INDEX)
        if stats["_all"]["total"]["merges"]["current"] == 0:
            return
        time.sleep(0.5)


def restore():
    """The index as it was first loaded: deleted and loaded again with the same archive (the test
    nodes have no _reindex), then settled."""
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    out = subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True,
                         capture_output=True, text=True).stdout.strip()
    settle()
    return out


def shape():
    """Every message's topic and mark, by document id, read with a scrolled search once what
    was written last is searchable."""
    request("POST", "/%s/_refresh" % INDEX)
    out = {}
    page = request("POST", "/%s/_search?scroll=5m" % INDEX,
                   {"size": 5000, "sort": ["_doc"], "_source": ["topicid", "misplaced"]})
    while True:
        hits = page["hits"]["hits"]
        if not hits:
            break
        for h in hits:
            s = h.get("_source") or {}
            out[h["_id"]] = (s.get("topicid") or "", s.get("misplaced") or "")
        page = request("POST", "/_search/scroll", {"scroll": "5m", "scroll_id": page["_scroll_id"]})
    try:
        request("DELETE", "/_search/scroll", {"scroll_id": [page["_scroll_id"]]})
    except urllib.error.HTTPError:
        pass
    return out


def compare(base, other, kept):
    """The messages whose topic grouping or mark differs between two runs' threads: the topics
    must match one to one, a topic of `kept` (the archive's own) by the same id, and a message
    without a topic in one must have none in the other."""
    if set(base) != set(other):
        return len(set(base) ^ set(other))
    there, back = {}, {}
    wrong = 0
    for mid, (topic, mark) in base.items():
        t, m = other[mid]
        if m != mark or (topic == "") != (t == "") or (topic in kept and t != topic):
            wrong += 1
            continue
        if topic == "":
            continue
        if there.setdefault(topic, t) != t or back.setdefault(t, topic) != topic:
            wrong += 1
    return wrong


def count(path, words):
    with open(path, errors="replace") as f:
        return sum(line.count(words) for line in f)


def told(path):
    """What the run's log says of the count and of the documents it read, and its warnings but
    those of messages missing from the archive: where threads that differ may come from."""
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            if ("Total documents" in line or "To update size" in line or
                    ("level=warning" in line and "not found!" not in line)):
                out.append(line.partition('msg="')[2].rstrip().rstrip('"'))
    return out


def tail(path, lines=15):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def run(argv, log):
    """Wall seconds and exit status of one run, its log (standard output and error) to `log`; a
    run still going after BENCH_LIMIT seconds is stopped with SIGTERM (status "stopped")."""
    with open(log, "w") as f:
        start = time.monotonic()
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT)
        try:
            status = p.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            status = "stopped after %.0f s" % LIMIT
        return time.monotonic() - start, status


def through_proxy(argv, seed, log):
    """run() through a fault proxy of its own under `seed`, with the proxy's counters."""
    proxy = subprocess.Popen([PROXY, URL, str(seed), str(SHARE)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    url = proxy.stdout.readline().strip()
    if not url.startswith("http://"):
        proxy.kill()
        sys.exit("fault_proxy did not start: %s" % proxy.communicate()[1])
    wall, status = run([a if a != URL else url for a in argv], log)
    proxy.send_signal(signal.SIGTERM)
    _, err = proxy.communicate(timeout=60)
    counters = {}
    for line in err.splitlines():
        name, _, value = line.rpartition(" ")
        if value.isdigit():
            counters[name] = int(value)
    if proxy.returncode != 0:
        print("  fault_proxy exited with %d: %s" % (proxy.returncode, err.strip()), flush=True)
    return wall, status, counters


def main():
    os.makedirs(BIN, exist_ok=True)
    os.makedirs(LOGS, exist_ok=True)
    for built in (os.path.join("utils", "threadlink", "threadlink"), os.path.join("bench", "fault_proxy"),
                  os.path.join("testing", "sample_archive")):
        shutil.copy2(os.path.join(BUILD, built), BIN)
    loaded = restore()
    print(loaded, flush=True)
    archive = shape()
    kept = {t for t, _ in archive.values() if t}
    argv = [TOOL, "-es", URL, "-index", INDEX, "-step", str(STEP)]
    times = {"direct": [], "proxy": []}
    statuses = {"direct": [], "proxy": []}
    matched = {"direct": [], "proxy": []}
    faults = []
    reference = None
    for rep in range(1, REPEATS + 1):
        for name in ("direct", "proxy"):
            if rep > 1 or name != "direct":
                restore()
            log = os.path.join(LOGS, "round%d-%s.log" % (rep, name))
            seed = SEED + rep - 1
            if name == "direct":
                wall, status = run(argv, log)
            else:
                wall, status, counters = through_proxy(argv, seed, log)
                faults.append(counters)
            after = shape()
            if reference is None and name == "direct" and status == 0:
                reference = after
            wrong = compare(reference, after, kept) if reference is not None else None
            times[name].append(wall)
            statuses[name].append(status)
            matched[name].append(wrong == 0)
            what = "round %d %-6s" % (rep, name)
            line = "  %s %8.2f s, status %s, threads %s" % (
                what, wall, status, "unchecked (no reference)" if wrong is None else
                "match" if wrong == 0 else "differ for %d messages" % wrong)
            if name == "proxy":
                line += "; seed %d: %d requests, %d faults (%s); %d warnings of requests tried " \
                        "again, %d scroll readings started again" % (
                            seed, counters.get("seen", 0), counters.get("injected", 0),
                            ", ".join("%s %d" % (k, v) for k, v in counters.items()
                                      if k not in ("seen", "forwarded", "injected") and v) or "none",
                            count(log, "; trying the "), count(log, "reading its pages again"))
            print(line, flush=True)
            if wrong:
                print("    " + "\n    ".join(told(log)[:12]), flush=True)
            if status != 0:
                print("    log tail (%s):\n%s" % (log, tail(log)), flush=True)
    print("\n%d messages, step %d, share %.2f, seeds %d to %d, %d rounds" % (
        N, STEP, SHARE, SEED, SEED + REPEATS - 1, REPEATS))
    print("%-8s %9s %9s %9s %8s %s" % ("run", "median s", "min s", "max s", "threads", "statuses"))
    for name in ("direct", "proxy"):
        v = times[name]
        print("%-8s %9.2f %9.2f %9.2f %8s %s" % (
            name, statistics.median(v), min(v), max(v),
            "%d/%d" % (sum(matched[name]), len(v)), " ".join(str(s) for s in statuses[name])))
    print("ratio of medians (proxy / direct): %.3f" % (
        statistics.median(times["proxy"]) / statistics.median(times["direct"])))
    total = {}
    for c in faults:
        for k, v in c.items():
            total[k] = total.get(k, 0) + v
    print("faults over the proxied runs: %d of %d requests (%s)" % (
        total.get("injected", 0), total.get("seen", 0),
        ", ".join("%s %d" % (k, v) for k, v in total.items() if k not in ("seen", "forwarded", "injected"))))
    ok = all(s == 0 for v in statuses.values() for s in v) and all(all(v) for v in matched.values())
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    sys.exit(0 if ok else 1)


main()
