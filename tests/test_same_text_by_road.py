"""One text, one reading on every road: a constant inside CONCAT, a double-quoted word, a date
that does not exist, a function a MATCH select does not take, the empty member name, and a bound
str that is no UTF-8 each mean the same (or are refused in the same words) wherever they stand."""
import json
import re
import uuid

import pytest
from quendal import DB

from helpers import open_road, rows


def the_value(row):
    """The one column of a row that is not a key."""
    rest = {c: v for c, v in row.items() if c not in ("_key", "a._key", "k")}
    assert len(rest) == 1, row
    return next(iter(rest.values()))


def values(db, sql, params=None):
    return [the_value(r) for r in rows(db, sql, params)]


def one_node(db, **fields):
    db.put("p/a", json.dumps({"_collection": "p", **fields}))
    db.link("p/a", "p/a", "k")


# ---- constants inside a text expression -------------------------------------------------

CONCAT_ROADS = {
    "plain": "SELECT CONCAT(s, {c}) FROM p",
    "match": "SELECT a._key, CONCAT(a.s, {c}) FROM MATCH (a:p)",
    "pipe": "SELECT a._key, a.s || {c} AS c FROM MATCH (a:p)",
    "with": "SELECT a._key, d FROM MATCH (a:p) WITH a, CONCAT(a.s, {c}) AS d MATCH (a)-[:k]->(z)",
    "lower": "SELECT a._key, LOWER(CONCAT(a.s, {c})) AS c FROM MATCH (a:p)",
}
CONCAT_ROADS["leading constant"] = "SELECT a._key, {c} || a.s AS c FROM MATCH (a:p)"
CONCAT_ROADS["leading constant, WITH"] = (
    "SELECT a._key, d FROM MATCH (a:p) WITH a, {c} || a.s AS d MATCH (a)-[:k]->(z)")
# (constant, bound values, the text it adds)
CONCAT_CASES = [
    ("1", None, "1"),
    ("5.0", None, "5.0"),
    ("-2", None, "-2"),
    ("TRUE", None, "true"),
    ("NULL", None, ""),
    ("$1", [7], "7"),
    ("$1", [True], "true"),
    ("'!'", None, "!"),
]


@pytest.mark.parametrize("road", CONCAT_ROADS)
@pytest.mark.parametrize("constant, params, text", CONCAT_CASES)
def test_a_constant_in_concat_is_read_alike_on_every_road(road, constant, params, text):
    db = DB()
    one_node(db, s="x")
    want = text + "x" if road.startswith("leading") else "x" + text
    assert values(db, CONCAT_ROADS[road].format(c=constant), params) == [want]


# ---- a double-quoted word names a member ------------------------------------------------

DOC = {"s": "Hello", "month": "year", "l": "e", "x": "E", "t": "T", "ts": "2024-03-05T10:00:00Z"}

# Where a function takes a text, a double-quoted word is no text: it is refused, naming it.
QUOTED_REFUSED = {
    "DATE_TRUNC unit": 'SELECT DATE_TRUNC("month", ts) FROM p',
    "REPLACE pattern": 'SELECT REPLACE(s, "l", "x") FROM p',
    "MATCH CONCAT_WS separator": 'SELECT a._key, CONCAT_WS("l", a.s, a.s) FROM MATCH (a:p)',
    "MATCH CONCAT part": 'SELECT a._key, CONCAT(a.s, "t") FROM MATCH (a:p)',
    "MATCH || part": 'SELECT a._key, a.s || "t" AS c FROM MATCH (a:p)',
    "WITH column": 'SELECT a._key, d FROM MATCH (a:p) WITH a, CONCAT(a.s, "t") AS d MATCH (a)-[:k]->(z)',
}


@pytest.mark.parametrize("road", QUOTED_REFUSED)
def test_a_double_quoted_word_where_a_text_is_taken_is_refused(road):
    db = DB()
    one_node(db, **DOC)
    with pytest.raises(OSError, match="double-quoted name, which reads a member"):
        db.query(QUOTED_REFUSED[road])


# A WITH function item without AS was taken under a name no later stage could write.
@pytest.mark.parametrize("item", ["LOWER(a.s)", "a.s || '!'", "CASE WHEN a.s = 'x' THEN 1 ELSE 0 END", "NOW()",
                                  "AGE_DAYS(a.ts)"])
def test_a_with_function_item_needs_a_name(item):
    db = DB()
    one_node(db, s="x", ts="2024-01-01")
    with pytest.raises(OSError, match="a WITH item that is a function, CASE or \\|\\| needs a name"):
        db.query(f"SELECT a._key FROM MATCH (a:p) WITH a, {item} MATCH (a)-[:k]->(z)")
    named = db.query(f"SELECT a._key, d FROM MATCH (a:p) WITH a, {item} AS d MATCH (a)-[:k]->(z)")
    assert len(named) == 1


