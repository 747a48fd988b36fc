// AVX2 bodies: the blocked correlation (kernels/correlate.h) and the exact
// 8-bit run products behind Get_CCU8_AUA and Get_CCU8_A. This file alone is
// compiled with -mavx2; nothing in it runs unless the dispatch point has seen
// AVX2 on the processor.
#include "kernels/correlate.h"

#if defined(__AVX2__)

#include "kernels/score_body.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace velto {
namespace kernels {
namespace avx2 {

namespace {

inline __m256i Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The eight 32-bit lanes of a read as unsigned values and added in 64 bits.
inline std::int64_t LaneSum(__m256i a) {
    alignas(32) std::uint32_t lane[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), a);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3] + lane[4] + lane[5] + lane[6] + lane[7];
}

// The four 64-bit lanes of a, added.
inline std::int64_t Quarters(__m256i a) {
    alignas(32) std::int64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), a);
    return lane[0] + lane[1] + lane[2] + lane[3];
}

// 32-bit lanes widened (as unsigned) and added into 64-bit lanes.
inline __m256i Widen(__m256i acc64, __m256i acc32) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi64(acc64,
                            _mm256_add_epi64(_mm256_unpacklo_epi32(acc32, zero), _mm256_unpackhi_epi32(acc32, zero)));
}

// The score body's lanes: four doubles.
struct ScoreOps {
    typedef __m256d V;
    static constexpr int kLanes = 4;
    static V Load(const double* p) { return _mm256_loadu_pd(p); }
    static V Splat(double v) { return _mm256_set1_pd(v); }
    static V Abs(V v) { return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL))); }
    static V Guess(V v) {
        const __m128i bits = _mm_castps_si128(_mm256_cvtpd_ps(v));
        const __m128i magic = _mm_set1_epi32(static_cast<int>(0xBE6F0000u));
        return _mm256_cvtps_pd(_mm_castsi128_ps(_mm_srli_epi32(_mm_sub_epi32(magic, bits), 1)));
    }
    static void StoreFloats(float* out, V v) { _mm_storeu_ps(out, _mm256_cvtpd_ps(v)); }
};

}  // namespace

bool Compiled() { return true; }

void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out) {
    scorebody::Score<ScoreOps>::Row(zncc, dot, sum, squares, n, k, out);
}

void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i* at = reinterpret_cast<__m256i*>(sums + i);
        _mm256_storeu_si256(at, _mm256_add_epi16(_mm256_loadu_si256(at), _mm256_cvtepu8_epi16(Load128(row + i))));
    }
    for (; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

// As the SSE2 body, sixteen outputs per step; packing works within the
// 128-bit halves, so the packed blocks are put back in order by a
// permutation.
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    const __m256i ones = _mm256_set1_epi16(1);
    int x = 0;
    if (log2Factor == 1) {
        const __m256i half = _mm256_set1_epi16(2);
        for (; x + 16 <= n; x += 16) {
            const std::uint16_t* s = sums + 2 * static_cast<std::ptrdiff_t>(x);
            const __m256i packed =
                _mm256_packs_epi32(_mm256_madd_epi16(Load(s), ones), _mm256_madd_epi16(Load(s + 16), ones));
            const __m256i blocks = _mm256_permute4x64_epi64(packed, 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                _mm256_srli_epi16(_mm256_add_epi16(blocks, half), 2));
        }
    } else if (log2Factor == 2) {
        const __m256i half = _mm256_set1_epi16(8);
        const __m256i evenLanes = _mm256_set1_epi64x(0xFFFFFFFFLL);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        auto quads = [&](const std::uint16_t* s) {
            const __m256i pairs = _mm256_madd_epi16(Load(s), ones);
            return _mm256_and_si256(_mm256_add_epi32(pairs, _mm256_srli_epi64(pairs, 32)), evenLanes);
        };
        for (; x + 16 <= n; x += 16) {
            const std::uint16_t* s = sums + 4 * static_cast<std::ptrdiff_t>(x);
            const __m256i low = _mm256_packs_epi32(quads(s), quads(s + 16));
            const __m256i high = _mm256_packs_epi32(quads(s + 32), quads(s + 48));
            const __m256i blocks = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(low, high), order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                _mm256_srli_epi16(_mm256_add_epi16(blocks, half), 4));
        }
    }
    scalar::BlockMeans(sums + (static_cast<std::ptrdiff_t>(x) << log2Factor), n - x, log2Factor, out + x);
}

