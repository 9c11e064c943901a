"""A declaration holds for every row a write can make: one no row could satisfy is refused when
declared and when its log record is replayed; the DDL a table offers reads back to the same
table; the calls that take a table name refuse a slug."""
import json
import re
import struct
import uuid
import zlib

import pytest

from quendal import DB

from helpers import open_road, show_rows

DNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"


def refused(db, sql):
    with pytest.raises(OSError) as e:
        db.execute(sql)
    return str(e.value)


def declared(db, table):
    """The declared columns of `table` as SHOW lists them."""
    return [(r["field"], r["type"], r.get("primary_key")) for r in show_rows(db, f'SHOW "{table}"')]


# ---------------------------------------------------------------- a generated column with a DEFAULT

GENERATED_WITH_DEFAULT = [
    ("a TEXT DEFAULT UUIDV4() GENERATED ALWAYS AS (UPPER(b))", "UUIDV4()"),
    (f"a TEXT DEFAULT UUIDV5('{DNS}', 'n') GENERATED ALWAYS AS (UPPER(b))", "UUIDV5()"),
    ("a JSON DEFAULT UUIDV4() GENERATED ALWAYS AS (b)", "UUIDV4()"),
]


@pytest.mark.parametrize("road", ["memory", "live", "reopen"])
@pytest.mark.parametrize("column, default", GENERATED_WITH_DEFAULT)
@pytest.mark.parametrize("statement", ["create", "add"])
def test_a_generated_column_with_a_default_is_refused_when_declared(tmp_path, road, column, default, statement):
    # It was taken, and every INSERT was then refused for writing `a`.
    db = DB() if road == "memory" else DB(str(tmp_path / "d"))
    if statement == "add":
        db.execute("CREATE TABLE t (b TEXT)")
        sql = f"ALTER TABLE t ADD COLUMN {column}"
    else:
        sql = f"CREATE TABLE t (b TEXT, {column})"
    assert f"column 'a' is generated and has DEFAULT {default}" in refused(db, sql)
    if road == "reopen":
        db.close()
        db = DB(str(tmp_path / "d"))
    # Nothing was declared: the table takes its rows.
    if statement == "create":
        db.execute("CREATE TABLE t (b TEXT)")
    assert db.execute("INSERT INTO t (_key, b) VALUES ('k', 'x')") == 1
    assert "a" not in [f for f, _, _ in declared(db, "t")]
    db.close()


# ---------------------------------------------------------------- an index method over a column it cannot read

TEXT_METHODS = ["bm25", "search", "gin", "gist"]
NO_TEXT_TYPES = ["INTEGER", "REAL", "BOOLEAN", "VECTOR", "GEO"]


# Each road: what comes first, then the statement that would pair the method with the kind.
DECLARATION_ROADS = {
    "create index": ("CREATE TABLE t (b TEXT, c {ty})", "CREATE INDEX ON t USING {m} (c)"),
    "create table over the index": ("CREATE INDEX ON t USING {m} (c)", "CREATE TABLE t (b TEXT, c {ty})"),
    "add column": ("CREATE TABLE t (b TEXT); CREATE INDEX ON t USING {m} (c)", "ALTER TABLE t ADD COLUMN c {ty}"),
    "alter type": ("CREATE TABLE t (b TEXT, c TEXT); CREATE INDEX ON t USING {m} (c)",
                   "ALTER TABLE t ALTER COLUMN c TYPE {ty}"),
}


@pytest.mark.parametrize("road", ["memory", "live"])
@pytest.mark.parametrize("declare", DECLARATION_ROADS)
@pytest.mark.parametrize("ty", ["INTEGER", "VECTOR"])
@pytest.mark.parametrize("method", TEXT_METHODS)
def test_a_text_index_over_a_column_of_no_text_is_refused(tmp_path, road, declare, ty, method):
    # Taken, every BM25 / SEARCH / LIKE over the column answered [].
    db = DB() if road == "memory" else DB(str(tmp_path / "d"))
    first, statement = DECLARATION_ROADS[declare]
    for sql in first.split("; "):
        db.execute(sql.format(m=method, ty=ty))
    ddl = db.schema_ddl("t")
    # gin and gist declare one list; a table's declarations name it gin.
    named = method if declare == "create index" else {"gist": "gin"}.get(method, method)
    assert (f"column 'c' of table 't' is declared {ty}: a {named} index takes only a TEXT or TIMESTAMPTZ column "
            "or an undeclared field") in refused(db, statement.format(m=method, ty=ty))
    assert db.schema_ddl("t") == ddl
    if road == "live":
        db.close()
        db = DB(str(tmp_path / "d"))  # the replayed log holds what was taken, no more
        assert db.schema_ddl("t") == ddl
    db.close()


@pytest.mark.parametrize("ty", NO_TEXT_TYPES)
@pytest.mark.parametrize("method", TEXT_METHODS)
def test_every_text_method_refuses_every_column_kind_without_text(ty, method):
    db = DB()
    db.execute(f"CREATE TABLE t (c {ty})")
    assert f"a {method} index takes only a TEXT or TIMESTAMPTZ column" in refused(
        db, f"CREATE INDEX ON t USING {method} (c)")


