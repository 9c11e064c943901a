"""Nearest-k through a spatial grid at N and 10N rows, where the answer is five rows.

Two data sets, each seeded, held in memory with CREATE INDEX ... USING spatial on `loc`:
- equal points: N random points on the globe plus `--dup` rows at one position near the query
  point, so that more rows tie at the fifth distance than the limit keeps (4 of them: no tie at
  the cut, for comparison);
- mixed sizes: N rows, one in fifty a rectangle up to 40 degrees wide, the rest points, asked
  at Berlin and beside the antimeridian.

Each query runs once to warm, then the best of --runs is printed in milliseconds, with the
growth from N to 10N: near 1 where the search reads the cells it needs, near 10 where it reads
every row. The answers at N and 10N are checked against the sort of every row (the distance
plus 0, which the grid does not serve).

    PYTHONPATH=build python3 bench/spatial_nearest_ties.py [--n 20000] [--runs 5]
"""
import argparse
import json
import random
import time

import quendal

SQL = "SELECT _key FROM items ORDER BY ST_DISTANCE(loc, POINT({p})){plus} LIMIT 5"


def equal_points(n, dup):
    rng = random.Random(2)
    docs = [(f"p{i}", [rng.uniform(-180, 180), rng.uniform(-89.9, 89.9)]) for i in range(n)]
    return docs + [(f"d{j}", [13.5, 52.5]) for j in range(dup)]


def mixed_sizes(n):
    rng = random.Random(2)
    docs = []
    for i in range(n):
        lon, lat = rng.uniform(-180, 180), rng.uniform(-89.9, 89.9)
        if i % 50 == 0:
            d = rng.uniform(1, 20)
            x0, x1, y0, y1 = max(-180, lon - d), min(180, lon + d), max(-89, lat - d), min(89, lat + d)
            docs.append((f"k{i}", {"type": "Polygon",
                                   "coordinates": [[[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]]]}))
        else:
            docs.append((f"k{i}", [lon, lat]))
    return docs


def load(docs):
    db = quendal.DB()
    db.put_many([(f"items/{k}", json.dumps({"_collection": "items", "loc": loc})) for k, loc in docs])
    db.execute("CREATE INDEX isp ON items USING spatial (loc)")
    return db


def time_query(db, point, runs):
    sql = SQL.format(p=point, plus="")
    got = [h.slug for h in db.query(sql)]
    want = [h.slug for h in db.query(SQL.format(p=point, plus=" + 0"))]
    assert got == want, (point, got, want)
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        db.query(sql)
        best = min(best, time.perf_counter() - t)
    return best * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=5)
    args, _ = ap.parse_known_args()
    cases = []
    for dup in (4, 6):
        cases.append((f"equal points x{dup}, at 13.4 52.5", lambda n, d=dup: equal_points(n, d), "13.4 52.5"))
    cases.append(("mixed sizes, at 13.4 52.5", mixed_sizes, "13.4 52.5"))
    cases.append(("mixed sizes, at 179.99 0.5", mixed_sizes, "179.99 0.5"))
    sizes = (args.n, 10 * args.n)
    print(f"{'nearest 5 through the grid':38s} {sizes[0]:>10d} {sizes[1]:>10d}   growth")
    for name, make, point in cases:
        ms = [time_query(load(make(n)), point, args.runs) for n in sizes]
        print(f"{name:38s} {ms[0]:8.2f}ms {ms[1]:8.2f}ms   x{ms[1] / ms[0]:.1f}")


if __name__ == "__main__":
    main()
