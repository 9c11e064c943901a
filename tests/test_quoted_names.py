"""A single-quoted text is a text: where a name stands (a table, a label, an edge type, a map key,
a column, an alias, a view, an index) it is refused in one set of words on every road, as it is
where a condition names a member. The same name double-quoted is read as the name, and where a
text stands (a value, a slug, a pattern, a function's text) a single-quoted text is still read."""
import json
import re

import pytest
from quendal import DB

from helpers import hits_on_road, show_rows


def graph(path=None):
    db = DB() if path is None else DB(str(path))
    for key, n in [("a", 3), ("b", 4)]:
        db.put(f"p/{key}", json.dumps({"_collection": "p", "_key": key, "n": n, "s": f"x{key}", "j": {"k": key}}))
    db.execute("INSERT ('p/a')-[:knows {w: 1}]->('p/b')")
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("CREATE INDEX ON t USING btree (n)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1)")
    db.execute("INSERT INTO r (_key, n) VALUES ('z', 1)")
    db.execute("CREATE MATERIALIZED VIEW vw AS SELECT _key AS id, n FROM r")
    return db


def state(db):
    return (db.collection_names(), [json.loads(h.payload) for h in db.query("SELECT * FROM p")],
            db.schema_ddl("t"), show_rows(db, "SHOW EDGES"),
            [json.loads(h.payload) for h in db.query("SELECT e.w AS w FROM MATCH (a:p)-[e:knows]->(b:p)")])


def refusal(text):
    return (f"invalid value: a quoted text ('{text}') stands where a name is expected: a quoted text is a text, "
            f'not a name; write the name without quotes, or in double quotes ("{text}")')


SELECTS = ["query", "prepared", "view"]

# The name in backquotes: single-quoted it is refused, double-quoted it is read.
SELECT_POSITIONS = [
    "SELECT a._key FROM MATCH (a:p {`n`: 3})",
    "SELECT a._key FROM MATCH (a:`p`)",
    "SELECT b._key FROM MATCH (a:p)-[:`knows`]->(b:p)",
    "SELECT b._key FROM MATCH (a:p)-[e:`knows`]->(b:p)",
    "SELECT b._key FROM MATCH (a:p)-[:knows {`w`: 1}]->(b:p)",
    "SELECT b._key FROM MATCH (a:p {_key: 'a'})-[:knows]->(b:`p`)",
    "SELECT c._key FROM MATCH (a:p {_key: 'a'}) WITH a MATCH (a)-[:knows]->(c:`p`)",
    "SELECT _key FROM `p`",
    "SELECT n AS `m` FROM p",
    "SELECT `j`->>'k' AS v FROM p",
    "SELECT x._key FROM `p` AS x, MATCH (a:p)-[:knows]->(b:p)",
    "SELECT length(r) AS d FROM MATCH SHORTEST (a:`p`)-[r*]->(b:p) WHERE a._key = 'a' AND b._key = 'b'",
    "SELECT length(r) AS d FROM MATCH SHORTEST (a:p)-[r*]->(`b`) WHERE a._key = 'a' AND b._key = 'b'",
]
EXECUTE_POSITIONS = [
    "UPDATE p SET `m` = 1 WHERE n = 3",
    "UPDATE `p` SET m = 1 WHERE n = 3",
    "DELETE FROM `p` WHERE n = 3",
    "INSERT INTO p (_key, `q`) VALUES ('c', 1)",
    "INSERT INTO `p` (_key) VALUES ('c')",
    "CREATE TABLE `u` (_key TEXT PRIMARY KEY)",
    "CREATE TABLE u (_key TEXT PRIMARY KEY, `c` TEXT)",
    "CREATE INDEX ON p USING btree (`n`)",
    "CREATE INDEX ON `p` USING btree (n)",
    "CREATE INDEX `i` ON p USING btree (n)",
    "DROP INDEX ON t USING btree (`n`)",
    "REINDEX ON t USING btree (`n`)",
    "CREATE INDEX j ON p USING `btree` (n)",
    "DROP INDEX ON t USING `btree` (n)",
    "REINDEX ON t USING `btree` (n)",
    "SET `MAX_MATCH_ROWS` = 5",
    "ALTER TABLE `t` ADD COLUMN c TEXT",
    "ALTER TABLE t ADD COLUMN `c` TEXT",
    "ALTER TABLE t RENAME TO `u`",
    "ALTER TABLE t RENAME COLUMN `n` TO m",
    "ALTER TABLE t RENAME COLUMN n TO `m`",
    "ALTER TABLE t DROP COLUMN `n`",
    "DROP TABLE `t`",
    "CREATE MATERIALIZED VIEW `w` AS SELECT _key AS id FROM p",
    "REFRESH MATERIALIZED VIEW `vw`",
    "INSERT ('p/a')-[:`likes`]->('p/b')",
    "INSERT ('p/a')-[:likes {`w`: 1}]->('p/b')",
    "UPDATE ('p/a')-[:`knows`]->('p/b') SET w = 2",
    "UPDATE ('p/a')-[:knows]->('p/b') SET `w` = 2",
    "DELETE ('p/a')-[:`knows`]->('p/b')",
    "MATCH (a:`p`) WHERE a.n = 3 INSERT (a)-[:k]->(c:p {_key: 'b'})",
    "MATCH (a:p) WHERE a.n = 3 INSERT (a)-[:`k`]->(c:p {_key: 'b'})",
    "MATCH (a:p) WHERE a.n = 3 INSERT (a)-[:k]->(c:p {`_key`: 'b'})",
]
SHOW_POSITIONS = ["SHOW `p`", "SHOW TABLE `t`", "SHOW CREATE TABLE `t`", "SHOW EDGES FROM `p`", "SHOW EDGES TO `p`"]

