"""A seeded model-based write fuzz with reopens: random sequences of accepted calls (puts, links,
removes, tables, views of rows and of none, ALTERs, transactions) on DB(path), reopened at random
points; every log written opens again and reads back what a plain Python model holds."""
import json
import random
from collections import Counter

import pytest

from quendal import DB

COLLECTIONS = ["a", "b", "c"]
KEYS = ["k0", "k1", "k2", "k3"]
TYPES = ["e", "f"]
VIEWS = ["v1", "v2"]


class Model:
    def __init__(self):
        self.nodes = {}  # slug -> (collection, members other than the system's)
        self.edges = Counter()  # (from, to, type) -> count
        self.tables = {}  # declared table -> its added columns
        self.views = {}  # view -> (source collection, least n)

    def collection_rows(self, coll):
        return {s: m for s, (c, m) in self.nodes.items() if c == coll}

    def key_taken(self, coll, slug):
        key = slug.split("/", 1)[1]
        return any(s != slug and s.split("/", 1)[1] == key for s in self.collection_rows(coll))

    def readers(self, coll):
        return [v for v, (src, _) in self.views.items() if src == coll]

    def drop_node(self, slug):
        self.nodes.pop(slug, None)
        for e in [e for e in self.edges if slug in e[:2]]:
            del self.edges[e]

    def view_rows(self, src, least):
        rows = {}
        for slug, m in self.collection_rows(src).items():
            if isinstance(m.get("n"), int) and m["n"] >= least:
                key = slug.split("/", 1)[1]
                if key in rows:
                    return None  # two rows of one id: the view refuses it
                rows[key] = m["n"]
        return rows

    def fill_view(self, view, src, least):
        rows = self.view_rows(src, least)
        for slug in [s for s, (c, _) in self.nodes.items() if c == view]:
            self.drop_node(slug)
        for key, n in rows.items():
            self.nodes[f"{view}/{key}"] = (view, {"id": key, "n": n})
        self.views[view] = (src, least)
        return len(rows)


def user_members(payload):
    return {k: v for k, v in json.loads(payload).items() if not k.startswith("_")}


def read_back(db, model):
    nodes = {s: user_members(db.get(s)) for s in db.all_slugs()}
    assert nodes == {s: m for s, (_, m) in model.nodes.items()}
    for slug, (coll, _) in model.nodes.items():
        assert json.loads(db.get(slug))["_collection"] == coll, slug
    edges = Counter()
    for slug in db.all_slugs():
        for e in db.edges_from(slug):
            edges[(slug, e.to_slug, e.edge_type)] += 1
    assert edges == model.edges
    listed = {json.loads(h.payload)["name"]: json.loads(h.payload)["count"] for h in db.show("SHOW TABLES")}
    expected = Counter(c for c, _ in model.nodes.values())
    for t in model.tables:
        expected.setdefault(t, 0)
    assert listed == dict(expected)


