"""Every word of a statement is honoured or refused: counts that are not whole numbers,
repeated clauses and targets, ORDER BY positions, trailing words after SHOW, unknown names,
ordered comparisons with bounds that are not numbers, MATCH ... INSERT and the kinds kept by
CONCAT, COALESCE and DATE_TRUNC."""
import json
import re

import pytest

from quendal import DB

from helpers import hits_on_road

MATCH_AB = "FROM MATCH (a:s)-[:knows]->(b:s)"


@pytest.fixture
def db():
    d = DB()
    d.execute("INSERT INTO s (_key, name, year, tag) VALUES ('ali', 'Ali', 1, 'x'), ('bea', 'Bea', 3, 'y'), "
              "('cem', 'Cem', 2, 'z')")
    d.link("s/ali", "s/bea", "knows")
    d.link("s/bea", "s/cem", "knows")
    d.link("s/ali", "s/cem", "knows")
    yield d
    d.close()


def refused(db, text, match, params=None, road="plain"):
    with pytest.raises(OSError, match=match):
        if road == "prepared":
            db.query_prepared(db.prepare(text), params or [])
        elif road == "view":
            db.execute("CREATE MATERIALIZED VIEW v AS " + text)
        elif params is not None:
            db.query(text, params)
        else:
            db.query(text)


# ---------------------------------------------------------------- whole numbers

WHOLE = "expected non-negative integer, got "


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, params, got",
    [
        ("SELECT name FROM s LIMIT 2.5", None, "2.5"),
        ("SELECT name FROM s LIMIT $1", [2.5], "2.5"),
        ("SELECT name FROM s LIMIT 1 OFFSET 1.7", None, "1.7"),
        ("SELECT name FROM s WHERE VECTOR_NEAR(emb, [1, 0], 2.5)", None, "2.5"),
        (f"SELECT b.name FROM MATCH (a:s)-[:knows*1..1.5]->(b:s)", None, "1.5"),
        (f"SELECT b.name FROM MATCH (a:s)-[:knows]->{{1.5,2}}(b:s)", None, "1.5"),
        (f"SELECT a.name {MATCH_AB} LIMIT 1.5", None, "1.5"),
    ],
)
def test_fractional_counts_are_refused(db, road, text, params, got):
    refused(db, text, WHOLE + got, params, road)


def test_whole_counts_still_read(db):
    assert len(db.query("SELECT name FROM s LIMIT $1", [2])) == 2
    assert len(db.query("SELECT name FROM s LIMIT 2.0")) == 2


@pytest.mark.parametrize("road", ["plain", "prepared"])
def test_fractional_substring_positions_are_refused(db, road):
    refused(db, "SELECT SUBSTRING(name, 1.5, 2) FROM s", "SUBSTRING start/length must be whole numbers", road=road)
    refused(db, "SELECT SUBSTRING(name, 1, 2.5) FROM s", "SUBSTRING start/length must be whole numbers", road=road)


def test_fractional_max_match_rows_is_refused(db):
    with pytest.raises(OSError, match=WHOLE + "1.9"):
        db.execute("SET MAX_MATCH_ROWS = 1.9")


@pytest.mark.parametrize("typo", ["-1", "1.9", "3", "50", "99", "4294967295", "1e12"])
def test_search_typo_out_of_range_is_refused(db, typo):
    db.execute("CREATE INDEX si ON s USING search (name)")
    refused(db, f"SELECT name FROM s WHERE SEARCH('Ali', typo = {typo})", "SEARCH typo must be a whole number from 0 to 2")


@pytest.mark.parametrize("road", ["plain", "param", "prepared"])
@pytest.mark.parametrize("typo", ["9007199254740993", "123456789012345678", "9223372036854775807", "-7"])
def test_search_typo_refusal_names_the_integer_as_written(db, road, typo):
    # Read as a float, 2^53 + 1 was named as 2^53 and 2^63 - 1 as 9223372036854776000.
    db.execute("CREATE INDEX si ON s USING search (name)")
    text = "SELECT name FROM s WHERE SEARCH('Ali', typo = {})"
    bound = road != "plain"
    refused(db, text.format("$1" if bound else typo), rf"typo must be a whole number from 0 to 2, got {typo}$",
            params=[int(typo)] if bound else None, road="prepared" if road == "prepared" else "plain")


def test_search_typo_in_range_reads(db):
    db.execute("CREATE INDEX si ON s USING search (name)")
    assert [h.slug for h in db.query("SELECT name FROM s WHERE SEARCH('Alx', typo = 1)")] == ["s/ali"]
    assert db.query("SELECT name FROM s WHERE SEARCH('Alx', typo = 0)") == []


# ---------------------------------------------------------------- repeated clauses and targets


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, match",
    [
        ("SELECT name FROM s LIMIT 1 LIMIT 3", "LIMIT is given twice"),
        ("SELECT name FROM s LIMIT 3 OFFSET 1 OFFSET 2", "OFFSET is given twice"),
        ("SELECT name FROM s LIMIT 1, 2", r"LIMIT takes one count \(LIMIT offset, count is not supported\): write LIMIT "
                                          "count OFFSET offset"),
        ("SELECT name FROM s WHERE year = 1 WHERE year = 3", "a WHERE here is not supported: one WHERE follows"),
        ("SELECT name FROM s ORDER BY ORDER BY year", "ORDER BY is given twice"),
        ("SELECT name FROM s ORDER BY year NULLS FIRST", "NULLS FIRST is not supported: ORDER BY puts a missing member "
                                                         "and null before every value ascending"),
        ("SELECT b.name FROM MATCH (a:s)-[:knows*1..1]->{1,3}(b:s)", "a hop range is given twice"),
        ("SELECT b.name FROM MATCH (a:s)-[:knows]->{,2}(b:s)", "a hop count after `{`"),
        ("SELECT b.name FROM MATCH (a:s)-[:knows]->{}(b:s)", "a hop count after `{`"),
        # A property map that names a key twice: both values on one road, the last on another.
        ("SELECT b.name FROM MATCH (a:s {year: 1, year: 3})-[:knows]->(b:s)", "property year of one map is given twice"),
        ("SELECT b.name FROM MATCH (a:s)-[:knows {w: 1, w: 2}]->(b:s)", "property w of one map is given twice"),
        ("SELECT b.name FROM MATCH (a:s)-[:knows]->(b:s {tag: 'y', tag: 'z'})", "property tag of one map is given twice"),
        ("SELECT b.name FROM MATCH (a:s) WITH a MATCH (a {year: 1, year: 3})-[:knows]->(b:s)",
         "property year of one map is given twice"),
    ],
)
def test_repeated_or_half_written_clauses_are_refused(db, road, text, match):
    refused(db, text, match, road=road)


GRAPH_SELECTS = {
    "match": f"SELECT b.name AS n {MATCH_AB}",
    "with stage": f"SELECT c.name AS n {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s)",
    "join, match first": "SELECT b.name AS n, z.name AS m FROM MATCH (a:s)-[:knows]->(b:s), s AS z",
    "join, match last": "SELECT b.name AS n, z.name AS m FROM s AS z, MATCH (a:s)-[:knows]->(b:s)",
    "union": f"SELECT b.name AS n {MATCH_AB} UNION SELECT a.name AS n {MATCH_AB}",
    "shortest": "SELECT length(r) AS n FROM MATCH SHORTEST (a:s)-[r*]->(b:s) WHERE a._key = 'ali' AND b._key = 'cem'",
}


ORDER_EXPRESSION = "an expression as an ORDER BY key is not supported in a MATCH, shortest-path or join select"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("tail, match", [
    (" LIMIT 3 OFFSET 1", r"OFFSET is not supported in a MATCH, shortest-path or join select \(it takes LIMIT alone\)"),
    (" ORDER BY -b.v", ORDER_EXPRESSION),
    (" ORDER BY b.v * 1", ORDER_EXPRESSION),
    (" ORDER BY b.v NULLS FIRST", "NULLS FIRST is not supported"),
    (" ORDER BY b.v DESC NULLS LAST", "NULLS LAST is not supported"),
    # A join whose MATCH item comes last reads its item's WHERE and then the join's: the third is refused there.
    (" WHERE b.year = 1 WHERE b.year = 3 WHERE b.year = 2", "a WHERE here is not supported: one WHERE follows what it filters"),
    (" ORDER BY n WHERE b.year = 1", "a WHERE here is not supported"),
    (" ORDER BY ORDER BY b.v", "ORDER BY is given twice"),
    (" LIMIT 1, 2", r"LIMIT takes one count \(LIMIT offset, count is not supported\): a MATCH, shortest-path or join "
                    "select takes no offset"),
    (" ORDER BY 5", r"ORDER BY 5: no such column position \(1 to [12]\)"),
    (" ORDER BY n, n", r"a second ORDER BY key is not supported in a MATCH, shortest-path or join select"),
    (" LIMIT 1 LIMIT 3", "LIMIT is given twice"),
    (" LIMIT 1 ORDER BY n", "ORDER BY after LIMIT is not supported in a MATCH, shortest-path or join select: write "
                            "ORDER BY before LIMIT"),
])
@pytest.mark.parametrize("shape", GRAPH_SELECTS)
def test_words_a_graph_select_leaves_to_the_plain_road_are_refused_in_words(db, shape, road, tail, match):
    refused(db, GRAPH_SELECTS[shape] + tail, "^invalid value: " + match, road=road)


RANGED = "a hop of more than one edge, so r.w is the list of the walk's values; read them with PATH_SUM\\(r.w\\)"
NO_EDGE = "is no edge variable of a pattern; the PATH_\\* functions read an edge variable's values along its hop"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, match", [
    ("SELECT b.name AS n FROM MATCH (a:s)-[r:knows*1..2]->(b:s) ORDER BY r.w", "ORDER BY r.w is not supported: r binds " + RANGED),
    (f"SELECT c.name AS n {MATCH_AB} WITH b MATCH (b)-[r:knows*1..2]->(c:s) ORDER BY r.w DESC", "ORDER BY r.w is not supported: r binds"),
    ("SELECT b.name AS n, z.name AS m FROM MATCH (a:s)-[r:knows*1..2]->(b:s), s AS z ORDER BY r.w", "ORDER BY r.w is not supported"),
    ("SELECT b.name AS n, z.name AS m FROM s AS z, MATCH (a:s)-[r:knows*1..2]->(b:s) ORDER BY r.w", "ORDER BY r.w is not supported"),
    (f"SELECT PATH_SUM(d) AS t {MATCH_AB} WITH a, a.year AS d MATCH (a)-[r:knows]->(c:s)",
     r"PATH_SUM\(d\) is not supported: PATH_SUM reads a member of an edge variable along its hop"),
    (f"SELECT PATH_MAX(d.x) AS t {MATCH_AB} WITH a, a.year AS d MATCH (a)-[r:knows]->(c:s)", r"PATH_MAX\(d.x\): d " + NO_EDGE),
    (f"SELECT PATH_SUM(m.x) AS t {MATCH_AB} WITH a, MAX(b.year) AS m MATCH (a)-[r:knows]->(c:s)", r"PATH_SUM\(m.x\): m " + NO_EDGE),
    ("SELECT PATH_SUM(e.w) AS t FROM MATCH (a:s)-[r:knows]->(b:s) WITH a, r AS e MATCH (a)-[:knows]->(c:s)",
     r"PATH_SUM\(e.w\): e " + NO_EDGE),
    ("SELECT PATH_SUM(z.w) AS t, b.name AS n FROM MATCH (a:s)-[r:knows]->(b:s), s AS z", r"PATH_SUM\(z.w\): z " + NO_EDGE),
])
def test_a_ranged_member_sort_or_a_path_sum_of_no_edge_is_refused_in_words(db, road, text, match):
    refused(db, text, "^invalid value: " + match, road=road)


def test_path_functions_still_read_an_edge_carried_by_a_with_stage():
    d = DB()
    d.execute("INSERT INTO s (_key) VALUES ('ali'), ('bea')")
    d.link_meta("s/ali", "s/bea", "knows", json.dumps({"w": 4}))
    got = d.query("SELECT PATH_SUM(r.w) AS t FROM MATCH (a:s)-[r:knows]->(b:s) WITH a, r MATCH (a)-[:knows]->(c:s)")
    assert [json.loads(h.payload)["t"] for h in got] == [4]


