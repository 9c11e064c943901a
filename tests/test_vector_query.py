"""Vector queries checked against numpy: VECTOR_NEAR with and without an hnsw index, the
ORDER BY operators, the score functions, VECTOR columns through CREATE TABLE, INSERT,
UPDATE and SELECT, and the refusals of bad vectors."""
import json
import re

import numpy as np
import pytest

from quendal import DB

DIM = 16
N = 300


def cosine_distance(X, q):
    m = min(X.shape[1], len(q))
    X, q = X[:, :m].astype(np.float64), np.asarray(q[:m], dtype=np.float64)
    norms = np.linalg.norm(X, axis=1) * np.linalg.norm(q)
    sim = np.divide(X @ q, norms, out=np.zeros(len(X)), where=norms != 0)
    return 1.0 - np.clip(sim, -1.0, 1.0)


def distances(metric, X, q):
    """Each metric's distance over the common prefix; smaller is nearer."""
    m = min(X.shape[1], len(q))
    A, b = X[:, :m].astype(np.float64), np.asarray(q[:m], dtype=np.float64)
    if metric == "cosine":
        return cosine_distance(X, q)
    if metric == "l2":
        return ((A - b) ** 2).sum(axis=1)
    if metric == "dot":
        return -(A @ b)
    return np.abs(A - b).sum(axis=1)


def score_values(metric, X, q):
    """The score functions' values: cosine similarity, squared L2, dot product, L1."""
    d = distances(metric, X, q)
    return {"cosine": 1.0 - d, "l2": d, "dot": -d, "l1": d}[metric]


def top_k(d, k):
    return [int(i) for i in np.argsort(d, kind="stable")[:k]]


def keys(hits, name="_key"):
    return [json.loads(h.payload)[name] for h in hits]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return rng.standard_normal((N, DIM)).astype(np.float32)


@pytest.fixture
def docs(data):
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, emb VECTOR)")
    for i, v in enumerate(data):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "_key": str(i), "title": f"t{i}"}))
        db.put_vector(f"docs/{i}", "emb", v)
    # A node of another collection with a vector, and one in docs without a vector.
    db.put("other/x", json.dumps({"_collection": "other", "_key": "x"}))
    db.put_vector("other/x", "emb", data[0])
    db.put("docs/novec", json.dumps({"_collection": "docs", "_key": "novec", "title": "none"}))
    return db


QUERY = np.random.default_rng(11).standard_normal(DIM).astype(np.float32)


# ---------------------------------------------------------------- exact VECTOR_NEAR


@pytest.mark.parametrize("bind", ["list", "numpy", "numpy64", "strided", "literal"])
@pytest.mark.parametrize("k", [1, 10, 50])
def test_exact_vector_near_equals_numpy(docs, data, bind, k):
    args = {"list": [QUERY.tolist()], "numpy": [QUERY], "numpy64": [QUERY.astype(np.float64)],
            "strided": [np.repeat(QUERY, 2)[::2]], "literal": None}[bind]
    q = "$1" if args else "[" + ", ".join(repr(float(x)) for x in QUERY) + "]"
    expected = [str(i) for i in top_k(cosine_distance(data, QUERY), k)]
    # Opened by VECTOR_NEAR: the k nearest of the collection; other/x, a copy of vector 0
    # in another collection, takes no place among them.
    got = keys(docs.query(f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, {q}, {k})", args))
    assert got == expected
    # Over a working set: the ranking of its members alone.
    got_all = keys(docs.query(f"SELECT _key FROM ALL WHERE _collection = 'docs' AND VECTOR_NEAR(emb, {q}, {k})", args))
    assert got_all == expected


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 5)",
    "SELECT _key FROM docs ORDER BY emb <=> $1 LIMIT 5",
    "SELECT _key FROM ALL WHERE _collection = 'docs' AND VECTOR_NEAR(emb, $1, 5) ORDER BY emb <=> $1",
])
def test_one_prepared_vector_statement_answers_each_query_vector(docs, data, sql):
    stmt = docs.prepare(sql)
    rng = np.random.default_rng(5)
    # Queries as numpy rows of both float widths and as lists, each query several times
    # between the others: every run ranks by its own vector.
    queries = [rng.standard_normal(DIM).astype(np.float32) for _ in range(4)]
    queries += [data[9], rng.standard_normal(DIM)]
    # Every form ranks the collection's vectors alone: other/x, a copy of vector 0 in another
    # collection, takes no place among them.
    for q in queries * 3 + [q.tolist() for q in queries]:
        want = [str(i) for i in top_k(cosine_distance(data, np.asarray(q, dtype=np.float32)), 5)]
        got = keys(docs.query_prepared(stmt, [q]))
        assert got == want
        assert got == keys(docs.query(sql, [q]))


