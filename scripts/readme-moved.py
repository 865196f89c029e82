#!/usr/bin/env python3
"""Shows that every sentence the README held at a revision is still in the
README or a page of docs/ (moved, its lines perhaps wrapped otherwise).

    python3 scripts/readme-moved.py <git revision>

Headings are left out (a page names its parts anew); each paragraph is cut
into sentences, each fenced or indented block is taken whole, and each must
stand, its white space aside, in README.md or in a docs/*.md of the working
tree. Prints what is missing and exits 1; exits 2 when the revision (or its
README.md) cannot be read, as in a clone without that history: it never
passes on what it could not compare."""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pieces(text):
    """The sentences of the prose and the whole code blocks of a README."""
    out, prose, code, fenced = [], [], [], False

    def end_prose():
        if prose:
            paragraph = " ".join(" ".join(prose).split())
            out.extend(s for s in re.split(r"(?<=[.:;!?])\s+(?=[A-Z`(\"'*-])", paragraph) if s)
            prose.clear()

    for line in text.splitlines():
        if fenced:
            code.append(line)
            if line.strip() == "```":
                out.append(" ".join(" ".join(code).split()))
                code, fenced = [], False
        elif line.strip().startswith("```"):
            end_prose()
            code, fenced = [line], True
        elif not line.strip():
            end_prose()
        elif line.startswith("#"):
            end_prose()
        else:
            prose.append(line)
    end_prose()
    if fenced:
        out.append(" ".join(" ".join(code).split()))
    return out


def missing(old, pages):
    """The pieces of the text `old` that stand in none of `pages`."""
    flat = [" ".join(page.split()) for page in pages]
    return [piece for piece in pieces(old) if not any(piece in page for page in flat)]


def main(argv):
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
    lost = missing(shown.stdout, pages)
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
