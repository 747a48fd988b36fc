"""batch: one function over many files on a pool of threads, the results in file order."""

import os
import threading
from pathlib import Path

import numpy
import pytest
from conftest import save, texture

import veltobuffer as vb

needs_png = pytest.mark.skipif("png" not in os.environ.get("VELTO_PY_CODECS", ""), reason="needs read_image with PNG")


@needs_png
def test_batch_gives_what_a_loop_gives_in_file_order(tmp_path: Path) -> None:
    from PIL import Image

    names = []
    for i in range(12):
        image = texture(60 + i, 80, seed=70 + i)
        if i % 3 == 0:
            names.append(save(tmp_path, f"{i:02d}.bmp", image))
        elif i % 3 == 1:
            vb.write_image(tmp_path / f"{i:02d}.png", image)
            names.append(tmp_path / f"{i:02d}.png")
        else:
            Image.fromarray(image.astype(numpy.uint16) * 200).save(tmp_path / f"{i:02d}.png")
            names.append(tmp_path / f"{i:02d}.png")
    threads = set()

    def measure(frame: numpy.ndarray) -> tuple[int, int]:
        threads.add(threading.get_ident())
        return frame.shape[0], vb.focus(frame)

    expected = [measure(vb.read_image(name, window=(0, 51000))) for name in names]
    assert vb.batch(names, measure, workers=4, window=(0, 51000)) == expected
    assert vb.batch(map(str, names), measure, workers=1, window=(0, 51000)) == expected
    assert len(threads) > 1


def test_failures_are_raised_in_file_order_or_returned_in_place(tmp_path: Path) -> None:
    good = save(tmp_path, "good.bmp", texture(40, 50, seed=80))
    (tmp_path / "bad.bmp").write_bytes(b"not a picture")
    missing = tmp_path / "missing.bmp"
    names = [good, tmp_path / "bad.bmp", missing, good]
    with pytest.raises(ValueError, match="bad.bmp"):
        vb.batch(names, vb.focus, workers=3)
    results = vb.batch(names, vb.focus, workers=3, errors="return")
    assert results[0] == results[3] == vb.focus(vb.read_bmp(good))
    assert isinstance(results[1], ValueError) and isinstance(results[2], FileNotFoundError)

    def refuse(frame: numpy.ndarray) -> int:
        raise KeyError("from fn")

    with pytest.raises(KeyError, match="from fn"):
        vb.batch([good], refuse)
    assert vb.batch([], vb.focus) == []


@pytest.mark.parametrize("arguments", [{"workers": 0}, {"workers": True}, {"workers": 1.5}, {"errors": "ignore"}])
def test_bad_settings_are_refused(arguments: dict) -> None:
    with pytest.raises(ValueError):
        vb.batch([], vb.focus, **arguments)
