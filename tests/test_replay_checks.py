"""A logged record passes the same check its write makes: replay refuses what the write refuses."""
import json
import re
import struct
import zlib

import pytest

from quendal import DB
from conftest import rewrite_snapshot
from helpers import directory_bytes


def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def lstr(b):
    return struct.pack("<I", len(b)) + b


TAGS = {"put": 0, "remove": 1, "link_meta": 3, "create_table": 5, "create_index": 7, "put_vector": 6, "drop_table": 8,
        "drop_index": 9, "alter_table": 10, "update": 13, "unlink_where": 14, "update_edge": 15, "txn_begin": 11,
        "txn_end": 12}


def binary_record(kind, *fields):
    """A record in the binary form: its tag, then each text length-prefixed, a list as count and
    texts (or 32-bit floats), an integer as 8 bytes."""
    out = bytes([TAGS[kind]])
    for f in fields:
        if f is True:  # a put's mark: the payload as it was stored
            out += b"\x01"
        elif isinstance(f, list):
            items = [struct.pack("<f", x) if isinstance(x, float) else lstr(x.encode()) for x in f]
            out += struct.pack("<I", len(f)) + b"".join(items)
        elif isinstance(f, int):
            out += struct.pack("<q", f)
        else:
            out += lstr(f.encode())
    return out


NAMES = {"put": ("slug", "payload", "stored"), "create_table": ("collection", "schema_json"), "link_meta": ("from", "to", "edge_type", "meta"),
         "create_index": ("collection", "method", "fields", "name"), "remove": ("slug",),
         "put_vector": ("slug", "field", "data"), "drop_table": ("collection",),
         "drop_index": ("collection", "method", "field"), "alter_table": ("collection", "op_json"),
         "update": ("steps_json", "updates_json", "now_ms"), "unlink_where": ("from", "to", "edge_type", "props"),
         "update_edge": ("from", "to", "edge_type", "props", "sets"), "txn_begin": (), "txn_end": ()}
TABLE = "CREATE TABLE n (_key TEXT PRIMARY KEY, v INTEGER, t TEXT, g GEO, e VECTOR)"
# The step list of `UPDATE n`: the members of table n, by the hash of its name.
ALL_OF_N = '[{"Collection":9745224974844912069}]'


def update(field):
    return ("update", ALL_OF_N, json.dumps([[field, 2]]), 1)


def alter(**op):
    return ("alter_table", "n", json.dumps(op))


def added(name, primary=False):
    return alter(op="add_column", **{"def": {"name": name, "ty": "Text", "is_primary_key": primary,
                                         "is_timestamptz": False, "default_now": False, "default_uuid4": False,
                                         "default_uuid5": None, "generated": None}})


def json_record(kind, *fields):
    return json.dumps({"op": kind, **dict(zip(NAMES[kind], fields))}, separators=(",", ":")).encode()


