"""ILIKE folds the case of each character to one character (simple case folding) on both
sides, on every road that runs it, so `_` stands for one character of the text as written:
'İ' is one character, which no folding splits into 'i' and a combining dot, and 'ß' stays one
character, unlike 'SS'."""
import json

import pytest

from helpers import open_road

TEXTS = {
    "i1": "İ", "i2": "İstanbul", "i3": "istanbul",
    "s1": "ß", "s2": "straße", "s3": "STRASSE", "s4": "STRAẞE",
    "d1": "ǅemal", "d2": "ǆemal",
    "g1": "οδος", "g2": "ΟΔΟΣ",
    "a1": "ABC",
}

# pattern -> the keys of the texts it matches
CASES = {
    "_": {"i1", "s1"},
    "i_": set(),
    "İ": {"i1"},
    "i": set(),  # 'İ' has no one-character folding: it meets only itself
    "_stanbul": {"i2", "i3"},
    "İSTANBUL": {"i2"},
    "istanbul": {"i3"},
    "%stanbul": {"i2", "i3"},
    "SS": set(),
    "ss": set(),
    "ẞ": {"s1"},
    "STRASSE": {"s3"},
    "straße": {"s2", "s4"},
    "stra_e": {"s2", "s4"},
    "%traß%": {"s2", "s4"},
    "ǄEMAL": {"d1", "d2"},
    "ǅ%": {"d1", "d2"},
    "ΟΔΟΣ": {"g1", "g2"},
    "%ς": {"g1", "g2"},
    "οδοσ": {"g1", "g2"},
    "%δος": {"g1", "g2"},
    "a_c": {"a1"},
    "%BC": {"a1"},
}


def keys(hits):
    return {json.loads(h.payload)["k"] for h in hits}


def case(db, sql):
    return {json.loads(h.payload)["k"] for h in db.query(sql) if json.loads(h.payload)["c"]}


ROADS = {
    "plain": lambda db, p: keys(db.query(f"SELECT _key AS k FROM t WHERE s ILIKE '{p}'")),
    "not": lambda db, p: set(TEXTS) - keys(db.query(f"SELECT _key AS k FROM t WHERE NOT s ILIKE '{p}'")),
    "bound": lambda db, p: keys(db.query("SELECT _key AS k FROM t WHERE s ILIKE $1", [p])),
    "prepared": lambda db, p: keys(db.query_prepared(db.prepare("SELECT _key AS k FROM t WHERE s ILIKE $1"), [p])),
    "case": lambda db, p: case(db, f"SELECT _key AS k, CASE WHEN s ILIKE '{p}' THEN 1 ELSE 0 END AS c FROM t"),
    "match": lambda db, p: keys(db.query(f"SELECT a._key AS k FROM MATCH (a:t) WHERE a.s ILIKE '{p}'")),
    "match_bound": lambda db, p: keys(db.query("SELECT a._key AS k FROM MATCH (a:t) WHERE a.s ILIKE $1", [p])),
    "match_case": lambda db, p: case(
        db, f"SELECT a._key AS k, CASE WHEN a.s ILIKE '{p}' THEN 1 ELSE 0 END AS c FROM MATCH (a:t)"),
    "with_stage": lambda db, p: keys(db.query(
        f"SELECT a._key AS k FROM MATCH (a:t) WITH a MATCH (a) WHERE a.s ILIKE '{p}'")),
}


def table(index):
    def fill(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT)")
        if index:
            db.execute(f"CREATE INDEX ON t USING {index} (s)")
        for k, s in TEXTS.items():
            db.execute(f"INSERT INTO t (_key, s) VALUES ('{k}', '{s}')")
    return fill


@pytest.mark.parametrize("opened", ["memory", "path", "paged"])
@pytest.mark.parametrize("index", [None, "gin", "gist"], ids=["scan", "gin", "gist"])
@pytest.mark.parametrize("road", ROADS)
def test_ilike_folds_each_character_to_one(tmp_path, road, index, opened):
    db = open_road(opened, tmp_path, table(index))
    got = {p: ROADS[road](db, p) for p in CASES}
    assert {p: g for p, g in got.items() if g != CASES[p]} == {}
