"""LIKE and ILIKE through the GIN trigram index and the trigram signatures of USING gist: the
rows, and their order, are those of the same query on a twin database without the index,
after every kind of write; and the gin.bin file that a checkpoint writes and an open reads."""
import json
import os
import random
import struct

import pytest

from quendal import DB

TEXTS = [
    "abcx", "xabc", "ab", "a", "", "ABC", "xyzab hello", "École", "école normale", "ÉCOLE",
    "a_c", "abc abc", "aba aba", "ababa", "abaaba", "a-b", "ba", "ΣΑΣ", "σας", "zzz", "graph database",
    "the GRAPH of data", "  abc  ", "x" * 50 + "abc",
]

PATTERNS = [
    "%abc%", "abc", "abc ", " abc", "abc%", "%abc", "%ab%", "ab", "a%b", "a%%b", "aba%aba", "a_c", "_abc_",
    "%", "%%%", "", "   ", "%xyzab%", "%graph%data%", "%ÉCOLE%", "école", "%σας%", "%zz%", "%nothing%",
    "%abc%x%",
]


def without_times(payload):
    # The write times differ between the twins; everything else must not.
    try:
        v = json.loads(payload)
    except ValueError:
        return payload
    if isinstance(v, dict):
        v.pop("_created_unix", None)
        v.pop("_updated_unix", None)
    return v


class Twin:
    """One database with the index and one without: every write goes to both, and every
    query must give the same rows in the same order."""

    def __init__(self, indexed=None):
        self.db = indexed if indexed is not None else DB()
        self.ref = DB()

    def put(self, slug, obj):
        text = json.dumps(obj)
        self.db.put(slug, text)
        self.ref.put(slug, text)

    def put_many(self, pairs):
        pairs = [(s, json.dumps(o)) for s, o in pairs]
        self.db.put_many(pairs)
        self.ref.put_many(pairs)

    def remove(self, slug):
        self.db.remove(slug)
        self.ref.remove(slug)

    def execute(self, sql, index_only=False):
        got = self.db.execute(sql)
        if not index_only:
            assert self.ref.execute(sql) == got
        return got

    def rows(self, db, sql):
        return [(h.slug, without_times(h.payload)) for h in db.query(sql)]

    def check(self, sql):
        got = self.rows(self.db, sql)
        assert got == self.rows(self.ref, sql), sql
        return got

    def check_patterns(self, coll, field="name", patterns=PATTERNS):
        for p in patterns:
            lit = p.replace("'", "''")
            for op in ("LIKE", "ILIKE"):
                self.check(f"SELECT * FROM {coll} WHERE {field} {op} '{lit}'")
                self.check(f"SELECT * FROM {coll} WHERE {field} {op} '{lit}' LIMIT 2 OFFSET 1")


def load_texts(t, coll="t", field="name"):
    for i, s in enumerate(TEXTS):
        t.put(f"{coll}/{i}", {"_collection": coll, field: s, "n": i})
    # Values that are no string, and a node without the field.
    t.put(f"{coll}/num", {"_collection": coll, field: 123})
    t.put(f"{coll}/arr", {"_collection": coll, field: ["abc"]})
    t.put(f"{coll}/none", {"_collection": coll, "other": "abc"})


@pytest.fixture
def twin():
    t = Twin()
    yield t
    t.db.close()
    t.ref.close()


