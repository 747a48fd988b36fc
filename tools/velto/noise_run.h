// Noise settings and the steps shared by the noise command and the demo.
#ifndef VELTO_TOOL_NOISE_RUN_H
#define VELTO_TOOL_NOISE_RUN_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/noiselevel.h>

#include "outputs.h"

#include <string>

namespace velto {

enum class NoiseRule { kCount, kAccumulative, kRatio1, kRatio2, kRatio3 };

struct NoiseSettings {
    double shift = 1.0;
    bool axisY = false;
    bool edge = false;
    NoiseRule rule = NoiseRule::kRatio3;
    double ratio = 0.01;  // rules 1, 2, 3
    int target = 1;       // rules 0 and acc
};

// The recommendation of the chosen rule (sets the table's threshold fields).
int Recommend(CNoiseLevel& noise, const NoiseSettings& settings);
const char* RuleName(NoiseRule rule);
bool RuleTakesRatio(NoiseRule rule);

// The marks picture, the size of `source`: mid-gray, and inside rect white
// where the difference to the partner pixel (to the right, or below for the y
// axis) exceeds the threshold, black where it is below minus the threshold.
// Written into `outputs`, in place once they are committed.
void WriteMarks(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& source, const CRect& rect,
                const NoiseSettings& settings, int threshold);
// The table drawn by DrawNoiseLevel, as an SVG file written into `outputs`:
// bars squeezed so the tallest is 360 units high and levels spread up to 8
// units apart, the text line as drawn. An empty drawing when the threshold is 0.
void WriteHistogram(RunOutputs& outputs, const std::string& path, const CNoiseLevel& noise);
// "level[count], ..." for up to `entries` non-empty levels from threshold - 3.
std::string CountsAround(const CNoiseLevel& noise, int threshold, int entries);

}  // namespace velto

#endif  // VELTO_TOOL_NOISE_RUN_H
