"""Text-index workload: BM25 ranking, typo-tolerant search and indexed LIKE on quendal against the
standard library's sqlite3 (FTS5) and tantivy.

One corpus of --n short documents (seeded): each a `body` of 8 to 24 words drawn from a Zipf
distribution (exponent 1) over a vocabulary of --vocab distinct words of 3 to 10 ASCII lowercase
letters, separated by single spaces, so that every tokenizer here cuts a body into the same
tokens. quendal holds them as nodes "docs/<n>" of collection `docs`; sqlite3 as an FTS5 table
(slug UNINDEXED, body) with the default tokenizer, plus a second FTS5 table with
tokenize='trigram' for LIKE; tantivy as an in-memory index with the slug stored (raw tokenizer)
and the body indexed with the default tokenizer, not stored.

Workloads (times are the best of --runs; ratios > 1 mean quendal is faster):
- indexing the corpus: put_many then CREATE INDEX ... USING bm25 (body), against FTS5 (CREATE
  VIRTUAL TABLE, executemany INSERT, commit) and tantivy (add_document for each, commit; the
  writer's default threads);
- --queries OR queries of 2 or 3 words (ranks log-uniform between 10 and 20,000), top 10:
  `db.bm25_search("body", q, 10)` against FTS5 (`MATCH 'a OR b' ORDER BY rank LIMIT 10`) and
  tantivy (the parsed query, whose words are OR'ed, top 10 with each hit's slug fetched); and
  `SELECT _id FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10` through SQL (prepared once)
  against FTS5;
- --fuzzy one-word typo searches (a word of 5 to 8 letters with one letter changed into a word
  that is not in the vocabulary): `SELECT _id FROM docs WHERE SEARCH(w, typo = 1) LIMIT 10`
  (after CREATE INDEX ... USING search (body)) against tantivy's fuzzy term query (distance 1,
  a transposition costing 2), top 10 with slugs;
- --prose-typos one-word typo searches over English prose: about 10,000 paragraphs (the ASCII
  docstring paragraphs of at least 8 words in the running Python's standard library, which
  ships with every interpreter), as nodes "prose/<n>" with the paragraph as `body`; each query
  a word of the prose with one letter changed when it has 5 to 8 letters, two when it has 9 or
  more (the distances SEARCH allows such words by default), into a word the prose does not
  hold: `SELECT _key FROM prose WHERE SEARCH(w) LIMIT 10` against tantivy's fuzzy term query
  at the same distance (no transpositions), top 10 with slugs; tantivy at distance 2 for every
  word is reported beside it;
- long notes with every text index (bench_notes, run last; NOTES notes of about 10 KB): put_many
  of 5 new 40-word notes against one transaction of 5 INSERTs into sqlite3 with FTS5 word and
  trigram tables kept by a trigger (best round held to >= 1x, mean reported), and
  `SELECT _key FROM notes ORDER BY BM25(body, 'w') DESC LIMIT 10` against FTS5's ranked MATCH
  (>= 2x), also for 'x' alone, which no document holds;
- --like substring patterns of 5 letters that occur in a few documents: `body LIKE '%xyzab%'`
  with a GIN index against the same query on a second database without it and against the FTS5
  trigram table;
- --puts single `put` calls of new documents into the corpus with the bm25 index alone against
  as many single-row INSERTs into the FTS5 table; both in memory, each in autocommit mode (one
  statement, one transaction). Before them, as many puts with the bm25, search and GIN indexes
  all kept (reported, not held to a target). Each run stops after --put-budget seconds on
  either side and the rate is taken over the calls made.
- small writes and lookups in a collection with text indexes are timed by bench_small_writes.py.

Checked answers: LIKE rows with GIN, without it and from the FTS5 trigram table are the same sets
(asserted); the typo searches' full match sets equal tantivy's fuzzy match sets (asserted). Reported,
on the first --sample queries: the top-10 overlap of bm25_search with a plain-Python Okapi BM25 over
the same tokens (k1 1.2, b 0.75, idf ln(1 + (N - n + 0.5) / (n + 0.5))), ties at the 10th score
aside, held to 1.0 (also for the SQL form and, after the puts, over the grown corpus); and its
overlap with tantivy's and FTS5's top 10, two hits of equal reference score counting as the same
(FTS5's idf has no +1 and drops to a floor for words in over half the documents; tantivy quantizes
document lengths). Every target is printed beside its ratio; a missed target is reported, never
an exit status. While a quendal feature is not available its side says
"skipped: <reason>" and the peers still run.
"""
import ast
import collections
import itertools
import json
import math
import os
import random
import re
import sqlite3
import sysconfig
import time

