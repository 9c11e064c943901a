"""A scalar expression reads alike on every road that takes it: a call inside a call and an AS on a
function column in the plain select list as in a MATCH select, a WITH column and a generated
column; an unaliased function column named by its text as written ($1, not the bound value);
x NOT BETWEEN a AND b as NOT (x BETWEEN a AND b); a select list of score items giving those
columns alone; a table aliased by its own name; a distance over a column that holds no vector or
shape refused naming it; SEARCH over ALL refused where a table has no search index."""
import json
import re

import pytest
from quendal import DB

from helpers import hits_on_road, rows


@pytest.fixture
def db():
    d = DB()
    for k, s, t, n in [("a", "Ab", "Cd", 1), ("b", "X", "Y", 3), ("c", "Qu", "", 5)]:
        d.put(f"p/{k}", json.dumps({"_collection": "p", "_key": k, "s": s, "t": t, "n": n}))
    return d


def by_key(hits, column):
    out = {}
    for h in hits:
        r = json.loads(h.payload)
        out[r.get("_key", r.get("k"))] = r.get(column)
    return out


def generated(db, expr):
    """The column z computed by `expr` over s and t, as a generated column computes it."""
    db.execute(f"CREATE TABLE g (_key TEXT PRIMARY KEY, s TEXT, t TEXT, z TEXT GENERATED ALWAYS AS ({expr}))")
    db.execute("INSERT INTO g (_key, s, t) VALUES ('a', 'Ab', 'Cd'), ('b', 'X', 'Y'), ('c', 'Qu', '')")
    return by_key(db.query("SELECT _key, z FROM g"), "z")


# (plain expression, the same over a MATCH variable a, the value by key).
NESTED = [
    ("LOWER(CONCAT(s, t))", "LOWER(CONCAT(a.s, a.t))", {"a": "abcd", "b": "xy", "c": "qu"}),
    ("UPPER(LOWER(s))", None, {"a": "AB", "b": "X", "c": "QU"}),
    ("CONCAT(LOWER(s), '-', UPPER(t))", "CONCAT(LOWER(a.s), '-', a.t)", None),
    ("LENGTH(CONCAT(s, t))", None, {"a": 4, "b": 2, "c": 2}),
    ("REPLACE(LOWER(s), 'a', 'o')", None, {"a": "ob", "b": "x", "c": "qu"}),
    ("SUBSTRING(UPPER(CONCAT(t, s)), 0, 2)", None, {"a": "CD", "b": "YX", "c": "QU"}),
]


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("expr, _match, want", [c for c in NESTED if c[2]])
def test_a_call_inside_a_call_with_as_on_the_plain_roads(db, road, expr, _match, want):
    assert by_key(hits_on_road(db, road, f"SELECT _key, {expr} AS z FROM p"), "z") == want


@pytest.mark.parametrize("expr, want", [
    ("LOWER(CONCAT(s, t))", {"a": "abcd", "b": "xy", "c": "qu"}),
    ("CONCAT(LOWER(s), t)", {"a": "abCd", "b": "xY", "c": "qu"}),
    ("LOWER(CONCAT(t, LOWER(s), '!'))", {"a": "cdab!", "b": "yx!", "c": "qu!"}),
])
def test_a_nested_call_reads_alike_on_match_with_and_generated_columns(db, expr, want):
    over_a = expr.replace("(s", "(a.s").replace(" t)", " a.t)").replace("(t", "(a.t").replace(" s)", " a.s)")
    assert by_key(db.query(f"SELECT a._key AS k, {over_a} AS z FROM MATCH (a:p)"), "z") == want
    assert by_key(db.query(f"SELECT k, z FROM MATCH (a:p) WITH a, a._key AS k, {over_a} AS z MATCH (a)"), "z") == want
    assert generated(db, expr) == want
    assert by_key(db.query(f"SELECT _key, {expr} AS z FROM p"), "z") == want


