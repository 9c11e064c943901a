"""A statement over many distinct members, a long IN list and a high parameter number cost in
proportion to the text written: every list of names is looked up by hash, an IN list is hashed
once per statement wherever it stands, and no slot is made for a $n no run can bind."""
import json

import pytest

from helpers import limited_child
from quendal import DB


def _run_child(script, timeout=120, memory=2 << 30):
    # Generous limits: the old cost, the square of the list, ran for hours at these sizes.
    return limited_child(script, timeout=timeout, memory=memory)


N = 300_000
Z = "', '.join('z%d' % i for i in range(N))"
AZ = "', '.join('a.z%d' % i for i in range(N))"

# (statement built in the child, the rows it answers as (slug, payload) pairs)
MANY_MEMBERS = {
    "COALESCE on the walk": ("'SELECT COALESCE(' + " + AZ + " + ', a.s) AS c FROM MATCH (a:t)'", [{"c": "x"}]),
    "|| on the walk": ("'SELECT ' + ' || '.join('a.z%d' % i for i in range(N)) + ' AS c FROM MATCH (a:t)'",
                       [{"c": None}]),
    "CONCAT on the plain road": ("'SELECT CONCAT(' + " + Z + " + ', s) FROM t'", [["x"]]),
    "CONCAT_WS on the walk": ("'SELECT CONCAT_WS(\\'-\\', ' + " + AZ + " + ', a.s) AS c FROM MATCH (a:t)'",
                              [{"c": "x"}]),
    "CASE arms": ("'SELECT CASE ' + ' '.join(\"WHEN z%d = 1 THEN 'y'\" % i for i in range(N))"
                  " + \" WHEN s = 'x' THEN 'x' END AS c FROM t\"", [{"c": "x"}]),
    # Prepared only: grouping the row by that many keys is another cost.
    "GROUP BY list": ("'SELECT ' + " + Z + " + ', COUNT(*) AS n FROM t GROUP BY ' + " + Z, None),
    "WHERE of ANDs": ("'SELECT s FROM t WHERE s = \\'x\\' AND ' + ' AND '.join('z%d IS NULL' % i for i in range(N))",
                      [{"s": "x"}]),
    "WHERE of ORs": ("'SELECT s FROM t WHERE ' + ' OR '.join('z%d = 1' % i for i in range(N)) + ' OR s = \\'x\\''",
                     [{"s": "x"}]),
}


@pytest.mark.parametrize("road", ["query", "prepare"])
@pytest.mark.parametrize("case", list(MANY_MEMBERS), ids=list(MANY_MEMBERS))
def test_a_statement_over_many_distinct_members_is_answered(case, road):
    sql, rows = MANY_MEMBERS[case]
    out = _run_child(f"""
        import json, quendal
        N = {N}
        db = quendal.DB(); db.put('t/a', '{{"_collection":"t","s":"x"}}')
        sql = {sql}
        if {rows is None}:
            db.prepare(sql)
            hits = []
        else:
            hits = db.query(sql) if {road == "query"} else db.query_prepared(db.prepare(sql), [])
        print(json.dumps([json.loads(h.payload) for h in hits]))
    """)
    got = json.loads(out)
    if rows and isinstance(rows[0], list):  # a call column is named by its text
        got = [list(row.values()) for row in got]
    assert got == (rows or [])


@pytest.mark.parametrize("run", [
    "db.query_prepared(db.prepare(sql), [1])",
    "db.query(sql, [1])",
    "db.query_prepared(db.prepare('SELECT _key FROM t WHERE a = $1'), [1]); db.query_prepared(db.prepare(sql), [1])",
])
def test_a_parameter_number_no_run_can_bind_is_refused_at_once(run):
    # prepare made a slot per number up to the highest: more than 4 GiB for this 40-byte text.
    out = _run_child(f"""
        import quendal
        db = quendal.DB(); db.put('t/a', '{{"_collection":"t","a":1}}')
        sql = 'SELECT _key FROM t WHERE a = $100000000'
        try:
            {run}
            print('accepted')
        except OSError as e:
            print(e)
    """, memory=1 << 30)
    assert "parameter $100000000 out of range" in out


def test_prepare_still_takes_every_parameter_written():
    db = DB()
    db.put("t/a", json.dumps({"_collection": "t", "a": 1, "b": 2}))
    stmt = db.prepare("SELECT _key FROM t WHERE b = $2 AND a = $1")
    assert [h.slug for h in db.query_prepared(stmt, [1, 2])] == ["t/a"]
    with pytest.raises(OSError, match=r"parameter \$3 out of range"):
        db.query_prepared(db.prepare("SELECT _key FROM t WHERE a = $1 AND b = $3"), [1, 2])


@pytest.fixture
def numbered():
    db = DB()
    for i in range(40):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "n": i, "m": i % 3}))
    return db


LONG = ", ".join(str(v) for v in range(0, 1000, 2))  # the even numbers below 1000

# Long IN lists wherever they stand in a WHERE.
IN_CASES = [
    (f"SELECT _key FROM t WHERE NOT (n IN ({LONG}))", lambda d: d["n"] % 2 == 1),
    (f"SELECT _key FROM t WHERE m = 0 OR n IN ({LONG})", lambda d: d["m"] == 0 or d["n"] % 2 == 0),
    (f"SELECT _key FROM t WHERE NOT (m = 0 OR n IN ({LONG}))", lambda d: not (d["m"] == 0 or d["n"] % 2 == 0)),
    (f"SELECT _key FROM t WHERE n IN ({LONG}) AND m = 1", lambda d: d["n"] % 2 == 0 and d["m"] == 1),
    (f"SELECT _key FROM t WHERE NOT (n IN ({LONG})) OR m = 2", lambda d: d["n"] % 2 == 1 or d["m"] == 2),
]


@pytest.mark.parametrize("road", ["query", "prepare"])
@pytest.mark.parametrize("sql,want", IN_CASES, ids=["not", "or", "not-or", "and", "not-or-outside"])
def test_a_long_in_list_answers_alike_wherever_it_stands(numbered, sql, want, road):
    hits = numbered.query(sql) if road == "query" else numbered.query_prepared(numbered.prepare(sql), [])
    keys = sorted(h.slug.split("/")[-1] for h in hits)
    assert keys == sorted(str(i) for i in range(40) if want({"n": i, "m": i % 3}))


def test_a_bound_value_in_a_long_in_list_is_read_on_every_run(numbered):
    # The hashed list is made per statement: a second run with another value must not reuse the first.
    listed = ", ".join(["$1"] + [str(v) for v in range(1000, 1020)])
    stmt = numbered.prepare(f"SELECT _key FROM t WHERE NOT (m = 9 OR n IN ({listed}))")
    for value in (5, 7, 5):
        keys = {h.slug for h in numbered.query_prepared(stmt, [value])}
        assert keys == {f"t/{i}" for i in range(40)} - {f"t/{value}"}


def test_a_long_in_list_under_not_over_many_rows_is_answered():
    out = _run_child("""
        import json, quendal
        db = quendal.DB()
        db.put_many([(f't/{i}', json.dumps({'_collection': 't', 'n': i})) for i in range(40000)])
        listed = ', '.join(str(v) for v in range(0, 80000, 2))
        print(len(db.query(f'SELECT _key FROM t WHERE NOT (n IN ({listed}))')))
        print(len(db.query(f'SELECT _key FROM t WHERE n = -1 OR n IN ({listed})')))
    """)
    assert out.split() == ["20000", "20000"]
