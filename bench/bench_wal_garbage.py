"""Opening a damaged wal.log: a run of 0x01 bytes written over the start of a log of 20 MB of
frames, so that every offset of the run claims a 16.8 MB frame that fits. Each open refuses the
log (an intact frame follows the damage); what is timed is how long the refusal takes, for
runs of --n bytes and ten times that, in both log forms and on each open. The time grows with
the log, not with the run times the claimed length (before: 1,000 bytes took 16 s).
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time

from common import args


def write_log(path, wal_format):
    subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os
        from quendal import DB
        db = DB({path!r})
        db.execute("SET WAL_FORMAT = {wal_format}")
        big = "x" * 200000
        for i in range(100):
            db.put(f"m/{{i}}", '{{"_collection":"m","a":"%s"}}' % big)
        os._exit(0)
    """)], check=True)


def open_seconds(path, opener):
    script = (f"import time; from quendal import DB\no = DB if {opener!r} == 'DB' else getattr(DB, {opener!r})\n"
              f"t = time.perf_counter()\ntry:\n    o({path!r})\nexcept OSError:\n    pass\n"
              "print(time.perf_counter() - t)")
    return float(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                check=True).stdout.strip().splitlines()[-1])


def main():
    n = args(1_000).n
    for wal_format in ("binary", "json"):
        for run in (n, 10 * n):
            with tempfile.TemporaryDirectory() as d:
                write_log(d, wal_format)
                with open(os.path.join(d, "wal.log"), "r+b") as f:
                    f.seek(8)
                    f.write(b"\x01" * run)
                times = {o: open_seconds(d, o) for o in ("DB", "open_read_only", "open_paged")}
                print(f"{wal_format:6} log, {run:>7,} bytes of 0x01: " +
                      "  ".join(f"{o} {t * 1000:8.1f} ms" for o, t in times.items()), flush=True)


if __name__ == "__main__":
    main()
