"""Index upkeep where many rows share a value: the writes each cost, with and without the index.

Each workload runs at --n and 10 x --n rows (default 10,000 and 100,000), each in a fresh
database, once with the index and once without (and sqlite3 where a peer is named), so a
line shows what the index adds to the write. An upkeep whose cost follows the rows sharing
the written value shows as a ratio to the unindexed run that grows with the rows.

- DELETE FROM t WHERE n >= 0 AND status = 'open': half the rows, over a btree and over a hash
  index on the two-valued `status`;
- UPDATE t SET status = 'open' WHERE n >= 0: every row joins one value, same indexes;
- UPDATE t SET n = 5 over a btree index on `n`, unique until then (sqlite3: JSON text with an
  index on the expression);
- put_many of the original rows after that UPDATE: every row leaves the value 5;
- DB(path) replaying that UPDATE from the log (the rows and the index checkpointed before, the
  writing process ended without close());
- DELETE of every row of a spatial grid, the rows at one point and spread over a square.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import quendal
from common import args, timed


def rows(n):
    return [(f"t/r{i}", json.dumps({"_collection": "t", "n": i, "status": ("open", "closed")[i % 2]}))
            for i in range(n)]


def loaded(n, index, path=None):
    db = quendal.DB(path) if path else quendal.DB()
    db.put_many(rows(n))
    if index:
        db.execute(f"CREATE INDEX ON t USING {index}")
    return db


def in_memory(n, index, statement, expect):
    db = loaded(n, index)
    t, count = timed(lambda: db.execute(statement))
    assert count == expect, (statement, count, expect)
    db.close()
    return t


def put_many_back(n, index):
    db = loaded(n, index)
    assert db.execute("UPDATE t SET n = 5 WHERE n >= 0") == n
    again = rows(n)
    t, _ = timed(lambda: db.put_many(again))
    assert len(db.query("SELECT _key FROM t WHERE n = 5")) == (1 if n > 5 else 0)
    db.close()
    return t


# Builds the directory and leaves the UPDATE in the log: the process ends without close(),
# whose checkpoint would take it in.
REPLAY_CHILD = """
import json, os, sys
import quendal
from bench_shared_values import loaded
path, n, index = sys.argv[1], int(sys.argv[2]), sys.argv[3] or None
db = loaded(n, index, path)
db.compact()
assert db.execute("UPDATE t SET n = 5 WHERE n >= 0") == n
os._exit(0)
"""


def replay(n, index):
    base = tempfile.mkdtemp(prefix="bench_shared_")
    path = os.path.join(base, "db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(quendal.__file__)), os.path.dirname(os.path.abspath(__file__))] +
        os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    try:
        subprocess.run([sys.executable, "-c", REPLAY_CHILD, path, str(n), index or ""], env=env, check=True)
        t, db = timed(lambda: quendal.DB(path))
        assert len(db.query("SELECT _key FROM t WHERE n = 5")) == n
        db.close()
        return t
    finally:
        shutil.rmtree(base)


def sqlite_update(n):
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE t (slug TEXT PRIMARY KEY, body TEXT)")
    sq.executemany("INSERT INTO t VALUES (?, ?)", rows(n))
    sq.execute("CREATE INDEX t_n ON t (json_extract(body, '$.n'))")
    sq.commit()

    def update():
        cur = sq.execute("UPDATE t SET body = json_set(body, '$.n', 5) WHERE json_extract(body, '$.n') >= 0")
        sq.commit()
        return cur.rowcount

    t, count = timed(update)
    assert count == n
    sq.close()
    return t


def spatial_delete(n, spread, grid):
    db = quendal.DB()
    side = max(1, int(n ** 0.5))
    db.put_many([(f"p/r{i}", json.dumps({"_collection": "p", "n": i, "loc": {
        "type": "Point", "coordinates": [13.4 + (i % side) * 0.01 * spread, 52.5 + (i // side) * 0.01 * spread]}}))
        for i in range(n)])
    if grid:
        db.execute("CREATE INDEX g ON p USING spatial (loc)")
    # The grid is built by the first query it serves.
    assert db.query("SELECT _key FROM p WHERE ST_DWithin(loc, POINT(13.4 52.5), 1)")
    t, count = timed(lambda: db.execute("DELETE FROM p WHERE n >= 0"))
    assert count == n
    db.close()
    return t


def line(name, n, times):
    parts = [f"{name:<44} {n:>7} rows"]
    base = times.get("no index")
    for label, t in times.items():
        ratio = f" ({t / base:5.1f}x)" if base and label != "no index" else ""
        parts.append(f"{label} {t * 1000:8.1f} ms{ratio}")
    print("  ".join(parts), flush=True)


def main():
    n0 = args(10_000).n
    for n in (n0, 10 * n0):
        half = (n + 1) // 2
        delete = "DELETE FROM t WHERE n >= 0 AND status = 'open'"
        line("DELETE status = 'open'", n, {
            "no index": in_memory(n, None, delete, half),
            "btree": in_memory(n, "btree (status)", delete, half),
            "hash": in_memory(n, "hash (status)", delete, half)})
        update = "UPDATE t SET status = 'open' WHERE n >= 0"
        line("UPDATE SET status = 'open'", n, {
            "no index": in_memory(n, None, update, n),
            "btree": in_memory(n, "btree (status)", update, n),
            "hash": in_memory(n, "hash (status)", update, n)})
        line("UPDATE SET n = 5 (unique n)", n, {
            "no index": in_memory(n, None, "UPDATE t SET n = 5 WHERE n >= 0", n),
            "btree": in_memory(n, "btree (n)", "UPDATE t SET n = 5 WHERE n >= 0", n),
            "sqlite3 index": sqlite_update(n)})
        line("put_many back after n = 5", n, {"no index": put_many_back(n, None), "btree": put_many_back(n, "btree (n)")})
        line("DB(path) replaying n = 5", n, {"no index": replay(n, None), "btree": replay(n, "btree (n)")})
        line("spatial DELETE, rows at one point", n, {
            "no index": spatial_delete(n, 0, False), "grid": spatial_delete(n, 0, True)})
        line("spatial DELETE, rows spread out", n, {
            "no index": spatial_delete(n, 1, False), "grid": spatial_delete(n, 1, True)})


if __name__ == "__main__":
    main()
