"""Btree field indexes of directory databases across checkpoints: the field index files a
checkpoint writes and retires, and the declared indexes a reopen builds."""
import json
import os
import re
import shutil

import pytest

from quendal import DB
from conftest import drop_file_checks
from helpers import under_strace
from test_durability import state

# SeaHash of "students" (tests/data/seahash.json), the collection hash in the file names.
STUDENTS = 9066454901985203566
AGE_FILE = f"fieldidx_{STUDENTS}_616765.bin"        # "age"
ANO_FILE = f"fieldidx_{STUDENTS}_61c3b16f.bin"      # "año": UTF-8 bytes, lower-case hex
MAGIC = b"QDFIDX\x00\x00"

# Ages with a tie-free order plus the odd kinds a btree key may hold.
AGES = {f"s{i}": (i * 7) % 23 for i in range(20)}
AGES.update({"sn": None, "sf": 2.5, "st": "twelve", "sb": True})


def field_index_files(d):
    return sorted(n for n in os.listdir(d) if n.startswith("fieldidx_"))


def indexed(d):
    """A directory whose btree indexes on students.age and students.año are built: declared,
    checkpointed, then built by the reopen's load and checkpointed again."""
    with DB(str(d)) as db:
        db.execute("CREATE INDEX ON students USING btree (age)")
        db.execute('CREATE INDEX ON students USING btree ("año")')
        # A JSON column takes the odd kinds.
        db.execute('CREATE TABLE students (_key TEXT PRIMARY KEY, age JSON, "año" INTEGER)')
        for k, age in AGES.items():
            db.put(f"students/{k}", json.dumps({"_collection": "students", "age": age, "año": 1}))
        db.compact()
    with DB(str(d)) as db:
        db.compact()


def ordered(db, direction, limit):
    return [h.slug for h in db.query(f"SELECT * FROM students ORDER BY age {direction} LIMIT {limit}")]


def oracle(db, direction, limit):
    """The same order from a plain scan: kinds Null < Bool < Number < String, then values."""
    rank = {type(None): 0, bool: 1, int: 2, float: 2, str: 3}
    docs = [(h.slug, json.loads(h.payload).get("age")) for h in db.query("SELECT * FROM students")]
    docs.sort(key=lambda sv: (rank[type(sv[1])], sv[1] if sv[1] is not None else 0), reverse=direction == "DESC")
    return [s for s, _ in docs[:limit]]


def test_checkpoint_writes_one_file_per_built_index(tmp_path):
    d = tmp_path / "db"
    indexed(d)
    assert field_index_files(d) == sorted([AGE_FILE, ANO_FILE])
    for name in (AGE_FILE, ANO_FILE):
        assert (d / name).read_bytes()[:8] == MAGIC
    assert not [n for n in os.listdir(d) if n.endswith(".tmp")]


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_declared_index_is_built_at_reopen_and_answers_like_a_scan(tmp_path, direction):
    d = tmp_path / "db"
    indexed(d)
    with DB(str(d)) as db:
        for limit in (1, 5, len(AGES)):
            assert ordered(db, direction, limit) == oracle(db, direction, limit)
        # Writes after the load keep the built index up to date, and so does their replay.
        db.put("students/late", '{"_collection":"students","age":-1}')
        db.remove("students/s0")
        db.put("students/s1", '{"_collection":"students","age":99}')
        want = oracle(db, direction, 6)
        assert ordered(db, direction, 6) == want
    with DB(str(d)) as db:
        assert ordered(db, direction, 6) == want


