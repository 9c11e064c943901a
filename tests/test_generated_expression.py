"""A generated column reads its expression with the reader every select list reads one with, and
holds what `SELECT <expr> FROM t` shows for its row (a TEXT column its text, a JSON column the
value), on every open, over the rows ADD COLUMN finds and after an UPDATE of a member it reads.
A form it cannot hold is refused naming it, in the select list's words where both refuse it.
The tree an older build kept for the expression, in its log or its snapshot, reads as the same
expression."""
import json
import struct
import zlib

import pytest
from quendal import DB

from conftest import rewrite_snapshot
from helpers import open_road, rows

MEMBERS = ["s", "t", "n", "ts", "nul", "nosuch"]
COLUMNS = "_key TEXT PRIMARY KEY, s TEXT, t TEXT, n REAL, ts TEXT, nul JSON, nosuch TEXT"
ROWS = [
    {"_key": "a", "s": "Ab", "t": "Cd", "n": 5, "ts": "2024-03-01T10:30:00Z"},
    {"_key": "b", "s": " x y ", "n": 2.5, "ts": "junk"},
    {"_key": "c", "t": "", "nul": None},
    {"_key": "d", "s": "ÄÖ", "t": "t'q", "n": -1},
]
DNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"

# Written with {m} for each member: bare on the plain road, a.m in a MATCH select.
EXPRS = [
    "UPPER({s})",
    "LOWER({s} || {t})",
    "{s} || {t}",
    "'#' || {s}",
    "CONCAT({s}, {n})",
    "CONCAT({s}, 1.0, TRUE, NULL, -2)",
    "CONCAT_WS('-', {s}, {t}, {nosuch}, '')",
    "COALESCE({t}, {s})",
    "COALESCE({nosuch}, {nul})",
    "COALESCE({n}, {s})",
    "{n}",
    "{nul}",
    "LENGTH(CONCAT({s}, {t}))",
    "TRIM({s})",
    "REPLACE(LOWER({s}), 'a', 'o')",
    "SUBSTRING(UPPER(COALESCE({t}, {s})), 0, 2)",
    "YEAR({ts})",
    "DATE_TRUNC('month', {ts})",
    "UPPER(({s} || {t}))",
    f"UUIDV5('{DNS}', 'name')",
    "LOWER(UPPER(LOWER(CONCAT_WS(' ', COALESCE({s}, 'none'), {t}))))",
]
# Those whose every value is a JSON text, which a JSON column holds as the value.
JSON_EXPRS = ["{n}", "LENGTH(CONCAT({s}, {t}))", "YEAR({ts})", "COALESCE({n}, {s})"]


def over(expr, var=""):
    return expr.format(**{m: f"{var}.{m}" if var else m for m in MEMBERS})


def as_text(v):
    """A TEXT generated column's reading of a value: a string as itself, another value its JSON."""
    return v if v is None or isinstance(v, str) else json.dumps(v, separators=(",", ":"))


def fill(exprs, kind="TEXT"):
    def go(db):
        cols = ", ".join(f"g{i} {kind} GENERATED ALWAYS AS ({over(e)})" for i, e in enumerate(exprs))
        db.execute(f"CREATE TABLE g ({COLUMNS}, {cols})")
        for r in ROWS:
            db.put(f"g/{r['_key']}", json.dumps({"_collection": "g", **r}))
    return go


def held(db, i):
    return {r["_key"]: r.get(f"g{i}") for r in rows(db, f"SELECT _key, g{i} FROM g")}


def selected(db, expr):
    plain = {r["_key"]: r.get("v") for r in rows(db, f"SELECT _key, {over(expr)} AS v FROM g")}
    match = {r["k"]: r.get("v") for r in rows(db, f"SELECT a._key AS k, {over(expr, 'a')} AS v FROM MATCH (a:g)")}
    assert plain == match, expr
    return plain


@pytest.mark.parametrize("road", ["memory", "live", "reopen", "read_only"])
def test_a_generated_column_holds_what_the_select_lists_show(tmp_path, road):
    db = open_road(road, tmp_path, fill(EXPRS))
    for i, e in enumerate(EXPRS):
        assert held(db, i) == {k: as_text(v) for k, v in selected(db, e).items()}, e
    db.close()


@pytest.mark.parametrize("road", ["memory", "reopen", "read_only"])
def test_a_generated_json_column_holds_the_value_with_its_kind(tmp_path, road):
    db = open_road(road, tmp_path, fill(JSON_EXPRS, "JSON"))
    for i, e in enumerate(JSON_EXPRS):
        assert held(db, i) == selected(db, e), e
    db.close()


