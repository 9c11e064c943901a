"""A materialized view is the same on every open: its definition and guards outlive a reopen,
and every log its statements wrote opens again."""
import pytest

from quendal import DB
from helpers import rows, show_rows

OPENS = [DB, DB.open_read_only, DB.open_paged]


def tables(db):
    return {t["name"]: t["count"] for t in show_rows(db, "SHOW TABLES")}


def emptied_by_refresh(db):
    db.execute("CREATE MATERIALIZED VIEW v1 AS SELECT _key AS id, n FROM w WHERE n >= 1")
    db.put("w/a", '{"_collection":"w","n":0}')
    assert db.execute("REFRESH MATERIALIZED VIEW v1") == 0


def rows_removed(db):
    db.execute("CREATE MATERIALIZED VIEW v1 AS SELECT _key AS id, n FROM w")
    db.remove("v1/a")


# Each leaves a view without rows: a view of no rows at CREATE, one a REFRESH emptied, one
# whose rows remove() took.
EMPTY_VIEWS = {
    "created-empty": lambda db: db.execute("CREATE MATERIALIZED VIEW v1 AS SELECT _key AS id, n FROM w WHERE n >= 5"),
    "emptied-by-refresh": emptied_by_refresh,
    "rows-removed": rows_removed,
}


@pytest.mark.parametrize("opener", OPENS, ids=["DB", "read_only", "paged"])
@pytest.mark.parametrize("drop", ["DROP TABLE v1", "DROP TABLE IF EXISTS v1"])
@pytest.mark.parametrize("empty", EMPTY_VIEWS, ids=list(EMPTY_VIEWS))
def test_dropping_a_view_of_no_rows_leaves_a_log_every_open_takes(tmp_path, opener, drop, empty):
    p = str(tmp_path / "db")
    db = DB(p)
    db.put("w/a", '{"_collection":"w","n":1}')
    EMPTY_VIEWS[empty](db)
    assert db.execute(drop) == 0
    db.close()
    with opener(p) as again:
        assert "v1" not in tables(again)
        assert [r["_key"] for r in rows(again, "SELECT * FROM w")] == ["a"]
    # The view's name is free again on the next open, as it was before the reopen.
    with DB(p) as db:
        assert db.execute("CREATE MATERIALIZED VIEW v1 AS SELECT _key AS id FROM w") == 1


@pytest.mark.parametrize("reopen", ["log", "checkpoint"])
def test_a_view_of_no_rows_is_still_a_view_after_a_reopen(tmp_path, reopen):
    p = str(tmp_path / "db")
    with DB(p) as db:
        db.put("w/a", '{"_collection":"w","n":1}')
        db.execute("CREATE MATERIALIZED VIEW v1 AS SELECT _key AS id, n FROM w WHERE n >= 5")
        if reopen == "checkpoint":
            db.compact()
    with DB(p) as db:
        db.put("w/b", '{"_collection":"w","n":7}')
        assert db.execute("REFRESH MATERIALIZED VIEW v1") == 1
        assert rows(db, "SELECT id, n FROM v1") == [{"id": "b", "n": 7}]
        with pytest.raises(OSError, match="materialized view"):
            db.execute("CREATE TABLE v1 (n INTEGER)")
        assert db.execute("DROP TABLE v1") == 1
    with DB(p) as db:
        assert "v1" not in tables(db)


