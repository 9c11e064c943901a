"""Multi-FROM joins (SELECT ... FROM a, b, MATCH ...): rows checked against nested loops in
plain Python over one small randomized fixture, and the conditions a MATCH source carries,
sources that bind nothing and the cap on the rows a join may form."""
import json
import re
import operator
import random

import pytest

from quendal import DB
from conftest import drop_file_checks

from helpers import hits_on_road, in_neighbour_order, open_road, rows

CITIES = ["Oslo", "Rome", "Lima"]


def make_fixture():
    rng = random.Random(31)
    places = []
    for i in range(8):
        p = {"_collection": "places", "_key": f"pl{i}", "city": CITIES[i % 3]}
        if i % 4 != 3:
            p["rating"] = rng.randint(1, 5)
        places.append(p)
    people = [
        {"_collection": "people", "_key": f"u{i}", "age": rng.randint(18, 60), "city": CITIES[2 * i % 3]}
        for i in range(7)
    ]
    tours = [
        {"_collection": "tours", "_key": "t1", "season": "summer"},
        {"_collection": "tours", "_key": "t2", "season": "winter"},
        {"_collection": "tours", "_key": "t3", "season": "summer"},
    ]
    # (tour, person, day), in link order; a parallel pair included.
    includes = [(t["_key"], f"u{rng.randrange(7)}", 1 + j % 3) for t in tours for j in range(4)]
    includes.append(("t1", includes[0][1], 9))
    return places, people, tours, includes


PLACES, PEOPLE, TOURS, INCLUDES = make_fixture()
PEOPLE_BY_KEY = {p["_key"]: p for p in PEOPLE}
TOURS_BY_KEY = {t["_key"]: t for t in TOURS}


INDEXES = [("places", "rating"), ("places", "city"), ("people", "age"), ("people", "city")]


def load(d, indexed):
    for coll, field in INDEXES if indexed else ():
        d.execute(f"CREATE INDEX ON {coll} USING btree ({field})")
    for coll in (PLACES, PEOPLE, TOURS):
        d.put_many([(f"{n['_collection']}/{n['_key']}", json.dumps(n)) for n in coll])
    for t, u, day in INCLUDES:
        d.link_meta(f"tours/{t}", f"people/{u}", "includes", json.dumps({"day": day}))


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "indexed"])
def jdb(request):
    """The fixture once without and once with btree indexes on the fields the WHERE reads:
    a join answers the same either way."""
    d = DB()
    load(d, request.param)
    yield d
    d.close()


# ---- the oracle: nested loops ----

OPS = {"=": operator.eq, "!=": operator.ne, "<": operator.lt, ">": operator.gt, "<=": operator.le, ">=": operator.ge}


def holds(row, var, field, op, value):
    doc = row.get(var)
    if not isinstance(doc, dict) or field not in doc:
        return False
    return OPS[op](doc[field], value)


def nested_loops(*sources, where=()):
    """The product of the sources' binding rows, first source slowest, later bindings winning."""
    out = [{}]
    for src in sources:
        out = [{**row, **b} for row in out for b in src]
    return [r for r in out if all(holds(r, *c) for c in where)]


def scan(coll, alias):
    return [{alias: n} for n in coll]


def tour_hops(tour, var="b", edge_var=None):
    """MATCH ('tours/<tour>')-[:includes]->(var): one row per edge, in neighbour order."""
    out = []
    for t, u, day in in_neighbour_order(INCLUDES, end=lambda e: f"people/{e[1]}"):
        if t == tour:
            row = {var: PEOPLE_BY_KEY[u]}
            if edge_var:
                row[edge_var] = {"day": day}
            out.append(row)
    return out


def project(rows_, **cols):
    """cols: alias -> (var, field)."""
    return [{alias: r[var].get(field) for alias, (var, field) in cols.items()} for r in rows_]


