"""The README's Dialect list, each point as a user meets it, the README's nearest-first
spatial example run as written, and its notes on collection membership, link() and the keys of
MATCH SHORTEST."""
import json
import re
from pathlib import Path

import pytest

from helpers import rows
from quendal import DB

README = (Path(__file__).parents[1] / "README.md").read_text()


@pytest.fixture
def places(db):
    # Points due north of (13.40, 52.52), one every 0.01 degrees: distance grows with i.
    for i in range(20):
        db.put(f"places/p{i}", json.dumps({"_collection": "places", "loc": {"type": "Point",
                                                                              "coordinates": [13.40, 52.52 + i * 0.01]}}))
    db.execute("CREATE INDEX g ON places USING spatial (loc)")
    return db


def test_every_nearest_first_order_by_distance_in_the_readme_gives_the_nearest(places):
    examples = re.findall(r"ORDER BY\s+ST_DISTANCE\(loc,\s+POINT\(13\.40 52\.52\)\)[^`]*", README)
    assert examples
    for example in examples:
        assert "DESC" not in example, example
    asc = "SELECT _key FROM places ORDER BY ST_DISTANCE(loc, POINT(13.40 52.52)) ASC LIMIT 5"
    assert [r["_key"] for r in rows(places, asc)] == ["p0", "p1", "p2", "p3", "p4"]
    # Without a direction a score sorts ascending, as on every road: the nearest five.
    bare = asc.replace(" ASC", "")
    assert [r["_key"] for r in rows(places, bare)] == ["p0", "p1", "p2", "p3", "p4"]
    desc = asc.replace(" ASC", " DESC")
    assert [r["_key"] for r in rows(places, desc)] == ["p19", "p18", "p17", "p16", "p15"]


@pytest.mark.parametrize("order, want", [
    ("VECTOR_L2(emb, [0.0, 1.0])", ["k0", "k1"]),      # a score function: ascending, as any key
    ("VECTOR_L2(emb, [0.0, 1.0]) DESC", ["k4", "k3"]),
    ("emb <-> [0.0, 1.0]", ["k0", "k1"]),              # a distance operator: nearest first
])
def test_vector_score_functions_and_distance_operators_ascend_by_default(db, order, want):
    for i in range(5):
        db.put(f"d/k{i}", json.dumps({"_collection": "d"}))
        db.put_vector(f"d/k{i}", "emb", [float(i), 1.0])
    assert [r["_key"] for r in rows(db, f"SELECT _key FROM d ORDER BY {order} LIMIT 2")] == want


def test_a_score_order_by_ascends_by_default_in_a_match_select(places):
    sql = "SELECT a._key AS k FROM MATCH (a:places) ORDER BY ST_DISTANCE(a.loc, POINT(13.40 52.52)) LIMIT 3"
    assert [r["k"] for r in rows(places, sql)] == ["p0", "p1", "p2"]


def test_number_literals_keep_the_kind_they_are_written_in(db):
    db.execute("INSERT INTO t (_key, n, f) VALUES ('lit', 3, 3.0)")
    db.execute("INSERT INTO t (_key, n) VALUES ($1, $2)", ["bound", 3])
    assert '"n":3,' in db.get("t/lit") and '"f":3.0' in db.get("t/lit")
    assert '"n":3,' in db.get("t/bound") or '"n":3}' in db.get("t/bound")


def test_a_number_list_in_insert_is_the_member_and_a_vector_beside_it(db):
    db.execute("INSERT INTO t (_key, emb) VALUES ('a', [0.5, 1.5])")
    assert json.loads(db.get("t/a"))["emb"] == [0.5, 1.5]
    assert db.get_vector("t/a", "emb") == [0.5, 1.5]


def test_function_columns_take_an_alias(db):
    db.put("t/a", json.dumps({"_collection": "t", "name": "Ann"}))
    assert rows(db, "SELECT UPPER(name) AS u FROM t") == [{"u": "ANN"}]
    assert rows(db, "SELECT UPPER(name) FROM t") == [{"__FUNC__UPPER__name": "ANN"}]