@pytest.mark.parametrize("change, gone", [
    ("DROP INDEX ON students USING btree (age)", [AGE_FILE]),
    ("DROP TABLE students", [AGE_FILE, ANO_FILE]),
    ("ALTER TABLE students RENAME TO pupils", [AGE_FILE, ANO_FILE]),
])
def test_files_of_indexes_that_are_gone_are_removed_by_the_checkpoint(tmp_path, change, gone):
    d = tmp_path / "db"
    indexed(d)
    with DB(str(d)) as db:
        db.execute(change)
        assert set(gone) <= set(field_index_files(d))  # the last snapshot still stands for them
        db.compact()
        remaining = field_index_files(d)
        assert not set(gone) & set(remaining)
        want = state(db)
    with DB(str(d)) as db:
        assert state(db) == want
        db.compact()
        assert field_index_files(d) == remaining


def test_stray_and_stale_files_are_cleared(tmp_path):
    d = tmp_path / "db"
    indexed(d)
    live = (d / AGE_FILE).read_bytes()
    strays = {
        AGE_FILE + ".tmp": b"staged by a checkpoint that never committed",
        f"fieldidx_{STUDENTS}_6e616d65.bin": b"QDFIDX\x00\x00garbage",          # an index dropped long ago
        f"fieldidx_+{STUDENTS}_616765.bin": MAGIC + b"\x00" * 8,                # another spelling of a live one
        ANO_FILE.replace("c3b16f", "C3B16F"): MAGIC,                           # upper-case hex
    }
    foreign = {"fieldidx_x_61.bin": b"not a name of ours", "notes.tmp": b"not ours either"}
    for name, data in {**strays, **foreign}.items():
        (d / name).write_bytes(data)
    with DB(str(d)) as db:
        assert not (d / (AGE_FILE + ".tmp")).exists()  # the open drops an uncommitted temporary
        want = ordered(db, "ASC", 5)
        db.compact()
        assert field_index_files(d) == sorted([AGE_FILE, ANO_FILE, "fieldidx_x_61.bin"])
        assert (d / AGE_FILE).read_bytes() == live
        assert ordered(db, "ASC", 5) == want
    for name, data in foreign.items():
        assert (d / name).read_bytes() == data


def test_removal_cut_short_after_the_commit_point_is_finished_by_the_next_open(tmp_path):
    # A directory standing at a stale file's name makes its removal fail after the set is
    # committed, as a crash there would leave it: the next open finishes the removal.
    d = tmp_path / "db"
    indexed(d)
    stale = d / f"fieldidx_{STUDENTS}_6e.bin"
    with DB(str(d)) as db:
        stale.mkdir()  # after the open, which refuses a directory there
        db.put("students/new", '{"_collection":"students","age":3}')
        want = state(db)
        with pytest.raises(OSError):
            db.compact()
    assert (d / "checkpoint.commit").exists()
    with pytest.raises(OSError):
        DB(str(d))  # still cannot finish: refused, nothing lost
    stale.rmdir()
    with DB(str(d)) as db:
        assert state(db) == want
        assert not (d / "checkpoint.commit").exists()
        assert field_index_files(d) == sorted([AGE_FILE, ANO_FILE])


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_paged_open_loads_the_files_and_keeps_answering(tmp_path, direction):
    d = tmp_path / "db"
    indexed(d)
    with DB.open_paged(str(d)) as pg:
        assert ordered(pg, direction, 6) == oracle(pg, direction, 6)
        pg.put("students/late", '{"_collection":"students","age":-5}')
        assert ordered(pg, direction, 6) == oracle(pg, direction, 6)


PAGED_OPENER = r'''
import sys
from quendal import DB
try:
    DB.open_paged(sys.argv[1])
except OSError as e:
    print("refused:", e)
else:
    print("opened")
'''


