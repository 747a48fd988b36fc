// velto noise: CNoiseLevel on a BMP file, with the histogram as SVG and the marks picture.
#include "batch.h"
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "formats.h"
#include "json.h"
#include "noise_run.h"
#include "plot.h"
#include "report.h"

#include <veltobuffer/noiselevel.h>
#include <veltobuffer/svgdc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace velto {

// Measures the noise of a picture from the differences between pixels a given shift apart, and
// recommends a threshold from the histogram of those differences. RunNoise checks the options,
// then MeasureNoise loads a file, scans the chosen rectangle and calls Recommend, in that order,
// since the recommendation works on the counts of the scan. The resulting NoiseMeasure carries the
// image, the histogram and the settings with their final target to the writers of text, JSON,
// pictures and report. A batch runs the same measurement per file through RunBatch, while a single
// run gathers its files in one RunOutputs and commits them together.
int Recommend(CNoiseLevel& noise, const NoiseSettings& settings) {
    switch (settings.rule) {
        case NoiseRule::kCount: return noise.RecommendThreshold(settings.target);
        case NoiseRule::kAccumulative: return noise.RecommendThresholdAccumulative(settings.target);
        case NoiseRule::kRatio1: return noise.RecommendThreshold1(settings.ratio);
        case NoiseRule::kRatio2: return noise.RecommendThreshold2(settings.ratio);
        case NoiseRule::kRatio3: return noise.RecommendThreshold3(settings.ratio);
    }
    // Reached when rule holds none of the enumerators; with no default label, a compiler can warn
    // about a newly added rule that has no case here.
    return 0;
}

// These are the spellings that --rule accepts in RunNoise, so the two lists must change together;
// messages, titles and the JSON "rule" field use them too.
const char* RuleName(NoiseRule rule) {
    switch (rule) {
        case NoiseRule::kCount: return "0";
        case NoiseRule::kAccumulative: return "acc";
        case NoiseRule::kRatio1: return "1";
        case NoiseRule::kRatio2: return "2";
        case NoiseRule::kRatio3: return "3";
    }
    return "?";
}

// Decides which of ratio and target is the input of a rule. RunNoise refuses the other option by
// it, and MeasureNoise uses it to choose where the reported target comes from, so a new ratio rule
// has to be added here as well.
bool RuleTakesRatio(NoiseRule rule) {
    return rule == NoiseRule::kRatio1 || rule == NoiseRule::kRatio2 || rule == NoiseRule::kRatio3;
}

// The target comes as a parameter because under a ratio rule it is a result and does not stand in
// settings.target. Rule 1 with ratio 0.5 and target 120 reads "rule 1, ratio 0.5: target 120
// values".
std::string RuleText(const NoiseSettings& settings, int target) {
    if (RuleTakesRatio(settings.rule))
        return Printf("rule %s, ratio %g: target %d values", RuleName(settings.rule), settings.ratio, target);
    return Printf("rule %s, target %d values", RuleName(settings.rule), target);
}

// Serves as the subtitle of the SVG histogram; %g prints a shift of 1.0 as "1" and one of 1.5 as
// "1.5". The scan line of the text output in RunNoise repeats this wording.
std::string ScanLine(const std::string& path, const CRect& rect, const NoiseSettings& settings) {
    return Printf("%s, %s, shift %g along %s, %s", TextName(path).c_str(), RectText(rect).c_str(), settings.shift,
                  settings.axisY ? "y" : "x", settings.edge ? "block differences / 6" : "pixel differences");
}

// First part of the histogram's title, for example "threshold 12 (rule 0, target 123 values)";
// RunNoise appends the count above the threshold and the spread.
std::string ThresholdLine(const NoiseSettings& settings, int threshold, int target) {
    return Printf("threshold %d (%s)", threshold, RuleText(settings, target).c_str());
}

