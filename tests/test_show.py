"""SHOW statements through DB.show and the SHOW road of DB.query."""

import json

import pytest

from helpers import OPENS, open_road, put_doc, rows, show_rows


@pytest.fixture
def graph(db):
    put_doc(db, "users", "a", name="Ann", age=30)
    put_doc(db, "users", "b", name="Bo", age=41.5)
    put_doc(db, "posts", "p1", title="x")
    put_doc(db, "posts", "p2", title="y")
    db.link("users/a", "posts/p1", "wrote")
    db.link("users/a", "posts/p2", "wrote")
    db.link("users/b", "posts/p1", "likes")
    db.link("users/a", "users/b", "knows")
    db.link("users/a", "ghost/1", "knows")  # target never stored
    db.link("posts/p1", "users/b", "about")
    return db


def test_show_tables_counts_and_sizes(graph):
    graph.execute("CREATE TABLE empty (x TEXT)")
    got = show_rows(graph, "SHOW TABLES")
    assert [r["name"] for r in got] == ["empty", "posts", "users"]
    by_name = {r["name"]: r for r in got}
    assert by_name["empty"] == {"name": "empty", "count": 0, "size_bytes": 0}
    assert by_name["users"]["count"] == 2
    assert by_name["users"]["size_bytes"] == len(graph.get("users/a").encode()) + len(graph.get("users/b").encode())
    # Keys in byte order in the payload text.
    assert graph.show("SHOW TABLES")[0].payload.startswith('{"count":')
    assert graph.show("SHOW TABLES")[0].slug == ""


@pytest.mark.parametrize("sql", ["show tables", "Show Tables", "SHOW TABLE"])
def test_show_tables_spellings(graph, sql):
    assert show_rows(graph, sql) == show_rows(graph, "SHOW TABLES")


@pytest.mark.parametrize("sql", ["SHOW TABLES extra words", 'SHOW TABLE "quoted" extra'])
def test_show_tables_with_trailing_words_is_refused(graph, sql):
    with pytest.raises(OSError, match="expected end of input"):
        graph.show(sql)


def test_show_tables_drops_a_collection_with_its_last_node(graph):
    graph.remove("posts/p1")
    graph.remove("posts/p2")
    assert [r["name"] for r in show_rows(graph, "SHOW TABLES")] == ["users"]


