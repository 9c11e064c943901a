"""Paged databases: DB.open_paged serves a checkpoint's nodes and edges from its files, and
writes made in front of the files read, check and persist exactly as on a loaded database."""
import json
import os
import random
import re
import shutil
import struct

import pytest

from quendal import DB
from test_checkpoint import fill
from test_durability import frames, state

STAMPS = ("_created_unix", "_updated_unix")


def model_state(db):
    """state() without the write times, which two databases written apart never share."""
    slugs = sorted(db.all_slugs())
    texts = {s: db.get(s) for s in slugs}
    # Ends that are no stored node read as None.
    edges = sorted(((e.from_slug or "", e.to_slug or "", e.edge_type, e.meta_json or "")
                    for s in slugs + ["ghosts/g1"] for e in db.edges_from(s) + db.edges_to(s)))
    docs = {}
    for slug, text in texts.items():
        doc = json.loads(text)
        for k in STAMPS:
            doc.pop(k, None)
        docs[slug] = doc
    tables = sorted((t["name"], t["count"]) for t in (json.loads(h.payload) for h in db.show("SHOW TABLES")))
    queries = [db.query("SELECT _key, n FROM users WHERE n >= 3 ORDER BY n DESC LIMIT 7"),
               db.query("SELECT name FROM people"),
               db.query("SELECT COUNT(*) AS c FROM users")]
    rows = [[(h.slug, h.payload) for h in q] for q in queries]
    return docs, edges, tables, rows, db.node_count(), db.edge_count(), sorted(db.collection_names())


def checkpointed(tmp_path, n=30):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db, n)
        db.compact()
    return d


def test_paged_open_serves_the_checkpoint_as_loaded(tmp_path):
    d = checkpointed(tmp_path)
    with DB(str(d)) as db:
        loaded = state(db), model_state(db), db.edge_schema(), db.schema_ddl("people")
        ordered = [h.slug for h in db.query("SELECT _key FROM users")]
        hits = [(e.from_slug, e.to_slug, e.edge_type, e.meta_json) for e in db.edges_to("users/u3")]
    with DB.open_paged(str(d)) as pg:
        assert (state(pg), model_state(pg), pg.edge_schema(), pg.schema_ddl("people")) == loaded
        assert [h.slug for h in pg.query("SELECT _key FROM users")] == ordered
        assert [(e.from_slug, e.to_slug, e.edge_type, e.meta_json) for e in pg.edges_to("users/u3")] == hits
        assert pg.contains("users/u2") and not pg.contains("users/u5") and not pg.contains("ghosts/g1")
        # Nothing of the files was copied into the node table.
        report = pg.memory_report()
        assert report["nodes.map (NodeData inline)"] < 4096
        # The first removal empties the collection's in-memory list, not the collection.
        pg.remove("users/u0")
        assert ("users", 28) in model_state(pg)[2]


def run_ops(dbs, rng, steps):
    """The same random writes on every database; each must accept or refuse alike."""
    slugs = [f"users/u{i}" for i in range(40)]
    for step in range(steps):
        a, b = rng.choice(slugs), rng.choice(slugs)
        op = rng.randrange(13)
        refusals = []
        for db in dbs:
            if op == 0:
                db.put(a, json.dumps({"_collection": "users", "n": step, "name": a}))
            elif op == 1:
                db.remove(a)
            elif op == 2:
                db.link(a, b, "knows")
            elif op == 3:
                # A key held by an edge to another node is refused.
                try:
                    db.link_meta(a, b, "rates", json.dumps({"stars": step % 5, "_key": f"k{step % 3}"}))
                    refusals.append(None)
                except OSError as e:
                    refusals.append(str(e))
            elif op == 4:
                db.unlink(a, b, "knows")
            elif op == 5:
                db.unlink_where(a, b, "rates", json.dumps({"stars": step % 5}))
            elif op == 6:
                db.update_edge(a, b, "rates", "{}", json.dumps({"seen": True}))
            elif op == 7:
                db.execute(f"UPDATE users SET name = 'upd{step}' WHERE n < {step % 20}")
            elif op == 8:
                db.execute(f"DELETE FROM users WHERE n = {step % 30}")
            elif op == 9:
                db.execute("BEGIN")
                db.execute(f"DELETE FROM users WHERE n < {step % 10}")
                # A call inside the transaction is refused; the ROLLBACK drops the DELETE.
                with pytest.raises(OSError, match="inside a transaction is not supported"):
                    db.link(a, b, "knows")
                db.execute("ROLLBACK")
            elif op == 11:
                # A COMMIT that fails at its last statement puts back what the others changed.
                db.execute("BEGIN")
                db.execute(f"DELETE FROM users WHERE n < {step % 10}")
                db.execute(f"UPDATE users SET name = 'txn{step}' WHERE n < 25")
                db.execute("DROP TABLE nowhere")
                with pytest.raises(OSError, match="statement 3 of 3 failed"):
                    db.execute("COMMIT")
            elif op == 10:
                db.link("users/u4", "ghosts/g1", "haunts")
            else:
                db.put(f"items/i{step}", json.dumps({"_collection": "items", "n": step}))
        assert len(set(refusals)) <= 1


