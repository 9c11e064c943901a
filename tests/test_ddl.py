"""Declared tables from Python: CREATE TABLE with typed columns, defaults and generated
columns, the index declaration statements, DROP TABLE, ALTER TABLE and schema_ddl."""

import json
import re
import uuid

import pytest

from quendal import DB

from helpers import OPENS, open_road, rows

DNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


def stored(db, key):
    text = db.get(key)
    return None if text is None else json.loads(text)


def declared(db, table):
    return [json.loads(h.payload) for h in db.show(f"SHOW {table}")]


def refused(db, sql):
    with pytest.raises(OSError) as e:
        db.execute(sql)
    return str(e.value)


@pytest.fixture
def typed(db):
    db.execute("CREATE TABLE t (s TEXT, i INTEGER, r REAL, b BOOLEAN, ts TIMESTAMPTZ, g GEO, v VECTOR, j JSON)")
    return db


# ---------------------------------------------------------------- CREATE TABLE


def test_create_table_declares_key_and_system_columns(db):
    assert db.execute("CREATE TABLE users (name TEXT, age INTEGER)") == 1
    # The clock stamps are declared, but the DDL leaves them out: declared again they are refused.
    assert db.schema_ddl("users") == "CREATE TABLE users (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), name TEXT, age INTEGER)"
    assert [json.loads(h.payload)["field"] for h in db.show("SHOW users")][-2:] == ["_created_unix", "_updated_unix"]


@pytest.mark.parametrize("on_disk", [False, True])
def test_create_table_of_a_declared_table_is_refused(tmp_path, on_disk):
    db = DB(str(tmp_path / "d")) if on_disk else DB()
    assert db.execute("CREATE TABLE t (a TEXT)") == 1
    assert refused(db, "CREATE TABLE t (b INTEGER)") == "invalid value: table 't' already exists"
    assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a TEXT)"
    if on_disk:
        db.close()
        db = DB(str(tmp_path / "d"))
        assert [c["field"] for c in declared(db, "t")] == ["_key", "a", "_created_unix", "_updated_unix"]
    db.close()


def test_create_table_over_an_index_declaration_keeps_the_index(db):
    db.put("t/1", json.dumps({"_collection": "t", "_key": "1", "a": 5}))
    assert db.execute("CREATE INDEX i ON t USING btree (a)") == 1
    assert db.execute("CREATE TABLE t (a INTEGER)") == 1
    assert db.schema_ddl("t") == ("CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a INTEGER);\n"
                                  "CREATE INDEX i ON t USING btree (a)")
    assert db.execute("DROP INDEX ON t USING btree (a)") == 1
    assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a INTEGER)"


def test_create_table_leaves_existing_documents_alone_but_for_their_generated_columns(db):
    # UPPER of a number has no value: the column holds null, as ADD COLUMN computes it.
    db.put("t/1", json.dumps({"_collection": "t", "_key": "1", "b": 5}))
    before = json.loads(db.get("t/1"))
    assert db.execute("CREATE TABLE t (a TEXT GENERATED ALWAYS AS (UPPER(b)), c TEXT DEFAULT UUIDV4())") == 1
    assert json.loads(db.get("t/1")) == {**before, "a": None}


def put_rows(*docs):
    return lambda db: [db.put(f"p/{k}", json.dumps({"_collection": "p", **d})) for k, d in docs]


def vector_row(db):
    put_rows(("a", {"n": 1}))(db)
    db.put_vector("p/a", "emb", [1.0, 2.0])


def indexed_rows(db):
    put_rows(("a", {"n": "abc"}))(db)
    db.execute("CREATE INDEX ON p USING btree (n)")


# Declaring a table over rows it already holds takes them over as they are: a row its
# declaration would refuse on a write is refused here too, naming it.
@pytest.mark.parametrize("road", ["live", "reopen", "compact"])
@pytest.mark.parametrize("rows, create, slug, why", [
    (put_rows(("a", {"n": 1}), ("b", {"n": "abc"})), "CREATE TABLE p (n INTEGER)", "p/b",
     "field 'n': expected Integer, got \"abc\""),
    (put_rows(("a", {"emb": "x"})), "CREATE TABLE p (emb VECTOR)", "p/a", "field 'emb': expected Vector, got \"x\""),
    (vector_row, "CREATE TABLE p (emb TEXT)", "p/a", "field 'emb': expected Text, got a vector"),
    (put_rows(("a", {"first": "al", "full": "HACK"})),
     "CREATE TABLE p (first TEXT, full TEXT GENERATED ALWAYS AS (UPPER(first)))", "p/a",
     "it already holds a member 'full' (\"HACK\"), which the generated column 'full' would replace"),
    (indexed_rows, "CREATE TABLE p (n INTEGER)", "p/a", "field 'n': expected Integer, got \"abc\""),
], ids=["put", "vector column", "vector", "generated", "index"])
def test_create_table_over_rows_that_break_it_is_refused(tmp_path, rows, create, slug, why, road):
    path = str(tmp_path / "d")
    db = DB(path)
    rows(db)
    before = {k: db.get(k) for k in db.all_slugs()}
    assert refused(db, create) == f"invalid value: the document '{slug}' of 'p' does not fit the declaration: {why}"
    db = reopened(db, path, road)
    assert {k: db.get(k) for k in db.all_slugs()} == before
    assert db.schema_ddl("p") is None
    # Rows that fit are taken over as they are.
    assert db.execute("CREATE TABLE p (other INTEGER)") == 1
    assert {k: db.get(k) for k in db.all_slugs()} == before
    db.close()


def test_create_table_with_a_column_named_twice_is_refused(db):
    assert refused(db, "CREATE TABLE t (a TEXT, a INTEGER)") == "invalid value: column 'a' already exists in 't'"
    assert db.schema_ddl("t") is None


@pytest.mark.parametrize(
    "column, ok, bad",
    [
        ("s", ["'x'", "''"], [("1", "1"), ("1.0", "1.0"), ("true", "true")]),
        ("i", ["1", "-3", "1e3"], [("'1'", '"1"'), ("false", "false"), ("2.5", "2.5"), ("-0.5", "-0.5")]),
        ("r", ["1.5", "7"], [("'x'", '"x"')]),
        ("b", ["true", "false"], [("1", "1"), ("'true'", '"true"')]),
        ("ts", ["'2024-01-01T00:00:00Z'", "'2024-03-01 10:30:00'", "'2024-03-01'", "1700000000"],
         [("true", "true"), ("'hello'", '"hello"'), ("''", '""'), ("'2024-02-30'", '"2024-02-30"')]),
        ("g", ["'{\"type\": \"Point\", \"coordinates\": [13.4, 52.5]}'", "[13.4, 52.5]"],
         [("'POINT'", '"POINT"'), ("2", "2"), ("'{\"type\": \"Point\"}'", '{"type":"Point"}')]),
        ("j", ["'\"x\"'", "'[1]'", "'5'", "1", "true"], []),
    ],
)
def test_column_types_accept_and_refuse_by_json_kind(typed, column, ok, bad):
    type_name = {"s": "Text", "i": "Integer", "r": "Real", "b": "Bool", "ts": "Timestamptz", "g": "Geo"}.get(column)
    for n, literal in enumerate(ok):
        assert typed.execute(f"INSERT INTO t (_key, {column}) VALUES ('ok{n}', {literal})") == 1
    assert typed.execute(f"INSERT INTO t (_key, {column}) VALUES ('null', NULL)") == 1
    for literal, shown in bad:
        count = typed.node_count()
        message = refused(typed, f"INSERT INTO t (_key, {column}) VALUES ('bad', {literal})")
        assert message.startswith(f"invalid value: field '{column}': expected {type_name}, got ")
        if shown is not None:
            assert message == f"invalid value: field '{column}': expected {type_name}, got {shown}"
        assert typed.node_count() == count and typed.get("t/bad") is None


def test_type_check_covers_update_and_leaves_rows_unchanged(typed):
    typed.execute("INSERT INTO t (_key, i) VALUES ('a', 1), ('b', 2)")
    before = {k: typed.get(k) for k in ("t/a", "t/b")}
    assert refused(typed, "UPDATE t SET b = 'yes'") == "invalid value: field 'b': expected Bool, got \"yes\""
    assert {k: typed.get(k) for k in ("t/a", "t/b")} == before


@pytest.mark.parametrize("sql, params, message", [
    ("UPDATE t SET i = 2.5", None, "field 'i': expected Integer, got 2.5"),
    ("UPDATE t SET i = $1", [2.5], "field 'i': expected Integer, got 2.5"),
    ("UPDATE t SET ts = 'soon'", None, "field 'ts': expected Timestamptz, got \"soon\""),
    ("INSERT INTO t (_key, i) VALUES ($1, $2)", ["c", 2.5], "field 'i': expected Integer, got 2.5"),
    ("INSERT INTO t (_key, ts) VALUES ($1, $2)", ["c", "soon"], "field 'ts': expected Timestamptz, got \"soon\""),
])
def test_integer_and_time_columns_refuse_other_values_on_every_road(typed, sql, params, message):
    typed.execute("INSERT INTO t (_key, i) VALUES ('a', 1), ('b', 2)")
    before = {k: typed.get(k) for k in typed.all_slugs()}
    with pytest.raises(OSError) as e:
        typed.execute(sql, params) if params else typed.execute(sql)
    assert str(e.value) == "invalid value: " + message
    assert {k: typed.get(k) for k in typed.all_slugs()} == before
    assert typed.execute("UPDATE t SET i = $1 WHERE _key = 'a'", [7]) == 1
    assert stored(typed, "t/a")["i"] == 7


KINDS = {"s": "Text", "i": "Integer", "r": "Real", "b": "Bool", "ts": "Timestamptz", "g": "Geo", "v": "Vector", "j": "Json"}
WRITE_ROADS = ["insert", "insert_bound", "update", "put", "put_many"]


def write_row(db, road, column, literal, value):
    """Writes `column` of row t/x by one write road; the update road needs t/x stored."""
    if road == "insert":
        return db.execute(f"INSERT INTO t (_key, {column}) VALUES ('x', {literal})")
    if road == "insert_bound":
        numbers = isinstance(value, list) and all(isinstance(x, (int, float)) for x in value)
        bound = value if numbers or isinstance(value, str) else json.dumps(value)
        return db.execute(f"INSERT INTO t (_key, {column}) VALUES ($1, $2)", ["x", bound])
    if road == "update":
        return db.execute(f"UPDATE t SET {column} = {literal} WHERE _key = 'x'")
    doc = json.dumps({"_collection": "t", column: value})
    return db.put("t/x", doc) if road == "put" else db.put_many([("t/x", doc)])


@pytest.mark.parametrize("road", WRITE_ROADS)
@pytest.mark.parametrize("column, literal, value", [
    ("i", "[1, 2]", [1, 2]),
    ("r", "[1, 2]", [1, 2]),
    ("s", "[1, 2]", [1, 2]),
    ("b", "[1, 2]", [1, 2]),
    ("ts", "[1, 2]", [1, 2]),
    ("v", "'[\"a\", \"b\"]'", ["a", "b"]),
    ("v", "'x'", "x"),
    ("v", "'[1, 2]'", "[1, 2]"),
    ("g", "[1]", [1]),
    ("g", "[]", []),
    ("g", "[200, 100]", [200, 100]),
    ("g", "'{\"type\": \"Blob\"}'", {"type": "Blob"}),
    ("g", "'{\"type\": \"LineString\", \"coordinates\": [[1, 2]]}'", {"type": "LineString", "coordinates": [[1, 2]]}),
])
def test_a_column_refuses_a_value_of_another_kind_on_every_write_road(typed, road, column, literal, value):
    if road == "update":
        typed.execute("INSERT INTO t (_key) VALUES ('x')")
    before = {k: typed.get(k) for k in typed.all_slugs()}
    with pytest.raises(OSError) as e:
        write_row(typed, road, column, literal, value)
    assert f"field '{column}': expected {KINDS[column]}, got " in str(e.value)
    assert {k: typed.get(k) for k in typed.all_slugs()} == before
    assert typed.get_vector("t/x", column) is None


