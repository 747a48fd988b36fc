// AVX2 bodies: the blocked correlation (kernels/correlate.h) and the exact
// 8-bit run products behind Get_CCU8_AUA and Get_CCU8_A. This file alone is
// compiled with -mavx2; nothing in it runs unless the dispatch point has seen
// AVX2 on the processor.
#include "kernels/correlate.h"

#if defined(__AVX2__)

#include "kernels/score_body.h"

#include <immintrin.h>

#include <cstddef>

namespace velto {
namespace kernels {
namespace avx2 {

namespace {

inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The eight 32-bit lanes of a read as unsigned values and added in 64 bits.
inline std::int64_t LaneSum(__m256i a) {
    alignas(32) std::uint32_t lane[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), a);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3] + lane[4] + lane[5] + lane[6] + lane[7];
}

// The four 64-bit lanes of a, added.
inline std::int64_t Quarters(__m256i a) {
    alignas(32) std::int64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), a);
    return lane[0] + lane[1] + lane[2] + lane[3];
}

// 32-bit lanes widened (as unsigned) and added into 64-bit lanes.
inline __m256i Widen(__m256i acc64, __m256i acc32) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi64(acc64,
                            _mm256_add_epi64(_mm256_unpacklo_epi32(acc32, zero), _mm256_unpackhi_epi32(acc32, zero)));
}

// Products of the even bytes and of the odd bytes of two 32-byte blocks,
// paired into eight 32-bit sums of four products each (at most 260100).
inline __m256i ProductPairs(__m256i a, __m256i b, __m256i evenMask) {
    return _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(a, evenMask), _mm256_and_si256(b, evenMask)),
                            _mm256_madd_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)));
}

// A 32-bit lane gains at most 260100 per block: 8192 blocks stay far below
// 2^32 before the lanes are widened.
constexpr int kBlocksPerFlush = 8192;

// The score body's lanes: four doubles.
struct ScoreOps {
    typedef __m256d V;
    static constexpr int kLanes = 4;
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static V Splat(double v) { return _mm256_set1_pd(v); }
    static V Abs(V v) { return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))); }
    static V Guess(V v) {
        const __m128i bits = _mm_castps_si128(_mm256_cvtpd_ps(v));
        const __m128i magic = _mm_set1_epi32(static_cast<int>(0xBE6F0000u));
        return _mm256_cvtps_pd(_mm_castsi128_ps(_mm_srli_epi32(_mm_sub_epi32(magic, bits), 1)));
    }
    static void StoreFloats(float* out, V v) { _mm_storeu_ps(out, _mm256_cvtpd_ps(v)); }
};

}  // namespace

bool Compiled() { return true; }

void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n,
              const ScoreConstants& k, float* out) {
    scorebody::Score<ScoreOps>::Row(zncc, dot, sum, squares, n, k, out);
}

void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i* at = reinterpret_cast<__m256i*>(sums + i);
        _mm256_storeu_si256(at, _mm256_add_epi16(_mm256_loadu_si256(at), _mm256_cvtepu8_epi16(Load128(row + i))));
    }
    for (; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

// As the SSE2 body, sixteen outputs per step; packing works within the
// 128-bit halves, so the packed blocks are put back in order by a
// permutation.
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    const __m256i ones = _mm256_set1_epi16(1);
    int x = 0;
    if (log2Factor == 1) {
        const __m256i half = _mm256_set1_epi16(2);
        for (; x + 16 <= n; x += 16) {
            const std::uint16_t* s = sums + 2 * static_cast<std::ptrdiff_t>(x);
            const __m256i packed =
                _mm256_packs_epi32(_mm256_madd_epi16(Load(s), ones), _mm256_madd_epi16(Load(s + 16), ones));
            const __m256i blocks = _mm256_permute4x64_epi64(packed, 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                _mm256_srli_epi16(_mm256_add_epi16(blocks, half), 2));
        }
    } else if (log2Factor == 2) {
        const __m256i half = _mm256_set1_epi16(8);
        const __m256i evenLanes = _mm256_set1_epi64x(0xFFFFFFFFLL);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        auto quads = [&](const std::uint16_t* s) {
            const __m256i pairs = _mm256_madd_epi16(Load(s), ones);
            return _mm256_and_si256(_mm256_add_epi32(pairs, _mm256_srli_epi64(pairs, 32)), evenLanes);
        };
        for (; x + 16 <= n; x += 16) {
            const std::uint16_t* s = sums + 4 * static_cast<std::ptrdiff_t>(x);
            const __m256i low = _mm256_packs_epi32(quads(s), quads(s + 16));
            const __m256i high = _mm256_packs_epi32(quads(s + 32), quads(s + 48));
            const __m256i blocks = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(low, high), order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                _mm256_srli_epi16(_mm256_add_epi16(blocks, half), 4));
        }
    }
    scalar::BlockMeans(sums + (static_cast<std::ptrdiff_t>(x) << log2Factor), n - x, log2Factor, out + x);
}

