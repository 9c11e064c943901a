"""Vector measures at the edges of the 32-bit range, checked against numpy in float64 over the
stored float32 components: a sum beyond float's range keeps its value and its order."""
import json

import numpy as np
import pytest

from quendal import DB

STORED = {"big": [1e30, 1e30], "one": [1, 1], "huge": [3e38, 3e38]}


@pytest.fixture
def wide():
    db = DB()
    for k, v in STORED.items():
        db.put(f"d/{k}", json.dumps({"_collection": "d", "_key": k}))
        db.put_vector(f"d/{k}", "emb", v)
    return db


def stored(k):
    return np.array(STORED[k], dtype=np.float32).astype(np.float64)


def numpy_measure(metric, k, q):
    v, q = stored(k), np.array(q, dtype=np.float32).astype(np.float64)
    return {"L2": float(np.sum((v - q) ** 2)), "L1": float(np.sum(np.abs(v - q))), "DOT": float(np.dot(v, q))}[metric]


@pytest.mark.parametrize("metric, q", [("L2", [0, 0]), ("L1", [0, 0]), ("DOT", [1, 1])])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_a_measure_beyond_float_range_keeps_its_value_and_order(wide, metric, q, bind):
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["m"]
           for h in wide.query(f"SELECT _key, VECTOR_{metric}(emb, {arg}) AS m FROM d", args)}
    for k in STORED:
        assert got[k] == pytest.approx(numpy_measure(metric, k, q), rel=1e-6), k
    expected = sorted(STORED, key=lambda k: -numpy_measure(metric, k, q))
    assert expected == ["huge", "big", "one"]
    ordered = [json.loads(h.payload)["_key"]
               for h in wide.query(f"SELECT _key FROM d ORDER BY VECTOR_{metric}(emb, {arg}) DESC", args)]
    assert ordered == expected
    walk = [json.loads(h.payload)["k"] for h in
            wide.query(f"SELECT a._key AS k FROM MATCH (a:d) ORDER BY VECTOR_{metric}(a.emb, {arg}) DESC", args)]
    assert walk == expected


@pytest.mark.parametrize("op, q, metric", [("<->", [0, 0], "L2"), ("<+>", [0, 0], "L1"), ("<#>", [1, 1], "DOT")])
@pytest.mark.parametrize("bind", [False, True], ids=["literal", "bound"])
def test_order_by_an_operator_beyond_float_range(wide, op, q, metric, bind):
    arg, args = ("$1", [q]) if bind else (json.dumps(q), None)
    # Nearest first: the smallest L2/L1, the largest dot product.
    sign = -1 if metric == "DOT" else 1
    expected = sorted(STORED, key=lambda k: sign * numpy_measure(metric, k, q))
    for sql in (f"SELECT _key FROM d ORDER BY emb {op} {arg}",
                f"SELECT _key FROM ALL WHERE _collection = 'd' ORDER BY emb {op} {arg}"):
        assert [json.loads(h.payload)["_key"] for h in wide.query(sql, args)] == expected, sql
