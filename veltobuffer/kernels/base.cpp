// The plain bodies of the blocked kernels: what every SIMD body computes,
// and the fallback where no SIMD body can run.
#include "kernels/correlate.h"

#include "kernels/score_body.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace velto {
namespace kernels {
namespace scalar {

double InvSqrt(double v) { return scorebody::Score<scorebody::ScalarOps>::InvSqrt(v); }

void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n,
              const ScoreConstants& k, float* out) {
    scorebody::Score<scorebody::ScalarOps>::Row(zncc, dot, sum, squares, n, k, out);
}

void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    for (int i = 0; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    const int f = 1 << log2Factor, shift = 2 * log2Factor;
    const unsigned half = (1u << shift) >> 1;
    for (int x = 0; x < n; ++x) {
        unsigned block = 0;
        for (int i = 0; i < f; ++i) block += sums[static_cast<std::ptrdiff_t>(x) * f + i];
        out[x] = static_cast<std::uint16_t>((block + half) >> shift);
    }
}

void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                   int imageStride, int outW, int outH, std::int64_t* out, int outStride) {
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            std::int64_t total = 0;
            for (int j = 0; j < th; ++j) {
                const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
                const std::uint16_t* w = image + static_cast<std::ptrdiff_t>(y + j) * imageStride + x;
                for (int i = 0; i < tw; ++i) total += std::int64_t(t[i]) * w[i];
            }
            out[static_cast<std::ptrdiff_t>(y) * outStride + x] = total;
        }
}

}  // namespace scalar
}  // namespace kernels
}  // namespace velto
