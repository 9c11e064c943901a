import json

import pytest


def hits(listing):
    """EdgeHits as comparable tuples, metadata parsed."""
    return [
        (h.from_slug, h.to_slug, h.edge_type, None if h.meta_json is None else json.loads(h.meta_json))
        for h in listing
    ]


@pytest.fixture
def school(db):
    db.put("cls/math", '{"_collection":"cls"}')
    db.put("cls/art", '{"_collection":"cls"}')
    db.put("lec/ali", '{"_collection":"lec"}')
    db.put("lec/bea", '{"_collection":"lec"}')
    return db


def test_link_and_list_both_directions(school):
    db = school
    db.link("cls/math", "lec/ali", "taught_by")
    db.link("cls/math", "lec/bea", "taught_by")
    db.link("cls/art", "lec/ali", "taught_by")
    assert hits(db.edges_from("cls/math")) == [
        ("cls/math", "lec/ali", "taught_by", None),
        ("cls/math", "lec/bea", "taught_by", None),
    ]
    assert hits(db.edges_to("lec/ali")) == [
        ("cls/math", "lec/ali", "taught_by", None),
        ("cls/art", "lec/ali", "taught_by", None),
    ]
    assert db.edge_count() == 3


def test_parallel_links_and_one_unlink_removes_all(school):
    db = school
    db.link("cls/math", "lec/ali", "taught_by")
    db.link("cls/math", "lec/ali", "taught_by")
    db.link("cls/math", "lec/ali", "assists")
    assert db.edge_count() == 3
    assert len(db.edges_from("cls/math")) == 3
    assert db.edge_schema() == [("cls", "assists", "lec"), ("cls", "taught_by", "lec")]
    assert db.unlink("cls/math", "lec/ali", "taught_by") is None
    assert hits(db.edges_from("cls/math")) == [("cls/math", "lec/ali", "assists", None)]
    assert db.unlink("cls/math", "lec/ali", "missing") is None
    assert db.edge_count() == 1


def test_link_to_a_slug_never_stored(school):
    db = school
    db.link("cls/math", "ghost/x", "haunts")
    assert hits(db.edges_from("cls/math")) == [("cls/math", None, "haunts", None)]
    assert hits(db.edges_to("ghost/x")) == [("cls/math", "ghost/x", "haunts", None)]
    assert db.edge_schema() == []
    assert db.edges_between("cls", "ghost") == []


def test_edges_from_unknown_key_and_key_as_given(db):
    assert db.edges_from("nobody") == []
    assert db.edges_to("nobody") == []
    db.link("a", "b", "t")
    (h,) = db.edges_from("a")
    assert h.from_slug == "a" and h.to_slug is None


@pytest.mark.parametrize(
    "meta, shown",
    [
        ('{"w":2,"tag":"x"}', {"tag": "x", "w": 2}),
        ('{"w":1.5}', {"w": 1.5}),
        ('{"ok":true}', {"ok": True}),
        ('{"n":-3,"f":1e300,"z":null,"l":[1,2.5]}', {"n": -3, "f": 1e300, "z": None, "l": [1, 2.5]}),
        ("5", None),
        ('"text"', None),
        ("{}", None),
    ],
)
def test_link_meta_round_trip(db, meta, shown):
    db.link_meta("a", "b", "t", meta)
    ((_, _, _, got),) = hits(db.edges_from("a"))
    assert got == shown


def test_link_meta_text_is_compact_and_sorted(db):
    db.link_meta("a", "b", "t", '{ "z" : "last", "a" : [1, 2], "m": {"y":1,"b":2} }')
    (h,) = db.edges_from("a")
    assert h.meta_json == '{"a":[1,2],"m":{"b":2,"y":1},"z":"last"}'


def test_bool_column_reads_later_numbers_as_bool(db):
    db.link_meta("a", "b", "t", '{"ok":true}')
    db.link_meta("a", "c", "t", '{"ok":7}')
    assert [m for *_, m in hits(db.edges_from("a"))] == [{"ok": True}, {"ok": True}]


def test_link_meta_invalid_json(db):
    with pytest.raises(OSError) as info:
        db.link_meta("a", "b", "t", "{")
    assert str(info.value) == "EOF while parsing an object at line 1 column 1"
    assert info.value.errno is None
    assert db.edge_count() == 0


def test_keyed_link_meta_replaces_in_place(db):
    db.link_meta("a", "b", "t", '{"_key":"k1","w":1}')
    db.link_meta("a", "c", "t", '{"_key":"k1"}')
    assert hits(db.edges_from("a")) == [("a", None, "t", {"_key": "k1"})]
    assert db.edges_to("c") == []


def test_numeric_key_does_not_key_the_edge(db):
    db.link_meta("a", "b", "t", '{"_key":1}')
    db.link_meta("a", "b", "t", '{"_key":1}')
    assert db.edge_count() == 2