# What each write refuses, and a word of its refusal. A declared INTEGER column takes no text
# and no fraction; an edge's attributes take no system member; an index declaration names a
# table a file name can hold and each field once, none empty and none over 108 bytes.
REFUSED = [
    (("put", "n/2", '{"_collection":"n","v":"text"}'), "v"),
    (("put", "n/3", '{"_collection":"n","v":2.5}'), "v"),
    (("link_meta", "n/1", "n/1", "r", '{"_from":"x"}'), "_from"),
    (("create_index", "a/b", "btree", ["v"]), "/"),
    (("create_index", "n", "btree", [""]), "empty"),
    (("create_index", "n", "btree", ["v", "v"]), "twice"),
    (("create_index", "n", "btree", ["f" * 109]), "108"),
    # UPDATE writes no system member and no nameless field.
    (update("_collection"), "_collection"),
    (update("_key"), "_key"),
    (update("_id"), "_id"),
    (update(""), "empty"),
    # ALTER TABLE leaves the system members' columns as they are; only _key is a PRIMARY KEY.
    (alter(op="rename_column", old_name="_key", new_name="k"), "_key"),
    (alter(op="rename_column", old_name="v", new_name="_id"), "_id"),
    (added("_id"), "_id"),
    (added("w", primary=True), "PRIMARY KEY"),
    # A vector goes into no column of another type, no system member, and a VECTOR column
    # takes no empty one.
    (("put_vector", "n/1", "v", [1.0]), "INTEGER"),
    (("put_vector", "n/1", "t", [1.0]), "TEXT"),
    (("put_vector", "n/1", "g", [1.0]), "GEO"),
    (("put_vector", "n/1", "_key", [1.0]), "_key"),
    (("put_vector", "n/1", "e", []), "Vector"),
    (("link_meta", "n/1", "n/1", "r", '{"_key":5}'), "must be a string"),
    # An edge update sets no member the system keeps or the edge's ends, each member once.
    (("update_edge", "n/1", "n/1", "r", "{}", '{"_to":"n/2"}'), "_to"),
    (("update_edge", "n/1", "n/1", "r", "{}", '{"_from":"n/2"}'), "_from"),
    (("update_edge", "n/1", "n/1", "r", "{}", '{"_id":"x"}'), "_id"),
    (("update_edge", "n/1", "n/1", "r", "{}", '{"_created_unix":1}'), "_created_unix"),
    (("update_edge", "n/1", "n/1", "r", "{}", '{"_key":"k"}'), "_key"),
    (("update_edge", "n/1", "n/1", "r", "{}", '{"a":1,"a":2}'), "twice"),
    (("update_edge", "n/1", "n/1", "", "{}", '{"a":1}'), "empty"),
    (("unlink_where", "n/1", "n/1", "r", '{"a":1,"a":2}'), "twice"),
    (("unlink_where", "", "n/1", "r", "{}"), "empty slug"),
    (("create_index", "n", "btree", []), "at least one field"),
    (("remove", ""), "empty slug"),
    # A view's definition is its CREATE's: a query CREATE refuses at parse no REFRESH could run.
    (("create_table", "vq", json.dumps({"collection": "vq", "fields": [], "indexes": {
        "hash": [], "range": [], "fulltext": [], "bm25": [], "spatial": []},
        "view_columns": True, "view_query": "SELEC nonsense"})), "SELEC"),
    # ... nor one whose columns, all named, include no id: no row of it could be stored.
    (("create_table", "vq", json.dumps({"collection": "vq", "fields": [], "indexes": {
        "hash": [], "range": [], "fulltext": [], "bm25": [], "spatial": []},
        "view_columns": True, "view_query": "SELECT v FROM n"})), "'id'"),
    # DROP ... IF EXISTS of nothing logs nothing: a drop of nothing was never written.
    (("drop_table", "zz"), "does not exist"),
    (("drop_table", "a/b"), "does not exist"),
    (("drop_index", "n", "btree", "v"), "does not exist"),
    (("drop_index", "a/b", "btree", "v"), "does not exist"),
]
IDS = ["text-in-integer", "fraction-in-integer", "edge-from-attribute", "table-with-slash", "empty-field",
       "field-twice", "long-field", "update-collection", "update-key", "update-id", "update-empty-name",
       "rename-key", "rename-to-id", "add-id", "add-primary-key", "vector-in-integer", "vector-in-text",
       "vector-in-geo", "vector-in-key", "empty-vector-in-vector-column", "edge-key-number", "edge-set-to",
       "edge-set-from", "edge-set-id", "edge-set-created", "edge-set-key", "edge-set-twice", "edge-update-no-type",
       "unlink-where-twice", "unlink-where-empty-from", "index-no-fields", "remove-empty-slug", "view-query-unparsed",
       "view-query-no-id", "drop-missing-table", "drop-table-slash", "drop-missing-index", "drop-index-slash"]

