"""Parse workload: lexing and parsing time of very long and deeply nested query texts.

- a one-million-value IN list, `SELECT * FROM t WHERE x IN (1, 2, ..., n)`, through db.query on an
  empty in-memory DB (lex, parse, compile, run over no rows), through db.prepare (lex and the
  nesting check) and db.query_prepared (parse and run from the kept tokens); against the
  standard library's sqlite3 preparing the same text over an empty table;
- a WHERE condition nested 256 parentheses deep, the deepest the dialect accepts, and a NOT chain
  of the same depth.

Times are the best of three runs; ratios > 1 mean quendal is faster.
"""
import sqlite3

import quendal
from common import args, best, report


def per_call(fn, calls):
    t, _ = best(lambda: [fn() for _ in range(calls)])
    return t / calls


def main():
    n = args(1_000_000).n
    in_list = "SELECT * FROM t WHERE x IN (" + ", ".join(str(i) for i in range(1, n + 1)) + ")"
    print(f"IN list of {n} values: {len(in_list) / 1e6:.1f} MB of text", flush=True)

    db = quendal.DB()
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE t (x INTEGER)")
    # sqlite3's statement cache would skip the compile on the second run.
    sq_nocache = sqlite3.connect(":memory:", cached_statements=0)
    sq_nocache.execute("CREATE TABLE t (x INTEGER)")

    t_query, rows = best(lambda: db.query(in_list))
    assert rows == []
    t_prepare, stmt = best(lambda: db.prepare(in_list))
    t_run, rows = best(lambda: db.query_prepared(stmt))
    assert rows == []
    t_sqlite, _ = best(lambda: sq_nocache.execute(in_list).fetchall())
    report("IN list db.query", t_query, {"sqlite3 prepare+run": t_sqlite})
    report("IN list db.prepare", t_prepare, {})
    report("IN list db.query_prepared", t_run, {})

    depth = 256
    nested = "SELECT * FROM t WHERE " + "(" * depth + "x = 1" + ")" * depth
    not_chain = "SELECT * FROM t WHERE " + "NOT " * depth + "x = 1"
    for name, text in [(f"{depth}-deep parentheses", nested), (f"{depth}-deep NOT chain", not_chain)]:
        assert db.query(text) == []
        ours = per_call(lambda: db.query(text), 500)
        line = f"{name + ' db.query':<34} quendal {ours * 1e6:9.1f} us"
        try:
            sq_nocache.execute(text).fetchall()
            theirs = per_call(lambda: sq_nocache.execute(text).fetchall(), 500)
            line += f"  sqlite3 {theirs * 1e6:9.1f} us ({theirs / ours:5.2f}x)"
        except sqlite3.Error as e:
            line += f"  sqlite3: {e}"
        print(line, flush=True)
    for text in [nested.replace("(" * depth, "(" * (depth + 1)) + ")", not_chain.replace("NOT ", "NOT NOT ", 1)]:
        try:
            db.query(text)
            raise SystemExit("nesting past the limit was accepted")
        except OSError:
            pass

    db.close()


if __name__ == "__main__":
    main()
