"""A query text of any length is answered or refused in words, on any thread: a chain of
binary operators counts against the nesting budget (256 levels) as brackets do, since the
tree it builds is as deep as the chain is long and is walked, written out and freed by
recursion. Each long text runs in a child process, on its main thread and in a thread with
a 1 MiB stack."""
import os
import subprocess
import sys

import pytest

from quendal import DB

DEEP = "invalid value: query nesting too deep (> 256 levels of operators and parentheses/brackets)"
BRACKETS = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)"

# Each road takes the open database and a term count; the child prints what became of it.
CHILD = r'''
import json, sys, threading
import quendal

def chain(term, op, n):
    return (" %s " % op).join([term] * n)

def prepared(db, text):
    q = db.prepare(text)
    return db.query_prepared(q, [])

ROADS = {
    "query ORDER BY": lambda db, n: db.query("SELECT _key FROM t ORDER BY " + chain("n", "+", n)),
    "query ORDER BY *": lambda db, n: db.query("SELECT _key FROM t ORDER BY " + chain("n", "*", n)),
    "query ORDER BY in brackets": lambda db, n: db.query(
        "SELECT _key FROM t ORDER BY " + "(" * 200 + chain("n", "-", n) + ")" * 200),
    "query score item": lambda db, n: db.query("SELECT _key, " + chain("BM25(body, 'x')", "+", n) + " AS s FROM t"),
    "explain": lambda db, n: db.explain("SELECT _key FROM t ORDER BY " + chain("n", "+", n)),
    "explain analyze": lambda db, n: db.explain("SELECT _key FROM t ORDER BY " + chain("n", "+", n), analyze=True),
    "explain MATCH": lambda db, n: db.explain("SELECT SUM(" + chain("a.n", "+", n) + ") AS s FROM MATCH (a:t)"),
    "prepare": lambda db, n: db.prepare("SELECT _key FROM t ORDER BY " + chain("n", "+", n)),
    "prepare MATCH": lambda db, n: db.prepare("SELECT SUM(" + chain("a.n", "+", n) + ") AS s FROM MATCH (a:t)"),
    "query_prepared": lambda db, n: prepared(db, "SELECT _key FROM t ORDER BY " + chain("n", "+", n)),
    "WITH item": lambda db, n: db.query("SELECT x FROM MATCH (a:t) WITH a, " + chain("a.n", "+", n) + " AS x MATCH (a)"),
    "MATCH aggregate": lambda db, n: db.query("SELECT SUM(" + chain("a.n", "+", n) + ") AS s FROM MATCH (a:t)"),
    "MATCH UNION arm": lambda db, n: db.query("SELECT SUM(" + chain("a.n", "/", n) + ") AS s FROM MATCH (a:t) "
                                              "UNION SELECT SUM(a.n) AS s FROM MATCH (a:t)"),
    "MATCH ORDER BY": lambda db, n: db.query("SELECT a._key FROM MATCH (a:t) ORDER BY ST_DISTANCE(a.l, POINT(0 0))"
                                             + " + 1" * n),
    "CREATE MATERIALIZED VIEW": lambda db, n: db.execute(
        "CREATE MATERIALIZED VIEW v AS SELECT _key AS id, n FROM t ORDER BY " + chain("n", "+", n)),
    "execute UPDATE SET": lambda db, n: db.execute("UPDATE t SET m = " + chain("n", "+", n)),
    "execute INSERT VALUES": lambda db, n: db.execute("INSERT INTO t (_key, m) VALUES ('9', " + chain("1", "+", n) + ")"),
    # Chains that build lists, not trees: answered whatever their length.
    "AND": lambda db, n: db.query("SELECT _key FROM t WHERE " + chain("n = 1", "AND", n)),
    "OR": lambda db, n: db.query("SELECT _key FROM t WHERE " + chain("n = 1", "OR", n)),
    "execute UPDATE WHERE OR": lambda db, n: db.execute("UPDATE t SET m = 1 WHERE " + chain("n = 1", "OR", n)),
    "IN list": lambda db, n: db.query("SELECT _key FROM t WHERE n IN (" + ", ".join(map(str, range(n))) + ")"),
    "CASE arms": lambda db, n: db.query(
        "SELECT CASE " + " ".join(f"WHEN n = {i} THEN 'a'" for i in range(n)) + " ELSE 'z' END AS c FROM t"),
    "||": lambda db, n: db.query("SELECT a.s " + "|| a.s " * n + "AS c FROM MATCH (a:t)"),
    # Recursion the parser meets level by level: the bracket budget.
    "NOT": lambda db, n: db.query("SELECT _key FROM t WHERE " + "NOT " * n + "n = 1"),
    "unary minus": lambda db, n: db.query("SELECT _key FROM t ORDER BY " + "- " * n + "n"),
    "nested calls": lambda db, n: db.query("SELECT " + "LOWER(" * n + "a.s" + ")" * n + " AS c FROM MATCH (a:t)"),
    "comparison chain": lambda db, n: db.query("SELECT _key FROM t WHERE " + chain("n", "<", n)),
}

road, n, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def run():
    db = quendal.DB()
    for k in (1, 2):
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": str(k), "n": k, "s": "x", "body": "x y",
                                     "l": {"type": "Point", "coordinates": [k, k]}}))
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    try:
        ROADS[road](db, n)
        print("answered")
    except OSError as e:
        print("refused:", e)

if how == "thread":
    threading.stack_size(1 << 20)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
'''


