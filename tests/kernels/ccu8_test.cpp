// The SSE2, AVX2 and AVX-512 8-bit correlation kernels against their scalar
// references at every alignment and tail length, and the references against
// plain exact sums.
#include "kernels/ccu8.h"

#include "kernels/ccu16.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"
#include "parallel.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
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

namespace {

// The wide (AVX2, AVX-512) bodies of the 8-bit products.
struct WideBodies {
    std::int64_t (*squareSum)(const std::uint8_t*, int);
    std::int64_t (*dot)(const std::uint8_t*, const std::uint8_t*, int);
    std::int64_t (*wrapping)(const std::uint8_t*, const std::uint8_t*, int);
    void (*lanes)(const std::uint8_t*, const std::uint8_t*, int, std::uint32_t[4]);
};

// The bodies against the references at every alignment and tail, over
// all-255 runs on both sides of the point where `flushBytes` bytes have been
// summed and the 32-bit lanes are widened, and with lanes that start near
// the wrap (every step size and remainder of whole blocks).
void ExpectSameAsReferences(const char* name, const WideBodies& body, int flushBytes) {
    SCOPED_TRACE(name);
    ExpectSameOneOperand<std::uint8_t>("SquareSum8u", body.squareSum, scalar::SquareSum8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8u", body.dot, scalar::Dot8u, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("Dot8uWrapping", body.wrapping, scalar::Dot8uWrapping, 255, kLongRuns);
    for (int n : {flushBytes - 1, flushBytes, flushBytes + 16, 2 * flushBytes + 37, 1 << 21}) {
        const std::vector<std::uint8_t> full(n, 255);
        EXPECT_EQ(body.squareSum(full.data(), n), std::int64_t(n) * 65025) << "n " << n;
        EXPECT_EQ(body.dot(full.data(), full.data(), n), std::int64_t(n) * 65025) << "n " << n;
    }
    for (int blocks : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 15, 16, 17, 33, 1001}) {
        const auto a = RandomSamples<std::uint8_t>(blocks * 16, 255, 51u + unsigned(blocks));
        const auto b = RandomSamples<std::uint8_t>(blocks * 16, 255, 52u + unsigned(blocks));
        std::uint32_t want[4] = {0xFFFFFF00u, 7u, 0x80000000u, 0xFFFFFFFFu};
        std::uint32_t got[4] = {want[0], want[1], want[2], want[3]};
        scalar::Dot8uLanes(a.data(), b.data(), blocks, want);
        body.lanes(a.data(), b.data(), blocks, got);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "blocks " << blocks << ", lane " << k;
    }
}

}  // namespace

