// The FFT correlation tiles against a plain scalar sum of products: random
// data of both element types, the extreme data at the largest sizes Prepare
// accepts, odd and one-element sizes, partial tiles, wide strides, refusals,
// and concurrent tiles with separate scratches.
#include "fftcorrelate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A tw x th (or iw x ih) array of elements with a row stride of its own.
template <typename Element>
struct Plane {
    int width = 0, height = 0, stride = 0;
    std::vector<Element> data;
    Plane(int w, int h, int s) : width(w), height(h), stride(s), data(std::size_t(s) * std::size_t(h), Element(0)) {}
    Element& At(int x, int y) { return data[std::size_t(y) * std::size_t(stride) + std::size_t(x)]; }
    Element At(int x, int y) const { return data[std::size_t(y) * std::size_t(stride) + std::size_t(x)]; }
};

template <typename Element>
Plane<Element> RandomPlane(int w, int h, int s, unsigned maxValue, unsigned seed) {
    Plane<Element> p(w, h, s);
    std::mt19937 engine(seed);
    std::uniform_int_distribution<unsigned> pick(0, maxValue);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.At(x, y) = Element(pick(engine));
    return p;
}

// The plain statement of what a tile holds.
template <typename Element>
std::int64_t DirectDot(const Plane<Element>& t, const Plane<Element>& image, int x, int y) {
    std::int64_t sum = 0;
    for (int j = 0; j < t.height; ++j)
        for (int i = 0; i < t.width; ++i) sum += std::int64_t(t.At(i, j)) * std::int64_t(image.At(x + i, y + j));
    return sum;
}

template <typename Element>
bool PrepareFor(CFftCorrelator& c, const Plane<Element>& t, int maxValue, int tileW, int tileH);
template <>
bool PrepareFor(CFftCorrelator& c, const Plane<unsigned char>& t, int, int tileW, int tileH) {
    return c.Prepare(t.data.data(), t.width, t.height, t.stride, tileW, tileH);
}
template <>
bool PrepareFor(CFftCorrelator& c, const Plane<unsigned short>& t, int maxValue, int tileW, int tileH) {
    return c.Prepare(t.data.data(), t.width, t.height, t.stride, maxValue, tileW, tileH);
}

// Correlates one outW x outH tile whose first placement is (x0, y0) of
// `image` and compares every placement, or those on a grid of step `step`
// plus the whole last row and column, with the direct sum. Results outside the
// tile's outW columns must stay untouched.
template <typename Element>
void ExpectTileExact(const std::string& what, const CFftCorrelator& c, const Plane<Element>& t,
                     const Plane<Element>& image, int x0, int y0, int outW, int outH, int outStride, int step = 1,
                     double* largestRounding = nullptr) {
    const std::int64_t untouched = -777;
    std::vector<__int64> out(std::size_t(outStride) * std::size_t(outH), untouched);
    CFftCorrelator::Scratch scratch;
    const Element* first = image.data.data() + std::size_t(y0) * std::size_t(image.stride) + std::size_t(x0);
    ASSERT_TRUE(c.CorrelateTile(first, image.stride, outW, outH, out.data(), outStride, scratch)) << what;
    // The error met must respect the proven bound, or the proof is wrong
    // even where the rounding still happens to land on the integers.
    EXPECT_LE(scratch.LargestRounding(), c.ErrorBound()) << what;
    if (largestRounding) *largestRounding = scratch.LargestRounding();
    int mismatches = 0;
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outStride; ++x) {
            const std::int64_t got = out[std::size_t(y) * std::size_t(outStride) + std::size_t(x)];
            if (x >= outW) {
                EXPECT_EQ(got, untouched) << what << ": wrote past the tile at (" << x << ", " << y << ")";
                continue;
            }
            if ((x % step != 0 || y % step != 0) && x != outW - 1 && y != outH - 1) continue;
            const std::int64_t want = DirectDot(t, image, x0 + x, y0 + y);
            if (got != want && ++mismatches <= 5)
                ADD_FAILURE() << what << ": placement (" << x << ", " << y << ") gives " << got << ", direct sum "
                              << want;
        }
    }
}

