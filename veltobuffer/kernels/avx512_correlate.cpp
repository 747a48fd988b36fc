// AVX-512 bodies of the score passes (kernels/correlate.h): the byte-quad
// correlation in 8-bit dot products (VNNI) and the window scores, eight
// doubles a vector. This file alone is compiled with the AVX-512 F, BW, VL,
// VBMI and VNNI flags (and no fused multiply-adds, so that the scores keep
// their bits); nothing in it runs unless the dispatch point has seen all
// five on the processor.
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

#include "kernels/prescreen_body.h"
#include "kernels/score_body.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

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
// kBlocks - 1 (those up to outW stored). Each image row's quads are loaded
// once for every output row they serve (template row i - r for output row
// y + r), and one template broadcast serves kBlocks products of sixteen
// placements.
template <int kRows, int kBlocks>
void QuadBlock(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, std::ptrdiff_t quadStride, int x,
               int y, int outW, std::int64_t* out, std::ptrdiff_t outStride) {
    __m512i acc[kRows][kBlocks];
    for (int r = 0; r < kRows; ++r)
        for (int b = 0; b < kBlocks; ++b) acc[r][b] = _mm512_setzero_si512();
    // Image row i meets template row i - r for output row r; where every
    // output row has one (kServesAll) the test is left out.
    auto imageRow = [&](int i, auto servesAll) {
        constexpr bool kServesAll = decltype(servesAll)::value;
        const std::uint32_t* row = quads + (y + i) * quadStride + x;
        for (int q = 0; q < tq; ++q) {
            __m512i image[kBlocks];
            for (int b = 0; b < kBlocks; ++b) image[b] = _mm512_loadu_si512(row + 4 * q + 16 * b);
            for (int r = 0; r < kRows; ++r) {
                const int j = i - r;
                if (!kServesAll && (j < 0 || j >= th)) continue;
                const __m512i tv = _mm512_set1_epi32(static_cast<int>(templ[static_cast<std::ptrdiff_t>(j) * tq + q]));
                for (int b = 0; b < kBlocks; ++b) acc[r][b] = _mm512_dpbusd_epi32(acc[r][b], image[b], tv);
            }
        }
    };
    const int rows = th + kRows - 1;
    int i = 0;
    for (; i < std::min(kRows - 1, rows); ++i) imageRow(i, std::false_type());
    for (; i < th; ++i) imageRow(i, std::true_type());  // i - r in 0 ... th - 1 for every r
    for (; i < rows; ++i) imageRow(i, std::false_type());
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

// The score body's lanes: eight doubles.
struct ScoreOps {
    typedef __m512d V;
    [[maybe_unused]] static constexpr int kLanes = 8;  // Row is not used here
    static V Load(const double* p) { return _mm512_loadu_pd(p); }
    static V Splat(double v) { return _mm512_set1_pd(v); }
    static V Abs(V v) {
        return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL)));
    }
    static V Guess(V v) {
        const __m256i bits = _mm256_castps_si256(_mm512_cvtpd_ps(v));
        const __m256i magic = _mm256_set1_epi32(static_cast<int>(0xBE6F0000u));
        return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm256_srli_epi32(_mm256_sub_epi32(magic, bits), 1)));
    }
    static void StoreFloats(float* out, V v) { _mm256_storeu_ps(out, _mm512_cvtpd_ps(v)); }
};

// Running sums of sixteen lanes: lane i becomes v[0] + ... + v[i] (mod 2^32).
inline __m512i InclusiveScan(__m512i v) {
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
    return _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
}

// Windows x ... x + 15 of tw columns from window x in every lane of
// `carry`, which moves on to window x + 16. Reads col[x ... x + tw + 15].
inline __m512i NextWindows(const std::uint32_t* col, int x, int tw, __m512i& carry) {
    const __m512i step = _mm512_sub_epi32(_mm512_loadu_si512(col + x + tw), _mm512_loadu_si512(col + x));
    const __m512i running = InclusiveScan(step);
    const __m512i windows = _mm512_add_epi32(carry, _mm512_sub_epi32(running, step));
    carry = _mm512_add_epi32(carry, _mm512_permutexvar_epi32(_mm512_set1_epi32(15), running));
    return windows;
}

