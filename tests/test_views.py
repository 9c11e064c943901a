import json
import re

import pytest

from quendal import DB

from helpers import open_road, put_doc

TOP = "CREATE MATERIALIZED VIEW top AS SELECT s._key AS id, s.name FROM MATCH (s:students)"


def payloads(db, sql):
    return {h.slug: json.loads(h.payload) for h in db.query(sql)}


def collection(db, name):
    return payloads(db, f"SELECT * FROM {name}")


def table_names(db):
    return {json.loads(h.payload)["name"] for h in db.query("SHOW TABLES")}


@pytest.fixture
def school(db):
    for key, name in [("ali", "Ali"), ("bo", "Bo"), ("cy", "Cy")]:
        put_doc(db, "students", key, name=name, age=20)
    return db


def test_view_over_match_stores_one_node_per_row(school):
    assert school.execute(TOP) == 3
    rows = collection(school, "top")
    assert set(rows) == {"top/ali", "top/bo", "top/cy"}
    ali = rows["top/ali"]
    assert (ali["_collection"], ali["_key"], ali["id"], ali["s.name"]) == ("top", "ali", "ali", "Ali")
    assert "top" in table_names(school)
    # The view's rows are ordinary nodes: readable by slug and through MATCH.
    assert json.loads(school.get("top/bo"))["s.name"] == "Bo"
    matched = school.query("SELECT t._key AS k FROM MATCH (t:top)")
    assert {json.loads(h.payload)["k"] for h in matched} == {"ali", "bo", "cy"}


def test_view_over_plain_select_takes_key_as_identifier(school):
    assert school.execute("CREATE MATERIALIZED VIEW older AS SELECT * FROM students WHERE name <> 'Ali'") == 2
    rows = collection(school, "older")
    assert set(rows) == {"older/bo", "older/cy"}
    assert rows["older/cy"]["_collection"] == "older"
    assert rows["older/cy"]["age"] == 20
    # The source's nodes are untouched.
    assert len(collection(school, "students")) == 3


def test_id_wins_over_key_and_replaces_it(db):
    put_doc(db, "src", "a", id="first")
    put_doc(db, "src", "b", id="second")
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src") == 2
    rows = collection(db, "v")
    assert set(rows) == {"v/first", "v/second"}
    assert rows["v/first"]["_key"] == "first" and rows["v/first"]["id"] == "first"


@pytest.mark.parametrize(
    "fields",
    [{"id": 5}, {"id": None}, {"id": ["a"]}],
    ids=["number", "null", "array"],
)
def test_identifier_that_is_not_a_string_fails_and_stores_nothing(db, fields):
    put_doc(db, "src", "good", id="fine")
    put_doc(db, "src", "bad", **fields)  # "_key" is a string, but "id" decides
    with pytest.raises(OSError) as e:
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src")
    # The id is there: what is wrong is its kind, on the row that has it.
    assert str(e.value) == (f"invalid value: materialized view 'v': row 2 (\"src/bad\") has the id "
                            f"{json.dumps(fields['id'], separators=(',', ':'))}, not a text; a row is stored under a text key")
    assert collection(db, "v") == {}
    with pytest.raises(OSError, match="no materialized view named 'v'"):
        db.execute("REFRESH MATERIALIZED VIEW v")


@pytest.fixture
def cities(db):
    for key, city in [("a", "x"), ("b", "x"), ("c", "y"), ("d", "z")]:
        put_doc(db, "p", key, city=city, name=key.upper())
    return db


@pytest.mark.parametrize("road", ["create", "refresh"])
def test_an_id_two_rows_give_is_refused_changing_nothing(cities, road):
    db = cities
    if road == "refresh":
        assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT city AS id, name FROM p WHERE name <> 'B'") == 3
        put_doc(db, "p", "e", city="y", name="E")
    before = collection(db, "v")
    with pytest.raises(OSError) as e:
        db.execute("CREATE MATERIALIZED VIEW v AS SELECT city AS id, name FROM p" if road == "create" else "REFRESH VIEW v")
    assert str(e.value) == f"invalid value: materialized view 'v': two rows have the id \"{'x' if road == 'create' else 'y'}\"; a view holds one row per id"
    assert collection(db, "v") == before


@pytest.mark.parametrize("road", ["create", "refresh"])
@pytest.mark.parametrize("query", ["SELECT name AS id, city FROM p", "SELECT s.name AS id, s.city FROM MATCH (s:p)"])
@pytest.mark.parametrize("name, words", [
    # "v/" is a row no key names.
    ("", "a row has the empty id; a row is stored under a key of at least one character"),
    # The id is there: what is wrong is its kind, on the row that has it.
    (7, "row 5 has the id 7, not a text; a row is stored under a text key"),
], ids=["empty", "number"])
def test_an_id_no_key_can_be_is_refused_changing_nothing(cities, road, query, name, words):
    db = cities
    if road == "refresh":
        assert db.execute(f"CREATE MATERIALIZED VIEW v AS {query}") == 4
    put_doc(db, "p", "e", city="w", name=name)
    before = collection(db, "v")
    with pytest.raises(OSError) as e:
        db.execute(f"CREATE MATERIALIZED VIEW v AS {query}" if road == "create" else "REFRESH VIEW v")
    assert str(e.value) == f"invalid value: materialized view 'v': {words}"
    assert collection(db, "v") == before


@pytest.mark.parametrize("query, road", [
    ('SELECT _key AS id, name AS "" FROM p', "create"),
    ('SELECT a._key AS id, a.name AS "" FROM MATCH (a:p)', "create"),
    ("SELECT * FROM p", "create"),
    ("SELECT * FROM p", "refresh"),  # a source row that gained such a member
])
def test_an_empty_column_name_is_refused_changing_nothing(cities, road, query):
    # No statement could name the column after: the name rule's words, as INSERT's.
    db = cities
    if road == "refresh":
        assert db.execute(f"CREATE MATERIALIZED VIEW v AS {query}") == 4
    # A source row cannot gain such a member: put refuses the name in the same words.
    with pytest.raises(OSError, match="^field name '' is empty: a name has at least one character$"):
        db.put("p/e", '{"_collection":"p","":1,"name":"E"}')
    if '""' not in query:
        assert db.execute(f"CREATE MATERIALIZED VIEW v AS {query}" if road == "create" else "REFRESH VIEW v") == 4
        return
    before = collection(db, "v")
    with pytest.raises(OSError) as e:
        db.execute(f"CREATE MATERIALIZED VIEW v AS {query}" if road == "create" else "REFRESH VIEW v")
    # An alias written empty is refused as the query is read, in the same words.
    where = "" if '""' in query else "materialized view 'v': "
    assert str(e.value) == f"invalid value: {where}field name '' is empty: a name has at least one character"
    with pytest.raises(OSError, match="field name '' is empty: a name has at least one character$"):
        db.execute("INSERT INTO p (_key, \"\") VALUES ('f', 'x')")
    assert collection(db, "v") == before