struct RandomCase {
    int tw, th, tileW, tileH;  // template and tile (placements)
    int outW, outH;            // the part of the tile computed
    int extraStride;           // image and template rows wider than their content by this much
    unsigned maxValue;
    unsigned seed;
};

const RandomCase kRandomCases[] = {
    {16, 16, 48, 48, 48, 48, 0, 255, 1u},      {37, 29, 100, 60, 100, 60, 5, 255, 2u},
    {1, 1, 20, 9, 20, 9, 3, 255, 3u},           // one-element template
    {1, 7, 13, 5, 13, 5, 0, 255, 4u},           // one column
    {13, 1, 6, 11, 6, 11, 1, 255, 5u},          // one row
    {9, 11, 1, 1, 1, 1, 2, 255, 6u},            // one placement
    {24, 17, 57, 40, 23, 40, 7, 255, 7u},       // partial width
    {24, 17, 57, 40, 57, 1, 0, 255, 8u},        // one row of placements
    {24, 17, 57, 40, 1, 33, 9, 255, 9u},        // one column of placements
    {64, 48, 193, 418, 193, 418, 0, 255, 10u},  // both halves fill 256 x 256 exactly
    {33, 65, 96, 128, 95, 127, 16, 255, 11u},   // one short of its transform each way: halves of 64 and 63 rows
};

TEST(FftCorrelate, RandomTilesEqualDirectSums8) {
    for (const RandomCase& k : kRandomCases) {
        const std::string what = "8-bit tw " + std::to_string(k.tw) + " th " + std::to_string(k.th) + " tile " +
                                 std::to_string(k.tileW) + "x" + std::to_string(k.tileH) + " out " +
                                 std::to_string(k.outW) + "x" + std::to_string(k.outH) + " seed " +
                                 std::to_string(k.seed);
        const auto t = RandomPlane<unsigned char>(k.tw, k.th, k.tw + k.extraStride, k.maxValue, k.seed);
        const int iw = k.outW + k.tw - 1 + 3, ih = k.outH + k.th - 1 + 2;
        const auto image = RandomPlane<unsigned char>(iw, ih, iw + k.extraStride, k.maxValue, k.seed + 100u);
        CFftCorrelator c;
        ASSERT_TRUE(c.Prepare(t.data.data(), t.width, t.height, t.stride, k.tileW, k.tileH)) << what;
        EXPECT_LE(c.ErrorBound(), CFftCorrelator::kMaxErrorBound) << what;
        // The tile at the image's origin and one shifted into it (so the
        // stride, not the width, carries the rows).
        ExpectTileExact(what + " at (0, 0)", c, t, image, 0, 0, k.outW, k.outH, k.outW + k.extraStride);
        ExpectTileExact(what + " at (3, 2)", c, t, image, 3, 2, k.outW, k.outH, k.outW);
    }
}

