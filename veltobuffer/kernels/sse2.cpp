// The SSE2 bodies of the kernels (kernels/correlate.h, ccu8.h, ccu16.h, pixelsum.h).
#include "kernels/correlate.h"

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/pixelsum.h"

#if defined(__SSE2__)

#include "kernels/score_body.h"

#include <emmintrin.h>

#include <cstddef>

namespace velto {
namespace kernels {
namespace sse2 {

namespace {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The four 32-bit lanes of a, each at most 2^31 - 1, added in 64 bits.
inline std::int64_t LaneSum(__m128i a) {
    alignas(16) std::uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), a);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
}

// The score body's lanes: two doubles.
struct ScoreOps {
    typedef __m128d V;
    static constexpr int kLanes = 2;
    static V Load(const double* p) { return _mm_loadu_pd(p); }
    static V Splat(double v) { return _mm_set1_pd(v); }
    static V Abs(V v) { return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))); }
    static V Guess(V v) {
        const __m128i bits = _mm_castps_si128(_mm_cvtpd_ps(v));
        const __m128i magic = _mm_set1_epi32(static_cast<int>(0xBE6F0000u));
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_srli_epi32(_mm_sub_epi32(magic, bits), 1)));
    }
    static void StoreFloats(float* out, V v) { _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_cvtpd_ps(v)); }
};

}  // namespace

void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out) {
    scorebody::Score<ScoreOps>::Row(zncc, dot, sum, squares, n, k, out);
}

void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i* lo = reinterpret_cast<__m128i*>(sums + i);
        __m128i* hi = reinterpret_cast<__m128i*>(sums + i + 8);
        _mm_storeu_si128(lo, _mm_add_epi16(_mm_loadu_si128(lo), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(hi, _mm_add_epi16(_mm_loadu_si128(hi), _mm_unpackhi_epi8(v, zero)));
    }
    for (; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

// Factors 2 and 4 eight outputs per step: pairs of sums added by a
// multiply-add with ones (every sum is at most 4 * 255, so positive as a
// signed 16-bit value), for factor 4 neighbouring pairs added across and
// the odd lanes cleared, packed back to 16 bits (block sums of at most
// 16 * 255 stay below 2^15), rounded and shifted. Other factors, and the
// last outputs, by the plain body.
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    const __m128i ones = _mm_set1_epi16(1);
    int x = 0;
    if (log2Factor == 1) {
        const __m128i half = _mm_set1_epi16(2);
        for (; x + 8 <= n; x += 8) {
            const std::uint16_t* s = sums + 2 * static_cast<std::ptrdiff_t>(x);
            const __m128i blocks = _mm_packs_epi32(_mm_madd_epi16(Load(s), ones), _mm_madd_epi16(Load(s + 8), ones));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_srli_epi16(_mm_add_epi16(blocks, half), 2));
        }
    } else if (log2Factor == 2) {
        const __m128i half = _mm_set1_epi16(8);
        const __m128i evenLanes = _mm_set1_epi64x(0xFFFFFFFFLL);
        auto quads = [&](const std::uint16_t* s) {
            const __m128i pairs = _mm_madd_epi16(Load(s), ones);
            return _mm_and_si128(_mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32)), evenLanes);
        };
        for (; x + 8 <= n; x += 8) {
            const std::uint16_t* s = sums + 4 * static_cast<std::ptrdiff_t>(x);
            const __m128i low = _mm_packs_epi32(quads(s), quads(s + 8));
            const __m128i high = _mm_packs_epi32(quads(s + 16), quads(s + 24));
            const __m128i blocks = _mm_packs_epi32(low, high);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_srli_epi16(_mm_add_epi16(blocks, half), 4));
        }
    }
    scalar::BlockMeans(sums + (static_cast<std::ptrdiff_t>(x) << log2Factor), n - x, log2Factor, out + x);
}

