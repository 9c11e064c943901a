"""Index declarations (CREATE INDEX, DROP INDEX, REINDEX, their replay) and the filters that
field indexes answer, in memory and from the index files of a paged open: every index answer
equals the answer of a scan of the payloads."""
import json
import math
import os
import re

import pytest

from quendal import DB
from conftest import rewrite_snapshot
from helpers import OPENS, open_road


def snapshot_schemas(d):
    raw = (d / "snapshot.json").read_bytes()
    return {s["collection"]: s for s in json.loads(raw[16:])["schemas"]}


def slugs(db, where, coll="t"):
    return sorted(h.slug for h in db.query(f"SELECT * FROM {coll} WHERE {where}"))


def index_served(db, where, coll="t"):
    """Whether explain marks the first filter as served by an index."""
    rows = [json.loads(h.payload) for h in db.explain(f"SELECT * FROM {coll} WHERE {where}")]
    return any(r.get("index") in ("btree", "hash") for r in rows)


# ---------------------------------------------------------------- declarations


def test_declarations_and_build_versions_reach_the_snapshot(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.put("t/1", json.dumps({"_collection": "t", "a": 1, "b": "x"}))
        assert db.execute("CREATE INDEX i ON t USING btree (a)") == 1
        assert db.execute("CREATE INDEX j ON t USING HASH (b)") == 1
        assert db.execute("CREATE INDEX k ON t USING gin (b)") == 1
        assert db.execute("CREATE INDEX k ON t USING gin (b)") == 1
        db.execute("CREATE TABLE u (a INTEGER)")
        db.compact()
    schemas = snapshot_schemas(d)
    t = schemas["t"]["indexes"]
    assert t["hash"] == ["_key", "b"]
    assert t["range"] == ["a"]
    assert t["fulltext"] == ["b"]
    # btree and gin builds record their versions; a hash-only field and other tables get none.
    assert t["build_versions"] == {"btree:a": 1, "gin:b": 4}
    assert "build_versions" not in schemas["u"]["indexes"]
    with DB(str(d)) as db:
        assert db.execute("DROP INDEX ON t USING btree (a)") == 1
        assert db.execute("DROP INDEX IF EXISTS ON t USING btree (a)") == 0
        assert db.execute("DROP INDEX ON t USING gin (b)") == 1
        db.compact()
    t = snapshot_schemas(d)["t"]["indexes"]
    assert t["range"] == [] and t["fulltext"] == []
    assert t["build_versions"] == {"btree:a": 1, "gin:b": 4}  # dropping leaves the versions


def test_drop_index_by_method(db):
    for i in range(6):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "a": i}))
    db.execute("CREATE INDEX i ON t USING hash (a)")
    db.execute("CREATE INDEX j ON t USING btree (a)")
    assert index_served(db, "a = 3")
    # The field index goes with the last declaration that names it.
    db.execute("DROP INDEX ON t USING hash (a)")
    assert index_served(db, "a = 3")
    db.execute("DROP INDEX ON t USING btree (a)")
    assert not index_served(db, "a = 3")
    assert slugs(db, "a = 3") == ["t/3"]
    # REINDEX rebuilds a declared index only.
    assert db.execute("CREATE INDEX ON t USING btree (a)") == 1
    assert db.execute("REINDEX ON t USING btree (a)") == 1
    assert index_served(db, "a = 3")
    assert slugs(db, "a >= 4") == ["t/4", "t/5"]


def field_index_files(d):
    return sorted(n for n in os.listdir(d) if n.startswith("fieldidx_"))


