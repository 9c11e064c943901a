"""What a write may store holds on every write road (put, put_many, a bulk scope, INSERT,
ALTER TABLE) and the rows it leaves read alike on every open: live, reopened from the log,
after a checkpoint, and read-only."""
import json
import re

import pytest

from quendal import DB

from helpers import bulk_put, rows


def on_every_open(tmp_path, write, read, paged=False):
    """`read` of what `write` left: in memory, live on a directory, reopened (the log
    replayed), after a checkpoint, and read-only after it (and, when asked, paged after it)."""
    out = {}
    with DB() as db:
        write(db)
        out["memory"] = read(db)
    d = str(tmp_path / "db")
    with DB(d) as db:
        write(db)
        out["live"] = read(db)
    with DB(d) as db:
        out["reopen"] = read(db)
        db.compact()
    with DB(d) as db:
        out["compact"] = read(db)
    with DB.open_read_only(d) as db:
        out["read_only"] = read(db)
    if paged:
        with DB.open_paged(d) as db:
            out["paged"] = read(db)
    return out


def assert_everywhere(answers, want):
    assert {open_: got for open_, got in answers.items() if got != want} == {}


# ---------------------------------------------------------------- the roads of a put


def by_put(db, slug, text):
    db.put(slug, text)


def by_put_many(db, slug, text):
    # The pair before the refused one goes with the batch.
    db.put_many([("q/0", '{"_collection":"q","a":0}'), (slug, text)])


PUT_ROADS = [by_put, by_put_many, bulk_put]


def refused_on(road, db, slug, text, message):
    pattern = (rf"^pairs\[1\] \('{re.escape(slug)}'\): " if road is by_put_many else "^") + message
    with pytest.raises(OSError, match=pattern):
        road(db, slug, text)


# ---------------------------------------------------------------- a member named twice


DUPLICATES = [
    ("q/1", '{"_collection":"q","a":1,"a":2}', "a"),
    ("q/1", '{"_collection":"q","a":1,"\\u0061":2}', "a"),
    ("q/1", '{"_collection":"q","_key":"1","_key":"1"}', "_key"),
    # A declared column: the INTEGER check met only the last value.
    ("s/1", '{"_collection":"s","year":"not a number","year":4}', "year"),
    # Inside the payload: an object it holds, or one in a list, kept only the last value.
    ("q/1", '{"_collection":"q","o":{"a":1,"a":2}}', "a"),
    ("q/1", '{"_collection":"q","l":[{"b":{"a":1,"a":2}}]}', "a"),
    ("q/1", '{"_collection":"q","o":{' + ",".join(f'"k{i}":{i}' for i in range(20)) + ',"k3":2}}', "k3"),
    ("q/1", '{"_collection":"q","o":{"a/":1,"a\\/":2}}', "a/"),
]


@pytest.mark.parametrize("road", PUT_ROADS)
@pytest.mark.parametrize("slug, text, member", DUPLICATES, ids=["plain", "escaped", "key", "declared", "nested",
                                                                "in-a-list", "nested-many", "nested-escaped"])
def test_a_payload_naming_a_member_twice_is_refused(tmp_path, road, slug, text, member):
    def write(db):
        db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, year INTEGER, j JSON)")
        db.put("q/1", '{"_collection":"q","a":0}')
        db.execute("INSERT INTO s (_key, year) VALUES ('1', 1999)")
        refused_on(road, db, slug, text, re.escape(f'member "{member}" is given twice'))

    def read(db):
        return (json.loads(db.get("q/1"))["a"], json.loads(db.get("s/1"))["year"],
                rows(db, "SELECT _key FROM q WHERE a = 2"), rows(db, "SELECT _key FROM s WHERE year = 4"),
                [db.contains("q/0")])

    assert_everywhere(on_every_open(tmp_path, write, read), (0, 1999, [], [], [False]))


