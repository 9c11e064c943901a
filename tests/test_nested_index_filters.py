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


def fill(db):
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, body TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX s ON docs USING search (body)")
    for key, d in DOCS.items():
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key, "title": key, "body": d["body"],
                                          "loc": d["loc"]}))
        db.put_vector(f"docs/{key}", "emb", d["emb"])


@pytest.fixture
def docs():
    db = DB()
    fill(db)
    yield db
    db.close()


def keys_of(db, sql):
    return sorted(r["_key"] for r in rows(db, sql))


def select(db, where):
    return keys_of(db, f"SELECT _key FROM docs WHERE {where}")


def from_all(db, where):
    return keys_of(db, f"SELECT _key FROM ALL WHERE {where}")


def prepared_keys(db, stmt, params=None):
    return sorted(json.loads(h.payload)["_key"] for h in db.query_prepared(stmt, params))


def prepared(db, where):
    stmt = db.prepare(f"SELECT _key FROM docs WHERE {where}")
    first = prepared_keys(db, stmt)
    assert prepared_keys(db, stmt) == first  # a kept parse answers as the first run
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
# and OR, whichever side they are written on; in an OR branch those of the branch that the
# other branches leave. Among the
# y rows (r2, r3) the nearest to [1, 0] is r2; of all rows it is r1.
@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("where,want", [
    ("title = 'y' AND NOT VECTOR_NEAR(emb, [1, 0], 1)", ["r3"]),
    ("NOT VECTOR_NEAR(emb, [1, 0], 1) AND title = 'y'", ["r3"]),
    ("title = 'y' AND (title = 'zz' OR VECTOR_NEAR(emb, [1, 0], 1))", ["r2"]),
    ("(title = 'y' AND VECTOR_NEAR(emb, [1, 0], 1)) OR title = 'x'", ["r1", "r2"]),
    ("NOT (title = 'y' AND VECTOR_NEAR(emb, [1, 0], 1))", ["r1", "r3"]),
    # Two nearest tests of one AND rank the same rows, each its own set: r1 and r3 share none.
    ("VECTOR_NEAR(emb, [1, 0], 1) AND (title = 'zz' OR VECTOR_NEAR(emb, [0, 1], 1))", []),
    ("(title = 'zz' OR VECTOR_NEAR(emb, [0, 1], 1)) AND VECTOR_NEAR(emb, [1, 0], 1)", []),
    ("VECTOR_NEAR(emb, [1, 0], 2) AND (title = 'zz' OR VECTOR_NEAR(emb, [0, 1], 2))", ["r2"]),
    # In an OR it ranks the rows the other branches leave, as in the twin's AND.
    ("title = 'x' OR VECTOR_NEAR(emb, [1, 0], 1)", ["r1", "r2"]),
    ("NOT (title <> 'x' AND NOT VECTOR_NEAR(emb, [1, 0], 1))", ["r1", "r2"]),
])
def test_nested_vector_near_ranks_the_rows_of_its_conditions(ranked, road, where, want):
    assert road(ranked, where) == want


OPENERS = pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["load", "paged", "read_only"])


def checkpointed(tmp_path, opener, filler):
    d = str(tmp_path / "db")
    with DB(d) as db:
        filler(db)
        db.compact()
    return opener(d)


@OPENERS
def test_reported_forms_on_every_open_of_a_checkpointed_directory(tmp_path, opener):
    with checkpointed(tmp_path, opener, fill) as db:
        assert select(db, "NOT BM25(body, 'graph') > 0") == ["d2"]
        assert select(db, "title = 'zz' OR SEARCH('graph')") == ["d1"]
        assert select(db, "NOT VECTOR_NEAR(emb, [1, 0], 1)") == ["d2"]


def test_prepared_parameters_reach_the_nested_filters(docs):
    stmt = docs.prepare("SELECT _key FROM docs WHERE title = $1 OR NOT VECTOR_NEAR(emb, $2, 1)")
    assert prepared_keys(docs, stmt, ["zz", [1.0, 0.0]]) == ["d2"]
    assert prepared_keys(docs, stmt, ["zz", [0.0, 1.0]]) == ["d1"]
    assert prepared_keys(docs, stmt, ["d2", [1.0, 0.0]]) == ["d2"]