@pytest.mark.parametrize("other", [None, "btree"])
def test_drop_index_using_hash_drops_the_hash_index(tmp_path, other):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(6):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "a": i}))
        db.execute("CREATE INDEX h ON t USING hash (a)")
        if other:
            db.execute(f"CREATE INDEX o ON t USING {other} (a)")
        db.compact()
        assert field_index_files(d) and index_served(db, "a = 3")
        assert db.execute("DROP INDEX ON t USING hash (a)") == 1
        assert index_served(db, "a = 3") == bool(other)  # a btree on the field keeps its own
        assert slugs(db, "a = 3") == ["t/3"]
    with DB(str(d)) as db:  # the log holds the drop
        assert index_served(db, "a = 3") == bool(other)
        db.compact()
    assert bool(field_index_files(d)) == bool(other)
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(str(d)) as db:
            assert index_served(db, "a = 3") == bool(other)
            assert slugs(db, "a = 3") == ["t/3"]


def test_drop_index_using_btree_keeps_a_hash_index_of_the_field(db):
    for i in range(6):
        db.put(f"t/{i}", json.dumps({"_collection": "t", "a": i}))
    db.execute("CREATE INDEX h ON t USING hash (a)")
    db.execute("CREATE INDEX b ON t USING btree (a)")
    assert db.execute("DROP INDEX ON t USING btree (a)") == 1
    assert index_served(db, "a = 3") and slugs(db, "a = 3") == ["t/3"]


@pytest.mark.parametrize("on_disk", [False, True])
@pytest.mark.parametrize("sql, table, field", [
    ("REINDEX ON s USING btree (year)", "s", "year"),
    ("REINDEX ON s USING hash (name, year)", "s", "year"),
    ("REINDEX ON nosuch USING btree (year)", "nosuch", "year"),
])
def test_reindex_of_an_index_not_declared_is_refused(tmp_path, on_disk, sql, table, field):
    d = str(tmp_path / "db")
    db = DB(d) if on_disk else DB()
    db.execute("INSERT INTO s (_key, name, year) VALUES ('a', 'Ann', 1), ('b', 'Bo', 2)")
    db.execute("CREATE INDEX ON s USING hash (name)")
    before = (db.schema_ddl(table), [h.payload for h in db.show("SHOW TABLES")])
    with pytest.raises(OSError) as e:
        db.execute(sql)
    assert str(e.value) == f"invalid value: index on '{field}' does not exist for table '{table}'"
    assert (db.schema_ddl(table), [h.payload for h in db.show("SHOW TABLES")]) == before
    assert not index_served(db, "year = 1", "s")
    if on_disk:
        db.close()
        db = DB(d)
        assert not index_served(db, "year = 1", "s")
        assert db.execute("DROP INDEX IF EXISTS ON s USING btree (year)") == 0
    db.close()


# ---------------------------------------------------------------- index names

# An index name lives with its declaration: the log and the checkpoint keep it, schema_ddl and
# SHOW CREATE TABLE show it, and its refusals hold on every open. It was checked while the
# process lived and forgotten at a reopen, and a second name for one declaration was kept nowhere.
S_TABLE = "CREATE TABLE s (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), name TEXT, year INTEGER)"
NAMING = [
    "CREATE INDEX i1 ON s USING hash (year)",
    "CREATE INDEX i2 ON s USING btree (name, year)",
    'CREATE INDEX "Select" ON s USING search (name)',
    "CREATE INDEX ON s USING btree (name)",
    "CREATE INDEX i1 ON s USING hash (year)",  # the same declaration again is the same index
    "CREATE INDEX i1 ON other USING hash (year)",  # names are per table, as column names are
]
NAMED_DDL = (S_TABLE + ";\nCREATE INDEX i1 ON s USING hash (year);\nCREATE INDEX i2 ON s USING btree (name, year);\n"
             'CREATE INDEX "Select" ON s USING search (name)')
NAME_REFUSALS = [
    ("CREATE INDEX i1 ON s USING btree (name)", "index 'i1' already exists"),
    ("CREATE INDEX i1 ON s USING hash (year, name)", "index 'i1' already exists"),
    ("CREATE INDEX i3 ON s USING hash (year)",
     "index 'i3' would be a second name of the index 'i1' (s USING hash (year)): an index keeps the one name it was given"),
    ('CREATE INDEX "select" ON s USING search (name)', "index 'select' would be a second name of the index 'Select'"),
]


