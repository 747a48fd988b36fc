"""pip builds a wheel of the package from a copy of the sources, and the wheel works in a fresh virtual environment."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("VELTO_PY_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# The test's own environment points at the build tree and, under the
# sanitizers, preloads their runtimes; neither may reach pip, the compiler or
# the venv's interpreter.
CLEAN = {k: v for k, v in os.environ.items()
         if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
         and not k.startswith("VELTO_")}


def run(*command: object, cwd: Path) -> str:
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, cwd=cwd, env=CLEAN)
    assert done.returncode == 0, f"{command}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


def test_a_wheel_built_by_pip_runs_the_quickstart_in_a_fresh_venv(tmp_path: Path) -> None:
    if not (SOURCE / "pyproject.toml").is_file():
        pytest.skip("no source tree beside the tests")
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", ".git", "*.egg-info", "out", "__pycache__"))
    wheels = tmp_path / "wheels"
    run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "-w", wheels, ".",
        cwd=source)
    (wheel,) = wheels.glob("veltobuffer-*.whl")
    assert re.match(r"veltobuffer-[0-9.]+-cp3\d+-cp3\d+-linux_\w+\.whl$", wheel.name), wheel.name

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", venv, cwd=tmp_path)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", wheel, cwd=tmp_path)
    shutil.rmtree(source)  # nothing of the build may be needed any more

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    shutil.copy(SOURCE / "examples" / "python" / "quickstart.py", elsewhere)
    output = run(python, "quickstart.py", cwd=elsewhere)
    assert "same pixels after BMP: True, after PNG: True" in output
    assert len(re.findall(r"fiducial at", output)) == 3, output

    probe = ("import veltobuffer, numpy\n"
             "veltobuffer.focus(numpy.zeros((4, 4), numpy.uint8))\n"
             "print(veltobuffer.__file__)\n"
             "print('\\n'.join(sorted({line.split()[-1] for line in open('/proc/self/maps') if 'libveltobuffer' in line})))\n")
    module, *libraries = run(python, "-c", probe, cwd=elsewhere).split()
    site = venv.resolve()
    assert Path(module).resolve().is_relative_to(site)
    assert libraries and all(Path(library).resolve().is_relative_to(site) for library in libraries), libraries
