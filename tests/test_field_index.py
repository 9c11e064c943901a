"""A btree index never changes an answer: the same SQL on a database with indexes on the
queried fields and on one without gives the same rows, in the same order where ORDER BY fixes
it, over documents of mixed kinds (ints, floats, -0.0 and 0.0, texts, null, missing members,
arrays, objects, booleans), after puts, overwrites, removals, INSERT, UPDATE and DELETE."""
import json
import random

import pytest

from quendal import DB

INDEXED = ("v", "w", "g")


def value(rng):
    kind = rng.randrange(12)
    if kind == 0:
        return rng.randrange(-3, 4)
    if kind == 1:
        return rng.choice([-1.5, 0.5, 2.5, 1.0, 3.0])
    if kind == 2:
        return rng.choice([-0.0, 0.0, 0])
    if kind == 3:
        return rng.choice(["a", "ab", "b", "B", "", "a%"])
    if kind == 4:
        return None
    if kind == 5:
        return "MISSING"
    if kind == 6:
        return rng.choice([[1], [], ["a", 2]])
    if kind == 7:
        return rng.choice([{}, {"x": 1}])
    if kind == 8:
        return rng.choice([True, False])
    return rng.randrange(-2, 3) + rng.choice([0, 0.25])


def doc(rng, key):
    d = {"_collection": "t", "_key": key}
    for f in INDEXED:
        v = value(rng)
        if v != "MISSING":
            d[f] = v
    d["n"] = rng.randrange(100)
    return d


def put(dbs, key, d):
    for db in dbs:
        db.put(f"t/{key}", json.dumps(d))


def build_pair(seed):
    """(indexed, plain): the same writes on both, the first with btree indexes on v, w and g
    (built before half the writes, so both the build and the upkeep are covered)."""
    rng = random.Random(seed)
    indexed, plain = DB(), DB()
    dbs = (indexed, plain)
    keys = [f"k{i}" for i in range(160)]
    for k in keys[:80]:
        put(dbs, k, doc(rng, k))
    for f in INDEXED:
        indexed.execute(f"CREATE INDEX ON t USING btree ({f})")
    for k in keys[80:]:
        put(dbs, k, doc(rng, k))
    for k in rng.sample(keys, 40):  # overwrites
        put(dbs, k, doc(rng, k))
    for k in rng.sample(keys, 15):  # removals
        for db in dbs:
            db.remove(f"t/{k}")
    for i in range(10):
        vals = ", ".join(f"('ins{i}_{j}', {rng.choice(['1', '-0.0', 'NULL', chr(39) + 'a' + chr(39), '2.5', 'TRUE'])}, "
                         f"{rng.randrange(5)})" for j in range(3))
        for db in dbs:
            db.execute(f"INSERT INTO t (_key, v, w) VALUES {vals}")
    for stmt in ("UPDATE t SET v = 7 WHERE n < 10", "UPDATE t SET w = -0.0 WHERE n > 90",
                 "UPDATE t SET g = 'b' WHERE n >= 40 AND n < 45", "DELETE FROM t WHERE n >= 95"):
        for db in dbs:
            db.execute(stmt)
    return indexed, plain


@pytest.fixture(scope="module", params=[3, 17, 2024])
def pair(request):
    indexed, plain = build_pair(request.param)
    yield indexed, plain
    for db in (indexed, plain):
        db.close()


STAMPS = ("_created_unix", "_updated_unix")


def answer(db, sql):
    """The rows as (slug, payload text) with the write times left out (the two databases were
    written at different moments); number texts stay as written, so -0.0, 0.0 and 0 differ."""
    out = []
    for h in db.query(sql):
        row = json.loads(h.payload)
        if isinstance(row, dict):
            row = {k: v for k, v in row.items() if k not in STAMPS}
        out.append((h.slug, json.dumps(row)))
    return out


FILTERS = [
    "v = 1", "v = 0", "v = -0.0", "v = 'a'", "v = TRUE", "v != 1", "v != 'a'",
    "v < 1", "v <= 0", "v > 0", "v >= 1.5", "v BETWEEN -1 AND 1", "v BETWEEN 0 AND 0",
    "v IN (0, 'a', 2.5)", "v IN (1, -0.0)", "v IS NULL", "v IS NOT NULL", "v LIKE 'a%'",
    "v > 0 AND w < 2", "v = 1 OR w = 2", "NOT v = 1", "NOT (v > 1)", "v >= 0 AND v < 2",
    "g = 'b' AND v IS NULL", "(v < 0 OR v > 2) AND NOT w = 0",
]


