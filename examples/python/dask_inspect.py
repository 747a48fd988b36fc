"""Inspects every frame of a folder on a Dask cluster: finds the fiducial and measures the focus.

    dask_inspect.py FOLDER TEMPLATE [--scheduler tcp://HOST:8786 | --workers N] [--pattern GLOB]
                    [--search-rect L,T,R,B] [--min-score S] [--window LOW,HIGH]
                    [--angle START,EXTENT] [--mask MASK] [--json]

Frames and template are BMP, PNG or TIFF files of any kind read_image reads
(colour as gray, 16-bit samples through --window); the frames are the files of
FOLDER matching --pattern (default: every .bmp, .png, .tif and .tiff file, in
any case), the template excepted.

Without --scheduler a LocalCluster of N worker processes (default 2) is started
on this machine, over loopback, without its dashboard (its web server listens
on a free port, so a busy 8787 gives no warning); with it, the same code runs
on that cluster.
The template is made into a veltobuffer.Model once (turned over --angle, with
--mask's nonzero pixels as the part); the client sends each worker that model
once (it pickles) and the frames' file names, never the frames' pixels: each worker reads its frames itself,
so the folder must be visible to the workers under the same name (a shared
file system on a real cluster) and veltobuffer must be importable there.

One line per frame in name order, then a summary; --json prints the results as
a JSON list instead. Exit code: 0 when the fiducial was found in every frame,
1 when some frame lacks it, 2 when a frame could not be read (or bad arguments).
"""

import argparse
import json
import logging
import sys
from pathlib import Path
from typing import Any, Optional

import numpy
import numpy.typing

import veltobuffer as vb

Rect = tuple[int, int, int, int]
Window = tuple[int, int]
FRAME_SUFFIXES = (".bmp", ".png", ".tif", ".tiff")


def read_frame(path: Any, window: Optional[Window] = None) -> numpy.typing.NDArray[numpy.uint8]:
    """Any BMP, PNG or TIFF file as gray (read_bmp when the package has no read_image)."""
    if hasattr(vb, "read_image"):
        return vb.read_image(path, window=window)
    return vb.read_bmp(path)


def inspect_frame(path: str, model: vb.Model, min_score: float, search_rect: Optional[Rect],
                  window: Optional[Window] = None) -> dict[str, Any]:
    """The inspection of one frame, run where the frame is read: its best match and focus value.

    Errors are results too: a frame that cannot be read gives {"file", "error"}.
    """
    try:
        frame = read_frame(path, window)
        matches = model.find(frame, rect=search_rect, count=1, min_score=min_score)
        focus = vb.focus(frame)
    except (OSError, ValueError) as error:
        return {"file": path, "error": str(error)}
    result: dict[str, Any] = {"file": path, "found": bool(matches), "focus": focus}
    if matches:
        x, y, score, angle = matches[0]
        result.update(x=x, y=y, score=score, angle=angle)
    return result


def inspect_folder(client: Any, frames: list[str], model: vb.Model, min_score: float,
                   search_rect: Optional[Rect], window: Optional[Window] = None) -> list[dict[str, Any]]:
    """Runs inspect_frame on the cluster behind `client` for every file name, in the order given."""
    shared_model = client.scatter(model, broadcast=True)
    futures = client.map(inspect_frame, frames, model=shared_model, min_score=min_score,
                         search_rect=search_rect, window=window, pure=False)
    return list(client.gather(futures))


def parse_rect(text: str) -> Rect:
    parts = text.split(",")
    if len(parts) != 4:
        raise argparse.ArgumentTypeError(f"expected L,T,R,B, got {text!r}")
    try:
        left, top, right, bottom = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected four integers, got {text!r}") from None
    return left, top, right, bottom


def parse_window(text: str) -> Window:
    parts = text.split(",")
    try:
        low, high = (int(part) for part in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LOW,HIGH, two integers, got {text!r}") from None
    return low, high


def parse_angle(text: str) -> tuple[float, float]:
    try:
        start, extent = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START,EXTENT in degrees, got {text!r}") from None
    return start, extent


def frame_files(folder: Path, pattern: Optional[str], template: Path) -> list[str]:
    """The frames of folder, in name order: the files matching pattern, or with an image suffix."""
    if pattern is not None:
        candidates = folder.glob(pattern)
    else:
        candidates = (path for path in folder.iterdir() if path.suffix.lower() in FRAME_SUFFIXES)
    return sorted(str(path) for path in candidates if path.is_file() and path.resolve() != template.resolve())


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Find the fiducial and measure the focus of every frame on Dask.")
    parser.add_argument("folder", type=Path, help="folder of BMP, PNG or TIFF frames")
    parser.add_argument("template", type=Path, help="the fiducial as a BMP, PNG or TIFF file")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster (default 2)")
    parser.add_argument("--pattern", default=None,
                        help="glob of the frames inside FOLDER (default: *.bmp, *.png, *.tif, *.tiff in any case)")
    parser.add_argument("--window", type=parse_window, default=None,
                        help="LOW,HIGH: the 16-bit values mapped onto 0 ... 255 (default the full range)")
    parser.add_argument("--search-rect", type=parse_rect, default=None, help="L,T,R,B inside every frame")
    parser.add_argument("--min-score", type=float, default=0.5, help="lowest score of a match (default 0.5)")
    parser.add_argument("--angle", type=parse_angle, default=(0.0, 0.0),
                        help="START,EXTENT: the angles in degrees the fiducial is searched at (default 0,0: no turning)")
    parser.add_argument("--mask", type=Path, default=None, help="image of the template's size, nonzero = part")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args(argv)

    try:
        template = read_frame(args.template, args.window)
        mask = read_frame(args.mask) if args.mask is not None else None
        model = vb.Model(template, mask=mask, angle=args.angle)
        frames = frame_files(args.folder, args.pattern, args.template)
    except (OSError, ValueError) as error:
        print(f"dask_inspect: {error}", file=sys.stderr)
        return 2
    if not frames:
        what = repr(args.pattern) if args.pattern is not None else "image"
        print(f"dask_inspect: no {what} frames in {str(args.folder)!r}", file=sys.stderr)
        return 2

    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        # dashboard_address=None alone leaves the scheduler's web server on
        # 8787 (a warning when that port is taken): it listens on a free port
        # instead, and the dashboard itself is switched off.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=":0", scheduler_kwargs={"dashboard": False},
                               silence_logs=logging.ERROR)
        client = Client(cluster)
    try:
        results = inspect_folder(client, frames, model, args.min_score, args.search_rect, args.window)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    if args.json:
        print(json.dumps(results, indent=1))
    else:
        for result in results:
            if "error" in result:
                print(f"{result['file']}: error: {result['error']}")
            elif result["found"]:
                print(f"{result['file']}: fiducial at ({result['x']:.2f}, {result['y']:.2f}) angle "
                      f"{result['angle']:.2f} score {result['score']:.3f}, focus {result['focus']}")
            else:
                print(f"{result['file']}: no fiducial scoring {args.min_score}, focus {result['focus']}")
    errors = sum("error" in result for result in results)
    missing = sum(not result.get("found", True) for result in results)
    print(f"{len(results)} frames: {len(results) - errors - missing} with the fiducial, {missing} without, "
          f"{errors} unreadable", file=sys.stderr)
    return 2 if errors else 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