def test_unlink_keeps_the_keys_of_other_targets(db):
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    db.link_meta("a", "c", "t", '{"_key":"k2"}')
    db.unlink("a", "b", "t")
    # the key of the removed edge is gone, the one of a->c still names its edge
    db.link_meta("a", "c", "t", '{"_key":"k2","v":2}')
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    assert [m for *_, m in hits(db.edges_from("a"))] == [{"_key": "k2", "v": 2}, {"_key": "k1"}]


# ---- update_edge ----


@pytest.mark.parametrize(
    "metas, props, sets, count, after",
    [
        # empty props select every metadata edge
        (['{"w":1}', '{"w":2}'], "{}", '{"w":5}', 2, [{"w": 5}, {"w": 5}]),
        # numbers compare as floats at the top level
        (['{"w":1.0}', '{"w":1}', '{"w":2}'], '{"w":1}', '{"hit":true}', 2,
         [{"w": 1, "hit": True}, {"w": 1, "hit": True}, {"w": 2}]),
        # inside arrays an integer never equals a float
        (['{"tags":[1.0]}'], '{"tags":[1]}', '{"x":1}', 0, [{"tags": [1.0]}]),
        # a bag that is not an object is replaced by the set members
        (["7"], "{}", '{"color":"red"}', 1, [{"color": "red"}]),
        # invalid sets still count the matches and change nothing
        (['{"w":1}'], "{}", "{oops", 1, [{"w": 1}]),
        # invalid props count as {}
        (['{"w":1}'], "not json", '{"w":3}', 1, [{"w": 3}]),
        # a missing property does not match
        (['{"w":1}'], '{"q":1}', '{"w":3}', 0, [{"w": 1}]),
    ],
)
def test_update_edge(db, metas, props, sets, count, after):
    for m in metas:
        db.link_meta("a", "b", "t", m)
    n = db.update_edge("a", "b", "t", props, sets)
    assert type(n) is int and n == count
    assert [m for *_, m in hits(db.edges_from("a"))] == after


def test_update_edge_skips_edges_without_metadata(db):
    db.link("a", "b", "t")
    assert db.update_edge("a", "b", "t", "{}", '{"w":1}') == 0
    assert hits(db.edges_from("a")) == [("a", None, "t", None)]


# ---- unlink_where ----


@pytest.mark.parametrize(
    "props, removed, left",
    [
        ('{"w":1}', 1, [{"w": 2}, None]),
        ('{"w":1.0}', 1, [{"w": 2}, None]),
        ('{"w":9}', 0, [{"w": 1}, {"w": 2}, None]),
        ("[]", 3, []),  # not an object: every edge of the triple goes
        ("{", 3, []),
        ("{}", 3, []),
    ],
)
def test_unlink_where(db, props, removed, left):
    db.link_meta("a", "b", "t", '{"w":1}')
    db.link_meta("a", "b", "t", '{"w":2}')
    db.link("a", "b", "t")
    db.link("a", "b", "other")
    n = db.unlink_where("a", "b", "t", props)
    assert type(n) is int and n == removed
    assert [m for _, _, t, m in hits(db.edges_from("a")) if t == "t"] == left
    assert [m for _, _, t, m in hits(db.edges_to("b")) if t == "t"] == left
    assert db.edge_count() == len(left) + 1


def test_edges_between_collections(school):
    db = school
    db.put("room/1", '{"_collection":"room"}')
    db.link("cls/math", "lec/ali", "taught_by")
    db.link("cls/art", "lec/bea", "taught_by")
    db.link("cls/art", "room/1", "held_in")
    db.link("lec/ali", "cls/math", "teaches")
    got = sorted(hits(db.edges_between("cls", "lec")))
    assert got == [("cls/art", "lec/bea", "taught_by", None), ("cls/math", "lec/ali", "taught_by", None)]
    assert hits(db.edges_between("cls", "room")) == [("cls/art", "room/1", "held_in", None)]
    assert db.edges_between("room", "cls") == []
    assert db.edges_between("", "") == []


def test_link_many(db):
    assert db.link_many([("a", "b", "t"), ("a", "c", "t"), ("b", "c", "u")]) is None
    assert db.edge_count() == 3
    assert db.link_many([]) is None


@pytest.mark.parametrize(
    "edges, message",
    [
        ("abc", "argument 'edges': a str is not accepted as a list"),
        ([("a", "b")], "argument 'edges': expected tuple of length 3, but got tuple of length 2"),
        ([("a", "b", 3)], "argument 'edges': 'int' object cannot be converted to 'PyString'"),
        ([("a", "b", "t"), ["a", "b", "t"]], "argument 'edges': 'list' object cannot be converted to 'PyTuple'"),
    ],
)
def test_link_many_argument_errors_link_nothing(db, edges, message):
    with pytest.raises(TypeError) as info:
        db.link_many(edges)
    assert str(info.value) == message
    assert db.edge_count() == 0