TEST(FftCorrelate, RandomTilesEqualDirectSums16) {
    for (unsigned maxValue : {255u, 1023u, 4095u}) {
        for (const RandomCase& k : kRandomCases) {
            const std::string what = "16-bit max " + std::to_string(maxValue) + " tw " + std::to_string(k.tw) + " th " +
                                     std::to_string(k.th) + " out " + std::to_string(k.outW) + "x" +
                                     std::to_string(k.outH) + " seed " + std::to_string(k.seed);
            const auto t = RandomPlane<unsigned short>(k.tw, k.th, k.tw + k.extraStride, maxValue, k.seed);
            const int iw = k.outW + k.tw - 1, ih = k.outH + k.th - 1;
            const auto image = RandomPlane<unsigned short>(iw, ih, iw + k.extraStride, maxValue, k.seed + 200u);
            CFftCorrelator c;
            const bool accepted =
                c.Prepare(t.data.data(), t.width, t.height, t.stride, int(maxValue), k.tileW, k.tileH);
            const double bound =
                CFftCorrelator::ErrorBoundFor(k.tw, k.th, int(maxValue), c.TransformWidth(), c.TransformHeight());
            if (!accepted) {
                // Only the bound may refuse these sizes.
                CFftCorrelator probe;
                ASSERT_TRUE(probe.Prepare(t.data.data(), t.width, t.height, t.stride, 255, k.tileW, k.tileH)) << what;
                EXPECT_GT(CFftCorrelator::ErrorBoundFor(k.tw, k.th, int(maxValue), probe.TransformWidth(),
                                                        probe.TransformHeight()),
                          CFftCorrelator::kMaxErrorBound)
                    << what;
                continue;
            }
            EXPECT_LE(bound, CFftCorrelator::kMaxErrorBound) << what;
            ExpectTileExact(what, c, t, image, 0, 0, k.outW, k.outH, k.outW + 1);
        }
    }
}

// The extreme data at the largest transform accepted for each template.
// Without centring all-255 would be the hardest case; with it the bound is
// reached by a template split evenly between 0 and the maximum against an
// image at either end of the range or in the same checkerboard. Those
// spectra are sparse and come out exact; 0 and the maximum at random give
// the same norms with dense spectra, where the rounding really works.
enum class Fill { Max, Zero, Checker, CheckerShifted, RandomExtremes };

template <typename Element>
void FillPlane(Plane<Element>& p, Fill fill, int maxValue, unsigned seed) {
    std::mt19937 engine(seed);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const bool on = (x + y) % 2 == 0;
            switch (fill) {
                case Fill::RandomExtremes: p.At(x, y) = Element((engine() & 1u) ? maxValue : 0); break;
                case Fill::Max: p.At(x, y) = Element(maxValue); break;
                case Fill::Zero: p.At(x, y) = Element(0); break;
                case Fill::Checker: p.At(x, y) = Element(on ? maxValue : 0); break;
                case Fill::CheckerShifted: p.At(x, y) = Element(on ? 0 : maxValue); break;
            }
        }
}

struct ExtremeCase {
    int tw, th, nx, ny;  // the transform is the largest Prepare accepts for this template
    int maxValue;
    Fill templ, image;
};

template <typename Element>
void RunExtremeCase(const ExtremeCase& k) {
    const std::string what = std::string(sizeof(Element) == 1 ? "8-bit" : "16-bit") + " max " +
                             std::to_string(k.maxValue) + " tw " + std::to_string(k.tw) + " th " +
                             std::to_string(k.th) + " transform " + std::to_string(k.nx) + "x" + std::to_string(k.ny) +
                             " fills " + std::to_string(int(k.templ)) + "/" + std::to_string(int(k.image));
    // The sizes are the largest accepted: doubling either side is refused.
    ASSERT_LE(CFftCorrelator::ErrorBoundFor(k.tw, k.th, k.maxValue, k.nx, k.ny), CFftCorrelator::kMaxErrorBound)
        << what;
    ASSERT_GT(CFftCorrelator::ErrorBoundFor(k.tw, k.th, k.maxValue, 2 * k.nx, k.ny), CFftCorrelator::kMaxErrorBound)
        << what;
    ASSERT_GT(CFftCorrelator::ErrorBoundFor(k.tw, k.th, k.maxValue, k.nx, 2 * k.ny), CFftCorrelator::kMaxErrorBound)
        << what;
    // A full tile: both halves of its rows fill the transform.
    const int tileW = k.nx - k.tw + 1, tileH = 2 * (k.ny - k.th + 1);
    Plane<Element> t(k.tw, k.th, k.tw), image(k.nx, tileH + k.th - 1, k.nx);
    FillPlane(t, k.templ, k.maxValue, 90u);
    FillPlane(image, k.image, k.maxValue, 91u);
    CFftCorrelator c;
    ASSERT_TRUE(PrepareFor(c, t, k.maxValue, tileW, tileH)) << what;
    ASSERT_EQ(c.TransformWidth(), k.nx) << what;
    ASSERT_EQ(c.TransformHeight(), k.ny) << what;
    double largest = 0.0;
    ExpectTileExact(what, c, t, image, 0, 0, tileW, tileH, tileW, 16, &largest);
    std::printf("%s: largest rounding %.3g, proven bound %.3g (%s template)\n", what.c_str(), largest, c.ErrorBound(),
                c.TemplateCentred() ? "centred" : "plain");
}

