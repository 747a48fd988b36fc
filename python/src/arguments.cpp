// Arguments of the Python calls: arrays read in place, rectangles, pairs,
// method names and file names, each refused with an exception that names it.
#include "binding.h"

// The one statement of the 16-bit window rule, shared with the file readers.
#include "imageio_detail.h"

#include <veltobuffer/veltomatch.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

namespace veltopy {

namespace {

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether dtype is T's, in the native byte order: numpy's equivalence, not
// identity, so that a dtype made again (by unpickling, say) is accepted.
template <typename T>
bool IsDtype(const py::dtype& dtype) {
    return py::detail::npy_api::get().PyArray_EquivTypes_(dtype.ptr(), py::dtype::of<T>().ptr());
}

std::string TypeName(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

std::string ShapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    // Matches how Python prints a tuple: a shape of one dimension reads (5,), two read (480, 640),
    // none reads ().
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// A Python integer (or anything with __index__, such as numpy's integers)
// that fits in an int.
int IntArgument(const py::handle& object, const char* name) {
    // Python's bool is a subclass of int and passes PyIndex_Check, so True has to be refused by
    // name or it would be read as 1. A float such as 3.0 has no __index__ and is refused here too,
    // not truncated.
    if (PyBool_Check(object.ptr()) || !PyIndex_Check(object.ptr()))
        throw py::type_error(std::string(name) + " must hold integers, got " + TypeName(object));
    // PyNumber_Index returns a new reference, so it is stolen rather than borrowed. It is null
    // when the object's own __index__ raised, and that exception is then passed on unchanged.
    const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(object.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    // For an integer beyond long long the call returns -1 and sets overflow without raising.
    // Without the test of overflow below, 2**70 would pass as the coordinate -1.
    const long long wide = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || wide < INT_MIN || wide > INT_MAX)
        throw py::value_error(std::string(name) + " holds " + std::string(py::str(static_cast<py::handle>(value))) +
                              ", beyond the 32-bit range of the library's coordinates");
    return static_cast<int>(wide);
}

// Turns a sequence of exactly count items into a tuple for the rectangle and pair readers; the
// types of the items are left to them. Strings and bytes are sequences as well, so without their
// exclusion "ab" would count as a pair and fail later with a less useful message.
py::tuple SequenceOf(const py::handle& object, const char* name, size_t count, const char* what) {
    if (!py::isinstance<py::sequence>(object) || py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object))
        throw py::type_error(std::string(name) + " must be " + what + ", got " + TypeName(object));
    // Taking the items into a tuple once means that the count checked here and the items read
    // later agree, even if the argument is a list that changes meanwhile.
    const py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(object));
    if (items.size() != count)
        throw py::value_error(std::string(name) + " must be " + what + ", got " + std::to_string(items.size()) +
                              " values");
    return items;
}

}  // namespace

namespace {

// A uint16 array (any strides, any layout) through the window into a new
// uint8 array of the same shape. The GIL is released while converting.
py::array WindowedCopy(const py::array& array, const Window& window) {
    // Needs a 2-D uint16 array, which ImageArgument has checked. Shape, strides and both data
    // pointers are fetched before the GIL is released, so that the loops touch plain memory only
    // and call nothing of Python.
    const py::ssize_t height = array.shape(0);
    const py::ssize_t width = array.shape(1);
    const py::ssize_t rowStride = array.strides(0);
    const py::ssize_t columnStride = array.strides(1);
    py::array_t<std::uint8_t> copy({height, width});
    const auto* in = static_cast<const unsigned char*>(array.data());
    unsigned char* out = copy.mutable_data();
    {
        py::gil_scoped_release release;
        for (py::ssize_t y = 0; y < height; ++y) {
            // The strides are signed byte counts and data() points at element (0, 0), so a
            // reversed array simply walks backwards: with a row stride of -1280, row 2 starts 2560
            // bytes before row 0.
            const unsigned char* row = in + y * rowStride;
            unsigned char* target = out + y * width;
            for (py::ssize_t x = 0; x < width; ++x) {
                std::uint16_t value;
                // Arbitrary strides can leave a sample on an odd address, where reading through a
                // uint16 pointer would be undefined; memcpy works at any alignment.
                std::memcpy(&value, row + x * columnStride, sizeof value);
                target[x] = velto::io_detail::Window16(value, window.low, window.high);
            }
        }
    }
    return std::move(copy);
}

}  // namespace

