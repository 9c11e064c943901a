"""DB.execute with INSERT, UPDATE, DELETE and the edge statements: counts, stored documents,
errors, and a mixed sequence checked against the same statements applied to plain dicts."""
import json
import math
import random

import pytest

from quendal import DB


def rows(db, sql="SELECT * FROM users"):
    """Stored documents of a query, by _key, without the system times."""
    out = {}
    for h in db.query(sql):
        d = json.loads(h.payload)
        d.pop("_created_unix", None)
        d.pop("_updated_unix", None)
        out[d["_key"]] = d
    return out


def stored(db, slug):
    text = db.get(slug)
    return None if text is None else json.loads(text)


# ---------------------------------------------------------------- INSERT


def test_insert_one_row_stores_document_with_system_fields(db):
    assert db.execute("INSERT INTO users (_key, name, age) VALUES ('ali', 'Ali', 30)") == 1
    d = stored(db, "users/ali")
    assert d["_collection"] == "users" and d["_key"] == "ali" and d["_id"] == "users/ali"
    assert d["name"] == "Ali" and d["age"] == 30
    assert isinstance(d["_created_unix"], int) and d["_created_unix"] == d["_updated_unix"]
    assert [h.slug for h in db.query("SELECT * FROM users")] == ["users/ali"]


def test_insert_many_rows_returns_row_count_and_one_time(db):
    n = db.execute("INSERT INTO users (_key, age) VALUES ('a', 1), ('b', 2), ('c', 3)")
    assert n == 3
    docs = [stored(db, f"users/{k}") for k in "abc"]
    assert [d["age"] for d in docs] == [1, 2, 3]
    assert len({d["_updated_unix"] for d in docs}) == 1


def compact_sorted(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("declared", [False, True])
def test_insert_many_rows_stores_compact_sorted_text_with_system_fields(db, declared):
    if declared:
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, z INTEGER, a TEXT)")
    db.put("t/old", json.dumps({"_collection": "t", "_key": "old", "_created_unix": 5}))
    assert db.execute("INSERT INTO t (_key, z, a) VALUES ('m0', 1, 'x'), ('old', 2, 'y'), "
                      "('ctl', 3, 'a\x01b')") == 3
    assert db.execute("INSERT INTO t (_key, z, a) VALUES ('m1', 4, 'again'), ('ctl2', 0, 'c')") == 2
    assert db.execute("INSERT INTO t (_key, z) VALUES ('own', 1), ('old', 2)") == 2
    assert db.execute("INSERT INTO t (_key, _id) VALUES ('mine', 't/mine'), ('m2', 't/m2')") == 2
    assert db.execute('INSERT INTO t (_key, "w\\x") VALUES (\'esc\', 1), (\'esc2\', 2)') == 2
    assert db.execute('INSERT INTO t (_key, "_b", "_j", "_v") VALUES (\'amid\', 1, 2, 3), (\'amid2\', 4, 5, 6)') == 2
    assert db.execute('INSERT INTO t (_key, "_a") VALUES (\'tail\', 1), (\'tail2\', 2)') == 2
    expected = {  # whole-number literals are integers, declared or not
        "m1": {"z": 4, "a": "again"},
        "old": {"z": 2, "_created_unix": 5},      # the stored creation time stands
        "ctl": {"z": 3, "a": "a\x01b"},           # a text written with an escape
        "esc": {"w\\x": 1},                        # a member name written with an escape
        "own": {"z": 1},
        "mine": {},                                # an _id that is the slug
        "amid": {"_b": 1, "_j": 2, "_v": 3},      # system members between the row's own
        "tail": {"_a": 1},                         # _updated_unix after the last member
    }
    for key, members in expected.items():
        text = db.get(f"t/{key}")
        now = json.loads(text)["_updated_unix"]
        doc = {"_collection": "t", "_id": f"t/{key}", "_key": key, "_created_unix": now, "_updated_unix": now,
               **members}
        assert text == compact_sorted(doc)


@pytest.mark.parametrize("sql, params, shown", [
    ("INSERT INTO s (_key, _collection) VALUES ('z6', 'other')", None, '"other"'),
    ("INSERT INTO s (_key, _collection) VALUES ('z6', 5)", None, "5"),
    ("INSERT INTO s (_key, _collection) VALUES ('z6', '')", None, '""'),
    ("INSERT INTO s (_key, _collection) VALUES ('z5', 's'), ('z6', 'other')", None, '"other"'),
    ("INSERT INTO s (_key, _collection) VALUES ($1, $2)", ["z6", "other"], '"other"'),
    ("INSERT INTO s (_collection, _key) VALUES ($1, 'z6')", [None], "null"),
])
def test_insert_of_another_collection_is_refused(db, sql, params, shown):
    db.execute("INSERT INTO s (_key) VALUES ('a')")
    with pytest.raises(OSError) as e:
        db.execute(sql, params) if params else db.execute(sql)
    assert str(e.value) == f"invalid value: _collection {shown} is not the table 's' the INSERT names"
    assert db.all_slugs() == ["s/a"] and db.collection_names() == ["s"]
    # Naming the table itself is what the INSERT does anyway.
    assert db.execute("INSERT INTO s (_key, _collection) VALUES ('z7', 's')") == 1
    assert stored(db, "s/z7")["_collection"] == "s"


