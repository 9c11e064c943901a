"""The order of MATCH rows: ORDER BY keys the select list leaves out, the kind order of sort
keys on every road, and the order a walk meets neighbours in on every open."""
import itertools
import json
import random

import pytest

from helpers import open_road, rows
from quendal import DB

OPENS = ["memory", "reopen", "path", "paged", "read_only"]
VIEWS = itertools.count()


def keys(db, sql, road="query"):
    """The `id` column of a query's rows, run on `road`: the query itself, prepared, or a
    materialized view of it read back."""
    if road == "prepared":
        return [r["id"] for r in (json.loads(h.payload) for h in db.query_prepared(db.prepare(sql), []))]
    if road == "view":
        view = f"w{next(VIEWS)}"
        db.execute(f"CREATE MATERIALIZED VIEW {view} AS {sql}")
        return [r["_key"] for r in rows(db, f"SELECT _key FROM {view}")]
    return [r["id"] for r in rows(db, sql)]


# ---------------------------------------------------------------- ORDER BY a name left out of the list


def fill_values(db):
    """r/x -[to]-> s/a, s/b, s/c, s/e holding v = 5, -3, 1, 7."""
    db.put("r/x", json.dumps({"_collection": "r"}))
    for k, v in zip("abce", [5, -3, 1, 7]):
        db.put(f"s/{k}", json.dumps({"_collection": "s", "v": v}))
        db.link("r/x", f"s/{k}", "to")


WALK = "SELECT {col} AS id FROM MATCH (a:r)-[:to]->(b:s) "


@pytest.mark.parametrize("sql, want", [
    (WALK.format(col="b._key") + "WITH b, b.v AS d MATCH (b) ORDER BY d DESC LIMIT 2", ["e", "a"]),
    (WALK.format(col="b._key") + "WITH b, b.v AS d MATCH (b) ORDER BY d LIMIT 2", ["b", "c"]),
    (WALK.format(col="b._key") + "WITH b, b.v * 2 AS d MATCH (b) ORDER BY d DESC LIMIT 2", ["e", "a"]),
    (WALK.format(col="b._key") + "WITH b, MIN(b.v) AS d MATCH (b) ORDER BY d LIMIT 2", ["b", "c"]),
    (WALK.format(col="n._key") + "WITH b AS n, b.v AS d MATCH (n) ORDER BY d DESC LIMIT 2", ["e", "a"]),
    (WALK.format(col="b._key") + "ORDER BY b.v DESC LIMIT 2", ["e", "a"]),
    ("SELECT b._key AS id, b.v AS w FROM MATCH (a:r)-[:to]->(b:s) ORDER BY w LIMIT 2", ["b", "c"]),
])
@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("open_", OPENS)
def test_order_by_a_name_the_select_list_leaves_out(tmp_path, open_, road, sql, want):
    if road == "view" and open_ == "read_only":
        pytest.skip("a read-only open writes no view")
    with open_road(open_, tmp_path, fill_values) as db:
        assert keys(db, sql, road) == want


@pytest.mark.parametrize("sql, name", [
    (WALK.format(col="b._key") + "ORDER BY b DESC LIMIT 2", "b"),
    (WALK.format(col="b._key") + "ORDER BY a", "a"),
    ("SELECT b FROM MATCH (a:r)-[:to]->(b:s) ORDER BY b", "b"),
    (WALK.format(col="n._key") + "WITH b AS n, b.v AS d MATCH (n) ORDER BY n", "n"),
    ("SELECT b._key AS id FROM MATCH (a:r)-[e:to]->(b:s) ORDER BY e", "e"),
    ("SELECT x._key AS id, b._key AS k FROM s AS x, MATCH (a:r)-[:to]->(b:s) ORDER BY x", "x"),
    ("SELECT x._key AS id, b._key AS k FROM MATCH (a:r)-[:to]->(b:s), s AS x ORDER BY b DESC", "b"),
])
def test_order_by_a_node_edge_or_path_is_refused(db, sql, name):
    fill_values(db)
    with pytest.raises(OSError, match=f"ORDER BY {name} sorts by a whole node, edge or path.*{name}\\.name"):
        db.query(sql)


