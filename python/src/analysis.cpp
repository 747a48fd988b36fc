// pitch, noise and focus: CVeltoPitch and CNoiseLevel on numpy arrays read in place.
#include "binding.h"

#include <veltobuffer/noiselevel.h>
#include <veltobuffer/veltopitch.h>

#include <pybind11/stl.h>

#include <cmath>
#include <optional>

namespace veltopy {

namespace {

// The two pitches of a check; None for a direction not found.
struct Pitch {
    std::optional<double> x;
    std::optional<double> y;
};

Pitch CheckPitch(const py::object& imageObject, const py::object& rectObject, const py::object& nominal,
                 const py::object& window, const py::object& range)
{
    const Image image = ImageArgument(imageObject, "image");
    const CRect rect = RectArgument(rectObject, "rect", image.view.GetWidth(), image.view.GetHeight());
    double nominalX, nominalY;
    int windowWidth, windowHeight, rangeX, rangeY;
    PairArgument(nominal, "nominal", nominalX, nominalY);
    PairArgument(window, "window", windowWidth, windowHeight);
    PairArgument(range, "range", rangeX, rangeY);
    // Below 10 (or NaN) the library refuses the check altogether.
    if (!(nominalX >= 10.0 && nominalY >= 10.0 && std::isfinite(nominalX) && std::isfinite(nominalY)))
        throw py::value_error("nominal pitches must be finite and at least 10 pixels, got (" +
                              std::string(py::str(py::float_(nominalX))) + ", " +
                              std::string(py::str(py::float_(nominalY))) + ")");
    if (windowWidth < 1 || windowHeight < 1)
        throw py::value_error("window must be at least 1 x 1, got (" + std::to_string(windowWidth) + ", " +
                              std::to_string(windowHeight) + ")");
    if (rangeX < 0 || rangeY < 0)
        throw py::value_error("range must not be negative, got (" + std::to_string(rangeX) + ", " +
                              std::to_string(rangeY) + ")");
    CVeltoPitch check(nominalX, nominalY, windowWidth, windowHeight, rangeX, rangeY);
    {
        py::gil_scoped_release release;
        check.CheckPitch(image.view, rect);
    }
    Pitch pitch;
    if (check.m_PitchX != 0.0) pitch.x = check.m_PitchX;
    if (check.m_PitchY != 0.0) pitch.y = check.m_PitchY;
    return pitch;
}

CNoiseLevel MeasureNoise(const py::object& imageObject, const py::object& rectObject, double shift,
                         const std::string& axis, bool edge)
{
    const Image image = ImageArgument(imageObject, "image");
    const CRect rect = RectArgument(rectObject, "rect", image.view.GetWidth(), image.view.GetHeight());
    if (!(std::isfinite(shift) && shift >= 0.0))
        throw py::value_error("shift must be a finite distance of at least 0, got " +
                              std::string(py::str(py::float_(shift))));
    if (axis != "x" && axis != "y")
        throw py::value_error("axis must be \"x\" (along the rows) or \"y\" (down the columns), got \"" + axis + "\"");
    CNoiseLevel noise;
    StridedView area = image.view.Sub(rect);
    {
        py::gil_scoped_release release;
        if (axis == "x")
            noise.FindXNoiseLevel(area, shift, edge ? 1 : 0);
        else
            noise.FindYNoiseLevel(area, shift, edge ? 1 : 0);
    }
    return noise;
}

int Focus(const py::object& imageObject)
{
    const Image image = ImageArgument(imageObject, "image");
    StridedView view = image.view;
    py::gil_scoped_release release;
    return CNoiseLevel::CalFocusValue(view);
}

py::tuple NoiseState(const CNoiseLevel& noise)
{
    py::list counts;
    for (int count : noise.m_NoiseCount) counts.append(count);
    return py::make_tuple(counts, noise.m_TotalCount, noise.m_AboveCount, noise.m_TargetCount, noise.m_Threshold,
                          noise.m_ScanWidth, noise.m_ScanHeight);
}

CNoiseLevel NoiseFromState(const py::tuple& state)
{
    if (state.size() != 7) throw py::value_error("a Noise is pickled as 7 values");
    CNoiseLevel noise;
    const py::list counts = state[0].cast<py::list>();
    if (counts.size() != 256) throw py::value_error("a Noise table has 256 counts");
    for (size_t i = 0; i < 256; ++i) noise.m_NoiseCount[i] = counts[i].cast<int>();
    noise.m_TotalCount = state[1].cast<int>();
    noise.m_AboveCount = state[2].cast<int>();
    noise.m_TargetCount = state[3].cast<int>();
    noise.m_Threshold = state[4].cast<int>();
    noise.m_ScanWidth = state[5].cast<int>();
    noise.m_ScanHeight = state[6].cast<int>();
    return noise;
}

}  // namespace

void AddAnalysis(py::module_& module)
{
    py::class_<Pitch>(module, "Pitch", R"doc(The result of pitch(): x and y in pixels, None for a direction not found.)doc")
        .def(py::init([](std::optional<double> x, std::optional<double> y) { return Pitch{x, y}; }), py::arg("x"),
             py::arg("y"))
        .def_readonly("x", &Pitch::x)
        .def_readonly("y", &Pitch::y)
        .def("__repr__",
             [](const Pitch& p) {
                 return "Pitch(x=" + std::string(py::repr(py::cast(p.x))) + ", y=" + std::string(py::repr(py::cast(p.y))) +
                        ")";
             })
        .def("__eq__",
             [](const Pitch& a, const py::object& other) -> py::object {
                 if (!py::isinstance<Pitch>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const Pitch& b = other.cast<const Pitch&>();
                 return py::bool_(a.x == b.x && a.y == b.y);
             })
        .def(py::pickle([](const Pitch& p) { return py::make_tuple(p.x, p.y); },
                        [](const py::tuple& t) {
                            if (t.size() != 2) throw py::value_error("a Pitch is pickled as 2 values");
                            return Pitch{t[0].cast<std::optional<double>>(), t[1].cast<std::optional<double>>()};
                        }));

    module.def("pitch", &CheckPitch, py::arg("image"), py::arg("rect"), py::arg("nominal"),
               py::arg("window") = py::make_tuple(100, 100), py::arg("range") = py::make_tuple(4, 4),
               R"doc(The horizontal and vertical period of a repeating pattern inside rect.

The window (width, height) at rect's top-left corner is compared with copies
of itself shifted right and down by whole pixels from nominal - range to
nominal + range - 1; the best shift, refined below one pixel, is the pitch.
Returns a Pitch whose x or y is None when that direction is not found (no
clear minimum, or the shifted windows do not fit inside rect). Raises
ValueError for a rect outside the image, a nominal pitch below 10 pixels, a
window below 1 x 1 or a negative range.)doc");

    py::class_<CNoiseLevel>(module, "Noise", R"doc(The distribution of difference magnitudes made by noise().

counts[v] is the number of differences of magnitude v (0 ... 255); total their
sum. The recommend_* methods pick a threshold from the distribution, store it
in threshold (with above, the number of values above it, and target) and
return it.)doc")
        .def_property_readonly("counts",
                               [](const CNoiseLevel& noise) {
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
        .def("recommend_threshold1", &CNoiseLevel::RecommendThreshold1, py::arg("ratio"),
             "recommend_threshold(target) with target = total * ratio (at least 1).")
        .def("recommend_threshold2", &CNoiseLevel::RecommendThreshold2, py::arg("ratio"),
             "The lowest level whose count is at most total * ratio (at least 1); 0 when none.")
        .def("recommend_threshold3", &CNoiseLevel::RecommendThreshold3, py::arg("ratio"),
             "recommend_threshold_accumulative(target) with target = total * ratio (at least 1).")
        .def("__repr__",
             [](const CNoiseLevel& noise) {
                 return "Noise(total=" + std::to_string(noise.m_TotalCount) +
                        ", scan=" + std::to_string(noise.m_ScanWidth) + "x" + std::to_string(noise.m_ScanHeight) +
                        ")";
             })
        .def(py::pickle(&NoiseState, &NoiseFromState));

    module.def("noise", &MeasureNoise, py::arg("image"), py::arg("rect") = py::none(), py::arg("shift") = 1.0,
               py::arg("axis") = "x", py::arg("edge") = false,
               R"doc(Counts the differences between the image (inside rect) and its copy shifted by shift pixels.

axis "x" shifts along the rows, "y" down the columns; shift may be fractional
(the partner pixel is interpolated). With edge=True each value is a 3 x 2 (or
2 x 3) block difference divided by 6. The last 5 + int(shift) columns (rows)
are not scanned, so every read stays inside rect. Raises ValueError for a
rect outside the image, a negative or non-finite shift or an unknown axis.)doc");

    module.def("focus", &Focus, py::arg("image"),
               R"doc(The focus value: the sum of squared right and down neighbour differences divided by the width.

Larger is sharper; 0 for an image of one row or one column.)doc");
}

}  // namespace veltopy
