// Batched power-of-two complex FFTs in double precision, the transforms
// behind the exact FFT correlation (fftcorrelate.h).
//
// A batch is kFftBatch independent transforms of n points computed side by
// side: element k of transform b is re[k * stride + b] + i im[k * stride + b]
// (split real and imaginary planes). Whole rows of a row-major plane are
// then transformed down their columns with SIMD across the columns, and a
// batch of rows, copied across (element k of row b at k * kFftBatch + b),
// along its rows the same way.
//
// The forward transform is decimation in frequency: natural order in,
// digit-reversed order out (radix-4 stages, one radix-2 stage last when
// log2 n is odd). The inverse takes that order back to natural order, with
// conjugate weights and no scaling: Inverse(Forward(x)) = n x. Products of
// two forward transforms in their common order are therefore convolution
// spectra, and nothing is ever reordered.
//
// One body per instruction set (fftbase.cpp, fftsse2.cpp, fftavx2.cpp,
// fftavx512.cpp) with
// the same source (fftbatch_body.h). Every body performs the same IEEE
// operations in the same order on each element, without fused
// multiply-adds, so all give the same bits; the dispatch table of
// dispatch.h picks one at run time.
#ifndef VELTOBUFFER_KERNELS_FFTBATCH_H
#define VELTOBUFFER_KERNELS_FFTBATCH_H

#include "kernels/dispatch.h"

#include <veltobuffer/platform.h>

#include <cstddef>
#include <vector>

namespace velto {
namespace kernels {

// Transforms per batch: one 64-byte line of each plane per element.
constexpr int kFftBatch = 8;

// The weights of every stage of an n-point transform.
class FftPlan {
public:
    // n: a power of two, at least 4 (false and an empty plan otherwise, or
    // when memory cannot be had).
    bool Create(int n);
    int Size() const { return m_N; }

    struct Stage {
        int quarter;  // q: the stage combines elements j, j + q, j + 2q, j + 3q of groups of 4q
        // Weights W^j, W^2j, W^3j for j < q, W = exp(-2 pi i / 4q): six runs of q
        // doubles (real W^j, imaginary W^j, real W^2j, ...).
        const double* weights;
    };
    int RadixFourStages() const { return static_cast<int>(m_Stages.size()); }
    const Stage& RadixFourStage(int s) const { return m_Stages[static_cast<std::size_t>(s)]; }
    bool RadixTwoLast() const { return m_RadixTwoLast; }

private:
    int m_N = 0;
    bool m_RadixTwoLast = false;
    std::vector<Stage> m_Stages;
    std::vector<double> m_Weights;
};

// The transforms of one batch in place (see above); stride in doubles, at
// least kFftBatch.
using FftBatchFn = void (*)(double* re, double* im, std::ptrdiff_t stride, const FftPlan& plan);

// x[k] *= s[k] for the kFftBatch elements of each of n rows: (re, im) with
// row stride `stride`, (sRe, sIm) with row stride sStride.
using FftMultiplyFn = void (*)(double* re, double* im, std::ptrdiff_t stride, const double* sRe, const double* sIm,
                               std::ptrdiff_t sStride, int n);

// For one batch: Forward, then Multiply by (sRe, sIm) (row stride sStride),
// then Inverse, with the same bits as the three calls.
using FftCorrelateFn = void (*)(double* re, double* im, std::ptrdiff_t stride, const FftPlan& plan, const double* sRe,
                                const double* sIm, std::ptrdiff_t sStride);

// Copies across between kFftBatch rows of n doubles (row stride `stride`,
// n a multiple of kFftBatch) and a batch (element x of row l at
// x * kFftBatch + l): Gather fills the batch from the rows, Scatter the rows
// from the batch.
using FftGatherFn = void (*)(const double* rows, std::ptrdiff_t stride, int n, double* batch);
using FftScatterFn = void (*)(const double* batch, int n, double* rows, std::ptrdiff_t stride);

// Fills a batch (element x of row l at x * kFftBatch + l, n a multiple of
// kFftBatch) from `rows` (0 ... kFftBatch) image rows of `width` (0 ... n)
// elements, row stride `stride` (elements): double(element) - offset, which
// is exact for the integer offsets used; zero past the rows and the width.
// The image is read only inside those rows and that width.
using FftWiden8Fn = void (*)(const unsigned char* image, std::ptrdiff_t stride, int rows, int width, double offset,
                             int n, double* batch);
using FftWiden16Fn = void (*)(const unsigned short* image, std::ptrdiff_t stride, int rows, int width, double offset,
                              int n, double* batch);

// out[x] = the nearest integer to row[x] (ties to even; |row[x]| < 2^51)
// + add, + windows[x] unless windows is null, for x < n; returns the largest
// distance met between a row[x] and its integer (0 for n = 0).
using FftRoundFn = double (*)(const double* row, int n, __int64 add, const __int64* windows, __int64* out);

struct FftKernelTable {
    FftBatchFn forward;
    FftBatchFn inverse;
    FftMultiplyFn multiply;
    FftCorrelateFn correlate;
    FftGatherFn gather;
    FftScatterFn scatter;
    FftWiden8Fn widen8;
    FftWiden16Fn widen16;
    FftRoundFn round;
};

// The table of the kernel path in use (Kernels().path), so forcing a path
// for the other kernels forces it here too.
const FftKernelTable& FftKernels();
// The table of one path; null when it is not available.
const FftKernelTable* FftKernelsFor(Path path);

namespace scalar {
extern const FftKernelTable kFftTable;
}
namespace sse2 {
extern const FftKernelTable kFftTable;
}
namespace avx2 {
extern const FftKernelTable kFftTable;
}
namespace avx512 {
// Eight lanes a vector; the AVX2 table in a build without AVX-512.
const FftKernelTable* FftTable();
}  // namespace avx512

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_FFTBATCH_H