namespace {

// Templates of at most this many samples (padded rows included) have every
// total below 2^31: 33025 * 255^2 < 2^31.
constexpr long long kSmallTemplate = 33025;

// The dot products of placements x0 ... x0 + kBlock - 1 of one row; rowBase
// points at the row's first placement. Per block of sixteen template samples
// one template load serves kBlock placements.
template <int kBlock>
inline void CorrelateBlock(const std::uint16_t* templ, int th, int tstride, const std::uint16_t* rowBase,
                           int imageStride, std::int64_t total[kBlock]) {
    __m256i acc[kBlock];
    for (int a = 0; a < kBlock; ++a) {
        acc[a] = _mm256_setzero_si256();
        total[a] = 0;
    }
    int pending = 0;
    auto flush = [&] {
        for (int a = 0; a < kBlock; ++a) {
            total[a] += LaneSum(acc[a]);
            acc[a] = _mm256_setzero_si256();
        }
        pending = 0;
    };
    const long long samples = static_cast<long long>(th) * tstride;
    if (samples <= kSamplesPerFlush) {
        // No flush before the end: rows without segments.
        for (int j = 0; j < th; ++j) {
            const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
            const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride;
            int c = 0;
            for (; c + 16 <= tstride; c += 16) {
                const __m256i tv = Load(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(tv, Load(w + c + a)));
            }
            if (c < tstride) {
                const __m128i tv = Load128(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_zextsi128_si256(_mm_madd_epi16(tv, Load128(w + c + a))));
            }
        }
        th = 0;  // the general loop below has nothing left to do
    }
    for (int j = 0; j < th; ++j) {
        const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
        const std::uint16_t* w = rowBase + static_cast<std::ptrdiff_t>(j) * imageStride;
        for (int c0 = 0; c0 < tstride; c0 += kSamplesPerFlush) {
            const int c1 = tstride - c0 > kSamplesPerFlush ? c0 + kSamplesPerFlush : tstride;
            if (pending + (c1 - c0) > kSamplesPerFlush) flush();
            int c = c0;
            for (; c + 16 <= c1; c += 16) {
                const __m256i tv = Load(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_madd_epi16(tv, Load(w + c + a)));
            }
            if (c < c1) {
                // Eight samples left in the row: 16-byte loads, so as to read
                // no further than the SSE2 body does.
                const __m128i tv = Load128(t + c);
                for (int a = 0; a < kBlock; ++a)
                    acc[a] = _mm256_add_epi32(acc[a], _mm256_zextsi128_si256(_mm_madd_epi16(tv, Load128(w + c + a))));
            }
            pending += c1 - c0;
        }
    }
    if constexpr (kBlock == 8) {
        if (samples <= kSmallTemplate) {
            // Every total is below 2^31, so the eight accumulators are added
            // across in 32 bits by a tree of horizontal adds (any order gives
            // the same integers) instead of one lane at a time.
            const __m256i h01 = _mm256_hadd_epi32(acc[0], acc[1]), h23 = _mm256_hadd_epi32(acc[2], acc[3]);
            const __m256i h45 = _mm256_hadd_epi32(acc[4], acc[5]), h67 = _mm256_hadd_epi32(acc[6], acc[7]);
            const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
            const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20),
                                                  _mm256_permute2x128_si256(h0123, h4567, 0x31));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(total), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(sums)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(total + 4),
                                _mm256_cvtepi32_epi64(_mm256_extracti128_si256(sums, 1)));
            return;
        }
    }
    flush();
}

}  // namespace

// Eight neighbouring placements share every template load where the tile
// has them (four at its right edge, so as to read no further than
// ImageReach): per block of sixteen template samples one load of the
// template and eight of the image, eight multiply-adds.
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    (void)tw;  // the zero columns of the template rows make tw implicit
    for (int y = 0; y < outH; ++y) {
        const std::uint16_t* rowBase = image + static_cast<std::ptrdiff_t>(y) * imageStride;
        std::int64_t* outRow = out + static_cast<std::ptrdiff_t>(y) * outStride;
        int x0 = 0;
        for (; x0 + 8 <= outW; x0 += 8) CorrelateBlock<8>(templ, th, tstride, rowBase + x0, imageStride, outRow + x0);
        for (; x0 < outW; x0 += 4) {
            std::int64_t total[4];
            CorrelateBlock<4>(templ, th, tstride, rowBase + x0, imageStride, total);
            const int count = outW - x0 < 4 ? outW - x0 : 4;
            for (int a = 0; a < count; ++a) outRow[x0 + a] = total[a];
        }
    }
}

namespace {

// Eight samples widened to eight 32-bit lanes.
inline __m256i Lanes8(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i Lanes8(const std::uint16_t* p) { return _mm256_cvtepu16_epi32(Load128(p)); }

template <class Element>
void ColumnStepBody(const Element* leaving, const Element* entering, int cols, std::uint32_t* squares,
                    std::uint32_t* sums) {
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
        const __m256i e = Lanes8(entering + c);
        __m256i q = _mm256_mullo_epi32(e, e), s = e;
        if (leaving != nullptr) {
            const __m256i l = Lanes8(leaving + c);
            q = _mm256_sub_epi32(q, _mm256_mullo_epi32(l, l));
            s = _mm256_sub_epi32(s, l);
        }
        __m256i* qa = reinterpret_cast<__m256i*>(squares + c);
        __m256i* sa = reinterpret_cast<__m256i*>(sums + c);
        _mm256_storeu_si256(qa, _mm256_add_epi32(_mm256_loadu_si256(qa), q));
        _mm256_storeu_si256(sa, _mm256_add_epi32(_mm256_loadu_si256(sa), s));
    }
    for (; c < cols; ++c) {
        const std::uint32_t e = entering[c], l = leaving != nullptr ? leaving[c] : 0u;
        squares[c] += e * e - l * l;
        sums[c] += e - l;
    }
}

// Running sums of eight lanes: lane i becomes v[0] + ... + v[i] (mod 2^32).
inline __m256i InclusiveScan(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The low half's total carried into every lane of the high half.
    const __m256i low = _mm256_shuffle_epi32(v, 0xFF);
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(low, low, 0x08));
}