@pytest.mark.parametrize("ty", ["TEXT", "TIMESTAMPTZ", "JSON"])
@pytest.mark.parametrize("method", TEXT_METHODS)
def test_a_text_index_over_a_column_of_texts_is_taken(ty, method):
    db = DB()
    db.execute(f"CREATE TABLE t (c {ty})")
    assert db.execute(f"CREATE INDEX ON t USING {method} (c)") == 1


@pytest.mark.parametrize("road", ["memory", "live"])
@pytest.mark.parametrize("declare", DECLARATION_ROADS)
def test_an_hnsw_index_over_a_json_column_is_refused(tmp_path, road, declare):
    # A JSON column's lists stay members, never vectors: taken, VECTOR_NEAR over it answered [].
    db = DB() if road == "memory" else DB(str(tmp_path / "d"))
    first, statement = DECLARATION_ROADS[declare]
    for sql in first.replace("c TEXT", "c VECTOR").split("; "):  # the column hnsw is first declared over
        db.execute(sql.format(m="hnsw", ty="JSON"))
    ddl = db.schema_ddl("t")
    assert ("column 'c' of table 't' is declared JSON: a hnsw index takes only a VECTOR column or an undeclared "
            "field") in refused(db, statement.format(m="hnsw", ty="JSON"))
    assert db.schema_ddl("t") == ddl
    if road == "live":
        db.close()
        db = DB(str(tmp_path / "d"))
        assert db.schema_ddl("t") == ddl
    db.close()


@pytest.mark.parametrize("sql, why", [
    ("CREATE INDEX ON t USING spatial (n)", "a spatial index takes only a GEO column"),
    ("CREATE INDEX ON t USING hnsw (n)", "a hnsw index takes only a VECTOR column"),
    ("CREATE INDEX ON t USING bm25 (n)", "a bm25 index takes only a TEXT or TIMESTAMPTZ column"),
])
def test_an_index_over_a_view_column_of_another_kind_is_refused(sql, why):
    # A view's copy keeps the kind of the column it copies; an index reads it by that kind.
    db = DB()
    db.execute("CREATE TABLE s (n INTEGER)")
    db.execute("INSERT INTO s (_key, n) VALUES ('a', 1)")
    db.execute("CREATE MATERIALIZED VIEW t AS SELECT _key AS id, n FROM s")
    assert why in refused(db, sql)


# ---------------------------------------------------------------- replay holds the same rules

def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def column(name, ty="Text", **props):
    out = {"name": name, "ty": ty, "is_primary_key": False, "is_timestamptz": False, "default_now": False,
           "default_uuid4": False, "default_uuid5": None, "generated": None}
    out.update(props)
    return out


def create_table_record(fields, **indexes):
    hints = {"hash": ["_key"], "range": [], "fulltext": [], "bm25": [], "spatial": [], "build_versions": {}}
    hints.update(indexes)
    schema = {"collection": "t", "fields": [column("_key", is_primary_key=True, default_uuid4=True)] + fields,
              "indexes": hints}
    return json.dumps({"op": "create_table", "collection": "t", "schema_json": json.dumps(schema)}).encode()


def create_index_record(method, field):
    return json.dumps({"op": "create_index", "collection": "t", "method": method, "fields": [field]}).encode()


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("records, why", [
    ([create_table_record([column("b"), column("a", default_uuid4=True, generated={"Upper": {"Field": "b"}})])],
     "column 'a' is generated and has DEFAULT UUIDV4()"),
    ([create_table_record([column("n", "Integer")], bm25=["n"])],
     "column 'n' of table 't' is declared INTEGER: a bm25 index takes only a TEXT or TIMESTAMPTZ column"),
    ([create_table_record([column("n", "Integer")]), create_index_record("gin", "n")],
     "column 'n' of table 't' is declared INTEGER: a gin index takes only a TEXT or TIMESTAMPTZ column"),
    ([create_table_record([column("e", "Vector")]), create_index_record("search", "e")],
     "column 'e' of table 't' is declared VECTOR: a search index takes only a TEXT or TIMESTAMPTZ column"),
], ids=["generated with default", "table hint", "create index", "search over vector"])
def test_a_replayed_declaration_the_statement_refuses_fails_the_open(tmp_path, opener, records, why):
    d = tmp_path / "db"
    d.mkdir()
    log = d / "wal.log"
    log.write_bytes(b"QDWJ\x01\x00\x00\x00" + b"".join(frame(r) for r in records))
    before = log.read_bytes()
    with pytest.raises(OSError, match=r"is damaged: the record at byte \d+ cannot be applied \(.*" + re.escape(why)):
        opener(str(d))
    assert log.read_bytes() == before


