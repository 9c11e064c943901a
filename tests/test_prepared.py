"""DB.prepare and DB.query_prepared: a prepared statement keeps the lexed text, and for MATCH
selects the parse too, filled with each run's parameters; every run answers as the same text
queried with the same parameters would."""
import json
import re

import pytest

from quendal import DB, PreparedQuery


def fill(db, rows):
    for key, doc in rows.items():
        db.put(f"users/{key}", json.dumps({"_collection": "users", "_key": key, **doc}))


@pytest.fixture
def users(db):
    fill(db, {"a": {"age": 20, "city": "Oslo"}, "b": {"age": 30, "city": "Rome"}, "c": {"age": 40, "city": "Oslo"}})
    return db


def keys(hits):
    return [h.slug for h in hits]


def test_one_statement_many_parameter_lists(users):
    stmt = users.prepare("SELECT _key FROM users WHERE age > $1 AND city = $2 ORDER BY age DESC")
    assert isinstance(stmt, PreparedQuery)
    for params, want in [
        ([10, "Oslo"], ["users/c", "users/a"]),
        ([25, "Oslo"], ["users/c"]),
        ([25.5, "Rome"], ["users/b"]),
        ([99, "Oslo"], []),
    ]:
        assert keys(users.query_prepared(stmt, params)) == want
    # The same results as the unprepared query with the same parameters.
    assert keys(users.query_prepared(stmt, [10, "Oslo"])) == keys(
        users.query("SELECT _key FROM users WHERE age > $1 AND city = $2 ORDER BY age DESC", [10, "Oslo"]))


def test_prepared_statement_runs_on_another_db(users):
    stmt = users.prepare("SELECT _key FROM users WHERE city = $1")
    other = DB()
    try:
        fill(other, {"z": {"city": "Oslo"}})
        assert keys(other.query_prepared(stmt, ["Oslo"])) == ["users/z"]
        assert keys(users.query_prepared(stmt, ["Oslo"])) == ["users/a", "users/c"]
    finally:
        other.close()


def test_prepared_statement_sees_later_writes(users):
    stmt = users.prepare("SELECT _key FROM users WHERE city = 'Lima'")
    assert keys(users.query_prepared(stmt)) == []
    fill(users, {"d": {"city": "Lima"}})
    assert keys(users.query_prepared(stmt)) == ["users/d"]


@pytest.mark.parametrize(
    "sql,params,message",
    [
        ("SELECT * FROM users WHERE age > $1", None, "parameter $1 out of range (only 0 parameter(s) provided)"),
        ("SELECT * FROM users WHERE age > $2", [1], "parameter $2 out of range (only 1 parameter(s) provided)"),
        ("SELECT * FROM users LIMIT $1", ["x"], "parameter $1: expected number"),
        ("SELECT * FROM users LIMIT $1", [-1], "expected non-negative integer, got -1"),
    ],
)
def test_value_errors_show_on_every_run(users, sql, params, message):
    stmt = users.prepare(sql)  # the text reads; what the values give waits for the run
    for _ in range(2):
        with pytest.raises(OSError) as e:
            users.query_prepared(stmt, params)
        assert message in str(e.value)


TRAILING = 'expected end of input, got `Ident("garbage")`'


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT * FROM users LIMIT 1 garbage", TRAILING),
        ("SELECT * FROM users WHERE age > $1 LIMIT $2 garbage", TRAILING),
        ("SELECT * FROM users WHERE city = $1 ORDER BY age garbage", TRAILING),
        ("SELECT a.age FROM MATCH (a:users) WHERE a.city = $1 LIMIT 2 garbage", TRAILING),
        ("SELECT a.age FROM MATCH (a:users) UNION SELECT b.age FROM MATCH (b:users) garbage", TRAILING),
        ("INSERT INTO users (_key) VALUES ('q')", "expected SELECT, got `Kw(Insert)`"),
        ("SHOW TABLES", "expected SELECT, got `Kw(Show)`"),
        ("SELECT * FROM users WHERE", "unexpected end of input, expected identifier"),
        ("SELECT FROM users", 'expected FROM, got `Ident("users")`'),
    ],
)
def test_prepare_refuses_a_text_no_run_can_take(users, sql, message):
    # What a run of the text would say, said when it is prepared.
    if "$" not in sql and "SHOW" not in sql:
        with pytest.raises(OSError, match=re.escape(message)):
            users.query(sql)
    with pytest.raises(OSError) as e:
        users.prepare(sql)
    assert str(e.value) == message
    assert users.node_count() == 3


