"""A list of numbers is a JSON value (its numbers as written) on every road that writes or
compares one; only a VECTOR column and the vector functions read it as a vector, and refuse a
number no 32-bit float holds. A number literal below the float range is refused as one above
it is, rather than read as 0."""
import json
from decimal import Decimal

import pytest

from helpers import OPENS, open_road
from quendal import DB
from test_bound_values import open_db  # noqa: F401  (the memory and directory opens, with reopen)

# (id, literal, the value, a list near it: what it narrowed to 32-bit floats or rounded would equal)
LISTS = [
    ("below f32", "[0.1, 1e-50]", [0.1, 1e-50], [0.1, 0]),
    ("above f32", "[1e39, -2]", [1e39, -2], [1e38, -2]),
    ("big integers", "[1, 9007199254740993]", [1, 9007199254740993], [1, 9007199254740992]),
]


def same(a, b):
    """Equal and of the same kind, element by element: 1 is not 1.0."""
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def slugs(hits):
    return sorted(h.slug for h in hits)


def match_slugs(hits):
    return sorted("z/" + json.loads(h.payload)["a._key"] for h in hits)


# Each read road: (lit, value) -> the slugs the value finds in z.v.
READS = {
    "select literal": lambda db, lit, v: slugs(db.query(f"SELECT _key FROM z WHERE v = {lit}")),
    "select bound": lambda db, lit, v: slugs(db.query("SELECT _key FROM z WHERE v = $1", [v])),
    "IN literal": lambda db, lit, v: slugs(db.query(f"SELECT _key FROM z WHERE v IN ({lit}, 'none')")),
    "prepared": lambda db, lit, v: slugs(db.query_prepared(db.prepare("SELECT _key FROM z WHERE v = $1"), [v])),
    "MATCH literal": lambda db, lit, v: match_slugs(db.query(f"SELECT a._key FROM MATCH (a:z) WHERE a.v = {lit}")),
    "MATCH bound": lambda db, lit, v: match_slugs(db.query("SELECT a._key FROM MATCH (a:z) WHERE a.v = $1", [v])),
}
# Roads that change what they find: run on the opens that write.
CHANGES = {
    "UPDATE WHERE": lambda db, lit, v: ["z/a"] * db.execute(f"UPDATE z SET seen = 1 WHERE v = {lit}"),
    "DELETE WHERE bound": lambda db, lit, v: ["z/a"] * db.execute("DELETE FROM z WHERE v = $1", [v]),
}
READ_CASES = [(road, o) for road in READS for o in OPENS] + [(road, o) for road in CHANGES for o in OPENS
                                                             if o != "read_only"]


@pytest.mark.parametrize("road, opened", READ_CASES)
@pytest.mark.parametrize("case", LISTS, ids=[c[0] for c in LISTS])
def test_a_list_finds_the_row_holding_it_as_written(tmp_path, road, opened, case):
    _, lit, value, near = case

    def fill(db):
        for key, v in [("a", value), ("near", near), ("text", "other")]:
            db.put(f"z/{key}", json.dumps({"_collection": "z", "v": v}))

    db = open_road(opened, tmp_path, fill)
    assert {**READS, **CHANGES}[road](db, lit, value) == ["z/a"]
    db.close()


# Each write road: (lit, value) writes the list under z/a's member v.
WRITES = {
    "INSERT literal": lambda db, lit, v: db.execute(f"INSERT INTO z (_key, v) VALUES ('a', {lit})"),
    "INSERT bound": lambda db, lit, v: db.execute("INSERT INTO z (_key, v) VALUES ($1, $2)", ["a", v]),
    "INSERT rows": lambda db, lit, v: db.execute(f"INSERT INTO z (_key, v) VALUES ('a', {lit}), ('b', 1)"),
    # The second run of one text takes the statement cache's road.
    "INSERT cached": lambda db, lit, v: [db.execute("INSERT INTO z (_key, v) VALUES ($1, $2)", [k, v]) for k in "pa"],
    "INSERT queued": lambda db, lit, v: [db.execute(s) for s in
                                         ["BEGIN", f"INSERT INTO z (_key, v) VALUES ('a', {lit})", "COMMIT"]],
    "UPDATE literal": lambda db, lit, v: db.execute(f"UPDATE z SET v = {lit} WHERE _key = 'a'"),
    "UPDATE bound": lambda db, lit, v: db.execute("UPDATE z SET v = $1 WHERE _key = 'a'", [v]),
    "put": lambda db, lit, v: db.put("z/a", json.dumps({"_collection": "z", "v": v})),
}


@pytest.mark.parametrize("road", list(WRITES))
@pytest.mark.parametrize("case", LISTS, ids=[c[0] for c in LISTS])
def test_a_list_is_stored_as_written_and_found_by_its_literal(open_db, road, case):
    # An undeclared member: 1e-50 and 1e39 were refused as vector components, though put
    # stored them.
    _, lit, value, _ = case
    db = open_db()
    db.put("z/a", json.dumps({"_collection": "z", "v": 0}))
    WRITES[road](db, lit, value)
    for reopened in (False, True):
        db = open_db.reopen(db) if reopened else db
        assert same(json.loads(db.get("z/a"))["v"], value)
        assert slugs(db.query(f"SELECT _key FROM z WHERE v = {lit}")) == [f"z/{k}" for k in "ap" if db.get(f"z/{k}")]