def test_insert_with_parameters(db):
    sql = "INSERT INTO users (_key, name, score, ok, tags) VALUES ($1, $2, $3, $4, $5)"
    assert db.execute(sql, ["p1", "Pia", 2.5, True, None]) == 1
    d = stored(db, "users/p1")
    assert (d["name"], d["score"], d["ok"], d["tags"]) == ("Pia", 2.5, True, None)


def test_repeated_parameter_inserts_keep_each_text_apart(db):
    # Alternating texts, and a text reused after several hundred others have passed
    # through, each bind to their own collection and columns.
    a = "INSERT INTO users (_key, age) VALUES ($1, $2)"
    b = "INSERT INTO pets (_key, name, tags) VALUES ($1, $2, $3)"
    for i in range(3):
        db.execute(a, [f"u{i}", i])
        db.execute(b, [f"p{i}", f"P{i}", ' {"x": 1} '])
    for i in range(300):
        db.execute(f"INSERT INTO other{i} (_key) VALUES ($1)", ["k"])
    db.execute(a, ["u9", 9])
    assert {k: d["age"] for k, d in rows(db).items()} == {"u0": 0, "u1": 1, "u2": 2, "u9": 9}
    pet = stored(db, "pets/p2")
    assert (pet["name"], pet["tags"], pet["_collection"]) == ("P2", ' {"x": 1} ', "pets")
    with pytest.raises(OSError, match=r"_key must be a string, got 5"):
        db.execute(b, [5, "x", None])


def test_repeated_parameter_insert_stores_what_the_parser_stores():
    # The repeated text writes its rows straight into the store; a text too long for the
    # statement cache goes through the parser. Both must store the same documents.
    rows_in = [
        ["a", "plain", 1, 2.5, True, None],
        ["b", 'quote " back \\ ctrl \x01 \u00e9 \U0001f600', -7, 1e300, False, "[1, 2]"],
        ["c", ' {"x": [1, {"y": null}]} ', 2**63 - 5, -0.0, None, "{broken"],
        ["d", "", -(2**63), -1e-300, '{"k": [1, "v"]}', "_id"],
        ["a", "again", 0, 0.1, [], "upsert of a"],  # an upsert of a node written above
    ]
    sql = "INSERT INTO t (_key, s, i, f, o, j) VALUES ($1, $2, $3, $4, $5, $6)"
    fast, slow = DB(), DB()
    for r in rows_in:
        assert fast.execute(sql, r) == 1
        assert slow.execute(sql + " " * 5000, r) == 1

    def docs(d):
        return {k: {m: v for m, v in json.loads(d.get(k)).items() if not m.endswith("_unix")}
                for k in d.all_slugs()}
    assert docs(fast) == docs(slow)
    assert sorted(fast.all_slugs()) == ["t/a", "t/b", "t/c", "t/d"]
    assert [json.loads(h.payload)["_key"] for h in fast.query("SELECT * FROM t WHERE i > 0")] == ["c"]
    a = json.loads(fast.get("t/a"))
    assert a["s"] == "again" and a["_created_unix"] <= a["_updated_unix"]


def test_repeated_parameter_insert_over_a_stored_node_keeps_its_creation_time(db):
    db.put("t/a", json.dumps({"_collection": "t", "_key": "a", "_created_unix": 5}))
    sql = "INSERT INTO t (_key, v) VALUES ($1, $2)"
    db.execute(sql, ["a", 1])
    db.execute(sql, ["a", 2])
    d = stored(db, "t/a")
    assert (d["v"], d["_created_unix"], d["_id"], d["_collection"]) == (2, 5, "t/a", "t")


@pytest.mark.parametrize("sql", [
    "INSERT INTO users (name) VALUES ('x')",
    "INSERT INTO users (name) VALUES ('x'), ('y')",
])
def test_insert_without_key_is_refused(db, sql):
    with pytest.raises(OSError, match="^INSERT requires a `_key` field$"):
        db.execute(sql)
    assert db.node_count() == 0


@pytest.mark.parametrize("many", [False, True])
def test_upsert_keeps_first_creation_time(db, many):
    db.put("users/a", json.dumps({"_collection": "users", "_key": "a", "_created_unix": 5, "v": 0}))
    values = "('a', 1)" + (", ('b', 2)" if many else "")
    db.execute(f"INSERT INTO users (_key, v) VALUES {values}")
    d = stored(db, "users/a")
    assert d["v"] == 1 and d["_created_unix"] == 5 and d["_updated_unix"] > 5
    if many:  # a new row is created at the time of the write
        b = stored(db, "users/b")
        assert b["_created_unix"] == b["_updated_unix"]


