/*
 * Checks the two views that lay a new origin over another buffer's pixels: CShiftBuffer, which
 * keeps the source's size, and CCropBuffer, which takes the size of a clipped rectangle. TestImage
 * supplies the pixels and an untouched copy of its bytes, so a test can aim a view at it, read or
 * write through the view, and compare with the source position worked out by hand. The views point
 * into the source instead of copying it, so the image must outlive them. Later tests stack views
 * and run base-class operations through them.
 */
#include <veltobuffer/inspectionbuffer.h>

#include "buffer_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

using velto_test::RefBilinear;
using velto_test::TestImage;

TEST(CShiftBufferTest, GeometryAndInspectRect) {
    TestImage src(100, 80, 100, 0, 1);
    CShiftBuffer shift(src.view, 10, 5);
    EXPECT_EQ(shift.GetWidth(), 100);
    EXPECT_EQ(shift.GetHeight(), 80);
    EXPECT_EQ(shift.GetDataWidth(), 100);
    EXPECT_EQ(shift.GetDataAddress(), src.view.GetDataAddress(10, 5));
    EXPECT_EQ(shift.GetPixel(3, 2), src.P(13, 7));
    // The shifted view keeps its nominal 100 x 80, but only 90 x 75 pixels have a source behind
    // them. Taking off a one-pixel border on each side leaves 1..89 by 1..74. A request starting
    // at column 95 misses that area and comes back as all zeros.
    EXPECT_EQ(shift.GetAvailableInspectRect(CRect(0, 0, 100, 80)), CRect(1, 1, 89, 74));
    EXPECT_EQ(shift.GetAvailableInspectRect(CRect(95, 0, 100, 80)), CRect(0, 0, 0, 0));

    // IsValidPixel takes source coordinates, unlike GetPixel. The range is the offset plus the
    // nominal size, so columns 10 to 109 and rows 5 to 84 pass. The INT_MIN and INT_MAX cases
    // guard the subtraction of the offset: INT_MIN - 10 must not wrap round into the valid range.
    const struct {
        int x, y, valid;
    } cases[] = {{10, 5, 1}, {9, 5, 0}, {109, 84, 1}, {110, 5, 0}, {10, 85, 0}, {INT_MIN, 5, 0}, {INT_MAX, 5, 0}};
    for (const auto& c : cases) EXPECT_EQ(shift.IsValidPixel(c.x, c.y), c.valid) << c.x << "," << c.y;

    CShiftBuffer none(src.view, 0, 0);
    EXPECT_EQ(none.GetDataAddress(), src.view.GetDataAddress());
    EXPECT_EQ(none.GetAvailableInspectRect(CRect(0, 0, 100, 80)),
              src.view.GetAvailableInspectRect(CRect(0, 0, 100, 80)));

    const CShiftBuffer copy = shift;
    EXPECT_EQ(copy.GetX(), 10);
    EXPECT_EQ(copy.GetDataAddress(), shift.GetDataAddress());
    // Without source pixels the address must stay null; adding the offset to it would give a
    // pointer that passes a null check.
    EXPECT_EQ(CShiftBuffer(CVeltoBuffer(nullptr, 10, 10), 2, 2).GetDataAddress(), nullptr);
}

