// AVX-512 bodies of the 8-bit and 16-bit run products behind CVeltoMath
// (kernels/ccu8.h, ccu16.h): the same integers as the scalar references, lane
// wrap included. This file
// alone is compiled with -mavx512f -mavx512bw; nothing in it runs unless the
// dispatch point has seen AVX-512 F and BW on the processor and the 512-bit
// register state enabled by the operating system.
//
// The bytes are widened to 16-bit words on load and multiplied in pairs
// (vpmaddwd), 32 bytes of each run per 512-bit step (16-bit samples: 64). Each run is read with
// 256-bit loads: on the processors measured, two runs streamed from memory
// with 512-bit loads came in at about half the rate of 256-bit loads
// (bench/math_bench, 16 MiB rows), while the widening step costs the same.
#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/correlate.h"

#if defined(__AVX512F__) && defined(__AVX512BW__)

// GCC 12's AVX-512 intrinsics start many results from a deliberately
// undefined value (a variable initialised with itself), which
// -Wuninitialized and -Wmaybe-uninitialized report wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>

namespace velto {
namespace kernels {
namespace avx512 {

namespace {

// Thirty-two bytes widened to thirty-two 16-bit words.
inline __m512i Words(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Sixteen bytes widened to sixteen words, in the low half of a 512-bit value.
inline __m512i HalfWords(const std::uint8_t* p) {
    return _mm512_zextsi256_si512(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The sixteen 32-bit lanes of acc32, read as unsigned, added into the eight
// 64-bit lanes of acc64.
inline __m512i Widen(__m512i acc64, __m512i acc32) {
    const __m512i zero = _mm512_setzero_si512();
    return _mm512_add_epi64(acc64,
                            _mm512_add_epi64(_mm512_unpacklo_epi32(acc32, zero), _mm512_unpackhi_epi32(acc32, zero)));
}

// A 32-bit lane gains at most 2 * 255^2 = 130050 per multiply-add; a
// 128-byte step gives each of four accumulators one, and the four are added
// before they are widened: 4 * 4096 * 130050 < 2^32.
constexpr int kStepsPerFlush = 4096;

// The exact sum of a[i] * b[i] over the first n / 32 * 32 samples (b = a for
// the sum of squares, each group widened once); *done receives how many
// samples that is.
template <bool kSquares>
inline std::int64_t ExactGroups(const std::uint8_t* a, const std::uint8_t* b, int n, int* done) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc64 = zero;
    int steps = n / 128;
    const std::uint8_t* const start = a;
    auto product = [](const std::uint8_t* x, const std::uint8_t* y) {
        if constexpr (kSquares) {
            (void)y;
            const __m512i w = Words(x);
            return _mm512_madd_epi16(w, w);
        } else {
            return _mm512_madd_epi16(Words(x), Words(y));
        }
    };
    while (steps > 0) {
        const int chunk = steps < kStepsPerFlush ? steps : kStepsPerFlush;
        steps -= chunk;
        __m512i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        for (int j = 0; j < chunk; ++j, a += 128, b += 128) {
            acc0 = _mm512_add_epi32(acc0, product(a, b));
            acc1 = _mm512_add_epi32(acc1, product(a + 32, b + 32));
            acc2 = _mm512_add_epi32(acc2, product(a + 64, b + 64));
            acc3 = _mm512_add_epi32(acc3, product(a + 96, b + 96));
        }
        acc64 = Widen(acc64, _mm512_add_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(acc2, acc3)));
    }
    // At most three 32-byte groups are left.
    __m512i rest = zero;
    for (int left = n - int(a - start); left >= 32; left -= 32, a += 32, b += 32)
        rest = _mm512_add_epi32(rest, product(a, b));
    *done = int(a - start);
    return _mm512_reduce_add_epi64(Widen(acc64, rest));
}

}  // namespace

bool Compiled() { return true; }

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    int i = 0;
    const std::int64_t total = ExactGroups<false>(a, b, n, &i);
    return total + detail::DotTail(a, b, i, n);
}

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    int i = 0;
    const std::int64_t total = ExactGroups<true>(a, a, n, &i);
    return total + detail::SquareTail(a, i, n);
}

// Widened to words, 32 bytes give sixteen pair products: product j takes
// bytes 2j and 2j + 1, i.e. samples 2k and 2k + 1 or 8 + 2k and 9 + 2k of a
// block with k = j mod 4, which is lane k's share. So every 32-bit lane of
// the accumulators only ever holds sums of one lane k = (its index mod 4),
// and folding the sixteen lanes onto four (modulo 2^32) gives the four lanes.
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    __m512i acc0 = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes)));
    __m512i acc1 = _mm512_setzero_si512(), acc2 = acc1, acc3 = acc1;
    int j = 0;
    for (; j + 8 <= blocks; j += 8, a += 128, b += 128) {
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(Words(a), Words(b)));
        acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(Words(a + 32), Words(b + 32)));
        acc2 = _mm512_add_epi32(acc2, _mm512_madd_epi16(Words(a + 64), Words(b + 64)));
        acc3 = _mm512_add_epi32(acc3, _mm512_madd_epi16(Words(a + 96), Words(b + 96)));
    }
    for (; j + 2 <= blocks; j += 2, a += 32, b += 32)
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(Words(a), Words(b)));
    if (j < blocks) acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(HalfWords(a), HalfWords(b)));
    const __m512i all = _mm512_add_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(acc2, acc3));
    const __m256i eight = _mm256_add_epi32(_mm512_castsi512_si256(all), _mm512_extracti64x4_epi64(all, 1));
    const __m128i four = _mm_add_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), four);
}

