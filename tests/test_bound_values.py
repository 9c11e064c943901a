"""Values reach the store as the caller gave them: a bound text stays a text on every
statement, a TEXT column takes any text, and a value no stored kind keeps as given is refused
with nothing stored."""
import json

import pytest

from quendal import DB

JSON_TEXTS = ['{"admin": true}', "[1, 2]", "[3]", " [] "]

INSERTS = {
    "one row": ("INSERT INTO c (_key, body) VALUES ($1, $2)", lambda v: ["k", v]),
    "two rows": ("INSERT INTO c (_key, body) VALUES ($1, $2), ('z', 'x')", lambda v: ["k", v]),
    "with _id": ("INSERT INTO c (_key, _id, body) VALUES ($1, 'c/k', $2)", lambda v: ["k", v]),
    "literal key": ("INSERT INTO c (_key, body) VALUES ('k', $1)", lambda v: [v]),
}


@pytest.fixture(params=["memory", "directory"])
def open_db(request, tmp_path):
    """A factory of the database under test; `reopen` gives the same state after a close."""
    dbs = []

    def make():
        d = DB() if request.param == "memory" else DB(str(tmp_path / "d"))
        dbs.append(d)
        return d

    def reopen(d):
        if request.param == "memory":
            return d
        d.close()
        return make()

    make.reopen = reopen
    yield make
    for d in dbs:
        d.close()


def body(db, slug="c/k"):
    return json.loads(db.get(slug))["body"]


@pytest.mark.parametrize("declared", [False, True], ids=["untyped", "TEXT"])
@pytest.mark.parametrize("road", list(INSERTS))
@pytest.mark.parametrize("text", JSON_TEXTS)
def test_a_bound_text_is_stored_as_that_text(open_db, road, text, declared):
    db = open_db()
    if declared:
        db.execute("CREATE TABLE c (_key TEXT PRIMARY KEY, _id TEXT, body TEXT)")
    sql, params = INSERTS[road]
    for _ in range(2):  # the second run binds into the text read by the first
        assert db.execute(sql, params(text)) == (2 if road == "two rows" else 1)
        assert body(db) == text
    db = open_db.reopen(db)
    assert body(db) == text
    assert [h.slug for h in db.query("SELECT _key FROM c WHERE body = $1", [text])] == ["c/k"]
    db.execute("UPDATE c SET body = $1 WHERE _key = 'k'", [text])
    assert body(db) == text


@pytest.mark.parametrize("literal, text", [("'[4]'", "[4]"), ("' {\"a\": 1} '", ' {"a": 1} ')])
@pytest.mark.parametrize("rows", [1, 2])
def test_a_text_column_takes_a_quoted_json_text_as_written(open_db, literal, text, rows):
    db = open_db()
    db.execute("CREATE TABLE c (_key TEXT PRIMARY KEY, body TEXT, note JSON)")
    values = ", ".join([f"('k', {literal}, {literal})"] + [f"('z{i}', 'x', '\"y\"')" for i in range(rows - 1)])
    assert db.execute(f"INSERT INTO c (_key, body, note) VALUES {values}") == rows
    db = open_db.reopen(db)
    doc = json.loads(db.get("c/k"))
    assert doc["body"] == text
    assert doc["note"] == json.loads(text)  # a JSON column reads the JSON


def test_an_untyped_member_written_as_a_quoted_json_literal_is_a_text(db):
    db.execute("INSERT INTO c (_key, tags) VALUES ('a', '[\"x\", 1]'), ('b', '{\"n\": 2}')")
    assert json.loads(db.get("c/a"))["tags"] == '["x", 1]'
    assert json.loads(db.get("c/b"))["tags"] == '{"n": 2}'


REFUSED = [
    (b"xyz", TypeError, r"^parameter must be str, int, float, bool, None, or list\[float\]$"),
    (bytearray(b"xy"), TypeError, r"^parameter must be str"),
    (memoryview(b"xy"), TypeError, r"^parameter must be str"),
    ((1.0, 2.0), TypeError, r"^parameter must be str"),
    # A boolean in a list would be stored as the number 1 (a vector [1.0, 2.5]).
    ([True, 2.5], TypeError, r"^parameter \$2: a boolean is not a number; a list holds numbers only$"),
    ([1.0, False], TypeError, r"^parameter \$2: a boolean is not a number"),
    (2**64, OverflowError,
     r"^parameter \$2: int is beyond the 64-bit range \(-2\^63 to 2\^64 - 1\); bind it as a float or a str$"),
    (-(2**63) - 1, OverflowError, r"^parameter \$2: int is beyond the 64-bit range"),
]


