// The score of every placement of a template in a search rectangle, at full
// resolution, and its picture: a colour map with a scale bar, the matches
// marked. For a person asking why a match was (not) found.
#ifndef VELTO_TOOL_SCOREMAP_H
#define VELTO_TOOL_SCOREMAP_H

#include <veltobuffer/inspectionbuffer.h>

#include <string>
#include <vector>

namespace velto {

class RunOutputs;

struct ScoreMap {
    int width = 0;  // placements across: search width - part width + 1
    int height = 0;
    int partWidth = 0;  // the (turned) part's bounding box
    int partHeight = 0;
    std::vector<float> score;  // row by row; score of the part's box with its top-left corner there
    double best = 0.0;
    int bestX = 0, bestY = 0;  // placement of the best score (first in row order)
};

// Scores every placement of the template rectangle of `templ`, turned by
// `angle` degrees (counter-clockwise as displayed) about its centre, inside
// `rect` of `search`, over the template's pixels where `mask` (null, or
// templ-rectangle-sized, nonzero = part) is set and the turned part covers.
// zncc: the zero-mean normalised correlation, else the plain normalised one.
// A window or template without contrast scores 0. Exact sums in integers for
// an unturned template. Empty map when the part does not fit.
ScoreMap ComputeScoreMap(const CVeltoBuffer& search, const CRect& rect, const CVeltoBuffer& templ, const CRect& trect,
                         const CVeltoBuffer* mask, double angle, bool zncc);

// One mark on the map: a placement (top-left corner, in map pixels).
struct ScoreMark {
    double x, y;
};

// The map as a colour PNG into `outputs`: dark (lowest) through red and
// orange to white (1.0), brightness rising with the score, each placement
// one pixel (enlarged by a whole factor for small maps), a ring round each
// mark, and a scale bar with its values at the right.
void WriteScoreMap(RunOutputs& outputs, const std::string& path, const ScoreMap& map,
                   const std::vector<ScoreMark>& marks);

// The colour of score s on the map's scale from `low` to 1.
void ScoreColour(double s, double low, unsigned char rgb[3]);

}  // namespace velto

#endif  // VELTO_TOOL_SCOREMAP_H