// Windows x ... x + 7 of tw columns, given window x in every lane of
// `carry`: window x + i = window x + (col[x + tw] - col[x]) + ... for the
// i steps before it. `carry` moves on to window x + 8. Reads col[x ... x +
// tw + 7].
inline __m256i NextWindows(const std::uint32_t* col, int x, int tw, __m256i& carry) {
    const __m256i step = _mm256_sub_epi32(Load(col + x + tw), Load(col + x));
    const __m256i running = InclusiveScan(step);
    const __m256i windows = _mm256_add_epi32(carry, _mm256_sub_epi32(running, step));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(running, _mm256_set1_epi32(7)));
    return windows;
}

// Sum of col[0 ... tw - 1] modulo 2^32.
inline std::uint32_t FirstWindow(const std::uint32_t* col, int tw) {
    __m256i acc = _mm256_setzero_si256();
    int c = 0;
    for (; c + 8 <= tw; c += 8) acc = _mm256_add_epi32(acc, Load(col + c));
    alignas(32) std::uint32_t lane[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc);
    std::uint32_t total = 0;
    for (int k = 0; k < 8; ++k) total += lane[k];
    for (; c < tw; ++c) total += col[c];
    return total;
}

// 0 <= v < 2^52 as doubles, exactly (the bits placed in the mantissa of
// 2^52, which is then taken away).
inline __m256d ExactDoubles(__m256i v) {
    const __m256i two52Bits = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, two52Bits)), two52);
}

}  // namespace

void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums) {
    ColumnStepBody(leaving, entering, cols, squares, sums);
}

// Sixteen means per step: each row's neighbouring bytes added in pairs
// (vpmaddubsw with ones), the two rows added, rounded.
void Means2x2(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out) {
    const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i pairs =
            _mm256_add_epi16(_mm256_maddubs_epi16(Load(a + 2 * x), ones), _mm256_maddubs_epi16(Load(b + 2 * x), ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_srli_epi16(_mm256_add_epi16(pairs, two), 2));
    }
    scalar::Means2x2(a + 2 * x, b + 2 * x, n - x, out + x);
}

void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums) {
    ColumnStepBody(leaving, entering, cols, squares, sums);
}

// The sums over `rows` rows (stride apart) of the eight-byte groups of 64
// bytes from p, by SAD against zero: groups 0 ... 3 in the low 32 bits of
// the 64-bit lanes, groups 4 ... 7 in the high 32 bits (each sum below 2^16).
inline __m256i GroupSums(const std::uint8_t* p, std::ptrdiff_t stride, int rows) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i a0 = zero, a1 = zero;
    for (int j = 0; j < rows; ++j) {
        a0 = _mm256_add_epi32(a0, _mm256_sad_epu8(Load(p + j * stride), zero));
        a1 = _mm256_add_epi32(a1, _mm256_sad_epu8(Load(p + j * stride + 32), zero));
    }
    return _mm256_or_si256(a0, _mm256_slli_epi64(a1, 32));
}

