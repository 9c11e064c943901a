"""Times: a TIMESTAMPTZ column holds one text of its instant however it was written, and is
compared, sorted and grouped by that instant on every read road and open; NOW() is one time of
that form on every road; SQL's words for the time never read a member; a generated column has
no value over a member that has none."""
import json
import re
import time

import pytest

from quendal import DB

from helpers import open_road, rows

# The instant's text a TIMESTAMPTZ column holds, NOW() gives and a DEFAULT stamps.
TIME_TEXT = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+00:00"

# a is 23:30Z written with another offset, n is 2024-01-01T00:00Z written as seconds.
TIMES = [("a", "2024-01-01T00:30:00+01:00"), ("b", "2023-12-31T23:45:00Z"), ("c", "2023-12-31T23:30:00Z"),
         ("n", 1704067200), ("f", "2999-01-01T00:00:00Z")]
HELD = {"a": "2023-12-31T23:30:00+00:00", "b": "2023-12-31T23:45:00+00:00", "c": "2023-12-31T23:30:00+00:00",
        "n": "2024-01-01T00:00:00+00:00", "f": "2999-01-01T00:00:00+00:00"}


def literal(value):
    return f"'{value}'" if isinstance(value, str) else str(value)


def doc(key, value):
    return json.dumps({"_collection": "ev", "_key": key, "ts": value})


# Each writes every row of TIMES through one write road.
WRITES = {
    "insert": lambda db: [db.execute(f"INSERT INTO ev (_key, ts) VALUES ('{k}', {literal(v)})") for k, v in TIMES],
    "insert_rows": lambda db: db.execute(
        "INSERT INTO ev (_key, ts) VALUES " + ", ".join(f"('{k}', {literal(v)})" for k, v in TIMES)),
    "insert_bound": lambda db: [db.execute("INSERT INTO ev (_key, ts) VALUES ($1, $2)", [k, v]) for k, v in TIMES],
    "put": lambda db: [db.put(f"ev/{k}", doc(k, v)) for k, v in TIMES],
    "put_many": lambda db: db.put_many([(f"ev/{k}", doc(k, v)) for k, v in TIMES]),
    "update": lambda db: [db.execute(f"INSERT INTO ev (_key) VALUES ('{k}')") for k, _ in TIMES]
    + [db.execute(f"UPDATE ev SET ts = {literal(v)} WHERE _key = '{k}'") for k, v in TIMES],
    "update_bound": lambda db: [db.execute(f"INSERT INTO ev (_key) VALUES ('{k}')") for k, _ in TIMES]
    + [db.execute("UPDATE ev SET ts = $1 WHERE _key = $2", [v, k]) for k, v in TIMES],
    # Rows there before the declaration: taken over by CREATE TABLE, ALTER ... TYPE or ADD COLUMN.
    "create_over_rows": lambda db: [db.put(f"ev/{k}", doc(k, v)) for k, v in TIMES],
    "add_column": lambda db: (db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, hit INTEGER)"),
                              [db.put(f"ev/{k}", doc(k, v)) for k, v in TIMES]),
    "alter_type": lambda db: (db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts JSON, hit INTEGER)"),
                              [db.put(f"ev/{k}", doc(k, v)) for k, v in TIMES]),
}
OPENS = ["memory", "reopen", "path", "paged", "read_only"]


def time_rows(road, tmp_path, write, index):
    def fill(db):
        if write == "alter_type":
            WRITES[write](db)
            db.execute("ALTER TABLE ev ALTER COLUMN ts TYPE TIMESTAMPTZ")
        elif write == "add_column":
            WRITES[write](db)
            db.execute("ALTER TABLE ev ADD COLUMN ts TIMESTAMPTZ")
        elif write == "create_over_rows":
            WRITES[write](db)
            db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, hit INTEGER)")
        else:
            db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, hit INTEGER)")
        if index:
            db.execute("CREATE INDEX ON ev USING btree (ts)")
        if write not in ("alter_type", "create_over_rows", "add_column"):
            WRITES[write](db)
    return open_road(road, tmp_path, fill)


@pytest.fixture(scope="module")
def opened(tmp_path_factory):
    """time_rows, once for each write, index and open: the reads leave the rows alone."""
    made = {}

    def get(road, write, index):
        if (road, write, index) not in made:
            made[road, write, index] = time_rows(road, tmp_path_factory.mktemp("ev"), write, index)
        return made[road, write, index]
    yield get
    for db in made.values():
        db.close()


