// The matcher's private parts: work buffers, peak search, reciprocal square
// root and the four score passes against a brute-force double-precision
// matcher.
#include "match_test_support.h"
#include "matchimpl.h"

#include "fftcorrelate.h"
#include "kernels/dispatch.h"
#include "parallel.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <memory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using velto_test::Image;

namespace {

CByteBuff* ToBytes(CByteBuff& buffer, Image& image) {
    CRect all(0, 0, image.width, image.height);
    CVeltoBuffer view = image.View();
    if (!buffer.Create(image.width, image.height) || !buffer.CopyFrom(view, all)) return nullptr;
    return &buffer;
}

CUShortBuff* ToShorts(CUShortBuff& buffer, const Image& image) {
    if (!buffer.Create(image.width, image.height)) return nullptr;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) buffer.SetAt(x, y, image.at(x, y));
    return &buffer;
}

// Cuts a w x h template out of image at (x, y).
Image Cut(const Image& image, int x, int y, int w, int h) {
    Image out(w, h);
    velto_test::Paste(out, 0, 0, image, x, y, w, h);
    return out;
}

// Runs one pass of the given method and element size on (templ, image).
int RunPass(CMatchImpl& engine, bool coefficient, bool sixteen, Image& templ, Image& image, stVeltoMatchResult& result,
            double minScore = 0.0, int subPixel = 0) {
    if (sixteen) {
        CUShortBuff t, i;
        if (!ToShorts(t, templ) || !ToShorts(i, image)) return -1;
        return coefficient ? engine.SearchZncc16(t, i, result, minScore, subPixel)
                           : engine.SearchNcc16(t, i, result, minScore, subPixel);
    }
    CByteBuff t, i;
    if (!ToBytes(t, templ) || !ToBytes(i, image)) return -1;
    return coefficient ? engine.SearchZncc8(t, i, result, minScore, subPixel)
                       : engine.SearchNcc8(t, i, result, minScore, subPixel);
}

namespace kernels = velto::kernels;

std::vector<kernels::Path> AvailablePaths() {
    std::vector<kernels::Path> paths;
    for (kernels::Path p : {kernels::Path::kScalar, kernels::Path::kSse2, kernels::Path::kAvx2})
        if (kernels::PathAvailable(p)) paths.push_back(p);
    return paths;
}

// Forces a kernel path for the life of the object.
class ForcedPath {
public:
    explicit ForcedPath(kernels::Path path) { EXPECT_TRUE(kernels::ForcePath(path)); }
    ~ForcedPath() { kernels::ResetPath(); }
};

// Limits the process to `threads` threads (0: no limit) for the life of the
// object, as a caller does with oneTBB's global_control.
class ThreadLimit {
public:
    explicit ThreadLimit(int threads) {
        if (threads > 0)
            m_Control.reset(new oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism,
                                                            static_cast<std::size_t>(threads)));
    }

private:
    std::unique_ptr<oneapi::tbb::global_control> m_Control;
};

// Runs f inside a task arena of `threads` threads (0: the machine's), as a
// caller that keeps the library to some of its cores does.
template <class F>
void InArena(int threads, F f) {
    oneapi::tbb::task_arena arena(threads > 0 ? threads : oneapi::tbb::task_arena::automatic);
    arena.execute(f);
}

const char* PassName(bool coefficient, bool sixteen) {
    if (coefficient) return sixteen ? "SearchZncc16" : "SearchZncc8";
    return sixteen ? "SearchNcc16" : "SearchNcc8";
}

}  // namespace

// ------------------------------------------------------------- work buffers

template <class Buffer>
class WorkBufferTest : public ::testing::Test {};
typedef ::testing::Types<CByteBuff, CUShortBuff, CResultBufferInt64, CResultBufferFloat> WorkBuffers;
TYPED_TEST_SUITE(WorkBufferTest, WorkBuffers);

TYPED_TEST(WorkBufferTest, GrowsNeverShrinksAndRefusesEmptySizes) {
    TypeParam buffer;
    EXPECT_EQ(buffer.IsValid(), 0);
    EXPECT_EQ(buffer.Create(-3, 4), 0);
    EXPECT_EQ(buffer.IsValid(), 0);

    ASSERT_EQ(buffer.Create(8, 8), 1);
    EXPECT_EQ(buffer.GetCapacity(), 64);
    EXPECT_EQ(buffer.Create(0, 10), 0);
    EXPECT_EQ(buffer.GetWidth(), 8);
    EXPECT_EQ(buffer.GetHeight(), 8);
    EXPECT_EQ(buffer.GetCapacity(), 64);

    ASSERT_EQ(buffer.Create(4, 4), 1);
    EXPECT_EQ(buffer.GetWidth(), 4);
    EXPECT_EQ(buffer.GetHeight(), 4);
    EXPECT_EQ(buffer.GetCapacity(), 64);

    ASSERT_EQ(buffer.Create(9, 9), 1);
    EXPECT_EQ(buffer.GetCapacity(), 81);

    // A count beyond an int is refused, not wrapped.
    EXPECT_EQ(buffer.Create(65536, 65536), 0);
    EXPECT_EQ(buffer.GetCapacity(), 81);

    buffer.Release();
    EXPECT_EQ(buffer.IsValid(), 0);
    EXPECT_EQ(buffer.GetWidth(), 0);
    EXPECT_EQ(buffer.GetCapacity(), 0);
}

TEST(WorkBuffers, SmallerSizeKeepsBlockAndContentsAndBlocksAreAligned) {
    CByteBuff bytes;
    ASSERT_EQ(bytes.Create(8, 8), 1);
    for (int i = 0; i < 64; ++i) bytes.GetData()[i] = static_cast<unsigned char>(i + 1);
    unsigned char* block = bytes.GetData();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    EXPECT_EQ(bytes.Create(0, 10), 0);
    ASSERT_EQ(bytes.Create(4, 4), 1);
    EXPECT_EQ(bytes.GetData(), block);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes.GetData()[i], i + 1) << i;
    // Unpadded rows: element (x, y) at x + y * width.
    EXPECT_EQ(bytes.GetDataAddress(3, 2), block + 11);

    CUShortBuff shorts;
    ASSERT_EQ(shorts.Create(3, 5), 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(shorts.GetData()) % 16, 0u);
    shorts.SetAt(2, 4, 300);
    EXPECT_EQ(shorts.GetData()[14], 300);
}

TEST(WorkBuffers, CopyFromViewChecksTheRectangleAndClipsToTheBufferWidth) {
    Image image(10, 6);  // row width 12: padding must not be copied
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) image.at(x, y) = static_cast<unsigned char>(10 * y + x);
    CVeltoBuffer view = image.View();

    CByteBuff buffer;
    ASSERT_EQ(buffer.Create(4, 3), 1);
    std::memset(buffer.GetData(), 0xEE, 12);

    const struct {
        CRect rect;
        int ok;
    } cases[] = {
        {CRect(6, 3, 10, 6), 1},  // right edge on the image's width
        {CRect(7, 3, 11, 6), 0},  // one beyond
        {CRect(-1, 0, 3, 3), 0},  // left of the image
        {CRect(0, 4, 4, 7), 0},   // below it
        {CRect(0, 0, 4, 4), 0},   // taller than the buffer
    };
    for (const auto& c : cases) {
        CRect rect = c.rect;
        EXPECT_EQ(buffer.CopyFrom(view, rect), c.ok) << rect.left << "," << rect.top << "," << rect.right;
    }
    // Only the first case copied.
    EXPECT_EQ(*buffer.GetDataAddress(0, 0), 36);
    EXPECT_EQ(*buffer.GetDataAddress(3, 2), 59);

    // A rectangle wider than the buffer copies the buffer's width per row and
    // leaves the rest of the buffer alone.
    CRect wide(1, 0, 9, 2);
    ASSERT_EQ(buffer.CopyFrom(view, wide), 1);
    EXPECT_EQ(*buffer.GetDataAddress(3, 0), 4);
    EXPECT_EQ(*buffer.GetDataAddress(0, 1), 11);
    EXPECT_EQ(*buffer.GetDataAddress(3, 2), 59);

    CByteBuff empty;
    CRect one(0, 0, 1, 1);
    EXPECT_EQ(empty.CopyFrom(view, one), 0);
}

