"""Calls from several threads on one DB: a call that finds the DB held by another thread's call
waits for it and runs after it, as a sqlite3 connection does; a call made from inside a call
of the same thread (Python code the outer call ran) is refused, as it cannot wait for itself."""
import json
import os
import signal
import threading
import time

import pytest

from helpers import in_child, limited_child
from quendal import DB


class Slow:
    """A sequence written in Python whose every item read lets other threads run (the
    conversion of the argument releases the interpreter lock inside the call)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        time.sleep(0)
        return self.items[i]


class Held:
    """A sequence whose first item read holds the call that converts it until release()."""

    def __init__(self, items):
        self.items, self.inside, self.go = list(items), threading.Event(), threading.Event()

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 0:
            self.inside.set()
            assert self.go.wait(30)
        return self.items[i]

    def release(self):
        self.go.set()


def run(target, *args):
    """Starts `target` on a thread; the thread's `outcome` is its result or exception."""
    t = threading.Thread(target=lambda: setattr(t, "outcome", capture(target, *args)))
    t.start()
    return t


def capture(target, *args):
    try:
        return target(*args)
    except BaseException as e:  # noqa: BLE001 - the test reads what it was
        return e


def open_db(road, tmp_path):
    return DB() if road == "memory" else DB(tmp_path / "db")


def contents(db):
    return (sorted(db.all_slugs()), db.edge_count(),
            {s: db.get_vector(s, "emb") for s in db.all_slugs()})


@pytest.mark.parametrize("road", ["memory", "path"])
@pytest.mark.parametrize("threads", [2, 8])
def test_threads_converting_python_sequences_wait_for_each_other(tmp_path, road, threads):
    # Other threads' calls failed with "Already borrowed" / "Already mutably borrowed" while
    # one call converted a sequence written in Python.
    db = open_db(road, tmp_path)
    rounds = 15
    start = threading.Barrier(threads)

    def work(t):
        start.wait()
        for i in range(rounds):
            key = f"n/{t}.{i}"
            db.put_many(Slow([(key, json.dumps({"_collection": "n", "t": t, "i": i}))]))
            db.put_vector(key, "emb", Slow([float(t), float(i)]))
            db.link_many(Slow([(key, f"n/{t}.0", "e")]))
            db.execute("INSERT INTO m (_key, t, i) VALUES ($1, $2, $3)", Slow([f"{t}.{i}", t, i]))
            rows = db.query("SELECT _key FROM n WHERE t = $1 AND i = $2", Slow([t, i]))
            assert [h.slug for h in rows] == [key]
            assert db.get_vector(key, "emb") == [float(t), float(i)]
        return "done"

    workers = [run(work, t) for t in range(threads)]
    for w in workers:
        w.join()
    assert [w.outcome for w in workers] == ["done"] * threads
    want_nodes = sorted([f"n/{t}.{i}" for t in range(threads) for i in range(rounds)] +
                        [f"m/{t}.{i}" for t in range(threads) for i in range(rounds)])
    got = contents(db)
    assert got[0] == want_nodes and got[1] == threads * rounds
    assert all(got[2][f"n/{t}.{i}"] == [float(t), float(i)] for t in range(threads) for i in range(rounds))
    db.close()
    if road == "path":
        with DB(tmp_path / "db") as again:
            assert contents(again) == got


@pytest.mark.parametrize("road", ["memory", "path"])
@pytest.mark.parametrize("call, answer", [
    (lambda db: db.node_count(), lambda db: 1),
    (lambda db: db.get("a/1"), lambda db: db.get("a/1")),
    (lambda db: db.put("b/1", "{}"), lambda db: None),
    (lambda db: db.execute("INSERT INTO c (_key) VALUES ('x')"), lambda db: 1),
], ids=["read", "get", "write", "statement"])
def test_a_call_waits_for_the_call_in_progress_and_runs_after_it(tmp_path, road, call, answer):
    db = open_db(road, tmp_path)
    pairs = Held([("a/1", '{"_collection":"a"}')])
    holder = run(db.put_many, pairs)
    assert pairs.inside.wait(30)
    waiter = run(call, db)
    waiter.join(0.3)
    assert waiter.is_alive()  # waits while put_many holds the DB
    pairs.release()
    holder.join()
    waiter.join()
    assert holder.outcome == 1
    assert waiter.outcome == answer(db)  # the put_many came first
    db.close()