@pytest.mark.parametrize("method", ["gin", "gist"])
def test_patterns_give_the_scan_rows(twin, method):
    load_texts(twin)
    twin.execute(f"CREATE INDEX g ON t USING {method} (name)", index_only=True)
    twin.check_patterns("t")
    # Filters around the LIKE, another order and a projection.
    twin.check("SELECT * FROM t WHERE n > 3 AND name LIKE '%abc%'")
    twin.check("SELECT * FROM t WHERE name LIKE '%abc%' AND n < 20")
    twin.check("SELECT * FROM t WHERE n > 3 AND name LIKE '%abc%' LIMIT 2")
    twin.check("SELECT * FROM t WHERE n > 3 AND name ILIKE '%ÉCOLE%' LIMIT 1 OFFSET 1")
    twin.check("SELECT * FROM t WHERE name LIKE '%abc%' AND name LIKE '%x%' LIMIT 3")
    twin.check("SELECT * FROM t WHERE name LIKE '%ab%' OR n = 3")
    twin.check("SELECT * FROM t WHERE name LIKE '%abc%' ORDER BY n DESC LIMIT 3")
    twin.check("SELECT n FROM t WHERE name ILIKE '%ABC%' LIMIT 4")
    twin.check("SELECT DISTINCT name FROM t WHERE name ILIKE '%ab%' LIMIT 2")


def test_fault_cases_by_their_inputs(twin):
    twin.put("t/1", {"_collection": "t", "name": "abcx"})
    twin.put("t/2", {"_collection": "t", "name": "ab"})
    twin.execute("CREATE INDEX g ON t USING gin (name)", index_only=True)
    slugs = lambda sql: [s for s, _ in twin.check(sql)]
    # A space in the pattern is a character: "abcx" holds no "abc ".
    assert slugs("SELECT * FROM t WHERE name LIKE 'abc '") == []
    # A value too short for a trigram is still found.
    assert slugs("SELECT * FROM t WHERE name LIKE '%ab%'") == ["t/1", "t/2"]
    # A put into a collection that declares nothing is found there.
    twin.put("u/1", {"_collection": "u", "name": "xxabcxx"})
    assert slugs("SELECT * FROM u WHERE name LIKE '%abc%'") == ["u/1"]


def test_more_than_ten_thousand_candidates(twin):
    twin.put_many([(f"t/{i}", {"_collection": "t", "name": f"abc{i}"}) for i in range(12000)])
    twin.execute("CREATE INDEX g ON t USING gin (name)", index_only=True)
    assert len(twin.check("SELECT * FROM t WHERE name LIKE '%abc%'")) == 12000
    assert len(twin.check("SELECT * FROM t WHERE name LIKE '%abc%' LIMIT 11000")) == 11000
    assert len(twin.check("SELECT * FROM t WHERE name LIKE '%abc1%' LIMIT 5 OFFSET 1000")) == 5
    # Only every third value matches: the walk reads past the non-matching candidates.
    twin.put_many([(f"t/{i}", {"_collection": "t", "name": f"ab c{i}"}) for i in range(0, 12000, 3)])
    twin.check("SELECT * FROM t WHERE name LIKE '%abc%' LIMIT 7000")
    # A batch past a quarter of the index: built again whole at the end.
    twin.put_many([(f"t/{i}", {"_collection": "t", "name": f"abd{i}"}) for i in range(1, 12000, 2)])
    twin.check("SELECT * FROM t WHERE name LIKE '%abc%'")
    twin.check("SELECT * FROM t WHERE name LIKE '%abd1%' LIMIT 20")


