"""Checkpoints of directory databases: compact(), COMPACT, SET WAL_FORMAT and the automatic
one; what they write, what a reopen gives back, and what a failed or interrupted one leaves."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

import pytest

from quendal import DB
from conftest import drop_file_checks, rewrite_snapshot, untie_as_an_older_build
from helpers import OPEN_AND_LIST, calls_made, open_name, under_strace
from test_durability import frames, state

LEFTOVERS = ("wal.old", "checkpoint.commit", "checkpoint.commit.tmp")
OPENERS = [DB, DB.open_read_only, DB.open_paged]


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
        snap = (d / "snapshot.json").read_bytes()
        assert snap[:12] == b"QDSNAP\x00\x00" + struct.pack("<I", 3) and snap[12:16] != bytes(4)  # a checksum
        root = json.loads(snap[16:])
        assert list(root)[:4] == ["version", "is_disk_backed", "has_vector_files", "topology_in_files"]
        # An empty log whose header carries the tie the snapshot records.
        assert (d / "wal.log").read_bytes() == b"QDWB" + struct.pack("<I", root["wal_tie"])
        assert root["wal_tie"] > 1
        # So does the last field of nodes.bin's header, for a directory that loses snapshot.json.
        assert (d / "nodes.bin").read_bytes()[:16] == b"QDNODE\x00\x00" + struct.pack("<II", 2, root["wal_tie"])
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
        # A directory holding something at the temporary name fails the checkpoint.
        (d / (blocked + ".tmp")).mkdir()
        (d / (blocked + ".tmp") / "inside").write_bytes(b"x")
        with pytest.raises(OSError):
            db.compact()
        with pytest.raises(OSError, match=r"^COMPACT failed: .*\.tmp` is a directory, not a regular file"):
            db.execute("COMPACT")
        with pytest.raises(OSError, match=r"^SET WAL_FORMAT failed: .*\.tmp` is a directory, not a regular file"):
            db.execute("SET WAL_FORMAT = binary")
        db.put("users/later", '{"_collection":"users"}')
        want = state(db)
    assert (d / (blocked + ".tmp") / "inside").read_bytes() == b"x"
    shutil.rmtree(d / (blocked + ".tmp"))
    with DB(str(d)) as db:
        assert state(db) == want
        db.compact()
    with DB(str(d)) as db:
        assert state(db) == want


def test_checkpoint_retires_a_leftover_wal_old(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        (d / "wal.old").write_bytes(b"QDWB\x01\x00\x00\x00" + b"stale frames")
        db.compact()
        assert not (d / "wal.old").exists()
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want


def test_checkpoint_failed_past_its_commit_point_is_finished_by_compact(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
        db.put("users/after", '{"_collection":"users"}')
        want = state(db)
        # A directory in the way of a rename after the commit record is written.
        (d / "spatialgrid.bin").unlink()
        (d / "spatialgrid.bin" / "in").mkdir(parents=True)
        with pytest.raises(OSError, match="spatialgrid.bin"):
            db.compact()
        assert (d / "checkpoint.commit").exists()
        # A reader beside it reads the committed set and leaves the directory as it is.
        listing = sorted(os.listdir(d))
        with DB.open_read_only(str(d)) as ro:
            assert state(ro) == want
        assert sorted(os.listdir(d)) == listing
        refused = re.escape(f"quendal: the log is unavailable after a checkpoint failed ({d}/spatialgrid.bin.tmp: ")
        with pytest.raises(OSError, match=f"^{refused}.*compact\\(\\) finishes that checkpoint or the database is reopened$"):
            db.put("users/refused", '{"_collection":"users"}')
        with pytest.raises(OSError, match="spatialgrid.bin"):
            db.compact()  # still in the way: the checkpoint stays unfinished
        (d / "spatialgrid.bin" / "in").rmdir()
        (d / "spatialgrid.bin").rmdir()
        db.compact()
        assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]
        assert state(db) == want
        db.put("users/later", '{"_collection":"users"}')
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want


def crashed_past_commit(tmp_path, blocked):
    """A directory as a writer killed inside compact() past its commit point leaves it: the
    commit record, the files before `blocked` renamed into place and the rest still staged.
    Gives it with the state and the users scan its set holds."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
        for i in range(30, 34):
            db.put(f"users/u{i}", json.dumps({"_collection": "users", "n": i}))
        db.link("users/u30", "users/u31", "knows")
        want = state(db), len(db.query("SELECT * FROM users"))
        (d / blocked).unlink()
        (d / blocked / "in").mkdir(parents=True)
        with pytest.raises(OSError, match=re.escape(blocked)):
            db.compact()
        crashed = shutil.copytree(d, tmp_path / "crashed")
        (d / blocked / "in").rmdir()
        (d / blocked).rmdir()
    (crashed / blocked / "in").rmdir()
    (crashed / blocked).rmdir()
    return crashed, want


def files_of(d, skip=()):
    return {n: (d / n).read_bytes() for n in os.listdir(d) if n not in skip}


def flip(name, anchors, offset, bit):
    """Flips `bit` of file `name`'s byte `offset` bytes into the last of `anchors` (one, or a
    list each found after the one before it; an empty list: from the start)."""
    anchors = [anchors] if isinstance(anchors, bytes) else anchors
    def damage(d):
        data = (d / name).read_bytes()
        at = 0
        for anchor in anchors:
            at = data.index(anchor, at)
        at += offset
        (d / name).write_bytes(data[:at] + bytes([data[at] ^ bit]) + data[at + 1:])
    return damage


def cut(name, drop):
    """Cuts the last `drop` bytes off file `name`."""
    def damage(d):
        (d / name).write_bytes((d / name).read_bytes()[:-drop])
    return damage


@pytest.mark.parametrize("opener", OPENERS)
def test_a_damaged_commit_record_past_the_commit_point_changes_nothing(tmp_path, opener):
    d, want = crashed_past_commit(tmp_path, "nodes.bin")
    record = (d / "checkpoint.commit").read_bytes()
    flip("checkpoint.commit", b"adj_fwd.bin", 6, 2)(d)  # "adj_fwd.bin" read as "adj_fwf.bin"
    before = files_of(d)
    assert "adj_fwd.bin.tmp" in before
    message = rf"^quendal: `{re.escape(str(d / 'checkpoint.commit'))}` is damaged: its checksum differs"
    for _ in range(2):  # and again: the first refusal made nothing worse
        with pytest.raises(OSError, match=message):
            opener(str(d))
        assert files_of(d) == before
    (d / "checkpoint.commit").write_bytes(record)
    with opener(str(d)) as db:
        assert (state(db), len(db.query("SELECT * FROM users"))) == want
    with DB(str(d)) as db:
        assert (state(db), len(db.query("SELECT * FROM users"))) == want
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]