def test_same_new_key_twice_in_one_insert_is_refused(db):
    with pytest.raises(OSError, match=r"rows 1 and 2 both write 'users/a': one INSERT writes each key once"):
        db.execute("INSERT INTO users (_key, v) VALUES ('a', 1), ('a', 2)")
    assert db.node_count() == 0


@pytest.mark.parametrize("literal, expected", [
    ("'{\"a\": 1}'", '{"a": 1}'),        # a JSON-looking text is a text outside a JSON column
    ("'[1, \"x\"]'", '[1, "x"]'),
    ("'{\"a\": '", '{"a": '),            # broken JSON stays the text it was
    ("'[1, 2'", "[1, 2"),
])
def test_insert_json_looking_strings(db, literal, expected):
    db.execute(f"INSERT INTO users (_key, v) VALUES ('a', {literal})")
    assert stored(db, "users/a")["v"] == expected


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, [1.0, math.nan]])
def test_insert_non_finite_parameter_is_refused(db, value):
    with pytest.raises(OSError, match=r"^parameter \$2 is NaN or infinite; only finite numbers can be bound$"):
        db.execute("INSERT INTO users (_key, v) VALUES ($1, $2)", ["a", value])
    assert db.node_count() == 0


def test_insert_vectors_of_two_lengths_is_refused_whole(db):
    with pytest.raises(OSError, match=r"vector field 'emb' holds vectors of length 2; a vector of length 3 does not fit"):
        db.execute("INSERT INTO users (_key, emb) VALUES ('a', [1, 2]), ('b', [1, 2, 3])")
    assert db.node_count() == 0
    assert db.get_vector("users/a", "emb") is None


def test_insert_row_limit_refuses_whole_statement(db):
    sql = "INSERT INTO t (_key) VALUES " + ",".join(["('k')"] * 1_000_001)
    with pytest.raises(OSError, match=r"^invalid value: INSERT has too many rows \(> 1000000\)$"):
        db.execute(sql)
    assert db.node_count() == 0


@pytest.mark.parametrize("sql, message", [
    ("INSERT INTO users (_key, a) VALUES ('x')", r"field count \(2\) does not match value count \(1\)"),
    ("INSERT INTO users (_key) VALUES (5)", r"invalid value: _key must be a string, got 5"),
    ("INSERT users (_key) VALUES ('x')", r"expected INTO"),
    ("SELECT * FROM users", r"^expected INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, "
                            r"BEGIN, COMMIT, or ROLLBACK, got `Kw\(Select\)`$"),
])
def test_insert_parse_errors_change_nothing(db, sql, message):
    with pytest.raises(OSError, match=message):
        db.execute(sql)
    assert db.node_count() == 0


# ---------------------------------------------------------------- declared tables


@pytest.fixture
def people(db):
    db.execute("CREATE TABLE people (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, ok BOOLEAN, "
               "loc GEO, full_name TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', name, surname)) STORED)")
    return db


def test_typed_column_refuses_wrong_kind_with_exact_text(people):
    with pytest.raises(OSError) as e:
        people.execute("INSERT INTO people (_key, age) VALUES ('a', 'abc')")
    assert str(e.value) == "invalid value: field 'age': expected Integer, got \"abc\""


def test_typed_columns_second_bad_row_inserts_nothing(people):
    with pytest.raises(OSError, match="expected Bool, got 1"):
        people.execute("INSERT INTO people (_key, ok) VALUES ('a', true), ('b', 1)")
    assert people.node_count() == 0


def test_typed_column_accepts_null(people):
    assert people.execute("INSERT INTO people (_key, age) VALUES ('a', NULL)") == 1


def test_generated_columns_fill_every_row(people):
    people.execute("INSERT INTO people (_key, name, surname) VALUES ('a', 'Ada', 'King'), ('b', 'Bo', NULL)")
    assert stored(people, "people/a")["full_name"] == "Ada King"
    assert stored(people, "people/b")["full_name"] == "Bo"


def test_geo_column_number_list_lands_in_document(people):
    people.execute("INSERT INTO people (_key, loc) VALUES ('a', [13.4, 52.5])")
    assert stored(people, "people/a")["loc"] == [13.4, 52.5]


@pytest.fixture
def places(db):
    db.execute("CREATE TABLE places (name TEXT, loc GEO)")
    return db


def insert_prepared(db):
    for key in ("p", "a"):  # the second run takes the prepared road
        db.execute("INSERT INTO places (_key, name, loc) VALUES ($1, $2, $3)", [key, "x", [13.4, 52.5]])


