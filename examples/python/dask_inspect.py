"""Inspects every frame of a folder on a Dask cluster: finds the fiducial and measures the focus.

    dask_inspect.py FOLDER TEMPLATE.bmp [--scheduler tcp://HOST:8786 | --workers N]
                    [--search-rect L,T,R,B] [--min-score S] [--json]

Without --scheduler a LocalCluster of N worker processes (default 2) is started
on this machine, over loopback; with it, the same code runs on that cluster.
The client sends each worker the template once (it is small) and the frames'
file names, never the frames' pixels: each worker reads its frames itself,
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


def inspect_frame(path: str, template: numpy.typing.NDArray[numpy.uint8], min_score: float,
                  search_rect: Optional[Rect]) -> dict[str, Any]:
    """The inspection of one frame, run where the frame is read: its best match and focus value.

    Errors are results too: a frame that cannot be read gives {"file", "error"}.
    """
    try:
        frame = vb.read_bmp(path)
        matches = vb.Matcher(frame, template, search_rect=search_rect).find(count=1, min_score=min_score)
        focus = vb.focus(frame)
    except (OSError, ValueError) as error:
        return {"file": path, "error": str(error)}
    result: dict[str, Any] = {"file": path, "found": bool(matches), "focus": focus}
    if matches:
        result.update(x=matches[0].x, y=matches[0].y, score=matches[0].score)
    return result


def inspect_folder(client: Any, frames: list[str], template: numpy.typing.NDArray[numpy.uint8], min_score: float,
                   search_rect: Optional[Rect]) -> list[dict[str, Any]]:
    """Runs inspect_frame on the cluster behind `client` for every file name, in the order given."""
    shared_template = client.scatter(template, broadcast=True)
    futures = client.map(inspect_frame, frames, template=shared_template, min_score=min_score,
                         search_rect=search_rect, pure=False)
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


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Find the fiducial and measure the focus of every frame on Dask.")
    parser.add_argument("folder", type=Path, help="folder of 8-bit BMP frames")
    parser.add_argument("template", type=Path, help="the fiducial as an 8-bit BMP file")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786")
    where.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster (default 2)")
    parser.add_argument("--search-rect", type=parse_rect, default=None, help="L,T,R,B inside every frame")
    parser.add_argument("--min-score", type=float, default=0.5, help="lowest score of a match (default 0.5)")
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    args = parser.parse_args(argv)

    try:
        template = vb.read_bmp(args.template)
    except (OSError, ValueError) as error:
        print(f"dask_inspect: {error}", file=sys.stderr)
        return 2
    frames = sorted(str(path) for path in args.folder.glob("*.bmp") if path.resolve() != args.template.resolve())
    if not frames:
        print(f"dask_inspect: no .bmp frames in {str(args.folder)!r}", file=sys.stderr)
        return 2

    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None, silence_logs=logging.ERROR)
        client = Client(cluster)
    try:
        results = inspect_folder(client, frames, template, args.min_score, args.search_rect)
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
                print(f"{result['file']}: fiducial at ({result['x']:.2f}, {result['y']:.2f}) score "
                      f"{result['score']:.3f}, focus {result['focus']}")
            else:
                print(f"{result['file']}: no fiducial scoring {args.min_score}, focus {result['focus']}")
    errors = sum("error" in result for result in results)
    missing = sum(not result.get("found", True) for result in results)
    print(f"{len(results)} frames: {len(results) - errors - missing} with the fiducial, {missing} without, "
          f"{errors} unreadable", file=sys.stderr)
    return 2 if errors else 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
