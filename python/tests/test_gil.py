"""The GIL is released during every search, scan and load, so other Python threads run meanwhile."""

import os
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import numpy
import pytest
from conftest import fiducial, plant, texture

import veltobuffer as vb


@pytest.fixture(autouse=True)
def long_switch_interval() -> Iterator[None]:
    # With a 5 s switch interval a thread holding the GIL is never made to
    # give it up during the short calls below: only a call that releases it
    # lets the main thread run while it is in progress.
    before = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    yield
    sys.setswitchinterval(before)


def steps_beside(call: Callable[[], object]) -> int:
    """How many steps the main thread made while `call` ran in another thread, again and again for 0.2 s."""
    counter = [0]
    during = [0]
    done = threading.Event()

    def work() -> None:
        before = counter[0]
        end = time.perf_counter() + 0.2
        while time.perf_counter() < end:
            call()
        during[0] = counter[0] - before
        done.set()

    thread = threading.Thread(target=work)
    thread.start()
    while not done.is_set():
        counter[0] += 1
        if counter[0] % 256 == 0:
            time.sleep(0)  # lets the worker take the GIL back
    thread.join()
    return during[0]


def test_a_call_that_holds_the_gil_lets_nothing_run() -> None:
    # The measure itself: sorting a list runs in C with the GIL held.
    numbers = list(range(300_000, 0, -1))
    assert steps_beside(lambda: sorted(numbers)) == 0


@pytest.fixture(scope="module")
def big(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, numpy.ndarray]:
    image = texture(1500, 2000, seed=41)
    path = tmp_path_factory.mktemp("gil") / "big.bmp"
    vb.write_bmp(path, image)
    return path, image


def calls(folder: Path, path: Path, image: numpy.ndarray) -> dict[str, Callable[[], object]]:
    mark = fiducial(48)
    search = plant(texture(300, 400, seed=42), mark, 150, 100)
    matcher = vb.Matcher(search, mark)
    model = vb.Model(mark, angle=(0, 360))
    board = numpy.tile(plant(numpy.full((38, 42), 40, numpy.uint8), numpy.full((12, 12), 200, numpy.uint8), 10, 10),
                       (14, 14))
    found = {
        "match_single": lambda: matcher.match_single(level=0),
        "find": lambda: matcher.find(count=3, level=0),
        "Model.find": lambda: model.find(search, count=3),
        "pitch": lambda: vb.pitch(board, (0, 0, board.shape[1], board.shape[0]), (42, 38), window=(200, 200)),
        "noise": lambda: vb.noise(image, shift=0.5, edge=True),
        "focus": lambda: vb.focus(image),
        "read_bmp": lambda: vb.read_bmp(path),
        "write_bmp": lambda: vb.write_bmp(folder / "copy.bmp", image),
    }
    if hasattr(vb, "read_image"):
        # PNG when it is built: decoding and encoding are where the time goes.
        kind = "png" if "png" in os.environ.get("VELTO_PY_CODECS", "png").split(",") else "bmp"
        vb.write_image(folder / f"big.{kind}", image)
        found["read_image"] = lambda: vb.read_image(folder / f"big.{kind}")
        found["write_image"] = lambda: vb.write_image(folder / f"copy.{kind}", image)
    return found


def test_every_search_scan_and_load_releases_the_gil(big: tuple[Path, numpy.ndarray], tmp_path: Path) -> None:
    path, image = big
    for name, call in calls(tmp_path, path, image).items():
        assert steps_beside(call) > 0, name


def test_threads_get_the_same_results_as_one_thread() -> None:
    frames = [plant(texture(200, 260, seed=43 + i), fiducial(32), 20 + 17 * i, 30 + 11 * i) for i in range(8)]
    mark = fiducial(32)

    def inspect(frame: numpy.ndarray) -> tuple:
        return vb.Matcher(frame, mark).match_single(level=1), vb.focus(frame), vb.noise(frame).counts.tolist()

    serial = [inspect(frame) for frame in frames]
    results: list = [None] * len(frames)

    def work(i: int) -> None:
        results[i] = inspect(frames[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(frames))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == serial
