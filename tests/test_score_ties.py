"""One tie rule under ORDER BY a score: equal scores fall by node id, and the rows without a score
(no vector, no geometry) follow every scored row, by node id too, in either direction, for every
score kind, on every road and every open. The oracle reads each row's score from a select-list
column and sorts by (score, node id)."""
import json
import math

import pytest

from helpers import OPENS, node_id, open_road

# Write order d0 .. d15, which is neither node id order nor the order the hubs' walk meets them.
DOCS = 16


def fill_docs(indexed, views):
    def fill(db):
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.execute("CREATE INDEX ON docs USING search (body)")
        if indexed:
            db.execute("CREATE INDEX ON docs USING hnsw (emb)")
            db.execute("CREATE INDEX ON docs USING spatial (loc)")
        for i in range(DOCS):
            doc = {"_collection": "docs", "_key": f"d{i}", "n": i}
            if i < 15:
                doc["body"] = ["zebra lion", "zebra", "lion"][i % 3]
            if i < 12:
                doc["loc"] = [1.0, 1.0]  # twelve rows at one distance
            elif i == 12:
                doc["loc"] = [0.5, 0.5]  # one nearer
            elif i == 13:
                doc["loc"] = {"type": "LineString", "coordinates": [[3.0, 3.0]]}  # no geometry
            db.put(f"docs/d{i}", json.dumps(doc))
            if i < 8 and i not in (2, 5):
                db.put_vector(f"docs/d{i}", "emb", [1.0, i * 0.5])
        # Two hubs, each linking half the rows: the hop meets hub a's rows, then hub b's.
        for hub, keys in (("a", [15, 9, 1, 13, 3, 11, 7, 5]), ("b", [4, 12, 0, 8, 14, 2, 10, 6])):
            db.put(f"hub/{hub}", json.dumps({"_collection": "hub"}))
            for k in keys:
                db.link(f"hub/{hub}", f"docs/d{k}", "r")
        for name, sql in views:
            db.execute(f"CREATE MATERIALIZED VIEW {name} AS {sql}")
    return fill


# Each score as the plain road writes it, the column that reads it for the oracle with the
# direction that column sorts in as the score's ascending order (an operator is no select
# item), and the directions it is asked in.
SCORES = {
    "l2": ("VECTOR_L2(emb, [1, 0])", None, ["", " DESC"]),
    "l2 operator": ("emb <-> [1, 0]", ("VECTOR_L2(emb, [1, 0])", ""), [""]),
    "cosine operator": ("emb <=> [1, 0]", ("VECTOR_COSINE(emb, [1, 0])", " DESC"), [""]),
    "cosine": ("VECTOR_COSINE(emb, [1, 0])", None, ["", " DESC"]),
    "dot": ("VECTOR_DOT(emb, [1, 0])", None, ["", " DESC"]),
    "bm25": ("BM25(body, 'zebra')", None, ["", " DESC"]),
    "bm25 norm": ("BM25_NORM(body, 'zebra')", None, [" DESC"]),
    "search score": ("SEARCH_SCORE('zebra')", None, ["", " DESC"]),
    "distance": ("ST_DISTANCE(loc, POINT(0 0))", None, ["", " DESC"]),
    "distance arithmetic": ("ST_DISTANCE(loc, POINT(0 0)) / 1000 + 1", None, ["", " DESC"]),
    "vector arithmetic": ("VECTOR_L2(emb, [1, 0]) * 0", None, ["", " DESC"]),
    "mixed arithmetic": ("BM25(body, 'zebra') + VECTOR_DOT(emb, [1, 0])", None, ["", " DESC"]),
}
CASES = [(name, d) for name, (_, _, dirs) in SCORES.items() for d in dirs]
LIMITS = ["", " LIMIT 3", " LIMIT 5", " LIMIT 13"]


def in_match(score, var):
    for member in ("emb", "body", "loc"):
        score = score.replace(f"{member} ", f"{var}.{member} ").replace(f"({member},", f"({var}.{member},")
    return score


# The roads that take no distance operator: a select list, and a MATCH, which refuses one.
OPERATORS_REFUSED = {"alias", "match start", "match hop", "with"}

# How each road asks `ORDER BY {s}{d}{limit}`; the view road reads a view made at the fill.
ROADS = {
    "plain": "SELECT _key FROM docs ORDER BY {s}{d}{limit}",
    "alias": "SELECT _key, {s} AS sc FROM docs ORDER BY sc{d}{limit}",
    "filtered": "SELECT _key FROM docs WHERE n >= 0 ORDER BY {s}{d}{limit}",
    "offset": "SELECT _key FROM docs ORDER BY {s}{d}{limit} OFFSET 1",
    "prepared": "SELECT _key FROM docs ORDER BY {s}{d}{limit}",
    "match start": "SELECT d._key AS _key FROM MATCH (d:docs) ORDER BY {m}{d}{limit}",
    "match hop": "SELECT d._key AS _key FROM MATCH (h:hub)-[:r]->(d:docs) ORDER BY {m}{d}{limit}",
    "with": "SELECT d._key AS _key FROM MATCH (h:hub) WITH h MATCH (h)-[:r]->(d:docs) ORDER BY {m}{d}{limit}",
    "view": None,
}


