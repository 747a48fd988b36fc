"""Shared helpers of the Python package's tests: scenes, and the C++ reference program."""

import json
import os
import subprocess
from pathlib import Path
from typing import Any

import numpy
import pytest

import veltobuffer as vb


def reference(*args: object) -> Any:
    """Runs the C++ reference program (the library called directly) and returns its JSON answer."""
    program = os.environ.get("VELTO_PY_REFERENCE")
    if not program:
        pytest.skip("VELTO_PY_REFERENCE is not set (run the tests through CTest)")
    done = subprocess.run([program, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def texture(height: int, width: int, seed: int) -> numpy.ndarray:
    """A board of smooth waves that never repeat, with pixel noise: every patch is unique."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    value = numpy.full((height, width), 128.0)
    for _ in range(6):
        fx, fy = rng.uniform(0.02, 0.25, size=2)
        phase = rng.uniform(0, 2 * numpy.pi)
        value += rng.uniform(10, 25) * numpy.sin(fx * x + fy * y + phase + 0.002 * x * y)
    value += rng.normal(0.0, 2.0, size=value.shape)
    return numpy.clip(numpy.rint(value), 0, 255).astype(numpy.uint8)


def fiducial(size: int) -> numpy.ndarray:
    """A cross and ring mark on gray 90, noise-free."""
    y, x = numpy.mgrid[0:size, 0:size].astype(numpy.float64) - (size - 1) / 2
    mark = numpy.full((size, size), 90.0)
    radius = numpy.hypot(x, y)
    mark[(radius > size * 0.30) & (radius < size * 0.40)] = 220
    mark[(abs(x) < size * 0.06) | (abs(y) < size * 0.06)] = 30
    mark[(abs(x) < size * 0.06) & (abs(y) < size * 0.06)] = 250
    return mark.astype(numpy.uint8)


def plant(board: numpy.ndarray, mark: numpy.ndarray, left: int, top: int) -> numpy.ndarray:
    out = board.copy()
    out[top : top + mark.shape[0], left : left + mark.shape[1]] = mark
    return out


def save(folder: Path, name: str, image: numpy.ndarray) -> Path:
    path = folder / name
    vb.write_bmp(path, image)
    return path


@pytest.fixture(scope="session")
def demo(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The velto demo's inspection scene (scene.bmp, template.bmp), made by the C++ program."""
    program = os.environ.get("VELTO_CLI")
    if not program:
        pytest.skip("the velto program was not built")
    folder = tmp_path_factory.mktemp("demo")
    subprocess.run([program, "demo", "--out", str(folder)], capture_output=True, check=False)
    if not (folder / "scene.bmp").exists() or not (folder / "template.bmp").exists():
        pytest.fail("velto demo wrote no scene")
    return folder
