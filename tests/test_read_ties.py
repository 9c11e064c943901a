"""One question, one answer: a float sum is exact whatever order a road meets its rows in, groups tied
under ORDER BY ... LIMIT fall one way on every open, the bare word ALL names no table, and the smaller
readings (a FROM alias, a minus sign, SUM of integer arithmetic, a bare WITH, ALTER's count) hold."""
import json
import math
import random

import pytest

from helpers import open_road, rows
from quendal import DB

OPENS = ["memory", "live", "reopen", "path", "paged", "read_only"]

# ---------------------------------------------------------------- a float sum is exact

CANCELLING = [1.0000000000000002, -1e16, 8.673617379884035e-19, 1e16, 0.1]

SUM_ROADS = {
    "plain": ("SELECT SUM(v) AS s, AVG(v) AS m FROM fl", None),
    "grouped": ("SELECT g, SUM(v) AS s, AVG(v) AS m FROM fl GROUP BY g", None),
    "indexed": ("SELECT g, SUM(v) AS s, AVG(v) AS m FROM fli GROUP BY g", None),
    "match": ("SELECT SUM(a.v) AS s, AVG(a.v) AS m FROM MATCH (a:fl)", None),
    "match_grouped": ("SELECT a.g, SUM(a.v) AS s, AVG(a.v) AS m FROM MATCH (a:fl) GROUP BY a.g", None),
    "with": ("SELECT s, m FROM MATCH (a:fl) WITH SUM(a.v) AS s, AVG(a.v) AS m MATCH (z:one)", None),
}


def fill_floats(values):
    def fill(db):
        db.execute("CREATE INDEX ON fli USING btree (g)")
        db.execute("CREATE INDEX ON fli USING btree (v)")
        for t in ("fl", "fli"):
            db.put_many([(f"{t}/k{i}", json.dumps({"_collection": t, "g": "all", "v": v})) for i, v in enumerate(values)])
        db.put("one/o", json.dumps({"_collection": "one"}))
    return fill


def sums(db):
    out = {}
    for road, (sql, _) in SUM_ROADS.items():
        for _ in range(3):  # the index-served grouping takes over once its work adds up
            (row,) = rows(db, sql)
            out.setdefault(road, set()).add((row["s"], row["m"]))
    return out


@pytest.mark.parametrize("order", ["as written", "reversed"])
@pytest.mark.parametrize("open_", OPENS)
def test_a_float_sum_is_exact_on_every_road_and_open(tmp_path, open_, order):
    values = CANCELLING if order == "as written" else CANCELLING[::-1]
    want = math.fsum(CANCELLING)
    assert want == 1.1000000000000003
    with open_road(open_, tmp_path, fill_floats(values)) as db:
        for road, got in sums(db).items():
            assert got == {(want, want / len(values))}, road


def test_random_float_columns_sum_as_fsum_after_a_remove_and_put_again():
    rng = random.Random(5)
    with DB() as db:
        columns = [[rng.choice([1e16, -1e16, 1.0, 1e-3]) * rng.random() for _ in range(12)] for _ in range(300)]
        for c, values in enumerate(columns):
            db.put_many([(f"c{c}/k{i}", json.dumps({"_collection": f"c{c}", "v": v})) for i, v in enumerate(values)])
        for c, values in enumerate(columns):
            # Taken out and put back: the collection meets the row last now.
            db.remove(f"c{c}/k0")
            db.put(f"c{c}/k0", json.dumps({"_collection": f"c{c}", "v": values[0]}))
            (row,) = rows(db, f"SELECT SUM(v) AS s FROM c{c}")
            (walked,) = rows(db, f"SELECT SUM(a.v) AS s FROM MATCH (a:c{c})")
            assert row["s"] == walked["s"] == math.fsum(values), c


def test_integers_and_floats_together_sum_exactly():
    with DB() as db:
        for i, v in enumerate([2**62, 2**62, 0.5, -(2**62), 1e-30]):
            db.put(f"n/k{i}", json.dumps({"_collection": "n", "v": v}))
        (row,) = rows(db, "SELECT SUM(v) AS s FROM n")
        assert row["s"] == math.fsum([2**62, 0.5, 1e-30])


# ---------------------------------------------------------------- ties under ORDER BY ... LIMIT

TIED_GROUPS = "SELECT b.p, COUNT(*) AS n FROM MATCH (a:c)-[:t]->(b:f) GROUP BY b.p ORDER BY n DESC LIMIT 4"