// By 2: Means2x2. By 4: each row's byte pairs added (vpmaddubsw with ones),
// the four rows added in 16 bits, pairs of pairs by vpmaddwd. By 8 and 16:
// each row's eight-byte groups summed by SAD against zero into 64-bit lanes,
// the rows added, and for 16 the two groups of a block. Every sum is exact
// (at most 16 x 16 x 255 = 65280) before the rounding shift.
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out) {
    if (log2Factor == 1) {
        Means2x2(src, src + stride, n, out);
        return;
    }
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    if (log2Factor == 0) {
        for (; x + 16 <= n; x += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_cvtepu8_epi16(Load128(src + x)));
    } else if (log2Factor == 2) {
        // Sixteen blocks per step: 64 bytes of each of the four rows.
        const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1), half = _mm256_set1_epi16(8);
        for (; x + 16 <= n; x += 16) {
            const std::uint8_t* p = src + 4 * static_cast<std::ptrdiff_t>(x);
            __m256i lo = zero, hi = zero;
            for (int j = 0; j < 4; ++j) {
                lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(Load(p + j * stride), ones8));
                hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(Load(p + j * stride + 32), ones8));
            }
            // Blocks 0-3 | 4-7 and 8-11 | 12-15; the pack interleaves the
            // halves, the permutation puts them back in order.
            const __m256i packed = _mm256_packs_epi32(_mm256_madd_epi16(lo, ones16), _mm256_madd_epi16(hi, ones16));
            const __m256i blocks = _mm256_permute4x64_epi64(packed, 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                                _mm256_srli_epi16(_mm256_add_epi16(blocks, half), 4));
        }
    } else if (log2Factor == 3) {
        // Eight blocks per step: 64 bytes of each of the eight rows.
        const __m256i half = _mm256_set1_epi32(32), order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        for (; x + 8 <= n; x += 8) {
            const std::uint8_t* p = src + 8 * static_cast<std::ptrdiff_t>(x);
            // 32-bit lanes 0, 4, 1, 5 | 2, 6, 3, 7 of the blocks, put in order.
            __m256i a = GroupSums(p, stride, 8);
            a = _mm256_permutevar8x32_epi32(_mm256_srli_epi32(_mm256_add_epi32(a, half), 6), order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                             _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
        }
    } else if (log2Factor == 4) {
        // Four blocks per step: 64 bytes of each of the sixteen rows.
        const __m256i half = _mm256_set1_epi32(128), order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
        for (; x + 4 <= n; x += 4) {
            const std::uint8_t* p = src + 16 * static_cast<std::ptrdiff_t>(x);
            // 32-bit lanes: the halves of blocks 0, 2, 0, 2 | 1, 3, 1, 3;
            // each block's two halves added into lanes 0, 1 | 4, 5.
            __m256i a = GroupSums(p, stride, 16);
            a = _mm256_add_epi32(a, _mm256_srli_si256(a, 8));
            a = _mm256_permutevar8x32_epi32(_mm256_srli_epi32(_mm256_add_epi32(a, half), 8), order);
            const __m128i blocks = _mm256_castsi256_si128(a);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi32(blocks, blocks));
        }
    }
    scalar::BlockMeansRows(src + (static_cast<std::ptrdiff_t>(x) << log2Factor), stride, n - x, log2Factor, out + x);
}

namespace {

// The dots, window sums and sums of squares of placements x ... n - 1 as
// doubles, one at a time from the windows before them (lane 0 of the
// carries: the window of placement x), for the plain score body.
template <bool kSums, bool kBiased>
void TailTerms(int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares, int tw,
               int x, int n, __m256i carryQ, __m256i carryS, double* d, double* sd, double* qd) {
    std::uint32_t q = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carryQ));
    std::uint32_t s = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(carryS));
    for (int i = 0; x + i < n; ++i) {
        if (i > 0) {
            q += squares[x + i - 1 + tw] - squares[x + i - 1];
            if (kSums) s += sums[x + i - 1 + tw] - sums[x + i - 1];
        }
        d[i] = static_cast<double>(dot[x + i] + (kBiased ? std::int64_t(bias) * s : 0));
        sd[i] = s;
        qd[i] = q;
    }
}

// WindowScores for one kind of score and dot.
template <bool kZncc, bool kBiased>
void WindowScoresBody(int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                      int tw, int n, const ScoreConstants& k, float* out) {
    const __m256i bias4 = _mm256_set1_epi64x(bias);
    typedef scorebody::Score<ScoreOps> Score;
    constexpr bool kSums = kZncc || kBiased;
    const Score::Constants constants(k);
    const std::uint32_t q0 = FirstWindow(squares, tw), s0 = kSums ? FirstWindow(sums, tw) : 0u;
    __m256i carryQ = _mm256_set1_epi32(static_cast<int>(q0)), carryS = _mm256_set1_epi32(static_cast<int>(s0));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i q = NextWindows(squares, x, tw, carryQ);
        const __m256i s = kSums ? NextWindows(sums, x, tw, carryS) : _mm256_setzero_si256();
        for (int half = 0; half < 2; ++half) {
            const __m128i q4 = half == 0 ? _mm256_castsi256_si128(q) : _mm256_extracti128_si256(q, 1);
            const __m128i s4 = half == 0 ? _mm256_castsi256_si128(s) : _mm256_extracti128_si256(s, 1);
            __m256i d = Load(dot + x + 4 * half);
            if (kBiased) d = _mm256_add_epi64(d, _mm256_mul_epu32(_mm256_cvtepu32_epi64(s4), bias4));
            const __m256d v =
                Score::Lanes(kZncc, ExactDoubles(d), _mm256_cvtepi32_pd(s4), _mm256_cvtepi32_pd(q4), constants);
            ScoreOps::StoreFloats(out + x + 4 * half, v);
        }
    }
    if (x == n) return;
    // The last few placements one at a time, from the window before them.
    double d[8], sd[8], qd[8];
    TailTerms<kSums, kBiased>(bias, dot, sums, squares, tw, x, n, carryQ, carryS, d, sd, qd);
    scalar::ScoreRow(kZncc, d, sd, qd, n - x, k, out + x);
}

