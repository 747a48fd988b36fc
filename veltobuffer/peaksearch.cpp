// Peak search over the score surface with equiangular sub-pixel refinement.
#include "matchbuffers.h"
#include "vfit.h"

#include <cmath>

namespace {

// The equal-slope V fit (vfit.h) around index peak of an axis of length
// count. The border is not interpolated; the test for 0 comes first, so an
// axis one element long gives 0.
double RefineAxis(int peak, int count, float best, float before, float after) {
    if (peak == 0) return 0.0;
    if (peak == count - 1) return peak;
    return velto::detail::RefineScorePeak(peak, best, before, after);
}

}  // namespace

int CResultBufferFloat::FindPeak(stVeltoMatchResult& result, double minScore, int subPixel) const {
    float best = m_Data[0];
    int bx = 0;
    int by = 0;
    // Column by column, strictly greater: the first of equal maxima wins and a
    // NaN is never taken.
    for (int x = 0; x < m_Width; ++x) {
        for (int y = 0; y < m_Height; ++y) {
            const float value = GetAt(x, y);
            // A NaN at the start is replaced by the first entry that is a number.
            if (value > best || (std::isnan(best) && !std::isnan(value))) {
                best = value;
                bx = x;
                by = y;
            }
        }
    }
    // best is the entry at (bx, by), the one the refinement starts from.
    return PeakAt(result, bx, by, minScore, subPixel);
}

int CResultBufferFloat::PeakAt(stVeltoMatchResult& result, int bx, int by, double minScore, int subPixel) const {
    const float best = GetAt(bx, by);
    result.dX = bx;
    result.dY = by;
    result.dScore = best;
    if (subPixel != 0) {
        const float left = bx > 0 ? GetAt(bx - 1, by) : best;
        const float right = bx < m_Width - 1 ? GetAt(bx + 1, by) : best;
        const float up = by > 0 ? GetAt(bx, by - 1) : best;
        const float down = by < m_Height - 1 ? GetAt(bx, by + 1) : best;
        result.dX = RefineAxis(bx, m_Width, best, left, right);
        result.dY = RefineAxis(by, m_Height, best, up, down);
    }
    return static_cast<double>(best) >= minScore ? 1 : 0;
}
