"""Edge reads and writes whose cost follows what they touch: an edge of many attributes, numbers
and texts mixed, reads back whole in one pass on every open; a link_meta or update_edge at a
hub costs what it costs anywhere, and a COMMIT that is undone leaves the hub as it was; an
unlink, unlink_where or remove of one edge at a hub takes that edge and no other."""
import json
import subprocess
import sys

import pytest

from helpers import OPENS, open_road

# Numbers and booleans are kept apart from the other members; names of both kinds interleave.
WIDE = {**{f"m{i}": i for i in range(40)}, **{f"s{i}": f"t{i}" for i in range(40)}, "a": -3, "b": True,
        "c": 1.5, "d": None, "e": [1, 2], "f": {"g": 1}, "big": 2**53 + 1, "z": "", "_key": "w1"}


def wide_fill(db):
    db.put("a/1", '{"_collection":"a"}')
    db.put("b/1", '{"_collection":"b"}')
    db.link_meta("a/1", "b/1", "k", json.dumps(WIDE))
    db.update_edge("a/1", "b/1", "k", "{}", '{"m1": "now text", "s1": 7, "n": 2}')


WANT = {**WIDE, "m1": "now text", "s1": 7, "n": 2}


@pytest.mark.parametrize("road", OPENS)
def test_an_edge_mixing_numbers_and_texts_reads_back_whole(tmp_path, road):
    db = open_road(road, tmp_path, wide_fill)
    [edge] = db.edges_from("a/1")
    assert json.loads(edge.meta_json) == WANT
    [hit] = db.query("SELECT r.m1, r.s1, r.m7, r.s7, r.big, r.b FROM MATCH ('a/1')-[r:k]->(b)")
    assert json.loads(hit.payload) == {"r.m1": "now text", "r.s1": 7, "r.m7": 7, "r.s7": "t7", "r.big": 2**53 + 1,
                                       "r.b": True}


WIDE_CHILD = r'''
import json, quendal
n = 200000
db = quendal.DB(); db.put("a/1", '{"_collection":"a"}'); db.put("b/1", '{"_collection":"b"}')
attrs = dict([("m%d" % i, i) for i in range(n // 2)] + [("s%d" % i, "t") for i in range(n // 2)])
db.link_meta("a/1", "b/1", "k", json.dumps(attrs))
assert len(json.loads(db.edges_from("a/1")[0].meta_json)) == n
[hit] = db.query("SELECT r.m1 FROM MATCH ('a/1')-[r:k]->(b)")
assert json.loads(hit.payload) == {"r.m1": 1}
'''

HUB_CHILD = r'''
import quendal
n = 200000
db = quendal.DB()
for i in range(n): db.link_meta("a/%d" % i, "b/1", "k", "{}")
for i in range(n): db.link_meta("c/1", "d/%d" % i, "k", '{"n": %d}' % i)
for i in range(n): db.update_edge("c/1", "d/%d" % i, "k", "{}", '{"x": 1}')
for i in range(n): db.link("e/%d" % i, "f/1", "k")
for i in range(n): db.update_edge("e/%d" % i, "f/1", "k", "{}", '{"x": 1}')
assert len(db.edges_to("b/1")) == n and len(db.edges_from("c/1")) == n
'''


@pytest.mark.parametrize("child", [WIDE_CHILD, HUB_CHILD], ids=["wide_edge", "hub"])
def test_wide_edges_and_hubs_are_answered_in_time(child):
    # Work in the square of the width or of the hub's degree takes minutes here.
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def hub_fill(db):
    for s in ["h/1", "h/2", "o/1", "o/2"] + [f"s/{i}" for i in range(100)]:
        db.put(s, json.dumps({"_collection": s.split("/")[0]}))
    for i in range(100):
        db.link_meta(f"s/{i}", "h/1", "k", json.dumps({"i": i, "t": f"x{i}"}))
        db.link(f"s/{i}", "h/2", "k")
        db.link_meta("o/1", f"s/{i}", "k", json.dumps({"_key": f"e{i}", "i": i}))
    db.link("o/2", "h/1", "k")
    db.link("o/2", "h/1", "k")