def writer_steps():
    """(name, action on a Twin) pairs that each write another way."""
    return [
        ("put new", lambda t: t.put("t/new", {"_collection": "t", "name": "fresh abc"})),
        ("put over", lambda t: t.put("t/0", {"_collection": "t", "name": "replaced xyz"})),
        # The INTEGER column refuses it, leaving the index and the scan as they were.
        ("put refused", lambda t: pytest.raises(OSError, t.put, "t/1", {"_collection": "t", "name": "abc", "n": "x"})),
        ("put number to string", lambda t: t.put("t/num", {"_collection": "t", "name": "now abc"})),
        ("put without field", lambda t: t.put("t/11", {"_collection": "t", "x": 1})),
        # u's own row keyed 2 goes first: a table keeps one row per key
        ("put moves collection", lambda t: (t.remove("u/2"), t.put("t/2", {"_collection": "u", "name": "ab moved abc"}))),
        ("put_many", lambda t: t.put_many([(f"t/m{i}", {"_collection": "t", "name": f"many abc {i}"})
                                            for i in range(30)] + [("t/3", {"_collection": "t", "name": "zz"})])),
        ("insert", lambda t: t.execute("""INSERT INTO t (_key, name) VALUES ('i1', '"inserted abc"'), ('i2', '"ab"')""")),
        ("update", lambda t: t.execute("""UPDATE t SET name = '"updated abc"' WHERE n < 4""")),
        ("update away", lambda t: t.execute("""UPDATE t SET name = '"gone"' WHERE name LIKE '%abc%'""")),
        ("delete", lambda t: t.execute("DELETE FROM t WHERE name LIKE '%ab%'")),
        ("remove", lambda t: [t.remove(f"t/{i}") for i in range(0, 12)]),
        ("alter rename", lambda t: t.execute("ALTER TABLE t RENAME COLUMN name TO title")),
        ("alter drop", lambda t: t.execute("ALTER TABLE t DROP COLUMN name")),
        ("commit", lambda t: (t.execute("BEGIN"), t.execute("""INSERT INTO t (_key, name) VALUES ('c1', '"tx abc"')"""),
                              t.execute("""UPDATE t SET name = '"tx2 abc"' WHERE n = 5"""),
                              t.execute("DELETE FROM t WHERE n = 0"), t.execute("COMMIT"))),
        ("rollback", lambda t: (t.execute("BEGIN"), t.execute("""INSERT INTO t (_key, name) VALUES ('r1', '"rb abc"')"""),
                                t.execute("ROLLBACK"))),
        ("drop other table", lambda t: t.execute("DROP TABLE u")),
        ("drop table", lambda t: t.execute("DROP TABLE t")),
    ]


@pytest.mark.parametrize("method", ["gin", "gist"])
@pytest.mark.parametrize("name,step", writer_steps(), ids=[n for n, _ in writer_steps()])
def test_every_writer_keeps_the_scan_rows(twin, method, name, step):
    load_texts(twin)
    load_texts(twin, coll="u")
    # The rows hold a number and a list under name, which a JSON column takes (its statements
    # write texts as JSON strings).
    twin.execute("CREATE TABLE t (name JSON, n INTEGER)", index_only=False)
    twin.execute(f"CREATE INDEX g ON t USING {method} (name)", index_only=True)
    twin.execute(f"CREATE INDEX g2 ON t USING {method} (title)", index_only=True)
    step(twin)
    for coll in ("t", "u"):
        for field in ("name", "title"):
            twin.check_patterns(coll, field, ["%abc%", "%ab%", "abc ", "%xyz%", "%ÉCOLE%", "%zz%"])


def test_drop_index_on_one_of_two_tables(twin):
    load_texts(twin, "t")
    load_texts(twin, "u")
    twin.execute("CREATE INDEX g ON t USING gin (name)", index_only=True)
    twin.execute("CREATE INDEX g ON u USING gin (name)", index_only=True)
    twin.execute("DROP INDEX ON t USING gin (name)", index_only=True)
    twin.put("t/late", {"_collection": "t", "name": "late abc"})
    twin.put("u/late", {"_collection": "u", "name": "late abc"})
    twin.remove("u/0")
    for coll in ("t", "u"):
        twin.check_patterns(coll)
    twin.execute("DROP INDEX ON u USING gin (name)", index_only=True)
    twin.put("u/later", {"_collection": "u", "name": "later abc"})
    twin.check_patterns("u", patterns=["%abc%"])


