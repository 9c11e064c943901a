"""DB.open_s3: a compacted database published to an S3 server (moto, started here) and read
in place, through a loopback proxy that counts requests and injects faults."""
import inspect
import json
import os
import re
import socket
import struct
import subprocess
import sys
import textwrap
import time
import urllib.request
import zlib
from pathlib import Path

import pytest

from conftest import drop_file_checks
from fault_proxy import ProxyProcess
from test_match_order import answers as neighbour_answers, fill_ties
from test_read_ties import CANCELLING, fill_floats, fill_tied_groups, first_met, sums, tied_answers
from test_row_text import BINARY, BINARY_ROWS, write_binary_db
from test_show import LOOSE_ENDS, fill_loose_ends, show_edges_forms
from test_walk_paths import check_cycles, check_ring_paths, fill_cycles, fill_ring
from test_wide_document import fill_wide, select_star_answers
from quendal import DB

boto3 = pytest.importorskip("boto3")

KEY_ID, SECRET = "AKIDQUENDALTEST", "s3cr3t-never-shown-anywhere"
BLOCK = 65536


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="session")
def moto_endpoint():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(300):
            try:
                urllib.request.urlopen(url + "/moto-api/", timeout=1).read()
                break
            except OSError:
                if proc.poll() is not None:
                    pytest.skip("moto server did not start")
                time.sleep(0.05)
        yield url
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.fixture(scope="session")
def s3(moto_endpoint):
    return boto3.client("s3", endpoint_url=moto_endpoint, aws_access_key_id=KEY_ID,
                        aws_secret_access_key=SECRET, region_name="us-east-1")


def publish(s3, directory, bucket, prefix, generation=1, skip=(), sizes=None):
    """What the README tells users: copy the compacted directory and write manifest.json."""
    try:
        s3.create_bucket(Bucket=bucket)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    segments = []
    for f in sorted(Path(directory).iterdir()):
        if f.name in ("db.lock", "wal.log") or f.name in skip or not f.is_file():
            continue
        data = f.read_bytes()
        key = f"{prefix.strip('/')}/{f.name}" if prefix.strip("/") else f.name
        s3.put_object(Bucket=bucket, Key=key, Body=data)
        size = (sizes or {}).get(f.name, len(data))
        segments.append({"name": f.name, "size": size, "crc32": zlib.crc32(data)})
    manifest = {"version": 1, "generation": generation, "segments": segments, "created_unix": int(time.time())}
    key = f"{prefix.strip('/')}/manifest.json" if prefix.strip("/") else "manifest.json"
    s3.put_object(Bucket=bucket, Key=key, Body=json.dumps(manifest).encode())
    return manifest


def put_object(s3, bucket, prefix, name, data):
    s3.put_object(Bucket=bucket, Key=f"{prefix}/{name}" if prefix else name, Body=data)


def publish_with_payload_crc_flipped(s3, directory, bucket, prefix):
    """A publication whose manifest lists payloads.bin with one bit of its CRC-32 flipped."""
    manifest = publish(s3, directory, bucket, prefix)
    for segment in manifest["segments"]:
        if segment["name"] == "payloads.bin":
            segment["crc32"] ^= 1
    put_object(s3, bucket, prefix, "manifest.json", json.dumps(manifest).encode())


def put_listed_object(s3, bucket, prefix, name, data):
    """Replaces a published file and its manifest segment (size and CRC-32) with it."""
    put_object(s3, bucket, prefix, name, data)
    key = f"{prefix}/manifest.json" if prefix else "manifest.json"
    manifest = json.loads(s3.get_object(Bucket=bucket, Key=key)["Body"].read())
    for segment in manifest["segments"]:
        if segment["name"] == name:
            segment.update(size=len(data), crc32=zlib.crc32(data))
    s3.put_object(Bucket=bucket, Key=key, Body=json.dumps(manifest).encode())


WORDS = "amber basil cedar delta ember fable garnet harbor island jasper kelp lumen".split()


def build_shop(path):
    db = DB(str(path))
    db.execute("CREATE INDEX g ON items USING gin (name)")
    db.execute("CREATE INDEX s ON items USING search (name)")
    db.execute("CREATE INDEX ON items USING hnsw (emb)")
    db.execute("CREATE INDEX b ON items USING bm25 (body)")
    for i in range(300):
        body = " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(40)) + " " + "x" * 400
        db.put(f"items/i{i}", json.dumps({"_collection": "items", "name": f"item {WORDS[i % 12]} {i}",
                                          "n": i, "price": i % 17, "body": body}))
        db.put_vector(f"items/i{i}", "emb", [float(i % 13), float(i % 7), 1.0])
    for i in range(40):
        db.put(f"people/p{i}", json.dumps({"_collection": "people", "name": f"person {i}", "age": 20 + i}))
        db.link(f"people/p{i}", f"items/i{i * 3}", "bought")
        db.link(f"people/p{i}", f"people/p{(i + 1) % 40}", "knows")
    db.compact()
    db.close()


# An untyped hop reaches a person and an item from each person: the label keeps the person.
LATER_LABEL = "SELECT p.name AS p, x.name AS x FROM MATCH (p:people)-[]->(x:people) WHERE p.age < 25"
QUERIES = [
    "SELECT * FROM items WHERE price = 3",
    "SELECT name, n FROM items WHERE n > 250 ORDER BY n DESC",
    "SELECT COUNT(*) AS c FROM people",
    "SELECT * FROM items WHERE name LIKE '%jasper 1%'",
    "SELECT * FROM items WHERE SEARCH('garnet')",
    "SELECT * FROM people WHERE age >= 50",
    "SELECT p.name, i.n FROM MATCH (p:people)-[:bought]->(i:items) WHERE p.age < 25",
    "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [3.0, 2.0, 1.0], 5)",
    LATER_LABEL,
    "SELECT COUNT(*) AS c FROM MATCH (p:people)-[]->('items/i9')",
]


def answers(db):
    out = {}
    for q in QUERIES:
        try:
            out[q] = sorted(h.payload for h in db.query(q))
        except OSError as e:
            out[q] = ("error", str(e))
    out["bm25"] = db.bm25_search("body", "kelp lumen", 5)
    out["vector"] = db.get_vector("items/i5", "emb")
    out["get"] = [db.get(f"items/i{i}") for i in (0, 77, 299)] + [db.get("people/p5"), db.get("nope/x")]
    out["contains"] = [db.contains("items/i5"), db.contains("items/i300")]
    out["edges"] = sorted(repr(e) for e in db.edges_from("people/p3") + db.edges_to("items/i9"))
    out["counts"] = (db.node_count(), db.edge_count())
    return out


@pytest.fixture(scope="session")
def shop(tmp_path_factory, s3):
    d = tmp_path_factory.mktemp("shop") / "db"
    build_shop(d)
    publish(s3, d, "shop", "dbs/shop")
    publish(s3, d, "rootshop", "")
    with DB.open_read_only(str(d)) as local:
        want = answers(local)
    # Every query answers on the local open (VECTOR_NEAR included), so equal answers mean something.
    assert [q for q in QUERIES if isinstance(want[q], tuple)] == []
    assert len(want["SELECT _key FROM items WHERE VECTOR_NEAR(emb, [3.0, 2.0, 1.0], 5)"]) == 5
    assert len(want[LATER_LABEL]) == 5
    assert want["SELECT COUNT(*) AS c FROM MATCH (p:people)-[]->('items/i9')"] == ['{"c":1}']
    return d, want


@pytest.fixture
def proxy(moto_endpoint):
    p = ProxyProcess(moto_endpoint)
    yield p
    p.close()


def open_s3(endpoint, url="s3://shop/dbs/shop", budget=64 << 20, **kw):
    return DB.open_s3(url, KEY_ID, SECRET, "us-east-1", budget, endpoint=endpoint, allow_http=True, **kw)


# ---------------------------------------------------------------- results equal the local open


@pytest.mark.parametrize("url", ["s3://shop/dbs/shop", "s3://shop/dbs/shop/", "s3://shop//dbs/shop", "s3://rootshop"])
def test_remote_answers_equal_the_local_open(shop, moto_endpoint, url):
    _, want = shop
    with open_s3(moto_endpoint, url) as db:
        assert answers(db) == want


@pytest.mark.parametrize("sql, hint", [
    ("SELECT * FROM people WHERE SEARCH('person')", r"CREATE INDEX ON people USING search \("),
    ("SELECT * FROM items ORDER BY BM25(name, 'garnet') DESC LIMIT 5", r"CREATE INDEX ON items USING bm25 \(name\)"),
])
def test_a_text_predicate_without_its_index_names_it_over_s3(shop, moto_endpoint, sql, hint):
    with open_s3(moto_endpoint) as db:
        with pytest.raises(OSError, match=hint):
            db.query(sql)
        assert len(db.query("SELECT * FROM items WHERE BM25(body, 'kelp') > 0")) > 0


@pytest.mark.parametrize("index", [False, True], ids=["scan", "hnsw"])
def test_filtered_vector_near_over_s3_equals_exact_ranking(s3, moto_endpoint, tmp_path, index):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(8)
    X = rng.standard_normal((400, 8)).astype(np.float32)
    q = rng.standard_normal(8).astype(np.float32)
    d = tmp_path / "db"
    db = DB(str(d))
    for i, x in enumerate(X):
        db.put(f"articles/{i}", json.dumps({"_collection": "articles", "_key": str(i), "lang": "en" if i % 3 else "de"}))
        db.put_vector(f"articles/{i}", "emb", x)
    # The field's nearest vectors belong to another collection.
    for j in range(5):
        db.put(f"notes/{j}", json.dumps({"_collection": "notes", "_key": str(j), "lang": "en"}))
        db.put_vector(f"notes/{j}", "emb", q * (1 + 0.01 * j))
    if index:
        db.execute("CREATE INDEX ON articles USING hnsw (emb)")
    db.compact()
    db.close()
    bucket = f"vectors-{'hnsw' if index else 'scan'}"
    publish(s3, d, bucket, "db")

    def exact(rows, k):
        dist = 1 - (X[rows] @ q) / (np.linalg.norm(X[rows], axis=1) * np.linalg.norm(q))
        return [str(rows[i]) for i in np.argsort(dist, kind="stable")[:k]]

    with open_s3(moto_endpoint, f"s3://{bucket}/db") as remote:
        remote.set_hnsw_ef_search(1000)  # beyond the field's size: an exhaustive, exact search
        for where, rows, k in [("", np.arange(400), 3), ("lang = 'en' AND", np.flatnonzero(np.arange(400) % 3), 4),
                               ("lang = 'de' AND", np.arange(0, 400, 3), 140)]:
            got = [json.loads(h.payload)["_key"]
                   for h in remote.query(f"SELECT _key FROM articles WHERE {where} VECTOR_NEAR(emb, $1, {k})", [q])]
            assert got == exact(rows, k), where


@pytest.fixture(scope="module")
def five_names(s3, tmp_path_factory):
    d = tmp_path_factory.mktemp("names") / "db"
    with DB(str(d)) as db:
        # Stored out of order, so that an unsorted answer shows.
        for name, v in [("echo", 1), ("delta", 2), ("bravo", 1), ("alpha", 2), ("charlie", 1)]:
            db.put(f"t/{name}", json.dumps({"_collection": "t", "name": name, "v": v}))
        # Payloads of growing length, each outgrowing the room the read before it left.
        for i, name in enumerate(["kilo", "juliett" * 10, "hotel" * 40, "golf" * 200, "alpha" * 900]):
            db.put(f"u/{i}", json.dumps({"_collection": "u", "name": name, "v": i % 2}))
        db.compact()
    publish(s3, d, "names", "db")
    return d


def test_five_names_sort_over_s3(five_names, moto_endpoint):
    for _ in range(3):  # the wrong order changed from run to run
        with open_s3(moto_endpoint, "s3://names/db") as db:
            def names(sql):
                return [json.loads(h.payload)["name"] for h in db.query(sql)]
            assert names("SELECT name FROM t ORDER BY name") == ["alpha", "bravo", "charlie", "delta", "echo"]
            assert names("SELECT name FROM t ORDER BY v, name") == ["bravo", "charlie", "echo", "alpha", "delta"]


@pytest.mark.parametrize("sql", [
    "SELECT name FROM u ORDER BY name",
    "SELECT name, v FROM u ORDER BY v DESC, name",
    "SELECT name FROM u ORDER BY name DESC LIMIT 3",
    "SELECT name FROM t ORDER BY name LIMIT 2",
])
def test_text_sort_keys_over_s3_equal_the_local_open(five_names, moto_endpoint, sql):
    with DB.open_read_only(str(five_names)) as local:
        want = [json.loads(h.payload) for h in local.query(sql)]
    with open_s3(moto_endpoint, "s3://names/db") as db:
        assert [json.loads(h.payload) for h in db.query(sql)] == want


