"""Crash safety of directory databases: a writer killed at random moments, log writes that
fail part-way, and damaged logs. Children run in their own processes, so a crash there
fails the test instead of the run."""
import json
import os
import platform
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from quendal import DB
from test_durability import frames

# One deterministic sequence of operations, shared by the child that runs them and by the
# parent that models them. Each op is applied to a model: {slug: fields} and a list of edges.
OPS_SOURCE = textwrap.dedent('''
    import json, random

    def op(g):
        r = random.Random(g)
        kind = r.choice(["put", "put", "put", "remove", "link", "unlink", "commit", "many", "compact", "compact"])
        a, b = "k/%d" % r.randrange(30), "k/%d" % r.randrange(30)
        return kind, a, b

    def run(db, g):
        kind, a, b = op(g)
        if kind == "put":
            db.put(a, json.dumps({"_collection": "k", "v": g}))
        elif kind == "remove":
            db.remove(a)
        elif kind == "link":
            # Keyed: a link replayed twice (in flight at a kill, then run again) stays one edge.
            db.link_meta(a, b, "e", json.dumps({"_key": "g%d" % g}))
        elif kind == "unlink":
            db.unlink(a, b, "e")
        elif kind == "commit":
            db.execute("BEGIN")
            for j in range(3):
                db.execute("INSERT INTO c (_key, v) VALUES ('c%d_%d', %d)" % (g, j, g))
            db.execute("COMMIT")
        elif kind == "compact":
            db.compact()
        else:
            db.put_many([("m/%d_%d" % (g, j), json.dumps({"_collection": "m", "v": g})) for j in range(4)])

    def model(nodes, edges, g):
        kind, a, b = op(g)
        if kind == "put":
            nodes[a] = {"_collection": "k", "v": g}
        elif kind == "remove":
            nodes.pop(a, None)
            edges[:] = [e for e in edges if a not in e[:2]]  # also the edges of a slug without a node
        elif kind == "link":
            if (a, b, "e", g) not in edges:
                edges.append((a, b, "e", g))
        elif kind == "unlink":
            edges[:] = [e for e in edges if e[:3] != (a, b, "e")]
        elif kind == "commit":
            for j in range(3):
                nodes["c/c%d_%d" % (g, j)] = {"_collection": "c", "v": g}
        elif kind == "compact":
            pass  # changes no data
        else:
            for j in range(4):
                nodes["m/%d_%d" % (g, j)] = {"_collection": "m", "v": g}
''')
ops = {}
exec(OPS_SOURCE, ops)

SYSTEM = {"_id", "_key", "_created_unix", "_updated_unix"}


def expected(nodes, edges):
    """What observed() sees of a model: edges are listed from stored nodes, and an edge to a
    slug without a node has no target slug."""
    seen = sorted(((a, b if b in nodes else None, t, g) for a, b, t, g in edges if a in nodes), key=repr)
    return nodes, seen


def observed(db):
    nodes = {}
    for slug in db.all_slugs():
        text = db.get(slug)
        doc = json.loads(text)  # a corrupt payload fails here
        nodes[slug] = {k: v for k, v in doc.items() if k not in SYSTEM}
    edges = sorted(((e.from_slug, e.to_slug, e.edge_type, int(json.loads(e.meta_json)["_key"][1:]))
                    for s in db.all_slugs() for e in db.edges_from(s)), key=repr)
    return nodes, edges


def child(code, *args, **kw):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True, **kw)


WRITER = OPS_SOURCE + textwrap.dedent('''
    import sys
    from quendal import DB
    db = DB(sys.argv[1])
    g = int(sys.argv[2])
    while True:
        run(db, g)
        print(g, flush=True)
        g += 1
''')


