"""Directory databases: the write-ahead log, replay at open, the directory lock."""
import json
import os
import re
import shutil
import struct
import zlib

import pytest

from quendal import DB
from helpers import OPEN_AND_LIST, calls_made, directory_bytes, open_name, under_strace

INCOMPLETE = "quendal: WAL at `{}` had an incomplete transaction \u2014 discarded uncommitted entries.\n"
CORRUPTED = ("quendal: WAL at `{}` had a corrupted frame \u2014 replayed up to last good entry. "
             "Run compact() to clean up.\n")


def frames(path):
    """(offset, payload) of every intact frame of a log, and whether it has a header."""
    data = open(path, "rb").read()
    pos = 8 if data[:4] in (b"QDWB", b"QDWJ") else 0
    out = []
    while pos + 8 <= len(data):
        crc, n = struct.unpack_from("<II", data, pos)
        body = data[pos + 4:pos + 8 + n]
        if len(body) != n + 4 or zlib.crc32(body) != crc:
            break
        out.append((pos, body[4:]))
        pos += 8 + n
    return out


def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def state(db):
    """Everything a reopen must bring back: node texts byte for byte, edges, tables."""
    slugs = sorted(db.all_slugs())
    edges = sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json)
                   for s in slugs for e in db.edges_from(s))
    tables = db.show("SHOW TABLES")
    return {s: db.get(s) for s in slugs}, edges, [(h.slug, h.payload) for h in tables]


def test_new_directory_has_lock_payloads_and_binary_log(tmp_path):
    d = tmp_path / "a" / "b"
    with DB(str(d)):
        pass
    assert sorted(os.listdir(d)) == ["db.lock", "payloads.bin", "wal.log"]
    assert (d / "wal.log").read_bytes() == b"QDWB\x01\x00\x00\x00"


def test_reopen_brings_back_every_write_byte_for_byte(tmp_path):
    d = str(tmp_path / "db")
    model = {}
    with DB(d) as db:
        for i in range(50):
            db.put(f"users/u{i}", json.dumps({"_collection": "users", "n": i, "name": f"n{i}"}))
            model[f"users/u{i}"] = i
        db.put("users/u3", '{"_collection":"users","n":333,"name":"again"}')
        model["users/u3"] = 333
        db.remove("users/u4")
        del model["users/u4"]
        db.put_many([(f"items/i{i}", json.dumps({"_collection": "items", "n": i})) for i in range(20)])
        db.link("users/u1", "users/u2", "knows")
        db.link_meta("users/u1", "users/u3", "rates", '{"stars":5,"note":"x"}')
        db.link_meta("users/u1", "users/u3", "rates", '{"stars":2,"_key":"second"}')
        db.link_many([("users/u5", "users/u6", "knows"), ("users/u6", "users/u7", "knows")])
        db.unlink("users/u5", "users/u6", "knows")
        db.unlink_where("users/u1", "users/u3", "rates", '{"stars":2}')
        db.update_edge("users/u1", "users/u3", "rates", "{}", '{"seen":true}')
        db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER)")
        db.execute("INSERT INTO people (_key, name, age) VALUES ('ann', 'Ann', 31), ('bob', 'Bob', 40)")
        db.execute("UPDATE users SET name = 'renamed' WHERE n < 3")
        db.execute("DELETE FROM items WHERE n >= 15")
        db.execute("CREATE INDEX i_age ON people USING btree (age)")
        db.execute("ALTER TABLE people ADD COLUMN city TEXT")
        db.execute("BEGIN")
        db.execute("INSERT INTO people (_key, name, age) VALUES ('cy', 'Cy', 22)")
        db.execute("UPDATE people SET age = 41 WHERE _key = 'bob'")
        db.execute("COMMIT")
        db.execute("SET WAL_MODE = logical")
        db.execute("UPDATE items SET tag = 'logical' WHERE n < 5")
        before = state(db)
        ddl = db.schema_ddl("people")
    with DB(d) as db:
        assert state(db) == before
        assert db.schema_ddl("people") == ddl
        for slug, n in model.items():
            assert json.loads(db.get(slug))["n"] == n
        assert db.get("users/u4") is None
        assert [h.slug for h in db.query("SELECT * FROM items WHERE tag = 'logical'")] != []
        assert {h.slug for h in db.query("SELECT * FROM people")} == {"people/ann", "people/bob", "people/cy"}


@pytest.mark.parametrize("act, payload_start", [
    (lambda db: db.remove("a"), b"\x01\x01\x00\x00\x00a"),
    (lambda db: db.unlink_where("a", "b", "t", "{}"), b"\x0e"),
    (lambda db: db.update_edge("a", "b", "t", "{}", '{"x":1}'), b"\x0f"),
    (lambda db: db.link("a", "b", "t"), b"\x02\x01\x00\x00\x00a\x01\x00\x00\x00b\x01\x00\x00\x00t"),
])
def test_binary_frames(tmp_path, act, payload_start):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        act(db)
    (_, payload), = frames(d / "wal.log")
    assert payload.startswith(payload_start)
    if payload_start[0] == 1:
        assert payload == payload_start


@pytest.mark.parametrize("header", [b"QDWJ\x01\x00\x00\x00", b""])
def test_json_and_legacy_logs_are_read_and_appended_in_their_format(tmp_path, header):
    d = tmp_path / "db"
    d.mkdir()
    put = b'{"op":"put","slug":"u/1","payload":"{\\"_collection\\":\\"u\\",\\"v\\":1}"}'
    (d / "wal.log").write_bytes(header + frame(put) + frame(b'["link","u/1","u/2","k"]'))
    with DB(str(d)) as db:
        assert json.loads(db.get("u/1"))["v"] == 1
        assert [e.edge_type for e in db.edges_from("u/1")] == ["k"]
        db.put("u/2", '{"_collection":"u","v":2}')
    data = (d / "wal.log").read_bytes()
    assert data.startswith(header) and data[:4] != b"QDWB"
    last = frames(d / "wal.log")[-1][1]
    assert json.loads(last)["op"] == "put"
    with DB(str(d)) as db:
        assert json.loads(db.get("u/2"))["v"] == 2


def test_directory_lock(tmp_path):
    d = str(tmp_path / "db")
    first = DB(d)
    with pytest.raises(OSError, match="^database is locked by another process$"):
        DB(d)
    first.close()
    with DB(d):
        with pytest.raises(OSError, match="locked"):
            DB(d)
    with pytest.raises(ZeroDivisionError):
        with DB(d):
            1 / 0
    DB(d).close()


CLOSE_AFTER_PUTS = """
import json, sys, quendal
db = quendal.DB(sys.argv[1])
for i in range(int(sys.argv[2])):
    db.put(f"a/{i}", json.dumps({"_collection": "a", "i": i, "pad": "x" * 1000}))
db.close()
"""


