// The blocked correlation bodies of every instruction set this machine runs
// against the plain body, at every start alignment of the image, every
// template width around the block sizes and every count of placements around
// the blocking of four; and the dispatch point's choices.
#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kernels = velto::kernels;
using velto_test::PlacedRun;
using velto_test::RandomSamples;

namespace {

struct Body {
    const char* name;
    kernels::Path path;
    kernels::CorrelateTileFn fn;
};

// The SIMD bodies this processor can run.
std::vector<Body> SimdBodies() {
    std::vector<Body> bodies;
    if (kernels::PathAvailable(kernels::Path::kSse2))
        bodies.push_back({"sse2", kernels::Path::kSse2, kernels::sse2::CorrelateTile});
    if (kernels::PathAvailable(kernels::Path::kAvx2))
        bodies.push_back({"avx2", kernels::Path::kAvx2, kernels::avx2::CorrelateTile});
    return bodies;
}

// A template of tw x th samples stored with the padded stride, zero beyond tw.
std::vector<std::uint16_t> PaddedTemplate(const std::vector<std::uint16_t>& samples, int tw, int th) {
    const int stride = kernels::TemplateStride(tw);
    std::vector<std::uint16_t> t(static_cast<std::size_t>(stride) * th, 0);
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c)
            t[static_cast<std::size_t>(r) * stride + c] = samples[static_cast<std::size_t>(r) * tw + c];
    return t;
}

struct Case {
    int tw, th, outW, outH;
};

// Runs `body` and the plain body on the same data; the image is exactly as
// large as the body may read and ends at the end of its allocation, so that
// one sample read too far trips AddressSanitizer. Returns a description of
// the first difference, or an empty string.
std::string Compare(const Body& body, const Case& c, int offset, unsigned maxValue, unsigned seed) {
    const int tstride = kernels::TemplateStride(c.tw);
    const int reach = kernels::ImageReach(c.outW, tstride);
    const int rows = c.outH + c.th - 1;
    const std::vector<std::uint16_t> templ =
        PaddedTemplate(RandomSamples<std::uint16_t>(c.tw * c.th, maxValue, seed), c.tw, c.th);
    const PlacedRun<std::uint16_t> image(RandomSamples<std::uint16_t>(reach * rows, maxValue, seed + 1), offset);
    const int outStride = c.outW + 3;
    std::vector<std::int64_t> want(static_cast<std::size_t>(outStride) * c.outH, -7), got = want;
    kernels::scalar::CorrelateTile(templ.data(), c.tw, c.th, tstride, image.Data(), reach, c.outW, c.outH, want.data(),
                                   outStride);
    body.fn(templ.data(), c.tw, c.th, tstride, image.Data(), reach, c.outW, c.outH, got.data(), outStride);
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return std::string(body.name) + ": T " + std::to_string(c.tw) + "x" + std::to_string(c.th) + ", out " +
                   std::to_string(c.outW) + "x" + std::to_string(c.outH) + ", image offset " + std::to_string(offset) +
                   ", seed " + std::to_string(seed) + ", max " + std::to_string(maxValue) + ": entry " +
                   std::to_string(i) + " got " + std::to_string(got[i]) + ", reference " + std::to_string(want[i]);
    return std::string();
}

}  // namespace