@pytest.mark.parametrize("pattern, want", [
    ("ann", ["ann"]),  # the whole text
    ("a_n", ["a_n", "abn", "ann"]),  # `_` is one character
    ("%nn%", ["Joanna", "ann"]),
])
def test_like_covers_the_whole_text_and_underscore_is_one_character(db, pattern, want):
    for name in ["Joanna", "ann", "a_n", "abn"]:
        db.put(f"n/{name}", json.dumps({"_collection": "n", "name": name}))
    assert sorted(r["name"] for r in rows(db, f"SELECT name FROM n WHERE name LIKE '{pattern}'")) == want


def test_a_first_node_without_a_label_anchors_at_the_slug_of_its_name(db):
    for slug in ["a", "people/x", "people/y"]:
        db.put(slug, json.dumps({"_collection": "people", "name": slug}))
    db.link("a", "people/x", "knows")
    db.link("people/y", "people/x", "knows")
    assert rows(db, "SELECT b._key AS k FROM MATCH (a)-[:knows]->(b)") == [{"k": "x"}]
    assert sorted(r["k"] for r in rows(db, "SELECT a._key AS k FROM MATCH (a:people)-[:knows]->(b)")) == ["a", "y"]


@pytest.fixture
def chain(db):
    for k in "abcd":
        db.put(f"n/{k}", json.dumps({"_collection": "n"}))
    for a, b in ["ab", "bc", "cd"]:
        db.link(f"n/{a}", f"n/{b}", "t")
    return db


# `*` without a count is a range from one hop up, wherever a hop's brackets stand, as `*1..`
# and `{1,}` are; a lower bound alone keeps it. Each road walks from a (b on the later hop) down
# the chain a->b->c->d.
STAR_ROADS = {
    "start": ("SELECT b._key AS k FROM MATCH ('n/a')-[:t{r}]->(b)", 0),
    "labelled": ("SELECT b._key AS k FROM MATCH (a:n)-[:t{r}]->(b) WHERE a._key = 'a'", 0),
    "later hop": ("SELECT b._key AS k FROM MATCH ('n/a')-[:t]->(a)-[:t{r}]->(b)", 1),
    "path var": ("SELECT b._key AS k FROM MATCH p = ('n/a')-[e:t{r}]->(b)", 0),
    "with stage": ("SELECT b._key AS k FROM MATCH (a:n) WHERE a._key = 'a' WITH a MATCH (a)-[:t{r}]->(b)", 0),
    "join": ("SELECT b._key AS k FROM n AS x, MATCH ('n/a')-[:t{r}]->(b) WHERE x._key = 'd'", 0),
    "braces": ("SELECT b._key AS k FROM MATCH ('n/a')-[:t]->{r}(b)", 0),
}
STAR_RANGES = [("*", range(1, 4)), ("*1..", range(1, 4)), ("*2..", range(2, 4)), ("*1", [1]), ("*1..2", [1, 2])]
BRACES = {"*": "{1,}", "*1..": "{1,}", "*2..": "{2,}", "*1": "{1}", "*1..2": "{1,2}"}


@pytest.mark.parametrize("rng,hops", STAR_RANGES, ids=[r for r, _ in STAR_RANGES])
@pytest.mark.parametrize("road", STAR_ROADS)
def test_a_bare_star_is_a_range_from_one_hop_on_every_road(chain, road, rng, hops):
    sql, start = STAR_ROADS[road]
    got = rows(chain, sql.format(r=BRACES[rng] if road == "braces" else rng))
    assert sorted(r["k"] for r in got) == ["abcd"[start + h] for h in hops if start + h <= 3]


def test_a_bound_upper_bound_of_a_hop_range_is_read(chain):
    q = "SELECT b._key AS k FROM MATCH ('n/a')-[:t*1..$1]->(b)"
    assert sorted(json.loads(r.payload)["k"] for r in chain.query(q, [2])) == ["b", "c"]
    p = chain.prepare(q)
    assert sorted(json.loads(r.payload)["k"] for r in chain.query_prepared(p, [3])) == ["b", "c", "d"]


