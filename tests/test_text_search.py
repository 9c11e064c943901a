"""Typo-tolerant search: CREATE INDEX ... USING search, SEARCH(...) and SEARCH_SCORE(...).

The answers are checked against a plain-Python model of the index (tokens, fields, position
buckets, a brute-force character Levenshtein) and, after writes, against a database built
afresh from the same nodes.
"""

import json
import random

import pytest

from quendal import DB


# ---- the model: the index and its query rules written out in plain Python ----


def tokens(text):
    # Test texts are ASCII, where the token rule is: lower-case, runs of letters and digits,
    # each a term whatever its length.
    out, cur = [], ""
    for ch in text.lower() + " ":
        if ch.isascii() and ch.isalnum():
            cur += ch
        else:
            if cur:
                out.append(cur)
            cur = ""
    return out


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diag, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1]))
            diag = up
    return row[-1]


class Model:
    def __init__(self, docs, fields):
        # docs: key -> payload dict
        self.fields = fields
        self.docs = {}
        for key, payload in docs.items():
            per_field, buckets, ordinal = [], {}, 0
            for f in fields:
                v = payload.get(f)
                toks = tokens(v) if isinstance(v, str) else []
                per_field.append(toks)
                for t in toks:
                    buckets.setdefault(t, set()).add(min(ordinal // 8, 65535))
                    ordinal += 1
            self.docs[key] = (per_field, buckets)
        self.vocab = {t for per_field, _ in self.docs.values() for toks in per_field for t in toks}
        self._near = {}

    @staticmethod
    def query_terms(q):
        seen = []
        for t in tokens(q):
            if t not in seen:
                seen.append(t)
        return seen

    def holders(self, term):
        return {k for k, (pf, _) in self.docs.items() if any(term in toks for toks in pf)}

    def near(self, term, d):
        key = (term, d)
        if key not in self._near:
            self._near[key] = sorted(t for t in self.vocab if levenshtein(term, t) <= d)
        return self._near[key]

    def search(self, q, typo=None):
        terms = self.query_terms(q)
        if not terms:
            return set()
        result = None
        for t in terms:
            # A budget the query gives takes the typo matches beside the exact ones; the one by
            # length only when no document holds the term as typed.
            docs = self.holders(t)
            if typo is not None or not docs:
                d = typo if typo is not None else (0 if len(t) < 5 else 1 if len(t) <= 8 else 2)
                docs |= set().union(*[self.holders(w) for w in self.near(t, d)]) if d else set()
            result = docs if result is None else result & docs
        return result

    def score(self, q, key):
        per_field, buckets = self.docs[key]
        terms = self.query_terms(q)
        n, nf = len(terms), len(self.fields)
        matched = typos = 0
        best = nf
        lists = []

        def first_field(t):
            return next((f for f in range(nf) if t in per_field[f]), nf)

        def holds(t):
            return any(t in toks for toks in per_field)

        for q_ in terms:
            if holds(q_):
                lists.append([q_])
                matched += 1
                best = min(best, first_field(q_))
                continue
            found = []
            for d in (1, 2):
                if len(q_) <= (4 if d == 1 else 8):
                    break
                near = self.near(q_, d)
                if any(holds(w) for w in near):
                    found = near
                    matched += 1
                    typos += d
                    for w in near:
                        if best == 0:
                            break
                        best = min(best, first_field(w))
                    break
            lists.append(found)
        if matched == 0:
            return 0.0
        if n < 2:
            p = 1_000_000.0
        else:
            total, counted = 0.0, 0
            for a, c in zip(lists, lists[1:]):
                ba = [b for t in a for b in buckets.get(t, ())]
                bc = [b for t in c for b in buckets.get(t, ())]
                if not a or not c or not ba or not bc:
                    continue
                total += 1.0 / (min(abs(x - y) for x in ba for y in bc) + 1)
                counted += 1
            p = total / counted * 1_000_000.0 if counted else 500_000.0
        a_ = (1.0 - best / (nf - 1.0)) * 1000.0 if nf >= 2 and best < nf else 1000.0
        counts = [min(len(t), 65535) for t in per_field]
        nn = n & 0xFFFF
        if nn in counts:
            e = 1.0
        else:
            nz = [c for c in counts if c]
            e = nn / min(nz) if nz and min(nz) > nn else 0.0
        m = float(matched)
        return ((((1.0 - typos / (m + m)) * 1e9 + (m / n) * 1e12) + p) + a_) + e


# ---- helpers ----


def put(db, key, **fields):
    db.put(f"items/{key}", json.dumps({"_collection": "items", "_key": key, **fields}))


def keys(db, where, table="items"):
    return {json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM {table} WHERE {where}")}


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def search(db, q, typo=None, table="items"):
    arg = sql_text(q) + ("" if typo is None else f", typo = {typo}")
    return keys(db, f"SEARCH({arg})", table)


def scores(db, q, table="items"):
    rows = db.query(f"SELECT _key, SEARCH_SCORE({sql_text(q)}) AS s FROM {table}")
    return {json.loads(h.payload)["_key"]: json.loads(h.payload)["s"] for h in rows}


def no_index(table="items"):
    # Without its index a search would find nothing; the query is refused naming the index.
    return pytest.raises(OSError, match=rf"needs a search index on {table}: create it with CREATE INDEX ON {table} USING search")


@pytest.fixture
def items():
    d = DB()
    put(d, "a", title="lamp", body="chair desk table wood oak")
    put(d, "b", title="chair", body="lamp chair")
    put(d, "c", title="desk lamp", body="a lamp for the desk")
    d.execute("CREATE INDEX s ON items USING search (title, body)")
    yield d
    d.close()


# ---- worked examples ----


def test_exact_match_in_the_first_field_scores_the_full_weights(items):
    # Field counts [1, 5]: 1e9 + 1e12 + 1,000,000 + 1,000 + 1.0.
    assert scores(items, "lamp")["a"] == 1_001_001_001_001.0
    # Field 1 only (the last of two): the attribute part is 0; counts [1, 2] hold n = 1.
    assert scores(items, "lamp")["b"] == 1_001_001_000_001.0


def test_one_typo_halves_the_typo_part():
    d = DB()
    put(d, "a", title="chair")
    d.execute("CREATE INDEX s ON items USING search (title)")
    assert search(d, "chaor") == {"a"}
    # (1 - 1/2) * 1e9 + 1e12 + 1e6 + 1000 + 1.0 (one field, count 1 = n)
    assert scores(d, "chaor")["a"] == 5e8 + 1e12 + 1e6 + 1000 + 1.0


def test_proximity_of_two_terms_by_bucket():
    d = DB()
    words = ["w%03d" % i for i in range(20)]
    far = words[:3] + ["alpha"] + words[3:11] + ["omega"] + words[11:]  # ordinals 3 and 12
    near = ["alpha", "omega"] + words
    put(d, "far", title=" ".join(far))
    put(d, "near", title=" ".join(near))
    d.execute("CREATE INDEX s ON items USING search (title)")
    s = scores(d, "alpha omega")
    # Buckets 0 and 1: 1/2 of the weight; the same bucket: all of it. Exactness: 2 of 22.
    assert s["far"] == (((1e9 + 1e12) + 500_000.0) + 1000.0) + 2 / 22
    assert s["near"] == (((1e9 + 1e12) + 1_000_000.0) + 1000.0) + 2 / 22


@pytest.mark.parametrize(
    "query, typo, want",
    [
        ("lamp", None, {"a", "b", "c"}),
        ("lamp desk", None, {"a", "c"}),  # every term must match
        ("LAMP lamp Lamp", None, {"a", "b", "c"}),
        ("lapm", None, set()),  # 4 bytes: exact only
        ("lapm", 2, {"a", "b", "c"}),  # unless the query gives a budget
        ("lapm chiar", 2, {"a", "b"}),
        ("chiar", None, set()),  # swapped letters are 2 edits
        ("chaor", None, {"a", "b"}),  # one edit in 5 bytes
        ("chaor", 0, set()),  # typo = 0 turns fuzzy matching off
        ("ab cd", None, set()),  # short terms no document holds
        ("", None, set()),
    ],
)
def test_filter_cases(items, query, typo, want):
    assert search(items, query, typo) == want


def test_duplicate_query_terms_count_once(items):
    assert scores(items, "lamp lamp") == scores(items, "lamp")


def test_query_without_terms_scores_zero(items):
    assert set(scores(items, "ab").values()) == {0.0}


def test_long_term_tries_distance_one_before_two():
    d = DB()
    put(d, "a", title="databases", body="databasexx")
    d.execute("CREATE INDEX s ON items USING search (title, body)")
    # 'databasez' is 1 edit from 'databases' and 2 from 'databasexx': one typo counts.
    s = scores(d, "databasez")["a"]
    assert s == 5e8 + 1e12 + 1e6 + 1000 + 1.0
    assert search(d, "databasez") == {"a"}
    assert search(d, "databaszz") == {"a"}  # 2 edits, 9 bytes


def test_search_score_orders_rows(items):
    rows = items.query("SELECT _key FROM items ORDER BY SEARCH_SCORE('desk lamp') DESC")
    got = [json.loads(h.payload)["_key"] for h in rows]
    m = Model(
        {"a": {"title": "lamp", "body": "chair desk table wood oak"}, "b": {"title": "chair", "body": "lamp chair"},
         "c": {"title": "desk lamp", "body": "a lamp for the desk"}},
        ["title", "body"],
    )
    want = sorted("abc", key=lambda k: -m.score("desk lamp", k))
    assert got == want


def test_search_as_first_step_and_other_collections():
    d = DB()
    put(d, "a", title="lamp")
    d.put("other/x", json.dumps({"_collection": "other", "title": "lamp"}))
    d.execute("CREATE INDEX s ON items USING search (title)")
    assert search(d, "lamp") == {"a"}
    with no_index("other"):
        search(d, "lamp", table="other")
    with no_index("other"):
        scores(d, "lamp", table="other")


def test_limit_takes_the_first_matches_in_scan_order():
    d = DB()
    for i in range(50):
        put(d, "k%02d" % i, title="lamp" if i % 3 == 0 else "desk")
    d.execute("CREATE INDEX s ON items USING search (title)")
    rows = d.query("SELECT _key FROM items WHERE SEARCH('lamp') LIMIT 4 OFFSET 1")
    assert [json.loads(h.payload)["_key"] for h in rows] == ["k03", "k06", "k09", "k12"]


@pytest.mark.parametrize("every, page", [(40, "LIMIT 3"), (40, ""), (2, "LIMIT 3 OFFSET 2"), (2, "")])
def test_matches_come_in_member_order_after_rewrites(every, page):
    """Few matches are read from the index and many by testing members; both give the scan's
    order, also when rewrites gave matching nodes later document numbers."""
    d = DB()
    for i in range(200):
        put(d, "k%03d" % i, title="lamp" if i % every == 0 else "desk")
    d.execute("CREATE INDEX s ON items USING search (title)")
    put(d, "k000", title="lamp again")
    d.remove("items/k%03d" % every)
    put(d, "k%03d" % every, title="lamp back")
    keys = lambda sql: [json.loads(h.payload)["_key"] for h in d.query(sql)]
    want = [k for k in keys("SELECT _key FROM items") if int(k[1:]) % every == 0]
    if page:
        limit, offset = int(page.split()[1]), int(page.split()[3]) if "OFFSET" in page else 0
        want = want[offset:offset + limit]
    assert keys(f"SELECT _key FROM items WHERE SEARCH('lamp') {page}") == want


# ---- against the model: random vocabularies, misspellings, every budget ----


def random_corpus(rng, n_docs, vocab):
    docs = {}
    for i in range(n_docs):
        docs["d%04d" % i] = {
            "title": " ".join(rng.choice(vocab) for _ in range(rng.randint(0, 4))),
            "body": " ".join(rng.choice(vocab) for _ in range(rng.randint(0, 14))),
        }
    return docs


def misspell(rng, w):
    i = rng.randrange(len(w))
    op = rng.randrange(3)
    c = rng.choice("abcdefgh")
    if op == 0:
        return w[:i] + c + w[i + 1 :]
    if op == 1:
        return w[:i] + c + w[i:]
    return w[:i] + w[i + 1 :] if len(w) > 3 else w + c


def make_vocab(rng, n):
    return sorted({"".join(rng.choice("abcdefgh") for _ in range(rng.randint(3, 10))) for _ in range(n)})


def check_against_model(db, model, rng, rounds=40):
    for _ in range(rounds):
        words = [rng.choice(sorted(model.vocab)) if model.vocab else "abc" for _ in range(rng.randint(1, 3))]
        words = [misspell(rng, w) if rng.random() < 0.6 else w for w in words]
        q = " ".join(words)
        typo = rng.choice([None, None, 0, 1, 2])
        assert search(db, q, typo) == model.search(q, typo), (q, typo)
        got = scores(db, q)
        for key in model.docs:
            assert got[key] == model.score(q, key), (q, key)


def indexed(docs):
    d = DB()
    for k, v in docs.items():
        put(d, k, **v)
    d.execute("CREATE INDEX s ON items USING search (title, body)")
    return d


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_corpus_matches_the_model(seed):
    rng = random.Random(seed)
    docs = random_corpus(rng, 80, make_vocab(rng, 60))
    check_against_model(indexed(docs), Model(docs, ["title", "body"]), rng)


# ---- upkeep: every writer leaves the answers of a fresh build ----


def answers(db, queries):
    return [(search(db, q, t), scores(db, q)) for q, t in queries]


def fresh_copy(db, decl="(title, body)"):
    f = DB()
    pairs = [(s, db.get(s)) for s in sorted(db.all_slugs())]
    f.put_many(pairs)
    f.execute(f"CREATE INDEX s ON items USING search {decl}")
    return f


QUERIES = [("lamp", None), ("lamp desk", None), ("chaor", None), ("lapm", 2), ("tabel wood", 2), ("oak", 0)]


def writers():
    def w_put(d):
        put(d, "a", title="oak table", body="new words only")
        put(d, "n1", title="lamp", body="chair")

    def w_put_many(d):
        d.put_many([(f"items/m{i}", json.dumps({"_collection": "items", "_key": f"m{i}", "title": "lamp desk"}))
                    for i in range(5)])

    def w_insert(d):
        d.execute("INSERT INTO items (_key, title, body) VALUES ('i1', 'desk', 'lamp'), ('i2', 'chair', 'oak')")

    def w_update(d):
        d.execute("UPDATE items SET title = 'wood chair' WHERE _key = 'c'")

    def w_delete(d):
        d.execute("DELETE FROM items WHERE _key = 'b'")

    def w_remove(d):
        d.remove("items/a")

    def w_move(d):
        d.put("items/c", json.dumps({"_collection": "other", "_key": "c", "title": "lamp"}))

    def w_not_a_string(d):
        put(d, "b", title=42, body=["lamp"])

    def w_commit(d):
        d.execute("BEGIN")
        d.execute("INSERT INTO items (_key, title) VALUES ('t1', 'oak lamp')")
        d.execute("UPDATE items SET body = 'desk' WHERE _key = 'b'")
        d.execute("DELETE FROM items WHERE _key = 'a'")
        d.execute("COMMIT")

    return [w_put, w_put_many, w_insert, w_update, w_delete, w_remove, w_move, w_not_a_string, w_commit]


@pytest.mark.parametrize("write", writers(), ids=lambda f: f.__name__)
def test_writes_keep_the_answers_of_a_fresh_build(items, write):
    write(items)
    assert answers(items, QUERIES) == answers(fresh_copy(items), QUERIES)


def test_many_single_writes_fold_the_delta_and_stay_equal():
    rng = random.Random(7)
    vocab = make_vocab(rng, 50)
    docs = random_corpus(rng, 150, vocab)
    d = indexed(docs)
    # Enough writes to fold the delta into the maps more than once.
    for step in range(2600):
        k = "d%04d" % rng.randrange(200)
        if rng.random() < 0.25 and k in docs:
            d.remove(f"items/{k}")
            del docs[k]
        else:
            docs[k] = random_corpus(rng, 1, vocab)["d0000"]
            put(d, k, **docs[k])
        if step % 650 == 0:
            check_against_model(d, Model(docs, ["title", "body"]), rng, rounds=5)
    check_against_model(d, Model(docs, ["title", "body"]), rng, rounds=25)
    qs = [(" ".join(rng.sample(vocab, 2)), None) for _ in range(5)]
    assert answers(d, qs) == answers(fresh_copy(d), qs)


def test_index_made_before_the_collection_exists():
    d = DB()
    d.execute("CREATE INDEX s ON items USING search (title)")
    put(d, "a", title="lamp")
    assert search(d, "lamp") == {"a"}
    assert scores(d, "lamp")["a"] == 1e9 + 1e12 + 1e6 + 1000 + 1.0


# ---- declarations ----


def test_drop_index_removes_every_declaration_holding_the_field():
    d = DB()
    put(d, "a", a="alpha", b="bravo", c="charlie")
    d.execute("CREATE INDEX s1 ON items USING search (a, b)")
    d.execute("CREATE INDEX s2 ON items USING search (c)")
    assert search(d, "charlie") == {"a"} and search(d, "alpha") == {"a"}
    d.execute("CREATE INDEX s1 ON items USING search (a, b)")  # already there: rebuilt only
    assert search(d, "charlie") == {"a"}
    assert d.execute("DROP INDEX ON items USING search (a)") == 1
    assert search(d, "charlie") == {"a"} and search(d, "alpha") == set()
    assert d.execute("DROP INDEX ON items USING search (c)") == 1
    with no_index():
        search(d, "charlie")
    with no_index():
        scores(d, "charlie")


def test_two_orders_of_the_same_fields_are_two_declarations():
    d = DB()
    put(d, "a", a="alpha", b="bravo")
    d.execute("CREATE INDEX s1 ON items USING search (a, b)")
    d.execute("CREATE INDEX s2 ON items USING search (b, a)")
    # One index over the fields in the order first declared: 'alpha' sits in its first field.
    assert scores(d, "alpha")["a"] == 1e9 + 1e12 + 1e6 + 1000.0 + 1.0
    assert scores(d, "bravo")["a"] == 1e9 + 1e12 + 1e6 + 0.0 + 1.0


@pytest.mark.parametrize("how", ["memory", "DB", "open_paged", "open_read_only"])
def test_every_search_declaration_answers_on_every_open(tmp_path, how):
    path = str(tmp_path / "db")
    d = DB() if how == "memory" else DB(path)
    put(d, "a", a="alpha", b="bravo", c="charlie")
    d.execute("CREATE INDEX s1 ON items USING search (a, b)")
    d.execute("CREATE INDEX s4 ON items USING search (c)")
    if how != "memory":
        d.compact()
        d.close()
        d = getattr(DB, how)(path) if how != "DB" else DB(path)
    with d:
        assert [search(d, w) for w in ("alpha", "bravo", "charlie")] == [{"a"}] * 3
        # Fields (a, b, c): field 0 scores the whole attribute part, the last none.
        assert (scores(d, "alpha")["a"], scores(d, "charlie")["a"]) == (1e9 + 1e12 + 1e6 + 1000.0 + 1.0,
                                                                        1e9 + 1e12 + 1e6 + 0.0 + 1.0)
        if how in ("memory", "open_read_only"):
            return
        put(d, "b", c="alpha")  # the upkeep, and a log the next open replays
        assert search(d, "alpha") == {"a", "b"}
    with DB(path) as d:
        assert search(d, "alpha") == {"a", "b"} and search(d, "bravo") == {"a"}


@pytest.mark.parametrize("how", ["memory", "DB", "reopen", "compact", "open_paged", "open_read_only"])
def test_a_typo_budget_keeps_typo_matches_beside_a_term_held_as_typed(tmp_path, how):
    # One document holding "chiar" took every typo match of the term away: the other
    # document, "lamp chair", was no longer found.
    path = str(tmp_path / "db")
    d = DB() if how == "memory" else DB(path)
    d.execute("CREATE INDEX s ON items USING search (title)")
    put(d, "a", title="lamp chair")
    assert search(d, "lapm chiar", 2) == {"a"}
    put(d, "b", title="chiar")
    if how not in ("memory", "DB"):
        if how != "reopen":
            d.compact()
        d.close()
        d = {"open_paged": DB.open_paged, "open_read_only": DB.open_read_only}.get(how, DB)(path)
    with d:
        assert search(d, "lapm chiar", 2) == {"a"}
        assert search(d, "chiar", 2) == {"a", "b"}
        assert search(d, "chiar", 0) == search(d, "chiar") == {"b"}
        # The score ranks the document holding the term as typed first.
        ranked = d.query("SELECT _key FROM items WHERE SEARCH('chiar', typo = 2) ORDER BY SEARCH_SCORE('chiar') DESC")
        assert [json.loads(h.payload)["_key"] for h in ranked] == ["b", "a"]


def test_drop_table_takes_the_index_along():
    d = DB()
    put(d, "a", title="lamp")
    d.execute("CREATE INDEX s ON items USING search (title)")
    d.execute("DROP TABLE items")
    put(d, "b", title="lamp")
    with no_index():
        search(d, "lamp")


def test_rollback_restores_the_answers(items):
    before = answers(items, QUERIES)
    with pytest.raises(OSError):
        items.execute("BEGIN")
        items.execute("INSERT INTO items (_key, title) VALUES ('z', 'lamp')")
        items.execute("INSERT INTO nowhere VALUES (")
    try:
        items.execute("ROLLBACK")
    except OSError:
        pass
    assert answers(items, QUERIES) == answers(fresh_copy(items), QUERIES)
    assert before is not None


# ---- hostile input never crashes ----


@pytest.mark.parametrize(
    "query",
    [
        "a" * 10_000,
        "".join(chr(0x4E00 + i) for i in range(10_000)),
        " ".join("abcdefghij"[i % 10] * 9 + "x" for i in range(200)),
        "é" * 5000 + " lamp",
    ],
    ids=["one-letter", "cjk", "many-terms", "accents"],
)
def test_long_fuzzy_terms_do_not_crash(items, query):
    for typo in (None, 2):
        search(items, query, typo)
    scores(items, query)


def test_huge_tokens_and_documents():
    d = DB()
    d.execute("CREATE INDEX s ON items USING search (title)")
    big = "x" * 10_000
    put(d, "a", title=big + " lamp")
    put(d, "b", title=" ".join("w%d" % i for i in range(200_000)))
    assert search(d, big) == {"a"}
    assert search(d, big[:-1] + "y") == set()  # 2 typos allowed, but the automaton is capped
    assert search(d, "w199999") == {"b"}
    assert scores(d, "lamp")["a"] > 0


def test_invalid_surrogates_from_python(items):
    with pytest.raises((UnicodeEncodeError, OSError, ValueError)):
        items.query("SELECT _key FROM items WHERE SEARCH('\ud800lamp')")
    with pytest.raises((UnicodeEncodeError, OSError, ValueError)):
        items.put("items/s", '{"_collection":"items","title":"\ud800"}')
    assert search(items, "lamp") == {"a", "b", "c"}


def test_non_ascii_terms():
    d = DB()
    put(d, "a", title="Ab cD éé Straße ΣΑΣ 42 x1")
    d.execute("CREATE INDEX s ON items USING search (title)")
    assert search(d, "ÉÉ") == {"a"}
    assert search(d, "straße") == {"a"}
    assert search(d, "σας") == {"a"}
    assert search(d, "strasse", 2) == {"a"}  # ß to s, plus one insertion
    # Terms of one or two bytes are terms too.
    for short in ("ab", "cd", "42", "x1"):
        assert search(d, short) == {"a"}


def test_node_moved_to_another_collection_leaves_the_old_index():
    d = DB()
    put(d, "a", title="lamp")
    put(d, "b", title="lamp")
    d.execute("CREATE INDEX s ON items USING search (title)")
    d.put("items/a", json.dumps({"_collection": "other", "_key": "a", "title": "lamp"}))
    assert search(d, "lamp") == {"b"}
    # Its score no longer comes from the index of the collection it left, and its new
    # collection has none.
    with no_index("other"):
        scores(d, "lamp", table="other")


def test_renamed_table_keeps_its_index_under_the_new_name():
    d = DB()
    put(d, "a", title="lamp")
    d.execute("CREATE INDEX s ON items USING search (title)")
    d.execute("ALTER TABLE items RENAME TO goods")
    assert search(d, "lamp", table="goods") == {"a"}
    assert search(d, "lamp") == set()
    d.put("goods/b", json.dumps({"_collection": "goods", "_key": "b", "title": "lamps"}))
    assert search(d, "lamps", table="goods") == {"b"}
    assert search(d, "lamp", table="goods") == {"a"}


def test_alter_table_rewrites_follow_into_the_index():
    d = DB()
    d.execute("CREATE TABLE items (title TEXT, body TEXT)")
    d.execute("INSERT INTO items (_key, title, body) VALUES ('a', 'lamp', 'desk'), ('b', 'chair', 'lamp')")
    d.execute("CREATE INDEX s ON items USING search (title, body)")
    assert search(d, "lamp") == {"a", "b"}
    d.execute("ALTER TABLE items RENAME COLUMN title TO heading")
    assert search(d, "lamp") == {"a", "b"}
    assert answers(d, QUERIES) == answers(fresh_copy(d, "(heading, body)"), QUERIES)


@pytest.mark.parametrize("opened", ["memory", "directory"])
def test_rename_column_moves_the_search_index(tmp_path, opened):
    path = str(tmp_path / "d")
    d = DB() if opened == "memory" else DB(path)
    d.execute("CREATE TABLE items (title TEXT, body TEXT)")
    d.execute("INSERT INTO items (_key, title, body) VALUES ('a', 'lamp', 'desk'), ('b', 'chair', 'lamp')")
    d.execute("CREATE INDEX s ON items USING search (body)")
    d.execute("ALTER TABLE items RENAME COLUMN body TO text")
    d.execute("INSERT INTO items (_key, title, text) VALUES ('c', 'desk', 'lamp post')")
    want = {"lamp": {"b", "c"}, "desk": {"a"}, "post": {"c"}, "chair": set()}

    def check(db):
        assert {q: search(db, q) for q in want} == want

    check(d)
    if opened == "memory":
        return
    d.close()
    with DB(path) as db:  # the log alone holds the rename
        check(db)
        db.compact()
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(path) as db:
            check(db)


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
def test_rename_column_of_a_table_checkpointed_empty_moves_the_search_index(tmp_path, opener):
    path = str(tmp_path / "d")
    with DB(path) as d:
        d.execute("CREATE TABLE items (body TEXT)")
        d.execute("CREATE INDEX s ON items USING search (body)")
        d.execute("INSERT INTO items (_key, body) VALUES ('a', 'lamp chair')")
        d.remove("items/a")
        d.compact()
    with opener(path) as d:
        d.execute("ALTER TABLE items RENAME COLUMN body TO text")
        d.put("items/b", json.dumps({"_collection": "items", "text": "lamp chair"}))
        d.execute("INSERT INTO items (_key, text) VALUES ('c', 'lamp post')")
        assert search(d, "lamp") == {"b", "c"}
    for again in (DB, DB.open_paged):
        with again(path) as d:
            assert search(d, "lamp") == {"b", "c"}


# ---- search.bin beside a database directory ----


def test_reopen_loads_search_bin_and_a_dropped_index_stays_dropped(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        put(db, "a", title="lamp", body="chair desk")
        put(db, "b", title="chair", body="lamp chair")
        db.execute("CREATE INDEX s ON items USING search (title, body)")
        want = (search(db, "lapm", typo=1), scores(db, "lamp"))
        db.compact()
    assert (d / "search.bin").exists()
    with DB(str(d)) as db:
        assert (search(db, "lapm", typo=1), scores(db, "lamp")) == want
        put(db, "c", title="lamp post")  # in the log only: the open rebuilds from it
    with DB(str(d)) as db:
        assert search(db, "lamp") == {"a", "b", "c"}
        db.execute("DROP INDEX ON items USING search (title)")
        db.compact()
    assert not (d / "search.bin").exists()
    with DB.open_read_only(str(d)) as db:
        with no_index():
            search(db, "lamp")


def test_damaged_search_bin_is_rebuilt(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        put(db, "a", title="lamp", body="chair desk")
        db.execute("CREATE INDEX s ON items USING search (title, body)")
        db.compact()
    raw = (d / "search.bin").read_bytes()
    for damaged in (raw[: len(raw) // 2], raw[:-3] + b"\xff\xff\xff", b""):
        (d / "search.bin").write_bytes(damaged)
        with DB.open_read_only(str(d)) as db:
            assert search(db, "lamp") == {"a"}
