#include "kernels/pixelsum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {
namespace kernels {

namespace {
#if defined(__SSE2__)
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
#endif
}  // namespace

// ---------------------------------------------------------------- scalar

namespace scalar {

// Lane k of a 16-byte block takes bytes 2k, 2k+1, 8+2k and 9+2k (the low and
// the high half zero-extended, added position by position, then paired). A
// lane gains at most 4 * 255 = 1020 per block and is read as a signed 32-bit
// value, so the total is exact up to 2147483647 / 1020 = 2105376 blocks.
std::int64_t Sum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::uint32_t lane[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i <= n - 16; i += 16)
        for (int k = 0; k < 4; ++k)
            lane[k] += std::uint32_t(a[i + 2 * k]) + a[i + 2 * k + 1] + a[i + 8 + 2 * k] + a[i + 9 + 2 * k];
    std::int64_t total = 0;
    for (int k = 0; k < 4; ++k) total += static_cast<std::int32_t>(lane[k]);
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

// The block step multiplies each sample by one as a signed 16-bit value, so
// samples above 32767 count negative there (and at face value in the tail).
// Lane k takes samples 2k and 2k+1 of every block of eight.
std::int64_t Sum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::uint32_t lane[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i <= n - 8; i += 8)
        for (int k = 0; k < 4; ++k)
            lane[k] += static_cast<std::uint32_t>(std::int32_t(std::int16_t(a[i + 2 * k])) +
                                                  std::int16_t(a[i + 2 * k + 1]));
    std::int64_t total = 0;
    for (int k = 0; k < 4; ++k) total += lane[k];
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

std::int64_t ByteSum(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i];
    return total;
}

std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return total;
}

}  // namespace scalar

// ---------------------------------------------------------------- SSE2

namespace sse2 {
#if defined(__SSE2__)

std::int64_t Sum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    int blocks = n / 16;
    const std::uint8_t* p = a;
    // Per block, the sixteen bytes read as eight 16-bit words are added to
    // `words` (wrapping) and their odd bytes to `odd`. After at most 256
    // blocks every odd-byte sum is at most 65280 and every even-byte sum is
    // words - 256 * odd modulo 2^16, exactly. Even byte 2k, odd byte 2k + 1
    // and the same two of the high half (word 4 + k) then make lane k, the
    // lane a per-block unpack and pairwise add would have filled.
    while (blocks > 0) {
        const int chunk = blocks < 256 ? blocks : 256;
        blocks -= chunk;
        __m128i words = zero, odd = zero;
        const std::uint8_t* const quadsEnd = p + (chunk & ~3) * 16;
        for (; p != quadsEnd; p += 64) {
            const __m128i v0 = Load(p), v1 = Load(p + 16), v2 = Load(p + 32), v3 = Load(p + 48);
            words = _mm_add_epi16(words, _mm_add_epi16(_mm_add_epi16(v0, v1), _mm_add_epi16(v2, v3)));
            const __m128i o01 = _mm_add_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
            const __m128i o23 = _mm_add_epi16(_mm_srli_epi16(v2, 8), _mm_srli_epi16(v3, 8));
            odd = _mm_add_epi16(odd, _mm_add_epi16(o01, o23));
        }
        for (int j = chunk & 3; j > 0; --j, p += 16) {
            const __m128i v0 = Load(p);
            words = _mm_add_epi16(words, v0);
            odd = _mm_add_epi16(odd, _mm_srli_epi16(v0, 8));
        }
        const __m128i even = _mm_sub_epi16(words, _mm_slli_epi16(odd, 8));
        const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(even, zero), _mm_unpacklo_epi16(odd, zero));
        const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(even, zero), _mm_unpackhi_epi16(odd, zero));
        lanes = _mm_add_epi32(lanes, _mm_add_epi32(lo, hi));
    }
    alignas(16) std::int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), lanes);
    const std::int64_t total = std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
    std::int32_t tail = 0;
    for (int i = int(p - a); i < n; ++i) tail += a[i];
    return total + tail;
}

std::int64_t Sum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    int i = 0;
    // Four accumulators only for instruction overlap: lane sums modulo 2^32
    // do not depend on the order of the additions.
    for (; i <= n - 32; i += 32) {
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(Load(a + i), ones));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(Load(a + i + 8), ones));
        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(Load(a + i + 16), ones));
        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(Load(a + i + 24), ones));
    }
    for (; i <= n - 8; i += 8) acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(Load(a + i), ones));
    alignas(16) std::uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3)));
    const std::int64_t total = std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

namespace {
inline std::int64_t Halves(__m128i v) {
    alignas(16) std::int64_t half[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(half), v);
    return half[0] + half[1];
}
}  // namespace

std::int64_t ByteSum(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero;
    int i = 0;
    for (; i <= n - 32; i += 32) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(Load(a + i), zero));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(Load(a + i + 16), zero));
    }
    if (i <= n - 16) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(Load(a + i), zero));
        i += 16;
    }
    std::int64_t total = Halves(_mm_add_epi64(acc0, acc1));
    for (; i < n; ++i) total += a[i];
    return total;
}

std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    int i = 0;
    for (; i <= n - 32; i += 32) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(Load(a + i), Load(b + i)));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(Load(a + i + 16), Load(b + i + 16)));
    }
    if (i <= n - 16) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(Load(a + i), Load(b + i)));
        i += 16;
    }
    std::int64_t total = Halves(_mm_add_epi64(acc0, acc1));
    for (; i < n; ++i) total += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return total;
}

#else  // no SSE2: the plain bodies stand in

std::int64_t Sum8u(const std::uint8_t* a, int n) { return scalar::Sum8u(a, n); }
std::int64_t Sum16u(const std::uint16_t* a, int n) { return scalar::Sum16u(a, n); }
std::int64_t ByteSum(const std::uint8_t* a, int n) { return scalar::ByteSum(a, n); }
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::AbsDiff8u(a, b, n); }

#endif
}  // namespace sse2

}  // namespace kernels
}  // namespace velto