# Objects of one payload may share names; each object names a member once.
@pytest.mark.parametrize("road", PUT_ROADS)
def test_objects_sharing_names_are_taken(tmp_path, road):
    text = ('{"_collection":"q","a":1,"o":{"a":{"a":2},"b":[{"a":3},{"a":4}]},"p":{'
            + ",".join(f'"k{i}":{i}' for i in range(20)) + '},"e":{"a/":1,"\\u0061":2}}')

    def write(db):
        road(db, "q/1", text)

    def read(db):
        d = json.loads(db.get("q/1"))
        return d["o"], len(d["p"]), d["e"]

    assert_everywhere(on_every_open(tmp_path, write, read),
                      ({"a": {"a": 2}, "b": [{"a": 3}, {"a": 4}]}, 20, {"a/": 1, "a": 2}))


# The statements and link_meta read a JSON text they store by the same rule as put.
@pytest.mark.parametrize("refused", [
    lambda db: db.execute("INSERT INTO s (_key, j) VALUES ('1', $1)", ['{"a":1,"a":2}']),
    lambda db: db.execute("UPDATE s SET j = $1", ['{"a":1,"a":2}']),
    lambda db: db.execute("""INSERT INTO s (_key, j) VALUES ('1', '{"a":1,"a":2}')"""),
    lambda db: db.execute("""UPDATE s SET j = '{"o":{"a":1,"a":2}}' WHERE _key = '1'"""),
    lambda db: db.link_meta("q/1", "s/1", "r", '{"o":{"a":1,"a":2}}'),
], ids=["insert-bound-json", "update-bound-json", "insert-json", "update-json-nested", "link-meta"])
def test_a_stored_json_text_naming_a_member_twice_is_refused(tmp_path, refused):
    def write(db):
        db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, j JSON)")
        db.execute("""INSERT INTO q (_key, m) VALUES ('1', '{"a":0}')""")
        db.execute("""INSERT INTO s (_key, j) VALUES ('1', '{"a":0}')""")
        with pytest.raises(OSError, match=re.escape('member "a" is given twice')):
            refused(db)

    def read(db):
        return rows(db, "SELECT m FROM q"), rows(db, "SELECT j FROM s"), db.edge_count()

    assert_everywhere(on_every_open(tmp_path, write, read), ([{"m": '{"a":0}'}], [{"j": {"a": 0}}], 0))


# Outside a JSON or GEO column a quoted text is a text, whatever it holds.
@pytest.mark.parametrize("write", [
    lambda db: db.execute("""INSERT INTO q (_key, m) VALUES ('1', '{"a":1,"a":2}')"""),
    lambda db: db.execute("""UPDATE q SET m = '{"a":1,"a":2}'"""),
    lambda db: db.execute("""UPDATE q SET m = '{"a":1,"a":2}' WHERE _key = '1'"""),
    lambda db: db.execute("""INSERT INTO q (_key, m) VALUES ('1', '{"a":1,"a":2}'), ('2', 'x')"""),
    lambda db: db.execute("""INSERT INTO q (_key, _id, m) VALUES ('1', 'q/1', '{"a":1,"a":2}')"""),
], ids=["insert", "update", "update-keyed", "insert-two-rows", "insert-with-id"])
def test_a_quoted_text_naming_a_member_twice_is_a_text_in_an_undeclared_member(tmp_path, write):
    def fill(db):
        db.execute("""INSERT INTO q (_key, m) VALUES ('1', '{"a":0}')""")
        write(db)

    def read(db):
        return [r["m"] for r in rows(db, "SELECT m FROM q WHERE _key = '1'")]

    assert_everywhere(on_every_open(tmp_path, fill, read), ['{"a":1,"a":2}'])


# ---------------------------------------------------------------- a quoted JSON text on every statement road


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def insert_literal(db, table, columns, text):
    db.execute(f"INSERT INTO {table} (_key, {', '.join(columns)}) VALUES ('1', {', '.join(quoted(text) for _ in columns)})")


def update_literal(db, table, columns, text):
    db.execute(f"INSERT INTO {table} (_key) VALUES ('1')")
    db.execute(f"UPDATE {table} SET " + ", ".join(f"{c} = {quoted(text)}" for c in columns))


def update_in_a_transaction(db, table, columns, text):
    db.execute("BEGIN")
    update_literal(db, table, columns, text)
    db.execute("COMMIT")


