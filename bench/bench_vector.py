"""Vector-search workload: HNSW build and top-10 queries on quendal against hnswlib, FAISS
(IndexHNSWFlat) and usearch, with numpy exact search as the floor.

Two sets of --n float32 vectors of --dim components (seeded), each with --queries query vectors
drawn the same way: "clustered" (Gaussian centres, unit noise around them) and "low-rank" (an
embedding-like set: latent factors mixed into --dim components, plus noise of 0.1). --sets picks
their shape: "wide" (the default: 1,000 centres of unit spread, 32 factors, where clusters
overlap and the graph's links decide the recall) or "narrow" (100 centres of spread 3, 16
factors). Everything runs Cosine with M 16 and ef_construction 200. quendal holds the vectors as
nodes "docs/d<i>" of collection `docs` with the vector in field `emb`.

Workloads (ratios > 1 mean quendal is faster):
- build: quendal's `CREATE INDEX ON docs USING hnsw (emb)` over the stored vectors against each
  peer's insertion of the whole set, every engine on all cores;
- queries: every engine walks the search breadths upward (each one from 10 to 64, then a few
  wider) and is measured at its smallest breadth whose recall@10 (against numpy's exact top 10)
  reaches --recall; queries go one at a time from Python, the peers single-threaded per query.
  Once every breadth is found, the engines are timed in --runs rounds that run each of them
  once, in turn, and each keeps its best round, so that a drift in the machine's speed falls
  on all of them alike.
  quendal's road is chosen by --road:
    sql   `SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)` prepared once, run with
          `query_prepared`, the breadth set by `set_hnsw_ef_search`;
    core  the C++ loop of build/hnsw_micro over the same vectors (the graph code that the SQL
          road reaches), held against each peer's own batch loop on one thread, since neither
          side then pays for Python per query;
    auto  (default) sql.
  Targets: at least 1.0x hnswlib's queries/s on both sets, build within 1.1x of hnswlib's time
  (ratio at least 0.91), and at least 5x numpy exact search;
- exact: `VECTOR_NEAR` on a second database without an index (an exact scan, sql road only)
  against numpy's exact search (one BLAS thread, a matrix-vector product and a partial sort per
  query), the two timed in turn over three rounds; target at least 1.0x; its answers are
  checked against numpy's.

Every target is printed beside its ratio; a missed target is reported, never an exit status.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from threadpoolctl import threadpool_limits

import faiss
import hnswlib
import usearch.index

import quendal
from common import args, timed

K = 10
M, EF_CONSTRUCTION = 16, 200
# Every breadth up to 64 and every fourth up to 128, so each engine is measured at its own
# smallest breadth reaching the recall rather than at the next rung of a coarse ladder.
LADDER = tuple(range(10, 65)) + tuple(range(68, 129, 4)) + (192, 256, 384, 512)
NEAR_SQL = "SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)"


# --sets: (centres, spread of the centres, latent factors).
SET_SHAPES = {"wide": (1000, 1.0, 32), "narrow": (100, 3.0, 16)}


def clustered(rng, n, dim, shape):
    count, spread, _ = shape
    centres = rng.normal(size=(count, dim)).astype(np.float32) * spread
    pick = rng.integers(0, count, size=n)
    return centres[pick] + rng.normal(size=(n, dim)).astype(np.float32)


def low_rank(rng, n, dim, shape):
    rank = shape[2]
    basis = rng.normal(size=(rank, dim)).astype(np.float32)
    coef = rng.normal(size=(n, rank)).astype(np.float32)
    return coef @ basis + 0.1 * rng.normal(size=(n, dim)).astype(np.float32)


def normalized(x):
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def recall(got, truth):
    return float(np.mean([len(set(map(int, g)) & set(map(int, t))) / K for g, t in zip(got, truth)]))


def numpy_exact(normed, queries):
    """Top-10 ids of each query by cosine, one query at a time on one BLAS thread."""
    out = []
    with threadpool_limits(1, user_api="blas"):
        for q in queries:
            q = q / np.linalg.norm(q)
            sims = normed @ q
            top = np.argpartition(-sims, K)[:K]
            out.append(top[np.argsort(-sims[top], kind="stable")])
    return out


def ladder(search, truth, target):
    """(breadth, seconds, recall) at the smallest breadth of the ladder reaching target (the
    widest one when none does); search(ef) returns (seconds, answers)."""
    for ef in LADDER:
        seconds, got = search(ef)
        if recall(got, truth) >= target:
            break
    return ef, seconds, recall(got, truth)


def interleaved_best(searches, rounds):
    """The best of `rounds` timings of each search (name -> () -> seconds), taken in rounds
    that time every engine once, in turn. A shared machine drifts in speed over the seconds a
    whole ladder takes; timed side by side, each engine sees the same drift."""
    best_s = {name: float("inf") for name in searches}
    names = list(searches)
    for r in range(rounds):
        for name in names[r % len(names):] + names[: r % len(names)]:
            best_s[name] = min(best_s[name], searches[name]())
    return best_s


def report_targets(name, count, ours, peers):
    """One line of rates: quendal's, then each peer's (seconds, least ratio or None) with the
    ratio ours/theirs and, where the peer carries a target, whether it is met."""
    rate = lambda t: f"{count / t if t > 0 else float('inf'):9,.0f}/s"
    parts = [f"  {name:<40} quendal {rate(ours)}"]
    for peer, (t, least) in peers.items():
        ratio = t / ours if ours > 0 else float("inf")
        verdict = "" if least is None else f"; target >= {least:g}x: " + ("met" if ratio >= least else "MISSED")
        parts.append(f"{peer} {rate(t)} ({ratio:5.2f}x{verdict})")
    print("  ".join(parts), flush=True)


class Hnswlib:
    name = "hnswlib"

    def build(self, data):
        self.index = hnswlib.Index(space="cosine", dim=data.shape[1])
        self.index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=1)
        self.index.add_items(data, np.arange(len(data)), num_threads=-1)

    def one_by_one(self, queries, ef):
        self.index.set_ef(ef)
        q = self.index.knn_query
        return [q(v, k=K, num_threads=1)[0][0] for v in queries]

    def batch(self, queries, ef):
        self.index.set_ef(ef)
        return list(self.index.knn_query(queries, k=K, num_threads=1)[0])


class Faiss:
    name = "faiss"

    def build(self, data):
        faiss.omp_set_num_threads(os.cpu_count())
        self.index = faiss.IndexHNSWFlat(data.shape[1], M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(normalized(data))  # inner product of unit vectors is the cosine
        faiss.omp_set_num_threads(1)

    def one_by_one(self, queries, ef):
        self.index.hnsw.efSearch = ef
        normed = normalized(queries)
        search = self.index.search
        return [search(normed[i : i + 1], K)[1][0] for i in range(len(normed))]

    def batch(self, queries, ef):
        self.index.hnsw.efSearch = ef
        return list(self.index.search(normalized(queries), K)[1])


class Usearch:
    name = "usearch"

    def build(self, data):
        self.index = usearch.index.Index(ndim=data.shape[1], metric="cos", dtype="f32", connectivity=M,
                                         expansion_add=EF_CONSTRUCTION)
        self.index.add(np.arange(len(data)), data, threads=0)

    def one_by_one(self, queries, ef):
        self.index.expansion_search = ef
        search = self.index.search
        return [search(v, K, threads=1).keys for v in queries]

    def batch(self, queries, ef):
        self.index.expansion_search = ef
        return list(self.index.search(queries, K, threads=1).keys)


def load_quendal(data):
    db = quendal.DB()
    n = len(data)
    db.put_many([(f"docs/d{i}", json.dumps({"_collection": "docs", "_key": f"d{i}"})) for i in range(n)])
    db.begin_bulk()
    for i in range(n):
        db.put_vector(f"docs/d{i}", "emb", data[i])
    db.end_bulk()
    return db


def key_ids(rows):
    return [int(json.loads(r.payload)["_key"][1:]) if hasattr(r, "payload") else int(str(r)[1:]) for r in rows]


def sql_search(db, queries, ef=None):
    """(seconds, answers) of VECTOR_NEAR over every query, one prepared statement."""
    if ef is not None:
        db.set_hnsw_ef_search(ef)
    stmt = db.prepare(NEAR_SQL)
    rows = []
    t0 = time.perf_counter()
    # Each query goes in as the numpy row the peers get too.
    for q in queries:
        rows.append(db.query_prepared(stmt, [q]))
    seconds = time.perf_counter() - t0
    return seconds, [key_ids(r) for r in rows]


def micro_exe():
    return os.path.join(os.environ.get("BUILD", "build"), "hnsw_micro")


def core_ladder(data, queries, truth, target):
    """The C++ loop over the same vectors at each breadth: (breadth, seconds, recall) as ladder()
    gives, the recall taken against hnsw_micro's own exact answers (the same cosine)."""
    with tempfile.TemporaryDirectory() as d:
        dp, qp = os.path.join(d, "v.f32"), os.path.join(d, "q.f32")
        np.ascontiguousarray(data).tofile(dp)
        np.ascontiguousarray(queries).tofile(qp)
        n, dim = data.shape
        out = subprocess.run([micro_exe(), dp, str(n), str(dim), qp, str(len(queries)), str(K),
                              ",".join(map(str, LADDER))], capture_output=True, text=True, check=True).stdout
    last = None
    for line in out.splitlines()[1:]:
        _, ef, _, qps, _, rec = line.split()
        last = (int(ef), len(queries) / float(qps), float(rec))
        if last[2] >= target:
            break
    return last