namespace {

// Templates of at most this many samples (padded rows included) have every
// total below 2^31: 33025 * 255^2 < 2^31.
constexpr long long kSmallTemplate = 33025;

// The dot products of placements x0 ... x0 + kBlock - 1 of one row; rowBase
// points at the row's first placement. Per block of sixteen template samples
// one template load serves kBlock placements.
template <int kBlock>
inline void CorrelateBlock(const std::uint16_t* templ, int th, int tstride, const std::uint16_t* rowBase,
                           int imageStride, std::int64_t total[kBlock]) {
    __m256i acc[kBlock];
    for (int a = 0; a < kBlock; ++a) {
        acc[a] = _mm256_setzero_si256();
        total[a] = 0;
    }
    int pending = 0;
    auto flush = [&] {
        for (int a = 0; a < kBlock; ++a) {
            total[a] += LaneSum(acc[a]);
            acc[a] = _mm256_setzero_si256();
        }
        pending = 0;
    };
    const long long samples = static_cast<long long>(th) * tstride;
    if (samples <= kSamplesPerFlush) {
        // No flush before the end: rows without segments.
        for (int j = 0; j < th; ++j) {
            const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
            const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride;
            int c = 0;
            for (; c + 16 <= tstride; c += 16) {
                const __m256i tv = Load(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(tv, Load(w + c + a)));
            }
            if (c < tstride) {
                const __m128i tv = Load128(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_zextsi128_si256(_mm_madd_epi16(tv, Load128(w + c + a))));
            }
        }
        th = 0;  // the general loop below has nothing left to do
    }
    for (int j = 0; j < th; ++j) {
        const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
        const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride;
        for (int c0 = 0; c0 < tstride; c0 += kSamplesPerFlush) {
            const int c1 = tstride - c0 > kSamplesPerFlush ? c0 + kSamplesPerFlush : tstride;
            if (pending + (c1 - c0) > kSamplesPerFlush) flush();
            int c = c0;
            for (; c + 16 <= c1; c += 16) {
                const __m256i tv = Load(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(tv, Load(w + c + a)));
            }
            if (c < c1) {
                // Eight samples left in the row: 16-byte loads, so as to read
                // no further than the SSE2 body does.
                const __m128i tv = Load128(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_zextsi128_si256(_mm_madd_epi16(tv, Load128(w + c + a))));
            }
            pending += c1 - c0;
        }
    }
    if constexpr (kBlock == 8) {
      if (samples <= kSmallTemplate) {
        // Every total is below 2^31, so the eight accumulators are added
        // across in 32 bits by a tree of horizontal adds (any order gives
        // the same integers) instead of one lane at a time.
        const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]), h23 = _mm256_hadd_epi32(acc[2], acc[3]);
        const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]), h67 = _mm256_hadd_epi32(acc[6], acc[7]);
        const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
        const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                                              _mm256_permute2x128_si256(h0123, h4567, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(total), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(sums)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(total + 4),
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sums, 1)));
        return;
      }
    }
    flush();
}

}  // namespace