@pytest.mark.parametrize("road", [r for r in WRITES if r != "put"])
def test_a_list_no_vector_holds_is_no_vector_and_leaves_none_behind(road):
    # Written over a list that was one ([0.1, 0] narrows to what [0.1, 1e-50] would), the
    # vector goes with it: a vector search must not find a row by a list it does not hold.
    db = DB()
    db.execute("INSERT INTO z (_key, v) VALUES ('a', [0.1, 0])")
    assert db.get_vector("z/a", "v") is not None
    WRITES[road](db, "[0.1, 1e-50]", [0.1, 1e-50])
    assert db.get_vector("z/a", "v") is None
    assert db.query("SELECT _key FROM z WHERE VECTOR_NEAR(v, [0.1, 0], 5)") == []


# The vector readers: a list there is a vector, and a number no 32-bit float holds is refused.
VECTOR_READS = [
    ("VECTOR_NEAR literal", "SELECT _key FROM z WHERE VECTOR_NEAR(v, [0.1, 1e-50], 3)", None, "invalid value: "),
    ("VECTOR_NEAR bound", "SELECT _key FROM z WHERE VECTOR_NEAR(v, $1, 3)", [[0.1, 1e-50]], r"parameter \$1: "),
    ("distance literal", "SELECT VECTOR_L2(v, [1e39, 1]) AS d FROM z", None, "invalid value: "),
    ("distance bound", "SELECT _key FROM z ORDER BY VECTOR_COSINE(v, $1) DESC", [[1e39, 1.0]], r"parameter \$1: "),
    ("operator", "SELECT _key FROM z ORDER BY v <-> [0.1, 1e-50]", None, "invalid value: "),
    ("VECTOR column", "SELECT _key FROM w WHERE e = [0.1, 1e-50]", None, "invalid value: "),
    ("VECTOR column bound", "SELECT _key FROM w WHERE e = $1", [[1e39, 1.0]], "invalid value: "),
]


@pytest.mark.parametrize("sql, params, start", [c[1:] for c in VECTOR_READS], ids=[c[0] for c in VECTOR_READS])
def test_a_vector_reader_refuses_a_number_no_32_bit_float_holds(db, sql, params, start):
    db.execute("INSERT INTO z (_key, v) VALUES ('a', [0.1, 0.5])")
    db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, e VECTOR)")
    db.execute("INSERT INTO w (_key, e) VALUES ('a', [0.1, 0.5])")
    with pytest.raises(OSError, match=f"^{start}vector component .* does not fit a 32-bit float"):
        db.query(sql) if params is None else db.query(sql, params)


# A number literal beyond the float range either side, on every road that reads one.
OUT_OF_RANGE = {
    "WHERE": "SELECT _key FROM z WHERE n > -{x}",
    "WHERE =": "SELECT _key FROM z WHERE n = {x}",
    "IN": "SELECT _key FROM z WHERE n IN (1, {x})",
    "BETWEEN": "SELECT _key FROM z WHERE n BETWEEN -{x} AND 5",
    "select list": "SELECT CONCAT(s, {x}) AS c FROM z",
    "list": "SELECT _key FROM z WHERE v = [1, {x}]",
    "vector": "SELECT _key FROM z WHERE VECTOR_NEAR(v, [1, {x}], 2)",
    "MATCH": "SELECT a._key FROM MATCH (a:z) WHERE a.n = {x}",
    "INSERT": "INSERT INTO z (_key, n) VALUES ('b', {x})",
    "SET": "UPDATE z SET n = {x}",
    "DELETE": "DELETE FROM z WHERE n < {x}",
}
WORDS = {
    "1e-400": r"^invalid number: `-?1e-400` is held exactly by no float or 64-bit integer \(it would read as 0\)",
    "1e400": r"^invalid number: `-?1e400` is beyond the range of a 64-bit float$",
}


@pytest.mark.parametrize("x", list(WORDS))
@pytest.mark.parametrize("road", list(OUT_OF_RANGE))
def test_a_number_literal_beyond_the_float_range_is_refused_everywhere(db, road, x):
    # 1e-400 read as 0: `n > -1e-400` dropped the row holding 0 and `n = 1e-400` found it.
    db.put("z/a", json.dumps({"_collection": "z", "n": 0, "s": "t", "v": [1, 0]}))
    before = db.get("z/a")
    sql = OUT_OF_RANGE[road].format(x=x)
    run = db.execute if sql.split()[0] in ("INSERT", "UPDATE", "DELETE") else db.query
    with pytest.raises(OSError, match=WORDS[x]):
        run(sql)
    with pytest.raises(OSError, match=WORDS[x]):
        db.prepare(sql)
    assert db.get("z/a") == before and db.get("z/b") is None


def test_a_literal_below_the_float_range_is_refused_in_the_words_of_its_bound_form(db):
    db.put("z/a", json.dumps({"_collection": "z", "n": 0}))
    words = "is held exactly by no float or 64-bit integer"
    with pytest.raises(TypeError, match=rf"^parameter \$1: Decimal\('-1E-400'\) {words}"):
        db.query("SELECT _key FROM z WHERE n > $1", [Decimal("-1e-400")])
    with pytest.raises(OSError, match=f"^invalid number: `-1e-400` {words}"):
        db.query("SELECT _key FROM z WHERE n > -1e-400")


@pytest.mark.parametrize("lit, want", [("0e-400", 0.0), ("-0.0", -0.0), ("5e-324", 5e-324), ("1e-310", 1e-310),
                                       ("1.7976931348623157e308", 1.7976931348623157e308)])
def test_a_number_literal_a_float_holds_still_reads(db, lit, want):
    db.execute(f"INSERT INTO z (_key, n) VALUES ('a', {lit})")
    assert same(json.loads(db.get("z/a"))["n"], want)
    assert slugs(db.query(f"SELECT _key FROM z WHERE n = {lit}")) == ["z/a"]
