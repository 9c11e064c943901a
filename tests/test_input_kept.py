"""What is written is kept as written or refused, on every road that brings it: a JSON column's
text that opens a list or an object but is no JSON, a bound number against its literal, the
short words of a text search. And inputs that cost in proportion to their size: CONCAT checks
the text it would build before it copies its arguments, numeric edge attributes cost the
attributes written, a SEARCH text of many words costs its length."""
import json
import struct
import subprocess
import sys
import textwrap
import uuid
import zlib
from decimal import Decimal

import pytest

from helpers import OPENS, open_road, rows
from quendal import DB

# ---------------------------------------------------------------- a JSON column's text

# A statement's text in a JSON column is JSON text, read whole; a value put gives is kept as
# given. A JSON column read a text by its first character: '[1]' was parsed, while '5', 'true'
# and '"x"' stayed texts and 'plain text' was stored, and through put the string "[1]" became
# the list [1], so no JSON column could hold that string.


@pytest.fixture
def jt():
    db = DB()
    db.execute(JT)
    db.execute("INSERT INTO t (_key, j) VALUES ('kept', '[1, 2]')")
    return db


JT = "CREATE TABLE t (_key TEXT PRIMARY KEY, j JSON, g GEO, s TEXT, c TEXT, gen JSON GENERATED ALWAYS AS (c))"


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def _put(db, key, j):
    db.put(f"t/{key}", json.dumps({"_collection": "t", "_key": key, "j": j}))


def _bulk(db, key, j):
    db.begin_bulk()
    try:
        _put(db, key, j)
    finally:
        db.end_bulk()


def _update(db, key, sql, params=None):
    db.execute(f"INSERT INTO t (_key) VALUES ('{key}')")
    db.execute(sql, params)


# Every statement road that writes a text into a JSON column, and the member it writes.
STATEMENT_ROADS = {
    "INSERT literal": (lambda db, k, j: db.execute(f"INSERT INTO t (_key, j) VALUES ('{k}', {sql_text(j)})"), "j"),
    "INSERT rows": (lambda db, k, j: db.execute(
        f"INSERT INTO t (_key, j) VALUES ('{k}', {sql_text(j)}), ('{k}2', '1')"), "j"),
    "INSERT bound": (lambda db, k, j: db.execute("INSERT INTO t (_key, j) VALUES ($1, $2)", [k, j]), "j"),
    "UPDATE literal": (lambda db, k, j: _update(db, k, f"UPDATE t SET j = {sql_text(j)} WHERE _key = '{k}'"), "j"),
    "UPDATE bound": (lambda db, k, j: _update(db, k, "UPDATE t SET j = $1 WHERE _key = $2", [j, k]), "j"),
    # A generated column's computed text.
    "generated": (lambda db, k, j: db.execute("INSERT INTO t (_key, c) VALUES ($1, $2)", [k, j]), "gen"),
}
# The roads that take a JSON value: its strings stay strings.
PUT_ROADS = {"put": _put, "bulk": _bulk,
             "put_many": lambda db, k, j: db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "j": j}))])}

READ_WHOLE = [("5", 5), ("5.0", 5.0), ("-2e1", -20.0), ("true", True), ('"x"', "x"), ('"[1]"', "[1]"),
              ("[1]", [1]), (' {"b": [1, "it\'s"]} ', {"b": [1, "it's"]}), ('""', ""), ("null", None)]