TEST(WorkBuffers, CopyFromBufferChecksTheSourceRectangle) {
    CUShortBuff source, target;
    ASSERT_EQ(source.Create(5, 4), 1);
    for (int i = 0; i < 20; ++i) source.GetData()[i] = static_cast<unsigned short>(1000 + i);
    ASSERT_EQ(target.Create(2, 2), 1);
    CRect inside(3, 2, 5, 4), outside(4, 2, 6, 4), above(0, -1, 2, 1);
    ASSERT_EQ(target.CopyFrom(source, inside), 1);
    EXPECT_EQ(target.GetData()[0], 1013);
    EXPECT_EQ(target.GetData()[3], 1019);
    EXPECT_EQ(target.CopyFrom(source, outside), 0);
    EXPECT_EQ(target.CopyFrom(source, above), 0);
    EXPECT_EQ(target.GetData()[0], 1013);
}

TEST(WorkBuffers, ReduceAveragesWholeBlocksRoundingHalfUp) {
    Image image(10, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) image.at(x, y) = static_cast<unsigned char>(x < 8 && y < 8 ? 4 * x + y : 255);
    CUShortBuff reduced;
    CRect all(0, 0, 10, 10);
    ASSERT_EQ(reduced.Reduce(image.View(), all, 4), 1);
    ASSERT_EQ(reduced.GetWidth(), 2);
    ASSERT_EQ(reduced.GetHeight(), 2);
    // Block means of 4x + y over x, y in 0..3 (+4 per block step): 7.5 -> 8.
    EXPECT_EQ(reduced.GetData()[0], 8);
    EXPECT_EQ(reduced.GetData()[1], 24);
    EXPECT_EQ(reduced.GetData()[2], 12);
    EXPECT_EQ(reduced.GetData()[3], 28);

    const struct {
        unsigned char a, b, c, d;
        unsigned short mean;
    } blocks[] = {{1, 2, 3, 4, 3}, {1, 1, 1, 2, 1}, {255, 255, 255, 255, 255}, {0, 0, 0, 1, 0}, {0, 1, 0, 1, 1}};
    for (const auto& k : blocks) {
        Image two(2, 2);
        two.at(0, 0) = k.a;
        two.at(1, 0) = k.b;
        two.at(0, 1) = k.c;
        two.at(1, 1) = k.d;
        CRect r(0, 0, 2, 2);
        ASSERT_EQ(reduced.Reduce(two.View(), r, 2), 1);
        EXPECT_EQ(reduced.GetData()[0], k.mean) << int(k.a) << " " << int(k.b) << " " << int(k.c) << " " << int(k.d);
    }

    // An offset rectangle in a padded image, the largest factor.
    Image big(40, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            big.at(x, y) = static_cast<unsigned char>(x >= 3 && x < 19 && y >= 2 && y < 18 ? 200 : 0);
    CRect offset(3, 2, 40, 20);
    ASSERT_EQ(reduced.Reduce(big.View(), offset, 16), 1);
    EXPECT_EQ(reduced.GetWidth(), 2);
    EXPECT_EQ(reduced.GetHeight(), 1);
    EXPECT_EQ(reduced.GetData()[0], 200);
    EXPECT_EQ(reduced.GetData()[1], 0);
}

TEST(WorkBuffers, ReduceRefusesWithoutTouchingTheBuffer) {
    Image image(12, 12);
    CUShortBuff reduced;
    CRect all(0, 0, 12, 12);
    ASSERT_EQ(reduced.Reduce(image.View(), all, 2), 1);
    reduced.GetData()[0] = 77;
    const struct {
        CRect rect;
        int factor;
    } refused[] = {
        {CRect(0, 0, 12, 12), 16},  // factor larger than the rectangle
        {CRect(0, 0, 12, 12), 0},
        {CRect(0, 0, 13, 12), 2},  // outside the image
        {CRect(-2, 0, 8, 8), 2},
    };
    for (const auto& c : refused) {
        CRect rect = c.rect;
        EXPECT_EQ(reduced.Reduce(image.View(), rect, c.factor), 0) << "factor " << c.factor;
        EXPECT_EQ(reduced.GetWidth(), 6);
        EXPECT_EQ(reduced.GetData()[0], 77);
    }
}

// The reduction against plain block means, for every factor, rectangles at
// odd offsets, rows wider than one step of its column sums, on every kernel
// path and on teams of one and of the default size.
TEST(WorkBuffers, ReduceEqualsPlainBlockMeansOnEveryPathAndTeam) {
    Image image = velto_test::RandomImage(4500, 70, 12);
    const struct {
        CRect rect;
        int factor;
    } cases[] = {{CRect(3, 1, 4500, 70), 2}, {CRect(0, 0, 4500, 64), 4}, {CRect(7, 5, 4403, 69), 16},
                 {CRect(1, 2, 4100, 50), 3}, {CRect(5, 0, 2110, 37), 5}, {CRect(0, 3, 4499, 70), 8},
                 {CRect(2, 2, 40, 30), 1},   {CRect(9, 9, 2057, 58), 7}};
    CUShortBuff reduced;
    for (kernels::Path path : AvailablePaths()) {
        ForcedPath forced(path);
        for (int threads : {1, 0}) {
            ThreadLimit limit(threads);
            for (const auto& c : cases) {
                CRect rect = c.rect;
                const int f = c.factor;
                ASSERT_EQ(reduced.Reduce(image.View(), rect, f), 1);
                ASSERT_EQ(reduced.GetWidth(), rect.Width() / f);
                ASSERT_EQ(reduced.GetHeight(), rect.Height() / f);
                for (int y = 0; y < reduced.GetHeight(); ++y)
                    for (int x = 0; x < reduced.GetWidth(); ++x) {
                        unsigned sum = 0;
                        for (int j = 0; j < f; ++j)
                            for (int i = 0; i < f; ++i) sum += image.at(rect.left + x * f + i, rect.top + y * f + j);
                        const int mean = static_cast<int>(static_cast<double>(sum / static_cast<float>(f * f)) + 0.5);
                        ASSERT_EQ(*reduced.GetDataAddress(x, y), mean)
                            << kernels::Kernels().name << ", " << threads << " threads, factor " << f << " at " << x
                            << "," << y;
                    }
            }
        }
    }
}

// A reduction large enough to share its rows out over a team gives what one
// thread gives.
TEST(WorkBuffers, ReduceOnATeamEqualsReduceOnOneThread) {
    Image image = velto_test::RandomImage(2304, 2050, 13);
    for (int factor : {2, 4, 16}) {
        CRect rect(1, 1, 2303, 2049);
        CUShortBuff one, team;
        {
            ThreadLimit limit(1);
            ASSERT_EQ(one.Reduce(image.View(), rect, factor), 1);
        }
        ASSERT_EQ(team.Reduce(image.View(), rect, factor), 1);
        ASSERT_EQ(team.GetWidth(), one.GetWidth());
        ASSERT_EQ(team.GetHeight(), one.GetHeight());
        EXPECT_EQ(std::memcmp(team.GetData(), one.GetData(), sizeof(unsigned short) * one.GetSize()), 0)
            << "factor " << factor;
    }
}

// --------------------------------------------------------------- peak search

namespace {

void Fill(CResultBufferFloat& surface, int w, int h, const std::vector<float>& rows) {
    ASSERT_EQ(surface.Create(w, h), 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) surface.SetAt(x, y, rows[y * w + x]);
}

}  // namespace

TEST(FindPeak, EquiangularFitAndItsSpecialCases) {
    const struct {
        const char* name;
        int w, h;
        std::vector<float> rows;
        double x, y;
    } cases[] = {
        {"higher left neighbour", 3, 1, {0.75f, 1.0f, 0.5f}, 0.75, 0.0},
        {"higher right neighbour", 3, 1, {0.5f, 1.0f, 0.75f}, 1.25, 0.0},
        {"equal neighbours", 3, 3, {0, 0.2f, 0, 0.2f, 1.0f, 0.2f, 0, 0.2f, 0}, 1.0, 1.0},
        // A later neighbour equal to the peak (an earlier one would be the peak).
        {"neighbour equal to the peak", 4, 3, {0, 0, 0, 0, 0.2f, 1.0f, 1.0f, 0.5f, 0, 0, 0, 0}, 1.5, 1.0},
        {"rows: higher lower neighbour", 1, 3, {0.5f, 1.0f, 0.75f}, 0.0, 1.25},
        {"peak in column 0", 3, 3, {0, 0, 0, 1.0f, 0.9f, 0, 0, 0.5f, 0}, 0.0, 1.0},
        {"peak in last column and last row", 3, 3, {0, 0, 0, 0, 0, 0.9f, 0, 0, 1.0f}, 2.0, 2.0},
        {"peak in row 0", 3, 3, {0, 1.0f, 0, 0, 0.9f, 0, 0, 0, 0}, 1.0, 0.0},
        {"one column wide", 1, 1, {0.5f}, 0.0, 0.0},
        {"all equal", 4, 4, std::vector<float>(16, 0.25f), 0.0, 0.0},
    };
    CResultBufferFloat surface;
    for (const auto& c : cases) {
        Fill(surface, c.w, c.h, c.rows);
        stVeltoMatchResult result;
        EXPECT_EQ(surface.FindPeak(result, -1.0, 1), 1) << c.name;
        EXPECT_DOUBLE_EQ(result.dX, c.x) << c.name;
        EXPECT_DOUBLE_EQ(result.dY, c.y) << c.name;
    }

    // Column fit between 0.9 and 0.1, row fit between 0.9 (up) and 0.4 (down):
    // shifts (R - L) / (2 (best - min)) in each direction around (1, 1).
    Fill(surface, 3, 3, {0, 0.9f, 0, 0.9f, 1.0f, 0.1f, 0, 0.4f, 0});
    stVeltoMatchResult result;
    ASSERT_EQ(surface.FindPeak(result, 0.0, 1), 1);
    EXPECT_NEAR(result.dX, 1.0 + (0.1 - 0.9) / (2 * (1.0 - 0.1)), 1e-6);
    EXPECT_NEAR(result.dY, 1.0 + (0.4 - 0.9) / (2 * (1.0 - 0.4)), 1e-6);
    EXPECT_FLOAT_EQ(static_cast<float>(result.dScore), 1.0f);
}

TEST(FindPeak, FirstMaximumInColumnOrderAndThreshold) {
    CResultBufferFloat surface;
    std::vector<float> rows(8 * 10, 0.1f);
    rows[7 * 8 + 3] = 0.8f;  // (3, 7)
    rows[1 * 8 + 5] = 0.8f;  // (5, 1)
    rows[0 * 8 + 6] = std::nanf("");
    Fill(surface, 8, 10, rows);
    stVeltoMatchResult result;
    EXPECT_EQ(surface.FindPeak(result, 0.8, 0), 1);
    EXPECT_EQ(result.dX, 3.0);
    EXPECT_EQ(result.dY, 7.0);
    EXPECT_FLOAT_EQ(static_cast<float>(result.dScore), 0.8f);

    // Below the minimum: filled anyway, returns 0; whole pixels without sub-pixel.
    std::vector<float> low(5 * 5, -0.5f);
    low[2 * 5 + 2] = -0.2f;
    low[2 * 5 + 3] = -0.3f;
    Fill(surface, 5, 5, low);
    EXPECT_EQ(surface.FindPeak(result, 0.0, 0), 0);
    EXPECT_EQ(result.dX, 2.0);
    EXPECT_EQ(result.dY, 2.0);
    EXPECT_FLOAT_EQ(static_cast<float>(result.dScore), -0.2f);
    EXPECT_EQ(surface.FindPeak(result, 0.0, 1), 0);
    EXPECT_GT(result.dX, 2.0);
}

// The search once started from the first entry, so a NaN there stayed the
// peak; the first entry that is a number takes its place, and ties still go
// to the first in column order. A surface of NaN only is never accepted.
TEST(FindPeak, NaNAsTheFirstEntryIsNeverTaken) {
    const float nan = std::nanf("");
    const struct {
        const char* name;
        std::vector<float> values;  // 3 wide x 2 high, row by row
        double x, y;
        float score;
    } cases[] = {
        {"NaN first, one maximum", {nan, 0.2f, 0.9f, 0.1f, 0.3f, 0.4f}, 2, 0, 0.9f},
        {"NaN first, the number after it is the peak", {nan, -0.5f, -0.7f, -0.1f, -0.6f, -0.8f}, 0, 1, -0.1f},
        {"NaN column first, equal maxima", {nan, 0.5f, 0.5f, nan, 0.5f, 0.2f}, 1, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CResultBufferFloat surface;
        Fill(surface, 3, 2, c.values);
        stVeltoMatchResult result;
        EXPECT_EQ(surface.FindPeak(result, -1.0, 0), 1);
        EXPECT_EQ(result.dX, c.x);
        EXPECT_EQ(result.dY, c.y);
        EXPECT_FLOAT_EQ(static_cast<float>(result.dScore), c.score);
    }
    CResultBufferFloat surface;
    Fill(surface, 2, 2, {nan, nan, nan, nan});
    stVeltoMatchResult result;
    EXPECT_EQ(surface.FindPeak(result, -1.0, 0), 0);
}

// ------------------------------------------------------------ InvSqrt

TEST(InvSqrt, ExactValuesAndDoublePrecisionOverTheRange) {
    EXPECT_EQ(CMatchImpl::InvSqrt(4.0), 0.5);
    EXPECT_DOUBLE_EQ(CMatchImpl::InvSqrt(1.1920928955078125e-07), 2896.3093757400984);
    for (double v = 1e-7; v < 1e13; v *= 3.7) {
        const double expected = 1.0 / std::sqrt(v);
        EXPECT_NEAR(CMatchImpl::InvSqrt(v), expected, expected * 1e-15) << v;
    }
}

// ------------------------------------------------------------ score passes

TEST(ScorePasses, EverySurfaceEntryMatchesTheBruteForceScore) {
    // Random sizes (tails of every kernel length included), both element
    // types and both methods, on textured and on uniform random images.
    std::mt19937 rng(20261222);
    CMatchImpl engine;
    for (int trial = 0; trial < 12; ++trial) {
        const int tw = 2 + static_cast<int>(rng() % 19), th = 1 + static_cast<int>(rng() % 13);
        const int iw = tw + 1 + static_cast<int>(rng() % 30), ih = th + 1 + static_cast<int>(rng() % 25);
        const unsigned seed = rng();
        Image image = trial % 2 ? velto_test::RandomImage(iw, ih, seed) : velto_test::TexturedImage(iw, ih, seed);
        // Mostly a template unrelated to the image, so that every entry tests
        // the arithmetic; every third one cut from the image.
        Image templ = velto_test::RandomImage(tw, th, seed + 1);
        if (trial % 3 == 0)
            templ = Cut(image, static_cast<int>(rng() % (iw - tw)), static_cast<int>(rng() % (ih - th)), tw, th);
        for (int method = 0; method < 4; ++method) {
            const bool coefficient = method & 1, sixteen = method & 2;
            const std::string what = std::string(PassName(coefficient, sixteen)) + " T " + std::to_string(tw) + "x" +
                                     std::to_string(th) + " I " + std::to_string(iw) + "x" + std::to_string(ih) +
                                     " seed " + std::to_string(seed);
            stVeltoMatchResult result;
            ASSERT_GE(RunPass(engine, coefficient, sixteen, templ, image, result, -2.0), 0) << what;
            const CResultBufferFloat& surface = engine.GetScore();
            ASSERT_EQ(surface.GetWidth(), iw - tw + 1) << what;
            ASSERT_EQ(surface.GetHeight(), ih - th + 1) << what;
            for (int x = 0; x < surface.GetWidth(); ++x)
                for (int y = 0; y < surface.GetHeight(); ++y)
                    ASSERT_NEAR(surface.GetAt(x, y), velto_test::ReferenceScore(templ, image, x, y, coefficient), 1e-4)
                        << what << " at " << x << "," << y;
            // The reported peak is the brute-force argmax, up to near ties.
            const velto_test::ReferencePeak best = velto_test::ReferenceArgmax(templ, image, coefficient);
            const double found = velto_test::ReferenceScore(templ, image, static_cast<int>(result.dX),
                                                            static_cast<int>(result.dY), coefficient);
            EXPECT_NEAR(found, best.score, 1e-6) << what << " reference peak " << best.x << "," << best.y;
            EXPECT_NEAR(result.dScore, best.score, 1e-4) << what;
        }
    }
}

TEST(ScorePasses, SizesThatDoNotFitReturnZeroAndLeaveTheResult) {
    CMatchImpl engine;
    Image image = velto_test::RandomImage(3, 3, 1);
    Image templ = velto_test::RandomImage(2, 2, 2);
    for (int method = 0; method < 4; ++method) {
        const bool coefficient = method & 1, sixteen = method & 2;
        stVeltoMatchResult result;
        RunPass(engine, coefficient, sixteen, templ, image, result, -2.0);
        EXPECT_EQ(engine.GetScore().GetWidth(), 2) << PassName(coefficient, sixteen);
        EXPECT_EQ(engine.GetScore().GetHeight(), 2) << PassName(coefficient, sixteen);

        const struct { int tw, th, iw, ih; } refused[] = {{3, 2, 3, 3}, {2, 3, 3, 3}, {4, 1, 3, 3}};
        for (const auto& c : refused) {
            Image t = velto_test::RandomImage(c.tw, c.th, 3), i = velto_test::RandomImage(c.iw, c.ih, 4);
            stVeltoMatchResult untouched;
            untouched.dX = 7.0;
            untouched.dY = 8.0;
            untouched.dScore = 9.0;
            EXPECT_EQ(RunPass(engine, coefficient, sixteen, t, i, untouched, -2.0), 0)
                << PassName(coefficient, sixteen);
            EXPECT_EQ(untouched.dX, 7.0);
            EXPECT_EQ(untouched.dY, 8.0);
            EXPECT_EQ(untouched.dScore, 9.0);
        }
    }
    // A 16-bit template beyond the exact range of the 16-bit kernels is
    // refused; the 8-bit passes take it.
    {
        Image big = velto_test::RandomImage(516, 516, 6);
        Image huge = Cut(big, 1, 1, 514, 514);  // 264196 elements: still exact
        stVeltoMatchResult result;
        for (bool coefficient : {false, true}) {
            EXPECT_EQ(RunPass(engine, coefficient, true, huge, big, result, -2.0), 1);
            EXPECT_EQ(result.dX, 1.0);
            EXPECT_EQ(result.dY, 1.0);
        }
        Image wider = velto_test::RandomImage(520, 516, 7);
        Image over = Cut(wider, 2, 1, 515, 514);  // 264710 elements
        for (bool coefficient : {false, true}) {
            stVeltoMatchResult untouched;
            untouched.dX = 7.0;
            EXPECT_EQ(RunPass(engine, coefficient, true, over, wider, untouched, -2.0), 0);
            EXPECT_EQ(untouched.dX, 7.0);
            EXPECT_EQ(RunPass(engine, coefficient, false, over, wider, result, -2.0), 1);
            EXPECT_EQ(result.dX, 2.0);
            EXPECT_EQ(result.dY, 1.0);
        }
    }
    // An empty buffer is refused too.
    CByteBuff empty, some;
    Image i = velto_test::RandomImage(8, 8, 5);
    ToBytes(some, i);
    stVeltoMatchResult result;
    EXPECT_EQ(engine.SearchNcc8(empty, some, result, -2.0, 0), 0);
    EXPECT_EQ(engine.SearchZncc8(some, empty, result, -2.0, 0), 0);
}

TEST(ScorePasses, ScoresOfRelatedWindows) {
    // Four windows side by side in one image: the template itself, 2 T,
    // 2 T + 7 and 255 - T (template values 1 ... 120 keep all in range).
    const int tw = 7, th = 5;
    Image templ = velto_test::RandomImage(tw, th, 11);
    for (unsigned char& p : templ.pixels) p = static_cast<unsigned char>(1 + p % 120);
    Image image(4 * (tw + 3), th + 2);
    for (int k = 0; k < 4; ++k)
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c) {
                const int t = templ.at(c, r);
                const int values[] = {t, 2 * t, 2 * t + 7, 255 - t};
                image.at(k * (tw + 3) + c, r + 1) = static_cast<unsigned char>(values[k]);
            }
    CMatchImpl engine;
    stVeltoMatchResult result;
    for (int sixteen = 0; sixteen < 2; ++sixteen) {
        ASSERT_EQ(RunPass(engine, false, sixteen, templ, image, result), 1);
        const CResultBufferFloat& ncc = engine.GetScore();
        EXPECT_EQ(ncc.GetAt(0, 1), 1.0f);  // exactly 1 in single precision
        EXPECT_NEAR(ncc.GetAt(tw + 3, 1), 1.0, 1e-6);
        EXPECT_LT(ncc.GetAt(2 * (tw + 3), 1), ncc.GetAt(tw + 3, 1) - 1e-4);

        RunPass(engine, true, sixteen, templ, image, result, -2.0);
        const CResultBufferFloat& zncc = engine.GetScore();
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(zncc.GetAt(k * (tw + 3), 1), 1.0, 1e-6) << k;
        EXPECT_NEAR(zncc.GetAt(3 * (tw + 3), 1), -1.0, 1e-6);
    }
}

TEST(ScorePasses, FlatTemplatesAndWindowsGiveFiniteScores) {
    CMatchImpl engine;
    Image image = velto_test::TexturedImage(40, 30, 21);
    for (int y = 10; y < 22; ++y)
        for (int x = 5; x < 25; ++x) image.at(x, y) = 90;  // a flat patch
    for (int x = 0; x < 40; ++x) image.at(x, 0) = 0;       // a black row
    Image black(8, 6), gray(8, 6);
    for (unsigned char& p : gray.pixels) p = 90;
    Image textured = Cut(velto_test::TexturedImage(40, 30, 22), 3, 3, 8, 6);
    Image* templates[] = {&black, &gray, &textured};
    for (Image* templ : templates)
        for (int method = 0; method < 4; ++method) {
            const bool coefficient = method & 1, sixteen = method & 2;
            stVeltoMatchResult result;
            ASSERT_GE(RunPass(engine, coefficient, sixteen, *templ, image, result, -2.0), 0);
            const CResultBufferFloat& surface = engine.GetScore();
            for (int x = 0; x < surface.GetWidth(); ++x)
                for (int y = 0; y < surface.GetHeight(); ++y) {
                    const float s = surface.GetAt(x, y);
                    ASSERT_TRUE(std::isfinite(s)) << PassName(coefficient, sixteen) << " at " << x << "," << y;
                    // A flat template or window has no correlation coefficient.
                    if (coefficient && (templ != &textured || (x >= 5 && x + 8 <= 25 && y >= 10 && y + 6 <= 22))) {
                        EXPECT_NEAR(s, 0.0, 1e-3) << PassName(coefficient, sixteen) << " at " << x << "," << y;
                    }
                }
            EXPECT_TRUE(std::isfinite(result.dScore));
        }
}

TEST(ScorePasses, SixteenAndEightBitPassesGiveTheSameSurface) {
    CMatchImpl engine;
    Image image = velto_test::TexturedImage(53, 41, 31);
    Image templ = Cut(image, 17, 9, 13, 11);
    for (int coefficient = 0; coefficient < 2; ++coefficient) {
        stVeltoMatchResult a, b;
        RunPass(engine, coefficient, false, templ, image, a, -2.0, 1);
        std::vector<float> eight;
        for (int y = 0; y < engine.GetScore().GetHeight(); ++y)
            for (int x = 0; x < engine.GetScore().GetWidth(); ++x) eight.push_back(engine.GetScore().GetAt(x, y));
        RunPass(engine, coefficient, true, templ, image, b, -2.0, 1);
        std::vector<float> sixteen;
        for (int y = 0; y < engine.GetScore().GetHeight(); ++y)
            for (int x = 0; x < engine.GetScore().GetWidth(); ++x) sixteen.push_back(engine.GetScore().GetAt(x, y));
        EXPECT_EQ(eight, sixteen);
        EXPECT_EQ(a.dX, b.dX);
        EXPECT_EQ(a.dY, b.dY);
        EXPECT_NEAR(a.dX, 17.0, 0.5);
        EXPECT_NEAR(a.dY, 9.0, 0.5);
    }
}

TEST(ScorePasses, CorrelationCoefficientOfTemplatesBeyondOneExactPixelSum) {
    // A bright template of 34.8 million pixels: one pixel-sum kernel call is
    // exact only up to 33686031 bytes, so its sum must be built in pieces or
    // every coefficient comes out wrong.
    const int tw = 6000, th = 5800;
    CByteBuff image, templ;
    ASSERT_EQ(image.Create(tw + 1, th + 1), 1);
    for (int y = 0; y <= th; ++y) {
        unsigned char* row = image.GetDataAddress(0, y);
        for (int x = 0; x <= tw; ++x) {
            std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 2246822519u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            row[x] = (h & 31) == 0 ? static_cast<unsigned char>(h >> 8) : 255;
        }
    }
    CRect cut(1, 1, tw + 1, th + 1);
    ASSERT_EQ(templ.Create(tw, th), 1);
    ASSERT_EQ(templ.CopyFrom(image, cut), 1);
    CMatchImpl engine;
    stVeltoMatchResult result;
    ASSERT_EQ(engine.SearchZncc8(templ, image, result, -2.0, 0), 1);
    EXPECT_EQ(result.dX, 1.0);
    EXPECT_EQ(result.dY, 1.0);
    EXPECT_NEAR(result.dScore, 1.0, 1e-5);
    EXPECT_LT(engine.GetScore().GetAt(0, 0), 0.5f);
}

// ------------------------------------------------------------ tile engine

namespace {

// The serial reference of every pass: each placement's dot product, window
// sum and sum of squares by plain exact loops, and the passes' score
// expressions on them. The tile engine must give this surface bit for bit.
std::vector<float> ReferenceSurface(const Image& templ, const Image& image, bool coefficient) {
    const int tw = templ.width, th = templ.height, n = tw * th;
    const int nX = image.width - tw + 1, nY = image.height - th + 1;
    const double eps = 1.1920928955078125e-07, delta = 2.220446049250313e-16;
    __int64 ts = 0, tq = 0;
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) {
            ts += templ.at(c, r);
            tq += templ.at(c, r) * templ.at(c, r);
        }
    const double invN = 1.0 / (n + delta);
    const double templateSum = static_cast<double>(ts), templateSquares = static_cast<double>(tq);
    const double kT = coefficient
                          ? CMatchImpl::InvSqrt(std::fabs(templateSquares - templateSum * templateSum * invN) + eps)
                          : CMatchImpl::InvSqrt(std::fabs(templateSquares) + eps);
    std::vector<float> surface(static_cast<std::size_t>(nX) * nY);
    for (int y = 0; y < nY; ++y)
        for (int x = 0; x < nX; ++x) {
            __int64 dot = 0, s = 0, q = 0;
            for (int r = 0; r < th; ++r)
                for (int c = 0; c < tw; ++c) {
                    const int v = image.at(x + c, y + r);
                    dot += templ.at(c, r) * v;
                    s += v;
                    q += v * v;
                }
            double score;
            if (coefficient) {
                const double mean = invN * static_cast<double>(s);
                const double numerator = static_cast<double>(dot) - mean * templateSum;
                const double variance = static_cast<double>(q) - mean * static_cast<double>(s);
                score = (numerator * kT) * CMatchImpl::InvSqrt(std::fabs(variance) + eps);
            } else {
                score = (static_cast<double>(dot) * kT) * CMatchImpl::InvSqrt(std::fabs(static_cast<double>(q)) + eps);
            }
            surface[static_cast<std::size_t>(y) * nX + x] = static_cast<float>(score);
        }
    return surface;
}

std::vector<float> SurfaceOf(const CMatchImpl& engine) {
    const CResultBufferFloat& s = engine.GetScore();
    std::vector<float> out;
    for (int y = 0; y < s.GetHeight(); ++y)
        for (int x = 0; x < s.GetWidth(); ++x) out.push_back(s.GetAt(x, y));
    return out;
}

// Index of the first entry whose bits differ, or -1.
long FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return static_cast<long>(i);
    return -1;
}

}  // namespace

