"""A value compared with a declared column, a clock stamp or a DATE_TRUNC is read into that
kind once, by one binding step, on every road that reads a condition: each road keeps the
same rows or gives the same refusal. Roads that compared the written value raw (a WITH
column's CASE, a SHORTEST select list's CASE, MATCH ... INSERT's WHERE, FROM ALL / UPDATE
ALL / DELETE FROM ALL, DATE_TRUNC) took times with offsets, JSON texts and vectors as plain
texts and lists, and took values the column refuses."""
import json

import pytest

from quendal import DB

# a: 2024-01-01T00:30Z, b: 2023-12-31T22:00Z (1704069000 is a's time in seconds).
ROWS = [("a", "2024-01-01T00:30:00Z", '{"a": 1}', "[0.1, 0.2]"),
        ("b", "2023-12-31T22:00:00Z", "[1, 2]", "[0.3, 0.4]")]
BOTH = ["a", "b"]


def fill(db):
    db.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, j JSON, v VECTOR, hit INTEGER)")
    for key, ts, j, v in ROWS:
        db.execute(f"INSERT INTO e (_key, ts, j, v) VALUES ('{key}', '{ts}', '{j}', {v})")
    db.put("k/1", '{"_collection": "k"}')
    for key, _, _, _ in ROWS:  # a path of one edge from each row to itself, for SHORTEST
        db.link(f"e/{key}", f"e/{key}", "loop")


def opened(how, path):
    if how in ("memory", "indexed"):
        db = DB()
        fill(db)
        if how == "indexed":
            db.execute("CREATE INDEX ON e USING btree (ts)")
            db.execute("CREATE INDEX ON e USING hash (j)")
        return db
    db = DB(str(path))
    fill(db)
    if how == "reopen":
        db.close()
        return DB(str(path))
    db.compact()
    db.close()
    return DB.open_paged(str(path)) if how == "paged" else DB.open_read_only(str(path))


def keys(db, sql, params=None):
    rows = db.query(sql, params) if params is not None else db.query(sql)
    return sorted(json.loads(h.payload)["k"] for h in rows)


def marked(db, sql):
    return sorted(d["k"] for d in (json.loads(h.payload) for h in db.query(sql)) if d["w"] == "y")


def on_shortest(db, c):
    sql = ("SELECT CASE WHEN s.{c} THEN 'y' ELSE 'n' END AS w FROM MATCH SHORTEST (s:e)-[r:loop*]->(t:e) "
           "WHERE s._key = '{k}' AND t._key = '{k}'")
    return sorted(k for k in BOTH if [json.loads(h.payload)["w"] for h in db.query(sql.format(c=c, k=k))] == ["y"])


def on_path_test(db, c):
    sql = ("SELECT length(r) AS n FROM MATCH SHORTEST (s:e)-[r:loop*]->(t:e) "
           "WHERE s._key = '{k}' AND t._key = '{k}' AND ALL(x IN nodes(r) WHERE x.{c})")
    return sorted(k for k in BOTH if db.query(sql.format(c=c, k=k)))


WITH_CASE = ("SELECT k, w FROM MATCH (x:e) WITH x, x._key AS k, CASE WHEN x.{c} THEN 'y' ELSE 'n' END AS w "
             "MATCH (x)")