def test_show_declared_columns(db):
    db.execute("CREATE TABLE s (name TEXT, loc GEO, ok BOOLEAN, seen_at TIMESTAMPTZ)")
    assert show_rows(db, "SHOW s") == [
        {"field": "_key", "type": "TEXT", "primary_key": True, "source": "declared"},
        {"field": "name", "type": "TEXT", "primary_key": False, "source": "declared"},
        {"field": "loc", "type": "GEO", "primary_key": False, "source": "declared"},
        {"field": "ok", "type": "BOOLEAN", "primary_key": False, "source": "declared"},
        {"field": "seen_at", "type": "TIMESTAMPTZ", "primary_key": False, "source": "declared"},
        {"field": "_created_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
        {"field": "_updated_unix", "type": "INTEGER", "primary_key": False, "source": "declared"},
    ]


def test_show_inferred_columns(db):
    put_doc(db, "c", "1", s="x", i=-3, f=1.5, b=True, e=[], v=[1, 2.5], mixed=[1, "a"], o={"k": 1}, n=None)
    put_doc(db, "c", "2", s=5, late=2)
    put_doc(db, "C", "3", other="not listed")
    assert show_rows(db, "SHOW c") == [
        {"field": f, "type": t, "source": "inferred"}
        for f, t in [
            ("_key", "TEXT"), ("b", "BOOLEAN"), ("e", "VECTOR"), ("f", "REAL"), ("i", "INTEGER"),
            ("late", "INTEGER"), ("mixed", "JSON"), ("o", "JSON"), ("s", "TEXT"), ("v", "VECTOR"),
        ]
    ]


# A word that names no collection is refused, not answered with an empty list.
@pytest.mark.parametrize("sql", ["SHOW nothing", "SHOW indexes", "SHOW INDEXES", "SHOW VIEWS", "SHOW TABLS",
                                 "SHOW nope", "SHOW Users"])
@pytest.mark.parametrize("road", ["show", "query"])
def test_show_of_a_name_that_is_no_collection_is_refused(graph, road, sql):
    name = sql.split()[1]
    with pytest.raises(OSError, match=f"SHOW {name}: no collection is named {name}; SHOW takes TABLES"):
        getattr(graph, road)(sql)


# Every SHOW form that names a collection refuses a name that is none, as `SHOW nope` does.
@pytest.mark.parametrize(
    "sql, form, name",
    [
        ("SHOW CREATE TABLE nope", "SHOW CREATE TABLE", "nope"),
        ("SHOW TABLE nope", "SHOW CREATE TABLE", "nope"),
        ("SHOW CREATE TABLE Users", "SHOW CREATE TABLE", "Users"),
        ("SHOW CREATE TABLE order", "SHOW CREATE TABLE", "order"),
        ("SHOW EDGES FROM nope", "SHOW EDGES FROM", "nope"),
        ("SHOW EDGES TO nope", "SHOW EDGES TO", "nope"),
        ("SHOW EDGES FROM users TO nope", "SHOW EDGES TO", "nope"),
        ("SHOW EDGES FROM ghost", "SHOW EDGES FROM", "ghost"),
    ],
)
@pytest.mark.parametrize("road", ["show", "query"])
def test_every_show_form_refuses_a_name_that_is_no_collection(graph, road, sql, form, name):
    with pytest.raises(OSError, match=f"{form} {name}: no collection is named {name}; SHOW takes TABLES"):
        getattr(graph, road)(sql)


# An index declares its table without columns: the table still shows what its documents hold,
# and offers no DDL (`CREATE TABLE p ()` does not parse).
@pytest.mark.parametrize("index", ["CREATE INDEX ON users USING btree (age)", "CREATE INDEX ON users USING gin (name)"])
def test_a_table_an_index_declared_shows_its_inferred_fields(graph, index):
    before = show_rows(graph, "SHOW users")
    assert [r["field"] for r in before] == ["_key", "age", "name"]
    graph.execute(index)
    assert show_rows(graph, "SHOW users") == before
    assert graph.schema_ddl("users") is None
    assert show_rows(graph, "SHOW CREATE TABLE users") == [{"ddl": "-- no CREATE TABLE declared for 'users'"}]


def test_show_create_table(db):
    db.execute("CREATE TABLE students (name TEXT, age INTEGER)")
    ddl = "CREATE TABLE students (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), name TEXT, age INTEGER)"
    assert show_rows(db, "SHOW CREATE TABLE students") == [{"ddl": ddl}]
    assert show_rows(db, "SHOW TABLE students") == [{"ddl": ddl}]
    assert show_rows(db, 'SHOW CREATE TABLE "students"') == [{"ddl": ddl}]


# The DDL offered reads back to the same table: names that are keywords or hold a space are
# quoted, and the clock stamps every table has are left out.
@pytest.mark.parametrize(
    "create, ddl",
    [
        ("CREATE TABLE t (a TEXT)", "CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), a TEXT)"),
        ("CREATE TABLE Order (x TEXT)", 'CREATE TABLE "Order" (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), x TEXT)'),
        ("CREATE TABLE t (Order TEXT, count INTEGER)", 'CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), "Order" TEXT, "count" INTEGER)'),
        ('CREATE TABLE "My T" ("a b" TEXT)', 'CREATE TABLE "My T" (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), "a b" TEXT)'),
        ('CREATE TABLE t ("say ""hi""" TEXT)', 'CREATE TABLE t (_key TEXT PRIMARY KEY DEFAULT UUIDV4(), "say ""hi""" TEXT)'),
    ],
)
def test_offered_ddl_reads_back(db, create, ddl):
    from quendal import DB

    db.execute(create)
    name = show_rows(db, "SHOW TABLES")[0]["name"]
    assert db.schema_ddl(name) == ddl
    assert show_rows(db, f'SHOW CREATE TABLE "{name}"') == [{"ddl": ddl}]
    with DB() as again:
        assert again.execute(ddl) == 1
        assert again.schema_ddl(name) == ddl


def test_show_edges_forms(graph):
    assert show_rows(graph, "SHOW EDGES") == [
        {"from": "posts", "type": "about", "to": "users", "count": 1},
        {"from": "users", "type": "knows", "to": None, "count": 1},  # to ghost/1, never stored
        {"from": "users", "type": "knows", "to": "users", "count": 1},
        {"from": "users", "type": "likes", "to": "posts", "count": 1},
        {"from": "users", "type": "wrote", "to": "posts", "count": 2},
    ]
    # FROM alone counts them by type, the edge to a node never stored too.
    assert show_rows(graph, "SHOW EDGES FROM users") == [
        {"from": "users", "type": "knows", "count": 2},
        {"from": "users", "type": "likes", "count": 1},
        {"from": "users", "type": "wrote", "count": 2},
    ]
    assert show_rows(graph, "SHOW EDGES FROM users TO posts") == [
        {"from": "users", "type": "likes", "to": "posts", "count": 1},
        {"from": "users", "type": "wrote", "to": "posts", "count": 2},
    ]
    assert show_rows(graph, "SHOW EDGES TO users") == [
        {"from": "posts", "type": "about", "to": "users", "count": 1},
        {"from": "users", "type": "knows", "to": "users", "count": 1},
    ]


def test_show_edges_follows_removals(graph):
    graph.remove("posts/p1")
    assert show_rows(graph, "SHOW EDGES FROM users TO posts") == [{"from": "users", "type": "wrote", "to": "posts", "count": 1}]


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SHOW", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Eof`"),
        ('SHOW "x"', "SHOW x: no collection is named x"),
        ("SHOW order", "expected TABLES, CREATE TABLE, EDGES, or a collection name, got `Kw(Order)`"),
        ("SHOW CREATE x", "expected TABLE, got `Ident(\"x\")`"),
        ("SHOW CREATE TABLE", "unexpected end of input, expected identifier"),
        ("SHOW EDGES FROM", "unexpected end of input, expected identifier"),
        ("SHOW EDGES FROM a TO ,", "expected identifier, got `Comma`"),
        ("", "unexpected end of input, expected SHOW"),
        ("SELECT * FROM t", "expected SHOW, got `Kw(Select)`"),
        ("SHOW #", "expected valid SQL token"),
    ],
)
def test_show_errors(graph, sql, message):
    with pytest.raises(OSError) as e:
        graph.show(sql)
    assert message in str(e.value)


