"""Every ```python block of README.md runs as it stands."""
import pathlib

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    """(first line number, code) of each fenced ```python block."""
    blocks, code, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if code is None:
            if stripped == "```python":
                code, start = [], number + 1
        elif stripped == "```":
            blocks.append((start, "\n".join(code) + "\n"))
            code = None
        else:
            code.append(line)
    assert code is None, "README.md: a ```python block is not closed"
    return blocks


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 4


@pytest.mark.parametrize("start, code", BLOCKS, ids=["line %d" % start for start, _ in BLOCKS])
def test_readme_example_runs(start, code, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md, line %d" % start, "exec"), {"__name__": "__readme__"})
    assert capsys.readouterr().out  # each example shows something