@pytest.mark.parametrize("cond", FILTERS)
def test_filters_agree(pair, cond):
    indexed, plain = pair
    sql = f"SELECT * FROM t WHERE {cond}"
    assert sorted(answer(indexed, sql)) == sorted(answer(plain, sql))


ORDERS = [
    "SELECT _key, v FROM t ORDER BY v{d} LIMIT {k}",
    "SELECT _key, v FROM t ORDER BY v{d} LIMIT {k} OFFSET {o}",
    "SELECT * FROM t ORDER BY v{d} LIMIT {k} OFFSET {o}",
    "SELECT _key, v FROM t ORDER BY v{d}",
    "SELECT _key, g FROM t ORDER BY g{d} LIMIT {k}",
    "SELECT _key, v FROM t WHERE n > 20 ORDER BY v{d} LIMIT {k} OFFSET {o}",
    "SELECT _key, w FROM t WHERE n < 80 ORDER BY w{d}",
    "SELECT DISTINCT v FROM t ORDER BY v{d} LIMIT {k}",
    "SELECT DISTINCT w FROM t ORDER BY w{d} LIMIT {k} OFFSET {o}",
]


@pytest.mark.parametrize("direction", ["", " DESC"])
@pytest.mark.parametrize("template", ORDERS)
@pytest.mark.parametrize("k,o", [(1, 0), (5, 3), (40, 7), (500, 0), (0, 2), (3, 500)])
def test_ordering_agrees(pair, template, direction, k, o):
    indexed, plain = pair
    sql = template.format(d=direction, k=k, o=o)
    # Equal sort values keep the collection's order on both paths, so whole rows compare.
    assert answer(indexed, sql) == answer(plain, sql)


@pytest.mark.parametrize("paging", ["LIMIT 9223372036854775807 OFFSET 9223372036854775807",
                                    "LIMIT 9223372036854775807 OFFSET 3", "LIMIT 4 OFFSET 9223372036854775807"])
def test_ordering_bound_saturates(pair, paging):
    indexed, plain = pair
    for direction in ("", " DESC"):
        sql = f"SELECT _key, v FROM t ORDER BY v{direction} {paging}"
        assert answer(indexed, sql) == answer(plain, sql)


GROUPS = [
    "SELECT g, COUNT(*) AS n, COUNT(v) AS c, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi FROM t GROUP BY g",
    "SELECT v, COUNT(*) AS n FROM t GROUP BY v",
    "SELECT w, COUNT(*) AS n, MAX(v) AS m FROM t GROUP BY w ORDER BY n DESC LIMIT 3",
    "SELECT COUNT(*) AS n, COUNT(w) AS c FROM t GROUP BY g",
    "SELECT SUM(v) AS s, AVG(w) AS a, MIN(v) AS lo, MAX(w) AS hi FROM t",
    "SELECT COUNT(v) AS c, COUNT(*) AS n FROM t",
    "SELECT SUM(w) AS s, MIN(v) AS lo FROM t WHERE n < 50",
    "SELECT MIN(w) AS lo, MAX(w) AS hi FROM t ORDER BY v LIMIT 10",
]


@pytest.mark.parametrize("sql", GROUPS)
def test_grouping_agrees(pair, sql):
    indexed, plain = pair
    assert answer(indexed, sql) == answer(plain, sql)


@pytest.fixture
def zeros():
    """-0.0, 0.0 and 0 and a missing member, in a collection with and without an index."""
    out = []
    for with_index in (True, False):
        db = DB()
        for i, v in enumerate([0.0, -0.0, 1, 0, "MISSING", None, -0.0, [2], {"a": 1}, "z", False]):
            d = {"_collection": "t", "_key": f"z{i}"}
            if v != "MISSING":
                d["v"] = v
            db.put(f"t/z{i}", json.dumps(d))
        if with_index:
            db.execute("CREATE INDEX ON t USING btree (v)")
        out.append(db)
    yield out
    for db in out:
        db.close()


