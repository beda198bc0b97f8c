#!/usr/bin/env python3
"""Every link of README.md and of doc/*.md to a file of the tree names one
that is there, and every #anchor one of that file's headings, made into an
anchor as the usual Markdown renderers make it: lower case, spaces as
hyphens, other punctuation dropped, a repeated one numbered.

    doc_links.py <source dir>
"""

import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(text):
    """The text outside fenced blocks and code spans, where links are."""
    text = re.sub(r"^ *```.*?^ *```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(text):
    found, seen = set(), {}
    for heading in re.findall(r"^#+ (.*)$", re.sub(r"^ *```.*?^ *```", "", text, flags=re.S | re.M), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def main():
    root = pathlib.Path(sys.argv[1])
    pages = [root / "README.md"] + sorted((root / "doc").glob("*.md"))
    faults = []
    for page in pages:
        for target in LINK.findall(prose(page.read_text())):
            if re.match(r"[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            linked = (page.parent / name).resolve() if name else page
            if not linked.exists():
                faults.append(f"{page.relative_to(root)}: no file {name}")
            elif anchor and anchor not in anchors(linked.read_text()):
                faults.append(f"{page.relative_to(root)}: no heading #{anchor} in {linked.relative_to(root)}")
    if len(pages) < 2:
        faults.append("no pages under doc/")
    for fault in faults:
        print(fault, file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
