"""An ORDER BY key is bound once, to the item it names: a position is the item at that position,
whatever its alias and whatever other item goes by its member's name; a name is an alias first,
then a member; an alias holding a dot is its item, not a member of a variable. Under GROUP BY a
score key over a member the groups do not fix is refused, as that member as a key is."""
import json

import pytest
from quendal import DB

from helpers import hits_on_road


@pytest.fixture
def db():
    d = DB()
    for k, n, m in [("a", 1, 30), ("b", 2, 10), ("c", 3, 20)]:
        d.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "n": n, "m": m, "g": 1,
                                    "emb": [n, 0], "loc": {"type": "Point", "coordinates": [n, 0]}}))
    d.put("u/z", json.dumps({"_collection": "u", "_key": "z"}))
    for x, y in [("a", "b"), ("b", "c"), ("c", "a")]:
        d.link(f"t/{x}", f"t/{y}", "k")
    return d


def keys(db, road, sql):
    return [next(v for c, v in json.loads(h.payload).items() if c in ("_key", "k")) for h in hits_on_road(db, road, sql)]


# (select, the keys in order). By n: a b c; by m: b c a.
SWAPPED = [
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY 2", "abc"),
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY 2 DESC", "cba"),
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY 2 LIMIT 2", "ab"),
    ("SELECT DISTINCT _key, n AS x, m AS n FROM t ORDER BY 2", "abc"),
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY 3, 2", "bca"),
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY g, 2 DESC", "cba"),
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY n", "bca"),  # the alias before the member
    ("SELECT _key, n AS x, m AS n FROM t ORDER BY t.n", "abc"),  # qualified: the member
    ("SELECT a._key AS _key, a.n AS x, a.m AS n FROM MATCH (a:t) ORDER BY 2", "abc"),
    ("SELECT a._key AS _key, a.n AS x, a.m AS n FROM MATCH (a:t) ORDER BY n", "bca"),
]


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("sql, want", SWAPPED)
def test_a_position_is_the_item_at_it_whatever_its_alias(db, road, sql, want):
    assert "".join(keys(db, road, sql)) == want


def test_a_position_sorts_alike_with_an_index_on_the_members(db):
    db.execute("CREATE INDEX ON t USING btree (n)")
    db.execute("CREATE INDEX ON t USING btree (m)")
    assert "".join(keys(db, "query", "SELECT _key, n AS x, m AS n FROM t ORDER BY 2 LIMIT 2")) == "ab"
    assert "".join(keys(db, "query", "SELECT _key, n AS x, m AS n FROM t ORDER BY 2 DESC")) == "cba"


# An alias holding a dot, by name and by position, on every MATCH road and a join: by m, b c a.
DOTTED = {
    "match": 'SELECT a._key AS k, a.m AS "x.y" FROM MATCH (a:t) ORDER BY {key}',
    "distinct match": 'SELECT DISTINCT a._key AS k, a.m AS "x.y" FROM MATCH (a:t) ORDER BY {key}',
    "grouped match": 'SELECT a._key AS k, a.m AS "x.y", COUNT(*) AS c FROM MATCH (a:t) GROUP BY a._key, a.m '
                     'ORDER BY {key}',
    "join": 'SELECT a._key AS k, a.m AS "x.y" FROM t AS a, u AS b ORDER BY {key}',
    "with": 'SELECT b._key AS k, b.m AS "x.y" FROM MATCH (a:t) WITH a MATCH (a)-[:k]->(b) ORDER BY {key}',
}


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("shape", DOTTED)
@pytest.mark.parametrize("key, want", [('"x.y"', "bca"), ("2", "bca"), ('"x.y" DESC', "acb"), ("2 DESC", "acb")])
def test_an_alias_holding_a_dot_sorts_by_its_item(db, road, shape, key, want):
    assert "".join(keys(db, road, DOTTED[shape].format(key=key))) == want


@pytest.mark.parametrize("sql, member", [
    ("SELECT g, COUNT(*) AS c FROM t GROUP BY g ORDER BY VECTOR_L2(emb, [9, 0])", "emb"),
    ("SELECT g, COUNT(*) AS c FROM t GROUP BY g ORDER BY emb <-> [9, 0]", "emb"),
    ("SELECT g, COUNT(*) AS c FROM t GROUP BY g ORDER BY ST_DISTANCE(loc, POINT(9 0))", "loc"),
    ("SELECT g, COUNT(*) AS c FROM t GROUP BY g ORDER BY loc", "loc"),
    ("SELECT a.g AS g, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a.g ORDER BY VECTOR_L2(a.emb, [9, 0])", "a.emb"),
    ("SELECT a.g AS g, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a.g ORDER BY ST_DISTANCE(a.loc, POINT(9 0))",
     "a.loc"),
    ("SELECT a.g AS g, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a.g ORDER BY a.loc", "a.loc"),
])
def test_a_score_key_over_an_ungrouped_member_is_refused(db, sql, member):
    with pytest.raises(OSError, match=f'column "{member}" must appear in the GROUP BY clause'):
        db.query(sql)


@pytest.mark.parametrize("sql", [
    "SELECT _key, COUNT(*) AS c FROM t GROUP BY _key ORDER BY ST_DISTANCE(loc, POINT(9 0))",
    "SELECT a._key AS k, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a._key ORDER BY ST_DISTANCE(a.loc, POINT(9 0))",
])
def test_a_score_key_under_a_group_per_document_is_taken(db, sql):
    # GROUP BY the key fixes the whole document, so its score is one value per group.
    assert "".join(keys(db, "query", sql)) == "cba"
