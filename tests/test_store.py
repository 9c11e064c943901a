import json
import random
import re

import pytest

from quendal import DB

from helpers import bulk_put

SYSTEM = {"_id", "_key", "_created_unix", "_updated_unix"}


def test_put_stamps_system_fields(db, doc):
    db.put("students/ali", '{"_collection":"students","name":"Ali"}')
    d = doc("students/ali")
    assert {k: d[k] for k in ("_collection", "name", "_id", "_key")} == {
        "_collection": "students", "name": "Ali", "_id": "students/ali", "_key": "ali",
    }
    assert isinstance(d["_created_unix"], int) and isinstance(d["_updated_unix"], int)
    assert d["_created_unix"] == d["_updated_unix"] > 0
    assert db.contains("students/ali")
    assert db.collection_names() == ["students"]


@pytest.mark.parametrize(
    "slug, payload, expected",
    [
        # a slug without "/" is its own key
        ("plain", '{"_collection":"c"}', {"_id": "plain", "_key": "plain"}),
        # only the first "/" splits
        ("a/b/c", '{"_collection":"a"}', {"_id": "a/b/c", "_key": "b/c"}),
        # the payload's own _id and _key, the slug and its key, stay
        ("s/1", '{"_collection":"s","_id":"s/1","_key":"1"}', {"_id": "s/1", "_key": "1"}),
        # white space before the colon still names the member
        ("s/2", '{"_collection":"s", "_id" : "s/2" }', {"_id": "s/2", "_key": "2"}),
        # a nested _id belongs to the child, not the node
        ("s/3", '{"_collection":"s","child":{"_id":"c1","_key":"ck"}}',
         {"_id": "s/3", "_key": "3", "child": {"_id": "c1", "_key": "ck"}}),
        # member text inside a string value is never read as a member
        ("s/4", '{"_collection":"s","note":"\\"_id\\":\\"x\\",\\"_key\\":\\"y\\""}',
         {"_id": "s/4", "_key": "4", "note": '"_id":"x","_key":"y"'}),
        # nested arrays holding objects with system names
        ("s/5", '{"_collection":"s","l":[{"_id":1},[{"_key":2}]]}',
         {"_id": "s/5", "_key": "5", "l": [{"_id": 1}, [{"_key": 2}]]}),
        # slugs with characters that need escaping in JSON
        ('q/"x"\\', '{"_collection":"q"}', {"_id": 'q/"x"\\', "_key": '"x"\\'}),
        ("\u00e9/\u4e2d", '{}', {"_id": "\u00e9/\u4e2d", "_key": "\u4e2d"}),
        # an empty object gains every system field
        ("e/1", "{}", {"_id": "e/1", "_key": "1"}),
        # member names written with escapes are the members they decode to
        ("s/6", '{"\\u005fid":"s\\/6","n":1e2,"t":"\\u00e9"}', {"_id": "s/6", "_key": "6", "n": 100.0, "t": "\u00e9"}),
        ("s/7", '{"_k\\u0065y":"7","deep":' + "[" * 120 + "]" * 120 + "}", {"_id": "s/7", "_key": "7"}),
    ],
)
def test_put_system_field_rules(db, doc, slug, payload, expected):
    db.put(slug, payload)
    d = doc(slug)
    for k, v in expected.items():
        assert d[k] == v
    assert SYSTEM <= d.keys()


def test_payload_own_created_kept_and_updated_replaced(db, doc):
    db.put("a/1", '{"_collection":"a","_created_unix":5,"_updated_unix":6}')
    d = doc("a/1")
    assert d["_created_unix"] == 5
    assert d["_updated_unix"] != 6


def test_stored_text_keeps_the_caller_bytes(db):
    text = '{ "_collection" : "a",  "n": 1.50, "s": "x y" }'
    db.put("a/1", text)
    got = db.get("a/1")
    assert got.startswith('{ "_collection" : "a",  "n": 1.50, "s": "x y" ')
    assert got.endswith("}")
    assert json.loads(got)["n"] == 1.5


def test_a_system_member_given_twice_is_refused(db, doc):
    with pytest.raises(OSError, match='member "_updated_unix" is given twice'):
        db.put("a/1", '{"_collection":"a","_updated_unix":1,"_updated_unix":2}')
    assert doc("a/1") is None