CASES = [
    # (sql, expected rows)
    (
        "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b",
        project(nested_loops(scan(PLACES, "a"), scan(PEOPLE, "b")), p=("a", "_key"), q=("b", "_key")),
    ),
    (
        "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b WHERE a.rating >= 3 AND b.city = 'Oslo'",
        project(
            nested_loops(scan(PLACES, "a"), scan(PEOPLE, "b"), where=[("a", "rating", ">=", 3), ("b", "city", "=", "Oslo")]),
            p=("a", "_key"),
            q=("b", "_key"),
        ),
    ),
    (
        # A comparison on each variable, both of one field name: neither may be taken for the other.
        "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b WHERE a.city = 'Rome' AND b.city != 'Rome'",
        project(
            nested_loops(scan(PLACES, "a"), scan(PEOPLE, "b"), where=[("a", "city", "=", "Rome"), ("b", "city", "!=", "Rome")]),
            p=("a", "_key"),
            q=("b", "_key"),
        ),
    ),
    (
        "SELECT a._key AS p, b._key AS q FROM places AS a, MATCH ('tours/t1')-[:includes]->(b)",
        project(nested_loops(scan(PLACES, "a"), tour_hops("t1")), p=("a", "_key"), q=("b", "_key")),
    ),
    (
        # The WHERE after a MATCH item filters the join.
        "SELECT a._key AS p, b._key AS q FROM places AS a, MATCH ('tours/t1')-[:includes]->(b) WHERE b.city = 'Rome'",
        project(
            nested_loops(scan(PLACES, "a"), tour_hops("t1"), where=[("b", "city", "=", "Rome")]),
            p=("a", "_key"),
            q=("b", "_key"),
        ),
    ),
    (
        "SELECT a._key AS p, b.age AS age, r.day AS day FROM places AS a, "
        "MATCH ('tours/t2')-[r:includes]->(b) WHERE a.rating = 4",
        [
            {"p": r["a"]["_key"], "age": r["b"]["age"], "day": r["r"]["day"]}
            for r in nested_loops(scan(PLACES, "a"), tour_hops("t2", edge_var="r"), where=[("a", "rating", "=", 4)])
        ],
    ),
    (
        "SELECT a._key AS p, b._key AS q, c._key AS t FROM places AS a, people AS b, tours AS c "
        "WHERE a.city = 'Lima' AND b.age < 40",
        project(
            nested_loops(scan(PLACES, "a"), scan(PEOPLE, "b"), scan(TOURS, "c"),
                         where=[("a", "city", "=", "Lima"), ("b", "age", "<", 40)]),
            p=("a", "_key"),
            q=("b", "_key"),
            t=("c", "_key"),
        ),
    ),
    (
        # Two MATCH items.
        "SELECT x._key AS p, y._key AS q FROM MATCH ('tours/t1')-[:includes]->(x), MATCH ('tours/t3')-[:includes]->(y)",
        project(nested_loops(tour_hops("t1", "x"), tour_hops("t3", "y")), p=("x", "_key"), q=("y", "_key")),
    ),
]


@pytest.mark.parametrize("sql, name", [
    # One name for two sources: each row could hold only the later one's value.
    ("SELECT b._key AS q FROM people AS b, MATCH ('tours/t2')-[:includes]->(b)", "b"),
    ("SELECT b._key AS q FROM MATCH ('tours/t2')-[:includes]->(b), people AS b WHERE b.age > 35", "b"),
    ("SELECT a._key AS q FROM places AS a, places AS a", "a"),
    ("SELECT e._key AS q FROM MATCH ('tours/t1')-[e:includes]->(x), MATCH ('tours/t2')-[e:includes]->(y)", "e"),
    ("SELECT s._key AS q FROM people AS s, MATCH SHORTEST (s)-[r*]->(e) WHERE s._key = 'people/a' AND e._key = 'places/x'",
     "s"),
])
def test_a_name_bound_by_two_sources_is_refused(jdb, sql, name):
    with pytest.raises(OSError, match=re.escape(f"`{name}` is bound by two FROM items; a name bound twice is not supported")):
        jdb.query(sql)
    with pytest.raises(OSError, match=re.escape(f"`{name}` is bound by two FROM items")):
        jdb.query_prepared(jdb.prepare(sql), [])


@pytest.mark.parametrize("sql,expected", CASES)
def test_join_rows_match_nested_loops(jdb, sql, expected):
    assert rows(jdb, sql) == expected


