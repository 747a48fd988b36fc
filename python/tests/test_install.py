"""cmake --install puts a package under the prefix that imports and finds the library installed beside it."""

import os
import subprocess
import sys
from pathlib import Path

import pytest


def test_the_installed_package_imports_and_finds_its_library(tmp_path: Path) -> None:
    build = os.environ.get("VELTO_PY_BUILD_DIR")
    site = os.environ.get("VELTO_PY_INSTALL_DIR")
    if not build or not site:
        pytest.skip("run through CTest")
    if os.path.isabs(site):
        pytest.skip("the package installs outside the prefix (VELTO_PYTHON_INSTALL_DIR is absolute)")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True, capture_output=True)
    package = prefix / site / "veltobuffer"
    assert sorted(p.name for p in package.iterdir() if not p.name.startswith("_core.")) == [
        "__init__.py", "_batch.py", "py.typed"]
    assert (package / "_core.pyi").is_file() and list(package.glob("_core.*.so"))

    probe = (
        "import numpy, veltobuffer\n"
        "print(veltobuffer.__file__)\n"
        "print(veltobuffer.focus(numpy.arange(64, dtype=numpy.uint8).reshape(8, 8)))\n"
        "print([line.split()[-1] for line in open('/proc/self/maps') if 'libveltobuffer' in line][0])\n"
    )
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(prefix / site)
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=environment,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    module, focus, library = done.stdout.split("\n")[:3]
    assert Path(module).resolve().is_relative_to(prefix.resolve())
    assert Path(library).resolve().is_relative_to(prefix.resolve())
    assert int(focus) == (49 * 1 + 49 * 64) // 8  # 7 x 7 terms of 1 (right) and 64 (down)