def test_exact_vector_near_over_a_working_set_ranks_only_its_members(docs, data):
    pick = [3, 17, 42, 99, 250]
    cond = " OR ".join(f"_key = '{i}'" for i in pick)
    got = keys(docs.query(f"SELECT _key FROM ALL WHERE ({cond}) AND VECTOR_NEAR(emb, $1, 3)", [QUERY.tolist()]))
    d = cosine_distance(data[pick], QUERY)
    assert got == [str(pick[i]) for i in top_k(d, 3)]


@pytest.mark.parametrize("source", ["docs", "ALL"])
def test_exact_answers_follow_writes_and_removal(docs, data, source):
    sql = f"SELECT _key FROM {source} WHERE VECTOR_NEAR(emb, $1, 1)"
    q = (-QUERY).tolist()
    before = keys(docs.query(sql, [q]))
    docs.put_vector("docs/7", "emb", -QUERY)
    assert keys(docs.query(sql, [q])) == ["7"]
    docs.trim_memory()
    assert keys(docs.query(sql, [q])) == ["7"]
    docs.remove("docs/7")
    assert keys(docs.query(sql, [q])) == before
    docs.execute("INSERT INTO docs (_key, emb) VALUES ('7', $1)", [data[7].tolist()])
    docs.execute("UPDATE docs SET emb = $1 WHERE _key = '7'", [(-QUERY).tolist()])
    assert keys(docs.query(sql, [q])) == ["7"]


def test_vector_near_k_zero_and_nothing_matching(docs):
    assert docs.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 0)", [QUERY.tolist()]) == []
    # An earlier filter that keeps nothing leaves nothing to rank.
    assert docs.query("SELECT _key FROM ALL WHERE _key = 'zzz' AND VECTOR_NEAR(emb, $1, 5)", [QUERY.tolist()]) == []


# ---------------------------------------------------------------- VECTOR_NEAR among the allowed rows


def test_vector_near_ranks_only_the_rows_of_its_collection_and_conditions():
    db = DB()
    # Three notes lie nearer the query than any article; two of the articles are German.
    for key, lang, v in [("a", "en", [0.6, 0.8]), ("b", "de", [0.8, 0.6]), ("c", "en", [0.0, 1.0]),
                         ("d", "de", [0.9, 0.5]), ("e", "en", [0.7, 0.7])]:
        db.put(f"articles/{key}", json.dumps({"_collection": "articles", "_key": key, "lang": lang}))
        db.put_vector(f"articles/{key}", "emb", v)
    for key, v in [("n1", [1.0, 0.0]), ("n2", [0.99, 0.02]), ("n3", [0.98, 0.03])]:
        db.put(f"notes/{key}", json.dumps({"_collection": "notes", "_key": key, "lang": "en"}))
        db.put_vector(f"notes/{key}", "emb", v)
    assert keys(db.query("SELECT _key FROM articles WHERE VECTOR_NEAR(emb, [0.99, 0.01], 3)")) == ["d", "b", "e"]
    assert keys(db.query("SELECT _key FROM articles WHERE lang = 'en' AND VECTOR_NEAR(emb, [0.99, 0.01], 3)")) == \
        ["e", "a", "c"]
    assert keys(db.query("SELECT _key FROM articles WHERE VECTOR_NEAR(emb, [0.99, 0.01], 3) AND lang = 'en'")) == \
        ["e", "a", "c"]


LABELS = 10


def labelled_digits(rng, n=1797, dim=64):
    """Digit-like images: per label a centre, each image its centre plus noise, pixels >= 0."""
    centres = rng.uniform(0, 16, (LABELS, dim))
    labels = rng.integers(0, LABELS, n)
    X = np.clip(centres[labels] + rng.normal(0, 4, (n, dim)), 0, 16).astype(np.float32)
    return X, labels


@pytest.fixture(scope="module")
def digits(tmp_path_factory):
    rng = np.random.default_rng(31)
    X, labels = labelled_digits(rng)
    Q = X[rng.integers(0, len(X), 4)] + rng.normal(0, 1, (4, X.shape[1])).astype(np.float32)
    paths = {}
    for index in (False, True):
        path = str(tmp_path_factory.mktemp("digits") / "db")
        db = DB(path)
        for i, (x, label) in enumerate(zip(X, labels)):
            db.put(f"digits/{i}", json.dumps({"_collection": "digits", "_key": str(i), "label": int(label)}))
            db.put_vector(f"digits/{i}", "px", x)
        # Another collection's images sit right at the queries: the nearest of the field.
        for j, q in enumerate(Q):
            for c in range(3):
                db.put(f"copies/{j}_{c}", json.dumps({"_collection": "copies", "_key": f"{j}_{c}", "label": 3}))
                db.put_vector(f"copies/{j}_{c}", "px", q * (1 + 0.001 * c))
        if index:
            db.execute("CREATE INDEX ON digits USING hnsw (px)")
        db.compact()
        db.close()
        paths[index] = path
    return paths, X, labels, Q