TEST(Ccu8Kernels, Avx2EqualsReferenceAtEveryAlignmentAndLength) {
    if (!velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    // The AVX2 bodies widen their lanes after 2048 steps of 128 bytes.
    ExpectSameAsReferences(
        "avx2",
        {kernels::avx2::SquareSum8u, kernels::avx2::Dot8u, kernels::avx2::Dot8uWrapping, kernels::avx2::Dot8uLanes},
        2048 * 128);
}

TEST(Ccu8Kernels, Avx512EqualsReferenceAtEveryAlignmentAndLength) {
    if (!kernels::Avx512Available()) GTEST_SKIP() << "no AVX-512 here";
    // The AVX-512 bodies widen theirs after 4096 steps of 128 bytes.
    ExpectSameAsReferences("avx512",
                           {kernels::avx512::SquareSum8u, kernels::avx512::Dot8u, kernels::avx512::Dot8uWrapping,
                            kernels::avx512::Dot8uLanes},
                           4096 * 128);
}

// The AVX2 path's table takes the AVX-512 products exactly where they run:
// where the processor has AVX-512 F and BW and the operating system keeps
// their registers (the compiler's own processor check says the same).
TEST(Ccu8Kernels, TheAvx2PathTakesTheAvx512ProductsWhereTheyRun) {
    if (!kernels::PathAvailable(kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    EXPECT_EQ(kernels::Avx512Available(),
              kernels::avx512::Compiled() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"));
#endif
    ASSERT_TRUE(kernels::ForcePath(kernels::Path::kAvx2));
    const kernels::KernelTable table = kernels::Kernels();
    kernels::ResetPath();
    EXPECT_EQ(table.path, kernels::Path::kAvx2);
    const bool wide = kernels::Avx512Available();
    EXPECT_EQ(table.dot8u, wide ? kernels::avx512::Dot8u : kernels::avx2::Dot8u);
    EXPECT_EQ(table.squareSum8u, wide ? kernels::avx512::SquareSum8u : kernels::avx2::SquareSum8u);
    EXPECT_EQ(table.dot8uLanes, wide ? kernels::avx512::Dot8uLanes : kernels::avx2::Dot8uLanes);
    EXPECT_EQ(table.dot8uWrapping, wide ? kernels::avx512::Dot8uWrapping : kernels::avx2::Dot8uWrapping);
    EXPECT_EQ(table.squareSum16u, wide ? kernels::avx512::SquareSum16u : kernels::avx2::SquareSum16u);
    EXPECT_EQ(table.dot16u, wide ? kernels::avx512::Dot16u : kernels::avx2::Dot16u);
    EXPECT_STREQ(table.name, wide ? "avx2+avx512" : "avx2");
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

// A team call leaves its threads spinning; the next pass this thread shares
// out releases them first (once), and the team after that starts again with
// the same sums. Nothing is released after a call the calling thread ran
// alone, nor from inside a parallel region.
TEST(Ccu8Kernels, TheNextPassReleasesTheTeamOfTheLastTeamCall) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one thread only";
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy != nullptr && strcasecmp(policy, "passive") == 0) GTEST_SKIP() << "teams sleep at once here";
    const int n = 1 << 20;
    const auto a = RandomSamples<std::uint8_t>(n, 255, 45u);
    const std::int64_t squares = scalar::SquareSum8u(a.data(), n);
    auto teamCall = [&] {
        sse2::JudgeTeam(0.0, 1.0);  // no rest left from an earlier call
        int team = -1;
        EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), n, &team), squares);
        return team;
    };
    // Two team calls in a row: the release is left to the next pass, whatever
    // earlier tests taught this thread.
    ASSERT_GT(teamCall(), 1);
    ASSERT_GT(teamCall(), 1);
    EXPECT_TRUE(sse2::EndTeamSpin());
    EXPECT_FALSE(sse2::EndTeamSpin());

    ASSERT_GT(teamCall(), 1);
    EXPECT_TRUE(sse2::EndTeamSpin());
    EXPECT_FALSE(sse2::EndTeamSpin());
    ASSERT_GT(teamCall(), 1);  // a new team, the same sum

    int team = -1;
    EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), 1000, &team), scalar::SquareSum8u(a.data(), 1000));
    EXPECT_EQ(team, 1);
    EXPECT_TRUE(sse2::EndTeamSpin()) << "the team call before the one-thread call";
    EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), 1000, &team), scalar::SquareSum8u(a.data(), 1000));
    EXPECT_FALSE(sse2::EndTeamSpin()) << "only a one-thread call since the release";

    ASSERT_GT(teamCall(), 1);
    bool inside = true;
#pragma omp parallel num_threads(1)
    inside = sse2::EndTeamSpin();
    EXPECT_FALSE(inside);

    // The library's passes do it before they share work out.
    ASSERT_GT(teamCall(), 1);
    const long before = sse2::TeamReleases();
    std::atomic<int> ran{0};
    velto::parallel::RunMembers(4, [&](int) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(sse2::TeamReleases(), before + 1);
}

// A thread that went from a team call to a pass releases its next teams at
// the end of the team calls, where no pass waits for it, while a pass comes
// between them; two team calls in a row keep their team again and leave the
// release to the next pass.
TEST(Ccu8Kernels, AThreadThatAlternatesReleasesAtTheEndOfItsTeamCalls) {
    if (omp_get_max_threads() < 2) GTEST_SKIP() << "one thread only";
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    if (policy != nullptr && strcasecmp(policy, "passive") == 0) GTEST_SKIP() << "teams sleep at once here";
    const int n = 1 << 20;
    const auto a = RandomSamples<std::uint8_t>(n, 255, 46u);
    const std::int64_t squares = scalar::SquareSum8u(a.data(), n);
    auto teamCall = [&] {
        sse2::JudgeTeam(0.0, 1.0);
        int team = -1;
        EXPECT_EQ(sse2::SquareSum8uParallel(a.data(), n, &team), squares);
        return team;
    };
    auto pass = [] {
        std::atomic<int> ran{0};
        velto::parallel::RunMembers(3, [&](int) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 3);
    };

    ASSERT_GT(teamCall(), 1);
    pass();  // the team call, then a pass: from now on the calls release
    const long before = sse2::TeamReleases();
    ASSERT_GT(teamCall(), 1);
    EXPECT_EQ(sse2::TeamReleases(), before + 1) << "released at the end of the call";
    EXPECT_FALSE(sse2::TeamMaySpin());
    pass();
    EXPECT_EQ(sse2::TeamReleases(), before + 1) << "nothing left for the pass";
    ASSERT_GT(teamCall(), 1);
    EXPECT_EQ(sse2::TeamReleases(), before + 2) << "a pass came between: released again";

    ASSERT_GT(teamCall(), 1);  // no pass since the release: this team is kept
    EXPECT_EQ(sse2::TeamReleases(), before + 2);
    EXPECT_TRUE(sse2::TeamMaySpin());
    ASSERT_GT(teamCall(), 1);
    EXPECT_EQ(sse2::TeamReleases(), before + 2);
    pass();
    EXPECT_EQ(sse2::TeamReleases(), before + 3) << "the pass releases it";
}
