"""A number bound from Python keeps its value on every road that binds values: a float64
array or array.array as a list's doubles, a float32 array widened exactly, an int array as
integers, a Decimal or Fraction exactly or not at all. Only a vector narrows to 32-bit floats."""
import array
import json
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from quendal import DB
from test_bound_values import open_db  # noqa: F401  (the memory and directory opens, with reopen)

F32_TENTH = float(np.float32(0.1))

# (id, value bound, value stored)
KEPT = [
    ("f64 array", lambda: np.array([0.1]), [0.1]),
    ("f64 array tiny", lambda: np.array([1e-50]), [1e-50]),
    ("f64 array beyond f32 range", lambda: np.array([1e39]), [1e39]),
    ("f64 array geo pair", lambda: np.array([13.4, 52.52]), [13.4, 52.52]),
    ("array.array d", lambda: array.array("d", [0.1, 2.5]), [0.1, 2.5]),
    ("memoryview of doubles", lambda: memoryview(array.array("d", [0.1])), [0.1]),
    ("f32 array widens exactly", lambda: np.array([0.1], dtype=np.float32), [F32_TENTH]),
    ("f16 array", lambda: np.array([0.5, 1.25], dtype=np.float16), [0.5, 1.25]),
    ("int64 array", lambda: np.array([1, 2**62 + 1], dtype=np.int64), [1, 2**62 + 1]),
    ("uint8 array", lambda: np.array([0, 255], dtype=np.uint8), [0, 255]),
    ("int32 array", lambda: np.array([-3, 7], dtype=np.int32), [-3, 7]),
    ("strided array", lambda: np.array([0.1, 9.0, 0.3, 9.0])[::2], [0.1, 0.3]),
    ("reversed array", lambda: np.array([0.1, 0.2, 0.3])[::-1], [0.3, 0.2, 0.1]),
    ("big-endian array", lambda: np.array([0.1, 2**40], dtype=">f8"), [0.1, 2.0**40]),
    ("big-endian ints", lambda: np.array([-5, 2**40], dtype=">i8"), [-5, 2**40]),
    ("0-d float array", lambda: np.array(0.1), 0.1),
    ("0-d int array", lambda: np.array(2**62 + 1), 2**62 + 1),
    ("0-d bool array", lambda: np.array(True), True),
    ("whole Decimal", lambda: Decimal("9007199254740993"), 9007199254740993),
    ("Decimal 2.0", lambda: Decimal("2.0"), 2),
    ("Decimal a double holds", lambda: Decimal("1.5"), 1.5),
    ("negative Decimal", lambda: Decimal("-0.25"), -0.25),
    ("Fraction 3/2", lambda: Fraction(3, 2), 1.5),
    ("whole Fraction", lambda: Fraction(8, 4), 2),
    ("np.float64", lambda: np.float64(0.1), 0.1),
    ("np.float32", lambda: np.float32(0.1), F32_TENTH),
    ("np.int64", lambda: np.int64(2**62 + 1), 2**62 + 1),
    ("np.uint8", lambda: np.uint8(7), 7),
    # 2^63 to 2^64 - 1 is the unsigned integer its literal reads.
    ("uint64 beyond int64", lambda: np.array([2**64 - 1], dtype=np.uint64), [2**64 - 1]),
    ("np.uint64 beyond int64", lambda: np.uint64(2**64 - 1), 2**64 - 1),
    ("whole Decimal a double holds past 64 bits", lambda: Decimal("1E+20"), 1e20),
    ("list of numpy scalars and Decimal", lambda: [np.int64(2**62 + 1), Decimal("0.5"), np.float32(0.5)],
     [2**62 + 1, 0.5, 0.5]),
]

# (id, value bound, exception, words)
REFUSED = [
    ("Decimal 0.1", lambda: Decimal("0.1"), TypeError, r"Decimal\('0.1'\) is held exactly by no float"),
    ("Fraction 1/3", lambda: Fraction(1, 3), TypeError, r"Fraction\(1, 3\) is held exactly by no float"),
    ("Decimal in a list", lambda: [1.0, Decimal("0.1")], TypeError, r"Decimal\('0.1'\)"),
    ("whole Decimal beyond 64 bits", lambda: Decimal("1E+30"), OverflowError, "is beyond the 64-bit range"),
    ("Decimal NaN", lambda: Decimal("NaN"), OSError, "NaN or infinite"),
    ("bool array", lambda: np.array([True, False]), TypeError, "a boolean is not a number"),
    ("2-d array", lambda: np.array([[1.0, 2.0]]), TypeError, "2-dimensional array"),
    ("f64 array NaN", lambda: np.array([float("nan")]), OSError, "NaN or infinite"),
]


def stored(db, slug="z/a", member="v"):
    return json.loads(db.get(slug))[member]