def test_shortest_reads_star_as_a_match_hop_does(chain):
    q = "SELECT length(r) AS n FROM MATCH SHORTEST (a:n)-{}->(b:n) WHERE a._key = 'a' AND b._key = 'd'"
    assert rows(chain, q.format("[r*]")) == rows(chain, q.format("[r*1..]")) == [{"n": 3}]
    assert rows(chain, q.format("[r]")) == []


@pytest.fixture
def nulls(db):
    for key, v in [("one", 1), ("null", None), ("missing", ...), ("two", 2)]:
        db.put(f"t/{key}", json.dumps({"_collection": "t", "s": f"{key}s", **({} if v is ... else {"v": v})}))
    return db


@pytest.mark.parametrize("where, want", [
    ("v = NULL", ["null"]),
    ("v IS NULL", ["missing", "null"]),
    ("v != 1", ["missing", "null", "two"]),
    ("NOT (v = 1)", ["missing", "null", "two"]),
    ("v NOT IN (1, 2)", ["missing", "null"]),
    # Written as in other SQL dialects: NOT LIKE, exponents, a leading point.
    ("s NOT LIKE '%ull%'", ["missing", "one", "two"]),
    ("s NOT ILIKE '%ULL%'", ["missing", "one", "two"]),
    ("v < 1.5e0", ["one"]),
    ("v > 15E-1", ["two"]),
    ("v > .5 AND v < 1e2", ["one", "two"]),
    ("v BETWEEN -.5 AND 1", ["one"]),
])
def test_comparisons_with_null_and_the_other_dialects_forms(nulls, where, want):
    assert sorted(r["_key"] for r in rows(nulls, f"SELECT _key FROM t WHERE {where}")) == want


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM t WHERE v = 1e400",
    "SELECT _key FROM t WHERE v < -1e400",
    "SELECT _key FROM t WHERE v IN (1, 1e400)",
    "SELECT _key FROM t WHERE v BETWEEN 0 AND 1e400",
    "SELECT _key FROM t WHERE VECTOR_NEAR(e, [1e400, 0], 3)",
    "SELECT _key FROM MATCH (a:t)-[:r]->(b) WHERE b.v < 1e400",
    "INSERT INTO t (_key, v) VALUES ('big', 1e400)",
    "UPDATE t SET v = 1e400 WHERE _key = 'one'",
])
def test_a_number_literal_beyond_the_float_range_is_refused_wherever_it_stands(nulls, sql):
    # JSON holds no infinite number: such a literal could be neither stored nor compared as written.
    before = rows(nulls, "SELECT * FROM t")
    run = nulls.execute if sql.startswith(("INSERT", "UPDATE")) else nulls.query
    with pytest.raises(OSError, match=r"^invalid number: `-?1e400` is beyond the range of a 64-bit float$"):
        run(sql)
    assert rows(nulls, "SELECT * FROM t") == before


@pytest.fixture
def people(db):
    for n, (name, age) in enumerate([("ann", 30), ("bob", 20), ("cy", 50), ("keep", 40)], start=1):
        db.execute(f"INSERT INTO people (_key, name, n, age) VALUES ('p{n}', '{name}', {n}, {age})")
    return db


