"""Spatial workload: the spatial grid against quendal without a grid and a vectorised numpy
brute force.

One random data set (seeded) over a 10 x 10 degree square: --points GeoJSON points in the
collection `pts` (member `loc`) and --polygons small polygons (4 to 8 vertices, a few hundred
metres across) in `zones` (member `shape`). quendal holds it twice, in memory: once with the
grids of CREATE INDEX ... USING spatial on both members and once without. numpy holds the
points as latitude and longitude arrays and the polygons as padded vertex arrays with their
bounding boxes.

Workloads, --queries query points each (the grid-less side runs the first --slow of them, since
each of its queries reads every payload; rates are per query, so the sides compare):
- ST_DWithin 500 m: the points within 500 m (numpy: haversine over every point);
- ST_Contains of a point: the polygons holding a point that lies inside one of them (numpy:
  bounding boxes, then the even-odd rule on the candidates);
- ST_DISTANCE < 500 m as a filter on the point member (numpy: as ST_DWithin);
- the 10 nearest points, ORDER BY ST_DISTANCE ... LIMIT 10 (numpy: haversine, argpartition).

Answers are checked: quendal with and without the grid agree exactly; against numpy (haversine
on a sphere where quendal measures Vincenty on WGS84) they agree except for points whose two
distances fall on either side of the bound, which may differ by half a percent. Times are best
of --runs; each ratio (> 1: quendal with the grid is faster) is printed against its target:
at least 20x quendal without the grid and 2x numpy. ST_DWithin and ST_Contains print "n/a"
while quendal answers them with "not available".

Runnable alone, or through main() from bench_index.py; options not its own are ignored.
"""
import argparse
import json
import math
import random

import numpy as np

import quendal
from common import best, report_against

EARTH_M = 6371000.0
RADIUS_M = 500.0
LAT0, LON0, SPAN = 45.0, 5.0, 10.0  # the data's square: LAT0..LAT0+SPAN, LON0..LON0+SPAN
TARGETS = {"no grid": 20.0, "numpy": 2.0}
SLACK = 0.005  # haversine against Vincenty: relative difference allowed at a bound


def options(argv):
    p = argparse.ArgumentParser(description="spatial grid benchmark")
    p.add_argument("--points", type=int, default=200_000)
    p.add_argument("--polygons", type=int, default=20_000)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--slow", type=int, default=5, help="queries run without the grid")
    p.add_argument("--seed", type=int, default=31)
    p.add_argument("--runs", type=int, default=3)
    return p.parse_known_args(argv)[0]


# ---------------------------------------------------------------- data


def make_data(n_points, n_polygons, seed):
    rng = np.random.default_rng(seed)
    lat = LAT0 + SPAN * rng.random(n_points)
    lon = LON0 + SPAN * rng.random(n_points)
    # Polygons: a centre, 4 to 8 vertices at increasing angles and radii of 100 to 400 m.
    counts = rng.integers(4, 9, n_polygons)
    width = int(counts.max()) + 1  # closed rings: the first vertex again
    clat = LAT0 + SPAN * rng.random(n_polygons)
    clon = LON0 + SPAN * rng.random(n_polygons)
    ring_lat = np.empty((n_polygons, width))
    ring_lon = np.empty((n_polygons, width))
    for i in range(n_polygons):
        k = counts[i]
        # Angles a step of less than half a turn apart: the centre sees every edge, so the
        # ring never crosses itself.
        ang = (np.arange(k) + 0.5 * rng.random(k)) * 2 * math.pi / k
        r = (100 + 300 * rng.random(k)) / 111_000.0
        la = clat[i] + r * np.sin(ang)
        lo = clon[i] + r * np.cos(ang) / math.cos(math.radians(clat[i]))
        la, lo = np.append(la, la[0]), np.append(lo, lo[0])
        # Pad with the closing vertex: a repeated vertex adds no crossing.
        ring_lat[i] = np.pad(la, (0, width - k - 1), mode="edge")
        ring_lon[i] = np.pad(lo, (0, width - k - 1), mode="edge")
    return {"lat": lat, "lon": lon, "counts": counts, "ring_lat": ring_lat, "ring_lon": ring_lon}


