"""ORDER BY keys and table qualifiers read one way on every road: a computed column sorts by the
value it shows whether named by its position, its call or an alias; a column position is a key
anywhere in the ORDER BY; a bare table alias is refused in every clause; UPDATE and DELETE take
the table's own name as qualifier as SELECT does."""
import json

import pytest
from quendal import DB

from helpers import hits_on_road, rows


def shown(hits):
    """The computed column of each row, whatever it is named."""
    return [next(v for k, v in json.loads(h.payload).items() if k not in ("_key", "a._key", "x._key")) for h in hits]


@pytest.fixture
def words():
    db = DB()
    for k, s in [("a", "b"), ("b", "C"), ("c", "a")]:
        db.put("p/" + k, json.dumps({"_collection": "p", "s": s}))
    return db


# (query, the sorted column's values in order). The computed column is unaliased throughout.
COMPUTED_ORDER = [
    ("SELECT a._key, LOWER(a.s) FROM MATCH (a:p) ORDER BY 2 DESC", ["c", "b", "a"]),
    ("SELECT a._key, LOWER(a.s) FROM MATCH (a:p) ORDER BY 2", ["a", "b", "c"]),
    ("SELECT LOWER(a.s), a._key FROM MATCH (a:p) ORDER BY 1 DESC", ["c", "b", "a"]),
    ("SELECT a._key, LOWER(a.s) FROM MATCH (a:p) ORDER BY __FUNC__LOWER__a.s DESC", ["c", "b", "a"]),
    ("SELECT a._key, CONCAT(a.s, 'z') FROM MATCH (a:p) ORDER BY 2 DESC", ["bz", "az", "Cz"]),
    ("SELECT a._key, CONCAT_WS('-', a.s, 'z') FROM MATCH (a:p) ORDER BY 2", ["C-z", "a-z", "b-z"]),
    ("SELECT a._key, COALESCE(a.s, a._key) FROM MATCH (a:p) ORDER BY 2 DESC", ["b", "a", "C"]),
    ("SELECT a._key, a.s || '' FROM MATCH (a:p) ORDER BY 2 DESC", ["b", "a", "C"]),
    ("SELECT x._key, LOWER(x.s) FROM p AS x, MATCH (a:p) WHERE a._key = 'a' ORDER BY 2 DESC", ["c", "b", "a"]),
]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", COMPUTED_ORDER)
def test_unaliased_computed_column_sorts_by_its_values(words, road, sql, want):
    assert shown(hits_on_road(words, road, sql)) == want


@pytest.mark.parametrize("sql", [
    "SELECT _key, LOWER(s) FROM p ORDER BY 2 DESC",
    "SELECT a._key, LOWER(a.s) AS l FROM MATCH (a:p) ORDER BY 2 DESC",
    "SELECT a._key, LOWER(a.s) AS l FROM MATCH (a:p) ORDER BY l DESC",
    "SELECT a._key, LOWER(a.s) FROM MATCH (a:p) ORDER BY 2 DESC",
])
def test_computed_column_sorts_alike_on_every_form(words, sql):
    # The plain road, the aliased forms and the unaliased position give one order.
    got = rows(words, sql)
    assert [r.get("_key", r.get("a._key")) for r in got] == ["b", "a", "c"]


def test_limited_prepared_match_sorts_before_the_limit(words):
    st = words.prepare("SELECT a._key, LOWER(a.s) FROM MATCH (a:p) ORDER BY 2 DESC LIMIT $1")
    assert [json.loads(h.payload)["a._key"] for h in words.query_prepared(st, [2])] == ["b", "a"]


def test_view_keeps_the_rows_its_computed_order_keeps(words):
    words.execute("CREATE MATERIALIZED VIEW v AS SELECT a._key AS id, LOWER(a.s) FROM MATCH (a:p) "
                  "ORDER BY 2 LIMIT 2")
    assert sorted(r["id"] for r in rows(words, "SELECT * FROM v")) == ["a", "c"]


@pytest.fixture
def numbers():
    db = DB()
    for k, n in [("a", 1), ("b", 1), ("c", 2)]:
        db.put("p/" + k, '{"_collection":"p","n":%d}' % n)
    return db