@pytest.mark.parametrize(
    "sql, params",
    [
        ("SELECT _key FROM users WHERE VECTOR_NEAR(emb, $1, $2)", [[1.0, 0.0], 2]),
        ("SELECT _key FROM users WHERE city = $1 LIMIT $2", ["Oslo", 5]),
        ("SELECT b._key FROM MATCH ($1)-[:knows]->(b) LIMIT $2", ["users/a", 3]),
        ("SELECT SUBSTRING(city, $1, $2) FROM users", [1, 2]),
    ],
)
def test_prepare_takes_texts_whose_values_decide(users, sql, params):
    stmt = users.prepare(sql)
    assert [h.payload for h in users.query_prepared(stmt, params)] == [h.payload for h in users.query(sql, params)]


@pytest.mark.parametrize(
    "sql,ok",
    [
        ("SELECT " + "(" * 256 + ")" * 256 + " FROM users", True),
        ("SELECT " + "(" * 257 + ")" * 257 + " FROM users", False),
        ("SELECT " + "[" * 200 + "(" * 57 + " FROM users", False),
        ("SELECT " + ")" * 300 + " FROM users", True),
    ],
)
def test_prepare_nesting_limit(users, sql, ok):
    if ok:
        # Within the limit the text is read, and refused for what it is.
        with pytest.raises(OSError) as e:
            users.prepare(sql)
        assert str(e.value).startswith("expected identifier, got ")
    else:
        with pytest.raises(OSError) as e:
            users.prepare(sql)
        assert str(e.value) == "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"


@pytest.mark.parametrize(
    "tail,message",
    [
        ("a = #", "expected valid SQL token, got `#`"),
        ("a = 'x' | 'y'", "expected valid SQL token, got `|`"),
        ("a ! 1", "expected =, got ` `"),
        ("a !", "expected =, got `end`"),
        ("tags @ ['a']", "expected > after @, got ` `"),
        ("a = $0", "invalid value: parameter index starts at $1, not $0"),
        ("a = $x", "expected parameter index after $, got `$`"),
        ("a = $18446744073709551616", "invalid number: `18446744073709551616`"),
        ("a = 1.5.2", "invalid number: `1.5.2`"),
    ],
)
def test_lexer_errors_raise_their_exact_text(users, tail, message):
    sql = "SELECT * FROM users WHERE " + tail
    for call in (users.prepare, users.query):
        with pytest.raises(OSError) as e:
            call(sql)
        assert str(e.value) == message


NESTING = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"


@pytest.mark.parametrize(
    "build,prepare_refuses",
    [
        (lambda n: "SELECT * FROM users WHERE " + "(" * n + "age > 1" + ")" * n, True),
        # No brackets: prepare keeps the text, and the parser's own depth budget refuses it.
        (lambda n: "SELECT * FROM users WHERE " + "NOT " * n + "age > 1", False),
        (lambda n: "SELECT * FROM users ORDER BY " + "- " * n + "age", False),
    ],
    ids=["parentheses", "not-chain", "minus-chain"],
)
def test_nesting_limit_is_256_on_every_road(users, build, prepare_refuses):
    ok = build(256)
    users.query(ok)
    users.query_prepared(users.prepare(ok))
    deep = build(257)
    with pytest.raises(OSError) as e:
        users.query(deep)
    assert str(e.value) == NESTING
    with pytest.raises(OSError) as e:
        if prepare_refuses:
            users.prepare(deep)
        else:
            users.query_prepared(users.prepare(deep))
    assert str(e.value) == NESTING