def keys(hits):
    return [json.loads(h.payload).get("k", h.slug.split("/")[-1]) for h in hits]


def plain(sql, params=None):
    return lambda db: keys(db.query(sql, params) if params is not None else db.query(sql))


def prepared(sql, params):
    return lambda db: keys(db.query_prepared(db.prepare(sql), params))


def groups(sql):
    return lambda db: sorted((r["t"], r["c"]) for r in rows(db, sql))


GROUPS = [(HELD["a"], 2), (HELD["b"], 1), (HELD["n"], 1), (HELD["f"], 1)]

# Read roads down: each gives the keys (or groups) the instants say, whatever form wrote them.
READS = {
    "where_text_bound": (plain("SELECT _key FROM ev WHERE ts > '2023-12-31T23:40:00Z'"), ["b", "n", "f"]),
    "where_equal_other_offset": (plain("SELECT _key FROM ev WHERE ts = '2023-12-31T23:30:00Z'"), ["a", "c"]),
    "where_bound_offset": (plain("SELECT _key FROM ev WHERE ts = $1", ["2024-01-01T01:00:00+01:00"]), ["n"]),
    "where_seconds": (plain("SELECT _key FROM ev WHERE ts = 1704067200"), ["n"]),
    "where_seconds_order": (plain("SELECT _key FROM ev WHERE ts >= 1704067200 AND ts < '2500-01-01'"), ["n"]),
    "where_between_seconds": (plain("SELECT _key FROM ev WHERE ts BETWEEN 1704066000 AND 1704067200"), ["b", "n"]),
    "where_not_between": (plain("SELECT _key FROM ev WHERE NOT ts BETWEEN 1704066000 AND 1704067200"),
                          ["a", "c", "f"]),
    "where_in": (plain("SELECT _key FROM ev WHERE ts IN ('2023-12-31T23:30:00Z', 1704067200)"), ["a", "c", "n"]),
    "where_or": (plain("SELECT _key FROM ev WHERE ts = 1704067200 OR ts = '2024-01-01T00:45:00+01:00'"), ["b", "n"]),
    "order_by": (plain("SELECT _key FROM ev ORDER BY ts DESC LIMIT 3"), ["f", "n", "b"]),
    "order_by_all": (plain("SELECT _key FROM ev ORDER BY ts"), None),
    "group_by": (groups("SELECT ts AS t, COUNT(*) AS c FROM ev GROUP BY ts"), GROUPS),
    "distinct": (lambda db: sorted(r["ts"] for r in rows(db, "SELECT DISTINCT ts FROM ev")),
                 sorted({HELD[k] for k in HELD})),
    "prepared": (prepared("SELECT _key FROM ev WHERE ts > $1", ["2023-12-31T23:40:00Z"]), ["b", "n", "f"]),
    "prepared_seconds": (prepared("SELECT _key FROM ev WHERE ts < $1", [1704067200]), ["a", "b", "c"]),
    "match_where": (plain("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts > '2023-12-31T23:40:00Z'"),
                    ["b", "n", "f"]),
    "match_equal": (plain("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts = '2023-12-31T23:30:00Z'"), ["a", "c"]),
    "match_seconds": (plain("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts < 1704067200"), ["a", "b", "c"]),
    "match_map": (plain("SELECT a._key AS k FROM MATCH (a:ev {ts: 1704067200})"), ["n"]),
    "match_prepared": (prepared("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts = $1", ["2024-01-01T00:30:00+01:00"]),
                       ["a", "c"]),
    "match_order_by": (plain("SELECT a._key AS k FROM MATCH (a:ev) ORDER BY a.ts DESC LIMIT 3"), ["f", "n", "b"]),
    "match_group_by": (groups("SELECT a.ts AS t, COUNT(*) AS c FROM MATCH (a:ev) GROUP BY a.ts"), GROUPS),
    "with_stage": (plain("SELECT a._key AS k FROM MATCH (a:ev) WITH a MATCH (a) WHERE a.ts = '2023-12-31T23:30:00Z'"),
                   ["a", "c"]),
    "join": (plain("SELECT x._key AS k FROM ev AS x, MATCH (y:ev) WHERE x.ts = '2023-12-31T23:30:00Z' AND y._key = 'n'"),
             ["a", "c"]),
    "shown": (lambda db: {r["_key"]: r["ts"] for r in rows(db, "SELECT _key, ts FROM ev")}, HELD),
    # A time beyond the column's years lies after every time it holds (its text '+10000-...'
    # sorted before them all).
    "beyond_years": (plain("SELECT _key FROM ev WHERE ts > 253402300800"), []),
    "beyond_years_offset": (plain("SELECT _key FROM ev WHERE ts < '9999-12-31T23:59:59-01:00' AND ts > 1704066000"),
                            ["b", "n", "f"]),
    "beyond_years_prepared": (prepared("SELECT _key FROM ev WHERE ts >= $1", [1e15]), []),
    "beyond_years_match": (plain("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts < 253402300800 AND a.ts > 1704066000"),
                           ["b", "n", "f"]),
}


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("index", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("write", WRITES)
def test_a_time_column_compares_sorts_and_groups_by_instant(opened, write, index, road, read):
    db = opened(road, write, index)
    run, want = READS[read]
    got = run(db)
    if want is None:  # a and c are one instant, so either may come first
        assert got[:2] in (["a", "c"], ["c", "a"]) and got[2:] == ["b", "n", "f"]
    else:
        unordered = ("where_in", "where_or", "match_where", "match_equal", "with_stage", "join", "beyond_years_match")
        assert got == want if read not in unordered else sorted(got) == sorted(want)


@pytest.mark.parametrize("road", ["memory", "reopen", "path"])
@pytest.mark.parametrize("write", ["insert", "put_many", "update_bound", "create_over_rows", "alter_type", "add_column"])
@pytest.mark.parametrize("statement, params, count, left", [
    ("UPDATE ev SET hit = 1 WHERE ts = '2023-12-31T23:30:00Z'", None, 2, None),
    ("UPDATE ev SET hit = 1 WHERE ts = $1", [1704067200], 1, None),
    ("DELETE FROM ev WHERE ts > '2023-12-31T23:40:00Z'", None, 3, ["a", "c"]),
    ("DELETE FROM ev WHERE ts < $1", ["2024-01-01T00:30:00+01:00"], 0, ["a", "b", "c", "n", "f"]),
    ("DELETE FROM ev WHERE ts <= $1", ["2024-01-01T00:30:00+01:00"], 2, ["b", "n", "f"]),
])
def test_update_and_delete_touch_the_rows_of_an_instant(tmp_path, write, road, statement, params, count, left):
    db = time_rows(road, tmp_path, write, False)
    assert (db.execute(statement, params) if params else db.execute(statement)) == count
    if left is not None:
        assert keys(db.query("SELECT _key FROM ev")) == left
    else:
        assert len(db.query("SELECT _key FROM ev WHERE hit = 1")) == count


# A text no write takes as a time, compared with the column: each road down.
NO_TIME_ROADS = {
    "select": lambda db, t: db.query(f"SELECT _key FROM ev WHERE ts < '{t}'"),
    "bound": lambda db, t: db.query("SELECT _key FROM ev WHERE ts > $1", [t]),
    "prepared": lambda db, t: db.query_prepared(db.prepare("SELECT _key FROM ev WHERE ts = $1"), [t]),
    "between": lambda db, t: db.query(f"SELECT _key FROM ev WHERE ts BETWEEN '2020-01-01' AND '{t}'"),
    "in": lambda db, t: db.query(f"SELECT _key FROM ev WHERE ts IN ('2020-01-01', '{t}')"),
    "match": lambda db, t: db.query(f"SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts < '{t}'"),
    "with_stage": lambda db, t: db.query(f"SELECT a._key AS k FROM MATCH (a:ev) WITH a MATCH (a) WHERE a.ts > '{t}'"),
    "join": lambda db, t: db.query(f"SELECT x._key AS k FROM ev AS x, MATCH (y:ev) WHERE x.ts < '{t}'"),
    "update": lambda db, t: db.execute(f"UPDATE ev SET hit = 1 WHERE ts < '{t}'"),
    "delete": lambda db, t: db.execute(f"DELETE FROM ev WHERE ts < '{t}'"),
    "view": lambda db, t: db.execute(f"CREATE MATERIALIZED VIEW v AS SELECT _key FROM ev WHERE ts < '{t}'"),
}


@pytest.mark.parametrize("text", ["now", "", "2024-02-30T00:00:00Z", "2024-03-01T10:30:00+0100"])
@pytest.mark.parametrize("road", NO_TIME_ROADS)
def test_a_text_that_is_no_time_is_refused_against_a_time_column(tmp_path, road, text):
    # Compared as a text, 'now' and '' sorted after or before every time: DELETE ... WHERE
    # ts < 'now' removed every row.
    db = time_rows("memory", tmp_path, "insert", False)
    with pytest.raises(OSError, match="is TIMESTAMPTZ and .* is no time"):
        NO_TIME_ROADS[road](db, text)
    assert len(db.query("SELECT _key FROM ev WHERE hit = 1")) == 0 and len(db.query("SELECT _key FROM ev")) == 5


# A clock member reads a compared text as a time, and refuses one it can't read as a
# TIMESTAMPTZ column does: such a text matched nothing.
@pytest.mark.parametrize("text, why", [
    ("2024-01-01T00:00:00.1234567891Z", "has a fraction of a second beyond nine digits"),
    ("now", "is a time and .* is no time"),
])
@pytest.mark.parametrize("sql", [
    "SELECT _key FROM t WHERE _created_unix > '{}'",
    "SELECT _key FROM t WHERE _updated_unix = '{}'",
    "SELECT a._key AS k FROM MATCH (a:t) WHERE a._created_unix > '{}'",
])
def test_a_text_a_clock_member_cannot_read_is_refused(sql, text, why):
    db = DB()
    db.put("t/a", '{"_collection":"t"}')
    with pytest.raises(OSError, match=why):
        db.query(sql.format(text))


# One time written or compared on each road, as the 't' of FINER_ROADS.
FINER_ROADS = dict(NO_TIME_ROADS, **{
    "insert": lambda db, t: db.execute(f"INSERT INTO ev (_key, ts) VALUES ('z', '{t}')"),
    "insert_bound": lambda db, t: db.execute("INSERT INTO ev (_key, ts) VALUES ($1, $2)", ["z", t]),
    "put": lambda db, t: db.put("ev/z", doc("z", t)),
    "put_many": lambda db, t: db.put_many([("ev/z", doc("z", t))]),
    "update_set": lambda db, t: db.execute(f"UPDATE ev SET ts = '{t}' WHERE _key = 'a'"),
    "update_set_bound": lambda db, t: db.execute("UPDATE ev SET ts = $1 WHERE _key = 'a'", [t]),
})


@pytest.mark.parametrize("road", FINER_ROADS)
def test_a_fraction_finer_than_a_nanosecond_is_refused_not_cut(tmp_path, road):
    # The tenth digit was cut: '...00.1234567891Z' was held and matched as '...00.123456789Z'.
    db = time_rows("memory", tmp_path, "insert", False)
    with pytest.raises(OSError, match=re.escape('"2024-01-01T00:00:00.1234567891Z" has a fraction of a second '
                                                'beyond nine digits')):
        FINER_ROADS[road](db, "2024-01-01T00:00:00.1234567891Z")
    assert {r["_key"]: r["ts"] for r in rows(db, "SELECT _key, ts, hit FROM ev") if "hit" not in r} == HELD
    FINER_ROADS[road](db, "2024-01-01T00:00:00.123456789Z")  # nine digits are a time


# ---------------------------------------------------------------------------------------------
# NOW()

@pytest.fixture
def stamped(db):
    """ev/old, ev/late (its ts in 2999, written as seconds); u/1 undeclared; all written a little
    before the queries run."""
    db.execute("CREATE TABLE ev (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ, created_at TIMESTAMPTZ)")
    db.execute("INSERT INTO ev (_key, ts) VALUES ('old', '2020-01-01T00:00:00Z')")
    db.execute("INSERT INTO ev (_key, ts) VALUES ('late', 32472144000)")
    db.put("u/1", json.dumps({"_collection": "u", "name": "x"}))
    time.sleep(0.01)
    return db


# Each road: the statement that writes NOW() (or none), the query whose column t shows it, and
# one whose column y is the year the date functions read in what was written.
NOW_ROADS = {
    "select": (None, "SELECT NOW() AS t FROM ev LIMIT 1", None),
    "match_select": (None, "SELECT a._key AS k, NOW() AS t FROM MATCH (a:ev) LIMIT 1", None),
    "match_count": (None, "SELECT COUNT(*) AS c, NOW() AS t FROM MATCH (a:ev)", None),
    "insert": ("INSERT INTO ev (_key, ts) VALUES ('new', NOW())", "SELECT ts AS t FROM ev WHERE _key = 'new'",
               "SELECT YEAR(ts) AS y FROM ev WHERE _key = 'new'"),
    "update": ("UPDATE ev SET ts = NOW() WHERE _key = 'old'", "SELECT ts AS t FROM ev WHERE _key = 'old'", None),
    "default": (None, "SELECT created_at AS t FROM ev WHERE _key = 'old'", None),
    "undeclared": ("UPDATE u SET seen = NOW()", "SELECT seen AS t FROM u", "SELECT YEAR(seen) AS y FROM u"),
    "edge": ("INSERT ('ev/old')-[:saw {at: NOW()}]->('u/1')", "SELECT r.at AS t FROM MATCH (a:ev)-[r:saw]->(b)", None),
}


@pytest.mark.parametrize("road", NOW_ROADS)
def test_now_is_one_time_text_on_every_road(stamped, road):
    write, read, year = NOW_ROADS[road]
    if write:
        assert stamped.execute(write) == 1
    (row,) = rows(stamped, read)
    assert isinstance(row["t"], str) and re.fullmatch(TIME_TEXT, row["t"]), row
    this_year = int(time.strftime("%Y", time.gmtime()))
    assert int(row["t"][:4]) in (this_year - 1, this_year)
    if year:
        assert rows(stamped, year)[0]["y"] == int(row["t"][:4])


@pytest.mark.parametrize("sql, want", [
    ("SELECT _key FROM ev WHERE created_at < NOW()", ["old", "late"]),
    ("SELECT _key FROM ev WHERE ts < NOW()", ["old"]),
    ("SELECT _key FROM ev WHERE ts > NOW()", ["late"]),
    ("SELECT _key FROM u WHERE _created_unix < NOW()", ["1"]),
    ("SELECT _key FROM u WHERE _updated_unix > NOW()", []),
    ("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.created_at < NOW()", ["old", "late"]),
    ("SELECT a._key AS k FROM MATCH (a:ev) WHERE a.ts < NOW()", ["old"]),
    ("SELECT a._key AS k FROM MATCH (a:u) WHERE a._created_unix < NOW()", ["1"]),
])
def test_now_compares_with_a_time_by_its_instant(stamped, sql, want):
    assert keys(stamped.query(sql)) == want


def test_delete_of_rows_written_before_now(stamped):
    assert stamped.execute("DELETE FROM ev WHERE created_at < NOW()") == 2
    assert stamped.query("SELECT _key FROM ev") == []


# NOW() into a JSON column is its time text, a JSON string, the text a TEXT column holds: only
# a quoted text is read there as JSON.
NOW_INTO_JSON = {
    "insert": [("INSERT INTO nj (_key, j, s) VALUES ('a', NOW(), NOW())", None)],
    "insert-rows": [("INSERT INTO nj (_key, j, s) VALUES ('b', '1', 'x'), ('a', NOW(), NOW())", None)],
    "insert-bound": [("INSERT INTO nj (_key, j, s) VALUES ($1, NOW(), NOW())", ["a"])],
    "update": [("INSERT INTO nj (_key, j) VALUES ('a', 1)", None),
               ("UPDATE nj SET j = NOW(), s = NOW() WHERE _key = 'a'", None)],
    "update-bound": [("INSERT INTO nj (_key, j) VALUES ('a', 1)", None),
                     ("UPDATE nj SET j = NOW(), s = NOW() WHERE _key = $1", ["a"])],
}


@pytest.mark.parametrize("open_", ["memory", "path"])
@pytest.mark.parametrize("context", ["alone", "queued", "queued-after-a-schema-statement"])
@pytest.mark.parametrize("road", NOW_INTO_JSON)
def test_now_into_a_json_column_is_its_time_text(tmp_path, road, context, open_):
    path = str(tmp_path / "db")

    def held(db):
        d = json.loads(db.get("nj/a"))
        return d["j"], d["s"]

    with (DB() if open_ == "memory" else DB(path)) as db:
        db.execute("CREATE TABLE nj (_key TEXT PRIMARY KEY, j JSON, s TEXT)")
        if context != "alone":
            db.execute("BEGIN")
        if context == "queued-after-a-schema-statement":
            db.execute("ALTER TABLE nj ADD COLUMN z TEXT")
        for sql, params in NOW_INTO_JSON[road]:
            db.execute(sql) if params is None else db.execute(sql, params)
        if context != "alone":
            db.execute("COMMIT")
        j, s = held(db)
        assert re.fullmatch(TIME_TEXT, j) and re.fullmatch(TIME_TEXT, s), (j, s)
        assert [r["j"] for r in rows(db, "SELECT j FROM nj WHERE _key = 'a'")] == [j]
    if open_ == "path":
        with DB(path) as db:
            assert held(db) == (j, s)


# ---------------------------------------------------------------------------------------------
# CURRENT_TIMESTAMP

@pytest.mark.parametrize("sql", [
    "SELECT _key FROM t WHERE ts < CURRENT_TIMESTAMP",
    "SELECT CURRENT_TIMESTAMP FROM t",
    "SELECT _key FROM t WHERE current_timestamp = 1",
    "SELECT a._key FROM MATCH (a:t) WHERE a.ts < CURRENT_TIMESTAMP",
    "SELECT a.current_timestamp FROM MATCH (a:t)",
    "INSERT INTO t (_key, ts) VALUES ('b', CURRENT_TIMESTAMP)",
    "UPDATE t SET ts = CURRENT_TIMESTAMP",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, s TEXT GENERATED ALWAYS AS (CURRENT_TIMESTAMP))",
    "CREATE TABLE g (_key TEXT PRIMARY KEY, ts TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP)",
    "SELECT _key FROM t WHERE ts < CURRENT_DATE",
])
def test_sql_words_for_the_time_never_read_a_member(db, sql):
    # A member of that name is there to be read by mistake.
    db.put("t/a", json.dumps({"_collection": "t", "ts": 5, "current_timestamp": 1, "CURRENT_TIMESTAMP": 9}))
    with pytest.raises(OSError, match=r"(?i)current_(timestamp|date) is not supported: write NOW\(\)"):
        db.query(sql) if sql.startswith("SELECT") else db.execute(sql)
    assert json.loads(db.get("t/a"))["ts"] == 5