# Damaged copies of what a writer killed past the commit point leaves: the file whose rename
# the kill stopped at (those before it are in place), the damage, and the file and words of
# the refusal.
COMMIT_DAMAGES = {
    "record, collections.bin line": ("nodes.bin", flip("checkpoint.commit", b"collections.bin", 0, 1),
                                     "checkpoint.commit", "its checksum differs from the one on its last line"),
    "record, a size digit": ("nodes.bin", flip("checkpoint.commit", b"\n", 1, 1),
                             "checkpoint.commit", "its checksum differs from the one on its last line"),
    "record, its checksum": ("nodes.bin", flip("checkpoint.commit", b"\nend ", 5, 4),
                             "checkpoint.commit", "its checksum differs from the one on its last line"),
    "record cut short": ("nodes.bin", cut("checkpoint.commit", 14),
                         "checkpoint.commit", "its last line is cut short"),
    "staged file cut short": ("nodes.bin", cut("adj_fwd.bin.tmp", 1),
                              "adj_fwd.bin.tmp", r"it holds \d+ bytes where the checkpoint wrote \d+ bytes"),
    "staged file flipped": ("nodes.bin", flip("snapshot.json.tmp", b'"version"', 2, 1),
                            "snapshot.json.tmp", "its checksum differs from the one the checkpoint recorded"),
    "renamed file flipped": ("snapshot.json", flip("slugs.bin", b"users/u30", 7, 1),
                             "slugs.bin", "its checksum differs from the one the checkpoint recorded"),
    "staged log gone": ("nodes.bin", lambda d: os.remove(d / "wal.log.tmp"),
                        "wal.log", r"it holds \d+ bytes where the checkpoint wrote 8 bytes"),
}


@pytest.mark.parametrize("damage", COMMIT_DAMAGES)
@pytest.mark.parametrize("opener", OPENERS)
def test_a_damaged_committed_set_is_refused_naming_the_file_and_left_as_it_is(tmp_path, opener, damage):
    blocked, apply, name, why = COMMIT_DAMAGES[damage]
    d, _ = crashed_past_commit(tmp_path, blocked)
    apply(d)
    before = files_of(d)
    with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(d / name))}` is damaged: {why}"):
        opener(str(d))
    assert files_of(d) == before


KILLED_AT_A_RENAME = '''
import sys
from quendal import DB
db = DB(sys.argv[1])
db.put("t/a", '{"v":1}')
db.compact()
db.put("t/b", '{"v":2}')
db.link("t/a", "t/b", "r")
db.compact()
print("survived")
'''


@pytest.mark.parametrize("opener", OPENERS)
def test_a_refused_open_keeps_the_staged_set_whose_commit_record_was_lost(tmp_path, opener):
    # Killed as the second compact() renames adj_fwd.bin (the new nodes.bin in place, the
    # rest staged), then the record lost: the new nodes.bin does not fit the old snapshot,
    # and no file is damaged. The open names the missing record and the staged files, which
    # stay, so putting the record back finishes the set, as does renaming them.
    d = tmp_path / "db"
    killed_past_the_commit_point(d)
    record = (d / "checkpoint.commit").read_bytes()
    (d / "checkpoint.commit").unlink()
    before = files_of(d)
    staged = sorted(n for n in os.listdir(d) if n.endswith(".tmp"))
    assert "adj_fwd.bin.tmp" in staged and "snapshot.json.tmp" in staged and "wal.log.tmp" in staged
    names = re.escape(", ".join(f"`{n}`" for n in staged[:-1]) + f" and `{staged[-1]}`")
    message = (rf"^quendal: `{re.escape(str(d / 'checkpoint.commit'))}` is missing while {names} of an unfinished "
               r"checkpoint are still staged beside the files \(a checkpoint stopped while it renamed its files, "
               r"and its commit record is gone\): .* Rename each staged file to its name without \.tmp to open the "
               r"directory \(nothing in the directory was changed\)$")
    with pytest.raises(OSError, match=message):
        opener(str(d))
    assert files_of(d) == before
    renamed = tmp_path / "renamed"
    shutil.copytree(d, renamed)
    for n in staged:
        os.rename(renamed / n, renamed / n[:-len(".tmp")])
    for each in OPENERS:
        with each(str(renamed)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}
    (d / "checkpoint.commit").write_bytes(record)
    for each in OPENERS:
        with each(str(d)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}
            assert [e.to_slug for e in db.edges_from("t/a")] == ["t/b"]
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]


def killed_past_the_commit_point(d):
    """The second compact() of KILLED_AT_A_RENAME killed as it renames adj_fwd.bin: the commit
    record stands, the new nodes.bin is in place and the rest of its set staged."""
    renames = "rename,renameat,renameat2"
    p = under_strace(["-P", str(d / "adj_fwd.bin.tmp"), "-e", f"trace={renames}", "-e",
                      f"inject={renames}:signal=KILL:when=2"], KILLED_AT_A_RENAME, d)
    assert "survived" not in p.stdout and (d / "adj_fwd.bin.tmp").exists(), p.stderr
    assert (d / "checkpoint.commit").exists()


def payloads_removed(d, opener):
    os.rename(d / "payloads.bin", d.parent / "payloads.bin")
    with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(d / 'payloads.bin'))}` is missing"):
        opener(str(d))
    os.rename(d.parent / "payloads.bin", d / "payloads.bin")


def payloads_unreadable(d, opener):
    # The open of payloads.bin fails, as the set's checks are done and before the log is touched.
    p = under_strace(["-P", str(d / "payloads.bin"), "-e", "trace=openat", "-e", "inject=openat:error=EIO"],
                     OPEN_AND_LIST, d, open_name(opener))
    assert p.stdout.startswith("refused: "), p.stdout + p.stderr
    assert "payloads.bin" in p.stdout