# (query, rows in order): a position read as any key, grouped or not.
LATER_POSITIONS = [
    ("SELECT _key, n FROM p ORDER BY 2 DESC, 1", [["c", 2], ["a", 1], ["b", 1]]),
    ("SELECT _key, n FROM p ORDER BY 2 DESC, 1 DESC", [["c", 2], ["b", 1], ["a", 1]]),
    ("SELECT _key, n FROM p ORDER BY n DESC, 1", [["c", 2], ["a", 1], ["b", 1]]),
    ("SELECT n, COUNT(*) AS c FROM p GROUP BY n ORDER BY c DESC, 1", [[1, 2], [2, 1]]),
    ("SELECT n, COUNT(*) AS c FROM p GROUP BY n ORDER BY 2, 1 DESC", [[2, 1], [1, 2]]),
]


@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", LATER_POSITIONS)
def test_position_is_read_as_any_order_key(numbers, road, sql, want):
    got = [json.loads(h.payload) for h in hits_on_road(numbers, road, sql)]
    names = [c.strip().split(" AS ")[-1] for c in sql[len("SELECT "):sql.index(" FROM")].split(",")]
    names = ["c" if n.startswith("COUNT") else n for n in names]
    assert [[r[n] for n in names] for r in got] == want


@pytest.mark.parametrize("sql, words_", [
    ("SELECT _key, n FROM p ORDER BY n, 3", "ORDER BY 3: no such column position (1 to 2)"),
    ("SELECT _key, n FROM p ORDER BY n, -1", "ORDER BY -1: no such column position"),
    ("SELECT _key, n FROM p ORDER BY n, 1.0", "ORDER BY"),
    ("SELECT _key, n FROM p ORDER BY n, 2", "n"),
    ("SELECT a._key, a.n FROM MATCH (a:p) ORDER BY 2 DESC, 1", "a second ORDER BY key is not supported"),
])
def test_bad_later_position_is_refused_in_words(numbers, sql, words_):
    with pytest.raises(Exception, match="invalid value") as e:
        numbers.query(sql)
    assert words_ in str(e.value)


@pytest.fixture
def aliased():
    db = DB()
    db.put("p/a", '{"_collection":"p","n":1,"o":5}')
    db.put("p/b", '{"_collection":"p","n":2,"o":3}')
    return db


# A bare `o` under `FROM p AS o` names the table in every clause.
BARE_ALIAS = [
    ("SELECT o FROM p AS o", "the select item o"),
    ("SELECT n FROM p AS o WHERE o = 5", "o in WHERE"),
    ("SELECT n FROM p o WHERE n = 1 AND o > 2", "o in WHERE"),
    ("SELECT n FROM p AS o ORDER BY o", "o in ORDER BY"),
    ('SELECT n FROM p AS "o" WHERE o = 5', "o in WHERE"),
    ("SELECT n FROM p AS o ORDER BY n, o DESC", "o in ORDER BY"),
    ("SELECT COUNT(*) AS c FROM p AS o GROUP BY o", "o in GROUP BY"),
    ("SELECT o, COUNT(*) AS c FROM p AS o GROUP BY o", "the select item o"),
    ("SELECT n, COUNT(*) AS c FROM p AS o GROUP BY n HAVING o > 1", "o in HAVING"),
]


@pytest.mark.parametrize("road", ["query", "prepared", "view"])
@pytest.mark.parametrize("sql, where", BARE_ALIAS)
def test_bare_alias_is_refused_in_every_clause(aliased, road, sql, where):
    with pytest.raises(Exception, match="is the table's alias, not a member") as e:
        hits_on_road(aliased, road, sql)
    assert where + " is the table's alias" in str(e.value)


@pytest.mark.parametrize("sql, want", [
    ("SELECT n FROM p AS o WHERE o.o = 5", [{"n": 1}]),
    ("SELECT n FROM p AS o ORDER BY o.o", [{"n": 2}, {"n": 1}]),
    ("SELECT n FROM p WHERE o = 5", [{"n": 1}]),
    ("SELECT n FROM p AS x ORDER BY o", [{"n": 2}, {"n": 1}]),
])
def test_member_named_like_the_alias_is_read_through_the_alias(aliased, sql, want):
    assert rows(aliased, sql) == want