def test_an_unaliased_nested_call_is_one_column_named_alike_on_every_run(db):
    got = rows(db, "SELECT LOWER(CONCAT(s, t)) FROM p")
    assert [list(r.values()) for r in got] == [["abcd"], ["xy"], ["qu"]]
    assert len({tuple(r) for r in got}) == 1
    # Two different nestings are two columns.
    two = rows(db, "SELECT LOWER(CONCAT(s, t)), LOWER(CONCAT(t, s)) FROM p")
    assert [sorted(r.values()) for r in two][0] == ["abcd", "cdab"]


@pytest.mark.parametrize("sql, fragment", [
    ("SELECT LOWER(SUM(n)) FROM p", "SUM(...) is not supported as a function's argument"),
    ("SELECT UPPER(ST_CENTROID(g)) FROM p", "ST_CENTROID(...) is not supported as a function's argument"),
    ("SELECT LOWER(NOSUCH(s)) FROM p", "NOSUCH(...) is not supported as a function's argument"),
])
def test_a_call_no_function_takes_as_an_argument_is_refused_by_name(db, sql, fragment):
    with pytest.raises(OSError, match=fragment.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        db.query(sql)


@pytest.mark.parametrize("item, want", [
    ("UPPER(s) AS u", {"a": "AB", "b": "X", "c": "QU"}),
    ("CONCAT(s, t) AS u", {"a": "AbCd", "b": "XY", "c": "Qu"}),
    ("LENGTH(s) AS u", {"a": 2, "b": 1, "c": 2}),
    ("REPLACE(s, 'b', 'c') AS u", {"a": "Ac", "b": "X", "c": "Qu"}),
    ("SUBSTRING(s, 0, 1) AS u", {"a": "A", "b": "X", "c": "Q"}),
])
@pytest.mark.parametrize("road", ["query", "prepared", "view"])
def test_a_function_column_takes_as(db, road, item, want):
    assert by_key(hits_on_road(db, road, f"SELECT _key, {item} FROM p"), "u") == want


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", [
    ("SELECT _key, LOWER(CONCAT(t, s)) AS u FROM p ORDER BY u", ["a", "c", "b"]),
    ("SELECT _key, LOWER(CONCAT(t, s)) AS u FROM p ORDER BY 2 DESC", ["b", "c", "a"]),
    ("SELECT DISTINCT _key, UPPER(s) AS u FROM p ORDER BY u DESC LIMIT 1", ["b"]),
])
def test_an_aliased_function_column_orders_by_its_alias_and_position(db, road, sql, want):
    assert [json.loads(h.payload)["_key"] for h in hits_on_road(db, road, sql)] == want


# ---- an unaliased column is named by its text as written ----

@pytest.mark.parametrize("sql, names", [
    ("SELECT CONCAT(s, $1), CONCAT(s, $2) FROM p", ["__FUNC__CONCAT__s__$1", "__FUNC__CONCAT__s__$2"]),
    ("SELECT REPLACE(s, $1, $2) FROM p", ["__FUNC__REPLACE__s__$1__$2"]),
    ("SELECT SUBSTRING(s, $1, $2) FROM p", ["__FUNC__SUBSTRING__s__$1__$2"]),
])
@pytest.mark.parametrize("road", ["query", "prepared"])
def test_a_bound_value_never_names_a_column(db, road, sql, names):
    binds = {"CONCAT": [["x", "y"], ["x", "x"]], "REPLACE": [["A", "b"], ["A", "A"]],
             "SUBSTRING": [[0, 1], [1, 1]]}[sql.split("(")[0].split()[-1]]
    prepared = db.prepare(sql) if road == "prepared" else None
    for values in binds:
        hits = db.query_prepared(prepared, values) if prepared else db.query(sql, values)
        assert sorted(json.loads(hits[0].payload)) == sorted(names), values


def test_a_literal_still_names_its_column_by_its_value(db):
    assert list(rows(db, "SELECT CONCAT(s, 'x') FROM p")[0]) == ["__FUNC__CONCAT__s__'x'"]


