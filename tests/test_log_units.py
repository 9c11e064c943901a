"""A call's log frames are one unit: a crash at any write of the log while a call runs, or any
of those writes failing (EIO, ENOSPC) and a crash after it, leaves a directory whose every open
holds all of the call or none of it.

Each store call and statement runs alone, inside a bulk scope and (statements) inside BEGIN ...
COMMIT with a second statement, on a fresh log (header only: the first write zero-fills the
room ahead) and on a grown one (frames, and room ahead already made). A child process runs them
with tests/log_faults.c preloaded, which hands every write of wal.log to a hook here: one run
copies the directory before each write (what a kill -9 there leaves) and once more after the
call, and a run for each write fails that write (fault_points), then copies the directory.
Each copy is opened with DB(path), and after its compact() with open_read_only and open_paged;
each must read as the database before the call or as the one after it; after a failed write,
as the one before when the call raised, else as the one after."""
import ctypes
import errno
import hashlib
import json
import os
import shutil
import subprocess
import sys
import traceback

import pytest

from helpers import db_dump
from quendal import DB

ENDS = ["t/a", "t/b", "t/c", "p/a", "p/b", "p/c", "p/d", "vt/a", "vt/b"]
VECTORS = [("vt/a", "emb"), ("vt/b", "emb"), ("p/a", "emb")]
# The second statement of a transaction.
SIDE = "INSERT INTO side (_key, n) VALUES ('z', 1)"


def doc(collection, **fields):
    return json.dumps({"_collection": collection, **fields})


def fill(db):
    db.execute("CREATE TABLE t (n INTEGER, name TEXT)")
    db.execute("INSERT INTO t (_key, n, name) VALUES ('a', 1, 'ann'), ('b', 2, 'bob')")
    db.execute("CREATE INDEX t_n ON t USING btree (n)")
    db.execute("CREATE TABLE vt (name TEXT, emb VECTOR)")
    db.execute("INSERT INTO vt (_key, name, emb) VALUES ('a', 'x', [1.0, 2.0])")
    db.execute("CREATE TABLE side (n INTEGER)")
    db.put("p/a", doc("p", n=1))
    db.put("p/b", doc("p", n=2))
    db.link("t/a", "t/b", "k")
    db.link_meta("t/a", "p/a", "m", json.dumps({"_key": "e1", "w": 1}))
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t")


# Every road: a store call (a function of the database) or a statement (its text).
STORE = {
    "put": lambda db: db.put("p/c", doc("p", n=3)),
    "put-vector-table": lambda db: db.put("vt/b", doc("vt", name="y", emb=[3.0, 4.0])),
    "put_many": lambda db: db.put_many([("p/c", doc("p", n=3)), ("vt/b", doc("vt", name="y", emb=[3.0, 4.0]))]),
    # Over the 1 MiB the log holds: written in blocks before its end.
    "put_many-large": lambda db: db.put_many([("p/c", doc("p", pad="c" * (700 << 10))),
                                              ("p/d", doc("p", pad="d" * (700 << 10)))]),
    "put_vector": lambda db: db.put_vector("vt/a", "emb", [5.0, 6.0]),
    "put_vector-undeclared": lambda db: db.put_vector("p/a", "emb", [5.0, 6.0]),
    "remove": lambda db: db.remove("t/a"),
    "link": lambda db: db.link("p/a", "p/b", "k"),
    "link_many": lambda db: db.link_many([("p/a", "p/b", "k"), ("p/b", "t/b", "k")]),
    "link_meta": lambda db: db.link_meta("p/a", "p/b", "m", json.dumps({"_key": "e2", "w": 2})),
    "unlink": lambda db: db.unlink("t/a", "t/b", "k"),
    "unlink_where": lambda db: db.unlink_where("t/a", "p/a", "m", json.dumps({"w": 1})),
    "update_edge": lambda db: db.update_edge("t/a", "p/a", "m", "{}", json.dumps({"w": 9})),
}
STATEMENTS = {
    "insert": "INSERT INTO t (_key, n, name) VALUES ('c', 3, 'cat')",
    "insert-rows": "INSERT INTO t (_key, n, name) VALUES ('c', 3, 'cat'), ('d', 4, 'dan')",
    "insert-vector": "INSERT INTO vt (_key, name, emb) VALUES ('b', 'y', [3.0, 4.0])",
    "update": "UPDATE t SET n = 11",
    "update-vector": "UPDATE vt SET emb = [7.0, 8.0]",
    "delete": "DELETE FROM t WHERE _key = 'a'",
    "edge-insert": "INSERT ('p/a')-[:m {w: 5}]->('p/b')",
    "edge-update": "UPDATE ('t/a')-[:m]->('p/a') SET w = 9",
    "edge-delete": "DELETE ('t/a')-[:k]->('t/b')",
    "match-insert": "MATCH (a:t) INSERT (a)-[:r {w: 1}]->('p/b')",
    "create-table": "CREATE TABLE u (n INTEGER)",
    "alter-generated": "ALTER TABLE t ADD COLUMN g TEXT GENERATED ALWAYS AS (UPPER(name))",
    "alter-uuid": "ALTER TABLE t ADD COLUMN u TEXT DEFAULT UUIDV4()",
    "alter-drop-column": "ALTER TABLE t DROP COLUMN name",
    "drop-table": "DROP TABLE vt",
    "create-index": "CREATE INDEX t_name ON t USING btree (name)",
    "drop-index": "DROP INDEX ON t USING btree (n)",
    "create-view": "CREATE MATERIALIZED VIEW w AS SELECT _key AS id, name FROM t",
    "refresh-view": "REFRESH MATERIALIZED VIEW v",
    "drop-view": "DROP TABLE v",
}