// Odd sizes, tiles of one placement, tiles that leave one-placement columns
// and rows at the edges, templates one element narrower or shorter than the
// image, on every kernel path, on a team for every pass: each pass's surface
// equals the serial reference bit for bit, and its peak is the one the scan
// of the whole surface finds.
TEST(TileEngine, EveryPassEqualsTheSerialReferenceBitForBit) {
    const struct {
        int tw, th, iw, ih, tileW, tileH;
    } cases[] = {
        {5, 3, 23, 17, 0, 0},    // tiles chosen by the engine
        {5, 3, 23, 17, 1, 1},    // one placement per tile
        {7, 4, 27, 21, 6, 5},    // 21 x 18 placements: one-wide last column and row of tiles
        {31, 2, 32, 9, 0, 0},    // as wide as an image can take: two columns of placements
        {3, 12, 19, 13, 4, 1},   // as high: two rows of placements
        {17, 9, 61, 40, 16, 8},  // template width past two blocks of eight
        {1, 1, 9, 5, 3, 2},      // a single-pixel template
    };
    CMatchImpl engine;
    for (int threads : {1, 2, 3, 0})
        InArena(threads, [&] {
            for (const auto& c : cases) {
                const unsigned seed = static_cast<unsigned>(c.tw * 1000 + c.iw);
                Image image = velto_test::RandomImage(c.iw, c.ih, seed);
                Image templ = velto_test::RandomImage(c.tw, c.th, seed + 1);
                const std::vector<float> ncc = ReferenceSurface(templ, image, false);
                const std::vector<float> zncc = ReferenceSurface(templ, image, true);
                engine.SetTilingForTest(c.tileW, c.tileH, true);
                for (kernels::Path path : AvailablePaths()) {
                    ForcedPath forced(path);
                    for (int method = 0; method < 4; ++method) {
                        const bool coefficient = method & 1, sixteen = method & 2;
                        const std::string what = std::string(PassName(coefficient, sixteen)) + " on " +
                                                 kernels::Kernels().name + ", T " + std::to_string(c.tw) + "x" +
                                                 std::to_string(c.th) + " I " + std::to_string(c.iw) + "x" +
                                                 std::to_string(c.ih) + " tiles " + std::to_string(c.tileW) + "x" +
                                                 std::to_string(c.tileH) + ", arena of " + std::to_string(threads);
                        stVeltoMatchResult result;
                        ASSERT_GE(RunPass(engine, coefficient, sixteen, templ, image, result, -2.0, 1), 0) << what;
                        const std::vector<float> got = SurfaceOf(engine);
                        const long diff = FirstDifference(got, coefficient ? zncc : ncc);
                        ASSERT_EQ(diff, -1) << what << ": entry " << diff;
                        stVeltoMatchResult scanned;
                        engine.GetScore().FindPeak(scanned, -2.0, 1);
                        EXPECT_EQ(result.dX, scanned.dX) << what;
                        EXPECT_EQ(result.dY, scanned.dY) << what;
                        EXPECT_EQ(result.dScore, scanned.dScore) << what;
                    }
                }
            }
        });
    engine.SetTilingForTest(0, 0, false);
}

