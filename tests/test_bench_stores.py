"""The bench section against embedded stores, run end to end on a tiny set
with zorvane alone (no peer library needed): the adapter's answers map back
to the right rows, filters are honoured, and the report holds every figure."""

import json
import os
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")


@pytest.fixture(scope="module")
def section_run(tmp_path_factory):
    sys.path.insert(0, BENCH)
    try:
        import stores_section
        out = tmp_path_factory.mktemp("out")
        result = stores_section.main([
            "--stores", "zorvane", "--n", "400", "--queries", "30", "--dim", "16", "--rounds", "1",
            "--point-seconds", "0", "--min-queries", "30", "--upserts", "3", "--open-repeats", "1", "--no-cold",
            "--workdir", str(tmp_path_factory.mktemp("work")), "--out", str(out)])
    finally:
        sys.path.remove(BENCH)
    return result, out


@pytest.mark.parametrize("mode", ["unfiltered", "filtered"])
def test_the_widest_search_finds_the_true_neighbours(section_run, mode):
    result, _ = section_run
    widest = max(result["stores"]["zorvane"]["sweep"][mode], key=lambda p: p["knob"])
    assert widest["queries"] == 30
    assert widest["recall"] >= 0.95


def test_every_figure_is_measured_and_written(section_run):
    result, out = section_run
    ours = result["stores"]["zorvane"]
    assert ours["bytes"] > 0 and ours["optimized"]["bytes"] > 0
    assert ours["reopen"]["warm"] > 0 and ours["optimized"]["reopen"]["warm"] > 0
    assert ours["ingest"]["synced_seconds"] >= ours["ingest"]["seconds"] > 0
    assert ours["upsert"]["count"] == 3
    with open(out / "stores.json") as f:
        assert json.load(f)["stores"].keys() == {"zorvane"}
    text = (out / "stores.md").read_text()
    assert "| zorvane after optimize()" in text
    assert "| ingest to durable" in text  # a target without a peer reads "not met", not an error
