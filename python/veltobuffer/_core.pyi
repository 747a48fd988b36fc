# Type stubs of the veltobuffer._core extension module.
import os
from typing import Literal, Sequence, SupportsFloat, SupportsIndex, Tuple, Union

import numpy
import numpy.typing

__version__: str

Image = numpy.typing.NDArray[numpy.uint8]
Rect = Tuple[int, int, int, int]
RectLike = Sequence[SupportsIndex]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Method = Literal["zncc", "ncc"]

def read_bmp(path: PathLike) -> Image: ...
def write_bmp(path: PathLike, array: Image) -> None: ...

class Match:
    x: float
    y: float
    dx: float
    dy: float
    score: float
    def __init__(self, x: float, y: float, dx: float, dy: float, score: float) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Matcher:
    def __init__(
        self,
        search: Image,
        template: Image,
        search_rect: RectLike | None = None,
        template_rect: RectLike | None = None,
    ) -> None: ...
    def find(
        self,
        count: int = 1,
        min_score: float = 0.5,
        level: Literal["auto", 0, 1, 2, 3, 4] = "auto",
        method: Method = "zncc",
        max_overlap: float = 0.5,
        subpixel: bool = True,
    ) -> list[Match]: ...
    def match_single(
        self,
        level: int = 2,
        threshold: float = 0.3,
        method: Method = "zncc",
        subpixel: bool = True,
    ) -> Match | None: ...
    @property
    def search_rect(self) -> Rect: ...
    @property
    def template_rect(self) -> Rect: ...
    @property
    def search(self) -> Image: ...
    @property
    def template(self) -> Image: ...

class Pitch:
    x: float | None
    y: float | None
    def __init__(self, x: float | None, y: float | None) -> None: ...
    def __eq__(self, other: object) -> bool: ...

def pitch(
    image: Image,
    rect: RectLike,
    nominal: Tuple[SupportsFloat, SupportsFloat],
    window: Tuple[int, int] = (100, 100),
    range: Tuple[int, int] = (4, 4),
) -> Pitch: ...

class Noise:
    @property
    def counts(self) -> numpy.typing.NDArray[numpy.int64]: ...
    @property
    def total(self) -> int: ...
    @property
    def scan_width(self) -> int: ...
    @property
    def scan_height(self) -> int: ...
    @property
    def threshold(self) -> int | None: ...
    @property
    def above(self) -> int: ...
    @property
    def target(self) -> int: ...
    def recommend_threshold(self, target: int) -> int: ...
    def recommend_threshold_accumulative(self, target: int) -> int: ...
    def recommend_threshold1(self, ratio: float) -> int: ...
    def recommend_threshold2(self, ratio: float) -> int: ...
    def recommend_threshold3(self, ratio: float) -> int: ...

def noise(
    image: Image,
    rect: RectLike | None = None,
    shift: float = 1.0,
    axis: Literal["x", "y"] = "x",
    edge: bool = False,
) -> Noise: ...
def focus(image: Image) -> int: ...
