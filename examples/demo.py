"""A short tour of quendal: documents under slugs, typed edges, and reads."""
import json

import quendal

db = quendal.DB()  # in memory: nothing is written to disk

db.put("students/ali", json.dumps({"_collection": "students", "name": "Ali", "year": 2}))
db.put("students/bea", json.dumps({"_collection": "students", "name": "Bea", "year": 3}))
count = db.put_many([
    ("lecturers/kim", json.dumps({"_collection": "lecturers", "name": "Kim"})),
    ("classes/math", json.dumps({"_collection": "classes", "title": "Mathematics"})),
    ("classes/art", json.dumps({"_collection": "classes", "title": "Art"})),
])
print(f"stored {count} nodes in one batch")

db.link("students/ali", "classes/math", "enrolled_in")
db.link("students/bea", "classes/math", "enrolled_in")
db.link("students/bea", "classes/art", "enrolled_in")
db.link_meta("classes/math", "lecturers/kim", "taught_by", json.dumps({"since": 2021}))

ali = json.loads(db.get("students/ali"))
print("students/ali ->", ali["name"], "id", ali["_id"], "key", ali["_key"])
print("nodes:", db.node_count(), "edges:", db.edge_count())
print("collections:", db.collection_names())
print("edge schema:", db.edge_schema())

for e in db.edges_from("students/bea"):
    print(f"  {e.from_slug} -[{e.edge_type}]-> {e.to_slug}")
for e in db.edges_between("classes", "lecturers"):
    print(f"  {e.from_slug} -[{e.edge_type} {e.meta_json}]-> {e.to_slug}")

print("updated edges:", db.update_edge("classes/math", "lecturers/kim", "taught_by", "{}", '{"room": "B12"}'))
print("math is taught by:", [(e.to_slug, e.meta_json) for e in db.edges_from("classes/math")])

db.execute("INSERT INTO students (_key, name, year) VALUES ('cem', 'Cem', 1), ('dan', 'Dan', 3)")
db.execute("UPDATE students SET year = 4 WHERE name = 'Bea'")
print("SQL: students by year:")
for hit in db.query("SELECT name, year FROM students ORDER BY year DESC, name"):
    print("  ", hit.slug, hit.payload)
print("SQL: per year:", [json.loads(h.payload) for h in db.query(
    "SELECT year, COUNT(*) AS n FROM students GROUP BY year ORDER BY year")])

db.remove("students/ali")
print("after remove: contains students/ali =", db.contains("students/ali"), "edges:", db.edge_count())

try:
    db.put("students/bad", "{")
except OSError as err:
    print("bad JSON is refused:", err)

db.close()
print("closed; a second close is a no-op:", db.close())

# A database on a directory: every write is in the write-ahead log before the call returns,
# and the next open replays it.
import tempfile

path = tempfile.mkdtemp() + "/app"
with quendal.DB(path) as disk:
    disk.put("users/ali", json.dumps({"_collection": "users", "name": "Ali"}))
    disk.link("users/ali", "users/bo", "knows")
    disk.execute("UPDATE users SET name = 'Ali K' WHERE _key = 'ali'")
    try:
        quendal.DB(path)
    except OSError as err:
        print("a second writer is refused:", err)
with quendal.DB(path) as disk:
    print("after reopening", path, "->", json.loads(disk.get("users/ali"))["name"],
          [e.edge_type for e in disk.edges_from("users/ali")])
