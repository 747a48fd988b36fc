# Type stubs of the veltobuffer._core extension module, with its docstrings
# (shortened) so that editors show them.
import os
from typing import Iterator, Literal, Sequence, SupportsFloat, SupportsIndex, Tuple, Union

import numpy
import numpy.typing

__version__: str

_Image = numpy.typing.NDArray[numpy.uint8]
_Image16 = Union[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint16]]
_Rect = Tuple[int, int, int, int]
_RectLike = Sequence[SupportsIndex]
_PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Method = Literal["zncc", "ncc", "ZNCC", "NCC"]
_Axis = Literal["x", "y", "X", "Y"]
_Level = Union[int, Literal["auto"]]
_Window = Tuple[int, int]

def read_bmp(path: _PathLike) -> _Image:
    """Load an 8-bit gray BMP file as a (height, width) uint8 array, top row first.

    Raises OSError when the file cannot be opened and ValueError naming the file
    when it is refused.
    """

def write_bmp(path: _PathLike, array: _Image) -> None:
    """Write a 2-D uint8 array as an 8-bit gray BMP file."""

def read_image(path: _PathLike, window: _Window | None = None) -> _Image:
    """Load a PNG, TIFF or BMP file as a (height, width) uint8 array, top row first.

    Colour becomes gray by the BT.601 luma; 16-bit samples map onto 0 ... 255
    through window = (low, high) (None: the full range), rounded half up.
    """

def write_image(path: _PathLike, array: _Image) -> None:
    """Write a 2-D uint8 array as a gray PNG when path ends in ".png", else as a gray BMP."""

class Match:
    """One match of a template: an immutable value.

    Unpacks as ``x, y, score, angle = match``; orders by score; ``_asdict()``
    gives every field.
    """

    __match_args__: Tuple[str, str, str, str]
    @property
    def x(self) -> float:
        """The template's left edge in search-image pixels."""
    @property
    def y(self) -> float:
        """The template's top edge in search-image pixels."""
    @property
    def dx(self) -> float:
        """x relative to the search rectangle's left edge."""
    @property
    def dy(self) -> float:
        """y relative to the search rectangle's top edge."""
    @property
    def score(self) -> float:
        """The correlation score, -1 ... 1 (0 ... 1 for "ncc")."""
    @property
    def angle(self) -> float:
        """Degrees the template was turned by (0.0 without turning)."""
    def __init__(self, x: float, y: float, dx: float, dy: float, score: float, angle: float = 0.0) -> None: ...
    def __iter__(self) -> Iterator[float]:
        """x, y, score and angle, in that order."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: SupportsIndex) -> float: ...
    def _asdict(self) -> dict[str, float]:
        """The fields x, y, dx, dy, score and angle as a new dict."""
    def __eq__(self, other: object) -> bool: ...
    def __lt__(self, other: Match) -> bool: ...
    def __le__(self, other: Match) -> bool: ...
    def __gt__(self, other: Match) -> bool: ...
    def __ge__(self, other: Match) -> bool: ...
    def __hash__(self) -> int: ...

class Matcher:
    """Finds a template inside a search image.

    uint8 arrays are read in place, uint16 ones through window = (low, high).
    Every search reads the arrays as they are when it starts. The GIL is
    released while searching.
    """

    def __init__(
        self,
        search: _Image16,
        template: _Image16,
        search_rect: _RectLike | None = None,
        template_rect: _RectLike | None = None,
        window: _Window | None = None,
    ) -> None: ...
    def find(
        self,
        count: int = 1,
        min_score: float = 0.5,
        level: _Level = "auto",
        method: _Method = "zncc",
        max_overlap: float = 0.5,
        subpixel: bool = True,
    ) -> list[Match]:
        """Every placement of the template scoring at least min_score, best first, at most count.

        level is "auto" or 0 ... 4; a match overlapping a better one by more
        than max_overlap of the template's area is left out. An empty list
        when nothing scores min_score.
        """
    def match_single(
        self,
        level: int = 2,
        min_score: float | None = None,
        method: _Method = "zncc",
        subpixel: bool = True,
        *,
        threshold: float | None = None,
    ) -> Match | None:
        """The single best placement by one coarse-to-fine search, or None below min_score (default 0.3).

        This search rounds the rectangles' widths and heights down to
        multiples of 4; find() uses them as given. threshold is the
        deprecated old name of min_score.
        """
    @property
    def search_rect(self) -> _Rect:
        """The search rectangle (left, top, right, bottom), as given."""
    @property
    def template_rect(self) -> _Rect:
        """The template rectangle (left, top, right, bottom), as given."""
    @property
    def window(self) -> _Window:
        """The (low, high) range through which uint16 arrays are read."""
    @property
    def search(self) -> _Image16:
        """The search image, the array given."""
    @property
    def template(self) -> _Image16:
        """The template image, the array given."""

class Model:
    """A template made into a search model once (turned copies, a mask of the part), searched in many images.

    angle = (start, extent) in degrees, counter-clockwise as displayed; (0, 0)
    searches without turning. step: the angle step, None for automatic. The
    model copies its template and mask; any number of threads may search one
    model at once (the GIL is released); it pickles.
    """

    def __init__(
        self,
        template: _Image16,
        mask: numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.bool_] | None = None,
        angle: Tuple[float, float] = (0, 0),
        step: float | None = None,
        window: _Window | None = None,
    ) -> None: ...
    def find(
        self,
        image: _Image16,
        rect: _RectLike | None = None,
        count: int = 1,
        min_score: float = 0.5,
        max_overlap: float = 0.5,
        level: _Level = "auto",
        method: _Method = "zncc",
        subpixel: bool = True,
    ) -> list[Match]:
        """Every pose of the part in rect (None: the whole image) scoring at least min_score, best fit first.

        A turned model ranks its matches by how well the fitted pose fits, so
        a later match's score may be above an earlier one's. Each Match carries the part's angle; x, y are the template's top-left
        corner were it centred, unturned, on the part's centre.
        """
    @property
    def template(self) -> _Image:
        """The model's copy of the template (read-only)."""
    @property
    def mask(self) -> _Image | None:
        """The model's copy of the mask (read-only), or None."""
    @property
    def angle(self) -> Tuple[float, float]:
        """(start, extent) in degrees."""
    @property
    def step(self) -> float:
        """The angle step searched at full resolution, in degrees."""
    @property
    def window(self) -> _Window:
        """The (low, high) range through which uint16 arrays are read."""

