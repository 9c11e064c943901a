"""Vectors stored beside nodes: put_vector / get_vector, their refusals, removal, reopen,
the hnsw index's build and drop, and the memory report."""
import json
import math
import os

import numpy as np
import pytest

from helpers import open_road
from quendal import DB


def node(db, slug):
    coll, key = slug.split("/")
    db.put(slug, json.dumps({"_collection": coll, "_key": key}))


def f32(values):
    return [float(x) for x in np.asarray(values, dtype=np.float32)]


def graph_bytes(db):
    return db.memory_report()["hnsw_graph (fat)"]


@pytest.fixture
def db():
    d = DB()
    for s in ("docs/a", "docs/b", "docs/c"):
        node(d, s)
    return d


@pytest.mark.parametrize(
    "data",
    [
        [0.1, 0.2, 0.3],
        (1, 2, 3),
        np.array([0.1, -2.5, 1e-7], dtype=np.float32),
        np.array([0.1, -2.5, 1e30], dtype=np.float64),
        np.arange(6, dtype=np.float64)[::2],  # strided buffer
        np.array([3.4e38, -3.4e38, 1.0e-45]),
    ],
    ids=["list", "tuple-of-ints", "f32-array", "f64-array", "strided", "f32-extremes"],
)
def test_round_trip_gives_the_f32_values(db, data):
    db.put_vector("docs/a", "emb", data)
    assert db.get_vector("docs/a", "emb") == f32(data)


def test_get_vector_none_cases_and_replacement(db):
    assert db.get_vector("docs/a", "emb") is None  # field never written
    db.put_vector("docs/a", "emb", [1, 2])
    assert db.get_vector("docs/b", "emb") is None  # node without a vector
    assert db.get_vector("docs/a", "other") is None
    db.put_vector("docs/a", "emb", [3, 4])
    assert db.get_vector("docs/a", "emb") == [3.0, 4.0]
    # Fields are separate spaces with their own dimensions.
    db.put_vector("docs/a", "other", [1, 2, 3, 4])
    assert db.get_vector("docs/a", "other") == [1.0, 2.0, 3.0, 4.0]


def test_empty_vector_is_stored_and_does_not_fix_the_dimension(db):
    db.put_vector("docs/a", "emb", [])
    assert db.get_vector("docs/a", "emb") == []
    db.put_vector("docs/b", "emb", [1, 2, 3])
    db.put_vector("docs/c", "emb", [])  # empty stays allowed once the dimension is set
    assert db.get_vector("docs/c", "emb") == []


def test_large_vector_round_trips(db):
    v = np.linspace(-1, 1, 100_000, dtype=np.float32)
    db.put_vector("docs/a", "big", v)
    assert np.array_equal(np.array(db.get_vector("docs/a", "big"), dtype=np.float32), v)


@pytest.mark.parametrize(
    "data, words",
    [
        ([1.0, 2.0], ["'emb'", "length 3", "length 2"]),
        ([1.0, 2.0, 3.0, 4.0], ["'emb'", "length 3", "length 4"]),
        ([1.0, float("nan"), 3.0], ["'emb'", "component 1", "NaN"]),
        ([float("inf"), 1.0, 3.0], ["'emb'", "component 0", "infinite"]),
        ([1.0, 1e39, 3.0], ["vector component 1" + "0" * 39, "does not fit a 32-bit float"]),
        (np.array([1.0, np.nan, 3.0], dtype=np.float32), ["NaN"]),
    ],
    ids=["shorter", "longer", "nan", "inf", "f32-overflow", "nan-f32-array"],
)
def test_refused_vectors_change_nothing_in_memory_or_on_disk(tmp_path, data, words):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        node(db, "docs/a")
        node(db, "docs/b")
        db.put_vector("docs/a", "emb", [0.5, 0.25, 0.125])
        db.put_vector("docs/b", "emb", [1, 1, 1])
        log_size = os.path.getsize(d / "wal.log")
        with pytest.raises(OSError) as e:
            db.put_vector("docs/b", "emb", data)
        for w in words:
            assert w in str(e.value)
        assert db.get_vector("docs/b", "emb") == [1.0, 1.0, 1.0]
        assert os.path.getsize(d / "wal.log") == log_size
    with DB(str(d)) as db:
        assert db.get_vector("docs/a", "emb") == [0.5, 0.25, 0.125]
        assert db.get_vector("docs/b", "emb") == [1.0, 1.0, 1.0]


