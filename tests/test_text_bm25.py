"""BM25 indexes: ranked search from Python and SQL, kept equal to a fresh build after writes."""

import json
import math
import random
import re
import struct

import pytest

from quendal import DB

WORDS = ["graph", "database", "query", "index", "node", "edge", "vector", "search", "text", "rank",
         "fox", "dog", "lazy", "quick", "brown", "the", "alpha", "beta", "gamma", "delta"]


def put(db, slug, **members):
    coll, key = slug.split("/", 1)
    db.put(slug, json.dumps({"_collection": coll, "_key": key, **members}))


def tokens(text):
    # The engine's tokenizer on ASCII text: lower-case, runs of letters and digits, any length.
    return [t for t in re.split(r"[^a-z0-9]+", text.lower()) if t]


def okapi(docs, query):
    """Plain Okapi BM25 (k1 1.2, b 0.75, idf with +1 inside the log) over slug -> text."""
    toks = {slug: tokens(text) for slug, text in docs.items()}
    n = len(toks)
    if n == 0:
        return {}
    avgdl = sum(len(t) for t in toks.values()) / n
    seen, terms = set(), []
    for t in tokens(query):
        if t not in seen:
            seen.add(t)
            terms.append(t)
    scores = {}
    for term in terms:
        df = sum(1 for t in toks.values() if term in t)
        if df == 0:
            continue
        idf = max(0.0, math.log(((n - df) + 0.5) / (df + 0.5) + 1.0))
        for slug, t in toks.items():
            tf = t.count(term)
            if tf:
                dl = len(t)
                c = ((tf * 2.2) * idf) / (((0.75 * dl) / avgdl + 0.25) * 1.2 + tf)
                scores[slug] = scores.get(slug, 0.0) + c
    return scores


def all_hits(db, field, query):
    return dict(db.bm25_search(field, query, 1 << 30))


def assert_no_bm25_index(db, field):
    """bm25_search over `field` is refused for want of its index, as SQL's BM25 is."""
    with pytest.raises(OSError, match=rf"needs a bm25 index on {field}: create it with CREATE INDEX ON t "
                                      rf"USING bm25 \({field}\), t being any table whose rows hold {field} "
                                      rf"\(one index serves {field} in every table\)$"):
        db.bm25_search(field, "graph", 10)


def assert_scores(got, want):
    assert set(got) == set(want)
    for slug, score in want.items():
        assert got[slug] == pytest.approx(score, rel=1e-12, abs=1e-15), slug


def fresh_copy(db, field="body"):
    """A new DB holding the same nodes, indexed once at the end."""
    other = DB()
    for slug in db.all_slugs():
        other.put(slug, db.get(slug))
    other.execute(f"CREATE INDEX b ON docs USING bm25 ({field})")
    return other


def texts(db, field="body"):
    out = {}
    for slug in db.all_slugs():
        v = json.loads(db.get(slug)).get(field)
        if isinstance(v, str):
            out[slug] = v
    return out


QUERIES = ["graph", "graph database", "the fox", "quick dog", "node edge vector", "zzz", "", "a bc"]


def assert_like_fresh(db):
    fresh = fresh_copy(db)
    ref = texts(db)
    for q in QUERIES:
        got = all_hits(db, "body", q)
        assert_scores(got, okapi(ref, q))
        assert_scores(got, all_hits(fresh, "body", q))
        assert db.bm25_search("body", q, 1 << 30) == fresh.bm25_search("body", q, 1 << 30)
    fresh.close()


@pytest.fixture
def example(db):
    put(db, "docs/1", body="The quick brown fox")
    put(db, "docs/2", body="The lazy dog")
    put(db, "docs/3", body="fox fox fox")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    return db