def documents(data):
    for i, (la, lo) in enumerate(zip(data["lat"], data["lon"])):
        yield f"pts/p{i}", json.dumps({"_collection": "pts", "loc": {"type": "Point", "coordinates": [lo, la]}})
    for i, k in enumerate(data["counts"]):
        ring = [[lo, la] for la, lo in zip(data["ring_lat"][i][: k + 1], data["ring_lon"][i][: k + 1])]
        yield f"zones/z{i}", json.dumps({"_collection": "zones", "shape": {"type": "Polygon", "coordinates": [ring]}})


def build(data, grid):
    db = quendal.DB()
    db.put_many(list(documents(data)))
    if grid:
        # A grid serves the member it is declared on: one for the points, one for the polygons.
        db.execute("CREATE INDEX where_idx ON pts USING spatial (loc)")
        db.execute("CREATE INDEX zone_idx ON zones USING spatial (shape)")
    return db


def query_points(data, count, seed):
    """Half uniform over the square, half inside random polygons (so ST_Contains finds some)."""
    rng = random.Random(seed)
    out = []
    for q in range(count):
        if q % 2 == 0:
            out.append((LAT0 + SPAN * rng.random(), LON0 + SPAN * rng.random()))
        else:
            i = rng.randrange(len(data["counts"]))
            k = data["counts"][i]
            out.append((float(data["ring_lat"][i][:k].mean()), float(data["ring_lon"][i][:k].mean())))
    return out


# ---------------------------------------------------------------- numpy brute force