@pytest.mark.parametrize("refusal", [payloads_removed, payloads_unreadable])
@pytest.mark.parametrize("opener", OPENERS)
def test_an_open_refused_beside_an_unfinished_checkpoint_leaves_its_files_as_they_were(tmp_path, opener, refusal):
    # The committed set is read and checked as it will be; a writable open renames it into
    # place only once nothing of it refuses the open.
    d = tmp_path / "db"
    killed_past_the_commit_point(d)
    before = files_of(d)
    refusal(d, opener)
    assert files_of(d) == before
    for each in OPENERS:
        copy = tmp_path / each.__name__
        shutil.copytree(d, copy)
        with each(str(copy)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}
            assert [e.to_slug for e in db.edges_from("t/a")] == ["t/b"]
    with DB(str(d)) as db:
        db.put("t/c", '{"v":3}')
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]
    for each in OPENERS:
        with each(str(d)) as db:
            assert values(db, ["t/a", "t/b", "t/c"]) == {"t/a": 1, "t/b": 2, "t/c": 3}


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
@pytest.mark.parametrize("call", ["rename", "unlink"])
def test_a_failed_finish_of_an_unfinished_checkpoint_leaves_a_directory_every_open_reads(tmp_path, opener, call):
    # The finish is the redo of a committed set: a rename or removal of it that fails refuses
    # the open, and the record and what is still staged stay for the next open.
    d = tmp_path / "db"
    killed_past_the_commit_point(d)
    target = d / ("adj_rev.bin.tmp" if call == "rename" else "checkpoint.commit")
    calls = "rename,renameat,renameat2" if call == "rename" else "unlink,unlinkat"
    p = under_strace(["-P", str(target), "-e", f"trace={calls}", "-e", f"inject={calls}:error=EIO"],
                     OPEN_AND_LIST, d, open_name(opener))
    assert p.stdout.startswith("refused: ") and target.name in p.stdout, p.stdout + p.stderr
    for each in OPENERS:
        with each(str(d)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}
            assert [e.to_slug for e in db.edges_from("t/a")] == ["t/b"]
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]


@pytest.mark.parametrize("opener", OPENERS)
def test_a_commit_record_from_an_earlier_checkpoint_is_named_rather_than_the_files(tmp_path, opener):
    # The files in place agree with each other and with snapshot.json; the record put back
    # beside them belongs to the checkpoint before.
    d, _ = crashed_past_commit(tmp_path, "nodes.bin")
    old = (d / "checkpoint.commit").read_bytes()
    with DB(str(d)) as db:
        db.put("users/later", '{"_collection":"users"}')
        db.compact()
        want = state(db), len(db.query("SELECT * FROM users"))
    (d / "checkpoint.commit").write_bytes(old)
    before = files_of(d)
    record = re.escape(str(d / "checkpoint.commit"))
    with pytest.raises(OSError, match=rf"^quendal: `{record}` belongs to another checkpoint than the files beside it"):
        opener(str(d))
    assert files_of(d) == before
    (d / "checkpoint.commit").unlink()
    with opener(str(d)) as db:
        assert (state(db), len(db.query("SELECT * FROM users"))) == want


def test_a_commit_record_of_an_older_build_is_finished_as_before(tmp_path):
    d, want = crashed_past_commit(tmp_path, "nodes.bin")
    # The older form: the magic line, then the names only.
    lines = (d / "checkpoint.commit").read_bytes().split(b"\n")[1:-2]
    (d / "checkpoint.commit").write_bytes(
        b"".join([b"QDCOMMIT1\n"] + [(l if l.startswith(b"-") else l.split(b" ", 2)[2]) + b"\n" for l in lines]))
    with DB.open_read_only(str(d)) as db:
        assert (state(db), len(db.query("SELECT * FROM users"))) == want
    with DB(str(d)) as db:
        assert (state(db), len(db.query("SELECT * FROM users"))) == want
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]


@pytest.mark.parametrize("name", ["snapshot.json.tmp", "nodes.bin.tmp", "wal.log.tmp", "checkpoint.commit.tmp"])
def test_checkpoint_never_writes_through_a_planted_link(tmp_path, name):
    d = tmp_path / "db"
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep me")
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":1}')
        (d / name).symlink_to(outside)
        db.compact()
        want = state(db)
    assert outside.read_bytes() == b"keep me"
    assert not (d / name).exists() and not (d / name).is_symlink()
    for entry in os.listdir(d):
        assert not (d / entry).is_symlink(), entry
    assert (d / "snapshot.json").read_bytes()[:8] == b"QDSNAP\x00\x00"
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
    with pytest.raises(OSError, match="`.*snapshot.json` is damaged: its checksum differs"):
        DB(str(d))
    assert path.read_bytes() == data[:-5]  # never overwritten
    path.write_bytes(data)
    with DB(str(d)) as db:
        assert db.all_slugs() == ["a/1"]


def refused_changing_nothing(opener, d, message):
    """Checks that opening directory `d` fails with `message` and leaves every file as it was."""
    kept = files_of(d, skip={"db.lock"})
    with pytest.raises(OSError, match=message):
        opener(str(d))
    assert files_of(d, skip={"db.lock"}) == kept


CHECKSUM = "its checksum differs"
# One flipped bit each: a root member renamed (the database would open empty), a digit of a
# stored vector, the version field, the record of nodes.bin's checksum; and the renamed
# member in a snapshot without a checksum, as older builds wrote them.
SNAPSHOT_DAMAGES = {
    "member name": (flip("snapshot.json", [b'"topology_in_files"'], 17, 1), CHECKSUM),  # ..._files -> ..._filer
    "vector digit": (flip("snapshot.json", [b"0.75"], 2, 2), CHECKSUM),  # 0.75 -> 0.55
    "version field": (flip("snapshot.json", [], 8, 4), CHECKSUM),  # 3 -> 7
    "file record": (flip("snapshot.json", [b'"name":"nodes.bin"', b'"crc32c":'], 9, 1), CHECKSUM),
    "member name, no checksum": (
        lambda d: rewrite_snapshot(d, lambda root: root.update(topology_in_filer=root.pop("topology_in_files"))),
        r"it names no nodes and not the topology files, while `.*nodes\.bin` holds 2 nodes"),
}


@pytest.mark.parametrize("damage", SNAPSHOT_DAMAGES)
@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_damaged_snapshot_json_fails_every_open_naming_it(tmp_path, opener, damage):
    d = checkpointed(tmp_path)
    apply, why = SNAPSHOT_DAMAGES[damage]
    apply(d)
    refused_changing_nothing(opener, d, rf"^quendal: `{re.escape(str(d / 'snapshot.json'))}` is damaged: {why}")


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
def test_a_snapshot_without_checksum_that_lost_its_payload_flag_keeps_the_payload_file(tmp_path, opener):
    d = checkpointed(tmp_path)
    with DB.open_read_only(str(d)) as db:
        want = state(db)
    rewrite_snapshot(d, lambda root: root.update(is_disk_backer=root.pop("is_disk_backed")))
    payloads = (d / "payloads.bin").read_bytes()
    with opener(str(d)) as db:
        assert state(db) == want and db.get_vector("a/1", "emb") == [0.75, 0.25]
    assert (d / "payloads.bin").read_bytes() == payloads


def fill_log_past_its_limit(db):
    """Grows the log past 64 MiB in one bulk scope, which counts as one write."""
    big = json.dumps({"_collection": "b", "pad": "x" * (1 << 20)})
    db.begin_bulk()
    for i in range(65):
        db.put(f"b/{i}", big)
    db.end_bulk()


