"""`_key IN (...)` in a WHERE on a collection: each key's node is looked up as for
`_key = ...`, and SELECT, UPDATE and DELETE see the rows a scan of the collection gives,
in its order, each once."""
import json

import pytest

from helpers import rows
from quendal import DB


def fill(db):
    """Collection r with keys k0..k7 (n = index); k2 written again last, so the scan order is
    not the key order; a node of another collection under a key r also uses."""
    for i in range(8):
        db.put(f"r/k{i}", json.dumps({"_collection": "r", "n": i, "tag": "even" if i % 2 == 0 else "odd"}))
    db.put("s/k1", json.dumps({"_collection": "s", "n": 100}))
    db.put("r/k2", json.dumps({"_collection": "r", "n": 2, "tag": "even"}))


@pytest.fixture
def keyed(db):
    fill(db)
    return db


def ors(keys):
    """The same test as `_key IN (keys)` written so that every member of r is scanned."""
    return "(" + " OR ".join(f"_key = '{k}'" for k in keys) + ")" if keys else "n = -1"


CASES = [
    # keys, other conditions
    (["k5", "k1", "k2"], None),
    (["k3", "k3", "k0", "k3"], None),  # duplicates give one row
    (["k1", "nope", "k7"], None),  # a missing key gives none
    (["k6", "k1", "k4", "k2"], "n > 1"),
    (["k6", "k1", "k4", "k2"], "tag = 'even' AND n < 5"),
]


@pytest.mark.parametrize("keys, more", CASES)
def test_select_gives_the_rows_and_order_of_the_scan(keyed, keys, more):
    in_list = ", ".join(f"'{k}'" for k in keys)
    where = f"_key IN ({in_list})" + (f" AND {more}" if more else "")
    scan = f"{ors(sorted(set(keys)))}" + (f" AND {more}" if more else "")
    want = rows(keyed, f"SELECT _key, n FROM r WHERE {scan}")
    assert rows(keyed, f"SELECT _key, n FROM r WHERE {where}") == want
    # The key list after the other conditions finds the same rows.
    if more:
        assert rows(keyed, f"SELECT _key, n FROM r WHERE {more} AND _key IN ({in_list})") == want


def test_scan_order_follows_a_rewrite(keyed):
    assert [r["_key"] for r in rows(keyed, "SELECT _key FROM r WHERE _key IN ('k2', 'k3', 'k1')")] == ["k1", "k3", "k2"]


def test_prepared_query_takes_keys_as_parameters(keyed):
    stmt = keyed.prepare("SELECT _key FROM r WHERE _key IN ($1, $2, $3) AND n >= $4")
    for params, want in [(["k4", "k0", "k6", 0], ["k0", "k4", "k6"]), (["k6", "k6", "k1", 2], ["k6"]),
                         (["x", "y", "z", 0], [])]:
        assert [json.loads(h.payload)["_key"] for h in keyed.query_prepared(stmt, params)] == want


def test_a_number_never_equals_a_key(db):
    # A key is the text after the slug's "/".
    db.put("r/5", json.dumps({"_collection": "r"}))
    db.put("r/k", json.dumps({"_collection": "r"}))
    assert [h.slug for h in db.query("SELECT * FROM r WHERE _key IN (5, 'k')")] == ["r/k"]
    assert [h.slug for h in db.query("SELECT * FROM r WHERE _key IN ('5', 'k')")] == ["r/5", "r/k"]


def test_a_key_reads_the_slug_as_key_equality_does(db):
    db.put("t/x", json.dumps({"_collection": "t"}))
    for key in ("x", "other"):
        assert rows(db, f"SELECT _key FROM t WHERE _key IN ('{key}')") == rows(db, f"SELECT _key FROM t WHERE _key = '{key}'")


def test_update_and_delete_touch_the_listed_rows_once(keyed):
    assert keyed.execute("UPDATE r SET seen = true WHERE _key IN ('k1', 'k1', 'k5', 'gone')") == 2
    assert [r["_key"] for r in rows(keyed, "SELECT _key FROM r WHERE seen = true")] == ["k1", "k5"]
    assert keyed.execute("UPDATE r SET seen = false WHERE _key IN ('k1', 'k5', 'k6') AND n > 3") == 2
    assert keyed.execute("DELETE FROM r WHERE _key IN ('k0', 'k0', 'k3') AND tag = 'odd'") == 1
    assert keyed.execute("DELETE FROM r WHERE _key IN ('k1', 'k2')") == 2
    assert [r["_key"] for r in rows(keyed, "SELECT _key FROM r")] == ["k0", "k4", "k5", "k6", "k7"]
    assert keyed.get("s/k1") is not None


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "open_paged", "open_read_only"])
def test_every_open_of_a_checkpoint_gives_the_scan_order(tmp_path, opener):
    with DB(str(tmp_path)) as db:
        fill(db)
        db.compact()
        db.put("r/k5", json.dumps({"_collection": "r", "n": 5, "tag": "odd"}))  # after the checkpoint, in the log
    with opener(str(tmp_path)) as db:
        got = rows(db, "SELECT _key FROM r WHERE _key IN ('k5', 'k2', 'k7', 'k1', 'k2')")
        assert got == rows(db, f"SELECT _key FROM r WHERE {ors(['k1', 'k2', 'k5', 'k7'])}")
        assert [r["_key"] for r in got] == ["k1", "k7", "k2", "k5"]