# (statement, the rows SELECT _key FROM p WHERE <same condition> returns, or the refusal).
QUALIFIED_WRITES = [
    ("p.n = 3", ["a"]),
    ("p.n = 3 AND n > 0", ["a"]),
    ("p.n > 3", []),
    ("zz.n = 3", "unknown qualifier zz"),
]


def _qualified_db():
    db = DB()
    db.put("p/a", '{"_collection":"p","n":3}')
    db.put("p/b", '{"_collection":"p","n":1}')
    return db


@pytest.mark.parametrize("write", ["UPDATE p SET m = 1 WHERE {}", "DELETE FROM p WHERE {}"])
@pytest.mark.parametrize("cond, want", QUALIFIED_WRITES)
def test_update_and_delete_take_the_table_name_as_select_does(write, cond, want):
    db = _qualified_db()
    select = "SELECT _key FROM p WHERE " + cond
    if isinstance(want, str):
        for sql, run in [(select, db.query), (write.format(cond), db.execute)]:
            with pytest.raises(Exception, match="invalid value: unknown qualifier zz$"):
                run(sql)
        assert rows(db, "SELECT _key, n FROM p ORDER BY _key") == [{"_key": "a", "n": 3}, {"_key": "b", "n": 1}]
        return
    assert [r["_key"] for r in rows(db, select)] == want
    assert db.execute(write.format(cond)) == len(want)
    if write.startswith("UPDATE"):
        assert [r["_key"] for r in rows(db, "SELECT _key FROM p WHERE m = 1")] == want
    else:
        assert sorted(r["_key"] for r in rows(db, "SELECT _key FROM p")) == sorted({"a", "b"} - set(want))


@pytest.mark.parametrize("sql, select, refusal", [
    ("UPDATE p SET p.m = 1 WHERE n = 3", None, None),
    ("UPDATE p SET zz.m = 1 WHERE n = 3", "SELECT zz.m FROM p WHERE n = 3", "unknown qualifier zz"),
    ("UPDATE ALL SET m = 1 WHERE p.n = 3", "SELECT _key FROM ALL WHERE p.n = 3", "unknown qualifier p"),
    ("DELETE FROM ALL WHERE p.n = 3", "SELECT _key FROM ALL WHERE p.n = 3", "unknown qualifier p"),
])
def test_qualifier_in_set_and_over_all_reads_as_select(sql, select, refusal):
    db = _qualified_db()
    if refusal is None:
        assert db.execute(sql) == 1
        assert rows(db, "SELECT _key FROM p WHERE m = 1") == [{"_key": "a"}]
        return
    for run, text in [(db.execute, sql), (db.query, select)]:
        with pytest.raises(Exception, match=refusal + "$"):
            run(text)
    assert len(rows(db, "SELECT _key FROM p")) == 2


@pytest.fixture
def members_x():
    db = DB()
    for k, n, x in [("a", 1, 9), ("b", 2, 1), ("c", 3, 5)]:
        db.put("p/" + k, json.dumps({"_collection": "p", "n": n, "x": x}))
    return db


# A qualified name is the member it names, though the select list calls another column x.
# Members x: a=9, b=1, c=5; n: a=1, b=2, c=3.
@pytest.mark.parametrize("road", ["query", "prepared"])
@pytest.mark.parametrize("sql, want", [
    ("SELECT _key, n AS x FROM p ORDER BY p.x", ["b", "c", "a"]),
    ("SELECT _key, n AS x FROM p AS t ORDER BY t.x", ["b", "c", "a"]),
    ("SELECT _key, n AS x FROM p ORDER BY n DESC, p.x", ["c", "b", "a"]),
    ("SELECT _key, n AS x FROM p ORDER BY p.x DESC LIMIT 2", ["a", "c"]),
    ("SELECT _key, n AS y FROM p ORDER BY p.x", ["b", "c", "a"]),
    ("SELECT a._key AS _key, a.n AS x FROM MATCH (a:p) ORDER BY a.x", ["b", "c", "a"]),
    ("SELECT _key, n AS x FROM p WHERE p.x > 1 ORDER BY p.x", ["c", "a"]),
    # The bare name is the alias.
    ("SELECT _key, n AS x FROM p ORDER BY x DESC", ["c", "b", "a"]),
])
def test_a_qualified_order_key_is_the_member(members_x, road, sql, want):
    assert [json.loads(h.payload)["_key"] for h in hits_on_road(members_x, road, sql)] == want