LONG = " ".join(["alpha", "beta", "gamma"] * 400)


@pytest.mark.parametrize("rest, key", [
    # the same name after a long string value: the later one is the member
    (f'"body":"{LONG}","_key":"b"', "b"),
    (f'"body":"{LONG}x","_key":"b","n":1', "b"),
    (f'"body":"{LONG}","\\u005fkey":"c"', "c"),
    (f'"body":"{LONG} \\" {LONG}","_key":"d"', "d"),
    (f'"body":"{LONG}","other":"{LONG}","_key":"e"', "e"),
    # member text inside the long value names nothing
    (f'"body":"{LONG} \\"_key\\":\\"z\\" {LONG}"', "a"),
    (f'"body":"{LONG}_key{LONG}"', "a"),
    (f'"body":"{LONG}"', "a"),
], ids=["again", "again-odd-length", "escaped-name", "escaped-quote", "two-long-values", "inside-the-value",
        "name-bytes-in-the-value", "once"])
def test_a_row_reads_the_last_of_equal_names_past_a_long_value(db, rest, key):
    # A repeated _key other than the slug's is refused wherever it stands: the first "a" of
    # c/b is found past the long values.
    payload = f'{{"_collection":"c","_key":"a",{rest}}}'
    if key != "a":
        with pytest.raises(OSError, match='_key "a" is not the key of slug'):
            db.put(f"c/{key}", payload)
        assert db.all_slugs() == []
        payload = payload.replace('"_key":"a"', f'"_key":"{key}"', 1)
        # Right in both places, the key is still given twice.
        if payload.count(f'"_key":"{key}"') + payload.count('"\\u005fkey"') == 2:
            with pytest.raises(OSError, match='member "_key" is given twice'):
                db.put(f"c/{key}", payload)
            return
    db.put(f"c/{key}", payload)
    assert [h.payload for h in db.query("SELECT _key FROM c")] == [f'{{"_key":"{key}"}}']
    assert json.loads(db.get(f"c/{key}"))["_key"] == key


@pytest.mark.parametrize("slug, payload", [
    ("t/a", '{"_key":"zz"}'),
    ("t/a", '{"_key":5}'),
    ("t/a", '{"_key":null}'),
    ("t/a", '{"_key":"t/a"}'),
    ("plain", '{"_key":"lain"}'),
    # the last of two equal names is the member; an escaped name is the member it decodes to
    ("t/a", '{"_key":"a","_key":"zz"}'),
    # any occurrence other than the slug's key, not only the last
    ("t/h2", '{"_collection":"t","_key":"zz","_key":"h2"}'),
    ("t/h2", '{"_key":"zz","x":1,"_key":"h2"}'),
    ("t/h2", '{"_k\\u0065y":"zz","_key":"h2"}'),
    ("t/a", '{"_k\\u0065y":"zz"}'),
    ("t/a", '{"_key":"a\\u0000"}'),
])
def test_a_payload_key_other_than_the_slugs_is_refused(db, slug, payload):
    # A node has one key on every road, its slug's: `put('t/a', {"_key": "zz"})` showed "zz" to
    # a plain SELECT and "a" to a MATCH.
    db.put("t/b", '{"_collection":"t"}')
    with pytest.raises(OSError, match="is not the key of slug"):
        db.put(slug, payload)
    with pytest.raises(OSError, match=r"pairs\[1\].*is not the key of slug"):
        db.put_many([("t/c", '{"_collection":"t"}'), (slug, payload)])
    assert db.get(slug) is None
    # The batch goes whole, the pair before the refused one with it.
    assert [h.payload for h in db.query("SELECT _key FROM t")] == ['{"_key":"b"}']