# ---- NOT BETWEEN ----

@pytest.fixture
def ranged():
    d = DB()
    for k, n in [("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5), ("f", None), ("g", "3"), ("h", 2.5)]:
        doc = {"_collection": "r", "_key": k, "g": 1}
        if n is not None:
            doc["n"] = n
        d.put(f"r/{k}", json.dumps(doc))
    d.put("r/m", json.dumps({"_collection": "r", "_key": "m", "n": None}))
    return d


def keys_where(db, cond):
    return sorted(r["_key"] for r in rows(db, f"SELECT _key FROM r WHERE {cond}"))


@pytest.mark.parametrize("test", ["n NOT BETWEEN 2 AND 4", "n NOT BETWEEN 2.5 AND 3", "n NOT BETWEEN 'a' AND 'z'",
                                  "g = 1 AND n NOT BETWEEN 2 AND 4", "n NOT BETWEEN 2 AND 4 OR n = 3"])
def test_not_between_is_not_of_between_on_every_plain_road(ranged, test):
    negated = test.replace("n NOT BETWEEN", "NOT (n BETWEEN").replace(" AND 4", " AND 4)").replace(
        " AND 3", " AND 3)").replace(" AND 'z'", " AND 'z')")
    want = keys_where(ranged, negated)
    assert keys_where(ranged, test) == want
    assert sorted(json.loads(h.payload)["_key"] for h in ranged.query_prepared(
        ranged.prepare(f"SELECT _key FROM r WHERE {test}"), [])) == want
    ranged.execute(f"UPDATE r SET hit = 1 WHERE {test}")
    assert keys_where(ranged, "hit = 1") == want
    ranged.execute(f"DELETE FROM r WHERE {test}")
    assert set(keys_where(ranged, "g = 1 OR g IS NULL")).isdisjoint(want)


def test_not_between_in_having(ranged):
    got = rows(ranged, "SELECT g, COUNT(*) AS c FROM r WHERE g = 1 GROUP BY g HAVING COUNT(*) NOT BETWEEN 1 AND 3")
    assert [r["c"] for r in got] == [8]
    assert rows(ranged, "SELECT g, COUNT(*) AS c FROM r GROUP BY g HAVING COUNT(*) NOT BETWEEN 1 AND 9") == []


def marked(db, sql):
    return sorted(r["k"] for r in rows(db, sql) if r["c"] == 1)


def on_shortest(db, sql):
    """The keys whose one-hop loop from the node to itself answers `sql` (s and t that node)."""
    return sorted(k for k in "abcdefghm" if rows(db, sql.format(k=k)) not in ([], [{"c": 0}]))


SHORTEST = "FROM MATCH SHORTEST (s:r)-[p:loop*]->(t:r) WHERE s._key = '{k}' AND t._key = '{k}'"

# Each road that reads a member's tests: the keys of r for which the test `t` (on a bare
# member n; the graph roads qualify it) holds.
TEST_ROADS = {
    "where": lambda db, t: keys_where(db, t),
    "plain case": lambda db, t: marked(db, f"SELECT _key AS k, CASE WHEN {t} THEN 1 ELSE 0 END AS c FROM r"),
    "match where": lambda db, t: sorted(r["k"] for r in rows(db, f"SELECT a._key AS k FROM MATCH (a:r) WHERE a.{t}")),
    "match case": lambda db, t: marked(
        db, f"SELECT a._key AS k, CASE WHEN a.{t} THEN 1 ELSE 0 END AS c FROM MATCH (a:r)"),
    "with where": lambda db, t: sorted(r["k"] for r in rows(
        db, f"SELECT k FROM MATCH (a:r) WITH a, a._key AS k MATCH (a) WHERE a.{t}")),
    "with case": lambda db, t: marked(
        db, f"SELECT k, c FROM MATCH (a:r) WITH a, a._key AS k, CASE WHEN a.{t} THEN 1 ELSE 0 END AS c MATCH (a)"),
    "with start": lambda db, t: sorted(r["k"] for r in rows(
        db, f"SELECT z._key AS k FROM MATCH (y:r) WHERE y._key = 'a' WITH y MATCH (z:r WHERE {t})")),
    "join": lambda db, t: sorted(r["k"] for r in rows(
        db, f"SELECT x._key AS k FROM r AS x, r AS y WHERE x.{t} AND y._key = 'a'")),
    "shortest case": lambda db, t: on_shortest(db, f"SELECT CASE WHEN s.{t} THEN 1 ELSE 0 END AS c {SHORTEST}"),
    "path test": lambda db, t: on_shortest(
        db, f"SELECT length(p) AS n {SHORTEST} AND ALL(x IN nodes(p) WHERE x.{t})"),
}


@pytest.mark.parametrize("indexed", [False, True])
@pytest.mark.parametrize("road", TEST_ROADS)
@pytest.mark.parametrize("test", ["n NOT BETWEEN 2 AND 4", "n NOT BETWEEN 2.5 AND 3", "n NOT BETWEEN 'a' AND 'z'",
                                  "n NOT BETWEEN 5 AND 1", "n BETWEEN 2 AND 4"])
def test_not_between_answers_alike_on_every_road_that_reads_a_test(ranged, road, test, indexed):
    for k in "abcdefghm":
        ranged.link(f"r/{k}", f"r/{k}", "loop")
    if indexed:
        # An index answers n's ranges: it must not answer the range's outside as its inside.
        ranged.execute("CREATE INDEX ON r USING btree (n)")
    want = keys_where(ranged, "NOT (" + test.replace(" NOT ", " ") + ")" if " NOT " in test else test)
    assert TEST_ROADS[road](ranged, test) == want


def test_not_between_reads_bound_values_on_a_graph_road(ranged):
    sql = "SELECT a._key AS k FROM MATCH (a:r) WHERE a.n NOT BETWEEN $1 AND $2"
    want = keys_where(ranged, "n NOT BETWEEN 2 AND 4")
    assert sorted(r["k"] for r in rows(ranged, sql, [2, 4])) == want
    prepared = ranged.prepare(sql)
    for low, high in [(2, 4), (1, 3)]:
        got = sorted(json.loads(h.payload)["k"] for h in ranged.query_prepared(prepared, [low, high]))
        assert got == keys_where(ranged, f"n NOT BETWEEN {low} AND {high}")


def test_not_between_reads_a_declared_column_as_its_kind_on_a_graph_road():
    d = DB()
    d.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
    d.execute("INSERT INTO e (_key, ts) VALUES ('a', '2024-01-01T00:30:00Z'), ('b', '2023-12-31T22:00:00Z')")
    # 01:00+01:00 is 00:00Z: a (00:30Z) is inside, b outside.
    t = "ts NOT BETWEEN '2024-01-01T01:00:00+01:00' AND '2024-01-02T00:00:00Z'"
    assert [r["_key"] for r in rows(d, f"SELECT _key FROM e WHERE {t}")] == ["b"]
    assert [r["k"] for r in rows(d, f"SELECT a._key AS k FROM MATCH (a:e) WHERE a.{t}")] == ["b"]
    # An unlabelled hop end reads the values by its node's own table.
    for k in "ab":
        d.link(f"e/{k}", f"e/{k}", "loop")
    assert [r["k"] for r in rows(d, f"SELECT b._key AS k FROM MATCH (a:e)-[:loop]->(b) WHERE b.{t}")] == ["b"]
    assert marked(d, f"SELECT a._key AS k, CASE WHEN a.{t} THEN 1 ELSE 0 END AS c FROM MATCH (a:e)") == ["b"]


@pytest.mark.parametrize("sql, fragment", [
    ("SELECT a._key FROM MATCH (a:r) WHERE a.n NOT = 2", "NOT after a.n is not supported"),
    ("SELECT a._key FROM MATCH (a:r) WHERE a.n NOT BETWEEN 2", "AND"),
    ("SELECT a._key FROM MATCH (a:r) WHERE a.n NOT BETWEEN 2 AND [1]", "needs a numeric or text bound"),
    ("SELECT _key, CASE WHEN n NOT IN (1) THEN 1 END AS c FROM r", "NOT after n is not supported"),
])
def test_a_graph_road_still_refuses_a_not_it_does_not_read(ranged, sql, fragment):
    with pytest.raises(OSError, match=fragment):
        ranged.query(sql)


# ---- a select list of score items alone ----

@pytest.fixture
def scored():
    d = DB()
    d.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT, emb VECTOR, loc GEO, s TEXT)")
    d.execute("CREATE INDEX ON d USING bm25 (body)")
    d.execute("INSERT INTO d (_key, body, emb, loc, s) VALUES ('a', 'q q', [1, 0], [1, 0], 'hi'), "
              "('b', 'r', [0, 1], [0, 1], 'ho')")
    return d


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("sql, columns", [
    ("SELECT BM25(body, 'q') FROM d", ["_bm25_body_score"]),
    ("SELECT VECTOR_L2(emb, [0, 0]) AS dd FROM d", ["dd"]),
    ("SELECT ST_DISTANCE(loc, POINT(0 0)) AS s FROM d", ["s"]),
    ("SELECT BM25(body, 'q') AS b, VECTOR_L2(emb, [0, 0]) AS dd FROM d", ["b", "dd"]),
    ("SELECT _key, BM25(body, 'q') FROM d", ["_bm25_body_score", "_key"]),
])
def test_a_select_list_gives_its_columns_only(scored, road, sql, columns):
    if road == "view" and "_key" not in columns:
        # A view keeps rows by their key: a list without _key is refused there, as it should be.
        with pytest.raises(OSError, match="must include an 'id' \\(or '_key'\\) column"):
            hits_on_road(scored, road, sql)
        return
    hits = hits_on_road(scored, road, sql)
    assert len(hits) == 2
    # A view's rows keep their system members beside the columns the list names.
    assert [sorted(c for c in json.loads(h.payload) if road != "view" or not c.startswith("_") or c in columns)
            for h in hits] == [columns, columns]


def test_star_with_a_score_item_still_gives_the_whole_row(scored):
    row = rows(scored, "SELECT *, BM25(body, 'q') AS b FROM d")[0]
    assert {"b", "body", "emb", "s", "_key"} <= set(row)


# ---- a table aliased by its own name ----

@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("sql, want", [
    ("SELECT _key FROM p AS p WHERE p.n = 3", ["b"]),
    ("SELECT _key FROM p p WHERE p.n > 1 ORDER BY p.n DESC", ["c", "b"]),
    ("SELECT p._key FROM p AS p ORDER BY p.n", ["a", "b", "c"]),
    ("SELECT _key FROM p AS p WHERE p.n >= 3 ORDER BY p.s", ["c", "b"]),
])
def test_a_table_aliased_by_its_own_name(db, road, sql, want):
    assert [json.loads(h.payload)["_key"] for h in hits_on_road(db, road, sql)] == want


def test_a_bare_alias_is_still_refused_beside_a_table_of_its_own_name(db):
    with pytest.raises(OSError, match="p in WHERE is the table's alias"):
        db.query("SELECT _key FROM p AS p WHERE p = 1")


# ---- a distance over a column that holds no vector or shape ----

REFUSED_MEASURES = [
    ("SELECT _key FROM d ORDER BY s <-> [0, 1]", "s <-> [...] is not supported: column 's' is TEXT"),
    ("SELECT VECTOR_L2(s, [0, 1]) AS z FROM d", "VECTOR_L2(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT _key FROM d ORDER BY VECTOR_COSINE(s, [0, 1])", "VECTOR_COSINE(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT _key FROM d WHERE VECTOR_NEAR(s, [0, 1], 2)", "VECTOR_NEAR(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT _key FROM d WHERE ST_DWithin(s, POINT(0 0), 10)", "ST_DWITHIN(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT _key FROM d ORDER BY ST_DISTANCE(s, POINT(0 0))", "ST_DISTANCE(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT _key FROM d WHERE ST_DWithin(emb, POINT(0 0), 10)", "column 'emb' is VECTOR"),
    ("SELECT _key FROM d WHERE VECTOR_NEAR(loc, [0, 1], 2)", "column 'loc' is GEO"),
    ("SELECT a._key FROM MATCH (a:d) ORDER BY VECTOR_L2(a.s, [0, 1])", "VECTOR_L2(s, ...) is not supported: column 's' is TEXT"),
    ("SELECT a._key FROM MATCH (a:d) ORDER BY ST_DISTANCE(a.s, POINT(0 0))", "column 's' is TEXT"),
    ("SELECT a._key FROM MATCH (a:d) WHERE ST_DWithin(a.s, POINT(0 0), 10)", "ST_DWITHIN(a.s, ...) is not supported: column 's' is TEXT"),
]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, message", REFUSED_MEASURES)
def test_a_distance_over_a_column_of_no_vector_or_shape_is_refused_naming_it(scored, road, sql, message):
    with pytest.raises(OSError, match=message.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")
                       .replace("]", r"\]").replace(".", r"\.").replace("+", r"\+")):
        hits_on_road(scored, road, sql)


def test_the_refusal_reads_the_table_the_rows_come_from(scored):
    # Another table declaring s TEXT does not refuse a table whose s holds vectors.
    scored.execute("CREATE TABLE e (_key TEXT PRIMARY KEY, s VECTOR)")
    scored.execute("INSERT INTO e (_key, s) VALUES ('x', [0, 1]), ('y', [1, 0])")
    assert [r["_key"] for r in rows(scored, "SELECT _key FROM e WHERE VECTOR_NEAR(s, [0, 1], 1)")] == ["x"]
    assert [r["_key"] for r in rows(scored, "SELECT _key FROM e ORDER BY s <-> [0, 1]")] == ["x", "y"]
    with pytest.raises(OSError, match="column 's' is TEXT"):
        scored.query("SELECT _key FROM ALL ORDER BY s <-> [0, 1]")


def test_the_measures_the_columns_hold_still_answer(scored):
    assert [r["_key"] for r in rows(scored, "SELECT _key FROM d ORDER BY emb <-> [0, 1]")] == ["b", "a"]
    assert [r["_key"] for r in rows(scored, "SELECT _key FROM d ORDER BY ST_DISTANCE(loc, POINT(0 1))")] == ["b", "a"]


# ---- SEARCH over ALL ----

@pytest.fixture
def notes():
    d = DB()
    d.execute("CREATE TABLE notes (_key TEXT PRIMARY KEY, body TEXT)")
    d.execute("INSERT INTO notes (_key, body) VALUES ('a', 'lamp post')")
    d.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, body TEXT)")
    d.execute("CREATE INDEX ON docs USING search (body)")
    d.execute("INSERT INTO docs (_key, body) VALUES ('b', 'lamp'), ('c', 'desk')")
    return d


