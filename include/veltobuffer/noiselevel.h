// Noise analysis: the difference-magnitude table, threshold recommendation, marking, drawing and focus value.
#ifndef VELTOBUFFER_NOISELEVEL_H
#define VELTOBUFFER_NOISELEVEL_H

#include <veltobuffer/inspectionbuffer.h>

#include <cassert>
#include <climits>

// The distribution of difference magnitudes between an image and its copy
// shifted by a (possibly fractional) distance along the rows or the columns,
// and the rules that turn that distribution into a recommended threshold.
//
// Scans add to the table; only ResetCount empties it, so several images or
// both directions can be pooled into one distribution. A plain value: copying
// copies every field. One object is used by one thread at a time.
//
// Edge mode and the buffer's last row and column. An edge-mode value is a
// 3 x 2 block difference (rows) or a 2 x 3 block difference (columns), so the
// block anchored at the last row reaches one row below the image, and the
// block anchored at the last column one column right of it. This class never
// reads there: for that last row (column) the block's second row (column) is
// read from the last row (column) itself. Every row (column) is still counted,
// so the number of values counted is the same with or without a margin; only
// the values of the blocks on the last row (column) are taken as if the image
// repeated its last row (column). Every other read lies inside the image.
class VELTO_API CNoiseLevel {
public:
    int m_TotalCount;       // values counted since the last reset
    int m_AboveCount;       // set by the recommendations: values above the recommended threshold
    int m_TargetCount;      // count target last derived from a ratio (forms 1, 2 and 3)
    int m_NoiseCount[256];  // entry v: number of values of magnitude v
    int m_Threshold;        // last recommended threshold; -1 after a reset
    int m_ScanWidth;        // columns covered by the last scan
    int m_ScanHeight;       // rows covered by the last scan

    // An empty table; m_AboveCount, m_TargetCount, m_ScanWidth and
    // m_ScanHeight start at 0.
    CNoiseLevel()
        : m_TotalCount(0), m_AboveCount(0), m_TargetCount(0), m_Threshold(-1), m_ScanWidth(0), m_ScanHeight(0) {
        ResetCount();
    }

    // Empties the table, m_TotalCount = 0, m_Threshold = -1. The other fields
    // keep their values.
    void ResetCount() {
        for (int& count : m_NoiseCount) count = 0;
        m_TotalCount = 0;
        m_Threshold = -1;
    }

    // Counts one value by its magnitude |value| and returns the new count of
    // that magnitude. The magnitude must be at most 255: a larger one stops a
    // debug build at an assertion; a release build ignores the value (nothing
    // counted, 0 returned). The table is never touched outside its entries.
    // An entry and m_TotalCount stay at the largest int once they reach it.
    int CountNoise(int value) {
        const unsigned magnitude = Magnitude(value);
        assert(magnitude <= 255u && "CNoiseLevel::CountNoise: magnitude above 255");
        if (magnitude > 255u) return 0;
        // Counts stop at the largest int rather than overflow, which only a
        // pool of more than 2^31 values would reach.
        if (m_TotalCount != INT_MAX) ++m_TotalCount;
        int& count = m_NoiseCount[magnitude];
        if (count != INT_MAX) ++count;
        return count;
    }

    // The count of magnitude |value|. A magnitude above 255 stops a debug build
    // at an assertion; a release build returns 0.
    int GetNoiseCount(int value) const {
        const unsigned magnitude = Magnitude(value);
        assert(magnitude <= 255u && "CNoiseLevel::GetNoiseCount: magnitude above 255");
        if (magnitude > 255u) return 0;
        return m_NoiseCount[magnitude];
    }

    // ---- Scans. Both return 1.
    //
    // FindXNoiseLevel: m_ScanWidth = W - trunc(shift) - 5, m_ScanHeight = H
    // (W, H the buffer's width and height). For every column x below
    // m_ScanWidth and every row y of the buffer one value is counted:
    //   edge mode 0:     P(x, y) - P(x + shift, y), the second pixel
    //                    interpolated along the row;
    //   edge mode not 0: GetDiff32(x, y, shift) / 6, truncated toward zero
    //                    (last row: see the class comment).
    // FindYNoiseLevel is the same down the columns: m_ScanWidth = W,
    // m_ScanHeight = H - trunc(shift) - 5, values P(x, y) - P(x, y + shift) or
    // GetDiff23(x, y, shift) / 6 (last column: see the class comment).
    //
    // The margin of 5 keeps every read along the shift inside the image. An
    // extent of 0 or less counts nothing but is still stored. Nothing is
    // counted for an unusable buffer (IsValidBuffer) or a shift that is
    // negative or not a number; for the latter the shifted extent is stored
    // as 0.
    int FindXNoiseLevel(CVeltoBuffer& buffer, double shift, int edgeMode);
    int FindYNoiseLevel(CVeltoBuffer& buffer, double shift, int edgeMode);