def test_automatic_checkpoint_after_64_writes_past_the_log_limit(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_log_past_its_limit(db)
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


@pytest.mark.parametrize("statements", [
    ["INSERT INTO s (_key, n) VALUES ('k{i}', {i}), ('j{i}', {i})"],
    ["UPDATE s SET n = {i} WHERE _key = 'old{i}'"],
    ["UPDATE s SET emb = [1, {i}] WHERE _key = 'old{i}'"],
    ["DELETE FROM s WHERE _key = 'old{i}'"],
    ["BEGIN", "INSERT INTO s (_key, n) VALUES ('k{i}', {i})", "COMMIT"],
], ids=["insert-rows", "update", "update-vector", "delete", "commit"])
def test_statements_count_toward_the_automatic_checkpoint(tmp_path, statements):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_log_past_its_limit(db)
        db.put_many([(f"s/old{i}", json.dumps({"_collection": "s", "n": -1})) for i in range(64)])
        for i in range(64):
            for sql in statements:
                db.execute(sql.format(i=i))
        assert (d / "snapshot.json").exists()
        assert len(frames(d / "wal.log")) < 64
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want


def test_no_automatic_checkpoint_inside_a_commit(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill_log_past_its_limit(db)
        db.execute("BEGIN")
        for i in range(100):
            db.execute(f"INSERT INTO s (_key, n) VALUES ('k{i}', {i})")
        db.execute("COMMIT")
        # The COMMIT's 100 statements ran as one write: the log is still whole.
        assert not (d / "snapshot.json").exists()
        assert len(frames(d / "wal.log")) > 100
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want


DAMAGED_FILES_OPENER = r'''
import json, os, random, shutil, sys
from quendal import DB
src, work, opener = sys.argv[1], sys.argv[2], DB if sys.argv[3] == "DB" else getattr(DB, sys.argv[3])
r = random.Random(5)
names = [n for n in sorted(os.listdir(src)) if n not in ("db.lock",)]
for name in names:
    data = open(os.path.join(src, name), "rb").read()
    cases = [("cut", n) for n in sorted(set([0, 1, len(data) // 2, max(len(data) - 1, 0)] +
                                            r.sample(range(len(data) + 1), min(6, len(data) + 1))))]
    cases += [("flip", r.randrange(len(data))) for _ in range(10 if data else 0)]
    for how, at in cases:
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(src, work)
        bad = bytearray(data[:at] if how == "cut" else data)
        if how == "flip":
            bad[at] ^= 1 << r.randrange(8)
        open(os.path.join(work, name), "wb").write(bytes(bad))
        try:
            db = opener(work)
        except OSError as e:
            print(name, how, at, "refused", flush=True)
            continue
        # A paged open finds damage where it reads: that read fails with the error.
        try:
            for s in db.all_slugs():
                db.get(s)
                db.edges_from(s)
                db.edges_to(s)
            db.query("SELECT * FROM users")
            db.node_count(), db.edge_count(), db.show("SHOW EDGES")
        except OSError:
            if sys.argv[3] == "DB":
                raise
        # Writes over damaged files take over what they change, or refuse.
        for write in (lambda: db.remove("users/u2"), lambda: db.link("users/u3", "users/u1", "knows"),
                      lambda: db.execute("UPDATE users SET n = 0 WHERE n < 5")):
            try:
                write()
            except OSError:
                pass
        db.close()
        print(name, how, at, "opened", flush=True)
'''


@pytest.mark.parametrize("opener", ["DB", "open_paged"])
def test_damaged_data_files_give_an_error_or_a_clean_open(tmp_path, opener):
    import subprocess
    import sys
    src = tmp_path / "src"
    with DB(str(src)) as db:
        fill(db)
        db.compact()
        db.put("users/after", '{"_collection":"users"}')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", DAMAGED_FILES_OPENER, str(src), str(tmp_path / "work"), opener],
                       capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    outcomes = [line.split()[-1] for line in p.stdout.splitlines()]
    assert len(outcomes) > 100 and "refused" in outcomes and "opened" in outcomes


def test_scan_order_of_a_collection_survives_the_checkpoint(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for k in ["zed", "amy", "kim", "bob", "lea"]:
            db.put(f"p/{k}", json.dumps({"_collection": "p", "k": k}))
        db.put("p/amy", '{"_collection":"p","k":"amy2"}')  # a re-put moves to the end
        db.remove("p/kim")
        order = [h.slug for h in db.query("SELECT * FROM p")]
        db.compact()
    with DB(str(d)) as db:
        assert [h.slug for h in db.query("SELECT * FROM p")] == order
        assert order == ["p/zed", "p/bob", "p/lea", "p/amy"]


def test_read_only_open_replays_a_large_log_over_a_checkpoint(tmp_path):
    # More replayed payload bytes than the payload file's write-behind holds: a read-only open
    # keeps them in memory and writes nothing.
    d = tmp_path / "db"
    pad = "x" * 10_000
    with DB(str(d)) as db:
        db.put("a/0", '{"_collection":"a"}')
        db.compact()
        db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "i": i, "pad": pad})) for i in range(1, 800)])
        want = state(db)
    files = files_of(d)
    with DB.open_read_only(str(d)) as ro:
        assert state(ro) == want
    assert files_of(d) == files


def test_checkpoint_gives_back_the_bytes_of_replaced_payloads(tmp_path):
    d = tmp_path / "db"
    pad = "y" * 2000
    with DB(str(d)) as db:
        for round_ in range(20):
            db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "r": round_, "pad": pad})) for i in range(100)])
        db.link_meta("a/1", "a/2", "t", '{"w":1}')
        db.remove("a/3")
        grown = os.path.getsize(d / "payloads.bin")
        want = state(db)
        db.compact()
        assert os.path.getsize(d / "payloads.bin") < grown / 10
        assert state(db) == want
        db.put("a/1", '{"_collection":"a","r":99}')
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want
        db.compact()
        assert state(db) == want
    with DB(str(d)) as db:
        assert state(db) == want


def test_failed_repack_loses_nothing(tmp_path):
    d = tmp_path / "db"
    db = DB(str(d))
    for round_ in range(5):
        db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "r": round_})) for i in range(50)])
    (d / "payloads.bin.tmp").mkdir()
    (d / "payloads.bin.tmp" / "inside").write_bytes(b"x")
    with pytest.raises(OSError):
        db.compact()
    db.put("a/late", '{"_collection":"a"}')
    want = state(db)
    with pytest.raises(OSError, match=r"payloads\.bin\.tmp"):  # the closing checkpoint is refused too
        db.close()
    shutil.rmtree(d / "payloads.bin.tmp")
    with DB(str(d)) as db:
        assert state(db) == want


KB = "x" * 1000


