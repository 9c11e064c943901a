"""Ordered comparisons (<, <=, >, >=, BETWEEN, NOT BETWEEN) whose bound is an integer a 64-bit
float rounds (beyond 2^53): a plain WHERE takes it exactly, as the CASE WHEN and MATCH roads do,
written or bound, in SELECT, UPDATE and DELETE, with and without an index, on every open.
Python compares ints and floats by exact value: it is the oracle."""
import json

import pytest

from quendal import DB

from helpers import open_road

T53 = 2 ** 53
# Integers and floats around the bounds; "c" holds 2^53 as a float.
VALUES = {"a": T53 + 1, "b": T53, "c": float(T53), "d": T53 + 2, "e": T53 - 1, "f": 5, "g": 2 ** 64 - 1,
          "h": -(T53 + 1), "i": -T53, "j": -(T53 + 2), "k": 2 ** 63 + 1, "l": -5.5}
# Small numbers only: an index over them serves a range (it holds no key from 2^53 on).
SMALL = {"m": 1, "n": -7, "o": T53 - 1, "p": -(T53 - 1), "q": 0.5}

BOUNDS = [T53 + 1, T53 + 3, -(T53 + 1), 2 ** 63 + 1, 2 ** 64 - 1, -(2 ** 63)]


def holds(op, v, x, y=None):
    if "BETWEEN" in op:
        return (x <= v <= y) != (op == "NOT BETWEEN")
    return {"<": v < x, "<=": v <= x, ">": v > x, ">=": v >= x}[op]


def condition(op, bound, param):
    """(WHERE text, its bound values) of `u op bound`; BETWEEN spans the bound and 2^53 + 2."""
    x = "$1" if param else str(bound)
    if "BETWEEN" in op:
        lo, hi = sorted([bound, T53 + 2])
        if param:
            return f"u {op} $1 AND $2", [lo, hi]
        return f"u {op} {lo} AND {hi}", None
    return f"u {op} {x}", [bound] if param else None


CASES = [(op, b) for op in ("<", "<=", ">", ">=") for b in BOUNDS] + [
    (op, b) for op in ("BETWEEN", "NOT BETWEEN") for b in (T53 + 1, -(T53 + 1), 2 ** 64 - 1)]


def expected(table, op, bound):
    if "BETWEEN" in op:
        lo, hi = sorted([bound, T53 + 2])
        return sorted(k for k, v in table.items() if holds(op, v, lo, hi))
    return sorted(k for k, v in table.items() if holds(op, v, bound))


def fill_for(index):
    def fill(db):
        if index:
            db.execute(f"CREATE INDEX ON t USING {index} (u)")
            db.execute(f"CREATE INDEX ON s USING {index} (u)")
        db.put_many([(f"t/{k}", json.dumps({"_collection": "t", "u": v})) for k, v in VALUES.items()] +
                    [(f"s/{k}", json.dumps({"_collection": "s", "u": v})) for k, v in SMALL.items()])
    return fill


def keys(hits):
    return sorted(h.slug.split("/")[1] for h in hits)


@pytest.fixture(scope="module", params=[(o, i) for o in ("memory", "reopen", "paged", "read_only")
                                        for i in (None, "btree", "hash")], ids=str)
def opened(request, tmp_path_factory):
    road, index = request.param
    d = open_road(road, tmp_path_factory.mktemp("exact"), fill_for(index))
    yield d
    d.close()


@pytest.mark.parametrize("op,bound", CASES)
def test_select_takes_the_bound_exactly_on_every_road(opened, op, bound):
    for table, values in (("t", VALUES), ("s", SMALL)):
        want = expected(values, op, bound)
        literal, _ = condition(op, bound, False)
        bound_where, params = condition(op, bound, True)
        sql, bsql = f"SELECT _key FROM {table} WHERE {literal}", f"SELECT _key FROM {table} WHERE {bound_where}"
        assert keys(opened.query(sql)) == want, sql
        assert keys(opened.query(bsql, params)) == want, (bsql, params)
        assert keys(opened.query_prepared(opened.prepare(bsql), params)) == want, (bsql, params)
        # The roads that took the bound before give the same rows.
        case = rows_of(opened, f"SELECT _key, CASE WHEN {literal} THEN 1 ELSE 0 END AS c FROM {table}")
        assert sorted(k for k, c in case if c == 1) == want, literal
        match = rows_of(opened, f"SELECT x._key AS k FROM MATCH (x:{table}) WHERE x.{literal}")
        assert sorted(k for (k,) in match) == want, literal


def rows_of(db, sql):
    return [tuple(json.loads(h.payload).values()) for h in db.query(sql)]


@pytest.mark.parametrize("wal", [None, "logical"])
@pytest.mark.parametrize("index", [None, "btree"])
@pytest.mark.parametrize("op,bound", [(">", T53 + 1), ("<=", T53 + 1), ("<", -(T53 + 1)), (">=", 2 ** 64 - 1),
                                      ("BETWEEN", T53 + 1), ("NOT BETWEEN", -(T53 + 1))])
def test_update_and_delete_take_the_bound_exactly(tmp_path, wal, index, op, bound):
    want = expected(VALUES, op, bound)
    literal, _ = condition(op, bound, False)
    bound_where, params = condition(op, bound, True)
    for n, (where, ps) in enumerate([(literal, None), (bound_where, params)]):
        db = open_road("live", tmp_path / str(n), fill_for(index))
        if wal:  # the log keeps the UPDATE's steps, which replay reads back
            db.execute(f"SET WAL_MODE = {wal}")
        assert db.execute(f"UPDATE t SET hit = 1 WHERE {where}", ps) == len(want), where
        assert keys(db.query("SELECT _key FROM t WHERE hit = 1")) == want, where
        assert db.execute(f"DELETE FROM t WHERE {where}", ps) == len(want), where
        assert keys(db.query("SELECT _key FROM t")) == sorted(set(VALUES) - set(want)), where
        db.close()
        # The log replays the UPDATE and the DELETE with the same bound.
        with DB(str(tmp_path / str(n) / "db")) as again:
            assert keys(again.query("SELECT _key FROM t")) == sorted(set(VALUES) - set(want)), where
            assert keys(again.query("SELECT _key FROM t WHERE hit = 1")) == [], where


def test_explain_shows_the_bound_as_written(db):
    db.execute("CREATE INDEX ON t USING btree (u)")
    db.put("t/a", json.dumps({"_collection": "t", "u": 1}))
    text = json.dumps([json.loads(h.payload) for h in db.explain(f"SELECT _key FROM t WHERE u > {T53 + 1}")])
    assert f"u > {T53 + 1}" in text