@pytest.mark.parametrize("run", [
    lambda d: d.query("SELECT _key FROM ALL WHERE NOT SEARCH('lamp')"),
    lambda d: d.query("SELECT _key FROM ALL WHERE SEARCH('lamp')"),
    lambda d: d.query_prepared(d.prepare("SELECT _key FROM ALL WHERE NOT SEARCH('lamp')"), []),
    lambda d: d.execute("DELETE FROM ALL WHERE NOT SEARCH('lamp')"),
    lambda d: d.execute("UPDATE ALL SET z = 1 WHERE NOT SEARCH('lamp')"),
])
def test_search_over_all_is_refused_naming_a_table_without_its_index(notes, run):
    with pytest.raises(OSError, match="notes has none: create it with CREATE INDEX ON notes USING search"):
        run(notes)
    assert sorted(r["_key"] for r in rows(notes, "SELECT _key FROM ALL")) == ["a", "b", "c"]


def test_search_over_all_reads_every_table_once_each_has_its_index(notes):
    notes.execute("CREATE INDEX ON notes USING search (body)")
    assert sorted(r["_key"] for r in rows(notes, "SELECT _key FROM ALL WHERE NOT SEARCH('lamp')")) == ["c"]
    assert sorted(r["_key"] for r in rows(notes, "SELECT _key FROM ALL WHERE SEARCH('lamp')")) == ["a", "b"]


