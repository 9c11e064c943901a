"""A number of seconds compared with a TIMESTAMPTZ column is read from the digits the statement
wrote it with, as the column's writes read one, on every road that compares it: a double keeps
too few of them (1704067200.123456789), and one of more than nine fraction digits is refused in
the writes' words. A bound float has no written digits: it is the double it holds."""
import json
import re

import pytest

from quendal import DB

# Rows a double of their seconds cannot tell apart from the row beside them.
HELD = {"t": "2024-01-01T00:00:00.123456789Z", "u": "2024-01-01T00:00:00.1234567Z",
        "s": "2009-02-13T23:31:30.000000001Z", "r": "2009-02-13T23:31:30Z"}
ALL = set(HELD)


def table(index):
    db = DB()
    db.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, at TIMESTAMPTZ, hit INTEGER)")
    if index:
        db.execute("CREATE INDEX ON e USING btree (at)")
    for key, at in HELD.items():
        db.execute(f"INSERT INTO e (_key, at) VALUES ('{key}', '{at}')")
    return db


def keys(hits):
    return {json.loads(h.payload)["k"] for h in hits}


def left(db):
    return keys(db.query("SELECT _key AS k FROM e"))


def hit(db):
    return keys(db.query("SELECT _key AS k FROM e WHERE hit = 1"))


def update_in_transaction(db, v):
    db.execute("BEGIN")
    db.execute(f"UPDATE e SET hit = 1 WHERE at = {v}")
    db.execute("COMMIT")
    return hit(db)


# Each road gives the keys of the rows whose time equals the written number, `v`.
EQUAL_ROADS = {
    "select": lambda db, v: keys(db.query(f"SELECT _key AS k FROM e WHERE at = {v}")),
    "range": lambda db, v: keys(db.query(f"SELECT _key AS k FROM e WHERE at >= {v} AND at <= {v}")),
    "below_above": lambda db, v: ALL - keys(db.query(f"SELECT _key AS k FROM e WHERE at < {v} OR at > {v}")),
    "between": lambda db, v: keys(db.query(f"SELECT _key AS k FROM e WHERE at BETWEEN {v} AND {v}")),
    "in": lambda db, v: keys(db.query(f"SELECT _key AS k FROM e WHERE at IN (1, {v})")),
    "not": lambda db, v: ALL - keys(db.query(f"SELECT _key AS k FROM e WHERE NOT at = {v}")),
    "case": lambda db, v: {json.loads(h.payload)["k"] for h in db.query(
        f"SELECT _key AS k, CASE WHEN at = {v} THEN 1 ELSE 0 END AS c FROM e") if json.loads(h.payload)["c"]},
    "prepared": lambda db, v: keys(db.query_prepared(
        db.prepare(f"SELECT _key AS k FROM e WHERE at = {v} OR _key = $1"), ["none"])),
    "match": lambda db, v: keys(db.query(f"SELECT a._key AS k FROM MATCH (a:e) WHERE a.at = {v}")),
    "match_map": lambda db, v: keys(db.query(f"SELECT a._key AS k FROM MATCH (a:e {{at: {v}}})")),
    "match_case": lambda db, v: {json.loads(h.payload)["k"] for h in db.query(
        f"SELECT a._key AS k, CASE WHEN a.at = {v} THEN 1 ELSE 0 END AS c FROM MATCH (a:e)")
        if json.loads(h.payload)["c"]},
    "with_stage": lambda db, v: keys(db.query(f"SELECT a._key AS k FROM MATCH (a:e) WITH a MATCH (a) WHERE a.at = {v}")),
    "join": lambda db, v: keys(db.query(
        f"SELECT x._key AS k FROM e AS x, MATCH (y:e) WHERE x.at = {v} AND y._key = 't'")),
    "update": lambda db, v: (db.execute(f"UPDATE e SET hit = 1 WHERE at = {v}"), hit(db))[1],
    "update_in_transaction": update_in_transaction,
    "delete": lambda db, v: (db.execute(f"DELETE FROM e WHERE at = {v}"), ALL - left(db))[1],
    "view": lambda db, v: (db.execute(f"CREATE MATERIALIZED VIEW w AS SELECT _key FROM e WHERE at = {v}"),
                           keys(db.query("SELECT _key AS k FROM w")))[1],
}


