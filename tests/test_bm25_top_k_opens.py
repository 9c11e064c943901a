"""A descending sort on one BM25 term with a LIMIT ranks the index's hits on every open,
open_paged too: the rows, and the order of equal scores, are those the same table gives
without the index's ranking (a threshold filter no hit misses, sorted by the general sort)."""
import pytest

from helpers import OPENS, open_road, put_doc, rows

SORTS = [
    "ORDER BY BM25(body, 'zebra') DESC LIMIT 5",
    "ORDER BY BM25(body, 'zebra') DESC LIMIT 4 OFFSET 3",
    "ORDER BY BM25_NORM(body, 'zebra', 1.0) DESC LIMIT 6",
    "ORDER BY BM25(body, 'zebra lion') DESC LIMIT 7",
    "ORDER BY BM25(body, 'zebra') DESC LIMIT 30",
]


def fill(db):
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    # Equal texts score alike: their order is the scan's. Another table's documents rank high.
    for i in range(60):
        body = ("zebra " if i % 7 == 0 else "") + ("lion " if i % 5 == 0 else "") + "filler text"
        put_doc(db, "t", f"r{i:02d}", body=body)
    for i in range(5):
        put_doc(db, "u", f"o{i}", body="zebra zebra zebra")
    put_doc(db, "t", "r07", body="zebra filler text")  # a re-put joins again at the end
    put_doc(db, "t", "r44", body="rare filler text")


def keys(db, sql):
    return [r["_key"] for r in rows(db, sql)]


@pytest.mark.parametrize("road", OPENS)
def test_a_bm25_page_is_the_same_on_every_open(tmp_path, road):
    memory = open_road("memory", tmp_path, fill)
    db = open_road(road, tmp_path, fill)
    for sort in SORTS:
        expected = keys(memory, f"SELECT _key FROM t WHERE BM25(body, 'zebra lion') > -1 {sort}")
        assert keys(db, f"SELECT _key FROM t {sort}") == expected, sort


# Fewer hits than the page, and a threshold filter before the sort: the page is the first rows
# of the same query without its LIMIT (the rows no term scores follow in member order).
PAGES = [
    ("ORDER BY BM25(body, 'rare') DESC", 3, 0),
    ("ORDER BY BM25(body, 'zebra') DESC", 12, 0),
    ("WHERE BM25(body, 'rare') > 0 ORDER BY BM25(body, 'rare') DESC", 3, 0),
    ("WHERE BM25(body, 'zebra') > 0 ORDER BY BM25(body, 'zebra') DESC", 4, 2),
    ("WHERE BM25(body, 'zebra lion') > 0.5 ORDER BY BM25(body, 'zebra lion') DESC", 3, 0),
]


@pytest.mark.parametrize("road", OPENS)
@pytest.mark.parametrize("sql, limit, offset", PAGES)
def test_a_bm25_page_is_the_head_of_the_whole_order(tmp_path, road, sql, limit, offset):
    db = open_road(road, tmp_path, fill)
    whole = keys(db, f"SELECT _key FROM t {sql}")
    assert keys(db, f"SELECT _key FROM t {sql} LIMIT {limit} OFFSET {offset}") == whole[offset:offset + limit]