def checkpoint_then_log(d, log_format, puts):
    """A checkpoint in `log_format`, then `puts` logged puts of 1 KB left in the log by a writer
    that never closes (killed before it could)."""
    code = f"""
import json, os, sys, quendal
db = quendal.DB(sys.argv[1])
db.execute("SET WAL_FORMAT = {log_format}")
db.compact()
db.put_many([(f"a/{{i}}", json.dumps({{"_collection": "a", "i": i, "pad": {KB!r}}})) for i in range({puts})])
os._exit(0)
"""
    subprocess.run([sys.executable, "-c", code, str(d)], check=True, env=child_env())
    with DB.open_read_only(str(d)) as db:
        return state(db)


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def open_and_end(d, opener, ending):
    """Opens `d` with `opener` and ends it by close() or by a kill (in a child), as `ending` says."""
    if ending == "close":
        opener(str(d)).close()
        return
    code = ("import os, sys, quendal\n"
            f"db = {'quendal.DB' if opener is DB else 'quendal.DB.' + opener.__name__}(sys.argv[1])\n"
            "os._exit(0)\n")
    subprocess.run([sys.executable, "-c", code, str(d)], check=True, env=child_env())


LOG_FORMATS = ["binary", "json"]


def log_11_kb(db):
    """Ten puts of 1 KB: an 11 KB log."""
    for i in range(10):
        db.put(f"a/{i}", json.dumps({"_collection": "a", "i": i, "pad": KB}))


@pytest.mark.parametrize("log_format", LOG_FORMATS)
@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["DB", "open_paged"])
@pytest.mark.parametrize("puts, ending", [(300, "close"), (3, "close"), (9000, "kill")],
                         ids=["300-puts-closed", "log-under-4096-bytes-closed", "9-MB-log-killed"])
def test_reopening_a_logged_database_never_grows_the_payload_file(tmp_path, opener, log_format, puts, ending):
    # Every open that replayed the log appended the replayed payloads to payloads.bin again:
    # after 1 to 5 rounds of open and close 335 KB, 670 KB, 1.0 MB, 1.3 MB, 1.7 MB. Whether
    # the log is checkpointed at close (over 4,096 bytes), stays (under it) or the writer dies.
    d = tmp_path / "db"
    want = checkpoint_then_log(d, log_format, puts)
    sizes = []
    for _ in range(5 if puts < 9000 else 3):
        open_and_end(d, opener, ending)
        sizes.append(os.path.getsize(d / "payloads.bin"))
    assert max(sizes) < puts * 1000 * 1.2 + 4096, sizes
    assert sizes[-1] == sizes[0], sizes
    for reopen in OPENERS:
        with reopen(str(d)) as db:
            assert state(db) == want


@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["DB", "open_paged"])
def test_a_checkpoint_repacks_a_file_holding_more_dead_bytes_than_live_ones_of_earlier_sessions(tmp_path, opener):
    # The repack counted only the bytes replaced since the open: a file grown by earlier
    # sessions (or an earlier build) kept all of it through any number of compact() calls.
    # Eight sessions each replace a third of 300 payloads of 1 KB and checkpoint.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "r": 0, "pad": KB})) for i in range(300)])
        db.compact()
    live = os.path.getsize(d / "payloads.bin")
    for round_ in range(1, 9):
        with opener(str(d)) as db:
            db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "r": round_, "pad": KB}))
                         for i in range(round_ % 3, 300, 3)])
            db.compact()
            db.compact()
            want = state(db)
        assert os.path.getsize(d / "payloads.bin") < 2 * live + live // 3, round_
    for reopen in OPENERS:
        with reopen(str(d)) as db:
            assert state(db) == want


@pytest.mark.parametrize("log_format", LOG_FORMATS)
@pytest.mark.parametrize("opener", [DB, DB.open_paged], ids=["DB", "open_paged"])
def test_close_checkpoints_a_log_of_more_than_4096_bytes(tmp_path, opener, log_format):
    # close() never checkpointed: an 11 KB log stayed, and the next open replayed it.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute(f"SET WAL_FORMAT = {log_format}")
        db.compact()
    header = (d / "wal.log").read_bytes()[:4]
    snapshot = (d / "snapshot.json").read_bytes()
    with opener(str(d)) as db:
        log_11_kb(db)
        assert os.path.getsize(d / "wal.log") > 10_000
        want = state(db)
    # The fresh log of a checkpoint: its header alone, in the log's format.
    assert (d / "wal.log").read_bytes()[:4] == header and os.path.getsize(d / "wal.log") == 8
    assert (d / "snapshot.json").read_bytes() != snapshot
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]
    for reopen in OPENERS:
        with reopen(str(d)) as db:
            assert state(db) == want
    # A log of 4,096 bytes or less stays for the next open to replay.
    with opener(str(d)) as db:
        db.put("a/small", '{"_collection":"a"}')
        log = frames(d / "wal.log")
        want = state(db)
    assert frames(d / "wal.log") == log and len(log) == 1
    with opener(str(d)) as db:
        assert state(db) == want