# ---- one scalar expression reader for every select list ----

@pytest.fixture
def mixed():
    """p/b has no t, p/d a null s: what COALESCE and CONCAT_WS pass over."""
    d = DB()
    for k, s, t, n in [("a", "Ab", "Cd", 1), ("b", "X", None, 3), ("c", "Qu", "", 5), ("d", None, "T", 2.5)]:
        doc = {"_collection": "p", "_key": k, "s": s, "n": n}
        if t is not None:
            doc["t"] = t
        d.put(f"p/{k}", json.dumps(doc))
        d.link(f"p/{k}", f"p/{k}", "loop")
    return d


def over(var, expr):
    """`expr` with its members s, t, n read from the variable `var`."""
    return re.sub(r"(?<![\w'])([stn])(?![\w'])", rf"{var}.\1", expr)


def kinded(hits, column="z"):
    """Each row's value of `column` by key, as its JSON text: 1 and 1.0 and "1" differ."""
    return {k: json.dumps(v) for k, v in by_key(hits, column).items()}


def on_shortest_select(db, expr):
    sql = (f"SELECT {over('s', expr)} AS z FROM MATCH SHORTEST (s:p)-[r:loop*]->(e:p) "
           "WHERE s._key = '{k}' AND e._key = '{k}'")
    return {k: json.dumps(json.loads(db.query(sql.format(k=k))[0].payload)["z"]) for k in "abcd"}


