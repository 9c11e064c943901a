"""Inputs whose cost would explode are answered in time and memory in proportion to them, or
refused in words: a REPLACE that would build the product of two texts, a count over a long
range of hops. And measures whose value must not hang on a vector's length or on the order a
road meets the rows: the cosine of very long or very short vectors, a sum of floats that
cancel."""
import collections
import json
import math
import subprocess
import sys
import textwrap

import pytest

from quendal import DB

BIG = "x" * 30_000
TOO_LONG = "would build a text of more than 67108864 bytes"


@pytest.fixture
def texts():
    db = DB()
    db.put("t/1", json.dumps({"_collection": "t", "_key": "1", "s": BIG, "r": BIG}))
    return db


REPLACE_SQL = f"SELECT REPLACE(s, 'x', '{BIG}') FROM t"


@pytest.mark.parametrize(
    "run",
    [
        lambda db: db.query(REPLACE_SQL),
        lambda db: db.query_prepared(db.prepare(REPLACE_SQL), []),
        lambda db: db.query(f"SELECT _key, REPLACE(s, 'x', '{BIG}') FROM t WHERE _key = '1'"),
        lambda db: db.execute(f"CREATE MATERIALIZED VIEW w AS SELECT _key AS id, REPLACE(s, 'x', '{BIG}') FROM t"),
    ],
)
def test_replace_past_the_cap_is_refused_naming_it(texts, run):
    # It built 900 MB.
    with pytest.raises(OSError, match="REPLACE " + TOO_LONG):
        run(texts)
    assert texts.query("SELECT _key FROM w") == []  # the view's refusal stored nothing


def test_replace_within_the_cap_is_answered(texts):
    (hit,) = texts.query("SELECT REPLACE(s, 'x', 'yz') FROM t")
    assert list(json.loads(hit.payload).values()) == ["yz" * 30_000]


def test_a_generated_column_past_the_cap_refuses_the_write_and_keeps_the_row():
    db = DB()
    # 2,300 copies of a 30 KB text pass the cap; of a short one they do not.
    db.execute("CREATE TABLE g (s TEXT, v TEXT GENERATED ALWAYS AS (CONCAT(" + ", ".join(["s"] * 2300) + ")))")
    db.execute("INSERT INTO g (_key, s) VALUES ('1', 'ab')")
    for write in [
        lambda: db.execute(f"INSERT INTO g (_key, s) VALUES ('2', '{BIG}')"),
        lambda: db.execute(f"UPDATE g SET s = '{BIG}' WHERE _key = '1'"),
        lambda: db.put("g/3", json.dumps({"_collection": "g", "s": BIG})),
        lambda: db.put_many([("g/4", json.dumps({"_collection": "g", "s": "x"})),
                             ("g/5", json.dumps({"_collection": "g", "s": BIG}))]),
    ]:
        with pytest.raises(OSError, match="generated column 'v': CONCAT " + TOO_LONG):
            write()
    stored = {h.slug: json.loads(h.payload)["s"] for h in db.query("SELECT s FROM g")}
    assert stored == {"g/1": "ab"}  # a refused batch keeps none of its pairs


@pytest.mark.parametrize("form", ["CONCAT({})", "{}"])
def test_concat_past_the_cap_is_refused_on_the_walk(texts, form):
    args = (", " if form.startswith("CONCAT") else " || ").join(["a.s"] * 2300)
    with pytest.raises(OSError, match=("CONCAT " if form.startswith("CONCAT") else "CONCAT") + ".*" + TOO_LONG):
        texts.query(f"SELECT {form.format(args)} AS c FROM MATCH (a:t)")
    (hit,) = texts.query("SELECT CONCAT(a.s, a.s) AS c FROM MATCH (a:t)")
    assert json.loads(hit.payload)["c"] == BIG * 2


