"""One place written two ways is inside the same shapes: longitude -180 and 180 are one
meridian, and a pole is one place whatever longitude it is written with. ST_Contains,
ST_Within and ST_Intersects give both spellings one answer on every road (a member no table
declares, a GEO column, a spatial index over it) and every open, as the distances do."""
import json

import pytest

from helpers import open_road

OPENS = ["memory", "reopen", "paged", "read_only"]
ROADS = ["member", "geo column", "grid"]


def square(lon0, lat0, lon1, lat1):
    return {"type": "Polygon", "coordinates": [[[lon0, lat0], [lon1, lat0], [lon1, lat1], [lon0, lat1], [lon0, lat0]]]}


ROWS = [
    ("sq", square(179, 0, 180, 1)),   # right edge on 180
    ("pt", [180, 0.5]),
    ("mp", [-180, 0.5]),
    ("top", square(0, 80, 10, 90)),   # reaches the north pole between longitudes 0 and 10
    ("pp", [50, 90]),                 # the north pole
    ("far", [0, 0]),
]

WEST = "POLYGON((-180 0, -179 0, -179 1, -180 1, -180 0))"   # left edge on -180

CASES = [
    ("ST_Contains(loc, POINT(-180 0.5))", ["sq"]),
    ("ST_Contains(loc, POINT(180 0.5))", ["sq"]),
    ("ST_Contains(loc, POINT(50 90))", ["top"]),
    ("ST_Contains(loc, POINT(5 90))", ["top"]),
    (f"ST_Intersects(loc, {WEST})", ["mp", "pt", "sq"]),
    (f"ST_Within(loc, {WEST})", ["mp", "pt"]),
    ("ST_Within(loc, POLYGON((179 0, 180 0, 180 1, 179 1, 179 0)))", ["mp", "pt", "sq"]),
    ("ST_Within(loc, POLYGON((0 80, 10 80, 10 90, 0 90, 0 80)))", ["pp", "top"]),
    ("ST_Intersects(loc, POLYGON((20 85, 30 85, 30 90, 20 90, 20 85)))", ["pp", "top"]),
]


def fill_for(road):
    def fill(db):
        if road != "member":
            db.execute("CREATE TABLE t (loc GEO)")
        if road == "grid":
            db.execute("CREATE INDEX ON t USING spatial (loc)")
        db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "loc": g})) for k, g in ROWS])
    return fill


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("where,want", CASES)
def test_one_place_is_inside_the_same_shapes_on_every_road(tmp_path, road, open_, where, want):
    with open_road(open_, tmp_path, fill_for(road)) as db:
        got = sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM t WHERE {where}"))
        assert got == want
        # As a filter after another test too, where the grid tests a working set.
        got = sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM t WHERE _key != 'far' AND {where}"))
        assert got == want
