"""Vector measures at the edges of the 32-bit range, checked against numpy in float64 over the
stored float32 components: a sum beyond float's range keeps its value and its order."""
import json

import numpy as np
import pytest

from helpers import node_id
from quendal import DB

STORED = {"big": [1e30, 1e30], "one": [1, 1], "huge": [3e38, 3e38]}


def vectors_db(collection, vectors):
    db = DB()
    for k, v in vectors.items():
        db.put(f"{collection}/{k}", json.dumps({"_collection": collection, "_key": k}))
        db.put_vector(f"{collection}/{k}", "emb", v)
    return db


@pytest.fixture
def wide():
    return vectors_db("d", STORED)


def measure(metric, v, q):
    """The measure in float64 over the stored float32 components."""
    v, q = (np.array(x, dtype=np.float32).astype(np.float64) for x in (v, q))
    return {"L2": float(np.sum((v - q) ** 2)), "L1": float(np.sum(np.abs(v - q))), "DOT": float(np.dot(v, q))}[metric]


def numpy_measure(metric, k, q):
    return measure(metric, STORED[k], q)


@pytest.mark.parametrize("metric, q", [("L2", [0, 0]), ("L1", [0, 0]), ("DOT", [1, 1])])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_a_measure_beyond_float_range_keeps_its_value_and_order(wide, metric, q, bind):
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["m"]
           for h in wide.query(f"SELECT _key, VECTOR_{metric}(emb, {arg}) AS m FROM d", args)}
    for k in STORED:
        assert got[k] == pytest.approx(numpy_measure(metric, k, q), rel=1e-6), k
    expected = sorted(STORED, key=lambda k: -numpy_measure(metric, k, q))
    assert expected == ["huge", "big", "one"]
    ordered = [json.loads(h.payload)["_key"]
               for h in wide.query(f"SELECT _key FROM d ORDER BY VECTOR_{metric}(emb, {arg}) DESC", args)]
    assert ordered == expected
    walk = [json.loads(h.payload)["k"] for h in
            wide.query(f"SELECT a._key AS k FROM MATCH (a:d) ORDER BY VECTOR_{metric}(a.emb, {arg}) DESC", args)]
    assert walk == expected


@pytest.mark.parametrize("op, q, metric", [("<->", [0, 0], "L2"), ("<+>", [0, 0], "L1"), ("<#>", [1, 1], "DOT")])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_order_by_an_operator_beyond_float_range(wide, op, q, metric, bind):
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    # Nearest first: the smallest L2/L1, the largest dot product.
    sign = -1 if metric == "DOT" else 1
    expected = sorted(STORED, key=lambda k: sign * numpy_measure(metric, k, q))
    for sql in (f"SELECT _key FROM d ORDER BY emb {op} {arg}",
                f"SELECT _key FROM ALL WHERE _collection = 'd' ORDER BY emb {op} {arg}"):
        assert [json.loads(h.payload)["_key"] for h in wide.query(sql, args)] == expected, sql


@pytest.fixture
def with_zero():
    db = DB()
    for k, v in [("a", [1, 0]), ("b", [0, 1]), ("z", [0, 0])]:
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k}))
        db.put_vector(f"d/{k}", "emb", v)
    return db


def keys(hits):
    return [json.loads(h.payload)["_key"] for h in hits]