@pytest.mark.parametrize("recorded", [False, True], ids=["unrecorded", "recorded"])
@pytest.mark.parametrize("damage, outcome", [
    (lambda b: b[:8] + (99).to_bytes(8, "little") + b[16:], "refused: quendal: damaged field index file"),
    (lambda b: b[:-4], "refused: quendal: damaged field index file"),        # ids cut short
    # A count lowered by one: the keys no longer start right after the entries.
    (lambda b: b[:8] + (int.from_bytes(b[8:16], "little") - 1).to_bytes(8, "little") + b[16:],
     "refused: quendal: damaged field index file"),
    (lambda b: b[:10], "opened"),                                             # too short to be one
    (lambda b: b"QDFIDY" + b[6:], "opened"),                                  # another magic
])
def test_damaged_field_index_file_at_a_paged_open(tmp_path, damage, outcome, recorded):
    """What the file's decoding cannot tell, the snapshot's record of its size and CRC does
    where there is one."""
    import subprocess
    import sys
    d = tmp_path / "db"
    indexed(d)
    if recorded and outcome == "opened":
        outcome = f"refused: quendal: `{d / AGE_FILE}` is damaged: "
    elif not recorded:
        drop_file_checks(d)
    path = d / AGE_FILE
    path.write_bytes(damage(path.read_bytes()))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", PAGED_OPENER, str(d)], capture_output=True, text=True, env=env,
                       timeout=60)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.startswith(outcome)
    # Nothing is lost: the ordinary open builds the index from the documents (it refuses a
    # recorded file that differs, so that one goes first), and its next checkpoint writes
    # the file anew.
    if recorded:
        with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(path))}` is damaged: "):
            DB(str(d))
        path.unlink()
    with DB(str(d)) as db:
        want = oracle(db, "ASC", 5)
        db.compact()
    with DB.open_paged(str(d)) as pg:
        assert ordered(pg, "ASC", 5) == want


OPENERS = [DB, DB.open_paged, DB.open_read_only]


def files_of(d):
    return {n: (d / n).read_bytes() for n in os.listdir(d)}


def late(db):
    return [h.slug for h in db.query("SELECT * FROM students WHERE age > 30")]


def add_student_and_checkpoint(d):
    with DB(str(d)) as db:
        db.put("students/late", '{"_collection":"students","age":40}')
        db.compact()


@pytest.mark.parametrize("opener", OPENERS)
def test_an_index_file_put_back_from_an_earlier_checkpoint_fails_every_open(tmp_path, opener):
    d = tmp_path / "db"
    indexed(d)
    earlier = (d / AGE_FILE).read_bytes()
    add_student_and_checkpoint(d)
    (d / AGE_FILE).write_bytes(earlier)
    before = files_of(d)
    with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(d / AGE_FILE))}` is damaged: "):
        opener(str(d))
    assert files_of(d) == before
    # An index file can go: the writable opens build the index from the documents and the
    # next checkpoint writes it again.
    (d / AGE_FILE).unlink()
    with DB(str(d)) as db:
        assert late(db) == ["students/late"]
        db.compact()
    with opener(str(d)) as db:
        assert late(db) == ["students/late"]