# The write each record stands for, where it is not a call taking the record's fields.
SQL = {
    "update-collection": "UPDATE n SET _collection = 2", "update-key": "UPDATE n SET _key = 2",
    "update-id": "UPDATE n SET _id = 2", "update-empty-name": 'UPDATE n SET "" = 2',
    "rename-key": "ALTER TABLE n RENAME COLUMN _key TO k", "rename-to-id": "ALTER TABLE n RENAME COLUMN v TO _id",
    "add-id": "ALTER TABLE n ADD COLUMN _id TEXT", "add-primary-key": "ALTER TABLE n ADD COLUMN w TEXT PRIMARY KEY",
    "index-no-fields": "CREATE INDEX ON n USING btree ()", "drop-missing-table": "DROP TABLE zz",
    "drop-table-slash": 'DROP TABLE "a/b"', "drop-missing-index": "DROP INDEX ON n USING btree (v)",
    "drop-index-slash": 'DROP INDEX ON "a/b" USING btree (v)',
    "view-query-unparsed": "CREATE MATERIALIZED VIEW vq AS SELEC nonsense",
    "view-query-no-id": "CREATE MATERIALIZED VIEW vq AS SELECT v FROM n",
}


def the_write(db, kind, *fields):
    if kind in ("put", "link_meta", "put_vector", "update_edge", "unlink_where", "remove"):
        getattr(db, kind)(*fields)
    else:
        collection, method, names = fields
        db.execute(f"CREATE INDEX ON \"{collection}\" USING {method} ({', '.join(repr(n).replace(chr(39), chr(34)) for n in names)})")


@pytest.mark.parametrize("record, word, case", [(r, w, i) for (r, w), i in zip(REFUSED, IDS)], ids=IDS)
def test_the_write_refuses_each_record(tmp_path, record, word, case):
    with DB(str(tmp_path / "db")) as db:
        db.execute(TABLE)
        db.put("n/1", '{"_collection":"n","v":1}')
        with pytest.raises(OSError):
            if case in SQL:
                db.execute(SQL[case])
            else:
                the_write(db, *record)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("record, word", REFUSED, ids=IDS)
def test_a_logged_record_the_write_refuses_fails_every_open_naming_it(tmp_path, opener, form, record, word):
    # Replay took all seven; after the 109-byte field every compact() failed ("file name too
    # long"), so no checkpoint could ever take the log again.
    d = tmp_path / "db"
    logged_table(d, form)
    assert_every_open_refuses(opener, d, form, record, word)


def logged_table(d, form, *statements):
    """Directory `d` logging in `form`: table n, its row n/1, then `statements`."""
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        db.execute(TABLE)
        db.put("n/1", '{"_collection":"n","v":1}')
        for sql in statements:
            db.execute(sql)


def assert_every_open_refuses(opener, d, form, record, word, before=()):
    """Appends the records `before` and `record` in the log's form, a put after them, and checks
    the open fails naming `record`'s byte and `word`, twice, changing no file."""
    log = d / "wal.log"
    encode = binary_record if form == "binary" else json_record
    log.write_bytes(log.read_bytes() + b"".join(frame(encode(*r)) for r in before))
    at = log.stat().st_size
    after = encode("put", "n/9", '{"_collection":"n","v":9}')
    log.write_bytes(log.read_bytes() + frame(encode(*record)) + frame(after))
    before = directory_bytes(d)
    for _ in range(2):
        with pytest.raises(OSError) as refused:
            opener(str(d))
        text = str(refused.value)
        assert re.match(rf"^quendal: `{re.escape(str(log))}` is damaged: the record at byte {at} cannot be applied \(",
                        text), text[:300]
        assert word in text, text[:300]
        assert directory_bytes(d) == before


PUT_7 = ("put", "n/7", '{"_collection":"n","v":7}')


HELD = "edge key 'e1' is held by the edge 'n/1' -[t]-> a slug with no node: link_meta would write these attributes onto it and make no edge to 'n/4'"


