"""The demo runs start to finish and shows what it claims: batch insert,
search with and without filters, an update, a context prediction, and the
same answers after the file is closed and reopened."""

import pathlib

from helpers import run_python

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def block(lines, title):
    """The indented lines under the first line that starts with `title`."""
    start = next(i for i, line in enumerate(lines) if line.startswith(title)) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("  ")), len(lines))
    return lines[start:end]


def test_demo_output():
    result = run_python(f"import runpy; runpy.run_path({str(DEMO)!r}, run_name='__main__')")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    before, closed, after = result.stdout.partition("Closed the file.\n")
    assert closed

    assert "Stored 8 notes" in before
    assert "Note 1's vector: float32, 64 values, equal to its input: True" in before
    assert "Updated note 6: old node deleted: True, 8 live notes of 9 stored" in before
    assert after.startswith("Reopened: 8 live notes of 9 stored, header valid: True, metric: COSINE\n")

    explored = before[before.index("\nSearch for"):]
    assert after.endswith(explored)  # searches and context survive the reopen unchanged

    lines = explored.splitlines()
    assert block(lines, 'Search for "conference in Lisbon":')[0].endswith(
        "[travel/open] Book the train to Lisbon for the conference")
    work = block(lines, 'Search for "conference in Lisbon" where topic=work:')
    assert len(work) == 3 and all("[work/" in line for line in work)
    assert any(line.endswith("[work/done] Fixed the flaky test in the search module") for line in work)
    travel = block(lines, 'Search for "conference in Lisbon" where topic=travel and status=open:')
    assert len(travel) == 2 and all("[travel/open]" in line for line in travel)
    assert "Fix the flaky test" not in explored

    context = [line.removeprefix("  - ") for line in block(lines, "Context while looking at:")]
    assert context[:4] == [
        "[travel/done] Lisbon hotel is near the river, check-in after three",
        "[work/open] Write the talk slides for the Lisbon conference",
        "[travel/open] Pack the laptop charger and the conference badge",
        "[travel/open] Pack the laptop charger and the conference badge",
    ]
