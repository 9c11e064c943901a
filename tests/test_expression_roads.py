"""Generated cross-road test: seeded random scalar expressions over small random rows, each
written on every road that reads an expression (a plain select list, its prepared form with the
literals bound, a materialized view, a MATCH select, a WITH column, a generated column, UPDATE
... SET, and a WHERE testing the value another road computed), must give the same value on every
road that takes it. A road takes the forms its README scope names and refuses the others, so a
refusal is checked too: a road refuses an expression exactly when the expression holds a form
outside that road's scope (ROAD_TAKES)."""
import json
import random

import pytest
from quendal import DB

from helpers import rows

# ---- the expressions ----
#
# ("m", name)                      a member (maybe missing or null in a row)
# ("lit", text) ("num", n) ("null",)
# ("fn", NAME, arg)                a one-argument function
# ("trunc", unit, arg)             DATE_TRUNC
# ("concat", [args]) ("coalesce", [args]) ("ws", sep, [args]) ("pipe", [args])
# ("case", member, op, value, then, else)
# ("arith", op, left, right)

MEMBERS = ["s", "n", "ts", "nul", "nosuch"]
TEXT_FNS = ["LOWER", "UPPER", "LENGTH", "LEN", "TRIM", "LTRIM", "RTRIM"]
TIME_FNS = ["YEAR", "QUARTER", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "DOW"]
TEXTS = ["Ab", "", "x y", "2024-03-01", "ts", "s"]


def gen_leaf(rng):
    r = rng.random()
    if r < 0.5:
        return ("m", rng.choice(MEMBERS))
    if r < 0.8:
        return ("lit", rng.choice(TEXTS))
    if r < 0.92:
        return ("num", rng.choice([0, 2, 7]))
    return ("null",)


def gen_expr(rng, family, depth=0):
    leaf = lambda: gen_leaf(rng)  # noqa: E731
    if family == "member":
        return ("m", rng.choice(MEMBERS))
    if family == "text_fn":
        r = rng.random()
        if r < 0.15:
            return ("replace", leaf(), rng.choice(["A", "b", ""]), rng.choice(["-", "xy"]))
        if r < 0.3:
            return ("substring", leaf(), rng.randint(0, 3), rng.randint(0, 3))
        return ("fn", rng.choice(TEXT_FNS), leaf())
    if family == "nested":
        inner = gen_expr(rng, rng.choice(["concat", "text_ops"]), 1)
        if rng.random() < 0.5:
            return ("fn", rng.choice(["LOWER", "UPPER"]), inner)
        return (rng.choice(["concat", "coalesce"]), [inner, leaf()])
    if family == "time_fn":
        arg = ("m", "ts") if rng.random() < 0.5 else leaf()
        if rng.random() < 0.3:
            return ("trunc", rng.choice(["day", "month", "year"]), arg)
        return ("fn", rng.choice(TIME_FNS), arg)
    if family == "concat":
        items = [leaf() for _ in range(rng.randint(1, 3))]
        if depth == 0 and rng.random() < 0.3:
            items.append(gen_expr(rng, "concat", 1))
        return ("concat", items)
    if family == "text_ops":
        kind = rng.choice(["coalesce", "ws", "pipe"])
        items = [leaf() for _ in range(rng.randint(1, 3))]
        if kind == "pipe" and len(items) < 2:
            items.append(leaf())
        if kind == "ws":
            return ("ws", rng.choice(["-", ", "]), items)
        return (kind, items)
    if family == "case":
        then = rng.choice(["'yes'", "1", "NULL", "TRUE"])
        other = rng.choice(["'no'", "0", "NULL"])
        member = rng.choice(MEMBERS)
        op, value = rng.choice([("=", "'Ab'"), (">", "1"), ("<", "'x'"), ("=", "2"), (">=", "0")])
        return ("case", member, op, value, then, other)
    if family == "arith":
        left = ("m", rng.choice(["n", "s", "nul", "nosuch"]))
        right = ("num", rng.choice([0, 2])) if rng.random() < 0.7 else ("m", "n")
        return ("arith", rng.choice("+-*/"), left, right)
    raise AssertionError(family)


