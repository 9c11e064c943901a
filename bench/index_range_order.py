"""A number range and ORDER BY on one btree member with LIMIT: the cost of a 5-row page at N
and 10N rows, in memory and on open_paged (the walk starts at the range's bound)."""
import json
import sys
import tempfile
import time

import quendal
from common import query_ms

QUERIES = ["SELECT k FROM t WHERE k < 5000 ORDER BY k DESC LIMIT 5",
           "SELECT k FROM t WHERE k > 5000 ORDER BY k LIMIT 5"]


def fill(db, n):
    db.put_many([("t/r%d" % i, json.dumps({"_collection": "t", "k": i})) for i in range(n)])
    db.execute("CREATE INDEX ON t USING btree (k)")



for n in (int(a) for a in (sys.argv[1:] or ["10000", "100000"])):
    mem = quendal.DB()
    fill(mem, n)
    with tempfile.TemporaryDirectory() as d:
        db = quendal.DB(d)
        fill(db, n)
        db.compact()
        db.close()
        paged = quendal.DB.open_paged(d)
        for q in QUERIES:
            print(f"{n:>8} memory {query_ms(mem, q)[0]:8.3f} ms  paged {query_ms(paged, q)[0]:8.3f} ms  {q}")
        paged.close()