namespace {

// The marks picture of WriteMarks in memory; `picture` names it in the
// message when there is no memory for it.
COwnerBuffer NoiseMarks(const CVeltoBuffer& source, const CRect& rect, const NoiseSettings& settings, int threshold,
                        const char* picture) {
    // The picture has the size of the whole source, not of the rectangle, so one rectangle and one
    // set of coordinates serve for both buffers.
    COwnerBuffer marks(source.GetWidth(), source.GetHeight());
    if (!marks.IsValidBuffer()) Fail(std::string("out of memory for the ") + picture);
    // 128 is neither of the two values WriteNoiseOverlay looks for, so pixels outside the
    // rectangle stay unmarked there. The fill has to come before the drawing, which it would
    // otherwise wipe out.
    marks.MemSet(128);
    // Both crops take the same rectangle, so what is drawn through the second one lands in marks
    // at the place it was read from in source.
    CCropBuffer from(source, rect);
    CCropBuffer to(marks, rect);
    // Axis, shift and edge must be the ones MeasureNoise scanned with, or the marks would show
    // other differences than the histogram counts.
    if (settings.axisY)
        CNoiseLevel::DrawNoisePixel2Bottom(from, to, settings.shift, threshold, 0, settings.edge ? 1 : 0);
    else
        CNoiseLevel::DrawNoisePixel2Right(from, to, settings.shift, threshold, 0, settings.edge ? 1 : 0);
    return marks;
}

}  // namespace

void WriteMarks(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& source, const CRect& rect,
                const NoiseSettings& settings, int threshold) {
    // The gray values are written as they come from NoiseMarks; the format follows from the path,
    // among those MarksFormats allows.
    WriteGrayPicture(outputs, path, NoiseMarks(source, rect, settings, threshold, "marks picture"),
                     ChooseFormat("--marks", path, MarksFormats()));
}

namespace {

// Keeps the text DrawNoiseLevel writes, and nothing of its bars.
class TextOnlyDC : public CDC {
public:
    void MoveTo(int, int) override {}
    void LineTo(int, int) override {}
    // Each call replaces the text before it, so after several calls Text() gives the last one.
    void TextOut(int, int, const CString& text) override { m_Text = text.GetString(); }
    // The reference is good as long as the object lives; WriteHistogram copies the string into the
    // plot.
    const std::string& Text() const { return m_Text; }

private:
    std::string m_Text;
};

}  // namespace

// Takes the histogram as the distribution of absolute differences and gets their RMS, then divides
// out how much the differencing itself enlarges the noise. With 100 values at level 0 and 100 at
// level 2, squares is 400 and total 200, so rms is 1.41; at shift 1 without edge the factor is 2
// and sigma comes out as 1.
NoiseSpread SpreadOf(const CNoiseLevel& noise, const NoiseSettings& settings) {
    NoiseSpread spread;
    double squares = 0.0, total = 0.0;
    for (int m = 0; m < 256; ++m) {
        // The cast comes first so that the whole product is formed in double; in 32-bit int, 255 *
        // 255 times a count of 33026 would already overflow.
        squares += static_cast<double>(m) * m * noise.GetNoiseCount(m);
        total += noise.GetNoiseCount(m);
    }
    // An empty histogram returns the spread as constructed, since the division below would be 0 /
    // 0.
    if (total <= 0.0) return spread;
    spread.rms = std::sqrt(squares / total);
    // Partner (1 - f) a + f b: the difference has variance (1 + (1 - f)^2 + f^2) sigma^2,
    // and a sixth of that for the means of 3 x 2 blocks.
    const double f = settings.shift - std::floor(settings.shift);
    // A whole shift gives f = 0 and factor 2, the plain difference of two independent pixels. A
    // shift of 1.5 gives 1 + 0.25 + 0.25 = 1.5, because interpolating the partner averages part of
    // its noise away.
    double factor = 1.0 + (1.0 - f) * (1.0 - f) + f * f;
    if (settings.edge) factor /= 6.0;
    // The factor is a variance ratio, hence the root. It is at least 1.5, or 0.25 for blocks, so
    // the division is defined for any fraction f.
    spread.sigma = spread.rms / std::sqrt(factor);
    return spread;
}

// Starts with a comma because it is appended to the histogram's title.
std::string SpreadText(const NoiseSpread& spread) {
    return Printf(", noise sigma %.2f (RMS difference %.2f)", spread.sigma, spread.rms);
}