def key_e1_to(to):
    return ("link_meta", "n/1", to, "t", json.dumps({"_key": "e1", "to": to}))


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("checkpointed", [False, True], ids=["key-held-in-the-log", "key-held-in-the-checkpoint"])
def test_a_logged_link_meta_whose_key_an_edge_to_another_node_holds_fails_every_open(tmp_path, opener, form,
                                                                                    checkpointed):
    # Replay wrote the n/4 attributes onto the n/2 edge and made no edge to n/4, which the
    # write refuses.
    d = tmp_path / "db"
    logged_table(d, form)
    if checkpointed:
        with DB(str(d)) as db:
            db.link_meta(*key_e1_to("n/2")[1:])
            with pytest.raises(OSError, match=re.escape(HELD)):
                db.link_meta(*key_e1_to("n/4")[1:])
    before = () if checkpointed else [key_e1_to("n/2")]
    assert_every_open_refuses(opener, d, form, key_e1_to("n/4"), HELD, before)


def test_a_logged_link_meta_that_names_its_own_keyed_edge_still_replaces_its_attributes(tmp_path):
    d = tmp_path / "db"
    logged_table(d, "json")
    log = d / "wal.log"
    again = ("link_meta", "n/1", "n/2", "t", '{"_key":"e1","w":3}')
    log.write_bytes(log.read_bytes() + frame(json_record(*key_e1_to("n/2"))) + frame(json_record(*again)))
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(str(d)) as db:
            assert [e.meta_json for e in db.edges_from("n/1")] == ['{"_key":"e1","w":3}']


# Transaction markers no write logs: a unit begun inside an unfinished one (the replay dropped
# the first unit's writes without a word) and an end outside any unit (taken as nothing).
MARKERS = [
    ([("txn_begin",), PUT_7], ("txn_begin",), "a transaction's start inside an unfinished transaction"),
    ([PUT_7], ("txn_end",), "a transaction's end outside any transaction"),
    ([("txn_begin",), PUT_7, ("txn_end",)], ("txn_end",), "a transaction's end outside any transaction"),
]


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("before, record, word", MARKERS, ids=["nested-begin", "stray-end", "second-end"])
def test_a_transaction_marker_no_write_logs_fails_every_open_naming_it(tmp_path, opener, form, before, record, word):
    d = tmp_path / "db"
    logged_table(d, form)
    assert_every_open_refuses(opener, d, form, record, word, before)


# A logged index name the live CREATE INDEX refuses, after `CREATE INDEX i ON n USING btree (v)`:
# one naming another declaration, a second name of that one, a name no index takes.
@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("record, word", [
    (("create_index", "n", "btree", ["t"], "i"), "index 'i' already exists"),
    (("create_index", "n", "btree", ["v"], "j"), "would be a second name of the index 'i'"),
    (("create_index", "n", "btree", ["t"], "a/b"), "'/'"),
], ids=["name-taken", "second-name", "slash"])
def test_a_logged_index_name_the_statement_refuses_fails_every_open(tmp_path, opener, form, record, word):
    d = tmp_path / "db"
    logged_table(d, form, "CREATE INDEX i ON n USING btree (v)")
    assert_every_open_refuses(opener, d, form, record, word)


VIEW_V = "SELECT _key AS id, v FROM n"


def view_record(rows):
    return ("create_table", "vv", json.dumps({"collection": "vv", "fields": [], "indexes": {
        "hash": [], "range": [], "fulltext": [], "bm25": [], "spatial": []},
        "view_columns": True, "view_query": VIEW_V, "view_rows_listed": True, "view_rows": rows}))


USER_ROW = ("put", "vv/5", '{"_collection":"vv","id":"5","v":555}')