@pytest.mark.parametrize("puts", [3, 10], ids=["log-kept", "log-checkpointed"])
def test_close_releases_db_lock_after_every_write_it_makes(tmp_path, puts):
    # close() closed db.lock, then wrote the buffered payloads into payloads.bin: a second
    # process could take the lock in between and append at the same offset.
    d = tmp_path / "db"
    trace = tmp_path / "trace"
    writes = "pwrite64,write,ftruncate,fdatasync,fsync,rename,renameat,renameat2,unlink,unlinkat"
    p = under_strace(["-y", "-o", str(trace), "-e", f"trace=close,{writes}"], CLOSE_AFTER_PUTS, d, puts)
    assert p.returncode == 0, p.stderr
    lines = [line for line in trace.read_text().splitlines() if str(d) in line and "resumed>" not in line]
    released = [i for i, line in enumerate(lines) if re.search(r"\bclose\(\d+<[^>]*/db\.lock>\)", line)]
    assert len(released) == 1, lines
    assert any("pwrite64(" in line and "payloads.bin" in line for line in lines[:released[0]]), lines
    assert lines[released[0] + 1:] == [], lines
    assert (puts > 3) == (len(frames(d / "wal.log")) == 0)


@pytest.mark.parametrize("name, fresh", [("db.lock", True), ("payloads.bin", True), ("wal.log", True),
                                         ("payloads.bin", False), ("wal.log", False)])
def test_a_writable_open_never_writes_through_a_link_in_the_directory(tmp_path, name, fresh):
    # A link at a file the writer creates or writes would have it lock, cut or fill the file
    # it names: the open refuses, naming the file, and the linked file is left as it was.
    d = tmp_path / "db"
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep me")
    if not fresh:
        with DB(str(d)) as db:
            db.put("a/1", '{"_collection":"a","v":1}')
            db.compact()
            db.put("a/2", '{"_collection":"a","v":2}')
        (d / name).unlink()
    d.mkdir(exist_ok=True)
    (d / name).symlink_to(outside)
    for opener in (DB, DB.open_paged):
        refusal = f"`{d / name}` is a symbolic link, not a regular file"
        with pytest.raises(OSError, match=re.escape(refusal)):
            opener(str(d))
    assert outside.read_bytes() == b"keep me"


OPEN_BESIDE_A_LINKED_LOG = """
import sys
from quendal import DB
for opener in (DB, DB.open_paged):
    try:
        opener(sys.argv[1]).close()
    except OSError as e:
        print(e)
"""


def test_a_writable_open_refuses_a_link_at_wal_log_before_reading_its_target(tmp_path):
    # Any read of the link's target kills the child: the open refuses before it replays.
    d = tmp_path / "db"
    outside = tmp_path / "outside"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":1}')
        db.compact()
        db.put("a/2", '{"_collection":"a","v":2}')
    os.rename(d / "wal.log", outside)
    (d / "wal.log").symlink_to(outside)
    reads = "read,pread64,readv,preadv,preadv2,mmap"
    p = under_strace(["-P", str(outside), "-e", f"trace={reads}", "-e", f"inject={reads}:signal=KILL"],
                     OPEN_BESIDE_A_LINKED_LOG, d)
    assert p.returncode == 0, p.stderr
    refused = f"quendal: `{d / 'wal.log'}` is a symbolic link, not a regular file"
    assert [line.startswith(refused) for line in p.stdout.splitlines()] == [True] * 2
    assert "WAL at" not in p.stderr


THREE_PUTS = """
import sys
from quendal import DB
db = DB(sys.argv[1])
for i in range(3):
    try:
        db.put("a/%d" % i, '{"v":%d}' % i)
        print("acknowledged")
    except BaseException as e:
        print(type(e).__name__, e)
"""


def test_a_failed_flush_while_the_log_grows_its_room_refuses_the_write(tmp_path):
    # The second fdatasync of wal.log is the first put's, made while it zero-fills room ahead
    # of its frames (the first forced the new log's header, staged as wal.log.tmp). It may have
    # lost what it covered: that put and every later one are refused until compact() or a reopen.
    d = tmp_path / "db"
    p = under_strace(["-P", str(d / "wal.log"), "-P", str(d / "wal.log.tmp"), "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2"],
                     THREE_PUTS, d)
    assert p.returncode == 0, p.stderr
    refused = (f"PanicException quendal: WAL fsync failed \u2014 disk error: Input/output error (os error 5); "
               f"`{d / 'wal.log'}` refuses every write from now on, since frames the failed flush covered may be "
               "lost: reopen the database or call compact()")
    assert p.stdout.splitlines() == [refused] * 3
    with DB(str(d)) as db:
        db.put("a/3", '{"v":3}')
    with DB(str(d)) as db:
        assert db.all_slugs() == ["a/3"]


CAUGHT_AS_EXCEPTION = """
import sys
from quendal import DB
db = DB(sys.argv[1])
try:
    db.put("a/1", '{"v":1}')
except Exception as e:
    print(isinstance(e, OSError), e)
"""


def test_a_refused_write_after_a_failed_flush_is_an_os_error(tmp_path):
    d = tmp_path / "db"
    p = under_strace(["-P", str(d / "wal.log"), "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2"],
                     CAUGHT_AS_EXCEPTION, d)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(f"True quendal: WAL fsync failed"), p.stdout
    assert str(d / "wal.log") in p.stdout


NO_THREADS = """
import json, sys
from quendal import DB
path = sys.argv[1]
with DB(path) as db:
    for i in range(50):
        db.put("a/%d" % i, json.dumps({"_collection": "a", "v": i}))
        db.link("a/%d" % i, "a/%d" % ((i + 1) % 50), "next")
    db.compact()
    db.put("a/50", '{"_collection":"a","v":50}')
for opener in (DB, DB.open_paged, DB.open_read_only):
    with opener(path) as db:
        print(opener.__name__, len(db.all_slugs()), len(db.edges_from("a/3")))
with DB(path) as db:
    db.compact()
"""


def test_opens_and_checkpoints_work_on_the_calling_thread_when_no_thread_starts(tmp_path):
    # Every thread start of the child fails as at the process's thread limit.
    p = under_strace(["-e", "trace=clone,clone3", "-e", "inject=clone,clone3:error=EAGAIN"], NO_THREADS, tmp_path / "db")
    assert p.returncode == 0, p.stderr
    assert p.stdout.split("\n")[:3] == ["DB 51 1", "open_paged 51 1", "open_read_only 51 1"]