def insert_bound(db, table, columns, text):
    marks = ", ".join(f"${i + 2}" for i in range(len(columns)))
    db.execute(f"INSERT INTO {table} (_key, {', '.join(columns)}) VALUES ($1, {marks})", ["1"] + [text] * len(columns))


def update_bound(db, table, columns, text):
    db.execute(f"INSERT INTO {table} (_key) VALUES ('1')")
    db.execute(f"UPDATE {table} SET " + ", ".join(f"{c} = ${i + 1}" for i, c in enumerate(columns)), [text] * len(columns))


# A text holding JSON, quoted or bound, is that value in a JSON column and the text in an
# undeclared member and a TEXT column. A quoted list is a text, no vector.
@pytest.mark.parametrize("text", ['{"x":1}', "[1, 2]"])
@pytest.mark.parametrize("road", [insert_literal, update_literal, update_in_a_transaction, insert_bound, update_bound])
def test_a_quoted_json_text_is_read_alike_by_insert_and_update(tmp_path, road, text):
    def write(db):
        db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, t TEXT, j JSON)")
        road(db, "s", ["m", "t", "j"], text)
        road(db, "u", ["m"], text)

    def read(db):
        return (rows(db, "SELECT m, t, j FROM s"), rows(db, "SELECT m FROM u"),
                db.get_vector("s/1", "m"), db.get_vector("u/1", "m"))

    value = json.loads(text)
    member = text
    assert_everywhere(on_every_open(tmp_path, write, read),
                      ([{"m": member, "t": text, "j": value}], [{"m": member}], None, None))


def insert_literal_with_id(db, table, columns, text):
    db.execute(f"INSERT INTO {table} (_key, _id, {', '.join(columns)}) VALUES ('1', '{table}/1', "
               f"{', '.join(quoted(text) for _ in columns)})")


# A TEXT column stores the text as written, also one naming a JSON member twice: only where the
# text is read as JSON (the test above) is it refused.
@pytest.mark.parametrize("road", [insert_literal, insert_literal_with_id, update_literal, insert_bound, update_bound])
def test_a_text_column_stores_a_text_naming_a_member_twice(tmp_path, road):
    text = '{"a":1,"a":2}'

    def write(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT)")
        road(db, "t", ["s"], text)

    assert_everywhere(on_every_open(tmp_path, write, lambda db: rows(db, "SELECT s FROM t")), [{"s": text}])


# ---------------------------------------------------------------- a JSON column declared over rows holding texts


JSON_DECLARATIONS = {
    "create": (None, "CREATE TABLE w (_key TEXT PRIMARY KEY, j JSON)"),
    "alter-type": ("CREATE TABLE w (_key TEXT PRIMARY KEY, j TEXT)", "ALTER TABLE w ALTER COLUMN j TYPE JSON"),
    "add-column": ("CREATE TABLE w (_key TEXT PRIMARY KEY, n INTEGER)", "ALTER TABLE w ADD COLUMN j JSON"),
}


def rows_then_declaration(db, declaration, texts):
    """Puts w's rows holding `texts` in j (after the table's first form, if any); returns the
    statement that declares j JSON."""
    before, declare = JSON_DECLARATIONS[declaration]
    if before:
        db.execute(before)
    for key, text in texts.items():
        db.put(f"w/{key}", json.dumps({"_collection": "w", "j": text}))
    return declare


# The rows keep the strings put gave them, as a put after the declaration keeps them; a
# statement's text written after it is the JSON value it holds.
@pytest.mark.parametrize("declaration", JSON_DECLARATIONS, ids=list(JSON_DECLARATIONS))
def test_a_json_column_declared_over_rows_keeps_their_texts_as_put_would(tmp_path, declaration):
    def write(db):
        db.execute(rows_then_declaration(db, declaration, {"a": '{"x":1}', "b": "hello", "c": "[1, 2]",
                                                           "e": '{"a":1,"a":2}', "f": "[1,", "g": "5",
                                                           "h": "[100000000000000000001]"}))
        db.execute("""INSERT INTO w (_key, j) VALUES ('d', '{"x":1}')""")

    def read(db):
        return (sorted((r["_key"], r["j"]) for r in rows(db, "SELECT _key, j FROM w")),
                sorted(r["_key"] for r in rows(db, """SELECT _key FROM w WHERE j = '{"x":1}'""")),
                sorted(r["_key"] for r in rows(db, "SELECT _key FROM w WHERE j = $1", [json.dumps('{"x":1}')])))

    want = ([("a", '{"x":1}'), ("b", "hello"), ("c", "[1, 2]"), ("d", {"x": 1}), ("e", '{"a":1,"a":2}'),
             ("f", "[1,"), ("g", "5"), ("h", "[100000000000000000001]")], ["d"], ["a"])
    assert_everywhere(on_every_open(tmp_path, write, read), want)


