"""Many rows under one indexed value: after DELETEs, UPDATEs, put_many reloads and removals that
move rows in and out of values that hundreds of rows share, a btree, hash or spatial index gives
the rows, in the order, that the table gives without it, after every write and on every open."""
import json

import pytest

from helpers import OPENS, open_road, rows
from quendal import DB

N = 300

INDEXES = [
    "CREATE INDEX ON t USING btree (status)",
    "CREATE INDEX ON t USING hash (tag)",
    "CREATE INDEX ON t USING btree (n)",
    "CREATE INDEX ON t USING spatial (loc)",
]


def doc(i):
    # Two of every three rows at one place; the rest spread over a small square.
    at = [13.4, 52.5] if i % 3 else [13.4 + (i % 10) * 0.01, 52.5 + (i // 10) * 0.001]
    return {"_collection": "t", "_key": f"r{i}", "n": i, "status": ("open", "closed")[i % 2],
            "tag": "a", "loc": {"type": "Point", "coordinates": at}}


def put_back(db, keys):
    db.put_many([(f"t/r{i}", json.dumps(doc(i))) for i in keys])


# Each write moves many rows into or out of one shared value: holes in a long list, a list
# that gets most of the table, rows leaving it again, re-puts that join again at the end.
WRITES = [
    lambda db: db.execute("DELETE FROM t WHERE n >= 0 AND status = 'open' AND n < 120"),
    lambda db: db.execute("UPDATE t SET status = 'open' WHERE n >= 150"),
    lambda db: db.execute("UPDATE t SET tag = 'b' WHERE n >= 40 AND n < 260"),
    lambda db: db.execute("UPDATE t SET n = 5 WHERE n >= 100"),
    lambda db: put_back(db, range(150, N)),
    lambda db: [db.remove(f"t/r{i}") for i in range(0, 200, 2)],
    lambda db: put_back(db, range(0, 90)),
    lambda db: db.execute("DELETE FROM t WHERE n >= 0 AND loc IS NOT NULL AND n < 60"),
    lambda db: db.execute("UPDATE t SET n = 5, tag = 'b' WHERE n >= 200"),
]

# Writes on top of an open.
MORE = [
    lambda db: db.execute("UPDATE t SET n = 5, status = 'closed' WHERE n < 250"),
    lambda db: db.execute("DELETE FROM t WHERE n >= 0 AND tag = 'a' AND status = 'closed'"),
    lambda db: put_back(db, range(0, N, 3)),
]

QUERIES = [
    "SELECT _key FROM t WHERE status = 'open'",
    "SELECT _key FROM t WHERE status = 'closed' AND n < 200",
    "SELECT _key FROM t WHERE tag = 'b'",
    "SELECT _key FROM t WHERE n = 5",
    "SELECT _key FROM t WHERE n >= 40 AND n < 160",
    "SELECT _key FROM t ORDER BY n LIMIT 25 OFFSET 3",
    "SELECT _key FROM t ORDER BY status DESC LIMIT 40",
    "SELECT status, COUNT(*) AS c FROM t GROUP BY status",
    "SELECT _key FROM t WHERE ST_DWithin(loc, POINT(13.4 52.5), 10)",
    "SELECT _key FROM t WHERE ST_DWithin(loc, POINT(13.45 52.51), 3000)",
]


def answers(db):
    return {sql: rows(db, sql) for sql in QUERIES}


def fill(db, indexed, writes=WRITES):
    put_back(db, range(N))
    if indexed:
        for stmt in INDEXES:
            db.execute(stmt)
    for write in writes:
        write(db)


@pytest.mark.parametrize("index_first", [True, False], ids=["index-first", "index-after"])
def test_every_write_over_shared_values_keeps_the_index_answers(index_first):
    plain, indexed = DB(), DB()
    if index_first:
        for stmt in INDEXES:
            indexed.execute(stmt)
    put_back(plain, range(N))
    put_back(indexed, range(N))
    if not index_first:
        for stmt in INDEXES:
            indexed.execute(stmt)
    assert answers(indexed) == answers(plain)  # builds the grid before the writes
    for i, write in enumerate(WRITES + MORE):
        write(plain)
        write(indexed)
        assert answers(indexed) == answers(plain), i


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db, indexed=False)
    return answers(db)


@pytest.fixture(scope="module")
def plain_more():
    db = DB()
    fill(db, indexed=False, writes=WRITES + MORE)
    return answers(db)


@pytest.mark.parametrize("road", OPENS)
def test_shared_values_answer_alike_on_every_open(tmp_path, plain, plain_more, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    assert answers(db) == plain
    if road == "read_only":
        return
    for write in MORE:
        write(db)
    assert answers(db) == plain_more
