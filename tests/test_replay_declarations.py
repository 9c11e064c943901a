"""A logged table declaration or ALTER ... TYPE passes the check of its statement at replay, the
rows already there included: what CREATE TABLE or ALTER refuses, no open takes from the log."""
import json

import pytest

from quendal import DB
from helpers import rows, show_rows
from test_replay_checks import assert_every_open_refuses, binary_record, frame, json_record


def column(name, ty="Text", primary=False, time=False):
    return {"name": name, "ty": ty, "is_primary_key": primary, "is_timestamptz": False, "default_now": time,
            "default_uuid4": False, "default_uuid5": None, "generated": None}


def table(name, *columns, key="Text"):
    fields = [column("_key", key, primary=True), *columns,
              column("_created_unix", "Integer", time=True), column("_updated_unix", "Integer", time=True)]
    schema = {"collection": name, "fields": fields,
              "indexes": {"hash": ["_key"], "range": [], "fulltext": [], "bm25": [], "spatial": []}}
    return ("create_table", name, json.dumps(schema, separators=(",", ":")))


# The record, a word its refusal holds, and the statement that refuses it live.
REFUSED = {
    "column-twice": (table("c", column("a"), column("a")), "already exists", "CREATE TABLE c (a TEXT, a TEXT)"),
    "integer-key": (table("c", key="Integer"), "TEXT", "CREATE TABLE c (_key INTEGER)"),
    "primary-key-a": (table("c", column("a", primary=True)), "PRIMARY KEY", "CREATE TABLE c (a TEXT PRIMARY KEY)"),
    "empty-name": (table(""), "empty", 'CREATE TABLE "" (a TEXT)'),
    "long-name": (table("x" * 70000), "65535", f'CREATE TABLE {"x" * 70000} (a TEXT)'),
    "slash-name": (table("a/b"), "/", 'CREATE TABLE "a/b" (a TEXT)'),
    "declared-again": (table("n", column("v", "Integer")), "already exists", "CREATE TABLE n (v INTEGER)"),
    "rows-do-not-fit": (table("c", column("a", "Integer")), "c/1", "CREATE TABLE c (a INTEGER)"),
    "alter-over-rows": (("alter_table", "n", json.dumps({"op": "alter_column_type", "name": "t", "ty": "Integer"})),
                        "n/1", "ALTER TABLE n ALTER COLUMN t TYPE INTEGER"),
}


def fill(db):
    db.execute("CREATE TABLE n (_key TEXT PRIMARY KEY, v INTEGER, t TEXT)")
    db.put("n/1", '{"_collection":"n","v":1,"t":"x"}')
    db.put("c/1", '{"_collection":"c","a":"text"}')


@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_the_statement_refuses_each_record(tmp_path, case):
    record, word, sql = REFUSED[case]
    with DB(str(tmp_path / "db")) as db:
        fill(db)
        with pytest.raises((OSError, ValueError)):
            db.execute(sql)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "paged", "read_only"])
@pytest.mark.parametrize("form", ["binary", "json"])
@pytest.mark.parametrize("case", REFUSED, ids=list(REFUSED))
def test_a_logged_declaration_its_statement_refuses_fails_every_open_naming_it(tmp_path, opener, form, case):
    record, word, sql = REFUSED[case]
    d = tmp_path / "db"
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        fill(db)
    assert_every_open_refuses(opener, d, form, record, word)


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "paged", "read_only"])
def test_a_logged_declaration_its_statement_takes_opens(tmp_path, opener):
    # Over a collection CREATE INDEX declared without columns, and over rows that fit.
    d = tmp_path / "db"
    with DB(str(d)) as db:
        fill(db)
        db.execute("CREATE INDEX ON c USING btree (a)")
        db.put("m/1", '{"_collection":"m","a":5}')
        db.execute("CREATE TABLE m (a INTEGER)")
        db.execute("CREATE TABLE c (a TEXT)")
        db.execute("ALTER TABLE n ALTER COLUMN v TYPE REAL")
    with opener(str(d)) as db:
        assert {r["field"]: r["type"] for r in show_rows(db, "SHOW n")}["v"] == "REAL"
        assert {r["field"]: r["type"] for r in show_rows(db, "SHOW m")}["a"] == "INTEGER"


def older_build_log(d, form):
    """A log as an older build wrote it: a table whose generated column reads _id, a row INSERT
    filled through _id and one put filled without it, both acknowledged."""
    with DB(str(d)) as db:
        if form == "json":
            db.execute("SET WAL_FORMAT = json")
        db.put("n/1", '{"_collection":"n","v":1}')
    over_id = dict(column("a"), generated={"Upper": {"Field": "_id"}})
    encode = binary_record if form == "binary" else json_record
    records = [table("t", over_id, column("s"))]
    for key, a in (("x", "T/X"), ("y", None)):
        payload = {"_collection": "t", "_id": f"t/{key}", "_key": key, "a": a, "s": "q", "_updated_unix": 1,
                   "_created_unix": 1}
        records.append(("put", f"t/{key}", json.dumps(payload, separators=(",", ":"))))
    log = d / "wal.log"
    log.write_bytes(log.read_bytes() + b"".join(frame(encode(*r)) for r in records))


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only], ids=["DB", "paged", "read_only"])
@pytest.mark.parametrize("compacted", [False, True], ids=["replayed", "compacted"])
@pytest.mark.parametrize("form", ["binary", "json"])
def test_an_older_build_log_with_a_generated_column_over_id_opens_as_logged(tmp_path, opener, compacted, form):
    d = tmp_path / "db"
    older_build_log(d, form)
    if compacted:
        with DB(str(d)) as db:
            db.compact()
    with opener(str(d)) as db:
        assert rows(db, "SELECT _key, a, s FROM t ORDER BY _key") == [{"_key": "x", "a": "T/X", "s": "q"},
                                                                      {"_key": "y", "a": None, "s": "q"}]
