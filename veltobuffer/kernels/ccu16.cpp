#include "kernels/ccu16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {
namespace kernels {

namespace {
#if defined(__SSE2__)
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
#endif

// The tail products are formed in 32 bits and summed in a signed 32-bit value;
// the arithmetic is done unsigned so that samples outside the defined range
// wrap instead of overflowing.
inline std::int64_t Tail(const std::uint16_t* a, const std::uint16_t* b, int from, int n) {
    std::uint32_t tail = 0;
    for (int i = from; i < n; ++i) tail += std::uint32_t(a[i]) * b[i];
    return static_cast<std::int32_t>(tail);
}
}  // namespace

// ---------------------------------------------------------------- scalar

namespace scalar {

// Lane k takes samples 2k and 2k+1 of every block of eight, multiplied as
// signed 16-bit values and paired in 32 bits (the one pair that cannot be
// held, 2 * (-32768)^2, wraps to -2^31 as the block step does).
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i <= n - 8; i += 8)
        for (int k = 0; k < 4; ++k) {
            const std::int64_t pair = std::int64_t(std::int16_t(a[i + 2 * k])) * std::int16_t(b[i + 2 * k]) +
                                      std::int64_t(std::int16_t(a[i + 2 * k + 1])) * std::int16_t(b[i + 2 * k + 1]);
            lanes[k] += static_cast<std::uint32_t>(pair);
        }
    const std::int64_t total = std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    return total + Tail(a, b, i, n);
}

std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return Dot16u(a, a, n); }

}  // namespace scalar

// ---------------------------------------------------------------- SSE2

namespace sse2 {
#if defined(__SSE2__)

namespace {

inline std::int64_t LaneTotal(__m128i acc0, __m128i acc1, __m128i acc2, __m128i acc3) {
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                    _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3)));
    return std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace

// Four accumulators only for instruction overlap: lane totals modulo 2^32 do
// not depend on the order of the additions.
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    int i = 0;
    for (; i <= n - 32; i += 32) {
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(Load(a + i), Load(b + i)));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(Load(a + i + 8), Load(b + i + 8)));
        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(Load(a + i + 16), Load(b + i + 16)));
        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(Load(a + i + 24), Load(b + i + 24)));
    }
    for (; i <= n - 8; i += 8) acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(Load(a + i), Load(b + i)));
    return LaneTotal(acc0, acc1, acc2, acc3) + Tail(a, b, i, n);
}

std::int64_t SquareSum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    int i = 0;
    for (; i <= n - 32; i += 32) {
        const __m128i v0 = Load(a + i), v1 = Load(a + i + 8), v2 = Load(a + i + 16), v3 = Load(a + i + 24);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(v0, v0));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(v1, v1));
        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(v2, v2));
        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(v3, v3));
    }
    for (; i <= n - 8; i += 8) {
        const __m128i v0 = Load(a + i);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(v0, v0));
    }
    return LaneTotal(acc0, acc1, acc2, acc3) + Tail(a, a, i, n);
}

#else  // no SSE2: the plain bodies stand in

std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) { return scalar::Dot16u(a, b, n); }
std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return scalar::SquareSum16u(a, n); }

#endif
}  // namespace sse2

}  // namespace kernels
}  // namespace velto
