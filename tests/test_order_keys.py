"""An ORDER BY key is bound once, to the item it names, by every road alike: a position is the item
at it, whatever its alias; a name (dotted or not) is an alias first, then a member. Two keys are
given twice only when they bind to the same item. Cases down, roads across, on each open."""
import json

import pytest
from quendal import DB

from helpers import hits_on_road

# By n: a b c; by m: b c a; by s: c a b; by g DESC then n: b a c.
ROWS = [("a", 1, 30, "q", "p"), ("b", 2, 10, "r", "q"), ("c", 3, 20, "p", "p")]
MEMBERS = "a._key, a.n, a.m, a.s, a.g"

# Each road's select around {items} and {order}; the variable or table alias is always a.
ROADS = {
    "plain": "SELECT {items} FROM t AS a ORDER BY {order}",
    "distinct": "SELECT DISTINCT {items} FROM t AS a ORDER BY {order}",
    "grouped": "SELECT {items}, COUNT(*) AS c FROM t AS a GROUP BY " + MEMBERS + " ORDER BY {order}",
    "prepared": "SELECT {items} FROM t AS a ORDER BY {order}",
    "view": "SELECT {items} FROM t AS a ORDER BY {order}",
    "match": "SELECT {items} FROM MATCH (a:t) ORDER BY {order}",
    "distinct match": "SELECT DISTINCT {items} FROM MATCH (a:t) ORDER BY {order}",
    "grouped match": "SELECT {items}, COUNT(*) AS c FROM MATCH (a:t) GROUP BY " + MEMBERS + " ORDER BY {order}",
    "with": "SELECT {items} FROM MATCH (z:t) WITH z MATCH (z)-[:k]->(a) ORDER BY {order}",
    "union": "SELECT {items} FROM MATCH (a:t) WHERE a.n < 2 UNION SELECT {items} FROM MATCH (a:t) WHERE a.n >= 2 "
             "ORDER BY {order}",
    "join": "SELECT {items} FROM t AS a, u AS b ORDER BY {order}",
    # One path, so one row: the key is bound or refused as elsewhere.
    "shortest": "SELECT {items} FROM MATCH SHORTEST (z:t)-[p:k*]->(a:t) WHERE z._key = 'a' AND a._key = 'c' "
                "ORDER BY {order}",
}
GRAPH_ROADS = ["match", "distinct match", "grouped match", "with", "union", "join", "shortest"]
GROUPED_ROADS = ["grouped", "grouped match"]

SECOND_KEY = "a second ORDER BY key is not supported"
# A member after UNION: the merged rows hold the output columns only.
NOT_AN_OUTPUT = "ORDER BY after UNION names an output column"
NOT_SELECTED = "ORDER BY expressions must appear in select list"
SWAPPED = "a._key AS _key, a.n AS x, a.m AS n"

# (case, items, order, the keys in order or the refusal (an error's words), the roads that answer otherwise).
CASES = [
    ("position", SWAPPED, "2", "abc", {}),
    ("position desc", SWAPPED, "2 DESC", "cba", {}),
    ("alias before member", SWAPPED, "n", "bca", {}),
    ("qualified member", SWAPPED, "a.n", "abc", {"union": NOT_AN_OUTPUT}),
    # Grouped rows hold the columns only, where n is m's.
    ("qualified member no column reads", "a._key AS _key, a.m AS n", "a.n", "abc",
     {"union": NOT_AN_OUTPUT, "grouped": "ORDER BY the member n under GROUP BY",
      "distinct": NOT_SELECTED, "distinct match": NOT_SELECTED}),
    ("dotted alias", 'a._key AS _key, a.s AS "a.n"', "a.n", "cab", {}),
    ("dotted alias desc", 'a._key AS _key, a.s AS "a.n"', "a.n DESC", "bac", {}),
    ("quoted dotted alias", 'a._key AS _key, a.s AS "a.n"', '"a.n"', "cab", {}),
    ("alias then position of another item", "a._key AS _key, a.g AS n, a.n AS z", "n DESC, 3", "bac",
     dict.fromkeys(GRAPH_ROADS, SECOND_KEY)),
    ("position then alias of another item", SWAPPED, "2, n", "abc", dict.fromkeys(GRAPH_ROADS, SECOND_KEY)),
    ("alias and position of one item", SWAPPED, "n, 3", 'ORDER BY key "3" is given twice',
     dict.fromkeys(GRAPH_ROADS, SECOND_KEY)),
    ("position and alias of one item", SWAPPED, "3, n", 'ORDER BY key "n" is given twice',
     dict.fromkeys(GRAPH_ROADS, SECOND_KEY)),
]


def fill(db):
    for k, n, m, s, g in ROWS:
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "n": n, "m": m, "s": s, "g": g,
                                     "emb": [n, 0], "loc": {"type": "Point", "coordinates": [n, 0]}}))
    db.put("u/z", json.dumps({"_collection": "u", "_key": "z"}))
    for x, y in [("a", "b"), ("b", "c"), ("c", "a")]:
        db.link(f"t/{x}", f"t/{y}", "k")


@pytest.fixture(params=["memory", "reopened", "paged"])
def db(request, tmp_path):
    if request.param == "memory":
        d = DB()
        fill(d)
        return d
    path = str(tmp_path / "db")
    with DB(path) as d:
        fill(d)
        d.compact()
    return DB(path) if request.param == "reopened" else DB.open_paged(path)


def answer(db, road, sql):
    """The keys of the rows in order, or the error's text."""
    try:
        hits = hits_on_road(db, road if road in ("prepared", "view") else "query", sql)
    except OSError as e:
        return str(e)
    return "".join(json.loads(h.payload)["_key"] for h in hits)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case, items, order, want, otherwise", CASES, ids=[c[0] for c in CASES])
def test_a_key_binds_to_the_item_it_names_on_every_road(db, road, case, items, order, want, otherwise):
    want = otherwise.get(road, want)
    if road == "shortest" and want.isalpha():
        want = "c"
    got = answer(db, road, ROADS[road].format(items=items, order=order))
    assert got == want if want.isalpha() else want in got


# Under GROUP BY a score reads one document of each group; over a member the groups do not fix it
# is refused, as that member as a key is.
@pytest.mark.parametrize("road", GROUPED_ROADS)
@pytest.mark.parametrize("order, member", [
    ("VECTOR_L2(a.emb, [9, 0])", "emb"),
    ("ST_DISTANCE(a.loc, POINT(9 0))", "loc"),
    ("a.emb <-> [9, 0]", "emb"),
    ("a.loc", "loc"),
])
def test_a_score_key_over_an_ungrouped_member_is_refused(db, road, order, member):
    sql = ROADS[road].format(items="a.g AS g", order=order).replace(MEMBERS, "a.g")
    got = answer(db, road, sql)
    if road == "grouped match" and "<->" in order:
        assert "ORDER BY" in got and "not supported" in got
        return
    assert "must appear in the GROUP BY clause" in got and member in got
