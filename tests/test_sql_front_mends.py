"""Aliases, quoted members and repeated words, one rule on every road of the SQL front end."""
import json

import pytest

from quendal import DB


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


@pytest.fixture
def gdb():
    d = DB()
    for k, n in [("1", 1), ("2", 2)]:
        d.put(f"m/{k}", json.dumps({"_collection": "m", "name": f"n{k}", "n": n, "s": "x",
                                     "home": {"lat": 0, "lon": 0}, "emb": [1, 0]}))
    d.link("m/1", "m/2", "t")
    yield d
    d.close()


def run_prepared(db, q):
    return db.query_prepared(db.prepare(q), [])


# Every road that names a column by an alias, with {a} where the alias goes.
ALIAS_ROADS = {
    "plain": lambda db, a: db.query(f"SELECT name AS {a} FROM m"),
    "plain CASE": lambda db, a: db.query(f"SELECT CASE WHEN n = 1 THEN 'y' ELSE 'z' END AS {a} FROM m"),
    "MATCH": lambda db, a: db.query(f"SELECT a.name AS {a} FROM MATCH (a:m)"),
    "join": lambda db, a: db.query(f"SELECT x._key AS k, a.name AS {a} FROM m AS x, MATCH (a:m)"),
    "SHORTEST": lambda db, a: db.query(f"SELECT length(r) AS {a} FROM MATCH SHORTEST (a:m)-[r*]->(b:m) "
                                      "WHERE a._key = '1' AND b._key = '2'"),
    "UNION": lambda db, a: db.query(f"SELECT a.name AS {a} FROM MATCH (a:m) UNION SELECT a.name AS {a} FROM MATCH (a:m)"),
    "WITH": lambda db, a: db.query(f"SELECT COUNT(*) AS c FROM MATCH (a:m) WITH a.name AS {a} MATCH (b:m)"),
    "MATCH aggregate": lambda db, a: db.query(f"SELECT COUNT(*) AS {a} FROM MATCH (a:m)"),
    "prepared MATCH": lambda db, a: run_prepared(db, f"SELECT a.name AS {a} FROM MATCH (a:m)"),
    "view": lambda db, a: db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT a._key AS id, a.name AS {a} FROM MATCH (a:m)"),
}


@pytest.mark.parametrize("road", ALIAS_ROADS)
def test_an_alias_holding_the_byte_0x01_is_refused_on_every_road(gdb, road):
    with pytest.raises(OSError, match="holds the byte 0x01, which no column name may hold"):
        ALIAS_ROADS[road](gdb, '"q\x01"')


@pytest.mark.parametrize("road", ALIAS_ROADS)
def test_an_empty_alias_is_refused_on_every_road(gdb, road):
    with pytest.raises(OSError, match="field name '' is empty: a name has at least one character"):
        ALIAS_ROADS[road](gdb, '""')


@pytest.mark.parametrize("road", ALIAS_ROADS)
def test_a_plain_alias_is_taken_on_every_road(gdb, road):
    ALIAS_ROADS[road](gdb, '"q r"')


@pytest.mark.parametrize("query", [
    'SELECT "" FROM m',
    'SELECT _key, "" FROM m',
    'SELECT m."" FROM m',
    'SELECT a."" FROM MATCH (a:m)',
    "SELECT name AS '' FROM m",
])
def test_an_empty_column_name_is_refused(gdb, query):
    with pytest.raises(OSError, match="field name '' is empty: a name has at least one character"):
        gdb.query(query)


QUOTED_MEMBER = "a quoted text .* is a text, not a member name"


@pytest.mark.parametrize("query", [
    "SELECT a._key AS k FROM MATCH (a:m) WHERE a.'name' = 'x'",
    "SELECT a._key AS k FROM MATCH (a:m) ORDER BY a.'n'",
    "SELECT a._key AS k FROM MATCH (a:m) WHERE ST_DWithin(a.'home', POINT(0 0), 10)",
    "SELECT a._key AS k FROM MATCH (a:m) ORDER BY VECTOR_L2(a.'emb', [1,0])",
    "SELECT a.'name' AS k FROM MATCH (a:m)",
    "SELECT length(r) AS n FROM MATCH SHORTEST (a:m)-[r*]->(b:m) WHERE a._key = '1' AND b._key = '2' "
    "AND ALL(x IN nodes(r) WHERE x.'n' > 0)",
    "SELECT m.'name' FROM m",
    "SELECT _key FROM m WHERE m.'name' = 'x'",
])
def test_a_single_quoted_member_after_a_qualifier_is_refused(gdb, query):
    with pytest.raises(OSError, match=QUOTED_MEMBER):
        gdb.query(query)


@pytest.mark.parametrize("query", [
    "SELECT a._key AS k FROM MATCH (a:m) WHERE a.\"name\" = 'n1'",
    "SELECT a.\"name\" AS k FROM MATCH (a:m) WHERE a._key = '1'",
])
def test_a_double_quoted_member_after_a_qualifier_is_read(gdb, query):
    assert len(gdb.query(query)) == 1


@pytest.mark.parametrize("words", ["AUTOINDEX AUTOINDEX", "WITH WITH AUTOINDEX", "WITH AUTOINDEX AUTOINDEX"])
def test_a_view_word_written_twice_is_refused(words):
    db = DB()
    db.put("x/1", json.dumps({"_collection": "x", "body": "b"}))
    with pytest.raises(OSError, match="is given twice"):
        db.execute(f"CREATE MATERIALIZED VIEW xw {words} AS SELECT _key, body FROM x")
    db.execute("CREATE MATERIALIZED VIEW xw WITH AUTOINDEX AS SELECT _key, body FROM x")
    db.close()