# A constant argument: taken by the plain select list, refused in words (not at a stray token) here.
@pytest.mark.parametrize("road", ["match", "with"])
@pytest.mark.parametrize("fn", ["AGE_DAYS", "AGE_HOURS"])
@pytest.mark.parametrize("arg, params", [("'2024-01-01'", None), ("7", None), ("$1", ["2024-01-01"])])
def test_an_age_of_a_constant_is_refused_in_words_on_the_graph_roads(road, fn, arg, params):
    db = DB()
    one_node(db, s="x")
    sql = {"match": f"SELECT a._key, {fn}({arg}) AS d FROM MATCH (a:p)",
           "with": f"SELECT a._key, d FROM MATCH (a:p) WITH a, {fn}({arg}) AS d MATCH (a)-[:k]->(z)"}[road]
    with pytest.raises(OSError, match=fn + " of a constant is not supported in a MATCH select or a WITH column"):
        db.query(sql, params) if params else db.query(sql)


# Only = was refused in words; the other operators at a bare "expected =".
@pytest.mark.parametrize("test, written", [("a.n > 0", ">"), ("a.n <> 5", "!="), ("a.n <= 5", "<="),
                                           ("a.n BETWEEN 0 AND 9", "BETWEEN"), ("a.s ILIKE 'x'", "ILIKE")])
def test_a_member_comparison_in_a_shortest_path_where_is_refused_in_words(test, written):
    db = DB()
    one_node(db, s="x", n=1)
    with pytest.raises(OSError, match=re.escape(f"a comparison other than = ({test.split()[0]} {written} ...) is "
                                                "not supported in a shortest-path WHERE")):
        db.query("SELECT length(r) AS l FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key = 'a' AND "
                 f"b._key = 'a' AND {test}")


def test_the_refusal_of_a_double_quoted_text_advises_a_text_that_reads():
    # It advised 'it's', itself an unclosed quote.
    db = DB()
    one_node(db, s="x")
    with pytest.raises(OSError, match=re.escape("write 'it''s' for the text")):
        db.execute('UPDATE p SET s = "it\'s"')
    db.execute("UPDATE p SET s = 'it''s'")
    assert values(db, "SELECT s FROM p") == ["it's"]


@pytest.mark.parametrize("sql, want", [
    ('SELECT UPPER("l") FROM p', "E"),
    ('SELECT CONCAT(s, "t") FROM p', "HelloT"),
    ('SELECT "month" AS m FROM p', "year"),
    ("SELECT a._key, CONCAT(a.s, a.\"t\") FROM MATCH (a:p)", "HelloT"),
])
def test_a_double_quoted_word_where_a_member_is_taken_reads_it(sql, want):
    db = DB()
    one_node(db, **DOC)
    assert values(db, sql) == [want]


WRITES_WITH_QUOTED_VALUE = {
    "UPDATE SET": 'UPDATE t SET n = "s"',
    "UPDATE SET WHERE": "UPDATE t SET n = \"s\" WHERE _key = 'a'",
    "INSERT VALUES": "INSERT INTO t (_key, n) VALUES ('b', \"s\")",
}


@pytest.mark.parametrize("open_", ["memory", "live"])
@pytest.mark.parametrize("write", WRITES_WITH_QUOTED_VALUE)
def test_a_double_quoted_value_in_a_write_is_refused_and_changes_nothing(tmp_path, open_, write):
    db = open_road(open_, tmp_path, lambda db: db.execute("INSERT INTO t (_key, n, s) VALUES ('a', 1, 'zz')"))
    with pytest.raises(OSError, match='"s" is a double-quoted name'):
        db.execute(WRITES_WITH_QUOTED_VALUE[write])
    assert rows(db, "SELECT _key, n FROM t") == [{"_key": "a", "n": 1}]


@pytest.mark.parametrize("road", ["insert", "where", "bound", "default"])
def test_a_quote_written_twice_is_one_quote_of_the_text(road):
    db = DB()
    if road == "default":
        db.execute(f"CREATE TABLE t (_key TEXT, n TEXT DEFAULT UUIDV5('{uuid.NAMESPACE_DNS}', 'it''s'))")
        db.execute("INSERT INTO t (_key) VALUES ('a')")
        assert json.loads(db.get("t/a"))["n"] == str(uuid.uuid5(uuid.NAMESPACE_DNS, "it's"))
        return
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 'it''s')")
    if road == "insert":
        assert json.loads(db.get("t/a"))["n"] == "it's"
    elif road == "where":
        assert values(db, "SELECT _key, n FROM t WHERE n = 'it''s'") == ["it's"]
    else:
        assert values(db, "SELECT _key, n FROM t WHERE n = $1", ["it's"]) == ["it's"]


