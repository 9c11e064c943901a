"""DB.query on plain collection queries, checked against the same query worked out in plain
Python over the same documents."""
import collections
import functools
import json
import math
import re

import pytest

from quendal import DB

from helpers import kind_order, open_road

CITIES = ["Oslo", "Rome", "Paris", "Lima"]
NAMES = ["Ann", "Ann Lee", "bob", "Cleo", "dan", "Eve", "ann", "Zoe"]
MISSING = object()


def make_docs():
    docs = []
    for i in range(80):
        d = {
            "_collection": "users",
            "_key": f"u{i:02d}",
            "name": f"{NAMES[i % len(NAMES)]} {i // len(NAMES)}" if i % 11 else NAMES[i % len(NAMES)],
            "age": (i * 7) % 53,
            "city": CITIES[i % 4],
            "score": round(((i * 37) % 101) / 7, 3),
            "tags": ["t%d" % (i % 3), "t%d" % (i % 5)],
            "profile": {"lang": ["en", "no", "it"][i % 3], "level": i % 5},
        }
        docs.append(d)
    # Edge cases: a numeric text, a float, missing and null members.
    docs[3]["age"] = "30"
    docs[4]["age"] = 30.0
    del docs[5]["city"]
    docs[6]["city"] = None
    del docs[7]["age"]
    del docs[9]["name"]
    return docs


DOCS = make_docs()


@pytest.fixture(scope="module")
def users():
    d = DB()
    d.put_many([(f"users/{x['_key']}", json.dumps(x)) for x in DOCS])
    # Another collection must never leak into a users query.
    d.put("pets/p1", json.dumps({"_collection": "pets", "_key": "p1", "name": "Ann", "age": 3}))
    yield d
    d.close()


# ---- the oracle: the query semantics written out in plain Python ----


def get(d, f):
    return d.get(f, MISSING)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def same(a, b):
    if is_num(a) and is_num(b):
        return float(a) == float(b)
    return type(a) is type(b) and a == b


def eq(f, v):
    return lambda d: get(d, f) is not MISSING and same(get(d, f), v)


def neq(f, v):
    return lambda d: not eq(f, v)(d)


def num_test(f, test):
    return lambda d: is_num(get(d, f)) and test(float(get(d, f)))


def one_of(f, values):
    return lambda d: get(d, f) is not MISSING and any(same(get(d, f), v) for v in values)


def like(f, pattern, ci=False):
    """The pattern covers the whole value: '%' any run of characters, '_' one character."""
    regex = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)

    def matches(v):
        return re.fullmatch(regex, v, re.DOTALL | (re.IGNORECASE if ci else 0)) is not None

    return lambda d: isinstance(get(d, f), str) and matches(get(d, f))


def is_null(f):
    return lambda d: get(d, f) in (MISSING, None)


def both(*ps):
    return lambda d: all(p(d) for p in ps)


def either(*ps):
    return lambda d: any(p(d) for p in ps)


def kind_rank(v):
    """ORDER BY's kind order on every road: absent, null, booleans, numbers, texts, the rest."""
    if v is MISSING:
        return 0
    if v is None:
        return 1
    if isinstance(v, bool):
        return 2
    return 3 if is_num(v) else 4 if isinstance(v, str) else 5


def compare_values(a, b):
    """Order of ORDER BY keys: by kind, then numbers by value, texts by bytes, false < true."""
    if kind_rank(a) != kind_rank(b):
        return kind_rank(a) - kind_rank(b)
    if is_num(a) and is_num(b):
        return (a > b) - (a < b)
    if isinstance(a, str) and isinstance(b, str):
        ab, bb = a.encode(), b.encode()
        return (ab > bb) - (ab < bb)
    if isinstance(a, bool) and isinstance(b, bool):
        return int(a) - int(b)
    return 0


def order(rows, keys, value=get):
    def cmp(x, y):
        for f, asc in keys:
            c = compare_values(value(x, f), value(y, f))
            if c:
                return c if asc else -c
        return 0

    return sorted(rows, key=functools.cmp_to_key(cmp))


def project(d, cols):
    if cols is None:
        return "FULL"
    return {c: d[c] for c in cols if c in d}


def select(where=None, cols=None, order_by=(), offset=0, limit=None, distinct=False):
    docs = [d for d in DOCS if where is None or where(d)]
    docs = order(docs, order_by)
    rows = [(f"users/{d['_key']}", project(d, cols)) for d in docs]
    if distinct:
        seen, kept = set(), []
        for slug, v in rows:
            k = json.dumps(v, sort_keys=True)
            if k not in seen:
                seen.add(k)
                kept.append((slug, v))
        rows = kept
    end = None if limit is None else offset + limit
    return rows[offset:end]


def group(keys, aggs, where=None, having=None, order_by=(), offset=0, limit=None):
    """GROUP BY with aggregates: aggs is a list of (output name, function, field)."""
    groups = {}
    for d in DOCS:
        if where is not None and not where(d):
            continue
        gk = tuple(json.dumps(d.get(k)) for k in keys)
        groups.setdefault(gk, []).append(d)
    rows = []
    for members in groups.values():
        # Missing and null share a group, which shows null.
        row = {k: members[0].get(k) for k in keys}
        for name, fn, field in aggs:
            row[name] = aggregate(fn, field, members)
        if having is None or having(row):
            rows.append(row)
    rows = order(rows, order_by)
    end = None if limit is None else offset + limit
    return [("", r) for r in rows[offset:end]]


def aggregate(fn, field, docs):
    if fn == "COUNT" and field == "*":
        return len(docs)
    if fn == "COUNT":
        return sum(1 for d in docs if d.get(field) is not None)
    if fn in ("MIN", "MAX"):
        scalars = [d[field] for d in docs if isinstance(d.get(field), (bool, int, float, str))]
        return (min if fn == "MIN" else max)(scalars, key=kind_order, default=None)
    nums = [float(d[field]) for d in docs if is_num(d.get(field))]
    if not nums:
        return None
    # Floats are summed with compensation: the exactly rounded sum, whatever the order.
    return {"SUM": math.fsum(nums), "AVG": math.fsum(nums) / len(nums)}[fn]


def run(db, sql, params=None):
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [(h.slug, None if h.payload is None else json.loads(h.payload)) for h in hits]


def resolve_full(db, rows):
    return [(s, json.loads(db.get(s)) if v == "FULL" else v) for s, v in rows]


ADULT_IN = both(num_test("age", lambda x: x >= 18), one_of("city", ["Oslo", "Rome"]))

