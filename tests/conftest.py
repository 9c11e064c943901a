import json

import pytest

from quendal import DB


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
