"""WHERE member IN (<list>) over a collection with no index on the member: time at a list of
N and 10N values over the same rows. A list that is looked up costs about the rows; one walked
per row grows with the list (growth near 10)."""
import json

import quendal
from common import args, best


def main():
    a = args(1000, rows=200000)
    db = quendal.DB()
    db.put_many([(f"t/{i}", json.dumps({"_collection": "t", "n": i, "s": f"v{i}"})) for i in range(a.rows)])
    print(f"{'list of':<10} {a.n:>8} values {10 * a.n:>8} values  growth  ({a.rows} rows)")
    for name, lit in (("numbers", str), ("texts", lambda i: f"'v{i}'")):
        member = "n" if name == "numbers" else "s"
        times = []
        for size in (a.n, 10 * a.n):
            text = f"SELECT _key FROM t WHERE {member} IN ({', '.join(lit(i * 7) for i in range(size))})"
            t, _ = best(lambda: db.query(text))
            times.append(t)
        print(f"{name:<10} {times[0] * 1000:10.1f} ms {times[1] * 1000:10.1f} ms  {times[1] / times[0]:6.1f}x")


if __name__ == "__main__":
    main()
