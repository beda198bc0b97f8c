"""The wheel as pip takes it: built by the project's own backend
(pyproject.toml, setup.py) from its source distribution, tagged for this
interpreter, holding what `cmake --install` installs for the module, and
needing nothing at run time but the C and C++ runtimes: no libbundle.so, no
libnettle.so.

ctest passes the build tree whose install it compares (BUNDLE_BINARY_DIR),
its CMake and the project's version."""

import fcntl
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest
from packaging import tags, utils

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "sample.bin"
# The interpreter's environment, less what would put another copy of the
# module (PYTHONPATH) or a sanitizer's runtime (LD_PRELOAD) in the way.
CLEAN_ENV = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
# The C library, the loader, the maths library and the C++ runtime: what
# every C++ extension may take from the system.
RUNTIME = re.compile(r"(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|ld-linux[-\w]*)\.so(\.\d+)*")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel, built as python3 -m build builds one by default: from the
    source distribution it makes first, unpacked in a directory of its own.
    So the sdist is held to carry all that the build needs, and no build
    tree is reused: the wheel's is new each time."""
    out = tmp_path_factory.mktemp("dist")
    # The sdist's metadata is written under the tree's build/wheel/: one
    # build from these sources at a time (another build tree's ctest).
    (ROOT / "build" / "wheel").mkdir(parents=True, exist_ok=True)
    with open(ROOT / "build" / "wheel" / ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, ROOT],
                             env=CLEAN_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    assert run.returncode == 0, run.stdout
    made = sorted(out.iterdir())
    wheels = [p for p in made if p.suffix == ".whl"]
    assert len(made) == 2 and len(wheels) == 1 and any(p.name.endswith(".tar.gz") for p in made), made
    return wheels[0]


@pytest.fixture(scope="module")
def unpacked(wheel, tmp_path_factory):
    top = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(wheel) as z:
        z.extractall(top)
    return top


def extension(top):
    found = list((top / "bundle").glob("_bundle*.so"))
    assert len(found) == 1, found
    return found[0]


def readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True, check=True).stdout


def test_tag_and_version(wheel, unpacked):
    name, version, _, wheel_tags = utils.parse_wheel_filename(wheel.name)
    assert name == "bundle"
    assert str(version) == os.environ["BUNDLE_VERSION"]
    # The most specific tag this interpreter takes for a build of its own
    # platform: its version, its ABI (not abi3, not none), not any.
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    expected = next(t for t in tags.sys_tags() if t.platform == platform)
    assert wheel_tags == frozenset({expected})
    # And the wheel says so inside, for pip and for the unpacked copy.
    info = (unpacked / f"bundle-{version}.dist-info" / "WHEEL").read_text(encoding="utf-8").splitlines()
    assert "Root-Is-Purelib: false" in info
    assert [line for line in info if line.startswith("Tag: ")] == [f"Tag: {expected}"]
    # The extension is named for this interpreter's imports.
    assert extension(unpacked).name == "_bundle" + sysconfig.get_config_var("EXT_SUFFIX")


def test_links_only_the_runtimes(unpacked):
    so = extension(unpacked)
    dynamic = readelf("-d", "-W", so)
    ldd = subprocess.run(["ldd", so], capture_output=True, text=True, check=True).stdout
    # For the record, as a manylinux check would list them: the libraries,
    # and the newest version of each that the module's symbols ask for.
    newest = {}
    for lib, version in re.findall(r"Name: ((?:GLIBC|GLIBCXX|CXXABI|GCC)_)([\d.]+)", readelf("-V", "-W", so)):
        newest[lib] = max(newest.get(lib, ()), tuple(int(n) for n in version.split(".")))
    print(f"readelf -d {so.name}:")
    print("".join(line + "\n" for line in dynamic.splitlines() if re.search(r"\((NEEDED|RPATH|RUNPATH)\)", line)))
    print("newest symbol versions: " + ", ".join(f"{lib}{'.'.join(map(str, v))}" for lib, v in sorted(newest.items())))
    print(f"ldd {so.name}:\n{ldd}")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic)
    assert needed, dynamic
    assert [lib for lib in needed if not RUNTIME.fullmatch(lib)] == []
    assert "not found" not in ldd
    # A path of the machine it was built on would go with it.
    assert not re.search(r"\((RPATH|RUNPATH)\)", dynamic), dynamic


def test_exports_its_entry_point_alone(unpacked):
    # Symbol table lines: number, value, size, type, bind, visibility, index, name.
    defined = []
    for line in readelf("--dyn-syms", "-W", extension(unpacked)).splitlines():
        fields = line.split()
        if len(fields) == 8 and fields[0].endswith(":") and fields[4] in ("GLOBAL", "WEAK", "UNIQUE"):
            if fields[6] != "UND":
                defined.append(fields[7])
    assert defined == ["PyInit__bundle"]


def test_holds_what_cmake_installs(unpacked, tmp_path):
    subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUNDLE_BINARY_DIR"], "--component",
                    "python", "--prefix", tmp_path], capture_output=True, check=True)
    installed = [p.parent for p in tmp_path.rglob("bundle/__init__.py")]
    assert len(installed) == 1, installed
    names = sorted(p.name for p in installed[0].iterdir())
    assert sorted(p.name for p in (unpacked / "bundle").iterdir()) == names
    # The same sources; the compiled part is of another build.
    for name in names:
        if not name.endswith(".so"):
            assert (unpacked / "bundle" / name).read_bytes() == (installed[0] / name).read_bytes(), name


def test_imports_from_the_wheel_alone(wheel, unpacked):
    # Isolated (-I): neither PYTHONPATH nor the current directory is searched,
    # so the module imported is the wheel's.
    script = """
import sys
sys.path.insert(0, sys.argv[1])
import bundle
print(bundle.__file__)
print(bundle.__version__)
bundle.open(sys.argv[2]).check()
"""
    run = subprocess.run([sys.executable, "-I", "-c", script, unpacked, SAMPLE], env=CLEAN_ENV,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    where, version = run.stdout.splitlines()
    assert pathlib.Path(where) == unpacked / "bundle" / "__init__.py"
    assert version == str(utils.parse_wheel_filename(wheel.name)[1])
