#include <veltobuffer/inspectionbuffer.h>

#include "buffer_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using velto_test::RefBilinear;
using velto_test::TestImage;

namespace {

// Expects dst to hold src's filled values: dst(i, j) = expected(i, j).
template <class Expected>
void ExpectFilled(const TestImage& dst, Expected expected, const testing::Message& where) {
    for (int j = 0; j < dst.height; ++j)
        for (int i = 0; i < dst.width; ++i)
            ASSERT_EQ(dst.P(i, j), expected(i, j)) << where << " pixel " << i << "," << j;
    EXPECT_EQ(dst.OutsideChanged(), 0) << where;
}

}  // namespace

TEST(CCopyBufferTest, Construction) {
    const CCopyBuffer none;
    EXPECT_EQ(none.IsValidBuffer(), 0);
    EXPECT_EQ(none.GetWidth(), 0);

    const CCopyBuffer sized(9, 2);
    EXPECT_EQ(sized.GetDataAddress(), nullptr);
    EXPECT_EQ(sized.GetDataWidth(), 12);

    unsigned char memory[24];
    const CCopyBuffer over(memory, 5, 3);
    EXPECT_EQ(over.GetDataWidth(), 8);
    EXPECT_EQ(over.GetDataAddress(), memory);

    TestImage wide(10, 4, 30, 0, 1);
    const CCopyBuffer onView(wide.view);
    EXPECT_EQ(onView.GetDataAddress(), wide.view.GetDataAddress());
    EXPECT_EQ(onView.GetDataWidth(), 30);  // taken over, not recomputed
    EXPECT_EQ(onView.GetWidth(), 10);
}

TEST(CCopyBufferTest, IntegerFillAndCentre) {
    TestImage src(10, 10, 16, 0, 11);
    TestImage dst(4, 2, 9, 1, 12);
    CCopyBuffer copy(dst.view);
    EXPECT_EQ(copy.FillBuffer(src.view, 3, 5), 1);
    ExpectFilled(
        dst, [&](int i, int j) { return src.P(3 + i, 5 + j); }, testing::Message() << "from (3, 5)");

    TestImage big(100, 100, 100, 0, 13);
    TestImage centre(5, 4, 7, 1, 14);
    CCopyBuffer around(centre.view);
    EXPECT_EQ(around.FillBufferCenter(big.view, 50, 40), 1);
    ExpectFilled(
        centre, [&](int i, int j) { return big.P(48 + i, 38 + j); }, testing::Message() << "centre");
    EXPECT_EQ(centre.P(2, 2), big.P(50, 40));
}

TEST(CCopyBufferTest, BilinearWorkedExamples) {
    TestImage src(10, 10, 12, 0, 21);
    TestImage dst(4, 3, 6, 0, 22);
    CCopyBuffer copy(dst.view);
    copy.FillBuffer(src.view, 2.0, 3.0);
    ExpectFilled(
        dst, [&](int i, int j) { return src.P(2 + i, 3 + j); }, testing::Message() << "whole");

    src.Set(2, 3, 100);
    src.Set(3, 3, 200);
    copy.FillBuffer(src.view, 2.5, 3.0);
    EXPECT_EQ(dst.P(0, 0), 150);

    src.Set(0, 0, 10);
    src.Set(1, 0, 13);
    copy.FillBuffer(src.view, 0.25, 0.0);
    EXPECT_EQ(dst.P(0, 0), 10);  // 10.75 truncated

    copy.FillBufferCenter(src.view, 4.5, 5.0);  // from (2.5, 4.0)
    ExpectFilled(
        dst, [&](int i, int j) { return RefBilinear(src, 2.5 + i, 4.0 + j); }, testing::Message() << "centre");
}