# ---------------------------------------------------------------- a payload _id


@pytest.mark.parametrize("road", PUT_ROADS)
@pytest.mark.parametrize("text", [
    '{"_collection":"e","_id":"zz/9"}',
    '{"_collection":"e","_id":"e/2"}',  # two nodes would share one _id
    '{"_collection":"e","_id":5}',
])
def test_a_payload_id_other_than_the_slug_is_refused(tmp_path, road, text):
    def write(db):
        db.put("e/2", '{"_collection":"e"}')
        refused_on(road, db, "e/1", text, r'_id \S+ is not the node\'s slug "e/1"; leave _id out')
        # The slug itself, plain or escaped, is the _id put writes anyway.
        road(db, "e/3", '{"_collection":"e","_id":"e/3"}')
        road(db, "e/4", '{"_collection":"e","_id":"e\\/4"}')

    def read(db):
        return ([db.contains("e/1")], rows(db, "SELECT _id FROM e ORDER BY _key"),
                rows(db, "SELECT _key FROM e WHERE _id = 'zz/9'"))

    want = ([False], [{"_id": "e/2"}, {"_id": "e/3"}, {"_id": "e/4"}], [])
    assert_everywhere(on_every_open(tmp_path, write, read), want)


def test_insert_and_put_refuse_the_same_id(db):
    with pytest.raises(OSError, match=r"_id \"zz/9\" is not the row's slug"):
        db.execute("INSERT INTO e (_key, _id) VALUES ('1', 'zz/9')")
    with pytest.raises(OSError, match=r"_id \"zz/9\" is not the node's slug"):
        db.put("e/1", '{"_collection":"e","_id":"zz/9"}')
    assert db.node_count() == 0


# ---------------------------------------------------------------- put_many refused at a pair keeps none of the batch


def declared_vectors(db):
    db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, n INTEGER, emb VECTOR, name TEXT, "
               "up TEXT GENERATED ALWAYS AS (UPPER(name)))")
    db.execute("INSERT INTO w (_key, n, emb) VALUES ('x', 1, [0.0, 0.0, 1.0])")
    # The renamed table keeps the slug w/x: v/x would be a second row of key x.
    db.execute("ALTER TABLE w RENAME TO v")
    db.put("v/a", '{"_collection":"v","n":1,"emb":[0.0, 1.0, 0.0]}')


REFUSED_PAIRS = [
    (("v/b", "[1]"), "payload must be a JSON object"),
    (("v/b", '{"_collection":"v","_key":"zz"}'), "is not the key of slug"),
    (("v/b", '{"_collection":"v","n":"x"}'), "n"),
    (("v/b", '{"_collection":"v","emb":[1.0, 2.0]}'), "emb"),
    (("v/", '{"_collection":"v"}'), "key"),
    (("v/b", '{"_collection":"v","name":"a","up":"zz"}'), "up"),
    (("v/x", '{"_collection":"v","n":2}'), "already holds a row keyed"),
]


@pytest.mark.parametrize("bad, why", REFUSED_PAIRS,
                         ids=["no-object", "key", "column-kind", "vector-length", "empty-key", "generated", "key-held"])