def test_damaged_tail_is_reported_cut_and_later_writes_survive(tmp_path, capfd):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.put("a/2", '{"_collection":"a"}')
    log = d / "wal.log"
    data = log.read_bytes()
    log.write_bytes(data[:-3])  # the last frame's payload cut short
    with DB(str(d)) as db:
        assert db.get("a/1") is not None and db.get("a/2") is None
        db.put("a/3", '{"_collection":"a"}')
    assert capfd.readouterr().err == CORRUPTED.format(str(log))
    with DB(str(d)) as db:
        assert db.get("a/3") is not None
    assert capfd.readouterr().err == ""


def put_ten(d, checkpoint_first=False):
    """Ten puts into a new directory, the log holding them (after a checkpoint of one more
    node when `checkpoint_first`); gives the offsets of the log's frames."""
    with DB(str(d)) as db:
        if checkpoint_first:
            db.put("b/0", '{"_collection":"b"}')
            db.compact()
        for i in range(10):
            db.put(f"a/{i}", json.dumps({"_collection": "a", "i": i}))
    return [o for o, _ in frames(d / "wal.log")]


def flip_payload(data, at):
    data[at + 12] ^= 0x01


def flip_length(data, at):
    data[at + 6] ^= 0x10  # the frame claims 1 MiB more than the file holds


def flip_length_into_room(data, at):
    data.extend(bytes(2 << 20))  # the zero-filled room a writer keeps ahead of its frames
    data[at + 6] ^= 0x10  # the frame claims 1 MiB more, ending in that room


def zero_header(data, at):
    data[at:at + 8] = bytes(8)  # reads like the zero-filled room ahead of the frames


MIDDLE_DAMAGE = r"^quendal: `{}` is damaged: the frame at byte {} fails its check while the frame at byte {} after it"


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("damage", [flip_payload, flip_length, flip_length_into_room, zero_header])
@pytest.mark.parametrize("checkpoint_first", [False, True])
def test_damage_before_intact_frames_fails_every_open_and_changes_nothing(tmp_path, opener, damage, checkpoint_first):
    # Ten writes, the second frame damaged: replaying up to it would serve one node and cut
    # the log after it, losing nine acknowledged writes.
    d = tmp_path / "db"
    offsets = put_ten(d, checkpoint_first)
    log = d / "wal.log"
    intact = log.read_bytes()
    data = bytearray(intact)
    damage(data, offsets[1])
    log.write_bytes(bytes(data))
    before = {n: (d / n).read_bytes() for n in os.listdir(d)}
    message = MIDDLE_DAMAGE.format(re.escape(str(log)), offsets[1], r"\d+")
    with pytest.raises(OSError, match=message) as refused:
        opener(str(d))
    assert "Put back an undamaged copy of wal.log, or move this one aside" in str(refused.value)
    assert {n: (d / n).read_bytes() for n in os.listdir(d)} == before
    log.write_bytes(intact)  # put back, the log gives every write
    with opener(str(d)) as db:
        assert sorted(db.all_slugs()) == [f"a/{i}" for i in range(10)] + (["b/0"] if checkpoint_first else [])


def frame_in_a_slug():
    """The bytes of a frame that passes its check (a remove record), all ASCII, so a slug can
    carry them into the log."""
    for i in range(100000):
        body = struct.pack("<I", 12) + b"\x01" + struct.pack("<I", 7) + b"zz%05d" % i
        crc = struct.pack("<I", zlib.crc32(body))
        if max(crc) < 0x80:
            return (crc + body).decode("ascii")


def tear_cut(data, fake_end, frame_end):
    del data[fake_end + 50:]  # the file ends in the middle of the last frame


def tear_zeroed(data, fake_end, frame_end):
    data[fake_end + 50:] = bytes(len(data) - fake_end - 50 + 4096)  # the rest of it never reached the disk


def tear_zeroed_just_after(data, fake_end, frame_end):
    data[fake_end:] = bytes(len(data) - fake_end + 4096)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("tear", [tear_cut, tear_zeroed, tear_zeroed_just_after])
def test_a_torn_last_frame_whose_data_holds_a_frame_opens_as_a_torn_tail(tmp_path, capfd, opener, tear):
    # The frame inside the torn write's own bytes was taken for an intact frame after the
    # damage: every open refused the log, its advice dropping every write since the checkpoint.
    d = tmp_path / "db"
    fake = frame_in_a_slug()
    with DB(str(d)) as db:
        for i in range(3):
            db.put(f"a/{i}", '{"_collection":"a"}')
        db.put("s/" + fake + "-" * 200, '{"_collection":"s"}')
    log = d / "wal.log"
    data = bytearray(log.read_bytes())
    fake_end = bytes(data).index(fake.encode()) + len(fake)
    tear(data, fake_end, len(data))
    log.write_bytes(bytes(data))
    capfd.readouterr()
    with opener(str(d)) as db:
        assert sorted(db.all_slugs()) == ["a/0", "a/1", "a/2"]
    assert capfd.readouterr().err == CORRUPTED.format(str(log))


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_damaged_frame_whose_data_holds_a_frame_before_intact_frames_fails_the_open(tmp_path, opener):
    d = tmp_path / "db"
    fake = frame_in_a_slug()
    with DB(str(d)) as db:
        db.put("a/0", '{"_collection":"a"}')
        db.put("s/" + fake + "-" * 200, '{"_collection":"s"}')
        db.put("a/1", '{"_collection":"a"}')
    log = d / "wal.log"
    at = frames(log)[1][0]
    data = bytearray(log.read_bytes())
    data[at + 12] ^= 0x01
    log.write_bytes(bytes(data))
    with pytest.raises(OSError, match=MIDDLE_DAMAGE.format(re.escape(str(log)), at, r"\d+")):
        opener(str(d))
    assert log.read_bytes() == bytes(data)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_frame_that_does_not_decode_before_intact_ones_fails_the_open(tmp_path, opener):
    d = tmp_path / "db"
    d.mkdir()
    log = d / "wal.log"
    put = b"\x00" + struct.pack("<I", 3) + b"a/1" + struct.pack("<I", 2) + b"{}"
    log.write_bytes(b"QDWB\x01\x00\x00\x00" + frame(put) + frame(b"\x00\x09") + frame(put.replace(b"a/1", b"a/2")))
    before = log.read_bytes()
    with pytest.raises(OSError, match=UNDECODABLE.format(re.escape(str(log)), 30, " while the frame at byte 40 after")):
        opener(str(d))
    assert log.read_bytes() == before


