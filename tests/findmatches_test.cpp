// The search for every good placement (CVeltoMatch::FindMatches): agreement
// with the exhaustive search, several matches, overlap, borders, bad
// parameters and determinism, and its engine-free pieces.
#include <veltobuffer/veltomatch.h>

#include "find_scenes.h"
#include "findmatches.h"
#include "kernels/dispatch.h"
#include "match_test_support.h"
#include "matchimpl.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using velto::detail::FindPlace;
using velto_test::Image;

namespace {

class MatcherProbe : public CVeltoMatch {
public:
    CMatchImpl* Engine() const { return m_pImpl; }
};

stVeltoFindParam FindParam(int level, int count, double minScore = 0.5, double maxOverlap = 0.5, int subPixel = 0,
                           int method = 5) {
    stVeltoFindParam p;
    p.nMethod = method;
    p.nLevel = level;
    p.dMinScore = minScore;
    p.nMaxMatches = count;
    p.dMaxOverlap = maxOverlap;
    p.bSubPixel = subPixel;
    return p;
}

std::vector<stVeltoMatchResult> Find(CVeltoMatch& matcher, Image& templ, CRect small, Image& image, CRect big,
                                     const stVeltoFindParam& param, int* count = nullptr) {
    matcher.SetSmallImage(templ.View(), small);
    matcher.SetBigImage(image.View(), big);
    std::vector<stVeltoMatchResult> matches;
    const int n = matcher.FindMatches(matches, param);
    if (count) *count = n;
    return matches;
}

std::string LevelName(int level) { return level < 0 ? std::string("auto") : "level " + std::to_string(level); }

bool BitEqual(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(FindParam, Defaults) {
    const stVeltoFindParam p;
    EXPECT_EQ(p.nMethod, 5);
    EXPECT_EQ(p.nLevel, -1);
    EXPECT_EQ(p.dMinScore, 0.5);
    EXPECT_EQ(p.nMaxMatches, 1);
    EXPECT_EQ(p.dMaxOverlap, 0.5);
    EXPECT_EQ(p.bSubPixel, 1);
}

TEST(FindPieces, AutoLevelKeepsEightPixelsOnTheShorterSide) {
    const struct {
        int tw, th, level;
    } cases[] = {{8, 8, 0},   {15, 40, 0}, {16, 16, 1}, {24, 24, 1},   {32, 32, 2},
                 {40, 40, 2}, {64, 64, 3}, {96, 96, 3}, {128, 128, 4}, {512, 20, 1}};
    for (const auto& c : cases) EXPECT_EQ(CMatchImpl::AutoLevel(c.tw, c.th), c.level) << c.tw << " x " << c.th;
}

TEST(FindPieces, OverlapAtTheLimit) {
    // 40 x 20 template: a shift of (10, 0) shares 30 x 20 = 0.75, (10, 5)
    // shares 30 x 15 = 0.5625, (40, 0) shares nothing.
    const struct {
        int dx, dy;
        double limit;
        bool exceeds;
    } cases[] = {{10, 0, 0.75, false},   {10, 0, 0.7499, true}, {-10, 0, 0.75, false},
                 {10, 5, 0.5625, false}, {10, -5, 0.56, true},  {40, 0, 0.0, false},
                 {39, 0, 0.0, true},     {0, 0, 1.0, false},    {1, 0, 0.0, true}};
    const FindPlace a{100, 50, 1.0f, 100, 50};
    for (const auto& c : cases) {
        const FindPlace b{100 + c.dx, 50 + c.dy, 0.5f, 0, 0};
        EXPECT_EQ(velto::detail::OverlapExceeds(a, b, 40, 20, c.limit), c.exceeds)
            << c.dx << "," << c.dy << " limit " << c.limit;
        EXPECT_EQ(velto::detail::OverlapExceeds(b, a, 40, 20, c.limit), c.exceeds);
    }
}

TEST(FindPieces, SelectionSortsKeepsEachPlaceOnceAndSuppressesOverlaps) {
    std::vector<FindPlace> places = {
        {30, 0, 0.7f, 30, 0}, {0, 0, 0.9f, 0, 0},   {50, 9, 0.9f, 50, 9}, {50, 3, 0.9f, 50, 3},
        {2, 0, 0.8f, 2, 0},   {30, 0, 0.7f, 30, 0}, {90, 0, 0.4f, 90, 0}, {70, 0, 0.6f, 70, 0},
    };
    // 10 x 10 template, at most half shared: (2, 0) shares 0.8 with (0, 0);
    // (50, 9) shares 0.1 with (50, 3). Below 0.5 drops (90, 0).
    velto::detail::SelectMatches(places, 10, 10, 0.5, 0.5, 10);
    const int expected[][2] = {{0, 0}, {50, 3}, {50, 9}, {30, 0}, {70, 0}};
    ASSERT_EQ(places.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(places[i].x, expected[i][0]) << i;
        EXPECT_EQ(places[i].y, expected[i][1]) << i;
    }
    velto::detail::SelectMatches(places, 10, 10, 0.5, 0.5, 2);
    EXPECT_EQ(places.size(), 2u);
}

TEST(FindPieces, PeaksOfASurface) {
    // A plateau of two counts once (its first entry in row order); a NaN is
    // never a peak and does not hide one; entries below the floor are left.
    CResultBufferFloat s;
    ASSERT_TRUE(s.Create(6, 4));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float v[4][6] = {{0.9f, 0.1f, 0.1f, 0.1f, 0.5f, 0.5f},
                           {0.1f, 0.1f, nan, 0.1f, 0.1f, 0.1f},
                           {0.1f, 0.3f, 0.1f, 0.1f, 0.1f, 0.2f},
                           {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) s.SetAt(x, y, v[y][x]);
    std::vector<FindPlace> peaks;
    velto::detail::CollectPeaks(s, 0.25, peaks);
    const int expected[][2] = {{0, 0}, {4, 0}, {1, 2}};
    ASSERT_EQ(peaks.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(peaks[i].x, expected[i][0]) << i;
        EXPECT_EQ(peaks[i].y, expected[i][1]) << i;
    }
}

// The best peaks by score, with and without a floor, are those of the full
// peak list sorted and cut, on surfaces of every width around the screening
// runs (tails included): a low background in a few levels (ties, plateaus)
// with sparse high spikes, one at every column, and NaNs.
TEST(FindPieces, TopPeaksAreTheBestOfAllPeaks) {
    std::mt19937 rng(7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int w = 1; w <= 70; ++w) {
        const int h = 1 + w % 7;
        CResultBufferFloat s;
        ASSERT_TRUE(s.Create(w, h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const unsigned r = rng();
                s.SetAt(x, y, r % 29 == 0 ? nan : static_cast<float>(r % 3) / 8.0f);
            }
        // A spike in row 0 at column w - 1 and one at a random place.
        s.SetAt(w - 1, 0, 0.5f + static_cast<float>(rng() % 4) / 8.0f);
        s.SetAt(static_cast<int>(rng() % static_cast<unsigned>(w)), static_cast<int>(rng() % static_cast<unsigned>(h)),
                0.5f + static_cast<float>(rng() % 4) / 8.0f);
        for (double floor : {-HUGE_VAL, 0.3, 0.625, 2.0})
            for (std::size_t count : {1u, 3u, 50u}) {
                std::vector<FindPlace> all, top;
                velto::detail::CollectPeaks(s, floor, all);
                std::sort(all.begin(), all.end(), velto::detail::BetterPlace);
                if (all.size() > count) all.resize(count);
                if (floor == -HUGE_VAL)
                    velto::detail::CollectTopPeaks(s, count, top);
                else
                    velto::detail::CollectTopPeaks(s, count, floor, top);
                std::sort(top.begin(), top.end(), velto::detail::BetterPlace);
                const std::string what = std::to_string(w) + " x " + std::to_string(h) + " floor " +
                                         std::to_string(floor) + " count " + std::to_string(count);
                ASSERT_EQ(top.size(), all.size()) << what;
                for (std::size_t i = 0; i < top.size(); ++i) {
                    EXPECT_EQ(top[i].x, all[i].x) << what;
                    EXPECT_EQ(top[i].y, all[i].y) << what;
                }
            }
    }
}

// A surface filled for its peaks at or above a floor (FillSurface) holds
// the pass's bits at every entry at or above the floor and nothing above it
// elsewhere, so the best peaks above the floor are the pass's; below the
// screened range (no floor) it is the pass's whole. Both methods, the
// direct kernels and the transform (a 28 x 22 template, whose window
// scores add the transform's offset back), tiles cut across the screen's
// blocks; a pass run after it is the plain pass again. Where the path
// screens, a floor of 0.35 does drop entries of a texture's coefficient
// surface (the cross-correlation of a texture stays above it nearly
// everywhere).
TEST(FindPieces, SurfacesFilledForAFloorKeepEveryPeakAboveIt) {
    const Image board = velto_test::TexturedImage(150, 120, 23);
    CUShortBuff image;
    ASSERT_TRUE(image.Create(board.width, board.height));
    for (int y = 0; y < board.height; ++y)
        for (int x = 0; x < board.width; ++x) image.GetData()[y * board.width + x] = board.at(x, y);
    std::mt19937 rng(3);
    const bool screens = velto::kernels::Kernels().windowScoresScreened != nullptr;
    for (const auto& size : {std::pair<int, int>(12, 12), std::pair<int, int>(28, 22)}) {
        CUShortBuff templ;
        ASSERT_TRUE(templ.Create(size.first, size.second));
        for (int y = 0; y < size.second; ++y)
            for (int x = 0; x < size.first; ++x)
                templ.GetData()[y * size.first + x] = static_cast<unsigned short>(
                    std::min(255, std::max(0, board.at(40 + x, 30 + y) + static_cast<int>(rng() % 41) - 20)));
        for (bool zncc : {true, false})
            for (int transform : {1, 2})
                for (int tiling : {0, 1}) {
                    CMatchImpl engine;
                    engine.SetTransformForTest(transform);
                    if (tiling == 1) engine.SetTilingForTest(21, 5, true);
                    stVeltoMatchResult peak;
                    ASSERT_EQ(engine.Search(zncc, templ, image, peak, -HUGE_VAL, 0), 1);
                    CResultBufferFloat exact;
                    ASSERT_TRUE(exact.Create(engine.GetScore().GetWidth(), engine.GetScore().GetHeight()));
                    std::copy(engine.GetScore().GetData(), engine.GetScore().GetData() + exact.GetSize(),
                              exact.GetData());
                    for (double floor : {-HUGE_VAL, 0.0, 0.35, 0.8}) {
                        const std::string what = std::to_string(size.first) + " px, zncc " + std::to_string(zncc) +
                                                 ", transform mode " + std::to_string(transform) + ", tiling " +
                                                 std::to_string(tiling) + ", floor " + std::to_string(floor);
                        ASSERT_EQ(engine.FillSurface(zncc, templ, image, floor), 1) << what;
                        const CResultBufferFloat& got = engine.GetScore();
                        ASSERT_EQ(got.GetWidth(), exact.GetWidth()) << what;
                        ASSERT_EQ(got.GetHeight(), exact.GetHeight()) << what;
                        int dropped = 0;
                        for (int i = 0; i < exact.GetSize(); ++i) {
                            const float e = exact.GetData()[i], g = got.GetData()[i];
                            if (static_cast<double>(e) >= floor || !(floor > 0.0)) {
                                ASSERT_EQ(std::memcmp(&e, &g, sizeof e), 0) << what << ", entry " << i;
                            } else {
                                ASSERT_TRUE(std::memcmp(&e, &g, sizeof e) == 0 || g == -HUGE_VALF)
                                    << what << ", entry " << i << ": " << g << " for " << e;
                            }
                            dropped += g == -HUGE_VALF;
                        }
                        if (zncc && floor == 0.35 && screens) {
                            EXPECT_GT(dropped, 0) << what;
                        }
                        std::vector<FindPlace> want, top;
                        velto::detail::CollectTopPeaks(exact, 40, floor, want);
                        velto::detail::CollectTopPeaks(got, 40, floor, top);
                        ASSERT_EQ(top.size(), want.size()) << what;
                        for (std::size_t i = 0; i < top.size(); ++i)
                            EXPECT_TRUE(top[i].x == want[i].x && top[i].y == want[i].y && top[i].score == want[i].score)
                                << what << ", peak " << i;
                    }
                    ASSERT_EQ(engine.Search(zncc, templ, image, peak, -HUGE_VAL, 0), 1);
                    ASSERT_EQ(std::memcmp(engine.GetScore().GetData(), exact.GetData(),
                                          sizeof(float) * static_cast<std::size_t>(exact.GetSize())),
                              0)
                        << "the pass after FillSurface, zncc " << zncc;
                }
    }
}

// A slab of rows filled alone (FillRows) holds the whole pass's rows of
// its own template and leaves every other row as it was: slabs cut where
// tiles do not, ranges reaching past either end of the surface, empty ones;
// with each tile's own quads, the image's quads built once (which the pass
// does take: spoilt ones change it) and another image's (ignored). The
// peaks scanned slab by slab (TopPeakScan, each slab's rows but its last)
// are CollectTopPeaks' of the whole, with few and many kept.
TEST(FindPieces, SurfacesFilledInSlabsOfRowsAreThePass) {
    const Image board = velto_test::TexturedImage(150, 120, 41);
    CUShortBuff image, templA, templB;
    ASSERT_TRUE(image.Create(board.width, board.height));
    for (int y = 0; y < board.height; ++y)
        for (int x = 0; x < board.width; ++x) image.GetData()[y * board.width + x] = board.at(x, y);
    ASSERT_TRUE(templA.Create(12, 12));
    ASSERT_TRUE(templB.Create(12, 12));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            templA.GetData()[y * 12 + x] = static_cast<unsigned short>(board.at(30 + x, 20 + y));
            templB.GetData()[y * 12 + x] = static_cast<unsigned short>(board.at(97 + x, 64 + y));
        }
    const int nY = board.height - 12 + 1;  // 109 rows of 139 placements
    // The image's quads, another image's, and the image's spoilt in one row.
    const Image otherBoard = velto_test::TexturedImage(150, 120, 42);
    CUShortBuff other;
    ASSERT_TRUE(other.Create(otherBoard.width, otherBoard.height));
    for (int y = 0; y < otherBoard.height; ++y)
        for (int x = 0; x < otherBoard.width; ++x) other.GetData()[y * otherBoard.width + x] = otherBoard.at(x, y);
    CMatchImpl::ImageQuads own, others, spoilt;
    const bool byQuads = CMatchImpl::BuildImageQuads(image, own) == 1;
    ASSERT_EQ(CMatchImpl::BuildImageQuads(other, others), byQuads ? 1 : 0);
    ASSERT_EQ(CMatchImpl::BuildImageQuads(image, spoilt), byQuads ? 1 : 0);
    if (byQuads) std::fill(spoilt.quads.begin() + 50 * spoilt.stride, spoilt.quads.begin() + 51 * spoilt.stride, 0u);
    const CMatchImpl::ImageQuads* quadsOf[] = {nullptr, &own, &others};
    // Each case: the slabs' first rows and row counts, in order.
    const std::vector<std::vector<std::pair<int, int>>> cases = {
        {{0, 1}, {1, 108}},
        {{0, 40}, {40, 1}, {41, 68}},
        {{0, 27}, {27, 27}, {54, 1000}},
        {{-5, 8}, {3, 50}, {53, 56}, {109, 4}, {200, 3}, {0, 0}},
    };
    for (bool zncc : {true, false}) {
        CMatchImpl whole;
        ASSERT_EQ(whole.FillSurface(zncc, templB, image, -HUGE_VAL), 1);
        const CResultBufferFloat& b = whole.GetScore();
        ASSERT_EQ(b.GetHeight(), nY);
        const int nX = b.GetWidth();
        CMatchImpl first;
        ASSERT_EQ(first.FillSurface(zncc, templA, image, -HUGE_VAL), 1);
        const CResultBufferFloat& a = first.GetScore();
        for (std::size_t c = 0; c < cases.size(); ++c)
            for (int tiling : {0, 1})
                for (int q = 0; q < 3; ++q) {
                    CMatchImpl engine;
                    if (tiling == 1) engine.SetTilingForTest(21, 5, true);
                    ASSERT_EQ(engine.FillSurface(zncc, templA, image, -HUGE_VAL), 1);
                    std::vector<bool> filled(nY, false);
                    for (const auto& slab : cases[c]) {
                        const std::string what = "zncc " + std::to_string(zncc) + ", case " + std::to_string(c) +
                                                 ", tiling " + std::to_string(tiling) + ", quads " + std::to_string(q) +
                                                 ", slab from " + std::to_string(slab.first);
                        ASSERT_EQ(engine.FillRows(zncc, templB, image, -HUGE_VAL, slab.first, slab.second, quadsOf[q]),
                                  1)
                            << what;
                        for (int y = std::max(0, slab.first); y < std::min(nY, slab.first + slab.second); ++y)
                            filled[y] = true;
                        const CResultBufferFloat& got = engine.GetScore();
                        ASSERT_EQ(got.GetWidth(), nX) << what;
                        ASSERT_EQ(got.GetHeight(), nY) << what;
                        for (int y = 0; y < nY; ++y) {
                            const float* want = (filled[y] ? b : a).GetData() + static_cast<std::size_t>(y) * nX;
                            ASSERT_EQ(std::memcmp(got.GetData() + static_cast<std::size_t>(y) * nX, want,
                                                  sizeof(float) * static_cast<std::size_t>(nX)),
                                      0)
                                << what << ", row " << y;
                        }
                    }
                }
        if (byQuads) {
            CMatchImpl engine;
            ASSERT_EQ(engine.FillRows(zncc, templB, image, -HUGE_VAL, 0, nY, &spoilt), 1);
            EXPECT_NE(std::memcmp(engine.GetScore().GetData(), b.GetData(),
                                  sizeof(float) * static_cast<std::size_t>(b.GetSize())),
                      0)
                << "spoilt quads, zncc " << zncc;
        }
        for (std::size_t count : {std::size_t(1), std::size_t(30), std::size_t(5000)})
            for (double floor : {-HUGE_VAL, 0.5})
                for (const auto& slabs : cases) {
                    std::vector<FindPlace> want, got;
                    velto::detail::CollectTopPeaks(b, count, floor, want);
                    velto::detail::TopPeakScan scan(b, count, floor, got);
                    for (const auto& slab : slabs) scan.Scan(slab.first + slab.second - 1);
                    scan.Scan(nY);
                    std::sort(want.begin(), want.end(), velto::detail::BetterPlace);
                    std::sort(got.begin(), got.end(), velto::detail::BetterPlace);
                    ASSERT_EQ(got.size(), want.size()) << "count " << count << ", floor " << floor;
                    for (std::size_t i = 0; i < want.size(); ++i)
                        EXPECT_TRUE(got[i].x == want[i].x && got[i].y == want[i].y && got[i].score == want[i].score)
                            << "count " << count << ", floor " << floor << ", peak " << i;
                    if (want.size() == count) {
                        EXPECT_EQ(scan.Bar(), static_cast<double>(want.back().score));
                    } else {
                        EXPECT_EQ(scan.Bar(), floor);
                    }
                }
    }
}

// A window scored by ScoreSmall gives the pass's surface and peak bit for
// bit: 8-bit samples read in place (every start column, so every alignment,
// rows wider than the window) and 16-bit samples, both methods, template
// widths on both sides of the kernels' blocks of 8, windows of 1 ... 6
// placements a side, the pass on its direct kernels (the byte quads where
// the processor has them, against the windows' quads or byte rows) and on
// the transform.
TEST(FindPieces, SmallWindowsScoreAsThePass) {
    std::mt19937 rng(11);
    const int stride = 64, rows = 40;
    CByteBuff image8;
    ASSERT_TRUE(image8.Create(stride, rows));
    for (int i = 0; i < stride * rows; ++i) image8.GetData()[i] = static_cast<unsigned char>(rng() % 256);
    const struct { int tw, th; } sizes[] = {{2, 2}, {7, 3}, {8, 5}, {9, 9}, {16, 4}, {17, 12}, {52, 5}};
    for (const auto& size : sizes)
        for (bool zncc : {true, false})
            for (int mode : {1, 2}) {
                CByteBuff templ8;
                CUShortBuff templ16;
                ASSERT_TRUE(templ8.Create(size.tw, size.th));
                ASSERT_TRUE(templ16.Create(size.tw, size.th));
                for (int i = 0; i < size.tw * size.th; ++i) {
                    templ8.GetData()[i] = static_cast<unsigned char>(rng() % 256);
                    templ16.GetData()[i] = static_cast<unsigned short>(rng() % 256);
                }
                CMatchImpl pass, small;
                pass.SetTransformForTest(mode);
                CMatchImpl::SmallSetup setup8, setup16;
                ASSERT_EQ(CMatchImpl::PrepareSmall(zncc, templ8, setup8), 1);
                ASSERT_EQ(CMatchImpl::PrepareSmall(zncc, templ16, setup16), 1);
                for (int trial = 0; trial < 12; ++trial) {
                    const int w = size.tw + 1 + trial % 6, h = size.th + 1 + (trial * 5) % 6;
                    const int x = static_cast<int>(rng() % static_cast<unsigned>(stride - w + 1));
                    const int y = static_cast<int>(rng() % static_cast<unsigned>(rows - h + 1));
                    const std::string what = std::to_string(size.tw) + " x " + std::to_string(size.th) + " in " +
                                             std::to_string(w) + " x " + std::to_string(h) + " at " +
                                             std::to_string(x) + (zncc ? " zncc" : " ncc") + " mode " +
                                             std::to_string(mode);
                    CUShortBuff image16;
                    ASSERT_TRUE(image16.Create(w, h));
                    for (int r = 0; r < h; ++r)
                        for (int c = 0; c < w; ++c) image16.SetAt(c, r, image8.GetAt(x + c, y + r));
                    for (int wide = 0; wide < 2; ++wide) {
                        stVeltoMatchResult expected, got;
                        int ranPass, ranSmall;
                        if (wide) {
                            ranPass = pass.Search(zncc, templ16, image16, expected, -HUGE_VAL, 1);
                            ranSmall = small.ScoreSmall(setup16, image16.GetData(), w, h, w, got, -HUGE_VAL, 1);
                        } else {
                            const unsigned char* at = image8.GetDataAddress(x, y);
                            ranPass = pass.Search8InPlace(zncc, templ8, at, w, h, stride, expected, -HUGE_VAL, 1);
                            ranSmall = small.ScoreSmall(setup8, at, w, h, stride, got, -HUGE_VAL, 1);
                        }
                        ASSERT_EQ(ranPass, 1) << what;
                        ASSERT_EQ(ranSmall, 1) << what;
                        const CResultBufferFloat& a = pass.GetScore();
                        const CResultBufferFloat& b = small.GetScore();
                        ASSERT_EQ(a.GetWidth(), b.GetWidth()) << what;
                        ASSERT_EQ(a.GetHeight(), b.GetHeight()) << what;
                        EXPECT_EQ(std::memcmp(a.GetData(), b.GetData(), sizeof(float) * a.GetSize()), 0) << what;
                        EXPECT_TRUE(BitEqual(got.dX, expected.dX) && BitEqual(got.dY, expected.dY) &&
                                    BitEqual(got.dScore, expected.dScore))
                            << what;
                    }
                }
            }
    // A setup for the other sample size, or none, is refused.
    CMatchImpl engine;
    CMatchImpl::SmallSetup none, setup8;
    CByteBuff templ8;
    ASSERT_TRUE(templ8.Create(4, 4));
    ASSERT_EQ(CMatchImpl::PrepareSmall(true, templ8, setup8), 1);
    stVeltoMatchResult r;
    const unsigned short samples[8 * 8] = {};
    EXPECT_EQ(engine.ScoreSmall(setup8, samples, 8, 8, 8, r, -HUGE_VAL, 0), 0);
    EXPECT_EQ(engine.ScoreSmall(none, image8.GetData(), 8, 8, stride, r, -HUGE_VAL, 0), 0);
    EXPECT_EQ(engine.ScoreSmall(setup8, image8.GetData(), 4, 8, stride, r, -HUGE_VAL, 0), 0);  // not wider
}

// A template cut from noisy, gain-changed textured images anywhere, borders
// included: the position is the exhaustive full-resolution argmax and the
// score the level-0 pass's value there, bit for bit.
TEST(FindMatches, AgreesWithTheExhaustiveSearch) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 6; ++trial) {
        Image image = velto_test::TexturedImage(200, 168, 100 + trial);
        const int tw = trial % 2 ? 32 : 24, th = trial % 3 ? 24 : 32;
        const int x0 = static_cast<int>(rng() % (200 - tw + 1)), y0 = static_cast<int>(rng() % (168 - th + 1));
        Image templ(tw, th);
        velto_test::Paste(templ, 0, 0, image, x0, y0, tw, th);
        velto_test::AddNoiseAndGain(image, 6.0, 1.15, 200 + trial);
        for (int method : {3, 5}) {
            const velto_test::ReferencePeak truth = velto_test::ReferenceArgmax(templ, image, method != 3);
            // The level-0 pass over the whole search rectangle: the values
            // FindMatches must report.
            MatcherProbe full;
            CRect small(0, 0, tw, th), big(0, 0, 200, 168);
            full.SetSmallImage(templ.View(), small);
            full.SetBigImage(image.View(), big);
            stVeltoMatchResult exhaustive;
            stVeltoMatchParam level0(0, 0.0, 0, method);
            full.DoTemplateMatch(exhaustive, level0);
            for (int level : {-1, 0, 1, 2, 3}) {
                const std::string what =
                    "trial " + std::to_string(trial) + " method " + std::to_string(method) + " " + LevelName(level);
                CVeltoMatch matcher;
                int n = 0;
                const auto m = Find(matcher, templ, small, image, big, FindParam(level, 1, -1.0, 0.5, 0, method), &n);
                ASSERT_EQ(n, 1) << what;
                ASSERT_EQ(m.size(), 1u) << what;
                EXPECT_EQ(m[0].dX, truth.x) << what;
                EXPECT_EQ(m[0].dY, truth.y) << what;
                EXPECT_EQ(m[0].dX, exhaustive.dX) << what;
                EXPECT_EQ(m[0].dY, exhaustive.dY) << what;
                EXPECT_TRUE(BitEqual(m[0].dScore, exhaustive.dScore)) << what;
            }
        }
    }
}

// Exact copies cut from smooth textures of a few plane waves with a little
// noise: the score around the copy is a long ridge whose smooth crest peaks
// a few pixels away, and only the copy's own placement rises above it (to
// 1). A window that climbs to the nearest peak stops on the crest; the
// search must still report the copy, where the exhaustive search puts it,
// also when the ridges are walked on the team (teams of 1, 2 and all).
TEST(FindMatches, ExactCopiesOnAFlatRidgeOfTheScore) {
    struct Case {
        int waves;
        unsigned seed;
        int size, x, y;
    };
    const Case cases[] = {{4, 510, 32, 171, 135}, {3, 506, 48, 31, 69}, {4, 501, 28, 121, 210}};
    for (const Case& c : cases) {
        Image image = velto_test::WaveTexture(256, 256, c.waves, 32.0, 200.0, 2.0, c.seed);
        Image templ(c.size, c.size);
        velto_test::Paste(templ, 0, 0, image, c.x, c.y, c.size, c.size);
        CRect small(0, 0, c.size, c.size), big(0, 0, 256, 256);
        for (int method : {5, 3}) {
            const std::string what = "seed " + std::to_string(c.seed) + " method " + std::to_string(method);
            CVeltoMatch full, matcher;
            int n = 0;
            const auto exhaustive = Find(full, templ, small, image, big, FindParam(0, 1, -1.0, 0.5, 0, method));
            const auto m = Find(matcher, templ, small, image, big, FindParam(-1, 1, -1.0, 0.5, 0, method), &n);
            ASSERT_EQ(n, 1) << what;
            ASSERT_EQ(exhaustive.size(), 1u) << what;
            EXPECT_GE(matcher.GetLastMatchLevel(), 1) << what;
            EXPECT_EQ(exhaustive[0].dX, c.x) << what;
            EXPECT_EQ(exhaustive[0].dY, c.y) << what;
            EXPECT_EQ(m[0].dX, c.x) << what;
            EXPECT_EQ(m[0].dY, c.y) << what;
            EXPECT_TRUE(BitEqual(m[0].dScore, exhaustive[0].dScore)) << what;
            for (int threads : {1, 2, oneapi::tbb::this_task_arena::max_concurrency()}) {
                MatcherProbe probe;
                probe.Engine()->SetFindParallelForTest(2);
                std::vector<stVeltoMatchResult> t;
                oneapi::tbb::task_arena arena(threads);
                arena.execute(
                    [&] { t = Find(probe, templ, small, image, big, FindParam(-1, 1, -1.0, 0.5, 0, method)); });
                const std::string how = what + ", walked on a team of " + std::to_string(threads);
                ASSERT_EQ(t.size(), 1u) << how;
                EXPECT_GT(probe.Engine()->GetFindWalksTogether(), 0) << how;
                EXPECT_EQ(t[0].dX, c.x) << how;
                EXPECT_EQ(t[0].dY, c.y) << how;
                EXPECT_TRUE(BitEqual(t[0].dScore, exhaustive[0].dScore)) << how;
            }
        }
    }
}

// Look-alike pads equal the template once reduced; the single best coarse
// peak is a look-alike, the template's own copy is found by following
// several candidates, and the template reduced at shifted phases.
TEST(FindMatches, FindsTheTrueCopyWhereTheBestCoarsePeakIsALookAlike) {
    velto_test::PadScene scene = velto_test::LookAlikePads(31);
    const CRect small(0, 0, scene.templ.width, scene.templ.height);
    const CRect big(0, 0, scene.board.width, scene.board.height);
    for (int method : {3, 5}) {
        CVeltoMatch single;
        CRect s = small, b = big;
        single.SetSmallImage(scene.templ.View(), s);
        single.SetBigImage(scene.board.View(), b);
        stVeltoMatchParam param(2, 0.0, 0, method);
        stVeltoMatchResult coarseBest;
        single.DoTemplateMatch(coarseBest, param);
        EXPECT_FALSE(coarseBest.dX == scene.trueX && coarseBest.dY == scene.trueY)
            << "the scene no longer misleads the single coarse peak, method " << method;
        for (int level : {-1, 2}) {
            CVeltoMatch matcher;
            const auto m =
                Find(matcher, scene.templ, small, scene.board, big, FindParam(level, 1, 0.5, 0.5, 0, method));
            ASSERT_EQ(m.size(), 1u) << method << " " << LevelName(level);
            EXPECT_EQ(m[0].dX, scene.trueX) << method << " " << LevelName(level);
            EXPECT_EQ(m[0].dY, scene.trueY) << method << " " << LevelName(level);
            EXPECT_GT(m[0].dScore, 0.999) << method;
            EXPECT_GT(m[0].dScore, coarseBest.dScore + 0.01) << method;
        }
    }
}

// A dozen fiducials on a noisy textured board; asking for 30 returns exactly
// the dozen, each once, sorted by score, within 1 px (0.25 px sub-pixel).
TEST(FindMatches, ReturnsEachPlantedCopyOnce) {
    velto_test::PlantedScene scene = velto_test::PlantedFiducials(384, 320, 32, 12, 41);
    const CRect small(0, 0, 32, 32), big(0, 0, 384, 320);
    for (int method : {3, 5})
        for (int level : {-1, 0, 2})
            for (int subPixel : {0, 1}) {
                const std::string what = "method " + std::to_string(method) + " " + LevelName(level) + " sub-pixel " +
                                         std::to_string(subPixel);
                CVeltoMatch matcher;
                int n = 0;
                // The cross-correlation scores the textured board itself near 0.92.
                const double minScore = method == 3 ? 0.97 : 0.8;
                const auto m = Find(matcher, scene.templ, small, scene.board, big,
                                    FindParam(level, 30, minScore, 0.5, subPixel, method), &n);
                ASSERT_EQ(n, 12) << what;
                ASSERT_EQ(m.size(), 12u) << what;
                std::vector<int> seen(12, 0);
                for (std::size_t i = 0; i < m.size(); ++i) {
                    if (i > 0) {
                        EXPECT_GE(m[i - 1].dScore, m[i].dScore) << what;
                    }
                    for (int k = 0; k < 12; ++k) {
                        const double tx = scene.x[k] + scene.fx[k], ty = scene.y[k] + scene.fy[k];
                        const double tolerance = subPixel ? 0.25 : 1.0;
                        if (std::fabs(m[i].dX - tx) <= tolerance && std::fabs(m[i].dY - ty) <= tolerance) ++seen[k];
                    }
                }
                for (int k = 0; k < 12; ++k)
                    EXPECT_EQ(seen[k], 1) << what << ": copy " << k << " at " << scene.x[k] + scene.fx[k] << ", "
                                          << scene.y[k] + scene.fy[k];
            }
}

// More near-equal copies than the coarse candidates kept for the best few
// (a pad array of 80 pads): the few asked for are still the best few of the
// full-resolution search.
TEST(FindMatches, TheBestFewOfManyNearEqualCopies) {
    Image board = velto_test::PadArray(400, 300, 42.6, 38.3);
    Image templ(32, 32);
    velto_test::Paste(templ, 0, 0, board, 2, 2, 32, 32);
    const CRect small(0, 0, 32, 32), big(0, 0, 400, 300);
    for (int count : {5, 8})
        for (int method : {3, 5}) {
            const std::string what = std::to_string(count) + " asked, method " + std::to_string(method);
            CVeltoMatch exhaustive, coarse;
            const auto expected = Find(exhaustive, templ, small, board, big, FindParam(0, count, 0.8, 0.5, 0, method));
            const auto found = Find(coarse, templ, small, board, big, FindParam(-1, count, 0.8, 0.5, 0, method));
            ASSERT_EQ(expected.size(), static_cast<std::size_t>(count)) << what;
            ASSERT_EQ(found.size(), expected.size()) << what;
            EXPECT_GT(coarse.GetLastMatchLevel(), 0);
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].dX, expected[i].dX) << what << ", match " << i;
                EXPECT_EQ(found[i].dY, expected[i].dY) << what << ", match " << i;
                EXPECT_TRUE(BitEqual(found[i].dScore, expected[i].dScore)) << what << ", match " << i;
            }
        }
}