# ---- a date that does not exist -----------------------------------------------------------

AGE_ROADS = {
    "plain": "SELECT _key, AGE_DAYS(t) FROM p",
    "match": "SELECT a._key, AGE_DAYS(a.t) FROM MATCH (a:p)",
    "with": "SELECT a._key, d FROM MATCH (a:p) WITH a, AGE_DAYS(a.t) AS d MATCH (a)-[:k]->(z)",
}
HOURS_ROADS = {
    "plain": "SELECT _key, AGE_HOURS(t) FROM p",
    "match": "SELECT a._key, AGE_HOURS(a.t) FROM MATCH (a:p)",
    "with": "SELECT a._key, d FROM MATCH (a:p) WITH a, AGE_HOURS(a.t) AS d MATCH (a)-[:k]->(z)",
}
DATES = {"feb30": "2024-02-30", "m13": "2024-13-01", "d32": "2024-01-32", "feb29_2023": "2023-02-29",
         "unpadded": "2024-1-5", "ok": "2024-03-01", "junk": "soon"}
NO_DATE = {"feb30", "m13", "d32", "feb29_2023", "junk"}


def dated(db):
    for k, t in DATES.items():
        db.put("p/" + k, json.dumps({"_collection": "p", "t": t}))
        db.link("p/" + k, "p/" + k, "k")


@pytest.mark.parametrize("open_", ["memory", "reopen", "read_only"])
@pytest.mark.parametrize("roads", [AGE_ROADS, HOURS_ROADS], ids=["days", "hours"])
def test_a_date_that_does_not_exist_is_no_time_on_every_road(tmp_path, open_, roads):
    db = open_road(open_, tmp_path, dated)
    by_road = {}
    for road, sql in roads.items():
        got = {}
        for r in rows(db, sql):
            k = r.get("_key", r.get("a._key"))
            got[k] = the_value(r)
        by_road[road] = got
    assert by_road["match"] == by_road["plain"] and by_road["with"] == by_road["plain"], by_road
    assert {k for k, v in by_road["plain"].items() if v is None} == NO_DATE


# ---- a member function on the MATCH select ------------------------------------------------

@pytest.mark.parametrize("fn", ["LENGTH", "UPPER", "TRIM", "NODES"])
@pytest.mark.parametrize("road", ["match", "with"])
def test_a_member_function_reads_on_the_match_select_as_on_the_plain_one(fn, road):
    db = DB()
    one_node(db, s=" Hi ")
    sql = {"match": f"SELECT {fn}(a.s) AS d FROM MATCH (a:p)",
           "with": f"SELECT d FROM MATCH (a:p) WITH a, {fn}(a.s) AS d MATCH (a)"}[road]
    if fn == "NODES":  # a path's function, of no member
        with pytest.raises(OSError, match=rf"{fn}\(\.\.\.\) is not supported in the select list of a MATCH"):
            db.query(sql)
        return
    assert rows(db, sql) == rows(db, f"SELECT {fn}(s) AS d FROM p")


@pytest.mark.parametrize("sql, words", [
    ("SELECT _key FROM p WHERE SEARCH_SCORE('hi') > 0", r"SEARCH_SCORE\(\.\.\.\) is not supported in a WHERE"),
    ("SELECT _key FROM p WHERE LENGTH(s) > 0", r"LENGTH\(\.\.\.\) is not supported in a WHERE"),
    ("SELECT a._key FROM MATCH (a:p) WHERE SEARCH_SCORE('hi') > 0",
     r"SEARCH_SCORE\(\.\.\.\) is not supported in a MATCH WHERE"),
    ("SELECT a._key, COUNT(*) AS c FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key = 'a' AND b._key = 'a' "
     "GROUP BY a._key", "GROUP BY is not supported in a shortest-path select"),
])
def test_a_form_a_road_lacks_is_refused_by_its_name(sql, words):
    db = DB()
    one_node(db, s="Hi", n=1)
    db.execute("CREATE INDEX s ON p USING search (s)")
    with pytest.raises(OSError, match=words):
        db.query(sql)


FORM_ROADS = {
    "plain": "SELECT _key, {f} AS c FROM p",
    "match": "SELECT a._key, {f} AS c FROM MATCH (a:p)",
    "with": "SELECT a._key, c FROM MATCH (a:p) WITH a, {f} AS c MATCH (a)-[:k]->(z)",
    "generated": "CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, c TEXT GENERATED ALWAYS AS ({f}))",
}


