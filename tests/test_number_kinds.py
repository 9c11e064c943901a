"""A number keeps its kind and its digits on the way in and out: the value a document holds is the
value every read road shows (plain, MATCH, WITH, views, CONCAT, aggregates), on every open."""
import json
import math

import pytest

from helpers import open_road, rows

# (member text as put, the value every road shows)
WRITTEN = [
    ("-0", 0),
    ("0", 0),
    ("5", 5),
    ("5.0", 5.0),
    ("-0.0", -0.0),
    ("1e3", 1000.0),
    ("9007199254740993", 9007199254740993),
    ("[1.0, 2.0]", [1.0, 2.0]),
    ("[-0, 1]", [0, 1]),
    ('{"w": -0}', {"w": 0}),
]


def same(got, want):
    """Equal in value, kind and the sign of a zero float, also inside lists and objects."""
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(same, got, want))
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(same(got[k], want[k]) for k in want)
    if isinstance(want, float):
        return isinstance(got, float) and got == want and math.copysign(1, got) == math.copysign(1, want)
    return type(got) is type(want) and got == want


def one(db, sql, column):
    got = rows(db, sql)
    assert len(got) == 1, (sql, got)
    return got[0][column]


READS = {
    "plain": ("SELECT v FROM p WHERE _key = 'a'", "v"),
    "match": ("SELECT a.v FROM MATCH (a:p) WHERE a._key = 'a'", "a.v"),
    "view": ("SELECT v FROM w WHERE _key = 'a'", "v"),
}


@pytest.mark.parametrize("road", ["memory", "reopen", "paged"])
@pytest.mark.parametrize("text,want", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_a_put_number_reads_back_in_its_kind_on_every_road(tmp_path, road, text, want):
    def fill(db):
        for k in ("a", "b"):
            db.put(f"p/{k}", '{"_collection":"p","v":%s}' % text)
        db.execute("CREATE MATERIALIZED VIEW w AS SELECT _key AS id, v FROM p")

    db = open_road(road, tmp_path, fill)
    got = {name: one(db, sql, col) for name, (sql, col) in READS.items()}
    assert all(same(v, want) for v in got.values()), got
    if isinstance(want, (int, float)):
        assert same(one(db, "SELECT MIN(v) AS m FROM p", "m"), want)
        assert same(one(db, "SELECT MAX(a.v) AS m FROM MATCH (a:p)", "m"), want)


def test_minus_zero_is_the_integer_zero_on_every_write_road(db):
    db.put("t/p", '{"_collection":"t","c":-0,"l":[-0, 1]}')
    db.execute("INSERT INTO t (_key, c) VALUES ('i', -0)")
    db.execute("INSERT INTO t (_key, c) VALUES ('b', $1)", [0])
    db.link_meta("t/p", "t/i", "k", '{"w": -0}')
    db.execute("INSERT ('t/i')-[:k {w: -0}]->('t/p')")
    for sql, col in [("SELECT c FROM t ORDER BY _key", "c"), ("SELECT a.c FROM MATCH (a:t) ORDER BY a._key", "a.c"),
                     ("SELECT CONCAT(_key, c) FROM t ORDER BY _key", "__FUNC__CONCAT___key__c")]:
        got = [r[col] for r in rows(db, sql)]
        assert all(same(g, w) for g, w in zip(got, [0, 0, 0] if col != "__FUNC__CONCAT___key__c" else ["b0", "i0", "p0"])), got
    assert same(one(db, "SELECT SUM(c) AS s FROM t", "s"), 0)
    assert same(one(db, "SELECT l FROM t WHERE _key = 'p'", "l"), [0, 1])
    metas = [json.loads(e.meta_json)["w"] for s in ("t/p", "t/i") for e in db.edges_from(s)]
    assert all(same(m, 0) for m in metas), metas
    db.execute("CREATE TABLE r (_key TEXT PRIMARY KEY, f REAL, i INTEGER)")
    db.execute("INSERT INTO r (_key, f, i) VALUES ('a', -0, -0)")
    db.put("r/b", '{"_collection":"r","f":-0,"i":-0}')
    assert all(same(r["f"], 0.0) and same(r["i"], 0) for r in rows(db, "SELECT f, i FROM r")), rows(db, "SELECT f, i FROM r")


# (CONCAT's second argument, bound values, the text it gives after "x")
CONCATS = [
    ("1.0", None, "1.0"),
    ("5e0", None, "5.0"),
    ("-2.5", None, "-2.5"),
    ("-5", None, "-5"),
    ("7", None, "7"),
    ("$1", [1.0], "1.0"),
    ("$1", [3], "3"),
    ("f", None, "1.0"),
    ("z", None, "0"),
]


@pytest.mark.parametrize("arg,params,want", CONCATS)
def test_concat_writes_a_number_as_its_json_text(db, arg, params, want):
    db.put("p/a", '{"_collection":"p","s":"x","f":1.0,"z":-0}')
    got = rows(db, f"SELECT CONCAT(s, {arg}) FROM p", params)
    assert list(got[0].values()) == ["x" + want]


@pytest.mark.parametrize("member,want", [("f", "x1.0"), ("z", "x0"), ("i", "x5")])
def test_concat_of_a_member_is_one_text_on_every_road(db, member, want):
    db.put("p/a", '{"_collection":"p","s":"x","f":1.0,"z":-0,"i":5}')
    db.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, s TEXT, f REAL, z INTEGER, i INTEGER, "
               f"c TEXT GENERATED ALWAYS AS (CONCAT(s, {member})) STORED)")
    db.put("g/a", '{"_collection":"g","s":"x","f":1.0,"z":-0,"i":5}')
    got = {
        "plain": list(rows(db, f"SELECT CONCAT(s, {member}) FROM p")[0].values())[0],
        "match": one(db, f"SELECT CONCAT(a.s, a.{member}) AS c FROM MATCH (a:p)", "c"),
        "pipes": one(db, f"SELECT a.s || a.{member} AS c FROM MATCH (a:p)", "c"),
        "generated": json.loads(db.get("g/a"))["c"],
    }
    assert set(got.values()) == {want}, got


