// Blocked two-dimensional correlation: the dot products of one template with
// a block of neighbouring placements in an image, the inner loop of every
// score pass. One body per instruction set (base.cpp, sse2.cpp, avx2.cpp),
// each with the same signature; dispatch.h picks one at run time and
// base.cpp holds the plain statement of what they all compute.
//
// Samples are 16-bit and at most 255 (pixels, or the block means of a
// reduced image). The template is stored with rows of `tstride` elements,
// tstride = TemplateStride(tw), and zero beyond its tw columns, so that a
// body may multiply whole blocks of 8 or 16 samples per row and read the
// image a few columns past a window's right edge: those products are zero.
#ifndef VELTOBUFFER_KERNELS_CORRELATE_H
#define VELTOBUFFER_KERNELS_CORRELATE_H

#include <cstddef>
#include <cstdint>

namespace velto {
namespace kernels {

// Template row stride for width tw: tw rounded up to a multiple of 8.
inline int TemplateStride(int tw) { return (tw + 7) / 8 * 8; }

// Image columns a CorrelateTile call reads per image row: outW rounded up to
// a multiple of 4 (placements are taken four at a time), plus tstride - 1.
// The caller makes every one of them readable; those beyond the image's
// content may hold any value (they meet template zeros).
inline int ImageReach(int outW, int tstride) { return (outW + 3) / 4 * 4 + tstride - 1; }

// out[y * outStride + x] = sum over j < th, i < tw of
//     templ[j * tstride + i] * image[(y + j) * imageStride + x + i]
// for 0 <= x < outW, 0 <= y < outH; exact in 64 bits for samples of at most
// 255 and any sizes. Reads image rows 0 ... outH + th - 2, each for
// ImageReach(outW, tstride) columns, and the template's th rows of tstride
// (zero beyond tw). Writes only the outW x outH outputs.
using CorrelateTileFn = void (*)(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                                 int imageStride, int outW, int outH, std::int64_t* out, int outStride);

// The SIMD bodies gather products in 32-bit lanes and move them into 64-bit
// totals after at most this many template samples per placement: a lane of
// four (SSE2) or eight (AVX2) receives at most a quarter of them, so it holds
// at most 65536 / 4 * 2 * 255^2 < 2^31.
constexpr int kSamplesPerFlush = 65536;

// sums[i] += row[i] for i < n, each sum wrapping modulo 2^16: the vertical
// step of the block-average reduction (at most 16 rows of 255 per sum, so
// the reduction's sums never wrap).
using AddBytesFn = void (*)(const std::uint8_t* row, int n, std::uint16_t* sums);

// The horizontal step of the block-average reduction by f = 2^log2Factor
// (log2Factor 0 ... 4): out[x] = (sums[x * f] + ... + sums[x * f + f - 1] +
// f * f / 2) >> (2 * log2Factor) for x < n, the mean of each f x f block
// rounded half up, from the column sums of its f rows. Exact for sums of at
// most f * 255 (f rows of bytes); reads sums[0 ... n * f - 1].
using BlockMeansFn = void (*)(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out);

// The reduction by 2 in one step: out[x] = (a[2x] + a[2x + 1] + b[2x] +
// b[2x + 1] + 2) >> 2 for x < n, the mean of each 2 x 2 block of rows a and b
// rounded half up: what AddBytes on both rows and BlockMeans with log2Factor
// 1 give. Reads a and b for 2n bytes.
using Means2x2Fn = void (*)(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out);

// The reduction by f = 2^log2Factor (log2Factor 0 ... 4) in one step from
// the rows themselves: out[x] = (the f x f bytes whose top left is src + f x,
// rows stride apart, summed + f * f / 2) >> (2 * log2Factor) for x < n, the
// block mean rounded half up: what AddBytes on the f rows and BlockMeans
// give. Reads f rows of f n bytes.
using BlockMeansRowsFn = void (*)(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor,
                                  std::uint16_t* out);

// The score expressions of the passes, n placements at a time, from the
// dot products, window sums and window sums of squares (exact integers held
// as doubles) and the template's constants:
//   zncc:        m = invN * sum; score = ((dot - m * templateSum) * kT) *
//                InvSqrt(|squares - m * sum| + epsilon)
//   otherwise:   score = (dot * kT) * InvSqrt(|squares| + epsilon)
// with InvSqrt(v): the single-precision pattern i of v, the guess
// (0xBE6F0000 - i) >> 1 read as a float and widened, then four steps
// y = y * (1.5 - (0.5 * v * y) * y) in double. out[i] = the score as a
// float. Every body performs the same IEEE operations in the same order, so
// all give the same bits.
struct ScoreConstants {
    double kT, invN, templateSum, epsilon;
};
using ScoreRowFn = void (*)(bool zncc, const double* dot, const double* sum, const double* squares, int n,
                            const ScoreConstants& k, float* out);

// The window statistics of a pass in 32 bits, for templates whose every
// window total stays below 2^31 (tw * th * 255^2 < 2^31): WindowTotalsFit.
inline bool WindowTotalsFit(int tw, int th) { return static_cast<long long>(tw) * th * 65025 < (1LL << 31); }

// One row of the running column sums: for c < cols,
//   squares[c] += entering[c]^2 - leaving[c]^2 and sums[c] += entering[c] - leaving[c]
// modulo 2^32; a null `leaving` row subtracts nothing.
using ColumnStep8Fn = void (*)(const std::uint8_t* leaving, const std::uint8_t* entering, int cols,
                               std::uint32_t* squares, std::uint32_t* sums);
using ColumnStep16Fn = void (*)(const std::uint16_t* leaving, const std::uint16_t* entering, int cols,
                                std::uint32_t* squares, std::uint32_t* sums);

// The scores of n neighbouring placements of a template tw columns wide from
// the running column sums of its th rows: for x < n,
//   q = squares[x] + ... + squares[x + tw - 1], s = sums[x] + ... likewise,
//   d = dot[x] + bias * s
// and out[x] = the ScoreRow expression on the exact values d, s and q (s is
// read when zncc or bias is not 0). Every q and s must be below 2^31, bias
// from 0 to 255 and every d from 0 to 2^52 (the caller's sizes see to it:
// WindowTotalsFit). A dot with a bias is one taken with every template
// sample less the bias: kDotBias, so that samples fit a signed byte, or the
// transform's template offset (CFftCorrelator::CorrelateTileCentred).
// Reads sums and squares for n + tw entries: one past the last window's
// columns, whose value does not matter.
constexpr int kDotBias = 128;
using WindowScoresFn = void (*)(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                                const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, float* out);

// WindowScores for a surface that is read only where it reaches a floor:
// the placements in blocks of kScreenBlock from the first (the last block
// may be shorter); a block whose every score is certainly below floor is
// written as -infinity, every other block exactly as WindowScores writes it.
// "Certainly below": with p = numerator * kT and v the variance term as the
// score forms them (ScoreRow), p <= 0 or p * p < ScreenBar(floor) * v. The
// bar lies 2^-20 below floor^2, a margin well beyond the rounding of the
// reciprocal square root, the products and the narrowing to float, so a
// block is written as -infinity only when every score WindowScores would
// write there is below floor. For floors from kScreenMin to kScreenMax,
// where those bounds hold; outside them no block is screened.
constexpr int kScreenBlock = 16;
constexpr double kScreenMin = 9.313225746154785e-10;  // 2^-30
constexpr double kScreenMax = 1073741824.0;           // 2^30
inline double ScreenBar(double floor) { return floor * floor * (1.0 - 9.5367431640625e-07); }
using WindowScoresScreenedFn = void (*)(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                                        const std::uint32_t* squares, int tw, int n, const ScoreConstants& k,
                                        double floor, float* out);

// The least i < n with row[i] >= bar (a NaN never is), n when there is none.
// Reads row[0 ... n - 1] and nothing beyond.
using FirstAtLeastFn = int (*)(const float* row, int n, float bar);

// The byte-quad form of the correlation, for processors with 8-bit dot
// products (AVX-512 VNNI). An image row becomes quads: quads[m] holds the
// samples m ... m + 3 as bytes, the first in the low byte. The template
// becomes th rows of tq = TemplateQuads(tw) quads of signed bytes, each
// sample less kDotBias and zero beyond tw, so that
//   out[y * outStride + x] = sum over j < th, q < tq of
//       the four byte products of templ[j * tq + q] with quads[(y + j) * quadStride + x + 4 q]
// is the dot product less kDotBias times the window sum: the biased dot
// that WindowScores takes. The totals are exact in 32 bits for templates of
// at most 65792 samples.
inline int TemplateQuads(int tw) { return (tw + 3) / 4; }
// Quads a CorrelateQuads call reads per quad row: outW rounded up to a
// multiple of 16 (placements are taken sixteen at a time), plus 4 (tq - 1).
inline int QuadReach(int outW, int tq) { return (outW + 15) / 16 * 16 + 4 * (tq - 1); }

// quads[m] for m < n from the samples src[0 ... avail - 1] (each at most
// 255), samples at avail and beyond taken as 0; reads no sample at or past
// avail.
using QuadRow8Fn = void (*)(const std::uint8_t* src, int avail, int n, std::uint32_t* quads);
using QuadRow16Fn = void (*)(const std::uint16_t* src, int avail, int n, std::uint32_t* quads);
// Reads quad rows 0 ... outH + th - 2, each for QuadReach(outW, tq) quads
// (those past the image's content may hold any value: they meet template
// zeros or placements past outW). Writes only the outW x outH outputs.
using CorrelateQuadsFn = void (*)(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads,
                                  int quadStride, int outW, int outH, std::int64_t* out, int outStride);

// The byte-row form, for windows of a few placements across: one placement
// per vector, the template's rows against the image's bytes themselves. The
// template is th rows of TemplateRowBytes(tw) signed bytes, each sample less
// kDotBias and zero beyond tw, so that
//   out[y * outStride + x] = sum over j < th, i < tw of
//       templ[j * rowBytes + i] * image[(y + j) * imageStride + x + i]
// is the biased dot of CorrelateQuads, the same integers (exact in 32 bits
// for templates of at most 65792 samples). Reads image rows 0 ... outH + th
// - 2, each from column 0 to outW + tw - 2 and nothing past it.
inline int TemplateRowBytes(int tw) { return (tw + 63) / 64 * 64; }
using CorrelateRowsFn = void (*)(const std::int8_t* templ, int tw, int th, const std::uint8_t* image,
                                 std::ptrdiff_t imageStride, int outW, int outH, std::int64_t* out, int outStride);

namespace scalar {
void CorrelateRows(const std::int8_t* templ, int tw, int th, const std::uint8_t* image, std::ptrdiff_t imageStride,
                   int outW, int outH, std::int64_t* out, int outStride);
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out);
void Means2x2(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out);
void QuadRow8(const std::uint8_t* src, int avail, int n, std::uint32_t* quads);
void QuadRow16(const std::uint16_t* src, int avail, int n, std::uint32_t* quads);
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride);
void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums);
void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums);
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out);
// ScoreRow's n placements screened against floor in blocks as
// WindowScoresScreened screens them (the first block starts at 0).
void ScreenRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
               double floor, float* out);
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out);
// Whether the single-precision shortcut the SIMD bodies of
// WindowScoresScreened take before the double screen
// (kernels/prescreen_body.h) calls one placement certainly below floor,
// from its dot (less bias times s), window sum s and window sum of squares
// q, each widened as those bodies widen it. Whenever it does, the double
// screen does too; it may decline where the double screen would not.
bool PreScreenBelow(bool zncc, int bias, std::int64_t dot, std::uint32_t s, std::uint32_t q, const ScoreConstants& k,
                    double floor);
