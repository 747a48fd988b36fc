// velto pitch: CVeltoPitch on a BMP file.
#include "batch.h"
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "formats.h"
#include "json.h"
#include "outputs.h"
#include "plot.h"
#include "report.h"

#include <veltobuffer/veltopitch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace velto {

namespace {

// Measures the pitch of a repeating pattern in x and y by comparing a window with its shifted
// copies, and tells whether both were found. RunPitch parses the options into one PitchSetup, and
// MeasurePitch uses it per file: it loads the image, settles the expected pitches, runs
// CVeltoPitch and fills a Direction for x and for y. Expected pitches have to be settled before
// CVeltoPitch is constructed, as they set the shifts it searches. The same PitchMeasure then feeds
// the overlay, the report, the JSON and the text, and its found flag decides between accepted and
// rejected.
struct Direction {
    const char* name;  // "x" or "y"
    int expected;      // truncated expected pitch
    int range;
    bool fits;   // the shifted windows fit in the rectangle
    int needed;  // the rectangle extent needed beyond which it fits
    int extent;  // the rectangle's extent in this direction
    double pitch;
    // A pitch of 0 stands for no result, so both conditions are needed: the windows had room, and
    // the search gave a positive pitch.
    bool Found() const { return fits && pitch > 0.0; }
};

// Keeps apart the two ways of having no pitch: a rectangle too small to measure in, and a search
// without a usable best shift.
std::string DescribeText(const Direction& d) {
    // The shifts run from expected - range up to but not including expected + range: 100 with
    // range 4 gives 96 ... 103.
    const int low = d.expected - d.range, high = d.expected + d.range - 1;
    if (!d.fits)
        return Printf("not measured (rectangle %s %d; needs more than %d)", d.name[0] == 'x' ? "width" : "height",
                      d.extent, d.needed);
    if (!d.Found()) return Printf("not found (best shift at the end of %d ... %d)", low, high);
    return Printf("%.3f px  (expected %d, shifts %d ... %d)", d.pitch, d.expected, low, high);
}

}  // namespace