// Sum of col[0 ... tw - 1] modulo 2^32.
inline std::uint32_t FirstWindow(const std::uint32_t* col, int tw) {
    __m512i acc = _mm512_setzero_si512();
    int c = 0;
    for (; c + 16 <= tw; c += 16) acc = _mm512_add_epi32(acc, _mm512_loadu_si512(col + c));
    acc = _mm512_add_epi32(acc, _mm512_maskz_loadu_epi32(FirstDwords(tw - c), col + c));
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi32(acc));
}

// 0 <= v < 2^52 as doubles, exactly (the bits placed in the mantissa of
// 2^52, which is then taken away).
inline __m512d ExactDoubles(__m512i v) {
    const __m512i two52Bits = _mm512_set1_epi64(0x4330000000000000LL);
    return _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(v, two52Bits)), _mm512_set1_pd(4503599627370496.0));
}

// Whether every one of the first `lanes` placements of p and v (a mask of
// eight) is certainly below the screen's floor: p <= 0 or p * p < bar * v.
inline bool Below(__m512d p, __m512d v, __m512d bar, __mmask8 lanes) {
    const __mmask8 below = _mm512_cmp_pd_mask(p, _mm512_setzero_pd(), _CMP_LE_OQ) |
                           _mm512_cmp_pd_mask(_mm512_mul_pd(p, p), _mm512_mul_pd(bar, v), _CMP_LT_OQ);
    return (below & lanes) == lanes;
}

// The single-precision shortcut's lanes (prescreen_body.h): sixteen floats.
struct PreScreenOps {
    typedef __m512 V;
    typedef __mmask16 Mask;
    static V Splat(float v) { return _mm512_set1_ps(v); }
    static Mask Decide(V numU, V pU2, V room) {
        return _mm512_cmp_ps_mask(numU, _mm512_setzero_ps(), _CMP_LE_OQ) | _mm512_cmp_ps_mask(pU2, room, _CMP_LT_OQ);
    }
};

// The shortcut's lanes of the sixteen placements from dot[0 ... 15] (those
// in `lanes` read) and their window sums s and sums of squares q. The dots'
// low halves are taken where the high halves show that they fit in 32 bits;
// any other lane is left undecided.
template <bool kZncc, bool kBiased>
inline __mmask16 PreScreened(const std::int64_t* dot, __mmask16 lanes, __m512i s, __m512i q,
                             const prescreen::Constants& c) {
    const __m512i first = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes), dot);
    const __m512i second = _mm512_maskz_loadu_epi64(static_cast<__mmask8>(lanes >> 8), dot + 8);
    const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i low = _mm512_permutex2var_epi32(first, evens, second);
    const __m512i high = _mm512_permutex2var_epi32(first, _mm512_add_epi32(evens, _mm512_set1_epi32(1)), second);
    const __mmask16 fits = _mm512_cmpeq_epi32_mask(high, _mm512_srai_epi32(low, 31));
    return fits & prescreen::Lanes<PreScreenOps>::Below<kZncc, kBiased>(_mm512_cvtepi32_ps(low), _mm512_cvtepi32_ps(s),
                                                                        _mm512_cvtepi32_ps(q), c);
}

