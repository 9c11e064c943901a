"""DB.explain: the plan rows of a query (step, detail, seq, index) and, with analyze=True,
the summary row of one real run."""

import json
import re

import pytest

from quendal import DB


def people_rows():
    return [
        ("people/ann", {"_collection": "people", "name": "Ann", "age": 31, "city": "Oslo"}),
        ("people/bob", {"_collection": "people", "name": "Bob", "age": 25, "city": "Rome"}),
        ("people/cid", {"_collection": "people", "name": "Cid", "age": 42, "city": "Oslo"}),
        ("pets/rex", {"_collection": "pets", "name": "Rex", "city": "Oslo"}),
    ]


def load(d):
    for slug, doc in people_rows():
        d.put(slug, json.dumps(doc))
    d.link("people/ann", "people/bob", "knows")
    d.link("people/bob", "people/cid", "knows")
    d.link("people/ann", "pets/rex", "owns")


@pytest.fixture
def people(db):
    load(db)
    return db


@pytest.fixture
def indexed(tmp_path):
    """People with a built btree index on city and age (a declared index is built from the
    snapshot when the directory opens)."""
    d = DB(str(tmp_path / "db"))
    load(d)
    d.execute("CREATE INDEX ON people USING btree (city)")
    d.execute("CREATE INDEX ON people USING btree (age)")
    d.compact()
    d.close()
    d = DB(str(tmp_path / "db"))
    yield d
    d.close()


def plan(d, sql, analyze=False):
    hits = d.explain(sql, analyze=analyze)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def seq_rows(*rows):
    """Step-list rows as explain gives them: (step, detail[, index]) with seq from 0."""
    out = []
    for i, row in enumerate(rows):
        obj = {"step": row[0], "detail": row[1], "seq": i}
        if len(row) > 2:
            obj["index"] = row[2]
        out.append(obj)
    return out


# ---------------------------------------------------------------- plain SELECT pipelines


def test_plain_select_with_where_order_and_limit(people):
    got = plan(people, "SELECT name FROM people WHERE age > 30 ORDER BY age DESC, name LIMIT 2 OFFSET 1")
    assert got == seq_rows(
        ("Seq Scan", "collection (3 rows)"),
        ("Filter", "age > 30"),
        ("Sort", "age DESC, name ASC"),
        ("Offset", "1"),
        ("Limit", "2"),
        ("Project", "name"),
    )


def test_payload_text_is_compact_with_sorted_keys(people):
    (hit,) = people.explain("SELECT * FROM ALL")
    assert hit.payload == '{"detail":"all nodes","seq":0,"step":"Seq Scan"}'


def test_explain_runs_nothing_and_counts_missing_collection_as_empty(people):
    assert plan(people, "SELECT * FROM nobody WHERE x = 1") == seq_rows(
        ("Seq Scan", "collection (0 rows)"),
        ("Filter", "x = 1 (index: false)"),
    )


