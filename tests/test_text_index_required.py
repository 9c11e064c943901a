"""A text predicate over a collection without the index it reads is refused, naming the index
to create, on every open; with the index in place the same queries answer."""
import json

import pytest

from helpers import rows
from quendal import DB

SEARCH_HINT = r"needs a search index on notes: create it with CREATE INDEX ON notes USING search \(<text fields>\)"
BM25_HINT = r"needs a bm25 index on text: create it with CREATE INDEX ON notes USING bm25 \(text\)"

REFUSED = [
    ("SELECT _key FROM notes WHERE SEARCH('security')", SEARCH_HINT),
    ("SELECT _key FROM notes WHERE n > 0 AND SEARCH('securty', typo = 1)", SEARCH_HINT),
    ("SELECT _key FROM notes WHERE n = 5 OR NOT SEARCH('security')", SEARCH_HINT),
    ("SELECT COUNT(*) FROM notes WHERE SEARCH('security')", SEARCH_HINT),
    ("SELECT _key FROM notes WHERE _key = 'n1' AND SEARCH('security')", SEARCH_HINT),
    ("SELECT _key, SEARCH_SCORE('security') AS s FROM notes", SEARCH_HINT),
    ("SELECT _key FROM notes WHERE BM25(text, 'openssl') > 2", BM25_HINT),
    ("SELECT _key FROM notes ORDER BY BM25(text, 'openssl') DESC LIMIT 5", BM25_HINT),
    ("SELECT _key FROM notes ORDER BY BM25_NORM(text, 'openssl', 1.2) + n DESC", BM25_HINT),
    ("SELECT _key, BM25(text, 'openssl') FROM notes", BM25_HINT),
    # The graph road refuses as the plain one does, rather than scoring every node 0.
    ("SELECT a._key FROM MATCH (a:notes) WHERE BM25(a.text, 'openssl') > 0", BM25_HINT),
    ("SELECT n._key FROM MATCH (d:docs)-[:cites]->(n:notes) WHERE BM25(n.text, 'openssl') > 0", BM25_HINT),
    ("SELECT n._key FROM MATCH (d:docs)-[:cites]->(n:notes) ORDER BY BM25(n.text, 'openssl') DESC", BM25_HINT),
    ("SELECT n._key FROM MATCH (d:docs) WITH d MATCH (d)-[:cites]->(n:notes) ORDER BY BM25(n.text, 'openssl') DESC",
     BM25_HINT),
    ("SELECT COUNT(*) FROM MATCH (a:notes) WHERE BM25(a.text, 'openssl') > 0", BM25_HINT),
    ("SELECT graph FROM MATCH (a:notes) WHERE BM25(a.text, 'openssl') >= 0", BM25_HINT),
]

# A BM25 test reads only > and >= on every road.
BM25_OPS = ["ILIKE 0.1", "< 1", "= 0", "!= 0"]
BM25_OP_ROADS = [
    "SELECT _key FROM docs WHERE BM25(body, 'openssl') {op}",
    "SELECT d._key FROM MATCH (d:docs) WHERE BM25(d.body, 'openssl') {op}",
]

# The same predicates over the collection that has its indexes.
ANSWERED = [
    ("SELECT _key FROM docs WHERE SEARCH('security')", ["d1"]),
    ("SELECT _key FROM docs WHERE BM25(body, 'openssl') > 0", ["d0", "d2"]),
    ("SELECT _key FROM docs ORDER BY BM25(body, 'openssl') DESC LIMIT 1", ["d2"]),
    ("SELECT d._key AS _key FROM MATCH (d:docs) WHERE BM25(d.body, 'openssl') > 0", ["d0", "d2"]),
    ("SELECT d._key AS _key FROM MATCH (d:docs) ORDER BY BM25(d.body, 'openssl') DESC LIMIT 1", ["d2"]),
]