# (arithmetic over a member, the value it gives): a literal or bound number keeps its kind and digits
ARITHMETIC = [
    ("a.x + 5.0", 5.0),
    ("a.x + 1e3", 1000.0),
    ("a.x - 2.5", -2.5),
    ("a.x + 9007199254740992", 9007199254740992),
    ("a.x + 9007199254740993", 9007199254740993),
    ("a.x - 9007199254740993", -9007199254740993),
    ("a.f + 1", 3.0),
    ("a.big + 0", 9007199254740993),
    ("a.x + 5", 5),
    ("a.x * 2.0", 0.0),
    ("a.x + $1", 5.0),
    # An integer past 2^53 divided or multiplied past 64 bits: the exact value rounded once.
    ("a.big / 7", 9007199254740993 / 7),
    ("a.big / a.seven", 9007199254740993 / 7),
    ("-a.big / 3", -9007199254740993 / 3),
    ("a.big * a.big", float(9007199254740993 * 9007199254740993)),
    ("a.big * -a.big", float(-9007199254740993 * 9007199254740993)),
    ("a.big / 0", None),
]


@pytest.mark.parametrize("expr,want", ARITHMETIC)
def test_arithmetic_keeps_a_numbers_kind_and_digits_on_every_road(db, expr, want):
    db.put("p/a", '{"_collection":"p","x":0,"f":2.0,"big":9007199254740993,"seven":7}')
    db.put("c/x", '{"_collection":"c"}')
    db.link("p/a", "c/x", "in")
    params = [5.0] if "$1" in expr else None
    got = {
        "with": rows(db, f"SELECT s FROM MATCH (a:p) WITH a, {expr} AS s MATCH (a)-[:in]->(k:c)", params)[0].get("s"),
        "sum": rows(db, f"SELECT SUM({expr}) AS s FROM MATCH (a:p)", params)[0]["s"],
        "min": rows(db, f"SELECT MIN({expr}) AS s FROM MATCH (a:p)", params)[0]["s"],
    }
    if isinstance(want, float):
        got["avg"] = rows(db, f"SELECT AVG({expr}) AS s FROM MATCH (a:p)", params)[0]["s"]
    assert all(same(v, want) for v in got.values()), got


M = 1.7976931348623157e308
# Floats near the ends of the range: the exact sum and average rounded once, in any row order.
SUMS = [
    [M, -M, M],
    [1e308, 1e308, 1.0],
    [M, M, -M, -M, 5e-324],
    [4611686018427388041, 120, 460],
    [1e300, -1e300, 1.0],
    [0.1, 0.2, 0.3],
    [M, M],
    [-M, -M, 1.0],
]


def rounded_once(fraction):
    try:
        return float(fraction)
    except OverflowError:
        return None


@pytest.mark.parametrize("vals", SUMS, ids=[str(i) for i in range(len(SUMS))])
@pytest.mark.parametrize("order", ["forward", "backward"])
def test_sum_and_avg_are_exact_whatever_the_row_order(vals, order):
    from fractions import Fraction
    from quendal import DB

    db = DB()
    seq = list(enumerate(vals))
    for i, v in seq if order == "forward" else reversed(seq):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "g": "one", "n": v}))
    db.execute("CREATE MATERIALIZED VIEW w AS SELECT g AS id, SUM(n) AS s, AVG(n) AS a FROM t GROUP BY g")
    exact = sum(Fraction(v) for v in vals)
    want = {"s": rounded_once(exact), "a": rounded_once(exact / len(vals))}
    if all(isinstance(v, int) for v in vals):
        want["s"] = int(exact)
    got = {
        "plain": rows(db, "SELECT SUM(n) AS s, AVG(n) AS a FROM t")[0],
        "group by": rows(db, "SELECT g, SUM(n) AS s, AVG(n) AS a FROM t GROUP BY g")[0],
        "match": rows(db, "SELECT SUM(x.n) AS s, AVG(x.n) AS a FROM MATCH (x:t)")[0],
        "view": rows(db, "SELECT s, a FROM w")[0],
    }
    assert all(r["s"] == want["s"] and r["a"] == want["a"] for r in got.values()), (want, got)