@pytest.mark.parametrize("where", [
    "a.title = 'zz' OR BM25(a.body, 'graph') > 0",
    "NOT BM25(a.body, 'graph') > 0",
])
def test_match_where_refuses_these_forms_instead_of_answering(docs, where):
    with pytest.raises(OSError):
        docs.query(f"SELECT a._key FROM MATCH (a:docs) WHERE {where}")


QUERY = [0.3, -0.2, 0.5, 0.1, -0.4, 0.2, 0.0, 0.7]
Q = "[" + ", ".join(map(str, QUERY)) + "]"


@pytest.fixture(scope="module")
def corpus():
    """300 documents with texts, numbers and vectors under an hnsw graph, and their keys by
    ascending cosine distance to QUERY, found exactly."""
    import random

    import numpy as np

    rng = random.Random(3)
    words = ["graph", "database", "cooking", "recipes", "vector", "node", "edge", "alpha", "beta", "rare"]
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, n INTEGER, body TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX s ON docs USING search (body)")
    vecs = np.random.default_rng(3).standard_normal((300, 8)).astype(np.float32)
    for i in range(300):
        # "rare" in few documents, so that its hits are far fewer than the rows they filter.
        body = " ".join(rng.choice(words[:-1]) for _ in range(5)) + (" rare" if i % 37 == 0 else "")
        db.put(f"docs/k{i}", json.dumps({"_collection": "docs", "_key": f"k{i}", "n": i, "body": body}))
        db.put_vector(f"docs/k{i}", "emb", vecs[i])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    sims = vecs @ QUERY / (np.linalg.norm(vecs, axis=1) * np.linalg.norm(QUERY))
    order = [f"k{i}" for i in np.argsort(-sims, kind="stable")]
    yield db, order
    db.close()


@pytest.mark.parametrize("pred", ["SEARCH('graph')", "BM25(body, 'rare') > 0", "BM25(body, 'graph') > 1",
                                  f"VECTOR_NEAR(emb, {Q}, 7)"])
def test_not_and_or_answer_as_the_set_algebra_of_the_filter_alone(corpus, pred):
    db, order = corpus
    every = set(keys_of(db, "SELECT _key FROM docs"))
    low = set(keys_of(db, "SELECT _key FROM docs WHERE n < 100"))
    high = every - low
    if pred.startswith("VECTOR_NEAR"):
        # The 7 nearest of the rows it is ranked among, found exactly.
        def among(keys):
            return set([k for k in order if k in keys][:7])
    else:
        alone = set(keys_of(db, f"SELECT _key FROM docs WHERE {pred}"))

        def among(keys):
            return alone & keys
    assert set(select(db, f"NOT {pred}")) == every - among(every)
    # In an OR it answers for the rows the other branches leave (n >= 100), as within its AND
    # group in the De Morgan twin.
    assert set(select(db, f"n < 100 OR {pred}")) == low | among(high)
    assert set(select(db, f"NOT (n >= 100 AND NOT {pred})")) == low | among(high)
    # The rows keep the collection's order.
    want = low | among(high)
    in_order = [k for k in (r["_key"] for r in rows(db, "SELECT _key FROM docs")) if k in want]
    assert [r["_key"] for r in rows(db, f"SELECT _key FROM docs WHERE n < 100 OR {pred}")] == in_order


