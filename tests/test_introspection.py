import pytest

from quendal import DB

REPORT_KEYS = {
    "nodes.map (NodeData inline)",
    "nodes.strings (slug+collection heap)",
    "collections",
    "vector_store (id index + mmap)",
    "hnsw_graph (fat)",
    "int8_codes (fat)",
    "compact_index (disk-first CSR)",
    "bm25_index (in-RAM postings)",
    "edge_adjacency",
    "_sizeof NodeData",
}
VECTOR_KEYS = ["vector_store (id index + mmap)", "hnsw_graph (fat)", "int8_codes (fat)", "compact_index (disk-first CSR)"]


def test_fresh_database_is_empty(db):
    assert db.node_count() == 0
    assert db.edge_count() == 0
    assert db.all_slugs() == []
    assert db.collection_names() == []
    assert db.edge_schema() == []
    assert db.edge_types_from_collection("any") == []
    assert db.edges_between("a", "b") == []
    assert db.compact() is None
    assert db.trim_memory() is None


def test_counts_and_listings(db):
    db.put("b/1", '{"_collection":"b"}')
    db.put("a/1", '{"_collection":"a"}')
    db.put("b/2", '{"_collection":"b"}')
    db.put("y/1", "{}")
    assert db.node_count() == 4
    assert db.collection_names() == ["a", "b"]
    assert sorted(db.all_slugs()) == ["a/1", "b/1", "b/2", "y/1"]


def test_edge_types_from_collection_are_distinct_and_sorted(db):
    for i in range(3):
        db.put(f"s/{i}", '{"_collection":"s"}')
    db.link("s/0", "s/1", "zeta")
    db.link("s/0", "s/2", "alpha")
    db.link("s/1", "s/2", "zeta")
    db.link("s/2", "elsewhere", "mid")
    db.link("other", "s/0", "in_only")
    assert db.edge_types_from_collection("s") == ["alpha", "mid", "zeta"]
    assert db.edge_types_from_collection("t") == []
    assert db.edge_schema() == [("s", "alpha", "s"), ("s", "zeta", "s")]


def test_edge_schema_is_sorted_field_by_field(db):
    db.put("b/1", '{"_collection":"b"}')
    db.put("a/1", '{"_collection":"a"}')
    db.put("c/1", '{"_collection":"c"}')
    db.link("b/1", "a/1", "x")
    db.link("a/1", "c/1", "y")
    db.link("a/1", "b/1", "y")
    db.link("a/1", "b/1", "y")
    assert db.edge_schema() == [("a", "y", "b"), ("a", "y", "c"), ("b", "x", "a")]


def test_memory_report_keys_and_values(db):
    empty = db.memory_report()
    assert set(empty) == REPORT_KEYS
    assert all(type(v) is int and v >= 0 for v in empty.values())
    assert all(empty[k] == 0 for k in VECTOR_KEYS)
    assert empty["bm25_index (in-RAM postings)"] == 0
    size = empty["_sizeof NodeData"]
    assert size > 0

    for i in range(100):
        db.put(f"people/person-with-a-long-slug-{i}", '{"_collection":"people"}')
        db.link(f"people/person-with-a-long-slug-{i}", "people/person-with-a-long-slug-0", "knows")
    full = db.memory_report()
    assert set(full) == REPORT_KEYS
    assert full["_sizeof NodeData"] == size
    assert full["nodes.map (NodeData inline)"] >= 100 * (size + 8)
    assert full["nodes.strings (slug+collection heap)"] >= 100 * len("people/person-with-a-long-slug-0")
    assert full["collections"] >= 100 * 8
    assert full["edge_adjacency"] > 0
    assert all(full[k] == 0 for k in VECTOR_KEYS)


def test_trim_memory_keeps_everything_readable(db):
    for i in range(300):
        db.put(f"n/{i}", '{"_collection":"n","i":%d}' % i)
    for i in range(0, 300, 2):
        db.remove(f"n/{i}")
    before = db.memory_report()["nodes.map (NodeData inline)"]
    db.trim_memory()
    assert db.memory_report()["nodes.map (NodeData inline)"] <= before
    assert db.node_count() == 150
    assert all(db.contains(f"n/{i}") == (i % 2 == 1) for i in range(300))
    assert db.collection_names() == ["n"]


@pytest.mark.parametrize("args", [(64,), (1,), (), (None,), (2**64 - 1,)])
def test_set_hnsw_ef_search_accepts(db, args):
    assert db.set_hnsw_ef_search(*args) is None


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), ("8", TypeError), (1.5, TypeError)])
def test_set_hnsw_ef_search_refuses(db, value, error):
    with pytest.raises(error):
        db.set_hnsw_ef_search(value)


def test_compact_on_memory_database_changes_nothing(db):
    db.put("a/1", '{"_collection":"a"}')
    text = db.get("a/1")
    db.compact()
    assert db.get("a/1") == text and db.node_count() == 1


def test_memory_database_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = DB(None)
    d.put("a/1", "{}")
    d.close()
    d.close()
    assert list(tmp_path.iterdir()) == []
