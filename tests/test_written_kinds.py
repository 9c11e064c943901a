"""A value keeps the kind it was written in, on every write road and every open: a whole-number
literal is an integer as a bound int and put() are, a REAL column holds floats whatever wrote
them, PATH_SUM / PATH_MIN / PATH_MAX keep SUM's kinds, a declared column reads by its kind
through a MATCH variable without a label and a shortest path's node test, and a quoted JSON
text is a text, written and compared, outside a GEO or JSON column."""
import json

import pytest

from helpers import OPENS, open_road, rows


def edge_meta(db, slug):
    return [json.loads(e.meta_json) for e in db.edges_from(slug)]


# Each road writes 140 into u/b's member f0 and the edge u/a -E-> u/b's attribute w.
def insert_literal(db):
    db.execute("INSERT INTO u (_key, f0) VALUES ('a', 1), ('b', 140)")


def insert_one_literal(db):
    db.execute("INSERT INTO u (_key, f0) VALUES ('a', 1)")
    db.execute("INSERT INTO u (_key, f0) VALUES ('b', 140)")


def insert_bound(db):
    db.execute("INSERT INTO u (_key, f0) VALUES ($1, $2), ($3, $4)", ["a", 1, "b", 140])


def update_literal(db):
    insert_bound(db)
    db.execute("UPDATE u SET f0 = 7 WHERE _key = 'b'")
    db.execute("UPDATE u SET f0 = 140 WHERE _key = 'b'")


def update_logged_as_steps(db):
    try:
        db.execute("SET WAL_MODE = logical")  # UPDATE is logged as its steps and values
    except OSError:
        pass  # in memory: no log
    insert_bound(db)
    db.execute("BEGIN")
    db.execute("UPDATE u SET f0 = 140 WHERE f0 > 100 OR _key = 'b'")
    db.execute("COMMIT")


def put(db):
    db.put("u/a", json.dumps({"_collection": "u", "f0": 1}))
    db.put("u/b", json.dumps({"_collection": "u", "f0": 140}))


def put_many(db):
    db.put_many([("u/a", json.dumps({"_collection": "u", "f0": 1})),
                 ("u/b", json.dumps({"_collection": "u", "f0": 140}))])


WRITES = {
    "insert literal": insert_literal,
    "insert one literal": insert_one_literal,
    "insert bound": insert_bound,
    "update literal": update_literal,
    "update logged as steps": update_logged_as_steps,
    "put": put,
    "put_many": put_many,
}


def edge_insert_literal(db):
    db.execute("INSERT ('u/a')-[:E {w: 140}]->('u/b')")


def edge_update_literal(db):
    db.link_meta("u/a", "u/b", "E", json.dumps({"w": 1}))
    db.execute("UPDATE ('u/a')-[:E]->('u/b') SET w = 140")


def match_insert_literal(db):
    db.execute("MATCH (x:u) WHERE x._key = 'a' INSERT (x)-[:E {w: 140}]->(u/b)")


def link_meta(db):
    db.link_meta("u/a", "u/b", "E", json.dumps({"w": 140}))


EDGE_WRITES = {
    "edge insert literal": edge_insert_literal,
    "edge update literal": edge_update_literal,
    "match insert literal": match_insert_literal,
    "link_meta": link_meta,
}


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("write", WRITES)
def test_a_whole_number_is_an_integer_on_every_write_road(tmp_path, road, write):
    db = open_road(road, tmp_path, WRITES[write])
    f0 = json.loads(db.get("u/b"))["f0"]  # json reads 140 as an int, 140.0 as a float
    assert f0 == 140 and type(f0) is int
    assert db.query("SELECT f0 FROM u WHERE _key = 'b'")[0].payload == '{"f0":140}'
    got = db.query("SELECT SUM(f0) AS s FROM u")[0].payload
    assert got == '{"s":141}'
    assert db.query("SELECT b.f0 AS f FROM MATCH (b:u) WHERE b._key = 'b'")[0].payload == '{"f":140}'
    db.close()


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("write", EDGE_WRITES)
def test_an_edge_attribute_written_whole_is_an_integer(tmp_path, road, write):
    def fill(db):
        put(db)
        EDGE_WRITES[write](db)

    db = open_road(road, tmp_path, fill)
    assert [e.meta_json for e in db.edges_from("u/a")] == ['{"w":140}']
    db.close()


