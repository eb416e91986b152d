"""The LangChain example of the repository's README runs as shown, twice on
the same file (the second run replaces what the first stored)."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"

EXPECTED = """\
[Document(id='bread', metadata={'topic': 'home', 'days': ['sat']}, page_content='Bake sourdough on Saturday')]
['hotel']
1.00 train
"""
REOPENED = "[('train', 'Book the night train'), ('hotel', 'Lisbon hotel near the river')]\n"


def example():
    section = README.read_text().split("\n## LangChain\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_readme_example_runs_as_shown(tmp_path):
    code = example()
    for _ in range(2):
        result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith(EXPECTED)
        assert result.stdout.endswith(REOPENED)
        assert len(result.stdout.splitlines()) == 6