UNION_ARM = "{} before UNION is not supported: ORDER BY and LIMIT go after the last SELECT of a UNION"
ARM = f"SELECT b.name AS n {MATCH_AB}"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, clause", [
    (f"{ARM} ORDER BY n LIMIT 1 UNION {ARM}", "ORDER BY"),
    (f"{ARM} LIMIT 1 UNION {ARM}", "LIMIT"),
    (f"{ARM} UNION {ARM} ORDER BY b.year UNION {ARM} ORDER BY n", "ORDER BY"),
])
def test_order_by_or_limit_before_union_is_refused(db, road, text, clause):
    refused(db, text, "^invalid value: " + UNION_ARM.format(clause), road=road)


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
def test_bm25_of_an_unlabelled_variable_names_the_index_truly(db, road):
    refused(db, "SELECT b.name AS n FROM MATCH (a:s)-[:knows]->(b) WHERE BM25(b.name, 'x') > 0",
            r"^BM25\(name, \.\.\.\) needs a bm25 index on name: create it with CREATE INDEX ON t USING bm25 \(name\), t "
            r"being any table whose rows hold name \(one index serves name in every table\)$", road=road)


@pytest.mark.parametrize("where, match", [
    ("a.year = 1 WHERE a.tag = 'x'", "a WHERE here is not supported"),
    ("a.year = 1 OR a.tag = 'x'", r"OR is not supported in a MATCH \.\.\. INSERT's WHERE"),
])
def test_match_insert_refuses_a_second_where_or_an_or_and_links_nothing(db, where, match):
    with pytest.raises(OSError, match="^invalid value: " + match):
        db.execute(f"MATCH (a:s) WHERE {where} INSERT (a)-[:k]->('s/bea')")
    assert [e.to_slug for e in db.edges_from("s/ali")] == ["s/bea", "s/cem"]


@pytest.mark.parametrize(
    "text, match",
    [
        ("INSERT INTO s (_key, name, name) VALUES ('z6', 'a', 'b')", "column name is given twice"),
        ("UPDATE s SET year = 9, year = 10", "SET year is given twice"),
        ("UPDATE ('s/ali')-[:knows]->('s/bea') SET w = 1, w = 2", "SET w is given twice"),
        ("INSERT ('s/ali')-[:likes {w: 1, w: 2}]->('s/bea')", "property w of one map is given twice"),
        ("MATCH (a:s {name: 'Ali'}) INSERT (a)-[:likes {w: 1, w: 2}]->('s/bea')", "property w of one map is given twice"),
        ("DELETE ('s/ali')-[:knows {w: 1, w: 2}]->('s/bea')", "property w of one map is given twice"),
        ("UPDATE ('s/ali')-[:knows {w: 1, w: 2}]->('s/bea') SET v = 1", "property w of one map is given twice"),
        ("UPDATE ('s/ali')-[:knows {w: 1}]->('s/bea') SET v = 1 WHERE w = 2", "edge property w is given twice"),
    ],
)
def test_repeated_targets_are_refused_and_nothing_changes(db, text, match):
    before = [db.get(k) for k in ("s/ali", "s/bea", "s/cem")], db.edge_count()
    with pytest.raises(OSError, match=match):
        db.execute(text)
    assert ([db.get(k) for k in ("s/ali", "s/bea", "s/cem")], db.edge_count()) == before
    assert db.get("s/z6") is None


# The Python calls read their JSON maps as the statements read theirs: a key given twice is refused.
@pytest.mark.parametrize(
    "call, key",
    [
        (lambda db: db.update_edge("s/ali", "s/bea", "knows", "{}", '{"z": 1, "z": 2}'), "z"),
        (lambda db: db.update_edge("s/ali", "s/bea", "knows", '{"w": 1, "w": 2}', '{"z": 1}'), "w"),
        (lambda db: db.unlink_where("s/ali", "s/bea", "knows", '{"w": 1, "w": 1}'), "w"),
        (lambda db: db.link_meta("s/ali", "s/bea", "likes", '{"w": 1, "w": 2}'), "w"),
    ],
)
def test_edge_calls_refuse_a_key_given_twice(db, call, key):
    with pytest.raises(OSError, match=f'member "{key}" is given twice'):
        call(db)
    assert db.edge_count() == 3
    assert db.query("SELECT b.name FROM MATCH (a:s)-[:knows {z: 1}]->(b:s)") == []


# ---------------------------------------------------------------- quoted texts where a member is named

QUOTED_LEFT = "a quoted text \\('x'\\) stands where a condition names a member"


@pytest.mark.parametrize(
    "road, text",
    [
        ("plain", "SELECT name FROM s WHERE 'x' = 'x'"),
        # A double-quoted name is the member x; the single-quoted text on the left is refused.
        ("plain", "SELECT name FROM s WHERE year > 1 AND 'x' = \"x\""),
        ("prepared", "SELECT name FROM s WHERE 'x' = 'x'"),
        ("plain", "SELECT tag, COUNT(*) AS n FROM s GROUP BY tag HAVING 'x' = 'x'"),
        ("plain", "SELECT CASE WHEN 'x' = 'x' THEN 'a' ELSE 'b' END AS c FROM s"),
        ("execute", "CREATE MATERIALIZED VIEW v AS SELECT name FROM s WHERE 'x' = 'x'"),
        ("execute", "UPDATE s SET year = 0 WHERE 'x' = 'x'"),
        ("execute", "DELETE FROM s WHERE 'x' = 'x'"),
    ],
)
def test_a_quoted_text_is_no_member_name(db, road, text):
    refused_and_unchanged(db, road, text, QUOTED_LEFT)


def refused_and_unchanged(db, road, text, match):
    before = [db.get(k) for k in ("s/ali", "s/bea", "s/cem")]
    if road == "execute":
        with pytest.raises(OSError, match=match):
            db.execute(text)
    else:
        refused(db, text, match, road=road)
    assert [db.get(k) for k in ("s/ali", "s/bea", "s/cem")] == before


CONSTANT_LEFT = r"a constant \({}\) stands where a condition names a member"


@pytest.mark.parametrize(
    "road, text, word",
    [
        ("plain", "SELECT name FROM s WHERE TRUE = TRUE", "TRUE"),
        ("plain", "SELECT name FROM s WHERE NULL IS NULL", "NULL"),
        ("plain", "SELECT name FROM s WHERE year > 1 AND false IS NOT NULL", "FALSE"),
        ("prepared", "SELECT name FROM s WHERE TRUE = TRUE", "TRUE"),
        ("plain", "SELECT CASE WHEN NULL IS NULL THEN 'a' ELSE 'b' END AS c FROM s", "NULL"),
        ("execute", "UPDATE s SET year = 0 WHERE TRUE = TRUE", "TRUE"),
        ("execute", "DELETE FROM s WHERE NULL IS NULL", "NULL"),
        ("execute", "CREATE MATERIALIZED VIEW v AS SELECT name FROM s WHERE TRUE = TRUE", "TRUE"),
    ],
)
def test_a_keyword_constant_is_no_member_name(db, road, text, word):
    refused_and_unchanged(db, road, text, CONSTANT_LEFT.format(word))


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, call",
    [
        ("SELECT MAX('year') FROM s", "MAX('year')"),
        ("SELECT SUM('year') FROM s", "SUM('year')"),
        ("SELECT COUNT('name') FROM s", "COUNT('name')"),
        ("SELECT COUNT(DISTINCT 'tag') FROM s", "COUNT('tag')"),
        ("SELECT tag, MIN('year') FROM s GROUP BY tag", "MIN('year')"),
        ("SELECT tag FROM s GROUP BY tag HAVING COUNT('name') > 0", "COUNT('name')"),
        ("SELECT a.name, COUNT('x') FROM MATCH (a:s) GROUP BY a.name", "COUNT('x')"),
        ("SELECT MAX('year') FROM MATCH (a:s)", "MAX('year')"),
    ],
)
def test_an_aggregate_of_a_quoted_text_is_refused(db, road, text, call):
    refused(db, text, re.escape(call) + ": an aggregate of a constant is not supported", road=road)


NUMBER_GIVEN = "a number is a value, not a member: name the member"


# The refusal says what was given: a number, a parameter or a keyword is no quoted text.
@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, params, words",
    [
        ("SELECT MAX(2) FROM s", None, "MAX(2): an aggregate of a constant is not supported; " + NUMBER_GIVEN),
        ("SELECT SUM(-1.5) FROM s", None, "SUM(-1.5): an aggregate of a constant is not supported; " + NUMBER_GIVEN),
        ("SELECT COUNT(DISTINCT 3) FROM s", None, "COUNT(3): an aggregate of a constant is not supported; " + NUMBER_GIVEN),
        ("SELECT tag FROM s GROUP BY tag HAVING SUM(2) > 0", None, "SUM(2): an aggregate of a constant is not "
         "supported; " + NUMBER_GIVEN),
        (f"SELECT MAX(2) {MATCH_AB}", None, "MAX(2): an aggregate of a constant is not supported; " + NUMBER_GIVEN),
        ("SELECT MIN($1) FROM s", [3], "MIN($1): an aggregate of a constant is not supported; a parameter binds a "
         "value, not a member name: name the member"),
        (f"SELECT COUNT($1) {MATCH_AB}", ["x"], "COUNT($1): an aggregate of a constant is not supported; a parameter "
         "binds a value, not a member name"),
        ("SELECT MAX(TRUE) FROM s", None, "MAX(true): an aggregate of a constant is not supported; true is a value, "
         "not a member: name the member"),
        (f"SELECT SUM(NULL) {MATCH_AB}", None, "SUM(null): an aggregate of a constant is not supported; null is a "
         "value, not a member"),
        ("SELECT MAX('year') FROM s", None, "MAX('year'): an aggregate of a constant is not supported; a quoted text "
         "is a text, not a member name: name the member without quotes"),
    ],
)
def test_an_aggregate_of_a_constant_says_what_was_given(db, road, text, params, words):
    refused(db, text, re.escape(words), params, road)


def test_an_aggregate_of_an_expression_still_reads(db):
    assert [json.loads(h.payload) for h in db.query("SELECT SUM(2 * a.year) AS t FROM MATCH (a:s)")] == [{"t": 12}]


# ---------------------------------------------------------------- ORDER BY


def names(hits):
    import json

    return [json.loads(h.payload).get("name", json.loads(h.payload).get("n")) for h in hits]


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, want",
    [
        ("SELECT name, year FROM s ORDER BY 1 DESC", ["Cem", "Bea", "Ali"]),
        ("SELECT name, year FROM s ORDER BY 2 DESC", ["Bea", "Cem", "Ali"]),
        ("SELECT name AS n, year FROM s ORDER BY 1", ["Ali", "Bea", "Cem"]),
        ("SELECT name, year FROM s ORDER BY year * 2", ["Ali", "Cem", "Bea"]),
        ("SELECT name, year FROM s ORDER BY year * 2 DESC", ["Bea", "Cem", "Ali"]),
        # A graph select's columns are named by position as the plain select's are.
        (f"SELECT a.name AS n, a.year {MATCH_AB} ORDER BY 2 DESC", ["Bea", "Ali", "Ali"]),
        (f"SELECT b.name AS n {MATCH_AB} UNION SELECT a.name AS n {MATCH_AB} ORDER BY 1 DESC", ["Cem", "Bea", "Ali"]),
        ("SELECT z.name AS n, b.year FROM s AS z, MATCH (a:s)-[:knows]->(b:s) WHERE z.year = 2 ORDER BY 2",
         ["Cem", "Cem", "Cem"]),
        (f"SELECT c.name AS n, d {MATCH_AB} WITH b, b.year AS d MATCH (b)-[:knows]->(c:s) ORDER BY 2", ["Cem"]),
    ],
)
def test_order_by_position_and_arithmetic(db, road, text, want):
    hits = db.query_prepared(db.prepare(text), []) if road == "prepared" else db.query(text)
    assert names(hits) == want


@pytest.mark.parametrize(
    "text, match",
    [
        ("SELECT name, year FROM s ORDER BY 3", r"ORDER BY 3: no such column position \(1 to 2\)"),
        ("SELECT name, year FROM s ORDER BY 0", "no such column position"),
        ("SELECT * FROM s ORDER BY 1", "a column position is read only over a select list of plain columns"),
        (f"SELECT a.name, a.year {MATCH_AB} ORDER BY 3 DESC", r"ORDER BY 3: no such column position \(1 to 2\)"),
        ("SELECT graph FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY 1", "a column position is read only over a select list"),
    ],
)
def test_order_by_position_without_a_reading_is_refused(db, text, match):
    refused(db, text, match)


