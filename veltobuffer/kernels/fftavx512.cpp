// AVX-512 body of the batched FFTs (kernels/fftbatch.h): a whole batch of
// eight per vector. Compiled with AVX-512 F and no fused multiply-adds, so
// that every product is rounded on its own as in the other bodies; entered
// only through the dispatch where the processor has the AVX-512 bodies
// (HasByteQuads).
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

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
}  // namespace

const FftKernelTable* FftTable() {
    static_assert(kFftBatch == 8, "a batch is one vector");
    static const FftKernelTable table = fftbody::Batch<Ops>::Table(Gather, Scatter);
    return &table;
}
#else
// A build without AVX-512: the AVX2 body stands in.
const FftKernelTable* FftTable() { return &avx2::kFftTable; }
#endif

}  // namespace avx512
}  // namespace kernels
}  // namespace velto