// None yields the default Window, the full range 0 ... 65535. Anything else goes through the
// integer overload of PairArgument, which brings its own refusals for wrong types, counts and
// 32-bit overflow.
Window WindowArgument(const py::handle& object, const char* name) {
    if (object.is_none()) return Window();
    int low = 0, high = 0;
    PairArgument(object, name, low, high, "a (low, high) pair of integers");
    // Checked while the values are still signed, since -1 converted to unsigned would become a
    // huge number. Equal ends are refused because the mapping divides by high - low.
    if (low < 0 || high > 65535 || low >= high)
        throw py::value_error(std::string(name) + " (" + std::to_string(low) + ", " + std::to_string(high) +
                              ") is not a 16-bit range: 0 <= low < high <= 65535 is needed");
    Window window;
    window.low = static_cast<unsigned>(low);
    window.high = static_cast<unsigned>(high);
    return window;
}

// The checks build on each other: type, then dtype, then dimensions, then size, and strides last.
// Shape and strides are read only once the array is known to be 2-D, and the divisions in the
// limit checks rely on neither side being zero.
Image ImageArgument(const py::handle& object, const char* name, const Window* window) {
    const std::string arg(name);
    if (!py::isinstance<py::array>(object))
        throw py::type_error(arg + " must be a 2-D numpy.ndarray of dtype uint8" + (window ? " or uint16" : "") +
                             ", got " + TypeName(object) + "; pass numpy.ascontiguousarray(" + arg +
                             ", dtype=numpy.uint8)");
    py::array array = py::reinterpret_borrow<py::array>(object);
    // A uint16 array counts as wide only when the caller passed a window. Without one it falls
    // into the refusal below, where the hint names the calls that do accept it.
    const bool wide = window != nullptr && IsDtype<std::uint16_t>(array.dtype());
    if (!wide && !IsDtype<std::uint8_t>(array.dtype())) {
        const char kind = array.dtype().kind();
        std::string hint;
        if (kind == 'f')
            hint = ": for values in 0 ... 1 (scikit-image's float images) convert with skimage.util.img_as_ubyte(" +
                   arg + "); for values already in 0 ... 255 with " + arg + ".astype(numpy.uint8)";
        else if (IsDtype<std::uint16_t>(array.dtype()))
            hint =
                ": 16-bit pixels are taken only by the calls with a window=(low, high) argument (matching, "
                "pitch, noise, focus); map them with read_image(path, window=...) or scale them to 0 ... 255";
        else
            hint = ": convert with " + arg + ".astype(numpy.uint8) once its values lie in 0 ... 255";
        throw py::type_error(arg + " has dtype " + std::string(py::str(array.dtype())) +
                             "; an 8-bit gray image of dtype uint8" + (window ? " (or uint16)" : "") + " is needed" +
                             hint);
    }
    if (array.ndim() != 2)
        throw py::type_error(arg + " has " + std::to_string(array.ndim()) + " dimensions (shape " + ShapeText(array) +
                             "); a 2-D (height, width) gray image is needed" +
                             (array.ndim() == 3
                                  ? ": read colour files as gray with veltobuffer.read_image(path), or convert an "
                                    "OpenCV BGR image with cv2.cvtColor(" +
                                        arg + ", cv2.COLOR_BGR2GRAY)"
                                  : std::string()));
    const py::ssize_t height = array.shape(0);
    const py::ssize_t width = array.shape(1);
    // Besides refusing arrays with nothing to read, this keeps the INT_MAX / width and INT_MAX /
    // height below from dividing by zero.
    if (height < 1 || width < 1)
        throw py::value_error(arg + " is empty (shape " + ShapeText(array) +
                              "); an image needs at least one row and one column");
    if (wide) {
        // Dividing instead of multiplying avoids overflow in the test itself. A width above
        // INT_MAX makes the quotient 0, which any height exceeds, so the narrowing casts below are
        // covered too.
        if (height > INT_MAX / width)
            throw py::value_error(arg + " (shape " + ShapeText(array) +
                                  ") holds more than 2^31 pixels, beyond the library's 32-bit addressing");
        // The copy is newly made and tightly packed, so the view's row width equals its width and
        // the stride checks further down do not apply to it.
        py::array pixels = WindowedCopy(array, *window);
        auto* data = static_cast<unsigned char*>(pixels.mutable_data());
        return Image{array, pixels,
                     StridedView(data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(width))};
    }
    const py::ssize_t columnStride = array.strides(1);
    // With a single row the stride is not used to reach another one and numpy may report any
    // value, so the width stands in for it. The column stride is likewise ignored when there is
    // only one column.
    const py::ssize_t rowStride = height > 1 ? array.strides(0) : width;
    if (width > 1 && columnStride != 1)
        throw py::type_error(arg + " has a column stride of " + std::to_string(columnStride) +
                             " bytes; its columns must be adjacent (stride 1) to be read in place: pass "
                             "numpy.ascontiguousarray(" +
                             arg + ")");
    // A reversed array has a negative stride and a broadcast one may have 0, so both end here. A
    // larger stride is fine: a crop 100 columns wide from a 640-column image keeps stride 640 and
    // is read in place.
    if (rowStride < width)
        throw py::type_error(arg + " has a row stride of " + std::to_string(rowStride) + " bytes for " +
                             std::to_string(width) +
                             " columns (rows reversed or overlapping); rows must follow each other: pass "
                             "numpy.ascontiguousarray(" +
                             arg + ")");
    // The library addresses pixel (x, y) as y * row width + x in an int.
    if (rowStride > INT_MAX / height || width > INT_MAX)
        throw py::value_error(arg + " (shape " + ShapeText(array) + ", row stride " + std::to_string(rowStride) +
                              ") spans more than 2^31 bytes, beyond the library's 32-bit addressing");
    // data() is used because mutable_data() throws on a read-only array, and such arrays are
    // accepted as input. The view takes a non-const pointer, so writing through it would change
    // the caller's own array.
    auto* data = static_cast<unsigned char*>(const_cast<void*>(array.data()));
    return Image{array, array,
                 StridedView(data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(rowStride))};
}