def test_random_writes_against_the_scan(twin):
    rng = random.Random(7)
    words = ["abc", "bcd", "xyzab", "ab", "é", "Σας", "graph", "data", "q"]
    twin.execute("CREATE INDEX g ON t USING gin (name)", index_only=True)
    for step in range(400):
        k = f"{rng.choice('tu')}/{rng.randrange(60)}"
        r = rng.random()
        if r < 0.15:
            # A batch: the index catches up on its nodes at the end, some of which leave it.
            batch = {}
            for _ in range(8):
                b = f"{rng.choice('tu')}/{rng.randrange(60)}"
                batch[b] = {"_collection": b[0], "name": rng.choice(words) + " x" if rng.random() < 0.5 else None}
            twin.put_many(list(batch.items()))
        elif r < 0.6:
            name = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 4)))
            twin.put(k, {"_collection": k[0], "name": name if rng.random() < 0.9 else 7})
        elif r < 0.8:
            twin.remove(k)
        else:
            twin.execute(f"UPDATE t SET name = '{rng.choice(words)}x' WHERE n = {rng.randrange(5)}")
        if step % 50 == 49:
            for coll in ("t", "u"):
                twin.check_patterns(coll, patterns=["%abc%", "%xyzab%", "%ab%", "%σας%", "%graph%data%", "bcd abc"])


# ---------------------------------------------------------------- gin.bin


def fill(db, n=300):
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "name": f"w{i} abc{i % 7} xyz{i % 11}"}))
                 for i in range(n)])


def like_slugs(db, frag, coll="t"):
    return [h.slug for h in db.query(f"SELECT * FROM {coll} WHERE name LIKE '%{frag}%'")]


def scan_slugs(db, frag, coll="t"):
    """The expected rows, read from the payloads in Python."""
    return [h.slug for h in db.query(f"SELECT * FROM {coll}") if frag in str(json.loads(h.payload).get("name"))]


def gin_names(d):
    """The index names gin.bin holds; None without the file."""
    p = d / "gin.bin"
    if not p.exists():
        return None
    b = p.read_bytes()
    assert b[:8] == b"QDGIN001"
    count, at, names = struct.unpack_from("<I", b, 8)[0], 12, []
    for _ in range(count):
        (n,) = struct.unpack_from("<H", b, at)
        names.append(b[at + 2:at + 2 + n].decode())
        at += 2 + n + 4
        (ids,) = struct.unpack_from("<Q", b, at)
        at += 8 + 8 * ids
        (entries,) = struct.unpack_from("<I", b, at)
        at += 4 + 16 * entries
        (blob,) = struct.unpack_from("<Q", b, at)
        at += 8 + blob
    return names


def listing(d):
    return {p.name: (p.stat().st_mtime_ns, p.stat().st_size) for p in d.iterdir() if p.name != "db.lock"}


FRAGS = ["abc3", "xyz10", "w29", "abc", "zz"]


@pytest.fixture
def saved(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.execute("CREATE INDEX g ON t USING gin (name)")
        db.compact()
        expected = {f: scan_slugs(db, f) for f in FRAGS}
    assert gin_names(d) == ["name"]
    return d, expected


def test_reopen_loads_gin_bin(saved):
    d, expected = saved
    before = listing(d)
    with DB(str(d)) as db:
        assert {f: like_slugs(db, f) for f in FRAGS} == expected
        # Writes after the load keep it current.
        db.put("t/new", json.dumps({"_collection": "t", "name": "abc3 new"}))
        assert like_slugs(db, "abc3") == scan_slugs(db, "abc3")
    # Loaded, not rebuilt and saved again.
    assert listing(d)["gin.bin"] == before["gin.bin"]


@pytest.mark.parametrize("damage", ["truncate", "flip", "empty", "garbage", "no trailer", "older folding"])
def test_damaged_gin_bin_is_rebuilt(saved, damage):
    d, expected = saved
    p = d / "gin.bin"
    b = bytearray(p.read_bytes())
    if damage == "truncate":
        b = b[: len(b) // 2]
    elif damage == "flip":
        b[len(b) // 3] ^= 0x40
    elif damage == "empty":
        b = b""
    elif damage == "garbage":
        b = b"QDGIN001" + bytes(range(256)) * 4
    elif damage == "older folding":
        # Version 3 keyed trigrams of fully lower-cased texts; its keys are not this build's.
        struct.pack_into("<I", b, 12 + 2 + len("name"), 3)
    else:
        b = b[:-24]
    p.write_bytes(bytes(b))
    for opener in (DB.open_read_only, DB):
        with opener(str(d)) as db:
            assert {f: like_slugs(db, f) for f in FRAGS} == expected
    assert gin_names(d) == ["name"]  # the writable open saved the rebuilt index


def test_gin_bin_of_an_older_snapshot_is_not_loaded(saved):
    d, _ = saved
    old = (d / "gin.bin").read_bytes()
    with DB(str(d)) as db:
        # The second checkpoint's state differs only in payloads, not in the declarations.
        db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "name": f"changed {i}"})) for i in range(0, 300, 2)])
        db.compact()
        expected = {f: scan_slugs(db, f) for f in FRAGS + ["changed"]}
    (d / "gin.bin").write_bytes(old)
    with DB(str(d)) as db:
        assert {f: like_slugs(db, f) for f in FRAGS + ["changed"]} == expected