def test_query_takes_the_show_road(graph):
    via_query = rows(graph, "  show EDGES from users")
    assert via_query == show_rows(graph, "SHOW EDGES FROM users")
    with pytest.raises(OSError, match="expected TABLES"):
        graph.query("SHOW")


def test_show_argument_errors(db, closed_db):
    with pytest.raises(TypeError):
        db.show(None)
    with pytest.raises(OSError, match="DB is closed"):
        closed_db.show("SHOW TABLES")


def fill_loose_ends(db):
    for k in ("p/a", "q/b", "r/c"):
        db.put(k, json.dumps({"_collection": k[0]}))
    db.put("z/d", json.dumps({}))  # a node in no collection
    # o/9, nope/x and nope/y are never stored: an edge may start or end at them.
    for a, b, t in [("p/a", "q/b", "e"), ("p/a", "r/c", "e"), ("p/a", "q/b", "e"), ("p/a", "z/d", "e"),
                    ("p/a", "nope/x", "e"), ("p/a", "q/b", "g"), ("z/d", "q/b", "f"), ("o/9", "q/b", "e"),
                    ("o/9", "nope/y", "f")]:
        db.link(a, b, t)


LOOSE_ENDS = [
    {"from": None, "type": "e", "to": "q", "count": 1},
    {"from": None, "type": "f", "to": None, "count": 1},
    {"from": None, "type": "f", "to": "q", "count": 1},
    {"from": "p", "type": "e", "to": None, "count": 2},
    {"from": "p", "type": "e", "to": "q", "count": 2},
    {"from": "p", "type": "e", "to": "r", "count": 1},
    {"from": "p", "type": "g", "to": "q", "count": 1},
]


def show_edges_forms(db, road="show"):
    """Every SHOW EDGES form over the collections p, q and r, checked to add up alike: SHOW
    EDGES to edge_count(), and each narrower form to the rows of SHOW EDGES it keeps."""
    got = {s: [json.loads(h.payload) for h in getattr(db, road)(s)]
           for s in ["SHOW EDGES"] + [f"SHOW EDGES {w} {c}" for w in ("FROM", "TO") for c in "pqr"]
           + [f"SHOW EDGES FROM p TO {c}" for c in "pqr"]}
    every = got["SHOW EDGES"]
    assert sum(r["count"] for r in every) == db.edge_count()
    for c in "pqr":
        assert got[f"SHOW EDGES TO {c}"] == [r for r in every if r["to"] == c]
        by_type = {}
        for r in every:
            if r["from"] == "p" and r["to"] == c:
                by_type[r["type"]] = by_type.get(r["type"], 0) + r["count"]
        assert got[f"SHOW EDGES FROM p TO {c}"] == [{"from": "p", "type": t, "to": c, "count": n}
                                                    for t, n in sorted(by_type.items())]
        by_type = {}
        for r in every:
            if r["from"] == c:
                by_type[r["type"]] = by_type.get(r["type"], 0) + r["count"]
        assert got[f"SHOW EDGES FROM {c}"] == [{"from": c, "type": t, "count": n} for t, n in sorted(by_type.items())]
    return every


@pytest.mark.parametrize("road", ["show", "query"])
@pytest.mark.parametrize("opened", OPENS)
def test_every_show_edges_form_counts_every_edge(tmp_path, opened, road):
    # An end outside every collection, stored without one or never stored, has a row of its
    # own with a null from or to, so the forms add up alike.
    db = open_road(opened, tmp_path, fill_loose_ends)
    try:
        assert show_edges_forms(db, road) == LOOSE_ENDS
        if opened == "read_only":
            return
        # A write after the open: a paged open's lists move into memory and still count.
        db.link("o/8", "r/c", "h")
        db.unlink("p/a", "r/c", "e")
        db.unlink("o/9", "nope/y", "f")
        every = show_edges_forms(db, road)
        assert [r for r in every if r["to"] == "r" or r["from"] is None] == [
            {"from": None, "type": "e", "to": "q", "count": 1},
            {"from": None, "type": "f", "to": "q", "count": 1},
            {"from": None, "type": "h", "to": "r", "count": 1},
        ]
    finally:
        db.close()