// Equal maxima in several tiles: the merged peak is the first in column
// order, as the scan of the whole surface gives, whichever tile finishes
// first.
TEST(TileEngine, EqualMaximaInSeveralTilesKeepTheScanOrder) {
    // A template planted five times; the copies at smaller columns lie in
    // later rows of tiles, and one copy lies further along the row of the
    // first one, in the same tile or the next.
    Image templ = velto_test::RandomImage(6, 5, 3);
    Image image(60, 50);
    const int places[][2] = {{40, 2}, {20, 30}, {20, 40}, {41, 10}, {27, 30}};
    for (const auto& p : places) velto_test::Paste(image, p[0], p[1], templ, 0, 0, 6, 5);
    CMatchImpl engine;
    ThreadLimit three(3);
    for (int tile : {1, 4, 7, 0}) {
        engine.SetTilingForTest(tile, tile, true);
        for (int method = 0; method < 4; ++method) {
            const bool coefficient = method & 1, sixteen = method & 2;
            stVeltoMatchResult result;
            ASSERT_EQ(RunPass(engine, coefficient, sixteen, templ, image, result, -2.0, 0), 1);
            EXPECT_EQ(result.dX, 20.0) << PassName(coefficient, sixteen) << " tiles " << tile;
            EXPECT_EQ(result.dY, 30.0) << PassName(coefficient, sixteen) << " tiles " << tile;
        }
    }
    engine.SetTilingForTest(0, 0, false);
}

