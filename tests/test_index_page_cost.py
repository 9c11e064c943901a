"""An indexed filter (btree, hash, gin LIKE) under a LIMIT reads about the page, and an AND of indexed filters starts
from the one with the fewest rows whatever the order written; the rows, and their order, stay
those of the same table without indexes, on every open and road (plain, prepared, MATCH,
UPDATE, DELETE)."""
import json

import pytest

from helpers import OPENS, open_road
from quendal import DB

N = 3000


def doc(i, a=None):
    """Row i: `a` of ten values (3 also written as 3.0 and as the text "3"), `u` unique, `h`
    hashed, `late` held by the last rows only, so a page of it lies past most of the table."""
    if a is None:
        a = i % 10
        if i % 97 == 0:
            a = 3.0
        elif i % 89 == 0:
            a = "3"
    d = {"_collection": "t", "a": a, "u": i, "h": f"h{i % 4}", "s": f"xyz{i}"}
    if i >= N * 7 // 10:
        d["late"] = 1
    return json.dumps(d)


def fill(db, indexed):
    if indexed:
        db.execute("CREATE INDEX ia ON t USING btree (a)")
        db.execute("CREATE INDEX iu ON t USING btree (u)")
        db.execute("CREATE INDEX ih ON t USING hash (h)")
        db.execute("CREATE INDEX il ON t USING btree (late)")
        db.execute("CREATE INDEX ig ON t USING gin (s)")
    db.put_many([(f"t/{i}", doc(i)) for i in range(N)])
    # Rows put again join the scan at its end while an index lists them where it did, rows
    # given another value join that value's list last, and removals leave holes.
    db.put_many([(f"t/{i}", doc(i, a=(i // 7) % 10)) for i in range(0, N, 7)])
    db.put_many([(f"t/{i}", doc(i)) for i in range(5, N, 11)])
    for i in range(2, N, 13):
        db.remove(f"t/{i}")
    # Every third row left links to another, for the hop pages.
    for i in range(0, N, 3):
        if db.get(f"t/{i}") is not None and db.get(f"t/{(i * 7 + 1) % N}") is not None:
            db.link(f"t/{i}", f"t/{(i * 7 + 1) % N}", "r")


PAGES = [
    "SELECT _key FROM t WHERE a = 3 LIMIT 10",
    "SELECT _key FROM t WHERE a = 3 LIMIT 7 OFFSET 40",
    "SELECT _key FROM t WHERE a = '3' LIMIT 5",
    "SELECT _key FROM t WHERE a >= 3 LIMIT 10",
    "SELECT _key FROM t WHERE a > 3 AND a < 6 LIMIT 12 OFFSET 3",
    "SELECT _key FROM t WHERE a IN (3, 4) LIMIT 10",
    "SELECT _key FROM t WHERE a BETWEEN 3 AND 4 LIMIT 10",
    "SELECT _key FROM t WHERE a <> 3 LIMIT 10",
    "SELECT _key FROM t WHERE h = 'h2' LIMIT 10",
    "SELECT _key FROM t WHERE h = 'h2' AND a = 3 LIMIT 10",
    "SELECT _key, a FROM t WHERE a = 3 AND u > 100 LIMIT 9",
    "SELECT _key FROM t WHERE late = 1 LIMIT 10",
    "SELECT _key FROM t WHERE late = 1 AND a = 4 LIMIT 3 OFFSET 2",
    "SELECT _key FROM t WHERE a = 3 LIMIT 100000",
    "SELECT _key FROM t WHERE a = 42 LIMIT 10",
    "SELECT _key FROM t WHERE a = 3 LIMIT 0",
    "SELECT _key FROM t WHERE s LIKE '%xyz1%' LIMIT 10",
    "SELECT _key FROM t WHERE s LIKE '%yz2%' LIMIT 4 OFFSET 30",
    "SELECT _key FROM t WHERE s LIKE '%xyz29%' LIMIT 10",
    "SELECT _key FROM t WHERE s LIKE '%xyz1%' AND a = 3 LIMIT 10",
    # Pages of runs of tied values, within a run and across two.
    "SELECT _key FROM t ORDER BY a LIMIT 10",
    "SELECT _key, a FROM t ORDER BY a DESC LIMIT 7 OFFSET 40",
    "SELECT _key, a FROM t ORDER BY a LIMIT 9 OFFSET 265",
    "SELECT _key, a FROM t ORDER BY a DESC LIMIT 12 OFFSET 560",
]

ANDS = [
    ("a = 3 AND u = 73", "u = 73 AND a = 3"),
    ("a = 3 AND u = 2999", "u = 2999 AND a = 3"),
    ("a = 3 AND u >= 73 AND u < 80", "u >= 73 AND u < 80 AND a = 3"),
    ("a >= 2 AND u >= 70 AND u <= 90", "u >= 70 AND u <= 90 AND a >= 2"),
    ("h = 'h1' AND u IN (1, 5, 9, 13)", "u IN (1, 5, 9, 13) AND h = 'h1'"),
    ("late = 1 AND u > 2990", "u > 2990 AND late = 1"),
    ("a = 3 AND (u = 73 OR u = 83)", "(u = 73 OR u = 83) AND a = 3"),
    ("a = 3 AND u = 74", "u = 74 AND a = 3"),
]


def both_orders():
    for one, other in ANDS:
        yield one
        yield other


def answer(db, sql, params=None):
    try:
        if params is not None:
            return [h.payload for h in db.query_prepared(db.prepare(sql), params)]
        return [h.payload for h in db.query(sql)]
    except OSError as e:
        return ("refused", str(e))


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db, indexed=False)
    return db


@pytest.mark.parametrize("road", OPENS)
def test_indexed_pages_and_ands_answer_as_the_scan(tmp_path, plain, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    queries = PAGES + [f"SELECT _key FROM t WHERE {w}" for w in both_orders()]
    queries += [f"SELECT _key FROM t WHERE {w} LIMIT 2" for w in both_orders()]
    queries += [f"SELECT x._key AS k FROM MATCH (x:t) WHERE x.{w.replace(' AND ', ' AND x.')}"
                for w in ("a = 3 AND u = 73", "u = 73 AND a = 3", "a = 3 AND u >= 73 AND u < 80",
                          "u >= 73 AND u < 80 AND a = 3", "late = 1 AND u < 2200", "u < 2200 AND late = 1")]
    queries += ["SELECT x._key AS k FROM MATCH (x:t {a: 3, u: 73})", "SELECT x._key AS k FROM MATCH (x:t {u: 73, a: 3})",
                "SELECT x._key AS k FROM MATCH (x:t) WHERE x.a = 3 LIMIT 10",
                "SELECT x._key AS k FROM MATCH (x:t {a: 3}) LIMIT 15"]
    for sql in queries:
        got = answer(db, sql)
        assert got == answer(plain, sql), sql
        assert not isinstance(got, tuple), sql
    # The two orders of one AND give one answer, and it is not empty for the cases built so.
    for one, other in ANDS:
        first = answer(db, f"SELECT _key FROM t WHERE {one}")
        assert first == answer(db, f"SELECT _key FROM t WHERE {other}"), one
    assert answer(db, "SELECT _key FROM t WHERE a = 3 AND u = 73") == ['{"_key":"73"}']


@pytest.mark.parametrize("road", ["memory", "paged", "read_only"])
def test_prepared_pages_and_ands_answer_as_the_scan(tmp_path, plain, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    cases = [
        ("SELECT _key FROM t WHERE a = $1 LIMIT 10", [3]),
        ("SELECT _key FROM t WHERE a >= $1 LIMIT 10 OFFSET 4", [3]),
        ("SELECT _key FROM t WHERE late = $1 LIMIT 10", [1]),
        ("SELECT _key FROM t WHERE a = $1 AND u = $2", [3, 73]),
        ("SELECT _key FROM t WHERE u = $2 AND a = $1", [3, 73]),
        ("SELECT _key FROM t WHERE a = $1 AND u >= $2 AND u < $3", [3, 60, 90]),
    ]
    for sql, params in cases:
        assert answer(db, sql, params) == answer(plain, sql, params), sql


WRITES = [
    ("UPDATE t SET hit = 1 WHERE a = 3 AND u = 73", "UPDATE t SET hit = 1 WHERE u = 73 AND a = 3"),
    ("UPDATE t SET hit = 2 WHERE a = 3 AND u >= 60 AND u < 90", "UPDATE t SET hit = 2 WHERE u >= 60 AND u < 90 AND a = 3"),
    ("DELETE FROM t WHERE a = 3 AND u = 83", "DELETE FROM t WHERE u = 83 AND a = 3"),
    ("DELETE FROM t WHERE late = 1 AND u > 2980", "DELETE FROM t WHERE u > 2980 AND late = 1"),
]


@pytest.mark.parametrize("road", ["memory", "live", "reopen"])
@pytest.mark.parametrize("pair", WRITES, ids=[w[0][:30] for w in WRITES])
def test_updates_and_deletes_by_an_and_change_the_same_rows(tmp_path, road, pair):
    results = []
    for sql in pair:
        for indexed in (True, False):
            db = open_road(road, tmp_path / f"{indexed}{len(results)}", lambda d: fill(d, indexed=indexed))
            count = db.execute(sql)
            results.append((count, [h.payload for h in db.query("SELECT _key, a, u, hit FROM t")]))
            db.close()
    assert all(r == results[0] for r in results)
    assert results[0][0] > 0


def test_explain_shows_a_page_sought_in_member_order_before_the_index(tmp_path):
    db = open_road("memory", tmp_path, lambda d: fill(d, indexed=True))
    steps = [json.loads(h.payload) for h in db.explain("SELECT _key FROM t WHERE a >= 3 LIMIT 10")]
    assert steps[0]["step"] == "Seq Scan" and "until the page is full (the index after" in steps[0]["detail"]
    assert steps[1]["step"] == "Index Scan"
    # A small answer is read from the index, and no member list is.
    for sql in ("SELECT _key FROM t WHERE u = 73 AND a = 3", "SELECT _key FROM t WHERE a = 3 AND u = 73",
                "SELECT _key FROM t WHERE late = 1 AND u > 2990 LIMIT 10"):
        steps = [json.loads(h.payload)["step"] for h in db.explain(sql)]
        assert steps[0] == "Index Scan" and "Seq Scan" not in steps, (sql, steps)


MATCH_PAGES = [
    "SELECT x._key AS k FROM MATCH (x:t) WHERE x.a = 3",
    "SELECT x._key AS k, x.a AS a FROM MATCH (x:t {a: 3})",
    "SELECT x._key AS k FROM MATCH (x:t) WHERE x.late = 1",
    "SELECT x._key AS k FROM MATCH (x:t) WHERE x.late = 1 AND x.a = 4",
    "SELECT x.u AS u FROM MATCH (x:t) WHERE x.a >= 3 AND x.u > 100",
    "SELECT x._key AS k, x.s AS s, x.late AS l FROM MATCH (x:t) WHERE x.u >= 2900",
    "SELECT x._key AS k FROM MATCH (x:t)",
    "SELECT x._key AS k FROM MATCH (x:t) WHERE x.a = 42",
    "SELECT b._key AS k FROM MATCH (a:t)-[:r]->(b:t) WHERE a.a = 3",
    "SELECT a._key AS k, b.u AS u FROM MATCH (a:t)-[:r]->(b:t) WHERE b.late = 1",
]


@pytest.mark.parametrize("road", OPENS)
def test_match_pages_are_the_first_rows_of_the_whole_answer(tmp_path, plain, road):
    # A page is filled from the first starts only: its rows are the head of the whole
    # answer, in its order, with the index or without, for pages inside one slice and across many.
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for sql in MATCH_PAGES:
        whole = answer(plain, sql)
        assert not isinstance(whole, tuple), sql
        assert answer(db, sql) == whole, sql
        for k in (1, 10, 17, 100, 1000, 5000):
            assert answer(db, f"{sql} LIMIT {k}") == whole[:k], (sql, k)
            assert answer(plain, f"{sql} LIMIT {k}") == whole[:k], (sql, k)


@pytest.mark.parametrize("indexed", [True, False])
def test_match_page_walks_only_the_starts_it_needs(indexed):
    # Every row a MATCH makes counts against max_match_rows: a 10-row page of the some 300
    # rows that pass stays within a cap of 200 once it stops at the page; the whole answer does not.
    db = DB()
    fill(db, indexed)
    db.execute("SET max_match_rows = 200")
    for sql in ("SELECT x._key AS k FROM MATCH (x:t) WHERE x.a = 3", "SELECT x._key AS k FROM MATCH (x:t {a: 3})",
                "SELECT x.a AS a FROM MATCH (x:t)"):
        assert len(db.query(f"{sql} LIMIT 10")) == 10, sql
        with pytest.raises(OSError, match="max_match_rows"):
            db.query(sql)