@pytest.mark.parametrize("sql,keys", [
    # Missing member before null, -0.0 and 0 equal (collection order), arrays then objects last.
    ("SELECT _key FROM t ORDER BY v", ["z4", "z5", "z10", "z0", "z1", "z3", "z6", "z2", "z9", "z7", "z8"]),
    ("SELECT _key FROM t ORDER BY v DESC LIMIT 4", ["z8", "z7", "z9", "z2"]),
    ("SELECT _key FROM t ORDER BY v DESC LIMIT 3 OFFSET 4", ["z0", "z1", "z3"]),
    ("SELECT _key FROM t ORDER BY v LIMIT 2 OFFSET 9", ["z7", "z8"]),
])
def test_index_order_keeps_every_node(zeros, sql, keys):
    indexed, plain = zeros
    assert [json.loads(p)["_key"] for _, p in answer(plain, sql)] == keys
    assert answer(indexed, sql) == answer(plain, sql)


@pytest.mark.parametrize("seed", [5, 99])
def test_index_order_follows_every_write(seed):
    """Queries between the writes: what the index path keeps between queries (which members
    the index lists under no key) follows puts, removals, statements, a rolled back
    transaction and a dropped and rebuilt index."""
    rng = random.Random(seed)
    indexed, plain = DB(), DB()
    dbs = (indexed, plain)
    indexed.execute("CREATE INDEX ON t USING btree (v)")
    keys = [f"k{i}" for i in range(30)]
    queries = ["SELECT _key, v FROM t ORDER BY v DESC LIMIT 4", "SELECT _key, v FROM t ORDER BY v LIMIT 3 OFFSET 25",
               "SELECT _key FROM t WHERE n > 10 ORDER BY v DESC LIMIT 3"]
    for step in range(120):
        op = rng.randrange(6)
        k = rng.choice(keys)
        if op <= 1:
            put(dbs, k, doc(rng, k))
        elif op == 2:
            for db in dbs:
                db.remove(f"t/{k}")
        elif op == 3:
            stmt = rng.choice(["UPDATE t SET v = 1 WHERE n < 20", "DELETE FROM t WHERE n > 80",
                               "INSERT INTO t (_key, v, n) VALUES ('x%d', 2, 5)" % step])
            for db in dbs:
                db.execute(stmt)
        elif op == 4:
            d = doc(rng, k)
            d["v"] = rng.choice([[1, 2], {"a": 1}])
            for db in dbs:
                db.execute("BEGIN")
                db.execute(f"INSERT INTO t (_key, v, n) VALUES ('{k}tx', 3, 1)")
                db.execute("ROLLBACK")
            put(dbs, k, d)
        elif step % 7 == 0:
            indexed.execute("DROP INDEX ON t USING btree (v)")
            for sql in queries:
                assert answer(indexed, sql) == answer(plain, sql), (step, sql)
            indexed.execute("CREATE INDEX ON t USING btree (v)")
        for sql in queries:
            assert answer(indexed, sql) == answer(plain, sql), (step, sql)
    for db in dbs:
        db.close()


def test_offset_walk_after_many_queries_then_writes():
    """Repeated OFFSET queries let the index walk count skipped entries without looking each
    node up; a removal, an overwrite and a rollback right after must still be seen."""
    indexed, plain = DB(), DB()
    dbs = (indexed, plain)
    for i in range(60):
        put(dbs, f"k{i}", {"_collection": "t", "_key": f"k{i}", "v": i % 7, "n": i})
    indexed.execute("CREATE INDEX ON t USING btree (v)")
    sqls = ["SELECT _key, v FROM t ORDER BY v LIMIT 5 OFFSET 20", "SELECT _key, v FROM t ORDER BY v DESC LIMIT 5 OFFSET 30"]

    def check():
        for sql in sqls:
            for _ in range(10):  # enough skipped places to make the walk trust the index
                assert answer(indexed, sql) == answer(plain, sql)

    check()
    for db in dbs:
        db.remove("t/k3")
    check()
    put(dbs, "k10", {"_collection": "t", "_key": "k10", "v": [1]})
    check()
    for db in dbs:
        db.execute("BEGIN")
        db.execute("DELETE FROM t WHERE n < 30")
        db.execute("ROLLBACK")
    check()
    for db in dbs:
        db.execute("DELETE FROM t WHERE n > 50")
    check()
    for db in dbs:
        db.close()