def test_bare_variable_column_holds_the_whole_payload(jdb):
    got = rows(jdb, "SELECT a, b._key AS q FROM places AS a, people AS b WHERE a._key = 'pl0' AND b._key = 'u1'")
    assert len(got) == 1
    assert {k: v for k, v in got[0]["a"].items() if not k.startswith("_") or k in ("_key", "_collection")} == PLACES[0]
    assert got[0]["q"] == "u1"


# ---- the conditions a MATCH item carries itself ----


def keys(d, sql):
    return [(r.get("p"), r.get("q")) for r in rows(d, sql)]


@pytest.mark.parametrize(
    "pattern,keep",
    [
        ("MATCH ('tours/t1')-[:includes]->(b {city: 'Rome'})", lambda t, b, day: t == "t1" and b["city"] == "Rome"),
        ("MATCH ('tours/t1')-[:includes {day: 2}]->(b)", lambda t, b, day: t == "t1" and day == 2),
        ("MATCH (t:tours {season: 'summer'})-[:includes]->(b)", lambda t, b, day: TOURS_BY_KEY[t]["season"] == "summer"),
        ("MATCH (t:tours)-[:includes]->(b) WHERE t._key = 't3'", lambda t, b, day: t == "t3"),
        ("MATCH (t:tours)-[:includes]->(b) WHERE t.season = 'winter'", lambda t, b, day: t == "t2"),
    ],
)
def test_match_item_conditions_are_applied(jdb, pattern, keep):
    want = [
        (a["_key"], u)
        for a in PLACES
        if a["city"] == "Rome"
        for t, u, day in INCLUDES
        if keep(t, PEOPLE_BY_KEY[u], day)
    ]
    # The fixture holds rows that pass and rows that fail.
    assert 0 < len(want) < 3 * len(INCLUDES)
    # After the last item one WHERE serves the whole join, so the item's own stands before another item.
    got = keys(jdb, f"SELECT a._key AS p, b._key AS q FROM places AS a, {pattern}, tours AS z "
                    "WHERE a.city = 'Rome' AND z._key = 't1'")
    assert sorted(got) == sorted(want)


# ---- ORDER BY and LIMIT ----

ALL_PAIRS = nested_loops(scan(PLACES, "a"), scan(PEOPLE, "b"))


def sorted_pairs(key, reverse):
    # Stable, like the join: equal keys keep their product order; missing keys come first.
    present = [r for r in ALL_PAIRS if key(r) is not None]
    missing = [r for r in ALL_PAIRS if key(r) is None]
    ordered = missing + sorted(present, key=key)
    if reverse:
        ordered = sorted(present, key=key, reverse=True) + missing
    return ordered


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("limit", [None, 0, 1, 5, 1000])
def test_order_by_and_limit(jdb, direction, limit):
    sql = "SELECT a._key AS p, b._key AS q, b.age AS age FROM places AS a, people AS b ORDER BY age " + direction
    if limit is not None:
        sql += f" LIMIT {limit}"
    want = [(r["a"]["_key"], r["b"]["_key"]) for r in sorted_pairs(lambda r: r["b"]["age"], direction == "DESC")]
    if limit is not None:
        want = want[:limit]
    assert keys(jdb, sql) == want


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("limit", [None, 20])
def test_order_by_a_field_not_selected_sorts_without_showing_it(jdb, direction, limit):
    # Some places have no rating: they sort first ascending, last descending.
    sql = f"SELECT a._key AS p, b._key AS q FROM places AS a, people AS b ORDER BY a.rating {direction}"
    got = rows(jdb, sql + (f" LIMIT {limit}" if limit else ""))
    want = [(r["a"]["_key"], r["b"]["_key"]) for r in sorted_pairs(lambda r: r["a"].get("rating"), direction == "DESC")]
    assert [(r["p"], r["q"]) for r in got] == want[:limit]
    assert all(set(r) == {"p", "q"} for r in got)


@pytest.mark.parametrize("limit", ["", " LIMIT 4"])
def test_order_by_a_column_no_row_has_keeps_product_order(jdb, limit):
    got = keys(jdb, "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b ORDER BY a.nothing DESC" + limit)
    want = [(r["a"]["_key"], r["b"]["_key"]) for r in ALL_PAIRS]
    assert got == (want[:4] if limit else want)