@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_a_cosine_with_a_zero_vector_has_no_value(with_zero, index, bind):
    if index:
        with_zero.execute("CREATE INDEX ON d USING hnsw (emb)")
    q = [1, 1]
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)
           for h in with_zero.query(f"SELECT _key, VECTOR_COSINE(emb, {arg}) AS c, VECTOR_L2(emb, [0, 0]) AS l2, "
                                    f"VECTOR_DOT(emb, [1, 1]) AS dot, VECTOR_L1(emb, [0, 0]) AS l1 FROM d", args)}
    v = np.array([1, 0], dtype=np.float64)
    assert got["a"]["c"] == pytest.approx(np.dot(v, q) / (np.linalg.norm(v) * np.linalg.norm(q)), rel=1e-6)
    # The stored zero vector: no cosine; L2, L1 and the dot product are defined.
    assert got["z"] == {"_key": "z", "c": None, "l2": 0.0, "dot": 0.0, "l1": 0.0}
    for sql in (f"SELECT _key FROM d WHERE VECTOR_NEAR(emb, {arg}, 3)",
                f"SELECT _key FROM ALL WHERE _collection = 'd' AND VECTOR_NEAR(emb, {arg}, 3)"):
        assert sorted(keys(with_zero.query(sql, args))) == ["a", "b"], sql
    assert keys(with_zero.query(f"SELECT _key FROM d ORDER BY emb <=> {arg}", args))[-1] == "z"
    for order in ("DESC", "ASC"):
        walk = with_zero.query(f"SELECT a._key AS k FROM MATCH (a:d) ORDER BY VECTOR_COSINE(a.emb, {arg}) {order}", args)
        assert json.loads(walk[-1].payload)["k"] == "z", order


@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_a_zero_query_vector_has_no_cosine_and_no_neighbours(with_zero, index, bind):
    if index:
        with_zero.execute("CREATE INDEX ON d USING hnsw (emb)")
    arg, args = ("$1", [[0, 0]]) if bind else ("[0, 0]", None)
    got = [json.loads(h.payload)["c"] for h in with_zero.query(f"SELECT VECTOR_COSINE(emb, {arg}) AS c FROM d", args)]
    assert got == [None, None, None]
    assert keys(with_zero.query(f"SELECT _key FROM d WHERE VECTOR_NEAR(emb, {arg}, 2)", args)) == []
    assert keys(with_zero.query(f"SELECT _key FROM ALL WHERE _collection = 'd' AND VECTOR_NEAR(emb, {arg}, 2)",
                                args)) == []
    # Without a distance every row is among the unscored, which fall by node id.
    assert keys(with_zero.query(f"SELECT _key FROM d ORDER BY emb <=> {arg}", args)) == \
        sorted(["a", "b", "z"], key=lambda k: node_id(f"d/{k}"))


@pytest.mark.parametrize("sql", [
    "SELECT VECTOR_COSINE(emb, [1e-300, 1e-300]) AS c FROM d",
    "SELECT _key FROM d WHERE VECTOR_NEAR(emb, [1e-300, 1e-300], 2)",
    "SELECT _key FROM d ORDER BY emb <=> [1, 1e-300]",
    "SELECT VECTOR_L2(emb, [1e39, 0]) AS c FROM d",
])
def test_a_query_component_no_32_bit_float_holds_is_refused_as_put_vector_refuses_it(with_zero, sql):
    with pytest.raises(OSError, match="vector component .* does not fit a 32-bit float"):
        with_zero.query(sql)
    with pytest.raises(OSError, match="vector component .* does not fit a 32-bit float"):
        with_zero.put_vector("d/a", "emb", [1e-300, 1e-300])
    assert with_zero.get_vector("d/a", "emb") == [1.0, 0.0]


# Copies of one direction at lengths float sums cannot hold alike (a scale that is no power of
# two, subnormal and huge components) and the query each group ties under.
SCALED = {
    "negative-axis": ({"p": [-1.0, 0.0, 0.0], "q": [-1e19, 0.0, 0.0], "r": [-1e-30, 0.0, 0.0], "s": [-2.0, 0.0, 0.0],
                       "t": [0.0, -1e-37, 0.0]}, [1.0, 1.0, 0.5], "pqrst"),
    "diagonal": ({"one": [1, 1], "den": [1e-45, 1e-45], "two": [2, 2], "big": [3e38, 3e38], "odd": [3, 3]},
                 [1, 1], ["one", "den", "two", "big", "odd"]),
}
COSINE_ROADS = {
    "operator": "SELECT _key FROM d ORDER BY e <=> {q} LIMIT {k}",
    "score": "SELECT _key FROM d ORDER BY VECTOR_COSINE(e, {q}) DESC LIMIT {k}",
    "near": "SELECT _key FROM d WHERE VECTOR_NEAR(e, {q}, {k})",
}


