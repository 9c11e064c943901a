"""One scan order on every open: a write places a table's row once, live, and the log's replay,
compact() and the opens of the checkpoint's files put it in the same place. A rewrite of a row
that stays in its table (UPDATE on either of its roads, ALTER's filled defaults, put_vector) keeps
its place; a put of the key (put, put_many, INSERT of a stored key, remove and put) moves it to the end."""
import json
import struct
import zlib

import pytest

from helpers import rows
from quendal import DB
from test_remote import moto_endpoint, open_s3, publish, s3  # noqa: F401 (fixtures)

KEYS = "abcd"
ROW_A = {"_collection": "t", "n": 1, "g": 0, "m": 5}


def fill(db):
    db.execute("CREATE INDEX ON t USING btree (n)")
    for i, k in enumerate(KEYS):
        row = {"_collection": "t", "n": 1, "g": i % 2}
        if k == "b":
            row["z"] = "kept"  # ALTER's default leaves this row as it is
        db.put("t/" + k, json.dumps(row))


def logical(db, on_disk):
    if on_disk:  # the log's mode; memory keeps no log
        db.execute("SET WAL_MODE = logical")


def in_transaction(db, sql):
    db.execute("BEGIN")
    db.execute(sql)
    db.execute("COMMIT")


KEPT, MOVED = "abcd", "bcda"

# name: (the change, the scan order after it)
WRITES = {
    "UPDATE": (lambda db, _: db.execute("UPDATE t SET m = 5 WHERE _key = 'a'"), KEPT),
    "UPDATE of an indexed member": (lambda db, _: db.execute("UPDATE t SET n = 1, m = 5 WHERE _key = 'a'"), KEPT),
    "UPDATE of two rows": (lambda db, _: db.execute("UPDATE t SET m = 5 WHERE g = 0"), KEPT),
    "UPDATE logged as a statement": (
        lambda db, on_disk: (logical(db, on_disk), db.execute("UPDATE t SET m = 5 WHERE _key = 'a'")), KEPT),
    "UPDATE in a transaction": (lambda db, _: in_transaction(db, "UPDATE t SET m = 5 WHERE _key = 'a'"), KEPT),
    "UPDATE in a bulk scope": (
        lambda db, _: (db.begin_bulk(), db.execute("UPDATE t SET m = 5 WHERE _key = 'a'"), db.end_bulk()), KEPT),
    "ALTER filling a default": (lambda db, _: db.execute("ALTER TABLE t ADD COLUMN z TEXT DEFAULT UUIDV4()"), KEPT),
    "UPDATE of a number list": (lambda db, _: db.execute("UPDATE t SET e = [1.0, 2.0] WHERE _key = 'a'"), KEPT),
    # A vector stored beside the node rewrites a VECTOR column's member as an UPDATE of it does.
    "put_vector on a VECTOR column": (
        lambda db, _: (db.execute("ALTER TABLE t ADD COLUMN e VECTOR"), db.put_vector("t/a", "e", [1.0, 2.0])), KEPT),
    "UPDATE of a VECTOR column": (
        lambda db, _: (db.execute("ALTER TABLE t ADD COLUMN e VECTOR"),
                       db.execute("UPDATE t SET e = [1.0, 2.0] WHERE _key = 'a'")), KEPT),
    "put_vector on an undeclared field": (lambda db, _: db.put_vector("t/a", "e", [1.0, 2.0]), KEPT),
    "put": (lambda db, _: db.put("t/a", json.dumps(ROW_A)), MOVED),
    "put_many": (lambda db, _: db.put_many([("t/a", json.dumps(ROW_A))]), MOVED),
    "INSERT of a stored key": (lambda db, _: db.execute("INSERT INTO t (_key, n, g, m) VALUES ('a', 1, 0, 5)"), MOVED),
    "remove and put": (lambda db, _: (db.remove("t/a"), db.put("t/a", json.dumps(ROW_A))), MOVED),
}

QUERIES = {
    "scan": "SELECT _key FROM t",
    "tied page": "SELECT _key FROM t ORDER BY n LIMIT 2",
    "page": "SELECT _key FROM t LIMIT 2",
    "groups": "SELECT g, COUNT(*) AS c FROM t GROUP BY g",
    "index": "SELECT _key FROM t WHERE n = 1",
    "match": "SELECT a._key AS k FROM MATCH (a:t)",
}


def answers(db):
    return {name: [list(r.values()) for r in rows(db, sql)] for name, sql in QUERIES.items()}


def written(change, path=None, reopen_first=False, opener=DB):
    """A database holding the rows and the change: in memory, or on `path`, optionally closed and
    opened again by `opener` (its rows replayed, or read from the files of a checkpoint on a
    paged open) before the change."""
    if path is None:
        db = DB()
        fill(db)
        change(db, False)
        return db
    db = DB(path)
    fill(db)
    if reopen_first or opener is not DB:
        if opener is not DB and reopen_first:
            db.compact()
        db.close()
        db = opener(path)
    change(db, True)
    return db


# "paged written": the change written on a paged open, over rows from its log (or, with
# reopen_first, from a checkpoint's files); "paged rewritten": that open closed and opened again.
OPENS = ["live", "reopen", "compact", "path", "paged", "read_only", "paged written", "paged rewritten"]


