"""Column names and the names that refer to columns: a table's alias however the FROM writes it,
the alias alone as a select item, ORDER BY a computed column by its alias, its name or its
position, and the names of unaliased columns that must not fall together. Cases down, roads
(query, prepare + query_prepared, a materialized view, the MATCH select) and opens across."""
import json

import pytest
from quendal import DB

from helpers import OPENS, hits_on_road, open_road

SYSTEM = {"_collection", "_created_unix", "_id", "_updated_unix"}


def fill(db):
    for k, s, n, z in [("a", "Hello", 5, 9), ("b", "x", -1, 0), ("c", "A", 3, 4)]:
        db.put(f"p/{k}", json.dumps({"_collection": "p", "s": s, "n": n, "z": -n, "o": {"z": z},
                                     "true": "T", "1": "one", "null": "N", "a__b": "1", "b__c": "2"}))
    db.put("q/m", json.dumps({"_collection": "q", "m": 2, "n": 5}))


@pytest.fixture
def db():
    d = DB()
    fill(d)
    yield d
    d.close()


def answer(db, road, text):
    """The rows of `text` on `road`, each without the members every stored row holds."""
    hits = hits_on_road(db, road, text)
    return [{k: v for k, v in json.loads(h.payload).items() if k not in SYSTEM} for h in hits]


ROADS = ["query", "prepared", "view"]


# ---------------------------------------------------------------- the table's alias

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text, want", [
    # A double-quoted alias was taken, then no clause could name the table by it.
    ('SELECT _key, "ALL".s FROM p AS "ALL" WHERE "ALL".n > 0 ORDER BY "ALL".s', [("c", "A"), ("a", "Hello")]),
    ('SELECT _key, s FROM p AS "order" WHERE "order".n = 5', [("a", "Hello")]),
    ('SELECT _key, "x".s FROM p AS "x" WHERE x.n = 5', [("a", "Hello")]),
    ('SELECT _key, x.s FROM p AS "x" WHERE "x".n = 5', [("a", "Hello")]),
    ('SELECT _key, "p".s FROM "p" WHERE "p".n = 5', [("a", "Hello")]),
    # The table's own name qualifies the clauses as it does the select list.
    ("SELECT _key, p.s FROM p WHERE p.n = 5", [("a", "Hello")]),
])
def test_a_quoted_alias_names_the_table_in_every_clause(db, road, text, want):
    assert [(r["_key"], r["s"]) for r in answer(db, road, text)] == want


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("text", [
    'SELECT "x".s, y.m FROM p AS "x", q AS y WHERE "x".n = 5',
    'SELECT x.s, y.m FROM p AS "x", q AS y WHERE x.n = 5',
])
def test_a_quoted_alias_names_the_table_in_a_join(db, road, text):
    assert answer(db, road, text) == [{"x.s": "Hello", "y.m": 2}]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text, match", [
    # The same unknown qualifier: in words in the select list and in WHERE alike.
    ("SELECT _key, p.s FROM p AS x", "unknown qualifier p: the table is named by its alias x"),
    ("SELECT _key, s FROM p AS x WHERE p.n = 5", "unknown qualifier p: the table is named by its alias x"),
    ("SELECT _key, s FROM p AS x ORDER BY p.s", "unknown qualifier p: the table is named by its alias x"),
    ("SELECT _key, s FROM p WHERE r.n = 5", "unknown qualifier r$"),
    # The alias alone read a member named x: {} per row.
    ("SELECT _key, x FROM p AS x WHERE x.n = 1", "the select item x is the table's alias, not a member"),
    ("SELECT x, _key FROM p x", "the select item x is the table's alias, not a member"),
])
def test_a_qualifier_that_names_no_table_and_the_bare_alias_are_refused(db, road, text, match):
    with pytest.raises(OSError, match=match):
        answer(db, road, text)


