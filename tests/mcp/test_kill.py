"""A server killed (SIGKILL) at random moments while it takes a stream of
writes: after each kill the file reopens with every acknowledged change in
it, the one call in flight either applied or not, and the observation index
and the links agreeing with the entity and relation records."""

import json
import os
import random
import subprocess
import sys
import threading

from graph_state import assert_consistent

from zorvane.mcp.graph import KnowledgeGraph

ZORVANE = os.path.join(os.path.dirname(sys.executable), "zorvane")
ROUNDS = 8
OPERATIONS_PER_ROUND = 30


def name(i):
    return f"e{i} ✓"


def operation(step):
    """The step-th write of the stream: six kinds, on a moving window of entities."""
    i, kind = divmod(step, 6)
    if kind == 0:
        return "create_entities", {"entities": [{"name": name(i), "entityType": "t", "observations": [f"o{i}a", f"o{i}b"]}]}
    if kind == 1:
        return "add_observations", {"observations": [{"entityName": name(i), "contents": [f"o{i}c", f"o{i}c"]}]}
    if kind == 2:
        return "create_relations", {"relations": [{"from": name(i), "to": name(i - 1), "relationType": "r"},
                                                  {"from": name(i - 1), "to": name(i), "relationType": "r"}]}
    if kind == 3:
        return "delete_observations", {"deletions": [{"entityName": name(i), "observations": [f"o{i}a"]}]}
    if kind == 4:
        return "delete_relations", {"relations": [{"from": name(i - 1), "to": name(i), "relationType": "r"}]}
    return "delete_entities", {"entityNames": [name(i - 3)]}


def apply(model, step):
    """The model's state after the step: {name: observations}, {(from, type, to)}."""
    entities, relations = dict(model[0]), set(model[1])
    tool, arguments = operation(step)
    if tool == "create_entities":
        for e in arguments["entities"]:
            entities.setdefault(e["name"], list(e["observations"]))
    elif tool == "add_observations":
        for o in arguments["observations"]:
            entities[o["entityName"]] = entities[o["entityName"]] + [
                c for c in dict.fromkeys(o["contents"]) if c not in entities[o["entityName"]]]
    elif tool == "create_relations":
        relations |= {(r["from"], r["relationType"], r["to"]) for r in arguments["relations"]}
    elif tool == "delete_observations":
        for d in arguments["deletions"]:
            if d["entityName"] in entities:
                entities[d["entityName"]] = [o for o in entities[d["entityName"]] if o not in d["observations"]]
    elif tool == "delete_relations":
        relations -= {(r["from"], r["relationType"], r["to"]) for r in arguments["relations"]}
    else:
        doomed = set(arguments["entityNames"])
        entities = {n: o for n, o in entities.items() if n not in doomed}
        relations = {r for r in relations if r[0] not in doomed and r[2] not in doomed}
    return entities, relations


class Server:
    """The server over stdio, spoken to line by line."""

    def __init__(self, path):
        self.process = subprocess.Popen([ZORVANE, "mcp", path, "--embedder", "hash"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.next_id = 0

    def request(self, method, params):
        """The response, or None once the server is gone."""
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        try:
            self.process.stdin.write(json.dumps(message) + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError):
            return None
        while True:
            line = self.process.stdout.readline()
            if not line:
                return None
            reply = json.loads(line)
            if reply.get("id") == self.next_id:
                return reply

    def start(self):
        reply = self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                            "clientInfo": {"name": "kill-test", "version": "0"}})
        if reply is not None:
            self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
            self.process.stdin.flush()
        return reply is not None


def read_back(path):
    with KnowledgeGraph(path) as graph:
        shown = graph.read_graph()
    return ({e["name"]: e["observations"] for e in shown["entities"]},
            {(r["from"], r["relationType"], r["to"]) for r in shown["relations"]})


def test_every_acknowledged_write_survives_a_kill_at_a_random_moment(tmp_path):
    path = str(tmp_path / "memory.db")
    KnowledgeGraph(path, "hash").close()
    chance = random.Random(20261214)
    model, step = ({}, set()), 0
    for round_number in range(ROUNDS):
        server = Server(path)
        # Some rounds kill while the server opens and reconciles, the others
        # just after a write is sent, at a random point inside it.
        kill_at_start = round_number % 3 == 2
        writes = chance.randrange(1, OPERATIONS_PER_ROUND)
        if kill_at_start:
            threading.Timer(chance.uniform(0.0, 0.8), server.process.kill).start()
        in_flight = None
        if server.start():
            for n in range(writes if not kill_at_start else OPERATIONS_PER_ROUND):
                tool, arguments = operation(step)
                if n == writes - 1 and not kill_at_start:
                    threading.Timer(chance.uniform(0.0, 0.03), server.process.kill).start()
                reply = server.request("tools/call", {"name": tool, "arguments": arguments})
                if reply is None:
                    in_flight = step
                    break
                assert not reply["result"].get("isError"), reply
                model = apply(model, step)
                step += 1
        server.process.kill()
        server.process.wait()
        entities, relations = read_back(path)
        if in_flight is None:
            assert (entities, relations) == model
        else:
            after = apply(model, in_flight)
            for entity in set(entities) | set(model[0]) | set(after[0]):
                assert entities.get(entity) in (model[0].get(entity), after[0].get(entity)), entity
            for relation in relations ^ model[1]:
                assert (relation in relations) == (relation in after[1]), relation
            model = (entities, relations)  # applied or not: the next round sends it again
            step = in_flight
        assert_consistent(path)
    assert step > ROUNDS