SCORE_BESIDE = "beside another key is not supported: a score sorts alone"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize(
    "text",
    [
        # The alias read as a member no row holds: the rows came sorted by the other key alone.
        "SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM s ORDER BY d, _key LIMIT 2",
        "SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM s ORDER BY d DESC, name",
        "SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM s ORDER BY name, d",
        "SELECT _key, VECTOR_L2(emb, [0.0, 0.0]) AS e, ST_DISTANCE(loc, POINT(0 0)) AS d FROM s ORDER BY e, d",
        "SELECT _key FROM s ORDER BY ST_DISTANCE(loc, POINT(0 0)), _key",
    ],
)
def test_a_score_beside_another_order_key_is_refused(db, road, text):
    db.execute("UPDATE s SET loc = [5.0, 0.0], emb = [1.0, 0.0] WHERE name = 'Ali'")
    db.execute("UPDATE s SET loc = [1.0, 0.0], emb = [0.0, 1.0] WHERE name <> 'Ali'")
    refused(db, text, SCORE_BESIDE, road=road)
    hits = db.query("SELECT _key, ST_DISTANCE(loc, POINT(0 0)) AS d FROM s ORDER BY d DESC LIMIT 1")
    assert [json.loads(h.payload)["_key"] for h in hits] == ["ali"]


# ---------------------------------------------------------------- SHOW


@pytest.mark.parametrize(
    "text, got",
    [
        ("SHOW TABLES LIKE 'x'", "Kw(Like)"),
        ("SHOW s; SHOW TABLES", "Kw(Show)"),
        ("SHOW CREATE TABLE s x", 'Ident("x")'),
        ("SHOW EDGES FROM s TO s WHERE", "Kw(Where)"),
        ("SHOW s extra", 'Ident("extra")'),
    ],
)
def test_show_refuses_trailing_words(db, text, got):
    with pytest.raises(OSError, match=rf"expected end of input, got `{__import__('re').escape(got)}`"):
        db.show(text)


def test_show_edges_to_reads_its_end(db):
    db.put("other/x", '{"_collection": "other"}')
    db.link("s/ali", "other/x", "owns")
    import json

    assert [json.loads(h.payload) for h in db.show("SHOW EDGES TO other")] == [
        {"count": 1, "from": "s", "to": "other", "type": "owns"}
    ]
    assert len(db.show("SHOW TABLES;")) == 2


# ---------------------------------------------------------------- unknown names

SHORTEST = "FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'ali' AND b._key = 'cem'"


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, match",
    [
        (f"SELECT z.name {MATCH_AB}", "unknown variable z"),
        (f"SELECT a.name {MATCH_AB} WHERE z.name = 'Ali'", "unknown variable z"),
        (f"SELECT a.name {MATCH_AB} ORDER BY z.name", "unknown variable z"),
        (f"SELECT LOWER(z.name) {MATCH_AB}", "unknown variable z"),
        (f"SELECT length(z) {MATCH_AB}", "unknown variable z"),
        (f"SELECT a.name {MATCH_AB} WHERE BM25(z.name, 'x') > 0", "unknown variable z"),
        (f"SELECT b.name {MATCH_AB} WITH z MATCH (z)-[:knows]->(c:s)", "unknown variable z"),
        # A WITH stage carries only what it names.
        (f"SELECT b.name {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s)", "unknown variable b"),
        (f"SELECT c.name {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s) WHERE b.year > 1", "unknown variable b"),
        (f"SELECT c.name {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s) ORDER BY b.name", "unknown variable b"),
        (f"SELECT c.name {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s) WITH c MATCH (c)-[:knows]->(d:s) "
         "WHERE a.year > 0", "unknown variable a"),
        (f"SELECT n {MATCH_AB} WITH COUNT(*) AS n MATCH (z:s) WHERE a.year > 0", "unknown variable a"),
        (f"SELECT a.name {MATCH_AB} ORDER BY BM25(z.name, 'x')", "unknown variable z"),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s) ORDER BY VECTOR_L2(a.emb, [1])",
         "unknown variable a"),
        (f"SELECT a.name {MATCH_AB} ORDER BY VECTOR_L2(a.emb, [1]) + VECTOR_L2(b.emb, [1])",
         "ORDER BY a score reads one node per row; it names both a and b"),
        ("SELECT a.name FROM MATCH (a:s)-[r:knows]->(b:s) ORDER BY VECTOR_L2(r.emb, [1])",
         "ORDER BY a score reads a node's document, and r is no node variable"),
        ("SELECT a.name FROM s AS a, s AS b WHERE c.name = 'Ali'", "unknown variable c"),
        (f"SELECT a.name {MATCH_AB}, s AS c WHERE zz.name = 'Ali'", "unknown variable zz"),
        ("SELECT name FROM s AS a, s AS b", "ambiguous column name"),
        ("SELECT name FROM s, s", "`s` is bound by two FROM items"),
        ("SELECT x.name FROM s", "unknown qualifier x"),
        ("SELECT name, x.name FROM s", "unknown qualifier x"),
        ("SELECT x.* FROM s", "unknown qualifier x"),
        (f"SELECT length(r) AS hops, z.name {SHORTEST}", "unknown variable z"),
        (f"SELECT length(q) AS hops {SHORTEST}", "unknown variable q"),
        (f"SELECT length(r) AS hops {SHORTEST} AND ALL(x IN NODES(r) WHERE z.year > 0)", "unknown variable z"),
        (f"SELECT length(r) AS hops {SHORTEST} AND ALL(x IN NODES(q) WHERE x.year > 0)", "unknown variable q"),
        # COUNT(v) reads v as SUM(v) does.
        (f"SELECT COUNT(zz) {MATCH_AB}", "unknown variable zz"),
        (f"SELECT COUNT(b) {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s)", "unknown variable b"),
        (f"SELECT COUNT(zz) {SHORTEST}", "unknown variable zz"),
    ],
)
def test_unknown_names_are_refused(db, road, text, match):
    refused(db, text, match, road=road)


@pytest.mark.parametrize(
    "text, rows",
    [
        ("SELECT s.name FROM s", 3),
        ("SELECT s.* FROM s", 3),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s)", 1),
        (f"SELECT a.name, c.name {MATCH_AB} WITH a, b MATCH (b)-[:knows]->(c:s) ORDER BY a.name", 1),
        (f"SELECT a.name AS n {MATCH_AB} ORDER BY n", 3),
        (f"SELECT a.name {MATCH_AB}, s AS c WHERE c.name = 'Ali'", 3),
        (f"SELECT length(r) AS hops {SHORTEST} AND ALL(x IN NODES(r) WHERE x.year > 0)", 1),
    ],
)
def test_known_names_still_read(db, text, rows):
    assert len(db.query(text)) == rows


# ---------------------------------------------------------------- ordered comparisons


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, params, match",
    [
        (f"SELECT a.name {MATCH_AB} WHERE a.year > NULL", None, r"`a.year >` needs a numeric or text bound, got null"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year > $1", [None], "needs a numeric or text bound, got null"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year < true", None, "needs a numeric or text bound, got a boolean"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year <= [1]", None, "needs a numeric or text bound"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year BETWEEN NULL AND 3", None, "needs a numeric or text bound, got null"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year BETWEEN 1 AND 'z'", None,
         "`a.year BETWEEN` needs two numeric or two text bounds, got a number and a string"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year BETWEEN $1 AND $2", ["A", 3],
         "`a.year BETWEEN` needs two numeric or two text bounds, got a string and a number"),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s) WHERE c.year BETWEEN 1 AND 'z'", None,
         "`c.year BETWEEN` needs two numeric or two text bounds"),
        ("SELECT name FROM s WHERE year BETWEEN 1 AND 'z'", None,
         "`year BETWEEN` needs two numeric or two text bounds, got a number and a string"),
        (f"SELECT a.name {MATCH_AB} WHERE a.name ILIKE 5", None, r"`a.name ILIKE` needs a text pattern, got a number"),
        (f"SELECT length(r) AS hops {SHORTEST} AND ALL(x IN NODES(r) WHERE x.year > NULL)", None,
         "`x.year >` needs a numeric or text bound, got null"),
        ("SELECT a.name FROM s AS a, s AS b WHERE a.year > true", None, "needs a numeric or text bound, got a boolean"),
        ("SELECT name FROM s WHERE year > NULL", None, "`year >` needs a numeric or text bound, got null"),
        ("SELECT name FROM s WHERE year >= $1", [True], "`year >=` needs a numeric or text bound, got a boolean"),
        ("SELECT name FROM s WHERE year < [1]", None, "`year <` needs a numeric or text bound, got an array"),
        ("SELECT name FROM s WHERE name BETWEEN 'A' AND 3", None,
         "`name BETWEEN` needs two numeric or two text bounds, got a string and a number"),
        ("SELECT name FROM s WHERE name BETWEEN $1 AND $2", [1, "C"],
         "`name BETWEEN` needs two numeric or two text bounds, got a number and a string"),
        # A CASE WHEN compares by the rules of a WHERE.
        ("SELECT name, CASE WHEN year > NULL THEN 'a' ELSE 'b' END FROM s", None, "`year >` needs a numeric or text bound, got null"),
        ("SELECT name, CASE WHEN year > TRUE THEN 'a' ELSE 'b' END FROM s", None, "`year >` needs a numeric or text bound, got a boolean"),
        ("SELECT name, CASE WHEN year > [1] THEN 'a' ELSE 'b' END FROM s", None, "`year >` needs a numeric or text bound, got an array"),
        ("SELECT name, CASE WHEN name ILIKE 5 THEN 'a' ELSE 'b' END FROM s", None, "`name ILIKE` needs a text pattern, got a number"),
        (f"SELECT a.name, CASE WHEN a.year > NULL THEN 'a' ELSE 'b' END {MATCH_AB}", None, "`a.year >` needs a numeric or text bound, got null"),
        (f"SELECT a.name, CASE WHEN a.year >= TRUE THEN 'a' END {MATCH_AB}", None, "`a.year >=` needs a numeric or text bound, got a boolean"),
        (f"SELECT a.name, CASE WHEN a.name ILIKE 5 THEN 'a' END {MATCH_AB}", None, "`a.name ILIKE` needs a text pattern, got a number"),
        ("SELECT a.name, CASE WHEN a.year > NULL THEN 'a' END FROM s AS a, s AS b", None, "`a.year >` needs a numeric or text bound, got null"),
    ],
)
def test_ordered_comparisons_need_number_or_text_bounds_on_every_road(db, road, text, params, match):
    refused(db, text, match, params, road)


@pytest.mark.parametrize(
    "text, params, rows",
    [
        (f"SELECT a.name {MATCH_AB} WHERE a.year > $1", [1], 1),
        (f"SELECT a.name {MATCH_AB} WHERE a.name ILIKE 'al%'", None, 2),
        # The graph roads order texts with texts; a number is no text.
        (f"SELECT a.name {MATCH_AB} WHERE a.name >= 'B'", None, 1),
        (f"SELECT a.name {MATCH_AB} WHERE a.year >= '1'", None, 0),
        (f"SELECT a.name {MATCH_AB} WHERE a.year > $1", ["1"], 0),
    ],
)
def test_ordered_comparisons_with_numbers_or_texts_are_read(db, text, params, rows):
    assert len(db.query(text, params) if params else db.query(text)) == rows


@pytest.mark.parametrize("text", [
    "SELECT name, CASE WHEN year > 1 THEN 'a' WHEN name ILIKE 'a%' THEN 'b' ELSE 'c' END FROM s ORDER BY name",
    f"SELECT a.name AS name, CASE WHEN a.year > 1 THEN 'a' WHEN a.name ILIKE 'a%' THEN 'b' ELSE 'c' END "
    "FROM MATCH (a:s) ORDER BY a.name",
])
def test_case_when_with_number_and_text_bounds_is_read(db, text):
    assert [(r["name"], r["case"]) for r in map(json.loads, (h.payload for h in db.query(text)))] == [
        ("Ali", "b"), ("Bea", "a"), ("Cem", "a")]


# ---------------------------------------------------------------- select items