def same(a, b):
    """Equal and of the same kind: 2 is not 2.0, and a list holds its elements' kinds."""
    if isinstance(b, list):
        return isinstance(a, list) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def write_insert(db, value):
    db.execute("INSERT INTO z (_key, v) VALUES ('a', $1)", [value])


def write_update(db, value):
    db.put("z/a", '{"_collection": "z", "v": null}')
    assert db.execute("UPDATE z SET v = $1 WHERE _key = 'a'", [value]) == 1


WRITES = {"INSERT": write_insert, "UPDATE SET": write_update}


# A list INSERT and UPDATE write into an undeclared member is kept as given; one no 32-bit
# float holds ([1e-50] would be [0]) is no vector beside it (test_list_values).
WRITTEN = KEPT


@pytest.mark.parametrize("road", list(WRITES))
@pytest.mark.parametrize("case", WRITTEN, ids=[c[0] for c in WRITTEN])
def test_a_bound_number_is_stored_as_given(open_db, road, case):
    _, make, want = case
    db = open_db()
    WRITES[road](db, make())
    assert same(stored(db), want)
    db = open_db.reopen(db)
    assert same(stored(db), want)


READS = {
    "WHERE": lambda db, v: db.query("SELECT _key FROM z WHERE v = $1", [v]),
    "prepared WHERE": lambda db, v: db.query_prepared(db.prepare("SELECT _key FROM z WHERE v = $1"), [v]),
    "prepared twice": lambda db, v: [db.query_prepared(s, [v]) for s in [db.prepare("SELECT _key FROM z WHERE v = $1")]
                                     for _ in range(2)][-1],
    "IN": lambda db, v: db.query("SELECT _key FROM z WHERE v IN ($1, 'none')", [v]),
    "MATCH WHERE": lambda db, v: ["z/" + json.loads(h.payload)["a._key"]
                                  for h in db.query("SELECT a._key FROM MATCH (a:z) WHERE a.v = $1", [v])],
    "DELETE WHERE": lambda db, v: ["z/a"] * db.execute("DELETE FROM z WHERE v = $1", [v]),
}


@pytest.mark.parametrize("road", list(READS))
@pytest.mark.parametrize("case", KEPT, ids=[c[0] for c in KEPT])
def test_a_bound_number_finds_the_row_that_holds_it(road, case):
    _, make, want = case
    db = DB()
    db.put("z/a", json.dumps({"_collection": "z", "v": want}))
    db.put("z/b", json.dumps({"_collection": "z", "v": "other"}))
    found = READS[road](db, make())
    assert [getattr(h, "slug", h) for h in found] == ["z/a"]


@pytest.mark.parametrize("road", ["INSERT", "WHERE", "prepared", "MATCH"])
@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_number_no_stored_value_holds_is_refused(road, case):
    _, make, exc, words = case
    db = DB()
    db.put("z/b", '{"_collection": "z", "v": 1}')
    run = {
        "INSERT": lambda v: db.execute("INSERT INTO z (_key, v) VALUES ('a', $1)", [v]),
        "WHERE": lambda v: db.query("SELECT _key FROM z WHERE v = $1", [v]),
        "prepared": lambda v: db.query_prepared(db.prepare("SELECT _key FROM z WHERE v = $1"), [v]),
        "MATCH": lambda v: db.query("SELECT a._key FROM MATCH (a:z) WHERE a.v = $1", [v]),
    }[road]
    with pytest.raises(exc, match=words):
        run(make())
    assert db.get("z/a") is None


@pytest.mark.parametrize("value", [np.array([13.4, 52.52]), array.array("d", [13.4, 52.52]), [13.4, 52.52],
                                   [Decimal("13.5"), Fraction(105, 2)]],
                         ids=["f64 array", "array.array", "list", "Decimal and Fraction"])
def test_a_geo_column_keeps_the_bound_coordinates(open_db, value):
    db = open_db()
    db.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, loc GEO)")
    db.execute("INSERT INTO g (_key, loc) VALUES ('p', $1)", [value])
    want = [float(x) for x in value]
    assert stored(db, "g/p", "loc") == want
    db = open_db.reopen(db)
    assert stored(db, "g/p", "loc") == want


@pytest.mark.parametrize("value, want", [
    (np.array([0.1, 0.5]), [F32_TENTH, 0.5]),
    (np.array([0.1, 0.5], dtype=np.float32), [F32_TENTH, 0.5]),
    (np.array([1, 3], dtype=np.int64), [1.0, 3.0]),
    (np.array([0.1, 9.0, 0.5])[::2], [F32_TENTH, 0.5]),
    (array.array("d", [0.1, 0.5]), [F32_TENTH, 0.5]),
    ([Decimal("1.5"), Fraction(1, 2), np.float32(0.1)], [1.5, 0.5, F32_TENTH]),
], ids=["f64 array", "f32 array", "int array", "strided", "array.array", "Decimal, Fraction, np.float32"])
def test_put_vector_narrows_to_32_bit_floats(open_db, value, want):
    db = open_db()
    db.put("d/a", '{"_collection": "d"}')
    db.put_vector("d/a", "emb", value)
    assert db.get_vector("d/a", "emb") == want
    db = open_db.reopen(db)
    assert db.get_vector("d/a", "emb") == want


