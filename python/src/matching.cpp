// Matcher and Match: CVeltoMatch on numpy arrays read in place.
#include "binding.h"

#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>

#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltopy {

namespace {

// One match: the template's top-left corner in search-image pixels (x, y)
// and relative to the search rectangle's top-left corner (dx, dy), the score
// there and the angle the template was turned by (0 without turning).
struct Match {
    // Aggregate initialisation fills these six by position in MakeMatch, in the Python constructor
    // and in unpickling. All are doubles, so reordering them here would swap values without any
    // compile error.
    double x = 0.0;
    double y = 0.0;
    double dx = 0.0;
    double dy = 0.0;
    double score = 0.0;
    double angle = 0.0;
};

// The search reports positions relative to the rectangle it was given, so the rectangle's corner
// is added for x and y and the raw position is kept as dx and dy. With a rectangle starting at
// (100, 40) and a result at (12.5, 3), the match has x = 112.5, y = 43, dx = 12.5, dy = 3.
Match MakeMatch(const stVeltoMatchResult& result, const CRect& searchRect) {
    return Match{
        searchRect.left + result.dX, searchRect.top + result.dY, result.dX, result.dY, result.dScore, result.dAngle};
}

// The search settings of find(), checked.
stVeltoFindParam FindArguments(int count, double minScore, double maxOverlap, const py::object& level,
                               const std::string& method, bool subPixel) {
    // Fields not set below keep the library's defaults. Both find() methods call this before they
    // touch an array, so a bad setting is reported before any pixel is read.
    stVeltoFindParam param;
    if (count < 1) throw py::value_error("count must be at least 1, got " + std::to_string(count));
    RequireNumber(minScore, "min_score");
    // Written as the negation of a range test so that NaN is refused too: each comparison with NaN
    // is false, which makes the whole condition true.
    if (!(maxOverlap >= 0.0 && maxOverlap <= 1.0))
        throw py::value_error("max_overlap must lie in 0 ... 1, got " + std::string(py::repr(py::float_(maxOverlap))));
    param.nMaxMatches = count;
    param.dMinScore = minScore;
    param.dMaxOverlap = maxOverlap;
    param.nMethod = MethodArgument(method);
    param.bSubPixel = subPixel ? 1 : 0;
    param.nLevel = LevelArgument(level);
    return param;
}

// Runs model.Find without the GIL and turns its answer into matches. -1
// after every argument was checked: the rectangle holds the part at no angle
// searched (possible only where it cannot hold the part's circle), else no
// memory.
std::vector<Match> FindWith(const CVeltoModel& model, const CVeltoBuffer& image, const CRect& rect,
                            const stVeltoFindParam& param) {
    // Filled by model.Find with positions relative to rect. It is a plain C++ vector, so it can be
    // written while the GIL is released.
    std::vector<stVeltoMatchResult> results;
    int found;
    {
        // No Python object may be touched in this block. The GIL is taken back at its end, before
        // the error texts or the matches are made.
        py::gil_scoped_release release;
        try {
            found = model.Find(image, rect, results, param);
        } catch (const std::bad_alloc&) {
            // A value of its own, apart from -1, so that running out of memory skips the rectangle
            // test below and ends as bad_alloc, which pybind11 turns into MemoryError.
            found = -2;
        }
    }
    if (found == -1) {
        // The template's diagonal is the widest it can get at any angle. A 30 x 40 template has a
        // diagonal of 50: with a 45 x 60 rectangle, 45 < 50 and the rectangle is blamed; with a 60
        // x 60 one every angle fits, so -1 must mean memory and falls through to bad_alloc.
        const double diameter = std::hypot(model.GetWidth(), model.GetHeight());
        if (rect.Width() < diameter || rect.Height() < diameter)
            throw py::value_error("the search rectangle (" + std::to_string(rect.Width()) + " x " +
                                  std::to_string(rect.Height()) + ") holds the " + std::to_string(model.GetWidth()) +
                                  " x " + std::to_string(model.GetHeight()) + " part at no angle searched");
    }
    if (found < 0) throw std::bad_alloc();
    std::vector<Match> matches;
    // Reserved once, then filled in the library's order, which is the order the Python list keeps.
    matches.reserve(results.size());
    for (const stVeltoMatchResult& result : results) matches.push_back(MakeMatch(result, rect));
    return matches;
}

// A C-contiguous uint8 copy of a view's pixels.
py::array_t<std::uint8_t> CopyOf(const CVeltoBuffer& view) {
    // The view may be a part of a larger image, so its rows need not follow each other in memory.
    // Only width bytes of each row are pixels of the view.
    const int width = view.GetWidth();
    const int height = view.GetHeight();
    // Shape is (rows, columns), the reverse of the library's (width, height) order. A new array_t
    // of this kind has its rows packed without gaps, which ViewOf relies on.
    py::array_t<std::uint8_t> copy({height, width});
    unsigned char* out = copy.mutable_data();
    // Each row is found through GetDataAddress and packed at y * width. The cast to size_t comes
    // before the multiplication, so a large image does not overflow int.
    for (int y = 0; y < height; ++y)
        std::memcpy(out + static_cast<size_t>(y) * width, view.GetDataAddress(0, y), static_cast<size_t>(width));
    return copy;
}

// Passes the array's width as the row pitch too, so it fits only packed arrays such as those
// CopyOf makes. mutable_data throws for an array marked read-only, so views must be taken before
// the write flag is cleared.
StridedView ViewOf(py::array_t<std::uint8_t>& array) {
    return StridedView(array.mutable_data(), static_cast<int>(array.shape(1)), static_cast<int>(array.shape(0)),
                       static_cast<int>(array.shape(1)));
}

// Goes through Python's repr so that numbers print as Python prints them: 0.1 gives "0.1", where
// std::to_string would give "0.100000".
std::string Float(double value) { return py::repr(py::float_(value)); }

// Width comes first, as in the rectangles, although numpy's shape has the height first: a uint8
// array of shape (480, 640) gives "640x480 uint8". The array must have two dimensions, which
// ImageArgument has checked for the arrays passed here.
std::string ShapeOf(const py::array& array) {
    return std::to_string(array.shape(1)) + "x" + std::to_string(array.shape(0)) + " " +
           std::string(py::str(array.dtype()));
}

// Holds two independent ways to search the same pair of arrays. MatchSingle gives m_Matcher both
// images anew each time and uses rounded rectangles; Find uses the rectangles as given and keeps
// m_Model between calls for as long as the template's pixels stay the same. The arrays may be
// refilled between searches, but the rectangles and the window are fixed at construction.
class Matcher {
public:
    Matcher(const py::object& search, const py::object& templ, const py::object& searchRect,
            const py::object& templateRect, const py::object& window)
        : m_Window(WindowArgument(window)) {
        // The two views serve here only to check the arrays and to bound the rectangles. No search
        // result or model is prepared: each search makes its own views again through Current.
        const Image searchImage = ImageArgument(search, "search", &m_Window);
        const Image templateImage = ImageArgument(templ, "template", &m_Window);
        // The arrays are kept, not the views, so their memory stays alive as long as the matcher
        // and later searches can read new pixels from them.
        m_Search = searchImage.array;
        m_Template = templateImage.array;
        m_SearchRect =
            RectArgument(searchRect, "search_rect", searchImage.view.GetWidth(), searchImage.view.GetHeight());
        m_TemplateRect =
            RectArgument(templateRect, "template_rect", templateImage.view.GetWidth(), templateImage.view.GetHeight());
        // Equal sizes pass, since find() can still test the one placement there is. MatchSingle is
        // stricter and makes its own check after rounding.
        if (m_TemplateRect.Width() > m_SearchRect.Width() || m_TemplateRect.Height() > m_SearchRect.Height())
            throw py::value_error("the template (" + std::to_string(m_TemplateRect.Width()) + " x " +
                                  std::to_string(m_TemplateRect.Height()) + ") is larger than the search rectangle (" +
                                  std::to_string(m_SearchRect.Width()) + " x " + std::to_string(m_SearchRect.Height()) +
                                  ")");
    }