def test_argument_and_state_errors(users, closed_db):
    stmt = users.prepare("SELECT * FROM users")
    with pytest.raises(TypeError, match="stmt.*PreparedQuery"):
        users.query_prepared("SELECT * FROM users")
    with pytest.raises(TypeError, match="parameter must be str, int, float, bool, None, or list\\[float\\]"):
        users.query_prepared(stmt, [object()])
    with pytest.raises(TypeError):
        PreparedQuery()
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.prepare("SELECT * FROM users")
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.query_prepared(stmt)
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError, match="parameter must be"):
        closed_db.query_prepared(stmt, [{}])
    assert keys(users.query_prepared(stmt=stmt, params=None)) == ["users/a", "users/b", "users/c"]


def test_parameter_kinds_bind_as_values(users):
    fill(users, {"n": {"flag": True, "note": None, "v": [1.0, 2.0]}})
    stmt = users.prepare("SELECT _key FROM users WHERE flag = $1")
    assert keys(users.query_prepared(stmt, [True])) == ["users/n"]
    assert keys(users.query_prepared(stmt, [False])) == []
    assert keys(users.query_prepared(users.prepare("SELECT _key FROM users WHERE note IS NULL AND v IS NOT NULL"))) == [
        "users/n"]


@pytest.mark.parametrize("field, value, bound", [
    ("flag", "np.bool_(True)", True),
    ("flag", "np.bool_(False)", False),
    ("v", "np.array([1.0, 2.0], dtype=np.float32)", True),
    ("v", "np.array([1.0, 2.0])", True),
    ("v", "np.array([1.0, 9.0, 2.0], dtype=np.float32)[::2]", True),
    ("v", "np.array([1, 2])", True),
    ("v", "np.array([2.0, 1.0], dtype=np.float32)", False),
    ("one", "np.array([2.5])", True),
])
def test_numpy_parameters_bind_as_their_values(users, field, value, bound):
    np = pytest.importorskip("numpy")
    fill(users, {"n": {"flag": True, "v": [1.0, 2.0], "w": [1.0, 0.0], "one": [2.5]}})
    stmt = users.prepare(f"SELECT _key FROM users WHERE {field} = $1")
    assert keys(users.query_prepared(stmt, [eval(value, {"np": np})])) == (["users/n"] if bound else [])


def test_numpy_bool_array_parameter_is_refused(users):
    # Its booleans would bind as the numbers 1.0 and 0.0.
    np = pytest.importorskip("numpy")
    stmt = users.prepare("SELECT _key FROM users WHERE w = $1")
    with pytest.raises(TypeError, match=r"^parameter \$1: a boolean is not a number"):
        users.query_prepared(stmt, [np.array([True, False])])


def test_numpy_matrix_parameter_is_refused(users):
    np = pytest.importorskip("numpy")
    stmt = users.prepare("SELECT _key FROM users WHERE v = $1")
    with pytest.raises(TypeError, match="parameter must be str, int, float, bool, None, or list"):
        users.query_prepared(stmt, [np.zeros((2, 2), dtype=np.float32)])


# ---- one prepared MATCH statement, many parameter lists: same rows and errors as unprepared ----

@pytest.fixture
def people(db):
    ages = {"ann": 31, "bob": 45, "cy": 22, "dee": 60, "eve": 45}
    for key, age in ages.items():
        db.put(f"people/{key}", json.dumps({"_collection": "people", "age": age, "name": key.title(), "tags": [key[0]]}))
    for a, b in [("ann", "bob"), ("ann", "cy"), ("ann", "dee"), ("bob", "dee"), ("bob", "eve"),
                 ("cy", "ann"), ("dee", "eve"), ("eve", "ann")]:
        db.link(f"people/{a}", f"people/{b}", "knows")
    db.link("people/ann", "people/eve", "likes")
    return db


def answer(db, run):
    """Rows as (slug, payload) pairs, or the error's type and text."""
    try:
        return [(h.slug, h.payload) for h in run()]
    except Exception as e:  # noqa: BLE001 - the error itself is the answer compared
        return (type(e).__name__, str(e))


