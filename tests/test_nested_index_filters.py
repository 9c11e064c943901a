"""BM25, SEARCH and VECTOR_NEAR filters under NOT and OR: each holds for the rows it holds for
on its own, on every road that runs a WHERE (SELECT, FROM ALL, prepared, materialized views,
UPDATE, DELETE). The spatial predicates, which are read from each document, are rows of the
same table."""
import json

import pytest

from quendal import DB

from helpers import rows

# d1 and d2 as the fault was reported: under NOT every row was dropped and under OR every row
# kept, so `DELETE ... OR SEARCH('graph')` deleted both documents.
DOCS = {
    "d1": {"body": "graph database", "emb": [1.0, 0.0], "loc": {"type": "Point", "coordinates": [0.0, 0.0]}},
    "d2": {"body": "cooking recipes", "emb": [0.0, 1.0], "loc": {"type": "Point", "coordinates": [50.0, 50.0]}},
}


@pytest.fixture
def docs():
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, body TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX s ON docs USING search (body)")
    for key, d in DOCS.items():
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key, "title": key, "body": d["body"],
                                          "loc": d["loc"]}))
        db.put_vector(f"docs/{key}", "emb", d["emb"])
    yield db
    db.close()


def keys_of(db, sql):
    return sorted(r["_key"] for r in rows(db, sql))


def select(db, where):
    return keys_of(db, f"SELECT _key FROM docs WHERE {where}")


def from_all(db, where):
    return keys_of(db, f"SELECT _key FROM ALL WHERE {where}")


def prepared(db, where):
    stmt = db.prepare(f"SELECT _key FROM docs WHERE {where}")
    first = sorted(json.loads(h.payload)["_key"] for h in db.query_prepared(stmt))
    assert sorted(json.loads(h.payload)["_key"] for h in db.query_prepared(stmt)) == first
    return first


def view(db, where):
    count = db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key FROM docs WHERE {where}")
    got = sorted(r["_key"] for r in rows(db, "SELECT * FROM v"))
    assert count == len(got)
    return got


def update(db, where):
    count = db.execute(f"UPDATE docs SET hit = 1 WHERE {where}")
    got = keys_of(db, "SELECT _key FROM docs WHERE hit = 1")
    assert count == len(got)
    return got


def delete(db, where):
    before = set(keys_of(db, "SELECT _key FROM docs"))
    count = db.execute(f"DELETE FROM docs WHERE {where}")
    gone = sorted(before - set(keys_of(db, "SELECT _key FROM docs")))
    assert count == len(gone)
    return gone


ROADS = [select, from_all, prepared, view, update, delete]

CASES = [
    # The reported forms.
    ("NOT BM25(body, 'graph') > 0", ["d2"]),
    ("title = 'zz' OR SEARCH('graph')", ["d1"]),
    ("NOT VECTOR_NEAR(emb, [1, 0], 1)", ["d2"]),
    # Each filter under each form.
    ("NOT SEARCH('graph')", ["d2"]),
    ("title = 'zz' OR BM25(body, 'graph') > 0", ["d1"]),
    ("title = 'zz' OR VECTOR_NEAR(emb, [1, 0], 1)", ["d1"]),
    ("NOT NOT SEARCH('graph')", ["d1"]),
    ("NOT (title = 'zz' OR SEARCH('graph'))", ["d2"]),
    ("NOT (title = 'd2' AND SEARCH('graph'))", ["d1", "d2"]),
    ("(title = 'd2' AND SEARCH('graph')) OR (title = 'd1' AND NOT BM25(body, 'recipes') > 0)", ["d1"]),
    ("title = 'zz' OR NOT VECTOR_NEAR(emb, [0, 1], 1)", ["d1"]),
    ("title = 'd2' OR (SEARCH('cooking') AND NOT title = 'd2')", ["d2"]),
    ("NOT VECTOR_NEAR(emb, [1, 0], 0)", ["d1", "d2"]),
    # The spatial predicates test each document's geometry.
    ("title = 'zz' OR ST_DWithin(loc, POINT(0 0), 1000)", ["d1"]),
    ("NOT ST_Within(loc, POLYGON((40 40, 60 40, 60 60, 40 60)))", ["d1"]),
]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("where,want", CASES, ids=[c[0] for c in CASES])
def test_index_filters_hold_for_their_own_rows_under_not_and_or(docs, road, where, want):
    assert road(docs, where) == want


@pytest.fixture
def ranked():
    db = DB()
    for key, tag, emb in [("r1", "x", [1.0, 0.0]), ("r2", "y", [0.8, 0.6]), ("r3", "y", [0.0, 1.0])]:
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key, "title": tag}))
        db.put_vector(f"docs/{key}", "emb", emb)
    yield db
    db.close()


# VECTOR_NEAR ranks the rows that meet the other conditions of its AND, as it does outside NOT
# and OR, whichever side they are written on; in an OR branch those of the branch. Among the
# y rows (r2, r3) the nearest to [1, 0] is r2; of all rows it is r1.
@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("where,want", [
    ("title = 'y' AND NOT VECTOR_NEAR(emb, [1, 0], 1)", ["r3"]),
    ("NOT VECTOR_NEAR(emb, [1, 0], 1) AND title = 'y'", ["r3"]),
    ("title = 'y' AND (title = 'zz' OR VECTOR_NEAR(emb, [1, 0], 1))", ["r2"]),
    ("(title = 'y' AND VECTOR_NEAR(emb, [1, 0], 1)) OR title = 'x'", ["r1", "r2"]),
    ("NOT (title = 'y' AND VECTOR_NEAR(emb, [1, 0], 1))", ["r1", "r3"]),
    # An outer VECTOR_NEAR ranks the rows the nested one leaves, found over all rows: r3.
    ("VECTOR_NEAR(emb, [1, 0], 1) AND (title = 'zz' OR VECTOR_NEAR(emb, [0, 1], 1))", ["r3"]),
])
def test_nested_vector_near_ranks_the_rows_of_its_conditions(ranked, road, where, want):
    assert road(ranked, where) == want


def test_prepared_parameters_reach_the_nested_filters(docs):
    stmt = docs.prepare("SELECT _key FROM docs WHERE title = $1 OR NOT VECTOR_NEAR(emb, $2, 1)")
    assert [json.loads(h.payload)["_key"] for h in docs.query_prepared(stmt, ["zz", [1.0, 0.0]])] == ["d2"]
    assert [json.loads(h.payload)["_key"] for h in docs.query_prepared(stmt, ["zz", [0.0, 1.0]])] == ["d1"]
    assert [json.loads(h.payload)["_key"] for h in docs.query_prepared(stmt, ["d2", [1.0, 0.0]])] == ["d2"]


@pytest.mark.parametrize("where", [
    "a.title = 'zz' OR BM25(a.body, 'graph') > 0",
    "NOT BM25(a.body, 'graph') > 0",
])
def test_match_where_refuses_these_forms_instead_of_answering(docs, where):
    with pytest.raises(OSError):
        docs.query(f"SELECT a._key FROM MATCH (a:docs) WHERE {where}")
