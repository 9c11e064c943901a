import json

import pytest

from helpers import in_neighbour_order, open_road
from quendal import DB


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
    assert hits(db.edges_from("cls/math")) == in_neighbour_order([
        ("cls/math", "lec/ali", "taught_by", None),
        ("cls/math", "lec/bea", "taught_by", None),
    ])
    assert hits(db.edges_to("lec/ali")) == in_neighbour_order([
        ("cls/math", "lec/ali", "taught_by", None),
        ("cls/art", "lec/ali", "taught_by", None),
    ], end=lambda e: e[0])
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
    assert hits(db.edges_to("ghost/x")) == [("cls/math", None, "haunts", None)]
    assert db.edge_schema() == []
    assert db.edges_between("cls", "ghost") == []


def test_edges_from_unknown_key_and_ends_without_a_node(db):
    assert db.edges_from("nobody") == []
    assert db.edges_to("nobody") == []
    db.link("a", "b", "t")
    # Either end reads as None until a node is stored under it, the asked one too.
    (h,) = db.edges_from("a")
    assert h.from_slug is None and h.to_slug is None
    db.put("a", "{}")
    (h,) = db.edges_from("a")
    assert h.from_slug == "a" and h.to_slug is None


@pytest.mark.parametrize(
    "meta, shown",
    [
        ('{"w":2,"tag":"x"}', {"tag": "x", "w": 2}),
        ('{"w":1.5}', {"w": 1.5}),
        ('{"ok":true}', {"ok": True}),
        ('{"n":-3,"f":1e300,"z":null,"l":[1,2.5]}', {"n": -3, "f": 1e300, "z": None, "l": [1, 2.5]}),
        ("{}", None),
    ],
)
def test_link_meta_round_trip(db, meta, shown):
    db.link_meta("a", "b", "t", meta)
    ((_, _, _, got),) = hits(db.edges_from("a"))
    assert got == shown


# Metadata that is not an object was taken and then read back as None everywhere, lost.
@pytest.mark.parametrize("meta", ["5", '"text"', "[1, 2]", "null", "true"])
def test_link_meta_refuses_what_is_not_an_object(db, meta):
    with pytest.raises(OSError) as info:
        db.link_meta("a", "b", "t", meta)
    assert str(info.value) == "meta_json must be a JSON object"
    assert db.edge_count() == 0 and db.edges_from("a") == []


def test_link_meta_text_is_compact_and_sorted(db):
    db.link_meta("a", "b", "t", '{ "z" : "last", "a" : [1, 2], "m": {"y":1,"b":2} }')
    (h,) = db.edges_from("a")
    assert h.meta_json == '{"a":[1,2],"m":{"b":2,"y":1},"z":"last"}'


@pytest.mark.parametrize(
    "metas, shown",
    [
        # the first value of a column fixes nothing: each value keeps its own kind
        (['{"ok":true}', '{"ok":7}', '{"ok":2.0}', '{"ok":-4}'],
         ['{"ok":true}', '{"ok":7}', '{"ok":2.0}', '{"ok":-4}']),
        (['{"w":3}', '{"w":false}'], ['{"w":3}', '{"w":false}']),
        # integers beyond 2^53 keep every digit, floats keep their ".0"
        (['{"big":9007199254740993,"neg":-9223372036854775807,"max":18446744073709551615}'],
         ['{"big":9007199254740993,"max":18446744073709551615,"neg":-9223372036854775807}']),
        (['{"w":2.0,"z":-0.0,"e":1e300}'], ['{"e":1e+300,"w":2.0,"z":-0.0}']),
        (['{"w":2.0}', '{"w":2}'], ['{"w":2.0}', '{"w":2}']),
    ],
)
def test_edge_attributes_read_back_as_written(db, metas, shown):
    for m in metas:
        db.link_meta("a", "b", "t", m)
    assert [h.meta_json for h in db.edges_from("a")] == shown
    assert [h.meta_json for h in db.edges_to("b")] == shown