CASES = [
    ("all", "SELECT * FROM users", select()),
    ("projection", "SELECT name, age FROM users", select(cols=["name", "age"])),
    (
        "issue example",
        "SELECT name, age FROM users WHERE age >= 18 AND city IN ('Oslo','Rome') ORDER BY age DESC LIMIT 10 OFFSET 5",
        select(ADULT_IN, ["name", "age"], [("age", False)], 5, 10),
    ),
    ("eq number", "SELECT _key FROM users WHERE age = 30", select(eq("age", 30), ["_key"])),
    ("eq text", "SELECT _key FROM users WHERE city = 'Rome'", select(eq("city", "Rome"), ["_key"])),
    ("neq keeps missing", "SELECT _key FROM users WHERE city != 'Oslo'", select(neq("city", "Oslo"), ["_key"])),
    ("gt", "SELECT _key FROM users WHERE score > 7.5", select(num_test("score", lambda x: x > 7.5), ["_key"])),
    ("lte", "SELECT _key FROM users WHERE age <= 10", select(num_test("age", lambda x: x <= 10), ["_key"])),
    (
        "between",
        "SELECT _key FROM users WHERE age BETWEEN 20 AND 30",
        select(num_test("age", lambda x: 20 <= x <= 30), ["_key"]),
    ),
    ("in", "SELECT _key FROM users WHERE city IN ('Lima', 'Paris')", select(one_of("city", ["Lima", "Paris"]), ["_key"])),
    (
        "or",
        "SELECT _key FROM users WHERE city = 'Oslo' OR age < 5",
        select(either(eq("city", "Oslo"), num_test("age", lambda x: x < 5)), ["_key"]),
    ),
    (
        "and or",
        "SELECT _key FROM users WHERE (city = 'Oslo' OR city = 'Lima') AND score >= 5",
        select(both(one_of("city", ["Oslo", "Lima"]), num_test("score", lambda x: x >= 5)), ["_key"]),
    ),
    ("not", "SELECT _key FROM users WHERE NOT city = 'Rome'", select(lambda d: not eq("city", "Rome")(d), ["_key"])),
    ("is null", "SELECT _key FROM users WHERE city IS NULL", select(is_null("city"), ["_key"])),
    ("is not null", "SELECT _key FROM users WHERE age IS NOT NULL", select(lambda d: not is_null("age")(d), ["_key"])),
    ("like", "SELECT name FROM users WHERE name LIKE 'Ann%'", select(like("name", "Ann%"), ["name"])),
    ("like fragments", "SELECT name FROM users WHERE name LIKE '%n%e%'", select(like("name", "%n%e%"), ["name"])),
    ("like inner", "SELECT name FROM users WHERE name LIKE '%ob 1%'", select(like("name", "%ob 1%"), ["name"])),
    ("like one character", "SELECT name FROM users WHERE name LIKE 'b_b 1_'", select(like("name", "b_b 1_"), ["name"])),
    ("ilike", "SELECT name FROM users WHERE name ILIKE 'ANN%'", select(like("name", "ANN%", True), ["name"])),
    (
        "array contains",
        "SELECT _key FROM users WHERE tags @> ['t1', 't2']",
        select(lambda d: {"t1", "t2"} <= set(d["tags"]), ["_key"]),
    ),
    ("order asc", "SELECT name FROM users ORDER BY name", select(cols=["name"], order_by=[("name", True)])),
    (
        "order two keys",
        "SELECT city, score FROM users WHERE city IS NOT NULL ORDER BY city DESC, score ASC",
        select(lambda d: not is_null("city")(d), ["city", "score"], [("city", False), ("score", True)]),
    ),
    ("limit", "SELECT _key FROM users LIMIT 7", select(cols=["_key"], limit=7)),
    ("offset past end", "SELECT _key FROM users LIMIT 5 OFFSET 500", []),
    ("limit zero", "SELECT _key FROM users LIMIT 0", []),
    # OFFSET with LIMIT behind an ORDER BY: the look-ahead bound is skip + take.
    (
        "order limit offset",
        "SELECT name FROM users ORDER BY name LIMIT 5 OFFSET 10",
        select(cols=["name"], order_by=[("name", True)], offset=10, limit=5),
    ),
    (
        "json path",
        "SELECT profile->>'lang' AS lang, profile->'level' AS level FROM users WHERE city = 'Lima'",
        [(f"users/{d['_key']}", {"lang": d["profile"]["lang"], "level": d["profile"]["level"]})
         for d in DOCS if eq("city", "Lima")(d)],
    ),
    (
        "case",
        "SELECT _key, CASE WHEN age >= 18 THEN 'adult' ELSE 'minor' END AS k FROM users LIMIT 12",
        [(f"users/{d['_key']}", {"_key": d["_key"], "k": "adult" if is_num(d.get("age")) and d["age"] >= 18 else "minor"})
         for d in DOCS[:12]],
    ),
    # DISTINCT before OFFSET and LIMIT.
    ("distinct", "SELECT DISTINCT city FROM users", select(cols=["city"], distinct=True)),
    (
        "distinct order limit",
        "SELECT DISTINCT city FROM users WHERE city IS NOT NULL ORDER BY city LIMIT 3",
        select(lambda d: not is_null("city")(d), ["city"], [("city", True)], distinct=True, limit=3),
    ),
    (
        "distinct offset",
        "SELECT DISTINCT profile->>'lang' AS lang FROM users LIMIT 2 OFFSET 1",
        [(f"users/u{i:02d}", {"lang": lang}) for i, lang in [(1, "no"), (2, "it")]],
    ),
    (
        "group by",
        "SELECT city, COUNT(*) AS n, AVG(age) AS a, MAX(score) AS m FROM users GROUP BY city",
        group(["city"], [("n", "COUNT", "*"), ("a", "AVG", "age"), ("m", "MAX", "score")]),
    ),
    (
        "group by having order",
        "SELECT city, COUNT(*) AS n, SUM(age) AS s FROM users WHERE score > 2 GROUP BY city "
        "HAVING COUNT(*) > 10 ORDER BY s DESC",
        group(["city"], [("n", "COUNT", "*"), ("s", "SUM", "age")], where=num_test("score", lambda x: x > 2),
              having=lambda r: r["n"] > 10, order_by=[("s", False)]),
    ),
    (
        "group by limit offset",
        "SELECT city, COUNT(*) AS n FROM users GROUP BY city ORDER BY city LIMIT 2 OFFSET 1",
        group(["city"], [("n", "COUNT", "*")], order_by=[("city", True)], offset=1, limit=2),
    ),
    (
        "aggregates",
        "SELECT COUNT(*) AS n, COUNT(age) AS c, SUM(age) AS s, AVG(score) AS a, MIN(age) AS lo, MAX(age) AS hi FROM users",
        [("", {"n": 80, "c": aggregate("COUNT", "age", DOCS), "s": aggregate("SUM", "age", DOCS),
               "a": aggregate("AVG", "score", DOCS), "lo": aggregate("MIN", "age", DOCS),
               "hi": aggregate("MAX", "age", DOCS)})],
    ),
    (
        "aggregate before limit",
        "SELECT COUNT(*) AS n FROM users WHERE city = 'Rome' LIMIT 5",
        group([], [("n", "COUNT", "*")], where=eq("city", "Rome"), limit=5),
    ),
]


@pytest.mark.parametrize("sql,expected", [(q, e) for _, q, e in CASES], ids=[n for n, _, _ in CASES])
def test_query_matches_python(users, sql, expected):
    assert run(users, sql) == resolve_full(users, expected)


def test_order_limit_offset_returns_full_page(users):
    # Fifteen rows exist before the cut: the page of five after ten must be complete.
    rows = run(users, "SELECT _key FROM users WHERE age >= 0 ORDER BY age LIMIT 5 OFFSET 10")
    assert len(rows) == 5


NULL_GROUP_DOCS = [{"g": "a"}, {"g": "b"}, {}, {"g": None}, {"g": "a"}]


def null_group_rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)] + [
        json.loads(h.payload) for h in db.query_prepared(db.prepare(sql))]


@pytest.mark.parametrize("index", [None, "btree", "hash"])
@pytest.mark.parametrize("large", [False, True])
def test_the_null_group_shows_one_row_in_either_order(tmp_path, index, large):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i, doc in enumerate(NULL_GROUP_DOCS):
            # A large document takes the member read of large payloads.
            pad = {"pad": "x" * 70_000} if large else {}
            db.put(f"t/{i}", json.dumps({"_collection": "t", **doc, **pad}))
        if index:
            db.execute(f"CREATE INDEX ON t USING {index} (g)")
        db.compact()
    # Groups in first-seen order; ORDER BY puts null first ascending, as it sorts documents.
    seen = [{"c": 2, "g": "a"}, {"c": 1, "g": "b"}, {"c": 2, "g": None}]
    asc = seen[-1:] + seen[:-1]
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(str(d)) as db:
            base = "SELECT g, COUNT(*) AS c FROM t GROUP BY g"
            assert null_group_rows(db, base) == seen * 2
            assert null_group_rows(db, base + " ORDER BY g") == asc * 2
            assert null_group_rows(db, base + " ORDER BY g DESC") == asc[::-1] * 2
            assert null_group_rows(db, base + " ORDER BY g DESC LIMIT 1") == [asc[-1]] * 2
            match = "SELECT a.g AS g, COUNT(*) AS c FROM MATCH (a:t) GROUP BY a.g ORDER BY g"
            assert null_group_rows(db, match) == asc * 2
            assert null_group_rows(db, match + " DESC") == asc[::-1] * 2


