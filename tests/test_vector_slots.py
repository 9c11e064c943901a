"""A field's vectors share one array, a removed vector's place taken by the last one: long
runs of writes, replacements, empty vectors, node removals and rolled-back transactions,
checked against a plain dict after every few steps through get_vector, the exact scans
(VECTOR_NEAR without an index, over all nodes and over a working set), ORDER BY a vector
operator and the snapshot."""
import json

import numpy as np
import pytest

from quendal import DB

DIM = 6
KEYS = [f"k{i}" for i in range(40)]
FIELDS = ("emb", "alt")


def cosine(v, q):
    v, q = np.asarray(v, dtype=np.float64), np.asarray(q, dtype=np.float64)
    nv, nq = np.linalg.norm(v), np.linalg.norm(q)
    return 1.0 if nv == 0 or nq == 0 else 1.0 - float(v @ q) / (nv * nq)


def l2(v, q):
    return float(((np.asarray(v, dtype=np.float64) - np.asarray(q, dtype=np.float64)) ** 2).sum())


def keys(hits):
    return [json.loads(h.payload)["_key"] for h in hits]


def ranked(vectors, q, dist):
    """Keys by distance; empty vectors (all at one distance, ordered among themselves by the
    engine's ids) show as None."""
    order = sorted(vectors, key=lambda k: dist(vectors[k], q))
    return [k if len(vectors[k]) else None for k in order]


def masked(got, vectors):
    return [None if k in vectors and not len(vectors[k]) else k for k in got]


class Model:
    """The database and a dict of what it should hold, node keys and vectors per field."""

    def __init__(self, db):
        self.db = db
        self.nodes = set()
        self.vectors = {f: {} for f in FIELDS}

    def add_node(self, key):
        self.db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key}))
        self.nodes.add(key)

    def put(self, key, field, v):
        self.db.put_vector(f"docs/{key}", field, v)
        self.vectors[field][key] = [float(x) for x in np.asarray(v, dtype=np.float32)]

    def remove(self, key):
        self.db.remove(f"docs/{key}")
        self.nodes.discard(key)
        for f in FIELDS:
            self.vectors[f].pop(key, None)

    def check(self, rng):
        for f in FIELDS:
            for key in KEYS:
                assert self.db.get_vector(f"docs/{key}", f) == self.vectors[f].get(key), (f, key)
        # An empty vector has no distance to a query: no neighbour.
        stored = {k: v for k, v in self.vectors["emb"].items() if len(v)}
        q = rng.standard_normal(DIM).astype(np.float32)
        expected = ranked(stored, q, cosine)
        n = len(self.vectors["emb"])
        got = keys(self.db.query(f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, {n + 5})", [q.tolist()]))
        assert masked(got, stored) == expected and set(got) == set(stored)
        k = max(1, n // 3)
        got = keys(self.db.query(f"SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, {k})", [q.tolist()]))
        assert masked(got, stored) == expected[:k]
        # A working set: the scan looks its members up by slot.
        members = sorted(self.nodes)[::2]
        if members:
            cond = " OR ".join(f"_key = '{m}'" for m in members)
            sub = {m: stored[m] for m in members if m in stored}
            got = keys(self.db.query(
                f"SELECT _key FROM ALL WHERE ({cond}) AND VECTOR_NEAR(emb, $1, {len(sub) + 5})", [q.tolist()]))
            assert masked(got, sub) == ranked(sub, q, cosine) and set(got) == set(sub)
        # ORDER BY measures node by node: nodes with an empty vector or none have no distance
        # and come last.
        full_l2 = sorted((k for k in self.nodes if len(stored.get(k, []))), key=lambda k: l2(stored[k], q))
        got = keys(self.db.query("SELECT _key FROM docs ORDER BY emb <-> $1", [q.tolist()]))
        assert got[:len(full_l2)] == full_l2
        assert set(got[len(full_l2):]) == self.nodes - set(full_l2)


def vec(rng):
    return rng.standard_normal(DIM).astype(np.float32)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_slots_follow_writes_removals_and_rollbacks(seed):
    rng = np.random.default_rng(seed)
    db = DB()
    # `emb` stays undeclared: a VECTOR column takes no empty vector.
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY)")
    m = Model(db)
    for step in range(400):
        key = KEYS[int(rng.integers(len(KEYS)))]
        op = rng.random()
        if key not in m.nodes:
            m.add_node(key)
        elif op < 0.45:
            m.put(key, "emb", vec(rng))  # a new vector or a replacement
        elif op < 0.55:
            m.put(key, "emb", [])  # empty: leaves its slot, or takes none
        elif op < 0.65:
            m.put(key, FIELDS[1], vec(rng)[:3])
        elif op < 0.8:
            m.remove(key)
        elif op < 0.9:
            # A COMMIT that fails puts every vector it changed or removed back.
            db.execute("BEGIN")
            for other in rng.choice(KEYS, size=4, replace=False):
                if rng.random() < 0.5:
                    db.execute(f"DELETE FROM docs WHERE _key = '{other}'")
                else:
                    v = ", ".join(str(float(x)) for x in vec(rng))
                    db.execute(f"UPDATE docs SET emb = [{v}] WHERE _key = '{other}'")
            db.execute("DROP TABLE ghosts")
            with pytest.raises(OSError, match="transaction error"):
                db.execute("COMMIT")
        else:
            db.execute("BEGIN")
            db.execute(f"DELETE FROM docs WHERE _key = '{key}'")
            db.execute("COMMIT")
            m.nodes.discard(key)
            for f in FIELDS:
                m.vectors[f].pop(key, None)
        if step % 20 == 19:
            m.check(rng)
    m.check(rng)


def test_slots_survive_a_checkpoint_and_reopen(tmp_path):
    rng = np.random.default_rng(5)
    d = tmp_path / "db"
    with DB(str(d)) as db:
        m = Model(db)
        for key in KEYS:
            m.add_node(key)
            m.put(key, "emb", vec(rng))
        for key in KEYS[::3]:
            m.remove(key)  # each moves the last slot into its place
        m.put(KEYS[1], "emb", [])
        m.put(KEYS[2], "emb", vec(rng))
        db.compact()
        m.put(KEYS[4], "emb", vec(rng))
        m.remove(KEYS[5])
        expected = dict(m.vectors["emb"])
    with DB(str(d)) as db:
        m = Model(db)
        m.nodes = {k for k in KEYS if db.contains(f"docs/{k}")}
        m.vectors["emb"] = expected
        m.check(rng)


def test_removing_every_vector_gives_the_memory_and_the_dimension_back():
    db = DB()
    for i in range(300):
        db.put(f"docs/d{i}", json.dumps({"_collection": "docs", "_key": f"d{i}"}))
        db.put_vector(f"docs/d{i}", "emb", np.full(64, i, dtype=np.float32))
    assert db.memory_report()["vector_store (id index + mmap)"] >= 300 * 64 * 4
    for i in range(300):
        db.remove(f"docs/d{i}")
    assert db.memory_report()["vector_store (id index + mmap)"] < 64 * 4
    db.put("docs/x", json.dumps({"_collection": "docs", "_key": "x"}))
    db.put("docs/y", json.dumps({"_collection": "docs", "_key": "y"}))
    # No vector is left to compare with, so the next one fixes a new length.
    db.put_vector("docs/x", "emb", [1, 2])
    with pytest.raises(OSError, match="holds vectors of length 2"):
        db.put_vector("docs/y", "emb", np.ones(64, dtype=np.float32))
    assert keys(db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 3)", [[1.0, 2.0]])) == ["x"]
