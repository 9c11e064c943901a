"""Text indexes kept current by every write path: after each, the BM25 scores, the ORDER BY BM25
top rows, the typo-search matches and scores, the GIN LIKE rows and the bm25.bin a checkpoint
writes equal those of a database built fresh from the final documents."""
import json
import random

import pytest

from helpers import rows
from quendal import DB

WORDS = ["lamp", "desk", "chair", "oak", "table", "window", "garden", "kettle", "lantern", "harbour",
         "meadow", "quartz", "violin", "saddle", "thimble", "orchard", "copper", "beacon", "marble", "willow"]
BM25_QUERIES = ["lamp", "oak desk", "harbour lantern copper", "willow willow", "nothing"]
TYPOS = ["lanterm", "harbor", "orchrad", "quarts", "violim"]
PATTERNS = ["%ante%", "%arbo%", "%e k%", "%ppe%"]
TABLES = "CREATE TABLE {} (n INTEGER, flag INTEGER, body TEXT)"


def text(rng, low=3, high=14):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def note(key, n, body, collection="notes", **more):
    return f"{collection}/{key}", json.dumps({"_collection": collection, "_key": str(key), "n": n, "flag": 0,
                                              "body": body, **more})


def declare(db, table, search=True):
    db.execute(f"CREATE INDEX {table}_b ON {table} USING bm25 (body)")
    db.execute(f"CREATE INDEX {table}_g ON {table} USING gin (body)")
    if search:
        db.execute(f"CREATE INDEX {table}_s ON {table} USING search (body)")


def seeded(path):
    """40 notes and 10 memos (bm25 and gin indexes read their body too), indexes declared."""
    rng = random.Random(7)
    db = DB(str(path))
    db.execute(TABLES.format("notes"))
    db.execute(TABLES.format("memos"))
    db.put_many([note(i, i, text(rng)) for i in range(40)] + [note(i, i, text(rng), "memos") for i in range(10)])
    declare(db, "notes")
    declare(db, "memos", search=False)
    return db


def answers(db, table):
    out = {}
    for q in BM25_QUERIES:
        out["bm25_search", q] = db.bm25_search("body", q, 1000)
        out["order by", q] = [r["_key"] for r in rows(
            db, f"SELECT _key FROM {table} ORDER BY BM25(body, '{q}') DESC LIMIT 10")]
    for w in TYPOS:
        hits = rows(db, f"SELECT _key, SEARCH_SCORE('{w}') AS s FROM {table} WHERE SEARCH('{w}')")
        out["search", w] = sorted((r["_key"], r["s"]) for r in hits)
    for p in PATTERNS:
        out["like", p] = sorted(r["_key"] for r in rows(db, f"SELECT _key FROM {table} WHERE body LIKE '{p}'"))
    return out


def fresh_build(db, path, tables):
    """A database of the same documents, the tables declared and indexed after they are in."""
    fresh = DB(str(path))
    for table in tables:
        fresh.execute(TABLES.format(table))
    # In the member order of the written tables, which breaks ties of ORDER BY.
    slugs = [r["_id"] for t in tables for r in rows(db, f"SELECT _id FROM {t}")]
    slugs += sorted(set(db.all_slugs()) - set(slugs))
    fresh.put_many([(slug, db.get(slug)) for slug in slugs])
    for table in tables:
        declare(fresh, table, search=table != "memos")
    return fresh


def puts_and_removes(db):
    rng = random.Random(3)
    for step in range(120):
        key = rng.randrange(60)
        if rng.random() < 0.3:
            db.remove(f"notes/{key}")
        else:
            db.put(*note(key, key, text(rng) if rng.random() < 0.8 else "lamp"))


def mixed_batches(db):
    rng = random.Random(5)
    for _ in range(6):
        db.put_many([note(rng.randrange(60), rng.randrange(60), text(rng)) for _ in range(rng.randint(1, 8))])
        db.execute(f"DELETE FROM notes WHERE n = {rng.randrange(60)}")


def transaction(db):
    db.execute("BEGIN")
    db.execute("INSERT INTO notes (_key, n, flag, body) VALUES ('t1', 90, 0, 'lantern harbour'), "
               "('t2', 91, 0, 'oak oak')")
    db.execute("UPDATE notes SET body = 'copper beacon' WHERE n < 4")
    db.execute("DELETE FROM notes WHERE n = 5")
    db.execute("COMMIT")


def bulk_scope(db):
    db.begin_bulk()
    db.put(*note(3, 3, "willow meadow"))
    db.remove("notes/4")
    db.end_bulk()


