"""Statements queued between BEGIN and COMMIT: execute() returns None, not a count of rows that
nothing has touched yet, and refuses at the call what the statement's own checks find without
reading a stored row (its values against the declarations, its items against one another)."""
import json
import threading

import pytest

from quendal import DB

OPENS = ["memory", "path"]


def fill(db):
    db.execute("CREATE TABLE t (n INTEGER, note TEXT, g TEXT GENERATED ALWAYS AS (UPPER(note)) STORED)")
    db.execute("CREATE INDEX t_k ON t USING btree (n)")
    db.execute("INSERT INTO t (_key, n, note) VALUES ('a', 1, 'keep'), ('c', 3, 'c')")
    db.execute("INSERT INTO w (_key, emb) VALUES ('a', [1.0, 2.0])")


def state(db):
    return ({s: json.loads(db.get(s)) for s in db.all_slugs()},
            sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in db.all_slugs() for e in db.edges_from(s)),
            db.get_vector("w/a", "emb"), db.schema_ddl("t"), db.schema_ddl("u"))


def without_times(answer):
    nodes, *rest = answer
    return ({s: {k: v for k, v in d.items() if k not in ("_created_unix", "_updated_unix")} for s, d in nodes.items()},
            *rest)


def through_opens(tmp_path, open_, write, read):
    """read(db) after write(db) on the open, and on a directory after a reopen too."""
    path = str(tmp_path / "db")
    with (DB() if open_ == "memory" else DB(path)) as db:
        write(db)
        answers = [read(db)]
    if open_ == "path":
        with DB(path) as db:
            answers.append(read(db))
    return answers


def run(db, sql):
    text, params = sql if isinstance(sql, tuple) else (sql, None)
    return db.execute(text) if params is None else db.execute(text, params)


# ---------------------------------------------------------------- the count of a queued statement


@pytest.mark.parametrize("open_", OPENS)
def test_update_else_insert_inside_a_transaction_keeps_the_rows_other_members(tmp_path, open_):
    def write(db):
        fill(db)
        db.execute("BEGIN")
        # A 0 here would queue the INSERT, which replaces the row at COMMIT.
        if db.execute("UPDATE t SET n = 5 WHERE _key = 'a'") == 0:
            db.execute("INSERT INTO t (_key, n) VALUES ('a', 5)")
        assert db.execute("COMMIT") == 1

    def read(db):
        d = json.loads(db.get("t/a"))
        return d["n"], d["note"], d["g"]

    assert through_opens(tmp_path, open_, write, read) == [(5, "keep", "KEEP")] * (1 + (open_ == "path"))


# One of each statement a transaction queues, in an order where each acts on what the ones
# before it wrote.
QUEUED = [
    "INSERT INTO t (_key, n, note) VALUES ('b', 2, 'x'), ('d', 4, 'y')",
    ("INSERT INTO t (_key, n) VALUES ($1, $2)", ["e", 5]),  # the repeated-text road
    "UPDATE t SET n = 9 WHERE n >= 4",
    "DELETE FROM t WHERE _key = 'b'",
    "INSERT ('t/a')-[:k {_key: 'e1'}]->('t/c'), ('t/a')-[:k]->('t/d')",
    "UPDATE ('t/a')-[:k]->('t/c') SET w = 1",
    "MATCH (x:t) INSERT (x)-[:m]->('t/a')",
    "DELETE ('t/a')-[:k]->('t/d')",
    "CREATE TABLE u (s TEXT)",
    "CREATE INDEX t_note ON t USING btree (note)",
    "ALTER TABLE u ADD COLUMN z INTEGER",
    "INSERT INTO u (_key, s, z) VALUES ('q', 'x', 1)",
    "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t",
    "REFRESH MATERIALIZED VIEW v",
    "DROP TABLE v",
]


@pytest.mark.parametrize("open_", OPENS)
def test_every_queued_statement_returns_none_and_commit_the_sum_of_their_counts(tmp_path, open_):
    with DB() as alone:
        fill(alone)
        counts = [run(alone, sql) for sql in QUEUED]
        want = without_times(state(alone))
    assert None not in counts

    def write(db):
        fill(db)
        assert db.execute("BEGIN") == 0
        assert [run(db, sql) for sql in QUEUED] == [None] * len(QUEUED)
        assert db.execute("COMMIT") == sum(counts)

    assert through_opens(tmp_path, open_, write, lambda db: without_times(state(db))) == [want] * (1 + (open_ == "path"))


