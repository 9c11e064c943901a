"""The three opens of one checkpointed directory: DB(path), open_paged and open_read_only.

Builds a directory of --n nodes (default 1,000,000) with two edges per node and edge attributes
on a share of the edges (--index 1 adds a btree index, whose entries the snapshot holds),
checkpoints it once, then opens it --runs times each way, every open in a fresh interpreter, and
prints the best time of each and the resident memory the open added (the least of the runs).
Run it with --index 0 and --index 1 to see what one btree index adds to each open. open_paged is held to at least
100x faster than DB(path). --dir keeps the directory between runs (built only when it is not there),
so that two builds of the module can be timed on the same files.
"""
import json
import os
import random
import shutil
import tempfile

import quendal
from bench_durability import open_in_child, record
from common import args, report_rates


def build(path, n, index):
    rnd = random.Random(11)
    db = quendal.DB(path)
    step = 100_000
    for lo in range(0, n, step):
        db.put_many([(f"events/e{i}", record(i)) for i in range(lo, min(n, lo + step))])
        db.link_many([(f"events/e{i}", f"events/e{rnd.randrange(n)}", ("saw", "bought")[i % 2])
                      for _ in range(2) for i in range(lo, min(n, lo + step))])
    for i in range(0, n, 97):
        db.link_meta(f"events/e{i}", f"events/e{(i * 31) % n}", "tagged", json.dumps({"w": i % 10}))
    if index:
        db.execute("CREATE INDEX ON events USING btree (ts)")
    db.compact()
    db.close()


def main():
    opt = args(1_000_000, runs=5, index=0, dir=None)
    base = opt.dir or tempfile.mkdtemp(prefix="bench_open_", dir=os.path.dirname(os.path.abspath(quendal.__file__)))
    path = os.path.join(base, "db")
    try:
        if not os.path.exists(os.path.join(path, "snapshot.json")):
            build(path, opt.n, opt.index)
        times = {}
        for how in ("__init__", "open_paged", "open_read_only"):
            runs = [open_in_child(how, path) for _ in range(opt.runs)]
            times[how] = min(r["seconds"] for r in runs)
            added = min(r["added"] for r in runs)
            print(f"{how:<16} best {times[how] * 1000:9.2f} ms of {opt.runs}  added {added / 2**20:8.1f} MiB  "
                  f"(nodes {runs[0]['nodes']}, edges {runs[0]['edges']}, index {opt.index})", flush=True)
        report_rates(f"open_paged {opt.n} nodes", opt.n, times["open_paged"],
                     {"DB(path)": (times["__init__"], 100.0, ">=100x")})
        report_rates(f"open_read_only {opt.n} nodes", opt.n, times["open_read_only"],
                     {"DB(path)": (times["__init__"], 1.0, ">=1x")})
    finally:
        if not opt.dir:
            shutil.rmtree(base)


if __name__ == "__main__":
    main()
