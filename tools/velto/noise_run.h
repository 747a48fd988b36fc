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
// The table as an SVG plot written into `outputs`: bars over the difference
// magnitude with ticked and labelled axes (count linear, or logarithmic with
// logScale), the recommended threshold as a marked line with its value,
// `title` and `subtitle` above it and DrawNoiseLevel's text line as its caption.
void WriteHistogram(RunOutputs& outputs, const std::string& path, const CNoiseLevel& noise, const std::string& title,
                    const std::string& subtitle, bool logScale, int xMax = 0);
// The source with the noise region boxed; as a colour PNG (a .png name) the
// pixels that pass the threshold are coloured too (red brighter than their
// partner, blue darker). Written into `outputs`.
void WriteNoiseOverlay(RunOutputs& outputs, const std::string& path, const CVeltoBuffer& source, const CRect& rect,
                       const NoiseSettings& settings, int threshold, int scale = 0);
// The spread of the differences: their root mean square, and the noise
// sigma of one pixel it implies when the region holds noise only (the
// difference of a pixel and its partner, interpolated for a fractional
// shift, or of two block means for --edge, has a known multiple of it).
struct NoiseSpread {
    double rms = 0.0;
    double sigma = 0.0;
};
NoiseSpread SpreadOf(const CNoiseLevel& noise, const NoiseSettings& settings);
// ", noise sigma 2.01 (RMS difference 2.84)".
std::string SpreadText(const NoiseSpread& spread);

// "rule 3, ratio 0.01: target 12 values" / "rule acc, target 12 values".
std::string RuleText(const NoiseSettings& settings, int target);
// "FILE, (L, T, R, B), shift 1 along x, pixel differences": what was scanned.
std::string ScanLine(const std::string& path, const CRect& rect, const NoiseSettings& settings);
// "threshold 12 (rule 3, ...)": the summary line.
std::string ThresholdLine(const NoiseSettings& settings, int threshold, int target);
// "level[count], ..." for up to `entries` non-empty levels from threshold - 3.
std::string CountsAround(const CNoiseLevel& noise, int threshold, int entries);

}  // namespace velto

#endif  // VELTO_TOOL_NOISE_RUN_H
