"""A paged open answers as DB(path) for the same calls, and so does every open of what it
leaves behind (a reopen, read-only, paged, with and without compact()): after a write that is
undone once a node with attributed edges went, and after a rename of a table holding rows
written since the checkpoint."""
import json
import subprocess
import sys
import textwrap

import pytest

from quendal import DB

REOPENS = {"DB": DB, "open_read_only": DB.open_read_only, "open_paged": DB.open_paged}


def edges(db, slug):
    return [[e.to_slug, e.edge_type, e.meta_json] for e in db.edges_from(slug)]


# A child runs one case: the setup through DB(path), then, on the open named, the write that
# is undone (with the log's writes failing where the case says: RLIMIT_FSIZE, SIGXFSZ
# ignored), a later link_meta, the edges it sees, and compact() when asked. It prints them.
UNDONE = textwrap.dedent('''
    import json, os, resource, signal, sys
    from quendal import DB
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    case, opener, compact, path = sys.argv[1:]

    def log_fails(call, room=0):
        used = len(open(os.path.join(path, "wal.log"), "rb").read().rstrip(b"\\0"))
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (used + room, hard))
        try:
            call()
        except OSError:
            return
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        raise AssertionError("the write was taken")

    def refused(*statements):
        for s in statements:
            db.execute(s)
        try:
            db.execute("COMMIT")
        except OSError:
            return
        raise AssertionError("the COMMIT was taken")

    def node_with_edges(db):
        db.link_meta("e/1", "e/2", "j", '{"w":1}')
        db.put("u/c", "{}")
        db.link_meta("u/c", "e/4", "j", '{"w":1}')
        db.link("e/1", "z/9", "k")
        db.compact()
        db.remove("u/c")  # left in the log: the open replays it

    def view_with_edges(db):
        db.execute("INSERT INTO u (_key, n) VALUES ('a', 1), ('c', 2)")
        db.link_meta("e/1", "e/2", "j", '{"w":1}')
        db.link_meta("u/c", "e/4", "j", '{"w":1}')
        db.link("e/1", "v/c", "k")
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM u")
        db.compact()
        db.remove("u/c")

    def fuzzed(db):
        def x(f):
            try:
                f()
            except OSError:
                pass
        x(lambda: db.execute("INSERT ('u/c')-[:j {w: 3}]->('t2/e')"))
        x(lambda: db.execute("INSERT ('v2/c')-[:j {w: 1}]->('t2/c'), ('t2/d')-[:k {w: 0}]->('t/b')"))
        x(lambda: db.put_many([("u/b", '{"n": 1.5, "_collection": "u"}')]))
        x(lambda: db.put_many([("u/b", '{"n": 1, "s": "r", "_collection": "t"}')]))
        x(lambda: db.link_meta("u/b", "x/b", "j", '{"w": 2}'))
        x(lambda: db.execute('CREATE MATERIALIZED VIEW v2 AS SELECT _key AS id, n FROM "t"'))
        x(lambda: db.put("t/c", '{"n": 1.5, "_collection": "t"}'))
        x(lambda: db.put("x/b", '{"n": 2, "_collection": "u"}'))
        x(lambda: db.execute("REFRESH MATERIALIZED VIEW v2"))
        db.compact()
        db.close()
        db = DB(path)
        x(lambda: db.execute('CREATE MATERIALIZED VIEW v2 AS SELECT _key AS id, n FROM "t2"'))
        return db

    # name: (setup, the undone write, the later write, the node whose edges are read)
    CASES = {
        "unlink, log write fails": (node_with_edges, lambda: log_fails(lambda: db.unlink("e/1", "z/9", "k")),
                                    lambda: db.link_meta("e/1", "e/3", "j", '{"w":3}'), "e/1"),
        "REFRESH, log write fails": (view_with_edges,
                                     lambda: log_fails(lambda: db.execute("REFRESH MATERIALIZED VIEW v"), 10),
                                     lambda: db.link_meta("e/1", "e/3", "j", '{"w":3}'), "e/1"),
        "COMMIT refused after a REFRESH": (
            view_with_edges,
            lambda: refused("BEGIN", "REFRESH MATERIALIZED VIEW v", "INSERT INTO u (_key, n) VALUES ('q', 1), ('r', 2)",
                            "DROP TABLE nowhere"),
            lambda: db.link_meta("e/1", "e/3", "j", '{"w":3}'), "e/1"),
        "COMMIT refused after a DELETE": (
            fuzzed,
            lambda: refused("BEGIN", 'DELETE FROM "u" WHERE n >= 0', "INSERT INTO \\"u\\" (_key, n) VALUES ('b', 2)"),
            lambda: (db.link_meta("x/d", "t2/e", "j", '{"w": 1}'),
                     db.execute("INSERT ('u/b')-[:j {w: 2}]->('x/b'), ('x/c')-[:k {w: 1}]->('x/b'), "
                                "('v2/e')-[:j {w: 1}]->('u/c')")), "u/b"),
    }
    setup, undone, later, start = CASES[case]
    db = DB(path)
    db = setup(db) or db
    db.close()
    db = DB(path) if opener == "DB" else getattr(DB, opener)(path)
    undone()
    later()
    live = [[e.to_slug, e.edge_type, e.meta_json] for e in db.edges_from(start)]
    if compact == "compact":
        db.compact()
    db.close()
    print(json.dumps({"start": start, "live": live}))
''')

