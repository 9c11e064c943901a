"""Row texts of every query road, byte for byte against the texts recorded in
tests/data/row_texts.json from the build before rows were written from the stored bytes.

The documents cover what the one-pass writer must get exactly right: member order and
names out of order at every depth, white space, escapes, non-ASCII text, and numbers in every form.
Each road runs on an in-memory database, on the directory reopened after compact(), and on
its paged and read-only opens. The `_created_unix` and `_updated_unix` stamps are the
clock's, so their digits are masked.

Run as a script with a build on PYTHONPATH to record the texts afresh.
"""
import json
import os
import re
import struct
import sys
import zlib

import pytest

import quendal

GOLDEN = os.path.join(os.path.dirname(__file__), "data", "row_texts.json")

# (key, group, rank, rest of the document as written after the fixed members)
DOCS = [
    ("plain", 1, 5, '"name":"Ann","age":31,"city":"Oslo"'),
    ("order", 1, 3, '"z":1,"b":{"y":[3,2,1],"x":{"d":1,"c":2}},"a":[]'),
    # Names out of order inside a member. A name given twice is refused by every write; stored
    # repeats (an older build's) are the binary records' below.
    ("dups", 2, 8, '"v":3,"n":{"k":1,"c":{"j":1,"b":2}}'),
    ("space", 2, 1, ' "w" :\t[ 1 ,\n{ "b" : 2 , "a" : 1 } ] , "e" : { } \r\n'),
    ("escapes", 3, 9, '"s":"q\\"b\\\\s\\/n\\nt\\tr\\rf\\fb\\b","u":"\\u00e9\\u20ac\\ud83d\\ude00\\u0001\\u001f\\u007f",'
                      '"k\\u0065y":"escaped name","ctl":"\\u0000"'),
    ("unicode", 3, 2, '"\u00e9t\u00e9":"\u20ac\U0001F600","\u00c5":1,"Z":2,"_":3,"a b":"x\u00a0y"'),
    ("ints", 4, 7, '"i":[0,-1,123456789012345678,-123456789012345678,1234567890123456789,'
                   '-1234567890123456789,18446744073709551615,-9223372036854775808,-0]'),
    ("floats", 4, 4, '"f":[0.0,-0.0,1.0,1.50,0.1,0.30000000000000004,123.456,100.000,1e5,1E5,2.5e-3,1e-7,1e-8,'
                     '0.0000001,0.00000001,1e16,1e15,123456789012345.0,1234567890123456.0,9007199254740993.0,'
                     '12345678901234567.0,1.7976931348623157e308,5e-324,1e-400,-2.5E+2]'),
    ("literals", 5, 6, '"t":true,"f":false,"n":null,"deep":[[[[{"x":[{"y":null}]}]]]]'),
]

ROADS = [
    ("scan", "SELECT * FROM docs", None),
    ("scan limit", "SELECT * FROM docs LIMIT 4", None),
    ("scan offset", "SELECT * FROM docs LIMIT 3 OFFSET 2", None),
    ("key", "SELECT * FROM docs WHERE _key = $1", "key"),
    ("id", "SELECT * FROM docs WHERE _id = $1", "id"),
    ("index eq", "SELECT * FROM docs WHERE grp = $1", "grp"),
    ("index range", "SELECT * FROM docs WHERE rank > $1", "rank"),
    ("filter", "SELECT * FROM docs WHERE name = 'Ann' OR grp = $1", "grp"),
    ("index order", "SELECT * FROM docs ORDER BY rank DESC LIMIT 5", None),
    ("sort", "SELECT * FROM docs ORDER BY _key LIMIT 20", None),
    ("fields", "SELECT v, f, i, s, u, w, n, deep, name FROM docs WHERE grp = $1", "grp"),
    ("fields key", "SELECT _key, grp, rank FROM docs LIMIT 20", None),
    ("match", "SELECT b.v, b.f, b.s, b.deep FROM MATCH (a:docs)-[:next]->(b) WHERE a._key = $1", "key"),
    ("match star", "SELECT b FROM MATCH (a:docs)-[:next]->(b) WHERE a._key = $1", "key"),
    ("distinct", "SELECT DISTINCT * FROM docs WHERE grp = $1", "grp"),
]

STAMPS = re.compile(r'"(_created_unix|_updated_unix)":\d+')


def doc_text(key, grp, rank, rest):
    return f'{{"_collection":"docs","_key":"{key}","grp":{grp},"rank":{rank},{rest}}}'


def fill(db):
    for key, grp, rank, rest in DOCS:
        db.put(f"docs/{key}", doc_text(key, grp, rank, rest))
    for (a, *_), (b, *_) in zip(DOCS, DOCS[1:]):
        db.link(f"docs/{a}", f"docs/{b}", "next")
    db.execute("CREATE INDEX ON docs USING btree (grp)")
    db.execute("CREATE INDEX ON docs USING btree (rank)")


def params(kind):
    if kind is None:
        return [[]]
    if kind == "key":
        return [[d[0]] for d in DOCS]
    if kind == "id":
        return [[f"docs/{d[0]}"] for d in DOCS]
    if kind == "grp":
        return [[g] for g in sorted({d[1] for d in DOCS})]
    return [[0], [4], [8.5]]


def run_roads(db):
    """Every road's rows as [slug, text] pairs, by road name and parameter list."""
    out = {}
    for name, sql, kind in ROADS:
        stmt = db.prepare(sql)
        for p in params(kind):
            rows = [[h.slug, h.payload] for h in db.query_prepared(stmt, p)]
            again = [[h.slug, h.payload] for h in (db.query(sql, p) if p else db.query(sql))]
            assert rows == again, (name, p)
            out[f"{name} {json.dumps(p)}"] = [[s, STAMPS.sub(r'"\1":0', t) if t else t] for s, t in rows]
    return out


