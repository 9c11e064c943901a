"""Side-by-side of the C++ HNSW core and hnswlib on the same float32 vectors.

Run from the repository root after building: python3 bench/hnsw_micro.py [n] [dim]
Prints build seconds, single-threaded queries per second and recall@10 for a few breadths.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import hnswlib

n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
dim = int(sys.argv[2]) if len(sys.argv) > 2 else 128
nq, k = 1000, 10
rng = np.random.default_rng(1)


def clustered():
    centres = rng.normal(size=(100, dim)).astype(np.float32) * 3
    pick = rng.integers(0, 100, size=n + nq)
    x = centres[pick] + rng.normal(size=(n + nq, dim)).astype(np.float32)
    return x[:n].copy(), x[n:].copy()


def low_rank():
    basis = rng.normal(size=(16, dim)).astype(np.float32)
    coef = rng.normal(size=(n + nq, 16)).astype(np.float32)
    x = coef @ basis + 0.1 * rng.normal(size=(n + nq, dim)).astype(np.float32)
    return x[:n].copy(), x[n:].copy()


exe = os.path.join(os.environ.get("BUILD", "build"), "hnsw_micro")
for name, (data, queries) in {"clustered": clustered(), "low-rank": low_rank()}.items():
    with tempfile.TemporaryDirectory() as d:
        dp, qp = os.path.join(d, "v.f32"), os.path.join(d, "q.f32")
        data.tofile(dp)
        queries.tofile(qp)
        p = hnswlib.Index(space="cosine", dim=dim)
        t = time.perf_counter()
        p.init_index(max_elements=n, M=16, ef_construction=200, random_seed=1)
        p.add_items(data, np.arange(n))
        hb = time.perf_counter() - t
        normed = data / np.linalg.norm(data, axis=1, keepdims=True)
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        truth = np.argsort(-(qn @ normed.T), axis=1)[:, :k]
        p.set_num_threads(1)
        efs = (10, 20, 30, 50, 80)
        lines = subprocess.run([exe, dp, str(n), str(dim), qp, str(nq), str(k), ",".join(map(str, efs))],
                               capture_output=True, text=True, check=True).stdout.splitlines()
        print(f"{name}: build hnswlib {hb:.2f}s quendal {float(lines[0].split()[1]):.2f}s")
        for ef, line in zip(efs, lines[1:]):
            p.set_ef(ef)
            t = time.perf_counter()
            got = p.knn_query(queries, k=k, num_threads=1)[0]  # one C++ loop, as the core is timed
            hq = nq / (time.perf_counter() - t)
            rec = np.mean([len(set(g) & set(tr)) / k for g, tr in zip(got, truth)])
            f = line.split()
            print(f"  ef {ef}: hnswlib qps {hq:.0f} recall {rec:.3f} | quendal qps {float(f[3]):.0f} recall {float(f[5]):.3f}")
