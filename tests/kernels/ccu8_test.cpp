// The SSE2 8-bit correlation kernels against their scalar references at every
// alignment and tail length, and the references against plain exact sums.
#include "kernels/ccu8.h"

#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

namespace kernels = velto::kernels;
namespace sse2 = velto::kernels::sse2;
namespace scalar = velto::kernels::scalar;
using velto_test::ExpectSameOneOperand;
using velto_test::ExpectSameTwoOperands;
using velto_test::RandomSamples;

namespace {
const std::vector<int> kLongRuns = {1000, 4099, 65543, 300007};
}  // namespace

TEST(Ccu8Kernels, Sse2EqualsReferenceAtEveryAlignmentAndLength) {
    ExpectSameOneOperand<std::uint8_t>("SquareSum8u", sse2::SquareSum8u, scalar::SquareSum8u, 255, kLongRuns);
    ExpectSameOneOperand<std::uint8_t>(
        "SquareSum8uParallel", [](const std::uint8_t* a, int n) { return sse2::SquareSum8uParallel(a, n); },
        scalar::SquareSum8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8u", sse2::Dot8u, scalar::Dot8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>(
        "Dot8uParallel",
        [](const std::uint8_t* a, const std::uint8_t* b, int n) { return sse2::Dot8uParallel(a, b, n); }, scalar::Dot8u,
        255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8uWrapping", sse2::Dot8uWrapping, scalar::Dot8uWrapping, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("DotFour8u", kernels::DotFour8u, scalar::Dot8u, 255, kLongRuns);
}

TEST(Ccu8Kernels, Avx2EqualsReferenceAtEveryAlignmentAndLength) {
    if (!velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    ExpectSameOneOperand<std::uint8_t>("SquareSum8u", kernels::avx2::SquareSum8u, scalar::SquareSum8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8u", kernels::avx2::Dot8u, scalar::Dot8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8uWrapping", kernels::avx2::Dot8uWrapping, scalar::Dot8uWrapping, 255,
                                        kLongRuns);
    // All-255 runs past the point where the lanes are widened (2048 steps of
    // 128 bytes) stay exact.
    for (int n : {2048 * 128 - 1, 2048 * 128, 2048 * 128 + 16, 2 * 2048 * 128 + 37, 1 << 21}) {
        const std::vector<std::uint8_t> full(n, 255);
        EXPECT_EQ(kernels::avx2::SquareSum8u(full.data(), n), std::int64_t(n) * 65025) << "n " << n;
        EXPECT_EQ(kernels::avx2::Dot8u(full.data(), full.data(), n), std::int64_t(n) * 65025) << "n " << n;
    }
    // The lanes themselves, from lanes already holding values near the wrap.
    for (int blocks : {0, 1, 2, 3, 4, 5, 7, 8, 9, 33, 1001}) {
        const auto a = RandomSamples<std::uint8_t>(blocks * 16, 255, 51u + unsigned(blocks));
        const auto b = RandomSamples<std::uint8_t>(blocks * 16, 255, 52u + unsigned(blocks));
        std::uint32_t want[4] = {0xFFFFFF00u, 7u, 0x80000000u, 0xFFFFFFFFu};
        std::uint32_t got[4] = {want[0], want[1], want[2], want[3]};
        scalar::Dot8uLanes(a.data(), b.data(), blocks, want);
        kernels::avx2::Dot8uLanes(a.data(), b.data(), blocks, got);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "blocks " << blocks << ", lane " << k;
    }
}

// The lanes carry on from call to call (the region kernel feeds one row per
// call), so the SSE2 body must add to lanes it is given, not start over.
TEST(Ccu8Kernels, LaneAccumulationCarriesOverCalls) {
    for (int blocks : {0, 1, 2, 3, 7, 40}) {
        const auto a = RandomSamples<std::uint8_t>(blocks * 16, 255, 21u + unsigned(blocks));
        const auto b = RandomSamples<std::uint8_t>(blocks * 16, 255, 22u + unsigned(blocks));
        std::uint32_t got[4] = {4294967000u, 1u, 2147483648u, 77u};
        std::uint32_t want[4] = {4294967000u, 1u, 2147483648u, 77u};
        sse2::Dot8uLanes(a.data(), b.data(), blocks, got);
        scalar::Dot8uLanes(a.data(), b.data(), blocks, want);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "blocks " << blocks << " lane " << k;
    }
}

TEST(Ccu8Kernels, ReferencesAreExactWithinTheirLimits) {
    for (int n : {0, 3, 4, 5, 15, 16, 17, 1001, 264207}) {
        const auto a = RandomSamples<std::uint8_t>(n, 255, 31u + unsigned(n));
        const auto b = RandomSamples<std::uint8_t>(n, 255, 32u + unsigned(n));
        std::int64_t dot = 0, squares = 0;
        for (int i = 0; i < n; ++i) {
            dot += a[i] * b[i];
            squares += a[i] * a[i];
        }
        EXPECT_EQ(scalar::Dot8u(a.data(), b.data(), n), dot) << "n " << n;
        EXPECT_EQ(scalar::Dot8uWrapping(a.data(), b.data(), n), dot) << "n " << n;
        EXPECT_EQ(scalar::SquareSum8u(a.data(), n), squares) << "n " << n;
    }
}

// All-255 data past the point where the SSE2 bodies move their 32-bit lanes
// into 64-bit ones: the exact kernels stay exact there and beyond.
TEST(Ccu8Kernels, ExactKernelsHoldAllMaximumDataOverLongRuns) {
    for (int n : {16384 * 16 - 1, 16384 * 16, 16384 * 16 + 16, 2 * 16384 * 16 + 37, 1 << 21}) {
        const std::vector<std::uint8_t> a(n, 255);
        const std::int64_t expected = std::int64_t(n) * 65025;
        EXPECT_EQ(sse2::SquareSum8u(a.data(), n), expected) << "n " << n;
        EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), n), expected) << "n " << n;
        EXPECT_EQ(sse2::Dot8u(a.data(), a.data(), n), expected) << "n " << n;
        EXPECT_EQ(sse2::Dot8uParallel(a.data(), a.data(), n), expected) << "n " << n;
        EXPECT_EQ(kernels::DotFour8u(a.data(), a.data(), n), expected) << "n " << n;
        EXPECT_EQ(sse2::Dot8uWrapping(a.data(), a.data(), n), scalar::Dot8uWrapping(a.data(), a.data(), n))
            << "n " << n;
    }
}

