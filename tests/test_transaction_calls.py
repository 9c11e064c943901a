"""The store calls while a transaction is open: refused, so no call acts between BEGIN and its
end, where a ROLLBACK would not undo it and a statement queued before it would run over it at
COMMIT."""
import json
import threading

import pytest

from helpers import db_dump
from quendal import DB

ENDS = ["t/x", "t/y", "t/z"]

BASE = [
    "CREATE TABLE t (n INTEGER)",
    "INSERT INTO t (_key, n) VALUES ('x', 0), ('y', 0)",
    "INSERT ('t/x')-[:k {w: 0}]->('t/y')",
]

# What the open transaction holds when the call comes.
STATEMENTS = {
    "insert": "INSERT INTO t (_key, n) VALUES ('x', 1)",
    "insert-rows": "INSERT INTO t (_key, n) VALUES ('x', 1), ('z', 1)",
    "update": "UPDATE t SET n = 5 WHERE _key = 'x'",
    "delete": "DELETE FROM t WHERE _key = 'x'",
    "edge-insert": "INSERT ('t/x')-[:k {w: 1}]->('t/y')",
    "edge-update": "UPDATE ('t/x')-[:k]->('t/y') SET w = 3",
    "edge-delete": "DELETE ('t/x')-[:k]->('t/y')",
}

# Every store call that writes, with the name it is refused under.
CALLS = {
    "put": lambda db: db.put("t/x", '{"_collection":"t","n":2}'),
    "put_many": lambda db: db.put_many([("t/x", '{"_collection":"t","n":2}'), ("t/z", '{"_collection":"t","n":2}')]),
    "put_vector": lambda db: db.put_vector("t/y", "emb", [1.0, 2.0]),
    "remove": lambda db: db.remove("t/y"),
    "link": lambda db: db.link("t/x", "t/y", "k"),
    "link_many": lambda db: db.link_many([("t/x", "t/y", "k"), ("t/y", "t/x", "k")]),
    "link_meta": lambda db: db.link_meta("t/x", "t/y", "k", '{"w":2}'),
    "unlink": lambda db: db.unlink("t/x", "t/y", "k"),
    "unlink_where": lambda db: db.unlink_where("t/x", "t/y", "k", "{}"),
    "update_edge": lambda db: db.update_edge("t/x", "t/y", "k", "{}", '{"w":9}'),
    "begin_bulk": lambda db: db.begin_bulk(),
    "compact": lambda db: db.compact(),
}
REFUSED_AS = {"compact": "COMPACT"}


def dump(db):
    return db_dump(db, ENDS, [("t/x", "emb"), ("t/y", "emb")], times=False)


def run_all(db, statements):
    for sql in statements:
        db.execute(sql)


def expected(statements):
    """The state the statements leave when run outside a transaction."""
    with DB() as ref:
        run_all(ref, statements)
        return dump(ref)


def open_db(road, tmp_path):
    return DB() if road == "memory" else DB(str(tmp_path / "db"))


def refused(db, call):
    name = REFUSED_AS.get(call, call + "()")
    with pytest.raises(OSError) as e:
        CALLS[call](db)
    assert str(e.value) == (f"transaction error: {name} inside a transaction is not supported: "
                            "run it before BEGIN or after COMMIT or ROLLBACK")


@pytest.mark.parametrize("road", ["memory", "path"])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("statement", STATEMENTS)
@pytest.mark.parametrize("call", CALLS)
def test_a_store_call_inside_a_transaction_is_refused_and_changes_nothing(tmp_path, road, end, statement, call):
    db = open_db(road, tmp_path)
    run_all(db, BASE)
    at_begin = dump(db)
    db.execute("BEGIN")
    db.execute(STATEMENTS[statement])
    refused(db, call)
    # Reads inside the transaction see the database as it was at BEGIN.
    assert dump(db) == at_begin
    db.execute(end)
    after = expected(BASE + ([STATEMENTS[statement]] if end == "COMMIT" else []))
    assert dump(db) == after
    # Once the transaction has ended the call acts again.
    CALLS[call](db)
    if call == "begin_bulk":
        db.end_bulk()
    if road == "path":
        now = dump(db)
        db.close()
        with DB(str(tmp_path / "db")) as again:
            assert dump(again) == now
    else:
        db.close()


@pytest.mark.parametrize("road", ["memory", "path"])
@pytest.mark.parametrize("queued, call, check", [
    # The put stands refused, so the n = 1 the COMMIT writes is what was acknowledged last.
    ("INSERT INTO t (_key, n) VALUES ('x', 1)", lambda db: db.put("t/x", '{"_collection":"t","n":2}'),
     lambda db: json.loads(db.get("t/x"))["n"] == 1),
    ("DELETE FROM t WHERE _key = 'x'", lambda db: db.put("t/x", '{"_collection":"t","n":2}'),
     lambda db: db.get("t/x") is None),
    ("DELETE ('t/x')-[:k]->('t/y')", lambda db: db.link("t/x", "t/y", "k"),
     lambda db: db.edges_from("t/x") == []),
], ids=["insert-then-put", "delete-then-put", "edge-delete-then-link"])
def test_no_acknowledged_call_is_overwritten_by_a_statement_queued_before_it(tmp_path, road, queued, call, check):
    db = open_db(road, tmp_path)
    run_all(db, BASE)
    db.execute("BEGIN")
    db.execute(queued)
    with pytest.raises(OSError, match="inside a transaction is not supported"):
        call(db)
    db.execute("COMMIT")
    assert check(db)
    # Called after the COMMIT it acts, and stays.
    call(db)
    written = dump(db)
    db.close()
    if road == "path":
        with DB(str(tmp_path / "db")) as again:
            assert dump(again) == written


def test_a_bulk_scope_opened_before_begin_ends_inside_the_transaction(tmp_path):
    with DB(str(tmp_path / "db")) as db:
        db.begin_bulk()
        db.put("t/a", '{"_collection":"t","n":1}')
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, n) VALUES ('b', 2)")
        with pytest.raises(OSError, match=r"^transaction error: put\(\) inside a transaction is not supported"):
            db.put("t/a", '{"_collection":"t","n":3}')
        db.end_bulk()
        assert db.execute("COMMIT") == 1
        written = dump(db)
    with DB(str(tmp_path / "db")) as again:
        assert dump(again) == written
        assert json.loads(again.get("t/a"))["n"] == 1


def test_reads_inside_a_transaction_do_not_see_its_queued_statements(db):
    run_all(db, BASE)
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('z', 7)")
    db.execute("UPDATE t SET n = 4")
    assert [json.loads(h.payload)["n"] for h in db.query("SELECT * FROM t ORDER BY _key")] == [0, 0]
    assert db.get("t/z") is None
    db.execute("COMMIT")
    assert [json.loads(h.payload)["n"] for h in db.query("SELECT * FROM t ORDER BY _key")] == [4, 4, 4]


def test_another_threads_call_is_refused_while_a_transaction_is_open(db):
    # The transaction belongs to the DB object, so it holds for every thread that shares it.
    db.execute("BEGIN")
    errors = []

    def other():
        try:
            db.put("t/q", '{"_collection":"t","n":1}')
        except OSError as e:
            errors.append(str(e))

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert len(errors) == 1 and "put() inside a transaction is not supported" in errors[0]
    db.execute("ROLLBACK")
    assert db.get("t/q") is None