def test_a_fraction_or_an_exponent_is_written_as_a_float(tmp_path):
    db = open_road("reopen", tmp_path, lambda d: d.execute(
        "INSERT INTO u (_key, a, b, c, d) VALUES ('x', 140.0, 1e3, -5, 2.5)"))
    doc = db.get("u/x")
    assert '"a":140.0' in doc and '"b":1000.0' in doc and '"c":-5,' in doc and '"d":2.5' in doc
    db.close()


# A REAL column holds floats: 5 from a literal, a bound int or put() is 5.0, so SUM is 10.0
# whichever roads wrote the rows.
REAL_WRITES = {
    "insert literal": lambda db, k: db.execute(f"INSERT INTO r (_key, x) VALUES ('{k}', 5)"),
    "insert bound": lambda db, k: db.execute("INSERT INTO r (_key, x) VALUES ($1, $2)", [k, 5]),
    "update literal": lambda db, k: (db.execute(f"INSERT INTO r (_key, x) VALUES ('{k}', 1.5)"),
                                     db.execute(f"UPDATE r SET x = 5 WHERE _key = '{k}'")),
    "update bound": lambda db, k: (db.execute(f"INSERT INTO r (_key, x) VALUES ('{k}', 1.5)"),
                                   db.execute("UPDATE r SET x = $1 WHERE _key = $2", [5, k])),
    "put": lambda db, k: db.put(f"r/{k}", json.dumps({"_collection": "r", "_key": k, "x": 5})),
    "put_many": lambda db, k: db.put_many([(f"r/{k}", json.dumps({"_collection": "r", "_key": k, "x": 5}))]),
}


@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("first, second", [("insert literal", "insert bound"), ("update literal", "put"),
                                           ("update bound", "put_many"), ("insert literal", "put")])
def test_a_real_column_holds_floats_whatever_wrote_them(tmp_path, road, first, second):
    def fill(db):
        db.execute("CREATE TABLE r (_key TEXT PRIMARY KEY, x REAL)")
        REAL_WRITES[first](db, "a")
        REAL_WRITES[second](db, "b")

    db = open_road(road, tmp_path, fill)
    assert [json.loads(db.get(s))["x"] for s in ("r/a", "r/b")] == [5.0, 5.0]
    assert all('"x":5.0' in db.get(s) for s in ("r/a", "r/b"))
    assert db.query("SELECT SUM(x) AS s FROM r")[0].payload == '{"s":10.0}'
    assert [h.payload for h in db.query("SELECT x FROM r WHERE x = 5")] == ['{"x":5.0}'] * 2
    db.close()


def test_a_real_column_refuses_an_integer_no_float_holds():
    from quendal import DB

    db = DB()
    db.execute("CREATE TABLE r (_key TEXT PRIMARY KEY, x REAL)")
    with pytest.raises(OSError, match="9007199254740993 is beyond the range of Real"):
        db.execute("INSERT INTO r (_key, x) VALUES ('a', 9007199254740993)")
    assert db.get("r/a") is None


# Each declaration over rows already written: a REAL a and b and an INTEGER c, however declared.
DECLARATIONS = {
    "create table": ["CREATE TABLE t (_key TEXT, a REAL, b REAL, c INTEGER)"],
    "add column": ["CREATE TABLE t (_key TEXT, a REAL)", "ALTER TABLE t ADD COLUMN b REAL",
                   "ALTER TABLE t ADD COLUMN c INTEGER"],
    "alter type": ["CREATE TABLE t (_key TEXT, a INTEGER, b JSON, c REAL)", "ALTER TABLE t ALTER COLUMN a TYPE REAL",
                   "ALTER TABLE t ALTER COLUMN b TYPE REAL", "ALTER TABLE t ALTER COLUMN c TYPE INTEGER"],
}