FILTERED = [
    ("", lambda lab: np.ones(len(lab), bool), 5),
    ("label = 3 AND", lambda lab: lab == 3, 5),
    ("label = 3 AND", lambda lab: lab == 3, 200),
    ("label IN (1, 7) AND", lambda lab: (lab == 1) | (lab == 7), 12),
    ("(label = 0 OR label >= 8) AND", lambda lab: (lab == 0) | (lab >= 8), 7),
    ("NOT label = 2 AND", lambda lab: lab != 2, 9),
]


def open_digits(path, how):
    return {"live": DB, "paged": DB.open_paged, "read_only": DB.open_read_only}[how](path)


@pytest.mark.parametrize("how", ["live", "paged", "read_only"])
@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
def test_filtered_vector_near_equals_exact_ranking_of_the_allowed_rows(digits, how, index):
    paths, X, labels, Q = digits
    with open_digits(paths[index], how) as db:
        # A breadth beyond the field's size makes a graph search exhaustive, so every answer
        # is exact and equals numpy's.
        db.set_hnsw_ef_search(4000)
        for where, allowed, k in FILTERED:
            rows = np.flatnonzero(allowed(labels))
            for q in Q:
                want = [str(rows[i]) for i in top_k(cosine_distance(X[rows], q), k)]
                got = keys(db.query(f"SELECT _key FROM digits WHERE {where} VECTOR_NEAR(px, $1, {k})", [q]))
                assert got == want, where
        # The same conditions after VECTOR_NEAR, and over a working set of ALL.
        rows = np.flatnonzero(labels == 3)
        want = [str(rows[i]) for i in top_k(cosine_distance(X[rows], Q[0]), 5)]
        for sql in ("SELECT _key FROM digits WHERE VECTOR_NEAR(px, $1, 5) AND label = 3",
                    "SELECT _key FROM ALL WHERE VECTOR_NEAR(px, $1, 5) AND _collection = 'digits' AND label = 3"):
            assert keys(db.query(sql, [Q[0]])) == want, sql


def test_filtered_graph_search_keeps_its_recall(big):
    # Half the collection allowed, in a graph of 10,000: the answers keep the recall of
    # the unfiltered search.
    db, X, Q = big
    found = 0
    for q in Q[:30]:
        got = keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10) AND n = 1", [q]))
        assert len(got) == 10 and all(int(k) % 2 == 1 for k in got)
        odd = np.arange(1, len(X), 2)
        found += len({int(k) for k in got} & {int(odd[i]) for i in top_k(cosine_distance(X[odd], q), 10)})
    assert found / 300 >= 0.9


# ---------------------------------------------------------------- hnsw VECTOR_NEAR


# Every way a payload can name its collection, or fail to: the filter that follows a
# vector search keeps exactly the nodes whose stored `_collection` is "docs".
COLLECTION_PAYLOADS = {
    "docs/plain": '{"_collection":"docs","_key":"plain"}',
    "docs/elsewhere": '{"_collection":"other","_key":"elsewhere"}',
    "other/named": '{"_collection":"docs","_key":"named"}',
    "docs/escaped": '{"_collection":"d\\u006fcs","_key":"escaped"}',
    "docs/absent": '{"_key":"absent"}',
    "docs/moved": '{"_collection":"docs","_key":"moved"}',
    "docs/back": '{"_collection":"other","_key":"back"}',
}


@pytest.mark.parametrize("index", [False, True])
@pytest.mark.parametrize("open_as", ["live", "reopened", "paged"])
def test_vector_near_keeps_the_nodes_whose_payload_names_the_collection(tmp_path, index, open_as):
    path = str(tmp_path / "db")
    db = DB(path)
    for i, (slug, text) in enumerate(COLLECTION_PAYLOADS.items()):
        db.put(slug, text)
        db.put_vector(slug, "emb", [1.0, float(i)])
    db.put("docs/moved", '{"_collection":"other","_key":"moved"}')
    db.put("docs/back", '{"_collection":"docs","_key":"back"}')
    if index:
        db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    if open_as != "live":
        db.compact()
        db.close()
        db = DB(path) if open_as == "reopened" else DB.open_paged(path)
    want = sorted(json.loads(db.get(slug))["_key"] for slug in COLLECTION_PAYLOADS
                  if json.loads(db.get(slug)).get("_collection") == "docs")
    assert want == ["back", "escaped", "named", "plain"]
    stmt = db.prepare("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 20)")
    for _ in range(2):
        assert sorted(keys(db.query_prepared(stmt, [[1.0, 0.0]]))) == want
    assert sorted(keys(db.query("SELECT _key FROM ALL WHERE _collection = 'docs'"))) == want


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(3)
    centers = rng.standard_normal((50, 32)).astype(np.float32)
    X = (centers[rng.integers(0, 50, 10_000)] + 0.4 * rng.standard_normal((10_000, 32))).astype(np.float32)
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, emb VECTOR)")
    for i, v in enumerate(X):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "_key": str(i), "n": i % 2}))
        db.put_vector(f"docs/{i}", "emb", v)
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    Q = (centers[rng.integers(0, 50, 100)] + 0.4 * rng.standard_normal((100, 32))).astype(np.float32)
    return db, X, Q


