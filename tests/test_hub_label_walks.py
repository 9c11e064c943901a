"""Labelled ends over a hub's edges: a node whose list reaches a good part of the graph is
walked over the lists at first and over the compact adjacency once repeated walks have built
it. Both must answer alike, so every query here runs three times on each open and each answer
is checked against a walk in Python over the same graph.

The hub's neighbours mix the labels: rows of a declared table (some removed), of a plain
collection, of a table renamed after linking, nodes of no collection, and slugs linked but
never put."""
import json

import pytest

from helpers import open_road

T, S, X, R, GHOSTS, U = 1600, 500, 300, 300, 100, 7
REMOVED = {i for i in range(T) if i % 16 == 0}
LIVE_T = [i for i in range(T) if i not in REMOVED]


def fill(db):
    db.execute("CREATE TABLE t (v INTEGER)")
    db.execute("CREATE TABLE r (v INTEGER)")
    db.put("h/hub", json.dumps({"_collection": "h"}))
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "v": i % 3})) for i in range(T)])
    db.put_many([(f"s/{i}", json.dumps({"_collection": "s", "v": i % 3})) for i in range(S)])
    db.put_many([(f"x/{i}", json.dumps({"v": i % 3})) for i in range(X)])
    db.put_many([(f"r/{i}", json.dumps({"_collection": "r", "v": i % 3})) for i in range(R)])
    db.put_many([(f"u/{i}", json.dumps({"_collection": "u"})) for i in range(U)])
    out = [f"t/{i}" for i in range(T)] + [f"s/{i}" for i in range(S)] + [f"x/{i}" for i in range(X)]
    out += [f"r/{i}" for i in range(R)] + [f"ghost/{i}" for i in range(GHOSTS)]
    db.link_many([("h/hub", slug, "o") for slug in out])
    db.link_many([(f"t/{i}", "h/hub", "o") for i in range(0, T, 5)])
    db.link_many([(f"t/{i}", f"u/{i % U}", "p") for i in range(0, T, 3)])
    db.link_many([(f"s/{i}", "u/0", "p") for i in range(S)])
    for i in sorted(REMOVED):
        db.remove(f"t/{i}")
    db.execute("ALTER TABLE r RENAME TO r2")


HUB = "WHERE a._key = 'hub'"
P_ENDS = [i for i in LIVE_T if i % 3 == 0]  # live table rows with a p edge
# (query, its answer: a count, or the rows' values sorted)
CASES = [
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t) {HUB}", len(LIVE_T)),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:s) {HUB}", S),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:r2) {HUB}", R),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:r) {HUB}", 0),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b) {HUB}", len(LIVE_T) + S + X + R),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t) {HUB} AND b.v = 1",
     sum(1 for i in LIVE_T if i % 3 == 1)),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)<-[:o]-(b:t) {HUB}", sum(1 for i in LIVE_T if i % 5 == 0)),
    (f"SELECT COUNT(*) AS n FROM MATCH (b:t)<-[:o]-(a:h) {HUB}", len(LIVE_T)),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t)-[:p]->(c:u) {HUB}", len(P_ENDS)),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b)-[:p]->(c:u) {HUB}", len(P_ENDS) + S),
    (f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t) {HUB} WITH b MATCH (b)-[:p]->(c:u)", len(P_ENDS)),
    (f"SELECT c._key AS k, COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t)-[:p]->(c:u) {HUB} GROUP BY c._key",
     sorted(json.dumps({"k": str(u), "n": sum(1 for i in P_ENDS if i % U == u)}) for u in range(U))),
    (f"SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:r2) {HUB} GROUP BY b.v",
     sorted(json.dumps({"n": R // 3, "v": v}) for v in range(3))),
    (f"SELECT b._key AS k FROM MATCH (a:h)-[:o]->(b:s) {HUB}", sorted(str(i) for i in range(S))),
    (f"SELECT DISTINCT c._key AS k FROM MATCH (a:h)-[:o]->(b:t)-[:p]->(c:u) {HUB}",
     sorted(str(u) for u in range(U))),
]


def answer(db, sql):
    got = [json.loads(h.payload) for h in db.query(sql)]
    if len(got) == 1 and list(got[0]) == ["n"]:
        return got[0]["n"]
    return sorted(next(iter(r.values())) if len(r) == 1 else json.dumps(r, sort_keys=True) for r in got)


@pytest.fixture(scope="module", params=["memory", "live", "reopen", "paged", "read_only"])
def hub_db(request, tmp_path_factory):
    db = open_road(request.param, tmp_path_factory.mktemp("hub"), fill)
    yield db
    db.close()


@pytest.mark.parametrize("sql,want", CASES, ids=[c[0][:70] for c in CASES])
def test_hub_ends_answer_alike_on_every_walk(hub_db, sql, want):
    # The first walk reads the lists; the ones after it may read the compact form it built.
    assert [answer(hub_db, sql) for _ in range(3)] == [want] * 3


def test_hub_ends_follow_a_write_between_walks(tmp_path):
    db = open_road("live", tmp_path, fill)
    sql = f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:t) {HUB}"
    assert [answer(db, sql) for _ in range(3)] == [len(LIVE_T)] * 3
    # A relabelled, a removed and a new end, each seen by the very next walk.
    db.put("t/1", json.dumps({"_collection": "w", "v": 1}))
    db.remove("t/2")
    db.put("ghost/0", json.dumps({"_collection": "t", "v": 0}))
    assert [answer(db, sql) for _ in range(3)] == [len(LIVE_T) - 1] * 3
    assert answer(db, f"SELECT COUNT(*) AS n FROM MATCH (a:h)-[:o]->(b:w) {HUB}") == 1
    db.close()