def test_the_first_non_empty_vector_fixes_the_dimension_across_reopen(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        node(db, "docs/a")
        node(db, "docs/b")
        db.put_vector("docs/a", "emb", [1, 2])
    with DB(str(d)) as db:  # replayed from the log
        with pytest.raises(OSError, match="length 2"):
            db.put_vector("docs/b", "emb", [1, 2, 3])
        db.compact()
    with DB(str(d)) as db:  # from the snapshot
        with pytest.raises(OSError, match="length 2"):
            db.put_vector("docs/b", "emb", [1, 2, 3])
        db.put_vector("docs/b", "emb", [3, 4])


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
@pytest.mark.parametrize("removal", ["remove()", "DELETE"])
def test_a_fields_length_leaves_with_its_last_vector(tmp_path, removal, road):
    def fill(db):
        db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, e VECTOR)")
        db.execute("CREATE INDEX ON p USING hnsw (e)")
        db.execute("INSERT INTO p (_key, e) VALUES ('a', [1, 2, 3])")
        node(db, "p/b")
        if removal == "remove()":
            db.remove("p/a")
        else:
            db.execute("DELETE FROM p WHERE _key = 'a'")

    db = open_road(road, tmp_path, fill)
    near = "SELECT _key FROM p WHERE VECTOR_NEAR(e, [1, 2, 3, 4], 1)"
    # Nothing left to compare with: a query vector of any length answers.
    assert db.query(near) == []
    if road == "read_only":
        return db.close()
    empty_graph = graph_bytes(db)
    db.put_vector("p/b", "e", [1, 2, 3, 4])
    assert graph_bytes(db) > empty_graph  # the index takes it, not only the store
    for opened in ("as written", "replayed"):
        assert [h.slug for h in db.query(near)] == ["p/b"], opened
        node(db, "p/c")
        with pytest.raises(OSError, match="holds vectors of length 4"):
            db.put_vector("p/c", "e", [1, 2, 3])
        db.close()
        if road == "memory":
            break
        db = DB(str(tmp_path / "db"))


@pytest.mark.parametrize(
    "data, exc, words",
    [
        ("abc", TypeError, "str"),
        ((x for x in [1.0, 2.0]), TypeError, "Sequence"),
        ([1.0, "a", 2.0], TypeError, "data"),
        ([1.0, None], TypeError, "data"),
        (42, TypeError, "Sequence"),
        (np.zeros((2, 2), dtype=np.float32), TypeError, "data"),
        (b"\x01\x02\x03", TypeError, "^argument 'data': bytes are not accepted as a vector; pass numbers$"),
        (bytearray(b"\x01\x02"), TypeError, "^argument 'data': bytes are not accepted as a vector; pass numbers$"),
        (memoryview(b"\x01\x02"), TypeError, "^argument 'data': bytes are not accepted as a vector; pass numbers$"),
        ([True, 2.5], TypeError, "^argument 'data': a boolean is not a number; a list holds numbers only$"),
        ([1.0, np.bool_(False)], TypeError, "^argument 'data': a boolean is not a number"),
    ],
    ids=["str", "generator", "str-item", "none-item", "int", "2d-array", "bytes", "bytearray", "memoryview", "bool-item",
         "numpy-bool-item"],
)
def test_bad_data_is_a_clear_error(db, data, exc, words):
    with pytest.raises(exc, match=words):
        db.put_vector("docs/a", "emb", data)
    assert db.get_vector("docs/a", "emb") is None


