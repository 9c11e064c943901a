"""Pages that an index serves answer as the scan does, on every open: ORDER BY a vector distance
LIMIT k through the hnsw graph, ORDER BY SEARCH_SCORE(...) DESC LIMIT k from the documents that
hold a term, and equal BM25 scores in one order for bm25_search and SQL. A snapshot whose hnsw
lists name a node that does not exist is not used as it is."""
import json
import os
import struct

import pytest
import quendal
from helpers import OPENS, open_road, put_doc, rows


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


# ---------------------------------------------------------------- a damaged hnsw record


def crc32c(data):
    c = 0xFFFFFFFF
    for x in data:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
    return c ^ 0xFFFFFFFF


def put_rows(db):
    for i in range(50):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "a": i}))
        db.put_vector(f"t/k{i}", "emb", [float(i), 1.0, 2.0])


@pytest.mark.parametrize("opener", [quendal.DB.open_read_only, quendal.DB.open_paged, quendal.DB])
def test_a_graph_linking_no_node_is_not_used_as_it_is(tmp_path, opener):
    d = str(tmp_path / "db")
    db = quendal.DB(d)
    put_rows(db)
    db.execute("CREATE INDEX hn ON t USING hnsw (emb)")
    db.compact()
    db.close()
    # Every list's first link names an id that is no node; the checksum is made to agree.
    p = os.path.join(d, "snapshot.json")
    raw = open(p, "rb").read()
    head, snap = raw[:12], json.loads(raw[16:])
    for layers in snap["hnsw_indexes"][0]["graph"]["nodes"].values():
        for layer in layers:
            if layer:
                layer[0] = 2**31 - 1
    body = json.dumps(snap).encode()
    if crc32c(head + body) == 0:
        body += b"\n"
    open(p, "wb").write(head + struct.pack("<I", crc32c(head + body)) + body)

    scan = quendal.DB()  # no index: VECTOR_NEAR ranks every vector
    put_rows(scan)
    x = opener(d)
    try:
        for i in range(50):
            sql = f"SELECT _key FROM t WHERE VECTOR_NEAR(emb, [{i}, 1, 2], 5)"
            assert keys(x, sql) == keys(scan, sql), sql
    finally:
        x.close()


# ---------------------------------------------------------------- ORDER BY distance LIMIT k

Q = "[0.5, 0.25, 1.0]"
VECTOR_PAGES = [
    f"ORDER BY emb <=> {Q} LIMIT 5",
    f"ORDER BY emb <=> {Q} LIMIT 4 OFFSET 3",
    f"ORDER BY emb <=> {Q} LIMIT 40",  # copies of one vector tie across the cut
    f"ORDER BY VECTOR_COSINE(emb, {Q}) DESC LIMIT 6",
    f"WHERE i > 100 ORDER BY emb <=> {Q} LIMIT 7",
    f"WHERE i < 6 ORDER BY emb <=> {Q} LIMIT 9",  # a row without a vector fills the page
    f"ORDER BY emb <-> {Q} LIMIT 5",  # another metric than the index's: the scan
]


def fill_vectors(db, index=True):
    if index:
        db.execute("CREATE INDEX h ON d USING hnsw (emb)")
    for i in range(300):
        put_doc(db, "d", f"r{i:03d}", i=i)
        if i % 50 == 0:
            continue  # no vector
        v = [0.5, 0.25, 1.0] if i % 9 == 0 else [((i * 37) % 101) / 100.0, ((i * 11) % 13) / 13.0, 1.0]
        db.put_vector(f"d/r{i:03d}", "emb", v)
    for i in range(20):  # another table's vectors lie nearest
        put_doc(db, "e", f"o{i}", i=i)
        db.put_vector(f"e/o{i}", "emb", [0.5, 0.25, 1.0])


def alike_on(road, tmp_path, fill, sqls):
    """The database `fill` makes on `road`, having answered each of `sqls` with the keys that
    the one it makes without indexes answers in memory; with that one."""
    scan = open_road("memory", tmp_path, lambda db: fill(db, index=False))
    db = open_road(road, tmp_path, fill)
    for sql in sqls:
        assert keys(db, sql) == keys(scan, sql), sql
    return db, scan


@pytest.mark.parametrize("road", OPENS)
def test_a_distance_page_through_the_graph_is_the_scans(tmp_path, road):
    alike_on(road, tmp_path, fill_vectors, [f"SELECT _key FROM d {page}" for page in VECTOR_PAGES])


