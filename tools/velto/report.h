// --report OUT.html: one self-contained page for a run of match, focus,
// noise or pitch on one file or a batch. A summary at the top, then a table
// of every frame (thumbnail with its marks, name, status, result, score,
// time, error) that sorts by any column when its heading is clicked. Nothing
// is fetched: styles and script are inline and every thumbnail is a data: URI.
#ifndef VELTO_TOOL_REPORT_H
#define VELTO_TOOL_REPORT_H

#include "plot.h"

#include <veltobuffer/inspectionbuffer.h>

#include <string>
#include <vector>

namespace velto {

struct ReportRow {
    std::string file;
    std::string status;  // "accepted", "rejected" or "unreadable"
    std::string result;  // a short result line
    double score = 0.0;  // the column's number (match score, focus value, ...)
    bool hasScore = false;
    double seconds = 0.0;   // time spent on the file
    std::string error;      // why an unreadable file was refused
    std::string thumbnail;  // PNG bytes; empty: none
};

struct ReportPage {
    std::string command;    // "match", ...
    std::string scoreName;  // heading of the score column
    std::string setting;    // what was asked, one line (the template, options)
    std::vector<ReportRow> rows;
    int accepted = 0, rejected = 0, unreadable = 0;
    double seconds = 0.0;  // the whole run
};

// The page as one HTML document.
std::string ReportHtml(const ReportPage& page);

// A small picture of the frame (at most `side` pixels on its longer side)
// with the marks' boxes drawn, as PNG bytes; empty when it cannot be made.
std::string ThumbnailPng(const CVeltoBuffer& image, const std::vector<OverlayMark>& marks, int side = 160);

// Text escaped for HTML character data and attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace velto

#endif  // VELTO_TOOL_REPORT_H