def test_the_values_are_the_ones_the_expressions_give():
    # A fixed point for the comparisons above: both roads could agree on a wrong value.
    db = DB()
    fill(["CONCAT_WS('-', {s}, {t}, {nosuch}, '')", "COALESCE({n}, {s})", "LENGTH(CONCAT({s}, {t}))",
          "SUBSTRING(UPPER(COALESCE({t}, {s})), 0, 2)", "UPPER(({s} || {t}))", "COALESCE({nosuch}, {nul})"])(db)
    assert [held(db, i) for i in range(6)] == [
        {"a": "Ab-Cd-", "b": " x y -", "c": "-", "d": "ÄÖ-t'q-"},
        {"a": "5.0", "b": "2.5", "c": None, "d": "-1.0"},  # n is REAL
        {"a": "4", "b": "5", "c": "0", "d": "5"},
        {"a": "CD", "b": " X", "c": "", "d": "T'"},
        {"a": "ABCD", "b": " X Y ", "c": "", "d": "ÄÖT'Q"},
        {"a": None, "b": None, "c": None, "d": None},
    ]


@pytest.mark.parametrize("expr", EXPRS)
def test_add_column_and_an_update_compute_what_the_select_lists_show(tmp_path, expr):
    d = str(tmp_path / "db")
    with DB(d) as db:
        db.execute(f"CREATE TABLE g ({COLUMNS})")
        for r in ROWS:
            db.put(f"g/{r['_key']}", json.dumps({"_collection": "g", **r}))
        db.execute(f"ALTER TABLE g ADD COLUMN g0 TEXT GENERATED ALWAYS AS ({over(expr)})")
        assert held(db, 0) == {k: as_text(v) for k, v in selected(db, expr).items()}
        db.execute("UPDATE g SET s = 'New', n = 7, ts = '2020-05-05T00:00:00Z' WHERE _key IN ('a', 'c')")
        assert held(db, 0) == {k: as_text(v) for k, v in selected(db, expr).items()}
    with DB.open_read_only(d) as db:
        assert held(db, 0) == {k: as_text(v) for k, v in selected(db, expr).items()}


def refusal(fn):
    with pytest.raises(OSError) as err:
        fn()
    return str(err.value)


def declare(db, expr):
    return refusal(lambda: db.execute(f"CREATE TABLE h (s TEXT, n REAL, ts TEXT, z TEXT GENERATED ALWAYS AS ({expr}))"))


@pytest.mark.parametrize("expr, words", [
    ("UPPER(NOSUCH(s))", "NOSUCH(...) is not supported as a function's argument"),
    ("LOWER(SUM(n))", "SUM(...) is not supported as a function's argument"),
    ("CONCAT(s, ST_CENTROID(s))", "ST_CENTROID(...) is not supported as a function's argument"),
    ("COALESCE()", "COALESCE() of no argument is not supported"),
    ("SUBSTRING(s, 1.5, 2)", "SUBSTRING start/length must be whole numbers"),
    ("UPPER(DATE_TRUNC('decade', ts))", "DATE_TRUNC unit 'decade' is unknown"),
    ("REPLACE(s, s, 'x')", "string literal"),
    ("CONCAT_WS(s, s)", "string literal"),
])
def test_a_form_both_refuse_is_refused_in_the_same_words(expr, words):
    db = DB()
    db.execute(f"CREATE TABLE g ({COLUMNS})")
    by_select = refusal(lambda: rows(db, f"SELECT {expr} AS v FROM g"))
    assert words in by_select
    assert declare(db, expr) == by_select


@pytest.mark.parametrize("expr, words", [
    ("NOSUCH(s)", "NOSUCH(...) is not supported in a generated column"),
    ("SUM(n)", "SUM(...) is not supported in a generated column"),
    ("CASE WHEN n > 1 THEN 'y' ELSE 'n' END", "CASE is not supported in a generated column"),
    ("UPPER(s) || n + 1", "arithmetic (+) is not supported in a generated column"),
    ("NOW()", "NOW(...) is not supported in a generated column: its value follows the clock"),
    ("CONCAT(s, AGE_DAYS(ts))", "AGE_DAYS(...) is not supported in a generated column: its value follows the clock"),
    ("UUIDV4()", "UUIDV4(...) is not supported in a generated column: its value differs at every call"),
    ("UPPER(_id)", "generated column 'z' reads '_id'"),
    ("UPPER(z)", "generated column 'z' reads itself"),
    ("UPPER(" * 33 + "s" + ")" * 33, "nests more than 32 calls deep"),
])
def test_what_a_generated_column_cannot_hold_is_refused_naming_it(expr, words):
    assert words in declare(DB(), expr)


def test_a_parameter_in_a_generated_column_is_refused():
    db = DB()
    got = refusal(lambda: db.execute("CREATE TABLE h (s TEXT, z TEXT GENERATED ALWAYS AS (CONCAT(s, $1)))", ["x"]))
    assert "a parameter ($1) is not supported in a generated column" in got


