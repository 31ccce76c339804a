"""The same read-assign-write with the Python client's helpers: scan the index in date order,
give top posts without a topic a fresh one and hand topics down reply chains, write everything
back with bulk requests of at most 4999 entries.

    scan_bulk.py URL INDEX PAGE_SIZE [THREADS]

With THREADS, the write-back goes through parallel_bulk on that many threads, in chunks of 1000.
"""
import sys
import uuid

from elasticsearch import Elasticsearch
from elasticsearch.helpers import bulk, parallel_bulk, scan


def main():
    url, index, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    es = Elasticsearch([url], timeout=300)
    # Documents have types of their own up to Elasticsearch 6 only.
    typed = int(es.info()["version"]["number"].split(".")[0]) < 7
    docs = {}
    for hit in scan(es, index=index, size=size, scroll="5m", preserve_order=True,
                    query={"sort": [{"date": {"order": "asc"}}]}):
        src = hit["_source"]
        if not src.get("repto") and not src.get("topicid"):
            src["topicid"] = str(uuid.uuid4())
        docs[src.get("msgid", "")] = (hit["_id"], src)

    def topic_of(msgid):
        seen, chain = set(), []
        cur = msgid
        while cur in docs and cur not in seen and len(chain) < 100:
            _, src = docs[cur]
            if src.get("topicid"):
                for c in chain:
                    docs[c][1]["topicid"] = src["topicid"]
                return
            seen.add(cur)
            chain.append(cur)
            cur = src.get("repto", "")

    for msgid in list(docs):
        topic_of(msgid)

    actions = (dict({"_op_type": "index", "_index": index, "_id": _id, "_source": src},
                    **({"_type": "post"} if typed else {}))
               for _id, src in docs.values())
    if len(sys.argv) > 4:
        # parallel_bulk yields one result per action: nothing is sent unless they are taken.
        for ok, item in parallel_bulk(es, actions, thread_count=int(sys.argv[4]), chunk_size=1000,
                                      max_chunk_bytes=1 << 30, request_timeout=300):
            if not ok:
                sys.exit("failed: %s" % item)
    else:
        bulk(es, actions, chunk_size=4999, max_chunk_bytes=1 << 30, request_timeout=300)


if __name__ == "__main__":
    main()