# (seconds as written, the TIMESTAMPTZ text it is stored as): the digits written, to the nanosecond
SECONDS = [
    ("0.123456789", "1970-01-01T00:00:00.123456789+00:00"),
    ("0.0000004", "1970-01-01T00:00:00.000000400+00:00"),
    ("-1.5", "1969-12-31T23:59:58.500+00:00"),
    ("1700000000.123", "2023-11-14T22:13:20.123+00:00"),
    ("1700000000", "2023-11-14T22:13:20+00:00"),
]


@pytest.mark.parametrize("seconds,text", SECONDS)
def test_seconds_keep_their_digits_in_a_time_column_on_every_write_road(db, seconds, text):
    db.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
    db.execute(f"INSERT INTO e (_key, ts) VALUES ('literal', {seconds}), ('text', '{text}')")
    db.execute("INSERT INTO e (_key, ts) VALUES ('bound', $1)", [json.loads(seconds)])
    db.put("e/put", '{"_collection":"e","ts":%s}' % seconds)
    stored = {k: json.loads(db.get("e/" + k))["ts"] for k in ("literal", "text", "bound", "put")}
    assert set(stored.values()) == {text}, stored
    assert sorted(r["_key"] for r in rows(db, f"SELECT _key FROM e WHERE ts = {seconds}")) == ["bound", "literal", "put", "text"]


@pytest.mark.parametrize("seconds", ["0.1234567891", "1e-10"])
def test_seconds_finer_than_a_nanosecond_are_refused_not_cut(db, seconds):
    db.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
    for write in (lambda: db.execute(f"INSERT INTO e (_key, ts) VALUES ('a', {seconds})"),
                  lambda: db.execute("INSERT INTO e (_key, ts) VALUES ('a', $1)", [float(seconds)]),
                  lambda: db.put("e/a", '{"_collection":"e","ts":%s}' % seconds)):
        with pytest.raises(OSError, match="beyond nine digits"):
            write()
    assert rows(db, "SELECT _key FROM e") == []


# (seconds as written, the time stored): more digits than a float keeps, read from the text written
WRITTEN_SECONDS = [
    ("1704067200.123456789", "2024-01-01T00:00:00.123456789+00:00"),
    ("1234567890.000000001", "2009-02-13T23:31:30.000000001+00:00"),
    ("-1234567890.000000001", "1930-11-18T00:28:29.999999999+00:00"),
    ("1704067200.1234567890", "2024-01-01T00:00:00.123456789+00:00"),
    ("17040672001234567890e-10", "2024-01-01T00:00:00.123456789+00:00"),
    ("1704067200.1234567891", None),
    ("1234567890.0000000001", None),
]
SECONDS_WRITES = {
    "insert": lambda db, s: db.execute(f"INSERT INTO e (_key, ts) VALUES ('a', {s})"),
    "insert many": lambda db, s: db.execute(f"INSERT INTO e (_key, ts) VALUES ('a', {s}), ('b', 0)"),
    "update": lambda db, s: (db.execute("INSERT INTO e (_key, ts) VALUES ('a', 0)"),
                             db.execute(f"UPDATE e SET ts = {s} WHERE _key = 'a'")),
    "put": lambda db, s: db.put("e/a", '{"_collection":"e","ts":%s}' % s),
    "put_many": lambda db, s: db.put_many([("e/a", '{"_collection":"e","ts":%s}' % s)]),
}


@pytest.mark.parametrize("road", list(SECONDS_WRITES))
@pytest.mark.parametrize("seconds,text", WRITTEN_SECONDS, ids=[w[0] for w in WRITTEN_SECONDS])
def test_seconds_keep_the_digits_written_beyond_what_a_float_keeps(db, road, seconds, text):
    db.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
    if text is None:
        with pytest.raises(OSError, match="beyond nine digits"):
            SECONDS_WRITES[road](db, seconds)
        kept = db.get("e/a")
        assert kept is None or json.loads(kept)["ts"] == "1970-01-01T00:00:00+00:00"
        return
    SECONDS_WRITES[road](db, seconds)
    assert json.loads(db.get("e/a"))["ts"] == text
