"""A long IN list is looked up by value: the answer is the one a short list gives, for every
kind of value, whether the row is scanned alone or beside other filters."""
import json

import pytest

import quendal

ROWS = {
    "i5": 5, "f5": 5.0, "big": 2**53 + 1, "big_f": float(2**53), "neg0": -0.0, "zero": 0,
    "txt": "5", "esc": "a\"b", "t": True, "f": False, "nul": None, "arr": [1, 2.0],
    "obj": {"x": 1, "y": "z"}, "frac": 0.1, "huge": 1e300,
}
# Padding values no row holds, so the list is long enough to be hashed.
PAD = [f"'pad{i}'" for i in range(20)]


@pytest.fixture(scope="module")
def db():
    d = quendal.DB()
    for k, v in ROWS.items():
        d.put(f"t/{k}", json.dumps({"_collection": "t", "v": v}))
    d.put("t/missing", json.dumps({"_collection": "t"}))
    return d


CASES = [
    ("5", {"i5", "f5"}),
    ("5.0", {"i5", "f5"}),
    ("9007199254740993", {"big"}),
    ("9007199254740992", {"big_f"}),
    ("0", {"neg0", "zero"}),
    ("'5'", {"txt"}),
    ("'a\"b'", {"esc"}),
    ("TRUE", {"t"}),
    ("FALSE", {"f"}),
    ("0.1", {"frac"}),
    ("1e300", {"huge"}),
]


@pytest.mark.parametrize("value,keys", CASES, ids=[c[0] for c in CASES])
def test_a_long_in_list_finds_what_a_short_one_does(db, value, keys):
    member = "v"
    def keys_of(values):
        return {h.slug.split("/")[1] for h in db.query(f"SELECT _key FROM t WHERE {member} IN ({', '.join(values)})")}
    assert keys_of([value]) == keys
    assert keys_of([value] + PAD) == keys
    assert keys_of(PAD + [value]) == keys
    # Beside another filter, and under NOT, the lookup answers alike.
    both = {h.slug.split("/")[1] for h in db.query(
        f"SELECT _key FROM t WHERE {member} IN ({', '.join(PAD + [value])}) AND _key != 'nope'")}
    assert both == keys
    outside = {h.slug.split("/")[1] for h in db.query(
        f"SELECT _key FROM t WHERE NOT ({member} IN ({', '.join(PAD + [value])}))")}
    assert keys.isdisjoint(outside) and len(outside) > 0


def test_a_long_bound_in_list_finds_every_kind(db):
    values = [5, "5", True, 2**53 + 1] + [f"pad{i}" for i in range(20)]
    prep = db.prepare("SELECT _key FROM t WHERE v IN (" + ", ".join(f"${i + 1}" for i in range(len(values))) + ")")
    got = {h.slug.split("/")[1] for h in db.query_prepared(prep, values)}
    assert got == {"i5", "f5", "txt", "t", "big"}
