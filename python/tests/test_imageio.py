"""read_image and write_image: files PIL writes, read against pixels worked out here and the io library's own."""

import os
from pathlib import Path
from typing import Any, Callable, Optional

import numpy
import pytest
from conftest import reference, texture

import veltobuffer as vb

Image = pytest.importorskip("PIL.Image")

if not hasattr(vb, "read_image"):
    pytest.skip("the package is built without VeltoBuffer::io", allow_module_level=True)

CODECS = set(os.environ.get("VELTO_PY_CODECS", "bmp,png,tiff").split(","))


def needs(codec: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(codec not in CODECS, reason=f"VeltoBuffer::io is built without {codec.upper()}")


def luma(rgb: numpy.ndarray) -> numpy.ndarray:
    """BT.601 in integers, rounded half up: (299 R + 587 G + 114 B + 500) // 1000."""
    r, g, b = (rgb[..., i].astype(numpy.int64) for i in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(numpy.uint8)


def windowed(values: numpy.ndarray, low: int, high: int) -> numpy.ndarray:
    """v <= low -> 0, v >= high -> 255, between them 255 (v - low) / (high - low) rounded half up."""
    v = numpy.clip(values.astype(numpy.int64), low, high) - low
    return ((2 * 255 * v + (high - low)) // (2 * (high - low))).astype(numpy.uint8)


def samples16(low: int, high: int) -> numpy.ndarray:
    """5 x 7 16-bit samples holding the window's edges and their neighbours, the rest seeded at random."""
    rng = numpy.random.default_rng(16)
    edges = [0, 1, low - 1, low, low + 1, (low + high) // 2, high - 1, high, high + 1, 65534, 65535]
    values = rng.integers(0, 65536, size=35)
    values[: len(edges)] = edges
    return values.reshape(5, 7).astype(numpy.uint16)


def colour(channels: int) -> numpy.ndarray:
    return numpy.random.default_rng(channels).integers(0, 256, size=(5, 7, channels), dtype=numpy.uint8)


def palette_image() -> tuple[Any, numpy.ndarray]:
    rng = numpy.random.default_rng(3)
    colours = rng.integers(0, 256, size=(256, 3), dtype=numpy.uint8)
    indices = rng.integers(0, 256, size=(5, 7), dtype=numpy.uint8)
    picture = Image.fromarray(indices, mode="P")
    picture.putpalette(colours.tobytes())
    return picture, luma(colours[indices])


WINDOW = (1000, 3000)

# (name, codec, file name, make -> (PIL picture, expected gray), window, save options)
Case = tuple[str, str, str, Callable[[], tuple[Any, numpy.ndarray]], Optional[tuple[int, int]], dict]
CASES: list[Case] = [
    ("png gray", "png", "g.png", lambda: (Image.fromarray(texture(5, 7, 1)), texture(5, 7, 1)), None, {}),
    ("png gray ignores a window", "png", "g.png", lambda: (Image.fromarray(texture(5, 7, 1)), texture(5, 7, 1)),
     WINDOW, {}),
    ("png rgb", "png", "c.png", lambda: (Image.fromarray(colour(3)), luma(colour(3))), None, {}),
    ("png rgba, alpha ignored", "png", "a.png", lambda: (Image.fromarray(colour(4)), luma(colour(4))), None, {}),
    ("png palette", "png", "p.png", palette_image, None, {}),
    ("png 16-bit gray, full range", "png", "w.png",
     lambda: (Image.fromarray(samples16(*WINDOW), mode="I;16"), windowed(samples16(*WINDOW), 0, 65535)), None, {}),
    ("png 16-bit gray, window", "png", "w.png",
     lambda: (Image.fromarray(samples16(*WINDOW), mode="I;16"), windowed(samples16(*WINDOW), *WINDOW)), WINDOW, {}),
    ("tiff 16-bit gray, full range", "tiff", "w.tif",
     lambda: (Image.fromarray(samples16(*WINDOW), mode="I;16"), windowed(samples16(*WINDOW), 0, 65535)), None, {}),
    ("tiff 16-bit gray, window", "tiff", "w.tif",
     lambda: (Image.fromarray(samples16(*WINDOW), mode="I;16"), windowed(samples16(*WINDOW), *WINDOW)), WINDOW, {}),
    ("tiff 16-bit gray, window, lzw", "tiff", "z.tif",
     lambda: (Image.fromarray(samples16(*WINDOW), mode="I;16"), windowed(samples16(*WINDOW), *WINDOW)), WINDOW,
     {"compression": "tiff_lzw"}),
    ("tiff rgb", "tiff", "c.tif", lambda: (Image.fromarray(colour(3)), luma(colour(3))), None, {}),
    ("bmp 24-bit", "bmp", "c.bmp", lambda: (Image.fromarray(colour(3)), luma(colour(3))), None, {}),
    ("bmp 8-bit gray", "bmp", "g.bmp", lambda: (Image.fromarray(texture(5, 7, 2)), texture(5, 7, 2)), None, {}),
]


@pytest.mark.parametrize("codec,name,make,window,options",
                         [pytest.param(*case[1:], id=case[0], marks=needs(case[1])) for case in CASES])
def test_files_from_pil_read_as_worked_out_and_as_the_library_reads_them(
        tmp_path: Path, codec: str, name: str, make: Callable[[], tuple[Any, numpy.ndarray]],
        window: Optional[tuple[int, int]], options: dict) -> None:
    picture, expected = make()
    path = tmp_path / name
    picture.save(path, **options)
    image = vb.read_image(path, window=window)
    assert image.dtype == numpy.uint8 and image.shape == expected.shape and image.flags.c_contiguous
    assert numpy.array_equal(image, expected), (image, expected)

    low, high = window if window is not None else (0, 65535)
    assert reference("load-image", path, tmp_path / "raw", low, high) == {"width": 7, "height": 5}
    assert (tmp_path / "raw").read_bytes() == image.tobytes()


@pytest.mark.parametrize("name", [pytest.param("out.png", marks=needs("png")),
                                  pytest.param("OUT.PNG", marks=needs("png")), "out.bmp", "out"])
def test_write_image_round_trips_gray_png_or_bmp_by_the_name(tmp_path: Path, name: str) -> None:
    parent = texture(21, 40, seed=5)
    image = parent[3:20, 5:18]  # a slice: rows 40 bytes apart, 13 wide
    path = tmp_path / name
    vb.write_image(path, image)
    assert numpy.array_equal(vb.read_image(path), image)
    with Image.open(path) as written:
        assert written.format == ("PNG" if name.lower().endswith(".png") else "BMP") and written.mode in ("L", "P")
        assert numpy.array_equal(numpy.asarray(written.convert("L")), image)
    if not name.lower().endswith(".png"):
        assert numpy.array_equal(vb.read_bmp(path), image)
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def png_bytes(tmp_path: Path) -> bytes:
    Image.fromarray(texture(9, 11, seed=4)).save(tmp_path / "good.png")
    return (tmp_path / "good.png").read_bytes()


def tiff_bytes(tmp_path: Path) -> bytes:
    Image.fromarray(samples16(*WINDOW), mode="I;16").save(tmp_path / "good.tif")
    return (tmp_path / "good.tif").read_bytes()


MALFORMED = [
    # (codec, name, contents from a good file, words of the ValueError)
    ("bmp", "text.png", lambda good: b"hello, world", "is not a BMP, PNG or TIFF file"),
    ("bmp", "empty.tif", lambda good: b"", "is not a BMP, PNG or TIFF file"),
    ("png", "signature.png", lambda good: good[:8] + b"garbage", "PNG"),
    ("png", "half.png", lambda good: good[: len(good) // 2], "PNG"),
    ("tiff", "header.tif", lambda good: b"II*\x00" + bytes(4), "TIFF"),
    ("tiff", "no-directory.tif", lambda good: good[: len(good) // 2], "TIFF"),
    ("bmp", "headers.bmp", lambda good: b"BM" + bytes(60), "BMP"),
]


@pytest.mark.parametrize("codec,name,contents,words",
                         [pytest.param(*case, id=case[1], marks=needs(case[0])) for case in MALFORMED])
def test_malformed_files_raise_a_value_error_naming_them(
        tmp_path: Path, codec: str, name: str, contents: Callable[[bytes], bytes], words: str) -> None:
    good = tiff_bytes(tmp_path) if codec == "tiff" else png_bytes(tmp_path) if codec == "png" else b""
    path = tmp_path / name
    path.write_bytes(contents(good))
    with pytest.raises(ValueError) as raised:
        vb.read_image(path)
    assert str(raised.value).startswith(repr(str(path))) and words in str(raised.value), str(raised.value)


def test_files_that_cannot_be_opened_raise_os_errors(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError) as missing:
        vb.read_image(tmp_path / "missing.png")
    assert missing.value.filename == str(tmp_path / "missing.png")
    with pytest.raises(IsADirectoryError):
        vb.read_image(tmp_path)
    with pytest.raises(TypeError):
        vb.read_image(42)  # type: ignore[arg-type]


@pytest.mark.parametrize("window,error,words", [
    ((5, 5), ValueError, "0 <= low < high <= 65535"),
    ((9, 5), ValueError, "0 <= low < high <= 65535"),
    ((-1, 100), ValueError, "0 <= low < high <= 65535"),
    ((0, 65536), ValueError, "0 <= low < high <= 65535"),
    ((0, 10, 20), ValueError, "(low, high)"),
    ((0, 1.5), TypeError, "integers"),
    ("0,100", TypeError, "str"),
])
def test_bad_windows_are_refused_before_the_file_is_read(window: object, error: type, words: str) -> None:
    with pytest.raises(error) as raised:
        vb.read_image("/nonexistent-folder/never.png", window=window)  # type: ignore[arg-type]
    assert str(raised.value).startswith("window") and words in str(raised.value), str(raised.value)


def test_a_failed_write_leaves_no_partial_file_and_the_old_one_untouched(tmp_path: Path) -> None:
    image = texture(30, 40, seed=11)
    with pytest.raises(FileNotFoundError) as no_folder:
        vb.write_image(tmp_path / "no-such-folder" / "out.bmp", image)
    assert no_folder.value.filename == str(tmp_path / "no-such-folder" / "out.bmp")

    # The rename cannot replace a folder: the temporary file must go again.
    (tmp_path / "taken.bmp").mkdir()
    with pytest.raises(IsADirectoryError):
        vb.write_image(tmp_path / "taken.bmp", image)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.bmp"]

    (tmp_path / "old.bmp").write_bytes(b"old")
    with pytest.raises(TypeError):
        vb.write_image(tmp_path / "old.bmp", image.astype(numpy.float32))
    assert (tmp_path / "old.bmp").read_bytes() == b"old"