CONSTANT_ITEMS = ["'x' AS s", "'x'", "TRUE AS t", "NULL AS t", "1 AS n", "-1 AS n", "$1 AS p"]
ITEM_ROADS = {
    "plain": "SELECT name, {} FROM s",
    "aggregate": "SELECT {}, COUNT(*) FROM s",
    "match": f"SELECT a.name, {{}} {MATCH_AB}",
    "join": "SELECT a.name, {} FROM s AS a, s AS b",
    "shortest": "SELECT length(r) AS hops, {} " + SHORTEST,
}


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("form", ITEM_ROADS)
@pytest.mark.parametrize("item", CONSTANT_ITEMS)
def test_a_constant_select_item_is_refused_on_every_road(db, road, form, item):
    text = ITEM_ROADS[form].format(item)
    params = ["v"] if "$1" in text else []
    with pytest.raises(OSError, match=r"the constant \S+ is no select item"):
        if road == "query":
            db.query(text, params)
        elif road == "prepared":
            db.query_prepared(db.prepare(text), params)
        else:
            db.execute("CREATE MATERIALIZED VIEW v AS " + text.replace("$1", "'v'"))


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("item", ["5 AS s", "-5 AS s", "2 * 3 AS s", "$1 AS s"])
def test_a_constant_with_item_is_refused(db, road, item):
    refused(db, f"SELECT c.name {MATCH_AB} WITH a, {item} MATCH (a)-[:knows]->(c:s)",
            "a constant is no WITH item: a WITH item reads a variable, a member or an aggregate",
            [4] if "$1" in item else None, road)


def test_a_with_item_reading_a_member_still_reads(db):
    got = db.query(f"SELECT s, c.name {MATCH_AB} WITH a, 2 * a.year AS s MATCH (a)-[:knows]->(c:s)")
    assert {(r["s"], r["c.name"]) for r in map(json.loads, (h.payload for h in got))} == {
        (2, "Bea"), (2, "Cem"), (6, "Cem")}


def test_a_quoted_name_still_starts_a_path(db):
    db.put("s/j", json.dumps({"_collection": "s", "name": "J", "a b": {"c": 1}}))
    assert [json.loads(h.payload) for h in db.query('SELECT "a b"->\'c\' AS v FROM s WHERE name = \'J\'')] == [{"v": 1}]


@pytest.mark.parametrize(
    "text, match",
    [
        (f"SELECT a.name {MATCH_AB} WHERE ST_AREA(b.shape, 1)",
         r"ST_AREA\(\.\.\.\) is not supported in a MATCH WHERE \(it reads variable.member comparisons, BM25"),
        (f"SELECT a.name {MATCH_AB} WHERE a.year > 0 AND LOWER(b.name) = 'bea'", r"LOWER\(\.\.\.\) is not supported in a MATCH WHERE"),
        (f"SELECT a.name {MATCH_AB} WHERE NOT a.name >= 'B'", "NOT is not supported in a MATCH WHERE"),
        ("SELECT a.name FROM s AS a, s AS b WHERE ST_LENGTH(b.route, 1)", r"ST_LENGTH\(\.\.\.\) is not supported in a multi-FROM WHERE"),
        (f"SELECT length(r) AS hops {SHORTEST} AND ST_AREA(b.shape, 1)", r"ST_AREA\(\.\.\.\) is not supported in a shortest-path WHERE"),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (z:s WHERE NOT year = 1)-[:knows]->(c)",
         "NOT is not supported in a MATCH start node's WHERE"),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c) WHERE UPPER(c.name) = 'CEM'",
         r"UPPER\(\.\.\.\) is not supported in a WITH stage's WHERE"),
    ],
)
def test_a_call_or_not_where_only_comparisons_are_read_is_refused_in_words(db, text, match):
    refused(db, text, match)



SQL_ONLY = "is not supported in a graph condition .* write {left} {hint}, or the test in a plain WHERE"


@pytest.mark.parametrize("test, word", [("IS NULL", "IS"), ("IS NOT NULL", "IS"), ("IN (1, 2)", "IN"),
                                        ("NOT IN (1, 2)", "NOT"), ("LIKE 'B%'", "LIKE")])
@pytest.mark.parametrize("road, text, left", [
    ("match", f"SELECT a.name {MATCH_AB} WHERE b.year {{t}}", "b.year"),
    ("count", f"SELECT COUNT(*) AS n {MATCH_AB} WHERE b.year {{t}}", "b.year"),
    ("graph", "SELECT graph FROM MATCH (a:s)-[:knows]->(b:s) WHERE b.year {t}", "b.year"),
    ("with stage", f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c) WHERE c.year {{t}}", "c.year"),
    ("with start", f"SELECT c.name {MATCH_AB} WITH b MATCH (z:s WHERE year {{t}})-[:knows]->(c)", "z.year"),
    ("join, match first", "SELECT b.name AS n, z.name AS m FROM MATCH (a:s)-[:knows]->(b:s), s AS z WHERE z.year {t}",
     "z.year"),
    ("join, match last", "SELECT b.name AS n, z.name AS m FROM s AS z, MATCH (a:s)-[:knows]->(b:s) WHERE b.year {t}",
     "b.year"),
    ("shortest", "SELECT length(r) AS h FROM MATCH SHORTEST (a:s)-[r*]->(b:s) WHERE a._key = 'ali' AND b.year {t}",
     "b.year"),
    ("match insert", "MATCH (a:s) WHERE a.year {t} INSERT (a)-[:k]->('s/bea')", "a.year"),
])
def test_a_plain_only_test_in_a_graph_condition_is_refused_in_words(db, road, text, left, test, word):
    sql = text.format(t=test)
    hint = "ILIKE 'pattern' for a match that ignores case" if word == "LIKE" else "= NULL for a null member"
    with pytest.raises(OSError, match=f"^(invalid value: )?{word} after {left} " + SQL_ONLY.format(left=left, hint=hint)):
        db.execute(sql) if road == "match insert" else db.query(sql)
    assert [e.to_slug for e in db.edges_from("s/ali")] == ["s/bea", "s/cem"]

# A text bound orders texts byte by byte on every road; a value of another kind (the number
# held by dan, the missing name of eve) never passes, as `=` never makes a number equal a text.
TEXT_ORDER = [
    ("name >= 'B'", lambda v: isinstance(v, str) and v >= "B"),
    ("name > 'Bea'", lambda v: isinstance(v, str) and v > "Bea"),
    ("name < 'B'", lambda v: isinstance(v, str) and v < "B"),
    ("name <= 'Bea'", lambda v: isinstance(v, str) and v <= "Bea"),
    ("name BETWEEN 'Al' AND 'Bz'", lambda v: isinstance(v, str) and "Al" <= v <= "Bz"),
    ("NOT name >= 'B'", lambda v: not (isinstance(v, str) and v >= "B")),
    ("name >= 'C' OR year = 1", None),
    ("year >= '1'", lambda v: False),
]
PEOPLE = {"ali": "Ali", "bea": "Bea", "cem": "Cem", "dan": 5, "eve": None}


@pytest.fixture(params=["scan", "btree"])
def people(request):
    d = DB()
    d.execute("INSERT INTO s (_key, name, year) VALUES ('ali', 'Ali', 1), ('bea', 'Bea', 3), ('cem', 'Cem', 2), "
              "('dan', 5, 4), ('eve', NULL, 5)")
    for a, b in [("ali", "bea"), ("bea", "cem"), ("cem", "dan"), ("dan", "eve")]:
        d.link(f"s/{a}", f"s/{b}", "knows")
    if request.param == "btree":
        d.execute("CREATE INDEX ON s USING btree (name)")
    yield d
    d.close()


def expected_keys(cond, test):
    if test is None:  # name >= 'C' OR year = 1
        return {"ali", "cem"}
    return {k for k, v in PEOPLE.items() if test(v)}


@pytest.mark.parametrize("cond, test", TEXT_ORDER, ids=[c for c, _ in TEXT_ORDER])
def test_a_text_bound_orders_texts_on_every_road(people, cond, test):
    want = expected_keys(cond, test)
    keys = lambda hits: {h.slug.split("/")[1] for h in hits}
    assert keys(people.query(f"SELECT name FROM s WHERE {cond}")) == want
    assert keys(people.query_prepared(people.prepare(f"SELECT name FROM s WHERE {cond}"), [])) == want
    if not any(w in cond for w in (" OR ", "NOT ")):  # MATCH and join WHERE: AND only, no NOT
        graph = cond.replace("name", "a.name").replace("year", "a.year")
        rows = people.query(f"SELECT a._key AS k FROM MATCH (a:s)-[:knows]->(b:s) WHERE {graph}")
        assert {json.loads(r.payload)["k"].split("/")[-1] for r in rows} == want - {"eve"}  # eve starts no edge
        joined = cond.replace("name", "x.name").replace("year", "x.year")
        if "BETWEEN" not in cond:  # not read in a join WHERE
            rows = people.query(f"SELECT x.name AS n FROM s AS x, s AS y WHERE y._key = 'ali' AND {joined}")
            assert len(rows) == len(want)
    view = f"CREATE MATERIALIZED VIEW v AS SELECT * FROM s WHERE {cond}"
    assert people.execute(view) == len(want)
    assert people.execute(f"UPDATE s SET hit = 1 WHERE {cond}") == len(want)
    assert keys(people.query("SELECT name FROM s WHERE hit = 1")) == want
    assert people.execute(f"DELETE FROM s WHERE {cond}") == len(want)
    assert keys(people.query("SELECT name FROM s")) == set(PEOPLE) - want


@pytest.mark.parametrize("road", ["plain", "prepared"])
def test_a_text_bound_as_a_parameter_orders_texts(people, road):
    text = "SELECT name FROM s WHERE name >= $1"
    hits = people.query_prepared(people.prepare(text), ["B"]) if road == "prepared" else people.query(text, ["B"])
    assert sorted(h.slug for h in hits) == ["s/bea", "s/cem"]
    hits = people.query(text, [2]) if road == "plain" else people.query_prepared(people.prepare(text), [2])
    assert [h.slug for h in hits] == ["s/dan"]


@pytest.mark.parametrize("index", [False, True])
def test_a_text_ordered_update_replays_on_every_open(tmp_path, index):
    path = str(tmp_path / "db")
    d = DB(path)
    if index:
        d.execute("CREATE INDEX ON s USING btree (name)")
    d.execute("INSERT INTO s (_key, name) VALUES ('ali', 'Ali'), ('bea', 'Bea'), ('dan', 5), ('eve', NULL)")
    assert d.execute("UPDATE s SET late = true WHERE name > 'Ali'") == 1
    d.close()
    for opener in (DB, DB.open_paged, DB.open_read_only):
        d = opener(path)
        assert [h.slug for h in d.query("SELECT name FROM s WHERE late = true")] == ["s/bea"]
        assert [h.slug for h in d.query("SELECT name FROM s WHERE name BETWEEN 'A' AND 'B'")] == ["s/ali"]
        assert [h.slug for h in d.query("SELECT name FROM s WHERE name < 'B'")] == ["s/ali"]
        d.close()


# ---------------------------------------------------------------- grouping