TEST(CorrelateTile, ReferenceIsThePlainSum) {
    // 3 x 2 template on a 5 x 3 image, 3 x 2 placements, worked by hand.
    const int tw = 3, th = 2, stride = kernels::TemplateStride(tw);
    const std::vector<std::uint16_t> t = PaddedTemplate({1, 2, 3, 4, 5, 6}, tw, th);
    const int reach = kernels::ImageReach(3, stride);
    std::vector<std::uint16_t> image(static_cast<std::size_t>(reach) * 3, 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            image[static_cast<std::size_t>(r) * reach + c] = static_cast<std::uint16_t>(10 * r + c);
    std::vector<std::int64_t> out(6, -1);
    kernels::scalar::CorrelateTile(t.data(), tw, th, stride, image.data(), reach, 3, 2, out.data(), 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            std::int64_t want = 0;
            for (int j = 0; j < th; ++j)
                for (int i = 0; i < tw; ++i) want += (1 + j * tw + i) * (10 * (y + j) + x + i);
            EXPECT_EQ(out[y * 3 + x], want) << x << "," << y;
        }
}

TEST(CorrelateTile, SimdBodiesEqualTheReferenceAtEveryAlignmentAndTail) {
    const std::vector<Body> bodies = SimdBodies();
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    for (const Body& body : bodies) {
        unsigned seed = 100;
        for (int tw : {1, 2, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 64})
            for (int th : {1, 2, 3, 5})
                for (int outW : {1, 2, 3, 4, 5, 7, 8, 9, 13})
                    for (int outH : {1, 2, 3}) {
                        const Case c = {tw, th, outW, outH};
                        ++seed;
                        // Every start alignment of the image's first sample
                        // for a few shapes, one per shape otherwise.
                        const bool all = outH == 2 && (th == 2 || tw % 8 != 0);
                        for (int offset = 0; offset < (all ? 16 : 1); ++offset) {
                            const int placed = all ? offset : static_cast<int>(seed % 16);
                            const std::string diff = Compare(body, c, placed, 255, seed);
                            ASSERT_TRUE(diff.empty()) << diff;
                        }
                    }
    }
}

// All-255 samples past the point where the SIMD bodies move their 32-bit
// lanes into 64-bit totals: a template of more than kSamplesPerFlush
// samples, one whose single row is longer than that, and random data around
// both.
TEST(CorrelateTile, LanesAreFlushedBeforeTheyCanWrap) {
    const std::vector<Body> bodies = SimdBodies();
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    // 8 x 4128 samples is the largest template whose totals the AVX2 body
    // adds across in 32 bits; one row more takes the 64-bit route; 8 x 8192
    // is the largest it sums without a flush before the end.
    const Case cases[] = {{300, 240, 5, 2}, {70001, 1, 6, 1}, {65536, 2, 4, 1}, {256, 256, 3, 1},
                          {8, 4128, 9, 1},  {8, 4129, 9, 1},  {7, 4128, 17, 1}};
    for (const Body& body : bodies)
        for (const Case& c : cases)
            for (unsigned maxValue : {255u, 254u}) {
                const std::string diff = Compare(body, c, 3, maxValue, 77u + maxValue);
                ASSERT_TRUE(diff.empty()) << diff;
            }
    // And the exact figures for all-255 data.
    for (const Case& c :
         {Case{300, 240, 5, 1}, Case{8, 4128, 9, 1}, Case{8, 4129, 9, 1}, Case{8, 8192, 9, 1}, Case{16, 4097, 8, 1}}) {
        const int stride = kernels::TemplateStride(c.tw), reach = kernels::ImageReach(c.outW, stride);
        std::vector<std::uint16_t> t = PaddedTemplate(std::vector<std::uint16_t>(c.tw * c.th, 255), c.tw, c.th);
        std::vector<std::uint16_t> image(static_cast<std::size_t>(reach) * c.th, 255);
        for (const Body& body : bodies) {
            std::vector<std::int64_t> out(c.outW, 0);
            body.fn(t.data(), c.tw, c.th, stride, image.data(), reach, c.outW, 1, out.data(), c.outW);
            for (std::int64_t v : out)
                EXPECT_EQ(v, std::int64_t(c.tw) * c.th * 65025) << body.name << " T " << c.tw << "x" << c.th;
        }
    }
}

TEST(KernelDispatch, ForcingEachPathAndGoingBack) {
    const kernels::Path best = kernels::BestPath();
    EXPECT_EQ(kernels::Kernels().path, best);
    EXPECT_TRUE(kernels::PathAvailable(kernels::Path::kScalar));
#if defined(__SSE2__)
    EXPECT_TRUE(kernels::PathAvailable(kernels::Path::kSse2));
#endif
    for (kernels::Path path : {kernels::Path::kScalar, kernels::Path::kSse2, kernels::Path::kAvx2}) {
        const bool available = kernels::PathAvailable(path);
        EXPECT_EQ(kernels::ForcePath(path), available);
        if (available) {
            EXPECT_EQ(kernels::Kernels().path, path);
        } else {
            EXPECT_EQ(kernels::Kernels().path, best);
        }
        kernels::ResetPath();
    }
    EXPECT_EQ(kernels::Kernels().path, best);
    if (best == kernels::Path::kAvx2) {
        EXPECT_TRUE(kernels::avx2::Compiled());
    }
}

// The run kernels of every table equal the plain sums at every alignment.
TEST(KernelDispatch, RunKernelsOfEveryPathEqualTheReference) {
    const std::vector<int> longRuns = {1000, 8195, 300007};
    for (kernels::Path path : {kernels::Path::kScalar, kernels::Path::kSse2, kernels::Path::kAvx2}) {
        if (!kernels::ForcePath(path)) continue;
        const kernels::KernelTable table = kernels::Kernels();
        kernels::ResetPath();
        const std::string dot = std::string(table.name) + " dot8u", squares = std::string(table.name) + " squareSum8u";
        velto_test::ExpectSameTwoOperands<std::uint8_t>(
            dot.c_str(), table.dot8u,
            [](const std::uint8_t* a, const std::uint8_t* b, int n) {
                std::int64_t total = 0;
                for (int i = 0; i < n; ++i) total += a[i] * b[i];
                return total;
            },
            255, longRuns);
        velto_test::ExpectSameOneOperand<std::uint8_t>(
            squares.c_str(), table.squareSum8u,
            [](const std::uint8_t* a, int n) {
                std::int64_t total = 0;
                for (int i = 0; i < n; ++i) total += a[i] * a[i];
                return total;
            },
            255, longRuns);
        // All 255 beyond the point where the 32-bit lanes are widened.
        const int n = 8192 * 32 * 2 + 45;
        const std::vector<std::uint8_t> full(n, 255);
        EXPECT_EQ(table.dot8u(full.data(), full.data(), n), std::int64_t(n) * 65025) << table.name;
        EXPECT_EQ(table.squareSum8u(full.data(), n), std::int64_t(n) * 65025) << table.name;
    }
}

// The reduction's vertical step: every body adds a byte row into 16-bit sums
// as the plain body does, at every alignment of both and every tail length,
// wrapping modulo 2^16 alike.
TEST(AddBytes, EveryBodyEqualsTheReferenceAtEveryAlignmentAndTail) {
    struct Named {
        const char* name;
        kernels::AddBytesFn fn;
    };
    std::vector<Named> bodies;
    if (kernels::PathAvailable(kernels::Path::kSse2)) bodies.push_back({"sse2", kernels::sse2::AddBytes});
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::AddBytes});
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    for (const Named& body : bodies)
        for (int n = 0; n <= 70; ++n)
            for (int rowOffset = 0; rowOffset < 16; ++rowOffset)
                for (int sumOffset : {0, 1, 7}) {
                    const unsigned seed = 500u + unsigned(n);
                    const PlacedRun<std::uint8_t> row(RandomSamples<std::uint8_t>(n, 255, seed), rowOffset);
                    const std::vector<std::uint16_t> start = RandomSamples<std::uint16_t>(n, 65535, seed + 1);
                    PlacedRun<std::uint16_t> got(start, sumOffset), want(start, sumOffset);
                    body.fn(row.Data(), n, const_cast<std::uint16_t*>(got.Data()));
                    kernels::scalar::AddBytes(row.Data(), n, const_cast<std::uint16_t*>(want.Data()));
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(got.Data()[i], want.Data()[i])
                            << body.name << ": n " << n << ", offsets " << rowOffset << " / " << sumOffset << ", seed "
                            << seed << ", entry " << i;
                }
}