    // A copy would need a mutex and search state of its own, so a matcher cannot be copied or
    // assigned.
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Checks every argument and rectangle first, then searches without the GIL, and searches a
    // second time at level 0 when the coarse answer could not be refined. The early checks matter
    // for the end of the method: a search that still did not run is taken to have lacked memory.
    std::optional<Match> MatchSingle(const py::object& levelObject, const py::object& minScoreObject,
                                     const std::string& method, bool subPixel, const py::object& thresholdObject) {
        // Static, so one flag serves all matchers in the process rather than one for each object.
        static bool warned = false;
        // Used when neither name is given. The Python default is None rather than 0.3, so that an
        // explicit min_score can be told from an absent one and refused when threshold is given as
        // well.
        double minScore = 0.3;
        if (!thresholdObject.is_none()) {
            if (!minScoreObject.is_none())
                throw py::type_error("match_single takes min_score or its old name threshold, not both");
            WarnOnce(warned, "match_single(threshold=...)", "match_single(min_score=...)");
            minScore = thresholdObject.cast<double>();
        } else if (!minScoreObject.is_none()) {
            minScore = minScoreObject.cast<double>();
        }
        // Stays -1 unless a usable level is found, so that every refused value reaches the one
        // message below.
        int level = -1;
        try {
            // A string is never passed on: "auto" is a choice for find() only, and here it leaves
            // level at -1. A ValueError from LevelArgument is swallowed for the same reason, while
            // exceptions of other types pass through.
            if (!py::isinstance<py::str>(levelObject)) level = LevelArgument(levelObject);
        } catch (const py::value_error&) {
        }
        if (level < 0) throw py::value_error("level must be 0 ... 4, got " + std::string(py::repr(levelObject)));
        RequireNumber(minScore, "min_score");
        stVeltoMatchParam param(level, minScore, subPixel ? 1 : 0, MethodArgument(method));
        param.Validate();
        // This search works on sizes rounded down to multiples of 4.
        CRect big = m_SearchRect;
        // Working copies are rounded and the members left alone, because Find, search_rect and
        // template_rect use the rectangles as given. A 103 x 50 rectangle becomes 100 x 48 with
        // its left and top kept.
        CRect small = m_TemplateRect;
        CVeltoMatch::NormalizeMatchRect(big);
        CVeltoMatch::NormalizeMatchRect(small);
        // A width or height below 4 rounds down to 0: a 3 x 20 template becomes 0 x 20 and is
        // refused here, although the constructor accepted it.
        if (small.IsRectEmpty())
            throw py::value_error(
                "match_single needs a template of at least 4 x 4 pixels: it uses widths and "
                "heights rounded down to multiples of 4 (find() uses them as given)");
        // The constructor's size check is not enough after rounding. A template 101 wide in a
        // rectangle 103 wide passes there, but both widths round to 100, and this search needs a
        // strictly smaller template.
        if (small.Width() >= big.Width() || small.Height() >= big.Height())
            throw py::value_error("match_single needs the template (" + std::to_string(small.Width()) + " x " +
                                  std::to_string(small.Height()) +
                                  ") narrower and shorter than the search rectangle (" + std::to_string(big.Width()) +
                                  " x " + std::to_string(big.Height()) + "), both rounded down to multiples of 4");
        // Both views are made while the GIL is still held, since this works on Python objects and
        // may raise. The two Image locals last until the search is over.
        const Image search = Current(m_Search, "search");
        const Image templ = Current(m_Template, "template");
        stVeltoMatchResult result;
        int accepted;
        CVeltoMatch::MatchStatus status;
        {
            // The GIL is given up before the mutex is waited for, so a thread waiting its turn
            // here does not stop other Python threads. Locals are destroyed in reverse order, so
            // on leaving the block the mutex is let go before the GIL is taken back.
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(m_Busy);
            // Given again for every search, so that it sees the pixels as
            // they are now, not the copies an earlier search reduced.
            int ready = m_Matcher.SetBigImage(search.view, big) && m_Matcher.SetSmallImage(templ.view, small);
            // Runs only when both images were accepted; otherwise the matcher could still hold an
            // image from an earlier call.
            accepted = ready ? m_Matcher.DoTemplateMatch(result, param) : 0;
            // A coarse result the matcher could not refine (near the image's
            // edge, or scoring below 0) is left in reduced pixels and
            // rejected, and a template too small for the level leaves no
            // reduced copy to search; a level-0 search gives the
            // full-resolution answer.
            const CVeltoMatch::MatchStatus first = m_Matcher.GetLastMatchStatus();
            // A result that was refined but scored too low is not retried, only one left at the
            // coarse stage or never run. The test for a level above 0 keeps a search that began at
            // level 0 from being repeated.
            if (ready && !accepted && param.nLevel > 0 &&
                (first == CVeltoMatch::statusCoarseOnly || first == CVeltoMatch::statusNotRun)) {
                // The images set above stay in the matcher, so only the level changes for the
                // second run. The minimum score, method and sub-pixel setting are the same.
                param.nLevel = 0;
                // Clears what the first run left behind. At level 2 a coarse position of 30 stands
                // for about 120 full-size pixels, so an old value must not be mistaken for an
                // answer.
                result = stVeltoMatchResult();
                accepted = m_Matcher.DoTemplateMatch(result, param);
            }
            // Read after the possible second run, so it describes the last search made. When an
            // image was refused the matcher's own status could be that of an earlier call, so
            // statusNotRun is put in its place.
            status = ready ? m_Matcher.GetLastMatchStatus() : CVeltoMatch::statusNotRun;
        }
        // Every argument and rectangle was checked above, so a search that
        // did not run could not get its memory.
        if (status == CVeltoMatch::statusNotRun) throw std::bad_alloc();
        // The search ran but accepted no placement. pybind11 turns the empty optional into None.
        if (!accepted) return std::nullopt;
        // The rectangle as given serves as the origin although the search used the rounded one:
        // rounding moves only the right and bottom edges, so both have the same top-left corner.
        return MakeMatch(result, m_SearchRect);
    }