// Sixteen placements (two vectors of scores) per block, two blocks a step
// where the row has them; the last n mod 16 in one masked block. Screened
// (kScreened): a block whose sixteen placements are all below the screen's
// floor (bar = ScreenBar(floor)) is written as -infinity without its square
// roots; where `pre` is usable a block whose every placement the
// single-precision shortcut decides goes without any double work (the
// shortcut decides only placements the double screen drops).
template <bool kZncc, bool kBiased, bool kScreened>
void WindowScoresBody(int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                      int tw, int n, const ScoreConstants& k, double bar, const prescreen::Constants& pre, float* out) {
    const __m512i bias8 = _mm512_set1_epi64(bias);
    typedef scorebody::Score<ScoreOps> Score;
    constexpr bool kSums = kZncc || kBiased;
    const Score::Constants constants(k);
    const __m512d barV = _mm512_set1_pd(bar);
    const __m256 none = _mm256_set1_ps(-HUGE_VALF);
    __m512i carryQ = _mm512_set1_epi32(static_cast<int>(FirstWindow(squares, tw)));
    __m512i carryS = _mm512_set1_epi32(kSums ? static_cast<int>(FirstWindow(sums, tw)) : 0);
    // The doubles of block x's sixteen placements (window sums s, sums of
    // squares q).
    auto doubles = [&](int x, __m512i q, __m512i s, __m512d* d, __m512d* sd, __m512d* qd) {
        for (int half = 0; half < 2; ++half) {
            const __m256i q8 = half == 0 ? _mm512_castsi512_si256(q) : _mm512_maskz_extracti64x4_epi64(0xF, q, 1);
            const __m256i s8 = half == 0 ? _mm512_castsi512_si256(s) : _mm512_maskz_extracti64x4_epi64(0xF, s, 1);
            __m512i dot8 = _mm512_loadu_si512(dot + x + 8 * half);
            if (kBiased) dot8 = _mm512_add_epi64(dot8, _mm512_mul_epu32(_mm512_cvtepu32_epi64(s8), bias8));
            d[half] = ExactDoubles(dot8);
            sd[half] = _mm512_cvtepi32_pd(s8);
            qd[half] = _mm512_cvtepi32_pd(q8);
        }
    };
    bool tryShortcut = pre.usable;
    // Sixteen placements per block, kBlocks blocks per step.
    auto step = [&](int x, auto blocks) {
        constexpr int kBlocks = decltype(blocks)::value;
        __m512d d[2 * kBlocks], sd[2 * kBlocks], qd[2 * kBlocks], v[2 * kBlocks];
        if constexpr (kScreened) {
            // The shortcut first, for the whole step at once: one branch
            // where all its blocks go. It is tried only after a step all of
            // whose blocks went (kept scores come in runs, where it would
            // only cost).
            __m512i q[kBlocks], s[kBlocks];
            bool decided[kBlocks], all = tryShortcut;
            for (int b = 0; b < kBlocks; ++b) {
                q[b] = NextWindows(squares, x + 16 * b, tw, carryQ);
                s[b] = kSums ? NextWindows(sums, x + 16 * b, tw, carryS) : _mm512_setzero_si512();
                decided[b] =
                    tryShortcut && PreScreened<kZncc, kBiased>(dot + x + 16 * b, 0xFFFF, s[b], q[b], pre) == 0xFFFF;
                all = all && decided[b];
            }
            if (all) {
                for (int i = 0; i < 2 * kBlocks; ++i) _mm256_storeu_ps(out + x + 8 * i, none);
                return;
            }
            __m512d p[2 * kBlocks], w[2 * kBlocks];
            for (int b = 0; b < kBlocks; ++b) doubles(x + 16 * b, q[b], s[b], d + 2 * b, sd + 2 * b, qd + 2 * b);
            Score::template Terms<2 * kBlocks>(kZncc, d, sd, qd, constants, p, w);
            tryShortcut = pre.usable;
            for (int b = 0; b < kBlocks; ++b) {
                if (decided[b] ||
                    (Below(p[2 * b], w[2 * b], barV, 0xFF) && Below(p[2 * b + 1], w[2 * b + 1], barV, 0xFF))) {
                    _mm256_storeu_ps(out + x + 16 * b, none);
                    _mm256_storeu_ps(out + x + 16 * b + 8, none);
                    continue;
                }
                tryShortcut = false;
                Score::template FromTerms<2>(p + 2 * b, w + 2 * b, v + 2 * b);
                ScoreOps::StoreFloats(out + x + 16 * b, v[2 * b]);
                ScoreOps::StoreFloats(out + x + 16 * b + 8, v[2 * b + 1]);
            }
        } else {
            for (int b = 0; b < kBlocks; ++b) {
                const __m512i q = NextWindows(squares, x + 16 * b, tw, carryQ);
                const __m512i s = kSums ? NextWindows(sums, x + 16 * b, tw, carryS) : _mm512_setzero_si512();
                doubles(x + 16 * b, q, s, d + 2 * b, sd + 2 * b, qd + 2 * b);
            }
            Score::template LanesN<2 * kBlocks>(kZncc, d, sd, qd, constants, v);
            for (int i = 0; i < 2 * kBlocks; ++i) ScoreOps::StoreFloats(out + x + 8 * i, v[i]);
        }
    };
    int x = 0;
    for (; x + 32 <= n; x += 32) step(x, std::integral_constant<int, 2>());
    for (; x + 16 <= n; x += 16) step(x, std::integral_constant<int, 1>());
    if (x == n) return;
    // The last n - x < 16 placements with masked loads and stores: the lanes
    // past them read and write nothing.
    const int m = n - x;
    const __mmask16 lanes = FirstDwords(m);
    auto lastWindows = [&](const std::uint32_t* col, __m512i carry) {
        const __m512i step =
            _mm512_sub_epi32(_mm512_maskz_loadu_epi32(lanes, col + x + tw), _mm512_maskz_loadu_epi32(lanes, col + x));
        return _mm512_add_epi32(carry, _mm512_sub_epi32(InclusiveScan(step), step));
    };
    const __m512i q = lastWindows(squares, carryQ);
    const __m512i s = kSums ? lastWindows(sums, carryS) : _mm512_setzero_si512();
    if constexpr (kScreened) {
        if (tryShortcut && (PreScreened<kZncc, kBiased>(dot + x, lanes, s, q, pre) & lanes) == lanes) {
            for (int half = 0; half < 2; ++half)
                _mm256_mask_storeu_ps(out + x + 8 * half, FirstQwords(m - 8 * half), none);
            return;
        }
    }
    __m512d d[2], sd[2], qd[2], v[2];
    for (int half = 0; half < 2; ++half) {
        const __m256i q8 = half == 0 ? _mm512_castsi512_si256(q) : _mm512_maskz_extracti64x4_epi64(0xF, q, 1);
        const __m256i s8 = half == 0 ? _mm512_castsi512_si256(s) : _mm512_maskz_extracti64x4_epi64(0xF, s, 1);
        __m512i dot8 = _mm512_maskz_loadu_epi64(FirstQwords(m - 8 * half), dot + x + 8 * half);
        if (kBiased) dot8 = _mm512_add_epi64(dot8, _mm512_mul_epu32(_mm512_cvtepu32_epi64(s8), bias8));
        d[half] = ExactDoubles(dot8);
        sd[half] = _mm512_cvtepi32_pd(s8);
        qd[half] = _mm512_cvtepi32_pd(q8);
    }
    if constexpr (kScreened) {
        __m512d p[2], w[2];
        Score::template Terms<2>(kZncc, d, sd, qd, constants, p, w);
        if (Below(p[0], w[0], barV, FirstQwords(m)) && Below(p[1], w[1], barV, FirstQwords(m - 8))) {
            for (int half = 0; half < 2; ++half)
                _mm256_mask_storeu_ps(out + x + 8 * half, FirstQwords(m - 8 * half), none);
            return;
        }
        Score::template FromTerms<2>(p, w, v);
    } else {
        Score::template LanesN<2>(kZncc, d, sd, qd, constants, v);
    }
    for (int half = 0; half < 2; ++half)
        _mm256_mask_storeu_ps(out + x + 8 * half, FirstQwords(m - 8 * half), _mm512_cvtpd_ps(v[half]));
}

