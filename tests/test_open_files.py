"""Opening directories whose files are not the ones a checkpoint left: snapshots written by
hand (node records in either form), optional files missing, leftovers at temporary names,
files that cannot be read, and an index file whose index was dropped since."""
import json
import os
import re
import shutil
import struct

import numpy as np
import pytest

from quendal import DB
from conftest import drop_file_checks, rewrite_snapshot, untie_as_an_older_build
from helpers import OPEN_AND_LIST, directory_bytes, in_child, open_child, open_name, under_strace
from test_durability import state

OPENERS = [DB, DB.open_paged, DB.open_read_only]


def write_snapshot(d, snap):
    d.mkdir(parents=True, exist_ok=True)
    (d / "snapshot.json").write_bytes(b"QDSNAP\x00\x00" + struct.pack("<Q", 3) + json.dumps(snap).encode())


def checkpointed(d):
    with DB(str(d)) as db:
        for i in range(6):
            db.put(f"a/{i}", json.dumps({"_collection": "a", "v": i}))
        db.put("b/x", '{"_collection":"b","v":1}')
        db.link("a/1", "b/x", "r")
        db.execute("CREATE INDEX ON a USING gin (v)")
        db.execute("CREATE INDEX ON a USING btree (v)")
        db.compact()
        return state(db)


def checkpointed_and_logged(d):
    """checkpointed(d), then one write in the log only."""
    checkpointed(d)
    with DB(str(d)) as db:
        db.put("a/9", '{"_collection":"a","v":9}')


# ---------------------------------------------------------------- node records of a snapshot


@pytest.mark.parametrize("opener", OPENERS)
def test_reference_form_node_records_enter_the_node_table(tmp_path, opener):
    d = tmp_path / "db"
    d.mkdir()
    one, two = b'{"_collection":"a","_key":"1","v":1}', b'{"v":2,"_collection":"a"}'
    (d / "payloads.bin").write_bytes(one + two)
    write_snapshot(d, {"version": 3, "is_disk_backed": True, "nodes": [
        {"slug": "a/1", "payload_offset": 0, "payload_len": len(one), "collection": "a"},
        {"slug": "a/2", "payload_offset": len(one), "payload_len": len(two), "collection": "a"},
        {"slug": "loose/3", "payload_offset": 0, "payload_len": len(one)},  # no collection
        {"slug": "a/4", "payload_offset": 0},  # no length: skipped
        {"slug": "a/5", "payload": {"v": 5}},  # payload form in a disk-backed snapshot: skipped
    ], "edges": [{"from": "a/1", "to": "a/2", "edge_type": "next"}]})
    with opener(str(d)) as db:
        assert db.get("a/1") == one.decode() and db.get("a/2") == two.decode()
        assert db.node_count() == 3 and not db.contains("a/4") and not db.contains("a/5")
        assert [h.slug for h in db.query("SELECT * FROM a WHERE v >= 1")] == ["a/1", "a/2"]
        assert db.contains("loose/3") and [e.to_slug for e in db.edges_from("a/1")] == ["a/2"]
        want = state(db)
    if opener is DB.open_read_only:
        return
    with opener(str(d)) as db:  # a checkpoint moves them into the files of this system
        db.compact()
    with DB(str(d)) as db:
        assert state(db) == want


@pytest.mark.parametrize("opener", OPENERS)
def test_inline_payload_records_are_loaded_as_puts(tmp_path, opener):
    d = tmp_path / "db"
    write_snapshot(d, {"version": 3, "is_disk_backed": False, "nodes": [
        {"slug": "a/1", "payload": {"_collection": "a", "v": 1}},
        {"slug": "a/2", "payload": {"_collection": "a", "_key": "own", "_created_unix": 7}},
        {"slug": "a/3", "payload": [1, 2]},  # not an object: skipped
    ], "edges": []})
    with opener(str(d)) as db:
        rows = [json.loads(h.payload) for h in db.query("SELECT _key, _id, _created_unix FROM a")]
        assert [(r["_key"], r["_id"]) for r in rows] == [("1", "a/1"), ("own", "a/2")]
        assert rows[1]["_created_unix"] == 7 and isinstance(rows[0]["_created_unix"], int)
        assert isinstance(json.loads(db.get("a/1"))["_updated_unix"], int)
        assert db.node_count() == 2