def named_indexes(db):
    db.execute(S_TABLE)
    db.execute("INSERT INTO s (_key, name, year) VALUES ('a', 'Ann', 1)")
    for sql in NAMING:
        assert db.execute(sql) == 1, sql


@pytest.mark.parametrize("road", OPENS)
def test_an_index_name_is_kept_with_its_declaration(tmp_path, road):
    db = open_road(road, tmp_path, named_indexes)
    assert db.schema_ddl("s") == NAMED_DDL
    assert [json.loads(h.payload) for h in db.show("SHOW CREATE TABLE s")] == [{"ddl": NAMED_DDL}]
    assert db.schema_ddl("other") == "CREATE INDEX i1 ON other USING hash (year)"
    if road != "read_only":
        for sql, why in NAME_REFUSALS:
            with pytest.raises(OSError) as refused:
                db.execute(sql)
            assert str(refused.value).startswith("invalid value: " + why), sql
        assert db.execute("CREATE INDEX i1 ON s USING hash (year)") == 1
        assert db.schema_ddl("s") == NAMED_DDL
    db.close()
    # The text reads back, statement by statement, to the same table and names.
    again = DB()
    for statement in NAMED_DDL.split(";\n"):
        again.execute(statement)
    assert again.schema_ddl("s") == NAMED_DDL
    again.close()


def renamed_and_dropped(db):
    named_indexes(db)
    db.execute("DROP INDEX ON s USING btree (year)")  # i2 keeps name
    db.execute("DROP INDEX ON s USING hash (year)")  # i1 goes, its name free
    db.execute("ALTER TABLE s RENAME COLUMN name TO title")
    db.execute("DROP TABLE other")


@pytest.mark.parametrize("road", OPENS)
def test_a_name_follows_its_declaration_as_it_is_dropped_and_renamed(tmp_path, road):
    db = open_road(road, tmp_path, renamed_and_dropped)
    ddl = ("CREATE TABLE s (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), title TEXT, year INTEGER);\n"
           'CREATE INDEX i2 ON s USING btree (title);\nCREATE INDEX "Select" ON s USING search (title)')
    assert db.schema_ddl("s") == ddl
    assert db.schema_ddl("other") is None
    if road != "read_only":
        assert db.execute("CREATE INDEX i1 ON s USING btree (year)") == 1
        assert db.execute("CREATE INDEX i1 ON other USING btree (year)") == 1
        assert db.execute("ALTER TABLE s DROP COLUMN year") == 1
        assert db.schema_ddl("s") == ddl.replace(", year INTEGER", "")
        assert db.execute("CREATE INDEX i1 ON s USING hash (title)") == 1
    db.close()


# A field's index of one kind carries one name: btree (year) and btree (name, year) are one
# index on year. Both names were taken, and DROP INDEX ON s USING btree (year) then took year
# out of the other's declaration too.
SHARED_NAMES = [
    (["CREATE INDEX a1 ON s USING btree (year)", "CREATE INDEX a2 ON s USING btree (name, year)"],
     "index 'a2' would be a second name of the index 'a1' (s USING btree (year)), which indexes 'year'"),
    (["CREATE INDEX a2 ON s USING btree (name, year)", "CREATE INDEX a1 ON s USING btree (year)"],
     "index 'a1' would be a second name of the index 'a2' (s USING btree (name, year)), which indexes 'year'"),
    (["CREATE INDEX a2 ON s USING hash (name, year)", "CREATE INDEX a3 ON s USING hash (year, name)"],
     "index 'a3' would be a second name of the index 'a2' (s USING hash (name, year)), which indexes 'name'"),
    (["CREATE INDEX g1 ON s USING gin (name)", "CREATE INDEX g2 ON s USING gist (name)"],
     "index 'g2' would be a second name of the index 'g1' (s USING gin (name)), which indexes 'name'"),
]