def test_put_many_refused_at_a_pair_keeps_none_of_the_batch(tmp_path, bad, why):
    pairs = [("u/1", '{"_collection":"u"}'), ("v/a", '{"_collection":"v","n":5,"emb":[1.0, 0.0, 0.0]}'),
             ("v/c", '{"_collection":"v","n":6,"emb":[0.5, 0.5, 0.0]}'), bad]

    def write(db):
        declared_vectors(db)
        with pytest.raises(OSError, match=rf"^pairs\[3\] \('{re.escape(bad[0])}'\): .*{why}"):
            db.put_many(pairs)

    def read(db):
        return ([db.contains(s) for s in ("u/1", "v/b")],
                [(d["_key"], d["n"], d["emb"]) for d in rows(db, "SELECT _key, n, emb FROM v ORDER BY _key")],
                [db.get_vector(s, "emb") for s in ("v/a", "v/c")],
                [d["_key"] for d in rows(db, "SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1.0, 1.0, 0.0], 1)")])

    # The rows and vectors as they were before the call: no pair of it stays.
    want = ([False, False], [("a", 1, [0.0, 1.0, 0.0]), ("x", 1, [0.0, 0.0, 1.0])], [[0.0, 1.0, 0.0], None], ["a"])
    assert_everywhere(on_every_open(tmp_path, write, read), want)


# ---------------------------------------------------------------- one INSERT naming a key twice


@pytest.mark.parametrize("sql, params", [
    ("INSERT INTO q (_key, n) VALUES ('k', 1), ('k', 2)", None),
    ("INSERT INTO q (_key, n) VALUES ($1, 1), ($2, 2)", ["k", "k"]),
    ("INSERT INTO q (_key, n) VALUES ('j', 0), ('k', 1), ('k', 2)", None),
])
def test_one_insert_naming_a_key_twice_is_refused(tmp_path, sql, params):
    def write(db):
        with pytest.raises(OSError, match=r"both write 'q/k': one INSERT writes each key once"):
            db.execute(sql, params) if params else db.execute(sql)

    assert_everywhere(on_every_open(tmp_path, write, lambda db: db.node_count()), 0)


# ---------------------------------------------------------------- ALTER TABLE holds for the rows already there


ADDED = [
    ("ALTER TABLE s ADD COLUMN up TEXT GENERATED ALWAYS AS (UPPER(name))",
     "SELECT _key FROM s WHERE up = 'ALI'", [{"_key": "ali"}]),
    ("ALTER TABLE s ADD COLUMN tag TEXT DEFAULT UUIDV4()",
     "SELECT COUNT(DISTINCT tag) AS c FROM s", [{"c": 2}]),
    ("ALTER TABLE s ADD COLUMN tag TEXT DEFAULT UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x')",
     "SELECT COUNT(DISTINCT tag) AS c FROM s", [{"c": 1}]),
]


@pytest.mark.parametrize("alter, sql, want", ADDED, ids=["generated", "uuidv4", "uuidv5"])
def test_add_column_fills_the_rows_already_there(tmp_path, alter, sql, want):
    def write(db):
        db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, name TEXT)")
        db.execute("INSERT INTO s (_key, name) VALUES ('ali', 'Ali'), ('bo', 'Bo')")
        # The count is the rows filled, as DROP COLUMN counts the rows it empties.
        assert db.execute(alter) == 2

    def read(db):
        return rows(db, sql), [json.loads(db.get(s)).get("tag") for s in ("s/ali", "s/bo")]

    got = on_every_open(tmp_path, write, read)
    assert all(answer == want for answer, _ in got.values())
    # A fresh UUID per row, logged: the reopen reads the ones the ALTER wrote.
    assert got["live"][1] == got["reopen"][1] == got["compact"][1] == got["read_only"][1]


@pytest.mark.parametrize("alter, column", [
    ("ALTER TABLE s ALTER COLUMN name TYPE INTEGER", "name"),
    ("ALTER TABLE s ADD COLUMN n INTEGER", "n"),
    ("ALTER TABLE s ADD COLUMN name2 BOOLEAN", "name2"),
])
def test_alter_refuses_a_type_the_rows_do_not_fit(tmp_path, alter, column):
    def write(db):
        db.execute("CREATE TABLE s (_key TEXT PRIMARY KEY, name TEXT)")
        db.execute("INSERT INTO s (_key, name, n, name2) VALUES ('ali', 'Ali', 'many', 'yes')")
        with pytest.raises(OSError, match=rf"s/ali.*{column}"):
            db.execute(alter)
        # The row read back writes back.
        db.put("s/ali", db.get("s/ali"))
        assert db.execute("UPDATE s SET name = 'Al' WHERE _key = 'ali'") == 1

    def read(db):
        return rows(db, "SELECT name, n FROM s")

    assert_everywhere(on_every_open(tmp_path, write, read), [{"name": "Al", "n": "many"}])