@pytest.fixture
def corpus(db):
    rnd = random.Random(7)
    for i in range(60):
        put(db, f"docs/d{i}", body=" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 12))), n=i)
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    return db


# ---------------------------------------------------------------- scores


@pytest.mark.parametrize(
    "query, want",
    [
        ("fox", [("docs/3", 0.754750), ("docs/1", 0.434457)]),
        ("Fox FOX fox", [("docs/3", 0.754750), ("docs/1", 0.434457)]),
        ("the fox", [("docs/1", 0.868914), ("docs/3", 0.754750), ("docs/2", 0.490051)]),
        ("quick dog", [("docs/2", 1.022666), ("docs/1", 0.906649)]),
        ("cat", []),
        ("a bc", []),
        ("", []),
    ],
)
def test_worked_example(example, query, want):
    got = example.bm25_search("body", query, 10)
    assert [s for s, _ in got] == [s for s, _ in want]
    for (_, score), (_, digits) in zip(got, want):
        assert round(score, 6) == digits
    # To the last digit: the same formula in the same order of operations.
    ref = okapi({"docs/1": "The quick brown fox", "docs/2": "The lazy dog", "docs/3": "fox fox fox"}, query)
    assert dict(got) == ref


def test_scores_equal_plain_okapi(corpus):
    ref = texts(corpus)
    for q in QUERIES + ["alpha beta gamma delta", "rank rank text"]:
        assert_scores(all_hits(corpus, "body", q), okapi(ref, q))


def test_search_order_and_top_k(corpus):
    full = corpus.bm25_search("body", "graph database", 1000)
    assert len(full) == len(okapi(texts(corpus), "graph database")) > 5
    assert [s for _, s in full] == sorted((s for _, s in full), reverse=True)
    assert corpus.bm25_search("body", "graph database", 0) == []
    assert corpus.bm25_search("body", "graph database", 3) == full[:3]
    assert corpus.bm25_search("body", "graph database", len(full) + 50) == full
    # A field without a bm25 index is refused, as SQL refuses BM25 over it.
    with pytest.raises(OSError, match=r"^bm25_search\(title, \.\.\.\) needs a bm25 index on title: create it "
                                      r"with CREATE INDEX ON t USING bm25 \(title\), t being any table whose rows "
                                      r"hold title \(one index serves title in every table\)$"):
        corpus.bm25_search("title", "graph", 10)


# An empty field name on each road that names a bm25 field.
EMPTY_FIELD_ROADS = {
    "bm25_search": lambda db: db.bm25_search("", "fox", 3),
    "where": lambda db: db.query("""SELECT body FROM docs WHERE BM25("", 'fox') > 0"""),
    "order_by": lambda db: db.query("""SELECT body FROM docs ORDER BY BM25("", 'fox') DESC LIMIT 2"""),
    "score_column": lambda db: db.query("""SELECT body, BM25("", 'fox') AS s FROM docs"""),
    "match": lambda db: db.query("""SELECT a.body FROM MATCH (a:docs) WHERE BM25(a."", 'fox') > 0"""),
}


@pytest.mark.parametrize("road", EMPTY_FIELD_ROADS)
def test_an_empty_field_name_is_named_as_such(example, road):
    # It asked to create `USING bm25 ()`, an index over no field.
    with pytest.raises(OSError, match=r"\('', \.\.\.\): the field name is empty; name the member a bm25 index "
                                      r"is built on$"):
        EMPTY_FIELD_ROADS[road](example)


def test_search_arguments(corpus):
    with pytest.raises(OverflowError):
        corpus.bm25_search("body", "graph", -1)
    with pytest.raises(TypeError):
        corpus.bm25_search("body", 5, 10)
    with pytest.raises(TypeError):
        corpus.bm25_search("body", "graph")
    assert corpus.bm25_search(field="body", query="graph", top_k=1) == corpus.bm25_search("body", "graph", 1)


def test_search_on_closed_db(closed_db):
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.bm25_search("body", "graph", 10)


def test_index_covers_every_collection_and_only_strings(db):
    put(db, "docs/1", body="graph graph")
    put(db, "notes/1", body="graph database")
    put(db, "docs/2", body=["graph"])
    put(db, "docs/3", body=7)
    put(db, "docs/4", body={"t": "graph"})
    put(db, "docs/5", title="graph")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    got = all_hits(db, "body", "graph")
    assert_scores(got, okapi({"docs/1": "graph graph", "notes/1": "graph database"}, "graph"))


# ---------------------------------------------------------------- upkeep equals a fresh build


def test_single_writes_keep_the_index_equal_to_a_fresh_build(corpus):
    rnd = random.Random(11)
    for step in range(120):
        i = rnd.randrange(80)
        slug = f"docs/d{i}"
        roll = rnd.random()
        if roll < 0.45:
            put(corpus, slug, body=" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(0, 10))), n=i)
        elif roll < 0.6:
            corpus.remove(slug)
        elif roll < 0.7:
            put(corpus, slug, n=i)  # the field leaves the payload
        elif roll < 0.8:
            put(corpus, slug, body=rnd.randint(0, 9), n=i)  # another type
        elif roll < 0.9:
            put(corpus, f"notes/{i}", body=rnd.choice(WORDS))  # a collection without a declaration
        else:
            corpus.remove(f"notes/{i}")
        if step % 30 == 29:
            assert_like_fresh(corpus)
    assert_like_fresh(corpus)


def test_statements_keep_the_index_equal_to_a_fresh_build(corpus):
    corpus.execute("INSERT INTO docs (_key, body, n) VALUES ('x1', 'graph graph query', 100)")
    corpus.execute("INSERT INTO docs (_key, body, n) VALUES ('x2', 'vector search', 101), ('x3', 'edge', 102)")
    assert_like_fresh(corpus)
    corpus.execute("UPDATE docs SET body = 'search rank text' WHERE n < 10")
    assert_like_fresh(corpus)
    corpus.execute("UPDATE docs SET body = 12 WHERE n >= 10 AND n < 15")
    assert_like_fresh(corpus)
    corpus.execute("DELETE FROM docs WHERE n >= 40")
    assert_like_fresh(corpus)
    corpus.execute("BEGIN")
    corpus.execute("INSERT INTO docs (_key, body, n) VALUES ('y1', 'graph alpha', 200)")
    corpus.execute("UPDATE docs SET body = 'alpha beta' WHERE n = 20")
    corpus.execute("COMMIT")
    assert_like_fresh(corpus)


@pytest.mark.parametrize("batch", [5, 400, 1500])
def test_put_many_keeps_the_index_equal_to_a_fresh_build(corpus, batch):
    rnd = random.Random(batch)
    pairs = []
    for i in range(batch):
        k = f"p{i % 1201}"
        body = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(0, 8)))
        pairs.append((f"docs/{k}", json.dumps({"_collection": "docs", "_key": k, "body": body})))
    pairs.append(("docs/d3", json.dumps({"_collection": "docs", "_key": "d3"})))
    # A batch names each slug once: a key written again goes in the next batch.
    for start in range(0, len(pairs), 1201):
        corpus.put_many(pairs[start:start + 1201])
    assert_like_fresh(corpus)