// The reduction's horizontal step, worked by hand: each block of f column
// sums (f rows each) becomes its mean over f x f pixels, rounded half up.
TEST(BlockMeans, ReferenceRoundsEachBlockMeanHalfUp) {
    const struct {
        int log2Factor;
        std::vector<std::uint16_t> sums;
        std::vector<std::uint16_t> means;
    } cases[] = {
        {0, {0, 7, 255}, {0, 7, 255}},
        // 3 / 4 -> 1, 6 / 4 -> 2 (half up), 1 / 4 -> 0, the largest block.
        {1, {1, 2, 3, 3, 0, 1, 510, 510}, {1, 2, 0, 255}},
        // 8 / 16 -> 1 (half up), 7 / 16 -> 0.
        {2, {4, 4, 0, 0, 3, 4, 0, 0}, {1, 0}},
        {3, std::vector<std::uint16_t>(8, 2040), {255}},
        {4, std::vector<std::uint16_t>(16, 4080), {255}},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.means.size());
        std::vector<std::uint16_t> out(n + 1, 999);
        kernels::scalar::BlockMeans(c.sums.data(), n, c.log2Factor, out.data());
        for (int x = 0; x < n; ++x) EXPECT_EQ(out[x], c.means[x]) << "factor 2^" << c.log2Factor << ", output " << x;
        EXPECT_EQ(out[n], 999) << "factor 2^" << c.log2Factor << ": wrote past n";
    }
}

// Every body gives the plain body's means for every factor, every count
// around its steps of eight and sixteen outputs, every alignment of the
// sums and of the output, on random sums and on the largest ones; it reads
// no sum past n * f (the sums end at the end of their block) and writes no
// output past n.
TEST(BlockMeans, EveryBodyEqualsTheReferenceAtEveryAlignmentAndTail) {
    struct Named {
        const char* name;
        kernels::BlockMeansFn fn;
    };
    std::vector<Named> bodies;
    if (kernels::PathAvailable(kernels::Path::kSse2)) bodies.push_back({"sse2", kernels::sse2::BlockMeans});
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::BlockMeans});
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    const std::uint16_t kUntouched = 0xABCD;
    for (const Named& body : bodies)
        for (int log2Factor = 0; log2Factor <= 4; ++log2Factor)
            for (int n = 0; n <= 70; ++n)
                for (bool largest : {false, true})
                    for (int sumOffset = 0; sumOffset < 8; ++sumOffset)
                        for (int outOffset : {0, 1, 7}) {
                            const unsigned seed = 800u + unsigned(n) + 100u * unsigned(log2Factor);
                            const unsigned maxSum = 255u << log2Factor;
                            const int count = n << log2Factor;
                            std::vector<std::uint16_t> samples = RandomSamples<std::uint16_t>(count, maxSum, seed);
                            if (largest) samples.assign(count, static_cast<std::uint16_t>(maxSum));
                            const PlacedRun<std::uint16_t> sums(samples, sumOffset);
                            std::vector<std::uint16_t> want(n + 8, kUntouched), got(n + 8, kUntouched);
                            kernels::scalar::BlockMeans(sums.Data(), n, log2Factor, want.data() + outOffset);
                            body.fn(sums.Data(), n, log2Factor, got.data() + outOffset);
                            for (int i = 0; i < n + 8; ++i)
                                ASSERT_EQ(got[i], want[i])
                                    << body.name << ": factor 2^" << log2Factor << ", n " << n << ", offsets "
                                    << sumOffset << " / " << outOffset << ", seed " << seed
                                    << (largest ? ", largest sums" : "") << ", entry " << i;
                        }
}

