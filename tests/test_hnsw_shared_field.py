"""Two tables with hnsw indexes on a field of the same name: whatever one table's index goes
through (DROP INDEX, DROP TABLE, RENAME TO, a refused COMMIT, CREATE INDEX elsewhere), VECTOR_NEAR
and ORDER BY <=> LIMIT on either table give the exact nearest rows, live as after a reopen."""
import json
import math

import pytest

from quendal import DB

Q = [1.0, 2.0]


REFUSED = "DROP TABLE nowhere"  # no such table: COMMIT refused, all undone
U_ROWS = "INSERT INTO u (_key, g) VALUES ('c', [1.0, 0.5]), ('g', [0.0, 0.5]), ('e', [2.0, 2.0])"
U_LATER = "INSERT INTO u (_key, g) VALUES ('f', [2.0, 5.0]), ('y', [1.0, 2.1])"
IDX_U, IDX_T = "CREATE INDEX ON u USING hnsw (g)", "CREATE INDEX ON t USING hnsw (g)"
DROP_U, DROP_T = "DROP INDEX ON u USING hnsw (g)", "DROP INDEX ON t USING hnsw (g)"

# Each path runs its statements in order; a list inside is a transaction whose COMMIT is refused.
PATHS = {
    "drop_index_other_keeps": [IDX_U, U_ROWS, IDX_T, DROP_U, U_LATER],
    "drop_index_then_order_by": [
        IDX_T, IDX_U, "INSERT INTO t (_key, g) VALUES ('e', [2.0, 2.0])", DROP_T,
        "INSERT INTO t (_key, g) VALUES ('a', [1.0, 2.0]), ('f', [3.5, 2.0]), ('k', [-1.0, 1.0])",
        "UPDATE t SET g = [0.0, 5.0] WHERE _key = 'a'", "UPDATE t SET g = [1.0, 2.0] WHERE _key = 'a'"],
    "refused_drop_index_then_drop_table": [
        IDX_U, IDX_T, "INSERT INTO t (_key, g) VALUES ('h', [1.0, 2.0])",
        "INSERT INTO u (_key, g) VALUES ('d', [-1.0, 1.0]), ('b', [3.0, 0.5])", [DROP_U, REFUSED],
        "INSERT INTO u (_key, g) VALUES ('c', [1.0, 5.0]), ('a', [-1.0, 1.5])", "DROP TABLE t"],
    "rename_other_table": [IDX_U, U_ROWS, IDX_T, DROP_U, "ALTER TABLE t RENAME TO w", U_LATER],
    "index_on_a_third_table": [IDX_U, U_ROWS, DROP_U, "CREATE INDEX ON w USING hnsw (g)", U_LATER],
    "refused_drop_table": [IDX_U, U_ROWS, IDX_T, [DROP_T, "DROP TABLE u", REFUSED], U_LATER],
    "refused_drop_column": [IDX_U, U_ROWS, IDX_T, ["ALTER TABLE u ADD COLUMN q TEXT", "ALTER TABLE u DROP COLUMN g", REFUSED],
                            U_LATER],
    "drop_table_other_keeps": [IDX_U, U_ROWS, IDX_T, "INSERT INTO t (_key, g) VALUES ('h', [1.0, 2.0])",
                               DROP_U, "DROP TABLE t", U_LATER],
}


def run(db, statements):
    for s in statements:
        if isinstance(s, str):
            db.execute(s)
            continue
        db.execute("BEGIN")
        for inner in s:
            db.execute(inner)
        with pytest.raises(OSError):
            db.execute("COMMIT")


def exact(db, table, k):
    def dist(g):
        return 1 - sum(a * b for a, b in zip(g, Q)) / (math.hypot(*g) * math.hypot(*Q))
    rows = [(dist(r["g"]), h.slug) for h in db.query(f"SELECT g FROM {table}")
            for r in [json.loads(h.payload)] if r.get("g")]
    return [slug for _, slug in sorted(rows)[:k]]


def answers(db, table):
    k = len(exact(db, table, 100))
    return {
        "near": [h.slug for h in db.query(f"SELECT _key FROM {table} WHERE VECTOR_NEAR(g, {Q}, {k})")],
        "order": [h.slug for h in db.query(f"SELECT _key FROM {table} ORDER BY g <=> {Q} LIMIT 2")],
    }


@pytest.mark.parametrize("open_name", ["memory", "live", "reopen"])
@pytest.mark.parametrize("path", list(PATHS))
def test_nearest_rows_of_tables_sharing_an_hnsw_field(tmp_path, path, open_name):
    file = str(tmp_path / "db")
    db = DB() if open_name == "memory" else DB(file)
    run(db, PATHS[path])
    if open_name == "reopen":
        db.close()
        db = DB(file)
    for table in ("u", "t", "w"):
        want = exact(db, table, 100)
        assert answers(db, table) == {"near": want, "order": want[:2]}, table


def test_materialized_view_keeps_the_nearest_rows():
    db = DB()
    run(db, PATHS["drop_index_other_keeps"])
    db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key AS id FROM u WHERE VECTOR_NEAR(g, {Q}, 3)")
    assert sorted(json.loads(h.payload)["id"] for h in db.query("SELECT id FROM v")) == \
        sorted(s.split("/")[1] for s in exact(db, "u", 3))
