"""One directory, one answer on every open: a checkpoint whose payloads.bin or nodes.bin was
damaged before its checksum was written (the record in snapshot.json agrees with the damaged
bytes, as a hostile or buggy writer could leave it) is refused by DB(path), open_read_only and
open_paged alike, naming the file, never read as a member gone missing or a text that is not
JSON."""
import json
import os
import struct

import pytest
import quendal

OPENERS = [quendal.DB, quendal.DB.open_read_only, quendal.DB.open_paged]

_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _TABLE.append(_c)


def crc32c(data):
    c = 0xFFFFFFFF
    for x in data:
        c = _TABLE[(c ^ x) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def damage_summed(d, name, change):
    """Applies `change` to the bytes of data file `name` of directory `d`, then makes the
    checksum snapshot.json records for it (and its own) agree with the damaged bytes."""
    p = os.path.join(d, name)
    data = change(open(p, "rb").read())
    open(p, "wb").write(data)
    sp = os.path.join(d, "snapshot.json")
    raw = open(sp, "rb").read()
    head, snap = raw[:12], json.loads(raw[16:])
    for f in snap["data_files"]:
        if f["name"] == name:
            f["crc32c"] = crc32c(data)
    body = json.dumps(snap).encode()
    if crc32c(head + body) == 0:
        body += b"\n"
    open(sp, "wb").write(head + struct.pack("<I", crc32c(head + body)) + body)


def checkpointed(tmp_path, docs):
    d = str(tmp_path / "db")
    db = quendal.DB(d)
    for key, doc in docs.items():
        db.put(key, json.dumps(doc))
    db.compact()
    db.close()
    return d


def read_everything(opener, d, key):
    x = opener(d)
    try:
        x.get(key)
        x.query("SELECT * FROM t")
        x.query("SELECT COUNT(*) AS n FROM t")
    finally:
        x.close()


def overwrite(at, new):
    return lambda b: b[:at] + new + b[at + len(new):]


DEPTH = 130  # past the nesting a write takes


def nest_too_deep(b):
    # The same length in place of the long text, so that every offset still holds.
    return b.replace(b'"' + b"P" * (2 * DEPTH) + b'"', b"[" * (DEPTH + 1) + b"]" * (DEPTH + 1))


PAYLOAD_DAMAGES = {
    "bytes 0xff inside the text": overwrite(20, b"\xff\xff\xff\xff"),
    "braces inside the text": overwrite(20, b"}}}}"),
    "nested past the limit": nest_too_deep,
}


@pytest.mark.parametrize("opener", OPENERS, ids=["DB", "read_only", "paged"])
@pytest.mark.parametrize("damage", PAYLOAD_DAMAGES.values(), ids=PAYLOAD_DAMAGES.keys())
def test_a_payload_that_does_not_decode_is_refused_naming_payloads_bin_on_every_open(tmp_path, opener, damage):
    docs = {f"t/k{i}": {"_collection": "t", "a": i, "s": f"text number {i}"} for i in range(3)}
    docs["t/k0"]["x"] = "P" * (2 * DEPTH)
    d = checkpointed(tmp_path, docs)
    damage_summed(d, "payloads.bin", damage)
    with pytest.raises(OSError, match=r"payloads\.bin .*the payload at byte 0 .* does not decode as its form says"):
        read_everything(opener, d, "t/k0")


def test_an_undamaged_payload_file_opens_and_reads_on_every_open(tmp_path):
    d = checkpointed(tmp_path, {f"t/k{i}": {"_collection": "t", "a": i, "x": [[[i]]]} for i in range(3)})
    damage_summed(d, "payloads.bin", lambda b: b)
    for opener in OPENERS:
        x = opener(d)
        assert [json.loads(h.payload) for h in x.query("SELECT x FROM t WHERE a = 2")] == [{"x": [[[2]]]}]
        x.close()


NODE_DAMAGES = {
    # record 0 of nodes.bin: its collection index, then its id; entry 0 of idx.bin: its id
    "a collection that does not exist": ("nodes.bin", 44, 0x01000000, r"nodes\.bin"),
    "no collection, yet listed in one": ("nodes.bin", 44, 0xFFFFFFFF, r"nodes\.bin: list 0 names record 0"),
    "an id its slug does not hash to": ("nodes.bin", 24, 0x01000000, r"nodes\.bin"),
    "an index entry unlike its record": ("idx.bin", 24, 0xFFFFFFFF, r"idx\.bin: idx\.bin entry 0 and record 0"),
}


@pytest.mark.parametrize("opener", OPENERS, ids=["DB", "read_only", "paged"])
@pytest.mark.parametrize("vectors", [False, True], ids=["plain", "vectors"])
@pytest.mark.parametrize("file,at,value,named", NODE_DAMAGES.values(), ids=NODE_DAMAGES.keys())
def test_a_node_record_unlike_its_slug_or_collections_is_refused_naming_its_file_on_every_open(
        tmp_path, opener, vectors, file, at, value, named):
    d = str(tmp_path / "db")
    db = quendal.DB(d)
    for i in range(300):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "a": i}))
        # A vector check after the load must not blame snapshot.json for the damaged file.
        if vectors:
            db.put_vector(f"t/k{i}", "emb", [float(i % 13), 1.0, 2.0])
    db.compact()
    db.close()
    damage_summed(d, file, overwrite(at, struct.pack("<I", value)))
    with pytest.raises(OSError, match=r"topology: corrupt .*" + named):
        read_everything(opener, d, "t/k0")


def flip(at):
    return lambda b: b[:at] + bytes([b[at] ^ 1]) + b[at + 1:]


@pytest.mark.parametrize("opener", OPENERS, ids=["DB", "read_only", "paged"])
@pytest.mark.parametrize("name,at,blamed", [
    ("collections.bin", 80, r"collections\.bin or nodes\.bin: list 1 names record 5 of another collection"),
    ("dict.bin", 26, r"adj_fwd\.bin or dict\.bin: list \d+ names edge type 0 of 0"),
], ids=["a member of another table", "an edge type past the table"])
def test_a_list_naming_what_its_files_do_not_hold_is_refused_on_every_open(tmp_path, opener, name, at, blamed):
    # DB(path) and open_read_only skipped such an entry (COUNT(*) FROM u 0, a MATCH over the
    # edge type finding nothing) while open_paged refused it naming the files.
    d = str(tmp_path / "db")
    with quendal.DB(d) as db:
        for i in range(6):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "n": i}))
        db.put("u/1", json.dumps({"_collection": "u", "n": 7}))
        db.link("t/1", "t/2", "e")
        db.compact()
    damage_summed(d, name, flip(at))
    with pytest.raises(OSError, match="topology: corrupt " + blamed):
        x = opener(d)
        try:
            x.query("SELECT COUNT(*) AS c FROM u")
            x.query("SELECT b._key AS k FROM MATCH (a:t)-[:e]->(b:t)")
        finally:
            x.close()