def test_new_words_only_after_a_rewrite(example):
    put(example, "docs/1", body="graph database")
    assert example.bm25_search("body", "quick brown", 10) == []
    assert [s for s, _ in example.bm25_search("body", "graph", 10)] == ["docs/1"]
    assert_like_fresh(example)


@pytest.mark.parametrize("new", [{}, {"body": 42}, {"body": None}, {"body": ["fox"]}, {"body": {"fox": 1}}])
def test_field_gone_or_other_type_drops_the_document(example, new):
    put(example, "docs/3", **new)
    # docs/3 no longer counts: N is 2 and only docs/1 holds fox.
    assert example.bm25_search("body", "fox", 10) == list(
        okapi({"docs/1": "The quick brown fox", "docs/2": "The lazy dog"}, "fox").items())
    assert_like_fresh(example)


def test_top_k_after_removals_still_fills(corpus):
    ranked = corpus.bm25_search("body", "graph", 1000)
    assert len(ranked) >= 6
    for slug, _ in ranked[:3]:
        corpus.remove(slug)
    got = corpus.bm25_search("body", "graph", 3)
    assert len(got) == 3
    assert all(corpus.contains(s) for s, _ in got)
    assert got == corpus.bm25_search("body", "graph", 1000)[:3]


def test_drop_index(db):
    put(db, "docs/1", body="graph one")
    put(db, "notes/1", body="graph two")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    db.execute("CREATE INDEX b ON notes USING bm25 (body)")
    before = all_hits(db, "body", "graph")
    db.execute("DROP INDEX ON docs USING bm25 (body)")
    # notes still declares body: one index for the field, over every node that holds it.
    assert all_hits(db, "body", "graph") == before
    put(db, "docs/2", body="graph three")
    assert_scores(all_hits(db, "body", "graph"), okapi(texts(db), "graph"))
    db.execute("DROP INDEX ON notes USING bm25 (body)")
    with pytest.raises(OSError, match=r"USING bm25 \(body\)"):
        db.bm25_search("body", "graph", 10)
    with pytest.raises(OSError, match=r"USING bm25 \(body\)"):
        db.query("SELECT _key FROM docs WHERE BM25(body, 'graph') > 0")
    put(db, "docs/3", body="graph four")
    with pytest.raises(OSError, match=r"USING bm25 \(body\)"):
        db.bm25_search("body", "graph", 10)


