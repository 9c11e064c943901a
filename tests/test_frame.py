"""The call frame shared by every DB method: argument matching, conversion errors, the
closed check and the borrow flag."""

import json
import os

import numpy as np
import pytest

from quendal import DB


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.put("a"), "DB.put() missing 1 required positional argument: 'json'"),
        (lambda d: d.put(), "DB.put() missing 2 required positional arguments: 'key' and 'json'"),
        (lambda d: d.update_edge("a"),
         "DB.update_edge() missing 4 required positional arguments: 'to', 'edge_type', 'props_json', and 'sets_json'"),
        (lambda d: d.put("a", "{}", "x"), "DB.put() takes 2 positional arguments but 3 were given"),
        (lambda d: d.get("a", "b"), "DB.get() takes 1 positional argument but 2 were given"),
        (lambda d: d.node_count(1), "DB.node_count() takes 0 positional arguments but 1 was given"),
        (lambda d: d.set_hnsw_ef_search(1, 2), "DB.set_hnsw_ef_search() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda d: d.put(key="a", json="{}", x=1), "DB.put() got an unexpected keyword argument 'x'"),
        (lambda d: d.put("a", key="b"), "DB.put() got multiple values for argument 'key'"),
        (lambda d: d.get(1), "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (lambda d: d.link("a", None, "t"), "argument 'to': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda d: d.set_hnsw_ef_search("8"), "argument 'ef': 'str' object cannot be interpreted as an integer"),
        (lambda d: d.set_hnsw_ef_search(2.0), "argument 'ef': 'float' object cannot be interpreted as an integer"),
        (lambda d: DB(path=3), "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda d: DB(None, None), "DB.__new__() takes from 0 to 1 positional arguments but 2 were given"),
    ],
)
def test_argument_errors(db, call, message):
    with pytest.raises(TypeError) as info:
        call(db)
    assert str(info.value) == message


def test_keyword_arguments_are_matched_by_name(db, doc):
    db.put(json='{"_collection":"c"}', key="c/1")
    db.link(**{"from": "c/1", "to": "c/2", "edge_type": "t"})
    assert doc("c/1")["_id"] == "c/1"
    assert db.edge_count() == 1


def test_receiver_must_be_a_db():
    with pytest.raises(TypeError):
        DB.put(object(), "a", "{}")


def test_text_that_cannot_be_utf8_is_refused(db):
    with pytest.raises(UnicodeEncodeError):
        db.put("a/\ud800", "{}")
    with pytest.raises(UnicodeEncodeError):
        db.put_many([("a/1", "{\udfff}")])
    assert db.node_count() == 0


def test_embedded_nul_is_part_of_the_key(db):
    db.put("a/x\x00y", "{}")
    assert db.contains("a/x\x00y") and not db.contains("a/x")
    assert db.all_slugs() == ["a/x\x00y"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.set_hnsw_ef_search(-1), "argument 'ef': can't convert negative int to unsigned"),
        (lambda d: d.bm25_search("body", "graph", -1), "argument 'top_k': can't convert negative int to unsigned"),
        (lambda d: d.bm25_search("body", "graph", 2**64), "argument 'top_k': int too big to convert"),
        (lambda d: DB.open_s3("s3://b/p", "k", "s", "r", -5), "argument 'cache_budget_bytes': can't convert negative int to unsigned"),
    ],
)
def test_count_out_of_range_is_an_overflow_error_naming_the_argument(db, call, message):
    with pytest.raises(OverflowError) as info:
        call(db)
    assert str(info.value) == message


def small_store():
    d = DB()
    d.put("docs/a", json.dumps({"_collection": "docs", "_key": "a", "body": "graph"}))
    d.put("docs/b", json.dumps({"_collection": "docs", "_key": "b", "body": "graph graph"}))
    d.link("docs/a", "docs/b", "cites")
    d.execute("CREATE INDEX ON docs USING bm25 (body)")
    return d


