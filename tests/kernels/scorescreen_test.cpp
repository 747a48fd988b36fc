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