@pytest.mark.parametrize("road", ["memory", "path"])
def test_close_while_other_threads_wait(tmp_path, road):
    # The waiting calls run in turn: each write before the close() lands, each call after it
    # finds the DB closed; none fails for the DB being in use.
    db = open_db(road, tmp_path)
    pairs = Held([("a/1", '{"_collection":"a"}')])
    holder = run(db.put_many, pairs)
    assert pairs.inside.wait(30)
    closer = run(db.close)
    writers = [run(db.put, f"w/{i}", "{}") for i in range(4)]
    time.sleep(0.2)
    pairs.release()
    for t in [holder, closer] + writers:
        t.join()
    assert holder.outcome == 1 and closer.outcome is None
    assert repr(db) == "DB(closed)"
    landed = set()
    for i, w in enumerate(writers):
        if isinstance(w.outcome, OSError):
            assert str(w.outcome) == "DB is closed"
        else:
            assert w.outcome is None
            landed.add(f"w/{i}")
    if road == "path":
        with DB(tmp_path / "db") as again:
            assert set(again.all_slugs()) == {"a/1"} | landed


class Runs:
    """A one-item sequence, or an integer, whose conversion (reading its item, or __index__)
    runs `action` first, on the thread of the call converting it."""

    def __init__(self, action):
        self.action = action

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        self.action()
        return 1

    def __index__(self):
        self.action()
        return 1


def test_a_read_inside_a_read_of_the_same_thread_passes_a_waiting_writer(db):
    # The writer waits for the outer query; were the inner read queued behind the writer,
    # each would wait for the other.
    db.put("a/1", '{"_collection":"a","v":1}')
    state = {}

    def inside_the_query():
        state["writer"] = run(db.put, "a/2", '{"_collection":"a","v":2}')
        time.sleep(0.3)  # the writer is waiting now
        state["inner"] = json.loads(db.get("a/1"))["v"]

    assert [h.slug for h in db.query("SELECT * FROM a WHERE v = $1", Runs(inside_the_query))] == ["a/1"]
    assert state["inner"] == 1
    state["writer"].join()
    assert state["writer"].outcome is None and db.contains("a/2")


def reentry(kind, inner, outer):
    return (f"{kind}: DB.{inner}() was called from inside DB.{outer}() on the same thread (by Python code that "
            "call ran), which holds this DB until it returns")


@pytest.mark.parametrize("outer, inner, message", [
    (lambda db, x: db.put_vector("a/1", "emb", x), lambda db: db.query("SELECT * FROM a"),
     reentry("Already mutably borrowed", "query", "put_vector")),
    (lambda db, x: db.put_vector("a/1", "emb", x), lambda db: db.put("a/2", "{}"),
     reentry("Already borrowed", "put", "put_vector")),
    (lambda db, x: db.execute("UPDATE a SET v = $1", x), lambda db: db.get("a/1"),
     reentry("Already mutably borrowed", "get", "execute")),
    (lambda db, x: db.query("SELECT * FROM a WHERE v = $1", x), lambda db: db.put("a/2", "{}"),
     reentry("Already borrowed", "put", "query")),
    (lambda db, x: db.query("SELECT * FROM a WHERE v = $1", x), lambda db: db.close(),
     reentry("Already borrowed", "close", "query")),
    (lambda db, x: db.set_hnsw_ef_search(x), lambda db: db.node_count(),
     reentry("Already mutably borrowed", "node_count", "set_hnsw_ef_search")),
], ids=["query-in-put_vector", "put-in-put_vector", "get-in-execute", "put-in-query", "close-in-query",
        "node_count-in-set_hnsw_ef_search"])
@pytest.mark.parametrize("road", ["memory", "path"])
def test_a_call_from_inside_a_call_of_the_same_thread_is_refused(tmp_path, road, outer, inner, message):
    # Waiting would wait for the call it is inside, for ever.
    db = open_db(road, tmp_path)
    db.put("a/1", '{"_collection":"a","v":1}')
    with pytest.raises(RuntimeError) as e:
        outer(db, Runs(lambda: inner(db)))
    assert str(e.value) == message
    # The outer call let go of the DB: another thread's call and this thread's both run.
    other = run(db.put, "a/3", "{}")
    other.join()
    assert other.outcome is None and db.node_count() == 2
    assert db.get_vector("a/1", "emb") is None and not db.contains("a/2")
    db.close()


class Interrupted(Exception):
    pass


