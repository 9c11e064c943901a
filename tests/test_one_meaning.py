"""One text, one meaning: an unlabelled first node is its slug whatever the WHERE says,
DISTINCT orders only by what its rows hold, HAVING never drops out, a quoted function argument
is a text (refused where a member is named) and a double-quoted name is the member on every
clause of the plain road. Each rule as a table of cases over the roads that read it."""
import json

import pytest
from quendal import DB

from helpers import OPENS, open_road, rows


def prepared(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), params or [])]


def as_view(db, sql, params=None):
    """The rows a materialized view of `sql` stores, after a REFRESH (without system members)."""
    db.execute(f"CREATE MATERIALIZED VIEW vw AS {sql}")
    db.execute("REFRESH MATERIALIZED VIEW vw")
    got = [{k: v for k, v in r.items() if not k.startswith("_")} for r in rows(db, "SELECT * FROM vw")]
    db.execute("DROP TABLE vw")
    return got


READS = {"plain": rows, "prepared": prepared}
WRITABLE_READS = {**READS, "view": as_view}


# ---- 1. an unlabelled first node `(a)` is the node at slug "a", whatever follows it ----

def chain(db):
    """t/a -> t/b -> t/c, and a node at slug "a" (in no table) -> t/c; people p/x knows the
    node at slug "b", which lives at t/c, and p/y, who lives at t/a."""
    for k in "abc":
        db.put(f"t/{k}", json.dumps({"_collection": "t", "name": k}))
    db.put("a", json.dumps({"name": "a"}))
    db.put("b", json.dumps({"name": "bee"}))
    db.put("p/x", json.dumps({"_collection": "people", "name": "x"}))
    db.put("p/y", json.dumps({"_collection": "people", "name": "y"}))
    db.link_many([("t/a", "t/b", "E"), ("t/b", "t/c", "E"), ("a", "t/c", "E"), ("p/x", "b", "knows"),
                  ("b", "t/c", "lives"), ("p/x", "p/y", "knows"), ("p/y", "t/a", "lives")])


SLUG_ROW = [{"ak": "a", "bk": "c"}]
BASE = "SELECT a._key AS ak, b._key AS bk FROM MATCH (a)-[:E]->(b)"

SLUG_START_CASES = [
    (BASE, None, SLUG_ROW),
    # A WHERE only removes rows: a key other than the slug's keeps none, never t/b's row.
    (BASE + " WHERE a._key = 'b'", None, []),
    (BASE + " WHERE a._key = $1", ["b"], []),
    (BASE + " WHERE a._key = 'a'", None, SLUG_ROW),
    (BASE + " WHERE a.name = 'a'", None, SLUG_ROW),
    (BASE + " WHERE a.name = 'b'", None, []),
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a {_key: 'b'})-[:E]->(b)", None, []),
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a {name: 'a'})-[:E]->(b)", None, SLUG_ROW),
    # A WITH stage's uncarried start is a slug the same way.
    ("SELECT c._key AS ak, d._key AS bk FROM MATCH (p:people) WITH p MATCH (c)-[:E]->(d) WHERE c._key = 'b'",
     None, []),
    ("SELECT p._key AS ak, d._key AS bk FROM MATCH (p:people) WHERE p._key = 'x' WITH p MATCH (a)-[:E]->(d) "
     "WHERE a._key = 'a'", None, [{"ak": "x", "bk": "c"}]),
    # A join's MATCH item too, its key in the item's WHERE or the join's.
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a)-[:E]->(b), people AS z WHERE a._key = 'b' AND z._key = 'x'",
     None, []),
    ("SELECT a._key AS ak, b._key AS bk FROM people AS z, MATCH (a)-[:E]->(b) WHERE a._key = 'a' AND z._key = 'x'",
     None, SLUG_ROW),
    # Counted, grouped and in graph mode alike.
    ("SELECT COUNT(*) AS c FROM MATCH (a)-[:E]->(b)", None, [{"c": 1}]),
    ("SELECT COUNT(*) AS c FROM MATCH (a)-[:E]->(b) WHERE a._key = 'b'", None, [{"c": 0}]),
    ("SELECT a._key AS ak, COUNT(*) AS c FROM MATCH (a)-[:E]->(b) WHERE a._key = 'b' GROUP BY a._key", None, []),
    ("SELECT a._key AS ak, COUNT(*) AS c FROM MATCH (a)-[:E]->(b) WHERE a._key = 'a' GROUP BY a._key", None,
     [{"ak": "a", "c": 1}]),
    ("SELECT GRAPH FROM MATCH (a)-[:E]->(b) WHERE a._key = 'b'", None, [{"edges": [], "nodes": []}]),
    # A label or no name keeps the key a pin of a table's (or every table's) nodes.
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a:t)-[:E]->(b) WHERE a._key = 'b'", None, [{"ak": "b", "bk": "c"}]),
    ("SELECT b._key AS bk FROM MATCH ({_key: 'b'})-[:E]->(b)", None, [{"bk": "c"}]),
]