@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("declaration", DECLARATIONS)
def test_a_declaration_holds_the_rows_already_there_in_its_columns_number_kind(tmp_path, road, declaration):
    # Row p kept 4 in the REAL columns and 5.0 in the INTEGER one, where q holds 4.0 and 5.
    def fill(db):
        db.execute("INSERT INTO t (_key, a, b, c) VALUES ('p', 4, 4, 5.0)")
        for sql in DECLARATIONS[declaration]:
            db.execute(sql)
        db.execute("INSERT INTO t (_key, a, b, c) VALUES ('q', 4, 4, 5.0)")

    db = open_road(road, tmp_path, fill)
    assert [h.payload for h in db.query("SELECT _key, a, b, c FROM t ORDER BY _key")] == [
        '{"_key":"p","a":4.0,"b":4.0,"c":5}', '{"_key":"q","a":4.0,"b":4.0,"c":5}']
    assert db.query("SELECT SUM(a) AS a, SUM(c) AS c FROM t")[0].payload == '{"a":8.0,"c":10}'
    db.close()


@pytest.mark.parametrize("sql, refusal", [
    ("CREATE TABLE t (_key TEXT, f INTEGER)", "field 'f': expected Integer, got 2.5"),
    ("CREATE TABLE t (_key TEXT, i REAL)", "field 'i': 9007199254740993 is beyond the range of Real"),
    ("ALTER TABLE t ADD COLUMN f INTEGER", "field 'f': expected Integer, got 2.5"),
    ("ALTER TABLE t ADD COLUMN i REAL", "field 'i': 9007199254740993 is beyond the range of Real"),
    ("ALTER TABLE t ALTER COLUMN f TYPE INTEGER", "field 'f': expected Integer, got 2.5"),
    ("ALTER TABLE t ALTER COLUMN i TYPE REAL", "field 'i': 9007199254740993 is beyond the range of Real"),
])
def test_a_declaration_refuses_a_row_value_its_number_kind_would_change(sql, refusal):
    from quendal import DB

    db = DB()
    db.execute("INSERT INTO t (_key, f, i) VALUES ('p', 2.5, 9007199254740993)")
    if not sql.startswith("CREATE"):
        db.execute("CREATE TABLE t (_key TEXT, k TEXT)")
        if "TYPE" in sql:
            db.execute("ALTER TABLE t ADD COLUMN f REAL")
            db.execute("ALTER TABLE t ADD COLUMN i JSON")
    with pytest.raises(OSError, match=refusal):
        db.execute(sql)
    assert rows(db, "SELECT f, i FROM t") == [{"f": 2.5, "i": 9007199254740993}]
    db.close()


# PATH_SUM, PATH_MIN and PATH_MAX give what SUM, MIN and MAX give over the same values.
@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("ws, want", [
    ((1, 2), {"s": 3, "mn": 1, "mx": 2, "av": 1.5}),
    ((1, 2.5), {"s": 3.5, "mn": 1, "mx": 2.5, "av": 1.75}),
    ((1.0, 2), {"s": 3.0, "mn": 1.0, "mx": 2, "av": 1.5}),
])
def test_path_aggregates_keep_the_kinds_sum_keeps(tmp_path, road, ws, want):
    def fill(db):
        for k in "abc":
            db.put(f"n/{k}", json.dumps({"_collection": "n"}))
        db.link_meta("n/a", "n/b", "E", json.dumps({"w": ws[0]}))
        db.link_meta("n/b", "n/c", "E", json.dumps({"w": ws[1]}))

    db = open_road(road, tmp_path, fill)
    got = db.query("SELECT PATH_SUM(r.w) AS s, PATH_MIN(r.w) AS mn, PATH_MAX(r.w) AS mx, PATH_AVG(r.w) AS av "
                   "FROM MATCH (a:n)-[r:E*2]->(b:n) WHERE a._key = 'a'")
    assert len(got) == 1
    assert got[0].payload == json.dumps(want, separators=(",", ":"), sort_keys=True)
    one = db.query("SELECT PATH_SUM(r.w) AS s FROM MATCH (a:n)-[r:E]->(b:n) WHERE a._key = 'a'")
    assert one[0].payload == json.dumps({"s": ws[0]}, separators=(",", ":"))
    db.close()