# case: the edges the start node has after the later write (DB(path)'s answer)
UNDONE_CASES = {
    "unlink, log write fails": [[None, "j", '{"w":3}'], [None, "k", None], [None, "j", '{"w":1}']],
    "REFRESH, log write fails": [["v/c", "k", None], [None, "j", '{"w":3}'], [None, "j", '{"w":1}']],
    "COMMIT refused after a REFRESH": [["v/c", "k", None], [None, "j", '{"w":3}'], [None, "j", '{"w":1}']],
    "COMMIT refused after a DELETE": [["x/b", "j", '{"w":2}'], ["x/b", "j", '{"w":2}']],
}


@pytest.mark.parametrize("compact", ["compact", "close"])
@pytest.mark.parametrize("opener", ["DB", "open_paged"])
@pytest.mark.parametrize("case", sorted(UNDONE_CASES))
def test_an_undone_write_leaves_every_edge_its_own_attributes(tmp_path, case, opener, compact):
    """The paged open copies a file edge's attributes into memory under a reference the removed
    node's edge had freed; the undo kept the copy's entry while freeing the reference, so the
    next new edge's attributes showed on the old edge too, and compact() kept them."""
    path = str(tmp_path / "db")
    out = subprocess.run([sys.executable, "-c", UNDONE, case, opener, compact, path],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    expected = UNDONE_CASES[case]
    assert seen["live"] == expected
    for name, reopen in REOPENS.items():
        with reopen(path) as db:
            assert edges(db, seen["start"]) == expected, name


def fill_t2(db):
    db.execute("CREATE TABLE t2 (n INTEGER)")
    db.execute("INSERT INTO t2 (_key, n) VALUES ('d', 0), ('e', 1)")


def rename_undone(db):
    db.execute("BEGIN")
    db.execute("ALTER TABLE t2 RENAME TO u")
    # The renamed table's declaration refuses the text at COMMIT.
    db.execute("INSERT INTO u (_key, n) VALUES ('q', 1), ('r', 'text')")
    with pytest.raises(OSError, match="expected Integer"):
        db.execute("COMMIT")
    assert [h.slug for h in db.query("SELECT _key FROM t2")] == ["t2/d", "t2/e", "t2/a"]


# name: (whether the row written after the checkpoint is in the log before the open, or
# written on it; what comes first on the open; the keys in the order written)
RENAMES = {
    "row replayed from the log": (True, lambda db: None, "dea"),
    "row written on the open": (False, lambda db: db.execute("INSERT INTO t2 (_key, n) VALUES ('a', 3)"), "dea"),
    "a file row updated first": (True, lambda db: db.execute("UPDATE t2 SET n = 5 WHERE _key = 'e'"), "dea"),
    "a file row removed first": (True, lambda db: db.execute("DELETE FROM t2 WHERE _key = 'e'"), "da"),
    "a rename undone first": (True, rename_undone, "dea"),
}


@pytest.mark.parametrize("compact", [False, True], ids=["close", "compact"])
@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["DB", "open_paged"])
@pytest.mark.parametrize("case", sorted(RENAMES))
def test_a_renamed_table_keeps_its_rows_in_the_order_written(tmp_path, case, opener, compact):
    """Renaming lifts the files' rows into memory, where the paged open appended them after
    the rows written since the checkpoint: the scan and LIMIT 1 answered otherwise than on
    DB(path), and compact() kept that order."""
    logged, before, keys = RENAMES[case]
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill_t2(db)
        db.compact()
        if logged:
            db.execute("INSERT INTO t2 (_key, n) VALUES ('a', 3)")
    db = opener(path)
    before(db)
    db.execute("ALTER TABLE t2 RENAME TO u")
    slugs = ["t2/" + k for k in keys]  # a rename keeps the slugs
    assert [h.slug for h in db.query("SELECT _key FROM u")] == slugs
    assert [h.slug for h in db.query("SELECT _key FROM u LIMIT 1")] == slugs[:1]
    db.execute("INSERT INTO u (_key, n) VALUES ('z', 9)")
    slugs.append("u/z")
    assert [h.slug for h in db.query("SELECT _key FROM u")] == slugs
    if compact:
        db.compact()
    db.close()
    for name, reopen in REOPENS.items():
        with reopen(path) as db:
            assert [h.slug for h in db.query("SELECT _key FROM u")] == slugs, name
            assert [h.slug for h in db.query("SELECT _key FROM u LIMIT 1")] == slugs[:1], name