# Older builds took hnsw over a JSON column; their logs keep opening with it, and the table
# keeps taking the statements it took (REINDEX of that index, ADD COLUMN beside it).
@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("records", [
    [create_table_record([column("c", "Json")]), create_index_record("hnsw", "c")],
    [create_index_record("hnsw", "c"), create_table_record([column("c", "Json")], vector=["c"])],
], ids=["create index", "table over the index"])
def test_an_older_build_log_with_hnsw_over_a_json_column_opens(tmp_path, opener, records):
    d = tmp_path / "db"
    d.mkdir()
    (d / "wal.log").write_bytes(b"QDWJ\x01\x00\x00\x00" + b"".join(frame(r) for r in records))
    with opener(str(d)) as db:
        assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), c JSON)"
    with DB(str(d)) as db:
        assert db.execute("REINDEX ON t USING hnsw (c)") == 1
        db.execute("ALTER TABLE t ADD COLUMN d TEXT")
        assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), c JSON, d TEXT)"


def test_a_replayed_declaration_the_statement_takes_opens(tmp_path):
    d = tmp_path / "db"
    d.mkdir()
    records = [create_table_record([column("b"), column("n", "Integer")], bm25=["b"]), create_index_record("gin", "b")]
    (d / "wal.log").write_bytes(b"QDWJ\x01\x00\x00\x00" + b"".join(frame(r) for r in records))
    with DB(str(d)) as db:
        assert db.schema_ddl("t") == "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), b TEXT, n INTEGER)"


# ---------------------------------------------------------------- the DDL reads back to the same table

# Every column kind, and every property a column may have.
ROUND_TRIP = [
    "CREATE TABLE t (a TEXT)",
    "CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT)",
    "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a TEXT)",
    "CREATE TABLE t (_key TEXT, a TEXT)",
    "CREATE TABLE t (i INTEGER, r REAL, ok BOOLEAN, ts TIMESTAMPTZ, g GEO, e VECTOR, j JSON)",
    "CREATE TABLE t (a TEXT DEFAULT UUIDV4(), j JSON DEFAULT UUIDV4())",
    f"CREATE TABLE t (a TEXT DEFAULT UUIDV5('{DNS}', 'name'), b TEXT DEFAULT UUIDV5('{DNS}', 'it''s'))",
    "CREATE TABLE t (s TEXT, g TEXT GENERATED ALWAYS AS (UPPER(s)), h JSON GENERATED ALWAYS AS (CONCAT('[', s, ']')))",
    "CREATE TABLE t (made_at TIMESTAMPTZ, start_time TEXT, seen_at INTEGER)",
    'CREATE TABLE "Order" ("a b" TEXT DEFAULT UUIDV4(), "count" INTEGER)',
]


def table_behaviour(db, name):
    """What a table does with a row that leaves every column out: which members it fills, and
    of what form (a UUID, a time), plus the declared columns."""
    db.execute(f'INSERT INTO "{name}" (_key) VALUES (\'k\')')
    row = json.loads(db.get(f"{name}/k"))
    filled = {}
    for member, value in row.items():
        if member.startswith("_"):
            continue
        try:
            uuid.UUID(str(value))
            filled[member] = "uuid"
        except ValueError:
            filled[member] = "time" if re.match(r"\d{4}-\d\d-\d\dT", str(value)) else value
    return declared(db, name), filled


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "read_only", "paged"])
@pytest.mark.parametrize("create", ROUND_TRIP)
def test_the_offered_ddl_makes_the_same_table(tmp_path, road, create):
    # The DDL left DEFAULT out: the table read back stored no UUIDs.
    db = open_road(road, tmp_path, lambda db: db.execute(create))
    name = show_rows(db, "SHOW TABLES")[0]["name"]
    ddl = db.schema_ddl(name)
    assert show_rows(db, f'SHOW CREATE TABLE "{name}"') == [{"ddl": ddl}]
    original, copy = DB(), DB()
    original.execute(create)
    copy.execute(ddl)
    assert copy.schema_ddl(name) == ddl
    assert table_behaviour(copy, name) == table_behaviour(original, name)
    db.close()


# ---------------------------------------------------------------- a slug is no table name

@pytest.mark.parametrize("road", ["memory", "reopen", "read_only", "paged"])
@pytest.mark.parametrize("call", ["schema_ddl", "edge_types_from_collection"])
def test_a_call_taking_a_table_name_refuses_a_slug_as_edges_between_does(tmp_path, road, call):
    # They answered None and [] for p/a, which has an edge and a declared table.
    def fill(db):
        db.execute("CREATE TABLE p (n INTEGER)")
        db.execute("INSERT INTO p (_key, n) VALUES ('a', 1), ('b', 2)")
        db.link("p/a", "p/b", "knows")
    db = open_road(road, tmp_path, fill)
    with pytest.raises(OSError) as between:
        db.edges_between("p/a", "p")
    with pytest.raises(OSError) as e:
        getattr(db, call)("p/a")
    words = "is a slug: a table's name holds no '/'; for one node's edges use edges_from / edges_to"
    assert str(between.value) == "edges_between takes two table names, and 'p/a' " + words
    assert str(e.value) == f"{call} takes a table name, and 'p/a' " + words
    # The table name itself is answered.
    assert db.edge_types_from_collection("p") == ["knows"]
    assert db.schema_ddl("p").startswith("CREATE TABLE p (")
    db.close()