// The score bodies give the plain body's bits for every count around their
// steps of two and four, both score kinds, on window statistics from flat
// (zero variance) to the largest, at every start alignment of the inputs.
TEST(ScoreRow, EveryBodyGivesThePlainBodysBits) {
    struct Named {
        const char* name;
        kernels::ScoreRowFn fn;
    };
    std::vector<Named> bodies;
    if (kernels::PathAvailable(kernels::Path::kSse2)) bodies.push_back({"sse2", kernels::sse2::ScoreRow});
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::ScoreRow});
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    std::mt19937 rng(2026);
    const int n = 37, templ = 1024;  // window statistics of a 32 x 32 template
    std::vector<double> dot(n + 4), sum(n + 4), squares(n + 4);
    for (int i = 0; i < n + 4; ++i) {
        const int kind = static_cast<int>(rng() % 4);
        const double mean = kind == 0 ? 255.0 : static_cast<double>(rng() % 256);
        const double spread = kind == 1 ? 0.0 : static_cast<double>(rng() % 128);
        sum[i] = mean * templ;
        squares[i] = (mean * mean + spread * spread) * templ;  // flat when spread is 0
        dot[i] = static_cast<double>(rng() % 16000000);
    }
    kernels::ScoreConstants k;
    k.kT = 1.0 / 3000.0;
    k.invN = 1.0 / (templ + 2.220446049250313e-16);
    k.templateSum = 130.0 * templ;
    k.epsilon = 1.1920928955078125e-07;
    for (const Named& body : bodies)
        for (bool coefficient : {false, true})
            for (int count = 0; count <= n; ++count)
                for (int offset = 0; offset < 4; ++offset) {
                    std::vector<float> want(count + 1, -9.0f), got(count + 1, -9.0f);
                    kernels::scalar::ScoreRow(coefficient, dot.data() + offset, sum.data() + offset,
                                              squares.data() + offset, count, k, want.data());
                    body.fn(coefficient, dot.data() + offset, sum.data() + offset, squares.data() + offset, count, k,
                            got.data());
                    ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * (count + 1)), 0)
                        << body.name << (coefficient ? " coefficient" : " cross-correlation") << ", count " << count
                        << ", offset " << offset;
                }
}

// ------------------------------------------------------------------ byte quads and 32-bit window statistics

namespace {

// The template of tw x th samples as the byte-quad kernel takes it: each
// sample less the bias as a signed byte, zero beyond tw.
std::vector<std::uint32_t> BiasedQuads(const std::vector<std::uint16_t>& samples, int tw, int th) {
    const int tq = kernels::TemplateQuads(tw);
    std::vector<std::uint32_t> t(static_cast<std::size_t>(tq) * th, 0u);
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) {
            const int biased = int(samples[static_cast<std::size_t>(r) * tw + c]) - kernels::kDotBias;
            t[static_cast<std::size_t>(r) * tq + c / 4] |= std::uint32_t(static_cast<std::uint8_t>(biased))
                                                           << (8 * (c % 4));
        }
    return t;
}

struct QuadBodies {
    const char* name;
    kernels::QuadRow8Fn row8;
    kernels::QuadRow16Fn row16;
    kernels::CorrelateQuadsFn correlate;
};

// The byte-quad bodies this processor can run.
std::vector<QuadBodies> SimdQuadBodies() {
    std::vector<QuadBodies> bodies;
    if (kernels::HasByteQuads(kernels::Path::kAvx2))
        bodies.push_back(
            {"avx512", kernels::avx512::QuadRow8, kernels::avx512::QuadRow16, kernels::avx512::CorrelateQuads});
    return bodies;
}

}  // namespace

// The plain quad bodies state the plain correlation less the bias times the
// window sum, on samples from 0 to 255 with templates of every width around
// the quads and the kernel's blocks of sixteen placements.
TEST(CorrelateQuads, ReferenceIsTheBiasedDot) {
    unsigned seed = 40;
    for (int tw : {1, 3, 4, 5, 16, 17})
        for (int th : {1, 2, 5})
            for (int outW : {1, 15, 16, 17, 33})
                for (int outH : {1, 3}) {
                    ++seed;
                    const int tq = kernels::TemplateQuads(tw), reach = kernels::QuadReach(outW, tq);
                    const int cols = outW + tw - 1, rows = outH + th - 1;
                    const std::vector<std::uint16_t> samples = RandomSamples<std::uint16_t>(tw * th, 255, seed);
                    const std::vector<std::uint8_t> image = RandomSamples<std::uint8_t>(cols * rows, 255, seed + 1);
                    std::vector<std::uint32_t> quads(static_cast<std::size_t>(reach) * rows, 0xDEADBEEFu);
                    for (int r = 0; r < rows; ++r)
                        kernels::scalar::QuadRow8(image.data() + r * cols, cols, reach, quads.data() + r * reach);
                    std::vector<std::int64_t> out(static_cast<std::size_t>(outW) * outH, -1);
                    kernels::scalar::CorrelateQuads(BiasedQuads(samples, tw, th).data(), tq, th, quads.data(), reach,
                                                    outW, outH, out.data(), outW);
                    for (int y = 0; y < outH; ++y)
                        for (int x = 0; x < outW; ++x) {
                            std::int64_t want = 0;
                            for (int j = 0; j < th; ++j)
                                for (int i = 0; i < tw; ++i)
                                    want +=
                                        (int(samples[j * tw + i]) - kernels::kDotBias) * image[(y + j) * cols + x + i];
                            ASSERT_EQ(out[y * outW + x], want) << "T " << tw << "x" << th << ", out " << outW << "x"
                                                               << outH << " at " << x << "," << y;
                        }
                }
}