@pytest.mark.parametrize("opened", OPENS)
def test_an_unlabelled_first_node_is_its_slug_and_a_where_only_removes_rows(tmp_path, opened):
    db = open_road(opened, tmp_path, chain)
    try:
        for sql, params, want in SLUG_START_CASES:
            for road, read in READS.items():
                got = read(db, sql, params)
                # The WITH case's rows mix p and the slug node: compare as written.
                assert sorted(got, key=json.dumps) == sorted(want, key=json.dumps), (road, sql)
    finally:
        db.close()


@pytest.mark.parametrize("sql", [
    "SELECT a._key AS ak, c._key AS ck FROM MATCH (a:people)-[:knows]->(b), MATCH (b)-[:lives]->(c)",
    "SELECT b._key AS bk, c._key AS ck FROM people AS b, MATCH (b)-[:lives]->(c)",
    "SELECT b._key AS bk, c._key AS ck FROM MATCH (b)-[:lives]->(c), people AS b",
    "SELECT a._key AS ak FROM MATCH (a:people)-[:knows]->(b), MATCH (b {_key: 'b'})-[:lives]->(c)",
])
def test_a_name_bound_by_two_from_items_is_refused_in_every_form(sql):
    db = DB()
    chain(db)
    for read in READS.values():
        with pytest.raises(OSError, match="`b` is bound by two FROM items"):
            read(db, sql)
    db.close()


def test_a_quoted_slug_start_binds_no_name_in_a_join():
    db = DB()
    chain(db)
    got = rows(db, "SELECT b._key AS bk FROM MATCH ('b')-[:lives]->(c), people AS b WHERE b._key = 'x'")
    assert got == [{"bk": "x"}]
    db.close()


def test_a_carried_node_named_again_is_that_node_and_its_key_only_tests_it():
    db = DB()
    chain(db)
    sql = "SELECT b._key AS bk, c._key AS ck FROM MATCH (a:people)-[:knows]->(b) WITH b MATCH (b)-[:lives]->(c)"
    assert sorted(rows(db, sql), key=json.dumps) == [{"bk": "b", "ck": "c"}, {"bk": "y", "ck": "a"}]
    assert rows(db, sql + " WHERE b._key = 'y'") == [{"bk": "y", "ck": "a"}]
    db.close()


def test_match_insert_from_an_unlabelled_source_links_the_slug_its_select_finds():
    db = DB()
    chain(db)
    db.put("w/z", "{}")
    assert db.execute("MATCH (a) WHERE a._key = 'b' INSERT (a)-[:k]->(w/z)") == 0
    assert db.execute("MATCH (a) WHERE a._key = 'a' INSERT (a)-[:k]->(w/z)") == 1
    assert [e.from_slug for e in db.edges_to("w/z")] == ["a"]
    db.close()


# ---- 2. SELECT DISTINCT orders only by what its rows hold ----

def docs(db):
    db.put("d/1", json.dumps({"_collection": "d", "name": "x", "n": 2, "body": "graph"}))
    db.put("d/2", json.dumps({"_collection": "d", "name": "y", "n": 1, "body": "graph db"}))
    db.put("d/3", json.dumps({"_collection": "d", "name": "x", "n": 3, "body": "db"}))


DISTINCT_REFUSED = [
    "SELECT DISTINCT name FROM d ORDER BY n",
    "SELECT DISTINCT name FROM d ORDER BY n LIMIT 1",
    "SELECT DISTINCT name FROM d ORDER BY name, n",
    "SELECT DISTINCT name AS nm FROM d ORDER BY n DESC",
    "SELECT DISTINCT a.name FROM MATCH (a:d) ORDER BY a.n",
    "SELECT DISTINCT a.name FROM MATCH (a:d) ORDER BY a.n LIMIT 1",
    "SELECT DISTINCT a.name AS nm FROM MATCH (a:d) ORDER BY a.n",
    "SELECT DISTINCT a.name FROM MATCH (a:d) WITH a MATCH (a) ORDER BY a.n",
]