def test_killed_writer_keeps_every_acknowledged_write(tmp_path):
    # One op in five is a checkpoint, whose forced writes take much of a round's time; the
    # rounds go on until 30 kills have landed inside one (staged files or the commit record
    # left behind), and at least 30 rounds run.
    d = tmp_path / "db"
    nodes, edges = {}, []
    g = 0
    rng = random.Random(7)
    rounds = in_checkpoint = 0
    while rounds < 30 or in_checkpoint < 30:
        assert rounds < 300, f"only {in_checkpoint} of {rounds} kills landed in a checkpoint"
        rounds += 1
        p = child(WRITER, d, g)
        # Most kills are timed from the writer's first acknowledged op, so that a loaded machine,
        # where starting the interpreter takes longer than the pause, still kills inside the ops;
        # the others may land in the start and the open.
        # A raw read: the pipe's buffered reader would keep lines that communicate() never sees.
        first = os.read(p.stdout.fileno(), 1 << 16).decode() if rng.random() < 0.8 else ""
        time.sleep(rng.uniform(0.05, 0.4))
        p.send_signal(signal.SIGKILL)
        out, err = p.communicate()
        out = first + out
        left = os.listdir(d) if d.exists() else []
        in_checkpoint += any(n.endswith(".tmp") or n == "checkpoint.commit" for n in left)
        acked = [int(x) for x in out.split()]
        for a in acked:
            ops["model"](nodes, edges, a)
        g = (acked[-1] + 1) if acked else g
        # A reader beside the dead writer, also one that died inside a checkpoint, reads what
        # the writer's next open will, and changes nothing.
        existed = d.exists()
        if existed:
            before = {n: (d / n).read_bytes() for n in os.listdir(d)}
            with DB.open_read_only(str(d)) as ro:
                got_read_only = observed(ro)
            assert {n: (d / n).read_bytes() for n in os.listdir(d)} == before
        # The op in flight at the kill may or may not have reached the log.
        with DB(str(d)) as db:
            got = observed(db)
        if existed:
            assert got_read_only == got
        want = expected(nodes, edges)
        if got != want:
            n2, e2 = {k: dict(v) for k, v in nodes.items()}, list(edges)
            ops["model"](n2, e2, g)
            assert got == expected(n2, e2), f"round state differs after op {g - 1}"
            nodes, edges, g = n2, e2, g + 1
        assert not [n for n in os.listdir(d) if n.endswith(".tmp") or n in ("wal.old", "checkpoint.commit")]


FSIZE_WRITER = textwrap.dedent('''
    import json, resource, sys
    from quendal import DB
    db = DB(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), int(sys.argv[2])))
    failures = 0
    for i in range(5000):
        try:
            if i % 7 == 3:
                db.put_many([("b/%d_%d" % (i, j), json.dumps({"_collection": "b", "i": i})) for j in range(5)])
            else:
                db.put("a/%d" % i, json.dumps({"_collection": "a", "i": i, "pad": "x" * 300}))
            print(i, flush=True)
        except BaseException as e:
            failures += 1
            print("fail", i, type(e).__name__, file=sys.stderr, flush=True)
            if failures > 20:
                break
''')


def test_log_writes_failing_midstream_lose_no_acknowledged_write(tmp_path):
    d = tmp_path / "db"
    p = child(FSIZE_WRITER, d, 300_000)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert "fail" in err  # the limit was reached
    acked = [int(x) for x in out.split()]
    assert acked
    with DB(str(d)) as db:
        for i in acked:
            if i % 7 == 3:
                assert db.get(f"b/{i}_4") is not None
            else:
                assert json.loads(db.get(f"a/{i}"))["i"] == i
        observed(db)  # every stored payload reads back as JSON