NOT_JSON = [
    ("plain text", "expected value at line 1 column 1"),
    ("", "EOF while parsing"),
    ("x", "expected value"),
    ("'x'", "expected value"),
    ("[1,", "EOF while parsing"),
    ('{"a": }', "expected value"),
    ("[1, 2] x", "trailing characters"),
    ("5 6", "trailing characters"),
    ("  {oops", "key must be a string"),
    ('{"a": 1, "a": 2}', 'member "a" is given twice'),
    ("[100000000000000000001]", "integer 100000000000000000001 is beyond the 64-bit range"),
    ('{"a":' * 127 + "1" + "}" * 127, "recursion limit exceeded"),
]


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("road", STATEMENT_ROADS)
def test_a_statement_text_in_a_json_column_is_read_as_json_whole(tmp_path, road, opened):
    write, member = STATEMENT_ROADS[road]

    def fill(db):
        db.execute(JT)
        for i, (text, _) in enumerate(READ_WHOLE):
            write(db, f"k{i}", text)

    db = open_road(opened, tmp_path, fill)
    held = {r["_key"]: r[member] for r in rows(db, f"SELECT _key, {member} FROM t") if r["_key"] != "k{i}2"}
    assert {f"k{i}": held.get(f"k{i}") for i in range(len(READ_WHOLE))} == {
        f"k{i}": value for i, (_, value) in enumerate(READ_WHOLE)}
    # The text that wrote a value finds it, as a literal and bound.
    for i, (text, value) in enumerate(READ_WHOLE):
        if value is None:
            continue
        want = sorted(k for k, v in held.items() if v == value and isinstance(v, bool) == isinstance(value, bool))
        assert f"k{i}" in want
        assert sorted(r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE {member} = {sql_text(text)}")) == want, text
        assert sorted(r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE {member} = $1", [text])) == want, text
    db.close()


@pytest.mark.parametrize("text, why", NOT_JSON)
@pytest.mark.parametrize("road", STATEMENT_ROADS)
def test_a_statement_text_that_is_no_json_is_refused_in_a_json_column(jt, road, text, why):
    write, member = STATEMENT_ROADS[road]
    before = rows(jt, "SELECT * FROM t")
    with pytest.raises(OSError) as refused:
        write(jt, "a", text)
    message = str(refused.value)
    assert message.startswith(f"invalid value: field '{member}' is JSON and "), message[:300]
    assert why in message and "write a text as a JSON string" in message, message[:300]
    # Nothing was written (an UPDATE's row is its INSERT's), and the text finds nothing either.
    assert [r for r in rows(jt, "SELECT * FROM t") if r["_key"] != "a"] == before
    for sql, params in [(f"SELECT * FROM t WHERE j = {sql_text(text)}", None), ("SELECT * FROM t WHERE j = $1", [text])]:
        with pytest.raises(OSError, match="is JSON and .* is no JSON"):
            jt.query(sql, params)


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("road", PUT_ROADS)
def test_a_json_column_keeps_the_string_put_gives(tmp_path, road, opened):
    texts = [text for text, _ in READ_WHOLE] + [text for text, _ in NOT_JSON]

    def fill(db):
        db.execute(JT)
        for i, text in enumerate(texts):
            PUT_ROADS[road](db, f"k{i}", text)

    db = open_road(opened, tmp_path, fill)
    assert {r["_key"]: r["j"] for r in rows(db, "SELECT _key, j FROM t")} == {f"k{i}": t for i, t in enumerate(texts)}
    # A statement names such a string as a JSON string.
    for i, text in enumerate(texts[:len(READ_WHOLE)]):
        assert rows(db, "SELECT _key FROM t WHERE j = $1", [json.dumps(text)]) == [{"_key": f"k{i}"}], text
    db.close()


def test_a_json_columns_uuid_default_is_the_string_it_makes(jt):
    jt.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, n INTEGER, u JSON DEFAULT UUIDV4())")
    jt.execute("INSERT INTO d (_key, n) VALUES ('a', 1)")
    made = rows(jt, "SELECT u FROM d")[0]["u"]
    assert str(uuid.UUID(made)) == made


def test_a_text_column_and_an_undeclared_member_keep_such_a_text_as_written(jt):
    jt.execute("INSERT INTO t (_key, s) VALUES ('b', '[1,')")
    jt.execute("INSERT INTO u (_key, s) VALUES ('b', '[1,')")
    assert rows(jt, "SELECT s FROM t WHERE s = '[1,'") == [{"s": "[1,"}]
    assert rows(jt, "SELECT s FROM u WHERE s = '[1,'") == [{"s": "[1,"}]


def test_a_geo_column_names_the_same_error(jt):
    with pytest.raises(OSError, match=r"field 'g' is GEO and .* that is no JSON \(EOF while parsing"):
        jt.execute("INSERT INTO t (_key, g) VALUES ('b', '[1,')")


# ---------------------------------------------------------------- bound numbers


@pytest.fixture
def vt():
    db = DB()
    db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR, n INTEGER, x REAL)")
    db.execute("INSERT INTO v (_key, e) VALUES ('a', [1, 0]), ('b', [0, 1])")
    return db