def _run_child(script, timeout=60):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_count_over_a_long_range_of_hops_keeps_memory_in_proportion_to_the_graph():
    # The counts of every depth were kept until the end: 1 GB and more.
    out = _run_child("""
        import json, resource
        from quendal import DB
        db = DB()
        n = 1000
        db.put_many([(f"m/{i}", json.dumps({"_collection": "m", "_key": str(i)})) for i in range(n)])
        db.link_many([(f"m/{i}", f"m/{(i + 1) % n}", "e") for i in range(n)])
        def peak():  # this process's own peak: ru_maxrss keeps the forking worker's across exec
            return int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1])
        before = peak()
        print(db.query("SELECT b._key AS k, COUNT(*) AS c FROM MATCH ('m/0')-[:e*1..100000]->(b) GROUP BY b._key "
                       "ORDER BY c DESC LIMIT 1")[0].payload)
        print(json.loads(db.query("SELECT COUNT(*) AS c FROM MATCH (a:m)-[:e*1..100000]->(b)")[0].payload)["c"])
        print((peak() - before) // 1024)
    """)
    assert json.loads(out[0])["c"] == 100
    assert int(out[1]) == 1000 * 100000
    assert int(out[2]) < 200  # MB grown: the graph's size, not the depths'


def dp_walks(n, links, depths, undirected):
    """Walks of 1..depths steps from every node, counted per node and depth in Python."""
    steps = collections.defaultdict(list)
    for s, d in links:
        steps[s].append(d)
        if undirected and s != d:
            steps[d].append(s)
    level, total = {v: 1 for v in range(n)}, 0
    for _ in range(depths):
        nxt = collections.Counter()
        for v, c in level.items():
            for w in steps[v]:
                nxt[w] += c
        level = nxt
        total += sum(level.values())
    return total


def test_an_undirected_range_is_counted_not_walked():
    # It walked every one of them: 10 s and 460 MB before refusing at 5,000,000 rows.
    n = 3000
    links = [(i, (i * 7 + 3) % n) for i in range(n)] + [(i, (i + 1) % n) for i in range(n)]
    out = _run_child(f"""
        import json, resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        from quendal import DB
        db = DB()
        db.put_many([(f"m/{{i}}", json.dumps({{"_collection": "m", "_key": str(i)}})) for i in range({n})])
        db.link_many([(f"m/{{s}}", f"m/{{d}}", "e") for s, d in {links!r}])
        print(json.loads(db.query("SELECT COUNT(*) AS c FROM MATCH (a:m)-[:e*1..12]-(b)")[0].payload)["c"])
    """, timeout=300)
    assert int(out[0]) == dp_walks(n, links, 12, undirected=True)


def test_a_count_past_two_to_the_64_over_a_long_range_is_refused_in_words():
    # A ring of 1,000 with two chords: 28 s at about 200 ns per edge per depth before the refusal.
    n = 1000
    out = _run_child(f"""
        import json, resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        from quendal import DB
        db = DB()
        n = {n}
        db.put_many([(f"m/{{i}}", json.dumps({{"_collection": "m", "_key": str(i)}})) for i in range(n)])
        db.link_many([(f"m/{{i}}", f"m/{{i + 1}}", "e") for i in range(n - 1)]
                     + [(f"m/{{n - 1}}", "m/0", "e"), (f"m/{{n // 2}}", "m/0", "e"), (f"m/{{n // 3}}", f"m/{{n // 4}}", "e")])
        for arrow in ("->", "-"):
            try:
                db.query(f"SELECT COUNT(*) AS c FROM MATCH (a:m)-[:e*1..100000]{{arrow}}(b)")
                print("answered")
            except OSError as e:
                print(e)
    """, timeout=300)
    assert all(line.startswith("COUNT(*) does not fit in an unsigned 64-bit integer") for line in out), out


@pytest.fixture
def vectors():
    db = DB()
    db.put_many([(f"v/{k}", json.dumps({"_collection": "v", "_key": k})) for k in ("big", "small", "one", "off")])
    db.put_vector("v/big", "emb", [2e19, 2e19])
    db.put_vector("v/small", "emb", [1e-30, 1e-30])
    db.put_vector("v/one", "emb", [1.0, 1.0])
    db.put_vector("v/off", "emb", [1.0, 0.0])
    return db


