import json
from pathlib import Path

import pytest

from quendal import DB


def rewrite_snapshot(d, change):
    """Rewrites the snapshot of directory `d` with `change` applied to its root record, as a
    build before the snapshot's checksum writes it (bytes 12 to 15 zero: read unchecked)."""
    snapshot = Path(d) / "snapshot.json"
    raw = snapshot.read_bytes()
    root = json.loads(raw[16:])
    change(root)
    snapshot.write_bytes(raw[:12] + bytes(4) + json.dumps(root, separators=(",", ":")).encode())


def drop_file_checks(d):
    """The snapshot of directory `d` as a build without the data files' record writes it, so
    that an open serves what a changed data file holds."""
    rewrite_snapshot(d, lambda root: root.pop("data_files"))


def untie_as_an_older_build(d):
    """nodes.bin and wal.log of directory `d` as a build before the log's tie writes them: 0 in
    the last field of nodes.bin's header, 1 in the second field of the log's."""
    d = Path(d)
    nodes = (d / "nodes.bin").read_bytes()
    (d / "nodes.bin").write_bytes(nodes[:12] + bytes(4) + nodes[16:])
    log = (d / "wal.log").read_bytes()
    (d / "wal.log").write_bytes(log[:4] + (1).to_bytes(4, "little") + log[8:])


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


@pytest.fixture
def closed_db():
    d = DB()
    d.close()
    return d


@pytest.fixture
def doc(db):
    """The stored payload of a key in `db`, parsed (None when absent)."""

    def read(key):
        text = db.get(key)
        return None if text is None else json.loads(text)

    return read