// Templates cut at every corner and the middle of every edge of the search
// rectangle, which lies inside a larger image (so an overhanging refinement
// would have pixels to read): the position is exact and never leaves
// 0 ... search size - template size, also with the sub-pixel fit.
TEST(FindMatches, TemplatesAtEveryBorderAndCorner) {
    Image image = velto_test::TexturedImage(260, 220, 51);
    const CRect big(20, 16, 20 + 216, 16 + 184);
    const int tw = 48, th = 40;
    const int maxX = big.Width() - tw, maxY = big.Height() - th;
    const int places[][2] = {{0, 0},        {maxX, 0},     {0, maxY},        {maxX, maxY},
                             {maxX / 2, 0}, {0, maxY / 2}, {maxX, maxY / 2}, {maxX / 2, maxY}};
    for (const auto& at : places)
        for (int method : {3, 5})
            for (int level : {-1, 1, 2, 3}) {
                const std::string what = "at " + std::to_string(at[0]) + "," + std::to_string(at[1]) + " method " +
                                         std::to_string(method) + " " + LevelName(level);
                Image templ(tw, th);
                velto_test::Paste(templ, 0, 0, image, big.left + at[0], big.top + at[1], tw, th);
                for (int subPixel : {0, 1}) {
                    CVeltoMatch matcher;
                    const auto m = Find(matcher, templ, CRect(0, 0, tw, th), image, big,
                                        FindParam(level, 1, 0.9, 0.5, subPixel, method));
                    ASSERT_EQ(m.size(), 1u) << what;
                    EXPECT_NEAR(m[0].dX, at[0], subPixel ? 0.5 : 0.0) << what;
                    EXPECT_NEAR(m[0].dY, at[1], subPixel ? 0.5 : 0.0) << what;
                    EXPECT_GE(m[0].dX, 0.0) << what;
                    EXPECT_GE(m[0].dY, 0.0) << what;
                    EXPECT_LE(m[0].dX, maxX) << what;
                    EXPECT_LE(m[0].dY, maxY) << what;
                    EXPECT_GT(m[0].dScore, 0.999) << what;
                }
            }
}