FAIL_FDATASYNC = textwrap.dedent('''
    import ctypes, platform, struct

    def fail_fdatasync():
        # A seccomp filter: fdatasync answers EIO, every other system call runs.
        nr, arch = {"x86_64": (75, 0xC000003E), "aarch64": (83, 0xC00000B7)}[platform.machine()]
        code = [(0x20, 0, 0, 4), (0x15, 0, 3, arch), (0x20, 0, 0, 0), (0x15, 0, 1, nr),
                (0x06, 0, 0, 0x00050000 | 5), (0x06, 0, 0, 0x7FFF0000)]
        buf = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))

        class Prog(ctypes.Structure):
            _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

        prog = Prog(len(code), ctypes.addressof(buf))
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.prctl(38, 1, 0, 0, 0) == 0, ctypes.get_errno()  # no new privileges
        assert libc.prctl(22, 2, ctypes.byref(prog), 0, 0) == 0, ctypes.get_errno()
''')

LOG_FAILURE = FAIL_FDATASYNC + textwrap.dedent('''
    import json, os, resource, sys
    from quendal import DB

    action, fault, path = sys.argv[1:]
    with DB(path) as db:
        db.execute("INSERT INTO t (_key, pad) VALUES " + ", ".join("('k%d', 'x')" % i for i in range(50)))
    db = DB(path)
    if fault == "fsync":
        fail_fdatasync()
    else:
        limit = os.path.getsize(os.path.join(path, "wal.log")) + 20000
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    pad = "p" * 2000
    try:
        if action == "insert_many":
            db.execute("INSERT INTO t (_key, pad) VALUES " + ", ".join("('n%d', '%s')" % (i, pad) for i in range(50)))
        elif action == "insert_one":
            db.execute("INSERT INTO t (_key, pad) VALUES ('one', '%s')" % pad)
        elif action == "insert_bound":
            db.execute("INSERT INTO t (_key, pad) VALUES ($1, $2)", ["one", pad])
        elif action == "update":
            db.execute("UPDATE t SET pad = '%s'" % pad)
        elif action == "put":
            db.put("t/p", json.dumps({"pad": pad}))
        elif action == "put_many":
            db.put_many([("t/m%d" % i, json.dumps({"pad": pad})) for i in range(50)])
        print("no failure")
    except BaseException as e:
        print(type(e).__name__, e)
    sys.stdout.flush()
    os._exit(0)
''')

TOO_LARGE, IO_ERROR = "File too large (os error 27)", "Input/output error (os error 5)"


@pytest.mark.skipif(platform.machine() not in ("x86_64", "aarch64"), reason="seccomp filter for x86_64 and aarch64")
@pytest.mark.parametrize("action, fault, text", [
    ("insert_many", "fsize", "quendal: WAL batch append failed: " + TOO_LARGE),
    ("insert_many", "fsync", "quendal: WAL fsync failed: " + IO_ERROR),
    ("insert_one", "fsync", "quendal: WAL fsync failed: " + IO_ERROR),
    ("insert_bound", "fsync", "quendal: WAL fsync failed: " + IO_ERROR),
    ("update", "fsize", "quendal: WAL batch write failed: " + TOO_LARGE),
    ("update", "fsync", "quendal: WAL fsync failed: " + IO_ERROR),
    ("put", "fsync", "quendal: WAL fsync failed \u2014 disk error: " + IO_ERROR),
    ("put_many", "fsize", "quendal: WAL write failed \u2014 disk error: " + TOO_LARGE),
])
def test_a_failing_log_stops_each_write_path_with_its_own_text(tmp_path, action, fault, text):
    if fault == "fsync":  # the log takes no write after a failed flush, and says why
        text += (f"; `{tmp_path / 'db' / 'wal.log'}` refuses every write from now on, since frames the failed "
                 "flush covered may be lost: reopen the database or call compact()")
    if fault == "fsize":  # a failed write names the file it could not write
        head, tail = text.rsplit(": ", 1)
        text = f"{head}: `{tmp_path / 'db' / 'wal.log'}`: {tail}"
    p = child(LOG_FAILURE, action, fault, tmp_path / "db")
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert out.strip() == "PanicException " + text


CLOSED = "; this DB is closed, since its memory held the writes the failed flush covered: open the database again"

