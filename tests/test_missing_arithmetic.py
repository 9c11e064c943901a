"""Arithmetic over a member a document lacks (or holds as no number) has no value: a WITH
column is null, a score column is null and an ORDER BY score puts the row last in either
direction, as the aggregates and vector leaves already do, never a number made up by reading
the member as 0."""
import json

import pytest

from quendal import DB

from helpers import rows


@pytest.fixture
def people():
    db = DB()
    db.put("p/x", json.dumps({"_collection": "p", "age": 3}))
    db.put("p/y", json.dumps({"_collection": "p"}))
    db.put("p/z", json.dumps({"_collection": "p", "age": "old"}))
    yield db
    db.close()


@pytest.mark.parametrize("expr, want", [
    ("p.age + 1", 4.0),
    ("2 * p.age", 6.0),
    ("p.age - 1", 2.0),
    ("p.age / 3", 1.0),
    ("p.age * p.age", 9.0),
])
def test_a_with_column_over_a_missing_member_is_null(people, expr, want):
    sql = f"SELECT p._key AS k, d FROM MATCH (p:p) WITH p, {expr} AS d MATCH (p)"
    expected = {"x": want, "y": None, "z": None}
    assert {r["k"]: r["d"] for r in rows(people, sql)} == expected
    assert {json.loads(h.payload)["k"]: json.loads(h.payload)["d"]
            for h in people.query_prepared(people.prepare(sql), [])} == expected


def test_a_sum_over_a_with_column_agrees_with_the_sum_of_the_expression(people):
    staged = rows(people, "SELECT SUM(d) AS s FROM MATCH (p:p) WITH p, p.age + 1 AS d MATCH (p)")
    direct = rows(people, "SELECT SUM(p.age + 1) AS s FROM MATCH (p:p)")
    assert staged == direct == [{"s": 4.0}]


@pytest.fixture
def scored():
    db = DB()
    for key, n in [("a", 5), ("b", None), ("c", 1), ("d", "x")]:
        doc = {"_collection": "d"} if n is None else {"_collection": "d", "n": n}
        db.put(f"d/{key}", json.dumps(doc))
        db.put_vector(f"d/{key}", "emb", [1, 0])
    yield db
    db.close()


@pytest.mark.parametrize("order, ascending", [
    ("VECTOR_L2(emb, [1, 0]) + n ASC", ["c", "a"]),
    ("VECTOR_L2(emb, [1, 0]) + n DESC", ["a", "c"]),
    ("n * 2 ASC", ["c", "a"]),
    ("n * 2 DESC", ["a", "c"]),
    ("VECTOR_DOT(emb, [1, 0]) - n ASC", ["a", "c"]),
])
def test_an_order_by_score_puts_rows_without_a_value_last(scored, order, ascending):
    got = [r["_key"] for r in rows(scored, f"SELECT _key FROM d ORDER BY {order}")]
    assert got[:2] == ascending and sorted(got[2:]) == ["b", "d"]
    top = [r["_key"] for r in rows(scored, f"SELECT _key FROM d ORDER BY {order} LIMIT 1")]
    assert top == ascending[:1]
    prepared = scored.query_prepared(scored.prepare(f"SELECT _key FROM d ORDER BY {order}"), [])
    assert [json.loads(h.payload)["_key"] for h in prepared] == got


def test_a_score_column_over_a_missing_member_is_null(scored):
    got = {r["_key"]: r["s"] for r in rows(scored, "SELECT _key, VECTOR_L2(emb, [1, 0]) + n AS s FROM d")}
    assert got == {"a": 5.0, "b": None, "c": 1.0, "d": None}


@pytest.fixture
def quotients():
    """x / y is 6 / 0 (no value), 4 / 2 and 8 / 4; edges weigh 0 and 2."""
    db = DB()
    for key, x, y in [("a", 6, 0), ("b", 4, 2), ("c", 8, 4)]:
        db.put(f"r/{key}", json.dumps({"_collection": "r", "x": x, "y": y}))
        db.put_vector(f"r/{key}", "emb", [1, 0])
    db.link_meta("r/a", "r/b", "e", json.dumps({"w": 0}))
    db.link_meta("r/b", "r/c", "e", json.dumps({"w": 2}))
    yield db
    db.close()


