"""A vector a write made from a node's member lives as long as the member holds it: a write that
replaces the member with anything else, or drops it, takes the vector along, on every write road
and open. A vector given beside the node (put_vector) is no member's and stays."""
import pytest

from quendal import DB
from helpers import bulk_put, open_road, rows

ROADS = ["memory", "live", "reopen", "path", "paged", "read_only"]

# Each write replaces p/a's member v, which holds the vector [3, 4].
DROPS = {
    "update-text": lambda db: db.execute("UPDATE p SET v = 'x' WHERE _key = 'a'"),
    "update-null": lambda db: db.execute("UPDATE p SET v = NULL WHERE _key = 'a'"),
    "insert-without-v": lambda db: db.execute("INSERT INTO p (_key, w) VALUES ('a', 1)"),
    "insert-bound": lambda db: db.execute("INSERT INTO p (_key, v) VALUES ($1, $2)", ["a", "x"]),
    "put": lambda db: db.put("p/a", '{"_collection":"p","v":"x"}'),
    "put-without-v": lambda db: db.put("p/a", '{"_collection":"p","w":1}'),
    "put_many": lambda db: db.put_many([("p/a", '{"_collection":"p","v":null}')]),
    "bulk": lambda db: bulk_put(db, "p/a", '{"_collection":"p","v":[5, 6]}'),
}


def fill(write, hnsw):
    def run(db):
        db.execute("INSERT INTO p (_key, v) VALUES ('a', [3, 4]), ('b', [1, 2])")
        if hnsw:
            db.execute("CREATE INDEX ON p USING hnsw (v)")
        db.put("p/c", '{"_collection":"p"}')
        db.put_vector("p/c", "v", [6, 8])
        write(db)
        # Written over without a member of its own, c keeps the vector given beside it.
        db.put("p/c", '{"_collection":"p","w":2}')
    return run


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("hnsw", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("case", DROPS)
def test_a_write_over_the_member_drops_the_vector_it_made(tmp_path, road, hnsw, case):
    db = open_road(road, tmp_path, fill(DROPS[case], hnsw))
    try:
        vectors = {k: db.get_vector(f"p/{k}", "v") for k in "abc"}
        assert vectors == {"a": None, "b": [1.0, 2.0], "c": [6.0, 8.0]}
        assert rows(db, "SELECT _key FROM p WHERE VECTOR_NEAR(v, [3, 4], 3) ORDER BY _key") == [{"_key": "b"},
                                                                                                {"_key": "c"}]
        assert rows(db, "SELECT _key, VECTOR_L2(v, [3, 4]) AS d FROM p WHERE _key = 'a'") == [{"_key": "a", "d": None}]
    finally:
        db.close()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("sql, vector", [
    ("UPDATE p SET w = 1 WHERE _key = 'a'", [3.0, 4.0]),
    ("UPDATE p SET v = [3.0, 4] WHERE _key = 'a'", [3.0, 4.0]),
    ("INSERT INTO p (_key, v, w) VALUES ('a', [3, 4], 1)", [3.0, 4.0]),
    ("UPDATE p SET v = [7, 9] WHERE _key = 'a'", [7.0, 9.0]),
])
def test_a_write_that_keeps_a_list_in_the_member_keeps_its_vector(tmp_path, road, sql, vector):
    def run(db):
        db.execute("INSERT INTO p (_key, v) VALUES ('a', [3, 4])")
        db.execute(sql)
    db = open_road(road, tmp_path, run)
    try:
        assert db.get_vector("p/a", "v") == vector
        assert rows(db, f"SELECT _key FROM p WHERE VECTOR_NEAR(v, {vector}, 1)") == [{"_key": "a"}]
    finally:
        db.close()


def test_a_rolled_back_write_over_the_member_keeps_the_vector(tmp_path):
    with DB(str(tmp_path / "db")) as db:
        db.execute("INSERT INTO p (_key, v) VALUES ('a', [3, 4])")
        db.execute("BEGIN")
        db.execute("UPDATE p SET v = 'x' WHERE _key = 'a'")
        db.execute("ROLLBACK")
        assert db.get_vector("p/a", "v") == [3.0, 4.0]
        assert rows(db, "SELECT _key FROM p WHERE VECTOR_NEAR(v, [3, 4], 1)") == [{"_key": "a"}]


INDEXES = {
    "no-index": None,
    "hnsw": "CREATE INDEX ON t USING hnsw (emb)",
    "btree-on-another-member": "CREATE INDEX ON t USING btree (tag)",
}
# (write, the vectors of a, b and c after it): a and b held [1, 0] and [0, 1] from put_vector.
LIST_WRITES = {
    "update-list": ("UPDATE t SET emb = [0, 1] WHERE _key = 'a'", {"a": [0.0, 1.0], "c": None}),
    "insert-list": ("INSERT INTO t (_key, emb) VALUES ('c', [1, 0])", {"a": [1.0, 0.0], "c": [1.0, 0.0]}),
    "insert-bound": ("INSERT INTO t (_key, emb) VALUES ('c', $1)", {"a": [1.0, 0.0], "c": [1.0, 0.0]}),
    "update-empty": ("UPDATE t SET emb = [] WHERE _key = 'a'", {"a": [], "c": None}),
    "insert-empty": ("INSERT INTO t (_key, emb) VALUES ('a', [])", {"a": [], "c": None}),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("case", LIST_WRITES)
def test_a_list_written_into_an_undeclared_member_is_its_vector_whatever_index_the_table_has(
        tmp_path, road, index, case):
    sql, want = LIST_WRITES[case]

    def run(db):
        for k, v in (("a", [1.0, 0.0]), ("b", [0.0, 1.0])):
            db.put(f"t/{k}", '{"_collection":"t"}')
            db.put_vector(f"t/{k}", "emb", v)
        if INDEXES[index]:
            db.execute(INDEXES[index])
        db.execute(sql, [[1, 0]]) if "$1" in sql else db.execute(sql)
    db = open_road(road, tmp_path, run)
    try:
        assert {k: db.get_vector(f"t/{k}", "emb") for k in "ac"} == want
        # Every vector road reads the vector the member holds: an empty one has no cosine.
        held = dict(want, b=[0.0, 1.0])
        measured = sorted(k for k, v in held.items() if v)
        assert sorted(r["_key"] for r in rows(db, "SELECT _key FROM t WHERE VECTOR_NEAR(emb, [1, 0], 3)")) == measured
        exact = sorted(k for k, v in held.items() if v == [1.0, 0.0])
        if exact:
            top = rows(db, f"SELECT _key FROM t ORDER BY emb <=> [1, 0] LIMIT {len(exact)}")
            assert sorted(r["_key"] for r in top) == exact
        cos = {r["_key"]: r.get("c") for r in rows(db, "SELECT _key, VECTOR_COSINE(emb, [1, 0]) AS c FROM t")}
        assert cos["a"] == {(1.0, 0.0): 1.0, (0.0, 1.0): 0.0, (): None}[tuple(want["a"])]
    finally:
        db.close()
