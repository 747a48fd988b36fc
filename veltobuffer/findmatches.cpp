// The search for every good placement: candidates at the coarse level,
// each followed down to full resolution through the engine's own score
// passes, then duplicates and overlaps removed.
//
// Why several candidates: a photograph with several similar structures
// (coins, bricks, pads) often has its best full-resolution placement a
// little below the best coarse one, because block means blur away the
// detail that tells the structures apart. So every coarse peak among the
// best few is followed, and the full-resolution scores decide.
#include "findmatches.h"
#include "kernels/dispatch.h"
#include "matchimpl.h"
#include "parallel.h"
#include "passcost.h"
#include "vfit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>  // std::abs on int
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace velto {
namespace detail {

bool BetterPlace(const FindPlace& a, const FindPlace& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

namespace {

// Whether entry (x, y) is a peak: no 8-neighbour above it, and no earlier
// neighbour (row above, or left) equal to it; NaN neighbours never block.
bool IsPeakAt(const CResultBufferFloat& surface, int x, int y, float value) {
    const int w = surface.GetWidth();
    const int h = surface.GetHeight();
    for (int dy = -1; dy <= 1; ++dy) {
        const int ny = y + dy;
        if (ny < 0 || ny >= h) continue;
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx;
            if ((dx == 0 && dy == 0) || nx < 0 || nx >= w) continue;
            const float other = surface.GetAt(nx, ny);
            const bool earlier = dy < 0 || (dy == 0 && dx < 0);
            if (other > value || (other == value && earlier)) return false;
        }
    }
    return true;
}

// IsPeakAt for an entry with all eight neighbours, without branches: most
// entries fail it, and on a noisy surface which neighbour stops them is
// random.
bool IsInnerPeakAt(const CResultBufferFloat& s, int x, int y, float value) {
    return (int(!(s.GetAt(x - 1, y - 1) >= value)) & int(!(s.GetAt(x, y - 1) >= value)) &
            int(!(s.GetAt(x + 1, y - 1) >= value)) & int(!(s.GetAt(x - 1, y) >= value)) &
            int(!(s.GetAt(x + 1, y) > value)) & int(!(s.GetAt(x - 1, y + 1) > value)) &
            int(!(s.GetAt(x, y + 1) > value)) & int(!(s.GetAt(x + 1, y + 1) > value))) != 0;
}

}  // namespace

void CollectPeaks(const CResultBufferFloat& surface, double floor, std::vector<FindPlace>& peaks) {
    const int w = surface.GetWidth();
    const int h = surface.GetHeight();
    for (int y = 0; y < h; ++y) {
        const bool innerRow = y > 0 && y < h - 1;
        for (int x = 0; x < w; ++x) {
            const float value = surface.GetAt(x, y);
            if (!(static_cast<double>(value) >= floor)) continue;  // NaN included
            const bool peak =
                innerRow && x > 0 && x < w - 1 ? IsInnerPeakAt(surface, x, y, value) : IsPeakAt(surface, x, y, value);
            if (peak) peaks.push_back(FindPlace{x, y, value, static_cast<double>(x), static_cast<double>(y)});
        }
    }
}

void CollectTopPeaks(const CResultBufferFloat& surface, std::size_t count, std::vector<FindPlace>& peaks) {
    CollectTopPeaks(surface, count, -HUGE_VAL, peaks);
}

void CollectTopPeaks(const CResultBufferFloat& surface, std::size_t count, double floor,
                     std::vector<FindPlace>& peaks) {
    TopPeakScan scan(surface, count, floor, peaks);
    scan.Scan(surface.GetHeight());
}

TopPeakScan::TopPeakScan(const CResultBufferFloat& surface, std::size_t count, double floor,
                         std::vector<FindPlace>& peaks)
    : surface_(surface), peaks_(peaks), first_(peaks.size()), count_(count), floor_(floor), bar_(-HUGE_VALF) {
    // The least float at or above floor: value >= low exactly when value >= floor.
    low_ = static_cast<float>(floor);
    if (static_cast<double>(low_) < floor) low_ = std::nextafter(low_, HUGE_VALF);
}

void TopPeakScan::Scan(int end) {
    // A heap of the best so far with the worst on top: once it is full, an
    // entry not above that worst one cannot enter (in row order, an equal
    // score ranks after it). Each row is scanned by the dispatched kernel for
    // the next entry at or above the lowest score that could enter (equal to
    // the bar is let through and decided below), so most of the surface costs
    // a vector comparison per entry.
    if (count_ == 0) return;
    const int w = surface_.GetWidth();
    const int h = surface_.GetHeight();
    end = std::min(end, h);
    const velto::kernels::FirstAtLeastFn firstAtLeast = velto::kernels::Kernels().firstAtLeast;
    const float* data = surface_.GetData();
    for (int y = next_; y < end; ++y) {
        const bool innerRow = y > 0 && y < h - 1;
        const float* row = data + static_cast<std::ptrdiff_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            // The kernel only past an entry below the screen: where most
            // entries reach it (a high surface, the heap not yet full) a call
            // per entry would cost more than the test.
            const float screen = full_ ? bar_ : low_;
            if (!(row[x] >= screen)) {
                x += 1 + firstAtLeast(row + x + 1, w - x - 1, screen);
                if (x >= w) break;
            }
            const float value = row[x];
            if (full_ ? !(value > bar_) : !(value >= low_)) continue;  // NaN included
            if (!(innerRow && x > 0 && x < w - 1 ? IsInnerPeakAt(surface_, x, y, value)
                                                 : IsPeakAt(surface_, x, y, value)))
                continue;
            peaks_.push_back(FindPlace{x, y, value, static_cast<double>(x), static_cast<double>(y)});
            std::push_heap(peaks_.begin() + static_cast<std::ptrdiff_t>(first_), peaks_.end(), BetterPlace);
            if (peaks_.size() - first_ > count_) {
                std::pop_heap(peaks_.begin() + static_cast<std::ptrdiff_t>(first_), peaks_.end(), BetterPlace);
                peaks_.pop_back();
            }
            if (peaks_.size() - first_ == count_) {
                full_ = true;
                bar_ = peaks_[first_].score;
            }
        }
    }
    next_ = std::max(next_, end);
}

bool OverlapExceeds(const FindPlace& a, const FindPlace& b, int tw, int th, double maxOverlap) {
    const long long dx = std::llabs(static_cast<long long>(a.x) - b.x);
    const long long dy = std::llabs(static_cast<long long>(a.y) - b.y);
    const long long shareX = std::max(0LL, tw - dx);
    const long long shareY = std::max(0LL, th - dy);
    // Compared as areas, so that an overlap exactly at the limit is allowed.
    return static_cast<double>(shareX * shareY) > maxOverlap * (static_cast<double>(tw) * th);
}

void SelectMatches(std::vector<FindPlace>& places, int tw, int th, double minScore, double maxOverlap, int maxCount) {
    places.erase(std::remove_if(places.begin(), places.end(),
                                [minScore](const FindPlace& p) { return !(static_cast<double>(p.score) >= minScore); }),
                 places.end());
    std::sort(places.begin(), places.end(), BetterPlace);
    // One placement has one score, so copies of a position sit side by side.
    places.erase(std::unique(places.begin(), places.end(),
                             [](const FindPlace& a, const FindPlace& b) { return a.x == b.x && a.y == b.y; }),
                 places.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < places.size() && kept < static_cast<std::size_t>(maxCount); ++i) {
        bool free = true;
        for (std::size_t j = 0; j < kept && free; ++j) free = !OverlapExceeds(places[i], places[j], tw, th, maxOverlap);
        if (free) places[kept++] = places[i];
    }
    places.resize(kept);
}

namespace {

// The peak search's equal-slope V fit along one axis (the same rules, the
// differences in single precision), for an entry inside the axis.
double RefineAxis(int peak, float best, float before, float after) {
    const double fitted = velto::detail::RefineScorePeak(peak, best, before, after);
    // Only a true peak gives a shift within half a pixel; anything else (a
    // neighbour above it) keeps the whole pixel.
    return std::fabs(fitted - peak) <= 0.5 ? fitted : peak;
}

}  // namespace

void SubPixelAt(const CResultBufferFloat& surface, int x, int y, double& fx, double& fy) {
    const float best = surface.GetAt(x, y);
    fx = x;
    fy = y;
    if (x > 0 && x < surface.GetWidth() - 1) fx = RefineAxis(x, best, surface.GetAt(x - 1, y), surface.GetAt(x + 1, y));
    if (y > 0 && y < surface.GetHeight() - 1)
        fy = RefineAxis(y, best, surface.GetAt(x, y - 1), surface.GetAt(x, y + 1));
}

}  // namespace detail
}  // namespace velto