# A quotient by zero has no value, as arithmetic over a missing member has none: aggregates
# pass it over (AVG 2.0, not 1.33; MIN 2.0, not 0) and a column shows null.
@pytest.mark.parametrize("sql, want", [
    ("SELECT AVG(r.x / r.y) AS a, MIN(r.x / r.y) AS lo, MAX(r.x / r.y) AS hi FROM MATCH (r:r)",
     [{"a": 2.0, "lo": 2.0, "hi": 2.0}]),
    ("SELECT AVG(d) AS a, MIN(d) AS lo FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r)", [{"a": 2.0, "lo": 2.0}]),
    ("SELECT r._key AS k, d FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r) ORDER BY k",
     [{"k": "a", "d": None}, {"k": "b", "d": 2.0}, {"k": "c", "d": 2.0}]),
    ("SELECT AVG(e.w / e.w) AS q FROM MATCH (a:r)-[e:e]->(b)", [{"q": 1.0}]),
    ("SELECT _key, VECTOR_DOT(emb, [1, 0]) * x / y AS s FROM r",
     [{"_key": "a", "s": None}, {"_key": "b", "s": 2.0}, {"_key": "c", "s": 2.0}]),
])
def test_a_quotient_by_zero_has_no_value(quotients, sql, want):
    assert rows(quotients, sql) == want
    assert [json.loads(h.payload) for h in quotients.query_prepared(quotients.prepare(sql), [])] == want


@pytest.mark.parametrize("order", ["x / y", "x / y ASC", "x / y DESC", "VECTOR_DOT(emb, [1, 0]) * x / y DESC"])
def test_an_order_by_a_quotient_by_zero_puts_the_row_last(quotients, order):
    got = [r["_key"] for r in rows(quotients, f"SELECT _key FROM r ORDER BY {order}")]
    assert got[-1] == "a" and sorted(got[:2]) == ["b", "c"]
    got = [r["_key"] for r in rows(quotients, f"SELECT _key FROM r ORDER BY {order} LIMIT 1")]
    assert got != ["a"]


def on_road(db, road, sql):
    hits = db.query(sql) if road == "query" else db.query_prepared(db.prepare(sql), [])
    return [json.loads(h.payload) for h in hits]


# COUNT of a WITH value column counts the rows where it has a value, as COUNT(v.f) counts a
# member's; COUNT of a node variable counts rows.
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", [
    ("SELECT COUNT(d) AS n FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r)", [{"n": 2}]),
    ("SELECT COUNT(d) AS n, COUNT(r) AS m, COUNT(*) AS k FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r)",
     [{"n": 2, "m": 3, "k": 3}]),
    ("SELECT COUNT(d) AS n FROM MATCH (r:r) WITH r, r.nope AS d MATCH (r)", [{"n": 0}]),
    ("SELECT COUNT(d) AS n FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r)-[:e]->(s:r)", [{"n": 1}]),
    ("SELECT r.y AS y, COUNT(d) AS n FROM MATCH (r:r) WITH r, r.x / r.y AS d MATCH (r) GROUP BY r.y ORDER BY y",
     [{"y": 0, "n": 0}, {"y": 2, "n": 1}, {"y": 4, "n": 1}]),
    ("SELECT COUNT(d) AS n FROM MATCH (r:r) WHERE r.x > 100 WITH r, r.x AS d MATCH (r)", [{"n": 0}]),
])
def test_count_of_a_with_column_counts_its_values(quotients, road, sql, want):
    assert on_road(quotients, road, sql) == want


@pytest.fixture
def kinds():
    """x / y: a quotient by zero, 2, 3, then a missing x, a null x and a text x."""
    db = DB()
    for key, doc in [("a", {"x": 6, "y": 0}), ("b", {"x": 4, "y": 2}), ("c", {"x": 9, "y": 3}), ("m", {"y": 1}),
                     ("n", {"x": None, "y": 1}), ("s", {"x": "txt", "y": 1})]:
        db.put(f"r/{key}", json.dumps({"_collection": "r", **doc}))
    yield db
    db.close()


SORT_ROADS = {
    "plain": "SELECT _key AS k FROM r ORDER BY {plain} {dir}",
    "with": "SELECT r._key AS k, d FROM MATCH (r:r) WITH r, {with} AS d MATCH (r) ORDER BY d {dir}",
    "with carried": "SELECT r._key AS k, e FROM MATCH (r:r) WITH r, {with} AS d MATCH (r) WITH r, d AS e MATCH (r) "
                    "ORDER BY e {dir}",
}


