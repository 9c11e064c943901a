"""One VECTOR_NEAR picks one row set on every road: with an hnsw index the graph's k nearest
answer the plain SELECT, and a prepared query, a view, UPDATE, DELETE, FROM ALL and the test
written under NOT or OR pick those same rows, on every open. The search breadth is cut to one
so that the graph's answer differs from the exact one for some of the queries."""
import json

import numpy as np
import pytest
from quendal import DB

from helpers import OPENS, open_road
from test_remote import moto_endpoint, open_s3, publish, s3  # noqa: F401 (fixtures)

N, D, K = 1500, 12, 10
VECTORS = np.random.default_rng(5).normal(size=(N, D)).astype(np.float32)
QUERIES = np.random.default_rng(9).normal(size=(8, D)).astype(np.float32)
WRITABLE = [o for o in OPENS if o != "read_only"]


def fill(db):
    db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "n": i})) for i in range(N)])
    db.put_many([(f"b/{i}", json.dumps({"_collection": "b", "n": i})) for i in range(20)])
    for i in range(N):
        db.put_vector(f"a/{i}", "emb", VECTORS[i].tolist())
    db.execute("CREATE INDEX h ON a USING hnsw (emb)")


def opened(road, tmp_path):
    db = open_road(road, tmp_path, fill)
    db.set_hnsw_ef_search(1)
    return db


def text(q):
    return "[" + ", ".join(repr(float(x)) for x in q) + "]"


def near(q):
    return f"VECTOR_NEAR(emb, {text(q)}, {K})"


def exact(q):
    a = VECTORS.astype(np.float64)
    sim = a @ q / (np.linalg.norm(a, axis=1) * np.linalg.norm(q))
    return {f"a/{i}" for i in np.lexsort((np.arange(N), -sim))[:K]}


def ids(hits):
    return {h.slug for h in hits}


def selected(db, q):
    return ids(db.query(f"SELECT _id FROM a WHERE {near(q)}"))


def view_rows(db, q, i):
    db.execute(f"CREATE MATERIALIZED VIEW v{i} AS SELECT _key AS id FROM a WHERE {near(q)}")
    return {"a/" + h.slug.split("/", 1)[1] for h in db.query(f"SELECT _id FROM v{i}")}


def updated(db, sql, i):
    db.execute(sql.format(near=near(QUERIES[i]), i=i))
    return ids(db.query(f"SELECT _id FROM ALL WHERE hit{i} = 1"))


# Each road's rows for query i; the same rows as `SELECT _id FROM a WHERE VECTOR_NEAR(...)`.
READS = {
    "prepared": lambda db, q, i: ids(db.query_prepared(
        db.prepare(f"SELECT _id FROM a WHERE VECTOR_NEAR(emb, $1, {K})"), [q.tolist()])),
    "FROM ALL": lambda db, q, i: ids(db.query(f"SELECT _id FROM ALL WHERE {near(q)}")),
    "NOT NOT": lambda db, q, i: ids(db.query(f"SELECT _id FROM a WHERE NOT NOT {near(q)}")),
    "OR": lambda db, q, i: ids(db.query(f"SELECT _id FROM a WHERE {near(q)} OR n < 0")),
    "NOT OR": lambda db, q, i: ids(db.query(f"SELECT _id FROM a WHERE NOT (n < 0 OR NOT {near(q)})")),
    "after a filter": lambda db, q, i: ids(db.query(f"SELECT _id FROM a WHERE n >= 0 AND {near(q)}")),
}
# Views and updates each on a database of their own: a view made after UPDATEs under earlier
# views was seen to change the graph's later answers, which is another case than this file's.
WRITES = {
    "view": {"view": view_rows},
    "update": {
        "UPDATE": lambda db, q, i: updated(db, "UPDATE a SET hit{i} = 1 WHERE {near}", i),
        "UPDATE ALL": lambda db, q, i: updated(db, "UPDATE ALL SET hit{i} = 1 WHERE _collection = 'a' AND {near}", i),
    },
}


def check_roads(db, roads):
    differs = 0
    for i, q in enumerate(QUERIES):
        want = selected(db, q)
        assert len(want) == K
        differs += want != exact(q)
        for name, road in roads.items():
            assert road(db, q, i) == want, (name, i)
        # A count over an OR counts the same nearest rows.
        count = db.query(f"SELECT COUNT(*) AS c FROM a WHERE {near(q)} OR n < 3")
        assert json.loads(count[0].payload)["c"] == len(want | {"a/0", "a/1", "a/2"})
    # The fixture reaches the case: the graph's answer is not the exact one for some query.
    assert differs > 0


@pytest.mark.parametrize("road", OPENS)
def test_every_read_road_picks_the_selects_rows(tmp_path, road):
    check_roads(opened(road, tmp_path), READS)


@pytest.mark.parametrize("road", WRITABLE)
@pytest.mark.parametrize("writes", WRITES)
def test_views_and_updates_pick_the_selects_rows(tmp_path, road, writes):
    check_roads(opened(road, tmp_path), WRITES[writes])


@pytest.mark.parametrize("road", WRITABLE)
@pytest.mark.parametrize("delete", ["DELETE FROM a WHERE {near}", "DELETE FROM ALL WHERE {near}"])
def test_delete_removes_the_selects_rows(tmp_path, road, delete):
    db = opened(road, tmp_path)
    q = next(q for q in QUERIES if selected(db, q) != exact(q))
    want = selected(db, q)
    before = set(db.all_slugs())
    db.execute(delete.format(near=near(q)))
    assert before - set(db.all_slugs()) == want


def test_a_stored_graph_answers_alike_on_every_open_and_over_s3(tmp_path, s3, moto_endpoint):  # noqa: F811
    path = opened("path", tmp_path)
    want = [selected(path, q) for q in QUERIES]
    path.close()
    publish(s3, tmp_path / "db", "near-roads", "db")
    d = str(tmp_path / "db")
    for open_ in (lambda: DB(d), lambda: DB.open_paged(d), lambda: DB.open_read_only(d),
                  lambda: open_s3(moto_endpoint, "s3://near-roads/db")):
        with open_() as db:
            db.set_hnsw_ef_search(1)
            assert [selected(db, q) for q in QUERIES] == want
            check_roads(db, READS)
