"""Scalar functions in SELECT lists, checked against Python's own string, datetime and uuid
functions."""
import json
import time
import uuid
from datetime import datetime, timezone

import pytest


def value_of(db, expr, doc):
    """The one column of `SELECT expr FROM f` over a collection holding just `doc`."""
    db.put("f/x", json.dumps({"_collection": "f", "_key": "x", **doc}))
    hits = db.query(f"SELECT {expr} FROM f")
    assert len(hits) == 1
    row = json.loads(hits[0].payload)
    assert len(row) == 1, row
    return next(iter(row.values()))


STRINGS = ["héllo", "Straße", "ǆemal", "İstanbul", "ΟΔΟΣ ΟΔΟΣ", "  mixed Case  ", "", "👍🏽 ok"]


@pytest.mark.parametrize("s", STRINGS)
@pytest.mark.parametrize(
    "fn,py",
    [
        ("UPPER", str.upper),
        ("LOWER", str.lower),
        ("LENGTH", len),
        ("LEN", len),
        ("TRIM", str.strip),
        ("LTRIM", str.lstrip),
        ("RTRIM", str.rstrip),
    ],
)
def test_string_functions(db, fn, py, s):
    assert value_of(db, f"{fn}(s)", {"s": s}) == py(s)


@pytest.mark.parametrize("fn", ["UPPER", "LENGTH", "TRIM", "JSON_ARRAY_LENGTH", "YEAR", "HOUR", "DOW"])
def test_unsuitable_argument_gives_null(db, fn):
    # A number is a time in seconds to the date parts; a boolean is no time.
    s = True if fn in ("YEAR", "HOUR", "DOW") else 5
    assert value_of(db, f"{fn}(s)", {"s": s}) is None


def test_white_space_is_unicode(db):
    assert value_of(db, "TRIM(s)", {"s": "\u3000\u2003 x y\t\n\u00a0"}) == "x y"


def test_function_names_ignore_case(db):
    assert value_of(db, "upper(s)", {"s": "abc"}) == "ABC"


@pytest.mark.parametrize(
    "expr,doc,want",
    [
        ("SUBSTRING(s, 2, 3)", {"s": "hello"}, "ell"),
        ("SUBSTRING(s, 0, 2)", {"s": "hello"}, "he"),
        ("SUBSTRING(s, 9, 2)", {"s": "hello"}, ""),
        ("SUBSTRING(s, 1, 0)", {"s": "hello"}, ""),
        ("SUBSTRING(s, 2, 100)", {"s": "héllo"}, "éllo"),
        ("SUBSTRING(s, 2, 2)", {"s": "👍🏽👍"}, "🏽👍"),
        ("SUBSTRING(s, 1, 2)", {"s": 12345}, None),
        ("REPLACE(s, 'b', 'XY')", {"s": "abcb"}, "aXYcXY"),
        ("REPLACE(s, 'aa', 'b')", {"s": "aaaaa"}, "bba"),
        # An empty pattern occurs nowhere, as in SQL engines.
        ("REPLACE(s, '', '-')", {"s": "abc"}, "abc"),
        ("REPLACE(s, '', '-')", {"s": "é"}, "é"),
        ("REPLACE(name, '', 'x')", {"name": "Ali"}, "Ali"),
        ("REPLACE(s, 'x', 'y')", {"s": None}, None),
        ("CONCAT(s, '!')", {"s": "hi"}, "hi!"),
        ("CONCAT(n, '!')", {"n": 1}, "1!"),
        ("CONCAT('a', 1, 'b')", {}, "a1b"),
        ("CONCAT(s, -2.5, NULL, TRUE, ' ', s)", {"s": "hi"}, "hi-2.5true hi"),
        ("JSON_ARRAY_LENGTH(a)", {"a": [1, [2, 3], {}]}, 3),
        ("JSON_ARRAY_LENGTH(a)", {"a": []}, 0),
        ("JSON_ARRAY_LENGTH(a)", {"a": "[1,2]"}, None),
    ],
)
def test_text_and_json_functions(db, expr, doc, want):
    assert value_of(db, expr, doc) == want


TIMESTAMPS = [
    "2024-03-01T10:30:00+02:00",
    "2024-03-03T00:00:00Z",
    "2023-12-31T23:59:59-05:30",
    "2000-02-29t12:00:00.25z",
    "1969-07-20 20:17:40Z",
    "2024-05-17T13:45:10.5Z",
]