const ExtremeCase kExtreme8[] = {
    {128, 128, 512, 512, 255, Fill::Max, Fill::Max},
    {128, 128, 512, 512, 255, Fill::Checker, Fill::Zero},
    {128, 128, 512, 512, 255, Fill::Checker, Fill::Max},
    {128, 128, 512, 512, 255, Fill::Checker, Fill::Checker},
    {128, 128, 512, 512, 255, Fill::Checker, Fill::CheckerShifted},
    {128, 128, 512, 512, 255, Fill::RandomExtremes, Fill::RandomExtremes},
    {128, 128, 512, 512, 255, Fill::RandomExtremes, Fill::Zero},
    {64, 64, 512, 1024, 255, Fill::Max, Fill::Max},
    {64, 64, 512, 1024, 255, Fill::Checker, Fill::Zero},
    {64, 64, 512, 1024, 255, Fill::RandomExtremes, Fill::RandomExtremes},
    {32, 32, 1024, 1024, 255, Fill::RandomExtremes, Fill::RandomExtremes},
};

const ExtremeCase kExtreme16[] = {
    {32, 32, 64, 64, 4095, Fill::Max, Fill::Max},
    {32, 32, 64, 64, 4095, Fill::Checker, Fill::Zero},
    {32, 32, 64, 64, 4095, Fill::Checker, Fill::Checker},
    {32, 32, 64, 64, 4095, Fill::RandomExtremes, Fill::RandomExtremes},
    {32, 32, 256, 256, 1023, Fill::Checker, Fill::Max},
    {128, 128, 512, 512, 255, Fill::Checker, Fill::Zero},
    {8, 8, 16, 8, 65535, Fill::Max, Fill::Max},  // the full 16-bit range: one row of placements per tile
    {8, 8, 16, 8, 65535, Fill::Checker, Fill::Zero},
    {8, 8, 16, 8, 65535, Fill::RandomExtremes, Fill::RandomExtremes},
};

TEST(FftCorrelate, ExtremeDataAtTheLargestAcceptedSizes8) {
    for (const ExtremeCase& k : kExtreme8) RunExtremeCase<unsigned char>(k);
}

TEST(FftCorrelate, ExtremeDataAtTheLargestAcceptedSizes16) {
    for (const ExtremeCase& k : kExtreme16) RunExtremeCase<unsigned short>(k);
}

