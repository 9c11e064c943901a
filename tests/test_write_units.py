"""A write that raises leaves nothing: every store call and statement is one unit. Refused at
its first, middle or last item, over the log's record limit, or with the log's write failing,
inside and outside BEGIN/COMMIT and a bulk scope, on DB() and DB(path), every read and a
reopen show the state before the call; a write that succeeds afterwards is not refused for
the earlier failure."""
import json
import os
import subprocess
import sys
import textwrap

import pytest
from quendal import DB

SLUGS = ["p/a", "p/b", "p/c", "p/x", "p/y"]
BIG = "x" * (33 << 20)  # two of these in one row are over the log's record limit


def state(db):
    """What every read shows: the nodes with their texts, the edges, the counts, a table's
    rows and a view's rows."""
    slugs = sorted(db.all_slugs())
    return {
        "nodes": [(s, db.get(s)) for s in slugs],
        "edges": sorted(str(e) for s in set(slugs) | set(SLUGS) for e in db.edges_from(s)),
        "counts": (db.node_count(), db.edge_count()),
        "t": sorted(h.payload for h in db.query("SELECT _key, n FROM t")),
        "v": sorted(h.payload for h in db.query("SELECT * FROM v")),
    }


def fill(db):
    for s in ("p/a", "p/b", "p/c"):
        db.put(s, json.dumps({"_collection": "p", "s": s}))
    db.link("p/a", "p/b", "k")
    db.link("p/a", "p/c", "k")
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, pad TEXT, pad2 TEXT, e VECTOR)")
    db.execute("INSERT INTO t (_key, n, pad) VALUES ('k0', 0, 'a'), ('k1', 1, 'b'), ('k2', 7, 'c')")
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n, pad AS p1, pad AS p2 FROM t WHERE n >= 5")


def three(bad, good, at):
    """Three items, the refused one at position `at`."""
    items = [good(i) for i in range(3)]
    items[at] = bad
    return items


def put_pair(i):
    return (f"p/n{i}", json.dumps({"_collection": "p", "i": i}))


def row(i):
    return f"('r{i}', {i}, 'x')"


# Each road: (name, call(db, at)) where the item at `at` is refused.
REFUSED = {
    "put_many": lambda db, at: db.put_many(three(("p/bad", "[1]"), put_pair, at)),
    "link_many": lambda db, at: db.link_many(three(("p/a", "", "k"), lambda i: ("p/a", f"p/n{i}", "k"), at)),
    "insert_rows": lambda db, at: db.execute(
        "INSERT INTO t (_key, n, pad) VALUES " + ", ".join(three("('bad', 'not a number', 'x')", row, at))),
    "edge_delete": lambda db, at: db.execute(
        "DELETE " + ", ".join(three("('')-[:k]->('p/c')", lambda i: "('p/a')-[:k]->('p/b')", at))),
    "edge_insert": lambda db, at: db.execute(
        "INSERT " + ", ".join(three("('')-[:m3 {_key: 'q'}]->('p/a')",
                                    lambda i: f"('p/b')-[:m3 {{_key: 'z{i}'}}]->('p/c')", at))),
    "bulk_put_many": lambda db, at: bulk(db, lambda: REFUSED["put_many"](db, at)),
}


def bulk(db, call):
    db.begin_bulk()
    try:
        call()
    finally:
        db.end_bulk()


def commit(db, statements):
    db.execute("BEGIN")
    for s in statements:
        db.execute(s)
    db.execute("COMMIT")


def commit_refused(db, at):
    commit(db, three("INSERT INTO t (_key, n) VALUES ('bad', 'text')",
                     lambda i: f"INSERT INTO t (_key, n) VALUES ('c{i}', {i})", at))


REFUSED["commit"] = commit_refused


def open_db(open_, tmp_path):
    return DB() if open_ == "memory" else DB(str(tmp_path / "db"))


@pytest.mark.parametrize("open_", ["memory", "path"])
@pytest.mark.parametrize("at", [0, 1, 2])
@pytest.mark.parametrize("road", sorted(REFUSED))
def test_a_call_refused_at_any_item_changes_nothing(tmp_path, open_, at, road):
    db = open_db(open_, tmp_path)
    fill(db)
    before = state(db)
    with pytest.raises(Exception):
        REFUSED[road](db, at)
    assert state(db) == before
    if open_ == "path":
        db.close()
        with DB(str(tmp_path / "db")) as again:
            assert state(again) == before