def contexts(road):
    return ["alone", "bulk"] + (["transaction"] if road in STATEMENTS else [])


def reading(db, sql):
    """A query's rows, or its refusal (a view or table the call dropped)."""
    try:
        return sorted(h.payload for h in db.query(sql))
    except OSError as e:
        return str(e)


def dump(db):
    """The whole database, a view's rows, which index a lookup takes, and a vector search."""
    whole = db_dump(db, ENDS, VECTORS)
    whole["v"] = reading(db, "SELECT * FROM v")
    whole["w"] = reading(db, "SELECT * FROM w")
    whole["plan"] = [h.payload for h in db.explain("SELECT * FROM t WHERE n = 1 AND name = 'ann'")]
    whole["near"] = reading(db, "SELECT _key FROM vt ORDER BY VECTOR_L2(emb, [5.0, 6.0]) LIMIT 5")
    return whole


# ---------------------------------------------------------------- the child


class LogHook:
    """The hook log_faults.c calls at each write of a wal.log: it acts on the log of the
    directory armed, counting its writes from the arming."""

    PROTO = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_longlong)

    def __init__(self, library):
        self.lib = ctypes.CDLL(library)
        self.callback = self.PROTO(self._on_write)
        self.lib.log_faults_set_hook(self.callback)
        self.log = None
        self.errors = []

    def arm(self, directory, on_write):
        """`on_write(index, is_zeros)` runs before each write of the directory's log and gives
        0, or the errno the write fails with."""
        self.log, self.on_write, self.count = os.path.join(directory, "wal.log"), on_write, 0

    def disarm(self):
        self.log = None

    def _on_write(self, path, data, length, offset):
        try:
            if self.log is None or os.fsdecode(path) != self.log:
                return 0
            self.count += 1
            return self.on_write(self.count, ctypes.string_at(data, length).count(0) == length)
        except BaseException:  # an error here must fail the test, not vanish in ctypes
            self.errors.append(traceback.format_exc())
            return 0


def state_key(directory):
    """What a reader finds in the directory: its files' bytes, the log's without the zeros
    written ahead of its frames."""
    h = hashlib.sha256()
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        if name == "wal.log":
            end = len(data)
            while end >= len(ZEROS) and data[end - len(ZEROS):end] == ZEROS:
                end -= len(ZEROS)
            data = data[:end].rstrip(b"\0")
        h.update(name.encode() + b"\0" + data + b"\0")
    return h.hexdigest()


ZEROS = bytes(1 << 16)


