"""The build step of the veltobuffer wheel: the project's CMake builds the _core module.

pyproject.toml holds the package's description; this file only teaches
setuptools' build_ext to configure and build the module with CMake (a Release
build of the library, the io library and the module, nothing else) and to put
the module and the project's shared libraries it loads into the package
folder, where they find each other through an RPATH of $ORIGIN.

CMAKE_BUILD_PARALLEL_LEVEL sets the build's parallel jobs (default 6).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    """The version of project() in CMakeLists.txt, the one place it is written."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*VeltoBuffer\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class BuildWithCMake(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DVELTO_BUILD_PYTHON=ON", "-DVELTO_PYTHON_WHEEL=ON",
            "-DVELTO_BUILD_TESTS=OFF", "-DVELTO_BUILD_TOOLS=OFF", "-DVELTO_BUILD_EXAMPLES=OFF",
            "-DVELTO_BUILD_BENCH=OFF", "-DVELTO_INSTALL=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "6")
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "veltobuffer_python", "--parallel", jobs],
                       check=True)

        files = [Path(line) for line in (build / "python" / "wheel-files.txt").read_text().splitlines() if line]
        module, libraries = files[0], files[1:]
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)
        for library in libraries:
            # Under the SONAME (the symlink's name), as the loader looks for it.
            shutil.copyfile(library, target.parent / library.name)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("veltobuffer._core")],
    cmdclass={"build_ext": BuildWithCMake},
    options={"build": {"build_base": "build/python-wheel"}},
)
