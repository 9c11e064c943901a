"""A number range and ORDER BY on one btree member with a LIMIT: the index walk that starts
at the range's bound gives the rows, in the order (ties in the scan's order), that the same
table gives without the index, on every open and after writes on top of the files."""
import json

import pytest

from helpers import OPENS, open_road, put_doc, rows
from quendal import DB

QUERIES = [
    "SELECT _key FROM t WHERE k < 30 ORDER BY k DESC LIMIT 5",
    "SELECT _key FROM t WHERE k > 5 ORDER BY k LIMIT 7",
    "SELECT _key FROM t WHERE k >= 5 ORDER BY k LIMIT 4 OFFSET 3",
    "SELECT _key FROM t WHERE k <= 0 ORDER BY k DESC LIMIT 6",
    "SELECT _key FROM t WHERE k > 0 ORDER BY k LIMIT 3",
    "SELECT _key FROM t WHERE k BETWEEN 10 AND 12 ORDER BY k DESC LIMIT 8 OFFSET 2",
    "SELECT _key FROM t WHERE k > 10 AND k < 12.5 ORDER BY k LIMIT 20",
    "SELECT _key FROM t WHERE k > 36 ORDER BY k DESC LIMIT 50",
    "SELECT _key FROM t WHERE k > 100 ORDER BY k LIMIT 5",
    "SELECT _key FROM t WHERE k < 5 AND k > 7 ORDER BY k LIMIT 5",
    "SELECT _key FROM t WHERE k > -1 ORDER BY k DESC LIMIT 0",
]


def fill(db, indexed):
    if indexed:
        db.execute("CREATE INDEX ON t USING btree (k)")
    for i in range(120):
        put_doc(db, "t", f"r{i}", k=(i * 7) % 40)
    # Values of other kinds, and both zeros, beside the numbers the ranges name.
    odd = {"null": None, "text": "12", "bool": True, "arr": [11], "obj": {"k": 11}, "frac": 11.5,
           "negz": -0.0, "neg": -3}
    for name, value in odd.items():
        put_doc(db, "t", name, k=value)
    put_doc(db, "t", "none")


def write_more(db):
    put_doc(db, "t", "new", k=11)
    put_doc(db, "t", "r47", k=11)  # a re-put joins again at the end
    db.remove("t/r87")
    db.execute("UPDATE t SET k = 12 WHERE k = 33")


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db, indexed=False)
    return db


@pytest.fixture(scope="module")
def plain_written(plain):
    db = DB()
    fill(db, indexed=False)
    write_more(db)
    return db


@pytest.mark.parametrize("road", OPENS)
def test_a_range_page_in_index_order_is_the_scan_page(tmp_path, plain, plain_written, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for q in QUERIES:
        assert keys(db, q) == keys(plain, q), q
    if road == "read_only":
        return
    write_more(db)
    for q in QUERIES:
        assert keys(db, q) == keys(plain_written, q), q


def test_explain_shows_the_range_page_read_in_index_order():
    db = DB()
    fill(db, indexed=True)
    plan = [json.loads(h.payload)["step"] for h in db.explain("SELECT k FROM t WHERE k < 30 ORDER BY k DESC LIMIT 5")]
    assert "Index Order" in plan and "Sort" not in plan