// A pattern repeating every 8 pixels across: the template matches equally
// well every 8 pixels, neighbours sharing 0.75 of it, the next ones 0.5.
// At the limit both are reported; just below it the nearer one is not.
TEST(FindMatches, OverlapSuppressionAtTheLimit) {
    const int period = 8, tw = 32, th = 24;
    Image tile = velto_test::RandomImage(period, 96, 61);
    Image image(132, 96);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) image.at(x, y) = tile.at(x % period, y);
    Image templ(tw, th);
    velto_test::Paste(templ, 0, 0, image, 4, 30, tw, th);
    const CRect small(0, 0, tw, th), big(0, 0, 132, 96);
    // Exact copies at x = 4, 12, ..., 100 (13 of them), all at y = 30 and
    // with one and the same score, so the order is by x.
    const struct {
        double maxOverlap;
        int step;
    } cases[] = {{1.0, 8}, {0.75, 8}, {0.7499, 16}, {0.5, 16}, {0.4999, 24}, {0.25, 24}, {0.2499, 32}, {0.0, 32}};
    for (const auto& c : cases)
        for (int level : {0, 1}) {
            const std::string what = "overlap " + std::to_string(c.maxOverlap) + " " + LevelName(level);
            CVeltoMatch matcher;
            const auto m = Find(matcher, templ, small, image, big, FindParam(level, 30, 0.9, c.maxOverlap, 0, 5));
            std::vector<int> xs;
            for (const auto& r : m) {
                EXPECT_EQ(r.dY, 30.0) << what;
                EXPECT_TRUE(BitEqual(r.dScore, m[0].dScore)) << what;
                xs.push_back(static_cast<int>(r.dX));
            }
            std::vector<int> expected;
            for (int x = 4; x <= 100; x += c.step) expected.push_back(x);
            EXPECT_EQ(xs, expected) << what;
        }
}