int FirstAtLeast(const float* row, int n, float bar);
double InvSqrt(double v);
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out);
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums);
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out);
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride);
}  // namespace scalar

namespace sse2 {
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out);
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums);
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out);
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride);
}  // namespace sse2

namespace avx2 {
// True when this build holds the AVX2 bodies (x86 with a compiler that takes
// -mavx2); they may still only run where the processor has AVX2.
bool Compiled();
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out);
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums);
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out);
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride);
// Exact sum of a[i] * b[i] and of a[i]^2 over 8-bit runs, as sse2::Dot8u and
// sse2::SquareSum8u (kernels/ccu8.h).
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n);
// The same results as the sse2 bodies of the same names (kernels/pixelsum.h,
// ccu8.h, ccu16.h), lane wrap included: each 32-byte step fills eight lanes,
// the high four standing for the second 16-byte block, and they are added
// onto the low four modulo 2^32 before the lanes are read.
std::int64_t Sum8u(const std::uint8_t* a, int n);
std::int64_t Sum16u(const std::uint16_t* a, int n);
std::int64_t ByteSum(const std::uint8_t* a, int n);
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n);
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]);
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n);
std::int64_t SquareSum16u(const std::uint16_t* a, int n);
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n);
std::int64_t SquareSum8u(const std::uint8_t* a, int n);
void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums);
void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums);
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out);
void Means2x2(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out);
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out);
int FirstAtLeast(const float* row, int n, float bar);
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out);
}  // namespace avx2

namespace avx512 {
// With AVX-512 F and BW (avx512.cpp, Compiled() in ccu8.h).
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out);
// True when this build holds the AVX-512 VNNI bodies below; they may still
// only run where the processor has AVX-512 F, BW, VL, VBMI and VNNI
// (dispatch.h).
bool QuadsCompiled();
void QuadRow8(const std::uint8_t* src, int avail, int n, std::uint32_t* quads);
void QuadRow16(const std::uint16_t* src, int avail, int n, std::uint32_t* quads);
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride);
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out);
void CorrelateRows(const std::int8_t* templ, int tw, int th, const std::uint8_t* image, std::ptrdiff_t imageStride,
                   int outW, int outH, std::int64_t* out, int outStride);
void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums);
void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums);
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out);
int FirstAtLeast(const float* row, int n, float bar);
}  // namespace avx512

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_CORRELATE_H