using velto::detail::FindPlace;

namespace {

using velto::detail::kAnyScore;
// Placements scored on each side of a candidate's predicted position at the
// next finer level: the position doubles, and the block means can move the
// peak by a pixel either way.
constexpr int kWindowRadius = 2;
// How often one level's window may move after its best placement when that
// lies on the window's edge (the peak is further out): it walks at most
// kMaxMoves * kWindowRadius placements.
constexpr int kMaxMoves = 8;
// The smallest side of a reduced template that a chosen level may leave.
constexpr int kMinCoarseSide = 4;
// Coarse peaks followed: twice the matches asked for plus this many, or
// plus the second number when the reduced template is under
// kAutoLevelSide pixels on a side (only an explicit level leaves it so
// small; such templates are small, so their candidates are cheap).
constexpr int kExtraCandidates = 14;
constexpr int kExtraCandidatesSmall = 30;
// How far below its full-resolution score a copy's coarse score may lie
// (block means blur it) and still be followed as one that may be a match.
constexpr double kCoarseScoreMargin = 0.15;
// A coarse pass of at least kSlabbedPlacements placements is filled in two
// slabs of rows: the first 1 / kFirstSlabPart of its rows (at least
// kLeastSlabRows) at the phase's screen, then the rest at the least of the
// best peaks found in the first once it holds as many as are kept. On the
// photographs measured, smaller passes (level 2 of 512 x 512 pixels) lost
// more to the second pass than its screen saved.
constexpr int kFirstSlabPart = 8;
constexpr int kLeastSlabRows = 16;
constexpr long long kSlabbedPlacements = 32768;
// How far below the score it would have to beat to be reported a candidate's
// score at a coarse level may lie and still be followed: a copy's block means
// can score well below its full-resolution score where they blur it.
constexpr double kReportMargin = 0.3;
// The least NccScale: the cross-correlation's margin never falls below this
// share of the coefficient's.
constexpr double kMinNccScale = 0.05;
// The ridge walk (WalkRidge): windows this many placements apart, at most
// this many each way.
constexpr int kRidgeStep = 4;
constexpr int kRidgeSteps = 4;
// The walk goes on while the windows' best lies within a reach below the
// peak's score (RidgeReach), and is made for the peaks within the largest
// reach of the last reported match, at most this many more than asked.
constexpr double kRidgeReachMin = 0.02;
constexpr double kRidgeReachMax = 0.1;
constexpr std::size_t kRidgeWalksExtra = 2;
// Only peaks scoring at least this are walked: a ridge hides a better
// placement beside a close copy, and a weak match is not worth the windows.
constexpr float kRidgeMinScore = 0.7f;
// Windows of at most this many placements are scored without a pass
// (ScoreWindow): every climb's and ridge walk's window.
constexpr long long kSmallWindow = 64;
// One window of a climb costs about as much as this many placements of a
// whole pass at the same level (ScoreDense).
constexpr long long kDenseWindow = 200;
// Candidates climbed together on the team (FindMatches): at least
// kLeastBatch, and only for at least kBatchWork template products, each
// candidate counted as one full-resolution window of kBatchWindows
// placements (waking the team costs about 20 us, the climbs about 11000
// products a microsecond); kTestBatch at most for the test hook, so that the
// bar also rises between batches.
constexpr std::size_t kLeastBatch = 2;
constexpr long long kBatchWindows = 25;
constexpr long long kBatchWork = 2500000;
constexpr std::size_t kTestBatch = 5;

}  // namespace

int CMatchImpl::AutoLevel(int tw, int th) {
    const int side = std::min(tw, th);
    int level = 0;
    while (level < 4 && (side >> (level + 1)) >= kAutoLevelSide) ++level;
    return level;
}

int CMatchImpl::FindLevel(const stVeltoFindParam& param) const {
    const int tw = m_rcSmall.Width();
    const int th = m_rcSmall.Height();
    const int sw = m_rcBig.Width();
    const int sh = m_rcBig.Height();
    int level = param.nLevel < 0 ? AutoLevel(tw, th) : param.nLevel;
    if (velto::detail::FullResolutionOnly(tw, sw)) level = 0;
    // A reduced template of fewer than kMinCoarseSide elements on a side
    // holds too little to choose candidates by, and the coarse pass needs it
    // strictly smaller than the reduced search rectangle.
    while (level > 0) {
        const int rtw = tw >> level, rth = th >> level;
        if (rtw >= kMinCoarseSide && rth >= kMinCoarseSide && rtw < (sw >> level) && rth < (sh >> level)) break;
        --level;
    }
    return level;
}