    // ---- Recommendations. Each sets m_Threshold to the level it returns
    // (0 ... 255) and, whenever a level qualifies, leaves in m_AboveCount the
    // number of counted values whose magnitude is above that level (held at
    // the largest int, as the counts are).
    //
    // The highest level whose own count is at least target (searched from 255
    // down). None: returns 0 and m_AboveCount holds the sum of all entries.
    int RecommendThreshold(int target);
    // The highest level such that the values at that level and above number
    // at least target. None: returns 0 and m_AboveCount keeps its value.
    int RecommendThresholdAccumulative(int target);
    // The ratio forms first set m_TargetCount = trunc(m_TotalCount * ratio),
    // at least 1 (also for a ratio of 0 or below, or not a number) and at most
    // the largest int.
    // Form 1: RecommendThreshold(m_TargetCount).
    int RecommendThreshold1(double ratio);
    // Form 2: the lowest level (searched from 0 up) whose count is at most
    // m_TargetCount. None: returns 0.
    int RecommendThreshold2(double ratio);
    // Form 3: RecommendThresholdAccumulative(m_TargetCount).
    int RecommendThreshold3(double ratio);

    // ---- Marks. Each compares every visited pixel of source with its partner
    // one shift away and paints into marks: 255 where the difference d is above
    // threshold, 0 where it is below -threshold, nothing otherwise. d is first
    // minus second, computed as the scans compute it (edge mode 0: pixel minus
    // interpolated pixel; not 0: block difference / 6, last row or column as
    // in the class comment). The source is only read; marks is not cleared.
    //
    //   operation   visits (inclusive bounds)                 pair                 marked pixel
    //   Right       x = 0 ... W - trunc(s) - 6, all rows      (x, y), (x + s, y)   (x, y)
    //   Bottom      y = 0 ... H - trunc(s) - 6, all columns   (x, y), (x, y + s)   (x, y)
    //   Top         y = H - trunc(s) - 5 ... 0, all columns   (x, y), (x, y + s)   (x, y + trunc(s + 0.5))
    //   Left        x = W - trunc(s) - 5 ... 0, all rows      (x, y), (x + s, y)   (x + trunc(s + 0.5), y)
    //
    // So white marks a pixel brighter than its partner for Right and Bottom,
    // darker than its partner for Left and Top. A marked pixel that lies
    // outside the marks buffer is skipped, and nothing is marked when either
    // buffer is unusable or the shift is negative or not a number. The value
    // argument is not used. All return 1.
    static int DrawNoisePixel2Left(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                   unsigned char value, int edgeMode);
    static int DrawNoisePixel2Right(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                    unsigned char value, int edgeMode);
    static int DrawNoisePixel2Top(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                  unsigned char value, int edgeMode);
    static int DrawNoisePixel2Bottom(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                     unsigned char value, int edgeMode);

    // ---- Drawing. Nothing is drawn when m_Threshold is 0 or less or dc is
    // null. Otherwise, for every level 0 ... 254 with a count n > 0, a bar from
    // (level, 500) to (level, 500 - n), unscaled, in the current pen; then, at
    // (50, 100), the text
    //   "Threshold:T[ScanWidth-ScanHeight][Target/Above/Total]"
    // followed by ", level[count]" for every level from max(0, T - 3) up to
    // 254 with a count above 0, while the text is at most 390 characters long.
    // The text never exceeds 399 characters: an entry that would run past
    // that is left out, and the listing ends there. Without memory for the
    // text the bars are drawn and the text is not. The table is not changed.
    void DrawNoiseLevel(CDC* dc) const;

    // ---- Focus. The sum of squared neighbour differences
    // (P(x, y) - P(x + 1, y))^2 + (P(x, y) - P(x, y + 1))^2 over x = 0 ... W - 2
    // and y = 0 ... H - 2, divided by the width W (not by the number of terms)
    // and truncated; no square root. 0 for a buffer without memory or with
    // width or height below 1 (and so for one column or one row); the largest
    // int when the quotient does not fit. Rows are addressed through the row
    // width, so padding never counts.
    static int CalFocusValue(CVeltoBuffer& buffer);

private:
    // |value| without overflow, also for the most negative int. Taken in 64
    // bits so that it compiles without a branch: the sign of noise is random
    // and a mispredicted branch per value would dominate a scan.
    static unsigned Magnitude(int value) {
        const long long wide = value;
        return static_cast<unsigned>(wide < 0 ? -wide : wide);
    }
};

#endif  // VELTOBUFFER_NOISELEVEL_H