// Copies the histogram out of noise into a HistogramPlot that HistogramSvg renders. The threshold
// drawn is noise.m_Threshold, not a parameter, so noise has to come here after Recommend has run
// on it.
void WriteHistogram(RunOutputs& outputs, const std::string& path, const CNoiseLevel& noise, const std::string& title,
                    const std::string& subtitle, bool logScale, int xMax) {
    HistogramPlot plot;
    plot.subtitle = subtitle;
    // All 256 levels are pushed, empty ones too, so that the index in counts is the level.
    for (int level = 0; level < 256; ++level) plot.counts.push_back(noise.GetNoiseCount(level));
    plot.threshold = noise.m_Threshold;
    plot.logScale = logScale;
    plot.title = title;
    // RunNoise passes 0 when --x-max is absent; a given value lies in 1 ... 256.
    plot.xMax = xMax;
    TextOnlyDC text;
    // DrawNoiseLevel is run just for its wording: the DC drops the lines and keeps the text, which
    // becomes the caption under the plot's own bars.
    noise.DrawNoiseLevel(&text);
    plot.caption = text.Text();
    outputs.Write(path, HistogramSvg(plot));
}

void WriteNoiseOverlay(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& source, const CRect& rect,
                       const NoiseSettings& settings, int threshold, int scale) {
    std::vector<OverlayMark> marks;
    marks.push_back(OverlayMark{rect, kCyan, Printf("noise region, threshold %d", threshold), false, false});
    // A BMP overlay gets the box and its label alone and leaves here, before the marks are
    // computed.
    if (ChooseFormat("--overlay", path, OverlayFormats()) == OutputFormat::kBmp) {
        WriteOverlay(outputs, path, source, marks, scale);
        return;
    }
    // The colour picture also shows the pixels that pass the threshold: the
    // marks of WriteMarks, white ones red and black ones blue.
    const COwnerBuffer passed = NoiseMarks(source, rect, settings, threshold, "overlay");
    // The canvas starts from a full-size copy of the source, so x and y of a mark are also its
    // place on the canvas.
    COwnerBuffer base(source.GetWidth(), source.GetHeight());
    if (!base.IsValidBuffer()) Fail("out of memory for the overlay");
    CVeltoBuffer::CopyBtoA(base, 0, 0, source, CRect(0, 0, source.GetWidth(), source.GetHeight()));
    RgbCanvas canvas(base);
    for (int y = 0; y < passed.GetHeight(); ++y)
        for (int x = 0; x < passed.GetWidth(); ++x) {
            // Values other than 255 and 0, such as the 128 fill, leave the picture's own gray in
            // place.
            const unsigned char v = *passed.GetDataAddress(x, y);
            if (v == 255)
                canvas.Set(x, y, kRed);
            else if (v == 0)
                canvas.Set(x, y, Rgb{60, 110, 255});
        }
    // Drawn after the coloured pixels, so that they do not cover the box and its label.
    DrawMarks(canvas, marks, scale);
    // The PNG is saved under a temporary name and handed to outputs with its final path, which
    // puts it under the same Commit as the other files of the run.
    const std::string temporary = TemporaryNameBeside(path);
    SaveCanvasPng(canvas, temporary, path);
    outputs.Adopt(temporary, path);
}

// Lists non-empty levels upward from three below the threshold until the requested number is
// reached or level 255 is passed. For threshold 12 the search starts at level 9; for a threshold
// of 3 or less it starts at 0.
std::string CountsAround(const CNoiseLevel& noise, int threshold, int entries) {
    std::string out;
    int listed = 0;
    for (int level = threshold > 3 ? threshold - 3 : 0; level < 256 && listed < entries; ++level) {
        const int n = noise.GetNoiseCount(level);
        // Empty levels are skipped without counting towards entries, so the list can reach far
        // above the threshold in a sparse histogram.
        if (n == 0) continue;
        out += Printf("%s%d[%d]", listed ? ", " : "", level, n);
        ++listed;
    }
    return out.empty() ? "none" : out;
}