@pytest.mark.parametrize("run, sql, params", [
    ("execute", "UPDATE people SET name = 'zz WHERE n = 2", None),
    ("execute", "DELETE FROM people WHERE name = 'keep", None),
    ("query", "SELECT _key FROM people WHERE name = 'ann", None),
    ("query", 'SELECT _key FROM people WHERE name = "ann', None),
    ("query", "SELECT _key FROM people WHERE age > $1 AND name = 'ann", [1]),
    ("prepare", "SELECT _key FROM people WHERE name = 'ann", None),
    ("query", "SELECT b._key FROM MATCH (b:people) WHERE b.name = 'ann", None),
    ("show", "SHOW CREATE TABLE 'people", None),
    ("execute", "INSERT INTO people (_key, name) VALUES ($1, 'x)", ["p9"]),
    ("execute", "CREATE MATERIALIZED VIEW v AS SELECT _key FROM people WHERE name = 'ann", None),
    ("execute", "CREATE MATERIALIZED VIEW 'v AS SELECT _key FROM people", None),
    ("execute", "REFRESH VIEW 'v", None),
    # A doubled quote is one quote of its text, which closes after it; the last quote opens.
    ("execute", "UPDATE people SET name = 'it''s', age = 'x WHERE n = 2", None),
    # The offset counts characters, as the caller's text indexes them.
    ("execute", "UPDATE people SET name = 'Zoë' WHERE name = 'ann", None),
])
def test_an_unclosed_quote_is_refused_saying_where_it_opens_and_changes_nothing(people, run, sql, params):
    # Read to the end of the text, the quote swallowed the WHERE after it: every row renamed.
    quote = next(c for c in reversed(sql) if c in "'\"")
    offset = sql.rindex(quote)
    before = rows(people, "SELECT * FROM people")
    call = getattr(people, run)
    with pytest.raises(OSError, match=f"^unterminated string literal: the {quote} at offset {offset} is never closed$"):
        call(sql) if params is None else call(sql, params)
    assert rows(people, "SELECT * FROM people") == before
    assert people.collection_names() == ["people"]


@pytest.mark.parametrize("run, sql", [
    ("execute", "DELETE FROM people /* WHERE n = 2"),
    ("execute", "UPDATE people SET name = 'zz' /* WHERE n = 2"),
    ("query", "SELECT _key FROM people /* WHERE name = 'ann'"),
    ("execute", "CREATE MATERIALIZED VIEW v AS SELECT _key FROM people /* WHERE n = 1"),
])
def test_an_unclosed_block_comment_is_refused_saying_where_it_opens_and_changes_nothing(people, run, sql):
    # Run to the end of the text, the comment hid the WHERE: every row deleted or renamed.
    before = rows(people, "SELECT * FROM people")
    with pytest.raises(OSError, match=f"^unterminated block comment: the /\\* at offset {sql.index('/*')} is never closed$"):
        getattr(people, run)(sql)
    assert rows(people, "SELECT * FROM people") == before
    assert people.collection_names() == ["people"]


def test_a_number_literal_below_the_float_range_is_refused(nulls):
    # Read as 0, `v > 1e-400` took the row holding 0 for one above it.
    with pytest.raises(OSError, match=r"^invalid number: `1e-400` is held exactly by no float or 64-bit integer"):
        nulls.query("SELECT _key FROM t WHERE v > 1e-400")
    with pytest.raises(OSError, match=r"^invalid number: `1e-400` is held exactly by no float or 64-bit integer"):
        nulls.execute("INSERT INTO t (_key, v) VALUES ('tiny', 1e-400)")
    assert nulls.get("t/tiny") is None


def test_integers_compare_exactly(db):
    db.put("i/1", json.dumps({"_collection": "i", "n": 9007199254740993}))
    db.put("i/2", json.dumps({"_collection": "i", "n": 9007199254740992.0}))
    assert rows(db, "SELECT _key FROM i WHERE n = 9007199254740993") == [{"_key": "1"}]
    assert rows(db, "SELECT _key FROM i WHERE n = 9007199254740992") == [{"_key": "2"}]


def test_insert_of_an_existing_key_replaces_the_whole_document(db):
    db.put("t/a", json.dumps({"_collection": "t", "v": 1, "s": "x"}))
    db.execute("INSERT INTO t (_key, w) VALUES ('a', 5)")
    doc = json.loads(db.get("t/a"))
    assert doc["w"] == 5 and "v" not in doc and "s" not in doc


