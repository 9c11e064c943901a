"""SUM, AVG, MIN and MAX keep a column's kind, with one answer on every road that aggregates.

One table: cases (aggregate, column kind) down, roads across, on the opens where storage
differs. Every road reads the same three rows, each collection also twinned with btree indexes
on every member so that the index-served aggregates answer too.
"""
import json

import pytest

from quendal import DB

DECLARED = "(g TEXT, name TEXT, n INTEGER, at TIMESTAMPTZ)"
EVENTS = [("a", "bob", 4, "2024-03-01T10:00:00+02:00"), ("b", "al", 3, "2024-02-01T00:00:00Z"),
          ("c", "cy", 5, "2024-02-15T12:00:00-05:00")]
LOOSE = [("a", 4, "b", 4), ("b", 3, "a", "b"), ("c", 5, "c", 3)]


def fill(db):
    for t in ("ev", "evi"):
        db.execute(f"CREATE TABLE {t} {DECLARED}")
        for k, name, n, at in EVENTS:
            db.execute(f"INSERT INTO {t} (_key, g, name, n, at) VALUES ('{k}', 'all', '{name}', {n}, '{at}')")
    for t in ("u", "ui"):
        for k, x, s, m in LOOSE:
            db.put(f"{t}/{k}", json.dumps({"_collection": t, "_key": k, "g": "all", "x": x, "s": s, "m": m}))
    for t, members in (("evi", ["g", "name", "n", "at"]), ("ui", ["g", "x", "s", "m"])):
        for m in members:
            db.execute(f"CREATE INDEX ON {t} USING btree ({m})")
    db.put("one/o", json.dumps({"_collection": "one", "_key": "o"}))


@pytest.fixture(scope="module", params=["live", "reopen", "compact"])
def agg_db(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("aggregates") / "db")
    db = DB(path)
    fill(db)
    if request.param != "live":
        if request.param == "compact":
            db.compact()
        db.close()
        db = DB(path)
    yield db
    db.close()


def values(db, sql, params=()):
    return [json.loads(h.payload)["v"] for h in db.query(sql, list(params))]


def indexed(db, sql):
    # The index-served paths take over once the work they save adds up: each answer agrees.
    answers = [values(db, sql) for _ in range(3)]
    assert answers[1:] == answers[:1] * 2
    return answers[0]


def having(db, f, t, c, want):
    # A null aggregate is unequal to 0; any other is tested by its value.
    test, params = (f"{f}({c}) <> 0", []) if want is None else (f"{f}({c}) = $1", [want])
    return values(db, f"SELECT g, {f}({c}) AS v FROM {t} GROUP BY g HAVING {test}", params)


def view(db, f, t, c, want):
    name = f"vw_{f}_{t}_{c}".lower()
    db.execute(f"CREATE MATERIALIZED VIEW {name} AS SELECT g AS id, {f}({c}) AS v FROM {t} GROUP BY g")
    return values(db, f"SELECT v FROM {name}")


ROADS = {
    "select": lambda db, f, t, c, want: values(db, f"SELECT {f}({c}) AS v FROM {t}"),
    "group by": lambda db, f, t, c, want: values(db, f"SELECT g, {f}({c}) AS v FROM {t} GROUP BY g"),
    "having": having,
    "prepared": lambda db, f, t, c, want: [json.loads(h.payload)["v"] for h in
                                           db.query_prepared(db.prepare(f"SELECT {f}({c}) AS v FROM {t}"), [])],
    "index select": lambda db, f, t, c, want: indexed(db, f"SELECT {f}({c}) AS v FROM {t}i"),
    "index group by": lambda db, f, t, c, want: indexed(db, f"SELECT g, {f}({c}) AS v FROM {t}i GROUP BY g"),
    "match": lambda db, f, t, c, want: values(db, f"SELECT {f}(x.{c}) AS v FROM MATCH (x:{t})"),
    "match group by": lambda db, f, t, c, want: values(
        db, f"SELECT x.g, {f}(x.{c}) AS v FROM MATCH (x:{t}) GROUP BY x.g"),
    "with": lambda db, f, t, c, want: values(db, f"SELECT v FROM MATCH (x:{t}) WITH {f}(x.{c}) AS v MATCH (z:one)"),
    "view": view,
}