// Scores placements x0 ... x1, y0 ... y1 (inclusive, in the level's pixels,
// relative to the search rectangle) into work.surface, one entry per
// placement. peak gets the best one in window coordinates. 0 when the pass
// cannot run. A window of at most kSmallWindow placements whose template is
// set up (m_FindSetup) is scored by ScoreSmall into work's own area: the
// same scores without the pass's set-up. Only the calling thread (calling)
// runs a pass (into m_Score) or reduces a level whole; other threads change
// nothing but work and give 0 for a window that would need a pass.
int CMatchImpl::ScoreWindow(int level, int x0, int y0, int x1, int y1, stVeltoMatchResult& peak, FindWork& work,
                            bool calling) {
    CResultBufferFloat& own = work.small.score;
    work.surface = &own;
    if (level == m_nFindDenseLevel) {
        // The level's surface is at hand: the window is a part of it.
        const int w = x1 - x0 + 1, h = y1 - y0 + 1;
        if (!own.Create(w, h)) return 0;
        for (int y = 0; y < h; ++y)
            std::copy(m_FindDense.GetDataAddress(x0, y0 + y), m_FindDense.GetDataAddress(x0, y0 + y) + w,
                      own.GetDataAddress(0, y));
        return own.FindPeak(peak, kAnyScore, 0);
    }
    const SmallSetup& setup = m_FindSetup[level < 4 ? level : 0];
    const bool small = level < 4 && setup.ready && static_cast<long long>(x1 - x0 + 1) * (y1 - y0 + 1) <= kSmallWindow;
    if (level == 0) {
        const int tw = m_rcSmall.Width();
        const int th = m_rcSmall.Height();
        CRect region(m_rcBig.left + x0, m_rcBig.top + y0, m_rcBig.left + x1 + tw, m_rcBig.top + y1 + th);
        if (!m_BigImage.Contains(region)) return 0;
        // Read where it lies: no copy of the image.
        const unsigned char* at = m_BigImage.GetDataAddress(region.left, region.top);
        if (small)
            return ScoreSmall(setup, work.small, at, region.Width(), region.Height(), m_BigImage.GetDataWidth(), peak,
                              kAnyScore, 0);
        if (!calling) return 0;
        work.surface = &m_Score;
        return Search8InPlace(m_bFindZncc != 0, m_SmallCopy, at, region.Width(), region.Height(),
                              m_BigImage.GetDataWidth(), peak, kAnyScore, 0);
    }
    // Blocks of the window reduced on their own are the blocks of the whole
    // reduced search rectangle, as the window starts on the block grid. Once
    // the level's windows have read half as many pixels as the rectangle
    // holds, the rectangle is reduced whole and they are read from it.
    const int f = 1 << level;
    CUShortBuff& templ = m_FindTemplate[level];
    CRect region(m_rcBig.left + x0 * f, m_rcBig.top + y0 * f, m_rcBig.left + (x1 + templ.GetWidth()) * f,
                 m_rcBig.top + (y1 + templ.GetHeight()) * f);
    if (small && level < 4 && !m_bFindWhole[level]) {
        const long long pixels = static_cast<long long>(region.Width()) * region.Height();
        if (!calling)
            work.pixels[level] += pixels;
        else if (!CountWindowPixels(level, pixels))
            return 0;
    }
    if (small && level < 4 && m_bFindWhole[level]) {
        const CUShortBuff& reduced = m_FindWhole[level];
        return ScoreSmall(setup, work.small, reduced.GetDataAddress(x0, y0), region.Width() / f, region.Height() / f,
                          reduced.GetWidth(), peak, kAnyScore, 0);
    }
    CUShortBuff& reduced = work.region;
    if (!reduced.Reduce(m_BigImage, region, f)) return 0;
    if (small)
        return ScoreSmall(setup, work.small, reduced.GetData(), reduced.GetWidth(), reduced.GetHeight(),
                          reduced.GetWidth(), peak, kAnyScore, 0);
    if (!calling) return 0;
    work.surface = &m_Score;
    return Search(m_bFindZncc != 0, templ, reduced, peak, kAnyScore, 0);
}

// Counts pixels that windows at `level` (1 ... 3) reduced on their own, and
// reduces the search rectangle whole at that level once they reach half of
// it (by the test hook's mode: never, or at once). 0 when that fails.
int CMatchImpl::CountWindowPixels(int level, long long pixels) {
    if (m_bFindWhole[level] || m_nFindDenseMode == 1) return 1;
    m_nFindWindowPixels[level] += pixels;
    if (m_nFindDenseMode == 3 ||
        2 * m_nFindWindowPixels[level] >= static_cast<long long>(m_rcBig.Width()) * m_rcBig.Height()) {
        CRect whole = m_rcBig;
        if (!m_FindWhole[level].Reduce(m_BigImage, whole, 1 << level)) return 0;
        m_bFindWhole[level] = true;
    }
    return 1;
}

// Scores every placement at `level` (>= 1) at once into m_FindDense when
// the candidates to follow there would cost more in windows: each climb
// scores at least one window of 25 placements, which costs about as much as
// kDenseWindow placements of one pass over the level. The windows then read
// their scores from it (ScoreWindow): the same values, as the blocks of a
// window reduced alone are those of the whole reduced search rectangle.
// 0 when a pass cannot run.
int CMatchImpl::ScoreDense(int level, std::size_t candidates) {
    m_nFindDenseLevel = -1;
    const CUShortBuff& templ = m_FindTemplate[level];
    const long long nX = (m_rcBig.Width() >> level) - templ.GetWidth() + 1;
    const long long nY = (m_rcBig.Height() >> level) - templ.GetHeight() + 1;
    const bool dense = m_nFindDenseMode == 2 ||
                       (m_nFindDenseMode == 0 && static_cast<long long>(candidates) * kDenseWindow >= nX * nY);
    if (!dense) return 1;
    CRect whole = m_rcBig;
    if (!m_FindDenseImage.Reduce(m_BigImage, whole, 1 << level)) return 0;
    // Whole and exact: the windows read every entry.
    if (!FillSurface(m_bFindZncc != 0, m_FindTemplate[level], m_FindDenseImage, kAnyScore)) return 0;
    if (!m_FindDense.Create(m_Score.GetWidth(), m_Score.GetHeight())) return 0;
    std::copy(m_Score.GetData(), m_Score.GetData() + m_Score.GetSize(), m_FindDense.GetData());
    m_nFindDenseLevel = level;
    return 1;
}

// The window of placements scored around (x, y) at a level with nX x nY
// placements: kWindowRadius each way, cut at the range, and widened to two
// placements each way where the cut leaves one (the pass needs two).
void CMatchImpl::WindowAround(int x, int y, int nX, int nY, int& x0, int& y0, int& x1, int& y1) {
    x0 = std::max(x - kWindowRadius, 0);
    x1 = std::min(x + kWindowRadius, nX - 1);
    y0 = std::max(y - kWindowRadius, 0);
    y1 = std::min(y + kWindowRadius, nY - 1);
    if (x1 == x0) {
        if (x1 < nX - 1)
            ++x1;
        else
            --x0;
    }
    if (y1 == y0) {
        if (y1 < nY - 1)
            ++y1;
        else
            --y0;
    }
}

// Climbs at level `level` from (x, y): scores the window around it and moves
// the window while its best placement lies on an edge that is not the
// range's, at most kMaxMoves times. (x, y) gets the best placement of the
// last window and score its score; work.surface holds that window, whose
// corner is (x0, y0). 0 when a pass cannot run.
int CMatchImpl::Climb(int level, int nX, int nY, int& x, int& y, double& score, int& x0, int& y0, FindWork& work,
                      bool calling) {
    for (int move = 0;; ++move) {
        int x1, y1;
        WindowAround(x, y, nX, nY, x0, y0, x1, y1);
        stVeltoMatchResult peak;
        if (!ScoreWindow(level, x0, y0, x1, y1, peak, work, calling)) return 0;
        x = x0 + static_cast<int>(peak.dX);
        y = y0 + static_cast<int>(peak.dY);
        score = peak.dScore;
        const bool onEdge =
            (x == x0 && x0 > 0) || (x == x1 && x1 < nX - 1) || (y == y0 && y0 > 0) || (y == y1 && y1 < nY - 1);
        if (!onEdge || move + 1 >= kMaxMoves) return 1;
    }
}