@pytest.mark.parametrize("road", WRITE_ROADS)
@pytest.mark.parametrize("column, literal, value, member, vector", [
    ("v", "[1, 2]", [1, 2], [1.0, 2.0], [1.0, 2.0]),
    ("g", "[13.4, 52.5]", [13.4, 52.5], [13.4, 52.5], None),
    ("j", "[1, 2]", [1, 2], [1, 2], None),
])
def test_a_column_takes_its_own_kind_on_every_write_road(typed, road, column, literal, value, member, vector):
    if road == "update":
        typed.execute("INSERT INTO t (_key) VALUES ('x')")
    assert write_row(typed, road, column, literal, value) == (None if road == "put" else 1)
    assert stored(typed, "t/x").get(column) == member
    assert typed.get_vector("t/x", column) == vector


# A VECTOR column's vector, however written, is read as SELECT shows it on every road.
VECTOR_WRITES = {
    "insert": lambda db: db.execute("INSERT INTO v (_key, e) VALUES ('a', [1, 2])"),
    "insert_bound": lambda db: db.execute("INSERT INTO v (_key, e) VALUES ($1, $2)", ["a", [1, 2]]),
    "update": lambda db: (db.execute("INSERT INTO v (_key, e) VALUES ('a', [5, 6])"),
                          db.execute("UPDATE v SET e = [1, 2] WHERE _key = 'a'")),
    "put": lambda db: db.put("v/a", json.dumps({"_collection": "v", "_key": "a", "e": [1, 2]})),
    "put_many": lambda db: db.put_many([("v/a", json.dumps({"_collection": "v", "_key": "a", "e": [1, 2]}))]),
    "put_vector": lambda db: (db.execute("INSERT INTO v (_key) VALUES ('a')"), db.put_vector("v/a", "e", [1, 2])),
}


def vector_table(write):
    def fill(db):
        db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR)")
        db.execute("INSERT INTO v (_key) VALUES ('z')")
        VECTOR_WRITES[write](db)
    return fill


@pytest.mark.parametrize("open_", ["memory", "path", "reopen", "paged", "read_only"])
@pytest.mark.parametrize("write", list(VECTOR_WRITES))
@pytest.mark.parametrize("sql, params, want", [
    ("SELECT _key, e FROM v WHERE _key = 'a'", None, [{"_key": "a", "e": [1.0, 2.0]}]),
    ("SELECT _key FROM v WHERE e = [1, 2]", None, [{"_key": "a"}]),
    ("SELECT _key FROM v WHERE e = $1", [[1, 2]], [{"_key": "a"}]),
    ("SELECT COUNT(e) AS n FROM v", None, [{"n": 1}]),
    ("SELECT e, COUNT(*) AS n FROM v GROUP BY e ORDER BY n", None, [{"e": None, "n": 1}, {"e": [1, 2], "n": 1}]),
    ("SELECT a._key FROM MATCH (a:v) WHERE a.e = [1,2]", None, [{"a._key": "a"}]),
    ("SELECT a.e FROM MATCH (a:v) WHERE a._key = 'a'", None, [{"a.e": [1.0, 2.0]}]),
    ("SELECT _key FROM v WHERE VECTOR_NEAR(e, [1, 2], 5)", None, [{"_key": "a"}]),
    ("SELECT x._key, a.e FROM v AS x, MATCH (a:v) WHERE x._key = 'z' AND a.e = [1, 2]", None,
     [{"x._key": "z", "a.e": [1.0, 2.0]}]),
    ("SELECT _key, CASE WHEN e = [1, 2] THEN 'y' ELSE 'n' END AS c FROM v ORDER BY _key", None,
     [{"_key": "a", "c": "y"}, {"_key": "z", "c": "n"}]),
    ("UPDATE v SET n = 1 WHERE e = [1, 2]", None, 1),
    ("DELETE FROM v WHERE e = [1.0, 2.0]", None, 1),
])
def test_a_vector_column_reads_as_select_shows_it_on_every_road(tmp_path, open_, write, sql, params, want):
    if open_ == "read_only" and isinstance(want, int):
        pytest.skip("a read-only open takes no UPDATE or DELETE")
    db = open_road(open_, tmp_path, vector_table(write))
    assert (db.execute(sql) if isinstance(want, int) else rows(db, sql, params)) == want


@pytest.mark.parametrize("open_", ["memory", "path", "reopen"])
def test_setting_a_vector_column_to_null_is_refused_and_keeps_the_row(tmp_path, open_):
    db = open_road(open_, tmp_path, vector_table("insert"))
    before = db.get("v/a")
    nulled = "column 'e' is VECTOR: a null cannot remove its stored vector"
    for write in (lambda: db.execute("UPDATE v SET e = NULL"),
                  lambda: db.execute("UPDATE v SET e = $1 WHERE _key = 'a'", [None]),
                  lambda: db.put("v/a", json.dumps({"_collection": "v", "_key": "a", "e": None})),
                  lambda: db.put_many([("v/a", json.dumps({"_collection": "v", "_key": "a", "e": None}))]),
                  lambda: db.execute("INSERT INTO v (_key, e) VALUES ('a', NULL)"),
                  lambda: db.execute("INSERT INTO v (_key, e) VALUES ($1, $2), ('b', NULL)", ["a", None])):
        with pytest.raises(OSError, match=nulled):
            write()
    assert db.get("v/a") == before
    assert rows(db, "SELECT _key, e FROM v WHERE VECTOR_NEAR(e, [1, 2], 5)") == [{"_key": "a", "e": [1.0, 2.0]}]
    assert rows(db, "SELECT COUNT(*) AS n FROM v WHERE e IS NULL") == [{"n": 1}]
    # A write that leaves the column out replaces the row but not its vector, which every road
    # still reads.
    for replace in (lambda: db.put("v/a", json.dumps({"_collection": "v", "_key": "a", "n": 1})),
                    lambda: db.put_many([("v/a", json.dumps({"_collection": "v", "_key": "a", "n": 2}))]),
                    lambda: db.execute("INSERT INTO v (_key, n) VALUES ('a', 3)"),
                    lambda: db.execute("INSERT INTO v (_key, n) VALUES ('b', 1), ('a', 4)")):
        replace()
        assert rows(db, "SELECT _key FROM v WHERE e = [1, 2]") == [{"_key": "a"}]
        assert rows(db, "SELECT a.e FROM MATCH (a:v) WHERE a._key = 'a'") == [{"a.e": [1.0, 2.0]}]


def test_renaming_a_vector_column_that_holds_vectors_is_refused(db):
    # The member moved while the vector stayed under the old name: VECTOR_NEAR(f) found nothing.
    db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR, w VECTOR)")
    db.execute("INSERT INTO v (_key, e) VALUES ('a', [1, 2])")
    with pytest.raises(OSError, match="cannot rename column 'e' to 'f': the row 'v/a' holds a vector"):
        db.execute("ALTER TABLE v RENAME COLUMN e TO f")
    assert rows(db, "SELECT _key, e FROM v WHERE VECTOR_NEAR(e, [1, 2], 1)") == [{"_key": "a", "e": [1.0, 2.0]}]
    db.execute("ALTER TABLE v RENAME COLUMN w TO x")  # no row holds a vector of w
    assert db.schema_ddl("v") == "CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR, x VECTOR)"


@pytest.mark.parametrize("road", WRITE_ROADS + ["update_bound"])
@pytest.mark.parametrize("column, text, value", [
    ("g", "[13.4, 52.5]", [13.4, 52.5]),
    ("g", ' {"type": "Point", "coordinates": [1, 2]} ', {"type": "Point", "coordinates": [1, 2]}),
    ("j", "[1, 2]", [1, 2]),
    ("j", '{"a": [1]}', {"a": [1]}),
])
def test_a_quoted_json_text_in_a_geo_or_json_column_is_read_on_every_write_road(typed, road, column, text, value):
    if road.startswith("update"):
        typed.execute("INSERT INTO t (_key) VALUES ('x')")
    if road == "update_bound":
        assert typed.execute(f"UPDATE t SET {column} = $1 WHERE _key = 'x'", [text]) == 1
    else:
        write_row(typed, road, column, "'" + text + "'", text)
    # A JSON column keeps the string put gives; a GEO column holds no text.
    assert stored(typed, "t/x")[column] == (text if column == "j" and road.startswith("put") else value)
    assert typed.get_vector("t/x", column) is None


@pytest.mark.parametrize("road", WRITE_ROADS)
@pytest.mark.parametrize("column, literal, value, words", [
    ("i", "1e20", 1e20, "field 'i': 1e+20 is beyond the range of Integer"),
    ("i", "-1e19", -1e19, "field 'i': -1e+19 is beyond the range of Integer"),
    ("i", "9223372036854775808", 2**64 - 1, "is beyond the range of Integer"),
    ("ts", "1e20", 1e20, "field 'ts': 1e+20 is beyond the range of Timestamptz"),
    ("ts", "-1e12", -1e12, "field 'ts': -1000000000000.0 is beyond the range of Timestamptz"),
])
def test_a_number_beyond_its_column_kind_is_refused_on_every_write_road(typed, road, column, literal, value, words):
    if road == "update":
        typed.execute("INSERT INTO t (_key) VALUES ('x')")
    before = {k: typed.get(k) for k in typed.all_slugs()}
    # A bound int past 64 bits is the binding's refusal; up to 2^64 - 1 it reaches the column.
    bound = road == "insert_bound" and isinstance(value, int) and not -(2**63) <= value < 2**64
    with pytest.raises(OverflowError if bound else OSError) as e:
        if road == "insert_bound":
            typed.execute(f"INSERT INTO t (_key, {column}) VALUES ($1, $2)", ["x", value])
        else:
            write_row(typed, road, column, literal, value)
    if not bound:
        assert words in str(e.value)
    assert {k: typed.get(k) for k in typed.all_slugs()} == before
    # The ends of each range are taken.
    assert typed.execute("INSERT INTO t (_key, i, ts) VALUES ($1, $2, $3)", ["e", -(2**53), 253402300799]) == 1
    assert typed.execute("INSERT INTO t (_key, i, ts) VALUES ($1, $2, $3)", ["f", 2**53, -62167219200]) == 1


def test_put_and_put_many_hold_the_declaration(db):
    db.execute("CREATE TABLE t (first TEXT, n INTEGER, full TEXT GENERATED ALWAYS AS (UPPER(first)))")
    bad = json.dumps({"_collection": "t", "first": "al", "n": "abc"})
    for call in (lambda: db.put("t/a", bad), lambda: db.put_many([("t/a", bad)])):
        with pytest.raises(OSError, match="field 'n': expected Integer, got \"abc\""):
            call()
    with pytest.raises(OSError, match=re.escape("pairs[1] ('t/c'): invalid value: field 'n'")):
        db.put_many([("t/b", json.dumps({"_collection": "t", "n": 1})), ("t/c", bad)])
    # The pair before the refused one goes with the batch, as for every refusal of put_many.
    assert db.all_slugs() == []
    db.put("t/a", json.dumps({"_collection": "t", "first": "al", "n": 2}))
    db.put_many([("t/b", json.dumps({"_collection": "t", "first": "bo", "n": 3}))])
    db.begin_bulk()
    db.put("t/c", json.dumps({"_collection": "t", "first": "cy", "n": 4}))
    db.end_bulk()
    assert [stored(db, f"t/{k}")["full"] for k in "abc"] == ["AL", "BO", "CY"]
    assert [json.loads(h.payload) for h in db.query("SELECT SUM(n) AS s FROM t")] == [{"s": 9}]
    # A document read back is written again as it is; a payload of no declared table is free.
    before = db.get("t/a")
    db.put("t/a", before)
    assert stored(db, "t/a")["full"] == "AL"
    db.put("loose/1", json.dumps({"_collection": "loose", "n": "abc"}))