def test_closing_a_read_only_open_beside_a_writer_changes_nothing(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as writer:
        log_11_kb(writer)
        files = files_of(d)
        with DB.open_read_only(str(d)) as db:
            assert len(db.all_slugs()) == 10
        assert files_of(d) == files


def test_a_failed_checkpoint_at_close_loses_nothing(tmp_path):
    d = tmp_path / "db"
    # A directory holding something at a staging name fails the checkpoint; close() says so.
    with pytest.raises(OSError, match=r"nodes\.bin\.tmp"):
        with DB(str(d)) as db:
            log_11_kb(db)
            want = state(db)
            (d / "nodes.bin.tmp").mkdir()
            (d / "nodes.bin.tmp" / "keep").write_bytes(b"x")
    assert len(frames(d / "wal.log")) == 10
    shutil.rmtree(d / "nodes.bin.tmp")
    for reopen in OPENERS:
        with reopen(str(d)) as db:
            assert state(db) == want


PUT_TEN_THEN_CLOSE = f"""
import json, sys, quendal
db = quendal.DB(sys.argv[1])
for i in range(10):
    db.put(f"a/{{i}}", json.dumps({{"_collection": "a", "i": i, "pad": {KB!r}}}))
print("written", flush=True)
db.close()
"""
CLOSE_CHECKPOINT_FILES = ("payloads.bin", "payloads.bin.tmp", "nodes.bin.tmp", "snapshot.json.tmp", "wal.log.tmp",
                          "checkpoint.commit", "checkpoint.commit.tmp")


@pytest.mark.parametrize("fault", ["error=EIO", "signal=KILL"])
def test_a_fault_at_any_call_of_the_checkpoint_at_close_loses_no_write(tmp_path, fault):
    # Each call of close()'s checkpoint on its files fails in turn, or the writer dies there:
    # the next open has every acknowledged write.
    base = tmp_path / "base"
    with DB(str(base)) as db:
        db.put("a/base", '{"_collection":"a"}')
        db.compact()
    counted = shutil.copytree(base, tmp_path / "counted")
    calls = "openat,pwrite64,fdatasync,rename,unlink,ftruncate"
    made = calls_made([counted / n for n in CLOSE_CHECKPOINT_FILES], calls, PUT_TEN_THEN_CLOSE, counted)
    assert os.path.getsize(counted / "wal.log") == 8 and made >= 10
    want = {"a/base": None, **{f"a/{i}": i for i in range(10)}}
    for when in range(1, made + 1):
        d = shutil.copytree(base, tmp_path / f"at{when}")
        p = under_strace([*(f"-P{d / n}" for n in CLOSE_CHECKPOINT_FILES), "-e", f"inject={calls}:{fault}:when={when}"],
                         PUT_TEN_THEN_CLOSE, d)
        with DB(str(d)) as db:
            got = {s: json.loads(db.get(s)).get("i") for s in db.all_slugs()}
        assert got == (want if "written" in p.stdout else {"a/base": None}), (when, p.stdout, p.stderr)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("header", [True, False])
def test_every_open_refuses_a_newer_snapshot(tmp_path, opener, header):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db, 3)
        db.compact()
    text = (d / "snapshot.json").read_bytes()[16:]
    assert text.startswith(b'{"version":3,')
    if header:
        version, snapshot = 4, b"QDSNAP\x00\x00" + struct.pack("<Q", 4) + text
    else:  # no header: the root's own member decides
        version, snapshot = 5, text.replace(b'{"version":3,', b'{"version":5,', 1)
    (d / "snapshot.json").write_bytes(snapshot)
    with pytest.raises(OSError, match=rf"snapshot format v{version}; this build supports up to v3"):
        opener(str(d))
    assert (d / "snapshot.json").read_bytes() == snapshot


def checkpointed(tmp_path):
    """A directory whose checkpoint holds a/1 (v 1, vector emb [0.75, 0.25]), a/2 (v 2) and
    the edge a/1 -rel-> a/2."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":1}')
        db.put("a/2", '{"_collection":"a","v":2}')
        db.link("a/1", "a/2", "rel")
        db.put_vector("a/1", "emb", [0.75, 0.25])
        db.compact()
    return d



@pytest.mark.parametrize("recorded", [True, False], ids=["recorded", "unrecorded"])
@pytest.mark.parametrize("opener", OPENERS)
def test_payload_file_cut_short_fails_every_open(tmp_path, opener, recorded):
    d = checkpointed(tmp_path)
    if not recorded:
        drop_file_checks(d)
    (d / "payloads.bin").write_bytes(b"")
    with pytest.raises(OSError, match=r"payloads\.bin` is damaged"):
        opener(str(d))


def replace_once(name, old, new):
    def damage(d):
        data = (d / name).read_bytes()
        assert data.count(old) == 1
        (d / name).write_bytes(data.replace(old, new))
    return damage


def zero_fill(name):
    def damage(d):
        (d / name).write_bytes(bytes(os.path.getsize(d / name)))
    return damage


def from_another_checkpoint(name):
    """Puts in the file `name` of a later checkpoint of the same database, with one more
    node in a new collection."""
    def damage(d):
        later = d.parent / "later"
        shutil.copytree(d, later)
        with DB(str(later)) as db:
            db.put("b/1", '{"_collection":"b"}')
            db.compact()
        (d / name).write_bytes((later / name).read_bytes())
    return damage


# One flipped bit renames the edge type, a collection or a slug, or moves a member; a file
# of another checkpoint disagrees with the rest (the error names it, not the file whose
# count it contradicts).
DAMAGES = {
    "stale nodes.bin": ("nodes.bin", from_another_checkpoint("nodes.bin")),
    "stale dict.bin": ("dict.bin", from_another_checkpoint("dict.bin")),
    "edge type": ("dict.bin", replace_once("dict.bin", b"rel", b"sel")),
    "collection name": ("dict.bin", replace_once("dict.bin", b"\x00a\x01", b"\x00c\x01")),
    "slug": ("slugs.bin", replace_once("slugs.bin", b"a/1a/2", b"a/0a/2")),
    "member": ("collections.bin", lambda d: (d / "collections.bin").write_bytes(
        (d / "collections.bin").read_bytes()[:-1] + b"\x00")),
    "payloads zeroed": ("payloads.bin", zero_fill("payloads.bin")),
}


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize("opener", [DB, DB.open_read_only])
def test_damaged_data_file_fails_the_open_naming_it(tmp_path, opener, damage):
    d = checkpointed(tmp_path)
    name, apply = DAMAGES[damage]
    apply(d)
    refused_changing_nothing(opener, d, rf"`{re.escape(str(d / name))}` is damaged")


@pytest.mark.parametrize("opener", OPENERS)
def test_snapshot_without_file_checks_opens(tmp_path, opener):
    d = checkpointed(tmp_path)
    drop_file_checks(d)
    with opener(str(d)) as db:
        assert json.loads(db.get("a/2"))["v"] == 2
        assert [(e.to_slug, e.edge_type) for e in db.edges_from("a/1")] == [("a/2", "rel")]


@pytest.mark.parametrize("writer", [DB, DB.open_paged])
def test_file_checks_follow_the_payload_file_through_writes_and_checkpoints(tmp_path, writer):
    # Payloads appended after a checkpoint, a reopen over them, checkpoints that keep the
    # payload file and one that repacks it: no open finds damage, each gives the same state.
    d = checkpointed(tmp_path)
    for round_ in range(2):
        with writer(str(d)) as db:
            db.put(f"a/r{round_}", json.dumps({"_collection": "a", "r": round_}))
        with writer(str(d)) as db:
            db.put(f"a/s{round_}", json.dumps({"_collection": "a", "s": round_}))
            db.compact()
    pad = "z" * 3000
    with writer(str(d)) as db:
        for _ in range(8):
            db.put_many([(f"a/p{i}", json.dumps({"_collection": "a", "pad": pad})) for i in range(20)])
        db.compact()
        want = state(db)
    assert os.path.getsize(d / "payloads.bin") < 8 * 20 * 3000 / 2  # repacked
    for opener in OPENERS:
        with opener(str(d)) as db:
            assert state(db) == want
    with writer(str(d)) as db:
        db.put("a/last", '{"_collection":"a"}')
        db.compact()
        want = state(db)
    for opener in OPENERS:
        with opener(str(d)) as db:
            assert state(db) == want


# ---------------------------------------------------------------- the log's tie to its checkpoint

def values(db, slugs):
    """Each slug's member v, None for an absent node."""
    return {s: (json.loads(db.get(s))["v"] if db.get(s) is not None else None) for s in slugs}