@pytest.fixture(scope="module")
def keyed_everywhere_db(s3, tmp_path_factory):
    """Rows keyed a in tables t (its slug from before a rename to u) and w and in no table, and
    the path s/0 -> t/b -> t/a."""
    d = tmp_path_factory.mktemp("keyed") / "db"
    with DB(str(d)) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
        db.execute("ALTER TABLE t RENAME TO u")
        for slug, table, n in [("w/a", "w", 30), ("v/a", None, 40), ("s/0", "s", 0)]:
            db.put(slug, json.dumps({"n": n} | ({"_collection": table} if table else {})))
        db.link_many([("s/0", "t/b", "to"), ("t/b", "t/a", "to"), ("s/0", "w/a", "to")])
        db.compact()
    publish(s3, d, "keyed", "db")
    return d


@pytest.mark.parametrize("sql, want", [
    # An unlabelled first node is the node at that slug (none here): a key only tests it.
    ("SELECT a.n AS n FROM MATCH (a) WHERE a._key = 'a'", []),
    ("SELECT a.n AS n FROM MATCH (a {_key: 'a'})", []),
    ("SELECT b.n AS n FROM MATCH (s:s)-[:to]->(b) WHERE b._key = 'a'", [30]),
    ("SELECT b.n AS n FROM MATCH (s:s) WITH s MATCH (b) WHERE b._key = 'a'", []),
    ("SELECT COUNT(*) AS n FROM MATCH ({_key: 'a'})", [3]),
    ("SELECT length(r) AS n FROM MATCH SHORTEST (s)-[r*]->(b) WHERE s._key = '0' AND b._key = 'b'", [1]),
    ("SELECT a.n AS n FROM MATCH (a) WHERE a._key = 't/a'", []),
])
@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_a_key_on_a_node_without_a_label_over_s3(keyed_everywhere_db, moto_endpoint, sql, want, budget):
    with DB.open_read_only(str(keyed_everywhere_db)) as local:
        assert sorted(json.loads(h.payload)["n"] for h in local.query(sql)) == want
    with open_s3(moto_endpoint, "s3://keyed/db", budget=budget) as db:
        assert sorted(json.loads(h.payload)["n"] for h in db.query(sql)) == want


@pytest.mark.parametrize("sql, want", [
    ("SELECT name FROM d HAVING COUNT(*) > 100", 'column "name" must appear in the GROUP BY clause'),
    ("SELECT COUNT(*) AS c FROM d HAVING COUNT(*) > 100", []),
    ("SELECT COUNT(*) AS c FROM d HAVING COUNT(*) > 1", [{"c": 2}]),
    ("SELECT DISTINCT name FROM d ORDER BY n", "for SELECT DISTINCT, ORDER BY expressions must appear"),
    ("SELECT _key FROM d WHERE ST_DWithin('home', POINT(0 0), 100)", "a quoted text \\('home'\\) stands where"),
    ('SELECT "unit price" FROM d WHERE "unit price" = 3', [{"unit price": 3}]),
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a)-[:E]->(b) WHERE a._key = 'b'", []),
    ("SELECT a._key AS ak, b._key AS bk FROM MATCH (a)-[:E]->(b)", [{"ak": "a", "bk": "2"}]),
])
@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_one_meaning_per_spelling_over_s3(s3, moto_endpoint, tmp_path_factory, sql, want, budget):
    d = tmp_path_factory.getbasetemp() / "one_meaning" / "db"
    if not d.exists():
        with DB(str(d)) as db:
            db.put("d/1", json.dumps({"_collection": "d", "name": "x", "n": 2, "unit price": 3,
                                      "home": {"type": "Point", "coordinates": [0, 0]}}))
            db.put("d/2", json.dumps({"_collection": "d", "name": "y", "n": 1}))
            db.put("a", json.dumps({"name": "a"}))
            db.link_many([("d/1", "d/2", "E"), ("a", "d/2", "E")])
            db.compact()
        publish(s3, d, "onemeaning", "db")
    with open_s3(moto_endpoint, "s3://onemeaning/db", budget=budget) as db:
        if isinstance(want, str):
            with pytest.raises(OSError, match=want):
                db.query(sql)
        else:
            assert [json.loads(h.payload) for h in db.query(sql)] == want


@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_neighbours_over_s3_come_in_the_order_of_memory(s3, moto_endpoint, tmp_path, budget):
    with DB() as mem:
        fill_ties(mem)
        want = neighbour_answers(mem)
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_ties(db)
        db.compact()
    publish(s3, d, "ties", "db")
    with open_s3(moto_endpoint, "s3://ties/db", budget=budget) as db:
        assert neighbour_answers(db) == want


@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_tied_groups_and_exact_sums_over_s3_are_those_of_memory(s3, moto_endpoint, tmp_path, budget):
    def fill(db):
        fill_tied_groups(db)
        fill_floats(CANCELLING)(db)
    with DB() as mem:
        fill(mem)
        want = tied_answers(mem), first_met(mem), sums(mem)
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
    publish(s3, d, "grouped-ties", "db")
    with open_s3(moto_endpoint, "s3://grouped-ties/db", budget=budget) as db:
        assert (tied_answers(db), first_met(db), sums(db)) == want


@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_select_star_of_wide_documents_over_s3_is_their_members_in_key_order(s3, moto_endpoint, tmp_path, budget):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_wide(db)
        db.compact()
    publish(s3, d, "wide", "db")
    with open_s3(moto_endpoint, "s3://wide/db", budget=budget) as db:
        answers = select_star_answers(db)
        assert answers and answers == {case: (True, True) for case in answers}


def test_requests_are_gets_only_and_payloads_come_in_aligned_blocks(shop, proxy, tmp_path, monkeypatch):
    _, want = shop
    monkeypatch.chdir(tmp_path)  # nothing may appear outside cache_dir, the working directory included
    cache = tmp_path / "cache"
    with open_s3(proxy.endpoint, cache_dir=str(cache)) as db:
        assert answers(db) == want
    assert {m for m, *_ in proxy.log} == {"GET"}
    payload_gets = proxy.requests_for("payloads.bin")
    assert payload_gets, "payloads come from payloads.bin"
    for _, _, rng, _ in payload_gets:
        start, end = map(int, rng.removeprefix("bytes=").split("-"))
        assert start % BLOCK == 0 and (end + 1) % BLOCK == 0 or end + 1 == (Path(shop[0]) / "payloads.bin").stat().st_size
    assert not proxy.requests_for("vecidx.bin") and not proxy.requests_for("bm25.bin")
    assert sorted(os.listdir(tmp_path)) == ["cache"]
    # No header of any request went out without its signature, and none carries the secret.
    for *_, headers in proxy.log:
        assert headers["Authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={KEY_ID}/")
        assert SECRET not in json.dumps(headers)


def test_warm_reads_send_no_request_and_a_zero_budget_refetches(shop, proxy):
    with open_s3(proxy.endpoint) as db:
        first = db.get("items/i10")
        before = len(proxy.log)
        assert db.get("items/i10") == first and db.get("items/i11") is not None
        assert len(proxy.log) == before
    size = (Path(shop[0]) / "payloads.bin").stat().st_size
    assert size > 3 * BLOCK
    with open_s3(proxy.endpoint, budget=0) as db:
        slugs = [f"items/i{i}" for i in range(300)]
        # Two payloads in different blocks, read in turn: each read fetches its block again.
        a, b = slugs[0], slugs[-1]
        db.get(a), db.get(b)
        before = len(proxy.requests_for("payloads.bin"))
        for _ in range(3):
            db.get(a), db.get(b)
        assert len(proxy.requests_for("payloads.bin")) - before == 6


def test_block_files_are_reused_and_never_taken_from_another_database(shop, s3, proxy, tmp_path):
    d, want = shop
    cache = tmp_path / "cache"
    with open_s3(proxy.endpoint, budget=1 << 30, cache_dir=str(cache)) as db:
        assert answers(db) == want
    blk = list(cache.rglob("*.blk"))
    # RAM kept everything: nothing spilled yet. A RAM budget of 0 is not reachable with a
    # cache_dir, so fill the disk tier through a reopen that reads everything once more.
    with open_s3(proxy.endpoint, budget=1 << 30, cache_dir=str(cache)) as db:
        assert answers(db) == want
    # A database published elsewhere with other payloads gets blocks of its own.
    other = tmp_path / "other"
    odb = DB(str(other))
    for i in range(300):
        odb.put(f"items/i{i}", json.dumps({"_collection": "items", "other": True, "n": -i, "pad": "y" * 500}))
    odb.compact()
    odb.close()
    publish(s3, other, "shop", "dbs/other")
    # Plant a forged block file in every block directory there is: only one of exactly the
    # block's length would be served, so lengths that differ are never read.
    for sub in (cache / "payloads").iterdir():
        (sub / "0.blk").write_bytes(b"\x00" * 10)
    with open_s3(proxy.endpoint, "s3://shop/dbs/other", cache_dir=str(cache)) as db:
        assert json.loads(db.get("items/i7"))["n"] == -7
    with open_s3(proxy.endpoint, cache_dir=str(cache)) as db:
        assert db.get("items/i0") == want["get"][0]
    assert len(list((cache / "payloads").iterdir())) == 2
    assert not [p for p in cache.rglob("*") if ".tmp" in p.name]
    del blk


def test_contents_published_again_under_the_same_generation_are_not_served_from_old_blocks(s3, moto_endpoint,
                                                                                          tmp_path):
    """New contents published without raising the generation, in a payloads.bin of the same
    size: the block files of the first publication used to answer for the second."""
    cache = tmp_path / "cache"

    def publish_names(name):
        d = tmp_path / name
        with DB(str(d)) as db:
            for i in range(50):
                db.put(f"p/{i}", json.dumps({"_collection": "p", "name": f"{name}{i:03}", "pad": "z" * 2000}))
            db.compact()
        publish(s3, d, "again", "db")
        return (d / "payloads.bin").read_bytes()

    old = publish_names("old")
    with open_s3(moto_endpoint, "s3://again/db", cache_dir=str(cache)) as db:
        assert json.loads(db.get("p/7"))["name"] == "old007"
    # The blocks a session that read more than its RAM tier holds leaves behind.
    [blocks] = (cache / "payloads").iterdir()
    for n in range(0, len(old), BLOCK):
        (blocks / f"{n // BLOCK}.blk").write_bytes(old[n:n + BLOCK])
    assert len(publish_names("new")) == len(old)
    with open_s3(moto_endpoint, "s3://again/db", cache_dir=str(cache)) as db:
        assert json.loads(db.get("p/7"))["name"] == "new007"
        assert sorted(json.loads(h.payload)["name"] for h in db.query("SELECT name FROM p")) == [
            f"new{i:03}" for i in range(50)]


def test_a_prefix_with_dot_segments_names_its_own_objects(s3, moto_endpoint, tmp_path):
    """S3 keys are plain texts: a prefix a/../b is not b. The HTTP layer used to fold the dot
    segments out of the path it sent, so another database was opened, or none."""
    for name in ("dots", "plain"):
        with DB(str(tmp_path / name)) as db:
            db.put(f"p/{name}", json.dumps({"_collection": "p"}))
            db.compact()
    publish(s3, tmp_path / "plain", "dotted", "x")
    for prefix in ("dots/../x", "dots/./x", "x/.."):
        publish(s3, tmp_path / "dots", "dotted", prefix)
        with open_s3(moto_endpoint, "s3://dotted/" + prefix) as db:
            assert [h.slug for h in db.query("SELECT * FROM p")] == ["p/dots"], prefix


# ---------------------------------------------------------------- faults on the wire


@pytest.mark.parametrize("target, fault", [
    ("manifest.json", 500), ("manifest.json", "reset"), ("manifest.json", "cut_honest"),
    ("snapshot.json", 503), ("snapshot.json", "cut"), ("snapshot.json", "slow"),
    ("nodes.bin", 429), ("nodes.bin", "cut_honest"), ("gin.bin", "reset"), ("search.bin", "cut"),
    ("payloads.bin", 500), ("payloads.bin", "reset"), ("payloads.bin", "cut"), ("payloads.bin", "cut_honest"),
    ("payloads.bin", "slow"),
])
def test_transient_faults_are_retried_and_never_cached(shop, proxy, fault, target):
    _, want = shop
    # The manifest's size is stated nowhere: one cut short is met by asking once more.
    # A slow answer is no failure: it is taken as it comes.
    times = 1 if (target, fault) == ("manifest.json", "cut_honest") or fault == "slow" else 2
    proxy.plan(*[(target, fault)] * times)
    with open_s3(proxy.endpoint) as db:
        assert answers(db) == want
        assert not [f for f in proxy.faults if f[0] == target], "both planned faults were met"


def test_a_short_block_is_not_kept(shop, proxy):
    _, want = shop
    with open_s3(proxy.endpoint) as db:
        proxy.plan(("payloads.bin", "cut_honest"))
        assert db.get("items/i299") == want["get"][2]
        before = len(proxy.log)
        assert db.get("items/i299") == want["get"][2]
        assert len(proxy.log) == before


def test_a_permanent_403_fails_at_once_without_credentials(shop, proxy):
    proxy.plan(*[("manifest.json", 403)] * 20)
    started = time.monotonic()
    with pytest.raises(OSError) as e:
        open_s3(proxy.endpoint)
    assert time.monotonic() - started < 5
    assert len(proxy.requests_for("manifest.json")) == 1
    text = str(e.value) + repr(e.value)
    assert text.startswith("checking manifest at s3://shop/dbs/shop: HTTP 403 Fault403")
    assert SECRET not in text and "Signature" not in text and "Authorization" not in text