# A TIMESTAMPTZ column reached through a variable without a label, or a shortest path's node
# test, is compared by instant: '2024-01-01T03:30:00+03:00' is 00:30Z, before t/b's 02:00Z,
# though its text sorts after it. o/c is undeclared and compared as written.
@pytest.fixture(params=["memory", "reopen", "path"])
def timed(request, tmp_path):
    def fill(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, doc JSON)")
        db.execute("INSERT INTO t (_key, ts, doc) VALUES ('a', '2024-01-01T01:30:00Z', '{\"k\": 1}'), "
                   "('b', '2024-01-01T02:00:00Z', '[1, 2]')")
        db.put("o/c", json.dumps({"_collection": "o", "ts": "2024-01-01T03:30:00+03:00", "doc": "[1, 2]"}))
        db.link("t/a", "t/b", "E")
        db.link("t/b", "o/c", "E")

    db = open_road(request.param, tmp_path, fill)
    yield db
    db.close()


LATER = "'2024-01-01T03:30:00+03:00'"


@pytest.mark.parametrize("sql, want", [
    # a later node without a label
    (f"SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.ts >= {LATER} ORDER BY k", ["b", "c"]),
    (f"SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.ts = '2024-01-01T03:00:00+01:00'", ["b"]),
    (f"SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.ts = {LATER}", ["c"]),
    ("SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.doc = '[1, 2]' ORDER BY k", ["b", "c"]),
    ("SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.doc = '[1,2]'", ["b"]),
    # a pattern variable of a join, and a WITH stage's start
    (f"SELECT b._key AS k FROM t AS z, MATCH (a:t)-[:E]->(b) WHERE b.ts >= {LATER} AND z._key = 'a' ORDER BY k",
     ["b", "c"]),
    (f"SELECT c._key AS k FROM MATCH (a:t)-[:E]->(b) WITH b MATCH (b)-[:E]->(c) WHERE b.ts >= {LATER}", ["c"]),
])
def test_an_unlabelled_variable_reads_a_declared_column_by_its_kind(timed, sql, want):
    assert [json.loads(h.payload)["k"] for h in timed.query(sql)] == want


@pytest.mark.parametrize("sql", [
    "SELECT SUM(b.ts) AS s FROM MATCH (a:t)-[:E]->(b)",
    "SELECT AVG(b.ts) AS s FROM MATCH ('t/a')-[:E]->(b)",
    "SELECT b._key AS k, SUM(c.ts) AS s FROM MATCH (a:t)-[:E]->(b)-[:E]->(c) GROUP BY b._key",
])
def test_a_sum_of_a_declared_column_holding_no_numbers_is_refused_through_an_unlabelled_variable(timed, sql):
    # A labelled variable is refused here; the unlabelled one gave null for the same nodes.
    with pytest.raises(OSError, match=r"is not supported: column 'ts' is TIMESTAMPTZ.*table 't'.*has no label"):
        timed.query(sql)


def test_a_sum_through_an_unlabelled_variable_of_a_column_no_table_declares_otherwise_adds(timed):
    timed.put("o/e", json.dumps({"_collection": "o", "n": 2}))
    timed.put("o/d", json.dumps({"_collection": "o", "n": 3}))
    timed.link("t/a", "o/e", "F")
    timed.link("t/a", "o/d", "F")
    assert rows(timed, "SELECT SUM(b.n) AS s FROM MATCH (a:t)-[:F]->(b)") == [{"s": 5}]


@pytest.mark.parametrize("when, want", [
    (f"b.ts >= {LATER}", [1, 1]),
    ("b.ts BETWEEN '2024-01-01T02:30:00+01:00' AND '2024-01-01T04:00:00+02:00'", [1, 1]),
    ("b.doc = '[1,2]'", [1, 0]),
])
def test_a_case_test_of_an_unlabelled_variable_reads_a_declared_column_by_its_kind(timed, when, want):
    got = timed.query(f"SELECT b._key AS k, CASE WHEN {when} THEN 1 ELSE 0 END AS c "
                      "FROM MATCH (a:t)-[:E]->(b) ORDER BY k")
    assert [json.loads(h.payload)["c"] for h in got] == want