@pytest.mark.parametrize("statements, why", SHARED_NAMES)
def test_a_second_name_for_a_fields_index_is_refused(statements, why):
    with DB() as db:
        db.execute(S_TABLE)
        *before, refused = statements
        for sql in before:
            assert db.execute(sql) == 1
        ddl = db.schema_ddl("s")
        with pytest.raises(OSError) as e:
            db.execute(refused)
        assert str(e.value) == f"invalid value: {why}: an index keeps the one name it was given"
        assert db.schema_ddl("s") == ddl


# A btree and a hash declaration of one field are two declarations (the README's shared index
# goes with the last of them): each keeps its own name, and a DROP INDEX of one leaves the other.
def two_kinds_named(db):
    db.execute(S_TABLE)
    db.execute("INSERT INTO s (_key, name, year) VALUES ('a', 'Ann', 1)")
    for sql in ("CREATE INDEX b1 ON s USING btree (year)", "CREATE INDEX h1 ON s USING hash (year)",
                "CREATE INDEX b2 ON s USING btree (name)", "DROP INDEX ON s USING hash (year)"):
        assert db.execute(sql) == 1


@pytest.mark.parametrize("road", OPENS)
def test_a_drop_index_leaves_the_other_names_declarations_as_they_were(tmp_path, road):
    db = open_road(road, tmp_path, two_kinds_named)
    want = S_TABLE + ";\nCREATE INDEX b1 ON s USING btree (year);\nCREATE INDEX b2 ON s USING btree (name)"
    assert db.schema_ddl("s") == want
    assert index_served(db, "year = 1", "s")
    if road != "read_only":
        assert db.execute("CREATE INDEX h1 ON s USING hash (year)") == 1
        assert db.execute("DROP INDEX ON s USING btree (year)") == 1
        assert db.schema_ddl("s") == S_TABLE + (";\nCREATE INDEX b2 ON s USING btree (name);\n"
                                                "CREATE INDEX h1 ON s USING hash (year)")
        assert index_served(db, "year = 1", "s")
    db.close()


@pytest.mark.parametrize("opener", [DB, DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("names, why", [
    ([{"name": "i1", "method": "hash", "fields": ["year"]}] * 2, "the index name 'i1' is given twice"),
    ([{"name": "i9", "method": "bm25", "fields": ["name"]}], "the index name 'i9' names no bm25 index the table declares"),
    ([{"name": "a/b", "method": "hash", "fields": ["year"]}], "'/'"),
], ids=["twice", "undeclared", "slash"])
def test_a_snapshot_holding_names_no_statement_gives_fails_the_open(tmp_path, opener, names, why):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        named_indexes(db)
        db.compact()

    def change(root):
        for schema in root["schemas"]:
            if schema["collection"] == "s":
                schema["indexes"]["names"] = names

    rewrite_snapshot(d, change)
    with pytest.raises(OSError, match="snapshot.json.*the declaration of table \"s\": .*" + re.escape(why)):
        opener(str(d))


@pytest.mark.parametrize("change", ["rename", "rollback"])
def test_a_name_moves_with_its_table_and_a_rolled_back_one_is_free(tmp_path, change):
    d = str(tmp_path / "db")
    table = "s2" if change == "rename" else "s"
    with DB(d) as db:
        named_indexes(db)
        if change == "rename":
            db.execute("ALTER TABLE s RENAME TO s2")
        else:
            db.execute("BEGIN")
            db.execute("CREATE INDEX i9 ON s USING gin (name)")
            db.execute("ROLLBACK")
    with DB(d) as db:
        assert db.schema_ddl(table) == NAMED_DDL.replace("TABLE s ", f"TABLE {table} ").replace(" ON s ", f" ON {table} ")
        assert db.execute(f"CREATE INDEX i9 ON {table} USING hash (name)") == 1


def test_create_index_is_replayed_and_builds_the_index(tmp_path):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        for i in range(20):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "a": i % 7}))
        db.execute("CREATE INDEX i ON t USING btree (a)")
        db.put("t/late", json.dumps({"_collection": "t", "a": 3}))
        want = slugs(db, "a = 3")
    with DB(str(d)) as db:  # no checkpoint ran: the log holds the declaration
        assert index_served(db, "a = 3")
        assert slugs(db, "a = 3") == want
        assert slugs(db, "a > 4") == sorted(f"t/{i}" for i in range(20) if i % 7 > 4)