@pytest.mark.parametrize("road", ROADS)
def test_the_aliases_member_of_its_own_name_and_its_whole_row_still_read(db, road):
    db.put("p/d", json.dumps({"_collection": "p", "x": "own", "n": 7}))
    assert answer(db, road, "SELECT _key, x.x FROM p AS x WHERE x.n = 7") == [{"_key": "d", "x": "own"}]
    if road != "view":
        assert [r["_key"] for r in answer(db, road, "SELECT x.* FROM p AS x WHERE x.n = 7")] == ["d"]


# ---------------------------------------------------------------- ORDER BY a computed column

PLAIN_CASE = "SELECT _key, CASE WHEN n > 0 THEN 'z' ELSE 'a' END AS c FROM p"
MATCH_CASE = "SELECT a._key AS _key, CASE WHEN a.n > 0 THEN 'z' ELSE 'a' END AS c FROM MATCH (a:p)"
MATCH_LOWER = "SELECT a._key AS _key, LOWER(a.s) AS l FROM MATCH (a:p)"

ORDERED = [
    # The plain road refused these ("the column is computed"); MATCH sorted by its alias.
    (PLAIN_CASE + " ORDER BY c, _key", ["b", "a", "c"]),
    (PLAIN_CASE + " ORDER BY 2 DESC, _key", ["a", "c", "b"]),
    ("SELECT _key, LOWER(s) FROM p ORDER BY 2 DESC", ["b", "a", "c"]),
    ("SELECT _key, LOWER(s) FROM p ORDER BY 2", ["c", "a", "b"]),
    ("SELECT _key, UPPER(s) FROM p ORDER BY 2 DESC LIMIT 2", ["b", "a"]),
    (MATCH_CASE + " ORDER BY c", ["b", "a", "c"]),
    (MATCH_LOWER + " ORDER BY l", ["c", "a", "b"]),
    (MATCH_LOWER + " ORDER BY 2", ["c", "a", "b"]),
    # A JSON-path column by its position sorted by the document's member z.
    ("SELECT _key, o->'z' FROM p ORDER BY 2", ["b", "c", "a"]),
    ("SELECT _key, o->'z' FROM p ORDER BY z", ["b", "c", "a"]),
    ("SELECT _key, o->'z' AS w FROM p ORDER BY w DESC", ["a", "c", "b"]),
]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("text, keys", ORDERED)
def test_order_by_a_computed_column_sorts_by_its_values(db, road, text, keys):
    assert [r["_key"] for r in answer(db, road, text)] == keys


@pytest.mark.parametrize("text, keys", [(t, k) for t, k in ORDERED if "MATCH" not in t])
def test_a_view_ordered_by_a_computed_column_holds_its_rows_in_that_order(db, text, keys):
    assert [r["_key"] for r in answer(db, "view", text)] == keys


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("text, keys", [(PLAIN_CASE + " ORDER BY c DESC, _key", ["a", "c", "b"]),
                                        ("SELECT _key, LOWER(s) FROM p ORDER BY 2 LIMIT 2", ["c", "a"]),
                                        (MATCH_LOWER + " ORDER BY 2", ["c", "a", "b"])])
def test_order_by_a_computed_column_on_every_open(tmp_path, road, text, keys):
    db = open_road(road, tmp_path, fill)
    try:
        assert [r["_key"] for r in answer(db, "query", text)] == keys
    finally:
        db.close()


@pytest.mark.parametrize("road", ["query", "prepared"])
def test_distinct_json_path_column_orders_by_the_column_it_shows(db, road):
    # It sorted by the member z: [{'z': 9}, {'z': 0}, ...] unsorted by what the rows show.
    assert answer(db, road, "SELECT DISTINCT o->'z' FROM p ORDER BY z") == [{"z": 0}, {"z": 4}, {"z": 9}]
    assert answer(db, road, "SELECT DISTINCT LOWER(s) FROM p ORDER BY 1 DESC") == [
        {"__FUNC__LOWER__s": v} for v in ("x", "hello", "a")]


