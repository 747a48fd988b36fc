"""read_bmp and write_bmp against the library's own loader, hostile files and failed writes."""

import os
import struct
from pathlib import Path

import numpy
import pytest
from conftest import reference, texture

import veltobuffer as vb


def bmp_bytes(width: int, height: int, rows: bytes, bits: int = 8, compression: int = 0) -> bytes:
    """An 8-bit BMP file as bytes: headers, gray palette, then `rows` as given."""
    header = b"BM" + struct.pack("<IHHI", 1078 + len(rows), 0, 0, 1078)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(rows), 2835, 2835, 256, 0)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    return header + info + palette + rows


@pytest.mark.parametrize("width", [1, 2, 3, 4, 5, 7, 8, 13])
def test_round_trip_and_the_library_loader_agree(tmp_path: Path, width: int) -> None:
    # Every padding length of a stored row; the written array is a slice.
    parent = texture(20, 40, seed=width)
    image = parent[2:11, 3 : 3 + width]
    path = tmp_path / f"w{width}.bmp"
    vb.write_bmp(path, image)

    row_width = (width + 3) // 4 * 4
    assert path.stat().st_size == 1078 + row_width * 9
    loaded = vb.read_bmp(path)
    assert loaded.dtype == numpy.uint8 and loaded.shape == (9, width) and loaded.flags.c_contiguous
    assert numpy.array_equal(loaded, image)

    raw = tmp_path / "raw"
    assert reference("load", path, raw) == {"width": width, "height": 9}
    assert raw.read_bytes() == numpy.ascontiguousarray(image).tobytes()


def test_rows_come_top_first_whichever_way_the_file_stores_them(tmp_path: Path) -> None:
    top_first = bytes(range(0, 8)) + bytes(range(100, 108)) + bytes(range(200, 208))
    bottom_first = bytes(range(200, 208)) + bytes(range(100, 108)) + bytes(range(0, 8))
    expected = numpy.array([range(0, 8), range(100, 108), range(200, 208)], dtype=numpy.uint8)
    (tmp_path / "down.bmp").write_bytes(bmp_bytes(8, -3, top_first))
    (tmp_path / "up.bmp").write_bytes(bmp_bytes(8, 3, bottom_first))
    assert numpy.array_equal(vb.read_bmp(tmp_path / "down.bmp"), expected)
    assert numpy.array_equal(vb.read_bmp(str(tmp_path / "up.bmp")), expected)
    assert numpy.array_equal(vb.read_bmp(os.fsencode(tmp_path / "up.bmp")), expected)


def test_the_demo_scene_loads_as_the_library_loads_it(demo: Path, tmp_path: Path) -> None:
    scene = vb.read_bmp(demo / "scene.bmp")
    assert scene.shape == (480, 640)
    reference("load", demo / "scene.bmp", tmp_path / "raw")
    assert (tmp_path / "raw").read_bytes() == scene.tobytes()


HOSTILE = [
    # (file contents, words of the ValueError)
    (b"", "is not a BMP file"),
    (b"hello, world", "is not a BMP file"),
    (b"PK" + bytes(1200), "is not a BMP file"),
    (bmp_bytes(4, 2, bytes(8))[:54], "truncated"),
    (bmp_bytes(4, 2, bytes(8), bits=24), "24 bits per pixel"),
    (bmp_bytes(4, 2, bytes(8), compression=1), "compressed"),
    (bmp_bytes(0, 2, b""), "empty image"),
    (bmp_bytes(-4, 2, bytes(8)), "empty image"),
    (bmp_bytes(4, 0, b""), "empty image"),
    (bmp_bytes(4, -2147483648, b""), "too large"),
    (bmp_bytes(4, 3, bytes(8)), "truncated"),
    (bmp_bytes(65536, 65536, bytes(16)), "too large"),
    (bmp_bytes(2000000, 2000000, bytes(16)), "too large"),
    (bmp_bytes(4, 2, bytes(8))[:10] + struct.pack("<I", 40) + bmp_bytes(4, 2, bytes(8))[14:], "inside its headers"),
]


@pytest.mark.parametrize("contents,words", HOSTILE)
def test_hostile_files_raise_a_value_error_naming_the_file(tmp_path: Path, contents: bytes, words: str) -> None:
    path = tmp_path / "hostile.bmp"
    path.write_bytes(contents)
    with pytest.raises(ValueError) as raised:
        vb.read_bmp(path)
    assert repr(str(path)) in str(raised.value) and words in str(raised.value), str(raised.value)


def test_the_fuzz_corpus_loads_or_is_refused(tmp_path: Path) -> None:
    corpus = Path(os.environ.get("VELTO_PY_CORPUS", ""))
    files = sorted(corpus.glob("*")) if corpus.is_dir() else []
    if not files:
        pytest.skip("no seed corpus")
    for path in files:
        try:
            image = vb.read_bmp(path)
        except ValueError as error:
            assert str(path) in str(error)
            continue
        assert image.dtype == numpy.uint8 and image.ndim == 2 and image.size > 0
        if image.shape[0] > 0 and path.name.startswith("valid"):
            reference("load", path, tmp_path / "raw")
            assert (tmp_path / "raw").read_bytes() == image.tobytes(), path.name


def test_files_that_cannot_be_opened_raise_os_errors(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError) as missing:
        vb.read_bmp(tmp_path / "missing.bmp")
    assert missing.value.filename == str(tmp_path / "missing.bmp")
    with pytest.raises(IsADirectoryError):
        vb.read_bmp(tmp_path)
    with pytest.raises(TypeError):
        vb.read_bmp(42)  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        vb.read_bmp("")


def test_a_failed_write_leaves_no_partial_file_and_the_old_one_untouched(tmp_path: Path) -> None:
    image = texture(30, 40, seed=11)
    with pytest.raises(FileNotFoundError) as no_folder:
        vb.write_bmp(tmp_path / "no-such-folder" / "out.bmp", image)
    assert no_folder.value.filename == str(tmp_path / "no-such-folder" / "out.bmp")

    # The rename cannot replace a folder: the temporary file must go again.
    (tmp_path / "taken.bmp").mkdir()
    (tmp_path / "taken.bmp" / "inside").write_bytes(b"keep")
    with pytest.raises(OSError):
        vb.write_bmp(tmp_path / "taken.bmp", image)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.bmp"]
    assert (tmp_path / "taken.bmp" / "inside").read_bytes() == b"keep"

    # An array refused before anything is written.
    (tmp_path / "old.bmp").write_bytes(b"old")
    with pytest.raises(TypeError):
        vb.write_bmp(tmp_path / "old.bmp", image.astype(numpy.float32))
    assert (tmp_path / "old.bmp").read_bytes() == b"old"
    vb.write_bmp(tmp_path / "old.bmp", image)
    assert numpy.array_equal(vb.read_bmp(tmp_path / "old.bmp"), image)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.bmp", "taken.bmp"]