@pytest.mark.parametrize(
    "write",
    [
        lambda db: db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'x', [13.4, 52.5])"),
        lambda db: db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'x', $1)", [[13.4, 52.5]]),
        lambda db: db.execute("INSERT INTO places (_key, name, loc) VALUES ('b', 'y', [1, 2]), ('a', 'x', [13.4, 52.5])"),
        insert_prepared,
        lambda db: [db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'x', [1, 2])"),
                    db.execute("UPDATE places SET loc = [13.4, 52.5] WHERE _key = 'a'")],
        lambda db: [db.execute("INSERT INTO places (_key, name, loc) VALUES ('a', 'x', [1, 2])"),
                    db.execute("UPDATE places SET loc = $1 WHERE _key = 'a'", [[13.4, 52.5]])],
    ],
    ids=["literal", "parameter", "multi-row", "prepared", "update", "update-parameter"],
)
def test_geo_column_keeps_the_numbers_as_written(places, write):
    write(places)
    assert stored(places, "places/a")["loc"] == [13.4, 52.5]


def test_a_number_list_beyond_float_range_is_still_refused(places):
    # A GEO column is no vector: it refuses the list as no position, not as a vector component.
    with pytest.raises(OSError, match=r"position \[1e\+300,2\] is not on the globe"):
        places.execute("INSERT INTO places (_key, loc) VALUES ('a', [1e300, 2])")
    with pytest.raises(OSError, match=r"position \[1e\+300,2\] is not on the globe"):
        places.execute("INSERT INTO places (_key, loc) VALUES ('a', $1)", [[1e300, 2]])
    assert stored(places, "places/a") is None


def test_uuid4_key_default_gives_slug(db):
    db.execute("CREATE TABLE notes (body TEXT)")
    assert db.execute("INSERT INTO notes (body) VALUES ('hi')") == 1
    [slug] = db.all_slugs()
    d = stored(db, slug)
    key = d["_key"]
    assert slug == f"notes/{key}" and d["_id"] == slug
    assert len(key) == 36 and key[14] == "4"


def test_update_type_check_happens_before_any_change(people):
    people.execute("INSERT INTO people (_key, age) VALUES ('a', 1), ('b', 2)")
    with pytest.raises(OSError, match="field 'age': expected Integer, got \"x\""):
        people.execute("UPDATE people SET name = 'n', age = 'x'")
    assert {d.get("name") for d in rows(people, "SELECT * FROM people").values()} == {None}


def test_update_recomputes_generated_columns(people):
    people.execute("INSERT INTO people (_key, name, surname) VALUES ('a', 'Ada', 'King')")
    assert people.execute("UPDATE people SET surname = 'Lovelace' WHERE _key = 'a'") == 1
    assert stored(people, "people/a")["full_name"] == "Ada Lovelace"


def test_update_geo_column_writes_array(people):
    people.execute("INSERT INTO people (_key) VALUES ('a')")
    people.execute("UPDATE people SET loc = [1.5, 2.5]")
    assert stored(people, "people/a")["loc"] == [1.5, 2.5]


# ---------------------------------------------------------------- UPDATE


@pytest.fixture
def users(db):
    db.execute("INSERT INTO users (_key, age, city) VALUES ('a', 10, 'Oslo'), ('b', 20, 'Rome'), "
               "('c', 30, 'Oslo'), ('d', 40, 'Lima')")
    return db


@pytest.mark.parametrize("sql, count", [
    ("UPDATE users SET seen = true", 4),
    ("UPDATE users SET seen = true WHERE age > 15", 3),
    ("UPDATE users SET seen = true WHERE city = 'Oslo' AND age < 20", 1),
    ("UPDATE users SET seen = true WHERE _key = 'b'", 1),
    ("UPDATE users SET seen = true WHERE _key = 'zz'", 0),
    ("UPDATE users SET seen = true WHERE age > 100", 0),
    ("UPDATE nobody SET seen = true", 0),
])
def test_update_counts(users, sql, count):
    assert users.execute(sql) == count
    assert sum(1 for d in rows(users).values() if d.get("seen")) == count


def test_update_sets_values_and_stamps_update_time(users):
    before = stored(users, "users/a")
    users.execute("UPDATE users SET age = 11, nick = 'x', city = NULL WHERE _key = 'a'")
    after = stored(users, "users/a")
    assert (after["age"], after["nick"], after["city"]) == (11, "x", None)
    assert after["_created_unix"] == before["_created_unix"]
    assert after["_updated_unix"] >= before["_updated_unix"]
    assert stored(users, "users/b")["age"] == 20


def test_update_edits_top_level_member_only(db):
    db.put("t/a", json.dumps({"_collection": "t", "inner": {"x": 1, "s": "x: 2"}, "x": 5}))
    db.put("t/b", json.dumps({"_collection": "t", "inner": {"x": 1}}))
    assert db.execute("UPDATE t SET x = 9") == 2
    a, b = stored(db, "t/a"), stored(db, "t/b")
    assert a["x"] == 9 and a["inner"] == {"x": 1, "s": "x: 2"}
    assert b["x"] == 9 and b["inner"] == {"x": 1}