// Arenas of 1, 2, 3 and all threads, and a process-wide limit of 2, on every
// path give the same surface and peak; neither the team nor the threads that
// ran it exceed the caller's limit, and a pass too small to repay sharing
// out runs on the calling thread.
TEST(TileEngine, SameResultForEveryTeamAndPath) {
    Image image = velto_test::TexturedImage(181, 157, 5);
    Image templ = Cut(image, 60, 71, 23, 19);
    CMatchImpl engine;
    for (int method = 0; method < 4; ++method) {
        const bool coefficient = method & 1, sixteen = method & 2;
        std::vector<float> first;
        stVeltoMatchResult firstResult;
        for (kernels::Path path : AvailablePaths()) {
            ForcedPath forced(path);
            const struct {
                int arena, global;  // 0: none
            } limits[] = {{1, 0}, {2, 0}, {3, 0}, {0, 0}, {0, 2}};
            for (const auto& l : limits) {
                ThreadLimit global(l.global);
                const int threads = l.global > 0 ? l.global : l.arena > 0 ? l.arena : 0;
                const std::string what = std::string(PassName(coefficient, sixteen)) + " on " +
                                         kernels::Kernels().name + ", arena " + std::to_string(l.arena) +
                                         ", global limit " + std::to_string(l.global);
                stVeltoMatchResult result;
                int ran = -1;
                InArena(l.arena, [&] { ran = RunPass(engine, coefficient, sixteen, templ, image, result, -2.0, 1); });
                ASSERT_EQ(ran, 1) << what;
                EXPECT_GE(engine.GetLastPassThreads(), 1) << what;
                EXPECT_GE(engine.GetLastPassWorkers(), 1) << what;
                EXPECT_LE(engine.GetLastPassWorkers(), engine.GetLastPassThreads()) << what;
                if (threads > 0) {
                    EXPECT_LE(engine.GetLastPassThreads(), threads) << what;
                }
                if (threads == 1) {
                    EXPECT_EQ(engine.GetLastPassThreads(), 1) << what;
                }
                if (first.empty()) {
                    first = SurfaceOf(engine);
                    firstResult = result;
                    EXPECT_NEAR(result.dX, 60.0, 0.5);
                    EXPECT_NEAR(result.dY, 71.0, 0.5);
                    continue;
                }
                EXPECT_EQ(FirstDifference(SurfaceOf(engine), first), -1) << what;
                EXPECT_EQ(result.dX, firstResult.dX) << what;
                EXPECT_EQ(result.dY, firstResult.dY) << what;
                EXPECT_EQ(result.dScore, firstResult.dScore) << what;
            }
        }
    }

    // 3 x 3 placements of a 4 x 4 template: far too small for a team.
    Image small = velto_test::RandomImage(6, 6, 9);
    Image smallTemplate = Cut(small, 1, 1, 4, 4);
    stVeltoMatchResult result;
    ASSERT_EQ(RunPass(engine, true, false, smallTemplate, small, result, -2.0, 0), 1);
    EXPECT_EQ(engine.GetLastPassThreads(), 1);
}