TEST(CCopyBufferTest, BilinearMatchesTheFormulaIncludingNegativePositions) {
    // The source is a view into a larger block: positions down to -4 read the
    // block's margin, as a view into a larger image allows.
    const std::uint32_t seed = 31;
    TestImage src(60, 50, 80, 4, seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> pos(-3.9, 40.0);
    for (int n = 0; n < 60; ++n) {
        const double x = n % 5 == 0 ? std::floor(pos(random)) : pos(random);
        const double y = n % 7 == 0 ? std::floor(pos(random)) : pos(random);
        TestImage dst(17, 9, 23, 1, seed + n);
        CCopyBuffer copy(dst.view);
        ASSERT_EQ(copy.FillBuffer(src.view, x, y), 1);
        ExpectFilled(
            dst, [&](int i, int j) { return RefBilinear(src, x + i, y + j); },
            testing::Message() << "seed " << seed << " at " << x << "," << y);
    }
}

TEST(CCopyBufferTest, WholePositionsReadNothingPastTheSource) {
    // A tight source: the weight-0 column and row beyond it lie outside the block.
    TestImage src = TestImage::Tight(12, 6, 41);
    TestImage dst(12, 6, 12, 0, 42);
    CCopyBuffer copy(dst.view);
    copy.FillBuffer(src.view, 0.0, 0.0);
    EXPECT_EQ(dst.bytes, src.bytes);
    TestImage half(11, 6, 12, 0, 43);
    CCopyBuffer halfCopy(half.view);
    halfCopy.FillBuffer(src.view, 0.5, 0.0);  // fy = 0: no row below is read
    ExpectFilled(
        half, [&](int i, int j) { return RefBilinear(src, 0.5 + i, j); }, testing::Message() << "half");
    halfCopy.FillBuffer(src.view, 1.0, 0.0);
    ExpectFilled(
        half, [&](int i, int j) { return src.P(1 + i, j); }, testing::Message() << "shifted");
}

TEST(CCopyBufferTest, FillsWithoutMemoryWriteNothing) {
    TestImage src(8, 8, 8, 0, 51);
    CCopyBuffer sizeOnly(4, 4);
    EXPECT_EQ(sizeOnly.FillBuffer(src.view, 0, 0), 0);
    EXPECT_EQ(sizeOnly.FillBuffer(src.view, 0.5, 0.5), 0);
    TestImage dst(4, 4, 4, 0, 52);
    CCopyBuffer copy(dst.view);
    EXPECT_EQ(copy.FillBuffer(CVeltoBuffer(), 0, 0), 0);
    EXPECT_EQ(dst.bytes, dst.original);
    CCopyBuffer empty(dst.bytes.data(), 0, 4);
    EXPECT_EQ(empty.FillBuffer(src.view, 0, 0), 1);  // nothing to fill
}

TEST(CopyBtoA, ClipsAgainstBothImages) {
    // Each case: destination 10 x 10, source 20 x 20; the expected copy is the
    // source block (sx, sy, sw x sh) landing on destination (dx, dy).
    const struct {
        int x, y;
        CRect rect;
        int result, sx, sy, sw, sh, dx, dy;
    } cases[] = {
        {-2, -3, CRect(0, 0, 5, 5), 1, 2, 3, 3, 2, 0, 0},
        {0, 0, CRect(-4, -4, 6, 6), 1, 0, 0, 6, 6, 4, 4},
        {1, 1, CRect(5, 5, 0, 0), 1, 0, 0, 5, 5, 1, 1},     // inverted: normalised
        {6, 7, CRect(0, 0, 8, 8), 1, 0, 0, 4, 3, 6, 7},     // cut at the destination
        {0, 0, CRect(15, 2, 25, 4), 1, 15, 2, 5, 2, 0, 0},  // cut at the source
        {3, 2, CRect(4, 5, 7, 9), 1, 4, 5, 3, 4, 3, 2},
        {0, 0, CRect(25, 0, 30, 5), 0, 0, 0, 0, 0, 0, 0},  // wholly right of the source
        {0, 0, CRect(0, 25, 5, 30), 1, 0, 0, 0, 0, 0, 0},  // wholly below: nothing
        {10, 0, CRect(0, 0, 5, 5), 1, 0, 0, 0, 0, 0, 0},   // x at the right edge
        {11, 0, CRect(0, 0, 5, 5), 0, 0, 0, 0, 0, 0, 0},   // one beyond
        {0, 10, CRect(0, 0, 5, 5), 1, 0, 0, 0, 0, 0, 0},   // y at the bottom edge
        {INT_MAX, 0, CRect(0, 0, 5, 5), 0, 0, 0, 0, 0, 0, 0},
        {INT_MIN, INT_MIN, CRect(0, 0, 5, 5), 0, 0, 0, 0, 0, 0, 0},
        {0, 0, CRect(INT_MIN, INT_MIN, 3, 3), 0, 0, 0, 0, 0, 0, 0},  // lands far right
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto where = testing::Message() << "case " << n++;
        TestImage src(20, 20, 24, 1, 61);
        TestImage dst(10, 10, 13, 1, 62);
        const CRect passed = c.rect;
        EXPECT_EQ(CVeltoBuffer::CopyBtoA(dst.view, c.x, c.y, src.view, passed), c.result) << where;
        EXPECT_EQ(passed, c.rect) << where;
        ExpectFilled(
            dst,
            [&](int i, int j) {
                const bool copied = i >= c.dx && i < c.dx + c.sw && j >= c.dy && j < c.dy + c.sh;
                return copied ? src.P(c.sx + i - c.dx, c.sy + j - c.dy)
                              : static_cast<int>(dst.original[dst.Index(i, j)]);
            },
            where);
        EXPECT_EQ(src.bytes, src.original) << where;
    }
}

TEST(CopyBtoA, RefusesImagesThatAreNotUsable) {
    TestImage src(8, 8, 8, 0, 71);
    TestImage dst(8, 8, 8, 0, 72);
    CVeltoBuffer none;
    const CRect all(0, 0, 8, 8);
    EXPECT_EQ(CVeltoBuffer::CopyBtoA(none, 0, 0, src.view, all), 0);
    EXPECT_EQ(CVeltoBuffer::CopyBtoA(dst.view, 0, 0, CVeltoBuffer(nullptr, 8, 8), all), 0);
    EXPECT_EQ(dst.bytes, dst.original);
    EXPECT_EQ(CVeltoBuffer::CopyBtoA(dst.view, 0, 0, src.view, all), 1);
    EXPECT_EQ(dst.bytes, src.bytes);
}

TEST(CopyBtoA, OverlappingMovesWithinOneImage) {
    // Each move copies rect (1, 1, 4, 3) of a 6 x 5 image onto the same image
    // at (x, y); the result must hold the rectangle as it was before.
    const struct { int x, y; } moves[] = {{1, 2}, {2, 2}, {2, 1}, {1, 0}, {0, 1}, {0, 0}, {3, 2}};
    const CRect rect(1, 1, 4, 3);
    for (const auto& m : moves) {
        TestImage im(6, 5, 9, 1, 81);
        ASSERT_EQ(CVeltoBuffer::CopyBtoA(im.view, m.x, m.y, im.view, rect), 1);
        ExpectFilled(
            im,
            [&](int i, int j) {
                const int sx = i - m.x + rect.left, sy = j - m.y + rect.top;
                const bool copied = sx >= rect.left && sx < rect.right && sy >= rect.top && sy < rect.bottom;
                return static_cast<int>(im.original[copied ? im.Index(sx, sy) : im.Index(i, j)]);
            },
            testing::Message() << "move to " << m.x << "," << m.y);
    }
}

TEST(CCopyBufferTest, BilinearJustBelowAWholePositionReadsNothingBeforeIt) {
    // x and y a hair below 0: the fraction rounds to 1, so the taps at
    // floor = -1 weigh 0 and must not be read (the sanitizer checks: the
    // source block starts at its pixel (0, 0)).
    const double below = std::nextafter(0.0, -1.0);
    TestImage src = TestImage::Tight(6, 3, 91);
    const struct { double x, y; } positions[] = {{below, 0.0}, {0.0, below}, {below, below}};
    for (const auto& p : positions) {
        TestImage dst(6, 3, 8, 0, 92);
        CCopyBuffer copy(dst.view);
        ASSERT_EQ(copy.FillBuffer(src.view, p.x, p.y), 1);
        ExpectFilled(
            dst, [&](int i, int j) { return src.P(i, j); }, testing::Message() << p.x << "," << p.y);
    }
}
