"""A materialized view's rows and columns are its query's: CREATE over an existing view keeps the
edges of the rows it keeps as REFRESH does, the table a view reads keeps its name while the view
lives, ALTER TABLE and CREATE TABLE refuse a view whatever indexes it has, SHOW gives its
columns' kinds, and AUTOINDEX reads every row."""
import json

import pytest

from quendal import DB

from helpers import open_road, put_doc, rows, show_rows

OPENS = ["memory", "live", "reopen", "path"]


def edges_of(db, slugs):
    return sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json)
                  for s in slugs for e in db.edges_from(s) + db.edges_to(s))


def open_and_fill(road, tmp_path, fill):
    if road in ("memory", "live"):
        db = DB() if road == "memory" else DB(str(tmp_path / "db"))
        fill(db)
        return db
    return open_road(road, tmp_path, fill)


# ---------------------------------------------------------------- CREATE over an existing view

VIEW = "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, name FROM t"


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("again", [VIEW, "REFRESH MATERIALIZED VIEW v"], ids=["create", "refresh"])
def test_create_over_an_existing_view_keeps_the_edges_of_the_rows_it_keeps(tmp_path, road, again):
    # CREATE dropped them (edges_from("v/a") and edges_to("v/a") empty, v/a kept), REFRESH kept them.
    def fill(db):
        put_doc(db, "t", "a", name="A")
        put_doc(db, "t", "b", name="B")
        put_doc(db, "o", "1")
        db.execute(VIEW)
        db.link("v/a", "t/a", "m")
        db.link_meta("o/1", "v/a", "n", '{"w":1}')
        db.link("v/b", "v/a", "k")
        db.remove("t/b")  # the view drops b's row, and the edges to and from it with it
        assert db.execute(again) == 1
    db = open_and_fill(road, tmp_path, fill)
    assert edges_of(db, ["v/a"]) == [("o/1", "v/a", "n", '{"w":1}'), ("v/a", "t/a", "m", None)]
    assert [e.to_slug for e in db.edges_from("v/a")] == ["t/a"]
    assert db.contains("v/a") and not db.contains("v/b")
    db.close()


def test_create_over_a_view_refuses_an_edge_it_could_not_link_again():
    db = DB()
    put_doc(db, "t", "a", name="A")
    db.execute(VIEW)
    db.link("v/a", "x/none", "m")
    with pytest.raises(OSError, match="cannot create materialized view 'v': its row 'v/a' has an edge -\\[m\\]-> a slug "
                                      "that holds no node, which CREATE could not link again"):
        db.execute(VIEW)
    assert len(db.edges_from("v/a")) == 1 and db.contains("v/a")


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("again", [VIEW, "REFRESH MATERIALIZED VIEW v"], ids=["create", "refresh"])
def test_an_edge_whose_far_end_the_same_refresh_writes_is_linked_again(tmp_path, road, again):
    # Refused: v/b held no node before the REFRESH, though the REFRESH stores a row there.
    def fill(db):
        put_doc(db, "t", "a", name="A")
        db.execute(VIEW)
        db.link("v/b", "v/a", "m")
        db.link_meta("v/a", "v/b", "n", '{"w":1}')
        put_doc(db, "t", "b", name="B")
        assert db.execute(again) == 2
    db = open_and_fill(road, tmp_path, fill)
    assert db.contains("v/b")
    assert edges_of(db, ["v/a"]) == [("v/a", "v/b", "n", '{"w":1}'), ("v/b", "v/a", "m", None)]
    assert [r["k"] for r in rows(db, "SELECT y._key AS k FROM MATCH (x:v)-[:m]->(y:v)")] == ["a"]
    db.close()


def test_an_edge_to_a_slug_the_refresh_does_not_write_is_still_refused():
    db = DB()
    put_doc(db, "t", "a", name="A")
    db.execute(VIEW)
    db.link("v/c", "v/a", "m")
    put_doc(db, "t", "b", name="B")
    with pytest.raises(OSError, match="its row 'v/a' has an edge <-\\[m\\]- a slug that holds no node"):
        db.execute("REFRESH MATERIALIZED VIEW v")
    assert not db.contains("v/b") and len(db.edges_to("v/a")) == 1