# ---------------------------------------------------------------- missing and extra files


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", ["edgemeta.bin", "collections.bin", "fieldidx_", "payloads.bin"])
def test_a_file_the_checkpoint_recorded_that_is_missing_fails_the_open_naming_it(tmp_path, opener, name):
    d = tmp_path / "db"
    want = checkpointed(d)
    (name,) = [n for n in os.listdir(d) if n.startswith(name)]
    os.remove(d / name)
    if opener is DB and name.startswith("fieldidx_"):  # DB(path) builds its indexes and reads no index file
        with opener(str(d)) as db:
            assert state(db) == want
        return
    with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(d / name))}` is missing: the checkpoint wrote"):
        opener(str(d))


@pytest.mark.parametrize("opener", OPENERS)
def test_a_missing_collections_bin_is_taken_as_empty(tmp_path, opener):
    d = tmp_path / "db"
    want = checkpointed(d)
    drop_file_checks(d)  # as a build before the record of the checkpoint's files wrote it
    os.remove(d / "collections.bin")
    with opener(str(d)) as db:
        assert state(db) == want
        # Members come in the order of the node records.
        assert sorted(h.slug for h in db.query("SELECT * FROM a WHERE v > 3")) == ["a/4", "a/5"]


@pytest.mark.parametrize("opener", OPENERS)
def test_an_older_builds_directory_without_snapshot_json_or_payloads_bin_is_refused_creating_nothing(tmp_path, opener):
    # The writable opens created an empty payloads.bin, then refused saying it "holds 0 bytes".
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.compact()
    os.remove(d / "snapshot.json")
    untie_as_an_older_build(d)
    os.remove(d / "payloads.bin")
    before = directory_bytes(d)
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d / 'payloads.bin'}` is missing")):
        opener(str(d))
    assert directory_bytes(d) == before


def a_checkpoint_without_the_files_it_opens_from(d):
    with DB(str(d)) as db:
        for i in range(40):
            db.put(f"a/{i}", json.dumps({"_collection": "a", "pad": "x" * 300}))
            db.link(f"a/{i}", "a/0", "r")
        db.compact()
    for name in ("snapshot.json", "wal.log", "nodes.bin"):
        os.remove(d / name)
    assert (d / "payloads.bin").stat().st_size > 14_000


def someones_payloads_bin(d):
    d.mkdir()
    (d / "payloads.bin").write_bytes(b"my precious data")


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("make", [a_checkpoint_without_the_files_it_opens_from, someones_payloads_bin],
                         ids=["checkpoint-rest", "payloads-alone"])