KILLED_AT_THE_INDEX_RENAME = '''
import sys
from quendal import DB
db = DB(sys.argv[1])
db.put("students/late", '{"_collection":"students","age":40}')
db.compact()
print("survived")
'''


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("in_place", ["earlier", "missing"])
def test_a_staged_index_file_is_kept_while_the_one_in_place_differs(tmp_path, opener, in_place):
    # compact() killed as it renames the age index's staged file into place (the rest of
    # the set renamed by then), and its commit record then lost: the file in place is the
    # earlier checkpoint's, and the staged one is what snapshot.json records.
    d = tmp_path / "db"
    indexed(d)
    staged = d / (AGE_FILE + ".tmp")
    renames = "rename,renameat,renameat2"
    p = under_strace(["-P", str(staged), "-e", f"trace={renames}", "-e", f"inject={renames}:signal=KILL:when=1"],
                     KILLED_AT_THE_INDEX_RENAME, d)
    assert "survived" not in p.stdout and staged.exists(), p.stderr
    record = (d / "checkpoint.commit").read_bytes()
    (d / "checkpoint.commit").unlink()
    stopped = r"\(a checkpoint stopped while it renamed its files, and its commit record is gone\)"
    if in_place == "missing":  # as when the checkpoint wrote the index's first file
        (d / AGE_FILE).unlink()
        for name in field_index_files(d):
            if name.endswith(".tmp") and name != staged.name:
                os.rename(d / name, d / name[:-len(".tmp")])
        message = (rf"^quendal: `{re.escape(str(d / AGE_FILE))}` is missing: the checkpoint wrote \d+ bytes there; "
                   rf"`{re.escape(str(staged))}` beside it holds them {stopped}: rename it to `{AGE_FILE}` to open "
                   r"the directory$")
    else:  # the other index's file is staged too when its rename was still to come
        message = (rf"^quendal: `{re.escape(str(d))}/fieldidx_\w+\.bin` is damaged: .*; `{re.escape(str(staged))}`.* "
                   rf"holds? what the checkpoint wrote there {stopped}: rename (it to `fieldidx_\w+\.bin`|each to "
                   r"its name without \.tmp) to open the directory$")
    before = files_of(d)
    with pytest.raises(OSError, match=message):
        opener(str(d))
    assert files_of(d) == before
    # The record put back finishes the set; so does the rename the message asks for.
    copy = tmp_path / "renamed"
    shutil.copytree(d, copy)
    (d / "checkpoint.commit").write_bytes(record)
    for name in field_index_files(copy):
        if name.endswith(".tmp"):
            os.rename(copy / name, copy / name[:-len(".tmp")])
    for at in (d, copy):
        for each in OPENERS:
            with each(str(at)) as db:
                assert late(db) == ["students/late"]
        assert not [n for n in os.listdir(at) if n.endswith(".tmp") or n == "checkpoint.commit"]


def test_a_paged_open_reads_a_large_index_by_the_page(tmp_path):
    """A paged open neither parses the index's entries (the snapshot does not hold them) nor
    reads its file whole: without the checkpoint's record to sum it against, an entry damaged
    in place, in a file too large for the open to check whole, fails only the query that reads
    it, naming the file."""
    d = tmp_path / "db"
    n = 40_000
    with DB(str(d)) as db:
        db.execute("CREATE INDEX ON events USING btree (ts)")
        db.put_many([(f"events/e{i}", json.dumps({"_collection": "events", "ts": i})) for i in range(n)])
        db.compact()
    drop_file_checks(d)
    (name,) = field_index_files(d)
    path = d / name
    data = bytearray(path.read_bytes())
    assert len(data) > 2**20 and (d / "snapshot.json").stat().st_size < 64 * 1024
    assert int.from_bytes(data[8:16], "little") == n
    # Entry 25003 (key 25003), off the searches' paths to either end: its ids past the end
    # of the file, which keeps its size.
    at = 16 + 24 * 25003 + 12
    data[at:at + 8] = (len(data) + 8).to_bytes(8, "little")
    path.write_bytes(bytes(data))
    with DB.open_paged(str(d)) as pg:
        assert [h.slug for h in pg.query("SELECT * FROM events WHERE ts = 5")] == ["events/e5"]
        assert [h.slug for h in pg.query("SELECT * FROM events WHERE ts < 3 ORDER BY ts")] == \
            ["events/e0", "events/e1", "events/e2"]
        with pytest.raises(OSError, match=rf"^quendal: damaged field index file `{re.escape(str(path))}`"):
            pg.query("SELECT * FROM events WHERE ts >= 25000 AND ts < 25010")
        # The damage is told once, to the query that read it.
        assert [h.slug for h in pg.query("SELECT * FROM events WHERE ts = 7")] == ["events/e7"]


