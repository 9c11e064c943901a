import glob
import inspect
import json
import keyword
import os
import subprocess

import pytest

import quendal
from quendal import DB, EdgeHit, Hit, PreparedQuery


def panic_classes():
    return [c for c in OSError.__subclasses__() if c.__module__ == "quendal"]


def test_module_exports_the_four_classes_in_order():
    assert quendal.__all__ == ["DB", "Hit", "EdgeHit", "PreparedQuery"]
    assert quendal.__doc__.startswith("quendal: an embedded graph + document database")
    public = {n for n in dir(quendal) if not n.startswith("__")}
    assert public == {"DB", "Hit", "EdgeHit", "PreparedQuery", "PanicException"}


def test_reimport_gives_the_same_module():
    import importlib
    import sys

    saved = sys.modules.pop("quendal")
    try:
        again = importlib.import_module("quendal")
        assert again is saved
    finally:
        sys.modules["quendal"] = saved


@pytest.mark.parametrize("cls", [Hit, EdgeHit, PreparedQuery])
def test_value_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


@pytest.mark.parametrize("cls", [Hit, EdgeHit, PreparedQuery])
def test_only_db_can_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_db_subclass_gets_instances_of_itself():
    class MyDB(DB):
        def count_twice(self):
            return 2 * self.node_count()

    d = MyDB()
    assert type(d) is MyDB
    d.put("a/1", '{"_collection":"a"}')
    d.tag = "extra"  # a Python subclass has its own attributes
    assert d.count_twice() == 2
    assert repr(d) == "DB(open)"
    d.close()
    assert repr(d) == "DB(closed)"


def test_class_names_and_docstrings():
    for cls in (DB, Hit, EdgeHit, PreparedQuery):
        assert cls.__module__ == "quendal"
    assert DB.__doc__.startswith("An embedded graph + document database.")
    assert "from quendal import DB" in DB.__doc__
    assert str(inspect.signature(DB)) == "(path=None)"
    assert Hit.__doc__.startswith("A single result row from a query.")
    assert EdgeHit.__doc__.startswith("A resolved edge from a graph query or edge inspection call.")
    assert PreparedQuery.__doc__ == (
        "A prepared (compiled) query \u2014 from :meth:`DB.prepare`, run with\n"
        ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params."
    )
    assert Hit.payload.__doc__ == "Raw JSON string \u2014 call json.loads() on the Python side."


@pytest.mark.parametrize(
    "name, signature, summary",
    [
        ("put", "($self, key, json)", "Store a node under its slug ``key``."),
        ("get", "($self, key)", "Retrieve a node's raw JSON string, or ``None``."),
        ("put_vector", "($self, key, field, data)", "Store a vector under a named field of a node."),
        ("get_vector", "($self, key, field)", "Retrieve the stored vector for a node's field, or ``None``."),
        ("link", "($self, from, to, edge_type)", "Create a directed edge: ``from -[edge_type]-> to``."),
        ("edges_between", "($self, from_collection, to_collection)", "All edges from one collection to another."),
        ("query", "($self, sql, params=None)", "Execute a SQL query. Returns a list of :class:`Hit`."),
        ("query_prepared", "($self, stmt, params=None)", None),
        ("set_hnsw_ef_search", "($self, ef=None)", None),
        ("show", "($self, sql)", "Execute a ``SHOW`` introspection statement."),
        ("schema_ddl", "($self, collection)", "DDL string for a collection schema, or ``None``."),
        ("memory_report", "($self)", "Per-structure resident-memory estimate: ``{name: bytes}``."),
        ("close", "($self)", ""),
        ("__exit__", "($self, _et, _ev, _tb)", ""),
    ],
)
def test_method_signatures_and_docstrings(name, signature, summary):
    method = getattr(DB, name)
    assert method.__text_signature__ == signature
    if summary == "":
        assert method.__doc__ is None or method.__doc__ == ""
    elif summary is not None:
        assert method.__doc__.splitlines()[0] == summary


def example_blocks(doc):
    """The indented code blocks that follow a line ending in "::"."""
    blocks, lines = [], doc.splitlines()
    for i, line in enumerate(lines):
        if line.endswith("::"):
            block = []
            for code in lines[i + 2:]:
                if code and not code.startswith("    "):
                    break
                block.append(code[4:])
            blocks.append("\n".join(block).strip())
    return blocks


def test_query_examples_show_the_graph_forms_and_each_one_runs():
    doc = DB.query.__doc__
    for form in ("FROM MATCH (", "WITH b MATCH", "MATCH SHORTEST", "FROM users AS u, MATCH"):
        assert form in doc, form
    db = DB()
    for k, age, city in [("ana", 34, "Oslo"), ("bob", 25, "Rome"), ("cyd", 17, "Oslo"), ("eve", 41, "Oslo")]:
        db.put(f"users/{k}", json.dumps({"_collection": "users", "name": k.title(), "age": age, "city": city}))
    for a, b, w in [("ana", "bob", 0.5), ("bob", "eve", 0.4), ("ana", "cyd", 0.9), ("cyd", "eve", 0.5)]:
        db.link_meta(f"users/{a}", f"users/{b}", "follows", json.dumps({"w": w}))
    calls = []
    for block in example_blocks(doc):
        for line in block.splitlines():
            if line.startswith("db."):
                calls.append(line)
            else:
                calls[-1] += "\n" + line
    assert len(calls) == 9
    answers = []
    for call in calls:
        hits = eval(call, {"db": db})
        assert hits, call
        answers.append([json.loads(h.payload) for h in hits])
    # The WITH stage, the two-hop product and the shortest path, checked against the graph.
    assert sorted(r["c.name"] for r in answers[4]) == ["Eve", "Eve"]
    assert sorted(round(r["path_product"], 6) for r in answers[5]) == [0.2, 0.45]
    assert answers[6] == [{"hops": 2}]
    db.close()


