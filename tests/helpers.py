"""Plain helpers shared by the test modules: reading rows back and building small graphs."""
import json


def rows(db, sql, params=None):
    """The parsed payloads of a query's hits, in order; `params` binds $1, $2, ..."""
    hits = db.query(sql) if params is None else db.query(sql, params)
    return [json.loads(h.payload) for h in hits]


def show_rows(db, sql):
    """The parsed payloads of a SHOW statement's hits, in order."""
    return [json.loads(h.payload) for h in db.show(sql)]


def put_doc(db, collection, key, **fields):
    """Stores a document of `collection` under its key, with `fields` as its other members."""
    db.put(f"{collection}/{key}", json.dumps({"_collection": collection, "_key": key, **fields}))


def load_graph(db, nodes, edges):
    """Stores `nodes`, (slug, document) pairs with the document as a dict or as its text, one
    put each in order; then links `edges` in order: (from, to, type) with link, (from, to,
    type, attributes) with link_meta."""
    for slug, doc in nodes:
        db.put(slug, doc if isinstance(doc, str) else json.dumps(doc))
    for edge in edges:
        if len(edge) == 3:
            db.link(*edge)
        else:
            src, dst, typ, attrs = edge
            db.link_meta(src, dst, typ, json.dumps(attrs))