@pytest.mark.parametrize("value, exc, words", [
    (np.array([1e-50, 1.0]), OSError, "does not fit a 32-bit float"),
    (np.array([[1.0, 2.0]]), TypeError, "2-dimensional array"),
    (np.array([True, False]), TypeError, "a boolean is not a number"),
    ([1.0, Decimal("0.1")], TypeError, r"Decimal\('0.1'\) is held exactly by no float"),
], ids=["tiny", "2-d", "bool", "Decimal 0.1"])
def test_put_vector_refuses_what_it_cannot_hold(value, exc, words):
    db = DB()
    db.put("d/a", '{"_collection": "d"}')
    with pytest.raises(exc, match=words):
        db.put_vector("d/a", "emb", value)
    assert db.get_vector("d/a", "emb") is None


def test_a_vector_search_takes_a_float64_array_on_the_prepared_road():
    db = DB()
    for k, v in {"a": [1.0, 0.0], "b": [0.0, 1.0]}.items():
        db.put(f"d/{k}", '{"_collection": "d"}')
        db.put_vector(f"d/{k}", "emb", v)
    stmt = db.prepare("SELECT _key FROM d ORDER BY VECTOR_COSINE(emb, $1) DESC LIMIT 1")
    for q, want in [(np.array([0.9, 0.1]), "d/a"), (np.array([0.1, 0.9], dtype=np.float32), "d/b"),
                    ([0.9, 0.1], "d/a")]:
        assert [h.slug for h in db.query_prepared(stmt, [q])] == [want]


# NumPy values whose dtype holds no plain number: each was crashed on (datetime, timedelta),
# cut (complex dropped its imaginary part, a void bound as []) or read through float().
NUMPY_KINDS = [
    ("timedelta64", lambda: np.timedelta64(5), "timedelta", "m"),
    ("datetime64", lambda: np.datetime64("2020-01-01"), "datetime", "M"),
    ("complex128", lambda: np.complex128(3 + 4j), "complex", "c"),
    ("complex array", lambda: np.array([1 + 2j]), "complex", "c"),
    ("void", lambda: np.void(b"abcdefgh"), "void", "V"),
    ("timedelta array", lambda: np.array([np.timedelta64(5)]), "timedelta", "m"),
    ("datetime array", lambda: np.array([np.datetime64("2020-01-01")]), "datetime", "M"),
    ("object array", lambda: np.array([1.0, 2.0], dtype=object), "object", "O"),
    ("str array", lambda: np.array(["a"]), "str", "U"),
    ("datetime in a list", lambda: [1.0, np.datetime64("2020-01-01")], "datetime", "M"),
    ("complex in a list", lambda: [np.complex64(1)], "complex", "c"),
]

KIND_ROADS = {
    "execute params": lambda db, v: db.execute("INSERT INTO y (_key, v) VALUES ($1, $2)", ["a", v]),
    "query params": lambda db, v: db.query("SELECT _key FROM y WHERE v = $1", [v]),
    "query_prepared": lambda db, v: db.query_prepared(db.prepare("SELECT _key FROM y WHERE v = $1"), [v]),
    "UPDATE SET $1": lambda db, v: db.execute("UPDATE y SET v = $1 WHERE _key = 'b'", [v]),
    "LIMIT $1": lambda db, v: db.query("SELECT _key FROM y LIMIT $1", [v]),
    "put_vector": lambda db, v: db.put_vector("y/b", "e", v if isinstance(v, list) or getattr(v, "ndim", 0) else [v]),
}


@pytest.mark.parametrize("road", list(KIND_ROADS))
@pytest.mark.parametrize("case", NUMPY_KINDS, ids=[c[0] for c in NUMPY_KINDS])
def test_a_numpy_value_of_no_number_dtype_is_refused_naming_its_kind(road, case):
    _, make, name, kind = case
    db = DB()
    db.put("y/b", '{"_collection": "y", "v": 1}')
    before = db.get("y/b")
    with pytest.raises(TypeError, match=rf"NumPy {name} dtype \(kind '{kind}'\).*only bool, int and float dtypes bind"):
        KIND_ROADS[road](db, make())
    assert db.get("y/a") is None and db.get("y/b") == before and db.get_vector("y/b", "e") is None