// Calls that read less than 512 KiB stay on the calling thread, where a team
// would not repay its start; a longer run gets one when the limit allows.
TEST(Ccu8Kernels, ParallelKernelsStayOnTheCallerBelowHalfAMebibyteRead) {
    const int n = 1 << 20;
    const auto a = RandomSamples<std::uint8_t>(n, 255, 43u);
    const struct {
        int n;
        bool dot;
        bool team;
    } cases[] = {
        {(512 << 10) - 16, false, false}, {(256 << 10) - 16, true, false}, {n, false, true}, {n / 2, true, true}};
    for (const auto& c : cases) {
        sse2::JudgeTeam(0.0, 1.0);  // no rest left from an earlier call on a busy machine
        int team = -1;
        const std::int64_t got = c.dot ? sse2::Dot8uParallel(a.data(), a.data(), c.n, &team)
                                       : sse2::SquareSum8uParallel(a.data(), c.n, &team);
        EXPECT_EQ(got, scalar::SquareSum8u(a.data(), c.n)) << "n " << c.n;
        if (!c.team) {
            EXPECT_EQ(team, 1) << "n " << c.n << (c.dot ? " dot" : " squares");
        } else if (omp_get_max_threads() > 1) {
            EXPECT_GT(team, 1) << "n " << c.n << (c.dot ? " dot" : " squares");
        }
    }
}

// A team call slower than the calling thread alone keeps the next 16 calls
// on the calling thread, then 32 after a second loss; the sums never change.
TEST(Ccu8Kernels, ATeamThatLostRestsBeforeItIsTriedAgain) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one thread only";
    const int n = 1 << 20;
    const auto a = RandomSamples<std::uint8_t>(n, 255, 44u);
    const std::int64_t squares = scalar::SquareSum8u(a.data(), n);
    for (int period : {16, 32}) {
        sse2::JudgeTeam(1.0, 0.5);
        for (int call = 0; call < period; ++call) {
            int team = -1;
            ASSERT_EQ(sse2::SquareSum8uParallel(a.data(), n, &team), squares);
            ASSERT_EQ(team, 1) << "rest of " << period << ", call " << call;
        }
    }
    sse2::JudgeTeam(0.0, 1.0);
    int team = -1;
    EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), n, &team), squares);
    EXPECT_GT(team, 1);
}

// The parallel kernels run on teams of 1, 2, 3 and the default size: the
// team never exceeds the caller's thread limit (nor four), and the sums are
// the same for every team. A num_threads(4) clause alone would override the
// caller's omp_set_num_threads(1) and never run the single-thread case.
TEST(Ccu8Kernels, ParallelTeamHonoursTheCallersThreadLimit) {
    const int n = (1 << 20) + 11;
    const auto a = RandomSamples<std::uint8_t>(n, 255, 41u), b = RandomSamples<std::uint8_t>(n, 255, 42u);
    const std::int64_t dot = scalar::Dot8u(a.data(), b.data(), n), squares = scalar::SquareSum8u(a.data(), n);
    const int previous = omp_get_max_threads();
    for (int limit : {1, 2, 3, 0}) {
        if (limit > 0) omp_set_num_threads(limit);
        const int allowed = limit > 0 ? limit : previous;
        int dotTeam = -1, squareTeam = -1;
        EXPECT_EQ(sse2::Dot8uParallel(a.data(), b.data(), n, &dotTeam), dot) << "limit " << limit;
        EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), n, &squareTeam), squares) << "limit " << limit;
        for (int team : {dotTeam, squareTeam}) {
            EXPECT_GE(team, 1) << "limit " << limit;
            EXPECT_LE(team, allowed < 4 ? allowed : 4) << "limit " << limit;
        }
        if (limit == 1) {
            EXPECT_EQ(dotTeam, 1);
            EXPECT_EQ(squareTeam, 1);
        }
        omp_set_num_threads(previous);
    }
}
