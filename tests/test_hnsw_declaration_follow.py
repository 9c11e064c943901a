"""An hnsw graph lives while some table declares it: once the declaration goes (DROP TABLE,
RENAME COLUMN, an undone transaction), VECTOR_NEAR finds the vectors written after, on the
live database as on every open of its log."""
import pytest

from quendal import DB


def drop_table(db):
    db.execute("INSERT INTO t (_key, e) VALUES ('b', [1.0, 2.0])")
    db.execute("CREATE INDEX ON u USING hnsw (e)")
    db.execute("DROP TABLE u")


def rename_column(db):
    db.execute("CREATE INDEX ON u USING hnsw (e)")
    db.execute("INSERT INTO t (_key, e) VALUES ('b', [1.0, 2.0])")
    db.execute("ALTER TABLE u RENAME COLUMN e TO f")


def refused_commit(db):
    db.execute("INSERT INTO t (_key, e) VALUES ('b', [1.0, 2.0])")
    db.execute("BEGIN")
    db.execute("CREATE INDEX ON t USING hnsw (e)")
    db.execute("INSERT INTO t (_key, n) VALUES ('x', 1)")
    db.execute("DROP TABLE nowhere")  # no such table: refused at COMMIT
    with pytest.raises(OSError):
        db.execute("COMMIT")


def written_after(db):
    db.execute("INSERT INTO t (_key, e) VALUES ('d', [5.0, 1.0]), ('f', [1.0, 2.0])")
    db.put("t/g", '{"_collection":"t"}')
    db.put_vector("t/g", "e", [1.0, 2.5])


def near(db):
    return sorted(h.slug for h in db.query("SELECT _key FROM t WHERE VECTOR_NEAR(e, [1.0, 2.0], 3)"))


OPENS = {
    "memory": None,
    "live": None,
    "reopen": DB,
    "read_only": DB.open_read_only,
    "paged": DB.open_paged,
}


@pytest.mark.parametrize("open_name", list(OPENS))
@pytest.mark.parametrize("undeclare", [drop_table, rename_column, refused_commit])
def test_vector_near_after_hnsw_declaration_goes(tmp_path, undeclare, open_name):
    path = str(tmp_path / "db")
    db = DB() if open_name == "memory" else DB(path)
    if open_name != "memory":
        db.put("x/first", '{"v":1}')
        db.compact()  # a snapshot, which the paged open starts from; the rest is replayed
    undeclare(db)
    written_after(db)
    if open_name not in ("memory", "live"):
        db.close()
        db = OPENS[open_name](path)
    assert near(db) == ["t/b", "t/f", "t/g"]
    db.close()