def on_open(open_, d, change, reopen_first):
    db = written(change, d, reopen_first, DB.open_paged if open_.startswith("paged ") else DB)
    if open_ in ("live", "paged written"):
        return db
    if open_ == "compact":
        db.compact()
        return db
    if open_ not in ("reopen", "paged rewritten"):
        db.compact()
    db.close()
    return {"reopen": DB, "path": DB, "paged": DB.open_paged, "read_only": DB.open_read_only,
            "paged rewritten": DB.open_paged}[open_](d)


def memory_answers(change):
    with written(change) as mem:
        return answers(mem)


@pytest.mark.parametrize("reopen_first", [False, True], ids=["same session", "rows replayed first"])
@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("write", WRITES)
def test_a_write_places_its_row_alike_on_every_open(tmp_path, write, open_, reopen_first):
    change, order = WRITES[write]
    want = memory_answers(change)
    assert [k for (k,) in want["scan"]] == list(order)
    with on_open(open_, str(tmp_path / "db"), change, reopen_first) as db:
        assert answers(db) == want


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
@pytest.mark.parametrize("write", ["UPDATE", "ALTER filling a default", "put"])
def test_a_write_places_its_row_alike_over_s3(s3, moto_endpoint, tmp_path, write, budget):  # noqa: F811
    change, _ = WRITES[write]
    want = memory_answers(change)
    d = tmp_path / "db"
    with on_open("compact", str(d), change, reopen_first=True):
        pass
    bucket = "scan-order-" + str(abs(hash((write, budget))))
    publish(s3, d, bucket, "db")
    with open_s3(moto_endpoint, f"s3://{bucket}/db", budget=budget) as db:
        assert answers(db) == want


def test_the_update_of_the_finding_answers_alike_after_a_reopen_and_compact(tmp_path):
    d = str(tmp_path / "db")
    mem, db = DB(), DB(d)
    for x in (mem, db):
        for i, k in enumerate("abcd"):
            x.put("t/" + k, json.dumps({"_collection": "t", "n": 1, "g": i % 2}))
    db.close()
    db = DB(d)
    for x in (mem, db):
        x.execute("UPDATE t SET m = 5 WHERE _key = 'a'")
    q1 = "SELECT _key FROM t ORDER BY n LIMIT 2"
    q2 = "SELECT g, COUNT(*) AS c FROM t GROUP BY g"

    def ans(x):
        return [r["_key"] for r in rows(x, q1)], [r["g"] for r in rows(x, q2)]

    assert ans(mem) == ans(db) == (["a", "b"], [0, 1])
    db.close()
    db = DB(d)
    assert ans(db) == ans(mem)
    db.compact()
    db.close()
    with DB.open_read_only(d) as ro:
        assert ans(ro) == ans(mem)


@pytest.mark.parametrize("open_", OPENS)
def test_a_refreshed_view_keeps_its_rows_order_on_every_open(tmp_path, open_):
    def change(db, _):
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT s._key AS id, s.n AS n FROM MATCH (s:t)")
        db.put("t/e", json.dumps({"_collection": "t", "n": 1, "g": 0}))
        db.execute("UPDATE t SET m = 5 WHERE _key = 'a'")
        db.execute("REFRESH MATERIALIZED VIEW v")

    def view_order(db):
        return [r["_key"] for r in rows(db, "SELECT _key FROM v")], [r["_key"] for r in rows(db, "SELECT _key FROM v LIMIT 2")]

    with written(change) as mem:
        want = view_order(mem)
    with on_open(open_, str(tmp_path / "db"), change, reopen_first=True) as db:
        assert view_order(db) == want


# ---------------------------------------------------------------- the log's records, as stored

def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def put_record(key, wal_format, marks, m=None):
    row = {"_collection": "t", "_id": "t/" + key, "_key": key, "n": 1}
    if m is not None:
        row["m"] = m
    slug, payload = "t/" + key, json.dumps(row)
    if wal_format == "json":
        rec = {"op": "put", "slug": slug, "payload": payload}
        rec.update({mark: True for mark in marks})
        return json.dumps(rec).encode()
    field = lambda s: struct.pack("<I", len(s.encode())) + s.encode()  # noqa: E731
    tail = (b"\x01" if "stored" in marks else b"") + (b"\x02" if "in_place" in marks else b"")
    return b"\x00" + field(slug) + field(payload) + tail


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("wal_format", ["json", "binary"])
@pytest.mark.parametrize("marks, order", [
    ((), "bcda"),                       # a put
    (("stored",), "bcda"),              # a stored put: an older build's UPDATE opens as it did
    (("stored", "in_place"), "abcd"),   # a rewrite in place
], ids=["put", "stored put", "rewrite"])
def test_a_logged_rewrite_keeps_its_place_and_an_older_log_opens_as_before(tmp_path, opener, wal_format, marks,
                                                                            order):
    d = tmp_path / "db"
    d.mkdir()
    records = [put_record(k, wal_format, ("stored",)) for k in KEYS] + [put_record("a", wal_format, marks, m=5)]
    magic = b"QDWJ" if wal_format == "json" else b"QDWB"
    (d / "wal.log").write_bytes(magic + b"\x01\x00\x00\x00" + b"".join(frame(r) for r in records))
    with opener(str(d)) as db:
        assert [r["_key"] for r in rows(db, "SELECT _key FROM t")] == list(order)
        assert rows(db, "SELECT m FROM t WHERE _key = 'a'") == [{"m": 5}]