@pytest.mark.parametrize(
    "sql, match",
    [
        ("SELECT a._key AS p FROM places AS a, people AS b ORDER BY nothing", "unknown variable nothing"),
        ("SELECT a._key FROM places AS a, people AS b WHERE c.x = 1", "unknown variable c"),
    ],
)
def test_names_no_source_binds_are_refused(jdb, sql, match):
    with pytest.raises(OSError, match=match):
        jdb.query(sql)


def test_order_by_default_column_name(jdb):
    got = rows(jdb, "SELECT a._key, b._key FROM places AS a, people AS b ORDER BY b._key DESC LIMIT 3")
    assert [r["b._key"] for r in got] == ["u6", "u6", "u6"]
    assert [r["a._key"] for r in got] == ["pl0", "pl1", "pl2"]


def test_limit_without_order_keeps_product_order(jdb):
    assert keys(jdb, "SELECT a._key AS p, b._key AS q FROM places AS a, people AS b LIMIT 9") == [
        (r["a"]["_key"], r["b"]["_key"]) for r in ALL_PAIRS[:9]
    ]


# ---- sources that bind nothing ----


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT a._key FROM places AS a, nowhere AS b",
        "SELECT a._key FROM nowhere AS b, places AS a",
        "SELECT a._key FROM places AS a, MATCH ('tours/none')-[:includes]->(b)",
        "SELECT a._key FROM places AS a, MATCH ('tours/t1')-[:no_such_type]->(b)",
        "SELECT a._key FROM places AS a, people AS b WHERE a.no_such_field = 1",
        "SELECT a._key FROM places AS a, MATCH ('tours/t1')-[:includes]->(b {city: 'Nowhere'})",
    ],
)
def test_sources_without_rows_give_no_rows(jdb, sql):
    assert jdb.query(sql) == []


# An aggregate would see one joined row at a time: the join refuses it instead of counting 1.
@pytest.mark.parametrize(
    "sql, function",
    [
        ("SELECT COUNT(*) AS n FROM MATCH ('tours/t1')-[:includes]->(b), places AS a", "COUNT"),
        ("SELECT a.city, COUNT(DISTINCT b.city) FROM places AS a, people AS b", "COUNT"),
        ("SELECT SUM(a.rating) AS s FROM places AS a, people AS b WHERE b.age > 30", "SUM"),
        ("SELECT AVG(b.age) FROM places AS a, MATCH ('tours/t2')-[:includes]->(b)", "AVG"),
        ("SELECT MIN(a.rating), b._key FROM places AS a, people AS b", "MIN"),
        ("SELECT MAX(b.age) FROM people AS b, tours AS t ORDER BY max LIMIT 1", "MAX"),
    ],
)
def test_aggregates_over_a_join_are_refused(jdb, sql, function):
    with pytest.raises(OSError, match=rf"^invalid value: {function} is not supported in a multi-FROM join"):
        jdb.query(sql)


def test_shortest_path_item_joins_its_one_row(db):
    for k in ("u1", "u2", "u3", "u4"):
        db.put(f"people/{k}", json.dumps({"_collection": "people", "n": k}))
    for k in ("x", "y"):
        db.put(f"places/{k}", json.dumps({"_collection": "places"}))
    db.link("people/u1", "people/u2", "knows")
    db.link("people/u2", "people/u3", "knows")
    db.link("people/u1", "people/u3", "likes")
    sql = ("SELECT a._key AS a, e.n AS e, length(p) AS l FROM places AS a, MATCH SHORTEST (s:people)-[p*]->(e:people) "
           "WHERE s._key = 'u1' AND e._key = '{}' ORDER BY a")
    got = rows(db, sql.format("u3"))
    assert got == [{"a": "x", "e": "u3", "l": 1}, {"a": "y", "e": "u3", "l": 1}]
    # No path: the item has no row, so neither has the product.
    assert db.query(sql.format("u4")) == []


# ---- the row cap ----


@pytest.fixture
def big(db):
    for c in ("xs", "ys", "zs"):
        db.put_many([(f"{c}/{i}", json.dumps({"_collection": c, "_key": str(i), "n": i})) for i in range(2000)])
    return db


