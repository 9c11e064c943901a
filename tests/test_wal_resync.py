"""A damaged wal.log costs an open time in proportion to its size: the search for an intact
frame after the damage does not checksum the length every offset claims."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from quendal import DB

OPENS = ["DB", "open_read_only", "open_paged"]


def _opener(name):
    return DB if name == "DB" else getattr(DB, name)


def _write_log(path, wal_format):
    # Frames past 16.8 MB: a run of 0x01 bytes then claims a frame that fits at every offset.
    script = textwrap.dedent(f"""
        import os
        from quendal import DB
        db = DB({str(path)!r})
        db.execute("SET WAL_FORMAT = {wal_format}")
        big = "x" * 200000
        for i in range(90):
            db.put(f"m/{{i}}", '{{"_collection":"m","a":"%s"}}' % big)
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    return path / "wal.log"


def _open_in_child(path, opener, timeout):
    script = textwrap.dedent(f"""
        from quendal import DB
        o = DB if {opener!r} == "DB" else getattr(DB, {opener!r})
        try:
            db = o({str(path)!r})
            print("opened", len(db.query("SELECT _key FROM m")))
        except OSError as e:
            print("refused", e)
    """)
    # The bound is on CPU seconds, not wall time: a loaded machine stretches the one, not the other.
    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (timeout, timeout))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout * 20,
                          preexec_fn=limit)
    return done.stdout


@pytest.mark.parametrize("wal_format", ["binary", "json"])
def test_a_run_of_0x01_bytes_over_a_large_log_is_damage_found_in_time(tmp_path, wal_format):
    wal = _write_log(tmp_path, wal_format)
    assert wal.stat().st_size > 17_000_000
    with open(wal, "r+b") as f:
        f.seek(8)
        f.write(b"\x01" * 10_000)
    for opener in OPENS:
        # Checksumming 16.8 MB at each of the 10,000 offsets took about a minute.
        out = _open_in_child(tmp_path, opener, timeout=20)
        assert out.startswith("refused"), (opener, out)
        assert "is damaged: the frame at byte 8 fails its check while the frame at byte" in out
        assert "after it passes its own" in out
    assert wal.read_bytes()[8:10_008] == b"\x01" * 10_000  # the refusal changes nothing


@pytest.mark.parametrize("magic", [b"QDWB", b"QDWJ"])
@pytest.mark.parametrize("fill", [b"\x01", b"\x00"])
def test_a_log_of_a_header_and_1000_bytes_opens_as_a_torn_tail(tmp_path, magic, fill):
    with open(tmp_path / "wal.log", "wb") as f:
        f.write(magic + b"\x01\x00\x00\x00" + fill * 1000)
    for opener in OPENS:
        out = _open_in_child(tmp_path, opener, timeout=60)
        assert out == "opened 0\n", (opener, out)
