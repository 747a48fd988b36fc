"""Model: a template made once, searched turned and masked, from many threads, pickled to other processes."""

import math
import pickle
import threading
from typing import Callable

import numpy
import pytest
from conftest import texture

import veltobuffer as vb

SIZE = 49  # the part: a disc of radius 23 in a 49 x 49 template, centre (24, 24)
RADIUS = 23.0


def part_value(u: numpy.ndarray, v: numpy.ndarray) -> numpy.ndarray:
    """The part's gray value at template offsets (u, v) from its centre: no symmetry, so every angle differs."""
    return (128 + 45 * numpy.sin(0.35 * u + 0.1 * v) + 35 * numpy.cos(0.3 * v - 0.12 * u)
            + 25 * numpy.sin(0.22 * (u + v) + 0.002 * u * v) + 0.8 * u)


Part = Callable[[numpy.ndarray, numpy.ndarray], numpy.ndarray]


def smooth_part_value(u: numpy.ndarray, v: numpy.ndarray) -> numpy.ndarray:
    """A smooth part of low frequencies: its turned copies differ only slowly with the angle."""
    return 120 + 60 * numpy.sin(0.21 * u + 0.05 * v) + 40 * numpy.cos(0.13 * v - 0.0035 * u * v) + 1.2 * u


def template_and_mask(part: Part = part_value) -> tuple[numpy.ndarray, numpy.ndarray]:
    v, u = numpy.mgrid[0:SIZE, 0:SIZE].astype(numpy.float64) - (SIZE - 1) / 2
    inside = numpy.hypot(u, v) <= RADIUS
    template = numpy.where(inside, part(u, v), 30)
    return numpy.clip(numpy.rint(template), 0, 255).astype(numpy.uint8), inside


def plant_turned(board: numpy.ndarray, cx: float, cy: float, angle: float, part: Part = part_value) -> numpy.ndarray:
    """The part turned by angle degrees (counter-clockwise as displayed) with its centre at (cx, cy)."""
    out = board.astype(numpy.float64)
    y, x = numpy.mgrid[0 : board.shape[0], 0 : board.shape[1]].astype(numpy.float64)
    a = math.radians(angle)
    dx, dy = x - cx, y - cy
    u = dx * math.cos(a) - dy * math.sin(a)
    v = dx * math.sin(a) + dy * math.cos(a)
    inside = numpy.hypot(u, v) <= RADIUS - 0.5
    out[inside] = part(u[inside], v[inside])
    return numpy.clip(numpy.rint(out), 0, 255).astype(numpy.uint8)


def centre(match: vb.Match) -> tuple[float, float]:
    return match.x + (SIZE - 1) / 2, match.y + (SIZE - 1) / 2


def angle_error(a: float, b: float) -> float:
    return abs((a - b + 180.0) % 360.0 - 180.0)


PLANTS = [(80.0, 70.0, 0.0), (220.3, 75.6, 90.0), (340.7, 180.2, 180.0), (90.4, 200.5, 233.5), (230.0, 210.0, -41.0)]


@pytest.fixture(scope="module")
def scene() -> numpy.ndarray:
    board = texture(280, 420, seed=90)
    for cx, cy, angle in PLANTS:
        board = plant_turned(board, cx, cy, angle)
    return board


@pytest.fixture(scope="module")
def model() -> vb.Model:
    template, mask = template_and_mask()
    return vb.Model(template, mask=mask, angle=(0, 360))


def test_every_turned_copy_is_found_with_its_angle(scene: numpy.ndarray, model: vb.Model) -> None:
    found = model.find(scene, count=10, min_score=0.8)
    assert len(found) == len(PLANTS), found
    for cx, cy, angle in PLANTS:
        match = min(found, key=lambda m: math.dist(centre(m), (cx, cy)))
        assert math.dist(centre(match), (cx, cy)) <= 0.5, (match, cx, cy)
        assert angle_error(match.angle, angle) <= 1.0, (match, angle)
        x, y, score, turned = match
        assert (x, y, score, turned) == (match.x, match.y, match.score, match.angle) and score >= 0.8


def test_a_smooth_part_is_found_at_its_angle() -> None:
    # Broad in angle and position: a search that settles beside the peak reported 94.6 for the copy at 90.
    board = texture(280, 420, seed=90)
    for cx, cy, angle in PLANTS:
        board = plant_turned(board, cx, cy, angle, part=smooth_part_value)
    template, mask = template_and_mask(smooth_part_value)
    found = vb.Model(template, mask=mask, angle=(0, 360)).find(board, count=10, min_score=0.8)
    for cx, cy, angle in PLANTS:
        match = min(found, key=lambda m: math.dist(centre(m), (cx, cy)))
        assert math.dist(centre(match), (cx, cy)) <= 0.25, (match, cx, cy)
        assert angle_error(match.angle, angle) <= 0.25, (match, angle)


