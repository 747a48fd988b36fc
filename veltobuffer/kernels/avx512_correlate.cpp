// AVX-512 VNNI bodies of the byte-quad correlation (kernels/correlate.h).
// This file alone is compiled with the AVX-512 F, BW, VL, VBMI and VNNI
// flags; nothing in it runs unless the dispatch point has seen all five on
// the processor.
#include "kernels/correlate.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512VBMI__) && \
    defined(__AVX512VNNI__)

// GCC 12's AVX-512 headers fill unused lanes from deliberately
// uninitialised values and then warn about them (GCC bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>

namespace velto {
namespace kernels {
namespace avx512 {

namespace {

// Lanes of the first `count` (0 ... bits) elements.
inline __mmask64 FirstBytes(int count) {
    return count >= 64 ? ~__mmask64(0) : count <= 0 ? __mmask64(0) : (__mmask64(1) << count) - 1;
}
inline __mmask32 FirstWords(int count) {
    return count >= 32 ? ~__mmask32(0) : count <= 0 ? __mmask32(0) : (__mmask32(1) << count) - 1;
}
inline __mmask16 FirstDwords(int count) {
    return count >= 16 ? __mmask16(0xFFFF) : count <= 0 ? __mmask16(0) : __mmask16((1u << count) - 1);
}
inline __mmask8 FirstQwords(int count) {
    return count >= 8 ? __mmask8(0xFF) : count <= 0 ? __mmask8(0) : __mmask8((1u << count) - 1);
}

// Byte b of lane k: sample k + b, for the sixteen quads from 19 bytes.
inline __m512i QuadIndex() {
    alignas(64) std::uint8_t index[64];
    for (int k = 0; k < 16; ++k)
        for (int b = 0; b < 4; ++b) index[4 * k + b] = static_cast<std::uint8_t>(k + b);
    return _mm512_load_si512(index);
}

// Sixteen quads per step from masked loads, which read nothing at or past
// avail (and so do not fault there).
template <class Load>
void QuadRowBody(int avail, int n, std::uint32_t* quads, Load load) {
    const __m512i index = QuadIndex();
    for (int m = 0; m < n; m += 16) {
        const __m512i bytes = load(m, avail - m);
        _mm512_mask_storeu_epi32(quads + m, FirstDwords(n - m),
                                 _mm512_maskz_permutexvar_epi8(~__mmask64(0), index, bytes));
    }
}

// The dot products of rows y ... y + kRows - 1 and placements x ... x + 16
// kBlocks - 1 (those up to outW stored): per template quad one broadcast
// serves kRows x kBlocks products of sixteen placements.
template <int kRows, int kBlocks>
void QuadBlock(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, std::ptrdiff_t quadStride, int x,
               int y, int outW, std::int64_t* out, std::ptrdiff_t outStride) {
    __m512i acc[kRows][kBlocks];
    for (int r = 0; r < kRows; ++r)
        for (int b = 0; b < kBlocks; ++b) acc[r][b] = _mm512_setzero_si512();
    for (int j = 0; j < th; ++j) {
        const std::uint32_t* t = templ + static_cast<std::ptrdiff_t>(j) * tq;
        const std::uint32_t* row = quads + (y + j) * quadStride + x;
        for (int q = 0; q < tq; ++q) {
            const __m512i tv = _mm512_set1_epi32(static_cast<int>(t[q]));
            for (int r = 0; r < kRows; ++r)
                for (int b = 0; b < kBlocks; ++b)
                    acc[r][b] =
                        _mm512_dpbusd_epi32(acc[r][b], _mm512_loadu_si512(row + r * quadStride + 4 * q + 16 * b), tv);
        }
    }
    for (int r = 0; r < kRows; ++r)
        for (int b = 0; b < kBlocks; ++b) {
            std::int64_t* target = out + (y + r) * outStride + x + 16 * b;
            const int left = outW - (x + 16 * b);
            _mm512_mask_storeu_epi64(target, FirstQwords(left),
                                     _mm512_maskz_cvtepi32_epi64(0xFF, _mm512_castsi512_si256(acc[r][b])));
            _mm512_mask_storeu_epi64(
                target + 8, FirstQwords(left - 8),
                _mm512_maskz_cvtepi32_epi64(0xFF, _mm512_maskz_extracti64x4_epi64(0xF, acc[r][b], 1)));
        }
}

template <int kRows>
void QuadRows(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, std::ptrdiff_t quadStride, int y,
              int outW, std::int64_t* out, std::ptrdiff_t outStride) {
    int x = 0;
    for (; x + 64 <= outW; x += 64) QuadBlock<kRows, 4>(templ, tq, th, quads, quadStride, x, y, outW, out, outStride);
    const int blocks = (outW - x + 15) / 16;
    if (blocks == 4) QuadBlock<kRows, 4>(templ, tq, th, quads, quadStride, x, y, outW, out, outStride);
    if (blocks == 3) QuadBlock<kRows, 3>(templ, tq, th, quads, quadStride, x, y, outW, out, outStride);
    if (blocks == 2) QuadBlock<kRows, 2>(templ, tq, th, quads, quadStride, x, y, outW, out, outStride);
    if (blocks == 1) QuadBlock<kRows, 1>(templ, tq, th, quads, quadStride, x, y, outW, out, outStride);
}

}  // namespace

bool Compiled() { return true; }

void QuadRow8(const std::uint8_t* src, int avail, int n, std::uint32_t* quads) {
    QuadRowBody(avail, n, quads,
                [src](int m, int left) { return _mm512_maskz_loadu_epi8(FirstBytes(left < 19 ? left : 19), src + m); });
}

void QuadRow16(const std::uint16_t* src, int avail, int n, std::uint32_t* quads) {
    QuadRowBody(avail, n, quads, [src](int m, int left) {
        const __m512i words = _mm512_maskz_loadu_epi16(FirstWords(left < 19 ? left : 19), src + m);
        return _mm512_zextsi256_si512(_mm512_maskz_cvtepi16_epi8(~__mmask32(0), words));
    });
}

// Two rows of placements per step (the last one alone when outH is odd),
// up to 64 placements across.
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride) {
    int y = 0;
    for (; y + 2 <= outH; y += 2) QuadRows<2>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
    if (y < outH) QuadRows<1>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
}

}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#else  // a build without these instructions: never entered, the plain bodies stand in

namespace velto {
namespace kernels {
namespace avx512 {
bool Compiled() { return false; }
void QuadRow8(const std::uint8_t* src, int avail, int n, std::uint32_t* quads) {
    scalar::QuadRow8(src, avail, n, quads);
}
void QuadRow16(const std::uint16_t* src, int avail, int n, std::uint32_t* quads) {
    scalar::QuadRow16(src, avail, n, quads);
}
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateQuads(templ, tq, th, quads, quadStride, outW, outH, out, outStride);
}
}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#endif