namespace {

// The options common to all files of a run. nominalX and nominalY are filled even without
// --nominal; nominalGiven tells whether they may be replaced by an estimate.
struct PitchSetup {
    double nominalX, nominalY;
    bool nominalGiven;
    int windowW, windowH, rangeX, rangeY;
    WindowChoice levels;
};

struct PitchMeasure {
    std::unique_ptr<CImageBuffer> image;
    CRect rect;
    // Zeroed, so Found() is false for both until MeasurePitch fills them in.
    Direction x{}, y{};
    bool found = false;
    InputLevels levels;
    double nominalX = 0.0, nominalY = 0.0;    // the expected pitches used
    bool estimated = false;                   // estimated from the image (no --nominal)
    double estimateX = 0.0, estimateY = 0.0;  // the estimates; 0 where no period showed
};

PitchMeasure MeasurePitch(const std::string& path, const Args& args, const PitchSetup& s) {
    PitchMeasure m;
    m.image = LoadInput(path, s.levels, &m.levels);
    const CImageBuffer& image = *m.image;
    m.rect = RectInside(args.Value("rect"), "--rect", image, "");
    const CRect& rect = m.rect;
    // Checked before the estimate and the search, both of which take the window size. A window as
    // large as the rectangle passes here and is reported later as not measured.
    if (s.windowW > rect.Width() || s.windowH > rect.Height())
        Fail(Printf("the %d x %d window does not fit in the %d x %d rectangle", s.windowW, s.windowH, rect.Width(),
                    rect.Height()));

    m.nominalX = s.nominalX;
    m.nominalY = s.nominalY;
    if (!s.nominalGiven) {
        // No expected pitch given: the period the difference lines show,
        // rounded, so that the search range lies around it; a period as long
        // as still leaves room for the window and the range.
        m.estimated = true;
        // The two directions are estimated independently. Where one gives 0, its nominal stays at
        // the value from the setup, which is 100 without --nominal.
        m.estimateX = CVeltoPitch::EstimatePitchX(image, rect, s.windowW, s.rangeX);
        m.estimateY = CVeltoPitch::EstimatePitchY(image, rect, s.windowH, s.rangeY);
        // Adding 0.5 before floor rounds to the nearest pixel: 37.4 becomes 37. An estimate of 7.6
        // rounds to 8 and is raised to 10, the lower limit that --nominal has too.
        if (m.estimateX > 0.0) m.nominalX = std::max(10.0, std::floor(m.estimateX + 0.5));
        if (m.estimateY > 0.0) m.nominalY = std::max(10.0, std::floor(m.estimateY + 0.5));
    }
    CVeltoPitch pitch(m.nominalX, m.nominalY, s.windowW, s.windowH, s.rangeX, s.rangeY);
    // The pitches are read from the object below, so the check has to run first.
    pitch.CheckPitch(*m.image, rect);

    // The cast truncates, so a nominal of 100.7 is searched around 100. The false and the 0 only
    // fill the places of fits and needed, which are set further down.
    m.x = Direction{"x", static_cast<int>(m.nominalX), s.rangeX, false, 0, rect.Width(), pitch.m_PitchX};
    m.y = Direction{"y", static_cast<int>(m.nominalY), s.rangeY, false, 0, rect.Height(), pitch.m_PitchY};
    // Room for the window at the largest shift, with a margin: with the defaults 100 + 2 * 4 + 100
    // = 208. The comparison below is strict, so the rectangle must measure at least 209 pixels.
    m.x.needed = m.x.expected + 2 * s.rangeX + s.windowW;
    m.y.needed = m.y.expected + 2 * s.rangeY + s.windowH;
    m.x.fits = m.x.extent > m.x.needed;
    m.y.fits = m.y.extent > m.y.needed;
    // One missing direction is enough to reject the file, though the pitch of the other is still
    // reported.
    m.found = m.x.Found() && m.y.Found();
    return m;
}

// The window, and its copies at the measured pitches.
std::vector<OverlayMark> PitchMarks(const PitchMeasure& m, const PitchSetup& s, bool labels) {
    const CRect& rect = m.rect;
    // The window sits in the rectangle's top-left corner, and the copies are moved from there by
    // the pitch.
    const CRect window(rect.left, rect.top, rect.left + s.windowW, rect.top + s.windowH);
    std::vector<OverlayMark> marks = {OverlayMark{rect, kCyan, labels ? "inspection" : "", true, false},
                                      OverlayMark{window, kYellow, labels ? "window" : "", false, false}};
    // Walks over the addresses of the members, not over copies, because the choice of axis below
    // compares d with &m.x.
    for (const Direction* d : {&m.x, &m.y}) {
        if (!d->Found()) continue;
        // Boxes need whole pixels, so the shift is rounded while the label keeps the decimals:
        // 99.6 moves the box by 100 and is labelled 99.60.
        const int shift = static_cast<int>(std::lround(d->pitch));
        const CRect moved = d == &m.x ? CRect(window.left + shift, window.top, window.right + shift, window.bottom)
                                      : CRect(window.left, window.top + shift, window.right, window.bottom + shift);
        marks.push_back(
            OverlayMark{moved, kGreen, labels ? Printf("pitch %s %.2f", d->name, d->pitch) : "", true, false});
    }
    return marks;
}

void PitchExtras(const PitchMeasure& m, const PitchSetup& s, FileExtras& extras) {
    if (!extras.wanted) return;
    // The strings behind c_str() are temporaries that last until the end of this full expression,
    // so they must stay inside the call.
    extras.result = Printf("x %s, y %s", m.x.Found() ? Printf("%.3f", m.x.pitch).c_str() : "-",
                           m.y.Found() ? Printf("%.3f", m.y.pitch).c_str() : "-");
    // The report has one score per file and takes the x pitch; hasScore marks it as missing when x
    // was not found, whatever y gave.
    extras.score = m.x.pitch;
    extras.hasScore = m.x.Found();
    // No labels on the thumbnail, just the boxes.
    extras.thumbnail = ThumbnailPng(*m.image, PitchMarks(m, s, false));
}

// The fields of --json after "file", the same for a batch's --jsonl.
void PitchFields(Json& json, const PitchMeasure& m, const PitchSetup& s) {
    json.Field("found", m.found);
    // Both keys are written in either case, with null for a pitch not found, so a reader can rely
    // on them.
    for (const Direction* d : {&m.x, &m.y}) {
        json.Key(std::string("pitch_") + d->name);
        if (d->Found())
            json.Number(d->pitch);
        else
            json.Null();
    }
    // These tell whether the rectangle had room, not whether a pitch was found: true next to a
    // null pitch means that the search ran without a result.
    json.Field("measured_x", m.x.fits).Field("measured_y", m.y.fits);
    json.Key("rect").Integers({m.rect.left, m.rect.top, m.rect.right, m.rect.bottom});
    // The expected pitches used for this file, after rounding and the lower limit; the raw
    // estimates follow under "estimate".
    json.Key("nominal").BeginArray().Number(m.nominalX).Number(m.nominalY).EndArray();
    json.Field("nominal_estimated", m.estimated);
    if (m.estimated) {
        json.Key("estimate").BeginArray();
        for (const double e : {m.estimateX, m.estimateY}) {
            // An estimate of 0 means that no period showed, so it is written as null and not as a
            // length.
            if (e > 0.0)
                json.Number(e);
            else
                json.Null();
        }
        json.EndArray();
    }
    json.Key("window").Integers({s.windowW, s.windowH});
    json.Key("range").Integers({s.rangeX, s.rangeY});
    WindowField(json, "gray_window", m.levels);
}

}  // namespace