def test_exact_attributes_still_match_numerically(db):
    db.link_meta("a", "b", "t", '{"big":9007199254740993,"w":2.0}')
    # integers compare exactly: the neighbour with the same f64 does not match
    assert db.update_edge("a", "b", "t", '{"big":9007199254740992}', '{"hit":1}') == 0
    # 9007199254740993.0 reads as the float 2^53, which is not the stored integer
    assert db.update_edge("a", "b", "t", '{"big":9007199254740993.0}', '{"hit":1}') == 0
    # integers and floats compare by value: 2 matches 2.0
    assert db.update_edge("a", "b", "t", '{"big":9007199254740993,"w":2}', '{"hit":1}') == 1
    assert db.unlink_where("a", "b", "t", '{"w":2.0,"hit":1.0}') == 1
    assert db.edge_count() == 0


@pytest.mark.parametrize("stored, wanted", [('[1,2]', '[1.0,2.0]'), ('[1.0,2.0]', '[1,2]'),
                                            ('{"p":[2]}', '{"p":[2.0]}')])
def test_numbers_inside_lists_of_an_attribute_filter_compare_as_numbers(db, stored, wanted):
    db.link_meta("a", "b", "t", f'{{"v":{stored}}}')
    assert db.update_edge("a", "b", "t", f'{{"v":{wanted}}}', '{"hit":1}') == 1
    assert db.unlink_where("a", "b", "t", f'{{"v":{wanted}}}') == 1
    assert db.edge_count() == 0


@pytest.mark.parametrize(
    "first, sets, shown",
    [
        # a non-number over a fast-lane number: the new value is what reads back
        ('{"w":5}', '{"w":"heavy"}', '{"w":"heavy"}'),
        ('{"w":5}', '{"w":null}', '{"w":null}'),
        ('{"w":5}', '{"w":[1,2]}', '{"w":[1,2]}'),
        # and back again: a number over a bag member
        ('{"w":"heavy"}', '{"w":2.0}', '{"w":2.0}'),
        # a big integer moves from the fast lane to the bag
        ('{"w":1}', '{"w":9007199254740993}', '{"w":9007199254740993}'),
        ('{"w":true}', '{"w":7}', '{"w":7}'),
    ],
)
def test_update_edge_replaces_whatever_held_the_name(db, first, sets, shown):
    db.link_meta("a", "b", "t", first)
    assert db.update_edge("a", "b", "t", "{}", sets) == 1
    assert [h.meta_json for h in db.edges_from("a")] == [shown]


def test_link_meta_invalid_json(db):
    with pytest.raises(OSError) as info:
        db.link_meta("a", "b", "t", "{")
    assert str(info.value) == "EOF while parsing an object at line 1 column 1"
    assert info.value.errno is None
    assert db.edge_count() == 0


def test_keyed_link_meta_replaces_in_place(db):
    db.link_meta("a", "b", "t", '{"_key":"k1","w":1}')
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    assert hits(db.edges_from("a")) == [(None, None, "t", {"_key": "k1"})]


@pytest.mark.parametrize("key", ["1", "1.5", "null", "true"])
@pytest.mark.parametrize("road", ["call", "statement"])
def test_an_edge_key_that_is_no_string_is_refused(db, road, key):
    # A number passed by the check of the keys edges hold: two link_meta calls keyed 1 made
    # two edges of one key.
    db.link_meta("t/a", "t/b", "f", '{"_key":"e1"}')
    with pytest.raises(OSError, match="an edge's _key must be a string"):
        if road == "call":
            db.link_meta("t/a", "t/c", "f", f'{{"_key": {key}}}')
        else:
            db.execute(f"INSERT ('t/a')-[:f {{_key: {key}}}]->('t/c')")
    assert db.edge_count() == 1