FAILED_OWN_FLUSH = FAIL_FDATASYNC + textwrap.dedent('''
    import json, os, sys
    from quendal import DB

    opener, road, path = sys.argv[1:]
    with DB(path) as db:
        db.execute("CREATE TABLE t (n INTEGER)")
        for i in range(5):
            db.put("t/%d" % i, json.dumps({"_collection": "t", "n": i}))
        db.compact()
    db = getattr(DB, opener, DB)(path)
    db.put("t/warm", json.dumps({"_collection": "t", "n": 5}))  # the log's room ahead is made and flushed
    fail_fdatasync()
    roads = {
        "put": lambda: db.put("t/new", json.dumps({"_collection": "t", "n": 9999})),
        "put_many": lambda: db.put_many([("t/a", '{"_collection": "t", "n": 9999}'), ("t/b", '{"_collection": "t", "n": 1}')]),
        "insert": lambda: db.execute("INSERT INTO t (_key, n) VALUES ('new', 9999)"),
        "update": lambda: db.execute("UPDATE t SET n = 9999 WHERE _key = '3'"),
        "commit": lambda: [db.execute(q) for q in ("BEGIN", "UPDATE t SET n = 9999 WHERE _key = '3'", "COMMIT")],
        "put_vector": lambda: db.put_vector("t/3", "emb", [9.0, 9.0]),
        "link": lambda: db.link("t/3", "t/4", "zz"),
        "drop_table": lambda: db.execute("DROP TABLE t"),
        "end_bulk": lambda: [db.begin_bulk(), db.put("t/new", '{"_collection": "t", "n": 9999}'), db.end_bulk()],
    }
    for attempt in (roads[road], lambda: db.query("SELECT COUNT(*) AS c FROM t")):
        try:
            attempt()
            print("no failure")
        except BaseException as e:
            print(type(e).__name__, str(e)[-60:])
    sys.stdout.flush()
    os._exit(0)
''')


@pytest.mark.skipif(platform.machine() not in ("x86_64", "aarch64"), reason="seccomp filter for x86_64 and aarch64")
@pytest.mark.parametrize("opener", ["DB", "open_paged"])
@pytest.mark.parametrize("road", ["put", "put_many", "insert", "update", "commit", "put_vector", "link", "drop_table",
                                  "end_bulk"])
def test_a_write_whose_own_flush_fails_leaves_no_memory_to_read_it_from(tmp_path, opener, road):
    # The write raised, yet its change was in memory for the next call (and a compact()) to
    # see: the DB closes, and a reopen reads what reached the disk.
    p = child(FAILED_OWN_FLUSH, opener, road, tmp_path / "db")
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert out.splitlines() == ["PanicException " + CLOSED[-60:], "OSError DB is closed"]
    # The failed write's frames may have reached the disk, so the reopen may find it: writes go on.
    with DB(str(tmp_path / "db")) as db:
        db.put("t/after", '{"_collection": "t", "n": 6}')
        assert db.get("t/after") is not None


FAILED_FLUSH_WITH_WAITERS = FAIL_FDATASYNC + textwrap.dedent('''
    import os, sys, threading, time
    from quendal import DB

    db = DB(sys.argv[1])
    db.put("t/warm", '{"_collection": "t"}')  # the log's room ahead is made and flushed
    fail_fdatasync()  # on this thread and the threads it starts
    inside, go = threading.Event(), threading.Event()

    class Held:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            inside.set()
            go.wait()
            return ("t/a", '{"_collection": "t"}')

    seen = {}

    def outcome(name, call):
        def run():
            try:
                call()
                seen[name] = "no failure"
            except BaseException as e:
                seen[name] = type(e).__name__ + " " + str(e)[-60:]
        t = threading.Thread(target=run)
        t.start()
        return t

    threads = [outcome("holder", lambda: db.put_many(Held()))]
    inside.wait()
    threads.append(outcome("writer", lambda: db.put("t/b", '{"_collection": "t"}')))
    threads.append(outcome("reader", lambda: db.node_count()))
    time.sleep(0.3)  # both wait for the holder
    go.set()
    for t in threads:
        t.join()
    for name, text in seen.items():
        print(name, text)
    print("repr", repr(db))
    sys.stdout.flush()
    os._exit(0)
''')