def recall(db, X, Q):
    found = 0
    for q in Q:
        got = {int(k) for k in keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)", [q]))}
        found += len(got & set(top_k(cosine_distance(X, q), 10)))
    return found / (10 * len(Q))


def test_hnsw_recall_at_default_breadth(big):
    db, X, Q = big
    assert recall(db, X, Q) >= 0.95


def test_hnsw_breadth_setting_takes_effect(big):
    db, X, Q = big
    try:
        db.set_hnsw_ef_search(400)
        wide = recall(db, X, Q[:20])
        db.set_hnsw_ef_search(1)
        narrow = recall(db, X, Q[:20])
    finally:
        db.set_hnsw_ef_search(None)
    assert wide >= 0.99
    assert narrow < wide


def test_hnsw_answers_follow_writes_and_removal(big):
    db, X, Q = big
    q = Q[0]
    first = keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 1)", [q]))[0]
    db.remove(f"docs/{first}")
    try:
        assert first not in keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)", [q]))
        # A statement's vector reaches the graph at once.
        db.execute("INSERT INTO docs (_key, emb) VALUES ('new', $1)", [(q * 2).tolist()])
        assert keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 1)", [q])) == ["new"]
    finally:
        db.remove("docs/new")
        db.put(f"docs/{first}", json.dumps({"_collection": "docs", "_key": first}))
        db.put_vector(f"docs/{first}", "emb", X[int(first)])


# ---------------------------------------------------------------- ORDER BY operators


@pytest.mark.parametrize("kind", ["INTEGER", "TEXT", "GEO", "JSON", "REAL"])
@pytest.mark.parametrize("open_as", ["memory", "path"])
def test_put_vector_is_refused_for_a_declared_column_of_another_type(tmp_path, kind, open_as):
    db = DB() if open_as == "memory" else DB(str(tmp_path / "db"))
    db.execute(f"CREATE TABLE t (n {kind}, e VECTOR)")
    db.execute("INSERT INTO t (_key) VALUES ('a')")
    with pytest.raises(Exception, match=f"put_vector: field 'n' of table 't' is declared {kind}"):
        db.put_vector("t/a", "n", [1.0, 2.0])
    assert db.get_vector("t/a", "n") is None
    # A nearness over that column would read no vector on any row: refused naming it.
    with pytest.raises(OSError, match=f"VECTOR_NEAR\\(n, ...\\) is not supported: column 'n' is {kind}"):
        db.query("SELECT _key FROM t WHERE VECTOR_NEAR(n, [1, 2], 1)")
    # A VECTOR column and a field the table does not declare still take one.
    db.put_vector("t/a", "e", [1.0, 2.0])
    db.put_vector("t/a", "loose", [3.0, 4.0])
    assert (db.get_vector("t/a", "e"), db.get_vector("t/a", "loose")) == ([1.0, 2.0], [3.0, 4.0])


@pytest.mark.parametrize("op, metric", [("<=>", "cosine"), ("<->", "l2"), ("<#>", "dot"), ("<+>", "l1")])
def test_order_by_operator_equals_numpy(docs, data, op, metric):
    got = keys(docs.query(f"SELECT _key FROM docs ORDER BY emb {op} $1 LIMIT 10", [QUERY.tolist()]))
    assert got == [str(i) for i in top_k(distances(metric, data, QUERY), 10)]


@pytest.mark.parametrize("op", ["<=>", "<->", "<#>", "<+>"])
def test_order_by_operator_puts_nodes_without_a_vector_last(docs, op):
    got = keys(docs.query(f"SELECT _key FROM docs ORDER BY emb {op} $1", [QUERY.tolist()]))
    assert len(got) == N + 1
    assert got[-1] == "novec"


# ---------------------------------------------------------------- score functions

FUNCTIONS = [("VECTOR_COSINE", "cosine"), ("VECTOR_L2", "l2"), ("VECTOR_DOT", "dot"), ("VECTOR_L1", "l1")]