def gen_rows(rng):
    """Four rows with members k (their order), s, n, ts and nul, each maybe missing."""
    out = []
    for i in range(4):
        row = {"k": str(i)}
        for name, values in [("s", ["Ab", "", "x y", " pad ", "ÄÖ"]), ("n", [0, 2, 7, 2.5, -1]),
                             ("ts", ["2024-03-01T10:30:00Z", "2023-12-31", "junk", "2024-02-29T23:00:00+02:00"])]:
            if rng.random() < 0.8:
                row[name] = rng.choice(values)
        if rng.random() < 0.5:
            row["nul"] = None
        out.append(row)
    return out


# ---- rendering ----

def render(e, var="", params=None):
    """The text of `e`; members qualified by `var.`; with `params`, each literal is bound as $n."""
    m = (var + ".") if var else ""
    kind = e[0]
    if kind == "m":
        return m + e[1]
    if kind == "lit":
        if params is not None:
            params.append(e[1])
            return f"${len(params)}"
        return f"'{e[1]}'"
    if kind == "num":
        if params is not None:
            params.append(e[1])
            return f"${len(params)}"
        return str(e[1])
    if kind == "null":
        return "NULL"
    sub = lambda x: render(x, var, params)  # noqa: E731
    if kind == "fn":
        return f"{e[1]}({sub(e[2])})"
    if kind == "trunc":
        return f"DATE_TRUNC('{e[1]}', {sub(e[2])})"
    if kind == "replace":
        return f"REPLACE({sub(e[1])}, '{e[2]}', '{e[3]}')"
    if kind == "substring":
        return f"SUBSTRING({sub(e[1])}, {e[2]}, {e[3]})"
    if kind == "concat":
        return "CONCAT(" + ", ".join(sub(x) for x in e[1]) + ")"
    if kind == "coalesce":
        return "COALESCE(" + ", ".join(sub(x) for x in e[1]) + ")"
    if kind == "ws":
        return f"CONCAT_WS('{e[1]}', " + ", ".join(sub(x) for x in e[2]) + ")"
    if kind == "pipe":
        return " || ".join(sub(x) for x in e[1])
    if kind == "case":
        _, member, op, value, then, other = e
        return f"CASE WHEN {m}{member} {op} {value} THEN {then} ELSE {other} END"
    if kind == "arith":
        return f"{sub(e[2])} {e[1]} {sub(e[3])}"
    raise AssertionError(kind)


def forms(e):
    """The forms `e` holds: its kind, "fn:NAME" for a call, "nested" for a call or text
    operator inside another, "const" for an argument that is a constant, "bare-const" when
    the whole expression is one."""
    out = set()

    def walk(x, depth):
        kind = x[0]
        out.add(kind)
        if kind in ("lit", "num", "null"):
            out.add("const" if depth else "bare-const")
        if kind == "fn":
            out.add("fn:" + x[1])
        if kind not in ("m", "lit", "num", "null", "case") and depth:
            out.add("nested")
        for child in x[1:]:
            if isinstance(child, tuple):
                walk(child, depth + 1)
            elif isinstance(child, list):
                for c in child:
                    walk(c, depth + 1)
    walk(e, 0)
    return out


# What each road takes, as README scopes it; an expression holding any other form is refused.
# Every select list reads a scalar expression with one reader: members, constants, CASE, the
# scalar functions, CONCAT, CONCAT_WS, COALESCE and ||, nested.
SELECT_LIST = ({"m", "lit", "num", "null", "const", "fn", "trunc", "replace", "substring", "concat", "coalesce", "ws",
                "pipe", "case", "nested"} | {"fn:" + f for f in TEXT_FNS + TIME_FNS})
