"""The README's examples run as shown; the memory's also a second time on
the file the first run left (a notebook cell run twice)."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def example(section):
    text = README.read_text().split("\n" + section + "\n", 1)[1]
    return compile(re.search(r"```python\n(.*?)```", text, re.S).group(1), str(README), "exec")


def test_the_memory_quick_start_runs_twice_with_the_same_output(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(example("## Quick start"), {})
    first = capsys.readouterr().out
    exec(example("## Quick start"), {})
    assert capsys.readouterr().out == first
    assert "['hotel']" in first and "Bake rye on Sunday 3" in first


def test_the_engine_example_runs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(example("## The engine (zorvane_core)"), {})
    assert "['Lisbon hotel near the river']" in capsys.readouterr().out
