"""Remote workload: a database published to S3 and read in place with DB.open_s3, against
downloading every object with boto3 and opening the copy locally.

The S3 server is moto (`python3 -m moto.server` on a free loopback port, started here) behind
the counting proxy of tests/fault_proxy.py, which both sides go through. The database holds --n
documents "items/<i>" of about 2 KB each (seeded), put with put_many into DB(path), compacted
and published as the README says (every file but db.lock and wal.log, then manifest.json with
name, size and CRC-32 per file).

Figures (times are the best of --runs; each run opens afresh, so every cold figure is cold):
- cold: DB.open_s3 (RAM cache, 256 MiB) plus --gets random `get` calls, against boto3
  downloading every listed object into a fresh directory plus DB.open_read_only of it plus
  the same gets (target: at least 2x); moto reads a whole object for every ranged GET of it
  (about 60 ms for a 94 MiB payloads.bin), so the bytes each side moves are printed too;
- warm: the same gets again on the S3 handle (the mean of 200 rounds), against the same gets
  on the local read-only open (target: at least 0.5x), and against the cold gets on the S3
  handle (at least 10x);
- bytes: the payload bytes fetched for the cold gets against 64 KiB times the blocks they
  touch (at most 1x: every request a run of aligned blocks, none twice), and for a full scan
  (`SELECT COUNT(*) ... WHERE n >= 0` reads every payload) the size of payloads.bin against
  the payload bytes fetched (at least 0.95: the file once);
- a 1,000-row scan (`SELECT * FROM items LIMIT 1000` on a fresh open): the ranged GETs and the
  payload bytes it fetches (its rows' payloads come in one batched read: the blocks it lacks in
  one request), against one request per 64 KiB block touched;
- a GROUP BY and a LIKE scan over every item (`SELECT kind, COUNT(*) ... GROUP BY kind`,
  `SELECT n FROM items WHERE text LIKE '%amber quartz%'`), each on a fresh open_s3 at a RAM
  budget of 256 MiB and of 0: the time, the ranged GETs and the payload bytes they fetch,
  against boto3 downloading every object plus DB.open_read_only plus the same query (the
  answers must be equal; target: open_s3 at least as fast); the GETs against one per 64 KiB block of payloads.bin (target: at
  most 1x, a scan reads the runs it needs as a projection does, each block once);
- an open and the first query of a BM25 index: a second database of --bm25-n documents like the
  first with `CREATE INDEX ... USING bm25 (text)`, published beside it and opened with a RAM
  cache of 0 and of 256 KiB, both smaller than its payloads.bin, then one `bm25_search` (which
  builds the index): the ranged GETs of both and the time the open takes, against one request
  per 64 KiB block of payloads.bin (target: at most 1x, every block fetched once).
"""
import json
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib
from pathlib import Path

import boto3

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from common import args, best, exit_on_failures, report_against
from fault_proxy import ProxyProcess  # noqa: E402
from quendal import DB

KEY_ID, SECRET, REGION, BUCKET, PREFIX = "bench", "bench-secret", "us-east-1", "bench", "dbs/items"
BLOCK = 65536
WORDS = ("amber basil cedar delta ember fable garnet harbor island jasper kelp lumen meadow north "
         "orchid pepper quartz river saffron timber umber violet willow xenon yarrow zephyr").split()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(400):
        try:
            urllib.request.urlopen(url + "/moto-api/", timeout=1).read()
            return proc, url
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise SystemExit("moto server did not start")


def payload_ranges(log):
    out = []
    for method, path, rng, _ in log:
        if path.split("?")[0].endswith("/payloads.bin") and rng:
            a, b = map(int, rng.removeprefix("bytes=").split("-"))
            out.append((a, b + 1))
    return out


def build(path, n, rng, bm25=False):
    db = DB(str(path))
    if bm25:
        db.execute("CREATE INDEX b ON items USING bm25 (text)")
    pairs = []
    for i in range(n):
        text = " ".join(rng.choice(WORDS) for _ in range(280))[:1900]
        pairs.append((f"items/{i}", json.dumps({"_collection": "items", "n": i, "kind": f"k{i % 10}", "text": text})))
    db.put_many(pairs)
    db.compact()
    db.close()


