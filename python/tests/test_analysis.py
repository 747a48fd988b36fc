"""pitch, noise and focus against CVeltoPitch and CNoiseLevel called directly on the same pixels."""

import math
import pickle
from pathlib import Path

import numpy
import pytest
from conftest import reference, save, texture

import veltobuffer as vb

PADS = (24, 24, 344, 304)


def pads(width: int, height: int, pitch_x: float, pitch_y: float) -> numpy.ndarray:
    """Bright round pads repeating at (pitch_x, pitch_y) on a dark board, with a little noise."""
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    u = (x % pitch_x) - pitch_x / 2
    v = (y % pitch_y) - pitch_y / 2
    value = 40 + 160 * numpy.exp(-(u * u + v * v) / 60.0)
    value += numpy.random.default_rng(31).normal(0, 1.5, value.shape)
    return numpy.clip(numpy.rint(value), 0, 255).astype(numpy.uint8)


PITCH_CASES = [
    # (rect, nominal, window, range)
    ((0, 0, 300, 260), (42, 38), (100, 100), (4, 4)),
    ((10, 7, 290, 250), (42.9, 38.2), (64, 80), (3, 5)),
    ((0, 0, 300, 260), (42, 38), (100, 100), (1, 4)),  # a range below 2 never finds x
    ((0, 0, 150, 260), (42, 38), (100, 100), (4, 4)),  # too narrow for x
]


@pytest.mark.parametrize("rect,nominal,window,search_range", PITCH_CASES)
def test_pitch_is_check_pitch(tmp_path: Path, rect: tuple, nominal: tuple, window: tuple, search_range: tuple) -> None:
    image = pads(300, 260, 42.6, 38.3)
    path = save(tmp_path, "pads.bmp", image)
    expected = reference("pitch", path, *rect, *nominal, *window, *search_range)
    found = vb.pitch(image, rect, nominal, window=window, range=search_range)
    assert found.x == (expected["x"] if expected["x"] != 0 else None)
    assert found.y == (expected["y"] if expected["y"] != 0 else None)
    assert found.y is not None and found.y == pytest.approx(38.3, abs=0.15)
    if search_range[0] >= 2 and rect[2] - rect[0] > 200:
        assert found.x is not None and found.x == pytest.approx(42.6, abs=0.15)
    else:
        assert found.x is None


def test_the_demo_pad_array_pitch(demo: Path) -> None:
    scene = vb.read_bmp(demo / "scene.bmp")
    expected = reference("pitch", demo / "scene.bmp", *PADS, 42, 38, 100, 100, 4, 4)
    found = vb.pitch(scene, PADS, (42, 38))
    assert expected["found"] == 1 and (found.x, found.y) == (expected["x"], expected["y"])
    assert found == vb.Pitch(expected["x"], expected["y"])
    assert pickle.loads(pickle.dumps(found)) == found


@pytest.mark.parametrize(
    "arguments,error,words",
    [
        ({"nominal": (9.5, 40)}, ValueError, "at least 10"),
        ({"nominal": (float("nan"), 40)}, ValueError, "at least 10"),
        ({"nominal": (40, float("inf"))}, ValueError, "finite"),
        ({"nominal": 40}, TypeError, "pair"),
        ({"window": (0, 100)}, ValueError, "window"),
        ({"range": (4, -1)}, ValueError, "range"),
        ({"range": (4.5, 4)}, TypeError, "integers"),
    ],
)
def test_pitch_refuses_bad_settings(arguments: dict, error: type, words: str) -> None:
    settings = {"nominal": (42, 38)} | arguments
    with pytest.raises(error, match=words):
        vb.pitch(pads(300, 260, 42.6, 38.3), (0, 0, 300, 260), **settings)


NOISE_CASES = [
    # (rect, shift, axis, edge)
    (None, 1.0, "x", False),
    ((24, 330, 344, 456), 1.0, "x", False),
    ((24, 330, 344, 456), 1.0, "y", False),
    ((30, 40, 301, 151), 0.35, "x", True),
    ((30, 40, 301, 151), 2.75, "y", True),
    ((0, 0, 12, 9), 8.0, "x", False),  # nothing left to scan
    ((5, 5, 600, 470), 0.0, "y", False),
]