def test_hash_index_on_key_never_changes_answers(db):
    for i in range(5):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "a": i}))
    db.execute("CREATE INDEX i ON t USING hash (_key)")
    db.put("t/k9", json.dumps({"_collection": "t", "a": 9}))
    db.put("t/k2", json.dumps({"_collection": "t", "a": 22}))
    assert slugs(db, "_key = 'k3'") == ["t/k3"]
    assert slugs(db, "_key = 'k9'") == ["t/k9"]
    assert slugs(db, "_key = 'k2' AND a = 22") == ["t/k2"]
    assert slugs(db, "_id = 't/k9'") == ["t/k9"]
    assert slugs(db, "_key IN ('k1', 'k9')") == ["t/k1", "t/k9"]
    db.execute("INSERT INTO t (_key, a) VALUES ('x1', 1)")
    assert slugs(db, "_key IN ('x1', 'k4')") == ["t/k4", "t/x1"]
    assert slugs(db, "a = 1 AND _key IN ('x1', 'k1')") == ["t/k1", "t/x1"]


# ---------------------------------------------------------------- index answers equal scans

# Values of the indexed field `a`; `b` is a second indexed field for the intersections.
VALUES = {
    "n1": -3, "n2": 0, "n3": -0.0, "n4": 0.0, "n5": 2.5, "n6": 5, "n7": 5.0, "n8": 7, "n9": 12,
    "s1": "x", "s2": "9", "s3": "", "nul": None, "t": True, "f": False, "arr": [1, 5], "obj": {"v": 5},
}


def docs():
    out = {f"t/{k}": {"_collection": "t", "a": v, "b": i % 4} for i, (k, v) in enumerate(VALUES.items())}
    out["t/missing"] = {"_collection": "t", "b": 1}
    return out


WHERES = [
    "a > 5", "a >= 5", "a < 5", "a <= 5", "a > 0", "a >= 0", "a < 0", "a <= 0", "a > -0.0", "a <= -0.0",
    "a = 0", "a = -0.0", "a = 5", "a = 'x'", "a = true", "a = null", "a != 5", "a != 'x'", "a != 0",
    "a IN (0, 'x', true)", "a BETWEEN 0 AND 5", "a BETWEEN 5 AND 0",
    "a > 5 AND a > 1", "a > 1 AND a > 5", "a >= 5 AND a > 5", "a > 5 AND a >= 5", "a < 5 AND a <= 2.5",
    "a <= 5 AND a < 5", "a > 0 AND a < 12", "a > 5 AND a < 5",
    "a > 1 AND b < 3", "a > 5 AND a > 1 AND b < 3", "a >= 5 AND a > 5 AND b >= 0", "a < 5 AND b > 0 AND b < 3",
    "b = 1 AND a > 0", "a = 5 AND b > 0",
]


@pytest.fixture
def pair():
    """The same nodes in two databases: one with btree indexes on a and b, one without."""
    plain, indexed = DB(), DB()
    for db in (plain, indexed):
        for slug, doc in docs().items():
            db.put(slug, json.dumps(doc))
    indexed.execute("CREATE INDEX i ON t USING btree (a, b)")
    return plain, indexed


@pytest.mark.parametrize("where", WHERES)
def test_in_memory_index_answers_equal_the_scan(pair, where):
    plain, indexed = pair
    assert slugs(indexed, where) == slugs(plain, where)


