// Matcher and Match: CVeltoMatch on numpy arrays read in place.
#include "binding.h"

#include <veltobuffer/veltomatch.h>

#include <pybind11/stl.h>

#include <mutex>
#include <optional>
#include <vector>

namespace veltopy {

namespace {

// One match: the template's top-left corner in search-image pixels (x, y)
// and relative to the search rectangle's top-left corner (dx, dy), and the
// score there.
struct Match {
    double x = 0.0;
    double y = 0.0;
    double dx = 0.0;
    double dy = 0.0;
    double score = 0.0;
};

Match MakeMatch(const stVeltoMatchResult& result, const CRect& searchRect)
{
    return Match{searchRect.left + result.dX, searchRect.top + result.dY, result.dX, result.dY, result.dScore};
}

class Matcher {
public:
    Matcher(const py::object& search, const py::object& templ, const py::object& searchRect,
            const py::object& templateRect)
        : m_Search(ImageArgument(search, "search")), m_Template(ImageArgument(templ, "template"))
    {
        m_SearchRect = RectArgument(searchRect, "search_rect", m_Search.view.GetWidth(), m_Search.view.GetHeight());
        m_TemplateRect =
            RectArgument(templateRect, "template_rect", m_Template.view.GetWidth(), m_Template.view.GetHeight());
        CVeltoMatch::NormalizeMatchRect(m_SearchRect);
        CVeltoMatch::NormalizeMatchRect(m_TemplateRect);
        if (m_TemplateRect.IsRectEmpty())
            throw py::value_error("the template is smaller than 4 x 4 pixels; the matcher uses widths and heights "
                                  "rounded down to multiples of 4");
        if (m_TemplateRect.Width() >= m_SearchRect.Width() || m_TemplateRect.Height() >= m_SearchRect.Height())
            throw py::value_error("the template (" + std::to_string(m_TemplateRect.Width()) + " x " +
                                  std::to_string(m_TemplateRect.Height()) +
                                  ") must be narrower and shorter than the search rectangle (" +
                                  std::to_string(m_SearchRect.Width()) + " x " +
                                  std::to_string(m_SearchRect.Height()) +
                                  "), both rounded down to multiples of 4");
        CRect big = m_SearchRect;
        CRect small = m_TemplateRect;
        int ready;
        {
            py::gil_scoped_release release;
            ready = m_Matcher.SetBigImage(m_Search.view, big) && m_Matcher.SetSmallImage(m_Template.view, small);
        }
        if (!ready) throw std::bad_alloc();
    }

    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    std::optional<Match> MatchSingle(int level, double threshold, const std::string& method, bool subPixel)
    {
        if (level < 0 || level > 4) throw py::value_error("level must be 0 ... 4, got " + std::to_string(level));
        RequireNumber(threshold, "threshold");
        stVeltoMatchParam param(level, threshold, subPixel ? 1 : 0, MethodArgument(method));
        param.Validate();
        stVeltoMatchResult result;
        int accepted;
        CVeltoMatch::MatchStatus status;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_Busy);
            accepted = m_Matcher.DoTemplateMatch(result, param);
            // A coarse result the matcher could not refine (near the image's
            // edge, or scoring below 0) is left in reduced pixels and
            // rejected, and a template too small for the level leaves no
            // reduced copy to search; a level-0 search gives the
            // full-resolution answer.
            const CVeltoMatch::MatchStatus first = m_Matcher.GetLastMatchStatus();
            if (!accepted && param.nLevel > 0 &&
                (first == CVeltoMatch::statusCoarseOnly || first == CVeltoMatch::statusNotRun)) {
                param.nLevel = 0;
                result = stVeltoMatchResult();
                accepted = m_Matcher.DoTemplateMatch(result, param);
            }
            status = m_Matcher.GetLastMatchStatus();
        }
        // Every argument and rectangle was checked above, so a search that
        // did not run could not get its memory.
        if (status == CVeltoMatch::statusNotRun) throw std::bad_alloc();
        if (!accepted) return std::nullopt;
        return MakeMatch(result, m_SearchRect);
    }

    std::vector<Match> Find(int count, double minScore, const py::object& level, const std::string& method,
                            double maxOverlap, bool subPixel)
    {
        stVeltoFindParam param;
        if (count < 1) throw py::value_error("count must be at least 1, got " + std::to_string(count));
        RequireNumber(minScore, "min_score");
        if (!(maxOverlap >= 0.0 && maxOverlap <= 1.0))
            throw py::value_error("max_overlap must lie in 0 ... 1, got " + std::string(py::str(py::float_(maxOverlap))));
        param.nMaxMatches = count;
        param.dMinScore = minScore;
        param.dMaxOverlap = maxOverlap;
        param.nMethod = MethodArgument(method);
        param.bSubPixel = subPixel ? 1 : 0;
        param.nLevel = LevelArgument(level);
        std::vector<stVeltoMatchResult> results;
        int found;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_Busy);
            try {
                found = m_Matcher.FindMatches(results, param);
            } catch (const std::bad_alloc&) {
                found = -1;
            }
        }
        // Every argument and rectangle was checked above, so only a failed
        // allocation is left to make the search refuse.
        if (found < 0) throw std::bad_alloc();
        std::vector<Match> matches;
        matches.reserve(results.size());
        for (const stVeltoMatchResult& result : results) matches.push_back(MakeMatch(result, m_SearchRect));
        return matches;
    }

    py::tuple SearchRect() const { return RectTuple(m_SearchRect); }
    py::tuple TemplateRect() const { return RectTuple(m_TemplateRect); }
    py::array SearchArray() const { return m_Search.array; }
    py::array TemplateArray() const { return m_Template.array; }