TEST(FindMatches, BadParametersAndInputsReturnMinusOneWithNoMatches) {
    Image image = velto_test::TexturedImage(120, 100, 71);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        stVeltoFindParam param;
    };
    const Case cases[] = {
        {"no matches asked", FindParam(-1, 0)},
        {"negative count", FindParam(-1, -3)},
        {"overlap below 0", FindParam(-1, 1, 0.5, -0.01)},
        {"overlap above 1", FindParam(-1, 1, 0.5, 1.01)},
        {"overlap NaN", FindParam(-1, 1, 0.5, nan)},
        {"score NaN", FindParam(-1, 1, nan)},
        {"level -2", FindParam(-2, 1)},
        {"level 5", FindParam(5, 1)},
    };
    for (const Case& c : cases) {
        MatcherProbe matcher;
        std::vector<stVeltoMatchResult> matches(3);
        CRect small(10, 10, 42, 42), big(0, 0, 120, 100);
        matcher.SetSmallImage(image.View(), small);
        matcher.SetBigImage(image.View(), big);
        EXPECT_EQ(matcher.FindMatches(matches, c.param), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
        EXPECT_EQ(matcher.GetLastMatchStatus(), CVeltoMatch::statusNotRun) << c.what;
        EXPECT_EQ(matcher.GetLastMatchLevel(), -1) << c.what;
    }
    // The inputs DoTemplateMatch cannot search either.
    const struct {
        const char* what;
        CRect small, big;
    } inputs[] = {
        {"template as wide as the search", CRect(0, 0, 64, 16), CRect(0, 0, 64, 64)},
        {"template as high as the search", CRect(0, 0, 16, 64), CRect(0, 0, 64, 64)},
        {"search rectangle outside the image", CRect(0, 0, 16, 16), CRect(60, 0, 124, 64)},
        {"template outside its image", CRect(110, 0, 126, 16), CRect(0, 0, 64, 64)},
        {"empty template", CRect(0, 0, 0, 0), CRect(0, 0, 64, 64)},
    };
    for (const auto& c : inputs) {
        CVeltoMatch matcher;
        std::vector<stVeltoMatchResult> matches(2);
        CRect small = c.small, big = c.big;
        matcher.SetSmallImage(image.View(), small);
        matcher.SetBigImage(image.View(), big);
        EXPECT_EQ(matcher.FindMatches(matches, stVeltoFindParam()), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    CVeltoMatch nothingSet;
    std::vector<stVeltoMatchResult> matches(1);
    EXPECT_EQ(nothingSet.FindMatches(matches, stVeltoFindParam()), -1);
    EXPECT_TRUE(matches.empty());
}

TEST(FindMatches, NoMatchAboveTheMinimumScoreIsZeroMatches) {
    Image image = velto_test::TexturedImage(160, 120, 81);
    Image templ = velto_test::RandomImage(32, 32, 82);
    for (int level : {-1, 0}) {
        CVeltoMatch matcher;
        std::vector<stVeltoMatchResult> matches(4);
        int n = -7;
        const auto m =
            Find(matcher, templ, CRect(0, 0, 32, 32), image, CRect(0, 0, 160, 120), FindParam(level, 5, 0.9), &n);
        EXPECT_EQ(n, 0) << LevelName(level);
        EXPECT_TRUE(m.empty());
    }
}

// A level too deep for the template (under 4 pixels on a side once
// reduced, or not strictly smaller than the reduced search rectangle) is
// lowered to one that can be searched, and the level used is reported.
TEST(FindMatches, LevelsTooDeepForTheTemplateAreLowered) {
    Image image = velto_test::TexturedImage(200, 60, 91);
    const struct {
        int tw, th, searchHeight, asked, used;
    } cases[] = {{24, 16, 60, 4, 2}, {24, 16, 60, 3, 2}, {24, 16, 60, -1, 1}, {24, 16, 60, 2, 2},
                 {24, 16, 60, 0, 0}, {32, 32, 36, 3, 2}, {32, 32, 60, 3, 3}};
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.tw) + " x " + std::to_string(c.th) + " in 200 x " +
                                 std::to_string(c.searchHeight) + ", asked " + LevelName(c.asked);
        Image templ(c.tw, c.th);
        velto_test::Paste(templ, 0, 0, image, 130, 2, c.tw, c.th);
        CVeltoMatch matcher;
        const auto m = Find(matcher, templ, CRect(0, 0, c.tw, c.th), image, CRect(0, 0, 200, c.searchHeight),
                            FindParam(c.asked, 1, 0.9));
        ASSERT_EQ(m.size(), 1u) << what;
        EXPECT_EQ(m[0].dX, 130.0) << what;
        EXPECT_EQ(m[0].dY, 2.0) << what;
        EXPECT_EQ(matcher.GetLastMatchLevel(), c.used) << what;
        EXPECT_EQ(matcher.GetLastMatchStatus(), c.used ? CVeltoMatch::statusRefined : CVeltoMatch::statusFullResolution)
            << what;
    }
}

