/*
 * Draws a histogram as SVG text and marks over a gray image. HistogramSvg takes its axes from
 * HistogramExtent, LinearTicks and TickLabels and returns a string, writing no file itself. For
 * overlays, Outline turns each mark into line segments, which DrawMarks uses both to draw turned
 * marks and to keep labels off the lines. RgbCanvas stores the picture as packed RGB rows, and its
 * Set drops points outside, so the shapes above it need no clipping. WriteOverlay and
 * WriteGrayPicture pass the result to RunOutputs, a PNG through an adopted temporary file and a
 * BMP through WriteBmp.
 */
#include "plot.h"

#include "cli.h"
#include "drawing.h"
#include "formats.h"
#include "outputs.h"

#include <veltobuffer/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velto {

// Makes text fit for element content and for attribute values in either kind of quote. The cast to
// unsigned matters: bytes of 0x80 and above, as in UTF-8, would be negative in a signed char and
// be taken for control characters. Tabs and line breaks also become question marks.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters are not allowed in XML 1.0.
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

// Returns ticks from 0 up to the first one at or above top, so the last tick can serve as the end
// of the axis. The step is 1, 2, 5 or 10 times a power of ten. For top 37 and 10 wanted, raw is
// 3.7 and power 1, the step becomes 5, and the ticks run 0, 5, ... 40.
std::vector<double> LinearTicks(double top, int wanted) {
    // Written as a negation so that a NaN is replaced as well as zero and negative values; the
    // logarithm below needs a positive number.
    if (!(top > 0.0)) top = 1.0;
    const double raw = top / std::max(1, wanted);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (step >= raw) break;
    }
    std::vector<double> ticks;
    for (int i = 0;; ++i) {
        // Each tick is a product and not a running sum, so rounding errors of a fractional step do
        // not add up along the axis.
        ticks.push_back(i * step);
        if (i * step >= top) break;
    }
    return ticks;
}

// Returns one label per tick, in the same order, so callers can index both lists alike. With
// decades set, each label picks its own suffix; otherwise the whole axis shares one unit and one
// number of decimals.
std::vector<std::string> TickLabels(const std::vector<double>& ticks, bool decades) {
    // Decades: 1, 10, 100, 1k, 10k, 100k, 1M, ...
    if (decades) {
        std::vector<std::string> labels;
        for (const double t : ticks)
            labels.push_back(t >= 1e6 ? Printf("%gM", t / 1e6) : t >= 1e3 ? Printf("%gk", t / 1e3) : Printf("%g", t));
        return labels;
    }
    // One unit for the axis, chosen by its largest tick: counts in thousands
    // and millions read better as 12k, 1.5M, but never mixed with 8000.
    double top = 0.0;
    for (const double t : ticks) top = std::max(top, std::fabs(t));
    const double unit = top >= 1e6 ? 1e6 : top >= 1e4 ? 1e3 : 1.0;
    const char* suffix = unit == 1e6 ? "M" : unit == 1e3 ? "k" : "";
    // Decimals enough to tell neighbouring ticks apart, the same for all.
    int decimals = 0;
    // Tries 0 to 3 decimals and settles for 4 if none is enough. Ticks 0, 500000, 1000000 and
    // 1500000 have the unit 1e6: without decimals 0.5 does not survive the round trip through
    // text, with one decimal the labels are 0, 0.5M, 1.0M and 1.5M.
    for (; decimals < 4; ++decimals) {
        bool distinct = true;
        for (std::size_t i = 1; i < ticks.size(); ++i)
            if (Printf("%.*f", decimals, ticks[i] / unit) == Printf("%.*f", decimals, ticks[i - 1] / unit))
                distinct = false;
        bool exact = true;
        for (const double t : ticks)
            if (std::fabs(std::stod(Printf("%.*f", decimals, t / unit)) - t / unit) > 1e-9 * std::max(1.0, top / unit))
                exact = false;
        if (distinct && exact) break;
    }
    std::vector<std::string> labels;
    for (const double t : ticks) labels.push_back(Printf("%.*f%s", decimals, t / unit, t == 0.0 ? "" : suffix));
    return labels;
}