def run_set(name, data, queries, opts, road):
    print(f"-- {name} ({opts.sets}): {len(data):,} x {data.shape[1]} float32, {len(queries)} queries, Cosine, M {M}, "
          f"ef_construction {EF_CONSTRUCTION}", flush=True)
    normed = normalized(data)
    truth = numpy_exact(normed, queries)
    exact_s, exact_ans = timed(lambda: numpy_exact(normed, queries))

    db = load_quendal(data)
    ours_build, _ = timed(lambda: db.execute("CREATE INDEX ON docs USING hnsw (emb)"))
    if road == "auto":
        road = "sql"

    peers = [Hnswlib(), Faiss(), Usearch()]
    builds, rates = {}, {}
    for p in peers:
        builds[p.name], _ = timed(lambda: p.build(data))
    target = opts.recall
    searches = {}
    for p in peers:
        search = p.one_by_one if road == "sql" else p.batch
        rates[p.name] = ladder(lambda ef: timed(lambda: search(queries, ef)), truth, target)
        searches[p.name] = lambda search=search, ef=rates[p.name][0]: timed(lambda: search(queries, ef))[0]
    if road == "sql":
        ours = ladder(lambda ef: sql_search(db, queries, ef), truth, target)
        searches["quendal"] = lambda: sql_search(db, queries, ours[0])[0]
    else:
        ours = core_ladder(data, queries, truth, target)
    # Each engine timed at its own breadth, all of them in turn (the core road's own loop
    # keeps its best of three).
    best_s = interleaved_best(searches, opts.runs)
    if "quendal" in best_s:
        ours = (ours[0], best_s.pop("quendal"), ours[2])
        db.set_hnsw_ef_search(None)
    for name, t in best_s.items():
        rates[name] = (rates[name][0], t, rates[name][2])

    parts = [f"  {'build (all cores)':<40} quendal {ours_build:7.2f} s"]
    for p, t in builds.items():
        verdict = ("; target within 1.1x: " + ("met" if ours_build <= 1.1 * t else "MISSED")) if p == "hnswlib" else ""
        parts.append(f"{p} {t:7.2f} s ({t / ours_build:5.2f}x{verdict})")
    print("  ".join(parts), flush=True)
    how = "one at a time from Python" if road == "sql" else "C++ loop, one thread"
    for p, (ef, _, rec) in rates.items():
        print(f"  {p:<10} recall@10 {rec:.3f} at ef {ef}", flush=True)
    print(f"  {'quendal':<10} recall@10 {ours[2]:.3f} at ef {ours[0]} ({road} road)", flush=True)
    nq = len(queries)
    peer_rates = {p: (s, 1.0 if p == "hnswlib" else None) for p, (_, s, _) in rates.items()}
    peer_rates["numpy exact"] = (exact_s, 5.0)
    report_targets(f"top-10 queries ({how})", nq, ours[1], peer_rates)
    if recall(exact_ans, truth) < 1.0:
        print("  numpy exact answers differ between runs", flush=True)

    if road == "sql":
        plain = load_quendal(data)
        few = queries[: opts.exact_queries]
        # The answers come from a first, untimed run of each, which also warms both.
        _, ans = sql_search(plain, few)
        _, np_ans = timed(lambda: numpy_exact(normed, few))
        best_s = interleaved_best({"quendal": lambda: sql_search(plain, few)[0],
                                   "numpy": lambda: timed(lambda: numpy_exact(normed, few))[0]}, 3)
        ours_exact, np_s = best_s["quendal"], best_s["numpy"]
        report_targets("exact VECTOR_NEAR, no index", len(few), ours_exact, {"numpy exact": (np_s, 1.0)})
        print(f"  exact VECTOR_NEAR recall@10 against numpy: {recall(ans, np_ans):.3f}", flush=True)
        del plain
    else:
        print("  exact VECTOR_NEAR, no index: skipped on the core road", flush=True)
    del db


def main():
    opts = args(100_000, dim=128, queries=300, exact_queries=200, recall=0.95, road="auto", seed=1, runs=5,
                sets="wide")
    if opts.road not in ("auto", "sql", "core"):
        sys.exit("--road is auto, sql or core")
    if opts.sets not in SET_SHAPES:
        sys.exit("--sets is " + " or ".join(SET_SHAPES))
    rng = np.random.default_rng(opts.seed)
    for name, make in (("clustered", clustered), ("low-rank", low_rank)):
        x = make(rng, opts.n + opts.queries, opts.dim, SET_SHAPES[opts.sets])
        run_set(name, np.ascontiguousarray(x[: opts.n]), np.ascontiguousarray(x[opts.n :]), opts, opts.road)


if __name__ == "__main__":
    main()