# ---------------------------------------------------------------- the table a view reads keeps its name

SOURCE_VIEWS = {
    "plain": "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, name FROM t",
    "match": "CREATE MATERIALIZED VIEW v AS SELECT a._key AS id, a.name FROM MATCH (a:t)",
    "join": "CREATE MATERIALIZED VIEW v AS SELECT x._key AS id, y._key AS other FROM t AS x, MATCH (y:o)",
}


@pytest.mark.parametrize("road", ["memory", "live"])
@pytest.mark.parametrize("shape", SOURCE_VIEWS)
def test_renaming_the_table_a_view_reads_is_refused_naming_the_view(tmp_path, road, shape):
    # REFRESH after `ALTER TABLE t RENAME TO u` wrote 0 rows and removed every row and edge.
    db = DB() if road == "memory" else DB(str(tmp_path / "db"))
    db.execute("CREATE TABLE t (name TEXT)")
    db.execute("INSERT INTO t (_key, name) VALUES ('a', 'A')")
    put_doc(db, "o", "z")
    db.execute(SOURCE_VIEWS[shape])
    db.link("v/a", "t/a", "m")
    with pytest.raises(OSError) as e:
        db.execute("ALTER TABLE t RENAME TO u")
    assert str(e.value) == ("invalid value: cannot rename table 't' to 'u': the materialized view 'v' reads it by that "
                            "name; DROP TABLE v first, and create it again over 'u'")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 1
    assert [(x.from_slug, x.to_slug) for x in db.edges_from("v/a")] == [("v/a", "t/a")]
    # Once the view is gone the table is renamed.
    db.execute("DROP TABLE v")
    assert db.execute("ALTER TABLE t RENAME TO u") == 1
    assert rows(db, "SELECT name FROM u") == [{"name": "A"}]
    db.close()


# Each change of the table the view reads, the words that refuse it, and a query of the table
# with its rows once the view is gone and the change is taken.
SOURCE_CHANGES = {
    "rename column": ("ALTER TABLE t RENAME COLUMN n TO m",
                      "cannot rename column 'n' of 't' to 'm': the materialized view 'v' reads its column 'n'; "
                      "DROP TABLE v first, and create it again reading 'm'",
                      ("SELECT m FROM t", [{"m": 1}])),
    "drop column": ("ALTER TABLE t DROP COLUMN n",
                    "cannot drop column 'n' of 't': the materialized view 'v' reads its column 'n'; DROP TABLE v "
                    "first, and create it again without 'n'",
                    ("SELECT n FROM t", [{}])),
    "column type": ("ALTER TABLE t ALTER COLUMN ts TYPE TEXT",
                    "cannot change column 'ts' of 't' to TEXT: the materialized view 'v' reads its column 'ts'; DROP "
                    "TABLE v first, and create it again once the column is changed",
                    ("SELECT ts FROM t", [{"ts": "2024-01-01T00:00:00+00:00"}])),
    "drop table": ("DROP TABLE t",
                   "cannot drop table 't': the materialized view 'v' reads it by that name; DROP TABLE v first",
                   ("SELECT n FROM t", [])),
}


@pytest.mark.parametrize("road", ["memory", "live"])
@pytest.mark.parametrize("change", SOURCE_CHANGES)
def test_changing_what_a_view_reads_of_its_table_is_refused_naming_the_view(tmp_path, road, change):
    # The change was taken without a word, and the next REFRESH lost the view's column (n, after
    # RENAME COLUMN), kept a copy of the old kind, or removed every row (after DROP TABLE t).
    sql, refusal, after = SOURCE_CHANGES[change]
    d = str(tmp_path / "db")
    db = DB() if road == "memory" else DB(d)
    db.execute("CREATE TABLE t (_key TEXT, n INTEGER, ts TIMESTAMPTZ)")
    db.execute("INSERT INTO t (_key, n, ts) VALUES ('a', 1, '2024-01-01T00:00:00Z')")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n, ts FROM t")
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == "invalid value: " + refusal
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 1
    want = [{"id": "a", "n": 1, "ts": "2024-01-01T00:00:00+00:00"}]
    assert rows(db, "SELECT id, n, ts FROM v") == want
    if road == "live":  # the refused change left no record: the reopened table is as it was
        db.close()
        db = DB(d)
        assert rows(db, "SELECT id, n, ts FROM v") == want
        assert rows(db, "SELECT n, ts FROM t") == [{"n": 1, "ts": "2024-01-01T00:00:00+00:00"}]
    else:  # once the view is gone the change is taken
        db.execute("DROP TABLE v")
        db.execute(sql)
        assert rows(db, after[0]) == after[1]
    db.close()