@pytest.mark.parametrize(
    "where, step, detail",
    [
        ("city = 'Oslo'", "Filter", 'city = "Oslo" (index: false)'),
        ("city != 'Oslo'", "Filter", 'city != "Oslo"'),
        ("age < 0.25", "Filter", "age < 0.25"),
        ("age >= 30", "Filter", "age >= 30"),
        ("age <= -2.5", "Filter", "age <= -2.5"),
        ("age BETWEEN 1 AND 2.5", "Filter", "age BETWEEN 1 AND 2.5"),
        ("city IN ('Oslo', 'Rome', 'Bern')", "Filter", "city IN (3 values)"),
        ("tags @> ['a', 'b']", "Filter", "tags @> (2 values)"),
        ("name LIKE 'A%'", "Filter", "name LIKE 'A%'"),
        ("name ILIKE 'a%'", "Filter", "name ILIKE 'a%'"),
        ("nick IS NULL", "Filter", "nick IS NULL"),
        ("nick IS NOT NULL", "Filter", "nick IS NOT NULL"),
        ("NOT age = 3", "Filter", "NOT (...)"),
        ("age = 1 OR age = 2 OR city = 'Oslo'", "Filter", "OR (3 branches)"),
        # Equalities of one member joined by OR are its IN list, which an index serves.
        ("age = 1 OR age = 2 OR age = 3", "Filter", "age IN (3 values)"),
        ("ST_Contains(shape, POINT(13.4 52.5))", "Spatial Filter", "ST_Contains(POINT(52.5,13.4))"),
        ("ST_Contains(shape, POLYGON((0 0, 0 1, 1 1)))", "Spatial Filter", "ST_Contains(polygon)"),
        ("ST_Within(g, POLYGON((10 50, 11 50, 11 51)))", "Spatial Filter", "ST_Within(polygon)"),
        ("ST_Intersects(g, POLYGON((1 2, 3 4, 3 2)))", "Spatial Filter", "ST_Intersects(polygon)"),
        ("ST_Length(route, 1000)", "Spatial Filter", "ST_Length(route) > 1000m"),
        ("ST_Perimeter(g, 2.5)", "Spatial Filter", "ST_Perimeter(g) > 2.5m"),
        ("ST_Area(g, 5)", "Spatial Filter", "ST_Area(g) > 5m\u00b2"),
        ("SEARCH('grpah')", "Search Filter", "SEARCH('grpah')"),
        ("SEARCH('grpah', typo => 1)", "Search Filter", "SEARCH('grpah', typo => 1)"),
        ("BM25(body, 'graph') > 0.5", "BM25 Filter", "body match 'graph' score > 0.5"),
    ],
)
def test_filter_step_texts(people, where, step, detail):
    assert plan(people, f"SELECT * FROM people WHERE {where}") == seq_rows(
        ("Seq Scan", "collection (3 rows)"), (step, detail)
    )


@pytest.mark.parametrize(
    "where, first",
    [
        ("ST_DWithin(loc, POINT(13.4 52.5), 500)", ("Spatial Filter", "ST_DWithin(52.5,13.4,500m)")),
        ("ST_Distance(route, POINT(10 20.5), 1000)", ("Spatial Filter", "ST_Distance(route,20.5,10) < 1000m")),
        ("VECTOR_NEAR(emb, [0.5, 1], 7)", ("Vector Scan", "emb top-7 nearest")),
    ],
)
def test_leading_spatial_and_vector_steps(people, where, first):
    # These filters start the pipeline; the collection becomes an equality on _collection.
    assert plan(people, f"SELECT * FROM people WHERE {where}") == seq_rows(
        first, ("Filter", '_collection = "people" (index: false)')
    )


def test_key_lookup_is_a_scan_of_one_hash(people):
    (row, held, filt) = plan(people, "SELECT * FROM people WHERE _key = 'ann' AND age > 1")
    assert row["step"] == "Scan" and re.fullmatch(r"lookup slug hash \d+", row["detail"])
    # The slug may name a node another table holds: the lookup keeps the table's own.
    assert held["detail"].startswith('_collection = "people"') and held["seq"] == 1
    assert filt == {"step": "Filter", "detail": "age > 1", "seq": 2}


@pytest.mark.parametrize("where, keys", [
    ("_key IN ('cid', 'ann', 'cid')", 2),
    ("age > 1 AND _key IN ('ann', 'nobody')", 2),
])
def test_key_list_is_a_scan_of_its_hashes(people, where, keys):
    # The slugs of the keys are looked up; the member list is not read.
    rows = plan(people, f"SELECT * FROM people WHERE {where}")
    assert rows[0] == {"step": "Scan", "detail": f"{keys} hashes", "seq": 0}
    assert rows[-1]["step"] == "Filter" and rows[-1]["detail"].startswith("_key IN (")


def test_key_list_with_a_value_that_is_no_string_scans_the_collection(people):
    assert plan(people, "SELECT * FROM people WHERE _key IN ('ann', 3)") == seq_rows(
        ("Seq Scan", "collection (3 rows)"), ("Filter", "_key IN (2 values)"))


