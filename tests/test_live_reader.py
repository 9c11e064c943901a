"""A read-only open beside a writer in another process reads only frames written whole."""
import json
import shutil
import struct
import subprocess
import sys

import pytest

from quendal import DB

# The writer logs durable writes for `seconds`, each vector (or document) holding one value
# throughout, so that a frame read half-written shows as a mix of values or as an error.
WRITER = r"""
import sys, time, quendal
path, kind, sync, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
db = quendal.DB(path)
if kind == "json":
    db.execute("SET WAL_FORMAT = json")
# Unforced writes come faster, so more reads fall while a frame is being written.
db.execute(f"SET WAL_SYNC = {sync}")
print("ready", flush=True)
end = time.monotonic() + seconds
i = 1
while time.monotonic() < end:
    if kind == "vector":
        db.put_vector("a/1", "e", [float(i)] * 2000)
    else:
        db.put("a/1", '{"_collection":"a","v":%d,"w":%d,"pad":"%s"}' % (i, i, "x" * (i % 700)))
    i += 1
db.close()
print("wrote", i - 1, flush=True)
"""

# Opens the directory read-only again and again while the writer runs, checking what it reads.
READER = r"""
import json, sys, time, quendal
path, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
reads = 0
bad = []
while time.monotonic() < end:
    try:
        db = quendal.DB.open_read_only(path)
    except OSError as e:
        bad.append("open: " + str(e))
        continue
    try:
        if kind == "vector":
            v = db.get_vector("a/1", "e")
            if v is not None and len(set(v)) != 1:
                bad.append("mixed vector: " + repr(sorted(set(v))[:4]))
        else:
            text = db.get("a/1")
            if text is not None:
                doc = json.loads(text)
                if doc["v"] != doc["w"] or len(doc["pad"]) != doc["v"] % 700:
                    bad.append("mixed document: " + text[:80])
    finally:
        db.close()
    reads += 1
print(json.dumps({"reads": reads, "bad": bad[:5], "bad_count": len(bad)}), flush=True)
"""


@pytest.mark.parametrize("kind, sync", [("vector", "full"), ("vector", "os"), ("json", "os")])
def test_read_only_opens_beside_a_writer_process_read_whole_frames(tmp_path, kind, sync):
    # 8 of 1,340 reads beside durable put_vector calls gave mixed vectors ([0.0, 4.59e-41,
    # 650.0]) with no error; with JSON frames the open failed saying wal.log was damaged and
    # to move it aside, and torn last frames were reported on standard error as corrupted.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":0,"w":0,"pad":""}')
        db.put_vector("a/1", "e", [0.0] * 2000)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(d), kind, sync, "4"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        readers = [subprocess.Popen([sys.executable, "-c", READER, str(d), kind, "3"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for _ in range(2)]
        outcomes = []
        for r in readers:
            out, err = r.communicate(timeout=60)
            assert r.returncode == 0, err
            outcomes.append(dict(json.loads(out), warned=err.count("corrupted frame")))
        out, err = writer.communicate(timeout=60)
        assert writer.returncode == 0, err
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    for o in outcomes:
        assert o["reads"] > 0
        assert o["bad_count"] == 0, o["bad"]
        # A frame still being appended is the end of the log, never damage.
        assert o["warned"] == 0, o


def tear_last_frame(d):
    with open(d / "wal.log", "ab") as f:
        f.write(b"\x01\x02\x03\x04\x05\x00\x00\x00torn")


def cut_unit_end(d):
    """Zeroes the last frame of wal.log, the TxnEnd of the unit logged last, so that the log
    ends inside that unit as a reader sees it between two of the writer's appends."""
    data = (d / "wal.log").read_bytes()
    at, last = 8, None
    while at + 8 <= len(data):
        crc, n = struct.unpack_from("<II", data, at)
        if crc == 0 and n == 0:
            break
        last, at = at, at + 8 + n
    assert data[last + 8:at] == b'{"op":"txn_end"}'
    with open(d / "wal.log", "r+b") as f:
        f.seek(last)
        f.write(bytes(at - last))


@pytest.mark.parametrize("tail, said", [(tear_last_frame, "corrupted frame"), (cut_unit_end, "incomplete transaction")])
def test_a_log_ending_mid_write_is_said_only_where_no_writer_holds_the_lock(tmp_path, capfd, tail, said):
    # Beside a writer that holds db.lock, a last frame that fails its check is one it is
    # appending, and a unit without its TxnEnd one it is still logging: the end of the log,
    # no damage (1 of about 4,000 opens beside a writer said "had an incomplete transaction").
    # In a copy no writer holds, each is what a crash left.
    d = tmp_path / "db"
    writer = DB(str(d))
    writer.execute("SET WAL_FORMAT = json")
    writer.put("a/1", '{"_collection":"a","v":1}')
    writer.put_many([(f"b/{i}", '{"_collection":"b"}') for i in range(3)])
    tail(d)
    copy = tmp_path / "copy"
    shutil.copytree(d, copy)
    capfd.readouterr()
    for where, warned in ((d, False), (copy, True)):
        with DB.open_read_only(str(where)) as ro:
            assert json.loads(ro.get("a/1"))["v"] == 1
            assert ro.contains("b/0") == (tail is tear_last_frame)
        err = capfd.readouterr().err
        assert (said in err) == warned and ("quendal" in err) == warned, (where, err)
    writer.close()
