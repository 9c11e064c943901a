"""A declaration that makes list members a table's vectors is logged so that every open replays
it, the rows' vectors after it, and the writes after them."""
import shutil

import pytest

from quendal import DB

# Each case: the statements before, and the one that turns the rows' lists into vectors.
CASES = [
    pytest.param(["PUT t/b"], "CREATE TABLE w (n INTEGER, e VECTOR)", id="put-then-create"),
    pytest.param(["INSERT INTO w (_key, n, e) VALUES ('a', 1, [1.0, 2.0])"],
                 "CREATE TABLE w (n INTEGER, e VECTOR)", id="insert-then-create"),
    pytest.param(["CREATE TABLE w (n INTEGER)", "INSERT INTO w (_key, n, e) VALUES ('a', 1, [1.0, 2.0])"],
                 "ALTER TABLE w ADD COLUMN e VECTOR", id="add-column"),
    pytest.param(["CREATE TABLE w (n INTEGER, e JSON)", "INSERT INTO w (_key, n, e) VALUES ('a', 1, '[1.0, 2.0]')"],
                 "ALTER TABLE w ALTER COLUMN e TYPE VECTOR", id="alter-type"),
]

OPENS = {
    "reopen": DB,
    "read_only": DB.open_read_only,
    "paged": DB.open_paged,
}


def run(db, statement):
    if statement == "PUT t/b":
        db.put("w/a", '{"_collection":"w","n":1,"e":[1.0,2.0]}')
    else:
        db.execute(statement)


def declared(db):
    return db.show("SHOW CREATE TABLE w")[0].payload


@pytest.mark.parametrize("open_name", ["live", *OPENS])
@pytest.mark.parametrize("before,ddl", CASES)
def test_vector_declaration_replays_on_every_open(tmp_path, before, ddl, open_name):
    path = str(tmp_path / "db")
    db = DB(path)
    db.put("x/first", '{"v":1}')
    db.compact()  # a snapshot, which the paged open starts from
    for s in before:
        run(db, s)
    db.execute(ddl)
    db.put("x/after", '{"v":1}')
    if open_name == "live":
        o = db
    else:
        copy = str(tmp_path / "copy")
        shutil.copytree(path, copy)  # as the directory stands with the writer open
        db.close()
        o = OPENS[open_name](copy)
    assert "e VECTOR" in declared(o)
    assert o.get_vector("w/a", "e") == [1.0, 2.0]
    assert sorted(o.all_slugs()) == ["w/a", "x/after", "x/first"]
    o.close()


@pytest.mark.parametrize("before,ddl", CASES)
def test_vector_declaration_holds_after_reopen(tmp_path, before, ddl):
    """The reopened database refuses what the declaration refuses, as the live one did."""
    path = str(tmp_path / "db")
    db = DB(path)
    for s in before:
        run(db, s)
    db.execute(ddl)
    db.close()
    db = DB(path)
    with pytest.raises(OSError):
        db.execute("UPDATE w SET n = [1.0, 2.0] WHERE _key = 'a'")
    assert db.get_vector("w/a", "e") == [1.0, 2.0]
    db.close()