// Whether all four lanes of p and v are certainly below the screen's floor:
// p <= 0 or p * p < bar * v.
inline bool Below(__m256d p, __m256d v, __m256d bar) {
    const __m256d below = _mm256_or_pd(_mm256_cmp_pd(p, _mm256_setzero_pd(), _CMP_LE_OQ),
                                       _mm256_cmp_pd(_mm256_mul_pd(p, p), _mm256_mul_pd(bar, v), _CMP_LT_OQ));
    return _mm256_movemask_pd(below) == 0xF;
}

// WindowScoresScreened for one kind of score and dot: blocks of sixteen
// placements (two steps of eight windows, four vectors of scores); the last
// n mod 16 from the window before them by the plain screen.
template <bool kZncc, bool kBiased>
void WindowScoresScreenedBody(int bias, const std::int64_t* dot, const std::uint32_t* sums,
                              const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                              float* out) {
    const __m256i bias4 = _mm256_set1_epi64x(bias);
    typedef scorebody::Score<ScoreOps> Score;
    constexpr bool kSums = kZncc || kBiased;
    const Score::Constants constants(k);
    const __m256d bar = _mm256_set1_pd(ScreenBar(floor));
    const std::uint32_t q0 = FirstWindow(squares, tw), s0 = kSums ? FirstWindow(sums, tw) : 0u;
    __m256i carryQ = _mm256_set1_epi32(static_cast<int>(q0)), carryS = _mm256_set1_epi32(static_cast<int>(s0));
    int x = 0;
    for (; x + kScreenBlock <= n; x += kScreenBlock) {
        __m256d d[4], sd[4], qd[4], p[4], v[4], scores[4];
        for (int eight = 0; eight < 2; ++eight) {
            const __m256i q = NextWindows(squares, x + 8 * eight, tw, carryQ);
            const __m256i s = kSums ? NextWindows(sums, x + 8 * eight, tw, carryS) : _mm256_setzero_si256();
            for (int half = 0; half < 2; ++half) {
                const __m128i q4 = half == 0 ? _mm256_castsi256_si128(q) : _mm256_extracti128_si256(q, 1);
                const __m128i s4 = half == 0 ? _mm256_castsi256_si128(s) : _mm256_extracti128_si256(s, 1);
                __m256i dv = Load(dot + x + 8 * eight + 4 * half);
                if (kBiased) dv = _mm256_add_epi64(dv, _mm256_mul_epu32(_mm256_cvtepu32_epi64(s4), bias4));
                d[2 * eight + half] = ExactDoubles(dv);
                sd[2 * eight + half] = _mm256_cvtepi32_pd(s4);
                qd[2 * eight + half] = _mm256_cvtepi32_pd(q4);
            }
        }
        Score::template Terms<4>(kZncc, d, sd, qd, constants, p, v);
        if (Below(p[0], v[0], bar) && Below(p[1], v[1], bar) && Below(p[2], v[2], bar) && Below(p[3], v[3], bar)) {
            const __m256 none = _mm256_set1_ps(-HUGE_VALF);
            _mm256_storeu_ps(out + x, none);
            _mm256_storeu_ps(out + x + 8, none);
            continue;
        }
        Score::template FromTerms<4>(p, v, scores);
        for (int i = 0; i < 4; ++i) ScoreOps::StoreFloats(out + x + 4 * i, scores[i]);
    }
    if (x == n) return;
    double d[kScreenBlock], sd[kScreenBlock], qd[kScreenBlock];
    TailTerms<kSums, kBiased>(bias, dot, sums, squares, tw, x, n, carryQ, carryS, d, sd, qd);
    scalar::ScreenRow(kZncc, d, sd, qd, n - x, k, floor, out + x);
}

}  // namespace

// Eight placements per step; the windows move on by the differences of the
// columns entering and leaving them, summed across the step in registers.
// Reads one column past the last window's (the step's last difference),
// which only moves the windows past the row.
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out) {
    if (zncc)
        bias != 0 ? WindowScoresBody<true, true>(bias, dot, sums, squares, tw, n, k, out)
                  : WindowScoresBody<true, false>(bias, dot, sums, squares, tw, n, k, out);
    else
        bias != 0 ? WindowScoresBody<false, true>(bias, dot, sums, squares, tw, n, k, out)
                  : WindowScoresBody<false, false>(bias, dot, sums, squares, tw, n, k, out);
}

void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out) {
    if (!(floor >= kScreenMin && floor <= kScreenMax))
        WindowScores(zncc, bias, dot, sums, squares, tw, n, k, out);
    else if (zncc)
        bias != 0 ? WindowScoresScreenedBody<true, true>(bias, dot, sums, squares, tw, n, k, floor, out)
                  : WindowScoresScreenedBody<true, false>(bias, dot, sums, squares, tw, n, k, floor, out);
    else
        bias != 0 ? WindowScoresScreenedBody<false, true>(bias, dot, sums, squares, tw, n, k, floor, out)
                  : WindowScoresScreenedBody<false, false>(bias, dot, sums, squares, tw, n, k, floor, out);
}

