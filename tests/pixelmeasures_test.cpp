/*
 * Checks a CVeltoBuffer's fractional pixel reads, block differences, brightness measures and
 * in-place transforms. Expected values come from two sources: short hand-worked images built by
 * SmallImage, and formulas recomputed from the pixels that TestImage hands out through P, so the
 * view's own reads are not used to judge it. Results are truncated to whole grey levels and
 * compared exactly, so the reference functions must round at the same points as the methods they
 * mirror. Random cases use fixed seeds and print them on failure, and tight or padded blocks cover
 * accesses outside the image.
 */
#include <veltobuffer/inspectionbuffer.h>

#include "buffer_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using velto_test::TestImage;

namespace {

// Drops the fraction toward zero. For the non-negative positions and sums used here that equals
// rounding down, so T(254.745) is 254.
int T(double v) { return static_cast<int>(std::trunc(v)); }

// The block differences written out term by term, with P read straight from
// the test image's block.
int RefDiff32(const TestImage& im, int x, int y, double d) {
    // A block 3 wide and 2 high moved by d straddles four columns, weighted g, 1, 1 and f. With x
    // = 4 and d = 0.25, p is 4.25, so column 4 counts 0.75, columns 5 and 6 fully, and column 7
    // 0.25.
    const double p = x + d;
    const int i = T(p);
    const double f = p - i, g = 1 - f;
    int a = 0, s = 0;
    for (int r = y; r <= y + 1; ++r) {
        a += im.P(x, r) + im.P(x + 1, r) + im.P(x + 2, r);
        // Truncation happens once per row, after the four terms are added. Truncating each term or
        // the whole block instead can change the result by a grey level or more.
        s += T(((g * im.P(i, r) + im.P(i + 1, r)) + im.P(i + 2, r)) + f * im.P(i + 3, r));
    }
    return a - s;
}

// The two-column form: weights g, 1 and f over three columns, again truncated once per row.
int RefXDiff22(const TestImage& im, int x, int y, double d) {
    const double p = x + d;
    const int i = T(p);
    const double f = p - i, g = 1 - f;
    int a = 0, s = 0;
    for (int r = y; r <= y + 1; ++r) {
        a += im.P(x, r) + im.P(x + 1, r);
        s += T((g * im.P(i, r) + im.P(i + 1, r)) + f * im.P(i + 2, r));
    }
    return a - s;
}

int RefDiff23(const TestImage& im, int x, int y, double d) {
    const double p = y + d;
    const int i = T(p);
    const double f = p - i, g = 1 - f;
    int a = 0;
    for (int r = y; r <= y + 2; ++r) a += im.P(x, r) + im.P(x + 1, r);
    const int s = T(g * im.P(x, i) + g * im.P(x + 1, i)) + (im.P(x, i + 1) + im.P(x + 1, i + 1)) +
                  (im.P(x, i + 2) + im.P(x + 1, i + 2)) + T(f * im.P(x, i + 3) + f * im.P(x + 1, i + 3));
    return a - s;
}

int RefYDiff22(const TestImage& im, int x, int y, double d) {
    const double p = y + d;
    const int i = T(p);
    const double f = p - i, g = 1 - f;
    int a = 0;
    for (int r = y; r <= y + 1; ++r) a += im.P(x, r) + im.P(x + 1, r);
    // Here the pair is added as integers before weighting, unlike RefDiff23, which weights each
    // pixel. The two orders can differ in the last floating-point bit, and truncation can turn
    // that into a whole level.
    const int s = T(g * (im.P(x, i) + im.P(x + 1, i))) + (im.P(x, i + 1) + im.P(x + 1, i + 1)) +
                  T(f * (im.P(x, i + 2) + im.P(x + 1, i + 2)));
    return a - s;
}

// Rows given as lists, laid out with the row width rule.
struct SmallImage {
    std::vector<unsigned char> bytes;
    CVeltoBuffer view;
    // The list must hold at least w * h values, row by row without padding. Bytes added by the
    // width rule keep the fill 0xEE, so a routine that counts them gets a visibly different
    // result.
    SmallImage(int w, int h, std::vector<int> pixels)
        : bytes(static_cast<std::size_t>(CVeltoBuffer::ChangeDataWidth(w)) * h, 0xEE) {
        view = CVeltoBuffer(bytes.data(), w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) view.SetPixel(x, y, static_cast<unsigned char>(pixels[y * w + x]));
    }
    std::vector<int> Pixels() const {
        std::vector<int> out;
        for (int y = 0; y < view.GetHeight(); ++y)
            for (int x = 0; x < view.GetWidth(); ++x) out.push_back(view.GetPixel(x, y));
        return out;
    }
};

}  // namespace