def test_update_member_name_with_quotes_is_written_escaped(users):
    assert users.execute("UPDATE users SET \"we\"\"ird\" = 'x', age = 1 WHERE _key = 'a'") == 1
    d = stored(users, "users/a")
    assert d['we"ird'] == "x" and d["age"] == 1


def test_update_with_parameters(users):
    assert users.execute("UPDATE users SET age = $1 WHERE city = $2", [99, "Oslo"]) == 2
    assert {k: d["age"] for k, d in rows(users).items()} == {"a": 99, "b": 20, "c": 99, "d": 40}


@pytest.mark.parametrize("sql, message", [
    ("UPDATE users SET _key = 'x'", "cannot UPDATE _key"),
    ("UPDATE users SET _id = 'x'", "cannot UPDATE _id"),
])
def test_update_refusals_change_nothing(users, sql, message):
    before = rows(users)
    with pytest.raises(OSError, match=message):
        users.execute(sql)
    assert rows(users) == before


# ---------------------------------------------------------------- system members


@pytest.fixture
def two_tables(db):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, a INTEGER, n INTEGER)")
    db.execute("CREATE TABLE u (_key TEXT PRIMARY KEY, n TEXT)")
    db.execute("INSERT INTO t (_key, a, n) VALUES ('a', 1, 5)")
    db.execute("INSERT INTO u (_key, n) VALUES ('a', 'y')")
    return db


def whole_state(db):
    docs = {h.slug: h.payload for t in ("t", "u") for h in db.query(f"SELECT * FROM {t}")}
    return docs, db.schema_ddl("t"), db.schema_ddl("u")


# Statements that would write what the system writes: each is refused, changing nothing.
SYSTEM_WRITES = [
    ("INSERT INTO t (_key, _id) VALUES ('u3', 'zz/9')", None, "_id \"zz/9\" is not the row's slug 't/u3'"),
    ("INSERT INTO t (_key, _id) VALUES ($1, $2)", ["u3", "zz/9"], "_id \"zz/9\" is not the row's slug 't/u3'"),
    ("INSERT INTO t (_key, _id) VALUES ('u3', 't/u3'), ('u4', 'zz/9')", None, "is not the row's slug 't/u4'"),
    ("INSERT INTO t (_key, _updated_unix) VALUES ('u3', 5)", None, "cannot INSERT _updated_unix"),
    ("INSERT INTO t (_key, _updated_unix) VALUES ($1, $2)", ["u3", 5], "cannot INSERT _updated_unix"),
    ("INSERT INTO t (_key, _created_unix) VALUES ('u3', 5)", None,
     "cannot INSERT _created_unix \\(the store writes it\\); leave it out"),
    ("INSERT INTO t (_key, _created_unix) VALUES ($1, $2)", ["u3", 5], "cannot INSERT _created_unix"),
    ("UPDATE t SET _updated_unix = 5", None, "cannot UPDATE _updated_unix"),
    ("UPDATE t SET _created_unix = 5 WHERE _key = 'a'", None, "cannot UPDATE _created_unix"),
    # Into u past its checks: a number into its TEXT column, a second row keyed a.
    ("UPDATE t SET _collection = 'u' WHERE _key = 'a'", None,
     "cannot UPDATE _collection \\(the table a row belongs to\\); delete the row and insert it"),
    ("UPDATE t SET _collection = $1", ["u"], "cannot UPDATE _collection"),
    ("ALTER TABLE t DROP COLUMN _key", None, "cannot DROP COLUMN _key: the system writes _key into every row"),
    ("ALTER TABLE t DROP COLUMN IF EXISTS _updated_unix", None, "cannot DROP COLUMN _updated_unix"),
    ("ALTER TABLE t RENAME COLUMN a TO _collection", None, "cannot RENAME COLUMN to _collection"),
    ("ALTER TABLE t RENAME COLUMN n TO _id", None, "cannot RENAME COLUMN to _id"),
    ("ALTER TABLE t RENAME COLUMN _created_unix TO made", None, "cannot RENAME COLUMN _created_unix"),
    ("ALTER TABLE t ALTER COLUMN _created_unix TYPE TEXT", None, "cannot ALTER COLUMN _created_unix"),
]


@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "transaction"])
@pytest.mark.parametrize("sql, params, message", SYSTEM_WRITES)
def test_writes_of_system_members_are_refused(two_tables, sql, params, message, in_transaction):
    db = two_tables
    before = whole_state(db)
    if in_transaction:
        db.execute("BEGIN")
    with pytest.raises(OSError, match=message):
        db.execute(sql, params) if params else db.execute(sql)
    if in_transaction:
        db.execute("COMMIT")
    assert whole_state(db) == before


def test_insert_takes_system_members_that_say_what_the_system_writes(db):
    assert db.execute("INSERT INTO t (_key, _collection, _id, v) VALUES ('a', 't', 't/a', 1)") == 1
    assert db.execute("INSERT INTO t (_key, _id, v) VALUES ($1, $2, $3)", ["b", "t/b", 2]) == 1
    assert {k: (d["_id"], d["v"]) for k, d in rows(db, "SELECT * FROM t").items()} == {"a": ("t/a", 1), "b": ("t/b", 2)}