# ---------------------------------------------------------------------------------------------
# Generated columns over a missing member

GEN_WRITES = {
    "insert": lambda db: db.execute("INSERT INTO p (_key) VALUES ('x')"),
    "insert_null": lambda db: db.execute("INSERT INTO p (_key, name) VALUES ('x', NULL)"),
    "put": lambda db: db.put("p/x", json.dumps({"_collection": "p"})),
    "put_many": lambda db: db.put_many([("p/x", json.dumps({"_collection": "p"}))]),
    "update_null": lambda db: (db.execute("INSERT INTO p (_key, name) VALUES ('x', 'ann')"),
                               db.execute("UPDATE p SET name = NULL WHERE _key = 'x'")),
}


@pytest.mark.parametrize("road", ["memory", "reopen", "paged"])
@pytest.mark.parametrize("write", GEN_WRITES)
def test_a_generated_column_over_a_missing_member_has_no_value(tmp_path, write, road):
    def fill(db):
        db.execute("CREATE TABLE p (_key TEXT PRIMARY KEY, name TEXT, up TEXT GENERATED ALWAYS AS (UPPER(name)), "
                   "both TEXT GENERATED ALWAYS AS (CONCAT_WS('-', name, name)), "
                   "named TEXT GENERATED ALWAYS AS (COALESCE(name, 'none')))")
        db.execute("INSERT INTO p (_key, name) VALUES ('y', 'bo')")
        GEN_WRITES[write](db)
    db = open_road(road, tmp_path, fill)
    assert keys(db.query("SELECT _key FROM p WHERE up IS NULL")) == ["x"]
    assert keys(db.query("SELECT _key FROM p WHERE both IS NULL")) == ["x"]
    assert rows(db, "SELECT COUNT(up) AS c FROM p") == [{"c": 1}]
    assert rows(db, "SELECT _key, up, named FROM p ORDER BY _key") == [
        {"_key": "x", "up": None, "named": "none"}, {"_key": "y", "up": "BO", "named": "bo"}]
    if road == "memory":  # a row read back is written back
        (row,) = rows(db, "SELECT * FROM p WHERE _key = 'x'")
        db.put("p/x", json.dumps(row))
