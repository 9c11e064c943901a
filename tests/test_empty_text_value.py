"""An empty text is a value: COALESCE and CONCAT_WS pass over only null and a missing member, on
every road that reads them. A time past the years 0000 to 9999 has no age, as it has no YEAR."""
import json

import pytest
from quendal import DB

from helpers import hits_on_road, rows


def fill(db):
    # e holds '', n is null, m is missing.
    db.put("p/a", json.dumps({"_collection": "p", "_key": "a", "e": "", "n": None, "y": "y", "z": "z"}))
    db.link("p/a", "p/a", "k")


# Each expression over members of p/a (written for MATCH as a.x) and the value it gives.
CASES = [
    ("COALESCE(e, 'y')", ""),
    ("COALESCE(n, m, e, y)", ""),
    ("COALESCE(n, m, y)", "y"),
    ("COALESCE(e)", ""),
    ("CONCAT_WS('-', e, y, z)", "-y-z"),
    ("CONCAT_WS('-', n, y, m, z)", "y-z"),
    ("CONCAT_WS('-', y, e)", "y-"),
    ("CONCAT_WS('-', e)", ""),
]


def as_match(expr):
    for m in ("e", "n", "m", "y", "z"):
        expr = expr.replace(f"({m},", f"(a.{m},").replace(f" {m},", f" a.{m},").replace(f" {m})", f" a.{m})")
    return expr.replace("(e)", "(a.e)")


@pytest.mark.parametrize("road", ["match", "prepared", "view", "with"])
@pytest.mark.parametrize("expr, want", CASES)
def test_an_empty_text_is_a_value_on_the_select_roads(road, expr, want):
    db = DB()
    fill(db)
    x = as_match(expr)
    if road == "with":
        sql = f"SELECT a._key, d FROM MATCH (a:p) WITH a, {x} AS d MATCH (a)-[:k]->(b)"
    else:
        sql = f"SELECT a._key AS _key, {x} AS d FROM MATCH (a:p)"
    road = "query" if road in ("match", "with") else road
    (row,) = [json.loads(h.payload) for h in hits_on_road(db, road, sql)]
    assert row["d"] == want


@pytest.mark.parametrize("expr, want", CASES)
def test_an_empty_text_is_a_value_in_a_generated_column(expr, want):
    db = DB()
    db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, e TEXT, n TEXT, y TEXT, z TEXT, "
               f"g TEXT GENERATED ALWAYS AS ({expr}))")
    db.execute("INSERT INTO p (_key, e, n, y, z) VALUES ('a', '', NULL, 'y', 'z')")
    assert rows(db, "SELECT g FROM p") == [{"g": want}]
    db.execute("UPDATE p SET y = 'w' WHERE _key = 'a'")  # recomputed on a write alike
    assert rows(db, "SELECT g FROM p") == [{"g": want.replace("y", "w")}]


@pytest.mark.parametrize("fn", ["AGE_DAYS", "AGE_HOURS", "YEAR"])
@pytest.mark.parametrize("t", [1e300, -1e300, 9223372036854775807, -9223372036854775808, 253402300800])
def test_a_number_past_the_time_range_has_no_age(fn, t):
    db = DB()
    db.put("p/a", json.dumps({"_collection": "p", "_key": "a", "t": t}))
    assert rows(db, f"SELECT {fn}(t) AS v FROM p") == [{"v": None}]
    if fn != "YEAR":  # a MATCH select takes no YEAR
        assert rows(db, f"SELECT a._key, {fn}(a.t) AS v FROM MATCH (a:p)") == [{"a._key": "a", "v": None}]


def test_a_number_inside_the_time_range_has_an_age():
    db = DB()
    db.put("p/a", json.dumps({"_collection": "p", "_key": "a", "t": 0, "u": 253402300799}))
    (row,) = rows(db, "SELECT AGE_DAYS(t) AS d, AGE_DAYS(u) AS f, YEAR(u) AS y FROM p")
    assert row["d"] > 20000 and row["f"] < 0 and row["y"] == 9999