VECTOR_QUERIES = [
    "SELECT _key FROM v WHERE VECTOR_NEAR(e, {q}, 1)",
    "SELECT _key FROM v ORDER BY e <-> {q} LIMIT 1",
    "SELECT _key, VECTOR_L2(e, {q}) AS d FROM v ORDER BY d",
    "SELECT _key FROM v ORDER BY VECTOR_COSINE(e, {q}) DESC LIMIT 1",
]
NO_F32 = "vector component 0.00000000000000000000000000000000000000000000000001 does not fit a 32-bit float"


@pytest.mark.parametrize("sql", VECTOR_QUERIES)
@pytest.mark.parametrize("road", ["literal", "bound", "prepared"])
def test_a_query_vector_component_no_float_holds_is_refused_on_every_road(vt, sql, road):
    run = {
        "literal": lambda: vt.query(sql.format(q="[1e-50, 1]")),
        "bound": lambda: vt.query(sql.format(q="$1"), [[1e-50, 1.0]]),
        "prepared": lambda: vt.query_prepared(vt.prepare(sql.format(q="$1")), [[1e-50, 1.0]]),
    }[road]
    with pytest.raises(OSError, match=NO_F32):
        run()
    # A prepared query that has answered once still refuses the value.
    p = vt.prepare(sql.format(q="$1"))
    vt.query_prepared(p, [[0.0, 1.0]])
    with pytest.raises(OSError, match=NO_F32):
        vt.query_prepared(p, [[1e-50, 1.0]])


# A number as a literal, bound, by put and by MATCH ... INSERT: each road stores one value.
NUMBERS = [
    ("9223372036854775808", 2**63),
    ("18446744073709551615", 2**64 - 1),
    ("1e20", Decimal("1E+20")),
    ("-9223372036854775808", -(2**63)),
]


@pytest.mark.parametrize("literal, value", NUMBERS)
def test_a_number_is_one_value_whatever_road_brings_it(literal, value):
    db = DB()
    db.execute(f"INSERT INTO w (_key, n) VALUES ('literal', {literal})")
    db.execute("INSERT INTO w (_key, n) VALUES ('bound', $1)", [value])
    db.put("w/put", json.dumps({"_collection": "w", "_key": "put", "n": json.loads(literal)}))
    db.execute("INSERT INTO w (_key, n) VALUES ('updated', 0)")
    db.execute("UPDATE w SET n = $1 WHERE _key = 'updated'", [value])
    got = {r["_key"]: r["n"] for r in rows(db, "SELECT _key, n FROM w")}
    want = json.loads(literal)
    assert got == dict.fromkeys(["literal", "bound", "put", "updated"], want)
    assert all(type(v) is type(want) for v in got.values())
    # Bound in a query, it finds the rows its literal finds.
    assert len(rows(db, f"SELECT _key FROM w WHERE n = {literal}")) == 4
    assert len(rows(db, "SELECT _key FROM w WHERE n = $1", [value])) == 4
    assert len(rows(db, "SELECT a._key FROM MATCH (a:w) WHERE a.n = $1", [value])) == 4
    # An edge's map by MATCH ... INSERT, written and bound.
    db.execute(f"MATCH (a:w) WHERE a._key = 'literal' INSERT (a)-[:u {{n: {literal}}}]->(w/put)")
    db.execute("MATCH (a:w) WHERE a._key = 'literal' INSERT (a)-[:t {n: $1}]->(w/put)", [value])
    edges = {e.edge_type: json.loads(e.meta_json)["n"] for e in db.edges_from("w/literal")}
    assert edges == {"t": want, "u": want} and all(type(v) is type(want) for v in edges.values())


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, Decimal("1E+30")])
def test_a_number_beyond_what_its_literal_holds_stays_refused_when_bound(value):
    db = DB()
    with pytest.raises(OverflowError, match=r"beyond the 64-bit range \(-2\^63 to 2\^64 - 1\)"):
        db.execute("INSERT INTO w (_key, n) VALUES ('a', $1)", [value])


