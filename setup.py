"""The wheel's build: setuptools packs, the project's CMake builds.

The module is a target of the project's own build (python/CMakeLists.txt),
which already knows how to link it (the static library, and here Nettle's
archive) and which files make the package. So build_ext below configures a
CMake tree of its own, builds that one target, and takes into the wheel
exactly what `cmake --install --component python` installs: a wheel and an
install from CMake cannot hold different files. Everything it writes lies
under build/wheel/, apart from the presets' trees, so that a wheel never
takes a debug or sanitized build's objects, and a second build reuses its
own.
"""

import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_BASE = ROOT / "build" / "wheel"


def project_version():
    """The library's version, named once, in CMakeLists.txt's project()."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"^project\(\s*\S+\s+VERSION\s+(\d+(?:\.\d+)*)", text, re.MULTILINE)
    if not m:
        raise RuntimeError("CMakeLists.txt: no project(... VERSION x.y.z)")
    return m[1]


class cmake_build_ext(build_ext):
    def run(self):
        temp = pathlib.Path(self.build_temp).resolve()
        tree, staging = temp / "cmake", temp / "staging"
        configure = ["cmake", "-S", str(ROOT), "-B", str(tree),
                     # Optimised as the release preset is, without the
                     # tests, which a wheel does not carry.
                     "-DCMAKE_BUILD_TYPE=Release", "-DUNWRAP_BUNDLE_TESTS=OFF",
                     # Nettle's archive in the library, so that the module
                     # needs only the C and C++ runtimes; the tools, which
                     # the option also links statically, are not built.
                     "-DUNWRAP_BUNDLE_STATIC=ON",
                     # For the interpreter that runs this build, which is the
                     # one the wheel's tag names (a venv's, an isolated
                     # build's), not the system's that CMake takes by itself.
                     "-DBUNDLE_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
                     # The python component's files, relative to the staging
                     # prefix: the top of the wheel.
                     "-DBUNDLE_PYTHON_INSTALL_DIR=."]
        if not (tree / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        # Only where pybind11 and Python's headers were found is there a module.
        if not (tree / "python" / "cmake_install.cmake").exists():
            raise RuntimeError("CMake did not configure the Python module: it needs pybind11's CMake package "
                               "and the headers of " + sys.executable + " (Debian: pybind11-dev, python3-dev)")
        # CMAKE_BUILD_PARALLEL_LEVEL, where set, bounds the jobs.
        subprocess.run(["cmake", "--build", str(tree), "--target", "python-bundle"], check=True)
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(tree), "--component", "python", "--prefix", str(staging), "--strip"],
                       check=True)
        # Afresh, so that a file an earlier build installed and this one
        # does not stays out of the wheel.
        for top in staging.iterdir():
            shutil.rmtree(pathlib.Path(self.build_lib) / top.name, ignore_errors=True)
        shutil.copytree(staging, self.build_lib, dirs_exist_ok=True)


# egg_info writes its metadata there, and wants the directory to be there;
# and it would read back the list of files an earlier run left, putting in
# the source distribution files that MANIFEST.in no longer names.
BUILD_BASE.mkdir(parents=True, exist_ok=True)
shutil.rmtree(BUILD_BASE / "bundle.egg-info", ignore_errors=True)
setup(
    version=project_version(),
    # One extension, so that the wheel is tagged for this interpreter and
    # platform; its sources are CMake's business, not setuptools'.
    ext_modules=[Extension("bundle._bundle", sources=[])],
    # Nothing for setuptools to find in the tree: the package is CMake's.
    packages=[],
    py_modules=[],
    cmdclass={"build_ext": cmake_build_ext},
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