@pytest.mark.parametrize("fn, metric", FUNCTIONS)
@pytest.mark.parametrize("seed", [DIM, 3, DIM + 5])
def test_score_function_values_equal_numpy(docs, data, fn, metric, seed):
    q = np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)
    rows = [json.loads(h.payload) for h in docs.query(f"SELECT _key, {fn}(emb, $1) AS s FROM docs", [q.tolist()])]
    got = {r["_key"]: r["s"] for r in rows}
    expected = score_values(metric, data, q)
    for i in range(N):
        assert got[str(i)] == pytest.approx(expected[i], rel=1e-4, abs=1e-4)
    # A node without a vector has no value to compare: its score is null.
    assert got["novec"] is None


@pytest.mark.parametrize("fn, metric", FUNCTIONS)
def test_score_function_order_desc_equals_numpy(docs, data, fn, metric):
    rows = docs.query(f"SELECT _key, {fn}(emb, $1) AS s FROM docs ORDER BY s DESC LIMIT 5", [QUERY.tolist()])
    expected = score_values(metric, data, QUERY)
    assert keys(rows) == [str(i) for i in np.argsort(-expected, kind="stable")[:5]]


def test_zero_vectors_score_by_their_definitions():
    db = DB()
    for key, v in [("z", [0.0, 0.0]), ("a", [3.0, 4.0])]:
        db.put(f"v/{key}", json.dumps({"_collection": "v", "_key": key}))
        db.put_vector(f"v/{key}", "emb", v)
    sql = ("SELECT _key, VECTOR_COSINE(emb, [0, 0]) AS c0, VECTOR_COSINE(emb, [3, 4]) AS c, "
           "VECTOR_L2(emb, [0, 0]) AS l2, VECTOR_DOT(emb, [1, 2]) AS dot, VECTOR_L1(emb, [0, 0]) AS l1 FROM v")
    rows = {r["_key"]: r for r in (json.loads(h.payload) for h in db.query(sql))}
    # A cosine with a zero vector, stored or queried, has no value; the other measures do.
    assert rows["z"] == {"_key": "z", "c0": None, "c": None, "l2": 0.0, "dot": 0.0, "l1": 0.0}
    assert rows["a"] == {"_key": "a", "c0": None, "c": pytest.approx(1.0), "l2": 25.0, "dot": 11.0, "l1": 7.0}
    # So a zero query vector has no cosine neighbours.
    assert keys(db.query("SELECT _key FROM ALL WHERE VECTOR_NEAR(emb, [0, 0], 2)")) == []


def test_two_leaves_with_different_query_vectors_get_their_own_values(docs, data):
    q1, q2 = data[5], data[6]
    sql = "SELECT _key, VECTOR_L2(emb, $1) AS a, VECTOR_L2(emb, $2) AS b, VECTOR_L2(emb, $1) - VECTOR_L2(emb, $2) AS d FROM docs"
    rows = {r["_key"]: r for r in (json.loads(h.payload) for h in docs.query(sql, [q1.tolist(), q2.tolist()]))}
    assert rows["5"]["a"] == 0.0 and rows["5"]["b"] > 0
    assert rows["6"]["b"] == 0.0 and rows["6"]["a"] > 0
    ea, eb = score_values("l2", data, q1), score_values("l2", data, q2)
    for i in (0, 5, 6, 100):
        assert rows[str(i)]["d"] == pytest.approx(ea[i] - eb[i], rel=1e-4, abs=1e-3)
    # The same in an ORDER BY expression: nearest to q1 and farthest from q2 first.
    got = keys(docs.query("SELECT _key FROM docs ORDER BY VECTOR_L2(emb, $1) - VECTOR_L2(emb, $2) ASC LIMIT 3",
                          [q1.tolist(), q2.tolist()]))
    assert got == [str(i) for i in np.argsort(ea - eb, kind="stable")[:3]]


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("fn", ["VECTOR_L2", "VECTOR_COSINE", "VECTOR_DOT", "VECTOR_L1"])
def test_order_by_one_vector_leaf_puts_nodes_without_a_vector_last(docs, fn, direction):
    got = keys(docs.query(f"SELECT _key FROM docs ORDER BY {fn}(emb, $1) {direction}", [QUERY.tolist()]))
    assert len(got) == N + 1 and got[-1] == "novec"
    alias = keys(docs.query(f"SELECT _key, {fn}(emb, $1) AS s FROM docs ORDER BY s {direction}", [QUERY.tolist()]))
    assert alias[-1] == "novec"


def test_order_by_l2_ascending_nearest_first(docs, data):
    got = keys(docs.query("SELECT _key FROM docs ORDER BY VECTOR_L2(emb, $1) ASC LIMIT 5", [QUERY.tolist()]))
    assert got == [str(i) for i in top_k(distances("l2", data, QUERY), 5)]


# ---------------------------------------------------------------- VECTOR columns


@pytest.fixture
def table():
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, emb VECTOR)")
    return db