WIDE = [2**64, -(2**63) - 1, -(2**64 - 1), 10**30]


def _text(v, nested):
    return f'{{"o": {{"y": [{v}]}}}}' if nested else str(v)


def _member(v, nested):
    return f'{{"_collection": "w", "_key": "a", "n": {_text(v, nested)}}}'


def _bulk(db, v, nested):
    db.begin_bulk()
    try:
        db.put("w/a", _member(v, nested))
    finally:
        db.end_bulk()


def _ends(db):
    db.put("w/x", '{"_collection": "w"}')
    db.put("w/y", '{"_collection": "w"}')


def _update_edge(db, v, nested):
    db.link("w/x", "w/y", "m")
    db.update_edge("w/x", "w/y", "m", "{}", f'{{"n": {_text(v, nested)}}}')


def _edge_literal(v, nested):
    return f"{{o: {{y: [{v}]}}}}" if nested else str(v)


WRITE_ROADS = {
    "put": lambda db, v, nested: db.put("w/a", _member(v, nested)),
    "put_many": lambda db, v, nested: db.put_many([("w/a", _member(v, nested))]),
    "bulk": _bulk,
    "link_meta": lambda db, v, nested: db.link_meta("w/x", "w/y", "k", f'{{"n": {_text(v, nested)}}}'),
    "update_edge": _update_edge,
    "put_vector": lambda db, v, nested: db.put_vector("w/x", "emb", [1, v] if nested else [v, 1]),
    "edge INSERT": lambda db, v, nested: db.execute(f"INSERT ('w/x')-[:k {{n: {_edge_literal(v, nested)}}}]->('w/y')"),
    "edge INSERT bound": lambda db, v, nested: db.execute("INSERT ('w/x')-[:k {n: $1}]->('w/y')",
                                                          [[v] if nested else v]),
    "MATCH INSERT": lambda db, v, nested: db.execute(
        f"MATCH (a:w) WHERE a._key = 'x' INSERT (a)-[:k {{n: {_edge_literal(v, nested)}}}]->('w/y')"),
    "edge UPDATE": lambda db, v, nested: (db.link("w/x", "w/y", "m"),
                                          db.execute(f"UPDATE ('w/x')-[:m]->('w/y') SET n = {v}")),
    "INSERT literal": lambda db, v, nested: db.execute(
        f"INSERT INTO w (_key, n) VALUES ('a', {f'[{v}]' if nested else v})"),
    "INSERT bound": lambda db, v, nested: db.execute("INSERT INTO w (_key, n) VALUES ('a', $1)",
                                                     [[v] if nested else v]),
}