@pytest.mark.parametrize(
    "sql, tail",
    [
        ("SELECT DISTINCT city FROM people", [("Distinct", "deduplicate"), ("Project", "city")]),
        (
            "SELECT city, COUNT(*) FROM people GROUP BY city HAVING COUNT(*) > 1",
            [("GroupBy", "city"), ("Having", "filter"), ("Project", "city, __AGG__COUNT__*")],
        ),
        ("SELECT * FROM people ORDER BY a ASC, b DESC", [("Sort", "a ASC, b DESC")]),
        ("SELECT * FROM people ORDER BY emb <=> [0.5, 0.25]", [("Vector Sort", "emb")]),
        ("SELECT * FROM people ORDER BY BM25(body, 'q')", [("Score Sort", "ASC")]),
        ("SELECT * FROM people ORDER BY BM25(body, 'q') DESC", [("Score Sort", "DESC")]),
        ("SELECT * FROM people ORDER BY BM25(body, 'q') ASC", [("Score Sort", "ASC")]),
        ("SELECT *, BM25(body, 'x') FROM people", [("Score Project", "1 projection(s)")]),
        ("SELECT name AS n FROM people", [("Project", "__AS__n\u0001name")]),
    ],
)
def test_shaping_step_texts(people, sql, tail):
    assert plan(people, sql) == seq_rows(("Seq Scan", "collection (3 rows)"), *tail)


# ---------------------------------------------------------------- index flag and member


def test_indexed_equality_carries_index_member_and_flag(indexed):
    # The "(index: ...)" flag looks the field up under the pipeline's collection, like the
    # "index" member. The index gives the rows, so the member list is not read and no scan
    # of it is listed.
    assert plan(indexed, "SELECT * FROM people WHERE city = 'Oslo'") == seq_rows(
        ("Index Scan", 'city = "Oslo" (index: true)', "btree"),
    )


def test_unindexed_equality_has_no_index_member(people):
    assert plan(people, "SELECT * FROM people WHERE city = 'Oslo'") == seq_rows(
        ("Seq Scan", "collection (3 rows)"),
        ("Filter", 'city = "Oslo" (index: false)'),
    )


def test_index_member_on_the_driving_step_only(indexed):
    # The smallest index answer (city IN, two rows) gives the set and comes first; the other
    # filters, indexed or not, test its rows in their written order.
    got = plan(
        indexed,
        "SELECT * FROM people WHERE age > 1 AND age BETWEEN 1 AND 99 AND city IN ('Oslo') "
        "AND city != 'Rome' AND name = 'Ann' AND city LIKE 'O%'",
    )
    assert got == seq_rows(
        ("Index Scan", "city IN (1 values)", "btree"),
        ("Filter", "age > 1"),
        ("Filter", "age BETWEEN 1 AND 99"),
        ("Filter", 'city != "Rome"'),
        ("Filter", 'name = "Ann" (index: false)'),
        ("Filter", "city LIKE 'O%'"),
    )


@pytest.mark.parametrize("method", ["btree", "hash"])
def test_each_step_is_named_by_what_runs(db, method):
    load(db)
    db.execute(f"CREATE INDEX ON people USING {method} (age)")
    assert plan(db, "SELECT * FROM people WHERE age = 31") == seq_rows(
        ("Index Scan", "age = 31 (index: true)", method),
    )
    # Null and lists are tested on each document: the index lists no key for them, and the
    # member list is read.
    assert plan(db, "SELECT * FROM people WHERE age = NULL")[0]["step"] == "Seq Scan"
    assert plan(db, "SELECT * FROM people WHERE age = NULL")[1] == {
        "step": "Filter", "detail": "age = null (index: false)", "seq": 1}
    # A page in the order of the indexed member comes from the index, not from a sort.
    sql = "SELECT name FROM people ORDER BY age DESC LIMIT 2"
    assert plan(db, sql) == seq_rows(
        ("Index Scan", "collection (3 rows) in age DESC order", method),
        ("Index Order", "age DESC", method),
        ("Limit", "2"),
        ("Project", "name"),
    )
    assert [json.loads(h.payload)["name"] for h in db.query(sql)] == ["Cid", "Ann"]
    # Without a LIMIT, or on a member without an index, the collection is read and sorted.
    assert [r["step"] for r in plan(db, "SELECT name FROM people ORDER BY age DESC")] == ["Seq Scan", "Sort", "Project"]
    assert [r["step"] for r in plan(db, "SELECT name FROM people ORDER BY name LIMIT 2")] == [
        "Seq Scan", "Sort", "Limit", "Project"]
    # A text bound orders texts: the index of the member serves it, a member without one is a filter.
    db.execute(f"CREATE INDEX ON people USING {method} (name)")
    assert plan(db, "SELECT * FROM people WHERE name >= 'B'") == [{
        "step": "Index Scan", "detail": 'name >= "B"', "index": method, "seq": 0}]
    assert plan(db, "SELECT * FROM people WHERE city < 'B'")[1] == {"step": "Filter", "detail": 'city < "B"', "seq": 1}