def test_paged_database_orders_like_the_scan(tmp_path):
    """A paged open keeps members in its files: with the index or without it, the same order."""
    rng = random.Random(41)
    dirs = [tmp_path / "indexed", tmp_path / "plain"]
    dbs = [DB(str(d)) for d in dirs]
    for i in range(80):
        put(dbs, f"k{i}", doc(rng, f"k{i}"))
    dbs[0].execute("CREATE INDEX ON t USING btree (v)")
    for db in dbs:
        db.compact()
        db.close()
    paged = [DB.open_paged(str(d)) for d in dirs]
    put(paged, "late", {"_collection": "t", "_key": "late", "v": [3]})
    for sql in ("SELECT _key, v FROM t ORDER BY v DESC LIMIT 6", "SELECT _key, v FROM t ORDER BY v LIMIT 5 OFFSET 60",
                "SELECT _key FROM t WHERE n > 30 ORDER BY v"):
        assert answer(paged[0], sql) == answer(paged[1], sql)
    for db in paged:
        db.close()


def city_pair(seed, spoil=None):
    """A collection grouped by a text member with numbers to aggregate, with and without
    indexes on every member, after overwrites (that move nodes between groups) and removals.
    `spoil` gives one more node a group value that no index key stands for."""
    out = []
    for with_index in (True, False):
        rng = random.Random(seed)  # the same documents and writes for both
        db = DB()
        if with_index:
            for f in ("city", "price", "qty", "flag"):
                db.execute(f"CREATE INDEX ON items USING btree ({f})")
        for i in range(300):
            d = {"_collection": "items", "city": f"c{rng.randrange(7)}", "flag": rng.random() < 0.5,
                 "price": rng.choice([rng.uniform(-50, 50), rng.randrange(100), "n/a", None, -0.0]),
                 "qty": rng.randrange(1000)}
            if rng.random() < 0.1:
                del d["price"]
            db.put(f"items/k{i}", json.dumps(d))
        for i in range(0, 300, 7):
            db.remove(f"items/k{i}")
        for i in range(1, 300, 11):
            db.put(f"items/k{i}", json.dumps({"_collection": "items", "city": "moved", "flag": True,
                                              "price": i / 3, "qty": i}))
        if spoil is not None:
            db.put("items/spoil", json.dumps({"_collection": "items", "city": spoil, "price": 1.5, "qty": 2}))
        out.append(db)
    return out


CITY_GROUPS = [
    "SELECT city, COUNT(*) AS n, SUM(price) AS s, AVG(price) AS a, MIN(price) AS lo, MAX(qty) AS hi "
    "FROM items GROUP BY city",
    "SELECT city AS c, AVG(qty) AS a FROM items GROUP BY city ORDER BY a DESC LIMIT 3",
    "SELECT COUNT(*) AS n, SUM(qty) AS s FROM items GROUP BY city ORDER BY n DESC",
    "SELECT city, COUNT(*) AS n FROM items GROUP BY city HAVING COUNT(*) > 40 ORDER BY n LIMIT 2 OFFSET 1",
    "SELECT flag, COUNT(*) AS n, SUM(price) AS s FROM items GROUP BY flag",
    "SELECT DISTINCT city, COUNT(*) AS n FROM items GROUP BY city",
    # A filter that an index answers starts the groups from its members in collection order.
    "SELECT city, COUNT(price) AS c FROM items GROUP BY city",
    "SELECT city, COUNT(DISTINCT qty) AS d FROM items GROUP BY city",
    "SELECT city, SUM(price) AS s FROM items WHERE qty > 500 GROUP BY city",
]


@pytest.mark.parametrize("spoil", [None, 7, None.__class__.__name__, [1], {"a": 1}],
                         ids=["texts", "a number", "a text", "an array", "an object"])
