"""ORDER BY emb <=> [...] LIMIT 5 (and VECTOR_COSINE DESC, and with a WHERE) over an hnsw index,
and ORDER BY SEARCH_SCORE('term') DESC LIMIT 3 over a search index, at N and 10N rows: the graph
and the term's documents give the page, so the time stays near flat as the table grows."""
import json
import random
import sys

import quendal
from common import query_ms

Q = json.dumps([0.5] * 8)
VECTOR_QUERIES = [f"SELECT _key FROM d ORDER BY emb <=> {Q} LIMIT 5",
                  f"SELECT _key FROM d ORDER BY VECTOR_COSINE(emb, {Q}) DESC LIMIT 5",
                  f"SELECT _key FROM d WHERE i >= 100 ORDER BY emb <=> {Q} LIMIT 5"]
SEARCH_QUERIES = ["SELECT _key FROM d ORDER BY SEARCH_SCORE('zebrafish') DESC LIMIT 3"]


def vectors(n):
    r = random.Random(1)
    db = quendal.DB()
    db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "i": i})) for i in range(n)])
    db.begin_bulk()
    for i in range(n):
        db.put_vector(f"d/k{i}", "emb", [r.random() for _ in range(8)])
    db.end_bulk()
    db.execute("CREATE INDEX h ON d USING hnsw (emb)")
    return db


def texts(n):
    r = random.Random(1)
    word = lambda: "".join(r.choice("abcdefghijklmnop") for _ in range(r.randrange(5, 9)))
    db = quendal.DB()
    db.put_many([(f"d/k{i}", json.dumps({"_collection": "d", "body": " ".join(word() for _ in range(6))
                                         + (" zebrafish" if i == 3 else "")})) for i in range(n)])
    db.execute("CREATE INDEX s ON d USING search (body)")
    return db


for n in (int(a) for a in (sys.argv[1:] or ["5000", "50000"])):
    db = vectors(n)
    for q in VECTOR_QUERIES:
        print(f"{n:>8} {query_ms(db, q)[0]:8.3f} ms  {json.loads(db.explain(q)[0].payload)['step']:<10} {q[:70]}", flush=True)
    db = texts(4 * n)
    for q in SEARCH_QUERIES:
        print(f"{4 * n:>8} {query_ms(db, q)[0]:8.3f} ms  {q}")