# Each read road: the keys of the rows of e for which the condition `c` (on a bare member;
# the graph roads qualify it) holds.
READ_ROADS = {
    "where": lambda db, c: keys(db, f"SELECT _key AS k FROM e WHERE {c}"),
    "bound": lambda db, c: keys(db, f"SELECT _key AS k FROM e WHERE {c} AND _key != $1", ["none"]),
    "prepared": lambda db, c: sorted(json.loads(h.payload)["k"] for h in db.query_prepared(
        db.prepare(f"SELECT _key AS k FROM e WHERE {c} AND _key != $1"), ["none"])),
    "case": lambda db, c: marked(db, f"SELECT _key AS k, CASE WHEN {c} THEN 'y' ELSE 'n' END AS w FROM e"),
    # k/1 holds none of the members: `!=` keeps it, as it keeps a missing member on every road.
    "from all": lambda db, c: [k for k in keys(db, f"SELECT _key AS k FROM ALL WHERE {c}") if k in BOTH],
    "match where": lambda db, c: keys(db, f"SELECT x._key AS k FROM MATCH (x:e) WHERE x.{c}"),
    "match case": lambda db, c: marked(
        db, f"SELECT x._key AS k, CASE WHEN x.{c} THEN 'y' ELSE 'n' END AS w FROM MATCH (x:e)"),
    "with where": lambda db, c: keys(db, f"SELECT x._key AS k FROM MATCH (x:e) WITH x MATCH (x) WHERE x.{c}"),
    "with case": lambda db, c: marked(db, WITH_CASE.format(c=c)),
    "with start": lambda db, c: keys(
        db, f"SELECT z._key AS k FROM MATCH (y:e) WHERE y._key = 'a' WITH y MATCH (z:e WHERE {c})"),
    "join": lambda db, c: keys(db, f"SELECT x._key AS k FROM e AS x, e AS y WHERE x.{c} AND y._key = 'a'"),
    "shortest case": on_shortest,
    "path test": on_path_test,
}


def hit(db):
    return keys(db, "SELECT _key AS k FROM e WHERE hit = 1")


def gone(db):
    return sorted(set(BOTH) - set(keys(db, "SELECT _key AS k FROM e")))


def linked(db):
    return keys(db, "SELECT a._key AS k FROM MATCH (a:e)-[:z]->(b)")


def view_of(db, sql):
    db.execute(f"CREATE MATERIALIZED VIEW w AS {sql}")
    return sorted(d["id"] for d in (json.loads(h.payload) for h in db.query("SELECT * FROM w")) if d["w"] == "y")


# Each write road (and the views, which a read-only open cannot make), on a database of its own.
WRITE_ROADS = {
    "update": lambda db, c: (db.execute(f"UPDATE e SET hit = 1 WHERE {c}"), hit(db))[1],
    "update all": lambda db, c: (db.execute(f"UPDATE ALL SET hit = 1 WHERE {c}"), hit(db))[1],
    "delete": lambda db, c: (db.execute(f"DELETE FROM e WHERE {c}"), gone(db))[1],
    "delete from all": lambda db, c: (db.execute(f"DELETE FROM ALL WHERE {c}"), gone(db))[1],
    "match insert": lambda db, c: (db.execute(f"MATCH (s:e) WHERE s.{c} INSERT (s)-[:z]->('k/1')"), linked(db))[1],
    "view": lambda db, c: view_of(db, f"SELECT _key AS id, CASE WHEN {c} THEN 'y' ELSE 'n' END AS w FROM e"),
    "view of with case": lambda db, c: view_of(db, WITH_CASE.replace("SELECT k,", "SELECT k AS id,").format(c=c)),
}

NO_TIME = "is TIMESTAMPTZ and {} is no time"
# condition, the keys it keeps or the refusal every road gives.
CASES = [
    ("ts >= '2023-12-31T20:00:00-03:00'", ["a"]),
    ("ts = '2024-01-01T01:30:00+01:00'", ["a"]),
    ("ts < '2024-01-01T01:00:00+02:00'", ["b"]),
    ("ts = '2023-12-31T22:00:00Z'", ["b"]),
    ("ts = 1704069000", ["a"]),
    ("ts > 1704069000", []),
    ("ts > 'zzz'", NO_TIME.format('"zzz"')),
    ("ts < 'now'", NO_TIME.format('"now"')),
    ("j = '{\"a\": 1}'", ["a"]),
    ("j = '[1, 2]'", ["b"]),
    ("j != '[1, 2]'", ["a"]),
    ("j = '[1'", 'is JSON and "[1" is no JSON'),
    ("v = [0.1, 0.2]", ["a"]),
    ("_created_unix < '2030-01-01'", BOTH),
    ("_created_unix > '2030-01-01T00:00:00+05:00'", []),
    ("_created_unix > 'zzz'", "is a time and \"zzz\" is no time"),
]

