"""`SELECT *` over a document of many members writes the stored text in key order: the answer is
the document `get` gives, its members in key order at every depth, on every read road and open,
at a cost in proportion to the document's size whatever order its members were written in."""
import json

import pytest

from helpers import OPENS, limited_child, open_road


def _value(i):
    # Every kind a member can hold, so that a member moved by the sort keeps its value and kind.
    return [i, i + 0.25, "s%d" % i, i % 2 == 0, None, [i, {"q": i, "p": -i}]][i % 6]


def _falling(n, prefix="m"):
    return sorted(("%s%d" % (prefix, i) for i in range(n)), reverse=True)


# Member names in the order they are written: as a program numbers them, in falling key order
# (the most a sort has to move), around the length up to which objects are sorted in place, and
# wide objects inside lists and objects.
SHAPES = {
    "written order": lambda: {"m%d" % i: _value(i) for i in range(3000)},
    "falling order": lambda: {k: _value(i) for i, k in enumerate(_falling(3000))},
    "16 falling": lambda: {k: _value(i) for i, k in enumerate(_falling(16))},
    "17 falling": lambda: {k: _value(i) for i, k in enumerate(_falling(17))},
    "nested": lambda: {
        "z": {k: _value(i) for i, k in enumerate(_falling(500, "n"))},
        "a": [{k: i for i, k in enumerate(_falling(300, "e"))}, {"y": 1, "x": 2}],
        **{k: _value(i) for i, k in enumerate(_falling(40))},
    },
}


def fill_wide(db):
    for name, shape in SHAPES.items():
        db.put("t/" + name.replace(" ", "_"), json.dumps({"_collection": "t", **shape()}))
    db.execute("CREATE MATERIALIZED VIEW v AS SELECT * FROM t")


def _members(text):
    """The payload members of a row or document as (name, value) pairs in their text's order,
    at every depth; the system's own members left out."""
    def pairs(v):
        if isinstance(v, dict):
            return [(k, pairs(x)) for k, x in v.items()]
        if isinstance(v, list):
            return [pairs(x) for x in v]
        return v
    return [(k, v) for k, v in pairs(json.loads(text, object_pairs_hook=dict)) if not k.startswith("_")]


def _in_key_order(text):
    """`text`'s members in key order at every depth, as `_members` gives them."""
    def ordered(v):
        if isinstance(v, dict):
            return {k: ordered(v[k]) for k in sorted(v, key=lambda k: k.encode())}
        if isinstance(v, list):
            return [ordered(x) for x in v]
        return v
    return _members(json.dumps(ordered(json.loads(text))))


# Each road's rows for the document under `slug`.
ROADS = {
    "query": lambda db, slug: db.query("SELECT * FROM t WHERE _id = $1", [slug]),
    "WHERE": lambda db, slug: db.query("SELECT * FROM t WHERE _key = '%s'" % slug[2:]),
    "LIMIT 1": lambda db, slug: db.query("SELECT * FROM t WHERE _id = '%s' LIMIT 1" % slug),
    "prepared": lambda db, slug: db.query_prepared(db.prepare("SELECT * FROM t WHERE _id = $1"), [slug]),
    "view": lambda db, slug: db.query("SELECT * FROM v WHERE _key = '%s'" % slug[2:]),
}


def select_star_answers(db):
    """For each document of `fill_wide`: whether every road's row holds the members `get` gives in
    key order, and whether the row's text is the one the value road (DISTINCT) writes."""
    out = {}
    for name in SHAPES:
        slug = "t/" + name.replace(" ", "_")
        want = _in_key_order(db.get(slug))
        (value_road,) = db.query("SELECT DISTINCT * FROM t WHERE _id = $1", [slug])
        for road, run in ROADS.items():
            (row,) = run(db, slug)
            out[name, road] = (_members(row.payload) == want,
                               road == "view" or row.payload == value_road.payload)
    return out


def _all_hold(answers):
    return {case: (True, True) for case in answers}


@pytest.mark.parametrize("opened", OPENS)
def test_select_star_of_a_wide_document_is_its_members_in_key_order(opened, tmp_path):
    db = open_road(opened, tmp_path, fill_wide)
    try:
        answers = select_star_answers(db)
        assert answers == _all_hold(answers) and len(answers) == len(SHAPES) * len(ROADS)
        if opened not in ("paged", "read_only"):
            db.execute("REFRESH MATERIALIZED VIEW v")
            assert select_star_answers(db) == answers
    finally:
        db.close()


# One document of 200,000 members in falling key order: a sort that moves each member past
# those before it ran for minutes here; in proportion to the size it takes well under a second.
@pytest.mark.parametrize("statement", [
    "db.query('SELECT * FROM t')",
    "db.query('SELECT * FROM t WHERE m1 >= 0 LIMIT 1')",
    "db.query_prepared(db.prepare('SELECT * FROM t'), [])",
])
def test_select_star_of_a_wide_document_costs_its_size(statement):
    out = limited_child(f"""
        import json, quendal
        names = sorted(('m%d' % i for i in range(200_000)), reverse=True)
        db = quendal.DB()
        db.put('t/w', json.dumps(dict([('_collection', 't')] + [(k, i) for i, k in enumerate(names)])))
        (row,) = {statement}
        doc = json.loads(row.payload)
        keys = [k for k in doc if not k.startswith('_')]
        print(json.dumps([keys == sorted(names), doc['m1'], len(keys)]))
    """, timeout=240, cpu=60)
    assert json.loads(out) == [True, _falling(200_000).index("m1"), 200_000]