    // Making a model costs far more than comparing pixels, so the template is compared with the
    // stored copy first and the model is made again only when they differ. Refilling the search
    // array alone therefore never causes a new model.
    std::vector<Match> Find(int count, double minScore, const py::object& level, const std::string& method,
                            double maxOverlap, bool subPixel) {
        // Done first, so that a wrong setting raises before the arrays are read or the stored
        // model is touched.
        const stVeltoFindParam param = FindArguments(count, minScore, maxOverlap, level, method, subPixel);
        const Image search = Current(m_Search, "search");
        const Image templ = Current(m_Template, "template");
        std::lock_guard<std::mutex> lock(m_Busy);
        // The rectangles exactly as given, through a model of the template
        // as it is now: remade only when its pixels have changed.
        const StridedView part = templ.view.Sub(m_TemplateRect);
        if (!SameTemplate(part)) {
            // Emptied before the model is remade. If making it fails or throws, the stored pixels
            // cannot match a template, so the next call tries again instead of using a model that
            // does not belong to them.
            m_TemplateCopy.clear();
            // The model is made from a private copy because the GIL is released meanwhile and
            // another thread may write to the caller's array. The same copy is stored below, so
            // what SameTemplate compares against is exactly what the model was made of.
            py::array_t<std::uint8_t> copy = CopyOf(part);
            const StridedView view = ViewOf(copy);
            int made;
            {
                // view points into the local copy, which no other thread can reach, so the pixels
                // cannot change while the model is made. The null pointer means that no mask is
                // used.
                py::gil_scoped_release release;
                made =
                    m_Model.Create(view, CRect(0, 0, view.GetWidth(), view.GetHeight()), nullptr, stVeltoModelParam());
            }
            if (!made)
                throw py::value_error("no model can be made of the " + std::to_string(view.GetWidth()) + " x " +
                                      std::to_string(view.GetHeight()) + " template (it needs at least 8 pixels)");
            // Stored only after success: a filled m_TemplateCopy is the sign that m_Model was made
            // of these pixels.
            m_TemplateCopy.assign(copy.data(), copy.data() + copy.size());
        }
        return FindWith(m_Model, search.view, m_SearchRect, param);
    }

