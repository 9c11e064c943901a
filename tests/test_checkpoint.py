"""Checkpoints of directory databases: compact(), COMPACT, SET WAL_FORMAT and the automatic
one; what they write, what a reopen gives back, and what a failed or interrupted one leaves."""
import json
import os
import struct

import pytest

from quendal import DB
from test_durability import frames, state

LEFTOVERS = ("wal.old", "checkpoint.commit", "checkpoint.commit.tmp")


def fill(db, n=30):
    for i in range(n):
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "n": i, "name": f"n{i}"}))
    db.link("users/u1", "users/u2", "knows")
    db.link("users/u1", "users/u2", "knows")  # parallel edges stay two
    db.link_meta("users/u2", "users/u3", "rates", '{"stars":5,"_key":"r1"}')
    db.link("users/u4", "ghosts/g1", "haunts")  # an end that is no node
    db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER)")
    db.execute("INSERT INTO people (_key, name, age) VALUES ('ann', 'Ann', 31), ('bob', 'Bob', 40)")
    db.remove("users/u5")


def test_compact_writes_the_files_and_reopens_the_same(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
        names = os.listdir(d)
        assert not [n for n in names if n.endswith(".tmp") or n in LEFTOVERS]
        assert (d / "wal.log").read_bytes() == b"QDWB\x01\x00\x00\x00"
        snap = (d / "snapshot.json").read_bytes()
        assert snap[:16] == b"QDSNAP\x00\x00" + struct.pack("<Q", 3)
        assert list(json.loads(snap[16:]))[:4] == ["version", "is_disk_backed", "has_vector_files", "topology_in_files"]
        before, ddl = state(db), db.schema_ddl("people")
        # Writes after the checkpoint go to the new log and come back too.
        db.put("users/late", '{"_collection":"users","n":99}')
        db.unlink("users/u1", "users/u2", "knows")
        db.execute("UPDATE users SET name = 'x' WHERE n < 3")
        after_writes = state(db)
    with DB(str(d)) as db:
        assert state(db) == after_writes
        assert db.schema_ddl("people") == ddl
        db.execute("COMPACT")
        assert state(db) == after_writes
    with DB(str(d)) as db:
        assert state(db) == after_writes
        assert before != after_writes
    with DB.open_read_only(str(d)) as ro:
        assert state(ro) == after_writes


def test_wal_format_switch_lasts_across_reopen(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.execute("SET WAL_FORMAT = json")
        db.put("a/2", '{"_collection":"a"}')
    assert (d / "wal.log").read_bytes()[:4] == b"QDWJ"
    with DB(str(d)) as db:
        db.put("a/3", '{"_collection":"a"}')
        assert sorted(db.all_slugs()) == ["a/1", "a/2", "a/3"]
    assert (d / "wal.log").read_bytes()[:4] == b"QDWJ"
    with DB(str(d)) as db:
        assert sorted(db.all_slugs()) == ["a/1", "a/2", "a/3"]


@pytest.mark.parametrize("blocked", ["nodes.bin", "idx.bin", "edgemeta.bin", "snapshot.json", "wal.log",
                                     "checkpoint.commit"])
def test_failed_checkpoint_loses_nothing(tmp_path, blocked):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
        db.put("users/after", '{"_collection":"users"}')
        # A directory standing at the temporary name makes that file's write fail.
        (d / (blocked + ".tmp")).mkdir()
        with pytest.raises(OSError):
            db.compact()
        with pytest.raises(OSError):
            db.execute("COMPACT")
        db.put("users/later", '{"_collection":"users"}')
        want = state(db)
    (d / (blocked + ".tmp")).rmdir()
    with DB(str(d)) as db:
        assert state(db) == want
        db.compact()
    with DB(str(d)) as db:
        assert state(db) == want


def test_unreadable_snapshot_fails_the_open_and_is_kept(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.compact()
    path = d / "snapshot.json"
    data = path.read_bytes()
    path.write_bytes(data[:-5])
    with pytest.raises(OSError, match="could not read snapshot `.*snapshot.json`"):
        DB(str(d))
    assert path.read_bytes() == data[:-5]  # never overwritten
    path.write_bytes(data)
    with DB(str(d)) as db:
        assert db.all_slugs() == ["a/1"]


def test_automatic_checkpoint_after_64_writes_past_the_log_limit(tmp_path):
    d = tmp_path / "db"
    big = json.dumps({"_collection": "b", "pad": "x" * (1 << 20)})
    with DB(str(d)) as db:
        db.begin_bulk()
        for i in range(65):  # a bulk scope counts as one write
            db.put(f"b/{i}", big)
        db.end_bulk()
        assert os.path.getsize(d / "wal.log") > 64 * 1024 * 1024
        for i in range(64):
            db.put(f"s/{i}", '{"_collection":"s"}')
        # The file keeps zero-filled room ahead; its frames are only the writes after the
        # checkpoint.
        assert len(frames(d / "wal.log")) < 64
        assert (d / "snapshot.json").exists()
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want