def write_fives(db):
    """Three documents whose n is 5: a literal (stored 5.0), a bound value and a put (both 5);
    one whose n is 7; and a list written as [1, 2] and as [1.0, 2.0]."""
    db.execute("INSERT INTO t (_key, name, n) VALUES ('a', 'a', 5)")
    db.execute("INSERT INTO t (_key, name, n) VALUES ($1, $2, $3)", ["b", "b", 5])
    db.put("t/c", json.dumps({"_collection": "t", "name": "c", "n": 5, "v": [1, 2]}))
    db.put("t/d", json.dumps({"_collection": "t", "name": "d", "n": 7, "v": [1.0, 2.0]}))
    db.put("h/h", json.dumps({"_collection": "h"}))
    for k in "abcd":
        db.link("h/h", f"t/{k}", "has")


# Each road keys a number by its value: 5 and 5.0 are one group, one distinct value, one
# UNION row, inside a list as well. Python's == takes 5 for 5.0, so the rows read alike
# whichever form a group shows.
NUMBER_KEY_ROADS = [
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n", [{"n": 5, "c": 3}, {"n": 7, "c": 1}]),
    ("SELECT v, COUNT(*) AS c FROM t GROUP BY v", [{"v": None, "c": 2}, {"v": [1, 2], "c": 2}]),
    ("SELECT DISTINCT n FROM t", [{"n": 5}, {"n": 7}]),
    ("SELECT DISTINCT n FROM t LIMIT 5", [{"n": 5}, {"n": 7}]),
    ("SELECT DISTINCT COUNT(*) AS c FROM t GROUP BY name", [{"c": 1}]),
    ("SELECT COUNT(DISTINCT n) AS c, COUNT(DISTINCT v) AS d FROM t", [{"c": 2, "d": 1}]),
    ("SELECT m.n AS n, COUNT(*) AS c FROM MATCH (m:t) GROUP BY m.n", [{"n": 5, "c": 3}, {"n": 7, "c": 1}]),
    ("SELECT m.v AS v, COUNT(*) AS c FROM MATCH (m:t) GROUP BY m.v", [{"v": None, "c": 2}, {"v": [1, 2], "c": 2}]),
    ("SELECT DISTINCT m.n AS n FROM MATCH (m:t)", [{"n": 5}, {"n": 7}]),
    ("SELECT COUNT(DISTINCT m.n) AS c, COUNT(DISTINCT m.v) AS d FROM MATCH (m:t)", [{"c": 2, "d": 1}]),
    ("SELECT COUNT(DISTINCT b.n) AS c FROM MATCH (h:h)-[:has]->(b)", [{"c": 2}]),
    ("SELECT n, c FROM MATCH (m:t) WITH m.n AS n, COUNT(*) AS c MATCH (h:h)", [{"n": 5, "c": 3}, {"n": 7, "c": 1}]),
    ("SELECT m.n AS n FROM MATCH (m:t) WHERE m.name = 'a' "
     "UNION SELECT m.n AS n FROM MATCH (m:t) WHERE m.name = 'c'", [{"n": 5}]),
    ("SELECT m.v AS v FROM MATCH (m:t) WHERE m.name = 'c' "
     "UNION SELECT m.v AS v FROM MATCH (m:t) WHERE m.name = 'd'", [{"v": [1, 2]}]),
    ("SELECT COUNT(*) AS c FROM t WHERE n = 5", [{"c": 3}]),
    ("SELECT DISTINCT b.n AS n FROM MATCH (h:h)-[:has]->(b:t)", [{"n": 5}, {"n": 7}]),
    ("SELECT DISTINCT b.v AS v FROM MATCH (h:h)-[:has]->(b:t) WHERE b.name >= 'c'", [{"v": [1, 2]}]),
    ("SELECT DISTINCT b.n AS n FROM MATCH (b:t)<-[:has]-(h:h)", [{"n": 5}, {"n": 7}]),
    ("SELECT DISTINCT b.n AS n FROM MATCH (h:h)-[:has*1..2]->(b:t)", [{"n": 5}, {"n": 7}]),
    ("SELECT DISTINCT b.n AS n FROM MATCH (h:h)-[:has]->(b:t) ORDER BY n DESC", [{"n": 7}, {"n": 5}]),
    ("SELECT DISTINCT n FROM t ORDER BY n LIMIT 1", [{"n": 5}]),
]