@pytest.fixture
def odb():
    d = DB()
    d.put("o/1", json.dumps({"_collection": "o", "name": "ann"}))
    yield d
    d.close()


@pytest.mark.parametrize("query", [
    "SELECT x.name FROM o AS x",
    "SELECT x.name FROM o x",
    "SELECT x.name FROM o AS x WHERE name = 'ann'",
    'SELECT x.name FROM "o" AS "x"',
])
def test_a_from_alias_names_the_table(odb, query):
    assert payloads(odb.query(query)) == [{"name": "ann"}]


@pytest.mark.parametrize("query", ["SELECT o.name FROM o AS x", "SELECT o.name FROM o x", "SELECT y.name FROM o AS x"])
def test_a_qualifier_other_than_the_from_alias_is_refused(odb, query):
    with pytest.raises(OSError, match="unknown qualifier"):
        odb.query(query)


@pytest.mark.parametrize("item, graph", [
    ("s || s AS c", "a.s || a.s AS c"),
    ("s || 'y' AS c", "a.s || 'y' AS c"),
    ("COALESCE(s, n) AS c", "COALESCE(a.s, a.n) AS c"),
    ("CONCAT_WS('-', s, n) AS c", "CONCAT_WS('-', a.s, a.n) AS c"),
])
def test_a_plain_select_list_takes_what_a_match_select_takes(item, graph):
    db = DB()
    db.put("t/1", json.dumps({"_collection": "t", "s": "x", "n": "y", "name": "ann"}))
    assert payloads(db.query(f"SELECT {item} FROM t")) == payloads(db.query(f"SELECT {graph} FROM MATCH (a:t)"))
    db.close()


@pytest.mark.parametrize("query", ["SELECT COUNT(*) || 'x' FROM t", "SELECT CASE WHEN s = 'x' THEN 1 END || 'x' FROM t"])
def test_a_chain_after_an_item_it_does_not_join_is_refused_in_words(query):
    db = DB()
    db.put("t/1", json.dumps({"_collection": "t", "s": "x"}))
    with pytest.raises(OSError, match="`\\|\\|` after this select item is not supported"):
        db.query(query)


@pytest.mark.parametrize("road", ["insert", "reopen"])
def test_a_generated_column_reads_a_double_quoted_name_as_a_member(tmp_path, road):
    db = DB(str(tmp_path / "d"))
    db.execute('CREATE TABLE g (_key TEXT PRIMARY KEY, "a b" TEXT, g TEXT GENERATED ALWAYS AS (UPPER("a b")), '
               "h TEXT GENERATED ALWAYS AS (COALESCE(s, \"a b\")), k TEXT GENERATED ALWAYS AS (CONCAT('a b', s)), "
               "s TEXT)")
    if road == "reopen":
        db.close()
        db = DB(str(tmp_path / "d"))
    db.execute("INSERT INTO g (_key, \"a b\") VALUES ('1', 'hello')")
    got = json.loads(db.get("g/1"))
    assert (got["g"], got["h"]) == ("HELLO", "hello")
    ddl = db.schema_ddl("g")
    assert 'UPPER("a b")' in ddl and 'COALESCE(s, "a b")' in ddl and "'a b'" in ddl
    db.close()


@pytest.mark.parametrize("query, end, var", [
    ("SELECT length(r) AS l FROM MATCH SHORTEST (a)-[r*]->(b:t) WHERE b._key = 'c'", "start", "a"),
    ("SELECT length(r) AS l FROM MATCH SHORTEST (a:t)-[r*]->(b:t) WHERE a._key = 'a'", "end", "b"),
    ("SELECT x._key AS k FROM t AS x, MATCH SHORTEST (s:t)-[r*]->(e:t) WHERE e._key = 'c'", "start", "s"),
])
def test_a_shortest_path_without_an_end_key_says_which_condition_to_write(query, end, var):
    db = DB()
    db.put("t/a", json.dumps({"_collection": "t"}))
    with pytest.raises(OSError, match=f"MATCH SHORTEST needs the key of its {end} node {var}: add `{var}._key = 'key'`"):
        db.query(query)
    db.close()


@pytest.mark.parametrize("field, index", [("'body'", "\"'body'\""), ("a b", '"a b"'), ("body", "body")])
def test_the_bm25_advice_is_a_statement_the_dialect_takes(field, index):
    db = DB()
    db.put("t/1", json.dumps({"_collection": "t", field: "a graph"}))
    with pytest.raises(OSError, match="create it with CREATE INDEX ON") as e:
        db.bm25_search(field, "graph", 1)
    advice = str(e.value).split("create it with ")[1].split(", t being")[0]
    assert f"USING bm25 ({index})" in advice
    db.execute(advice.replace("ON t ", "ON t ", 1))
    assert len(db.bm25_search(field, "graph", 1)) == 1
    db.close()


def test_a_lone_surrogate_escape_is_refused_saying_so():
    db = DB()
    with pytest.raises(OSError, match="lone surrogate in hex escape"):
        db.put("d/s", '{"_collection":"d","x":"\\ud800"}')
    assert db.get("d/s") is None
    db.close()
