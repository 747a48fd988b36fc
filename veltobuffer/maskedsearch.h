// The search of a masked model without turns: coarse-to-fine as the
// matcher's FindMatches, with the masked score at every level. Private to
// the library.
#ifndef VELTOBUFFER_MASKEDSEARCH_H
#define VELTOBUFFER_MASKEDSEARCH_H

#include "modelengine.h"

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto {
namespace detail {

class ModelData;

// Whether FindMaskedUnturned serves the model: a mask, and neither a turn
// range nor a start angle.
bool MaskedUnturned(const ModelData& model);

// Prepares the model's parts for FindMaskedUnturned (model.maskedParts):
// 1, or 0 when no memory (the search then prepares them on each call).
int PrepareMaskedUnturned(ModelData& model);

// CVeltoModel::Find for a model MaskedUnturned serves: the same parameter
// checks and failures, every match at angle 0 with the masked score of the
// whole-pixel placement as dScore.
//
// At the coarse level (FindMatches's level for the part's size, lowered
// while the part keeps too few whole blocks) every placement of the part's
// block means is scored at two phases of the block grid; the best peaks are
// followed down level by level in small windows, and at full resolution the
// sub-pixel position is the equal-slope V fit through the whole-pixel
// scores. The window sums over the part come from row prefix sums, one pair
// of reads per row run of the part for a whole row of placements; the dot
// products from the tile engine's blocked correlation kernel. Scores are
// formed from exact integer sums. One thread; the result does not depend on
// the library's thread limit.
int FindMaskedUnturned(const ModelData& model, const CVeltoBuffer& image, const CRect& rect,
                       std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param);

// The row loops of the masked search's window sums, a plain body, an SSE2
// body and an AVX2 body with the same results (each the plain one where its
// instructions are not compiled in; the AVX2 one lives in
// kernels/maskrows_avx2.cpp and runs only where Avx2Rows()). All arithmetic
// is modulo 2^32.
namespace masked {

// Whether the AVX2 bodies run here: the kernel dispatch runs its AVX2 path
// (which a test may switch off).
bool Avx2Rows();

// out[2x] and out[2x + 1], x = 0 ... n: the sum of row[0 ... x) and of
// their squares. Samples are at most 255 (pixels or block means).
void PrefixRowScalar(const std::uint16_t* row, int n, std::uint32_t* out);
void PrefixRowSse2(const std::uint16_t* row, int n, std::uint32_t* out);
void PrefixRowAvx2(const std::uint16_t* row, int n, std::uint32_t* out);

// For i < nx rounded up to a multiple of 8, k = 0, 1:
//   acc[2i + k] = sum over the runs (r, a, b) of
//       prefix[r * stride + 2 (i + b) + k] - prefix[r * stride + 2 (i + a) + k]
// the window sums and sums of squares of a row of placements over the part
// from PrefixRow rows `stride` elements apart. Reads every element those
// indices name.
void RunSumsScalar(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                   std::uint32_t* acc);
void RunSumsSse2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc);
void RunSumsAvx2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc);

// out[x] for x < n: the mean of the 8 x 8 block of bytes whose top left is
// src + 8x (rows `stride` apart), rounded half up: (block + 32) >> 6, what
// the reduction's AddBytes and BlockMeans give by 8. Reads 8 rows of 8n bytes.
void BlockMeans8Scalar(const std::uint8_t* src, std::ptrdiff_t stride, int n, std::uint16_t* out);
void BlockMeans8Avx2(const std::uint8_t* src, std::ptrdiff_t stride, int n, std::uint16_t* out);

// The coarse scores of nx placements in a row, in single precision, from
// RunSums' interleaved window sums acc and the dot products with a part of
// n samples summing to `sum`, whose root of n * squares - sum^2 is rootT
// (> 0): with a = n * squares[x] - sums[x]^2,
//   out[x] = a > 0 ? float(n * dots[x] - sums[x] * sum) / (sqrtf(float(a)) * rootT) : 0
// clamped to [-1, 1]. For parts of at most 66051 samples of at most 255
// (every window sum of squares below 2^32, every dot below 2^52).
void CoarseScoresScalar(const std::uint32_t* acc, const std::int64_t* dots, int nx, std::int64_t n, std::int64_t sum,
                        float rootT, float* out);
void CoarseScoresAvx2(const std::uint32_t* acc, const std::int64_t* dots, int nx, std::int64_t n, std::int64_t sum,
                      float rootT, float* out);

}  // namespace masked

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_MASKEDSEARCH_H
