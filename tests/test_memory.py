"""Memory an in-memory database gives back: the bytes of overwritten and removed payloads
(puts, removals, UPDATE and ALTER rewrites, compact, trim_memory) and the metadata of
unlinked edges, with every read unchanged.

DB.memory_report counts neither payload bytes nor edge metadata, so payload memory is read
from the process's resident set: without reclaiming, each workload below would hold at
least 200 MiB more than it is allowed to."""
import json
import os
import random

import pytest

from helpers import in_neighbour_order

MiB = 1 << 20
PAD = "x" * 1000


def rss():
    with open(f"/proc/{os.getpid()}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def body(v, **extra):
    return json.dumps({"_collection": "docs", "v": v, "pad": PAD, **extra})


def slugs(db, sql):
    return sorted(h.slug for h in db.query(sql))


def test_overwrites_of_one_node_keep_memory_bounded(db):
    base = rss()
    for v in range(200_000):
        db.put("docs/a", body(v))
    assert rss() - base < 32 * MiB
    assert json.loads(db.get("docs/a"))["v"] == 199_999
    assert slugs(db, "SELECT * FROM docs WHERE v = 199999") == ["docs/a"]
    assert slugs(db, "SELECT * FROM docs WHERE v = 5") == []


def test_overwrites_of_many_nodes_keep_reads_and_index_right(db):
    rng = random.Random(3)
    n = 3000
    model = {}
    db.execute("CREATE INDEX i ON docs USING btree (v)")
    # Ten rounds write ten times the live bytes: the store compacts several times under
    # the index and the member list.
    for _ in range(10):
        for k in range(n):
            model[f"docs/{k}"] = rng.randrange(50)
            db.put(f"docs/{k}", body(model[f"docs/{k}"], k=k))
        db.put(f"other/{rng.randrange(n)}", json.dumps({"_collection": "other", "v": 1}))
    for slug, v in model.items():
        d = json.loads(db.get(slug))
        assert (d["v"], d["pad"], d["_id"]) == (v, PAD, slug)
    for v in (0, 7, 49):
        assert slugs(db, f"SELECT * FROM docs WHERE v = {v}") == sorted(s for s, x in model.items() if x == v)
    assert slugs(db, "SELECT * FROM docs WHERE v >= 45") == sorted(s for s, x in model.items() if x >= 45)


def test_removals_give_memory_back(db):
    n = 40_000
    for k in range(n):
        db.put(f"docs/{k}", body(k))
    peak = rss()
    # Every fourth node stays; the store compacts once the dead bytes pass the live ones.
    for k in range(n):
        if k % 4:
            db.remove(f"docs/{k}")
    assert rss() < peak - 16 * MiB
    assert db.node_count() == n // 4
    assert all(json.loads(db.get(f"docs/{k}"))["v"] == k for k in range(0, n, 4))
    assert db.get("docs/1") is None
    assert len(db.query("SELECT * FROM docs")) == n // 4


@pytest.mark.parametrize("reclaim", [
    lambda db: db.compact(),
    lambda db: db.trim_memory(),
    lambda db: db.execute("COMPACT"),
], ids=["compact", "trim_memory", "COMPACT"])
def test_compact_and_trim_free_dead_payloads_below_the_threshold(db, reclaim):
    n = 30_000
    for k in range(n):
        db.put(f"docs/{k}", body(k))
    # A third of the bytes die: too few for a compaction during writes.
    for k in range(0, n, 2):
        db.put(f"docs/{k}", body(-k))
    before = rss()
    reclaim(db)
    assert rss() < before - 8 * MiB
    assert all(json.loads(db.get(f"docs/{k}"))["v"] == (-k if k % 2 == 0 else k) for k in range(n))
    reclaim(db)  # nothing dead: only spare room goes
    assert json.loads(db.get("docs/1"))["v"] == 1


def test_update_and_alter_rewrites_keep_memory_bounded(db):
    n = 2000
    db.execute("CREATE TABLE docs (v INTEGER, pad TEXT)")
    for k in range(n):
        db.put(f"docs/{k}", body(k % 10))
    db.execute("CREATE INDEX i ON docs USING btree (v)")
    base = rss()
    for r in range(100):
        assert db.execute(f"UPDATE docs SET v = {r} WHERE v >= 0") == n
    assert rss() - base < 32 * MiB
    assert slugs(db, "SELECT * FROM docs WHERE v = 99") == sorted(f"docs/{k}" for k in range(n))
    assert db.execute("ALTER TABLE docs DROP COLUMN pad") == n
    for _ in range(3):
        db.execute("UPDATE docs SET v = 1 WHERE v >= 0")
    d = json.loads(db.get("docs/5"))
    assert d["v"] == 1 and "pad" not in d


def test_edge_metadata_of_unlinked_edges_is_reused_cleanly(db):
    for slug in "abcdklxy":
        db.put(slug, "{}")
    db.link_meta("k", "l", "keep", '{"w":2.5,"note":"kept","_key":"e1"}')
    # Every way an edge goes, many times over: the freed metadata is reused by the next
    # metadata edge, of any type.
    for i in range(2000):
        db.link_meta("a", "b", "t", json.dumps({"w": i, "tag": f"n{i}", "on": True}))
        db.unlink("a", "b", "t")
        db.link_meta("a", "c", "u", json.dumps({"z": i / 2}))
        assert db.unlink_where("a", "c", "u", '{"z": %s}' % (i / 2)) == 1
        db.link_meta("x", "y", "t", '{"big":18446744073709551615}')
        db.remove("x")
        db.put("x", "{}")
    # A reused reference reads only what its new edge wrote.
    db.link_meta("a", "b", "t", '{"tag":"last"}')
    db.link_meta("a", "c", "u", '{"_key":"k2","z":1}')
    db.link("a", "d", "t")
    assert [(e.to_slug, e.edge_type, e.meta_json) for e in db.edges_from("a")] == in_neighbour_order([
        ("b", "t", '{"tag":"last"}'),
        ("c", "u", '{"_key":"k2","z":1}'),
        ("d", "t", None),
    ], end=lambda e: e[0])
    assert [e.meta_json for e in db.edges_from("k")] == ['{"_key":"e1","note":"kept","w":2.5}']
    assert db.edges_from("x") == [] and db.edges_to("y") == []
    assert db.edge_count() == 4


def test_commits_keep_what_their_rollback_needs(db):
    n = 500
    for k in range(n):
        db.put(f"docs/{k}", body(k))
    db.link_meta("docs/0", "docs/1", "t", '{"w":1,"s":"a"}')
    db.link_meta("docs/2", "docs/3", "t", '{"_key":"k","w":2}')
    # Ten rewrites of every payload: dead bytes far past the live ones within one COMMIT,
    # and edge metadata freed and made within it.
    statements = [f"UPDATE docs SET v = {r} WHERE v >= 0" for r in range(10)] + [
        "DELETE ('docs/0')-[:t]->('docs/1')",
        "INSERT ('docs/4')-[:t {w: 9}]->('docs/5')",
        "INSERT ('docs/2')-[:t {_key: 'k', s: 'b'}]->('docs/3')",
    ]

    def state():
        return ({s: db.get(s) for s in db.all_slugs()},
                {s: [e.meta_json for e in db.edges_from(s)] for s in ("docs/0", "docs/2", "docs/4")})

    before = state()
    db.execute("BEGIN")
    for sql in statements + ["DROP TABLE ghosts"]:
        db.execute(sql)
    with pytest.raises(OSError, match="failed"):
        db.execute("COMMIT")
    assert state() == before

    base = rss()
    for _ in range(20):  # 100 MB written
        db.execute("BEGIN")
        for sql in statements:
            db.execute(sql)
        db.execute("COMMIT")
    assert rss() - base < 32 * MiB
    nodes, edges = state()
    assert all(json.loads(text)["v"] == 9 for text in nodes.values())
    assert edges == {"docs/0": [], "docs/2": ['{"_key":"k","s":"b"}'], "docs/4": ['{"w":9}'] * 20}