UNAPPLIABLE = r"^quendal: `{}` is damaged: the record at byte {} cannot be applied \({}\)"
JSON_PUT_ANN = b'{"op":"put","slug":"a/9","payload":"{\\"_collection\\":\\"a\\"}"}'


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("record, why", [
    (b'{"op":"put","slug":"a/8","payload":"{oops"}', "key must be a string at line 1 column 2"),
    (b'{"op":"frobnicate"}', "a record of a kind this build does not know"),
    (b'{"op":"alter_table","collection":"a","op_json":"{}"}', "an ALTER TABLE whose operation does not read"),
    (b'{"op":"alter_table","collection":"nope","op_json":"{\\"op\\":\\"rename_table\\",\\"new_name\\":\\"u\\"}"}',
     "invalid value: table 'nope' does not exist"),
    (b'{"op":"create_index","collection":"a","method":"zigzag","fields":["v"]}', "an index of the unknown method 'zigzag'"),
], ids=["put-not-json", "unknown-kind", "alter-unreadable", "alter-refused", "index-unknown-method"])
@pytest.mark.parametrize("in_txn", [False, True], ids=["alone", "in-a-transaction"])
def test_a_record_that_cannot_be_applied_fails_every_open_naming_it(tmp_path, opener, record, why, in_txn):
    # Skipped at replay, it was gone for good at the next checkpoint, with no word to anyone.
    d = tmp_path / "db"
    d.mkdir()
    log = d / "wal.log"
    body = frame(record)
    if in_txn:
        body = frame(b'{"op":"txn_begin"}') + body + frame(b'{"op":"txn_end"}')
    log.write_bytes(b"QDWJ\x01\x00\x00\x00" + frame(JSON_PUT_ANN) + body + frame(JSON_PUT_ANN.replace(b"a/9", b"a/7")))
    at = frames(log)[1 + in_txn][0]
    before = log.read_bytes()
    with pytest.raises(OSError, match=UNAPPLIABLE.format(re.escape(str(log)), at, re.escape(why))):
        opener(str(d))
    assert log.read_bytes() == before


def lstr(b):
    return struct.pack("<I", len(b)) + b


LONG_NAME = b"t" * 65536
PUT_ONE = b"\x00" + lstr(b"a/1") + lstr(b'{"_collection":"a","v":"x"}')
VECTOR_OF_NO_NODE = b"\x06" + lstr(b"a/5") + lstr(b"emb") + struct.pack("<I3f", 3, 1, 0, 0)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("record, why", [
    (b"\x00" + lstr(b"x/1") + lstr(b'{"_collection":"' + LONG_NAME + b'"}'),
     "_collection: table name 'tttttttttttttttttttttttttttttttttttttttt...' (65536 bytes) is longer than the 65535 bytes"),
    (b"\x00" + lstr(b"") + lstr(b'{"_collection":"a","v":"y"}'), "empty slug: a node is stored under a slug"),
    (b"\x00" + lstr(b"x/2") + lstr(b'{"_collection":5}'), "_collection must be a non-empty string"),
    (b"\x02" + lstr(b"a/1") + lstr(b"a/1") + lstr(LONG_NAME), "edge type 'tttttttttttttttttttttttttttttttttttttttt...'"),
    (b"\x02" + lstr(b"a/1") + lstr(b"a/1") + lstr(b""), "edge type '' is empty"),
    (b"\x02" + lstr(b"") + lstr(b"a/1") + lstr(b"knows"), "empty slug: an edge joins slugs"),
    (b"\x06" + lstr(b"a/1") + lstr(b"emb") + struct.pack("<I3f", 3, float("nan"), 0, 0), "vector field 'emb': component 0 is NaN"),
    # Beside a/1's: the vector a record replaces fixes no length.
    (b"\x06" + lstr(b"a/2") + lstr(b"emb") + struct.pack("<I2f", 2, 1, 0), "vector field 'emb' holds vectors of length 3"),
    (VECTOR_OF_NO_NODE, "put_vector: no node 'a/5' to hold vector field"),
], ids=["long-collection", "empty-slug", "collection-5", "long-edge-type", "empty-edge-type", "empty-from",
        "vector-nan", "vector-length", "vector-no-node"])
def test_a_record_an_older_build_logged_with_what_writes_now_refuse_fails_every_open(tmp_path, opener, record, why):
    # Applied, a long name failed every checkpoint after (and payloads.bin grew at each open),
    # the empty slug locked out the paged open once checkpointed; the others went in silence.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":"x"}')
        db.put("a/2", '{"_collection":"a","v":"y"}')
        db.put_vector("a/1", "emb", [1, 2, 3])
        db.execute("CREATE INDEX ON a USING gin (v)")
        db.compact()
    log = d / "wal.log"
    at = log.stat().st_size
    log.write_bytes(log.read_bytes() + frame(record) + frame(PUT_ONE.replace(b"a/1", b"a/3")))
    before = directory_bytes(d)
    for _ in range(2):
        with pytest.raises(OSError, match=UNAPPLIABLE[:-2].format(re.escape(str(log)), at, re.escape(why))):
            opener(str(d))
        assert directory_bytes(d) == before


def put_collection_twice(db):
    db.put("a/2", '{"_collection":"a","_collection":"b"}')


def link_to_an_empty_key(db):
    db.link("a/1", "t/", "r")


def put_nested_member_twice(db):
    db.put("a/2", '{"_collection":"a","o":{"a":1,"a":2}}')


def link_meta_nested_member_twice(db):
    db.link_meta("a/1", "a/1", "r", '{"o":{"a":1,"a":2}}')


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("record, write, why", [
    (b'{"op":"put","slug":"a/2","payload":"{\\"_collection\\":\\"a\\",\\"_collection\\":\\"b\\"}"}',
     put_collection_twice, '_collection is given twice, as "a" and as "b"'),
    (b'{"op":"link","from":"a/1","to":"t/","edge_type":"r"}', link_to_an_empty_key, "slug 't/': "),
    (b'{"op":"put","slug":"a/2","payload":"{\\"_collection\\":\\"a\\",\\"o\\":{\\"a\\":1,\\"a\\":2}}"}',
     put_nested_member_twice, 'member "a" is given twice'),
    (b'{"op":"link_meta","from":"a/1","to":"a/1","edge_type":"r","meta":"{\\"o\\":{\\"a\\":1,\\"a\\":2}}"}',
     link_meta_nested_member_twice, 'member "a" is given twice'),
], ids=["put-collection-twice", "link-to-empty-key", "put-nested-member-twice", "link-meta-nested-member-twice"])
def test_a_logged_record_the_write_refuses_fails_every_open_with_the_writes_words(tmp_path, opener, record, write, why):
    # Replayed, the put landed the node in the last collection and the link joined an end no
    # node can be stored under, on every open.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.execute("SET WAL_FORMAT = json")
        with pytest.raises(OSError, match=re.escape(why)):
            write(db)
    log = d / "wal.log"
    at = log.stat().st_size
    log.write_bytes(log.read_bytes() + frame(record) + frame(JSON_PUT_ANN))
    before = directory_bytes(d)
    with pytest.raises(OSError, match=UNAPPLIABLE[:-2].format(re.escape(str(log)), at, re.escape(why))):
        opener(str(d))
    assert directory_bytes(d) == before