# ---------------------------------------------------------------- DELETE


@pytest.mark.parametrize("sql, left", [
    ("DELETE FROM users", []),
    ("DELETE FROM users WHERE age >= 30", ["a", "b"]),
    ("DELETE FROM users WHERE _key = 'c'", ["a", "b", "d"]),
    ("DELETE FROM users WHERE city = 'Paris'", ["a", "b", "c", "d"]),
    ("DELETE FROM other", ["a", "b", "c", "d"]),
])
def test_delete_counts_and_leaves_the_rest(users, sql, left):
    assert users.execute(sql) == 4 - len(left)
    assert sorted(rows(users)) == left
    assert users.node_count() == len(left)


def test_delete_removes_edges_of_removed_nodes(users):
    users.link("users/a", "users/b", "knows")
    users.link("users/c", "users/a", "knows")
    users.link("users/b", "users/c", "knows")
    assert users.execute("DELETE FROM users WHERE _key = 'a'") == 1
    assert [(e.from_slug, e.to_slug) for e in users.edges_from("users/b")] == [("users/b", "users/c")]
    assert users.edges_from("users/c") == [] and users.edge_count() == 1


# ---------------------------------------------------------------- edge statements


def test_insert_edges_counts_listed_edges(db):
    assert db.execute("INSERT ('u/a')-[:knows]->('u/b'), ('u/a')-[:likes {w: 2}]->('u/c')") == 2
    assert db.execute("INSERT ('u/a')-[:knows]->('u/b')") == 1
    assert db.edge_count() == 3


def test_delete_edges_with_and_without_properties(db):
    db.link_meta("u/a", "u/b", "rel", json.dumps({"w": 1}))
    db.link_meta("u/a", "u/b", "rel", json.dumps({"w": 2}))
    db.link("u/a", "u/c", "rel")
    # Only the matching parallel edge goes; the count is of edges removed.
    assert db.execute("DELETE ('u/a')-[:rel {w: 2}]->('u/b')") == 1
    assert db.edge_count() == 2
    assert db.execute("DELETE ('u/a')-[:rel]->('u/b'), ('u/a')-[:rel]->('u/c')") == 2
    assert db.edge_count() == 0


@pytest.mark.parametrize("statements,counts,left", [
    (["DELETE ('s/1')-[:likes {since: 1999}]->('s/2')"], [0], 1),
    (["DELETE ('s/1')-[:likes {since: 2020}]->('s/2')"] * 2, [1, 0], 0),
    (["DELETE ('s/1')-[:likes]->('s/2')"] * 2, [1, 0], 0),
    (["DELETE ('s/1')-[:likes]->('s/2'), ('s/1')-[:likes]->('s/2')"], [1], 0),
    (["DELETE ('s/1')-[:knows]->('s/2'), ('s/9')-[:likes]->('s/2')"], [0], 1),
])
def test_delete_edges_counts_the_edges_removed(db, statements, counts, left):
    db.link_meta("s/1", "s/2", "likes", json.dumps({"since": 2020}))
    assert [db.execute(s) for s in statements] == counts
    assert db.edge_count() == left


def test_delete_edges_counts_each_parallel_edge(db):
    for w in (1, 2, 3):
        db.link_meta("u/a", "u/b", "rel", json.dumps({"w": w}))
    assert db.execute("DELETE ('u/a')-[:rel]->('u/b')") == 3


def test_update_edge_counts_changed_edges(db):
    db.link_meta("u/a", "u/b", "rel", json.dumps({"w": 1}))
    db.link_meta("u/a", "u/b", "rel", json.dumps({"w": 2}))
    assert db.execute("UPDATE ('u/a')-[:rel {w: 2}]->('u/b') SET note = 'x'") == 1
    assert db.execute("UPDATE ('u/a')-[:rel]->('u/b') SET seen = true") == 2
    metas = sorted((json.loads(e.meta_json) for e in db.edges_from("u/a")), key=lambda m: m["w"])
    assert metas == [{"w": 1, "seen": True}, {"w": 2, "note": "x", "seen": True}]


def test_match_insert_links_every_source(users):
    assert users.execute("MATCH (p:users) WHERE p.age > 15 INSERT (p)-[:lives]->(city/oslo)") == 3
    assert sorted(e.from_slug for e in users.edges_to("city/oslo")) == ["users/b", "users/c", "users/d"]
    assert users.execute("MATCH (p:users) WHERE p.age > 100 INSERT (p)-[:lives]->(city/oslo)") == 0