def test_product_past_the_cap_raises_naming_it(big):
    big.execute("SET MAX_MATCH_ROWS = 9000")
    with pytest.raises(OSError, match="max_match_rows"):
        big.query("SELECT x._key, y._key FROM xs AS x, ys AS y WHERE x.n < 10 AND y.n < 901")
    with pytest.raises(OSError, match="max_match_rows"):
        big.query("SELECT x._key, y._key FROM xs AS x, ys AS y WHERE x.n < 10")
    got = big.query("SELECT x._key, y._key FROM xs AS x, ys AS y WHERE x.n < 10 AND y.n < 900")
    assert len(got) == 9000


def test_product_of_large_collections_raises_instead_of_filling_memory(big):
    # 8e9 rows under the default cap: refused before any of them is formed.
    with pytest.raises(OSError, match="max_match_rows"):
        big.query("SELECT x._key, y._key, z._key FROM xs AS x, ys AS y, zs AS z")
    with pytest.raises(OSError, match="max_match_rows"):
        big.query("SELECT x._key FROM xs AS x, ys AS y, zs AS z, xs AS w ORDER BY x._key LIMIT 1")


def test_product_past_2_to_the_64_raises(big):
    # The count saturates: once a pattern's walks are charged, a wrapped count would slip
    # under the cap and the query would run until memory ran out.
    big.link("xs/1", "ys/1", "e")
    with pytest.raises(OSError, match="max_match_rows"):
        big.query("SELECT x._key FROM MATCH ('xs/1')-[:e]->(t), xs AS x, ys AS y, zs AS z, xs AS a, ys AS b, zs AS c")


def test_limit_without_order_forms_only_the_rows_it_returns(big):
    got = big.query("SELECT x._key AS a, z._key AS b FROM xs AS x, ys AS y, zs AS z LIMIT 3")
    assert [json.loads(h.payload) for h in got] == [{"a": "0", "b": "0"}, {"a": "0", "b": "1"}, {"a": "0", "b": "2"}]


def test_paged_database_joins_as_loaded(tmp_path):
    d = str(tmp_path / "db")
    with DB(d) as db:
        load(db, indexed=True)
        db.compact()
    queries = [sql for sql, _ in CASES] + [
        "SELECT a, b.age AS age FROM places AS a, people AS b WHERE b.city = 'Lima' ORDER BY age DESC LIMIT 6",
    ]
    with DB(d) as db:
        loaded = [rows(db, sql) for sql in queries]
    with DB.open_paged(d) as pg:
        assert [rows(pg, sql) for sql in queries] == loaded
    assert all(loaded[:3])


@pytest.mark.parametrize("select", ["a._key AS k", "a.n AS k", "a AS k"])
def test_member_whose_payload_reads_as_none_is_no_row(tmp_path, select):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put_many([(f"c/{k}", json.dumps({"_collection": "c", "_key": k, "n": i})) for i, k in enumerate("xyz")])
        db.put("o/1", json.dumps({"_collection": "o", "_key": "1"}))
        db.compact()
    # Mark y's stored payload as none: its first byte becomes 1.
    path = tmp_path / "db" / "payloads.bin"
    data = bytearray(path.read_bytes())
    at = data.rindex(b"{", 0, data.index(b'"_key": "y"'))
    data[at] = 1
    path.write_bytes(bytes(data))
    drop_file_checks(d)
    # Every open checks each payload it loads: the marked one is damage, named, not a missing row.
    with pytest.raises(OSError, match="payloads.bin or the nodes.bin record pointing into it"):
        DB(d)


# ---- a `_key` equality in the join's WHERE pins a labelled MATCH item's start, wherever it
# stands; an unlabelled `(a)` is the node at slug "a", which the equality only tests ----

OPENS = ["memory", "reopen", "path", "paged", "read_only"]


def fill_pinned(d):
    for k in "abc":
        d.put(f"v/{k}", json.dumps({"_collection": "v", "_key": k}))
    d.link("v/a", "v/b", "e")
    d.link("v/b", "v/c", "e")
    for k in "xyz":
        d.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k}))
    d.put("a", json.dumps({"name": "slug a"}))
    d.link("a", "v/c", "e")