def test_calls_are_refused_in_a_transaction_and_statements_wait_for_commit(tmp_path):
    db = DB(str(tmp_path))
    db.put("u/put", json.dumps({"_collection": "u"}))
    db.execute("BEGIN")
    with pytest.raises(OSError, match=r"^transaction error: put\(\) inside a transaction is not supported"):
        db.put("u/late", json.dumps({"_collection": "u"}))
    db.execute("INSERT INTO u (_key) VALUES ('queued')")
    assert rows(db, "SELECT _key FROM u") == [{"_key": "put"}]
    db.execute("ROLLBACK")
    assert rows(db, "SELECT _key FROM u") == [{"_key": "put"}]
    db.execute("BEGIN")
    db.execute("INSERT INTO u (_key) VALUES ('dropped')")
    db.close()
    db = DB(str(tmp_path))
    assert rows(db, "SELECT _key FROM u") == [{"_key": "put"}]
    db.close()


def test_where_key_reads_the_slug_and_a_payload_id_must_be_the_slug(db):
    with pytest.raises(OSError, match="_id \"mine\" is not the node's slug"):
        db.put("t/x", json.dumps({"_collection": "t", "_key": "x", "_id": "mine"}))
    db.put("t/x", json.dumps({"_collection": "t", "_key": "x", "_id": "t/x"}))
    doc = json.loads(db.get("t/x"))
    assert (doc["_key"], doc["_id"]) == ("x", "t/x")
    assert rows(db, "SELECT _key FROM t WHERE _key = 'x'") == [{"_key": "x"}]
    assert rows(db, "SELECT _key FROM t WHERE _key = 'other'") == []


@pytest.mark.parametrize("where, want", [
    ("ST_DISTANCE(loc, POINT(13.40 52.52), 2500)", ["p0", "p1", "p2"]),
    ("ST_DISTANCE(loc, POINT(13.40 52.52)) < 2500", ["p0", "p1", "p2"]),
    ("ST_DISTANCE(loc, POINT(13.40 52.52)) < 0", []),
    ("ST_DISTANCE(loc, POINT(13.40 52.52)) <= 0", ["p0"]),
])
def test_a_distance_filter_takes_the_radius_as_third_argument_or_after_a_less_than(places, where, want):
    # p0 is 0 m away, p1 1113 m and p2 2226 m; p3 is past 2500 m.
    assert [r["_key"] for r in rows(places, f"SELECT _key FROM places WHERE {where}")] == want


def test_a_node_joins_a_collection_only_through_its_collection_member(db):
    db.put("people/ann", '{"name":"Ann"}')
    db.put("people/bob", '{"_collection":"people","name":"Bob"}')
    assert rows(db, "SELECT name FROM people") == [{"name": "Bob"}]
    assert json.loads(db.get("people/ann"))["name"] == "Ann"


def test_link_takes_ends_that_are_not_stored_and_each_call_adds_an_edge(db):
    db.link("x/1", "y/2", "r")
    db.link("x/1", "y/2", "r")
    assert [e.to_slug for e in db.edges_from("x/1")] == [None, None]
    db.put("y/2", '{"_collection":"y"}')
    assert [e.to_slug for e in db.edges_from("x/1")] == ["y/2", "y/2"]
    db.unlink("x/1", "y/2", "r")
    assert db.edge_count() == 0


def test_vector_l2_is_squared(db):
    db.put("d/a", '{"_collection":"d"}')
    db.put_vector("d/a", "emb", [1.0, 2.0, 3.0])
    # 1 + 4 + 9, no square root
    assert rows(db, "SELECT _key, VECTOR_L2(emb, [0.0, 0.0, 0.0]) AS s FROM d") == [{"_key": "a", "s": 14.0}]


@pytest.mark.parametrize("query", [[1.0, 0.0], [1.0, 2.0, 3.0, 9.0]])
def test_vector_l2_of_another_length_is_refused(db, query):
    db.put("d/a", '{"_collection":"d"}')
    db.put_vector("d/a", "emb", [1.0, 2.0, 3.0])
    with pytest.raises(OSError, match=f"holds vectors of length 3; a query vector of length {len(query)} cannot"):
        db.query(f"SELECT _key, VECTOR_L2(emb, {query}) AS s FROM d")