@pytest.mark.parametrize("target", [
    "(:u {_key: 'c', n: 1})",
    "(c:u {n: 1, _key: 'c'})",
    "(:u {_key: 'a', n: 1})",  # an existing node: n would not be written either
    "(u/c {n: 1})",
    "('u/c' {_key: 'd'})",
])
@pytest.mark.parametrize("road", ["alone", "transaction"])
def test_match_insert_refuses_target_members_it_would_not_write(db, target, road):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("CREATE TABLE u (_key TEXT PRIMARY KEY, n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 0)")
    db.execute("INSERT INTO u (_key, n) VALUES ('a', 0)")
    if road == "transaction":
        db.execute("BEGIN")
    with pytest.raises(OSError, match="INSERT target takes no member but _key, which names the node linked to; "
                                      "(n|_key) is not written"):
        db.execute(f"MATCH (x:t {{_key: 'a'}}) INSERT (x)-[:e]->{target}")
    if road == "transaction":
        db.execute("COMMIT")
    assert db.edge_count() == 0 and sorted(db.all_slugs()) == ["t/a", "u/a"]
    # The key alone names the node linked to, as before.
    assert db.execute("MATCH (x:t {_key: 'a'}) INSERT (x)-[:e]->(:u {_key: 'a'})") == 1
    assert [(e.from_slug, e.to_slug) for e in db.edges_from("t/a")] == [("t/a", "u/a")]


# ---------------------------------------------------------------- against a dict model


def test_mixed_sequence_agrees_with_dict_model():
    rnd = random.Random(7)
    db = DB()
    model = {}
    cities = ["Oslo", "Rome", "Lima"]
    for step in range(300):
        op = rnd.random()
        if op < 0.45:
            batch = [(f"k{rnd.randrange(60)}", rnd.randrange(100), rnd.choice(cities)) for _ in range(rnd.randint(1, 4))]
            values = ", ".join(f"('{k}', {a}, '{c}')" for k, a, c in batch)
            if len({k for k, _, _ in batch}) < len(batch):
                with pytest.raises(OSError, match="one INSERT writes each key once"):
                    db.execute(f"INSERT INTO users (_key, age, city) VALUES {values}")
                continue
            assert db.execute(f"INSERT INTO users (_key, age, city) VALUES {values}") == len(batch)
            for k, a, c in batch:
                model[k] = {"_collection": "users", "_key": k, "_id": f"users/{k}", "age": a, "city": c}
        elif op < 0.75:
            lim, city, val = rnd.randrange(100), rnd.choice(cities), rnd.randrange(1000)
            n = db.execute("UPDATE users SET score = $1 WHERE age < $2 AND city = $3", [val, lim, city])
            hit = [d for d in model.values() if d["age"] < lim and d["city"] == city]
            assert n == len(hit)
            for d in hit:
                d["score"] = val
        else:
            lim = rnd.randrange(100)
            n = db.execute("DELETE FROM users WHERE age > $1", [lim])
            gone = [k for k, d in model.items() if d["age"] > lim]
            assert n == len(gone)
            for k in gone:
                del model[k]
    assert rows(db) == model
    assert db.node_count() == len(model)
    db.close()


# ---------------------------------------------------------------- repeated INSERT text

TRICKY = [
    "plain", "", "  [1, 2] ", "\u00a0{\"a\": [true]}\u2003", "[broken", "{\"a\":}", "[]", "{}",
    "quote \" and \\ backslash", "\u00e9t\u00e9 \U0001F600", "line\nbreak",
    0, -7, 2**63 - 1, -(2**63), 1.5, -0.0, 1e300, True, False, None, [1.5, 2.0], [],
]


def doc_without_times(db, slug):
    d = stored(db, slug)
    d.pop("_created_unix")
    d.pop("_updated_unix")
    return d


@pytest.mark.parametrize("columns", [
    ["_key", "v"],
    ["v", "_key", "a"],
    ["_key", "we\"ird", "\u00e9"],
    ["_key", "_id", "v"],
])
def test_repeated_insert_text_stores_what_the_parser_builds(columns):
    """A one-row INSERT of parameters (read once, then bound) stores the same document as
    the same values in a two-row statement, which always goes through the parser."""
    cols = ", ".join(c if c.isidentifier() else '"' + c.replace('"', '""') + '"' for c in columns)
    one = f"INSERT INTO t ({cols}) VALUES ({', '.join(f'${i + 1}' for i in range(len(columns)))})"
    n = len(columns)
    two = (f"INSERT INTO t ({cols}) VALUES ({', '.join(f'${i + 1}' for i in range(n))}), "
           f"({', '.join(f'${n + i + 1}' for i in range(n))})")
    a, b = DB(), DB()
    rnd = random.Random(len(columns))
    for k in range(60):
        values = [rnd.choice(TRICKY) for _ in columns]
        key_at = columns.index("_key")
        values[key_at] = f"k{k}"
        if "_id" in columns:
            values[columns.index("_id")] = f"t/k{k}"
        second = [{"_key": f"z{k}", "_id": f"t/z{k}"}.get(c, 1) for c in columns]
        errors = []
        for db, sql, params in ((a, one, values), (b, two, values + second)):
            try:
                db.execute(sql, params)
                errors.append(None)
            except OSError as e:
                errors.append(str(e))
        assert errors[0] == errors[1]
        if errors[0] is None:
            assert doc_without_times(a, f"t/k{k}") == doc_without_times(b, f"t/k{k}")
    assert a.node_count() > 10
    a.close()
    b.close()