@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("road", EQUAL_ROADS)
@pytest.mark.parametrize("written, want", [
    ("1704067200.123456789", {"t"}),  # the double is ...00.1234567, row 'u'
    ("1234567890.000000001", {"s"}),  # the double is the whole second, row 'r'
    ("1704067200.1234567", {"u"}),
    ("1234567890", {"r"}),
])
def test_a_number_of_seconds_is_compared_by_its_written_digits(road, index, written, want):
    db = table(index)
    assert EQUAL_ROADS[road](db, written) == want


@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("road", EQUAL_ROADS)
@pytest.mark.parametrize("written", ["0.1234567891", "1704067200.1234567891"])
def test_a_number_finer_than_a_nanosecond_is_refused_as_a_write_refuses_it(road, index, written):
    db = table(index)
    with pytest.raises(OSError) as compared:
        EQUAL_ROADS[road](db, written)
    with pytest.raises(OSError) as write:
        db.execute(f"INSERT INTO e (_key, at) VALUES ('z', {written})")
    refusal = (f"invalid value: field 'at': {written} has a fraction of a second beyond nine digits, "
               "finer than the nanosecond a time holds; round it to nine digits")
    assert refusal in str(compared.value) and refusal in str(write.value)
    assert left(db) == ALL and hit(db) == set()


def test_two_written_numbers_of_one_double_are_refused_not_guessed():
    # 1704067200.1234568 and 1704067200.123456789 are one double: the statement's compared
    # values keep only that double, so which digits meant which value is not known.
    db = table(False)
    with pytest.raises(OSError, match=re.escape("1704067200.1234568 and 1704067200.123456789 are one 64-bit float")):
        db.query("SELECT _key FROM e WHERE at = 1704067200.1234568 OR at = 1704067200.123456789")


@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
def test_a_bound_float_is_the_double_it_holds(index):
    # Python's float 1704067200.123456789 is the double 1704067200.1234567, row 'u', on every
    # road that binds it.
    db = table(index)
    sql = "SELECT _key AS k FROM e WHERE at = $1"
    assert keys(db.query(sql, [1704067200.123456789])) == {"u"}
    assert keys(db.query_prepared(db.prepare(sql), [1704067200.123456789])) == {"u"}


# A number of seconds a row already holds keeps the digits it was written with when a
# declaration makes its member a TIMESTAMPTZ, as a write into the declared table keeps them:
# the declaration reads the stored text, and a write into a declared table keeps the text of
# each member the declaration leaves as it is.
DECLARE_OVER_ROWS = {
    "create table": ["CREATE TABLE e (_key TEXT PRIMARY KEY, at TIMESTAMPTZ)"],
    "alter from json": ["CREATE TABLE e (_key TEXT PRIMARY KEY, at JSON)",
                        "ALTER TABLE e ALTER COLUMN at TYPE TIMESTAMPTZ"],
    "add column": ["CREATE TABLE e (_key TEXT PRIMARY KEY)", "ALTER TABLE e ADD COLUMN at TIMESTAMPTZ"],
}


@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("declare", DECLARE_OVER_ROWS)
@pytest.mark.parametrize("written, held", [
    ("1704067200.123456789", "2024-01-01T00:00:00.123456789+00:00"),
    ("1234567890.000000001", "2009-02-13T23:31:30.000000001+00:00"),
    ("0.1234567891", None),  # finer than a nanosecond: refused, the row left as it is
])
def test_a_declaration_over_stored_seconds_keeps_their_digits(tmp_path, road, declare, written, held):
    from helpers import open_road

    def fill(db):
        # The put names no _key: into a declared table the key is written into the text.
        db.put("e/a", '{"_collection": "e", "at": ' + written + '}')
        statements = DECLARE_OVER_ROWS[declare]
        for s in statements[:-1]:
            db.execute(s)
        if held is None:
            with pytest.raises(OSError, match=re.escape(f"{written} has a fraction of a second beyond nine digits")):
                db.execute(statements[-1])
        else:
            db.execute(statements[-1])

    db = open_road(road, tmp_path, fill)
    at = json.loads(db.get("e/a"))["at"]
    if held is None:
        assert db.get("e/a").split('"at": ')[1].startswith(written)
    else:
        assert at == held
        assert keys(db.query(f"SELECT _key AS k FROM e WHERE at = '{held}'")) == {"a"}