UNDECODABLE = r"^quendal: `{}` is damaged: the frame at byte {} passes its check but does not decode{}"


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_last_frame_that_passes_its_check_and_does_not_decode_is_no_torn_tail(tmp_path, opener):
    # It was cut as a torn tail, a write that was acknowledged gone with it.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.compact()
        db.put("a/2", '{"_collection":"a"}')
    log = d / "wal.log"
    at = log.stat().st_size
    log.write_bytes(log.read_bytes() + frame(b"\x00" + lstr(b"a/\xff") + lstr(b'{"_collection":"a"}')))
    before = directory_bytes(d)
    with pytest.raises(OSError, match=UNDECODABLE.format(re.escape(str(log)), at, ", at the end of the log")):
        opener(str(d))
    assert directory_bytes(d) == before


def test_a_refused_alter_leaves_no_record_and_replays_as_nothing(tmp_path):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        with pytest.raises(OSError, match="does not exist"):
            db.execute("ALTER TABLE nope RENAME TO u")
        with pytest.raises(OSError, match="already exists"):
            db.execute("ALTER TABLE t ADD COLUMN n TEXT")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    assert not [p for _, p in frames(os.path.join(d, "wal.log")) if p.startswith(b"\x0a")]  # AlterTable
    with DB(d) as db:
        assert json.loads(db.get("t/a"))["n"] == 1


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_log_refused_beside_a_checkpoint_leaves_every_file_as_it_was(tmp_path, opener):
    # A frame that passes its check and does not decode, intact frames after it: the
    # writable opens appended the replayed payloads to payloads.bin before they refused, more
    # at every try.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("b/0", '{"_collection":"b"}')
        db.compact()
    log = d / "wal.log"
    payload = json.dumps({"pad": "x" * 30}).encode()
    put = b"\x00" + struct.pack("<I", 3) + b"a/1" + struct.pack("<I", len(payload)) + payload
    log.write_bytes(log.read_bytes() + frame(put) + frame(b"\x00\x09") + frame(put.replace(b"a/1", b"a/2")))
    before = directory_bytes(d)
    for _ in range(3):
        with pytest.raises(OSError, match=UNDECODABLE.format(re.escape(str(log)), 8 + len(frame(put)), " while")):
            opener(str(d))
        assert directory_bytes(d) == before


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("dropped", [("db.lock", "payloads.bin"), ()], ids=["log-alone", "as-the-writer-left-it"])
def test_a_log_refused_without_a_checkpoint_leaves_every_file_as_it_was(tmp_path, opener, dropped):
    # A record that cannot be applied after two puts, no checkpoint: the writable opens
    # created db.lock and payloads.bin, or cut the payloads.bin they found, before refusing.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":"x"}')
        db.put("a/2", '{"_collection":"a","v":"y"}')
    for name in dropped:
        (d / name).unlink()
    log = d / "wal.log"
    at = log.stat().st_size
    log.write_bytes(log.read_bytes() + frame(VECTOR_OF_NO_NODE) + frame(PUT_ONE.replace(b"a/1", b"a/3")))
    before = directory_bytes(d)
    for _ in range(2):
        with pytest.raises(OSError, match=UNAPPLIABLE[:-2].format(re.escape(str(log)), at, "put_vector: no node 'a/5'")):
            opener(str(d))
        assert directory_bytes(d) == before


def five_checkpointed_ten_logged(d):
    """A checkpoint of five rows, then ten acknowledged puts in the log; gives every slug."""
    with DB(str(d)) as db:
        for i in range(15):
            db.put(f"a/{i}", json.dumps({"_collection": "a", "i": i}))
            if i == 4:
                db.compact()
        return sorted(db.all_slugs())


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_failed_read_of_the_log_fails_the_open_and_changes_nothing(tmp_path, opener):
    # An EIO at a read of wal.log in the replay was taken for a torn tail: the writable opens
    # cut the log to its header and lost the ten puts, the read-only open served five rows.
    # Every read of the log, in turn.
    base = tmp_path / "base"
    want = five_checkpointed_ten_logged(base)
    counted = shutil.copytree(base, tmp_path / "counted")
    reads = calls_made([counted / "wal.log"], "pread64", OPEN_AND_LIST, counted, open_name(opener))
    assert reads >= 3
    for when in range(1, reads + 1):
        d = shutil.copytree(base, tmp_path / f"at{when}")
        before = directory_bytes(d)
        p = under_strace(["-P", str(d / "wal.log"), "-e", f"inject=pread64:error=EIO:when={when}"], OPEN_AND_LIST, d,
                         open_name(opener))
        assert p.stdout.strip() == f"refused: {d / 'wal.log'}: Input/output error (os error 5)", (when, p.stderr)
        assert "corrupted frame" not in p.stderr
        assert directory_bytes(d) == before, when
        with DB.open_read_only(str(d)) as db:
            assert sorted(db.all_slugs()) == want


LATE_LOOKS = [("wal.log", "%stat,%lstat,%fstat"), ("", "getdents64"), ("payloads.bin", "openat,%stat,%lstat,%fstat,pwrite64")]


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
@pytest.mark.parametrize("name, calls", LATE_LOOKS)
@pytest.mark.parametrize("checkpoint", [True, False], ids=["checkpoint", "log-alone"])
def test_a_writable_open_refused_late_has_changed_nothing(tmp_path, opener, name, calls, checkpoint):
    # An EIO at a look at wal.log or at the directory's listing refused the open after the
    # log's torn tail was cut and bm25.bin rewritten; beside a log alone, after db.lock and
    # payloads.bin were created. Every such call, in turn: the open either refuses and
    # leaves every file as it was, or opens with every write.
    base = tmp_path / "base"
    with DB(str(base)) as db:
        db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, body TEXT)")
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.execute("INSERT INTO docs (_key, body) VALUES ('a', 'red fox')")
        if checkpoint:
            db.compact()
        db.execute("INSERT INTO docs (_key, body) VALUES ('b', 'blue fox')")
        want = sorted(db.all_slugs())
    if not checkpoint:
        for leftover in ("db.lock", "payloads.bin"):
            (base / leftover).unlink()
    with open(base / "wal.log", "ab") as f:
        f.write(b"\x01\x02\x03\x04\x05\x00\x00\x00torn")  # a last frame cut short
    counted = shutil.copytree(base, tmp_path / "counted")
    looks = calls_made([counted / name], calls, OPEN_AND_LIST, counted, open_name(opener))
    assert looks >= 1
    refused = 0
    for when in range(1, looks + 1):
        d = shutil.copytree(base, tmp_path / f"at{when}")
        before = directory_bytes(d)
        p = under_strace(["-P", str(d / name), "-e", f"inject={calls}:error=EIO:when={when}"], OPEN_AND_LIST, d,
                         open_name(opener))
        if p.stdout.startswith("refused:"):
            refused += 1
            assert str(d) in p.stdout and directory_bytes(d) == before, (when, p.stdout)
        else:
            assert p.stdout.strip() == f"opened: {json.dumps(want)}", (when, p.stdout, p.stderr)
    assert refused


