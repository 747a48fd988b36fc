// pitch, noise and focus: CVeltoPitch and CNoiseLevel on numpy arrays read in place.
#include "binding.h"

#include <veltobuffer/noiselevel.h>
#include <veltobuffer/veltopitch.h>

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace veltopy {

namespace {

// The two pitches of a check; None for a direction not found.
struct Pitch {
    // Empty stands for not found, so no number has to serve as a marker on the Python side. The
    // converters of pybind11/stl.h turn an empty optional into None and back; without that include
    // the properties, the constructor and the pickling of Pitch could not pass these fields.
    std::optional<double> x;
    std::optional<double> y;
};

// Works in three stages: every Python argument is turned into a C++ value and checked, the library
// then estimates and measures with the interpreter lock released, and its 0.0 for a missing pitch
// is translated into an empty field. The two directions are independent, so one may be found and
// the other not.
Pitch CheckPitch(const py::object& imageObject, const py::object& rectObject, const py::object& nominal,
                 const py::object& window, const py::object& range, const py::object& window16) {
    // Read before the image because ImageArgument takes the levels by pointer. The argument is
    // called window16 here, and named so for the parser, because window already means the size of
    // the compared area.
    const Window levels = WindowArgument(window16, "window16");
    const Image image = ImageArgument(imageObject, "image", &levels);
    // Needs the image first, as the rect is checked against its width and height.
    const CRect rect = RectArgument(rectObject, "rect", image.view.GetWidth(), image.view.GetHeight());
    double nominalX = 0.0, nominalY = 0.0;
    int windowWidth, windowHeight, rangeX, rangeY;
    // With nominal None both nominal values stay 0.0 until the estimates below replace them, and
    // the check for at least 10 pixels is skipped.
    const bool estimate = nominal.is_none();
    if (!estimate) PairArgument(nominal, "nominal", nominalX, nominalY);
    PairArgument(window, "window", windowWidth, windowHeight);
    PairArgument(range, "range", rangeX, rangeY);
    // Below 10 (or NaN) the library refuses the check altogether.
    if (!estimate && !(nominalX >= 10.0 && nominalY >= 10.0 && std::isfinite(nominalX) && std::isfinite(nominalY)))
        throw py::value_error("nominal pitches must be finite and at least 10 pixels, got (" +
                              std::string(py::str(py::float_(nominalX))) + ", " +
                              std::string(py::str(py::float_(nominalY))) + ")");
    if (windowWidth < 1 || windowHeight < 1)
        throw py::value_error("window must be at least 1 x 1, got (" + std::to_string(windowWidth) + ", " +
                              std::to_string(windowHeight) + ")");
    if (rangeX < 0 || rangeY < 0)
        throw py::value_error("range must not be negative, got (" + std::to_string(rangeX) + ", " +
                              std::to_string(rangeY) + ")");
    // Declared outside the block so that it outlives the lock release; both directions start as
    // not found and are filled in only on success.
    Pitch pitch;
    {
        // Up to the end of this block no Python object may be touched, which is why all arguments
        // were converted and all ValueErrors raised above. Code added here must work on C++ values
        // alone.
        py::gil_scoped_release release;
        if (estimate) {
            // Rounded, so that the search range lies around it; a period as
            // long as still leaves room for the window and the range.
            const double x = CVeltoPitch::EstimatePitchX(image.view, rect, windowWidth, rangeX);
            const double y = CVeltoPitch::EstimatePitchY(image.view, rect, windowHeight, rangeY);
            // Rounds to the nearest whole pixel and lifts short periods to 10, the least the check
            // accepts: 37.6 becomes 38, and 9.3 becomes 9 and then 10. An estimate that is zero,
            // negative or NaN fails the comparison and becomes 0.0, which marks the direction as
            // not found for the tests below.
            nominalX = x > 0.0 ? std::max(10.0, std::floor(x + 0.5)) : 0.0;
            nominalY = y > 0.0 ? std::max(10.0, std::floor(y + 0.5)) : 0.0;
        }
        // A direction without an estimate is checked from a stand-in and
        // reported as not found.
        CVeltoPitch check(nominalX > 0.0 ? nominalX : 10.0, nominalY > 0.0 ? nominalY : 10.0, windowWidth, windowHeight,
                          rangeX, rangeY);
        // Leaves its results in m_PitchX and m_PitchY, so these are read only after this call.
        check.CheckPitch(image.view, rect);
        if (check.m_PitchX != 0.0 && nominalX > 0.0) pitch.x = check.m_PitchX;
        if (check.m_PitchY != 0.0 && nominalY > 0.0) pitch.y = check.m_PitchY;
    }
    return pitch;
}

// Fills a fresh CNoiseLevel with one scan and returns it by value as the Python Noise. No
// threshold is chosen here; that is left to the recommend methods called on the result.
CNoiseLevel MeasureNoise(const py::object& imageObject, const py::object& rectObject, double shift,
                         const std::string& axis, bool edge, const py::object& window) {
    const Window levels = WindowArgument(window);
    const Image image = ImageArgument(imageObject, "image", &levels);
    const CRect rect = RectArgument(rectObject, "rect", image.view.GetWidth(), image.view.GetHeight());
    // An infinite shift would pass the comparison with 0 alone, so isfinite is needed as well. A
    // shift of exactly 0 is accepted.
    if (!(std::isfinite(shift) && shift >= 0.0))
        throw py::value_error("shift must be a finite distance of at least 0, got " +
                              std::string(py::str(py::float_(shift))));
    // Reduced to one character before the lock is released. The branch below treats everything but
    // 'x' as the y axis, so an unknown axis has to be refused at this point.
    const char along = AxisArgument(axis);
    CNoiseLevel noise;
    // The scan sees rect as a whole image of its own, so its extents count from rect's corner and
    // size, not from those of the full image.
    StridedView area = image.view.Sub(rect);
    {
        py::gil_scoped_release release;
        if (along == 'x')
            noise.FindXNoiseLevel(area, shift, edge ? 1 : 0);
        else
            noise.FindYNoiseLevel(area, shift, edge ? 1 : 0);
    }
    // A rect too small for the shift is not scanned at all: 0 columns (rows),
    // where the library counts the shortfall as a negative extent.
    noise.m_ScanWidth = std::max(0, noise.m_ScanWidth);
    // For example, with axis y and a shift of 2.5 the last 5 + 2 = 7 rows are left out, so a rect
    // of 5 rows gives -2, reported as 0.
    noise.m_ScanHeight = std::max(0, noise.m_ScanHeight);
    return noise;
}

int Focus(const py::object& imageObject, const py::object& window) {
    const Window levels = WindowArgument(window);
    const Image image = ImageArgument(imageObject, "image", &levels);
    StridedView view = image.view;
    // Declared last on purpose: locals are destroyed in reverse order, so the lock is held again
    // before image and levels go away, and also when pybind11 converts the returned int.
    py::gil_scoped_release release;
    return CNoiseLevel::CalFocusValue(view);
}

// The order of these seven values is the pickle format, and NoiseFromState reads them back by
// index. Change both functions together; a different order or number of values also makes existing
// pickles unreadable or wrong.
py::tuple NoiseState(const CNoiseLevel& noise) {
    py::list counts;
    for (int count : noise.m_NoiseCount) counts.append(count);
    return py::make_tuple(counts, noise.m_TotalCount, noise.m_AboveCount, noise.m_TargetCount, noise.m_Threshold,
                          noise.m_ScanWidth, noise.m_ScanHeight);
}

CNoiseLevel NoiseFromState(const py::tuple& state) {
    // Checked before any indexing, so that state[0] to state[6] exist.
    if (state.size() != 7) throw py::value_error("a Noise is pickled as 7 values");
    CNoiseLevel noise;
    const py::list counts = state[0].cast<py::list>();
    // The loop below copies exactly 256 entries, so a list of another length is refused before the
    // first is read. An entry that does not fit an int makes the cast throw, and no half-filled
    // object is returned.
    if (counts.size() != 256) throw py::value_error("a Noise table has 256 counts");
    for (size_t i = 0; i < 256; ++i) noise.m_NoiseCount[i] = counts[i].cast<int>();
    noise.m_TotalCount = state[1].cast<int>();
    noise.m_AboveCount = state[2].cast<int>();
    noise.m_TargetCount = state[3].cast<int>();
    // A negative value, meaning no recommendation yet, passes through unchanged, so the restored
    // object still shows its threshold as None.
    noise.m_Threshold = state[4].cast<int>();
    noise.m_ScanWidth = state[5].cast<int>();
    noise.m_ScanHeight = state[6].cast<int>();
    return noise;
}

}  // namespace

// Each class is registered before the function that returns it, so that pybind11 can write the
// Python name, not the C++ type, into the generated signature.
void AddAnalysis(py::module_& module) {
    py::class_<Pitch>(module, "Pitch",
                      R"doc(The result of pitch(): x and y in pixels, None for a direction not found.)doc")
        .def(py::init([](std::optional<double> x, std::optional<double> y) {
                 // Both arguments must be given, but either may be None.
                 return Pitch{x, y};
             }),
             py::arg("x"), py::arg("y"))
        .def_readonly("x", &Pitch::x)
        .def_readonly("y", &Pitch::y)
        .def("__repr__",
             [](const Pitch& p) {
                 // Going through Python's own repr gives the shortest exact form of a float and
                 // None for an empty field, as in Pitch(x=12.5, y=None), which reads as a valid
                 // constructor call.
                 return "Pitch(x=" + std::string(py::repr(py::cast(p.x))) +
                        ", y=" + std::string(py::repr(py::cast(p.y))) + ")";
             })
        .def("__eq__",
             [](const Pitch& a, const py::object& other) -> py::object {
                 // NotImplemented lets Python try the other operand and then fall back to
                 // identity, so comparing with a foreign type gives False, not an exception. It is
                 // a borrowed singleton, hence reinterpret_borrow to take a reference. As __eq__
                 // is defined without __hash__, pybind11 makes the class unhashable.
                 if (!py::isinstance<Pitch>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const Pitch& b = other.cast<const Pitch&>();
                 // Compares the doubles exactly, without tolerance. Two empty fields are equal; an
                 // empty one never equals a number.
                 return py::bool_(a.x == b.x && a.y == b.y);
             })
        .def(py::pickle([](const Pitch& p) { return py::make_tuple(p.x, p.y); },
                        [](const py::tuple& t) {
                            if (t.size() != 2) throw py::value_error("a Pitch is pickled as 2 values");
                            return Pitch{t[0].cast<std::optional<double>>(), t[1].cast<std::optional<double>>()};
                        }));

    // The structured arguments arrive as plain objects, so CheckPitch itself tells None from a
    // pair and words the errors. The default tuples are built once, at registration.
    module.def("pitch", &CheckPitch, py::arg("image"), py::arg("rect") = py::none(), py::arg("nominal") = py::none(),
               py::arg("window") = py::make_tuple(100, 100), py::arg("range") = py::make_tuple(4, 4),
               py::arg("window16") = py::none(),
               R"doc(The horizontal and vertical period of a repeating pattern inside rect (None: the whole image).

The window (width, height) at rect's top-left corner is compared with copies
of itself shifted right and down by whole pixels from nominal - range to
nominal + range - 1; the best shift, refined below one pixel, is the pitch.
nominal None estimates each direction's period as velto pitch does without
--nominal: the shortest strong peak of the autocorrelation of the difference
line (the neighbour differences summed across rect), from 10 pixels up to what
still leaves room for the window and the range, rounded.

Returns a Pitch whose x or y is None when that direction is not found (no
clear minimum, no period estimated, or the shifted windows do not fit inside
rect). A uint16 image is mapped onto 0 ... 255 through window16 = (low, high)
(None: the full range) as read_image maps 16-bit files. Raises ValueError for
a rect outside the image, a nominal pitch below 10 pixels, a window below
1 x 1 or a negative range.)doc");

    // No constructor is bound: Python obtains a Noise from noise() or through the pickle support.
    py::class_<CNoiseLevel>(module, "Noise", R"doc(The distribution of difference magnitudes made by noise().

counts[v] is the number of differences of magnitude v (0 ... 255); total their
sum. The recommend_* methods pick a threshold from the distribution, store it
in threshold (with above, the number of values above it, and target) and
return it.)doc")
        .def_property_readonly(
            "counts",
            [](const CNoiseLevel& noise) {
                // Copies the table, so writing to the returned array leaves the Noise unchanged.
                // Code that loops over levels should read the property once.
                py::array_t<std::int64_t> counts(256);
                std::int64_t* out = counts.mutable_data();
                for (int i = 0; i < 256; ++i) out[i] = noise.m_NoiseCount[i];
                return counts;
            },
            "The 256 counts, a new int64 array on every read.")
        .def_readonly("total", &CNoiseLevel::m_TotalCount, "Values counted.")
        .def_readonly("scan_width", &CNoiseLevel::m_ScanWidth, "Columns the scan covered.")
        .def_readonly("scan_height", &CNoiseLevel::m_ScanHeight, "Rows the scan covered.")
        .def_property_readonly(
            "threshold",
            [](const CNoiseLevel& noise) -> std::optional<int> {
                // Negative is the marker for no recommendation yet. 0 is a real result and must
                // not be turned into None.
                if (noise.m_Threshold < 0) return std::nullopt;
                return noise.m_Threshold;
            },
            "The last recommended threshold, None before the first recommendation.")
        .def_readonly("above", &CNoiseLevel::m_AboveCount, "Values above the last recommended threshold.")
        .def_readonly("target", &CNoiseLevel::m_TargetCount, "The count target the last ratio rule derived.")
        .def("recommend_threshold", &CNoiseLevel::RecommendThreshold, py::arg("target"),
             "The highest level whose own count is at least target; 0 when none is.")
        .def("recommend_threshold_accumulative", &CNoiseLevel::RecommendThresholdAccumulative, py::arg("target"),
             "The highest level such that the values at it and above number at least target; 0 when none.")
        .def("recommend_threshold_level_share", &CNoiseLevel::RecommendThreshold1, py::arg("ratio"),
             "The highest level whose own count is at least total * ratio (at least 1): recommend_threshold "
             "with that target; 0 when none is.")
        .def("recommend_threshold_first_rare", &CNoiseLevel::RecommendThreshold2, py::arg("ratio"),
             "The lowest level whose own count is at most total * ratio (at least 1); 0 when none is.")
        .def("recommend_threshold_tail_share", &CNoiseLevel::RecommendThreshold3, py::arg("ratio"),
             "The highest level such that the values at it and above number at least total * ratio (at least 1): "
             "recommend_threshold_accumulative with that target; 0 when none.")
        .def(
            "recommend_threshold1",
            [](CNoiseLevel& noise, double ratio) {
                // Each deprecated name has its own flag, kept for the life of the process; a
                // shared one would let the first name used silence the other two. The warning
                // comes before the call, so if it is raised as an exception the stored threshold
                // stays as it was.
                static bool warned = false;
                WarnOnce(warned, "Noise.recommend_threshold1", "Noise.recommend_threshold_level_share");
                return noise.RecommendThreshold1(ratio);
            },
            py::arg("ratio"), "Deprecated name of recommend_threshold_level_share.")
        .def(
            "recommend_threshold2",
            [](CNoiseLevel& noise, double ratio) {
                static bool warned = false;
                WarnOnce(warned, "Noise.recommend_threshold2", "Noise.recommend_threshold_first_rare");
                return noise.RecommendThreshold2(ratio);
            },
            py::arg("ratio"), "Deprecated name of recommend_threshold_first_rare.")
        .def(
            "recommend_threshold3",
            [](CNoiseLevel& noise, double ratio) {
                static bool warned = false;
                WarnOnce(warned, "Noise.recommend_threshold3", "Noise.recommend_threshold_tail_share");
                return noise.RecommendThreshold3(ratio);
            },
            py::arg("ratio"), "Deprecated name of recommend_threshold_tail_share.")
        .def("__repr__",
             [](const CNoiseLevel& noise) {
                 std::string text = "Noise(total=" + std::to_string(noise.m_TotalCount) +
                                    ", scan=" + std::to_string(noise.m_ScanWidth) + "x" +
                                    std::to_string(noise.m_ScanHeight);
                 // The same test as in the threshold property: above has a meaning only together
                 // with a recommended threshold, so both are shown or neither.
                 if (noise.m_Threshold >= 0)
                     text += ", threshold=" + std::to_string(noise.m_Threshold) +
                             ", above=" + std::to_string(noise.m_AboveCount);
                 return text + ")";
             })
        .def(py::pickle(&NoiseState, &NoiseFromState));

    // Here window is the pair of gray levels for 16-bit images, unlike in pitch(), where it is a
    // size in pixels and the levels are window16.
    module.def("noise", &MeasureNoise, py::arg("image"), py::arg("rect") = py::none(), py::arg("shift") = 1.0,
               py::arg("axis") = "x", py::arg("edge") = false, py::arg("window") = py::none(),
               R"doc(Counts the differences between the image (inside rect) and its copy shifted by shift pixels.

axis "x" shifts along the rows, "y" down the columns (either case); shift may
be fractional (the partner pixel is interpolated). With edge=True each value
is a 3 x 2 (or 2 x 3) block difference divided by 6. The last 5 + int(shift)
columns (rows) are not scanned, so every read stays inside rect; a rect too
small for that scans nothing (scan_width or scan_height 0). A uint16 image is
mapped onto 0 ... 255 through window = (low, high) (None: the full range) as
read_image maps 16-bit files. Raises ValueError for a rect outside the image,
a negative or non-finite shift or an unknown axis.)doc");

    module.def("focus", &Focus, py::arg("image"), py::arg("window") = py::none(),
               R"doc(The focus value: the sum of squared right and down neighbour differences divided by the width.

Larger is sharper; 0 for an image of one row or one column. A uint16 image is
mapped onto 0 ... 255 through window = (low, high) (None: the full range) as
read_image maps 16-bit files.)doc");
}

}  // namespace veltopy