@pytest.mark.parametrize("value, kind, message", REFUSED)
@pytest.mark.parametrize("sql", [
    "INSERT INTO e (_key, v) VALUES ($1, $2)",
    "INSERT INTO e (_key, v) VALUES ($1, $2), ('z', 1)",
    "UPDATE e SET v = $2 WHERE _key = $1",
    "SELECT * FROM e WHERE _key = $1 AND v = $2",
])
def test_a_value_that_cannot_be_kept_as_given_is_refused(open_db, value, kind, message, sql):
    db = open_db()
    db.execute("INSERT INTO e (_key, v) VALUES ('a', 1)")
    with pytest.raises(kind, match=message):
        db.execute(sql, ["a", value]) if not sql.startswith("SELECT") else db.query(sql, ["a", value])
    db = open_db.reopen(db)
    assert sorted(db.all_slugs()) == ["e/a"]
    assert json.loads(db.get("e/a"))["v"] == 1
    assert db.get_vector("e/a", "v") is None


@pytest.mark.parametrize("params", [b"a", bytearray(b"Z"), memoryview(b"a")])
@pytest.mark.parametrize("road", ["query", "execute", "prepared"])
def test_bytes_as_the_whole_params_are_refused_not_read_as_their_byte_values(db, params, road):
    # b"a" was bound as [97], which this row holds.
    db.execute("INSERT INTO e (_key, n) VALUES ('a', 97)")
    with pytest.raises(TypeError, match=r"^argument 'params': bytes are not accepted as a sequence of values$"):
        if road == "query":
            db.query("SELECT _key FROM e WHERE n = $1", params)
        elif road == "execute":
            db.execute("UPDATE e SET m = $1 WHERE _key = 'a'", params)
        else:
            db.query_prepared(db.prepare("SELECT _key FROM e WHERE n = $1"), params)
    assert "m" not in json.loads(db.get("e/a"))


@pytest.mark.parametrize("value", [2**63 - 1, -(2**63)])
def test_the_64_bit_ints_at_the_edges_are_kept(db, value):
    db.execute("INSERT INTO e (_key, v) VALUES ($1, $2)", ["a", value])
    assert json.loads(db.get("e/a"))["v"] == value



class Raising:
    """A value whose own conversion raises its `error`."""

    def __init__(self):
        self.error = ValueError(f"{type(self).__name__} refused")


class RaisingIndex(Raising):
    def __index__(self):
        raise self.error


class RaisingFloat(Raising):
    def __float__(self):
        raise self.error


class RaisingRatio(Raising):
    def __float__(self):
        return 1.0

    def as_integer_ratio(self):
        raise self.error


class RaisingItem(Raising):
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


class RaisingIterator(RaisingItem):
    def __iter__(self):
        raise self.error


NUMBERS_THAT_RAISE = [RaisingIndex, RaisingFloat, RaisingRatio]
ROADS_THAT_BIND = {
    "query": lambda db, v: db.query("SELECT * FROM e WHERE v = $1", [v]),
    "prepared": lambda db, v: db.query_prepared(db.prepare("SELECT * FROM e WHERE v = $1"), [v]),
    "execute": lambda db, v: db.execute("INSERT INTO e (_key, v) VALUES ('b', $1)", [v]),
    "vector query": lambda db, v: db.query("SELECT * FROM e ORDER BY VECTOR_NEAR(w, $1) LIMIT 1", [v]),
}


@pytest.mark.parametrize("road, make", [(road, make) for road in ROADS_THAT_BIND
                                        for make in NUMBERS_THAT_RAISE + [RaisingItem, RaisingIterator]] +
                         [(road, make) for road in ("list element", "put_vector element") for make in NUMBERS_THAT_RAISE] +
                         [("put_vector", make) for make in [RaisingItem, RaisingIterator]])
def test_what_a_bound_values_own_conversion_raises_reaches_the_caller_unchanged(db, road, make):
    # It became a TypeError naming the parameter's kinds, the exception and its words lost.
    db.execute("INSERT INTO e (_key, v, w) VALUES ('a', 1, [1.0, 2.0])")
    given = make()
    with pytest.raises(ValueError) as raised:
        if road == "list element":
            db.execute("INSERT INTO e (_key, v) VALUES ('b', $1)", [[1.0, given]])
        elif road == "put_vector":
            db.put_vector("e/a", "w", given)
        elif road == "put_vector element":
            db.put_vector("e/a", "w", [1.0, given])
        else:
            ROADS_THAT_BIND[road](db, given)
    assert raised.value is given.error
    assert sorted(db.all_slugs()) == ["e/a"] and db.get_vector("e/a", "w") == [1.0, 2.0]