std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    return LaneTotal(lanes) + detail::DotTail(a, b, blocks * 16, n);
}

// ---------------------------------------------------------------- 16-bit runs (kernels/ccu16.h)

namespace {

// Thirty-two 16-bit samples, by two 256-bit loads (see the top of the file).
inline __m512i Load32Samples(const std::uint16_t* p) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// The sum of a[i] * b[i] (b = a for squares) as the SSE2 body forms it: the
// pair product j of a 512-bit step takes samples 2j and 2j + 1, lane j mod 4
// of its block of eight, so the sixteen 32-bit lanes fold onto the four
// modulo 2^32; the blocks left over go through those four lanes, the last
// n mod 8 products into the 32-bit tail.
template <bool kSquares>
inline std::int64_t Products16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    auto product = [](const std::uint16_t* x, const std::uint16_t* y) {
        if constexpr (kSquares) {
            (void)y;
            const __m512i v = Load32Samples(x);
            return _mm512_madd_epi16(v, v);
        } else {
            return _mm512_madd_epi16(Load32Samples(x), Load32Samples(y));
        }
    };
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    int i = 0;
    for (; i <= n - 128; i += 128) {
        acc0 = _mm512_add_epi32(acc0, product(a + i, b + i));
        acc1 = _mm512_add_epi32(acc1, product(a + i + 32, b + i + 32));
        acc2 = _mm512_add_epi32(acc2, product(a + i + 64, b + i + 64));
        acc3 = _mm512_add_epi32(acc3, product(a + i + 96, b + i + 96));
    }
    for (; i <= n - 32; i += 32) acc0 = _mm512_add_epi32(acc0, product(a + i, b + i));
    const __m512i all = _mm512_add_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(acc2, acc3));
    const __m256i eight = _mm256_add_epi32(_mm512_castsi512_si256(all), _mm512_extracti64x4_epi64(all, 1));
    __m128i lanes = _mm_add_epi32(_mm256_castsi256_si128(eight), _mm256_extracti128_si256(eight, 1));
    for (; i <= n - 8; i += 8)
        lanes = _mm_add_epi32(lanes, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    alignas(16) std::uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), lanes);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3] + detail::Tail16u(a, b, i, n);
}

}  // namespace

std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    return Products16u<false>(a, b, n);
}

std::int64_t SquareSum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    return Products16u<true>(a, a, n);
}