def typed(value):
    """A value with each number marked by its kind, so that 5 and 5.0 read apart."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    return (type(value).__name__, value) if isinstance(value, (int, float)) and not isinstance(value, bool) else value


@pytest.mark.parametrize("index", [None, "btree", "hash"])
@pytest.mark.parametrize("opening", ["memory", "reopened", "paged", "read_only"])
def test_a_number_is_one_key_whatever_form_it_was_written_in(tmp_path, opening, index):
    def fill(db):
        if index:
            db.execute(f"CREATE INDEX ON t USING {index} (n)")
        write_fives(db)

    if opening == "memory":
        db = DB()
        fill(db)
    else:
        with DB(str(tmp_path / "db")) as db:
            fill(db)
            if opening != "reopened":
                db.compact()
        db = {"reopened": DB, "paged": DB.open_paged, "read_only": DB.open_read_only}[opening](str(tmp_path / "db"))
    with db:
        for sql, want in NUMBER_KEY_ROADS:
            # Each group and distinct row shows one form: a whole number as an integer.
            assert [typed(json.loads(h.payload)) for h in db.query(sql)] == typed(want), sql
            assert [typed(json.loads(h.payload)) for h in db.query_prepared(db.prepare(sql))] == typed(want), sql


BIG = 9007199254740993  # 2^53 + 1, which a 64-bit float rounds to 2^53


def write_big_numbers(db):
    """n is 2^53 + 1 in a (put) and d (a literal), 2^53 in b (bound) and c (put as a float)."""
    db.put("t/a", json.dumps({"_collection": "t", "name": "a", "n": BIG}))
    db.execute("INSERT INTO t (_key, name, n) VALUES ($1, $2, $3)", ["b", "b", BIG - 1])
    db.put("t/c", json.dumps({"_collection": "t", "name": "c", "n": float(BIG - 1)}))
    db.execute(f"INSERT INTO t (_key, name, n) VALUES ('d', 'd', {BIG})")
    db.put("h/h", json.dumps({"_collection": "h"}))
    for k in "abcd":
        db.link("h/h", f"t/{k}", "has")


TOP, LOW = [{"name": "a"}, {"name": "d"}], [{"name": "b"}, {"name": "c"}]
# Each road compares, sorts and keys integers exactly, and an integer with a float by value:
# (query, bound values, rows, whether their order counts). 2^53 + 1 matched, sorted and
# grouped as 2^53.
BIG_NUMBER_ROADS = [
    (f"SELECT name FROM t WHERE n = {BIG}", None, TOP, False),
    ("SELECT name FROM t WHERE n = $1", [BIG], TOP, False),
    (f"SELECT name FROM t WHERE n IN (1, {BIG})", None, TOP, False),
    ("SELECT name FROM t WHERE n IN ($1)", [BIG], TOP, False),
    (f"SELECT name FROM t WHERE n <> {BIG}", None, LOW, False),
    (f"SELECT name FROM t WHERE n = {BIG - 1}", None, LOW, False),
    ("SELECT name FROM t WHERE n = $1", [float(BIG - 1)], LOW, False),
    (f"SELECT name FROM t WHERE n = {BIG} AND name <> 'x'", None, TOP, False),
    ("SELECT name FROM t ORDER BY n DESC, name", None, TOP + LOW, True),
    ("SELECT name FROM t ORDER BY n, name LIMIT 2", None, LOW, True),
    ("SELECT name FROM t ORDER BY n DESC LIMIT 2", None, TOP, False),
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n", None, [{"n": BIG, "c": 2}, {"n": BIG - 1, "c": 2}], False),
    ("SELECT DISTINCT n FROM t", None, [{"n": BIG}, {"n": BIG - 1}], False),
    ("SELECT COUNT(DISTINCT n) AS c FROM t", None, [{"c": 2}], False),
    (f"SELECT m.name AS name FROM MATCH (m:t) WHERE m.n = {BIG}", None, TOP, False),
    ("SELECT m.name AS name FROM MATCH (m:t) WHERE m.n = $1", [BIG], TOP, False),
    (f"SELECT m.name AS name FROM MATCH (m:t {{n: {BIG}}})", None, TOP, False),
    (f"SELECT b.name AS name FROM MATCH (h:h)-[:has]->(b:t) WHERE b.n = {BIG}", None, TOP, False),
    ("SELECT m.name AS name FROM MATCH (m:t) ORDER BY m.n DESC LIMIT 2", None, TOP, False),
    ("SELECT m.n AS n, COUNT(*) AS c FROM MATCH (m:t) GROUP BY m.n", None,
     [{"n": BIG, "c": 2}, {"n": BIG - 1, "c": 2}], False),
    ("SELECT DISTINCT m.n AS n FROM MATCH (m:t)", None, [{"n": BIG}, {"n": BIG - 1}], False),
    ("SELECT n, c FROM MATCH (m:t) WITH m.n AS n, COUNT(*) AS c MATCH (h:h)", None,
     [{"n": BIG, "c": 2}, {"n": BIG - 1, "c": 2}], False),
    ("SELECT m.n AS n FROM MATCH (m:t) WHERE m.name = 'a' UNION SELECT m.n AS n FROM MATCH (m:t) WHERE m.name = 'b'",
     None, [{"n": BIG}, {"n": BIG - 1}], False),
    (f"SELECT x.name AS name FROM t AS x, MATCH (h:h) WHERE x.n = {BIG}", None, TOP, False),
    (f"SELECT name FROM t WHERE n > {BIG - 1}", None, TOP, False),
    ("SELECT name FROM t WHERE n >= $1 AND n <= $1", [float(BIG - 1)], LOW, False),
    (f"SELECT name FROM t WHERE NOT n BETWEEN 0 AND {BIG - 1}", None, TOP, False),
    (f"SELECT m.name AS name FROM MATCH (m:t) WHERE m.n < {BIG}", None, LOW, False),
    (f"SELECT m.name AS name FROM MATCH (m:t) WHERE m.n > {BIG - 1}", None, TOP, False),
]


@pytest.mark.parametrize("index", [None, "btree", "hash", "gin"])
@pytest.mark.parametrize("opening", ["memory", "reopen", "paged", "read_only"])
def test_integers_beyond_2_53_compare_exactly_on_every_road(tmp_path, opening, index):
    def fill(db):
        write_big_numbers(db)
        if index:  # built over the rows there
            db.execute(f"CREATE INDEX ON t USING {index} (n)")

    with open_road(opening, tmp_path, fill) as db:
        for sql, params, want, ordered in BIG_NUMBER_ROADS:
            for hits in (db.query(sql, params), db.query_prepared(db.prepare(sql), params or [])):
                got = [json.loads(h.payload) for h in hits]
                # Python's == reads an int and a float exactly, as the rows must.
                assert (got if ordered else sorted(got, key=repr)) == (want if ordered else sorted(want, key=repr)), sql


@pytest.mark.parametrize("road", ["plain", "bound", "prepared"])
@pytest.mark.parametrize("where,want", [("n < {}", LOW), ("n >= {}", TOP), ("n BETWEEN 0 AND {}", TOP + LOW)])
def test_an_ordered_bound_no_float_holds_is_taken_exactly_in_a_plain_where(db, road, where, want):
    # An f64 bound would read n < 2^53 + 1 as n < 2^53 and leave out 2^53.
    write_big_numbers(db)
    sql = "SELECT name FROM t WHERE " + where.format(BIG if road == "plain" else "$1")
    hits = db.query_prepared(db.prepare(sql), [BIG]) if road == "prepared" else db.query(sql, [BIG] if "$" in sql else None)
    assert sorted((json.loads(h.payload) for h in hits), key=repr) == sorted(want, key=repr)


def test_group_rows_order_strings_by_content(db):
    for i, name in enumerate(["Ann Lee", "Bo", "Ann", "Ann Lee"]):
        db.put(f"p/{i}", json.dumps({"_collection": "p", "_key": str(i), "name": name}))
    rows = run(db, "SELECT name, COUNT(*) AS n FROM p GROUP BY name ORDER BY name")
    assert [r for _, r in rows] == [{"name": "Ann", "n": 1}, {"name": "Ann Lee", "n": 2}, {"name": "Bo", "n": 1}]


@pytest.mark.parametrize(
    "sql,expected",
    [
        # An empty working set still gives one row with every aggregate column.
        ("SELECT COUNT(*) AS n, SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi FROM t WHERE v > 100",
         {"n": 0, "s": None, "a": None, "lo": None, "hi": None}),
        # Two aggregates of one function never share an accumulator.
        ("SELECT MIN(v), MIN(w) AS mw FROM t", {"min": 2.0, "mw": 1.0}),
        ("SELECT MIN(w) AS mw, MIN(v) FROM t", {"min": 2.0, "mw": 1.0}),
        ("SELECT COUNT(*), COUNT(w) AS cw FROM t", {"count": 4, "cw": 3}),
        ("SELECT COUNT(w) AS cw, COUNT(*) FROM t", {"count": 4, "cw": 3}),
    ],
)
def test_aggregate_columns(db, sql, expected):
    for i, doc in enumerate([{"v": 2, "w": 1}, {"v": 3, "w": "x"}, {"v": 5, "w": 7}, {"v": 8}]):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), **doc}))
    assert run(db, sql) == [("", expected)]


@pytest.fixture
def labelled(db):
    for i, (lab, a, b) in enumerate([("x", 1, 10), ("y", 2, 20), ("x", 3, 30)]):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), "lab": lab, "a": a, "b": b,
                                     "p": {"x": a}, "q": {"x": b}}))
    db.link("t/0", "t/1", "r")
    return db


# Two different items under one default name would leave one value in the row: refused on
# the plain road and on the MATCH road, naming the column.
@pytest.mark.parametrize(
    "sql,name",
    [
        ("SELECT p->>'x', q->>'x' FROM t", "x"),
        ("SELECT a.lab AS \"b.lab\", b.lab FROM MATCH (a:t)-[:r]->(b)", "b.lab"),
        # Two aliases written alike lose a value just the same.
        ("SELECT MIN(a) AS x, MAX(a) AS x FROM t", "x"),
        ("SELECT lab AS x, MAX(a) AS x FROM t GROUP BY lab", "x"),
        ("SELECT a AS x, b AS x FROM t", "x"),
        ("SELECT SUM(a.a) AS s, SUM(a.b) AS s FROM MATCH (a:t)", "s"),
        ("SELECT a.lab AS x, b.lab AS x FROM MATCH (a:t)-[:r]->(b)", "x"),
        ("SELECT k FROM MATCH (a:t) WITH a, a.a AS k, a.b AS k MATCH (a)", "k"),
        ("SELECT k FROM MATCH (a:t) WITH a, AVG(a.a) AS k, MIN(a.b) AS k MATCH (a)", "k"),
        ("SELECT x.a AS k, y.a AS k FROM t AS x, t AS y", "k"),
        # One item written twice is two columns under one name just the same.
        ("SELECT lab, lab FROM t WHERE a = 1", "lab"),
        ("SELECT lab, lab AS lab FROM t WHERE a = 1", "lab"),
        ("SELECT a AS s, a AS s FROM t WHERE a = 1", "s"),
        ("SELECT COUNT(*), COUNT(*) FROM t", "count"),
        ("SELECT a.lab, a.lab FROM MATCH (a:t) WHERE a.a = 1", "a.lab"),
        ("SELECT COUNT(*), COUNT(*) FROM MATCH (a:t)", "count"),
        ("SELECT k FROM MATCH (a:t) WITH a, a.a AS k, a.a AS k MATCH (a)", "k"),
    ],
)
def test_two_items_under_one_name_are_refused(labelled, sql, name):
    with pytest.raises(OSError) as e:
        labelled.query(sql)
    assert str(e.value) == f'invalid value: two select items are both named "{name}"; give each its own name with AS'
    with pytest.raises(OSError, match="give each its own name"):
        labelled.query_prepared(labelled.prepare(sql))


# Two different aggregates written without AS: each keeps its argument in its name where their
# short names ("sum", "count") would fall together, on the plain road and the MATCH road.
@pytest.mark.parametrize("sql, names", [
    ("SELECT COUNT(*), COUNT(DISTINCT lab) FROM t", ["__AGG__COUNTD__lab", "__AGG__COUNT__*"]),
    ("SELECT SUM(a), SUM(b) FROM t", ["__AGG__SUM__a", "__AGG__SUM__b"]),
    ("SELECT lab, MAX(a), MAX(b) FROM t GROUP BY lab", ["__AGG__MAX__a", "__AGG__MAX__b", "lab"]),
    ("SELECT COUNT(*), SUM(a) AS count FROM t", ["__AGG__COUNT__*", "count"]),
    ("SELECT COUNT(*), COUNT(DISTINCT a.lab) FROM MATCH (a:t)", ["__AGG__COUNTD__a.lab", "__AGG__COUNT__*"]),
    ("SELECT SUM(a.a), SUM(a.b) FROM MATCH (a:t)", ["__AGG__SUM__a.a", "__AGG__SUM__a.b"]),
    ("SELECT a.lab, COUNT(*), COUNT(DISTINCT b.lab) FROM MATCH (a:t)-[:r]->(b) GROUP BY a.lab",
     ["__AGG__COUNTD__b.lab", "__AGG__COUNT__*", "a.lab"]),
    ("SELECT MIN(a.a), MIN(a.b) AS min FROM MATCH (a:t)", ["__AGG__MIN__a.a", "min"]),
])
def test_two_different_unaliased_aggregates_are_told_apart(labelled, sql, names):
    for hits in (labelled.query(sql), labelled.query_prepared(labelled.prepare(sql))):
        assert hits and all(sorted(json.loads(h.payload)) == names for h in hits)


# A query that cannot mean what it says is refused, saying what to write instead, on every
# road that reads it; a refused UPDATE or DELETE changes nothing.
@pytest.mark.parametrize(
    "sql,message",
    [
        ("SELECT * FROM t WHERE COUNT(*) > 1", "COUNT(*) in WHERE: .*write GROUP BY ... HAVING COUNT(*) ..."),
        ("SELECT lab FROM t WHERE a > 0 AND (MAX(b) > 1 OR a = 2) GROUP BY lab", "MAX(b) in WHERE: "),
        ("SELECT lab FROM t WHERE NOT SUM(a) = 3 GROUP BY lab", "SUM(a) in WHERE: "),
        ("DELETE FROM t WHERE COUNT(*) > 1", "COUNT(*) in WHERE: "),
        ("UPDATE t SET a = 0 WHERE AVG(a) > 1", "AVG(a) in WHERE: "),
        ("SELECT lab, COUNT(*) AS c FROM t GROUP BY lab HAVING b > 100",
         "HAVING b: b is neither a GROUP BY column nor an aggregate; test it in WHERE, add it to GROUP BY, "
         "or test an aggregate of it such as MAX(b)"),
        ("SELECT lab, COUNT(*) AS c FROM t GROUP BY lab HAVING c > 1 OR NOT b = 3", "HAVING b: "),
        ("SELECT COUNT(*) AS c FROM t HAVING lab = 'x'", "HAVING lab: "),
    ],
)
def test_queries_that_cannot_mean_what_they_say_are_refused(labelled, sql, message):
    before = {s: labelled.get(s) for s in labelled.all_slugs()}
    pattern = "^invalid value: " + re.escape(message).replace(re.escape(".*"), ".*")
    with pytest.raises(OSError, match=pattern):
        labelled.execute(sql) if sql.startswith(("DELETE", "UPDATE")) else labelled.query(sql)
    if sql.startswith("SELECT"):
        with pytest.raises(OSError, match=pattern):
            labelled.query_prepared(labelled.prepare(sql))
        with pytest.raises(OSError, match=pattern):
            labelled.execute(f"CREATE MATERIALIZED VIEW v AS {sql}")
    assert {s: labelled.get(s) for s in labelled.all_slugs()} == before


def refused_on_road(db, road, sql, params, message):
    """Runs `sql` with `params` twice on `road` (query, prepared or execute), expecting the
    refusal `message` and no change; returns the road's call."""
    run_on = {"query": db.query, "execute": db.execute,
              "prepared": lambda sql, params: db.query_prepared(db.prepare(sql), params)}[road]
    before = {s: db.get(s) for s in db.all_slugs()}
    for _ in range(2):  # a second INSERT of one text takes the kept template
        with pytest.raises(OSError, match=message):
            run_on(sql, params)
    assert {s: db.get(s) for s in db.all_slugs()} == before
    return run_on


