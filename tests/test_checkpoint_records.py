"""A checkpoint section the live statements could never have written fails every open naming
snapshot.json: never taken quietly, never loaded as another value."""
import json
import re
import struct
from pathlib import Path

import pytest

from quendal import DB
from conftest import drop_file_checks, rewrite_snapshot
from helpers import directory_bytes

OPENERS = {"path": DB, "paged": DB.open_paged, "read_only": DB.open_read_only}


def the_view(root):
    return next(v for v in root["view_columns"] if v["collection"] == "v")


def set_view(**members):
    return lambda root: the_view(root).update(members)


def the(root, section, collection):
    return next(x for x in root[section] if x["collection"] == collection)


def append(section, entry):
    return lambda root: root[section].append(entry(root))


def first_vector(data):
    return lambda root: root["vectors"][0].update(data=data)


# The damage, and a word the refusal names it by.
DAMAGED = {
    "view-query-unparsed": (set_view(view_query="SELEC garbage((("), "SELEC"),
    "view-query-no-id": (set_view(view_query="SELECT n FROM t"), "'id'"),
    "view-row-absent": (lambda root: the_view(root)["view_rows"].append("zzz"), '"zzz"'),
    "other-prefix-table-left-out": (lambda root: root.update(other_prefix_tables=[]), '"u"'),
    "vector-shorter": (first_vector([1.0]), "length"),
    "vector-longer": (first_vector([1.0, 2.0, 3.0, 4.0]), "length"),
    # A later put of t/77 with no vector inherited this one and ranked first.
    "vector-of-no-node": (append("vectors", lambda root: {"slug": "t/77", "field": "emb", "data": [0.0, 0.0, 1.0]}),
                          '"emb" for a slug that is no node'),
    # The later entry of each pair won: another vector, a declared column gone, a size unchecked.
    "vector-twice": (append("vectors", lambda root: dict(root["vectors"][0], data=[9.0, 9.0, 9.0])),
                     'field "emb" twice'),
    "table-twice": (append("schemas", lambda root: dict(the(root, "schemas", "w"), fields=[])), '"w" twice'),
    "view-twice": (append("view_columns", the_view), '"v" twice'),
    "data-file-twice": (append("data_files", lambda root: dict(root["data_files"][0], crc32c=1, size=5)), "twice"),
    # Each declaration is held to what CREATE TABLE holds one to. Opened, the table under the
    # empty name took w's place (w inferred, its INTEGER column taking a text), and TEXT sat over
    # rows holding numbers.
    "table-named-empty": (lambda root: the(root, "schemas", "w").update(collection=""), 'table ""'),
    "column-text-over-numbers": (lambda root: column(root, "n").update(ty="Text"), "w/1"),
    "second-primary-key": (lambda root: column(root, "s").update(is_primary_key=True), "PRIMARY KEY"),
    "column-twice": (lambda root: the(root, "schemas", "w")["fields"].append(dict(column(root, "n"))), "'n'"),
    "view-row-twice": (lambda root: the_view(root)["view_rows"].append(the_view(root)["view_rows"][0]), "twice"),
}


def column(root, name):
    return next(f for f in the(root, "schemas", "w")["fields"] if f["name"] == name)


def make(d):
    with DB(d) as db:
        db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, n INTEGER, s TEXT)")
        db.put("w/1", json.dumps({"_collection": "w", "n": 7, "s": "x"}))
        for k in range(5):
            db.put(f"t/{k}", json.dumps({"_collection": "t", "n": k}))
            db.put_vector(f"t/{k}", "emb", [float(k), 1.0, 2.0])
            db.put(f"u/{k}", json.dumps({"_collection": "u", "n": k}))
        db.put("t/a", json.dumps({"_collection": "u", "n": 100}))  # a row of u under another prefix
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t WHERE n < 3")
        db.compact()


# open_paged takes the note of other-prefix tables and a column type over rows that do not hold
# it: checking them would read every slug or every row.
READ_EVERYTHING = {"other-prefix-table-left-out", "column-text-over-numbers"}
SNAPSHOT_CASES = [(c, o) for c in DAMAGED for o in OPENERS if not (c in READ_EVERYTHING and o == "paged")]


@pytest.mark.parametrize("case, opener", SNAPSHOT_CASES, ids=[f"{c}-{o}" for c, o in SNAPSHOT_CASES])
def test_a_snapshot_section_no_checkpoint_writes_fails_every_open_naming_it(tmp_path, opener, case):
    # Each opened: REFRESH then raised on the view, a key lookup missed u's row t/a, and every
    # vector query was refused for the one vector of another length.
    d = str(tmp_path / "db")
    make(d)
    opener = OPENERS[opener]
    change, word = DAMAGED[case]
    rewrite_snapshot(d, change)
    before = directory_bytes(Path(d))
    with pytest.raises(OSError) as refused:
        opener(d)
    text = str(refused.value)
    assert re.match(rf"^quendal: `{re.escape(d)}/snapshot.json` is damaged: ", text), text[:300]
    assert word in text, text[:300]
    assert directory_bytes(Path(d)) == before


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_the_undamaged_snapshot_opens_and_answers(tmp_path, opener):
    d = str(tmp_path / "db")
    make(d)
    with opener(d) as db:
        assert [h.payload for h in db.query("SELECT n FROM u WHERE _key = 'a'")] == ['{"n":100}']
        assert [h.payload for h in db.query("SELECT COUNT(*) AS c FROM v")] == ['{"c":3}']
        assert len(db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, [1, 1, 2], 5)")) == 5


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_a_member_list_naming_a_record_past_the_end_fails_every_open(tmp_path, opener):
    # open_paged refused it; DB(path) and open_read_only answered COUNT 32 of 40 stored.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(40):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "a": i}))
        db.compact()
    drop_file_checks(d)  # as a writer whose record agrees with the damage
    members = d / "collections.bin"
    b = bytearray(members.read_bytes())
    b[60:64] = struct.pack("<I", 0xFFFFFFFF)
    members.write_bytes(bytes(b))
    # The paged open reads the list where a read needs it.
    with pytest.raises(OSError, match=r"collections\.bin: list 0 names a record twice or past the end"):
        with opener(str(d)) as db:
            db.query("SELECT COUNT(*) AS n FROM t")
