"""Vector score functions in the ORDER BY of a MATCH select, checked against numpy over a
small citation graph: each metric in both directions, the common-prefix rule, two leaves
that differ only in their query vectors, and nodes without a vector."""
import json
import re

import numpy as np
import pytest

from quendal import DB

DIM = 4
HOPS = 24  # docs cited by x; some have no vector
NO_VECTOR = {"d3", "d10", "d17"}
ZERO_VECTOR = "d5"

PATTERN = "SELECT b._key FROM MATCH (a:docs)-[:cites]->(b:docs) WHERE a._key = 'x'"


def score_values(metric, X, q):
    """The score functions' values over the common prefix: cosine similarity (none, NaN, for a
    zero vector), squared L2, dot product, L1."""
    m = min(X.shape[1], len(q))
    A, b = X[:, :m].astype(np.float64), np.asarray(q[:m], dtype=np.float64)
    if metric == "COSINE":
        norms = np.linalg.norm(A, axis=1) * np.linalg.norm(b)
        return np.clip(np.divide(A @ b, norms, out=np.full(len(A), np.nan), where=norms != 0), -1.0, 1.0)
    if metric == "L2":
        return ((A - b) ** 2).sum(axis=1)
    if metric == "DOT":
        return A @ b
    return np.abs(A - b).sum(axis=1)


@pytest.fixture(scope="module")
def graph():
    rng = np.random.default_rng(16)
    db = DB()
    db.put("docs/x", json.dumps({"_collection": "docs", "t": "x"}))
    db.put_vector("docs/x", "emb", [9.0] * DIM)  # the start node: never a row here
    vectors = {}
    for i in range(HOPS):
        key = f"d{i}"
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "t": key}))
        db.link("docs/x", f"docs/{key}", "cites")
        if key in NO_VECTOR:
            continue
        v = np.zeros(DIM, dtype=np.float32) if key == ZERO_VECTOR else rng.normal(size=DIM).astype(np.float32)
        db.put_vector(f"docs/{key}", "emb", v)
        vectors[key] = v
    # Not cited by x: must not appear however near it is.
    db.put("docs/far", json.dumps({"_collection": "docs", "t": "far"}))
    db.put_vector("docs/far", "emb", [0.0] * DIM)
    keys = sorted(vectors)
    return db, keys, np.stack([vectors[k] for k in keys])


def keys_of(hits):
    return [json.loads(h.payload)["b._key"] for h in hits]


def fmt(q):
    return "[" + ", ".join(repr(float(x)) for x in q) + "]"


QUERIES = {
    "same length": [0.5, -1.0, 0.25, 2.0],
    "negated": [-0.5, 1.0, -0.25, -2.0],
}

LENGTH_REFUSED = "vector field 'emb' holds vectors of length 4; a query vector of length {} cannot be compared with them"


@pytest.mark.parametrize("q", [[0.5, -1.0, 0.25, 2.0, 7.0, -7.0], [1.0, -0.5]])
@pytest.mark.parametrize("order", ["VECTOR_{metric}(b.emb, {q})", "VECTOR_L2(b.emb, [0, 0, 0, 1]) + VECTOR_{metric}(b.emb, {q})"])
@pytest.mark.parametrize("metric", ["COSINE", "L2", "DOT", "L1"])
def test_a_query_vector_of_another_length_is_refused(graph, q, order, metric):
    db, keys, X = graph
    sql = f"{PATTERN} ORDER BY " + order.format(metric=metric, q=fmt(q))
    message = re.escape(LENGTH_REFUSED.format(len(q)))
    with pytest.raises(OSError, match=message):
        db.query(sql)
    with pytest.raises(OSError, match=message):
        db.query_prepared(db.prepare(sql), [])


@pytest.mark.parametrize("metric", ["COSINE", "L2", "DOT", "L1"])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("query", list(QUERIES))
def test_single_leaf_orders_by_value_and_puts_nodes_without_vector_last(graph, metric, ascending, query):
    db, keys, X = graph
    q = QUERIES[query]
    sql = f"{PATTERN} ORDER BY VECTOR_{metric}(b.emb, {fmt(q)}) {'ASC' if ascending else 'DESC'}"
    got = keys_of(db.query(sql))
    values = score_values(metric, X, q)
    # A cosine with the zero vector has no value: that node goes with those without a vector.
    valued = [k for k, v in zip(keys, values) if not np.isnan(v)]
    values = values[~np.isnan(values)]
    order = np.argsort(values if ascending else -values, kind="stable")
    ranked = got[: len(valued)]
    # Float32 sums may swap two values within rounding; compare the values in the order given.
    by_key = dict(zip(valued, values))
    assert sorted(ranked) == sorted(valued)
    np.testing.assert_allclose([by_key[k] for k in ranked], values[order], rtol=1e-5, atol=1e-5)
    # Nodes without a vector come last in either direction, not scored 0.
    assert set(got[len(valued):]) == NO_VECTOR | (set(keys) - set(valued))


