"""A member a document lacks shows the same way on every road that makes rows: its column is
left out of the row, where a member holding null shows as null. DISTINCT keeps the two apart
and GROUP BY puts them in one group shown as null, on every road and every open."""
import json

import pytest

from helpers import open_road
from quendal import DB

OPENS = ["memory", "live", "reopen", "path", "paged", "read_only"]


def fill(db):
    """t/a {x: null}, t/b {}, t/c {x: 3}, each -[in]-> hub/h; views of them over MATCH."""
    db.put("hub/h", json.dumps({"_collection": "hub"}))
    for k, doc in [("a", {"x": None}), ("b", {}), ("c", {"x": 3})]:
        db.put(f"t/{k}", json.dumps({"_collection": "t", **doc}))
        db.link(f"t/{k}", "hub/h", "in")
    db.execute("CREATE MATERIALIZED VIEW mv AS SELECT b._key AS id, b.x AS x FROM MATCH (b:t)")
    db.execute("CREATE MATERIALIZED VIEW mvh AS SELECT b._key AS id, b.x AS x FROM MATCH (b:t)-[:in]->(h:hub)")


def opened(open_, tmp_path):
    if open_ == "live":  # written and read by one DB(path), nothing replayed
        db = DB(str(tmp_path / "db"))
        fill(db)
        return db
    return open_road(open_, tmp_path, fill)


def plain(col, source):
    return (f"SELECT {col} FROM {source}", f"SELECT DISTINCT {col} FROM {source}",
            f"SELECT {col}, COUNT(*) AS n FROM {source} GROUP BY {col}")


def match(col, tail, group=True):
    return (f"SELECT {col} FROM MATCH {tail}", f"SELECT DISTINCT {col} FROM MATCH {tail}",
            f"SELECT {col}, COUNT(*) AS n FROM MATCH {tail} GROUP BY {col}" if group else None)


SHORTEST = [f"SELECT a.x FROM MATCH SHORTEST (a:t)-[r*]->(h:hub) WHERE a._key = '{k}' AND h._key = 'h'"
            for k in "abc"]
UNION = "SELECT b.x FROM MATCH (b:t) UNION SELECT b.x FROM MATCH (b:t)-[:in]->(h:hub)"

# road: (how it runs, the column, rows, DISTINCT, GROUP BY x with COUNT(*)); None where the
# road takes no such question (a join neither DISTINCT nor aggregates).
ROADS = {
    "plain": ("query", "x", *plain("x", "t")),
    "prepared": ("prepared", "x", *plain("x", "t")),
    "match": ("query", "b.x", *match("b.x", "(b:t)")),
    "match hop": ("query", "b.x", *match("b.x", "(b:t)-[:in]->(h:hub)")),
    "match prepared": ("prepared", "b.x", *match("b.x", "(b:t)-[:in]->(h:hub)")),
    "with stage": ("query", "b.x", *match("b.x", "(b:t) WITH b MATCH (b)-[:in]->(h)")),
    "with column": ("query", "x", *match("x", "(b:t) WITH b.x AS x MATCH (h:hub)", group=False)),
    "with group": ("query", "x", None, None,
                   "SELECT x, n FROM MATCH (b:t) WITH b.x AS x, COUNT(*) AS n MATCH (h:hub)"),
    "join match first": ("query", "b.x", "SELECT b.x FROM MATCH (b:t), hub AS h", None, None),
    "join match second": ("query", "b.x", "SELECT b.x FROM hub AS h, MATCH (b:t)", None, None),
    "shortest": ("query", "a.x", SHORTEST, None, None),
    "union": ("query", "b.x", None, UNION, None),
    "view over match": ("query", "x", *plain("x", "mv")),
    "view over a hop": ("query", "x", *plain("x", "mvh")),
}


def run(db, how, sql):
    """The rows of one question as sorted JSON texts (the order is not what is asked)."""
    got = []
    for text in sql if isinstance(sql, list) else [sql]:
        hits = db.query_prepared(db.prepare(text), []) if how == "prepared" else db.query(text)
        got += [h.payload for h in hits]
    return sorted(json.dumps(json.loads(p), sort_keys=True) for p in got)


def texts(objs):
    return sorted(json.dumps(o, sort_keys=True) for o in objs)


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("road", ROADS)
def test_a_missing_member_is_left_out_and_kept_apart_from_null(tmp_path, road, open_):
    how, col, rows_sql, distinct_sql, group_sql = ROADS[road]
    db = opened(open_, tmp_path)
    try:
        if rows_sql:
            assert run(db, how, rows_sql) == texts([{col: None}, {}, {col: 3}])
        if distinct_sql:
            assert run(db, how, distinct_sql) == texts([{col: None}, {}, {col: 3}])
        if group_sql:
            assert run(db, how, group_sql) == texts([{col: None, "n": 2}, {col: 3, "n": 1}])
    finally:
        db.close()
