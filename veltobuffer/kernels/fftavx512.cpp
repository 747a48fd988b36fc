// AVX-512 body of the batched FFTs (kernels/fftbatch.h): a whole batch of
// eight per vector. Compiled with AVX-512 F and no fused multiply-adds, so
// that every product is rounded on its own as in the other bodies; entered
// only through the dispatch where the processor has the AVX-512 bodies
// (HasByteQuads).
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__AVX512F__)
// GCC 12's AVX-512 headers fill unused lanes from deliberately
// uninitialised values and then warn about them (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace velto {
namespace kernels {
namespace avx512 {

#if defined(__AVX512F__)
namespace {
struct Ops {
    typedef __m512d V;
    static constexpr int kLanes = 8;
    static V Load(const double* p) { return _mm512_loadu_pd(p); }
    static void Store(double* p, V v) { _mm512_storeu_pd(p, v); }
    static V Splat(double v) { return _mm512_set1_pd(v); }
};

// r[k] becomes column k of the 8 x 8 block whose rows were r[0 ... 7].
inline void Transpose8(__m512d (&r)[8]) {
    __m512d a[8], b[8];
    for (int k = 0; k < 8; k += 2) {
        a[k] = _mm512_unpacklo_pd(r[k], r[k + 1]);  // r[k][0] r[k+1][0] r[k][2] r[k+1][2] ...
        a[k + 1] = _mm512_unpackhi_pd(r[k], r[k + 1]);
    }
    // Pairs of 128-bit lanes: rows 0/2 and 1/3 of each group of four.
    for (int g = 0; g < 8; g += 4)
        for (int h = 0; h < 2; ++h) {
            b[g + h] = _mm512_shuffle_f64x2(a[g + h], a[g + h + 2], 0x88);      // lanes 0, 2 of each
            b[g + h + 2] = _mm512_shuffle_f64x2(a[g + h], a[g + h + 2], 0xDD);  // lanes 1, 3 of each
        }
    for (int h = 0; h < 4; ++h) {
        r[h] = _mm512_shuffle_f64x2(b[h], b[h + 4], 0x88);
        r[h + 4] = _mm512_shuffle_f64x2(b[h], b[h + 4], 0xDD);
    }
}

void Gather(const double* rows, std::ptrdiff_t stride, int n, double* batch) {
    for (int x = 0; x < n; x += 8) {
        __m512d r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_pd(rows + k * stride + x);
        Transpose8(r);
        for (int k = 0; k < 8; ++k) _mm512_storeu_pd(batch + std::ptrdiff_t(x + k) * kFftBatch, r[k]);
    }
}

void Scatter(const double* batch, int n, double* rows, std::ptrdiff_t stride) {
    for (int x = 0; x < n; x += 8) {
        __m512d r[8];
        for (int k = 0; k < 8; ++k) r[k] = _mm512_loadu_pd(batch + std::ptrdiff_t(x + k) * kFftBatch);
        Transpose8(r);
        for (int k = 0; k < 8; ++k) _mm512_storeu_pd(rows + k * stride + x, r[k]);
    }
}
// Eight elements from p as doubles; only `count` (1 ... 8) are read, the
// lanes past them are zero.
inline __m512d LoadEight(const unsigned char* p, int count) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, p, std::size_t(count));
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes))));
}
inline __m512d LoadEight(const unsigned short* p, int count) {
    __m128i words;
    if (count == 8) {
        words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        unsigned short part[8] = {};
        std::memcpy(part, p, std::size_t(count) * sizeof(unsigned short));
        words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part));
    }
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(words));
}

// Eight rows of eight elements converted, then turned across by one 8 x 8
// transpose: the same values as the plain body's.
template <typename Element>
void Widen(const Element* image, std::ptrdiff_t stride, int rows, int width, double offset, int n, double* batch) {
    const __m512d off = _mm512_set1_pd(offset);
    for (int x = 0; x < n; x += 8) {
        const int count = std::min(std::max(width - x, 0), 8);
        const __mmask8 keep = static_cast<__mmask8>((1u << count) - 1u);
        __m512d r[8];
        for (int l = 0; l < 8; ++l)
            r[l] = l < rows && count > 0 ? _mm512_maskz_sub_pd(keep, LoadEight(image + l * stride + x, count), off)
                                         : _mm512_setzero_pd();
        Transpose8(r);
        for (int k = 0; k < 8; ++k) _mm512_storeu_pd(batch + std::ptrdiff_t(x + k) * kFftBatch, r[k]);
    }
}

// The plain body's operations eight lanes at a time; the last n mod 8 in
// one masked block (lanes past n are zero and change no maximum).
double Round(const double* row, int n, __int64 add, const __int64* windows, __int64* out) {
    const __m512d shift = _mm512_set1_pd(6755399441055744.0);  // 1.5 * 2^52
    // Integer lanes wrap, so (bits - shift bits) + add may be added in one step.
    const __m512i bias = _mm512_set1_epi64(
        static_cast<long long>(static_cast<std::uint64_t>(add) - static_cast<std::uint64_t>(0x4338000000000000LL)));
    __m512d largest = _mm512_setzero_pd();
    for (int x = 0; x < n; x += 8) {
        const __mmask8 keep = n - x >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << (n - x)) - 1u);
        const __m512d v = _mm512_maskz_loadu_pd(keep, row + x);
        const __m512d shifted = _mm512_add_pd(v, shift);
        largest = _mm512_max_pd(_mm512_abs_pd(_mm512_sub_pd(v, _mm512_sub_pd(shifted, shift))), largest);
        __m512i value = _mm512_add_epi64(_mm512_castpd_si512(shifted), bias);
        if (windows != nullptr) value = _mm512_add_epi64(value, _mm512_maskz_loadu_epi64(keep, windows + x));
        _mm512_mask_storeu_epi64(out + x, keep, value);
    }
    return _mm512_reduce_max_pd(largest);
}
}  // namespace

const FftKernelTable* FftTable() {
    static_assert(kFftBatch == 8, "a batch is one vector");
    static const FftKernelTable table =
        fftbody::Batch<Ops>::Table(Gather, Scatter, Widen<unsigned char>, Widen<unsigned short>, Round);
    return &table;
}
#else
// A build without AVX-512: the AVX2 body stands in.
const FftKernelTable* FftTable() { return &avx2::kFftTable; }
#endif

}  // namespace avx512
}  // namespace kernels
}  // namespace velto