def test_shortest_reads_key_as_the_slugs_key_with_or_without_a_label(db):
    for k in "abc":
        db.put(f"p/{k}", json.dumps({"_collection": "p"}))
    db.link("p/a", "p/b", "t")
    db.link("p/b", "p/c", "t")
    q = "SELECT length(r) AS n, a._key AS k FROM MATCH SHORTEST {} WHERE a._key = '{}' AND b._key = '{}'"
    assert rows(db, q.format("(a)-[r*]->(b)", "a", "c")) == [{"k": "a", "n": 2}]
    assert rows(db, q.format("(a)-[r*]->(b)", "p/a", "p/c")) == []
    assert rows(db, q.format("(a:p)-[r*]->(b:p)", "a", "c")) == [{"k": "a", "n": 2}]
    assert rows(db, q.format("(a:p)-[r*]->(b:p)", "p/a", "p/c")) == []


@pytest.mark.parametrize("run, sql, place", [
    ("query", "SELECT name, n * 2 AS d FROM t", "a select list"),
    ("query", "SELECT n + 1 FROM t", "a select list"),
    ("query", "SELECT b.n / 2 AS h FROM MATCH (a:t)-[:k]->(b)", "a select list"),
    ("query", "SELECT length(r) - 1 AS n FROM MATCH SHORTEST (a)-[r*]->(b) WHERE a._key = 'a' AND b._key = 'a'",
     "a select list"),
    ("execute", "UPDATE t SET n = n + 1", "SET"),
    ("execute", "UPDATE t SET n = 2 * n", "SET"),
    ("execute", "UPDATE t SET n = 1, m = (n) WHERE n = 1", "SET"),
    ("execute", "UPDATE ('t/a')-[:k]->('t/a') SET w = w + 1", "SET"),
])
def test_arithmetic_over_columns_is_refused_saying_so(db, run, sql, place):
    db.execute("INSERT INTO t (_key, name, n) VALUES ('a', 'A', 1)")
    db.link("t/a", "t/a", "k")
    with pytest.raises(OSError, match=f"expressions are not supported in {place}"):
        getattr(db, run)(sql)
    assert rows(db, "SELECT n FROM t") == [{"n": 1.0}]


@pytest.mark.parametrize("tight, spaced", [
    ("SELECT _key FROM k ORDER BY n-1 DESC", "SELECT _key FROM k ORDER BY n - 1 DESC"),
    ('SELECT _key FROM k ORDER BY "n"-1', 'SELECT _key FROM k ORDER BY "n" - 1'),
    ("SELECT SUM(a.n-1) AS s FROM MATCH (a:k)", "SELECT SUM(a.n - 1) AS s FROM MATCH (a:k)"),
    ("SELECT _key FROM k WHERE n-1 > 3", "SELECT _key FROM k WHERE n - 1 > 3"),
    ("SELECT _key FROM k WHERE n<-2", "SELECT _key FROM k WHERE n < -2"),
    ("SELECT a._key FROM MATCH (a:k) WHERE a.n<-2", "SELECT a._key FROM MATCH (a:k) WHERE a.n < -2"),
])
def test_a_dash_after_a_name_subtracts_written_tight_or_spaced(tight, spaced):
    # `n-1` was a name followed by the number -1, which no clause could place.
    db = DB()
    db.execute("INSERT INTO k (_key, n) VALUES ('a', 5), ('b', 7)")

    def answer(sql):
        try:
            return [h.payload for h in db.query(sql)]
        except OSError as e:
            return str(e)
    assert answer(tight) == answer(spaced)


def test_a_negative_number_keeps_its_sign_where_no_operand_precedes_it():
    db = DB()
    db.execute("INSERT INTO k (_key, n, p) VALUES ('a', -1, [1, -2]), ('b', 7, [0, 0])")
    assert [h.slug for h in db.query("SELECT _key FROM k WHERE n IN (5,-1)")] == ["k/a"]
    assert [h.slug for h in db.query("SELECT _key FROM k WHERE n BETWEEN -1 AND 0")] == ["k/a"]
    assert [h.slug for h in db.query("SELECT _key FROM k WHERE ST_DWithin(p, POINT(1 -2), 10)")] == ["k/a"]