// OMP_THREAD_LIMIT and OMP_NUM_THREADS are read once, when the library first
// shares work out, so each is tried in a child run of this program: the child writes its surface and its team, the
// parent compares.
namespace {
const char* const kSurfaceOut = "VELTO_TEST_SURFACE_OUT";

std::vector<float> ThreadLimitSurface(CMatchImpl& engine, Image& templ, Image& image) {
    stVeltoMatchResult result;
    engine.SetTilingForTest(8, 8, true);
    RunPass(engine, true, false, templ, image, result, -2.0, 1);
    return SurfaceOf(engine);
}

Image ThreadLimitImage() { return velto_test::TexturedImage(97, 83, 17); }
}  // namespace

TEST(TileEngine, ChildRunUnderAThreadLimit) {
    const char* out = std::getenv(kSurfaceOut);
    if (out == nullptr) GTEST_SKIP() << "run by TileEngine.HonoursOmpThreadLimit only";
    Image image = ThreadLimitImage();
    Image templ = Cut(image, 30, 40, 15, 13);
    CMatchImpl engine;
    const std::vector<float> surface = ThreadLimitSurface(engine, templ, image);
    std::FILE* f = std::fopen(out, "wb");
    ASSERT_NE(f, nullptr);
    const int team = std::max(engine.GetLastPassThreads(), engine.GetLastPassWorkers());
    std::fwrite(&team, sizeof team, 1, f);
    std::fwrite(surface.data(), sizeof(float), surface.size(), f);
    std::fclose(f);
}