# ---------------------------------------------------------------- names of unaliased columns

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("items, want", [
    # A literal argument and a double-quoted member spelled like it were one name, refused as
    # repeated (and a function column takes no alias): now each keeps its own.
    ('CONCAT(s, TRUE), CONCAT(s, "true")', {"__FUNC__CONCAT__s__true": "Hellotrue", '__FUNC__CONCAT__s__"true"': "HelloT"}),
    ('CONCAT(s, 1), CONCAT(s, "1")', {"__FUNC__CONCAT__s__1": "Hello1", '__FUNC__CONCAT__s__"1"': "Helloone"}),
    ('CONCAT(s, NULL), CONCAT(s, "null")', {"__FUNC__CONCAT__s__null": "Hello", '__FUNC__CONCAT__s__"null"': "HelloN"}),
    ('UPPER(TRUE), UPPER("true")', {"__FUNC__UPPER__true": None, '__FUNC__UPPER__"true"': "T"}),
    ("UPPER(s), LOWER(s)", {"__FUNC__UPPER__s": "HELLO", "__FUNC__LOWER__s": "hello"}),
    # A text or a member holding "__" read as two pieces: both calls were one name, refused,
    # and the AS the refusal advised is refused for a function column.
    ("REPLACE(s, 'He__l', 'c'), REPLACE(s, 'He', 'l__c')",
     {"__FUNC__REPLACE__s__'He__l'__c": "Hello", "__FUNC__REPLACE__s__He__'l__c'": "l__cllo"}),
    ('CONCAT("a__b", s), CONCAT(s, "b__c")',
     {'__FUNC__CONCAT__"a__b"__s': "1Hello", '__FUNC__CONCAT__s__"b__c"': "Hello2"}),
])
def test_two_unaliased_columns_never_share_a_name(db, road, items, want):
    rows = answer(db, road, f"SELECT _key, {items} FROM p WHERE n = 5")
    assert rows == [{"_key": "a", **want}]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("items, name", [
    # A JSON-path column is named by its last key: beside a member or a path of that name, the
    # text is refused in words that give the way out (AS), never answered with one column lost.
    ("z, o->'z'", "z"),
    ("o->'z', o->>'z'", "z"),
])
def test_a_json_path_column_beside_a_column_of_its_name_is_refused(db, road, items, name):
    with pytest.raises(OSError, match=f'two select items are both named "{name}"; give each its own name with AS'):
        answer(db, road, f"SELECT _key, {items} FROM p")
    rows = answer(db, road, f"SELECT _key, z, o->'z' AS oz FROM p WHERE n = 5")
    assert rows == [{"_key": "a", "z": -5, "oz": 9}]


