// velto noise: CNoiseLevel on a BMP file, with the histogram as SVG and the marks picture.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "json.h"
#include "noise_run.h"

#include <veltobuffer/noiselevel.h>
#include <veltobuffer/svgdc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velto {

int Recommend(CNoiseLevel& noise, const NoiseSettings& settings)
{
    switch (settings.rule) {
    case NoiseRule::kCount: return noise.RecommendThreshold(settings.target);
    case NoiseRule::kAccumulative: return noise.RecommendThresholdAccumulative(settings.target);
    case NoiseRule::kRatio1: return noise.RecommendThreshold1(settings.ratio);
    case NoiseRule::kRatio2: return noise.RecommendThreshold2(settings.ratio);
    case NoiseRule::kRatio3: return noise.RecommendThreshold3(settings.ratio);
    }
    return 0;
}

const char* RuleName(NoiseRule rule)
{
    switch (rule) {
    case NoiseRule::kCount: return "0";
    case NoiseRule::kAccumulative: return "acc";
    case NoiseRule::kRatio1: return "1";
    case NoiseRule::kRatio2: return "2";
    case NoiseRule::kRatio3: return "3";
    }
    return "?";
}

bool RuleTakesRatio(NoiseRule rule)
{
    return rule == NoiseRule::kRatio1 || rule == NoiseRule::kRatio2 || rule == NoiseRule::kRatio3;
}

void WriteMarks(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& source, const CRect& rect,
                const NoiseSettings& settings, int threshold)
{
    COwnerBuffer marks(source.GetWidth(), source.GetHeight());
    if (!marks.IsValidBuffer()) Fail("out of memory for the marks picture");
    marks.MemSet(128);
    CCropBuffer from(source, rect);
    CCropBuffer to(marks, rect);
    if (settings.axisY)
        CNoiseLevel::DrawNoisePixel2Bottom(from, to, settings.shift, threshold, 0, settings.edge ? 1 : 0);
    else
        CNoiseLevel::DrawNoisePixel2Right(from, to, settings.shift, threshold, 0, settings.edge ? 1 : 0);
    outputs.WriteBmp(path, marks);
}

namespace {

// DrawNoiseLevel draws one unit per count above the baseline y = 500 and one
// unit per level; a real table has thousands of counts per level and a few
// dozen levels. This surface stretches the levels and squeezes the bars about
// that baseline so that the tallest is kTallest units, below the text line,
// and passes the text through where it was drawn.
class FittedDC : public CDC {
public:
    FittedDC(CDC& target, double xScale, double yScale) : m_Target(target), m_X(xScale), m_Y(yScale) {}
    void MoveTo(int x, int y) override { m_Target.MoveTo(MapX(x), MapY(y)); }
    void LineTo(int x, int y) override { m_Target.LineTo(MapX(x), MapY(y)); }
    void TextOut(int x, int y, const CString& text) override { m_Target.TextOut(x, y, text); }

private:
    int MapX(int x) const { return static_cast<int>(std::lround(x * m_X)); }
    int MapY(int y) const { return static_cast<int>(std::lround(500.0 - (500.0 - y) * m_Y)); }
    CDC& m_Target;
    double m_X;
    double m_Y;
};

constexpr double kTallest = 360.0;

}  // namespace

void WriteHistogram(RunOutputs& outputs, const std::string& path, const CNoiseLevel& noise)
{
    int tallest = 0, last = 0;
    for (int level = 0; level < 255; ++level) {
        const int n = noise.GetNoiseCount(level);
        if (n > tallest) tallest = n;
        if (n > 0) last = level;
    }
    const double yScale = tallest > kTallest ? kTallest / tallest : 1.0;
    // Levels spread over about 500 units, at most 8 units apart.
    const double xScale = last > 0 ? std::min(8.0, std::max(1.0, 500.0 / (last + 1))) : 1.0;
    CSvgDC svg;
    FittedDC fitted(svg, xScale, yScale);
    noise.DrawNoiseLevel(&fitted);
    // Written here rather than by CSvgDC::Save, so that the file waits with
    // the run's other outputs and a failure says why.
    const std::string document = svg.ToSvg();
    if (document.empty()) Fail("out of memory for the histogram");
    outputs.Write(path, document);
}

std::string CountsAround(const CNoiseLevel& noise, int threshold, int entries)
{
    std::string out;
    int listed = 0;
    for (int level = threshold > 3 ? threshold - 3 : 0; level < 256 && listed < entries; ++level) {
        const int n = noise.GetNoiseCount(level);
        if (n == 0) continue;
        out += Printf("%s%d[%d]", listed ? ", " : "", level, n);
        ++listed;
    }
    return out.empty() ? "none" : out;
}

