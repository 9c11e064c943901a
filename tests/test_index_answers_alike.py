"""One answer whatever serves it: a filter an index serves gives the rows, in the order, that
the same table gives without the index, on every open (memory, a live directory, replay,
DB(path) after compact, open_paged, open_read_only), also after writes on top of the files; a
wide shape beside small ones changes no distance answer, nor does removing it; an empty vector
is no neighbour with or without an hnsw index; a generated LOWER/UPPER gives what the select
list gives; and edges_from and edges_to read an end alike."""
import json

import pytest

from helpers import OPENS, open_road, put_doc, rows
from quendal import DB

INDEXES = [
    "CREATE INDEX ON t USING btree (k)",
    "CREATE INDEX ON t USING hash (h)",
    "CREATE INDEX ON t USING gin (name)",
    "CREATE INDEX ON t USING search (title)",
    "CREATE INDEX ON t USING bm25 (body)",
    "CREATE INDEX ON t USING spatial (loc)",
]

# Each filter an index serves, with the filter that names the same rows without one.
FILTERS = [
    ("k = 7", None),
    ("k >= 30 AND k < 34", None),
    ("h = 'h7'", None),
    ("_key IN ('r3', 'r7', 'r30', 'nope')", None),
    ("name LIKE '%me003%'", None),
    ("SEARCH('word7')", "title LIKE 'word7 %'"),
    ("BM25(body, 'token7') > 0", "body LIKE 'token7 %'"),
    ("ST_DWithin(loc, POINT(-109.9 35.0), 20000)", None),
    ("ST_Contains(area, POINT(-109.85 35.005))", None),
    ("ST_Within(loc, POLYGON((-110.01 34.99, -109.79 34.99, -109.79 35.01, -110.01 35.01, -110.01 34.99)))", None),
    ("ST_Intersects(area, POLYGON((-109.86 35.002, -109.84 35.002, -109.84 35.004, -109.86 35.004, "
     "-109.86 35.002)))", None),
    ("ST_Contains(area, POLYGON((-109.86 35.002, -109.84 35.002, -109.84 35.004, -109.86 35.004, "
     "-109.86 35.002)))", None),
]


def doc(i):
    lon = -110 + (i % 20) * 0.05
    return {"k": i % 40, "h": f"h{i % 40}", "name": f"name{i:04d}", "title": f"word{i % 40} common",
            "body": f"token{i % 40} filler", "loc": {"type": "Point", "coordinates": [lon, 35.0]},
            "area": {"type": "Polygon", "coordinates": [[[lon, 35], [lon + 0.1, 35], [lon + 0.1, 35.01],
                                                         [lon, 35.01], [lon, 35]]]}}


def fill(db, indexed):
    if indexed:
        for stmt in INDEXES:
            db.execute(stmt)
    for i in range(120):
        put_doc(db, "t", f"r{i}", **doc(i))


def write_more(db):
    """Writes on top of what an open found: a new row, a re-put (which joins again at the
    end), a removal and an update by an indexed member."""
    put_doc(db, "t", "new", **doc(7))
    put_doc(db, "t", "r47", **doc(47))
    db.remove("t/r87")
    db.execute("UPDATE t SET k = 7 WHERE k = 33")


def keys(db, where):
    return [r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE {where}")]


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db, indexed=False)
    return db


@pytest.fixture(scope="module")
def plain_written():
    db = DB()
    fill(db, indexed=False)
    write_more(db)
    return db


