"""A name the user writes is that member, also when it is spelled like the query engine's
own column encodings (`__FUNC__UPPER__name`, `__AGG__SUM__n`, `__JP_TEXT__meta__c`, ...):
on every read road it reads the member, never the function, aggregate or path it spells."""
import json

import pytest

from quendal import DB

DOCS = {
    "m/1": {"name": "ann", "n": 3, "meta": {"c": 1}, "geo": [13.4, 52.5],
            "__FUNC__UPPER__name": "zzz", "__AGG__SUM__n": "agg", "__JP_TEXT__meta__c": "jp",
            "__JP_OBJ__meta__c": "obj", "__CASE__x": "case", "__ST_AsGeoJSON__geo": "gj",
            "__ST_Centroid__geo": "cen", "__AS__u": "as"},
    "m/2": {"name": "bob", "n": 4, "meta": {"c": 2},
            "__FUNC__UPPER__name": "aaa", "__AGG__SUM__n": "bgg", "__JP_TEXT__meta__c": "kp",
            "__JP_OBJ__meta__c": "pbj", "__CASE__x": "dase", "__ST_AsGeoJSON__geo": "hj",
            "__ST_Centroid__geo": "den", "__AS__u": "bs"},
}
NAMES = ["__FUNC__UPPER__name", "__AGG__SUM__n", "__JP_TEXT__meta__c", "__JP_OBJ__meta__c", "__CASE__x",
         "__ST_AsGeoJSON__geo", "__ST_Centroid__geo", "__AS__u"]


def load(db):
    for slug, doc in DOCS.items():
        db.put(slug, json.dumps({"_collection": "m", **doc}))


@pytest.fixture
def db():
    d = DB()
    load(d)
    yield d
    d.close()


def payloads(hits):
    return [json.loads(h.payload) if h.payload else None for h in hits]


def keys(hits):
    return sorted(json.loads(h.payload)["_key"] for h in hits)


def one(db, name):
    """The value m/1 holds under `name`, and a query that selects the row holding it."""
    return DOCS["m/1"][name]


# Each road: (db, name, value of m/1) -> the keys of the rows it gives or touches.
def plain_where(db, n, v):
    return keys(db.query(f"SELECT _key FROM m WHERE {n} = '{v}'"))


def indexed_where(db, n, v):
    db.execute(f"CREATE INDEX ON m USING hash ({n})")
    return keys(db.query(f"SELECT _key FROM m WHERE {n} = '{v}'"))


def btree_where(db, n, v):
    db.execute(f"CREATE INDEX ON m USING btree ({n})")
    return keys(db.query(f"SELECT _key FROM m WHERE {n} >= '{v}' AND {n} <= '{v}'"))


def bound_where(db, n, v):
    return keys(db.query(f"SELECT _key FROM m WHERE {n} = $1", [v]))


def prepared_where(db, n, v):
    stmt = db.prepare(f"SELECT _key FROM m WHERE {n} = $1")
    db.query_prepared(stmt, [v])
    return keys(db.query_prepared(stmt, [v]))


def in_list(db, n, v):
    return keys(db.query(f"SELECT _key FROM m WHERE {n} IN ('{v}', 'none')"))


def like(db, n, v):
    return keys(db.query(f"SELECT _key FROM m WHERE {n} LIKE '{v}'"))


def or_where(db, n, v):
    return keys(db.query(f"SELECT _key FROM m WHERE {n} = '{v}' OR n = 99"))


def not_where(db, n, v):
    return sorted({s.split("/")[1] for s in DOCS} - set(keys(db.query(f"SELECT _key FROM m WHERE NOT {n} = '{v}'"))))


def delete_where(db, n, v):
    assert db.execute(f"DELETE FROM m WHERE {n} = '{v}'") == 1
    return sorted(s.split("/")[1] for s in set(DOCS) if db.get(s) is None)


def update_where(db, n, v):
    assert db.execute(f"UPDATE m SET touched = 1 WHERE {n} = '{v}'") == 1
    return sorted(s.split("/")[1] for s in DOCS if "touched" in json.loads(db.get(s)))