NOT_GROUPED = 'column "{}" must appear in the GROUP BY clause or be used in an aggregate function'


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize(
    "text, column",
    [
        ("SELECT tag, COUNT(*) FROM s", "tag"),
        ("SELECT tag AS t, MAX(year) FROM s", "tag"),
        ("SELECT tag->>'x' AS x, SUM(year) FROM s", "x"),
        ("SELECT name, COUNT(*) FROM s GROUP BY tag", "name"),
        ("SELECT __typename, COUNT(*) FROM s GROUP BY tag", "__typename"),
        ("SELECT tag, __typename FROM s GROUP BY tag", "__typename"),
        (f"SELECT a.tag, COUNT(*) {MATCH_AB}", "a.tag"),
        (f"SELECT a.name, COUNT(*) {MATCH_AB} GROUP BY a.tag", "a.name"),
        (f"SELECT a.name, COUNT(*) {SHORTEST}", "a.name"),
        # A computed column is worked out on one row of the group: a member it reads that
        # no key fixes is refused by name.
        ("SELECT LOWER(name), COUNT(*) FROM s", "name"),
        ("SELECT CONCAT(name, tag), COUNT(*) FROM s", "name"),
        ("SELECT CONCAT(tag, name), COUNT(*) FROM s GROUP BY tag", "name"),
        ("SELECT SUBSTRING(name, 1, 2), COUNT(*) FROM s", "name"),
        ("SELECT LENGTH(name), COUNT(*) FROM s", "name"),
        ("SELECT YEAR(name), COUNT(*) FROM s", "name"),
        ("SELECT LOWER(name), COUNT(*) FROM s GROUP BY tag", "name"),
        ("SELECT CASE WHEN year > 1 THEN 'a' ELSE 'b' END AS c, COUNT(*) FROM s", "year"),
        ("SELECT ST_DISTANCE(loc, POINT(0 0)) AS d, COUNT(*) FROM s", "d"),
        ("SELECT tag, COUNT(*) FROM s GROUP BY tag ORDER BY name", "name"),
        (f"SELECT LOWER(a.name), COUNT(*) {MATCH_AB}", "a.name"),
        (f"SELECT COALESCE(a.name, a.tag) AS c, COUNT(*) {MATCH_AB}", "a.name"),
        (f"SELECT COALESCE(a.tag, a.name) AS c, COUNT(*) {MATCH_AB} GROUP BY a.tag", "a.name"),
        (f"SELECT CASE WHEN a.year > 1 THEN 'a' ELSE 'b' END AS c, COUNT(*) {MATCH_AB} GROUP BY a.tag", "a.year"),
        (f"SELECT LOWER(c.name), COUNT(*) {MATCH_AB} WITH a MATCH (a)-[:knows]->(c:s) GROUP BY a.tag", "c.name"),
        ("SELECT nodes(p), COUNT(*) FROM MATCH p = (a:s)-[:knows]->(b:s)", "nodes"),
        (f"SELECT n, COUNT(*) {MATCH_AB} WITH a, a.year AS n MATCH (a)-[:knows]->(c:s)", "n"),
        (f"SELECT a.tag, COUNT(*) {MATCH_AB} GROUP BY a.tag ORDER BY a.name", "a.name"),
        (f"SELECT length(r) AS h, COUNT(*) {SHORTEST}", "h"),
    ],
)
def test_a_column_no_grouping_fixes_is_refused(db, road, text, column):
    with pytest.raises(OSError, match=re.escape(NOT_GROUPED.format(column))):
        if road == "query":
            db.query(text)
        elif road == "prepared":
            db.query_prepared(db.prepare(text), [])
        else:
            db.execute("CREATE MATERIALIZED VIEW v AS " + text)


@pytest.mark.parametrize(
    "text, want",
    [
        ("SELECT tag, COUNT(*) FROM s GROUP BY tag ORDER BY tag", [{"tag": "x", "count": 1}, {"tag": "y", "count": 1},
                                                                  {"tag": "z", "count": 1}]),
        ("SELECT COUNT(*), SUM(year) FROM s", [{"count": 3, "sum": 6}]),
        (f"SELECT a.tag, COUNT(*) {MATCH_AB} GROUP BY a.tag ORDER BY a.tag", [{"a.tag": "x", "count": 2},
                                                                             {"a.tag": "y", "count": 1}]),
        (f"SELECT COUNT(*) {MATCH_AB}", [{"count": 3}]),
        ("SELECT tag, COUNT(*) AS n FROM s GROUP BY tag ORDER BY n DESC, tag LIMIT 1", [{"tag": "x", "n": 1}]),
        (f"SELECT a.tag AS t, COUNT(*) AS n {MATCH_AB} GROUP BY a.tag ORDER BY n DESC", [{"t": "x", "n": 2},
                                                                                      {"t": "y", "n": 1}]),
        (f"SELECT COUNT(a) AS n {MATCH_AB}", [{"n": 3}]),
    ],
)
def test_grouped_columns_still_read(db, text, want):
    assert [json.loads(h.payload) for h in db.query(text)] == want


@pytest.fixture
def cities():
    d = DB()
    d.execute("INSERT INTO p (_key, name, city) VALUES ('ann', 'Ann', 'Oslo'), ('bob', 'Bob', 'Oslo'), "
              "('cy', 'Cy', 'Rome')")
    for a, b in [("ann", "bob"), ("ann", "cy"), ("bob", "cy")]:
        d.link("p/" + a, "p/" + b, "knows")
    yield d
    d.close()


ONE_PER_CITY = [("oslo", 2), ("rome", 1)]


# A function or CASE whose members are all keys is the same on every row of its group. Each
# case also shows its key as id, which a view's rows need.
@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize(
    "text, column, want",
    [
        ("SELECT city AS id, LOWER(city), COUNT(*) AS n FROM p GROUP BY city", "__FUNC__LOWER__city", ONE_PER_CITY),
        ("SELECT city AS id, CONCAT(city, '!'), COUNT(*) AS n FROM p GROUP BY city", "__FUNC__CONCAT__city__'!'",
         [("Oslo!", 2), ("Rome!", 1)]),
        ("SELECT city AS id, CASE WHEN city = 'Oslo' THEN 'home' ELSE 'away' END AS c, COUNT(*) AS n FROM p "
         "GROUP BY city", "c", [("away", 1), ("home", 2)]),
        ("SELECT a.city AS id, LOWER(a.city) AS c, COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.city", "c",
         ONE_PER_CITY),
        ("SELECT b.city AS id, CASE WHEN b.city = 'Oslo' THEN 'home' ELSE 'away' END AS c, COUNT(*) AS n "
         "FROM MATCH (a:p)-[:knows]->(b:p) GROUP BY b.city", "c", [("away", 2), ("home", 1)]),
        ("SELECT b.city AS id, LOWER(b.city) AS c, COUNT(*) AS n FROM MATCH (a:p) WITH a "
         "MATCH (a)-[:knows]->(b:p) GROUP BY b.city", "c", [("oslo", 1), ("rome", 2)]),
    ],
)
def test_a_function_of_group_keys_is_grouped_on_every_road(cities, road, text, column, want):
    hits = hits_on_road(cities, road, text)
    assert sorted((r[column], r["n"]) for r in map(json.loads, (h.payload for h in hits))) == want


# ---------------------------------------------------------------- graph mode and path functions

PATH_ONLY = r"is no path; length, nodes and relationships read a path variable"


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, match",
    [
        (f"SELECT graph {MATCH_AB} GROUP BY a.tag", "GROUP BY is not supported with SELECT graph"),
        (f"SELECT graph {MATCH_AB} ORDER BY a.name DESC", "ORDER BY is not supported with SELECT graph"),
        (f"SELECT graph {MATCH_AB} ORDER BY BM25(b.name, 'x')", "ORDER BY is not supported with SELECT graph"),
        (f"SELECT graph {MATCH_AB} HAVING COUNT(*) > 1", "HAVING is not supported"),
        ("SELECT graph FROM MATCH (a:s) WITH a MATCH (a)-[:knows]->(c:s)", "WITH is not supported with SELECT graph"),
        (f"SELECT graph {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s)", "WITH is not supported with SELECT graph"),
        (f"SELECT length(b) {MATCH_AB}", r"length\(b\): b " + PATH_ONLY),
        (f"SELECT nodes(a) {MATCH_AB}", r"nodes\(a\): a " + PATH_ONLY),
        ("SELECT relationships(r) FROM MATCH (a:s)-[r:knows*1..2]->(b:s)", r"relationships\(r\): r " + PATH_ONLY),
        (f"SELECT length(a) AS h {SHORTEST}", r"length\(a\): a " + PATH_ONLY),
        ("SELECT length(a) FROM s AS x, MATCH (a:s)-[:knows]->(b:s)", r"length\(a\): a " + PATH_ONLY),
        # A path test over an end of a shortest path reads no path either.
        (f"SELECT a.name {SHORTEST} AND ALL(x IN nodes(a) WHERE x.year > 0)", r"nodes\(a\): a " + PATH_ONLY),
        (f"SELECT a.name {SHORTEST} AND NONE(x IN relationships(b) WHERE x.w > 0)",
         r"relationships\(b\): b " + PATH_ONLY),
        (f"SELECT a.name {SHORTEST} AND ANY(x IN nodes(b) WHERE x.year > 0)", r"nodes\(b\): b " + PATH_ONLY),
        (f"SELECT a.name {SHORTEST} AND SINGLE(x IN nodes(a) WHERE x.year > 0)", r"nodes\(a\): a " + PATH_ONLY),
    ],
)
def test_what_graph_mode_or_a_path_function_cannot_apply_is_refused(db, road, text, match):
    refused(db, text, match, road=road)


@pytest.mark.parametrize(
    "text, want",
    [
        (f"SELECT graph {MATCH_AB}", None),
        (f"SELECT DISTINCT graph {MATCH_AB}", None),
        ("SELECT length(p) AS n FROM MATCH p = (a:s)-[:knows*2..2]->(b:s)", [{"n": 2}]),
        (f"SELECT length(r) AS n {SHORTEST}", [{"n": 1}]),
    ],
)
def test_graph_mode_and_path_functions_still_read(db, text, want):
    got = [json.loads(h.payload) for h in db.query(text)]
    if want is None:
        assert len(got) == 1 and len(got[0]["edges"]) == 3
    else:
        assert got == want


# ---------------------------------------------------------------- kinds kept by text functions


def payloads(hits):
    import json

    return [json.loads(h.payload) for h in hits]


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, want",
    [
        # whole-number literals are stored as integers; a float shows its point
        ("SELECT CONCAT(tag, year) FROM s", ["x1", "y3", "z2"]),
        ("SELECT CONCAT(a.tag, a.year) FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY a.name", ["x1", "x1", "y3"]),
        ("SELECT COALESCE(b.nosuch, b.year) FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY b.year", [2.0, 2.0, 3.0]),
        ("SELECT COALESCE(b.nosuch, b.name) FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY b.name", ["Bea", "Cem", "Cem"]),
    ],
)
def test_text_functions_keep_numbers_and_kinds(db, road, text, want):
    hits = db.query_prepared(db.prepare(text), []) if road == "prepared" else db.query(text)
    assert [list(p.values())[0] for p in payloads(hits)] == want


@pytest.mark.parametrize(
    "text",
    [
        "SELECT DATE_TRUNC('decade', tag) FROM s",
        "SELECT name FROM s WHERE DATE_TRUNC('decade', tag) = 'x'",
        "DELETE FROM s WHERE DATE_TRUNC('decade', tag) = 'x'",
    ],
)
def test_unknown_truncation_unit_is_refused(db, text):
    with pytest.raises(OSError, match="DATE_TRUNC unit 'decade' is unknown"):
        db.execute(text) if text.startswith("DELETE") else db.query(text)
    assert db.node_count() == 3


def test_known_truncation_unit_in_any_case(db):
    db.put("s/t", '{"_collection": "s", "at": "2024-05-17T10:30:00Z"}')
    got = payloads(db.query("SELECT DATE_TRUNC('Month', at) FROM s WHERE _key = 't'"))
    assert list(got[0].values()) == ["2024-05-01T00:00:00+00:00"]


# ---------------------------------------------------------------- MATCH ... INSERT


@pytest.mark.parametrize(
    "text, match",
    [
        ("MATCH (a:s) INSERT (zz:other {q: 1})-[:k4]->(c/1)", r"INSERT links from the MATCH variable: write \(a\)"),
        ("MATCH (a:s) INSERT (a {q: 1})-[:k4]->(c/1)", "INSERT links from the MATCH variable"),
        ("MATCH (a:s) WHERE zz.year > 2 INSERT (a)-[:k4]->(c/1)", "unknown variable zz"),
        ("MATCH (a:s) INSERT (a)-[:k5](c/1)", "expected ->, got `LParen`"),
        ("MATCH (a:s) INSERT (a)-[:k6 {w: 1 v: 2}]->(c/1)", r"expected , or \}"),
        ("MATCH (a:s {name: 'Ali' year: 1}) INSERT (a)-[:k8]->(c/1)", r"expected , or \}"),
        ("MATCH (a:s) INSERT (a)-[k7]->(c/1)", 'expected :, got `Ident\\("k7"\\)`'),
    ],
)
def test_match_insert_refuses_words_it_would_drop(db, text, match):
    db.put("c/1", '{"_collection": "c"}')
    with pytest.raises(OSError, match=match):
        db.execute(text)
    assert db.edge_count() == 3


def test_match_insert_links_what_it_names(db):
    db.put("c/1", '{"_collection": "c"}')
    assert db.execute("MATCH (a:s {name: 'Ali', year: 1}) INSERT (a:s)-[:k10 {w: 1, v: 2}]->(c/1)") == 1
    assert db.execute("MATCH (a:s) WHERE a.year > 1 INSERT (a)-[:k9]->(c/1)") == 2
    assert db.edge_count() == 6


# ---- names spelled like keywords keep their spelling


