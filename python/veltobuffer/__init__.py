"""VeltoBuffer on numpy arrays: image files, template matching, pitch, noise and focus.

``read_bmp`` and ``write_bmp`` take 8-bit gray BMP files; ``read_image`` and
``write_image``, there when the package is built with VeltoBuffer::io, read
PNG, TIFF and colour BMP files as gray and write gray PNG or BMP files.

Images are 2-D ``numpy.uint8`` arrays of shape (height, width). Any such array
whose columns are adjacent (column stride 1), C-contiguous or a slice of a
larger array, is read in place without a copy; anything else raises TypeError
saying what to pass. Rectangles are (left, top, right, bottom) tuples, right
and bottom exclusive.

Errors: bad arguments raise TypeError or ValueError, files that cannot be read
or written OSError or ValueError naming the file, a failed allocation
MemoryError. Results that may be absent are None: ``Matcher.match_single``
below its threshold, a direction of ``pitch`` that was not found,
``Noise.threshold`` before a recommendation. ``Matcher.find`` returns an
empty list when nothing scores ``min_score``.

The GIL is released while files are read and written and while searches and
scans run, so threads with a Matcher each work in parallel; ``batch`` runs a
function over many files that way.
"""

from ._batch import batch

from ._core import Match, Matcher, Model, Noise, Pitch, __version__, focus, noise, pitch, read_bmp, write_bmp

__all__ = [
    "batch",
    "Match",
    "Matcher",
    "Model",
    "Noise",
    "Pitch",
    "__version__",
    "focus",
    "noise",
    "pitch",
    "read_bmp",
    "write_bmp",
]

try:
    from ._core import read_image, write_image
except ImportError:  # built without VeltoBuffer::io
    pass
else:
    __all__ += ["read_image", "write_image"]