def test_replayed_writes_rebuild_instead_of_loading(saved):
    d, _ = saved
    with DB(str(d)) as db:
        db.put("t/late", json.dumps({"_collection": "t", "name": "abc3 late"}))
        db.execute("UPDATE t SET name = 'upd abc3' WHERE name LIKE 'w1 %'")
        db.execute("DELETE FROM t WHERE name LIKE 'w2%'")
        db.remove("t/33")
        expected = {f: sorted(scan_slugs(db, f)) for f in FRAGS}
    for opener in (DB.open_read_only, DB.open_paged, DB):
        with opener(str(d)) as db:
            # The replay may place a rewritten node elsewhere among the members: the order
            # to keep is that of the reopened database's own scan.
            got = {f: like_slugs(db, f) for f in FRAGS}
            assert got == {f: scan_slugs(db, f) for f in FRAGS}
            assert {f: sorted(v) for f, v in got.items()} == expected


def test_replayed_alter_and_drop_table_rebuild(saved):
    d, _ = saved
    with DB(str(d)) as db:
        db.execute("CREATE TABLE u (title TEXT)")
        db.put("u/1", json.dumps({"_collection": "u", "title": "abc3 in u"}))
        db.execute("CREATE TABLE v (name TEXT)")
        db.execute("CREATE INDEX g ON v USING gin (name)")
        db.compact()
        # No node write in the log: only the table statements rewrite and remove nodes.
        db.execute("ALTER TABLE u RENAME COLUMN title TO name")
        db.execute("DROP TABLE t")
    with DB(str(d)) as db:
        assert like_slugs(db, "abc3") == []
        assert like_slugs(db, "abc3", "u") == ["u/1"]


@pytest.mark.parametrize("opener", ["open_read_only", "open_paged"])
@pytest.mark.parametrize("state", ["no gin.bin", "corrupt gin.bin", "replayed writes", "new declaration"])
def test_read_only_and_paged_opens_write_nothing(saved, opener, state):
    d, expected = saved
    if state == "no gin.bin":
        (d / "gin.bin").unlink()
    elif state == "corrupt gin.bin":
        (d / "gin.bin").write_bytes(b"QDGIN001\x05\x00")
    with DB(str(d)) as db:
        if state == "replayed writes":
            db.put("t/late", json.dumps({"_collection": "t", "name": "abc3 late"}))
        if state == "new declaration":
            db.execute("CREATE INDEX h ON t USING gin (other)")
        expected = {f: scan_slugs(db, f) for f in FRAGS}
    before = listing(d)
    with getattr(DB, opener)(str(d)) as db:
        assert {f: like_slugs(db, f) for f in FRAGS} == expected
    after = listing(d)
    if opener == "open_paged":
        # A paged open is writable: what it replays goes to the payload file, but it leaves
        # the index files alone.
        before = {k: v for k, v in before.items() if k.startswith(("gin.bin", "search.bin"))}
        after = {k: v for k, v in after.items() if k.startswith(("gin.bin", "search.bin"))}
    assert after == before


