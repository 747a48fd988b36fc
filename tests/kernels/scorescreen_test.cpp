// The screened window scores and the row scan for the first entry at a bar:
// the plain bodies against what they promise, and every SIMD body against
// the plain one at every alignment and tail.
#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kernels = velto::kernels;
using velto_test::PlacedRun;

namespace {

// The running column sums, dot products and score constants of a template
// of tw x th samples over an image row band th rows high and n + tw columns
// wide (one spare column), computed here in plain integers: the image holds
// noisy copies of the template, a flat stretch and plain noise, so the
// scores run from about -1 to 1 with flat windows among them.
struct Band {
    std::vector<std::uint32_t> sums, squares;
    std::vector<std::int64_t> dot;  // the dots less bias times the window sums
    kernels::ScoreConstants k{};
};

Band MakeBand(int tw, int th, int n, bool zncc, int bias, unsigned seed) {
    std::mt19937 rng(seed);
    const int cols = n + tw;
    std::vector<int> t(static_cast<std::size_t>(tw) * th), image(static_cast<std::size_t>(cols) * th);
    for (int& v : t) v = static_cast<int>(rng() % 256);
    for (int& v : image) v = static_cast<int>(rng() % 256);
    for (int at = static_cast<int>(rng() % 7); at + tw <= cols; at += 11 + static_cast<int>(rng() % 23)) {
        const int noise = static_cast<int>(rng() % 60);
        for (int j = 0; j < th; ++j)
            for (int i = 0; i < tw; ++i) {
                const int v = t[j * tw + i] + (noise ? static_cast<int>(rng() % (2 * noise + 1)) - noise : 0);
                image[j * cols + at + i] = std::min(255, std::max(0, v));
            }
    }
    const int flatAt = static_cast<int>(rng() % static_cast<unsigned>(cols));
    for (int c = flatAt; c < std::min(cols, flatAt + tw + 5); ++c)
        for (int j = 0; j < th; ++j) image[j * cols + c] = 200;
    Band band;
    band.sums.assign(cols, 0);
    band.squares.assign(cols, 0);
    for (int c = 0; c < cols; ++c)
        for (int j = 0; j < th; ++j) {
            const std::uint32_t v = static_cast<std::uint32_t>(image[j * cols + c]);
            band.sums[c] += v;
            band.squares[c] += v * v;
        }
    band.dot.assign(n, 0);
    for (int x = 0; x < n; ++x) {
        std::int64_t d = 0, s = 0;
        for (int j = 0; j < th; ++j)
            for (int i = 0; i < tw; ++i) {
                d += std::int64_t(t[j * tw + i]) * image[j * cols + x + i];
                s += image[j * cols + x + i];
            }
        band.dot[x] = d - bias * s;
    }
    std::int64_t tsum = 0, tsq = 0;
    for (int v : t) {
        tsum += v;
        tsq += std::int64_t(v) * v;
    }
    const double epsilon = 1.1920928955078125e-07;
    const int count = tw * th;
    band.k.epsilon = epsilon;
    band.k.invN = zncc ? 1.0 / (count + 2.220446049250313e-16) : 0.0;
    band.k.templateSum = zncc ? static_cast<double>(tsum) : 0.0;
    const double variance =
        zncc ? std::fabs(static_cast<double>(tsq) - band.k.templateSum * band.k.templateSum * band.k.invN)
             : static_cast<double>(tsq);
    band.k.kT = kernels::scalar::InvSqrt(variance + epsilon);
    return band;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The plain screened scores: a block is written as -infinity only where
// every one of its scores is below the floor, and then as a whole; every
// other entry is WindowScores' bits. Floors at a row's largest score (the
// block holding it has fifteen scores below and one exactly at the floor,
// so a screen without its margin drops it), just above it, and outside the
// screened range (nothing screened); a high floor does screen blocks.
TEST(ScoreScreen, PlainBodyWritesOnlyBlocksBelowTheFloorAsMinusInfinity) {
    unsigned seed = 300;
    for (int tw : {1, 5, 8, 16, 33})
        for (int n : {1, 15, 16, 17, 31, 32, 33, 47, 64, 70})
            for (bool zncc : {true, false})
                for (int bias : {0, kernels::kDotBias}) {
                    const int th = tw == 1 ? 9 : 3;
                    const Band band = MakeBand(tw, th, n, zncc, bias, ++seed);
                    std::vector<float> exact(n);
                    kernels::scalar::WindowScores(zncc, bias, band.dot.data(), band.sums.data(), band.squares.data(),
                                                  tw, n, band.k, exact.data());
                    const float top = *std::max_element(exact.begin(), exact.end());
                    const double floors[] = {-HUGE_VAL,
                                             0.0,
                                             kernels::kScreenMin / 2,
                                             0.35,
                                             0.9,
                                             static_cast<double>(top),
                                             std::nextafter(static_cast<double>(top), HUGE_VAL),
                                             kernels::kScreenMax * 2};
                    for (double floor : floors) {
                        std::vector<float> got(n + 1, 7.0f);
                        kernels::scalar::WindowScoresScreened(zncc, bias, band.dot.data(), band.sums.data(),
                                                              band.squares.data(), tw, n, band.k, floor, got.data());
                        const std::string what = "tw " + std::to_string(tw) + ", n " + std::to_string(n) + ", zncc " +
                                                 std::to_string(zncc) + ", bias " + std::to_string(bias) + ", floor " +
                                                 std::to_string(floor);
                        ASSERT_EQ(got[n], 7.0f) << what << ": wrote past the row";
                        const bool screened = floor >= kernels::kScreenMin && floor <= kernels::kScreenMax;
                        int dropped = 0;
                        for (int x0 = 0; x0 < n; x0 += kernels::kScreenBlock) {
                            const int x1 = std::min(n, x0 + kernels::kScreenBlock);
                            const bool none = got[x0] == -HUGE_VALF;
                            for (int x = x0; x < x1; ++x) {
                                if (none) {
                                    ASSERT_EQ(got[x], -HUGE_VALF) << what << ": block " << x0 << " cut at " << x;
                                    ASSERT_LT(static_cast<double>(exact[x]), floor) << what << ": x " << x;
                                } else {
                                    ASSERT_TRUE(SameBits(got[x], exact[x]))
                                        << what << ": x " << x << " " << got[x] << " against " << exact[x];
                                }
                            }
                            dropped += none;
                        }
                        if (!screened) {
                            EXPECT_EQ(dropped, 0) << what;
                        }
                        // The coefficient of noise stays far below 0.9: blocks
                        // without a copy in them go.
                        if (zncc && floor == 0.9 && n >= 64) {
                            EXPECT_GT(dropped, 0) << what;
                        }
                    }
                }
}

// The single-precision shortcut the SIMD bodies take before the double
// screen calls a placement below only where the double screen does (one
// placement screened alone: -infinity exactly when the double screen drops
// it). Placements are built from window statistics and a wanted score a few
// float roundings either side of the floor (where a shortcut without its
// margins goes wrong), far below it, on flat windows, at large totals and
// with dots too large for 32 bits; and the shortcut must decide nearly all
// placements clearly below the floor, or it would save nothing.
TEST(ScoreScreen, ShortcutCallsBelowOnlyWhatTheExactScreenDrops) {
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double ratios[] = {-1.0,     0.0,      0.5, 0.9,      0.99,     1 - 1e-5, 1 - 1e-6, 1 - 2e-7,
                             1 - 1e-7, 1 - 3e-8, 1.0, 1 + 3e-8, 1 + 1e-7, 1 + 1e-6, 1.01};
    int clear = 0, clearDecided = 0, decided = 0;
    for (bool zncc : {true, false})
        for (int bias : {0, kernels::kDotBias})
            for (int count : {9, 64, 576, 4096, 32768})
                for (double sigma : {0.0, 0.5, 4.0, 60.0})
                    for (double floor : {0.3, 0.55, 0.9})
                        for (double ratio : ratios)
                            for (int round = 0; round < 12; ++round) {
                                // The template's and the window's statistics.
                                const double tMean = 20 + 215 * unit(rng), tSigma = 10 + 60 * unit(rng);
                                const double iMean = 10 + 240 * unit(rng) * (1 - sigma / 128);
                                const double tsum = std::round(count * tMean);
                                const double tsq = std::round(count * (tMean * tMean + tSigma * tSigma));
                                kernels::ScoreConstants k{};
                                k.epsilon = 1.1920928955078125e-07;
                                k.invN = zncc ? 1.0 / (count + 2.220446049250313e-16) : 0.0;
                                k.templateSum = zncc ? tsum : 0.0;
                                k.kT = kernels::scalar::InvSqrt((zncc ? std::fabs(tsq - tsum * tsum * k.invN) : tsq) +
                                                                k.epsilon);
                                const std::uint32_t s = static_cast<std::uint32_t>(std::round(count * iMean));
                                const std::uint32_t q = static_cast<std::uint32_t>(
                                    std::round(count * (iMean * iMean + sigma * sigma * (0.25 + 0.75 * unit(rng)))));
                                // The dot whose score is about ratio * floor.
                                const double mean = k.invN * s;
                                const double v = zncc ? std::fabs(q - mean * s) + k.epsilon : q + k.epsilon;
                                const double want = (zncc ? mean * k.templateSum : 0.0) +
                                                    ratio * floor * std::sqrt(v) / k.kT + (unit(rng) - 0.5);
                                std::int64_t dot = std::max<std::int64_t>(0, std::llround(want));
                                // Now and then a dot past 32 bits, or constants the
                                // shortcut must refuse (kT negative or not a number).
                                if (round == 11) dot = (std::int64_t(1) << 31) - 1 + static_cast<int>(rng() % 3);
                                if (round == 10) dot = std::int64_t(1) << (33 + rng() % 19);
                                if (round == 9) k.kT = ratio < 0.5 ? -k.kT : std::nan("");
                                dot -= std::int64_t(bias) * s;
                                const std::uint32_t sums[2] = {s, 0}, squares[2] = {q, 0};
                                float exact = 0.0f;
                                kernels::scalar::WindowScoresScreened(zncc, bias, &dot, sums, squares, 1, 1, k, floor,
                                                                      &exact);
                                const bool shortcut = kernels::scalar::PreScreenBelow(zncc, bias, dot, s, q, k, floor);
                                ASSERT_TRUE(!shortcut || exact == -HUGE_VALF)
                                    << "zncc " << zncc << ", bias " << bias << ", count " << count << ", sigma "
                                    << sigma << ", floor " << floor << ", ratio " << ratio << ": dot " << dot << ", s "
                                    << s << ", q " << q;
                                decided += shortcut;
                                if (ratio <= 0.5 && sigma >= 4.0 && round < 9) {
                                    ++clear;
                                    clearDecided += shortcut;
                                }
                            }
    EXPECT_GT(decided, 0);
    EXPECT_GE(clearDecided, clear * 99 / 100) << clearDecided << " of " << clear;
    // Dots past 32 bits (whose low halves, or a narrowing that saturates,
    // would give about half or three quarters of the dot) with scores 1.2 times the floor: the
    // narrowed dot would call them below.
    struct Wide {
        bool zncc;
        int bias;
        std::int64_t d;
        std::uint32_t s, q;
    };
    const Wide wide[] = {{false, 0, std::int64_t(1) << 32, 0, 0x7FFFFFFF},
                         {false, kernels::kDotBias, std::int64_t(1) << 33, 1u << 25, 0x7FFFFFFF},
                         {true, 0, std::int64_t(1) << 32, 1000, 0x7FFFFFFF},
                         {true, kernels::kDotBias, std::int64_t(1) << 33, 1u << 25, 0x7FFFFFFF}};
    for (const Wide& w : wide) {
        const double floor = 0.55;
        kernels::ScoreConstants k{};
        k.epsilon = 1.1920928955078125e-07;
        k.invN = w.zncc ? 1.0 / 4096 : 0.0;
        k.templateSum = w.zncc ? 4096.0 * 100 : 0.0;
        const double mean = k.invN * w.s;
        const double v = w.zncc ? std::fabs(w.q - mean * w.s) + k.epsilon : w.q + k.epsilon;
        k.kT = 1.2 * floor * std::sqrt(v) / (static_cast<double>(w.d) - mean * k.templateSum);
        const std::int64_t dot = w.d - std::int64_t(w.bias) * w.s;
        const std::uint32_t sums[2] = {w.s, 0}, squares[2] = {w.q, 0};
        float exact = 0.0f;
        kernels::scalar::WindowScoresScreened(w.zncc, w.bias, &dot, sums, squares, 1, 1, k, floor, &exact);
        EXPECT_NEAR(exact, 1.2 * floor, 1e-6) << "zncc " << w.zncc << ", bias " << w.bias;
        EXPECT_FALSE(kernels::scalar::PreScreenBelow(w.zncc, w.bias, dot, w.s, w.q, k, floor))
            << "zncc " << w.zncc << ", bias " << w.bias;
        // A whole block of them, and a short last one, through the SIMD
        // bodies: the plain body's scores.
        if (kernels::HasByteQuads(kernels::Path::kAvx2))
            for (int n : {16, 5}) {
                const std::vector<std::int64_t> dots(n, dot);
                const std::vector<std::uint32_t> blockSums(n + 1, w.s), blockSquares(n + 1, w.q);
                std::vector<float> got(n, 0.0f);
                kernels::avx512::WindowScoresScreened(w.zncc, w.bias, dots.data(), blockSums.data(),
                                                      blockSquares.data(), 1, n, k, floor, got.data());
                for (float g : got) ASSERT_TRUE(SameBits(g, exact)) << "zncc " << w.zncc << ", bias " << w.bias;
            }
    }
}

// Every SIMD body writes the plain body's bits, -infinity included, for
// every count around the blocks of sixteen, every template width, both
// score kinds, plain and biased dots and every floor kind, at every
// alignment of the inputs.
TEST(ScoreScreen, EveryBodyWritesThePlainBodysBits) {
    struct Named {
        const char* name;
        kernels::WindowScoresScreenedFn fn;
    };
    std::vector<Named> bodies;
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::WindowScoresScreened});
    if (kernels::HasByteQuads(kernels::Path::kAvx2))
        bodies.push_back({"avx512", kernels::avx512::WindowScoresScreened});
    if (bodies.empty()) GTEST_SKIP() << "no SIMD body runs here";
    unsigned seed = 900;
    for (int tw : {1, 4, 8, 13, 16, 33})
        for (int n = 0; n <= 70; ++n)
            for (bool zncc : {true, false})
                for (int bias : {0, 77, kernels::kDotBias}) {
                    const int th = 3;
                    const Band band = MakeBand(tw, th, n, zncc, bias, ++seed);
                    std::vector<float> exact(n);
                    kernels::scalar::WindowScores(zncc, bias, band.dot.data(), band.sums.data(), band.squares.data(),
                                                  tw, n, band.k, exact.data());
                    const float top = n > 0 ? *std::max_element(exact.begin(), exact.end()) : 0.0f;
                    for (double floor : {-HUGE_VAL, 0.2, 0.6, static_cast<double>(top), 3.0}) {
                        std::vector<float> want(n + 1, 7.0f);
                        kernels::scalar::WindowScoresScreened(zncc, bias, band.dot.data(), band.sums.data(),
                                                              band.squares.data(), tw, n, band.k, floor, want.data());
                        for (int offset = 0; offset < 4; ++offset) {
                            // The inputs moved by offset entries, each ending
                            // where its allocation ends.
                            std::vector<std::uint32_t> sums(offset), squares(offset);
                            std::vector<std::int64_t> dot(offset);
                            sums.insert(sums.end(), band.sums.begin(), band.sums.end());
                            squares.insert(squares.end(), band.squares.begin(), band.squares.end());
                            dot.insert(dot.end(), band.dot.begin(), band.dot.end());
                            sums.shrink_to_fit();
                            squares.shrink_to_fit();
                            dot.shrink_to_fit();
                            for (const Named& body : bodies) {
                                std::vector<float> got(n + 1, 7.0f);
                                body.fn(zncc, bias, dot.data() + offset, sums.data() + offset, squares.data() + offset,
                                        tw, n, band.k, floor, got.data());
                                ASSERT_EQ(std::memcmp(want.data(), got.data(), sizeof(float) * (n + 1)), 0)
                                    << body.name << ": tw " << tw << ", n " << n << ", zncc " << zncc << ", bias "
                                    << bias << ", floor " << floor << ", offset " << offset;
                            }
                        }
                    }
                }
}