def with_generated(db, expr):
    db.execute(f"CREATE TABLE g (_key TEXT PRIMARY KEY, s TEXT, t TEXT, n REAL, z TEXT GENERATED ALWAYS AS ({expr}))")
    for h in db.query("SELECT _key, s, t, n FROM p"):
        r = json.loads(h.payload)
        cols = [c for c in ("s", "t", "n") if r.get(c) is not None]
        db.execute(f"INSERT INTO g (_key{''.join(', ' + c for c in cols)}) VALUES "
                   f"('{r['_key']}'{''.join(', ' + json.dumps(r[c]).replace(chr(34), chr(39)) for c in cols)})")
    return kinded(db.query("SELECT _key, z FROM g"))


SCALAR_ROADS = {
    "plain": lambda db, e: kinded(db.query(f"SELECT _key, {e} AS z FROM p")),
    "prepared": lambda db, e: kinded(hits_on_road(db, "prepared", f"SELECT _key, {e} AS z FROM p")),
    "view": lambda db, e: kinded(hits_on_road(db, "view", f"SELECT _key, {e} AS z FROM p")),
    "match": lambda db, e: kinded(db.query(f"SELECT a._key AS k, {over('a', e)} AS z FROM MATCH (a:p)")),
    "with": lambda db, e: kinded(db.query(
        f"SELECT k, z FROM MATCH (a:p) WITH a, a._key AS k, {over('a', e)} AS z MATCH (a)")),
    "shortest": on_shortest_select,
}