ROAD_TAKES = {
    "plain": SELECT_LIST,
    "prepared": SELECT_LIST,
    "view": SELECT_LIST,
    "match": SELECT_LIST,
    # A WITH column: a member or arithmetic over members and numbers, or what a MATCH select takes.
    "with": {"m", "num", "const", "arith"},
    "with_select": SELECT_LIST,
    # A generated column: what a select list's reader takes but CASE, and a constant alone.
    "generated": (SELECT_LIST - {"case"}) | {"bare-const"},
    # UPDATE ... SET writes a value: a constant, not an expression over the row.
    "update": {"lit", "num", "null", "bare-const"},
    # WHERE tests a member, or a time function of one, against a value.
    "where": {"m", "fn", "trunc"} | {"fn:" + f for f in TIME_FNS},
}
# WHERE reads a member where a time function's argument stands: a constant there is refused.
WHERE_REFUSES = {"const", "lit", "num", "null"}


def taken(road, e):
    f = forms(e)
    if road == "where" and (f & WHERE_REFUSES):
        return False
    if road == "with":
        return f <= ROAD_TAKES["with"] or f <= ROAD_TAKES["with_select"]
    return f <= ROAD_TAKES[road]


class Refused(Exception):
    pass


def run(fn):
    try:
        return fn()
    except OSError as err:
        raise Refused(str(err)) from None


def by_k(got, column=None):
    """{k: value} of rows holding k and one other member (or `column`)."""
    out = {}
    for r in got:
        k = r.pop("k")
        # System members (_key, _id, ...) aside; a function column is named __FUNC__...
        r = {c: v for c, v in r.items() if not c.startswith("_") or c.startswith("__")}
        if column is not None:
            out[k] = r.get(column)
        else:
            assert len(r) <= 1, r
            out[k] = next(iter(r.values()), None)
    return out


def load(db, data, collection="t"):
    for r in data:
        db.put(f"{collection}/{r['k']}", json.dumps({"_collection": collection, "_key": r["k"], **r}))


def road_plain(db, data, e):
    return by_k(run(lambda: rows(db, f"SELECT k, {render(e)} FROM t")))


def road_prepared(db, data, e):
    params = []
    text = render(e, params=params)
    return by_k(run(lambda: [json.loads(h.payload) for h in db.query_prepared(db.prepare(f"SELECT k, {text} FROM t"),
                                                                              params)]))


def road_view(db, data, e):
    def go():
        db.execute(f"CREATE MATERIALIZED VIEW vw AS SELECT _key, k, {render(e)} FROM t")
        try:
            db.execute("REFRESH MATERIALIZED VIEW vw")
            return rows(db, "SELECT * FROM vw")
        finally:
            db.execute("DROP TABLE vw")
    return by_k(run(go))


def road_match(db, data, e):
    return by_k(run(lambda: rows(db, f"SELECT a.k AS k, {render(e, 'a')} AS v FROM MATCH (a:t)")), "v")


def road_with(db, data, e):
    return by_k(run(lambda: rows(db, f"SELECT k, v FROM MATCH (a:t) WITH a, a.k AS k, {render(e, 'a')} AS v "
                                     "MATCH (a)")), "v")


def road_generated(db, data, e):
    def go():
        db.execute("CREATE TABLE g (_key TEXT, k TEXT, s JSON, n JSON, ts JSON, nul JSON, nosuch JSON, "
                   f"v TEXT GENERATED ALWAYS AS ({render(e)}))")
        load(db, data, "g")
        return rows(db, "SELECT k, v FROM g")
    return by_k(run(go), "v")


def road_update(db, data, e):
    def go():
        db.execute(f"UPDATE t SET z = {render(e)}")
        return rows(db, "SELECT k, z FROM t")
    return by_k(run(go), "z")


