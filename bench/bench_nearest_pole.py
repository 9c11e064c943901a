"""Nearest-k through the spatial grid from near a pole, where the stored points stop at 80
degrees: time of ORDER BY ST_DISTANCE(...) LIMIT k at N and 10N points (and a query at 70N for
scale). The first round of the walk reaches the rows of 80 degrees; a bound of what is left
unwalked that falls short of them sends the walk on over ever more rows (growth with N)."""
import json
import random

import quendal
from common import args, query_ms

QUERIES = [
    ("89.9N k=1", "SELECT _key FROM g ORDER BY ST_DISTANCE(loc, POINT(0 89.9)) LIMIT 1"),
    ("89.9S k=1", "SELECT _key FROM g ORDER BY ST_DISTANCE(loc, POINT(0 -89.9)) LIMIT 1"),
    ("89.9N k=20", "SELECT _key FROM g ORDER BY ST_DISTANCE(loc, POINT(30 89.9)) LIMIT 20"),
    ("70N k=3", "SELECT _key FROM g ORDER BY ST_DISTANCE(loc, POINT(0 70)) LIMIT 3"),
]


def grid_of(n):
    rng = random.Random(3)
    db = quendal.DB()
    db.put_many([(f"g/p{i}", json.dumps({"_collection": "g", "loc": [rng.uniform(-180, 180), rng.uniform(-80, 80)]}))
                 for i in range(n)])
    db.execute("CREATE INDEX sp ON g USING spatial (loc)")
    return db


def main():
    a = args(100000)
    sizes = (a.n, 10 * a.n)
    times = {name: [] for name, _ in QUERIES}
    for n in sizes:
        db = grid_of(n)
        for name, sql in QUERIES:
            times[name].append(query_ms(db, sql)[0])
        db.close()
    print(f"{'query':<12} {sizes[0]:>9} pts {sizes[1]:>9} pts  growth")
    for name, (t0, t1) in times.items():
        print(f"{name:<12} {t0:9.3f} ms {t1:9.3f} ms  {t1 / t0:6.1f}x")


if __name__ == "__main__":
    main()