# ---------------------------------------------------------------- an empty vector


EMPTY_VECTOR_WRITES = {
    "put_vector": lambda db: db.put_vector("t/a", "e", []),
    "put": lambda db: db.put("t/a", '{"_collection":"t","e":[]}'),
    "put_many": lambda db: db.put_many([("t/a", '{"_collection":"t","e":[]}')]),
    "insert": lambda db: db.execute("INSERT INTO t (_key, e) VALUES ('b', [])"),
    "insert bound": lambda db: db.execute("INSERT INTO t (_key, e) VALUES ($1, $2)", ["b", []]),
    "update": lambda db: db.execute("UPDATE t SET e = [] WHERE _key = 'a'"),
    "update bound": lambda db: db.execute("UPDATE t SET e = $1", [[]]),
}


# A VECTOR column holds no empty vector, whichever write offers it, so a row read back is one
# every write takes back; an undeclared field keeps taking the empty vector put_vector stores.
@pytest.mark.parametrize("offer", EMPTY_VECTOR_WRITES.values(), ids=EMPTY_VECTOR_WRITES.keys())
def test_a_vector_column_refuses_the_empty_vector_on_every_write(tmp_path, offer):
    def write(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, e VECTOR)")
        db.put("t/a", '{"_collection":"t"}')
        with pytest.raises(OSError, match=re.escape("field 'e': expected Vector, got []")):
            offer(db)
        db.put("t/a", db.get("t/a"))
        db.put_vector("t/a", "u", [])

    def read(db):
        row = json.loads(db.get("t/a"))
        return row.get("e", "absent"), db.get_vector("t/a", "e"), db.get_vector("t/a", "u"), db.contains("t/b")

    assert_everywhere(on_every_open(tmp_path, write, read, paged=True), ("absent", None, [], False))


# ---------------------------------------------------------------- a node joining a table


JOINING_VECTORS = [
    ("x TEXT", "x", [1, 2], "field 'x' of table 't' is declared TEXT; only a VECTOR column or an undeclared field holds a vector"),
    ("e VECTOR", "e", [], "field 'e': expected Vector, got []"),
]

JOINING_ROADS = {
    "put": lambda db: db.put("t/a", '{"_collection":"t"}'),
    "put_many": lambda db: db.put_many([("t/a", '{"_collection":"t"}')]),
    "bulk": lambda db: bulk_put(db, "t/a", '{"_collection":"t"}'),
    "insert": lambda db: db.execute("INSERT INTO t (_key) VALUES ('a')"),
}


# A node that holds a vector before it joins a declared table brings it along: the write that
# makes it a row is refused where the column refuses that vector, so every later ALTER still runs.
@pytest.mark.parametrize("road", JOINING_ROADS.values(), ids=JOINING_ROADS.keys())
@pytest.mark.parametrize("column, field, vector, message", JOINING_VECTORS, ids=["text", "empty vector"])
def test_a_node_joins_a_table_only_with_vectors_its_columns_take(tmp_path, road, column, field, vector, message):
    def write(db):
        db.execute(f"CREATE TABLE t (_key TEXT PRIMARY KEY, {column})")
        db.put("t/a", "{}")
        db.put_vector("t/a", field, vector)
        with pytest.raises(OSError, match=re.escape(message)):
            road(db)
        db.execute("ALTER TABLE t ADD COLUMN u TEXT")

    def read(db):
        return "_collection" in json.loads(db.get("t/a")), db.get_vector("t/a", field), len(rows(db, "SELECT * FROM t"))

    assert_everywhere(on_every_open(tmp_path, write, read), (False, [float(v) for v in vector], 0))


# ---------------------------------------------------------------- a generated column over a vector


VEC = "[0.5, 1.5]"
ROW_E = '{"_collection":"t","e":[0.5,1.5]}'
ROW_O = '{"_collection":"t","o":"y"}'

