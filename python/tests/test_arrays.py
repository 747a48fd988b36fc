"""Arrays in: read in place when their columns are adjacent, clear errors otherwise."""

import gc
import os
from pathlib import Path

import numpy
import pytest
from conftest import texture

import veltobuffer as vb


def focus_in_numpy(image: numpy.ndarray) -> int:
    """The focus value's formula, on int64 copies of the pixels."""
    p = image.astype(numpy.int64)
    right = (p[:-1, :-1] - p[:-1, 1:]) ** 2
    down = (p[:-1, :-1] - p[1:, :-1]) ** 2
    return int((right.sum() + down.sum()) // image.shape[1])


def test_a_slice_of_a_larger_array_is_searched_in_place() -> None:
    # The search image is a slice with a row stride of 500 bytes. Moving the
    # mark in the parent array (not in the slice object) moves the match:
    # the library reads the parent's memory, no copy was taken.
    parent = texture(400, 500, seed=1)
    search = parent[50:350, 30:430]
    assert not search.flags.c_contiguous and search.strides == (500, 1)
    template = parent[150:182, 200:232].copy()
    matcher = vb.Matcher(search, template)
    assert numpy.shares_memory(matcher.search, parent)
    assert matcher.search.__array_interface__["data"][0] == parent.ctypes.data + 50 * 500 + 30
    first = matcher.match_single(level=0, subpixel=False)
    assert first is not None and (first.x, first.y) == (170.0, 100.0)

    parent[150:182, 200:232] = texture(32, 32, seed=2)
    parent[250:282, 100:132] = template
    moved = matcher.match_single(level=0, subpixel=False)
    assert moved is not None and (moved.x, moved.y) == (70.0, 200.0) and moved.score == pytest.approx(1.0)


@pytest.mark.parametrize(
    "cut",
    [
        (slice(None), slice(None)),  # C-contiguous, width 300
        (slice(3, 97), slice(5, 210)),  # a slice: row stride 300, width 205
        (slice(0, 1), slice(7, 60)),  # one row
        (slice(10, 90), slice(299, 300)),  # one column
    ],
)
def test_focus_reads_rows_through_the_row_stride(cut: tuple[slice, slice]) -> None:
    parent = texture(100, 300, seed=3)
    image = parent[cut]
    expected = focus_in_numpy(image) if min(image.shape) > 1 else 0
    assert vb.focus(image) == expected == vb.focus(numpy.ascontiguousarray(image))


def test_read_only_arrays_are_read_in_place() -> None:
    pixels = texture(60, 80, seed=4)
    frozen = numpy.frombuffer(pixels.tobytes(), dtype=numpy.uint8).reshape(60, 80)
    assert not frozen.flags.writeable
    assert vb.focus(frozen) == vb.focus(pixels)


def test_the_matcher_keeps_its_arrays_alive() -> None:
    # Made from temporaries only: the matcher is the one holding them.
    board = texture(200, 240, seed=5)
    expected = vb.Matcher(board, board[60:92, 70:102].copy()).match_single(level=1)
    matcher = vb.Matcher(board.copy(), board[60:92, 70:102].copy())
    del board
    gc.collect()
    numpy.ones((200, 240), numpy.uint8) * 7  # reuse freed memory, if any was freed
    assert matcher.match_single(level=1) == expected


IMAGE_REFUSALS = [
    # (argument, error, words the message must hold)
    (texture(20, 30, 6).astype(numpy.float64), TypeError, ["float64", "uint8"]),
    (texture(20, 30, 6).astype(numpy.int16), TypeError, ["int16", "uint8"]),
    (numpy.zeros((20, 30), dtype=bool), TypeError, ["bool", "uint8"]),
    (numpy.zeros((20, 30, 3), numpy.uint8), TypeError,
     ["3 dimensions", "(20, 30, 3)", "read_image(path)", "cv2.cvtColor", "cv2.COLOR_BGR2GRAY"]),
    (texture(20, 30, 6) / 255.0, TypeError, ["float64", "skimage.util.img_as_ubyte"]),
    (numpy.zeros(30, numpy.uint8), TypeError, ["1 dimensions", "2-D"]),
    (texture(20, 30, 6)[:, ::2], TypeError, ["column stride of 2", "numpy.ascontiguousarray"]),
    (numpy.asfortranarray(texture(20, 30, 6)), TypeError, ["column stride of 20", "numpy.ascontiguousarray"]),
    (texture(20, 30, 6)[::-1], TypeError, ["row stride of -30", "numpy.ascontiguousarray"]),
    (numpy.lib.stride_tricks.as_strided(numpy.zeros(64, numpy.uint8), (8, 16), (4, 1)), TypeError, ["row stride of 4"]),
    ([[1, 2], [3, 4]], TypeError, ["list", "numpy.ascontiguousarray"]),
    (b"\x00" * 16, TypeError, ["bytes"]),
    (None, TypeError, ["NoneType"]),
    (numpy.zeros((0, 30), numpy.uint8), ValueError, ["empty", "(0, 30)"]),
    (numpy.zeros((20, 0), numpy.uint8), ValueError, ["empty"]),
]


@pytest.mark.parametrize("argument,error,words", IMAGE_REFUSALS)
def test_every_call_refuses_an_array_it_cannot_read_in_place(argument: object, error: type, words: list[str]) -> None:
    good = texture(64, 64, seed=7)
    calls = {
        "image": [
            lambda a: vb.focus(a),
            lambda a: vb.noise(a),
            lambda a: vb.pitch(a, (0, 0, 10, 10), (20, 20)),
        ],
        "search": [lambda a: vb.Matcher(a, good[:8, :8])],
        "template": [lambda a: vb.Matcher(good, a)],
        "array": [lambda a: vb.write_bmp("/nonexistent-folder/never.bmp", a)],
    }
    if hasattr(vb, "write_image"):
        calls["array"].append(lambda a: vb.write_image("/nonexistent-folder/never.png", a))
    for name, functions in calls.items():
        for call in functions:
            with pytest.raises(error) as raised:
                call(argument)
            message = str(raised.value)
            assert message.startswith(name + " "), message
            for word in words:
                assert word in message, message


RECT_REFUSALS = [
    ((-1, 0, 10, 10), ValueError, "outside the 64 x 48 image"),
    ((0, 0, 65, 10), ValueError, "outside the 64 x 48 image"),
    ((0, 40, 10, 49), ValueError, "outside the 64 x 48 image"),
    ((10, 0, 10, 10), ValueError, "empty or reversed"),
    ((20, 0, 10, 10), ValueError, "empty or reversed"),
    ((0, 0, 10), ValueError, "4 integers"),
    ((0, 0, 10, 10.5), TypeError, "integers"),
    ((0, 0, 2**40, 10), ValueError, "32-bit"),
    ("0,0,10,10", TypeError, "str"),
]


@pytest.mark.parametrize("rect,error,words", RECT_REFUSALS)
def test_rectangles_outside_or_malformed_are_refused(rect: object, error: type, words: str) -> None:
    image = texture(48, 64, seed=8)
    calls = {
        "rect": [lambda r: vb.noise(image, rect=r), lambda r: vb.pitch(image, r, (20, 20))],
        "search_rect": [lambda r: vb.Matcher(image, image[:8, :8].copy(), search_rect=r)],
        "template_rect": [lambda r: vb.Matcher(image, image.copy(), template_rect=r)],
    }
    for name, functions in calls.items():
        for call in functions:
            with pytest.raises(error) as raised:
                call(rect)
            assert name in str(raised.value) and words in str(raised.value), str(raised.value)


def test_numpy_integers_are_accepted_as_coordinates() -> None:
    image = texture(48, 64, seed=9)
    rect = tuple(numpy.array([4, 4, 60, 44], dtype=numpy.int32))
    assert vb.noise(image, rect=rect).total == vb.noise(image, rect=(4, 4, 60, 44)).total


def write_png16(path: Path, pixels: numpy.ndarray) -> None:
    from PIL import Image

    Image.fromarray(pixels.astype(numpy.uint16)).save(path)


ARRAY_KINDS = [
    # (what the array is, window given to the calls) -> the uint8 image the calls must see
    ("uint16, no window", None),
    ("uint16, window", (9000, 41000)),
    ("uint16 slice, window", (9000, 41000)),
    ("uint16 Fortran order, window", (300, 65000)),
]


@pytest.mark.skipif("png" not in os.environ.get("VELTO_PY_CODECS", ""), reason="needs read_image with PNG")
@pytest.mark.parametrize("kind,window", ARRAY_KINDS)
def test_uint16_arrays_are_seen_as_read_image_sees_their_file(tmp_path: Path, kind: str, window: object) -> None:
    # The 16-bit window is the file readers' own: an array and a 16-bit PNG
    # of the same values give the same answer from every call that takes one.
    rng = numpy.random.default_rng(11)
    wide = (texture(96, 128, seed=8).astype(numpy.uint32) * 257 + rng.integers(0, 257, (96, 128))).astype(numpy.uint16)
    wide[5:9, 5:9] = [[0, 1, 9000, 9001], [40999, 41000, 65535, 65534], [300, 301, 64999, 65000], [25000, 1, 2, 3]]
    given = wide
    if "slice" in kind:
        parent = numpy.zeros((100, 140), numpy.uint16)
        parent[2:98, 6:134] = wide
        given = parent[2:98, 6:134]
    if "Fortran" in kind:
        given = numpy.asfortranarray(wide)
    write_png16(tmp_path / "wide.png", wide)
    seen = vb.read_image(tmp_path / "wide.png", window=window)
    assert seen.dtype == numpy.uint8 and len(numpy.unique(seen)) > 100

    assert vb.focus(given, window=window) == vb.focus(seen)
    assert vb.noise(given, rect=(3, 4, 120, 90), window=window).counts.tolist() == vb.noise(seen, rect=(3, 4, 120, 90)).counts.tolist()
    assert vb.pitch(given, nominal=(20, 20), window=(30, 30), window16=window) == vb.pitch(seen, nominal=(20, 20), window=(30, 30))
    template = wide[40:72, 50:82].copy()
    from_array = vb.Matcher(given, template, window=window).find(count=3, min_score=-1.0, subpixel=False)
    from_file = vb.Matcher(seen, seen[40:72, 50:82].copy()).find(count=3, min_score=-1.0, subpixel=False)
    assert from_array == from_file and (from_array[0].x, from_array[0].y) == (50.0, 40.0)
    assert vb.Matcher(given, template, window=window).window == (window or (0, 65535))


def test_uint16_arrays_are_refused_where_no_window_applies() -> None:
    wide = numpy.zeros((8, 8), numpy.uint16)
    with pytest.raises(TypeError, match="window"):
        vb.write_bmp("/nonexistent-folder/never.bmp", wide)
    with pytest.raises(ValueError, match="not a 16-bit range"):
        vb.focus(wide, window=(500, 500))


def test_an_unpickled_array_is_read_like_the_original() -> None:
    # Its dtype is an equal, not the same, object.
    import pickle

    image = texture(30, 40, seed=9)
    again = pickle.loads(pickle.dumps(image))
    assert vb.focus(again) == vb.focus(image)
    assert vb.focus(pickle.loads(pickle.dumps(image.astype(numpy.uint16))), window=(0, 255)) == vb.focus(image)