def view_name(limit):
    return "v" + (limit.split()[-1] if limit else "all")


def oracle(db, column, direction):
    """The keys in (score, node id) order, the rows without a score last by node id."""
    scored = [(r["_key"], r.get("sc")) for r in (json.loads(h.payload) for h in
                                                 db.query(f"SELECT _key, {column} AS sc FROM docs"))]
    sign = -1 if direction else 1
    kept = sorted(((sign * v, node_id(f"docs/{k}"), k) for k, v in scored if v is not None and not math.isnan(v)))
    tail = sorted((node_id(f"docs/{k}"), k) for k, v in scored if v is None)
    return [k for _, _, k in kept] + [k for _, k in tail]


def keys(hits):
    return [json.loads(h.payload)["_key"] for h in hits]


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "indexed"])
@pytest.mark.parametrize("name,direction", CASES, ids=[f"{n}{d.lower()}" for n, d in CASES])
def test_equal_scores_and_the_unscored_fall_by_node_id_on_every_road(tmp_path, name, direction, indexed, open_):
    score, column, _ = SCORES[name]
    column, direction_read = column or (score, direction)
    views = [(view_name(limit), ROADS["plain"].format(s=score, d=direction, limit=limit)) for limit in LIMITS]
    with open_road(open_, tmp_path, fill_docs(indexed, views)) as db:
        want = oracle(db, column, direction_read)
        assert want[:5] != [f"d{i}" for i in range(5)]
        for limit in LIMITS:
            k = int(limit.split()[-1]) if limit else DOCS
            for road, sql in ROADS.items():
                if column != score and road in OPERATORS_REFUSED:
                    continue
                if road == "view":
                    got = keys(db.query(f"SELECT _key FROM {view_name(limit)}"))
                elif road == "prepared":
                    got = keys(db.query_prepared(db.prepare(sql.format(s=score, m=score, d=direction, limit=limit)), []))
                else:
                    got = keys(db.query(sql.format(s=score, m=in_match(score, "d"), d=direction, limit=limit)))
                expected = want[1:k + 1] if road == "offset" else want[:k]
                assert got == expected, (road, limit)


def fill_without_vectors(how, indexed, views):
    """Rows of a VECTOR column none of which holds a vector: none was ever stored, or the one
    stored went with its row into another table (a reopen finds no store of the field)."""
    def fill(db):
        db.execute("CREATE TABLE d (n INTEGER, emb VECTOR)")
        if indexed:
            db.execute("CREATE INDEX ON d USING hnsw (emb)")
        db.execute("INSERT INTO d (_key, n) VALUES ('a', 1), ('b', 1), ('c', 1), ('e', 1), ('f', 1), ('g', 1)")
        if how == "moved out":
            db.put_vector("d/b", "emb", [0.0, 1.0])
            db.put("d/b", json.dumps({"_collection": "r", "n": 1}))
        for name, sql in views:
            db.execute(f"CREATE MATERIALIZED VIEW {name} AS {sql}")
    return fill


UNSCORED = [("emb <-> [1.0, 0.5]", ""), ("emb <=> [1.0, 0.5]", ""), ("emb <#> [1.0, 0.5]", ""),
            ("VECTOR_L2(emb, [1.0, 0.5])", ""), ("VECTOR_L2(emb, [1.0, 0.5])", " DESC"),
            ("VECTOR_COSINE(emb, [1.0, 0.5])", " DESC"), ("VECTOR_L2(emb, [1.0, 0.5]) + 0", "")]


@pytest.mark.parametrize("open_", OPENS)
@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "indexed"])
@pytest.mark.parametrize("how", ["never stored", "moved out"])
@pytest.mark.parametrize("score,direction", UNSCORED, ids=[s + d for s, d in UNSCORED])
def test_rows_of_a_field_without_vectors_fall_by_node_id_on_every_road(tmp_path, score, direction, how, indexed,
                                                                        open_):
    table = ROADS["plain"].replace("docs", "d")
    views = [(view_name(limit), table.format(s=score, d=direction, limit=limit)) for limit in LIMITS]
    with open_road(open_, tmp_path, fill_without_vectors(how, indexed, views)) as db:
        assert db.get_vector("d/b", "emb") is None
        scan = keys(db.query("SELECT _key FROM d"))
        want = sorted(scan, key=lambda k: node_id(f"d/{k}"))
        assert want[:3] != scan[:3]
        for limit in LIMITS:
            k = int(limit.split()[-1]) if limit else DOCS
            # No hub links these rows, so the hop roads have none to order.
            for road in ROADS.keys() - {"match hop", "with"}:
                if "(" not in score and road in OPERATORS_REFUSED:
                    continue
                sql = ROADS[road] and ROADS[road].replace("docs", "d")
                if road == "view":
                    got = keys(db.query(f"SELECT _key FROM {view_name(limit)}"))
                elif road == "prepared":
                    got = keys(db.query_prepared(db.prepare(sql.format(s=score, d=direction, limit=limit)), []))
                else:
                    got = keys(db.query(sql.format(s=score, m=in_match(score, "d"), d=direction, limit=limit)))
                expected = want[1:k + 1] if road == "offset" else want[:k]
                assert got == expected, (road, limit)