// Dispatches WindowScoresBody on the kind of score and dot.
template <bool kScreened>
void WindowScoresFor(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                     const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double bar,
                     const prescreen::Constants& pre, float* out) {
    if (zncc)
        bias != 0 ? WindowScoresBody<true, true, kScreened>(bias, dot, sums, squares, tw, n, k, bar, pre, out)
                  : WindowScoresBody<true, false, kScreened>(bias, dot, sums, squares, tw, n, k, bar, pre, out);
    else
        bias != 0 ? WindowScoresBody<false, true, kScreened>(bias, dot, sums, squares, tw, n, k, bar, pre, out)
                  : WindowScoresBody<false, false, kScreened>(bias, dot, sums, squares, tw, n, k, bar, pre, out);
}

inline __m512i Lanes16(const std::uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m512i Lanes16(const std::uint16_t* p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Sixteen columns per step, the rest by the AVX2 body.
template <class Element, class Rest>
void ColumnStepBody(const Element* leaving, const Element* entering, int cols, std::uint32_t* squares,
                    std::uint32_t* sums, Rest rest) {
    int c = 0;
    for (; c + 16 <= cols; c += 16) {
        const __m512i e = Lanes16(entering + c);
        __m512i q = _mm512_mullo_epi32(e, e), s = e;
        if (leaving != nullptr) {
            const __m512i l = Lanes16(leaving + c);
            q = _mm512_sub_epi32(q, _mm512_mullo_epi32(l, l));
            s = _mm512_sub_epi32(s, l);
        }
        _mm512_storeu_si512(squares + c, _mm512_add_epi32(_mm512_loadu_si512(squares + c), q));
        _mm512_storeu_si512(sums + c, _mm512_add_epi32(_mm512_loadu_si512(sums + c), s));
    }
    rest(leaving != nullptr ? leaving + c : nullptr, entering + c, cols - c, squares + c, sums + c);
}

}  // namespace

bool QuadsCompiled() { return true; }

void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums) {
    ColumnStepBody(leaving, entering, cols, squares, sums, avx2::ColumnStep8);
}