// Every quad-row body gives the plain body's quads for every count around
// its steps of sixteen, every number of samples left in the row (reading
// none past them: they end at the end of their block) and every alignment.
TEST(CorrelateQuads, QuadRowBodiesEqualTheReferenceAtEveryAlignmentAndTail) {
    const std::vector<QuadBodies> bodies = SimdQuadBodies();
    if (bodies.empty()) GTEST_SKIP() << "no byte-quad body runs here";
    for (const QuadBodies& body : bodies)
        for (int n = 0; n <= 40; ++n)
            for (int avail : {0, 1, n - 3, n, n + 2, n + 3, n + 20})
                for (int offset = 0; offset < 16; ++offset) {
                    if (avail < 0) continue;
                    const unsigned seed = 900u + unsigned(n) + 50u * unsigned(avail);
                    const PlacedRun<std::uint8_t> bytes(RandomSamples<std::uint8_t>(avail, 255, seed), offset);
                    const PlacedRun<std::uint16_t> words(RandomSamples<std::uint16_t>(avail, 255, seed), offset / 2);
                    std::vector<std::uint32_t> want(n + 1, 7u), got8(n + 1, 7u), got16(n + 1, 7u);
                    kernels::scalar::QuadRow8(bytes.Data(), avail, n, want.data());
                    body.row8(bytes.Data(), avail, n, got8.data());
                    body.row16(words.Data(), avail, n, got16.data());
                    for (int m = 0; m <= n; ++m) {
                        ASSERT_EQ(got8[m], want[m]) << body.name << " 8-bit: n " << n << ", avail " << avail
                                                    << ", offset " << offset << ", quad " << m;
                        ASSERT_EQ(got16[m], want[m]) << body.name << " 16-bit: n " << n << ", avail " << avail
                                                     << ", offset " << offset << ", quad " << m;
                    }
                }
}

// Every byte-quad correlation body gives the plain body's totals for every
// template width around the quads, placements around the blocks of sixteen
// and sixty-four, odd and even rows, template heights below, at and above
// the bodies' blocks of output rows, from the smallest to the largest
// samples; it writes nothing past outW.
TEST(CorrelateQuads, SimdBodiesEqualTheReferenceAtEveryTail) {
    const std::vector<QuadBodies> bodies = SimdQuadBodies();
    if (bodies.empty()) GTEST_SKIP() << "no byte-quad body runs here";
    unsigned seed = 300;
    for (const QuadBodies& body : bodies)
        for (int tw : {1, 4, 7, 16, 33})
            for (int th : {1, 2, 3, 4, 5, 12})
                for (int outW : {1, 15, 16, 17, 48, 63, 64, 65, 80})
                    for (int outH : {1, 2, 3, 4, 5, 9})
                        for (unsigned maxValue : {255u, 0u}) {
                            ++seed;
                            const int tq = kernels::TemplateQuads(tw), reach = kernels::QuadReach(outW, tq);
                            const int rows = outH + th - 1;
                            const std::vector<std::uint32_t> templ =
                                BiasedQuads(RandomSamples<std::uint16_t>(tw * th, maxValue, seed), tw, th);
                            std::vector<std::uint32_t> quads(static_cast<std::size_t>(reach) * rows);
                            const std::vector<std::uint8_t> image =
                                RandomSamples<std::uint8_t>(reach * rows, maxValue, seed + 1);
                            for (int r = 0; r < rows; ++r)
                                kernels::scalar::QuadRow8(image.data() + r * reach, reach, reach,
                                                          quads.data() + r * reach);
                            const int outStride = outW + 5;
                            std::vector<std::int64_t> want(static_cast<std::size_t>(outStride) * outH, -7), got = want;
                            kernels::scalar::CorrelateQuads(templ.data(), tq, th, quads.data(), reach, outW, outH,
                                                            want.data(), outStride);
                            body.correlate(templ.data(), tq, th, quads.data(), reach, outW, outH, got.data(),
                                           outStride);
                            ASSERT_EQ(got, want) << body.name << ": T " << tw << "x" << th << ", out " << outW << "x"
                                                 << outH << ", max " << maxValue;
                        }
}