def test_files_of_a_database_without_those_it_opens_from_fail_every_open_changing_nothing(tmp_path, opener, make):
    # DB(path) opened an empty database and cut payloads.bin to 0 bytes (a new database
    # over someone's payloads.bin); the other opens refused, saying no database was there.
    d = tmp_path / "db"
    make(d)
    before = directory_bytes(d)
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d}` holds files of a database (") + r".*payloads\.bin.*" +
                       re.escape(") but none it opens from: snapshot.json, nodes.bin and wal.log are missing")):
        opener(str(d))
    assert directory_bytes(d) == before


@pytest.mark.parametrize("opener", OPENERS)
def test_a_directory_without_snapshot_json_whose_topology_files_hold_a_tie_is_refused_changing_nothing(tmp_path, opener):
    # Every open served the topology files without the vectors and declarations, and the next
    # checkpoint (compact(), or close() past 4096 logged bytes) made that final.
    d = tmp_path / "db"
    db = DB(str(d))
    db.put("a/1", '{"_collection":"a"}')
    db.put_vector("a/1", "emb", [1.0, 2.0])
    db.execute("CREATE INDEX ON a USING btree (x)")
    db.compact()
    db.close()
    snapshot = (d / "snapshot.json").read_bytes()
    os.remove(d / "snapshot.json")
    before = directory_bytes(d)
    with pytest.raises(OSError, match=re.escape(
            f"quendal: `{d / 'snapshot.json'}` is missing: the checkpoint that wrote `{d / 'nodes.bin'}` wrote it "
            "beside it") + r".*\(nothing in the directory was changed\)$"):
        opener(str(d))
    assert directory_bytes(d) == before
    (d / "snapshot.json").write_bytes(snapshot)
    with opener(str(d)) as db:
        assert db.get_vector("a/1", "emb") == [1.0, 2.0]


@pytest.mark.parametrize("opener", OPENERS)
def test_an_older_builds_directory_without_snapshot_json_opens_from_its_topology_files(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("n/1", '{"a":1}')
        db.link("n/1", "n/2", "t")
        db.put("c/1", '{"_collection":"c","w":2}')
        db.link_meta("c/1", "n/1", "u", '{"k":3}')
        db.compact()
        want = state(db)
    os.remove(d / "snapshot.json")
    untie_as_an_older_build(d)
    payloads = (d / "payloads.bin").read_bytes()
    with opener(str(d)) as db:
        assert db.node_count() == 2 and json.loads(db.get("n/1"))["a"] == 1 and state(db) == want
        assert [h.slug for h in db.query("SELECT * FROM c WHERE w = 2")] == ["c/1"]
    assert (d / "payloads.bin").read_bytes() == payloads
    if opener is DB.open_read_only:
        return
    with opener(str(d)) as db:  # the next checkpoint writes a snapshot of it all
        db.put("n/3", '{"a":3}')
        db.compact()
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want


@pytest.mark.parametrize("opener", OPENERS)
def test_a_disk_backed_snapshot_without_payloads_bin_gets_an_empty_one(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, x INTEGER)")
        db.compact()
        ddl = db.schema_ddl("t")
    os.remove(d / "payloads.bin")
    with opener(str(d)) as db:
        assert db.schema_ddl("t") == ddl and db.node_count() == 0
        if opener is not DB.open_read_only:
            db.execute("INSERT INTO t (_key, x) VALUES ('k', 1)")
    assert (d / "payloads.bin").exists() == (opener is not DB.open_read_only)
    with DB(str(d)) as db:
        assert [h.slug for h in db.query("SELECT * FROM t")] == ([] if opener is DB.open_read_only else ["t/k"])


@pytest.mark.parametrize("opener", OPENERS)
def test_a_missing_payloads_bin_beside_its_checkpoint_is_refused_creating_nothing(tmp_path, opener):
    # The writable opens created an empty payloads.bin and then refused.
    d = tmp_path / "db"
    checkpointed(d)
    os.remove(d / "payloads.bin")
    before = directory_bytes(d)
    with pytest.raises(OSError, match=re.escape(f"`{d / 'payloads.bin'}` is missing: the checkpoint wrote")):
        opener(str(d))
    assert directory_bytes(d) == before


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("keep", range(8))
@pytest.mark.parametrize("snapshot", [True, False], ids=["beside-snapshot", "beside-topology-files"])
def test_a_log_cut_below_its_header_beside_a_checkpoint_fails_every_open_naming_it(tmp_path, opener, keep, snapshot):
    # Every open served the checkpoint alone without a word, and DB(path) started a new log,
    # making the loss of the logged writes final.
    d = tmp_path / "db"
    checkpointed_and_logged(d)
    if not snapshot:
        os.remove(d / "snapshot.json")
    log = d / "wal.log"
    log.write_bytes(log.read_bytes()[:keep])
    before = directory_bytes(d)
    # Beside this build's topology files the missing snapshot.json is named first.
    refusal = f"quendal: `{log}` is damaged: it holds {keep} byte" if snapshot else f"`{d / 'snapshot.json'}` is missing"
    with pytest.raises(OSError, match=re.escape(refusal)):
        opener(str(d))
    assert directory_bytes(d) == before


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("leftover", ["snapshot.json.tmp", "gin.bin.tmp", "nodes.bin.tmp", "checkpoint.commit.tmp",
                                      "wal.log.tmp"])
@pytest.mark.parametrize("kind", ["dir", "file"])
def test_a_file_at_a_temporary_name_never_blocks_an_open_and_a_directory_is_refused(tmp_path, opener, leftover, kind):
    # A directory there was taken at the open and then failed every compact(): a checkpoint
    # writes each file under its temporary name first.
    d = tmp_path / "db"
    want = checkpointed(d)
    if kind == "dir":
        (d / leftover).mkdir()
        (d / leftover / "inside").write_bytes(b"x")
        with pytest.raises(OSError, match=re.escape(f"`{d / leftover}` is a directory, not a regular file: move it")):
            opener(str(d))
        assert (d / leftover / "inside").read_bytes() == b"x"
        return
    (d / leftover).write_bytes(b"QDSNAP\x00\x00 half written")
    with opener(str(d)) as db:
        assert state(db) == want


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", ["snapshot.json", "payloads.bin", "wal.log", "nodes.bin", "slugs.bin", "db.lock",
                                  "fieldidx_"])
def test_every_open_error_names_the_file(tmp_path, opener, name):
    d = tmp_path / "db"
    checkpointed(d)
    (name,) = [n for n in os.listdir(d) if n.startswith(name)]
    os.remove(d / name)
    (d / name).mkdir()
    try:
        db = opener(str(d))
    except OSError as e:
        assert str(d / name) in str(e)
    else:  # files this open does not read: the lock (read-only), the index files (DB)
        assert (opener, name[:8]) in ((DB.open_read_only, "db.lock"), (DB, "fieldidx"))
        db.close()


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", ["bm25.bin", "gin.bin", "search.bin", "spatialgrid.bin", "vecidx.bin"])
def test_a_directory_at_an_index_file_name_fails_every_open_naming_it(tmp_path, opener, name):
    # Taken at the open, it failed the next compact() past its commit point, and every write
    # after it, until the user found and removed it.
    d = tmp_path / "db"
    checkpointed(d)
    if (d / name).exists():
        os.remove(d / name)
    (d / name).mkdir()
    listing = {n: (d / n).read_bytes() for n in os.listdir(d) if n != name}
    with pytest.raises(OSError, match=re.escape(f"`{d / name}` is a directory, not a regular file: move it aside")):
        opener(str(d))
    assert {n: (d / n).read_bytes() for n in os.listdir(d) if n != name} == listing


LINKED_NAMES = ["snapshot.json", "nodes.bin", "adj_fwd.bin", "slugs.bin", "dict.bin", "edgemeta.bin",
                "collections.bin", "spatial.bin", "gin.bin", "fieldidx_", "payloads.bin", "wal.log"]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", LINKED_NAMES)
@pytest.mark.parametrize("dangling", [True, False], ids=["dangling", "to-the-file"])
def test_a_link_at_a_data_file_name_fails_every_open_naming_it(tmp_path, opener, name, dangling):
    # A dangling link at snapshot.json opened as if the file were missing, without the tables
    # and vectors it declares; a link to the file itself was read through.
    d = tmp_path / "db"
    checkpointed_and_logged(d)
    (name,) = [n for n in os.listdir(d) if n.startswith(name)]
    target = tmp_path / ("gone" if dangling else name)
    os.rename(d / name, tmp_path / name)
    (d / name).symlink_to(target)
    listing = {n: (d / n).read_bytes() for n in os.listdir(d) if n != name}
    with pytest.raises(OSError, match=re.escape(f"`{d / name}` is a symbolic link, not a regular file")):
        opener(str(d))
    assert {n: (d / n).read_bytes() for n in os.listdir(d) if n != name} == listing


OPEN_CHILD = open_child('db.node_count(), [e.meta_json for e in db.edges_from("a/1")]')


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name, calls", [
    ("edgemeta.bin", "openat"), ("spatial.bin", "openat"), ("collections.bin", "openat"),
    ("field_table.bin", "openat"), ("nodes.bin", "%stat,%lstat,%fstat"), ("payloads.bin", "%stat,%lstat,%fstat"),
    ("wal.log", "%stat,%lstat,%fstat"),
])
def test_a_file_that_is_there_but_fails_to_open_fails_the_open_naming_it(tmp_path, opener, name, calls):
    # Only "no such file" is a missing file: an edgemeta.bin that failed to open served every
    # edge without its attributes, a payloads.bin that failed to stat was started empty, a
    # wal.log that failed to stat was not replayed.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","geo":{"type":"Point","coordinates":[1,2]}}')
        db.link_meta("a/1", "a/2", "r", '{"w":5}')
        db.compact()
        db.put("a/3", '{"_collection":"a","v":3}')  # in the log only
        want = state(db)
    p = under_strace(["-P", str(d / name), "-e", f"inject={calls}:error=EIO:when=1"], OPEN_CHILD, d,
                     "DB" if opener is DB else opener.__name__)
    assert p.stdout.strip() == f"refused: {d / name}: Input/output error (os error 5)", p.stderr
    with DB.open_read_only(str(d)) as db:
        assert state(db) == want


def log_only(d):
    """Directory `d` as a writer left it that was killed before its first checkpoint."""
    def write():
        db = DB(str(d))
        db.put("a/1", json.dumps({"_collection": "a", "note": "x" * 1000}))
        db.link_meta("a/1", "a/2", "r", '{"w":5}')
        os._exit(0)
    assert in_child(write) == 0


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
@pytest.mark.parametrize("error, said", [("EIO", "Input/output error (os error 5)"),
                                         ("ENOSPC", "No space left on device (os error 28)")])
def test_a_log_only_directory_whose_log_cut_fails_is_refused_changing_no_byte(tmp_path, opener, error, said):
    # The open renamed the payloads.bin it wrote afresh over the one there, then failed to
    # cut the log: the refused open had rewritten payloads.bin.
    d = tmp_path / "db"
    log_only(d)
    before = directory_bytes(d)
    p = under_strace(["-P", str(d / "wal.log"), "-e", "trace=ftruncate", "-e", f"inject=ftruncate:error={error}:when=1"],
                     OPEN_AND_LIST, d, open_name(opener))
    assert p.stdout.strip() == f"refused: {d / 'wal.log'}: {said}", p.stderr
    assert directory_bytes(d) == before
    with opener(str(d)) as db:
        assert db.get("a/1") is not None
        assert [e.meta_json for e in db.edges_from("a/1")] == ['{"w":5}']


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("calls", ["%stat,%lstat,%fstat", "openat,getdents64"])
def test_a_signal_at_any_look_at_the_directory_is_retried(tmp_path, opener, calls):
    # EINTR at the stat of a data file, the directory's open or its listing failed the open
    # ("Interrupted system call"). Every other call of the kind on the directory and its
    # files is interrupted once, so that each one of them meets a signal.
    d = tmp_path / "db"
    checkpointed(d)
    with DB(str(d)) as db:
        db.put("a/9", '{"_collection":"a","v":9}')  # in the log only
        want = sorted(db.all_slugs())
    paths = [f"-P{p}" for p in [d, *sorted(d.iterdir())]]
    p = under_strace([*paths, "-e", f"trace={calls}", "-e", f"inject={calls}:error=EINTR:when=1+2"], OPEN_AND_LIST, d,
                     open_name(opener))
    assert p.stdout.strip() == f"opened: {json.dumps(want)}", p.stderr


@pytest.mark.parametrize("opener", OPENERS)
def test_a_failed_look_at_the_directory_names_it(tmp_path, opener):
    # An EIO at the directory's first stat gave "Input/output error" and no path.
    d = tmp_path / "db"
    checkpointed(d)
    p = under_strace(["-P", str(d), "-e", "inject=%stat,%lstat,%fstat:error=EIO:when=1"], OPEN_AND_LIST, d,
                     open_name(opener))
    assert p.stdout.strip() == f"refused: {d}: Input/output error (os error 5)", p.stderr


@pytest.mark.parametrize("opener", [DB, DB.open_paged])
def test_a_dangling_link_at_the_commit_record_is_named(tmp_path, opener):
    d = tmp_path / "db"
    checkpointed(d)
    (d / "checkpoint.commit").symlink_to(tmp_path / "nowhere")
    with pytest.raises(OSError, match=re.escape(f"`{d / 'checkpoint.commit'}` is a symbolic link, not a regular file")):
        opener(str(d))


@pytest.mark.parametrize("opener", OPENERS)
def test_an_edgemeta_entry_that_is_not_json_fails_the_open_naming_the_file(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.link_meta("a/1", "a/2", "r", '{"w":5}')
        db.compact()
    drop_file_checks(d)  # nothing else would tell
    data = (d / "edgemeta.bin").read_bytes()
    assert data.count(b'{"w":5}') == 1
    (d / "edgemeta.bin").write_bytes(data.replace(b'{"w":5}', b'{"w":5]'))
    with pytest.raises(OSError, match=r"topology: corrupt edgemeta\.bin: entry 0 is not JSON"):
        opener(str(d))


def spatial_checkpoint(d):
    with DB(str(d)) as db:
        db.put("g/1", '{"_collection":"g","loc":{"type":"Point","coordinates":[1,2]}}')
        db.put("g/2", '{"_collection":"g","loc":{"type":"Point","coordinates":[50,60]}}')
        db.compact()
    drop_file_checks(d)  # the file's own count is all that tells
    data = (d / "spatial.bin").read_bytes()
    assert len(data) == 24 + 2 * 48
    return data


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("keep", [10, 23, 24, 71, 119])
def test_a_spatial_bin_too_short_for_its_count_fails_the_open_naming_it(tmp_path, opener, keep):
    d = tmp_path / "db"
    data = spatial_checkpoint(d)
    (d / "spatial.bin").write_bytes(data[:keep])
    with pytest.raises(OSError, match=r"spatial\.bin"):
        opener(str(d))


@pytest.mark.parametrize("opener", OPENERS)
def test_an_empty_spatial_bin_counts_as_a_missing_one(tmp_path, opener):
    d = tmp_path / "db"
    spatial_checkpoint(d)
    (d / "spatial.bin").write_bytes(b"")
    with opener(str(d)) as db:  # the boxes come from the payloads
        assert [h.slug for h in db.query("SELECT * FROM g WHERE ST_DWithin(loc, POINT(1 2), 1000)")] == ["g/1"]


# ---------------------------------------------------------------- files of two checkpoints


def two_checkpoints(d, second):
    """A checkpoint of nodes with a btree index, vectors and edge attributes, then `second`
    and another checkpoint; gives the files of the first (name -> bytes) and the nodes the
    second left with n = 2."""
    with DB(str(d)) as db:
        db.execute("CREATE INDEX ON t USING btree (n)")
        for i in range(5):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "n": i + 10}))
            db.put_vector(f"t/{i}", "emb", [float(i), 1.0])
        db.link_meta("t/0", "t/1", "r", '{"w":1}')
        db.link_meta("t/1", "t/2", "r", '{"w":2}')
        db.compact()
        first = {f.name: f.read_bytes() for f in d.iterdir() if f.is_file()}
        second(db)
        db.compact()
        return first, [h.slug for h in db.query("SELECT * FROM t WHERE n = 2")]


def a_value_changes(db):
    db.put("t/3", json.dumps({"_collection": "t", "n": 2}))
    db.put_vector("t/3", "emb", [9.0, 9.0])


def nodes_are_added(db):
    a_value_changes(db)
    for i in range(5, 9):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "n": i}))


def edges_move(db):
    db.unlink("t/0", "t/1", "r")
    db.link_meta("t/2", "t/0", "r", '{"w":3}')


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("second", [a_value_changes, nodes_are_added])
def test_a_snapshot_from_an_earlier_checkpoint_beside_newer_files_is_named(tmp_path, opener, second):
    """The data files fit together and not the snapshot: restoring the file the message
    named used to be restoring the wrong one (and the paged open served the old vectors
    and index)."""
    d = tmp_path / "db"
    first, want = two_checkpoints(d, second)
    assert want == ["t/3"]
    (d / "snapshot.json").write_bytes(first["snapshot.json"])
    snapshot = re.escape(str(d / "snapshot.json"))
    with pytest.raises(OSError, match=rf"`{snapshot}` and the data files beside it come from different checkpoints: "
                                      r"`nodes\.bin`.* fit together but differ from what the snapshot records"):
        opener(str(d))


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name, second, change", [
    ("edgemeta.bin", edges_move, lambda old: b""),
    ("edgemeta.bin", edges_move, lambda old: old),  # the earlier checkpoint's, as long as the newer one
    ("collections.bin", nodes_are_added, lambda old: old),
    ("nodes.bin", a_value_changes, lambda old: old),
], ids=["edgemeta-emptied", "edgemeta-earlier", "collections-earlier", "nodes-earlier"])
def test_one_data_file_unlike_the_snapshots_record_fails_every_open_naming_it(tmp_path, opener, name, second, change):
    d = tmp_path / "db"
    first, _ = two_checkpoints(d, second)
    (d / name).write_bytes(change(first[name]))
    with pytest.raises(OSError, match=rf"`{re.escape(str(d / name))}` is damaged: "):
        opener(str(d))


def test_a_paged_open_holds_a_large_file_to_its_recorded_size(tmp_path):
    """Files over 1 MiB are left unread by the paged open but for their size: bytes added
    to nodes.bin after its records fit its count and would pass the view's own checks."""
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put_many([(f"t/{i}", '{"_collection":"t"}') for i in range(40_000)])
        db.compact()
    nodes = d / "nodes.bin"
    assert nodes.stat().st_size > 1 << 20
    with open(nodes, "ab") as f:
        f.write(bytes(8))
    with pytest.raises(OSError, match=rf"`{re.escape(str(nodes))}` is damaged: it holds \d+ bytes where the "
                                      r"checkpoint wrote"):
        DB.open_paged(str(d))


# ---------------------------------------------------------------- dropped indexes


@pytest.mark.parametrize("opener", OPENERS)
def test_a_dropped_index_file_is_not_loaded(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(20):
            db.put(f"u/{i}", json.dumps({"_collection": "u", "age": i}))
        db.execute("CREATE INDEX ON u USING btree (age)")
        db.compact()
        db.execute("DROP INDEX ON u USING btree (age)")
        assert "index: false" in db.explain("SELECT * FROM u WHERE age = 8")[-1].payload
    assert [n for n in os.listdir(d) if n.startswith("fieldidx_")]  # no checkpoint since the drop
    with opener(str(d)) as db:
        assert "index: false" in db.explain("SELECT * FROM u WHERE age = 8")[-1].payload
        if opener is DB.open_read_only:
            return
        db.put("u/5", '{"_collection":"u","age":50}')
        assert [h.slug for h in db.query("SELECT * FROM u WHERE age >= 18")] == ["u/18", "u/19", "u/5"]


@pytest.mark.parametrize("opener", OPENERS)
def test_an_index_file_of_an_earlier_checkpoint_put_back_is_not_read(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(3):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "cat": "a"}))
        db.execute("CREATE INDEX ON t USING btree (cat)")
        db.compact()
        saved = {n: (d / n).read_bytes() for n in os.listdir(d) if n.startswith("fieldidx_")}
        db.execute("DROP INDEX ON t USING btree (cat)")
        for i in range(3):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "cat": "b"}))
        db.compact()
    assert saved and not [n for n in os.listdir(d) if n.startswith("fieldidx_")]
    for name, data in saved.items():
        (d / name).write_bytes(data)
    with opener(str(d)) as db:
        assert db.query("SELECT _key FROM t WHERE cat = 'a'") == []
        assert [h.slug for h in db.query("SELECT _key FROM t WHERE cat = 'b'")] == ["t/k0", "t/k1", "t/k2"]


# ---------------------------------------------------------------- text index files without text indexes


def test_text_index_files_of_another_snapshot_go_where_no_text_index_is_made(tmp_path):
    src, d = tmp_path / "src", tmp_path / "db"
    with DB(str(src)) as db:
        db.put("t/1", '{"_collection":"t","name":"lamp post"}')
        db.execute("CREATE INDEX g ON t USING gin (name)")
        db.execute("CREATE INDEX s ON t USING search (name)")
        db.compact()
    stale = {name: (src / name).read_bytes() for name in ("gin.bin", "search.bin")}
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":1}')
        db.compact()
    for name, data in stale.items():
        (d / name).write_bytes(data)
    # Their stamp names another snapshot and nothing declares a text index: the open removes them.
    with DB(str(d)) as db:
        assert not any((d / name).exists() for name in stale)
        for name, data in stale.items():
            (d / name).write_bytes(data)
        db.compact()  # the checkpoint retires them with its set
        assert not any((d / name).exists() for name in stale)


# ---------------------------------------------------------------- index records of a snapshot

# SeaHash of "a", "a/1", "a/2", "a/3" (the node ids a snapshot's index records name).
A = 3009532316786026829
A1, A2, A3 = 8689037974014663956, 11125447377665159805, 13721298909500364163


def three_nodes(d, values, **members):
    """A hand-made snapshot whose nodes a/1..a/3 hold `values` under v, with `members` added."""
    d.mkdir()
    payloads = [json.dumps({"_collection": "a", "v": v}).encode() for v in values]
    (d / "payloads.bin").write_bytes(b"".join(payloads))
    nodes, at = [], 0
    for i, p in enumerate(payloads, 1):
        nodes.append({"slug": f"a/{i}", "payload_offset": at, "payload_len": len(p), "collection": "a"})
        at += len(p)
    write_snapshot(d, {"version": 3, "is_disk_backed": True, "nodes": nodes, "edges": [], **members})


def index_schema(**indexes):
    return [{"collection": "a", "fields": [], "indexes": {"hash": ["_key"], "range": [], "fulltext": [], "bm25": [],
                                                         "spatial": [], **indexes}}]


def reopened_answers(d, opener, sql):
    """What `sql` gives on the open, and for writable opens again after a checkpoint and reopen."""
    with opener(str(d)) as db:
        got = [h.slug for h in db.query(sql)]
        if opener is not DB.open_read_only:
            db.compact()
    if opener is not DB.open_read_only:
        with opener(str(d)) as db:
            assert [h.slug for h in db.query(sql)] == got
    return got


@pytest.mark.parametrize("opener", OPENERS)
def test_btree_entries_with_equal_keys_keep_every_node(tmp_path, opener):
    d = tmp_path / "db"
    three_nodes(d, ["b", "a", "b"], schemas=index_schema(range=["v"], build_versions={"btree:v": 1}),
                btree_indexes=[{"collection_hash": A, "field": "v", "entries": [
                    [{"Str": "b"}, [A1]], [{"Str": "a"}, [A2]], [{"Str": "b"}, [A3]]]}])
    with opener(str(d)) as db:
        assert "index: true" in db.explain("SELECT * FROM a WHERE v = 'b'")[-1].payload
    assert reopened_answers(d, opener, "SELECT * FROM a WHERE v = 'b'") == ["a/1", "a/3"]


@pytest.mark.parametrize("opener", OPENERS)
def test_a_stored_hnsw_graph_missing_vectors_is_completed(tmp_path, opener):
    d = tmp_path / "db"
    graph = {"m": 16, "m_max0": 32, "level_mult": 0.36067376022224085, "nodes": {str(A2): [[]]},
             "entry_point": [A2, 0]}
    three_nodes(d, [1, 2, 3], schemas=index_schema(vector=["emb"]),
                vectors=[{"slug": "a/1", "field": "emb", "data": [1.0, 0.0]},
                         {"slug": "a/2", "field": "emb", "data": [0.0, 1.0]},
                         {"slug": "a/3", "field": "emb", "data": [1.0, 1.0]}],
                hnsw_indexes=[{"field": "emb", "version": 1, "m": 16, "ef_construction": 200, "metric": "Cosine",
                               "graph": graph}])
    # The exact ranking: a/1 at distance 0, then a/3.
    assert reopened_answers(d, opener, "SELECT * FROM a WHERE VECTOR_NEAR(emb, [1,0], 2)") == ["a/1", "a/3"]


@pytest.mark.parametrize("opener", OPENERS)
def test_a_stored_hnsw_graph_that_lost_node_entries_answers_exactly(tmp_path, opener):
    # 40 vectors in the plane, whose graph keeps few links per node, and a stored graph that
    # lost 15 of its node entries while the other lists still name them: the nodes that only
    # those entries linked to were out of reach of every search.
    d = tmp_path / "db"
    vecs = np.random.default_rng(0).standard_normal((40, 2))
    with DB(str(d)) as db:
        for i, v in enumerate(vecs):
            db.put(f"a/{i}", json.dumps({"_collection": "a"}))
            db.put_vector(f"a/{i}", "emb", v.tolist())
        db.execute("CREATE INDEX ON a USING hnsw (emb)")
        db.compact()

    def drop_entries(root):
        graph = root["hnsw_indexes"][0]["graph"]
        kept = str(graph["entry_point"][0])
        for node in [n for n in graph["nodes"] if n != kept][:15]:
            del graph["nodes"][node]

    rewrite_snapshot(d, drop_entries)
    unit = vecs / np.linalg.norm(vecs, axis=1, keepdims=True)
    exact = [np.argsort(1 - unit @ u)[:10] for u in unit]

    def answers(db):
        return [([h.slug for h in db.query(f"SELECT * FROM a WHERE VECTOR_NEAR(emb, {v.tolist()}, 10)")],
                 [h.slug for h in db.query(f"SELECT * FROM a WHERE VECTOR_NEAR(emb, {v.tolist()}, 1)")]) for v in vecs]

    want = [(sorted(f"a/{j}" for j in near), [f"a/{near[0]}"]) for near in exact]
    with opener(str(d)) as db:
        assert [(sorted(ten), one) for ten, one in answers(db)] == want
        if opener is DB.open_read_only:
            return
        db.compact()
    with opener(str(d)) as db:
        assert [(sorted(ten), one) for ten, one in answers(db)] == want


# ---------------------------------------------------------------- what stands at a file's name


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("kind", ["fifo", "directory"])
@pytest.mark.parametrize("name", ["wal.log", "snapshot.json", "nodes.bin", "checkpoint.commit", "payloads.bin"])
def test_anything_but_a_regular_file_at_a_name_fails_the_open_naming_it(tmp_path, opener, kind, name):
    # A FIFO there hung the open waiting for a writer; a directory at checkpoint.commit
    # failed with "Is a directory (os error 21)" and no name.
    import subprocess
    import sys
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a"}')
        db.compact()
        db.put("a/2", '{"_collection":"a"}')  # in the log only
    (d / name).unlink(missing_ok=True)
    os.mkfifo(d / name) if kind == "fifo" else (d / name).mkdir()
    before = sorted(os.listdir(d))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    how = "DB" if opener is DB else opener.__name__
    p = subprocess.run([sys.executable, "-c", OPEN_CHILD, str(d), how], capture_output=True, text=True, env=env,
                       timeout=60)
    what = "a FIFO" if kind == "fifo" else "a directory"
    assert p.stdout.startswith("refused: ") and (f"quendal: `{d / name}` is {what}, not a regular file: move it "
                                                 "aside" in p.stdout), (p.stdout, p.stderr)
    assert sorted(os.listdir(d)) == before


WHAT_STANDS = {"directory": "a directory", "fifo": "a FIFO", "socket": "a socket", "symlink": "a symbolic link"}


def plant(path, kind):
    """Puts an entry of `kind` (a key of WHAT_STANDS) at `path`."""
    import socket
    if kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "symlink":
        path.symlink_to(path.parent.parent / "elsewhere")
    else:  # bound by its short name: a socket's path is limited to about 100 bytes
        cwd = os.getcwd()
        os.chdir(path.parent)
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(path.name)
            sock.close()
        finally:
            os.chdir(cwd)


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("kind", list(WHAT_STANDS))
@pytest.mark.parametrize("name", ["wal.old", "nodes.bin.tmp"])
def test_an_entry_at_wal_old_fails_the_open_as_at_every_other_name(tmp_path, opener, kind, name):
    # wal.old was the one name where a directory, FIFO, socket or link did not fail the open.
    d = tmp_path / "db"
    checkpointed(d)
    plant(d / name, kind)
    before = sorted(os.listdir(d))
    with pytest.raises(OSError, match=re.escape(f"quendal: `{d / name}` is {WHAT_STANDS[kind]}, not a regular file")):
        opener(str(d))
    assert sorted(os.listdir(d)) == before


@pytest.mark.parametrize("kind", ["directory holding a file", *WHAT_STANDS])
# The names of files this checkpoint writes nothing under (no repack due, no compact vector
# index, the field table's other copies, the set-aside log's staging name) were left standing,
# and every open after refused them.
@pytest.mark.parametrize("name", ["nodes.bin.tmp", "wal.log.tmp", "checkpoint.commit.tmp", "wal.old", "payloads.bin.tmp",
                                  "vecidx.bin.tmp", "field_table.bin.tmp", "wal.old.tmp"])
def test_compact_clears_its_scratch_names_and_refuses_a_directory_holding_something(tmp_path, kind, name):
    # A directory at a staging name failed every compact() with the error of whichever write
    # met it; one at wal.old stayed, and (refused by every open) locked the database out.
    # The names are the checkpoint's own: what it removes loses nothing (an empty directory,
    # a link but not what it names, a FIFO, a socket); what a directory holds is not its own.
    d = tmp_path / "db"
    checkpointed(d)
    outside = tmp_path / "elsewhere"
    outside.write_bytes(b"keep me")
    with DB(str(d)) as db:
        db.put("a/9", '{"_collection":"a","v":9}')
        if kind == "directory holding a file":
            (d / name).mkdir()
            (d / name / "inside").write_bytes(b"x")
            for _ in range(2):
                with pytest.raises(OSError, match=re.escape(f"`{d / name}` is a directory, not a regular file")):
                    db.compact()
            db.put("a/10", '{"_collection":"a","v":10}')  # writes go on
            assert (d / name / "inside").read_bytes() == b"x"
            shutil.rmtree(d / name)
        else:
            plant(d / name, kind)
            db.put("a/10", '{"_collection":"a","v":10}')
        db.compact()
        want = state(db)
    assert not os.path.lexists(d / name) and outside.read_bytes() == b"keep me"
    with DB(str(d)) as db:
        assert state(db) == want and db.contains("a/10")


COMPACT_ROADS = {
    "compact": lambda db: db.compact(),
    "COMPACT": lambda db: db.execute("COMPACT"),
    "SET WAL_FORMAT": lambda db: db.execute("SET WAL_FORMAT = json"),
}


@pytest.mark.parametrize("kind", ["directory holding a file", "regular file", *WHAT_STANDS])
@pytest.mark.parametrize("name", ["payloads.bin.tmp", "nodes.bin.tmp", "wal.old"])
@pytest.mark.parametrize("road", list(COMPACT_ROADS))
@pytest.mark.parametrize("opener", [DB, DB.open_paged])
def test_a_compact_with_nothing_to_write_clears_its_scratch_names_too(tmp_path, opener, road, name, kind):
    # With no write since the last checkpoint, compact() returned at once: a FIFO (or link,
    # socket, empty directory) at payloads.bin.tmp stayed, unnamed, and every open after
    # refused it. A FIFO is never opened, so nothing waits for a writer.
    d = tmp_path / "db"
    checkpointed(d)
    with opener(str(d)) as db:
        db.execute("SET WAL_FORMAT = json")  # the format asked for since: the next call writes nothing
        want = state(db)
        if kind == "directory holding a file":
            (d / name).mkdir()
            (d / name / "inside").write_bytes(b"x")
            with pytest.raises(OSError, match=re.escape(f"`{d / name}` is a directory, not a regular file")):
                COMPACT_ROADS[road](db)
            assert (d / name / "inside").read_bytes() == b"x" and state(db) == want
            shutil.rmtree(d / name)
        elif kind == "regular file":
            (d / name).write_bytes(b"junk")  # a stray temporary, which the next open removes
        else:
            plant(d / name, kind)
        COMPACT_ROADS[road](db)
        assert state(db) == want
    assert kind == "regular file" or not os.path.lexists(d / name)
    for again in OPENERS:
        with again(str(d)) as db:
            assert state(db) == want