def road_where(db, data, e, values):
    """The rows WHERE <e> = v finds, for each scalar value v the other roads computed: exactly
    the rows they gave v."""
    found = {}
    for v in sorted({json.dumps(v) for v in values.values() if isinstance(v, (str, int, float))}):
        value = json.loads(v)
        lit = f"'{value}'" if isinstance(value, str) else json.dumps(value)
        if isinstance(value, str) and "'" in value:
            continue
        where = render(e)
        keys = [r["k"] for r in run(lambda: rows(db, f"SELECT k FROM t WHERE {where} = {lit}"))]
        for k in keys:
            found[k] = value
        # UPDATE ... WHERE touches the rows the SELECT finds, and a MATCH WHERE on a member too.
        run(lambda: db.execute(f"UPDATE t SET hit = {lit} WHERE {where} = {lit}"))
        touched = [r["k"] for r in rows(db, f"SELECT k FROM t WHERE hit = {lit}")]
        run(lambda: db.execute("UPDATE t SET hit = NULL"))
        if sorted(touched) != sorted(keys):
            raise Refused(f"UPDATE ... WHERE {where} = {lit} touched {touched}, SELECT found {keys}")
        if e[0] == "m":
            matched = [r["k"] for r in run(lambda: rows(db, f"SELECT a.k AS k FROM MATCH (a:t) WHERE "
                                                            f"{render(e, 'a')} = {lit}"))]
            if sorted(matched) != sorted(keys):
                raise Refused(f"MATCH WHERE {render(e, 'a')} = {lit} found {matched}, SELECT found {keys}")
    return found


ROADS = {"plain": road_plain, "prepared": road_prepared, "view": road_view, "match": road_match,
         "with": road_with, "generated": road_generated, "update": road_update}


def as_text(v):
    """A generated column's reading of a value: its text, a string as itself."""
    if v is None or isinstance(v, str):
        return v
    return json.dumps(v, separators=(",", ":"))


def same_value(a, b):
    """1 and 1.0 are one number; TRUE is no number."""
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    return a == b


def disagreements(seed, family):
    rng = random.Random(f"{family}:{seed}")
    data = gen_rows(rng)
    e = gen_expr(rng, family)
    got = {}
    for road, fn in ROADS.items():
        db = DB()
        load(db, data)
        try:
            got[road] = fn(db, data, e)
        except Refused as err:
            got[road] = Refused(str(err))
    problems = []
    for road, v in got.items():
        if isinstance(v, Refused) == taken(road, e):
            problems.append(f"{road}: {'refused' if isinstance(v, Refused) else 'took'} {render(e)}: {v}")
    values = {road: v for road, v in got.items() if not isinstance(v, Refused)}
    reference = next(((road, v) for road, v in values.items() if road != "generated"), None)
    if reference:
        ref_road, ref = reference
        for road, v in values.items():
            for k in ref:
                a, b = ref.get(k), v.get(k)
                if road == "generated":
                    a = as_text(a)
                if not same_value(a, b):
                    problems.append(f"{road} vs {ref_road}: {render(e)} on {data[int(k)]}: {b!r} != {a!r}")
        if taken("where", e) and ref:
            db = DB()
            load(db, data)
            try:
                found = road_where(db, data, e, ref)
                want = {k: v for k, v in ref.items() if isinstance(v, (str, int, float)) and not
                        (isinstance(v, str) and "'" in v)}
                if {k: json.dumps(v) for k, v in found.items()} != {k: json.dumps(v) for k, v in want.items()}:
                    problems.append(f"where: {render(e)} finds {found}, the select list gives {want}")
            except Refused as err:
                problems.append(f"where: refused {render(e)}: {err}")
    if not taken("where", e):
        db = DB()
        load(db, data)
        for sql in [f"SELECT k FROM t WHERE {render(e)} = 1", f"UPDATE t SET hit = 1 WHERE {render(e)} = 1"]:
            try:
                run(lambda: rows(db, sql) if sql.startswith("SELECT") else db.execute(sql))
                problems.append(f"where: took {sql}")
            except Refused:
                pass
    return problems


SEEDS = range(20)
FAMILIES = {
    "member": None,
    "text_fn": None,
    "nested": None,
    "time_fn": None,
    "concat": None,
    "text_ops": None,
    "case": None,
    "arith": None,
}


@pytest.mark.parametrize("family", [
    pytest.param(f, marks=pytest.mark.xfail(strict=True, reason=why)) if why else f
    for f, why in FAMILIES.items()])
def test_every_road_reads_an_expression_alike(family):
    problems = [p for seed in SEEDS for p in disagreements(seed, family)]
    assert not problems, "\n".join(problems[:20])