def test_alter_table_follows_the_declarations(db):
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, body TEXT, n INTEGER)")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    for i, body in enumerate(["graph one", "graph graph", "other"]):
        put(db, f"docs/{i}", body=body, n=i)
    want = db.bm25_search("body", "graph", 10)
    assert len(want) == 2
    db.execute("ALTER TABLE docs RENAME COLUMN body TO text")
    assert_no_bm25_index(db, "body")
    assert [(s, pytest.approx(v)) for s, v in db.bm25_search("text", "graph", 10)] == want
    db.execute("ALTER TABLE docs DROP COLUMN text")
    assert_no_bm25_index(db, "text")
    put(db, "docs/9", text="graph")
    assert_no_bm25_index(db, "text")


def test_drop_table_keeps_the_index_while_another_declares_it(db):
    put(db, "docs/1", body="graph one")
    put(db, "notes/1", body="graph two")
    put(db, "misc/1", body="graph three")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    db.execute("CREATE INDEX b ON notes USING bm25 (body)")
    db.execute("DROP TABLE docs")
    assert_scores(all_hits(db, "body", "graph"), okapi(texts(db), "graph"))
    db.execute("DROP TABLE notes")
    assert_no_bm25_index(db, "body")
    put(db, "misc/2", body="graph")
    assert_no_bm25_index(db, "body")


def test_create_index_again_and_drop_table(corpus):
    before = corpus.bm25_search("body", "graph query", 100)
    corpus.execute("CREATE INDEX b ON docs USING bm25 (body)")
    assert corpus.bm25_search("body", "graph query", 100) == before
    put(corpus, "notes/1", body="graph graph")
    corpus.execute("CREATE TABLE notes (_key TEXT PRIMARY KEY, body TEXT)")
    corpus.execute("DROP TABLE notes")
    assert not corpus.contains("notes/1")
    assert_like_fresh(corpus)


@pytest.mark.parametrize("statements", [
    ["INSERT INTO docs (_key, body) VALUES ('z1', 'graph graph graph')", "UPDATE docs SET body = 'rank' WHERE n < 20",
     "DELETE FROM docs WHERE n > 50"],
    ["CREATE INDEX c ON docs USING bm25 (title)", "DROP INDEX ON docs USING bm25 (body)"],
    ["DROP TABLE docs"],
])
def test_failed_commit_brings_the_index_back(corpus, statements):
    before = {q: corpus.bm25_search("body", q, 1000) for q in QUERIES}
    corpus.execute("BEGIN")
    for sql in statements:
        corpus.execute(sql)
    corpus.execute("DROP TABLE ghosts")
    with pytest.raises(OSError, match="^transaction error"):
        corpus.execute("COMMIT")
    assert {q: corpus.bm25_search("body", q, 1000) for q in QUERIES} == before
    assert_no_bm25_index(corpus, "title")
    assert_like_fresh(corpus)


def test_memory_report_counts_the_index(db):
    label = "bm25_index (in-RAM postings)"
    for i in range(50):
        put(db, f"docs/{i}", body=" ".join(WORDS[(i + j) % len(WORDS)] for j in range(8)))
    assert db.memory_report()[label] == 0
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    small = db.memory_report()[label]
    assert small > 50 * 8 * 8
    for i in range(50, 500):
        put(db, f"docs/{i}", body=" ".join(WORDS[(i + j) % len(WORDS)] for j in range(8)))
    assert db.memory_report()[label] > small
    db.execute("DROP INDEX ON docs USING bm25 (body)")
    assert db.memory_report()[label] == 0


# ---------------------------------------------------------------- SQL


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