def source(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.put("t/x", '{"_collection":"t","n":3}')
    db.put("p/a", '{"_collection":"p"}')
    db.link("p/a", "t/x", "e")


# Each change the next REFRESH of the view would lose rows or columns over; with its word.
GUARDED = [
    ("ALTER TABLE t RENAME COLUMN n TO m", "reads its column 'n'"),
    ("ALTER TABLE t DROP COLUMN n", "reads its column 'n'"),
    ("ALTER TABLE t ALTER COLUMN n TYPE REAL", "reads its column 'n'"),
    # To the type it has the ALTER still rewrites the column's values (times in an older form).
    ("ALTER TABLE t ALTER COLUMN n TYPE INTEGER", "reads its column 'n'"),
    ("ALTER TABLE t RENAME TO t2", "reads it by that name"),
    ("DROP TABLE t", "reads it by that name"),
]
VIEWS = {
    "plain": "SELECT _key AS id, n FROM t",
    # `b` has no label: it reaches t's rows through the edge.
    "unlabelled": "SELECT b._key AS id, b.n AS n FROM MATCH (a:p)-[:e]->(b)",
}


@pytest.mark.parametrize("reopen", ["live", "log", "checkpoint"])
@pytest.mark.parametrize("view", VIEWS, ids=list(VIEWS))
@pytest.mark.parametrize("sql, word", GUARDED, ids=[s for s, _ in GUARDED])
def test_a_view_guards_what_it_reads_on_every_open(tmp_path, reopen, view, sql, word):
    if view == "unlabelled" and "n" not in sql.split("COLUMN")[-1]:
        pytest.skip("an unlabelled variable names no table: the table's own name is not guarded by it")
    p = str(tmp_path / "db")
    db = DB(p)
    source(db)
    assert db.execute(f"CREATE MATERIALIZED VIEW v AS {VIEWS[view]}") == 1
    if reopen != "live":
        if reopen == "checkpoint":
            db.compact()
        db.close()
        db = DB(p)
    with pytest.raises(OSError, match=f"materialized view 'v' {word}"):
        db.execute(sql)
    # Nothing changed: the next REFRESH keeps the row, column and all.
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 1
    assert rows(db, "SELECT id, n FROM v") == [{"id": "x", "n": 3}]
    db.close()


def test_a_put_that_moves_the_last_node_takes_its_collection_out_of_show_tables(tmp_path):
    p = str(tmp_path / "db")
    with DB(p) as db:
        db.put("c/a", '{"_collection":"c"}')
        db.put("c/a", '{"_collection":"d"}')
        assert tables(db) == {"d": 1}
        with pytest.raises(OSError, match="no collection is named c"):
            db.show("SHOW c")
    with DB(p) as db:
        assert tables(db) == {"d": 1}


def put_own_node(db):
    db.put("v3/zz", '{"_collection":"v3","year":9}')


def removed_row_put_again(db):
    db.remove("v3/ali")
    db.put("v3/ali", '{"_collection":"v3","year":9}')


# A node the user stores in a view's collection, before or after the reopen, and whether a
# checkpoint took the view's record.
@pytest.mark.parametrize("when", ["after-reopen", "before-close", "before-checkpoint"])
@pytest.mark.parametrize("write, slug", [(put_own_node, "v3/zz"), (removed_row_put_again, "v3/ali")],
                         ids=["own-node", "row-removed-and-put"])
def test_refresh_refuses_a_foreign_node_on_every_open(tmp_path, when, write, slug):
    # After a reopen the view took every node of its collection as its own: REFRESH deleted
    # the user's node.
    p = str(tmp_path / "db")
    with DB(p) as db:
        db.execute("INSERT INTO s (_key, year) VALUES ('ali',1),('bea',2)")
        db.execute("CREATE MATERIALIZED VIEW v3 AS SELECT _key AS id, year FROM s")
        if when != "after-reopen":
            write(db)
        if when == "before-checkpoint":
            db.compact()
    with DB(p) as db:
        if when == "after-reopen":
            write(db)
        with pytest.raises(OSError, match=f"not this view's row.*{slug}|{slug}.*not this view's row"):
            db.execute("REFRESH MATERIALIZED VIEW v3")
        assert db.get(slug) is not None
    for opener in OPENS:
        with opener(p) as again:
            assert again.get(slug) is not None


@pytest.mark.parametrize("reopen", ["log", "checkpoint"])
def test_a_views_own_rows_are_refreshed_after_a_reopen(tmp_path, reopen):
    p = str(tmp_path / "db")
    with DB(p) as db:
        db.execute("INSERT INTO s (_key, year) VALUES ('ali',1),('bea',2)")
        db.execute("CREATE MATERIALIZED VIEW v3 AS SELECT _key AS id, year FROM s")
        db.execute("INSERT INTO s (_key, year) VALUES ('cy',3)")
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 3
        db.execute("DELETE FROM s WHERE _key = 'ali'")
        if reopen == "checkpoint":
            db.compact()
    with DB(p) as db:
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 2
        assert sorted(r["_key"] for r in rows(db, "SELECT * FROM v3")) == ["bea", "cy"]
    with DB(p) as db:
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 2


@pytest.mark.parametrize("changed", [False, True], ids=["same-rows", "rows-changed"])
def test_a_refresh_that_rewrites_the_same_rows_keeps_them_the_views_after_a_reopen(tmp_path, changed):
    # A REFRESH writing the rows the view already listed logged no list; the replay of its
    # removals left the view without rows of its own, and the next REFRESH refused them.
    p = str(tmp_path / "db")
    with DB(p) as db:
        db.execute("INSERT INTO s (_key, year) VALUES ('ali',1),('bea',2)")
        db.execute("CREATE MATERIALIZED VIEW v3 AS SELECT _key AS id, year FROM s")
        if changed:
            db.execute("INSERT INTO s (_key, year) VALUES ('cy',3)")
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 2 + changed
    with DB(p) as db:
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 2 + changed
    with DB(p) as db:
        assert db.execute("REFRESH MATERIALIZED VIEW v3") == 2 + changed