class Sweep:
    def __init__(self, road, work, library):
        self.road, self.work, self.context = road, work, None
        self.hook = LogHook(library)
        self.problems = []
        self.opened = {}  # state key: what each open reads, or the refusal
        self.runs = 0
        self.templates = {}
        for log in ("fresh", "grown"):
            d = os.path.join(work, "template-" + log)
            db = DB(d)
            fill(db)
            if log == "fresh":
                db.compact()  # the log holds its header alone
                db.close()
            else:
                shutil.copytree(d, d + ".live")  # the log as it stands, frames and room ahead
                db.close()
                d += ".live"
            self.templates[log] = d

    def call(self, db):
        if self.road in STORE:
            STORE[self.road](db)
        else:
            db.execute(STATEMENTS[self.road])

    def run(self, log, on_write, taken):
        """Runs the call once in a new copy of the template, with `on_write(directory, index,
        zeros)` on its log's writes, and copies the directory as the call leaves it into
        `taken`: the database before the call, the error it raised (None), the copy's key and
        the database after the call."""
        self.runs += 1
        d = os.path.join(self.work, f"run{self.runs}")
        shutil.copytree(self.templates[log], d)
        db = DB(d)
        if log == "grown":
            db.link("p/b", "p/a", "warm")  # makes the room ahead of the frames
        if self.context == "bulk":
            db.begin_bulk()
        elif self.context == "transaction":
            db.execute("BEGIN")
        before = dump(db)
        raised = None
        self.hook.arm(d, lambda index, zeros: on_write(d, index, zeros))
        try:
            self.call(db)
            if self.context == "transaction":
                db.execute(SIDE)
                db.execute("COMMIT")
        except OSError as e:
            raised = str(e)
        finally:
            if self.context == "bulk":
                db.end_bulk()
            self.hook.disarm()
        end = self.snapshot(d, taken)  # a crash after the call
        after = dump(db)
        try:
            db.close()
        except OSError:
            pass  # a log that failed may refuse the closing checkpoint: the copy is taken
        return before, raised, end, after

    def snapshot(self, d, taken):
        """Copies the directory unless a copy of the same state was taken: its key."""
        key = state_key(d)
        if key not in taken:
            taken[key] = os.path.join(self.work, f"snap{self.runs}-{len(taken)}")
            shutil.copytree(d, taken[key])
        return key

    def opens(self, key, d):
        """What DB(path) reads in the copy, and after its compact() open_read_only and
        open_paged."""
        if key not in self.opened:
            try:
                with DB(d) as db:
                    seen = {"DB": dump(db)}
                    db.compact()
                for name in ("open_read_only", "open_paged"):
                    with getattr(DB, name)(d) as db:
                        seen[name] = dump(db)
            except OSError as e:
                seen = {"DB": "refused: " + str(e)}
            self.opened[key] = seen
        return self.opened[key]

    def check(self, what, key, d, allowed):
        """Every open of the copy must read one of the `allowed` databases (by name)."""
        for name, seen in self.opens(key, d).items():
            if any(seen == a for a in allowed.values()):
                continue
            if isinstance(seen, dict):
                seen = "; ".join(f"{sorted(k for k in seen if seen[k] != a.get(k))} differ from {label}"
                                 for label, a in allowed.items())
            self.problems.append(f"{self.road} {self.context} {what}: {name} reads neither the database "
                                 f"{' nor '.join(allowed)} the call: {seen}")

    def sweep(self, log):
        """A crash before each write of the call, and after it: the directory as each write
        finds it. The writes, True for zero fill."""
        writes, taken, first = [], {}, {}

        def before_write(d, index, zeros):
            writes.append(zeros)
            first.setdefault(self.snapshot(d, taken), index)
            return 0

        before, raised, _, after = self.run(log, before_write, taken)
        if raised:
            self.problems.append(f"{self.road} {self.context} {log}: raised without a fault: {raised}")
            return []
        if all(writes):
            self.problems.append(f"{self.road} {self.context} {log}: no frame was seen written to the log")
        for key, copy in taken.items():
            what = f"{log}: crash at write {first[key]}" if key in first else f"{log}: crash after the call"
            self.check(what, key, copy, {"before": before, "after": after})
        return writes

    def fail(self, log, index, code):
        """The call's write `index` fails with `code`, then a crash."""
        taken = {}
        before, raised, key, after = self.run(log, lambda d, i, zeros: code if i == index else 0, taken)
        what = f"{log}: write {index} failing with {errno.errorcode[code]}, then a crash"
        if self.hook.count < index:
            self.problems.append(f"{self.road} {self.context} {what}: the call made {self.hook.count} writes")
        if raised and after != before:
            self.problems.append(f"{self.road} {self.context} {what}: memory keeps part of the call that raised")
        self.check(what, key, taken[key], {"before": before} if raised else {"after": after})


def fault_points(writes):
    """The writes a failure is injected at, each with its errors: every write of frames, and
    the first of each run of zero fill (on a fresh log 64 writes of 64 KiB make the room ahead:
    a failure at any of them leaves the room unmade and the log growing frame by frame)."""
    for i, zeros in enumerate(writes, 1):
        if not zeros:
            yield i, (errno.EIO, errno.ENOSPC)
        elif i == 1 or not writes[i - 2]:
            yield i, (errno.EIO,)


def child_main():
    road, work, library = sys.argv[1:4]
    sweep = Sweep(road, work, library)
    for sweep.context in contexts(road):
        for log in ("fresh", "grown"):
            for index, codes in fault_points(sweep.sweep(log)):
                for code in codes:
                    sweep.fail(log, index, code)
    print(json.dumps({"problems": sweep.problems + sweep.hook.errors}))


# ---------------------------------------------------------------- the test


@pytest.fixture(scope="session")
def log_faults(tmp_path_factory):
    """tests/log_faults.c built as a shared library to preload."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build tests/log_faults.c")
    out = tmp_path_factory.mktemp("log_faults") / "liblog_faults.so"
    source = os.path.join(os.path.dirname(__file__), "log_faults.c")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(out), source, "-ldl"], check=True)
    return str(out)


@pytest.mark.parametrize("road", [*STORE, *STATEMENTS])
def test_every_open_holds_all_of_a_call_or_none(log_faults, tmp_path, road):
    env = dict(os.environ, LD_PRELOAD=log_faults, PYTHONPATH=os.pathsep.join(sys.path))
    code = "import test_log_units; test_log_units.child_main()"
    done = subprocess.run([sys.executable, "-c", code, road, str(tmp_path), log_faults],
                          capture_output=True, text=True, env=env, timeout=300, cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stderr[-3000:]
    problems = json.loads(done.stdout.splitlines()[-1])["problems"]
    assert not problems, "\n".join(problems)