def test_vector_column_insert_update_select(table):
    table.execute("INSERT INTO docs (_key, title, emb) VALUES ('a', 'A', [0.5, 0.25])")
    table.execute("INSERT INTO docs (_key, title, emb) VALUES ('b', 'B', [1, 0]), ('c', 'C', [0, 1])")
    assert table.get_vector("docs/a", "emb") == [0.5, 0.25]
    assert table.execute("UPDATE docs SET emb = [0.1, 0.2] WHERE _key = 'b'") == 1
    assert table.get_vector("docs/b", "emb") == pytest.approx([0.1, 0.2])
    rows = {r["_key"]: r for r in (json.loads(h.payload) for h in table.query("SELECT _key, title, emb FROM docs"))}
    assert rows["a"] == {"_key": "a", "title": "A", "emb": [0.5, 0.25]}
    assert rows["b"]["emb"] == pytest.approx([0.1, 0.2])
    # The payload does not hold the vector; the whole row shows it.
    whole = json.loads(table.query("SELECT * FROM docs WHERE _key = 'c'")[0].payload)
    assert whole["emb"] == [0.0, 1.0]
    # Under an alias the column shows under the alias.
    aliased = [json.loads(h.payload) for h in table.query("SELECT _key, emb AS e FROM docs WHERE _key = 'a'")]
    assert aliased == [{"_key": "a", "e": [0.5, 0.25]}]
    # A query opened by VECTOR_NEAR shows the column too.
    near = [json.loads(h.payload) for h in table.query("SELECT _key, emb FROM docs WHERE VECTOR_NEAR(emb, [1, 0], 1)")]
    assert near == [{"_key": "a", "emb": [0.5, 0.25]}]


@pytest.fixture
def two_x():
    db = DB()
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, name TEXT, emb VECTOR)")
    db.execute("INSERT INTO docs (_key, name, emb) VALUES ('a', 'x', [0.5, 1.5]), ('b', 'x', [2, 3])")
    return db


A, B = [0.5, 1.5], [2.0, 3.0]


@pytest.mark.parametrize("sql, want", [
    # Rows that differ only by a vector are different rows; DISTINCT before paging too.
    ("SELECT DISTINCT name, emb FROM docs", [{"name": "x", "emb": A}, {"name": "x", "emb": B}]),
    ("SELECT DISTINCT name, emb FROM docs LIMIT 2", [{"name": "x", "emb": A}, {"name": "x", "emb": B}]),
    ("SELECT DISTINCT name, emb FROM docs OFFSET 1", [{"name": "x", "emb": B}]),
    ("SELECT DISTINCT emb AS e FROM docs", [{"e": A}, {"e": B}]),
    ("SELECT DISTINCT name FROM docs", [{"name": "x"}]),
    # Under an alias the vector shows under the alias, beside the column under its own name.
    ("SELECT emb AS e FROM docs", [{"e": A}, {"e": B}]),
    ("SELECT _key, emb AS e, emb FROM docs ORDER BY _key DESC", [{"_key": "b", "e": B, "emb": B},
                                                                  {"_key": "a", "e": A, "emb": A}]),
])
@pytest.mark.parametrize("how", ["query", "prepared"])
def test_vector_columns_show_under_aliases_and_count_in_distinct(two_x, sql, want, how):
    hits = two_x.query(sql) if how == "query" else two_x.query_prepared(two_x.prepare(sql), [])
    assert [json.loads(h.payload) for h in hits] == want


def test_a_view_keeps_a_vector_column_under_its_alias(two_x):
    assert two_x.execute("CREATE MATERIALIZED VIEW v AS SELECT _key, emb AS e FROM docs") == 2
    assert [json.loads(h.payload) for h in two_x.query("SELECT _key, e FROM v ORDER BY _key")] == [
        {"_key": "a", "e": A}, {"_key": "b", "e": B}]


def test_indexed_vector_column_through_statements(table):
    table.execute("CREATE INDEX ON docs USING hnsw (emb)")
    table.execute("INSERT INTO docs (_key, emb) VALUES ('a', [1, 0]), ('b', [0, 1]), ('c', [0.7, 0.7])")
    assert keys(table.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 0.1], 2)")) == ["a", "c"]
    table.execute("UPDATE docs SET emb = [-1, 0] WHERE _key = 'a'")
    assert keys(table.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 0.1], 1)")) == ["c"]


# ---------------------------------------------------------------- bad input