@pytest.mark.parametrize("where", ["a > 5", "a = 0", "a = -0.0", "a != 'x'", "a <= 0"])
def test_match_filter_on_indexed_field_equals_the_scan(where):
    plain, indexed = DB(), DB()
    for db in (plain, indexed):
        for i in range(300):  # enough asked nodes for the walk to switch to the index answer
            v = [i, -0.0, 0.0, "x", None, True][i % 6] if i % 5 else i
            db.put(f"t/{i}", json.dumps({"_collection": "t", "a": v}))
            db.put(f"h/{i}", json.dumps({"_collection": "h"}))
            db.link(f"h/{i}", f"t/{i}", "to")
    indexed.execute("CREATE INDEX i ON t USING btree (a)")
    q = f"SELECT n FROM MATCH (h:h)-[:to]->(n:t) WHERE n.{where}"
    def ids(db):
        return sorted(json.loads(h.payload)["_id"] for h in db.query(q))

    assert ids(indexed) == ids(plain)


# ---------------------------------------------------------------- the file form


def paged_file_form(d, writes_before_open):
    """A directory whose only index of t.a and t.b is the index file (the snapshot's copy of
    the entries is taken out, and hash declarations are not rebuilt at open); the writes run
    after the checkpoint, so the log replays them past the file."""
    with DB(str(d)) as db:
        for slug, doc in docs().items():
            db.put(slug, json.dumps(doc))
            db.put("h/" + slug, json.dumps({"_collection": "h"}))
            db.link("h/" + slug, slug, "to")
        db.execute("CREATE INDEX i ON t USING hash (a, b)")
        db.compact()
        writes_before_open(db)
    rewrite_snapshot(d, lambda snap: snap.pop("btree_indexes", None))


def rewrite(db):
    db.put("t/n6", json.dumps({"_collection": "t", "a": -1, "b": 2}))      # leaves a > 5 / = 5
    db.put("t/s1", json.dumps({"_collection": "t", "a": 100, "b": 0}))     # text became a number
    db.put("t/n2", json.dumps({"_collection": "t", "b": 0}))               # lost the field
    db.put("t/new", json.dumps({"_collection": "t", "a": 5, "b": 3}))     # not in the file
    db.put("t/moved", json.dumps({"_collection": "u", "a": 5}))
    db.remove("t/n9")
    db.remove("t/t")


@pytest.mark.parametrize("opener", [DB.open_paged, DB.open_read_only])
@pytest.mark.parametrize("where", WHERES)
def test_file_form_answers_equal_the_scan_after_changes(tmp_path, where, opener):
    d = tmp_path / "db"
    paged_file_form(d, rewrite)
    with opener(str(d)) as pg:
        assert index_served(pg, "a > 5")
        got = slugs(pg, where)
        want = sorted(s for s, doc in scan_docs(pg) if scan_holds(where, doc))
        assert got == want


@pytest.mark.parametrize("where", ["a > 5", "a = 0", "a = 5", "a != 5", "a <= 0", "a = null"])
def test_file_form_serves_match_filters_equal_to_the_scan(tmp_path, where):
    d = tmp_path / "db"
    paged_file_form(d, rewrite)
    q = f"SELECT n FROM MATCH (h:h)-[:to]->(n:t) WHERE n.{where}"

    def ids(db):
        return sorted(json.loads(h.payload)["_id"] for h in db.query(q))

    with DB.open_paged(str(d)) as pg:
        # The same nodes and edges in memory, without an index: the scan's answer.
        plain = DB()
        for slug, doc in scan_docs(pg):
            plain.put(slug, json.dumps(doc))
        for h in pg.query("SELECT * FROM h"):
            plain.put(h.slug, h.payload)
            plain.link(h.slug, "t/" + h.slug.split("/", 2)[2], "to")
        assert ids(pg) == ids(plain)


def test_paged_file_form_follows_writes_made_after_the_open(tmp_path):
    d = tmp_path / "db"
    paged_file_form(d, lambda db: None)
    with DB.open_paged(str(d)) as pg:
        before = slugs(pg, "a >= 5")
        assert before == ["t/n6", "t/n7", "t/n8", "t/n9"]
        rewrite(pg)
        for where in ("a >= 5", "a = 5", "a > 1 AND b < 3", "a != 5", "a = 100"):
            want = sorted(s for s, doc in scan_docs(pg) if scan_holds(where, doc))
            assert slugs(pg, where) == want, where