    py::tuple SearchRect() const { return RectTuple(m_SearchRect); }
    py::tuple TemplateRect() const { return RectTuple(m_TemplateRect); }
    // Hands out the array object held here, not a copy, so writing to it changes what the next
    // search reads.
    py::array SearchArray() const { return m_Search; }
    py::array TemplateArray() const { return m_Template; }
    // Gives a pair even when the matcher was made with window=None, since WindowArgument has by
    // then replaced None with actual bounds.
    py::object WindowTuple() const { return py::make_tuple(m_Window.low, m_Window.high); }

    // Sizes and types stand in for the pixels. The sizes are those of the whole arrays, and the
    // rectangles follow separately.
    std::string Repr() const {
        return "Matcher(search=<" + ShapeOf(m_Search) + ">, template=<" + ShapeOf(m_Template) +
               ">, search_rect=" + std::string(py::repr(SearchRect())) +
               ", template_rect=" + std::string(py::repr(TemplateRect())) + ")";
    }

private:
    // Whether the template copy the model was made of holds these pixels.
    bool SameTemplate(const StridedView& part) const {
        // Called by Find to decide whether the stored model can be used again. It compares the
        // pixels themselves, so an array refilled with the same values does not cost a new model.
        const int width = part.GetWidth();
        // The size is compared before any pixel, so the row comparisons below stay inside the
        // copy. An empty copy, as before the first find() or after a failed remake, fails here.
        if (!m_Model.IsValid() || m_TemplateCopy.size() != static_cast<size_t>(width) * part.GetHeight()) return false;
        // Compared row by row because the copy is packed while the rows of part lie as far apart
        // as those of the whole template array. The first differing row ends the loop.
        for (int y = 0; y < part.GetHeight(); ++y)
            if (std::memcmp(m_TemplateCopy.data() + static_cast<size_t>(y) * width, part.GetDataAddress(0, y),
                            static_cast<size_t>(width)) != 0)
                return false;
        return true;
    }

    // The array as it is now: uint8 read in place, uint16 through the window.
    // Refused when its shape no longer holds the rectangle given.
    Image Current(const py::array& array, const char* name) const {
        Image image = ImageArgument(array, name, &m_Window);
        const CRect& rect = array.is(m_Search) ? m_SearchRect : m_TemplateRect;
        // right and bottom are exclusive, so a rectangle ending at 640 still fits an image 640
        // wide. The test is needed for each search because a numpy array's shape can be changed in
        // place after construction.
        if (rect.right > image.view.GetWidth() || rect.bottom > image.view.GetHeight())
            throw py::value_error(std::string(name) + " no longer holds its rectangle");
        return image;
    }

