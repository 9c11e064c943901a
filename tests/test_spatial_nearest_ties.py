"""The nearest rows through a spatial grid when more rows tie at the k-th distance than the
limit keeps, and among big polygons: the same rows, in the same order, as the sort of every row
(equal distances by node id), on every open. Which polygons hold a query point comes from
shapely."""
import json
import random

import pytest
from shapely.geometry import Point, shape

from helpers import node_id, open_road

OPENS = ["memory", "live", "reopen", "path", "paged", "read_only"]


def slugs(db, sql):
    return [h.slug for h in db.query(sql)]


def nearest(table, lon, lat, limit, offset=0, every_row=False):
    """The nearest rows; `every_row`: by the distance plus 0, which the grid does not serve, so
    the sort of every row answers."""
    tail = f" OFFSET {offset}" if offset else ""
    plus = " + 0" if every_row else ""
    return f"SELECT _key FROM {table} ORDER BY ST_DISTANCE(loc, POINT({lon} {lat})){plus} LIMIT {limit}{tail}"


def equal_points_docs():
    # The finding's case, smaller: random points, then six rows at one position near the query
    # point and three nearer still.
    rng = random.Random(2)
    docs = [(f"p{i}", [rng.uniform(-180, 180), rng.uniform(-89.9, 89.9)]) for i in range(4000)]
    docs += [(f"d{j}", [13.5, 52.5]) for j in range(6)]
    docs += [(f"n{j}", [13.41 + 0.01 * j, 52.5]) for j in range(3)]
    return docs


def mixed_docs():
    # One row in fifty a big rectangle (up to 40 degrees wide), the rest points.
    rng = random.Random(7)
    docs = []
    for i in range(5000):
        lon, lat = rng.uniform(-180, 180), rng.uniform(-89.9, 89.9)
        if i % 50 == 0:
            d = rng.uniform(1, 20)
            x0, x1, y0, y1 = max(-180, lon - d), min(180, lon + d), max(-89, lat - d), min(89, lat + d)
            docs.append((f"k{i}", {"type": "Polygon", "coordinates": [[[x0, y0], [x1, y0], [x1, y1], [x0, y1],
                                                                       [x0, y0]]]}))
        else:
            docs.append((f"k{i}", [lon, lat]))
    return docs


def fill_with(docs):
    def fill(db):
        db.execute("CREATE INDEX isp ON items USING spatial (loc)")
        db.put_many([(f"items/{k}", json.dumps({"_collection": "items", "loc": loc})) for k, loc in docs])
    return fill


@pytest.mark.parametrize("road", OPENS)
def test_equal_distances_at_the_cut_fall_by_node_id_through_the_grid(tmp_path, road):
    equal = sorted((f"items/d{j}" for j in range(6)), key=node_id)
    with open_road(road, tmp_path, fill_with(equal_points_docs())) as db:
        # The very case: six equal points nearest, five kept.
        assert slugs(db, nearest("items", 13.6, 52.5, 5)) == equal[:5]
        for limit, offset in [(4, 0), (5, 0), (6, 0), (8, 0), (9, 0), (10, 0), (2, 5), (3, 6)]:
            got = [s.split("/")[1] for s in slugs(db, nearest("items", 13.4, 52.5, limit, offset))]
            assert got == [s.split("/")[1] for s in slugs(db, nearest("items", 13.4, 52.5, limit, offset, True))]
        assert slugs(db, nearest("items", 13.4, 52.5, 7)) == ["items/n0", "items/n1", "items/n2"] + equal[:4]


QUERY_POINTS = [(13.4, 52.5), (179.99, 0.5), (-60, -30), (0, 0), (100, 85), (-179.5, -70)]


@pytest.mark.parametrize("road", OPENS)
def test_nearest_among_big_polygons_through_the_grid_is_the_sort_s(tmp_path, road):
    docs = mixed_docs()
    shapes = [(k, shape(loc) if isinstance(loc, dict) else None) for k, loc in docs]
    with open_road(road, tmp_path, fill_with(docs)) as db:
        for lon, lat in QUERY_POINTS:
            holding = sorted((k for k, s in shapes if s is not None and s.covers(Point(lon, lat))),
                             key=lambda k: node_id(f"items/{k}"))
            for limit in (1, 5, 12):
                got = [s.split("/")[1] for s in slugs(db, nearest("items", lon, lat, limit))]
                assert got == [s.split("/")[1] for s in slugs(db, nearest("items", lon, lat, limit, every_row=True))], \
                    (lon, lat)
                # Rows whose polygon holds the point are at 0, first, by node id.
                assert got[:len(holding)] == holding[:limit], (lon, lat, limit)


def far_lines_docs():
    # The finding's case, smaller: points over the globe and long lines far south, whose boxes
    # cover too many cells to be listed in them.
    rng = random.Random(2)
    docs = [(f"k{i}", [rng.uniform(-180, 180), rng.uniform(-85, 85)]) for i in range(30000)]
    docs += [(f"l{i}", {"type": "LineString", "coordinates": [[rng.uniform(-180, 180), rng.uniform(-85, -50)],
                                                              [rng.uniform(-180, 180), rng.uniform(-85, -45)]]})
             for i in range(600)]
    return docs


@pytest.mark.parametrize("road", ["memory", "paged"])
def test_nearest_beside_long_lines_far_away_is_the_sort_s(tmp_path, road):
    with open_road(road, tmp_path, fill_with(far_lines_docs())) as db:
        for lon, lat in [(13.4, 52.5), (-60, -60), (0, -47), (120, -84)]:
            for limit in (1, 5):
                got = [s.split("/")[1] for s in slugs(db, nearest("items", lon, lat, limit))]
                assert got == [s.split("/")[1] for s in slugs(db, nearest("items", lon, lat, limit, every_row=True))], \
                    (lon, lat)