TEST(FftCorrelate, RefusesSizesBeyondTheBoundAndBadArguments) {
    const auto t8 = RandomPlane<unsigned char>(128, 128, 128, 255, 40u);
    const auto t16 = RandomPlane<unsigned short>(8, 8, 8, 65535, 41u);
    CFftCorrelator c;
    // 128 x 128 in a 1024 x 512 transform: the bound exceeds the limit.
    EXPECT_GT(CFftCorrelator::ErrorBoundFor(128, 128, 255, 1024, 512), CFftCorrelator::kMaxErrorBound);
    EXPECT_FALSE(c.Prepare(t8.data.data(), 128, 128, 128, 1024 - 127, 512 - 127));
    EXPECT_FALSE(c.IsPrepared());
    // Full 16-bit range: an 8 x 8 template is exact only in an 8 x 8 transform
    // (one placement per tile), not in 16 x 16.
    EXPECT_TRUE(c.Prepare(t16.data.data(), 8, 8, 8, 65535, 1, 1));
    EXPECT_FALSE(c.Prepare(t16.data.data(), 8, 8, 8, 65535, 8, 8));
    struct Bad {
        const char* what;
        const unsigned char* templ;
        int tw, th, stride, tileW, tileH;
    };
    const Bad bad[] = {
        {"null template", nullptr, 8, 8, 8, 16, 16},
        {"zero width", t8.data.data(), 0, 8, 8, 16, 16},
        {"zero height", t8.data.data(), 8, 0, 8, 16, 16},
        {"stride below width", t8.data.data(), 8, 8, 7, 16, 16},
        {"zero tile width", t8.data.data(), 8, 8, 8, 0, 16},
        {"negative tile height", t8.data.data(), 8, 8, 8, 16, -1},
        {"tile beyond 2^20", t8.data.data(), 8, 8, 8, 1 << 21, 1},
        {"huge tile", t8.data.data(), 8, 8, 8, 2147483647, 2147483647},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(c.Prepare(b.templ, b.tw, b.th, b.stride, b.tileW, b.tileH)) << b.what;
        EXPECT_FALSE(c.IsPrepared()) << b.what;
    }
    const std::vector<unsigned short> small16(64, 3);
    EXPECT_FALSE(c.Prepare(small16.data(), 8, 8, 8, 0, 16, 16)) << "max value 0";
    EXPECT_FALSE(c.Prepare(small16.data(), 8, 8, 8, 65536, 16, 16)) << "max value above 16 bits";
}

TEST(FftCorrelate, TileRefusalsWriteNothing) {
    const auto t = RandomPlane<unsigned char>(5, 4, 5, 255, 50u);
    const auto image = RandomPlane<unsigned char>(40, 40, 40, 255, 51u);
    std::vector<__int64> out(40 * 40, -5);
    CFftCorrelator::Scratch scratch;
    CFftCorrelator c;
    EXPECT_FALSE(c.CorrelateTile(image.data.data(), 40, 4, 4, out.data(), 4, scratch)) << "nothing prepared";
    ASSERT_TRUE(c.Prepare(t.data.data(), 5, 4, 5, 20, 10));
    struct Bad {
        const char* what;
        const unsigned char* image;
        int imageStride, outW, outH;
        __int64* out;
        int outStride;
    };
    const Bad bad[] = {
        {"null image", nullptr, 40, 4, 4, out.data(), 4},
        {"null out", image.data.data(), 40, 4, 4, nullptr, 4},
        {"wider than the tile", image.data.data(), 40, 21, 4, out.data(), 21},
        {"taller than the tile", image.data.data(), 40, 4, 11, out.data(), 4},
        {"zero width", image.data.data(), 40, 0, 4, out.data(), 4},
        {"negative height", image.data.data(), 40, 4, -1, out.data(), 4},
        {"image stride below the span", image.data.data(), 4 + 5 - 2, 4, 4, out.data(), 4},
        {"out stride below the width", image.data.data(), 40, 4, 4, out.data(), 3},
    };
    for (const Bad& b : bad)
        EXPECT_FALSE(c.CorrelateTile(b.image, b.imageStride, b.outW, b.outH, b.out, b.outStride, scratch)) << b.what;
    for (__int64 v : out) ASSERT_EQ(v, -5);
    // The 16-bit entry of an 8-bit preparation works alike (same template values).
    std::vector<unsigned short> image16(image.data.begin(), image.data.end());
    std::vector<__int64> out16(20 * 10);
    std::vector<__int64> out8(20 * 10);
    ASSERT_TRUE(c.CorrelateTile(image16.data(), 40, 20, 10, out16.data(), 20, scratch));
    ASSERT_TRUE(c.CorrelateTile(image.data.data(), 40, 20, 10, out8.data(), 20, scratch));
    EXPECT_EQ(out16, out8);
}