@pytest.mark.parametrize("declared", [False, True], ids=["undeclared", "declared table"])
@pytest.mark.parametrize("nested", [False, True], ids=["plain", "nested"])
@pytest.mark.parametrize("value", WIDE, ids=["2^64", "-2^63-1", "-(2^64-1)", "10^30"])
@pytest.mark.parametrize("road", list(WRITE_ROADS))
def test_an_integer_beyond_64_bits_is_refused_on_every_write_road(road, value, nested, declared):
    # A declared table, link_meta, update_edge and put_vector stored the nearest float, and put
    # kept -2^63-1 .. -(2^64-1) exactly for get while SELECT showed a float.
    db = DB()
    if declared:
        db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, r REAL, j JSON)")
    _ends(db)
    with pytest.raises((OSError, OverflowError), match="beyond the 64-bit range"):
        WRITE_ROADS[road](db, value, nested)
    assert db.get("w/a") is None
    assert all("n" not in json.loads(e.meta_json or "{}") for e in db.edges_from("w/x"))
    assert db.get_vector("w/x", "emb") is None


@pytest.mark.parametrize("member", ["x", "r", "j"])
@pytest.mark.parametrize("value", WIDE, ids=["2^64", "-2^63-1", "-(2^64-1)", "10^30"])
def test_a_declared_tables_columns_refuse_an_integer_beyond_64_bits(member, value):
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, r REAL, j JSON)")
    with pytest.raises(OSError, match=f"integer {value} is beyond the 64-bit range"):
        db.put("t/a", f'{{"_collection": "t", "{member}": {value}}}')
    assert db.get("t/a") is None


def test_the_ends_of_the_64_bit_range_are_kept_on_every_road():
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, r REAL, j JSON)")
    for coll in ("w", "t"):
        db.put(f"{coll}/b", f'{{"_collection": "{coll}", "n": 18446744073709551615, "m": -9223372036854775808, '
                            '"f": 123456789012345678901234567890.0}')
        assert rows(db, f"SELECT n, m, f FROM {coll}") == [{"n": 2**64 - 1, "m": -(2**63), "f": 1.2345678901234568e29}]
    db.link_meta("w/b", "t/b", "k", '{"n": 18446744073709551615, "m": -9223372036854775808}')
    assert json.loads(db.edges_from("w/b")[0].meta_json) == {"n": 2**64 - 1, "m": -(2**63)}
    db.put_vector("w/b", "emb", [2**64 - 1, -(2**63)])
    assert db.get_vector("w/b", "emb") == [float(2**64), float(-(2**63))]


def test_limit_keeps_its_range_when_bound_unsigned():
    db = DB()
    db.execute("INSERT INTO w (_key, n) VALUES ('a', 1)")
    with pytest.raises(OSError):
        db.query("SELECT * FROM w LIMIT $1", [2**63])


# ---------------------------------------------------------------- digits beyond 64 bits inside a JSON text

BIG = "100000000000000000001"


@pytest.mark.parametrize("opened", [o for o in OPENS if o != "read_only"])
@pytest.mark.parametrize("big", [BIG, "18446744073709551617"])
def test_unlink_where_refuses_props_beyond_64_bits_and_removes_nothing(tmp_path, opened, big):
    # It read the props as the nearest float and removed the edge holding 1e20 (or 2^64).
    def fill(db):
        db.put("t/a", '{"_collection": "t"}')
        db.put("t/b", '{"_collection": "t"}')
        db.link_meta("t/a", "t/b", "k", '{"w": 1e20}')
        db.link_meta("t/a", "t/b", "k", '{"w": 1.8446744073709552e19}')

    db = open_road(opened, tmp_path, fill)
    with pytest.raises(OSError, match=f"integer {big} is beyond the 64-bit range"):
        db.unlink_where("t/a", "t/b", "k", f'{{"w": {big}}}')
    assert len(db.edges_from("t/a")) == 2


# The texts a statement wrote into a JSON column, each holding digits no 64-bit integer holds.
WIDE_TEXTS = [f"[{BIG}]", '{"n": 18446744073709551617}', "[-9223372036854775809]", '[1, {"o": [1e5, 10000000000000000000000]}]']


