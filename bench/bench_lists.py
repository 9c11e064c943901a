"""Lists of named items: time at N and at 10N items of each list a statement holds (select
items, GROUP BY and ORDER BY keys, CREATE TABLE and INSERT columns, UPDATE SET members,
property maps, hops, FROM items, a prepared statement's $n), and of a chain of operators
past the nesting budget, which is refused at its 257th operator whatever its length.

The growth column is the time at 10N over the time at N: near 10 where a list costs its
length, near 100 where it costs its square.
"""
import json

import quendal
from common import args, best


def fresh():
    db = quendal.DB()
    for k in (1, 2):
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": str(k), "n": k}))
    db.link("t/1", "t/2", "E")
    return db


def names(n):
    return [f"c{i}" for i in range(n)]


CASES = {
    "select items": lambda db, n: db.query("SELECT " + ", ".join(names(n)) + " FROM t"),
    "select aliases": lambda db, n: db.query("SELECT " + ", ".join(f"n AS {c}" for c in names(n)) + " FROM t"),
    "MATCH select items": lambda db, n: db.query("SELECT " + ", ".join("a." + c for c in names(n))
                                                 + " FROM MATCH (a:t)"),
    "GROUP BY keys": lambda db, n: db.query("SELECT COUNT(*) AS k FROM t GROUP BY " + ", ".join(names(n))),
    "ORDER BY keys": lambda db, n: db.query("SELECT _key FROM t ORDER BY " + ", ".join(names(n))),
    "CREATE TABLE columns": lambda db, n: db.execute("CREATE TABLE big (" + ", ".join(c + " INTEGER" for c in names(n))
                                                     + ")"),
    "INSERT columns": lambda db, n: db.execute("INSERT INTO t (_key, " + ", ".join(names(n)) + ") VALUES ('9', "
                                               + ", ".join(["1"] * n) + ")"),
    "UPDATE SET members": lambda db, n: db.execute("UPDATE t SET " + ", ".join(c + " = 1" for c in names(n))),
    "edge UPDATE SET members": lambda db, n: db.execute("UPDATE ('t/1')-[:E]->('t/2') SET "
                                                        + ", ".join(c + " = 1" for c in names(n))),
    "property map": lambda db, n: db.query("SELECT a._key FROM MATCH (a:t {" + ", ".join(c + ": 1" for c in names(n))
                                           + "})"),
    "hops": lambda db, n: db.query("SELECT a._key FROM MATCH (a:t)" + "".join(f"-[:E]->(b{i})" for i in range(n))),
    "FROM items": lambda db, n: db.query("SELECT a0._key FROM " + ", ".join(f"MATCH (a{i}:t {{_key: '1'}})"
                                                                             for i in range(n))),
    "prepared $n": lambda db, n: db.query_prepared(db.prepare("SELECT _key FROM t WHERE n IN ("
                                                              + ", ".join(f"${i + 1}" for i in range(n)) + ")"),
                                                   list(range(n))),
    "operator chain (refused)": lambda db, n: refused(db, "SELECT _key FROM t ORDER BY " + " + ".join(["n"] * n)),
}


def refused(db, text):
    try:
        db.query(text)
    except OSError:
        return
    raise SystemExit("a chain past the nesting budget was answered")


def main():
    n = args(3000).n
    print(f"{'list':<26} {n:>8} items {10 * n:>8} items  growth", flush=True)
    for name, case in CASES.items():
        times = []
        for size in (n, 10 * n):
            def run():
                db = fresh()
                case(db, size)
                db.close()
            t, _ = best(run)
            times.append(t)
        print(f"{name:<26} {times[0] * 1000:10.1f} ms {times[1] * 1000:10.1f} ms  {times[1] / times[0]:6.1f}x",
              flush=True)


if __name__ == "__main__":
    main()