def fill(db):
    bodies = ["openssl fix", "security update", "openssl openssl"]
    for i, body in enumerate(bodies):
        db.put(f"docs/d{i}", json.dumps({"_collection": "docs", "title": body, "body": body}))
        db.put(f"notes/n{i}", json.dumps({"_collection": "notes", "text": body, "n": i}))
        db.link("docs/d0", f"notes/n{i}", "cites")
    db.execute("CREATE INDEX s ON docs USING search (title)")
    db.execute("CREATE INDEX b ON docs USING bm25 (body)")


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    d = tmp_path_factory.mktemp("text") / "db"
    with DB(str(d)) as db:
        fill(db)
        db.compact()
    return d


def open_memory(_):
    db = DB()
    fill(db)
    return db


@pytest.fixture(params=["memory", "DB", "open_paged", "open_read_only"])
def opened(request, directory):
    opener = open_memory if request.param == "memory" else getattr(DB, request.param, DB)
    db = opener(str(directory))
    yield db
    db.close()


@pytest.mark.parametrize("sql, hint", REFUSED)
def test_text_predicate_without_its_index_names_the_index(opened, sql, hint):
    with pytest.raises(OSError, match=hint):
        opened.query(sql)


@pytest.mark.parametrize("sql, want", ANSWERED)
def test_text_predicate_with_its_index_answers(opened, sql, want):
    assert [r["_key"] for r in rows(opened, sql)] == want


def test_like_without_a_gin_index_still_scans(opened):
    got = rows(opened, "SELECT _key FROM notes WHERE text LIKE '%ssl%'")
    assert sorted(r["_key"] for r in got) == ["n0", "n2"]


def test_an_index_on_the_field_in_another_collection_serves_bm25(opened):
    # BM25 indexes are kept by field name alone: notes' documents score 0 under docs' index.
    assert opened.query("SELECT _key FROM notes WHERE BM25(body, 'openssl') > 0") == []


@pytest.mark.parametrize("op", BM25_OPS)
@pytest.mark.parametrize("road", BM25_OP_ROADS, ids=["plain", "match"])
def test_a_bm25_test_other_than_greater_is_refused(opened, road, op):
    with pytest.raises(OSError, match=r"expected > or >= after BM25\(\.\.\.\)"):
        opened.query(road.format(op=op))


@pytest.mark.parametrize("sql, params, hint", [
    ("SELECT _key FROM notes WHERE n > $1 AND SEARCH('security')", [0], SEARCH_HINT),
    ("SELECT a._key FROM MATCH (a:notes) WHERE a.n > $1 AND BM25(a.text, 'openssl') > 0", [0], BM25_HINT),
])
def test_a_prepared_query_is_refused_alike(opened, sql, params, hint):
    stmt = opened.prepare(sql)
    with pytest.raises(OSError, match=hint):
        opened.query_prepared(stmt, params)


def test_a_view_over_a_text_predicate_without_its_index_is_not_created():
    db = open_memory(None)
    with pytest.raises(OSError, match=BM25_HINT):
        db.execute("CREATE MATERIALIZED VIEW hits AS SELECT _key AS id FROM notes WHERE BM25(text, 'x') > 0")
    assert db.query("SELECT _key FROM hits") == []


@pytest.mark.parametrize("sql, hint", [
    ("DELETE FROM notes WHERE SEARCH('security')", SEARCH_HINT),
    ("UPDATE notes SET flag = 1 WHERE BM25(text, 'openssl') > 0", BM25_HINT),
    ("UPDATE notes SET emb = [1.0, 2.0] WHERE SEARCH('security')", SEARCH_HINT),
])
def test_a_write_selecting_by_a_text_predicate_without_its_index_is_refused(tmp_path, sql, hint):
    with DB(str(tmp_path / "db")) as db:
        fill(db)
        before = sorted(h.payload for h in db.query("SELECT * FROM notes"))
        with pytest.raises(OSError, match=hint):
            db.execute(sql)
        assert sorted(h.payload for h in db.query("SELECT * FROM notes")) == before
    with DB(str(tmp_path / "db")) as db:
        assert sorted(h.payload for h in db.query("SELECT * FROM notes")) == before


def test_a_write_selecting_by_an_indexed_text_predicate_still_runs():
    db = open_memory(None)
    assert db.execute("DELETE FROM docs WHERE SEARCH('security')") == 1
    assert db.execute("UPDATE docs SET flag = 1 WHERE BM25(body, 'openssl') > 0") == 2