// Gives the number of levels the axis should cover, an exclusive end and at least 1. It is one
// past the level where the running sum reaches 99.9 % of the total, raised if needed so that the
// threshold's own level fits. Counts 500, 500, 0 with threshold 0 give 2; with threshold 12 they
// give 13. If all counts are zero, the whole table is covered.
int HistogramExtent(const std::vector<long long>& counts, int threshold) {
    long long total = 0;
    for (const long long n : counts) total += n;
    int level = 0;
    long long below = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        below += counts[i];
        level = static_cast<int>(i);
        if (total > 0 && below >= total * 0.999) break;
    }
    return std::max({1, level + 1, threshold + 1});
}

// Builds the document from back to front, as later SVG elements cover earlier ones: background,
// headings, grid, bars, axes, notes and last the threshold line. The plot area is 740 by 392
// units, what the margins leave of 860 by 540.
std::string HistogramSvg(const HistogramPlot& plot) {
    const int width = 860, height = 540;
    const int left = 90, right = 30, top = 78, bottom = 70;
    const int plotW = width - left - right, plotH = height - top - bottom;

    // The x axis ends where 99.9 % of the counts lie (or at xMax), rounded
    // up to a tick; the bars beyond it are left out and counted in a note.
    const int extent = plot.xMax > 0 ? plot.xMax : HistogramExtent(plot.counts, plot.threshold);
    const std::vector<double> xTicks = LinearTicks(extent, 10);
    const double xMax = xTicks.back();
    int last = 0;
    long long tallest = 0, beyond = 0;
    for (std::size_t i = 0; i < plot.counts.size(); ++i) {
        // Level i fills the slot from i to i + 1 on the axis, so a level equal to xMax already
        // lies outside. Levels left out do not count towards the tallest bar, so they cannot
        // squeeze the visible ones.
        if (static_cast<double>(i) >= xMax) {
            beyond += plot.counts[i];
            continue;
        }
        if (plot.counts[i] > 0) last = static_cast<int>(i);
        tallest = std::max(tallest, plot.counts[i]);
    }
    // Maps a level to the left edge of its slot. With xMax 40 a slot is 18.5 units wide, so level
    // 0 starts at 90 and level 13 at 330.5.
    const auto X = [&](double level) { return left + plotW * (level / xMax); };

    std::vector<double> yTicks;
    double yLow = 0.0, yHigh = 1.0;
    if (plot.logScale) {
        // Decades from 1 up; the floor lies half a unit below 1, so that a
        // count of 1 still shows as a bar.
        const int decades = std::max(1, static_cast<int>(std::ceil(std::log10(std::max<long long>(tallest, 10)))));
        for (int d = 0; d <= decades; ++d) yTicks.push_back(std::pow(10.0, d));
        yLow = std::log10(0.5);
        yHigh = decades;
    } else {
        yTicks = LinearTicks(static_cast<double>(std::max<long long>(tallest, 1)), 8);
        yHigh = yTicks.back();
    }
    // SVG's y grows downwards, hence the 1 minus the fraction. On the log scale counts below 0.5
    // are raised to the floor, which also keeps zero away from the logarithm. With 4 decades a
    // count of 1 stands about 27 units high.
    const auto Y = [&](double count) {
        const double v = plot.logScale ? std::log10(std::max(count, 0.5)) : count;
        return top + plotH * (1.0 - (v - yLow) / (yHigh - yLow));
    };

    std::string svg;
    svg += Printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
        "font-family=\"DejaVu Sans, Arial, sans-serif\">\n",
        width, height, width, height);
    svg += Printf("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"white\"/>\n", width, height);
    // Each line's font shrinks (down to a floor, then the text is cut) so
    // that it fits the width; glyph widths are estimated per font.
    const auto fitted = [&](const std::string& text, double size, double charWidth, std::string& shown) {
        const double room = width - left - 10;
        shown = text;
        double fit = size;
        if (text.size() * charWidth * size > room) fit = std::max(size * 0.7, room / (text.size() * charWidth));
        const std::size_t most = static_cast<std::size_t>(room / (charWidth * fit));
        if (shown.size() > most && most > 3) shown = shown.substr(0, most - 3) + "...";
        return fit;
    };
    std::string shown;
    double size = fitted(plot.title, 15.0, 0.62, shown);
    // Escaping comes after the cut, so an entity is not split and the width estimate counts the
    // characters as they will be seen.
    svg += Printf("<text x=\"%d\" y=\"26\" font-size=\"%.1f\" font-weight=\"bold\">%s</text>\n", left, size,
                  XmlEscape(shown).c_str());
    size = fitted(plot.subtitle, 12.0, 0.58, shown);
    svg += Printf("<text x=\"%d\" y=\"44\" font-size=\"%.1f\" fill=\"#333\">%s</text>\n", left, size,
                  XmlEscape(shown).c_str());
    size = fitted(plot.caption, 10.5, 0.61, shown);
    svg += Printf(
        "<text x=\"%d\" y=\"60\" font-size=\"%.1f\" font-family=\"DejaVu Sans Mono, monospace\" "
        "fill=\"#666\">%s</text>\n",
        left, size, XmlEscape(shown).c_str());

    // Grid and count ticks.
    const std::vector<std::string> yLabels = TickLabels(yTicks, plot.logScale);
    for (std::size_t k = 0; k < yTicks.size(); ++k) {
        const double t = yTicks[k];
        const double y = Y(t);
        svg += Printf("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", left, y, left + plotW,
                      y);
        svg += Printf("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"black\"/>\n", left - 5, y, left, y);
        svg += Printf("<text x=\"%d\" y=\"%.1f\" font-size=\"12\" text-anchor=\"end\">%s</text>\n", left - 8, y + 4,
                      yLabels[k].c_str());
    }
    // Bars: one per level, centred on the level.
    const double barWidth = std::max(1.0, 0.8 * plotW / xMax);
    svg += "<g fill=\"#3b73b9\">\n";
    for (int level = 0; level <= last; ++level) {
        const long long n = plot.counts[static_cast<std::size_t>(level)];
        if (n <= 0) continue;
        // Half a slot is added so that the bar stands in the middle of its slot. With xMax 40 the
        // bar of level 0 is 14.8 wide and starts at 91.85.
        const double x = X(level) - barWidth / 2 + plotW / xMax / 2;
        const double y = Y(static_cast<double>(n));
        // The nested title element holds the level and its exact count, which viewers can show as
        // a tooltip.
        svg += Printf("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"><title>%d: %lld</title></rect>\n", x,
                      y, barWidth, top + plotH - y, level, n);
    }
    svg += "</g>\n";
    // Axes, magnitude ticks.
    svg += Printf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top + plotH, left + plotW,
                  top + plotH);
    svg += Printf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top, left, top + plotH);
    const std::vector<std::string> xLabels = TickLabels(xTicks, false);
    for (std::size_t k = 0; k < xTicks.size(); ++k) {
        const double t = xTicks[k];
        // The tick sits under the middle of the bar, not at the slot's left edge where X puts it.
        const double x = X(t) + plotW / xMax / 2;
        // The tick at xMax has no bar and would fall half a slot past the axis, so it is skipped.
        // With xMax 40 it would stand at 839.25, beyond the limit of 830.5.
        if (x > left + plotW + 0.5) continue;
        svg += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"black\"/>\n", x, top + plotH, x,
                      top + plotH + 5);
        svg += Printf("<text x=\"%.1f\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%s</text>\n", x,
                      top + plotH + 20, xLabels[k].c_str());
    }
    // The note names xMax - 1, the last level that has a slot: with xMax 40 it speaks of values
    // above 39.
    if (beyond > 0)
        svg += Printf(
            "<text x=\"%d\" y=\"%d\" font-size=\"11\" text-anchor=\"end\" fill=\"#555\">%lld value%s "
            "above %g not shown</text>\n",
            left + plotW, height - 6, beyond, beyond == 1 ? "" : "s", xMax - 1);
    svg += Printf(
        "<text x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\">difference magnitude "
        "(gray levels)</text>\n",
        left + plotW / 2, height - 22);
    svg += Printf(
        "<text x=\"22\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\" transform=\"rotate(-90 22 %d)\">"
        "%s</text>\n",
        top + plotH / 2, top + plotH / 2, plot.logScale ? "count (log scale)" : "count");
    // The threshold: values above it are counted as above, so the line lies
    // between the threshold's bar and the next.
    if (plot.threshold > 0 && plot.threshold + 1.0 <= xMax) {
        const double x = X(plot.threshold + 1.0);
        svg += Printf(
            "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#d62728\" stroke-width=\"2\" "
            "stroke-dasharray=\"6 4\"/>\n",
            x, top - 8, x, top + plotH);
        svg += Printf(
            "<text x=\"%.1f\" y=\"%d\" font-size=\"13\" fill=\"#d62728\" font-weight=\"bold\">threshold "
            "%d</text>\n",
            x + 6, top + 6, plot.threshold);
    }
    svg += "</svg>\n";
    return svg;
}