def test_index_of_another_collection_does_not_count(indexed):
    assert plan(indexed, "SELECT * FROM pets WHERE city = 'Oslo'") == seq_rows(
        ("Seq Scan", "collection (1 rows)"),
        ("Filter", 'city = "Oslo" (index: false)'),
    )


# ---------------------------------------------------------------- other query kinds


@pytest.mark.parametrize(
    "sql, row",
    [
        (
            "SELECT a.name, b.name FROM MATCH (a:people)-[:knows]->(b)",
            {"step": "MATCH Aggregate", "detail": "hops: 1, returns: 2, group_by: 0"},
        ),
        (
            "SELECT a.city, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b)-[:knows]->(c) GROUP BY a.city",
            {"step": "MATCH Aggregate", "detail": "hops: 2, returns: 2, group_by: 1"},
        ),
        (
            "SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b) "
            "UNION SELECT b.name AS n FROM MATCH (a:people)-[:owns]->(b)",
            {"step": "MATCH Aggregate UNION", "detail": "arms: 2"},
        ),
        (
            "SELECT a._key AS k FROM MATCH (a:people) UNION SELECT a._key AS k FROM MATCH (a:pets) "
            "UNION SELECT a._key AS k FROM MATCH (a:people)",
            {"step": "MATCH Aggregate UNION", "detail": "arms: 3"},
        ),
        (
            "SELECT length(p) AS hops FROM MATCH SHORTEST (a:people)-[p*]->(b:people) "
            "WHERE a._key = 'people/ann' AND b._key = 'people/cid'",
            {"step": "Shortest Path"},
        ),
        ("SELECT a FROM people AS a, MATCH (b:people) WHERE b._key = 'x'", {"step": "Multi-FROM Join"}),
    ],
)
def test_other_query_kinds_give_one_row(people, sql, row):
    assert plan(people, sql) == [row]


# ---------------------------------------------------------------- EXPLAIN ANALYZE

TIME = re.compile(r"\d+\.\d{3}")


@pytest.mark.parametrize(
    "sql, n",
    [
        ("SELECT * FROM people WHERE city = 'Oslo'", 2),
        ("SELECT * FROM people WHERE age > 100", 0),
        ("SELECT * FROM nobody", 0),
        ("SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b)", 2),
        (
            "SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b) "
            "UNION SELECT b.name AS n FROM MATCH (a:people)-[:knows]->(b)",
            2,
        ),
    ],
)
def test_analyze_appends_actual_results(people, sql, n):
    assert len(people.query(sql)) == n
    got = plan(people, sql, analyze=True)
    assert got[:-1] == plan(people, sql)
    last = got[-1]
    assert set(last) == {"step", "rows", "time_ms"}
    assert last["step"] == "Actual Results" and last["rows"] == n
    assert isinstance(last["time_ms"], str) and TIME.fullmatch(last["time_ms"])


def test_analyze_summary_payload_text(people):
    hit = people.explain("SELECT * FROM people", analyze=True)[-1]
    assert re.fullmatch(r'\{"rows":3,"step":"Actual Results","time_ms":"\d+\.\d{3}"\}', hit.payload)


def test_analyze_of_show_runs_it_then_fails_to_plan(people):
    with pytest.raises(OSError, match=re.escape("expected SELECT, got `Kw(Show)`")):
        people.explain("SHOW TABLES", analyze=True)


def test_analyze_runs_a_vector_sort(people):
    sql = "SELECT * FROM people ORDER BY VECTOR_COSINE(emb, [1.0, 0.0])"
    last = json.loads(people.explain(sql, analyze=True)[-1].payload)
    assert last["step"] == "Actual Results" and last["rows"] == len(people.query(sql))
    # A vector literal that cannot be one fails the same way in both.
    bad = "SELECT * FROM people ORDER BY VECTOR_COSINE(emb, [1" + "0" * 50 + "])"
    with pytest.raises(OSError) as run_error:
        people.query(bad)
    with pytest.raises(OSError) as analyze_error:
        people.explain(bad, analyze=True)
    assert str(analyze_error.value) == str(run_error.value)


