"""A logged record passes the same check its write makes: replay refuses what the write refuses."""
import json
import re
import struct
import zlib

import pytest

from quendal import DB
from helpers import directory_bytes


def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def lstr(b):
    return struct.pack("<I", len(b)) + b


def binary_record(kind, *fields):
    """A record in the binary form: its tag, then each text length-prefixed, a list as count and texts."""
    tag = {"put": 0, "link_meta": 3, "create_index": 7}[kind]
    out = bytes([tag])
    for f in fields:
        if isinstance(f, list):
            out += struct.pack("<I", len(f)) + b"".join(lstr(x.encode()) for x in f)
        else:
            out += lstr(f.encode())
    return out


NAMES = {"put": ("slug", "payload"), "link_meta": ("from", "to", "edge_type", "meta"),
         "create_index": ("collection", "method", "fields")}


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
]
IDS = ["text-in-integer", "fraction-in-integer", "edge-from-attribute", "table-with-slash", "empty-field",
       "field-twice", "long-field"]


def the_write(db, kind, *fields):
    if kind == "put":
        db.put(*fields)
    elif kind == "link_meta":
        db.link_meta(*fields)
    else:
        collection, method, names = fields
        db.execute(f"CREATE INDEX ON \"{collection}\" USING {method} ({', '.join(repr(n).replace(chr(39), chr(34)) for n in names)})")


@pytest.mark.parametrize("record, word", REFUSED, ids=IDS)
def test_the_write_refuses_each_record(tmp_path, record, word):
    with DB(str(tmp_path / "db")) as db:
        db.execute("CREATE TABLE n (_key TEXT PRIMARY KEY, v INTEGER)")
        db.put("n/1", '{"_collection":"n","v":1}')
        with pytest.raises(OSError):
            the_write(db, *record)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("record, word", REFUSED, ids=IDS)
def test_a_logged_record_the_write_refuses_fails_every_open_naming_it(tmp_path, opener, form, record, word):
    # Replay took all seven; after the 109-byte field every compact() failed ("file name too
    # long"), so no checkpoint could ever take the log again.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        db.execute("CREATE TABLE n (_key TEXT PRIMARY KEY, v INTEGER)")
        db.put("n/1", '{"_collection":"n","v":1}')
    log = d / "wal.log"
    at = log.stat().st_size
    encode = binary_record if form == "binary" else json_record
    after = encode("put", "n/9", '{"_collection":"n","v":9}')
    log.write_bytes(log.read_bytes() + frame(encode(*record)) + frame(after))
    before = directory_bytes(d)
    for _ in range(2):
        with pytest.raises(OSError) as refused:
            opener(str(d))
        text = str(refused.value)
        assert re.match(rf"^quendal: `{re.escape(str(log))}` is damaged: the record at byte {at} cannot be applied \(",
                        text), text
        assert word in text
        assert directory_bytes(d) == before