// ---------------------------------------------------------------- canvas

namespace {

// 5 x 7 glyphs, one row per entry, bit 4 the leftmost dot.
struct Glyph {
    char c;
    unsigned char rows[7];
};

// Holds capital letters only, since GlyphRows folds small ones onto them. A new glyph needs seven
// rows that use the low five bits; Text looks at no others.
const Glyph kFont[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},      {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},       {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {28, 18, 17, 17, 17, 18, 28}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
    {'F', {31, 16, 16, 30, 16, 16, 16}}, {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},      {'K', {17, 18, 20, 24, 20, 18, 17}},
    {'L', {16, 16, 16, 16, 16, 16, 31}}, {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}},
    {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},  {'W', {17, 17, 17, 21, 21, 21, 10}},
    {'X', {17, 17, 10, 4, 10, 17, 17}},  {'Y', {17, 17, 17, 10, 4, 4, 4}},    {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {',', {0, 0, 0, 0, 12, 4, 8}},       {':', {0, 12, 12, 0, 12, 12, 0}},
    {'-', {0, 0, 0, 31, 0, 0, 0}},       {'+', {0, 4, 4, 31, 4, 4, 0}},       {'#', {10, 10, 31, 10, 31, 10, 10}},
    {'/', {1, 1, 2, 4, 8, 16, 16}},      {'(', {2, 4, 8, 8, 8, 4, 2}},        {')', {8, 4, 2, 2, 2, 4, 8}},
    {'%', {24, 25, 2, 4, 8, 19, 3}},     {'=', {0, 0, 31, 0, 31, 0, 0}},      {'<', {2, 4, 8, 16, 8, 4, 2}},
    {'>', {8, 4, 2, 1, 2, 4, 8}},
};

// Returns null for a character without a glyph, the space among them; Text then leaves that cell
// empty but keeps its width.
const unsigned char* GlyphRows(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    return nullptr;
}

}  // namespace