DISTINCT_TAKEN = [
    ("SELECT DISTINCT name FROM d ORDER BY name", [{"name": "x"}, {"name": "y"}]),
    ("SELECT DISTINCT name AS nm FROM d ORDER BY nm DESC", [{"nm": "y"}, {"nm": "x"}]),
    ("SELECT DISTINCT name FROM d ORDER BY 1 DESC", [{"name": "y"}, {"name": "x"}]),
    ("SELECT DISTINCT name, n FROM d ORDER BY n LIMIT 1", [{"name": "y", "n": 1}]),
    ("SELECT DISTINCT a.name FROM MATCH (a:d) ORDER BY a.name", [{"a.name": "x"}, {"a.name": "y"}]),
    ("SELECT DISTINCT a.name AS nm FROM MATCH (a:d) ORDER BY a.name DESC", [{"nm": "y"}, {"nm": "x"}]),
    ("SELECT DISTINCT a.name AS nm FROM MATCH (a:d) ORDER BY nm", [{"nm": "x"}, {"nm": "y"}]),
]


@pytest.mark.parametrize("sql", DISTINCT_REFUSED)
def test_distinct_refuses_an_order_key_outside_its_select_list_on_every_road(sql):
    db = DB()
    docs(db)
    for read in WRITABLE_READS.values():
        with pytest.raises(OSError, match="for SELECT DISTINCT, ORDER BY expressions must appear in select list"):
            read(db, sql)
    db.close()


@pytest.mark.parametrize("sql, want", DISTINCT_TAKEN)
def test_distinct_orders_by_a_selected_column(sql, want):
    db = DB()
    docs(db)
    for read in READS.values():
        assert read(db, sql) == want, sql
    db.close()


def test_distinct_refuses_a_score_order_outside_its_select_list():
    db = DB()
    docs(db)
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    for sql in ["SELECT DISTINCT name FROM d ORDER BY BM25(body, 'graph')",
                "SELECT DISTINCT a.name FROM MATCH (a:d) ORDER BY BM25(a.body, 'graph')"]:
        with pytest.raises(OSError, match="must appear in select list"):
            db.query(sql)
    # A score the rows hold orders them; whole documents hold every member.
    assert [r["s"] > 0 for r in rows(db, "SELECT DISTINCT name, BM25(body, 'graph') AS s FROM d ORDER BY s")]
    assert [r["_key"] for r in rows(db, "SELECT DISTINCT * FROM d ORDER BY n")] == ["2", "1", "3"]
    db.close()


# ---- 3. HAVING groups the rows, with or without GROUP BY ----

HAVING_REFUSED = [
    ("SELECT name FROM d HAVING COUNT(*) > 100", 'column "name" must appear in the GROUP BY clause'),
    ("SELECT name FROM d HAVING COUNT(*) > 0", 'column "name" must appear in the GROUP BY clause'),
    ("SELECT LOWER(name) FROM d HAVING COUNT(*) > 0", 'column "name" must appear in the GROUP BY clause'),
    ("SELECT * FROM d HAVING COUNT(*) > 100", "SELECT \\* with HAVING and no GROUP BY is not supported"),
    ("SELECT name FROM d HAVING COUNT(*) > $1", 'column "name" must appear in the GROUP BY clause'),
    ("SELECT a.name FROM MATCH (a:d) HAVING COUNT(*) > 100", "HAVING is not supported in a MATCH"),
    ("SELECT a.name FROM MATCH (a:d) WITH a MATCH (a) HAVING COUNT(*) > 100", "HAVING is not supported in a MATCH"),
]

HAVING_TAKEN = [
    ("SELECT COUNT(*) AS c FROM d HAVING COUNT(*) > 100", []),
    ("SELECT COUNT(*) AS c FROM d HAVING COUNT(*) > 2", [{"c": 3}]),
    ("SELECT MAX(n) AS m FROM d HAVING MAX(n) >= 3", [{"m": 3}]),
    ("SELECT name, COUNT(*) AS c FROM d GROUP BY name HAVING COUNT(*) > 1", [{"c": 2, "name": "x"}]),
]


@pytest.mark.parametrize("sql, message", HAVING_REFUSED)
def test_having_is_refused_where_it_would_be_dropped_on_every_road(sql, message):
    db = DB()
    docs(db)
    params = [100] if "$1" in sql else None
    # A view's definition binds nothing, so a $n is tried on the other roads.
    for read in (READS if params else WRITABLE_READS).values():
        with pytest.raises(OSError, match=message):
            read(db, sql, params)
    db.close()