// The full-resolution end of a candidate: climbs from (x, y) and fills place
// with the placement reached, its score, the sub-pixel fit there, and the
// direction from it to the best placement on the border of its window (the
// way a ridge of the score leaves the peak). 0 when a pass cannot run.
int CMatchImpl::ClimbFull(int x, int y, FindPlace& place, FindWork& work, bool calling) {
    const int nX = m_rcBig.Width() - m_rcSmall.Width() + 1;
    const int nY = m_rcBig.Height() - m_rcSmall.Height() + 1;
    x = std::min(std::max(x, 0), nX - 1);
    y = std::min(std::max(y, 0), nY - 1);
    double score = 0.0;
    int x0, y0;
    if (!Climb(0, nX, nY, x, y, score, x0, y0, work, calling)) return 0;
    const CResultBufferFloat& surface = *work.surface;
    place.x = x;
    place.y = y;
    place.score = static_cast<float>(score);
    double fx, fy;
    velto::detail::SubPixelAt(surface, x - x0, y - y0, fx, fy);
    // The window's own edges are the search rectangle's, or the fit there
    // is whole anyway.
    place.fx = x0 + fx;
    place.fy = y0 + fy;
    // The border in row order; the first of equal values wins.
    const int w = surface.GetWidth(), h = surface.GetHeight();
    float best = -HUGE_VALF;
    place.ridgeX = place.ridgeY = 0;
    for (int by = 0; by < h; ++by)
        for (int bx = 0; bx < w; ++bx) {
            if (by != 0 && by != h - 1 && bx != 0 && bx != w - 1) continue;
            const int dx = x0 + bx - x, dy = y0 + by - y;
            if (std::max(std::abs(dx), std::abs(dy)) < kWindowRadius) continue;  // next to the peak
            const float value = surface.GetAt(bx, by);
            if (value > best) {
                best = value;
                place.ridgeX = dx;
                place.ridgeY = dy;
            }
        }
    place.ridgeScore = best;
    return 1;
}

namespace {

// A step of a candidate's way down: where a climb at a level starts (kind
// 0) or ends (kind 1), packed into one sortable key.
unsigned long long WayKey(int level, int kind, int x, int y) {
    return (static_cast<unsigned long long>(level * 2 + kind) << 48) |
           (static_cast<unsigned long long>(static_cast<unsigned>(x) & 0xFFFFFFu) << 24) |
           (static_cast<unsigned long long>(static_cast<unsigned>(y) & 0xFFFFFFu));
}

}  // namespace

// Follows a coarse candidate, (x, y) in full-resolution pixels, from level
// top - 1 down to full resolution. At each level above it climbs from the
// window around the position (the candidate's place at that level, then
// twice the last level's best); at full resolution ClimbFull fills place.
// Returns 1; 2 when the candidate scores below floor at a level above full
// resolution and is dropped there; 3 when it reaches a step of the way of
// a candidate followed to full resolution before (sorted keys in `ways`):
// every step from there on is the same, so it would end on the same peak;
// 0 when a pass cannot run. A candidate followed to the end adds its steps
// to ways.
int CMatchImpl::FollowCandidate(int top, int x, int y, double floor, FindPlace& place,
                                std::vector<unsigned long long>& ways) {
    Climbed climbed;
    ClimbCandidate(top, x, y, floor, ways, *m_FindWork[0], true, climbed);
    return CommitCandidate(climbed, floor, place, ways);
}

// FollowCandidate's climbs without its verdict: records every step, score
// and end in climbed. The climbs from a start depend on nothing but the
// images, so the record is the same whatever floor and ways are; they only
// let it end early: where the candidate scores below floor, or a step is in
// ways, FollowCandidate with that floor or a higher one, and those ways or
// more, would give it up there. Changes nothing but work (and, when
// calling, what ScoreWindow may change).
void CMatchImpl::ClimbCandidate(int top, int x, int y, double floor, const std::vector<unsigned long long>& ways,
                                FindWork& work, bool calling, Climbed& climbed) {
    const int sw = m_rcBig.Width();
    const int sh = m_rcBig.Height();
    climbed.count = 0;
    climbed.floor = floor;
    auto add = [&climbed](Climbed::Kind kind, unsigned long long key, double score) {
        climbed.entries[climbed.count++] = Climbed::Entry{kind, key, score};
    };
    // Records a step; true when it is known to lie on a way taken.
    auto known = [&](unsigned long long key) {
        add(Climbed::kStep, key, 0.0);
        return std::binary_search(ways.begin(), ways.end(), key);
    };
    for (int level = top - 1; level >= 1; --level) {
        const int tw = m_FindTemplate[level].GetWidth();
        const int th = m_FindTemplate[level].GetHeight();
        // At least two placements each way: the level's reduced template is
        // strictly smaller than its reduced search rectangle (FindLevel).
        const int nX = (sw >> level) - tw + 1;
        const int nY = (sh >> level) - th + 1;
        if (level == top - 1) {
            // x, y come in full-resolution pixels.
            x = x < 0 ? 0 : x >> level;
            y = y < 0 ? 0 : y >> level;
        } else {
            x *= 2;
            y *= 2;
        }
        x = std::min(std::max(x, 0), nX - 1);
        y = std::min(std::max(y, 0), nY - 1);
        if (known(WayKey(level, 0, x, y))) return;
        double score = 0.0;
        int x0, y0;
        if (!Climb(level, nX, nY, x, y, score, x0, y0, work, calling)) {
            add(Climbed::kFailed, 0, 0.0);
            return;
        }
        add(Climbed::kScore, 0, score);
        if (!(score >= floor)) return;
        if (known(WayKey(level, 1, x, y))) return;
    }
    if (top > 1) {
        x *= 2;
        y *= 2;
    } else {
        x = std::max(x, 0);
        y = std::max(y, 0);
    }
    if (known(WayKey(0, 0, x, y))) return;
    if (!ClimbFull(x, y, climbed.place, work, calling)) {
        add(Climbed::kFailed, 0, 0.0);
        return;
    }
    add(Climbed::kReached, 0, 0.0);
}

// FollowCandidate's verdict on a recorded climb, with the candidate's floor
// and the ways as they stand at its turn: the checks in its order, so the
// same return and the same ways, as long as the climb was recorded against
// a floor and ways no higher and no more than these.
int CMatchImpl::CommitCandidate(const Climbed& climbed, double floor, FindPlace& place,
                                std::vector<unsigned long long>& ways) {
    for (int i = 0; i < climbed.count; ++i) {
        const Climbed::Entry& e = climbed.entries[i];
        switch (e.kind) {
            case Climbed::kStep:
                if (std::binary_search(ways.begin(), ways.end(), e.key)) return 3;
                break;
            case Climbed::kScore:
                if (!(e.score >= floor)) return 2;
                break;
            case Climbed::kFailed: return 0;
            case Climbed::kReached:
                place = climbed.place;
                for (int j = 0; j < i; ++j)
                    if (climbed.entries[j].kind == Climbed::kStep) {
                        const unsigned long long key = climbed.entries[j].key;
                        ways.insert(std::upper_bound(ways.begin(), ways.end(), key), key);
                    }
                return 1;
        }
    }
    // A record cut at a lower floor or fewer ways always ends on a check
    // that fails above; this is not reached.
    return 2;
}

