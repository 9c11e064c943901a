"""Readings of the select list and WHERE that one spelling took and another refused: integer
arithmetic in a WITH column stays an integer, a minus sign in SUM's argument, a bound $n where
the quoted text is taken, a FROM alias inside functions, and BM25_NORM in WHERE."""
import json

import pytest

from helpers import open_road, rows


def prepared(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), params or [])]


READS = [rows, prepared]
OPENS = ["memory", "paged"]


def linked(db):
    for k, n in [("a", 5), ("b", 2)]:
        db.put("p/" + k, json.dumps({"_collection": "p", "n": n, "s": "Hello" if k == "a" else "x"}))
    db.link("p/a", "p/b", "k")
    db.link("p/b", "p/a", "k")


WITH = "FROM MATCH (a:p) WITH a, {e} AS d MATCH (a)-[:k]->(c)"


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
@pytest.mark.parametrize("expr,want", [("a.n - 1", {"a": 4, "b": 1}), ("-a.n", {"a": -5, "b": -2}),
                                       ("a.n * 2", {"a": 10, "b": 4}), ("a.n / 2", {"a": 2.5, "b": 1.0})])
def test_integer_arithmetic_in_a_with_column_is_an_integer(tmp_path, opened, read, expr, want):
    db = open_road(opened, tmp_path, linked)
    got = {r["a._key"]: r["d"] for r in read(db, "SELECT a._key, d " + WITH.format(e=expr))}
    assert got == want
    assert all(type(got[k]) is type(want[k]) for k in want)
    total = read(db, "SELECT SUM(d) AS t " + WITH.format(e=expr))[0]["t"]
    assert total == sum(want.values()) and type(total) is type(sum(want.values()))


@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
@pytest.mark.parametrize("arg,want", [("-a.n", -7), ("0 - a.n", -7), ("-a.n + 1", -5), ("a.n * -1", -7),
                                      ("-(a.n - 1)", -5), ("-a.n / 2", -3.5)])
def test_a_minus_sign_in_sum_is_taken(read, arg, want):
    db = open_road("memory", None, linked)
    got = read(db, f"SELECT SUM({arg}) AS t FROM MATCH (a:p)")[0]["t"]
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
@pytest.mark.parametrize("item,want", [("a.s || $1", "Hello!"), ("COALESCE(a.nosuch, $1)", "!"),
                                       ("CONCAT(a.s, $1)", "Hello!"), ("LOWER(a.s || $1)", "hello!"),
                                       ("CONCAT_WS($1, a.s, a.s)", "Hello!Hello")])
def test_a_bound_value_is_taken_where_the_text_is(read, item, want):
    db = open_road("memory", None, linked)
    got = read(db, f"SELECT a._key, {item} AS c FROM MATCH (a:p) WHERE a._key = 'a'", ["!"])
    assert got == [{"a._key": "a", "c": want}]
    with_literal = item.replace("$1", "'!'")
    assert rows(db, f"SELECT a._key, {with_literal} AS c FROM MATCH (a:p) WHERE a._key = 'a'") == got


@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
def test_a_bound_number_in_a_text_expression_is_read_as_the_plain_road_reads_it(read):
    db = open_road("memory", None, linked)
    got = read(db, "SELECT a._key, a.s || $1 AS c FROM MATCH (a:p) WHERE a._key = 'a'", [5])
    assert got == [{"a._key": "a", "c": "Hello5"}]


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
@pytest.mark.parametrize("aliased,bare", [
    ("SELECT SUM(x.n) AS t FROM p AS x", "SELECT SUM(n) AS t FROM p"),
    ("SELECT COUNT(DISTINCT x.s) AS t FROM p AS x", "SELECT COUNT(DISTINCT s) AS t FROM p"),
    ("SELECT _key, UPPER(x.s) FROM p x ORDER BY _key", "SELECT _key, UPPER(s) FROM p ORDER BY _key"),
    ("SELECT _key, CASE WHEN x.n > 1 THEN 'y' ELSE 'n' END AS c FROM p AS x ORDER BY x._key",
     "SELECT _key, CASE WHEN n > 1 THEN 'y' ELSE 'n' END AS c FROM p ORDER BY _key"),
    ("SELECT x.s, COUNT(*) AS c FROM p AS x GROUP BY x.s HAVING SUM(x.n) > 0 ORDER BY x.s",
     "SELECT s, COUNT(*) AS c FROM p GROUP BY s HAVING SUM(n) > 0 ORDER BY s"),
])
def test_a_from_alias_is_read_inside_functions(tmp_path, opened, read, aliased, bare):
    db = open_road(opened, tmp_path, linked)
    want = read(db, bare)
    assert want and read(db, aliased) == want


def test_the_table_name_under_an_alias_is_still_refused_inside_a_function():
    db = open_road("memory", None, linked)
    with pytest.raises(Exception):
        rows(db, "SELECT SUM(p.n) AS t FROM p AS x")
    with pytest.raises(Exception, match="unknown qualifier p"):
        rows(db, "SELECT p.s FROM p AS x")


def bodies(db):
    for k, body in [("e", "graph db"), ("f", "other"), ("g", "graph graph graph")]:
        db.put("p/" + k, json.dumps({"_collection": "p", "body": body}))
    db.execute("CREATE INDEX b ON p USING bm25 (body)")


@pytest.mark.parametrize("opened", OPENS)
@pytest.mark.parametrize("read", READS, ids=["plain", "prepared"])
@pytest.mark.parametrize("op,t,k", [(">", 0.1, ""), (">=", 0.0, ""), (">", 0.5, ", 0.5"), (">", 0.99, ""),
                                    (">", 1.0, ""), (">", -1.0, "")])
def test_bm25_norm_in_where_keeps_what_the_column_shows(tmp_path, opened, read, op, t, k):
    db = open_road(opened, tmp_path, bodies)
    shown = rows(db, f"SELECT _key, BM25_NORM(body, 'graph'{k}) AS x FROM p")
    cmp = (lambda x: x > t) if op == ">" else (lambda x: x >= t)
    want = sorted(r["_key"] for r in shown if r.get("x") is not None and cmp(r["x"]))
    # A document without the word is no hit of the filter, as with BM25(...) > t.
    raw_kept = {r["_key"] for r in rows(db, "SELECT _key FROM p WHERE BM25(body, 'graph') > -1")}
    want = [w for w in want if w in raw_kept]
    got = sorted(r["_key"] for r in read(db, f"SELECT _key FROM p WHERE BM25_NORM(body, 'graph'{k}) {op} {t}"))
    assert got == want