# Each was taken and changed: 1e-50 stored as 0, ef 0 kept, True read as 1, remove("") answered
# None where put("") is refused, two slugs given to edges_between answered [].
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: d.put_vector("docs/a", "emb", [1.0, 1e-50]), OSError,
         r"^argument 'data': vector component 0\.0+1 does not fit a 32-bit float \(it would be stored as 0\)$"),
        (lambda d: d.put_vector("docs/a", "emb", np.array([1e-50, 1.0])), OSError, r"vector component 0\.0+1 does not fit"),
        (lambda d: d.set_hnsw_ef_search(0), ValueError, r"^argument 'ef': ef_search must be at least 1"),
        (lambda d: d.bm25_search("body", "graph", True), TypeError, r"^argument 'top_k': a boolean is not a count"),
        (lambda d: d.remove(""), OSError, r"^empty slug: a node is stored under a slug of at least one character$"),
        (lambda d: d.edges_between("docs/a", "docs/b"), OSError, r"^edges_between takes two table names, and 'docs/a' is a slug"),
    ],
)
def test_small_values_are_refused_rather_than_changed(call, error, message):
    d = small_store()
    with pytest.raises(error, match=message):
        call(d)
    assert d.get_vector("docs/a", "emb") is None
    assert d.node_count() == 2
    d.close()


def test_the_honoured_neighbours_of_the_refused_values():
    d = small_store()
    d.put_vector("docs/a", "emb", [1.0, 1e-40])  # a subnormal 32-bit float, kept
    assert d.get_vector("docs/a", "emb")[1] != 0.0
    d.set_hnsw_ef_search(1)
    d.set_hnsw_ef_search(None)
    assert [s for s, _ in d.bm25_search("body", "graph", 1)] == ["docs/b"]
    assert d.remove("docs/nosuch") is None
    assert len(d.edges_between("docs", "docs")) == 1
    d.close()


@pytest.mark.parametrize(
    "open_",
    [
        DB,
        DB.open_paged,
        DB.open_read_only,
        lambda p: DB.open_s3("s3://b/p", "k", "s", "r", 1 << 20, cache_dir=p),
    ],
)
def test_path_with_nul_is_refused_and_creates_nothing(tmp_path, monkeypatch, open_):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^argument '(path|cache_dir)': embedded null byte$"):
        open_("bad\x00path")
    assert os.listdir(tmp_path) == []


def test_a_pathlib_path_names_the_directory_on_every_open(tmp_path):
    d = DB(tmp_path / "db")
    d.put("a/1", "{}")
    d.close()
    for open_ in (DB.open_paged, DB.open_read_only, DB):
        d = open_(tmp_path / "db")
        assert d.contains("a/1")
        d.close()
    with pytest.raises(TypeError):
        DB(os.fsencode(tmp_path / "db"))


# What each method does on a closed DB: raise OSError "DB is closed", or return quietly.
RAISES = [
    ("put", ("a/1", "{}")), ("get", ("a/1",)), ("contains", ("a/1",)), ("put_many", ([],)),
    ("begin_bulk", ()), ("end_bulk", ()), ("link_meta", ("a", "b", "t", "{}")), ("link_many", ([],)),
    ("unlink_where", ("a", "b", "t", "{}")), ("update_edge", ("a", "b", "t", "{}", "{}")),
    ("edges_from", ("a",)), ("edges_to", ("a",)), ("edges_between", ("a", "b")),
    ("collection_names", ()), ("edge_schema", ()), ("edge_types_from_collection", ("a",)),
    ("node_count", ()), ("edge_count", ()), ("all_slugs", ()), ("compact", ()), ("trim_memory", ()),
    ("memory_report", ()), ("set_hnsw_ef_search", (4,)),
    ("remove", ("a/1",)), ("link", ("a", "b", "t")), ("unlink", ("a", "b", "t")),
]
# remove, link and unlink raise too: returning None reported a write that never happened.
QUIET = [
    ("close", (), None), ("__exit__", (None, None, None), False),
]


