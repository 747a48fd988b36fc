// velto pitch: CVeltoPitch on a BMP file.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "json.h"
#include "outputs.h"
#include "plot.h"

#include <veltobuffer/veltopitch.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace velto {

namespace {

struct Direction {
    const char* name;  // "x" or "y"
    int expected;      // truncated expected pitch
    int range;
    bool fits;         // the shifted windows fit in the rectangle
    int needed;        // the rectangle extent needed beyond which it fits
    int extent;        // the rectangle's extent in this direction
    double pitch;
    bool Found() const { return fits && pitch > 0.0; }
};

std::string DescribeText(const Direction& d)
{
    const int low = d.expected - d.range, high = d.expected + d.range - 1;
    if (!d.fits)
        return Printf("not measured (rectangle %s %d; needs more than %d)", d.name[0] == 'x' ? "width" : "height",
                      d.extent, d.needed);
    if (!d.Found())
        return Printf("not found (best shift at the end of %d ... %d)", low, high);
    return Printf("%.3f px  (expected %d, shifts %d ... %d)", d.pitch, d.expected, low, high);
}

}  // namespace

int RunPitch(int argc, char** argv)
{
    const Args args(argc, argv, 2,
                    {{"rect", true}, {"nominal", true}, {"window", true}, {"range", true}, {"overlay", true},
                     {"json", false}});
    args.ExpectPositional(1, "FILE.bmp");

    double nominalX = 100.0, nominalY = 100.0;
    int windowW = 100, windowH = 100, rangeX = 4, rangeY = 4;
    if (const std::string* text = args.Value("nominal")) {
        ParseRealPair("--nominal", *text, nominalX, nominalY);
        if (nominalX < 10.0 || nominalY < 10.0 || nominalX > 65536.0 || nominalY > 65536.0)
            Fail("--nominal: expected pitches must lie in 10 ... 65536 pixels");
    }
    if (const std::string* text = args.Value("window")) ParseIntPair("--window", *text, windowW, windowH, 1, 65536);
    if (const std::string* text = args.Value("range")) ParseIntPair("--range", *text, rangeX, rangeY, 2, 65536);

    const std::string path = args.Positional()[0];
    const std::unique_ptr<CImageBuffer> image = LoadGray(path);
    CRect rect(0, 0, image->GetWidth(), image->GetHeight());
    if (const std::string* text = args.Value("rect")) {
        rect = ParseRect("--rect", *text);
        if (!image->Contains(rect))
            Fail("--rect " + RectText(rect) +
                 Printf(" lies outside the %d x %d image", image->GetWidth(), image->GetHeight()));
    }
    if (windowW > rect.Width() || windowH > rect.Height())
        Fail(Printf("the %d x %d window does not fit in the %d x %d rectangle", windowW, windowH, rect.Width(),
                    rect.Height()));

    CVeltoPitch pitch(nominalX, nominalY, windowW, windowH, rangeX, rangeY);
    pitch.CheckPitch(*image, rect);

    Direction x{"x", static_cast<int>(nominalX), rangeX, false, 0, rect.Width(), pitch.m_PitchX};
    Direction y{"y", static_cast<int>(nominalY), rangeY, false, 0, rect.Height(), pitch.m_PitchY};
    x.needed = x.expected + 2 * rangeX + windowW;
    y.needed = y.expected + 2 * rangeY + windowH;
    x.fits = x.extent > x.needed;
    y.fits = y.extent > y.needed;
    const bool found = x.Found() && y.Found();

    const std::string* overlayPath = args.Value("overlay");
    if (overlayPath != nullptr) {
        // The window, and its copies at the measured pitches.
        const CRect window(rect.left, rect.top, rect.left + windowW, rect.top + windowH);
        std::vector<OverlayMark> marks = {OverlayMark{rect, kCyan, "inspection", true, false},
                                          OverlayMark{window, kYellow, "window", false, false}};
        for (const Direction* d : {&x, &y}) {
            if (!d->Found()) continue;
            const int shift = static_cast<int>(std::lround(d->pitch));
            const CRect moved = d == &x ? CRect(window.left + shift, window.top, window.right + shift, window.bottom)
                                        : CRect(window.left, window.top + shift, window.right, window.bottom + shift);
            marks.push_back(OverlayMark{moved, kGreen, Printf("pitch %s %.2f", d->name, d->pitch), true, false});
        }
        RunOutputs outputs;
        WriteOverlay(outputs, *overlayPath, *image, marks);
        outputs.Commit();
    }

    if (args.Has("json")) {
        Json json;
        json.BeginObject().Field("file", path).Field("found", found);
        for (const Direction* d : {&x, &y}) {
            json.Key(std::string("pitch_") + d->name);
            if (d->Found()) json.Number(d->pitch);
            else json.Null();
        }
        json.Field("measured_x", x.fits).Field("measured_y", y.fits);
        json.Key("rect").Integers({rect.left, rect.top, rect.right, rect.bottom});
        json.Key("nominal").BeginArray().Number(nominalX).Number(nominalY).EndArray();
        json.Key("window").Integers({windowW, windowH});
        json.Key("range").Integers({rangeX, rangeY});
        if (overlayPath != nullptr) json.Field("overlay", *overlayPath);
        json.EndObject();
        std::fputs(json.Text().c_str(), stdout);
    } else {
        std::string out;
        out += "pitch x  " + DescribeText(x) + "\n";
        out += "pitch y  " + DescribeText(y) + "\n";
        out += Printf("rect     %s, window %d x %d at its top-left corner\n", RectText(rect).c_str(), windowW,
                      windowH);
        if (overlayPath != nullptr) out += "overlay  " + *overlayPath + "\n";
        std::fputs(out.c_str(), stdout);
    }
    return found ? kExitOk : kExitRejected;
}

}  // namespace velto