# A loaded index file is read with the nodes written since at their current keys: where one of
# them holds a number from 2^53 on, whose f64 key is shared by its neighbours, the index steps
# aside as an index holding one does, and the scan compares exactly.
TWO_53 = 2**53
PAD = ", ".join(f"'p{i}'" for i in range(8))
EXACT_CASES = [
    ("SELECT _key FROM t WHERE n = 9007199254740993", ["b1"]),
    ("SELECT _key FROM t WHERE n = 9007199254740992", ["big"]),
    ("SELECT _key FROM t WHERE n IN (9007199254740993, 'a')", ["b1"]),
    (f"SELECT _key FROM t WHERE n IN (9007199254740993, {PAD})", ["b1"]),
    ("SELECT _key FROM t WHERE n > 9007199254740992.0", ["b1"]),
    ("SELECT m._key AS _key FROM MATCH (m:t) WHERE m.n > 9007199254740992", ["b1"]),
    ("SELECT m._key AS _key FROM MATCH (m:t) WHERE m.n = 9007199254740993", ["b1"]),
    ("SELECT _key FROM t ORDER BY n DESC LIMIT 2", ["b1", "big"]),
]


def put_big(db):
    db.put("t/big", json.dumps({"_collection": "t", "n": TWO_53}))
    db.put("t/b1", json.dumps({"_collection": "t", "n": TWO_53 + 1}))


def exact_db(d, kind, opening):
    """Small numbers checkpointed into the index file; the big ones written after it: kept in
    the log, or (an opening "written there") through the open returned."""
    written_there = opening.endswith("written there")
    with DB(str(d)) as db:
        db.put_many([(f"t/k{i}", json.dumps({"_collection": "t", "n": i, "pad": "x" * 100})) for i in range(50)])
        db.execute(f"CREATE INDEX ON t USING {kind} (n)")
        db.compact()
        if not written_there:
            put_big(db)
    db = DB.open_read_only(str(d)) if opening == "read_only" else \
        DB.open_paged(str(d)) if opening.startswith("paged") else DB(str(d))
    if written_there:
        put_big(db)
    return db


WRITABLE_OPENINGS = ["DB(path), log replayed", "DB(path), written there", "paged", "paged, written there"]


@pytest.mark.parametrize("kind", ["btree", "hash"])
@pytest.mark.parametrize("opening", ["read_only"] + WRITABLE_OPENINGS)
def test_numbers_past_2_53_written_after_the_index_file_compare_exactly(tmp_path, kind, opening):
    with exact_db(tmp_path / "db", kind, opening) as db:
        for sql, want in EXACT_CASES:
            assert [json.loads(h.payload)["_key"] for h in db.query(sql)] == want, sql


@pytest.mark.parametrize("kind", ["btree", "hash"])
@pytest.mark.parametrize("opening", WRITABLE_OPENINGS)
def test_paged_update_and_delete_past_2_53_touch_only_the_exact_row(tmp_path, kind, opening):
    d = tmp_path / "db"
    with exact_db(d, kind, opening) as db:
        assert db.execute("UPDATE t SET hit = 1 WHERE n = 9007199254740993") == 1
        assert [json.loads(db.get(k)).get("hit") for k in ("t/big", "t/b1")] == [None, 1]
        assert db.execute("DELETE FROM t WHERE n = 9007199254740993") == 1
    with DB(str(d)) as db:
        assert json.loads(db.get("t/big"))["n"] == TWO_53
        assert db.get("t/b1") is None


BIG = 40_000


@pytest.fixture(scope="module")
def big_indexed(tmp_path_factory):
    """A checkpoint whose btree (t.n) and hash (t.s) index files are each over 1 MiB, too
    large for a paged open to sum at open."""
    d = tmp_path_factory.mktemp("big") / "db"
    with DB(str(d)) as db:
        db.begin_bulk()
        db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i, "s": f"w{i}"})) for i in range(BIG)])
        db.end_bulk()
        db.execute("CREATE INDEX i_n ON t USING btree (n)")
        db.execute("CREATE INDEX i_s ON t USING hash (s)")
        db.compact()
    return d


def big_copy(big_indexed, tmp_path, field):
    d = tmp_path / "db"
    shutil.copytree(big_indexed, d)
    (name,) = [n for n in field_index_files(d) if n.endswith(f"_{field.encode().hex()}.bin")]
    assert (d / name).stat().st_size > 2**20
    return d, d / name


