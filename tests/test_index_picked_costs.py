"""Rows an indexed filter picks cost their own rows on every road that reads them, and the
answer stays the unindexed table's: aggregates over a few picked rows, a join whose sources
(and a MATCH whose start) take an indexed comparison, and a nearest-neighbour page under a
selective indexed filter, ties among equal vectors included. Each
table of queries runs on every open against the same table without its indexes."""
import json

import pytest

from helpers import OPENS, open_road, rows
from quendal import DB


def answer(db, sql):
    """The hits' payload texts in order, or the error the query raises."""
    try:
        return [h.payload for h in db.query(sql)]
    except OSError as e:
        return ("refused", str(e))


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


def fill_pairs(db, indexed):
    if indexed:
        db.execute("CREATE INDEX ia ON a USING btree (v)")
        db.execute("CREATE INDEX ib ON b USING btree (v)")
    for c in "ab":
        for i in range(400):
            doc = {"_collection": c, "_key": f"k{i}"}
            if i % 37 != 0:
                doc["v"] = number(i)
            db.put(f"{c}/k{i}", json.dumps(doc))
    db.link_many([(f"a/k{i}", f"b/k{(i * 7) % 400}", "h") for i in range(400)])


JOINED = "SELECT x._key AS p, y._key AS q FROM a AS x, b AS y WHERE "
PAIR_QUERIES = [
    JOINED + "x.v = 7 AND y.v = 7",
    JOINED + "x.v = 14.0 AND y.v >= 390",
    JOINED + "x.v > 100 AND x.v < 105 AND y.v <= 3 ORDER BY q LIMIT 3",
    JOINED + "x.v = 'text' AND y.v = true",
    JOINED + "x.v = 22.5 AND y.v = x.v",
    JOINED + "x.v = 7 AND y.v <> 7 LIMIT 4",
    JOINED + "x.v = 1000 AND y.v = 7",
    "SELECT x._key AS p, y.v AS q FROM a AS x, MATCH (y:b) WHERE x.v = 7 AND y.v < 3",
    "SELECT x._key FROM MATCH (x:a) WHERE x.v = 7",
    "SELECT x._key, y._key FROM MATCH (x:a)-[:h]->(y:b) WHERE x.v < 4",
    "SELECT x._key, y._key FROM MATCH (x:a)-[:h]->(y:b) WHERE x.v = 14 AND y.v > 0",
    "SELECT COUNT(*) AS c FROM MATCH (x:a)-[:h]->(y:b) WHERE x.v >= 380",
]


def fill_vectors(db, indexed):
    """600 rows, one in 50 tagged "y"; some vectors repeat (ties), a few rows have none."""
    if indexed:
        db.execute("CREATE INDEX hv ON v USING hnsw (emb)")
        db.execute("CREATE INDEX bt ON v USING btree (tag)")
        db.execute("CREATE INDEX bn ON v USING btree (n)")
    for i in range(600):
        db.put(f"v/k{i}", json.dumps({"_collection": "v", "_key": f"k{i}", "tag": "y" if i % 50 == 0 else "n", "n": i}))
    for i in range(600):
        if i % 150 != 100:
            j = i % 200
            db.put_vector(f"v/k{i}", "emb", [float((j * 7) % 11) - 5, float((j * 3) % 13) - 6, float(j % 5) + 0.5])


NEAR = "[1.0, -2.0, 0.5]"
VECTOR_QUERIES = [
    f"SELECT _key FROM v WHERE tag = 'y' ORDER BY emb <=> {NEAR} LIMIT 5",
    f"SELECT _key FROM v WHERE tag = 'y' ORDER BY emb <=> {NEAR} LIMIT 5 OFFSET 3",
    f"SELECT _key FROM v WHERE n >= 90 AND n < 130 ORDER BY emb <=> {NEAR} LIMIT 7",
    f"SELECT _key FROM v WHERE tag = 'y' AND n > 100 ORDER BY emb <=> {NEAR} LIMIT 3",
    f"SELECT _key, VECTOR_COSINE(emb, {NEAR}) AS s FROM v WHERE tag = 'y' ORDER BY s DESC LIMIT 4",
    f"SELECT _key FROM v WHERE tag = 'y' ORDER BY VECTOR_COSINE(emb, {NEAR}) DESC LIMIT 4",
    f"SELECT _key FROM v WHERE n = 100 ORDER BY emb <=> {NEAR} LIMIT 2",
    f"SELECT _key FROM v WHERE tag = 'n' ORDER BY emb <=> {NEAR} LIMIT 5",
    f"SELECT _key FROM v WHERE tag = 'none' ORDER BY emb <=> {NEAR} LIMIT 5",
]

# Each table of queries with what fills its database, with or without the indexes.
TABLES = {"aggregates": (fill_numbers, AGGREGATE_QUERIES), "joins and starts": (fill_pairs, PAIR_QUERIES),
          "nearest": (fill_vectors, VECTOR_QUERIES)}


@pytest.fixture(scope="module")
def plain():
    """The unindexed database of each table, filled once."""
    made = {}

    def get(table):
        if table not in made:
            made[table] = DB()
            TABLES[table][0](made[table], indexed=False)
        return made[table]
    return get


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("table", list(TABLES))
def test_indexed_picks_give_the_unindexed_answer(tmp_path, plain, table, road):
    fill, queries = TABLES[table]
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for sql in queries:
        assert answer(db, sql) == answer(plain(table), sql), sql
