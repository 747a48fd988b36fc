// CVeltoMath through its public face: the documented figures, the region
// forms against brute force, the lane wrap, the parallel kernels under any
// team size, and the extremum search to the last digit.
#include <veltobuffer/veltomath.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Checks CVeltoMath's sums, averages, absolute differences, correlation kernels and extremum
// searches against brute-force loops, closed-form figures and each other. Seeded random bytes
// supply the ordinary cases, viewed in place through CVeltoBuffer, so each backing vector must
// outlive its view and cover the padded rows. Buffers of constant or hand-placed 255s push 32-bit
// lanes to just below and just past 2^32, which pins the kernels that wrap as well as those that
// stay exact. The parallel tests change OpenMP settings of the calling thread, then put them back.
// Extremum positions are compared as exact doubles, with -1.0 standing for no interior extremum.
std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> pick(0, 255);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(pick(engine));
    return bytes;
}

// Brute-force sums over a rectangle's first 16 * floor(w / 16) columns.
__int64 RegionAbsDiff(const CVeltoBuffer& a, int x1, int y1, int w, int h, const CVeltoBuffer& b, int x2, int y2) {
    __int64 total = 0;
    // Integer division drops the partial block: w = 100 gives 96 columns and w = 15 gives none. A
    // zero or negative w or h leaves a loop bound that is not positive, so the total stays 0.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w / 16 * 16; ++c)
            total += std::abs(a.GetPixel(x1 + c, y1 + r) - b.GetPixel(x2 + c, y2 + r));
    return total;
}

// Covers the same columns as RegionAbsDiff but adds products. One product is at most 65025 and
// fits an int, while the total is 64-bit and does not wrap, so it can match the region kernel only
// while every lane stays below 2^32.
__int64 RegionProduct(const CVeltoBuffer& a, int x1, int y1, int w, int h, const CVeltoBuffer& b, int x2, int y2) {
    __int64 total = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w / 16 * 16; ++c) total += a.GetPixel(x1 + c, y1 + r) * b.GetPixel(x2 + c, y2 + r);
    return total;
}

}  // namespace

// ---------------------------------------------------------------- run sums

TEST(SumPixels, EmptyNegativeAndNullRunsGiveZero) {
    const unsigned char bytes[4] = {1, 2, 3, 4};
    const unsigned short words[4] = {1, 2, 3, 4};
    for (int n : {0, -1, -100}) {
        EXPECT_EQ(CVeltoMath::SumPixels_8u(bytes, n), 0);
        EXPECT_EQ(CVeltoMath::SumPixels_16u(words, n), 0);
    }
    // The count is positive here, so the null pointer alone has to produce the zero.
    EXPECT_EQ(CVeltoMath::SumPixels_8u(nullptr, 4), 0);
    EXPECT_EQ(CVeltoMath::SumPixels_16u(nullptr, 4), 0);
}

TEST(SumPixels, OneBlockAndOneTailSample) {
    std::vector<unsigned char> bytes(17);
    std::iota(bytes.begin(), bytes.end(), 200);  // 200 ... 216
    // The 17 consecutive values average to the middle one, 208. Sixteen fill one block and the
    // last, 216, is left for the tail.
    EXPECT_EQ(CVeltoMath::SumPixels_8u(bytes.data(), 17), 17 * 208);
    const std::vector<unsigned short> words = {32767, 1, 2, 3, 4, 5, 6, 7, 32767};
    // The large samples sit at both ends, one in the block of eight and one in the tail; 1 to 7
    // between them add 28.
    EXPECT_EQ(CVeltoMath::SumPixels_16u(words.data(), 9), 2 * 32767 + 28);
}

// ---------------------------------------------------------------- image sum and average

TEST(GetSum, SumsPixelsButNotRowPadding) {
    // An 18-pixel row occupies 20 bytes, so each row ends in two padding bytes. Counting them
    // would add 4 * 255 = 1020 to the expected 666.
    std::vector<unsigned char> memory(20 * 2, 255);  // padding stays 255
    CVeltoBuffer view(memory.data(), 18, 2);
    ASSERT_EQ(view.GetDataWidth(), 20);
    int value = 1;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 18; ++x) view.SetPixel(x, y, static_cast<unsigned char>(value++));
    EXPECT_EQ(CVeltoMath::GetSum(view), 36 * 37 / 2);
}

