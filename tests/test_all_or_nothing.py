"""All or nothing over every write road: a call or statement that raises leaves the database as
it was before it, in memory and after a reopen.

Each case injects one fault into one write: an item the write refuses, at its first, middle or
last position, or an item whose log record is over the log's limit of 64 MiB (on a directory
only). The write runs alone, inside BEGIN ... COMMIT (a statement fails the COMMIT, or is refused
when it is queued where no stored row decides; a store call is refused there) or inside a bulk
scope (store calls), on DB() and DB(path); the whole database is dumped before it and compared
after it raises, and after a reopen."""
import functools
import json

import pytest

from helpers import db_dump
from quendal import DB

ENDS = ["t/a", "t/b", "t/c", "t/d", "t/e", "t/f", "t/z", "u/a", "u/b", "u/c"]
VECTORS = [("t/a", "emb"), ("t/b", "emb"), ("t/d", "emb")]
POSITIONS = ["first", "middle", "last"]

# A statement a COMMIT refuses when it runs it: no table is so named.
BAD = "DROP TABLE nowhere"
# A schema statement queued before a statement: the checks that read the declarations then
# wait for COMMIT, which refuses the statement there.
SCHEMA = "CREATE TABLE zz (n INTEGER)"


@functools.cache
def big():
    """A text whose record is over the log's limit of 64 MiB."""
    return "x" * ((64 << 20) + 1024)


@functools.cache
def near():
    """A text 16 KiB short of the log's limit: a row holding it and 24 KiB more is over it."""
    return "y" * ((64 << 20) - (16 << 10))


TAIL = "w" * (8 << 10)


@functools.cache
def heavy_doc():
    return doc(n=3, s=TAIL, pad=near())


@functools.cache
def big_doc():
    return doc(s=big())


def heavy_row(db):
    """t/c just under the log's limit, with an 8 KiB text in s: three copies of s take it over."""
    db.put("t/c", heavy_doc())


def doc(**fields):
    return json.dumps({"_collection": "t", **fields})