@pytest.fixture
def generated(db):
    db.execute("CREATE TABLE u (first TEXT, full TEXT GENERATED ALWAYS AS (UPPER(first)))")
    db.execute("INSERT INTO u (_key, first) VALUES ('a', 'al')")
    return db


@pytest.mark.parametrize("write", [
    lambda db: db.execute("INSERT INTO u (_key, first, full) VALUES ('bo', 'bo', 'HACK')"),
    lambda db: db.execute("INSERT INTO u (_key, first, full) VALUES ($1, $2, $3)", ["bo", "bo", "HACK"]),
    lambda db: db.execute("UPDATE u SET full = 'HACK' WHERE _key = 'a'"),
    lambda db: db.execute("UPDATE u SET first = 'cy', full = 'AL'"),
    lambda db: db.put("u/bo", json.dumps({"_collection": "u", "first": "bo", "full": "HACK"})),
    lambda db: db.put_many([("u/bo", json.dumps({"_collection": "u", "first": "bo", "full": "HACK"}))]),
], ids=["insert", "insert_bound", "update", "update_stale", "put", "put_many"])
def test_a_written_generated_column_is_refused(generated, write):
    before = {k: generated.get(k) for k in generated.all_slugs()}
    with pytest.raises(OSError) as e:
        write(generated)
    assert "column 'full' is generated: its value is computed from the row and cannot be written" in str(e.value)
    assert {k: generated.get(k) for k in generated.all_slugs()} == before


def test_a_generated_column_given_its_own_value_is_written(generated):
    assert generated.execute("INSERT INTO u (_key, first, full) VALUES ('b', 'bo', 'BO')") == 1
    assert generated.execute("UPDATE u SET first = 'cy', full = 'CY' WHERE _key = 'a'") == 1
    assert [stored(generated, k)["full"] for k in ("u/a", "u/b")] == ["CY", "BO"]


NO_TEXT = "computes a text: declare it TEXT, not INTEGER"
CLOCK = "which the store stamps after the generated columns are computed"


# Of a type that holds no text, or reading a clock the store stamps after it: no row could fill it.
@pytest.mark.parametrize("sql, message", [
    ("CREATE TABLE w (first TEXT, full INTEGER GENERATED ALWAYS AS (UPPER(first)))", f"'full' {NO_TEXT}"),
    ("ALTER TABLE u ADD COLUMN n INTEGER GENERATED ALWAYS AS (UPPER(first))", f"'n' {NO_TEXT}"),
    ("ALTER TABLE u ALTER COLUMN full TYPE INTEGER", f"'full' {NO_TEXT}"),
    ("CREATE TABLE w (g TEXT GENERATED ALWAYS AS (CONCAT(_created_unix, '!')))", f"'g' reads '_created_unix', {CLOCK}"),
    ("CREATE TABLE w (a TEXT, g TEXT GENERATED ALWAYS AS (COALESCE(a, LOWER(_updated_unix))))",
     f"'g' reads '_updated_unix', {CLOCK}"),
    ("ALTER TABLE u ADD COLUMN g TEXT GENERATED ALWAYS AS (CONCAT(first, _updated_unix))",
     f"'g' reads '_updated_unix', {CLOCK}"),
    ("CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT GENERATED ALWAYS AS (UPPER(_id)), s TEXT)", f"'a' reads '_id', {CLOCK}"),
    ("ALTER TABLE u ADD COLUMN g TEXT GENERATED ALWAYS AS (CONCAT(first, _id))", f"'g' reads '_id', {CLOCK}"),
])
def test_a_generated_column_no_row_could_fill_is_refused(generated, sql, message):
    before = (generated.schema_ddl("u"), generated.schema_ddl("w"))
    assert refused(generated, sql) == f"invalid value: generated column {message}"
    assert (generated.schema_ddl("u"), generated.schema_ddl("w")) == before
    assert generated.execute("INSERT INTO u (_key, first) VALUES ('b', 'bo')") == 1


@pytest.mark.parametrize("sql", [
    "CREATE TABLE u (_key INTEGER PRIMARY KEY)",
    "CREATE TABLE u (_key REAL, a TEXT)",
    "ALTER TABLE k ADD _key INTEGER PRIMARY KEY",
    "ALTER TABLE t ALTER COLUMN _key TYPE INTEGER",
])
def test_a_key_column_of_another_type_than_text_is_refused(typed, sql):
    typed.execute("CREATE INDEX ON k USING btree (n)")
    before = (typed.schema_ddl("t"), typed.schema_ddl("k"), typed.schema_ddl("u"))
    assert refused(typed, sql) == "invalid value: the _key column is TEXT: a row's key is the text of its slug after the collection"
    assert (typed.schema_ddl("t"), typed.schema_ddl("k"), typed.schema_ddl("u")) == before


def test_undeclared_fields_are_not_checked(typed):
    assert typed.execute("INSERT INTO t (_key, other) VALUES ('a', 'anything')") == 1


def test_uuid_defaults_fill_missing_fields_only(db):
    db.execute(
        f"CREATE TABLE docs (ref TEXT DEFAULT UUIDV5('{DNS}', 'quendal'), tag TEXT DEFAULT UUIDV4(), body TEXT)"
    )
    db.execute("INSERT INTO docs (_key, body) VALUES ('a', 'x'), ('b', 'y')")
    db.execute("INSERT INTO docs (_key, ref, tag) VALUES ('c', 'mine', NULL)")
    a, b, c = (stored(db, f"docs/{k}") for k in "abc")
    assert a["ref"] == b["ref"] == str(uuid.uuid5(uuid.NAMESPACE_DNS, "quendal"))
    assert uuid.UUID(a["tag"]).version == 4 and a["tag"] != b["tag"]
    # Values given, even null, are kept.
    assert c["ref"] == "mine" and c["tag"] is None


def test_uuid4_key_default_makes_the_key(db):
    db.execute("CREATE TABLE notes (body TEXT)")
    assert db.execute("INSERT INTO notes (body) VALUES ('a'), ('b')") == 2
    slugs = sorted(db.all_slugs())
    assert len(slugs) == 2
    for slug in slugs:
        d = stored(db, slug)
        assert slug == f"notes/{d['_key']}" == d["_id"]
        assert uuid.UUID(d["_key"]).version == 4


def test_now_default_fills_timestamptz_time_columns(db):
    db.execute("CREATE TABLE ev (name TEXT, seen_at TIMESTAMPTZ, tick_time INTEGER)")
    db.execute("INSERT INTO ev (_key, name) VALUES ('a', 'x')")
    db.execute("INSERT INTO ev (_key, seen_at) VALUES ('b', '2024-01-01T00:00:00Z')")
    a, b = stored(db, "ev/a"), stored(db, "ev/b")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+00:00", a["seen_at"])
    assert "tick_time" not in a
    assert b["seen_at"] == "2024-01-01T00:00:00+00:00"  # a time is held as its instant in UTC


@pytest.mark.parametrize("insert, params", [
    ("INSERT INTO t (_key) VALUES ('z')", None),
    ("INSERT INTO t (_key) VALUES ($1)", ["z"]),
    ("INSERT INTO t (_key, n) VALUES ('z', 1), ('y', 2)", None),
])
def test_a_time_name_does_not_stamp_a_column_of_another_type(db, insert, params):
    db.execute("CREATE TABLE t (start_time TEXT, made_at INTEGER, n REAL)")
    db.execute(insert, params) if params else db.execute(insert)
    z = stored(db, "t/z")
    assert "start_time" not in z and "made_at" not in z
    assert db.schema_ddl("t") == (
        "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), start_time TEXT, made_at INTEGER, n REAL)"
    )


def test_a_time_column_altered_to_timestamptz_is_stamped(db):
    db.execute("CREATE TABLE t (made_at TEXT)")
    db.execute("ALTER TABLE t ALTER COLUMN made_at TYPE TIMESTAMPTZ")
    db.execute("INSERT INTO t (_key) VALUES ('z')")
    assert stored(db, "t/z")["made_at"].endswith("+00:00")


def test_generated_columns_see_earlier_generated_values(db):
    db.execute(
        "CREATE TABLE p (first TEXT, last TEXT, "
        "full TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', first, last)), "
        "shout TEXT GENERATED ALWAYS AS (UPPER(full)))"
    )
    db.execute("INSERT INTO p (_key, first, last) VALUES ('a', 'Ada', 'King')")
    d = stored(db, "p/a")
    assert (d["full"], d["shout"]) == ("Ada King", "ADA KING")


# ---------------------------------------------------------------- index statements


def test_index_statements_counts_and_messages(db):
    db.execute("CREATE TABLE t (a INTEGER, b TEXT)")
    assert db.execute("CREATE INDEX i ON t USING HASH (a, b)") == 1
    assert db.execute("CREATE INDEX j ON t USING btree (a)") == 1
    assert db.execute("REINDEX ON t USING btree (a)") == 1
    assert db.execute("DROP INDEX ON t USING btree (a)") == 1
    assert db.execute("DROP INDEX IF EXISTS ON t USING BTREE (a)") == 0
    assert refused(db, "DROP INDEX ON t USING btree (a)") == "invalid value: index on 'a' does not exist for table 't'"
    assert db.execute("DROP INDEX ON t USING hash (b)") == 1


def test_create_index_on_undeclared_collection_declares_it_without_columns(db):
    db.put("pets/1", json.dumps({"_collection": "pets", "_key": "1", "name": "Rex"}))
    assert db.execute("CREATE INDEX n ON pets USING btree (name)") == 1
    # `CREATE TABLE pets ()` would not parse: the index's name is all there is to show.
    assert db.schema_ddl("pets") == "CREATE INDEX n ON pets USING btree (name)"
    assert db.execute("DROP INDEX ON pets USING btree (name)") == 1
    assert db.schema_ddl("pets") is None


# ---------------------------------------------------------------- DROP TABLE