TEST(CCropBufferTest, GeometryAndPixelTests) {
    TestImage src(100, 100, 100, 0, 2);
    CCropBuffer crop(src.view, CRect(10, 20, 30, 25));
    EXPECT_EQ(crop.GetWidth(), 20);
    EXPECT_EQ(crop.GetHeight(), 5);
    EXPECT_EQ(crop.GetDataWidth(), 100);
    EXPECT_EQ(crop.GetX(), 10);
    EXPECT_EQ(crop.GetY(), 20);
    EXPECT_EQ(crop.GetPixel(0, 0), src.P(10, 20));
    EXPECT_EQ(crop.GetPixel(19, 4), src.P(29, 24));
    // Source coordinates again, with right and bottom exclusive: the crop spans columns 10 to 29
    // and rows 20 to 24. Position (0, 0) is therefore outside, although GetPixel(0, 0) names the
    // first pixel of the crop.
    const struct {
        int x, y, valid;
    } cases[] = {{10, 20, 1}, {0, 0, 0}, {29, 24, 1}, {30, 24, 0}, {29, 25, 0}, {INT_MIN, INT_MIN, 0}};
    for (const auto& c : cases) EXPECT_EQ(crop.IsValidPixel(c.x, c.y), c.valid) << c.x << "," << c.y;

    // The corner is clipped at zero only, so a rectangle starting at 150 still reports x as 150.
    // Once nothing is left in one direction both sizes become 0, as for the second row, whose
    // height alone would be 10. The last row needs clipping before the width is taken, because
    // INT_MAX - INT_MIN overflows an int.
    const struct {
        CRect rect;
        int x, y, width, height;
    } rects[] = {
        {CRect(90, 90, 120, 130), 90, 90, 10, 10},  // cut at the right and bottom edges
        {CRect(150, 0, 160, 10), 150, 0, 0, 0},     // wholly outside
        {CRect(-5, -3, 10, 10), 0, 0, 10, 10},      // negative corner clipped to the source
        {CRect(-20, -20, -10, -10), 0, 0, 0, 0},
        {CRect(30, 25, 10, 20), 30, 25, 0, 0},  // inverted
        {CRect(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 0, 0, 100, 100},
    };
    for (const auto& r : rects) {
        crop.DoCrop(src.view, r.rect);  // re-aims the existing view
        const auto where = testing::Message()
                           << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom;
        EXPECT_EQ(crop.GetX(), r.x) << where;
        EXPECT_EQ(crop.GetY(), r.y) << where;
        EXPECT_EQ(crop.GetWidth(), r.width) << where;
        EXPECT_EQ(crop.GetHeight(), r.height) << where;
        EXPECT_EQ(crop.IsValidBuffer(), r.width > 0 ? 1 : 0) << where;
        if (r.width > 0)
            EXPECT_EQ(crop.GetDataAddress(), src.view.GetDataAddress(r.x, r.y)) << where;
        else
            EXPECT_EQ(crop.GetDataAddress(), nullptr) << where;
    }

    const CCropBuffer none;
    EXPECT_EQ(none.IsValidBuffer(), 0);
    EXPECT_EQ(none.GetX(), 0);
    EXPECT_EQ(none.GetY(), 0);
}

TEST(OffsetViews, ShiftOfACropKeepsTheSourceRows) {
    TestImage src(100, 60, 100, 0, 3);
    const CCropBuffer crop(src.view, CRect(20, 10, 50, 40));
    // Offsets add up while the row step stays that of the innermost source: pixel (5, 6) of the
    // shift is column 20 + 4 + 5 = 29, row 10 + 3 + 6 = 19. Stepping by the crop's width of 30
    // instead of 100 would land in the wrong row.
    CShiftBuffer shift(crop, 4, 3);
    EXPECT_EQ(shift.GetWidth(), 30);
    EXPECT_EQ(shift.GetDataWidth(), 100);
    EXPECT_EQ(shift.GetDataAddress(0, 1) - shift.GetDataAddress(0, 0), 100);
    EXPECT_EQ(shift.GetPixel(5, 6), src.P(20 + 4 + 5, 10 + 3 + 6));
    const CCropBuffer inner(crop, CRect(2, 2, 40, 40));  // a crop of a crop, cut at its edges
    EXPECT_EQ(inner.GetWidth(), 28);
    EXPECT_EQ(inner.GetHeight(), 28);
    EXPECT_EQ(inner.GetPixel(0, 0), src.P(22, 12));
}

TEST(OffsetViews, SetValidPixelWritesOnlyTheViewsOwnPixels) {
    // Every candidate position around both views; the expected image is the
    // original with exactly the pixels of the view that have a source behind.
    for (int kind = 0; kind < 2; ++kind) {
        // Rows are 37 bytes apart for 30 pixels, so a write past the right edge lands in padding,
        // where the comparison of all bytes below still finds it.
        TestImage src(30, 20, 37, 3, 4);
        CShiftBuffer shift(src.view, 7, 4);
        CCropBuffer crop(src.view, CRect(5, 6, 40, 12));  // 25 x 6 after the cut
        // The cast gives both branches a common base type; the two view classes do not convert to
        // each other.
        CVeltoBuffer& view = kind == 0 ? static_cast<CVeltoBuffer&>(shift) : crop;
        const int ox = kind == 0 ? 7 : 5, oy = kind == 0 ? 4 : 6;
        // SetValidPixel counts from the view's own origin. The shift loses the columns and rows it
        // moved past, leaving 23 x 16, less than its nominal size.
        const int ownW = kind == 0 ? 30 - 7 : 25, ownH = kind == 0 ? 20 - 4 : 6;
        std::vector<unsigned char> expected = src.original;
        for (int y = -3; y < 30; ++y)
            for (int x = -3; x < 45; ++x) {
                const bool own = x >= 0 && x < ownW && y >= 0 && y < ownH;
                const unsigned char v = static_cast<unsigned char>(x * 7 + y);
                ASSERT_EQ(view.SetValidPixel(x, y, v), own ? 1 : 0) << kind << " at " << x << "," << y;
                if (own) expected[src.Index(ox + x, oy + y)] = v;
            }
        EXPECT_EQ(src.bytes, expected) << (kind == 0 ? "shift" : "crop");
    }
}

TEST(OffsetViews, BilinearFillAtNegativePositionsOnACrop) {
    TestImage src(80, 60, 90, 0, 8);
    const CCropBuffer crop(src.view, CRect(20, 15, 50, 40));
    // Negative positions read source pixels left of or above the crop, so each one must stay
    // inside the source: -10.125 gives column 9.875. The whole part has to be rounded down, not
    // towards zero: -3.25 is column -4 with a fraction of 0.75.
    const struct {
        double x, y;
    } positions[] = {{-0.5, 0.0}, {-0.5, -0.5}, {-3.25, -2.75}, {-1.0, -4.0}, {-10.125, 3.5}, {2.75, -0.001}};
    for (const auto& p : positions) {
        TestImage dst(13, 7, 19, 1, 9);
        CCopyBuffer copy(dst.view);
        copy.FillBuffer(crop, p.x, p.y);
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 13; ++i)
                ASSERT_EQ(dst.P(i, j), RefBilinear(src, 20 + p.x + i, 15 + p.y + j)) << p.x << "," << p.y;
        EXPECT_EQ(dst.OutsideChanged(), 0);
    }
    // Column -1 and column 0 of the crop mixed equally.
    TestImage one(1, 1, 4, 0, 10);
    CCopyBuffer pixel(one.view);
    pixel.FillBuffer(crop, -0.5, 0.0);
    EXPECT_EQ(one.P(0, 0), (src.P(19, 15) + src.P(20, 15)) / 2);
}