HELD_KEY = (r"edge key 'e1' is held by the edge 'a' -\[t\]-> 'b': link_meta would write these attributes "
            r"onto it and make no edge to 'c'; unlink that edge or choose another _key$")


@pytest.mark.parametrize("road", ["call", "statement"])
@pytest.mark.parametrize("opened", ["memory", "directory", "paged"])
def test_link_meta_with_the_key_of_an_edge_to_another_node_is_refused(tmp_path, road, opened):
    path = str(tmp_path / "d")
    db = DB() if opened == "memory" else DB(path)
    db.put("b", "{}")
    db.link_meta("a", "b", "t", '{"_key":"e1","w":1}')
    if opened == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(path)
    with pytest.raises(OSError, match=HELD_KEY):
        if road == "call":
            db.link_meta("a", "c", "t", '{"_key":"e1","w":2}')
        else:
            db.execute("INSERT ('a')-[:t {_key: 'e1', w: 2}]->('c')")
    if opened == "directory":
        db.close()
        db = DB(path)
    assert hits(db.edges_from("a")) == [(None, "b", "t", {"_key": "e1", "w": 1})]
    assert db.edges_to("c") == [] and db.edge_count() == 1
    db.link_meta("a", "b", "t", '{"_key":"e1","w":3}')  # the edge holding the key takes it
    db.link_meta("a", "c", "u", '{"_key":"e1"}')  # another type keys its own edges
    assert sorted(hits(db.edges_from("a")), key=str) == [
        (None, "b", "t", {"_key": "e1", "w": 3}), (None, None, "u", {"_key": "e1"})]
    db.close()


def test_a_held_key_of_an_edge_to_no_node_is_named_so(db):
    db.link_meta("a", "x", "t", '{"_key":"e1"}')
    with pytest.raises(OSError, match=r"^edge key 'e1' is held by the edge 'a' -\[t\]-> a slug with no node: "):
        db.link_meta("a", "c", "t", '{"_key":"e1"}')


EMPTY_SLUG = "empty slug: an edge joins slugs of at least one character"
EMPTY_TYPE = "edge type '' is empty: a name has at least one character"
# put's words for a slug whose key is empty: no node can be stored at such an end.
EMPTY_KEY = "_key must not be empty: a row is stored under a key of at least one character"


def link_one(db, ends):
    db.link(*ends)


def link_meta_one(db, ends):
    db.link_meta(*ends, '{"w": 1}')


def link_many_second(db, ends):
    db.link_many([("a", "z", "t"), ends])


def insert_second(db, ends):
    db.execute(f"INSERT ('a')-[:t]->('z'), ('{ends[0]}')-[:{ends[2]}]->('{ends[1]}')")


@pytest.mark.parametrize("call, prefix", [
    (link_one, ""), (link_meta_one, ""), (link_many_second, "edges[1]: "), (insert_second, "")])
@pytest.mark.parametrize("ends, message", [
    (("", "b", "t"), EMPTY_SLUG), (("a", "", "t"), EMPTY_SLUG), (("a", "b", ""), EMPTY_TYPE),
    (("p/", "b", "t"), f"slug 'p/': {EMPTY_KEY}"), (("a", "/", "t"), f"slug '/': {EMPTY_KEY}")])
def test_empty_slugs_and_edge_types_are_refused(tmp_path, call, prefix, ends, message):
    if call is insert_second and not ends[2]:
        pytest.skip("a hop names a type of at least one character")
    with DB(str(tmp_path / "d")) as db:
        with pytest.raises(OSError) as info:
            call(db, ends)
        assert str(info.value).endswith(prefix + message)
        assert db.edge_count() == 0
    with DB(str(tmp_path / "d")) as db:
        assert db.edge_count() == 0


def test_numeric_key_is_refused_rather_than_left_unkeyed(db):
    # It keyed no edge, so two links keyed 1 made two edges of one key.
    for _ in range(2):
        with pytest.raises(OSError, match="an edge's _key must be a string"):
            db.link_meta("a", "b", "t", '{"_key":1}')
    assert db.edge_count() == 0