// Copies each gray value into all three channels, so the picture stays gray until marks are drawn.
// Sizes are multiplied as size_t so that a large picture does not overflow int. Source rows are
// fetched one by one because they need not adjoin in memory.
RgbCanvas::RgbCanvas(const CVeltoBuffer& gray)
    : m_Width(gray.GetWidth()), m_Height(gray.GetHeight()),
      m_Rgb(static_cast<std::size_t>(gray.GetWidth()) * static_cast<std::size_t>(gray.GetHeight()) * 3) {
    for (int y = 0; y < m_Height; ++y) {
        const unsigned char* row = gray.GetDataAddress(0, y);
        unsigned char* out = &m_Rgb[static_cast<std::size_t>(y) * RowBytes()];
        for (int x = 0; x < m_Width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
    }
}

// Unlike Set, this does no range check: x and y must lie inside the picture.
Rgb RgbCanvas::At(int x, int y) const {
    const unsigned char* p = &m_Rgb[(static_cast<std::size_t>(y) * m_Width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
}

// Points outside the picture are dropped here. Box, Line and Text rely on this when a mark or
// label reaches over the edge.
void RgbCanvas::Set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= m_Width || y >= m_Height) return;
    unsigned char* p = &m_Rgb[(static_cast<std::size_t>(y) * m_Width + x) * 3];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

// The rectangle's right and bottom are exclusive, and extra thickness grows inwards, so the box
// never covers pixels outside rect. A rectangle too small for the thickness ends the loop early:
// at 3 by 3, the second pass paints the centre and a third would stop.
void RgbCanvas::Box(const CRect& rect, Rgb colour, int thickness, bool dashed) {
    for (int t = 0; t < thickness; ++t) {
        const int l = rect.left + t, r = rect.right - 1 - t, tp = rect.top + t, b = rect.bottom - 1 - t;
        if (l > r || tp > b) break;
        for (int x = l; x <= r; ++x) {
            // Dashes are 6 pixels on and 6 off, counted from the rectangle's own edge and not from
            // l, so the dashes of all passes line up.
            if (dashed && ((x - rect.left) / 6) % 2 == 1) continue;
            Set(x, tp, colour);
            Set(x, b, colour);
        }
        for (int y = tp; y <= b; ++y) {
            if (dashed && ((y - rect.top) / 6) % 2 == 1) continue;
            Set(l, y, colour);
            Set(r, y, colour);
        }
    }
}

// Both end points are drawn, and equal ones give a single point. From (0, 0) to (3, 1) it sets (0,
// 0), (1, 0), (2, 1) and (3, 1). The whole length is walked even where it lies outside the
// picture.
void RgbCanvas::Line(int x0, int y0, int x1, int y1, Rgb colour) {
    // Bresenham, clipped point by point.
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        Set(x0, y0, colour);
        if (x0 == x1 && y0 == y1) break;
        const int e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

// Paints a black plate first so that the text can be read on any background, then the glyphs with
// a margin of one dot. Each character takes 6 dots, 5 for the glyph and 1 as a gap: at scale 2 the
// fourth character starts at x + 38.
void RgbCanvas::Text(int x, int y, const std::string& text, Rgb colour, int scale) {
    const int w = TextWidth(text, scale), h = TextHeight(scale);
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) Set(xx, yy, kBlack);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char* rows = GlyphRows(text[i]);
        if (rows == nullptr) continue;
        const int gx = x + scale + static_cast<int>(i) * 6 * scale;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                // Shifting 16 right by c tests the dots from left to right; each one set becomes a
                // square of scale by scale pixels.
                if (!(rows[r] & (16 >> c))) continue;
                for (int a = 0; a < scale; ++a)
                    for (int b = 0; b < scale; ++b) Set(gx + c * scale + b, y + scale + r * scale + a, colour);
            }
    }
}