def run_child(road, n, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.run([sys.executable, "-c", CHILD, road, str(n), how], capture_output=True, text=True,
                       env=env, timeout=300)
    assert p.returncode == 0, f"{road} with {n} terms ended the process ({p.returncode}): {p.stderr[-500:]}"
    return p.stdout.strip()


NOT_AN_EXPRESSION = {
    "execute UPDATE SET": "refused: invalid value: expressions are not supported in SET; give m a literal value",
    "execute INSERT VALUES": "refused: expected ), got `Plus`",
    "comparison chain": "refused: expected value, got `Ident(\"n\")`",
}
TREES = ["query ORDER BY", "query ORDER BY *", "query ORDER BY in brackets", "query score item", "explain",
         "explain analyze", "explain MATCH", "prepare", "prepare MATCH", "query_prepared", "WITH item",
         "MATCH aggregate", "MATCH UNION arm", "MATCH ORDER BY", "CREATE MATERIALIZED VIEW"]
LISTS = ["AND", "OR", "execute UPDATE WHERE OR", "IN list", "CASE arms", "||"]
LEVELS = ["NOT", "unary minus", "nested calls"]


@pytest.mark.parametrize("how", ["main", "thread"])
@pytest.mark.parametrize("road", TREES + list(NOT_AN_EXPRESSION))
def test_long_operator_chain_is_refused_in_words(road, how):
    assert run_child(road, 100000, how) == NOT_AN_EXPRESSION.get(road, "refused: " + DEEP)


@pytest.mark.parametrize("how", ["main", "thread"])
@pytest.mark.parametrize("road", TREES)
def test_chain_within_the_budget_is_answered_in_a_small_thread(road, how):
    # 150 operators under 100 brackets at most: below the budget, so built, run and freed.
    assert run_child(road, 151 if road != "query ORDER BY in brackets" else 50, how) == "answered"


@pytest.mark.parametrize("how", ["main", "thread"])
@pytest.mark.parametrize("road", LISTS)
def test_long_list_chains_are_answered(road, how):
    assert run_child(road, 30000, how) == "answered"


@pytest.mark.parametrize("road", LEVELS)
def test_deep_recursion_keeps_the_bracket_message(road):
    assert run_child(road, 100000, "thread") == "refused: " + BRACKETS


def chain(term, op, n):
    return f" {op} ".join([term] * n)


@pytest.fixture
def nums():
    db = DB()
    for k in (1, 2):
        db.put(f"t/{k}", f'{{"_collection":"t","_key":"{k}","n":{k}}}')
    yield db
    db.close()


def test_chain_of_256_operators_is_the_deepest_taken(nums):
    # 257 terms stand 256 levels deep and are summed; one more term is one level too many.
    got = nums.query("SELECT SUM(" + chain("a.n", "+", 257) + ") AS s FROM MATCH (a:t)")
    # Integers summed: an integer, as SUM(a.n) is.
    assert [h.payload for h in got] == ['{"s":771}']
    with pytest.raises(OSError) as e:
        nums.query("SELECT SUM(" + chain("a.n", "+", 258) + ") AS s FROM MATCH (a:t)")
    assert str(e.value) == DEEP


def nested_sum(levels):
    return "(n + " * levels + "n" + ")" * levels


@pytest.mark.parametrize("taken, refused", [
    # Brackets and operators share the budget: each bracket and each operator takes a level.
    (nested_sum(128), nested_sum(129)),
    ("(" * 200 + chain("n", "+", 57) + ")" * 200, "(" * 200 + chain("n", "+", 58) + ")" * 200),
    # A product under a sum stands one level over the taller of its sides.
    (chain(chain("n", "*", 129), "+", 129), chain(chain("n", "*", 129), "+", 129) + " + n"),
    (chain(chain("n", "*", 129), "+", 129), chain(chain("n", "*", 130), "+", 129)),
], ids=["nested sums", "a chain in brackets", "products under a sum", "a longer product"])
def test_brackets_and_operators_share_the_budget(nums, taken, refused):
    assert len(nums.query("SELECT _key FROM t ORDER BY " + taken)) == 2
    with pytest.raises(OSError) as e:
        nums.query("SELECT _key FROM t ORDER BY " + refused)
    assert str(e.value) == DEEP


def test_prepare_refuses_a_chain_too_deep_before_any_run(nums):
    with pytest.raises(OSError) as e:
        nums.prepare("SELECT _key FROM t WHERE n = $1 ORDER BY " + chain("n", "+", 300))
    assert str(e.value) == DEEP