def test_unlink_keeps_the_keys_of_other_targets(db):
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    db.link_meta("a", "c", "t", '{"_key":"k2"}')
    db.unlink("a", "b", "t")
    # the key of the removed edge is gone, the one of a->c still names its edge
    db.link_meta("a", "c", "t", '{"_key":"k2","v":2}')
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    # (the ends are no nodes: the listing names them None)
    want = in_neighbour_order([("c", {"_key": "k2", "v": 2}), ("b", {"_key": "k1"})], end=lambda e: e[0])
    assert [m for *_, m in hits(db.edges_from("a"))] == [m for _, m in want]


# ---- update_edge ----


@pytest.mark.parametrize(
    "metas, props, sets, count, after",
    [
        # empty props select every metadata edge
        (['{"w":1}', '{"w":2}'], "{}", '{"w":5}', 2, [{"w": 5}, {"w": 5}]),
        # numbers compare as floats at the top level
        (['{"w":1.0}', '{"w":1}', '{"w":2}'], '{"w":1}', '{"hit":true}', 2,
         [{"w": 1, "hit": True}, {"w": 1, "hit": True}, {"w": 2}]),
        # inside arrays too
        (['{"tags":[1.0]}'], '{"tags":[1]}', '{"x":1}', 1, [{"tags": [1.0], "x": 1}]),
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


BAD_TEXTS = [
    ("{oops", "key must be a string at line 1 column 2"),
    ("oops", "expected value at line 1 column 1"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ('{"w":1,}', "trailing comma at line 1 column 8"),
]
NOT_OBJECTS = ["[]", "[1]", "5", '"w"', "null", "true"]


@pytest.mark.parametrize("text, message", BAD_TEXTS + [(t, None) for t in NOT_OBJECTS])
@pytest.mark.parametrize("which", ["props", "sets"])
def test_update_edge_refuses_bad_texts_and_changes_nothing(db, which, text, message):
    db.link_meta("a", "b", "t", '{"w":1}')
    db.link_meta("a", "b", "t", '{"w":2}')
    props, sets = (text, '{"w":9}') if which == "props" else ("{}", text)
    with pytest.raises(OSError) as info:
        db.update_edge("a", "b", "t", props, sets)
    assert str(info.value) == (message or f"{which} must be a JSON object")
    assert [h.meta_json for h in db.edges_from("a")] == ['{"w":1}', '{"w":2}']


KEY_ROADS = {
    "call": lambda db: db.update_edge("a", "c", "t", "{}", '{"_key":"k1"}'),
    "statement": lambda db: db.execute("UPDATE ('a')-[:t]->('c') SET _key = 'k1'"),
}


@pytest.mark.parametrize("road", KEY_ROADS)
def test_update_edge_refuses_a_key_and_two_edges_never_share_one(db, road):
    db.link_meta("a", "b", "t", '{"_key":"k1"}')
    db.link_meta("a", "c", "t", '{"_key":"k2"}')
    with pytest.raises(OSError, match=r"cannot UPDATE _key \(edge identity\); delete and re-insert instead$"):
        KEY_ROADS[road](db)
    assert sorted(h.meta_json for h in db.edges_from("a")) == ['{"_key":"k1"}', '{"_key":"k2"}']


# An edge keeps its _key and its ends; a node's other system members are no edge's. Every write
# of edge attributes refuses them in one wording and changes nothing.
EDGE_MEMBER_WRITES = {
    "INSERT": lambda db, m: db.execute(f"INSERT ('a')-[:t {{w: 1}}]->('b'), ('a')-[:t {{{m}: 'x'}}]->('c')"),
    "MATCH INSERT": lambda db, m: db.execute(f"MATCH (n:s) INSERT (n)-[:t {{{m}: 'x'}}]->(x/c)"),
    "link_meta": lambda db, m: db.link_meta("a", "c", "t", json.dumps({m: "x"})),
    "UPDATE": lambda db, m: db.execute(f"UPDATE ('a')-[:t]->('b') SET w = 2, {m} = 'x'"),
    "update_edge": lambda db, m: db.update_edge("a", "b", "t", "{}", json.dumps({"w": 2, m: "x"})),
}
EDGE_END = r"\(an end of the edge, which its link names\); unlink it and link the other end instead$"
NODE_MEMBER = r"\(a node's system member, which no edge keeps\); give the attribute another name$"


@pytest.mark.parametrize("road", EDGE_MEMBER_WRITES)
@pytest.mark.parametrize("member, words", [("_from", EDGE_END), ("_to", EDGE_END)] + [
    (m, NODE_MEMBER) for m in ["_id", "_collection", "_created_unix", "_updated_unix"]])
def test_an_edge_write_of_a_system_member_is_refused(db, road, member, words):
    db.put("s/a", '{"_collection": "s"}')
    db.link_meta("a", "b", "t", '{"w":1}')
    verb = "UPDATE" if road in ("UPDATE", "update_edge") else "INSERT"
    with pytest.raises(OSError, match=f"cannot {verb} {member} {words}"):
        EDGE_MEMBER_WRITES[road](db, member)
    assert hits(db.edges_from("a")) == [(None, None, "t", {"w": 1})]
    assert db.edge_count() == 1


UPDATE_ROADS = {
    "call": lambda db: db.update_edge("a", "b", "t", "{}", '{"w":1,"s":"x"}'),
    "statement": lambda db: db.execute("UPDATE ('a')-[:t]->('b') SET w = 1, s = 'x'"),
}


@pytest.mark.parametrize("road", UPDATE_ROADS)
@pytest.mark.parametrize("opening", ["memory", "path", "paged"])
def test_an_empty_filter_updates_edges_without_attributes(tmp_path, road, opening):
    from quendal import DB
    d = str(tmp_path / "db")
    db = DB() if opening == "memory" else DB(d)
    db.link("a", "b", "t")
    db.link("a", "b", "t")
    db.link_meta("a", "b", "t", '{"w":0,"k":2}')
    db.link("a", "b", "other")
    db.link("b", "a", "t")
    if opening == "paged":
        db.compact()
        db.close()
        db = DB.open_paged(d)
    assert UPDATE_ROADS[road](db) == 3
    want = [{"s": "x", "w": 1}, {"s": "x", "w": 1}, {"k": 2, "s": "x", "w": 1}]
    def check(db):
        assert sorted((m for _, _, t, m in hits(db.edges_from("a")) if t == "t"), key=len) == want
        assert sorted((m for f, _, t, m in hits(db.edges_to("b")) if t == "t"), key=len) == want
        assert [m for _, _, t, m in hits(db.edges_from("a")) if t == "other"] == [None]
        assert [m for _, _, t, m in hits(db.edges_from("b"))] == [None]
        assert db.edge_count() == 5
    check(db)
    # A filter with members still asks for them.
    assert db.update_edge("a", "b", "t", '{"k":2}', '{"z":1}') == 1
    if opening != "memory":
        db.close()
        db = DB(d)
        assert db.update_edge("a", "b", "t", '{"k":2}', '{"z":0}') == 1
        db.update_edge("a", "b", "t", '{"k":2}', '{"z":1}')
    assert sorted(json.loads(h.meta_json).get("z", 0) for h in db.edges_from("a") if h.edge_type == "t") == [0, 0, 1]
    # The same empty filter that updates them removes them.
    assert db.unlink_where("a", "b", "t", "{}") == 3
    db.close()


def test_a_failed_commit_takes_back_the_update_of_edges_without_attributes(db):
    db.link("a", "b", "t")
    db.link_meta("a", "b", "t", '{"w":0}')
    db.execute("BEGIN")
    db.execute("UPDATE ('a')-[:t]->('b') SET w = 1")
    db.execute("DROP TABLE ghost")
    with pytest.raises(OSError, match="transaction error"):
        db.execute("COMMIT")
    assert [m for *_, m in hits(db.edges_from("a"))] == [None, {"w": 0}]
    assert [m for *_, m in hits(db.edges_to("b"))] == [None, {"w": 0}]
    assert db.update_edge("a", "b", "t", "{}", '{"w":2}') == 2
    assert [m for *_, m in hits(db.edges_to("b"))] == [{"w": 2}, {"w": 2}]


# ---- unlink_where ----


@pytest.mark.parametrize(
    "props, removed, left",
    [
        ('{"w":1}', 1, [{"w": 2}, None]),
        ('{"w":1.0}', 1, [{"w": 2}, None]),
        ('{"w":9}', 0, [{"w": 1}, {"w": 2}, None]),
        ("{}", 3, []),  # no condition: every edge of the triple goes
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


@pytest.mark.parametrize("text, message", BAD_TEXTS + [(t, "props must be a JSON object") for t in NOT_OBJECTS])
def test_unlink_where_refuses_bad_props_and_removes_nothing(db, text, message):
    db.link_meta("a", "b", "t", '{"w":1}')
    db.link("a", "b", "t")
    with pytest.raises(OSError) as info:
        db.unlink_where("a", "b", "t", text)
    assert str(info.value) == message
    assert info.value.errno is None
    assert db.edge_count() == 2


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


@pytest.mark.parametrize("road", ["memory", "reopen", "path", "paged"])
def test_remove_of_a_slug_without_a_node_takes_its_edges(tmp_path, road):
    def fill(db):
        db.put("a/x", json.dumps({"_collection": "a", "_key": "x"}))
        db.link("a/x", "b/ghost", "t")
        db.link("b/ghost", "a/x", "u")
        db.link("a/x", "b/other", "t")

    db = open_road(road, tmp_path, fill)
    assert db.remove("b/ghost") is None
    for opened in ("as removed", "replayed"):
        assert hits(db.edges_to("b/ghost")) == [] and hits(db.edges_from("b/ghost")) == [], opened
        assert hits(db.edges_to("b/other")) == [("a/x", None, "t", None)], opened
        assert hits(db.edges_to("a/x")) == [] and db.edge_count() == 1, opened
        db.close()
        if road == "memory":
            break
        db = DB(str(tmp_path / "db"))


@pytest.mark.parametrize("stored,asked", [
    (2**53 + 1, "9007199254740992.0"),
    (2**64 - 1, "1.8446744073709552e19"),
    (2**63 - 1, "9.223372036854776e18"),
])
def test_edge_attribute_matches_compare_numbers_exactly(stored, asked):
    # unlink_where, update_edge and the edge statements matched 2^53 + 1 against 2^53.0 through
    # a rounded f64, and removed or changed an edge the MATCH road says does not match.
    db = DB()
    db.put("t/a", '{"_collection":"t"}')
    db.put("t/b", '{"_collection":"t"}')
    db.link_meta("t/a", "t/b", "k", json.dumps({"w": stored}))
    assert db.query(f"SELECT b._key FROM MATCH (a:t)-[r:k]->(b:t) WHERE r.w = {asked}") == []
    db.update_edge("t/a", "t/b", "k", f'{{"w": {asked}}}', '{"touched": true}')
    assert db.unlink_where("t/a", "t/b", "k", f'{{"w": {asked}}}') == 0
    assert db.execute(f"UPDATE ('t/a')-[:k {{w: {asked}}}]->('t/b') SET z = 1") == 0
    assert db.execute(f"DELETE ('t/a')-[:k {{w: {asked}}}]->('t/b')") == 0
    assert [json.loads(e.meta_json) for e in db.edges_from("t/a")] == [{"w": stored}]
    # The same value matches.
    assert db.unlink_where("t/a", "t/b", "k", json.dumps({"w": stored})) == 1