// The scale follows the shorter side: 1 up to 200 pixels, 2 from 201 to 500, 3 from 501, and so on
// by 300, up to 6 from 1401 on.
int RgbCanvas::LabelScale() const {
    const int side = std::min(m_Width, m_Height);
    return side <= 200 ? 1 : std::min(6, 1 + (side - 200 + 299) / 300);
}

// Rows lie one after another from the top, so growing the array adds them at the bottom and leaves
// existing pixels at their coordinates. Zero or fewer rows change nothing.
void RgbCanvas::ExtendBottom(int rows, Rgb fill) {
    if (rows <= 0) return;
    const std::size_t start = m_Rgb.size();
    m_Rgb.resize(start + static_cast<std::size_t>(rows) * RowBytes());
    for (std::size_t i = start; i < m_Rgb.size(); i += 3) {
        m_Rgb[i] = fill.r;
        m_Rgb[i + 1] = fill.g;
        m_Rgb[i + 2] = fill.b;
    }
    m_Height += rows;
}

// Writes to the temporary name, but an error names the path the user gave. The prefix is cut from
// the reason because the message starts with the same words.
void SaveCanvasPng(const RgbCanvas& canvas, const std::string& temporary, const std::string& path) {
    CString reason;
    if (!CImageIO::SaveRgbPng(CString(temporary), canvas.Data(), canvas.Width(), canvas.Height(), canvas.RowBytes(),
                              &reason)) {
        std::string why = reason.GetString();
        const std::string prefix = "cannot write: ";
        if (why.compare(0, prefix.size(), prefix) == 0) why = why.substr(prefix.size());
        Fail("cannot write " + Quote(path) + ": " + why);
    }
}

// Keeps the exact centre, size and angle for Outline and adds an upright rectangle around the
// turned part, which DrawMarks uses to place the label. For 100 by 40 at 45 degrees the half
// extents are about 49.5 each way, so with cx 100 the rectangle runs from 50 to 151.
OverlayMark TurnedMark(double cx, double cy, double w, double h, double angle, Rgb colour, const std::string& label,
                       const std::string& shortLabel) {
    OverlayMark mark;
    mark.colour = colour;
    mark.label = label;
    mark.shortLabel = shortLabel;
    mark.turned = true;
    mark.cx = cx;
    mark.cy = cy;
    mark.w = w;
    mark.h = h;
    mark.angle = angle;
    const double a = angle * 3.14159265358979323846 / 180.0;
    const double ex = (std::fabs(std::cos(a)) * w + std::fabs(std::sin(a)) * h) / 2;
    const double ey = (std::fabs(std::sin(a)) * w + std::fabs(std::cos(a)) * h) / 2;
    // Rounds outwards, with 1 more on the right and bottom because those edges are exclusive.
    mark.rect = CRect(static_cast<int>(std::floor(cx - ex)), static_cast<int>(std::floor(cy - ey)),
                      static_cast<int>(std::ceil(cx + ex)) + 1, static_cast<int>(std::ceil(cy + ey)) + 1);
    return mark;
}