# ---------------------------------------------------------------- arguments and errors


def test_signature_and_docstring():
    assert DB.explain.__text_signature__ == "($self, sql, analyze=False)"
    assert DB.explain.__doc__.splitlines()[0] == (
        "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it."
    )


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, "missing 1 required positional argument: 'sql'"),
        (("SELECT * FROM a", False, 1), {}, TypeError, "takes from 1 to 2 positional arguments but 3 were given"),
        (("SELECT * FROM a",), {"analyse": True}, TypeError, "unexpected keyword argument 'analyse'"),
        ((5,), {}, TypeError, "argument 'sql'"),
        (("SELECT * FROM a",), {"analyze": None}, TypeError, "argument 'analyze'"),
        (("SELECT * FROM a", 1), {}, TypeError, "argument 'analyze'"),
        (("SELECT * FROM a", "yes"), {}, TypeError, "argument 'analyze'"),
        (("SELECT * FROM a",), {"sql": "x"}, TypeError, "multiple values for argument 'sql'"),
    ],
)
def test_argument_errors(db, args, kwargs, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        db.explain(*args, **kwargs)


def test_keyword_arguments_and_numpy_bool(people):
    np = pytest.importorskip("numpy")
    sql = "SELECT * FROM people"
    assert plan(people, sql) == [json.loads(h.payload) for h in people.explain(sql=sql, analyze=False)]
    assert plan(people, sql, analyze=np.bool_(True))[-1]["rows"] == 3


def test_closed_db(closed_db):
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.explain("SELECT * FROM a")
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.explain("SELECT * FROM a", analyze=True)
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError, match="argument 'analyze'"):
        closed_db.explain("SELECT * FROM a", analyze=None)


@pytest.mark.parametrize(
    "sql, message",
    [
        ("", "unexpected end of input, expected SELECT"),
        ("SHOW TABLES", "expected SELECT, got `Kw(Show)`"),
        ("EXPLAIN SELECT * FROM people", "expected SELECT, got `Kw(Explain)`"),
        ("INSERT INTO people (_key) VALUES ('x')", "expected SELECT, got `Kw(Insert)`"),
        ("SELECT * FROM", "unexpected end of input"),
        ("SELECT * FROM people WHERE " + "(" * 300 + "a = 1" + ")" * 300, "query nesting too deep"),
    ],
)
@pytest.mark.parametrize("analyze", [False, True])
def test_unplannable_text_raises_the_parser_error(people, sql, message, analyze):
    with pytest.raises(OSError, match=re.escape(message)):
        people.explain(sql, analyze=analyze)