class Pitch:
    """The result of pitch(): x and y in pixels, None for a direction not found."""

    @property
    def x(self) -> float | None: ...
    @property
    def y(self) -> float | None: ...
    def __init__(self, x: float | None, y: float | None) -> None: ...
    def __eq__(self, other: object) -> bool: ...

def pitch(
    image: _Image16,
    rect: _RectLike | None = None,
    nominal: Tuple[SupportsFloat, SupportsFloat] | None = None,
    window: Tuple[int, int] = (100, 100),
    range: Tuple[int, int] = (4, 4),
    window16: _Window | None = None,
) -> Pitch:
    """The horizontal and vertical period of a repeating pattern inside rect (None: the whole image).

    The window (width, height) is compared with copies of itself shifted by
    nominal - range ... nominal + range - 1; nominal None estimates it from
    the autocorrelation of the difference line. uint16 images go through
    window16 = (low, high).
    """

class Noise:
    """The distribution of difference magnitudes made by noise()."""

    @property
    def counts(self) -> numpy.typing.NDArray[numpy.int64]:
        """The 256 counts, a new int64 array on every read."""
    @property
    def total(self) -> int:
        """Values counted."""
    @property
    def scan_width(self) -> int:
        """Columns the scan covered."""
    @property
    def scan_height(self) -> int:
        """Rows the scan covered."""
    @property
    def threshold(self) -> int | None:
        """The last recommended threshold, None before the first recommendation."""
    @property
    def above(self) -> int:
        """Values above the last recommended threshold."""
    @property
    def target(self) -> int:
        """The count target the last ratio rule derived."""
    def recommend_threshold(self, target: int) -> int:
        """The highest level whose own count is at least target; 0 when none is."""
    def recommend_threshold_accumulative(self, target: int) -> int:
        """The highest level such that the values at it and above number at least target; 0 when none."""
    def recommend_threshold_level_share(self, ratio: float) -> int:
        """The highest level whose own count is at least total * ratio (at least 1); 0 when none is."""
    def recommend_threshold_first_rare(self, ratio: float) -> int:
        """The lowest level whose own count is at most total * ratio (at least 1); 0 when none is."""
    def recommend_threshold_tail_share(self, ratio: float) -> int:
        """The highest level such that the values at it and above number at least total * ratio; 0 when none."""
    def recommend_threshold1(self, ratio: float) -> int:
        """Deprecated name of recommend_threshold_level_share."""
    def recommend_threshold2(self, ratio: float) -> int:
        """Deprecated name of recommend_threshold_first_rare."""
    def recommend_threshold3(self, ratio: float) -> int:
        """Deprecated name of recommend_threshold_tail_share."""

def noise(
    image: _Image16,
    rect: _RectLike | None = None,
    shift: float = 1.0,
    axis: _Axis = "x",
    edge: bool = False,
    window: _Window | None = None,
) -> Noise:
    """Counts the differences between the image (inside rect) and its copy shifted by shift pixels.

    axis "x" shifts along the rows, "y" down the columns; uint16 images go
    through window = (low, high).
    """

def focus(image: _Image16, window: _Window | None = None) -> int:
    """The focus value: the sum of squared right and down neighbour differences divided by the width."""