// Follows the order of RunNoise: options first, then a batch or a single measurement, then outputs
// and text. Unlike there, the exit code depends on the result.
int RunPitch(int argc, char** argv) {
    const Args args = BatchArgs(argc, argv,
                                {{"rect", true},
                                 {"nominal", true},
                                 {"window", true},
                                 {"range", true},
                                 {"overlay", true},
                                 {"overlay-scale", true},
                                 {"json", false},
                                 {"gray-window", true}});
    BatchInput input = ReadBatchInput(args, 0, "FILE");
    input.reportScore = "pitch x";
    CheckOutputNames(args, {{"overlay", &OverlayFormats()}, {"report", &ReportFormats()}});
    // --window is the compared window here, so the 16-bit range has its own name.
    const WindowChoice levels = WindowOption(args, "gray-window");

    // Defaults for the options below; the nominal pair also stands in for a direction in which the
    // estimate finds no period.
    double nominalX = 100.0, nominalY = 100.0;
    int windowW = 100, windowH = 100, rangeX = 4, rangeY = 4;
    if (const std::string* text = args.Value("nominal")) {
        ParseRealPair("--nominal", *text, nominalX, nominalY);
        if (nominalX < 10.0 || nominalY < 10.0 || nominalX > 65536.0 || nominalY > 65536.0)
            Fail("--nominal: expected pitches must lie in 10 ... 65536 pixels");
    }
    if (const std::string* text = args.Value("window")) ParseIntPair("--window", *text, windowW, windowH, 1, 65536);
    if (const std::string* text = args.Value("range")) ParseIntPair("--range", *text, rangeX, rangeY, 2, 65536);

    // Filled by position, so the order has to match the members of PitchSetup.
    PitchSetup setup{nominalX, nominalY, args.Has("nominal"), windowW, windowH, rangeX, rangeY, levels};
    if (input.batch) {
        if (args.Has("overlay")) Fail("--overlay takes a single input file");
        if (args.Has("json")) Fail("--json takes a single input file; use --jsonl for a batch");
        return RunBatch("pitch", input,
                        [&](const std::string& file, Json& json, std::string& text, long long&, FileExtras& extras) {
                            const PitchMeasure m = MeasurePitch(file, args, setup);
                            PitchFields(json, m, setup);
                            PitchExtras(m, setup, extras);
                            text =
                                Printf("%s  x %s  y %s  %s\n", m.found ? "found    " : "not found",
                                       m.x.Found() ? Printf("%.3f", m.x.pitch).c_str() : "-",
                                       m.y.Found() ? Printf("%.3f", m.y.pitch).c_str() : "-", TextName(file).c_str());
                            // A file counts as rejected when either direction has no pitch.
                            return m.found ? FileStatus::kAccepted : FileStatus::kRejected;
                        });
    }

    const std::string path = input.files[0];
    const auto start = std::chrono::steady_clock::now();
    const PitchMeasure measured = MeasurePitch(path, args, setup);
    FileResult single;
    single.file = path;
    single.status = measured.found ? FileStatus::kAccepted : FileStatus::kRejected;
    single.extras.wanted = input.reportPath != nullptr;
    PitchExtras(measured, setup, single.extras);
    BatchCounts counts;
    // The conditional below yields the counter itself, so exactly one of accepted and rejected
    // becomes 1 and the other keeps its initial value.
    counts.files = 1;
    (measured.found ? counts.accepted : counts.rejected) = 1;
    // Taken before the overlay and the report are written, so their time is not included.
    counts.seconds = single.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::unique_ptr<CImageBuffer>& image = measured.image;
    const CRect rect = measured.rect;
    const Direction& x = measured.x;
    const Direction& y = measured.y;
    const bool found = measured.found;

    const std::string* overlayPath = args.Value("overlay");
    RunOutputs outputs;
    if (overlayPath != nullptr)
        WriteOverlay(outputs, *overlayPath, *image, PitchMarks(measured, setup, true), OverlayScaleOption(args));
    WriteReport(outputs, "pitch", input, {single}, counts);
    // Outputs are committed for a rejected file as well, so the overlay can show what was
    // searched.
    outputs.Commit();

    if (args.Has("json")) {
        Json json;
        json.BeginObject().Field("file", path);
        PitchFields(json, measured, setup);
        if (overlayPath != nullptr) json.Field("overlay", *overlayPath);
        json.EndObject();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        out += "pitch x  " + DescribeText(x) + "\n";
        out += "pitch y  " + DescribeText(y) + "\n";
        if (measured.estimated) {
            // Prints "none" for an estimate of 0, the counterpart of the null in the JSON.
            const auto shown = [](double e) { return e > 0.0 ? Printf("%.2f", e) : std::string("none"); };
            out += "nominal  " + shown(measured.estimateX) + ", " + shown(measured.estimateY) +
                   " estimated from the difference lines' autocorrelation (no --nominal)\n";
        }
        out += Printf("rect     %s, window %d x %d at its top-left corner\n", RectText(rect).c_str(), windowW, windowH);
        if (overlayPath != nullptr) out += "overlay  " + *overlayPath + "\n";
        std::fputs(out.c_str(), stdout);
    }
    // A pitch missing in x or y gives the rejected exit code, so a script can tell it without
    // reading the text.
    return found ? kExitOk : kExitRejected;
}

}  // namespace velto