@pytest.mark.parametrize("index", [None, "hnsw"])
def test_cosine_does_not_depend_on_a_vectors_length(vectors, index):
    if index:
        vectors.execute(f"CREATE INDEX ON v USING {index} (emb)")
    got = {h.slug: json.loads(h.payload)["c"] for h in vectors.query("SELECT VECTOR_COSINE(emb, [1, 1]) AS c FROM v")}
    assert got["v/big"] == pytest.approx(1.0, abs=1e-6)
    assert got["v/small"] == pytest.approx(1.0, abs=1e-6)
    assert got["v/one"] == pytest.approx(1.0, abs=1e-6)
    assert got["v/off"] == pytest.approx(math.sqrt(0.5), abs=1e-6)
    near = [h.slug for h in vectors.query("SELECT _key FROM v WHERE VECTOR_NEAR(emb, [1, 1], 4)")]
    assert near[-1] == "v/off" and sorted(near[:3]) == ["v/big", "v/one", "v/small"]
    ordered = [h.slug for h in vectors.query("SELECT _key FROM v ORDER BY VECTOR_COSINE(emb, [1, 1]) DESC")]
    assert ordered[-1] == "v/off"
    walk = vectors.query("SELECT a._key AS k FROM MATCH (a:v) ORDER BY VECTOR_COSINE(a.emb, [1, 1]) DESC")
    assert json.loads(walk[-1].payload)["k"] == "off"


def test_a_dot_product_whose_terms_overflow_and_cancel_keeps_its_value(vectors):
    vectors.put_vector("v/off", "emb", [2e19, -2e19])
    got = {h.slug: json.loads(h.payload)["d"] for h in vectors.query("SELECT VECTOR_DOT(emb, [2e19, 2e19]) AS d FROM v")}
    assert got["v/off"] == 0.0


# Every order of writing them: each road meets the rows in an order of its own.
@pytest.fixture(params=[(1e300, -1e300, 1.0), (1.0, 1e300, -1e300), (1e300, 1.0, -1e300)])
def summed(request):
    db = DB()
    db.put("h/0", json.dumps({"_collection": "h", "_key": "0"}))
    for i, x in enumerate(request.param):
        db.put(f"f/{i}", json.dumps({"_collection": "f", "_key": str(i), "x": x, "g": "a"}))
        db.link("h/0", f"f/{i}", "e")
    return db


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT SUM(x) AS s FROM f",
        "SELECT g, SUM(x) AS s FROM f GROUP BY g",
        "SELECT SUM(b.x) AS s FROM MATCH ('h/0')-[:e]->(b)",
        "SELECT SUM(b.x) AS s FROM MATCH (b:f)",
        "SELECT a._key AS k, SUM(b.x) AS s FROM MATCH (a:h)-[:e]->(b) GROUP BY a._key",
    ],
)
@pytest.mark.parametrize("indexed", [False, True])
def test_a_float_sum_has_one_answer_on_every_road(summed, sql, indexed):
    if indexed:
        summed.execute("CREATE INDEX ON f USING btree (x)")
        summed.execute("CREATE INDEX ON f USING btree (g)")
    assert json.loads(summed.query(sql)[0].payload)["s"] == 1.0


def test_avg_and_with_stages_use_the_same_sum(summed):
    assert json.loads(summed.query("SELECT AVG(x) AS s FROM f")[0].payload)["s"] == pytest.approx(1 / 3)
    with_sum = summed.query("SELECT s FROM MATCH ('h/0')-[:e]->(b) WITH SUM(b.x) AS s MATCH (z:h)")
    assert json.loads(with_sum[0].payload)["s"] == 1.0


def test_integer_sums_keep_their_kind(summed):
    db = DB()
    db.put_many([(f"i/{i}", json.dumps({"_collection": "i", "n": v})) for i, v in enumerate([2**62, 2**62, -5])])
    assert json.loads(db.query("SELECT SUM(n) AS s FROM i")[0].payload)["s"] == 2**63 - 5
