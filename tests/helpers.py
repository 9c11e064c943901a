"""Plain helpers shared by the test modules: reading rows back, building small graphs, opening
one database on each road, and running a child under strace."""
import json
import os

from quendal import DB


def rows(db, sql, params=None):
    """The parsed payloads of a query's hits, in order; `params` binds $1, $2, ..."""
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [json.loads(h.payload) for h in hits]


def hits_on_road(db, road, sql):
    """The hits of `sql` on a read road: "query", "prepared" (prepare + query_prepared), or
    "view" (a materialized view of it, read whole)."""
    if road == "query":
        return db.query(sql)
    if road == "prepared":
        return db.query_prepared(db.prepare(sql), [])
    db.execute("CREATE MATERIALIZED VIEW v AS " + sql)
    return db.query("SELECT * FROM v")


def show_rows(db, sql):
    """The parsed payloads of a SHOW statement's hits, in order."""
    return [json.loads(h.payload) for h in db.show(sql)]


def put_doc(db, collection, key, **fields):
    """Stores a document of `collection` under its key, with `fields` as its other members."""
    db.put(f"{collection}/{key}", json.dumps({"_collection": collection, "_key": key, **fields}))


def load_graph(db, nodes, edges):
    """Stores `nodes`, (slug, document) pairs with the document as a dict or as its text, one
    put each in order; then links `edges` in order: (from, to, type) with link, (from, to,
    type, attributes) with link_meta."""
    for slug, doc in nodes:
        db.put(slug, doc if isinstance(doc, str) else json.dumps(doc))
    for edge in edges:
        if len(edge) == 3:
            db.link(*edge)
        else:
            src, dst, typ, attrs = edge
            db.link_meta(src, dst, typ, json.dumps(attrs))


# Every road open_road takes.
OPENS = ["memory", "live", "reopen", "path", "paged", "read_only"]


def open_road(road, tmp_path, fill):
    """A database on `road` holding what `fill(db)` writes: in memory, written to a directory
    and still open ("live"), or written to a directory, checkpointed whole (on "reopen" left in
    the log to replay), and opened again as the road says."""
    if road == "memory":
        db = DB()
        fill(db)
        return db
    d = str(tmp_path / "db")
    if road == "live":
        db = DB(d)
        fill(db)
        return db
    with DB(d) as db:
        fill(db)
        if road != "reopen":
            db.compact()
    opener = {"path": DB, "reopen": DB, "paged": DB.open_paged, "read_only": DB.open_read_only}[road]
    return opener(d)


def under_strace(strace_options, code, *args, timeout=120):
    """Runs the Python source `code` with `args` in a child under strace with `strace_options`
    (a path filter and a fault to inject, say), and returns the finished process (stdout and
    stderr as text). Skips the test where strace is missing or may not trace (no ptrace)."""
    import os
    import shutil
    import subprocess
    import sys

    import pytest

    if shutil.which("strace") is None:
        pytest.skip("strace is not installed (make test-deps installs it)")
    if subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode != 0:
        pytest.skip("strace may not trace here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, *strace_options, sys.executable, "-c", code,
                           *map(str, args)], capture_output=True, text=True, env=env, timeout=timeout)


def open_child(report):
    """A child for under_strace: opens the directory argv[1] as argv[2] says (DB, or the name
    of an open: open_paged, open_read_only) and prints "refused: <error>", or "opened:" and
    what the Python expression `report` gives of the open `db`."""
    return f"""
import json, sys, quendal
path, how = sys.argv[1], sys.argv[2]
try:
    db = quendal.DB(path) if how == "DB" else getattr(quendal.DB, how)(path)
except OSError as e:
    print("refused:", e)
else:
    print("opened:", {report})
"""


# Prints the sorted slugs as JSON.
OPEN_AND_LIST = open_child("json.dumps(sorted(db.all_slugs()))")


def open_name(opener):
    """How OPEN_AND_LIST names `opener`."""
    from quendal import DB

    return "DB" if opener is DB else opener.__name__


def calls_made(paths, calls, code, *args):
    """How many of the system calls `calls` (strace's names or classes) on `paths` the child
    running `code` with `args` makes: the calls a fault sweep injects its fault at, one by one."""
    import os
    import tempfile

    with tempfile.TemporaryDirectory() as out:
        trace = os.path.join(out, "trace")
        filters = [f"-P{p}" for p in paths]
        under_strace([*filters, "-o", trace, "-e", f"trace={calls}"], code, *args)
        with open(trace) as f:
            return sum(1 for line in f if "resumed>" not in line)