@pytest.mark.parametrize("view", [
    "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, ts FROM t",
    "CREATE MATERIALIZED VIEW v AS SELECT a._key AS id, a.ts FROM MATCH (a:t)",
    "CREATE MATERIALIZED VIEW w AS SELECT _key AS id, name FROM o",
])
def test_a_change_to_a_column_no_view_names_is_taken(view):
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT, n INTEGER, ts TIMESTAMPTZ)")
    db.execute("INSERT INTO t (_key, n, ts) VALUES ('a', 1, '2024-01-01T00:00:00Z')")
    put_doc(db, "o", "z", name="Z")
    db.execute(view)
    db.execute("ALTER TABLE t ADD COLUMN k TEXT")
    db.execute("ALTER TABLE t ALTER COLUMN n TYPE REAL")
    db.execute("ALTER TABLE t RENAME COLUMN n TO m")
    db.execute("ALTER TABLE t DROP COLUMN m")
    if "FROM o" in view:  # to the type it has: refused under a view that reads it
        db.execute("ALTER TABLE t ALTER COLUMN ts TYPE TIMESTAMPTZ")
    assert rows(db, "SELECT ts FROM t") == [{"ts": "2024-01-01T00:00:00+00:00"}]
    if "FROM o" in view:
        db.execute("DROP TABLE t")
    db.close()


def test_a_view_reading_every_member_keeps_every_column_and_a_view_dropped_alone():
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM t")
    db.execute("CREATE MATERIALIZED VIEW w AS SELECT _key AS id, n FROM v")
    with pytest.raises(OSError, match="cannot drop column 'n' of 't': the materialized view 'v' reads its column 'n'"):
        db.execute("ALTER TABLE t DROP COLUMN n")
    # A view read by another is a table that view reads; one read by none drops alone.
    with pytest.raises(OSError, match="cannot drop table 'v': the materialized view 'w' reads it by that name"):
        db.execute("DROP TABLE v")
    assert db.execute("DROP TABLE w") == 1 and db.execute("DROP TABLE v") == 1
    db.execute("ALTER TABLE t DROP COLUMN n")
    db.close()


# ---------------------------------------------------------------- ALTER TABLE and CREATE TABLE of a view

TS_VIEW = "CREATE MATERIALIZED VIEW v {auto}AS SELECT _key AS id, ts, name FROM ev"


def fill_ts_view(index):
    def fill(db):
        db.execute("CREATE TABLE ev (ts TIMESTAMPTZ, name TEXT)")
        db.execute("INSERT INTO ev (_key, ts, name) VALUES ('a', '2024-01-01T00:30:00+01:00', 'x'), "
                   "('b', '2024-01-02T00:00:00Z', 'y')")
        db.execute(TS_VIEW.format(auto="AUTOINDEX " if index == "autoindex" else ""))
        if index == "create index":
            db.execute("CREATE INDEX ON v USING btree (ts)")
    return fill


def by_instant(db):
    return sorted(r["_key"] for r in rows(db, "SELECT _key FROM v WHERE ts = '2023-12-31T23:30:00Z'"))


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("index", ["none", "create index", "autoindex"])
@pytest.mark.parametrize("sql", ["ALTER TABLE v ADD COLUMN ts2 TEXT", "ALTER TABLE v RENAME COLUMN name TO nm",
                                 "ALTER TABLE v DROP COLUMN name", "ALTER TABLE v ALTER COLUMN ts TYPE TEXT",
                                 "CREATE TABLE v (ts TEXT)", "CREATE TABLE v (other TEXT)"])