def test_drop_table_removes_nodes_edges_and_schema(db):
    db.execute("CREATE TABLE t (a INTEGER)")
    db.execute("INSERT INTO t (_key, a) VALUES ('1', 1), ('2', 2), ('3', 3)")
    db.put("o/1", json.dumps({"_collection": "o", "_key": "1"}))
    db.link("t/1", "o/1", "knows")
    db.link("o/1", "t/2", "knows")
    assert db.execute("DROP TABLE t") == 3
    assert db.all_slugs() == ["o/1"]
    assert db.edge_count() == 0 and db.edges_from("o/1") == []
    assert db.schema_ddl("t") is None
    assert [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")] == ["o"]


def test_drop_table_of_undeclared_populated_collection(db):
    db.put("c/1", json.dumps({"_collection": "c", "_key": "1"}))
    assert db.execute("DROP TABLE c") == 1
    assert db.node_count() == 0


def test_drop_table_of_declared_empty_table(db):
    db.execute("CREATE TABLE e (a TEXT)")
    assert db.execute("DROP TABLE e") == 0
    assert db.schema_ddl("e") is None
    assert refused(db, "DROP TABLE e") == "invalid value: table 'e' does not exist"
    assert db.execute("DROP TABLE IF EXISTS e") == 0


def test_drop_table_inside_a_transaction(db):
    db.execute("CREATE TABLE t (a INTEGER)")
    db.execute("INSERT INTO t (_key, a) VALUES ('1', 1), ('2', 2)")
    db.execute("BEGIN")
    assert db.execute("DROP TABLE t") is None
    assert db.execute("INSERT INTO t (_key, a) VALUES ('3', 3)") is None
    assert db.node_count() == 2
    assert db.execute("COMMIT") == 3
    assert db.all_slugs() == ["t/3"]
    assert db.schema_ddl("t") is None


# ---------------------------------------------------------------- ALTER TABLE


@pytest.fixture
def people(db):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
    db.execute("INSERT INTO people (_key, name, age) VALUES ('a', 'Ann', 30), ('b', 'Bo', 41)")
    db.execute("INSERT INTO people (_key, name) VALUES ('c', 'Cy')")
    return db


def test_add_column_fills_the_rows_and_keeps_their_other_members(people):
    before = {k: stored(people, k) for k in people.all_slugs()}
    assert people.execute("ALTER TABLE people ADD COLUMN tag TEXT DEFAULT UUIDV4()") == 3
    after = {k: stored(people, k) for k in people.all_slugs()}
    assert {k: {m: v for m, v in d.items() if m != "tag"} for k, d in after.items()} == before
    assert len({uuid.UUID(d["tag"]) for d in after.values()}) == 3
    people.execute("INSERT INTO people (_key) VALUES ('d')")
    assert uuid.UUID(stored(people, "people/d")["tag"])
    assert people.schema_ddl("people").endswith(", tag TEXT DEFAULT UUIDV4())")


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("declare", [
    "ALTER TABLE ev ADD COLUMN created_at TIMESTAMPTZ",
    "CREATE TABLE ev (_key TEXT PRIMARY KEY, name TEXT, created_at TIMESTAMPTZ)",
], ids=["add column", "create table"])
def test_a_time_column_declared_over_rows_leaves_them_as_they_are(tmp_path, road, declare):
    # ADD COLUMN wrote the ALTER's clock time into every row already there, where CREATE TABLE
    # over the same rows left them without it: only a new row takes the time its name gives.
    stamped = {}

    def fill(db):
        if declare.startswith("ALTER"):
            db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, name TEXT)")
            db.execute("INSERT INTO ev (_key, name) VALUES ('a', 'x')")
        else:
            db.put("ev/a", json.dumps({"_collection": "ev", "_key": "a", "name": "x"}))
        stamped["before"] = stored(db, "ev/a")
        assert db.execute(declare) in (0, 1)
        db.execute("INSERT INTO ev (_key, name) VALUES ('b', 'y')")
        stamped["b"] = stored(db, "ev/b")["created_at"]

    db = open_road(road, tmp_path, fill)
    assert stored(db, "ev/a") == stamped["before"]
    assert stored(db, "ev/b")["created_at"] == stamped["b"] and stamped["b"].endswith("+00:00")
    assert [h.slug for h in db.query("SELECT _key FROM ev WHERE created_at IS NULL")] == ["ev/a"]
    db.close()


def test_drop_column_rewrites_only_documents_that_hold_it(people):
    stamps = {k: stored(people, k)["_updated_unix"] for k in people.all_slugs()}
    assert people.execute("ALTER TABLE people DROP COLUMN age") == 2
    for k in people.all_slugs():
        d = stored(people, k)
        assert "age" not in d and d["_updated_unix"] == stamps[k]
    assert "age" not in people.schema_ddl("people")
    # The column is no longer checked.
    assert people.execute("INSERT INTO people (_key, age) VALUES ('x', 'old')") == 1


def test_rename_column_moves_values_and_the_check(people):
    assert people.execute("ALTER TABLE people RENAME COLUMN age TO years") == 2
    assert stored(people, "people/a")["years"] == 30 and "age" not in stored(people, "people/a")
    assert "age" not in stored(people, "people/c") and "years" not in stored(people, "people/c")
    assert refused(people, "INSERT INTO people (_key, years) VALUES ('z', 'x')").startswith(
        "invalid value: field 'years': expected Integer"
    )
    rows = people.query("SELECT name FROM people WHERE years > 35")
    assert [json.loads(h.payload)["name"] for h in rows] == ["Bo"]


@pytest.mark.parametrize("index", [None, "btree", "hash"])
def test_rename_column_onto_a_member_the_documents_hold_is_refused(tmp_path, index):
    path = str(tmp_path / "d")
    db = DB(path)
    db.execute("CREATE TABLE z (a TEXT, nm TEXT)")
    if index:
        db.execute(f"CREATE INDEX ON z USING {index} (nm)")
    db.put("z/1", json.dumps({"_collection": "z", "a": "x", "b": "keepme"}))
    db.put("z/2", json.dumps({"_collection": "z", "name": "echo"}))
    db.execute("INSERT INTO z (_key, nm) VALUES ('3', 'foxtrot')")
    before = {k: db.get(k) for k in db.all_slugs()}
    for old, new, holder in [("a", "b", "z/1"), ("nm", "name", "z/2")]:
        assert refused(db, f"ALTER TABLE z RENAME COLUMN {old} TO {new}") == (
            f"invalid value: cannot rename column '{old}' to '{new}': the document '{holder}' of 'z' "
            f"already holds a member '{new}'")
    # Refused again when the log replays, and after a checkpoint; the indexes read the documents.
    for step in ["live", "reopen", "compact"]:
        if step != "live":
            if step == "compact":
                db.compact()
            db.close()
            db = DB(path)
        assert {k: db.get(k) for k in db.all_slugs()} == before
        assert [h.slug for h in db.query("SELECT _key FROM z WHERE name = 'echo'")] == ["z/2"]
        assert [h.slug for h in db.query("SELECT _key FROM z WHERE nm = 'foxtrot'")] == ["z/3"]
    db.close()


def reopened(db, path, road):
    """`db` on `path` as `road` leaves it: live, or closed and opened again (after a checkpoint
    for compact, open_paged and open_read_only)."""
    if road == "live":
        return db
    if road in ("compact", "open_paged", "open_read_only"):
        db.compact()
    db.close()
    return {"open_paged": DB.open_paged, "open_read_only": DB.open_read_only}.get(road, DB)(path)


@pytest.mark.parametrize("road", ["live", "reopen", "compact", "open_paged"])
@pytest.mark.parametrize("declaration, held", [
    ("CREATE INDEX ix ON p USING btree (nm)", True),
    ("CREATE INDEX ix ON p USING hash (nm)", True),
    ("CREATE INDEX ix ON p USING btree (other)", True),
    ("CREATE INDEX ix ON p USING btree (nm)", False),
    ("CREATE TABLE p (other TEXT)", True),
])
def test_rename_column_of_a_member_no_column_declares(tmp_path, declaration, held, road):
    path = str(tmp_path / "d")
    db = DB(path)
    db.put("p/e", json.dumps({"_collection": "p", "nm": "echo"} if held else {"_collection": "p"}))
    db.execute(declaration)
    assert refused(db, "ALTER TABLE p RENAME COLUMN zz TO name") == "invalid value: column 'zz' does not exist in 'p'"
    assert refused(db, "ALTER TABLE p RENAME COLUMN nm TO nm") == "invalid value: column 'nm' already exists in 'p'"
    ddl = db.schema_ddl("p")
    assert db.execute("ALTER TABLE p RENAME COLUMN nm TO name") == int(held)
    db = reopened(db, path, road)
    db.put("p/f", json.dumps({"_collection": "p", "name": "foxtrot"}))
    for value, keys in [("echo", ["e"] if held else []), ("foxtrot", ["f"])]:
        for member, want in [("name", keys), ("nm", [])]:
            select = f"SELECT _key AS k FROM p WHERE {member} = '{value}'"
            match = f"SELECT a._key AS k FROM MATCH (a:p) WHERE a.{member} = '{value}'"
            for hits in (db.query(select), db.query_prepared(db.prepare(select), []), db.query(match)):
                assert [json.loads(h.payload)["k"] for h in hits] == want
    assert "nm" not in db.get("p/e")
    # An index's name follows its field.
    assert db.schema_ddl("p") == (ddl and ddl.replace("(nm)", "(name)"))
    db.close()


def doc(key, **members):
    return f"p/{key}", json.dumps({"_collection": "p", "_key": key, **members})


def p_vector_table(db):
    db.execute("CREATE TABLE p (n TEXT, emb VECTOR)")
    db.execute("INSERT INTO p (_key, n, emb) VALUES ('a', 'x', [1, 2])")


def p_vector_by_put_many(db):
    db.execute("CREATE TABLE p (n TEXT, emb VECTOR)")
    db.put_many([doc("a", n="1", emb=[1, 2])])


def p_put_vector(*members_then):
    """Rows put with `members`, then the vector [1, 2] put under the undeclared `emb`."""
    def fill(db):
        for step in members_then:
            step(db) if callable(step) else db.put(*doc("a", **step))
        db.put_vector("p/a", "emb", [1, 2])
    return fill


def view_of_vectors(db):
    db.put("src/a", json.dumps({"_collection": "src", "_key": "a", "n": 1, "emb": [1, 2]}))
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n, emb FROM src")
    db.put("src/a", json.dumps({"_collection": "src", "_key": "a", "n": 2}))  # the source row loses emb


HELD = "the row 'p/a' holds a vector, which the store keeps under 'emb'"
NULLED = "column 'emb' is VECTOR: a null cannot remove its stored vector"
DRIFT = "the document 'p/a' of 'p' does not fit the declaration: field 'emb': the row holds the vector [1.0,2.0], its member is "


# A row's vector under `emb` and its member `emb` say the same on every write and ALTER: what
# would part them is refused, naming the row, or the write keeps both.
@pytest.mark.parametrize("road", ["memory", "live", "reopen", "compact", "open_paged"])
@pytest.mark.parametrize("fill, action, refusal, want", [
    (p_vector_by_put_many, lambda db: db.put_many([doc("b", n="0"), doc("a", n="2", emb=None)]),
     "pairs[1] ('p/a'): invalid value: " + NULLED, {"p/a": ([1.0, 2.0], [1.0, 2.0]), "p/b": (None, None)}),
    (p_vector_by_put_many, lambda db: db.put_many([doc("a", n="2")]),
     None, {"p/a": ([1.0, 2.0], [1.0, 2.0])}),
    (view_of_vectors, lambda db: db.execute("REFRESH MATERIALIZED VIEW v"), None, {"v/a": (None, None)}),
    (p_vector_table, lambda db: db.execute("ALTER TABLE p ALTER COLUMN emb TYPE TEXT"),
     "cannot change column 'emb' to TEXT: " + HELD, {"p/a": ([1.0, 2.0], [1.0, 2.0])}),
    (p_put_vector(lambda db: db.execute("CREATE TABLE p (nm TEXT)"), {"nm": "echo"}),
     lambda db: db.execute("ALTER TABLE p RENAME COLUMN nm TO emb"),
     "cannot rename column 'nm' to 'emb': " + HELD, {"p/a": (None, [1.0, 2.0])}),
    (p_put_vector({"nm": "echo"}, lambda db: db.execute("CREATE INDEX ON p USING btree (nm)")),
     lambda db: db.execute("ALTER TABLE p RENAME COLUMN nm TO emb"),
     "cannot rename column 'nm' to 'emb': " + HELD, {"p/a": (None, [1.0, 2.0])}),
    (p_vector_table, lambda db: db.execute("ALTER TABLE p DROP COLUMN emb"),
     "cannot drop column 'emb': " + HELD, {"p/a": ([1.0, 2.0], [1.0, 2.0])}),
    (p_put_vector({"n": "x"}), lambda db: db.execute("CREATE TABLE p (n TEXT, emb VECTOR)"),
     DRIFT + "absent", {"p/a": (None, [1.0, 2.0])}),
    (p_put_vector({"n": "x", "emb": [9, 9]}), lambda db: db.execute("CREATE TABLE p (n TEXT, emb VECTOR)"),
     DRIFT + "[9,9]", {"p/a": ([9, 9], [1.0, 2.0])}),
    (p_put_vector(lambda db: db.execute("CREATE TABLE p (n TEXT)"), {"n": "x"}),
     lambda db: db.execute("ALTER TABLE p ADD COLUMN emb VECTOR"),
     DRIFT + "absent", {"p/a": (None, [1.0, 2.0])}),
    (p_put_vector(lambda db: db.execute("CREATE TABLE p (n TEXT)"), {"n": "x"}),
     lambda db: db.execute("ALTER TABLE p ADD COLUMN emb TEXT"),
     "the document 'p/a' of 'p' does not fit the declaration: field 'emb': expected Text, got a vector",
     {"p/a": (None, [1.0, 2.0])}),
    (lambda db: (p_vector_table(db), db.execute("INSERT INTO p (_key, n) VALUES ('b', 'y')")),
     lambda db: db.execute("UPDATE p SET emb = NULL WHERE _key = 'b'"),
     None, {"p/a": ([1.0, 2.0], [1.0, 2.0]), "p/b": (None, None)}),
    (lambda db: (p_vector_table(db), db.execute("INSERT INTO p (_key, n) VALUES ('b', 'y')")),
     lambda db: db.execute("UPDATE p SET emb = $1", [None]),
     NULLED, {"p/a": ([1.0, 2.0], [1.0, 2.0]), "p/b": (None, None)}),
], ids=["put_many null", "put_many leaves out", "view refresh", "alter type", "rename onto vectors",
        "rename onto vectors, index table", "drop column", "create over put_vector", "create over another member",
        "add column over put_vector", "add text column over put_vector", "set null without vector", "set null over a vector"])
