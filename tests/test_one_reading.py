"""One reading of a text on every road: a score ORDER BY without a direction sorts ascending
wherever it stands, CONCAT/CONCAT_WS/COALESCE/|| of nothing is null on every road, a quoted
argument of a time function is a text (refused where a condition needs a member), and `*` or a
bare MATCH variable beside GROUP BY is refused as the member it shows would be."""
import json

import pytest
from quendal import DB

from helpers import open_road, rows


def prepared(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), params or [])]


def as_view(db, sql, params=None):
    """The rows a materialized view of `sql` stores, after a REFRESH (without system members;
    a function column, named __FUNC__..., kept)."""
    assert params is None
    db.execute(f"CREATE MATERIALIZED VIEW vw AS {sql}")
    db.execute("REFRESH MATERIALIZED VIEW vw")
    got = [{k: v for k, v in r.items() if not k.startswith("_") or k.startswith("__")} for r in rows(db, "SELECT * FROM vw")]
    db.execute("DROP TABLE vw")
    return got


# ---- 1. a score ORDER BY without ASC/DESC sorts ascending on every road ----

def scored(db):
    """near is nearest [0, 0] and POINT(0 0) and matches 'graph' best; far is farthest and
    matches it worst."""
    for key, pos, body in [("near", [0.0, 0.0], "graph graph graph"), ("mid", [1.0, 1.0], "graph and more"),
                           ("far", [3.0, 3.0], "graph with many other words in a long text")]:
        db.put(f"d/{key}", json.dumps({"_collection": "d", "_key": key, "home": pos, "body": body}))
        db.put_vector(f"d/{key}", "emb", pos)
    db.execute("CREATE INDEX ON d USING bm25 (body)")


SCORES = {
    "vector": ("VECTOR_L2(emb, [0, 0])", "VECTOR_L2(a.emb, [0, 0])", "near"),
    "distance": ("ST_DISTANCE(home, POINT(0 0))", "ST_DISTANCE(a.home, POINT(0 0))", "near"),
    "bm25": ("BM25(body, 'graph')", "BM25(a.body, 'graph')", "far"),
}


def score_orders(score, direction):
    """The same score ORDER BY on each road that takes one, with `direction` written after it."""
    plain, match, _ = SCORES[score]
    return {
        "plain": f"SELECT _key FROM d ORDER BY {plain}{direction} LIMIT 1",
        "alias": f"SELECT _key, {plain} AS s FROM d ORDER BY s{direction} LIMIT 1",
        "match": f"SELECT a._key AS _key FROM MATCH (a:d) ORDER BY {match}{direction} LIMIT 1",
    }


@pytest.mark.parametrize("opened", ["memory", "paged"])
@pytest.mark.parametrize("score", sorted(SCORES))
def test_a_score_order_without_a_direction_is_ascending_on_every_road(tmp_path, opened, score):
    db = open_road(opened, tmp_path, scored)
    lowest = SCORES[score][2]
    highest = "near" if lowest == "far" else "far"
    for direction, want in [("", lowest), (" ASC", lowest), (" DESC", highest)]:
        for road, sql in score_orders(score, direction).items():
            for read in (rows, prepared):
                assert [r["_key"] for r in read(db, sql)] == [want], (road, sql)


# ---- 2. CONCAT, CONCAT_WS, COALESCE and || of missing or null parts: null on every road ----

def people(db):
    db.put("p/1", json.dumps({"_collection": "p", "_key": "1", "nul": None, "s": "x", "n": 2}))


NOTHING_CASES = [
    # (MATCH select expression, generated column expression, value)
    ("COALESCE(a.nosuch)", "COALESCE(nosuch)", None),
    ("COALESCE(a.nul, a.nosuch)", "COALESCE(nul, nosuch)", None),
    ("CONCAT(a.nosuch)", "CONCAT(nosuch)", None),
    ("CONCAT(a.nul, a.nosuch)", "CONCAT(nul, nosuch)", None),
    ("CONCAT_WS('-', a.nul, a.nosuch)", "CONCAT_WS('-', nul, nosuch)", None),
    ("a.nosuch || a.nul", "nosuch || nul", None),
    # One part with a value gives a value.
    ("COALESCE(a.nosuch, a.s)", "COALESCE(nosuch, s)", "x"),
    ("a.nosuch || a.s", "nosuch || s", "x"),
    ("CONCAT_WS('-', a.nul, a.s, a.n)", "CONCAT_WS('-', nul, s, n)", "x-2"),
    ("a.nosuch || '!'", "nosuch || '!'", "!"),
    ("'#' || a.nosuch", "'#' || nosuch", "#"),
    ("'#' || a.s", "'#' || s", "#x"),
]


@pytest.mark.parametrize("match_expr,gen_expr,want", NOTHING_CASES)
def test_text_operators_of_nothing_are_null_on_every_road(match_expr, gen_expr, want):
    db = DB()
    people(db)
    got = {"match": rows(db, f"SELECT {match_expr} AS l FROM MATCH (a:p)")[0]["l"],
           "match prepared": prepared(db, f"SELECT {match_expr} AS l FROM MATCH (a:p)")[0]["l"]}
    db.execute(f"CREATE TABLE g (_key TEXT, s TEXT, n INTEGER, nul TEXT, nosuch TEXT, "
               f"l TEXT GENERATED ALWAYS AS ({gen_expr}))")
    db.execute("INSERT INTO g (_key, s, n, nul) VALUES ('1', 'x', 2, NULL)")
    got["generated"] = rows(db, "SELECT l FROM g")[0].get("l")
    assert got == {road: want for road in got}