class Brute:
    def __init__(self, data):
        self.lat = np.radians(data["lat"])
        self.lon = np.radians(data["lon"])
        self.cos_lat = np.cos(self.lat)
        self.ring_lat, self.ring_lon = data["ring_lat"], data["ring_lon"]
        self.box = (self.ring_lat.min(1), self.ring_lat.max(1), self.ring_lon.min(1), self.ring_lon.max(1))

    def distances(self, lat, lon):
        la, lo = math.radians(lat), math.radians(lon)
        h = np.sin((self.lat - la) / 2) ** 2 + math.cos(la) * self.cos_lat * np.sin((self.lon - lo) / 2) ** 2
        return 2 * EARTH_M * np.arcsin(np.sqrt(h))

    def within(self, lat, lon, radius):
        return np.flatnonzero(self.distances(lat, lon) <= radius)

    def nearest(self, lat, lon, k):
        d = self.distances(lat, lon)
        part = np.argpartition(d, k)[:k]
        return part[np.argsort(d[part])]

    def containing(self, lat, lon):
        a, b, c, e = self.box
        cand = np.flatnonzero((a <= lat) & (lat <= b) & (c <= lon) & (lon <= e))
        if cand.size == 0:
            return cand
        vi_lat, vi_lon = self.ring_lat[cand], self.ring_lon[cand]
        vj_lat, vj_lon = np.roll(vi_lat, 1, axis=1), np.roll(vi_lon, 1, axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            cross = ((lat < vi_lat) != (lat < vj_lat)) & (
                lon < vi_lon + (lat - vi_lat) * (vj_lon - vi_lon) / (vj_lat - vi_lat))
        return cand[(cross.sum(axis=1) % 2) == 1]


# ---------------------------------------------------------------- workloads


def workloads():
    """name, quendal SQL (format: lat, lon), numpy answer (brute, lat, lon) as indices, ordered."""
    return [
        ("ST_DWithin 500 m",
         "SELECT _key FROM pts WHERE ST_DWithin(loc, POINT({lon!r} {lat!r}), 500)",
         lambda b, lat, lon: b.within(lat, lon, RADIUS_M), False),
        ("ST_Contains point",
         "SELECT _key FROM zones WHERE ST_Contains(shape, POINT({lon!r} {lat!r}))",
         lambda b, lat, lon: b.containing(lat, lon), False),
        ("ST_DISTANCE < 500 m filter",
         "SELECT _key FROM pts WHERE ST_DISTANCE(loc, POINT({lon!r} {lat!r}), 500)",
         lambda b, lat, lon: b.within(lat, lon, RADIUS_M), False),
        ("10 nearest by ST_DISTANCE",
         "SELECT _key, ST_DISTANCE(loc, POINT({lon!r} {lat!r})) AS d FROM pts ORDER BY d ASC LIMIT 10",
         lambda b, lat, lon: b.nearest(lat, lon, 10), True),
    ]


def run_quendal(db, sql, points):
    return [[json.loads(h.payload)["_key"] for h in db.query(sql.format(lat=la, lon=lo))] for la, lo in points]


def disagreements(name, got, want, points, brute, ordered):
    """Lines for answers that differ from numpy beyond the distance slack at the bound."""
    out = []
    for (lat, lon), g, w in zip(points, got, want):
        w = [int(i) for i in w]
        g_ids = [int(k[1:]) for k in g]
        if set(g_ids) == set(w):
            continue
        if name.startswith("ST_Contains"):
            out.append(f"{name} at {lat:.6f},{lon:.6f}: got {sorted(g_ids)}, want {sorted(w)}")
            continue
        d = brute.distances(lat, lon)
        bound = d[w[-1]] if ordered and w else RADIUS_M
        odd = [i for i in set(g_ids) ^ set(w) if abs(d[i] - bound) > SLACK * bound]
        if odd:
            out.append(f"{name} at {lat:.6f},{lon:.6f}: differs beyond the slack on {sorted(odd)[:5]}")
    return out


def main(argv=None):
    opt = options(argv)
    data = make_data(opt.points, opt.polygons, opt.seed)
    points = query_points(data, opt.queries, opt.seed + 1)
    slow_points = points[: opt.slow]
    print(f"spatial: {opt.points} points, {opt.polygons} polygons, {len(points)} queries "
          f"({len(slow_points)} without the grid); best of {opt.runs} runs", flush=True)
    with_grid, without = build(data, True), build(data, False)
    brute = Brute(data)

    failures = []
    per_query = lambda t, n: t / n if n else float("inf")
    rate = lambda t: f"{1 / t if t > 0 else float('inf'):11,.0f}/s"
    for name, sql, numpy_answer, ordered in workloads():
        t_np, want = best(lambda: [numpy_answer(brute, la, lo) for la, lo in points], opt.runs)
        try:
            t_q, got = best(lambda: run_quendal(with_grid, sql, points), opt.runs)
            t_slow, slow = best(lambda: run_quendal(without, sql, slow_points), 1)
        except OSError as e:
            if "not available" not in str(e):
                failures.append(f"{name}: quendal raised {e}")
            print(f"{name:<34} quendal n/a ({e})  numpy {rate(per_query(t_np, len(points)))}", flush=True)
            continue
        fast = got[: len(slow_points)]
        if [sorted(x) for x in fast] != [sorted(x) for x in slow] or (ordered and fast != slow):
            failures.append(f"{name}: the grid and the scan answer differently")
        failures += disagreements(name, got, want, points, brute, ordered)
        ours = per_query(t_q, len(points))
        peers = {
            "no grid": (per_query(t_slow, len(slow_points)), TARGETS["no grid"], f">={TARGETS['no grid']:g}x"),
            "numpy": (per_query(t_np, len(points)), TARGETS["numpy"], f">={TARGETS['numpy']:g}x"),
        }
        hits = sum(len(x) for x in got) / max(1, len(got))
        report_against(f"{name} ({hits:.1f} rows)", rate(ours), peers, rate, lambda t: t / ours if ours > 0 else float("inf"))

    with_grid.close()
    without.close()
    if failures:
        print("spatial answers differ:", *failures[:20], sep="\n  ", flush=True)
    return failures


if __name__ == "__main__":
    raise SystemExit(1 if main() else 0)