def test_limit_keeps_the_nearest(graph):
    db, keys, X = graph
    q = QUERIES["same length"]
    got = keys_of(db.query(f"{PATTERN} ORDER BY VECTOR_L2(b.emb, {fmt(q)}) LIMIT 5"))
    expected = [keys[i] for i in np.argsort(score_values("L2", X, q), kind="stable")[:5]]
    assert got == expected


def test_query_vector_as_parameter(graph):
    db, keys, X = graph
    q = QUERIES["same length"]
    got = keys_of(db.query(f"{PATTERN} ORDER BY VECTOR_COSINE(b.emb, $1) DESC LIMIT 3", [q]))
    expected = [keys[i] for i in np.argsort(-score_values("COSINE", X, q), kind="stable")[:3]]
    assert got == expected


@pytest.mark.parametrize(
    "expr, combine",
    [
        # Two leaves that differ only in their query vectors each read their own values.
        ("VECTOR_L2(b.emb, {q1}) - VECTOR_L2(b.emb, {q2})", lambda v: v("L2", "q1") - v("L2", "q2")),
        ("VECTOR_DOT(b.emb, {q1}) * 2 + VECTOR_L1(b.emb, {q2})", lambda v: 2 * v("DOT", "q1") + v("L1", "q2")),
        ("VECTOR_COSINE(b.emb, {q2}) - VECTOR_COSINE(b.emb, {q1})", lambda v: v("COSINE", "q2") - v("COSINE", "q1")),
    ],
)
@pytest.mark.parametrize("ascending", [True, False])
def test_expression_of_several_leaves(graph, expr, combine, ascending):
    db, keys, X = graph
    qs = {"q1": [1.0, 0.0, 0.0, 0.0], "q2": [0.0, 0.0, 1.0, 1.0]}
    sql = f"{PATTERN} ORDER BY {expr.format(q1=fmt(qs['q1']), q2=fmt(qs['q2']))} {'ASC' if ascending else 'DESC'}"
    got = keys_of(db.query(sql))
    expected = {k: v for k, v in zip(keys, combine(lambda m, name: score_values(m, X, qs[name]))) if not np.isnan(v)}
    assert sorted(got[: len(expected)]) == sorted(expected)
    scores = [expected[k] if ascending else -expected[k] for k in got[: len(expected)]]
    assert all(a <= b + 1e-5 for a, b in zip(scores, scores[1:])), scores
    # Nodes without a vector (or, for a cosine, with a zero one) have no score: last in either
    # direction, as under one leaf.
    assert set(got[len(expected):]) == NO_VECTOR | (set(keys) - set(expected))


@pytest.fixture(scope="module")
def two_vectors():
    db = DB()
    db.put("docs/x", json.dumps({"_collection": "docs", "k": "x"}))
    for k, v in [("a", [1.0, 0.0]), ("b", None), ("c", [0.0, 3.0]), ("d", [2.0, 2.0])]:
        db.put(f"docs/{k}", json.dumps({"_collection": "docs", "k": k}))
        db.link("docs/x", f"docs/{k}", "cites")
        if v:
            db.put_vector(f"docs/{k}", "emb", v)
    return db


SUM = "VECTOR_L2({v}emb, [1, 0]) + VECTOR_L2({v}emb, [0, 1])"  # a: 0 + 2, c: 10 + 4, d: 5 + 5


@pytest.mark.parametrize("sql", [
    f"SELECT b.k AS k FROM MATCH (a:docs)-[:cites]->(b) WHERE a._key = 'x' ORDER BY {SUM.format(v='b.')}",
    f"SELECT k FROM docs WHERE k != 'x' ORDER BY {SUM.format(v='')}",
])
@pytest.mark.parametrize("direction, want", [("ASC", ["a", "d", "c", "b"]), ("DESC", ["c", "d", "a", "b"])])
def test_a_sum_of_vector_scores_puts_the_node_without_a_vector_last(two_vectors, sql, direction, want):
    assert [json.loads(h.payload)["k"] for h in two_vectors.query(f"{sql} {direction}")] == want