@pytest.mark.parametrize(
    "road,sql,params,unread",
    [
        (road, sql, params, unread)
        for road in ["query", "prepared"]
        for sql, params, unread in [
            ("SELECT a FROM t WHERE lab = $2", ["x", "y"], 1),
            ("SELECT a FROM t WHERE a = $1 OR a = $3", [1, 2, 3], 2),
            ("SELECT b.a AS x FROM MATCH (a:t)-[:r]->(b) WHERE a._key = $2", ["1", "0"], 1),
        ]
    ] + [
        ("execute", "UPDATE t SET b = 0 WHERE lab = $2", ["x", "y"], 1),
        ("execute", "INSERT INTO t (_key, a) VALUES ($1, $3)", ["9", 1, 2], 2),
    ],
)
def test_a_value_no_parameter_reads_below_the_highest_is_refused(labelled, road, sql, params, unread):
    message = f"reads no \\${unread}: value {unread} would be dropped"
    refused_on_road(labelled, road, sql, params, message)


@pytest.mark.parametrize(
    "road,sql,params,uses",
    [
        (road, sql, params, uses)
        for road in ["query", "prepared"]
        for sql, params, uses in [
            ("SELECT a FROM t WHERE a = $1", [1, 2], "reads $1 to $1"),
            ("SELECT a FROM t WHERE a = $2 OR a = $1", [1, 2, 3], "reads $1 to $2"),
            ("SELECT a FROM t WHERE a = 1", [5], "reads no $n parameter"),
            ("SELECT b.a AS x FROM MATCH (a:t)-[:r]->(b) WHERE a._key = $1", ["0", "1"], "reads $1 to $1"),
        ]
    ] + [
        ("execute", "UPDATE t SET b = 0 WHERE a = $1", [1, 2], "reads $1 to $1"),
        ("execute", "DELETE FROM t WHERE a = 1", [1], "reads no $n parameter"),
        ("execute", "INSERT INTO t (_key, a) VALUES ($1, 7)", ["9", 1], "reads $1 to $1"),
    ],
)
def test_more_parameter_values_than_parameters_are_refused(labelled, road, sql, params, uses):
    values = "1 parameter value" if len(params) == 1 else f"{len(params)} parameter values"
    message = (f"^invalid value: {values} given, but the statement {re.escape(uses)}; "
               "pass one value per parameter$")
    run_on = refused_on_road(labelled, road, sql, params, message)
    # One value per parameter still runs, on a prepared statement's kept parse too.
    used = params[:-1]
    run_on(sql, used)
    run_on(sql, used)


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT COUNT(*) AS n, COUNT(DISTINCT lab) AS d FROM t", [{"n": 3, "d": 2}]),
        ("SELECT SUM(a), SUM(b) AS sb FROM t", [{"sum": 6.0, "sb": 60.0}]),
        ("SELECT COUNT(*) AS n, COUNT(DISTINCT a.lab) AS d FROM MATCH (a:t)", [{"n": 3, "d": 2}]),
        ("SELECT SUM(a.a), SUM(a.b) AS sb FROM MATCH (a:t)", [{"sum": 6.0, "sb": 60.0}]),
        ("SELECT lab, lab AS l2 FROM t WHERE a = 1", [{"lab": "x", "l2": "x"}]),
    ],
)
def test_items_named_apart_keep_every_value(labelled, sql, expected):
    assert [r for _, r in run(labelled, sql)] == expected