@pytest.mark.parametrize("table", ["undeclared", "declared"])
@pytest.mark.parametrize("field", ["_key", "_id", "_collection", "_created_unix", "_updated_unix"])
def test_a_vector_under_a_system_members_name_is_refused(db, table, field):
    # A query naming the field reads the member the system writes, never the vector.
    if table == "declared":
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, emb VECTOR)")
        db.execute("INSERT INTO t (_key) VALUES ('a')")
    slug = "docs/a" if table == "undeclared" else "t/a"
    with pytest.raises(OSError, match=f"^put_vector: field '{field}' is a system member's name, which reads what "
                                      "the system writes; give it another name$"):
        db.put_vector(slug, field, [1.0, 2.0])
    assert db.get_vector(slug, field) is None


@pytest.mark.parametrize("field", ["_key", "_id", "_collection", "_created_unix", "_updated_unix"])
def test_an_hnsw_index_on_a_system_member_is_refused(db, field):
    # put_vector refuses every vector such an index would hold.
    db.put("p/a", '{"_collection":"p"}')
    with pytest.raises(OSError, match=f"^invalid value: hnsw index: field '{field}' is a system member's name, which "
                                      "reads what the system writes; give it another name$"):
        db.execute(f"CREATE INDEX ON p USING hnsw ({field})")
    assert db.execute(f"DROP INDEX IF EXISTS ON p USING hnsw ({field})") == 0


def test_vector_for_a_slug_without_a_node_is_refused(db):
    with pytest.raises(OSError, match="no node 'docs/zz'"):
        db.put_vector("docs/zz", "emb", [1, 2])
    assert db.get_vector("docs/zz", "emb") is None
    # A later node of that slug starts without a vector.
    node(db, "docs/zz")
    assert db.get_vector("docs/zz", "emb") is None


def test_removal_drops_the_vectors_of_every_field(db):
    db.put_vector("docs/a", "emb", [1, 2])
    db.put_vector("docs/a", "other", [1, 2, 3])
    db.put_vector("docs/b", "emb", [3, 4])
    db.remove("docs/a")
    assert db.get_vector("docs/a", "emb") is None
    assert db.get_vector("docs/a", "other") is None
    assert db.get_vector("docs/b", "emb") == [3.0, 4.0]
    node(db, "docs/a")  # the same slug again: no vector comes back
    assert db.get_vector("docs/a", "emb") is None


def test_delete_statement_drops_vectors_and_rollback_puts_them_back(db):
    db.put_vector("docs/a", "emb", [1, 2])
    db.put_vector("docs/b", "emb", [3, 4])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.execute("DELETE FROM docs WHERE _key = 'a'")
    assert db.get_vector("docs/a", "emb") is None
    assert db.get_vector("docs/b", "emb") == [3.0, 4.0]


def test_commit_that_fails_puts_removed_vectors_back(db):
    db.put_vector("docs/a", "emb", [1, 2])
    db.put_vector("docs/b", "emb", [3, 4])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    built = graph_bytes(db)
    db.execute("BEGIN")
    db.execute("DELETE FROM docs WHERE _key = 'a'")
    db.execute("DROP TABLE ghosts")  # fails when the COMMIT runs it
    with pytest.raises(OSError, match="transaction error"):
        db.execute("COMMIT")
    assert db.contains("docs/a")
    assert db.get_vector("docs/a", "emb") == [1.0, 2.0]
    assert graph_bytes(db) == built
    db.remove("docs/a")  # the restored vector is an ordinary one
    assert db.get_vector("docs/a", "emb") is None