def opens(tmp_path):
    """The databases the roads run on: in memory, and a compacted directory opened four ways."""
    mem = quendal.DB()
    fill(mem)
    yield "memory", mem
    path = str(tmp_path / "db")
    db = quendal.DB(path)
    fill(db)
    db.compact()
    db.close()
    for how, opener in [("reopened", quendal.DB), ("paged", quendal.DB.open_paged),
                        ("read only", quendal.DB.open_read_only)]:
        db = opener(path)
        yield how, db
        db.close()


@pytest.fixture(scope="module")
def golden():
    with open(GOLDEN) as f:
        return json.load(f)


def test_every_road_writes_the_recorded_row_texts_on_every_open(tmp_path, golden):
    for how, db in opens(tmp_path):
        got = run_roads(db)
        assert sorted(got) == sorted(golden), how
        for road, rows in golden.items():
            assert got[road] == rows, (how, road)


# ---------------------------------------------------------------- binary payloads


def leb(n):
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def binary_value(v, names):
    """The binary payload encoding of v; object members as (name, value) pairs, in order."""
    if v is None or v is False or v is True:
        return bytes([{None: 0, False: 1, True: 2}[v]])
    if isinstance(v, int):
        return b"\x05" + leb(v) if v >= 0 else b"\x03" + leb(((v << 1) ^ (v >> 63)) & (2**64 - 1))
    if isinstance(v, float):
        return b"\x04" + struct.pack("<d", v)
    if isinstance(v, str):
        return b"\x06" + leb(len(v.encode())) + v.encode()
    if isinstance(v, list):
        return b"\x07" + leb(len(v)) + b"".join(binary_value(x, names) for x in v)
    members = v.items
    out = b"\x08" + leb(len(members))
    for name, x in members:
        if name not in names:
            names.append(name)
        out += leb(names.index(name)) + binary_value(x, names)
    return out


class Obj:
    def __init__(self, *items):
        self.items = list(items)


def binary_record(v, names):
    body = binary_value(v, names)
    return b"\x02" + struct.pack("<I", zlib.crc32(body)) + body


# Binary records with members out of order and a name given twice (the later one is kept).
BINARY = [
    ("b1", Obj(("_collection", "docs"), ("_key", "b1"), ("z", [1, -2, 2.5, None, True, False]),
               ("a", Obj(("y", "\u00e9\u20ac"), ("x", Obj()))), ("grp", 1), ("a", "later"))),
    ("b2", Obj(("grp", 2), ("_key", "b2"), ("_collection", "docs"), ("n", -9223372036854775808),
               ("u", 18446744073709551615), ("s", 'q"b\\\n'), ("f", 0.1))),
]
BINARY_ROWS = {
    "b1": '{"_collection":"docs","_key":"b1","a":"later","grp":1,"z":[1,-2,2.5,null,true,false]}',
    "b2": '{"_collection":"docs","_key":"b2","f":0.1,"grp":2,"n":-9223372036854775808,"s":"q\\"b\\\\\\n",'
          '"u":18446744073709551615}',
}


def write_binary_db(d):
    """A directory whose payloads are the binary records of BINARY, with their field table."""
    d.mkdir()
    names, blob, nodes = [], b"", []
    for key, value in BINARY:
        rec = binary_record(value, names)
        nodes.append({"slug": f"docs/{key}", "payload_offset": len(blob), "payload_len": len(rec), "collection": "docs"})
        blob += rec
    (d / "payloads.bin").write_bytes(blob)
    table = leb(len(names)) + b"".join(leb(len(n.encode())) + n.encode() for n in names)
    (d / "field_table.bin").write_bytes(b"QDFT\x01" + struct.pack("<I", zlib.crc32(table)) + table)
    snap = {"version": 3, "is_disk_backed": True, "nodes": nodes, "edges": []}
    (d / "snapshot.json").write_bytes(b"QDSNAP\x00\x00" + struct.pack("<Q", 3) + json.dumps(snap).encode())


def test_binary_payloads_read_as_their_values_on_every_open(tmp_path):
    d = tmp_path / "db"
    write_binary_db(d)
    for opener in (quendal.DB.open_read_only, quendal.DB.open_paged, quendal.DB):
        with opener(str(d)) as db:
            assert [(h.slug, h.payload) for h in db.query("SELECT * FROM docs")] == \
                [(f"docs/{k}", BINARY_ROWS[k]) for k, _ in BINARY], opener
            for key, _ in BINARY:
                assert [h.payload for h in db.query("SELECT * FROM docs WHERE _key = $1", [key])] == [BINARY_ROWS[key]]
                assert [h.payload for h in db.query("SELECT * FROM docs WHERE _key = $1 LIMIT 1", [key])] == \
                    [BINARY_ROWS[key]]
            assert [h.payload for h in db.query("SELECT grp, a FROM docs")] == ['{"a":"later","grp":1}', '{"grp":2}']


if __name__ == "__main__":
    import tempfile
    from pathlib import Path

    with tempfile.TemporaryDirectory() as d:
        results = {how: run_roads(db) for how, db in opens(Path(d))}
    first = results["memory"]
    for how, got in results.items():
        if got != first:
            sys.exit(f"{how} differs from memory")
    with open(GOLDEN, "w") as f:
        json.dump(first, f, indent=1, ensure_ascii=False)
        f.write("\n")
    print(f"recorded {sum(len(v) for v in first.values())} rows of {len(first)} road runs")