@pytest.mark.parametrize("test, found", [
    ("ALL(x IN nodes(r) WHERE x.ts >= '2024-01-01T02:30:00+02:00')", True),
    ("ALL(x IN nodes(r) WHERE x.ts >= '2024-01-01T00:30:00-01:30')", False),
    ("ANY(x IN nodes(r) WHERE x.ts = '2024-01-01T04:00:00+02:00')", True),
    ("NONE(x IN nodes(r) WHERE x.ts < '2024-01-01T02:30:00+01:00')", True),
    ("ANY(x IN nodes(r) WHERE x.ts < '2024-01-01T02:30:00+01:00')", False),
    ("SINGLE(x IN nodes(r) WHERE x.ts BETWEEN '2024-01-01T02:00:00+01:00' AND '2024-01-01T02:45:00+01:00')", True),
    ("ALL(x IN nodes(r) WHERE x.doc <> '{\"k\":2}')", True),
    ("ANY(x IN nodes(r) WHERE x.doc = '{\"k\": 1}')", True),
])
def test_a_shortest_path_node_test_reads_a_declared_column_by_its_kind(timed, test, found):
    got = rows(timed, "SELECT length(r) AS n FROM MATCH SHORTEST (a:t)-[r*]->(b:t) "
                      f"WHERE a._key = 'a' AND b._key = 'b' AND {test}")
    assert got == ([{"n": 1}] if found else [])


def test_a_value_a_declared_column_refuses_is_refused_through_an_unlabelled_variable(timed):
    with pytest.raises(OSError, match="field 'ts' is TIMESTAMPTZ and \"soon\" is no time"):
        timed.query("SELECT b._key AS k FROM MATCH (a:t)-[:E]->(b) WHERE b.ts = 'soon'")
    with pytest.raises(OSError, match="field 'ts' is TIMESTAMPTZ and \"soon\" is no time"):
        timed.query("SELECT length(r) AS n FROM MATCH SHORTEST (a:t)-[r*]->(b:t) "
                    "WHERE a._key = 'a' AND b._key = 'b' AND ALL(x IN nodes(r) WHERE x.ts = 'soon')")


# A quoted JSON text is a text outside a GEO or JSON column: stored as written by every
# statement, and found by =, IN, DELETE and an edge map as written.
JSON_LITERAL = '{"a": 1}'
QUOTED = "'{\"a\": 1}'"
TEXT_WRITES = {
    "insert": lambda db: db.execute(f"INSERT INTO z (_key, y) VALUES ('a', {QUOTED})"),
    "insert two rows": lambda db: db.execute(f"INSERT INTO z (_key, y) VALUES ('a', {QUOTED}), ('q', 'x')"),
    "insert bound": lambda db: db.execute("INSERT INTO z (_key, y) VALUES ('a', $1)", [JSON_LITERAL]),
    "update": lambda db: (db.execute("INSERT INTO z (_key, y) VALUES ('a', 'x')"),
                          db.execute(f"UPDATE z SET y = {QUOTED} WHERE _key = 'a'")),
    "put": lambda db: db.put("z/a", json.dumps({"_collection": "z", "_key": "a", "y": JSON_LITERAL})),
    "declared TEXT": lambda db: (db.execute("CREATE TABLE z (_key TEXT PRIMARY KEY, y TEXT)"),
                                 db.execute(f"INSERT INTO z (_key, y) VALUES ('a', {QUOTED})")),
}


@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("write", TEXT_WRITES)
def test_a_quoted_json_text_is_a_text_written_and_compared(tmp_path, road, write):
    def fill(db):
        TEXT_WRITES[write](db)
        db.put("z/b", json.dumps({"_collection": "z", "_key": "b"}))
        db.execute(f"INSERT ('z/a')-[:E {{m: {QUOTED}}}]->('z/b')")

    db = open_road(road, tmp_path, fill)
    assert json.loads(db.get("z/a"))["y"] == JSON_LITERAL
    assert [h.slug for h in db.query(f"SELECT y FROM z WHERE y = {QUOTED}")] == ["z/a"]
    assert [h.slug for h in db.query(f"SELECT y FROM z WHERE y IN ({QUOTED}, 'w')")] == ["z/a"]
    assert [h.slug for h in db.query("SELECT y FROM z WHERE y = $1", [JSON_LITERAL])] == ["z/a"]
    assert rows(db, f"SELECT a._key AS k FROM MATCH (a:z)-[:E {{m: {QUOTED}}}]->(b) WHERE a.y = {QUOTED}") == [
        {"k": "a"}]
    assert edge_meta(db, "z/a") == [{"m": JSON_LITERAL}]
    if road != "memory":
        db.close()
        from quendal import DB

        db = DB(str(tmp_path / "db"))
    assert db.execute(f"DELETE FROM z WHERE y = {QUOTED}") == 1
    assert db.get("z/a") is None
    db.close()


