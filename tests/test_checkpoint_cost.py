"""A close or compact() does work in proportion to what changed: a small change since the
last checkpoint is left in the log for the next open, and a compact() with nothing new
rewrites no file."""
import json
import os

import quendal


def _files(path):
    return {name: os.stat(path / name).st_mtime_ns for name in ("snapshot.json", "nodes.bin")
            if (path / name).exists()}


def _fill(path, n=2000):
    db = quendal.DB(path)
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i, "s": "x" * 500})) for i in range(n)])
    db.compact()
    return db


def test_close_after_a_small_change_leaves_it_to_the_log(tmp_path):
    # A 5 KB write on a database of about 1 MB: close() rewrote every file for it.
    _fill(tmp_path).close()
    before = _files(tmp_path)
    db = quendal.DB(tmp_path)
    db.put("t/new", json.dumps({"_collection": "t", "n": -1, "s": "y" * 5000}))
    db.close()
    assert _files(tmp_path) == before
    assert os.path.getsize(tmp_path / "wal.log") > 5000
    db = quendal.DB(tmp_path)
    assert json.loads(db.get("t/new"))["s"] == "y" * 5000
    assert db.node_count() == 2001
    db.close()


def test_close_still_checkpoints_a_log_large_beside_the_data(tmp_path):
    _fill(tmp_path, n=200).close()
    before = _files(tmp_path)
    db = quendal.DB(tmp_path)
    db.put_many([(f"u/{i}", json.dumps({"_collection": "u", "s": "z" * 500})) for i in range(200)])
    db.close()
    assert _files(tmp_path) != before
    db = quendal.DB(tmp_path)
    assert db.node_count() == 400
    db.close()


def test_compact_with_nothing_changed_rewrites_nothing(tmp_path):
    db = _fill(tmp_path, n=200)
    first = _files(tmp_path)
    db.compact()
    assert _files(tmp_path) == first
    # Any write since, and a change of the log's format, make the next one write.
    db.put("t/x", json.dumps({"_collection": "t", "n": 5}))
    db.compact()
    second = _files(tmp_path)
    assert second != first
    db.execute("SET WAL_FORMAT = JSON")
    assert _files(tmp_path) != second
    db.close()
    db = quendal.DB(tmp_path)
    assert json.loads(db.get("t/x"))["n"] == 5
    db.close()
