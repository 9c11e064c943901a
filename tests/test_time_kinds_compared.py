"""A value compared with a declared column is read as a write reads it into that column, on
every road: NOW() against a JSON column is the JSON string its write stores there."""
import json
import time

import pytest

import quendal


PLAIN = dict(x="j", ts="ts", c="_created_unix", n="n")
VAR_A = dict(x="a.j", ts="a.ts", c="a._created_unix", n="a.n")
VAR_X = dict(x="x.j", ts="x.ts", c="x._created_unix", n="x.n")


def keys(hits):
    return {json.loads(h.payload)["k"] for h in hits}


def case(db, sql):
    return {r["k"] for r in (json.loads(h.payload) for h in db.query(sql)) if r["c"]}


def updated(db, cond):
    db.execute("UPDATE t SET hit = 1 WHERE " + cond.format(**PLAIN))
    return keys(db.query("SELECT _key AS k FROM t WHERE hit = 1"))


def deleted(db, cond):
    before = keys(db.query("SELECT _key AS k FROM t"))
    db.execute("DELETE FROM t WHERE " + cond.format(**PLAIN))
    return before - keys(db.query("SELECT _key AS k FROM t"))


def inserted_from_match(db, cond):
    db.execute("MATCH (a:t) WHERE " + cond.format(**VAR_A) +
               " INSERT (a)-[:r]->('h/x')")
    return keys(db.query("SELECT a._key AS k FROM MATCH (a:t)-[:r]->(b)"))



# Each road: the keys of the rows of t that `cond` (over {x} the JSON column, {ts} the time
# column, {c} the clock member) holds for.
ROADS = {
    "select": lambda db, c: keys(db.query("SELECT _key AS k FROM t WHERE " + c.format(**PLAIN))),
    "prepared": lambda db, c: keys(db.query_prepared(db.prepare("SELECT _key AS k FROM t WHERE " + c.format(**PLAIN)),
                                                     [])),
    "update": updated,
    "delete": deleted,
    "case": lambda db, c: case(db, f"SELECT _key AS k, CASE WHEN {c.format(**PLAIN)} THEN 1 ELSE 0 END AS c FROM t"),
    "having": lambda db, c: keys(db.query("SELECT _key AS k, COUNT(*) AS n FROM t GROUP BY _key HAVING " +
                                          c.format(x="MAX(j)", ts="MAX(ts)", c="MAX(_created_unix)", n="MAX(n)"))),
    "from_all": lambda db, c: keys(db.query("SELECT _key AS k FROM ALL WHERE _collection = 't' AND " +
                                            c.format(**PLAIN))),
    "match": lambda db, c: keys(db.query("SELECT a._key AS k FROM MATCH (a:t) WHERE " + c.format(**VAR_A))),
    "with_stage": lambda db, c: keys(db.query(
        "SELECT a._key AS k FROM MATCH (a:t) WITH a MATCH (a) WHERE " + c.format(**VAR_A))),
    "join": lambda db, c: keys(db.query(
        f"SELECT x._key AS k FROM t AS x, MATCH (y:h) WHERE {c.format(**VAR_X)} AND y._key = 'x'")),
    "match_case": lambda db, c: case(
        db, f"SELECT a._key AS k, CASE WHEN {c.format(**VAR_A)} THEN 1 ELSE 0 END AS c FROM MATCH (a:t)"),
    "match_insert": inserted_from_match,
}


@pytest.fixture
def db():
    """t/a holds NOW() in j, written a little before the queries run; t/b the JSON string "x",
    t/c the number 5. The times: a in 2024, b in 2020, c none."""
    db = quendal.DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, j JSON, ts TIMESTAMPTZ, hit INTEGER)")
    db.execute("INSERT INTO t (_key, j, ts, hit) VALUES ('a', NOW(), '2024-06-01T00:00:00Z', 0), "
               "('b', '\"x\"', '2020-01-01T00:00:00Z', 0), ('c', '5', NULL, 0)")
    db.put("h/x", '{"_collection":"h"}')
    time.sleep(0.01)
    return db


# The time text sorts before "x" and after the text a moment ago; 5 is no text to order.
NOW_IN_JSON = {
    "=": ("{x} = NOW()", set()),
    "<>": ("{x} <> NOW()", {"a", "b", "c"}),
    "<": ("{x} < NOW()", {"a"}),
    ">": ("{x} > NOW()", {"b"}),
    "in": ("{x} IN ('\"x\"', NOW())", {"b"}),
    "not": ("NOT {x} = NOW()", {"a", "b", "c"}),
}
# IN and NOT are words of the plain WHERE only.
PLAIN_ONLY = {"in", "not"}
PLAIN_ROADS = {"select", "prepared", "update", "delete", "from_all"}


@pytest.mark.parametrize("name", NOW_IN_JSON)
@pytest.mark.parametrize("road", ROADS)
def test_now_against_a_json_column_is_the_json_string_its_write_stores(db, road, name):
    # NOW() was read as JSON text there: "field 'j' is JSON and \"2026-...\" is no JSON".
    if name in PLAIN_ONLY and road not in PLAIN_ROADS:
        pytest.skip("a plain WHERE's word")
    cond, want = NOW_IN_JSON[name]
    assert ROADS[road](db, cond) == want
    # A quoted text is still JSON text there, and one that is no JSON is refused.
    with pytest.raises(OSError, match="is JSON and .* is no JSON"):
        ROADS[road](db, cond.replace("NOW()", "'2026-01-01T00:00:00+00:00'"))


# A TIMESTAMPTZ column and a clock member read a number and a time text (NOW() too) as one kind,
# an instant: BETWEEN takes the range, as >= and <= with the same bounds do.
TIME_RANGES = {
    "text_to_number": ("{ts} BETWEEN '2024-01-01T00:00:00Z' AND 1735603200", {"a"}),
    "number_to_now": ("{ts} BETWEEN 1704067200 AND NOW()", {"a"}),
    "number_to_text": ("{ts} BETWEEN 0 AND '2021-01-01'", {"b"}),
    "now_to_number": ("{ts} BETWEEN NOW() AND 0", set()),
    "not": ("{ts} NOT BETWEEN 1704067200 AND NOW()", {"b", "c"}),
    "clock_zero_to_now": ("{c} BETWEEN 0 AND NOW()", {"a", "b", "c"}),
    "clock_text_to_number": ("{c} BETWEEN '2000-01-01' AND 32503680000000", {"a", "b", "c"}),
    "clock_now_to_number": ("{c} BETWEEN NOW() AND 32503680000000", set()),
}


@pytest.mark.parametrize("name", TIME_RANGES)
@pytest.mark.parametrize("road", ROADS)
def test_between_a_number_and_a_time_text_on_a_time_member_is_the_range(db, road, name):
    # Refused as "needs two numeric or two text bounds", where >= and <= answered.
    cond, want = TIME_RANGES[name]
    if road == "having" and name.startswith("clock"):
        pytest.skip("a group holds no clock member")
    assert ROADS[road](db, cond) == want
    lower, upper = cond.split(" BETWEEN ")[1].split(" AND ")
    member = cond.split(" ")[0]
    if " NOT " not in cond and road not in ("delete", "case", "match_case"):
        assert ROADS[road](db, f"{member} >= {lower} AND {member} <= {upper}") == want


@pytest.mark.parametrize("road", ROADS)
def test_between_a_number_and_a_text_on_an_undeclared_member_is_still_refused(db, road):
    with pytest.raises(OSError, match=r"BETWEEN` needs two numeric or two text bounds, got a number and a string"):
        ROADS[road](db, "{n} BETWEEN 1 AND '2024-01-01'")