def directory_bytes(d):
    """Every file of directory `d` by name, with its bytes."""
    import os

    return {name: (d / name).read_bytes() for name in sorted(os.listdir(d))}


def bulk_put(db, slug, payload):
    """put() of one payload inside a bulk scope."""
    db.begin_bulk()
    try:
        db.put(slug, payload)
    finally:
        db.end_bulk()


def node_id(slug):
    """The node id of a slug: the SeaHash of its UTF-8 bytes (tests/data/seahash.json)."""
    mask = (1 << 64) - 1

    def diffuse(x):
        x = (x * 0x6EED0E9DA4D94A4F) & mask
        x ^= (x >> 32) >> (x >> 60)
        return (x * 0x6EED0E9DA4D94A4F) & mask

    data = slug.encode()
    lanes = [0x16F11FE89B0D677C, 0xB480A793D8E6C86C, 0x6FE2E5AAF078EBC9, 0x14F994A4C5259381]
    for k in range(0, len(data), 8):
        word = int.from_bytes(data[k:k + 8], "little")
        lanes[(k // 8) % 4] = diffuse(lanes[(k // 8) % 4] ^ word)
    return diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ len(data))


def in_neighbour_order(edges, end=lambda e: e[1]):
    """`edges` as a walk meets them from one node: by the node id of the other end (`end`),
    edges to one neighbour in the order they were added."""
    return sorted(edges, key=lambda e: node_id(end(e)))


def kind_order(v):
    """The sort key of a scalar in ORDER BY's order of kinds, which MIN and MAX follow:
    booleans, then numbers, then texts."""
    if isinstance(v, bool):
        return (0, v)
    return (1, v) if isinstance(v, (int, float)) else (2, v)


OPEN_AGAIN = "open the database again in this process"


def in_child(work):
    """Runs `work` in a child of os.fork(); returns its exit code (its own bits for what failed)."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            code = work()
        except BaseException:
            code = 99
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def refused_in_child(db):
    """0 when every call on `db` is refused with the words saying to open again, else which one was not."""
    calls = [lambda: db.put("a/child", '{"_collection":"a","v":"child"}'), lambda: db.get("a/1"),
             lambda: db.query("SELECT * FROM a"), lambda: db.execute("INSERT INTO a (_key, v) VALUES ('c', 1)"),
             lambda: db.compact(), lambda: db.node_count(), lambda: db.link("a/1", "a/2", "t"),
             lambda: db.begin_bulk(), lambda: db.edges_from("a/1")]
    for i, call in enumerate(calls, start=1):
        try:
            call()
        except OSError as e:
            if OPEN_AGAIN not in str(e):
                return i
        else:
            return i
    return 0


def refused_and_closed_in_child(db):
    """In a child of os.fork(): refused_in_child(db), then db.close(); the child's exit code."""
    def work():
        bad = refused_in_child(db)
        db.close()
        return bad
    return in_child(work)


def db_dump(db, slugs=(), vectors=(), times=True):
    """Everything a write may change, to compare whole: every node's payload, every edge with
    its attributes (from the stored nodes and the ends named in `slugs`, which may hold edges
    without a node), the vectors named in `vectors` ((slug, field) pairs), SHOW TABLES and the
    declared schema of every table it lists. Without `times` the payloads are parsed and lose
    their write times, to compare with another database."""
    stored = sorted(db.all_slugs())

    def payload(slug):
        text = db.get(slug)
        if times:
            return text
        doc = json.loads(text)
        doc.pop("_created_unix", None)
        doc.pop("_updated_unix", None)
        return doc

    ends = sorted(set(stored) | set(slugs))
    tables = show_rows(db, "SHOW TABLES")
    return {
        "nodes": {s: payload(s) for s in stored},
        "edges": sorted(((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in ends for e in db.edges_from(s)),
                        key=repr),
        "edges_in": sorted(((e.from_slug, e.to_slug, e.edge_type, e.meta_json) for s in ends for e in db.edges_to(s)),
                           key=repr),
        "vectors": {f"{s}:{f}": db.get_vector(s, f) for s, f in vectors},
        "counts": (db.node_count(), db.edge_count()),
        "tables": tables,
        "ddl": {t["name"]: db.schema_ddl(t["name"]) for t in tables},
    }