# One expression sorts alike on every road: arithmetic without a value (a quotient by zero, a
# missing, null or text operand) last in either direction; a member itself by kind, missing
# and null first ascending. "-" stands for a row of the group whose order among itself is free.
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("form", SORT_ROADS)
@pytest.mark.parametrize("plain, with_, direction, want", [
    ("x / y", "r.x / r.y", "ASC", "b c - - - -"),
    ("x / y", "r.x / r.y", "DESC", "c b - - - -"),
    ("x * 2", "r.x * 2", "ASC", "b a c - - -"),
    ("x * 2", "r.x * 2", "DESC", "c a b - - -"),
    ("x", "r.x", "ASC", "- - b a c s"),
    ("x", "r.x", "DESC", "s c a b - -"),
])
def test_an_expression_sorts_alike_on_every_road(kinds, road, form, plain, with_, direction, want):
    sql = SORT_ROADS[form].format(plain=plain, dir=direction, **{"with": with_})
    got = [r["k"] for r in on_road(kinds, road, sql)]
    free = {"x / y": "amns", "x * 2": "mns", "x": "mn"}[plain]
    assert " ".join("-" if k in free else k for k in got) == want


@pytest.fixture
def huge():
    """n * m is 3e308 (past the float range), 15 and 3."""
    db = DB()
    for key, n in [("a", 1e308), ("b", 5.0), ("c", 1.0)]:
        db.put(f"t/{key}", json.dumps({"_collection": "t", "n": n, "m": 3}))
        db.put_vector(f"t/{key}", "emb", [1, 0])
    yield db
    db.close()


OVERFLOW_SORTS = {
    "plain": "SELECT _key AS k FROM t ORDER BY {plain} {dir}",
    "plain limit": "SELECT _key AS k FROM t ORDER BY {plain} {dir} LIMIT 3",
    "score": "SELECT _key AS k FROM t ORDER BY VECTOR_DOT(emb, [1, 0]) * {plain} {dir}",
    "with": "SELECT a._key AS k, c FROM MATCH (a:t) WITH a, {with} AS c MATCH (a) ORDER BY c {dir}",
}


# A step whose result lies past the float range has no value, as a quotient by zero has none:
# every ORDER BY puts the row last in either direction, also where the whole expression's
# true value is finite (n * 3 - n * 2 is 1e308, but its first step has no value).
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("form", OVERFLOW_SORTS)
@pytest.mark.parametrize("plain, with_", [("n * 3", "a.n * a.m"), ("n + n", "a.n + a.n"),
                                          ("n * 3 - n * 2", "a.n * a.m - a.n * 2")])
@pytest.mark.parametrize("direction, want", [("ASC", ["c", "b", "a"]), ("DESC", ["b", "c", "a"])])
def test_arithmetic_past_the_float_range_sorts_last_on_every_road(huge, road, form, plain, with_, direction, want):
    sql = OVERFLOW_SORTS[form].format(plain=plain, dir=direction, **{"with": with_})
    assert [r["k"] for r in on_road(huge, road, sql)] == want


# It has no value where it is shown, and the aggregates pass it over (SUM 18.0 of 15 and 3),
# as they pass a quotient by zero; SUM over values a float holds, past the range only in the
# sum, stays refused.
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", [
    ("SELECT a._key AS k, c FROM MATCH (a:t) WITH a, a.n * a.m AS c MATCH (a) ORDER BY k",
     [{"k": "a", "c": None}, {"k": "b", "c": 15.0}, {"k": "c", "c": 3.0}]),
    ("SELECT _key, VECTOR_DOT(emb, [1, 0]) * n * 3 AS s FROM t ORDER BY _key",
     [{"_key": "a", "s": None}, {"_key": "b", "s": 15.0}, {"_key": "c", "s": 3.0}]),
    ("SELECT SUM(a.n * a.m) AS s, AVG(a.n * a.m) AS v, MAX(a.n * a.m) AS mx, MIN(a.n + a.n) AS lo FROM MATCH (a:t)",
     [{"s": 18.0, "v": 9.0, "mx": 15.0, "lo": 2.0}]),
    ("SELECT COUNT(c) AS n, SUM(c) AS s FROM MATCH (a:t) WITH a, a.n * a.m AS c MATCH (a)", [{"n": 2, "s": 18.0}]),
])
def test_arithmetic_past_the_float_range_has_no_value(huge, road, sql, want):
    assert on_road(huge, road, sql) == want
