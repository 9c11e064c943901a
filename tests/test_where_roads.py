"""A WHERE answered the same on every road that takes one (SELECT, a prepared SELECT, a
materialized view, UPDATE and DELETE): a filter after a step that left no row keeps none, and
`_key` is the key of the node's slug within the table named, under every operator."""
import json

import pytest

from quendal import DB


def names(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return sorted(json.loads(h.payload)["name"] for h in hits)


def road_answers(db, table, where):
    """The names the WHERE keeps on each road, as {road: sorted names}. The writing roads run
    last, each on its own: UPDATE marks the rows it changes, DELETE removes them."""
    out = {"select": names(db, f"SELECT name FROM {table} WHERE {where}")}
    out["prepared"] = sorted(json.loads(h.payload)["name"] for h in db.query_prepared(
        db.prepare(f"SELECT name FROM {table} WHERE {where}"), []))
    db.execute(f"CREATE MATERIALIZED VIEW seen AS SELECT name AS id, name FROM {table} WHERE {where}")
    out["view"] = names(db, "SELECT name FROM seen")
    before = {s: json.loads(db.get(s)) for s in db.all_slugs() if not s.startswith("seen/")}
    changed = db.execute(f"UPDATE {table} SET hit = 1 WHERE {where}")
    out["update"] = sorted(d["name"] for s, d in before.items() if json.loads(db.get(s)).get("hit") == 1)
    assert changed == len(out["update"])
    removed = db.execute(f"DELETE FROM {table} WHERE {where}")
    out["delete"] = sorted(d["name"] for s, d in before.items() if db.get(s) is None)
    assert removed == len(out["delete"])
    return out


def same_on_every_road(db, table, where, want):
    answers = road_answers(db, table, where)
    assert answers == {road: sorted(want) for road in answers}


@pytest.fixture
def lamps():
    db = DB()
    for key, body, n, at in [("a", "lamp", 0, [50, 50]), ("b", "graph", 1, [1, 1])]:
        db.put(f"d/{key}", json.dumps({"_collection": "d", "name": key, "body": body, "n": n,
                                       "geometry": {"type": "Point", "coordinates": at}}))
    db.put_vector("d/a", "emb", [1, 0])
    db.put_vector("d/b", "emb", [0, 1])
    db.execute("CREATE INDEX ON d USING search (body)")
    yield db
    db.close()


@pytest.mark.parametrize("where, want", [
    # A key that names no node leaves nothing for the search to test.
    ("_key = 'zz' AND SEARCH('lamp')", []),
    ("_key = 'a' AND SEARCH('lamp')", ["a"]),
    # After the nearest vector, the filter that keeps none of it.
    ("n = 1 AND SEARCH('lamp') AND VECTOR_NEAR(emb, [1, 0], 1)", []),
    ("n = 0 AND SEARCH('lamp') AND VECTOR_NEAR(emb, [1, 0], 1)", ["a"]),
    # Nothing within 10 m of the origin: the search has no row to pass.
    ("SEARCH('lamp') AND ST_DWithin(geometry, POINT(0 0), 10)", []),
    ("SEARCH('lamp') AND ST_DWithin(geometry, POINT(50 50), 10)", ["a"]),
    ("_key = 'zz' AND ST_DISTANCE(geometry, POINT(0 0), 1000000000)", []),
    ("(_key = 'zz') AND SEARCH('lamp')", []),
])
def test_a_step_after_an_empty_one_keeps_nothing(lamps, where, want):
    same_on_every_road(lamps, "d", where, want)
