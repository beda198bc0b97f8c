"""The README's Python snippets, run in order in a directory of their own
beside a copy of the sample: what the user reads is what runs."""

import os
import pathlib
import re
import shutil

from conftest import ROOT, SAMPLE


def python_snippets():
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_python_section_runs(tmp_path, monkeypatch):
    snippets = python_snippets()
    assert len(snippets) >= 4
    (tmp_path / "examples").mkdir()
    shutil.copy(SAMPLE, tmp_path / "examples" / "sample.bin")
    monkeypatch.chdir(tmp_path)
    scope = {}
    for code in snippets:
        exec(compile(code, "README.md", "exec"), scope)
    # What they say they leave.
    assert (tmp_path / "sample.out" / "header.imet").is_file()
    assert (tmp_path / "sample.progress" / "header.imet").is_file()
    assert sorted(os.listdir(tmp_path / "sample.some")) == ["data", "logo.bin"]
    assert os.listdir(tmp_path / "sample.one") == ["readme.txt"]
    assert (tmp_path / "story.txt").read_bytes() == (tmp_path / "sample.out" / "data" / "text" / "story.txt").read_bytes().upper()
    assert pathlib.Path("changed.bin").read_bytes() != SAMPLE.read_bytes()
    assert os.path.getsize("changed-like.bin") > 0
