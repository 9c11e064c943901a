"""A refusal quotes the value it refuses by its start: a document-sized value never rides in
the message, whichever column kind or road refused it."""
import json

import pytest

from quendal import DB

LONG = 100_000
POINTS = {"type": "GeometryCollection",
          "geometries": [{"type": "Point", "coordinates": [i * 1e-5, 0]} for i in range(LONG // 40)]}


@pytest.fixture
def db():
    d = DB()
    d.execute("CREATE TABLE g (_key TEXT PRIMARY KEY, loc GEO, t TIMESTAMPTZ, j JSON, n INTEGER)")
    yield d
    d.close()


@pytest.mark.parametrize("write", [
    lambda db: db.put("g/a", json.dumps({"_collection": "g", "loc": POINTS})),
    lambda db: db.put("g/a", json.dumps({"_collection": "g", "loc": "x" * LONG})),
    lambda db: db.put("g/a", json.dumps({"_collection": "g", "n": "x" * LONG})),
    lambda db: db.put("g/a", json.dumps({"_collection": "g", "loc": {"type": "LineString",
                                                                      "coordinates": [[0, 0]] * LONG + [[1]]}})),
    lambda db: db.execute("INSERT INTO g (_key, loc) VALUES ('a', '[" + "1," * LONG + "')"),
    lambda db: db.execute("INSERT INTO g (_key, j) VALUES ('a', '[" + "1," * LONG + "')"),
    lambda db: db.query("SELECT _key FROM g WHERE t > '" + "x" * LONG + "'"),
], ids=["geo-collection", "geo-text", "integer-text", "geo-line", "geo-insert-text", "json-insert-text",
        "time-compared-text"])
def test_a_long_refused_value_is_quoted_by_its_start(db, write):
    with pytest.raises(OSError) as e:
        write(db)
    assert len(str(e.value)) < 1000 and "..." in str(e.value)


def test_a_cut_falls_between_characters(db):
    # A position cut inside a character showed U+FFFD in its place.
    with pytest.raises(OSError) as e:
        db.put("g/a", json.dumps({"_collection": "g", "loc": {"type": "Point", "coordinates": ["é" * 300, 0]}},
                                 ensure_ascii=False))
    assert "\ufffd" not in str(e.value) and "éé..." in str(e.value)