@pytest.mark.parametrize("text", WIDE_TEXTS)
@pytest.mark.parametrize("road", STATEMENT_ROADS)
def test_a_json_column_refuses_a_text_holding_an_integer_beyond_64_bits(jt, road, text):
    # It stored the nearest float ([1e+20]).
    with pytest.raises(OSError, match=r"integer -?\d+ is beyond the 64-bit range"):
        STATEMENT_ROADS[road][0](jt, "a", text)
    assert rows(jt, "SELECT _key, j, gen FROM t WHERE j IS NOT NULL OR gen IS NOT NULL") == [
        {"_key": "kept", "j": [1, 2], "gen": None}]


# ALTERs of a JSON column over rows holding the texts an older build's ALTER took.
JSON_ALTERS = {
    "add-column": ("CREATE TABLE w (_key TEXT PRIMARY KEY)", "ALTER TABLE w ADD COLUMN c JSON"),
    "alter-type": ("CREATE TABLE w (_key TEXT PRIMARY KEY, c TEXT)", "ALTER TABLE w ALTER COLUMN c TYPE JSON"),
}
HELD_TEXTS = ["[1]", ' {"b": 1} ', "5", '"x"', "plain"]


def _with_record_of_an_older_build(d):
    """The JSON log of directory `d` with its ALTER records as an older build wrote them: without
    the mark of a build that keeps a JSON column's texts."""
    log = d / "wal.log"
    raw = log.read_bytes()
    header = 8
    out, at = bytearray(raw[:header]), header
    while at + 8 <= len(raw) and struct.unpack_from("<I", raw, at + 4)[0]:
        length = struct.unpack_from("<I", raw, at + 4)[0]
        record = json.loads(raw[at + 8:at + 8 + length])
        if record["op"] == "alter_table":
            op = json.loads(record["op_json"])
            assert op.pop("keeps_json_texts") is True
            record["op_json"] = json.dumps(op, separators=(",", ":"))
        out += _frame(record)
        at += 8 + length
    log.write_bytes(bytes(out))


@pytest.mark.parametrize("opener", [DB, DB.open_read_only, DB.open_paged])
@pytest.mark.parametrize("declaration", JSON_ALTERS)
def test_an_older_builds_json_alter_replays_as_it_left_the_rows(tmp_path, declaration, opener):
    # That build's ALTER read each text holding a JSON list or object as that value, and its
    # record stands for the rows it rewrote: its replay reads them so again.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("SET WAL_FORMAT = json")
        db.execute(JSON_ALTERS[declaration][0])
        for i, text in enumerate(HELD_TEXTS):
            db.put(f"w/k{i}", json.dumps({"_collection": "w", "c": text}))
        db.execute(JSON_ALTERS[declaration][1])
    _with_record_of_an_older_build(d)
    older = {f"k{i}": text for i, text in enumerate(HELD_TEXTS)}
    older.update({"k0": [1], "k1": {"b": 1}})
    db = opener(str(d))
    assert {r["_key"]: r["c"] for r in rows(db, "SELECT _key, c FROM w")} == older
    db.close()


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("where, params", [(f"c = '[{BIG}]'", None), ("c = $1", [f"[{BIG}]"]),
                                           (f"c IN ('[1]', '[{BIG}]')", None)])
def test_a_json_column_compared_with_a_text_holding_an_integer_beyond_64_bits_is_refused(tmp_path, opened,
                                                                                         where, params):
    # The text read as [1e+20] and found the rows holding that float.
    def fill(db):
        db.execute("CREATE TABLE j (_key TEXT PRIMARY KEY, c JSON)")
        db.execute("INSERT INTO j (_key, c) VALUES ('f', [1e20])")

    db = open_road(opened, tmp_path, fill)
    with pytest.raises(OSError, match=f"integer {BIG} is beyond the 64-bit range"):
        db.query(f"SELECT _key FROM j WHERE {where}", params)


def _frame(record):
    body = json.dumps(record).encode()
    body = struct.pack("<I", len(body)) + body
    return struct.pack("<I", zlib.crc32(body)) + body