TEST(OffsetViews, WholeViewOperationsOnACropStayInside) {
    // Odd and even sizes take different paths through a swap: 7 x 5 has a middle pixel that a half
    // turn leaves in place, and 1 x 3 has a single column.
    const struct { int w, h; } sizes[] = {{7, 5}, {8, 6}, {1, 3}, {16, 9}};
    for (const auto& s : sizes) {
        TestImage src(40, 30, 44, 0, 11);
        CCropBuffer crop(src.view, CRect(3, 4, 3 + s.w, 4 + s.h));
        const auto where = testing::Message() << s.w << "x" << s.h;

        long long sum = 0;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) sum += src.P(3 + x, 4 + y);
        EXPECT_FLOAT_EQ(crop.GetMeanBright(), static_cast<float>(sum) / static_cast<float>(s.w * s.h)) << where;

        // A half turn brings the last pixel to the front. Turning twice and flipping twice must
        // each restore the image, so the source is compared with its original before MemSet
        // destroys the crop.
        crop.RotateImage();
        EXPECT_EQ(crop.GetPixel(0, 0), src.original[src.Index(3 + s.w - 1, 4 + s.h - 1)]) << where;
        crop.RotateImage();
        crop.FlipUpDown();
        EXPECT_EQ(crop.GetPixel(0, 0), src.original[src.Index(3, 4 + s.h - 1)]) << where;
        crop.FlipUpDown();
        EXPECT_EQ(src.bytes, src.original) << where;

        crop.MemSet(0);
        int zeros = 0, outsideChanged = 0;
        for (std::size_t i = 0; i < src.bytes.size(); ++i) {
            // The image starts at offset 0 with rows of 44 bytes, so the byte index splits
            // directly into column and row, padding included.
            const int x = static_cast<int>(i % 44), y = static_cast<int>(i / 44);
            const bool inCrop = x >= 3 && x < 3 + s.w && y >= 4 && y < 4 + s.h;
            if (inCrop)
                zeros += src.bytes[i] == 0;
            else
                outsideChanged += src.bytes[i] != src.original[i];
        }
        EXPECT_EQ(zeros, s.w * s.h) << where;
        EXPECT_EQ(outsideChanged, 0) << where;
    }
}
