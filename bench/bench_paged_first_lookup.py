"""The first one-row lookups of a fresh paged or read-only open at N and 10N rows: a hash index,
a `_key =` and a btree index, each the first query of its kind on the open, then the same again.
A lookup that reads pages is flat in N; one that first builds a whole-table structure grows
with it. Each open runs in a child process; --scale multiplies N (1.0: 20,000 rows at N).
"""
import json
import shutil
import subprocess
import sys
import tempfile

from common import args

QUERIES = [("hash", "SELECT _key FROM items WHERE h = 'h79'"), ("_key", "SELECT _key FROM items WHERE _key = 'k5'"),
           ("_key again", "SELECT _key FROM items WHERE _key = 'k6'"), ("btree", "SELECT _key FROM items WHERE n = 77"),
           ("hash again", "SELECT _key FROM items WHERE h = 'h80'")]

CHILD = r'''
import json, sys, time
import quendal
db = getattr(quendal.DB, sys.argv[2])(sys.argv[1])
out = []
for sql in json.loads(sys.argv[3]):
    t = time.perf_counter(); rows = db.query(sql); out.append(((time.perf_counter() - t) * 1000, len(rows)))
print(json.dumps(out))
'''


def build(n):
    import quendal
    d = tempfile.mkdtemp()
    db = quendal.DB(d)
    db.execute("SET WAL_SYNC = os")
    db.begin_bulk()
    db.put_many([(f"items/k{i}", json.dumps({"_collection": "items", "n": i, "h": f"h{i}"})) for i in range(n)])
    db.end_bulk()
    db.execute("CREATE INDEX ib ON items USING btree (n)")
    db.execute("CREATE INDEX ih ON items USING hash (h)")
    db.compact()
    db.close()
    return d


def main():
    a = args(1, scale=1.0)
    n = int(20000 * a.scale)
    dirs = {size: build(size) for size in (n, 10 * n)}
    try:
        for how in ("open_paged", "open_read_only"):
            res = {}
            for size, d in dirs.items():
                r = subprocess.run([sys.executable, "-c", CHILD, d, how, json.dumps([q for _, q in QUERIES])],
                                   capture_output=True, text=True, check=True)
                res[size] = json.loads(r.stdout)
            for k, (name, _) in enumerate(QUERIES):
                (ta, ra), (tb, rb) = res[n][k], res[10 * n][k]
                print(f"{how:15s} first {name:11s} N={n:7d} {ta:8.2f} ms   10N={10 * n:8d} {tb:8.2f} ms   "
                      f"x{tb / ta if ta else float('nan'):6.1f}  rows {ra}/{rb}")
    finally:
        for d in dirs.values():
            shutil.rmtree(d)


if __name__ == "__main__":
    main()
