"""A DB object on files serves only the process that opened it: a child of fork() is refused."""
import gc
import json

import pytest

from quendal import DB
from helpers import directory_bytes, in_child, refused_and_closed_in_child, refused_in_child as refused_calls

def filled(d):
    # More than 4,096 bytes of log, so that a close() checkpoints.
    with DB(str(d)) as db:
        db.put("a/1", '{"_collection":"a","v":"parent"}')
    db = DB(str(d))
    for i in range(60):
        db.put(f"a/p{i}", json.dumps({"_collection": "a", "v": "x" * 80}))
    return db


@pytest.mark.parametrize("closing", ["close", "with-exit", "dropped"])
def test_a_writable_db_used_in_a_child_of_fork_refuses_and_leaves_the_files_alone(tmp_path, closing):
    # The child's acknowledged puts were overwritten by the parent's, and its close() that
    # checkpointed left "payloads.bin is damaged" for every later open.
    d = tmp_path / "db"
    db = filled(d)
    before = directory_bytes(d)

    def child():
        nonlocal db
        bad = refused_calls(db)
        if closing == "close":
            db.close()
        elif closing == "with-exit":
            db.__exit__(None, None, None)
        held = db
        db = None
        del held
        gc.collect()
        return bad

    assert in_child(child) == 0
    assert directory_bytes(d) == before  # no flush, cut, checkpoint or unlock of the parent's files
    db.put("a/after", '{"_collection":"a","v":"after"}')  # the parent keeps working
    assert json.loads(db.get("a/1"))["v"] == "parent"
    db.close()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(str(d)) as again:
            assert again.contains("a/after") and again.contains("a/p59") and not again.contains("a/child")


@pytest.mark.parametrize("opener", [DB.open_read_only, DB.open_paged])
def test_other_opens_on_files_refuse_in_a_child_of_fork(tmp_path, opener):
    d = tmp_path / "db"
    filled(d).close()
    db = opener(str(d))
    before = directory_bytes(d)

    assert refused_and_closed_in_child(db) == 0
    assert directory_bytes(d) == before
    assert json.loads(db.get("a/1"))["v"] == "parent"
    db.close()


def test_a_db_in_memory_is_the_childs_own_copy(tmp_path):
    # Nothing on files is shared: the child of fork() keeps using its copy.
    db = DB()
    db.put("a/1", '{"_collection":"a","v":"parent"}')

    def child():
        db.put("a/2", '{"_collection":"a","v":"child"}')
        ok = db.node_count() == 2 and json.loads(db.get("a/1"))["v"] == "parent"
        db.close()
        return 0 if ok else 1

    assert in_child(child) == 0
    assert db.node_count() == 1 and not db.contains("a/2")
