"""How often an hnsw page (ORDER BY emb <=> q LIMIT 20) differs from the scan's, and what each
breadth costs: 20,000 random 12-d vectors, 5% of them copies of one, 300 queries.

Run from the repository root after building: python3 bench/hnsw_page_recall.py
Prints, for the default breadth and a few set by set_hnsw_ef_search, the pages that differ, the
rows missed and the milliseconds a query takes, beside the scan's.
"""
import json
import sys
import time

import numpy as np

sys.path.insert(0, "build")
import quendal  # noqa: E402

N, D, K, Q = 20000, 12, 20, 300


def main():
    rng = np.random.default_rng(3)
    v = rng.normal(size=(N, D)).astype(np.float32)
    v[rng.choice(N, N // 20)] = v[0]
    scan, hnsw = quendal.DB(), quendal.DB()
    for db in (scan, hnsw):
        db.put_many([(f"t/k{i:05d}", json.dumps({"_collection": "t"})) for i in range(N)])
        for i in range(N):
            db.put_vector(f"t/k{i:05d}", "emb", v[i].tolist())
    hnsw.execute("CREATE INDEX ON t USING hnsw (emb)")
    qr = np.random.default_rng(7)
    sqls = []
    for _ in range(Q):
        q = "[" + ", ".join(repr(float(x)) for x in qr.normal(size=D).astype(np.float32)) + "]"
        sqls.append(f"SELECT _key FROM t ORDER BY emb <=> {q} LIMIT {K}")

    def keys(db, s):
        return [json.loads(h.payload)["_key"] for h in db.query(s)]

    t0 = time.perf_counter()
    want = [keys(scan, s) for s in sqls]
    print(f"scan: {(time.perf_counter() - t0) / Q * 1e3:.3f} ms/query")
    for ef in [60, 80, 128, 200, None]:
        hnsw.set_hnsw_ef_search(ef)
        for s in sqls[:20]:
            keys(hnsw, s)
        t0 = time.perf_counter()
        got = [keys(hnsw, s) for s in sqls]
        ms = (time.perf_counter() - t0) / Q * 1e3
        bad = sum(a != b for a, b in zip(want, got))
        missed = sum(len(set(a) - set(b)) for a, b in zip(want, got))
        print(f"ef={'default' if ef is None else ef}: {bad} of {Q} pages differ, {missed} rows missed; {ms:.3f} ms/query")


if __name__ == "__main__":
    main()