REFUSED = "is not supported: column"


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("f, t, c, want", [
    # A TIMESTAMPTZ column: the earliest and latest instant, as stored (in UTC).
    ("MIN", "ev", "at", "2024-02-01T00:00:00+00:00"),
    ("MAX", "ev", "at", "2024-03-01T08:00:00+00:00"),
    # Texts, declared or not, by their text order.
    ("MIN", "ev", "name", "al"),
    ("MAX", "ev", "name", "cy"),
    ("MIN", "u", "s", "a"),
    ("MAX", "u", "s", "c"),
    # Integers stay integers, declared or not.
    ("SUM", "ev", "n", 12),
    ("MIN", "ev", "n", 3),
    ("MAX", "ev", "n", 5),
    ("SUM", "u", "x", 12),
    ("MIN", "u", "x", 3),
    # Texts of an undeclared member are no numbers: SUM of none is null. Over a member of
    # mixed kinds SUM adds the numbers, and MAX goes by the kind order (texts after numbers).
    ("SUM", "u", "s", None),
    ("SUM", "u", "m", 7),
    ("MAX", "u", "m", "b"),
    # A declared column that holds no numbers is refused, naming it.
    ("SUM", "ev", "name", "SUM(name) " + REFUSED + " 'name' is TEXT"),
    ("AVG", "ev", "at", "AVG(at) " + REFUSED + " 'at' is TIMESTAMPTZ"),
])
def test_an_aggregate_keeps_the_kind_of_its_column_on_every_road(agg_db, road, f, t, c, want):
    if isinstance(want, str) and REFUSED in want:
        with pytest.raises(Exception, match=want.replace("(", r"\(").replace(")", r"\)")):
            ROADS[road](agg_db, f, t, c, want)
        return
    got = ROADS[road](agg_db, f, t, c, want)
    assert got == [want]
    assert type(got[0]) is type(want)


@pytest.fixture
def grouped():
    db = DB()
    for k, v in [("a", 2**53), ("b", 2**53 + 1), ("c", 2**53 + 2)]:
        db.put(f"u/{k}", json.dumps({"_collection": "u", "n": v, "g": k}))
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT, ts TIMESTAMPTZ, g TEXT)")
    db.execute("INSERT INTO t (_key, s, ts, g) VALUES ('a','x','2024-01-01T00:30:00+01:00','k'), "
               "('b','y',1704067200,'k')")
    yield db
    db.close()


# HAVING compares an aggregate as WHERE compares a member: numbers by exact value, the MIN or
# MAX of texts with a text, of a TIMESTAMPTZ column by instant (the bound read as a write reads it).
@pytest.mark.parametrize("sql, want", [
    ("SELECT g FROM u GROUP BY g HAVING MAX(n) >= 9007199254740994", ["c"]),
    ("SELECT g FROM u GROUP BY g HAVING MAX(n) > 9007199254740992", ["b", "c"]),
    ("SELECT g FROM u GROUP BY g HAVING MAX(n) = 9007199254740993", ["b"]),
    # A bound no 64-bit float holds is compared exactly: it was refused, and before that it kept b (2^53 + 1).
    ("SELECT g FROM u GROUP BY g HAVING MAX(n) > 9007199254740993", ["c"]),
    ("SELECT g FROM u GROUP BY g HAVING MAX(n) BETWEEN 9007199254740993 AND 9007199254740993", ["b"]),
    ("SELECT g, MAX(s) AS m FROM t GROUP BY g HAVING MAX(s) > 'x'", ["k"]),
    ("SELECT g FROM t GROUP BY g HAVING MIN(s) < 'y'", ["k"]),
    ("SELECT g FROM t GROUP BY g HAVING MIN(ts) = '2024-01-01T00:30:00+01:00'", ["k"]),
    ("SELECT g FROM t GROUP BY g HAVING MAX(ts) >= '2024-01-01T01:00:00+01:00'", ["k"]),
    ("SELECT g FROM t GROUP BY g HAVING MAX(ts) > '2024-01-01T01:00:00+01:00'", []),
])
def test_having_compares_an_aggregate_as_where_compares_a_member(grouped, sql, want):
    assert sorted(json.loads(h.payload)["g"] for h in grouped.query(sql)) == want


@pytest.mark.parametrize("sql, why", [
    ("SELECT g FROM t GROUP BY g HAVING MIN(ts) < 'now'", "is TIMESTAMPTZ and .* is no time"),
    ("SELECT g FROM t GROUP BY g HAVING SUM(s) > 'x'", "needs a numeric bound"),
])
def test_having_refuses_a_bound_it_cannot_compare(grouped, sql, why):
    with pytest.raises(OSError, match=why):
        grouped.query(sql)