@pytest.mark.parametrize("item", ["a", "a.*"])
def test_bare_variables_beside_a_count_are_columns_of_their_name(labelled, item):
    # Beside other columns each is the column "a" holding the node's whole document.
    rows = run(labelled, f"SELECT {item}, a.lab AS l FROM MATCH (a:t) WHERE a.lab = 'y'")
    assert [(r["a"]["lab"], r["l"]) for _, r in rows] == [("y", "y")]
    # Beside a count it would show one arbitrary node of the group: refused as not grouped.
    for grouping in ["GROUP BY a.lab", ""]:
        with pytest.raises(OSError, match="must appear in the GROUP BY clause"):
            run(labelled, f"SELECT {item}, COUNT(*) FROM MATCH (a:t) {grouping}")
    # Both are one column written twice.
    with pytest.raises(OSError, match='two select items are both named "a"'):
        run(labelled, "SELECT a.*, a, a.lab AS l FROM MATCH (a:t)")


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT COUNT(name) AS n FROM t", [{"n": 4}]),
        ("SELECT COUNT(name) AS n, SUM(v) AS s FROM t", [{"n": 4, "s": 10.0}]),
        ("SELECT g, COUNT(name) AS n FROM t GROUP BY g", [{"g": "a", "n": 3}, {"g": "b", "n": 1}]),
        ("SELECT g FROM t GROUP BY g HAVING COUNT(name) > 2", [{"g": "a"}]),
        ("SELECT COUNT(*) AS c FROM t HAVING COUNT(name) = 4", [{"c": 6}]),
    ],
)
def test_count_of_a_field_counts_present_non_null_values_of_every_kind(db, sql, expected):
    docs = [{"g": "a", "name": "Ann", "v": 1}, {"g": "a", "name": [1], "v": 2}, {"g": "a", "name": {"x": 1}},
            {"g": "b", "name": True, "v": 3}, {"g": "b", "name": None, "v": 4}, {"g": "b"}]
    for i, doc in enumerate(docs):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), **doc}))
    assert [r for _, r in run(db, sql)] == expected


@pytest.mark.parametrize(
    "sql,expected",
    [
        # The documents' own member w never decides the order: the alias wins.
        ("SELECT v AS w FROM t ORDER BY w", [{"w": 1}, {"w": 3}, {"w": 5}, {"w": 9}, {"w": 12}]),
        ("SELECT g, v AS w FROM t ORDER BY w DESC LIMIT 2", [{"g": "b", "w": 12}, {"g": "a", "w": 9}]),
        ("SELECT p->'x' AS x FROM t ORDER BY x DESC LIMIT 2", [{"x": 12}, {"x": 9}]),
        ("SELECT g, SUM(v) AS s FROM t GROUP BY g HAVING s > 12", [{"g": "a", "s": 14.0}, {"g": "b", "s": 15.0}]),
        ("SELECT g, SUM(v) AS s FROM t GROUP BY g HAVING s > 12 ORDER BY s DESC",
         [{"g": "b", "s": 15.0}, {"g": "a", "s": 14.0}]),
        ("SELECT g AS k, COUNT(*) AS n FROM t GROUP BY g HAVING n = 1 OR k = 'b'", [{"k": "b", "n": 2}, {"k": "c", "n": 1}]),
        ("SELECT SUM(v) AS s FROM t HAVING s > 12", [{"s": 30.0}]),
        ("SELECT SUM(v) AS s FROM t HAVING s > 30", []),
        # A name that is no alias still names the member.
        ("SELECT v FROM t ORDER BY w", [{"v": 3}, {"v": 9}, {"v": 12}, {"v": 1}, {"v": 5}]),
    ],
)
def test_order_by_and_having_read_select_aliases(db, sql, expected):
    for i, (g, v, w) in enumerate([("a", 5, 9), ("b", 3, 1), ("a", 9, 2), ("c", 1, 7), ("b", 12, 3)]):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), "g": g, "v": v, "w": w, "p": {"x": v}}))
    assert [r for _, r in run(db, sql)] == expected


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT YEAR(t) AS y, COUNT(*) AS c FROM e GROUP BY y",
        "SELECT DATE_TRUNC('year', t) AS y, COUNT(*) AS c FROM e GROUP BY y",
        "SELECT t->>'x' AS y, COUNT(*) AS c FROM e GROUP BY y",
        "SELECT COUNT(*) AS c FROM e GROUP BY c",
    ],
)
def test_group_by_the_alias_of_a_computed_column_is_refused(db, sql):
    # GROUP BY reads document members: grouping by a member that no document holds put the
    # years 2023 and 2024 in one group.
    db.execute("INSERT INTO e (_key, t) VALUES ('a', '2023-03-01T00:00:00Z'), ('b', '2024-03-01T00:00:00Z')")
    with pytest.raises(OSError, match="alias of a computed column"):
        db.query(sql)
    # The alias itself stands, and grouping by a member is unchanged.
    assert [r for _, r in run(db, "SELECT YEAR(t) AS y FROM e")] == [{"y": 2023}, {"y": 2024}]
    assert len(run(db, "SELECT t, COUNT(*) AS c FROM e GROUP BY t")) == 2


@pytest.fixture
def null_member_docs(db):
    """j/a holds a JSON null at meta.a, j/b the text "null", j/d no such key."""
    db.put("j/a", '{"_collection":"j","_key":"a","meta":{"a":null}}')
    db.put("j/b", '{"_collection":"j","_key":"b","meta":{"a":"null"}}')
    db.put("j/d", '{"_collection":"j","_key":"d","meta":{}}')
    return db


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT _key FROM j WHERE meta->>'a' IS NULL", [("j/a", {"_key": "a"}), ("j/d", {"_key": "d"})]),
        ("SELECT _key FROM j WHERE meta->>'a' IS NOT NULL", [("j/b", {"_key": "b"})]),
        ("SELECT _key FROM j WHERE meta->>'a' = 'null'", [("j/b", {"_key": "b"})]),
        ("SELECT meta->>'a' AS v FROM j", [("j/a", {"v": None}), ("j/b", {"v": "null"}), ("j/d", {})]),
        # ->> now agrees with -> on a null member.
        ("SELECT meta->'a' AS v FROM j", [("j/a", {"v": None}), ("j/b", {"v": "null"}), ("j/d", {})]),
    ],
)
def test_long_arrow_reads_a_null_member_as_null(null_member_docs, sql, expected):
    assert run(null_member_docs, sql) == expected


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT _key FROM j WHERE meta->>'x__y' = '1'", [("j/c", {"_key": "c"})]),
        ("SELECT meta->>'x__y' FROM j", [("j/c", {"x__y": "1"})]),
        ("SELECT _key FROM j WHERE meta->'x__y' IN (1, 3)", [("j/c", {"_key": "c"})]),
        ("SELECT meta->'x'->>'y' AS v FROM j", [("j/c", {"v": "2"})]),
        # A key ending in "_" ahead of another, and a field holding "__".
        ("SELECT \"e_\"->'f' AS v FROM j", [("j/c", {"v": 4})]),
        ("SELECT \"a__b\"->>'c' AS v FROM j ORDER BY meta->'x__y'", [("j/c", {"v": "3"})]),
    ],
)
def test_json_path_keys_may_hold_double_underscores(db, sql, expected):
    db.put("j/c", '{"_collection":"j","_key":"c","meta":{"x__y":1,"x":{"y":2}},"e_":{"f":4},"a__b":{"c":3}}')
    assert run(db, sql) == expected