void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums) {
    ColumnStepBody(leaving, entering, cols, squares, sums, avx2::ColumnStep16);
}

void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out) {
    WindowScoresFor<false>(zncc, bias, dot, sums, squares, tw, n, k, 0.0, prescreen::Constants{}, out);
}

void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out) {
    if (floor >= kScreenMin && floor <= kScreenMax)
        WindowScoresFor<true>(zncc, bias, dot, sums, squares, tw, n, k, ScreenBar(floor),
                              prescreen::MakeConstants(zncc, bias, k, floor), out);
    else
        WindowScoresFor<false>(zncc, bias, dot, sums, squares, tw, n, k, 0.0, prescreen::Constants{}, out);
}

// Sixty-four entries a step, then sixteen with a mask: the first lane that
// reaches the bar.
int FirstAtLeast(const float* row, int n, float bar) {
    const __m512 b = _mm512_set1_ps(bar);
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        const __mmask16 m0 = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + i), b, _CMP_GE_OQ);
        const __mmask16 m1 = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + i + 16), b, _CMP_GE_OQ);
        const __mmask16 m2 = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + i + 32), b, _CMP_GE_OQ);
        const __mmask16 m3 = _mm512_cmp_ps_mask(_mm512_loadu_ps(row + i + 48), b, _CMP_GE_OQ);
        if ((m0 | m1 | m2 | m3) == 0) continue;
        const unsigned long long all = static_cast<unsigned long long>(m0) | static_cast<unsigned long long>(m1) << 16 |
                                       static_cast<unsigned long long>(m2) << 32 |
                                       static_cast<unsigned long long>(m3) << 48;
        return i + __builtin_ctzll(all);
    }
    for (; i < n; i += 16) {
        const __mmask16 lanes = FirstDwords(n - i);
        const __mmask16 m = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, row + i), b, _CMP_GE_OQ);
        if (m != 0) return i + __builtin_ctz(m);
    }
    return n;
}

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