@pytest.mark.parametrize("seed", range(4))
def test_writes_in_front_of_the_files_match_a_loaded_twin(tmp_path, seed):
    d = checkpointed(tmp_path)
    twin_dir = twin_of(tmp_path, d)
    rng = random.Random(seed)
    with DB.open_paged(str(d)) as pg, DB(str(twin_dir)) as twin:
        for _ in range(3):
            run_ops([pg, twin], random.Random(rng.random()), 60)
            assert model_state(pg) == model_state(twin)
        expected = model_state(twin)
        pg.compact()  # the writes move into the files
        assert model_state(pg) == expected
        run_ops([pg, twin], random.Random(seed + 100), 40)
        expected = model_state(twin)
        assert model_state(pg) == expected
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(str(d)) as db:
            assert model_state(db) == expected


def twin_of(tmp_path, d):
    twin_dir = tmp_path / "twin"
    shutil.copytree(d, twin_dir)
    (twin_dir / "db.lock").unlink()
    return twin_dir


def test_table_ddl_on_a_paged_database(tmp_path):
    d = checkpointed(tmp_path)
    twin_dir = twin_of(tmp_path, d)
    with DB.open_paged(str(d)) as pg, DB(str(twin_dir)) as twin:
        for db in (pg, twin):
            db.execute("ALTER TABLE people RENAME TO persons")
            db.execute("DROP TABLE users")
        assert sorted(h.payload for h in pg.query("SELECT name FROM persons")) == ['{"name":"Ann"}', '{"name":"Bob"}']
        assert pg.query("SELECT name FROM people") == [] and pg.query("SELECT _key FROM users") == []
        assert pg.edges_from("users/u1") == [] and pg.edges_to("users/u3") == []
        after = model_state(pg)
        assert after == model_state(twin)
        pg.compact()
        assert model_state(pg) == after
    with DB(str(d)) as db:
        assert model_state(db) == after


def test_paged_checkpoint_empties_memory_so_the_node_rule_fires_once(tmp_path):
    d = checkpointed(tmp_path)
    with DB.open_paged(str(d)) as pg:
        pg.execute("SET WAL_SYNC = os")
        for i in range(200_064):
            pg.put(f"bulk/b{i}", '{"_collection":"bulk"}')
        # The 200,000th in-memory node checkpointed at the next 64th write: the log is new,
        # and the nodes moved into the files.
        assert len(frames(d / "wal.log")) <= 64
        assert pg.memory_report()["nodes.map (NodeData inline)"] < 1 << 20
        for i in range(256):
            pg.put(f"more/m{i}", '{"_collection":"more"}')
        # No checkpoint since: the log holds these writes.
        assert len(frames(d / "wal.log")) >= 256
        assert pg.node_count() == 200_064 + 256 + 29 + 2
    with DB.open_paged(str(d)) as pg:
        assert pg.node_count() == 200_064 + 256 + 29 + 2
        assert pg.contains("bulk/b199999") and pg.contains("more/m255")


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
@pytest.mark.parametrize("name,patch,message", [
    ("nodes.bin", (0, b"XXNODE"), "topology: bad or missing magic"),
    ("collections.bin", (0, b"XXCOLL"), "topology: bad or missing magic"),
    ("edgemeta.bin", (0, b"XXEMET"), "topology: bad or missing magic"),
    ("adj_fwd.bin", (8, struct.pack("<I", 3)), "topology: version 3 newer than supported 2"),
    ("collections.bin", (8, struct.pack("<I", 3)), "topology: version 3 newer than supported 2"),
])
def test_damaged_topology_headers_fail_the_open(tmp_path, opener, name, patch, message):
    d = checkpointed(tmp_path, n=5)
    data = bytearray((d / name).read_bytes())
    at, raw = patch
    data[at:at + len(raw)] = raw
    (d / name).write_bytes(bytes(data))
    with pytest.raises(OSError, match=message):
        opener(str(d))