# A small model of the scan's rules for the WHERE texts above: ranges compare numbers only
# (booleans are not numbers), equality takes numbers by value, a missing field fails every
# test but !=, and = null takes explicit nulls only.

def scan_docs(db):
    return [(h.slug, json.loads(h.payload)) for h in db.query("SELECT * FROM t")]


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def value_eq(v, lit):
    if is_num(v) and is_num(lit):
        return v == lit
    return type(v) is type(lit) and v == lit


def leaf(text, doc):
    text = text.strip()
    field, rest = text.split(" ", 1)
    has = field in doc
    v = doc.get(field)
    if rest.startswith("BETWEEN"):
        lo, hi = (float(x) for x in rest[len("BETWEEN"):].split("AND"))
        return has and is_num(v) and lo <= v <= hi
    if rest.startswith("IN"):
        lits = [json.loads(x.strip().replace("'", '"')) for x in rest[2:].strip(" ()").split(",")]
        return has and any(value_eq(v, lit) for lit in lits)
    op, lit = rest.split(" ", 1)
    lit = json.loads(lit.replace("'", '"'))
    if op == "=":
        return has and (v is None if lit is None else value_eq(v, lit))
    if op == "!=":
        return not has or not value_eq(v, lit)
    if not (has and is_num(v)) or math.isnan(v):
        return False
    return {">": v > lit, ">=": v >= lit, "<": v < lit, "<=": v <= lit}[op]


def scan_holds(where, doc):
    parts, cur = [], ""
    tokens = where.split(" AND ")
    for tok in tokens:  # BETWEEN x AND y keeps its AND
        if cur.split(" ")[1:2] == ["BETWEEN"] and cur.count(" AND ") == 0:
            cur += " AND " + tok
        else:
            if cur:
                parts.append(cur)
            cur = tok
    parts.append(cur)
    return all(leaf(p, doc) for p in parts)


def test_the_scan_model_agrees_with_an_unindexed_database(pair):
    plain, _ = pair
    for where in WHERES:
        want = sorted(s for s, doc in scan_docs(plain) if scan_holds(where, doc))
        assert slugs(plain, where) == want, where


def test_a_table_declared_over_its_indexes_keeps_them_across_a_reopen(tmp_path):
    # The declarations went with the replaced schema while the built indexes stayed: SEARCH and
    # BM25 answered live and were refused after the next open.
    d = str(tmp_path / "db")
    queries = ["SELECT _key FROM t WHERE BM25(s, 'apple') > 0", "SELECT _key FROM t WHERE SEARCH('apple')",
               "SELECT _key FROM t WHERE n = 1"]
    with DB(d) as db:
        db.execute("INSERT INTO t (_key, n, s) VALUES ('a', 1, 'apple'), ('b', 2, 'pear')")
        for method, field in [("bm25", "s"), ("search", "s"), ("btree", "n")]:
            db.execute(f"CREATE INDEX ON t USING {method} ({field})")
        db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, s TEXT, extra TEXT)")
        live = [[h.payload for h in db.query(q)] for q in queries]
        ddl = db.schema_ddl("t")
    assert live == [['{"_key":"a"}']] * 3
    for compact in (False, True):
        with DB(d) as db:
            assert [[h.payload for h in db.query(q)] for q in queries] == live
            assert db.schema_ddl("t") == ddl
            if compact:
                db.compact()


@pytest.mark.parametrize("sql, words", [
    ("CREATE INDEX IF NOT EXISTS i ON x USING btree (v)", "CREATE INDEX takes no IF NOT EXISTS"),
    ("DROP INDEX i", "DROP INDEX names the index by its declaration"),
    ("DROP INDEX IF EXISTS i", "DROP INDEX names the index by its declaration"),
])
def test_an_index_statement_in_another_dialects_form_is_refused_in_words(sql, words):
    # IF was read as the index's name, and the refusal named the parser's tokens.
    with pytest.raises(OSError, match=words):
        DB().execute(sql)
