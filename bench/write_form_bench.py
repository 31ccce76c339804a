"""The two forms a -changes-only write could take, timed on the test node: the whole document
(an "index" action with the document, as the tool writes) against a partial update (an "update"
action with {"doc":{"topicid":...}}), each guarded by if_seq_no/if_primary_term, over the same
documents of a freshly loaded archive, sent in batches of 4999 on one connection. The server's
work is what differs: a partial update has it read the stored document and merge it.

    write_form_bench.py URL ARCHIVE_TOOL MESSAGES [REPEATS]
"""
import http.client
import json
import statistics
import subprocess
import sys
import time
import urllib.parse
import uuid

URL, ARCHIVE, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
INDEX = "write-form-bench"
BATCH = 4999
u = urllib.parse.urlparse(URL)
conn = http.client.HTTPConnection(u.hostname, u.port)


def call(method, path, body=None):
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    return r.status, r.read()


def load():
    call("DELETE", "/" + INDEX)
    subprocess.run([ARCHIVE, "load", URL, INDEX, str(N), "2026"], check=True, capture_output=True)
    typed = json.loads(call("GET", "/")[1])["version"]["number"].startswith("6.")
    docs = []
    status, body = call("POST", "/%s/_search?scroll=5m&seq_no_primary_term=true" % INDEX,
                        json.dumps({"size": 5000, "sort": ["_doc"]}))
    page = json.loads(body)
    while page["hits"]["hits"]:
        docs += page["hits"]["hits"]
        status, body = call("POST", "/_search/scroll",
                            json.dumps({"scroll": "5m", "scroll_id": page["_scroll_id"]}))
        page = json.loads(body)
    return docs, typed


def bodies(docs, typed, form):
    out = []
    for i in range(0, len(docs), BATCH):
        lines = []
        for h in docs[i:i + BATCH]:
            action = {"_index": INDEX, "_id": h["_id"], "if_seq_no": h["_seq_no"],
                      "if_primary_term": h["_primary_term"]}
            if typed:
                action["_type"] = h["_type"]
            topic = str(uuid.uuid4())
            if form == "index":
                src = dict(h["_source"], topicid=topic)
                lines += [json.dumps({"index": action}), json.dumps(src, ensure_ascii=False)]
            else:
                lines += [json.dumps({"update": action}), json.dumps({"doc": {"topicid": topic}})]
        out.append(("\n".join(lines) + "\n").encode())
    return out


def main():
    times = {"index": [], "update": []}
    for rep in range(REPEATS):
        for form in ("index", "update"):
            docs, typed = load()
            batches = bodies(docs, typed, form)
            start = time.monotonic()
            for b in batches:
                status, answer = call("POST", "/_bulk", b)
                reply = json.loads(answer)
                if status != 200 or reply.get("errors"):
                    sys.exit("%s: bulk failed: %s" % (form, answer[:300]))
            times[form].append(time.monotonic() - start)
            print("  round %d %-7s %7.2f s  %6.1f MB sent" % (
                rep + 1, form, times[form][-1], sum(len(b) for b in batches) / 1e6), flush=True)
    i, p = statistics.median(times["index"]), statistics.median(times["update"])
    print("\n%d documents, batches of %d, one connection, medians of %d rounds" % (N, BATCH, REPEATS))
    print("whole documents (index): %.2f s; partial updates (update): %.2f s; update / index %.2f"
          % (i, p, p / i))


main()