def test_a_score_column_of_a_node_without_a_vector_is_null(two_vectors):
    # No value in, no value out: the sum over a missing vector is no number, not 0.
    got = {json.loads(h.payload)["k"]: json.loads(h.payload)["s"]
           for h in two_vectors.query(f"SELECT k, {SUM.format(v='')} AS s FROM docs WHERE k != 'x'")}
    assert got == {"a": 2.0, "b": None, "c": 14.0, "d": 10.0}


def test_field_without_vectors_keeps_executor_order(graph):
    db, _, _ = graph
    plain = keys_of(db.query(PATTERN))
    assert keys_of(db.query(f"{PATTERN} ORDER BY VECTOR_L2(b.nothing, [1.0, 2.0])")) == plain
    assert keys_of(db.query(f"{PATTERN} ORDER BY VECTOR_L2(b.nothing, [1.0, 2.0]) DESC")) == plain


DOC = json.dumps({"_collection": "docs"})


def test_two_hops_score_the_last_node():
    db = DB()
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 8)).astype(np.float32)
    db.put("docs/r", DOC)
    for m in ("m0", "m1"):
        db.put(f"docs/{m}", DOC)
        db.link("docs/r", f"docs/{m}", "cites")
        # The middle node's vector must not be the one scored.
        db.put_vector(f"docs/{m}", "emb", rng.normal(size=8) * 100)
    for i, v in enumerate(X):
        db.put(f"docs/n{i}", json.dumps({"_collection": "docs", "i": i}))
        db.put_vector(f"docs/n{i}", "emb", v)
        db.link(f"docs/m{i % 2}", f"docs/n{i}", "cites")
    db.put("docs/bare", DOC)
    db.link("docs/m0", "docs/bare", "cites")
    q = rng.normal(size=8).tolist()
    hits = db.query(
        "SELECT c._key FROM MATCH (a:docs)-[:cites]->(b:docs)-[:cites]->(c:docs) WHERE a._key = 'r' "
        f"ORDER BY VECTOR_L1(c.emb, {fmt(q)}) DESC"
    )
    got = [json.loads(h.payload)["c._key"] for h in hits]
    expected = [f"n{i}" for i in np.argsort(-score_values("L1", X, q), kind="stable")]
    assert got == expected + ["bare"]


@pytest.fixture(scope="module")
def own_ids():
    """Nodes whose payloads carry an "_id" of their own, their slug (a put takes no other)."""
    rng = np.random.default_rng(8)
    X = rng.normal(size=(12, DIM)).astype(np.float32)
    db = DB()
    db.put("hubs/h", json.dumps({"_collection": "hubs"}))
    for i, v in enumerate(X):
        own = f"u/n{i}"
        db.put(f"u/n{i}", json.dumps({"_collection": "u", "_id": own, "i": i}))
        db.put_vector(f"u/n{i}", "emb", v)
        db.link("hubs/h", f"u/n{i}", "has")
    return db, X


@pytest.mark.parametrize(
    "var,sql",
    [
        ("a", "SELECT a._key AS k FROM MATCH (a:u)"),
        ("a", "SELECT a._key AS k, a.i AS i FROM MATCH (a:u)"),
        ("a", "SELECT a._key AS k FROM MATCH (a:u) WITH a MATCH (a)"),
        ("b", "SELECT b._key AS k FROM MATCH (a:u) WITH a AS b MATCH (b)"),
        ("c", "SELECT c._key AS k FROM MATCH (h:hubs) WITH h MATCH (h)-[:has]->(c:u)"),
        ("c", "SELECT c._key AS k, c.i AS i FROM MATCH (h:hubs)-[:has]->(c:u)"),
        ("c", "SELECT c._key AS k, c.i AS i, COUNT(*) AS n FROM MATCH (h:hubs)-[:has]->(c:u) GROUP BY c._key, c.i"),
    ],
)
def test_score_order_uses_the_rows_own_node_not_its_payload_id(own_ids, var, sql):
    db, X = own_ids
    q = [0.5, -1.0, 0.25, 2.0]
    hits = db.query(f"{sql} ORDER BY VECTOR_L2({var}.emb, {fmt(q)}) ASC")
    got = [json.loads(h.payload)["k"] for h in hits]
    assert got == [f"n{i}" for i in np.argsort(score_values("L2", X, q), kind="stable")]