@pytest.mark.parametrize("case", SCALED)
@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
@pytest.mark.parametrize("road", COSINE_ROADS)
def test_scaled_copies_have_one_cosine_and_fall_by_node_id(case, index, road):
    vectors, q, tied = SCALED[case]
    db = DB()
    for k, v in vectors.items():
        db.put(f"d/{k}", json.dumps({"_collection": "d"}))
        db.put_vector(f"d/{k}", "e", v)
    if index:
        db.execute("CREATE INDEX ON d USING hnsw (e)")
    cos = {json.loads(h.payload)["_key"]: json.loads(h.payload)["c"]
           for h in db.query(f"SELECT _key, VECTOR_COSINE(e, {q}) AS c FROM d")}
    assert len({cos[k] for k in tied}) == 1, cos
    by_id = [k for k in keys(db.query("SELECT _key FROM ALL")) if k in tied]
    for k in range(1, len(tied) + 1):
        assert keys(db.query(COSINE_ROADS[road].format(q=q, k=k))) == by_id[:k], k


# Every road that writes a list as a vector, into a VECTOR column and an undeclared member.
TINY = [1e-300, 1.0]
TINY_WRITES = {
    "put": lambda db, t: db.put(f"{t}/x", json.dumps({"_collection": t, "e": TINY})),
    "put_many": lambda db, t: db.put_many([(f"{t}/x", json.dumps({"_collection": t, "e": TINY}))]),
    "insert-literal": lambda db, t: db.execute(f"INSERT INTO {t} (_key, e) VALUES ('x', [1e-300, 1.0])"),
    "insert-bound": lambda db, t: db.execute(f"INSERT INTO {t} (_key, e) VALUES ('x', $1)", [TINY]),
    "insert-numpy": lambda db, t: db.execute(f"INSERT INTO {t} (_key, e) VALUES ('x', $1)", [np.array(TINY)]),
    "update-literal": lambda db, t: db.execute(f"UPDATE {t} SET e = [1e-300, 1.0] WHERE _key = 'a'"),
    "update-bound": lambda db, t: db.execute(f"UPDATE {t} SET e = $1 WHERE _key = 'a'", [TINY]),
    "put_vector": lambda db, t: db.put_vector(f"{t}/a", "e", TINY),
    "where-bound": lambda db, t: db.query(f"SELECT _key FROM {t} WHERE e = $1", [TINY]),
}


# An undeclared member keeps such a list as written, no vector, on every write road but
# put_vector (test_list_values), and = compares it as written.
TINY_CASES = [("declared", road) for road in TINY_WRITES] + [("undeclared", "put_vector")]


@pytest.mark.parametrize("table, road", TINY_CASES)
def test_a_component_no_32_bit_float_holds_is_refused_on_every_write_road(table, road):
    db = DB()
    if table == "declared":
        db.execute("CREATE TABLE declared (_key TEXT PRIMARY KEY, e VECTOR)")
    db.execute(f"INSERT INTO {table} (_key, e) VALUES ('a', [0, 1])")
    with pytest.raises(OSError, match="vector component .* does not fit a 32-bit float"):
        TINY_WRITES[road](db, table)
    assert db.get(f"{table}/x") is None
    assert db.get_vector(f"{table}/a", "e") == [0.0, 1.0]


SUNK = {"n1": [1e-30, 1e-30], "exact": [0.0, 0.0], "far": [1.0, 0.0]}


@pytest.fixture
def sunk():
    return vectors_db("t", SUNK)