def answers(road, db, cond):
    try:
        return road(db, cond)
    except OSError as e:
        return str(e)


def check(got, want):
    if isinstance(want, list):
        assert got == want
    else:
        assert isinstance(got, str) and want in got


@pytest.fixture(scope="module", params=["memory", "indexed", "reopen", "paged", "read_only"])
def read_db(request, tmp_path_factory):
    db = opened(request.param, tmp_path_factory.mktemp(request.param) / "db")
    yield db
    db.close()


@pytest.mark.parametrize("road", READ_ROADS)
@pytest.mark.parametrize("cond, want", CASES)
def test_a_compared_value_reads_alike_on_every_read_road(read_db, road, cond, want):
    check(answers(READ_ROADS[road], read_db, cond), want)


@pytest.mark.parametrize("road", WRITE_ROADS)
@pytest.mark.parametrize("cond, want", CASES)
def test_a_compared_value_reads_alike_on_every_write_road(road, cond, want):
    db = DB()
    fill(db)
    check(answers(WRITE_ROADS[road], db, cond), want)
    if not isinstance(want, list):  # a refused write leaves every row as it was
        assert hit(db) == [] and gone(db) == [] and linked(db) == []


def test_match_insert_in_a_transaction_refuses_what_its_select_refuses():
    db = DB()
    fill(db)
    db.execute("BEGIN")
    with pytest.raises(OSError, match=NO_TIME.format('"zzz"')):
        db.execute("MATCH (s:e) WHERE s.ts > 'zzz' INSERT (s)-[:z]->('k/1')")
    db.execute("MATCH (s:e) WHERE s.ts = '2024-01-01T01:30:00+01:00' INSERT (s)-[:z]->('k/1')")
    db.execute("COMMIT")
    assert linked(db) == ["a"]


def test_from_all_reads_each_node_by_its_own_table():
    # An undeclared `ts` is a text, compared as written; the declared one is a time.
    db = DB()
    fill(db)
    db.put("u/x", '{"_collection": "u", "ts": "2023-12-31T22:00:00Z", "j": "[1, 2]"}')
    for cond, want in [("ts = '2023-12-31T22:00:00Z'", ["b", "x"]),
                       ("ts = '2023-12-31T23:00:00+01:00'", ["b"]),
                       ("NOT ts = '2023-12-31T23:00:00+01:00'", ["1", "a", "x"]),
                       ("j = '[1, 2]'", ["b", "x"]),
                       ("_key = 'x' OR ts > '2024-01-01T01:00:00+01:00'", ["a", "x"])]:
        assert keys(db, f"SELECT _key AS k FROM ALL WHERE {cond}") == want, cond
    db.execute("DELETE FROM ALL WHERE ts = '2023-12-31T23:00:00+01:00'")
    assert keys(db, "SELECT _key AS k FROM ALL WHERE ts IS NOT NULL") == ["a", "x"]


DATE_TRUNC_ROADS = {
    "where": READ_ROADS["where"],
    "prepared": READ_ROADS["prepared"],
    "bound": READ_ROADS["bound"],
    "from all": READ_ROADS["from all"],
    "update": WRITE_ROADS["update"],
    "delete": WRITE_ROADS["delete"],
}


# DATE_TRUNC gives a time: its compared value is read as one (it was compared as a text).
@pytest.mark.parametrize("road", DATE_TRUNC_ROADS)
@pytest.mark.parametrize("cond, want", [
    ("DATE_TRUNC('day', ts) = '2024-01-01'", ["a"]),
    ("DATE_TRUNC('day', ts) = '2024-01-01T00:00:00Z'", ["a"]),
    ("DATE_TRUNC('day', ts) = '2023-12-31T21:00:00-03:00'", ["a"]),
    ("DATE_TRUNC('day', ts) >= '2024-01-01T00:00:00Z'", ["a"]),
    ("DATE_TRUNC('day', ts) < '2024-01-01'", ["b"]),
    ("DATE_TRUNC('hour', ts) = 1704067200", ["a"]),
    ("DATE_TRUNC('day', ts) = 'nonsense'", "DATE_TRUNC('day', ts)' is TIMESTAMPTZ and \"nonsense\" is no time"),
])
def test_a_date_trunc_compares_its_value_as_a_time(road, cond, want):
    db = DB()
    fill(db)
    check(answers(DATE_TRUNC_ROADS[road], db, cond), want)