// Follows candidates first ... first + count - 1 of coarse as FindMatches
// does one after another, on up to Limit() threads, each with its own window
// state: each is climbed (ClimbCandidate) into m_FindClimbed on whichever
// thread takes it next, and the records are judged strictly in candidate
// order, by whichever thread finds the next one in order done, under a lock:
// a candidate whose coarse score lies below floorNow() is skipped (outcome
// 0), else CommitCandidate with that floor and ways gives its outcome, which
// goes to judged (which may raise the floor). So every candidate meets the
// floor and ways it would have met in turn.
//
// Why the records are good for that: a climb starts at the floor judged so
// far and reads the ways as they stood at the batch's start, which are no
// more than those at its turn (ways only grow); CommitCandidate needs no
// more, as long as that floor is no higher than the floor at its turn. The
// floor mostly rises, but not always: a better place may put out two that
// were reported, and the bar falls. So a record climbed against a floor
// above its turn's, or a candidate skipped on its coarse score that passes
// at its turn, is climbed again when judged, at that turn's floor and ways.
//
// The climbs read the levels reduced whole so far and reduce their windows'
// regions themselves where a level is not (the same samples); the pixels
// they reduced are counted afterwards (CountWindowPixels). 0 when a record
// says a pass failed, a level cannot be reduced whole, or the judging runs
// out of memory.
int CMatchImpl::FollowBatch(int top, const std::vector<FindPlace>& coarse, std::size_t first, std::size_t count,
                            std::vector<unsigned long long>& ways, const std::function<double()>& floorNow,
                            const std::function<void(int, const FindPlace&)>& judged) {
    const int members =
        static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(velto::parallel::Limit())));
    while (m_FindWork.size() < static_cast<std::size_t>(members)) m_FindWork.push_back(std::make_unique<FindWork>());
    if (m_FindClimbed.size() < count) m_FindClimbed.resize(count);
    // The climbs read this copy; the judging adds to ways meanwhile.
    const std::vector<unsigned long long> start(ways);
    // Per candidate: 0 not done yet, 1 climbed, 2 skipped on its coarse score.
    std::vector<std::atomic<unsigned char>> done(count);
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    // The judging is done by one thread at a time, whichever holds `busy`;
    // none waits for it. A thread that marks its candidate done and finds
    // busy held leaves the judging to the holder, which looks again after
    // letting go (sequentially consistent: it sees that mark).
    std::atomic<bool> busy{false};
    std::size_t cursor = 0;  // the next candidate to judge, by busy's holder
    std::atomic<double> floor{floorNow()};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Judges the candidates done from cursor on, in order; the holder of busy only.
    auto judgeDone = [&](FindWork& work) {
        for (; cursor < count && !failed.load(std::memory_order_relaxed); ++cursor) {
            const unsigned char state = done[cursor].load();
            if (state == 0) break;
            FindPlace p = coarse[first + cursor];
            const double at = floorNow();
            if (!(static_cast<double>(p.score) >= at)) {
                judged(0, p);
                continue;
            }
            Climbed& climbed = m_FindClimbed[cursor];
            // Skipped, or climbed against a floor above this one (the bar
            // fell meanwhile): climbed again at this turn's floor and ways.
            if (state == 2 || climbed.floor > at) ClimbCandidate(top, p.x, p.y, at, ways, work, false, climbed);
            const int followed = CommitCandidate(climbed, at, p, ways);
            if (followed == 0) {
                failed.store(true, std::memory_order_relaxed);
                break;
            }
            judged(followed, p);
        }
        floor.store(floorNow());
    };
    auto judgeWhileDone = [&](FindWork& work) {
        while (!busy.exchange(true)) {
            judgeDone(work);
            // Where this holder stopped: cursor is the next holder's once busy is let go.
            const std::size_t stopped = cursor;
            busy.store(false);
            if (stopped >= count || done[stopped].load() == 0 || failed.load()) break;
        }
    };
    velto::parallel::RunMembers(members, [&](int member) {
        FindWork& work = *m_FindWork[static_cast<std::size_t>(member)];
        try {
            for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
                 k < count && !failed.load(std::memory_order_relaxed);
                 k = next.fetch_add(1, std::memory_order_relaxed)) {
                const FindPlace& c = coarse[first + k];
                const double seen = floor.load() + m_dFindClimbLift;
                const bool climb = static_cast<double>(c.score) >= seen;
                if (climb) ClimbCandidate(top, c.x, c.y, seen, start, work, false, m_FindClimbed[k]);
                done[k].store(climb ? 1 : 2);
                judgeWhileDone(work);
            }
        } catch (const std::exception&) {
            // Only the lists can throw (bad_alloc).
            failed.store(true, std::memory_order_relaxed);
        }
    });
    // Every candidate is done now; whatever the members left is judged here.
    if (!failed.load() && cursor < count) judgeDone(*m_FindWork[0]);
    if (failed.load()) return 0;
    // The pixels the climbs reduced count as the calling thread's do.
    for (int member = 0; member < members; ++member) {
        FindWork& work = *m_FindWork[static_cast<std::size_t>(member)];
        for (int level = 1; level < 4; ++level) {
            if (work.pixels[level] != 0 && !m_bFindWhole[level] && !CountWindowPixels(level, work.pixels[level]))
                return 0;
            work.pixels[level] = 0;
        }
    }
    return 1;
}

