"""The README and the pages of docs/ as the tests read them: where a passage
or an example lives, the tests find it."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
README = ROOT / "README.md"


def pages():
    """The README's path, then each page of docs/, by name."""
    return [README] + sorted((ROOT / "docs").glob("*.md"))


def shown(path):
    """The name a page is shown by: README.md, docs/keys.md, ..."""
    return path.relative_to(ROOT).as_posix()


def page_text(path):
    return path.read_text(encoding="utf-8")


def all_text():
    """Every page's text, the README first, one after the other."""
    return "\n\n".join(page_text(path) for path in pages())


def fenced_blocks(text, name="README.md"):
    """(info string, first line number, code) of each fenced ```python block."""
    blocks, code, start, info = [], None, 0, ""
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if code is None:
            if stripped == "```python" or stripped.startswith("```python "):
                code, start, info = [], number + 1, stripped[len("```python"):].strip()
        elif stripped == "```":
            blocks.append((info, start, "\n".join(code) + "\n"))
            code = None
        else:
            code.append(line)
    assert code is None, "%s: a ```python block is not closed" % name
    return blocks


def tagged_block(tag):
    """The ```python block of that tag, on whichever page it is."""
    (code,) = [code for path in pages() for info, _, code in fenced_blocks(page_text(path), shown(path))
               if info == tag]
    return code


def page_with(text):
    """The text of the one page that holds `text`."""
    (found,) = [page_text(path) for path in pages() if text in page_text(path)]
    return found