def test_an_interrupt_ends_a_wait(db):
    def interrupt(signum, frame):
        raise Interrupted()

    pairs = Held([("a/1", '{"_collection":"a"}')])
    holder = run(db.put_many, pairs)
    assert pairs.inside.wait(30)
    # The handler runs on the main thread, where the call waits.
    before = signal.signal(signal.SIGUSR1, interrupt)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        with pytest.raises(Interrupted):
            db.put("b/1", "{}")
    finally:
        timer.join()
        signal.signal(signal.SIGUSR1, before)
        pairs.release()
        holder.join()
    assert holder.outcome == 1
    # The interrupted call left the queue: the DB serves the next calls.
    db.put("b/2", "{}")
    assert db.all_slugs() == ["a/1", "b/2"]


def test_a_child_of_fork_uses_a_db_another_thread_held_at_the_fork(db):
    # The holding thread does not live on in the child, so its call never ends there: the
    # child's calls waited for it for ever.
    db.put("a/0", "{}")
    pairs = Held([("a/1", '{"_collection":"a"}')])
    holder = run(db.put_many, pairs)
    assert pairs.inside.wait(30)
    waiter = run(db.put, "a/2", "{}")
    time.sleep(0.2)  # a second thread waits in the queue at the fork

    def child():
        signal.alarm(20)
        db.put("c/1", "{}")
        ok = db.all_slugs() == ["a/0", "c/1"]
        db.close()
        return 0 if ok else 1

    try:
        assert in_child(child) == 0
    finally:
        pairs.release()
        holder.join()
        waiter.join()
    assert holder.outcome == 1 and waiter.outcome is None
    assert db.all_slugs() == ["a/0", "a/1", "a/2"]


def test_a_bulk_scope_belongs_to_the_db_not_the_thread(db):
    db.begin_bulk()
    other = run(db.begin_bulk)
    other.join()
    assert str(other.outcome) == "begin_bulk() inside an active bulk scope (nested bulk scopes not supported)"
    ender = run(db.end_bulk)
    ender.join()
    assert ender.outcome is None
    with pytest.raises(OSError, match=r"^end_bulk\(\) without an active bulk scope$"):
        db.end_bulk()


def test_daemon_threads_writing_and_waiting_let_the_interpreter_exit(tmp_path):
    # The interpreter ends a daemon thread that takes its lock back at exit by unwinding it:
    # the entry guard held that unwinding and stopped the process ("FATAL: exception not
    # rethrown") when a durable write came back from its flush, or a waiting call woke.
    out = limited_child(f"""
        import threading, time
        from quendal import DB

        db = DB({str(tmp_path / "db")!r})
        go = threading.Event()

        class Held:
            def __len__(self):
                return 1

            def __getitem__(self, i):
                go.wait()

        def writes(t):
            i = 0
            while True:
                db.put(f"a/{{t}}.{{i}}", "{{}}")
                i += 1

        for t in range(4):
            threading.Thread(target=writes, args=(t,), daemon=True).start()
        time.sleep(0.3)
        memory = DB()
        threading.Thread(target=memory.put_many, args=(Held(),), daemon=True).start()
        time.sleep(0.1)
        for _ in range(3):
            threading.Thread(target=memory.node_count, daemon=True).start()
        time.sleep(0.3)
        print("exit")
    """)
    assert out == "exit\n"


@pytest.mark.parametrize("convert", ["sleeps", "calls back"])
def test_daemon_threads_inside_a_conversion_at_exit_do_not_crash_the_process(convert):
    # The interpreter ends such a thread by unwinding it without its lock while the main
    # thread tears the objects down: releasing the sequence's iterator then crashed the
    # process (SIGSEGV) in most runs.
    step = "time.sleep(0.001)" if convert == "sleeps" else "sum(range(100)); db.node_count()"
    for _ in range(6):
        out = limited_child(f"""
            import threading, time
            from quendal import DB

            db = DB()
            db.execute("INSERT INTO t (_key, v) VALUES ('a', [1.0, 2.0])")

            class Endless:
                def __len__(self):
                    return 2

                def __getitem__(self, i):
                    while True:
                        {step}

            for _ in range(3):
                threading.Thread(target=db.query, args=("SELECT * FROM t WHERE v = $1", [Endless()]),
                                 daemon=True).start()
            time.sleep(0.2)
            print("exit")
        """)
        assert out == "exit\n"
