// The SSE2, AVX2 and AVX-512 16-bit correlation kernels against their scalar
// references at every alignment and tail length, on samples up to 255 and up
// to 32767 (and beyond, where both must agree on the same wrapped result).
#include "kernels/ccu16.h"

#include "kernels/correlate.h"
#include "kernels/dispatch.h"

#include "kernels/placed_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sse2 = velto::kernels::sse2;
namespace scalar = velto::kernels::scalar;
using velto_test::ExpectSameOneOperand;
using velto_test::ExpectSameTwoOperands;
using velto_test::RandomSamples;

namespace {
const std::vector<int> kLongRuns = {1000, 4099, 65543};
}  // namespace

TEST(Ccu16Kernels, Sse2EqualsReferenceAtEveryAlignmentAndLength) {
    for (unsigned maxValue : {255u, 32767u, 65535u}) {
        ExpectSameOneOperand<std::uint16_t>("SquareSum16u", sse2::SquareSum16u, scalar::SquareSum16u, maxValue,
                                            kLongRuns);
        ExpectSameTwoOperands<std::uint16_t>("Dot16u", sse2::Dot16u, scalar::Dot16u, maxValue, kLongRuns);
    }
}

namespace {

// A wide body pair against the references, on samples up to 255, up to
// 32767 and beyond (the same wrapped result).
void ExpectSameAsReferences(const char* name, std::int64_t (*squareSum)(const std::uint16_t*, int),
                            std::int64_t (*dot)(const std::uint16_t*, const std::uint16_t*, int)) {
    SCOPED_TRACE(name);
    for (unsigned maxValue : {255u, 32767u, 65535u}) {
        ExpectSameOneOperand<std::uint16_t>("SquareSum16u", squareSum, scalar::SquareSum16u, maxValue, kLongRuns);
        ExpectSameTwoOperands<std::uint16_t>("Dot16u", dot, scalar::Dot16u, maxValue, kLongRuns);
    }
}

}  // namespace

TEST(Ccu16Kernels, Avx2EqualsReferenceAtEveryAlignmentAndLength) {
    if (!velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    ExpectSameAsReferences("avx2", velto::kernels::avx2::SquareSum16u, velto::kernels::avx2::Dot16u);
}

TEST(Ccu16Kernels, Avx512EqualsReferenceAtEveryAlignmentAndLength) {
    if (!velto::kernels::Avx512Available()) GTEST_SKIP() << "no AVX-512 here";
    ExpectSameAsReferences("avx512", velto::kernels::avx512::SquareSum16u, velto::kernels::avx512::Dot16u);
}

TEST(Ccu16Kernels, ReferenceIsExactForPixelValues) {
    for (int n : {0, 7, 8, 9, 1001, 264207}) {
        const auto a = RandomSamples<std::uint16_t>(n, 255, 41u + unsigned(n));
        const auto b = RandomSamples<std::uint16_t>(n, 255, 42u + unsigned(n));
        std::int64_t dot = 0, squares = 0;
        for (int i = 0; i < n; ++i) {
            dot += a[i] * b[i];
            squares += a[i] * a[i];
        }
        EXPECT_EQ(scalar::Dot16u(a.data(), b.data(), n), dot) << "n " << n;
        EXPECT_EQ(scalar::SquareSum16u(a.data(), n), squares) << "n " << n;
    }
}
