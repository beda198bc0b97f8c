#!/usr/bin/env python3
"""The README's quick start for C++, followed as a reader follows it: the
program saved under the name the text gives ("Save this ... as `<name>`:"), then the commands of its
sh block run as they stand, in a directory where build/default is the build
under test and examples/sample.bin the sample. The program must name every
entry that unwrap-bundle writes of the sample, a directory's with a slash,
and report a container it cannot read with unwrap-bundle's own line.

    readme_quick_start.py save <source dir> <dir>
        writes the program into <dir>, as the reader saves it (CI, before it
        runs the README's commands in a clean tree)
    readme_quick_start.py run <source dir> <build dir> <unwrap-bundle> <scratch>
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

TITLE = "### The library in C++"


def quick_start(readme):
    """The text of the C++ quick start: under "## Quick start", from its
    heading to the next heading of its level or above."""
    section = re.search(r"^## Quick start\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not section:
        sys.exit("README.md: no section \"## Quick start\"")
    part = re.search(rf"^{re.escape(TITLE)}\n(.*?)(?=^##|\Z)", section.group(1), re.S | re.M)
    if not part:
        sys.exit(f"README.md: no \"{TITLE}\" under \"## Quick start\"")
    return part.group(1)


def block(text, language):
    """The one fenced block of that language."""
    found = re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M)
    if len(found) != 1:
        sys.exit(f"README.md, \"{TITLE}\": {len(found)} {language} blocks, not one")
    return found[0]


def save(root, into):
    """Writes the program under the name the text gives; returns its path."""
    text = quick_start((root / "README.md").read_text())
    named = re.search(r"^Save this .*? as `([\w.-]+\.cpp)`:\n\n```cpp\n", text, re.S | re.M)
    if not named:
        sys.exit(f"README.md, \"{TITLE}\": no \"Save this ... as `<name>.cpp`:\" before its program")
    path = into / named.group(1)
    path.write_text(block(text, "cpp"))
    return path


def expected_names(unwrap, sample, scratch):
    """What unwrap-bundle writes of the sample, as the program names it."""
    tree = scratch / "tree"
    subprocess.run([unwrap, sample, tree], check=True, stdout=subprocess.DEVNULL)
    names = []
    for path in tree.rglob("*"):
        name = path.relative_to(tree).as_posix()
        if name != "header.imet":
            names.append(name + "/" if path.is_dir() else name)
    return sorted(names)


def run(root, build, unwrap, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    work = scratch / "clone"
    (work / "build").mkdir(parents=True)
    (work / "examples").mkdir()
    os.symlink(build.resolve(), work / "build" / "default")
    shutil.copy(root / "examples" / "sample.bin", work / "examples" / "sample.bin")
    program = save(root, work)
    commands = block(quick_start((root / "README.md").read_text()), "sh")
    env = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "LD_PRELOAD")}
    done = subprocess.run(["sh", "-e", "-c", commands], cwd=work, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"README.md, \"{TITLE}\": the commands failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    # cmake --install says what it installs, each line begun with "-- ".
    listed = [line for line in done.stdout.splitlines() if not line.startswith("-- ")]
    expected = expected_names(unwrap, work / "examples" / "sample.bin", scratch)
    if sorted(listed) != expected:
        sys.exit(f"{program.name} listed\n  {listed}\nwhere unwrap-bundle writes\n  {expected}")

    # A container cut short: the program's line is unwrap-bundle's.
    cut = scratch / "cut.bin"
    cut.write_bytes((work / "examples" / "sample.bin").read_bytes()[:1600])
    binary = work / program.stem
    got = subprocess.run([binary, cut], capture_output=True, text=True)
    want = subprocess.run([unwrap, cut, scratch / "cut.out"], capture_output=True, text=True)
    if got.returncode != 1 or got.stderr != want.stderr or not want.stderr:
        sys.exit(f"{program.name} on a cut container: status {got.returncode}, {got.stderr!r};"
                 f" unwrap-bundle: {want.stderr!r}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "save":
        save(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "run":
        run(pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), sys.argv[4], pathlib.Path(sys.argv[5]).resolve())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