PARTS = {
    "YEAR": lambda t: t.year,
    "MONTH": lambda t: t.month,
    "DAY": lambda t: t.day,
    "HOUR": lambda t: t.hour,
    "MINUTE": lambda t: t.minute,
    "SECOND": lambda t: t.second,
    "QUARTER": lambda t: (t.month - 1) // 3 + 1,
    "DOW": lambda t: t.isoweekday() % 7,
}


def utc(text):
    return datetime.fromisoformat(text.upper().replace(" ", "T").replace("Z", "+00:00")).astimezone(timezone.utc)


@pytest.mark.parametrize("ts", TIMESTAMPS)
@pytest.mark.parametrize("fn", list(PARTS))
def test_date_parts_in_utc(db, fn, ts):
    assert value_of(db, f"{fn}(t) AS v", {"t": ts}) == PARTS[fn](utc(ts))


@pytest.mark.parametrize("ts", ["2024-02-30T00:00:00Z", "yesterday", "2024-03-01T10:30:00+0200", "2024-03-01 10:30"])
@pytest.mark.parametrize("fn", list(PARTS))
def test_date_parts_of_text_that_is_no_time_are_null(db, fn, ts):
    assert value_of(db, f"{fn}(t) AS v", {"t": ts}) is None


def test_date_parts_and_truncation_read_zone_less_texts_as_utc(db):
    # The texts AGE_DAYS reads: a date-time without a zone and a plain date, both in UTC.
    db.execute("INSERT INTO e (_key, t) VALUES ('a','2024-03-01 10:30:00'),('b','2024-03-01'),('c','garbage')")
    got = [json.loads(h.payload) for h in
           db.query("SELECT _key, YEAR(t), HOUR(t), DATE_TRUNC('month', t), AGE_DAYS(t) FROM e")]
    assert [[r["_key"], r["__FUNC__YEAR__t"], r["__FUNC__HOUR__t"], r["__FUNC__DATE_TRUNC__month__t"],
             r["__FUNC__AGE_DAYS__t"] is None] for r in got] == [
        ["a", 2024, 10, "2024-03-01T00:00:00+00:00", False],
        ["b", 2024, 0, "2024-03-01T00:00:00+00:00", False],
        ["c", None, None, None, True],
    ]
    assert [json.loads(h.payload)["_key"] for h in db.query("SELECT _key FROM e WHERE YEAR(t) = 2024")] == ["a", "b"]


@pytest.mark.parametrize(
    "ts,same_as",
    [
        ("2024-05-17T13:45:10", "2024-05-17T13:45:10Z"),
        ("2024-05-17T13:45", "2024-05-17T13:45:00Z"),
        ("2024-05-17 13:45:10", "2024-05-17T13:45:10Z"),
        ("2024-5-7 3:45:10", "2024-05-07T03:45:10Z"),
        ("2024-05-17", "2024-05-17T00:00:00Z"),
    ],
)
@pytest.mark.parametrize("fn", list(PARTS))
def test_date_parts_of_zone_less_forms(db, fn, ts, same_as):
    assert value_of(db, f"{fn}(t) AS v", {"t": ts}) == PARTS[fn](utc(same_as))


@pytest.mark.parametrize(
    "unit,ts,want",
    [
        ("Quarter", "2024-05-17T13:45:10.5Z", "2024-04-01T00:00:00+00:00"),
        ("week", "2024-05-17T13:45:10.5Z", "2024-05-13T00:00:00+00:00"),
        ("week", "2024-05-13T00:00:00Z", "2024-05-13T00:00:00+00:00"),
        ("Week", "2024-05-19T23:59:59.9Z", "2024-05-13T00:00:00+00:00"),
        ("week", "2025-01-01T08:00:00+09:00", "2024-12-30T00:00:00+00:00"),
        ("week", "2024-03-03", "2024-02-26T00:00:00+00:00"),
        ("second", "2024-05-17T13:45:10.123456Z", "2024-05-17T13:45:10+00:00"),
        ("minute", "2024-05-17T13:45:10Z", "2024-05-17T13:45:00+00:00"),
        ("HOUR", "2024-05-17T13:45:10+05:00", "2024-05-17T08:00:00+00:00"),
        ("day", "2024-05-17T01:45:10+03:00", "2024-05-16T00:00:00+00:00"),
        ("month", "2024-03-01T00:30:00+01:00", "2024-02-01T00:00:00+00:00"),
        ("year", "2024-01-01T00:00:00-00:01", "2024-01-01T00:00:00+00:00"),
        ("day", "2024-05-17", "2024-05-17T00:00:00+00:00"),
        ("hour", "2024-05-17 13:45:10", "2024-05-17T13:00:00+00:00"),
        ("minute", "2024-05-17T13:45", "2024-05-17T13:45:00+00:00"),
        ("day", "not a time", None),
    ],
)
def test_date_trunc(db, unit, ts, want):
    assert value_of(db, f"DATE_TRUNC('{unit}', t) AS v", {"t": ts}) == want