def publish(s3, directory, prefix=PREFIX):
    try:
        s3.create_bucket(Bucket=BUCKET)
    except s3.exceptions.BucketAlreadyOwnedByYou:
        pass
    segments = []
    for f in sorted(Path(directory).iterdir()):
        if not f.is_file() or f.name in ("db.lock", "wal.log"):
            continue
        data = f.read_bytes()
        s3.put_object(Bucket=BUCKET, Key=f"{prefix}/{f.name}", Body=data)
        segments.append({"name": f.name, "size": len(data), "crc32": zlib.crc32(data)})
    manifest = {"version": 1, "generation": 1, "segments": segments, "created_unix": int(time.time())}
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/manifest.json", Body=json.dumps(manifest).encode())
    return manifest


def main():
    opts = args(50000, gets=20, runs=3, seed=7, bm25_n=3000)
    rng = random.Random(opts.seed)
    work = Path(tempfile.mkdtemp(prefix="bench_remote_"))
    moto, moto_url = start_moto()
    proxy = ProxyProcess(moto_url)
    failures = []
    try:
        t0 = time.perf_counter()
        build(work / "db", opts.n, rng)
        direct = boto3.client("s3", endpoint_url=moto_url, aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET,
                              region_name=REGION)
        manifest = publish(direct, work / "db")
        payload_size = next(s["size"] for s in manifest["segments"] if s["name"] == "payloads.bin")
        print(f"{opts.n} documents, payloads.bin {payload_size / 2**20:.1f} MiB, {len(manifest['segments'])} files "
              f"(built and published in {time.perf_counter() - t0:.1f} s); best of {opts.runs} runs; "
              f"ratios > 1: open_s3 is faster", flush=True)
        via_proxy = boto3.client("s3", endpoint_url=proxy.endpoint, aws_access_key_id=KEY_ID,
                                 aws_secret_access_key=SECRET, region_name=REGION)
        slugs = [f"items/{i}" for i in rng.sample(range(opts.n), opts.gets)]

        def open_remote():
            return DB.open_s3(f"s3://{BUCKET}/{PREFIX}", KEY_ID, SECRET, REGION, 256 << 20,
                              endpoint=proxy.endpoint, allow_http=True)

        def cold_remote():
            db = open_remote()
            t = time.perf_counter()
            got = [db.get(s) for s in slugs]
            return db, got, time.perf_counter() - t

        def download():
            d = work / "download"
            shutil.rmtree(d, ignore_errors=True)
            d.mkdir()
            for seg in manifest["segments"]:
                via_proxy.download_file(BUCKET, f"{PREFIX}/{seg['name']}", str(d / seg["name"]))
            return d

        def download_and_open():
            db = DB.open_read_only(str(download()))
            got = [db.get(s) for s in slugs]
            return db, got

        remote_times, cold_get_times, remote = [], [], None
        for _ in range(opts.runs):
            if remote:
                remote.close()
            proxy.reset()
            t = time.perf_counter()
            remote, got_remote, t_gets = cold_remote()
            remote_times.append(time.perf_counter() - t)
            cold_get_times.append(t_gets)
        cold_log = proxy.log
        t_cold, t_cold_gets = min(remote_times), min(cold_get_times)
        t_download, (local, got_local) = best(download_and_open, opts.runs)
        if got_remote != got_local or any(g is None for g in got_remote):
            failures.append("open_s3 gets differ from the local open")
        report_against("cold open + gets", f"{t_cold * 1000:9.1f} ms",
                       {"boto3 download + open": (t_download, 2.0, "2x")},
                       lambda t: f"{t * 1000:9.1f} ms", lambda t: t / t_cold)

        before = len(proxy.log)
        # Twenty gets take microseconds: each timing repeats them and takes the mean round.
        rounds = 200
        t_warm, _ = best(lambda: [[remote.get(s) for s in slugs] for _ in range(rounds)], opts.runs)
        t_warm /= rounds
        if len(proxy.log) != before:
            failures.append("warm gets sent requests")
        t_local, _ = best(lambda: [[local.get(s) for s in slugs] for _ in range(rounds)], opts.runs)
        t_local /= rounds
        report_against("warm gets", f"{t_warm * 1e6:9.1f} us",
                       {"local read-only gets": (t_local, 0.5, "0.5x"),
                        "cold gets on S3": (t_cold_gets, 10.0, "10x")},
                       lambda t: f"{t * 1e6:9.1f} us", lambda t: t / t_warm)

        # moto copies a whole object to answer each ranged GET of it, so with it the cold
        # figure counts payloads.bin's size once per block: the bytes on the wire tell what a
        # store that serves ranges in place would see.
        sizes = {s["name"]: s["size"] for s in manifest["segments"]}
        whole = sum(sizes.get(path.split("?")[0].rsplit("/", 1)[-1], 0)
                    for _, path, rng, _ in cold_log if not rng)
        wire = whole + sum(b - a for a, b in payload_ranges(cold_log))
        report_against("bytes sent for open + gets", f"{wire / 2**20:9.1f} MiB",
                       {"boto3 download": (sum(sizes.values()), 2.0, "2x")},
                       lambda v: f"{v / 2**20:9.1f} MiB", lambda v: v / wire)
        ranges = payload_ranges(cold_log)
        # A request may fetch a run of blocks that the reads need, never a part of one.
        blocks = {n for a, b in ranges for n in range(a // BLOCK, (b - 1) // BLOCK + 1)}
        aligned = all(a % BLOCK == 0 and ((b - a) % BLOCK == 0 or b == payload_size) for a, b in ranges)
        fetched = sum(b - a for a, b in ranges)
        touched = BLOCK * len(blocks)
        if not aligned:
            failures.append("a payload request was not a run of aligned blocks")
        report_against("payload bytes for the gets", f"{fetched / 1024:9.0f} KiB",
                       {"64 KiB x blocks touched": (touched, 1.0, "fetched at most 1x")},
                       lambda v: f"{v / 1024:9.0f} KiB", lambda v: v / fetched if fetched else float("inf"))
        remote.close()
        local.close()

        proxy.reset()
        with open_remote() as db:
            t_scan, rows = best(lambda: db.query("SELECT COUNT(*) AS c FROM items WHERE n >= 0"), 1)
        count = json.loads(rows[0].payload)["c"]
        if count != opts.n:
            failures.append(f"the scan counted {count} of {opts.n}")
        scanned = sum(b - a for a, b in payload_ranges(proxy.log))
        report_against("full scan payload bytes", f"{scanned / 2**20:9.1f} MiB",
                       {"payloads.bin size": (payload_size, 0.95, "0.95x")},
                       lambda v: f"{v / 2**20:9.1f} MiB", lambda v: v / scanned if scanned else float("inf"))
        print(f"{'  full scan':<34} {t_scan * 1000:.0f} ms, {len(payload_ranges(proxy.log))} ranged GETs", flush=True)

        proxy.reset()
        with open_remote() as db:
            t_rows, rows = best(lambda: db.query("SELECT * FROM items LIMIT 1000"), 1)
        if len(rows) != min(1000, opts.n):
            failures.append(f"the 1,000-row scan gave {len(rows)} rows")
        ranges = payload_ranges(proxy.log)
        fetched = sum(b - a for a, b in ranges)
        blocks = len({k for a, b in ranges for k in range(a // BLOCK, (b - 1) // BLOCK + 1)})
        report_against("1,000-row scan ranged GETs", f"{len(ranges):9d}",
                       {"one per block touched": (blocks, 1.0, "at most 1x")},
                       lambda v: f"{v:9d}", lambda v: v / len(ranges) if ranges else float("inf"))
        print(f"{'  1,000-row scan':<34} {t_rows * 1000:.0f} ms, {fetched / 1024:.0f} KiB of payloads in "
              f"{len(ranges)} ranged GETs over {blocks} blocks", flush=True)

        scans = [("GROUP BY", "SELECT kind, COUNT(*) AS c FROM items GROUP BY kind"),
                 ("LIKE", "SELECT n FROM items WHERE text LIKE '%amber quartz%'")]
        payload_blocks = (payload_size + BLOCK - 1) // BLOCK
        for label, sql in scans:
            def downloaded_query():
                with DB.open_read_only(str(download())) as db:
                    return sorted(h.payload for h in db.query(sql))

            t_down, want = best(downloaded_query, 1)
            for budget in (256 << 20, 0):
                proxy.reset()
                with DB.open_s3(f"s3://{BUCKET}/{PREFIX}", KEY_ID, SECRET, REGION, budget,
                                endpoint=proxy.endpoint, allow_http=True) as db:
                    opened = len(proxy.log)
                    t = time.perf_counter()
                    got = sorted(h.payload for h in db.query(sql))
                    t_query = time.perf_counter() - t
                    ranges = payload_ranges(proxy.log[opened:])
                if got != want:
                    failures.append(f"the {label} scan at budget {budget} differs from the downloaded copy")
                fetched = sum(b - a for a, b in ranges)
                name = f"{label} scan, budget {budget >> 20} MiB"
                report_against(f"{name} GETs", f"{len(ranges):9d}",
                               {"one per block": (payload_blocks, 1.0, "at most 1x")},
                               lambda v: f"{v:9d}", lambda v: v / len(ranges) if ranges else float("inf"))
                report_against(f"{name} time", f"{t_query * 1000:9.1f} ms",
                               {"boto3 download + open + query": (t_down, 1.0, "1x")},
                               lambda v: f"{v * 1000:9.1f} ms", lambda v: v / t_query)
                print(f"{'  ' + name:<34} {fetched / 2**20:.1f} MiB of payloads in {len(ranges)} ranged GETs "
                      f"({payload_blocks} blocks in the file)", flush=True)

        build(work / "text", opts.bm25_n, rng, bm25=True)
        text_prefix = PREFIX + "-bm25"
        text_size = next(s["size"] for s in publish(direct, work / "text", text_prefix)["segments"]
                         if s["name"] == "payloads.bin")
        text_blocks = (text_size + BLOCK - 1) // BLOCK
        print(f"{opts.bm25_n} documents with a bm25 index, payloads.bin {text_size / 2**20:.1f} MiB "
              f"({text_blocks} blocks)", flush=True)
        for budget in (0, 256 << 10):
            proxy.reset()
            t = time.perf_counter()
            with DB.open_s3(f"s3://{BUCKET}/{text_prefix}", KEY_ID, SECRET, REGION, budget,
                            endpoint=proxy.endpoint, allow_http=True) as db:
                t_open = time.perf_counter() - t
                if not db.bm25_search("text", "amber", 1):
                    failures.append(f"the bm25 index opened at budget {budget} found nothing")
            ranges = payload_ranges(proxy.log)
            taken = [k for a, b in ranges for k in range(a // BLOCK, (b - 1) // BLOCK + 1)]
            twice = len(taken) - len(set(taken))
            report_against(f"open with bm25, budget {budget >> 10} KiB GETs", f"{len(ranges):9d}",
                           {"one per block": (text_blocks, 1.0, "at most 1x")},
                           lambda v: f"{v:9d}", lambda v: v / len(ranges) if ranges else float("inf"))
            print(f"{'  open with bm25':<34} {t_open * 1000:.0f} ms, {len(ranges)} ranged GETs over "
                  f"{text_blocks} blocks ({twice} fetches of a block taken before)", flush=True)
    finally:
        proxy.close()
        moto.terminate()
        moto.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    exit_on_failures(failures, "failures:")


if __name__ == "__main__":
    main()