def edges_state(db):
    slugs = ["h/1", "h/2", "o/1", "o/2"] + [f"s/{i}" for i in range(100)] + ["s/new"]
    return sorted(((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in slugs
                   for e in db.edges_from(s) + db.edges_to(s)), key=str)


UNDONE = [
    "INSERT ('s/new')-[:k {i: 1}]->('h/1'), ('s/5')-[:k {i: 2}]->('h/1')",
    "INSERT ('o/1')-[:k {_key: 'e7', i: 70}]->('s/7')",
    "INSERT ('o/1')-[:k {_key: 'new', i: 1}]->('s/new')",
    "UPDATE ('s/3')-[:k]->('h/1') SET i = 'text', u = 1",
    "UPDATE ('s/4')-[:k]->('h/2') SET w = 2",
    "UPDATE ('o/2')-[:k]->('h/1') SET w = 3",
    "UPDATE ('o/1')-[:k]->('s/9') SET i = 90",
    "DELETE ('s/3')-[:k]->('h/1')",
    "DELETE ('s/4')-[:k {i: 4}]->('h/1')",
    "DELETE ('o/2')-[:k]->('h/1')",
    "DELETE FROM h WHERE _key = '1'",
    "DELETE FROM h WHERE _key = '2'",
]


@pytest.mark.parametrize("road", [o for o in OPENS if o != "read_only"])
@pytest.mark.parametrize("done", range(len(UNDONE) + 1))
def test_a_refused_commit_puts_hub_edges_back(tmp_path, road, done):
    db = open_road(road, tmp_path, hub_fill)
    before = edges_state(db)
    db.execute("BEGIN")
    for s in UNDONE[:done]:
        db.execute(s)
    # Refused when the COMMIT runs it: the key is held by the edge to s/8.
    db.execute("INSERT ('o/1')-[:k {_key: 'e8'}]->('s/new')")
    with pytest.raises(OSError, match="held by the edge"):
        db.execute("COMMIT")
    assert edges_state(db) == before
    # The keys the undone links took are free again, those they replaced still held.
    db.link_meta("o/1", "s/1", "k", '{"_key": "new"}')
    with pytest.raises(OSError, match="held by the edge"):
        db.link_meta("o/1", "s/1", "k", '{"_key": "e7"}')


def into_hub(db, hub):
    return sorted(((e.from_slug, e.meta_json) for e in db.edges_to(hub)), key=str)


# (call, what it returns, the edges into h/1 and h/2 it takes away, o/1's edge it takes away)
HUB_REMOVALS = [
    (lambda db: db.unlink("s/3", "h/1", "k"), None, {("h/1", "s/3")}, None),
    (lambda db: db.unlink("o/2", "h/1", "k"), None, {("h/1", "o/2")}, None),
    (lambda db: db.unlink_where("s/4", "h/1", "k", '{"i": 4}'), 1, {("h/1", "s/4")}, None),
    (lambda db: db.unlink_where("s/4", "h/1", "k", '{"i": 5}'), 0, set(), None),
    (lambda db: db.unlink("s/4", "h/1", "other"), None, set(), None),
    (lambda db: db.remove("s/5"), None, {("h/1", "s/5"), ("h/2", "s/5")}, "s/5"),
]


@pytest.mark.parametrize("road", [o for o in OPENS if o != "read_only"])
@pytest.mark.parametrize("call, returned, gone, gone_out", HUB_REMOVALS)
def test_a_removal_at_a_hub_takes_its_own_edges_only(tmp_path, road, call, returned, gone, gone_out):
    db = open_road(road, tmp_path, hub_fill)
    before = {hub: into_hub(db, hub) for hub in ("h/1", "h/2")}
    out_before = sorted(e.to_slug for e in db.edges_from("o/1"))
    assert call(db) == returned
    for hub in ("h/1", "h/2"):
        assert into_hub(db, hub) == [e for e in before[hub] if (hub, e[0]) not in gone]
    assert sorted(e.to_slug for e in db.edges_from("o/1")) == [s for s in out_before if s != gone_out]