TEST(TileEngine, HonoursOmpThreadLimit) {
    Image image = ThreadLimitImage();
    Image templ = Cut(image, 30, 40, 15, 13);
    CMatchImpl engine;
    const std::vector<float> expected = ThreadLimitSurface(engine, templ, image);
    const std::string file = ::testing::TempDir() + "velto_thread_limit_" + std::to_string(::getpid()) + ".bin";
    char self[4096] = {0};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    for (const char* variable : {"OMP_THREAD_LIMIT", "OMP_NUM_THREADS"})
        for (int limit : {1, 2, 3}) {
            std::remove(file.c_str());
            const std::string command = std::string(variable) + "=" + std::to_string(limit) + " " + kSurfaceOut + "='" +
                                        file + "' '" + self +
                                        "' --gtest_filter=TileEngine.ChildRunUnderAThreadLimit >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::FILE* f = std::fopen(file.c_str(), "rb");
            ASSERT_NE(f, nullptr) << "the child wrote nothing";
            int team = 0;
            std::vector<float> got(expected.size());
            const bool read = std::fread(&team, sizeof team, 1, f) == 1 &&
                              std::fread(got.data(), sizeof(float), got.size(), f) == got.size();
            std::fclose(f);
            std::remove(file.c_str());
            ASSERT_TRUE(read);
            EXPECT_GE(team, 1) << variable << "=" << limit;
            EXPECT_LE(team, limit) << variable << "=" << limit;
            EXPECT_EQ(FirstDifference(got, expected), -1) << variable << "=" << limit;
        }
}

// Passes started from several threads at once, each on its own engine, some
// inside arenas of their own, share the one pool: every surface equals the
// one a pass on its own gives, on the direct and the transform path.
TEST(TileEngine, PassesFromSeveralThreadsAtOnce) {
    Image image = velto_test::TexturedImage(181, 157, 5);
    Image templ = Cut(image, 60, 71, 23, 19);
    std::vector<float> expected[2][4];
    {
        CMatchImpl engine;
        for (int mode : {0, 1})
            for (int method = 0; method < 4; ++method) {
                engine.SetTransformForTest(mode == 0 ? 1 : 2);
                stVeltoMatchResult result;
                ASSERT_EQ(RunPass(engine, method & 1, method & 2, templ, image, result, -2.0, 1), 1);
                expected[mode][method] = SurfaceOf(engine);
            }
    }
    constexpr int kCallers = 4, kRounds = 3;
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            // Callers 2 and 3 keep to arenas of two and three threads.
            InArena(t >= 2 ? t : 0, [&] {
                CMatchImpl engine;
                Image ownTemplate = templ, ownImage = image;
                for (int round = 0; round < kRounds && failures[t].empty(); ++round)
                    for (int mode : {0, 1})
                        for (int method = 0; method < 4; ++method) {
                            engine.SetTransformForTest(mode == 0 ? 1 : 2);
                            stVeltoMatchResult result;
                            if (RunPass(engine, method & 1, method & 2, ownTemplate, ownImage, result, -2.0, 1) != 1 ||
                                FirstDifference(SurfaceOf(engine), expected[mode][method]) != -1)
                                failures[t] = "caller " + std::to_string(t) + ", round " + std::to_string(round) +
                                              ", " + PassName(method & 1, method & 2) +
                                              (mode ? " on the transform" : " direct");
                        }
            });
        });
    for (std::thread& c : callers) c.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// The 8-bit passes read in place (rows further apart than the width, the
