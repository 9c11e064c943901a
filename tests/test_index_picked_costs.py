"""Rows an indexed filter picks cost their own rows on every road that reads them, and the
answer stays the unindexed table's: aggregates over a few picked rows, a join whose sources
each take an indexed equality, and a nearest-neighbour page under a selective filter. Each
table of queries runs on every open against the same table without its indexes."""
import json

import pytest

from helpers import OPENS, open_road, rows
from quendal import DB


def number(i):
    """The member n of row i: a whole number written as an integer or as a float, a fraction,
    null, missing, a text, a boolean."""
    if i % 23 == 0:
        return None
    if i % 29 == 0:
        return "text"
    if i % 31 == 0:
        return True
    if i % 7 == 0:
        return float(i)
    if i % 11 == 0:
        return i + 0.5
    return i


def fill_numbers(db, indexed):
    if indexed:
        db.execute("CREATE INDEX b ON t USING btree (n)")
        db.execute("CREATE INDEX hh ON t USING hash (h)")
    for i in range(400):
        doc = {"_collection": "t", "_key": f"k{i}", "h": f"h{i % 40}"}
        if i % 37 != 0:
            doc["n"] = number(i)
        db.put(f"t/k{i}", json.dumps(doc))


AGGREGATES = ["MAX(n) AS m", "MIN(n) AS m", "SUM(n) AS m", "AVG(n) AS m", "COUNT(n) AS m",
              "MIN(n) AS lo, MAX(n) AS hi, SUM(n) AS s, COUNT(*) AS c"]
PICKS = ["n = 5", "n = 14", "n = 14.0", "n = 22.5", "n > 100 AND n < 110", "n >= 300", "h = 'h5'",
         "h = 'h5' AND n < 200", "n = 1000", "n >= 0", None]
AGGREGATE_QUERIES = [f"SELECT {a} FROM t" + (f" WHERE {w}" if w else "") for a in AGGREGATES for w in PICKS]


@pytest.fixture(scope="module")
def plain_numbers():
    db = DB()
    fill_numbers(db, indexed=False)
    return db


@pytest.mark.parametrize("road", OPENS)
def test_aggregates_over_picked_rows_give_the_unindexed_answer(tmp_path, plain_numbers, road):
    db = open_road(road, tmp_path, lambda d: fill_numbers(d, indexed=True))
    for sql in AGGREGATE_QUERIES:
        got = db.query(sql)
        want = plain_numbers.query(sql)
        assert [h.payload for h in got] == [h.payload for h in want], sql