// A full-resolution peak on a long, nearly flat ridge of the score (smooth
// textures: a few plane waves) need not be the ridge's highest placement: the
// crest is flat to within the noise for many pixels, and the one exact
// placement stands above it by only a narrow spike. So from the peak the
// ridge is walked both ways, windows kRidgeStep placements apart along the
// direction ClimbFull found, each window re-centred across the ridge on its
// best placement, until its best falls more than `reach` below the peak or
// after kRidgeSteps windows. A better placement found on the way is climbed
// to and replaces the peak. Changes nothing but place and work (and, when
// calling, what ScoreWindow may change). 0 when a pass cannot run.
int CMatchImpl::WalkRidge(FindPlace& place, double reach, FindWork& work, bool calling) {
    const int rx = place.ridgeX, ry = place.ridgeY;
    const int span = std::max(std::abs(rx), std::abs(ry));
    if (span == 0) return 1;
    const int nX = m_rcBig.Width() - m_rcSmall.Width() + 1;
    const int nY = m_rcBig.Height() - m_rcSmall.Height() + 1;
    // The step: the direction scaled to kRidgeStep placements on its longer axis.
    const double stepX = static_cast<double>(rx) * kRidgeStep / span,
                 stepY = static_cast<double>(ry) * kRidgeStep / span;
    const double stepNorm = stepX * stepX + stepY * stepY;
    const double stop = static_cast<double>(place.score) - reach;
    // The score falls off the peak faster than the reach every way: no ridge.
    if (!(static_cast<double>(place.ridgeScore) >= stop)) return 1;
    FindPlace best = place;
    for (int sign = 1; sign >= -1; sign -= 2) {
        double cx = place.x, cy = place.y;
        for (int step = 0; step < kRidgeSteps; ++step) {
            const int px = static_cast<int>(std::lround(cx)), py = static_cast<int>(std::lround(cy));
            cx += sign * stepX;
            cy += sign * stepY;
            const int x = static_cast<int>(std::lround(cx)), y = static_cast<int>(std::lround(cy));
            if (x < 0 || y < 0 || x >= nX || y >= nY || (x == px && y == py)) break;
            int x0, y0, x1, y1;
            WindowAround(x, y, nX, nY, x0, y0, x1, y1);
            stVeltoMatchResult peak;
            if (!ScoreWindow(0, x0, y0, x1, y1, peak, work, calling)) return 0;
            const FindPlace found{x0 + static_cast<int>(peak.dX), y0 + static_cast<int>(peak.dY),
                                  static_cast<float>(peak.dScore), 0.0, 0.0};
            if (velto::detail::BetterPlace(found, best)) best = found;
            if (!(peak.dScore >= stop)) break;
            // Across the ridge onto the window's best: the part of the offset
            // to it that is square to the step.
            const double ox = found.x - cx, oy = found.y - cy;
            const double along = (ox * stepX + oy * stepY) / stepNorm;
            cx += ox - along * stepX;
            cy += oy - along * stepY;
        }
    }
    if (best.x == place.x && best.y == place.y) return 1;
    return ClimbFull(best.x, best.y, place, work, calling);
}

namespace {

// How far below a peak's score the ridge walk from it goes on: about twice
// the peak's distance from 1 (an exact copy rises above the ridge by about
// what the ridge lacks of 1), within kRidgeReachMin ... kRidgeReachMax.
double RidgeReach(double score) {
    return std::min(kRidgeReachMax, std::max(kRidgeReachMin, 2.0 * (1.0 - score) + 0.01));
}

}  // namespace

// How much closer to 1 the cross-correlation lies than the coefficient for
// this template: for a window with the template's mean m and deviation d,
// 1 - Ncc = (1 - Zncc) d^2 / (d^2 + m^2). Score gaps that the coefficient
// shows as g the cross-correlation shows as about g times this, at least
// kMinNccScale (a nearly flat template). Worked out once for a template
// (SetSmallImage forgets it).
double CMatchImpl::NccScale() const {
    if (m_bFindNccScaleKnown) return m_dFindNccScale;
    const unsigned char* t = m_SmallCopy.GetData();
    const std::size_t n = static_cast<std::size_t>(m_SmallCopy.GetWidth()) * m_SmallCopy.GetHeight();
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += t[i];
        squares += static_cast<double>(t[i]) * t[i];
    }
    const double mean = sum / static_cast<double>(n);
    const double variance = std::max(0.0, squares / static_cast<double>(n) - mean * mean);
    const double energy = variance + mean * mean;
    m_dFindNccScale = energy > 0.0 ? std::max(kMinNccScale, variance / energy) : 1.0;
    m_bFindNccScaleKnown = true;
    return m_dFindNccScale;
}

// The score of the last of the nMaxMatches matches that would be reported
// from places as they stand, or kAnyScore while fewer would be.
double CMatchImpl::ReportBar(const std::vector<FindPlace>& places, const stVeltoFindParam& param) const {
    if (places.size() < static_cast<std::size_t>(param.nMaxMatches)) return kAnyScore;
    if (param.nMaxMatches == 1) {
        float best = -HUGE_VALF;
        for (const FindPlace& p : places) best = std::max(best, p.score);
        return static_cast<double>(best) >= param.dMinScore ? best : kAnyScore;
    }
    std::vector<FindPlace> reported(places);
    velto::detail::SelectMatches(reported, m_rcSmall.Width(), m_rcSmall.Height(), param.dMinScore, param.dMaxOverlap,
                                 param.nMaxMatches);
    return reported.size() == static_cast<std::size_t>(param.nMaxMatches) ? reported.back().score : kAnyScore;
}

