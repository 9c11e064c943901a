"""A row of many columns or a document of many members costs in proportion to the statement that
names them: each column and member named is looked up by hash, not found by a scan of the table's
columns or of the document, on every road (UPDATE, the plain road, MATCH, GROUP BY, views, SHOW,
CREATE INDEX)."""
import json
import textwrap

import pytest

from helpers import limited_child


def _run_child(script):
    # Generous limits: the old cost, the square of the row's width, ran for minutes at this size.
    return limited_child(script, timeout=240, memory=4 << 30, cpu=90)


N = 300_000
COLS = "', '.join('c%d' % i for i in range(N))"
ACOLS = "', '.join('a.c%d' % i for i in range(N))"

# The statements of each road, built in the child, over the row 'w/a' holding c0..cN-1 = 0..N-1.
WIDE = {
    "writes": [
        "db.execute('UPDATE w SET ' + ', '.join('c%d = %d' % (i, i) for i in range(N)))",
        "db.execute('CREATE INDEX i ON w USING btree (' + " + COLS + " + ')')",
        "db.execute('CREATE INDEX h ON w USING hash (' + " + COLS + " + ')')",
    ],
    "views and SHOW": [
        "db.execute('CREATE MATERIALIZED VIEW v AS SELECT * FROM w')",
        "db.execute('REFRESH MATERIALIZED VIEW v')",
        "db.show('SHOW v')",
        "db.execute('CREATE MATERIALIZED VIEW u AS SELECT _key, ' + " + COLS + " + ' FROM w')",
    ],
    "plain road": [
        "db.query('SELECT _key, ' + " + COLS + " + ' FROM w')",
        "db.query('SELECT DISTINCT ' + " + COLS + " + ' FROM w')",
        "db.query('SELECT _key FROM w WHERE ' + ' AND '.join('c%d = %d' % (i, i) for i in range(N)))",
        "db.query('SELECT COUNT(*) AS n FROM w GROUP BY ' + " + COLS + ")",
        "db.query('SELECT ' + " + COLS + " + ', COUNT(*) AS n FROM w GROUP BY ' + " + COLS + ")",
    ],
    "MATCH": [
        "db.query('SELECT a._key FROM MATCH (a:w) WHERE ' + ' AND '.join('a.c%d = %d' % (i, i) for i in range(N)))",
        "db.query('SELECT ' + " + ACOLS + " + ', COUNT(*) AS n FROM MATCH (a:w) GROUP BY ' + " + ACOLS + ")",
    ],
}


@pytest.mark.parametrize("declared", [True, False], ids=["declared table", "undeclared collection"])
@pytest.mark.parametrize("road", list(WIDE), ids=list(WIDE))
def test_statements_naming_every_column_of_a_wide_row_are_answered(road, declared):
    # Each statement is named on stderr before it runs, so that a failure shows which one.
    steps = "\n".join(f"print({s!r}[:60], file=sys.stderr, flush=True)\n{s}" for s in WIDE[road])
    out = _run_child(f"""
        import json, sys, quendal
        N = {N}
        db = quendal.DB()
        if {declared}:
            db.execute('CREATE TABLE w (_key TEXT PRIMARY KEY, ' + ', '.join('c%d INTEGER' % i for i in range(N)) + ')')
        db.put('w/a', json.dumps(dict([('_collection', 'w')] + [('c%d' % i, i) for i in range(N)])))
""" + textwrap.indent(steps, " " * 8) + """
        (row,) = db.query('SELECT * FROM w')
        doc = json.loads(row.payload)
        print(json.dumps([doc['c0'], doc['c%d' % (N - 1)], sum(1 for k in doc if k.startswith('c'))]))
    """)
    assert json.loads(out) == [0, N - 1, N]


def _row_of(db, sql):
    (hit,) = db.query(sql)
    return {k: v for k, v in json.loads(hit.payload).items() if not k.startswith("_")}


@pytest.fixture(params=[True, False], ids=["declared table", "undeclared collection"])
def wide(request):
    # Past the length from which names are hashed.
    from quendal import DB
    db = DB()
    n = 40
    if request.param:
        db.execute("CREATE TABLE w (_key TEXT PRIMARY KEY, " + ", ".join(f"c{i} INTEGER" for i in range(n)) + ")")
    db.put("w/a", json.dumps({"_collection": "w", **{f"c{i}": i for i in range(n)}}))
    return db, n


def test_hashed_lookups_answer_as_the_short_ones(wide):
    db, n = wide
    cols = ", ".join(f"c{i}" for i in reversed(range(n)))
    assert _row_of(db, f"SELECT {cols}, c3 AS again FROM w") == {**{f"c{i}": i for i in range(n)}, "again": 3}
    assert _row_of(db, f"SELECT {cols}, COUNT(*) AS k FROM w GROUP BY {cols}") == {
        **{f"c{i}": i for i in range(n)}, "k": 1}
    db.execute("UPDATE w SET " + ", ".join(f"c{i} = {i * 2}" for i in reversed(range(n))))
    assert _row_of(db, "SELECT * FROM w") == {f"c{i}": i * 2 for i in range(n)}
    db.execute(f"CREATE INDEX i ON w USING btree ({cols})")
    assert [h.slug for h in db.query("SELECT _key FROM w WHERE c39 = 78 AND c1 = 2")] == ["w/a"]
    with pytest.raises(OSError, match="named twice"):
        db.execute(f"CREATE INDEX j ON w USING hash ({cols}, c5)")