@pytest.mark.parametrize("open_", ["memory", "path"])
@pytest.mark.parametrize("at", [0, 1, 2])
def test_an_update_refused_at_any_row_changes_nothing(tmp_path, open_, at):
    # The row at `at` holds a vector, which a null may not overwrite: the rows before it were
    # already rewritten when it is refused.
    db = open_db(open_, tmp_path)
    fill(db)
    db.put_vector(f"t/k{at}", "e", [1.0])
    before = state(db)
    with pytest.raises(OSError):
        db.execute("UPDATE t SET n = 7, e = NULL")
    assert state(db) == before
    if open_ == "path":
        db.close()
        with DB(str(tmp_path / "db")) as again:
            assert state(again) == before


@pytest.mark.parametrize("then", ["compact", "reopen"])
def test_the_payload_bytes_a_refused_call_wrote_are_given_back(tmp_path, then):
    # No node reaches the text the stored pair wrote before the refused one: it counts dead,
    # and a compact() or the next open leaves payloads.bin no larger than before the call.
    d = str(tmp_path / "db")
    payloads = os.path.join(d, "payloads.bin")
    db = DB(d)
    fill(db)
    db.compact()
    size = os.path.getsize(payloads)
    with pytest.raises(OSError, match="payload must be a JSON object"):
        db.put_many([("p/n0", json.dumps({"_collection": "p", "pad": "x" * (1 << 20)})), ("p/bad", "[1]")])
    if then == "compact":
        db.compact()
        assert os.path.getsize(payloads) <= size
    db.close()
    with DB(d) as again:
        assert os.path.getsize(payloads) <= size
        assert again.get("p/n0") is None


def test_the_issue_edge_statements_are_refused_whole(tmp_path):
    d = str(tmp_path / "db")
    with DB(d) as db:
        fill(db)
        before = state(db)
        with pytest.raises(Exception, match="slug"):
            db.execute("DELETE ('p/a')-[:k]->('p/b'), ('')-[:k]->('p/c')")
        with pytest.raises(Exception):
            db.execute("INSERT ('p/b')-[:m3 {_key: 'z'}]->('p/a'), ('p/b')-[:m3 {_key: 'z'}]->('p/c')")
        assert state(db) == before
    with DB(d) as db:
        assert state(db) == before


# Writes that meet a row over the log's record limit; on DB() there is no log and they succeed.
OVERSIZED = {
    "insert_rows": f"INSERT INTO t (_key, n, pad, pad2) VALUES ('r0', 0, 'x', 'x'), ('r1', 1, '{BIG}', '{BIG}'), ('r2', 2, 'y', 'y')",
    "update": f"UPDATE t SET pad2 = '{BIG}'",
    "refresh_view": "REFRESH MATERIALIZED VIEW v",
    "create_view": "CREATE MATERIALIZED VIEW w AS SELECT _key AS id, pad AS p1, pad AS p2 FROM t",
    "add_generated_column": "ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (UPPER(pad))",
}


@pytest.mark.parametrize("in_commit", [False, True])
@pytest.mark.parametrize("road", sorted(OVERSIZED))
def test_a_row_over_the_log_record_limit_undoes_the_whole_statement(tmp_path, road, in_commit):
    d = str(tmp_path / "db")
    db = DB(d)
    fill(db)
    # k1 holds one big text: a second beside it makes a record over the limit; the view's
    # rows and the edges of a row it keeps are there to be lost.
    db.execute(f"UPDATE t SET pad = '{BIG}' WHERE _key = 'k1'")
    db.execute("REFRESH MATERIALIZED VIEW v")
    db.execute("UPDATE t SET n = 6 WHERE _key = 'k1'")
    (v_row,) = [json.loads(h.payload) for h in db.query("SELECT id FROM v")]
    db.link(f"v/{v_row['id']}", "p/a", "k")
    before = state(db)
    with pytest.raises(Exception, match="over the log's limit"):
        commit(db, [OVERSIZED[road]]) if in_commit else db.execute(OVERSIZED[road])
    assert state(db) == before
    db.close()
    with DB(d) as again:
        assert state(again) == before


def test_the_same_statements_fill_every_row_in_memory():
    db = DB()
    fill(db)
    db.execute(f"UPDATE t SET pad = '{BIG}' WHERE _key = 'k1'")
    assert db.execute(OVERSIZED["add_generated_column"]) == 3
    assert len(db.query("SELECT g FROM t WHERE g IS NOT NULL")) == 3