@pytest.mark.parametrize("query, member", [
    ("SELECT _key, name AS _collection FROM p", "_collection"),
    ("SELECT _key, city AS _id FROM p", "_id"),
    ("SELECT s._key AS id, s.name AS _updated_unix FROM MATCH (s:p)", "_updated_unix"),
    ("SELECT s._key AS id, s.city AS _created_unix FROM MATCH (s:p)", "_created_unix"),
    # The row is keyed by its id: a _key beside it would be dropped.
    ("SELECT name AS id, city AS _key FROM p", "_key"),
    ("SELECT s.name AS id, s.city AS _key FROM MATCH (s:p)", "_key"),
])
def test_a_column_named_like_a_system_member_is_refused(cities, query, member):
    with pytest.raises(OSError) as e:
        cities.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
    assert str(e.value) == (f"invalid value: materialized view 'v': column '{member}' is written by the system; "
                            "give it another name with AS")
    assert collection(cities, "v") == {}


@pytest.mark.parametrize("query", ["SELECT * FROM p", "SELECT s.* FROM MATCH (s:p)", "SELECT s FROM MATCH (s:p)"])
def test_a_whole_node_row_takes_the_view_nodes_own_system_members(cities, query):
    assert cities.execute(f"CREATE MATERIALIZED VIEW v AS {query}") == 4
    for slug, doc in collection(cities, "v").items():
        assert (doc["_id"], doc["_collection"], "v/" + doc["_key"]) == (slug, "v", slug)
        assert doc["city"] in "xyz" and doc["_created_unix"] == doc["_updated_unix"]


@pytest.mark.parametrize("statement", ["CREATE MATERIALIZED VIEW w AS SELECT s AS _key FROM p",
                                       "REFRESH MATERIALIZED VIEW v"])
def test_a_row_whose_id_member_is_missing_is_named(statement):
    # It was refused as a projection with no id column, which it has.
    db = DB()
    db.put("p/a", '{"_collection":"p","s":"x"}')
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT s AS _key, _key AS k FROM p")
    db.put("p/c", '{"_collection":"p"}')
    with pytest.raises(OSError, match=r"row 2 has no id: the member its 'id' \(or '_key'\) column reads is missing"):
        db.execute(statement)


def test_projection_without_identifier_fails(school):
    with pytest.raises(OSError, match=r"^invalid value: materialized view 'names' projection must include"):
        school.execute("CREATE MATERIALIZED VIEW names AS SELECT s.name FROM MATCH (s:students)")
    assert "names" not in table_names(school)


def test_empty_query_gives_zero_then_refresh_fills(db):
    assert db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM nothing_here") == 0
    assert collection(db, "v") == {}
    assert "v" not in table_names(db)
    put_doc(db, "nothing_here", "x")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 1
    assert set(collection(db, "v")) == {"v/x"}


def test_refresh_follows_additions_and_removals(school):
    school.execute(TOP)
    put_doc(school, "students", "dee", name="Dee")
    school.remove("students/bo")
    # Nothing refreshes a view but REFRESH.
    assert set(collection(school, "top")) == {"top/ali", "top/bo", "top/cy"}
    assert school.execute("REFRESH MATERIALIZED VIEW top") == 3
    assert set(collection(school, "top")) == {"top/ali", "top/cy", "top/dee"}
    assert school.execute("REFRESH VIEW top") == 3  # MATERIALIZED is optional
    school.execute("DELETE FROM students")
    assert school.execute("refresh materialized view top") == 0
    assert collection(school, "top") == {}


# A quoted view name (a keyword, a name holding a space) is refreshed as it was created.
@pytest.mark.parametrize("written, name", [('"Group"', "Group"), ('"My View"', "My View"), ('"it\'s"', "it's"),
                                           ('"My View";', "My View")])
@pytest.mark.parametrize("refresh", ["REFRESH MATERIALIZED VIEW", "REFRESH VIEW"])
def test_refresh_of_a_quoted_name(school, written, name, refresh):
    school.execute(TOP.replace("VIEW top", f"VIEW {written.rstrip(';')}"))
    put_doc(school, "students", "dee", name="Dee")
    assert school.execute(f"{refresh} {written}") == 4
    assert set(collection(school, f'"{name}"')) == {f"{name}/{k}" for k in ("ali", "bo", "cy", "dee")}


def test_refresh_of_unknown_view(db):
    with pytest.raises(OSError) as e:
        db.execute("REFRESH MATERIALIZED VIEW ghost")
    assert str(e.value) == "invalid value: no materialized view named 'ghost'"


@pytest.mark.parametrize(
    "query",
    [
        "SELEC * FROM students",
        "SELECT s.name FROM MATCH (s:students",
        "SELECT * FROM students WHERE",
    ],
)
def test_failing_query_returns_its_own_error_and_stores_nothing(school, query):
    with pytest.raises(OSError) as direct:
        school.query(query)
    with pytest.raises(OSError) as via_view:
        school.execute(f"CREATE MATERIALIZED VIEW broken AS {query}")
    assert str(via_view.value) == str(direct.value)
    # No definition was stored: there is nothing to refresh, and no rows.
    with pytest.raises(OSError, match="no materialized view named 'broken'"):
        school.execute("REFRESH MATERIALIZED VIEW broken")
    assert collection(school, "broken") == {}


@pytest.mark.parametrize("params", [None, [20]])
@pytest.mark.parametrize("query, n", [
    ("SELECT _key, name FROM students WHERE age = $1", 1),
    ("SELECT _key, name FROM students WHERE age = 20 AND name = $2", 2),
    ("SELECT s._key AS id, s.name FROM MATCH (s:students) WHERE s.age = $1", 1),
    ("SELECT s._key AS id FROM MATCH (s:students) WITH s MATCH (s) WHERE s.age > $1", 1),
    ("SELECT _key, $1 AS tag FROM students", 1),
])
def test_a_parameter_in_a_view_definition_is_refused_and_stores_nothing(school, query, n, params):
    words = rf"a materialized view's definition takes no parameters \(\${n}\)"
    with pytest.raises(OSError, match=words):
        if params is None:
            school.execute(f"CREATE MATERIALIZED VIEW v AS {query}")
        else:
            school.execute(f"CREATE MATERIALIZED VIEW v AS {query}", params)
    with pytest.raises(OSError, match="no materialized view named 'v'"):
        school.execute("REFRESH MATERIALIZED VIEW v")
    assert collection(school, "v") == {}


