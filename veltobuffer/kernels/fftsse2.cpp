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
struct Ops {
    typedef __m128d V;
    static constexpr int kLanes = 2;
    static V Load(const double* p) { return _mm_loadu_pd(p); }
    static void Store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V Splat(double v) { return _mm_set1_pd(v); }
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
// Never chosen: the dispatch offers this path only where SSE2 is compiled.
const FftKernelTable kFftTable = fftbody::Batch<Ops>::Table();
#endif

}  // namespace sse2
}  // namespace kernels
}  // namespace velto