def flip(path, at):
    data = bytearray(path.read_bytes())
    data[at] ^= 1 << (at % 8)
    path.write_bytes(bytes(data))


# Offsets into the entries (entry 0's key length, one mid-way), the keys and the ids.
BTREE_QUERIES = ["SELECT COUNT(*) AS c FROM t WHERE n >= 0 AND n < 2000", "SELECT n FROM t WHERE n = 37891",
                 "SELECT n FROM t ORDER BY n LIMIT 3"]
HASH_QUERIES = ["SELECT n FROM t WHERE s = 'w13420'"]


@pytest.mark.parametrize("field, at, queries", [
    ("n", 24, BTREE_QUERIES),
    ("n", 16 + 24 * 20_000 + 3, BTREE_QUERIES),
    ("n", 1_000_000, BTREE_QUERIES),
    ("n", 1_500_000, BTREE_QUERIES),
    ("s", 24, HASH_QUERIES),
    ("s", 986_214, HASH_QUERIES),
    ("s", 1_400_000, HASH_QUERIES),
])
def test_a_flipped_bit_in_a_large_index_file_fails_every_query_that_uses_it(big_indexed, tmp_path, field, at, queries):
    """The paged open sums the file against its record the first time the index is used: the
    query fails naming the file, never answers from the damaged entries, and so does every
    later one; a query that does not use the index still answers."""
    d, path = big_copy(big_indexed, tmp_path, field)
    flip(path, at)
    with DB.open_paged(str(d)) as pg:
        for q in queries * 2:
            with pytest.raises(OSError, match=rf"^quendal: damaged field index file `{re.escape(str(path))}`: its checksum"):
                pg.query(q)
        assert [h.slug for h in pg.query("SELECT * FROM t WHERE _key = '5'")] == ["t/5"]


def test_a_paged_checkpoint_over_a_damaged_index_file_is_refused(big_indexed, tmp_path):
    """The checkpoint would write the index anew from the damaged file under a fresh checksum:
    it is refused naming the file and changes nothing, payloads.bin included (the put's payload
    stays buffered), so every later open still finds it."""
    d, path = big_copy(big_indexed, tmp_path, "n")
    flip(path, 1_000_000)
    with DB.open_paged(str(d)) as pg:
        pg.put("t/new", json.dumps({"_collection": "t", "n": 99999}))
        before = files_of(d)
        with pytest.raises(OSError, match=rf"quendal: damaged field index file `{re.escape(str(path))}`: its checksum"):
            pg.compact()
        assert files_of(d) == before
        assert [h.payload for h in pg.query("SELECT n FROM t WHERE _key = 'new'")] == ['{"n":99999}']
    for opener in (DB, DB.open_read_only):
        with pytest.raises(OSError, match=rf"^quendal: `{re.escape(str(path))}` is damaged: "):
            opener(str(d))


def test_an_undamaged_large_index_file_checkpoints_from_a_paged_open(big_indexed, tmp_path):
    d, path = big_copy(big_indexed, tmp_path, "n")
    with DB.open_paged(str(d)) as pg:
        pg.put("t/new", json.dumps({"_collection": "t", "n": 99999}))
        pg.compact()
    with DB.open_read_only(str(d)) as ro:
        assert ro.query("SELECT COUNT(*) AS c FROM t WHERE n >= 39999")[0].payload == '{"c":2}'


def test_a_lowered_count_in_a_large_index_file_is_refused_at_a_paged_open(big_indexed, tmp_path):
    d, path = big_copy(big_indexed, tmp_path, "n")
    data = path.read_bytes()
    path.write_bytes(data[:8] + (BIG - 1).to_bytes(8, "little") + data[16:])
    with pytest.raises(OSError, match=rf"^quendal: damaged field index file `{re.escape(str(path))}`"):
        DB.open_paged(str(d))