def test_failing_create_keeps_the_earlier_definition(school):
    school.execute(TOP)
    with pytest.raises(OSError):
        school.execute("CREATE MATERIALIZED VIEW top AS SELECT s.name FROM MATCH (s:students)")
    put_doc(school, "students", "dee", name="Dee")
    assert school.execute("REFRESH VIEW top") == 4
    assert "top/dee" in collection(school, "top")


def test_failing_refresh_keeps_the_old_rows(db):
    put_doc(db, "src", "a", id="one")
    put_doc(db, "src", "b", id="two")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src")
    before = collection(db, "v")
    put_doc(db, "src", "c", id=3)  # its row can no longer be stored
    with pytest.raises(OSError, match=r"row 3 \(\"src/c\"\) has the id 3, not a text"):
        db.execute("REFRESH MATERIALIZED VIEW v")
    assert collection(db, "v") == before
    db.remove("src/c")
    assert db.execute("REFRESH MATERIALIZED VIEW v") == 2


def test_refresh_over_the_match_cap_keeps_the_old_rows(school):
    for a, b in [("ali", "bo"), ("bo", "cy"), ("cy", "ali")]:
        school.link(f"students/{a}", f"students/{b}", "knows")
    school.execute(
        "CREATE MATERIALIZED VIEW pairs AS SELECT a._key AS id, b.name FROM MATCH (a:students)-[:knows]->(b)"
    )
    before = collection(school, "pairs")
    assert len(before) == 3
    school.execute("SET max_match_rows = 2")
    with pytest.raises(OSError, match="max_match_rows"):
        school.execute("REFRESH MATERIALIZED VIEW pairs")
    assert collection(school, "pairs") == before


@pytest.mark.parametrize("name", ["students", "other"])
def test_create_refuses_a_collection_of_other_nodes(school, name):
    put_doc(school, "other", "keep", note="mine")
    before = collection(school, name)
    with pytest.raises(OSError) as e:
        school.execute(f"CREATE MATERIALIZED VIEW {name} AS SELECT s._key AS id, s.name FROM MATCH (s:students)")
    assert str(e.value) == (
        f"invalid value: cannot create materialized view '{name}': "
        f"collection '{name}' holds nodes that are not this view's rows "
        f"({ {'students': 'students/ali', 'other': 'other/keep'}[name] }); remove them, or give the view another name"
    )
    # Nothing was overwritten, and no definition can later delete the nodes.
    assert collection(school, name) == before
    with pytest.raises(OSError, match="no materialized view named"):
        school.execute(f"REFRESH VIEW {name}")
    assert collection(school, name) == before


def test_create_refuses_a_declared_table(school):
    school.execute("CREATE TABLE planned (name TEXT)")
    with pytest.raises(OSError) as e:
        school.execute("CREATE MATERIALIZED VIEW planned AS SELECT * FROM students")
    assert str(e.value) == "invalid value: cannot create materialized view 'planned': a table of that name exists"
    assert collection(school, "planned") == {}


def test_create_refuses_an_empty_name(school):
    with pytest.raises(OSError) as e:
        school.execute('CREATE MATERIALIZED VIEW "" AS SELECT * FROM students')
    assert str(e.value) == "invalid value: a materialized view needs a name"
    assert sorted(school.all_slugs()) == ["students/ali", "students/bo", "students/cy"]


def test_create_again_replaces_the_definition(school):
    school.execute(TOP)
    # The view's own rows do not stand in its way, and the new definition's rows replace
    # them at once: the old query's rows do not wait for a REFRESH to go.
    assert school.execute(
        "CREATE MATERIALIZED VIEW top AS SELECT s._key AS id, s.age FROM MATCH (s:students) WHERE s.name <> 'Bo'"
    ) == 2
    rows = collection(school, "top")
    assert set(rows) == {"top/ali", "top/cy"}
    assert rows["top/ali"]["s.age"] == 20 and "s.name" not in rows["top/ali"]
    assert school.execute("REFRESH VIEW top") == 2
    assert set(collection(school, "top")) == {"top/ali", "top/cy"}


def test_create_again_refuses_once_others_wrote_into_the_view(school):
    school.execute(TOP)
    put_doc(school, "top", "intruder", note="not a view row")
    with pytest.raises(OSError, match="holds nodes that are not this view's rows"):
        school.execute(TOP)
    assert "top/intruder" in collection(school, "top")


@pytest.mark.parametrize("write, slug", [
    (lambda db: put_doc(db, "top", "intruder", note="not a view row"), "top/intruder"),
    (lambda db: db.put_many([("top/many", json.dumps({"_collection": "top"}))]), "top/many"),
    (lambda db: db.execute("INSERT INTO top (_key, note) VALUES ('ins', 'mine')"), "top/ins"),
    (lambda db: db.execute("INSERT INTO top (_key, note) VALUES ($1, $2)", ["bound", "mine"]), "top/bound"),
    (lambda db: db.put("x/b", json.dumps({"_collection": "top"})), "x/b"),
])
def test_refresh_refuses_once_others_wrote_into_the_view(school, write, slug):
    # REFRESH empties the collection: it deleted rows that no query of the view wrote.
    school.execute(TOP)
    write(school)
    before = collection(school, "top")
    for refresh in ("REFRESH MATERIALIZED VIEW top", "REFRESH VIEW top"):
        with pytest.raises(OSError) as e:
            school.execute(refresh)
        assert str(e.value) == (
            "invalid value: cannot refresh materialized view 'top': collection 'top' holds nodes that are not "
            f"this view's rows ({slug}); remove them, or DROP TABLE and create the view again")
        assert collection(school, "top") == before
    school.remove(slug)
    assert school.execute("REFRESH VIEW top") == 3


def other_collection_at(slug):
    return lambda db: db.put(slug, json.dumps({"_collection": "other", "note": "keep me"}))


def removed_and_put_again(db):
    # The slug gets its node id back: the new node is the user's, not the view's row.
    db.remove("top/ali")
    put_doc(db, "top", "ali", note="keep me")


@pytest.mark.parametrize("write, refusal", [
    # a node of another collection at a row's slug was rewritten as the view's row
    (other_collection_at("top/ali"), "its row 'top/ali' would replace a node that is not this view's row"),
    # one of the view's rows a put moved to another collection was pulled back
    (lambda db: db.put("top/bo", json.dumps({"_collection": "other", "note": "keep me"})),
     "its row 'top/bo' would replace a node that is not this view's row"),
    (removed_and_put_again, "collection 'top' holds nodes that are not this view's rows (top/ali)"),
])
def test_refresh_takes_over_no_node_at_its_rows_slugs(school, write, refusal):
    school.execute(TOP)
    write(school)
    before = {s: school.get(s) for s in school.all_slugs()}
    with pytest.raises(OSError, match=re.escape(f"cannot refresh materialized view 'top': {refusal}")):
        school.execute("REFRESH VIEW top")
    assert {s: school.get(s) for s in school.all_slugs()} == before