def test_order_by_a_with_column_holds_after_compact(tmp_path):
    d = str(tmp_path / "db")
    sql = WALK.format(col="b._key") + "WITH b, b.v AS d MATCH (b) ORDER BY d DESC LIMIT 2"
    with DB(d) as db:
        fill_values(db)
        before = keys(db, sql)
        db.compact()
        assert keys(db, sql) == before == ["e", "a"]


# ---------------------------------------------------------------- the kind order of sort keys


def fill_ages(db):
    """t/a..t/e with age null, missing, 3, true and "x"; u/x -[k]-> each, and table v of one row."""
    db.put("u/x", json.dumps({"_collection": "u"}))
    db.put("v/1", json.dumps({"_collection": "v"}))
    for k, age in zip("abcde", [None, "missing", 3, True, "x"]):
        doc = {"_collection": "t"} | ({} if age == "missing" else {"age": age})
        db.put(f"t/{k}", json.dumps(doc))
        db.link("u/x", f"t/{k}", "k")


KIND_ROADS = {
    "plain": "SELECT _key AS id FROM t ORDER BY age{dir}",
    "plain alias": "SELECT _key AS id, age AS g FROM t ORDER BY g{dir}",
    "match": "SELECT b._key AS id FROM MATCH (x:u)-[:k]->(b:t) ORDER BY b.age{dir}",
    "match selected": "SELECT b._key AS id, b.age AS g FROM MATCH (x:u)-[:k]->(b:t) ORDER BY b.age{dir}",
    "match alias": "SELECT b._key AS id, b.age AS g FROM MATCH (x:u)-[:k]->(b:t) ORDER BY g{dir}",
    "with": "SELECT b._key AS id FROM MATCH (x:u) WITH x MATCH (x)-[:k]->(b:t) ORDER BY b.age{dir}",
    "with column": "SELECT b._key AS id FROM MATCH (x:u)-[:k]->(b:t) WITH b, b.age AS g MATCH (b) ORDER BY g{dir}",
    "with column selected": "SELECT b._key AS id, g FROM MATCH (x:u)-[:k]->(b:t) WITH b, b.age AS g MATCH (b) ORDER BY g{dir}",
    "join, match first": "SELECT z._key AS id, y._key AS k FROM MATCH (x:u), t AS z ORDER BY z.age{dir}",
    "join, match last": "SELECT z._key AS id, y._key AS k FROM v AS y, MATCH (x:u)-[:k]->(z:t) ORDER BY z.age{dir}",
}


@pytest.mark.parametrize("direction, want", [("", list("badce")), (" DESC", list("ecdab"))])
@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("shape", KIND_ROADS)
def test_missing_sorts_before_null_on_every_road(db, shape, road, direction, want):
    fill_ages(db)
    sql = KIND_ROADS[shape].format(dir=direction)
    if shape == "join, match first":
        sql = sql.replace("y._key AS k", "x._key AS k")
    assert keys(db, sql, road) == want


def test_group_of_missing_and_null_sorts_as_null(db):
    fill_ages(db)
    db.put("t/f", json.dumps({"_collection": "t", "age": None}))
    db.link("u/x", "t/f", "k")
    sql = "SELECT COUNT(*) AS n FROM MATCH (x:u)-[:k]->(b:t) GROUP BY b.age ORDER BY b.age"
    assert [r["n"] for r in rows(db, sql)] == [3, 1, 1, 1]
    assert [r["n"] for r in rows(db, "SELECT age, COUNT(*) AS n FROM t GROUP BY age ORDER BY age")] == [3, 1, 1, 1]



def fill_texts(db):
    """p/a, p/b, p/c, p/f with s = "Ab", null, "cD", "" and t a date or null; each links to itself."""
    for k, s, t in [("a", "Ab", "2020-01-01"), ("b", None, None), ("c", "cD", "2021-01-01"), ("f", "", "2019-05-01")]:
        db.put(f"p/{k}", json.dumps({"_collection": "p", "s": s, "t": t}))
        db.link(f"p/{k}", f"p/{k}", "k")