    // One window for both arrays, applied by the constructor and again by each search.
    Window m_Window;
    py::array m_Search;  // the arrays given, read afresh by every search
    py::array m_Template;
    CRect m_SearchRect;  // as given
    CRect m_TemplateRect;
    CVeltoMatch m_Matcher;                      // match_single's search
    CVeltoModel m_Model;                        // find's search, made of m_TemplateCopy
    std::vector<unsigned char> m_TemplateCopy;  // the template's pixels the model holds, row after row
    std::mutex m_Busy;                          // one search at a time on this matcher, whichever thread asks
};

// A template made into a search model once: turned copies over an angle
// range, a mask of the part's pixels. Its own copies of the template and
// mask (uint8) are kept for pickling and shown as properties; Find is const
// and safe from any number of threads at once, so no lock is taken.
class Model {
public:
    // Copies and checks the inputs, makes the search model, and last marks the copies read-only.
    // FromState comes through here too, so an unpickled model passes the same checks as a new one.
    Model(const py::object& templ, const py::object& mask, const py::object& angle, const py::object& step,
          const py::object& window)
        : m_Window(WindowArgument(window)) {
        const Image templateImage = ImageArgument(templ, "template", &m_Window);
        // Taken after the window was applied, so a uint16 template is stored as the 8-bit pixels
        // actually searched for, and these are what gets pickled.
        m_Template = CopyOf(templateImage.view);
        const int width = templateImage.view.GetWidth();
        const int height = templateImage.view.GetHeight();
        if (!mask.is_none()) {
            py::object given = mask;
            // A bool mask becomes uint8 with True as 1 and False as 0, which suits the rule that
            // nonzero pixels are the part. Other masks go to ImageArgument as they are.
            if (py::isinstance<py::array>(mask) && IsBoolDtype(py::reinterpret_borrow<py::array>(mask).dtype()))
                given = mask.attr("astype")("uint8");
            const Image maskImage = ImageArgument(given, "mask");
            if (maskImage.view.GetWidth() != width || maskImage.view.GetHeight() != height)
                throw py::value_error("mask is " + std::to_string(maskImage.view.GetWidth()) + " x " +
                                      std::to_string(maskImage.view.GetHeight()) + ", the template " +
                                      std::to_string(width) + " x " + std::to_string(height) +
                                      "; a mask has the template's shape");
            m_Mask = CopyOf(maskImage.view);
            m_HasMask = true;
            py::ssize_t part = 0;
            const std::uint8_t* pixels = m_Mask.data();
            // Counts nonzero pixels whatever their value, so masks of 0 and 1 and of 0 and 255
            // count alike. Fewer than 8 is refused here with the count, before any turned copy is
            // made.
            for (py::ssize_t i = 0; i < m_Mask.size(); ++i) part += pixels[i] != 0;
            if (part < 8)
                throw py::value_error("mask marks " + std::to_string(part) +
                                      " part pixels (nonzero); at least 8 are needed");
        }
        PairArgument(angle, "angle", m_Param.dAngleStart, m_Param.dAngleExtent);
        // The extent test is a negated range, so NaN fails it as well; the start may be any finite
        // angle, negative ones included.
        if (!std::isfinite(m_Param.dAngleStart) || !(m_Param.dAngleExtent >= 0.0 && m_Param.dAngleExtent <= 360.0))
            throw py::value_error(
                "angle must be (start, extent) in degrees with a finite start and an extent in "
                "0 ... 360, got " +
                std::string(py::repr(angle)));
        if (!step.is_none()) {
            const double value = step.cast<double>();
            // Zero is refused rather than taken as automatic, because None is the way to ask for
            // that and State() writes None for any step that is not above 0. The negated form
            // refuses NaN too.
            if (!(value > 0.0 && value <= 45.0))
                throw py::value_error("step must be None (automatic) or a number of degrees in (0, 45], got " +
                                      std::string(py::repr(step)));
            m_Param.dAngleStep = value;
        }
        if (width < 3 || height < 3 || static_cast<long long>(width) * height < 8)
            throw py::value_error("the template (" + std::to_string(width) + " x " + std::to_string(height) +
                                  ") is too small for a model: at least 3 x 3 and 8 pixels are needed");
        const StridedView view = ViewOf(m_Template);
        // Declared outside the condition because its address is handed to Create below and must
        // still be valid there.
        StridedView maskView;
        if (m_HasMask) maskView = ViewOf(m_Mask);
        int made;
        {
            // The object is still being constructed, so no other thread can reach its arrays or
            // its model while the GIL is released.
            py::gil_scoped_release release;
            made = m_Model.Create(view, CRect(0, 0, width, height), m_HasMask ? &maskView : nullptr, m_Param);
        }
        if (!made)
            throw py::value_error("no model can be made of this template" + std::string(m_HasMask ? " and mask" : "") +
                                  ": some turned copy keeps fewer than 8 part pixels");
        // The arrays are handed out as properties, and a write to them would make them, and the
        // pickled state, differ from the model already made. This has to come after ViewOf, whose
        // mutable_data refuses a read-only array.
        m_Template.attr("setflags")(py::arg("write") = false);
        if (m_HasMask) m_Mask.attr("setflags")(py::arg("write") = false);
    }

    // Changes no member: settings, views and results are all locals, and the model is only read. A
    // change that stored anything in the object here would need a lock.
    std::vector<Match> Find(const py::object& imageObject, const py::object& rectObject, int count, double minScore,
                            double maxOverlap, const py::object& level, const std::string& method,
                            bool subPixel) const {
        const stVeltoFindParam param = FindArguments(count, minScore, maxOverlap, level, method, subPixel);
        // The image is read through the window fixed when the model was made, so image and
        // template get the same mapping from 16 to 8 bits.
        const Image image = ImageArgument(imageObject, "image", &m_Window);
        const CRect rect = RectArgument(rectObject, "rect", image.view.GetWidth(), image.view.GetHeight());
        // Only for models that do not turn. A 100 x 20 part does not fit a 30 x 110 rectangle
        // upright but does when turned by 90 degrees, so with an extent above 0 the decision is
        // left to the search and to FindWith's message.
        if (m_Param.dAngleExtent <= 0.0 && (m_Model.GetWidth() > rect.Width() || m_Model.GetHeight() > rect.Height()))
            throw py::value_error("the template (" + std::to_string(m_Model.GetWidth()) + " x " +
                                  std::to_string(m_Model.GetHeight()) + ") is larger than the search rectangle (" +
                                  std::to_string(rect.Width()) + " x " + std::to_string(rect.Height()) + ")");
        return FindWith(m_Model, image.view, rect, param);
    }