bool IsBoolDtype(const py::dtype& dtype) { return IsDtype<bool>(dtype); }

// Strings other than "auto", bools, floats and integers out of range all drop through to the one
// ValueError at the end. Only an exception raised by the object's own __index__ leaves by another
// way.
int LevelArgument(const py::handle& level) {
    if (py::isinstance<py::str>(level)) {
        if (Lower(level.cast<std::string>()) == "auto") return -1;
    } else if (!PyBool_Check(level.ptr()) && PyIndex_Check(level.ptr())) {
        const py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(level.ptr()));
        if (!value) throw py::error_already_set();
        int overflow = 0;
        const long long wide = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // Testing overflow first matters, as wide is -1 when the integer does not fit. Such a
        // value is refused with the level message instead of an OverflowError.
        if (overflow == 0 && wide >= 0 && wide <= 4) return static_cast<int>(wide);
    }
    throw py::value_error("level must be \"auto\" or 0 ... 4, got " + std::string(py::repr(level)));
}

// For a 640 x 480 image (540, 430, 640, 480) is accepted, 100 wide and 50 high, since the
// exclusive right and bottom may equal the image size; a right of 641 is refused.
CRect RectArgument(const py::handle& object, const char* name, int width, int height) {
    if (object.is_none()) return CRect(0, 0, width, height);
    const py::tuple items = SequenceOf(object, name, 4, "a (left, top, right, bottom) tuple of 4 integers");
    const CRect rect(IntArgument(items[0], name), IntArgument(items[1], name), IntArgument(items[2], name),
                     IntArgument(items[3], name));
    const std::string text = std::string(name) + " (" + std::to_string(rect.left) + ", " + std::to_string(rect.top) +
                             ", " + std::to_string(rect.right) + ", " + std::to_string(rect.bottom) + ")";
    if (rect.left >= rect.right || rect.top >= rect.bottom)
        throw py::value_error(text +
                              " is empty or reversed; left < right and top < bottom are needed "
                              "(right and bottom are exclusive)");
    // With left < right and top < bottom already established, these four comparisons are enough to
    // place every corner inside the image.
    if (rect.left < 0 || rect.top < 0 || rect.right > width || rect.bottom > height)
        throw py::value_error(text + " lies outside the " + std::to_string(width) + " x " + std::to_string(height) +
                              " image");
    return rect;
}