PINNED_ROWS = [{"bk": "c", "zk": "x"}, {"bk": "c", "zk": "y"}, {"bk": "c", "zk": "z"}]


@pytest.mark.parametrize("sql, params, want", [
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a:v)-[:e]->(b), t AS z WHERE a._key = 'b'", None, PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM t AS z, MATCH (a:v)-[:e]->(b) WHERE a._key = 'b'", None, PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a:v {_key: 'b'})-[:e]->(b), t AS z", None, PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a:v)-[:e]->(b), t AS z WHERE a._key = $1", ["b"], PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a:v)-[:e]->(b), t AS z WHERE a._key = 'b' AND z._key = 'y'", None,
     [{"bk": "c", "zk": "y"}]),
    ("SELECT b._key AS bk, z._key AS zk FROM t AS z, MATCH (a:v)-[:e]->(b) WHERE a._key = 'b' AND z._key > 'x'", None,
     [{"bk": "c", "zk": "y"}, {"bk": "c", "zk": "z"}]),
    # Two keys name no one node; a number names none.
    ("SELECT b._key AS bk FROM MATCH (a:v)-[:e]->(b), t AS z WHERE a._key = 'b' AND a._key = 'a'", None, []),
    ("SELECT b._key AS bk FROM MATCH (a:v)-[:e]->(b), t AS z WHERE a._key = 5", None, []),
    # `(a)` is the node "a" (linked to v/c) whatever follows it: a key only keeps or drops it.
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a)-[:e]->(b), t AS z", None, PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a)-[:e]->(b), t AS z WHERE a._key = 'a'", None, PINNED_ROWS),
    ("SELECT b._key AS bk, z._key AS zk FROM t AS z, MATCH (a)-[:e]->(b) WHERE a._key = 'b'", None, []),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a)-[:e]->(b), t AS z WHERE a._key = $1", ["b"], []),
    ("SELECT b._key AS bk, z._key AS zk FROM MATCH (a {_key: 'b'})-[:e]->(b), t AS z", None, []),
], ids=["match_first", "match_last", "map", "bound", "and_other", "last_ordered", "two_keys", "number",
        "slug", "slug_own_key", "slug_other_key", "slug_bound_key", "slug_map_key"])
@pytest.mark.parametrize("opened", OPENS)
def test_a_join_where_key_pins_the_match_start(tmp_path, opened, sql, params, want):
    d = open_road(opened, tmp_path, fill_pinned)
    try:
        assert sorted(rows(d, sql, params), key=json.dumps) == want
        if params is not None:
            got = [json.loads(h.payload) for h in d.query_prepared(d.prepare(sql), params)]
            assert sorted(got, key=json.dumps) == want
    finally:
        d.close()


# ---- a `_key` equality on a table item is looked up as a plain WHERE looks it up (a row kept
# under another prefix among them), not tested row by row over a scan: same rows as `_id` ----

KEYED_OPENS = ["memory", "path", "paged", "read_only"]


def fill_keyed(d):
    d.put_many([(f"items/k{i}", json.dumps({"_collection": "items", "_key": f"k{i}", "n": i % 5})) for i in range(20)])
    for k in "ab":
        d.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k}))
    d.put("mixed/a", json.dumps({"_collection": "mixed", "n": 1}))
    d.put("elsewhere/b", json.dumps({"_collection": "mixed", "n": 2}))
    d.link("t/a", "items/k3", "r")


K7 = [{"a": "a", "b": "k7"}, {"a": "b", "b": "k7"}]
XY = "SELECT x._key AS a, y._key AS b FROM t AS x, items AS y WHERE "


