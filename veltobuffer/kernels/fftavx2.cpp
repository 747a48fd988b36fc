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
}  // namespace
const FftKernelTable kFftTable = fftbody::Batch<Ops>::Table();
#else
namespace {
struct Ops {
    typedef double V;
    static constexpr int kLanes = 1;
    static double Load(const double* p) { return *p; }
    static void Store(double* p, double v) { *p = v; }
    static double Splat(double v) { return v; }
};
}  // namespace
// Never chosen: the dispatch offers this path only where AVX2 is compiled.
const FftKernelTable kFftTable = fftbody::Batch<Ops>::Table();
#endif

}  // namespace avx2
}  // namespace kernels
}  // namespace velto
