"""A generated column holds what its expression gives over the row as it is stored, after the
statements that change the rows under it without writing them: CREATE TABLE over rows already
there, RENAME TO, ALTER ... TYPE and ADD COLUMN; on every open, the log's replay included."""
import json

import pytest
from quendal import DB

from helpers import open_road

ROADS = ["memory", "live", "reopen", "read_only"]


def renamed(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, h TEXT GENERATED ALWAYS AS (UPPER(_collection)))")
    db.execute("INSERT INTO t (_key, s) VALUES ('a', 'x')")
    db.execute("ALTER TABLE t RENAME TO u")
    db.execute("INSERT INTO u (_key, s) VALUES ('b', 'y')")


def created_over_rows(db):
    db.put("t/a", json.dumps({"_collection": "t", "s": "abc"}))
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, g TEXT GENERATED ALWAYS AS (UPPER(s)))")


def created_json_over_rows(db):
    db.put("t/a", json.dumps({"_collection": "t", "s": "[1, 2]"}))
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, g JSON GENERATED ALWAYS AS (s))")


def retyped_read_time(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, ts TEXT, g TEXT GENERATED ALWAYS AS (CONCAT('[', ts, ']')))")
    db.execute("INSERT INTO t (_key, ts) VALUES ('a', '2024-01-01T00:30:00+01:00')")
    db.execute("ALTER TABLE t ALTER COLUMN ts TYPE TIMESTAMPTZ")


def retyped_generated_to_json(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n TEXT, g TEXT GENERATED ALWAYS AS (CONCAT('[', n, ']')))")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', '5')")
    db.execute("ALTER TABLE t ALTER COLUMN g TYPE JSON")


def retyped_read_number(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, g TEXT GENERATED ALWAYS AS (CONCAT('[', n, ']')))")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 5)")
    db.execute("ALTER TABLE t ALTER COLUMN n TYPE REAL")


def added_over_equal_member(db):
    # A member already holding the value the column computes is the column's value.
    db.put("t/a", json.dumps({"_collection": "t", "s": "abc", "g": "ABC"}))
    db.put("t/b", json.dumps({"_collection": "t", "s": "xy"}))
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT)")
    db.execute("ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (UPPER(s))")


# (fill, table, {key: generated value held}, the WHERE that must find them all)
CASES = [
    (renamed, "u", {"a": "U", "b": "U"}, "h = 'U'"),
    (created_over_rows, "t", {"a": "ABC"}, "g = 'ABC'"),
    (created_json_over_rows, "t", {"a": [1, 2]}, "g = [1, 2]"),
    (retyped_read_time, "t", {"a": "[2023-12-31T23:30:00+00:00]"}, "g = '[2023-12-31T23:30:00+00:00]'"),
    (retyped_generated_to_json, "t", {"a": [5]}, "g = [5]"),
    (retyped_read_number, "t", {"a": "[5.0]"}, "g = '[5.0]'"),
    (added_over_equal_member, "t", {"a": "ABC", "b": "XY"}, "g IN ('ABC', 'XY')"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fill, table, held, where", CASES, ids=[c[0].__name__ for c in CASES])
def test_the_rows_hold_what_the_column_computes_after_the_statement(tmp_path, road, fill, table, held, where):
    db = open_road(road, tmp_path, fill)
    column = "h" if fill is renamed else "g"
    got = {r["_key"]: r[column] for r in (json.loads(h.payload) for h in db.query(f"SELECT _key, {column} FROM {table}"))}
    assert got == held
    found = sorted(json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM {table} WHERE {where}"))
    assert found == sorted(held)
    if road != "read_only":
        # A row read back is written back, and an unrelated write leaves the column as it is.
        for key in held:
            slug = f"t/{key}" if fill is renamed and key == "a" else f"{table}/{key}"
            db.put(slug, db.get(slug))
        db.execute(f"UPDATE {table} SET x = 1")
        again = {r["_key"]: r[column] for r in (json.loads(h.payload) for h in db.query(f"SELECT _key, {column} FROM {table}"))}
        assert again == held
    db.close()


def refused(db, sql):
    with pytest.raises(OSError) as e:
        db.execute(sql)
    return str(e.value)


@pytest.mark.parametrize("road", ["memory", "reopen"])
def test_a_member_the_row_held_before_the_column_is_not_replaced(tmp_path, road):
    def fill(db):
        db.put("t/a", json.dumps({"_collection": "t", "s": "abc", "g": "mine"}))
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT)")

    db = open_road(road, tmp_path, fill)
    words = refused(db, "ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (UPPER(s))")
    assert "the document 't/a' of 't' does not fit the declaration: it already holds a member 'g' (\"mine\"), " \
           "which the generated column 'g' would replace" in words
    assert json.loads(db.get("t/a"))["g"] == "mine"
    db.close()


def test_create_table_over_a_member_the_row_holds_is_refused_alike():
    db = DB()
    db.put("t/a", json.dumps({"_collection": "t", "s": "abc", "g": "mine"}))
    words = refused(db, "CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, g TEXT GENERATED ALWAYS AS (UPPER(s)))")
    assert "it already holds a member 'g' (\"mine\"), which the generated column 'g' would replace" in words
    assert json.loads(db.get("t/a"))["g"] == "mine"


def test_a_rename_whose_new_name_the_column_cannot_hold_is_refused_whole(tmp_path):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, j JSON GENERATED ALWAYS AS (REPLACE(_collection, 't', '1')))")
        db.execute("INSERT INTO t (_key) VALUES ('a')")
        words = refused(db, "ALTER TABLE t RENAME TO u")
        assert words.startswith("invalid value: cannot rename table 't' to 'u': under the new name the document 't/a'")
        assert "field 'j' is JSON and \"u\" is no JSON" in words
    with DB(d) as db:
        assert [json.loads(h.payload) for h in db.query("SELECT _key, _collection, j FROM t")] == \
            [{"_key": "a", "_collection": "t", "j": 1}]
