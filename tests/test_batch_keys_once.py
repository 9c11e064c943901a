"""One batch names each key once: put_many's pairs, an INSERT's rows and an edge INSERT's keyed
edges. A key named by two items would be counted twice and stored once (the second replacing
the first), so the batch is refused naming both items, in the same words on every road, and
nothing of it is stored."""
import json

import pytest

from quendal import DB

OPENS = ["memory", "path"]
TAIL = {
    "pairs": "one put_many writes each slug once; give each pair its own slug",
    "rows": "one INSERT writes each key once; give each row its own _key",
    "edges": "one INSERT writes each edge key once; give each edge its own _key",
}


def fill(db):
    db.execute("CREATE TABLE t (v INTEGER)")
    db.execute("INSERT INTO t (_key, v) VALUES ('0', 0)")
    db.put("a/1", '{"_collection":"a"}')
    db.put("a/2", '{"_collection":"a"}')


def doc(collection, v):
    return json.dumps({"_collection": collection, "v": v})


def put_many(pairs):
    return lambda db: db.put_many(pairs)


def execute(sql, params=None):
    return lambda db: db.execute(sql) if params is None else db.execute(sql, params)


# road, the batch, the message
REPEATED = [
    pytest.param(put_many([("p/1", doc("p", 1)), ("p/1", doc("p", 2))]),
                 "pairs[0] and pairs[1] both write 'p/1': " + TAIL["pairs"], id="put_many"),
    # A declared table's pairs are completed by its declaration first.
    pytest.param(put_many([("t/1", doc("t", 1)), ("t/2", doc("t", 2)), ("t/1", doc("t", 3))]),
                 "pairs[0] and pairs[2] both write 't/1': " + TAIL["pairs"], id="put_many-declared"),
    pytest.param(execute("INSERT INTO t (_key, v) VALUES ('1', 1), ('2', 2), ('1', 3)"),
                 "invalid value: rows 1 and 3 both write 't/1': " + TAIL["rows"], id="insert-rows"),
    pytest.param(execute("INSERT INTO t (_key, v) VALUES ($1, 1), ($2, 2)", ["2", "2"]),
                 "invalid value: rows 1 and 2 both write 't/2': " + TAIL["rows"], id="insert-rows-bound"),
    pytest.param(execute("INSERT ('a/1')-[:m2 {_key: 'z'}]->('a/2'), ('a/1')-[:m2 {_key: 'z'}]->('a/2')"),
                 "invalid value: edges 1 and 2 both write the edge 'a/1' -[m2]-> keyed 'z': " + TAIL["edges"],
                 id="edge-insert"),
    # To another target the second would take the first edge's key away from it.
    pytest.param(execute("INSERT ('a/1')-[:m2]->('a/2'), ('a/1')-[:m2 {_key: 'z'}]->('a/2'), "
                         "('a/1')-[:m2 {_key: 'z', w: 1}]->('a/1')"),
                 "invalid value: edges 2 and 3 both write the edge 'a/1' -[m2]-> keyed 'z': " + TAIL["edges"],
                 id="edge-insert-other-target"),
]


def state(db):
    slugs = db.all_slugs()
    return ({s: db.get(s) for s in slugs},
            sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in slugs for e in db.edges_from(s)))


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("write, message", REPEATED)
def test_a_key_named_twice_in_one_batch_is_refused_naming_both(tmp_path, open_, write, message):
    path = str(tmp_path / "db")
    with (DB() if open_ == "memory" else DB(path)) as db:
        fill(db)
        before = state(db)
        with pytest.raises(OSError) as e:
            write(db)
        assert str(e.value) == message
        assert state(db) == before
        # A statement is refused as it is queued (a store call is refused inside a transaction).
        if not message.startswith("pairs"):
            db.execute("BEGIN")
            with pytest.raises(OSError) as queued:
                write(db)
            assert str(queued.value) == message
            assert db.execute("COMMIT") == 0
        assert state(db) == before
    if open_ == "path":
        with DB(path) as db:
            assert state(db) == before


# road, the batch, its count, what it stored
COUNTED = [
    pytest.param(put_many([("p/1", doc("p", 1)), ("p/2", doc("p", 2))]), 2, id="put_many"),
    pytest.param(execute("INSERT INTO t (_key, v) VALUES ('1', 1), ('2', 2)"), 2, id="insert-rows"),
    # An edge's key names it among its source's edges of its type: these are three edges.
    pytest.param(execute("INSERT ('a/1')-[:m2 {_key: 'z'}]->('a/2'), ('a/2')-[:m2 {_key: 'z'}]->('a/1'), "
                         "('a/1')-[:m3 {_key: 'z'}]->('a/2')"), 3, id="edge-insert-keys-of-other-sources-and-types"),
    # Without a key each item adds an edge, as link does.
    pytest.param(execute("INSERT ('a/1')-[:m2]->('a/2'), ('a/1')-[:m2]->('a/2')"), 2, id="edge-insert-unkeyed"),
]


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("write, count", COUNTED)
def test_a_batch_naming_each_key_once_counts_what_it_stores(tmp_path, open_, write, count):
    path = str(tmp_path / "db")
    with (DB() if open_ == "memory" else DB(path)) as db:
        fill(db)
        nodes, edges = db.node_count(), db.edge_count()
        assert write(db) == count
        assert db.node_count() + db.edge_count() - nodes - edges == count
        after = state(db)
    if open_ == "path":
        with DB(path) as db:
            assert state(db) == after