@pytest.mark.parametrize("name, first_line", [
    ("open_s3", "Open a read-only database backed by S3."),
    ("open_read_only", "Open an existing database read-only (no lock contention with a writer)."),
])
def test_open_docstrings_begin_with_their_summary_and_list_every_argument(name, first_line):
    doc = getattr(DB, name).__doc__
    assert doc.splitlines()[0] == first_line
    for param in inspect.signature(getattr(DB, name)).parameters:
        assert any(line.strip().startswith(param + ":") for line in doc.splitlines()), param
    assert example_blocks(doc)


def test_signatures_are_visible_to_inspect():
    assert str(inspect.signature(DB.put)) == "(self, /, key, json)"
    assert str(inspect.signature(DB.set_hnsw_ef_search)) == "(self, /, ef=None)"


def test_every_method_has_a_signature_and_a_docstring():
    methods = {n: m for n, m in vars(DB).items() if type(m).__name__ == "method_descriptor"}
    assert "put" in methods and "__exit__" in methods
    for name, method in methods.items():
        sig = method.__text_signature__
        assert sig.startswith("($self"), name
        params = [p.split("=")[0] for p in sig[1:-1].split(", ")[1:]]
        # `from` is a keyword in Python, so inspect cannot rebuild those signatures.
        if not any(keyword.iskeyword(p) for p in params):
            assert list(inspect.signature(method).parameters) == ["self", *params]
        if not name.startswith("_") and name != "close":
            assert method.__doc__, name


def test_keyword_named_parameter_is_still_a_keyword(db):
    db.put("a/1", '{"_collection":"a"}')
    db.put("b/1", '{"_collection":"b"}')
    db.link(**{"from": "a/1", "to": "b/1", "edge_type": "t"})
    assert [h.to_slug for h in db.edges_from("a/1")] == ["b/1"]


@pytest.mark.parametrize(
    "name, params",
    [("open_s3", ["url", "access_key_id", "secret_access_key", "region", "cache_budget_bytes", "cache_dir",
                  "endpoint", "allow_http"])],
)
def test_static_opens_take_their_parameters(db, name, params):
    method = getattr(DB, name)
    assert list(inspect.signature(method).parameters) == params
    assert getattr(db, name) is not None and method.__doc__


def test_panic_exception_is_an_os_error_named_outside_all():
    classes = panic_classes()
    assert len(classes) == 1
    panic = classes[0]
    assert issubclass(panic, Exception)
    assert panic.__bases__ == (OSError,)
    assert panic.__name__ not in quendal.__all__
    # Named on the module, so that `except quendal.PanicException` reads.
    assert quendal.PanicException is panic


def test_db_repr_follows_open_and_closed(db):
    assert repr(db) == "DB(open)"
    db.close()
    assert repr(db) == "DB(closed)"


def test_edge_hit_attributes_and_repr(db):
    db.put("cls/math", '{"_collection":"cls"}')
    db.put("lec/ali", '{"_collection":"lec"}')
    db.link("cls/math", "lec/ali", "taught_by")
    (hit,) = db.edges_from("cls/math")
    assert isinstance(hit, EdgeHit)
    assert (hit.from_slug, hit.to_slug, hit.edge_type, hit.meta_json) == ("cls/math", "lec/ali", "taught_by", None)
    assert repr(hit) == "EdgeHit(from='cls/math', to='lec/ali', type='taught_by')"
    with pytest.raises(AttributeError):
        hit.meta_json = "{}"


@pytest.mark.parametrize(
    "slug",
    ['say "hi"', "back\\slash", "a\nb\rc\td", "nul\x00", "bell\x07", "it's", "both ' and \"",
     "caf\u00e9/\u4e2d", "nbsp\u00a0"],
)
def test_edge_hit_repr_shows_fields_as_python_does(db, slug):
    db.put(slug, "{}")  # an end without a node reads as None
    db.link(slug, "x", "t")
    (hit,) = db.edges_from(slug)
    assert repr(hit) == f"EdgeHit(from={slug!r}, to=None, type='t')"


@pytest.mark.parametrize(
    "payload, shown",
    [
        # Cut at 80 characters, the cut marked inside the quotes as reprlib marks it.
        ('{"t":"' + "x" * 100 + '"}', "'" + '{"t":"' + "x" * 74 + "...'"),
        ('{"t":"' + "\u00e9" * 100 + '"}', "'" + '{"t":"' + "\u00e9" * 74 + "...'"),
        # 80 characters exactly are shown whole.
        ('{"t":"' + "x" * 72 + '"}', "'" + '{"t":"' + "x" * 72 + "\"}'"),
        ('{"t":"it\'s"}', '\'{"t":"it\\\'s"}\''),
    ],
)
def test_hit_repr_quotes_payload_and_marks_a_cut(db, payload, shown):
    db.put("a/1", payload)
    (hit,) = db.query("SELECT t FROM ALL")
    assert repr(hit) == f"Hit(slug='a/1', payload={shown})"
    assert hit.payload == payload


def python313():
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    found = sorted(glob.glob(os.path.join(root, "versions", "3.13*", "bin", "python3.13")))
    return found[-1] if found else None


def test_module_imports_under_python_313():
    exe = python313()
    if exe is None:
        pytest.skip("no Python 3.13 from pyenv")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quendal.__file__))
    code = (
        "import quendal\n"
        "db = quendal.DB()\n"
        "db.put('a/1', '{\"_collection\":\"a\"}')\n"
        "print(quendal.__all__, db.node_count(), repr(db))\n"
    )
    out = subprocess.run([exe, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['DB', 'Hit', 'EdgeHit', 'PreparedQuery'] 1 DB(open)"
