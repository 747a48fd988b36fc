// Pictures a person reads: the noise histogram as an SVG plot, and colour
// overlays (an RGB canvas with lines, boxes and a small bitmap font).
#ifndef VELTO_TOOL_PLOT_H
#define VELTO_TOOL_PLOT_H

#include <veltobuffer/inspectionbuffer.h>

#include <string>
#include <vector>

namespace velto {

// ---------------------------------------------------------------- histogram

struct HistogramPlot {
    std::vector<long long> counts;  // count per difference magnitude, index = level
    int threshold = 0;              // marked as a line between threshold and threshold + 1
    bool logScale = false;          // count axis logarithmic (decades), else linear
    std::string title;              // the command's summary line
    std::string subtitle;           // what was measured (file, rectangle, shift)
    std::string caption;            // a second, smaller line (the library's own summary)
    int xMax = 0;                   // the magnitude axis ends here; 0: where 99.9 % of the counts lie
};

// The magnitude below which 99.9 % of the counts lie (at least the
// threshold + 1, at least 1): where the plot's x axis ends by default.
int HistogramExtent(const std::vector<long long>& counts, int threshold);

// Tick labels of one form for a whole axis: all plain, all in thousands
// ("12k") or all in millions, with as many decimals as the step needs; for
// `decades` (a log axis) 1, 10, 100, 1k, 10k, ...
std::vector<std::string> TickLabels(const std::vector<double>& ticks, bool decades);

// A standalone SVG document: bars per level, x axis "difference magnitude"
// and y axis "count" with ticks and labels, the threshold as a red dashed
// line labelled with its value, title, subtitle and caption above the plot
// (each shrunk, or cut, to fit the width). Every text
// is escaped for XML.
std::string HistogramSvg(const HistogramPlot& plot);

// "Nice" tick positions (steps of 1, 2 or 5 times a power of ten) covering
// 0 ... top with about `wanted` intervals; the last tick is >= top.
std::vector<double> LinearTicks(double top, int wanted);

// Text escaped for XML character data and attribute values.
std::string XmlEscape(const std::string& text);

// ---------------------------------------------------------------- overlays

struct Rgb {
    unsigned char r, g, b;
};

constexpr Rgb kGreen{40, 220, 60};
constexpr Rgb kRed{235, 40, 40};
constexpr Rgb kYellow{250, 210, 30};
constexpr Rgb kCyan{40, 200, 235};
constexpr Rgb kMagenta{225, 70, 225};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// An RGB picture made from a gray image, to draw marks on in colour.
// Everything drawn is clipped to the picture.
class RgbCanvas {
public:
    explicit RgbCanvas(const CVeltoBuffer& gray);  // the gray image as R = G = B

    int Width() const { return m_Width; }
    int Height() const { return m_Height; }
    const unsigned char* Data() const { return m_Rgb.data(); }
    int RowBytes() const { return 3 * m_Width; }
    Rgb At(int x, int y) const;

    void Set(int x, int y, Rgb colour);
    // The outline of rect (right and bottom exclusive), `thickness` pixels
    // wide, drawn inwards from the rectangle's edge; dashed in runs of 6.
    void Box(const CRect& rect, Rgb colour, int thickness = 2, bool dashed = false);
    void Line(int x0, int y0, int x1, int y1, Rgb colour);
    // Text in a 5 x 7 font (digits, letters without case, . , : - + # x / ( ) % =),
    // each glyph `scale` pixels per dot, on a black box, top-left at (x, y).
    // Unknown characters draw as blanks.
    void Text(int x, int y, const std::string& text, Rgb colour, int scale = 1);
    static int TextWidth(const std::string& text, int scale) {
        return static_cast<int>(text.size()) * 6 * scale + scale;
    }
    static int TextHeight(int scale) { return 9 * scale; }

    // A good glyph scale for labels on this picture: 1 up to 200 pixels on
    // its shorter side, one more for every 300 beyond, at most 6.
    int LabelScale() const;
    // `rows` more rows at the bottom, filled with `fill`.
    void ExtendBottom(int rows, Rgb fill);

private:
    int m_Width;
    int m_Height;
    std::vector<unsigned char> m_Rgb;
};

// The canvas as an RGB PNG file, taken into `outputs`-style commit by the
// caller: written whole under `temporary`. UsageError naming `path` on failure.
void SaveCanvasPng(const RgbCanvas& canvas, const std::string& temporary, const std::string& path);

// One thing an overlay shows.
struct OverlayMark {
    OverlayMark() = default;
    OverlayMark(const CRect& rect_, Rgb colour_, const std::string& label_, bool dashed_, bool doubled_,
                const std::string& shortLabel_ = std::string())
        : rect(rect_), colour(colour_), label(label_), dashed(dashed_), doubled(doubled_), shortLabel(shortLabel_) {}
    CRect rect;
    Rgb colour{0, 0, 0};
    std::string label;  // drawn beside the box where it covers nothing; colour pictures only
    bool dashed = false;
    bool doubled = false;  // gray pictures: the outline and one a pixel outside it
    // A turned rectangle instead of `rect` (its bounding box there): centre,
    // size and angle in degrees (counter-clockwise as displayed), drawn with
    // an arrow from the centre along the part's turned x axis.
    bool turned = false;
    double cx = 0.0, cy = 0.0, w = 0.0, h = 0.0, angle = 0.0;
    // The label's short form, used with a legend when the full one finds no
    // free place (the match's rank); empty: the label has none.
    std::string shortLabel;
};

// A turned mark: the rectangle of w x h centred on (cx, cy) turned by
// `angle` degrees, its bounding box as `rect`.
OverlayMark TurnedMark(double cx, double cy, double w, double h, double angle, Rgb colour, const std::string& label,
                       const std::string& shortLabel);

// Where DrawMarks put each label (for tests and reports): the label's box
// on the picture, and whether it is the short form.
struct PlacedLabel {
    CRect box;
    bool shortForm;
};

class RunOutputs;
enum class OutputFormat;
// A gray picture into `outputs` as an 8-bit PNG or BMP.
void WriteGrayPicture(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image, OutputFormat format);

// The image with its marks, into `outputs`: a colour PNG (each box in its
// colour, two pixels wide, with its label) for a .png name (or a target that
// is not a regular file), an 8-bit gray BMP with each box as a
// black-and-white dashed outline for a .bmp name.
// Draws the marks' boxes, then their labels where no label covers another
// label or any box's outline: the full label at the first free place beside
// its box, else the short form (a legend strip below the picture then lists
// every shortened label in full), else none (listed in the legend too).
// `scale` 0: LabelScale().
std::vector<PlacedLabel> DrawMarks(RgbCanvas& canvas, const std::vector<OverlayMark>& marks, int scale = 0);
void WriteOverlay(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image,
                  const std::vector<OverlayMark>& marks, int scale = 0);

}  // namespace velto

#endif  // VELTO_TOOL_PLOT_H