@pytest.mark.parametrize("params, message", [
    ([], r"parameter \$1 out of range \(only 0 parameter\(s\) provided\)"),
    (["k"], r"parameter \$2 out of range \(only 1 parameter\(s\) provided\)"),
    ([5, "x"], r"^invalid value: _key must be a string, got 5$"),
])
def test_repeated_insert_text_errors(db, params, message):
    for _ in range(2):  # the first call reads the text, the second binds into it
        with pytest.raises(OSError, match=message):
            db.execute("INSERT INTO t (_key, v) VALUES ($1, $2)", params)
    assert db.node_count() == 0


@pytest.mark.parametrize("sql", [
    "UPDATE users SET v = $1",
    "UPDATE users SET v = 1 WHERE age > $1",
    "DELETE FROM users WHERE age < $1",
    "DELETE FROM users WHERE city = $1",
])
@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_non_finite_parameters_in_update_and_delete(users, sql, value):
    before = rows(users)
    with pytest.raises(OSError, match=r"parameter \$1 is NaN or infinite"):
        users.execute(sql, [value])
    assert rows(users) == before


EMPTY_KEY = r"_key must not be empty: a row is stored under a key of at least one character"


@pytest.mark.parametrize("declared", [False, True])
@pytest.mark.parametrize("sql, params", [
    ("INSERT INTO t (_key, v) VALUES ('', 1)", None),
    ("INSERT INTO t (_key, v) VALUES ('a', 1), ('', 2)", None),
    ("INSERT INTO t (_key, _id, v) VALUES ('', 'x', 1)", None),
    ("INSERT INTO t (_key, v) VALUES ($1, $2)", ["", 1]),
    ("INSERT INTO t (_key, v) VALUES ($1, $2), ($3, $4)", ["a", 1, "", 2]),
])
def test_insert_of_the_empty_key_is_refused(tmp_path, sql, params, declared):
    with DB(str(tmp_path / "d")) as db:
        if declared:
            db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, v REAL)")
        for _ in range(2):  # the second run binds into the text read by the first
            with pytest.raises(OSError, match=EMPTY_KEY):
                db.execute(sql, params)
        assert db.all_slugs() == []
    with DB(str(tmp_path / "d")) as db:
        assert db.all_slugs() == []


# ---------------------------------------------------------------- a number list is the member written

LIST_WRITES = {
    "insert": lambda db: db.execute("INSERT INTO q (_key, v) VALUES ('a', [1, 2])"),
    "insert-rows": lambda db: db.execute("INSERT INTO q (_key, v) VALUES ('a', [1, 2]), ('b', 'x')"),
    "insert-bound": lambda db: db.execute("INSERT INTO q (_key, v) VALUES ($1, $2)", ["a", [1, 2]]),
    "update": lambda db: (db.execute("INSERT INTO q (_key, w) VALUES ('a', 0)"),
                          db.execute("UPDATE q SET v = [1, 2] WHERE _key = 'a'")),
    "update-where": lambda db: (db.execute("INSERT INTO q (_key, w) VALUES ('a', 0)"),
                                db.execute("UPDATE q SET v = [1, 2] WHERE w = 0")),
    "put": lambda db: db.put("q/a", json.dumps({"_collection": "q", "_key": "a", "v": [1, 2]})),
}


@pytest.mark.parametrize("opened", ["memory", "reopen", "path", "paged"])
@pytest.mark.parametrize("write", list(LIST_WRITES))
def test_a_number_list_written_into_an_undeclared_member_is_that_member(tmp_path, write, opened):
    from helpers import open_road

    # INSERT and UPDATE kept the list only as a hidden vector: no member v, and WHERE missed it.
    db = open_road(opened, tmp_path, LIST_WRITES[write])
    assert stored(db, "q/a")["v"] == [1, 2]
    assert [h.slug for h in db.query("SELECT _key FROM q WHERE v = [1, 2]")] == ["q/a"]
    assert [h.slug for h in db.query("SELECT _key FROM q WHERE v = $1", [[1, 2]])] == ["q/a"]
    db.close()


def test_update_of_a_place_list_moves_the_node(db):
    db.put("c/5", json.dumps({"_collection": "c", "_key": "5", "loc": [13.4, 52.52]}))
    before = stored(db, "c/5")["_updated_unix"]
    assert db.execute("UPDATE c SET loc = [2.35, 48.85] WHERE _key = '5'") == 1
    doc = stored(db, "c/5")
    assert doc["loc"] == [2.35, 48.85]
    assert doc["_updated_unix"] >= before
