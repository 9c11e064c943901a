import json
from pathlib import Path

import pytest

from quendal import DB


def drop_file_checks(d):
    """The snapshot of directory `d` as a build without the data files' record writes it, so
    that an open serves what a changed data file holds."""
    snapshot = Path(d) / "snapshot.json"
    raw = snapshot.read_bytes()
    root = json.loads(raw[16:])
    del root["data_files"]
    snapshot.write_bytes(raw[:16] + json.dumps(root, separators=(",", ":")).encode())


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