@pytest.mark.parametrize("sql, want", HAVING_TAKEN)
@pytest.mark.parametrize("opened", OPENS)
def test_having_without_group_by_tests_the_one_group_of_all_rows(tmp_path, opened, sql, want):
    db = open_road(opened, tmp_path, docs)
    try:
        for road, read in READS.items():
            assert read(db, sql) == want, (road, sql)
    finally:
        db.close()


# ---- 4. a quoted first argument of a spatial, score or vector function is a text: refused ----

def shapes(db):
    db.put("g/1", json.dumps({"_collection": "g", "home": {"type": "Point", "coordinates": [0, 0]},
                              "body": "graph db", "emb": [1.0, 0.0]}))
    db.put_vector("g/1", "emb", [1.0, 0.0])
    db.execute("CREATE INDEX ON g USING bm25 (body)")


QUOTED = "a quoted text \\('{}'\\) stands where a condition names a member: a quoted text is a text"

QUOTED_ARGUMENTS = [
    ("SELECT _key FROM g WHERE ST_DWithin('home', POINT(0 0), 100)", "home"),
    ("SELECT _key FROM g WHERE ST_Within('home', POLYGON((-1 -1, 1 -1, 1 1, -1 1, -1 -1)))", "home"),
    ("SELECT _key FROM g WHERE ST_Contains('home', POINT(0 0))", "home"),
    ("SELECT _key FROM g WHERE ST_Intersects('home', POINT(0 0))", "home"),
    ("SELECT _key FROM g WHERE ST_DISTANCE('home', POINT(0 0)) < 5", "home"),
    ("SELECT _key FROM g WHERE ST_AREA('home', 1)", "home"),
    ("SELECT _key FROM g WHERE BM25('body', 'graph') > 0", "body"),
    ("SELECT _key FROM g WHERE VECTOR_NEAR('emb', [1, 0], 1)", "emb"),
    ("SELECT _key FROM g ORDER BY VECTOR_L2('emb', [1, 0]) LIMIT 1", "emb"),
    ("SELECT _key FROM g ORDER BY ST_DISTANCE('home', POINT(0 0)) ASC", "home"),
    ("SELECT _key FROM g ORDER BY BM25('body', 'graph') + 1", "body"),
    ("SELECT _key, ST_DISTANCE('home', POINT(0 0)) AS d FROM g", "home"),
    ("SELECT _key, VECTOR_COSINE('emb', [1, 0]) AS s FROM g", "emb"),
    ("SELECT _key, BM25('body', 'graph') AS s FROM g", "body"),
    ("SELECT ST_CENTROID('home') FROM g", "home"),
    ("SELECT _key FROM g WHERE VECTOR_NEAR('emb', $1, 1)", "emb"),
    ("SELECT a._key FROM MATCH (a:g) WHERE ST_DWithin('home', POINT(0 0), 100)", "home"),
    ("SELECT a._key FROM MATCH (a:g) WHERE BM25('body', 'graph') > 0", "body"),
    ("SELECT a._key FROM MATCH (a:g) ORDER BY VECTOR_L2('emb', [1, 0])", "emb"),
    ("SELECT a._key FROM MATCH (a:g) ORDER BY ST_DISTANCE('home', POINT(0 0))", "home"),
    ("SELECT _key FROM g WHERE 'home' = 'x'", "home"),
]


@pytest.mark.parametrize("sql, name", QUOTED_ARGUMENTS)
def test_a_quoted_function_argument_is_refused_as_a_quoted_member_on_every_road(sql, name):
    db = DB()
    shapes(db)
    params = [[1.0, 0.0]] if "$1" in sql else None
    for read in READS.values():
        with pytest.raises(OSError, match=QUOTED.format(name)):
            read(db, sql, params)
    where = sql.split(" WHERE ", 1)[1] if " WHERE " in sql and "MATCH" not in sql else None
    if where and "$1" not in where:
        for statement in [f"UPDATE g SET x = 1 WHERE {where}", f"DELETE FROM g WHERE {where}"]:
            with pytest.raises(OSError, match=QUOTED.format(name)):
                db.execute(statement)
    assert db.get("g/1") is not None
    db.close()


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM g WHERE ST_DWithin(home, POINT(0 0), 100)",
    "SELECT _key FROM g WHERE ST_DWithin(\"home\", POINT(0 0), 100)",
    "SELECT _key FROM g WHERE BM25(body, 'graph') > 0",
    "SELECT _key FROM g WHERE VECTOR_NEAR(emb, [1, 0], 1)",
    "SELECT _key FROM g ORDER BY VECTOR_L2(\"emb\", [1, 0]) LIMIT 1",
])
def test_a_bare_or_double_quoted_function_argument_is_the_member(sql):
    db = DB()
    shapes(db)
    assert rows(db, sql) == [{"_key": "1"}]
    db.close()