def checkpoints_with_a_log_copied(d, before_first):
    """The issue's sequence: writes and checkpoints, a copy of wal.log taken in an earlier
    period (before the first checkpoint, or between the first and the second), then a last
    write after the last checkpoint. Gives the copied log's bytes and the current ones."""
    with DB(str(d)) as db:
        db.put("t/a", '{"v":1}')
        copied = (d / "wal.log").read_bytes() if before_first else None
        db.compact()
        db.put("t/a", '{"v":2}')
        db.put("t/gone", '{"v":0}')
        copied = copied or (d / "wal.log").read_bytes()
        db.compact()
        db.remove("t/gone")
        db.put("t/a", '{"v":3}')
        db.compact()
        db.put("t/new", '{"v":4}')
    return copied, (d / "wal.log").read_bytes()


@pytest.mark.parametrize("before_first", [False, True], ids=["earlier period", "before any checkpoint"])
@pytest.mark.parametrize("opener", OPENERS, ids=lambda f: f.__name__)
def test_a_log_from_another_checkpoint_period_fails_every_open_naming_it(tmp_path, opener, before_first):
    d = tmp_path / "db"
    copied, current = checkpoints_with_a_log_copied(d, before_first)
    (d / "wal.log").write_bytes(copied)
    files = files_of(d)
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d}/wal.log` does not belong to the checkpoint in `")):
        opener(str(d))
    assert files_of(d) == files
    # The log that belongs there opens as ever.
    (d / "wal.log").write_bytes(current)
    with opener(str(d)) as db:
        assert values(db, ["t/a", "t/gone", "t/new"]) == {"t/a": 3, "t/gone": None, "t/new": 4}


@pytest.mark.parametrize("opener", OPENERS, ids=lambda f: f.__name__)
def test_a_directory_an_older_build_wrote_replays_its_log_as_before(tmp_path, opener):
    # Its snapshot records no tie and its log has 1 in the header's second field.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("t/a", '{"v":1}')
        db.compact()
        db.put("t/a", '{"v":2}')
    rewrite_snapshot(d, lambda root: root.pop("wal_tie"))
    log = (d / "wal.log").read_bytes()
    (d / "wal.log").write_bytes(log[:4] + struct.pack("<I", 1) + log[8:])
    with opener(str(d)) as db:
        assert values(db, ["t/a"]) == {"t/a": 2}


def periods_around_a_checkpoint(d):
    """Two nodes and an edge, a checkpoint, then one node more. Gives the log from before the
    checkpoint, the log since it and the log as the checkpoint started it (its header)."""
    with DB(str(d)) as db:
        db.put("t/a", '{"v":1}')
        db.put("t/b", '{"v":1}')
        db.link("t/a", "t/b", "r")
        before = (d / "wal.log").read_bytes()
        db.compact()
        fresh = (d / "wal.log").read_bytes()
        db.put("t/new", '{"v":2}')
    return before, (d / "wal.log").read_bytes(), fresh


def graph_of(db):
    return values(db, ["t/a", "t/b", "t/new"]), [(e.to_slug, e.edge_type) for e in db.edges_from("t/a")]


# Directories without snapshot.json: whether the checkpoint's other files stay, which log is
# put at wal.log, and what the refusal says of it.
WITHOUT_SNAPSHOT = {
    # The topology files of this build tell that a snapshot.json belongs beside them.
    "log of before the checkpoint beside its topology files": (
        True, "before", "snapshot.json` is missing: the checkpoint that wrote `{d}/nodes.bin` wrote it beside it"),
    "the checkpoint period's log alone": (False, "since", "wal.log` follows a checkpoint whose files are not here"),
    "the checkpoint period's empty log alone": (False, "fresh", "wal.log` follows a checkpoint whose files are not here"),
}


@pytest.mark.parametrize("case", WITHOUT_SNAPSHOT)
@pytest.mark.parametrize("opener", OPENERS, ids=lambda f: f.__name__)
def test_without_snapshot_json_a_log_that_cannot_belong_fails_every_open(tmp_path, opener, case):
    keep_files, which, why = WITHOUT_SNAPSHOT[case]
    d = tmp_path / "db"
    logs = dict(zip(["before", "since", "fresh"], periods_around_a_checkpoint(d)))
    (d / "snapshot.json").unlink()
    if not keep_files:
        shutil.rmtree(d)
        d.mkdir()
    (d / "wal.log").write_bytes(logs[which])
    files = files_of(d, skip=("db.lock",))
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d}/" + why.format(d=d))):
        opener(str(d))
    assert files_of(d, skip=("db.lock",)) == files


@pytest.mark.parametrize("opener", OPENERS, ids=lambda f: f.__name__)
def test_without_snapshot_json_an_older_builds_directory_replays_its_log_as_before(tmp_path, opener):
    # An older build leaves 0 in the last field of nodes.bin's header and 1 in its log's.
    d = tmp_path / "db"
    periods_around_a_checkpoint(d)  # wal.log: the log written since the checkpoint
    (d / "snapshot.json").unlink()
    untie_as_an_older_build(d)
    with opener(str(d)) as db:
        assert graph_of(db) == ({"t/a": 1, "t/b": 1, "t/new": 2}, [("t/b", "r")])


def test_a_log_the_open_starts_after_a_checkpoint_is_tied_to_it(tmp_path):
    # (A log cut below its header there is damage, refused: test_open_files.)
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("t/a", '{"v":1}')
        db.compact()
    (d / "wal.log").unlink()
    with DB(str(d)) as db:
        db.put("t/b", '{"v":2}')
    for opener in OPENERS:
        with opener(str(d)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}


KILLED_IN_COMPACT = '''
import sys
from quendal import DB
db = DB(sys.argv[1])
db.put("t/a", '{"v":1}')
db.compact()
db.put("t/a", '{"v":2}')
db.put("t/b", '{"v":2}')
db.compact()
print("survived")
'''