@pytest.fixture
def spelled():
    d = DB()
    d.put("Order/1", json.dumps({"_collection": "Order", "Key": "x", "Count": 2}))
    d.put("order/2", json.dumps({"_collection": "order", "Key": "y", "Count": 1}))
    d.link("Order/1", "order/2", "IN")
    d.link("order/2", "Order/1", "in")
    yield d
    d.close()


SPELLED_READS = [
    ("SELECT b._key AS k FROM MATCH (a:Order)-[:IN]->(b)", [{"k": "2"}]),
    ("SELECT b._key AS k FROM MATCH (a:order)-[:in]->(b)", [{"k": "1"}]),
    ("SELECT a._key AS k FROM MATCH (a:Order)", [{"k": "1"}]),
    ("SELECT b._key AS k FROM MATCH (a:Order)-[:IN]->(b:order)", [{"k": "2"}]),
    ("SELECT a.Key FROM MATCH (a:Order) WHERE a.Count = 2", [{"a.Key": "x"}]),
    ('SELECT Key FROM "Order" ORDER BY Count', [{"Key": "x"}]),
    ("SELECT a.Key FROM MATCH (a:Order {Key: 'x'})", [{"a.Key": "x"}]),
    ('SELECT Key, Count FROM "Order"', [{"Key": "x", "Count": 2}]),
    ('SELECT Key FROM "order" WHERE Count = 1 ORDER BY "Count"', [{"Key": "y"}]),
    ('SELECT x.Key FROM "Order" AS x, MATCH (a:Order)', [{"x.Key": "x"}]),
    ('SELECT x.Key FROM "order" AS x, MATCH (a:Order)-[:IN]->(b:order)', [{"x.Key": "y"}]),
]


# Every SHOW form reaches a collection spelled like a keyword when the name is quoted.
@pytest.mark.parametrize("road", ["show", "query"])
@pytest.mark.parametrize("sql, want", [
    ('SHOW "Order"', [{"field": f, "type": t, "source": "inferred"}
                      for f, t in [("Count", "INTEGER"), ("Key", "TEXT"), ("_key", "TEXT")]]),
    ('SHOW "order"', [{"field": f, "type": t, "source": "inferred"}
                      for f, t in [("Count", "INTEGER"), ("Key", "TEXT"), ("_key", "TEXT")]]),
    ('SHOW TABLE "Order"', [{"ddl": "-- no CREATE TABLE declared for 'Order'"}]),
    ('SHOW CREATE TABLE "Order"', [{"ddl": "-- no CREATE TABLE declared for 'Order'"}]),
    ('SHOW EDGES FROM "Order" TO "order"', [{"from": "Order", "type": "IN", "to": "order", "count": 1}]),
])
def test_show_reaches_a_quoted_name_spelled_like_a_keyword(spelled, road, sql, want):
    assert [json.loads(h.payload) for h in getattr(spelled, road)(sql)] == want


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("sql, want", SPELLED_READS)
def test_a_name_spelled_like_a_keyword_keeps_its_spelling(spelled, sql, want, road):
    hits = spelled.query_prepared(spelled.prepare(sql), []) if road == "prepared" else spelled.query(sql)
    assert [json.loads(h.payload) for h in hits] == want


@pytest.mark.parametrize("sql", [
    'UPDATE "Order" SET Key = \'z\', Count = 3',
    "UPDATE Order SET Key = 'z', Count = 3",
    "INSERT INTO Order (_key, Key, Count) VALUES ('1', 'z', 3)",
    "INSERT INTO Order (_key, Key, Count) VALUES ($1, $2, $3)",
])
def test_writes_keep_a_keyword_spelled_member(spelled, sql):
    assert spelled.execute(sql, ["1", "z", 3]) if "$" in sql else spelled.execute(sql)
    doc = json.loads(spelled.get("Order/1"))
    assert (doc["Key"], doc["Count"], "key" in doc, "count" in doc) == ("z", 3, False, False)


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("sql, word", [
    ("SELECT Key FROM order WHERE Count = 1", "order"),
    ('SELECT Key FROM "Order" ORDER BY Count + 1', "Count"),
])
def test_a_keyword_where_it_cannot_be_a_name_is_told_to_be_quoted(spelled, sql, word, road):
    refused(spelled, sql, f'a name spelled like a keyword is written in double quotes: "{word}"$', road=road)


# ---------------------------------------------------------------- one ELSE per CASE

@pytest.mark.parametrize("road, text", [
    ("plain", "SELECT name, CASE WHEN year > 1 THEN 'a' ELSE 'b' ELSE 'c' END AS k FROM s"),
    ("match", "SELECT a.name, CASE WHEN a.year > 1 THEN 'a' ELSE 'b' ELSE 'c' END AS k FROM MATCH (a:s)"),
    ("view", "CREATE MATERIALIZED VIEW v AS SELECT name, CASE WHEN year > 1 THEN 'a' ELSE 'b' ELSE 'c' END AS k FROM s"),
])
def test_a_second_else_is_refused(db, road, text):
    # The last ELSE was kept: 'b', which the text gave, was dropped.
    with pytest.raises(OSError, match="CASE takes one ELSE"):
        db.execute(text) if road == "view" else db.query(text)


# ---------------------------------------------------------------- ALL after UPDATE

def test_update_all_updates_every_node_as_delete_from_all_removes_them(db):
    db.execute("INSERT INTO t (_key, v) VALUES ('1', 1)")
    # The statement was read as a table named ALL: only its node changed.
    assert db.execute("UPDATE ALL SET z = 1 WHERE year = 1") == 1
    assert json.loads(db.get("s/ali"))["z"] == 1
    assert db.execute("UPDATE all SET z = 2 WHERE v = 1") == 1
    assert json.loads(db.get("t/1"))["z"] == 2
    assert db.execute("DELETE FROM ALL WHERE v = 1") == 1


@pytest.mark.parametrize("text", [
    "INSERT INTO ALL (_key, v) VALUES ('1', 1)",
    "CREATE TABLE ALL (v INTEGER)",
    "CREATE INDEX ON ALL (v)",
    "ALTER TABLE t RENAME TO ALL",
    "CREATE MATERIALIZED VIEW ALL AS SELECT _key FROM s",
    "CREATE MATERIALIZED VIEW all WITH AUTOINDEX AS SELECT _key FROM s",
])
def test_all_names_no_one_table(db, text):
    db.execute("INSERT INTO t (_key, v) VALUES ('1', 1)")
    with pytest.raises(OSError, match="ALL names every node, not one table"):
        db.execute(text)
    # Nothing was renamed or made: FROM ALL would have made the new table unreachable.
    assert db.query('SELECT _key FROM "ALL"') == []
    assert json.loads(db.get("t/1"))["_collection"] == "t"


def test_a_quoted_all_names_a_view(db):
    db.execute('CREATE MATERIALIZED VIEW "ALL" AS SELECT _key AS id FROM s')
    assert db.execute('REFRESH MATERIALIZED VIEW "ALL"') == 3


# ---------------------------------------------------------------- constants as ORDER BY keys

ORDER_CONSTANT = r"ORDER BY {}: a constant is one value for every row"


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("text, params, written", [
    ("SELECT name, year FROM s ORDER BY 'year'", None, "'year'"),
    ("SELECT name, year FROM s ORDER BY name, 'year'", None, "'year'"),
    ("SELECT name, year FROM s ORDER BY $1", [1], r"\$1"),
    ("SELECT b._key AS k FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY 'b._key'", None, "'b._key'"),
    ("SELECT b._key AS k FROM MATCH (a:s)-[:knows]->(b:s) ORDER BY $1", ["b._key"], r"\$1"),
    ("SELECT a.name FROM s AS a, s AS b ORDER BY 'a.name'", None, "'a.name'"),
    # An expression of constants is no column position: (1) sorted by column 1, 1 + 1 by nothing.
    ("SELECT name, year FROM s ORDER BY (1)", None, r"\(1\)"),
    ("SELECT name, year FROM s ORDER BY (2) DESC", None, r"\(2\)"),
    ("SELECT name, year FROM s ORDER BY 1 + 1", None, r"1 \+ 1"),
    ("SELECT name, year FROM s ORDER BY -(1)", None, r"-\(1\)"),
    # Only a whole number written as such is a position: 1.0 and 1e0 sorted by column 1.
    ("SELECT name, year FROM s ORDER BY 1.0", None, r"1\.0"),
    ("SELECT name, year FROM s ORDER BY 1e0", None, r"1\.0"),
    ("SELECT name, year FROM s ORDER BY 1.5", None, r"1\.5"),
    (f"SELECT a.name, a.year {MATCH_AB} ORDER BY 1.0", None, r"1\.0"),
    (f"SELECT a.name, a.year {MATCH_AB} ORDER BY 1e0 DESC", None, r"1\.0"),
    (f"SELECT a.name, a.year {MATCH_AB} ORDER BY 1.5", None, r"1\.5"),
    # GROUP BY a constant put every row in one group.
    ("SELECT COUNT(*) AS c FROM s GROUP BY 'x'", None, "'x'"),
    ("SELECT tag, COUNT(*) AS c FROM s GROUP BY tag, TRUE", None, "TRUE"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY $1", ["tag"], r"\$1"),
    (f"SELECT COUNT(*) AS c {MATCH_AB} GROUP BY 'x'", None, "'x'"),
    (f"SELECT a.tag, COUNT(*) AS c {MATCH_AB} GROUP BY a.tag, 'x'", None, "'x'"),
])
def test_a_constant_order_key_is_refused_on_every_road(db, road, text, params, written):
    # 'year' sorted by year, $1 by column 1 on the plain road; the MATCH road refused $1.
    clause = "GROUP BY" if "GROUP BY" in text else "ORDER BY"
    refused(db, text, ORDER_CONSTANT.replace("ORDER BY", clause).format(written), params, road)


GROUP_KEY = r"GROUP BY {}: {} as a GROUP BY key is not supported; GROUP BY groups by document members only"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, written, what", [
    # Each stopped at a bare "expected end of input, got `LParen`" (or `Plus`, `Dash`, `Num`).
    ("SELECT COUNT(*) AS c FROM s GROUP BY YEAR(year)", r"YEAR\(\.\.\.\)", "a function call"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY tag, LOWER(name)", r"LOWER\(\.\.\.\)", "a function call"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY year + 1", r"year \.\.\.", "an expression"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY tag || name", r"tag \.\.\.", "an expression"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY (tag)", r"\(\.\.\.\)", "an expression"),
    ("SELECT COUNT(*) AS c FROM s GROUP BY -year", r"-\.\.\.", "an expression"),
    ("SELECT tag, COUNT(*) AS c FROM s GROUP BY 1", "1", "a column position"),
    (f"SELECT COUNT(*) AS c {MATCH_AB} GROUP BY YEAR(a.year)", r"YEAR\(\.\.\.\)", "a function call"),
    (f"SELECT COUNT(*) AS c {MATCH_AB} GROUP BY a.year * 2", r"a\.year \.\.\.", "an expression"),
    (f"SELECT COUNT(*) AS c {MATCH_AB} GROUP BY (a.tag)", r"\(\.\.\.\)", "an expression"),
    (f"SELECT a.tag, COUNT(*) AS c {MATCH_AB} GROUP BY 1", "1", "a column position"),
])
def test_a_group_key_that_is_no_member_is_refused_in_words(db, road, text, written, what):
    refused(db, text, GROUP_KEY.format(written, what), None, road)


def test_group_by_members_still_groups(db):
    assert len(db.query("SELECT tag, COUNT(*) AS c FROM s GROUP BY tag")) == 3
    assert len(db.query(f"SELECT a.tag, COUNT(*) AS c {MATCH_AB} GROUP BY a.tag")) == 2


def test_a_bare_number_is_still_a_column_position(db):
    assert names(db.query("SELECT name, year FROM s ORDER BY 2 DESC")) == ["Bea", "Cem", "Ali"]
    assert names(db.query("SELECT name, year FROM s ORDER BY year + 0 DESC")) == ["Bea", "Cem", "Ali"]


def test_a_double_quoted_order_key_names_the_member(db):
    assert names(db.query('SELECT name, year FROM s ORDER BY "year" DESC')) == ["Bea", "Cem", "Ali"]


# ---------------------------------------------------------------- counts beyond 2^53