# A child with the log's writes failing (RLIMIT_FSIZE, SIGXFSZ ignored) runs one road, then
# lifts the limit, and prints what it saw as JSON.
LOG_FAILS = textwrap.dedent('''
    import json, os, resource, signal, sys
    from quendal import DB
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    road, path = sys.argv[1:]
    pad = "p" * 2000
    db = DB(path)
    db.put("p/a", json.dumps({"_collection": "p"}))
    db.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, pad TEXT)")
    db.compact()
    def seen():
        return [db.node_count(), db.edge_count(), len(db.query("SELECT _key FROM t"))]
    before = seen()
    size = lambda: os.path.getsize(os.path.join(path, "wal.log"))
    limit = size() + 20000
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    calls = {
        "put_many": lambda: db.put_many([("p/m%d" % i, json.dumps({"pad": pad})) for i in range(400)]),
        "link_many": lambda: db.link_many([("p/a", "p/m%d" % i, "k" * 100) for i in range(400)]),
        "insert_rows": lambda: db.execute("INSERT INTO t (_key, n, pad) VALUES " +
                                          ", ".join("('r%d', %d, '%s')" % (i, i, pad) for i in range(400))),
        "bulk_put": lambda: bulk(lambda: db.put("p/big", json.dumps({"pad": "q" * 40000}))),
        "bulk_link": lambda: bulk(lambda: db.link("p/a", "p/b", "e" * 40000)),
        "commit": lambda: commit(["INSERT INTO t (_key, n, pad) VALUES ('c%d', %d, '%s')" % (i, i, pad)
                                  for i in range(20)]),
    }
    def bulk(call):
        db.begin_bulk()
        try:
            call()
        finally:
            try:
                db.end_bulk()
            except BaseException:
                pass
    def commit(statements):
        db.execute("BEGIN")
        for s in statements:
            db.execute(s)
        db.execute("COMMIT")
    out = {"before": before}
    try:
        calls[road]()
        out["raised"] = None
    except BaseException as e:
        out["raised"] = str(e)
    out["after"] = seen()
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    db.compact()
    out["compacted"] = seen()
    # Once the condition has passed, the same write is taken, once.
    try:
        calls[road]()
        out["retried"] = seen()
    except BaseException as e:
        out["retried"] = str(e)
    db.close()
    db = DB(path)
    out["reopened"] = seen()
    print(json.dumps(out))
    sys.stdout.flush()
    os._exit(0)
''')

# What the road adds when it is taken: (nodes, edges, table rows).
ADDS = {
    "put_many": [400, 0, 0],
    "link_many": [0, 400, 0],
    "insert_rows": [400, 0, 400],
    "bulk_put": [1, 0, 0],
    "bulk_link": [0, 1, 0],
    "commit": [20, 0, 20],
}


@pytest.mark.parametrize("road", sorted(ADDS))
def test_a_failed_log_write_leaves_nothing_and_later_writes_are_taken(tmp_path, road):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", LOG_FAILS, road, str(tmp_path / "db")], capture_output=True,
                       text=True, env=env, timeout=300)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert out["raised"] and "File too large" in out["raised"], out
    # The failure names the file it could not write.
    assert "wal.log" in out["raised"], out["raised"]
    assert out["after"] == out["before"] and out["compacted"] == out["before"], out
    taken = [b + a for b, a in zip(out["before"], ADDS[road])]
    assert out["retried"] == taken and out["reopened"] == taken, out


CLOSE_FAILS = textwrap.dedent('''
    import json, os, resource, signal, sys
    from quendal import DB
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path = sys.argv[1]
    db = DB(path)
    db.put("p/0", "{}")
    db.compact()
    db.put_many([("p/%d" % i, json.dumps({"pad": "z" * 10000})) for i in range(1, 100)])
    limit = os.path.getsize(os.path.join(path, "payloads.bin")) + 4096
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    try:
        db.close()
        print("closed")
    except BaseException as e:
        print(type(e).__name__, e)
    sys.stdout.flush()
    os._exit(0)
''')


def test_a_close_whose_checkpoint_cannot_write_names_the_file_and_its_error(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", CLOSE_FAILS, str(tmp_path / "db")], capture_output=True, text=True,
                       env=env, timeout=120)
    assert p.returncode == 0, p.stderr
    assert "out of memory" not in p.stdout
    assert "File too large" in p.stdout and "payloads.bin" in p.stdout, p.stdout