namespace {

// What one measurement hands to the writers. It owns the image, because the thumbnail, marks and
// overlay are drawn from it after the scan, and the unique_ptr makes the struct movable but not
// copyable.
struct NoiseMeasure {
    std::unique_ptr<CImageBuffer> image;
    CRect rect;
    NoiseSettings settings;  // with the file's own default target
    CNoiseLevel noise;
    int threshold = 0;
    int target = 0;
    InputLevels levels;
};

// Loads the file, checks --rect and the shift against it, counts and recommends.
NoiseMeasure MeasureNoise(const std::string& path, const Args& args, const NoiseSettings& given, bool targetGiven,
                          const WindowChoice& window) {
    NoiseMeasure m;
    // Works on a copy, so the default target found for one file does not carry over to the next
    // file of a batch.
    m.settings = given;
    NoiseSettings& settings = m.settings;
    m.image = LoadInput(path, window, &m.levels);
    const CVeltoBuffer& image = *m.image;
    m.rect = RectInside(args.Value("rect"), "--rect", image, "");
    CCropBuffer area(*m.image, m.rect);
    // The scan loses room only in the direction of the shift, so the height counts for y and the
    // width for x. In an extent of 10, shift 4 leaves 10 - 4 - 5 = 1 and passes, while shift 5
    // leaves 0 and fails.
    const int along = settings.axisY ? area.GetHeight() : area.GetWidth();
    // In double: a shift beyond any int must not wrap around.
    if (along - std::floor(settings.shift) - 5 < 1)
        Fail(Printf("--shift %g leaves nothing to scan in a %s of %d pixels (needs shift + 5 < %d)", settings.shift,
                    settings.axisY ? "height" : "width", along, along));

    if (settings.axisY)
        m.noise.FindYNoiseLevel(area, settings.shift, settings.edge ? 1 : 0);
    else
        m.noise.FindXNoiseLevel(area, settings.shift, settings.edge ? 1 : 0);
    // The default target is one percent of the values scanned, so it can be set only after the
    // scan has filled m_TotalCount. 12345 values give 123; 99 values would give 0 and are raised
    // to 1, the least that --target accepts.
    if (!targetGiven && !RuleTakesRatio(settings.rule)) {
        const double onePercent = std::floor(m.noise.m_TotalCount * 0.01);
        settings.target = onePercent < 1.0 ? 1 : static_cast<int>(onePercent);
    }
    // Has to follow the default target above, which the count rules read from settings.
    m.threshold = Recommend(m.noise, settings);
    // For a ratio rule the target is read back from the noise object, after Recommend; for the
    // others it is the one that went in.
    m.target = RuleTakesRatio(settings.rule) ? m.noise.m_TargetCount : settings.target;
    return m;
}

// The report's cells: the threshold, and the frame with the region boxed.
void NoiseExtras(const NoiseMeasure& m, FileExtras& extras) {
    // The thumbnail is encoded only when a report asks for it.
    if (!extras.wanted) return;
    extras.result = Printf("threshold %d, %d of %d above", m.threshold, m.noise.m_AboveCount, m.noise.m_TotalCount);
    // The report shows this score under the heading "threshold", which RunNoise sets in
    // reportScore.
    extras.score = m.threshold;
    extras.hasScore = true;
    extras.thumbnail = ThumbnailPng(*m.image, {OverlayMark{m.rect, kCyan, "", false, false}});
}

// The fields of --json after "file", the same for a batch's --jsonl.
void NoiseFields(Json& json, const NoiseMeasure& m) {
    const NoiseSettings& settings = m.settings;
    const CNoiseLevel& noise = m.noise;
    json.Field("threshold", m.threshold)
        .Field("above", noise.m_AboveCount)
        .Field("total", noise.m_TotalCount)
        .Field("target", m.target)
        .Field("rule", RuleName(settings.rule));
    // The key is left out for the count rules, where the ratio plays no part.
    if (RuleTakesRatio(settings.rule)) json.Field("ratio", settings.ratio);
    json.Field("shift", settings.shift)
        .Field("axis", settings.axisY ? "y" : "x")
        .Field("edge", settings.edge)
        .Field("scan_width", noise.m_ScanWidth)
        .Field("scan_height", noise.m_ScanHeight);
    const NoiseSpread spread = SpreadOf(noise, settings);
    json.Field("rms_difference", spread.rms).Field("noise_sigma", spread.sigma);
    WindowField(json, "window", m.levels);
    // Drops the empty levels at the top of the histogram. With 37 as the highest level in use, 38
    // counts are written; an empty histogram still writes the one for level 0.
    int last = 255;
    while (last > 0 && noise.GetNoiseCount(last) == 0) --last;
    json.Key("rect").Integers({m.rect.left, m.rect.top, m.rect.right, m.rect.bottom});
    json.Key("counts").BeginArray();
    for (int level = 0; level <= last; ++level) json.Integer(noise.GetNoiseCount(level));
    json.EndArray();
}

}  // namespace