ONE_MILLION_AND_ONE = 1_000_001


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, ['a', 1], 3)", None, "number or ]"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [["a", 1.0]], r"parameter"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", ["text"], r"array of numbers"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [[1.0, float("nan")]], r"NaN or infinite"),
    # A finite number beyond a 32-bit float is named as the literal's refusal names it.
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [[1.0, 1e39]],
     r"^parameter \$1: vector component 1000+ does not fit a 32-bit float$"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [np.array([1.0, np.nan], dtype=np.float32)],
     r"NaN or infinite"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [np.array([1.0, -1e39])],
     r"^parameter \$1: vector component -1000+ does not fit a 32-bit float$"),
    ("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [np.ones((2, 2), dtype=np.float32)], r"parameter must be"),
    (f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 2], {ONE_MILLION_AND_ONE})", None, r"k too large \(> 1000000\)"),
    ("SELECT _key FROM docs ORDER BY emb <-> [1, 1e40]", None,
     "does not fit a 32-bit float"),
    ("SELECT VECTOR_L2(emb, ['x']) AS s FROM docs", None, "number or ]"),
])
def test_bad_query_vectors_are_refused(docs, sql, params, message):
    with pytest.raises((OSError, TypeError), match=message):
        docs.query(sql, params) if params is not None else docs.query(sql)
    if params is not None:
        # Prepared, NumPy vectors take a road of their own into the query vector.
        stmt = docs.prepare(sql)
        docs.query_prepared(stmt, [np.ones(DIM, dtype=np.float32)])
        with pytest.raises((OSError, TypeError), match=message):
            docs.query_prepared(stmt, params)


@pytest.mark.parametrize("length", [0, 2, DIM - 1, DIM + 1, 100_000])
@pytest.mark.parametrize("sql", [
    "SELECT _key FROM ALL WHERE _collection = 'docs' AND VECTOR_NEAR(emb, $1, 5)",
    "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 5)",
    "SELECT _key FROM docs WHERE n = 1 OR VECTOR_NEAR(emb, $1, 5)",
    "SELECT _key FROM docs WHERE NOT VECTOR_NEAR(emb, $1, 5)",
    "SELECT _key FROM docs ORDER BY emb <-> $1 LIMIT 5",
    "SELECT _key FROM docs ORDER BY emb <=> $1",
    "SELECT _key FROM docs ORDER BY VECTOR_L2(emb, $1) + VECTOR_DOT(emb, $1)",
    "SELECT _key, VECTOR_COSINE(emb, $1) AS s FROM docs",
    "SELECT _key FROM docs WHERE _key = '3' AND VECTOR_NEAR(emb, $1, 1)",
])
def test_a_query_vector_of_another_length_is_refused(docs, sql, length):
    q = np.resize(QUERY, length).astype(np.float32)
    message = re.escape(f"vector field 'emb' holds vectors of length {DIM}; a query vector of length {length} "
                        "cannot be compared with them")
    with pytest.raises(OSError, match=message):
        docs.query(sql, [q])
    with pytest.raises(OSError, match=message):
        docs.query_prepared(docs.prepare(sql), [q.tolist()])
    if sql.startswith("SELECT _key FROM docs WHERE"):
        where = sql.split(" WHERE ", 1)[1]
        for statement in (f"DELETE FROM docs WHERE {where}", f"UPDATE docs SET seen = 1 WHERE {where}"):
            with pytest.raises(OSError, match=message):
                docs.execute(statement, [q])
        assert len(docs.query("SELECT _key FROM docs WHERE seen = 1")) == 0


@pytest.mark.parametrize("sql, message", [
    ("INSERT INTO docs (_key, emb) VALUES ('a', [1, 2]), ('b', [1, 2, 3])",
     "vector field 'emb' holds vectors of length 2; a vector of length 3 does not fit"),
    ("INSERT INTO docs (_key, emb) VALUES ('a', [1, 1e40])",
     "does not fit a 32-bit float"),
    ("INSERT INTO docs (_key, emb) VALUES ('a', $1)", "NaN or infinite"),
])
def test_bad_vectors_in_insert_store_nothing(table, sql, message):
    with pytest.raises(OSError, match=message):
        table.execute(sql, [[1.0, float("inf")]]) if "$1" in sql else table.execute(sql)
    assert table.query("SELECT * FROM docs") == []
    assert table.get_vector("docs/a", "emb") is None


def test_statement_vectors_of_another_length_than_the_field_are_refused(table):
    table.execute("INSERT INTO docs (_key, title, emb) VALUES ('a', 'A', [1, 2]), ('c', 'C', [3, 4])")
    long = "[" + ", ".join(["0.5"] * 100_000) + "]"
    for sql in (f"INSERT INTO docs (_key, title, emb) VALUES ('b', 'B', {long})",
                "UPDATE docs SET emb = [1, 2, 3] WHERE _key = 'a'",
                "UPDATE docs SET title = 'changed', emb = [1] WHERE _key = 'a'"):
        with pytest.raises(OSError, match=r"vector field 'emb' holds vectors of length 2; a vector of length \d+ does not fit"):
            table.execute(sql)
    assert table.get_vector("docs/a", "emb") == [1.0, 2.0]
    assert sorted(json.loads(h.payload)["title"] for h in table.query("SELECT title FROM docs")) == ["A", "C"]