// A second Prepare replaces the first, and one scratch serves correlators of
// different sizes one after the other.
TEST(FftCorrelate, RepreparedAndSharedScratch) {
    const auto image = RandomPlane<unsigned char>(300, 200, 301, 255, 60u);
    const auto big = RandomPlane<unsigned char>(70, 50, 70, 255, 61u);
    const auto small = RandomPlane<unsigned char>(3, 5, 4, 255, 62u);
    CFftCorrelator c;
    CFftCorrelator::Scratch scratch;
    for (const auto* t : {&big, &small, &big}) {
        ASSERT_TRUE(c.Prepare(t->data.data(), t->width, t->height, t->stride, 90, 60));
        std::vector<__int64> out(90 * 60);
        ASSERT_TRUE(c.CorrelateTile(image.data.data(), image.stride, 90, 60, out.data(), 90, scratch));
        for (int y = 0; y < 60; y += 7)
            for (int x = 0; x < 90; x += 5)
                ASSERT_EQ(out[std::size_t(y) * 90 + std::size_t(x)], DirectDot(*t, image, x, y))
                    << "template " << t->width << "x" << t->height << " at (" << x << ", " << y << ")";
    }
    EXPECT_FALSE(c.Prepare(big.data.data(), 70, 50, 69, 90, 60));
    EXPECT_FALSE(c.IsPrepared()) << "a failed Prepare leaves nothing prepared";
}

// Tiles of one surface on several threads, each with its own scratch, give
// what one thread gives, and what the direct sums give.
TEST(FftCorrelate, ConcurrentTilesWithSeparateScratches) {
    const int tw = 31, th = 27, tileW = 98, tileH = 102;  // 128 x 128 transforms
    const int tilesX = 4, tilesY = 3;
    const int surfaceW = tilesX * tileW - 11, surfaceH = tilesY * tileH - 5;  // last tiles partial
    const auto t = RandomPlane<unsigned char>(tw, th, tw, 255, 70u);
    const auto image = RandomPlane<unsigned char>(surfaceW + tw - 1, surfaceH + th - 1, surfaceW + tw + 6, 255, 71u);
    CFftCorrelator c;
    ASSERT_TRUE(c.Prepare(t.data.data(), tw, th, tw, tileW, tileH));
    const auto run = [&](std::vector<__int64>& surface, int first, int step) {
        CFftCorrelator::Scratch scratch;
        for (int tile = first; tile < tilesX * tilesY; tile += step) {
            const int x0 = (tile % tilesX) * tileW, y0 = (tile / tilesX) * tileH;
            const int w = std::min(tileW, surfaceW - x0), h = std::min(tileH, surfaceH - y0);
            const unsigned char* at = image.data.data() + std::size_t(y0) * std::size_t(image.stride) + std::size_t(x0);
            if (!c.CorrelateTile(at, image.stride, w, h, surface.data() + std::size_t(y0) * surfaceW + x0, surfaceW,
                                 scratch))
                surface[std::size_t(y0) * surfaceW + x0] = -1;
        }
    };
    std::vector<__int64> serial(std::size_t(surfaceW) * surfaceH, 0), parallel(serial.size(), 0);
    run(serial, 0, 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < 5; ++k) threads.emplace_back(run, std::ref(parallel), k, 5);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(parallel, serial);
    for (int y = 0; y < surfaceH; y += 13)
        for (int x = 0; x < surfaceW; x += 11)
            ASSERT_EQ(serial[std::size_t(y) * surfaceW + x], DirectDot(t, image, x, y)) << "(" << x << ", " << y << ")";
}

