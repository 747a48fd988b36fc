#!/usr/bin/python3
"""Writes scikit-image's sample photographs as 8-bit gray BMP files, the
photo set of find_bench's reliability study.

    sudo apt-get install python3-skimage python3-pil
    /usr/bin/python3 bench/photos_to_bmp.py /tmp/velto-photos
    build/bench/bench/find_bench --photos=/tmp/velto-photos

Only the photographs whose notes in skimage.data state no copyright
restriction (CC0 or public domain) are used; the files are made at run time
and never kept in the repository.
"""
import sys
from pathlib import Path

import numpy as np
from PIL import Image
from skimage import color, data

# name in skimage.data -> what it stands for in the study
PHOTOS = {
    "camera": "photograph (CC0)",
    "astronaut": "photograph (public domain)",
    "coins": "repeated similar objects (no known restrictions)",
    "brick": "repeated texture (CC0)",
    "grass": "natural texture (CC0)",
    "gravel": "natural texture (CC0)",
    "text": "text (public domain)",
    "cell": "microscope image (CC0)",
    "microaneurysms": "retina image (CC0)",
}


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name in PHOTOS:
        pixels = getattr(data, name)()
        if pixels.ndim == 3:
            pixels = color.rgb2gray(pixels[..., :3]) * 255.0
        pixels = np.clip(np.asarray(pixels, dtype=np.float64), 0, 255).astype(np.uint8)
        Image.fromarray(pixels, mode="L").save(out / f"{name}.bmp")
        print(f"{name}.bmp  {pixels.shape[1]} x {pixels.shape[0]}  {PHOTOS[name]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
