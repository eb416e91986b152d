"""Times growth in place, 256 MiB to 4 GiB, doubling, on a memory that holds
little and on one filled close to 256 MiB (the figures of bench/results/growth.md).
Each step is a capacity raise on the open memory (open(path, capacity=) on
it, which raises under its writers' lock), and then the first add that
writes into the new space; last, the add that makes a full memory grow by
itself, against the same add into a memory with room.
usage: python bench/growth.py DIR [DIM]  (writes DIR/growth-*.db, removed at the end)"""
import os, sys, time
import numpy as np
import zorvane

folder = sys.argv[1]
dim = int(sys.argv[2]) if len(sys.argv) > 2 else 1536
rng = np.random.default_rng(2)
MiB = 1 << 20


def ms(f):
    t0 = time.perf_counter(); f(); return (time.perf_counter() - t0) * 1e3


def fill_to(memory, fraction, batch=1000):
    """Adds records until the file's arena reaches `fraction` of its capacity."""
    n = len(memory)
    while memory.stats()["used"] < fraction * memory.stats()["capacity"]:
        rows = rng.standard_normal((batch, dim)).astype(np.float32)
        memory.add(list(range(n, n + batch)), rows)
        n += batch


def steps(label, memory, path):
    capacity = memory.stats()["capacity"]
    print(f"{label}: {len(memory):,} records, {memory.stats()['used'] / MiB:,.0f} MiB used")
    while capacity < 4096 * MiB:
        capacity *= 2
        grow = ms(lambda: zorvane.open(path, capacity=capacity).close())
        assert memory.stats()["capacity"] == capacity
        row = rng.standard_normal(dim).astype(np.float32)
        first = ms(lambda: memory.add(f"after-{capacity}", row))
        print(f"  {capacity // MiB:>5} MiB  grow {grow:7.1f} ms   next single add {first:6.1f} ms   "
              f"file {os.path.getsize(path) / MiB:,.0f} MiB, {os.stat(path).st_blocks * 512 / MiB:,.0f} MiB on disk")


for label, fraction in (("nearly empty", 0.0), ("filled to 90%", 0.9)):
    path = os.path.join(folder, f"growth-{fraction}.db")
    with zorvane.open(path, capacity="256 MiB", metric="cosine") as memory:
        memory.add("first", rng.standard_normal(dim).astype(np.float32))
        fill_to(memory, fraction)
        steps(label, memory, path)
    os.remove(path)

# A full memory grows by itself inside the add that needs room.
path = os.path.join(folder, "growth-auto.db")
with zorvane.open(path, capacity="256 MiB", metric="cosine") as memory:
    memory.add("first", rng.standard_normal(dim).astype(np.float32))
    fill_to(memory, 0.7)
    before = memory.stats()["capacity"]
    adds = []
    while memory.stats()["capacity"] == before:
        rows = rng.standard_normal((2000, dim)).astype(np.float32)
        n = 10**6 + 2000 * len(adds)
        adds.append(ms(lambda: memory.add(list(range(n, n + 2000)), rows)))
    rows = rng.standard_normal((2000, dim)).astype(np.float32)
    after = ms(lambda: memory.add(list(range(2 * 10**6, 2 * 10**6 + 2000)), rows))
    print(f"2,000-row adds at {len(memory):,} records: the one that crossed {before // MiB} MiB (grew to "
          f"{memory.stats()['capacity'] // MiB} MiB) {adds[-1] / 1e3:.1f} s, the one before "
          f"{adds[-2] / 1e3 if len(adds) > 1 else float('nan'):.1f} s, the next {after / 1e3:.1f} s")
os.remove(path)
