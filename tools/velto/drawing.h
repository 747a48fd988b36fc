// Marks drawn into 8-bit images for the overlay pictures.
#ifndef VELTO_TOOL_DRAWING_H
#define VELTO_TOOL_DRAWING_H

#include <veltobuffer/inspectionbuffer.h>

namespace velto {

// The outline of rect (right and bottom exclusive) in alternating runs of
// four black and four white pixels, so it shows on dark and bright ground.
// Pixels outside the image are skipped.
void DrawDashedRect(CVeltoBuffer& image, const CRect& rect);

// A line from (x0, y0) to (x1, y1), same pattern.
void DrawDashedLine(CVeltoBuffer& image, int x0, int y0, int x1, int y1);

// A plus sign of the given arm length centred on (x, y), same pattern.
void DrawCross(CVeltoBuffer& image, int x, int y, int arm);

}  // namespace velto

#endif  // VELTO_TOOL_DRAWING_H