@pytest.mark.parametrize(
    "where,params,keys",
    [
        ("a @> [1]", None, ["0"]),
        ("a @> [1, 2]", None, ["0"]),
        ("a @> 2", None, ["0", "2"]),
        ("a @> $1", [[1]], ["0"]),
        ("a @> $1", [[-1.0]], ["1"]),
        ("a @> ['1']", None, ["2"]),
        ("NOT a @> [1]", None, ["1", "2"]),
        ("a @> [1] OR n = 99", None, ["0"]),
        ("n = ANY([1, -1.0])", None, ["0", "1"]),
        ("n = ANY($1)", [[1.0, 2]], ["0", "2"]),
    ],
)
def test_array_contains_and_any_compare_numbers_by_value(db, where, params, keys):
    docs = [{"a": [1, 2], "n": 1}, {"a": [1.5, -1], "n": -1}, {"a": ["1", 2.0], "n": 2.0}]
    for i, doc in enumerate(docs):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), **doc}))
    assert [r["_key"] for _, r in run(db, f"SELECT _key FROM t WHERE {where}", params)] == keys


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
@pytest.mark.parametrize("road", ["query", "prepared"])
def test_non_finite_parameter_is_refused_not_bound_as_null(db, road, value):
    # Bound as null, a = $1 would have matched the document whose a is null.
    db.put("t/0", json.dumps({"_collection": "t", "_key": "0", "a": None}))
    sql = "SELECT _key FROM t WHERE a = $2 OR _key = $1"
    with pytest.raises(OSError, match=r"^parameter \$2 is NaN or infinite; only finite numbers can be bound$"):
        if road == "query":
            db.query(sql, ["x", value])
        else:
            db.query_prepared(db.prepare(sql), ["x", value])


def test_grouped_aggregates_keep_their_own_accumulators(db):
    for i, doc in enumerate([{"g": "a", "v": 2, "w": 9}, {"g": "a", "v": 3, "w": 1}, {"g": "b", "v": 5}]):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "_key": str(i), **doc}))
    rows = run(db, "SELECT g, MAX(v), MAX(w) AS mw FROM t GROUP BY g")
    assert rows == [("", {"g": "a", "max": 3.0, "mw": 9.0}), ("", {"g": "b", "max": 5.0, "mw": None})]


@pytest.fixture(params=["scan", "btree"])
def people(request, db):
    for n, (name, age) in enumerate([("ann", 30), ("bob", 20), ("cy", 50), ("keep", 40)], start=1):
        db.put(f"people/p{n}", json.dumps({"_collection": "people", "_key": f"p{n}", "name": name, "age": age}))
    if request.param == "btree":
        db.execute("CREATE INDEX ON people USING btree (age)")
    return db


@pytest.mark.parametrize("sql, params, expected", [
    # The aggregate reads every matching document; LIMIT and OFFSET cut its one row.
    ("SELECT COUNT(*) AS n FROM people LIMIT 1", None, [{"n": 4}]),
    ("SELECT AVG(age) AS a FROM people LIMIT 1", None, [{"a": 35}]),
    ("SELECT MAX(age) AS m FROM people ORDER BY age LIMIT 1", None, [{"m": 50}]),
    ("SELECT MIN(age) AS lo, SUM(age) AS s FROM people ORDER BY age DESC LIMIT 2", None, [{"lo": 20, "s": 140}]),
    ("SELECT COUNT(*) AS n FROM people WHERE age > $1 LIMIT 1", [25], [{"n": 3}]),
    ("SELECT COUNT(*) AS n FROM people HAVING COUNT(*) > 3 LIMIT 1", None, [{"n": 4}]),
    ("SELECT COUNT(*) AS n FROM people LIMIT 1 OFFSET 0", None, [{"n": 4}]),
    ("SELECT COUNT(*) AS n FROM people OFFSET 1", None, []),
    ("SELECT AVG(age) AS a FROM people LIMIT 0", None, []),
])
@pytest.mark.parametrize("road", ["query", "prepared"])
def test_an_aggregate_without_group_by_reads_every_row_before_paging(people, road, sql, params, expected):
    hits = people.query(sql, params) if road == "query" else people.query_prepared(people.prepare(sql), params or [])
    assert [json.loads(h.payload) for h in hits] == expected


@pytest.fixture
def big(db):
    """Two payloads over 64 KiB whose member `mid` sits outside the head and tail reads."""
    for key, mid in [("b1", 7), ("b2", 3)]:
        text = ('{"_collection":"big","_key":"%s","first":1,"pad1":"%s","mid":%d,"pad2":"%s","last":2}'
                % (key, "x" * 40000, mid, "y" * 40000))
        db.put(f"big/{key}", text)
    db.put("big/small", json.dumps({"_collection": "big", "_key": "small", "mid": 5}))
    return db


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT mid, last FROM big", [("big/b1", {"mid": 7, "last": 2}), ("big/b2", {"mid": 3, "last": 2}),
                                       ("big/small", {"mid": 5})]),
        ("SELECT _key FROM big ORDER BY mid", [("big/b2", {"_key": "b2"}), ("big/small", {"_key": "small"}),
                                               ("big/b1", {"_key": "b1"})]),
        ("SELECT _key FROM big WHERE mid = 7", [("big/b1", {"_key": "b1"})]),
        ("SELECT _key FROM big WHERE mid > 4", [("big/b1", {"_key": "b1"}), ("big/small", {"_key": "small"})]),
        ("SELECT SUM(mid) AS s FROM big", [("", {"s": 15.0})]),
        ("SELECT mid, COUNT(*) AS n FROM big GROUP BY mid ORDER BY mid DESC",
         [("", {"mid": 7, "n": 1}), ("", {"mid": 5, "n": 1}), ("", {"mid": 3, "n": 1})]),
    ],
)
def test_large_payload_members_are_never_missing(big, sql, expected):
    assert run(big, sql) == expected


def test_whole_payload_rows_and_other_collections(users):
    rows = run(users, "SELECT * FROM pets")
    assert rows == [("pets/p1", json.loads(users.get("pets/p1")))]
    assert run(users, "SELECT * FROM nobody") == []
    hits = users.query("SELECT * FROM ALL")
    assert {h.slug for h in hits} == {f"users/{d['_key']}" for d in DOCS} | {"pets/p1"}


def test_hit_payload_is_compact_json(users):
    hit = users.query("SELECT name, profile FROM users LIMIT 1")[0]
    assert hit.payload == '{"name":"Ann","profile":{"lang":"en","level":0}}'


@pytest.mark.parametrize(
    "sql,params,expected",
    [
        ("SELECT _key FROM users WHERE age > $1 AND city = $2", [40, "Oslo"],
         select(both(num_test("age", lambda x: x > 40), eq("city", "Oslo")), ["_key"])),
        ("SELECT _key FROM users WHERE name = $1", ["bob 1"], select(eq("name", "bob 1"), ["_key"])),
        ("SELECT _key FROM users WHERE city = $1", [None], select(eq("city", None), ["_key"])),
        ("SELECT _key FROM users LIMIT 2", [], select(cols=["_key"], limit=2)),
    ],
)
def test_query_with_params(users, sql, params, expected):
    assert run(users, sql, params) == expected


class _ListOfParams(list):
    pass


class _Shrinking:
    """A float that empties the parameter list holding it when converted."""

    def __init__(self, owner, value):
        self.owner, self.value = owner, value

    def __float__(self):
        self.owner.clear()
        return self.value


@pytest.mark.parametrize("make", [list, tuple, _ListOfParams, collections.deque])
def test_params_of_any_sequence_kind_bind_in_order(users, make):
    sql = "SELECT _key FROM users WHERE age > $1 AND city = $2"
    assert run(users, sql, make([40, "Oslo"])) == run(users, sql, [40, "Oslo"]) != []


def test_params_changed_while_converted_bind_as_first_read(users):
    params = []
    params += [_Shrinking(params, 40.0), "Oslo"]
    sql = "SELECT _key FROM users WHERE age > $1 AND city = $2"
    assert run(users, sql, params) == run(users, sql, [40.0, "Oslo"]) != []


@pytest.mark.parametrize(
    "sql,message",
    [
        ("", "unexpected end of input, expected SELECT"),
        ("INSERT INTO users (_key) VALUES ('x')", "expected SELECT"),
        ("SELECT * FROM users WHERE age > $1", "parameter $1 out of range (only 0 parameter(s) provided)"),
        ("SELECT * FROM users WHERE", "unexpected end of input"),
        ("SELECT " + "(" * 300 + "a" + ")" * 300 + " FROM users", "invalid value: query nesting too deep (> 256"),
    ],
)
def test_query_errors(users, sql, message):
    with pytest.raises(OSError) as e:
        users.query(sql)
    assert message in str(e.value)
    assert e.value.errno is None