def test_paged_open_without_a_checkpoint_is_a_plain_open(tmp_path):
    d = tmp_path / "db"
    DB(str(d)).close()  # a database whose log is all it has
    with DB.open_paged(str(d)) as pg:
        fill(pg, 10)
        before = state(pg)
    with DB.open_paged(str(d)) as pg:
        assert state(pg) == before


@pytest.mark.parametrize("opener", [DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("name", ["db", "a/b"])
def test_paged_and_read_only_opens_of_a_missing_path_are_refused_creating_nothing(tmp_path, name, opener):
    missing = str(tmp_path / name)
    with pytest.raises(OSError, match=f"^{re.escape(missing)}: No such file or directory"):
        opener(missing)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("opener", [DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("held", [[], ["notes.txt", "data.bin"], ["db.lock", "payloads.bin"]],
                         ids=["empty", "other-files", "no-checkpoint-and-no-log"])
def test_paged_and_read_only_opens_of_a_directory_without_a_database_refuse_alike(tmp_path, held, opener):
    # The paged open wrote db.lock, payloads.bin and wal.log among the files there; the
    # read-only one served an empty database that nothing had written.
    d = tmp_path / "db"
    d.mkdir()
    for name in held:
        (d / name).write_bytes(b"")
    refusal = (f"quendal: `{d}` holds no database (no snapshot.json, nodes.bin or wal.log): open_paged and "
               "open_read_only open one that is there and create nothing; DB(path) creates one")
    if "payloads.bin" in held:  # files of a database: what is missing is named (test_open_files)
        refusal = f"quendal: `{d}` holds files of a database (payloads.bin) but none it opens from"
    with pytest.raises(OSError, match=f"^{re.escape(refusal)}"):
        opener(str(d))
    assert sorted(os.listdir(d)) == sorted(held)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("log", [b"2026-12-15 12:00 service started\n", b"\x00" * 12], ids=["text", "zeros"])
def test_a_wal_log_that_is_no_quendal_log_alone_is_refused_and_kept(tmp_path, opener, log):
    # open_paged opened an empty database over it and DB(path) too, each cutting it to a log
    # header of their own.
    d = tmp_path / "db"
    d.mkdir()
    (d / "wal.log").write_bytes(log)
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d / 'wal.log'}` is no quendal log")):
        opener(str(d))
    assert (d / "wal.log").read_bytes() == log
    if opener is not DB:
        assert os.listdir(d) == ["wal.log"]


def test_paged_open_of_a_file_is_refused(tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    with pytest.raises(OSError, match=r"Not a directory"):
        DB.open_paged(str(tmp_path / "f"))
    assert (tmp_path / "f").read_bytes() == b"x"


def test_keyed_link_meta_replaces_an_edge_that_lives_in_the_files(tmp_path):
    d = checkpointed(tmp_path)
    twin_dir = twin_of(tmp_path, d)
    with DB.open_paged(str(d)) as pg, DB(str(twin_dir)) as twin:
        for db in (pg, twin):
            # The key names the edge to u3: a link to u4 with it is refused; one to u3 replaces
            # its metadata, also as u3 sees it.
            with pytest.raises(OSError, match=r"^edge key 'r1' is held by the edge 'users/u2' -\[rates\]-> 'users/u3'"):
                db.link_meta("users/u2", "users/u4", "rates", '{"stars":1,"_key":"r1"}')
            db.link_meta("users/u2", "users/u3", "rates", '{"stars":1,"_key":"r1"}')
            db.update_edge("users/u2", "users/u3", "rates", '{"stars":1}', '{"seen":true}')
        assert [e.meta_json for e in pg.edges_to("users/u3")] == ['{"_key":"r1","seen":true,"stars":1}']
        assert pg.edges_to("users/u4") == []
        assert model_state(pg) == model_state(twin)
        assert pg.edge_count() == twin.edge_count()


# Ages run against insertion order, so an age index's order is not the members' order.
AGED_USERS = [(f"users/u{i:02d}", json.dumps({"_collection": "users", "_key": f"u{i:02d}", "age": (i * 7) % 20}))
              for i in range(20)]
# Zones stored against key order, each a square around the origin; a few of them hold a rare
# word (few matches take the search index's road).
ZONES = [(f"zones/z{119 - i:03d}", json.dumps({
    "_collection": "zones", "_key": f"z{119 - i:03d}", "t": "rare" if i % 12 == 3 else f"word{i}",
    "loc": {"type": "Polygon", "coordinates": [[[x - 5, y - 5], [x + 5, y - 5], [x + 5, y + 5], [x - 5, y + 5],
                                                [x - 5, y - 5]]]}}))
         for i in range(120) for x, y in [((i * 3) % 13 * 0.1, (i * 7) % 11 * 0.1)]]
ORDER_ROADS = {
    "users": (AGED_USERS, ["CREATE INDEX ON users USING btree (age)"]),
    "zones": (ZONES, ["CREATE INDEX s ON zones USING search (t)", "CREATE INDEX b ON zones USING bm25 (t)"]),
}


@pytest.mark.parametrize("table, where", [
    *[("users", w) for w in ["age >= 8", "age < 12", "age BETWEEN 3 AND 15", "age = 9", "age IN (16, 9, 2)",
                             "age >= 4 AND age <= 14"]],
    ("zones", "ST_Contains(loc, POINT(0.5 0.5))"),
    ("zones", "SEARCH('rare')"),
    ("zones", "BM25(t, 'rare') > 0"),
])
def test_index_answered_filters_keep_the_scan_order_on_every_open(tmp_path, table, where):
    docs, indexes = ORDER_ROADS[table]
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put_many(docs)
        for sql in indexes:
            db.execute(sql)
        db.compact()
    sql = f"SELECT _key FROM {table} WHERE {where}"
    answers = {}
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(d) as db:
            answers[opener.__name__] = [json.loads(h.payload)["_key"] for h in db.query(sql)]
    with DB() as scan:  # no btree index: the members in their order (text needs its indexes)
        scan.put_many(docs)
        for sql_index in indexes:
            if "btree" not in sql_index:
                scan.execute(sql_index)
        want = [json.loads(h.payload)["_key"] for h in scan.query(sql)]
    assert want == sorted(want, reverse=table == "zones") and want
    assert answers == {name: want for name in answers}


# ---------------------------------------------------------------- damaged files

def served(db, slugs):
    """What a paged database answers: nodes by slug (a lost one reads None), both edge
    directions, each collection's scan, the counts and the names."""
    ends = slugs + ["ghosts/g1"]
    edges = sorted((e.from_slug or "", e.to_slug or "", e.edge_type, e.meta_json or "")
                   for s in ends for e in db.edges_from(s) + db.edges_to(s))
    scans = [[(h.slug, h.payload) for h in db.query(f"SELECT * FROM {c}")] for c in ("users", "people")]
    return ({s: db.get(s) for s in slugs}, sorted(db.all_slugs()), edges, scans, db.node_count(), db.edge_count(),
            sorted(db.collection_names()), [h.payload for h in db.show("SHOW TABLES")])


JSON_SYNTAX = set(b'{}[]":,')


def whole(data):
    return range(len(data))


def up_to_lists(data):
    """The header, count and offset table of a file with one (adj_*: after one more u64)."""
    table = 32 if data[:6] in (b"QDADJF", b"QDADJR") else 24
    return range(table + 8 * (struct.unpack_from("<Q", data, 16)[0] + 1))


def json_bytes(data):
    """The bytes that shape JSON texts: a value's own bytes (a digit for another) are beyond
    what a read can tell without the file's checksum."""
    return [i for i, b in enumerate(data) if b in JSON_SYNTAX]


def edgemeta_bytes(data):
    return sorted(set(up_to_lists(data)) | set(json_bytes(data)))


# A flipped bit in any byte of the files a lookup checks; in the adjacency lists only their
# frame (a neighbour or type index turned into another valid one reads as that one).
DAMAGE = [("nodes.bin", whole), ("idx.bin", whole), ("slugs.bin", whole), ("dict.bin", whole),
          ("collections.bin", whole), ("spatial.bin", whole), ("adj_fwd.bin", up_to_lists),
          ("adj_rev.bin", up_to_lists), ("edgemeta.bin", edgemeta_bytes), ("payloads.bin", json_bytes)]


@pytest.mark.parametrize("name, positions", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_a_paged_open_serves_nothing_it_finds_damaged(tmp_path, name, positions):
    """Each flipped bit: the open or the call that reads the damage fails naming the file,
    or every answer equals the undamaged database's."""
    d = checkpointed(tmp_path)
    with DB.open_paged(str(d)) as pg:
        slugs = sorted(pg.all_slugs())
        want = served(pg, slugs)
    data = (d / name).read_bytes()
    spots = list(positions(data))
    assert spots
    work = tmp_path / "work"
    shutil.copytree(d, work)
    failed = []
    for pos in spots:
        damaged = bytearray(data)
        damaged[pos] ^= 1 << (pos % 8)
        (work / name).write_bytes(damaged)
        try:
            with DB.open_paged(str(work)) as pg:
                got = served(pg, slugs)
        except OSError as e:
            if name not in str(e):
                failed.append((pos, str(e)))
            continue
        if got != want:
            failed.append((pos, "served other answers"))
    assert failed == []


def test_damage_found_by_what_the_open_builds_fails_the_open(tmp_path):
    """BM25 indexes are built at every open: a payload they cannot read would be missing from
    their answers, so the open fails instead."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put_many([(f"docs/d{i}", json.dumps({"_collection": "docs", "body": f"kelp number {i}"})) for i in range(5)])
        db.execute("CREATE INDEX b ON docs USING bm25 (body)")
        db.compact()
    data = bytearray((d / "payloads.bin").read_bytes())
    data[data.index(b'"body"')] ^= 1
    (d / "payloads.bin").write_bytes(bytes(data))
    with pytest.raises(OSError, match="payloads.bin"):
        DB.open_paged(str(d))


@pytest.fixture(scope="module")
def large_damaged_nodes(tmp_path_factory):
    """A checkpoint whose nodes.bin is over 1 MiB (checked by its size alone at a paged open)
    with one record's id changed, and the slug of the node before it in a chain of edges."""
    d = tmp_path_factory.mktemp("large") / "db"
    n = 40_000
    with DB(str(d)) as db:
        db.put_many([(f"n/k{i}", json.dumps({"_collection": "n", "_key": f"k{i}", "v": i})) for i in range(n)])
        db.link_many([(f"n/k{i}", f"n/k{i + 1}", "next") for i in range(n - 1)])
        db.compact()
    data = bytearray((d / "nodes.bin").read_bytes())
    assert len(data) > 1 << 20
    i = 20_000
    slugs = (d / "slugs.bin").read_bytes()
    start, end = struct.unpack_from("<QQ", slugs, 24 + 8 * i)
    before = f"n/k{int(slugs[start:end].decode().removeprefix('n/k')) - 1}"
    data[24 + 32 * i:32 + 32 * i] = struct.pack("<Q", 12345)
    (d / "nodes.bin").write_bytes(bytes(data))
    return d, before


PAGED_ROADS = {
    "scan": lambda db, _: db.query("SELECT * FROM n"),
    "count": lambda db, _: db.query("SELECT COUNT(*) AS c FROM n"),
    "filter": lambda db, _: db.query("SELECT _key FROM n WHERE v >= 0"),
    "match": lambda db, _: db.query("SELECT b._key FROM MATCH (a:n)-[:next]->(b)"),
    "match count": lambda db, _: db.query("SELECT COUNT(*) AS c FROM MATCH (a:n)-[:next]->(b)"),
    "neighbours": lambda db, before: db.edges_from(before),
    "node_count": lambda db, _: db.node_count(),
    "edge_count": lambda db, _: db.edge_count(),
    "all_slugs": lambda db, _: db.all_slugs(),
}


@pytest.mark.parametrize("road", PAGED_ROADS)
def test_a_record_found_wrong_fails_every_road_of_a_paged_open(large_damaged_nodes, road):
    # A scan used to drop the record (39,999 rows of 40,000) while COUNT(*) said 40,000.
    # The open holds idx.bin to the records, so it finds the damage (and the checksum that
    # no longer agrees) before any road reads.
    d, before = large_damaged_nodes
    with pytest.raises(OSError, match=r"nodes\.bin` is damaged: its checksum differs"):
        with DB.open_paged(str(d)) as pg:
            PAGED_ROADS[road](pg, before)