@pytest.mark.parametrize("read", [rows, prepared, as_view], ids=["plain", "prepared", "view"])
def test_plain_concat_of_nothing_is_null(read):
    db = DB()
    people(db)
    def values(sql):
        return [[v for c, v in r.items() if c.startswith("__FUNC__")] for r in read(db, sql)]
    assert values("SELECT _key, CONCAT(nosuch, nul) FROM p") == [[None]]
    assert values("SELECT _key, CONCAT(nosuch, s) FROM p") == [["x"]]


# ---- 3. a quoted argument of a time function is a text: refused where a member is meant ----

def events(db):
    db.put("e/1", json.dumps({"_collection": "e", "_key": "1", "ts": "2024-05-06T10:00:00Z"}))


@pytest.mark.parametrize("call", ["YEAR('ts')", "MONTH('ts')", "DATE_TRUNC('day', 'ts')", "YEAR('2024-01-01')",
                                  "DOW('2024-01-01')"])
@pytest.mark.parametrize("statement", [
    "SELECT * FROM e WHERE {call} = 2024",
    "UPDATE e SET z = 1 WHERE {call} = 2024",
    "DELETE FROM e WHERE {call} = 2024",
])
def test_a_quoted_time_argument_is_refused_where_a_member_is_meant(call, statement):
    db = DB()
    events(db)
    sql = statement.format(call=call)
    with pytest.raises(OSError, match="a quoted text .* is a text, not a member name"):
        db.execute(sql) if not sql.startswith("SELECT") else rows(db, sql)
    assert rows(db, "SELECT * FROM e")[0].get("z") is None


@pytest.mark.parametrize("read", [rows, prepared, as_view], ids=["plain", "prepared", "view"])
def test_a_quoted_time_argument_is_the_text_in_a_select_list(read):
    db = DB()
    events(db)
    got = read(db, "SELECT _key, YEAR('ts') AS a, YEAR('2024-01-01') AS b, YEAR(ts) AS c FROM e")
    got = [{c: v for c, v in r.items() if not c.startswith("_")} for r in got]
    assert got == [{"a": None, "b": 2024, "c": 2024}]
    # The member itself, bare or double-quoted, is read in a WHERE and by UPDATE alike.
    assert [r["_key"] for r in rows(db, 'SELECT _key FROM e WHERE YEAR("ts") = 2024')] == ["1"]
    db.execute("UPDATE e SET z = 1 WHERE YEAR(ts) = 2024")
    assert rows(db, "SELECT z FROM e") == [{"z": 1}]


# ---- 5. `*` or a bare MATCH variable beside GROUP BY (or an aggregate) is not grouped ----

def grouped(db):
    for i, g in enumerate("aab"):
        db.put(f"d/{i}", json.dumps({"_collection": "d", "_key": str(i), "g": g, "n": i}))
        db.link(f"d/{i}", f"d/{(i + 1) % 3}", "next")


@pytest.mark.parametrize("sql", [
    "SELECT * FROM d GROUP BY g",
    "SELECT d.* FROM d GROUP BY g",
    "SELECT * FROM d GROUP BY g HAVING COUNT(*) > 0",
    "SELECT a FROM MATCH (a:d) GROUP BY a.g",
    "SELECT a.* FROM MATCH (a:d) GROUP BY a.g",
    "SELECT a, COUNT(*) AS c FROM MATCH (a:d)-[:next]->(b) GROUP BY a.g",
    "SELECT a, COUNT(*) AS c FROM MATCH (a:d)-[:next]->(b)",
    "SELECT a.g AS g, b FROM MATCH (a:d)-[:next]->(b) GROUP BY a.g",
    # The member itself is refused alike.
    "SELECT n FROM d GROUP BY g",
    "SELECT a.n AS n FROM MATCH (a:d) GROUP BY a.g",
])
@pytest.mark.parametrize("read", [rows, prepared], ids=["plain", "prepared"])
def test_a_whole_row_beside_group_by_is_not_grouped(read, sql):
    db = DB()
    grouped(db)
    with pytest.raises(OSError, match="must appear in the GROUP BY clause"):
        read(db, sql)
    with pytest.raises(OSError, match="must appear in the GROUP BY clause"):
        db.execute(f"CREATE MATERIALIZED VIEW vw AS {sql}")


def test_grouped_members_and_aggregates_still_answer():
    db = DB()
    grouped(db)
    assert rows(db, "SELECT g, COUNT(*) AS c FROM d GROUP BY g ORDER BY g") == [{"g": "a", "c": 2}, {"g": "b", "c": 1}]
    assert rows(db, "SELECT a.g AS g, COUNT(*) AS c FROM MATCH (a:d) GROUP BY a.g ORDER BY g") == [
        {"g": "a", "c": 2}, {"g": "b", "c": 1}]
    assert len(rows(db, "SELECT * FROM d")) == 3


@pytest.mark.parametrize("text", [
    "SELECT s, COUNT(*) AS n FROM p GROUP BY s, s",
    "SELECT a.s, COUNT(*) AS n FROM MATCH (a:p) GROUP BY a.s, a.s",
])
def test_a_group_by_key_given_twice_is_refused(text):
    # The second key was taken and ignored, where ORDER BY refuses its own repeat.
    db = DB()
    db.put("p/a", '{"_collection":"p","s":"x"}')
    with pytest.raises(OSError, match=r'GROUP BY key "(a\.)?s" is given twice'):
        db.query(text)


def test_a_from_alias_of_bare_all_is_refused():
    # `FROM p AS ALL` ran, with an alias no clause could name.
    db = DB()
    db.put("p/a", '{"_collection":"p","s":"x"}')
    with pytest.raises(OSError, match="ALL names every node, not one table"):
        db.query("SELECT s FROM p AS ALL")
