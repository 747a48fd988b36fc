"""The Dask example on a LocalCluster of 2 worker processes gives what the same calls give in one process."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import fiducial, plant, save, texture

import veltobuffer as vb

EXAMPLES = Path(os.environ.get("VELTO_PY_EXAMPLES", Path(__file__).resolve().parents[2] / "examples" / "python"))
sys.path.insert(0, str(EXAMPLES))
import dask_inspect  # noqa: E402

PLANTED = [(20, 30), (200, 150), (97, 41), (250, 12), (5, 180), (140, 96)]


@pytest.fixture()
def frames(tmp_path: Path) -> tuple[Path, Path]:
    folder = tmp_path / "frames"
    folder.mkdir()
    mark = fiducial(40)
    for i, (left, top) in enumerate(PLANTED):
        save(folder, f"{i:04d}.bmp", plant(texture(240, 320, seed=50 + i), mark, left, top))
    save(folder, "0006.bmp", texture(240, 320, seed=60))  # no fiducial
    (folder / "0007.bmp").write_bytes(b"not a picture")  # unreadable
    return folder, save(tmp_path, "template.bmp", mark)


def test_local_cluster_results_are_the_one_process_results(frames: tuple[Path, Path]) -> None:
    folder, template_path = frames
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_inspect.py"), str(folder), str(template_path), "--workers", "2",
         "--min-score", "0.8", "--json"],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 2, done.stderr  # one frame is unreadable
    results = json.loads(done.stdout)

    template = vb.read_bmp(template_path)
    names = sorted(str(path) for path in folder.glob("*.bmp"))
    assert [result["file"] for result in results] == names
    in_one_process = [dask_inspect.inspect_frame(name, template, 0.8, None) for name in names]
    assert results == in_one_process

    for result, (left, top) in zip(results, PLANTED):
        assert result["found"] and abs(result["x"] - left) <= 0.5 and abs(result["y"] - top) <= 0.5
    assert results[6]["found"] is False and results[6]["focus"] > 0
    assert "is not a BMP file" in results[7]["error"]
    assert "6 with the fiducial, 1 without, 1 unreadable" in done.stderr


def test_a_running_cluster_is_reached_by_its_scheduler_address(frames: tuple[Path, Path]) -> None:
    import logging

    from distributed import LocalCluster

    folder, template_path = frames
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster:
        done = subprocess.run(
            [sys.executable, str(EXAMPLES / "dask_inspect.py"), str(folder), str(template_path), "--scheduler",
             cluster.scheduler_address, "--min-score", "0.8"],
            capture_output=True, text=True, timeout=240,
        )
    assert done.returncode == 2, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 8 and all(line.startswith(str(folder)) for line in lines)
    for line, (left, top) in zip(lines, PLANTED):
        x, y = map(float, re.search(r"fiducial at \(([\d.]+), ([\d.]+)\)", line).groups())  # type: ignore[union-attr]
        assert abs(x - left) <= 0.5 and abs(y - top) <= 0.5, line
    assert "no fiducial scoring 0.8" in lines[6] and "error: " in lines[7]


def test_bad_arguments_exit_2(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, str(EXAMPLES / "dask_inspect.py"), str(tmp_path), str(tmp_path / "no.bmp")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "no.bmp" in done.stderr