// Eight neighbouring placements share every template load where the tile
// has them (four at its right edge, so as to read no further than
// ImageReach): per block of sixteen template samples one load of the
// template and eight of the image, eight multiply-adds.
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                   int imageStride, int outW, int outH, std::int64_t* out, int outStride) {
    (void)tw;  // the zero columns of the template rows make tw implicit
    for (int y = 0; y < outH; ++y) {
        const std::uint16_t* rowBase = image + static_cast<std::ptrdiff_t>(y) * imageStride;
        std::int64_t* outRow = out + static_cast<std::ptrdiff_t>(y) * outStride;
        int x0 = 0;
        for (; x0 + 8 <= outW; x0 += 8) CorrelateBlock<8>(templ, th, tstride, rowBase + x0, imageStride, outRow + x0);
        for (; x0 < outW; x0 += 4) {
            std::int64_t total[4];
            CorrelateBlock<4>(templ, th, tstride, rowBase + x0, imageStride, total);
            const int count = outW - x0 < 4 ? outW - x0 : 4;
            for (int a = 0; a < count; ++a) outRow[x0 + a] = total[a];
        }
    }
}

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    const __m256i evenMask = _mm256_set1_epi16(0x00FF);
    __m256i acc64 = _mm256_setzero_si256();
    int blocks = n / 32;
    const std::uint8_t* pa = a;
    const std::uint8_t* pb = b;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, pa += 128, pb += 128) {
            acc0 = _mm256_add_epi32(acc0, ProductPairs(Load(pa), Load(pb), evenMask));
            acc1 = _mm256_add_epi32(acc1, ProductPairs(Load(pa + 32), Load(pb + 32), evenMask));
            acc2 = _mm256_add_epi32(acc2, ProductPairs(Load(pa + 64), Load(pb + 64), evenMask));
            acc3 = _mm256_add_epi32(acc3, ProductPairs(Load(pa + 96), Load(pb + 96), evenMask));
        }
        for (; j < chunk; ++j, pa += 32, pb += 32) acc0 = _mm256_add_epi32(acc0, ProductPairs(Load(pa), Load(pb), evenMask));
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    std::int64_t total = Quarters(acc64);
    std::int32_t tail = 0;
    for (int i = int(pa - a); i < n; ++i) tail += a[i] * b[i];
    return total + tail;
}

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m256i evenMask = _mm256_set1_epi16(0x00FF);
    __m256i acc64 = _mm256_setzero_si256();
    int blocks = n / 32;
    const std::uint8_t* p = a;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, p += 128) {
            const __m256i v0 = Load(p), v1 = Load(p + 32), v2 = Load(p + 64), v3 = Load(p + 96);
            acc0 = _mm256_add_epi32(acc0, ProductPairs(v0, v0, evenMask));
            acc1 = _mm256_add_epi32(acc1, ProductPairs(v1, v1, evenMask));
            acc2 = _mm256_add_epi32(acc2, ProductPairs(v2, v2, evenMask));
            acc3 = _mm256_add_epi32(acc3, ProductPairs(v3, v3, evenMask));
        }
        for (; j < chunk; ++j, p += 32) {
            const __m256i v = Load(p);
            acc0 = _mm256_add_epi32(acc0, ProductPairs(v, v, evenMask));
        }
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    std::int64_t total = Quarters(acc64);
    std::int32_t tail = 0;
    for (int i = int(p - a); i < n; ++i) tail += a[i] * a[i];
    return total + tail;
}

}  // namespace avx2
}  // namespace kernels
}  // namespace velto

#else  // built without AVX2: never chosen; the plain bodies stand in

#include "kernels/ccu8.h"

namespace velto {
namespace kernels {
namespace avx2 {
bool Compiled() { return false; }
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n,
              const ScoreConstants& k, float* out) {
    scalar::ScoreRow(zncc, dot, sum, squares, n, k, out);
}
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) { scalar::AddBytes(row, n, sums); }
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    scalar::BlockMeans(sums, n, log2Factor, out);
}
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                   int imageStride, int outW, int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateTile(templ, tw, th, tstride, image, imageStride, outW, outH, out, outStride);
}
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::Dot8u(a, b, n); }
std::int64_t SquareSum8u(const std::uint8_t* a, int n) { return scalar::SquareSum8u(a, n); }
}  // namespace avx2
}  // namespace kernels
}  // namespace velto

#endif
