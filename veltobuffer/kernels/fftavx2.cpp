// AVX2 body of the batched FFTs (kernels/fftbatch.h): four lanes per vector.
// Compiled with -mavx2 (no FMA: every body rounds each product on its own);
// entered only through the dispatch after the processor check.
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto {
namespace kernels {
namespace avx2 {

#if defined(__AVX2__)
namespace {
struct Ops {
    typedef __m256d V;
    static constexpr int kLanes = 4;
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static void Store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V Splat(double v) { return _mm256_set1_pd(v); }
};

// r[k] becomes column k of the 4 x 4 block whose rows were r[0 ... 3].
inline void Transpose4(__m256d (&r)[4]) {
    const __m256d a = _mm256_unpacklo_pd(r[0], r[1]), b = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d c = _mm256_unpacklo_pd(r[2], r[3]), d = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(a, c, 0x20);
    r[1] = _mm256_permute2f128_pd(b, d, 0x20);
    r[2] = _mm256_permute2f128_pd(a, c, 0x31);
    r[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

void Gather(const double* rows, std::ptrdiff_t stride, int n, double* batch) {
    for (int x = 0; x < n; x += 4)
        for (int l = 0; l < kFftBatch; l += 4) {
            __m256d r[4];
            for (int k = 0; k < 4; ++k) r[k] = _mm256_loadu_pd(rows + (l + k) * stride + x);
            Transpose4(r);
            for (int k = 0; k < 4; ++k) _mm256_storeu_pd(batch + std::ptrdiff_t(x + k) * kFftBatch + l, r[k]);
        }
}

void Scatter(const double* batch, int n, double* rows, std::ptrdiff_t stride) {
    for (int x = 0; x < n; x += 4)
        for (int l = 0; l < kFftBatch; l += 4) {
            __m256d r[4];
            for (int k = 0; k < 4; ++k) r[k] = _mm256_loadu_pd(batch + std::ptrdiff_t(x + k) * kFftBatch + l);
            Transpose4(r);
            for (int k = 0; k < 4; ++k) _mm256_storeu_pd(rows + (l + k) * stride + x, r[k]);
        }
}
}  // namespace
const FftKernelTable kFftTable = fftbody::Batch<Ops>::Table(Gather, Scatter);
#else
// Never chosen: the dispatch offers this path only where AVX2 is compiled.
const FftKernelTable kFftTable = fftbody::Batch<fftbody::ScalarOps>::Table();
#endif

}  // namespace avx2
}  // namespace kernels
}  // namespace velto