// The template is centred on its mean (a window sum per placement) only
// where the bound of the template as it stands fails; both forms are exact
// (the extreme cases above run both).
TEST(FftCorrelate, TemplateCentredOnlyWhereTheBoundNeedsIt) {
    Plane<unsigned char> small(16, 16, 16), large(128, 128, 128);
    FillPlane(small, Fill::Max, 255, 1u);
    FillPlane(large, Fill::Max, 255, 2u);
    CFftCorrelator c;
    ASSERT_TRUE(c.Prepare(small.data.data(), 16, 16, 16, 100, 100));
    EXPECT_FALSE(c.TemplateCentred());
    EXPECT_GE(c.ErrorBound(), CFftCorrelator::ErrorBoundFor(16, 16, 255, c.TransformWidth(), c.TransformHeight()));
    EXPECT_LE(c.ErrorBound(), CFftCorrelator::kMaxErrorBound);
    ASSERT_TRUE(c.Prepare(large.data.data(), 128, 128, 128, 512 - 127, 2 * (512 - 127)));
    EXPECT_TRUE(c.TemplateCentred());
    EXPECT_EQ(c.ErrorBound(), CFftCorrelator::ErrorBoundFor(128, 128, 255, 512, 512));
}

// The centred dot products are the plain ones less the template offset
// times each window sum, for a centred template (8- and 16-bit images) and
// one that is not (offset 0: the same as CorrelateTile).
TEST(FftCorrelate, CentredTilesLeaveOutTheOffsetTimesTheWindowSum) {
    struct Case {
        int t, tileW, tileH;
        bool centred;
    } cases[] = {{128, 512 - 127, 2 * (512 - 127), true}, {16, 40, 30, false}};
    for (const Case& k : cases) {
        const auto t8 = RandomPlane<unsigned char>(k.t, k.t, k.t, 255, 11u + unsigned(k.t));
        Plane<unsigned short> t16(k.t, k.t, k.t);
        for (int y = 0; y < k.t; ++y)
            for (int x = 0; x < k.t; ++x) t16.At(x, y) = t8.At(x, y);
        const int outW = 9, outH = 7, iw = outW + k.t - 1, ih = outH + k.t - 1;
        const auto i8 = RandomPlane<unsigned char>(iw, ih, iw, 255, 21u + unsigned(k.t));
        Plane<unsigned short> i16(iw, ih, iw);
        for (int y = 0; y < ih; ++y)
            for (int x = 0; x < iw; ++x) i16.At(x, y) = i8.At(x, y);
        for (bool wide : {false, true}) {
            CFftCorrelator c;
            ASSERT_TRUE(wide ? PrepareFor(c, t16, 255, k.tileW, k.tileH) : PrepareFor(c, t8, 255, k.tileW, k.tileH));
            ASSERT_EQ(c.TemplateCentred(), k.centred);
            EXPECT_EQ(c.TemplateOffset() != 0, k.centred);
            CFftCorrelator::Scratch scratch;
            std::vector<__int64> out(std::size_t(outW) * outH, -1);
            ASSERT_TRUE(wide ? c.CorrelateTileCentred(i16.data.data(), iw, outW, outH, out.data(), outW, scratch)
                             : c.CorrelateTileCentred(i8.data.data(), iw, outW, outH, out.data(), outW, scratch));
            for (int y = 0; y < outH; ++y)
                for (int x = 0; x < outW; ++x) {
                    std::int64_t window = 0;
                    for (int j = 0; j < k.t; ++j)
                        for (int i = 0; i < k.t; ++i) window += i8.At(x + i, y + j);
                    ASSERT_EQ(out[std::size_t(y) * outW + x], DirectDot(t8, i8, x, y) - c.TemplateOffset() * window)
                        << "template " << k.t << (wide ? " 16-bit" : " 8-bit") << " at " << x << "," << y;
                }
        }
    }
}

TEST(FftCorrelate, BoundGrowsWithSizeAndRange) {
    double last = 0.0;
    for (int n = 8; n <= 1024; n *= 2) {
        const double bound = CFftCorrelator::ErrorBoundFor(16, 16, 255, n, n);
        EXPECT_GT(bound, last) << "transform " << n;
        last = bound;
    }
    EXPECT_GT(CFftCorrelator::ErrorBoundFor(16, 16, 1023, 256, 256),
              CFftCorrelator::ErrorBoundFor(16, 16, 255, 256, 256));
    EXPECT_GT(CFftCorrelator::ErrorBoundFor(32, 16, 255, 256, 256),
              CFftCorrelator::ErrorBoundFor(16, 16, 255, 256, 256));
}

