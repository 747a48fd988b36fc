"""batch: one function over many image files on a pool of threads."""

import concurrent.futures
import os
import typing

import numpy
import numpy.typing

from . import _core

_Result = typing.TypeVar("_Result")
_Image = numpy.typing.NDArray[numpy.uint8]
_Path = typing.Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


_Fn = typing.Callable[[_Image], _Result]
_Window = typing.Optional[typing.Tuple[int, int]]


@typing.overload
def batch(files: typing.Iterable[_Path], fn: _Fn[_Result], *, workers: typing.Optional[int] = None,
          window: _Window = None, errors: typing.Literal["raise"] = "raise") -> typing.List[_Result]: ...


@typing.overload
def batch(files: typing.Iterable[_Path], fn: _Fn[_Result], *, workers: typing.Optional[int] = None,
          window: _Window = None,
          errors: typing.Literal["return"]) -> typing.List[typing.Union[_Result, Exception]]: ...


def batch(files: typing.Iterable[_Path], fn: _Fn[_Result], *, workers: typing.Optional[int] = None,
          window: _Window = None,
          errors: typing.Literal["raise", "return"] = "raise") -> typing.Sequence[typing.Union[_Result, Exception]]:
    """fn(image) for the image of every file, on a pool of threads; the results in the order of the files.

    Each file is read with read_image (read_bmp when the package is built
    without VeltoBuffer::io), 16-bit files through window = (low, high), and
    handed to fn in the thread that read it. Reading and the package's calls
    release the GIL, so `workers` threads (default: the machine's processors)
    work in parallel.

    errors="raise" raises the first failure in file order once every file is
    done (OSError or ValueError from reading, or whatever fn raised);
    errors="return" puts each failure, as the exception object, in its file's
    place among the results.
    """
    if errors not in ("raise", "return"):
        raise ValueError(f'errors must be "raise" or "return", got {errors!r}')
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive integer or None, got {workers!r}")
    names = list(files)
    read = getattr(_core, "read_image", None)

    def one(name: _Path) -> typing.Tuple[bool, typing.Any]:
        try:
            image = read(name, window) if read is not None else _core.read_bmp(name)
            return True, fn(image)
        except Exception as error:  # handed back to the caller below
            return False, error

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers or os.cpu_count() or 1) as pool:
        outcomes = list(pool.map(one, names))
    if errors == "raise":
        for done, value in outcomes:
            if not done:
                raise value
    return [value for _, value in outcomes]