@pytest.mark.parametrize("checkpoint", [False, True], ids=["log-replay", "after-compact"])
def test_reopen_keeps_vectors(tmp_path, checkpoint):
    d = tmp_path / "db"
    rng = np.random.default_rng(7)
    vecs = rng.standard_normal((20, 8)).astype(np.float32)
    with DB(str(d)) as db:
        for i in range(20):
            node(db, f"docs/d{i}")
            db.put_vector(f"docs/d{i}", "emb", vecs[i])
        db.put_vector("docs/d0", "emb", vecs[1])  # replaced
        db.put_vector("docs/d2", "empty", [])
        db.remove("docs/d3")
        if checkpoint:
            db.compact()
    for _ in range(2):  # twice: the second open reads what the first left
        with DB(str(d)) as db:
            assert db.get_vector("docs/d0", "emb") == f32(vecs[1])
            assert db.get_vector("docs/d2", "empty") == []
            assert db.get_vector("docs/d3", "emb") is None
            for i in (1, 2, 4, 19):
                assert db.get_vector(f"docs/d{i}", "emb") == f32(vecs[i])
    with DB.open_read_only(str(d)) as ro:
        assert ro.get_vector("docs/d5", "emb") == f32(vecs[5])
    with DB.open_paged(str(d)) as paged:
        assert paged.get_vector("docs/d5", "emb") == f32(vecs[5])
        paged.remove("docs/d5")
        assert paged.get_vector("docs/d5", "emb") is None
        paged.compact()
    with DB.open_paged(str(d)) as paged:
        assert paged.get_vector("docs/d5", "emb") is None
        assert paged.get_vector("docs/d6", "emb") == f32(vecs[6])