def a_new_directory(d):
    d.mkdir()
    return []


def a_log_alone(d):
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":"x"}')
        db.put("a/2", '{"_collection":"a","v":"y"}')
        return sorted(db.all_slugs())


def a_checkpoint_without_log(d):
    want = a_log_alone(d)
    with DB(str(d)) as db:
        db.compact()
    (d / "wal.log").unlink()
    return want


FIRST_WRITES = [(("payloads.bin", "payloads.bin.tmp"), "openat,%fstat,pwrite64,rename,unlink"),
                (("wal.log", "wal.log.tmp"), "openat,%fstat,pwrite64,fdatasync,ftruncate,rename,unlink"),
                (("db.lock",), "openat,flock,%fstat,%stat,%lstat")]


@pytest.mark.parametrize("opener, state", [(DB, a_new_directory), (DB, a_log_alone), (DB.open_paged, a_log_alone),
                                           (DB, a_checkpoint_without_log), (DB.open_paged, a_checkpoint_without_log)],
                         ids=["DB-new", "DB-log-alone", "paged-log-alone", "DB-checkpoint", "paged-checkpoint"])
@pytest.mark.parametrize("names, calls", FIRST_WRITES, ids=["payloads", "wal", "lock"])
@pytest.mark.parametrize("fault", ["error=ENOSPC", "signal=KILL"])
def test_a_refused_or_killed_open_leaves_a_directory_that_opens(tmp_path, opener, state, names, calls, fault):
    # A refused open of a new directory left an empty wal.log that every later open refused
    # as someone's file; one of a log alone cut payloads.bin to nothing; one refused in the
    # lock step left the db.lock it created; one beside a checkpoint without its log left a
    # new log. Every such call, in turn: refused, the directory is as it was; refused or
    # killed, the next open opens it with every write.
    base = tmp_path / "base"
    want = state(base)
    counted = shutil.copytree(base, tmp_path / "counted")
    made = calls_made([counted / n for n in names], calls, OPEN_AND_LIST, counted, open_name(opener))
    assert made >= 1
    for when in range(1, made + 1):
        d = shutil.copytree(base, tmp_path / f"at{when}")
        before = directory_bytes(d)
        p = under_strace([*(f"-P{d / n}" for n in names), "-e", f"inject={calls}:{fault}:when={when}"],
                         OPEN_AND_LIST, d, open_name(opener))
        if p.stdout.startswith("refused:"):
            assert directory_bytes(d) == before, (when, p.stdout)
        elif p.stdout:
            assert p.stdout.strip() == f"opened: {json.dumps(want)}", (when, p.stdout, p.stderr)
        with DB(str(d)) as db:
            assert sorted(db.all_slugs()) == want, (when, p.stdout)


@pytest.mark.parametrize("names, calls", FIRST_WRITES, ids=["payloads", "wal", "lock"])
def test_a_refused_open_of_a_path_not_there_leaves_no_directory(tmp_path, names, calls):
    # DB(path) created the directory, then refused, and left it behind.
    counted = tmp_path / "counted"
    made = calls_made([counted / n for n in names], calls, OPEN_AND_LIST, counted, "DB")
    refused = 0
    for when in range(1, made + 1):
        d = tmp_path / f"at{when}"
        p = under_strace([*(f"-P{d / n}" for n in names), "-e", f"inject={calls}:error=ENOSPC:when={when}"],
                         OPEN_AND_LIST, d, "DB")
        if p.stdout.startswith("refused:"):
            refused += 1
            assert not d.exists(), (when, p.stdout)
        else:
            assert p.stdout.strip() == "opened: []", (when, p.stdout, p.stderr)
    assert refused


@pytest.mark.parametrize("call", ["pwrite64", "fdatasync"], ids=["write", "flush"])
def test_an_eio_at_the_new_logs_header_leaves_no_directory(tmp_path, call):
    # The refused DB(path) left the directory it made, holding an empty payloads.bin.
    d = tmp_path / "new"
    p = under_strace([f"-P{d / 'wal.log'}", f"-P{d / 'wal.log.tmp'}", "-e", f"inject={call}:error=EIO:when=1"],
                     OPEN_AND_LIST, d, "DB")
    assert p.stdout.startswith("refused: ") and "Input/output error" in p.stdout, (p.stdout, p.stderr)
    assert not d.exists()


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("beside", [(), ("payloads.bin",)], ids=["alone", "beside-payloads"])
def test_an_empty_log_opens_as_a_new_empty_database(tmp_path, opener, beside):
    # A crash while a new database created its log leaves it empty: every open refused it as
    # someone's file when no payloads.bin lay beside it.
    d = tmp_path / "db"
    d.mkdir()
    for name in ("wal.log", *beside):
        (d / name).write_bytes(b"")
    with opener(str(d)) as db:
        assert db.all_slugs() == []
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
    with opener(str(d)) as db:
        assert db.all_slugs() == ["a/1"]


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_torn_last_frame_keeps_what_came_before_on_every_open(tmp_path, opener, capfd):
    d = tmp_path / "db"
    offsets = put_ten(d)
    log = d / "wal.log"
    data = bytearray(log.read_bytes())
    flip_payload(data, offsets[-1])
    log.write_bytes(bytes(data))
    with opener(str(d)) as db:
        assert sorted(db.all_slugs()) == [f"a/{i}" for i in range(9)]
    assert capfd.readouterr().err == CORRUPTED.format(str(log))
    # Only a writer cuts the torn frame off.
    assert log.stat().st_size == (offsets[-1] if opener is not DB.open_read_only else len(data))


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("keep", [1, 7])
def test_a_last_frame_torn_within_its_frame_header_is_cut_and_said(tmp_path, opener, keep, capfd):
    # Under 8 bytes of a frame were taken for the log's end: dropped without a word.
    d = tmp_path / "db"
    offsets = put_ten(d)
    log = d / "wal.log"
    log.write_bytes(log.read_bytes()[:offsets[-1] + keep])
    with opener(str(d)) as db:
        assert sorted(db.all_slugs()) == [f"a/{i}" for i in range(9)]
    assert capfd.readouterr().err == CORRUPTED.format(str(log))
    assert log.stat().st_size == (offsets[-1] if opener is not DB.open_read_only else offsets[-1] + keep)