    // Five values in the order of the constructor's parameters, which FromState depends on. The
    // search model itself is left out and made again on loading. The step is the one asked for, so
    // an automatic step is saved as None and chosen anew.
    py::tuple State() const {
        return py::make_tuple(
            m_Template, m_HasMask ? py::object(m_Mask) : py::object(py::none()),
            py::make_tuple(m_Param.dAngleStart, m_Param.dAngleExtent),
            m_Param.dAngleStep > 0.0 ? py::object(py::float_(m_Param.dAngleStep)) : py::object(py::none()),
            py::make_tuple(m_Window.low, m_Window.high));
    }

    // Passes the values to the constructor by position, so a change to its parameters or to
    // State() must be made in both, and the count of 5 with them. Making the model again costs as
    // much as the first time.
    static std::unique_ptr<Model> FromState(const py::tuple& state) {
        if (state.size() != 5) throw py::value_error("a Model is pickled as 5 values");
        return std::unique_ptr<Model>(new Model(state[0], state[1], state[2], state[3], state[4]));
    }

    py::object TemplateArray() const { return m_Template; }
    // Without a mask m_Mask is an empty array, not None, so the flag decides what Python sees.
    py::object MaskArray() const { return m_HasMask ? py::object(m_Mask) : py::object(py::none()); }
    py::tuple Angle() const { return py::make_tuple(m_Param.dAngleStart, m_Param.dAngleExtent); }
    // The step the model works with, unlike the one in State(): for a model made with step=None
    // this gives the number chosen, not None.
    double Step() const { return m_Model.GetAngleStep(); }
    py::tuple WindowTuple() const { return py::make_tuple(m_Window.low, m_Window.high); }

