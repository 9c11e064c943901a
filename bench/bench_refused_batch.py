"""What a refused put_many costs beside the table it writes into, against the same batch taken.

A table t of --n rows (seeded) with a btree, hash, gin, bm25, search, spatial and hnsw index, and
the same rows with none. Each row times one put_many of two pairs whose second the store
refuses: a new row and 'not json' (a refusal the text decides alone, found before the first
pair is stored), or t/5 written again and x/5 with `_key` 5 in t (a row of the key under a slug
the batch writes, found against the batch's own pairs before the first is stored). The taken
batch writes a new row and a good second one. Best of --runs, in ms,
at --n and at 10 x --n; a cost that grows with the table, not the batch, shows as the refused
columns growing tenfold.
"""
import json
import random

import quendal
from common import args, best

INDEXES = ["btree (a)", "hash (h)", "gin (s)", "bm25 (body)", "search (title)", "spatial (g)", "hnsw (e)"]
WORDS = ["graph", "lamp", "chair", "table", "node", "edge", "query", "index"]


def row(i, rng):
    return json.dumps({"_collection": "t", "a": i, "h": f"h{i % 97}", "s": f"s{i:07d}",
                       "body": " ".join(rng.choices(WORDS, k=8)), "title": " ".join(rng.choices(WORDS, k=3)),
                       "g": [rng.uniform(-180, 180), rng.uniform(-80, 80)]})


def table(n, indexed):
    rng = random.Random(1)
    db = quendal.DB()
    if indexed:
        for i, spec in enumerate(INDEXES):
            db.execute(f"CREATE INDEX i{i} ON t USING {spec}")
    db.put_many([(f"t/{i}", row(i, rng)) for i in range(n)])
    if indexed:
        db.begin_bulk()
        for i in range(n):
            db.put_vector(f"t/{i}", "e", [rng.random(), rng.random(), rng.random(), rng.random()])
        db.end_bulk()
    return db


NEW = ("t/new", json.dumps({"_collection": "t", "a": -1, "body": "lamp"}))


def batch_ms(db, pairs, runs):
    def run():
        try:
            db.put_many(pairs)
        except OSError:
            pass
    return best(run, runs)[0] * 1000


def main():
    a = args(20_000, runs=5)
    print(f"{'rows':>8} {'indexes':>8} {'refused up front':>17} {'refused, own key':>17} {'taken':>8}   (ms)")
    for n in (a.n, a.n * 10):
        for indexed in (False, True):
            db = table(n, indexed)
            up_front = batch_ms(db, [NEW, ("t/bad", "not json")], a.runs)
            again = ("t/5", json.dumps({"_collection": "t", "a": 5, "body": "lamp"}))
            undone = batch_ms(db, [again, ("x/5", json.dumps({"_collection": "t", "_key": "5"}))], a.runs)
            taken = batch_ms(db, [NEW, ("t/good", json.dumps({"_collection": "t", "a": -2}))], a.runs)
            print(f"{n:>8} {'all' if indexed else 'none':>8} {up_front:>17.3f} {undone:>17.3f} {taken:>8.3f}")
            db.close()


if __name__ == "__main__":
    main()