def member_order(db):
    return [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM docs")]


@pytest.mark.parametrize("threshold", [0, 0.5, 1.5, 100])
def test_where_threshold(corpus, threshold):
    ref = okapi(texts(corpus), "graph database")
    want = [k for k in member_order(corpus) if ref.get(f"docs/{k}", 0.0) > threshold]
    assert keys(corpus, f"SELECT _key FROM docs WHERE BM25(body, 'graph database') > {threshold}") == want


def test_where_at_least_keeps_a_score_equal_to_the_threshold(corpus):
    # >= read as > dropped the document scoring exactly the threshold, and >= 0 dropped every
    # document the query does not score.
    ref = okapi(texts(corpus), "graph")
    best_key = max(ref, key=ref.get)
    got = dict(corpus.bm25_search("body", "graph", 100))
    exact = got[best_key]
    assert exact > 0
    for where, want in [
        (f"BM25(body, 'graph') >= {exact!r}", [k for k in member_order(corpus) if got.get(f"docs/{k}", 0.0) >= exact]),
        ("BM25(body, 'graph') >= 0", member_order(corpus)),
        ("n < 10 AND BM25(body, 'graph') >= 0", [k for k in member_order(corpus) if int(k[1:]) < 10]),
        ("BM25(body, 'graph') > 0", [k for k in member_order(corpus) if ref.get(f"docs/{k}", 0.0) > 0]),
    ]:
        assert keys(corpus, f"SELECT _key FROM docs WHERE {where}") == want, where
        stmt = corpus.prepare(f"SELECT _key FROM docs WHERE {where}")
        assert [json.loads(h.payload)["_key"] for h in corpus.query_prepared(stmt)] == want, where


def test_where_threshold_with_other_conditions(corpus):
    ref = okapi(texts(corpus), "graph")
    rows = corpus.query("SELECT _key, n FROM docs WHERE n < 30 AND BM25(body, 'graph') > 0.2")
    want = [k for k in member_order(corpus)
            if ref.get(f"docs/{k}", 0.0) > 0.2 and json.loads(corpus.get(f"docs/{k}"))["n"] < 30]
    assert [json.loads(h.payload)["_key"] for h in rows] == want


def test_where_threshold_without_index_names_the_index(db):
    put(db, "docs/1", body="graph")
    with pytest.raises(OSError, match=r"USING bm25 \(body\)"):
        db.query("SELECT _key FROM docs WHERE BM25(body, 'graph') > 0")


def test_empty_collection_stays_empty(corpus):
    # An empty working set after the scan means no rows, not every node of the database.
    assert corpus.query("SELECT _key FROM nothing WHERE BM25(body, 'graph') > 0") == []


def id_order(db):
    # A scan of every node meets them by node id.
    ids = [json.loads(h.payload)["_id"] for h in db.query("SELECT _id FROM ALL")]
    return [i.split("/", 1)[1] for i in ids if i.startswith("docs/")]


def ranked_keys(db, query, desc=True):
    # Equal scores fall by node id, as bm25_search ranks them.
    ref = okapi(texts(db), query)
    order = member_order(db)
    pos = {k: i for i, k in enumerate(id_order(db))}
    sign = -1 if desc else 1
    return sorted(order, key=lambda k: (sign * ref.get(f"docs/{k}", 0.0), pos[k]))


@pytest.mark.parametrize("limit", [1, 10, 59, 60, 100])
@pytest.mark.parametrize("query", ["graph", "graph database", "zzz", "the"])
def test_order_by_bm25_limit(corpus, query, limit):
    sql = f"SELECT _key FROM docs ORDER BY BM25(body, '{query}') DESC LIMIT {limit}"
    assert keys(corpus, sql) == ranked_keys(corpus, query)[:limit]


def test_order_by_bm25_variants(corpus):
    q = "graph query"
    assert keys(corpus, f"SELECT _key FROM docs ORDER BY BM25(body, '{q}') DESC") == ranked_keys(corpus, q)
    assert keys(corpus, f"SELECT _key FROM docs ORDER BY BM25(body, '{q}') ASC LIMIT 7") == \
        ranked_keys(corpus, q, desc=False)[:7]
    assert keys(corpus, f"SELECT _key FROM docs ORDER BY BM25(body, '{q}') DESC LIMIT 5 OFFSET 3") == \
        ranked_keys(corpus, q)[3:8]
    assert keys(corpus, f"SELECT _key FROM docs ORDER BY BM25_NORM(body, '{q}', 1.2) DESC LIMIT 9") == \
        ranked_keys(corpus, q)[:9]
    filtered = f"SELECT _key FROM docs WHERE BM25(body, '{q}') > 0.3 ORDER BY BM25(body, '{q}') DESC LIMIT 4"
    ref = okapi(texts(corpus), q)
    assert keys(corpus, filtered) == [k for k in ranked_keys(corpus, q) if ref.get(f"docs/{k}", 0) > 0.3][:4]


@pytest.mark.parametrize("page", ["LIMIT 1", "LIMIT 3", "LIMIT 10", "LIMIT 4 OFFSET 5", "LIMIT 40"])
@pytest.mark.parametrize("query", ["graph", "graph walk", "rare", "graph zzz"])
@pytest.mark.parametrize("others", [0, 30])
def test_order_by_bm25_limit_equals_the_whole_sort_cut(db, query, page, others):
    # Bodies repeat, so scores tie at every cut, in a member order that is neither the keys'
    # nor the ids'; with `others`, documents of another collection outrank every one of docs.
    rng = random.Random(4)
    bodies = ["graph graph walk", "graph walk walk", "graph", "walk rare", "plain words"]
    for i in rng.sample(range(24), 24):
        put(db, f"docs/{i}", body=bodies[i % len(bodies)])
    for i in range(others):
        put(db, f"notes/{i}", body="graph walk rare")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    whole = keys(db, f"SELECT _key FROM docs ORDER BY BM25(body, '{query}') DESC")
    words = page.split()
    limit, offset = int(words[1]), int(words[3]) if len(words) > 2 else 0
    assert keys(db, f"SELECT _key FROM docs ORDER BY BM25(body, '{query}') DESC {page}") == \
        whole[offset:offset + limit]


@pytest.mark.parametrize("way", ["DESC", "ASC"])
def test_order_by_bm25_scores_rows_ranked_past_the_first_hundred(db, way):
    # Longer bodies score lower: the rows kept by WHERE rank 141st to 150th of 150 matches.
    for i in range(150):
        put(db, f"docs/{i}", body="graph " + "filler " * i, n=i)
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    got = keys(db, f"SELECT _key FROM docs WHERE n >= 140 ORDER BY BM25(body, 'graph') {way}")
    want = [str(i) for i in range(140, 150)]
    assert got == (want if way == "DESC" else want[::-1])


@pytest.mark.parametrize("where, order, page", [
    ("BM25(body, 'graph query') > 0", "BM25(body, 'graph query') DESC", "LIMIT 4"),
    ("BM25(body, 'graph query') > 0.3", "BM25(body, 'graph query') DESC", "LIMIT 100"),
    ("BM25(body, 'graph query') > -1", "BM25(body, 'graph query') DESC", "LIMIT 3 OFFSET 2"),
    ("BM25(body, 'the') > 0", "BM25(body, 'the') DESC", "LIMIT 10"),
    ("BM25(body, 'zzz') > 0", "BM25(body, 'zzz') DESC", "LIMIT 10"),
    ("BM25(body, 'graph query') > 0.3", "BM25_NORM(body, 'graph query', 1.2) DESC", "LIMIT 5"),
    ("BM25(body, 'graph') > 0", "BM25(body, 'graph query') DESC", "LIMIT 6"),
    ("BM25(body, 'graph query') > 0", "BM25(body, 'graph query') ASC", "LIMIT 6"),
])
def test_where_bm25_then_order_by_bm25(corpus, where, order, page):
    """The filtered ranking read from the index's hits agrees with filtering every row and
    sorting the rows that pass, also where the filter and the order differ."""
    ref, threshold = okapi(texts(corpus), where.split("'")[1]), float(where.split(">")[1])
    keep = {k for k in member_order(corpus) if f"docs/{k}" in ref and ref[f"docs/{k}"] > threshold}
    ranked = [k for k in ranked_keys(corpus, order.split("'")[1], desc=order.endswith("DESC")) if k in keep]
    limit, offset = int(page.split()[1]), int(page.split()[3]) if "OFFSET" in page else 0
    got = keys(corpus, f"SELECT _key FROM docs WHERE {where} ORDER BY {order} {page}")
    assert got == ranked[offset:offset + limit]


def test_score_columns(corpus):
    q = "graph database"
    ref = okapi(texts(corpus), q)
    rows = [json.loads(h.payload) for h in corpus.query(
        f"SELECT _key, BM25(body, '{q}') AS s, BM25_NORM(body, '{q}', 1.2) AS t, "
        f"BM25(body, '{q}') * 2 + n AS u FROM docs")]
    assert len(rows) == 60
    for r in rows:
        s = ref.get(f"docs/{r['_key']}", 0.0)
        assert r["s"] == pytest.approx(s, rel=1e-12)
        assert r["t"] == pytest.approx(s / (1.2 + s) if s > 0 else 0.0, rel=1e-12)
        assert r["u"] == pytest.approx(s * 2 + int(r["_key"][1:]), rel=1e-12)


def test_score_column_without_index_names_the_index(db):
    put(db, "docs/1", body="graph")
    with pytest.raises(OSError, match=r"CREATE INDEX ON docs USING bm25 \(body\)"):
        db.query("SELECT _key, BM25(body, 'graph') AS s FROM docs")


def test_match_filter_and_order(db):
    put(db, "authors/a", name="ann")
    for i, body in enumerate(["graph graph database", "graph", "vector search", "graph query"]):
        put(db, f"docs/{i}", body=body)
        db.link("authors/a", f"docs/{i}", "wrote")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    ref = okapi(texts(db), "graph")
    base = "FROM MATCH (a:authors)-[:wrote]->(d:docs) WHERE BM25(d.body, 'graph') > 0.1"
    rows = [json.loads(h.payload) for h in db.query(f"SELECT d._key AS k {base}")]
    assert sorted(r["k"] for r in rows) == sorted(k.split("/")[1] for k, s in ref.items() if s > 0.1)
    rows = [json.loads(h.payload) for h in db.query(
        "SELECT d._key AS k FROM MATCH (a:authors)-[:wrote]->(d:docs) ORDER BY BM25(d.body, 'graph') DESC")]
    assert [r["k"] for r in rows][:3] == [k.split("/")[1] for k, _ in db.bm25_search("body", "graph", 3)]


def test_view_autoindex_builds_the_index(db):
    put(db, "books/a", title="graph theory")
    put(db, "books/b", title="cooking")
    db.execute("CREATE MATERIALIZED VIEW shelf AUTOINDEX AS SELECT b._key AS id, b.title AS name FROM MATCH (b:books)")
    got = dict(db.bm25_search("name", "graph", 10))
    assert list(got) == ["shelf/a"]
    assert got == okapi({"shelf/a": "graph theory", "shelf/b": "cooking"}, "graph")


# ---------------------------------------------------------------- text the tokenizer must survive


def test_invalid_text_from_python(example):
    with pytest.raises(UnicodeEncodeError):
        example.bm25_search("body", "fox \ud800", 10)
    with pytest.raises(UnicodeEncodeError):
        example.bm25_search("bo\udcffdy", "fox", 10)
    with pytest.raises((UnicodeEncodeError, OSError)):
        example.put("docs/9", '{"_collection":"docs","_key":"9","body":"\ud800 fox"}')
    with pytest.raises(OSError):
        example.put("docs/9", '{"_collection":"docs","_key":"9","body":"\\ud800 fox \\udfff"}')
    example.put("docs/9", '{"_collection":"docs","_key":"9","body":"\\ud83d\\ude00 fox \\u00e9t\\u00e9"}')
    assert "docs/9" in dict(example.bm25_search("body", "fox", 10))
    assert [s for s, _ in example.bm25_search("body", "\u00c9T\u00c9", 10)] == ["docs/9"]


def test_large_documents(example):
    big = " ".join(WORDS[i % len(WORDS)] for i in range(200_000))
    assert len(big) > 1_000_000
    put(example, "docs/big", body=big)
    put(example, "docs/long", body="x" * 10_000 + " fox")
    got = dict(example.bm25_search("body", "fox graph", 10))
    assert {"docs/big", "docs/long"} <= set(got)
    assert example.bm25_search("body", "x" * 10_000, 10)[0][0] == "docs/long"
    assert_like_fresh(example)


# ---------------------------------------------------------------- opens


def test_declared_index_after_every_open(tmp_path):
    path = str(tmp_path / "d")
    with DB(path) as db:
        for i, body in enumerate(["graph db", "graph", "fox"]):
            put(db, f"docs/{i}", body=body)
        db.execute("CREATE INDEX b ON docs USING bm25 (body)")
        want = db.bm25_search("body", "graph", 5)
    assert len(want) == 2
    with DB(path) as db:  # the log alone
        assert db.bm25_search("body", "graph", 5) == want
        db.compact()
    with DB(path) as db:  # the snapshot, no node write in the log
        assert db.bm25_search("body", "graph", 5) == want
    ro = DB.open_read_only(path)
    assert ro.bm25_search("body", "graph", 5) == want
    ro.close()
    paged = DB.open_paged(path)  # nodes served from the topology files
    assert paged.bm25_search("body", "graph", 5) == want
    # "db" is a term: document 0 is the longer, so document 1 ranks first.
    assert keys(paged, "SELECT _key FROM docs ORDER BY BM25(body, 'graph') DESC LIMIT 2") == ["1", "0"]
    put(paged, "docs/5", body="graph graph")
    paged.remove("docs/0")
    got = paged.bm25_search("body", "graph", 5)
    assert [s for s, _ in got] == ["docs/5", "docs/1"]
    paged.close()


# ---------------------------------------------------------------- bm25.bin beside a database directory


def bm25_file(d):
    """bm25.bin of directory `d` read whole: {name: (doc_count, total_len, doc_lengths, live ids, terms)}."""
    b = (d / "bm25.bin").read_bytes()
    assert b[:8] == b"QDBM2501"
    (count,), at, out = struct.unpack_from("<I", b, 8), 12, {}
    for _ in range(count):
        (n,) = struct.unpack_from("<H", b, at)
        name, at = b[at + 2:at + 2 + n].decode(), at + 2 + n
        doc_count, total_len, n = struct.unpack_from("<QQI", b, at)
        lengths, at = list(struct.unpack_from(f"<{n}I", b, at + 20)), at + 20 + 4 * n
        (m,) = struct.unpack_from("<I", b, at)
        ids, at = [struct.unpack_from("<Q", b, at + 4 + 12 * i)[0] for i in range(m)], at + 4 + 12 * m
        assert ids == sorted(ids)
        (t,), at, terms = struct.unpack_from("<I", b, at), at + 4, set()
        for _ in range(t):
            (n,) = struct.unpack_from("<H", b, at)
            terms.add(b[at + 2:at + 2 + n].decode())
            at += 2 + n + 12
        out[name] = (doc_count, total_len, lengths, len(ids), terms)
    assert at == len(b)
    return out


def file_of(docs):
    """What bm25.bin says of an index built over `docs` (texts, in build order)."""
    toks = [tokens(t) for t in docs]
    return (len(toks), sum(map(len, toks)), [len(t) for t in toks], len(toks), set().union(*toks))


def test_bm25_bin_follows_each_build_and_each_checkpoint(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        put(db, "docs/1", body="The quick brown fox")
        put(db, "docs/2", body="The lazy dog")
        assert not (d / "bm25.bin").exists()  # no index, no file
        db.execute("CREATE INDEX b ON docs USING bm25 (body)")
        assert bm25_file(d) == {"body": file_of(["The quick brown fox", "The lazy dog"])}  # the build wrote it
        before = (d / "bm25.bin").read_bytes()
        put(db, "docs/3", body="fox fox fox")
        db.remove("docs/2")
        assert (d / "bm25.bin").read_bytes() == before  # writes keep the index in place, not the file
        db.compact()  # the checkpoint writes what the index holds now, as a fresh build would
        with DB(str(tmp_path / "fresh")) as fresh:
            put(fresh, "docs/3", body="fox fox fox")
            put(fresh, "docs/1", body="The quick brown fox")
            fresh.execute("CREATE INDEX b ON docs USING bm25 (body)")
        assert (d / "bm25.bin").read_bytes() == (tmp_path / "fresh" / "bm25.bin").read_bytes()
        assert bm25_file(d)["body"][:2] == (2, 7)
        db.execute("DROP INDEX ON docs USING bm25 (body)")
        db.compact()
    assert (d / "bm25.bin").exists()  # no index: an older file stays, as nothing reads it


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_opens_build_bm25_and_only_a_writable_open_writes_its_file(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        put(db, "docs/1", body="The quick brown fox")
        db.execute("CREATE INDEX b ON docs USING bm25 (body)")
        db.compact()
    want = bm25_file(d)
    (d / "bm25.bin").unlink()
    with opener(str(d)) as db:
        assert [s for s, _ in db.bm25_search("body", "fox", 5)] == ["docs/1"]
    assert (bm25_file(d) if (d / "bm25.bin").exists() else None) == (want if opener is DB else None)


@pytest.mark.parametrize("k", ["-1", "0", "-0.5"])
def test_bm25_norm_refuses_a_k_that_is_not_positive(k):
    # score / (k + score): 0 made every match 1, a negative k divided by zero.
    db = DB()
    db.put("docs/a", '{"_collection":"docs","body":"graph database"}')
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")
    for sql in (f"SELECT _key FROM docs ORDER BY BM25_NORM(body, 'graph', {k}) DESC",
                f"SELECT _key, BM25_NORM(body, 'graph', {k}) AS s FROM docs"):
        with pytest.raises(OSError, match=f"BM25_NORM k must be a positive number, got {k}"):
            db.query(sql)
