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

std::string XmlEscape(const std::string& text)
{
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

std::vector<double> LinearTicks(double top, int wanted)
{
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
        ticks.push_back(i * step);
        if (i * step >= top) break;
    }
    return ticks;
}

namespace {

std::string Number(double v)
{
    // Counts in thousands and millions read better as 12k, 1.5M.
    const double a = std::fabs(v);
    if (a >= 1e6) return Printf("%gM", v / 1e6);
    if (a >= 1e4) return Printf("%gk", v / 1e3);
    return Printf("%g", v);
}

}  // namespace

std::string HistogramSvg(const HistogramPlot& plot)
{
    const int width = 860, height = 540;
    const int left = 90, right = 30, top = 78, bottom = 70;
    const int plotW = width - left - right, plotH = height - top - bottom;

    int last = 0;
    long long tallest = 0;
    for (std::size_t i = 0; i < plot.counts.size(); ++i) {
        if (plot.counts[i] > 0) last = static_cast<int>(i);
        tallest = std::max(tallest, plot.counts[i]);
    }
    // The x axis runs one tick step past the last bar and the threshold.
    const std::vector<double> xTicks = LinearTicks(std::max(last, plot.threshold) + 1.0, 10);
    const double xMax = xTicks.back();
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
    const auto Y = [&](double count) {
        const double v = plot.logScale ? std::log10(std::max(count, 0.5)) : count;
        return top + plotH * (1.0 - (v - yLow) / (yHigh - yLow));
    };

    std::string svg;
    svg += Printf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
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
    svg += Printf("<text x=\"%d\" y=\"26\" font-size=\"%.1f\" font-weight=\"bold\">%s</text>\n", left, size,
                  XmlEscape(shown).c_str());
    size = fitted(plot.subtitle, 12.0, 0.58, shown);
    svg += Printf("<text x=\"%d\" y=\"44\" font-size=\"%.1f\" fill=\"#333\">%s</text>\n", left, size,
                  XmlEscape(shown).c_str());
    size = fitted(plot.caption, 10.5, 0.61, shown);
    svg += Printf("<text x=\"%d\" y=\"60\" font-size=\"%.1f\" font-family=\"DejaVu Sans Mono, monospace\" "
                  "fill=\"#666\">%s</text>\n",
                  left, size, XmlEscape(shown).c_str());

    // Grid and count ticks.
    for (const double t : yTicks) {
        const double y = Y(t);
        svg += Printf("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n", left, y, left + plotW,
                      y);
        svg += Printf("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"black\"/>\n", left - 5, y, left, y);
        svg += Printf("<text x=\"%d\" y=\"%.1f\" font-size=\"12\" text-anchor=\"end\">%s</text>\n", left - 8, y + 4,
                      Number(t).c_str());
    }
    // Bars: one per level, centred on the level.
    const double barWidth = std::max(1.0, 0.8 * plotW / xMax);
    svg += "<g fill=\"#3b73b9\">\n";
    for (int level = 0; level <= last; ++level) {
        const long long n = plot.counts[static_cast<std::size_t>(level)];
        if (n <= 0) continue;
        const double x = X(level) - barWidth / 2 + plotW / xMax / 2;
        const double y = Y(static_cast<double>(n));
        svg += Printf("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"><title>%d: %lld</title></rect>\n", x,
                      y, barWidth, top + plotH - y, level, n);
    }
    svg += "</g>\n";
    // Axes, magnitude ticks.
    svg += Printf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top + plotH,
                  left + plotW, top + plotH);
    svg += Printf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", left, top, left, top + plotH);
    for (const double t : xTicks) {
        const double x = X(t) + plotW / xMax / 2;
        if (x > left + plotW + 0.5) continue;
        svg += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"black\"/>\n", x, top + plotH, x,
                      top + plotH + 5);
        svg += Printf("<text x=\"%.1f\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%s</text>\n", x,
                      top + plotH + 20, Number(t).c_str());
    }
    svg += Printf("<text x=\"%d\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\">difference magnitude "
                  "(gray levels)</text>\n",
                  left + plotW / 2, height - 22);
    svg += Printf("<text x=\"22\" y=\"%d\" font-size=\"13\" text-anchor=\"middle\" transform=\"rotate(-90 22 %d)\">"
                  "%s</text>\n",
                  top + plotH / 2, top + plotH / 2, plot.logScale ? "count (log scale)" : "count");
    // The threshold: values above it are counted as above, so the line lies
    // between the threshold's bar and the next.
    if (plot.threshold > 0) {
        const double x = X(plot.threshold + 1.0);
        svg += Printf("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#d62728\" stroke-width=\"2\" "
                      "stroke-dasharray=\"6 4\"/>\n",
                      x, top - 8, x, top + plotH);
        svg += Printf("<text x=\"%.1f\" y=\"%d\" font-size=\"13\" fill=\"#d62728\" font-weight=\"bold\">threshold "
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

const Glyph kFont[] = {
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},    {'2', {14, 17, 1, 2, 4, 8, 31}},
    {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},   {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},     {'8', {14, 17, 17, 14, 17, 17, 14}},
    {'9', {14, 17, 17, 15, 1, 2, 12}},   {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {28, 18, 17, 17, 17, 18, 28}}, {'E', {31, 16, 16, 30, 16, 16, 31}},
    {'F', {31, 16, 16, 30, 16, 16, 16}}, {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},     {'K', {17, 18, 20, 24, 20, 18, 17}},
    {'L', {16, 16, 16, 16, 16, 16, 31}}, {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}},
    {'R', {30, 17, 17, 30, 20, 18, 17}}, {'S', {15, 16, 16, 14, 1, 1, 30}},  {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}}, {'W', {17, 17, 17, 21, 21, 21, 10}},
    {'X', {17, 17, 10, 4, 10, 17, 17}},  {'Y', {17, 17, 17, 10, 4, 4, 4}},   {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {',', {0, 0, 0, 0, 12, 4, 8}},      {':', {0, 12, 12, 0, 12, 12, 0}},
    {'-', {0, 0, 0, 31, 0, 0, 0}},       {'+', {0, 4, 4, 31, 4, 4, 0}},      {'#', {10, 10, 31, 10, 31, 10, 10}},
    {'/', {1, 1, 2, 4, 8, 16, 16}},      {'(', {2, 4, 8, 8, 8, 4, 2}},       {')', {8, 4, 2, 2, 2, 4, 8}},
    {'%', {24, 25, 2, 4, 8, 19, 3}},     {'=', {0, 0, 31, 0, 31, 0, 0}},     {'<', {2, 4, 8, 16, 8, 4, 2}},
    {'>', {8, 4, 2, 1, 2, 4, 8}},
};

