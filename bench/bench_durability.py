"""Durability workload: quendal's write-ahead log on disk against the disk's own limit and sqlite3.

Each workload prints quendal's rate, each peer's rate, the ratio quendal/peer (> 1: quendal is
faster) and the target that ratio is held to. Single durable writes each cost a disk flush, so
their default counts stay small; the files go under --dir (default: the build directory that holds
the module), which must be on a real disk: fsync on tmpfs costs nothing and the numbers mean little.
"""
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading

import quendal
from common import args, report_rates, report_sizes, timed

THREADS = 8


def record(i):
    """A ~200-byte document, its slug apart."""
    return json.dumps({"_collection": "events", "user": f"users/u{i % 9973}", "kind": ("click", "view", "buy")[i % 3],
                       "ts": 1_700_000_000 + i, "amount": round(i * 0.37 % 1000, 2), "tags": ["web", "eu", f"t{i % 17}"],
                       "note": f"session {i * 7919 % 100_000:05d} from the landing page, campaign spring"})


def records(n, prefix="e"):
    return [(f"events/{prefix}{i}", record(i)) for i in range(n)]


def fs_type(path):
    """The type of the file system holding `path`, from the longest mount point above it."""
    path, best = os.path.realpath(path), ("", "?")
    with open("/proc/mounts") as f:
        for line in f:
            _, mnt, kind = line.split()[:3]
            if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) > len(best[0]):
                best = (mnt, kind)
    return best[1]


def sqlite_on_disk(path, synchronous):
    """A sqlite3 connection in WAL mode, autocommit, usable from the thread it is handed to."""
    sq = sqlite3.connect(path, isolation_level=None, timeout=600, check_same_thread=False)
    sq.execute("PRAGMA journal_mode=WAL")
    sq.execute(f"PRAGMA synchronous={synchronous}")
    sq.execute("CREATE TABLE IF NOT EXISTS docs (slug TEXT PRIMARY KEY, body TEXT)")
    return sq


def sqlite_puts(sq, rows):
    c = sq.cursor()
    for row in rows:
        c.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", row)


def quendal_puts(db, rows):
    put = db.put
    for slug, body in rows:
        put(slug, body)


def raw_sync_writes(path, rows):
    """The disk's limit: append each record's bytes and force them, one fdatasync per record."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        for slug, body in rows:
            os.write(fd, f"{slug}\t{body}\n".encode())
            os.fdatasync(fd)
    finally:
        os.close(fd)


def interleaved(rows, runners, rounds=5):
    """Seconds each runner takes over all of `rows`, fed in slices taken in turn, so that a disk
    whose speed drifts during the run weighs on each runner alike."""
    totals = dict.fromkeys(runners, 0.0)
    step = -(-len(rows) // rounds)
    for s in range(0, len(rows), step):
        for name, run in runners.items():
            totals[name] += timed(lambda: run(rows[s:s + step]))[0]
    return totals


def random_links(rows, count, seed=7):
    rng = random.Random(seed)
    return [(rows[rng.randrange(len(rows))][0], rows[rng.randrange(len(rows))][0], "follows") for _ in range(count)]


def sqlite_vacuum_time(path, rows, links):
    """Seconds sqlite3 takes to VACUUM a database holding the same rows and links."""
    sq = sqlite_on_disk(path, "FULL")
    sq.execute("BEGIN")
    sq.executemany("INSERT OR REPLACE INTO docs VALUES (?, ?)", rows)
    sq.execute("CREATE TABLE IF NOT EXISTS links (a TEXT, b TEXT, t TEXT)")
    sq.executemany("INSERT INTO links VALUES (?, ?, ?)", links)
    sq.execute("COMMIT")
    t, _ = timed(lambda: sq.execute("VACUUM"))
    sq.close()
    return t


# Run in a fresh interpreter, so that each open's time and added memory stand alone.
OPEN_CHILD = """
import json, sys, time
import quendal
def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
how, path = sys.argv[1], sys.argv[2]
if not hasattr(quendal.DB, how):
    print(json.dumps(None))
    sys.exit(0)
before = rss()
t0 = time.perf_counter()
db = quendal.DB(path) if how == "__init__" else getattr(quendal.DB, how)(path)
t = time.perf_counter() - t0
print(json.dumps({"seconds": t, "added": rss() - before, "nodes": db.node_count(), "edges": db.edge_count()}))
db.close()
"""


def open_in_child(how, path):
    """Time, added resident memory and counts of one open of `path` (`__init__`: DB(path))
    in a child process; None when quendal.DB has no such open."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(quendal.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    out = subprocess.run([sys.executable, "-c", OPEN_CHILD, how, path], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def threaded(work, parts):
    """Run work(i, part) on one thread per part, all released together; the wall time of the lot."""
    gate = threading.Barrier(len(parts) + 1)

    def run(i, part):
        gate.wait()
        work(i, part)

    threads = [threading.Thread(target=run, args=(i, part)) for i, part in enumerate(parts)]
    for t in threads:
        t.start()
    t, _ = timed(lambda: (gate.wait(), [t.join() for t in threads]))
    return t