def test_vectors_written_in_a_bulk_scope_and_beside_put_many(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put_many([(f"docs/d{i}", json.dumps({"_collection": "docs", "_key": f"d{i}"})) for i in range(10)])
        db.begin_bulk()
        for i in range(10):
            db.put_vector(f"docs/d{i}", "emb", [i, i + 1])
        db.end_bulk()
        db.put_many([("docs/d0", '{"_collection":"docs","_key":"d0","x":1}')])  # a rewrite keeps the vector
        assert db.get_vector("docs/d0", "emb") == [0.0, 1.0]
    with DB(str(d)) as db:
        assert db.get_vector("docs/d9", "emb") == [9.0, 10.0]
        assert db.get_vector("docs/d0", "emb") == [0.0, 1.0]
        assert json.loads(db.get("docs/d0"))["x"] == 1


def test_read_only_open_refuses_put_vector(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        node(db, "docs/a")
        db.put_vector("docs/a", "emb", [1, 2])
    with DB.open_read_only(str(d)) as ro:
        with pytest.raises(OSError):
            ro.put_vector("docs/a", "emb", [5, 6])
        assert ro.get_vector("docs/a", "emb") == [1.0, 2.0]
    with DB(str(d)) as db:
        assert db.get_vector("docs/a", "emb") == [1.0, 2.0]


def test_closed_db_raises(db):
    db.close()
    with pytest.raises(OSError, match="DB is closed"):
        db.put_vector("docs/a", "emb", [1])
    with pytest.raises(OSError, match="DB is closed"):
        db.get_vector("docs/a", "emb")


def test_create_index_builds_the_graph_and_drop_index_removes_it(db):
    assert graph_bytes(db) == 0
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")  # no vectors yet: no graph
    assert graph_bytes(db) == 0
    db.put_vector("docs/a", "emb", [1, 0])  # the first vector of a declared field makes one
    with_one = graph_bytes(db)
    assert with_one > 0
    db.put_vector("docs/b", "emb", [0, 1])
    db.put_vector("docs/c", "emb", [1, 1])
    assert graph_bytes(db) > with_one
    db.execute("DROP INDEX ON docs USING hnsw (emb)")
    assert graph_bytes(db) == 0
    assert db.get_vector("docs/a", "emb") == [1.0, 0.0]  # vectors stay
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")  # built from the stored vectors
    assert graph_bytes(db) > 0


def test_drop_of_one_of_two_declarations_keeps_the_other_collections_graph(db):
    node(db, "notes/n")
    db.put_vector("docs/a", "emb", [1, 0])
    db.put_vector("notes/n", "emb", [0, 1])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    db.execute("CREATE INDEX ON notes USING hnsw (emb)")
    both = graph_bytes(db)
    db.execute("DROP INDEX ON docs USING hnsw (emb)")
    assert 0 < graph_bytes(db) < both
    db.execute("DROP INDEX ON notes USING hnsw (emb)")
    assert graph_bytes(db) == 0


def test_dropping_the_declared_column_over_vectors_is_refused_and_keeps_the_graph(db):
    # The store keeps no removal of a vector: the rows would hold one the column no longer shows.
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, emb VECTOR)")
    db.put_vector("docs/a", "emb", [1, 0])
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    built = graph_bytes(db)
    assert built > 0
    with pytest.raises(OSError, match="cannot drop column 'emb': the row 'docs/a' holds a vector"):
        db.execute("ALTER TABLE docs DROP COLUMN emb")
    assert graph_bytes(db) == built
    assert db.get_vector("docs/a", "emb") == [1.0, 0.0]
    db.remove("docs/a")
    db.execute("ALTER TABLE docs DROP COLUMN emb")
    assert graph_bytes(db) == 0


def test_index_over_many_vectors_survives_reopen(tmp_path):
    d = tmp_path / "db"
    rng = np.random.default_rng(3)
    vecs = rng.standard_normal((4100, 4)).astype(np.float32)  # past the parallel build's threshold
    with DB(str(d)) as db:
        db.put_many([(f"docs/d{i}", json.dumps({"_collection": "docs", "_key": f"d{i}"})) for i in range(4100)])
        db.begin_bulk()
        for i in range(4100):
            db.put_vector(f"docs/d{i}", "emb", vecs[i])
        db.end_bulk()
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        built = graph_bytes(db)
        assert built > 0
        db.compact()
    with DB(str(d)) as db:  # the graph comes from the snapshot
        assert graph_bytes(db) == built
        db.remove("docs/d0")
        assert db.get_vector("docs/d0", "emb") is None
    with DB(str(d)) as db:  # the log's removal: the graph is rebuilt (its size depends on the build)
        assert graph_bytes(db) > 0
        assert db.get_vector("docs/d1", "emb") == f32(vecs[1])


def test_index_declared_after_a_checkpoint_is_built_at_reopen(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        node(db, "docs/a")
        db.put_vector("docs/a", "emb", [1, 2])
        db.compact()
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
        assert graph_bytes(db) > 0
    with DB(str(d)) as db:  # the log holds the declaration alone
        assert graph_bytes(db) > 0


def test_memory_report_vector_entries(db):
    report = db.memory_report()
    for label in ("vector_store (id index + mmap)", "hnsw_graph (fat)", "int8_codes (fat)",
                  "compact_index (disk-first CSR)"):
        assert report[label] == 0
    db.put_vector("docs/a", "emb", np.ones(256, dtype=np.float32))
    report = db.memory_report()
    assert report["vector_store (id index + mmap)"] >= 256 * 4
    assert report["int8_codes (fat)"] == 0 and report["compact_index (disk-first CSR)"] == 0
    db.remove("docs/a")
    assert db.memory_report()["vector_store (id index + mmap)"] < 256 * 4


def test_set_hnsw_ef_search_takes_counts_and_none(db):
    db.set_hnsw_ef_search(64)
    db.set_hnsw_ef_search(None)
    db.set_hnsw_ef_search(ef=8)
    with pytest.raises(TypeError):
        db.set_hnsw_ef_search("many")


# Each road replaces the only vector of p.e (length 3, at p/a) with one of length 2.
REPLACE_ONLY_VECTOR = {
    "put_vector": lambda db: db.put_vector("p/a", "e", [2.25, 2.25]),
    "put": lambda db: db.put("p/a", json.dumps({"_collection": "p", "_key": "a", "e": [2.25, 2.25]})),
    "put_many": lambda db: db.put_many([("p/a", json.dumps({"_collection": "p", "_key": "a", "e": [2.25, 2.25]}))]),
    "INSERT": lambda db: db.execute("INSERT INTO p (_key, e) VALUES ('a', [2.25, 2.25])"),
    "UPDATE": lambda db: db.execute("UPDATE p SET e = [2.25, 2.25] WHERE _key = 'a'"),
}


# A put into an undeclared table writes members, not vectors.
@pytest.mark.parametrize(
    "table, road",
    [("declared", r) for r in REPLACE_ONLY_VECTOR] + [("undeclared", r) for r in ("put_vector", "INSERT", "UPDATE")],
)
def test_the_only_vector_of_a_field_takes_a_new_length(tmp_path, table, road):
    d = str(tmp_path / "db")
    db = DB(d)
    if table == "declared":
        db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, e VECTOR)")
    db.execute("INSERT INTO p (_key, e) VALUES ('a', [0.5, 2.25, 1.0])")
    db.execute("CREATE INDEX ON p USING hnsw (e)")
    REPLACE_ONLY_VECTOR[road](db)
    near = "SELECT _key FROM p WHERE VECTOR_NEAR(e, [2.0, 2.0], 1)"
    for opened in ("as written", "replayed", "from the snapshot"):
        assert db.get_vector("p/a", "e") == [2.25, 2.25], opened
        assert [h.slug for h in db.query(near)] == ["p/a"], opened  # the graph holds the new length
        # The new vector fixes the length for every other node.
        node(db, "p/b")
        with pytest.raises(OSError, match="holds vectors of length 2; a vector of length 3 does not fit"):
            db.put_vector("p/b", "e", [1, 2, 3])
        if opened == "replayed":
            db.compact()
        db.close()
        db = DB(d)
    db.close()


@pytest.mark.parametrize(
    "write",
    [
        lambda db: db.put_vector("p/a", "e", [2.25, 2.25]),
        lambda db: db.execute("INSERT INTO p (_key, e) VALUES ('a', [2.25, 2.25])"),
        lambda db: db.execute("UPDATE p SET e = [2.25, 2.25] WHERE _key = 'a'"),
        # Both rows are written: the first vector left standing is the second's length.
        lambda db: db.execute("INSERT INTO p (_key, e) VALUES ('a', [2.25, 2.25]), ('c', [1, 2, 3])"),
    ],
    ids=["put_vector", "INSERT", "UPDATE", "INSERT-two-rows"],
)
def test_a_new_length_is_refused_while_another_vector_keeps_the_old(write):
    db = DB()
    db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, e VECTOR)")
    db.execute("INSERT INTO p (_key, e) VALUES ('a', [0.5, 2.25, 1.0]), ('b', [1, 1, 1])")
    with pytest.raises(OSError, match="holds vectors of length 3; a vector of length 2 does not fit"):
        write(db)
    assert db.get_vector("p/a", "e") == [0.5, 2.25, 1.0]


def test_rows_of_one_statement_keep_one_length_when_the_first_replaces_the_only_vector():
    db = DB()
    db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, e VECTOR)")
    db.execute("INSERT INTO p (_key, e) VALUES ('a', [1, 1, 1])")
    with pytest.raises(OSError, match="holds vectors of length 1; a vector of length 4 does not fit"):
        db.execute("INSERT INTO p (_key, e) VALUES ('a', [1]), ('b', [1, 2, 3, 4])")
    assert db.get_vector("p/a", "e") == [1.0, 1.0, 1.0]
    db.execute("INSERT INTO p (_key, e) VALUES ('a', [1]), ('b', [2])")
    assert [db.get_vector(s, "e") for s in ("p/a", "p/b")] == [[1.0], [2.0]]