@pytest.mark.parametrize("sql", CITY_GROUPS)
def test_grouping_by_an_indexed_text_member_agrees(sql, spoil):
    if spoil == "NoneType":
        spoil = "c1"
    indexed, plain = city_pair(5, spoil)
    assert answer(indexed, sql) == answer(plain, sql)
    for db in (indexed, plain):
        db.close()


@pytest.mark.parametrize("cond,keys", [("v > 0", ["k0", "k1", "k2"]), ("v IN (0, 2)", ["k0", "k2", "k3", "k4"]),
                                       ("v >= 0 AND v < 2", ["k1", "k3", "k4"])])
def test_index_answered_filter_keeps_the_collection_order(cond, keys):
    db = DB()
    for i, v in enumerate([2, 1, 2, -0.0, 0]):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "v": v}))
    db.execute("CREATE INDEX ON t USING btree (v)")
    assert [json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM t WHERE {cond}")] == keys


# Group values that an index key alone does not tell: 5 and 5.0 (one key, one group in its first form),
# a missing member and null (one group, shown as the first document has it), arrays and
# objects (no key), and groups whose first documents come in another order than their keys.
SERVED_GROUPS = [
    "SELECT g, COUNT(*) AS n FROM t GROUP BY g",
    "SELECT g AS k, COUNT(*) AS n, COUNT(v) AS c, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi "
    "FROM t GROUP BY g",
    "SELECT COUNT(*) AS n, SUM(v) AS s FROM t GROUP BY g",
    "SELECT g, AVG(v) AS a, COUNT(*) AS n FROM t GROUP BY g HAVING COUNT(*) > 1 LIMIT 3 OFFSET 1",
    "SELECT DISTINCT COUNT(*) AS n FROM t GROUP BY g",
    "SELECT g, SUM(g) AS s, COUNT(g) AS c FROM t GROUP BY g",
]
SERVED_VALUES = {
    "whole numbers": [5, 5.0, 7, 5, 7.0, -0.0, 0, 3],
    "integers": [9, 2, 9, 7, 2, 0, 7, 9, 9007199254740993],
    "floats": [2.5, 1.0, 2.5, -3.0, 1.0, -0.0, 0.0],
    "texts": ["b", "a", "b", "", "c", "a"],
    "mixed": ["b", 1, None, "MISSING", True, [1], {"a": 1}, 1, "b", None, [1], False, 1.5],
    "missing first": ["MISSING", 3, None, 3, "MISSING"],
}


def served_db(path, values, with_index):
    db = DB(path) if path else DB()
    if with_index:
        for f in ("g", "v"):
            db.execute(f"CREATE INDEX ON t USING btree ({f})")
    for i in range(60):
        d = {"_collection": "t", "v": [i % 7, i / 4, "x", None, [i], -0.0, i][i % 7]}
        g = values[(i * 5) % len(values)]
        if g != "MISSING":
            d["g"] = g
        if i % 9 == 4:
            del d["v"]
        db.put(f"t/k{i}", json.dumps(d))
    # Removed nodes count in no group, and a node written again appears where it joins again.
    for i in range(0, 60, 8):
        db.remove(f"t/k{i}")
    for i in (1, 2, 13):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "g": values[i % len(values)], "v": i}))
    return db


@pytest.mark.parametrize("opening", ["memory", "reopened", "paged"])
@pytest.mark.parametrize("values", list(SERVED_VALUES.values()), ids=list(SERVED_VALUES))
def test_grouping_from_the_index_equals_the_payload_grouping(tmp_path, values, opening):
    dbs = []
    for with_index in (True, False):
        path = None if opening == "memory" else str(tmp_path / f"db{with_index}")
        db = served_db(path, values, with_index)
        if path:
            db.compact() if opening == "paged" else None
            db.close()
            db = DB.open_paged(path) if opening == "paged" else DB(path)
        dbs.append(db)
    def check():
        # After a change the indexes serve a grouping from its second run on.
        for sql in SERVED_GROUPS:
            want = answer(dbs[1], sql)
            assert answer(dbs[0], sql) == want, sql
            assert answer(dbs[0], sql) == want, sql

    check()
    # Writes after the open move nodes between groups on both.
    for db in dbs:
        db.put("t/k3", json.dumps({"_collection": "t", "g": values[-1], "v": 2.5}))
        db.remove("t/k5")
    check()
    for db in dbs:
        db.close()