    std::string Repr() const {
        return "Model(template=<" + std::to_string(m_Model.GetWidth()) + "x" + std::to_string(m_Model.GetHeight()) +
               ">, mask=" +
               (m_HasMask ? "<" + std::to_string(m_Mask.shape(1)) + "x" + std::to_string(m_Mask.shape(0)) + ">"
                          : std::string("None")) +
               ", angle=" + std::string(py::repr(Angle())) + ", step=" + Float(Step()) + ")";
    }

private:
    Window m_Window;
    // Keeps the angles and step as asked for, for pickling and the angle property. A step not
    // above 0 means automatic.
    stVeltoModelParam m_Param;
    py::array_t<std::uint8_t> m_Template;
    py::array_t<std::uint8_t> m_Mask;  // when m_HasMask
    // Needed because a default-made array_t is a valid empty array and cannot itself show that no
    // mask was given.
    bool m_HasMask = false;
    CVeltoModel m_Model;
};

// The four values a match unpacks to, leaving out dx and dy. Iteration and indexing both use this
// tuple, and __len__ returns 4 to agree with it, as __match_args__ does by naming the same four.
py::tuple MatchFields(const Match& m) { return py::make_tuple(m.x, m.y, m.score, m.angle); }

std::string MatchRepr(const Match& m) {
    return "Match(x=" + Float(m.x) + ", y=" + Float(m.y) + ", dx=" + Float(m.dx) + ", dy=" + Float(m.dy) +
           ", score=" + Float(m.score) + ", angle=" + Float(m.angle) + ")";
}

// Matches order by score alone; other objects are not ordered against them.
template <typename Compare>
py::object CompareScores(const Match& a, const py::object& other, Compare compare) {
    // Returning NotImplemented lets Python try the other operand's method and then raise TypeError
    // for an ordering. It is a shared object, so it is borrowed, which adds the reference the
    // returned object will give up.
    if (!py::isinstance<Match>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Two matches with the same score at different places satisfy both <= and >= yet are not
    // equal, since __eq__ compares all six fields.
    return py::bool_(compare(a.score, other.cast<const Match&>().score));
}

}  // namespace

// Match is registered before the two classes whose methods return it, so that pybind11 can show
// its Python name in their signatures.
void AddMatching(py::module_& module) {
    py::class_<Match> match(module, "Match", R"doc(One match of a template: an immutable value.

x, y: the template's top-left corner in search-image pixels (fractional with
sub-pixel positions on); dx, dy: the same corner relative to the search
rectangle's top-left corner; score: the correlation score there, in -1 ... 1
(0 ... 1 for "ncc"); angle: degrees the template was turned by (0.0 for
searches without turning).

A match unpacks as ``x, y, score, angle = match``, orders by score (so
``max(matches)`` is the best), compares equal field by field, hashes, pickles
and gives its fields as a dict by ``_asdict()``.)doc");
    // Lets a pattern such as case Match(x, y, score, angle) bind by position, in the same order as
    // unpacking.
    match.attr("__match_args__") = py::make_tuple("x", "y", "score", "angle");
    match
        .def(py::init([](double x, double y, double dx, double dy, double score, double angle) {
                 return Match{x, y, dx, dy, score, angle};
             }),
             py::arg("x"), py::arg("y"), py::arg("dx"), py::arg("dy"), py::arg("score"), py::arg("angle") = 0.0)
        .def_readonly("x", &Match::x, "The template's left edge in search-image pixels.")
        .def_readonly("y", &Match::y, "The template's top edge in search-image pixels.")
        .def_readonly("dx", &Match::dx, "x relative to the search rectangle's left edge.")
        .def_readonly("dy", &Match::dy, "y relative to the search rectangle's top edge.")
        .def_readonly("score", &Match::score, "The correlation score.")
        .def_readonly("angle", &Match::angle, "Degrees the template was turned by, counter-clockwise as displayed.")
        .def("__repr__", &MatchRepr)
        .def("__iter__", [](const Match& m) { return py::iter(MatchFields(m)); })
        .def("__len__", [](const Match&) { return 4; })
        .def("__getitem__",
             [](const Match& m, const py::object& index) {
                 // Leaving the index to a real tuple gives Python's usual rules: m[-1] is the
                 // angle, m[1:3] is (y, score), and m[4] raises IndexError.
                 const py::tuple fields = MatchFields(m);
                 // The conversion to py::object performs the lookup while the local tuple still
                 // exists. Without it the lambda would return a pybind11 accessor that refers to
                 // that tuple.
                 return py::object(fields[index]);
             })
        .def(
            "_asdict",
            [](const Match& m) {
                // Holds all six fields, dx and dy among them, unlike unpacking. It is a new dict,
                // so changing it does not change the match.
                py::dict fields;
                fields["x"] = m.x;
                fields["y"] = m.y;
                fields["dx"] = m.dx;
                fields["dy"] = m.dy;
                fields["score"] = m.score;
                fields["angle"] = m.angle;
                return fields;
            },
            "The fields x, y, dx, dy, score and angle as a new dict.")
        .def("__eq__",
             [](const Match& a, const py::object& other) -> py::object {
                 // For == Python falls back to identity when both sides return NotImplemented, so
                 // comparing a match with an unrelated object gives False rather than an error.
                 if (!py::isinstance<Match>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const Match& b = other.cast<const Match&>();
                 // Exact comparison with no tolerance, over the same six fields that __hash__
                 // uses, so equal matches also hash alike.
                 return py::bool_(a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy && a.score == b.score &&
                                  a.angle == b.angle);
             })
        .def("__lt__", [](const Match& a, const py::object& b) { return CompareScores(a, b, std::less<double>()); })
        .def("__le__",
             [](const Match& a, const py::object& b) { return CompareScores(a, b, std::less_equal<double>()); })
        .def("__gt__", [](const Match& a, const py::object& b) { return CompareScores(a, b, std::greater<double>()); })
        .def("__ge__",
             [](const Match& a, const py::object& b) { return CompareScores(a, b, std::greater_equal<double>()); })
        .def("__hash__",
             [](const Match& m) { return py::hash(py::make_tuple(m.x, m.y, m.dx, m.dy, m.score, m.angle)); })
        .def(py::pickle([](const Match& m) { return py::make_tuple(m.x, m.y, m.dx, m.dy, m.score, m.angle); },
                        [](const py::tuple& t) {
                            // 5 values: a match pickled before matches had an angle.
                            if (t.size() != 5 && t.size() != 6)
                                throw py::value_error("a Match is pickled as 6 numbers");
                            return Match{t[0].cast<double>(), t[1].cast<double>(),
                                         t[2].cast<double>(), t[3].cast<double>(),
                                         t[4].cast<double>(), t.size() == 6 ? t[5].cast<double>() : 0.0};
                        }));

    // The defaults of the two searches differ: find() uses min_score 0.5 and level "auto",
    // match_single uses level 2 and a None that MatchSingle turns into 0.3. No pickling is defined
    // for this class, unlike Match and Model.
    py::class_<Matcher>(module, "Matcher", R"doc(Finds a template inside a search image.

Matcher(search, template, search_rect=None, template_rect=None, window=None)
takes two 2-D arrays and the rectangles (left, top, right, bottom) to use of
each, the whole image by default. uint8 arrays are read in place (no copy);
uint16 arrays are mapped onto 0 ... 255 through window = (low, high) (None:
the full range), as read_image maps 16-bit files. Every search reads the
arrays as they are when it starts, so a frame may be refilled in place
(frame[:] = next_frame) between searches; the matcher keeps both arrays
alive. One matcher runs one search at a time: threads that share a matcher
take turns, threads with a matcher each run in parallel (the GIL is
released).

Raises TypeError for arrays that cannot be read and ValueError for a
rectangle that is empty or outside its image, or a template larger than the
search rectangle.)doc")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&>(),
             py::arg("search"), py::arg("template"), py::arg("search_rect") = py::none(),
             py::arg("template_rect") = py::none(), py::arg("window") = py::none())
        .def("find", &Matcher::Find, py::arg("count") = 1, py::arg("min_score") = 0.5,
             py::arg("level") = py::str("auto"), py::arg("method") = "zncc", py::arg("max_overlap") = 0.5,
             py::arg("subpixel") = true,
             R"doc(Every placement of the template scoring at least min_score, best first, at most count.

Candidates are tracked from the coarse level ("auto", or 0 ... 4: images
reduced by 2**level) to full resolution, so the best placement is found as an
exhaustive search finds it. A match overlapping a better one by more than
max_overlap of the template's area is left out. Positions always keep the
whole template inside the search rectangle. method is "zncc" or "ncc" in any
case. Returns an empty list when nothing scores min_score. Raises ValueError
for count < 1, max_overlap outside 0 ... 1, a NaN min_score or an unknown
level or method.)doc")
        .def(
            "match_single", &Matcher::MatchSingle, py::arg("level") = 2, py::arg("min_score") = py::none(),
            py::arg("method") = "zncc", py::arg("subpixel") = true, py::kw_only(), py::arg("threshold") = py::none(),
            R"doc(The single best placement by one coarse-to-fine search, or None when it scores below min_score (default 0.3).

This search rounds: it uses the search and template rectangles with their
widths and heights rounded down to multiples of 4 (keeping left and top), so
it needs a template of at least 4 x 4; find() uses them as given. level
0 ... 4 reduces the images by 2**level for the coarse search (0 is a
full-resolution search; a template nearly as wide as the search rectangle is
always searched at 0). min_score is used as at most 0.99. A coarse result the
matcher cannot refine at full resolution (near the image's edge) is searched
again at level 0, so a returned position is always in full-resolution pixels;
it may put the template up to 2**level + 1 pixels beyond the search rectangle
(never beyond the image), where the refinement overhangs it. threshold is the
old name of min_score (deprecated). Raises ValueError for a level outside
0 ... 4, a NaN min_score, an unknown method or a template the rounding leaves
empty or not smaller than the search rectangle.)doc")
        .def_property_readonly("search_rect", &Matcher::SearchRect,
                               "The search rectangle: (left, top, right, bottom), as given.")
        .def_property_readonly("template_rect", &Matcher::TemplateRect,
                               "The template rectangle: (left, top, right, bottom), as given.")
        .def_property_readonly("window", &Matcher::WindowTuple,
                               "The (low, high) range through which uint16 arrays are read.")
        .def_property_readonly("search", &Matcher::SearchArray, "The search image, the array given.")
        .def_property_readonly("template", &Matcher::TemplateArray, "The template image, the array given.")
        .def("__repr__", &Matcher::Repr);

    // The py::arg names are tied to C++ parameters by position, so they must follow the order of
    // Model::Find. That order differs from Matcher::Find: max_overlap comes before level here and
    // after method there, and a call with positional arguments does not carry over from one class
    // to the other.
    py::class_<Model>(module, "Model", R"doc(A template made into a search model once, then searched in many images.

Model(template, mask=None, angle=(0, 0), step=None, window=None) takes the
template as a 2-D array (uint8, or uint16 through window = (low, high) as
read_image maps 16-bit files), and optionally a mask of its shape (uint8 or
bool) whose nonzero pixels are the part: the others are not scored, so a
disc or an outline is found on any background. angle = (start, extent) in
degrees: the part is searched turned by start ... start + extent (positive
counter-clockwise as displayed, as OpenCV's getRotationMatrix2D); (0, 0)
searches without turning, extent 360 every angle. step is the angle step in
degrees at full resolution, None for one chosen from the template's size.

The model copies the template and mask: changing the arrays afterwards does
not change it. find() releases the GIL, and any number of threads may search
one model at once, without a lock. A model pickles (its template, mask,
angles and window), so it can be sent to Dask workers.

Raises TypeError for arrays that cannot be read, ValueError for a mask of
another shape or with fewer than 8 part pixels, an angle extent outside
0 ... 360, a step outside (0, 45] or a template too small.)doc")
        .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, const py::object&>(),
             py::arg("template"), py::arg("mask") = py::none(), py::arg("angle") = py::make_tuple(0, 0),
             py::arg("step") = py::none(), py::arg("window") = py::none())
        .def(
            "find", &Model::Find, py::arg("image"), py::arg("rect") = py::none(), py::arg("count") = 1,
            py::arg("min_score") = 0.5, py::arg("max_overlap") = 0.5, py::arg("level") = py::str("auto"),
            py::arg("method") = "zncc", py::arg("subpixel") = true,
            R"doc(Every pose of the part in rect (None: the whole image) scoring at least min_score, best fit first, at most count.

A turned model ranks its matches by how well the fitted pose fits, so a
later match's score may be above an earlier one's.
Each Match: x, y the template's top-left corner were it centred, unturned,
on the part's centre (at angle 0 simply its top-left corner), dx, dy the same
relative to rect, angle the part's angle in degrees (fitted below the step
with subpixel=True), score the score of the part's pixels there. The whole
turned part lies inside rect. A match whose turned rectangle overlaps a
better one's by more than max_overlap of the template's area is left out.
level is "auto" or 0 ... 4, method "zncc" or "ncc" (any case). A uint16
image goes through the model's window. Raises ValueError for count < 1,
max_overlap outside 0 ... 1, a NaN min_score, an unknown level or method,
or a rect outside the image or too small for the part.)doc")
        .def_property_readonly("template", &Model::TemplateArray, "The model's copy of the template (read-only uint8).")
        .def_property_readonly("mask", &Model::MaskArray, "The model's copy of the mask (read-only uint8), or None.")
        .def_property_readonly("angle", &Model::Angle, "(start, extent) in degrees.")
        .def_property_readonly("step", &Model::Step, "The angle step searched at full resolution, in degrees.")
        .def_property_readonly("window", &Model::WindowTuple,
                               "The (low, high) range through which uint16 arrays are read.")
        .def("__repr__", &Model::Repr)
        .def(py::pickle([](const Model& model) { return model.State(); }, &Model::FromState));
}

}  // namespace veltopy
