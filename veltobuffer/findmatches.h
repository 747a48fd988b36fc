// The pieces of the matcher's search for every good placement that do not
// need the engine: peaks of a score surface, the overlap rule, the choice of
// the reported matches and the sub-pixel fit at a chosen peak. Private to the
// library.
#ifndef VELTOBUFFER_FINDMATCHES_H
#define VELTOBUFFER_FINDMATCHES_H

#include "matchbuffers.h"

#include <cstddef>
#include <vector>

namespace velto {
namespace detail {

// One placement: whole-pixel position, its score and, once fitted, its
// sub-pixel position (equal to x, y before); for a full-resolution peak
// also the offset from it to the best placement on its window's border
// (0, 0 when unknown) and that placement's score.
struct FindPlace {
    int x;
    int y;
    float score;
    double fx;
    double fy;
    int ridgeX = 0;
    int ridgeY = 0;
    float ridgeScore = 0.0f;
};

// The order of reported matches: higher score first; equal scores by
// smaller y, then smaller x.
bool BetterPlace(const FindPlace& a, const FindPlace& b);

// Appends every peak of the surface scoring at least floor, in row order. A
// peak is an entry no 8-neighbour exceeds; of equal neighbours only the one
// first in row order counts, so a plateau of two is one peak. NaN entries are
// never peaks and never stop a neighbour from being one.
void CollectPeaks(const CResultBufferFloat& surface, double floor, std::vector<FindPlace>& peaks);

// Appends the best count peaks of the surface (by BetterPlace) scoring at
// least floor (any score without one), in no particular order: the same ones
// CollectPeaks with that floor would give, sorted and cut.
void CollectTopPeaks(const CResultBufferFloat& surface, std::size_t count, std::vector<FindPlace>& peaks);
void CollectTopPeaks(const CResultBufferFloat& surface, std::size_t count, double floor, std::vector<FindPlace>& peaks);

// CollectTopPeaks row by row, for a surface filled in slabs of rows: Scan(end)
// takes the rows not scanned yet up to end - 1, which must be filled with
// their neighbour rows (a row's peaks depend on the rows on both sides).
// Once every row is scanned `peaks` holds what CollectTopPeaks appends. The
// surface must stay sized as it was when the scan began.
class TopPeakScan {
public:
    TopPeakScan(const CResultBufferFloat& surface, std::size_t count, double floor, std::vector<FindPlace>& peaks);
    void Scan(int end);
    // The least score a peak of the rows not yet scanned needs to be
    // appended: floor until count peaks are held, then the worst of them
    // (which an equal score, coming later in row order, does not put out).
    // Entries of those rows below it may be anything below it.
    double Bar() const { return full_ ? static_cast<double>(bar_) : floor_; }

private:
    const CResultBufferFloat& surface_;
    std::vector<FindPlace>& peaks_;
    std::size_t first_, count_;
    double floor_;
    float low_, bar_;
    bool full_ = false;
    int next_ = 0;
};

// Whether template-sized rectangles (tw x th) at the two whole-pixel
// positions share more than maxOverlap of the template's area.
bool OverlapExceeds(const FindPlace& a, const FindPlace& b, int tw, int th, double maxOverlap);

// Sorts places by BetterPlace, keeps one of each position, drops those below
// minScore and those overlapping a better kept one by more than maxOverlap,
// and cuts the list at maxCount.
void SelectMatches(std::vector<FindPlace>& places, int tw, int th, double minScore, double maxOverlap, int maxCount);

// Sub-pixel position of the entry (x, y) of the surface: along each axis the
// equal-slope V fit of the peak search through the entry and its two
// neighbours, except where the entry lies on the surface's border in that
// direction (whole pixel there). The shift is -0.5 ... +0.5.
void SubPixelAt(const CResultBufferFloat& surface, int x, int y, double& fx, double& fy);

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_FINDMATCHES_H
