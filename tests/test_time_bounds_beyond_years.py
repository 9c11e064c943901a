"""A number of seconds past the years a TIMESTAMPTZ column holds (0000 to 9999) names a time
after, or before, every row, however large: one too large for an instant (9.1e15, 1e300) too,
written or bound, on every road that compares it and on every open."""
import json
import re

import quendal

import pytest

from helpers import open_road

HELD = {"lo": "0000-01-01T00:00:00Z", "a": "2024-01-01T00:00:00Z", "hi": "9999-12-31T23:59:59.999999999Z"}
ALL = set(HELD)

AFTER = ["253402300800", "9000000000000000", "9000000000000001", "9007199254740991", "100000000000000000",
         "9.1e15", "1e16", "1e17", "1e300"]
BEFORE = ["-62167219201", "-9000000000000001", "-9007199254740991", "-9.1e15", "-1e16", "-1e300"]

# Each condition on the column {x} with the bound {b}, and the rows it keeps for a bound
# after every row and for one before every row.
CONDITIONS = {
    "<": ("{x} < {b}", ALL, set()),
    "<=": ("{x} <= {b}", ALL, set()),
    ">": ("{x} > {b}", set(), ALL),
    ">=": ("{x} >= {b}", set(), ALL),
    "=": ("{x} = {b}", set(), set()),
    "<>": ("{x} <> {b}", ALL, ALL),
    "between_from_zero": ("{x} BETWEEN 0 AND {b}", {"a", "hi"}, set()),
    "between_to_zero": ("{x} BETWEEN {b} AND 0", set(), {"lo"}),
    "between_both": ("{x} BETWEEN -{b} AND {b}", ALL, set()),
    "in": ("{x} IN (1704067200, {b})", {"a"}, {"a"}),
    "not_in": ("{x} NOT IN (1704067200, {b})", {"lo", "hi"}, {"lo", "hi"}),
}


def keys(hits, name="k"):
    return {json.loads(h.payload)[name] for h in hits}


def literal(cond, x, b):
    # A bound written with a sign flips it: -{b} of a negative bound is written --..., so the
    # doubled sign is folded.
    return cond.format(x=x, b=b).replace("--", "")


def bound(cond, x, b):
    """The condition with each bound a parameter, and the parameters."""
    params = []

    def param(v):
        params.append(json.loads(v))
        return f"${len(params)}"

    text = cond.format(x=x, b="{b}")
    while "-{b}" in text:
        text = text.replace("-{b}", param(b[1:] if b.startswith("-") else "-" + b), 1)
    while "{b}" in text:
        text = text.replace("{b}", param(b), 1)
    return text, params


def updated(db, cond, b):
    db.execute("UPDATE t SET hit = 1 WHERE " + literal(cond, "ts", b))
    got = keys(db.query("SELECT _key AS k FROM t WHERE hit = 1"))
    db.execute("UPDATE t SET hit = 0")
    return got


def deleted(db, cond, b):
    db.execute("DELETE FROM t WHERE " + literal(cond, "ts", b))
    gone = ALL - keys(db.query("SELECT _key AS k FROM t"))
    for k in gone:
        db.execute(f"INSERT INTO t (_key, ts, hit) VALUES ('{k}', '{HELD[k]}', 0)")
    return gone


def case(db, sql):
    return {json.loads(h.payload)["k"] for h in db.query(sql) if json.loads(h.payload)["c"]}


def bound_query(db, cond, b):
    text, params = bound(cond, "ts", b)
    return keys(db.query("SELECT _key AS k FROM t WHERE " + text, params))


def bound_prepared(db, cond, b):
    text, params = bound(cond, "ts", b)
    return keys(db.query_prepared(db.prepare("SELECT _key AS k FROM t WHERE " + text), params))


def having(db, cond, b):
    by_time = {json.loads(h.payload)["ts"]: k for k, h in
               ((k, db.query(f"SELECT ts FROM t WHERE _key = '{k}'")[0]) for k in HELD)}
    groups = db.query("SELECT ts AS x, COUNT(*) AS c FROM t GROUP BY ts HAVING " + literal(cond, "ts", b))
    return {by_time[json.loads(h.payload)["x"]] for h in groups}


ROADS = {
    "select": lambda db, c, b: keys(db.query("SELECT _key AS k FROM t WHERE " + literal(c, "ts", b))),
    "prepared": lambda db, c, b: keys(db.query_prepared(
        db.prepare("SELECT _key AS k FROM t WHERE " + literal(c, "ts", b)), [])),
    "bound": bound_query,
    "bound_prepared": bound_prepared,
    "update": updated,
    "delete": deleted,
    "case": lambda db, c, b: case(
        db, f"SELECT _key AS k, CASE WHEN {literal(c, 'ts', b)} THEN 1 ELSE 0 END AS c FROM t"),
    "having": having,
    "match": lambda db, c, b: keys(db.query("SELECT a._key AS k FROM MATCH (a:t) WHERE " + literal(c, "a.ts", b))),
    "with_stage": lambda db, c, b: keys(db.query(
        "SELECT a._key AS k FROM MATCH (a:t) WITH a MATCH (a) WHERE " + literal(c, "a.ts", b))),
    "match_case": lambda db, c, b: case(
        db, f"SELECT a._key AS k, CASE WHEN {literal(c, 'a.ts', b)} THEN 1 ELSE 0 END AS c FROM MATCH (a:t)"),
    "join": lambda db, c, b: keys(db.query(
        f"SELECT x._key AS k FROM t AS x, MATCH (y:t) WHERE {literal(c, 'x.ts', b)} AND y._key = 'a'")),
    "from_all": lambda db, c, b: keys(db.query("SELECT _key AS k FROM ALL WHERE " + literal(c, "ts", b))),
}