// The 32-bit column steps give the plain body's sums at every alignment and
// tail around their steps of eight and sixteen, with and without a leaving
// row, modulo 2^32 alike.
TEST(WindowScores, ColumnStepBodiesEqualTheReference) {
    struct Steps {
        const char* name;
        kernels::ColumnStep8Fn step8;
        kernels::ColumnStep16Fn step16;
    };
    std::vector<Steps> bodies;
    if (kernels::PathAvailable(kernels::Path::kAvx2))
        bodies.push_back({"avx2", kernels::avx2::ColumnStep8, kernels::avx2::ColumnStep16});
    if (kernels::HasByteQuads(kernels::Path::kAvx2))
        bodies.push_back({"avx512", kernels::avx512::ColumnStep8, kernels::avx512::ColumnStep16});
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    for (const Steps& body : bodies)
        for (int cols = 0; cols <= 40; ++cols)
            for (int offset = 0; offset < 16; ++offset)
                for (bool leaves : {false, true}) {
                    const unsigned seed = 1200u + unsigned(cols);
                    const PlacedRun<std::uint8_t> in8(RandomSamples<std::uint8_t>(cols, 255, seed), offset);
                    const PlacedRun<std::uint8_t> out8(RandomSamples<std::uint8_t>(cols, 255, seed + 1), 15 - offset);
                    const PlacedRun<std::uint16_t> in16(RandomSamples<std::uint16_t>(cols, 65535, seed), offset / 2);
                    const PlacedRun<std::uint16_t> out16(RandomSamples<std::uint16_t>(cols, 65535, seed + 1),
                                                         offset % 8);
                    const std::vector<std::uint32_t> start = RandomSamples<std::uint32_t>(cols, 0xFFFFFFFFu, seed + 2);
                    std::vector<std::uint32_t> wantQ = start, wantS = start, gotQ = start, gotS = start;
                    kernels::scalar::ColumnStep8(leaves ? out8.Data() : nullptr, in8.Data(), cols, wantQ.data(),
                                                 wantS.data());
                    body.step8(leaves ? out8.Data() : nullptr, in8.Data(), cols, gotQ.data(), gotS.data());
                    ASSERT_EQ(gotQ, wantQ) << body.name << " 8-bit squares, cols " << cols << ", offset " << offset;
                    ASSERT_EQ(gotS, wantS) << body.name << " 8-bit sums, cols " << cols << ", offset " << offset;
                    wantQ = wantS = gotQ = gotS = start;
                    kernels::scalar::ColumnStep16(leaves ? out16.Data() : nullptr, in16.Data(), cols, wantQ.data(),
                                                  wantS.data());
                    body.step16(leaves ? out16.Data() : nullptr, in16.Data(), cols, gotQ.data(), gotS.data());
                    ASSERT_EQ(gotQ, wantQ) << body.name << " 16-bit squares, cols " << cols << ", offset " << offset;
                    ASSERT_EQ(gotS, wantS) << body.name << " 16-bit sums, cols " << cols << ", offset " << offset;
                }
}

// The plain window scores are ScoreRow's bits on the windows' exact sums,
// and the SIMD bodies give the same bits for every count around their steps
// of eight and sixteen, every width, both score kinds, plain and biased
// dots, at every alignment of the inputs, from flat windows to the largest
// totals.
TEST(WindowScores, EveryBodyGivesScoreRowsBitsOnTheWindowSums) {
    struct NamedWindowScores {
        const char* name;
        kernels::WindowScoresFn fn;
    };
    std::vector<NamedWindowScores> bodies;
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::WindowScores});
    if (kernels::HasByteQuads(kernels::Path::kAvx2)) bodies.push_back({"avx512", kernels::avx512::WindowScores});
    kernels::ScoreConstants k;
    k.kT = 1.0 / 3000.0;
    k.invN = 1.0 / (256 + 2.220446049250313e-16);
    k.templateSum = 130.0 * 256;
    k.epsilon = 1.1920928955078125e-07;
    std::mt19937 rng(77);
    for (int tw : {1, 5, 8, 16, 33})
        for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 64})
            for (int offset = 0; offset < 4; ++offset)
                for (bool flat : {false, true}) {
                    // Column sums of th = 256 / tw rows (at least 1), the
                    // largest when flat: every window total below 2^31.
                    const int th = std::max(1, 256 / tw);
                    const int cols = n + tw;  // one spare column
                    std::vector<std::uint32_t> sums(cols + offset), squares(cols + offset);
                    std::vector<std::int64_t> dot(n + offset);
                    for (int c = 0; c < cols + offset; ++c) {
                        std::uint32_t s = 0, q = 0;
                        for (int r = 0; r < th; ++r) {
                            const std::uint32_t v = flat ? 255u : rng() % 256;
                            s += v;
                            q += v * v;
                        }
                        sums[c] = s;
                        squares[c] = q;
                    }
                    for (std::int64_t& d : dot) d = flat ? 0 : static_cast<std::int64_t>(rng() % 16000000);
                    for (bool zncc : {false, true})
                        for (int bias : {0, 1, 77, kernels::kDotBias, 255}) {
                            // The reference: windows summed in 64 bits, then ScoreRow.
                            std::vector<double> dd(n), sd(n), qd(n);
                            for (int x = 0; x < n; ++x) {
                                std::int64_t s = 0, q = 0;
                                for (int c = 0; c < tw; ++c) {
                                    s += sums[offset + x + c];
                                    q += squares[offset + x + c];
                                }
                                dd[x] = static_cast<double>(dot[offset + x] + bias * s);
                                sd[x] = static_cast<double>(s);
                                qd[x] = static_cast<double>(q);
                            }
                            std::vector<float> want(n + 1, -9.0f), plain(n + 1, -9.0f), simd(n + 1, -9.0f);
                            kernels::scalar::ScoreRow(zncc, dd.data(), sd.data(), qd.data(), n, k, want.data());
                            kernels::scalar::WindowScores(zncc, bias, dot.data() + offset, sums.data() + offset,
                                                          squares.data() + offset, tw, n, k, plain.data());
                            ASSERT_EQ(std::memcmp(want.data(), plain.data(), sizeof(float) * (n + 1)), 0)
                                << "plain: tw " << tw << ", n " << n << ", zncc " << zncc << ", bias " << bias;
                            for (const NamedWindowScores& body : bodies) {
                                body.fn(zncc, bias, dot.data() + offset, sums.data() + offset, squares.data() + offset,
                                        tw, n, k, simd.data());
                                ASSERT_EQ(std::memcmp(want.data(), simd.data(), sizeof(float) * (n + 1)), 0)
                                    << body.name << ": tw " << tw << ", n " << n << ", zncc " << zncc << ", bias "
                                    << bias << ", offset " << offset << (flat ? ", flat" : "");
                            }
                        }
                }
}

