"""A refused put_many stores none of its pairs, and every index answers afterwards, and after
a reopen, as it did before the batch: its refusals are found before the first pair is stored,
those of the texts and those of keys, against the rows stored and the batch's own pairs."""
import json

import pytest

from quendal import DB

INDEXES = [
    "CREATE INDEX ia ON t USING btree (a)",
    "CREATE INDEX ih ON t USING hash (h)",
    "CREATE INDEX isg ON t USING gin (s)",
    "CREATE INDEX ib ON t USING bm25 (body)",
    "CREATE INDEX ise ON t USING search (title)",
    "CREATE INDEX ig ON t USING spatial (g)",
    "CREATE INDEX ie ON t USING hnsw (e)",
]
WORDS = ["graph", "lamp", "chair", "table", "graph lamp"]

# Each index's answer, and the rows of the table.
READS = {
    "btree": "SELECT _key FROM t WHERE a >= 3 ORDER BY a",
    "hash": "SELECT _key FROM t WHERE h = 'h1'",
    "gin": "SELECT _key FROM t WHERE s LIKE '%bc%'",
    "bm25": "SELECT _key FROM t ORDER BY BM25(body, 'graph') DESC LIMIT 6",
    "search": "SELECT _key FROM t WHERE SEARCH('lamp')",
    "spatial": "SELECT _key FROM t WHERE ST_DWithin(g, POINT(0 0), 300000)",
    "hnsw": "SELECT _key FROM t WHERE VECTOR_NEAR(e, [1, 0], 3)",
    "rows": "SELECT _key, a, h, s, body, title FROM t ORDER BY _key",
}


def row(i, **over):
    doc = {"_collection": "t", "a": i, "h": f"h{i % 3}", "s": "abc" if i % 2 else "xyz",
           "body": WORDS[i % 5], "title": WORDS[(i + 1) % 5], "g": [i * 0.5, 0.0]}
    doc.update(over)
    return json.dumps(doc)


def fill(db):
    for q in INDEXES:
        db.execute(q)
    db.put_many([(f"t/{i}", row(i)) for i in range(12)])
    for i in range(12):
        db.put_vector(f"t/{i}", "e", [1.0, i / 4])


def answers(db):
    out = {name: sorted(h.slug for h in db.query(q)) if "ORDER BY" not in q else [h.slug for h in db.query(q)]
           for name, q in READS.items()}
    out["bm25_search"] = [slug for slug, _ in db.bm25_search("body", "graph", 5)]
    out["payloads"] = [json.loads(db.get(f"t/{i}")) for i in range(12)]
    return out


# The third pair refused; the first rewrites t/1 in every indexed member, the second t/5 as it
# is, the fourth is new.
REFUSED = {
    "not json": ("t/bad", "not json", "pairs[2] ('t/bad'): "),
    "not an object": ("t/bad", "[1, 2]", "pairs[2] ('t/bad'): payload must be a JSON object"),
    "a member twice": ("t/bad", '{"_collection": "t", "a": 1, "a": 2}', "pairs[2] ('t/bad'): "),
    "a bad _collection": ("t/bad", '{"_collection": ""}', "pairs[2] ('t/bad'): "),
    "another _key": ("t/bad", '{"_collection": "t", "_key": "other"}', "pairs[2] ('t/bad'): _key"),
    "a bad slug": ("", '{"_collection": "t"}', "pairs[2] (''): "),
    "a key another row holds": ("x/6", '{"_collection": "t", "_key": "6"}', "pairs[2] ('x/6'): table"),
    # Held by a row an earlier pair of the batch writes, and keeps in the table.
    "a key a row of the batch keeps": ("x/5", '{"_collection": "t", "_key": "5"}', "pairs[2] ('x/5'): table"),
}


@pytest.mark.parametrize("road", ["memory", "path"])
@pytest.mark.parametrize("case", list(REFUSED))
def test_a_refused_put_many_leaves_every_index_answering_as_before(tmp_path, road, case):
    d = str(tmp_path / "db")
    db = DB() if road == "memory" else DB(d)
    fill(db)
    before = answers(db)
    slug, text, words = REFUSED[case]
    batch = [("t/1", row(7, a=100, h="h1", s="qbcq", body="graph graph", title="lamp", g=[0.1, 0.1])),
             ("t/5", row(5)), (slug, text), ("t/new", row(3))]
    with pytest.raises(OSError) as e:
        db.put_many(batch)
    assert str(e.value).startswith(words)
    assert answers(db) == before
    assert not db.contains("t/new")
    if road == "path":
        db.close()
        db = DB(d)
        assert answers(db) == before
    # The indexes still follow the writes after it.
    db.put_many([batch[0], batch[3]])
    assert [h.slug for h in db.query(READS["btree"])][-1] == "t/1"
    assert "t/1" in [h.slug for h in db.query(READS["hash"])]
    db.close()


def test_a_key_an_earlier_pair_frees_is_taken():
    # Checked before the batch, x/5 would meet t/5, which the first pair moves out of t.
    db = DB()
    db.put("t/5", json.dumps({"_collection": "t"}))
    assert db.put_many([("t/5", json.dumps({"_collection": "u"})),
                        ("x/5", json.dumps({"_collection": "t", "_key": "5"}))]) == 2
    assert [h.slug for h in db.query("SELECT _key FROM t")] == ["x/5"]


def doc_in(collection, key=None):
    return json.dumps({"_collection": collection} | ({"_key": key} if key else {}))


@pytest.mark.parametrize("pairs, refused", [
    ([("x/9", doc_in("t", "9")), ("t/9", doc_in("t"))], "pairs[1] ('t/9'): table \"t\" already holds a row keyed \"9\" (\"x/9\")"),
    ([("t/9", doc_in("t")), ("x/9", doc_in("t", "9"))], "pairs[1] ('x/9'): table \"t\" already holds a row keyed \"9\" (\"t/9\")"),
    ([("x/9", doc_in("t", "9")), ("y/9", doc_in("t", "9"))], "pairs[1] ('y/9'): table \"t\" already holds a row keyed \"9\" (\"x/9\")"),
    # t/5 is still t's row of key 5 when x/5 comes: the pair moving it comes later.
    ([("x/5", doc_in("t", "5")), ("t/5", doc_in("u"))], "pairs[0] ('x/5'): table \"t\" already holds a row keyed \"5\" (\"t/5\")"),
    ([("t/5", doc_in("u")), ("x/5", doc_in("t", "5"))], None),
    ([("x/9", doc_in("t", "9")), ("t/9", doc_in("u"))], None),
], ids=["other-slug-first", "own-slug-first", "two-other-slugs", "moved-too-late", "moved-before", "other-table"])
def test_two_pairs_of_one_batch_keyed_alike_in_one_table(pairs, refused):
    db = DB()
    db.put("t/5", doc_in("t"))
    if refused is None:
        assert db.put_many(pairs) == 2
        return
    with pytest.raises(OSError) as e:
        db.put_many(pairs)
    assert str(e.value) == refused + ": a table keeps one row per key; put it under that slug or delete it first"
    assert db.all_slugs() == ["t/5"] and json.loads(db.get("t/5"))["_collection"] == "t"