// The same matches, bit for bit, with one thread, several and the default,
// and from one run to the next.
TEST(FindMatches, SameResultWithEveryThreadCount) {
    velto_test::PlantedScene scene = velto_test::PlantedFiducials(320, 256, 32, 8, 101);
    const CRect small(0, 0, 32, 32), big(0, 0, 320, 256);
    const int saved = oneapi::tbb::this_task_arena::max_concurrency();
    for (int level : {-1, 0, 2}) {
        std::vector<stVeltoMatchResult> first;
        for (int threads : {1, 2, 3, saved, 1}) {
            oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism,
                                              static_cast<std::size_t>(threads));
            CVeltoMatch matcher;
            const auto m = Find(matcher, scene.templ, small, scene.board, big, FindParam(level, 20, 0.3, 0.5, 1, 5));
            if (first.empty()) {
                first = m;
                ASSERT_GE(first.size(), 8u);
                continue;
            }
            ASSERT_EQ(m.size(), first.size()) << threads << " threads, " << LevelName(level);
            for (std::size_t i = 0; i < m.size(); ++i) {
                EXPECT_TRUE(BitEqual(m[i].dX, first[i].dX)) << threads << " threads, match " << i;
                EXPECT_TRUE(BitEqual(m[i].dY, first[i].dY)) << threads << " threads, match " << i;
                EXPECT_TRUE(BitEqual(m[i].dScore, first[i].dScore)) << threads << " threads, match " << i;
            }
        }
    }
}

