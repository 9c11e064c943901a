"""An hnsw index over many copies of few vectors answers as the exact ranking does: every
road that the graph serves (ORDER BY <=> LIMIT k, VECTOR_NEAR, ORDER BY VECTOR_COSINE DESC
LIMIT k, with and without a WHERE) on every open, after single inserts, removes, re-puts,
compact and a view's REFRESH."""
import itertools
import json
import random
import shutil

import pytest

from quendal import DB

ROWS = 1500


def fill(db, index_first, churn):
    """Rows whose vectors come from a few dozen directions: CREATE INDEX before or after the
    writes (None: no index), then (with churn) removes and re-puts."""
    r = random.Random(1)
    if index_first is True:
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
    ks = []
    for _ in range(ROWS):
        k = f"t/k{r.randrange(10**6):06d}"
        ks.append(k)
        u = r.random()
        db.put(k, json.dumps({"_collection": "t", "tag": r.choice("xy")}))
        db.put_vector(k, "emb", [float(r.choice([-1, 0, 1, 2])) if u < 0.8 else 0.0 for _ in range(3)])
    if index_first is False:
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
    if churn:
        for _ in range(ROWS):
            k = r.choice(ks)
            if db.get(k) is None:
                continue
            if r.randrange(2):
                db.remove(k)
            else:
                db.put_vector(k, "emb", [float(r.choice([-1, 1, 2])) for _ in range(3)])
    return db


QUERIES = [
    f"SELECT _key FROM t {where}ORDER BY {order} LIMIT {k}"
    for where in ("", "WHERE tag = 'x' ")
    for order in ("emb <=> {q}", "VECTOR_COSINE(emb, {q}) DESC")
    for k in (5, 25)
] + [f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, {{q}}, {k})" for k in (5, 25)]
VECTORS = [list(v) for v in itertools.product([-1.0, 0.5, 2.0], repeat=3)]


def answers(db):
    return {(q, str(v)): [json.loads(h.payload)["_key"] for h in db.query(q.format(q=v))]
            for q in QUERIES for v in VECTORS}


def opens(tmp_path, index_first, churn):
    live = fill(DB(str(tmp_path / "a")), index_first, churn)
    yield "live", live
    live.close()
    reopened = DB(str(tmp_path / "a"))
    yield "reopened", reopened
    reopened.compact()
    reopened.close()
    shutil.copytree(tmp_path / "a", tmp_path / "b")
    yield "compacted", DB(str(tmp_path / "a"))
    yield "paged", DB.open_paged(str(tmp_path / "b"))
    yield "read_only", DB.open_read_only(str(tmp_path / "b"))


def scan_answers(churn):
    return answers(fill(DB(), None, churn))


@pytest.mark.parametrize("index_first, churn", [(True, False), (False, True), (True, True)],
                         ids=["index-then-writes", "build-then-churn", "index-then-churn"])
def test_hnsw_over_many_copies_answers_as_the_scan_on_every_open(tmp_path, index_first, churn):
    want = scan_answers(churn)
    for name, db in opens(tmp_path, index_first, churn):
        got = answers(db)
        wrong = [key for key in want if got[key] != want[key]]
        assert not wrong, (name, wrong[:3], [(want[k], got[k]) for k in wrong[:1]])


def test_a_view_with_autoindex_answers_as_without_it_after_refreshes():
    def build(auto):
        r = random.Random(1)
        db = DB()
        for _ in range(ROWS):
            k = f"t/k{r.randrange(10**6):06d}"
            u = r.random()
            db.put(k, json.dumps({"_collection": "t", "tag": r.choice("xy"), "g": r.randint(0, 9)}))
            db.put_vector(k, "emb", [float(r.choice([-1, 0, 1, 2])) if u < 0.8 else 0.0 for _ in range(3)])
        db.execute(f"CREATE MATERIALIZED VIEW v {'WITH AUTOINDEX ' if auto else ''}"
                   "AS SELECT _key AS id, tag, g FROM t WHERE g < 7")
        ids = [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM t")]
        for _ in range(3):
            for k in r.sample(ids, 300):
                db.execute(f"UPDATE t SET g = {r.randint(0, 9)} WHERE _key = '{k}'")
            db.execute("REFRESH MATERIALIZED VIEW v")
        return db

    plain, indexed = build(False), build(True)
    for q, v in itertools.product(QUERIES, VECTORS):
        sql = q.format(q=v).replace("SELECT _key FROM t", "SELECT id FROM v")
        assert [h.payload for h in indexed.query(sql)] == [h.payload for h in plain.query(sql)], sql