@pytest.mark.parametrize("sql, params, want", [
    (XY + "y._key = 'k7'", None, K7),
    (XY + "y._id = 'items/k7'", None, K7),
    (XY + "y._key = $1", ["k7"], K7),
    (XY + "y._key = 'k7' AND y.n = 2", None, K7),
    (XY + "y._key = 'k7' AND y.n = 3", None, []),
    (XY + "y._key = 'k7' AND x._key = 'b'", None, [{"a": "b", "b": "k7"}]),
    (XY + "y._key = 'k7' AND y._key = 'k8'", None, []),
    (XY + "y._key = 'none'", None, []),
    (XY + "y._key = 7", None, []),
    (XY + "y._key = 'a'", None, []),
    (XY + "y._key > 'k7' AND y._key < 'k9'", None, [{"a": "a", "b": "k8"}, {"a": "b", "b": "k8"}]),
    ("SELECT x._key AS a, y._key AS b FROM items AS x, items AS y WHERE x._key = 'k1' AND y._key = 'k2'", None,
     [{"a": "k1", "b": "k2"}]),
    ("SELECT x._key AS a, y._key AS b FROM t AS x, mixed AS y WHERE y._key = 'b'", None,
     [{"a": "a", "b": "b"}, {"a": "b", "b": "b"}]),
    ("SELECT y._key AS b, z._key AS c FROM items AS y, MATCH (s:t)-[:r]->(z) WHERE y._key = 'k7'", None,
     [{"b": "k7", "c": "k3"}]),
    ("SELECT y._key AS b, z._key AS c FROM MATCH (s:t)-[:r]->(z), items AS y WHERE y._key = 'k7' AND s._key = 'a'",
     None, [{"b": "k7", "c": "k3"}]),
], ids=["key", "id", "bound", "and_member", "and_member_fails", "and_other_item", "two_keys", "no_row", "number",
        "other_table", "range", "two_items", "other_prefix", "with_match", "after_match"])
@pytest.mark.parametrize("opened", KEYED_OPENS)
def test_a_table_item_key_is_looked_up_on_every_open(tmp_path, opened, sql, params, want):
    d = open_road(opened, tmp_path, fill_keyed)
    try:
        assert sorted(rows(d, sql, params), key=json.dumps) == want
        got = [json.loads(h.payload) for h in d.query_prepared(d.prepare(sql), params or [])]
        assert sorted(got, key=json.dumps) == want
    finally:
        d.close()


@pytest.mark.parametrize("opened", KEYED_OPENS)
def test_a_key_list_in_a_join_is_refused_saying_so(tmp_path, opened):
    d = open_road(opened, tmp_path, fill_keyed)
    try:
        with pytest.raises(OSError, match=r"IN after y\._key is not supported in a graph condition"):
            d.query(XY + "y._key IN ('k7', 'k8')")
    finally:
        d.close()


# ---- a MATCH item's own WHERE stands before a later item wherever the item stands: the join
# answers as the same join written with the MATCH elsewhere or its conditions in the last WHERE ----


