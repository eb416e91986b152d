"""Crash-safety harness: kill a writing process at random moments, reopen, check.

Each round starts one child process on the same file. The child reopens the
database and checks that everything reported so far survived and that the
file is consistent: the header is valid, the counters match the node list,
every reported node reads back what it was given, every inserted node has its
level table and links to real nodes, and inserting and searching go on
working. Then it writes without pause (single inserts, batches, plain nodes
with edges and metadata, deletions), printing one JSON line after each call
returns. The driver SIGKILLs it after a random delay: mostly while it writes,
sometimes earlier (in start-up, in the open and recovery, in the checks). A
last child only checks.

    python tests/harness/crash.py --rounds 2000 --seed 7      # a long run
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from helpers import scratch_dir  # noqa: E402

DIM = 8
FILE_SIZE = 32 << 20
NODES_PER_FILE = 1500  # start a fresh file once the ledger holds this many nodes


def vector_for(node_id):
    import numpy as np
    return np.random.default_rng(node_id).standard_normal(DIM).astype(np.float32)


def text_for(node_id):
    # NUL and non-ASCII characters must survive a crash like any other text.
    return "" if node_id % 5 == 0 else f"note {node_id} \u00e9\u6f22\0end"


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- the writer

def write_forever(engine, rng, id_base):
    """Writes until killed; each line is printed only after its call returned."""
    import numpy as np

    targets = engine.get_all_node_offsets()[:50] or [0]
    own_plain = []
    next_id = id_base
    while True:
        roll = rng.random()
        try:
            if roll < 0.35:
                offset = engine.insert(next_id, vector_for(next_id), text_for(next_id))
                emit({"op": "node", "kind": "insert", "offset": offset, "id": next_id})
                targets.append(offset)
                next_id += 1
            elif roll < 0.55:
                rows = rng.randint(1, 4)
                ids = np.arange(next_id, next_id + rows, dtype=np.uint64)
                data = np.stack([vector_for(int(i)) for i in ids])
                texts = [text_for(int(i)) for i in ids]
                offsets = engine.insert_batch(ids, data, texts)
                for node_id, offset in zip(ids, offsets):
                    emit({"op": "node", "kind": "batch", "offset": offset, "id": int(node_id)})
                targets.extend(offsets)
                next_id += rows
            elif roll < 0.85:
                offset = engine.create_node(next_id, vector_for(next_id), text_for(next_id))
                emit({"op": "node", "kind": "create", "offset": offset, "id": next_id})
                for k in range(rng.randint(0, 5)):
                    target, weight = rng.choice(targets), rng.randint(-8, 16) / 8
                    engine.add_edge(offset, target, weight)
                    emit({"op": "edge", "source": offset, "target": target, "weight": weight})
                for k in range(rng.randint(0, 3)):
                    key, value = f"key{k}", f"value {next_id}.{k} \u00fc"
                    engine.set_metadata(offset, key, value)
                    emit({"op": "meta", "node": offset, "key": key, "value": value})
                own_plain.append(offset)
                targets.append(offset)
                next_id += 1
            elif own_plain:
                victim = own_plain.pop(rng.randrange(len(own_plain)))
                engine.delete_node(victim)
                emit({"op": "delete", "node": victim})
        except RuntimeError as error:
            if "Disk Full" not in str(error):
                raise
            emit({"op": "full"})
            time.sleep(60)


# -------------------------------------------------------------- the checker

class Ledger:
    """What the writers reported: offset -> node facts."""

    def __init__(self):
        self.nodes = {}
        self.first_indexed = None

    def apply(self, record):
        op = record["op"]
        if op == "node":
            self.nodes[record["offset"]] = {"id": record["id"], "kind": record["kind"], "edges": [],
                                            "meta": [], "deleted": False}
            if record["kind"] != "create" and self.first_indexed is None:
                self.first_indexed = record["offset"]
        elif op == "edge":
            self.nodes[record["source"]]["edges"].append([record["target"], record["weight"]])
        elif op == "meta":
            self.nodes[record["node"]]["meta"].append([record["key"], record["value"]])
        elif op == "delete":
            self.nodes[record["node"]]["deleted"] = True

    def to_json(self):
        return {"nodes": {str(k): v for k, v in self.nodes.items()}, "first_indexed": self.first_indexed}

    @classmethod
    def from_json(cls, data):
        ledger = cls()
        ledger.nodes = {int(k): v for k, v in data["nodes"].items()}
        ledger.first_indexed = data["first_indexed"]
        return ledger


def check_file(engine, path, ledger):
    """Asserts every invariant a reopened database must keep."""
    from harness.dbfile import RawDatabase

    assert engine.is_valid(), "header checksum invalid after reopen"
    raw = RawDatabase.open(path)
    header = raw.header
    assert header["flags"] == 0, f"flags {header['flags']:#x} after open"
    walk = raw.node_offsets()
    on_list = set(walk)
    tombstoned = {n for n in walk if raw.node(n)["node_flags"] & 1}
    assert header["total_nodes"] == len(walk), (header["total_nodes"], len(walk))
    assert header["deleted_nodes"] == len(tombstoned), (header["deleted_nodes"], len(tombstoned))
    assert engine.total_count() == len(walk)
    assert engine.count() == len(walk) - len(tombstoned)
    assert engine.get_all_node_offsets() == [n for n in walk if n not in tombstoned]

    entry = header["entry_point"]
    if entry:
        assert entry in on_list, "entry point is not on the node list"
        table = raw.level_table(entry)
        assert table is not None and table[1] == header["max_level"], "max_level is not the entry's level"

    for offset, facts in ledger.nodes.items():
        assert offset in on_list, f"reported node {offset} is missing"
        record = raw.node(offset)
        assert record["id"] == facts["id"]
        expected = vector_for(facts["id"])
        assert engine.get_vector(offset).tolist() == expected.tolist()
        assert raw.vector(offset) == expected.tolist()
        assert engine.get_text(offset) == text_for(facts["id"])
        if facts["deleted"]:
            assert engine.is_deleted(offset)
        stored_edges = [[t, w] for t, w in raw.edges(offset)]
        reported = facts["edges"]
        assert stored_edges[:len(reported)] == reported and len(stored_edges) <= len(reported) + 1, \
            f"edges of {offset}: stored {stored_edges}, reported {reported}"
        stored_meta = [[k.decode(), v.decode()] for k, v in reversed(raw.metadata(offset))]
        assert stored_meta[:len(facts["meta"])] == facts["meta"] and len(stored_meta) <= len(facts["meta"]) + 1
        for key, value in facts["meta"]:
            assert engine.get_metadata(offset, key) == value
        if facts["kind"] != "create":
            table = raw.level_table(offset)
            assert table is not None, f"inserted node {offset} has no level table"
            _, level, links = table
            neighbours = [nb for link in links if link for nb, _ in raw.link_list(link)]
            assert all(nb in on_list for nb in neighbours), f"node {offset} links outside the node list"
            if offset != ledger.first_indexed:
                assert links[0] and raw.link_list(links[0]), f"inserted node {offset} has no level-0 links"
    return header


def round_child(path, ledger_path, seed, id_base, keep_writing):
    """Reopens and checks, writes a little and searches, then (unless this is the
    last round) writes until killed."""
    import numpy as np
    import zorvane_core as zc

    with open(ledger_path) as f:
        ledger = Ledger.from_json(json.load(f))
    engine = zc.KVEngine(path, FILE_SIZE, zc.DistanceMetric.L2)
    check_file(engine, path, ledger)

    rng = random.Random(seed)
    live = set(engine.get_all_node_offsets())
    ids = [id_base + i for i in range(4)]
    offsets = [engine.insert(ids[0], vector_for(ids[0]), text_for(ids[0]))]
    emit({"op": "node", "kind": "insert", "offset": offsets[0], "id": ids[0]})
    batch = engine.insert_batch(np.array(ids[1:], dtype=np.uint64), np.stack([vector_for(i) for i in ids[1:]]),
                                [text_for(i) for i in ids[1:]])
    for node_id, offset in zip(ids[1:], batch):
        emit({"op": "node", "kind": "batch", "offset": offset, "id": node_id})
    offsets += batch
    live.update(offsets)
    assert engine.is_valid()
    for node_id in ids + [rng.randrange(id_base)]:
        hits = engine.search_knn(vector_for(node_id), 5)
        assert hits, "search found nothing after recovery"
        assert all(node in live for node, _ in hits), "search returned a node that is not live"
        assert [d for _, d in hits] == sorted(d for _, d in hits)
    emit({"op": "verified", "nodes": len(ledger.nodes)})
    if keep_writing:
        write_forever(engine, rng, id_base + len(ids))


# --------------------------------------------------------------- the driver

def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _parse(stdout):
    """The complete JSON lines of a child's output; a torn last line is dropped."""
    return [json.loads(line) for line in stdout.split("\n")[:-1] if line.strip()]