// Walks the ridges (WalkRidge) of the full-resolution peaks that may be
// reported: those within kRidgeReachMax of the score the last reported match
// would have now (dMinScore while fewer would be reported), best first, at
// most nMaxMatches + kRidgeWalksExtra of them, each as far as RidgeReach
// (for method 3 of the coefficient's score with the same distance from 1
// over NccScale, times NccScale). 0 when a pass cannot run.
int CMatchImpl::WalkRidges(std::vector<FindPlace>& places, const stVeltoFindParam& param) {
    const int tw = m_rcSmall.Width(), th = m_rcSmall.Height();
    // Method 3's score gaps are the coefficient's times NccScale: its reach is
    // the coefficient's, scaled, so that its walks stop where the
    // coefficient's would (unscaled, nearly every walk on its flat surfaces
    // ran its full length).
    const double scale = m_bFindZncc ? 1.0 : NccScale();
    std::vector<FindPlace> reported(places);
    velto::detail::SelectMatches(reported, tw, th, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
    const double bar =
        (reported.size() == static_cast<std::size_t>(param.nMaxMatches) ? reported.back().score : param.dMinScore) -
        kRidgeReachMax;
    std::sort(places.begin(), places.end(), velto::detail::BetterPlace);
    places.erase(std::unique(places.begin(), places.end(),
                             [](const FindPlace& a, const FindPlace& b) { return a.x == b.x && a.y == b.y; }),
                 places.end());
    const std::size_t walks = static_cast<std::size_t>(param.nMaxMatches) + kRidgeWalksExtra;
    // The places to walk, each with its reach. A walk changes its own place
    // only, and which places are walked depends on theirs before any walk.
    std::vector<std::pair<std::size_t, double>> walked;
    for (std::size_t i = 0; i < places.size() && i < walks; ++i) {
        if (!(static_cast<double>(places[i].score) >= bar)) break;
        if (!(places[i].score >= kRidgeMinScore)) continue;
        walked.emplace_back(i, scale * RidgeReach(1.0 - (1.0 - places[i].score) / scale));
    }
    // Walks score windows of up to kRidgeSteps placements each way at full
    // resolution: on the team when they are many (FindMatches' rule for its
    // candidates, a walk counted as kRidgeSteps windows), each member with
    // its own window state (with the test hook's mode 2 always). Only walks
    // that score any window count (a walk ends at once without a ridge).
    std::size_t scoring = 0;
    for (const auto& w : walked) {
        const FindPlace& p = places[w.first];
        scoring += (p.ridgeX != 0 || p.ridgeY != 0) && static_cast<double>(p.ridgeScore) >= p.score - w.second;
    }
    const long long walkWork = static_cast<long long>(kRidgeSteps) * kBatchWindows * tw * th;
    const bool team = m_FindSetup[0].ready && !walked.empty() &&
                      (m_nFindParallelMode == 2 ||
                       (m_nFindParallelMode == 0 && velto::parallel::Limit() > 1 && walked.size() >= kLeastBatch &&
                        static_cast<long long>(scoring) * walkWork >= kBatchWork));
    if (!team) {
        for (const auto& w : walked)
            if (!WalkRidge(places[w.first], w.second, *m_FindWork[0], true)) return 0;
        return 1;
    }
    const int members =
        static_cast<int>(std::min<std::size_t>(walked.size(), static_cast<std::size_t>(velto::parallel::Limit())));
    while (m_FindWork.size() < static_cast<std::size_t>(members)) m_FindWork.push_back(std::make_unique<FindWork>());
    m_nFindWalksTogether = static_cast<int>(walked.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    velto::parallel::RunMembers(members, [&](int member) {
        FindWork& work = *m_FindWork[static_cast<std::size_t>(member)];
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < walked.size();
             k = next.fetch_add(1, std::memory_order_relaxed))
            if (!WalkRidge(places[walked[k].first], walked[k].second, work, false))
                failed.store(true, std::memory_order_relaxed);
    });
    return failed.load() ? 0 : 1;
}

// The coarse candidates of a search at level L >= 1, f = 2^L. Block means
// see a template that sits half a block off the block grid blurred, and
// score it well below an unblurred look-alike on the grid (bricks, pads,
// coins). So the template is reduced at two phases, as it stands and
// shifted by f / 2 pixels both ways, and each is scored over the reduced
// search rectangle: the copies worst placed for the one lie on the grid of
// the other. (Adding the shifts along one axis alone would double the
// passes for a few more cases found among the photographs measured.) The best
// keep + extra peaks of each phase are mapped to full-resolution positions
// (the template's corner at peak * f - shift); of those within a block of a
// better one only the better is kept. The best `keep` of those scoring at
// least `floor` remain, and after them up to `extra` more, best first (no
// candidate below floor is ever followed).
//
// The second phase is screened at the least of the first phase's peaks
// once it has keep + extra of them: no peak below that can remain. Peaks of
// one surface are never 8-neighbours, so each peak kept from the second
// phase is within a block of at most one of the first phase's, and with
// those kept or put out by better ones, keep + extra are kept before any
// peak below the least of them is reached.
//
// Each phase's surface is filled in two slabs of rows. The peaks of the
// first slab's rows but its last (whose neighbours are all filled) are
// peaks of the whole surface; once keep + extra of them are held, no entry
// of the later rows below the least of them can be one of the phase's best
// peaks or stop one above it from being a peak, so the rest is screened at
// that score, and the scan goes on from the first slab's last row.
int CMatchImpl::CoarseCandidates(int level, std::size_t keep, std::size_t extra, double floor,
                                 std::vector<FindPlace>& coarse) {
    const int f = 1 << level;
    const std::size_t count = keep + extra;
    double screen = floor;
    m_dFindPhaseBar = floor;
    m_dFindSlabBar = floor;
    // The reduced search image's byte quads, once for every pass over it.
    const ImageQuads* quads = BuildImageQuads(m_BigReduced, m_FindQuads) ? &m_FindQuads : nullptr;
    for (int phase = 0; phase < 2; ++phase) {
        const int ox = phase ? f / 2 : 0;
        const int oy = ox;
        CUShortBuff* templ = &m_SmallReduced;
        if (phase != 0) {
            CRect shifted(m_rcSmall.left + ox, m_rcSmall.top + oy, m_rcSmall.right, m_rcSmall.bottom);
            if (!m_FindPhase.Reduce(m_SmallImage, shifted, f)) return 0;
            templ = &m_FindPhase;
        }
        // Only the peaks at or above the screen are read: the pass may leave
        // the entries certainly below it out.
        const int rows = m_BigReduced.GetHeight() - templ->GetHeight() + 1;
        // Surfaces too small for the second pass's set-up and the rows both
        // slabs read to pay are filled whole.
        const long long placements = static_cast<long long>(m_BigReduced.GetWidth() - templ->GetWidth() + 1) * rows;
        const long long slabbed = m_nFindSlabbed >= 0 ? m_nFindSlabbed : kSlabbedPlacements;
        const int slab = m_bFindPhaseScreen && placements >= slabbed && rows >= 2 * kLeastSlabRows
                             ? std::max(kLeastSlabRows, rows / kFirstSlabPart)
                             : std::max(rows, 1);
        const bool zncc = m_bFindZncc != 0;
        if (!FillRows(zncc, *templ, m_BigReduced, screen, 0, slab, quads)) return 0;
        const std::size_t first = coarse.size();
        velto::detail::TopPeakScan scan(m_Score, count, screen, coarse);
        if (slab < rows) {
            scan.Scan(slab - 1);
            const double raised = std::max(screen, scan.Bar());
            m_dFindSlabBar = std::max(m_dFindSlabBar, raised);
            if (!FillRows(zncc, *templ, m_BigReduced, raised, slab, rows - slab, quads)) return 0;
        }
        scan.Scan(m_Score.GetHeight());
        // The least of the first phase's peaks, once it holds keep + extra.
        if (phase == 0 && coarse.size() == count && m_bFindPhaseScreen) {
            screen = std::max(screen, scan.Bar());
            m_dFindPhaseBar = screen;
        }
        for (std::size_t i = first; i < coarse.size(); ++i) {
            coarse[i].x = coarse[i].x * f - ox;
            coarse[i].y = coarse[i].y * f - oy;
        }
    }
    std::sort(coarse.begin(), coarse.end(), velto::detail::BetterPlace);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < coarse.size() && kept < keep + extra; ++i) {
        bool apart = true;
        for (std::size_t j = 0; j < kept && apart; ++j)
            apart = std::abs(coarse[i].x - coarse[j].x) >= f || std::abs(coarse[i].y - coarse[j].y) >= f;
        if (apart) coarse[kept++] = coarse[i];
    }
    coarse.resize(kept);
    return 1;
}