// Four neighbouring placements share every template load: per block of eight
// template samples one load of the template and four of the image, four
// multiply-adds.
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    (void)tw;  // the zero columns of the template rows make tw implicit
    for (int y = 0; y < outH; ++y) {
        const std::uint16_t* rowBase = image + static_cast<std::ptrdiff_t>(y) * imageStride;
        std::int64_t* outRow = out + static_cast<std::ptrdiff_t>(y) * outStride;
        for (int x0 = 0; x0 < outW; x0 += 4) {
            std::int64_t total[4] = {0, 0, 0, 0};
            __m128i acc0 = _mm_setzero_si128(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
            int pending = 0;
            auto flush = [&] {
                total[0] += LaneSum(acc0);
                total[1] += LaneSum(acc1);
                total[2] += LaneSum(acc2);
                total[3] += LaneSum(acc3);
                acc0 = acc1 = acc2 = acc3 = _mm_setzero_si128();
                pending = 0;
            };
            for (int j = 0; j < th; ++j) {
                const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
                const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride + x0;
                for (int c0 = 0; c0 < tstride; c0 += kSamplesPerFlush) {
                    const int c1 = tstride - c0 > kSamplesPerFlush ? c0 + kSamplesPerFlush : tstride;
                    if (pending + (c1 - c0) > kSamplesPerFlush) flush();
                    for (int c = c0; c < c1; c += 8) {
                        const __m128i tv = Load(t + c);
                        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(tv, Load(w + c)));
                        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(tv, Load(w + c + 1)));
                        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(tv, Load(w + c + 2)));
                        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(tv, Load(w + c + 3)));
                    }
                    pending += c1 - c0;
                }
            }
            flush();
            const int count = outW - x0 < 4 ? outW - x0 : 4;
            for (int a = 0; a < count; ++a) outRow[x0 + a] = total[a];
        }
    }
}

// ---------------------------------------------------------------- 16-bit runs (kernels/ccu16.h)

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
    return LaneTotal(acc0, acc1, acc2, acc3) + detail::Tail16u(a, b, i, n);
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
    return LaneTotal(acc0, acc1, acc2, acc3) + detail::Tail16u(a, a, i, n);
}

// ---------------------------------------------------------------- run sums (kernels/pixelsum.h)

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
    _mm_store_si128(reinterpret_cast<__m128i*>(lane),
                    _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3)));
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

// ---------------------------------------------------------------- 8-bit runs (kernels/ccu8.h)

namespace {

// Exact sums over whole blocks. The pair sums are gathered in 32-bit lanes for
// at most 16384 blocks (a lane gains at most 260100 per block, and
// 16384 * 260100 < 2^32) and then widened into two 64-bit lanes, which is the
// same exact total as widening after every block.
constexpr int kBlocksPerFlush = 16384;

inline __m128i Widen(__m128i acc64, __m128i acc32) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(acc64, _mm_add_epi64(_mm_unpacklo_epi32(acc32, zero), _mm_unpackhi_epi32(acc32, zero)));
}

// Halves is the run sums' helper above.

// The exact kernels need no particular lane order, so they split a block into
// its even and its odd bytes (a mask and a shift) rather than into its low and
// high halves (two unpacks): fewer shuffle operations for the same products.
inline __m128i SquarePairsEvenOdd(__m128i v, __m128i evenMask) {
    const __m128i e = _mm_and_si128(v, evenMask), o = _mm_srli_epi16(v, 8);
    return _mm_add_epi32(_mm_madd_epi16(e, e), _mm_madd_epi16(o, o));
}

inline __m128i ProductPairsEvenOdd(__m128i va, __m128i vb, __m128i evenMask) {
    return _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(va, evenMask), _mm_and_si128(vb, evenMask)),
                         _mm_madd_epi16(_mm_srli_epi16(va, 8), _mm_srli_epi16(vb, 8)));
}

// Lane k: samples 2k, 2k+1, 8+2k and 9+2k, the order the wrapping kernels keep.
inline __m128i ProductPairs(__m128i va, __m128i vb, __m128i zero) {
    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                         _mm_madd_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
}