CASES = ([(road, text) for text in SELECT_POSITIONS for road in SELECTS]
         + [("execute", text) for text in EXECUTE_POSITIONS] + [("show", text) for text in SHOW_POSITIONS])


def run(db, road, sql):
    if road == "execute":
        return db.execute(sql)
    if road == "show":
        return show_rows(db, sql)
    return [json.loads(h.payload) for h in hits_on_road(db, road, sql)]


@pytest.mark.parametrize("road, text", CASES)
def test_a_single_quoted_name_is_refused_in_one_set_of_words(road, text):
    db = graph()
    before = state(db)
    with pytest.raises(OSError) as e:
        run(db, road, text.replace("`", "'"))
    assert str(e.value) == refusal(re.search("`([^`]*)`", text).group(1))
    assert state(db) == before


# A view's definition is left out here: it would need an id column besides.
@pytest.mark.parametrize("road, text", [(road, text) for road, text in CASES if road != "view"])
def test_the_same_name_double_quoted_is_read_as_the_name(road, text):
    run(graph(), road, text.replace("`", '"'))


def test_the_very_case_refuses_every_spelling_alike():
    db = DB()
    db.put("p/a", '{"_collection":"p","n":3}')
    db.put("p/b", '{"_collection":"p","n":4}')
    words = {}
    for sql, name in [("SELECT a._key FROM MATCH (a:p {'n': 3})", "n"), ("UPDATE p SET 'm' = 1 WHERE n = 3", "m"),
                      ("INSERT INTO p (_key, 'q') VALUES ('c', 1)", "q"), ("SELECT _key FROM 'p'", "p")]:
        with pytest.raises(OSError) as e:
            db.execute(sql) if not sql.startswith("SELECT") else db.query(sql)
        words[sql] = str(e.value) == refusal(name)
    assert all(words.values()), words
    assert db.get("p/c") is None and "m" not in json.loads(db.get("p/a"))
    with pytest.raises(OSError, match=r"a quoted text \('n'\) stands where a condition names a member"):
        db.query("SELECT _key FROM p WHERE 'n' = 3")


# Where a text stands, a single-quoted text is still the text.
@pytest.mark.parametrize("road, sql, want", [
    ("query", "SELECT _key FROM p WHERE s = 'xa'", [{"_key": "a"}]),
    ("query", "SELECT _key FROM p WHERE s LIKE 'x%' ORDER BY _key", [{"_key": "a"}, {"_key": "b"}]),
    ("query", "SELECT a._key FROM MATCH (a:p {s: 'xb'})", [{"a._key": "b"}]),
    ("query", "SELECT b._key FROM MATCH ('p/a')-[:knows]->(b:p)", [{"b._key": "b"}]),
    ("query", "SELECT LOWER('AB') FROM p WHERE _key = 'a'", [{"__FUNC__LOWER__'AB'": "ab"}]),
    ("query", "SELECT j->>'k' AS v FROM p WHERE _key = 'b'", [{"v": "b"}]),
    ("execute", "SET WAL_FORMAT = 'json'", 0),
    ("execute", "INSERT INTO p (_key, s) VALUES ('c', 'xc')", 1),
    ("execute", "UPDATE p SET s = 'y' WHERE _key = 'a'", 1),
    ("execute", "INSERT ('p/b')-[:knows {note: 'back'}]->('p/a')", 1),
])
def test_a_single_quoted_text_is_still_a_text_where_a_text_stands(tmp_path, road, sql, want):
    db = graph(tmp_path / "db")
    assert run(db, road, sql) == want


def test_a_bm25_query_text_is_still_a_text():
    db = graph()
    db.execute("CREATE INDEX ON p USING bm25 (s)")
    assert run(db, "query", "SELECT _key FROM p WHERE BM25(s, 'xa') > 0") == [{"_key": "a"}]


# A quoted text after a qualifier in a plain ORDER BY or GROUP BY stopped at a bare `Dot`; the
# select list, WHERE and a MATCH ORDER BY refused it as a member name.
@pytest.mark.parametrize("road", SELECTS)
@pytest.mark.parametrize("text", [
    "SELECT _key AS id FROM p ORDER BY p.'n'",
    "SELECT _key AS id FROM p AS x ORDER BY x.'n' DESC",
    "SELECT _key AS id FROM p ORDER BY _key, p.'n'",
    "SELECT s AS id, COUNT(*) AS c FROM p GROUP BY p.'s'",
    "SELECT _key AS id FROM p WHERE p.'n' = 1",
    "SELECT p.'n' AS id FROM p",
    "SELECT a._key AS id FROM MATCH (a:p) ORDER BY a.'n'",
    "SELECT a._key AS id, COUNT(*) AS c FROM MATCH (a:p) GROUP BY a.'n'",
])
def test_a_quoted_text_after_a_qualifier_is_refused_as_a_member_name_in_every_clause(road, text):
    with pytest.raises(OSError, match=r"^invalid value: a quoted text \('[ns]'\) stands where a condition names a member"):
        hits_on_road(graph(), road, text)


# An option's name is a name (its value after = may be a text): on a database with a log.
@pytest.mark.parametrize("sql", ["SET `WAL_SYNC` = os", "SET `WAL_FORMAT` = 'json'", "SET `WAL_MODE` = logical"])
def test_an_option_name_single_quoted_is_refused_and_double_quoted_is_read(tmp_path, sql):
    db = graph(tmp_path / "db")
    with pytest.raises(OSError) as e:
        db.execute(sql.replace("`", "'"))
    assert str(e.value) == refusal(re.search("`([^`]*)`", sql).group(1))
    db.execute(sql.replace("`", '"'))