def _start_round(script, path, ledger, workdir, seed, id_base, keep_writing):
    """Starts a round's child; a thread collects its output so that it never blocks on a full pipe."""
    ledger_path = os.path.join(workdir, "ledger.json")
    with open(ledger_path, "w") as f:
        json.dump(ledger.to_json(), f)
    child = subprocess.Popen([sys.executable, script, "round", path, ledger_path, str(seed), str(id_base),
                              "1" if keep_writing else "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_child_env())
    lines, verified = [], threading.Event()

    def collect():
        for line in child.stdout:
            lines.append(line)
            if '"verified"' in line:
                verified.set()
        verified.set()

    reader = threading.Thread(target=collect, daemon=True)
    reader.start()
    return child, reader, lines, verified


def _absorb(lines, ledger, stats):
    for record in _parse("".join(lines)):
        if record["op"] in ("node", "edge", "meta", "delete"):
            ledger.apply(record)
            stats["reported_nodes"] += record["op"] == "node"
        elif record["op"] == "verified":
            stats["checks"] += 1
            stats["checked_nodes"] += record["nodes"]


def run_rounds(workdir, rounds, seed, max_delay=0.05, log=None):
    """Kills `rounds` children, then checks once more; returns counts of what happened.
    Raises AssertionError when a check fails or a child dies by itself."""
    rng = random.Random(seed)
    script = os.path.abspath(__file__)
    stats = {"kills": 0, "early_kills": 0, "reported_nodes": 0, "files": 0, "checks": 0, "checked_nodes": 0}
    path, ledger = None, None
    for round_no in range(rounds + 1):
        last = round_no == rounds
        if ledger is None or (len(ledger.nodes) > NODES_PER_FILE and not last):
            if path and os.path.exists(path):
                os.unlink(path)
            stats["files"] += 1
            path = os.path.join(workdir, f"crash{stats['files']}.db")
            ledger = Ledger()
        id_base = (round_no + 1) * 1_000_000
        child, reader, lines, verified = _start_round(script, path, ledger, workdir, rng.getrandbits(32), id_base,
                                                      keep_writing=not last)
        if not last:
            if rng.random() < 0.1:
                time.sleep(rng.uniform(0, 1.0))  # start-up, open and recovery, the checks, the first writes
                stats["early_kills"] += 1
            else:
                verified.wait(300)
                time.sleep(rng.uniform(0, max_delay))
            child.send_signal(signal.SIGKILL)
        err = child.stderr.read()
        child.wait()
        reader.join()
        expected = 0 if last else -signal.SIGKILL
        if child.returncode != expected:
            raise AssertionError(f"round {round_no} (seed {seed}): child ended with {child.returncode}:\n"
                                 f"{err[-4000:]}")
        stats["kills"] += not last
        _absorb(lines, ledger, stats)
        if log and (round_no + 1) % 50 == 0:
            log(f"round {round_no + 1}/{rounds}: {stats}")
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--max-delay", type=float, default=0.05)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        print(f"crash harness: {args.rounds} kills, seed {args.seed}", flush=True)
        stats = run_rounds(workdir, args.rounds, args.seed, args.max_delay, log=lambda line: print(line, flush=True))
        print("crash harness passed:", json.dumps(stats), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "round":
        round_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1")
    else:
        main()