# Records no write logs, though each decodes, with the records before them: a stored payload is
# one the store stamped, and a view lists the rows it holds (a row of its own collection, there
# when the list is logged) or the rows its CREATE or REFRESH wrote. A user's put into the view's
# collection is neither: listed beside the row the view held (no REFRESH wrote that one again),
# alone with the held row left in the collection (a REFRESH removes it first), or after a record
# that listed the held rows.
NEVER_LOGGED = [
    ([], ("put", "n/9", '{"_collection":"n","v":9}', True), "_id"),
    ([], ("put", "n/9", '{"_collection":"n","v":9,"_id":"n/9"}', True), "_key"),
    ([], view_record(["1", "99"]), '"99"'),
    ([], view_record(["1", "n/1"]), '"n/1"'),
    ([USER_ROW], view_record(["1", "5"]), '"5"'),
    ([USER_ROW], view_record(["5"]), "'vv/1'"),
    ([USER_ROW, view_record(["1"])], view_record(["1", "5"]), '"5"'),
]


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("before, record, word", NEVER_LOGGED,
                         ids=["stored-without-system-members", "stored-without-key", "view-row-absent",
                              "view-row-of-another-table", "users-row-beside-held-rows", "users-row-held-row-left",
                              "users-row-after-a-relisting"])
def test_a_record_no_write_logs_fails_every_open_naming_it(tmp_path, opener, form, before, record, word):
    # All replayed silently: the row then had _key '9' to a lookup and none to SELECT _key,
    # and the view's REFRESH deleted a node the user stored at vv/99 or vv/5 (live, REFRESH
    # refuses the collection's foreign node).
    d = tmp_path / "db"
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        db.put("n/1", '{"_collection":"n","v":1}')
        db.execute(f"CREATE MATERIALIZED VIEW vv AS {VIEW_V}")
    encode = binary_record if form == "binary" else json_record
    log = d / "wal.log"
    log.write_bytes(log.read_bytes() + b"".join(frame(encode(*r)) for r in before))
    assert_every_open_refuses(opener, d, form, record, word)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_view_whose_rows_were_removed_and_created_again_reopens(tmp_path, opener):
    # The definition logged by the second CREATE carries the rows the view holds then, not
    # those of its first list, one of which the remove took away.
    d = str(tmp_path / "db")
    with DB(d) as db:
        for k in (1, 2):
            db.put(f"n/{k}", json.dumps({"_collection": "n", "v": k}))
        db.execute(f"CREATE MATERIALIZED VIEW vv AS {VIEW_V}")
        db.remove("vv/1")
        db.execute(f"CREATE MATERIALIZED VIEW vv AS {VIEW_V} WHERE v > 1")
    if opener is not DB:
        with DB(d) as db:
            db.compact()
    with opener(d) as db:
        assert [json.loads(h.payload)["id"] for h in db.query("SELECT id FROM vv ORDER BY id")] == ["2"]


def test_a_view_without_an_id_column_is_refused_over_no_rows_too(tmp_path):
    # Its record would be refused at the next open; over no rows CREATE took it.
    with DB(str(tmp_path / "db")) as db:
        for sql in ("CREATE MATERIALIZED VIEW e AS SELECT v FROM empty",
                    "CREATE MATERIALIZED VIEW e AS SELECT COUNT(*) AS c FROM empty",
                    "CREATE MATERIALIZED VIEW e AS SELECT a.v AS w FROM MATCH (a:empty)"):
            with pytest.raises(OSError, match="projection must include an 'id'"):
                db.execute(sql)
        db.execute("CREATE MATERIALIZED VIEW e AS SELECT _key AS id, v FROM empty")
        db.execute("CREATE MATERIALIZED VIEW f AS SELECT * FROM empty")
    DB(str(tmp_path / "db")).close()


PUT_9 = ("put", "n/9", '{"_collection":"n","v":9}')
VECTOR_9 = ("put_vector", "n/1", "e", [1.0, 2.0])

