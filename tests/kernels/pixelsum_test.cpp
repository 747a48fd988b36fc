// The SSE2 run sums against their scalar references at every alignment and
// tail length, and the references against plain exact sums.
#include "kernels/pixelsum.h"

#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sse2 = velto::kernels::sse2;
namespace avx2 = velto::kernels::avx2;
namespace scalar = velto::kernels::scalar;
using velto_test::ExpectSameOneOperand;
using velto_test::ExpectSameTwoOperands;
using velto_test::RandomSamples;

namespace {
// Holds the SIMD run sums to the scalar references on random data, the references to plain 64-bit
// sums, and both to each other at the length where a 32-bit lane overflows and the result must
// wrap alike. The random comparisons go through the shared helpers, which sweep the short lengths
// themselves and take these long ones as an argument. AVX2 bodies are called only after the path
// is found available.
const std::vector<int> kLongRuns = {1000, 4099, 65543, 300007};
}  // namespace

TEST(PixelSumKernels, Sse2EqualsReferenceAtEveryAlignmentAndLength) {
    ExpectSameOneOperand<std::uint8_t>("Sum8u", sse2::Sum8u, scalar::Sum8u, 255, kLongRuns);
    ExpectSameOneOperand<std::uint8_t>("ByteSum", sse2::ByteSum, scalar::ByteSum, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("AbsDiff8u", sse2::AbsDiff8u, scalar::AbsDiff8u, 255, kLongRuns);
    for (unsigned maxValue : {255u, 32767u, 65535u})
        ExpectSameOneOperand<std::uint16_t>("Sum16u", sse2::Sum16u, scalar::Sum16u, maxValue, kLongRuns);
}

TEST(PixelSumKernels, Avx2EqualsReferenceAtEveryAlignmentAndLength) {
    // GTEST_SKIP returns from the test, so no AVX2 body is reached on a processor without it.
    if (!velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    ExpectSameOneOperand<std::uint8_t>("Sum8u", avx2::Sum8u, scalar::Sum8u, 255, kLongRuns);
    ExpectSameOneOperand<std::uint8_t>("ByteSum", avx2::ByteSum, scalar::ByteSum, 255, kLongRuns);
    ExpectSameTwoOperands<std::uint8_t>("AbsDiff8u", avx2::AbsDiff8u, scalar::AbsDiff8u, 255, kLongRuns);
    for (unsigned maxValue : {255u, 32767u, 65535u})
        ExpectSameOneOperand<std::uint16_t>("Sum16u", avx2::Sum16u, scalar::Sum16u, maxValue, kLongRuns);
}

TEST(PixelSumKernels, LaneReferencesAreExactWithinTheirLimits) {
    // Lengths sit on and beside multiples of 16. At 0 the empty vector may hand over a null
    // pointer, and the sum must still be 0.
    for (int n : {0, 1, 15, 16, 17, 31, 33, 1001, 70001}) {
        const auto bytes = RandomSamples<std::uint8_t>(n, 255, 11u + unsigned(n));
        std::int64_t plain = 0;
        for (auto v : bytes) plain += v;
        EXPECT_EQ(scalar::Sum8u(bytes.data(), n), plain) << "n " << n;
        EXPECT_EQ(scalar::ByteSum(bytes.data(), n), plain) << "n " << n;

        // With this cap the largest total is 70001 * 32767 = 2293722767, below 2^32, so no 32-bit
        // lane can wrap.
        const auto words = RandomSamples<std::uint16_t>(n, 32767, 13u + unsigned(n));
        plain = 0;
        for (auto v : words) plain += v;
        EXPECT_EQ(scalar::Sum16u(words.data(), n), plain) << "n " << n;
    }
}

// All-maximum data at the largest exact length, then one block more, where
// a lane passes its limit: the kernel must wrap exactly as the reference.
TEST(PixelSumKernels, LaneLimitAndWrapOfTheByteSum) {
    // 2105376 blocks of 16 plus a tail of 15. With eight bytes of 255 going to a lane per block,
    // 2105376 * 2040 = 4294967040 still fits 32 bits; one more block makes 4294969080.
    const int limit = 33686031;
    std::vector<std::uint8_t> bytes(limit + 16, 255);
    EXPECT_EQ(sse2::Sum8u(bytes.data(), limit), std::int64_t(limit) * 255);
    const std::int64_t wrapped = scalar::Sum8u(bytes.data(), limit + 16);
    // Shows that the reference did wrap; otherwise the comparisons with it would say nothing about
    // overflow.
    EXPECT_NE(wrapped, std::int64_t(limit + 16) * 255);
    EXPECT_EQ(sse2::Sum8u(bytes.data(), limit + 16), wrapped);
    if (velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) {
        EXPECT_EQ(avx2::Sum8u(bytes.data(), limit), std::int64_t(limit) * 255);
        EXPECT_EQ(avx2::Sum8u(bytes.data(), limit + 16), wrapped);
        // ByteSum stays exact at the length where Sum8u wraps: 33686047 * 255 = 8589941985.
        EXPECT_EQ(avx2::ByteSum(bytes.data(), limit + 16), std::int64_t(limit + 16) * 255);
    }
    EXPECT_EQ(sse2::ByteSum(bytes.data(), limit + 16), std::int64_t(limit + 16) * 255);
}

TEST(PixelSumKernels, LaneLimitAndWrapOfTheWordSum) {
    // 65538 blocks of 8 plus 7 tail samples: a lane then holds 65538 * 65534 = 4294967292, four
    // below 2^32.
    const int limit = 524311;
    std::vector<std::uint16_t> words(limit + 1, 32767);
    EXPECT_EQ(sse2::Sum16u(words.data(), limit), std::int64_t(limit) * 32767);
    // One more sample completes block 65539: every lane holds
    // 65539 * 65534 mod 2^32 = 65530, and there is no tail.
    const std::int64_t lane = (std::int64_t(65539) * 65534) % (std::int64_t(1) << 32);
    EXPECT_EQ(lane, 65530);
    EXPECT_EQ(scalar::Sum16u(words.data(), limit + 1), 4 * lane);
    EXPECT_EQ(sse2::Sum16u(words.data(), limit + 1), 4 * lane);
    if (velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) {
        EXPECT_EQ(avx2::Sum16u(words.data(), limit), std::int64_t(limit) * 32767);
        EXPECT_EQ(avx2::Sum16u(words.data(), limit + 1), 4 * lane);
    }
}