def test_a_rows_vector_and_its_member_never_drift_apart(tmp_path, road, fill, action, refusal, want):
    path = str(tmp_path / "d")
    db = DB() if road == "memory" else DB(path)
    fill(db)
    if refusal:
        with pytest.raises(OSError) as e:
            action(db)
        assert refusal in str(e.value), str(e.value)
    else:
        action(db)
    if road != "memory":
        db = reopened(db, path, road)
    for slug, (member, vector) in want.items():
        row = stored(db, slug) or {}
        assert (row.get("emb"), db.get_vector(slug, "emb")) == (member, vector), slug
    db.close()


VECTOR_DECLARATIONS = [
    ([], "CREATE TABLE t (_key TEXT PRIMARY KEY, e VECTOR)"),
    (["CREATE TABLE t (_key TEXT PRIMARY KEY, n TEXT)"], "ALTER TABLE t ADD COLUMN e VECTOR"),
    (["CREATE TABLE t (_key TEXT PRIMARY KEY, e JSON)"], "ALTER TABLE t ALTER COLUMN e TYPE VECTOR"),
]
VECTOR_DECLARATION_IDS = ["create table", "add column", "alter type"]


def t_rows_then(before, *rows):
    """A database holding the statements `before`, then the rows (key, e) put."""
    def fill(db):
        for sql in before:
            db.execute(sql)
        for key, e in rows:
            db.put(f"t/{key}", json.dumps({"_collection": "t", "e": e}))
    return fill


# Declaring a VECTOR column over rows makes each row's list its vector, as a write after the
# declaration would: the store holds it, the member holds its 32-bit values.
@pytest.mark.parametrize("road", ["memory", "live", "reopen", "compact", "open_paged", "open_read_only"])
@pytest.mark.parametrize("before, declare", VECTOR_DECLARATIONS, ids=VECTOR_DECLARATION_IDS)
def test_declaring_a_vector_column_makes_each_rows_list_its_vector(tmp_path, road, before, declare):
    path = str(tmp_path / "d")
    db = DB() if road == "memory" else DB(path)
    t_rows_then(before, ("c", [1, 2]), ("f", [0.1, 0.2]))(db)
    db.execute(declare)
    db.put("t/g", json.dumps({"_collection": "t", "e": [0.1, 0.2]}))
    if road != "memory":
        db = reopened(db, path, road)
    assert db.get_vector("t/c", "e") == [1.0, 2.0]
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE VECTOR_NEAR(e, [1, 2], 1)")] == ["c"]
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t ORDER BY e <-> [1, 2] LIMIT 1")] == ["c"]
    assert stored(db, "t/f")["e"] == stored(db, "t/g")["e"] == db.get_vector("t/f", "e") == db.get_vector("t/g", "e")
    db.close()


# A list no vector can be is refused naming its row, and the declaration changes nothing.
@pytest.mark.parametrize("before, declare", VECTOR_DECLARATIONS, ids=VECTOR_DECLARATION_IDS)
@pytest.mark.parametrize("other, why", [
    ([1, 2, 3], "vector field 'e' holds vectors of length 2; a vector of length 3 does not fit"),
    ([1e300, 0], "vector component 1" + "0" * 300 + " does not fit a 32-bit float"),
    ([1, "x"], "field 'e': expected Vector, got [1,\"x\"]"),
], ids=["length", "beyond float", "no number"])
def test_declaring_a_vector_column_refuses_a_list_that_is_no_vector(tmp_path, before, declare, other, why):
    db = DB()
    t_rows_then(before, ("c", [1, 2]), ("d", other))(db)
    ddl = db.schema_ddl("t")
    assert refused(db, declare) == "invalid value: the document 't/d' of 't' does not fit the declaration: " + why
    assert db.schema_ddl("t") == ddl
    assert (db.get_vector("t/c", "e"), stored(db, "t/c")["e"]) == (None, [1, 2])
    db.close()


def test_rename_table_moves_members(people):
    people.link("people/a", "people/b", "knows")
    assert people.execute("ALTER TABLE people RENAME TO folk") == 3
    for k in ("people/a", "people/b", "people/c"):
        assert stored(people, k)["_collection"] == "folk"
    assert [json.loads(h.payload)["name"] for h in people.show("SHOW TABLES")] == ["folk"]
    assert people.schema_ddl("people") is None and people.schema_ddl("folk").startswith("CREATE TABLE folk (")
    assert len(people.query("SELECT * FROM folk")) == 3
    assert people.query("SELECT * FROM people") == []
    assert [e.to_slug for e in people.edges_from("people/a")] == ["people/b"]


def test_alter_column_type_keeps_stored_values(people):
    # The rows must fit the new type: 30 is no TEXT.
    assert refused(people, "ALTER TABLE people ALTER COLUMN age TYPE TEXT").startswith(
        "invalid value: the document 'people/a' of 'people' does not fit the declaration: field 'age'")
    people.execute("DELETE FROM people WHERE age > 0")
    assert people.execute("ALTER TABLE people ALTER COLUMN age TYPE TEXT") == 0
    assert stored(people, "people/c")["name"] == "Cy"
    assert people.execute("INSERT INTO people (_key, age) VALUES ('t', 'thirty')") == 1
    assert refused(people, "INSERT INTO people (_key, age) VALUES ('u', 5)").startswith(
        "invalid value: field 'age': expected Text, got 5"
    )


@pytest.mark.parametrize(
    "sql, message",
    [
        ("ALTER TABLE people ADD COLUMN name TEXT", "column 'name' already exists in 'people'"),
        ("ALTER TABLE people DROP COLUMN nope", "column 'nope' does not exist in 'people'"),
        ("ALTER TABLE people RENAME COLUMN nope TO x", "column 'nope' does not exist in 'people'"),
        ("ALTER TABLE people RENAME COLUMN age TO name", "column 'name' already exists in 'people'"),
        ("ALTER TABLE people RENAME COLUMN age TO age", "column 'age' already exists in 'people'"),
        ("ALTER TABLE people ALTER COLUMN nope TYPE TEXT", "column 'nope' does not exist in 'people'"),
        ("ALTER TABLE people RENAME TO people", "table 'people' already exists"),
        ("ALTER TABLE people RENAME TO other", "table 'other' already exists"),
        ("ALTER TABLE pets RENAME TO people2", "table 'pets' does not exist"),
        ("ALTER TABLE pets RENAME TO loose", "table 'pets' does not exist"),
        ("ALTER TABLE nope DROP COLUMN IF EXISTS x", "table 'nope' does not exist"),
        ("ALTER TABLE people RENAME TO loose", "table 'loose' already exists"),
        # Constraints a column would not keep are refused, not taken and ignored.
        ("ALTER TABLE people ADD c TEXT NOT NULL",
         "NOT NULL is not supported: a column takes null and missing values"),
        ("ALTER TABLE people ADD c TEXT NOT",
         "NOT NULL is not supported: a column takes null and missing values"),
        ("ALTER TABLE people ADD COLUMN id TEXT PRIMARY KEY",
         "PRIMARY KEY is only for the _key column: a table's key is its _key"),
        ("ALTER TABLE people ADD _key TEXT PRIMARY KEY", "column '_key' already exists in 'people'"),
        # A default other than a generated key says why it is refused.
        ("ALTER TABLE people ADD n INTEGER DEFAULT 0",
         "DEFAULT takes only UUIDV4() or UUIDV5(namespace, name), got `Num(0.0)`: a column keeps no other "
         "default value; write the value in each INSERT"),
    ],
)
def test_refused_alter_changes_nothing(people, sql, message):
    people.execute("CREATE TABLE other (x TEXT)")
    people.put("pets/1", json.dumps({"_collection": "pets", "_key": "1"}))
    people.put("loose/1", json.dumps({"_collection": "loose", "_key": "1"}))
    before = ({k: people.get(k) for k in people.all_slugs()}, people.schema_ddl("people"),
              [h.payload for h in people.show("SHOW TABLES")])
    assert refused(people, sql) == "invalid value: " + message
    after = ({k: people.get(k) for k in people.all_slugs()}, people.schema_ddl("people"),
             [h.payload for h in people.show("SHOW TABLES")])
    assert after == before


def test_drop_column_if_exists_of_absent_column(people):
    assert people.execute("ALTER TABLE people DROP COLUMN IF EXISTS nope") == 0


# ---------------------------------------------------------------- schema_ddl


def test_schema_ddl_is_case_sensitive_and_none_without_declaration(db):
    db.execute("CREATE TABLE students (name TEXT, age INTEGER)")
    assert db.schema_ddl("Students") is None
    assert db.schema_ddl("nothing") is None
    db.put("x/1", json.dumps({"_collection": "x", "_key": "1"}))
    assert db.schema_ddl("x") is None


def test_schema_ddl_shows_names_types_keys_and_generated_columns(db):
    db.execute(
        f"CREATE TABLE s (_key TEXT PRIMARY KEY, at_time TIMESTAMPTZ, "
        f"u TEXT DEFAULT UUIDV5('{DNS}', 'n'), g TEXT GENERATED ALWAYS AS (LOWER(u)), "
        "loc GEO, emb VECTOR, ok BOOLEAN, r REAL, j JSON)"
    )
    assert db.schema_ddl("s") == (
        "CREATE TABLE s (_key TEXT PRIMARY KEY, at_time TIMESTAMPTZ, u TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'n'), g TEXT GENERATED ALWAYS AS (LOWER(u)), "
        "loc GEO, emb VECTOR, ok BOOLEAN, r REAL, j JSON)"
    )


def test_schema_ddl_argument_errors(db, closed_db):
    with pytest.raises(TypeError):
        db.schema_ddl(1)
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.schema_ddl("t")


# ---------------------------------------------------------------- a sequence against a model


