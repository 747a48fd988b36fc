// AVX-512 body of the batched FFTs (kernels/fftbatch.h): a whole batch of
// eight per vector. Compiled with AVX-512 F and no fused multiply-adds, so
// that every product is rounded on its own as in the other bodies; entered
// only through the dispatch where the processor has the AVX-512 bodies
// (HasByteQuads). The copies across are the AVX2 body's.
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

#if defined(__AVX512F__)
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
}  // namespace

const FftKernelTable* FftTable() {
    typedef fftbody::Batch<Ops> Body;
    static const FftKernelTable table = {Body::Forward, Body::Inverse, Body::Multiply, avx2::kFftTable.gather,
                                         avx2::kFftTable.scatter};
    return &table;
}
#else
// A build without AVX-512: the AVX2 body stands in.
const FftKernelTable* FftTable() { return &avx2::kFftTable; }
#endif

}  // namespace avx512
}  // namespace kernels
}  // namespace velto