@pytest.mark.parametrize("unit", ["fortnight", ""])
def test_date_trunc_refuses_an_unknown_unit(db, unit):
    with pytest.raises(OSError, match=f"DATE_TRUNC unit '{unit}' is unknown"):
        value_of(db, f"DATE_TRUNC('{unit}', t) AS v", {"t": "2024-05-17T13:45:10Z"})


def age_days(t):
    # Whole seconds now minus t, divided with truncation toward zero.
    d = int(time.time()) - t
    return int(d / 86400)


@pytest.mark.parametrize(
    "fn,value,secs",
    [
        ("AGE_DAYS", "2024-01-01", 1704067200),
        ("AGE_DAYS", "2024-01-01 06:00:00", 1704088800),
        ("AGE_DAYS", "2024-01-01T06:00", 1704088800),
        ("AGE_DAYS", 0, 0),
        ("AGE_DAYS", 1.9e9, 1900000000),
        ("AGE_HOURS", "2024-01-01T00:00:00+01:00", 1704063600),
    ],
)
def test_age(db, fn, value, secs):
    unit = 86400 if fn == "AGE_DAYS" else 3600
    before = int((int(time.time()) - secs) / unit)
    got = value_of(db, f"{fn}(t) AS v", {"t": value})
    after = int((int(time.time()) - secs) / unit)
    assert got in (before, after)


def test_age_of_future_and_bad_times(db):
    future = int(time.time()) + 36 * 3600
    assert value_of(db, "AGE_DAYS(t) AS v", {"t": future}) == -1
    assert value_of(db, "AGE_DAYS(t) AS v", {"t": "not a date"}) is None
    assert value_of(db, "AGE_HOURS(t) AS v", {"t": [1]}) is None


def one_row(db, sql):
    (hit,) = db.query(sql)
    return json.loads(hit.payload)


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT AGE_DAYS(_created_unix) FROM t",
        "SELECT AGE_HOURS(_updated_unix) AS h FROM t",
        "SELECT AGE_DAYS(x._created_unix) AS d FROM MATCH (x:t)",
        "SELECT AGE_HOURS(x._updated_unix) AS h FROM MATCH (x:t)",
    ],
)
def test_age_of_a_fresh_stamp_is_zero(db, sql):
    # The store writes these two members in milliseconds.
    db.put("t/a", '{"_collection":"t"}')
    assert list(one_row(db, sql).values()) == [0]


# 2024-01-15T10:00:00.123Z, a Monday, given in milliseconds as the store writes it.
STAMP_MS = 1705312800123


@pytest.mark.parametrize(
    "expr,want",
    [
        ("YEAR(_created_unix)", 2024),
        ("MONTH(_created_unix)", 1),
        ("DAY(_created_unix)", 15),
        ("HOUR(_created_unix)", 10),
        ("SECOND(_created_unix)", 0),
        ("DOW(_created_unix)", 1),
        ("DATE_TRUNC('day', _created_unix)", "2024-01-15T00:00:00+00:00"),
        ("DATE_TRUNC('week', _created_unix)", "2024-01-15T00:00:00+00:00"),
        # Any other member's number counts seconds, as before.
        ("YEAR(made_unix)", None),
        ("DATE_TRUNC('day', made_unix)", None),
    ],
)
def test_time_functions_read_the_stamp_members_as_milliseconds(db, expr, want):
    doc = {"_created_unix": STAMP_MS, "made_unix": STAMP_MS}
    assert value_of(db, f"{expr} AS v", doc) == want


