"""Growth of inputs that cost the square of their size, or ended the process, at N and 10N.

Each workload runs in a child process (a fresh heap, its own peak RSS) capped at 4 GiB of
address space, and prints the time and the peak memory the child grew by:
- edge attributes: N `link_meta` calls, each with one number under a name of its own, then
  `edges_between` over them and a `compact()` of the directory (the fast lane was a column per
  name sized by edges: edges x names);
- search words: one SEARCH text of N distinct words over a small indexed table (each new word
  was compared with every one before it);
- concat: CONCAT of N/100 copies of a 10 MB member (every copy was made before the size check).

    PYTHONPATH=build python3 bench/bench_input_growth.py --n 3000
"""
import json

from common import growth_in_children

WORKLOADS = {
    "edge attributes": """
        import json, tempfile
        db = DB(tempfile.mkdtemp())
        db.put_many([(f"a/{i}", '{"_collection":"a"}') for i in range(N)] + [("b/1", '{"_collection":"b"}')])
        t0 = time.perf_counter()
        db.begin_bulk()  # no flush per call: the calls' own cost
        for i in range(N):
            db.link_meta(f"a/{i}", "b/1", "t", json.dumps({f"m{i}": i}))
        db.end_bulk()
        t1 = time.perf_counter()
        assert len(db.edges_between("a", "b")) == N
        t2 = time.perf_counter()
        db.compact()
        t3 = time.perf_counter()
        out = f"link_meta {t1 - t0:.3f} s, edges_between {t2 - t1:.3f} s, compact {t3 - t2:.3f} s"
    """,
    "search words": """
        db = DB()
        db.execute("CREATE TABLE d (_key TEXT PRIMARY KEY, body TEXT)")
        db.execute("CREATE INDEX s ON d USING search (body)")
        db.execute("INSERT INTO d (_key, body) VALUES ('a', 'w1 w2 w3')")
        words = " ".join(f"w{i}" for i in range(1, N + 1))
        t0 = time.perf_counter()
        db.query("SELECT _key FROM d WHERE SEARCH($1)", [words])
        out = f"SEARCH {time.perf_counter() - t0:.3f} s"
    """,
    "concat": """
        db = DB()
        db.put("u/a", json.dumps({"_collection": "u", "s": "x" * 10_000_000}))
        sql = "SELECT CONCAT(" + ", ".join(["s"] * max(N // 100, 2)) + ") FROM u"
        t0 = time.perf_counter()
        try:
            db.query(sql)
            what = "answered"
        except (OSError, MemoryError) as e:
            what = type(e).__name__
        out = f"CONCAT of {max(N // 100, 2)} copies: {what} in {time.perf_counter() - t0:.3f} s"
    """,
}

HEAD = """
import json, resource, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from quendal import DB
N = {n}
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
"""
TAIL = """
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) // 1024
print(f"{out}; peak +{grown} MB")
"""


def main():
    growth_in_children(WORKLOADS, HEAD, TAIL, 3000, timeout=900)


if __name__ == "__main__":
    main()