# Every statement and query form: explain either plans it or refuses it with OSError, and
# neither explain nor EXPLAIN ANALYZE ever changes the database.
STATEMENT_FORMS = [
    "INSERT INTO people (_key, name) VALUES ('zed', 'Zed')",
    "INSERT INTO people (_key, name) VALUES ('y1', 'a'), ('y2', 'b')",
    "UPDATE people SET age = 1 WHERE _key = 'ann'",
    "DELETE FROM people WHERE _key = 'ann'",
    "DELETE FROM ALL",
    "INSERT ('people/ann')-[:likes]->('people/cid')",
    "DELETE ('people/ann')-[:knows]->('people/bob')",
    "UPDATE ('people/ann')-[:knows {}]->('people/bob') SET w = 1",
    "MATCH (s:people) INSERT (s)-[:member_of]->(clubs/c1)",
    "CREATE TABLE t (a TEXT, b INTEGER)",
    "CREATE INDEX ON people USING btree (age)",
    "CREATE MATERIALIZED VIEW v AS SELECT * FROM people",
    "REFRESH VIEW v",
    "DROP TABLE people",
    "DROP INDEX ON people USING btree (age)",
    "ALTER TABLE people RENAME TO folk",
    "REINDEX ON people USING btree (age)",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "COMPACT",
    "SET WAL_FORMAT = 'json'",
    "SET max_match_rows = 5",
    "SHOW TABLES",
    "show edges",
    "SHOW people",
    "EXPLAIN SELECT * FROM people",
    "EXPLAIN ANALYZE SELECT * FROM people",
    "MATCH (a:people) RETURN a",
    "SELECT 1",
    "SELECT * FROM people; DELETE FROM people",
    "   ",
    "-- a comment",
    "frobnicate",
    "SELECT * FROM people WHERE age > $1",
    "SELECT * FROM people WHERE " + "(" * 256 + "age = 1" + ")" * 256,
    "SELECT * FROM people WHERE VECTOR_NEAR(emb, [1, 2], 3)",
    "SELECT * FROM people WHERE ST_DWithin(loc, POINT(1 2), 5)",
    "SELECT * FROM people WHERE SEARCH('ann')",
    "SELECT a.name FROM MATCH (a:people)-[:knows*1..3]->(b) WHERE b.age > 30 ORDER BY a.name LIMIT 1",
    "SELECT a.name FROM MATCH (a:people)-[r:knows]-(b) WITH a, COUNT(*) AS c MATCH (a)-[:owns]->(p) RETURN p",
    "SELECT length(p) AS l FROM MATCH SHORTEST (a:people)-[p*]->(b:people) "
    "WHERE a._key = 'people/ann' AND b._key = 'people/zzz'",
    "SELECT x FROM people AS a, MATCH SHORTEST (s:people)-[r]->(e) WHERE s._key = 'x' AND e._key = 'y'",
]


def snapshot_of(d):
    return sorted(d.all_slugs()), d.edge_count(), [h.payload for h in d.show("SHOW TABLES")]


@pytest.mark.parametrize("sql", STATEMENT_FORMS)
@pytest.mark.parametrize("analyze", [False, True])
def test_every_form_is_planned_or_refused_without_change(people, sql, analyze):
    before = sorted((h.slug, h.payload) for h in people.query("SELECT * FROM ALL")), snapshot_of(people)
    try:
        rows = plan(people, sql, analyze=analyze)
    except OSError as e:
        assert str(e)
    else:
        assert rows and all(isinstance(r.get("step"), str) for r in rows)
        assert (rows[-1]["step"] == "Actual Results") == analyze
    after = sorted((h.slug, h.payload) for h in people.query("SELECT * FROM ALL")), snapshot_of(people)
    assert after == before
    assert people.query("SELECT * FROM people WHERE age > 30")  # still usable


def test_the_nearest_rows_by_distance_name_the_grid_that_gives_them():
    # Shown as a scan of the whole collection and a score sort, where the grid answered.
    db = DB()
    for i in range(20):
        db.put(f"airports/a{i}", json.dumps({"_collection": "airports", "geom": [10 + i / 10, 50]}))
        db.put(f"countries/c{i}", json.dumps({"_collection": "countries", "geom": [10 + i / 10, 50]}))
    sql = "SELECT _key FROM {} ORDER BY ST_DISTANCE(geom, POINT(10 50)) ASC LIMIT 5"
    scanned = seq_rows(("Seq Scan", "collection (20 rows)"), ("Score Sort", "ASC"), ("Limit", "5"), ("Project", "_key"))
    assert plan(db, sql.format("airports")) == scanned
    db.execute("CREATE INDEX ON airports USING spatial (geom)")
    assert plan(db, sql.format("airports")) == seq_rows(
        ("Index Scan", "collection (20 rows), the nearest 5 by ST_DISTANCE(geom)", "spatial"),
        ("Index Order", "ASC", "spatial"), ("Limit", "5"), ("Project", "_key"))
    # The grid serves the collection it was declared on only.
    assert plan(db, sql.format("countries")) == scanned
    near = "SELECT _key FROM {} WHERE ST_DWithin(geom, POINT(10 50), 100)"
    assert plan(db, near.format("airports"))[0] == {"step": "Spatial Filter", "detail": "ST_DWithin(50,10,100m)",
                                                    "seq": 0, "index": "spatial"}
    assert "index" not in plan(db, near.format("countries"))[0]
    assert [h.slug for h in db.query(sql.format("airports"))] == [f"airports/a{i}" for i in range(5)]