namespace {

// Scenes whose candidates are followed in every way: a texture holding one
// copy (many weak candidates, most dropped once the copy has set the bar,
// and many climbing onto the ways of others) and a board of planted copies.
struct FollowScene {
    Image board, templ;
};

std::vector<FollowScene> FollowScenes() {
    std::vector<FollowScene> scenes;
    FollowScene texture{velto_test::TexturedImage(256, 224, 31), Image(64, 64)};
    velto_test::Paste(texture.templ, 0, 0, texture.board, 101, 77, 64, 64);
    scenes.push_back(texture);
    velto_test::PlantedScene planted = velto_test::PlantedFiducials(256, 224, 32, 8, 77);
    scenes.push_back(FollowScene{planted.board, planted.templ});
    return scenes;
}

// How a case of the tests that run every scene at levels 2 and 3, 1 and 10
// matches and both methods is named in their messages.
std::string SearchName(const FollowScene& scene, int level, int count, int method) {
    return std::to_string(scene.templ.width) + " px, level " + std::to_string(level) + ", " + std::to_string(count) +
           " matches, method " + std::to_string(method);
}

// Calls search(scene, param, what) for every search the follow tests make of
// each scene: each of `levels`, 1 and 10 matches, both methods, minimum
// score 0.3, overlap 0.5, sub-pixel on.
template <class Search>
void ForEachFollowSearch(std::vector<FollowScene>& scenes, std::initializer_list<int> levels, Search search) {
    for (FollowScene& scene : scenes)
        for (int level : levels)
            for (int count : {1, 10})
                for (int method : {5, 3})
                    search(scene, FindParam(level, count, 0.3, 0.5, 1, method),
                           SearchName(scene, level, count, method));
}

}  // namespace