def step(db, model, rng, log):
    """One accepted call, chosen among those the model knows to be taken; applied to both."""
    slugs = sorted(model.nodes)
    plain = [s for s in slugs if model.nodes[s][0] in COLLECTIONS]
    kind = rng.choice(["put"] * 6 + ["move", "remove", "link", "link", "unlink", "table", "drop", "view",
                                     "refresh", "drop_view", "alter", "txn"])
    if kind in ("put", "move"):
        coll = rng.choice(COLLECTIONS)
        slug = f"{rng.choice(COLLECTIONS) if kind == 'move' else coll}/{rng.choice(KEYS)}"
        if slug in model.nodes and model.nodes[slug][0] not in COLLECTIONS:
            return
        if model.key_taken(coll, slug):
            return  # a collection keeps one row per key
        m = {"n": rng.randrange(10)}
        log.append(f"put {slug} {coll} {m}")
        db.put(slug, json.dumps({"_collection": coll, **m}))
        model.nodes[slug] = (coll, m)
    elif kind == "remove" and plain:
        slug = rng.choice(plain)
        log.append(f"remove {slug}")
        db.remove(slug)
        model.drop_node(slug)
    elif kind == "link" and plain:
        a, b, t = rng.choice(plain), rng.choice(plain), rng.choice(TYPES)
        log.append(f"link {a} {b} {t}")
        db.link(a, b, t)
        model.edges[(a, b, t)] += 1
    elif kind == "unlink" and model.edges:
        a, b, t = rng.choice(sorted(model.edges))
        log.append(f"unlink {a} {b} {t}")
        db.unlink(a, b, t)
        del model.edges[(a, b, t)]
    elif kind == "table":
        free = [c for c in COLLECTIONS if c not in model.tables and model.view_rows(c, 0) is not None]
        if free:
            t = rng.choice(free)
            log.append(f"create table {t}")
            db.execute(f"CREATE TABLE {t} (_key TEXT PRIMARY KEY, n INTEGER)")
            model.tables[t] = []
    elif kind == "drop":
        t = rng.choice(COLLECTIONS)
        if model.readers(t) or (t not in model.tables and not model.collection_rows(t)):
            return
        log.append(f"drop table {t}")
        db.execute(f"DROP TABLE {t}")
        for slug in model.collection_rows(t):
            model.drop_node(slug)
        model.tables.pop(t, None)
    elif kind == "view":
        v, src, least = rng.choice(VIEWS), rng.choice(COLLECTIONS), rng.choice([0, 5, 10])
        if model.view_rows(src, least) is None:
            return
        if v not in model.views and any(c == v for c, _ in model.nodes.values()):
            return
        log.append(f"create view {v} over {src} n >= {least}")
        n = db.execute(f"CREATE MATERIALIZED VIEW {v} AS SELECT _key AS id, n FROM {src} WHERE n >= {least}")
        assert n == model.fill_view(v, src, least)
    elif kind == "refresh" and model.views:
        v = rng.choice(sorted(model.views))
        if model.view_rows(*model.views[v]) is None:
            return
        log.append(f"refresh {v}")
        assert db.execute(f"REFRESH MATERIALIZED VIEW {v}") == model.fill_view(v, *model.views[v])
    elif kind == "drop_view" and model.views:
        v = rng.choice(sorted(model.views))
        log.append(f"drop view {v}")
        db.execute(rng.choice(["DROP TABLE ", "DROP TABLE IF EXISTS "]) + v)
        for slug in [s for s, (c, _) in model.nodes.items() if c == v]:
            model.drop_node(slug)
        del model.views[v]
    elif kind == "alter" and model.tables:
        t = rng.choice(sorted(model.tables))
        if "s" in model.tables[t]:
            log.append(f"alter {t} drop s")
            db.execute(f"ALTER TABLE {t} DROP COLUMN s")
            model.tables[t].remove("s")
            for slug, m in model.collection_rows(t).items():
                m.pop("s", None)
        else:
            log.append(f"alter {t} add s")
            db.execute(f"ALTER TABLE {t} ADD COLUMN s TEXT")
            model.tables[t].append("s")
    elif kind == "txn":
        coll = rng.choice(COLLECTIONS)
        key = f"t{rng.randrange(1000)}"
        if f"{coll}/{key}" in model.nodes:
            return
        commit = rng.random() < 0.7
        log.append(f"txn insert {coll}/{key} {'commit' if commit else 'rollback'}")
        db.execute("BEGIN")
        db.execute(f"INSERT INTO {coll} (_key, n) VALUES ('{key}', 3)")
        db.execute(f"UPDATE {coll} SET n = 4 WHERE _key = '{key}'")
        db.execute("COMMIT" if commit else "ROLLBACK")
        if commit:
            model.nodes[f"{coll}/{key}"] = (coll, {"n": 4})


@pytest.mark.parametrize("seed", range(6))
def test_every_log_a_run_of_accepted_calls_writes_opens_and_reads_back(tmp_path, seed):
    rng = random.Random(seed)
    p = str(tmp_path / "db")
    model, log = Model(), []
    db = DB(p)
    try:
        for _ in range(160):
            step(db, model, rng, log)
            if rng.random() < 0.08:
                if rng.random() < 0.3:
                    log.append("compact")
                    db.compact()
                log.append("reopen")
                db.close()
                db = DB(p)
                read_back(db, model)
        db.close()
        for opener in (DB, DB.open_read_only, DB.open_paged):
            db = opener(p)
            read_back(db, model)
            db.close()
        db = DB(p)
    except Exception as e:
        raise AssertionError(f"seed {seed} after: " + "; ".join(log[-12:])) from e
    finally:
        db.close()
