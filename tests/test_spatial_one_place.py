"""One place written two ways has one distance: longitude -180 and 180 are one meridian, and
a pole is one place whatever longitude it is written with. Every road that measures (the
select list, ST_DWithin, ORDER BY ST_DISTANCE ... LIMIT), with a spatial grid and without,
gives the two spellings the same distance, bit for bit, so ties fall by node id."""
import json

import pytest

from helpers import node_id, open_road

OPENS = ["memory", "reopen", "paged"]
ROADS = ["scan", "grid"]

# table, rows in scan order, query point, distance every row has (geographiclib)
CASES = [
    ("t", [("a", [180.0, 0.0]), ("b", [-180.0, 0.0])], "-180 0", 0.0),
    ("p", [("e", [0.0, 90.0]), ("f", [90.0, 90.0])], "180 0", 10001965.729312724),
    ("m", [("c", [179.0, 0.0]), ("d", [-179.0, 0.0])], "-180 0", 111319.49079327357),
    ("s", [("g", [10.0, -90.0]), ("h", [-170.0, -90.0]), ("i", [180.0, -90.0])], "33 -90", 0.0),
]


def fill_for(road):
    def fill(db):
        for table, rows, _, _ in CASES:
            if road == "grid":
                db.execute(f"CREATE INDEX ON {table} USING spatial (loc)")
            db.put_many([(f"{table}/{k}", json.dumps({"_collection": table, "loc": p})) for k, p in rows])
    return fill


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("table,rows,point,sound", CASES, ids=[c[0] for c in CASES])
def test_one_place_has_one_distance_on_every_road(tmp_path, road, open_, table, rows, point, sound):
    with open_road(open_, tmp_path, fill_for(road)) as db:
        scan = [k for k, _ in rows]
        got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["d"]
               for h in db.query(f"SELECT _key, ST_DISTANCE(loc, POINT({point})) AS d FROM {table}")}
        assert len(set(got.values())) == 1, got
        assert got[scan[0]] == pytest.approx(sound, abs=1e-3)
        # The tie keeps the row of the lowest node id.
        by_id = sorted(scan, key=lambda k: node_id(f"{table}/{k}"))
        assert keys(db, f"SELECT _key FROM {table} ORDER BY ST_DISTANCE(loc, POINT({point})) LIMIT 1") == by_id[:1]
        assert keys(db, f"SELECT _key FROM {table} ORDER BY ST_DISTANCE(loc, POINT({point})) LIMIT 9") == by_id
        reach = sound * (1 + 1e-12)
        assert sorted(keys(db, f"SELECT _key FROM {table} WHERE ST_DWithin(loc, POINT({point}), {reach!r})")) \
            == sorted(scan)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("point,sound", [("180 0", ["a", "b"]), ("-180 0", ["a", "b"]), ("77 90", ["e", "f"]),
                                         ("0 90", ["e", "f"]), ("-123 -90", ["g"])])
def test_within_nothing_of_a_place_keeps_every_spelling_of_it(road, point, sound):
    from quendal import DB
    db = DB()
    if road == "grid":
        db.execute("CREATE INDEX ON t USING spatial (loc)")
    for k, p in (("a", [180.0, 0.0]), ("b", [-180.0, 0.0]), ("e", [0.0, 90.0]), ("f", [90.0, 90.0]),
                 ("g", [5.0, -90.0])):
        db.put("t/" + k, json.dumps({"_collection": "t", "loc": p}))
    assert sorted(keys(db, f"SELECT _key FROM t WHERE ST_DWithin(loc, POINT({point}), 0)")) == sound
