// Shared pieces of the veltobuffer Python module: numpy arrays read in place
// as library views, rectangles and small argument checks, and the functions
// that add each family of calls to the module.
#ifndef VELTOBUFFER_PYTHON_BINDING_H
#define VELTOBUFFER_PYTHON_BINDING_H

#include <veltobuffer/imagefile.h>
#include <veltobuffer/inspectionbuffer.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace veltopy {

namespace py = pybind11;

// A library view on pixels laid out with any row stride: the rows of a numpy
// array (row width = the array's row stride), which the view never owns.
class StridedView : public CVeltoBuffer {
public:
    StridedView() = default;
    StridedView(unsigned char* data, int width, int height, int rowWidth) {
        m_Data = data;
        m_Width = width;
        m_Height = height;
        m_DataWidth = rowWidth;
    }
    // The view of rect (inside this view): same row width, first pixel at
    // the rectangle's top-left corner.
    StridedView Sub(const CRect& rect) const {
        return StridedView(GetDataAddress(rect.left, rect.top), rect.Width(), rect.Height(), m_DataWidth);
    }
};

// A numpy array accepted as an image, and the view that reads it: in place
// for uint8, a converted copy for uint16. Holding `array` (the array given)
// and `pixels` (what the view reads) keeps the pixels alive.
struct Image {
    py::array array;
    py::array pixels;
    StridedView view;
};

// The range of 16-bit values mapped onto 0 ... 255, as the file readers map
// 16-bit samples: v <= low gives 0, v >= high 255, values between them
// 255 (v - low) / (high - low) rounded half up.
struct Window {
    unsigned low = 0;
    unsigned high = 65535;
};

// (low, high) with 0 <= low < high <= 65535, or None for the full range;
// ValueError naming `name` otherwise.
Window WindowArgument(const py::handle& object, const char* name = "window");

// Checks that `object` is a non-empty 2-D numpy array of uint8 whose columns
// are adjacent (column stride 1, row stride at least the width) and returns
// the view on its pixels, without copying. With a window, a 2-D uint16 array
// (any strides) is accepted too and read through it into a new uint8 copy.
// TypeError, naming the argument and what to pass, for anything that cannot
// be read; ValueError for an empty array or one beyond the library's 32-bit
// addressing.
Image ImageArgument(const py::handle& object, const char* name, const Window* window = nullptr);

// Whether a dtype is bool's (numpy's equivalence, not identity).
bool IsBoolDtype(const py::dtype& dtype);

// A search level: "auto" (-1) or 0 ... 4; ValueError otherwise, for any
// integer however large.
int LevelArgument(const py::handle& level);

// A rectangle given as (left, top, right, bottom), right and bottom
// exclusive; None means the whole width x height image. ValueError unless
// left < right, top < bottom and the rectangle lies inside the image.
CRect RectArgument(const py::handle& object, const char* name, int width, int height);

// (left, top, right, bottom) as a Python tuple.
py::tuple RectTuple(const CRect& rect);

// A pair of numbers (x, y); ValueError naming the argument otherwise. `what`
// is how the refusal describes the pair.
void PairArgument(const py::handle& object, const char* name, double& x, double& y);
void PairArgument(const py::handle& object, const char* name, int& x, int& y,
                  const char* what = "an (x, y) pair of integers");

// Raises ValueError when value is not a number (NaN).
void RequireNumber(double value, const char* name);

// The score method, in any case: "zncc" (correlation coefficient, the
// library's 5) or "ncc" (normalised cross-correlation, 3). ValueError
// otherwise.
int MethodArgument(const std::string& method);

// A scan axis, in any case: 'x' or 'y'. ValueError otherwise.
char AxisArgument(const std::string& axis);

// Emits a DeprecationWarning saying that `old` is now `replacement`, the
// first time only that `flag` is seen unset.
void WarnOnce(bool& flag, const char* old, const char* replacement);

// A file name from str, bytes or os.PathLike, as the bytes the OS sees.
std::string PathArgument(const py::handle& object);

// Raises the OSError (FileNotFoundError, PermissionError, ...) for errno
// `error` naming the file.
[[noreturn]] void RaiseOSError(int error, const std::string& path);

// What went wrong reading or writing a file, found without the GIL and
// raised with it by RaiseFileFailure.
struct FileFailure {
    int error = 0;       // an errno for OSError (ENOMEM for MemoryError), or 0
    std::string reason;  // the ValueError text after the quoted file name
};

// Raises `failure` for `path`: MemoryError for ENOMEM, the OSError of any
// other errno, else ValueError of the quoted file name and the reason.
[[noreturn]] void RaiseFileFailure(const FileFailure& failure, const std::string& path);

// A new (height, width) uint8 array holding the image's pixels, the top row
// first; the rows are copied without the GIL.
py::array_t<std::uint8_t> ArrayFromImage(const CVeltoBuffer& image);

// ValueError naming the argument when the image's 8-bit BMP file (headers,
// gray palette and rows padded to 4 bytes) would not fit the format's 32-bit
// sizes.
void RequireBmpSize(const CVeltoBuffer& image, const char* name);

void AddImageFiles(py::module_& module);
// read_image and write_image, when the module is built with VeltoBuffer::io.
void AddImageIO(py::module_& module);
void AddMatching(py::module_& module);
void AddAnalysis(py::module_& module);

}  // namespace veltopy

#endif  // VELTOBUFFER_PYTHON_BINDING_H
