// SSE2 body of the batched FFTs (kernels/fftbatch.h): two lanes per vector.
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto {
namespace kernels {
namespace sse2 {

#if defined(__SSE2__)
namespace {
// Supplies the shared FFT body with two-double vector operations and with the transposes that
// bring rows into and out of its batch layout. Loads and stores are the unaligned forms, so no
// buffer needs 16-byte alignment.
struct Ops {
    typedef __m128d V;
    static constexpr int kLanes = 2;
    static V Load(const double* p) { return _mm_loadu_pd(p); }
    static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V Splat(double v) { return _mm_set1_pd(v); }
};

// Sample x of row l lands at batch[x * kFftBatch + l], moved in 2x2 transposes. Columns go in
// pairs, so n must be even: an odd n would touch column n. The stride counts doubles.
void Gather(const double* rows, std::ptrdiff_t stride, int n, double* batch) {
    for (int x = 0; x < n; x += 2)
        for (int l = 0; l < kFftBatch; l += 2) {
            const __m128d r0 = _mm_loadu_pd(rows + l * stride + x), r1 = _mm_loadu_pd(rows + (l + 1) * stride + x);
            // With x = l = 0, this stores row 0's and row 1's sample 0 side by side; the next
            // store does the same for sample 1.
            _mm_storeu_pd(batch + std::ptrdiff_t(x) * kFftBatch + l, _mm_unpacklo_pd(r0, r1));
            _mm_storeu_pd(batch + std::ptrdiff_t(x + 1) * kFftBatch + l, _mm_unpackhi_pd(r0, r1));
        }
}

// Inverse of Gather, with the same need for an even n.
void Scatter(const double* batch, int n, double* rows, std::ptrdiff_t stride) {
    for (int x = 0; x < n; x += 2)
        for (int l = 0; l < kFftBatch; l += 2) {
            const __m128d c0 = _mm_loadu_pd(batch + std::ptrdiff_t(x) * kFftBatch + l);
            const __m128d c1 = _mm_loadu_pd(batch + std::ptrdiff_t(x + 1) * kFftBatch + l);
            _mm_storeu_pd(rows + l * stride + x, _mm_unpacklo_pd(c0, c1));
            _mm_storeu_pd(rows + (l + 1) * stride + x, _mm_unpackhi_pd(c0, c1));
        }
}
}  // namespace
const FftKernelTable kFftTable = fftbody::Batch<Ops>::Table(Gather, Scatter);
#else
// Never chosen: the dispatch offers this path only where SSE2 is compiled.
const FftKernelTable kFftTable = fftbody::Batch<fftbody::ScalarOps>::Table();
#endif

}  // namespace sse2
}  // namespace kernels
}  // namespace velto