// The AVX2 body's steps (avx2.cpp) on 512-bit rows, whose lanes come out in
// block order, narrowed by vpmovdw / vpmovqw. Every load and store is masked
// to the blocks that remain, so the last, partial step reads and writes
// nothing past them and needs no plain tail.
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out) {
    const __m512i zero = _mm512_setzero_si512(), ones8 = _mm512_set1_epi8(1);
    // The low `count` bits set, count 0 ... 64.
    auto low = [](int count) { return count >= 64 ? ~0ull : (1ull << count) - 1; };
    auto load = [&](const std::uint8_t* p, int bytes) { return _mm512_maskz_loadu_epi8(low(bytes), p); };
    switch (log2Factor) {
        case 0:
            for (int x = 0; x < n; x += 32) {
                const int m = std::min(32, n - x);
                _mm512_mask_storeu_epi16(out + x, static_cast<__mmask32>(low(m)),
                                         _mm512_cvtepu8_epi16(_mm512_castsi512_si256(load(src + x, m))));
            }
            return;
        case 1: {
            const __m512i half = _mm512_set1_epi16(2);
            for (int x = 0; x < n; x += 32) {
                const int m = std::min(32, n - x);
                const std::uint8_t* p = src + 2 * static_cast<std::ptrdiff_t>(x);
                const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(load(p, 2 * m), ones8),
                                                       _mm512_maddubs_epi16(load(p + stride, 2 * m), ones8));
                _mm512_mask_storeu_epi16(out + x, static_cast<__mmask32>(low(m)),
                                         _mm512_srli_epi16(_mm512_add_epi16(pairs, half), 2));
            }
            return;
        }
        case 2: {
            const __m512i ones16 = _mm512_set1_epi16(1), half = _mm512_set1_epi32(8);
            for (int x = 0; x < n; x += 16) {
                const int m = std::min(16, n - x);
                const std::uint8_t* p = src + 4 * static_cast<std::ptrdiff_t>(x);
                __m512i pairs = zero;
                for (int j = 0; j < 4; ++j)
                    pairs = _mm512_add_epi16(pairs, _mm512_maddubs_epi16(load(p + j * stride, 4 * m), ones8));
                const __m512i blocks = _mm512_madd_epi16(pairs, ones16);
                _mm512_mask_cvtepi32_storeu_epi16(out + x, static_cast<__mmask16>(low(m)),
                                                  _mm512_srli_epi32(_mm512_add_epi32(blocks, half), 4));
            }
            return;
        }
        case 3: {
            const __m512i half = _mm512_set1_epi64(32);
            for (int x = 0; x < n; x += 8) {
                const int m = std::min(8, n - x);
                const std::uint8_t* p = src + 8 * static_cast<std::ptrdiff_t>(x);
                __m512i blocks = zero;
                for (int j = 0; j < 8; ++j)
                    blocks = _mm512_add_epi64(blocks, _mm512_sad_epu8(load(p + j * stride, 8 * m), zero));
                _mm512_mask_cvtepi64_storeu_epi16(out + x, static_cast<__mmask8>(low(m)),
                                                  _mm512_srli_epi64(_mm512_add_epi64(blocks, half), 6));
            }
            return;
        }
        case 4: {
            // Each block's two eight-byte groups added into the even lanes,
            // which are then gathered.
            const __m512i half = _mm512_set1_epi64(128), evens = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
            for (int x = 0; x < n; x += 4) {
                const int m = std::min(4, n - x);
                const std::uint8_t* p = src + 16 * static_cast<std::ptrdiff_t>(x);
                __m512i groups = zero;
                for (int j = 0; j < 16; ++j)
                    groups = _mm512_add_epi64(groups, _mm512_sad_epu8(load(p + j * stride, 16 * m), zero));
                const __m512i blocks = _mm512_add_epi64(groups, _mm512_bsrli_epi128(groups, 8));
                const __m512i means =
                    _mm512_permutexvar_epi64(evens, _mm512_srli_epi64(_mm512_add_epi64(blocks, half), 8));
                _mm512_mask_cvtepi64_storeu_epi16(out + x, static_cast<__mmask8>(low(m)), means);
            }
            return;
        }
        default: scalar::BlockMeansRows(src, stride, n, log2Factor, out);
    }
}

}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#else  // built without AVX-512: never chosen; the plain bodies stand in

namespace velto {
namespace kernels {
namespace avx512 {
bool Compiled() { return false; }
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::Dot8u(a, b, n); }
std::int64_t SquareSum8u(const std::uint8_t* a, int n) { return scalar::SquareSum8u(a, n); }
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    scalar::Dot8uLanes(a, b, blocks, lanes);
}
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    return scalar::Dot8uWrapping(a, b, n);
}
std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return scalar::SquareSum16u(a, n); }
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) { return scalar::Dot16u(a, b, n); }
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out) {
    scalar::BlockMeansRows(src, stride, n, log2Factor, out);
}
}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#endif