private:
    static int LevelArgument(const py::object& level)
    {
        if (py::isinstance<py::str>(level)) {
            if (level.cast<std::string>() == "auto") return -1;
        } else if (!PyBool_Check(level.ptr()) && PyIndex_Check(level.ptr())) {
            const long long value = level.cast<long long>();
            if (value >= 0 && value <= 4) return static_cast<int>(value);
        }
        throw py::value_error("level must be \"auto\" or 0 ... 4, got " + std::string(py::repr(level)));
    }

    Image m_Search;      // the arrays are held for as long as the matcher may read them
    Image m_Template;
    CRect m_SearchRect;  // as the matcher uses them: sizes rounded down to multiples of 4
    CRect m_TemplateRect;
    CVeltoMatch m_Matcher;
    std::mutex m_Busy;   // one search at a time on this matcher, whichever thread asks
};

std::string MatchRepr(const Match& m)
{
    char text[160];
    std::snprintf(text, sizeof text, "Match(x=%.3f, y=%.3f, score=%.4f)", m.x, m.y, m.score);
    return text;
}

}  // namespace

void AddMatching(py::module_& module)
{
    py::class_<Match>(module, "Match", R"doc(One match of a template.

x, y: the template's top-left corner in search-image pixels (fractional with
sub-pixel positions on); dx, dy: the same corner relative to the search
rectangle's top-left corner; score: the correlation score there, in -1 ... 1
(0 ... 1 for "ncc").)doc")
        .def(py::init([](double x, double y, double dx, double dy, double score) {
                 return Match{x, y, dx, dy, score};
             }),
             py::arg("x"), py::arg("y"), py::arg("dx"), py::arg("dy"), py::arg("score"))
        .def_readonly("x", &Match::x)
        .def_readonly("y", &Match::y)
        .def_readonly("dx", &Match::dx)
        .def_readonly("dy", &Match::dy)
        .def_readonly("score", &Match::score)
        .def("__repr__", &MatchRepr)
        .def("__eq__",
             [](const Match& a, const py::object& other) -> py::object {
                 if (!py::isinstance<Match>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const Match& b = other.cast<const Match&>();
                 return py::bool_(a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy && a.score == b.score);
             })
        .def("__hash__", [](const Match& m) {
            return py::hash(py::make_tuple(m.x, m.y, m.dx, m.dy, m.score));
        })
        .def(py::pickle([](const Match& m) { return py::make_tuple(m.x, m.y, m.dx, m.dy, m.score); },
                        [](const py::tuple& t) {
                            if (t.size() != 5) throw py::value_error("a Match is pickled as 5 numbers");
                            return Match{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>(),
                                         t[3].cast<double>(), t[4].cast<double>()};
                        }));

    py::class_<Matcher>(module, "Matcher", R"doc(Finds a template inside a search image.

Matcher(search, template, search_rect=None, template_rect=None) takes two 2-D
uint8 arrays, read in place (no copy), and the rectangles (left, top, right,
bottom) to use of each, the whole image by default. Widths and heights are
rounded down to multiples of 4 (see search_rect and template_rect). The matcher
keeps both arrays alive; change their pixels only between searches. One
matcher runs one search at a time: threads that share a matcher take turns,
threads with a matcher each run in parallel (the GIL is released).

Raises TypeError for arrays that cannot be read in place and ValueError for a
rectangle that is empty or outside its image, or a template not smaller than
the search rectangle.)doc")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&>(),
             py::arg("search"), py::arg("template"), py::arg("search_rect") = py::none(),
             py::arg("template_rect") = py::none())
        .def("find", &Matcher::Find, py::arg("count") = 1, py::arg("min_score") = 0.5,
             py::arg("level") = py::str("auto"), py::arg("method") = "zncc", py::arg("max_overlap") = 0.5,
             py::arg("subpixel") = true,
             R"doc(Every placement of the template scoring at least min_score, best first, at most count.

Candidates are tracked from the coarse level ("auto", or 0 ... 4: images
reduced by 2**level) to full resolution, so the best placement is found as an
exhaustive search finds it. A match overlapping a better one by more than
max_overlap of the template's area is left out. Positions always keep the
whole template inside the search rectangle. Returns an empty list when
nothing scores min_score. Raises ValueError for count < 1, max_overlap
outside 0 ... 1, a NaN min_score or an unknown level or method.)doc")
        .def("match_single", &Matcher::MatchSingle, py::arg("level") = 2, py::arg("threshold") = 0.3,
             py::arg("method") = "zncc", py::arg("subpixel") = true,
             R"doc(The single best placement by one coarse-to-fine search, or None when it scores below threshold.

level 0 ... 4 reduces the images by 2**level for the coarse search (0 is a
full-resolution search; a template nearly as wide as the search rectangle is
always searched at 0). threshold is used as at most 0.99. A coarse result
the matcher cannot refine at full resolution (near the image's edge) is
searched again at level 0, so a returned position is always in full-resolution
pixels; it may put the template up to 2**level + 1 pixels beyond the search
rectangle (never beyond the image), where the refinement overhangs it. Raises ValueError for a level outside 0 ... 4, a NaN threshold or an
unknown method.)doc")
        .def_property_readonly("search_rect", &Matcher::SearchRect,
                               "The search rectangle as used: (left, top, right, bottom), sizes rounded down to "
                               "multiples of 4.")
        .def_property_readonly("template_rect", &Matcher::TemplateRect,
                               "The template rectangle as used: (left, top, right, bottom), sizes rounded down to "
                               "multiples of 4.")
        .def_property_readonly("search", &Matcher::SearchArray, "The search image, the array given.")
        .def_property_readonly("template", &Matcher::TemplateArray, "The template image, the array given.");
}

}  // namespace veltopy