VECTOR_WRITES = {
    "put": lambda db: db.put("t/a", ROW_E),
    "put_many": lambda db: db.put_many([("t/a", ROW_E)]),
    "bulk": lambda db: bulk_put(db, "t/a", ROW_E),
    "insert": lambda db: db.execute(f"INSERT INTO t (_key, e) VALUES ('a', {VEC})"),
    "insert bound": lambda db: db.execute("INSERT INTO t (_key, e) VALUES ('a', $1)", [[0.5, 1.5]]),
    "update": lambda db: (db.put("t/a", ROW_O), db.execute(f"UPDATE t SET e = {VEC}")),
    "put_vector": lambda db: (db.put("t/a", ROW_O), db.put_vector("t/a", "e", [0.5, 1.5])),
    # A row written again without the member keeps the vector, which the columns then read.
    "put keeping it": lambda db: (db.put("t/a", ROW_E), db.put("t/a", ROW_O)),
    "put_many keeping it": lambda db: (db.put_many([("t/a", ROW_E)]), db.put_many([("t/a", ROW_O)])),
    "insert keeping it": lambda db: (db.put("t/a", ROW_E), db.execute("INSERT INTO t (_key, o) VALUES ('a', 'y')")),
}


# A generated column reads a VECTOR column's value as the row stores it, whichever write
# stored the vector, as the select list and ALTER TABLE ADD COLUMN read it.
@pytest.mark.parametrize("road", VECTOR_WRITES.values(), ids=VECTOR_WRITES.keys())
def test_a_generated_column_reads_the_stored_vector_on_every_write(tmp_path, road):
    def write(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, e VECTOR, o TEXT, "
                   "g TEXT GENERATED ALWAYS AS (CONCAT(e, '|')), h TEXT GENERATED ALWAYS AS (COALESCE(e, 'none')))")
        road(db)

    def read(db):
        row = json.loads(db.get("t/a"))
        return row["g"], row["h"], rows(db, "SELECT _key FROM t WHERE g = '[0.5,1.5]|'")

    want = ("[0.5,1.5]|", "[0.5,1.5]", [{"_key": "a"}])
    assert_everywhere(on_every_open(tmp_path, write, read, paged=True), want)


# ---------------------------------------------------------------- a number list under an undeclared member


UNDECLARED_LISTS = {
    "put": lambda db, t: db.put(f"{t}/a", '{"_collection":"%s","_key":"a","ea":[1,2]}' % t),
    "insert": lambda db, t: db.execute(f"INSERT INTO {t} (_key, ea) VALUES ('a', [1, 2])"),
    "insert bound": lambda db, t: db.execute(f"INSERT INTO {t} (_key, ea) VALUES ($1, $2)", ["a", [1, 2]]),
    "update": lambda db, t: (db.execute(f"INSERT INTO {t} (_key) VALUES ('a')"),
                             db.execute(f"UPDATE {t} SET ea = [1, 2] WHERE _key = 'a'")),
    "update bound": lambda db, t: (db.execute(f"INSERT INTO {t} (_key) VALUES ('a')"),
                                   db.execute(f"UPDATE {t} SET ea = $1", [[1, 2]])),
}


# In a declared table only a VECTOR column makes a number list a vector, whichever write gives
# it; an undeclared collection keeps the vector beside the member INSERT and UPDATE write.
@pytest.mark.parametrize("write", UNDECLARED_LISTS.values(), ids=UNDECLARED_LISTS.keys())
@pytest.mark.parametrize("table, vector", [("t", None), ("u", [1.0, 2.0])], ids=["declared", "undeclared"])
def test_a_number_list_under_an_undeclared_member_is_a_vector_only_outside_declared_tables(
        tmp_path, write, table, vector):
    def put(db):
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, s TEXT)")
        write(db, table)

    def read(db):
        return json.loads(db.get(f"{table}/a"))["ea"], db.get_vector(f"{table}/a", "ea")

    want = None if write is UNDECLARED_LISTS["put"] else vector  # put makes no vector anywhere
    assert_everywhere(on_every_open(tmp_path, put, read), ([1, 2], want))


