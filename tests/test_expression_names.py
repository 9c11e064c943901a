"""One name and one value for an unaliased expression column on every road that reads it: the
plain select list, a MATCH select, a WITH column, a materialized view (plain and over MATCH) and a
generated column. A column is named by its call as written, never by the member it reads, and is
never left out of a row; a road that does not take a function refuses it by name."""
import json

import pytest
from quendal import DB

from helpers import rows

DOC = {"_collection": "p", "_key": "a", "s": "Hi", "t": "x", "ts": "2024-03-01", "t2": "2020-01-01",
       "arr": [1, 2], "g": [13.4, 52.5], "txt": "text"}


@pytest.fixture
def db():
    d = DB()
    d.put("p/a", json.dumps(DOC))
    d.link("p/a", "p/a", "k")
    return d


def plain(db, e):
    return rows(db, f"SELECT {e} FROM p")[0]


def match(db, e):
    return rows(db, f"SELECT {e} FROM MATCH (a:p)")[0]


def with_column(db, e):
    (row,) = rows(db, f"SELECT d FROM MATCH (a:p) WITH a, {e} AS d MATCH (a)-[:k]->(c)")
    return row["d"]


def view(db, sel, source):
    db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT {sel} FROM {source}")
    (row,) = rows(db, "SELECT * FROM v")
    return {c: x for c, x in row.items() if not c.startswith("_") or c.startswith("__")}


# (plain text, MATCH text, plain name, MATCH name, value); None: any text (the clock).
CASES = [
    ("LOWER(s)", "LOWER(a.s)", "__FUNC__LOWER__s", "__FUNC__LOWER__a.s", "hi"),
    ("LOWER('X')", "LOWER('X')", "__FUNC__LOWER__'X'", "__FUNC__LOWER__'X'", "x"),
    ("CONCAT(s, t)", "a.s || a.t", "__FUNC__CONCAT__s__t", "__FUNC__CONCAT__a.s__a.t", "Hix"),
    ("AGE_DAYS(ts)", "AGE_DAYS(a.ts)", "__FUNC__AGE_DAYS__ts", "__FUNC__AGE_DAYS__a.ts", "age"),
    ("AGE_HOURS(ts)", "AGE_HOURS(a.ts)", "__FUNC__AGE_HOURS__ts", "__FUNC__AGE_HOURS__a.ts", "age"),
    ("JSON_ARRAY_LENGTH(arr)", "JSON_ARRAY_LENGTH(a.arr)", "__FUNC__JSON_ARRAY_LENGTH__arr",
     "__FUNC__JSON_ARRAY_LENGTH__a.arr", 2),
    ("NOW()", "NOW()", "__FUNC__NOW__", "__FUNC__NOW__", None),
]


def same(got, want, reference):
    if want is None:
        return isinstance(got, str)
    if want == "age":
        return got == reference
    return got == want


@pytest.mark.parametrize("p_text, m_text, p_name, m_name, want", CASES, ids=[c[0] for c in CASES])
def test_an_expression_column_has_one_name_and_value_on_every_road(db, p_text, m_text, p_name, m_name, want):
    reference = plain(db, p_text)[p_name]
    # A MATCH column was named by its function alone (age_days, now), so two calls collided.
    assert set(plain(db, p_text)) == {p_name}
    assert set(match(db, m_text)) == {m_name}
    got = {
        "plain": reference,
        "match": match(db, m_text)[m_name],
        "with": with_column(db, m_text),
        "view": view(db, f"_key, {p_text}", "p")[p_name],
    }
    db.execute("DROP TABLE v")
    got["match view"] = view(db, f"a._key AS _key, {m_text}", "MATCH (a:p)")[m_name]
    for road, value in got.items():
        assert same(value, want, reference), (road, value)


def test_two_calls_over_different_members_keep_their_own_columns(db):
    # The very case: AGE_DAYS over two members in MATCH was refused as two columns "age_days".
    assert set(match(db, "AGE_DAYS(a.ts), AGE_DAYS(a.t2), NOW()")) == {
        "__FUNC__AGE_DAYS__a.ts", "__FUNC__AGE_DAYS__a.t2", "__FUNC__NOW__"}
    assert set(plain(db, "AGE_DAYS(ts), AGE_DAYS(t2), NOW()")) == {
        "__FUNC__AGE_DAYS__ts", "__FUNC__AGE_DAYS__t2", "__FUNC__NOW__"}