int CMatchImpl::FindMatches(std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param) {
    matches.clear();
    m_nLastStatus = CVeltoMatch::statusNotRun;
    m_nLastLevel = -1;
    if (param.nMaxMatches < 1 || !(param.dMaxOverlap >= 0.0 && param.dMaxOverlap <= 1.0) ||
        std::isnan(param.dMinScore) || param.nLevel < -1 || param.nLevel > 4)
        return -1;
    if (!InputsSearchable()) return -1;

    const int tw = m_rcSmall.Width();
    const int th = m_rcSmall.Height();
    const int sw = m_rcBig.Width();
    const int sh = m_rcBig.Height();
    const int level = FindLevel(param);
    m_bFindZncc = velto::detail::IsZncc(param.nMethod);
    // Only the levels this search sets up are taken (below); what the set-ups
    // hold stays for the next search (m_bFindPrepared).
    for (SmallSetup& setup : m_FindSetup) setup.ready = false;
    m_nFindDenseLevel = -1;
    for (int l = 0; l < 4; ++l) {
        m_bFindWhole[l] = false;
        m_nFindWindowPixels[l] = 0;
    }

    for (int& n : m_nFindOutcomes) n = 0;
    m_nFindBatched = 0;
    m_nFindWalksTogether = 0;

    try {
        if (m_FindWork.empty()) m_FindWork.push_back(std::make_unique<FindWork>());
        std::vector<FindPlace> places;
        if (level == 0) {
            stVeltoMatchResult peak;
            if (!ScoreWindow(0, 0, 0, sw - tw, sh - th, peak, *m_FindWork[0], true)) return -1;
            velto::detail::CollectPeaks(m_Score, param.dMinScore, places);
            velto::detail::SelectMatches(places, tw, th, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
            if (param.bSubPixel)
                for (FindPlace& p : places) velto::detail::SubPixelAt(m_Score, p.x, p.y, p.fx, p.fy);
        } else {
            // The coarse passes come next. When they are worth one thread
            // (a small reduced image), a team woken for the reduction would
            // cost more than it saves and have nothing left to do.
            const int coarseThreads = velto::passcost::PassThreads(
                velto::kernels::Kernels().path, tw >> level, th >> level, (sw >> level) - (tw >> level) + 1,
                (sh >> level) - (th >> level) + 1, velto::parallel::Limit());
            if (!EnsureReduced(1 << level, coarseThreads == 1 ? 1 : 0)) return -1;
            // The windows' templates reduced and set up once for the
            // template (the searches of new images with one template take
            // them as they are); one that cannot be set up is scored by the
            // passes (which then say why), and tried again by the next search.
            for (int l = 1; l < level; ++l)
                if (!m_bFindTemplateReduced[l]) {
                    m_bFindPrepared[l] = false;
                    if (!m_FindTemplate[l].Reduce(m_SmallImage, m_rcSmall, 1 << l)) return -1;
                    m_bFindTemplateReduced[l] = true;
                }
            for (int l = 0; l < level; ++l) {
                SmallSetup& setup = m_FindSetup[l];
                if (m_bFindPrepared[l] && setup.zncc == (m_bFindZncc != 0)) {
                    setup.ready = true;
                    continue;
                }
                if (l == 0)
                    PrepareSmall(m_bFindZncc != 0, m_SmallCopy, setup);
                else
                    PrepareSmall(m_bFindZncc != 0, m_FindTemplate[l], setup);
                m_bFindPrepared[l] = setup.ready;
            }
            // Fewer reduced pixels give less to rank the coarse peaks by.
            const int side = std::min(tw, th) >> level;
            const std::size_t keep = 2 * static_cast<std::size_t>(param.nMaxMatches) +
                                     (side >= kAutoLevelSide ? kExtraCandidates : kExtraCandidatesSmall);
            // Several matches asked for: also every coarse peak that may score
            // dMinScore at full resolution, so that many near-equal copies
            // (a pad array) are all compared there, up to 16 per match asked.
            const std::size_t extra = param.nMaxMatches > 1 ? 16 * static_cast<std::size_t>(param.nMaxMatches) : 0;
            std::vector<FindPlace> coarse;
            if (!CoarseCandidates(level, keep, extra, param.dMinScore - kCoarseScoreMargin, coarse)) return -1;
            if (level >= 2 && !ScoreDense(level - 1, coarse.size())) return -1;
            places.reserve(coarse.size());
            // Best coarse score first. A candidate is followed only while it
            // may still be reported: while it scores, at each level above
            // full resolution, no more than kCoarseScoreMargin below
            // dMinScore and no more than kReportMargin below the score of the
            // last match that would be reported from the candidates followed
            // so far. The best come first, so on most images the others are
            // dropped before any window is scored.
            //
            // Several candidates at once are followed on the team
            // (FollowBatch): climbed side by side and judged in turn with
            // the floor and ways each would have met (CommitCandidate), so
            // the same matches as one after another, for every team.
            std::vector<unsigned long long> ways;
            double bar = kAnyScore;
            const double reportMargin = kReportMargin * (m_bFindZncc ? 1.0 : NccScale());
            bool setUp = true;
            for (int l = 0; l < level; ++l) setUp = setUp && m_FindSetup[l].ready;
            const bool batches =
                setUp && (m_nFindParallelMode == 2 || (m_nFindParallelMode == 0 && velto::parallel::Limit() > 1));
            // A candidate's climbs cost about its windows' products at full
            // resolution. A batch is shared out only when the candidates'
            // work pays for waking the team many times over.
            const long long candidateWork = static_cast<long long>(kBatchWindows) * tw * th;
            auto batchPays = [&](std::size_t n) {
                return m_nFindParallelMode == 2 ||
                       (n >= kLeastBatch && static_cast<long long>(n) * candidateWork >= kBatchWork);
            };
            // The floor at a candidate's turn; the outcome of one judged (0:
            // skipped on its coarse score).
            auto floorNow = [&] { return std::max(param.dMinScore - kCoarseScoreMargin, bar - reportMargin); };
            auto judged = [&](int followed, const FindPlace& p) {
                ++m_nFindOutcomes[followed & 3];
                if (followed != 1) return;
                places.push_back(p);
                // A place scoring below the bar ranks after the last match
                // that would be reported, which the selection reaches first:
                // the bar stays.
                if (!(static_cast<double>(p.score) < bar)) bar = ReportBar(places, param);
            };
            const std::size_t asked = static_cast<std::size_t>(param.nMaxMatches);
            for (std::size_t i = 0; i < coarse.size();) {
                const double floor = floorNow();
                if (!(static_cast<double>(coarse[i].score) >= floor)) {
                    judged(0, coarse[i]);
                    ++i;
                    continue;
                }
                // The candidates from here that pass the floor now (best
                // first: a run), all in one batch, whose climbs follow the
                // floor as it rises. The first candidate alone sets the bar
                // when one match is asked for (the others then mostly fall
                // below it); while fewer places are kept than asked for the
                // bar cannot rise, so then the batch may start at once. The
                // test hook's batches are shorter, so that the bar also rises
                // between them.
                std::size_t n = 0;
                if (batches && (!places.empty() || (m_nFindParallelMode == 0 && asked > places.size() + 1))) {
                    const std::size_t most = m_nFindParallelMode == 2 ? kTestBatch : coarse.size();
                    while (i + n < coarse.size() && n < most && static_cast<double>(coarse[i + n].score) >= floor) ++n;
                }
                if (n > 0 && batchPays(n)) {
                    if (!FollowBatch(level, coarse, i, n, ways, floorNow, judged)) return -1;
                    m_nFindBatched += static_cast<int>(n);
                    i += n;
                    continue;
                }
                FindPlace p = coarse[i];
                const int followed = FollowCandidate(level, p.x, p.y, floor, p, ways);
                if (followed == 0) return -1;
                judged(followed, p);
                ++i;
            }
            if (!WalkRidges(places, param)) return -1;
            velto::detail::SelectMatches(places, tw, th, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
        }
        matches.reserve(places.size());
        for (const FindPlace& p : places) {
            stVeltoMatchResult m;
            m.dX = param.bSubPixel ? p.fx : p.x;
            m.dY = param.bSubPixel ? p.fy : p.y;
            m.dScore = p.score;
            matches.push_back(m);
        }
    } catch (const std::exception&) {
        // Only the lists can throw (bad_alloc); nothing leaves the library.
        matches.clear();
        return -1;
    }
    m_nLastStatus = level == 0 ? CVeltoMatch::statusFullResolution : CVeltoMatch::statusRefined;
    m_nLastLevel = level;
    return static_cast<int>(matches.size());
}