def test_another_threads_statement_queued_in_the_transaction_returns_none(db):
    fill(db)
    db.execute("BEGIN")
    got = []
    worker = threading.Thread(target=lambda: got.append(db.execute("INSERT INTO t (_key, n) VALUES ('x', 1)")))
    worker.start()
    worker.join()
    assert got == [None]
    assert db.get("t/x") is None
    assert db.execute("COMMIT") == 1
    assert json.loads(db.get("t/x"))["n"] == 1


# ---------------------------------------------------------------- refused at the call


# Statements the checks refuse without a stored row, each raising alone as it does queued.
REFUSED = [
    pytest.param("INSERT INTO t (_key, n) VALUES ('e', 'text')", "field 'n': expected Integer", id="insert-kind"),
    pytest.param(("INSERT INTO t (_key, n) VALUES ($1, $2)", ["e", "text"]), "field 'n': expected Integer",
                 id="insert-bound-kind"),
    pytest.param("INSERT INTO t (_key, n) VALUES ('e', 1), ('f', 'text')", "field 'n': expected Integer",
                 id="insert-last-row-kind"),
    pytest.param("INSERT INTO t (_key, note, g) VALUES ('e', 'x', 'no')", "column 'g' is generated",
                 id="insert-generated"),
    pytest.param("INSERT INTO t (_key, n) VALUES ('e', 1), ('e', 2)", "rows 1 and 2 both write 't/e'",
                 id="insert-key-twice"),
    pytest.param("INSERT INTO w (_key, other) VALUES ('e', [1.0]), ('f', [1.0, 2.0])", "holds vectors of length 1",
                 id="insert-vector-lengths"),
    pytest.param("UPDATE t SET n = 'x'", "field 'n': expected Integer", id="update-kind"),
    pytest.param("UPDATE t SET n = 'x' WHERE _key = 'nobody'", "field 'n': expected Integer", id="update-kind-no-row"),
    pytest.param("INSERT ('t/a')-[:k]->('')", "empty slug", id="edge-insert-end"),
    pytest.param("INSERT ('t/a')-[:k {_from: 'x'}]->('t/c')", "cannot INSERT _from", id="edge-insert-attribute"),
    pytest.param("INSERT ('t/a')-[:k {_key: 'z'}]->('t/c'), ('t/a')-[:k {_key: 'z'}]->('t/c')",
                 "edges 1 and 2 both write", id="edge-insert-key-twice"),
    pytest.param("DELETE ('t/a')-[:k]->('')", "empty slug", id="edge-delete-end"),
    pytest.param("UPDATE ('')-[:k]->('t/c') SET w = 1", "empty slug", id="edge-update-end"),
    pytest.param("MATCH (x:t) INSERT (x)-[:m {_id: 'x'}]->('t/a')", "cannot INSERT _id", id="match-insert-attribute"),
    pytest.param("CREATE TABLE u (a TEXT, a INTEGER)", "column 'a' already exists in 'u'", id="create-table-column-twice"),
    pytest.param("CREATE INDEX t_k ON t USING btree (note)", "index 't_k' already exists", id="create-index-name-taken"),
    # A SET of a generated column is refused whatever the rows hold: its value would be each row's.
    pytest.param("UPDATE t SET g = 'q'", "column 'g' is generated", id="update-generated"),
    pytest.param(("UPDATE t SET g = $1", ["q"]), "column 'g' is generated", id="update-generated-bound"),
    pytest.param("UPDATE t SET g = 'KEEP' WHERE _key = 'nobody'", "column 'g' is generated", id="update-generated-no-row"),
    pytest.param("INSERT ('t/a')-[:k {_key: 5}]->('t/c')", "an edge's _key must be a string", id="edge-insert-key-kind"),
    pytest.param(("INSERT ('t/a')-[:k {_key: $1}]->('t/c')", [5]), "an edge's _key must be a string",
                 id="edge-insert-bound-key-kind"),
    pytest.param("MATCH (x:t) INSERT (x)-[:m {_key: 5}]->('t/a')", "an edge's _key must be a string",
                 id="match-insert-key-kind"),
    pytest.param(("MATCH (x:t) INSERT (x)-[:m {_key: $1}]->('t/a')", [5]), "an edge's _key must be a string",
                 id="match-insert-bound-key-kind"),
    pytest.param("MATCH (x:t) INSERT (x)-[:\"\"]->('t/a')", "edge type '' is empty", id="match-insert-empty-type"),
    pytest.param("INSERT INTO \"\" (_key, n) VALUES ('z', 1)", "_collection must be a non-empty string",
                 id="insert-empty-table"),
    pytest.param("INSERT INTO a/b (_key, n) VALUES ('z', 1)", "table name 'a/b' holds a '/'", id="insert-slash-table"),
    pytest.param("ALTER TABLE t ADD COLUMN \"\" TEXT", "field name '' is empty", id="add-empty-column"),
    pytest.param("ALTER TABLE t RENAME TO \"a/b\"", "table name 'a/b' holds a '/'", id="rename-slash-table"),
    pytest.param("ALTER TABLE t ADD COLUMN x VECTOR DEFAULT UUIDV4()", "column 'x' is VECTOR but its DEFAULT",
                 id="add-vector-uuid-default"),
    pytest.param("CREATE MATERIALIZED VIEW v AS SELECT n FROM t", "projection must include an 'id'", id="view-no-id"),
    pytest.param("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, _key AS id FROM t",
                 "two select items are both named", id="view-id-twice"),
    pytest.param("ALTER TABLE t RENAME COLUMN n TO \"\"", "field name '' is empty", id="rename-column-empty"),
    pytest.param("ALTER TABLE t ADD COLUMN q TEXT GENERATED ALWAYS AS (UPPER(q))", "generated column 'q' reads itself",
                 id="add-generated-reads-itself"),
    pytest.param("MATCH (x:t) INSERT (x)-[:m]->('t/')", "_key must not be empty", id="match-insert-empty-key-end"),
    pytest.param("MATCH (x:t) WHERE x._key = 'none' INSERT (x)-[:m]->('t/')", "_key must not be empty",
                 id="match-insert-empty-key-end-no-row"),
]


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("sql, why", REFUSED)
def test_a_statement_its_checks_refuse_raises_when_queued_as_alone(tmp_path, open_, sql, why):
    with DB() as alone:
        fill(alone)
        with pytest.raises(OSError, match=why) as refused:
            run(alone, sql)
    message = str(refused.value)

    def write(db):
        fill(db)
        db.execute("BEGIN")
        assert db.execute("INSERT INTO t (_key, n) VALUES ('q', 7)") is None
        with pytest.raises(OSError) as queued:
            run(db, sql)
        assert str(queued.value) == message
        # Not queued; the transaction goes on with what it held.
        assert db.execute("COMMIT") == 1

    def read(db):
        nodes, edges, vector, ddl_t, ddl_u = without_times(state(db))
        return sorted(nodes), edges, vector, ddl_u

    want = (["t/a", "t/c", "t/q", "w/a"], [], [1.0, 2.0], None)
    assert through_opens(tmp_path, open_, write, read) == [want] * (1 + (open_ == "path"))