def vector_puts(path, n, bulk):
    """n durable put_vector calls over stored nodes, one flush each, or inside one bulk scope."""
    db = quendal.DB(path)
    db.put_many([(f"docs/d{i}", '{"_collection":"docs"}') for i in range(n)])
    vectors = [[float(i % 13), float(i % 7), 1.0, 0.5] for i in range(n)]

    def run():
        if bulk:
            db.begin_bulk()
        for i, v in enumerate(vectors):
            db.put_vector(f"docs/d{i}", "emb", v)
        if bulk:
            db.end_bulk()

    t, _ = timed(run)
    db.close()
    return t


def main():
    opt = args(100_000, puts=2_000, os_puts=20_000, vectors=10_000, m=250, n2=100_000, big_nodes=1_000_000, big_edges=2_000_000,
               dir=None)
    base = opt.dir or os.path.dirname(os.path.abspath(quendal.__file__))
    kind = fs_type(base)
    print(f"files under {base} ({kind})" + ("  WARNING: fsync on tmpfs is free, the durable figures mean little"
                                             if kind in ("tmpfs", "ramfs") else ""), flush=True)
    with tempfile.TemporaryDirectory(dir=base, prefix="bench_durability_") as tmp:
        def place(name):
            return os.path.join(tmp, name)

        # 1. Durable single puts: one disk flush each.
        db = quendal.DB(place("q1"))
        sq = sqlite_on_disk(place("s1.db"), "FULL")
        t = interleaved(records(opt.puts), {"quendal": lambda part: quendal_puts(db, part),
                                            "raw": lambda part: raw_sync_writes(place("raw.log"), part),
                                            "sqlite3": lambda part: sqlite_puts(sq, part)})
        db.close()
        sq.close()
        report_rates(f"durable put x{opt.puts}", opt.puts, t["quendal"], {
            "write+fdatasync": (t["raw"], 1 / 1.2, "within 1.2x"), "sqlite3 FULL": (t["sqlite3"], 1.2, ">=1.2x")})

        # 1b. Durable put_vector calls one by one against the same calls inside a bulk scope,
        # which the README's advice on begin_bulk() rests on.
        t_one = vector_puts(place("qv1"), opt.vectors, bulk=False)
        t_bulk = vector_puts(place("qv2"), opt.vectors, bulk=True)
        report_rates(f"put_vector x{opt.vectors} in begin_bulk()", opt.vectors, t_bulk,
                     {"one durable put_vector each": (t_one, 10.0, ">=10x")})

        # 2. Single puts the OS holds (no flush per write).
        db = quendal.DB(place("q2"))
        db.execute("SET WAL_SYNC = os")
        sq = sqlite_on_disk(place("s2.db"), "NORMAL")
        t = interleaved(records(opt.os_puts), {"quendal": lambda part: quendal_puts(db, part),
                                               "sqlite3": lambda part: sqlite_puts(sq, part)})
        db.close()
        sq.close()
        report_rates(f"WAL_SYNC=os put x{opt.os_puts}", opt.os_puts, t["quendal"],
                     {"sqlite3 NORMAL": (t["sqlite3"], 2.0, ">=2x")})

        # 3. One batch of N, forced once at its end.
        rows = records(opt.n)
        db = quendal.DB(place("q3"))
        t_q, _ = timed(lambda: db.put_many(rows))
        db.close()
        sq = sqlite_on_disk(place("s3.db"), "FULL")

        def sq_batch():
            sq.execute("BEGIN")
            sq.executemany("INSERT OR REPLACE INTO docs VALUES (?, ?)", rows)
            sq.execute("COMMIT")

        t_s, _ = timed(sq_batch)
        sq.close()
        report_rates(f"put_many {opt.n}", opt.n, t_q, {"sqlite3 FULL txn": (t_s, 1.5, ">=1.5x")})

        # 4. THREADS writers of M durable puts each: quendal shares flushes across one DB,
        # sqlite3 has one connection per thread.
        parts = [records(opt.m, prefix=f"t{k}_") for k in range(THREADS)]
        total = opt.m * THREADS
        db = quendal.DB(place("q4"))
        t_q = threaded(lambda i, part: quendal_puts(db, part), parts)
        db.close()
        conns = [sqlite_on_disk(place("s4.db"), "FULL") for _ in range(THREADS)]
        t_s = threaded(lambda i, part: sqlite_puts(conns[i], part), parts)
        for c in conns:
            c.close()
        report_rates(f"{THREADS} threads x{opt.m} durable put", total, t_q,
                     {f"sqlite3 FULL {THREADS} conns": (t_s, 3.0, ">=3x")})

        # 5. Reopen: replay N2 puts and 2*N2 links from the log, against building the same in memory.
        rows = records(opt.n2)
        links = random_links(rows, 2 * opt.n2)
        db = quendal.DB(place("q5"))
        db.put_many(rows)
        db.link_many(links)
        # The log as written: close() checkpoints it.
        shutil.copytree(place("q5"), place("q5_log"))
        t_close, _ = timed(db.close)
        t_q, db = timed(lambda: quendal.DB(place("q5_log")))
        counts = (db.node_count(), db.edge_count())
        db.close()
        mem = quendal.DB()
        t_m, _ = timed(lambda: (mem.put_many(rows), mem.link_many(links)))
        want = (mem.node_count(), mem.edge_count())
        mem.close()
        report_rates(f"reopen {opt.n2} puts + {2 * opt.n2} links", 3 * opt.n2, t_q,
                     {"in-memory put_many+link_many": (t_m, 1 / 1.5, "replay <=1.5x its time")})
        if counts != want:
            print(f"  reopened (nodes, edges) {counts}, built in memory {want}", flush=True)

        # 6. Checkpoint: compact() of the same database against sqlite3 VACUUM of the same
        # rows, then reopening from the checkpoint against replaying the log; the close that
        # checkpointed the log against that compact().
        db = quendal.DB(place("q5"))
        t_c, _ = timed(db.compact)
        db.close()
        report_rates(f"close() {opt.n2} puts + {2 * opt.n2} links logged", 3 * opt.n2, t_close,
                     {"compact() after reopen": (t_c, 1 / 1.5, "<=1.5x its time")})
        t_v = sqlite_vacuum_time(place("s6.db"), rows, links)
        report_rates(f"compact() {opt.n2} nodes + {2 * opt.n2} edges", 3 * opt.n2, t_c,
                     {"sqlite3 VACUUM": (t_v, 1.5, ">=1.5x")})
        t_o, db = timed(lambda: quendal.DB(place("q5")))
        reopened = (db.node_count(), db.edge_count())
        db.close()
        report_rates(f"reopen from checkpoint {opt.n2} + {2 * opt.n2}", 3 * opt.n2, t_o,
                     {"reopen by replaying the log": (t_q, 3.0, ">=3x")})
        if reopened != want:
            print(f"  reopened from checkpoint (nodes, edges) {reopened}, built in memory {want}", flush=True)

        # 6b. A checkpoint after one put, as it is and once a BM25 index covers the texts: the
        # index's file (bm25.bin) against the rest of the checkpoint.
        db = quendal.DB(place("q5"))
        db.put(*records(1, prefix="x")[0])
        t_plain, _ = timed(db.compact)
        db.execute("CREATE INDEX ON events USING bm25 (note)")
        db.put(*records(1, prefix="y")[0])
        t_bm25, _ = timed(db.compact)
        db.close()
        report_rates(f"compact() {opt.n2} + bm25 (note)", 3 * opt.n2, t_bm25,
                     {"compact() without": (t_plain, 1 / 1.25, "<=1.25x its time")})


        # 7. A large graph after compact(): each open in a fresh process (time and added
        # resident memory), open_paged against DB(path); compact() against sqlite3 VACUUM;
        # reopening from the checkpoint against replaying the same log.
        big_nodes, big_edges = opt.big_nodes, opt.big_edges
        size = f"{big_nodes} + {big_edges}"
        rows = records(big_nodes)
        links = random_links(rows, big_edges)
        db = quendal.DB(place("q7"))
        db.put_many(rows)
        db.link_many(links)
        shutil.copytree(place("q7"), place("q7_log"))  # the log, before close() checkpoints it
        db.close()
        db = quendal.DB(place("q7"))
        t_c, _ = timed(db.compact)
        want = (db.node_count(), db.edge_count())
        db.close()
        t_v = sqlite_vacuum_time(place("s7.db"), rows, links)
        del rows, links
        report_rates(f"compact() {size}", big_nodes + big_edges, t_c, {"sqlite3 VACUUM": (t_v, 1.5, ">=1.5x")})
        replayed = open_in_child("__init__", place("q7_log"))
        full = open_in_child("__init__", place("q7"))
        report_rates(f"reopen from checkpoint {size}", big_nodes + big_edges, full["seconds"],
                     {"reopen by replaying the log": (replayed["seconds"], 3.0, ">=3x")})
        paged = open_in_child("open_paged", place("q7"))
        if paged is None:
            print(f"{'open_paged ' + size:<34} open_paged: not available", flush=True)
        else:
            report_rates(f"open_paged {size}", big_nodes + big_edges, paged["seconds"],
                         {"DB(path)": (full["seconds"], 10.0, "<=10% of its time")})
            report_sizes(f"open_paged {size} added RSS", paged["added"],
                         {"DB(path)": (full["added"], 10.0, "<=10% of its memory")})
        for name, opened in (("replayed", replayed), ("from checkpoint", full), ("paged", paged)):
            if opened and (opened["nodes"], opened["edges"]) != want:
                print(f"  {name} (nodes, edges) {(opened['nodes'], opened['edges'])}, written {want}", flush=True)


if __name__ == "__main__":
    main()
