"""The Dask example on a LocalCluster of 2 worker processes gives what the same calls give in one process."""

import json
import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import numpy
from conftest import fiducial, plant, save, texture

import veltobuffer as vb

EXAMPLES = Path(os.environ.get("VELTO_PY_EXAMPLES", Path(__file__).resolve().parents[2] / "examples" / "python"))
sys.path.insert(0, str(EXAMPLES))
import dask_inspect  # noqa: E402

PLANTED = [(20, 30), (200, 150), (97, 41), (250, 12), (5, 180), (140, 96)]


@pytest.fixture()
def frames(tmp_path: Path) -> tuple[Path, Path]:
    """Frames of every kind read_image reads (BMP, PNG, TIFF, 16-bit TIFF), one without the mark, one unreadable."""
    from PIL import Image

    folder = tmp_path / "frames"
    folder.mkdir()
    mark = fiducial(40)
    for i, (left, top) in enumerate(PLANTED):
        frame = plant(texture(240, 320, seed=50 + i), mark, left, top)
        kind = i % 4
        if kind == 0:
            save(folder, f"{i:04d}.bmp", frame)
        elif kind == 1:
            vb.write_image(folder / f"{i:04d}.png", frame)
        elif kind == 2:
            Image.fromarray(frame).save(folder / f"{i:04d}.tif")
        else:
            Image.fromarray(frame.astype(numpy.uint16) * 257).save(folder / f"{i:04d}.TIFF")
    vb.write_image(folder / "0006.png", texture(240, 320, seed=60))  # no fiducial
    (folder / "0007.bmp").write_bytes(b"not a picture")  # unreadable
    (folder / "notes.txt").write_text("not a frame")  # not an image name: left out
    return folder, save(tmp_path, "template.bmp", mark)


def frame_names(folder: Path) -> list[str]:
    return sorted(str(path) for path in folder.iterdir() if path.suffix != ".txt")


def test_local_cluster_results_are_the_one_process_results(frames: tuple[Path, Path]) -> None:
    folder, template_path = frames
    with socket.socket() as busy:
        # The port a dashboard would take, held: the run must not mention it.
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            busy.bind(("127.0.0.1", 8787))
            busy.listen()
        except OSError:
            pass  # held by someone else already: as good
        done = subprocess.run(
            [sys.executable, str(EXAMPLES / "dask_inspect.py"), str(folder), str(template_path), "--workers", "2",
             "--min-score", "0.8", "--json"],
            capture_output=True, text=True, timeout=240,
        )
    assert done.returncode == 2, done.stderr  # one frame is unreadable
    assert "8787" not in done.stderr and "dashboard" not in done.stderr.lower(), done.stderr
    results = json.loads(done.stdout)

    model = vb.Model(vb.read_image(template_path))
    names = frame_names(folder)
    assert [result["file"] for result in results] == names
    in_one_process = [dask_inspect.inspect_frame(name, model, 0.8, None) for name in names]
    assert results == in_one_process

    for result, (left, top) in zip(results, PLANTED):
        assert result["found"] and abs(result["x"] - left) <= 0.5 and abs(result["y"] - top) <= 0.5, result
        assert result["angle"] == 0.0
    assert results[6]["found"] is False and results[6]["focus"] > 0
    assert "is not a BMP, PNG or TIFF file" in results[7]["error"]
    assert "6 with the fiducial, 1 without, 1 unreadable" in done.stderr


def test_a_pattern_chooses_the_frames(frames: tuple[Path, Path]) -> None:
    folder, template_path = frames
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_inspect.py"), str(folder), str(template_path), "--workers", "1",
         "--pattern", "*.tif*", "--min-score", "0.8", "--json"],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, done.stderr
    assert [Path(result["file"]).name for result in json.loads(done.stdout)] == ["0002.tif"]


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


def test_a_turned_masked_model_travels_to_the_workers(tmp_path: Path) -> None:
    from PIL import Image
    from test_model import PLANTS, centre, plant_turned, template_and_mask

    template, mask = template_and_mask()
    folder = tmp_path / "turned"
    folder.mkdir()
    for i, (cx, cy, angle) in enumerate(PLANTS[:3]):
        frame = plant_turned(texture(280, 420, seed=95 + i), cx, cy, angle)
        if i == 1:
            Image.fromarray(frame).save(folder / f"{i}.tif")
        else:
            vb.write_image(folder / f"{i}.png", frame)
    vb.write_image(tmp_path / "template.png", template)
    vb.write_image(tmp_path / "mask.png", mask.astype(numpy.uint8) * 255)
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "dask_inspect.py"), str(folder), str(tmp_path / "template.png"),
         "--workers", "2", "--angle", "0,360", "--mask", str(tmp_path / "mask.png"), "--min-score", "0.8", "--json"],
        capture_output=True, text=True, timeout=240,
    )
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    model = vb.Model(template, mask=mask, angle=(0, 360))
    assert results == [dask_inspect.inspect_frame(result["file"], model, 0.8, None) for result in results]
    for result, (cx, cy, angle) in zip(results, PLANTS[:3]):
        match = vb.Match(result["x"], result["y"], result["x"], result["y"], result["score"], result["angle"])
        assert abs(centre(match)[0] - cx) <= 0.5 and abs(centre(match)[1] - cy) <= 0.5, result
        assert abs((result["angle"] - angle + 180) % 360 - 180) <= 1.0, result