def test_a_count_beyond_2_53_is_read_exactly(db):
    # OFFSET 9007199254740993 was read as the float 9007199254740992.
    text = "SELECT name FROM s LIMIT 9007199254740993 OFFSET 9007199254740993"
    plan = [json.loads(h.payload) for h in db.explain(text)]
    assert {p["step"]: p["detail"] for p in plan if p["step"] in ("Offset", "Limit")} == {
        "Offset": "9007199254740993", "Limit": "9007199254740993"}
    assert db.query(text) == [] and len(db.query("SELECT name FROM s LIMIT $1", [2**63 - 1])) == 3


@pytest.mark.parametrize("text, params, match", [
    ("SET MAX_MATCH_ROWS = 99999999999999999999", None, "integer literal `99999999999999999999` is beyond the 64-bit range"),
    ("SELECT name FROM s LIMIT 1e300", None, "a float beyond 2\\^53"),
    ("SELECT name FROM s LIMIT $1", [2.0**60], "a float beyond 2\\^53"),
])
def test_a_count_no_integer_holds_is_refused(db, text, params, match):
    # SET MAX_MATCH_ROWS saturated at 2^64-1.
    with pytest.raises(OSError, match=match):
        if text.startswith("SET"):
            db.execute(text)
        else:
            db.query(text, params) if params else db.query(text)


# A literal count beyond 2^63 - 1 was taken, where the same count bound as an int is refused.
@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("text, clause", [
    ("SELECT name FROM s LIMIT 9223372036854775808", "LIMIT"),
    ("SELECT name FROM s LIMIT 1 OFFSET 18446744073709551615", "OFFSET"),
    (f"SELECT a.name {MATCH_AB} LIMIT 9223372036854775808", "LIMIT"),
    ("SELECT a.name FROM s AS a, s AS b LIMIT 9223372036854775808", "LIMIT"),
    ("SELECT length(r) AS n FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'ali' AND b._key = 'cem' "
     "LIMIT 9223372036854775808", "LIMIT"),
])
def test_a_count_beyond_the_largest_bound_int_is_refused_written_or_bound(db, road, text, clause):
    count = text.split(clause + " ")[1].split()[0]
    refused(db, text, rf"^invalid value: {clause} {count} is beyond 9223372036854775807 \(2\^63 - 1\), the largest "
            "count", road=road)
    # Bound, it is the same unsigned integer, refused in the same words.
    with pytest.raises(OSError, match=rf"{clause} .*is beyond 9223372036854775807"):
        db.query(text.replace(count, "$1"), [int(count)])
    db.query(text.replace(count, "9223372036854775807"))  # the largest count is taken


def test_set_max_match_rows_beyond_2_53_is_taken(db):
    db.execute("SET MAX_MATCH_ROWS = 9007199254740993")
    assert len(db.query("SELECT b.name FROM MATCH (a:s)-[:knows]->(b:s)")) == 3


# ---------------------------------------------------------------- graph refusals in words

TWO_VARS = r"a comparison of two variables' members \(\w\.tag with \w\.…\) is not supported"
BARE_COLUMN = r"a condition on `y` itself is not supported: a condition reads variable\.member on its left"
NO_GEOJSON = r"ST_ASGEOJSON\(\.\.\.\) is not supported in the select list of a MATCH, shortest path or join"


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize(
    "text, match",
    [
        (f"SELECT b.name {MATCH_AB} WHERE a.tag = b.tag", TWO_VARS),
        (f"SELECT c.name {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s) WHERE c.tag = b.tag", TWO_VARS),
        ("SELECT a.name, z.name FROM MATCH (a:s), s AS z WHERE a.tag = z.tag", TWO_VARS),
        ("SELECT a.name, z.name FROM s AS z, MATCH (a:s) WHERE a.tag = z.tag", TWO_VARS),
        (f"SELECT c.name {MATCH_AB} WITH b, b.year AS y MATCH (b)-[:knows]->(c:s) WHERE y > 1", BARE_COLUMN),
        (f"SELECT c.name {MATCH_AB} WITH b, COUNT(*) AS y MATCH (b)-[:knows]->(c:s) WHERE y = 1", BARE_COLUMN),
        (f"SELECT ST_AsGeoJSON(a.name) {MATCH_AB}", NO_GEOJSON),
        ("SELECT ST_AsGeoJSON(z.name) FROM MATCH (a:s), s AS z", NO_GEOJSON),
    ],
)
def test_graph_refusals_say_what_is_not_supported(db, road, text, match):
    refused(db, text, match, road=road)


PARENS = "parentheses around a condition are not supported in {}: write the condition without them"
BARE_Y = BARE_COLUMN.replace("`y`", "`year`")


# A parenthesised condition and a bare (double-quoted) member, which these roads read as one
# variable.member comparison: refused in the same words on each, where a join's WHERE, a
# CASE WHEN and a shortest path's WHERE stopped at a bare parse error.
@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, match", [
    (f"SELECT b.name AS k {MATCH_AB} WHERE (a.year = 1)", PARENS.format("a MATCH WHERE")),
    (f"SELECT c.name AS k {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s) WHERE (c.year = 2)",
     PARENS.format("a WITH stage's WHERE")),
    ("SELECT x.name AS k FROM s AS x, MATCH (a:s) WHERE (x.year = 1)", PARENS.format("the WHERE of a FROM-list MATCH")),
    ("SELECT x.name AS k FROM MATCH (a:s), s AS x WHERE (x.year = 1)", PARENS.format("a multi-FROM WHERE")),
    ("SELECT _key, CASE WHEN (year = 1) THEN 'y' END AS c FROM s", PARENS.format("a CASE WHEN")),
    ("SELECT a._key AS k, CASE WHEN (a.year = 1) THEN 'y' END AS c FROM MATCH (a:s)", PARENS.format("a CASE WHEN")),
    ("SELECT length(r) AS l FROM MATCH SHORTEST (a:s)-[r:knows*]->(b:s) WHERE (a._key = 'ali') AND b._key = 'cem'",
     PARENS.format("a shortest-path WHERE")),
    (f'SELECT b.name AS k {MATCH_AB} WHERE "year" = 1', BARE_Y),
    (f'SELECT c.name AS k {MATCH_AB} WITH b MATCH (b)-[:knows]->(c:s) WHERE "year" = 1', BARE_Y),
    ('SELECT x.name AS k FROM s AS x, MATCH (a:s) WHERE "year" = 1', BARE_Y),
    ("SELECT x.name AS k FROM s AS x, MATCH (a:s) WHERE year = 1", BARE_Y),
    ('SELECT x.name AS k FROM MATCH (a:s), s AS x WHERE "year" = 1', BARE_Y),
    ('SELECT a._key AS k, CASE WHEN "year" = 1 THEN 2 END AS c FROM MATCH (a:s)', BARE_Y),
    ('SELECT length(r) AS l FROM MATCH SHORTEST (a:s)-[r:knows*]->(b:s) WHERE "year" = 1 AND b._key = \'cem\'', BARE_Y),
])
def test_a_parenthesised_condition_or_bare_member_is_refused_alike_on_every_road(db, road, text, match):
    refused(db, text, match, road=road)


def test_match_insert_refuses_two_variables_compared_in_words(db):
    # Its WHERE stopped at the second variable with "expected value, got Ident".
    with pytest.raises(OSError, match=TWO_VARS):
        db.execute("MATCH (a:s) WHERE a.tag = b.tag INSERT (a)-[:k]->('s/bea')")
    assert [e.to_slug for e in db.edges_from("s/ali")] == ["s/bea", "s/cem"]


# ---------------------------------------------------------------- a word given twice

@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("text, match", [
    # Each gave one column, or sorted by the first key alone, dropping the DESC.
    ("SELECT a, a FROM MATCH (a:s)-[:knows]->(b)", 'two select items are both named "a"'),
    ("SELECT a.*, a.* FROM MATCH (a:s)-[:knows]->(b)", 'two select items are both named "a"'),
    ("SELECT x, x FROM s AS x, s AS y", 'two select items are both named "x"'),
    ("SELECT name FROM s ORDER BY name, name DESC", 'ORDER BY key "name" is given twice'),
    ("SELECT name FROM s ORDER BY 1, name DESC", 'ORDER BY key "name" is given twice'),
])
def test_a_select_item_or_order_key_given_twice_is_refused(db, road, text, match):
    refused(db, text, match, road=road)


def test_a_bare_variable_beside_its_own_member_stays_two_columns(db):
    rows = [json.loads(h.payload) for h in db.query(
        "SELECT a, a.name FROM MATCH (a:s)-[:knows]->(b) WHERE a._key = 'bea'")]
    assert [(r["a"]["name"], r["a.name"]) for r in rows] == [("Bea", "Bea")]


@pytest.mark.parametrize("alias", ["_id", "_key", "name"])
def test_a_score_named_as_a_member_star_selects_is_refused(db, alias):
    db.put_vector("s/ali", "v", [1.0, 0.0])
    text = f"SELECT *, VECTOR_L2(v, [1, 0]) AS {alias} FROM s"
    # The score replaced the member: "_id": 0.0.
    refused(db, text, f'the select item "{alias}" names a member .*which \\* already selects' if alias.startswith("_")
            else f'the select item "{alias}" names a member of .* that \\* already selects')
    if alias.startswith("_"):
        # A member every document holds is refused by the text, whatever rows come back.
        refused(db, text + " WHERE _key = 'nobody' LIMIT 1", "every document holds")
    with pytest.raises(OSError, match="already selects"):
        db.execute(f"CREATE MATERIALIZED VIEW w AS {text}")
    assert db.query("SELECT * FROM w") == []
    assert [json.loads(h.payload)["d"] for h in db.query(
        "SELECT *, VECTOR_L2(v, [1, 0]) AS d FROM s WHERE _key = 'ali'")] == [0.0]


# ---------------------------------------------------------------- the graph road says what it does not take


@pytest.fixture
def pdb():
    d = DB()
    d.put("q/n1", '{"_collection":"q"}')
    d.put("q/n2", '{"_collection":"q","w":"AbC"}')
    d.put("q/n3", '{"_collection":"q","w":5}')
    for k, y in (("a", 1), ("b", 2), ("c", 3)):
        d.put(f"p/{k}", json.dumps({"_collection": "p", "y": y}))
    d.link("p/a", "p/b", "k")
    d.link("p/b", "p/c", "k")
    yield d
    d.close()


@pytest.mark.parametrize("road, text, column", [
    ("plain", "SELECT LOWER(w) FROM q WHERE _key = '{}'", "__FUNC__LOWER__w"),
    ("match", "SELECT LOWER(a.w) FROM MATCH (a:q) WHERE a._key = '{}'", "__FUNC__LOWER__a.w"),
])
@pytest.mark.parametrize("key, want", [("n1", None), ("n2", "abc"), ("n3", None)])
def test_lower_reads_alike_and_names_its_column_alike_on_both_roads(pdb, road, text, column, key, want):
    assert payloads(pdb.query(text.format(key))) == [{column: want}]


