"""A view's rows are the ones its own CREATE or REFRESH wrote: a write over one makes it the
writer's, and a log cut inside the statement that writes them replays none of it."""
import json
import os

import pytest

from quendal import DB

MINE = '{"_collection":"v","n":100,"mine":true}'


def bulk_put(db):
    db.begin_bulk()
    db.put("v/a", MINE)
    db.end_bulk()


# Each writes the user's own data over the view's row v/a.
WRITES = {
    "put": lambda db: db.put("v/a", MINE),
    "put_many": lambda db: db.put_many([("v/a", MINE)]),
    "bulk": bulk_put,
    "insert": lambda db: db.execute("INSERT INTO v (_key, n, mine) VALUES ('a', 100, TRUE)"),
    "update": lambda db: db.execute("UPDATE v SET n = 100, mine = TRUE WHERE n = 1"),
    "remove-then-put": lambda db: (db.remove("v/a"), db.put("v/a", MINE)),
}


def reopened(db, path, compact):
    if compact:
        db.compact()
    db.close()
    return DB(path)


@pytest.mark.parametrize("open_as", ["live", "reopen", "compact"])
@pytest.mark.parametrize("write", WRITES, ids=list(WRITES))
def test_refresh_refuses_a_view_row_written_over(tmp_path, write, open_as):
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("INSERT INTO s (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM s")
    WRITES[write](db)
    if open_as != "live":
        db = reopened(db, path, open_as == "compact")
    with pytest.raises(OSError, match=r"cannot refresh materialized view 'v': .*\(v/a\)"):
        db.execute("REFRESH MATERIALIZED VIEW v")
    assert json.loads(db.get("v/a"))["mine"] is True
    # Once the user's node goes, the view takes the slug again.
    db.remove("v/a")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 2
    assert json.loads(db.get("v/a"))["n"] == 1
    db.close()


def test_a_view_row_written_in_a_rolled_back_commit_stays_the_views():
    db = DB()
    db.execute("INSERT INTO s (_key, n) VALUES ('a', 1)")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM s")
    db.execute("BEGIN")
    db.execute("INSERT INTO v (_key, n) VALUES ('a', 100)")
    db.execute("ROLLBACK")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 1


def snapshot(path):
    return {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "db.lock"}


def log_end(path):
    return len(open(os.path.join(path, "wal.log"), "rb").read().rstrip(b"\0"))


def view_keys(db):
    return sorted(r.slug for r in db.query("SELECT _key FROM v"))


# The statement whose log is cut, after the setup; the view's rows before it and after it.
STATEMENTS = {
    "refresh": ("INSERT INTO t (_key, n) VALUES ('d', 4)", "REFRESH MATERIALIZED VIEW v",
                ["v/a", "v/b", "v/c"], ["v/a", "v/b", "v/c", "v/d"]),
    "create": ("SELECT 1", "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t WHERE n < 3",
               ["v/a", "v/b", "v/c"], ["v/a", "v/b"]),
}


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "paged", "read_only"])
@pytest.mark.parametrize("statement", STATEMENTS, ids=list(STATEMENTS))
def test_a_log_cut_inside_a_view_statement_replays_none_or_all_of_it(tmp_path, capfd, statement, opener):
    setup, sql, before_rows, after_rows = STATEMENTS[statement]
    src = str(tmp_path / "src")
    db = DB(src)
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t")
    if setup != "SELECT 1":
        db.execute(setup)
    before = log_end(src)
    db.execute(sql)
    files = snapshot(src)  # as a power cut leaves them
    db.close()
    used = len(files["wal.log"].rstrip(b"\0"))
    for cut in range(before, used + 1):
        d = str(tmp_path / f"cut{cut}")
        os.mkdir(d)
        for f, b in files.items():
            open(os.path.join(d, f), "wb").write(b[:cut] if f == "wal.log" else b)
        db = opener(d)
        seen = view_keys(db)
        assert seen in (before_rows, after_rows), cut
        if opener is not DB.open_read_only:
            # REFRESH runs the definition the open holds: the old one only before a CREATE.
            db.execute("REFRESH MATERIALIZED VIEW v")
            assert view_keys(db) == (seen if statement == "create" else after_rows), cut
        db.close()
    capfd.readouterr()  # the replay's warnings of a cut log


# Other writes of several log frames, each cut at every byte: all of their rows or none.
MULTI_FRAME = {
    "insert": lambda db: db.execute("INSERT INTO t (_key, n) VALUES ('x', 1), ('y', 2), ('z', 3)"),
    "put_many": lambda db: db.put_many([(f"t/{k}", '{"_collection":"t","n":1}') for k in "xyz"]),
}


@pytest.mark.parametrize("write", MULTI_FRAME, ids=list(MULTI_FRAME))
def test_a_log_cut_inside_a_write_of_many_rows_replays_none_or_all_of_it(tmp_path, capfd, write):
    src = str(tmp_path / "src")
    db = DB(src)
    db.put("t/a", '{"_collection":"t","n":0}')
    before = log_end(src)
    MULTI_FRAME[write](db)
    files = snapshot(src)
    db.close()
    for cut in range(before, len(files["wal.log"].rstrip(b"\0")) + 1):
        d = str(tmp_path / f"cut{cut}")
        os.mkdir(d)
        for f, b in files.items():
            open(os.path.join(d, f), "wb").write(b[:cut] if f == "wal.log" else b)
        db = DB(d)
        keys = sorted(r.slug for r in db.query("SELECT _key FROM t"))
        assert keys in (["t/a"], ["t/a", "t/x", "t/y", "t/z"]), cut
        db.close()
    capfd.readouterr()
