"""Statement workload: DB.execute against the standard library's sqlite3 (in memory).

sqlite3 holds each document as JSON text in a table keyed by slug and builds or edits the
text with its JSON functions; both sides run the same statement shapes with the same data,
without indexes on the document fields. Ratios > 1 mean quendal is faster.

- a multi-row INSERT of n rows (one statement text);
- n single-row INSERTs with parameters ($1.. / ?), one execute call each (quendal's execute
  takes a parameter list per call; sqlite3 reuses its cached prepared statement);
- an UPDATE of 10% of 2n documents selected by a WHERE on a number;
- a DELETE of 10% of those documents by a WHERE on a number;
- then a CREATE INDEX on that number over the documents left (sqlite3: an index on the
  expression).
"""
import sqlite3

import quendal
from common import args, report, timed

CITIES = ["Oslo", "Rome", "Lima", "Pune"]


def new_sqlite():
    sq = sqlite3.connect(":memory:")
    sq.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT)")
    return sq


def main():
    n = args(100_000).n

    # ---- multi-row INSERT: the same VALUES list in one statement on both sides.
    values_q = ", ".join(f"('u{i}', 'user {i}', {i % 90}, '{CITIES[i % 4]}')" for i in range(n))
    sql_q = f"INSERT INTO users (_key, name, age, city) VALUES {values_q}"
    values_s = ", ".join(f"('users/u{i}', 'user {i}', {i % 90}, '{CITIES[i % 4]}')" for i in range(n))
    sql_s = ("INSERT INTO docs (slug, body) SELECT column1, json_object('_collection', 'users', "
             "'_key', substr(column1, 7), 'name', column2, 'age', column3, 'city', column4) "
             f"FROM (VALUES {values_s})")

    db = quendal.DB()
    sq = new_sqlite()

    def s_many():
        sq.execute(sql_s)
        sq.commit()

    t_q, count = timed(lambda: db.execute(sql_q))
    assert count == n
    t_s, _ = timed(s_many)
    report(f"INSERT {n} rows (one statement)", t_q, {"sqlite3": t_s})
    db.close()
    sq.close()

    # ---- single-row INSERTs with parameters.
    params = [(f"u{i}", f"user {i}", i % 90, CITIES[i % 4]) for i in range(n)]
    db = quendal.DB()
    sq = new_sqlite()

    def q_one():
        ex = db.execute
        sql = "INSERT INTO users (_key, name, age, city) VALUES ($1, $2, $3, $4)"
        for p in params:
            ex(sql, p)

    def s_one():
        c = sq.cursor()
        sql = ("INSERT INTO docs (slug, body) VALUES ('users/' || ?1, json_object('_collection', 'users', "
               "'_key', ?1, 'name', ?2, 'age', ?3, 'city', ?4))")
        for p in params:
            c.execute(sql, p)
        sq.commit()

    report(f"INSERT x{n} with parameters", timed(q_one)[0], {"sqlite3": timed(s_one)[0]})
    db.close()
    sq.close()

    # ---- UPDATE and DELETE of 10% of 2n documents, selected by a number.
    m = 2 * n
    tenth = m // 10
    db = quendal.DB()
    sq = new_sqlite()
    db.execute("INSERT INTO users (_key, n, name, city) VALUES " +
               ", ".join(f"('u{i}', {i}, 'user {i}', '{CITIES[i % 4]}')" for i in range(m)))
    sq.executemany("INSERT INTO docs (slug, body) VALUES (?, json_object('_collection', 'users', "
                   "'_key', ?, 'n', ?, 'name', ?, 'city', ?))",
                   [(f"users/u{i}", f"u{i}", i, f"user {i}", CITIES[i % 4]) for i in range(m)])
    sq.commit()

    def s_update():
        cur = sq.execute("UPDATE docs SET body = json_set(body, '$.flag', 1) "
                         "WHERE json_extract(body, '$.n') < ?", (tenth,))
        sq.commit()
        return cur.rowcount

    t_q, count = timed(lambda: db.execute("UPDATE users SET flag = 1 WHERE n < $1", [tenth]))
    t_s, s_count = timed(s_update)
    assert count == s_count == tenth, (count, s_count)
    report(f"UPDATE {tenth} of {m} by WHERE", t_q, {"sqlite3": t_s})

    def s_delete():
        cur = sq.execute("DELETE FROM docs WHERE json_extract(body, '$.n') >= ?", (m - tenth,))
        sq.commit()
        return cur.rowcount

    t_q, count = timed(lambda: db.execute("DELETE FROM users WHERE n >= $1", [m - tenth]))
    t_s, s_count = timed(s_delete)
    assert count == s_count == tenth, (count, s_count)
    report(f"DELETE {tenth} of {m} by WHERE", t_q, {"sqlite3": t_s})

    # ---- CREATE INDEX over the documents left: one member read per document.
    def s_index():
        sq.execute("CREATE INDEX docs_n ON docs (json_extract(body, '$.n'))")
        sq.commit()

    report(f"CREATE INDEX over {m - tenth}", timed(lambda: db.execute("CREATE INDEX i ON users USING btree (n)"))[0],
           {"sqlite3": timed(s_index)[0]})
    db.close()
    sq.close()


if __name__ == "__main__":
    main()
