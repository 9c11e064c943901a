"""Payloads whose top-level member names repeat are refused by every write road (put,
put_many, a bulk scope, and the writes around INSERT, UPDATE and a COMMIT undone), however
the database was opened, and the row stored before reads the same on every road: a reader
taking the first occurrence and one taking the last would have answered apart. Payloads known
to hold each name once are read only up to the member asked for."""
import json

import pytest

from quendal import DB

# Node r/a holds each name once, n = 1, as r/b does; the writes of REPEATED_A (`n` twice, the
# last one 2) are refused.
UNIQUE_A = json.dumps({"_collection": "r", "_key": "a", "n": 1, "tag": "x"})
REPEATED_A = '{"_collection":"r","_key":"a","n":1,"tag":"x","body":"words of a note","n":2}'
ESCAPED_A = '{"_collection":"r","_key":"a","n":1,"tag":"x","\\u006e":2}'
B = json.dumps({"_collection": "r", "_key": "b", "n": 1, "body": "another note"})


def keys(db, sql):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql))


def answers(db):
    return {
        "n = 2": keys(db, "SELECT _key FROM r WHERE n = 2"),
        "n = 1": keys(db, "SELECT _key FROM r WHERE n = 1"),
        "n > 1 AND tag = 'x'": keys(db, "SELECT _key FROM r WHERE n > 1 AND tag = 'x'"),
        "project": sorted((d["_key"], d["n"]) for d in map(json.loads, (h.payload for h in db.query(
            "SELECT _key, n FROM r")))),
        "order": keys(db, "SELECT _key FROM r ORDER BY n DESC"),
        "group": sorted((d["n"], d["c"]) for d in map(json.loads, (h.payload for h in db.query(
            "SELECT n, COUNT(*) AS c FROM r GROUP BY n")))),
        "get": json.loads(db.get("r/a"))["n"],
    }


WANT = {"n = 2": [], "n = 1": ["a", "b"], "n > 1 AND tag = 'x'": [], "project": [("a", 1), ("b", 1)],
        "order": ["a", "b"], "group": [(1, 2)], "get": 1}


def put_repeated(db, slug, text, put=None):
    with pytest.raises(OSError, match='member "n" is given twice'):
        (put or db.put)(slug, text)


# Each writes r/b and r/a, and tries to write r/a with a repeated `n`.
def by_put(db):
    db.put("r/b", B)
    db.put("r/a", UNIQUE_A)
    put_repeated(db, "r/a", REPEATED_A)


def by_put_escaped(db):
    db.put("r/b", B)
    db.put("r/a", UNIQUE_A)
    put_repeated(db, "r/a", ESCAPED_A)


def by_put_many(db):
    db.put_many([("r/b", B), ("r/a", UNIQUE_A)])
    put_repeated(db, "r/a", REPEATED_A, lambda slug, text: db.put_many([(slug, text)]))


def in_bulk_scope(db):
    db.begin_bulk()
    db.put("r/b", B)
    db.put("r/a", UNIQUE_A)
    put_repeated(db, "r/a", REPEATED_A)
    db.end_bulk()


def after_insert(db):
    db.execute("INSERT INTO r (_key, n, tag) VALUES ('a', 1, 'x')")
    db.put("r/b", B)
    put_repeated(db, "r/a", REPEATED_A)


def by_update(db):
    db.put("r/b", B)
    db.put("r/a", UNIQUE_A)
    put_repeated(db, "r/a", '{"_collection":"r","_key":"a","n":1,"tag":"x","n":3}')
    assert db.execute("UPDATE r SET n = 1, seen = true WHERE tag = 'x'") == 1
    db.execute("UPDATE r SET seen = false WHERE n < 5")


def by_undone_commit(db):
    # A COMMIT that fails puts back r/a as it was: deleted and inserted anew inside it first.
    db.put("r/b", B)
    db.put("r/a", UNIQUE_A)
    put_repeated(db, "r/a", REPEATED_A)
    db.execute("BEGIN")
    db.execute("DELETE FROM r WHERE _key = 'a'")
    db.execute("INSERT INTO r (_key, n, tag) VALUES ('a', 1, 'x')")
    db.execute("DROP TABLE ghosts")
    with pytest.raises(OSError, match="transaction error"):
        db.execute("COMMIT")


