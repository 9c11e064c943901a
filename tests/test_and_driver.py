"""An AND of a field-indexed condition with a text, LIKE or shape condition starts from the
index with the smaller answer, whatever the order written, and a LIKE, ILIKE or NOT filter
under a LIMIT stops once the page is full. The rows and their order stay those of a table
that only has the indexes the text conditions need, on every open."""
import json

import pytest

from helpers import OPENS, open_road
from quendal import DB

N = 3000
BOX = "POLYGON((9.9 9.9, 10.1 9.9, 10.1 10.1, 9.9 10.1, 9.9 9.9))"
RARE = (77, 1234, 1238, 2001)


def doc(i):
    body = f"w{i % 200}" + (" common" if i % 3 == 0 else "") + (" rareword" if i in RARE else "")
    g = [10.0, 10.0] if i in RARE else [-170 + (i % 300) * 1.1, -70 + (i // 300) * 13.0]
    d = {"_collection": "d", "c": i % 10, "u": i, "body": body, "g": g, "s": f"name{i}" + ("zqxj" if i in RARE else "")}
    if i % 401 == 0:
        del d["g"]  # no distance: sorts after every measured row
    return json.dumps(d)


def fill(db, indexed):
    # The text conditions need their indexes; the reference table has nothing else.
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (body)")
    if indexed:
        for ix in ("btree (c)", "btree (u)", "spatial (g)", "gin (s)"):
            db.execute("CREATE INDEX ON d USING " + ix)
    db.put_many([(f"d/{i}", doc(i)) for i in range(N)])
    # Rows put again move to the end of the scan, and removals leave holes.
    db.put_many([(f"d/{i}", doc(i)) for i in range(7, N, 50)])
    for i in range(4, N, 37):
        db.remove(f"d/{i}")


# (field condition, other condition): the small answer is the other's in the first rows,
# the field index's in the later ones.
PAIRS = [
    ("c = 7", "BM25(body, 'rareword') > 0"),
    ("c = 7", "SEARCH('rareword')"),
    ("c = 7", f"ST_Intersects(g, {BOX})"),
    ("c = 7", "s LIKE '%zqxj%'"),
    ("c = 4", "s ILIKE '%ZQXJ%'"),
    ("c >= 1 AND c <= 4", "SEARCH('rareword')"),
    ("u = 1234", "BM25(body, 'common') > 0"),
    ("u = 1236", "SEARCH('common')"),
    ("u = 1238", f"ST_Intersects(g, {BOX})"),
    ("u IN (1237, 12)", "s LIKE '%name1%'"),
]

PAGES = [
    "SELECT _key FROM d WHERE s LIKE 'name1%' LIMIT 10",
    "SELECT _key FROM d WHERE s ILIKE 'NAME2%' LIMIT 5 OFFSET 3",
    "SELECT _key FROM d WHERE NOT (c = 3) LIMIT 10",
    "SELECT _key FROM d WHERE NOT (s LIKE 'name1%') LIMIT 10 OFFSET 20",
    "SELECT _key FROM d WHERE c = 3 AND s LIKE 'name%' LIMIT 10",
    "SELECT _key FROM d WHERE s LIKE 'name%' AND c = 3 LIMIT 10 OFFSET 280",
    "SELECT _key FROM d WHERE c = 3 AND NOT (s LIKE '%9') LIMIT 10",
    "SELECT _key FROM d WHERE s LIKE '%zqxj%' LIMIT 10",
    "SELECT _key FROM d WHERE s LIKE 'nomatch%' LIMIT 10",
    "SELECT _key FROM d WHERE s ILIKE '%ZQXJ' LIMIT 2 OFFSET 1",
]

NEAR = "ORDER BY ST_DISTANCE(g, POINT(10 10))"
# The nearest rows that pass filters: walked out from the point testing each row, or, when
# the filters' index answer is small or the rows that pass run out, measured and sorted.
NEAREST = [
    f"SELECT _key FROM d WHERE s LIKE 'name1%' {NEAR} LIMIT 3",
    f"SELECT _key FROM d WHERE NOT (c = 7) {NEAR} LIMIT 5",
    f"SELECT _key FROM d WHERE u > 100 AND s LIKE '%3' {NEAR} LIMIT 4 OFFSET 2",
    f"SELECT _key FROM d WHERE c = 7 {NEAR} LIMIT 2",
    f"SELECT _key FROM d WHERE s LIKE '%zqxj%' {NEAR} LIMIT 10",
    f"SELECT _key FROM d WHERE s LIKE '%00' {NEAR} LIMIT 20",
    f"SELECT _key FROM d WHERE c = 1 OR s LIKE '%77' {NEAR} LIMIT 6",
    f"SELECT _key FROM d WHERE NOT (c = 7) {NEAR} LIMIT 0",
    f"SELECT _key FROM d WHERE u = 1238 {NEAR} LIMIT 1",
    f"SELECT _key FROM d WHERE u < 2000 AND c = 7 {NEAR} LIMIT 3",
]


def queries():
    out = PAGES + NEAREST
    for field, other in PAIRS:
        for where in (f"{field} AND {other}", f"{other} AND {field}"):
            out += [f"SELECT _key FROM d WHERE {where}", f"SELECT _key FROM d WHERE {where} LIMIT 2"]
    out.append(f"SELECT _key FROM d WHERE c = 7 AND u < 100 AND SEARCH('rareword') AND ST_Intersects(g, {BOX})")
    out.append("SELECT _key FROM d WHERE BM25(body, 'rareword') > 0 AND u > 100 AND c = 7")
    return out


def answer(db, sql):
    return [h.payload for h in db.query(sql)]


@pytest.fixture(scope="module")
def wanted():
    """Each query's rows on the table without field indexes."""
    reference = DB()
    fill(reference, indexed=False)
    return {sql: answer(reference, sql) for sql in queries()}


@pytest.mark.parametrize("road", OPENS)
def test_ands_and_pages_answer_as_the_table_without_field_indexes(tmp_path, wanted, road):
    db = open_road(road, tmp_path, lambda d: fill(d, indexed=True))
    for sql, rows in wanted.items():
        assert answer(db, sql) == rows, sql
    # The rare rows are found whichever index drives.
    assert answer(db, "SELECT _key FROM d WHERE c = 7 AND BM25(body, 'rareword') > 0") == ['{"_key":"77"}']
    assert answer(db, f"SELECT _key FROM d WHERE ST_Intersects(g, {BOX}) AND u = 1238") == ['{"_key":"1238"}']
    assert len(answer(db, "SELECT _key FROM d WHERE c = 3 AND s LIKE 'name%' LIMIT 10")) == 10


def steps_of(db, sql):
    return [json.loads(h.payload) for h in db.explain(sql)]


@pytest.mark.parametrize("field, other, index", [
    (*PAIRS[0], "bm25"), (*PAIRS[2], "spatial"), (*PAIRS[3], "gin"), (*PAIRS[6], "btree"), (*PAIRS[8], "btree"),
])
def test_explain_names_one_driving_scan_for_both_orders(field, other, index):
    db = DB()
    fill(db, indexed=True)
    for where in (f"{field} AND {other}", f"{other} AND {field}"):
        plan = steps_of(db, f"SELECT _key FROM d WHERE {where}")
        assert plan[0]["step"] == "Index Scan" and plan[0]["index"] == index, plan
        # The other condition tests the rows the driving index gives.
        assert plan[1]["step"] != "Index Scan" and "Seq Scan" not in [s["step"] for s in plan], plan


@pytest.mark.parametrize("where", ["c = 3 AND s LIKE 'w%'", "s ILIKE 'W%' AND c = 3", "NOT (s LIKE '%9') AND c = 3"])
def test_explain_shows_a_like_or_not_page_sought_before_the_index(where):
    # A group of a tenth of a table this size costs more to list than a page costs to find.
    db = DB()
    db.execute("CREATE INDEX ON t USING btree (c)")
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "c": i % 10, "s": f"w{i}"})) for i in range(20000)])
    plan = steps_of(db, f"SELECT _key FROM t WHERE {where} LIMIT 10")
    assert plan[0]["step"] == "Seq Scan" and "until the page is full" in plan[0]["detail"], plan
    assert len(db.query(f"SELECT _key FROM t WHERE {where} LIMIT 10")) == 10


def test_explain_shows_the_nearest_walk_testing_its_filters():
    db = DB()
    fill(db, indexed=True)
    plan = steps_of(db, f"SELECT _key FROM d WHERE c = 7 {NEAR} LIMIT 2")
    assert plan[0]["step"] == "Index Scan" and "the nearest 2 by ST_DISTANCE(g)" in plan[0]["detail"], plan
    assert plan[1]["step"] == "Filter" and plan[1]["detail"] == "c = 7 (index: false)", plan
    # A few rows of a field index are measured and sorted instead.
    plan = steps_of(db, f"SELECT _key FROM d WHERE u = 1238 {NEAR} LIMIT 1")
    assert plan[0]["step"] == "Index Scan" and plan[0]["index"] == "btree", plan
