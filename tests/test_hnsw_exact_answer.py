"""An hnsw index's page is approximate; the exact forms the README names give numpy's page: a
score expression the scan ranks, and a search widened past the field's rows. Random 12-d vectors, 5%
of them copies of one, as the case that found a page holding a row past the k-th."""
import json
from pathlib import Path

import numpy as np
import pytest

from quendal import DB

N, D, K = 2000, 12, 20


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(3)
    v = rng.normal(size=(N, D)).astype(np.float32)
    v[rng.choice(N, N // 20)] = v[0]
    db = DB()
    db.put_many([(f"t/k{i:05d}", json.dumps({"_collection": "t"})) for i in range(N)])
    for i in range(N):
        db.put_vector(f"t/k{i:05d}", "emb", v[i].tolist())
    db.execute("CREATE INDEX ON t USING hnsw (emb)")
    queries = np.random.default_rng(7).normal(size=(12, D)).astype(np.float32)
    yield db, v, queries
    db.set_hnsw_ef_search(None)
    db.close()


def nearest(v, q):
    # Cosine similarity, greatest first; equal ones (the copies) by node, as the engine breaks ties.
    a, b = v.astype(np.float64), q.astype(np.float64)
    sim = a @ b / (np.linalg.norm(a, axis=1) * np.linalg.norm(b))
    return [f"k{i:05d}" for i in np.lexsort((np.arange(N), -sim))[:K]]


EXACT_FORMS = {
    "widened search": ("SELECT _key FROM t ORDER BY emb <=> {q} LIMIT {k}", N),
    "score expression": ("SELECT _key FROM t ORDER BY VECTOR_COSINE(emb, {q}) + 0 DESC LIMIT {k}", None),
}


@pytest.mark.parametrize("form", EXACT_FORMS)
def test_the_documented_exact_forms_give_numpys_page(vectors, form):
    db, v, queries = vectors
    sql, ef = EXACT_FORMS[form]
    db.set_hnsw_ef_search(ef)
    for q in queries:
        text = "[" + ", ".join(repr(float(x)) for x in q) + "]"
        got = [json.loads(h.payload)["_key"] for h in db.query(sql.format(q=text, k=K))]
        assert got == nearest(v, q)


def test_the_readme_says_the_hnsw_page_is_approximate_and_how_to_get_the_exact_one():
    readme = " ".join((Path(__file__).parents[1] / "README.md").read_text().split())
    assert "The graph is approximate" in readme
    assert "a page may hold a row just past the exact k-th in place of one inside" in readme
    assert "For the exact answer ask a form the scan answers" in readme
    assert "`VECTOR_COSINE(emb, [...]) + 0 DESC`" in readme and "`db.set_hnsw_ef_search(n)`" in readme
    assert "same rows as the scan," not in readme
