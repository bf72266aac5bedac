"""Builds the extension tavrenox._tavrenox for the pip package (pyproject.toml has the rest).

The extension is the same one the CMake build makes: the bindings in python/src/ linked with the
C++ library. The library's sources are every src/**/*.cpp except the program's own files, so a
source added to the library needs no second registration here. The version is the CMake project's
(CMakeLists.txt), the one source of it; the extension carries it as ``tavrenox.__version__``.
"""

import os
import pathlib
import re
import shlex
import subprocess

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

ROOT = pathlib.Path(__file__).resolve().parent
# The programs' entry points and process setup: not part of the library.
PROGRAM_SOURCES = {"src/driver/main.cpp", "src/driver/process_setup.cpp", "src/driver/plans_main.cpp"}
# Output bytes depend on every rounding: no contraction into fused multiply-adds, no fast-math
# (as in CMakeLists.txt). -O3 for every file: the direct form's tile loops are written for the
# vectoriser, and these flags keep every other file's arithmetic as it is at -O2.
COMPILE_FLAGS = ["-O3", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Wpedantic", "-g0"]


def project_version():
    """Return the version of the CMake project in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(\s*tavrenox\s+VERSION\s+([0-9][0-9.]*)", text)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(tavrenox VERSION ...) line")
    return found.group(1)


def relative_sources(pattern):
    """Return the files matching ``pattern`` under the root, relative to it, sorted."""
    return sorted(path.relative_to(ROOT).as_posix() for path in ROOT.glob(pattern))


def pkg_config(*arguments):
    """Return the words pkg-config prints for ``arguments``."""
    return shlex.split(subprocess.run(["pkg-config", *arguments], check=True, capture_output=True,
                                      text=True).stdout)


def allowed_cpus():
    """Return the number of CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


VERSION = project_version()
library_sources = [source for source in relative_sources("src/**/*.cpp") if source not in PROGRAM_SOURCES]
binding_sources = relative_sources("python/src/*.cpp")

# TAVRENOX_BUILD_JOBS sets the compilers run at once; by default one per CPU this process may use.
ParallelCompile("TAVRENOX_BUILD_JOBS", default=allowed_cpus()).install()

extension = Pybind11Extension(
    "tavrenox._tavrenox",
    binding_sources + library_sources,
    include_dirs=["include", "src"],
    define_macros=[("TAVRENOX_VERSION", f'"{VERSION}"')],
    extra_compile_args=COMPILE_FLAGS + pkg_config("--cflags", "fftw3"),
    extra_link_args=pkg_config("--libs", "fftw3") + ["-pthread"],
    cxx_std=20,
)

# setuptools' own build folder inside the CMake build folder's usual place, apart from CMake's files.
setup(version=VERSION, ext_modules=[extension], cmdclass={"build_ext": build_ext},
      options={"build": {"build_base": "build/setuptools"}})
