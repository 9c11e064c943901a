"""Calls nested deep in a plain select list cost what their text's size does, on every plain
road (query, prepare, explain, a materialized view, its reopen and REFRESH), and an unaliased
column's name grows with the depth by the same few bytes per level."""
import json

import pytest
from quendal import DB

from helpers import hits_on_road


def concat_nest(n):
    return "UPPER(s || " * n + "s" + ")" * n


def upper_nest(n):
    return "UPPER(" * n + "s" + ")" * n


@pytest.fixture
def db():
    d = DB()
    d.put("t/a", json.dumps({"_collection": "t", "_key": "a", "s": "x"}))
    return d


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("n", [16, 64])
def test_a_deep_nesting_answers_on_every_plain_road(db, road, n):
    hits = hits_on_road(db, road, f"SELECT _key AS id, {concat_nest(n)} AS u FROM t")
    assert [json.loads(h.payload)["u"] for h in hits] == ["X" * (n + 1)]


def test_a_deep_nesting_explains_in_a_size_that_grows_linearly(db):
    sizes = [sum(len(h.payload) for h in db.explain(f"SELECT {concat_nest(n)} AS u FROM t")) for n in (16, 32, 64)]
    assert sizes[2] - sizes[1] == 2 * (sizes[1] - sizes[0])


def test_a_deep_view_reopens_and_refreshes(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as d:
        d.put("t/a", json.dumps({"_collection": "t", "_key": "a", "s": "x"}))
        d.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key AS id, {concat_nest(64)} AS u, {upper_nest(64)} FROM t")
    with DB(path) as d:
        d.put("t/b", json.dumps({"_collection": "t", "_key": "b", "s": "y"}))
        d.execute("REFRESH MATERIALIZED VIEW v")
        got = sorted(json.loads(h.payload)["u"] for h in d.query("SELECT * FROM v"))
    assert got == ["X" * 65, "Y" * 65]
    assert [sorted(json.loads(h.payload)["u"] for h in DB.open_paged(path).query("SELECT * FROM v"))] == [got]


def names(db, sql):
    return [[k for k in json.loads(h.payload) if k != "_key"] for h in db.query(sql)][0]


@pytest.mark.parametrize("nest", [upper_nest, concat_nest])
def test_an_unaliased_column_name_grows_linearly_with_depth(db, nest):
    sizes = [len(names(db, f"SELECT {nest(n)} FROM t")[0]) for n in (16, 32, 64)]
    assert sizes[2] - sizes[1] == 2 * (sizes[1] - sizes[0])
    assert sizes[2] < 64 * 64
    # The MATCH road names the same call alike, a.s for s.
    plain = names(db, f"SELECT {nest(64)} FROM t")[0]
    match = names(db, f"SELECT {nest(64).replace('s', 'a.s')} FROM MATCH (a:t)")[0]
    assert match == plain.replace("__s", "__a.s")


@pytest.mark.parametrize("expr, name", [
    ("UPPER(LOWER(s))", '__FUNC__UPPER__"__FUNC__LOWER__s"'),
    ('UPPER(LOWER("true"))', '__FUNC__UPPER__"__FUNC__LOWER__""true"""'),
    ("UPPER(s || 'a')", "__FUNC__UPPER__\"__FUNC__CONCAT__s__'a'\""),
    ("UPPER(LOWER(UPPER(s)))", '__FUNC__UPPER__"__FUNC__LOWER__"__FUNC__UPPER__s""'),
])
def test_shallow_nestings_keep_their_names(db, expr, name):
    assert names(db, f"SELECT {expr} FROM t") == [name]