import tantivy

import quendal
from common import NOTES_SQLITE_SCHEMA, args, best, make_notes, report_against, report_rates, timed

MIN_WORD, MAX_WORD = 3, 10
MIN_DOC, MAX_DOC = 8, 24
LETTERS = "abcdefghijklmnopqrstuvwxyz"
K1, B = 1.2, 0.75


class Skipped(Exception):
    """A quendal feature this workload needs is not available in this build."""


def quendal_side(fn):
    """Run fn; a missing binding method or an engine 'not available' error becomes Skipped."""
    try:
        return fn()
    except AttributeError as e:
        if "quendal.DB" in str(e):
            raise Skipped(str(e)) from None
        raise
    except OSError as e:
        if "not available" in str(e):
            raise Skipped(str(e)) from None
        raise


def skipped(name, reason, count, peers):
    """The skip line keeps the peers' rates: `count` operations in each peer's seconds."""
    rates = "  ".join(f"{peer} {count / t:11,.0f}/s" for peer, t in peers.items())
    print(f"{name:<34} skipped: {reason}  ({rates})", flush=True)


# ---------------------------------------------------------------------------------------------
# Corpus and queries


def make_vocab(size, rng):
    words, seen = [], set()
    while len(words) < size:
        w = "".join(rng.choices(LETTERS, k=rng.randint(MIN_WORD, MAX_WORD)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def make_bodies(n, vocab, rng):
    cum = list(itertools.accumulate(1.0 / r for r in range(1, len(vocab) + 1)))
    lengths = [rng.randint(MIN_DOC, MAX_DOC) for _ in range(n)]
    words = rng.choices(vocab, cum_weights=cum, k=sum(lengths))
    bodies, at = [], 0
    for length in lengths:
        bodies.append(" ".join(words[at:at + length]))
        at += length
    return bodies


def payload(i, body):
    return json.dumps({"_collection": "docs", "_key": str(i), "body": body})


def make_queries(count, vocab, rng):
    lo, hi = math.log(10), math.log(min(20_000, len(vocab)))
    return [" ".join(vocab[int(math.exp(rng.uniform(lo, hi)))] for _ in range(rng.randint(2, 3)))
            for _ in range(count)]


def make_misspellings(count, vocab, rng):
    known, out = set(vocab), []
    while len(out) < count:
        w = vocab[int(math.exp(rng.uniform(math.log(10), math.log(len(vocab) - 1))))]
        if not 5 <= len(w) <= 8:
            continue
        at = rng.randrange(len(w))
        typo = w[:at] + rng.choice(LETTERS.replace(w[at], "")) + w[at + 1:]
        if typo not in known:
            out.append(typo)
    return out


def prose_paragraphs():
    """The ASCII docstring paragraphs of 8 words or more in the standard library, in file order,
    each once, white space folded."""
    root = sysconfig.get_paths()["stdlib"]
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("test", "tests", "idle_test", "site-packages", "__pycache__"))
        for name in sorted(f for f in files if f.endswith(".py")):
            try:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    tree = ast.parse(f.read())
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                    for para in re.split(r"\n\s*\n", ast.get_docstring(node) or ""):
                        para = " ".join(para.split())
                        if (len(para.split()) >= 8 and para.isascii()
                                and sum(c.isalpha() for c in para) > 0.7 * len(para)):
                            out[para] = None
    return list(out)


def make_prose_typos(count, paragraphs, rng):
    """Words drawn from the prose as it runs (frequent words more often), misspelt within the
    distance SEARCH allows them by default, into words the prose does not hold."""
    tokens = [w for p in paragraphs for w in re.findall(r"[a-z0-9]+", p.lower())]
    known, out = set(tokens), []
    while len(out) < count:
        w = rng.choice(tokens)
        if len(w) < 5 or not w.isalpha():
            continue
        typo = list(w)
        for at in rng.sample(range(len(w)), 1 if len(w) <= 8 else 2):
            typo[at] = rng.choice(LETTERS.replace(w[at], ""))
        typo = "".join(typo)
        if typo not in known:
            out.append(typo)
    return out


def make_patterns(count, vocab, bodies, rng):
    """5-letter substrings of rarer words that occur in 2 to 30 documents."""
    out, tried = [], set()
    while len(out) < count:
        w = vocab[rng.randrange(len(vocab) // 20, len(vocab))]
        if len(w) < 5:
            continue
        at = rng.randrange(len(w) - 4)
        pat = w[at:at + 5]
        if pat in tried:
            continue
        tried.add(pat)
        hits = sum(1 for b in bodies if pat in b)
        if 2 <= hits <= 30:
            out.append(pat)
    return out


# ---------------------------------------------------------------------------------------------
# Peers


def fts_build(rows, trigram=False):
    sq = sqlite3.connect(":memory:", isolation_level=None)
    tok = ", tokenize='trigram'" if trigram else ""
    sq.execute("BEGIN")
    sq.execute(f"CREATE VIRTUAL TABLE fts USING fts5(slug UNINDEXED, body{tok})")
    sq.executemany("INSERT INTO fts (slug, body) VALUES (?, ?)", rows)
    sq.execute("COMMIT")
    return sq


def tantivy_schema():
    sb = tantivy.SchemaBuilder()
    sb.add_text_field("slug", stored=True, tokenizer_name="raw")
    sb.add_text_field("body", stored=False)
    return sb.build()


def tantivy_build(schema, rows):
    """Add every row and commit; the time covers that. Merging the segments comes after."""
    t0 = time.perf_counter()
    index = tantivy.Index(schema)
    writer = index.writer()
    for slug, body in rows:
        writer.add_document(tantivy.Document(slug=slug, body=body))
    writer.commit()
    t = time.perf_counter() - t0
    writer.wait_merging_threads()
    index.reload()
    return t, index


def fts_or(q):
    return " OR ".join(f'"{w}"' for w in q.split())


# ---------------------------------------------------------------------------------------------
# Plain-Python Okapi BM25 over the same tokens


class OkapiBm25:
    def __init__(self, slugs, bodies):
        self.slugs = slugs
        self.lengths = []
        self.postings = collections.defaultdict(list)
        for d, body in enumerate(bodies):
            toks = body.split()
            self.lengths.append(len(toks))
            for t, tf in collections.Counter(toks).items():
                self.postings[t].append((d, tf))
        self.n = len(bodies)
        self.avgdl = sum(self.lengths) / self.n

    def scores(self, q):
        out = collections.defaultdict(float)
        for t in dict.fromkeys(q.split()):
            post = self.postings.get(t, [])
            if not post:
                continue
            idf = math.log(1 + (self.n - len(post) + 0.5) / (len(post) + 0.5))
            for d, tf in post:
                dl = self.lengths[d]
                out[self.slugs[d]] += idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * dl / self.avgdl))
        return out


def overlap_ties_aside(ours, ref_scores, k=10):
    """Share of `ours` (up to k slugs) that belong to the reference top k, counting every slug
    tied with the reference's k-th score as part of its top k."""
    ranked = sorted(ref_scores.values(), reverse=True)
    want = min(k, len(ranked))
    if want == 0:
        return 1.0 if not ours else 0.0
    cut = ranked[want - 1]
    top = {s for s, v in ref_scores.items() if v >= cut - 1e-9 * max(1.0, abs(cut))}
    return sum(1 for s in ours[:want] if s in top) / want


def overlap_by_score(ours, theirs, ref_scores):
    """Share of two top lists that agree, a slug standing for any other of the same reference
    score, so that lists which differ only in how they break ties agree fully."""
    key = lambda s: round(ref_scores.get(s, 0.0), 9)
    a, b = collections.Counter(map(key, ours)), collections.Counter(map(key, theirs))
    return sum((a & b).values()) / max(len(ours), len(theirs), 1)


def mean(xs):
    xs = list(xs)
    return sum(xs) / len(xs) if xs else float("nan")


# ---------------------------------------------------------------------------------------------
# Workloads


def bench_indexing(pairs, rows, schema, runs):
    """Index the corpus on each side; returns the last quendal DB (bm25 index), FTS5 connection
    and tantivy index."""
    splits = []

    def ours():
        db = quendal.DB()
        t_put, _ = timed(lambda: db.put_many(pairs))
        t_ix, _ = timed(lambda: db.execute("CREATE INDEX b ON docs USING bm25 (body)"))
        splits.append((t_put + t_ix, t_put, t_ix))
        return db

    t_s, sq = best(lambda: fts_build(rows), runs)
    builds = [tantivy_build(schema, rows) for _ in range(runs)]
    t_t, ix = min(t for t, _ in builds), builds[-1][1]
    t_q, db = best(ours, runs)
    report_rates("indexing (documents/s)", len(rows), t_q,
                 {"fts5": (t_s, 1.0, ">1x"), "tantivy": (t_t, 0.0, "reported")})
    _, t_put, t_ix = min(splits)
    print(f"{'  quendal split':<34} put_many {t_put * 1000:.0f} ms, CREATE INDEX bm25 {t_ix * 1000:.0f} ms",
          flush=True)
    return db, sq, ix


def bench_bm25(db, sq, ix, schema, queries, ref, sample, runs):
    """Top-10 OR queries: bm25_search and SQL ORDER BY BM25 LIMIT 10 against FTS5 and tantivy."""
    searcher = ix.searcher()

    def fts():
        return [[r[0] for r in sq.execute(
            "SELECT slug FROM fts WHERE fts MATCH ? ORDER BY rank LIMIT 10", (fts_or(q),))]
            for q in queries]

    def tan():
        out = []
        for q in queries:
            hits = searcher.search(ix.parse_query(q, ["body"]), 10, count=False).hits
            out.append([searcher.doc(a)["slug"][0] for _, a in hits])
        return out

    t_s, a_s = best(fts, runs)
    t_t, a_t = best(tan, runs)
    ref_top = {q: ref.scores(q) for q in queries[:sample]}
    peer_ref = lambda a: mean(overlap_ties_aside(a[i], ref_top[q]) for i, q in enumerate(queries[:sample]))
    peer_overlap = lambda ours, theirs: mean(overlap_by_score(ours[i], theirs[i], ref_top[q])
                                             for i, q in enumerate(queries[:sample]))
    print(f"{'  peers against plain-Python BM25':<34} top-10 overlap tantivy {peer_ref(a_t):.3f}, "
          f"fts5 {peer_ref(a_s):.3f}", flush=True)

    def ours_api():
        return [db.bm25_search("body", q, 10) for q in queries]

    try:
        t_q, a_q = quendal_side(lambda: best(ours_api, runs))
    except Skipped as e:
        skipped("bm25_search top 10 (queries/s)", e, len(queries), {"fts5": t_s, "tantivy": t_t})
    else:
        report_rates("bm25_search top 10 (queries/s)", len(queries), t_q,
                     {"fts5": (t_s, 2.0, ">=2x"), "tantivy": (t_t, 1.0, ">1x")})
        slugs = [[s for s, _ in a] for a in a_q]
        ov_ref = mean(overlap_ties_aside(slugs[i], ref_top[q]) for i, q in enumerate(queries[:sample]))
        err = max((abs(v - ref_top[q][s]) / max(1e-12, ref_top[q][s])
                   for i, q in enumerate(queries[:sample]) for s, v in a_q[i]), default=0.0)
        print(f"{'  top-10 overlap':<34} plain-Python BM25 {ov_ref:.3f} over {sample} queries "
              f"(target 1.0: {'met' if ov_ref >= 1.0 else 'MISSED'}; largest relative score "
              f"difference {err:.1e}); tantivy {peer_overlap(slugs, a_t):.3f}; fts5 {peer_overlap(slugs, a_s):.3f}",
              flush=True)

    # FTS5's MATCH both filters and ranks: the same query stands beside either SQL form.
    for name, sql in [("SQL ORDER BY BM25 LIMIT 10 (q/s)",
                       "SELECT _id FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10"),
                      ("SQL WHERE BM25 ORDER BY .. (q/s)",
                       "SELECT _id FROM docs WHERE BM25(body, $1) > 0 ORDER BY BM25(body, $1) DESC LIMIT 10")]:
        def ours_sql():
            stmt = db.prepare(sql)
            return [[h.payload for h in db.query_prepared(stmt, [q])] for q in queries]

        try:
            t_q, a_q = quendal_side(lambda: best(ours_sql, runs))
        except Skipped as e:
            skipped(name, e, len(queries), {"fts5": t_s})
            continue
        report_rates(name, len(queries), t_q, {"fts5": (t_s, 2.0, ">=2x")})
        slugs = [[json.loads(p)["_id"] for p in a] for a in a_q]
        ov_ref = mean(overlap_ties_aside(slugs[i], ref_top[q]) for i, q in enumerate(queries[:sample]))
        print(f"{'  top-10 overlap':<34} plain-Python BM25 {ov_ref:.3f} over {sample} queries "
              f"(target 1.0: {'met' if ov_ref >= 1.0 else 'MISSED'})", flush=True)


def check_typo_answers(call, typos, rows, tops, peer_set):
    """Each typo's full rows equal the peer's full hit set, and its LIMIT 10 rows are as many as
    allow and among them (slugs throughout; `call` formats the query for the message)."""
    for w, full, top in zip(typos, rows, tops):
        got, want = set(full), peer_set(w)
        assert got == want, f"{call.format(w)} differs from tantivy's fuzzy query: " \
                            f"{len(got)} rows, {len(want)} hits, e.g. {sorted(got ^ want)[:5]}"
        assert len(top) == min(10, len(full)) and set(top) <= got, \
            f"{call.format(w)} LIMIT 10 gave {len(top)} rows of {len(full)} matches or rows outside them"


def bench_typo(db, methods, ix, schema, typos, runs):
    """One misspelt word, LIMIT 10: SEARCH(w, typo = 1) against tantivy's fuzzy term query."""
    searcher = ix.searcher()
    fuzzy = lambda w: tantivy.Query.fuzzy_term_query(schema, "body", w, distance=1,
                                                     transposition_cost_one=False)

    def tan():
        out = []
        for w in typos:
            hits = searcher.search(fuzzy(w), 10, count=False).hits
            out.append([searcher.doc(a)["slug"][0] for _, a in hits])
        return out

    t_t, _ = best(tan, runs)
    sql = "SELECT _id FROM docs WHERE SEARCH('{}', typo = 1)".format

    def ours():
        return [[h.payload for h in db.query(sql(w) + " LIMIT 10")] for w in typos]

    try:
        t_i, _ = quendal_side(lambda: timed(lambda: db.execute("CREATE INDEX s ON docs USING search (body)")))
        methods.append("search")
        rows = quendal_side(lambda: [[json.loads(h.payload)["_id"] for h in db.query(sql(w))] for w in typos])
        t_q, a_q = best(ours, runs)
    except Skipped as e:
        skipped("SEARCH typo = 1 LIMIT 10 (q/s)", e, len(typos), {"tantivy fuzzy": t_t})
        return
    # The full match sets must agree: distance 1 over characters, no transpositions, on both.
    hit_slugs = lambda w: {searcher.doc(a)["slug"][0] for _, a in searcher.search(fuzzy(w), searcher.num_docs).hits}
    check_typo_answers("SEARCH('{}', typo = 1)", typos, rows, [[json.loads(p)["_id"] for p in a] for a in a_q],
                       hit_slugs)
    print(f"{'  search index build':<34} {t_i * 1000:.0f} ms; mean matches per query "
          f"{mean(len(r) for r in rows):.1f}", flush=True)
    report_rates("SEARCH typo = 1 LIMIT 10 (q/s)", len(typos), t_q, {"tantivy fuzzy": (t_t, 1.0, ">1x")})


def bench_prose_typo(paragraphs, typos, runs):
    """Misspelt words over English prose, LIMIT 10: SEARCH(w) against tantivy's fuzzy term query
    at the distance SEARCH gives the word."""
    distance = lambda w: 1 if len(w) <= 8 else 2
    slugs = [f"prose/{i}" for i in range(len(paragraphs))]
    schema = tantivy_schema()
    _, ix = tantivy_build(schema, list(zip(slugs, paragraphs)))
    searcher = ix.searcher()
    fuzzy = lambda w, d: tantivy.Query.fuzzy_term_query(schema, "body", w, distance=d, transposition_cost_one=False)

    def tan(dist):
        out = []
        for w in typos:
            hits = searcher.search(fuzzy(w, dist(w)), 10, count=False).hits
            out.append([searcher.doc(a)["slug"][0] for _, a in hits])
        return out

    t_t, _ = best(lambda: tan(distance), runs)
    t_2, _ = best(lambda: tan(lambda w: 2), runs)
    db = quendal.DB()
    db.put_many([(s, json.dumps({"_collection": "prose", "_key": str(i), "body": p}))
                 for i, (s, p) in enumerate(zip(slugs, paragraphs))])
    sql = "SELECT _key FROM prose WHERE SEARCH('{}')".format

    def ours():
        return [[h.payload for h in db.query(sql(w) + " LIMIT 10")] for w in typos]

    name = "prose SEARCH typo LIMIT 10 (q/s)"
    try:
        quendal_side(lambda: db.execute("CREATE INDEX s ON prose USING search (body)"))
        rows = quendal_side(lambda: [[json.loads(h.payload)["_key"] for h in db.query(sql(w))] for w in typos])
        t_q, a_q = best(ours, runs)
    except Skipped as e:
        skipped(name, e, len(typos), {"tantivy fuzzy": t_t, "tantivy fuzzy distance 2": t_2})
        return
    hit_slugs = lambda w: {searcher.doc(a)["slug"][0]
                           for _, a in searcher.search(fuzzy(w, distance(w)), len(slugs)).hits}
    check_typo_answers("SEARCH('{}')", typos, [[f"prose/{k}" for k in r] for r in rows],
                       [[f"prose/{json.loads(p)['_key']}" for p in a] for a in a_q], hit_slugs)
    print(f"{'  prose corpus':<34} {len(paragraphs)} paragraphs, "
          f"{mean(len(p.split()) for p in paragraphs):.1f} words each; mean matches per query "
          f"{mean(len(r) for r in rows):.1f}", flush=True)
    report_rates(name, len(typos), t_q, {"tantivy fuzzy": (t_t, 1.0, ">=1x"),
                                         "tantivy fuzzy distance 2": (t_2, 0.0, "reported")})
    db.close()


def bench_like(db, methods, pairs, rows, patterns, runs):
    """LIKE '%xyzab%' with a GIN index against the scan and the FTS5 trigram table."""
    t_b, tri = timed(lambda: fts_build(rows, trigram=True))
    plain = quendal.DB()
    plain.put_many(pairs)
    sql = "SELECT _id FROM docs WHERE body LIKE '%{}%'".format

    def q(d):
        return [[h.payload for h in d.query(sql(p))] for p in patterns]

    def fts():
        return [[r[0] for r in tri.execute("SELECT slug FROM fts WHERE body LIKE ?", (f"%{p}%",))]
                for p in patterns]

    t_s, a_s = best(fts, runs)
    t_n, a_n = best(lambda: q(plain), runs)
    keys = lambda a: [{json.loads(p)["_id"] for p in x} for x in a]
    a_s = [set(x) for x in a_s]
    assert keys(a_n) == a_s, "LIKE without an index differs from the FTS5 trigram table"
    try:
        t_i, _ = quendal_side(lambda: timed(lambda: db.execute("CREATE INDEX g ON docs USING gin (body)")))
        methods.append("gin")
        t_q, a_q = quendal_side(lambda: best(lambda: q(db), runs))
    except Skipped as e:
        skipped("LIKE '%xyzab%' with GIN (q/s)", e, len(patterns), {"scan": t_n, "fts5 trigram": t_s})
        return
    for p, got, want in zip(patterns, keys(a_q), a_s):
        assert got == want, f"LIKE '%{p}%' with GIN: {len(got)} rows, the scan {len(want)}, " \
                            f"e.g. {sorted(got ^ want)[:5]}"
    print(f"{'  gin index build':<34} {t_i * 1000:.0f} ms (fts5 trigram table {t_b * 1000:.0f} ms); "
          f"mean rows per pattern {mean(len(x) for x in a_s):.1f}", flush=True)
    report_rates("LIKE '%xyzab%' with GIN (q/s)", len(patterns), t_q,
                 {"scan": (t_n, 10.0, ">=10x"), "fts5 trigram": (t_s, 1.0, ">1x")})
    plain.close()


NOTES, NOTE_ROUNDS, NOTE_WORDS, NOTE_QUERIES = 1500, 30, 40, 200


def bench_notes(vocab, rng, count=NOTES, rounds=NOTE_ROUNDS):
    """Writes and ranked reads on long notes with every text index, against sqlite3 with FTS5.

    `count` notes of about 10 KB (seeded; vocabulary words drawn uniformly) as nodes "notes/<n>"
    with `n` and `body`, and bm25, gin and search indexes on `body`; in sqlite3 a table notes
    (id = n, body) whose body an FTS5 word table and an FTS5 trigram table (external content)
    hold, kept by an insert trigger. Both in memory.
    - put_many of 5 new notes of NOTE_WORDS vocabulary words, against one transaction of 5
      INSERTs; `rounds` rounds alternating, each side writing notes of its own: the best round
      (held to >= 1x) and the mean (reported: it carries the folds of the search index's delta);
    - `SELECT _key FROM notes ORDER BY BM25(body, 'w') DESC LIMIT 10` through db.query, w one of
      NOTE_QUERIES vocabulary words and "x" (no term: every note scores 0), against FTS5's
      `MATCH 'w' ORDER BY rank LIMIT 10` joined to the table for n (held to >= 2x), with
      bm25_search beside it (reported)."""
    notes = make_notes(count, vocab, rng)
    text = lambda n, body: json.dumps({"_collection": "notes", "_key": str(n), "n": n, "body": body})
    sq = sqlite3.connect(":memory:", isolation_level=None)
    sq.executescript(NOTES_SQLITE_SCHEMA)
    sq.execute("BEGIN")
    sq.executemany("INSERT INTO notes (id, n, body) VALUES (?, ?, ?)", [(n, n, b) for n, b in notes])
    sq.execute("COMMIT")
    db = quendal.DB()
    db.put_many([(f"notes/{n}", text(n, b)) for n, b in notes])
    for method in ("bm25", "gin", "search"):
        db.execute(f"CREATE INDEX notes_{method} ON notes USING {method} (body)")
    fresh = itertools.count(count)
    new_notes = lambda: [(n, " ".join(vocab[rng.randrange(len(vocab))] for _ in range(NOTE_WORDS)))
                         for n in itertools.islice(fresh, 5)]

    def sq_insert(batch):
        sq.execute("BEGIN")
        sq.executemany("INSERT INTO notes (id, n, body) VALUES (?, ?, ?)", [(n, n, b) for n, b in batch])
        sq.execute("COMMIT")

    t_q, t_s = [], []
    for _ in range(rounds):
        batch = [(f"notes/{n}", text(n, b)) for n, b in new_notes()]
        t_q.append(timed(lambda: db.put_many(batch))[0])
        batch = new_notes()
        t_s.append(timed(lambda: sq_insert(batch))[0])
    print(f"{count} notes of about 10 KB, bm25 + gin + search on body, against sqlite3 + FTS5 word and "
          f"trigram tables; writes: {rounds} rounds", flush=True)
    ms = lambda v: f"{v * 1000:9.3f} ms"
    for name, pick, least, target in [("best", min, 1.0, ">=1x"), ("mean", mean, 0.0, "reported")]:
        ours, theirs = pick(t_q), pick(t_s)
        report_against(f"notes put_many of 5 {NOTE_WORDS}-word, {name}", ms(ours), {"fts5 5 INSERTs": (theirs, least, target)},
                       ms, lambda v: v / ours if ours > 0 else float("inf"))

    words = ["x"] + [vocab[rng.randrange(len(vocab))] for _ in range(NOTE_QUERIES)]
    t_s, a_s = best(lambda: [[r[0] for r in sq.execute(
        "SELECT notes.n FROM words JOIN notes ON notes.id = words.rowid WHERE words MATCH ? ORDER BY rank LIMIT 10",
        (f'"{w}"',))] for w in words], 5)
    t_a, _ = best(lambda: [db.bm25_search("body", w, 10) for w in words], 5)
    ranked = lambda ws: [[h.payload for h in db.query(
        f"SELECT _key FROM notes ORDER BY BM25(body, '{w}') DESC LIMIT 10")] for w in ws]
    t_q, a_q = best(lambda: ranked(words), 5)
    if [len(a) for a in a_q[1:]] != [len(a) for a in a_s[1:]]:
        print(f"{'  SQL ORDER BY BM25':<34} row counts differ from FTS5's", flush=True)
    report_rates("notes ORDER BY BM25 LIMIT 10 (q/s)", len(words), t_q,
                 {"fts5": (t_s, 2.0, ">=2x"), "bm25_search": (t_a, 0.0, "reported")})
    # 'x' alone: no term, so the rows cost what the road around the index costs.
    t_s, _ = best(lambda: [sq.execute("SELECT notes.n FROM words JOIN notes ON notes.id = words.rowid "
                                      "WHERE words MATCH 'x' ORDER BY rank LIMIT 10").fetchall()
                           for _ in range(NOTE_QUERIES)], 5)
    t_q, _ = best(lambda: ranked(["x"] * NOTE_QUERIES), 5)
    report_rates("  the same, BM25(body, 'x') (q/s)", NOTE_QUERIES, t_q, {"fts5": (t_s, 2.0, ">=2x")})
    db.close()
    sq.close()


def bench_puts(db, sq, methods, new_rows, budget, check):
    """Single puts of new documents into the indexed corpus against single-row FTS5 INSERTs, each
    in autocommit mode: the first half of new_rows with the indexes `methods` (a
    reported figure), the second half with the bm25 index alone, as FTS5 keeps one index (the
    held figure). Then check(rows put) compares the ranking with the grown corpus."""
    def run(rows, one):
        done, t0 = 0, time.perf_counter()
        for row in rows:
            one(row)
            done += 1
            if time.perf_counter() - t0 > budget:
                break
        return time.perf_counter() - t0, done

    def line(name, rows, least, target):
        t_s, n_s = run(rows, lambda r: sq.execute("INSERT INTO fts (slug, body) VALUES (?, ?)", r[:2]))
        t_q, n_q = run(rows, lambda r: db.put(r[0], r[2]))
        note = "" if n_q == len(rows) else f" (stopped after {n_q} puts, {budget:g} s)"
        # Rates are compared as time per call: scale the peer's time to our count.
        report_rates(f"{name}{note}", n_q, t_q, {"fts5 INSERT": (t_s * n_q / n_s, least, target)})
        return rows[:n_q]

    half = len(new_rows) // 2
    put = line(f"single puts, {'+'.join(methods)}", new_rows[:half], 0.0, "reported")
    for method in methods:
        if method != "bm25":
            db.execute(f"DROP INDEX ON docs USING {method} (body)")
    put += line("single puts, bm25 (puts/s)", new_rows[half:], 0.25, ">=0.25x")
    check(put)


def check_after_puts(db, slugs, bodies, queries):
    """bm25_search on the grown corpus against the plain-Python BM25 rebuilt over it."""
    def check(put):
        ref = OkapiBm25(slugs + [r[0] for r in put], bodies + [r[1] for r in put])
        # Queries made of the added documents' words reach them whatever their frequency.
        qs = queries + [" ".join(r[1].split()[:2]) for r in put[:len(queries)]]
        try:
            got = quendal_side(lambda: [[s for s, _ in db.bm25_search("body", q, 10)] for q in qs])
        except Skipped as e:
            print(f"{'  after the puts':<34} skipped: {e}", flush=True)
            return
        ov = mean(overlap_ties_aside(a, ref.scores(q)) for a, q in zip(got, qs))
        print(f"{'  after the puts':<34} top-10 overlap with plain-Python BM25 {ov:.3f} over {len(qs)} "
              f"queries (target 1.0: {'met' if ov >= 1.0 else 'MISSED'})", flush=True)
    return check


def main():
    opts = args(100_000, vocab=50_000, queries=200, sample=50, fuzzy=200, prose_typos=200, like=20, puts=1000,
                runs=3, build_runs=3, put_budget=30.0, seed=15)
    rng = random.Random(opts.seed)
    t_gen = time.perf_counter()
    vocab = make_vocab(opts.vocab, rng)
    bodies = make_bodies(opts.n + 2 * opts.puts, vocab, rng)
    bodies, extra = bodies[:opts.n], bodies[opts.n:]
    slugs = [f"docs/{i}" for i in range(opts.n)]
    pairs = [(s, payload(i, b)) for i, (s, b) in enumerate(zip(slugs, bodies))]
    rows = list(zip(slugs, bodies))
    new_rows = [(f"docs/{opts.n + i}", b, payload(opts.n + i, b)) for i, b in enumerate(extra)]
    queries = make_queries(opts.queries, vocab, rng)
    typos = make_misspellings(opts.fuzzy, vocab, rng)
    patterns = make_patterns(opts.like, vocab, bodies, rng)
    ref = OkapiBm25(slugs, bodies)
    schema = tantivy_schema()
    print(f"{opts.n} documents of {MIN_DOC}-{MAX_DOC} words over {opts.vocab} words "
          f"({sum(ref.lengths) / opts.n:.1f} words a document; set up in {time.perf_counter() - t_gen:.1f} s); "
          f"best of {opts.runs} runs (indexing: {opts.build_runs}); ratios > 1: quendal is faster", flush=True)

    db, sq, ix = bench_indexing(pairs, rows, schema, opts.build_runs)
    bench_bm25(db, sq, ix, schema, queries, ref, opts.sample, opts.runs)
    methods = ["bm25"]  # the indexes of `db`
    bench_typo(db, methods, ix, schema, typos, opts.runs)
    paragraphs = prose_paragraphs()
    bench_prose_typo(paragraphs, make_prose_typos(opts.prose_typos, paragraphs, random.Random(opts.seed)), opts.runs)
    bench_like(db, methods, pairs, rows, patterns, opts.runs)
    bench_puts(db, sq, methods, new_rows, opts.put_budget,
               check_after_puts(db, slugs, bodies, queries[:opts.sample]))
    db.close()
    bench_notes(vocab, random.Random(opts.seed))


if __name__ == "__main__":
    main()
