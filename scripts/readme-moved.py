#!/usr/bin/env python3
"""Shows that every sentence the README held at a revision is still in the
README or a page of docs/ (moved, its lines perhaps wrapped otherwise).

    python3 scripts/readme-moved.py <git revision>

Headings are left out (a page names its parts anew); each paragraph is cut
into sentences, each fenced or indented block is taken whole. A sentence must
stand, its line breaks aside, in README.md or in a docs/*.md of the working
tree as a whole sentence (not as the start or the tail of a longer one), as
often as the README held it; a block must stand there line for line, its indentation kept
(the whole block may be indented further, as inside a list). Prints what is
missing and exits 1; exits 2 when the revision (or its README.md) cannot be
read, as in a clone without that history: it never passes on what it could
not compare.

A sentence whose facts were corrected on purpose since (a measured figure
that went out of date) may be listed in scripts/readme-updated.txt, an "old:"
line and a "new:" line a pair, pairs apart by a blank line: it counts only
where the new sentence stands whole, and the report names it as updated. A
sentence corrected again since is followed from pair to pair (its "new:" the
next pair's "old:") to the wording that stands.

Takes: a second or two (runs git show once)."""
import collections
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pieces(text):
    """The sentences of the prose (str) and the whole code blocks (a tuple of
    their lines) of a README, in order."""
    out, prose, code, fenced = [], [], [], False

    def end_prose():
        if prose:
            if all(line.startswith(("    ", "\t")) for line in prose):  # an indented block
                out.append(tuple(line.rstrip() for line in prose))
            else:
                paragraph = " ".join(" ".join(prose).split())
                out.extend(s for s in re.split(r"(?<=[.:;!?])\s+(?=[A-Z`(\"'*-])", paragraph) if s)
            prose.clear()

    for line in text.splitlines():
        if fenced:
            code.append(line.rstrip())
            if line.strip() == "```":
                out.append(tuple(code))
                code, fenced = [], False
        elif line.strip().startswith("```"):
            end_prose()
            code, fenced = [line.rstrip()], True
        elif not line.strip():
            end_prose()
        elif line.startswith("#"):
            end_prose()
        else:
            prose.append(line)
    end_prose()
    if fenced:
        out.append(tuple(code))
    return out


def shown(piece):
    """A piece as the report names it: a block on one line."""
    return piece if isinstance(piece, str) else " ".join(" ".join(piece).split())


def times_in(piece, page):
    """How often a piece stands in a page: a sentence between white space (or
    the page's ends), a block as whole lines, all indented alike."""
    if isinstance(piece, str):
        # One paragraph a line; a sentence without its closing mark ends its paragraph.
        flat = "\n".join(" ".join(paragraph.split()) for paragraph in re.split(r"\n\s*\n", page))
        end = r"(?!\S)" if piece[-1] in ".:;!?)" else r"(?=\n|\Z)"
        return len(re.findall(r"(?<!\S)%s%s" % (re.escape(piece), end), flat))
    lines = [line.rstrip() for line in page.splitlines()]
    found = 0
    for at in range(len(lines) - len(piece) + 1):
        first = lines[at]
        if not first.endswith(piece[0]) or first[:len(first) - len(piece[0])].strip():
            continue
        indent = first[:len(first) - len(piece[0])]
        if all(lines[at + i] == (indent + line if line else "") for i, line in enumerate(piece)):
            found += 1
    return found


def missing(old, pages):
    """The pieces of the text `old` that stand in none of `pages` (or in fewer
    places than `old` held them), each named once."""
    wanted = collections.Counter(pieces(old))
    return [shown(piece) for piece in dict.fromkeys(pieces(old))
            if sum(times_in(piece, page) for page in pages) < wanted[piece]]


def updates():
    """The sentences corrected on purpose: {old sentence: new sentence}."""
    path = ROOT / "scripts" / "readme-updated.txt"
    if not path.exists():
        return {}
    pairs = {}
    for entry in re.split(r"\n\s*\n", path.read_text(encoding="utf-8").strip()):
        old, new = entry.split("\nnew:", 1)
        if not old.startswith("old:"):
            raise SystemExit("%s: an entry starts with \"old:\"" % path)
        pairs[" ".join(old[4:].split())] = " ".join(new.split())
    return pairs


def main(argv):
    if any(arg in ("-h", "--help") for arg in argv[1:]):
        print(__doc__)
        return 0
    if len(argv) == 2 and argv[1].startswith("-"):
        print("unknown option: %s (python3 scripts/readme-moved.py --help says what it takes)" % argv[1],
              file=sys.stderr)
        return 2
    if len(argv) != 2:
        print("usage: %s <git revision>" % argv[0], file=sys.stderr)
        return 2
    shown = subprocess.run(["git", "-C", str(ROOT), "show", "%s:README.md" % argv[1]],
                           capture_output=True, text=True)
    if shown.returncode != 0:
        print("cannot read README.md at %s (a clone without that history?): %s"
              % (argv[1], shown.stderr.strip()), file=sys.stderr)
        return 2
    pages = [(ROOT / "README.md").read_text(encoding="utf-8")]
    pages += [path.read_text(encoding="utf-8") for path in sorted((ROOT / "docs").glob("*.md"))]
    lost, corrected = [], updates()
    for piece in missing(shown.stdout, pages):
        new, seen = corrected.get(piece), set()
        while new is not None and new not in seen and not sum(times_in(new, page) for page in pages):
            seen.add(new)
            new = corrected.get(new)  # corrected again since
        if new is not None and sum(times_in(new, page) for page in pages):
            print("updated: %s\n     as: %s" % (piece, new))
        else:
            lost.append(piece)
    for piece in lost:
        print("missing: %s" % piece)
    if lost:
        print("%d of the README's sentences and blocks at %s are in neither README.md nor docs/"
              % (len(lost), argv[1]), file=sys.stderr)
        return 1
    print("every sentence and block of README.md at %s is in README.md or docs/ (%d checked)"
          % (argv[1], len(pieces(shown.stdout))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