TEST(FftCorrelate, SuggestedTilesArePreparedAndFillTheirTransform) {
    struct Case {
        int tw, th, maxValue, surfaceW, surfaceH, maxPoints;
    };
    const Case cases[] = {
        {16, 16, 255, 4096, 4096, 1 << 18}, {64, 64, 255, 4096, 4096, 1 << 18}, {128, 128, 255, 1921, 1921, 1 << 18},
        {64, 64, 255, 40, 30, 1 << 18},     {48, 20, 4095, 1000, 700, 1 << 16}, {7, 200, 255, 500, 9, 1 << 20},
    };
    for (const Case& k : cases) {
        int tileW = 0, tileH = 0;
        const std::string what = "template " + std::to_string(k.tw) + "x" + std::to_string(k.th) + " surface " +
                                 std::to_string(k.surfaceW) + "x" + std::to_string(k.surfaceH);
        ASSERT_TRUE(
            CFftCorrelator::SuggestTile(k.tw, k.th, k.maxValue, k.surfaceW, k.surfaceH, k.maxPoints, tileW, tileH))
            << what;
        EXPECT_LE(tileW, k.surfaceW) << what;
        EXPECT_LE(tileH, k.surfaceH) << what;
        std::vector<unsigned short> t(std::size_t(k.tw) * k.th, 1);
        CFftCorrelator c;
        ASSERT_TRUE(c.Prepare(t.data(), k.tw, k.th, k.tw, k.maxValue, tileW, tileH)) << what;
        EXPECT_LE(std::int64_t(c.TransformWidth()) * c.TransformHeight(), k.maxPoints) << what;
        if (tileW < k.surfaceW) {
            EXPECT_EQ(tileW + k.tw - 1, c.TransformWidth()) << what;
        }
        if (tileH < k.surfaceH) {
            EXPECT_EQ(tileH % 2, 0) << what;
            EXPECT_EQ(tileH / 2 + k.th - 1, c.TransformHeight()) << what;
        }
    }
    int tileW = 0, tileH = 0;
    // More workers: no fewer tiles (they are shared out whole), each still accepted.
    for (int t : {32, 64, 128}) {
        int oneW = 0, oneH = 0, manyW = 0, manyH = 0;
        ASSERT_TRUE(CFftCorrelator::SuggestTile(t, t, 255, 1024 - t + 1, 1024 - t + 1, 1 << 18, 1, oneW, oneH));
        ASSERT_TRUE(CFftCorrelator::SuggestTile(t, t, 255, 1024 - t + 1, 1024 - t + 1, 1 << 18, 15, manyW, manyH));
        const auto tiles = [t](int w, int h) { return ((1024 - t + w) / w) * ((1024 - t + h) / h); };
        EXPECT_GE(tiles(manyW, manyH), tiles(oneW, oneH)) << "template " << t;
        EXPECT_GE(tiles(manyW, manyH), 4) << "template " << t << ": 15 workers on " << tiles(manyW, manyH) << " tiles";
        std::vector<unsigned char> templ(std::size_t(t) * t, 9);
        CFftCorrelator c;
        EXPECT_TRUE(c.Prepare(templ.data(), t, t, t, manyW, manyH)) << "template " << t;
    }
    EXPECT_FALSE(CFftCorrelator::SuggestTile(16, 16, 255, 100, 100, 1 << 20, 0, tileW, tileH)) << "no workers";
    EXPECT_FALSE(CFftCorrelator::SuggestTile(16, 16, 65535, 100, 100, 1 << 20, tileW, tileH)) << "no exact transform";
    EXPECT_FALSE(CFftCorrelator::SuggestTile(0, 8, 255, 100, 100, 1 << 20, tileW, tileH));
}

}  // namespace
