"""Times open, the first filtered searches after open, and the first after a
write, on one memory (the figures of bench/results/first_filter.md).
usage: python bench/first_filter.py PATH [N] [DIM]  (builds PATH once if absent)"""
import os, sys, time
import numpy as np
import zorvane

path = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 26000
dim = int(sys.argv[3]) if len(sys.argv) > 3 else 384
topics = ["home", "work", "travel", "health", "money", "music", "books", "food", "code", "sport"]
rng = np.random.default_rng(1)
if not os.path.exists(path):
    v = rng.standard_normal((n, dim)).astype(np.float32)
    with zorvane.open(path, capacity="4 GiB") as m:
        for s in range(0, n, 2000):
            e = min(n, s + 2000)
            m.add(list(range(s, e)), v[s:e], texts=[f"text {i}" for i in range(s, e)],
                  metadatas=[{"topic": topics[i % 10], "year": 2000 + i % 25, "score": i / 7, "flag": i % 3 == 0,
                              "rare": i % 1000 == 0} for i in range(s, e)])
q = rng.standard_normal(dim).astype(np.float32)

def t(label, f):
    t0 = time.perf_counter(); r = f(); ms = (time.perf_counter() - t0) * 1e3
    print(f"{label:<44} {ms:8.1f} ms")
    return r

m = t("open", lambda: zorvane.open(path))
t("first filtered (year, ~1,040 match: exact)", lambda: m.search(q, k=10, where={"year": 2003}))
t("second filtered (topic, 2,600 match: index)", lambda: m.search(q, k=10, where={"topic": "home"}))
t("third filtered (new key score $lt)", lambda: m.search(q, k=10, where={"score": {"$lt": 100}}))
t("again (year)", lambda: m.search(q, k=10, where={"year": 2004}))
t("upsert one record", lambda: m.upsert("x", q, metadatas={"year": 2003, "topic": "home"}))
t("first filtered after write (year)", lambda: m.search(q, k=10, where={"year": 2003}))
t("first filtered after write (topic)", lambda: m.search(q, k=10, where={"topic": "home"}))
t("delete one record", lambda: m.delete("x"))
t("first filtered after delete (year)", lambda: m.search(q, k=10, where={"year": 2005}))
t("unfiltered", lambda: m.search(q, k=10))
m.close()
