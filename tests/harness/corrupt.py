"""Corrupt-file harness: damage a valid database on purpose, then use it.

A template database (indexed nodes, plain nodes with texts, edges and
metadata, tombstones, an update) is built once. Each case, derived only from
(seed, case number), damages a copy: it flips bits, zeroes or randomises a
span, or writes a telling value (0, all ones, a signed limit, `arena_used`,
the offset of another record, the record's own offset) into the header or a
node record, vector, text, edge list, metadata entry, level table or link
list, sometimes resealing the header checksum so that the damage looks like
a clean file. A child process then opens the copy and calls every read and
search method and `observe`, checks that none of them changed a byte of the
arena, then calls every write method, and reads again.

A Python exception is a pass; a signal, a non-zero exit (a sanitizer report),
a hang or a changed arena after the read calls is a failure, reported with
the seed and case number that reproduce it:

    python tests/harness/corrupt.py --cases 20000 --seed 3     # a long run
    python tests/harness/corrupt.py --seed 3 --only 1234 --template T.db   # one case, verbose

Level draws come from the system's random source, so each run builds its own
template; a run that fails keeps its template beside the report (--keep).
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from helpers import scratch_dir  # noqa: E402
from harness.dbfile import HEADER_FORMAT, RawDatabase, WalkError  # noqa: E402

DIM = 8
FILE_SIZE = 1 << 20
CASE_TIMEOUT = 30.0  # seconds without progress before a child counts as hung
KINDS = ["header", "node", "vector", "text", "edges", "metadata", "level_table", "link_list", "anywhere"]


# ------------------------------------------------------------- the template

def build_template(path, seed=0):
    """A small database that holds every kind of record, closed cleanly."""
    import numpy as np
    import zorvane_core as zc

    rng = np.random.default_rng(seed)
    engine = zc.KVEngine(path, FILE_SIZE, zc.DistanceMetric.L2)
    data = rng.standard_normal((40, DIM)).astype(np.float32)
    indexed = engine.insert_batch(np.arange(40, dtype=np.uint64), data, [f"row {i}" for i in range(0, 40, 3)])
    for i in range(5):
        indexed.append(engine.insert(100 + i, rng.standard_normal(DIM).astype(np.float32), "single \u00e9"))
    plain = [engine.create_node(200 + i, rng.standard_normal(DIM).astype(np.float32), f"plain {i}\0x")
             for i in range(6)]
    for i, node in enumerate(plain):
        for j in range(i % 4 + 1):
            engine.add_edge(node, indexed[(i + j) % len(indexed)], 0.25 * (j + 1))
        engine.add_edge(node, plain[(i + 1) % len(plain)], 1.0)
        engine.set_metadata(node, "kind", "plain")
        engine.set_metadata(node, "n", str(i))
    for node in indexed[:10]:
        engine.set_metadata(node, "kind", "indexed")
    engine.delete_node(indexed[3])
    engine.delete_node(plain[2])
    engine.update_node(indexed[7], 999, rng.standard_normal(DIM).astype(np.float32), "updated")
    del engine


# ------------------------------------------------------------- the damage

def _interesting_values(raw, regions, own_offset, rng):
    header = raw.header
    other = rng.choice(regions)[1]
    return [0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 2**64 - 1, 2**63, header["arena_used"],
            header["arena_used"] - 8, header["arena_used"] - 64, header["capacity"], len(raw.data), 4096, 4095,
            4032, other, other + 8, own_offset, own_offset + 8, own_offset - 64,
            4096 + 64 * rng.randrange(max(1, (header["arena_used"] - 4096) // 64))]


def mutate(template, regions, seed, case):
    """The damaged bytes of one case and a description of the damage."""
    rng = random.Random(f"{seed}:{case}")
    data = bytearray(template)
    raw = RawDatabase(template)
    described = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.choice(KINDS)
        if kind == "anywhere":
            start, size = 4096, raw.header["arena_used"] - 4096
        elif kind == "header":
            name = rng.choice(list(HEADER_FORMAT))
            start, fmt = HEADER_FORMAT[name]
            size = struct.calcsize(fmt)
        else:
            choices = [r for r in regions if r[0] == kind]
            _, start, size = rng.choice(choices)
        size = max(size, 1)
        how = rng.choice(["flip", "zero", "random", "value", "value"])
        if how == "flip":
            for _ in range(rng.randint(1, 4)):
                bit = rng.randrange(size * 8)
                data[start + bit // 8] ^= 1 << (bit % 8)
            described.append(f"{kind}@{start}: flip")
        elif how in ("zero", "random"):
            at = start + rng.randrange(size)
            length = rng.randint(1, min(64, start + size - at))
            data[at:at + length] = bytes(length) if how == "zero" else rng.randbytes(length)
            described.append(f"{kind}@{at}: {how} {length}")
        else:
            width = 4 if size < 8 or rng.random() < 0.3 else 8
            at = start + rng.randrange(max(1, size - width + 1)) // width * width
            value = rng.choice(_interesting_values(raw, regions, start, rng)) % (1 << (8 * width))
            data[at:at + width] = value.to_bytes(width, "little")
            described.append(f"{kind}@{at}: value {value:#x}")
    if rng.random() < 0.4:  # make the header look cleanly closed, so that open trusts it
        struct.pack_into("<I", data, 0x34, struct.unpack_from("<I", data, 0x34)[0] | 1)
        struct.pack_into("<I", data, 0x38, _crc32(bytes(data[:56])))
        described.append("resealed")
    if rng.random() < 0.05:  # a file cut short, as a full disk or a failed copy leaves it
        cut = rng.choice([rng.randrange(64), rng.randrange(4096), rng.randrange(4096, len(data))])
        del data[cut:]
        described.append(f"truncated to {cut}")
    return bytes(data), "; ".join(described)


def _crc32(data):
    import zlib
    return zlib.crc32(data) & 0xFFFFFFFF


# ------------------------------------------------------------- one case, in the child

def exercise(path, template_offsets, rng, verbose=False):
    """Opens the damaged file and calls every method; returns what happened.
    Mostly the file is opened at its own length; sometimes at the template's
    length or beyond, which extends it with zeros."""
    import numpy as np
    import zorvane_core as zc

    outcome = {"refused": False, "errors": 0, "calls": 0}

    def call(fn, *args, **kwargs):
        outcome["calls"] += 1
        try:
            return fn(*args, **kwargs)
        except Exception as error:  # every Python exception is an acceptable answer to a damaged file
            outcome["errors"] += 1
            if verbose:
                print(f"  {getattr(fn, '__name__', fn)}{args[:2]}: {type(error).__name__}: {error}")
            return None

    with open(path, "rb") as f:
        before = f.read()
    try:
        size = len(before) if rng.random() < 0.8 else FILE_SIZE + rng.choice([0, 4096, 1 << 16])
        engine = zc.KVEngine(path, size, zc.DistanceMetric.L2)
    except Exception as error:
        outcome["refused"] = True
        if verbose:
            print(f"  open refused: {type(error).__name__}: {error}")
        with open(path, "rb") as f:
            assert f.read() == before, "a refused open changed the file"
        return outcome

    listed = call(engine.get_all_node_offsets) or []
    offsets = list(dict.fromkeys(template_offsets + listed[:20]))
    offsets += [rng.randrange(4096, size) // 64 * 64 for _ in range(4)] + [rng.randrange(size)]
    query = np.asarray(rng.choice([[0.1] * DIM, [3.0] * DIM, [-1.0] * DIM]), dtype=np.float32)

    def read_everything():
        for fn in (engine.count, engine.total_count, engine.is_valid, engine.get_metric, engine.sync):
            call(fn)
        for node in offsets:
            vector = call(engine.get_vector, node)
            if vector is not None:
                float(np.sum(vector))  # touch every value of the view
            call(engine.get_text, node)
            call(engine.is_deleted, node)
            call(engine.get_metadata, node, "kind")
            call(engine.get_all_metadata, node)
            manager = zc.ContextManager(engine)
            call(manager.observe, node)
            call(manager.get_context)
        for k, ef in ((1, 1), (5, 50), (20, 200)):
            call(engine.search_knn, query, k, ef)
            call(engine.search_knn_filtered, query, k, ef, [("kind", "indexed")])
            call(engine.search_knn_filtered, query, k, ef, [("kind", "plain"), ("n", "1")])
        call(engine.search_knn, np.zeros(DIM + 1, np.float32), 5)
        call(engine.get_all_node_offsets)

    read_everything()
    with open(path, "rb") as f:
        assert f.read()[4096:len(before)] == before[4096:], "a read-only call changed the arena"

    nodes = [n for n in offsets if n < size][:12]
    for node in nodes:
        call(engine.add_edge, node, rng.choice(offsets), 0.5)
        call(engine.set_metadata, node, "kind", "touched")
        call(engine.add_hnsw_link, node, rng.randrange(3), rng.choice(offsets), 0.25)
    vector = np.asarray([rng.uniform(-1, 1) for _ in range(DIM)], dtype=np.float32)
    call(engine.insert, 7, vector, "after damage")
    call(engine.insert_batch, np.arange(3, dtype=np.uint64), np.stack([vector, -vector, vector * 2]), ["a"])
    call(engine.create_node, 8, vector, "plain after damage")
    for node in nodes[:4]:
        call(engine.init_hnsw, node)
        call(engine.update_node, node, 9, vector, "replaced")
        call(engine.delete_node, node)
    read_everything()
    del engine
    return outcome


def child(template_path, seed, first, count, verbose=False):
    """Runs cases first..first+count-1, printing a line before and after each."""
    with open(template_path, "rb") as f:
        template = f.read()
    raw = RawDatabase(template)
    regions = raw.regions()
    template_offsets = raw.node_offsets()[::4]
    folder = os.path.dirname(template_path)
    for case in range(first, first + count):
        data, described = mutate(template, regions, seed, case)
        path = os.path.join(folder, f"case{os.getpid()}.db")
        with open(path, "wb") as f:
            f.write(data)
        print(json.dumps({"start": case, "damage": described}), flush=True)
        outcome = exercise(path, template_offsets, random.Random(f"{seed}:{case}:calls"), verbose)
        print(json.dumps({"done": case, **outcome}), flush=True)
        os.unlink(path)


def files_child(paths):
    """Runs `exercise` on each damaged file given, in order (case = its index)."""
    for case, path in enumerate(paths):
        print(json.dumps({"start": case, "damage": os.path.basename(path)}), flush=True)
        try:
            offsets = RawDatabase.open(path).node_offsets()[::3]
        except (WalkError, struct.error):
            offsets = []
        outcome = exercise(path, offsets, random.Random(case))
        print(json.dumps({"done": case, **outcome}), flush=True)


# ------------------------------------------------------------- the driver

def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _run_child(arguments, seed=None):
    """Runs one child; returns (finished case records, failure or None)."""
    child_process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *arguments],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_child_env())
    records, last_progress = [], [time.monotonic()]

    def collect():
        for line in child_process.stdout:
            records.append(json.loads(line))
            last_progress[0] = time.monotonic()

    reader = threading.Thread(target=collect, daemon=True)
    reader.start()
    hung = False
    while child_process.poll() is None:
        if time.monotonic() - last_progress[0] > CASE_TIMEOUT:
            child_process.kill()
            hung = True
        time.sleep(0.05)
    reader.join()
    err = child_process.stderr.read()
    done = [r for r in records if "done" in r]
    if child_process.returncode == 0 and not hung:
        return done, None
    started = [r for r in records if "start" in r]
    case = started[-1] if started and (not done or started[-1]["start"] != done[-1]["done"]) else None
    failure = {"seed": seed, "case": case["start"] if case else None, "damage": case["damage"] if case else None,
               "how": "hang" if hung else f"exit {child_process.returncode}", "stderr": err[-3000:]}
    return done, failure


def run_cases(workdir, seed, cases, per_child=60, log=None, keep_dir=None):
    """Runs `cases` damaged files; returns (stats, failures). On a failure the
    template is copied into `keep_dir`, so that the case can be replayed."""
    template_path = os.path.join(workdir, "template.db")
    build = subprocess.run([sys.executable, os.path.abspath(__file__), "template", template_path],
                           capture_output=True, text=True, env=_child_env())
    if build.returncode != 0:
        raise AssertionError(f"building the template failed:\n{build.stderr}")
    stats = {"cases": 0, "refused_opens": 0, "calls": 0, "exceptions": 0}
    failures = []
    case = 0
    while case < cases:
        count = min(per_child, cases - case)
        done, failure = _run_child(["child", template_path, str(seed), str(case), str(count)], seed)
        for record in done:
            stats["cases"] += 1
            stats["refused_opens"] += record["refused"]
            stats["calls"] += record["calls"]
            stats["exceptions"] += record["errors"]
        if failure is None:
            case += count
        else:
            if keep_dir:
                os.makedirs(keep_dir, exist_ok=True)
                failure["template"] = os.path.join(keep_dir, f"template-{seed}.db")
                shutil.copyfile(template_path, failure["template"])
            failures.append(failure)
            case = (failure["case"] + 1) if failure["case"] is not None else case + count
        if log and case // per_child % 20 == 0:
            log(f"{case}/{cases} cases: {stats}, {len(failures)} failures")
    return stats, failures


def run_files(paths):
    """Exercises each damaged file; returns the failures, each naming its file."""
    failures, first = [], 0
    while first < len(paths):
        done, failure = _run_child(["files", *paths[first:]])
        if failure is None:
            break
        failures.append({**failure, "file": paths[first + failure["case"]] if failure["case"] is not None else None})
        first += (failure["case"] + 1) if failure["case"] is not None else len(paths)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", default="corrupt-failures", help="folder for the templates of failed runs")
    parser.add_argument("--only", type=int, help="run this one case in this process and show every call")
    parser.add_argument("--template", help="with --only: the template kept by the failed run")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=scratch_dir()) as workdir:
        if args.only is not None:
            template_path = os.path.join(workdir, "template.db")
            if args.template:
                shutil.copyfile(args.template, template_path)
            else:
                build_template(template_path)
            child(template_path, args.seed, args.only, 1, verbose=True)
            return
        print(f"corrupt-file harness: {args.cases} cases, seed {args.seed}", flush=True)
        stats, failures = run_cases(workdir, args.seed, args.cases, log=lambda line: print(line, flush=True),
                                    keep_dir=os.path.abspath(args.keep))
        for failure in failures:
            print("FAILURE:", json.dumps(failure, indent=1))
            if failure["case"] is not None:
                print(f"  replay: python {sys.argv[0]} --seed {failure['seed']} --only {failure['case']} "
                      f"--template {failure['template']}")
        print("corrupt-file harness:", json.dumps(stats), f"{len(failures)} failures", flush=True)
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) > 1 and sys.argv[1] == "files":
        files_child(sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == "template":
        build_template(sys.argv[2])
    else:
        main()