def test_create_takes_over_no_node_of_another_collection_at_a_rows_slug(school):
    other_collection_at("top/cy")(school)
    with pytest.raises(OSError, match="cannot create materialized view 'top': its row 'top/cy' would replace a node"):
        school.execute(TOP)
    assert json.loads(school.get("top/cy"))["_collection"] == "other"


def test_the_views_own_rows_refresh_after_an_overwrite_a_removal_and_a_rollback(school):
    school.execute(TOP)
    school.execute("BEGIN")
    school.execute("DELETE FROM top WHERE _key = 'ali'")
    school.execute("ROLLBACK")
    # A row written over is the writer's: REFRESH refuses it until it is removed.
    put_doc(school, "top", "bo", note="overwritten")
    with pytest.raises(OSError, match=r"not this view's rows \(top/bo\)"):
        school.execute("REFRESH VIEW top")
    school.remove("top/bo")
    school.remove("top/cy")
    assert school.execute("REFRESH VIEW top") == 3
    assert sorted(collection(school, "top")) == ["top/ali", "top/bo", "top/cy"]


@pytest.mark.parametrize("refresh", ["REFRESH MATERIALIZED VIEW top", "REFRESH VIEW top"])
def test_drop_table_removes_the_rows_and_the_view(school, refresh):
    school.execute(TOP)
    assert school.execute("DROP TABLE top") == 3
    assert collection(school, "top") == {}
    with pytest.raises(OSError, match="no materialized view named 'top'"):
        school.execute(refresh)
    assert collection(school, "top") == {}
    assert school.execute(TOP) == 3  # an emptied collection may be taken again
    assert school.execute(refresh) == 3


def test_drop_table_of_a_view_without_rows(school):
    school.execute("CREATE MATERIALIZED VIEW none AS SELECT s._key AS id FROM MATCH (s:nobody)")
    assert school.execute("DROP TABLE none") == 0
    with pytest.raises(OSError, match="no materialized view named 'none'"):
        school.execute("REFRESH VIEW none")


def test_a_drop_table_that_fails_at_commit_keeps_the_view(school):
    school.execute(TOP)
    school.execute("BEGIN")
    school.execute("DROP TABLE top")
    school.execute("DROP TABLE ghost")  # fails at COMMIT
    with pytest.raises(OSError, match="transaction error"):
        school.execute("COMMIT")
    assert len(collection(school, "top")) == 3
    assert school.execute("REFRESH VIEW top") == 3


def test_views_in_a_transaction(school):
    school.execute("BEGIN")
    assert school.execute(TOP) is None  # queued: no count yet
    assert collection(school, "top") == {}
    assert school.execute("COMMIT") == 3
    assert len(collection(school, "top")) == 3
    put_doc(school, "students", "dee", name="Dee")
    school.execute("BEGIN")
    school.execute("REFRESH VIEW top")
    assert school.execute("COMMIT") == 4


def test_failed_commit_takes_the_view_back(school):
    school.execute("BEGIN")
    school.execute(TOP)
    school.execute("DROP TABLE ghost")  # fails at COMMIT
    with pytest.raises(OSError, match="transaction error"):
        school.execute("COMMIT")
    assert collection(school, "top") == {}
    with pytest.raises(OSError, match="no materialized view named 'top'"):
        school.execute("REFRESH VIEW top")

    assert school.execute(TOP) == 3
    before = collection(school, "top")
    school.execute("BEGIN")
    school.execute("DELETE FROM students WHERE name = 'Bo'")
    school.execute("REFRESH VIEW top")
    school.execute("DROP TABLE ghost")
    with pytest.raises(OSError, match="transaction error"):
        school.execute("COMMIT")
    assert collection(school, "top") == before
    # The rows put back are still the view's own.
    assert school.execute(TOP) == 3
    assert school.execute("REFRESH VIEW top") == 3


def test_view_over_union_of_match_selects(school):
    put_doc(school, "teachers", "tim", name="Tim")
    n = school.execute(
        "CREATE MATERIALIZED VIEW people AS SELECT s._key AS id, s.name AS name FROM MATCH (s:students) "
        "UNION SELECT t._key AS id, t.name AS name FROM MATCH (t:teachers)"
    )
    assert n == 4
    assert {r["name"] for r in collection(school, "people").values()} == {"Ali", "Bo", "Cy", "Tim"}


def read_schemas(path):
    # The record follows the 16-byte header, whose checksum may hold a "{" byte.
    snapshot = json.loads((path / "snapshot.json").read_bytes()[16:])
    return {s["collection"]: s["indexes"] for s in snapshot["schemas"]}


def test_autoindex_declares_text_geometry_and_vector_indexes(tmp_path):
    db = DB(str(tmp_path / "db"))
    db.execute("CREATE TABLE students (name TEXT, embedding VECTOR)")
    put_doc(db, "students", "a", title="Intro", area={"type": "Point", "coordinates": [1.0, 2.0]}, n=1, tags=["x"])
    put_doc(db, "students", "b", title="More", area={"type": "Point", "coordinates": [3.0, 4.0]}, n=2, tags=[])
    assert db.execute(
        "CREATE MATERIALIZED VIEW shelf AUTOINDEX AS "
        "SELECT s._key AS id, s.title AS title, s.area AS area, s.n AS n, s.tags AS tags FROM MATCH (s:students)"
    ) == 2
    db.execute("CREATE MATERIALIZED VIEW bare WITH AUTOINDEX AS SELECT s._key AS id FROM MATCH (s:students) WHERE s.n > 5")
    db.execute("CREATE MATERIALIZED VIEW plain AS SELECT s._key AS id, s.title AS title FROM MATCH (s:students)")
    db.execute("COMPACT")
    db.close()
    schemas = read_schemas(tmp_path / "db")
    shelf = schemas["shelf"]
    assert shelf["bm25"] == ["title"]
    assert shelf["spatial"] == ["area"]
    assert shelf["vector"] == ["embedding"]
    # An empty view has no sample: only the source's vector columns.
    assert schemas["bare"]["bm25"] == [] and schemas["bare"]["spatial"] == []
    assert schemas["bare"]["vector"] == ["embedding"]
    assert "plain" not in schemas


@pytest.mark.parametrize("compact", [False, True], ids=["log", "checkpoint"])
def test_reopen_keeps_the_view_rows(tmp_path, compact):
    path = str(tmp_path / "db")
    db = DB(path)
    for key, name in [("ali", "Ali"), ("bo", "Bo")]:
        put_doc(db, "students", key, name=name)
    assert db.execute(TOP) == 2
    db.remove("students/bo")
    put_doc(db, "students", "cy", name="Cy")
    assert db.execute("REFRESH VIEW top") == 2
    if compact:
        db.execute("COMPACT")
    expected = collection(db, "top")
    db.close()

    db = DB(path)
    assert collection(db, "top") == expected
    assert set(expected) == {"top/ali", "top/cy"}
    # The definition outlives the reopen with the rows: REFRESH runs it again, CREATE replaces it.
    assert db.execute("REFRESH VIEW top") == 2
    assert set(collection(db, "top")) == {"top/ali", "top/cy"}
    assert db.execute(TOP) == 2
    db.execute("DROP TABLE top")
    assert db.execute(TOP) == 2
    db.close()

    db = DB(path)
    assert set(collection(db, "top")) == {"top/ali", "top/cy"}
    db.close()