std::int64_t SquareSumBlocks(const std::uint8_t* a, int blocks) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    __m128i acc64 = zero;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, a += 64) {
            acc0 = _mm_add_epi32(acc0, SquarePairsEvenOdd(Load(a), evenMask));
            acc1 = _mm_add_epi32(acc1, SquarePairsEvenOdd(Load(a + 16), evenMask));
            acc2 = _mm_add_epi32(acc2, SquarePairsEvenOdd(Load(a + 32), evenMask));
            acc3 = _mm_add_epi32(acc3, SquarePairsEvenOdd(Load(a + 48), evenMask));
        }
        for (; j < chunk; ++j, a += 16) acc0 = _mm_add_epi32(acc0, SquarePairsEvenOdd(Load(a), evenMask));
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    return Halves(acc64);
}

std::int64_t DotBlocks(const std::uint8_t* a, const std::uint8_t* b, int blocks) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    __m128i acc64 = zero;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, a += 64, b += 64) {
            acc0 = _mm_add_epi32(acc0, ProductPairsEvenOdd(Load(a), Load(b), evenMask));
            acc1 = _mm_add_epi32(acc1, ProductPairsEvenOdd(Load(a + 16), Load(b + 16), evenMask));
            acc2 = _mm_add_epi32(acc2, ProductPairsEvenOdd(Load(a + 32), Load(b + 32), evenMask));
            acc3 = _mm_add_epi32(acc3, ProductPairsEvenOdd(Load(a + 48), Load(b + 48), evenMask));
        }
        for (; j < chunk; ++j, a += 16, b += 16)
            acc0 = _mm_add_epi32(acc0, ProductPairsEvenOdd(Load(a), Load(b), evenMask));
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    return Halves(acc64);
}

using detail::DotTail;
using detail::SquareTail;

}  // namespace

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const int blocks = n / 16;
    return SquareSumBlocks(a, blocks) + SquareTail(a, blocks * 16, n);
}

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    const int blocks = n / 16;
    return DotBlocks(a, b, blocks) + DotTail(a, b, blocks * 16, n);
}

void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    const __m128i zero = _mm_setzero_si128();
    // Two accumulators only for instruction overlap: lane totals modulo 2^32
    // do not depend on the order of the additions.
    __m128i acc0 = Load(lanes), acc1 = zero;
    int j = 0;
    for (; j + 2 <= blocks; j += 2, a += 32, b += 32) {
        acc0 = _mm_add_epi32(acc0, ProductPairs(Load(a), Load(b), zero));
        acc1 = _mm_add_epi32(acc1, ProductPairs(Load(a + 16), Load(b + 16), zero));
    }
    if (j < blocks) acc0 = _mm_add_epi32(acc0, ProductPairs(Load(a), Load(b), zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(acc0, acc1));
}

std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    return kernels::LaneTotal(lanes) + DotTail(a, b, blocks * 16, n);
}

}  // namespace sse2
}  // namespace kernels
}  // namespace velto

#else  // no SSE2: the plain bodies stand in

namespace velto {
namespace kernels {
namespace sse2 {
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out) {
    scalar::ScoreRow(zncc, dot, sum, squares, n, k, out);
}
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) { scalar::AddBytes(row, n, sums); }
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    scalar::BlockMeans(sums, n, log2Factor, out);
}
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateTile(templ, tw, th, tstride, image, imageStride, outW, outH, out, outStride);
}
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) { return scalar::Dot16u(a, b, n); }
std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return scalar::SquareSum16u(a, n); }
std::int64_t Sum8u(const std::uint8_t* a, int n) { return scalar::Sum8u(a, n); }
std::int64_t Sum16u(const std::uint16_t* a, int n) { return scalar::Sum16u(a, n); }
std::int64_t ByteSum(const std::uint8_t* a, int n) { return scalar::ByteSum(a, n); }
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::AbsDiff8u(a, b, n); }
std::int64_t SquareSum8u(const std::uint8_t* a, int n) { return scalar::SquareSum8u(a, n); }
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::Dot8u(a, b, n); }
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    scalar::Dot8uLanes(a, b, blocks, lanes);
}
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    return scalar::Dot8uWrapping(a, b, n);
}
}  // namespace sse2
}  // namespace kernels
}  // namespace velto

#endif
