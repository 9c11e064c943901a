"""A MATCH start whose label has a btree index on a member takes ranges and ORDER BY ... LIMIT
from the index. The same documents are stored twice, in `t` (indexed) and in `n` (not): every
query must give the same rows in the same order over both, on every open."""
import json

import pytest

from helpers import OPENS, open_road, rows

N = 400


def value(i):
    # Ties, missing members, nulls, booleans, texts, arrays and both zeros among the numbers.
    kinds = [i % 37, None, "s%d" % (i % 11), i % 5 - 2.5, True, [i % 3], -0.0, 0]
    return kinds[i % 8] if i % 13 else "missing"


def fill(db):
    db.execute("CREATE INDEX iu ON t USING btree (u)")
    for coll in ("t", "n"):
        docs = []
        for i in range(N):
            d = {"_collection": coll, "k": i}
            if value(i) != "missing":
                d["u"] = value(i)
            docs.append((f"{coll}/{i}", json.dumps(d)))
        db.put_many(docs)
    for coll in ("t", "n"):
        for i in range(0, N, 29):
            db.remove(f"{coll}/{i}")
        db.put(f"{coll}/late", json.dumps({"_collection": coll, "u": 3}))


@pytest.fixture(scope="module", params=OPENS)
def db(request, tmp_path_factory):
    d = open_road(request.param, tmp_path_factory.mktemp(request.param), fill)
    yield d
    d.close()


QUERIES = [
    "SELECT x._key FROM MATCH (x:{c}) ORDER BY x.u LIMIT {k}",
    "SELECT x._key FROM MATCH (x:{c}) ORDER BY x.u DESC LIMIT {k}",
    "SELECT x._key, x.u AS v FROM MATCH (x:{c}) ORDER BY v LIMIT {k}",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.k > 200 ORDER BY x.u LIMIT {k}",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u >= 30 ORDER BY x.u DESC LIMIT {k}",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u < 3 ORDER BY x.k LIMIT {k}",
    "SELECT x._key, x.u FROM MATCH (x:{c}) WHERE x.u < 3",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u <= 0",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u > 35",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u >= 's5'",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u < 's3' LIMIT {k}",
    "SELECT x._key FROM MATCH (x:{c}) WHERE x.u > -1 AND x.u < 1",
]


@pytest.mark.parametrize("sql", QUERIES)
@pytest.mark.parametrize("k", [1, 10, 100, 100000])
def test_indexed_label_answers_as_the_plain_one(db, sql, k):
    plain = rows(db, sql.format(c="n", k=k))
    assert plain
    assert rows(db, sql.format(c="t", k=k)) == plain