def test_a_quoted_argument_is_named_quoted_wherever_it_stands(db):
    # CONCAT's second argument lost its quotes in the name: CONCAT(s, 'x') was named as CONCAT(s, x).
    assert set(plain(db, "CONCAT(s, 'x'), CONCAT(s, x)")) == {"__FUNC__CONCAT__s__'x'", "__FUNC__CONCAT__s__x"}
    assert set(match(db, "a.s || 'x' || a.t")) == {"__FUNC__CONCAT__a.s__'x'__a.t"}
    assert set(match(db, "CONCAT(a.s, 'a.x'), CONCAT(a.s, a.x)")) == {"__FUNC__CONCAT__a.s__'a.x'",
                                                                       "__FUNC__CONCAT__a.s__a.x"}


@pytest.mark.parametrize("source, name, want", [
    ("g", "__ST_AsGeoJSON__g", '{"coordinates":[13.4,52.5],"type":"Point"}'),
    ("txt", "__ST_AsGeoJSON__txt", None),
])
def test_a_geojson_column_is_never_named_as_its_member(db, source, name, want):
    # ST_AsGeoJSON(g) was named "g": beside the member g the two columns collided.
    row = plain(db, f"{source}, ST_AsGeoJSON({source})")
    assert row == {source: DOC[source], name: want}
    assert view(db, f"_key, {source}, ST_AsGeoJSON({source})", "p") == {source: DOC[source], name: want}


@pytest.mark.parametrize("fn", ["ST_CENTROID", "ST_AsGeoJSON"])
def test_a_geometry_column_of_no_geometry_stays_in_the_row_as_null(db, fn):
    db.put("p/d", json.dumps({"_collection": "p", "_key": "d", "g": "text"}))
    got = {r["_key"]: r for r in rows(db, f"SELECT _key, {fn}(g) FROM p")}
    marker = "__ST_Centroid__g" if fn == "ST_CENTROID" else "__ST_AsGeoJSON__g"
    assert got["d"] == {"_key": "d", marker: None}
    assert got["a"][marker] is not None


# The very forms a WITH column refused with a bare parse error ("expected MATCH, got `LParen`").
WITH_FORMS = ["LOWER(a.s)", "CONCAT(a.s, '!')", "COALESCE(a.nosuch, a.s)", "a.s || '!'", "AGE_DAYS(a.ts)",
              "CASE WHEN a.s = 'Hi' THEN 1 ELSE 2 END", "JSON_ARRAY_LENGTH(a.arr)", "CONCAT_WS('-', a.s, a.t)",
              "LOWER(a.nosuch)", "UPPER(a.s)"]


@pytest.mark.parametrize("form", WITH_FORMS)
def test_a_with_column_reads_what_the_match_select_list_reads(db, form):
    (want,) = rows(db, f"SELECT {form} AS d FROM MATCH (a:p)")
    assert with_column(db, form) == want["d"]


@pytest.mark.parametrize("form, word", [("ST_AsGeoJSON(a.g)", "ST_ASGEOJSON"), ("NOSUCH(a.s)", "NOSUCH")])
def test_a_with_column_refuses_by_name_what_the_match_select_list_refuses(db, form, word):
    for sql in (f"SELECT {form} AS d FROM MATCH (a:p)",
                f"SELECT d FROM MATCH (a:p) WITH a, {form} AS d MATCH (a)-[:k]->(c)"):
        with pytest.raises(OSError, match=rf"{word}\(\.\.\.\) is not supported"):
            db.query(sql)


GENERATED = "CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, ts TEXT, g TEXT GENERATED ALWAYS AS ({}))"


@pytest.mark.parametrize("expr, match_expr, want", [
    ("LOWER(s)", "LOWER(a.s)", "hi"), ("CONCAT(s, '!')", "CONCAT(a.s, '!')", "Hi!"), ("s || '!'", "a.s || '!'", "Hi!"),
    ("COALESCE(nosuch, s)", "COALESCE(a.nosuch, a.s)", "Hi"),
])
def test_a_generated_column_gives_the_select_lists_value(expr, match_expr, want):
    db = DB()
    db.execute(GENERATED.format(expr))
    db.execute("INSERT INTO t (_key, s, ts) VALUES ('a', 'Hi', '2024-03-01')")
    assert rows(db, "SELECT g FROM t") == [{"g": want}]
    assert rows(db, f"SELECT {match_expr} AS x FROM MATCH (a:t)") == [{"x": want}]


@pytest.mark.parametrize("fn", ["AGE_DAYS(ts)", "ST_CENTROID(s)", "NOW()"])
def test_a_generated_column_refuses_by_name_what_it_does_not_compute(fn):
    # These were refused with "expected ), got `LParen`", no word of the function.
    db = DB()
    name = fn.split("(")[0]
    with pytest.raises(OSError, match=rf"{name}\(\.\.\.\) is not supported in a generated column"):
        db.execute(GENERATED.format(fn))
    # Nothing was declared: the table is free for a column it does compute.
    db.execute(GENERATED.format("UPPER(s)"))