def view(db, n, v):
    db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key AS id, {n} FROM m WHERE {n} = '{v}'")
    rows = [json.loads(h.payload) for h in db.query("SELECT * FROM v")]
    assert [r[n] for r in rows] == [v]
    return sorted(r["id"] for r in rows)


def match_where(db, n, v):
    return sorted(r["a._key"] for r in payloads(db.query(f"SELECT a._key FROM MATCH (a:m) WHERE a.{n} = '{v}'")))


def match_union(db, n, v):
    q = f"SELECT a._key FROM MATCH (a:m) WHERE a.{n} = '{v}'"
    return sorted(r["a._key"] for r in payloads(db.query(f"{q} UNION {q}")))


def join(db, n, v):
    q = f"SELECT x._key FROM m AS x, MATCH (a:m) WHERE x.{n} = '{v}' AND a._key = '2'"
    return sorted(r["x._key"] for r in payloads(db.query(q)))


def with_stage(db, n, v):
    q = f"SELECT b._key FROM MATCH (a:m) WHERE a.{n} = '{v}' WITH a.{n} AS u MATCH (b:m) WHERE b.{n} = u"
    return sorted(r["b._key"] for r in payloads(db.query(q)))


def case_when(db, n, v):
    rows = payloads(db.query(f"SELECT _key, CASE WHEN {n} = '{v}' THEN 'y' ELSE 'n' END AS c FROM m"))
    return sorted(r["_key"] for r in rows if r["c"] == "y")


ROADS = [plain_where, indexed_where, btree_where, bound_where, prepared_where, in_list, like, or_where, not_where,
         delete_where, update_where, view, match_where, match_union, join, with_stage, case_when]


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__ for r in ROADS])
@pytest.mark.parametrize("name", NAMES)
def test_a_condition_on_a_marker_spelled_name_reads_the_member(db, name, road):
    assert road(db, name, one(db, name)) == ["1"]


@pytest.mark.parametrize("name", NAMES)
def test_a_marker_spelled_name_selects_the_member(db, name):
    want = [{name: DOCS[s][name]} for s in sorted(DOCS)]
    assert payloads(db.query(f"SELECT {name} FROM m ORDER BY _key")) == want
    assert payloads(db.query(f"SELECT {name} AS x FROM m ORDER BY _key")) == [{"x": w[name]} for w in want]
    assert payloads(db.query(f"SELECT DISTINCT {name} FROM m ORDER BY {name}")) == sorted(want, key=lambda r: r[name])
    assert payloads(db.query(f"SELECT a.{name} FROM MATCH (a:m) ORDER BY a._key")) == \
        [{f"a.{name}": w[name]} for w in want]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("desc", [False, True], ids=["ASC", "DESC"])
def test_order_and_group_by_a_marker_spelled_name_read_the_member(db, name, desc):
    order = sorted(DOCS, key=lambda s: DOCS[s][name], reverse=desc)
    direction = "DESC" if desc else "ASC"
    assert [h.slug for h in db.query(f"SELECT _key FROM m ORDER BY {name} {direction}")] == order
    assert [h.slug for h in db.query(f"SELECT _key FROM m ORDER BY {name} {direction}, name")] == order
    grouped = payloads(db.query(f"SELECT {name}, COUNT(*) FROM m GROUP BY {name} ORDER BY {name} {direction}"))
    assert grouped == [{name: DOCS[s][name], "count": 1} for s in order]
    assert payloads(db.query(f"SELECT MAX({name}) AS top FROM m")) == [{"top": max(d[name] for d in DOCS.values())}]
    first = DOCS["m/1"][name]
    having = f"SELECT {name}, COUNT(*) FROM m GROUP BY {name} HAVING {name} = '{first}'"
    assert payloads(db.query(having)) == [{name: first, "count": 1}]


def test_the_case_of_the_issue():
    db = DB()
    db.put("m/1", '{"_collection":"m","name":"ann","__FUNC__UPPER__name":"zzz"}')
    assert payloads(db.query("SELECT __FUNC__UPPER__name FROM m")) == [{"__FUNC__UPPER__name": "zzz"}]
    assert [h.slug for h in db.query("SELECT _key FROM m WHERE __FUNC__UPPER__name = 'zzz'")] == ["m/1"]
    assert db.execute("DELETE FROM m WHERE __FUNC__UPPER__name = 'ANN'") == 0
    assert db.get("m/1") is not None
    # The function itself still reads as one, under its documented column name.
    assert payloads(db.query("SELECT UPPER(name) FROM m")) == [{"__FUNC__UPPER__name": "ANN"}]


