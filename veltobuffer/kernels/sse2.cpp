// SSE2 body of the blocked correlation (kernels/correlate.h).
#include "kernels/correlate.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstddef>

namespace velto {
namespace kernels {
namespace sse2 {

namespace {

inline __m128i Load(const std::uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The four 32-bit lanes of a, each at most 2^31 - 1, added in 64 bits.
inline std::int64_t LaneSum(__m128i a) {
    alignas(16) std::uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), a);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
}

}  // namespace

void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    const __m128i zero = _mm_setzero_si128();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i* lo = reinterpret_cast<__m128i*>(sums + i);
        __m128i* hi = reinterpret_cast<__m128i*>(sums + i + 8);
        _mm_storeu_si128(lo, _mm_add_epi16(_mm_loadu_si128(lo), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(hi, _mm_add_epi16(_mm_loadu_si128(hi), _mm_unpackhi_epi8(v, zero)));
    }
    for (; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

// Four neighbouring placements share every template load: per block of eight
// template samples one load of the template and four of the image, four
// multiply-adds.
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                   int imageStride, int outW, int outH, std::int64_t* out, int outStride) {
    (void)tw;  // the zero columns of the template rows make tw implicit
    for (int y = 0; y < outH; ++y) {
        const std::uint16_t* rowBase = image + static_cast<std::ptrdiff_t>(y) * imageStride;
        std::int64_t* outRow = out + static_cast<std::ptrdiff_t>(y) * outStride;
        for (int x0 = 0; x0 < outW; x0 += 4) {
            std::int64_t total[4] = {0, 0, 0, 0};
            __m128i acc0 = _mm_setzero_si128(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
            int pending = 0;
            auto flush = [&] {
                total[0] += LaneSum(acc0);
                total[1] += LaneSum(acc1);
                total[2] += LaneSum(acc2);
                total[3] += LaneSum(acc3);
                acc0 = acc1 = acc2 = acc3 = _mm_setzero_si128();
                pending = 0;
            };
            for (int j = 0; j < th; ++j) {
                const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
                const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride + x0;
                for (int c0 = 0; c0 < tstride; c0 += kSamplesPerFlush) {
                    const int c1 = tstride - c0 > kSamplesPerFlush ? c0 + kSamplesPerFlush : tstride;
                    if (pending + (c1 - c0) > kSamplesPerFlush) flush();
                    for (int c = c0; c < c1; c += 8) {
                        const __m128i tv = Load(t + c);
                        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(tv, Load(w + c)));
                        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(tv, Load(w + c + 1)));
                        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(tv, Load(w + c + 2)));
                        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(tv, Load(w + c + 3)));
                    }
                    pending += c1 - c0;
                }
            }
            flush();
            const int count = outW - x0 < 4 ? outW - x0 : 4;
            for (int a = 0; a < count; ++a) outRow[x0 + a] = total[a];
        }
    }
}

}  // namespace sse2
}  // namespace kernels
}  // namespace velto

#else  // no SSE2: the plain body stands in

namespace velto {
namespace kernels {
namespace sse2 {
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) { scalar::AddBytes(row, n, sums); }
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image,
                   int imageStride, int outW, int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateTile(templ, tw, th, tstride, image, imageStride, outW, outH, out, outStride);
}
}  // namespace sse2
}  // namespace kernels
}  // namespace velto

#endif