VALUE_ROADS = {
    "plain": "SELECT _key AS id, {plain} FROM p ORDER BY 2{dir}",
    "match column": "SELECT a._key AS id, {expr} AS d FROM MATCH (a:p) ORDER BY d{dir}",
    "with column": "SELECT a._key AS id, d FROM MATCH (a:p) WITH a, {expr} AS d MATCH (a)-[:k]->(z:p) ORDER BY d{dir}",
    "with column unshown": "SELECT a._key AS id FROM MATCH (a:p) WITH a, {expr} AS d MATCH (a)-[:k]->(z:p) ORDER BY d{dir}",
    "with column carried": "SELECT a._key AS id FROM MATCH (a:p) WITH a, {expr} AS d MATCH (a) WITH a, d AS e MATCH (a) "
                           "ORDER BY e{dir}",
}


# A function's or CASE's value that is null sorts as null on every road: first ascending, last
# descending (only arithmetic without a value goes last either way, as `ORDER BY x / y` does).
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("shape", VALUE_ROADS)
@pytest.mark.parametrize("expr, direction, want", [
    ("LOWER(a.s)", "", "bfac"),
    ("LOWER(a.s)", " DESC", "cafb"),
    ("COALESCE(a.s)", "", "bfac"),
    ("CONCAT(a.s)", "", "bfac"),
    ("AGE_DAYS(a.t)", "", "bcaf"),
    ("AGE_DAYS(a.t)", " DESC", "facb"),
    ("CASE WHEN a.s = 'Ab' THEN 'x' END", "", "bcfa"),
    ("CASE WHEN a.s = 'Ab' THEN 'x' END", " DESC", "abcf"),
])
def test_a_function_or_case_value_sorts_null_first_on_every_road(db, shape, road, expr, direction, want):
    if shape == "plain" and expr.startswith("COALESCE"):
        pytest.skip("a plain select list takes no COALESCE")
    fill_texts(db)
    sql = VALUE_ROADS[shape].format(expr=expr, plain=expr.replace("a.", ""), dir=direction)
    assert "".join(keys(db, sql, road)) == want

# ---------------------------------------------------------------- neighbour order on every open


def fill_ties(db):
    """h/0 -[k]-> n/e, n/d, n/c (linked in that order) and n/e, n/d, n/c -[k]-> m/1, all with g = 1;
    h/9 -[k]-> 100 nodes p/0..p/99 linked in a shuffled order."""
    db.put("h/0", json.dumps({"_collection": "h", "g": 1}))
    db.put("m/1", json.dumps({"_collection": "m", "g": 1}))
    for k in "edc":
        db.put(f"n/{k}", json.dumps({"_collection": "n", "g": 1}))
        db.link("h/0", f"n/{k}", "k")
        db.link(f"n/{k}", "m/1", "k")
    db.put("h/9", json.dumps({"_collection": "h", "g": 1}))
    order = list(range(100))
    random.Random(7).shuffle(order)
    db.put_many([(f"p/{i}", json.dumps({"_collection": "p", "g": i % 3})) for i in range(100)])
    db.link_many([("h/9", f"p/{i}", "k") for i in order])


NEIGHBOUR_QUERIES = [
    "SELECT b._key AS id FROM MATCH (a:h)-[:k]->(b:n) ORDER BY b.g LIMIT 2",
    "SELECT b._key AS id FROM MATCH (a:h)-[:k]->(b:n) LIMIT 2",
    "SELECT c._key AS id FROM MATCH (a:h) WITH a MATCH (a)-[:k]->(c:n) LIMIT 2",
    "SELECT b._key AS id FROM MATCH (a:m)<-[:k]-(b) LIMIT 2",
    "SELECT b._key AS id FROM MATCH (a:m)-[:k]-(b) ORDER BY b.g LIMIT 2",
    "SELECT b._key AS id FROM MATCH (a:h)-[:k]->(b:p) ORDER BY b.g LIMIT 10",
    "SELECT c._key AS id FROM MATCH (a:h)-[:k]->(b)-[:k]->(c) LIMIT 3",
]


def answers(db):
    out = [keys(db, sql) for sql in NEIGHBOUR_QUERIES]
    graph = json.loads(db.query("SELECT graph FROM MATCH (a:h)-[:k]->(b:n) LIMIT 2")[0].payload)
    out.append([[e["to"] for e in graph["edges"]], [n["slug"] for n in graph["nodes"]]])
    out.append([e.to_slug for e in db.edges_from("h/0")])
    return out


