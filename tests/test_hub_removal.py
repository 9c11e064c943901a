"""Removing many of a hub's neighbours in one statement: the hub's lists lose exactly the
removed nodes' edges, keep the survivors in neighbour order, forget the removed edges' keys,
and read back alike on every open; a refused transaction puts every edge back."""
import json

import pytest

from helpers import OPENS, db_dump, in_neighbour_order, open_road, rows

N = 240
LEAVES = [f"t/{i}" for i in range(N)]


def edges():
    """(from, to, type, metadata or None) in link order."""
    out = [("h/hub", s, "o", None) for s in LEAVES]
    out += [("h/hub", "t/5", "o", None), ("t/7", "t/7", "s", None)]
    out += [(f"t/{i}", f"t/{(i + 1) % N}", "n", None) for i in range(0, N, 2)]
    out += [(f"t/{i}", "h/hub", "p", {"w": i}) for i in range(0, N, 3)]
    out += [("h/hub", f"t/{i}", "k", {"_key": f"e{i}"}) for i in range(0, N, 4)]
    return out


def fill_graph(db):
    db.put("h/hub", json.dumps({"_collection": "h"}))
    db.put_many([(s, json.dumps({"_collection": "t", "v": i % 2, "i": i})) for i, s in enumerate(LEAVES)])
    for a, b, typ, meta in edges():
        if meta is None:
            db.link(a, b, typ)
        else:
            db.link_meta(a, b, typ, json.dumps(meta))


DELETES = {"odd": ("DELETE FROM t WHERE v = 1", lambda i: i % 2 == 1),
           "low": ("DELETE FROM t WHERE i < 100", lambda i: i < 100),
           "all": ("DELETE FROM t", lambda i: True)}


def keys_out(db, typ):
    return [r["b._key"] for r in rows(db, f"SELECT b._key FROM MATCH (a:h)-[:{typ}]->(b) WHERE a._key = 'hub'")]


def expected_out(gone, typ):
    kept = [(a, b) for a, b, t, _ in edges() if t == typ and a == "h/hub" and b not in gone]
    return [b.split("/")[1] for _, b in in_neighbour_order(kept)]


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("which", sorted(DELETES))
def test_deleting_a_hubs_neighbours_keeps_the_rest_in_order(tmp_path, road, which):
    sql, removed = DELETES[which]
    gone = {s for i, s in enumerate(LEAVES) if removed(i)}

    def fill(db):
        fill_graph(db)
        db.execute(sql)

    db = open_road(road, tmp_path, fill)
    for typ in ("o", "k"):
        assert keys_out(db, typ) == expected_out(gone, typ)
    came = rows(db, "SELECT b._key, e.w FROM MATCH (a:h)<-[e:p]-(b) WHERE a._key = 'hub'")
    kept = [(a, b) for a, b, t, _ in edges() if t == "p" and a not in gone]
    assert came == [{"b._key": a.split("/")[1], "e.w": int(a.split("/")[1])}
                    for a, _ in in_neighbour_order(kept, end=lambda e: e[0])]
    assert db.edge_count() == sum(1 for a, b, _, _ in edges() if a not in gone and b not in gone)
    db.close()


def test_a_removed_edges_key_is_forgotten():
    from quendal import DB
    db = DB()
    fill_graph(db)
    db.execute("DELETE FROM t WHERE v = 0")
    # e4 named the edge to t/4, which went: the key now makes a new edge.
    db.link_meta("h/hub", "t/1", "k", json.dumps({"_key": "e4", "w": 9}))
    assert rows(db, "SELECT b._key, e.w FROM MATCH (a:h)-[e:k]->(b) WHERE a._key = 'hub'") == [{"b._key": "1", "e.w": 9}]


def test_a_refused_transaction_puts_the_hubs_edges_back(tmp_path):
    from quendal import DB
    db = DB(str(tmp_path / "db"))
    fill_graph(db)
    before = db_dump(db, LEAVES + ["h/hub"])
    db.execute("BEGIN")
    db.execute("DELETE FROM t WHERE v = 1")
    db.execute("DROP TABLE nowhere")
    with pytest.raises(OSError):
        db.execute("COMMIT")
    assert db_dump(db, LEAVES + ["h/hub"]) == before
    assert keys_out(db, "o") == expected_out(set(), "o")
    db.close()