def test_a_206_of_another_range_is_retried_and_never_served(shop, proxy):
    _, want = shop
    with open_s3(proxy.endpoint, budget=0) as db:
        assert db.get("items/i0") == want["get"][0]
        before = len(proxy.requests_for("payloads.bin"))
        proxy.plan(("payloads.bin", "shift_range"))
        assert db.get("items/i299") == want["get"][2]
        assert proxy.faults == []
        ranges = [r for _, _, r, _ in proxy.requests_for("payloads.bin")[before:]]
        assert len(ranges) >= 2 and ranges[0] == ranges[1]


@pytest.mark.parametrize("fault, text", [
    (403, "HTTP 403 Fault403 for dbs/shop/payloads.bin"),
    (404, "HTTP 404 Fault404 for dbs/shop/payloads.bin"),
    (500, "HTTP 500 Fault500 for dbs/shop/payloads.bin (after 2 attempts)"),
])
def test_a_payload_that_cannot_be_fetched_raises_naming_the_object(shop, proxy, monkeypatch, fault, text):
    _, want = shop
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "1")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    # A budget of 0 keeps one block in RAM: the reads below fetch theirs.
    with open_s3(proxy.endpoint, budget=0) as db:
        assert db.get("items/i0") == want["get"][0]
        failing = [
            lambda: db.get("items/i299"),
            lambda: db.query("SELECT * FROM items WHERE n = 299"),
            lambda: db.query("SELECT * FROM items WHERE n = 0"),
        ]
        for call in failing:
            proxy.plan(*[("payloads.bin", fault)] * 2)
            with pytest.raises(OSError) as e:
                call()
            assert str(e.value) == "fetching payloads.bin: " + text
            proxy.reset()
        # Nothing of the failure is kept: the same reads answer once the store does.
        assert db.get("items/i299") == want["get"][2]
        assert [json.loads(h.payload) for h in db.query("SELECT * FROM items WHERE n = 0")] == [
            json.loads(want["get"][0])]


@pytest.mark.parametrize("at, mask", [
    (0, 0x7A),  # "{" read as the no-payload mark: the payload read as absent
    (1, 0x01),  # the quote before the first member name: no longer JSON
])
def test_a_payload_that_arrives_damaged_raises_naming_the_object(shop, proxy, at, mask):
    d, want = shop
    stored = (d / "payloads.bin").read_bytes()
    offset = stored.find(want["get"][3].encode())  # people/p5, stored as its text
    assert offset > 65536
    with open_s3(proxy.endpoint, budget=0) as db:
        assert db.get("items/i0") == want["get"][0]
        # Read whole once, then its block pushed out by another: a payload that decoded
        # before is checked again when its block arrives again.
        assert db.get("people/p5") == want["get"][3]
        assert db.get("items/i0") == want["get"][0]
        proxy.plan(("payloads.bin", ["flip", offset % 65536 + at, mask]))
        with pytest.raises(OSError, match=r"^payloads\.bin or the nodes\.bin record pointing into it: the payload at "
                                          rf"byte {offset} \(\d+ bytes\) does not decode as its form says$"):
            db.get("people/p5")
        assert proxy.faults == []


def test_a_scan_reads_its_payloads_in_one_request(s3, moto_endpoint, proxy, tmp_path):
    """The rows of a scan take their payloads from one batched read: the blocks it lacks come
    in one ranged GET, not one each."""
    d = tmp_path / "docs"
    with DB(str(d)) as db:
        db.put_many([(f"docs/d{i:04d}", json.dumps({"_collection": "docs", "n": i, "pad": "x" * 300}))
                     for i in range(1000)])
        db.compact()
    publish(s3, d, "shop", "batched/docs")
    size = (d / "payloads.bin").stat().st_size
    assert size > 4 * BLOCK
    sql = "SELECT * FROM docs"
    with DB.open_read_only(str(d)) as local:
        want = [(h.slug, h.payload) for h in local.query(sql)]
    with open_s3(proxy.endpoint, "s3://shop/batched/docs") as db:
        before = len(proxy.requests_for("payloads.bin"))
        assert [(h.slug, h.payload) for h in db.query(sql)] == want
        ranges = [r for _, _, r, _ in proxy.requests_for("payloads.bin")[before:]]
    assert ranges == [f"bytes=0-{size - 1}"]


@pytest.fixture(scope="module")
def long_and_short(s3, tmp_path_factory):
    """Every third document over 64 KiB (two to three blocks), the others short, stored in
    turn: one contiguous run of blocks."""
    d = tmp_path_factory.mktemp("long_and_short") / "db"
    with DB(str(d)) as db:
        db.put_many([(f"docs/d{i:03d}", json.dumps({"_collection": "docs", "body": f"w{i} " * (30000 if i % 3 == 0 else 300)}))
                     for i in range(60)])
        db.compact()
    publish(s3, d, "shop", "long_and_short")
    return d


# The filtered scan is the yardstick: it reads the same payloads, and sent one request.
WHOLE_RUN_SCANS = [
    "SELECT * FROM docs",
    "SELECT body FROM docs",
    "SELECT _key, body FROM docs",
    "SELECT * FROM ALL",
    "SELECT d.body FROM MATCH (d:docs)",
    "SELECT COUNT(body) AS c FROM docs",
    "SELECT DISTINCT body FROM docs",
    "SELECT * FROM docs WHERE body LIKE '%w%'",
]


@pytest.mark.parametrize("sql", WHOLE_RUN_SCANS)
@pytest.mark.parametrize("budget,cache", [(0, False), (256 << 20, False), (0, True)],
                         ids=["budget-0", "budget-256MiB", "cache-dir"])
def test_a_scan_over_long_and_short_payloads_asks_one_request_per_run(long_and_short, proxy, tmp_path, sql, budget,
                                                                       cache):
    """A scan without a filter planned its reads from the short payloads alone and fetched the
    blocks between them, where only a long payload lay, one request each: 30 requests for one
    run of blocks, where the filtered scan sent one."""
    d = long_and_short
    with DB.open_read_only(str(d)) as local:
        want = sorted(h.payload for h in local.query(sql))
    kw = {"cache_dir": str(tmp_path / "c")} if cache else {}
    with open_s3(proxy.endpoint, "s3://shop/long_and_short", budget=budget, **kw) as db:
        before = len(proxy.requests_for("payloads.bin"))
        assert sorted(h.payload for h in db.query(sql)) == want
        requests = proxy.requests_for("payloads.bin")[before:]
    size = (d / "payloads.bin").stat().st_size
    assert [r for _, _, r, _ in requests] == [f"bytes=0-{size - 1}"]


@pytest.mark.parametrize("disk_blocks", [12, 16])
def test_a_long_document_read_beside_the_disk_tier_comes_in_one_request_per_run(s3, proxy, tmp_path, monkeypatch,
                                                                                disk_blocks):
    """With a cache_dir whose files hold less than the file, a long document read after a full
    scan came one block a request: each block it took in pushed the next one it needed out of
    the disk tier."""
    monkeypatch.setenv("QUENDAL_S3_RAM_TIER_BYTES", str(4 * BLOCK))  # for 256 MiB read 4 blocks
    d = tmp_path / "long"
    with DB(str(d)) as db:
        db.put_many([(f"docs/a{i:03d}", json.dumps({"_collection": "docs", "n": i, "pad": "p" * 4000}))
                     for i in range(64)])
        db.put("docs/long", json.dumps({"_collection": "docs", "n": -1, "text": "x" * (1 << 20)}))
        db.put_many([(f"docs/b{i:03d}", json.dumps({"_collection": "docs", "n": i, "pad": "p" * 4000}))
                     for i in range(64)])
        db.compact()
        want = db.get("docs/long")
    publish(s3, d, "shop", "long/docs")
    assert (d / "payloads.bin").stat().st_size > (disk_blocks + 4) * BLOCK
    with open_s3(proxy.endpoint, "s3://shop/long/docs", budget=disk_blocks * BLOCK, cache_dir=str(tmp_path / "c")) as db:
        assert db.query("SELECT COUNT(*) AS c FROM docs WHERE n > -2")[0].payload == '{"c":129}'
        before = len(proxy.requests_for("payloads.bin"))
        assert db.get("docs/long") == want
        requests = proxy.requests_for("payloads.bin")[before:]
    blocks = fetched_blocks(requests)
    assert blocks and len(requests) == runs_of(blocks) and len(blocks) == len(set(blocks))