# A sum that sinks below float's range is taken again in double: the vector 1.4e-30 away does
# not tie the exact match at 0, on the scan, the operator and the walk alike.
@pytest.mark.parametrize("metric, op, q, nearest", [
    ("L2", "<->", [0.0, 0.0], ["exact", "n1", "far"]),
    ("L1", "<+>", [0.0, 0.0], ["exact", "n1", "far"]),
    ("DOT", "<#>", [1e-30, 1e-30], ["far", "n1", "exact"]),
])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_a_measure_below_float_range_keeps_its_value_and_order(sunk, metric, op, q, nearest, bind):
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["m"]
           for h in sunk.query(f"SELECT _key, VECTOR_{metric}(emb, {arg}) AS m FROM t", args)}
    for k in SUNK:
        assert got[k] == pytest.approx(measure(metric, SUNK[k], q), rel=1e-6, abs=0), k
    direction = "DESC" if metric == "DOT" else "ASC"
    for sql in (f"SELECT _key FROM t ORDER BY VECTOR_{metric}(emb, {arg}) {direction}",
                f"SELECT _key FROM t ORDER BY emb {op} {arg}",
                f"SELECT _key FROM ALL WHERE _collection = 't' ORDER BY emb {op} {arg}"):
        assert [json.loads(h.payload)["_key"] for h in sunk.query(sql, args)] == nearest, sql
    walk = [json.loads(h.payload)["k"] for h in
            sunk.query(f"SELECT a._key AS k FROM MATCH (a:t) ORDER BY VECTOR_{metric}(a.emb, {arg}) {direction}", args)]
    assert walk == nearest


# A component no 32-bit float holds, and how the refusal writes it.
UNFIT_COMPONENTS = [
    (3.5e38, "35" + "0" * 37),
    (-1e39, "-1" + "0" * 39),
    (1e300, "1" + "0" * 300),
    (1e-300, r"0\.0+1"),
]


def put_many_row(db, v):
    db.put_many([("v/b", json.dumps({"_collection": "v", "e": v}))])


UNFIT_ROADS = {
    "put_vector": lambda db, v: db.put_vector("v/a", "f", v),
    "put_vector numpy": lambda db, v: db.put_vector("v/a", "f", np.array(v)),
    "put": lambda db, v: db.put("v/b", json.dumps({"_collection": "v", "e": v})),
    "put_many": put_many_row,
    "insert literal": lambda db, v: db.execute(f"INSERT INTO v (_key, e) VALUES ('c', [{v[0]!r}, 1.0])"),
    "insert bound": lambda db, v: db.execute("INSERT INTO v (_key, e) VALUES ('c', $1)", [v]),
    "update literal": lambda db, v: db.execute(f"UPDATE v SET e = [{v[0]!r}, 1.0] WHERE _key = 'a'"),
    "update bound": lambda db, v: db.execute("UPDATE v SET e = $1 WHERE _key = 'a'", [v]),
    "query vector": lambda db, v: db.query("SELECT _key FROM v WHERE VECTOR_NEAR(e, $1, 1)", [v]),
    "compare": lambda db, v: db.query("SELECT _key FROM v WHERE e = $1", [v]),
}


@pytest.mark.parametrize("road", list(UNFIT_ROADS))
@pytest.mark.parametrize("x, shown", UNFIT_COMPONENTS, ids=[str(x) for x, _ in UNFIT_COMPONENTS])
def test_a_component_no_32_bit_float_holds_is_refused_in_one_text_on_every_road(road, x, shown):
    db = DB()
    db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR)")
    db.put("v/a", json.dumps({"_collection": "v", "e": [1.0, 1.0]}))
    with pytest.raises(OSError, match=rf"vector component {shown} does not fit a 32-bit float"):
        UNFIT_ROADS[road](db, [x, 1.0])
    assert db.get_vector("v/a", "e") == [1.0, 1.0] and db.get_vector("v/a", "f") is None
    assert not db.contains("v/b") and not db.contains("v/c")
