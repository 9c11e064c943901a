"""DB.prepare and DB.query_prepared: a prepared statement keeps the lexed text and is parsed
afresh, with its parameters, on every run."""
import json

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
        ("SELECT * FROM users WHERE", None, "unexpected end of input"),
        ("SELECT FROM users", None, "expected"),
        ("SHOW TABLES", None, "expected SELECT"),
    ],
)
def test_errors_show_on_every_run(users, sql, params, message):
    stmt = users.prepare(sql)  # lexes cleanly; the parse error waits for the run
    for _ in range(2):
        with pytest.raises(OSError) as e:
            users.query_prepared(stmt, params)
        assert message in str(e.value)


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
        assert isinstance(users.prepare(sql), PreparedQuery)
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