# One record of each kind holding digits no 64-bit integer holds, as its live write would
# refuse them. (17044711358146693026 is the hash of the table "t" an UPDATE's steps name.)
WIDE_RECORDS = {
    "put": {"op": "put", "slug": "t/c", "payload": f'{{"_collection":"t","m":{BIG}}}', "stored": True},
    "link_meta": {"op": "link_meta", "from": "t/a", "to": "t/b", "edge_type": "r", "meta": f'{{"w":{BIG}}}'},
    "update_edge": {"op": "update_edge", "from": "t/a", "to": "t/b", "edge_type": "q", "props": "{}",
                    "sets": f'{{"w":{BIG}}}'},
    "update_edge props": {"op": "update_edge", "from": "t/a", "to": "t/b", "edge_type": "q",
                          "props": f'{{"w":{BIG}}}', "sets": '{"x":1}'},
    "unlink_where": {"op": "unlink_where", "from": "t/a", "to": "t/b", "edge_type": "q", "props": f'{{"w":{BIG}}}'},
    "update": {"op": "update", "steps_json": '[{"Collection":17044711358146693026}]',
               "updates_json": f'[["m",{BIG}]]', "now_ms": 1},
}


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("kind", WIDE_RECORDS)
def test_a_replayed_record_holding_an_integer_beyond_64_bits_fails_the_open(tmp_path, opener, kind):
    # Every kind but put replayed it as the nearest float, which its live write refuses.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("SET WAL_FORMAT = json")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
        db.link_meta("t/a", "t/b", "q", '{"w": 1e20}')
    log = d / "wal.log"
    log.write_bytes(log.read_bytes().rstrip(b"\0") + _frame(WIDE_RECORDS[kind]))
    before = log.read_bytes()
    with pytest.raises(OSError, match=r"the record at byte \d+ cannot be applied \(.*integer " + BIG
                       + " is beyond the 64-bit range"):
        opener(str(d))
    assert log.read_bytes() == before


# ---------------------------------------------------------------- short terms of text search


@pytest.fixture
def docs():
    db = DB()
    db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT)")
    for key, body in [("c", "C language"), ("cpp", "language of templates language"),
                      ("db", "a db in go"), ("ai", "ai and ml"), ("long", "language language language tools")]:
        db.execute("INSERT INTO d (_key, body) VALUES ($1, $2)", [key, body])
    db.execute("CREATE INDEX b ON d USING bm25 (body)")
    db.execute("CREATE INDEX s ON d USING search (body)")
    return db


def test_short_terms_are_found_by_bm25_and_search(docs):
    assert [slug for slug, _ in docs.bm25_search("body", "db", 10)] == ["d/db"]
    assert rows(docs, "SELECT _key FROM d WHERE BM25(body, 'go') > 0") == [{"_key": "db"}]
    assert rows(docs, "SELECT _key FROM d WHERE SEARCH('ai')") == [{"_key": "ai"}]
    # "C language": the C document holds both terms and ranks first.
    assert docs.bm25_search("body", "C language", 10)[0][0] == "d/c"
    assert rows(docs, "SELECT _key FROM d ORDER BY SEARCH_SCORE('C language') DESC LIMIT 1") == [{"_key": "c"}]


@pytest.mark.parametrize("road", ["reopen", "compact"])
def test_short_terms_are_found_after_a_reopen(tmp_path, road):
    with DB(str(tmp_path / "db")) as db:
        db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT)")
        db.execute("CREATE INDEX s ON d USING search (body)")
        db.execute("CREATE INDEX b ON d USING bm25 (body)")
        db.execute("INSERT INTO d (_key, body) VALUES ('x', 'an ai db')")
        if road == "compact":
            db.compact()
    for opened in (DB(str(tmp_path / "db")), DB.open_read_only(str(tmp_path / "db"))):
        assert rows(opened, "SELECT _key FROM d WHERE SEARCH('ai')") == [{"_key": "x"}]
        assert [s for s, _ in opened.bm25_search("body", "db", 5)] == ["d/x"]
        opened.close()


