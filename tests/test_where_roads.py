"""A WHERE answered the same on every road that takes one (SELECT, a prepared SELECT, a
materialized view, UPDATE and DELETE): a filter after a step that left no row keeps none, and
`_key` is the key of the node's slug within the table named, under every operator."""
import json

import pytest

from quendal import DB

from helpers import open_road


def names(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return sorted(json.loads(h.payload)["name"] for h in hits)


def road_answers(db, table, where):
    """The names the WHERE keeps on each road, as {road: sorted names}. The writing roads run
    last, each on its own: UPDATE marks the rows it changes, DELETE removes them."""
    out = {"select": names(db, f"SELECT name FROM {table} WHERE {where}")}
    out["prepared"] = sorted(json.loads(h.payload)["name"] for h in db.query_prepared(
        db.prepare(f"SELECT name FROM {table} WHERE {where}"), []))
    db.execute(f"CREATE MATERIALIZED VIEW seen AS SELECT name AS id, name FROM {table} WHERE {where}")
    out["view"] = names(db, "SELECT name FROM seen")
    before = {s: json.loads(db.get(s)) for s in db.all_slugs() if not s.startswith("seen/")}
    changed = db.execute(f"UPDATE {table} SET hit = 1 WHERE {where}")
    out["update"] = sorted(d["name"] for s, d in before.items() if json.loads(db.get(s)).get("hit") == 1)
    assert changed == len(out["update"])
    removed = db.execute(f"DELETE FROM {table} WHERE {where}")
    out["delete"] = sorted(d["name"] for s, d in before.items() if db.get(s) is None)
    assert removed == len(out["delete"])
    return out


def same_on_every_road(db, table, where, want):
    answers = road_answers(db, table, where)
    assert answers == {road: sorted(want) for road in answers}


@pytest.fixture
def lamps():
    db = DB()
    for key, body, n, at in [("a", "lamp", 0, [50, 50]), ("b", "graph", 1, [1, 1])]:
        db.put(f"d/{key}", json.dumps({"_collection": "d", "name": key, "body": body, "n": n,
                                       "geometry": {"type": "Point", "coordinates": at}}))
    db.put_vector("d/a", "emb", [1, 0])
    db.put_vector("d/b", "emb", [0, 1])
    db.execute("CREATE INDEX ON d USING search (body)")
    yield db
    db.close()


@pytest.mark.parametrize("where, want", [
    # A key that names no node leaves nothing for the search to test.
    ("_key = 'zz' AND SEARCH('lamp')", []),
    ("_key = 'a' AND SEARCH('lamp')", ["a"]),
    # After the nearest vector, the filter that keeps none of it.
    ("n = 1 AND SEARCH('lamp') AND VECTOR_NEAR(emb, [1, 0], 1)", []),
    ("n = 0 AND SEARCH('lamp') AND VECTOR_NEAR(emb, [1, 0], 1)", ["a"]),
    # Nothing within 10 m of the origin: the search has no row to pass.
    ("SEARCH('lamp') AND ST_DWithin(geometry, POINT(0 0), 10)", []),
    ("SEARCH('lamp') AND ST_DWithin(geometry, POINT(50 50), 10)", ["a"]),
    ("_key = 'zz' AND ST_DISTANCE(geometry, POINT(0 0), 1000000000)", []),
    ("(_key = 'zz') AND SEARCH('lamp')", []),
])
def test_a_step_after_an_empty_one_keeps_nothing(lamps, where, want):
    same_on_every_road(lamps, "d", where, want)


@pytest.fixture
def keyed():
    """t/a carries its own `_key` member, t/b the one writes stamp."""
    db = DB()
    db.put("t/a", json.dumps({"_collection": "t", "_key": "a", "name": "a", "v": 1}))
    db.put("t/b", json.dumps({"_collection": "t", "name": "b", "v": 5}))
    db.link("t/b", "t/a", "k")
    yield db
    db.close()


KEY_TESTS = [
    ("_key = 'a'", ["a"]),
    ("_key != 'a'", ["b"]),
    ("_key <> 'a'", ["b"]),
    ("NOT _key = 'a'", ["b"]),
    ("_key NOT IN ('a')", ["b"]),
    ("_key IN ('a', 'b')", ["a", "b"]),
    ("_key LIKE 'a'", ["a"]),
    ("_key NOT LIKE 'a'", ["b"]),
    ("_key = 'a' OR v = 5", ["a", "b"]),
    ("(_key = 'a' OR v = 7) AND v = 1", ["a"]),
    ("_key = 'zz'", []),
    ("_key != 'zz'", ["a", "b"]),
    ("_key IS NULL", []),
]


@pytest.mark.parametrize("where, want", KEY_TESTS)
def test_key_reads_the_slug_under_every_operator(keyed, where, want):
    same_on_every_road(keyed, "t", where, want)


@pytest.mark.parametrize("where, want", [
    ("a._key = 'a'", ["a"]),
    ("a._key != 'a'", ["b"]),
    ("a._key = 'zz'", []),
])
def test_key_reads_the_slug_in_a_match(keyed, where, want):
    assert names(keyed, f"SELECT a.name AS name FROM MATCH (a:t) WHERE {where}") == want
    # The same test on a later node, and the column it selects.
    later = where.replace("a.", "b.")
    got = [r for r in names(keyed, f"SELECT b.name AS name FROM MATCH (x:t)-[:k]->(b) WHERE {later}")]
    assert got == [n for n in want if n == "a"]
    prepared = keyed.prepare(f"SELECT a.name AS name FROM MATCH (a:t) WHERE {where}")
    assert sorted(json.loads(h.payload)["name"] for h in keyed.query_prepared(prepared, [])) == want


def test_key_equality_stays_in_its_table():
    db = DB()
    db.put("people/zed", json.dumps({"_collection": "other", "name": "zed"}))
    db.put("people/ann", json.dumps({"_collection": "people", "name": "ann"}))
    for where in ("_key = 'zed'", "_key IN ('zed')"):
        assert road_answers(db, "people", where) == dict.fromkeys(
            ["select", "prepared", "view", "update", "delete"], [])
    assert db.get("people/zed") is not None
    assert names(db, "SELECT name FROM people WHERE _key = $1", ["zed"]) == []
    assert names(db, "SELECT name FROM people WHERE _key = $1", ["ann"]) == ["ann"]


def test_a_renamed_table_is_not_reached_through_its_old_name():
    db = DB()
    db.execute("CREATE TABLE t (name TEXT)")
    db.execute("INSERT INTO t (_key, name) VALUES ('a', 'a')")
    db.execute("ALTER TABLE t RENAME TO u")
    assert db.execute("DELETE FROM t WHERE _key = 'a'") == 0
    assert db.execute("UPDATE t SET name = 'x' WHERE _key = 'a'") == 0
    assert names(db, "SELECT name FROM t WHERE _key = 'a'") == []
    assert names(db, "SELECT name FROM u") == ["a"]


def renamed(db):
    """Table u was t: its rows keep the slugs t/a and t/b; u/c is written after the rename, and
    other/a carries u's key a but belongs to another table."""
    db.execute("CREATE TABLE t (name TEXT, v INTEGER)")
    db.execute("INSERT INTO t (_key, name, v) VALUES ('a', 'a', 1), ('b', 'b', 2)")
    db.execute("ALTER TABLE t RENAME TO u")
    db.execute("INSERT INTO u (_key, name, v) VALUES ('c', 'c', 3)")
    db.put("other/a", json.dumps({"_collection": "other", "name": "oa", "v": 1}))
    db.put("u/d", json.dumps({"_collection": "other", "name": "od", "v": 1}))


@pytest.mark.parametrize("where, want", [
    ("_key = 'a'", ["a"]),
    ("_key = 'c'", ["c"]),
    ("_key = 'd'", []),  # u/d belongs to another table
    ("_key = 'zz'", []),
    ("_key = 'a' AND v = 2", []),
    ("_key IN ('a', 'c', 'd')", ["a", "c"]),
    ("_key IN ('b')", ["b"]),
    ("_key != 'a'", ["b", "c"]),
    # `_id` is the slug: the one node it names, found without reading the table.
    ("_id = 't/a'", ["a"]),
    ("_id = 'u/a'", []),
    ("_id = 'u/c'", ["c"]),
    ("_id = 'u/d'", []),  # another table's node
    ("_id = 'other/a'", []),
    ("_id = 't/a' AND v = 2", []),
    ("_id = 't/b' AND v = 2", ["b"]),
    ("_id = 't/a' AND _key = 'a'", ["a"]),
    # Equalities of one member joined by OR, read as its IN list.
    ("_key = 'a' OR _key = 'd' OR _key = 'c'", ["a", "c"]),
    ("v = 1 OR v = 3", ["a", "c"]),
    ("v = 1 OR v = 'x' OR v = 2.0", ["a", "b"]),
    ("v = 1 OR name = 'b'", ["a", "b"]),
])
def test_a_renamed_table_finds_its_rows_by_key(where, want):
    db = DB()
    renamed(db)
    same_on_every_road(db, "u", where, want)
    assert db.get("other/a") is not None and db.get("u/d") is not None


@pytest.mark.parametrize("sql, params, want", [
    ("SELECT name FROM u WHERE _key = $1", ["a"], ["a"]),
    ("SELECT name FROM u WHERE _key = $1", ["c"], ["c"]),
    ("SELECT name FROM u WHERE _key = $1", ["d"], []),
    ("SELECT name FROM u WHERE _key IN ($1, $2)", ["b", "zz"], ["b"]),
    ("SELECT name FROM t WHERE _key = $1", ["a"], []),
])
def test_a_renamed_table_finds_its_rows_by_a_bound_key(sql, params, want):
    db = DB()
    renamed(db)
    assert names(db, sql, params) == want
    stmt = db.prepare(sql)
    # The first run fills the statement; the second takes another key into it.
    assert sorted(json.loads(h.payload)["name"] for h in db.query_prepared(stmt, ["zz"] * len(params))) == []
    assert sorted(json.loads(h.payload)["name"] for h in db.query_prepared(stmt, params)) == want


def test_a_renamed_table_updates_and_deletes_by_key():
    db = DB()
    renamed(db)
    assert db.execute("UPDATE u SET v = 9 WHERE _key = 'a'") == 1
    assert json.loads(db.get("t/a"))["v"] == 9
    assert db.execute("DELETE FROM t WHERE _key = 'a'") == 0
    assert db.execute("DELETE FROM u WHERE _key = 'a'") == 1
    assert db.get("t/a") is None
    # A table renamed back finds its rows by the direct slug again.
    db.execute("ALTER TABLE u RENAME TO t")
    assert names(db, "SELECT name FROM t WHERE _key IN ('b', 'c')") == ["b", "c"]
    assert names(db, "SELECT name FROM t WHERE _key = 'b'") == ["b"]
    assert names(db, "SELECT name FROM u WHERE _key = 'b'") == []


@pytest.mark.parametrize("compact", [False, True])
@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_renamed_table_finds_its_rows_by_key_after_reopen(tmp_path, opener, compact):
    d = str(tmp_path / "db")
    with DB(d) as db:
        renamed(db)
        if compact:
            db.compact()
    with opener(d) as db:
        for where, want in [("_key = 'a'", ["a"]), ("_key = 'd'", []), ("_key IN ('b', 'c', 'd')", ["b", "c"])]:
            assert names(db, f"SELECT name FROM u WHERE {where}") == want, where
            assert names(db, f"SELECT name FROM t WHERE {where}") == [], where
        assert names(db, "SELECT name FROM u WHERE _key = $1", ["b"]) == ["b"]
        if opener is not DB.open_read_only:
            assert db.execute("UPDATE u SET v = 7 WHERE _key = 'b'") == 1
            assert db.execute("DELETE FROM u WHERE _key = 'a'") == 1
            assert names(db, "SELECT name FROM u WHERE v = 7") == ["b"]
            assert names(db, "SELECT name FROM u") == ["b", "c"]


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_key_reads_the_slug_on_the_opens_of_a_directory(tmp_path, opener):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put("t/a", json.dumps({"_collection": "t", "_key": "a", "name": "a", "v": 1}))
        db.put("t/b", json.dumps({"_collection": "t", "name": "b", "v": 5}))
        db.put("t/c", json.dumps({"_collection": "other", "name": "c"}))
        db.execute("CREATE INDEX ON t USING search (name)")
        db.compact()
    with opener(d) as db:
        for where, want in [("_key != 'a'", ["b"]), ("_key = 'a' OR v = 5", ["a", "b"]), ("_key LIKE 'a'", ["a"]),
                            ("_key = 'c'", []), ("_key = 'zz' AND SEARCH('a')", [])]:
            assert names(db, f"SELECT name FROM t WHERE {where}") == want, where
        assert names(db, "SELECT a.name AS name FROM MATCH (a:t) WHERE a._key != 'a'") == ["b"]


@pytest.fixture
def lists():
    db = DB()
    for key, v in [("a", [1, 2]), ("b", [1.0, 2.0]), ("c", [1, 3]), ("d", 5), ("e", {"p": [2]})]:
        db.put(f"l/{key}", json.dumps({"_collection": "l", "name": key, "v": v}))
    yield db
    db.close()


# Numbers inside lists and objects compare as numbers: [1, 2] is [1.0, 2.0].
LIST_EQUALITY = [
    ("v = [1, 2]", ["a", "b"]),
    ("v = [1.0, 2.0]", ["a", "b"]),
    ("v != [1, 2]", ["c", "d", "e"]),
    ("v IN ([1, 2], 5.0)", ["a", "b", "d"]),
]


@pytest.mark.parametrize("where, want", LIST_EQUALITY)
def test_numbers_inside_lists_compare_as_numbers(lists, where, want):
    same_on_every_road(lists, "l", where, want)


@pytest.mark.parametrize("sql", ["SELECT name, CASE WHEN v = [1, 2] THEN 'y' ELSE 'n' END AS k FROM l",
                                 "SELECT m.name AS name, CASE WHEN m.v = [1, 2] THEN 'y' ELSE 'n' END AS k "
                                 "FROM MATCH (m:l)"])
def test_a_case_compares_numbers_inside_lists_as_numbers(lists, sql):
    got = {json.loads(h.payload)["name"]: json.loads(h.payload)["k"] for h in lists.query(sql)}
    assert got == {"a": "y", "b": "y", "c": "n", "d": "n", "e": "n"}


@pytest.mark.parametrize("bound", [[1, 2], [1.0, 2.0]])
def test_a_bound_list_compares_its_numbers_as_numbers(lists, bound):
    assert names(lists, "SELECT name FROM l WHERE v = $1", [bound]) == ["a", "b"]
    assert names(lists, "SELECT name FROM l WHERE v != $1", [bound]) == ["c", "d", "e"]
    assert names(lists, "SELECT m.name AS name FROM MATCH (m:l) WHERE m.v = $1", [bound]) == ["a", "b"]
    lists.put("h/h", json.dumps({"_collection": "h"}))
    for k in "abcde":
        lists.link("h/h", f"l/{k}", "has")
    assert names(lists, "SELECT m.name AS name FROM MATCH (h:h)-[:has]->(m) WHERE m.v = $1", [bound]) == ["a", "b"]


@pytest.mark.parametrize("pattern", ["(m:l {v: [1, 2]})", "(h:h)-[:has]->(m {v: [1, 2]})",
                                     "(h:h)-[:has]->(m:l {v: [1.0, 2.0]})"])
def test_a_property_map_compares_numbers_inside_lists_as_numbers(lists, pattern):
    lists.put("h/h", json.dumps({"_collection": "h"}))
    for k in "abcde":
        lists.link("h/h", f"l/{k}", "has")
    assert names(lists, f"SELECT m.name AS name FROM MATCH {pattern}") == ["a", "b"]


def keyed_tables(db):
    """Table u was t (rows t/a n=1 and t/b n=2); x/1 (n=10) is a row of y and y/1 (n=20) a row
    of z. s/0 links to each of them by `to` and each back by `back`, t/a to t/b by `k`."""
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    db.execute("ALTER TABLE t RENAME TO u")
    for slug, table, n in [("x/1", "y", 10), ("y/1", "z", 20), ("s/0", "s", 0)]:
        db.put(slug, json.dumps({"_collection": table, "n": n}))
    ends = ("t/a", "t/b", "x/1", "y/1")
    db.link_many([("s/0", end, "to") for end in ends] + [(end, "s/0", "back") for end in ends] + [("t/a", "t/b", "k")])


def ns(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return sorted(json.loads(h.payload)["n"] for h in hits)


def prepared_ns(db, sql, params):
    stmt = db.prepare(sql)
    # The second run takes the values into the statement the first one kept.
    db.query_prepared(stmt, ["none"])
    return sorted(json.loads(h.payload)["n"] for h in db.query_prepared(stmt, params))


def graph_ns(db, sql):
    nodes = json.loads(db.query(sql)[0].payload)["nodes"] if db.query(sql) else []
    return sorted(n["payload"]["n"] for n in nodes)


# Each road's answer to "the rows of table L keyed k", as the n of each.
KEY_ROADS = {
    "plain": lambda db, L, k: ns(db, f"SELECT n FROM {L} WHERE _key = '{k}'"),
    "start": lambda db, L, k: ns(db, f"SELECT a.n AS n FROM MATCH (a:{L}) WHERE a._key = '{k}'"),
    "bound": lambda db, L, k: ns(db, f"SELECT a.n AS n FROM MATCH (a:{L}) WHERE a._key = $1", [k]),
    "prepared": lambda db, L, k: prepared_ns(db, f"SELECT a.n AS n FROM MATCH (a:{L}) WHERE a._key = $1", [k]),
    "later": lambda db, L, k: ns(db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b:{L}) WHERE b._key = '{k}'"),
    "later_two_hops": lambda db, L, k: ns(
        db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(c)<-[:to]-(d)-[:to]->(b:{L}) WHERE b._key = '{k}'"
        " GROUP BY b.n"),
    "shortest": lambda db, L, k: ns(
        db, f"SELECT b.n AS n FROM MATCH SHORTEST (s:s)-[r*]->(b:{L}) WHERE s._key = '0' AND b._key = '{k}'"),
    "shortest_start": lambda db, L, k: ns(
        db, f"SELECT a.n AS n FROM MATCH SHORTEST (a:{L})-[r*]->(b:s) WHERE a._key = '{k}' AND b._key = '0'"),
    "from_item": lambda db, L, k: ns(db, f"SELECT a.n AS n FROM s AS x, MATCH (a:{L}) WHERE a._key = '{k}'"),
    "count": lambda db, L, k: [1] * json.loads(db.query(
        f"SELECT COUNT(*) AS c FROM MATCH (a:{L}) WHERE a._key = '{k}'")[0].payload)["c"],
    "graph": lambda db, L, k: graph_ns(db, f"SELECT GRAPH FROM MATCH (a:{L}) WHERE a._key = '{k}'"),
    "with_start": lambda db, L, k: ns(
        db, f"SELECT b.n AS n FROM MATCH (s:s) WITH s MATCH (b:{L} WHERE _key = '{k}')"),
    "with_bound": lambda db, L, k: ns(
        db, f"SELECT a.n AS n FROM MATCH (a:{L}) WITH a MATCH (a) WHERE a._key = '{k}'"),
}

KEY_CASES = [("u", "a", [1]), ("u", "b", [2]), ("t", "a", []), ("y", "1", [10]), ("z", "1", [20]),
             ("x", "1", []), ("u", "zz", [])]


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
def test_a_key_names_the_tables_own_row_on_every_road(tmp_path, road):
    db = open_road(road, tmp_path, keyed_tables)
    try:
        for table, key, want in KEY_CASES:
            answers = {name: ask(db, table, key) for name, ask in KEY_ROADS.items()}
            counted = {name: [1] * len(got) if name == "count" else got for name, got in answers.items()}
            assert counted == {name: [1] * len(want) if name == "count" else want for name in KEY_ROADS}, (table, key)
        # Graph mode names the node's table, not the name its slug begins with.
        graph = json.loads(db.query("SELECT GRAPH FROM MATCH (a:u) WHERE a._key = 'a'")[0].payload)
        assert [(n["collection"], n["key"], n["slug"]) for n in graph["nodes"]] == [("u", "a", "t/a")]
    finally:
        db.close()


def keyed_everywhere(db):
    """keyed_tables, and a row keyed a in table w (n=30) and one in no table (v/a, n=40), both
    linked from and to s/0 as the others are."""
    keyed_tables(db)
    db.put("w/a", json.dumps({"_collection": "w", "n": 30}))
    db.put("v/a", json.dumps({"n": 40}))
    db.link_many([("s/0", "w/a", "to"), ("s/0", "v/a", "to"), ("w/a", "s/0", "back"), ("v/a", "s/0", "back")])


# Each road's answer to "the nodes keyed k" for a node without a label, as the n of each.
# A named first node without a label is the node at that slug (SLUG_START_ROADS); only an
# unnamed one, a later node, a carried one and a SHORTEST end are every node of a key.
UNLABELLED_KEY_ROADS = {
    "start_unnamed": lambda db, k: graph_ns(db, f"SELECT GRAPH FROM MATCH ({{_key: '{k}'}})"),
    "later": lambda db, k: ns(db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b) WHERE b._key = '{k}'"),
    "later_map": lambda db, k: ns(db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b {{_key: '{k}'}})"),
    "with_bound": lambda db, k: ns(
        db, f"SELECT a.n AS n FROM MATCH (s:s)-[:to]->(a) WITH a MATCH (a) WHERE a._key = '{k}'"),
    "shortest": lambda db, k: ns(
        db, f"SELECT b.n AS n FROM MATCH SHORTEST (s:s)-[r*]->(b) WHERE s._key = '0' AND b._key = '{k}'"),
    "shortest_start": lambda db, k: ns(
        db, f"SELECT a.n AS n FROM MATCH SHORTEST (a)-[r*]->(b:s) WHERE a._key = '{k}' AND b._key = '0'"),
}

# `(a)` is the node at slug "a" whatever its WHERE says: a key there only keeps or drops it.
SLUG_START_ROADS = {
    "start": lambda db, k: ns(db, f"SELECT a.n AS n FROM MATCH (a) WHERE a._key = '{k}'"),
    "start_map": lambda db, k: ns(db, f"SELECT a.n AS n FROM MATCH (a {{_key: '{k}'}})"),
    "start_hop": lambda db, k: ns(db, f"SELECT a.n AS n FROM MATCH (a)-[:back]->(s:s) WHERE a._key = '{k}'"),
    "bound": lambda db, k: ns(db, "SELECT a.n AS n FROM MATCH (a) WHERE a._key = $1", [k]),
    "prepared": lambda db, k: prepared_ns(db, "SELECT a.n AS n FROM MATCH (a) WHERE a._key = $1", [k]),
    "from_item": lambda db, k: ns(db, f"SELECT a.n AS n FROM s AS x, MATCH (a) WHERE a._key = '{k}'"),
    "count": lambda db, k: [1] * json.loads(db.query(
        f"SELECT COUNT(*) AS c FROM MATCH (a) WHERE a._key = '{k}'")[0].payload)["c"],
    "graph": lambda db, k: graph_ns(db, f"SELECT GRAPH FROM MATCH (a) WHERE a._key = '{k}'"),
    "with_start": lambda db, k: ns(db, f"SELECT b.n AS n FROM MATCH (s:s) WITH s MATCH (b) WHERE b._key = '{k}'"),
    "with_map": lambda db, k: ns(db, f"SELECT b.n AS n FROM MATCH (s:s) WITH s MATCH (b {{_key: '{k}'}})"),
}

# The whole slug is no key; a and 1 are keys of rows of several tables (and of none).
UNLABELLED_KEY_CASES = [("a", [1, 30, 40]), ("b", [2]), ("1", [10, 20]), ("0", None), ("t/a", []), ("zz", [])]


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
def test_a_key_on_a_node_without_a_label_names_every_node_of_that_key(tmp_path, road):
    db = open_road(road, tmp_path, keyed_everywhere)
    try:
        for key, want in UNLABELLED_KEY_CASES:
            # No node sits at the slug "a" or "b": the key never moves such a start.
            assert {name: ask(db, key) for name, ask in SLUG_START_ROADS.items()} == {
                name: [] for name in SLUG_START_ROADS}, key
            if want is None:  # s/0 itself: the start of the later and SHORTEST roads
                assert UNLABELLED_KEY_ROADS["start_unnamed"](db, key) == [0]
                continue
            answers = {name: ask(db, key) for name, ask in UNLABELLED_KEY_ROADS.items()
                       if len(want) <= 1 or not name.startswith("shortest")}
            if len(want) > 1:  # a path has one start and one end
                for name in ("shortest", "shortest_start"):
                    with pytest.raises(OSError, match=f"MATCH SHORTEST: the (end b|start a)._key = '{key}' names "
                                                      f"{len(want)} nodes \\("):
                        UNLABELLED_KEY_ROADS[name](db, key)
            counted = {name: [1] * len(got) if name == "count" else got for name, got in answers.items()}
            assert counted == {name: [1] * len(want) if name == "count" else want for name in answers}, key
    finally:
        db.close()


def slugs(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [json.loads(h.payload)["i"] for h in hits]


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
def test_the_nodes_an_unlabelled_key_names_come_in_slug_order_on_every_open(tmp_path, road):
    db = open_road(road, tmp_path, keyed_everywhere)
    try:
        got = json.loads(db.query("SELECT GRAPH FROM MATCH ({_key: 'a'})")[0].payload)
        assert [n["slug"] for n in got["nodes"]] == ["t/a", "v/a", "w/a"]
        assert slugs(db, "SELECT s._id AS i FROM MATCH ({_key: 'a'})-[:back]->(s) LIMIT 1") == ["s/0"]
        with pytest.raises(OSError, match=r"names 3 nodes \(t/a, v/a, w/a\)"):
            db.query("SELECT length(r) AS h FROM MATCH SHORTEST (a)-[r*]->(b:s) WHERE a._key = 'a' AND b._key = '0'")
    finally:
        db.close()


def keyed_five(db):
    """t/5 (n=5), a row of t, linked from s/0 by `to` and back to it by `back`."""
    db.put("t/5", json.dumps({"_collection": "t", "n": 5}))
    db.put("s/0", json.dumps({"_collection": "s", "n": 0}))
    db.link("s/0", "t/5", "to")
    db.link("t/5", "s/0", "back")


# Each road's answer to `_key` compared with the value v (written into the query), as the n of each.
NUMBER_KEY_ROADS = {
    "plain": lambda db, v: ns(db, f"SELECT n FROM t WHERE _key = {v}"),
    "start": lambda db, v: ns(db, f"SELECT a.n AS n FROM MATCH (a:t) WHERE a._key = {v}"),
    "start_map": lambda db, v: ns(db, f"SELECT a.n AS n FROM MATCH (a:t {{_key: {v}}})"),
    "later": lambda db, v: ns(db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b:t) WHERE b._key = {v}"),
    "later_unlabelled": lambda db, v: ns(db, f"SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b) WHERE b._key = {v}"),
    "from_item": lambda db, v: ns(db, f"SELECT a.n AS n FROM s AS x, MATCH (a:t) WHERE a._key = {v}"),
    "count": lambda db, v: [1] * json.loads(db.query(
        f"SELECT COUNT(*) AS c FROM MATCH (a:t) WHERE a._key = {v}")[0].payload)["c"],
    "shortest_end": lambda db, v: ns(
        db, f"SELECT b.n AS n FROM MATCH SHORTEST (s:s)-[r*]->(b:t) WHERE s._key = '0' AND b._key = {v}"),
    "shortest_start": lambda db, v: ns(
        db, f"SELECT a.n AS n FROM MATCH SHORTEST (a:t)-[r*]->(b:s) WHERE a._key = {v} AND b._key = '0'"),
    "with_start": lambda db, v: ns(db, f"SELECT b.n AS n FROM MATCH (s:s) WITH s MATCH (b:t) WHERE b._key = {v}"),
    "with_bound": lambda db, v: ns(db, f"SELECT a.n AS n FROM MATCH (a:t) WITH a MATCH (a) WHERE a._key = {v}"),
    "match_insert": lambda db, v: [0] * db.execute(f"MATCH (a:t) WHERE a._key = {v} INSERT (a)-[:k]->(s/0)"),
}


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged", "read_only"])
@pytest.mark.parametrize("value", ["5", "5.0", "true", "NULL"])
def test_a_number_never_equals_a_key_on_every_road(tmp_path, road, value):
    db = open_road(road, tmp_path, keyed_five)
    try:
        roads = {k: f for k, f in NUMBER_KEY_ROADS.items() if k != "match_insert" or road != "read_only"}
        assert {name: ask(db, value) for name, ask in roads.items()} == {name: [] for name in roads}
        # The same bound as a value, and prepared.
        for sql in ["SELECT a.n AS n FROM MATCH (a:t) WHERE a._key = $1",
                    "SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b) WHERE b._key = $1"]:
            assert ns(db, sql, [5]) == [] and prepared_ns(db, sql, [5]) == []
        # The string names the row on each of them.
        assert {name: ask(db, "'5'") for name, ask in roads.items()} == {
            name: [0] if name == "match_insert" else [1] if name == "count" else [5] for name in roads}
    finally:
        db.close()


# MATCH ... INSERT from an unlabelled source with a key, each way of writing it: the node at
# slug "a" (none here), which the key only tests, as the same MATCH's SELECT finds it.
UNLABELLED_INSERT_SOURCES = [
    ("MATCH (a) WHERE a._key = 'b' INSERT (a)-[:k]->(:w {_key: 'c'})", None),
    ("MATCH (a {_key: 'b'}) INSERT (a)-[:k]->(:w {_key: 'c'})", None),
    ("MATCH (a) WHERE a._key = $1 INSERT (a)-[:k]->(:w {_key: 'c'})", ["b"]),
]


@pytest.mark.parametrize("sql, params", UNLABELLED_INSERT_SOURCES)
def test_match_insert_links_from_every_node_the_same_match_selects(sql, params):
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('b', 2), ('a', 1)")
    db.put("v/b", json.dumps({"n": 3}))
    db.put("w/c", json.dumps({"_collection": "w"}))
    found = slugs(db, "SELECT a._id AS i FROM MATCH (a) WHERE a._key = 'b'")
    assert found == []
    assert (db.execute(sql) if params is None else db.execute(sql, params)) == 0
    assert sorted(e.from_slug for e in db.edges_to("w/c")) == found
    db.close()


# An unlabelled source without a key starts where the same MATCH's SELECT starts: `(b)` and
# `('t/a')` are the node of that slug, never every node.
@pytest.mark.parametrize("pattern, where, want", [
    ("(b)", "", []),
    ("(a)", "", ["a"]),
    ("(a)", " WHERE a.v > 0", ["a"]),
    ("('t/a')", "", ["t/a"]),
    ("('w/z')", "", ["w/z"]),
])
def test_an_unlabelled_match_insert_source_is_the_node_its_select_finds(pattern, where, want):
    db = DB()
    db.put("a", '{"v": 1}')
    db.put("t/a", '{"_collection": "t", "v": 2}')
    db.put("w/z", '{"_collection": "w"}')
    var = pattern.strip("()")
    if var.startswith("'"):
        # A quoted slug binds no variable: the SELECT reads it through a hop back to it.
        db.put("x/0", "{}")
        db.link(var.strip("'"), "x/0", "probe")
        found = slugs(db, f"SELECT s._id AS i FROM MATCH {pattern}-[:probe]->(o)<-[:probe]-(s)")
    else:
        found = slugs(db, f"SELECT {var}._id AS i FROM MATCH {pattern}{where}")
    assert found == want
    assert db.execute(f"MATCH {pattern}{where} INSERT {pattern}-[:k]->(x/1)") == len(want)
    assert sorted(e.from_slug for e in db.edges_to("x/1")) == want
    db.close()


def test_a_match_insert_target_is_the_labels_row_never_another_tables_node():
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY)")
    db.execute("INSERT INTO t (_key) VALUES ('a'), ('b')")
    db.execute("ALTER TABLE t RENAME TO u")
    db.put("u/w", json.dumps({"_collection": "w"}))
    # u's row keyed a is t/a: linked by (:u {_key: 'a'}).
    assert db.execute("MATCH (s:u) WHERE s._key = 'b' INSERT (s)-[:k]->(:u {_key: 'a'})") == 1
    assert [e.to_slug for e in db.edges_from("t/b")] == ["t/a"]
    # t/a is u's row, u/w is w's node: neither is named by the label t or u.
    for target, held in [("(:t {_key: 'a'})", "'t/a' is a node of 'u'"), ("(:u {_key: 'w'})", "'u/w' is a node of 'w'")]:
        with pytest.raises(OSError, match=f"names no row of .*: {held}"):
            db.execute(f"MATCH (s:u) WHERE s._key = 'b' INSERT (s)-[:k]->{target}")
    # A slug that is no node is linked as written.
    assert db.execute("MATCH (s:u) WHERE s._key = 'b' INSERT (s)-[:k]->(:u {_key: 'new'})") == 1
    assert db.edge_count() == 2
    db.close()


def test_the_refusal_of_other_shortest_conditions_states_the_key_rule():
    db = DB()
    with pytest.raises(OSError, match=r"_key = 'key' \(the key after the slug's '/'"):
        db.query("SELECT a FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'x' AND b._key = 'y' AND a.n = 3")
    db.close()


# ---------------------------------------------------------------- a column's value found by what was written

J_A = '{"a":1}'
COLUMN_WRITES = {
    "insert": lambda db: db.execute(f"INSERT INTO k (_key, name, j, e) VALUES ('a', 'a', '{J_A}', [0.1, 0.2])"),
    "insert-bound": lambda db: db.execute("INSERT INTO k (_key, name, j, e) VALUES ($1, $2, $3, $4)",
                                          ["a", "a", J_A, [0.1, 0.2]]),
    # put gives the object; a string it gives stays a string.
    "put": lambda db: db.put("k/a", json.dumps({"_collection": "k", "_key": "a", "name": "a", "j": json.loads(J_A),
                                                "e": [0.1, 0.2]})),
    "update": lambda db: (db.execute("INSERT INTO k (_key, name) VALUES ('a', 'a')"),
                          db.execute(f"UPDATE k SET j = '{J_A}', e = [0.1, 0.2] WHERE _key = 'a'")),
}


def column_table(write):
    def fill(db):
        db.execute("CREATE TABLE k (name TEXT, j JSON, e VECTOR)")
        db.execute("""INSERT INTO k (_key, name, j, e) VALUES ('b', 'b', '{"a":2}', [0.3, 0.4])""")
        COLUMN_WRITES[write](db)
    return fill


@pytest.mark.parametrize("opened", ["memory", "reopen", "path", "paged"])
@pytest.mark.parametrize("write", list(COLUMN_WRITES))
@pytest.mark.parametrize("where, want", [
    (f"j = '{J_A}'", ["a"]),
    (f"j != '{J_A}'", ["b"]),
    (f"j IN ('{J_A}', '\"x\"')", ["a"]),
    ("e = [0.1, 0.2]", ["a"]),
    ("NOT e = [0.1, 0.2]", ["b"]),
    (f"name = 'zz' OR j = '{J_A}'", ["a"]),
])
def test_a_json_or_vector_column_is_found_by_the_value_written(tmp_path, write, opened, where, want):
    # The JSON text was compared with the object stored, the numbers with their 32-bit floats:
    # neither found the row written with them.
    db = open_road(opened, tmp_path, column_table(write))
    for sql, params in [("SELECT name FROM k WHERE j = $1", [J_A]),
                        ("SELECT name FROM k WHERE e = $1", [[0.1, 0.2]]),
                        (f"SELECT m.name AS name FROM MATCH (m:k) WHERE m.j = '{J_A}'", None),
                        ("SELECT m.name AS name FROM MATCH (m:k) WHERE m.e = $1", [[0.1, 0.2]]),
                        ("SELECT m.name AS name FROM MATCH (m:k {e: [0.1, 0.2]})", None),
                        (f"SELECT m.name AS name FROM MATCH (m:k) WITH m MATCH (m) WHERE m.j = '{J_A}'", None),
                        ("SELECT m.name AS name FROM MATCH (m:k) WITH m MATCH (m) WHERE m.e = [0.1, 0.2]", None),
                        (f"SELECT x.name AS name FROM k AS x, MATCH (y:k) WHERE x.j = '{J_A}' AND y._key = 'b'", None),
                        ("SELECT x.name AS name FROM k AS x, MATCH (y:k) WHERE x.e = [0.1, 0.2] AND y._key = 'b'",
                         None)]:
        assert names(db, sql, params) == ["a"], sql
    same_on_every_road(db, "k", where, want)
    db.close()


@pytest.mark.parametrize("where, want", [
    # A kind whose writes keep the value as given keeps the comparison written: a text is no
    # number, a number no text, a text no bool.
    ("n = '5'", []),
    ("r = '1.5'", []),
    ("t = 5", []),
    ("b = 'true'", []),
    ("n = 5.0", ["a"]),
    ("n > 4.5", ["a"]),
    # An ordered bound that a JSON column would read as an object stays the text written.
    ("j > '{\"a\":1}'", []),
])
def test_a_compared_value_changes_kind_only_as_its_column_writes_it(where, want):
    db = DB()
    db.execute("CREATE TABLE k (name TEXT, n INTEGER, r REAL, t TEXT, b BOOLEAN, j JSON)")
    db.execute("""INSERT INTO k (_key, name, n, r, t, b, j) VALUES ('a', 'a', 5, 1.5, '5', true, '{"a":1}')""")
    reads = [f"SELECT m.name AS name FROM MATCH (m:k) WHERE m.{where}",
             f"SELECT m.name AS name FROM MATCH (m:k) WITH m MATCH (m) WHERE m.{where}"]
    if " = " in where:  # a join's conditions are equalities
        reads.append(f"SELECT x.name AS name FROM k AS x, MATCH (y:k) WHERE x.{where}")
    for sql in reads:
        assert names(db, sql) == want, sql
    same_on_every_road(db, "k", where, want)
    db.close()


# ---------------------------------------------------------------- one condition, every road


@pytest.fixture(scope="module")
def conditioned():
    """A null beside a missing member, declared JSON / VECTOR / GEO / TIMESTAMPTZ columns and
    numbers for a range."""
    db = DB()
    db.put("t/a", '{"_collection":"t","n":null}')
    db.put("t/b", '{"_collection":"t"}')
    db.execute("CREATE TABLE c (_key TEXT PRIMARY KEY, j JSON, e VECTOR, loc GEO)")
    db.execute("INSERT INTO c (_key, j, e, loc) VALUES ('a', '{\"x\": 1}', [0.1, 0.2], [13.4, 52.52])")
    db.execute("INSERT INTO c (_key, j, e, loc) VALUES ('b', '{\"x\": 2}', [0.3, 0.2], [13.5, 52.52])")
    for key, age in [("a", 1), ("b", 5), ("c", 2)]:
        db.put(f"p/{key}", json.dumps({"_collection": "p", "age": age}))
    db.execute("CREATE TABLE ts (_key TEXT PRIMARY KEY, t TIMESTAMPTZ)")
    db.execute("INSERT INTO ts (_key, t) VALUES ('a', '2024-01-01T10:00:00+02:00'), ('b', '2024-01-01T07:00:00Z')")
    yield db
    db.close()


def keys_of(db, sql):
    return sorted(json.loads(h.payload)["key"] for h in db.query(sql))


def keys_marked(db, sql):
    return sorted(d["key"] for d in (json.loads(h.payload) for h in db.query(sql)) if d["k"] == "y")


def on_path_of_one_node(db, table, cond):
    """The keys whose path from the node to itself passes ALL(... WHERE x.cond): a path takes an
    edge, here a self-loop linked for the test and taken away after it."""
    slugs = [f"{table}/{k}" for k in keys_of(db, f"SELECT _key AS key FROM {table}")]
    db.link_many([(s, s, "loop") for s in slugs])
    try:
        return [s.split("/", 1)[1] for s in slugs
                if db.query(f"SELECT length(r) AS n FROM MATCH SHORTEST (s:{table})-[r:loop*]->(e:{table}) "
                            f"WHERE s._key = '{s.split('/', 1)[1]}' AND e._key = '{s.split('/', 1)[1]}' "
                            f"AND ALL(x IN nodes(r) WHERE x.{cond})")]
    finally:
        for s in slugs:
            db.unlink(s, s, "loop")


def through_a_view(db, table, cond):
    db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key AS id, CASE WHEN {cond} THEN 'y' ELSE 'n' END AS k "
               f"FROM {table}")
    try:
        return keys_marked(db, "SELECT id AS key, k FROM v")
    finally:
        db.execute("DROP TABLE v")


CONDITION_ROADS = {
    "where": lambda db, t, c: keys_of(db, f"SELECT _key AS key FROM {t} WHERE {c}"),
    "case": lambda db, t, c: keys_marked(db, f"SELECT _key AS key, CASE WHEN {c} THEN 'y' ELSE 'n' END AS k FROM {t}"),
    "match case": lambda db, t, c: keys_marked(
        db, f"SELECT x._key AS key, CASE WHEN x.{c} THEN 'y' ELSE 'n' END AS k FROM MATCH (x:{t})"),
    "match where": lambda db, t, c: keys_of(db, f"SELECT x._key AS key FROM MATCH (x:{t}) WHERE x.{c}"),
    "join": lambda db, t, c: keys_of(db, f"SELECT x._key AS key FROM {t} AS x, {t} AS y WHERE x.{c} AND y._key = 'a'"),
    "with start": lambda db, t, c: keys_of(
        db, f"SELECT z._key AS key FROM MATCH (a:{t}) WHERE a._key = 'a' WITH a MATCH (z:{t} WHERE {c})"),
    "path test": on_path_of_one_node,
    "view": through_a_view,
}

# table, condition (on a bare member; the graph roads qualify it), the keys it keeps. A missing
# member is no null; a declared column reads the compared value as its writes read it; BETWEEN
# keeps both bounds.
CONDITIONS = [
    ("t", "n = NULL", ["a"]),
    ("t", "n <> NULL", ["b"]),
    ("c", "j = '{\"x\": 1}'", ["a"]),
    ("c", "e = [0.1, 0.2]", ["a"]),
    ("c", "loc = '[13.4, 52.52]'", ["a"]),
    ("p", "age BETWEEN 0 AND 2", ["a", "c"]),
    ("ts", "t = '2024-01-01T10:00:00+02:00'", ["a"]),
    ("ts", "t > '2024-01-01T08:30:00+01:00'", ["a"]),
]


# A path test reads the nodes of any table, so a declared column's value is compared there as
# written (README): those cases are left out of its column.
@pytest.mark.parametrize("table, cond, want, road", [
    (table, cond, want, road) for table, cond, want in CONDITIONS for road in CONDITION_ROADS
    if not (road == "path test" and table in ("c", "ts"))])
def test_a_condition_keeps_the_same_rows_on_every_road(conditioned, road, table, cond, want):
    assert CONDITION_ROADS[road](conditioned, table, cond) == want


SHORTEST_AB = "SELECT length(r) AS n FROM MATCH SHORTEST (s:p)-[r*]->(e:p) WHERE s._key = 'a' AND e._key = 'b' AND "


@pytest.mark.parametrize("sql, match", [
    ("SELECT _key, CASE WHEN age IS NULL THEN 'y' END AS k FROM p", "IS after age is not supported in a CASE WHEN"),
    ("SELECT _key, CASE WHEN age IN (1) THEN 'y' END AS k FROM p", "IN after age is not supported in a CASE WHEN"),
    ("SELECT _key, CASE WHEN age LIKE 'x' THEN 'y' END AS k FROM p", "LIKE after age is not supported in a CASE WHEN"),
    ("SELECT _key, CASE WHEN NOT age = 1 THEN 'y' END AS k FROM p", "NOT is not supported in a CASE WHEN"),
    ("SELECT _key, CASE WHEN age = 1 AND age = 2 THEN 'y' END AS k FROM p", "AND is not supported in a CASE WHEN"),
    ("SELECT x._key, CASE WHEN x.age IS NULL THEN 'y' END AS k FROM MATCH (x:p)",
     "IS after x.age is not supported in a CASE WHEN"),
    ("SELECT x._key, CASE WHEN x.age = 1 OR x.age = 2 THEN 'y' END AS k FROM MATCH (x:p)",
     "OR is not supported in a CASE WHEN"),
    ("SELECT _key, CASE WHEN age BETWEEN 1 AND 'z' THEN 'y' END AS k FROM p",
     "`age BETWEEN` needs two numeric or two text bounds"),
    ("SELECT x._key FROM p AS x, p AS y WHERE x.age LIKE 'a%' AND y._key = 'a'", "LIKE after x.age is not supported"),
    ("SELECT x._key FROM p AS x, p AS y WHERE x.age BETWEEN NULL AND 2 AND y._key = 'a'",
     "`x.age >=` needs a numeric or text bound, got null"),
    (SHORTEST_AB + "ALL(x IN nodes(r) WHERE x.age IS NULL)", "IS after x.age is not supported"),
    (SHORTEST_AB + "ALL(x IN nodes(r) WHERE x.age IN (1))", "IN after x.age is not supported"),
    (SHORTEST_AB + "ALL(x IN nodes(r) WHERE x.age LIKE 'a')", "LIKE after x.age is not supported"),
    (SHORTEST_AB + "ALL(x IN nodes(r) WHERE NOT x.age = 1)", "NOT is not supported in a path test"),
    (SHORTEST_AB + "ALL(x IN nodes(r) WHERE x.age = 1 AND x.age = 2)", "AND is not supported inside a path test"),
    (SHORTEST_AB + "ANY(x IN nodes(r) WHERE x.age BETWEEN 1 AND 'z')", "`x.age BETWEEN` needs two numeric or two text"),
])
def test_a_condition_word_a_road_does_not_read_is_refused_in_words(conditioned, sql, match):
    with pytest.raises(OSError, match=match):
        conditioned.query(sql)


@pytest.mark.parametrize("quantifier, want", [("ALL", 0), ("ANY", 1), ("NONE", 0), ("SINGLE", 1)])
def test_a_path_test_between_holds_for_both_bounds_of_one_element(quantifier, want):
    """Ages 1, 5, 2 on the path a -> b -> c: BETWEEN 2 AND 4 holds for c alone."""
    db = DB()
    for key, age in [("a", 1), ("b", 5), ("c", 2)]:
        db.put(f"p/{key}", json.dumps({"_collection": "p", "age": age}))
    db.link("p/a", "p/b", "k")
    db.link("p/b", "p/c", "k")
    rows = db.query("SELECT length(r) AS n FROM MATCH SHORTEST (s:p)-[r*]->(e:p) WHERE s._key = 'a' AND "
                    f"e._key = 'c' AND {quantifier}(x IN nodes(r) WHERE x.age BETWEEN 2 AND 4)")
    assert len(rows) == want
    db.close()


@pytest.fixture
def whole_lists():
    db = DB()
    for key, v in [("a", [2**53]), ("b", [2**53 + 1])]:
        db.put(f"u/{key}", json.dumps({"_collection": "u", "name": key, "l": v}))
    yield db
    db.close()


# A list's whole numbers compare exactly: [2^53 + 1] is not [2^53].
@pytest.mark.parametrize("where, want", [
    ("l = [9007199254740993]", ["b"]),
    ("l != [9007199254740993]", ["a"]),
    ("l IN ([9007199254740993], [1])", ["b"]),
    ("l = [9007199254740992]", ["a"]),
])
def test_a_list_compares_its_whole_numbers_exactly(whole_lists, where, want):
    same_on_every_road(whole_lists, "u", where, want)


@pytest.mark.parametrize("sql, params", [
    ("SELECT name FROM u WHERE l = $1", [[2**53 + 1]]),
    ("SELECT m.name AS name FROM MATCH (m:u) WHERE m.l = [9007199254740993]", None),
    ("SELECT m.name AS name FROM MATCH (m:u) WHERE m.l = $1", [[2**53 + 1]]),
    ("SELECT m.name AS name FROM MATCH (m:u {l: [9007199254740993]})", None),
])
def test_a_bound_or_matched_list_compares_its_whole_numbers_exactly(whole_lists, sql, params):
    assert names(whole_lists, sql, params) == ["b"]


@pytest.mark.parametrize("where", [
    "a.n BETWEEN 2 AND 9",
    "a.n NOT BETWEEN 2 AND 3",
    "a.n NOT BETWEEN 2 AND 3 AND a.n > 0",
    "a.n BETWEEN 'a' AND 'z'",
    "a._key BETWEEN 'b' AND 'c'",
])
def test_match_insert_links_the_nodes_its_select_finds(where):
    db = DB()
    db.execute("INSERT INTO p (_key, n) VALUES ('a', 1), ('b', 5), ('c', 'q')")
    db.execute("INSERT INTO p (_key) VALUES ('d')")
    db.execute("INSERT INTO h (_key) VALUES ('x')")
    found = sorted(json.loads(h.payload)["k"] for h in db.query(f"SELECT a._key AS k FROM MATCH (a:p) WHERE {where}"))
    db.execute(f"MATCH (a:p) WHERE {where} INSERT (a)-[:r]->('h/x')")
    linked = sorted(json.loads(h.payload)["k"] for h in db.query("SELECT a._key AS k FROM MATCH (a:p)-[:r]->(b)"))
    assert linked == found and found