@pytest.mark.parametrize("name, args", RAISES)
def test_closed_db_raises(closed_db, name, args):
    with pytest.raises(OSError) as info:
        getattr(closed_db, name)(*args)
    assert str(info.value) == "DB is closed"
    assert info.value.errno is None
    assert info.value.args == ("DB is closed",)


@pytest.mark.parametrize("name, args, result", QUIET)
def test_closed_db_returns_quietly(closed_db, name, args, result):
    assert getattr(closed_db, name)(*args) is result


def test_closed_db_still_enters_a_with_block(closed_db):
    with closed_db as inner:
        assert inner is closed_db
    assert repr(closed_db) == "DB(closed)"


@pytest.mark.parametrize(
    "call",
    [lambda d: d.get(1), lambda d: d.put_many("ab"), lambda d: d.remove(7), lambda d: d.set_hnsw_ef_search("x")],
)
def test_argument_errors_come_before_the_closed_check(closed_db, call):
    with pytest.raises(TypeError):
        call(closed_db)


def test_with_block_closes_and_propagates():
    with DB() as d:
        d.put("a/1", '{"_collection":"a"}')
        assert repr(d) == "DB(open)"
    assert repr(d) == "DB(closed)"

    d2 = DB()
    with pytest.raises(ValueError, match="boom"):
        with d2:
            raise ValueError("boom")
    assert repr(d2) == "DB(closed)"


class CallsBack:
    """A sequence whose iteration runs `action` first (Python code inside a conversion)."""

    def __init__(self, items, action):
        self.items, self.action, self.seen = items, action, []

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.seen.append(str(e))
        return iter(self.items)


def reentry(kind, inner, outer):
    return (f"{kind}: DB.{inner}() was called from inside DB.{outer}() on the same thread (by Python code that "
            "call ran), which holds this DB until it returns")


@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda d: d.node_count(), reentry("Already mutably borrowed", "node_count", "put_many")),
        (lambda d: d.get("a/1"), reentry("Already mutably borrowed", "get", "put_many")),
        (lambda d: repr(d), reentry("Already mutably borrowed", "__repr__", "put_many")),
        (lambda d: d.put("b/1", "{}"), reentry("Already borrowed", "put", "put_many")),
        (lambda d: d.close(), reentry("Already borrowed", "close", "put_many")),
    ],
)
def test_reentry_during_a_write_is_refused(db, inner, message):
    pairs = CallsBack([("a/1", '{"_collection":"a"}')], lambda: inner(db))
    assert db.put_many(pairs) == 1
    assert pairs.seen == [message]
    # the outer call went on, and the borrow was released afterwards
    assert db.contains("a/1") and not db.contains("b/1")
    assert repr(db) == "DB(open)"


def test_reentry_error_from_index_method_propagates(db):
    class Ef:
        def __index__(self):
            return db.node_count()

    with pytest.raises(RuntimeError) as e:
        db.set_hnsw_ef_search(Ef())
    assert str(e.value) == reentry("Already mutably borrowed", "node_count", "set_hnsw_ef_search")
    assert db.node_count() == 0  # the flag was put back


def test_reentry_from_del_during_a_write(db):
    events = []

    class Noisy:
        def __del__(self):
            try:
                db.put("z/1", "{}")
            except RuntimeError as e:
                events.append(str(e))

    class Items:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            return ("a/1", "{}")

        def __iter__(self):
            Noisy()  # dropped at once, while put_many holds the DB
            yield ("a/1", '{"_collection":"a"}')

    assert db.put_many(Items()) == 1
    assert events == [reentry("Already borrowed", "put", "put_many")]
    assert not db.contains("z/1")


def test_iterator_error_passes_unchanged(db):
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("nope")

        def __iter__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        db.put_many(Broken())
    with pytest.raises(KeyError):
        db.link_many(Broken())
    assert db.node_count() == 0 and db.edge_count() == 0
