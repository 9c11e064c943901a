"""Lists of named items of any length are answered, or refused in words, in time in
proportion to their length: select items (plain and MATCH), GROUP BY and ORDER BY keys,
WITH columns, CREATE TABLE and
INSERT columns, UPDATE SET members, property maps, hops, FROM items and a prepared
statement's $n. Each runs in a child process with 30,000 items (bench/bench_parse.py and
bench/bench_match_growth.py show the growth); a repeated name is refused however long the list."""
import os
import subprocess
import sys

import pytest

N = 30000

CHILD = r'''
import json, sys
import quendal

n = int(sys.argv[2])
names = [f"c{i}" for i in range(n)]
db = quendal.DB()
for k in (1, 2):
    db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": str(k), "n": k, "c0": k, "c1": 2 * k}))
db.link("t/1", "t/2", "E")
CASES = {
    "select items": lambda: db.query("SELECT " + ", ".join(names) + " FROM t"),
    "select aliases": lambda: db.query("SELECT " + ", ".join(f"n AS {c}" for c in names) + " FROM t"),
    "MATCH select items": lambda: db.query("SELECT " + ", ".join("a." + c for c in names) + " FROM MATCH (a:t)"),
    "MATCH select items over a hop": lambda: db.query("SELECT " + ", ".join("b." + c for c in names)
                                                      + " FROM MATCH (a:t)-[:E]->(b)"),
    "join select items": lambda: db.query("SELECT " + ", ".join("a." + c for c in names)
                                          + " FROM MATCH (a:t), MATCH (b:t {_key: '1'})"),
    "GROUP BY": lambda: db.query("SELECT COUNT(*) AS k FROM t GROUP BY " + ", ".join(names)),
    "MATCH GROUP BY": lambda: db.query("SELECT " + ", ".join("a." + c for c in names) + ", COUNT(*) AS k "
                                       "FROM MATCH (a:t) GROUP BY " + ", ".join("a." + c for c in names)),
    "WITH columns": lambda: db.query("SELECT b._key AS k FROM MATCH (a:t) WITH a, "
                                     + ", ".join(f"a.n AS {c}" for c in names) + " MATCH (a)-[:E]->(b)"),
    "WITH columns and COUNT": lambda: db.query("SELECT b._key AS k FROM MATCH (a:t) WITH a, "
                                               + ", ".join(f"a.{c} AS {c}" for c in names)
                                               + ", COUNT(*) AS cnt MATCH (a)-[:E]->(b)"),
    "ORDER BY": lambda: db.query("SELECT _key FROM t ORDER BY " + ", ".join(names)),
    "CREATE TABLE": lambda: db.execute("CREATE TABLE big (" + ", ".join(c + " INTEGER" for c in names) + ")"),
    "INSERT columns": lambda: db.execute("INSERT INTO t (_key, " + ", ".join(names) + ") VALUES ('9', "
                                         + ", ".join(["1"] * n) + ")"),
    "INSERT $n": lambda: db.execute("INSERT INTO t (_key, " + ", ".join(names) + ") VALUES ('9', "
                                    + ", ".join(f"${i + 1}" for i in range(n)) + ")", [1] * n),
    "UPDATE SET": lambda: db.execute("UPDATE t SET " + ", ".join(c + " = 1" for c in names)),
    "edge UPDATE SET": lambda: db.execute("UPDATE ('t/1')-[:E]->('t/2') SET " + ", ".join(c + " = 1" for c in names)),
    "property map": lambda: db.query("SELECT a._key FROM MATCH (a:t {" + ", ".join(c + ": 1" for c in names) + "})"),
    "edge property map": lambda: db.execute("MATCH (a:t) INSERT (a)-[:F {" + ", ".join(c + ": 1" for c in names)
                                            + "}]->(t/2)"),
    "hops": lambda: db.query("SELECT a._key FROM MATCH (a:t)" + "".join(f"-[:E]->(b{i})" for i in range(n))),
    "FROM items": lambda: db.query("SELECT a0._key FROM " + ", ".join(f"MATCH (a{i}:t {{_key: '1'}})"
                                                                       for i in range(n))),
    "prepared $n": lambda: db.query_prepared(db.prepare("SELECT _key FROM t WHERE n IN ("
                                                        + ", ".join(f"${i + 1}" for i in range(n)) + ")"),
                                             list(range(n))),
}
try:
    got = CASES[sys.argv[1]]()
    print("answered", got if isinstance(got, int) else len(got))
except OSError as e:
    print("refused:", e)
'''


def run_child(case, n, repeat=None, cpu=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = CHILD if repeat is None else CHILD.replace('names = [f"c{i}" for i in range(n)]',
                                                       'names = [f"c{i}" for i in range(n)]; names[-1] = "c0"')
    if cpu:
        code = f"import resource; resource.setrlimit(resource.RLIMIT_CPU, ({cpu}, {cpu}))\n" + code
    p = subprocess.run([sys.executable, "-c", code, case, str(n)], capture_output=True, text=True, env=env,
                       timeout=300)
    assert p.returncode == 0, p.stderr[-500:]
    return p.stdout.strip()


@pytest.mark.parametrize("case, answer", [
    ("select items", "answered 2"),
    ("select aliases", "answered 2"),
    ("MATCH select items", "answered 2"),
    ("MATCH select items over a hop", "answered 1"),
    ("join select items", "answered 2"),
    ("GROUP BY", "answered 2"),
    ("MATCH GROUP BY", "answered 2"),
    ("WITH columns", "answered 1"),
    ("WITH columns and COUNT", "answered 1"),
    ("ORDER BY", "answered 2"),
    ("CREATE TABLE", "answered 1"),
    ("INSERT columns", "answered 1"),
    ("INSERT $n", "answered 1"),
    ("UPDATE SET", "answered 2"),
    ("edge UPDATE SET", "answered 1"),
    ("property map", "answered 0"),
    ("edge property map", "answered 2"),
    ("hops", "answered 0"),
    ("FROM items", "answered 1"),
    ("prepared $n", "answered 2"),
])
def test_long_list_is_answered(case, answer):
    assert run_child(case, N) == answer


@pytest.mark.parametrize("case, answer", [
    ("MATCH select items over a hop", "answered 1"),
    ("join select items", "answered 2"),
])
def test_select_list_finds_each_member_by_hash(case, answer):
    # 100,000 items: searching the members read so far for each item took over 20 s of CPU
    # time here; a list read in proportion to its length takes well under one.
    assert run_child(case, 100_000, cpu=15) == answer


@pytest.mark.parametrize("case, refusal", [
    ("select items", 'invalid value: two select items are both named "c0"; give each its own name with AS'),
    ("MATCH select items", 'invalid value: two select items are both named "a.c0"; give each its own name with AS'),
    ("ORDER BY", 'invalid value: ORDER BY key "c0" is given twice'),
    ("CREATE TABLE", "column 'c0'"),
    ("INSERT columns", "invalid value: column c0 is given twice"),
    ("UPDATE SET", "invalid value: SET c0 is given twice"),
    ("edge UPDATE SET", "invalid value: SET c0 is given twice"),
    ("property map", "invalid value: property c0 of one map is given twice"),
])
def test_long_list_repeating_its_first_name_is_refused(case, refusal):
    got = run_child(case, N, repeat=True)
    assert got.startswith("refused: ") and refusal in got