// The first level below the coarse one scored whole, and the windows'
// levels reduced whole, for many candidates, give the matches the
// candidates' own windows give, bit for bit: a texture holding one copy
// (every weak peak followed) and a board of planted copies, levels 2 and 3,
// 1 and 10 matches, both methods.
TEST(FindMatches, TheLevelScoredWholeGivesTheWindowsMatches) {
    std::vector<FollowScene> scenes = FollowScenes();
    ForEachFollowSearch(scenes, {2, 3}, [&](FollowScene& scene, const auto& param, const auto& what) {
        const CRect small(0, 0, scene.templ.width, scene.templ.height),
            big(0, 0, scene.board.width, scene.board.height);
        std::vector<stVeltoMatchResult> results[3];
        for (int mode : {1, 2, 3}) {
            MatcherProbe matcher;
            matcher.Engine()->SetFindDenseForTest(mode);
            int n = 0;
            results[mode - 1] = Find(matcher, scene.templ, small, scene.board, big, param, &n);
            ASSERT_GE(n, 1) << what;
        }
        for (int k = 1; k < 3; ++k) {
            ASSERT_EQ(results[0].size(), results[k].size()) << what << ", mode " << k + 1;
            for (std::size_t i = 0; i < results[0].size(); ++i) {
                EXPECT_TRUE(BitEqual(results[0][i].dX, results[k][i].dX) &&
                            BitEqual(results[0][i].dY, results[k][i].dY) &&
                            BitEqual(results[0][i].dScore, results[k][i].dScore))
                    << what << ", mode " << k + 1 << ", match " << i;
            }
        }
    });
}

namespace {

struct Followed {
    std::vector<stVeltoMatchResult> matches;
    int returned = 0;
    int outcomes[4] = {};
    int batched = 0;
    int walksTogether = 0;
};

// One search of scene with the follow mode (SetFindParallelForTest).
Followed FollowIn(FollowScene& scene, const stVeltoFindParam& param, int mode, double climbLift = 0.0) {
    MatcherProbe matcher;
    matcher.Engine()->SetFindParallelForTest(mode);
    matcher.Engine()->SetFindClimbLiftForTest(climbLift);
    const CRect small(0, 0, scene.templ.width, scene.templ.height), big(0, 0, scene.board.width, scene.board.height);
    Followed f;
    f.matches = Find(matcher, scene.templ, small, scene.board, big, param, &f.returned);
    for (int k = 0; k < 4; ++k) f.outcomes[k] = matcher.Engine()->GetFindOutcome(k);
    f.batched = matcher.Engine()->GetFindBatched();
    f.walksTogether = matcher.Engine()->GetFindWalksTogether();
    return f;
}

// The same matches bit for bit and every candidate ending the same way.
void ExpectSameFollow(const Followed& expected, const Followed& got, const std::string& what) {
    ASSERT_EQ(got.returned, expected.returned) << what;
    ASSERT_EQ(got.matches.size(), expected.matches.size()) << what;
    for (std::size_t i = 0; i < got.matches.size(); ++i)
        EXPECT_TRUE(BitEqual(got.matches[i].dX, expected.matches[i].dX) &&
                    BitEqual(got.matches[i].dY, expected.matches[i].dY) &&
                    BitEqual(got.matches[i].dScore, expected.matches[i].dScore))
            << what << ", match " << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got.outcomes[k], expected.outcomes[k]) << what << ", outcome " << k;
}

}  // namespace

// Candidates climbed together on the team and judged in turn end as when
// they are followed one after another: the same matches bit for bit and
// the same candidates kept, dropped and stopped, with teams of 1, 2, 3 and
// all threads, batches by the rule and forced (small batches, so that the
// bar rises both within and between them), 1 and 10 matches, both methods,
// levels 2 and 3.
TEST(FindMatches, CandidatesFollowedTogetherEndAsInTurn) {
    std::vector<FollowScene> scenes = FollowScenes();
    const int all = oneapi::tbb::this_task_arena::max_concurrency();
    int dropped = 0, stopped = 0, batched = 0, walksTogether = 0;
    ForEachFollowSearch(scenes, {2, 3}, [&](FollowScene& scene, const auto& param, const auto& what) {
        const Followed inTurn = FollowIn(scene, param, 1);
        ASSERT_GE(inTurn.returned, 1) << what;
        EXPECT_EQ(inTurn.batched, 0) << what;
        EXPECT_EQ(inTurn.walksTogether, 0) << what;
        dropped += inTurn.outcomes[2];
        stopped += inTurn.outcomes[3];
        for (int threads : {1, 2, 3, all})
            for (int mode : {0, 2}) {
                Followed together;
                oneapi::tbb::task_arena arena(threads);
                arena.execute([&] { together = FollowIn(scene, param, mode); });
                const std::string how =
                    what + ", " + std::to_string(threads) + " threads, mode " + std::to_string(mode);
                ExpectSameFollow(inTurn, together, how);
                batched += together.batched;
                walksTogether += together.walksTogether;
            }
    });
    // The scenes hold what the batches must get right.
    EXPECT_GT(dropped, 0);
    EXPECT_GT(stopped, 0);
    EXPECT_GT(batched, 0);
    EXPECT_GT(walksTogether, 0);
}

// A batch's climbs made against a floor above the one at their turn, as
// after the bar has fallen (a better place putting out two reported ones),
// are climbed again when judged: they end as in turn, 1 and 10 matches,
// both methods, levels 2 and 3, on teams of 2 and all threads.
TEST(FindMatches, BatchClimbsAboveTheirTurnsFloorEndAsInTurn) {
    std::vector<FollowScene> scenes = FollowScenes();
    const int all = oneapi::tbb::this_task_arena::max_concurrency();
    ForEachFollowSearch(scenes, {2, 3}, [&](FollowScene& scene, const auto& param, const auto& what) {
        const Followed inTurn = FollowIn(scene, param, 1);
        for (int threads : {2, all}) {
            Followed lifted;
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] { lifted = FollowIn(scene, param, 2, 0.1); });
            ExpectSameFollow(inTurn, lifted, what + ", " + std::to_string(threads) + " threads");
        }
    });
}

