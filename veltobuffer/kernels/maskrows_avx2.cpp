// The AVX2 bodies of the masked search's row loops (maskedsearch.h): the
// same integers and the same float bits as the plain bodies beside them in
// maskedsearch.cpp. This source alone is compiled for AVX2; the search
// enters it only where the kernel dispatch runs the AVX2 path.
#include "maskedsearch.h"

#include "kernels/correlate.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <cstddef>
#include <cstdint>

namespace velto {
namespace detail {
namespace masked {

#if defined(__AVX2__)

void PrefixRowAvx2(const std::uint16_t* row, int n, std::uint32_t* out) {
    out[0] = out[1] = 0;
    __m256i carrySum = _mm256_setzero_si256(), carrySquares = _mm256_setzero_si256();
    const __m256i last = _mm256_set1_epi32(7);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        // Eight samples as 32-bit lanes; their squares by the multiply-add
        // of (sample, 0) pairs.
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
        __m256i s = v, q = _mm256_madd_epi16(v, v);
        // Inclusive scans within each half, then the low half's total into
        // the high half, then the carries of the row so far.
        s = _mm256_add_epi32(s, _mm256_slli_si256(s, 4));
        s = _mm256_add_epi32(s, _mm256_slli_si256(s, 8));
        q = _mm256_add_epi32(q, _mm256_slli_si256(q, 4));
        q = _mm256_add_epi32(q, _mm256_slli_si256(q, 8));
        const __m256i ls = _mm256_shuffle_epi32(s, 0xFF), lq = _mm256_shuffle_epi32(q, 0xFF);
        s = _mm256_add_epi32(s, _mm256_permute2x128_si256(ls, ls, 0x08));
        q = _mm256_add_epi32(q, _mm256_permute2x128_si256(lq, lq, 0x08));
        s = _mm256_add_epi32(s, carrySum);
        q = _mm256_add_epi32(q, carrySquares);
        // The sums through sample x + j are the prefixes of x + j + 1.
        const __m256i lo = _mm256_unpacklo_epi32(s, q), hi = _mm256_unpackhi_epi32(s, q);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * (x + 1)), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * (x + 5)), _mm256_permute2x128_si256(lo, hi, 0x31));
        carrySum = _mm256_permutevar8x32_epi32(s, last);
        carrySquares = _mm256_permutevar8x32_epi32(q, last);
    }
    std::uint32_t sum = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carrySum));
    std::uint32_t squares = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carrySquares));
    for (; x < n; ++x) {
        sum += row[x];
        squares += static_cast<std::uint32_t>(row[x]) * row[x];
        out[2 * (x + 1)] = sum;
        out[2 * (x + 1) + 1] = squares;
    }
}

void RunSumsAvx2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc) {
    // Sixteen placements (32 sums) at a time in registers across the runs,
    // then a last block of eight.
    const int n = 2 * ((nx + 7) / 8 * 8);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < count; ++k) {
            const std::uint32_t* row = prefix + static_cast<std::size_t>(runs[k].r) * stride + i;
            const __m256i* lo = reinterpret_cast<const __m256i*>(row + 2 * runs[k].a);
            const __m256i* hi = reinterpret_cast<const __m256i*>(row + 2 * runs[k].b);
            a0 = _mm256_add_epi32(a0, _mm256_sub_epi32(_mm256_loadu_si256(hi), _mm256_loadu_si256(lo)));
            a1 = _mm256_add_epi32(a1, _mm256_sub_epi32(_mm256_loadu_si256(hi + 1), _mm256_loadu_si256(lo + 1)));
            a2 = _mm256_add_epi32(a2, _mm256_sub_epi32(_mm256_loadu_si256(hi + 2), _mm256_loadu_si256(lo + 2)));
            a3 = _mm256_add_epi32(a3, _mm256_sub_epi32(_mm256_loadu_si256(hi + 3), _mm256_loadu_si256(lo + 3)));
        }
        __m256i* out = reinterpret_cast<__m256i*>(acc + i);
        _mm256_storeu_si256(out, a0);
        _mm256_storeu_si256(out + 1, a1);
        _mm256_storeu_si256(out + 2, a2);
        _mm256_storeu_si256(out + 3, a3);
    }
    if (i < n) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0;
        for (int k = 0; k < count; ++k) {
            const std::uint32_t* row = prefix + static_cast<std::size_t>(runs[k].r) * stride + i;
            const __m256i* lo = reinterpret_cast<const __m256i*>(row + 2 * runs[k].a);
            const __m256i* hi = reinterpret_cast<const __m256i*>(row + 2 * runs[k].b);
            a0 = _mm256_add_epi32(a0, _mm256_sub_epi32(_mm256_loadu_si256(hi), _mm256_loadu_si256(lo)));
            a1 = _mm256_add_epi32(a1, _mm256_sub_epi32(_mm256_loadu_si256(hi + 1), _mm256_loadu_si256(lo + 1)));
        }
        __m256i* out = reinterpret_cast<__m256i*>(acc + i);
        _mm256_storeu_si256(out, a0);
        _mm256_storeu_si256(out + 1, a1);
    }
}