@pytest.mark.parametrize(
    "sql,params",
    [
        ("SHOW TABLES", None),
        ("  show tables", None),
        ("\nShow Tables", None),
    ],
)
def test_show_road_is_taken(users, sql, params):
    rows = [json.loads(h.payload) for h in users.query(sql)]
    assert [r["name"] for r in rows] == ["pets", "users"]


@pytest.mark.parametrize("sql", ["SHOWTABLES", "SHOW;", "SHOWX TABLES"])
def test_show_lookalikes_go_to_the_parser(users, sql):
    with pytest.raises(OSError) as e:
        users.query(sql)
    assert str(e.value).startswith("expected SELECT, got ")  # the query parser's refusal


def test_show_with_params_goes_to_the_parser(users):
    with pytest.raises(OSError) as e:
        users.query("SHOW TABLES", [])
    assert str(e.value) == "expected SELECT, got `Kw(Show)`"


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT name FROM users WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)",
        "SELECT name FROM ALL WHERE VECTOR_NEAR(emb, [1.0, 0.0], 2)",
    ],
)
def test_vector_near_on_a_field_without_vectors_answers_empty(users, sql):
    assert users.query(sql) == []


def test_argument_errors(users, closed_db):
    with pytest.raises(TypeError, match="sql"):
        users.query()
    with pytest.raises(TypeError, match="params"):
        users.query("SELECT * FROM users", "abc")
    with pytest.raises(TypeError, match="parameter must be str, int, float, bool, None, or list\\[float\\]"):
        users.query("SELECT * FROM users", [{"a": 1}])
    assert run(users, "SELECT _key FROM users LIMIT 1", None) == [("users/u00", {"_key": "u00"})]
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.query("SELECT * FROM users")
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError, match="parameter must be"):
        closed_db.query("SELECT * FROM users", [{}])


def test_query_leaves_no_trace(users):
    before = users.node_count()
    users.query("SELECT * FROM users WHERE age > 10")
    with pytest.raises(OSError):
        users.query("SELECT FROM")
    assert users.node_count() == before


# Payloads as clients write them by hand: escapes, exponents, signed zeros, escaped member
# names (a repeated one is refused). Rows, filters and groups must see what a JSON reader sees.
AWKWARD = [
    '{"_collection":"w","_key":"k0","a":1e2,"s":"ro\\"me","n":"caf\\u00e9"}',
    '{"_collection":"w","_key":"k1","s":"Rome","a":-0.0}',
    '{"_collection":"w","_key":"k2","\\u0061":2.50,"s":"caf\u00e9 au lait"}',
    '{"_collection":"w", "_key" : "k3" , "a" : [1, "x"] , "s" : null}',
    '{"_collection":"w","_key":"k4","a":true,"s":"tab\\there\\u0001"}',
    '{"_collection":"w","_key":"k5","s":"Rome","a":"100","n":12345678901234567}',
]
AWKWARD_DOCS = [json.loads(t) for t in AWKWARD]


@pytest.fixture
def awkward(db):
    db.put_many([(f"w/k{i}", t) for i, t in enumerate(AWKWARD)])
    return db


def canonical(v):
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_projected_rows_are_canonical_json_of_the_members(awkward):
    hits = awkward.query("SELECT s, a, n FROM w")
    assert [h.slug for h in hits] == [f"w/k{i}" for i in range(len(AWKWARD))]
    for hit, d in zip(hits, AWKWARD_DOCS):
        assert hit.payload == canonical({k: d[k] for k in ("a", "n", "s") if k in d})


@pytest.mark.parametrize(
    "where,oracle",
    [
        ("a = 100", eq("a", 100)),
        ("a != 100", neq("a", 100)),
        ("a >= 0", num_test("a", lambda x: x >= 0)),
        ("a < 3 AND s IS NOT NULL", both(num_test("a", lambda x: x < 3), lambda d: not is_null("s")(d))),
        ("a IN (100, 2.5)", one_of("a", [100, 2.5])),
        ("s = 'ro\"me'", eq("s", 'ro"me')),
        ("s LIKE 'caf%' OR a = true", either(like("s", "caf%"), eq("a", True))),
        ("NOT (s = 'Rome' OR s IS NULL)", lambda d: not (eq("s", "Rome")(d) or is_null("s")(d))),
        ("n > 12345678901234566", num_test("n", lambda x: x > 12345678901234566)),
    ],
)
def test_filters_read_members_as_a_json_reader_does(awkward, where, oracle):
    got = [h.slug for h in awkward.query(f"SELECT _key FROM w WHERE {where}")]
    assert got == [f"w/{d['_key']}" for d in AWKWARD_DOCS if oracle(d)]


def test_order_and_group_read_members_as_a_json_reader_does(awkward):
    got = [h.slug for h in awkward.query("SELECT _key FROM w WHERE a > -1 ORDER BY a DESC LIMIT 2")]
    nums = [d for d in AWKWARD_DOCS if is_num(d.get("a")) and d["a"] > -1]
    assert got == [f"w/{d['_key']}" for d in order(nums, [("a", False)])[:2]]
    rows = run(awkward, "SELECT s, COUNT(*) AS c FROM w GROUP BY s")
    assert rows == [("", {"s": s, "c": c}) for s, c in [('ro"me', 1), ("Rome", 2), ("caf\u00e9 au lait", 1),
                                                          (None, 1), ("tab\there\u0001", 1)]]


# A LIMIT over filters that test each node reads the members in slices until the page is
# full: the page must be the one the whole filtered scan gives, whatever slice it ends in.
@pytest.fixture(scope="module")
def paged_scan():
    db = DB()
    for i in range(3000):
        doc = {"_collection": "p", "_key": f"k{i}", "n": i, "g": i % 97, "s": f"s{i % 7}"}
        if i % 5 == 0:
            del doc["s"]
        db.put(f"p/k{i}", json.dumps(doc))
    db.execute("CREATE INDEX ON p USING btree (n)")
    return db


@pytest.mark.parametrize("where", [
    "g = 3", "g = 96", "g = 1000", "s = 's2'", "s <> 's2'", "s IS NULL", "g IN (1, 2, 40)",
    "g > 90 AND s = 's1'", "g BETWEEN 10 AND 12", "n < 50 AND g = 3", "g >= 0",
])
@pytest.mark.parametrize("page", ["LIMIT 1", "LIMIT 10", "LIMIT 7 OFFSET 30", "LIMIT 0", "LIMIT 200 OFFSET 1",
                                  "LIMIT 5000"])
def test_a_limit_over_filters_gives_the_page_of_the_whole_scan(paged_scan, where, page):
    whole = [h.slug for h in paged_scan.query(f"SELECT _key FROM p WHERE {where}")]
    limit, _, offset = page.removeprefix("LIMIT ").partition(" OFFSET ")
    want = whole[int(offset or 0):][:int(limit)]
    assert [h.slug for h in paged_scan.query(f"SELECT _key FROM p WHERE {where} {page}")] == want
    assert [h.slug for h in paged_scan.query(f"SELECT * FROM p WHERE {where} {page}")] == want


def test_from_all_gives_its_rows_in_one_order_on_every_open(tmp_path):
    # Live the rows came in the hash table's order, after a checkpoint in the files': ties
    # under ORDER BY, and a LIMIT alone, kept other rows.
    def write(db):
        for c in ["people", "top", "zz", "aa"]:
            db.put(f"{c}/ann", json.dumps({"_collection": c}))
        for i in range(40):
            db.put(f"c{i % 7}/k{i}", json.dumps({"_collection": f"c{i % 7}"}))

    def read(db):
        return [[h.slug for h in db.query(sql)] for sql in (
            "SELECT _key FROM ALL ORDER BY _key LIMIT 1", "SELECT _key FROM ALL LIMIT 5", "SELECT * FROM ALL")]

    with DB() as db:
        write(db)
        want = read(db)
    d = str(tmp_path / "db")
    got = {}
    with DB(d) as db:
        write(db)
        got["live"] = read(db)
    with DB(d) as db:
        got["reopen"] = read(db)
        db.compact()
    for name, open_ in [("compact", DB), ("paged", DB.open_paged), ("read_only", DB.open_read_only)]:
        with open_(d) as db:
            got[name] = read(db)
    assert {name: answer for name, answer in got.items() if answer != want} == {}
