"""BEGIN / COMMIT / ROLLBACK over DB.execute, and the statements that change settings."""
import json
import time

import pytest

import quendal


def keys(db):
    return sorted(json.loads(h.payload)["_key"] for h in db.query("SELECT * FROM users"))


def test_statements_inside_transaction_are_queued_and_return_none(db):
    assert db.execute("BEGIN") == 0
    # Nothing has run: the count is COMMIT's to tell.
    assert db.execute("INSERT INTO users (_key, age) VALUES ('a', 1), ('b', 2)") is None
    assert db.execute("INSERT INTO users (_key, age) VALUES ('c', 3)") is None
    assert db.execute("UPDATE users SET age = 9 WHERE age > 1") is None
    assert db.execute("DELETE FROM nowhere") is None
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


# ---------------------------------------------------------------- all or nothing

SLUGS = ["users/a", "users/b", "users/c", "users/d", "users/e", "pets/rex", "animals/rex", "ghost/x"]
GHOST = "DROP TABLE ghosts"  # fails at run time: the table does not exist


@pytest.fixture
def graph(db):
    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")
    db.execute("CREATE INDEX by_age ON users USING btree (age)")
    # Builds the declared btree index, which later writes keep up to date.
    db.execute("ALTER TABLE users ALTER COLUMN age TYPE INTEGER")
    db.execute("INSERT INTO users (_key, name, age) VALUES ('a', 'Ann', 1), ('b', 'Bo', 2), ('c', 'Cy', 3)")
    db.execute("INSERT INTO users (_key, name, age) VALUES ('d', 'Di', 3)")
    # A re-put leaves a hole in the scan order and joins at the end.
    db.execute("INSERT INTO users (_key, name, age) VALUES ('b', 'Bo', 2)")
    db.execute("CREATE TABLE pets (owner TEXT)")
    db.put("pets/rex", json.dumps({"_collection": "pets", "_key": "rex", "owner": "a"}))
    db.link("users/a", "users/c", "knows")
    db.link_meta("users/a", "users/d", "rates", json.dumps({"_key": "k1", "w": 1, "note": "x"}))
    db.link_meta("users/c", "users/a", "rates", json.dumps({"w": 2.5, "big": 2**60}))
    db.link("pets/rex", "users/a", "owned_by")
    db.link("ghost/x", "users/b", "haunts")
    for i in range(150):
        db.put(f"items/{i:03}", json.dumps({"_collection": "items", "_key": f"{i:03}", "n": i}))
    # Whatever a COMMIT stamps differs from every stored time.
    time.sleep(0.005)
    return db


def edge_rows(edges):
    return [(e.from_slug, e.to_slug, e.edge_type, e.meta_json) for e in edges]


def state(db):
    """Everything a failed COMMIT must leave as it was."""
    return {
        "nodes": {s: db.get(s) for s in sorted(db.all_slugs())},
        "out": {s: edge_rows(db.edges_from(s)) for s in SLUGS},
        "in": {s: edge_rows(db.edges_to(s)) for s in SLUGS},
        "counts": (db.node_count(), db.edge_count()),
        "scan": {c: [h.slug for h in db.query(f"SELECT * FROM {c}")] for c in ("users", "pets", "animals", "items")},
        # Answered from the btree index: stale entries would show here.
        "by_age": [sorted(h.slug for h in db.query(f"SELECT * FROM users WHERE age = {n}")) for n in (1, 2, 3, 9)],
        "by_name": sorted(h.slug for h in db.query("SELECT * FROM users WHERE name = 'Ann'")),
        "tables": [json.loads(h.payload) for h in db.show("SHOW TABLES")],
        "ddl": {c: db.schema_ddl(c) for c in ("users", "pets", "animals", "people")},
        "columns": [json.loads(h.payload) for h in db.show("SHOW users")],
    }