# ---------------------------------------------------------------- what only COMMIT can tell


def test_after_a_schema_statement_the_declarations_are_read_at_commit(db):
    fill(db)
    db.execute("BEGIN")
    # The queued ALTER makes n a JSON column: the text, a JSON string, fits it at COMMIT.
    assert db.execute("ALTER TABLE t ALTER COLUMN n TYPE JSON") is None
    assert db.execute("""INSERT INTO t (_key, n) VALUES ('e', '"text"')""") is None
    assert db.execute("COMMIT") == 1
    assert json.loads(db.get("t/e"))["n"] == "text"

    # After one, what the declarations refuse is refused by the COMMIT.
    db.execute("BEGIN")
    db.execute("CREATE TABLE zz (a TEXT)")
    assert db.execute("INSERT INTO t (_key, note, g) VALUES ('f', 'x', 'no')") is None
    with pytest.raises(OSError, match=r"^transaction error: statement 2 of 2 failed, so the transaction was undone: "
                                      r"invalid value: column 'g' is generated"):
        db.execute("COMMIT")
    assert db.schema_ddl("zz") is None and db.get("t/f") is None


def test_the_stored_vectors_are_read_at_commit(db):
    fill(db)
    db.execute("BEGIN")
    # The DELETE takes the only vector of emb: at COMMIT the field holds none to differ from.
    assert db.execute("DELETE FROM w") is None
    assert db.execute("INSERT INTO w (_key, emb) VALUES ('b', [1.0, 2.0, 3.0])") is None
    assert db.execute("COMMIT") == 2
    assert db.get_vector("w/b", "emb") == [1.0, 2.0, 3.0]


# A key the text writes names the row whatever the declarations become, so a schema statement
# queued before (even of another table) does not put off the repeat.
KEY_TWICE = [
    pytest.param("INSERT INTO t (_key, n) VALUES ('x', 1), ('x', 2)", id="literal"),
    pytest.param(("INSERT INTO t (_key, n) VALUES ($1, $2), ($3, $4)", ["x", 1, "x", 2]), id="bound"),
    pytest.param("INSERT INTO t (_key, n) VALUES ('b', 1), ('x', 1), ('x', 2)", id="later-rows"),
]


@pytest.mark.parametrize("schema", ["ALTER TABLE o ADD COLUMN z TEXT", "CREATE TABLE p (a TEXT)",
                                    "REFRESH MATERIALIZED VIEW v"])