def test_dropped_gin_index_stays_dropped(saved):
    d, _ = saved
    with DB(str(d)) as db:
        db.execute("DROP INDEX ON t USING gin (name)")
    with DB(str(d)) as db:
        db.compact()
    assert gin_names(d) is None  # nothing left to write: no index came back from the old file


def test_checkpoint_writes_every_declared_index(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db, 50)
        db.execute("CREATE INDEX g ON t USING gin (name)")
        db.execute("CREATE INDEX g ON u USING gin (title, name)")
        db.put("u/1", json.dumps({"_collection": "u", "title": "abc3 title"}))
        db.compact()
    assert sorted(gin_names(d)) == ["name", "title"]
    with DB(str(d)) as db:
        assert [h.slug for h in db.query("SELECT * FROM u WHERE title LIKE '%abc3%'")] == ["u/1"]
        db.execute("DROP INDEX ON u USING gin (title)")
        db.compact()
    assert gin_names(d) == ["name"]


def test_paged_database_serves_like_from_the_index(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
    with DB.open_paged(str(d)) as pg:
        pg.execute("CREATE INDEX g ON t USING gin (name)")
        pg.put("t/new", json.dumps({"_collection": "t", "name": "abc3 new"}))
        pg.put("t/5", json.dumps({"_collection": "t", "name": "abc3 moved"}))
        pg.remove("t/3")
        for f in FRAGS:
            assert like_slugs(pg, f) == scan_slugs(pg, f)
        pg.compact()  # the writes move into the files, and gin.bin goes with them
        for f in FRAGS:
            assert like_slugs(pg, f) == scan_slugs(pg, f)
        expected = {f: scan_slugs(pg, f) for f in FRAGS}
    assert gin_names(d) == ["name"]
    with DB.open_paged(str(d)) as pg:
        assert {f: like_slugs(pg, f) for f in FRAGS} == expected


def test_failed_checkpoint_leaves_the_old_pair(saved):
    d, _ = saved
    before = listing(d)
    with DB(str(d)) as db:
        db.put("t/late", json.dumps({"_collection": "t", "name": "abc3 late"}))
        (d / "gin.bin.tmp").mkdir()  # holding something, the set cannot stage gin.bin
        (d / "gin.bin.tmp" / "inside").write_bytes(b"x")
        with pytest.raises(OSError):
            db.compact()
        expected = {f: scan_slugs(db, f) for f in FRAGS}
        assert {f: like_slugs(db, f) for f in FRAGS} == expected
    (d / "gin.bin.tmp" / "inside").unlink()
    (d / "gin.bin.tmp").rmdir()
    after = listing(d)
    for name in ("snapshot.json", "gin.bin"):
        assert after[name] == before[name]
    with DB(str(d)) as db:
        assert {f: like_slugs(db, f) for f in FRAGS} == expected


def test_first_write_after_gist_hands_its_fields_to_gin(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db, 50)
        db.execute("CREATE INDEX s ON t USING gist (name)")
        db.compact()
        assert gin_names(d) is None  # the signature map is written nowhere
        db.put("t/late", json.dumps({"_collection": "t", "name": "abc3 late"}))
        assert like_slugs(db, "abc3") == scan_slugs(db, "abc3")
        db.compact()
        assert gin_names(d) == ["name"]


SPACED = {"d/a": "paragraph", "d/b": "a graph of", "d/c": "graph"}


@pytest.mark.parametrize("method", [None, "gin", "gist"])
@pytest.mark.parametrize("where, want", [
    ("body LIKE '% %'", ["d/b"]),
    ("body LIKE '%graph %'", ["d/b"]),
    ("body LIKE '% graph%'", ["d/b"]),
    ("body ILIKE '%GRAPH %'", ["d/b"]),
    ("body NOT LIKE '% %'", ["d/a", "d/c"]),
    ("body LIKE '%graph%'", ["d/a", "d/b", "d/c"]),
])
def test_a_space_in_a_pattern_is_a_character(method, where, want):
    with DB() as db:
        for slug, body in SPACED.items():
            db.put(slug, json.dumps({"_collection": "d", "body": body}))
        if method:
            db.execute(f"CREATE INDEX g ON d USING {method} (body)")
        assert sorted(h.slug for h in db.query(f"SELECT * FROM d WHERE {where}")) == want
        stmt = db.prepare(f"SELECT * FROM d WHERE {where}")
        assert sorted(h.slug for h in db.query_prepared(stmt)) == want
        for slug in SPACED:
            db.link("d/c", slug, "t")
        # MATCH takes ILIKE, the same test here: every text is lower case.
        if "NOT" not in where:
            test = where.replace("body", "b.body").replace(" LIKE", " ILIKE")
            match = db.query(f"SELECT b._key AS k FROM MATCH (s:d)-[:t]->(b:d) WHERE {test}")
            assert sorted("d/" + json.loads(h.payload)["k"] for h in match) == want
        assert db.execute(f"DELETE FROM d WHERE {where}") == len(want)
        assert sorted(db.all_slugs()) == sorted(set(SPACED) - set(want))


WHOLE = {"d/a": "Joanna", "d/b": "paragraph", "d/c": "abc", "d/d": "graph db", "d/e": "ann", "d/f": "añb"}


# The pattern covers the whole text, `%` any run and `_` one character, with and without an
# index narrowing the candidates, on every road that reads a LIKE or ILIKE.
@pytest.mark.parametrize("method", [None, "gin", "gist"])
@pytest.mark.parametrize("where, want", [
    ("body LIKE 'ann'", ["d/e"]),
    ("body LIKE 'graph%'", ["d/d"]),
    ("body LIKE '%graph'", ["d/b"]),
    ("body LIKE 'a_c'", ["d/c"]),
    ("body LIKE 'a_b'", ["d/f"]),
    ("body LIKE '_oann_'", ["d/a"]),
    ("body LIKE 'par%ph'", ["d/b"]),
    ("body ILIKE 'ANN'", ["d/e"]),
    ("body ILIKE 'GRAPH%'", ["d/d"]),
    ("body ILIKE 'JO%A'", ["d/a"]),
    ("body NOT LIKE '%a%'", []),
])
def test_like_covers_the_whole_text_on_every_road(method, where, want):
    with DB() as db:
        for slug, body in WHOLE.items():
            db.put(slug, json.dumps({"_collection": "d", "body": body}))
        for slug in WHOLE:
            db.link("d/a", slug, "t")
        if method:
            db.execute(f"CREATE INDEX g ON d USING {method} (body)")
        sql = f"SELECT * FROM d WHERE {where}"
        assert sorted(h.slug for h in db.query(sql)) == want
        assert sorted(h.slug for h in db.query_prepared(db.prepare(sql))) == want
        db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _id AS id FROM d WHERE {where}")
        assert sorted(json.loads(h.payload)["id"] for h in db.query("SELECT * FROM v")) == want
        if "ILIKE" in where and "NOT" not in where:
            test = where.replace("body", "b.body")
            match = db.query(f"SELECT b._id AS k FROM MATCH (s:d {{_key: 'a'}})-[:t]->(b:d) WHERE {test}")
            assert sorted(json.loads(h.payload)["k"] for h in match) == want
            field, _, pattern = where.partition(" ILIKE ")
            case = db.query(f"SELECT _id, CASE WHEN {field} ILIKE {pattern} THEN 'y' ELSE 'n' END AS c FROM d")
            assert sorted(json.loads(h.payload)["_id"] for h in case if json.loads(h.payload)["c"] == "y") == want
        assert db.execute(f"UPDATE d SET hit = 1 WHERE {where}") == len(want)
        assert db.execute(f"DELETE FROM d WHERE {where}") == len(want)
        assert sorted(set(WHOLE) - set(db.all_slugs())) == want