@pytest.mark.parametrize(
    "sql,field,secs",
    [
        ("SELECT AGE_DAYS(_created_unix) AS v FROM t", "_created_unix", STAMP_MS // 1000),
        ("SELECT AGE_DAYS(x._created_unix) AS v FROM MATCH (x:t)", "_created_unix", STAMP_MS // 1000),
        # Any other member's number counts seconds: this one is past the year 9999, no time
        # (YEAR of it is null), so it has no age.
        ("SELECT AGE_DAYS(made_unix) AS v FROM t", "made_unix", None),
        ("SELECT AGE_DAYS(x.made_unix) AS v FROM MATCH (x:t)", "made_unix", None),
    ],
)
def test_age_of_a_stored_stamp(db, sql, field, secs):
    db.put("t/a", json.dumps({"_collection": "t", field: STAMP_MS}))
    if secs is None:
        assert one_row(db, sql)["v"] is None
        return
    before = age_days(secs)
    got = one_row(db, sql)["v"]
    assert got in (before, age_days(secs))


def test_now_is_rfc3339_utc(db):
    lo = datetime.now(timezone.utc).replace(microsecond=0)
    text = value_of(db, "NOW() AS v", {})
    hi = datetime.now(timezone.utc)
    assert text.endswith("+00:00") and "T" in text
    frac = text[20:-6] if text[19] == "." else ""
    assert len(frac) in (0, 3, 6, 9)
    assert lo <= datetime.fromisoformat(text[:19] + "+00:00") <= hi


@pytest.mark.parametrize(
    "ns,name",
    [
        ("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "alpha"),
        ("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.org/é"),
        ("{6BA7B812-9DAD-11D1-80B4-00C04FD430C8}", "x"),
        ("urn:uuid:6ba7b814-9dad-11d1-80b4-00c04fd430c8", "x"),
        ("6ba7b8109dad11d180b400c04fd430c8", "x"),
    ],
)
def test_uuid_v5(db, ns, name):
    want = str(uuid.uuid5(uuid.UUID(ns), name))
    assert value_of(db, f"UUIDV5('{ns}', '{name}')", {}) == want


NS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
NAMES = {"first": "Ann", "last": "Lee", "name": "other", "day": "2000-01-01T00:00:00Z", "A": "member A", "x": "X",
         "x__y": "both"}


@pytest.mark.parametrize(
    "expr,want",
    [
        # A literal equal to a member's name stays the literal.
        ("CONCAT(first, 'last')", "Annlast"),
        (f"UUIDV5('{NS}', 'name')", str(uuid.uuid5(uuid.UUID(NS), "name"))),
        ("DATE_TRUNC('day', ts) AS v", "2024-05-17T00:00:00+00:00"),
        ("REPLACE(first, 'n', 'last')", "Alastlast"),
        ("UPPER('first')", "FIRST"),
        ("LOWER('name')", "name"),
        # "__" inside a literal does not split it.
        ("LOWER('A__B')", "a__b"),
        ("CONCAT(first, 'x__last')", "Annx__last"),
        ("SUBSTRING('a__b__c', 2, 4)", "__b_"),
        # ... nor inside a field name.
        ("UPPER(x__y)", "BOTH"),
    ],
)
def test_function_arguments_keep_fields_and_literals_apart(db, expr, want):
    assert value_of(db, expr, {**NAMES, "ts": "2024-05-17T13:45:10Z"}) == want


@pytest.mark.parametrize(
    "expr,want",
    [("UPPER(b)", None), ("LENGTH(b)", None), ("CONCAT(b, '!')", "!"), ("YEAR(b) AS v", None),
     ("DATE_TRUNC('day', b) AS v", None)],
)
def test_function_of_a_missing_member_reads_null(db, expr, want):
    # UPPER(b) on a document without b gave "B", the member's name.
    assert value_of(db, expr, {"other": 1}) == want


def test_function_columns_keep_their_row_names(db):
    db.put("f/x", json.dumps({"_collection": "f", "_key": "x", "a": "p"}))
    row = json.loads(db.query("SELECT CONCAT(a, '-x'), SUBSTRING(a, 1, 5) FROM f")[0].payload)
    assert row == {"__FUNC__CONCAT__a__'-x'": "p-x", "__FUNC__SUBSTRING__a__1__5": "p"}
    # A literal where a member could stand is named quoted: the two columns stay apart.
    row = json.loads(db.query("SELECT LOWER('a'), LOWER(a), CONCAT('a', 1, a) FROM f")[0].payload)
    assert row == {"__FUNC__LOWER__'a'": "a", "__FUNC__LOWER__a": "p", "__FUNC__CONCAT__'a'__1__a": "a1p"}


def test_where_on_date_trunc_reads_the_field(db):
    for k, ts in [("x", "2024-05-17T13:45:10Z"), ("y", "2024-05-18T01:00:00Z")]:
        db.put(f"f/{k}", json.dumps({"_collection": "f", "_key": k, "ts": ts, "day": "2024-05-17T09:00:00Z"}))
    hits = db.query("SELECT _key FROM f WHERE DATE_TRUNC('day', ts) = '2024-05-17T00:00:00+00:00'")
    assert [json.loads(h.payload)["_key"] for h in hits] == ["x"]


UUID_NOT = "is not a UUID"


@pytest.mark.parametrize("ns", ["notauuid", "", "6ba7b810-9dad-11d1-80b4-00c04fd430c8 trailing"])
@pytest.mark.parametrize("road", ["select", "bound", "default"])
def test_uuid_v5_refuses_a_namespace_that_is_no_uuid(db, ns, road):
    # Such a namespace was taken as the DNS one: a UUID the text never named.
    db.put("f/x", json.dumps({"_collection": "f", "_key": "x"}))
    with pytest.raises(OSError, match=UUID_NOT):
        if road == "select":
            db.query(f"SELECT UUIDV5('{ns}', 'x') FROM f")
        elif road == "bound":
            db.query("SELECT UUIDV5($1, 'x') FROM f", [ns])
        else:
            db.execute(f"CREATE TABLE u (_key TEXT PRIMARY KEY, id TEXT DEFAULT UUIDV5('{ns}', 'x'))")
    db.execute("INSERT INTO u (_key) VALUES ('a')")
    assert "id" not in json.loads(db.get("u/a"))


def test_uuid_v4_per_row(db):
    for i in range(20):
        db.put(f"f/{i}", json.dumps({"_collection": "f", "_key": str(i)}))
    values = [next(iter(json.loads(h.payload).values())) for h in db.query("SELECT UUIDV4() FROM f")]
    assert len(set(values)) == 20
    for v in values:
        u = uuid.UUID(v)
        assert str(u) == v and u.version == 4 and u.variant == uuid.RFC_4122


@pytest.mark.parametrize("sql, descending", [
    ("SELECT _key, UUIDV4() AS u FROM f ORDER BY u", False),
    ("SELECT _key, UUIDV4() AS u FROM f ORDER BY 2", False),
    ("SELECT _key, UUIDV4() AS u FROM f ORDER BY u DESC", True),
    ("SELECT _key, UUIDV4() AS u FROM f ORDER BY u LIMIT 7", False),
    ("SELECT DISTINCT _key, UUIDV4() AS u FROM f ORDER BY u", False),
    ("SELECT _key, LOWER(UUIDV4()) AS u FROM f ORDER BY u", False),
    ("SELECT a._key AS k, UUIDV4() AS u FROM MATCH (a:f) ORDER BY u", False),
])
def test_rows_sorted_by_a_uuid_v4_column_come_in_the_order_of_the_values_shown(db, sql, descending):
    # The sort and the row it shows must see one draw per row.
    for i in range(30):
        db.put(f"f/{i}", json.dumps({"_collection": "f", "_key": str(i)}))
    for _ in range(3):
        shown = [json.loads(h.payload)["u"] for h in db.query(sql)]
        assert len(set(shown)) == len(shown) and shown == sorted(shown, reverse=descending)


@pytest.mark.parametrize("expr, match_expr, want", [
    # A member the document lacks gives nothing: not "Bobnick", not "year".
    ("CONCAT(name, nick)", "CONCAT(m.name, m.nick)", "Bob"),
    ("CONCAT(tag, year)", "CONCAT(m.tag, m.year)", None),  # no part with a value: null
    ("CONCAT(nick, name)", "CONCAT(m.nick, m.name)", "Bob"),
    ("CONCAT(name, 'nick')", "CONCAT(m.name, 'nick')", "Bobnick"),
])
def test_an_unquoted_concat_argument_is_the_member_or_nothing(db, expr, match_expr, want):
    db.put("p/b", json.dumps({"_collection": "p", "_key": "b", "name": "Bob"}))

    def one(sql, prepared=False):
        hits = db.query_prepared(db.prepare(sql), []) if prepared else db.query(sql)
        (row,) = [json.loads(h.payload) for h in hits]
        return row

    assert list(one(f"SELECT {expr} FROM p").values()) == [want]
    assert list(one(f"SELECT {expr} FROM p", prepared=True).values()) == [want]
    assert one(f"SELECT {match_expr} AS c FROM MATCH (m:p)") == {"c": want}
    db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT name AS id, {expr} FROM p")
    (column,) = one(f"SELECT {expr} FROM p").keys()
    assert one("SELECT * FROM v")[column] == want