// rectangle at an odd offset) give the surface and peak of the same pass over
// a copy, on the direct and the transform path; a rectangle that does not
// fit, or a stride under the width, is refused.
// The calling thread's wait at the end of a call is counted from its last
// member's return: a member another thread runs for 100 ms after the caller's
// own member has returned shows as at least 50 ms of it, every member runs
// once, and a call of one member adds nothing.
TEST(Parallel, EndWaitCountsTheWaitForAnotherThreadsMember) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::atomic<int> runs[2] = {{0}, {0}};
    const double before = velto::parallel::EndWaitSeconds();
    int threads = 0;
    velto::parallel::RunMembers(
        2,
        [&](int k) {
            runs[k].fetch_add(1);
            if (std::this_thread::get_id() != caller) {
                elsewhere.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            // Gives the pool up to two seconds to start the other member.
            for (int i = 0; i < 2000 && !elsewhere.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &threads);
    const double waited = velto::parallel::EndWaitSeconds() - before;
    EXPECT_EQ(runs[0].load(), 1);
    EXPECT_EQ(runs[1].load(), 1);
    EXPECT_GE(waited, 0.0);
    velto::parallel::RunMembers(1, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    EXPECT_EQ(velto::parallel::EndWaitSeconds() - before, waited);
    if (threads < 2) GTEST_SKIP() << "the pool started no member of its own";
    EXPECT_GE(waited, 0.050);
}

TEST(TileEngine, PassInPlaceEqualsThePassOverACopy) {
    Image image = velto_test::TexturedImage(211, 150, 31);
    Image templ = Cut(image, 70, 50, 33, 29);
    const struct { int left, top, width, height; } rects[] = {{0, 0, 211, 150}, {3, 5, 200, 140}, {17, 1, 61, 47}};
    CMatchImpl engine;
    for (int mode : {1, 2})
        for (const auto& r : rects)
            for (bool zncc : {false, true}) {
                const std::string what = std::string(zncc ? "zncc" : "ncc") + (mode == 2 ? " transform" : " direct") +
                                         ", rect at " + std::to_string(r.left) + "," + std::to_string(r.top);
                engine.SetTransformForTest(mode);
                Image region = Cut(image, r.left, r.top, r.width, r.height);
                stVeltoMatchResult copied, inPlace;
                ASSERT_EQ(RunPass(engine, zncc, false, templ, region, copied, -2.0, 1), 1) << what;
                const std::vector<float> expected = SurfaceOf(engine);
                CByteBuff t;
                ASSERT_NE(ToBytes(t, templ), nullptr);
                const unsigned char* at = image.pixels.data() + r.top * image.stride + r.left;
                ASSERT_EQ(engine.Search8InPlace(zncc, t, at, r.width, r.height, image.stride, inPlace, -2.0, 1), 1)
                    << what;
                EXPECT_EQ(engine.GetLastPassTransform(), mode == 2) << what;
                EXPECT_EQ(FirstDifference(SurfaceOf(engine), expected), -1) << what;
                EXPECT_EQ(inPlace.dX, copied.dX) << what;
                EXPECT_EQ(inPlace.dY, copied.dY) << what;
                EXPECT_EQ(inPlace.dScore, copied.dScore) << what;
            }
    engine.SetTransformForTest(0);
    CByteBuff t;
    ASSERT_NE(ToBytes(t, templ), nullptr);
    stVeltoMatchResult result;
    EXPECT_EQ(engine.Search8InPlace(true, t, image.pixels.data(), 40, 40, 39, result, -2.0, 1), 0);
    EXPECT_EQ(engine.Search8InPlace(true, t, image.pixels.data(), 33, 40, image.stride, result, -2.0, 1), 0);
    EXPECT_EQ(engine.Search8InPlace(true, t, nullptr, 100, 100, 100, result, -2.0, 1), 0);
}

// The transform path gives the direct path's surface bit for bit: on random
// data, on all-255 data (the largest sums), and on the largest template the
// correlator accepts for a small surface, for every pass.
TEST(TileEngine, TransformPathEqualsTheDirectPathBitForBit) {
    int largest = 0, tileW = 0, tileH = 0;
    for (int t = 1024; t >= 64 && largest == 0; t -= 8)
        if (CFftCorrelator::SuggestTile(t, t, 255, 24, 24, 1 << 20, tileW, tileH)) largest = t;
    ASSERT_GT(largest, 0);
    Image full(101, 93), fullTemplate(40, 36);
    for (unsigned char& p : full.pixels) p = 255;
    for (unsigned char& p : fullTemplate.pixels) p = 255;
    Image half = velto_test::RandomImage(101, 93, 41);
    for (int y = 0; y < 93; ++y)
        for (int x = 0; x < 101; ++x) half.at(x, y) = half.at(x, y) < 128 ? 0 : 255;
    Image random = velto_test::RandomImage(203, 151, 42);
    Image big = velto_test::RandomImage(largest + 23, largest + 23, 43);
    const struct {
        const char* name;
        Image* image;
        Image templ;
    } cases[] = {
        {"random 64x48", &random, velto_test::RandomImage(64, 48, 44)},
        {"all 255", &full, fullTemplate},
        {"0 and 255", &half, Cut(half, 30, 20, 40, 36)},
        {"largest accepted", &big, Cut(big, 5, 7, largest, largest)},
    };
    CMatchImpl engine;
    for (const auto& c : cases) {
        Image templ = c.templ;
        for (int method = 0; method < 4; ++method) {
            const bool coefficient = method & 1, sixteen = method & 2;
            if (sixteen && templ.width * templ.height > 264207) continue;  // refused by the 16-bit passes
            const std::string what = std::string(PassName(coefficient, sixteen)) + " " + c.name;
            stVeltoMatchResult direct, transform;
            engine.SetTransformForTest(1);
            ASSERT_EQ(RunPass(engine, coefficient, sixteen, templ, *c.image, direct, -2.0, 1), 1) << what;
            EXPECT_FALSE(engine.GetLastPassTransform()) << what;
            const std::vector<float> expected = SurfaceOf(engine);
            engine.SetTransformForTest(2);
            ASSERT_EQ(RunPass(engine, coefficient, sixteen, templ, *c.image, transform, -2.0, 1), 1) << what;
            EXPECT_TRUE(engine.GetLastPassTransform()) << what;
            EXPECT_EQ(FirstDifference(SurfaceOf(engine), expected), -1) << what;
            EXPECT_EQ(transform.dX, direct.dX) << what;
            EXPECT_EQ(transform.dY, direct.dY) << what;
            EXPECT_EQ(transform.dScore, direct.dScore) << what;
        }
    }
    engine.SetTransformForTest(0);
}

// The choice between the transform and the direct kernels, which the engine
// remembers for the sizes it has seen, depends only on the pass itself (its
// test mode, sizes, team and kernel path): an engine that has run other
// passes before makes the same choice and gives the same surface as a fresh
// one.
// An engine takes the work blocks (and the prepared transform) the engine
// destroyed before it left behind: engines made one after another, each
// with a template of the same size but other pixels, on the transform and
// on the direct kernels, each score the reference surface of their own
// template, and a larger search in between does not change that.
TEST(TileEngine, EachNewEngineScoresItsOwnTemplateAfterTheLastOne) {
    Image image = velto_test::TexturedImage(160, 150, 31);
    const struct {
        int x, y, size, mode;
    } steps[] = {{5, 7, 40, 2}, {60, 30, 40, 2}, {5, 7, 40, 2}, {90, 80, 24, 1}, {60, 30, 40, 1}, {5, 7, 40, 2}};
    for (const auto& s : steps) {
        Image templ = Cut(image, s.x, s.y, s.size, s.size);
        const std::string what = "template at " + std::to_string(s.x) + "," + std::to_string(s.y) + ", size " +
                                 std::to_string(s.size) + ", mode " + std::to_string(s.mode);
        CMatchImpl engine;
        engine.SetTransformForTest(s.mode);
        stVeltoMatchResult result;
        ASSERT_EQ(RunPass(engine, true, true, templ, image, result, -2.0, 0), 1) << what;
        EXPECT_EQ(engine.GetLastPassTransform(), s.mode == 2) << what;
        EXPECT_EQ(FirstDifference(SurfaceOf(engine), ReferenceSurface(templ, image, true)), -1) << what;
        EXPECT_EQ(result.dX, s.x) << what;
        EXPECT_EQ(result.dY, s.y) << what;
    }
}

TEST(TileEngine, PathChoiceDoesNotDependOnEarlierPasses) {
    Image image = velto_test::TexturedImage(300, 300, 23);
    const struct {
        int mode, templateSize, imageSize, threads;
        bool sixteen;
    } steps[] = {
        {2, 16, 40, 1, false},  // a small pass on the transform when the test asks for it
        {0, 16, 40, 1, false},  // the same pass by the estimates: far too small for a transform
        {0, 48, 300, 1, false}, {0, 48, 300, 0, false}, {2, 48, 300, 1, false}, {0, 48, 300, 1, true},
        {0, 48, 300, 1, false}, {2, 16, 40, 1, true},   {0, 16, 40, 1, true},   {0, 16, 40, 1, false},
    };
    CMatchImpl reused;
    for (const auto& s : steps) {
        Image region = Cut(image, 0, 0, s.imageSize, s.imageSize);
        Image templ = Cut(image, 11, 13, s.templateSize, s.templateSize);
        const std::string what = "mode " + std::to_string(s.mode) + ", T " + std::to_string(s.templateSize) + " I " +
                                 std::to_string(s.imageSize) + ", threads " + std::to_string(s.threads) +
                                 (s.sixteen ? ", 16-bit" : ", 8-bit");
        ThreadLimit limit(s.threads);
        CMatchImpl fresh;
        fresh.SetTransformForTest(s.mode);
        reused.SetTransformForTest(s.mode);
        stVeltoMatchResult want, got;
        ASSERT_EQ(RunPass(fresh, true, s.sixteen, templ, region, want, -2.0, 1), 1) << what;
        ASSERT_EQ(RunPass(reused, true, s.sixteen, templ, region, got, -2.0, 1), 1) << what;
        if (s.templateSize == 16) {
            EXPECT_EQ(fresh.GetLastPassTransform(), s.mode == 2) << what;
        }
        EXPECT_EQ(reused.GetLastPassTransform(), fresh.GetLastPassTransform()) << what;
        EXPECT_EQ(reused.GetLastPassThreads(), fresh.GetLastPassThreads()) << what;
        EXPECT_EQ(FirstDifference(SurfaceOf(reused), SurfaceOf(fresh)), -1) << what;
        EXPECT_EQ(got.dX, want.dX) << what;
        EXPECT_EQ(got.dY, want.dY) << what;
        EXPECT_EQ(got.dScore, want.dScore) << what;
    }
}