@pytest.mark.parametrize("rect,shift,axis,edge", NOISE_CASES)
def test_noise_is_the_library_table(demo: Path, rect: tuple | None, shift: float, axis: str, edge: bool) -> None:
    scene = vb.read_bmp(demo / "scene.bmp")
    whole = rect or (0, 0, scene.shape[1], scene.shape[0])
    expected = reference("noise", demo / "scene.bmp", *whole, shift, axis, int(edge))
    table = vb.noise(scene, rect=rect, shift=shift, axis=axis, edge=edge)
    assert table.counts.tolist() == expected["counts"] and table.counts.dtype == numpy.int64
    # A rect too small for the shift scans nothing: 0, where the library's
    # extent goes negative.
    scan = [max(0, extent) for extent in expected["scan"]]
    assert (table.total, table.scan_width, table.scan_height) == (expected["total"], *scan)
    assert table.threshold is None

    rules = {
        "count": lambda t: t.recommend_threshold(100),
        "accumulative": lambda t: t.recommend_threshold_accumulative(100),
        "ratio1": lambda t: t.recommend_threshold1(0.01),
        "ratio2": lambda t: t.recommend_threshold2(0.01),
        "ratio3": lambda t: t.recommend_threshold3(0.01),
    }
    for name, rule in rules.items():
        fresh = pickle.loads(pickle.dumps(table))
        threshold = rule(fresh)
        assert [threshold, fresh.above, fresh.target] == expected["recommend"][name], name
        assert fresh.threshold == threshold and fresh.counts.tolist() == expected["counts"]


def test_the_demo_noise_threshold(demo: Path) -> None:
    # The README's figure: rule 3, ratio 0.01 on the flat patch gives 7.
    table = vb.noise(vb.read_bmp(demo / "scene.bmp"), rect=(24, 330, 344, 456))
    assert table.recommend_threshold3(0.01) == 7 and table.total == 39564 and table.above == 339


def test_noise_on_a_slice_reads_only_the_slice() -> None:
    parent = texture(120, 200, seed=32)
    parent[:, 150:] = 0  # a hard edge just right of the slice: never read
    inside = parent[10:110, 20:150]
    assert vb.noise(inside).counts.tolist() == vb.noise(numpy.ascontiguousarray(inside)).counts.tolist()
    assert vb.noise(parent, rect=(20, 10, 150, 110)).counts.tolist() == vb.noise(inside).counts.tolist()


@pytest.mark.parametrize(
    "arguments,words",
    [({"shift": -0.5}, "shift"), ({"shift": math.nan}, "shift"), ({"shift": math.inf}, "shift"),
     ({"axis": "z"}, "axis")],
)
def test_noise_refuses_bad_settings(arguments: dict, words: str) -> None:
    with pytest.raises(ValueError, match=words):
        vb.noise(texture(40, 40, seed=33), **arguments)


def test_focus_is_cal_focus_value(demo: Path) -> None:
    scene = vb.read_bmp(demo / "scene.bmp")
    assert vb.focus(scene) == reference("focus", demo / "scene.bmp")["focus"] == 131744
    blurred = vb.read_bmp(demo / "defocused.bmp")
    assert vb.focus(blurred) == reference("focus", demo / "defocused.bmp")["focus"] < 131744



@pytest.mark.parametrize("pitch_x,pitch_y", [(42.6, 38.3), (17.25, 61.5), (30.0, 30.0)])
def test_pitch_without_rect_or_nominal_checks_the_whole_image_from_an_estimate(pitch_x: float, pitch_y: float) -> None:
    image = pads(400, 300, pitch_x, pitch_y)
    found = vb.pitch(image)
    assert found.x == pytest.approx(pitch_x, abs=0.15) and found.y == pytest.approx(pitch_y, abs=0.15)
    assert found == vb.pitch(image, rect=(0, 0, 400, 300), nominal=(round(pitch_x), round(pitch_y)))
    inside = vb.pitch(image, rect=(50, 40, 330, 290))
    assert inside.x == pytest.approx(pitch_x, abs=0.15) and inside.y == pytest.approx(pitch_y, abs=0.15)


def test_pitch_estimates_nothing_where_nothing_repeats() -> None:
    assert vb.pitch(numpy.full((200, 300), 77, numpy.uint8)) == vb.Pitch(None, None)
    assert vb.pitch(numpy.full((20, 30), 77, numpy.uint8)) == vb.Pitch(None, None)  # too small to hold a period


def test_noise_axis_in_any_case() -> None:
    image = pads(160, 120, 20.0, 24.0)
    assert vb.noise(image, axis="Y").counts.tolist() == vb.noise(image, axis="y").counts.tolist()
    assert vb.noise(image, axis="X").counts.tolist() == vb.noise(image, axis="x").counts.tolist()


@pytest.mark.parametrize("pitch_x,pitch_y", [(42.6, 38.3), (17.25, 61.5)])
def test_pitch_without_nominal_is_velto_pitch_without_nominal(tmp_path: Path, pitch_x: float, pitch_y: float) -> None:
    import json
    import os
    import subprocess

    program = os.environ.get("VELTO_CLI")
    if not program:
        pytest.skip("the velto program was not built")
    image = pads(400, 300, pitch_x, pitch_y)
    path = save(tmp_path, "pads.bmp", image)
    done = subprocess.run([program, "pitch", str(path), "--json"], capture_output=True, text=True)
    report = json.loads(done.stdout)
    assert report["nominal_estimated"] is True
    found = vb.pitch(image)
    assert (found.x, found.y) == pytest.approx((report["pitch_x"], report["pitch_y"]), abs=1e-9)