// Whichever argument is a double selects the axis to interpolate, so 2.0 and 4.0 must stay
// floating literals. At 2.25 the read is 0.75 * 100 + 0.25 * 200 = 125; at 2.999 it is 254.745,
// truncated to 254.
TEST(SubPixelReads, InterpolateAndTruncate) {
    SmallImage row(5, 6, std::vector<int>(30, 0));
    row.view.SetPixel(2, 1, 100);
    row.view.SetPixel(3, 1, 200);
    EXPECT_EQ(row.view.GetPixel(2.25, 1), 125);
    EXPECT_EQ(row.view.GetPixel(2.0, 1), 100);
    row.view.SetPixel(2, 1, 0);
    row.view.SetPixel(3, 1, 255);
    EXPECT_EQ(row.view.GetPixel(2.999, 1), 254);

    row.view.SetPixel(4, 3, 10);
    row.view.SetPixel(4, 4, 11);
    EXPECT_EQ(row.view.GetPixel(4, 3.5), 10);  // 10.5 truncated
    EXPECT_EQ(row.view.GetPixel(4, 4.0), 11);
}

TEST(SubPixelReads, MatchTheFormulaOnRandomImages) {
    const std::uint32_t seed = 1234;
    TestImage im(37, 29, 48, 0, seed);
    std::mt19937 random(seed);
    // The upper limits keep the right or lower neighbour inside the 37 x 29 image: x below 36
    // gives ix + 1 of at most 36, and y below 28 gives iy + 1 of at most 28.
    std::uniform_real_distribution<double> fx(0.0, 36.0), fy(0.0, 28.0);
    for (int n = 0; n < 2000; ++n) {
        const double x = fx(random), y = fy(random);
        const int row = static_cast<int>(random() % 29), col = static_cast<int>(random() % 37);
        const int ix = T(x), iy = T(y);
        const double f = x - ix, g = y - iy;
        EXPECT_EQ(im.view.GetPixel(x, row), T((1 - f) * im.P(ix, row) + f * im.P(ix + 1, row)))
            << "seed " << seed << " x " << x << " row " << row;
        EXPECT_EQ(im.view.GetPixel(col, y), T((1 - g) * im.P(col, iy) + g * im.P(col, iy + 1)))
            << "seed " << seed << " col " << col << " y " << y;
    }
}

TEST(SubPixelReads, WholePositionsAtTheLastPixelReadNothingBeyond) {
    // A tight block: reading one pixel past the last one leaves the block.
    TestImage im = TestImage::Tight(8, 4, 7);
    // A whole position gives the next pixel weight 0, but it must not be read either: column 8 and
    // row 4 do not exist here.
    EXPECT_EQ(im.view.GetPixel(7.0, 3), im.P(7, 3));
    EXPECT_EQ(im.view.GetPixel(7, 3.0), im.P(7, 3));
}

TEST(BlockDifferences, WorkedExamples) {
    // Columns 0, 10, 20, ... in every row.
    std::vector<int> ramp;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) ramp.push_back(10 * x);
    SmallImage columns(8, 4, ramp);
    // Each row holds 0 + 10 = 10 before the move and 0.5 * 0 + 10 + 0.5 * 20 = 20 after it, so two
    // rows give 20 - 40 = -20.
    EXPECT_EQ(columns.view.GetXDiff22(0, 0, 0.5), -20);

    SmallImage flat(8, 8, std::vector<int>(64, 77));
    EXPECT_EQ(flat.view.GetDiff32(1, 1, 0.5), 0);
    EXPECT_EQ(flat.view.GetDiff23(1, 1, 0.5), 0);

    // Rows of constant values 0, 1, 2, 3, 4 from top to bottom.
    std::vector<int> rows;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x) rows.push_back(y);
    SmallImage stripes(4, 5, rows);
    // The block sums to 2 * (0 + 1 + 2) = 6 and the moved one to 2 * (1 + 2 + 3) = 12. For the
    // two-row block below it is 2 - 6 = -4.
    EXPECT_EQ(stripes.view.GetDiff23(0, 0, 1.0), -6);
    EXPECT_EQ(stripes.view.GetYDiff22(0, 0, 1.0), -4);
}