namespace {

// The accumulator sets a group of kGroup placements takes its template rows
// in (row j in set j mod kSets): enough independent sums in flight to keep
// the 8-bit dot product unit busy when the group is small.
template <int kGroup>
constexpr int RowSets() {
    return kGroup == 1 ? 4 : kGroup <= 4 ? 2 : 1;
}

// The dots of kGroup placements (at[k] the byte under placement k's first
// template sample) into dots[0 ... kGroup - 1]: every template row in `wide`
// 64-byte pieces and, where its last 1 ... 32 bytes are left over (kHalf),
// one 32-byte piece, the image bytes loaded with masks that end at the
// template's width. The partial sums wrap modulo 2^32 and the dots fit in
// 32 bits, so the order they are taken in does not change a bit of them.
template <int kGroup, bool kHalf>
void RowsGroup(const std::int8_t* templ, int tw, int th, int rowBytes, int wide, const std::uint8_t* const* at,
               std::ptrdiff_t imageStride, std::int32_t* dots) {
    constexpr int kSets = RowSets<kGroup>();
    // Set s of placement k in acc[s * kGroup + k] (and half[...] for the
    // 32-byte pieces). Every loop over them is unrolled so that each index
    // is a constant: one left rolled would keep the accumulators in memory.
    __m512i acc[kSets * kGroup];
    __m256i half[kSets * kGroup];
#pragma GCC unroll 32
    for (int a = 0; a < kSets * kGroup; ++a) {
        acc[a] = _mm512_setzero_si512();
        half[a] = _mm256_setzero_si256();
    }
    const __mmask64 lastWide = FirstBytes(tw - 64 * (wide - 1));
    const __mmask32 lastHalf = FirstWords(tw - 64 * wide);  // a mask of 32 bytes
    // The bytes under row j's first sample, which move on a row each step.
    const std::uint8_t* under[kGroup];
#pragma GCC unroll 32
    for (int k = 0; k < kGroup; ++k) under[k] = at[k];
    const std::int8_t* t = templ;
    int j = 0;
    // kSets rows a step, row j + s into set s.
    for (; j + kSets <= th; j += kSets) {
        for (int c = 0; c < wide; ++c) {
            const __mmask64 mask = c + 1 < wide ? ~__mmask64(0) : lastWide;
#pragma GCC unroll 32
            for (int s = 0; s < kSets; ++s) {
                const __m512i tv = _mm512_loadu_si512(t + s * rowBytes + 64 * c);
#pragma GCC unroll 32
                for (int k = 0; k < kGroup; ++k)
                    acc[s * kGroup + k] = _mm512_dpbusd_epi32(
                        acc[s * kGroup + k], _mm512_maskz_loadu_epi8(mask, under[k] + s * imageStride + 64 * c), tv);
            }
        }
        if constexpr (kHalf)
#pragma GCC unroll 32
            for (int s = 0; s < kSets; ++s) {
                const __m256i tv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + s * rowBytes + 64 * wide));
#pragma GCC unroll 32
                for (int k = 0; k < kGroup; ++k)
                    half[s * kGroup + k] = _mm256_dpbusd_epi32(
                        half[s * kGroup + k], _mm256_maskz_loadu_epi8(lastHalf, under[k] + s * imageStride + 64 * wide),
                        tv);
            }
        t += kSets * rowBytes;
#pragma GCC unroll 32
        for (int k = 0; k < kGroup; ++k) under[k] += kSets * imageStride;
    }
    // The rows left over (fewer than kSets) into set 0.
    for (; j < th; ++j) {
        for (int c = 0; c < wide; ++c) {
            const __mmask64 mask = c + 1 < wide ? ~__mmask64(0) : lastWide;
            const __m512i tv = _mm512_loadu_si512(t + 64 * c);
#pragma GCC unroll 32
            for (int k = 0; k < kGroup; ++k)
                acc[k] = _mm512_dpbusd_epi32(acc[k], _mm512_maskz_loadu_epi8(mask, under[k] + 64 * c), tv);
        }
        if constexpr (kHalf) {
            const __m256i tv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 64 * wide));
#pragma GCC unroll 32
            for (int k = 0; k < kGroup; ++k)
                half[k] = _mm256_dpbusd_epi32(half[k], _mm256_maskz_loadu_epi8(lastHalf, under[k] + 64 * wide), tv);
        }
        t += rowBytes;
#pragma GCC unroll 32
        for (int k = 0; k < kGroup; ++k) under[k] += imageStride;
    }
#pragma GCC unroll 8
    for (int k = 0; k < kGroup; ++k) {
        __m512i total = acc[k];
        __m256i halves = half[k];
#pragma GCC unroll 32
        for (int s = 1; s < kSets; ++s) {
            total = _mm512_add_epi32(total, acc[s * kGroup + k]);
            halves = _mm256_add_epi32(halves, half[s * kGroup + k]);
        }
        if constexpr (kHalf) total = _mm512_add_epi32(total, _mm512_zextsi256_si512(halves));
        dots[k] = _mm512_reduce_add_epi32(total);
    }
}