ORDER_TWICE = "ORDER BY is given twice"
LABELLED_SLUG = "a slug \\(quoted or bound\\) with a label is not supported as a MATCH's first node: write \\('p/"
WITH_A = "SELECT c.y FROM MATCH (a:p) WITH a {} MATCH (a)-[:k]->(c:p)"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, match", [
    ("SELECT a.y FROM MATCH (a:p) ORDER BY a.y ORDER BY a.y", ORDER_TWICE),
    ("SELECT y FROM p ORDER BY y ORDER BY y", ORDER_TWICE),
    ("SELECT a.y AS v FROM MATCH (a:p) UNION SELECT b.y AS v FROM MATCH (b:p) ORDER BY v ORDER BY v", ORDER_TWICE),
    ("SELECT length(r) AS n FROM MATCH SHORTEST (a:p)-[r*]->(b:p) WHERE a._key = 'a' AND b._key = 'c' "
     "ORDER BY n ORDER BY n", ORDER_TWICE),
    ("SELECT z.y AS v FROM p AS z, MATCH (a:p) ORDER BY v ORDER BY v", ORDER_TWICE),
    ("SELECT c._key AS k FROM MATCH (a:p)-[:k]->(b:p) WITH b MATCH ('p/b':p)-[:k]->(c)", LABELLED_SLUG + "b"),
    ("SELECT length(r) AS n FROM MATCH SHORTEST ('p/a':p)-[r*]->(b:p) WHERE b._key='c'", LABELLED_SLUG + "a"),
    ("SELECT b._key AS k FROM MATCH ('p/a':p)-[:k]->(b:p)", LABELLED_SLUG + "a"),
    ("SELECT a.y, COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.y HAVING n > 0", "HAVING is not supported"),
    ("SELECT a.y FROM MATCH (a:p) WHERE (a.y > 0)", "parentheses around a condition are not supported"),
    ("SELECT a.y FROM MATCH (a:p) WHERE 1 = a.y", r"a constant \(1\) stands where a condition names a member"),
    ("SELECT y FROM p WHERE 1 = y", r"a constant \(1\) stands where a condition names a member"),
    ("SELECT DISTINCT z.y AS v FROM q AS z, MATCH (a:p)", "DISTINCT is not supported in a shortest-path or join select"),
    ("SELECT * FROM MATCH (a:p)", r"SELECT \* is not supported in a MATCH, shortest-path or join select"),
    ("SELECT a.y AS v FROM MATCH (a:p) UNION ALL SELECT a.y AS v FROM MATCH (a:p)", "UNION ALL is not supported"),
    ("SELECT a.y AS v FROM MATCH (a:p) INTERSECT SELECT a.y AS v FROM MATCH (a:p)", "INTERSECT is not supported"),
    ("SELECT a.y AS v FROM MATCH (a:p) EXCEPT SELECT a.y AS v FROM MATCH (a:p)", "EXCEPT is not supported"),
    ("SELECT d, COUNT(*) AS n FROM MATCH (a:p) WITH a, a.y AS d MATCH (a)-[:k]->(c:p) GROUP BY d",
     "GROUP BY d is not supported in a MATCH select"),
    (WITH_A.format("WHERE a.y > 0"), "a WHERE after a WITH stage's items is not supported"),
    ("SELECT c.y FROM MATCH (a:p) WITH DISTINCT a MATCH (a)-[:k]->(c:p)", "WITH DISTINCT is not supported"),
    (WITH_A.format("ORDER BY a.y"), "ORDER BY in a WITH stage is not supported"),
    (WITH_A.format("LIMIT 1"), "LIMIT in a WITH stage is not supported"),
    ("SELECT a.y AS v FROM MATCH (a:p) UNION SELECT z.y AS v FROM q AS z, MATCH (a:p)",
     r"a UNION arm that is no SELECT \.\.\. FROM MATCH select"),
    ("SELECT a.y, COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.y GROUP BY a.y", "GROUP BY is given twice"),
    ("SELECT a.y FROM MATCH (a:p) ORDER BY UPPER(a.y)", ORDER_EXPRESSION),
    ("SELECT length(p) AS l FROM MATCH p = (a:p)-[:k]->(b:p) ORDER BY length(p)", ORDER_EXPRESSION),
])
def test_what_a_graph_select_does_not_take_is_refused_in_words(pdb, road, text, match):
    refused(pdb, text, "^invalid value: " + match, road=road)


@pytest.mark.parametrize("text, match", [
    ("MATCH (a:p) WHERE a.y > 0 LIMIT 1 INSERT (a)-[:likes]->('p/c')", "LIMIT is not supported in MATCH ... INSERT"),
    ("MATCH (a:p) WHERE a.y > 0 ORDER BY a.y INSERT (a)-[:likes]->('p/c')",
     "ORDER BY is not supported in MATCH ... INSERT"),
    ("MATCH (a:p)-[:k]->(b:p) INSERT (a)-[:likes]->('p/c')", "a pattern of hops is not supported in MATCH ... INSERT"),
])
def test_match_insert_refuses_what_it_does_not_take_and_links_nothing(pdb, text, match):
    with pytest.raises(OSError, match=re.escape(match)):
        pdb.execute(text)
    assert pdb.edge_count() == 2


@pytest.mark.parametrize("road", ["plain", "prepared"])
def test_order_by_the_alias_of_a_computed_column_sorts_by_the_column(db, road):
    # It sorted by a member named c, which no row holds: the rows came in key order.
    text = "SELECT _key, CASE WHEN year > 1 THEN 'hi' ELSE 'lo' END AS c FROM s ORDER BY c DESC"
    hits = db.query_prepared(db.prepare(text), []) if road == "prepared" else db.query(text)
    assert [json.loads(h.payload)["c"] for h in hits] == ["lo", "hi", "hi"]


# ---------------------------------------------------------------- one form, one reading on every road

@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text", [
    # A join's WHERE read `x year` as x.year; the MATCH WHERE stops at the missing dot.
    "SELECT x._key AS k, y._key AS j FROM s AS x, s AS y WHERE x year = 1 AND y year = 3",
    "SELECT x._key AS k FROM s AS x, MATCH (a:s) WHERE a._key = 'ali' AND x year = 2",
    "SELECT x._key AS k FROM s AS x, MATCH (a:s) WHERE a year = 1",
    "SELECT a._key AS k FROM MATCH (a:s) WHERE a year = 1",
])
def test_a_condition_without_the_dot_after_its_variable_is_refused(db, road, text):
    refused(db, text, r'expected \., got `Ident\("year"\)`', road=road)


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("agg, want", [
    ("COUNT(*)", {"ali": 2, "bea": 1}),
    ("COUNT(b)", {"ali": 2, "bea": 1}),
    ("COUNT(b.tag)", {"ali": 1, "bea": 0}),
    ("COUNT(DISTINCT b.year)", {"ali": 1, "bea": 1}),
])
def test_a_with_stage_counts_as_the_match_select_does(db, road, agg, want):
    # A WITH stage read COUNT(*) alone: the other COUNT forms were a bare parse error.
    db.execute("UPDATE s SET tag = NULL WHERE _key = 'cem'")
    db.execute("UPDATE s SET year = 2 WHERE _key = 'bea'")
    staged = [json.loads(h.payload) for h in hits_on_road(db, road, (
        f"SELECT a._key AS _key, c {MATCH_AB} WITH a, {agg} AS c MATCH (a)-[:knows]->(d:s) WHERE d._key = 'cem'"))]
    grouped = [json.loads(h.payload) for h in db.query(f"SELECT a._key AS _key, {agg} AS c {MATCH_AB} GROUP BY a._key")]
    assert {r["_key"]: r["c"] for r in staged} == {r["_key"]: r["c"] for r in grouped} == want


@pytest.fixture
def gdb():
    d = DB()
    for i, (g, n, f) in enumerate([("a", 1, 1.5), ("a", None, 0.5), ("b", 2, 2.5), ("c", None, 1.0)]):
        d.put(f"p/k{i}", json.dumps({"_collection": "p", "g": g, "n": n, "f": f, "DESC": 3 - i}))
    yield d
    d.close()


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("text, want", [
    # HAVING read these tests only through an alias: on the aggregate itself, or under the
    # full name two SUMs give their columns, they were refused.
    ("SELECT g, COUNT(*) AS c FROM p GROUP BY g HAVING COUNT(*) BETWEEN 2 AND 3", ["a"]),
    ("SELECT g, COUNT(*) AS c FROM p GROUP BY g HAVING c BETWEEN 2 AND 3", ["a"]),
    ("SELECT g, SUM(n) AS s FROM p GROUP BY g HAVING SUM(n) IS NULL", ["c"]),
    ("SELECT g, SUM(n) AS s FROM p GROUP BY g HAVING s IS NULL", ["c"]),
    ("SELECT g, SUM(n) AS s FROM p GROUP BY g HAVING SUM(n) IS NOT NULL", ["a", "b"]),
    ("SELECT g, SUM(n) AS s FROM p GROUP BY g HAVING SUM(n) IN (1, 2)", ["a", "b"]),
    ("SELECT g, SUM(n) AS s FROM p GROUP BY g HAVING SUM(n) NOT IN (1)", ["b", "c"]),
    ("SELECT g, SUM(n), SUM(f) FROM p GROUP BY g HAVING __AGG__SUM__n > 1", ["b"]),
    ('SELECT g, SUM(n), SUM(f) FROM p GROUP BY g HAVING "__AGG__SUM__n" > 1', ["b"]),
    ("SELECT g, SUM(n), SUM(f) FROM p GROUP BY g HAVING __AGG__SUM__f BETWEEN 1 AND 2", ["a", "c"]),
    ("SELECT g, SUM(n) FROM p GROUP BY g HAVING sum > 1", ["b"]),
])
def test_having_reads_an_aggregate_alike_by_call_alias_or_column_name(gdb, road, text, want):
    hits = gdb.query(text) if road == "plain" else gdb.query_prepared(gdb.prepare(text), [])
    assert sorted(json.loads(h.payload)["g"] for h in hits) == want


@pytest.mark.parametrize("road", ["plain", "prepared"])
@pytest.mark.parametrize("text, column, want", [
    # The plain road's first ORDER BY key stopped at a name spelled like a keyword.
    ("SELECT g, SUM(f) FROM p GROUP BY g ORDER BY sum DESC", "g", ["b", "a", "c"]),
    ("SELECT a.g, SUM(a.f) FROM MATCH (a:p) GROUP BY a.g ORDER BY sum DESC", "a.g", ["b", "a", "c"]),
    ("SELECT g, COUNT(*) FROM p GROUP BY g ORDER BY count DESC, g", "g", ["a", "b", "c"]),
    ("SELECT g, MAX(f) FROM p GROUP BY g ORDER BY max", "g", ["c", "a", "b"]),
    ("SELECT g, MIN(f) FROM p GROUP BY g ORDER BY min LIMIT 2", "g", ["a", "c"]),
    ("SELECT _key FROM p AS x ORDER BY x.DESC", "_key", ["k3", "k2", "k1", "k0"]),
    ("SELECT _key FROM p ORDER BY DESC DESC", "_key", ["k0", "k1", "k2", "k3"]),
    ("SELECT a._key FROM MATCH (a:p) ORDER BY a.DESC", "a._key", ["k3", "k2", "k1", "k0"]),
    ("SELECT x._key FROM p AS x, p AS y WHERE y._key = 'k0' ORDER BY x.DESC", "x._key", ["k3", "k2", "k1", "k0"]),
])
def test_an_order_key_spelled_like_a_keyword_names_its_column_on_every_road(gdb, road, text, column, want):
    hits = gdb.query(text) if road == "plain" else gdb.query_prepared(gdb.prepare(text), [])
    assert [json.loads(h.payload)[column] for h in hits] == want


@pytest.fixture
def odb():
    d = DB()
    d.put("p/a", json.dumps({"_collection": "p", "o": {"z": 1}}))
    d.put("p/b", json.dumps({"_collection": "p", "o": {"z": 2}}))
    d.link("p/a", "p/b", "e")
    yield d
    d.close()


JSON_PATH = r"a JSON path after a variable's member \({}\.o{}\.\.\.\) is not supported in a MATCH, WITH stage, join"


@pytest.mark.parametrize("road", ["plain", "prepared", "view"])
@pytest.mark.parametrize("text, var, arrow", [
    # Each stopped at a bare parse error ("got `Arrow`").
    ("SELECT a._key AS _key, a.o->'z' AS v FROM MATCH (a:p)", "a", "->"),
    ("SELECT a._key AS _key FROM MATCH (a:p) WHERE a.o->'z' = 1", "a", "->"),
    ("SELECT a._key AS _key FROM MATCH (a:p) ORDER BY a.o->>'z'", "a", "->>"),
    ("SELECT a._key AS _key, v FROM MATCH (a:p) WITH a, a.o->'z' AS v MATCH (a)-[:e]->(b)", "a", "->"),
    ("SELECT x._key AS _key, x.o->'z' AS v FROM p AS x, p AS y", "x", "->"),
    ("SELECT x._key AS _key FROM p AS x, p AS y WHERE x.o->'z' = 1 AND y._key = 'a'", "x", "->"),
    ("SELECT x._key AS _key FROM p AS x, MATCH (a:p) WHERE a.o->'z' = 1", "a", "->"),
])
def test_a_json_path_on_a_graph_road_is_refused_in_words(odb, road, text, var, arrow):
    refused(odb, text, JSON_PATH.format(var, arrow), road=road)


@pytest.mark.parametrize("text, want", [
    ("SELECT x.o->'z' FROM p AS x", [{"z": 1}, {"z": 2}]),
    ("SELECT p.o->>'z' FROM p", [{"z": "1"}, {"z": "2"}]),
    ("SELECT _key FROM p AS x WHERE x.o->'z' = 1", [{"_key": "a"}]),
])
def test_the_plain_road_still_reads_a_qualified_json_path(odb, text, want):
    assert [json.loads(h.payload) for h in odb.query(text)] == want