def test_alter_and_create_table_of_a_view_are_refused_whatever_indexes_it_has(tmp_path, road, index, sql):
    # With an index the view had a schema: RENAME COLUMN went through and the next REFRESH wrote
    # the old name again; ADD COLUMN ts TEXT (or CREATE TABLE) stopped comparing ts by instant.
    db = open_and_fill(road, tmp_path, fill_ts_view(index))
    assert by_instant(db) == ["a"]
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert "'v' is a materialized view" in str(e.value)
    assert by_instant(db) == ["a"]
    assert db.schema_ddl("v") is None
    assert {r["field"]: r["type"] for r in show_rows(db, "SHOW v")}["ts"] == "TIMESTAMPTZ"
    if road in ("memory", "live"):  # the definition lives as long as the DB object
        assert db.execute("REFRESH VIEW v") == 2
        assert by_instant(db) == ["a"]
        assert sorted(rows(db, "SELECT name FROM v"), key=str) == [{"name": "x"}, {"name": "y"}]
    db.close()


# ---------------------------------------------------------------- SHOW gives a view's kinds

def fill_kinds(db):
    db.execute("CREATE TABLE s (ts TIMESTAMPTZ, g GEO, j JSON, e VECTOR, n INTEGER, name TEXT)")
    db.execute("INSERT INTO s (_key, ts, g, j, e, n, name) VALUES "
               "('a', '2024-01-01T00:00:00Z', [1.0, 2.0], '[1, 2]', [0.5, 0.25], 3, 'x')")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, ts, g, j, e, n, name, NOW() AS made "
               "FROM s")


@pytest.mark.parametrize("road", ["memory", "live", "reopen", "path", "read_only", "paged"])
def test_show_reports_a_views_column_kinds(tmp_path, road):
    # GEO and JSON copies showed as VECTOR, the TIMESTAMPTZ copy (and NOW()) as TEXT.
    db = open_and_fill(road, tmp_path, fill_kinds)
    shown = {r["field"]: (r["type"], r["source"]) for r in show_rows(db, "SHOW v")}
    assert shown == {
        "_key": ("TEXT", "inferred"), "id": ("TEXT", "view"),
        "ts": ("TIMESTAMPTZ", "view"), "g": ("GEO", "view"), "j": ("JSON", "view"), "e": ("VECTOR", "view"),
        "n": ("INTEGER", "view"), "name": ("TEXT", "view"), "made": ("TIMESTAMPTZ", "view"),
    }
    db.close()


# ---------------------------------------------------------------- AUTOINDEX reads every row

def read_schemas(path):
    snapshot = json.loads((path / "snapshot.json").read_bytes()[16:])
    return {s["collection"]: s["indexes"] for s in snapshot["schemas"]}


def test_autoindex_reads_every_row(tmp_path):
    # From the first row only: a text member missing there got no bm25 index (BM25 over the view
    # was refused), and a [lon, lat] position never got a spatial one.
    d = tmp_path / "db"
    db = DB(str(d))
    put_doc(db, "s", "a", n=1)
    put_doc(db, "s", "b", n=2, body="graph databases", pos=[-105.0, 39.0], mixed=[1.0, 2.0])
    put_doc(db, "s", "c", n=3, body="other words", pos=[-104.9, 39.1], mixed="a text")
    db.execute("CREATE MATERIALIZED VIEW v AUTOINDEX AS SELECT _key AS id, n, body, pos, mixed FROM s")
    assert [h.slug for h in db.query("SELECT _key FROM v WHERE BM25(body, 'graph') > 0")] == ["v/b"]
    near = db.query("SELECT _key FROM v WHERE ST_DWithin(pos, POINT(-105.0 39.0), 1000)")
    assert [h.slug for h in near] == ["v/b"]
    db.compact()
    db.close()
    v = read_schemas(d)["v"]
    assert (v["bm25"], v["spatial"]) == (["body", "mixed"], ["pos"])