def test_dangling_transaction_is_dropped_and_cut_off(tmp_path, capfd):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
    log = d / "wal.log"
    put_b = b"\x00" + struct.pack("<I", 3) + b"a/2" + struct.pack("<I", 2) + b"{}"
    log.write_bytes(log.read_bytes() + frame(b"\x0b") + frame(put_b))
    with DB(str(d)) as db:
        assert db.get("a/2") is None
        db.put("a/3", '{"_collection":"a"}')
    assert capfd.readouterr().err == INCOMPLETE.format(str(log))
    with DB(str(d)) as db:
        assert db.get("a/1") is not None and db.get("a/3") is not None and db.get("a/2") is None
    assert capfd.readouterr().err == ""


def test_both_warnings_in_order(tmp_path, capfd):
    d = tmp_path / "db"
    d.mkdir()
    log = d / "wal.log"
    put = b"\x00" + struct.pack("<I", 3) + b"a/1" + struct.pack("<I", 2) + b"{}"
    log.write_bytes(b"QDWB\x01\x00\x00\x00" + frame(b"\x0b") + frame(put) + b"\x00\x00\x00\x00\x05\x00\x00\x00ab")
    DB(str(d)).close()
    assert capfd.readouterr().err == INCOMPLETE.format(str(log)) + CORRUPTED.format(str(log))


@pytest.mark.parametrize("stray", [b"Q", b"QDW", b"QDWB\x01\x00\x00"])
def test_torn_header_starts_a_fresh_log(tmp_path, stray):
    d = tmp_path / "db"
    d.mkdir()
    (d / "wal.log").write_bytes(stray)
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
    assert (d / "wal.log").read_bytes()[:8] == b"QDWB\x01\x00\x00\x00"
    with DB(str(d)) as db:
        assert db.get("a/1") is not None


def test_failed_commit_leaves_nothing_and_later_writes_survive(tmp_path):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
        db.execute("DROP TABLE missing")  # fails when COMMIT runs it
        with pytest.raises(OSError, match="missing"):
            db.execute("COMMIT")
        db.put("t/c", '{"_collection":"t","n":3}')
    with DB(d) as db:
        assert db.get("t/a") is None
        assert db.get("t/c") is not None