WRITES = [by_put, by_put_escaped, by_put_many, in_bulk_scope, after_insert, by_update, by_undone_commit]


@pytest.mark.parametrize("write", WRITES)
def test_memory_database_refuses_a_repeated_name_and_keeps_the_row(write):
    with DB() as db:
        write(db)
        assert answers(db) == WANT


@pytest.mark.parametrize("write", WRITES)
def test_reopen_replaying_the_log_refuses_a_repeated_name_and_keeps_the_row(tmp_path, write):
    with DB(str(tmp_path)) as db:
        write(db)
        assert answers(db) == WANT
    with DB(str(tmp_path)) as db:
        assert answers(db) == WANT
        # Written again after the replay, and read before the next open.
        db.put("r/a", UNIQUE_A)
        put_repeated(db, "r/a", REPEATED_A)
        assert answers(db) == WANT


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "open_paged", "open_read_only"])
@pytest.mark.parametrize("write", WRITES)
def test_every_open_of_a_checkpoint_refuses_a_repeated_name_and_keeps_the_row(tmp_path, write, opener):
    with DB(str(tmp_path)) as db:
        write(db)
        db.compact()
    with opener(str(tmp_path)) as db:
        assert answers(db) == WANT


@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["DB", "open_paged"])
def test_writes_over_an_opened_checkpoint_refuse_a_repeated_name(tmp_path, opener):
    with DB(str(tmp_path)) as db:
        db.put("r/b", B)
        db.put("r/a", UNIQUE_A)
        db.compact()
    with opener(str(tmp_path)) as db:
        db.execute("UPDATE r SET seen = true WHERE _key = 'a'")
        put_repeated(db, "r/a", REPEATED_A)
        assert answers(db) == WANT
        assert db.execute("UPDATE r SET seen = true WHERE n = 2") == 0
        assert answers(db) == WANT


# Over 64 KiB a payload is read head first where that is safe; one repeating a name is refused.
LARGE = '{"_collection":"big","_key":"k","body":"' + "x" * 70_000 + '","a":2}'
LARGE_REPEATED = LARGE.replace('"body"', '"a":1,"body"')
LARGE_QUERIES = {
    "SELECT a FROM big": [{"a": 2}],
    "SELECT _key, a FROM big": [{"_key": "k", "a": 2}],
    "SELECT MAX(a) AS m, SUM(a) AS s FROM big": [{"m": 2.0, "s": 2.0}],
    "SELECT a, COUNT(*) AS c FROM big GROUP BY a": [{"a": 2, "c": 1}],
    "SELECT a FROM big WHERE a = 2": [{"a": 2}],
    "SELECT b.a AS a FROM MATCH (b:big)": [{"a": 2}],
    "SELECT b.a AS a FROM MATCH (s:big)-[:t]->(b:big)": [{"a": 2}],
}


def large_answers(db):
    out = {sql: [json.loads(h.payload) for h in db.query(sql)] for sql in LARGE_QUERIES}
    out.update({"prepared " + sql: [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql))]
                for sql in LARGE_QUERIES})
    return out


LARGE_WANT = {**LARGE_QUERIES, **{"prepared " + sql: rows for sql, rows in LARGE_QUERIES.items()}}


@pytest.mark.parametrize("opener", [None, DB, DB.open_paged, DB.open_read_only],
                         ids=["memory", "DB", "open_paged", "open_read_only"])
def test_a_large_document_gives_its_member_past_the_long_value(tmp_path, opener):
    with (DB() if opener is None else DB(str(tmp_path))) as db:
        with pytest.raises(OSError, match='member "a" is given twice'):
            db.put("big/k", LARGE_REPEATED)
        db.put("big/k", LARGE)
        db.link("big/k", "big/k", "t")
        assert json.loads(db.get("big/k"))["a"] == 2
        if opener is None:
            assert large_answers(db) == LARGE_WANT
            return
        db.compact()
    with opener(str(tmp_path)) as db:
        assert large_answers(db) == LARGE_WANT