@pytest.mark.parametrize("staged", ["snapshot.json.tmp", "wal.log.tmp"])
def test_a_writer_killed_at_a_rename_of_compact_leaves_a_set_every_open_takes(tmp_path, staged):
    # Killed as the second compact() renames `staged`: the commit record stands, the files
    # before it in the set are new, the rest staged (at wal.log.tmp: a new snapshot beside the
    # old log). Every open takes the committed set, and its fresh log is no stranger to it.
    d = tmp_path / "db"
    renames = "rename,renameat,renameat2"
    when = 3 if staged == "wal.log.tmp" else 2  # the new database's open renames its log into place first
    p = under_strace(["-P", str(d / staged), "-e", f"trace={renames}", "-e",
                      f"inject={renames}:signal=KILL:when={when}"], KILLED_IN_COMPACT, d)
    assert p.returncode == -signal.SIGKILL or p.returncode == 128 + signal.SIGKILL, p.stderr
    assert "survived" not in p.stdout
    assert (d / "checkpoint.commit").exists() and (d / staged).exists()
    for opener in OPENERS:
        name = opener.__name__
        copy = tmp_path / name
        shutil.copytree(d, copy)
        with opener(str(copy)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 2, "t/b": 2}, name
        with DB(str(copy)) as db:
            db.put("t/c", '{"v":3}')
        with opener(str(copy)) as db:
            assert values(db, ["t/a", "t/c"]) == {"t/a": 2, "t/c": 3}, name


LINK_IN_THE_WINDOW = '''
import sys
from quendal import DB
db = DB(sys.argv[1])
db.put("t/a", '{"v":1}')
print("compacting", flush=True)
db.compact()
db.put("t/b", '{"v":2}')
print("done", flush=True)
'''


def test_compact_keeps_writing_the_log_it_made_when_a_link_replaces_it(tmp_path):
    # compact() renames its fresh log into place and then removes the commit record, which
    # strace holds up for two seconds: a link put at wal.log in that window must not receive
    # the log's frames.
    d = tmp_path / "db"
    outside = tmp_path / "outside"
    outside.write_bytes(b"keep me")
    record = d / "checkpoint.commit"
    import threading

    planted = []

    def plant():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if record.exists() and not (d / "wal.log.tmp").exists():
                link = d / "wal.log.link"
                link.symlink_to(outside)
                os.rename(link, d / "wal.log")
                planted.append(True)
                return
            time.sleep(0.001)

    watcher = threading.Thread(target=plant)
    watcher.start()
    p = under_strace(["-P", str(record), "-e", "trace=unlink,unlinkat", "-e",
                      "inject=unlink,unlinkat:delay_enter=2000000"], LINK_IN_THE_WINDOW, d)
    watcher.join()
    assert p.returncode == 0, p.stderr
    assert planted and p.stdout.split() == ["compacting", "done"]
    assert outside.read_bytes() == b"keep me"


INTERRUPTED_CHECKPOINT = '''
import sys
from quendal import DB
db = DB(sys.argv[1])
db.put("t/a", '{"v":1}')
db.compact()
db.put("t/b", '{"v":2}')
db.close()
print("done")
'''


@pytest.mark.parametrize("calls, name", [
    ("rename,renameat,renameat2", "snapshot.json.tmp"),
    ("unlink,unlinkat", "checkpoint.commit"),
    ("open,openat", "snapshot.json.tmp"),
    ("close", "snapshot.json.tmp"),
])
def test_a_signal_interrupting_a_checkpoints_file_call_is_retried(tmp_path, calls, name):
    # An EINTR at the checkpoint's rename failed it past its commit point, and the log then
    # refused every write until the next compact().
    d = tmp_path / "db"
    p = under_strace(["-P", str(d / name), "-e", f"trace={calls}", "-e", f"inject={calls}:error=EINTR:when=1"],
                     INTERRUPTED_CHECKPOINT, d)
    assert p.returncode == 0 and p.stdout.split() == ["done"], p.stderr
    assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in LEFTOVERS]
    for opener in OPENERS:
        with opener(str(d)) as db:
            assert values(db, ["t/a", "t/b"]) == {"t/a": 1, "t/b": 2}


STAGED_RENAMES = """
import json, sys
from quendal import DB
db = DB(sys.argv[1])
acknowledged = []
for k in range(3):
    try:
        db.put(f"t/{k}", json.dumps({"v": k}))
        acknowledged.append(f"t/{k}")
    except OSError:
        pass
    try:
        if k < 2:
            db.compact()
    except OSError:
        pass
db.close()
print(json.dumps(acknowledged))
"""
STAGED = ["snapshot.json", "nodes.bin", "adj_fwd.bin", "adj_rev.bin", "slugs.bin", "dict.bin", "edgemeta.bin",
          "collections.bin", "spatial.bin", "spatialgrid.bin", "idx.bin", "wal.log"]


@pytest.mark.parametrize("error", ["EIO", "EINTR"])
def test_a_failed_look_at_a_staged_file_never_reads_as_renamed(tmp_path, error):
    # A failed lstat of a staged file was taken for "already renamed": compact() skipped the
    # rename and succeeded, later writes were acknowledged, and then every open was refused
    # (or, at wal.log.tmp, the next open removed the log that held them). Each look at a
    # staged file, in turn.
    staged = [f"{name}.tmp" for name in STAGED]
    counted = tmp_path / "counted"
    DB(str(counted)).close()  # the open of a new database stages its log too: not counted here
    looks = calls_made([counted / n for n in staged], "%stat,%lstat,%fstat", STAGED_RENAMES, counted)
    assert looks >= len(STAGED)
    for when in range(1, looks + 1):
        d = tmp_path / f"at{when}"
        DB(str(d)).close()
        p = under_strace([*(f"-P{d / n}" for n in staged), "-e", f"inject=%stat,%lstat,%fstat:error={error}:when={when}"],
                         STAGED_RENAMES, d)
        assert p.returncode == 0, p.stderr
        acknowledged = json.loads(p.stdout)
        for opener in OPENERS:
            with opener(str(d)) as db:
                assert set(acknowledged) <= set(db.all_slugs()), (when, opener.__name__)


OPEN_PAGED_PUT = """
import json, sys, quendal
db = quendal.DB.open_paged(sys.argv[1])
db.put("t/y", json.dumps({"_collection": "t", "n": 1}))
if sys.argv[2] == "compact":
    try:
        db.compact()
        print("compacted")
    except OSError as e:
        print("refused:", e)
"""


def test_a_failed_read_of_payloads_bin_in_a_paged_compact_names_the_file(tmp_path):
    # The checksum read of payloads.bin failed as "COMPACT failed: Input/output error", naming no file.
    base = tmp_path / "base"
    with DB(str(base)) as db:
        db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i, "s": f"w{i}"})) for i in range(20000)])
        db.compact()
    payloads = "payloads.bin"
    made = calls_made([shutil.copytree(base, tmp_path / "counted") / payloads], "pread64", OPEN_PAGED_PUT,
                      tmp_path / "counted", "put")
    d = shutil.copytree(base, tmp_path / "db")
    p = under_strace(["-P", str(d / payloads), "-e", f"inject=pread64:error=EIO:when={made + 1}"],
                     OPEN_PAGED_PUT, d, "compact")
    assert p.stdout.startswith("refused:"), (p.stdout, p.stderr)
    assert f"{d / payloads}: Input/output error" in p.stdout