// Thirty-two entries a step, then the rest one at a time.
int FirstAtLeast(const float* row, int n, float bar) {
    const __m256 b = _mm256_set1_ps(bar);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        const unsigned m0 =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), b, _CMP_GE_OQ)));
        const unsigned m1 =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i + 8), b, _CMP_GE_OQ)));
        const unsigned m2 =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i + 16), b, _CMP_GE_OQ)));
        const unsigned m3 =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i + 24), b, _CMP_GE_OQ)));
        const unsigned all = m0 | m1 << 8 | m2 << 16 | m3 << 24;
        if (all != 0) return i + __builtin_ctz(all);
    }
    for (; i + 8 <= n; i += 8) {
        const unsigned m =
            static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(row + i), b, _CMP_GE_OQ)));
        if (m != 0) return i + __builtin_ctz(m);
    }
    return i + scalar::FirstAtLeast(row + i, n - i, bar);
}

namespace {

// Sixteen bytes widened to sixteen 16-bit words.
inline __m256i Words(const std::uint8_t* p) { return _mm256_cvtepu8_epi16(Load128(p)); }

// One 128-byte step of products into four lane accumulators: accumulator k
// takes the 16-byte blocks k and k + 4, so that the additions of a step do
// not wait for each other.
inline void AddStepProducts(const std::uint8_t* a, const std::uint8_t* b, __m256i& acc0, __m256i& acc1, __m256i& acc2,
                            __m256i& acc3) {
    acc0 = _mm256_add_epi32(
        acc0, _mm256_add_epi32(_mm256_madd_epi16(Words(a), Words(b)), _mm256_madd_epi16(Words(a + 64), Words(b + 64))));
    acc1 = _mm256_add_epi32(acc1, _mm256_add_epi32(_mm256_madd_epi16(Words(a + 16), Words(b + 16)),
                                                   _mm256_madd_epi16(Words(a + 80), Words(b + 80))));
    acc2 = _mm256_add_epi32(acc2, _mm256_add_epi32(_mm256_madd_epi16(Words(a + 32), Words(b + 32)),
                                                   _mm256_madd_epi16(Words(a + 96), Words(b + 96))));
    acc3 = _mm256_add_epi32(acc3, _mm256_add_epi32(_mm256_madd_epi16(Words(a + 48), Words(b + 48)),
                                                   _mm256_madd_epi16(Words(a + 112), Words(b + 112))));
}

// A 32-bit lane gains at most 2 * 2 * 255^2 = 260100 per 128-byte step:
// 2048 steps stay far below 2^32 before the lanes are widened.
constexpr int kStepsPerFlush = 2048;

// Exact sum of a[i] * b[i] over whole 16-byte groups (the bytes widened to
// words and multiplied in pairs); *done receives how many bytes it took.
inline std::int64_t DotGroups(const std::uint8_t* a, const std::uint8_t* b, int n, int* done) {
    __m256i acc64 = _mm256_setzero_si256();
    int steps = n / 128;
    const std::uint8_t* const start = a;
    while (steps > 0) {
        const int chunk = steps < kStepsPerFlush ? steps : kStepsPerFlush;
        steps -= chunk;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        for (int j = 0; j < chunk; ++j, a += 128, b += 128) AddStepProducts(a, b, acc0, acc1, acc2, acc3);
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    __m256i rest = _mm256_setzero_si256();
    const int left = n - int(a - start);
    for (int i = 0; i + 16 <= left; i += 16, a += 16, b += 16)
        rest = _mm256_add_epi32(rest, _mm256_madd_epi16(Words(a), Words(b)));
    *done = int(a - start);
    return Quarters(Widen(acc64, rest));
}

}  // namespace

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    int i = 0;
    const std::int64_t total = DotGroups(a, b, n, &i);
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return total + tail;
}

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    // As DotGroups with b = a, each group widened once.
    __m256i acc64 = _mm256_setzero_si256();
    int steps = n / 128;
    const std::uint8_t* p = a;
    while (steps > 0) {
        const int chunk = steps < kStepsPerFlush ? steps : kStepsPerFlush;
        steps -= chunk;
        __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        for (int j = 0; j < chunk; ++j, p += 128) {
            const __m256i w0 = Words(p), w1 = Words(p + 16), w2 = Words(p + 32), w3 = Words(p + 48);
            const __m256i w4 = Words(p + 64), w5 = Words(p + 80), w6 = Words(p + 96), w7 = Words(p + 112);
            acc0 = _mm256_add_epi32(acc0, _mm256_add_epi32(_mm256_madd_epi16(w0, w0), _mm256_madd_epi16(w4, w4)));
            acc1 = _mm256_add_epi32(acc1, _mm256_add_epi32(_mm256_madd_epi16(w1, w1), _mm256_madd_epi16(w5, w5)));
            acc2 = _mm256_add_epi32(acc2, _mm256_add_epi32(_mm256_madd_epi16(w2, w2), _mm256_madd_epi16(w6, w6)));
            acc3 = _mm256_add_epi32(acc3, _mm256_add_epi32(_mm256_madd_epi16(w3, w3), _mm256_madd_epi16(w7, w7)));
        }
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    __m256i rest = _mm256_setzero_si256();
    for (; p + 16 <= a + n; p += 16) {
        const __m256i w = Words(p);
        rest = _mm256_add_epi32(rest, _mm256_madd_epi16(w, w));
    }
    int i = int(p - a);
    const std::int64_t total = Quarters(Widen(acc64, rest));
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i] * a[i];
    return total + tail;
}