@pytest.mark.parametrize("column", ["JSON", "GEO"])
def test_a_json_or_geo_column_reads_a_quoted_json_text_as_its_value(column):
    from quendal import DB

    db = DB()
    db.execute(f"CREATE TABLE z (_key TEXT PRIMARY KEY, y {column})")
    text = '{"type": "Point", "coordinates": [1, 2]}'
    db.execute(f"INSERT INTO z (_key, y) VALUES ('a', '{text}')")
    assert json.loads(db.get("z/a"))["y"] == json.loads(text)
    assert [h.slug for h in db.query(f"SELECT y FROM z WHERE y = '{text}'")] == ["z/a"]


# A compared value its declared column refuses, and what the refusal says.
REFUSED_COMPARED = [
    ("c = '[1,'", None, r"field 'c' is JSON and \"\[1,\" is no JSON \(EOF while parsing"),
    ("c = 'plain'", None, r"field 'c' is JSON and \"plain\" is no JSON \(expected value"),
    ("c = $1", ["plain"], r"field 'c' is JSON and \"plain\" is no JSON \(expected value"),
    ("c = '{\"a\":1,\"a\":2}'", None, r"member \"a\" is given twice"),
    ("ts = 'nonsense'", None, r"field 'ts' is TIMESTAMPTZ and \"nonsense\" is no time"),
    ("g = '[1,'", None, r"field 'g' is GEO and \"\[1,\" opens a list that is no JSON"),
    ("e = $1", [[1e-300, 1.0]], r"vector component .* does not fit a 32-bit float"),
    ("e = [1e-300, 1.0]", None, r"vector component .* does not fit a 32-bit float"),
]

COMPARED_ROADS = {
    "select": lambda db, w, p: db.query("SELECT _key FROM t WHERE " + w, p or []),
    "prepared": lambda db, w, p: db.query_prepared(db.prepare("SELECT _key FROM t WHERE " + w), p or []),
    "match": lambda db, w, p: db.query("SELECT a._key FROM MATCH (a:t) WHERE a." + w, p or []),
    "update": lambda db, w, p: db.execute("UPDATE t SET c = '[2]' WHERE " + w, p or []),
    "delete": lambda db, w, p: db.execute("DELETE FROM t WHERE " + w, p or []),
}


def declared_kinds_table(rows_deleted):
    def fill(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, c JSON, ts TIMESTAMPTZ, g GEO, e VECTOR)")
        if rows_deleted:
            db.execute("INSERT INTO t (_key, c, ts, g, e) VALUES ('a', '[1]', '2024-01-01T00:00:00Z', [1.0, 2.0], [0.0, 1.0])")
            db.execute("DELETE FROM t WHERE _key = 'a'")
    return fill


@pytest.mark.parametrize("road", ["memory", "reopen", "paged", "read_only"])
@pytest.mark.parametrize("rows_deleted", [False, True], ids=["new", "rows deleted"])
def test_a_compared_value_its_column_refuses_is_refused_over_an_empty_table(tmp_path, road, rows_deleted):
    # The compared value is read when the statement is read, not per row: a table with no
    # rows refuses it as one with rows does.
    with open_road(road, tmp_path, declared_kinds_table(rows_deleted)) as db:
        for where, params, refusal in REFUSED_COMPARED:
            for name, run in COMPARED_ROADS.items():
                if road == "read_only" and name in ("update", "delete"):
                    continue
                with pytest.raises(OSError, match=refusal):
                    run(db, where, params)
