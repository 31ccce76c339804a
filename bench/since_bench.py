"""-since on a large archive against the test node: loads MESSAGES generated messages, repairs
them with a full run, then adds 10, 100, 1,000 and 10,000 new messages in turn (replies into old
threads, new threads, late parents of old broken chains), each batch dated after the one
before, and times a -since run over each batch beside the full run.

    since_bench.py URL BUILD_DIR [MESSAGES]
"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import urllib.request

URL, BUILD = sys.argv[1], sys.argv[2]
N = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
INDEX = "since-bench"
TOOL = os.path.join(BUILD, "utils", "threadlink", "threadlink")
ARCHIVE = os.path.join(BUILD, "testing", "sample_archive")


def request(method, path, body=None, ctype="application/json"):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(URL + path, data=data, method=method,
                                 headers={"Content-Type": ctype})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"{}")


def measure(argv):
    with tempfile.NamedTemporaryFile("r") as t, tempfile.TemporaryFile("w+") as log:
        r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", t.name] + argv,
                           stdout=subprocess.DEVNULL, stderr=log)
        wall, user, sys_, kb = t.read().split()[-4:]
        log.seek(0)
        text = log.read()
    if r.returncode != 0:
        sys.exit("%s exited with %d:\n%s" % (argv, r.returncode, text[-2000:]))
    written = re.findall(r'msg="To update size (\d+)"', text)
    return float(wall), float(user) + float(sys_), int(written[-1]) if written else 0


def typed():
    return not request("GET", "/")["version"]["number"].startswith(("7", "8", "2", "3"))


def ids(query, size):
    r = request("POST", "/%s/_search" % INDEX, {"size": size, "_source": ["msgid", "repto"],
                                                 "query": query})
    return [h["_source"] for h in r["hits"]["hits"]]


def main():
    try:
        request("DELETE", "/" + INDEX)
    except urllib.error.HTTPError:
        pass
    out = subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True,
                         capture_output=True, text=True).stdout
    print(out.strip(), flush=True)
    request("POST", "/%s/_refresh" % INDEX)
    full = measure([TOOL, "-es", URL, "-index", INDEX, "-step", "1000"])
    request("POST", "/%s/_refresh" % INDEX)
    print("full run: %.2f s wall, %.2f s cpu, %d documents written" % full, flush=True)

    rng = random.Random(7)
    old = [d["msgid"] for d in ids({"function_score": {"random_score": {"seed": 7, "field": "_seq_no"}}}, 10000)]
    # Old replies left without a topic whose parent is not in the index: their parents may come.
    broken = ids({"term": {"topicid.keyword": ""}}, 10000)
    missing = sorted({d["repto"] for d in broken if d.get("repto")})
    found = {d["msgid"] for d in ids({"terms": {"msgid.keyword": missing}}, 10000)} if missing else set()
    late = [m for m in missing if m not in found]
    rng.shuffle(late)
    print("old messages sampled %d, missing parents of broken chains %d" % (len(old), len(late)), flush=True)

    type_part = ', "_type": "post"' if typed() else ""
    rows = []
    for k, count in enumerate([10, 100, 1000, 10000]):
        day = "2031-%02d-01" % (k + 1)
        docs = []
        for i in range(count):
            date = "%sT%02d:%02d:%02d" % (day, i // 3600 % 24, i // 60 % 60, i % 60)
            kind = i % 10
            d = {"echo": "RU.NEW", "subg": "new %d" % i, "author": "Bench", "message": "new text " * 40,
                 "date": date, "msgid": "<new-%d-%d@bench>" % (k, i), "repto": "", "topicid": "",
                 "misplaced": "", "to": "All", "tags": "", "address": "2:5020/1"}
            if kind < 4:  # a reply into an old thread
                d["repto"] = rng.choice(old)
            elif kind < 7:  # a new thread: a top post, or a reply to the batch's last top post
                if kind == 5 and docs and any(x["repto"] == "" for x in docs):
                    d["repto"] = [x for x in docs if x["repto"] == ""][-1]["msgid"]
            elif late:  # the late parent of an old broken chain
                d["msgid"] = late.pop()
            docs.append(d)
        body = "".join('{"index": {"_index": "%s"%s, "_id": %s}}\n%s\n' % (
            INDEX, type_part, json.dumps(d["msgid"]), json.dumps(d)) for d in docs)
        request("POST", "/_bulk", body.encode(), "application/x-ndjson")
        request("POST", "/%s/_refresh" % INDEX)
        wall, cpu, written = measure([TOOL, "-es", URL, "-index", INDEX, "-since", day, "-step", "1000"])
        request("POST", "/%s/_refresh" % INDEX)
        rows.append((count, wall, cpu, written))
        print("%d new: %.2f s" % (count, wall), flush=True)

    print("\n-since against the full run of %d messages (%.2f s)" % (N, full[0]))
    print("%8s %9s %9s %10s %12s" % ("new", "wall s", "cpu s", "x full", "written"))
    for count, wall, cpu, written in rows:
        print("%8d %9.2f %9.2f %10.4f %12d" % (count, wall, cpu, wall / full[0], written))


main()
