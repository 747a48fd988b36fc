// A drawing surface that records lines and text and writes them as an SVG file.
#ifndef VELTOBUFFER_SVGDC_H
#define VELTOBUFFER_SVGDC_H

#include <veltobuffer/platform.h>

#include <string>
#include <vector>

// A CDC that keeps what is drawn on it (MoveTo, LineTo, TextOut) and can
// write it as a standalone SVG 1.1 document, so that a drawing such as
// CNoiseLevel::DrawNoiseLevel can be looked at in any browser.
//
// Coordinates are the device units of the drawing calls: x to the right, y
// downwards, as in the SVG user space. The current position starts at (0, 0);
// LineTo records a segment from the current position to its point and moves
// the current position there. Text is placed with its top-left corner at the
// reference point, as a device context places it by default. The pen, font and
// colours are fixed: one-unit black lines, 12-unit monospace black text.
class VELTO_API CSvgDC : public CDC {
public:
    struct Line {
        int x1, y1, x2, y2;
    };
    struct Text {
        int x, y;
        std::string text;  // the bytes as drawn
    };

    CSvgDC();
    ~CSvgDC() override;

    void MoveTo(int x, int y) override;
    void LineTo(int x, int y) override;
    void TextOut(int x, int y, const CString& text) override;

    // Forgets everything drawn; the current position returns to (0, 0).
    void Clear();

    const std::vector<Line>& GetLines() const { return m_Lines; }
    const std::vector<Text>& GetTexts() const { return m_Texts; }

    // The drawing as an SVG document (UTF-8). Its viewBox covers every line
    // end and every text reference point, text widened by an estimate of its
    // length, with a margin of 10 units. Text is escaped for XML; bytes that
    // are not valid UTF-8, and characters that XML does not allow, are written
    // as U+FFFD.
    std::string ToSvg() const;

    // Writes ToSvg() to the file name ('\' or '/' as folder separator).
    // Returns 1 on success, 0 on failure. The document is written to a
    // temporary file beside the target and renamed over it only when complete,
    // so a failed write leaves no half-written file under the target's name.
    int Save(const char* fileName) const;

private:
    std::vector<Line> m_Lines;
    std::vector<Text> m_Texts;
    int m_X;
    int m_Y;
};

#endif  // VELTOBUFFER_SVGDC_H