@pytest.mark.parametrize("payload, first", [
    ('{"_collection":"","_collection":"t"}', '""'),
    ('{"_collection":"q/x","_collection":"t"}', '"q/x"'),
    ('{"_collection":5,"_collection":"t"}', "5"),
    ('{"_collection":"u","x":1,"_collection":"t"}', '"u"'),
])
@pytest.mark.parametrize("write", [
    lambda db, p: db.put("t/a", p),
    lambda db, p: db.put_many([("t/a", p)]),
    lambda db, p: bulk_put(db, "t/a", p),
], ids=["put", "put_many", "bulk"])
def test_a_payload_naming_two_collections_is_refused(db, write, payload, first):
    # Every road reads the last _collection; a reader of the text taking the first saw a
    # collection the node is not in, or a name no put takes alone ("", "q/x").
    with pytest.raises(OSError, match=f'_collection is given twice, as {re.escape(first)} and as "t": '):
        write(db, payload)
    assert db.all_slugs() == []
    # One name written twice is a member named twice all the same.
    with pytest.raises(OSError, match='member "_collection" is given twice'):
        write(db, '{"_collection":"t","_collection":"\\u0074"}')
    write(db, '{"_collection":"\\u0074"}')
    assert [h.slug for h in db.query("SELECT _key FROM t")] == ["t/a"]