def fetched_blocks(requests):
    """The 64 KiB blocks of payloads.bin that ranged requests brought, one entry per fetch."""
    return [n for _, _, rng, _ in requests
            for a, b in [map(int, rng.removeprefix("bytes=").split("-"))] for n in range(a // BLOCK, b // BLOCK + 1)]


def among_rivers(s3, tmp_path_factory, name, indexes, row, vector=None):
    """A database of 3000 rows row(i) of collection `name`, each with a point `loc` unless
    row(i) gives one (and the vector vector(i) as `emb`), a river stored after every third,
    over many blocks; published under s3://name/db."""
    d = tmp_path_factory.mktemp(name) / "db"
    with DB(str(d)) as db:
        for index in indexes:
            db.execute(f"CREATE INDEX ON {name} USING {index}")
        rows = []
        for i in range(3000):
            doc = {"_collection": name,
                   "loc": {"type": "Point", "coordinates": [10 + (i % 60) / 100, 50 + (i // 60) / 100]}, **row(i)}
            rows.append((f"{name}/{name[0]}{i}", json.dumps(doc)))
            if i % 3 == 0:
                rows.append((f"rivers/r{i}", json.dumps({"_collection": "rivers", "n": i, "pad": "r" * 400})))
        db.put_many(rows)
        for i in range(3000 if vector else 0):
            db.put_vector(f"{name}/{name[0]}{i}", "emb", vector(i))
        db.compact()
    publish(s3, d, name, "db")
    assert (d / "payloads.bin").stat().st_size > 12 * BLOCK
    return d


def rows_over_s3(d, proxy, url, sql, budget):
    """Checks that the query answers over S3 as on the local open; the requests of
    payloads.bin it sent."""
    with DB.open_read_only(str(d)) as local:
        want = sorted(h.payload for h in local.query(sql))
    assert want
    with open_s3(proxy.endpoint, url, budget=budget) as db:
        before = len(proxy.requests_for("payloads.bin"))
        assert sorted(h.payload for h in db.query(sql)) == want
        return proxy.requests_for("payloads.bin")[before:]


@pytest.fixture(scope="module")
def cities(s3, tmp_path_factory):
    """Cities with a point each, among other collections whose payloads are stored between
    theirs, over many blocks; a btree index on the population."""
    return among_rivers(s3, tmp_path_factory, "cities", ["btree (pop)"], lambda i: {
        "name": f"city {i}", "country": f"k{i % 7}", "pop": i * 10, "note": WORDS[i % 12] * 20})


def beside_every_45th(i, near, far):
    """near(k) for the k-th of every 45th row, far otherwise: about one row a block, so the
    nearest rows to a query at near(0) lie in neighbouring blocks, one in each."""
    return near(i // 45) if i % 45 == 0 else far


@pytest.fixture(scope="module")
def places(s3, tmp_path_factory):
    """Places with a gin, a btree, a search, a vector and a spatial index, among rivers whose
    payloads are stored between theirs, over many blocks. The places nearest to POINT(10.3
    50.2) and to the vector [3, 2, 1] are every 45th, one in each of neighbouring blocks."""
    def row(i):
        loc = beside_every_45th(i, lambda k: [10.3 + k / 1000, 50.2], [10 + (i % 60) / 100, 51 + (i // 60) / 100])
        return {"name": f"place {WORDS[i % 12]} {i}", "code": f"c{i:05d}", "note": WORDS[i % 12] * 200,
                "loc": {"type": "Point", "coordinates": loc}}
    return among_rivers(s3, tmp_path_factory, "places",
                        ["gin (name)", "btree (code)", "search (name)", "hnsw (emb)", "spatial (loc)"], row,
                        lambda i: beside_every_45th(i, lambda k: [3.0 + k / 100, 2.0, 1.0],
                                                    [float(i % 13), float(i % 7), 6.0]))


@pytest.fixture(scope="module")
def residents(s3, tmp_path_factory):
    """Residents with a point `home` and no grid, who wrote letters with a vector each; their
    payloads lie in chunks with a ledger's between them, over many blocks."""
    d = tmp_path_factory.mktemp("residents") / "db"
    cities = ["oslo", "lyon", "graz", "brno"]
    with DB(str(d)) as db:
        db.execute("CREATE INDEX ON residents USING btree (age)")
        db.execute("CREATE INDEX ON residents USING hash (city)")
        db.execute("CREATE INDEX ON letters USING hnsw (emb)")
        db.execute("CREATE INDEX ON letters USING bm25 (body)")
        rows = []

        def ledger(c):
            rows.extend((f"ledger/g{c}x{j}", json.dumps({"_collection": "ledger", "pad": "g" * 3000}))
                        for j in range(50))
        for c in range(0, 400, 50):
            rows.extend((f"residents/r{i}", json.dumps({
                "_collection": "residents", "name": f"resident {i}", "city": cities[i % 4], "age": 18 + (i * 7) % 60,
                "score": (i * 13) % 100 / 10, "home": [5 + (i % 50) / 10, 45 + (i // 50) / 10], "bio": "b" * 4000}))
                for i in range(c, c + 50))
            ledger(c)
            rows.extend((f"letters/l{i}", json.dumps({
                "_collection": "letters", "title": f"letter {i}", "topic": WORDS[i % 5],
                "body": " ".join(WORDS[(i * 3 + k) % 12] for k in range(600))})) for i in range(c, c + 50))
            ledger(c + 1)
        db.put_many(rows)
        for i in range(400):
            db.put_vector(f"letters/l{i}", "emb", [float(i % 13), float(i % 7), float(i % 3) + 1.0])
            db.link(f"residents/r{i}", f"letters/l{(i * 7) % 400}", "wrote")
        db.compact()
    publish(s3, d, "residents", "db")
    assert (d / "payloads.bin").stat().st_size > 60 * BLOCK
    return d


def blocks_holding(d, collection):
    """The 64 KiB blocks of payloads.bin that hold a byte of a payload of the collection."""
    text, decoder, at, out = (d / "payloads.bin").read_bytes().decode(), json.JSONDecoder(), 0, set()
    while at < len(text):
        doc, end = decoder.raw_decode(text, at)
        if doc.get("_collection") == collection:
            out.update(range(at // BLOCK, (end - 1) // BLOCK + 1))
        at = end
    return out


# The database, the query; the requests allowed are the runs of the blocks read plus two,
# and for the plain scans three at most.
SCAN_SHAPES = {
    "dwithin": ("cities", "SELECT name FROM cities WHERE ST_DWithin(loc, POINT(10.3 50.2), 3000)"),
    "group-by": ("cities", "SELECT country, COUNT(*) AS c FROM cities GROUP BY country"),
    "like": ("cities", "SELECT name FROM cities WHERE name LIKE '%7%'"),
    "distinct": ("cities", "SELECT DISTINCT country FROM cities"),
    "btree-range": ("cities", "SELECT name, pop FROM cities WHERE pop >= 5000 AND pop < 25000"),
    "projection": ("cities", "SELECT name FROM cities"),
    "gin-like": ("places", "SELECT name FROM places WHERE name LIKE '%jasper 1%'"),
    "btree-text-range": ("places", "SELECT name FROM places WHERE code >= 'c00500' AND code < 'c02500'"),
    "nearest": ("places", "SELECT name FROM places ORDER BY ST_DISTANCE(loc, POINT(10.3 50.2)) ASC LIMIT 10"),
    "search-typo": ("places", "SELECT name FROM places WHERE SEARCH('jaspr', typo = 1)"),
    "vector-near": ("places", "SELECT name FROM places WHERE VECTOR_NEAR(emb, [3.0, 2.0, 1.0], 10)"),
    "count-distinct": ("residents", "SELECT COUNT(DISTINCT city) AS c FROM residents WHERE age < 30"),
    "sum-min-max": ("residents", "SELECT SUM(score) AS s, MIN(age) AS lo, MAX(age) AS hi FROM residents"),
    "order-by-arithmetic": ("residents", "SELECT name FROM residents WHERE city = 'oslo' ORDER BY score * 2 LIMIT 4"),
    "nearest-without-grid": ("residents", "SELECT name FROM residents "
                                          "ORDER BY ST_DISTANCE(home, POINT(6.01 45.02)) ASC LIMIT 5"),
    "farthest-without-grid": ("residents", "SELECT name FROM residents "
                                           "ORDER BY ST_DISTANCE(home, POINT(6.01 45.02)) DESC LIMIT 5"),
    "dwithin-without-grid": ("residents", "SELECT name FROM residents WHERE ST_DWithin(home, POINT(6.3 45.2), 15000)"),
    "distance-below-without-grid": ("residents", "SELECT name FROM residents "
                                                 "WHERE ST_DISTANCE(home, POINT(6.3 45.2)) < 12000"),
    "vector-near-filtered": ("residents", "SELECT title FROM letters "
                                          "WHERE topic = 'cedar' AND VECTOR_NEAR(emb, [3.0, 2.0, 1.0], 6)"),
}


@pytest.mark.parametrize("shape", SCAN_SHAPES)
@pytest.mark.parametrize("budget", [0, 64 << 20, 256 << 20], ids=["budget-0", "budget-64MiB", "budget-256MiB"])
def test_a_query_fetches_each_block_once_in_few_requests(request, proxy, shape, budget):
    """A query at a cache budget of 0 fetched the same block up to 31 times, and every shape
    but the plain projection sent one request per block at any budget; LIKE through a gin
    index, the nearest rows by distance and VECTOR_NEAR still did, and the open read every
    payload of the places to build their grid."""
    name, sql = SCAN_SHAPES[shape]
    d = request.getfixturevalue(name)
    requests = rows_over_s3(d, proxy, f"s3://{name}/db", sql, budget)
    blocks = fetched_blocks(requests)
    # The open reads no payload, so the query fetches every block it reads.
    assert blocks and len(blocks) == len(set(blocks))
    # A spatial filter without a grid read every collection's payloads.
    assert set(blocks) <= blocks_holding(d, re.search(r"FROM (\w+)", sql).group(1))
    assert len(requests) <= (3 if name == "cities" else runs_of(blocks) + 2), [r for _, _, r, _ in requests]


def test_a_prepared_query_and_a_match_fetch_each_block_once(cities, proxy):
    with open_s3(proxy.endpoint, "s3://cities/db", budget=0) as db:
        stmt = db.prepare("SELECT country, COUNT(*) AS c FROM cities WHERE pop >= $1 GROUP BY country")
        for call in (lambda: db.query_prepared(stmt, [100]),
                     lambda: db.query("SELECT c.name FROM MATCH (c:cities) WHERE c.pop >= 100")):
            before = len(proxy.requests_for("payloads.bin"))
            assert call()
            blocks = fetched_blocks(proxy.requests_for("payloads.bin")[before:])
            assert blocks and len(blocks) == len(set(blocks))


@pytest.mark.parametrize("budget", [0, 256 << 20], ids=["budget-0", "budget-256MiB"])
def test_a_payload_file_unlike_its_crc_fails_the_scan_that_reads_it_whole(cities, s3, proxy, budget):
    """The manifest's CRC-32 of payloads.bin was never checked: with one bit of it flipped the
    database opened and answered."""
    prefix = f"payload-crc-{budget}"
    publish_with_payload_crc_flipped(s3, cities, "cities", prefix)
    started = time.monotonic()
    with open_s3(proxy.endpoint, f"s3://cities/{prefix}", budget=budget) as db:
        with pytest.raises(OSError) as e:
            db.query("SELECT name FROM cities")
    assert time.monotonic() - started < 5
    assert str(e.value) == (f"fetching payloads.bin: body of {prefix}/payloads.bin does not match the manifest's "
                            "CRC-32 (fetched twice)")
    assert len(proxy.requests_for("payloads.bin")) == 2
    # Nothing of the file is served any more, and nothing more is asked for.
    with open_s3(proxy.endpoint, f"s3://cities/{prefix}", budget=budget) as db:
        with pytest.raises(OSError, match="does not match the manifest's CRC-32"):
            db.query("SELECT name FROM cities")
        with pytest.raises(OSError, match="does not match the manifest's CRC-32"):
            db.get("cities/c5")
    assert len(proxy.requests_for("payloads.bin")) == 4


@pytest.fixture(scope="module")
def long_notes(s3, tmp_path_factory):
    """A published database with a BM25 index over payloads of about 2 KB that fill many blocks;
    the open builds the index from every payload."""
    d = tmp_path_factory.mktemp("notes") / "db"
    with DB(str(d)) as db:
        db.execute("CREATE INDEX b ON notes USING bm25 (body)")
        db.put_many([(f"notes/n{i}", json.dumps({"_collection": "notes", "body": " ".join(
            WORDS[(i * 5 + k * k) % len(WORDS)] for k in range(300))})) for i in range(400)])
        db.compact()
        want = db.bm25_search("body", "kelp amber", 10)
    publish(s3, d, "notes", "db")
    assert (d / "payloads.bin").stat().st_size > 8 * BLOCK
    return d, want


@pytest.mark.parametrize("budget", [0, 256 << 10])
@pytest.mark.parametrize("first", ["bm25_search", "sql"])
def test_a_bm25_index_is_built_by_the_first_query_that_needs_it(long_notes, proxy, budget, first):
    """The open used to read the whole payload file to build the index (186 requests for a
    12 MB file, at every budget); it now reads no payload, and the first query that needs
    the index reads each block once, in one request."""
    d, want = long_notes
    with open_s3(proxy.endpoint, "s3://notes/db", budget=budget) as db:
        assert proxy.requests_for("payloads.bin") == []
        before = len(proxy.requests_for("payloads.bin"))
        if first == "sql":
            rows = db.query("SELECT _key FROM notes WHERE BM25(body, 'kelp amber') > 0")
            assert len(rows) == len([h for h in db.bm25_search("body", "kelp amber", 1000)])
        assert db.bm25_search("body", "kelp amber", 10) == want
        built = proxy.requests_for("payloads.bin")[before:]
        assert db.bm25_search("body", "kelp", 3) and len(proxy.requests_for("payloads.bin")) == before + len(built)
    size = (d / "payloads.bin").stat().st_size
    assert sorted(fetched_blocks(built)) == list(range((size - 1) // BLOCK + 1))
    assert len(built) == 1


def test_a_payload_object_gone_after_the_open_raises_naming_it(shop, s3, moto_endpoint):
    d, want = shop
    publish(s3, d, "shop", "gone/shop")
    with open_s3(moto_endpoint, "s3://shop/gone/shop", budget=0) as db:
        assert db.get("items/i0") == want["get"][0]
        s3.delete_object(Bucket="shop", Key="gone/shop/payloads.bin")
        with pytest.raises(OSError, match=r"^fetching payloads\.bin: HTTP 404 NoSuchKey for gone/shop/payloads\.bin$"):
            db.get("items/i299")


def test_a_bm25_build_whose_payload_block_fails_raises_instead_of_indexing_without_it(shop, proxy):
    _, want = shop
    with open_s3(proxy.endpoint, budget=0) as db:  # nothing the open read stays
        proxy.plan(("payloads.bin", 403))
        for call in (lambda: db.bm25_search("body", "kelp lumen", 5),
                     lambda: db.query("SELECT * FROM items WHERE BM25(body, 'kelp') > 0")):
            with pytest.raises(OSError, match=r"^fetching payloads\.bin: HTTP 403 Fault403 for dbs/shop/payloads\.bin$"):
                call()
            proxy.plan(("payloads.bin", 403))
        proxy.reset()
        assert db.bm25_search("body", "kelp lumen", 5) == want["bm25"]


def flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize("name, damage", [
    ("dict.bin", lambda data: data.replace(b"bought", b"bought"[::-1], 1)),  # an edge type renamed
    ("snapshot.json", lambda data: data.replace(b"items", b"itemz", 1)),
    ("collections.bin", flip_last_byte),  # optional: counted as empty when it cannot be had
])
def test_an_object_that_does_not_match_its_crc_fails_the_open(shop, s3, moto_endpoint, monkeypatch, name, damage):
    d, _ = shop
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "1")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    prefix = "crc/" + name
    publish(s3, d, "shop", prefix)
    data = (Path(d) / name).read_bytes()
    damaged = damage(data)
    assert damaged != data and len(damaged) == len(data)
    put_object(s3, "shop", prefix, name, damaged)  # same size, another CRC-32
    with pytest.raises(OSError, match=f"^fetching {name}: body of {prefix}/{name} does not match the manifest's CRC-32"):
        open_s3(moto_endpoint, "s3://shop/" + prefix)


@pytest.mark.parametrize("name", ["snapshot.json", "nodes.bin", "dict.bin"])
def test_a_published_file_unlike_its_crc_fails_at_once_naming_it(shop, s3, proxy, monkeypatch, name):
    """The default retries: a file whose bytes never match the manifest's CRC-32 used to be
    fetched 11 times over 56 s before the open failed."""
    d, _ = shop
    monkeypatch.delenv("QUENDAL_S3_RETRIES", raising=False)
    monkeypatch.delenv("QUENDAL_S3_BACKOFF_MS", raising=False)
    prefix = "crc-once/" + name.split(".")[0]
    publish(s3, d, "shop", prefix)
    data = (Path(d) / name).read_bytes()
    put_object(s3, "shop", prefix, name, data[:-1] + bytes([data[-1] ^ 1]))
    started = time.monotonic()
    with pytest.raises(OSError) as e:
        open_s3(proxy.endpoint, "s3://shop/" + prefix)
    assert time.monotonic() - started < 5
    assert str(e.value) == (f"fetching {name}: body of {prefix}/{name} does not match the manifest's CRC-32 "
                            "(fetched twice)")
    assert len(proxy.requests_for(name)) == 2


@pytest.mark.parametrize("name", ["gin.bin", "search.bin"])
def test_an_index_file_that_fails_to_download_is_rebuilt(shop, proxy, monkeypatch, name):
    _, want = shop
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "1")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    proxy.plan(*[(name, 500)] * 5)
    with open_s3(proxy.endpoint) as db:
        assert answers(db) == want


# ---------------------------------------------------------------- error texts and arguments


@pytest.mark.parametrize("argument, url, endpoint", [
    ("url", "s3://shop/dbs/shop\0q", None),
    ("url", "s3://shop\0evil/dbs/shop", None),
    ("endpoint", "s3://shop/dbs/shop", "\0"),
])
def test_a_nul_in_the_url_or_endpoint_is_refused_before_any_request(proxy, argument, url, endpoint):
    # The text after a NUL would be dropped where C strings carry it, sending the requests
    # for another object or to another host.
    with pytest.raises(ValueError, match=f"^argument '{argument}': embedded null byte$"):
        open_s3(proxy.endpoint + (endpoint or ""), url)
    assert proxy.log == []


def test_error_texts(shop, s3, moto_endpoint, monkeypatch):
    d, _ = shop
    with pytest.raises(OSError, match="^expected s3:// URL, got: shop/dbs$"):
        DB.open_s3("shop/dbs", KEY_ID, SECRET, "us-east-1", 0)
    # The location as opened and the server's answer are named, never a credential.
    for url, answer in [("s3://shop/nothing/here/", r"HTTP 404 NoSuchKey for nothing/here/manifest\.json"),
                        ("s3://shop", r"HTTP 404 NoSuchKey for manifest\.json"),
                        ("s3://no-such-bucket/db", r"HTTP 404 NoSuchBucket for db/manifest\.json")]:
        with pytest.raises(OSError, match=f"^no manifest found on remote at {re.escape(url.rstrip('/'))}: {answer}$") as e:
            open_s3(moto_endpoint, url)
        assert SECRET not in str(e.value) and KEY_ID not in str(e.value)
    put_object(s3, "shop", "bad/m", "manifest.json", b'{"version":1}')
    with pytest.raises(OSError, match="^parsing manifest: missing field `generation`"):
        open_s3(moto_endpoint, "s3://shop/bad/m")
    # A version field of 4: damage where the checksum says so, else maybe a newer build's,
    # also in a headerless record (whose members this build could not all know).
    snap = (Path(d) / "snapshot.json").read_bytes()
    unchecked = r"version field of `bad/newer/snapshot.json` reads 4 \(snapshot format v4; this build supports up to v3\)"
    for body, text in [
        (snap[:8] + struct.pack("<I", 4) + snap[12:], r"^quendal: `bad/newer/snapshot.json` is damaged: its checksum"),
        (snap[:8] + struct.pack("<I", 4) + bytes(4) + snap[16:], unchecked),
        (snap[16:].replace(b'{"version":3,', b'{"version":4,', 1), unchecked),
    ]:
        publish(s3, d, "shop", "bad/newer")
        put_listed_object(s3, "shop", "bad/newer", "snapshot.json", body)
        with pytest.raises(OSError, match=text):
            open_s3(moto_endpoint, "s3://shop/bad/newer")
    publish(s3, d, "shop", "bad/nonodes", skip=("nodes.bin",))
    with pytest.raises(OSError, match=r"^fetching nodes\.bin: HTTP 404 NoSuchKey for bad/nonodes/nodes\.bin$"):
        open_s3(moto_endpoint, "s3://shop/bad/nonodes")
    # A listed size the object does not have: retried, then the fetch fails.
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "2")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    publish(s3, d, "shop", "bad/size", sizes={"snapshot.json": len(snap) + 5})
    with pytest.raises(OSError, match="^fetching snapshot.json: body of .* manifest says"):
        open_s3(moto_endpoint, "s3://shop/bad/size")


def test_plain_http_is_refused_before_any_request(shop, proxy):
    with pytest.raises(OSError, match="^S3 init: plain HTTP endpoint refused"):
        DB.open_s3("s3://shop/dbs/shop", KEY_ID, SECRET, "us-east-1", 0, endpoint=proxy.endpoint)
    assert proxy.log == []
    with pytest.raises(TypeError):
        DB.open_s3("s3://shop/dbs/shop", KEY_ID, SECRET, "us-east-1")
    with pytest.raises(OverflowError):
        DB.open_s3("s3://shop/dbs/shop", KEY_ID, SECRET, "us-east-1", -1)
    assert str(inspect.signature(DB.open_s3)).startswith("(url, access_key_id, secret_access_key, region,")


def test_inline_payloads_are_refused_at_open(s3, moto_endpoint, tmp_path):
    # A snapshot whose node records carry their payloads (an in-memory era snapshot).
    snap = {"version": 3, "nodes": [{"slug": "a/1", "payload": {"v": 1}, "collection": "a"}], "edges": []}
    body = b"QDSNAP\0\0" + struct.pack("<Q", 3) + json.dumps(snap).encode()
    s3.create_bucket(Bucket="inline")
    put_object(s3, "inline", "", "snapshot.json", body)
    manifest = {"version": 1, "generation": 1, "created_unix": 0,
                "segments": [{"name": "snapshot.json", "size": len(body), "crc32": zlib.crc32(body)}]}
    put_object(s3, "inline", "", "manifest.json", json.dumps(manifest).encode())
    with pytest.raises(OSError, match="holds node payloads inline"):
        open_s3(moto_endpoint, "s3://inline")


@pytest.mark.parametrize("refused", [False, True], ids=["404", "403"])
@pytest.mark.parametrize("skip", [("spatial.bin",), ("spatial.bin", "collections.bin")])
def test_optional_topology_files_missing_from_the_bucket(s3, moto_endpoint, proxy, tmp_path, skip, refused):
    """Without spatial.bin the boxes come from the payloads (fetched through the block
    cache); without collections.bin the node records say who belongs where. A store answers
    a missing key with 403 to a caller that may not list the bucket: for a file the manifest
    does not list, that is a missing file too."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(30):
            db.put(f"places/p{i}", json.dumps({"_collection": "places", "n": i,
                                               "loc": {"type": "Point", "coordinates": [10 + i / 100, 50]}}))
        db.put("places/far", json.dumps({"_collection": "places", "loc": {"type": "Point", "coordinates": [0, 0]}}))
        db.put("other/o", json.dumps({"_collection": "other", "n": 1}))
        db.compact()
    if "collections.bin" in skip:  # else its record says it is missing
        drop_file_checks(d)
    near = "SELECT _key FROM places WHERE ST_DWithin(loc, POINT(10 50), 5000)"

    def answer(db):  # without collections.bin the members come in record order, not scan order
        return sorted(h.payload for h in db.query(near)), sorted(h.slug for h in db.query("SELECT * FROM places"))

    with DB.open_read_only(str(d)) as local:
        want = answer(local)
    assert len(want[0]) == 7 and len(want[1]) == 31
    bucket = "opt-" + "-".join(n.split(".")[0] for n in skip)
    publish(s3, d, bucket, "db", skip=skip)
    if refused:
        proxy.plan(*[(f"db/{name}", 403) for name in skip])
    with open_s3(proxy.endpoint if refused else moto_endpoint, f"s3://{bucket}/db") as db:
        assert answer(db) == want
    assert proxy.faults == []


def test_damaged_topology_entries_over_s3(s3, moto_endpoint, tmp_path):
    """Published with the manifest's CRC of the damaged bytes and no record of the files in
    the snapshot: an edgemeta entry that is not JSON fails the open naming the file, and so
    does a spatial.bin too short for its count."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("g/1", '{"_collection":"g","loc":{"type":"Point","coordinates":[1,2]}}')
        db.link_meta("g/1", "g/2", "r", '{"w":5}')
        db.compact()
    drop_file_checks(d)
    publish(s3, d, "damaged", "meta")
    meta = (d / "edgemeta.bin").read_bytes()
    put_listed_object(s3, "damaged", "meta", "edgemeta.bin", meta.replace(b'{"w":5}', b'{"w":5]'))
    with pytest.raises(OSError, match=r"^loading topology files: topology: corrupt edgemeta\.bin: entry 0 is not JSON"):
        open_s3(moto_endpoint, "s3://damaged/meta")
    publish(s3, d, "damaged", "spatial")
    put_listed_object(s3, "damaged", "spatial", "spatial.bin", (d / "spatial.bin").read_bytes()[:10])
    with pytest.raises(OSError, match=r"^loading topology files: .*spatial\.bin"):
        open_s3(moto_endpoint, "s3://damaged/spatial")


def people(d):
    with DB(str(d)) as db:
        for i in range(5):
            db.put(f"people/p{i}", json.dumps({"_collection": "people", "n": i}))
            db.link_meta(f"people/p{i}", f"people/p{(i + 1) % 5}", "knows", json.dumps({"w": i}))
        db.compact()


def flip_people(data):
    assert data.count(b"people") == 1
    return data.replace(b"people", b"qeople")  # one bit: p is 0x70, q 0x71


@pytest.mark.parametrize("name, damage, error", [
    ("dict.bin", flip_people, "is damaged: its checksum differs from the one the checkpoint recorded"),
    ("nodes.bin", lambda data: data[:-1], "is damaged: it holds"),
    ("edgemeta.bin", lambda data: b"", "is damaged: it holds 0 bytes where the checkpoint wrote"),
    ("payloads.bin", lambda data: data[:len(data) // 2], "is damaged: it holds"),
    ("collections.bin", None, "is missing: the checkpoint wrote"),
], ids=["dict-bit", "nodes-cut", "edgemeta-emptied", "payloads-cut", "collections-unpublished"])
def test_files_damaged_before_publishing_fail_the_open_naming_them(s3, moto_endpoint, tmp_path, name, damage, error):
    """The manifest was made from the damaged bytes (as publishing does), so only the
    snapshot's record of the files tells: a flipped bit in dict.bin used to rename the
    collection, and COUNT(*) of people gave 0 while node_count() gave 5."""
    d = tmp_path / "db"
    people(d)
    if damage:
        (d / name).write_bytes(damage((d / name).read_bytes()))
    bucket = "before-" + name.split(".")[0]
    publish(s3, d, bucket, "db", skip=() if damage else (name,))
    with pytest.raises(OSError, match=rf"^quendal: `db/{re.escape(name)}` {error}"):
        open_s3(moto_endpoint, f"s3://{bucket}/db")


@pytest.mark.parametrize("name", ["edgemeta.bin", "collections.bin", "spatial.bin"])
@pytest.mark.parametrize("fault, text", [
    (403, "HTTP 403 Fault403 for db/{name}"),
    (500, "HTTP 500 Fault500 for db/{name} (after 2 attempts)"),
])
def test_an_optional_topology_file_that_cannot_be_fetched_fails_the_open(s3, moto_endpoint, proxy, tmp_path,
                                                                         monkeypatch, name, fault, text):
    """Only a 404 says such a file was never published. With no record of the data files in
    the snapshot, a 500 on edgemeta.bin used to open the database with its edges' attributes
    gone."""
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "1")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    d = tmp_path / "db"
    people(d)
    with DB(str(d)) as db:
        db.put("people/p0", json.dumps({"_collection": "people", "n": 0,
                                        "loc": {"type": "Point", "coordinates": [1, 2]}}))
        db.compact()
    drop_file_checks(d)
    bucket = "unfetched-" + name.split(".")[0]
    publish(s3, d, bucket, "db")
    proxy.plan(*[(f"db/{name}", fault)] * 2)
    with pytest.raises(OSError) as e:
        open_s3(proxy.endpoint, f"s3://{bucket}/db")
    assert str(e.value) == f"fetching {name}: " + text.format(name=name)
    proxy.reset()
    with open_s3(proxy.endpoint, f"s3://{bucket}/db") as db:
        assert [json.loads(e.meta_json) for e in db.edges_from("people/p1")] == [{"w": 1}]


@pytest.mark.parametrize("fault, text", [
    (403, "HTTP 403 Fault403 for db/field_table.bin"),
    (500, "HTTP 500 Fault500 for db/field_table.bin (after 2 attempts)"),
])
def test_a_field_table_that_cannot_be_fetched_fails_the_open(s3, moto_endpoint, proxy, tmp_path, monkeypatch,
                                                             fault, text):
    """Binary payloads name their members through the field table: opened without it, they
    could not be read."""
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "1")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    d = tmp_path / "db"
    write_binary_db(d)
    bucket = f"binary-{fault}"
    publish(s3, d, bucket, "db")
    proxy.plan(*[("db/field_table.bin", fault)] * 2)
    with pytest.raises(OSError) as e:
        open_s3(proxy.endpoint, f"s3://{bucket}/db")
    assert str(e.value) == "fetching field_table.bin: " + text
    proxy.reset()
    with open_s3(proxy.endpoint, f"s3://{bucket}/db") as db:
        assert [h.payload for h in db.query("SELECT * FROM docs")] == [BINARY_ROWS[k] for k, _ in BINARY]


def test_unpublished_field_tables_answered_with_403_are_missing(shop, proxy):
    """This build publishes no field table, and a caller that may not list the bucket is told
    403 for each name it tries."""
    _, want = shop
    proxy.plan(*[("field_table.bin", 403)] * 3)
    with open_s3(proxy.endpoint) as db:
        assert answers(db) == want
    assert proxy.faults == []


def test_a_snapshot_from_an_earlier_checkpoint_is_named_over_s3(s3, moto_endpoint, tmp_path):
    d = tmp_path / "db"
    people(d)
    old = (d / "snapshot.json").read_bytes()
    with DB(str(d)) as db:
        db.put("people/p5", '{"_collection":"people","n":5}')
        db.compact()
    (d / "snapshot.json").write_bytes(old)
    publish(s3, d, "stale", "db")
    with pytest.raises(OSError, match=r"^quendal: `db/snapshot\.json` and the data files beside it come from "
                                      r"different checkpoints: `payloads\.bin`, `nodes\.bin`"):
        open_s3(moto_endpoint, "s3://stale/db")


# ---------------------------------------------------------------- read-only


def test_every_write_is_refused_before_anything_changes(shop, proxy):
    _, want = shop
    db = open_s3(proxy.endpoint)
    assert SECRET not in repr(db) and KEY_ID not in repr(db)
    refusals = [
        lambda: db.put("items/new", "{}"),
        lambda: db.put("items/i1", '{"_collection":"items"}'),
        lambda: db.put_many([("items/new", "{}")]),
        lambda: db.put_vector("items/i1", "emb", [1.0, 2.0, 3.0]),
        lambda: db.remove("items/i1"),
        lambda: db.link("people/p1", "items/i1", "t"),
        lambda: db.link_meta("people/p1", "items/i1", "t", "{}"),
        lambda: db.link_many([("people/p1", "items/i1", "t")]),
        lambda: db.unlink("people/p1", "people/p2", "knows"),
        lambda: db.unlink_where("people/p1", "people/p2", "knows", "{}"),
        lambda: db.update_edge("people/p1", "people/p2", "knows", "{}", '{"x":1}'),
        lambda: db.execute("INSERT INTO items (_key) VALUES ('z')"),
        lambda: db.execute("UPDATE items SET n = 2"),
        lambda: db.execute("DELETE FROM items"),
        lambda: db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY)"),
        lambda: db.compact(),
        lambda: db.execute("COMPACT"),
        lambda: db.execute("SET WAL_SYNC = os"),
        lambda: db.execute("SET WAL_MODE = logical"),
        lambda: db.execute("SET WAL_FORMAT = binary"),
        # Statements that would match nothing are refused all the same.
        lambda: db.execute("UPDATE items SET n = 2 WHERE n = -1"),
        lambda: db.execute("DELETE FROM items WHERE n = -1"),
        lambda: db.execute("MATCH (x:items) WHERE x.n = -1 INSERT (x)-[:t]->('items/i1')"),
        lambda: db.execute("DROP TABLE IF EXISTS nope"),
        lambda: db.execute("DROP INDEX IF EXISTS ON items USING btree (nope)"),
        lambda: db.execute("BEGIN"),
        # So are calls that would write nothing or fail on what they are given.
        lambda: db.put_many([]),
        lambda: db.link_many([]),
        lambda: db.put("items/new", "[1]"),
        lambda: db.put_vector("items/nope", "emb", [1.0, 2.0, 3.0]),
        lambda: db.begin_bulk(),
        lambda: db.end_bulk(),
    ]
    for write in refusals:
        with pytest.raises(OSError, match="read-only"):
            write()
    assert answers(db) == want
    db.close()
    assert {m for m, *_ in proxy.log} == {"GET"}


# ---------------------------------------------------------------- damaged objects

CORRUPTION_CHILD = textwrap.dedent("""
    import json, sys, boto3
    from quendal import DB
    endpoint, bucket, prefix, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="k", aws_secret_access_key="s",
                      region_name="us-east-1")
    def exercise(db):
        for q in ["SELECT * FROM items WHERE price = 3", "SELECT * FROM items WHERE name LIKE '%jasper%'",
                  "SELECT * FROM items WHERE SEARCH('garnet')",
                  "SELECT p.name, i.n FROM MATCH (p:people)-[:bought]->(i:items)",
                  "SELECT _key FROM items WHERE VECTOR_NEAR(emb, [3.0, 2.0, 1.0], 5)"]:
            try:
                db.query(q)
            except OSError:
                pass
        [db.get(f"items/i{i}") for i in range(0, 300, 7)]
        db.edges_from("people/p3")
    outcomes = []
    m = json.loads(s3.get_object(Bucket=bucket, Key=f"{prefix}/manifest.json")["Body"].read())
    def list_size(name, size):
        if name == "manifest.json":
            return
        for seg in m["segments"]:
            if seg["name"] == name:
                seg["size"] = size
        s3.put_object(Bucket=bucket, Key=f"{prefix}/manifest.json", Body=json.dumps(m).encode())
    for name in names:
        key = f"{prefix}/{name}"
        original = s3.get_object(Bucket=bucket, Key=key)["Body"].read()
        n = len(original)
        flipped = bytearray(original)
        for at in range(8, n, max(1, n // 13)):
            flipped[at] ^= 0x5A
        for label, data in [("truncated", original[: n // 2]), ("empty", b""), ("flipped", bytes(flipped)),
                            ("garbage", b"\\xff" * n)]:
            s3.put_object(Bucket=bucket, Key=key, Body=data)
            # The manifest agrees with the damaged object, so each parser meets it.
            list_size(name, len(data))
            try:
                with DB.open_s3(f"s3://{bucket}/{prefix}", "k", "s", "us-east-1", 1 << 20, endpoint=endpoint,
                                allow_http=True) as db:
                    exercise(db)
                outcomes.append((name, label, "opened"))
            except OSError:
                outcomes.append((name, label, "OSError"))
        s3.put_object(Bucket=bucket, Key=key, Body=original)
        list_size(name, len(original))
    print(json.dumps(outcomes))
""")


def test_every_damaged_object_gives_oserror_or_an_answer(shop, s3, moto_endpoint):
    d, _ = shop
    publish(s3, d, "shop", "damaged")
    names = ["manifest.json"] + sorted(f.name for f in Path(d).iterdir()
                                       if f.is_file() and f.name not in ("db.lock", "wal.log"))
    env = dict(os.environ, QUENDAL_S3_RETRIES="0", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", CORRUPTION_CHILD, moto_endpoint, "shop", "damaged", *names],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    outcomes = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(outcomes) == 4 * len(names)
    by = {(n, label): r for n, label, r in outcomes}
    for label in ("truncated", "empty", "flipped", "garbage"):
        assert by[("manifest.json", label)] == "OSError"
        assert by[("snapshot.json", label)] == "OSError"


def test_the_example_publisher_gives_an_openable_database(shop, s3, moto_endpoint, tmp_path, monkeypatch):
    import importlib.util
    import shutil
    d, want = shop
    copy = tmp_path / "copy"
    shutil.copytree(d, copy)
    spec = importlib.util.spec_from_file_location("publish_s3", Path(__file__).parents[1] / "examples" / "publish_s3.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", KEY_ID)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    s3.create_bucket(Bucket="example")
    example.publish(copy, "s3://example/pub/", endpoint=moto_endpoint, generation=2)
    with open_s3(moto_endpoint, "s3://example/pub") as db:
        assert answers(db) == want


@pytest.mark.parametrize("given", ["missing", "empty", "other_files"])
def test_the_example_publisher_refuses_a_path_that_holds_no_database(s3, moto_endpoint, tmp_path, given):
    # A mistyped path was made an empty database and published as one.
    target = tmp_path / "typo"
    if given != "missing":
        target.mkdir()
    if given == "other_files":
        (target / "notes.txt").write_text("not a database")
    before = sorted(p.name for p in target.iterdir()) if target.exists() else None
    try:
        s3.create_bucket(Bucket="typo")
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    env = dict(os.environ, AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_DEFAULT_REGION="us-east-1",
               PYTHONPATH=os.pathsep.join(sys.path))
    example = Path(__file__).parents[1] / "examples" / "publish_s3.py"
    out = subprocess.run([sys.executable, str(example), str(target), "s3://typo/pub", "--endpoint", moto_endpoint],
                         capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr == (f"publish_s3: {target} holds no quendal database (none of snapshot.json, nodes.bin, "
                          "wal.log); nothing was published\n")
    assert (sorted(p.name for p in target.iterdir()) if target.exists() else None) == before
    assert s3.list_objects_v2(Bucket="typo").get("KeyCount") == 0


# ---------------------------------------------------------------- outages and grids


def test_a_payload_outage_ends_the_call_after_one_round_of_retries(shop, proxy, monkeypatch):
    # Each row's read spent its own round of retries: 2 x rows + 1 rounds before the call raised.
    _, want = shop
    monkeypatch.setenv("QUENDAL_S3_RETRIES", "3")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    with open_s3(proxy.endpoint, budget=0) as db:
        proxy.reset()
        proxy.plan(*[("payloads.bin", 503)] * 500)
        with pytest.raises(OSError, match=r"^fetching payloads\.bin: HTTP 503 Fault503 for dbs/shop/payloads\.bin "
                                          r"\(after 4 attempts\)$"):
            db.query("SELECT * FROM items WHERE n >= 0")
        assert len(proxy.requests_for("payloads.bin")) == 4
        proxy.reset()
        # The next call starts afresh.
        assert db.get("items/i0") == want["get"][0]


@pytest.mark.parametrize("target", ["manifest.json", "payloads.bin"])
def test_an_answer_that_trickles_ends_at_the_request_deadline(shop, proxy, monkeypatch, target):
    """A server sending 2 bytes a second held a request past the retry bound, with the
    interpreter lock held; each request now ends within its deadline (180 s, here 1.5 s)."""
    _, want = shop
    monkeypatch.setenv("QUENDAL_S3_DEADLINE_MS", "1500")
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")

    def refused_within_the_deadline(call, text):
        proxy.plan((target, "trickle"))
        started = time.monotonic()
        with pytest.raises(OSError, match=text + r" \(no answer within the request's 1\.5 s, 1 attempt\)$"):
            call()
        assert time.monotonic() - started < 10  # the proxy trickles for 20 s

    if target == "manifest.json":
        refused_within_the_deadline(lambda: open_s3(proxy.endpoint),
                                    r"^checking manifest at s3://shop/dbs/shop: request for dbs/shop/manifest\.json failed: .*")
        return
    with open_s3(proxy.endpoint, budget=0) as db:
        refused_within_the_deadline(lambda: db.get("items/i299"),
                                    r"^fetching payloads\.bin: request for dbs/shop/payloads\.bin failed: .*")
        # The deadline is each request's: the next call is answered.
        assert db.get("items/i299") == want["get"][2]


@pytest.mark.parametrize("retries", ["abc", "-1", "", "1.5"])
def test_a_retry_count_that_is_no_count_keeps_the_default(shop, proxy, monkeypatch, retries):
    # Read as 0 (or 1), it turned retries off without a word.
    monkeypatch.setenv("QUENDAL_S3_RETRIES", retries)
    monkeypatch.setenv("QUENDAL_S3_BACKOFF_MS", "1")
    with open_s3(proxy.endpoint, budget=0) as db:
        proxy.reset()
        proxy.plan(*[("payloads.bin", 503)] * 20)
        with pytest.raises(OSError, match=r"\(after 11 attempts\)$"):
            db.get("items/i0")


def test_a_manifest_listing_payloads_bin_longer_than_the_checkpoint_fails_the_open(shop, s3, moto_endpoint, proxy):
    # Every ranged answer of the last block was "not the range asked for", retried without end.
    d, _ = shop
    size = (d / "payloads.bin").stat().st_size
    publish(s3, d, "longer", "db", sizes={"payloads.bin": size + 1})
    with pytest.raises(OSError, match=rf"`db/payloads\.bin` is damaged: it holds {size + 1} bytes where the checkpoint "
                                      rf"wrote {size} bytes"):
        open_s3(proxy.endpoint, "s3://longer/db")
    assert len(proxy.requests_for("payloads.bin")) == 0


@pytest.fixture(scope="module")
def airports(s3, tmp_path_factory):
    """Airports with a grid on their `geom`, stored after countries whose `geom` polygons (one
    across the antimeridian, as Fiji's) fill blocks of their own and have no index."""
    d = tmp_path_factory.mktemp("airports") / "db"
    with DB(str(d)) as db:
        fiji = {"type": "MultiPolygon", "coordinates": [
            [[[177, -19], [180, -19], [180, -16], [177, -16], [177, -19]]],
            [[[-180, -19], [-178, -19], [-178, -16], [-180, -16], [-180, -19]]]]}
        db.put_many([(f"countries/c{i}", json.dumps({"_collection": "countries", "geom": fiji, "pad": "c" * 3000}))
                     for i in range(100)])
        db.put_many([(f"airports/a{i}", json.dumps({
            "_collection": "airports", "code": f"A{i}",
            "geom": {"type": "Point", "coordinates": [10 + (i % 20) / 10, 50 + (i // 20) / 10]}}))
            for i in range(200)])
        db.execute("CREATE INDEX ON airports USING spatial (geom)")
        db.compact()
        payloads = (d / "payloads.bin").read_bytes()
    publish(s3, d, "airports", "db")
    first_airport = payloads.find(b'"airports"')
    assert first_airport > 4 * BLOCK
    return d, first_airport // BLOCK


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_grid_holds_its_collection_only(airports, proxy, budget):
    # The grid of airports (geom) took every node's `geom`: the countries' payloads were read
    # to build it, and their boxes across the globe were candidates of every search.
    d, first_airport_block = airports
    sql = "SELECT code FROM airports WHERE ST_DWithin(geom, POINT(10.5 50.5), 100)"
    with DB.open_read_only(str(d)) as local:
        want = [h.payload for h in local.query(sql)]
        assert len(want) == 1
    with open_s3(proxy.endpoint, "s3://airports/db", budget=budget) as db:
        # The open reads no payload: the grid is built by the first query that needs it.
        assert proxy.requests_for("payloads.bin") == []
        assert [h.payload for h in db.query(sql)] == want
        assert [b for b in fetched_blocks(proxy.requests_for("payloads.bin")) if b < first_airport_block] == []
        # Another collection's member is tested on its own payloads, with the same rows.
        near_fiji = "SELECT _key FROM countries WHERE ST_DWithin(geom, POINT(179 -17), 1000)"
        assert len(db.query(near_fiji)) == 100


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_explain_names_the_grid_of_the_nearest_rows_without_reading_a_payload(places, proxy, budget):
    # EXPLAIN built the grid to name it, fetching every payload of the places.
    sql = "SELECT name FROM places ORDER BY ST_DISTANCE(loc, POINT(10.3 50.2)) ASC LIMIT 10"
    with DB.open_read_only(str(places)) as local:
        want = [h.payload for h in local.query(sql)]
    with open_s3(proxy.endpoint, "s3://places/db", budget=budget) as db:
        plan = [json.loads(h.payload) for h in db.explain(sql)]
        assert plan[:2] == [
            {"step": "Index Scan", "detail": "collection (3000 rows), the nearest 10 by ST_DISTANCE(loc)", "seq": 0,
             "index": "spatial"},
            {"step": "Index Order", "detail": "ASC", "seq": 1, "index": "spatial"}]
        assert proxy.requests_for("payloads.bin") == []
        assert [h.payload for h in db.query(sql)] == want
        assert [json.loads(h.payload) for h in db.explain(sql)] == plan


def runs_of(blocks):
    """How many runs of neighbouring blocks the fetched blocks make."""
    blocks = sorted(set(blocks))
    return sum(1 for i, b in enumerate(blocks) if i == 0 or blocks[i - 1] != b - 1)


@pytest.fixture(scope="module")
def commits(s3, tmp_path_factory):
    """Commits, each linked to its parent, stored after files whose payloads fill blocks of
    their own; the commits of one author lie apart, across many blocks. The last commit
    merges every 50th one, each of which merges the first."""
    d = tmp_path_factory.mktemp("commits") / "db"
    with DB(str(d)) as db:
        db.put_many([(f"files/f{i}", json.dumps({"_collection": "files", "author": "a3", "pad": "f" * 2000}))
                     for i in range(200)])
        db.put_many([(f"commits/c{i}", json.dumps({"_collection": "commits", "author": f"a{i % 100}", "n": i,
                                                   "msg": f"change {i} " + WORDS[i % 12] * 150}))
                     for i in range(2000)])
        for i in range(1, 2000):
            db.link(f"commits/c{i}", f"commits/c{i - 1}", "parent")
        for k in range(1, 40):
            db.link("commits/c1999", f"commits/c{1999 - 50 * k}", "merge")
            db.link(f"commits/c{1999 - 50 * k}", "commits/c0", "merge")
        db.compact()
        payloads = (d / "payloads.bin").read_bytes()
    publish(s3, d, "commits", "db")
    first_commit = payloads.find(b'"commits"')
    assert first_commit > 4 * BLOCK and len(payloads) > first_commit + 8 * BLOCK
    return d, first_commit // BLOCK


# The query, and the steps of its walk that read payloads.
WALK_SHAPES = {
    "first-node-filter": ("SELECT c.n AS n, p.n AS parent FROM MATCH (c:commits)-[:parent]->(p:commits) "
                          "WHERE c.author = 'a3'", 2),
    "first-node-filter-count": ("SELECT COUNT(*) AS k FROM MATCH (c:commits)-[:parent]->(p:commits) "
                                "WHERE c.author = 'a3'", 1),
    "shortest-path-all": ("SELECT length(r) AS hops FROM MATCH SHORTEST (a:commits)-[r*]->(b:commits) "
                          "WHERE a._key = 'c1999' AND b._key = 'c0' AND ALL(x IN nodes(r) WHERE x.n >= 0)", 3),
    # Under a LIMIT each start was walked, and each row read, with one request per block.
    "first-node-filter-limit": ("SELECT c.n FROM MATCH (c:commits)-[:parent]->(p:commits) WHERE c.author = 'a3' "
                                "LIMIT 5", 1),
    "limit": ("SELECT c.n FROM MATCH (c:commits)-[:parent]->(p:commits) LIMIT 300", 1),
    # The letters' payloads are read by the second step, apart from the residents' blocks.
    "end-node-members": ("SELECT l.title AS t FROM MATCH (r:residents)-[:wrote]->(l:letters) WHERE r.city = 'oslo'",
                         2, "residents"),
    # The graph listed its nodes with one request per block of their payloads.
    "graph": ("SELECT graph FROM MATCH (r:residents)-[:wrote]->(l:letters) WHERE r.city = 'oslo'", 2, "residents"),
    # The BM25 index was built after the walk had read its blocks: its read of the whole file
    # went out as one request per gap the walk had left.
    "end-node-bm25": ("SELECT l.title AS t FROM MATCH (r:residents)-[:wrote]->(l:letters) "
                      "WHERE r.city = 'oslo' AND BM25(l.body, 'amber') > 0", 2, "residents", "whole"),
    "end-node-bm25-order": ("SELECT l.title AS t FROM MATCH (r:residents)-[:wrote]->(l:letters) "
                            "WHERE r.city = 'oslo' ORDER BY BM25(l.body, 'amber') DESC LIMIT 5", 2, "residents", "whole"),
    # ST_DWithin in a MATCH filter read each tested node's payload with a request of its own.
    "dwithin-filter": ("SELECT l.title AS t FROM MATCH (l:letters)<-[:wrote]-(r:residents) "
                       "WHERE l.topic = 'amber' AND ST_DWithin(r.home, POINT(7 46), 200000)", 2, "residents"),
}


@pytest.mark.parametrize("shape", WALK_SHAPES)
@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_walk_reads_the_blocks_of_the_nodes_it_tests_in_few_requests(request, proxy, shape, budget):
    # A MATCH with a filter on its first node read the payloads of every collection, one
    # request per block.
    sql, steps, *name = WALK_SHAPES[shape]
    if name:
        d = request.getfixturevalue(name[0])
        requests = rows_over_s3(d, proxy, f"s3://{name[0]}/db", sql, budget)
        blocks = fetched_blocks(requests)
        if "whole" in name:  # a BM25 index is built from every payload
            assert set(blocks) == set(range(-(-(d / "payloads.bin").stat().st_size // BLOCK)))
        else:
            assert set(blocks) <= blocks_holding(d, "residents") | blocks_holding(d, "letters")
    else:
        d, first_commit_block = request.getfixturevalue("commits")
        requests = rows_over_s3(d, proxy, "s3://commits/db", sql, budget)
        blocks = fetched_blocks(requests)
        assert [b for b in blocks if b < first_commit_block] == []
    assert len(blocks) == len(set(blocks))
    assert len(requests) <= runs_of(blocks) + 2 * steps, [r for _, _, r, _ in requests]


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_payload_file_unlike_its_crc_gives_one_answer_at_every_budget_with_a_grid(airports, s3, proxy, budget):
    # The open read every block to build the grid, unchecked: at 64 MiB a later scan was served
    # from those blocks while at budget 0 it read the file whole and refused.
    d, _ = airports
    prefix = f"grid-crc-{budget}"
    publish_with_payload_crc_flipped(s3, d, "airports", prefix)
    with open_s3(proxy.endpoint, f"s3://airports/{prefix}", budget=budget) as db:
        assert proxy.requests_for("payloads.bin") == []
        with pytest.raises(OSError, match="does not match the manifest's CRC-32"):
            db.query("SELECT _key FROM ALL WHERE nothing = 1")


def damaged_notes(s3, d, prefix, variant):
    """long_notes published under notes/<prefix> with payloads.bin damaged: "after" flips a letter
    of notes/n7's body in the object (the manifest lists the good file), "longer" adds a byte to
    the object (the manifest lists the recorded size and the object's CRC-32), "before" publishes
    the flipped file (the manifest describes it; only the snapshot's record tells)."""
    good = (d / "payloads.bin").read_bytes()
    n7 = [m.start() for m in re.finditer(rb'\{"_collection"', good)][7]
    at = good.index(b'"body": "', n7) + len(b'"body": "')
    flipped = good[:at] + bytes([good[at] ^ 1]) + good[at + 1:]
    manifest = publish(s3, d, "notes", prefix)
    if variant == "before":
        put_listed_object(s3, "notes", prefix, "payloads.bin", flipped)
        return
    put_object(s3, "notes", prefix, "payloads.bin", flipped if variant == "after" else good + b"x")
    if variant == "longer":
        for segment in manifest["segments"]:
            if segment["name"] == "payloads.bin":
                segment["crc32"] = zlib.crc32(good + b"x")
        put_object(s3, "notes", prefix, "manifest.json", json.dumps(manifest).encode())


WHOLE_FILE_READS = {
    "bm25": "SELECT _key FROM notes WHERE BM25(body, 'kelp amber') > 0",
    "scan": "SELECT body FROM notes",
}


@pytest.mark.parametrize("budget", [0, 1 << 20, 64 << 20], ids=["budget-0", "budget-1MiB", "budget-64MiB"])
@pytest.mark.parametrize("whole", WHOLE_FILE_READS)
@pytest.mark.parametrize("variant", ["after", "longer", "before"])
def test_a_damaged_payload_file_gives_one_answer_at_every_budget(long_notes, s3, proxy, variant, whole, budget):
    # A read of the whole file assembled from cached blocks and the missing ones was never
    # checked: at 64 MiB it answered from the damaged file where budget 0 refused, and the
    # file damaged before publishing answered at every budget where a local open refuses.
    d, _ = long_notes
    prefix = f"damaged-{variant}-{whole}-{budget}"
    damaged_notes(s3, d, prefix, variant)
    with DB.open_read_only(str(d)) as local:
        good = json.loads(local.get("notes/n7"))["body"]
    if variant == "before":
        error = f"quendal: `{prefix}/payloads.bin` is damaged: its checksum differs from the one the checkpoint recorded"
    else:
        error = f"fetching payloads.bin: body of {prefix}/payloads.bin does not match the manifest's CRC-32 (fetched twice)"
    if variant == "longer":
        # Every ranged answer states the object's length: one unlike the manifest's is refused
        # at the first read, and so is every later one, without a request.
        size = (d / "payloads.bin").stat().st_size
        error = (f"fetching payloads.bin: {prefix}/payloads.bin holds {size + 1} bytes where the manifest lists {size}: "
                 "the manifest does not describe the object")
        with open_s3(proxy.endpoint, f"s3://notes/{prefix}", budget=budget) as db:
            for call in (lambda: db.get("notes/n7"), lambda: db.query(WHOLE_FILE_READS[whole])):
                with pytest.raises(OSError) as e:
                    call()
                assert str(e.value) == error
        assert len(proxy.requests_for("payloads.bin")) == 1
        return
    with open_s3(proxy.endpoint, f"s3://notes/{prefix}", budget=budget) as db:
        body = json.loads(db.get("notes/n7"))["body"]
        assert body != good and len(body) == len(good)
        before = len(proxy.requests_for("payloads.bin"))
        with pytest.raises(OSError) as e:
            db.query(WHOLE_FILE_READS[whole])
        assert str(e.value) == error
        assert len(proxy.requests_for("payloads.bin")) - before <= (1 if variant == "before" else 3)
        before = len(proxy.requests_for("payloads.bin"))
        with pytest.raises(OSError) as e:
            db.get("notes/n7")
        assert str(e.value) == error
        assert len(proxy.requests_for("payloads.bin")) == before


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_block_damaged_in_transit_is_not_served_by_a_later_whole_file_read(long_notes, proxy, budget):
    # At 64 MiB the block kept from an earlier call went into the whole-file read unchecked,
    # where budget 0 fetched the file whole and answered as the local open does.
    d, _ = long_notes
    sql = "SELECT body FROM notes"
    with DB.open_read_only(str(d)) as local:
        want, n7 = sorted(h.payload for h in local.query(sql)), local.get("notes/n7")
    at = (d / "payloads.bin").read_bytes().index(json.loads(n7)["body"].encode())
    assert at < BLOCK
    with open_s3(proxy.endpoint, "s3://notes/db", budget=budget) as db:
        proxy.plan(("payloads.bin", ["flip", at, 1]))
        assert db.get("notes/n7") != n7  # a payload read alone is served as it decodes
        before = len(proxy.requests_for("payloads.bin"))
        assert sorted(h.payload for h in db.query(sql)) == want
        assert len(proxy.requests_for("payloads.bin")) - before <= 2
        assert db.get("notes/n7") == n7


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_vector_column_reads_as_select_shows_it_over_s3(tmp_path, s3, moto_endpoint, budget):
    d = tmp_path / "vectors"
    with DB(str(d)) as db:
        db.execute("CREATE TABLE v (_key TEXT PRIMARY KEY, e VECTOR)")
        db.execute("INSERT INTO v (_key, e) VALUES ('a', [1, 2]), ('z', NULL)")
        db.compact()
    publish(s3, d, f"vectors-{budget}", "db")
    with open_s3(moto_endpoint, f"s3://vectors-{budget}/db", budget=budget) as db:
        for sql, want in [("SELECT _key FROM v WHERE e = [1, 2]", [{"_key": "a"}]),
                          ("SELECT COUNT(e) AS n FROM v", [{"n": 1}]),
                          ("SELECT a.e FROM MATCH (a:v) WHERE a.e = [1, 2]", [{"a.e": [1.0, 2.0]}])]:
            assert [json.loads(h.payload) for h in db.query(sql)] == want


@pytest.fixture(scope="module")
def posts(s3, tmp_path_factory):
    """Posts by people, a few hundred of 2015 spread over many blocks, each by one of 40 people;
    the people's payloads lie among them."""
    d = tmp_path_factory.mktemp("posts") / "db"
    with DB(str(d)) as db:
        rows = []
        for i in range(1200):
            rows.append((f"posts/t{i}", json.dumps({"_collection": "posts", "year": 2012 + i % 4, "n": i,
                                                     "body": WORDS[i % 12] * 100})))
            if i % 30 == 0:
                rows.append((f"people/p{i // 30}", json.dumps({"_collection": "people", "name": f"person {i // 30}",
                                                                "pad": "p" * 500})))
        rows.append(("people/x", json.dumps({"_collection": "people", "name": "x"})))
        db.put_many(rows)
        for i in range(1200):
            db.link(f"posts/t{i}", "people/x" if i % 8 == 3 else f"people/p{i % 40}", "by")
        db.compact()
    publish(s3, d, "posts", "db")
    assert (d / "payloads.bin").stat().st_size > 8 * BLOCK
    return d


@pytest.mark.parametrize("sql", [
    "SELECT a.n AS n FROM MATCH (a:posts)-[:by]->(b:people) WHERE a.year = 2015 AND b._key = 'x'",
    "SELECT a.n AS n FROM MATCH (a:posts)-[:by]->(b:people {_key: 'x'}) WHERE a.year = 2015",
    "SELECT a.n AS n FROM MATCH (b:people)<-[:by]-(a:posts) WHERE a.year = 2015 AND b._key = 'x'",
    "SELECT COUNT(*) AS c FROM MATCH (a:posts)-[:by]->(b:people) WHERE a.year = 2015 AND b._key = 'x'",
])
@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "budget-64MiB"])
def test_a_walk_to_a_node_pinned_by_key_reads_its_starts_in_few_requests(posts, proxy, sql, budget):
    # The starts of a walk whose later node was pinned by its key were read one block per
    # request: 87 requests for one run of neighbouring blocks.
    requests = rows_over_s3(posts, proxy, "s3://posts/db", sql, budget)
    blocks = fetched_blocks(requests)
    assert len(blocks) == len(set(blocks))
    assert len(requests) <= runs_of(blocks) + 2, [r for _, _, r, _ in requests]


def test_an_s3_db_used_in_a_child_of_fork_is_refused(shop, moto_endpoint):
    # The child's copy holds the opener's requests runtime, block cache and descriptors.
    from helpers import refused_and_closed_in_child
    _, want = shop
    db = open_s3(moto_endpoint)
    assert refused_and_closed_in_child(db) == 0
    assert answers(db) == want
    db.close()


@pytest.fixture(scope="module")
def walks_db(s3, tmp_path_factory):
    """The cycles of test_walk_paths beside its ring of five, compacted and published."""
    d = tmp_path_factory.mktemp("walks") / "db"
    with DB(str(d)) as db:
        fill_cycles(db)
        fill_ring(db)
        db.compact()
    publish(s3, d, "walks", "db")
    return d


@pytest.mark.parametrize("budget", [0, 64 << 20])
def test_shortest_cycles_and_range_paths_over_s3(walks_db, moto_endpoint, budget):
    with open_s3(moto_endpoint, "s3://walks/db", budget=budget) as db:
        check_cycles(db)
        check_ring_paths(db)


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "cached"])
def test_every_show_edges_form_counts_every_edge_over_s3(s3, moto_endpoint, tmp_path, budget):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_loose_ends(db)
        db.compact()
    bucket = f"loose-ends-{budget}"
    publish(s3, d, bucket, "db")
    with open_s3(moto_endpoint, f"s3://{bucket}/db", budget=budget) as db:
        assert show_edges_forms(db) == LOOSE_ENDS
        assert show_edges_forms(db, "query") == LOOSE_ENDS


@pytest.mark.parametrize("budget", [0, 64 << 20], ids=["budget-0", "cached"])
@pytest.mark.parametrize("case", ["view-query-no-id", "view-row-absent", "other-prefix-table-left-out", "vector-shorter",
                                  "table-named-empty", "second-primary-key", "view-row-twice"])
def test_a_snapshot_section_no_checkpoint_writes_fails_the_s3_open_naming_it(s3, moto_endpoint, tmp_path, case, budget):
    # The S3 open reads the snapshot through the same loader and checks as the local opens.
    from conftest import rewrite_snapshot
    from test_checkpoint_records import DAMAGED, make
    d = str(tmp_path / "db")
    make(d)
    change, word = DAMAGED[case]
    rewrite_snapshot(d, change)
    prefix = f"sections/{case}/{budget}"
    publish(s3, d, "damaged-sections", prefix)
    with pytest.raises(OSError) as refused:
        open_s3(moto_endpoint, f"s3://damaged-sections/{prefix}", budget=budget)
    text = str(refused.value)
    assert "snapshot.json" in text and "is damaged" in text and word in text, text[:300]


# ---------------------------------------------------------------- the next checkpoint published under an open database


def notes_checkpoint(path, word, pad):
    """Notes, then logs stored after them, every row saying `word`."""
    with DB(str(path)) as db:
        for name in ("notes", "logs"):
            db.put_many([(f"{name}/{name[0]}{i:03d}", json.dumps({"_collection": name, "word": word, "pad": pad * 3000}))
                         for i in range(100)])
        db.compact()
    return path


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """A checkpoint whose rows say "alpha" and the next ones, whose rows say "bravo", with a
    payloads.bin of the same size and with a longer one."""
    root = tmp_path_factory.mktemp("checkpoints")
    first = notes_checkpoint(root / "first", "alpha", "a")
    nexts = {"same size": notes_checkpoint(root / "same", "bravo", "b"),
             "longer": notes_checkpoint(root / "longer", "bravo", "bb")}
    sizes = [(p / "payloads.bin").stat().st_size for p in (first, *nexts.values())]
    assert sizes[0] == sizes[1] < sizes[2] and sizes[0] > 8 * BLOCK
    return first, nexts


def no_longer(prefix, why):
    return rf"^fetching payloads\.bin: {prefix}/payloads\.bin is no longer the object the database was opened on " \
           rf"\({why}\); open it again to read what is there now$"


def word_of(db, slug):
    return json.loads(db.get(slug))["word"]


@pytest.mark.parametrize("server", ["honours If-Match", "ignores If-Match"])
@pytest.mark.parametrize("next_size", ["same size", "longer"])
def test_reads_after_the_next_checkpoint_is_published_are_refused_naming_the_object(checkpoints, s3, proxy,
                                                                                    next_size, server):
    """Ranged reads were pinned to nothing: once a writer published the next checkpoint under
    the prefix, an open made before served its payloads.bin (get gave the next text, a COUNT
    counted the next rows, mixed with those of blocks kept)."""
    first, nexts = checkpoints
    prefix = f"next/{next_size.replace(' ', '-')}-{server.split()[0]}"
    publish(s3, first, "notes", prefix)
    with open_s3(proxy.endpoint, f"s3://notes/{prefix}") as db:
        assert word_of(db, "logs/l099") == "alpha"  # its block stays, and its answer names the object
        publish(s3, nexts[next_size], "notes", prefix, generation=2)
        why = "HTTP 412 PreconditionFailed"
        if server == "ignores If-Match":
            proxy.plan(*[("payloads.bin", "unconditional")] * 5)
            why = r'its ETag is "\w+", not "\w+"'
        before = len(proxy.requests_for("payloads.bin"))
        for call in (lambda: db.get("notes/n000"),
                     lambda: db.query("SELECT COUNT(*) AS c FROM notes WHERE word LIKE '%a%'")):
            with pytest.raises(OSError, match=no_longer(prefix, why)):
                call()
        assert len(proxy.requests_for("payloads.bin")) - before == 2, "a changed object is asked for once, not retried"
        assert word_of(db, "logs/l099") == "alpha"
        # Nothing of the refused answers was kept: with the first checkpoint's file back,
        # every read is of it.
        proxy.reset()
        put_object(s3, "notes", prefix, "payloads.bin", (first / "payloads.bin").read_bytes())
        assert word_of(db, "notes/n000") == "alpha"
        assert db.query("SELECT COUNT(*) AS c FROM notes WHERE word = 'alpha'")[0].payload == '{"c":100}'


def test_a_checkpoint_published_after_the_open_is_refused_at_the_first_read(checkpoints, s3, proxy):
    """No read had named the object yet: the first one asked for the file as it was when the
    open read the manifest."""
    first, nexts = checkpoints
    publish(s3, first, "notes", "next/unread")
    with open_s3(proxy.endpoint, "s3://notes/next/unread") as db:
        time.sleep(1.1 - time.time() % 1)  # dates are in whole seconds
        publish(s3, nexts["same size"], "notes", "next/unread", generation=2)
        with pytest.raises(OSError, match=no_longer("next/unread", "HTTP 412 PreconditionFailed")):
            db.get("notes/n000")
        [(*_, headers)] = proxy.requests_for("payloads.bin")
        assert "If-Unmodified-Since" in headers and "If-Match" not in headers


# ---------------------------------------------------------------- listed sizes cost nothing before they are checked


@pytest.mark.parametrize("claim", [1 << 49, 1 << 62], ids=["2^49", "2^62"])
@pytest.mark.parametrize("record", [True, False], ids=["recorded", "unrecorded"])
def test_a_payload_size_claimed_by_the_manifest_costs_no_memory_before_it_is_refused(s3, moto_endpoint, tmp_path,
                                                                                       claim, record):
    """A manifest listing payloads.bin at 2^49 bytes took 1 GiB at the open before it was found
    unlike the checkpoint's record, and at 2^50 raised a bare MemoryError. Without a record the
    first read of a payload finds the object shorter."""
    from helpers import limited_child
    d = tmp_path / "db"
    people(d)
    if not record:
        drop_file_checks(d)
    size = (d / "payloads.bin").stat().st_size
    bucket = f"claimed-{claim.bit_length() - 1}-{'rec' if record else 'unrec'}"
    publish(s3, d, bucket, "db", sizes={"payloads.bin": claim})
    out = limited_child(f"""
        from quendal import DB
        try:
            db = DB.open_s3("s3://{bucket}/db", {KEY_ID!r}, {SECRET!r}, "us-east-1", 0, endpoint={moto_endpoint!r},
                            allow_http=True)
            print(db.get("people/p1"))
        except OSError as e:
            print(e)
        """, memory=1 << 30)
    if record:
        assert out.strip() == (f"quendal: `db/payloads.bin` is damaged: it holds {claim} bytes where the checkpoint "
                               f"wrote {size} bytes")
    else:
        assert out.strip().endswith(f"db/payloads.bin holds {size} bytes where the manifest lists {claim}: the "
                                    "manifest does not describe the object")


def test_a_manifest_longer_than_any_manifest_is_refused(s3, moto_endpoint, shop, proxy):
    """A manifest answer was read whole however long it ran (2.5 GB ended in MemoryError)."""
    d, _ = shop
    manifest = publish(s3, d, "shop", "long-manifest")
    manifest["note"] = "x" * (16 << 20)
    put_object(s3, "shop", "long-manifest", "manifest.json", json.dumps(manifest).encode())
    with pytest.raises(OSError) as e:
        open_s3(proxy.endpoint, "s3://shop/long-manifest")
    assert str(e.value) == ("checking manifest at s3://shop/long-manifest: body of long-manifest/manifest.json is "
                            f"longer than {16 << 20} bytes, more than a manifest holds")
    assert len(proxy.requests_for("manifest.json")) == 1