def fill_tied_groups(db):
    """3,200 f nodes each reached by one c node: 3,200 groups tied at n = 1, put and linked in a
    shuffled order."""
    rng = random.Random(7)
    order = list(range(3200))
    rng.shuffle(order)
    db.put_many([(f"f/f{i}", json.dumps({"_collection": "f", "p": f"p{i}"})) for i in order])
    rng.shuffle(order)
    db.put_many([(f"c/c{i}", json.dumps({"_collection": "c", "x": i})) for i in order])
    db.link_many([(f"c/c{i}", f"f/f{(i * 7) % 3200}", "t") for i in order])


def tied_answers(db):
    return [rows(db, TIED_GROUPS), rows(db, TIED_GROUPS.replace("b.p, COUNT", "b._key AS k, COUNT")
                                         .replace("BY b.p", "BY b._key"))]


def first_met(db):
    """The groups in the order the walks meet them."""
    seen = []
    for r in rows(db, "SELECT b.p AS p FROM MATCH (a:c)-[:t]->(b:f)"):
        if r["p"] not in seen:
            seen.append(r["p"])
    return seen[:4]


@pytest.fixture(scope="module")
def memory_ties():
    with DB() as db:
        fill_tied_groups(db)
        return tied_answers(db), first_met(db)


@pytest.mark.parametrize("open_", OPENS)
def test_tied_groups_fall_in_the_order_first_met_on_every_open(tmp_path, open_, memory_ties):
    want, met = memory_ties
    assert [r["b.p"] for r in want[0]] == met
    with open_road(open_, tmp_path, fill_tied_groups) as db:
        assert tied_answers(db) == want
        assert first_met(db) == met


def fill_tied_vectors(index):
    """Six vectors at distance 0 from the query and 40 farther ones, put in a shuffled order."""
    def fill(db):
        keys = [f"z{i}" for i in range(6)] + [f"w{i}" for i in range(40)]
        random.Random(3).shuffle(keys)
        for k in keys:
            db.put(f"v/{k}", json.dumps({"_collection": "v", "_key": k}))
            db.put_vector(f"v/{k}", "emb", [1.0, 0.0] if k.startswith("z") else [1.0, 0.1 + int(k[1:]) / 10])
        if index:
            db.execute("CREATE INDEX ON v USING hnsw (emb)")
    return fill


TIED_VECTORS = [
    "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1.0, 0.0], 3)",
    "SELECT _key FROM v ORDER BY emb <=> [1.0, 0.0] LIMIT 3",
    "SELECT _key FROM v ORDER BY emb <-> [1.0, 0.0] LIMIT 3",
]


@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("open_", OPENS)
def test_tied_vectors_fall_by_node_id_on_every_road_and_open(tmp_path, open_, index):
    with DB() as mem:
        fill_tied_vectors(False)(mem)
        # Node ids are the slugs' hashes: the k of the tie are those a scan of every node meets first.
        by_id = [r["_key"] for r in rows(mem, "SELECT _key FROM ALL") if r["_key"].startswith("z")][:3]
    with open_road(open_, tmp_path, fill_tied_vectors(index)) as db:
        for sql in TIED_VECTORS:
            assert sorted(r["_key"] for r in rows(db, sql)) == sorted(by_id), sql


# Copies of one vector: the graph's search stalls among them (at most 2·M + 1 of them were met),
# so where its answer ends in a tie at the k-th distance, or stops short, the field is ranked
# exactly. A `tag` filter after VECTOR_NEAR asks the graph again, wider, for the rows it keeps.
PLATEAU_ROADS = {
    "near": ("SELECT _key FROM d WHERE VECTOR_NEAR(emb, [0.3, 0.4, 0.5], {k})", lambda key: True),
    "near, filtered": ("SELECT _key FROM d WHERE VECTOR_NEAR(emb, [0.3, 0.4, 0.5], {k}) AND tag = 'y'",
                       lambda key: int(key[1:]) % 3 == 0),
    "operator": ("SELECT _key FROM d ORDER BY emb <=> [0.3, 0.4, 0.5] LIMIT {k}", lambda key: True),
}
PLATEAUS = [(40, 6), (40, 33), (40, 39), (200, 50), (1200, 3)]


def fill_copies(n, index):
    def fill(db):
        if index:
            db.execute("CREATE INDEX h ON d USING hnsw (emb)")
        db.begin_bulk()
        for i in range(n):
            db.put(f"d/k{i}", json.dumps({"_collection": "d", "tag": "y" if i % 3 == 0 else "n"}))
            db.put_vector(f"d/k{i}", "emb", [0.3, 0.4, 0.5])
        db.end_bulk()
    return fill