@pytest.mark.skipif(platform.machine() not in ("x86_64", "aarch64"), reason="seccomp filter for x86_64 and aarch64")
def test_a_failed_flush_closes_the_db_while_other_threads_wait_for_it(tmp_path):
    # With a call of another thread holding or waiting for the DB, the DB stayed open over the
    # memory the failed flush covered.
    p = child(FAILED_FLUSH_WITH_WAITERS, tmp_path / "db")
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert lines["repr"] == "DB(closed)"
    # Both writes raise with the failed flush; the one that closed the DB says so.
    assert lines["holder"].startswith("PanicException") and lines["writer"].startswith("PanicException")
    assert [lines["holder"], lines["writer"]].count("PanicException " + CLOSED[-60:]) == 1
    # The reader ran before the flush failed, or found the DB closed: never borrowed.
    assert lines["reader"] in ("no failure", "OSError DB is closed")


DAMAGED_OPENER = textwrap.dedent('''
    import json, os, random, shutil, sys
    from quendal import DB
    src, work = sys.argv[1], sys.argv[2]
    log = open(os.path.join(src, "wal.log"), "rb").read()
    r = random.Random(3)
    cases = [("cut", n) for n in sorted(r.sample(range(len(log)), 40))]
    cases += [("flip", r.randrange(8, len(log))) for _ in range(40)]
    for how, at in cases:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        data = bytearray(log[:at] if how == "cut" else log)
        if how == "flip":
            data[at] ^= 1 << r.randrange(8)
        open(os.path.join(work, "wal.log"), "wb").write(bytes(data))
        try:
            db = DB(work)
        except OSError as e:
            assert "wal.log` is damaged: the frame at byte" in str(e), e
            print(how, at, "refused", flush=True)
            continue
        slugs = db.all_slugs()
        for s in slugs:
            json.loads(db.get(s))
        print(how, at, len(slugs), flush=True)
        db.close()
''')


def test_truncated_and_bit_flipped_logs_give_the_data_before_the_damage(tmp_path):
    src = tmp_path / "src"
    with DB(str(tmp_path / "writer")) as db:
        for i in range(60):
            db.put(f"a/{i:02d}", json.dumps({"_collection": "a", "i": i}))
            if i % 10 == 0:
                db.link(f"a/{i:02d}", "a/00", "e")
        # The log's frames, taken before close checkpoints them.
        log = (tmp_path / "writer" / "wal.log").read_bytes()
        at, body = frames(tmp_path / "writer" / "wal.log")[-1]
    src.mkdir()
    (src / "wal.log").write_bytes(log[:at + 8 + len(body)])
    p = child(DAMAGED_OPENER, src, tmp_path / "work")
    out, err = p.communicate(timeout=300)
    assert p.returncode == 0, err
    rows = [line.split() for line in out.splitlines()]
    assert len(rows) == 80
    # A cut log keeps a prefix of the puts: the count never exceeds what came before the cut.
    cuts = [(int(at), int(n)) for how, at, n in rows if how == "cut"]
    assert all(n1 <= n2 for (_, n1), (_, n2) in zip(cuts, cuts[1:]))
    # A flipped bit is a torn write only in the last frame: anywhere before it the open is
    # refused rather than dropping the frames after it.
    data = (src / "wal.log").read_bytes()
    pos, last = 8, 8
    while pos + 8 <= len(data) and data[pos:pos + 8] != bytes(8):
        last = pos
        pos += 8 + int.from_bytes(data[pos + 4:pos + 8], "little")
    flips = [(int(at), n) for how, at, n in rows if how == "flip"]
    assert all((n == "refused") == (at < last) for at, n in flips), flips