@pytest.mark.parametrize("statements", [
    pytest.param(["INSERT INTO users (_key, name, age) VALUES ('e', 'Ed', 5), ('f', 'Fi', 9)",
                  "INSERT INTO users (_key, name) VALUES ('g', 'Gu')", GHOST], id="inserts"),
    # After a schema statement the rows are checked at COMMIT, against the declarations then.
    pytest.param(["CREATE TABLE people (name TEXT)", "INSERT INTO users (_key, name, age) VALUES ('e', 'Ed', 5)",
                  "INSERT INTO users (_key, name, age) VALUES ('y', 'Yu', 1), ('z', 'Zo', 'old')"],
                 id="failing-row-after-a-stored-row"),
    pytest.param(["UPDATE users SET age = 9, name = 'Ann' WHERE _key = 'b'", "UPDATE users SET age = 3", GHOST],
                 id="updates"),
    pytest.param(["INSERT INTO users (_key, name, age) VALUES ('a', 'Al', 9), ('c', 'Cy', 9)", GHOST],
                 id="upserts"),
    pytest.param(["DELETE FROM users WHERE age = 3", "DELETE FROM users WHERE _key = 'a'", GHOST],
                 id="deletes-with-edges"),
    pytest.param(["DELETE FROM items WHERE n < 130", GHOST], id="deletes-past-compaction"),
    pytest.param(["INSERT ('users/b')-[:knows]->('users/c'), ('users/a')-[:rates {_key: 'k1', w: 5}]->('users/d')",
                  "INSERT ('users/e')-[:rates {w: 3, tag: 'n'}]->('users/a')",
                  "DELETE ('users/a')-[:knows]->('users/c')", "DELETE ('ghost/x')-[:haunts]->('users/b')",
                  "UPDATE ('users/c')-[:rates]->('users/a') SET w = 7, big = 'no', tag = 'y'", GHOST],
                 id="edges"),
    pytest.param(["CREATE TABLE people (name TEXT)", "CREATE INDEX by_name ON users USING btree (name)",
                  "ALTER TABLE users ADD COLUMN email TEXT", "DROP INDEX ON users USING btree (age)",
                  "INSERT INTO users (_key, name, age) VALUES ('e', 'Ann', 1)", GHOST],
                 id="schema-and-indexes"),
    pytest.param(["ALTER TABLE users RENAME COLUMN age TO years", GHOST], id="rename-column"),
    pytest.param(["ALTER TABLE users DROP COLUMN name", "ALTER TABLE users ALTER COLUMN age TYPE REAL",
                  "INSERT INTO users (_key, age) VALUES ('e', 2.5)", "ALTER TABLE users ALTER COLUMN age TYPE JSON",
                  "ALTER TABLE users ALTER COLUMN age TYPE INTEGER"], id="alter-then-type-check"),
    pytest.param(["ALTER TABLE pets RENAME TO animals", "INSERT INTO animals (_key) VALUES ('tom')", GHOST],
                 id="rename-table"),
    pytest.param(["DROP TABLE users", "INSERT INTO users (_key, age) VALUES ('a', 'anything')", GHOST],
                 id="drop-table"),
])
def test_failed_commit_leaves_the_database_as_before(graph, statements):
    before = state(graph)
    graph.execute("BEGIN")
    for sql in statements:
        graph.execute(sql)
    with pytest.raises(OSError, match=f"^transaction error: statement {len(statements)} of {len(statements)} failed, so the transaction was undone: "):
        graph.execute("COMMIT")
    assert state(graph) == before
    # The restored key index still finds the keyed edge: linking its key replaces it.
    graph.link_meta("users/a", "users/d", "rates", json.dumps({"_key": "k1", "w": 4}))
    assert graph.edge_count() == before["counts"][1]
    # Later writes are not journaled any more and work as usual.
    graph.execute("DELETE FROM items WHERE n < 140")
    assert [h.slug for h in graph.query("SELECT * FROM items")] == [f"items/{i}" for i in range(140, 150)]


@pytest.mark.parametrize("statements, failing, message", [
    (["INSERT INTO users (_key) VALUES ('e')", GHOST, "INSERT INTO users (_key) VALUES ('f')"], 2,
     "invalid value: table 'ghosts' does not exist"),
    (["CREATE TABLE people (name TEXT)", "INSERT INTO users (_key, age) VALUES ('e', 'old')"], 2,
     "invalid value: field 'age': expected Integer, got \"old\""),
    (["UPDATE users SET age = 4", "ALTER TABLE users ADD COLUMN email TEXT", "UPDATE users SET age = true",
      "DELETE FROM users"], 3,
     "invalid value: field 'age': expected Integer, got true"),
])
def test_failed_commit_names_its_statement_and_ends_the_transaction(graph, statements, failing, message):
    graph.execute("BEGIN")
    for sql in statements:
        graph.execute(sql)
    with pytest.raises(OSError) as e:
        graph.execute("COMMIT")
    assert str(e.value) == f"transaction error: statement {failing} of {len(statements)} failed, so the transaction was undone: {message}"
    with pytest.raises(OSError, match="^transaction error: COMMIT without an active transaction$"):
        graph.execute("COMMIT")