@pytest.fixture(scope="module")
def copies_by_id():
    """The keys of the copies by node id (the order a scan of every node meets them), per count."""
    out = {}
    for n in sorted({n for n, _ in PLATEAUS}):
        with DB() as db:
            fill_copies(n, False)(db)
            out[n] = [r["_key"] for r in rows(db, "SELECT _key FROM ALL")]
    return out


@pytest.mark.parametrize("n,k", PLATEAUS)
@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("open_", OPENS)
def test_copies_of_one_vector_give_the_scans_k_by_node_id(tmp_path, open_, index, n, k, copies_by_id):
    with open_road(open_, tmp_path, fill_copies(n, index)) as db:
        for road, (sql, kept) in PLATEAU_ROADS.items():
            want = [key for key in copies_by_id[n] if kept(key)][:k]
            assert [r["_key"] for r in rows(db, sql.format(k=k))] == want, road


# The score functions ask what the distance operators ask: equal distances fall by node id on
# the plain road (a bounded and a whole sort, through an alias, prepared) and in a MATCH.
TIED_SCORES = [
    "SELECT _key FROM s ORDER BY emb {op} [1, 1]{limit}",
    "SELECT _key FROM s ORDER BY {fn}(emb, [1, 1]){dir}{limit}",
    "SELECT _key FROM s ORDER BY {fn}(emb, [1, 1]) * 2 + 1{dir}{limit}",
    "SELECT _key, {fn}(emb, [1, 1]) AS d FROM s ORDER BY d{dir}{limit}",
    "prepared SELECT _key FROM s ORDER BY {fn}(emb, [1, 1]){dir}{limit}",
    "SELECT a._key AS _key FROM MATCH (a:s) ORDER BY {fn}(a.emb, [1, 1]){dir}{limit}",
]
METRICS = [("<->", "VECTOR_L2", ""), ("<+>", "VECTOR_L1", ""), ("<#>", "VECTOR_DOT", " DESC"),
           ("<=>", "VECTOR_COSINE", " DESC")]
SCORE_KEYS = [5, 3, 9, 1, 7, 0]


def fill_tied_scores(db):
    for i in SCORE_KEYS:
        db.put(f"s/k{i}", json.dumps({"_collection": "s"}))
        db.put_vector(f"s/k{i}", "emb", [1.0, 1.0])
    db.put("s/none", json.dumps({"_collection": "s"}))  # no vector: last, in either direction


@pytest.fixture(scope="module")
def scores_by_id():
    with DB() as db:
        fill_tied_scores(db)
        return [r["_key"] for r in rows(db, "SELECT _key FROM ALL") if r["_key"] != "none"] + ["none"]


@pytest.mark.parametrize("limit", ["", " LIMIT 3"], ids=["whole", "limit"])
@pytest.mark.parametrize("metric", METRICS, ids=[m[1] for m in METRICS])
@pytest.mark.parametrize("open_", OPENS)
def test_vector_score_functions_tie_by_node_id_as_the_operators(tmp_path, open_, metric, limit, scores_by_id):
    op, fn, dir_ = metric
    want = scores_by_id[:3] if limit else scores_by_id
    assert want[:3] != ["k5", "k3", "k9"]  # not the order the table was written in
    with open_road(open_, tmp_path, fill_tied_scores) as db:
        for road in TIED_SCORES:
            sql = road.format(op=op, fn=fn, dir=dir_, limit=limit)
            if sql.startswith("prepared "):
                got = [json.loads(h.payload) for h in db.query_prepared(db.prepare(sql[len("prepared "):]), [])]
            else:
                got = rows(db, sql)
            assert [r["_key"] for r in got] == want, sql
        assert [r["_key"] for r in rows(db, "SELECT _key FROM s WHERE VECTOR_NEAR(emb, [1, 1], 3)")] == scores_by_id[:3]



def fill_tied_texts(db):
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    keys = [f"d{i}" for i in range(20)]
    random.Random(1).shuffle(keys)
    for k in keys:
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "body": "zebra lion"}))
    db.put("t/far", json.dumps({"_collection": "t", "_key": "far", "body": "lion"}))


TIED_TEXT_ROADS = [
    "SELECT _key FROM ALL ORDER BY BM25(body, 'zebra') DESC LIMIT {k}",
    "SELECT _key FROM t ORDER BY BM25(body, 'zebra') DESC LIMIT {k}",
    "SELECT _key FROM t WHERE BM25(body, 'zebra') > 0 ORDER BY BM25(body, 'zebra') DESC LIMIT {k}",
    "SELECT _key FROM t ORDER BY BM25_NORM(body, 'zebra', 1.0) DESC LIMIT {k}",
    "SELECT _key FROM t ORDER BY BM25(body, 'zebra') * 2 DESC LIMIT {k}",
    "SELECT a._key AS _key FROM MATCH (a:t) ORDER BY BM25(a.body, 'zebra') DESC LIMIT {k}",
]