# (expression over s, t, n; the value of z by key as JSON; whether a TEXT generated column takes it).
SCALARS = [
    ("COALESCE(s, t)", {"a": '"Ab"', "b": '"X"', "c": '"Qu"', "d": '"T"'}, True),
    ("COALESCE(t, s)", {"a": '"Cd"', "b": '"X"', "c": '""', "d": '"T"'}, True),
    ("COALESCE(n, 'x')", {"a": "1", "b": "3", "c": "5", "d": "2.5"}, False),
    ("CONCAT_WS('-', s, t)", {"a": '"Ab-Cd"', "b": '"X"', "c": '"Qu-"', "d": '"T"'}, True),
    ("s || t", {"a": '"AbCd"', "b": '"X"', "c": '"Qu"', "d": '"T"'}, True),
    ("'#' || s", {"a": '"#Ab"', "b": '"#X"', "c": '"#Qu"', "d": '"#"'}, True),
    ("UPPER(COALESCE(t, s))", {"a": '"CD"', "b": '"X"', "c": '""', "d": '"T"'}, False),
    ("LOWER(s || t)", {"a": '"abcd"', "b": '"x"', "c": '"qu"', "d": '"t"'}, True),
    ("LENGTH(CONCAT(s, t))", {"a": "4", "b": "1", "c": "2", "d": "1"}, False),
    ("CONCAT(s, n)", {"a": '"Ab1"', "b": '"X3"', "c": '"Qu5"', "d": '"2.5"'}, False),
    ("REPLACE(CONCAT_WS(' ', s, t), ' ', '_')", {"a": '"Ab_Cd"', "b": '"X"', "c": '"Qu_"', "d": '"T"'}, False),
    ("COALESCE(s, t) || '!'", {"a": '"Ab!"', "b": '"X!"', "c": '"Qu!"', "d": '"T!"'}, True),
]


