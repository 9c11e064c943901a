"""Running out of memory inside a query is a MemoryError, whatever structure the failed
allocation meets, and the database answers the next query: a query of very many columns
over 20 nodes runs in a child process whose address space is capped a few hundred MiB
above what it holds before the query. A hash table that grows, or takes a name, when
memory runs out is left whole: destroying a half-grown one while the MemoryError unwound
ended the process (SIGSEGV, or glibc's abort on a bad free)."""
import pytest

from helpers import limited_child

SCRIPT = """
import json, resource, quendal
case, n = {case!r}, {n}
db = quendal.DB()
for k in range(20):
    db.put(f"t/{{k}}", json.dumps({{"_collection": "t", "_key": str(k), "n": k, "c0": k}}))
    if k:
        db.link(f"t/{{k - 1}}", f"t/{{k}}", "E")
names = [f"c{{i}}" for i in range(n)]
text = {{
    "WITH columns": lambda: "SELECT b._key AS k FROM MATCH (a:t) WITH a, "
                            + ", ".join(f"a.n AS {{c}}" for c in names) + " MATCH (a)-[:E]->(b)",
    "WITH columns and COUNT": lambda: "SELECT b._key AS k FROM MATCH (a:t) WITH a, "
                                      + ", ".join(f"a.{{c}} AS {{c}}" for c in names) + ", COUNT(*) AS cnt "
                                      "MATCH (a)-[:E]->(b)",
    "MATCH GROUP BY": lambda: "SELECT " + ", ".join("a." + c for c in names) + ", COUNT(*) AS k FROM MATCH (a:t) "
                              "GROUP BY " + ", ".join("a." + c for c in names),
    "GROUP BY": lambda: "SELECT COUNT(*) AS k FROM t GROUP BY " + ", ".join(names),
    "MATCH select items": lambda: "SELECT " + ", ".join(f"a.n AS {{c}}" for c in names) + " FROM MATCH (a:t)",
}}[case]()
del names
with open("/proc/self/status") as f:
    held = int(f.read().split("VmSize:")[1].split()[0]) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (held + (300 << 20), hard))
try:
    print("answered", len(db.query(text)))
except MemoryError:
    print("MemoryError")
del text
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(len(db.query("SELECT b._key FROM MATCH (a:t {{_key: '3'}})-[:E]->(b)")))
"""


ANSWERED = {"WITH columns": "answered 19", "WITH columns and COUNT": "answered 19", "MATCH GROUP BY": "answered 20",
            "GROUP BY": "answered 20", "MATCH select items": "answered 20"}


@pytest.mark.parametrize("case, n", [
    # Each count of WITH columns meets the end of the memory in another structure.
    ("WITH columns", 50_000),
    ("WITH columns", 100_000),
    ("WITH columns", 200_000),
    ("WITH columns", 400_000),
    ("WITH columns and COUNT", 200_000),
    ("MATCH GROUP BY", 200_000),
    ("GROUP BY", 200_000),
    ("MATCH select items", 200_000),
])
def test_query_out_of_memory_is_a_memory_error(case, n):
    out = limited_child(SCRIPT.format(case=case, n=n), memory=8 << 30).split("\n")
    # 400,000 columns need gigabytes; fewer may fit under the cap.
    assert out[0] == "MemoryError" or (n < 400_000 and out[0] == ANSWERED[case])
    assert out[1] == "1"