@pytest.mark.parametrize("open_", OPENS)
def test_tied_bm25_scores_fall_by_node_id_on_every_road(tmp_path, open_):
    # One tie rule for text scores, as for vector scores: bm25_search (which asks every node)
    # and every SQL road, over a table or over ALL, give the same top rows, by node id.
    with open_road(open_, tmp_path, fill_tied_texts) as db:
        by_id = [r["_key"] for r in rows(db, "SELECT _key FROM ALL") if r["_key"].startswith("d")]
        assert by_id[:3] != [r["_key"] for r in rows(db, "SELECT _key FROM t")][:3]  # not the table's order
        assert [slug.split("/")[1] for slug, _ in db.bm25_search("body", "zebra", 3)] == by_id[:3]
        for sql in TIED_TEXT_ROADS:
            assert [r["_key"] for r in rows(db, sql.format(k=3))] == by_id[:3], sql
            # Past the matches the page goes on with the members no term scores, also by node id.
            assert [r["_key"] for r in rows(db, sql.format(k=22))][:20] == by_id, sql


def test_tied_bm25_search_and_sql_give_the_same_rows():
    # Six documents of one text: every score ties.
    db = DB()
    for k in ["k3", "k1", "k4", "k0", "k2", "k5"]:
        db.put("p/" + k, json.dumps({"_collection": "p", "body": "graph db"}))
    db.execute("CREATE INDEX ON p USING bm25 (body)")
    py = db.bm25_search("body", "graph", 3)
    sql = [(json.loads(h.payload)["_id"], json.loads(h.payload)["s"]) for h in
           db.query("SELECT _id, BM25(body, 'graph') AS s FROM p ORDER BY BM25(body, 'graph') DESC LIMIT 3")]
    assert py == sql


# ---------------------------------------------------------------- the bare word ALL


def fill_two(db):
    db.put("p/a", json.dumps({"_collection": "p", "n": 1}))
    db.put("p/b", json.dumps({"_collection": "p", "n": 2}))
    db.link("p/a", "p/b", "r")


BARE_ALL = [
    "SELECT a.n FROM MATCH (a:ALL)",
    "SELECT a.n FROM MATCH (a:p)-[:r]->(b:ALL)",
    "SELECT a.n FROM MATCH (a:p) WITH a MATCH (a)-[:r]->(b:ALL)",
    "SELECT a._key AS k FROM MATCH SHORTEST (a:ALL)-[:r*1..3]->(b:p) WHERE a._key = 'a' AND b._key = 'b'",
    "MATCH (a:p) WHERE a.n = 1 INSERT (:ALL {_key: 'z'})",
    "SHOW CREATE TABLE ALL",
    "SHOW TABLE ALL",
    "SHOW EDGES FROM ALL",
    "SHOW EDGES FROM p TO ALL",
    "INSERT INTO ALL (n) VALUES (1)",
    "CREATE INDEX ON ALL (n)",
    "ALTER TABLE ALL ADD COLUMN z INTEGER",
    "ALTER TABLE p RENAME TO ALL",
    "CREATE TABLE ALL (n INTEGER)",
    "DROP TABLE ALL",
    "CREATE MATERIALIZED VIEW ALL AS SELECT n FROM p",
]


@pytest.mark.parametrize("sql", BARE_ALL)
def test_bare_all_names_no_table(db, sql):
    fill_two(db)
    call = db.show if sql.startswith("SHOW") else db.query if sql.startswith("SELECT") else db.execute
    with pytest.raises(OSError, match=r'ALL names every node, not one table; quote the name \("ALL"\)'):
        call(sql)
    assert rows(db, "SELECT n FROM ALL ORDER BY n") == [{"n": 1}, {"n": 2}]
    assert rows(db, "SELECT a.n FROM MATCH (a:\"ALL\")") == []


# ---------------------------------------------------------------- smaller readings


def fill_numbers(db):
    for i in range(1, 6):
        db.put(f"a/k{i}", json.dumps({"_collection": "a", "n": i}))
    db.put("one/o", json.dumps({"_collection": "one"}))


