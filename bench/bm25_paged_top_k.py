"""ORDER BY BM25(body, 'zebra') DESC LIMIT 5 (and BM25_NORM) at N and 10N rows on DB(path) and
on open_paged: both rank the index's hits off a heap."""
import json
import sys
import tempfile
import time

import quendal
from common import query_ms

QUERIES = ["SELECT _key FROM t ORDER BY BM25(body, 'zebra') DESC LIMIT 5",
           "SELECT _key FROM t ORDER BY BM25_NORM(body, 'zebra', 1.0) DESC LIMIT 5"]



for n in (int(a) for a in (sys.argv[1:] or ["10000", "100000"])):
    with tempfile.TemporaryDirectory() as d:
        with quendal.DB(d) as db:
            db.execute("CREATE INDEX ON t USING bm25 (body)")
            db.put_many([("t/r%d" % i, json.dumps({"_collection": "t", "body": ("zebra " if i % 1000 == 0 else "")
                                                   + "word%d filler" % (i % 97)})) for i in range(n)])
            db.compact()
        path = quendal.DB(d)
        for q in QUERIES:
            print(f"{n:>8} DB(path) {query_ms(path, q)[0]:8.3f} ms  {q}")
        path.close()
        paged = quendal.DB.open_paged(d)
        for q in QUERIES:
            print(f"{n:>8} paged    {query_ms(paged, q)[0]:8.3f} ms  {q}")
        paged.close()