# ---------------------------------------------------------------- costs, in a child under a memory cap


def _child(script, limit_gib=2, timeout=300):
    """Runs `script` in a child capped at `limit_gib` GiB of address space; its stdout lines."""
    head = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({limit_gib} << 30, {limit_gib} << 30))\n"
    done = subprocess.run([sys.executable, "-c", head + textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return done.stdout.strip().splitlines()


@pytest.mark.parametrize("copies", [250, 2000])
@pytest.mark.parametrize("road", ["select", "view", "prepared", "match"])
def test_concat_of_many_copies_of_a_long_member_is_refused_before_it_builds(copies, road):
    # 250 copies of 10 MB ended the process (SIGSEGV) under 2 GiB; 2,000 took 19 GB first.
    out = _child(f"""
        import json
        from quendal import DB
        db = DB()
        db.put("u/a", json.dumps({{"_collection": "u", "s": "x" * 10_000_000}}))
        arg = "a.s" if {road!r} == "match" else "s"
        call = "CONCAT(" + ", ".join([arg] * {copies}) + ")"
        sql = {{"select": "SELECT " + call + " FROM u",
               "view": "CREATE MATERIALIZED VIEW v AS SELECT " + call + " FROM u",
               "prepared": "SELECT " + call + " FROM u WHERE _key = $1",
               "match": "SELECT " + call + " AS c FROM MATCH (a:u)"}}[{road!r}]
        try:
            if {road!r} == "view": db.execute(sql)
            elif {road!r} == "prepared": db.query_prepared(db.prepare(sql), ["a"])
            else: db.query(sql)
            print("answered")
        except OSError as e:
            print(str(e))
        print(len(db.query("SELECT CONCAT(s, s) FROM u")))
    """)
    assert "would build a text of more than 67108864 bytes" in out[0]
    assert out[1] == "1"  # the database serves on


def test_numeric_edge_attributes_cost_the_attributes_written():
    # 20,000 edges, each with one number under a name of its own, took 1.75 GB (30,000 raised
    # MemoryError under 2 GiB); reading them back took over a minute.
    out = _child("""
        import json, resource
        from quendal import DB
        n = 30_000
        db = DB()
        db.put_many([(f"a/{i}", '{"_collection":"a"}') for i in range(n)] + [("b/1", '{"_collection":"b"}')])
        for i in range(n):
            db.link_meta(f"a/{i}", "b/1", "t", json.dumps({f"m{i}": i, "on": i % 2 == 0}))
        db.update_edge("a/7", "b/1", "t", "{}", json.dumps({"m7": 70, "w": 1.5}))
        edges = db.edges_between("a", "b")
        print(len(edges))
        print(next(e.meta_json for e in edges if e.from_slug == "a/7"))
        # VmHWM is this process's own peak; ru_maxrss keeps the forking worker's across exec.
        print(int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1]) // 1024)
    """)
    assert out[0] == "30000"
    assert json.loads(out[1]) == {"m7": 70, "on": False, "w": 1.5}
    assert int(out[2]) < 900  # MB: the attributes' size (about 500), not edges x names (past 2 GiB)


def test_a_search_of_many_distinct_words_is_answered():
    # 100,000 distinct words took past a minute (each new word compared with every one before).
    out = _child("""
        from quendal import DB
        db = DB()
        db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT)")
        db.execute("CREATE INDEX s ON d USING search (body)")
        db.execute("INSERT INTO d (_key, body) VALUES ('a', 'w1 w2 w3')")
        words = " ".join(f"w{i}" for i in range(1, 100_001))
        print(len(db.query("SELECT _key FROM d WHERE SEARCH($1)", [words])))
        print(len(db.query("SELECT _key FROM d WHERE SEARCH($1)", ["w1 w2 w3 " * 30_000])))
    """, timeout=60)
    assert out == ["0", "1"]