@pytest.mark.parametrize("having, test", [
    ("SEARCH('graph')", "SEARCH"),
    ("NOT SEARCH('graph')", "SEARCH"),
    ("BM25(body, 'graph') > 0", "BM25"),
    ("n > 0 OR VECTOR_NEAR(emb, [1, 0], 1)", "VECTOR_NEAR"),
])
@pytest.mark.parametrize("run", [DB.query, lambda db, sql: db.query_prepared(db.prepare(sql))], ids=["query", "prepared"])
def test_having_refuses_the_tests_that_only_an_index_over_documents_answers(docs, having, test, run):
    # A group row is no document of the index: such a test let every group pass (and its NOT none).
    sql = f"SELECT title, COUNT(*) AS n FROM docs GROUP BY title HAVING {having}"
    with pytest.raises(OSError, match=f"^invalid value: {test} in HAVING: .*put it in WHERE$"):
        run(docs, sql)


# Eight docs with vectors [1, i * 0.5] (d4 without one), x on even i and y on odd. Two nearest
# tests joined by AND give the rows in both sets whichever is written first, and a condition
# with VECTOR_NEAR under NOT and OR answers as its De Morgan twin.
def tagged_docs(db):
    for i in range(8):
        db.put(f"docs/d{i}", json.dumps({"_collection": "docs", "_key": f"d{i}", "tag": "xy"[i % 2]}))
        if i != 4:
            db.put_vector(f"docs/d{i}", "emb", [1.0, i * 0.5])


def oracle(where):
    """The rule worked out with numpy (cosine, the field's metric): a nearest test ranks the rows meeting the rest of its AND
    (the rows the other branches of its OR leave), each test over the same rows."""
    import numpy as np

    keys = [f"d{i}" for i in range(8) if i != 4]
    vecs = np.array([[1.0, int(k[1:]) * 0.5] for k in keys])

    def near(q, k, among):
        q = np.array(q, dtype=float)
        d = 1 - vecs @ q / (np.linalg.norm(vecs, axis=1) * np.linalg.norm(q))  # cosine distance
        ranked = [keys[i] for i in np.lexsort((np.arange(len(keys)), d)) if keys[i] in among]
        return set(ranked[:k])

    every = {f"d{i}" for i in range(8)}
    x = {f"d{i}" for i in range(0, 8, 2)}
    y = every - x
    return {
        "both": near([1, 0], 2, every) & near([0, 1], 2, every),
        "twin": y - near([1, 0], 2, y),
        "wide": near([1, 0], 4, every) & near([0, 1], 4, every),
    }[where]


NEAR_TWINS = [
    ("both", "VECTOR_NEAR(emb, [1, 0], 2) AND VECTOR_NEAR(emb, [0, 1], 2)"),
    ("both", "VECTOR_NEAR(emb, [0, 1], 2) AND VECTOR_NEAR(emb, [1, 0], 2)"),
    ("wide", "VECTOR_NEAR(emb, [1, 0], 4) AND VECTOR_NEAR(emb, [0, 1], 4)"),
    ("wide", "VECTOR_NEAR(emb, [0, 1], 4) AND VECTOR_NEAR(emb, [1, 0], 4)"),
    ("wide", "NOT (NOT VECTOR_NEAR(emb, [0, 1], 4) OR NOT VECTOR_NEAR(emb, [1, 0], 4))"),
    ("twin", "NOT (tag = 'x' OR VECTOR_NEAR(emb, [1, 0], 2))"),
    ("twin", "tag = 'y' AND NOT VECTOR_NEAR(emb, [1, 0], 2)"),
    ("twin", "NOT VECTOR_NEAR(emb, [1, 0], 2) AND tag = 'y'"),
    ("twin", "NOT (VECTOR_NEAR(emb, [1, 0], 2) OR tag = 'x')"),
]


@pytest.fixture
def tagged():
    db = DB()
    tagged_docs(db)
    yield db
    db.close()


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("want,where", NEAR_TWINS, ids=[w for _, w in NEAR_TWINS])
def test_nearest_tests_answer_as_sets_whatever_their_order(tagged, road, want, where):
    assert road(tagged, where) == sorted(oracle(want))


@OPENERS
def test_nearest_tests_answer_as_sets_on_every_open(tmp_path, opener):
    with checkpointed(tmp_path, opener, tagged_docs) as db:
        for want, where in NEAR_TWINS:
            assert select(db, where) == sorted(oracle(want)), where
