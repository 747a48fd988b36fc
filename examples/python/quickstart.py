"""A tour of the veltobuffer package on a generated board: every call once.

Run from the source tree after a build:
    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/quickstart.py
"""

import tempfile
from pathlib import Path

import numpy
import numpy.typing

import veltobuffer as vb


def make_board() -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8]]:
    """A 480 x 640 board: smooth texture, three fiducials, a pad array and a flat patch, with noise."""
    rng = numpy.random.default_rng(7)
    y, x = numpy.mgrid[0:480, 0:640].astype(numpy.float64)
    board = 120 + 30 * numpy.sin(x / 9.0 + numpy.cos(y / 23.0)) + 20 * numpy.cos(y / 7.0 + x * y / 5000.0)
    pads = 40 + 160 * numpy.exp(-(((x % 42.6) - 21.3) ** 2 + ((y % 38.3) - 19.15) ** 2) / 60.0)
    board[24:304, 24:344] = pads[24:304, 24:344]
    board[330:456, 24:344] = 128
    v, u = numpy.mgrid[0:48, 0:48] - 23.5
    mark = numpy.where(numpy.hypot(u, v) < 18, 220.0, 90.0)
    mark[(abs(u) < 3) | (abs(v) < 3)] = 30
    for left, top in ((400, 60), (520, 200), (430, 380)):
        board[top : top + 48, left : left + 48] = mark
    board += rng.normal(0, 2.0, board.shape)
    return numpy.clip(numpy.rint(board), 0, 255).astype(numpy.uint8), mark.astype(numpy.uint8)


def main() -> None:
    board, mark = make_board()
    with tempfile.TemporaryDirectory() as folder:
        vb.write_bmp(Path(folder) / "board.bmp", board)
        image = vb.read_bmp(Path(folder) / "board.bmp")
        vb.write_image(Path(folder) / "board.png", board)  # gray PNG or BMP by the name
        # PNG, TIFF or BMP, colour as BT.601 luma; the window maps 16-bit samples, 8-bit ones stay as stored.
        png = vb.read_image(Path(folder) / "board.png", window=(0, 65535))
        # One function over many files on a pool of threads, the results in file order.
        focus_of_files = vb.batch([Path(folder) / "board.bmp", Path(folder) / "board.png"], vb.focus, workers=2)
    print(f"board {image.shape[1]} x {image.shape[0]}, same pixels after BMP: {numpy.array_equal(image, board)},"
          f" after PNG: {numpy.array_equal(png, board)}")

    right = image[:, 352:]  # a slice: searched in place, no copy
    matcher = vb.Matcher(right, mark, template_rect=(0, 0, 48, 48))
    print(f"matcher reads the board itself: {numpy.shares_memory(matcher.search, image)},"
          f" search rect {matcher.search_rect}, template rect {matcher.template_rect},"
          f" template {matcher.template.shape}")
    for match in matcher.find(count=5, min_score=0.8):
        print(f"  fiducial at ({match.x + 352:.2f}, {match.y:.2f}), score {match.score:.3f}")
    x, y, score, angle = max(matcher.find(count=5, min_score=0.8))  # a Match unpacks; max is the best score
    print(f"  best of them at ({x + 352:.2f}, {y:.2f}), angle {angle}")
    best = matcher.match_single(level=2, min_score=0.5)
    if best is not None:
        print(f"  single best at ({best.x + 352:.2f}, {best.y:.2f}), offset ({best.dx:.2f}, {best.dy:.2f})")

    # Without nominal, the period is estimated from the pads themselves.
    period = vb.pitch(image, (24, 24, 344, 304))
    print(f"pitch x {period.x:.2f} px, y {period.y:.2f} px" if period.x and period.y else "pitch not found")

    table = vb.noise(image, rect=(24, 330, 344, 456), shift=1.0, axis="x", edge=False)
    threshold = table.recommend_threshold_tail_share(0.01)
    print(f"noise threshold {threshold}: {table.above} of {table.total} values above,"
          f" scan {table.scan_width} x {table.scan_height}, busiest level {int(table.counts.argmax())}")
    others = [table.recommend_threshold(100), table.recommend_threshold_accumulative(100),
              table.recommend_threshold_level_share(0.01), table.recommend_threshold_first_rare(0.01)]
    print(f"  other rules: {others}, last threshold {table.threshold}, target {table.target}")

    model = vb.Model(mark, angle=(-30, 60))  # made once; searched turned -30 ... 30 degrees, by any thread
    turned = model.find(image, count=3, min_score=0.8)
    print(f"model {model!r}: {len(turned)} found, angles {sorted(round(m.angle, 1) + 0.0 for m in turned)}")

    print(f"focus of the files, by batch: {focus_of_files}")
    blurred = ((image[:, 1:].astype(numpy.uint16) + image[:, :-1]) // 2).astype(numpy.uint8)
    print(f"focus {vb.focus(image)}, blurred along the rows {vb.focus(blurred)}")


if __name__ == "__main__":
    main()