// The reduction by 2 in one step equals the two-step reduction (both rows
// added into column sums, then the block means), and every body equals the
// plain one at every alignment of both rows and every count around its
// steps of sixteen; the rows end at the end of their blocks.
TEST(Means2x2, EveryBodyEqualsTheTwoStepReduction) {
    std::vector<std::pair<const char*, kernels::Means2x2Fn>> bodies = {{"scalar", kernels::scalar::Means2x2}};
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::Means2x2});
    for (const auto& body : bodies)
        for (int n = 0; n <= 40; ++n)
            for (int offset = 0; offset < 16; ++offset)
                for (bool largest : {false, true}) {
                    const unsigned seed = 1500u + unsigned(n);
                    std::vector<std::uint8_t> rowA = RandomSamples<std::uint8_t>(2 * n, 255, seed);
                    std::vector<std::uint8_t> rowB = RandomSamples<std::uint8_t>(2 * n, 255, seed + 1);
                    if (largest) rowA.assign(2 * n, 255), rowB.assign(2 * n, 255);
                    const PlacedRun<std::uint8_t> a(rowA, offset), b(rowB, 15 - offset);
                    std::vector<std::uint16_t> sums(2 * n, 0), want(n + 1, 9), got(n + 1, 9);
                    kernels::scalar::AddBytes(a.Data(), 2 * n, sums.data());
                    kernels::scalar::AddBytes(b.Data(), 2 * n, sums.data());
                    kernels::scalar::BlockMeans(sums.data(), n, 1, want.data());
                    body.second(a.Data(), b.Data(), n, got.data());
                    ASSERT_EQ(got, want) << body.first << ": n " << n << ", offset " << offset
                                         << (largest ? ", largest" : "");
                }
}

// The reduction from the rows in one step equals the two-step reduction
// (the f rows added into column sums, then the block means) for every
// factor, every count around each body's steps (4 ... 32 outputs), every
// start alignment within 64 bytes, rows a few bytes wider than the blocks,
// random and largest samples; the last row ends at the end of its block and
// nothing past n outputs is written.
TEST(BlockMeansRows, EveryBodyEqualsTheTwoStepReductionAtEveryAlignmentAndTail) {
    std::vector<std::pair<const char*, kernels::BlockMeansRowsFn>> bodies = {
        {"scalar", kernels::scalar::BlockMeansRows}};
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::BlockMeansRows});
    if (kernels::Avx512Available()) bodies.push_back({"avx512", kernels::avx512::BlockMeansRows});
    const std::uint16_t kUntouched = 0xABCD;
    // Past two steps and every tail of the widest body at each factor (32,
    // 32, 16, 8, 4 outputs a step).
    const int kLastCount[] = {70, 70, 40, 24, 12};
    for (const auto& body : bodies)
        for (int log2Factor = 0; log2Factor <= 4; ++log2Factor)
            for (int n = 0; n <= kLastCount[log2Factor]; ++n)
                for (int offset = 0; offset < 64; ++offset)
                    for (bool largest : {false, true}) {
                        if (largest && offset > 1) continue;
                        const int f = 1 << log2Factor, width = f * n, stride = width + 3;
                        const unsigned seed = 2100u + unsigned(n) + 100u * unsigned(log2Factor) + 7u * unsigned(offset);
                        std::vector<std::uint8_t> samples =
                            RandomSamples<std::uint8_t>(stride * (f - 1) + width, 255, seed);
                        if (largest) samples.assign(samples.size(), 255);
                        const PlacedRun<std::uint8_t> rows(samples, offset);
                        std::vector<std::uint16_t> sums(static_cast<std::size_t>(width), 0);
                        std::vector<std::uint16_t> want(n + 4, kUntouched), got(n + 4, kUntouched);
                        for (int j = 0; j < f; ++j)
                            kernels::scalar::AddBytes(rows.Data() + j * stride, width, sums.data());
                        kernels::scalar::BlockMeans(sums.data(), n, log2Factor, want.data());
                        body.second(rows.Data(), stride, n, log2Factor, got.data());
                        ASSERT_EQ(got, want) << body.first << ": factor " << f << ", n " << n << ", offset " << offset
                                             << ", seed " << seed << (largest ? ", largest" : "");
                    }
}