// ---------------------------------------------------------------- run sums

namespace {

// The high four 32-bit lanes added onto the low four, modulo 2^32.
inline __m128i Fold(__m256i v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }

inline __m256i Low(__m128i v) { return _mm256_inserti128_si256(_mm256_setzero_si256(), v, 0); }

template <typename Lane>
inline std::int64_t FourLanes(__m128i v) {
    alignas(16) Lane lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), v);
    return std::int64_t(lane[0]) + lane[1] + lane[2] + lane[3];
}

// The most 16-byte blocks for which Sum8u's lanes (each gains at most 1020
// a block, read as signed 32-bit values) stay exact: 2147483647 / 1020.
constexpr int kExactLaneBlocks = 2105376;

// One 32-byte step of Sum8u into its 16-bit word and odd-byte sums.
inline void AddBytePairs(__m256i v, __m256i& words, __m256i& odd) {
    words = _mm256_add_epi16(words, v);
    odd = _mm256_add_epi16(odd, _mm256_srli_epi16(v, 8));
}

}  // namespace

std::int64_t Sum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    // Up to kExactLaneBlocks blocks no lane can wrap, so the lane sum is the
    // plain sum, which ByteSum forms in fewer steps.
    if (n / 16 <= kExactLaneBlocks) return ByteSum(a, n);
    const __m256i zero = _mm256_setzero_si256();
    __m256i lanes = zero;
    int blocks = n / 16;
    const std::uint8_t* p = a;
    // As the SSE2 body: at most 256 steps per chunk keep every odd-byte sum
    // at most 65280, and even = words - 256 * odd exactly; a last lone
    // 16-byte block goes into the low half.
    while (blocks > 0) {
        const int chunk = blocks < 512 ? blocks : 512;
        blocks -= chunk;
        __m256i words = zero, odd = zero;
        const std::uint8_t* const pairsEnd = p + (chunk & ~1) * 16;
        for (; p + 128 <= pairsEnd; p += 128) {
            const __m256i v0 = Load(p), v1 = Load(p + 32), v2 = Load(p + 64), v3 = Load(p + 96);
            words = _mm256_add_epi16(words, _mm256_add_epi16(_mm256_add_epi16(v0, v1), _mm256_add_epi16(v2, v3)));
            const __m256i o01 = _mm256_add_epi16(_mm256_srli_epi16(v0, 8), _mm256_srli_epi16(v1, 8));
            const __m256i o23 = _mm256_add_epi16(_mm256_srli_epi16(v2, 8), _mm256_srli_epi16(v3, 8));
            odd = _mm256_add_epi16(odd, _mm256_add_epi16(o01, o23));
        }
        for (; p != pairsEnd; p += 32) AddBytePairs(Load(p), words, odd);
        if (chunk & 1) {
            AddBytePairs(Low(Load128(p)), words, odd);
            p += 16;
        }
        const __m256i even = _mm256_sub_epi16(words, _mm256_slli_epi16(odd, 8));
        const __m256i lo = _mm256_add_epi32(_mm256_unpacklo_epi16(even, zero), _mm256_unpacklo_epi16(odd, zero));
        const __m256i hi = _mm256_add_epi32(_mm256_unpackhi_epi16(even, zero), _mm256_unpackhi_epi16(odd, zero));
        lanes = _mm256_add_epi32(lanes, _mm256_add_epi32(lo, hi));
    }
    const std::int64_t total = FourLanes<std::int32_t>(Fold(lanes));
    std::int32_t tail = 0;
    for (int i = int(p - a); i < n; ++i) tail += a[i];
    return total + tail;
}

std::int64_t Sum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    int i = 0;
    for (; i <= n - 64; i += 64) {
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(Load(a + i), ones));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(Load(a + i + 16), ones));
        acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(Load(a + i + 32), ones));
        acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(Load(a + i + 48), ones));
    }
    for (; i <= n - 16; i += 16) acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(Load(a + i), ones));
    __m128i lanes = Fold(_mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3)));
    if (i <= n - 8) {
        lanes = _mm_add_epi32(lanes, _mm_madd_epi16(Load128(a + i), _mm_set1_epi16(1)));
        i += 8;
    }
    const std::int64_t total = FourLanes<std::uint32_t>(lanes);
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