# ---- 11. a double-quoted name is the member on every clause of the plain road ----

def priced(db):
    db.execute('CREATE TABLE o (_key TEXT PRIMARY KEY, "unit price" INTEGER, "Order" INTEGER, g TEXT)')
    db.execute("INSERT INTO o (_key, \"unit price\", \"Order\", g) VALUES ('a', 3, 1, 'x'), ('b', 5, 2, 'x'), "
               "('c', 5, 3, 'y')")


QUOTED_NAME_READS = [
    ('SELECT "unit price" FROM o WHERE _key = \'a\'', None, [{"unit price": 3}]),
    ('SELECT o."unit price" FROM o WHERE _key = \'a\'', None, [{"unit price": 3}]),
    ('SELECT "unit price" AS up FROM o WHERE _key = \'a\'', None, [{"up": 3}]),
    ('SELECT _key FROM o WHERE "unit price" = 3', None, [{"_key": "a"}]),
    ('SELECT _key FROM o WHERE "unit price" = $1', [3], [{"_key": "a"}]),
    ('SELECT _key FROM o WHERE "unit price" > 3 AND "Order" < 3', None, [{"_key": "b"}]),
    ('SELECT _key FROM o WHERE "unit price" IN (3) OR "unit price" IS NULL', None, [{"_key": "a"}]),
    ('SELECT _key FROM o ORDER BY "unit price" DESC, "Order" DESC', None, [{"_key": "c"}, {"_key": "b"}, {"_key": "a"}]),
    ('SELECT "unit price", COUNT(*) AS c FROM o GROUP BY "unit price" ORDER BY "unit price"', None,
     [{"c": 1, "unit price": 3}, {"c": 2, "unit price": 5}]),
    ('SELECT g, SUM("unit price") AS s FROM o GROUP BY g HAVING SUM("unit price") > 5', None, [{"g": "x", "s": 8}]),
    ('SELECT g, COUNT(*) AS c FROM o GROUP BY g HAVING MIN("unit price") = 5', None, [{"c": 1, "g": "y"}]),
    ('SELECT DISTINCT "unit price" FROM o ORDER BY "unit price"', None, [{"unit price": 3}, {"unit price": 5}]),
    ('SELECT UPPER("g") FROM o WHERE _key = \'a\'', None, [{"__FUNC__UPPER__g": "X"}]),
    ('SELECT a."unit price" AS up FROM MATCH (a:o) WHERE a._key = \'a\'', None, [{"up": 3}]),
]


@pytest.mark.parametrize("opened", OPENS)
def test_a_double_quoted_name_is_the_member_on_every_clause(tmp_path, opened):
    db = open_road(opened, tmp_path, priced)
    try:
        for sql, params, want in QUOTED_NAME_READS:
            for road, read in READS.items():
                assert read(db, sql, params) == want, (road, sql)
    finally:
        db.close()


def test_a_double_quoted_name_is_the_member_in_views_index_update_and_delete():
    db = DB()
    priced(db)
    assert as_view(db, 'SELECT _key AS id, "unit price" FROM o WHERE "unit price" = 5') == [
        {"id": "b", "unit price": 5}, {"id": "c", "unit price": 5}]
    db.execute('CREATE INDEX i_up ON o USING btree ("unit price")')
    assert rows(db, 'SELECT _key FROM o WHERE "unit price" = 5 ORDER BY _key') == [{"_key": "b"}, {"_key": "c"}]
    assert db.execute('UPDATE o SET "unit price" = 7 WHERE "unit price" = 3') == 1
    assert rows(db, 'SELECT "unit price" FROM o WHERE _key = \'a\'') == [{"unit price": 7}]
    assert db.execute('DELETE FROM o WHERE "unit price" = 7') == 1
    assert [r["_key"] for r in rows(db, "SELECT _key FROM o ORDER BY _key")] == ["b", "c"]
    # A single-quoted text stays a text.
    with pytest.raises(OSError, match=QUOTED.format("unit price")):
        db.query("SELECT _key FROM o WHERE 'unit price' = 5")
    with pytest.raises(OSError, match="the constant 'unit price' is no select item"):
        db.query("SELECT 'unit price' FROM o")
    db.close()
