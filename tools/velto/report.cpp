/*
 * Builds a self-contained HTML page that tables the frames of one run, along with the small PNG
 * pictures such a page can embed. A frame image is reduced by block means, its marks are drawn on
 * at the reduced scale, and the PNG bytes come back through a temporary file. The page builder
 * takes rows and totals ready-made, escapes their text, and inlines each picture as base64, so
 * styles, script and images need no other file. A script at the end of the page sorts the table by
 * its header cells, which ties the header order to the cell order of the rows.
 */
#include "report.h"

#include "cli.h"
#include "outputs.h"
#include "plot.h"

#include <veltobuffer/imageio.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velto {

std::string HtmlEscape(const std::string& text) {
    // HTML5 knows every entity the XML escape writes, &apos; included.
    return XmlEscape(text);
}

namespace {

// Packs three bytes at a time into 24 bits and writes them as four 6-bit digits; a short last
// group is filled with zero bits and '=' marks. The single byte 'M' (77) gives indices 19 and 16,
// hence "TQ==". Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Going through unsigned char keeps bytes of 128 and above from turning negative where
        // char is signed, which would smear ones over the other bytes of the group.
        const unsigned a = static_cast<unsigned char>(bytes[i]);
        const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const unsigned v = a << 16 | b << 8 | c;
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Whole values print without decimals and others with four, so 3.0 gives "3" and 0.5 gives
// "0.5000". NaN and infinity give an empty cell, which the page's script sorts as the lowest
// number.
std::string Number(double v) {
    if (!std::isfinite(v)) return "";
    if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15) return Printf("%.0f", v);
    return Printf("%.4f", v);
}

}  // namespace

// Returns raw PNG bytes, or an empty string when the image is empty or a buffer or file step
// fails; ReportHtml then leaves the picture out. `side` must be positive, as it is a divisor.
std::string ThumbnailPng(const CVeltoBuffer& image, const std::vector<OverlayMark>& marks, int side) {
    const int w = image.GetWidth(), h = image.GetHeight();
    if (w <= 0 || h <= 0) return std::string();
    // Reduced by a whole factor (block means), so that marks stay where they belong.
    const int factor = std::max(1, (std::max(w, h) + side - 1) / side);
    // The factor is rounded up so the longer side fits in `side`, while these sizes round down.
    // With 1000 x 600 and side 160 the factor is 7 and the result 142 x 85; the last 6 columns and
    // 5 rows do not enter the means.
    const int tw = std::max(1, w / factor), th = std::max(1, h / factor);
    COwnerBuffer small(tw, th);
    if (!small.IsValidBuffer()) return std::string();
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x) {
            int sum = 0;
            for (int dy = 0; dy < factor; ++dy)
                for (int dx = 0; dx < factor; ++dx) sum += image.GetPixel(x * factor + dx, y * factor + dy);
            // Adding half the block's area before dividing rounds the mean to the nearest level
            // instead of down.
            small.SetPixel(x, y, static_cast<unsigned char>((sum + factor * factor / 2) / (factor * factor)));
        }
    RgbCanvas canvas(small);
    const auto shrink = [factor](int v) { return v / factor; };
    for (const OverlayMark& mark : marks) {
        OverlayMark m = mark;
        // Labels are dropped because the picture is too small for text.
        m.label.clear();
        if (m.turned) {
            // Centre and size shrink alike in both directions, so the angle stays as it is.
            // TurnedMark works out the bounding box anew from the reduced values.
            m = TurnedMark(mark.cx / factor, mark.cy / factor, mark.w / factor, mark.h / factor, mark.angle,
                           mark.colour, "", "");
        } else {
            // A small box could shrink to nothing, so it keeps at least two pixels each way: with
            // factor 7, left 100 and right 105 become 14 and 15, and right is raised to 16.
            m.rect = CRect(shrink(mark.rect.left), shrink(mark.rect.top),
                           std::max(shrink(mark.rect.left) + 2, shrink(mark.rect.right)),
                           std::max(shrink(mark.rect.top) + 2, shrink(mark.rect.bottom)));
        }
        std::vector<OverlayMark> one(1, m);
        DrawMarks(canvas, one, 1);
    }
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/velto-thumb-XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's in `name`, so the string
    // must be writable. The descriptor is closed at once, as the PNG is saved and read back by
    // name.
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) return std::string();
    ::close(fd);
    // Stays empty if saving or reopening fails; the temporary file is removed either way.
    std::string bytes;
    if (CImageIO::SaveRgbPng(CString(name), canvas.Data(), canvas.Width(), canvas.Height(), canvas.RowBytes())) {
        if (std::FILE* file = std::fopen(name.c_str(), "rb")) {
            char buffer[65536];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
            std::fclose(file);
        }
    }
    ::unlink(name.c_str());
    return bytes;
}