// Checks all options that do not depend on an image first, so a bad command line ends before any
// file is loaded. Then it either hands the measurement to RunBatch or runs it once and writes the
// pictures, the report and the text or JSON.
int RunNoise(int argc, char** argv) {
    const Args args = BatchArgs(argc, argv,
                                {{"rect", true},
                                 {"shift", true},
                                 {"axis", true},
                                 {"edge", false},
                                 {"rule", true},
                                 {"ratio", true},
                                 {"target", true},
                                 {"svg", true},
                                 {"log", false},
                                 {"x-max", true},
                                 {"marks", true},
                                 {"overlay", true},
                                 {"overlay-scale", true},
                                 {"json", false},
                                 {"window", true}});
    BatchInput input = ReadBatchInput(args, 0, "FILE");
    input.reportScore = "threshold";
    const WindowChoice window = WindowOption(args, "window");
    CheckOutputNames(args, {{"svg", &SvgFormats()},
                            {"marks", &MarksFormats()},
                            {"overlay", &OverlayFormats()},
                            {"report", &ReportFormats()}});

    NoiseSettings settings;
    if (const std::string* text = args.Value("shift")) {
        settings.shift = ParseReal("--shift", *text);
        // The upper limit depends on the size of the rectangle, so MeasureNoise checks it per
        // file.
        if (settings.shift <= 0.0) Fail("--shift: " + *text + " is not above 0");
    }
    if (const std::string* text = args.Value("axis")) {
        if (*text == "x")
            settings.axisY = false;
        else if (*text == "y")
            settings.axisY = true;
        else
            Fail("--axis: " + Quote(*text) + " is neither x nor y");
    }
    settings.edge = args.Has("edge");
    if (const std::string* text = args.Value("rule")) {
        if (*text == "0")
            settings.rule = NoiseRule::kCount;
        else if (*text == "1")
            settings.rule = NoiseRule::kRatio1;
        else if (*text == "2")
            settings.rule = NoiseRule::kRatio2;
        else if (*text == "3")
            settings.rule = NoiseRule::kRatio3;
        else if (*text == "acc")
            settings.rule = NoiseRule::kAccumulative;
        else
            Fail("--rule: " + Quote(*text) + " is not one of 0, 1, 2, 3, acc");
    }
    const std::string* ratioText = args.Value("ratio");
    const std::string* targetText = args.Value("target");
    // An option that the rule would ignore is refused. Both checks need the final rule, so they
    // stand after --rule is parsed; without --rule the default of NoiseSettings decides.
    if (RuleTakesRatio(settings.rule) && targetText != nullptr)
        Fail(std::string("rule ") + RuleName(settings.rule) + " takes --ratio, not --target");
    if (!RuleTakesRatio(settings.rule) && ratioText != nullptr)
        Fail(std::string("rule ") + RuleName(settings.rule) + " takes --target, not --ratio");
    if (ratioText != nullptr) {
        settings.ratio = ParseReal("--ratio", *ratioText);
        // Written as a negated range so that a NaN, for which both comparisons are false, is
        // refused too.
        if (!(settings.ratio > 0.0 && settings.ratio <= 1.0)) Fail("--ratio: " + *ratioText + " is not in (0, 1]");
    }
    int xMax = 0;
    if (const std::string* text = args.Value("x-max")) {
        if (!args.Has("svg")) Fail("--x-max sets the axis of the --svg histogram; give --svg too");
        xMax = static_cast<int>(ParseInteger("--x-max", *text, 1, 256));
    }
    bool targetGiven = false;
    if (targetText != nullptr) {
        // The upper bound is the largest 32-bit int, so the cast keeps the value.
        settings.target = static_cast<int>(ParseInteger("--target", *targetText, 1, 2147483647));
        // Keeps MeasureNoise from replacing the given target by one percent of the values.
        targetGiven = true;
    }

    if (input.batch) {
        // These options name one output path, which the files of a batch would have to share.
        for (const char* single : {"svg", "marks", "overlay"})
            if (args.Has(single)) Fail(std::string("--") + single + " takes a single input file");
        if (args.Has("json")) Fail("--json takes a single input file; use --jsonl for a batch");
        return RunBatch("noise", input,
                        [&](const std::string& file, Json& json, std::string& text, long long&, FileExtras& extras) {
                            // The settings go in as parsed, so the one percent target is worked
                            // out anew for this file.
                            const NoiseMeasure m = MeasureNoise(file, args, settings, targetGiven, window);
                            NoiseFields(json, m);
                            NoiseExtras(m, extras);
                            text = Printf("%4d  %d of %d above  %s\n", m.threshold, m.noise.m_AboveCount,
                                          m.noise.m_TotalCount, TextName(file).c_str());
                            // Noise has no pass or fail verdict: a file that could be measured
                            // counts as accepted.
                            return FileStatus::kAccepted;
                        });
    }

    const std::string path = input.files[0];
    const auto start = std::chrono::steady_clock::now();
    const NoiseMeasure measured = MeasureNoise(path, args, settings, targetGiven, window);
    // The single run is dressed as a batch of one, so that WriteReport takes the same data in both
    // cases.
    FileResult single;
    single.file = path;
    single.status = FileStatus::kAccepted;
    single.extras.wanted = input.reportPath != nullptr;
    NoiseExtras(measured, single.extras);
    BatchCounts counts;
    counts.files = counts.accepted = 1;
    // The time covers loading, scanning and the thumbnail, but not the writing of the outputs
    // below.
    counts.seconds = single.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // From here on the settings are those of the measurement, whose target may be the one percent
    // default.
    settings = measured.settings;
    const std::unique_ptr<CImageBuffer>& image = measured.image;
    const CRect rect = measured.rect;
    const CNoiseLevel& noise = measured.noise;
    const int threshold = measured.threshold;

    // Both pictures are in place, or neither is.
    RunOutputs outputs;
    if (const std::string* marks = args.Value("marks")) WriteMarks(outputs, *marks, *image, rect, settings, threshold);
    const int target = RuleTakesRatio(settings.rule) ? noise.m_TargetCount : settings.target;
    if (const std::string* svg = args.Value("svg"))
        WriteHistogram(outputs, *svg, noise,
                       ThresholdLine(settings, threshold, target) +
                           Printf(", %d of %d values above", noise.m_AboveCount, noise.m_TotalCount) +
                           SpreadText(SpreadOf(noise, settings)),
                       ScanLine(path, rect, settings), args.Has("log"), xMax);
    if (const std::string* overlay = args.Value("overlay"))
        WriteNoiseOverlay(outputs, *overlay, *image, rect, settings, threshold, OverlayScaleOption(args));
    WriteReport(outputs, "noise", input, {single}, counts);
    // Committed before anything is printed, so the paths on stdout are named after their files
    // have been handed over.
    outputs.Commit();

    if (args.Has("json")) {
        Json json;
        json.BeginObject().Field("file", path);
        NoiseFields(json, measured);
        // Output paths appear in the JSON only when they were asked for.
        if (const std::string* svg = args.Value("svg")) json.Field("svg", *svg);
        if (const std::string* marks = args.Value("marks")) json.Field("marks", *marks);
        if (const std::string* overlay = args.Value("overlay")) json.Field("overlay", *overlay);
        json.EndObject();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        out += Printf("threshold  %d  (%s)\n", threshold, RuleText(settings, target).c_str());
        out += Printf("above      %d of %d values lie above %d\n", noise.m_AboveCount, noise.m_TotalCount, threshold);
        out += Printf("scan       %d x %d in %s, shift %g along %s, %s\n", noise.m_ScanWidth, noise.m_ScanHeight,
                      RectText(rect).c_str(), settings.shift, settings.axisY ? "y" : "x",
                      settings.edge ? "block differences / 6" : "pixel differences");
        // Up to ten non-empty levels, enough to see how steeply the histogram falls around the
        // threshold.
        out += "counts     level[count]: " + CountsAround(noise, threshold, 10) + "\n";
        const NoiseSpread spread = SpreadOf(noise, settings);
        out += Printf("noise      sigma %.2f (RMS difference %.2f; the sigma holds where the region is noise only)\n",
                      spread.sigma, spread.rms);
        if (const std::string* svg = args.Value("svg")) out += "histogram  " + *svg + "\n";
        if (const std::string* marks = args.Value("marks")) out += "marks      " + *marks + "\n";
        if (const std::string* overlay = args.Value("overlay")) out += "overlay    " + *overlay + "\n";
        std::fputs(out.c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace velto