TEST(GetSum, WholeBlocksTailOnlyAndEmptyViews) {
    const auto bytes = RandomBytes(64 * 5, 3);
    // Widths below 16 have only a tail, 16 has only a block, and the others have both. Rows are
    // padded to a multiple of four, so the widest, 61, takes 64 bytes and exactly fills the buffer
    // at five rows.
    for (int width : {1, 15, 16, 17, 33, 61}) {
        CVeltoBuffer view(const_cast<unsigned char*>(bytes.data()), width, 5);
        __int64 expected = 0;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < width; ++x) expected += view.GetPixel(x, y);
        EXPECT_EQ(CVeltoMath::GetSum(view), expected) << "width " << width;
    }
    EXPECT_EQ(CVeltoMath::GetSum(CVeltoBuffer()), 0);
    EXPECT_EQ(CVeltoMath::GetSum(CVeltoBuffer(nullptr, 16, 4)), 0);
}

TEST(GetAverage, MeanOfThePixelsAndNaNWithoutPixels) {
    std::vector<unsigned char> memory(16, 7);
    EXPECT_EQ(CVeltoMath::GetAverage(CVeltoBuffer(memory.data(), 4, 4)), 7.0);
    memory[5] = 8;  // (15 * 7 + 8) / 16
    // 113 / 16 = 7.0625 has an exact binary form, so comparing with == is sound.
    EXPECT_EQ(CVeltoMath::GetAverage(CVeltoBuffer(memory.data(), 4, 4)), 113.0 / 16.0);
    // With no pixels there is no mean to give; callers have to test for NaN, not for zero.
    EXPECT_TRUE(std::isnan(CVeltoMath::GetAverage(CVeltoBuffer(memory.data(), 0, 4))));
    EXPECT_TRUE(std::isnan(CVeltoMath::GetAverage(CVeltoBuffer())));
}

// ---------------------------------------------------------------- absolute differences

TEST(GetAbsDiff, RunOfTwentyIsSymmetric) {
    // Twenty samples make one block of 16 and a tail of four, so both paths contribute. Different
    // seeds keep the two runs from being equal.
    const auto a = RandomBytes(20, 5), b = RandomBytes(20, 6);
    __int64 expected = 0;
    for (int i = 0; i < 20; ++i) expected += std::abs(a[i] - b[i]);
    auto* pa = const_cast<unsigned char*>(a.data());
    auto* pb = const_cast<unsigned char*>(b.data());
    EXPECT_EQ(CVeltoMath::GetAbsDiff(pa, pb, 20), expected);
    EXPECT_EQ(CVeltoMath::GetAbsDiff(pb, pa, 20), expected);
    EXPECT_EQ(CVeltoMath::GetAbsDiff(pa, pb, 0), 0);
    EXPECT_EQ(CVeltoMath::GetAbsDiff(pa, pb, -5), 0);
}