def test_explain_shows_the_name_as_written(db):
    details = " ".join(json.loads(h.payload)["detail"] for h in db.explain(
        "SELECT __FUNC__UPPER__name FROM m WHERE __FUNC__UPPER__name = 'zzz' ORDER BY __FUNC__UPPER__name"))
    assert "__FUNC__UPPER__name = \"zzz\"" in details
    assert "\x03" not in details


def test_a_marker_spelled_name_survives_a_reopen(tmp_path):
    db = DB(str(tmp_path / "d"))
    load(db)
    db.execute("UPDATE m SET touched = 1 WHERE __FUNC__UPPER__name = 'zzz'")
    db.close()
    db = DB(str(tmp_path / "d"))
    assert [h.slug for h in db.query("SELECT _key FROM m WHERE touched = 1")] == ["m/1"]
    assert [h.slug for h in db.query("SELECT _key FROM m WHERE __FUNC__UPPER__name = 'zzz'")] == ["m/1"]
    db.close()


@pytest.mark.parametrize("alias", ["x\x01n", "\x01", "a\x01__FUNC__UPPER__name"])
def test_an_alias_holding_the_separator_byte_is_refused(db, alias):
    quoted = alias.replace('"', '""')
    with pytest.raises(OSError, match="holds the byte 0x01"):
        db.query(f'SELECT name AS "{quoted}" FROM m')


@pytest.mark.parametrize("alias", ["__FUNC__UPPER__name", "__AGG__SUM__n", "x\x02y", "\x03z", "a b"])
def test_an_alias_holds_any_other_text(db, alias):
    quoted = alias.replace('"', '""')
    assert payloads(db.query(f'SELECT name AS "{quoted}" FROM m ORDER BY _key')) == [{alias: "ann"}, {alias: "bob"}]


@pytest.mark.parametrize("name", ["__AGG__SUM__n", "__FUNC__ABS__n", "__JP_OBJ__meta__c"])
def test_arithmetic_and_ranges_on_a_marker_spelled_name_read_the_member(name):
    db = DB()
    for key, v in [("1", 10), ("2", 1)]:
        db.put(f"m/{key}", json.dumps({"_collection": "m", "n": -100 * v, "meta": {"c": -v}, name: v}))
    assert [h.slug for h in db.query(f"SELECT _key FROM m ORDER BY {name} + 1")] == ["m/2", "m/1"]
    assert [h.slug for h in db.query(f"SELECT _key FROM m ORDER BY {name} * -1")] == ["m/1", "m/2"]
    assert [h.slug for h in db.query(f"SELECT _key FROM m WHERE {name} > 5")] == ["m/1"]
    assert [h.slug for h in db.query(f"SELECT _key FROM m WHERE {name} BETWEEN 5 AND 20")] == ["m/1"]
    assert payloads(db.query(f"SELECT SUM({name}) AS s FROM m")) == [{"s": 11}]


@pytest.mark.parametrize("sql, want", [
    ("SELECT _key FROM t WHERE __FUNC__x = '2024-01-01T01:00:00+01:00'", ["a"]),
    ("SELECT _key FROM t WHERE __FUNC__x > '2024-01-01T00:30:00+01:00'", ["a"]),
    ("SELECT a._key AS _key FROM MATCH (a:t) WHERE a.__FUNC__x = '2024-01-01T01:00:00+01:00'", ["a"]),
])
def test_a_declared_column_spelled_like_a_marker_compares_by_its_kind(sql, want):
    # The plain road looked the escaped name up among the columns and compared the text.
    db = DB()
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, __FUNC__x TIMESTAMPTZ, __AGG__n TEXT)")
    db.execute("INSERT INTO t (_key, __FUNC__x, __AGG__n) VALUES ('a', '2024-01-01T00:00:00Z', '1')")
    assert keys(db.query(sql)) == want
    with pytest.raises(OSError, match="column '__AGG__n' is TEXT"):
        db.query("SELECT SUM(__AGG__n) AS s FROM t")