template <bool kHalf>
using RowsGroupFn = void (*)(const std::int8_t*, int, int, int, int, const std::uint8_t* const*, std::ptrdiff_t,
                             std::int32_t*);

// RowsGroup for groups of 1 ... 8 placements.
template <bool kHalf>
void RowsGroupOf(int group, const std::int8_t* templ, int tw, int th, int rowBytes, int wide,
                 const std::uint8_t* const* at, std::ptrdiff_t imageStride, std::int32_t* dots) {
    static constexpr RowsGroupFn<kHalf> kBodies[8] = {RowsGroup<1, kHalf>, RowsGroup<2, kHalf>, RowsGroup<3, kHalf>,
                                                      RowsGroup<4, kHalf>, RowsGroup<5, kHalf>, RowsGroup<6, kHalf>,
                                                      RowsGroup<7, kHalf>, RowsGroup<8, kHalf>};
    kBodies[group - 1](templ, tw, th, rowBytes, wide, at, imageStride, dots);
}

}  // namespace

// The placements in as few groups of at most eight as they fill, of sizes
// that differ by at most one (a window of 25: 7, 6, 6 and 6), so that no
// work is done for placements that are not stored; each row's last 1 ... 32
// bytes in a 32-byte piece, which costs half of a 64-byte one.
void CorrelateRows(const std::int8_t* templ, int tw, int th, const std::uint8_t* image, std::ptrdiff_t imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    constexpr int kGroup = 8;
    const int rowBytes = TemplateRowBytes(tw), count = outW * outH;
    if (tw <= 0 || th <= 0 || count <= 0) return;
    const int left = tw % 64;
    const bool halfPiece = left > 0 && left <= 32;
    const int wide = tw / 64 + (left > 32 ? 1 : 0);
    const int groups = (count + kGroup - 1) / kGroup;
    int first = 0;
    for (int g = 0; g < groups; ++g) {
        const int size = (count - first + (groups - g) - 1) / (groups - g);
        const std::uint8_t* at[kGroup];
        for (int k = 0; k < size; ++k) {
            const int p = first + k;
            at[k] = image + static_cast<std::ptrdiff_t>(p / outW) * imageStride + p % outW;
        }
        std::int32_t dots[kGroup];
        if (halfPiece)
            RowsGroupOf<true>(size, templ, tw, th, rowBytes, wide, at, imageStride, dots);
        else
            RowsGroupOf<false>(size, templ, tw, th, rowBytes, wide, at, imageStride, dots);
        for (int k = 0; k < size; ++k) {
            const int p = first + k;
            out[static_cast<std::ptrdiff_t>(p / outW) * outStride + p % outW] = dots[k];
        }
        first += size;
    }
}

// Four rows of placements per step (the last one to three together), up to
// 64 placements across.
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride) {
    int y = 0;
    for (; y + 4 <= outH; y += 4) QuadRows<4>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
    if (outH - y == 3) QuadRows<3>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
    if (outH - y == 2) QuadRows<2>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
    if (outH - y == 1) QuadRows<1>(templ, tq, th, quads, quadStride, y, outW, out, outStride);
}

}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#else  // a build without these instructions: never entered, the plain bodies stand in

namespace velto {
namespace kernels {
namespace avx512 {
bool QuadsCompiled() { return false; }
void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums) {
    scalar::ColumnStep8(leaving, entering, cols, squares, sums);
}
void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums) {
    scalar::ColumnStep16(leaving, entering, cols, squares, sums);
}
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out) {
    scalar::WindowScores(zncc, bias, dot, sums, squares, tw, n, k, out);
}
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out) {
    scalar::WindowScoresScreened(zncc, bias, dot, sums, squares, tw, n, k, floor, out);
}
int FirstAtLeast(const float* row, int n, float bar) { return scalar::FirstAtLeast(row, n, bar); }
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
void CorrelateRows(const std::int8_t* templ, int tw, int th, const std::uint8_t* image, std::ptrdiff_t imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateRows(templ, tw, th, image, imageStride, outW, outH, out, outStride);
}
}  // namespace avx512
}  // namespace kernels
}  // namespace velto

#endif