const unsigned char* GlyphRows(char c)
{
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    return nullptr;
}

}  // namespace

RgbCanvas::RgbCanvas(const CVeltoBuffer& gray)
    : m_Width(gray.GetWidth()), m_Height(gray.GetHeight()),
      m_Rgb(static_cast<std::size_t>(gray.GetWidth()) * static_cast<std::size_t>(gray.GetHeight()) * 3)
{
    for (int y = 0; y < m_Height; ++y) {
        const unsigned char* row = gray.GetDataAddress(0, y);
        unsigned char* out = &m_Rgb[static_cast<std::size_t>(y) * RowBytes()];
        for (int x = 0; x < m_Width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[x];
    }
}

Rgb RgbCanvas::At(int x, int y) const
{
    const unsigned char* p = &m_Rgb[(static_cast<std::size_t>(y) * m_Width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
}

void RgbCanvas::Set(int x, int y, Rgb colour)
{
    if (x < 0 || y < 0 || x >= m_Width || y >= m_Height) return;
    unsigned char* p = &m_Rgb[(static_cast<std::size_t>(y) * m_Width + x) * 3];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

void RgbCanvas::Box(const CRect& rect, Rgb colour, int thickness, bool dashed)
{
    for (int t = 0; t < thickness; ++t) {
        const int l = rect.left + t, r = rect.right - 1 - t, tp = rect.top + t, b = rect.bottom - 1 - t;
        if (l > r || tp > b) break;
        for (int x = l; x <= r; ++x) {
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

void RgbCanvas::Line(int x0, int y0, int x1, int y1, Rgb colour)
{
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

void RgbCanvas::Text(int x, int y, const std::string& text, Rgb colour, int scale)
{
    const int w = TextWidth(text, scale), h = TextHeight(scale);
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) Set(xx, yy, kBlack);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char* rows = GlyphRows(text[i]);
        if (rows == nullptr) continue;
        const int gx = x + scale + static_cast<int>(i) * 6 * scale;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                if (!(rows[r] & (16 >> c))) continue;
                for (int a = 0; a < scale; ++a)
                    for (int b = 0; b < scale; ++b) Set(gx + c * scale + b, y + scale + r * scale + a, colour);
            }
    }
}

int RgbCanvas::LabelScale() const
{
    const int side = std::min(m_Width, m_Height);
    return side >= 1200 ? 3 : side >= 400 ? 2 : 1;
}

void SaveCanvasPng(const RgbCanvas& canvas, const std::string& temporary, const std::string& path)
{
    CString reason;
    if (!CImageIO::SaveRgbPng(CString(temporary), canvas.Data(), canvas.Width(), canvas.Height(), canvas.RowBytes(),
                              &reason)) {
        std::string why = reason.GetString();
        const std::string prefix = "cannot write: ";
        if (why.compare(0, prefix.size(), prefix) == 0) why = why.substr(prefix.size());
        Fail("cannot write " + Quote(path) + ": " + why);
    }
}

namespace {

bool Overlaps(const CRect& a, const CRect& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void DrawMarks(RgbCanvas& canvas, const std::vector<OverlayMark>& marks)
{
    const int scale = canvas.LabelScale();
    for (const OverlayMark& mark : marks) canvas.Box(mark.rect, mark.colour, 2, mark.dashed);
    // Labels after every box, so that no box is drawn over a label; each at
    // the first of a few places by its box that no earlier label covers.
    std::vector<CRect> placed;
    const int h = RgbCanvas::TextHeight(scale);
    for (const OverlayMark& mark : marks) {
        if (mark.label.empty()) continue;
        const int w = RgbCanvas::TextWidth(mark.label, scale);
        const CRect& r = mark.rect;
        const int spots[][2] = {{r.left, r.top - h - 1}, {r.left + 3, r.top + 3},       {r.left, r.bottom + 1},
                                {r.right - w, r.top - h - 1}, {r.left + 3, r.bottom - h - 3}, {r.right - w, r.bottom + 1}};
        std::vector<CRect> candidates;
        for (const auto& spot : spots) {
            const int x = std::max(0, std::min(spot[0], canvas.Width() - w));
            const int y = std::max(0, std::min(spot[1], canvas.Height() - h));
            candidates.push_back(CRect(x, y, x + w, y + h));
        }
        // The first place, should every one be taken.
        CRect chosen = candidates.front();
        for (const CRect& box : candidates) {
            bool free = true;
            for (const CRect& other : placed) free = free && !Overlaps(box, other);
            if (free) {
                chosen = box;
                break;
            }
        }
        canvas.Text(chosen.left, chosen.top, mark.label, mark.colour, scale);
        placed.push_back(chosen);
    }
}

void WriteOverlay(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image,
                  const std::vector<OverlayMark>& marks)
{
    if (ChooseFormat("--overlay", path, OverlayFormats()) == OutputFormat::kBmp) {
        COwnerBuffer gray(image.GetWidth(), image.GetHeight());
        if (!gray.IsValidBuffer()) Fail("out of memory for the overlay");
        CVeltoBuffer::CopyBtoA(gray, 0, 0, image, CRect(0, 0, image.GetWidth(), image.GetHeight()));
        for (const OverlayMark& mark : marks) {
            DrawDashedRect(gray, mark.rect);
            if (mark.doubled)
                DrawDashedRect(gray, CRect(mark.rect.left - 1, mark.rect.top - 1, mark.rect.right + 1,
                                           mark.rect.bottom + 1));
        }
        outputs.WriteBmp(path, gray);
        return;
    }
    RgbCanvas canvas(image);
    DrawMarks(canvas, marks);
    const std::string temporary = TemporaryNameBeside(path);
    SaveCanvasPng(canvas, temporary, path);
    outputs.Adopt(temporary, path);
}

void WriteGrayPicture(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& image, OutputFormat format)
{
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