@pytest.mark.parametrize("columns, values", [
    ("_id, _key", "'f/q', 'q'"),
    ("_collection, _key", "'f', 'q'"),
    ("_key, _collection, _id", "'q', 'f', 'f/q'"),
])
def test_an_insert_naming_id_or_collection_reads_its_values_as_one_without_them(columns, values):
    # A quoted list turned into floats ('[9007199254740993]' rounded), and seconds cut to
    # seven fraction digits, where the INSERT without those columns keeps them.
    db = DB()
    db.execute("CREATE TABLE f (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
    rest = "ts, m, big", "1704067200.123456789, '[1, 2]', '[9007199254740993]'"
    db.execute(f"INSERT INTO f ({columns}, {rest[0]}) VALUES ({values}, {rest[1]})")
    db.execute(f"INSERT INTO f (_key, {rest[0]}) VALUES ('r', {rest[1]})")
    q, r = (json.loads(db.query(f"SELECT ts, m, big FROM f WHERE _key = '{k}'")[0].payload) for k in "qr")
    assert q == r == {"ts": "2024-01-01T00:00:00.123456789+00:00", "m": "[1, 2]", "big": "[9007199254740993]"}


@pytest.mark.parametrize("columns, values, refusal", [
    ("_id, _key", "'f/z', 'q'", "_id \"f/z\" is not the row's slug 'f/q'"),
    ("_collection, _key", "'g', 'q'", "_collection \"g\" is not the table 'f' the INSERT names"),
    ("_collection, _key", "'f'", r"field count \(2\) does not match value count \(1\)"),
])
def test_an_insert_naming_id_or_collection_still_checks_them(columns, values, refusal):
    db = DB()
    db.execute("CREATE TABLE f (_key TEXT PRIMARY KEY)")
    with pytest.raises(OSError, match=refusal):
        db.execute(f"INSERT INTO f ({columns}) VALUES ({values})")


def test_a_with_start_keeps_every_digit_of_a_whole_number():
    db = DB()
    db.put("p/x", '{"_collection": "p", "n": 9007199254740992}')
    db.put("p/y", '{"_collection": "p", "n": 9007199254740993}')
    sql = "SELECT a._key AS k FROM MATCH (x:p) WHERE x._key = 'x' WITH x MATCH (a:p WHERE n = {})"
    assert keys(db, sql.format(9007199254740993)) == ["y"]
    assert keys(db, sql.format(9007199254740992)) == ["x"]


def having(db, c):
    field, test = c.split(" ", 1)
    return keys(db, f"SELECT _key AS k, COUNT(*) AS n FROM e GROUP BY _key HAVING MIN({field}) {test}")


# MIN and MAX give a member's own values: their bound is read as the member reads it.
@pytest.mark.parametrize("cond, want", [(c, w) for c, w in CASES if c.startswith(("ts ", "_created_unix "))])
def test_a_having_bound_on_min_reads_as_the_member_reads_it(read_db, cond, want):
    check(answers(having, read_db, cond), want)


@pytest.mark.parametrize("case, want", [
    ("ts >= '2023-12-31T20:00:00-03:00'", "CASE WHEN ts over nodes of any table is not supported: table 'e'"),
    ("j = '[1, 2]'", "CASE WHEN j over nodes of any table is not supported: table 'e'"),
    ("ts > 'zzz'", NO_TIME.format('"zzz"')),
    ("_key = 'a'", ["a"]),  # read alike by every table
])
def test_a_case_over_from_all_reads_alike_or_is_refused(case, want):
    # It compared the text raw, so b's earlier time was 'y' beside a.
    db = DB()
    fill(db)
    check(answers(lambda db, c: [k for k in marked(
        db, f"SELECT _key AS k, CASE WHEN {c} THEN 'y' ELSE 'n' END AS w FROM ALL") if k in BOTH], db, case), want)