# ---------------------------------------------------------------- the tree an older build kept

def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


def column(name, ty="Text", generated=None):
    return {"name": name, "ty": ty, "is_primary_key": False, "is_timestamptz": False, "default_now": False,
            "default_uuid4": False, "default_uuid5": None, "generated": generated}


# (the tree an older build logged, the expression it stands for, as the DDL shows it; a select
# list takes no constant alone, so the last is compared with CONCAT of it).
OLD_TREES = [
    ({"Upper": {"Field": "s"}}, "UPPER({s})"),
    ({"Lower": {"Concat": [{"Field": "s"}, {"Lit": "-"}, {"Field": "t"}]}}, "LOWER(CONCAT({s}, '-', {t}))"),
    ({"ConcatWs": [" ", [{"Field": "s"}, {"Lower": {"Field": "t"}}, {"Field": "nosuch"}]]},
     "CONCAT_WS(' ', {s}, LOWER({t}), {nosuch})"),
    ({"Coalesce": [{"Field": "nosuch"}, {"Field": "n"}, {"Lit": "none"}]}, "COALESCE({nosuch}, {n}, 'none')"),
    ({"Field": "n"}, "{n}"),
    ({"Lit": "it's"}, "'it''s'"),
]


def as_selected(expr):
    return f"CONCAT({expr})" if expr.startswith("'") else expr


def old_log(d):
    """A log as a build that kept the tree writes it: CREATE TABLE with the first trees, ADD
    COLUMN with the last."""
    fields = [column("_key") | {"is_primary_key": True}] + [column(m, "Real" if m == "n" else "Text")
                                                          for m in ["s", "t", "n", "ts", "nosuch"]]
    fields += [column(f"g{i}", generated=tree) for i, (tree, _) in enumerate(OLD_TREES[:-2])]
    schema = {"collection": "g", "fields": fields,
              "indexes": {"hash": ["_key"], "range": [], "fulltext": [], "bm25": [], "spatial": [], "build_versions": {}}}
    records = [{"op": "create_table", "collection": "g", "schema_json": json.dumps(schema)}]
    for i in range(len(OLD_TREES) - 2, len(OLD_TREES)):
        op = {"op": "add_column", "def": column(f"g{i}", generated=OLD_TREES[i][0])}
        records.append({"op": "alter_table", "collection": "g", "op_json": json.dumps(op)})
    d.mkdir()
    (d / "wal.log").write_bytes(b"QDWJ\x01\x00\x00\x00" + b"".join(frame(json.dumps(r).encode()) for r in records))


def assert_old_trees_compute(db):
    for i, (_, expr) in enumerate(OLD_TREES):
        assert held(db, i) == {k: as_text(v) for k, v in selected(db, as_selected(expr)).items()}, expr


def put_rows(db):
    for r in ROWS:
        db.put(f"g/{r['_key']}", json.dumps({"_collection": "g", **{k: v for k, v in r.items() if k != "nul"}}))


@pytest.mark.parametrize("opener", [DB, DB.open_read_only])
def test_a_log_holding_the_older_tree_opens_and_computes_the_same(tmp_path, opener):
    d = tmp_path / "db"
    old_log(d)
    with DB(str(d)) as db:
        ddl = db.schema_ddl("g")
        for i, (_, expr) in enumerate(OLD_TREES):
            assert f"g{i} TEXT GENERATED ALWAYS AS ({over(expr)})" in ddl
        put_rows(db)
        assert_old_trees_compute(db)
    with opener(str(d)) as db:
        assert_old_trees_compute(db)
        assert db.schema_ddl("g") == ddl


@pytest.mark.parametrize("opener", [DB, DB.open_read_only, DB.open_paged])
def test_a_snapshot_holding_the_older_tree_opens_and_computes_the_same(tmp_path, opener):
    d = tmp_path / "db"
    with DB(str(d)) as db:
        db.execute(f"CREATE TABLE g ({COLUMNS}, "
                   + ", ".join(f"g{i} TEXT GENERATED ALWAYS AS ({over(e)})" for i, (_, e) in enumerate(OLD_TREES)) + ")")
        db.compact()

    def to_trees(root):
        trees = {f"g{i}": tree for i, (tree, _) in enumerate(OLD_TREES)}
        fields = [f for schema in root["schemas"] for f in schema["fields"] if f["name"] in trees]
        assert len(fields) == len(trees)
        for f in fields:
            assert isinstance(f["generated"], str)
            f["generated"] = trees[f["name"]]

    rewrite_snapshot(d, to_trees)
    with DB(str(d)) as db:
        put_rows(db)
        assert_old_trees_compute(db)
        db.compact()
    with opener(str(d)) as db:
        assert_old_trees_compute(db)