// The byte-row correlation gives the byte-quad correlation's integers (the
// same template, its samples less the bias), and every body the plain one's:
// template widths around the 64-byte pieces and the 32-byte last pieces
// (rows that end 1 ... 32 and 33 ... 63 bytes into a piece), 1 ... 3 rows and
// tall ones whose rows do not fill the accumulator sets evenly, windows of
// 1 ... 9 x 1 ... 3 placements and the wider ones below (every count modulo
// 8, and groups of every size from 1 to 8), every start alignment within 64
// bytes; the image holds exactly the bytes the placements cover, its last
// row ending at the end of its block.
TEST(CorrelateRows, EveryBodyEqualsTheQuadCorrelationAtEveryAlignment) {
    std::vector<std::pair<const char*, kernels::CorrelateRowsFn>> bodies = {{"scalar", kernels::scalar::CorrelateRows}};
    if (kernels::HasByteQuads(kernels::Path::kAvx2)) bodies.push_back({"avx512", kernels::avx512::CorrelateRows});
    struct Window {
        int outW, outH;
    };
    std::vector<Window> windows;
    for (int outW = 1; outW <= 9; ++outW)
        for (int outH = 1; outH <= 3; ++outH) windows.push_back({outW, outH});
    for (const Window w : {Window{5, 5}, Window{4, 5}, Window{6, 5}, Window{7, 4}, Window{8, 8}, Window{3, 11}})
        windows.push_back(w);
    for (int tw : {1, 3, 17, 24, 32, 33, 48, 63, 64, 65, 96, 97, 130})
        for (int th : {1, 2, 3, 5, 13})
            for (const Window window : windows) {
                const int outW = window.outW, outH = window.outH;
                const unsigned seed = 3000u + unsigned(tw * 97 + th * 13 + outW * 5 + outH);
                const int width = outW + tw - 1, rows = outH + th - 1, stride = width + 5;
                const std::vector<std::uint8_t> samples =
                    RandomSamples<std::uint8_t>(stride * (rows - 1) + width, 255, seed);
                const std::vector<std::uint8_t> t = RandomSamples<std::uint8_t>(tw * th, 255, seed + 1);
                // The template in both forms.
                const int rowBytes = kernels::TemplateRowBytes(tw), tq = kernels::TemplateQuads(tw);
                std::vector<std::int8_t> templ(static_cast<std::size_t>(rowBytes) * th, 0);
                std::vector<std::uint32_t> templ4(static_cast<std::size_t>(tq) * th, 0u);
                for (int j = 0; j < th; ++j)
                    for (int i = 0; i < tw; ++i) {
                        const int biased = int(t[j * tw + i]) - kernels::kDotBias;
                        templ[j * rowBytes + i] = static_cast<std::int8_t>(biased);
                        templ4[j * tq + i / 4] |= std::uint32_t(static_cast<std::uint8_t>(biased)) << (8 * (i % 4));
                    }
                // The quad correlation's answer, from quad rows of the same bytes.
                const int reach = kernels::QuadReach(outW, tq);
                std::vector<std::uint32_t> quads(static_cast<std::size_t>(reach) * rows);
                for (int r = 0; r < rows; ++r)
                    kernels::scalar::QuadRow8(samples.data() + r * stride, width, reach, quads.data() + r * reach);
                std::vector<std::int64_t> want(outW * outH);
                kernels::scalar::CorrelateQuads(templ4.data(), tq, th, quads.data(), reach, outW, outH, want.data(),
                                                outW);
                for (const auto& body : bodies)
                    for (int offset = 0; offset < 64; ++offset) {
                        const PlacedRun<std::uint8_t> image(samples, offset);
                        std::vector<std::int64_t> got(outW * outH + 1, -7);
                        body.second(templ.data(), tw, th, image.Data(), stride, outW, outH, got.data(), outW);
                        ASSERT_EQ(got.back(), -7) << body.first << ": wrote past the outputs";
                        got.pop_back();
                        ASSERT_EQ(got, want) << body.first << ": template " << tw << " x " << th << ", window " << outW
                                             << " x " << outH << ", offset " << offset;
                    }
            }
}