std::int64_t ByteSum(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const __m256i zero = _mm256_setzero_si256();
    // Four accumulators, so that a run streamed from memory keeps four
    // loads in flight.
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    int i = 0;
    for (; i <= n - 128; i += 128) {
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(Load(a + i), zero));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(Load(a + i + 32), zero));
        acc2 = _mm256_add_epi64(acc2, _mm256_sad_epu8(Load(a + i + 64), zero));
        acc3 = _mm256_add_epi64(acc3, _mm256_sad_epu8(Load(a + i + 96), zero));
    }
    for (; i <= n - 32; i += 32) acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(Load(a + i), zero));
    std::int64_t total = Quarters(_mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3)));
    for (; i < n; ++i) total += a[i];
    return total;
}

std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
    int i = 0;
    for (; i <= n - 64; i += 64) {
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(Load(a + i), Load(b + i)));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(Load(a + i + 32), Load(b + i + 32)));
    }
    if (i <= n - 32) {
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(Load(a + i), Load(b + i)));
        i += 32;
    }
    std::int64_t total = Quarters(_mm256_add_epi64(acc0, acc1));
    for (; i < n; ++i) total += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return total;
}

void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    // A block's sixteen bytes widened to words: the low half holds bytes
    // 0 ... 7, the high half bytes 8 ... 15, so after the pairwise products
    // lane k of the low half takes bytes 2k, 2k + 1 and lane k of the high
    // half bytes 8 + 2k, 9 + 2k; the fold adds them as the SSE2 lanes do.
    // Eight blocks per step into four accumulators, so that the additions
    // of one step do not wait for each other.
    __m256i acc0 = Low(Load128(lanes)), acc1 = _mm256_setzero_si256(), acc2 = acc1, acc3 = acc1;
    int j = 0;
    for (; j + 8 <= blocks; j += 8, a += 128, b += 128) AddStepProducts(a, b, acc0, acc1, acc2, acc3);
    for (; j < blocks; ++j, a += 16, b += 16) acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(Words(a), Words(b)));
    const __m256i all = _mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), Fold(all));
}

std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    std::int32_t tail = 0;
    for (int i = blocks * 16; i < n; ++i) tail += a[i] * b[i];
    return std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3] + tail;
}

std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    int i = 0;
    for (; i <= n - 64; i += 64) {
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(Load(a + i), Load(b + i)));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(Load(a + i + 16), Load(b + i + 16)));
        acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(Load(a + i + 32), Load(b + i + 32)));
        acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(Load(a + i + 48), Load(b + i + 48)));
    }
    for (; i <= n - 16; i += 16) acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(Load(a + i), Load(b + i)));
    __m128i lanes = Fold(_mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3)));
    if (i <= n - 8) {
        lanes = _mm_add_epi32(lanes, _mm_madd_epi16(Load128(a + i), Load128(b + i)));
        i += 8;
    }
    std::uint32_t tail = 0;
    for (; i < n; ++i) tail += std::uint32_t(a[i]) * b[i];
    return FourLanes<std::uint32_t>(lanes) + static_cast<std::int32_t>(tail);
}

std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return Dot16u(a, a, n); }

}  // namespace avx2
}  // namespace kernels
}  // namespace velto

#else  // built without AVX2: never chosen; the plain bodies stand in

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/pixelsum.h"

namespace velto {
namespace kernels {
namespace avx2 {
bool Compiled() { return false; }
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out) {
    scalar::ScoreRow(zncc, dot, sum, squares, n, k, out);
}
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) { scalar::AddBytes(row, n, sums); }
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    scalar::BlockMeans(sums, n, log2Factor, out);
}
void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    scalar::CorrelateTile(templ, tw, th, tstride, image, imageStride, outW, outH, out, outStride);
}
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::Dot8u(a, b, n); }
std::int64_t SquareSum8u(const std::uint8_t* a, int n) { return scalar::SquareSum8u(a, n); }
std::int64_t Sum8u(const std::uint8_t* a, int n) { return scalar::Sum8u(a, n); }
std::int64_t Sum16u(const std::uint16_t* a, int n) { return scalar::Sum16u(a, n); }
std::int64_t ByteSum(const std::uint8_t* a, int n) { return scalar::ByteSum(a, n); }
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) { return scalar::AbsDiff8u(a, b, n); }
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    scalar::Dot8uLanes(a, b, blocks, lanes);
}
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    return scalar::Dot8uWrapping(a, b, n);
}
std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return scalar::SquareSum16u(a, n); }
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) { return scalar::Dot16u(a, b, n); }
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
void Means2x2(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out) {
    scalar::Means2x2(a, b, n, out);
}
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out) {
    scalar::WindowScoresScreened(zncc, bias, dot, sums, squares, tw, n, k, floor, out);
}
int FirstAtLeast(const float* row, int n, float bar) { return scalar::FirstAtLeast(row, n, bar); }
void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out) {
    scalar::BlockMeansRows(src, stride, n, log2Factor, out);
}
}  // namespace avx2
}  // namespace kernels
}  // namespace velto

#endif