def test_reindex_logs_the_declaration_it_makes(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
        db.execute("CREATE INDEX ON t USING btree (n)")
        db.execute("REINDEX ON t USING btree (n)")
    last = frames(d / "wal.log")[-1][1]
    assert last == (b"\x07" + struct.pack("<I", 1) + b"t" + struct.pack("<I", 5) + b"btree"
                    + struct.pack("<I", 1) + struct.pack("<I", 1) + b"n")


def test_record_over_the_frame_limit_is_refused_before_any_change(tmp_path):
    d = str(tmp_path / "db")
    big = '{"_collection":"a","x":"' + "y" * (64 * 1024 * 1024) + '"}'
    with DB(d) as db:
        with pytest.raises(OSError, match="67108864"):
            db.put("a/big", big)
        assert db.get("a/big") is None
        db.put("a/small", '{"_collection":"a"}')
    with DB(d) as db:
        assert db.all_slugs() == ["a/small"]


def test_threads_share_one_database(tmp_path):
    import threading
    d = str(tmp_path / "db")
    db = DB(d)
    errors = []

    def work(t):
        try:
            for i in range(100):
                db.put(f"x/{t}.{i}", '{"_collection":"x"}')  # one table, one row per key
        except Exception as e:  # noqa: BLE001 - any failure is the test's
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    db.close()
    assert errors == []
    with DB(d) as db:
        assert db.node_count() == 800


@pytest.mark.parametrize("mode", ["full", "barrier", "os"])
def test_wal_sync_modes_keep_writes(tmp_path, mode):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute(f"SET WAL_SYNC = {mode}")
        db.put("a/1", '{"_collection":"a"}')
        db.begin_bulk()
        db.put("a/2", '{"_collection":"a"}')
        db.end_bulk()
    with DB(d) as db:
        assert sorted(db.all_slugs()) == ["a/1", "a/2"]


@pytest.mark.parametrize("sql", ["SET WAL_SYNC = os", "SET WAL_FORMAT = binary", "SET WAL_MODE = logical",
                                 "set wal_sync = full"])
def test_log_settings_on_an_in_memory_database_are_refused(db, sql):
    name = " ".join(sql.split()[:2]).upper()
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == f"invalid value: {name} is not supported on an in-memory database: it keeps no log"
    db.put("a/1", '{"_collection":"a"}')
    assert db.all_slugs() == ["a/1"]


@pytest.mark.parametrize("sql", ["SET WAL_SYNC = os", "SET WAL_MODE = logical", "SET WAL_FORMAT = binary",
                                 "COMPACT"])
def test_log_settings_on_a_read_only_database_are_refused(tmp_path, sql):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.compact()
    files = {p.name: p.read_bytes() for p in (tmp_path / "db").iterdir() if p.is_file()}
    with DB.open_read_only(d) as db:
        with pytest.raises(OSError) as e:
            db.execute(sql)
        assert str(e.value) == "quendal: this database was opened read-only; writes are refused"
        assert db.all_slugs() == ["a/1"]
    assert {p.name: p.read_bytes() for p in (tmp_path / "db").iterdir() if p.is_file()} == files


def test_snapshot_of_a_newer_format_is_refused_whole(tmp_path):
    d = tmp_path / "db"
    d.mkdir()
    (d / "snapshot.json").write_bytes(b"QDSNAP\x00\x00" + struct.pack("<II", 4, 0) + b"{}")
    with pytest.raises(OSError) as info:
        DB(str(d))
    # No checksum stands behind the field: it may be a newer build's or damaged.
    assert str(info.value) == (
        f"quendal: the version field of `{d / 'snapshot.json'}` reads 4 (snapshot format v4; this build supports "
        "up to v3): a newer quendal wrote it, or the field is damaged; the file has no checksum to tell which.\n"
        "  \u2192 If a newer quendal wrote it, open it with that version, or run its `quendal migrate <db>` to "
        "rewrite it in a format this build can read.\n"
        "  \u2192 Otherwise the file is damaged: restore it from a copy. Nothing in the directory was changed.")
    # The refused open let go of its lock: the same process opens the directory now.
    (d / "snapshot.json").unlink()
    DB(str(d)).close()


@pytest.mark.parametrize("depth, tags", [(20, [0, 13]), (126, [0, 0])])
def test_logical_update_falls_back_to_stored_puts_when_its_steps_cannot_be_read_back(tmp_path, depth, tags):
    # 126 nested NOTs make a step list deeper than the log's reader takes: the UPDATE is logged
    # as the texts it stores instead of as one Update record.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("items/a", '{"_collection":"items","n":1}')
        db.execute("SET WAL_MODE = logical")
        assert db.execute("UPDATE items SET tag = 'x' WHERE " + "NOT (" * depth + "n = 1" + ")" * depth) == 1
        text = db.get("items/a")
    assert [p[0] for _, p in frames(d / "wal.log")] == tags
    with DB(str(d)) as db:
        assert db.get("items/a") == text


@pytest.mark.parametrize("where", [
    "SEARCH('graph')",
    "BM25(body, 'graph') > 0",
    "n < 5 AND NOT SEARCH('apple')",
])
def test_a_logical_update_that_reads_a_text_index_survives_the_reopen(tmp_path, where):
    # Replay runs before the open builds the text indexes: an Update record whose steps read
    # one selected nothing there, and the update was lost at the next open.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, body TEXT)")
        db.execute("CREATE INDEX s ON t USING search (body)")
        db.execute("CREATE INDEX b ON t USING bm25 (body)")
        db.execute("INSERT INTO t (_key, body, n) VALUES ('a', 'graph database', 1), ('b', 'red apple', 2)")
        db.execute("SET WAL_MODE = logical")
        assert db.execute(f"UPDATE t SET x = 1 WHERE {where}") == 1
    with DB(str(d)) as db:
        assert [json.loads(h.payload) for h in db.query("SELECT _key, x FROM t WHERE x = 1")] == [{"_key": "a", "x": 1}]


def test_logical_update_on_a_key_holding_double_underscores_replays_alike(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("j/c", '{"_collection":"j","_key":"c","meta":{"x__y":1}}')
        db.put("j/e", '{"_collection":"j","_key":"e","meta":{"x":{"y":1}}}')
        db.execute("SET WAL_MODE = logical")
        assert db.execute("UPDATE j SET tag = 'hit' WHERE meta->>'x__y' = '1'") == 1
        texts = {s: db.get(s) for s in ("j/c", "j/e")}
    assert 13 in [p[0] for _, p in frames(d / "wal.log")]  # logged as one Update record
    with DB(str(d)) as db:
        assert {s: db.get(s) for s in texts} == texts
        assert json.loads(texts["j/c"])["tag"] == "hit" and "tag" not in json.loads(texts["j/e"])


def test_read_only_open_beside_a_live_writer_reads_and_changes_nothing(tmp_path):
    d = tmp_path / "db"
    writer = DB(str(d))
    writer.put("a/1", '{"_collection":"a","v":1}')
    writer.link("a/1", "a/2", "t")
    before = directory_bytes(d)
    ro = DB.open_read_only(str(d))
    assert json.loads(ro.get("a/1"))["v"] == 1
    assert [e.edge_type for e in ro.edges_from("a/1")] == ["t"]
    assert [h.slug for h in ro.query("SELECT * FROM a")] == ["a/1"]
    refusals = [
        lambda: ro.put("a/3", "{}"),
        lambda: ro.put_many([("a/3", "{}")]),
        lambda: ro.remove("a/1"),
        lambda: ro.link("a/1", "a/3", "t"),
        lambda: ro.link_meta("a/1", "a/3", "t", "{}"),
        lambda: ro.link_many([("a/1", "a/3", "t")]),
        lambda: ro.unlink("a/1", "a/2", "t"),
        lambda: ro.unlink_where("a/1", "a/2", "t", "{}"),
        lambda: ro.update_edge("a/1", "a/2", "t", "{}", '{"x":1}'),
        lambda: ro.execute("INSERT INTO a (_key) VALUES ('z')"),
        lambda: ro.execute("UPDATE a SET v = 2"),
        lambda: ro.execute("DELETE FROM a"),
        lambda: ro.execute("CREATE TABLE t (_key TEXT PRIMARY KEY)"),
        lambda: ro.compact(),
        lambda: ro.execute("COMPACT"),
        lambda: ro.execute("SET WAL_FORMAT = json"),
        lambda: ro.execute("ALTER TABLE a ADD c TEXT"),
        lambda: ro.execute("CREATE INDEX ON a USING btree (v)"),
        lambda: ro.execute("INSERT ('a/1')-[:t]->('a/3')"),
        lambda: ro.execute("MATCH (x:a) INSERT (x)-[:t]->('a/3')"),
        lambda: ro.put_vector("a/1", "e", [1.0]),
        # Statements that would match nothing are refused all the same.
        lambda: ro.execute("UPDATE a SET v = 2 WHERE v = -1"),
        lambda: ro.execute("DELETE FROM a WHERE v = -1"),
        lambda: ro.execute("MATCH (x:a) WHERE x.v = -1 INSERT (x)-[:t]->('a/3')"),
        lambda: ro.execute("DROP TABLE IF EXISTS nope"),
        lambda: ro.execute("DROP INDEX IF EXISTS ON a USING btree (nope)"),
        lambda: ro.execute("BEGIN"),
        lambda: ro.execute("INSERT INTO a (_key) VALUES ('z'), ('y')"),
        # So are calls that would write nothing or fail on what they are given.
        lambda: ro.put_many([]),
        lambda: ro.link_many([]),
        lambda: ro.put("a/3", "[1]"),
        lambda: ro.put_many([("a/3", "[1]")]),
        lambda: ro.put_vector("a/9", "e", [1.0]),
        lambda: ro.link("", "a/3", "t"),
        lambda: ro.link_meta("a/1", "a/3", "t", "["),
        lambda: ro.unlink_where("a/1", "a/2", "t", "["),
        lambda: ro.update_edge("a/1", "a/2", "", "{}", "{}"),
        lambda: ro.begin_bulk(),
        lambda: ro.end_bulk(),
    ]
    # One text on every road, the statements' included.
    refused = r"^quendal: this database was opened read-only; writes are refused$"
    for write in refusals:
        with pytest.raises(OSError, match=refused):
            write()
    assert ro.get("a/z") is None and json.loads(ro.get("a/1"))["v"] == 1
    ro.close()
    assert directory_bytes(d) == before
    writer.put("a/4", "{}")  # the writer was never disturbed
    writer.close()


def test_read_only_open_through_a_subclass_gives_a_db_and_creates_nothing(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", "{}")
    before = directory_bytes(d)
    class Sub(DB):
        pass
    db = Sub.open_read_only(str(d))
    assert type(db) is DB and db.node_count() == 1
    db.close()
    assert directory_bytes(d) == before