# ---------------------------------------------------------------- a JSON text nested too deep


def nested(n):
    return '{"a":' * n + "1" + "}" * n


DEEP_TEXT_WRITES = {
    "json column bound": lambda db, k, txt: db.execute("INSERT INTO t (_key, j) VALUES ($1, $2)", [k, txt]),
    "json column literal": lambda db, k, txt: db.execute(f"INSERT INTO t (_key, j) VALUES ('{k}', '{txt}')"),
    "update": lambda db, k, txt: (db.execute(f"INSERT INTO t (_key) VALUES ('{k}')"),
                                  db.execute(f"UPDATE t SET j = '{txt}' WHERE _key = '{k}'")),
    "put": lambda db, k, txt: db.put(f"t/{k}", '{"_collection":"t","j":' + txt + "}"),
}


# A text nested past the depth a stored row may reach is refused on every road, as put refuses
# it, where a deeper one than the limit was kept as a string. (A string put gives stays one.)
@pytest.mark.parametrize("write", DEEP_TEXT_WRITES.values(), ids=DEEP_TEXT_WRITES.keys())
def test_a_json_text_nested_past_the_limit_is_refused_on_every_road(db, write):
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, j JSON)")
    write(db, "126", nested(126))
    for n in (127, 128, 200):
        with pytest.raises(OSError, match="recursion limit exceeded"):
            write(db, f"d{n}", nested(n))
    held = rows(db, "SELECT * FROM t") + rows(db, "SELECT * FROM u")
    assert [r["_key"] for r in held if r.get("j") is not None] == ["126"]


# ---------------------------------------------------------------- a list of whole numbers


LIST_TEXT = "[9007199254740993, 1, -2]"
LIST_WRITES = {
    "insert": lambda db: db.execute(f"INSERT INTO w (_key, l, j) VALUES ('a', {LIST_TEXT}, {LIST_TEXT})"),
    "insert-quoted": lambda db: db.execute(f"INSERT INTO w (_key, l, j) VALUES ('a', {LIST_TEXT}, '{LIST_TEXT}')"),
    "insert-with-id": lambda db: db.execute(f"INSERT INTO w (_key, _id, l, j) VALUES ('a', 'w/a', {LIST_TEXT}, {LIST_TEXT})"),
    "insert-bound": lambda db: db.execute("INSERT INTO w (_key, l, j) VALUES ($1, $2, $2)",
                                          ["a", json.loads(LIST_TEXT)]),
    "update": lambda db: (db.execute("INSERT INTO w (_key) VALUES ('a')"),
                          db.execute(f"UPDATE w SET l = {LIST_TEXT}, j = {LIST_TEXT}")),
    "update-bound": lambda db: (db.execute("INSERT INTO w (_key) VALUES ('a')"),
                                db.execute("UPDATE w SET l = $1, j = $1", [json.loads(LIST_TEXT)])),
    "put": lambda db: db.put("w/a", json.dumps({"_collection": "w", "l": json.loads(LIST_TEXT),
                                                "j": json.loads(LIST_TEXT)})),
}


# A list written as whole numbers keeps them exactly on every road, as put and a quoted text in
# a JSON column do, in an undeclared member (which also gets a vector beside it) and in a JSON column.
@pytest.mark.parametrize("write", LIST_WRITES.values(), ids=LIST_WRITES.keys())
def test_a_list_of_whole_numbers_keeps_them_on_every_write(tmp_path, write):
    def write_all(db):
        db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, j JSON)")
        write(db)

    def read(db):
        doc = json.loads(db.get("w/a"))
        return json.dumps(doc["l"]), json.dumps(doc["j"])

    assert_everywhere(on_every_open(tmp_path, write_all, read), (LIST_TEXT, LIST_TEXT))


def test_an_edge_insert_map_keeps_whole_numbers_in_a_list():
    with DB() as db:
        db.execute("INSERT ('w/a')-[:t {v: [9007199254740993, 1]}]->('w/b')")
        (edge,) = db.edges_from("w/a")
        assert json.dumps(json.loads(edge.meta_json)["v"]) == "[9007199254740993, 1]"