py::tuple RectTuple(const CRect& rect) { return py::make_tuple(rect.left, rect.top, rect.right, rect.bottom); }

// Both items are checked before either is converted, so a refused type leaves x and y untouched.
// NaN and infinities pass; RequireNumber is the separate check for NaN.
void PairArgument(const py::handle& object, const char* name, double& x, double& y) {
    const py::tuple items = SequenceOf(object, name, 2, "an (x, y) pair of numbers");
    for (int i = 0; i < 2; ++i) {
        // PyNumber_Check is true for bool and complex as well, so both need their own test.
        if (PyBool_Check(items[i].ptr()) || !PyNumber_Check(items[i].ptr()) || PyComplex_Check(items[i].ptr()))
            throw py::type_error(std::string(name) + " must hold numbers, got " + TypeName(items[i]));
    }
    x = items[0].cast<double>();
    y = items[1].cast<double>();
}

void PairArgument(const py::handle& object, const char* name, int& x, int& y, const char* what) {
    const py::tuple items = SequenceOf(object, name, 2, what);
    // x is written before the second item is checked, so after an exception the outputs should not
    // be used.
    x = IntArgument(items[0], name);
    y = IntArgument(items[1], name);
}

void RequireNumber(double value, const char* name) {
    // Infinities pass this test; a caller that needs a finite value has to check that itself.
    if (std::isnan(value)) throw py::value_error(std::string(name) + " is NaN; a number is needed");
}

int MethodArgument(const std::string& method) {
    const std::string name = Lower(method);
    if (name == "zncc") return methodZncc;
    if (name == "ncc") return methodNcc;
    throw py::value_error(
        "method must be \"zncc\" (correlation coefficient) or \"ncc\" (normalised "
        "cross-correlation), got \"" +
        method + "\"");
}

char AxisArgument(const std::string& axis) {
    const std::string name = Lower(axis);
    // The whole string is compared, so "" and "xy" are refused before name[0] is taken.
    if (name == "x" || name == "y") return name[0];
    throw py::value_error("axis must be \"x\" (along the rows) or \"y\" (down the columns), got \"" + axis + "\"");
}

// Must be called with the GIL held, which also guards the plain bool flag against other threads.
void WarnOnce(bool& flag, const char* old, const char* replacement) {
    if (flag) return;
    // Set before the warning is issued: where warnings are turned into errors, the first call
    // raises and later calls go on silently.
    flag = true;
    const std::string text = std::string(old) + " is deprecated; use " + replacement;
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

std::string PathArgument(const py::handle& object) {
    // os.fsencode does the type check and raises TypeError for anything but str, bytes or
    // os.PathLike. Its bytes are copied into the string as they are, with no UTF-8 decoding.
    const py::object path = py::module_::import("os").attr("fsencode")(object);
    const std::string text = path.cast<std::string>();
    if (text.empty()) throw py::value_error("the file name is empty");
    // The file calls take a C string that ends at the first NUL, so "a.bmp" followed by a NUL and
    // more text would otherwise open a.bmp.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        throw py::value_error("the file name holds a NUL character");
    return text;
}

void RaiseOSError(int error, const std::string& path) {
    const py::object name = py::module_::import("os").attr("fsdecode")(py::bytes(path));
    // errno is set after the Python calls above, since those may change it, and right before the
    // call that reads it. Python picks the subclass from it, for example FileNotFoundError for
    // ENOENT.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

}  // namespace veltopy
