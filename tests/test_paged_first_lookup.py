"""One-row lookups answer alike on every open, the first on a fresh paged open among them: a
hash or btree match and a `_key =` read the row's own pages (its record, its slug, the
checkpoint's note of which tables keep rows under another prefix) instead of first building
the table's whole member order or reading every slug."""
import json

import pytest

from conftest import rewrite_snapshot
from helpers import OPENS, open_road, rows
from quendal import DB


def fill(db):
    db.put_many([(f"items/k{i}", json.dumps({"_collection": "items", "n": i, "h": f"h{i}"})) for i in range(50)])
    db.execute("CREATE INDEX ib ON items USING btree (n)")
    db.execute("CREATE INDEX ih ON items USING hash (h)")
    # A table one of whose rows is stored under another prefix.
    db.put("mixed/a", '{"_collection": "mixed", "n": 1}')
    db.put("elsewhere/b", '{"_collection": "mixed", "n": 2}')


LOOKUPS = [
    ("SELECT _key FROM items WHERE h = 'h7'", ["k7"]),
    ("SELECT _key FROM items WHERE n = 7", ["k7"]),
    ("SELECT _key FROM items WHERE h = 'h7' AND n = 7", ["k7"]),
    ("SELECT _key FROM items WHERE h = 'none'", []),
    ("SELECT _key FROM items WHERE h IN ('h30', 'h3', 'h12')", ["k3", "k12", "k30"]),
    ("SELECT _key FROM items WHERE _key = 'k5'", ["k5"]),
    ("SELECT _key FROM items WHERE _key = 'b'", []),
    ("SELECT _key FROM mixed WHERE _key = 'b'", ["b"]),
    ("SELECT _key FROM mixed WHERE _key = 'a'", ["a"]),
    ("SELECT _key FROM mixed WHERE n = 2", ["b"]),
]


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


REOPEN = {"reopen": DB, "path": DB, "paged": DB.open_paged, "read_only": DB.open_read_only}


def fresh_opens(road, tmp_path, older):
    """A new open of the same database at each call."""
    if road in ("memory", "live"):
        count = iter(range(1000))

        def again():
            d = tmp_path / f"o{next(count)}"
            d.mkdir()
            return open_road(road, d, fill)
        return again
    d = str(tmp_path / "db")
    with DB(d) as db:
        fill(db)
        if road != "reopen":
            db.compact()
    if older:
        # As a build that kept no note of the tables' prefixes wrote it.
        rewrite_snapshot(d, lambda root: root.pop("other_prefix_tables"))
    return lambda: REOPEN[road](d)


@pytest.mark.parametrize("road, older", [(o, False) for o in OPENS] + [(o, True) for o in ("path", "paged", "read_only")])
def test_first_one_row_lookups_answer_alike_on_every_open(tmp_path, road, older):
    open_again = fresh_opens(road, tmp_path, older)
    for sql, want in LOOKUPS:
        db = open_again()  # each lookup the first of its open
        assert keys(db, sql) == want, sql
        db.close()


@pytest.mark.parametrize("road", ["live", "path", "paged"])
def test_a_row_written_under_another_prefix_after_the_checkpoint_is_found_by_key(tmp_path, road):
    db = open_road(road, tmp_path, fill)
    assert keys(db, "SELECT _key FROM items WHERE _key = 'c'") == []
    db.put("other/c", '{"_collection": "items", "n": 99}')
    assert keys(db, "SELECT _key FROM items WHERE _key = 'c'") == ["c"]
    assert keys(db, "SELECT _key FROM items WHERE _key = 'k9'") == ["k9"]
    db.compact()
    assert keys(db, "SELECT _key FROM items WHERE _key = 'c'") == ["c"]