TEST(BlockDifferences, MatchTheFormulasOnRandomImagesAndShifts) {
    const std::uint32_t seed = 99;
    TestImage im(40, 40, 52, 0, seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> shift(-1.5, 1.5);
    for (int n = 0; n < 3000; ++n) {
        // Starts run from 2 to 34. With shifts from -1.5 to below 1.5 the moved position stays
        // between 0.5 and 35.5, so the furthest cell, i + 3, is at most 38 in a 40-pixel side.
        const int x = 2 + static_cast<int>(random() % 33), y = 2 + static_cast<int>(random() % 33);
        // A quarter of the shifts are whole numbers (f = 0), including 0.
        const double d = n % 4 == 0 ? static_cast<double>(static_cast<int>(random() % 3) - 1) : shift(random);
        const auto where = testing::Message() << "seed " << seed << " at " << x << "," << y << " d " << d;
        EXPECT_EQ(im.view.GetDiff32(x, y, d), RefDiff32(im, x, y, d)) << where;
        EXPECT_EQ(im.view.GetXDiff22(x, y, d), RefXDiff22(im, x, y, d)) << where;
        EXPECT_EQ(im.view.GetDiff23(x, y, d), RefDiff23(im, x, y, d)) << where;
        EXPECT_EQ(im.view.GetYDiff22(x, y, d), RefYDiff22(im, x, y, d)) << where;
        if (d == 0.0) {
            EXPECT_EQ(im.view.GetDiff32(x, y, d), 0) << where;
            EXPECT_EQ(im.view.GetYDiff22(x, y, d), 0) << where;
        }
    }
}

TEST(BlockDifferences, WholeShiftsToTheLastPixelReadNothingBeyond) {
    // Tight block: the weight-0 cell past the moved block lies outside it.
    TestImage im = TestImage::Tight(8, 6, 3);
    const int w = 8, h = 6;
    // A whole shift of 1 leaves the first column's pixels minus the new last column's.
    EXPECT_EQ(im.view.GetDiff32(w - 4, h - 2, 1.0),
              im.P(w - 4, h - 2) + im.P(w - 4, h - 1) - im.P(w - 1, h - 2) - im.P(w - 1, h - 1));
    EXPECT_EQ(im.view.GetXDiff22(w - 3, h - 2, 1.0),
              im.P(w - 3, h - 2) + im.P(w - 3, h - 1) - im.P(w - 1, h - 2) - im.P(w - 1, h - 1));
    // Rows 2 to 4 move to rows 3 to 5, the last one. The shared rows 3 and 4 cancel, leaving the
    // old top row minus the new bottom row; row 6 would carry weight 0.
    EXPECT_EQ(im.view.GetDiff23(w - 2, h - 4, 1.0),
              im.P(w - 2, h - 4) + im.P(w - 1, h - 4) - im.P(w - 2, h - 1) - im.P(w - 1, h - 1));
    EXPECT_EQ(im.view.GetYDiff22(w - 2, h - 3, 1.0),
              im.P(w - 2, h - 3) + im.P(w - 1, h - 3) - im.P(w - 2, h - 1) - im.P(w - 1, h - 1));
}

TEST(GetVar, LargestDifferenceInTheSquareEndingAtThePixel) {
    SmallImage im(8, 8, std::vector<int>(64, 255));  // outside the square: far off
    im.view.SetPixel(4, 4, 90);
    im.view.SetPixel(5, 4, 100);
    im.view.SetPixel(4, 5, 130);
    im.view.SetPixel(5, 5, 100);
    // The square's full spread is 130 - 90 = 40, so 30 is the largest distance from the 100 at (5,
    // 5). The third argument is a lower bound on the result, hence 50 in the next check.
    EXPECT_EQ(im.view.GetVar(5, 5, 0), 30);
    EXPECT_EQ(im.view.GetVar(5, 5, 50), 50);
}

TEST(GetMeanBright, SingleMeanOverOwnPixels) {
    SmallImage three(3, 1, {1, 2, 2});  // padding byte 0xEE is not counted
    EXPECT_FLOAT_EQ(three.view.GetMeanBright(), 1.6666666f);
    // With no pixels to average the mean is 0, even when a size is given without data.
    EXPECT_EQ(CVeltoBuffer().GetMeanBright(), 0.0f);
    EXPECT_EQ(CVeltoBuffer(nullptr, 5, 5).GetMeanBright(), 0.0f);
}

TEST(GetMeanBright, SumDoesNotOverflowOnLargeBrightImages) {
    // 9 000 000 pixels of 255: the sum passes 2^31.
    std::vector<unsigned char> bright(3000u * 3000u, 255);
    CVeltoBuffer view(bright.data(), 3000, 3000);
    EXPECT_EQ(view.GetMeanBright(), 255.0f);
}

TEST(AdjustBright, ScalesTheMidBandOnly) {
    SmallImage reference(10, 1, std::vector<int>(10, 100));
    // The factor is reference mean over own mean, 100 / 50 = 2. So 100 becomes 200 and 150 would
    // be 300 but stops at 255, while 30 and 220 lie outside the band and stay.
    SmallImage own(10, 1, {100, 150, 30, 220, 0, 0, 0, 0, 0, 0});  // mean 50
    own.view.AdjustBright(reference.view);
    EXPECT_EQ(own.Pixels(), (std::vector<int>{200, 255, 30, 220, 0, 0, 0, 0, 0, 0}));

    SmallImage darker(12, 1, std::vector<int>(12, 25));
    // Factor 25 / 50 = 0.5 pins the band's edges: 40 and 200 are scaled, 39 and 201 are not. The
    // 15s only bring the mean to 50.
    SmallImage band(12, 1, {40, 200, 39, 201, 15, 15, 15, 15, 15, 15, 15, 15});  // mean 50
    band.view.AdjustBright(darker.view);
    EXPECT_EQ(band.Pixels(), (std::vector<int>{20, 100, 39, 201, 15, 15, 15, 15, 15, 15, 15, 15}));

    TestImage wide(20, 6, 27, 1, 5);
    wide.view.AdjustBright(reference.view);
    EXPECT_EQ(wide.OutsideChanged(), 0);
    // Guards the check above it: a call that did nothing would also leave the outside bytes
    // unchanged.
    EXPECT_NE(wide.bytes, wide.original);
}

TEST(AdjustBright, LeavesPixelsAloneWithoutAUsableReferenceOrOwnMean) {
    SmallImage own(4, 1, {50, 100, 150, 200});
    own.view.AdjustBright(CVeltoBuffer());
    EXPECT_EQ(own.Pixels(), (std::vector<int>{50, 100, 150, 200}));

    // An own mean of 0 would be the divisor of the scale factor, so the image has to be left as it
    // is.
    SmallImage black(4, 1, {0, 0, 0, 0});
    black.view.AdjustBright(own.view);
    EXPECT_EQ(black.Pixels(), (std::vector<int>{0, 0, 0, 0}));
}

TEST(Transforms, WorkedExamples) {
    SmallImage a(3, 2, {1, 2, 3, 4, 5, 6});
    a.view.RotateImage();
    EXPECT_EQ(a.Pixels(), (std::vector<int>{6, 5, 4, 3, 2, 1}));

    // An odd pixel count leaves the centre pixel in place, as an odd row count does for the middle
    // row in the flip below.
    SmallImage b(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    b.view.RotateImage();
    EXPECT_EQ(b.Pixels(), (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1}));

    SmallImage c(2, 3, {1, 2, 3, 4, 5, 6});
    c.view.FlipUpDown();
    EXPECT_EQ(c.Pixels(), (std::vector<int>{5, 6, 3, 4, 1, 2}));

    SmallImage d(4, 1, {1, 2, 3, 4});
    d.view.FlipUpDown();
    EXPECT_EQ(d.Pixels(), (std::vector<int>{1, 2, 3, 4}));

    CVeltoBuffer sizeOnly(nullptr, 10, 10);  // not usable: nothing happens
    sizeOnly.RotateImage();
    sizeOnly.FlipUpDown();
}

TEST(Transforms, MoveEveryPixelAndTwiceIsTheIdentity) {
    const struct { int w, h; } sizes[] = {{1, 1}, {2, 2}, {3, 2}, {5, 3}, {8, 7}, {17, 9}, {16, 16}, {33, 4}, {40, 31}};
    for (const auto& s : sizes) {
        const std::uint32_t seed = static_cast<std::uint32_t>(s.w * 100 + s.h);
        for (int transform = 0; transform < 2; ++transform) {
            TestImage im(s.w, s.h, s.w + 11, 2, seed);
            const auto where = testing::Message() << s.w << "x" << s.h << (transform ? " flip" : " rotate");
            transform ? im.view.FlipUpDown() : im.view.RotateImage();
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    // Rotation is a half turn, so both coordinates are mirrored; the flip mirrors
                    // only y. In a 3 x 2 image, rotated pixel (0, 0) comes from (2, 1).
                    const int fromX = transform ? x : s.w - 1 - x;
                    const int fromY = s.h - 1 - y;
                    ASSERT_EQ(im.P(x, y), im.original[im.Index(fromX, fromY)]) << where << " at " << x << "," << y;
                }
            transform ? im.view.FlipUpDown() : im.view.RotateImage();
            EXPECT_EQ(im.bytes, im.original) << where;  // identity, padding included
        }
    }
}
