"""Shared helpers for the benchmarks: timing, ratios and memory readings."""
import argparse
import os
import subprocess
import sys
import textwrap
import time


def args(default_n, **extra):
    """--n and one option per keyword (--name, typed as its default; a None default takes a string)."""
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=default_n, help="workload size")
    for name, default in extra.items():
        p.add_argument(f"--{name.replace('_', '-')}", type=str if default is None else type(default), default=default)
    return p.parse_args()


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best(fn, runs=3):
    """The shortest of `runs` timings of fn, with the output of the last run."""
    times, out = [], None
    for _ in range(runs):
        t, out = timed(fn)
        times.append(t)
    return min(times), out


def query_ms(db, sql, runs=5):
    """The shortest of `runs` runs of a query (after one to warm up), in ms, with its row count."""
    db.query(sql)
    t, rows = best(lambda: db.query(sql), runs=runs)
    return t * 1000, len(rows)


def report(name, ours, peers):
    """Print one workload line: our time and each peer's time with the speed ratio."""
    parts = [f"{name:<34} quendal {ours * 1000:9.1f} ms"]
    for peer, t in peers.items():
        ratio = t / ours if ours > 0 else float("inf")
        parts.append(f"{peer} {t * 1000:9.1f} ms ({ratio:5.2f}x)")
    print("  ".join(parts), flush=True)


def report_against(name, ours_text, peers, peer_text, ratio_of):
    """Print one workload line: our figure, then for each peer (value, least ratio met, target
    text) its figure and ratio_of(value) against the target."""
    parts = [f"{name:<34} quendal {ours_text}"]
    for peer, (value, least, target) in peers.items():
        ratio = ratio_of(value)
        verdict = "met" if ratio >= least else "MISSED"
        parts.append(f"{peer} {peer_text(value)} ({ratio:5.2f}x; target {target}: {verdict})")
    print("  ".join(parts), flush=True)


def report_rates(name, count, ours, peers):
    """Print one workload line as rates: `count` operations in `ours` seconds, and for each peer
    (seconds, least ratio met, target text) its rate and the ratio ours/theirs against the target."""
    rate = lambda t: f"{count / t if t > 0 else float('inf'):11,.0f}/s"
    report_against(name, rate(ours), peers, rate, lambda t: t / ours if ours > 0 else float("inf"))


def report_sizes(name, ours, peers):
    """Print one workload line of memory: `ours` bytes, and for each peer (bytes, least ratio
    met, target text) its bytes and the ratio theirs/ours against the target."""
    mib = lambda size: f"{size / 2**20:9.1f} MiB"
    report_against(name, mib(ours), peers, mib, lambda size: size / ours if ours > 0 else float("inf"))


def rss_bytes():
    with open(f"/proc/{os.getpid()}/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def exit_on_failures(failures, heading):
    """Print the failures under the heading and exit with status 1; nothing when there are none."""
    if failures:
        print(heading, *failures, sep="\n  ", flush=True)
        sys.exit(1)


def make_notes(count, vocab, rng):
    """`count` notes of about 10 KB: (n, body)."""
    out = []
    for n in range(count):
        words, size = [], 0
        while size < 10_000:
            w = vocab[rng.randrange(len(vocab))]
            words.append(w)
            size += len(w) + 1
        out.append((n, " ".join(words)))
    return out


# The notes table on the sqlite3 side of the text benchmarks: an FTS5 word table and an FTS5
# trigram table over its body, kept by triggers.
NOTES_SQLITE_SCHEMA = """
    CREATE TABLE notes (id INTEGER PRIMARY KEY, n INTEGER, flag INTEGER, body TEXT);
    CREATE VIRTUAL TABLE words USING fts5(body, content='notes', content_rowid='id');
    CREATE VIRTUAL TABLE grams USING fts5(body, content='notes', content_rowid='id', tokenize='trigram');
    CREATE TRIGGER notes_in AFTER INSERT ON notes BEGIN
      INSERT INTO words (rowid, body) VALUES (new.id, new.body);
      INSERT INTO grams (rowid, body) VALUES (new.id, new.body);
    END;
    CREATE TRIGGER notes_out AFTER DELETE ON notes BEGIN
      INSERT INTO words (words, rowid, body) VALUES ('delete', old.id, old.body);
      INSERT INTO grams (grams, rowid, body) VALUES ('delete', old.id, old.body);
    END;
    CREATE TRIGGER notes_body AFTER UPDATE OF body ON notes BEGIN
      INSERT INTO words (words, rowid, body) VALUES ('delete', old.id, old.body);
      INSERT INTO grams (grams, rowid, body) VALUES ('delete', old.id, old.body);
      INSERT INTO words (rowid, body) VALUES (new.id, new.body);
      INSERT INTO grams (rowid, body) VALUES (new.id, new.body);
    END;
"""


def growth_in_children(workloads, head, tail, default_n, timeout):
    """Runs each workload's source between `head` (formatted with n) and `tail` in a child of
    its own at N and 10N, so that one workload's memory and crashes stay its own, and prints
    the child's output, or how it ended."""
    a = args(default_n)
    for name, body in workloads.items():
        for n in (a.n, a.n * 10):
            code = head.format(n=n) + textwrap.dedent(body) + tail
            try:
                done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
                out = done.stdout.strip() if done.returncode == 0 else \
                    f"child ended with {done.returncode}: {done.stderr.strip().splitlines()[-1:]}"
            except subprocess.TimeoutExpired:
                out = f"past {timeout} s"
            print(f"{name:16} N={n:>7}: {out}", flush=True)