@pytest.mark.parametrize("road", OPENS)
def test_an_index_answer_is_the_scan_answer_on_every_open(tmp_path, plain, plain_written, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for where, scan in FILTERS:
        assert keys(db, where) == keys(plain, scan or where), where
    if road == "read_only":
        return
    write_more(db)
    for where, scan in FILTERS:
        assert keys(db, where) == keys(plain_written, scan or where), where
    # UPDATE and DELETE by an indexed member take the rows the filter names.
    assert db.execute("DELETE FROM t WHERE k = 8") == len(keys(plain_written, "k = 8"))
    assert keys(db, "k = 8") == []


def square(lon, lat, s=0.005):
    return {"type": "Polygon", "coordinates": [[[lon, lat], [lon + s, lat], [lon + s, lat + s],
                                                [lon, lat + s], [lon, lat]]]}


WIDE = {
    "multipolygon across the antimeridian": {"type": "MultiPolygon", "coordinates": [
        [[[178, 39], [179, 39], [179, 40], [178, 40], [178, 39]]],
        [[[-179, 39], [-178, 39], [-178, 40], [-179, 40], [-179, 39]]]]},
    "multipoint 340 degrees apart": {"type": "MultiPoint", "coordinates": [[-170, 39], [170, 39]]},
    "polar cap": {"type": "Polygon", "coordinates": [[[-180, 80], [-60, 80], [60, 80], [180, 80], [180, 90],
                                                      [-180, 90], [-180, 80]]]},
    "line over 180 degrees": {"type": "LineString", "coordinates": [[-90, 39], [90, 39]]},
}

# Points near the squares, near the wide shapes' parts, and on the wide line's arc (which
# bulges poleward, far from its box's latitude).
POINTS = [(-105.05, 39.05), (178.5, 39.5), (-178.5, 39.5), (-170.0, 39.0), (0.0, 85.0), (0.0, 90.0),
          (-105.0, 39.05)]


def spatial_queries(lon, lat):
    pt = f"POINT({lon} {lat})"
    return [
        f"SELECT _key FROM s WHERE ST_DWithin(shape, {pt}, 10000)",
        f"SELECT _key FROM s WHERE ST_DWithin(shape, {pt}, 600000)",
        f"SELECT _key FROM s WHERE ST_DISTANCE(shape, {pt}) < 50000",
        f"SELECT _key FROM s ORDER BY ST_DISTANCE(shape, {pt}) LIMIT 3",
    ]


def squares(db, wide):
    for i in range(300):
        put_doc(db, "s", f"q{i}", shape=square(-105.5 + (i % 30) * 0.03, 38.5 + (i // 30) * 0.06))
    if wide is not None:
        put_doc(db, "s", "wide", shape=wide)


@pytest.mark.parametrize("wide", list(WIDE), ids=list(WIDE))
@pytest.mark.parametrize("index_first", [True, False], ids=["index-first", "index-after"])
def test_a_wide_shape_changes_no_distance_answer(wide, index_first):
    plain, indexed = DB(), DB()
    if index_first:
        indexed.execute("CREATE INDEX ON s USING spatial (shape)")
    squares(plain, WIDE[wide])
    squares(indexed, WIDE[wide])
    if not index_first:
        indexed.execute("CREATE INDEX ON s USING spatial (shape)")
    for lon, lat in POINTS:
        for sql in spatial_queries(lon, lat):
            assert rows(indexed, sql) == rows(plain, sql), sql
    for db in (plain, indexed):
        db.remove("s/wide")
    for lon, lat in POINTS:
        for sql in spatial_queries(lon, lat):
            assert rows(indexed, sql) == rows(plain, sql), sql


def test_a_wide_shape_is_found_near_either_of_its_parts():
    db = DB()
    db.execute("CREATE INDEX ON s USING spatial (shape)")
    squares(db, WIDE["multipolygon across the antimeridian"])
    for lon in (178.5, -178.5):
        assert rows(db, f"SELECT _key FROM s WHERE ST_DWithin(shape, POINT({lon} 39.5), 1000)") == [{"_key": "wide"}]


def vectors(db, index):
    for k in "abcd":
        put_doc(db, "docs", k)
    if index:
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.put_vector("docs/a", "emb", [1.0, 0.0])
    db.put_vector("docs/b", "emb", [0.0, 1.0])
    db.put_vector("docs/c", "emb", [])
    db.put_vector("docs/d", "emb", [-1.0, 0.0])


@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
def test_an_empty_vector_is_no_neighbour_and_has_no_score(index):
    db = DB()
    vectors(db, index)
    near = [r["_key"] for r in rows(db, "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1.0, 0.1], 3)")]
    assert near == ["a", "b", "d"]
    scored = rows(db, "SELECT _key, VECTOR_COSINE(emb, [1.0, 0.0]) AS c FROM docs")
    assert {r["_key"]: r["c"] for r in scored}["c"] is None
    ordered = [r["_key"] for r in rows(db, "SELECT _key FROM docs ORDER BY VECTOR_L2(emb, [1.0, 0.0]) ASC LIMIT 3")]
    assert ordered == ["a", "b", "d"]


@pytest.mark.parametrize("value", [[1, 2], True, False, 5, {"a": 1}, "mixed Case", None])
def test_a_generated_upper_stores_what_select_upper_gives(value):
    db = DB()
    db.execute("CREATE TABLE g (u TEXT GENERATED ALWAYS AS (UPPER(name)), "
               "l TEXT GENERATED ALWAYS AS (LOWER(name)))")
    db.put("g/a", json.dumps({"_collection": "g", "_key": "a", "name": value}))
    db.put("p/a", json.dumps({"_collection": "p", "_key": "a", "name": value}))
    [stored] = rows(db, "SELECT * FROM g")
    [[upper], [lower]] = [list(rows(db, f"SELECT {f}(name) FROM p")[0].values()) for f in ("UPPER", "LOWER")]
    assert [stored.get("u"), stored.get("l")] == [upper, lower]


def ends(records):
    return [(e.from_slug, e.to_slug) for e in records]


@pytest.mark.parametrize("road", OPENS)
def test_an_end_without_a_node_reads_as_none_from_either_side(tmp_path, road):
    def fill_edges(db):
        put_doc(db, "t", "a")
        db.link("q/none", "t/a", "e")
        db.link("t/a", "q/gone", "e")

    db = open_road(road, tmp_path, fill_edges)
    assert ends(db.edges_from("q/none")) == ends(db.edges_to("t/a")) == [(None, "t/a")]
    assert ends(db.edges_to("q/gone")) == ends(db.edges_from("t/a")) == [("t/a", None)]
    if road == "read_only":
        return
    put_doc(db, "q", "none")
    assert ends(db.edges_from("q/none")) == ends(db.edges_to("t/a")) == [("q/none", "t/a")]