// The coarse phases screened by the peaks found so far (the second phase by
// the first phase's, each phase's later rows by its first slab's, here in
// every pass) keep every candidate: the same matches bit for bit and every
// candidate ending the same way as with the floor alone, levels 1 to 3, 1
// and 10 matches, both methods; the copies of the board lie on and off the
// block grid, so the second phase's peaks put out first-phase ones.
TEST(FindMatches, CoarsePhasesScreenedByThePeaksSoFarKeepEveryCandidate) {
    std::vector<FollowScene> scenes = FollowScenes();
    std::set<int> raised, slabRaised;
    ForEachFollowSearch(scenes, {1, 2, 3}, [&](FollowScene& scene, const auto& param, const auto& what) {
        const CRect small(0, 0, scene.templ.width, scene.templ.height),
            big(0, 0, scene.board.width, scene.board.height);
        Followed f[2];
        double bar = 0.0, slabBar = 0.0;
        for (int screened = 0; screened < 2; ++screened) {
            MatcherProbe matcher;
            matcher.Engine()->SetFindPhaseScreenForTest(screened != 0);
            // The scenes' coarse passes are smaller than those
            // the search fills in slabs by itself.
            matcher.Engine()->SetFindSlabbedForTest(0);
            f[screened].matches = Find(matcher, scene.templ, small, scene.board, big, param, &f[screened].returned);
            for (int k = 0; k < 4; ++k) f[screened].outcomes[k] = matcher.Engine()->GetFindOutcome(k);
            if (screened) {
                bar = matcher.Engine()->GetFindPhaseBar();
                slabBar = matcher.Engine()->GetFindSlabBar();
            }
        }
        ASSERT_GE(f[0].returned, 1) << what;
        ExpectSameFollow(f[0], f[1], what);
        if (bar > param.dMinScore - 0.15) raised.insert(scene.templ.width);
        if (slabBar > param.dMinScore - 0.15) slabRaised.insert(scene.templ.width);
    });
    // Both screens rose above the floor in searches of each scene.
    EXPECT_EQ(raised.size(), scenes.size());
    EXPECT_EQ(slabRaised.size(), scenes.size());
}

// Searches on different matchers from several threads at once, each
// following its candidates on the team: every one ends as it does alone.
TEST(FindMatches, SearchesFromSeveralThreadsAtOnce) {
    std::vector<FollowScene> scenes = FollowScenes();
    struct Job {
        int scene, count, method;
    };
    const Job jobs[] = {{0, 10, 5}, {1, 10, 3}, {0, 1, 3}, {1, 1, 5}};
    std::vector<Followed> alone;
    for (const Job& job : jobs)
        alone.push_back(FollowIn(scenes[job.scene], FindParam(2, job.count, 0.3, 0.5, 1, job.method), 1));
    std::vector<Followed> together[2];
    for (auto& results : together) results.resize(alone.size());
    std::vector<std::thread> threads;
    for (int round = 0; round < 2; ++round)
        for (std::size_t j = 0; j < alone.size(); ++j)
            threads.emplace_back([&, round, j] {
                together[round][j] =
                    FollowIn(scenes[jobs[j].scene], FindParam(2, jobs[j].count, 0.3, 0.5, 1, jobs[j].method),
                             round == 0 ? 0 : 2);
            });
    for (std::thread& t : threads) t.join();
    for (int round = 0; round < 2; ++round)
        for (std::size_t j = 0; j < alone.size(); ++j)
            ExpectSameFollow(alone[j], together[round][j],
                             "search " + std::to_string(j) + ", mode " + std::to_string(round == 0 ? 0 : 2));
}

// FindMatches shares the reduced images with DoTemplateMatch and leaves
// DoTemplateMatch's results as they were.
TEST(FindMatches, SharesTheReducedImagesAndLeavesDoTemplateMatchAlone) {
    Image image = velto_test::TexturedImage(256, 200, 111);
    Image templ(64, 48);
    velto_test::Paste(templ, 0, 0, image, 101, 77, 64, 48);
    MatcherProbe matcher;
    CRect small(0, 0, 64, 48), big(0, 0, 256, 200);
    matcher.SetSmallImage(templ.View(), small);
    matcher.SetBigImage(image.View(), big);
    stVeltoMatchParam param(2, 0.5, 1, 5);
    stVeltoMatchResult before, after;
    ASSERT_EQ(matcher.DoTemplateMatch(before, param), 1);
    std::vector<stVeltoMatchResult> matches;
    ASSERT_EQ(matcher.FindMatches(matches, FindParam(2, 3, 0.9)), 1);
    EXPECT_EQ(matcher.Engine()->GetBigReductions(), 1);
    EXPECT_EQ(matcher.Engine()->GetSmallReductions(), 1);
    ASSERT_EQ(matcher.DoTemplateMatch(after, param), 1);
    EXPECT_TRUE(BitEqual(before.dX, after.dX));
    EXPECT_TRUE(BitEqual(before.dY, after.dY));
    EXPECT_TRUE(BitEqual(before.dScore, after.dScore));
    EXPECT_EQ(matcher.Engine()->GetBigReductions(), 1);
}

// One engine keeps its windows' template set-ups (and the template's NccScale)
// from search to search: each search of a sequence (the same search again,
// the other method, fewer levels, more levels, the template's pixels changed
// in place and set again, several matches) gives the matches and the scale a
// new engine gives, bit for bit.
TEST(FindMatches, TheSetUpsKeptForATemplateFollowItsChanges) {
    FollowScene scene = FollowScenes()[0];
    CRect small(0, 0, scene.templ.width, scene.templ.height), big(0, 0, scene.board.width, scene.board.height);
    struct Step {
        int level, count, method;
        bool newPixels;  // the template's pixels taken from elsewhere before this search
    };
    const Step steps[] = {{3, 1, 5, false}, {3, 1, 5, false}, {3, 1, 3, false},  {2, 1, 3, false},
                          {3, 1, 3, false}, {3, 1, 3, true},  {2, 10, 5, false}, {3, 10, 3, true}};
    MatcherProbe kept;
    kept.SetSmallImage(scene.templ.View(), small);
    kept.SetBigImage(scene.board.View(), big);
    int source = 0;
    for (std::size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
        const Step& step = steps[k];
        if (step.newPixels) {
            // Another part of the board: a template the last set-ups do not
            // fit; the second with its contrast stretched (another NccScale).
            const int sources[2][2] = {{150, 140}, {10, 10}};
            velto_test::Paste(scene.templ, 0, 0, scene.board, sources[source][0], sources[source][1], small.Width(),
                              small.Height());
            if (source == 1)
                for (int y = 0; y < small.Height(); ++y)
                    for (int x = 0; x < small.Width(); ++x)
                        scene.templ.at(x, y) =
                            static_cast<unsigned char>(std::min(255, std::max(0, 4 * scene.templ.at(x, y) - 384)));
            ++source;
            kept.SetSmallImage(scene.templ.View(), small);
        }
        const stVeltoFindParam param = FindParam(step.level, step.count, 0.3, 0.5, 1, step.method);
        std::vector<stVeltoMatchResult> got;
        const int n = kept.FindMatches(got, param);
        MatcherProbe fresh;
        int expectedN = 0;
        const std::vector<stVeltoMatchResult> expected =
            Find(fresh, scene.templ, small, scene.board, big, param, &expectedN);
        const std::string what = "step " + std::to_string(k);
        EXPECT_TRUE(BitEqual(kept.Engine()->GetNccScaleForTest(), fresh.Engine()->GetNccScaleForTest())) << what;
        ASSERT_GE(expectedN, 1) << what;
        ASSERT_EQ(n, expectedN) << what;
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(BitEqual(got[i].dX, expected[i].dX) && BitEqual(got[i].dY, expected[i].dY) &&
                        BitEqual(got[i].dScore, expected[i].dScore))
                << what << ", match " << i;
    }
}