def test_reopen_after_failed_refresh_keeps_the_old_rows(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    put_doc(db, "src", "a", id="one")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM src")
    put_doc(db, "src", "b", id=2)
    with pytest.raises(OSError):
        db.execute("REFRESH VIEW v")
    db.close()
    db = DB(path)
    assert set(collection(db, "v")) == {"v/one"}
    db.close()


def test_read_only_database_refuses_a_view_and_keeps_no_definition(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    put_doc(db, "students", "a", name="A")
    db.close()
    ro = DB.open_read_only(path)
    with pytest.raises(OSError, match="opened read-only"):
        ro.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM students")
    # Refused as a write, whatever it would match.
    with pytest.raises(OSError, match="opened read-only"):
        ro.execute("REFRESH VIEW v")
    assert collection(ro, "v") == {}
    ro.close()


def scholars(path):
    db = DB(path)
    db.execute("CREATE TABLE students (name TEXT, embedding VECTOR)")
    for i, (key, title) in enumerate([("ali", "graph theory"), ("bo", "graph art"), ("cy", "cooking")]):
        put_doc(db, "students", key, title=title, area={"type": "Point", "coordinates": [1.0 + i, 2.0]})
        if key != "cy":
            db.put_vector(f"students/{key}", "embedding", [1.0, float(i)])
    return db


@pytest.mark.parametrize("autoindex", ["", "AUTOINDEX"])
def test_view_rows_get_their_source_nodes_vectors(tmp_path, autoindex):
    path = str(tmp_path / "db")
    db = scholars(path)
    db.execute(f"CREATE MATERIALIZED VIEW top {autoindex} AS SELECT s._key AS id, s.title AS title FROM MATCH (s:students)")
    assert db.get_vector("top/ali", "embedding") == [1.0, 0.0]
    assert db.get_vector("top/bo", "embedding") == [1.0, 1.0]
    assert db.get_vector("top/cy", "embedding") is None  # its source node holds none
    near = "SELECT _key FROM top WHERE VECTOR_NEAR(embedding, [0.9, 1.0], 2)"
    assert [json.loads(h.payload)["_key"] for h in db.query(near)] == ["bo", "ali"]
    # REFRESH copies them again; the copies are logged and outlive a reopen.
    db.put_vector("students/cy", "embedding", [0.0, 1.0])
    db.execute("REFRESH VIEW top")
    db.close()
    db = DB(path)
    assert [db.get_vector(f"top/{k}", "embedding") for k in ("ali", "bo", "cy")] == [[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
    assert [json.loads(h.payload)["_key"] for h in db.query(near)] == ["bo", "cy"]
    db.close()


def swapped_names(db):
    """ty/a named "b" and ty/b named "a", each with a vector under the VECTOR column e."""
    db.execute("CREATE TABLE ty (name TEXT, e VECTOR)")
    db.execute("INSERT INTO ty (_key, name, e) VALUES ('a', 'b', [1, 0]), ('b', 'a', [0, 1])")


def renamed(db):
    db.execute("CREATE TABLE ty (name TEXT, e VECTOR)")
    db.execute("INSERT INTO ty (_key, name, e) VALUES ('a', 'x', [1, 0])")
    db.execute("ALTER TABLE ty RENAME TO tz")


def with_a_stranger(db):
    db.execute("CREATE TABLE ty (name TEXT, e VECTOR)")
    db.execute("INSERT INTO ty (_key, name, e) VALUES ('a', 'x', [1, 0])")
    db.put("ty/x", json.dumps({"_collection": "other", "name": "stranger"}))
    db.put_vector("ty/x", "e", [5, 5])


# A row's vector was the one of the node `<label>/<id>`: another row's, a stranger's, or none
# after a rename, so VECTOR_NEAR and `e = [...]` disagreed.
@pytest.mark.parametrize("fill, label, want", [
    (swapped_names, "ty", {"a": [0.0, 1.0], "b": [1.0, 0.0]}),
    (renamed, "tz", {"x": [1.0, 0.0]}),
    (with_a_stranger, "ty", {"x": [1.0, 0.0]}),
])
def test_a_match_view_row_takes_its_vectors_from_the_node_it_came_from(tmp_path, fill, label, want):
    path = str(tmp_path / "db")
    db = DB(path)
    fill(db)
    view = f"CREATE MATERIALIZED VIEW w AS SELECT s.name AS id, s.e AS e FROM MATCH (s:{label})"
    assert db.execute(view) == len(want)
    for statement in ("REFRESH MATERIALIZED VIEW w", None):
        for key, vector in want.items():
            assert (json.loads(db.get(f"w/{key}"))["e"], db.get_vector(f"w/{key}", "e")) == (vector, vector)
            near = f"SELECT _key FROM w WHERE VECTOR_NEAR(e, {vector}, 1)"
            equal = f"SELECT _key FROM w WHERE e = {vector}"
            assert [json.loads(h.payload)["_key"] for h in db.query(near)] == [key]
            assert [json.loads(h.payload)["_key"] for h in db.query(equal)] == [key]
        if statement:
            db.execute(statement)
            db.close()
            db = DB(path)
    db.close()


def p_a_by_put_vector(db):
    db.put("p/a", '{"_collection":"p","n":1}')
    db.put_vector("p/a", "emb", [1.0, 2.0])


def p_a_by_insert(db):
    db.execute("INSERT INTO p (_key, n, emb) VALUES ('a', 1, [1.0, 2.0])")


def p_a_in_a_vector_column(db):
    db.execute("CREATE TABLE p (n INTEGER, emb VECTOR)")
    p_a_by_insert(db)


# Whichever write gave the node its vector, and whichever road the view's rows come by, a row
# takes the vectors of the node it came from.
@pytest.mark.parametrize("road", ["memory", "live", "reopen", "path", "paged", "read_only"])
@pytest.mark.parametrize("query, want", [
    ("SELECT a._key AS id FROM MATCH (a:p)", [1.0, 2.0]),
    ("SELECT _key AS id FROM p", [1.0, 2.0]),
    ("SELECT DISTINCT _key AS id FROM p", None),  # a row no one node gives
], ids=["match", "plain", "distinct"])
@pytest.mark.parametrize("write", [p_a_by_put_vector, p_a_by_insert, p_a_in_a_vector_column],
                         ids=["put_vector", "insert", "vector column"])
def test_a_view_row_takes_every_vector_of_its_node(tmp_path, road, query, want, write):
    def fill(db):
        write(db)
        db.execute(f"CREATE MATERIALIZED VIEW w AUTOINDEX AS {query}")

    if road == "live":
        db = DB(str(tmp_path / "db"))
        fill(db)
    else:
        db = open_road(road, tmp_path, fill)
    assert db.get_vector("w/a", "emb") == want
    hits = db.query("SELECT _key FROM w WHERE VECTOR_NEAR(emb, [1, 2], 1)")
    assert [json.loads(h.payload)["_key"] for h in hits] == (["a"] if want else [])
    db.close()


def test_autoindex_builds_its_indexes_and_they_outlive_a_reopen_without_checkpoint(tmp_path):
    path = str(tmp_path / "db")
    db = scholars(path)
    assert db.memory_report()["hnsw_graph (fat)"] == 0
    db.execute("CREATE MATERIALIZED VIEW shelf AUTOINDEX AS "
               "SELECT s._key AS id, s.title AS heading, s.area AS area FROM MATCH (s:students)")
    assert db.memory_report()["hnsw_graph (fat)"] > 0  # the hnsw index is built, not only declared
    hits = db.bm25_search("heading", "graph", 10)
    assert sorted(slug for slug, _ in hits) == ["shelf/ali", "shelf/bo"]
    db.close()

    db = DB(path)
    assert db.bm25_search("heading", "graph", 10) == hits
    assert db.memory_report()["hnsw_graph (fat)"] > 0
    db.execute("COMPACT")
    db.close()
    shelf = read_schemas(tmp_path / "db")["shelf"]
    assert (shelf["bm25"], shelf["spatial"], shelf["vector"]) == (["heading"], ["area"], ["embedding"])


def test_create_table_over_a_view_is_refused_and_refresh_keeps_its_rows(school):
    # A table declared over the view's rows changed its columns under REFRESH's feet.
    assert school.execute("CREATE MATERIALIZED VIEW ages AS SELECT _key, name, age FROM students") == 3
    before = collection(school, "ages")
    with pytest.raises(OSError, match="cannot create table 'ages': 'ages' is a materialized view, whose columns its "
                                      "query gives; DROP TABLE it first"):
        school.execute("CREATE TABLE ages (tag TEXT GENERATED ALWAYS AS (LOWER(name)))")
    assert school.schema_ddl("ages") is None
    assert school.execute("REFRESH MATERIALIZED VIEW ages") == 3
    unstamped = lambda rows: {k: {m: v for m, v in r.items() if not m.endswith("_unix")} for k, r in rows.items()}
    assert unstamped(collection(school, "ages")) == unstamped(before)


def edges_of(db, slugs):
    return sorted((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in slugs for e in db.edges_from(s))


@pytest.mark.parametrize("where", ["memory", "reopen"])
def test_refresh_keeps_the_edges_of_the_rows_it_keeps(tmp_path, where):
    db = DB() if where == "memory" else DB(str(tmp_path / "db"))
    for key, name in [("ali", "Ali"), ("bo", "Bo"), ("cy", "Cy")]:
        put_doc(db, "students", key, name=name, age=20)
    put_doc(db, "x", "1")
    db.execute(TOP)
    db.link("x/1", "top/ali", "likes")
    db.link_meta("top/ali", "top/bo", "knows", '{"w":1}')
    db.update_edge("top/ali", "top/bo", "knows", "{}", '{"w":2}')
    db.link("top/cy", "top/cy", "self")
    db.link("top/bo", "top/cy", "knows")
    db.remove("students/cy")  # the view drops cy's row, and the edges to and from it with it
    assert db.execute("REFRESH MATERIALIZED VIEW top") == 2
    want = [("top/ali", "top/bo", "knows", '{"w":2}'), ("x/1", "top/ali", "likes", None)]
    assert edges_of(db, ["x/1", "top/ali", "top/bo", "top/cy"]) == want
    assert db.execute("REFRESH MATERIALIZED VIEW top") == 2
    assert edges_of(db, ["x/1", "top/ali", "top/bo"]) == want
    if where == "reopen":
        db.close()
        db = DB(str(tmp_path / "db"))
        assert edges_of(db, ["x/1", "top/ali", "top/bo", "top/cy"]) == want
    assert [h.payload for h in db.query("SELECT t._key FROM MATCH (:x)-[:likes]->(t:top)")] == ['{"t._key":"ali"}']
    db.close()


@pytest.mark.parametrize("edge, words", [
    (("x/1", "top/ali", "likes"), "<-[likes]-"),
    (("top/ali", "x/1", "likes"), "-[likes]->"),
], ids=["to", "from"])
def test_refresh_refuses_to_drop_an_edge_whose_other_end_holds_no_node(school, edge, words):
    # Such an end is known by its id alone: linking it again is not possible, dropping it is a loss.
    school.execute(TOP)
    school.link(*edge)
    put_doc(school, "students", "dee", name="Dee", age=20)
    before = collection(school, "top"), edges_of(school, ["top/ali", edge[0]])
    with pytest.raises(OSError, match=re.escape(f"its row 'top/ali' has an edge {words} a slug that holds no node")):
        school.execute("REFRESH MATERIALIZED VIEW top")
    assert (collection(school, "top"), edges_of(school, ["top/ali", edge[0]])) == before
    other = edge[1] if edge[0] == "top/ali" else edge[0]
    put_doc(school, *other.split("/"))
    assert school.execute("REFRESH MATERIALIZED VIEW top") == 4
    assert (edge[0], edge[1], edge[2], None) in edges_of(school, [edge[0]])


@pytest.mark.parametrize("indexed", ["none", "CREATE INDEX ON w USING btree (id)", "AUTOINDEX"])
@pytest.mark.parametrize("sql", ["ALTER TABLE w RENAME TO w2", "ALTER TABLE w ADD COLUMN c TEXT",
                                 "ALTER TABLE w RENAME COLUMN id TO nm", "ALTER TABLE w ADD COLUMN z TEXT DEFAULT UUIDV4()",
                                 "ALTER TABLE w DROP COLUMN id", "ALTER TABLE w ALTER COLUMN id TYPE INTEGER"])
def test_alter_table_of_a_view_names_the_view(sql, indexed):
    db = DB()
    db.put("u/a", '{"_collection":"u","n":1,"t":"x"}')
    db.execute(f"CREATE MATERIALIZED VIEW w {'AUTOINDEX ' if indexed == 'AUTOINDEX' else ''}AS SELECT _key AS id, t FROM u")
    if indexed.startswith("CREATE"):
        db.execute(indexed)
    # It said the table does not exist; once an index gave the view a schema it was taken.
    with pytest.raises(OSError, match="'w' is a materialized view, which (ALTER TABLE does not change|keeps its name)"):
        db.execute(sql)
    assert [json.loads(h.payload) for h in db.query("SELECT id FROM w")] == [{"id": "a"}]
    assert db.execute("REFRESH VIEW w") == 1
    assert [json.loads(h.payload) for h in db.query("SELECT id, t FROM w")] == [{"id": "a", "t": "x"}]


@pytest.mark.parametrize("sql", ["ALTER TABLE top RENAME TO top2", "ALTER TABLE students RENAME TO top"])
def test_a_view_keeps_its_name(school, sql):
    school.execute(TOP)
    school.execute("CREATE INDEX ON top USING btree (id)")
    school.execute("CREATE INDEX ON students USING btree (name)")
    with pytest.raises(OSError, match="is a materialized view, which (keeps its name|ALTER TABLE does not change)"):
        school.execute(sql)
    put_doc(school, "students", "dee", name="Dee", age=20)
    assert school.execute("REFRESH MATERIALIZED VIEW top") == 4
    assert school.execute("DROP TABLE top") == 4
    assert collection(school, "top") == {}


# ---------------------------------------------------------------------------------------------
# A view's columns keep the kinds of the columns they copy

# Each shape of view over ev: its definition and the view's name for each source column.
VIEW_SHAPES = {
    "copy": ("SELECT _key AS id, ts, doc, emb, n FROM ev", {"ts": "ts", "doc": "doc", "emb": "emb", "n": "n"}),
    "alias": ("SELECT _key AS id, ts AS at, doc AS body, emb AS vec, n AS num FROM ev",
              {"ts": "at", "doc": "body", "emb": "vec", "n": "num"}),
    "match": ("SELECT e._key AS id, e.ts AS at, e.doc AS body, e.emb AS vec, e.n AS num FROM MATCH (e:ev)",
              {"ts": "at", "doc": "body", "emb": "vec", "n": "num"}),
}
KIND_OPENS = ["memory", "reopen", "path", "paged", "read_only"]
NO_TIME = "is TIMESTAMPTZ and \"now\" is no time"


def fill_kinds(shape):
    def fill(db):
        db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, doc JSON, emb VECTOR, n INTEGER, "
                   "hit INTEGER)")
        db.execute("""INSERT INTO ev (_key, ts, doc, emb, n) VALUES ('a', '2024-01-01T00:30:00+01:00', '{"x": 1}', """
                   "[1.0, 2.0], 3), ('b', 1704067200, '[1, 2]', [3.0, 4.0], 4), "
                   """('c', '2023-12-31T23:45:00Z', '{"x": 2}', [5.0, 6.0], 5)""")
        db.execute(f"CREATE MATERIALIZED VIEW w AS {VIEW_SHAPES[shape][0]}")
    return fill


@pytest.fixture(scope="module")
def kinds_opened(tmp_path_factory):
    """The view of each shape on each open, made once: the reads leave the rows alone."""
    made = {}

    def get(shape, road):
        if (shape, road) not in made:
            made[shape, road] = open_road(road, tmp_path_factory.mktemp("w"), fill_kinds(shape))
        return made[shape, road]
    yield get
    for db in made.values():
        db.close()


def sql_literal(value):
    return f"'{value}'" if isinstance(value, str) else json.dumps(value)


def view_keys(hits):
    return sorted(json.loads(h.payload).get("k", h.slug.split("/")[-1]) for h in hits)


# Read roads across: each runs `column op value` against the view's rows, as a literal or bound.
KIND_READS = {
    "select": lambda db, c, op, v: db.query(f"SELECT _key FROM w WHERE {c} {op} {sql_literal(v)}"),
    "bound": lambda db, c, op, v: db.query(f"SELECT _key FROM w WHERE {c} {op} $1", [v]),
    "prepared": lambda db, c, op, v: db.query_prepared(db.prepare(f"SELECT _key FROM w WHERE {c} {op} $1"), [v]),
    "match": lambda db, c, op, v: db.query(f"SELECT r._key AS k FROM MATCH (r:w) WHERE r.{c} {op} {sql_literal(v)}"),
    "join": lambda db, c, op, v: db.query(
        f"SELECT x._key AS k FROM w AS x, MATCH (y:ev) WHERE x.{c} {op} {sql_literal(v)} AND y._key = 'a'"),
}

# Cases down: the source column, the comparison and the keys it finds (None: refused), as on ev.
KIND_CASES = [
    ("ts", "=", "2024-01-01T00:30:00+01:00", ["a"]),
    ("ts", "=", 1704067200, ["b"]),
    ("ts", ">", "2023-12-31T23:40:00Z", ["b", "c"]),
    ("ts", "<", "now", None),
    ("doc", "=", '{"x": 1}', ["a"]),
    ("doc", "=", "[1, 2]", ["b"]),
    ("emb", "=", [1, 2], ["a"]),
    ("n", "=", 3.0, ["a"]),
]


@pytest.mark.parametrize("column, op, value, want", KIND_CASES)
@pytest.mark.parametrize("read", KIND_READS)
@pytest.mark.parametrize("road", KIND_OPENS)
@pytest.mark.parametrize("shape", VIEW_SHAPES)
def test_a_view_column_compares_as_the_column_it_copies(kinds_opened, shape, road, read, column, op, value, want):
    # The view's copy of a time found nothing by another offset or by seconds, and 'now'
    # matched every row; the table itself refuses 'now' and compares by instant.
    db = kinds_opened(shape, road)
    run = KIND_READS[read]
    if want is None:
        with pytest.raises(OSError, match=NO_TIME):
            run(db, VIEW_SHAPES[shape][1][column], op, value)
        return
    assert view_keys(run(db, VIEW_SHAPES[shape][1][column], op, value)) == want


# UPDATE and DELETE of a view's rows touch the rows its SELECT finds.
KIND_WRITES = [
    ("UPDATE w SET hit = 1 WHERE {ts} = '2024-01-01T00:30:00+01:00'", None, 1),
    ("UPDATE w SET hit = 1 WHERE {ts} = $1", [1704067200], 1),
    ("DELETE FROM w WHERE {ts} > '2023-12-31T23:40:00Z'", None, 2),
    ("DELETE FROM w WHERE {doc} = $1", ['{"x": 1}'], 1),
    ("DELETE FROM w WHERE {ts} < 'now'", None, None),
]


@pytest.mark.parametrize("statement, params, count", KIND_WRITES)
@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("shape", ["copy", "match"])
def test_update_and_delete_of_a_view_read_its_column_kinds(tmp_path, shape, road, statement, params, count):
    db = open_road(road, tmp_path, fill_kinds(shape))
    sql = statement.format(**VIEW_SHAPES[shape][1])
    if count is None:
        with pytest.raises(OSError, match=NO_TIME):
            db.execute(sql)
        assert len(db.query("SELECT _key FROM w")) == 3
    else:
        assert (db.execute(sql, params) if params else db.execute(sql)) == count
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged"])
@pytest.mark.parametrize("definition", [
    "SELECT _key AS id, NOW() AS seen FROM ev",
    "SELECT e._key AS id, NOW() AS seen FROM MATCH (e:ev)",
])
def test_a_view_column_of_now_is_a_time(tmp_path, road, definition):
    def fill(db):
        put_doc(db, "ev", "a", n=1)
        db.execute(f"CREATE MATERIALIZED VIEW w AS {definition}")
    db = open_road(road, tmp_path, fill)
    assert view_keys(db.query("SELECT _key FROM w WHERE seen > 1704067200")) == ["a"]
    with pytest.raises(OSError, match="'seen' is TIMESTAMPTZ"):
        db.query("SELECT _key FROM w WHERE seen < 'now'")
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "read_only"])
def test_view_column_kinds_follow_refresh_and_drop_table(tmp_path, road):
    def fill(db):
        put_doc(db, "ev", "a", ts="2024-01-01T00:30:00+01:00")
        db.execute("CREATE MATERIALIZED VIEW w AS SELECT _key AS id, ts FROM ev")
        # An undeclared member has no kind: compared as written.
        assert view_keys(db.query("SELECT _key FROM w WHERE ts < 'now'")) == ["a"]
        db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ)")
        db.execute("REFRESH VIEW w")
        db.execute("CREATE MATERIALIZED VIEW u AS SELECT _key AS id, ts FROM ev")
        db.execute("DROP TABLE u")
        put_doc(db, "u", "a", ts="2024-01-01T00:30:00+01:00")
    db = open_road(road, tmp_path, fill)
    assert view_keys(db.query("SELECT _key FROM w WHERE ts = '2023-12-31T23:30:00Z'")) == ["a"]
    with pytest.raises(OSError, match=NO_TIME):
        db.query("SELECT _key FROM w WHERE ts < 'now'")
    # The kinds went with the dropped view: u is a plain collection again.
    assert view_keys(db.query("SELECT _key FROM u WHERE ts < 'now'")) == ["a"]
    db.close()


def fill_issue_view(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, n INTEGER, g TEXT)")
    db.execute("INSERT INTO t (_key, ts, n, g) VALUES ('a','2024-01-01T00:30:00+01:00',1,'x'), ('b',1704067200,2,'y')")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, ts AS at, n FROM t")


# Write roads across: each writes `value` into the column of v's row b.
VIEW_WRITES = {
    "update": lambda db, c, v: db.execute(f"UPDATE v SET {c} = {sql_literal(v)} WHERE id = 'b'"),
    "update_bound": lambda db, c, v: db.execute(f"UPDATE v SET {c} = $1 WHERE id = 'b'", [v]),
    "insert": lambda db, c, v: db.execute(f"INSERT INTO v (_key, id, {c}) VALUES ('b', 'b', {sql_literal(v)})"),
    "put": lambda db, c, v: db.put("v/b", json.dumps({"_collection": "v", "id": "b", c: v})),
    "put_many": lambda db, c, v: db.put_many([("v/b", json.dumps({"_collection": "v", "id": "b", c: v}))]),
}

# Cases down: the column, the value written, and what the row then holds (None: refused).
VIEW_WRITE_CASES = [
    ("at", "nonsense", None),
    ("at", "2024-01-01T05:00:00+05:00", "2024-01-01T00:00:00+00:00"),
    ("at", 1704067200, "2024-01-01T00:00:00+00:00"),
    ("n", 2.5, None),
    ("n", 7.0, 7),
]


@pytest.mark.parametrize("column, value, stored", VIEW_WRITE_CASES)
@pytest.mark.parametrize("write", VIEW_WRITES)
@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
def test_a_write_into_a_view_column_is_held_to_its_kind(tmp_path, road, write, column, value, stored):
    # The view's copy took 'nonsense' and 2.5, and kept a time in the offset it was written in.
    db = open_road(road, tmp_path, fill_issue_view)
    if stored is None:
        with pytest.raises(OSError, match=f"field '{column}'"):
            VIEW_WRITES[write](db, column, value)
        assert json.loads(db.get("v/b"))[column] == {"at": "2024-01-01T00:00:00+00:00", "n": 2}[column]
    else:
        VIEW_WRITES[write](db, column, value)
        assert json.loads(db.get("v/b"))[column] == stored
        if column == "at":
            assert view_keys(db.query("SELECT id FROM v WHERE at = '2024-01-01T00:00:00Z'")) == ["b"]
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopen", "paged"])
@pytest.mark.parametrize("query", [
    "SELECT SUM(at) AS x FROM v",
    "SELECT AVG(at) AS x FROM v",
    "SELECT SUM(a.at) AS x FROM MATCH (a:v)",
    "SELECT AVG(a.at) AS x FROM MATCH (a:v) WHERE a.n > 0",
])
def test_sum_and_avg_of_a_view_time_are_refused(tmp_path, road, query):
    # They gave null, where SUM(ts) over the table is refused.
    db = open_road(road, tmp_path, fill_issue_view)
    with pytest.raises(OSError, match=r"column 'at' is TIMESTAMPTZ"):
        db.query(query)
    assert db.query("SELECT SUM(n) AS x FROM v")[0].payload == '{"x":3}'
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopen", "paged"])
@pytest.mark.parametrize("definition, instant, finds", [
    ("SELECT x._key AS id, x.ts AS ts FROM t AS x, MATCH (o:o)", "2024-01-01T01:00:00+01:00", ["b"]),
    ("SELECT g AS id, MIN(ts) AS ts FROM t GROUP BY g", "2024-01-01T01:00:00+01:00", ["y"]),
    ("SELECT g AS id, MAX(ts) AS ts FROM t GROUP BY g", "2023-12-31T23:30:00Z", ["x"]),
    ("SELECT e.g AS id, MIN(e.ts) AS ts FROM MATCH (e:t) GROUP BY e.g", "2023-12-31T23:30:00Z", ["x"]),
])
def test_a_join_item_and_min_max_keep_the_column_kind(tmp_path, road, definition, instant, finds):
    # These copies were compared as text: no row by another offset, and 'now' accepted.
    def fill(db):
        fill_issue_view(db)
        db.put("o/1", '{"_collection":"o"}')
        db.execute(f"CREATE MATERIALIZED VIEW jv AS {definition}")
    db = open_road(road, tmp_path, fill)
    assert view_keys(db.query(f"SELECT id FROM jv WHERE ts = '{instant}'")) == finds
    with pytest.raises(OSError, match=NO_TIME):
        db.query("SELECT id FROM jv WHERE ts < 'now'")
    db.close()
