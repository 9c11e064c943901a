"""Small writes and lookups in a collection with text indexes: quendal against the standard
library's sqlite3 with FTS5.

The corpus (seeded): --n notes of about 10 KB, each `n` (its number), `flag` (0) and a `body` of
words drawn uniformly from a vocabulary of --vocab words of 3 to 10 ASCII lowercase letters.
quendal holds them as nodes "notes/<n>" (key "<n>") with a bm25, a gin and a search index on
`body` and no index on `n`; sqlite3 as a table notes (id INTEGER PRIMARY KEY = n, n, flag, body)
with no index on `n`, whose body an FTS5 word table and an FTS5 trigram table (external content)
hold, kept by triggers that fire on inserts, deletes and updates of `body`. Both in memory, every
statement in autocommit mode (its own transaction).

Each row of ROWS is (name, quendal_fn, sqlite_fn, least ratio, target text); each fn takes the
round number and does one operation, on rows of that round's own (a deleted row is never read
again). Every round runs each row once on either side, alternating; the best round counts.
Ratios > 1 mean quendal is faster. A missed target is reported, never an exit status.

--rows NAME,NAME runs only the rows whose names start with one of those words (case-insensitive).
"""
import json
import random
import sqlite3

import quendal
from common import NOTES_SQLITE_SCHEMA, args, make_notes, report_against, timed

LETTERS = "abcdefghijklmnopqrstuvwxyz"
IN_KEYS = 20  # keys in each _key IN list
RANGE = 20  # rows in each UPDATE range


def make_vocab(size, rng):
    words = set()
    while len(words) < size:
        words.add("".join(rng.choices(LETTERS, k=rng.randint(3, 10))))
    return sorted(words)


def note(n, body, flag=0):
    return json.dumps({"_collection": "notes", "_key": str(n), "n": n, "flag": flag, "body": body})


class Corpus:
    """Both sides loaded with the same notes, and the rows each round may touch: round r deletes
    note `gone[r]`, updates the range starting at `lo[r]` and the keys `keys[r]`, none of them a
    note any round deletes; new notes take numbers from `fresh`."""

    def __init__(self, notes, runs, rng):
        self.sq = sqlite3.connect(":memory:", isolation_level=None)
        self.sq.executescript(NOTES_SQLITE_SCHEMA)
        self.sq.execute("BEGIN")
        self.sq.executemany("INSERT INTO notes (id, n, flag, body) VALUES (?, ?, 0, ?)",
                            [(n, n, body) for n, body in notes])
        self.sq.execute("COMMIT")
        self.db = quendal.DB()
        self.db.put_many([(f"notes/{n}", note(n, body)) for n, body in notes])
        for method in ("bm25", "gin", "search"):
            self.db.execute(f"CREATE INDEX notes_{method} ON notes USING {method} (body)")
        count = len(notes)
        self.gone = [count // 2 + r for r in range(runs)]
        kept = [n for n in range(count) if n not in set(self.gone)]
        self.lo = [rng.randrange(count // 2 - RANGE) for _ in range(runs)]
        self.keys = [rng.sample(kept, IN_KEYS) for _ in range(runs)]
        self.fresh = iter(range(count, count * 10))

    def close(self):
        self.db.close()
        self.sq.close()


def tiny(n):
    return f"small note {n} about nothing much"


def rows_of(c):
    """The workload table: (name, quendal_fn, sqlite_fn, least ratio, target text)."""
    def q_put_many(r):
        ns = [next(c.fresh) for _ in range(5)]
        c.db.put_many([(f"notes/{n}", note(n, tiny(n))) for n in ns])

    def s_put_many(r):
        ns = [next(c.fresh) for _ in range(5)]
        c.sq.execute("BEGIN")
        c.sq.executemany("INSERT INTO notes (id, n, flag, body) VALUES (?, ?, 0, ?)", [(n, n, tiny(n)) for n in ns])
        c.sq.execute("COMMIT")

    def q_put(r):
        n = next(c.fresh)
        c.db.put(f"notes/{n}", note(n, tiny(n)))

    def s_insert(r):
        n = next(c.fresh)
        c.sq.execute("INSERT INTO notes (id, n, flag, body) VALUES (?, ?, 0, ?)", (n, n, tiny(n)))

    key_list = lambda r: ", ".join(f"'{k}'" for k in c.keys[r])
    id_list = lambda r: ", ".join(str(k) for k in c.keys[r])
    in_range = lambda r: f"n >= {c.lo[r]} AND n < {c.lo[r] + RANGE}"
    return [
        ("put_many of 5", q_put_many, s_put_many, 1.0, ">=1x"),
        ("one put", q_put, s_insert, 0.0, "reported"),
        ("DELETE one row by n",
         lambda r: c.db.execute(f"DELETE FROM notes WHERE n = {c.gone[r]}"),
         lambda r: c.sq.execute(f"DELETE FROM notes WHERE n = {c.gone[r]}"), 1.0, ">=1x"),
        ("UPDATE range of 20 by n",
         lambda r: c.db.execute(f"UPDATE notes SET flag = {r + 1} WHERE {in_range(r)}"),
         lambda r: c.sq.execute(f"UPDATE notes SET flag = {r + 1} WHERE {in_range(r)}"), 1.0, ">=1x"),
        ("UPDATE _key IN 20",
         lambda r: c.db.execute(f"UPDATE notes SET flag = {r + 1} WHERE _key IN ({key_list(r)})"),
         lambda r: c.sq.execute(f"UPDATE notes SET flag = {r + 1} WHERE id IN ({id_list(r)})"), 1.0, ">=1x"),
        ("SELECT _key IN 20",
         lambda r: [h.payload for h in c.db.query(f"SELECT _key, flag FROM notes WHERE _key IN ({key_list(r)})")],
         lambda r: c.sq.execute(f"SELECT id, flag FROM notes WHERE id IN ({id_list(r)})").fetchall(), 1.0, ">=1x"),
    ]


def main():
    opts = args(1500, vocab=50_000, runs=5, seed=15, rows=None)
    rng = random.Random(opts.seed)
    c = Corpus(make_notes(opts.n, make_vocab(opts.vocab, rng), rng), opts.runs, rng)
    table = rows_of(c)
    if opts.rows:
        wanted = [w.strip().lower() for w in opts.rows.split(",")]
        table = [row for row in table if any(row[0].lower().startswith(w) for w in wanted)]
    times = {name: ([], []) for name, *_ in table}
    for r in range(opts.runs):
        for name, q_fn, s_fn, *_ in table:
            times[name][0].append(timed(lambda: q_fn(r))[0])
            times[name][1].append(timed(lambda: s_fn(r))[0])
    print(f"{opts.n} notes of about 10 KB, bm25 + gin + search on body, against sqlite3 + FTS5 word and "
          f"trigram tables; best of {opts.runs} rounds; ratios > 1: quendal is faster", flush=True)
    ms = lambda v: f"{v * 1000:9.3f} ms"
    for name, _, _, least, target in table:
        ours, theirs = min(times[name][0]), min(times[name][1])
        report_against(name, ms(ours), {"sqlite3": (theirs, least, target)}, ms,
                       lambda v: v / ours if ours > 0 else float("inf"))
    c.close()


if __name__ == "__main__":
    main()