@pytest.mark.parametrize("sql, want", [
    ("SELECT SUM(a.n - 1) AS s FROM MATCH (a:a)", [{"s": 10}]),
    ("SELECT SUM(a.n * 2 - -1) AS s FROM MATCH (a:a)", [{"s": 35}]),
    ("SELECT s FROM MATCH (a:a) WITH SUM(a.n - 1) AS s MATCH (z:one)", [{"s": 10}]),
    ("SELECT SUM(a.n / 2) AS s FROM MATCH (a:a)", [{"s": 7.5}]),
    ("SELECT SUM(a.n - 0.5) AS s FROM MATCH (a:a)", [{"s": 12.5}]),
    # A FROM alias names the table in every clause.
    ("SELECT * FROM a x WHERE x.n = 5", [{"n": 5}]),
    ("SELECT x.n FROM a AS x WHERE x.n > 3 ORDER BY x.n DESC", [{"n": 5}, {"n": 4}]),
    ("SELECT x.n FROM a x ORDER BY x.n DESC LIMIT 2", [{"n": 5}, {"n": 4}]),
    # A minus sign in a WITH expression.
    ("SELECT a._key AS k, s FROM MATCH (a:a) WITH a, -a.n AS s MATCH (a) ORDER BY s LIMIT 2",
     [{"k": "k5", "s": -5}, {"k": "k4", "s": -4}]),
    ("SELECT a._key AS k, s FROM MATCH (a:a) WITH a, 1 - -a.n AS s MATCH (a) ORDER BY s DESC LIMIT 1",
     [{"k": "k5", "s": 6}]),
])
@pytest.mark.parametrize("road", ["query", "prepared"])
def test_smaller_readings(db, sql, want, road):
    fill_numbers(db)
    hits = db.query(sql) if road == "query" else db.query_prepared(db.prepare(sql), [])
    got = [{k.split(".")[-1]: v for k, v in json.loads(h.payload).items()} for h in hits]
    assert [{k: r.get(k) for k in want[0]} for r in got] == want
    if "SUM(" in sql and isinstance(want[0]["s"], int):
        assert all(isinstance(r["s"], int) for r in got)


@pytest.mark.parametrize("sql", ["SELECT n FROM a WHERE n = 6-1", "SELECT a.n FROM MATCH (a:a) WHERE a.n = 6-1"])
def test_a_minus_tight_after_a_number_is_the_minus_written(db, sql):
    # No arithmetic is taken in a compared value (`n = 2 + 3` is refused at its +): the refusal
    # names the minus written, not a negative number the text never held.
    fill_numbers(db)
    with pytest.raises(OSError, match="got `Dash`"):
        db.query(sql)


@pytest.mark.parametrize("sql, error", [
    ('SELECT n AS "" FROM a', "field name '' is empty"),
    ('SELECT n AS m, n AS m FROM a', 'two select items are both named "m"'),
    ('SELECT a.n AS "" FROM MATCH (a:a)', "field name '' is empty"),
])
def test_prepare_refuses_an_alias_its_run_refuses(db, sql, error):
    fill_numbers(db)
    for call in (lambda: db.query(sql), lambda: db.prepare(sql)):
        with pytest.raises(OSError, match=error):
            call()


def test_a_constant_select_item_is_refused_with_its_digits(db):
    fill_numbers(db)
    with pytest.raises(OSError, match="the constant 9223372036854775807 is no select item"):
        db.query("SELECT 9223372036854775807 FROM a")


@pytest.mark.parametrize("words, why", [
    ("WITH", "WITH in CREATE MATERIALIZED VIEW takes AUTOINDEX"),
    # After AUTOINDEX the WITH named nothing and was dropped.
    ("AUTOINDEX WITH", "WITH in CREATE MATERIALIZED VIEW comes before AUTOINDEX"),
])
def test_a_misplaced_with_in_a_view_is_refused(db, words, why):
    fill_numbers(db)
    with pytest.raises(OSError, match=why):
        db.execute(f"CREATE MATERIALIZED VIEW v {words} AS SELECT n FROM a")
    assert rows(db, "SELECT * FROM v") == []
    assert db.show("SHOW TABLES") and "v" not in [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")]


def test_alter_type_counts_the_rows_it_rewrites(db):
    db.execute("CREATE TABLE t (n INTEGER)")
    for i in range(3):
        db.execute(f"INSERT INTO t (n) VALUES ({i})")
    assert db.execute("ALTER TABLE t ALTER COLUMN n TYPE REAL") == 3
    assert sorted(r["n"] for r in rows(db, "SELECT n FROM t")) == [0.0, 1.0, 2.0]
    assert db.execute("ALTER TABLE t ALTER COLUMN n TYPE REAL") == 0