def test_mixed_schema_sequence_agrees_with_a_dict_model():
    """The same DDL and data statements applied to plain dicts give the same documents."""
    db = DB()
    model = {}  # slug -> document without system fields
    cols = {}  # table -> list of column names

    def run(sql, apply):
        db.execute(sql)
        apply()

    def insert(table, key, **values):
        cols_sql = ", ".join(["_key", *values])
        vals_sql = ", ".join(["'%s'" % key, *(json.dumps(v) if not isinstance(v, str) else f"'{v}'" for v in values.values())])
        run(f"INSERT INTO {table} ({cols_sql}) VALUES ({vals_sql})",
            lambda: model.__setitem__(f"{table}/{key}", {"_collection": table, "_key": key, **values}))

    run("CREATE TABLE a (x REAL, y TEXT)", lambda: cols.__setitem__("a", ["x", "y"]))
    for n in range(6):
        insert("a", str(n), x=n * 1.5, y=f"v{n}")
    insert("a", "6", y="only")

    def drop_x():
        for d in model.values():
            if d["_collection"] == "a":
                d.pop("x", None)

    run("ALTER TABLE a RENAME COLUMN y TO z",
        lambda: [d.__setitem__("z", d.pop("y")) for d in model.values() if "y" in d])
    run("ALTER TABLE a DROP COLUMN x", drop_x)
    insert("a", "7", z="late")
    run("ALTER TABLE a RENAME TO b",
        lambda: [d.__setitem__("_collection", "b") for d in model.values() if d["_collection"] == "a"])
    run("DELETE FROM b WHERE z = 'v3'", lambda: model.pop("a/3"))
    run("UPDATE b SET z = 'upd' WHERE z = 'v1'", lambda: model["a/1"].__setitem__("z", "upd"))

    got = {}
    for slug in db.all_slugs():
        d = stored(db, slug)
        for f in ("_id", "_created_unix", "_updated_unix"):
            d.pop(f)
        got[slug] = d
    assert got == model
    assert sorted(json.loads(h.payload)["z"] for h in db.query("SELECT z FROM b")) == sorted(
        d["z"] for d in model.values()
    )
    db.close()


def nested_lower(depth):
    e = "b"
    for _ in range(depth):
        e = f"LOWER({e})"
    return e


@pytest.mark.parametrize("statement", [
    "CREATE TABLE t (_key TEXT PRIMARY KEY, b TEXT, a TEXT GENERATED ALWAYS AS ({}))",
    "ALTER TABLE t ADD COLUMN a TEXT GENERATED ALWAYS AS ({})",
])
def test_a_generated_column_too_deep_to_read_back_is_refused(tmp_path, statement):
    # 130 nested calls were accepted, then the table's declaration was gone at the next open,
    # or the snapshot written by compact() no longer opened.
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, b TEXT)")
        for depth in (130, 33):
            with pytest.raises(OSError, match="nests more than 32 calls deep"):
                db.execute(statement.format(nested_lower(depth)))
        db.execute("DROP TABLE t") if statement.startswith("CREATE") else None
        db.execute(statement.format(nested_lower(32)))
        db.execute("INSERT INTO t (_key, b) VALUES ('x', 'Hi')")
        ddl = db.schema_ddl("t")
    for compact in (False, True):
        with DB(d) as db:
            assert db.schema_ddl("t") == ddl
            assert json.loads(db.get("t/x"))["a"] == "hi"
            if compact:
                db.compact()


@pytest.mark.parametrize("insert, params", [
    ("INSERT INTO t (_key, body) VALUES ('a', 'new row of t')", None),
    ("INSERT INTO t (_key, body) VALUES ('c', 'fresh'), ('a', 'new row of t')", None),
    ("INSERT INTO t (_key, body) VALUES ($1, $2)", ["a", "new row of t"]),
])
def test_an_insert_into_a_renamed_tables_old_name_leaves_its_rows_alone(db, insert, params):
    # The renamed rows keep their slugs (t/a): the INSERT replaced u's row a.
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, body TEXT)")
    db.execute("INSERT INTO t (_key, body) VALUES ('a', 'kept'), ('b', 'kept too')")
    db.execute("ALTER TABLE t RENAME TO u")
    for _ in range(2):  # the second run takes the statement cache's road
        with pytest.raises(OSError, match="^invalid value: 't/a' is a row of 'u': INSERT INTO t would replace it"):
            db.execute(insert) if params is None else db.execute(insert, params)
    assert sorted(json.loads(h.payload)["body"] for h in db.query("SELECT body FROM u")) == ["kept", "kept too"]
    assert [h.slug for h in db.query("SELECT _key FROM t")] == []
    db.execute("INSERT INTO t (_key, body) VALUES ('z', 'a new row')")
    assert [json.loads(h.payload)["body"] for h in db.query("SELECT body FROM t")] == ["a new row"]


@pytest.mark.parametrize("insert, params", [
    ("INSERT INTO u (_key, body) VALUES ('a', 'new')", None),
    ("INSERT INTO u (_key, body) VALUES ('c', 'fresh'), ('a', 'new')", None),
    ("INSERT INTO u (_key, body) VALUES ($1, $2)", ["a", "new"]),
])
@pytest.mark.parametrize("schema", ["_key TEXT PRIMARY KEY, body TEXT", "body TEXT"])
def test_an_insert_into_a_renamed_table_replaces_its_row_of_that_key(tmp_path, insert, params, schema):
    # u's row keyed a is stored at t/a: the INSERT replaces it rather than add u/a beside it.
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute(f"CREATE TABLE t ({schema})")
        db.execute("INSERT INTO t (_key, body) VALUES ('a', 'old'), ('b', 'kept')")
        db.link("t/b", "t/a", "k")
        db.execute("ALTER TABLE t RENAME TO u")
        for _ in range(2):  # the second run takes the statement cache's road
            db.execute(insert) if params is None else db.execute(insert, params)
        db.execute("MATCH (s:u) WHERE s.body = 'kept' INSERT (s)-[:k2]->(:u {_key: 'a'})")
    with DB(d) as db:
        assert "u/a" not in db.all_slugs() and json.loads(db.get("t/a"))["_id"] == "t/a"
        assert [json.loads(h.payload)["body"] for h in db.query("SELECT body FROM u WHERE _key = 'a'")] == ["new"]
        assert db.execute("UPDATE u SET body = 'set' WHERE _key = 'a'") == 1
        assert [json.loads(h.payload)["n"] for h in db.query(
            "SELECT COUNT(*) AS n FROM MATCH (s:u)-[:k2]->(e:u) WHERE e._key = 'a'")] == [1]


@pytest.mark.parametrize("insert, params, refusal", [
    ("INSERT INTO u (_key, _id, n) VALUES ('a', 't/a', 2)", None, None),
    ("INSERT INTO u (_key, _id, n) VALUES ('c', 'u/c', 3), ('a', 't/a', 2)", None, None),
    ("INSERT INTO u (_key, _id, n) VALUES ($1, $2, $3)", ["a", "t/a", 2], None),
    # The row keyed a is t/a: u/a names no row the INSERT writes.
    ("INSERT INTO u (_key, _id, n) VALUES ('a', 'u/a', 2)", None, "_id \"u/a\" is not the row's slug 't/a'"),
    ("INSERT INTO u (_key, _id, n) VALUES ($1, $2, $3)", ["a", "x/a", 2], "_id \"x/a\" is not the row's slug 't/a'"),
    ("INSERT INTO u (_key, _id, n) VALUES ('c', 't/c', 3)", None, "_id \"t/c\" is not the row's slug 'u/c'"),
])
@pytest.mark.parametrize("road", ["alone", "transaction"])
def test_an_inserts_id_is_checked_against_the_slug_of_the_row_it_replaces(db, insert, params, refusal, road):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("ALTER TABLE t RENAME TO u")
    before = sorted(db.all_slugs())
    run = (lambda: db.execute(insert)) if params is None else (lambda: db.execute(insert, params))
    if road == "transaction":
        db.execute("BEGIN")
        run()
        run = lambda: db.execute("COMMIT")
    if refusal:
        with pytest.raises(OSError, match=refusal):
            run()
        assert sorted(db.all_slugs()) == before and json.loads(db.get("t/a"))["n"] == 1
        return
    run()
    got = {h.slug: json.loads(h.payload) for h in db.query("SELECT * FROM u")}
    assert "u/a" not in got and (got["t/a"]["_id"], got["t/a"]["n"]) == ("t/a", 2)


@pytest.mark.parametrize("insert, params", [
    ("INSERT INTO q (_key, body) VALUES ('1', 'new')", None),
    ("INSERT INTO q (_key, body) VALUES ('2', 'fresh'), ('1', 'new')", None),
    # A table no CREATE TABLE declares: the statement cache's road wrote q/1 and was refused.
    ("INSERT INTO q (_key, body) VALUES ($1, $2)", ["1", "new"]),
])
def test_an_insert_replaces_the_one_row_of_its_key_a_put_left_under_another_slug(db, insert, params):
    # A put no longer joins a second row keyed 1 to q, so the INSERT has one row to replace.
    db.put("p/1", json.dumps({"_collection": "q", "body": "one"}))
    with pytest.raises(OSError, match='table "q" already holds a row keyed "1" \\("p/1"\\)'):
        db.put("r/1", json.dumps({"_collection": "q", "body": "two"}))
    for _ in range(2):  # the second run takes the statement cache's road
        assert (db.execute(insert) if params is None else db.execute(insert, params)) >= 1
    assert "q/1" not in db.all_slugs() and json.loads(db.get("p/1"))["body"] == "new"


# ---------------------------------------------------------------- generated columns and ALTER

NAMES = ("CREATE TABLE p (_key TEXT PRIMARY KEY, first TEXT, last TEXT, "
         "full TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', first, last)), "
         "tag TEXT GENERATED ALWAYS AS (LOWER(COALESCE(last, first))))")


class Names:
    """The table NAMES with one row, in memory or on a directory; reopen() closes and opens
    the directory again (a database in memory stays as it is)."""

    def __init__(self, path):
        self.path = path
        self.db = DB() if path is None else DB(path)
        self.db.execute(NAMES)
        self.db.execute("INSERT INTO p (_key, first, last) VALUES ('a', 'Ann', 'Aho')")

    def reopen(self):
        if self.path is not None:
            self.db.close()
            self.db = DB(self.path)
        return self.db


@pytest.fixture(params=["memory", "directory"])
def names(request, tmp_path):
    n = Names(None if request.param == "memory" else str(tmp_path / "d"))
    yield n
    n.db.close()


def test_rename_column_rewrites_the_generated_columns_that_read_it(names):
    db = names.db
    assert db.execute("ALTER TABLE p RENAME COLUMN last TO surname") == 1
    db.execute("INSERT INTO p (_key, first, surname) VALUES ('b', 'Bo', 'Berg')")
    db = names.reopen()
    db.execute("INSERT INTO p (_key, first, surname) VALUES ('c', 'Cy', 'Cole')")
    for key, full, tag in [("a", "Ann Aho", "aho"), ("b", "Bo Berg", "berg"), ("c", "Cy Cole", "cole")]:
        d = stored(db, f"p/{key}")
        assert (d["full"], d["tag"], d["surname"]) == (full, tag, full.split()[1])


def test_drop_column_read_by_a_generated_column_is_refused(names):
    db = names.db
    before = (db.get("p/a"), db.schema_ddl("p"))
    assert refused(db, "ALTER TABLE p DROP COLUMN last") == (
        "invalid value: column 'last' is read by the generated column 'full' of 'p': drop 'full' first")
    assert refused(db, "ALTER TABLE p DROP COLUMN first").startswith(
        "invalid value: column 'first' is read by the generated column 'full'")
    assert (db.get("p/a"), db.schema_ddl("p")) == before
    db = names.reopen()  # the refused statements are refused again when the log replays
    assert (db.get("p/a"), db.schema_ddl("p")) == before
    db.execute("INSERT INTO p (_key, first, last) VALUES ('b', 'Bo', 'Berg')")
    assert (stored(db, "p/b")["full"], stored(db, "p/b")["tag"]) == ("Bo Berg", "berg")
    # Once no generated column reads it, the column goes.
    db.execute("ALTER TABLE p DROP COLUMN full")
    assert refused(db, "ALTER TABLE p DROP COLUMN last").startswith("invalid value: column 'last' is read by the generated column 'tag'")
    db.execute("ALTER TABLE p DROP COLUMN tag")
    assert db.execute("ALTER TABLE p DROP COLUMN last") == 2