# A CASE WHEN takes one comparison of a member with a value, a graph condition no IN list.
COMPARISONS = ("<", "<=", ">", ">=", "=", "<>")
TAKEN = {"case": COMPARISONS, "match_case": COMPARISONS,
         "match": (*COMPARISONS, "between_from_zero", "between_to_zero", "between_both")}
TAKEN["with_stage"] = TAKEN["join"] = TAKEN["match"]


def table(index):
    def fill(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, hit INTEGER)")
        if index:
            db.execute(f"CREATE INDEX ON t USING {index} (ts)")
        for k, at in HELD.items():
            db.execute(f"INSERT INTO t (_key, ts, hit) VALUES ('{k}', '{at}', 0)")
    return fill


@pytest.mark.parametrize("opened", ["memory", "path", "paged"])
@pytest.mark.parametrize("index", [None, "btree", "hash"], ids=["scan", "btree", "hash"])
@pytest.mark.parametrize("road", ROADS)
def test_a_bound_past_the_years_lies_after_or_before_every_row(tmp_path, road, index, opened):
    db = open_road(opened, tmp_path, table(index))
    wrong = {}
    for side, bounds in ((1, AFTER), (2, BEFORE)):
        for b in bounds:
            for name, spec in CONDITIONS.items():
                if name not in TAKEN.get(road, CONDITIONS):
                    continue
                got = ROADS[road](db, spec[0], b)
                if got != spec[side]:
                    wrong[(b, name)] = (sorted(got), sorted(spec[side]))
    assert wrong == {}


# A number whose digits lie past the years by less than a float tells apart at that size: the
# float rounds -62167219200.000001 to the first second, 0000-01-01T00:00:00.
NEAR_BEFORE = ["-62167219200.000001", "-62167219200.000000001"]
NEAR_AFTER = ["253402300800.000000001"]


@pytest.mark.parametrize("road", [r for r in ROADS if not r.startswith("bound")])
def test_a_bound_just_past_the_years_by_its_digits_lies_outside_every_row(tmp_path, road):
    # The bound roads are left out: a Python float has no digits beyond the one it rounds to.
    db = open_road("memory", tmp_path, table(None))
    wrong = {}
    for side, bounds in ((1, NEAR_AFTER), (2, NEAR_BEFORE)):
        for b in bounds:
            for name, spec in CONDITIONS.items():
                if name in TAKEN.get(road, CONDITIONS) and name not in ("between_both", "between_to_zero"):
                    got = ROADS[road](db, spec[0], b)
                    if got != spec[side]:
                        wrong[(b, name)] = (sorted(got), sorted(spec[side]))
    assert wrong == {}


def stored_then_altered(db, n):
    db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, ts REAL)")
    db.put("w/z", '{"_collection":"w","_key":"z","ts":%s}' % n)
    db.execute("ALTER TABLE w ALTER COLUMN ts TYPE TIMESTAMPTZ")


NEAR_WRITES = {
    "insert": lambda db, n: db.execute(f"INSERT INTO w (_key, ts) VALUES ('z', {n})"),
    "insert_rows": lambda db, n: db.execute(f"INSERT INTO w (_key, ts) VALUES ('y', 0), ('z', {n})"),
    "put": lambda db, n: db.put("w/z", '{"_collection":"w","_key":"z","ts":%s}' % n),
    "put_many": lambda db, n: db.put_many([("w/z", '{"_collection":"w","_key":"z","ts":%s}' % n)]),
    "update_set": lambda db, n: db.execute(f"UPDATE w SET ts = {n} WHERE _key = 'a'"),
    "alter_type": stored_then_altered,
}


@pytest.mark.parametrize("n", NEAR_BEFORE + NEAR_AFTER + ["-62167219200.0000001"])
@pytest.mark.parametrize("write", NEAR_WRITES)
def test_a_number_just_past_the_years_is_refused_not_moved_into_them(write, n):
    # Held as 0000-01-01T00:00:00: a write stored another instant than the one written.
    db = quendal.DB()
    if write != "alter_type":
        db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
        db.execute("INSERT INTO w (_key, ts) VALUES ('a', 0)")
    with pytest.raises(OSError, match=re.escape(f"{n} is beyond the range of Timestamptz")):
        NEAR_WRITES[write](db, n)
    held = db.get("w/z")
    assert db.get("w/y") is None and (held is None or isinstance(json.loads(held)["ts"], float))
    assert json.loads(db.get("w/a") or '{"ts": "1970-01-01T00:00:00+00:00"}')["ts"] == "1970-01-01T00:00:00+00:00"
    if write == "alter_type":
        return
    # The same instant's neighbours inside the years are taken, to the nanosecond.
    inside = {"-": "-62167219199.999999999", "2": "253402300799.999999999"}[n[0]]
    db.put("w/x", '{"_collection":"w","_key":"x","ts":%s}' % inside)
    assert json.loads(db.get("w/x"))["ts"] in ("0000-01-01T00:00:00.000000001+00:00",
                                                "9999-12-31T23:59:59.999999999+00:00")