// The reduction's own body by 8 (kernels/correlate.h): one kernel for both.
void BlockMeans8Avx2(const std::uint8_t* src, std::ptrdiff_t stride, int n, std::uint16_t* out) {
    velto::kernels::avx2::BlockMeansRows(src, stride, n, 3, out);
}

namespace {

// Four nonnegative 64-bit integers below 2^52 as doubles, exactly: the
// integer's bits under the exponent of 2^52, less 2^52.
inline __m256d Exact(__m256i v) {
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, magic)), _mm256_set1_pd(4503599627370496.0));
}

}  // namespace

void CoarseScoresAvx2(const std::uint32_t* acc, const std::int64_t* dots, int nx, std::int64_t n, std::int64_t sum,
                      float rootT, float* out) {
    // Every product and difference below is an integer under 2^53 (the
    // part's limits), so the doubles hold the plain body's exact integers.
    const __m256d dn = _mm256_set1_pd(static_cast<double>(n)), ds = _mm256_set1_pd(static_cast<double>(sum));
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m128 root = _mm_set1_ps(rootT), hi = _mm_set1_ps(1.0f), lo = _mm_set1_ps(-1.0f);
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFLL);
    int x = 0;
    for (; x + 4 <= nx; x += 4) {
        // (sum, square) pairs of four placements as 64-bit lanes.
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + 2 * x));
        const __m256d s = Exact(_mm256_and_si256(pairs, low32));
        const __m256d q = Exact(_mm256_srli_epi64(pairs, 32));
        const __m256d d = Exact(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + x)));
        const __m256d a = _mm256_sub_pd(_mm256_mul_pd(dn, q), _mm256_mul_pd(s, s));
        const __m256d positive = _mm256_cmp_pd(a, zero, _CMP_GT_OQ);
        const __m256d num = _mm256_and_pd(positive, _mm256_sub_pd(_mm256_mul_pd(dn, d), _mm256_mul_pd(s, ds)));
        const __m256d bracket = _mm256_blendv_pd(one, a, positive);
        __m128 o = _mm_div_ps(_mm256_cvtpd_ps(num), _mm_mul_ps(_mm_sqrt_ps(_mm256_cvtpd_ps(bracket)), root));
        o = _mm_min_ps(_mm_max_ps(o, lo), hi);
        _mm_storeu_ps(out + x, o);
    }
    CoarseScoresScalar(acc + 2 * x, dots + x, nx - x, n, sum, rootT, out + x);
}

#else

void BlockMeans8Avx2(const std::uint8_t* src, std::ptrdiff_t stride, int n, std::uint16_t* out) {
    BlockMeans8Scalar(src, stride, n, out);
}
void PrefixRowAvx2(const std::uint16_t* row, int n, std::uint32_t* out) { PrefixRowScalar(row, n, out); }
void RunSumsAvx2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc) {
    RunSumsScalar(runs, count, prefix, stride, nx, acc);
}
void CoarseScoresAvx2(const std::uint32_t* acc, const std::int64_t* dots, int nx, std::int64_t n, std::int64_t sum,
                      float rootT, float* out) {
    CoarseScoresScalar(acc, dots, nx, n, sum, rootT, out);
}

#endif

}  // namespace masked
}  // namespace detail
}  // namespace velto