def test_an_empty_vector_is_no_neighbour_and_sorts_last():
    db = DB()
    # `emb` stays undeclared: a VECTOR column takes no empty vector.
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY)")
    for key, v in [("a", [1, 0]), ("b", [-1, 0]), ("e", [])]:
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key}))
        db.put_vector(f"docs/{key}", "emb", v)
    # An empty vector has no distance to the query: no neighbour, and last in an order by one.
    for sql in ("SELECT _key FROM ALL WHERE VECTOR_NEAR(emb, [1, 0], 3)",
                "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 0], 3)",
                "SELECT _key FROM ALL WHERE _collection = 'docs' AND VECTOR_NEAR(emb, [1, 0], 3)"):
        assert keys(db.query(sql)) == ["a", "b"], sql
    assert keys(db.query("SELECT _key FROM docs ORDER BY emb <=> [1, 0]")) == ["a", "b", "e"]
    assert db.get_vector("docs/e", "emb") == []


def test_statement_vectors_follow_the_transaction(table):
    table.execute("BEGIN")
    table.execute("INSERT INTO docs (_key, emb) VALUES ('t', [0.5, 0.5])")
    table.execute("ROLLBACK")
    assert table.get_vector("docs/t", "emb") is None
    table.execute("BEGIN")
    table.execute("INSERT INTO docs (_key, emb) VALUES ('t', [0.5, 0.5])")
    table.execute("COMMIT")
    assert table.get_vector("docs/t", "emb") == [0.5, 0.5]
    assert keys(table.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, [1, 1], 1)")) == ["t"]


@pytest.mark.parametrize("op, metric", [("<=>", "cosine"), ("<->", "l2"), ("<#>", "dot"), ("<+>", "l1")])
def test_order_by_operator_over_a_few_nodes(docs, data, op, metric):
    pick = [4, 40, 140, 240]
    cond = " OR ".join(f"_key = '{k}'" for k in [*map(str, pick), "novec"])
    got = keys(docs.query(f"SELECT _key FROM docs WHERE {cond} ORDER BY emb {op} $1", [QUERY.tolist()]))
    d = distances(metric, data[pick], QUERY)
    assert got == [str(pick[i]) for i in top_k(d, len(pick))] + ["novec"]


@pytest.mark.parametrize("write", ["put_vector", "insert", "update"])
@pytest.mark.parametrize("open_as", ["live", "reopened"])
def test_hnsw_gives_k_rows_after_vectors_are_written_again(tmp_path, write, open_as):
    # Each vector rewritten five times: a rewrite once linked the node to itself alone, so a
    # search that reached it (or began there, at the entry point) found one row.
    rng = np.random.default_rng(1)
    path = str(tmp_path / "db")
    db = DB(path)
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    for i in range(300):
        db.put(f"docs/{i}", json.dumps({"_collection": "docs", "_key": str(i)}))
    for _ in range(5):
        for i in range(300):
            v = rng.standard_normal(8).astype(np.float32)
            if write == "put_vector":
                db.put_vector(f"docs/{i}", "emb", v)
            elif write == "insert":
                db.execute("INSERT INTO docs (_key, emb) VALUES ($1, $2)", [str(i), v.tolist()])
            else:
                db.execute("UPDATE docs SET emb = $1 WHERE _key = $2", [v.tolist(), str(i)])
    if open_as == "reopened":
        db.compact()
        db.close()
        db = DB(path)
    short = [len(rows) for rows in (db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)",
                                             [rng.standard_normal(8).astype(np.float32)])
                                    for _ in range(200)) if len(rows) != 10]
    assert short == []
    db.close()


@pytest.mark.parametrize("build", ["insert", "batch"])
def test_hnsw_finds_the_nearest_among_many_copies_of_one_vector(build):
    # Copies linked only to each other (no copy beat another at distance 0), a cluster that
    # searches entering it never left: the answer shared 0 of the exact 10 on some queries.
    rng = np.random.default_rng(0)
    X = np.array([np.ones(8) if i % 2 == 0 else rng.standard_normal(8) for i in range(300)], dtype=np.float32)
    db = DB()
    if build == "insert":
        db.execute("CREATE INDEX ON d USING hnsw (emb)")
    for i, v in enumerate(X):
        db.put(f"d/{i}", json.dumps({"_collection": "d"}))
        db.put_vector(f"d/{i}", "emb", v)
    if build == "batch":
        db.execute("CREATE INDEX ON d USING hnsw (emb)")
    Q = np.random.default_rng(1).standard_normal((100, 8)).astype(np.float32)
    for q in Q:
        d = cosine_distance(X, q)
        bound = np.sort(d)[9] + 1e-6
        got = [int(k) for k in keys(db.query("SELECT _key FROM d WHERE VECTOR_NEAR(emb, $1, 10)", [q]))]
        assert sum(d[k] <= bound for k in got) >= 9