@pytest.mark.parametrize("opening", ["memory", "paged", "read_only"])
def test_offset_pages_over_the_index_equal_the_scan(tmp_path, opening):
    """Pages deep into runs of equal values and of members missing or null, after removals
    and updates that move nodes between values and to the end of the collection."""
    dbs = []
    for with_index in (True, False):
        path = str(tmp_path / f"db{with_index}")
        db = DB() if opening == "memory" else DB(path)
        if with_index:
            db.execute("CREATE INDEX ON t USING btree (v)")
        for i in range(400):
            d = {"_collection": "t", "n": i}
            if i % 5:
                d["v"] = [i % 3, None, 2.0, i % 3 + 0.5][i % 4]
            db.put(f"t/k{i}", json.dumps(d))
        for i in range(0, 400, 7):
            db.remove(f"t/k{i}")
        db.execute("UPDATE t SET v = 1 WHERE n > 300 AND n < 320")
        db.execute("DELETE FROM t WHERE n > 100 AND n < 110")
        if opening == "read_only":
            db.compact()
            db.close()
            db = DB.open_read_only(path)
        elif opening == "paged":
            db.compact()
            db.close()
            db = DB.open_paged(path)
            # Nodes of the files that change after the open sort by their current values.
            db.put("t/late", json.dumps({"_collection": "t", "n": 9}))
            db.put("t/k3", json.dumps({"_collection": "t", "n": 3, "v": -1}))
            db.put("t/k4", json.dumps({"_collection": "t", "n": 4, "v": [4]}))
            db.remove("t/k6")
        dbs.append(db)
    for direction in ("", " DESC"):
        for k, o in [(10, 0), (10, 30), (10, 75), (5, 140), (20, 200), (10, 330)]:
            sql = f"SELECT _key, v FROM t ORDER BY v{direction} LIMIT {k} OFFSET {o}"
            assert answer(dbs[0], sql) == answer(dbs[1], sql), sql
    for db in dbs:
        db.close()


# Every kind the sort orders, with repeats so that runs of equal values span entries (-0.0,
# 0 and 0.0; 5 and 5.0) and the null entry holds both missing members and nulls.
WALK_VALUES = ["MISSING", None, False, True, -0.0, 0, 0.0, -2, 5, 5.0, 1.5, "", "a", "B", "a%", [1], {"x": 1}]


@pytest.fixture(scope="module")
def walked():
    """One indexed collection of mixed kinds in shuffled collection order, with holes."""
    rng = random.Random(8)
    db = DB()
    db.execute("CREATE INDEX ON t USING btree (v)")
    for i in range(170):
        d = {"_collection": "t", "n": i}
        v = rng.choice(WALK_VALUES)
        if v != "MISSING":
            d["v"] = v
        db.put(f"t/k{i}", json.dumps(d))
    for i in range(0, 170, 9):
        db.remove(f"t/k{i}")
    yield db
    db.close()


def keys_of(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


@pytest.mark.parametrize("direction", ["", " DESC"])
@pytest.mark.parametrize("k,o", [(1, 0), (7, 0), (10, 3), (25, 40), (12, 70), (30, 95), (50, 120), (9, 140),
                                 (200, 0), (5, 1000)])
def test_paged_walk_equals_the_full_ordering(walked, direction, k, o):
    """ORDER BY ... LIMIT/OFFSET over the index gives the slice of the full sort, both on the
    walk that looks nodes up and, once the index's members in collection order are worked out
    (after enough queries), on the walk over those."""
    full = keys_of(walked, f"SELECT _key FROM t ORDER BY v{direction}")
    paged = f"SELECT _key FROM t ORDER BY v{direction} LIMIT {k} OFFSET {o}"
    # A fresh index forgets what earlier queries worked out.
    walked.execute("DROP INDEX ON t USING btree (v)")
    walked.execute("CREATE INDEX ON t USING btree (v)")
    assert keys_of(walked, paged) == full[o:o + k]
    keys_of(walked, f"SELECT _key FROM t ORDER BY v{direction} LIMIT 1000")
    assert keys_of(walked, paged) == full[o:o + k]
