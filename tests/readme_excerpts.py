#!/usr/bin/env python3
"""The README's C++ examples are excerpts of examples/cpp/, which the build
compiles and the tests run: under each "// examples/cpp/<file>.cpp: ..."
line, every line of code must stand in that file, in the same order, so
that what a reader copies is code that compiles against the library as it
is. Comments are the README's own and are not compared.

    readme_excerpts.py <source dir>
"""

import pathlib
import re
import sys


def code(line):
    """A line without its comment and its indentation: what must match."""
    return line.split("//", 1)[0].strip()


def excerpts(readme):
    """(file, [lines]) for each excerpt of the README's cpp blocks."""
    found = []
    for block in re.findall(r"^```cpp\n(.*?)^```", readme, re.S | re.M):
        for line in block.splitlines():
            named = re.match(r"// (examples/cpp/[\w.]+\.cpp):", line)
            if named:
                found.append((named.group(1), []))
            elif found and code(line):
                found[-1][1].append(line)
    return found


def main():
    root = pathlib.Path(sys.argv[1])
    found = excerpts((root / "README.md").read_text())
    if not found:
        sys.exit("README.md: no excerpt of examples/cpp/ in its cpp blocks")
    faults = []
    for name, lines in found:
        source = [code(l) for l in (root / name).read_text().splitlines()]
        at = 0
        for line in lines:
            try:
                at = source.index(code(line), at) + 1
            except ValueError:
                faults.append(f"README.md, the excerpt of {name}: not in the file, or out of order: {line.strip()}")
                break
    for fault in faults:
        print(fault, file=sys.stderr)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
