"""Nearest-k and within-distance near a pole, where the stored rows of cells stop well before
it: the grid's walk stops once nothing unwalked can be nearer, and must still find every row the
scan finds. Each road (ORDER BY ST_DISTANCE ... LIMIT, ST_DWithin, with a spatial grid and
without, in memory and reopened) answers as the distances of the select list rank the rows."""
import json
import random

import pytest

from helpers import open_road, rows

QUERIES = ["0 89.9", "0 -89.9", "123 89.99", "-45 85", "170 -86", "10 0"]


def fill_for(road):
    def fill(db):
        if road == "grid":
            db.execute("CREATE INDEX sp ON g USING spatial (loc)")
        rng = random.Random(3)
        docs = [{"loc": [rng.uniform(-180, 180), rng.uniform(-80, 80)]} for _ in range(20000)]
        # A few beyond the rows of 80 degrees, and lines reaching the last row.
        docs += [{"loc": [rng.uniform(-180, 180), rng.choice([-1, 1]) * rng.uniform(84, 86)]} for _ in range(30)]
        docs += [{"loc": {"type": "LineString", "coordinates": [[x, 79.5], [x + 3, 80]]}}
                 for x in (rng.uniform(-180, 177) for _ in range(10))]
        db.put_many([(f"g/p{i}", json.dumps({"_collection": "g", **d})) for i, d in enumerate(docs)])
    return fill


@pytest.fixture(scope="module", params=[("scan", "memory"), ("grid", "memory"), ("grid", "reopen")],
                ids=lambda p: "-".join(p))
def db(request, tmp_path_factory):
    road, open_ = request.param
    d = open_road(open_, tmp_path_factory.mktemp("pole"), fill_for(road))
    yield d
    d.close()


@pytest.fixture(scope="module")
def ranked():
    """Every row's distance from each query point, as the select list gives it, nearest first
    (ties in scan order): what each road's answers are checked against."""
    d = open_road("memory", None, fill_for("scan"))
    out = {q: sorted(((r["d"], i, r["_key"]) for i, r in enumerate(
        rows(d, f"SELECT _key, ST_DISTANCE(loc, POINT({q})) AS d FROM g")))) for q in QUERIES}
    d.close()
    return out


@pytest.mark.parametrize("k", [1, 7, 60, 300])
@pytest.mark.parametrize("q", QUERIES)
def test_nearest_and_within_near_a_pole(db, ranked, q, k):
    want = ranked[q][:k]
    got = rows(db, f"SELECT _key, ST_DISTANCE(loc, POINT({q})) AS d FROM g ORDER BY d LIMIT {k}")
    assert [(r["_key"], r["d"]) for r in got] == [(key, d) for d, _, key in want]
    reach = want[-1][0]
    within = {key for d, _, key in ranked[q] if d <= reach}
    assert {r["_key"] for r in rows(db, f"SELECT _key FROM g WHERE ST_DWithin(loc, POINT({q}), {reach!r})")} == within
