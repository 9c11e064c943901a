"""BEGIN / COMMIT / ROLLBACK over DB.execute, and the statements that change settings."""
import json

import pytest


def keys(db):
    return sorted(json.loads(h.payload)["_key"] for h in db.query("SELECT * FROM users"))


def test_statements_inside_transaction_are_queued_and_return_zero(db):
    assert db.execute("BEGIN") == 0
    assert db.execute("INSERT INTO users (_key, age) VALUES ('a', 1), ('b', 2)") == 0
    assert db.execute("INSERT INTO users (_key, age) VALUES ('c', 3)") == 0
    assert db.execute("UPDATE users SET age = 9 WHERE age > 1") == 0
    # Even statements that would fail now are queued unchecked.
    assert db.execute("DELETE FROM nowhere") == 0
    assert db.node_count() == 0
    assert db.execute("COMMIT") == 3 + 2 + 0
    assert keys(db) == ["a", "b", "c"]
    assert json.loads(db.get("users/c"))["age"] == 9


def test_empty_transaction_commits_zero(db):
    assert db.execute("BEGIN") == 0
    assert db.execute("COMMIT") == 0


def test_rollback_discards_queued_statements(db):
    db.execute("INSERT INTO users (_key) VALUES ('keep')")
    db.execute("BEGIN")
    db.execute("INSERT INTO users (_key) VALUES ('a')")
    db.execute("DELETE FROM users")
    assert db.execute("ROLLBACK") == 0
    assert keys(db) == ["keep"]
    with pytest.raises(OSError, match="^transaction error: COMMIT without an active transaction$"):
        db.execute("COMMIT")


@pytest.mark.parametrize("sql, message", [
    ("COMMIT", "transaction error: COMMIT without an active transaction"),
    ("ROLLBACK", "transaction error: ROLLBACK without an active transaction"),
])
def test_commit_or_rollback_without_transaction(db, sql, message):
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == message


def test_nested_begin_is_refused_and_keeps_the_open_transaction(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO users (_key) VALUES ('a')")
    with pytest.raises(OSError) as e:
        db.execute("BEGIN")
    assert str(e.value) == "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)"
    assert db.execute("COMMIT") == 1
    assert keys(db) == ["a"]


def test_failing_statement_at_commit_stops_the_rest(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO users (_key) VALUES ('a'), ('b')")
    db.execute("DROP TABLE ghosts")
    db.execute("INSERT INTO users (_key) VALUES ('c')")
    with pytest.raises(OSError) as e:
        db.execute("COMMIT")
    assert str(e.value) == "invalid value: table 'ghosts' does not exist"
    # Statements before the failure stay applied; the one after never ran.
    assert keys(db) == ["a", "b"]
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        db.execute("COMMIT")


def test_syntax_error_inside_transaction_is_not_queued(db):
    db.execute("BEGIN")
    with pytest.raises(OSError, match="expected"):
        db.execute("INSERT INTO users (_key VALUES ('a')")
    db.execute("INSERT INTO users (_key) VALUES ('b')")
    assert db.execute("COMMIT") == 1
    assert keys(db) == ["b"]


@pytest.mark.parametrize("begin, commit", [
    ("BEGIN TRANSACTION", "COMMIT WORK"),
    ("begin", "commit"),
    ("BEGIN;", "COMMIT;"),
])
def test_trailing_words_after_keywords_are_ignored(db, begin, commit):
    assert db.execute(begin) == 0
    db.execute("INSERT INTO users (_key) VALUES ('a')")
    assert db.execute(commit) == 1


@pytest.mark.parametrize("sql", [
    "COMPACT",
    "SET WAL_FORMAT = binary",
    "SET WAL_FORMAT = json",
    "SET WAL_MODE = logical",
    "SET WAL_MODE = physical",
    "SET WAL_SYNC = full",
    "SET WAL_SYNC = barrier",
    "SET WAL_SYNC = os",
])
def test_settings_return_zero_and_run_inside_transaction(db, sql):
    assert db.execute(sql) == 0
    db.execute("BEGIN")
    db.execute("INSERT INTO users (_key) VALUES ('a')")
    # Runs at once; the queued insert stays queued.
    assert db.execute(sql) == 0
    assert db.node_count() == 0
    assert db.execute("COMMIT") == 1


def test_update_in_logical_mode_still_updates(db):
    db.execute("SET WAL_MODE = logical")
    db.execute("INSERT INTO users (_key, age) VALUES ('a', 1)")
    assert db.execute("UPDATE users SET age = 2") == 1
    assert json.loads(db.get("users/a"))["age"] == 2


def test_transaction_with_edges_and_deletes(db):
    db.execute("INSERT INTO users (_key) VALUES ('a'), ('b'), ('c')")
    db.execute("BEGIN")
    db.execute("INSERT ('users/a')-[:knows]->('users/b'), ('users/b')-[:knows]->('users/c')")
    db.execute("DELETE FROM users WHERE _key = 'c'")
    db.execute("UPDATE ('users/a')-[:knows]->('users/b') SET w = 1")
    assert db.execute("COMMIT") == 2 + 1 + 0
    assert db.edge_count() == 1
    assert keys(db) == ["a", "b"]


def test_transaction_buffer_is_per_database():
    from quendal import DB

    a, b = DB(), DB()
    a.execute("BEGIN")
    assert b.execute("INSERT INTO users (_key) VALUES ('x')") == 1
    with pytest.raises(OSError, match="COMMIT without an active transaction"):
        b.execute("COMMIT")
    assert a.execute("COMMIT") == 0
    a.close()
    b.close()


def test_execute_signature_and_docstring():
    from quendal import DB

    assert DB.execute.__text_signature__ == "($self, sql, params=None)"
    assert DB.execute.__doc__.splitlines()[0] == (
        "Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).")


def test_execute_argument_errors(db, closed_db):
    with pytest.raises(TypeError):
        db.execute(5)
    with pytest.raises(TypeError):
        db.execute("INSERT INTO users (_key) VALUES ($1)", [{"a": 1}])
    with pytest.raises(OSError, match="^DB is closed$"):
        closed_db.execute("BEGIN")