// The totals shown come from `page` and are not counted from the rows, so the caller has to keep
// the two in agreement. Only the number of files is taken from the rows.
std::string ReportHtml(const ReportPage& page) {
    const int files = static_cast<int>(page.rows.size());
    double frameSeconds = 0.0;
    for (const ReportRow& row : page.rows) frameSeconds += row.seconds;
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html +=
        "<title>velto " + HtmlEscape(page.command) + Printf(": %d file%s", files, files == 1 ? "" : "s") + "</title>\n";
    // Being a raw string, it passes the backslashes of the arrow codes on to the CSS unchanged.
    html += R"(<style>
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 0.3em 0; }
.summary { display: flex; flex-wrap: wrap; gap: 0.6em; margin: 0.8em 0 1.2em 0; }
.summary div { background: white; border: 1px solid #ddd; border-radius: 6px; padding: 0.5em 0.9em; }
.summary b { display: block; font-size: 1.5em; }
.accepted b { color: #1a7f37; } .rejected b { color: #b35900; } .unreadable b { color: #c62828; }
table { border-collapse: collapse; background: white; }
th, td { border: 1px solid #ddd; padding: 0.3em 0.6em; text-align: left; vertical-align: middle; }
th { background: #eee; cursor: pointer; user-select: none; white-space: nowrap; }
th[aria-sort="ascending"]::after { content: " \25B2"; } th[aria-sort="descending"]::after { content: " \25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.unreadable td { background: #fdecea; } tr.rejected td { background: #fff4e5; }
td.file { font-family: "DejaVu Sans Mono", monospace; overflow-wrap: anywhere; min-width: 8em; max-width: 28em; }
img { display: block; image-rendering: pixelated; }
.setting { color: #555; font-family: "DejaVu Sans Mono", monospace; }
</style>
</head>
)";
    html += "<body>\n<h1>velto " + HtmlEscape(page.command) + "</h1>\n";
    if (!page.setting.empty()) html += "<p class=\"setting\">" + HtmlEscape(page.setting) + "</p>\n";
    html += "<div class=\"summary\">\n";
    html += Printf("<div><b>%d</b>files</div>\n", files);
    html += Printf("<div class=\"accepted\"><b>%d</b>accepted</div>\n", page.accepted);
    html += Printf("<div class=\"rejected\"><b>%d</b>rejected</div>\n", page.rejected);
    html += Printf("<div class=\"unreadable\"><b>%d</b>unreadable</div>\n", page.unreadable);
    // The rate is left out without a positive time, which also avoids dividing by zero; 50 files
    // in 4 s show as 12.5 frames/s.
    if (page.seconds > 0.0)
        html += Printf("<div><b>%.1f</b>frames/s (%.2f s)</div>\n", files / page.seconds, page.seconds);
    html += "</div>\n";
    // The script finds a row's cell by its header's index, so a column added here needs its cell
    // at the same place in the row loop. data-type selects numeric or text comparison, and "none"
    // makes a column unsortable.
    html +=
        "<table id=\"frames\">\n<thead><tr><th data-type=\"num\">#</th><th data-type=\"none\">frame</th>"
        "<th data-type=\"text\">file</th><th data-type=\"text\">status</th><th data-type=\"text\">result</th>"
        "<th data-type=\"num\">" +
        HtmlEscape(page.scoreName) +
        "</th><th data-type=\"num\">time (ms)</th><th data-type=\"text\">error</th></tr></thead>\n<tbody>\n";
    for (int i = 0; i < files; ++i) {
        const ReportRow& row = page.rows[static_cast<std::size_t>(i)];
        // The status doubles as a CSS class: "rejected" and "unreadable" tint the row, other
        // values leave it plain.
        html += "<tr class=\"frame " + HtmlEscape(row.status) + "\">";
        html += Printf("<td class=\"num\">%d</td>", i + 1);
        html += "<td>";
        if (!row.thumbnail.empty())
            html += "<img alt=\"" + HtmlEscape(row.file) + "\" src=\"data:image/png;base64," + Base64(row.thumbnail) +
                    "\" onerror=\"console.error('velto report: a thumbnail did not load: ' + this.alt)\">";
        html += "</td>";
        html += "<td class=\"file\">" + HtmlEscape(row.file) + "</td>";
        html += "<td>" + HtmlEscape(row.status) + "</td>";
        html += "<td>" + HtmlEscape(row.result) + "</td>";
        // A row without a score gets an empty cell, to tell it from a score of 0. Number yields
        // only digits, sign and point, so nothing needs escaping.
        html += "<td class=\"num\">" + (row.hasScore ? Number(row.score) : std::string()) + "</td>";
        html += Printf("<td class=\"num\">%.2f</td>", row.seconds * 1000.0);
        html += "<td>" + HtmlEscape(row.error) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
    // The script stands after the table because it looks the table up as soon as it runs. Equal
    // keys fall back to the row number in column 0, which keeps the order definite. Columns in
    // "#sort=N" count from 0, so "#sort=6-desc" puts the slowest frames first, by clicking that
    // header twice. The text must not contain a closing parenthesis directly followed by a double
    // quote, which would end the raw string.
    html += R"(<script>
"use strict";
(function () {
  var table = document.getElementById("frames");
  var heads = table.tHead.rows[0].cells;
  function key(row, column, type) {
    var text = row.cells[column].textContent;
    if (type !== "num") return text.toLowerCase();
    var v = parseFloat(text);
    return isNaN(v) ? -Infinity : v;
  }
  Array.prototype.forEach.call(heads, function (head, column) {
    var type = head.getAttribute("data-type");
    if (type === "none") return;
    head.title = "sort by this column";
    head.addEventListener("click", function () {
      var up = head.getAttribute("aria-sort") !== "ascending";
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("aria-sort"); });
      head.setAttribute("aria-sort", up ? "ascending" : "descending");
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = key(a, column, type), y = key(b, column, type);
        if (x === y) return key(a, 0, "num") - key(b, 0, "num");
        return (x < y ? -1 : 1) * (up ? 1 : -1);
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
  // "#sort=N" (or "#sort=N-desc") in the address sorts by the N-th column
  // as it opens, so that a sorted view can be linked to.
  var asked = /^#sort=(\d+)(-desc)?$/.exec(window.location.hash);
  if (asked && heads[+asked[1]] && heads[+asked[1]].getAttribute("data-type") !== "none") {
    heads[+asked[1]].click();
    if (asked[2]) heads[+asked[1]].click();
  }
  document.body.setAttribute("data-sortable", String(heads.length));
})();
</script>
</body>
</html>
)";
    return html;
}

}  // namespace velto