namespace {

struct Segment {
    double x0, y0, x1, y1;
};

// The lines a mark draws, as segments through pixel centres.
std::vector<Segment> Outline(const OverlayMark& mark) {
    if (!mark.turned) {
        // The right and bottom edges are exclusive, so the last pixel inside is one less.
        const double l = mark.rect.left, t = mark.rect.top, r = mark.rect.right - 1, b = mark.rect.bottom - 1;
        return {{l, t, r, t}, {r, t, r, b}, {r, b, l, b}, {l, b, l, t}};
    }
    // (u, v) in the part's frame to the picture: x = cx + u cos a + v sin a,
    // y = cy - u sin a + v cos a (counter-clockwise as displayed, y down).
    const double a = mark.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const auto at = [&](double u, double v, double& x, double& y) {
        x = mark.cx + u * c + v * s;
        y = mark.cy - u * s + v * c;
    };
    // Half of the size less one, so that the edges run through the outermost pixels: a part 5 wide
    // reaches from -2 to 2.
    const double hw = (mark.w - 1) / 2, hh = (mark.h - 1) / 2;
    const double corners[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    std::vector<Segment> out;
    for (int i = 0; i < 4; ++i) {
        Segment seg;
        at(corners[i][0], corners[i][1], seg.x0, seg.y0);
        at(corners[(i + 1) % 4][0], corners[(i + 1) % 4][1], seg.x1, seg.y1);
        out.push_back(seg);
    }
    // The direction arrow: centre to 0.4 of the width along the turned x
    // axis, with two barbs.
    const double len = std::max(4.0, 0.4 * mark.w), barb = std::max(3.0, 0.12 * mark.w);
    double tipX, tipY, bx, by;
    at(0, 0, bx, by);
    at(len, 0, tipX, tipY);
    out.push_back({bx, by, tipX, tipY});
    double x, y;
    at(len - barb, -barb * 0.6, x, y);
    out.push_back({tipX, tipY, x, y});
    at(len - barb, barb * 0.6, x, y);
    out.push_back({tipX, tipY, x, y});
    return out;
}

// Whether the segment, widened by `pad` pixels, touches the box (right and
// bottom exclusive): Liang-Barsky clipping against the widened box.
bool SegmentTouches(const Segment& s, const CRect& box, double pad) {
    const double l = box.left - pad - 0.5, r = box.right - 1 + pad + 0.5, t = box.top - pad - 0.5,
                 b = box.bottom - 1 + pad + 0.5;
    const double dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    double lo = 0.0, hi = 1.0;
    // Each pair p, q stands for one side of the box: left, right, top, bottom. A negative p means
    // the segment enters across that side and raises lo, a positive one means it leaves and lowers
    // hi; if lo passes hi, no part is inside. For the segment (0, 0) to (10, 0) with pad 2, the
    // box (4, 2, 8, 6) gives 0.15 to 0.95 and touches; with its top at 3 it does not.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {s.x0 - l, r - s.x0, s.y0 - t, b - s.y0};
    for (int i = 0; i < 4; ++i) {
        // The segment runs parallel to this side, so there is nothing to divide by: it is either
        // outside altogether or not limited by this side.
        if (p[i] == 0.0) {
            if (q[i] < 0.0) return false;
            continue;
        }
        const double k = q[i] / p[i];
        if (p[i] < 0.0)
            lo = std::max(lo, k);
        else
            hi = std::min(hi, k);
        if (lo > hi) return false;
    }
    return true;
}

// Right and bottom are exclusive, so boxes that only share an edge do not overlap; DrawMarks grows
// one of them to demand a gap.
bool Overlaps(const CRect& a, const CRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

CRect Grown(const CRect& r, int by) { return CRect(r.left - by, r.top - by, r.right + by, r.bottom + by); }

void DrawSegment(RgbCanvas& canvas, const Segment& s, Rgb colour, int thickness) {
    const int x0 = static_cast<int>(std::lround(s.x0)), y0 = static_cast<int>(std::lround(s.y0));
    const int x1 = static_cast<int>(std::lround(s.x1)), y1 = static_cast<int>(std::lround(s.y1));
    canvas.Line(x0, y0, x1, y1, colour);
    // A second pixel beside the first, across the line's main direction.
    if (thickness > 1) {
        if (std::abs(x1 - x0) >= std::abs(y1 - y0))
            canvas.Line(x0, y0 + 1, x1, y1 + 1, colour);
        else
            canvas.Line(x0 + 1, y0, x1 + 1, y1, colour);
    }
}

}  // namespace

// All outlines are drawn before the first label, so labels lie on top and can avoid every mark,
// including later ones. Labels are placed in the order of marks, so earlier marks get the better
// places. Returns the boxes of the labels drawn beside marks; legend lines are not among them.
std::vector<PlacedLabel> DrawMarks(RgbCanvas& canvas, const std::vector<OverlayMark>& marks, int scale) {
    // Zero or a negative scale asks for the one that suits the picture's size.
    if (scale <= 0) scale = canvas.LabelScale();
    // The size is taken before the legend is added, so it stays the limit for labels and marks
    // where the legend starts.
    const int imageWidth = canvas.Width(), imageHeight = canvas.Height();
    std::vector<std::vector<Segment>> outlines;
    for (const OverlayMark& mark : marks) {
        outlines.push_back(Outline(mark));
        if (mark.turned)
            for (const Segment& seg : outlines.back()) DrawSegment(canvas, seg, mark.colour, 2);
        else
            canvas.Box(mark.rect, mark.colour, 2, mark.dashed);
    }
    // A place is free when it lies in the picture, keeps a pixel from every
    // label placed so far and from every outline (two pixels wide, drawn
    // inwards for boxes).
    std::vector<PlacedLabel> placed;
    const auto free = [&](const CRect& box) {
        if (box.left < 0 || box.top < 0 || box.right > imageWidth || box.bottom > imageHeight) return false;
        for (const PlacedLabel& other : placed)
            if (Overlaps(Grown(box, 1), other.box)) return false;
        for (const std::vector<Segment>& outline : outlines)
            for (const Segment& seg : outline)
                if (SegmentTouches(seg, box, 2.0)) return false;
        return true;
    };
    const int h = RgbCanvas::TextHeight(scale);
    // The first free place for a w-wide label by `r`: beside its edges, then
    // on rings further out.
    const auto find = [&](const CRect& r, int w, CRect& out) {
        // A gap of 3 is enough to pass the 2-pixel distance to the mark's own outline that free
        // demands, so a mark does not block the places beside it.
        const int g = 3;
        const int spots[][2] = {
            {r.left, r.top - h - g},         {r.right - w, r.top - h - g}, {r.left, r.bottom + g},
            {r.right - w, r.bottom + g},     {r.right + g, r.top},         {r.left - w - g, r.top},
            {r.left + g + 1, r.top + g + 1}, {r.right + g, r.bottom - h},  {r.left - w - g, r.bottom - h}};
        for (const auto& spot : spots) {
            const CRect box(spot[0], spot[1], spot[0] + w, spot[1] + h);
            if (free(box)) {
                out = box;
                return true;
            }
        }
        const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        const int step = std::max(2, h / 2);
        const int reach = std::max(r.Width(), r.Height()) + 4 * h;
        // Each ring is a square of places around the mark's centre, a step further out than the
        // last; the test on dx and dy skips the inside, which earlier rings have tried. The reach
        // grows with the mark and the text height, so the search ends even in a crowded picture.
        for (int ring = 1; ring * step <= reach; ++ring)
            for (int dy = -ring; dy <= ring; ++dy)
                for (int dx = -ring; dx <= ring; ++dx) {
                    if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
                    const int x = cx + dx * step - w / 2, y = cy + dy * step - h / 2;
                    const CRect box(x, y, x + w, y + h);
                    if (free(box)) {
                        out = box;
                        return true;
                    }
                }
        return false;
    };
    std::vector<std::string> legend;
    std::vector<std::pair<CRect, std::size_t>> drawn;  // box, mark
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const OverlayMark& mark = marks[i];
        if (mark.label.empty()) continue;
        CRect box;
        if (find(mark.rect, RgbCanvas::TextWidth(mark.label, scale), box)) {
            placed.push_back(PlacedLabel{box, false});
            canvas.Text(box.left, box.top, mark.label, mark.colour, scale);
            continue;
        }
        // A label without a short form (a region's name) is left out.
        if (mark.shortLabel.empty()) continue;
        const std::string& tag = mark.shortLabel;
        // A label that already starts with its tag and a space is listed as it is, so the tag does
        // not appear twice. The line is added before the tag is placed, so the text is kept even
        // when the tag finds no room.
        legend.push_back(mark.label.compare(0, tag.size() + 1, tag + " ") == 0 ? mark.label : tag + "  " + mark.label);
        if (find(mark.rect, RgbCanvas::TextWidth(tag, scale), box)) {
            placed.push_back(PlacedLabel{box, true});
            canvas.Text(box.left, box.top, tag, mark.colour, scale);
        }
    }
    if (!legend.empty()) {
        // Below the picture, in as many columns as fit its width.
        std::size_t longest = 0;
        for (const std::string& line : legend) longest = std::max(longest, line.size());
        const int columnWidth = RgbCanvas::TextWidth(std::string(longest, ' '), scale) + 4 * scale;
        const int columns = std::max(1, (imageWidth - 4) / std::max(1, columnWidth));
        // Rounds up, so a part-filled column still gets its rows: 5 lines in 2 columns need 3
        // rows. Entries run down a column first, which puts the fourth at the top of the second
        // column.
        const int rows = static_cast<int>((legend.size() + columns - 1) / columns);
        const int lineHeight = h + scale;
        // The canvas has to grow before the legend is written, because Set drops points below the
        // old bottom edge.
        canvas.ExtendBottom(rows * lineHeight + 2 * h + 4, Rgb{24, 24, 24});
        int y = imageHeight + 2;
        canvas.Text(2, y, "legend", kWhite, scale);
        y += h + 2;
        for (std::size_t k = 0; k < legend.size(); ++k) {
            const int column = static_cast<int>(k) / rows, row = static_cast<int>(k) % rows;
            canvas.Text(2 + column * columnWidth, y + row * lineHeight, legend[k], kWhite, scale);
        }
    }
    return placed;
}

void WriteOverlay(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image,
                  const std::vector<OverlayMark>& marks, int scale) {
    // The BMP form is gray and has no labels or colours, so marks appear as dashed lines only;
    // marks and scale go to DrawMarks for the PNG form alone. The lines are drawn on a copy,
    // leaving the caller's image as it was.
    if (ChooseFormat("--overlay", path, OverlayFormats()) == OutputFormat::kBmp) {
        COwnerBuffer gray(image.GetWidth(), image.GetHeight());
        if (!gray.IsValidBuffer()) Fail("out of memory for the overlay");
        CVeltoBuffer::CopyBtoA(gray, 0, 0, image, CRect(0, 0, image.GetWidth(), image.GetHeight()));
        for (const OverlayMark& mark : marks) {
            if (mark.turned) {
                for (const Segment& seg : Outline(mark))
                    DrawDashedLine(gray, static_cast<int>(std::lround(seg.x0)), static_cast<int>(std::lround(seg.y0)),
                                   static_cast<int>(std::lround(seg.x1)), static_cast<int>(std::lround(seg.y1)));
                continue;
            }
            DrawDashedRect(gray, mark.rect);
            if (mark.doubled)
                DrawDashedRect(gray,
                               CRect(mark.rect.left - 1, mark.rect.top - 1, mark.rect.right + 1, mark.rect.bottom + 1));
        }
        outputs.WriteBmp(path, gray);
        return;
    }
    RgbCanvas canvas(image);
    DrawMarks(canvas, marks, scale);
    // The temporary lies in the target's folder, as Adopt expects, so that the later rename stays
    // within one file system. If Adopt refuses the path, it removes the file itself.
    const std::string temporary = TemporaryNameBeside(path);
    SaveCanvasPng(canvas, temporary, path);
    outputs.Adopt(temporary, path);
}

// Any format other than PNG is written as BMP. The PNG takes the same way as in WriteOverlay:
// saved under a temporary name, then adopted, with errors that name the path asked for.
void WriteGrayPicture(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image, OutputFormat format) {
    if (format != OutputFormat::kPng) {
        outputs.WriteBmp(path, image);
        return;
    }
    const std::string temporary = TemporaryNameBeside(path);
    CString reason;
    if (!CImageIO::SaveGrayPng(CString(temporary), image, &reason)) {
        std::string why = reason.GetString();
        const std::string prefix = "cannot write: ";
        if (why.compare(0, prefix.size(), prefix) == 0) why = why.substr(prefix.size());
        Fail("cannot write " + Quote(path) + ": " + why);
    }
    outputs.Adopt(temporary, path);
}

}  // namespace velto
