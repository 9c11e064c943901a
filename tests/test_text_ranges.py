"""A text range on an indexed member: the index serves it as one run of keys (a BETWEEN, or two
bounds of one member in an AND, merged into one range), its rows are the ones the unindexed
table and the MATCH road give on every open, and EXPLAIN names the step that runs (the index
scan with its range, a BETWEEN shown as BETWEEN). An AND's plan is one whatever the order
its filters are written in: the driving index scan first, then the filters."""
import json

import pytest

from helpers import OPENS, open_road, put_doc, rows
from quendal import DB

# Texts around the ranges, and members of every other kind, which no text bound passes.
VALUES = [f"k{i:02d}" for i in range(12)] + ["", "k", "k05x", "é", "z", 3, 7.5, None, True, ["k05"], {"a": "k05"}]

WHERES = [
    "c BETWEEN 'k03' AND 'k07'",
    "c NOT BETWEEN 'k03' AND 'k07'",
    "c BETWEEN 'k05' AND 'k05'",
    "c BETWEEN 'k07' AND 'k03'",
    "c >= 'k03' AND c <= 'k07'",
    "c <= 'k07' AND c > 'k03'",
    "c > 'k05' AND c <= 'k05'",
    "c > 'k05' AND c < 'k05x'",
    "c >= 'k03' AND c < 'k09' AND c > 'k04'",
    "c BETWEEN 'k02' AND 'k09' AND c >= 'k05'",
    "c BETWEEN 'k02' AND 'k09' AND n = 1",
    "n = 1 AND c BETWEEN 'k02' AND 'k09'",
    "c BETWEEN 'k03' AND 'k04' OR c = 'k09'",
    "c > 3 AND c <= 'k05'",
    "c >= 3 AND c <= 8",
    "c >= ''",
    "c > 'z'",
    "c < 'k'",
]


def fill(db, indexed):
    if indexed:
        db.execute("CREATE INDEX ON t USING btree (c)")
    for i, v in enumerate(VALUES):
        put_doc(db, "t", f"r{i:02d}", c=v, n=i % 2)
    put_doc(db, "t", "none", n=1)


def keys(db, where):
    return sorted(r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE {where}"))


def match_keys(db, where):
    where = where.replace("c ", "x.c ").replace("n = ", "x.n = ")
    return sorted(json.loads(h.payload)["x._key"] for h in db.query(f"SELECT x._key FROM MATCH (x:t) WHERE {where}"))


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db, indexed=False)
    return db


@pytest.mark.parametrize("road", OPENS)
def test_a_text_range_through_the_index_is_the_scan_answer(tmp_path, plain, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for where in WHERES:
        want = keys(plain, where)
        assert keys(db, where) == want, where
        if " OR " not in where:  # a MATCH WHERE joins by AND only
            assert match_keys(db, where) == want, where
    assert keys(plain, "c BETWEEN 'k03' AND 'k07'") == ["r03", "r04", "r05", "r06", "r07", "r14"]
    assert keys(plain, "c > 3 AND c <= 'k05'") == []


def plan(db, sql):
    return [(r["step"], r["detail"], r.get("index")) for r in map(json.loads, (h.payload for h in db.explain(sql)))]


@pytest.fixture(scope="module")
def indexed():
    db = DB()
    fill(db, indexed=True)
    db.execute("CREATE INDEX ON t USING btree (n)")
    return db


@pytest.mark.parametrize("where, steps", [
    ("c BETWEEN 'k03' AND 'k07'", [("Index Scan", 'c BETWEEN "k03" AND "k07"', "btree")]),
    ("c >= 'k03' AND c <= 'k07'", [("Index Scan", 'c >= "k03"', "btree"), ("Index Scan", 'c <= "k07"', "btree")]),
    ("c NOT BETWEEN 'k03' AND 'k07'", [("Seq Scan", "collection (24 rows)", None), ("Filter", "NOT (...)", None)]),
    # A number and a text bound make no one run of keys: the numbers' lookup gives candidates
    # that the BETWEEN tests.
    ("c BETWEEN 3 AND 'k07'", [("Index Scan", 'c BETWEEN 3 AND "k07"', None)]),
])
def test_explain_names_the_text_range_scan(indexed, where, steps):
    got = plan(indexed, f"SELECT _key FROM t WHERE {where}")
    assert got == steps + [("Project", "_key", None)]


def test_explain_of_an_unindexed_text_between_shows_a_between(plain):
    assert plan(plain, "SELECT _key FROM t WHERE c BETWEEN 'k03' AND 'k07'") == [
        ("Seq Scan", "collection (24 rows)", None), ("Filter", 'c BETWEEN "k03" AND "k07"', None),
        ("Project", "_key", None)]


@pytest.mark.parametrize("filters", [
    ("c = 'k03'", "n = 1"),
    ("c BETWEEN 'k03' AND 'k04'", "n = 1"),
    ("c = 'k03'", "d = 'q'"),
])
def test_an_and_has_one_plan_whatever_the_written_order(indexed, filters):
    a, b = filters
    first = plan(indexed, f"SELECT _key FROM t WHERE {a} AND {b}")
    assert first == plan(indexed, f"SELECT _key FROM t WHERE {b} AND {a}")
    # The smaller answer drives; the other filter tests its rows.
    assert first[0][0] == "Index Scan" and first[0][1].startswith("c ") and first[0][2] == "btree"
    assert first[1][0] == "Filter" and first[1][2] is None


TIME_WHERES = [
    "ts BETWEEN '2024-01-03T00:00:00Z' AND '2024-01-07T00:00:00Z'",
    "ts BETWEEN 1704240000 AND '2024-01-07T00:00:00Z'",
    "ts >= '2024-01-03T00:00:00Z' AND ts < '2024-01-07T00:00:00Z'",
    "ts > 1704240000 AND ts <= 1704585600",
    "ts NOT BETWEEN '2024-01-03T00:00:00Z' AND 1704585600",
]


@pytest.mark.parametrize("road", OPENS)
def test_a_time_column_range_through_the_index_is_the_scan_answer(tmp_path, road):
    def fill_events(d, indexed):
        d.execute("CREATE TABLE ev (ts TIMESTAMPTZ, n INTEGER)")
        if indexed:
            d.execute("CREATE INDEX ON ev USING btree (ts)")
        for i in range(12):
            d.execute(f"INSERT INTO ev (_key, ts, n) VALUES ('e{i:02d}', '2024-01-{i + 1:02d}T00:00:00Z', {i})")

    plain_events = DB()
    fill_events(plain_events, False)
    db = open_road(road, tmp_path, lambda d: fill_events(d, True))
    for where in TIME_WHERES:
        got = sorted(r["_key"] for r in rows(db, f"SELECT _key FROM ev WHERE {where}"))
        assert got == sorted(r["_key"] for r in rows(plain_events, f"SELECT _key FROM ev WHERE {where}")), where
    assert len(rows(db, f"SELECT _key FROM ev WHERE {TIME_WHERES[1]}")) == 5