def renamed_t(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    db.execute("ALTER TABLE t RENAME TO u")  # its rows keep the slugs t/a, t/b, t/c


@pytest.mark.parametrize("slug, held", [("u/a", "t/a"), ("x/b", "t/b"), ("u/c", "t/c"), ("x/c", "t/c")])
@pytest.mark.parametrize("road", ["put", "put_many", "reopened"])
def test_a_put_of_a_second_row_of_one_key_into_a_table_is_refused(tmp_path, road, slug, held):
    # After a rename u held t/a, and put("u/a", {_collection: u}) gave u two rows keyed a.
    db = DB(str(tmp_path / "d")) if road == "reopened" else DB()
    renamed_t(db)
    if road == "reopened":
        db.close()
        db = DB(str(tmp_path / "d"))
    payload = json.dumps({"_collection": "u", "n": 20})
    message = f'table "u" already holds a row keyed "{slug[2:]}" \\("{held}"\\)'
    with pytest.raises(OSError, match=message):
        db.put(slug, payload) if road != "put_many" else db.put_many([("u/z", payload), (slug, payload)])
    assert db.get(slug) is None
    assert [json.loads(h.payload)["n"] for h in db.query(f"SELECT n FROM u WHERE _key = '{slug[2:]}'")] == [
        {"a": 1, "b": 2, "c": 3}[slug[2:]]]
    db.put(held, payload)  # the row's own slug is an overwrite
    db.put("u/d", payload)  # and a key the table does not hold is a new row
    assert sorted(json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM u")) == ["a", "b", "c", "d"]
    db.close()


def test_a_put_under_another_prefix_than_its_table_meets_the_tables_row_of_that_key(db):
    db.put("t/b", '{"_collection":"u"}')
    with pytest.raises(OSError, match=r'already holds a row keyed "b" \("t/b"\)'):
        db.put_many([("x/b", '{"_collection":"u"}')])
    db.put("x/b", '{"_collection":"y"}')  # another table's row keyed b is no clash
    assert sorted(db.all_slugs()) == ["t/b", "x/b"]


def test_overwrite_keeps_created_and_moves_collection(db, doc):
    db.put("n/1", '{"_collection":"old","v":1}')
    first = doc("n/1")
    db.put("n/1", '{"_collection":"new","v":2}')
    second = doc("n/1")
    assert second["v"] == 2
    assert second["_created_unix"] == first["_created_unix"]
    assert second["_updated_unix"] >= first["_updated_unix"]
    assert db.node_count() == 1
    assert db.collection_names() == ["new"]


def test_scan_order_follows_puts_re_puts_moves_and_removals(db):
    # A re-put leaves its place and joins its (possibly new) collection at the end; a
    # removal leaves. Thousands of random steps cross the member lists' compaction.
    rng = random.Random(11)
    lists = {"a": [], "b": []}
    where, steps = {}, {}

    def wrote(slug, coll, step):
        steps[slug] = step
        if slug in where:
            lists[where[slug]].remove(slug)
        lists[coll].append(slug)
        where[slug] = coll

    def gone(slug):
        if slug in where:
            lists[where.pop(slug)].remove(slug)

    for step in range(6000):
        k, coll, r = f"k{rng.randrange(300)}", rng.choice("ab"), rng.random()
        if r < 0.15:
            slug = rng.choice(sorted(where)) if where and r < 0.1 else f"n/{k}"
            db.remove(slug)
            gone(slug)
        elif r < 0.16:
            old = [x for x in lists[coll] if steps[x] < step - 500]
            assert db.execute(f"DELETE FROM {coll} WHERE step < $1", [step - 500]) == len(old)
            for slug in old:
                gone(slug)
        elif r < 0.6:
            db.put(f"n/{k}", json.dumps({"_collection": coll, "step": step}))
            wrote(f"n/{k}", coll, step)
        else:  # keys of their own: a table keeps one row per key, and n/k may be in it
            db.execute(f"INSERT INTO {coll} (_key, step) VALUES ($1, $2)", ["i" + k, step])
            wrote(f"{coll}/i{k}", coll, step)
        if step % 500 == 0 or step == 5999:
            for c in "ab":
                assert [json.loads(h.payload)["_id"] for h in db.query(f"SELECT * FROM {c}")] == lists[c]
    assert db.node_count() == len(where)


def test_overwrite_carries_the_top_level_created_not_a_nested_one(db, doc):
    db.put("a/1", '{"_created_unix":100,"child":{"_created_unix":1}}')
    db.put("a/1", '{"child":{"_created_unix":1}}')
    d = doc("a/1")
    assert d["_created_unix"] == 100
    assert d["child"] == {"_created_unix": 1}


@pytest.mark.parametrize(
    "payload, names",
    [
        ('{"_collection":"plain"}', ["plain"]),
        ('{"_collection":"caf\u00e9"}', ["caf\u00e9"]),
        ('{"\\u005fcollection":"caf\\u00e9"}', ["caf\u00e9"]),
        ('{"_collection":"say \\"hi\\""}', ['say "hi"']),
        # two names are refused (test_a_payload_naming_two_collections_is_refused), one twice is one
        ('{"child":{"_collection":"nested"}}', []),
    ],
)
def test_collection_name_forms(db, payload, names):
    db.put("n/1", payload)
    assert db.collection_names() == names


def test_payload_without_collection_joins_none(db):
    db.put("loose/1", '{"x":1}')
    assert db.node_count() == 1
    assert db.collection_names() == []


COLLECTION_NAME = "_collection must be a non-empty string: a node joins a collection by its name"


@pytest.mark.parametrize("payload", [
    '{"_collection":5}', '{"_collection":""}', '{"_collection":null}', '{"_collection":["a"]}',
    '{"_collection":"first","_collection":null}', '{"_collection" : {"a": 1}}', '{"\\u005fcollection":""}',
])
@pytest.mark.parametrize("write", [
    lambda db, p: db.put("p/1", p),
    lambda db, p: db.put_many([("p/2", '{"_collection":"p"}'), ("p/1", p)]),
], ids=["put", "put_many"])
def test_a_collection_that_is_no_name_is_refused(tmp_path, payload, write):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put("p/1", '{"_collection":"p","v":1}')
        before = db.get("p/1")
        with pytest.raises(OSError) as e:
            write(db, payload)
        assert str(e.value).endswith(COLLECTION_NAME)
        assert db.get("p/1") == before and db.collection_names() == ["p"]
    with DB(d) as db:
        assert db.get("p/1") == before


@pytest.mark.parametrize(
    "payload, message",
    [
        ("{", "EOF while parsing an object at line 1 column 1"),
        ("[1,2]", "payload must be a JSON object"),
        ('"text"', "payload must be a JSON object"),
        ("42", "payload must be a JSON object"),
        ("null", "payload must be a JSON object"),
    ],
)
def test_put_errors(db, payload, message):
    with pytest.raises(OSError) as info:
        db.put("bad/1", payload)
    assert str(info.value) == message
    assert info.value.args == (message,)
    assert info.value.errno is None
    assert not db.contains("bad/1")
    assert db.get("bad/1") is None


@pytest.mark.parametrize("payload", ["[]", '{"_collection":"b","v":', '{"_collection":"b","v":2,}', "nul"])
def test_failed_put_leaves_existing_node(db, doc, payload):
    db.put("a/1", '{"_collection":"a","v":1}')
    before = db.get("a/1")
    with pytest.raises(OSError):
        db.put("a/1", payload)
    assert db.get("a/1") == before
    assert doc("a/1")["v"] == 1
    assert db.collection_names() == ["a"]
    assert db.node_count() == 1


EMPTY_SLUG = "empty slug: a node is stored under a slug of at least one character"


@pytest.mark.parametrize("write, pair", [
    (lambda db: db.put("", '{"_collection":"a","v":2}'), ""),
    # put_many names the pair it refuses and writes none after it (those before it stay).
    (lambda db: db.put_many([("", '{"_collection":"a","v":2}'), ("a/2", '{"_collection":"a","v":2}')]),
     "pairs[0] (''): "),
    (lambda db: db.put_many([("", "{}")]), "pairs[0] (''): "),
], ids=["put", "put_many", "put_many_alone"])
def test_the_empty_slug_is_refused_changing_nothing(tmp_path, write, pair):
    # A checkpoint keeps an empty slug for an edge end that was never stored: a node stored
    # under it made every call of a paged open of the checkpoint fail.
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put("a/1", '{"_collection":"a","v":1}')
        before = db.all_slugs(), db.get("a/1"), db.query("SELECT COUNT(*) AS c FROM a")[0].payload
        with pytest.raises(OSError, match=f"^{re.escape(pair)}{EMPTY_SLUG}$"):
            write(db)
        assert (db.all_slugs(), db.get("a/1"), db.query("SELECT COUNT(*) AS c FROM a")[0].payload) == before
        db.compact()
    with DB.open_paged(d) as pg:
        assert (pg.all_slugs(), pg.get("a/1"), pg.query("SELECT COUNT(*) AS c FROM a")[0].payload) == before


EMPTY_KEY = "_key must not be empty: a row is stored under a key of at least one character"


@pytest.mark.parametrize("write, pair", [
    (lambda db, slug, payload: db.put(slug, payload), ""),
    (lambda db, slug, payload: db.put_many([(slug, payload), ("x/2", '{"_collection":"x","n":2}')]), "pairs[0] ('{}'): "),
    (bulk_put, ""),
], ids=["put", "put_many", "bulk"])
@pytest.mark.parametrize("slug, payload", [
    ("x/", '{"_collection":"x","n":1}'),
    ("t/", '{"_key":""}'),
    ("/", "{}"),
])
def test_a_slug_with_an_empty_key_is_refused_as_insert_refuses_it(tmp_path, write, pair, slug, payload):
    # No statement can name the row of an empty key: INSERT refuses that key with these words.
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE x (_key TEXT PRIMARY KEY, n INTEGER)")
        with pytest.raises(OSError, match=f"^invalid value: {EMPTY_KEY}$"):
            db.execute("INSERT INTO x (_key, n) VALUES ('', 1)")
        with pytest.raises(OSError, match=f"^{re.escape(pair.format(slug))}slug '{re.escape(slug)}': {EMPTY_KEY}$"):
            write(db, slug, payload)
        assert db.all_slugs() == []
    with DB(d) as db:
        assert db.all_slugs() == []


def test_get_and_contains_of_unknown_keys(db):
    assert db.get("nope") is None
    assert db.contains("nope") is False
    db.put("a/1", "{}")
    assert db.contains("a/1") is True


def test_remove(db):
    db.put("a/1", '{"_collection":"a"}')
    db.put("a/2", '{"_collection":"a"}')
    db.link("a/1", "a/2", "t")
    db.link("a/2", "a/1", "t")
    assert db.remove("a/1") is None
    assert db.get("a/1") is None and not db.contains("a/1")
    assert db.edge_count() == 0
    assert db.edges_from("a/2") == [] and db.edges_to("a/2") == []
    assert db.remove("never/stored") is None
    db.remove("a/2")
    assert db.collection_names() == []
    # a removed slug can be stored again
    db.put("a/1", '{"_collection":"a"}')
    assert db.contains("a/1")


def test_remove_self_loop(db):
    db.put("a/1", "{}")
    db.link("a/1", "a/1", "self")
    db.remove("a/1")
    assert db.edge_count() == 0
    assert db.edges_to("a/1") == []


# ---- put_many ----


def test_put_many_stores_all_with_one_time(db, doc):
    pairs = [(f"p/{i}", '{"_collection":"p"}') for i in range(500)]
    assert db.put_many(pairs) == 500
    times = {(doc(k)["_created_unix"], doc(k)["_updated_unix"]) for k, _ in pairs}
    assert len(times) == 1
    assert db.node_count() == 500


def test_put_many_accepts_any_sequence_of_tuples(db):
    class Pair(tuple):
        pass

    assert db.put_many((Pair(("a/1", "{}")), ("a/2", "{}"))) == 2
    assert db.put_many([]) == 0
    assert db.node_count() == 2


@pytest.mark.parametrize("bad, message", [
    ("[]", "payload must be a JSON object"),
    ('{"k": }', "expected value at line 1 column 7"),
])
def test_put_many_stops_at_the_first_bad_pair(db, bad, message):
    pairs = [("m/1", "{}"), ("m/2", "{}"), ("m/3", bad), ("m/4", "{}")]
    # The failing pair is named by its place and its slug, and the batch leaves nothing.
    with pytest.raises(OSError, match=re.escape(f"pairs[2] ('m/3'): {message}") + "$"):
        db.put_many(pairs)
    assert not any(db.contains(f"m/{i}") for i in range(1, 5))


@pytest.mark.parametrize(
    "pairs, message",
    [
        ("ab", "argument 'pairs': a str is not accepted as a list"),
        (5, "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
        ({"a/1": "{}"}, "argument 'pairs': 'dict' object cannot be converted to 'Sequence'"),
        ([("a/1", "{}", "x")], "argument 'pairs': expected tuple of length 2, but got tuple of length 3"),
        ([["a/1", "{}"]], "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
        ([("a/1", b"{}")], "argument 'pairs': 'bytes' object cannot be converted to 'PyString'"),
    ],
)
def test_put_many_argument_errors_store_nothing(db, pairs, message):
    with pytest.raises(TypeError) as info:
        db.put_many([("ok/1", "{}")] + pairs if isinstance(pairs, list) else pairs)
    assert str(info.value) == message
    assert db.node_count() == 0


# ---- bulk scopes ----


NESTED_BULK = "begin_bulk() inside an active bulk scope (nested bulk scopes not supported)"
LONE_END_BULK = "end_bulk() without an active bulk scope"


def test_bulk_scope_writes_are_visible_at_once(db):
    db.begin_bulk()
    db.put("b/1", "{}")
    db.link("b/1", "b/2", "t")
    assert db.contains("b/1") and db.edge_count() == 1
    assert db.end_bulk() is None
    db.put("b/2", "{}")
    assert db.node_count() == 2


@pytest.mark.parametrize("road", ["memory", "path"])
def test_bulk_scopes_do_not_nest(tmp_path, road):
    # A second begin_bulk() was taken silently, so the inner end_bulk() ended the caller's
    # scope, and an end_bulk() without a scope was taken too.
    db = DB() if road == "memory" else DB(tmp_path / "db")

    def refused(call, message):
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value) == message

    refused(db.end_bulk, LONE_END_BULK)
    db.begin_bulk()
    db.put("b/1", "{}")
    refused(db.begin_bulk, NESTED_BULK)
    db.put_many([("b/2", "{}")])  # a batch inside the scope leaves it open
    db.put("b/3", "{}")
    assert db.end_bulk() is None
    refused(db.end_bulk, LONE_END_BULK)
    db.begin_bulk()  # a new scope once the last has ended
    db.end_bulk()
    assert db.all_slugs() == ["b/1", "b/2", "b/3"]
    db.close()
    if road == "path":
        with DB(tmp_path / "db") as again:
            assert again.all_slugs() == ["b/1", "b/2", "b/3"]


def test_bulk_scope_with_batches_inside(db):
    db.begin_bulk()
    db.put_many([("a/1", "{}")])
    db.link_many([("a/1", "a/2", "t")])
    db.put("a/2", "{}")
    db.end_bulk()
    assert db.node_count() == 2 and db.edge_count() == 1