int RunNoise(int argc, char** argv)
{
    const Args args(argc, argv, 2,
                    {{"rect", true}, {"shift", true}, {"axis", true}, {"edge", false}, {"rule", true}, {"ratio", true},
                     {"target", true}, {"svg", true}, {"marks", true}, {"json", false}});
    args.ExpectPositional(1, "FILE.bmp");

    NoiseSettings settings;
    if (const std::string* text = args.Value("shift")) {
        settings.shift = ParseReal("--shift", *text);
        if (settings.shift <= 0.0) Fail("--shift: " + *text + " is not above 0");
    }
    if (const std::string* text = args.Value("axis")) {
        if (*text == "x") settings.axisY = false;
        else if (*text == "y") settings.axisY = true;
        else Fail("--axis: " + Quote(*text) + " is neither x nor y");
    }
    settings.edge = args.Has("edge");
    if (const std::string* text = args.Value("rule")) {
        if (*text == "0") settings.rule = NoiseRule::kCount;
        else if (*text == "1") settings.rule = NoiseRule::kRatio1;
        else if (*text == "2") settings.rule = NoiseRule::kRatio2;
        else if (*text == "3") settings.rule = NoiseRule::kRatio3;
        else if (*text == "acc") settings.rule = NoiseRule::kAccumulative;
        else Fail("--rule: " + Quote(*text) + " is not one of 0, 1, 2, 3, acc");
    }
    const std::string* ratioText = args.Value("ratio");
    const std::string* targetText = args.Value("target");
    if (RuleTakesRatio(settings.rule) && targetText != nullptr)
        Fail(std::string("rule ") + RuleName(settings.rule) + " takes --ratio, not --target");
    if (!RuleTakesRatio(settings.rule) && ratioText != nullptr)
        Fail(std::string("rule ") + RuleName(settings.rule) + " takes --target, not --ratio");
    if (ratioText != nullptr) {
        settings.ratio = ParseReal("--ratio", *ratioText);
        if (!(settings.ratio > 0.0 && settings.ratio <= 1.0)) Fail("--ratio: " + *ratioText + " is not in (0, 1]");
    }
    bool targetGiven = false;
    if (targetText != nullptr) {
        settings.target = static_cast<int>(ParseInteger("--target", *targetText, 1, 2147483647));
        targetGiven = true;
    }

    const std::string path = args.Positional()[0];
    const std::unique_ptr<CImageBuffer> image = LoadGray(path);
    CRect rect(0, 0, image->GetWidth(), image->GetHeight());
    if (const std::string* text = args.Value("rect")) {
        rect = ParseRect("--rect", *text);
        if (!image->Contains(rect))
            Fail("--rect " + RectText(rect) +
                 Printf(" lies outside the %d x %d image", image->GetWidth(), image->GetHeight()));
    }
    CCropBuffer area(*image, rect);
    const int along = settings.axisY ? area.GetHeight() : area.GetWidth();
    // In double: a shift beyond any int must not wrap around.
    if (along - std::floor(settings.shift) - 5 < 1)
        Fail(Printf("--shift %g leaves nothing to scan in a %s of %d pixels (needs shift + 5 < %d)", settings.shift,
                    settings.axisY ? "height" : "width", along, along));

    CNoiseLevel noise;
    if (settings.axisY) noise.FindYNoiseLevel(area, settings.shift, settings.edge ? 1 : 0);
    else noise.FindXNoiseLevel(area, settings.shift, settings.edge ? 1 : 0);
    if (!targetGiven && !RuleTakesRatio(settings.rule)) {
        const double onePercent = std::floor(noise.m_TotalCount * 0.01);
        settings.target = onePercent < 1.0 ? 1 : static_cast<int>(onePercent);
    }
    const int threshold = Recommend(noise, settings);

    // Both pictures are in place, or neither is.
    RunOutputs outputs;
    if (const std::string* marks = args.Value("marks")) WriteMarks(outputs, *marks, *image, rect, settings, threshold);
    if (const std::string* svg = args.Value("svg")) WriteHistogram(outputs, *svg, noise);
    outputs.Commit();

    const int target = RuleTakesRatio(settings.rule) ? noise.m_TargetCount : settings.target;
    if (args.Has("json")) {
        Json json;
        json.BeginObject()
            .Field("file", path)
            .Field("threshold", threshold)
            .Field("above", noise.m_AboveCount)
            .Field("total", noise.m_TotalCount)
            .Field("target", target)
            .Field("rule", RuleName(settings.rule));
        if (RuleTakesRatio(settings.rule)) json.Field("ratio", settings.ratio);
        json.Field("shift", settings.shift)
            .Field("axis", settings.axisY ? "y" : "x")
            .Field("edge", settings.edge)
            .Field("scan_width", noise.m_ScanWidth)
            .Field("scan_height", noise.m_ScanHeight);
        int last = 255;
        while (last > 0 && noise.GetNoiseCount(last) == 0) --last;
        json.Key("rect").Integers({rect.left, rect.top, rect.right, rect.bottom});
        json.Key("counts").BeginArray();
        for (int level = 0; level <= last; ++level) json.Integer(noise.GetNoiseCount(level));
        json.EndArray();
        if (const std::string* svg = args.Value("svg")) json.Field("svg", *svg);
        if (const std::string* marks = args.Value("marks")) json.Field("marks", *marks);
        json.EndObject();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        if (RuleTakesRatio(settings.rule))
            out += Printf("threshold  %d  (rule %s, ratio %g: target %d values)\n", threshold, RuleName(settings.rule),
                          settings.ratio, target);
        else
            out += Printf("threshold  %d  (rule %s, target %d values)\n", threshold, RuleName(settings.rule), target);
        out += Printf("above      %d of %d values lie above %d\n", noise.m_AboveCount, noise.m_TotalCount, threshold);
        out += Printf("scan       %d x %d in %s, shift %g along %s, %s\n", noise.m_ScanWidth, noise.m_ScanHeight,
                      RectText(rect).c_str(), settings.shift, settings.axisY ? "y" : "x",
                      settings.edge ? "block differences / 6" : "pixel differences");
        out += "counts     level[count]: " + CountsAround(noise, threshold, 10) + "\n";
        if (const std::string* svg = args.Value("svg")) out += "histogram  " + *svg + "\n";
        if (const std::string* marks = args.Value("marks")) out += "marks      " + *marks + "\n";
        std::fputs(out.c_str(), stdout);
    }
    return kExitOk;
}

}  // namespace velto