@pytest.mark.parametrize("n", [10**15, 2**53, 2**63, 2**64 - 2048])
def test_a_grouped_large_integer_keeps_its_kind(n):
    # A grouped integer of 10^15 or more showed as a float, and a view over it stored the float.
    db = DB()
    db.put("t/x", json.dumps({"_collection": "t", "k": "x", "n": n}))
    for text in ("SELECT n, COUNT(*) AS c FROM t GROUP BY n",
                 "SELECT a.n AS n, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a.n"):
        assert [json.loads(h.payload)["n"] for h in db.query(text)] == [n], text
        assert type(json.loads(db.query(text)[0].payload)["n"]) is int
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT k AS id, n, COUNT(*) AS c FROM t GROUP BY k, n")
    assert json.loads(db.get("v/x"))["n"] == n


@pytest.fixture(scope="module")
def huge_db():
    # Two floats whose true sum lies past the float range, while their average does not.
    db = DB()
    for t in ("h", "hi"):
        for k in ("a", "b"):
            db.put(f"{t}/{k}", json.dumps({"_collection": t, "_key": k, "g": "all", "x": 1e308}))
    for m in ("g", "x"):
        db.execute(f"CREATE INDEX ON hi USING btree ({m})")
    db.put("one/o", json.dumps({"_collection": "one", "_key": "o"}))
    yield db
    db.close()


@pytest.mark.parametrize("road", list(ROADS))
def test_a_float_sum_past_the_float_range_is_refused_on_every_road(huge_db, road):
    # Null would read as "no numbers"; the sum is refused in words, as a literal 1e400 is.
    with pytest.raises(OSError, match=r"SUM in column '.*' is beyond the range of a 64-bit float"):
        ROADS[road](huge_db, "SUM", "h", "x", 1e308)
    assert ROADS[road](huge_db, "AVG", "h", "x", 1e308) == [1e308]


# Numbers an f64 cannot tell apart: an integer past 2^53 and the float nearest it. MIN and MAX
# order them exactly, as ORDER BY does, whichever row comes first.
B = 2**53
NEAR_FLOATS = [(B + 1, float(B)), (float(B), B + 1), (2**63 - 1, 2.0**63), (-B - 1, -float(B))]


@pytest.fixture(scope="module")
def near_db():
    db = DB()
    for i, pair in enumerate(NEAR_FLOATS):
        for t in (f"b{i}", f"b{i}i"):
            for k, x in zip("ab", pair):
                db.put(f"{t}/{k}", json.dumps({"_collection": t, "_key": k, "g": "all", "x": x}))
        for m in ("g", "x"):
            db.execute(f"CREATE INDEX ON b{i}i USING btree ({m})")
        for k in "abc":
            db.put(f"p{i}/{k}", json.dumps({"_collection": f"p{i}"}))
        for (s, d), x in zip(("ab", "bc"), pair):
            db.link_meta(f"p{i}/{s}", f"p{i}/{d}", "E", json.dumps({"w": x}))
    db.put("one/o", json.dumps({"_collection": "one", "_key": "o"}))
    yield db
    db.close()


# Numbers past 2^53 beside floats: an index keeps each as a float key, which may stand for
# several integers, so AVG's exact mean needs the stored numbers on the index-served roads too.
PAST_2_53 = [[1, 1.0, 2.5, 9007199254740993, 9007199254740992.0, 1], [4611686018427388457, 1e-05, -2],
             [-1e300, -1, 1e300, 9007199254740993]]


@pytest.fixture(scope="module", params=[(o, i) for o in ("memory", "live", "compact") for i in ("btree", "hash")])
def past_db(request, tmp_path_factory):
    opened, using = request.param
    path = str(tmp_path_factory.mktemp("past") / "db")
    db = DB() if opened == "memory" else DB(path)
    for n, vals in enumerate(PAST_2_53):
        for t in (f"w{n}", f"w{n}i"):
            for i, v in enumerate(vals):
                db.put(f"{t}/r{i}", json.dumps({"_collection": t, "g": "all", "n": v}))
        db.execute(f"CREATE INDEX ON w{n}i USING {using} (n)")
    db.put("one/o", json.dumps({"_collection": "one", "_key": "o"}))
    if opened == "compact":
        db.compact()
        db.close()
        db = DB(path)
    yield db
    db.close()


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("n", range(len(PAST_2_53)))
def test_avg_is_the_exact_mean_on_every_road(past_db, road, n):
    from fractions import Fraction
    want = float(sum(map(Fraction, PAST_2_53[n])) / len(PAST_2_53[n]))
    assert ROADS[road](past_db, "AVG", f"w{n}", "n", want) == [want]