@pytest.fixture(scope="module")
def memory_answers():
    with DB() as db:
        fill_ties(db)
        return answers(db)


def test_neighbours_come_in_one_order_before_and_after_compact(tmp_path, memory_answers):
    d = str(tmp_path / "db")
    with DB(d) as db:
        fill_ties(db)
        assert answers(db) == memory_answers
        db.compact()
        assert answers(db) == memory_answers
    with DB(d) as db:
        assert answers(db) == memory_answers


@pytest.mark.parametrize("open_", OPENS)
def test_neighbours_come_in_one_order_on_every_open(tmp_path, open_, memory_answers):
    with open_road(open_, tmp_path, fill_ties) as db:
        assert answers(db) == memory_answers


def more_links(db):
    db.link("h/0", "n/a", "k")
    db.link_many([("h/9", f"p/{i}", "k") for i in (50, 3, 97)])
    db.put("n/a", json.dumps({"_collection": "n", "g": 1}))


@pytest.mark.parametrize("open_", ["paged", "path"])
def test_links_after_a_checkpoint_keep_the_order(tmp_path, open_):
    with DB() as mem:
        fill_ties(mem)
        more_links(mem)
        want = answers(mem)
    d = str(tmp_path / "db")
    with DB(d) as db:
        fill_ties(db)
        db.compact()
    with (DB.open_paged(d) if open_ == "paged" else DB(d)) as db:
        more_links(db)
        assert answers(db) == want
    with DB(d) as db:
        assert answers(db) == want


def test_a_rolled_back_link_leaves_the_order(db, memory_answers):
    fill_ties(db)
    db.execute("BEGIN")
    db.execute("INSERT ('h/9')-[:k]->('p/1')")
    with pytest.raises(OSError, match="inside a transaction is not supported"):
        db.link("h/9", "p/1", "k")
    assert len(rows(db, "SELECT b._key AS id FROM MATCH (a:h)-[:k]->(b:p)")) == 100
    db.execute("ROLLBACK")
    assert answers(db) == memory_answers


# ---------------------------------------------------------------- arrays and objects in order

COMPOSITES = [("a", {"o": 1}), ("b", [1, 2]), ("c", {"o": 2}), ("d", [3]), ("e", [1]), ("f", {"a": 5}),
              ("g", [1, "x"]), ("h", [1, 2]), ("i", 3), ("j", "t"), ("k", None)]


def fill_composites(index):
    def fill(db):
        for k, v in COMPOSITES:
            db.put(f"c/{k}", json.dumps({"_collection": "c", "x": v}))
        db.put("c/m", json.dumps({"_collection": "c"}))
        db.link("c/m", "c/m", "self")
        if index:
            db.execute("CREATE INDEX ON c USING btree (x)")
    return fill


@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("open_", ["memory", "reopen", "path", "paged"])
def test_arrays_and_objects_sort_by_value_and_desc_reverses_them(tmp_path, open_, index):
    # Every array and object tied: ASC and DESC gave one order, and roads broke the ties apart.
    asc = list("mkijebhgdfac")
    desc = [k for k in reversed(asc) if k not in "bh"]
    desc[desc.index("g") + 1:desc.index("g") + 1] = ["b", "h"]  # equal lists keep their order
    roads = {
        "plain": "SELECT _key FROM c ORDER BY x {d}{page}",
        "match": "SELECT a._key AS _key FROM MATCH (a:c) ORDER BY a.x {d}{page}",
        "with": "SELECT b._key AS _key FROM MATCH (a:c) WITH a AS b, a.x AS v MATCH (b) ORDER BY v {d}{page}",
    }
    with open_road(open_, tmp_path, fill_composites(index)) as db:
        for road, sql in roads.items():
            for d, want in [("", asc), ("DESC", desc)]:
                pages = [("", slice(None)), ("LIMIT 3", slice(0, 3))]
                if road == "plain":
                    pages.append(("LIMIT 4 OFFSET 5", slice(5, 9)))
                for page, cut in pages:
                    got = [json.loads(h.payload)["_key"] for h in db.query(sql.format(d=d, page=" " + page))]
                    assert (road, d, page, got) == (road, d, page, want[cut])
