#include <veltobuffer/svgdc.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "fileaccess.h"
#include "filename.h"

namespace {

// Estimated advance of one character of the 12-unit monospace font, and the
// height of a text line; used only to size the viewBox.
constexpr long long kCharWidth = 8;
constexpr long long kTextHeight = 14;
constexpr long long kMargin = 10;

bool IsXmlChar(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid (shortest-form, non-surrogate) sequence.
size_t DecodeUtf8(const std::string& text, size_t i, unsigned long* code) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned long value;
    unsigned long smallest;
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

// Element content for the text: markup characters escaped, a carriage return
// kept as a character reference (a parser would fold a literal one into a line
// feed), anything XML cannot carry replaced by U+FFFD.
void AppendEscaped(std::string& out, const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    for (size_t i = 0; i < text.size();) {
        unsigned long code = 0;
        const size_t length = DecodeUtf8(text, i, &code);
        if (length == 0 || !IsXmlChar(code)) {
            out += kReplacement;
            i += length == 0 ? 1 : length;
            continue;
        }
        switch (code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\r': out += "&#13;"; break;
            default: out.append(text, i, length); break;
        }
        i += length;
    }
}

// snprintf, not std::to_string: the latter's digit table is a unique global
// symbol, which would keep the shared library loaded after dlclose.
void AppendNumber(std::string& out, long long value) {
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%lld", value);
    if (length > 0) out.append(digits, static_cast<size_t>(length));
}

}  // namespace

CSvgDC::CSvgDC() : m_X(0), m_Y(0) {}

CSvgDC::~CSvgDC() = default;

void CSvgDC::MoveTo(int x, int y) {
    m_X = x;
    m_Y = y;
}

void CSvgDC::LineTo(int x, int y) {
    try {
        m_Lines.push_back(Line{m_X, m_Y, x, y});
    } catch (const std::bad_alloc&) {
        // Out of memory: the segment is not recorded; the drawing goes on.
    }
    m_X = x;
    m_Y = y;
}

void CSvgDC::TextOut(int x, int y, const CString& text) {
    try {
        m_Texts.push_back(Text{x, y, std::string(text.GetString())});
    } catch (const std::bad_alloc&) {
        // Out of memory: the text is not recorded.
    }
}

void CSvgDC::Clear() {
    m_Lines.clear();
    m_Texts.clear();
    m_X = 0;
    m_Y = 0;
}

std::string CSvgDC::ToSvg() const {
    try {
        // 64-bit bounds: coordinates near the int limits plus margins must not wrap.
        bool any = false;
        long long left = 0, top = 0, right = 0, bottom = 0;
        auto cover = [&](long long x0, long long y0, long long x1, long long y1) {
            if (!any) {
                left = x0, top = y0, right = x1, bottom = y1;
                any = true;
            } else {
                left = std::min(left, x0), top = std::min(top, y0);
                right = std::max(right, x1), bottom = std::max(bottom, y1);
            }
        };
        for (const Line& line : m_Lines) {
            cover(std::min(line.x1, line.x2), std::min(line.y1, line.y2), std::max(line.x1, line.x2),
                  std::max(line.y1, line.y2));
        }
        for (const Text& text : m_Texts) {
            cover(text.x, text.y, text.x + kCharWidth * static_cast<long long>(text.text.size()), text.y + kTextHeight);
        }
        left -= kMargin, top -= kMargin, right += kMargin, bottom += kMargin;
        const long long width = right - left;
        const long long height = bottom - top;

        std::string out;
        out.reserve(256 + m_Lines.size() * 64 + m_Texts.size() * 96);
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
        AppendNumber(out, width);
        out += "\" height=\"";
        AppendNumber(out, height);
        out += "\" viewBox=\"";
        AppendNumber(out, left);
        out += ' ';
        AppendNumber(out, top);
        out += ' ';
        AppendNumber(out, width);
        out += ' ';
        AppendNumber(out, height);
        out += "\">\n";
        out += "<rect x=\"";
        AppendNumber(out, left);
        out += "\" y=\"";
        AppendNumber(out, top);
        out += "\" width=\"";
        AppendNumber(out, width);
        out += "\" height=\"";
        AppendNumber(out, height);
        out += "\" fill=\"white\"/>\n";

        out += "<g stroke=\"black\" stroke-width=\"1\" stroke-linecap=\"square\" shape-rendering=\"crispEdges\">\n";
        for (const Line& line : m_Lines) {
            out += "<line x1=\"";
            AppendNumber(out, line.x1);
            out += "\" y1=\"";
            AppendNumber(out, line.y1);
            out += "\" x2=\"";
            AppendNumber(out, line.x2);
            out += "\" y2=\"";
            AppendNumber(out, line.y2);
            out += "\"/>\n";
        }
        out += "</g>\n";

        out += "<g fill=\"black\" font-family=\"monospace\" font-size=\"12\" dominant-baseline=\"hanging\">\n";
        for (const Text& text : m_Texts) {
            out += "<text x=\"";
            AppendNumber(out, text.x);
            out += "\" y=\"";
            AppendNumber(out, text.y);
            out += "\" xml:space=\"preserve\">";
            AppendEscaped(out, text.text);
            out += "</text>\n";
        }
        out += "</g>\n</svg>\n";
        return out;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

int CSvgDC::Save(const char* fileName) const {
    if (fileName == nullptr || *fileName == '\0') return 0;
    try {
        const std::string document = ToSvg();
        if (document.empty()) return 0;
        // Written whole under a temporary name and renamed over the target
        // (a FIFO or device is written in place; a link's file is replaced).
        velto::files::OutputFile file;
        if (file.Open(velto::detail::NativeFileName(fileName)) != 0) return 0;
        if (file.Write(document.data(), document.size()) != 0 || file.Commit() != 0) return 0;
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