def test_a_limited_range_finds_its_ends_and_nothing_outside(scene: numpy.ndarray) -> None:
    template, mask = template_and_mask()
    near_90 = vb.Model(template, mask=mask, angle=(90, 143.5))  # 90 ... 233.5: two plants at its ends
    found = near_90.find(scene, count=10, min_score=0.8)
    assert sorted(round(m.angle) for m in found) == [90, 180, 234]
    assert all(90.0 - 0.01 <= m.angle <= 233.5 + 0.01 for m in found)


def test_without_turning_a_model_is_the_matcher(scene: numpy.ndarray) -> None:
    template, _ = template_and_mask()
    plain = vb.Model(template)
    assert plain.angle == (0.0, 0.0) and plain.mask is None
    for rect in (None, (40, 20, 200, 140)):
        found = plain.find(scene, rect=rect, count=3, min_score=0.5)
        matcher = vb.Matcher(scene, template, search_rect=rect)
        assert found == matcher.find(count=3, min_score=0.5)
        assert all(m.angle == 0.0 for m in found)


def test_one_model_shared_by_threads_gives_the_serial_results(scene: numpy.ndarray, model: vb.Model) -> None:
    frames = [numpy.roll(scene, shift, axis=1) for shift in (0, 13, 29, 41, 60, 77, 90, 101)]
    serial = [model.find(frame, count=6, min_score=0.7) for frame in frames]
    results: list = [None] * len(frames)

    def work(i: int) -> None:
        for _ in range(2):
            results[i] = model.find(frames[i], count=6, min_score=0.7)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == serial and all(serial)


def test_a_model_pickles_and_keeps_its_own_copies(scene: numpy.ndarray) -> None:
    template, mask = template_and_mask()
    model = vb.Model(template, mask=mask, angle=(-30, 300), step=2.0)
    before = model.find(scene, count=5, min_score=0.8)
    template[:] = 0  # the model copied its template: nothing changes
    mask[:] = False
    again = pickle.loads(pickle.dumps(model))
    assert (again.angle, again.step, again.window) == (model.angle, model.step, (0, 65535))
    assert again.find(scene, count=5, min_score=0.8) == model.find(scene, count=5, min_score=0.8) == before != []
    assert not model.template.flags.writeable and model.template.any()
    assert "angle=(-30.0, 300.0)" in repr(model)


def test_uint16_frames_go_through_the_models_window(scene: numpy.ndarray) -> None:
    template, mask = template_and_mask()
    wide = scene.astype(numpy.uint16) * 16 + 1000  # 1000 ... 5080 hold the 8-bit values
    model = vb.Model(template.astype(numpy.uint16) * 16 + 1000, mask=mask, angle=(0, 360), window=(1000, 5080))
    assert model.find(wide, count=5, min_score=0.8) == vb.Model(template, mask=mask, angle=(0, 360)).find(
        scene, count=5, min_score=0.8)


BAD = [
    # (keyword arguments, error, words)
    ({"angle": (0, 400)}, ValueError, "extent in 0 ... 360"),
    ({"angle": (float("nan"), 10)}, ValueError, "finite start"),
    ({"angle": (0,)}, ValueError, "pair"),
    ({"step": 0}, ValueError, "step must be"),
    ({"step": 50}, ValueError, "step must be"),
    ({"mask": numpy.ones((10, 49), numpy.uint8)}, ValueError, "shape"),
    ({"mask": numpy.eye(49, dtype=numpy.uint8)[:, :] * 0}, ValueError, "0 part pixels"),
    ({"mask": numpy.zeros((49, 49, 3), numpy.uint8)}, TypeError, "3 dimensions"),
    ({"window": (5, 5)}, ValueError, "16-bit range"),
]


@pytest.mark.parametrize("arguments,error,words", BAD)
def test_bad_settings_are_refused(arguments: dict, error: type, words: str) -> None:
    template, _ = template_and_mask()
    with pytest.raises(error, match=words):
        vb.Model(template, **arguments)


def test_bad_searches_are_refused(scene: numpy.ndarray, model: vb.Model) -> None:
    with pytest.raises(ValueError, match="level must be"):
        model.find(scene, level=2**64)
    with pytest.raises(ValueError, match="outside"):
        model.find(scene, rect=(0, 0, 500, 100))
    with pytest.raises(ValueError, match="no angle searched"):
        model.find(scene, rect=(0, 0, 40, 40))
    with pytest.raises(ValueError, match="larger than the search rectangle"):
        vb.Model(template_and_mask()[0]).find(scene, rect=(0, 0, 40, 60))
    with pytest.raises(ValueError, match="too small"):
        vb.Model(numpy.zeros((2, 9), numpy.uint8))