def fill(db, on_disk):
    if on_disk:
        # What the sweep checks needs no force to the disk; tens of MiB forced cost seconds.
        db.execute("SET WAL_SYNC = os")
    db.execute("CREATE TABLE t (n INTEGER, s TEXT)")
    db.execute("INSERT INTO t (_key, n, s) VALUES ('a', 1, 'p'), ('b', 2, 'q'), ('c', 3, 'r')")
    db.execute("CREATE INDEX t_n ON t USING btree (n)")
    db.execute("CREATE TABLE j (n JSON)")
    db.execute("INSERT INTO j (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    for i, k in enumerate("abc"):
        db.put(f"u/{k}", json.dumps({"_collection": "u", "n": i}))
    db.execute("INSERT ('t/a')-[:k {w: 0}]->('t/b'), ('t/a')-[:k {w: 1}]->('t/c'), ('t/b')-[:k]->('t/c')")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n, s FROM t")
    db.put_vector("t/a", "emb", [1.0, 2.0])


def dump(db):
    """The whole database, and what its indexes answer and which of them the plans use."""
    whole = db_dump(db, ENDS, VECTORS)
    whole["by_n"] = {n: sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE n = {n}")) for n in range(1, 13)}
    whole["plans"] = {f: [h.payload for h in db.explain(f"SELECT * FROM t WHERE {f} = 2")] for f in ("n", "s")}
    return whole


def at(position, bad, good):
    """Three items: `good(i)` each, with `bad` in `position`."""
    return [bad if i == POSITIONS.index(position) else good(i) for i in range(3)]


def rows_sql(items):
    return "INSERT INTO t (_key, n, s) VALUES " + ", ".join(items)


def bound_rows(items):
    """A multi-row INSERT binding every value: items are (key, n, s)."""
    marks = ", ".join(f"(${3 * i + 1}, ${3 * i + 2}, ${3 * i + 3})" for i in range(len(items)))
    return "INSERT INTO t (_key, n, s) VALUES " + marks, [v for item in items for v in item]


# A view whose row of t/c is over the log's limit once heavy_row has written it.
WIDE_VIEW = "CREATE MATERIALIZED VIEW w AS SELECT _key AS id, pad AS p, s AS s1, s AS s2, s AS s3 FROM t"


# ---------------------------------------------------------------- the roads

class Case:
    """One write with one fault. `call(db)` is a store call; `sql` is a statement (text, params)
    that raises alone and inside a transaction; `queue` is a transaction's list of statements that
    only its COMMIT refuses. `early`: the statement is refused when it is queued, by the checks
    that read the declarations ("declarations": after SCHEMA at COMMIT instead) or by those that
    read nothing stored ("always"). `prep(db)` sets up what the fault needs, before the dump."""

    def __init__(self, road, fault, call=None, sql=None, queue=None, prep=None, early=None):
        self.road, self.fault, self.call, self.sql, self.queue, self.prep = road, fault, call, sql, queue, prep
        self.early = early


def store_cases():
    yield Case("put", "refused", call=lambda db: db.put("t/d", doc(n="old")))
    yield Case("put", "oversized", call=lambda db: db.put("t/d", big_doc()))
    for p in POSITIONS:
        yield Case("put_many", f"refused-{p}", call=lambda db, p=p: db.put_many(
            at(p, ("t/e", doc(n="old")), lambda i: (f"t/{'def'[i]}", doc(n=10 + i)))))
    yield Case("put_many", "oversized-last", call=lambda db: db.put_many(
        at("last", ("t/f", big_doc()), lambda i: (f"t/{'def'[i]}", doc(n=10 + i)))))
    yield Case("put_vector", "refused", call=lambda db: db.put_vector("t/b", "emb", [1.0, 2.0, 3.0]))
    yield Case("remove", "refused", call=lambda db: db.remove(""))
    yield Case("link", "refused", call=lambda db: db.link("t/a", "", "k"))
    yield Case("link_meta", "refused", call=lambda db: db.link_meta("t/a", "t/b", "k", "[1]"))
    yield Case("link_meta", "oversized", call=lambda db: db.link_meta("t/a", "t/b", "k", json.dumps({"s": big()})))
    for p in POSITIONS:
        yield Case("link_many", f"refused-{p}", call=lambda db, p=p: db.link_many(
            at(p, ("t/a", "", "k"), lambda i: ("t/c", f"t/{'abc'[i]}", "m"))))
    yield Case("unlink", "refused", call=lambda db: db.unlink("", "t/b", "k"))
    yield Case("unlink_where", "refused", call=lambda db: db.unlink_where("t/a", "t/b", "k", "[1]"))
    yield Case("update_edge", "refused", call=lambda db: db.update_edge("t/a", "t/b", "k", "{}", '{"_key": 5}'))
    yield Case("update_edge", "oversized", call=lambda db: db.update_edge(
        "t/a", "t/b", "k", "{}", json.dumps({"s": big()})))


def statement_cases():
    good_row = lambda i: f"('{'def'[i]}', {10 + i}, 'x')"
    for p in POSITIONS:
        yield Case("insert-literal", f"refused-{p}", sql=(rows_sql(at(p, "('z', 'old', 'x')", good_row)), None),
                   early="declarations")
        yield Case("insert-bound", f"refused-{p}",
                   sql=bound_rows(at(p, ("z", "old", "x"), lambda i: ("def"[i], 10 + i, "x"))), early="declarations")
    yield Case("insert-literal", "oversized-last", sql=lambda: (rows_sql(at("last", f"('f', 12, '{big()}')", good_row)), None))
    yield Case("insert-bound", "oversized-last",
               sql=lambda: bound_rows(at("last", ("f", 12, big()), lambda i: ("def"[i], 10 + i, "x"))))
    yield Case("insert-one", "refused", sql=("INSERT INTO t (_key, n) VALUES ('d', 'old')", None), early="declarations")
    yield Case("update", "refused-first", sql=("UPDATE t SET n = 'old'", None), early="declarations")
    yield Case("update", "oversized-last", sql=("UPDATE t SET s = $1", [TAIL * 3]), prep=heavy_row)
    for p in POSITIONS:
        yield Case("edge-insert", f"refused-{p}", sql=(
            "INSERT " + ", ".join(at(p, "('t/a')-[:m]->('')", lambda i: f"('t/c')-[:m {{w: {i}}}]->('t/{'abc'[i]}')")),
            None), early="always")
        yield Case("edge-delete", f"refused-{p}", sql=(
            "DELETE " + ", ".join(at(p, "('')-[:k]->('t/c')",
                                     lambda i: ["('t/a')-[:k]->('t/b')", "('t/a')-[:k]->('t/c')",
                                                "('t/b')-[:k]->('t/c')"][i])), None), early="always")
    yield Case("edge-insert", "refused-keyed-last", sql=(
        "INSERT ('t/b')-[:m3 {_key: 'z'}]->('t/a'), ('t/b')-[:m3 {_key: 'z'}]->('t/c')", None), early="always")
    yield Case("edge-insert", "oversized-last", sql=lambda: (
        "INSERT ('t/c')-[:m]->('t/a'), ('t/c')-[:m]->('t/b'), ('t/c')-[:m {s: $1}]->('t/c')", [big()]))
    yield Case("edge-update", "refused", sql=("UPDATE ('')-[:k]->('t/b') SET w = 5", None), early="always")
    yield Case("edge-update", "oversized", sql=lambda: ("UPDATE ('t/a')-[:k]->('t/c') SET s = $1", [big()]))
    yield Case("match-insert", "oversized-first", sql=lambda: ("MATCH (a:t) INSERT (a)-[:m {s: $1}]->('t/b')", [big()]))
    for p in POSITIONS:
        yield Case("create-table", f"refused-{p}", sql=("CREATE TABLE u (n INTEGER)", None),
                   prep=lambda db, p=p: db.put(f"u/{'abc'[POSITIONS.index(p)]}", '{"_collection":"u","n":"x"}'))
        yield Case("alter-type", f"refused-{p}", sql=("ALTER TABLE j ALTER COLUMN n TYPE INTEGER", None),
                   prep=lambda db, p=p: db.execute("""UPDATE j SET n = '"x"' WHERE _key = $1""", ["abc"[POSITIONS.index(p)]]))
    yield Case("alter-add-generated", "oversized-last",
               sql=("ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (s || s || s) STORED", None),
               prep=heavy_row)
    yield Case("drop-table", "refused", sql=("DROP TABLE t", None))
    yield Case("drop-index", "refused", sql=("DROP INDEX ON t USING btree (zz)", None), early="declarations")
    yield Case("create-index", "refused", sql=("CREATE INDEX t_n ON t USING btree (s)", None), early="declarations")
    yield Case("create-view", "oversized-last",
               sql=(WIDE_VIEW, None), prep=heavy_row)

    def stale_view(db):
        db.execute(WIDE_VIEW)
        heavy_row(db)
    yield Case("refresh-view", "oversized-last", sql=("REFRESH MATERIALIZED VIEW w", None), prep=stale_view)


# Statements a transaction holds before, between or after the one its COMMIT refuses: each
# road's write must be undone with it.
QUEUED = {
    "insert-literal": "INSERT INTO t (_key, n) VALUES ('d', 4), ('e', 5)",
    "update": "UPDATE t SET n = 9, s = 'w' WHERE n >= 2",
    "delete": "DELETE FROM t WHERE n >= 2",
    "match-insert": "MATCH (a:t) INSERT (a)-[:m {w: 1}]->('t/b')",
    "edge-insert": "INSERT ('t/c')-[:m {w: 2}]->('t/a')",
    "edge-update": "UPDATE ('t/a')-[:k]->('t/b') SET w = 5",
    "edge-delete": "DELETE ('t/a')-[:k]->('t/b')",
    "create-table": "CREATE TABLE u (n INTEGER)",
    "alter-table": "ALTER TABLE t ADD COLUMN g TEXT",
    "drop-table": "DROP TABLE u",
    "create-index": "CREATE INDEX t_s ON t USING btree (s)",
    "drop-index": "DROP INDEX ON t USING btree (n)",
    "reindex": "REINDEX ON t USING btree (n)",
    "rename-table": "ALTER TABLE j RENAME TO k",
    "rename-column": "ALTER TABLE j RENAME COLUMN n TO m",
    "create-view": "CREATE MATERIALIZED VIEW w AS SELECT _key AS id, n FROM t WHERE n >= 2",
    "refresh-view": "REFRESH MATERIALIZED VIEW v",
    "drop-view": "DROP TABLE v",
}


def queued_cases():
    for road, sql in QUEUED.items():
        for p in POSITIONS:
            queue = [sql, "INSERT INTO t (_key, n) VALUES ('f', 6)"]
            queue.insert(POSITIONS.index(p), BAD)
            # The refresh has rows to change only once t has.
            prep = (lambda db: db.execute("UPDATE t SET n = 7 WHERE _key = 'b'")) if road == "refresh-view" else None
            yield Case(road, f"refused-statement-{p}", queue=queue, prep=prep)


# ---------------------------------------------------------------- what fails today

# The cases that fail today, by id, with their fault (marked strict xfail): none since every
# write road runs as one unit.
FAILING = {}


def params():
    out = []
    for case in list(store_cases()) + list(statement_cases()) + list(queued_cases()):
        contexts = (["alone", "bulk", "transaction"] if case.call else ["alone", "transaction"] if case.sql
                    else ["transaction"])
        if case.early == "declarations":
            contexts.append("transaction-after-schema")
        if case.fault in ("oversized", "oversized-first"):
            # Nothing comes before the one record over the limit: the refused items cover the
            # other contexts, and each such record costs a write of 64 MiB.
            contexts = ["alone"]
        elif "oversized" in case.fault and case.call:
            # A store call inside a transaction is refused before it reads its item.
            contexts.remove("transaction")
        opens = ["path"] if "oversized" in case.fault else ["memory", "path"]
        for context in contexts:
            for road in opens:
                cid = f"{case.road}-{case.fault}-{context}-{road}"
                marks = [pytest.mark.xfail(strict=True, reason=FAILING[cid])] if cid in FAILING else []
                out.append(pytest.param(case, context, road, id=cid, marks=marks))
    assert set(FAILING) <= {p.id for p in out}, set(FAILING) - {p.id for p in out}
    return out


def run(db, sql):
    """execute() of a statement: its text, or (text, params) or a function giving them."""
    if isinstance(sql, str):
        return db.execute(sql)
    text, args = sql() if callable(sql) else sql
    return db.execute(text) if args is None else db.execute(text, args)


def attempt(db, case, context):
    """Runs the faulty write in `context`; it must raise."""
    if context.startswith("transaction"):
        db.execute("BEGIN")
        if not case.queue:
            run(db, "DELETE FROM t WHERE _key = 'a'")
        if context == "transaction-after-schema":
            run(db, SCHEMA)
        if case.call:
            # Refused while the transaction is open; the ROLLBACK drops the DELETE.
            with pytest.raises(OSError, match="inside a transaction is not supported"):
                case.call(db)
            db.execute("ROLLBACK")
            return
        if case.early == "always" or (case.early and context == "transaction"):
            # Refused at the call; the transaction keeps what was queued before it.
            with pytest.raises(OSError):
                run(db, case.sql)
            db.execute("ROLLBACK")
            return
        for sql in case.queue or [case.sql]:
            assert run(db, sql) is None
        with pytest.raises(OSError):
            db.execute("COMMIT")
        return
    with pytest.raises(OSError):
        case.call(db) if case.call else run(db, case.sql)


@pytest.mark.parametrize("case, context, road", params())
def test_a_write_that_raises_leaves_the_database_as_before(tmp_path, case, context, road):
    path = str(tmp_path / "db")
    db = DB() if road == "memory" else DB(path)
    try:
        fill(db, road == "path")
        if case.prep:
            case.prep(db)
        if context == "bulk":
            db.begin_bulk()
        before = dump(db)
        attempt(db, case, context)
        assert dump(db) == before
        if context == "bulk":
            db.end_bulk()
            assert dump(db) == before
    finally:
        db.close()
    if road == "path":
        with DB(path) as again:
            assert dump(again) == before