CRASH_CHILD = """
import threading, numpy as np
from quendal import DB
def run():
    db = DB()
    db.put("y/b", '{"_collection": "y", "v": 1}')
    calls = [
        lambda: db.execute("INSERT INTO y (_key, v) VALUES ($1, $2)", ["a", np.timedelta64(5)]),
        lambda: db.query("SELECT _key FROM y WHERE v = $1", [np.datetime64('2020-01-01')]),
        lambda: db.query_prepared(db.prepare("SELECT _key FROM y WHERE v = $1"), [np.timedelta64(5)]),
        lambda: db.execute("UPDATE y SET v = $1 WHERE _key = 'b'", [np.datetime64('2020-01-01')]),
        lambda: db.query("SELECT _key FROM y LIMIT $1", [np.timedelta64(5)]),
        lambda: db.put_vector("y/b", "e", np.timedelta64(5)),
    ]
    for call in calls:
        try:
            call()
        except TypeError:
            pass
    print("survived")
threading.stack_size(1 << 20)
t = threading.Thread(target=run)
t.start()
t.join()
run()
"""


def test_a_datetime_or_timedelta_scalar_bound_does_not_crash():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", CRASH_CHILD], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["survived", "survived"]


@pytest.mark.parametrize("value, want", [
    (lambda: np.array([0.1], dtype=np.longdouble), [0.1]),  # the double 0.1, held exactly
    (lambda: np.array(np.longdouble(0.5)), 0.5),
], ids=["longdouble array of a double", "0-d longdouble of a double"])
def test_a_longdouble_holding_a_double_binds_as_it(value, want):
    db = DB()
    db.execute("INSERT INTO z (_key, v) VALUES ('a', $1)", [value()])
    assert same(stored(db), want)


@pytest.mark.parametrize("road", ["INSERT", "WHERE", "prepared"])
@pytest.mark.parametrize("value", [lambda: np.array(["0.1"], dtype=np.longdouble),
                                   lambda: np.array(np.longdouble("0.1")),
                                   lambda: [np.longdouble("0.1")]],
                         ids=["array", "0-d array", "in a list"])
def test_a_longdouble_no_double_holds_is_refused_element_by_element(road, value):
    db = DB()
    run = {
        "INSERT": lambda v: db.execute("INSERT INTO z (_key, v) VALUES ('a', $1)", [v]),
        "WHERE": lambda v: db.query("SELECT _key FROM z WHERE v = $1", [v]),
        "prepared": lambda v: db.query_prepared(db.prepare("SELECT _key FROM z WHERE v = $1"), [v]),
    }[road]
    with pytest.raises(TypeError, match="held exactly by no float or 64-bit integer"):
        run(value())
    assert db.get("z/a") is None


# An integer literal no 64-bit integer holds was read as the nearest float (stored as
# 1.2345678901234568e+29), where a bound int that size raises OverflowError.
BIG = "123456789012345678901234567890"
LITERAL_ROADS = {
    "INSERT": lambda db, n: db.execute(f"INSERT INTO d (_key, x) VALUES ('a', {n})"),
    "UPDATE SET": lambda db, n: db.execute(f"UPDATE d SET x = {n} WHERE _key = 'b'"),
    "WHERE": lambda db, n: db.query(f"SELECT _key FROM d WHERE x = {n}"),
    "prepared": lambda db, n: db.prepare(f"SELECT _key FROM d WHERE x = {n}"),
    "list": lambda db, n: db.execute(f"INSERT INTO d (_key, x) VALUES ('a', [1, {n}])"),
    "MATCH": lambda db, n: db.query(f"SELECT a._key FROM MATCH (a:d) WHERE a.x = {n}"),
    "LIMIT": lambda db, n: db.query(f"SELECT _key FROM d LIMIT {n}"),
}


@pytest.mark.parametrize("road", list(LITERAL_ROADS))
@pytest.mark.parametrize("literal", [BIG, "-" + BIG, "-9223372036854775809", "18446744073709551616"])
def test_an_integer_literal_beyond_64_bits_is_refused(road, literal):
    db = DB()
    db.put("d/b", '{"_collection": "d", "x": 1}')
    with pytest.raises(OSError, match=f"integer literal `{literal}` is beyond the 64-bit range"):
        LITERAL_ROADS[road](db, literal)
    assert db.get("d/a") is None and json.loads(db.get("d/b"))["x"] == 1


@pytest.mark.parametrize("literal, want", [
    (BIG + ".0", 1.2345678901234568e+29), ("1.2e29", 1.2e29), ("18446744073709551615", 2**64 - 1),
    ("-9223372036854775808", -(2**63)), ("-0", 0),
])
def test_an_integer_literal_within_64_bits_or_a_float_literal_is_kept(literal, want):
    db = DB()
    db.execute(f"INSERT INTO d (_key, x) VALUES ('a', {literal})")
    assert same(json.loads(db.get("d/a"))["x"], want)