def test_the_graph_serves_a_distance_page():
    db = quendal.DB()
    fill_vectors(db)
    for page in VECTOR_PAGES[:5]:
        plan = [json.loads(r.payload) for r in db.explain(f"SELECT _key FROM d {page}")]
        assert plan[0]["step"] == "Index Scan" and plan[0]["index"] == "hnsw", page


# ---------------------------------------------------------------- ORDER BY SEARCH_SCORE DESC LIMIT k

SEARCH_PAGES = [
    ("zebra", 5, 0),
    ("zebra", 4, 3),
    ("zebra lion", 7, 0),
    ("zebrafishes", 3, 0),  # within a typo of "zebrafish"
    ("zebra", 40, 2),  # more than the matches: rows scoring 0 follow in scan order
    ("nothing", 5, 0),
]


def fill_search(db):
    db.execute("CREATE INDEX s ON t USING search (body)")
    for i in range(120):
        body = ("zebra " if i % 7 == 0 else "") + ("lion " if i % 5 == 0 else "") + "filler text"
        if i == 33:
            body = "zebrafish tank"
        put_doc(db, "t", f"r{i:03d}", body=body)
    for i in range(5):
        put_doc(db, "u", f"o{i}", body="zebra zebra lion")
    put_doc(db, "t", "r014", body="zebra filler text")  # a re-put keeps its place in the scan


@pytest.mark.parametrize("road", OPENS)
def test_a_search_score_page_is_the_full_sorts(tmp_path, road):
    db = open_road(road, tmp_path, fill_search)
    for query, limit, offset in SEARCH_PAGES:
        whole = keys(db, f"SELECT _key FROM t ORDER BY SEARCH_SCORE('{query}') DESC")
        page = keys(db, f"SELECT _key FROM t ORDER BY SEARCH_SCORE('{query}') DESC LIMIT {limit} OFFSET {offset}")
        assert page == whole[offset:offset + limit], (query, limit, offset)


# ---------------------------------------------------------------- BM25 ties on both roads


def fill_bm25(db):
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    for i in range(40):
        put_doc(db, "t", f"r{i:02d}", body="zebra zebra" if i % 3 == 0 else "zebra filler")
    for i in range(5):
        put_doc(db, "u", f"o{i}", body="zebra filler")


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("k", [3, 14, 20, 45])
def test_equal_bm25_scores_fall_alike_in_bm25_search_and_sql(tmp_path, road, k):
    db = open_road(road, tmp_path, fill_bm25)
    store = [slug for slug, _ in db.bm25_search("body", "zebra", k)]
    sql = [h.slug for h in db.query(f"SELECT _key FROM ALL ORDER BY BM25(body, 'zebra') DESC LIMIT {k}")]
    assert store == sql


# ---------------------------------------------------------------- an OR of indexed members

OR_WHERES = [
    "h = 'h1' OR n = 9",
    "h = 'h1' OR h = 'h2' OR n = 9",
    "n = 3 OR h = 'h3'",  # one row by both branches, once
    "h = 'h4' OR n IN (7, 2, 30)",
    "(h = 'h5' AND n = 5) OR n = 6",
    "(h = 'h5' AND n = 4) OR n > 27",
    "h = 'nothing' OR n = 'x' OR n = 8.0",
    "h = 'h1' OR n <> 9",  # a branch no index narrows: the scan
    "h = 'h1' OR z = 1",  # a member with no index: the scan
]


def fill_or(db, index=True):
    # Written in an order unlike both indexes' key orders, some rows without either member.
    for i in [5, 17, 2, 29, 11, 0, 23, 8, 14, 26, 3, 20, 9, 1, 31, 6, 12, 4, 7, 30]:
        doc = {"_collection": "t", "n": i, "h": f"h{i}", "z": i % 3}
        if i % 7 == 0:
            del doc["h"]
        if i % 11 == 0:
            del doc["n"]
        db.put(f"t/k{i}", json.dumps(doc))
    if index:
        db.execute("CREATE INDEX b ON t USING btree (n)")
        db.execute("CREATE INDEX hh ON t USING hash (h)")


@pytest.mark.parametrize("road", OPENS)
def test_an_or_of_indexed_members_answers_the_scans_rows_in_its_order(tmp_path, road):
    # Equalities on two indexed members joined by OR read the whole table (47 ms at 300k rows).
    db, scan = alike_on(road, tmp_path, fill_or, [f"SELECT _key FROM t WHERE {where}" for where in OR_WHERES])
    if road != "read_only":
        db.execute("UPDATE t SET u = 1 WHERE h = 'h3' OR n = 4 OR n = 1")
        assert keys(db, "SELECT _key FROM t WHERE u = 1") == keys(scan, "SELECT _key FROM t WHERE n IN (1, 3, 4)")