ONE_HOP = "SELECT b._key AS k, b.age AS age FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND b.age > $2"
PARAM_LISTS = {
    ONE_HOP: [
        ["ann", 30], ["bob", 30], ["ann", 30.5], ["ann", -1], ["ann", 2**63], ["ann", "40"],
        ["ann", None], ["ann", True], ["ann", [1, 2]], ["nobody", 1], ["ann"], ["ann", 1, 2], [],
        [7, 30], [None, 30], [["ann"], 30], ["ann", float("nan")], ["ann", 45], ["bob", 44.5],
    ],
    # A start node without a label, by its whole slug, and the end node's property map.
    "SELECT b._key AS k FROM MATCH (a)-[:knows]->(b {age: $2}) WHERE a._key = $1": [
        ["people/ann", 45], ["people/bob", 45], ["people/ann", 22], ["people/ann", "45"], ["ann", 45],
        ["people/ann", None],
    ],
    "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE b.age BETWEEN $1 AND $2 AND a._key = $3": [
        [30, 50, "ann"], [0, 100, "bob"], [50, 30, "ann"], [30.0, 45, "dee"], ["a", "z", "ann"],
    ],
    "SELECT DISTINCT b._key AS k FROM MATCH (a:people)-[:knows*1..2]->(b:people) WHERE a._key = $1 AND b.name = $2": [
        ["ann", "Eve"], ["cy", "Eve"], ["ann", "eve"], ["ann", 1],
    ],
    # A parameter in LIMIT or the hop's type is read by the parse itself.
    "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 ORDER BY k LIMIT $2": [
        ["ann", 1], ["ann", 2], ["ann", 0], ["ann", -1], ["ann", "2"], ["bob", 5],
    ],
    "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 "
    "UNION SELECT b._key AS k FROM MATCH (a:people)-[:likes]->(b:people) WHERE a._key = $1 AND b.age >= $2": [
        ["ann", 0], ["ann", 50], ["bob", 0], ["ann", "x"], [1, 0],
    ],
    "SELECT c._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 "
    "WITH b MATCH (b)-[:knows]->(c:people) WHERE c.age < $2": [
        ["ann", 50], ["ann", 40], ["bob", 100], ["ann", "x"],
    ],
    "SELECT COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) WHERE a.age > $1 AND b.age < $2": [
        [30, 50], [0, 100], [100, 0], [-5, 1e9], [30, "x"],
    ],
    "SELECT _key FROM people WHERE age > $1 ORDER BY _key": [[30], [30.5], ["x"], [None], []],
    # Two start keys: the same one pins that node, two different ones no node.
    "SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND a._key = $2": [
        ["ann", "ann"], ["bob", "ann"], ["ann", "bob"],
    ],
}


@pytest.mark.parametrize("sql", list(PARAM_LISTS))
def test_prepared_match_answers_as_unprepared(people, sql):
    stmt = people.prepare(sql)
    # Twice round, so that kinds already seen run from the kept parse.
    for params in PARAM_LISTS[sql] * 2:
        want = answer(people, lambda: people.query(sql, params))
        got = answer(people, lambda: people.query_prepared(stmt, params))
        assert got == want, params


def test_prepared_match_reads_the_clock_on_every_run(people):
    import time
    from datetime import datetime, timedelta, timezone
    # A time in the form NOW() gives, 300 ms ahead.
    soon = (datetime.now(timezone.utc) + timedelta(milliseconds=300)).isoformat(timespec="milliseconds")
    people.put("people/zed", json.dumps({"_collection": "people", "age": 1, "t": soon}))
    people.link("people/ann", "people/zed", "knows")
    stmt = people.prepare("SELECT b._key AS k FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = $1 AND b.t < NOW()")
    assert people.query_prepared(stmt, ["ann"]) == []
    time.sleep(0.5)
    assert [json.loads(h.payload)["k"] for h in people.query_prepared(stmt, ["ann"])] == ["zed"]


def test_prepared_match_values_never_leak_between_runs(people):
    stmt = people.prepare(ONE_HOP)

    def ends(params):
        return sorted(json.loads(h.payload)["k"] for h in people.query_prepared(stmt, params))

    assert ends(["ann", 30]) == ["bob", "dee"]
    assert ends(["dee", 0]) == ["eve"]
    assert ends(["cy", 0]) == ["ann"]
    assert ends(["ann", 44.5]) == ["bob", "dee"]
    assert ends(["ann", 30]) == ["bob", "dee"]
    # A key that only looks like a value the statement was probed with is still just a key.
    assert ends(["\x01qd-param-1-0", 0]) == []