# MIN and MAX compare numbers by exact value, and of two forms of one value (5 and 5.0, 0
# and -0.0) keep the integer whatever order the rows come in.
EXTREMES = [
    ([9007199254740993, 0, 9007199254740992.0], 9007199254740993, 0),
    ([9007199254740992.0, 0, 9007199254740993], 9007199254740993, 0),
    ([9007199254740992.0, 9007199254740992], 9007199254740992, 9007199254740992),
    ([-0.0, 0, 9007199254740993], 9007199254740993, 0),
    ([0, -0.0, 0.0], 0, 0),
    ([-0.0, 0.0], 0.0, 0.0),
    ([5.0, 7, 5], 7, 5),  # an index lists 5.0 and 5 under one key
]


@pytest.fixture(scope="module")
def extremes_db():
    db = DB()
    for n, (vals, _, _) in enumerate(EXTREMES):
        for t in (f"x{n}", f"x{n}i"):
            for i, v in enumerate(vals):
                db.put(f"{t}/r{i}", json.dumps({"_collection": t, "g": "all", "n": v}))
                db.link(f"{t}/r{i}", f"{t}/r0", "f")
        db.execute(f"CREATE INDEX ON x{n}i USING btree (n)")
    db.put("one/o", json.dumps({"_collection": "one", "_key": "o"}))
    yield db
    db.close()


def path_extreme(db, f, t, c, want):
    p = "p" + t[1:]
    return values(db, f"SELECT PATH_{f}(r.w) AS v FROM MATCH (a:{p})-[r:E*2]->(b:{p}) WHERE a._key = 'a'")


@pytest.mark.parametrize("road", [*ROADS, "path"])
@pytest.mark.parametrize("i", range(len(NEAR_FLOATS)))
def test_min_and_max_order_an_integer_and_a_float_exactly_on_every_road(near_db, road, i):
    ordered = values(near_db, f"SELECT x AS v FROM b{i} ORDER BY x")
    assert ordered == sorted(NEAR_FLOATS[i])
    for f, want in (("MIN", ordered[0]), ("MAX", ordered[-1])):
        got = (path_extreme if road == "path" else ROADS[road])(near_db, f, f"b{i}", "x", want)
        assert got == [want] and type(got[0]) is type(want), (f, got)


@pytest.mark.parametrize("road", list(ROADS) + ["with group"])
@pytest.mark.parametrize("f", ["MAX", "MIN"])
@pytest.mark.parametrize("n", range(len(EXTREMES)))
def test_min_and_max_compare_numbers_exactly_on_every_road(extremes_db, road, f, n):
    want = EXTREMES[n][1 if f == "MAX" else 2]
    if road == "with group":
        got = values(extremes_db, f"SELECT v FROM MATCH (h:x{n})<-[:f]-(b:x{n}) WITH h, {f}(b.n) AS v "
                                  f"MATCH (h)-[:f]->(z) WHERE h._key = 'r0'")
    else:
        got = ROADS[road](extremes_db, f, f"x{n}", "n", want)
    assert got == [want]
    assert type(got[0]) is type(want) and str(got[0]) == str(want)


@pytest.mark.parametrize("column, kind", [
    ("NOW()", "time"), ("UUIDV4()", "uuid"), ("LOWER(NOW())", "time"), ("LOWER('X')", "x"),
])
@pytest.mark.parametrize("road", ["plain", "match"])
def test_a_function_column_reading_no_member_stands_beside_aggregates(db, column, kind, road):
    db.execute("INSERT INTO p (_key, s) VALUES ('a', 'x'), ('b', 'y'), ('c', 'x')")
    if road == "plain":
        grouped = f"SELECT s, {column} AS t, COUNT(*) AS c FROM p GROUP BY s ORDER BY s"
        whole = f"SELECT {column} AS t, COUNT(*) AS c FROM p"
    else:
        grouped = f"SELECT a.s AS s, {column} AS t, COUNT(*) AS c FROM MATCH (a:p) GROUP BY a.s ORDER BY s"
        whole = f"SELECT {column} AS t, COUNT(*) AS c FROM MATCH (a:p)"
    rows = [json.loads(h.payload) for h in db.query(grouped)] + [json.loads(h.payload) for h in db.query(whole)]
    assert [(r.get("s"), r["c"]) for r in rows] == [("x", 2), ("y", 1), (None, 3)]
    for r in rows:
        t = r["t"]
        assert {"time": len(t) > 20 and t[:4].isdigit(), "uuid": len(t) == 36, "x": t == "x"}[kind], t