# ---------------------------------------------------------------- names

LONG_TABLE = "c" * 65536  # one byte past what a checkpoint keeps of a table or edge type name
LONG_INDEXED = "f" * 109  # one byte past what an index's file name keeps of a field name

NAME_ROADS = {
    "CREATE TABLE": lambda db, n: db.execute(f'CREATE TABLE "{n}" (_key TEXT PRIMARY KEY)'),
    "RENAME TO": lambda db, n: db.execute(f'ALTER TABLE t RENAME TO "{n}"'),
    "INSERT": lambda db, n: db.execute(f'INSERT INTO "{n}" (_key) VALUES (\'k\')'),
    "put": lambda db, n: db.put("x/1", json.dumps({"_collection": n})),
    "put_many": lambda db, n: db.put_many([("x/1", json.dumps({"_collection": n}))]),
    "CREATE INDEX": lambda db, n: db.execute(f'CREATE INDEX ON t USING btree ("{n}")'),
    "CREATE INDEX on a new table": lambda db, n: db.execute(f'CREATE INDEX ON "{n}" USING btree (v)'),
    "CREATE MATERIALIZED VIEW": lambda db, n: db.execute(f'CREATE MATERIALIZED VIEW "{n}" AS SELECT _key AS id, n FROM t'),
    "ADD COLUMN": lambda db, n: db.execute(f'ALTER TABLE t ADD COLUMN "{n}" TEXT'),
    "RENAME COLUMN": lambda db, n: db.execute(f'ALTER TABLE t RENAME COLUMN n TO "{n}"'),
    "put_vector": lambda db, n: db.put_vector("t/a", n, [1.0, 2.0]),
    "INSERT column": lambda db, n: db.execute(f'INSERT INTO t (_key, "{n}") VALUES (\'z\', 1)'),
    "UPDATE SET": lambda db, n: db.execute(f'UPDATE t SET "{n}" = 1'),
    "CREATE INDEX name": lambda db, n: db.execute(f'CREATE INDEX "{n}" ON t USING btree (n)'),
    "link": lambda db, n: db.link("t/a", "t/b", n),
    "link_many": lambda db, n: db.link_many([("t/a", "t/b", n)]),
    "link_meta": lambda db, n: db.link_meta("t/a", "t/b", n, '{"w":1}'),
    "unlink": lambda db, n: db.unlink("t/a", "t/b", n),
    "unlink_where": lambda db, n: db.unlink_where("t/a", "t/b", n, "{}"),
    "update_edge": lambda db, n: db.update_edge("t/a", "t/b", n, "{}", '{"w":2}'),
}
TABLE_ROADS = ["CREATE TABLE", "RENAME TO", "INSERT", "put", "put_many", "CREATE INDEX on a new table",
               "CREATE MATERIALIZED VIEW"]
EDGE_ROADS = ["link", "link_many", "link_meta", "unlink", "unlink_where", "update_edge"]
NAME_CASES = (
    [(road, "", "table name '' is empty") for road in ["CREATE TABLE", "RENAME TO", "CREATE INDEX on a new table"]]
    + [("CREATE MATERIALIZED VIEW", "", "a materialized view needs a name")]
    + [(road, "", "_collection must be a non-empty string") for road in ["INSERT", "put", "put_many"]]
    + [(road, "a/b", "table name 'a/b' holds a '/'") for road in TABLE_ROADS]
    + [(road, LONG_TABLE, "(65536 bytes) is longer than the 65535 bytes") for road in TABLE_ROADS]
    + [(road, "", "edge type '' is empty") for road in EDGE_ROADS]
    + [(road, LONG_TABLE, "(65536 bytes) is longer than the 65535 bytes") for road in EDGE_ROADS]
    + [(road, "", "field name '' is empty")
       for road in ["CREATE INDEX", "ADD COLUMN", "RENAME COLUMN", "put_vector", "INSERT column", "UPDATE SET"]]
    + [("CREATE INDEX name", "", "index name '' is empty"), ("CREATE INDEX name", "a/b", "index name 'a/b' holds a '/'")]
    + [(road, LONG_INDEXED, "(109 bytes) is longer than the 108 bytes") for road in ["CREATE INDEX", "RENAME COLUMN"]]
)


@pytest.mark.parametrize("road, name, refusal", NAME_CASES)
def test_a_name_the_database_cannot_hold_is_refused_on_every_road(tmp_path, road, name, refusal):
    # Refused before anything is logged: the checkpoint after it, and a reopen, see the rows as
    # they were.
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("CREATE INDEX ON t USING btree (n)")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
        db.link("t/a", "t/b", "k")
        before = [h.payload for h in db.query("SELECT * FROM t")]
        with pytest.raises(OSError, match=re.escape(refusal)):
            NAME_ROADS[road](db, name)
        db.compact()
    with DB(d) as db:
        assert [h.payload for h in db.query("SELECT * FROM t")] == before
        assert [h.payload for h in db.query("SELECT * FROM t WHERE n = 2")] == before[1:]
        assert [e.edge_type for e in db.edges_from("t/a")] == ["k"]


@pytest.mark.parametrize("road", ["CREATE INDEX", "RENAME COLUMN"])
def test_an_indexed_field_name_of_108_bytes_is_kept_through_a_checkpoint(tmp_path, road):
    d = str(tmp_path / "db")
    name = "f" * 108
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("CREATE INDEX ON t USING btree (n)")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
        NAME_ROADS[road](db, name)
        db.compact()
    with DB.open_paged(d) as db:
        assert len(db.query(f"SELECT * FROM t WHERE {name} = 1" if road == "RENAME COLUMN" else "SELECT * FROM t")) == 1


@pytest.mark.parametrize("sql", [
    "CREATE TABLE g (_key TEXT PRIMARY KEY, n TEXT, _collection TEXT GENERATED ALWAYS AS (n) STORED, "
    "_id TEXT GENERATED ALWAYS AS (n) STORED)",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, n TEXT, _collection TEXT GENERATED ALWAYS AS (n) STORED)",
    "CREATE TABLE g (_key TEXT GENERATED ALWAYS AS (LOWER(n)) STORED, n TEXT)",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, _id INTEGER)",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, _collection INTEGER)",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, _id TEXT DEFAULT UUIDV4())",
    "CREATE TABLE g (_updated_unix TEXT)",
    "ALTER TABLE t ADD COLUMN _collection TEXT GENERATED ALWAYS AS (LOWER(s)) STORED",
    "ALTER TABLE t ADD COLUMN _collection INTEGER",
    "ALTER TABLE t ADD COLUMN _collection TEXT",
    "ALTER TABLE t ADD COLUMN _id TEXT",
    "ALTER TABLE t ADD COLUMN _created_unix TIMESTAMPTZ",
    "ALTER TABLE t ADD COLUMN _key TEXT GENERATED ALWAYS AS (s) STORED",
])
def test_a_column_declaring_a_system_member_otherwise_than_the_system_writes_it_is_refused(typed, sql):
    # A generated _collection wrote the row into the table it named; an INTEGER _id refused
    # every INSERT.
    before = typed.schema_ddl("t")
    assert re.search(r"system (member|writes)", refused(typed, sql))
    assert typed.schema_ddl("t") == before
    assert "g" not in typed.collection_names()
    assert typed.execute("INSERT INTO t (_key, s) VALUES ('a', 'other')") == 1
    assert json.loads(typed.get("t/a"))["_collection"] == "t"


def test_a_system_column_declared_as_the_system_writes_it_is_kept(db):
    assert db.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, _id TEXT, _collection TEXT, n TEXT)") == 1
    assert db.execute("INSERT INTO g (_key, n) VALUES ('a', 'other')") == 1
    assert json.loads(db.get("g/a"))["_collection"] == "g"



# A generated column computed from itself, or from one computed after it, would give every row
# the empty text. The table holds x, computed from a member g no document holds yet.
@pytest.mark.parametrize("sql, message", [
    ("CREATE TABLE s (g TEXT GENERATED ALWAYS AS (UPPER(g)) STORED)", "generated column 'g' reads itself"),
    ("ALTER TABLE p ADD COLUMN g TEXT GENERATED ALWAYS AS (LOWER(g))", "generated column 'g' reads itself"),
    ("ALTER TABLE p RENAME COLUMN x TO g", "generated column 'g' reads itself"),
    ("CREATE TABLE s (a TEXT GENERATED ALWAYS AS (UPPER(b)), b TEXT GENERATED ALWAYS AS (LOWER(a)))",
     "generated column 'a' reads itself through 'b'"),
    ("ALTER TABLE p ADD COLUMN g TEXT GENERATED ALWAYS AS (LOWER(x))", "generated column 'x' reads itself through 'g'"),
    ("CREATE TABLE s (a TEXT GENERATED ALWAYS AS (UPPER(b)), b TEXT GENERATED ALWAYS AS (LOWER(c)))",
     "generated column 'a' reads the generated column 'b', which is computed after it: declare 'b' before 'a'"),
    ("ALTER TABLE p ADD COLUMN g TEXT GENERATED ALWAYS AS (LOWER(first))",
     "generated column 'x' reads the generated column 'g', which is computed after it: declare 'g' before 'x'"),
], ids=["itself-create", "itself-add", "itself-rename", "cycle-create", "cycle-add", "later-create", "later-add"])
def test_a_generated_column_reading_itself_or_a_later_one_is_refused(names, sql, message):
    db = names.db
    db.execute("ALTER TABLE p ADD COLUMN x TEXT GENERATED ALWAYS AS (UPPER(g))")
    before = (db.schema_ddl("p"), db.get("p/a"))
    assert refused(db, sql) == "invalid value: " + message
    for _ in range(2):  # live, then as the log replays
        assert (db.schema_ddl("p"), db.schema_ddl("s"), db.get("p/a")) == (before[0], None, before[1])
        db = names.reopen()
    db.execute("INSERT INTO p (_key, first, last, g) VALUES ('b', 'Bo', 'Berg', 'gee')")
    assert (stored(db, "p/b")["full"], stored(db, "p/b")["x"]) == ("Bo Berg", "GEE")


# ---------------------------------------------------------------- one number, one form, every write road

ALL_WRITE_ROADS = WRITE_ROADS + ["refresh"]


def declare_for(db, road, columns):
    """CREATE TABLE t (columns); on the refresh road the columns are declared on the table
    `src`, which write_by_road fills, and t is a view copying it (its columns are its query's)."""
    if road == "refresh":
        db.execute(f"CREATE TABLE src ({columns})")
        db.execute("CREATE MATERIALIZED VIEW t AS SELECT * FROM src")
        return
    db.execute(f"CREATE TABLE t ({columns})")
    if road == "update":
        db.execute("INSERT INTO t (_key) VALUES ('x')")


def write_by_road(db, road, column, literal, value):
    """Writes `column` of the row t/x by one write road (write_row, or a view's REFRESH of a
    source document holding `value` as JSON text `literal`)."""
    if road == "insert_bound":  # the value itself bound, a number as a number
        return db.execute(f"INSERT INTO t (_key, {column}) VALUES ($1, $2)", ["x", value])
    if road != "refresh":
        return write_row(db, road, column, literal, value)
    db.put("src/x", '{"_collection": "src", "_key": "x", "%s": %s}' % (column, literal))
    return db.execute("REFRESH VIEW t")