# Records that carry more than their kind holds: bytes past the record's end in the binary
# form, a member no record of the kind has or a member of the wrong JSON kind in the JSON form.
UNREADABLE = [
    ("binary", binary_record(*VECTOR_9) + struct.pack("<f", 9.0)),
    ("binary", binary_record(*VECTOR_9) + b"junk"),
    ("binary", binary_record("remove", "n/1") + b"\x00"),
    ("binary", binary_record(*PUT_9) + b"\x02"),
    ("binary", binary_record(*PUT_9, True) + b"\x02\x02"),
    ("binary", binary_record("create_index", "n", "btree", ["v"]) + b"\x01"),
    ("json", json.dumps({"op": "remove", "slug": "n/1", "cascade": False}).encode()),
    ("json", json.dumps({"op": "put", "slug": "n/9", "payload": PUT_9[2], "zzz": 1}).encode()),
    ("json", json.dumps({"op": "put_vector", "slug": "n/1", "field": "e", "data": [1.0, 2.0], "in_place": True}).encode()),
    ("json", json.dumps({"op": "put", "slug": "n/9", "payload": PUT_9[2], "stored": "yes"}).encode()),
    ("json", json.dumps({"op": "put", "slug": "n/9", "payload": PUT_9[2], "stored": 1}).encode()),
    ("json", json.dumps({"op": "put", "slug": "n/9", "payload": PUT_9[2], "in_place": True}).encode()),
    ("json", json.dumps({"op": "txn_begin", "id": 1}).encode()),
]


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form, payload", UNREADABLE, ids=[
    "vector-and-a-float", "vector-and-junk", "remove-and-a-byte", "put-in-place-not-stored", "put-two-marks-and-one-more",
    "index-and-a-byte", "remove-with-cascade", "put-with-zzz", "vector-with-in-place", "stored-as-text", "stored-as-number",
    "in-place-not-stored", "marker-with-id"])
def test_a_record_with_more_than_its_kind_holds_fails_every_open_naming_its_frame(tmp_path, opener, form, payload):
    # Each was taken with the extra ignored (the JSON remove with "cascade" removed n/1, "yes"
    # read as stored), while a record cut short was refused.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        db.put("n/1", '{"_collection":"n","v":1}')
        db.put_vector("n/1", "e", [1.0, 2.0])
    log = d / "wal.log"
    at = log.stat().st_size
    encode = binary_record if form == "binary" else json_record
    log.write_bytes(log.read_bytes() + frame(payload) + frame(encode(*PUT_9)))
    before = directory_bytes(d)
    with pytest.raises(OSError) as refused:
        opener(str(d))
    assert re.match(rf"^quendal: `{re.escape(str(log))}` is damaged: the frame at byte {at} passes its check but "
                    "does not decode", str(refused.value)), str(refused.value)[:300]
    assert directory_bytes(d) == before


def log_vector(d, component):
    log = d / "wal.log"
    log.write_bytes(log.read_bytes() + frame(json_record("put_vector", "n/1", "e", [component, 1.0])))
    return log


def snapshot_vector(d, component):
    with DB(str(d)) as db:
        db.compact()
    rewrite_snapshot(d, lambda root: root["vectors"][0].update(data=[component, 1.0]))
    return d / "snapshot.json"


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("component", [1e-300, -1e-50, 1e39])
@pytest.mark.parametrize("damage", [log_vector, snapshot_vector], ids=["log", "snapshot"])
def test_a_stored_vector_component_put_vector_refuses_fails_every_open_naming_the_file(tmp_path, opener, component, damage):
    # 1e-300 opened everywhere as 0.0, changing what a nearest query ranks first.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("SET WAL_FORMAT = json")
        db.put("n/1", '{"_collection":"n","v":1}')
        db.put_vector("n/1", "e", [1.0, 1.0])
        with pytest.raises(OSError, match="32-bit float"):
            db.put_vector("n/1", "e", [component, 1.0])
    damaged = damage(d, component)
    before = directory_bytes(d)
    with pytest.raises(OSError) as refused:
        opener(str(d))
    text = str(refused.value)
    word = "passes its check but does not decode" if damage is log_vector else \
        f"vector component {json.dumps(component)} does not fit a 32-bit float"
    assert f"`{damaged}`" in text and word in text, text[:300]
    assert directory_bytes(d) == before