TEST(GetAbsDiff, RegionComparesWholeBlocksOfEachRowOnly) {
    // A width of 130 is stored as rows of 132 bytes, hence the buffer size from ChangeDataWidth.
    const int width = 130, height = 40;
    auto pixelsA = RandomBytes(std::size_t(CVeltoBuffer::ChangeDataWidth(width)) * height, 7);
    auto pixelsB = RandomBytes(std::size_t(CVeltoBuffer::ChangeDataWidth(width)) * height, 8);
    CVeltoBuffer a(pixelsA.data(), width, height), b(pixelsB.data(), width, height);
    // The rectangles cover equal and shifted origins, a width below one block (15), one column
    // over a block (17), an exact multiple (112), and empty or negative sizes. Each one must fit
    // inside both 130 x 40 views, because the brute-force loop reads pixels at exactly these
    // coordinates.
    const struct {
        int x1, y1, w, h, x2, y2;
    } cases[] = {{0, 0, 100, 10, 0, 0}, {3, 5, 100, 10, 17, 21}, {1, 1, 15, 10, 2, 2},
                 {9, 2, 16, 1, 0, 0},   {0, 0, 17, 3, 5, 5},     {2, 3, 112, 30, 1, 4},
                 {0, 0, 0, 5, 0, 0},    {0, 0, 32, 0, 0, 0},     {4, 4, -32, 4, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CVeltoMath::GetAbsDiff(a, c.x1, c.y1, c.w, c.h, b, c.x2, c.y2),
                  RegionAbsDiff(a, c.x1, c.y1, c.w, c.h, b, c.x2, c.y2))
            << c.x1 << "," << c.y1 << " " << c.w << "x" << c.h << " vs " << c.x2 << "," << c.y2;
    // A 100-wide rectangle compares 96 columns: changing column 96 changes nothing.
    const __int64 before = CVeltoMath::GetAbsDiff(a, 0, 0, 100, 10, b, 0, 0);
    // Flipping the top bit moves the pixel by exactly 128, so the sum would have to react if
    // column 96 were compared.
    a.SetPixel(96, 3, static_cast<unsigned char>(a.GetPixel(96, 3) ^ 0x80));
    EXPECT_EQ(CVeltoMath::GetAbsDiff(a, 0, 0, 100, 10, b, 0, 0), before);
    // Column 95 is the last one compared. Its difference from b becomes exactly 128, so the sum
    // moves as long as the seeded bytes did not already differ by 128 there; keep that in mind
    // when changing seeds.
    a.SetPixel(95, 3, static_cast<unsigned char>(b.GetPixel(95, 3) ^ 0x80));
    EXPECT_NE(CVeltoMath::GetAbsDiff(a, 0, 0, 100, 10, b, 0, 0), before);
}

TEST(GetAbsDiff, RectFormIsTheRegionForm) {
    auto pixelsA = RandomBytes(64 * 40, 9), pixelsB = RandomBytes(64 * 40, 10);
    CVeltoBuffer a(pixelsA.data(), 64, 40), b(pixelsB.data(), 64, 40);
    const __int64 region = CVeltoMath::GetAbsDiff(a, 10, 20, 32, 10, b, 5, 6);
    // CRect takes left, top, right and bottom, so 42 - 10 = 32 and 30 - 20 = 10 give the size used
    // in the region call.
    EXPECT_EQ(CVeltoMath::GetAbsDiff(a, CRect(10, 20, 42, 30), b, 5, 6), region);
    EXPECT_EQ(region, RegionAbsDiff(a, 10, 20, 32, 10, b, 5, 6));
    // Rules out a match in which all forms merely return zero.
    EXPECT_NE(region, 0);
}

TEST(GetAbsDiff, ViewsWithoutMemoryGiveZero) {
    auto pixels = RandomBytes(64 * 4, 11);
    CVeltoBuffer a(pixels.data(), 64, 4);
    // The view without memory is the second operand here and the first in the next check, so both
    // positions are covered.
    EXPECT_EQ(CVeltoMath::GetAbsDiff(a, 0, 0, 32, 2, CVeltoBuffer(), 0, 0), 0);
    EXPECT_EQ(CVeltoMath::Get_CCU8(CVeltoBuffer(), 0, 0, 32, 2, a, 0, 0), 0);
}

// ---------------------------------------------------------------- correlation kernels

TEST(CorrelationKernels, EveryRunKernelGivesZeroForEmptyRuns) {
    // Only the first element is 9 and the rest are zero. A kernel that read a sample despite an
    // empty count would return 81 rather than 0.
    const unsigned char bytes[32] = {9};
    const unsigned short words[16] = {9};
    for (int n : {0, -1}) {
        EXPECT_EQ(CVeltoMath::Get_CCU8_A(bytes, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU8_UA(bytes, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU8_A(bytes, bytes, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU8_AUA(bytes, bytes, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU8_UA(bytes, bytes, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU16_A(words, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU16_UA(words, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU16_A(words, words, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU16_AUA(words, words, n), 0);
        EXPECT_EQ(CVeltoMath::Get_CCU16_UA(words, words, n), 0);
        EXPECT_EQ(CVeltoMath::OMP_CCU8_A(bytes, n), 0);
        EXPECT_EQ(CVeltoMath::OMP_CCU8_UA(bytes, n), 0);
        EXPECT_EQ(CVeltoMath::OMP_CCU8_AUA(bytes, bytes, n), 0);
    }
}

// Block and tail boundaries: every kernel of a family agrees with the
// plain sum (the lane kernels within their limits).
TEST(CorrelationKernels, AllFormsAgreeAroundTheBlockBoundaries) {
    // The lengths fall just below, on and just above multiples of 8 and 16, the block sizes of the
    // 16-bit and 8-bit kernels. Even at 5001 samples the whole sum is at most 5001 * 65025, about
    // 325 million, so no lane can wrap and all forms must agree.
    for (int n : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1023, 5001}) {
        const auto a = RandomBytes(std::size_t(n), 100u + unsigned(n)),
                   b = RandomBytes(std::size_t(n), 200u + unsigned(n));
        __int64 squares = 0, dot = 0;
        for (int i = 0; i < n; ++i) {
            squares += a[i] * a[i];
            dot += a[i] * b[i];
        }
        // The overloads with one pointer sum squares; those with two pointers sum the products of
        // paired samples.
        EXPECT_EQ(CVeltoMath::Get_CCU8_A(a.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU8_UA(a.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::OMP_CCU8_A(a.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::OMP_CCU8_UA(a.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU8_A(a.data(), b.data(), n), dot) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU8_AUA(a.data(), b.data(), n), dot) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU8_UA(a.data(), b.data(), n), dot) << n;
        EXPECT_EQ(CVeltoMath::OMP_CCU8_AUA(a.data(), b.data(), n), dot) << n;

        // Widening the same bytes lets the 16-bit kernels be held to the sums already computed.
        const std::vector<unsigned short> wa(a.begin(), a.end()), wb(b.begin(), b.end());
        EXPECT_EQ(CVeltoMath::Get_CCU16_A(wa.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU16_UA(wa.data(), n), squares) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU16_A(wa.data(), wb.data(), n), dot) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU16_AUA(wa.data(), wb.data(), n), dot) << n;
        EXPECT_EQ(CVeltoMath::Get_CCU16_UA(wa.data(), wb.data(), n), dot) << n;
    }
}

TEST(CorrelationKernels, EightBitLaneWrapFigures) {
    std::vector<unsigned char> a(264208, 255), b(264208, 255);
    // 264207 samples are 16512 blocks and a tail of 15. Each block adds 4 * 65025 = 260100 to each
    // of four lanes, reaching 4294771200, still under 2^32 = 4294967296.
    EXPECT_EQ(CVeltoMath::Get_CCU8_UA(a.data(), b.data(), 264207), 17180060175);
    // The 16513th block takes each lane to 4295031300, which wraps to 64004; four lanes give
    // 256016. The kernels checked below return the full sum for the same input.
    EXPECT_EQ(CVeltoMath::Get_CCU8_UA(a.data(), b.data(), 264208), 256016);
    EXPECT_EQ(CVeltoMath::Get_CCU8_AUA(a.data(), b.data(), 264208), 17180125200);
    EXPECT_EQ(CVeltoMath::Get_CCU8_A(a.data(), b.data(), 264208), 17180125200);
    EXPECT_EQ(CVeltoMath::OMP_CCU8_AUA(a.data(), b.data(), 264208), 17180125200);
    EXPECT_EQ(CVeltoMath::Get_CCU8_A(a.data(), 264208), 17180125200);
    EXPECT_EQ(CVeltoMath::OMP_CCU8_A(a.data(), 264208), 17180125200);
}

// Which samples share a lane decides what wraps: with 255 only at samples
// 0, 1, 8 and 9 of every block, lane 0 alone collects 260100 per block and
// wraps after 16512 blocks while the other lanes stay zero.
TEST(CorrelationKernels, EightBitLaneWrapFollowsLaneMembership) {
    const int blocks = 16513;
    std::vector<unsigned char> run(std::size_t(blocks) * 16, 0);
    for (int blk = 0; blk < blocks; ++blk)
        for (int i : {0, 1, 8, 9}) run[std::size_t(blk) * 16 + i] = 255;
    // The one busy lane holds 16513 * 260100 modulo 2^32, which is 64004. If the four samples were
    // split over two lanes, each would reach only 2147515650 and nothing would wrap, so the figure
    // depends on the grouping.
    const __int64 wrapped = (__int64(blocks) * 260100) % (__int64(1) << 32);
    EXPECT_EQ(CVeltoMath::Get_CCU8_UA(run.data(), run.data(), blocks * 16), wrapped);
    EXPECT_EQ(CVeltoMath::Get_CCU8_AUA(run.data(), run.data(), blocks * 16), __int64(blocks) * 260100);
    // Rows of 16 pixels need no padding, so each row is one block of the run and the region kernel
    // must wrap to the same figure.
    CVeltoBuffer view(run.data(), 16, blocks);
    EXPECT_EQ(CVeltoMath::Get_CCU8(view, 0, 0, 16, blocks, view, 0, 0), wrapped);
}

TEST(CorrelationKernels, SixteenBitLimitsHold) {
    // Pixel values: exact up to n = 264207.
    std::vector<unsigned short> pixels(264207, 255);
    EXPECT_EQ(CVeltoMath::Get_CCU16_A(pixels.data(), 264207), 17180060175);
    EXPECT_EQ(CVeltoMath::Get_CCU16_AUA(pixels.data(), pixels.data(), 264207), 17180060175);
    // 32767: two blocks still fit a lane; 17515: seven blocks and a tail of seven.
    std::vector<unsigned short> high(63, 32767);
    // Two blocks put four squares in a lane: 4 * 1073676289 = 4294705156, just under 2^32. The
    // square itself fits an int, so widening after the multiplication is enough.
    EXPECT_EQ(CVeltoMath::Get_CCU16_UA(high.data(), 16), 16 * __int64(32767 * 32767));
    std::vector<unsigned short> mid(63, 17515);
    // Seven blocks put 14 squares of 306775225 in a lane, 4294853150 in all, again just under
    // 2^32. The remaining seven samples go through the tail.
    EXPECT_EQ(CVeltoMath::Get_CCU16_UA(mid.data(), mid.data(), 63), 63 * __int64(17515 * 17515));
}

TEST(CorrelationKernels, RegionKernelTakesWholeBlocksOfEachRow) {
    const int width = 83, height = 8;  // row width 84: rows start at changing alignments
    const std::size_t bytes = std::size_t(CVeltoBuffer::ChangeDataWidth(width)) * height;
    auto pixelsA = RandomBytes(bytes, 12), pixelsB = RandomBytes(bytes, 13);
    CVeltoBuffer a(pixelsA.data(), width, height), b(pixelsB.data(), width, height);
    // Shifted origins give the two operands different alignments. Width 17 must ignore its last
    // column, and width 15 has no whole block at all.
    const struct {
        int x1, y1, w, h, x2, y2;
    } cases[] = {{0, 0, 16, 1, 0, 0}, {3, 1, 32, 2, 7, 4},  {1, 2, 17, 2, 0, 0},
                 {0, 0, 15, 4, 0, 0}, {5, 0, 64, 8, 11, 0}, {0, 0, 0, 0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(CVeltoMath::Get_CCU8(a, c.x1, c.y1, c.w, c.h, b, c.x2, c.y2),
                  RegionProduct(a, c.x1, c.y1, c.w, c.h, b, c.x2, c.y2))
            << c.x1 << "," << c.y1 << " " << c.w << "x" << c.h << " vs " << c.x2 << "," << c.y2;
    // States the zero outright, so this case does not rest on the brute-force helper using the
    // same rounding.
    EXPECT_EQ(CVeltoMath::Get_CCU8(a, 0, 0, 15, 4, b, 0, 0), 0);
}

// The region kernel's lanes run on over every row, so a rectangle of more
// than 16512 blocks of 255 wraps, just as one long run does.
TEST(CorrelationKernels, RegionKernelLanesWrapOverAllRows) {
    // The width, 2064, is a multiple of four, so rows have no padding and the vector size matches
    // the view.
    const int width = 16 * 129, height = 129;  // 16641 blocks
    std::vector<unsigned char> pixels(std::size_t(width) * height, 255);
    CVeltoBuffer view(pixels.data(), width, height);
    const __int64 lane = (__int64(16641) * 260100) % (__int64(1) << 32);
    // All lanes receive the same data, so the result is four times one wrapped lane: 4328324100 -
    // 2^32 = 33356804. Restarting the lanes on each row would give the full sum instead.
    EXPECT_EQ(CVeltoMath::Get_CCU8(view, 0, 0, width, height, view, 0, 0), 4 * lane);
    // One row fewer leaves 129 * 128 = 16512 blocks, the largest count of all-255 blocks that does
    // not wrap.
    EXPECT_EQ(CVeltoMath::Get_CCU8(view, 0, 0, width, 128, view, 0, 0), __int64(16512) * 16 * 65025);
}

// The parallel kernels return the single-threaded result whatever team the
// runtime grants: one thread, or one per caller inside a parallel region.
TEST(ParallelKernels, SameResultForAnyTeamSize) {
    // The shift binds tighter than the OR, so n is 1048576 + 13: many blocks to share out and a
    // tail that must be counted exactly once.
    const int n = 1 << 20 | 13;
    const auto a = RandomBytes(std::size_t(n), 14), b = RandomBytes(std::size_t(n), 15);
    const __int64 squares = CVeltoMath::Get_CCU8_A(a.data(), n);
    const __int64 dot = CVeltoMath::Get_CCU8_AUA(a.data(), b.data(), n);

    EXPECT_EQ(CVeltoMath::OMP_CCU8_A(a.data(), n), squares);
    EXPECT_EQ(CVeltoMath::OMP_CCU8_AUA(a.data(), b.data(), n), dot);

    const int previous = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_EQ(CVeltoMath::OMP_CCU8_A(a.data(), n), squares);
    // Starting one byte later shifts the alignment, and n - 1 keeps the end inside the vector.
    EXPECT_EQ(CVeltoMath::OMP_CCU8_UA(a.data() + 1, n - 1), CVeltoMath::Get_CCU8_UA(a.data() + 1, n - 1));
    EXPECT_EQ(CVeltoMath::OMP_CCU8_AUA(a.data(), b.data(), n), dot);
    // The setting outlives the test, so it is restored for whatever runs later on this thread. A
    // failed EXPECT does not return, so this line is still reached.
    omp_set_num_threads(previous);

    // Inside an enclosing region: without nesting each call gets a team of
    // one, with nesting a team of its own.
    const int previousLevels = omp_get_max_active_levels();
    for (int levels : {1, 2}) {
        omp_set_max_active_levels(levels);
        const int callers = 3;
        // Sums of squares and products cannot be negative, so -1 exposes a caller that never
        // stored its result.
        std::vector<__int64> gotSquares(callers, -1), gotDot(callers, -1);
        int team = 0;
#pragma omp parallel num_threads(callers)
        {
            const int t = omp_get_thread_num();
            // The runtime may grant fewer than three threads. Only thread 0 records the size, and
            // each thread writes its own slots, so no two threads write the same element.
            if (t == 0) team = omp_get_num_threads();
            gotSquares[t] = CVeltoMath::OMP_CCU8_UA(a.data(), n);
            gotDot[t] = CVeltoMath::OMP_CCU8_AUA(a.data(), b.data(), n);
        }
        // Without this, a team of 0 would let the loop below pass with nothing checked. Slots past
        // the granted team still hold -1 and are not compared.
        ASSERT_GE(team, 1);
        for (int t = 0; t < team; ++t) {
            EXPECT_EQ(gotSquares[t], squares) << "caller " << t << ", active levels " << levels;
            EXPECT_EQ(gotDot[t], dot) << "caller " << t << ", active levels " << levels;
        }
    }
    omp_set_max_active_levels(previousLevels);
}

// ---------------------------------------------------------------- extremum search

TEST(SearchExtremum, MinimumFigures) {
    // With L and R the drops from the left and right neighbours to the first minimum at index i,
    // the figures follow i + (L - R) / (2 * max(L, R)). For {9, 3, 5}, L = 6 and R = 2 give 1 + 4
    // / 12 = 1.333. In {8, 2, 2, 2, 9} the first 2 counts, with R = 0, hence 1.5 and not the
    // plateau's middle. A first minimum at either end lacks a neighbour and gives -1.
    const struct {
        std::vector<__int64> values;
        double position;
    } cases[] = {{{5, 3, 5}, 1.0},
                 {{9, 3, 5}, 1.3333333333333333},
                 {{5, 3, 9}, 0.6666666666666666},
                 {{10, 6, 2, 4, 20}, 2.25},
                 {{5, 3, 3, 9}, 1.5},
                 {{8, 2, 2, 2, 9}, 1.5},
                 {{3, 5, 7}, -1.0},
                 {{7, 5, 3}, -1.0},
                 {{4, 1}, -1.0},
                 {{1, 4}, -1.0},
                 {{4}, -1.0},
                 {{3, 3, 3}, -1.0}};
    for (const auto& c : cases) {
        std::vector<__int64> values = c.values;
        // EXPECT_EQ compares doubles with ==, so rearranging the arithmetic in the search can fail
        // here through the last bit alone.
        EXPECT_EQ(CVeltoMath::SearchMinimum(values.data(), int(values.size())), c.position)
            << "profile of " << values.size() << " starting " << values[0];
    }
    __int64 one = 5;
    // A null pointer with a positive count, and a valid pointer with a zero or negative count, all
    // give the same answer as a profile without an interior minimum.
    EXPECT_EQ(CVeltoMath::SearchMinimum(nullptr, 5), -1.0);
    EXPECT_EQ(CVeltoMath::SearchMinimum(&one, 0), -1.0);
    EXPECT_EQ(CVeltoMath::SearchMinimum(&one, -3), -1.0);
}

// The mirror of the minimum rule, with L and R as the rises to the first maximum. {0, 8, 6, 1} has
// L = 8 and R = 2, so 1 + 6 / 16 = 1.375.
TEST(SearchExtremum, MaximumFigures) {
    const struct {
        std::vector<__int64> values;
        double position;
    } cases[] = {{{1, 4, 2}, 1.1666666666666667},
                 {{2, 4, 1}, 0.8333333333333333},
                 {{1, 4, 4, 0}, 1.5},
                 {{0, 8, 6, 1}, 1.375},
                 {{6, 8, 0, 1}, 0.625},
                 {{1, 2, 3}, -1.0},
                 {{4, 4, 4}, -1.0},
                 {{3, 2, 1}, -1.0},
                 {{1, 2}, -1.0}};
    for (const auto& c : cases) {
        std::vector<__int64> values = c.values;
        EXPECT_EQ(CVeltoMath::SearchMaximum(values.data(), int(values.size())), c.position)
            << "profile of " << values.size() << " starting " << values[0];
    }
    EXPECT_EQ(CVeltoMath::SearchMaximum(nullptr, 3), -1.0);
}

// Profiles that span more than the signed 64-bit range: the neighbour
// differences must not overflow.
TEST(SearchExtremum, FullRangeProfilesDoNotOverflow) {
    const __int64 lo = std::numeric_limits<__int64>::min(), hi = std::numeric_limits<__int64>::max();
    std::vector<__int64> valley = {hi, lo, hi};
    // Both differences are 2^64 - 1, which fits unsigned but not signed 64-bit; being equal, they
    // leave the position at 1.
    EXPECT_EQ(CVeltoMath::SearchMinimum(valley.data(), 3), 1.0);
    std::vector<__int64> slope = {0, lo, hi};
    // The left drop is 2^63 and the right one 2^64 - 1, about twice as large, so the position
    // moves a quarter step left. The peak below mirrors this to 1.25.
    EXPECT_EQ(CVeltoMath::SearchMinimum(slope.data(), 3), 0.75);
    std::vector<__int64> peak = {lo, hi, 0};
    EXPECT_EQ(CVeltoMath::SearchMaximum(peak.data(), 3), 1.25);
}