// The first entry at or above a bar: with the only such entry at every
// position of rows of every length around the bodies' steps (and none at
// all), after NaNs, -infinity and values just below the bar, at every
// alignment, each row ending where its allocation ends.
TEST(ScoreScreen, FirstAtLeastFindsTheFirstEntryAtTheBar) {
    struct Named {
        const char* name;
        kernels::FirstAtLeastFn fn;
    };
    std::vector<Named> bodies = {{"scalar", kernels::scalar::FirstAtLeast}};
    if (kernels::PathAvailable(kernels::Path::kAvx2)) bodies.push_back({"avx2", kernels::avx2::FirstAtLeast});
    if (kernels::HasByteQuads(kernels::Path::kAvx2)) bodies.push_back({"avx512", kernels::avx512::FirstAtLeast});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(5);
    for (float bar : {0.35f, -HUGE_VALF, 1.0f})
        for (int n = 0; n <= 140; ++n)
            for (int at = 0; at <= n; ++at) {
                std::vector<float> row(n);
                for (float& v : row) {
                    const unsigned r = rng() % 8;
                    v = bar == -HUGE_VALF || r == 0 ? nan
                        : r == 1                    ? -HUGE_VALF
                        : r == 2                    ? std::nextafter(bar, -HUGE_VALF)
                                                    : bar - static_cast<float>(rng() % 1000 + 1) / 1000.0f;
                }
                // At the bar, or above it; at == n: no entry reaches it.
                if (at < n) row[at] = rng() % 2 ? bar : std::nextafter(bar, HUGE_VALF);
                if (at + 1 < n && rng() % 2) row[at + 1 + rng() % (n - at - 1)] = bar;
                for (int offset = 0; offset < 16; offset += at % 3 == 0 ? 1 : 5) {
                    const PlacedRun<float> placed(row, offset);
                    for (const Named& body : bodies)
                        ASSERT_EQ(body.fn(placed.Data(), n, bar), at)
                            << body.name << ": n " << n << ", bar " << bar << ", offset " << offset;
                }
            }
}