# A form every road that reads it refuses in one wording (a CASE is no generated column's form).
@pytest.mark.parametrize("road", FORM_ROADS)
@pytest.mark.parametrize("form, words", [
    ("CASE ELSE 'x' END", "CASE requires at least one WHEN branch"),
    ("CONCAT()", r"CONCAT\(\) of no argument is not supported"),
    ("COALESCE()", r"COALESCE\(\) of no argument is not supported"),
])
def test_a_form_of_no_test_or_no_argument_is_refused_on_every_road(road, form, words):
    if road == "generated" and form.startswith("CASE"):
        words = "CASE is not supported in a generated column"
    db = DB()
    one_node(db, s="x")
    sql = FORM_ROADS[road].format(f=form)
    if road == "plain" and form == "CONCAT()":
        sql = "SELECT _key, CONCAT() FROM p"  # the plain road's function column takes no alias
    with pytest.raises(OSError, match=words):
        db.execute(sql) if road == "generated" else db.query(sql)


@pytest.mark.parametrize("expr, words", [
    ("n + n", r"arithmetic \(\+\)"),
    ("AGE_HOURS(n)", r"AGE_HOURS\(\.\.\.\)"),
])
def test_a_form_a_generated_column_lacks_is_refused_in_words(expr, words):
    db = DB()
    with pytest.raises(OSError, match=words + " is not supported in a generated column"):
        db.execute(f"CREATE TABLE t (_key TEXT PRIMARY KEY, n TEXT, g TEXT GENERATED ALWAYS AS ({expr}))")


# ---- the empty member name --------------------------------------------------------------

EMPTY_NAME_WRITES = {
    "put": lambda db: db.put("p/b", '{"_collection":"p","":1}'),
    "put nested text": lambda db: db.put("p/b", '{"_collection":"p","x":"\\u0041","":1}'),
    "put_many first": lambda db: db.put_many([("p/b", '{"_collection":"p","":1}'), ("p/c", '{"_collection":"p"}')]),
    "put_many last": lambda db: db.put_many([("p/c", '{"_collection":"p"}'), ("p/b", '{"_collection":"p","":1}')]),
    "INSERT": lambda db: db.execute("INSERT INTO p (_key, \"\") VALUES ('b', 1)"),
    "UPDATE": lambda db: db.execute("UPDATE p SET \"\" = 1"),
    "link_meta": lambda db: db.link_meta("p/a", "p/a", "e", '{"":1}'),
}


@pytest.mark.parametrize("write", EMPTY_NAME_WRITES)
def test_the_empty_member_name_is_refused_by_every_write(tmp_path, write):
    db = DB(str(tmp_path / "db"))
    db.put("p/a", '{"_collection":"p","n":1}')
    with pytest.raises(OSError, match="field name '' is empty"):
        EMPTY_NAME_WRITES[write](db)
    db.close()
    for open_ in ["path", "read_only"]:
        again = {"path": DB, "read_only": DB.open_read_only}[open_](str(tmp_path / "db"))
        assert rows(again, "SELECT _key, n FROM p") == [{"_key": "a", "n": 1}]
        assert again.get("p/b") is None and again.get("p/c") is None
        assert rows(again, "SELECT a._key FROM MATCH (a:p)-[:e]->(b)") == []
        again.close()


def test_a_table_put_without_empty_names_still_makes_a_view():
    db = DB()
    with pytest.raises(OSError, match="field name '' is empty"):
        db.put("p/a", '{"_collection":"p","":1}')
    db.put("p/a", '{"_collection":"p","n":1}')
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM p")


# ---- a bound str that is no UTF-8 --------------------------------------------------------

LONE = "\ud800"
BIND_ROADS = {
    "query $2": (lambda db: db.query("SELECT _key FROM t WHERE c = $2", [1, LONE]), "$2"),
    "execute $1": (lambda db: db.execute("INSERT INTO t (_key, c) VALUES ('b', $1)", [LONE]), "$1"),
    "prepared $1": (lambda db: db.query_prepared(db.prepare("SELECT _key FROM t WHERE c = $1"), [LONE]), "$1"),
}


@pytest.mark.parametrize("road", BIND_ROADS)
def test_a_lone_surrogate_bound_names_its_parameter(road):
    db = DB()
    db.put("t/a", '{"_collection":"t","c":"x"}')
    call, param = BIND_ROADS[road]
    with pytest.raises(UnicodeEncodeError) as err:
        call(db)
    assert f"parameter {param}: surrogates not allowed" in str(err.value)
    assert rows(db, "SELECT _key FROM t") == [{"_key": "a"}]