def fill_own_where(d):
    d.execute("INSERT INTO p (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    d.execute("INSERT INTO c (_key, pop) VALUES ('x', 10), ('y', 20), ('w', 30)")
    d.execute("INSERT INTO q (_key) VALUES ('q1'), ('q2')")
    d.link("p/a", "p/b", "d")
    d.link("p/a", "p/c", "d")
    d.link("p/b", "p/c", "d")


OWN_ID = "SELECT b._key || '-' || x._key || '-' || z._key AS id FROM "
M = "MATCH (a:p)-[:d]->(b:p)"
# a's two successors b and c, with the cities over 15 and every q.
OWN_WANT = sorted(f"{b}-{x}-{z}" for b in "bc" for x in "yw" for z in ("q1", "q2"))


@pytest.mark.parametrize("sql", [
    f"{M} WHERE a._key = 'a', c AS x, q AS z WHERE x.pop > 15",
    f"{M} WHERE a._key = 'a' AND x.pop > 15, c AS x, q AS z",
    f"{M} WHERE x.pop > 15, c AS x, q AS z WHERE a._key = 'a'",
    f"{M}, c AS x, q AS z WHERE a._key = 'a' AND x.pop > 15",
    f"c AS x, {M} WHERE a._key = 'a', q AS z WHERE x.pop > 15",
    f"c AS x, {M}, q AS z WHERE a._key = 'a' AND x.pop > 15",
    f"c AS x, q AS z, {M} WHERE a._key = 'a' AND x.pop > 15",
    f"{M} WHERE a._key = 'a', MATCH (z:q), c AS x WHERE x.pop > 15",
    f"MATCH (z:q), {M} WHERE a._key = 'a', c AS x WHERE x.pop > 15",
    f"{M} WHERE a._key = 'a', MATCH (x:c) WHERE x.pop > 15, q AS z",
], ids=["first", "first_all", "first_later_var", "first_none", "middle", "middle_none", "last", "first_two_matches",
        "second_of_two", "two_own_wheres"])
@pytest.mark.parametrize("road", ["query", "prepared", "view", "explain"])
def test_a_match_items_own_where_reads_wherever_the_item_stands(sql, road):
    d = DB()
    fill_own_where(d)
    if road == "explain":
        analyzed = [json.loads(h.payload) for h in d.explain(OWN_ID + sql, analyze=True)]
        assert {"step": "Multi-FROM Join"} in analyzed
        assert analyzed[-1]["rows"] == len(OWN_WANT)
    else:
        got = [json.loads(h.payload)["id"] for h in hits_on_road(d, road, OWN_ID + sql)]
        assert sorted(got) == OWN_WANT
    d.close()


def test_a_shortest_path_first_takes_its_where_before_a_later_item(db):
    fill_own_where(db)
    got = rows(db, "SELECT length(r) AS hops, x._key AS k FROM MATCH SHORTEST (s:p)-[r:d*]->(e:p) "
                   "WHERE s._key = 'a' AND e._key = 'c', c AS x WHERE x.pop > 15")
    assert sorted(got, key=json.dumps) == [{"hops": 1, "k": "w"}, {"hops": 1, "k": "y"}]


CONDITION_AFTER_COMMA = ("a condition after a comma is not supported: a comma separates FROM items and select items; "
                         "conditions join with AND")
ITEM_AFTER_WHERE = "a FROM item after a WHERE that follows no FROM-list MATCH is not supported"


@pytest.mark.parametrize("sql, words", [
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a', b.n > 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a' AND b.n > 1, b.n < 3", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a', (b.n > 2)", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a', NOT b.n = 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a', b.n IS NULL", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a', c AS x, b.n > 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM c AS x, {M} WHERE a._key = 'a', b.n > 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M}, c AS x WHERE a._key = 'a', x.pop > 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M}, c AS x, x.pop > 2", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a' UNION SELECT b._key AS k FROM {M} WHERE a._key = 'b', b.n > 2",
     CONDITION_AFTER_COMMA),
    (f"SELECT c._key AS k FROM {M} WHERE a._key = 'a' WITH b MATCH (b)-[:d]->(c:p) WHERE c.n > 1, c.n < 5",
     CONDITION_AFTER_COMMA),
    ("SELECT e._key AS k FROM MATCH SHORTEST (s:p)-[r:d*]->(e:p) WHERE s._key = 'a' AND e._key = 'c', e.n > 2",
     CONDITION_AFTER_COMMA),
    ("SELECT x._key AS k FROM c AS x WHERE x.pop > 1, x.pop < 30", CONDITION_AFTER_COMMA),
    ("SELECT p.n, COUNT(*) AS k FROM p GROUP BY p.n HAVING COUNT(*) > 0, p.n > 1", CONDITION_AFTER_COMMA),
    (f"SELECT b._key AS k FROM {M}, c AS x WHERE x.pop > 15, q AS z", ITEM_AFTER_WHERE),
    ("SELECT x._key AS k FROM c AS x WHERE x.pop > 15, q AS z", ITEM_AFTER_WHERE),
    # A comma after an ORDER BY key keeps its own words.
    (f"SELECT b._key AS k FROM {M} WHERE a._key = 'a' ORDER BY b.n, b._key",
     "a second ORDER BY key is not supported in a MATCH, shortest-path or join select"),
], ids=["match_select", "after_and", "bracket", "not", "is_null", "after_item", "match_middle", "join_where",
        "no_where", "union_arm", "with_stage", "shortest", "plain", "having", "item_after_join_where",
        "item_after_plain_where", "second_order_key"])
@pytest.mark.parametrize("road", ["query", "prepared", "view", "explain"])
def test_a_comma_after_a_where_that_begins_no_item_is_refused_in_words(sql, words, road):
    d = DB()
    fill_own_where(d)
    with pytest.raises(OSError, match="^invalid value: " + re.escape(words)):
        if road == "explain":
            d.explain(sql)
        else:
            hits_on_road(d, road, sql)
    d.close()