@pytest.mark.parametrize("road", [*SCALAR_ROADS, "generated"])
@pytest.mark.parametrize("expr, want, generated_takes", SCALARS)
def test_a_scalar_expression_answers_alike_on_every_select_list(mixed, road, expr, want, generated_takes):
    if road == "generated":
        if not generated_takes:
            pytest.skip("a TEXT generated column holds texts of s and t")
        assert with_generated(mixed, expr) == want
        return
    assert SCALAR_ROADS[road](mixed, expr) == want


@pytest.mark.parametrize("expr", ["COALESCE(s, t)", "CONCAT_WS('-', s, t)", "s || t", "UPPER(COALESCE(t, s))"])
def test_an_unaliased_expression_is_named_by_its_call_on_every_road(mixed, expr):
    plain = list(rows(mixed, f"SELECT {expr} FROM p WHERE _key = 'a'")[0])
    graph = list(rows(mixed, f"SELECT {over('a', expr)} FROM MATCH (a:p) WHERE a._key = 'a'")[0])
    assert plain == [graph[0].replace("a.", "")]
    assert plain[0].startswith("__FUNC__")


@pytest.mark.parametrize("expr, fragment", [
    ("LOWER(NOSUCH(s))", "NOSUCH(...) is not supported as a function's argument"),
    ("COALESCE(s, SUM(n))", "SUM(...) is not supported as a function's argument"),
    ("COALESCE()", "COALESCE() of no argument is not supported"),
    ("CONCAT_WS(s, t)", "string literal"),
    ("SUBSTRING(COALESCE(s, t), 1.5, 2)", "SUBSTRING start/length must be whole numbers"),
    ("UPPER(DATE_TRUNC('decade', s))", "DATE_TRUNC unit 'decade' is unknown"),
    ("REPLACE(s, t, 'x')", "string literal"),
])
@pytest.mark.parametrize("road", ["plain", "match", "with"])
def test_an_expression_is_refused_alike_on_every_select_list(mixed, road, expr, fragment):
    with pytest.raises(OSError, match=re.escape(fragment)):
        SCALAR_ROADS[road](mixed, expr)


def test_a_bound_value_in_an_expression_names_its_column_as_written(mixed):
    got = rows(mixed, "SELECT COALESCE(t, $1) FROM p WHERE _key = 'b'", ["none"])
    assert got == [{"__FUNC__COALESCE__t__$1": "none"}]
    got = rows(mixed, "SELECT COALESCE(a.t, $1) FROM MATCH (a:p) WHERE a._key = 'b'", ["none"])
    assert got == [{"__FUNC__COALESCE__a.t__$1": "none"}]