WRITES = [
    ("put_many of new documents", lambda db: db.put_many([note(100 + i, 100 + i, f"lantern {WORDS[i]}")
                                                           for i in range(5)]), ["notes", "memos"]),
    # a new text, the same text, no body, and a document that moves, after a batch the body of
    # another type (17 in the TEXT column) has the table refuse whole
    ("put_many rewrites", lambda db: (
        pytest.raises(OSError, db.put_many, [note(1, 1, "kettle"), note(4, 4, 17)]),
        db.put_many([note(1, 1, "kettle kettle lamp"), (note(2, 2, "")[0], db.get("notes/2")), note(3, 3, None),
                     note(5, 5, "desk", "memos")])), ["notes", "memos"]),
    ("put_many past the rebuild share", lambda db: db.put_many([note(1000 + i, i, text(random.Random(i), 1, 3))
                                                                 for i in range(1100)]), ["notes", "memos"]),
    ("single puts and removes", puts_and_removes, ["notes", "memos"]),
    ("put_many and DELETE in turn", mixed_batches, ["notes", "memos"]),
    ("multi-row INSERT", lambda db: db.execute(
        "INSERT INTO notes (_key, n, flag, body) VALUES ('i1', 70, 0, 'quartz violin'), ('i2', 71, 0, 'oak')"),
     ["notes", "memos"]),
    ("UPDATE of the text", lambda db: db.execute("UPDATE notes SET body = 'lamp desk lamp' WHERE n < 8"),
     ["notes", "memos"]),
    ("UPDATE of another member", lambda db: db.execute("UPDATE notes SET flag = 1 WHERE n < 20"), ["notes", "memos"]),
    ("UPDATE of every text", lambda db: db.execute("UPDATE notes SET body = 'saddle thimble'"), ["notes", "memos"]),
    ("DELETE of one row", lambda db: db.execute("DELETE FROM notes WHERE n = 7"), ["notes", "memos"]),
    ("DELETE of most rows", lambda db: db.execute("DELETE FROM notes WHERE n < 30"), ["notes", "memos"]),
    ("COMMIT", transaction, ["notes", "memos"]),
    ("MATCH INSERT", lambda db: db.execute("MATCH (p:notes) WHERE p.n < 5 INSERT (p)-[:cites]->(notes/9)"),
     ["notes", "memos"]),
    ("edge statement", lambda db: db.execute("INSERT ('notes/1')-[:cites]->('notes/2'), ('notes/3')-[:cites]->('x/1')"),
     ["notes", "memos"]),
    ("ALTER TABLE RENAME TO", lambda db: db.execute("ALTER TABLE notes RENAME TO papers"), ["papers", "memos"]),
    ("ALTER TABLE DROP COLUMN", lambda db: db.execute("ALTER TABLE notes DROP COLUMN flag"), ["notes", "memos"]),
    ("DROP TABLE", lambda db: db.execute("DROP TABLE memos"), ["notes"]),
    ("remove", lambda db: db.remove("notes/11"), ["notes", "memos"]),
    ("bulk scope", bulk_scope, ["notes", "memos"]),
]


@pytest.mark.parametrize("write, tables", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_write_paths_leave_the_text_indexes_as_a_fresh_build(tmp_path, write, tables):
    db = seeded(tmp_path / "written")
    write(db)
    fresh = fresh_build(db, tmp_path / "fresh", tables)
    table = tables[0]
    assert answers(db, table) == answers(fresh, table)
    db.compact()
    fresh.compact()
    assert (tmp_path / "written" / "bm25.bin").read_bytes() == (tmp_path / "fresh" / "bm25.bin").read_bytes()
    db.close()
    # The log's replay at open gives the same answers too.
    fresh.close()
    with DB(str(tmp_path / "fresh")) as again:
        want = answers(again, table)
    with DB(str(tmp_path / "written")) as again:
        assert answers(again, table) == want


def test_replayed_writes_keep_the_text_indexes_as_a_fresh_build(tmp_path):
    db = seeded(tmp_path / "written")
    db.compact()
    for _, write, _ in WRITES[:14]:  # every write path that keeps the tables as they are
        write(db)
    want = answers(db, "notes")
    db.close()
    with DB(str(tmp_path / "written")) as again:
        assert answers(again, "notes") == want
        fresh = fresh_build(again, tmp_path / "fresh", ["notes", "memos"])
        assert answers(fresh, "notes") == want
        fresh.close()