@pytest.mark.parametrize("sql", KEY_TWICE)
def test_rows_naming_one_key_are_refused_at_the_call_after_a_schema_statement(sql, schema):
    with DB() as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("CREATE TABLE o (_key TEXT PRIMARY KEY)")
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t")
        db.execute("BEGIN")
        assert db.execute(schema) is None
        with pytest.raises(OSError, match=r"rows \d and \d both write 't/x'"):
            run(db, sql)
        assert db.execute("INSERT INTO t (_key) VALUES ('c')") is None
        db.execute("COMMIT")
        assert db.get("t/c") is not None and db.get("t/x") is None


def test_rows_keyed_by_the_declaration_are_keyed_at_commit(db):
    # Neither row writes its key: each gets its own from the DEFAULT when COMMIT runs it.
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), n INTEGER)")
    db.execute("BEGIN")
    db.execute("ALTER TABLE t ADD COLUMN a TEXT")
    assert db.execute("INSERT INTO t (n) VALUES (1), (2)") is None
    db.execute("COMMIT")
    assert sorted(json.loads(h.payload)["n"] for h in db.query("SELECT n FROM t")) == [1, 2]


# Schema statements the declarations refuse (and, `reads_rows`, the rows): refused at the call
# as alone while nothing that may change what they read is queued before them; a schema
# statement queued before may change the declarations, a data statement the rows, and then
# the COMMIT refuses them.
DECLARED_REFUSED = [
    pytest.param("ALTER TABLE t ADD COLUMN n TEXT", "column 'n' already exists in 't'", False, id="add-column-taken"),
    pytest.param("CREATE TABLE t (a TEXT)", "table 't' already exists", False, id="create-table-taken"),
    pytest.param("DROP INDEX ON t USING btree (note)", "index on 'note' does not exist", False, id="drop-index-none"),
    pytest.param("ALTER TABLE nosuch RENAME TO q", "table 'nosuch' does not exist", False, id="rename-missing-table"),
    pytest.param("ALTER TABLE t DROP COLUMN nosuch", "column 'nosuch' does not exist", False,
                 id="drop-missing-column"),
    pytest.param("REFRESH MATERIALIZED VIEW nosuch", "no materialized view named 'nosuch'", False,
                 id="refresh-missing-view"),
    # A row queued before may hold a member of the name, or a value the new type refuses.
    pytest.param("ALTER TABLE t RENAME COLUMN nosuch TO m", "column 'nosuch' does not exist", True,
                 id="rename-missing-column"),
    pytest.param("ALTER TABLE t ALTER COLUMN note TYPE INTEGER", "expected Integer", True, id="retype-over-rows"),
]
BEFORE = {
    "first": [],
    "after-a-row": ["INSERT INTO t (_key, n) VALUES ('q', 7)"],
    "after-a-schema-statement": ["CREATE TABLE u (s TEXT)"],
    "after-a-refresh": ["REFRESH MATERIALIZED VIEW v"],
}


def fill_with_view(db):
    fill(db)
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t")


@pytest.mark.parametrize("before", list(BEFORE))
@pytest.mark.parametrize("sql, why, reads_rows", DECLARED_REFUSED)
def test_a_schema_statement_is_checked_at_the_call_while_nothing_before_changes_what_it_reads(sql, why, reads_rows,
                                                                                              before):
    with DB() as alone:
        fill_with_view(alone)
        with pytest.raises(OSError, match=why) as refused:
            alone.execute(sql)
    message = str(refused.value)
    with DB() as db:
        fill_with_view(db)
        db.execute("BEGIN")
        for s in BEFORE[before]:
            assert db.execute(s) is None
        if before in ("after-a-schema-statement", "after-a-refresh") or (reads_rows and before == "after-a-row"):
            assert db.execute(sql) is None
            with pytest.raises(OSError) as failed:
                db.execute("COMMIT")
            assert str(failed.value).endswith(" failed, so the transaction was undone: " + message)
            assert db.get("t/q") is None and db.schema_ddl("u") is None
            return
        with pytest.raises(OSError) as queued:
            db.execute(sql)
        assert str(queued.value) == message
        # Not queued; the transaction goes on with what it held.
        db.execute("COMMIT")
        assert (db.get("t/q") is not None) == (before == "after-a-row")


def test_a_row_queued_before_gives_the_member_a_rename_names(db):
    fill(db)
    db.execute("BEGIN")
    assert db.execute("INSERT INTO t (_key, n, extra) VALUES ('z', 1, 5)") is None
    assert db.execute("ALTER TABLE t RENAME COLUMN extra TO more") is None
    db.execute("COMMIT")
    assert json.loads(db.get("t/z"))["more"] == 5