def test_commit_after_a_failed_one_applies(graph):
    graph.execute("BEGIN")
    graph.execute("DELETE FROM users")
    graph.execute(GHOST)
    with pytest.raises(OSError):
        graph.execute("COMMIT")
    graph.execute("BEGIN")
    graph.execute("INSERT INTO users (_key, name, age) VALUES ('e', 'Ed', 3)")
    graph.execute("DELETE ('users/a')-[:knows]->('users/c')")
    assert graph.execute("COMMIT") == 2
    assert sorted(h.slug for h in graph.query("SELECT * FROM users WHERE age = 3")) == ["users/c", "users/d", "users/e"]
    assert edge_rows(graph.edges_from("users/a")) == [("users/a", "users/d", "rates", '{"_key":"k1","note":"x","w":1}')]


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
    "compact()",
])
def test_settings_return_zero_and_are_refused_inside_a_transaction(tmp_path, sql):
    from quendal import DB
    with DB(str(tmp_path / "db")) as db:
        # compact() is the COMPACT statement's Python call.
        run = db.compact if sql == "compact()" else lambda: db.execute(sql)
        assert run() == (None if sql == "compact()" else 0)
        db.execute("BEGIN")
        db.execute("INSERT INTO users (_key) VALUES ('a')")
        # Run at once it would outlive a ROLLBACK; the transaction stays open and whole.
        with pytest.raises(OSError, match=r"inside a transaction is not supported: run it before BEGIN or after "
                                          r"COMMIT or ROLLBACK"):
            run()
        assert db.node_count() == 0
        assert db.execute("COMMIT") == 1


def test_set_max_match_rows_inside_a_transaction_is_refused_and_rollback_drops_the_rest(db):
    db.execute("INSERT INTO users (_key, name) VALUES ('a', 'Ann'), ('b', 'Bo')")
    db.link("users/a", "users/b", "knows")
    db.execute("BEGIN")
    db.execute("INSERT INTO users (_key) VALUES ('c')")
    with pytest.raises(OSError, match="SET MAX_MATCH_ROWS inside a transaction is not supported"):
        db.execute("SET MAX_MATCH_ROWS = 0")
    assert db.execute("ROLLBACK") == 0
    assert db.get("users/c") is None
    # The setting never took: the walk is not held to 0 rows.
    assert len(db.query("SELECT b.name FROM MATCH (a:users)-[:knows]->(b)")) == 1


def test_update_in_logical_mode_still_updates(tmp_path):
    from quendal import DB
    with DB(str(tmp_path / "db")) as db:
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
    # The empty filter updates the new edge, which has no attributes yet.
    assert db.execute("COMMIT") == 2 + 1 + 1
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


# An UPDATE that writes a list goes the per-node road; its undo must put the indexes back as
# the text-editing road's does, live and in what compact() writes for every later open.
UNDONE_SETS = [
    "emb = [0, 1], n = 7",   # a list on another member
    "n = 7, tags = []",      # an empty list
    "n = [1, 2]",            # a list on the indexed member
    "n = 7",                 # no list
]
OPENERS = {"DB(path)": quendal.DB, "open_paged": quendal.DB.open_paged}


def index_answers(db):
    slugs = lambda where: [h.slug for h in db.query("SELECT _key FROM docs WHERE " + where)]
    return (json.loads(db.get("docs/a"))["n"], slugs("n = 7"), slugs("n = 1"),
            [h.payload for h in db.query("SELECT n FROM docs ORDER BY n DESC LIMIT 1")])


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("ending", ["failed COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("method", ["btree", "hash"])
@pytest.mark.parametrize("sets", UNDONE_SETS)
def test_undone_update_puts_every_index_back(tmp_path, opener, ending, method, sets):
    sound = (1, [], ["docs/a"], ['{"n":2}'])
    path = str(tmp_path / "d")
    quendal.DB(path).close()
    db = OPENERS[opener](path)
    db.execute("CREATE TABLE s (n INTEGER)")
    db.execute("CREATE INDEX i ON docs USING %s (n)" % method)
    db.execute("INSERT INTO docs (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("BEGIN")
    db.execute("UPDATE docs SET %s WHERE _key = 'a'" % sets)
    if ending == "ROLLBACK":
        db.execute("ROLLBACK")
    else:
        db.execute("DROP TABLE nowhere")
        with pytest.raises(OSError, match="statement 2 of 2 failed, so the transaction was undone"):
            db.execute("COMMIT")
    assert index_answers(db) == sound
    db.compact()
    assert index_answers(db) == sound
    db.close()
    for reopen in OPENERS.values():
        with reopen(path) as again:
            assert index_answers(again) == sound