# ---------------------------------------------------------------- aggregates and BM25 side by side

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("text, want", [
    # Named by the function alone, two different aggregates were one name and refused: each
    # then keeps its argument in its name, and an aggregate alone keeps its short name.
    ("SELECT _key, SUM(n), SUM(z) FROM p WHERE n = 5 GROUP BY _key", {"__AGG__SUM__n": 5, "__AGG__SUM__z": -5}),
    ("SELECT _key, COUNT(*), COUNT(n) FROM p WHERE n = 5 GROUP BY _key", {"__AGG__COUNT__*": 1, "__AGG__COUNT__n": 1}),
    ("SELECT _key, MIN(n), MIN(z), MAX(n) FROM p WHERE n = 5 GROUP BY _key",
     {"__AGG__MIN__n": 5, "__AGG__MIN__z": -5, "max": 5}),
    ("SELECT _key, SUM(n) AS sum, SUM(z) FROM p WHERE n = 5 GROUP BY _key", {"sum": 5, "__AGG__SUM__z": -5}),
    ("SELECT _key, SUM(n) FROM p WHERE n = 5 GROUP BY _key HAVING SUM(n) > 1", {"sum": 5}),
    ("SELECT _key, SUM(n), SUM(z) FROM p WHERE n = 5 GROUP BY _key HAVING SUM(n) > 1",
     {"__AGG__SUM__n": 5, "__AGG__SUM__z": -5}),
    ("SELECT a._key AS _key, SUM(a.n), SUM(a.z) FROM MATCH (a:p) WHERE a.n = 5 GROUP BY a._key",
     {"__AGG__SUM__a.n": 5, "__AGG__SUM__a.z": -5}),
    ("SELECT a._key AS _key, SUM(a.n * 2), SUM(a.n), AVG(a.n) FROM MATCH (a:p) WHERE a.n = 5 GROUP BY a._key",
     {"__AGG__SUM__(a.n*2)": 10, "__AGG__SUM__a.n": 5, "avg": 5}),
    ("SELECT a._key AS _key, COUNT(*), COUNT(a), COUNT(a.n), COUNT(DISTINCT a.s) FROM MATCH (a:p) WHERE a.n = 5 "
     "GROUP BY a._key",
     {"__AGG__COUNT__*": 1, "__AGG__COUNT__a": 1, "__AGG__COUNT__a.n": 1, "__AGG__COUNTD__a.s": 1}),
])
def test_two_unaliased_aggregates_keep_their_arguments_in_their_names(db, road, text, want):
    assert answer(db, road, text) == [{"_key": "a", **want}]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("text, want", [
    ("SELECT SUM(n), SUM(z) FROM p", {"__AGG__SUM__n": 7, "__AGG__SUM__z": -7}),
    ("SELECT COUNT(*), COUNT(n) FROM p", {"__AGG__COUNT__*": 3, "__AGG__COUNT__n": 3}),
    ("SELECT SUM(a.n), SUM(a.z) FROM MATCH (a:p)", {"__AGG__SUM__a.n": 7, "__AGG__SUM__a.z": -7}),
    ("SELECT SUM(a.n), SUM(a.z) FROM MATCH (a:p) UNION SELECT SUM(a.n), SUM(a.z) FROM MATCH (a:p)",
     {"__AGG__SUM__a.n": 7, "__AGG__SUM__a.z": -7}),
])
def test_two_unaliased_aggregates_over_all_rows(db, road, text, want):
    assert answer(db, road, text) == [want]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("text", [
    "SELECT COUNT(*), COUNT(*) FROM p",
    "SELECT SUM(n), SUM(n) FROM p",
    "SELECT SUM(a.n), SUM(a.n) FROM MATCH (a:p)",
])
def test_one_aggregate_asked_twice_is_still_refused_by_its_short_name(db, road, text):
    name = "count" if "COUNT" in text else "sum"
    with pytest.raises(OSError, match=f'two select items are both named "{name}"; give each its own name with AS'):
        answer(db, road, text)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("items, want", [
    ("_key, BM25(body, 'graph')", ["_bm25_body_score"]),
    ("_key, BM25(body, 'graph'), BM25(body, 'database')",
     ["__FUNC__BM25__body__'database'", "__FUNC__BM25__body__'graph'"]),
    ("*, BM25(body, 'graph'), BM25(body, 'database')",
     ["__FUNC__BM25__body__'database'", "__FUNC__BM25__body__'graph'"]),
    ("_key, BM25(body, 'graph') AS g, BM25(body, 'database')", ["_bm25_body_score", "g"]),
])
def test_two_unaliased_bm25_columns_keep_their_queries_in_their_names(road, items, want):
    db = DB()
    db.put("p/c", '{"_collection":"p","body":"graph database"}')
    db.execute("CREATE INDEX ON p USING bm25 (body)")
    (row,) = answer(db, road, f"SELECT {items} FROM p")
    assert sorted(k for k in row if k not in ("_key", "body")) == want
    db.close()