@pytest.mark.parametrize("road", ALL_WRITE_ROADS)
@pytest.mark.parametrize("literal, value", [("5", 5), ("5.0", 5.0), ("-3", -3), ("0.0", 0.0)])
def test_an_integer_column_holds_one_form_of_a_number_on_every_write_road(db, road, literal, value):
    declare_for(db, road, "n INTEGER, s TEXT GENERATED ALWAYS AS (CONCAT(n, ''))")
    write_by_road(db, road, "n", literal, value)
    row = stored(db, "t/x")
    assert (type(row["n"]), row["n"], row["s"]) == (int, int(value), str(int(value)))
    assert re.search('"n":%d[,}]' % int(value), db.get("t/x"))


def test_an_integer_written_by_any_road_groups_and_matches_as_one(db):
    db.execute("CREATE TABLE t (n INTEGER, s TEXT GENERATED ALWAYS AS (CONCAT(n, '')))")
    db.execute("INSERT INTO t (_key, n) VALUES ('lit', 5)")
    db.execute("INSERT INTO t (_key, n) VALUES ('bnd', $1)", [5])
    db.execute("INSERT INTO t (_key, n) VALUES ('upd', 7)")
    db.execute("UPDATE t SET n = 5 WHERE _key = 'upd'")
    db.put("t/put", json.dumps({"_collection": "t", "n": 5.0}))
    assert rows(db, "SELECT s, COUNT(*) AS c FROM t GROUP BY s") == [{"s": "5", "c": 4}]
    assert rows(db, "SELECT n, COUNT(*) AS c FROM t GROUP BY n") == [{"n": 5, "c": 4}]
    assert sorted(r["_key"] for r in rows(db, "SELECT _key FROM t WHERE s = '5'")) == ["bnd", "lit", "put", "upd"]


@pytest.mark.parametrize("road", ALL_WRITE_ROADS)
@pytest.mark.parametrize("literal, value, words", [
    # Up to 2^53 every comparison, group and aggregate reads the integer exactly.
    ("9007199254740992", 2**53, None),
    ("-9007199254740992", -(2**53), None),
    # Beyond: refused, never stored as a number that 2^53 would match, group with or DELETE.
    ("9007199254740993", 2**53 + 1, "9007199254740993 is beyond the range of Integer"),
    ("9223372036854775807", 2**63 - 1, "is beyond the range of Integer"),
    ("9223372036854775808", 2**63, "is beyond the range of Integer"),
    ("-9223372036854775809", -(2**63) - 1, "is beyond the range of Integer"),
    ("99999999999999999999", 10**20, "is beyond the range of Integer"),
])
def test_an_integer_column_keeps_the_exact_integer_or_refuses_it_on_every_write_road(db, road, literal, value, words):
    declare_for(db, road, "i INTEGER")
    before = {k: db.get(k) for k in db.all_slugs() if k.startswith("t/")}
    bound = road == "insert_bound" and not -(2**63) <= value < 2**64  # the binding's refusal of the bound int
    if words is None:
        write_by_road(db, road, "i", literal, value)
        assert stored(db, "t/x")["i"] == value
        assert re.search('"i":%s[,}]' % value, db.get("t/x"))
        return
    with pytest.raises(OverflowError if bound else OSError) as e:
        write_by_road(db, road, "i", literal, value)
    if not bound:
        # A literal no 64-bit integer holds is refused as it is read, before any column sees it.
        # A JSON document's integer beyond 64 bits is refused as the document is read, on every
        # table alike.
        beyond = not -(2**63) <= value < 2**64
        in_sql = road in ("insert", "update") and beyond
        in_json = road in ("put", "put_many", "refresh") and beyond
        expected = (f"integer literal `{literal}` is beyond the 64-bit range" if in_sql
                    else f"integer {literal if road == 'refresh' else value} is beyond the 64-bit range" if in_json else words)
        assert expected in str(e.value)
    assert {k: db.get(k) for k in db.all_slugs() if k.startswith("t/")} == before


@pytest.mark.parametrize("road", ALL_WRITE_ROADS)
@pytest.mark.parametrize("text", ["9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+01:00"])
def test_a_time_text_whose_instant_leaves_the_years_0000_to_9999_is_refused(db, road, text):
    declare_for(db, road, "ts TIMESTAMPTZ")
    before = {k: db.get(k) for k in db.all_slugs() if k.startswith("t/")}
    with pytest.raises(OSError, match=re.escape(f"field 'ts': \"{text}\" is beyond the range of Timestamptz")):
        write_by_road(db, road, "ts", json.dumps(text) if road == "refresh" else f"'{text}'", text)
    assert {k: db.get(k) for k in db.all_slugs() if k.startswith("t/")} == before


def test_the_date_parts_read_a_numeric_time_as_seconds(db):
    db.execute("CREATE TABLE t (ts TIMESTAMPTZ)")
    db.execute("INSERT INTO t (_key, ts) VALUES ('a', 90000.5), ('b', '1970-01-02T01:00:00Z')")
    assert rows(db, "SELECT _key, YEAR(ts) AS y, HOUR(ts) AS h, DATE_TRUNC('day', ts) AS d FROM t ORDER BY _key") == [
        {"_key": k, "y": 1970, "h": 1, "d": "1970-01-02T00:00:00+00:00"} for k in "ab"]
    assert rows(db, "SELECT COUNT(*) AS c FROM t WHERE YEAR(ts) = 1970") == [{"c": 2}]


def test_a_generated_json_column_holds_the_value_and_a_row_read_back_is_written_back(db):
    db.execute("CREATE TABLE s (n TEXT, g JSON GENERATED ALWAYS AS (CONCAT('[', n, ']')))")
    db.execute("INSERT INTO s (_key, n) VALUES ('a', '1')")
    assert stored(db, "s/a")["g"] == [1]
    db.put("s/a", db.get("s/a"))
    db.put_many([("s/a", db.get("s/a"))])
    assert db.execute("INSERT INTO s (_key, n, g) VALUES ('c', '2', '[2]')") == 1
    assert db.execute("INSERT INTO s (_key, n, g) VALUES ($1, $2, $3)", ["d", "3", "[3]"]) == 1
    assert db.execute("UPDATE s SET n = '4', g = '[4]' WHERE _key = 'c'") == 1
    assert [stored(db, f"s/{k}")["g"] for k in "acd"] == [[1], [4], [3]]


def test_schema_ddl_recreates_the_generated_columns(db):
    db.execute("CREATE TABLE p (first TEXT, last TEXT, a TEXT GENERATED ALWAYS AS (UPPER(first)), "
               "b TEXT GENERATED ALWAYS AS (CONCAT_WS('-', first, LOWER(a), COALESCE(last, \"it's\"))), "
               "c JSON GENERATED ALWAYS AS (first || ' ' || last))")
    ddl = db.schema_ddl("p")
    assert ddl == (
        "CREATE TABLE p (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), first TEXT, last TEXT, a TEXT GENERATED ALWAYS AS (UPPER(first)), "
        "b TEXT GENERATED ALWAYS AS (CONCAT_WS('-', first, LOWER(a), COALESCE(last, \"it's\"))), "
        "c JSON GENERATED ALWAYS AS (CONCAT(first, ' ', last)))")
    # c reads its text as JSON: "[1, 2]".
    db.execute("INSERT INTO p (_key, first, last) VALUES ('x', '[1,', '2]')")
    want = stored(db, "p/x")
    assert want["c"] == [1, 2]
    again = DB()
    again.execute(ddl)
    assert again.schema_ddl("p") == ddl
    again.execute("INSERT INTO p (_key, first, last) VALUES ('x', '[1,', '2]')")
    assert {k: v for k, v in stored(again, "p/x").items() if not k.endswith("_unix")} == {
        k: v for k, v in want.items() if not k.endswith("_unix")}


# ---------------------------------------------------------------- declarations no row could take


@pytest.mark.parametrize("ty", ["INTEGER", "BOOLEAN", "REAL", "GEO", "VECTOR", "TIMESTAMPTZ"])
@pytest.mark.parametrize("default", ["UUIDV4()", f"UUIDV5('{DNS}', 'x')"])
@pytest.mark.parametrize("road", ["create", "add"])
def test_a_default_no_row_of_the_type_can_hold_is_refused(db, ty, default, road):
    db.execute("CREATE TABLE b (_key TEXT PRIMARY KEY)")
    sql = (f"CREATE TABLE t (_key TEXT PRIMARY KEY, a {ty} DEFAULT {default})" if road == "create"
           else f"ALTER TABLE b ADD COLUMN a {ty} DEFAULT {default}")
    ty = {"BOOLEAN": "BOOL"}.get(ty, ty)
    assert re.search(rf"column 'a' is {ty} but its DEFAULT UUIDV[45]\(\) gives a text no {ty} row can hold",
                     refused(db, sql))
    # Nothing was declared: a row leaving `a` out is taken.
    assert db.execute("INSERT INTO t (_key) VALUES ('k')") == 1
    assert db.execute("INSERT INTO b (_key) VALUES ('k')") == 1


@pytest.mark.parametrize("ty", ["TEXT", "JSON"])
def test_a_uuid_default_of_a_text_column_is_taken(db, ty):
    db.execute(f"CREATE TABLE t (_key TEXT PRIMARY KEY, a {ty} DEFAULT UUIDV4())")
    db.execute("INSERT INTO t (_key) VALUES ('k')")
    assert uuid.UUID(stored(db, "t/k")["a"])


@pytest.mark.parametrize("sql, message", [
    ("CREATE INDEX ON t USING btree (year, year)", "field 'year' is named twice in one btree index declaration"),
    ("CREATE INDEX ON t USING hash (name, year, name)", "field 'name' is named twice in one hash index declaration"),
    ("CREATE INDEX ON t USING spatial (loc, name)",
     "column 'name' of table 't' is declared TEXT: a spatial index takes only a GEO column or an undeclared field"),
    ("CREATE INDEX ON t USING hnsw (year)",
     "column 'year' of table 't' is declared INTEGER: a hnsw index takes only a VECTOR column or an undeclared field"),
])
def test_an_index_declaration_no_row_could_fill_is_refused(db, sql, message):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, year INTEGER, name TEXT, loc GEO)")
    assert message in refused(db, sql)
    # Nothing was declared.
    method, fields = re.fullmatch(r"CREATE INDEX ON t USING (\w+) \((.*)\)", sql).groups()
    for field in fields.split(", "):
        assert db.execute(f"DROP INDEX IF EXISTS ON t USING {method} ({field})") == 0


@pytest.mark.parametrize("new_name", ['"Order"', '"a b"', "count"])
def test_a_column_a_generated_column_reads_keeps_a_name_its_expression_can_spell(new_name):
    db = DB()
    db.execute("CREATE TABLE x (_key TEXT PRIMARY KEY, s TEXT, g TEXT GENERATED ALWAYS AS (UPPER(s)))")
    ddl = db.schema_ddl("x")
    # The DDL read back with UPPER("Order"), a text: the copy's g was 'ORDER' for every row.
    with pytest.raises(OSError, match="the generated column 'g' reads it"):
        db.execute(f"ALTER TABLE x RENAME COLUMN s TO {new_name}")
    assert db.schema_ddl("x") == ddl
    db.execute("ALTER TABLE x RENAME COLUMN s TO s2")
    copy = DB()
    copy.execute(db.schema_ddl("x"))
    copy.execute("INSERT INTO x (_key, s2) VALUES ('b', 'xyz')")
    assert json.loads(copy.get("x/b"))["g"] == "XYZ"
