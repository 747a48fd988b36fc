// The plain bodies of the kernels (kernels/correlate.h, ccu8.h, ccu16.h, pixelsum.h):
// what every SIMD body computes, and the fallback where no SIMD body can run.
#include "kernels/correlate.h"

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/pixelsum.h"

#include "kernels/prescreen_body.h"
#include "kernels/score_body.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velto {
namespace kernels {
namespace scalar {

// Plain-loop matching of a template against an image, plus sums over sample runs. The dot products
// come from CorrelateQuads (over words packed by QuadRow), CorrelateRows or CorrelateTile, while
// ColumnStep keeps per-column sums up to date as the window moves down a row. WindowScores adds
// those columns across the template width and passes dot, sum and squares to ScoreRow;
// WindowScoresScreened goes through ScreenRow, which can skip the scoring of a whole block. The
// mean and run-sum kernels stand apart from that path. No state is kept between calls: running
// sums live in the caller's arrays, which must be set up before the first step.
double InvSqrt(double v) { return scorebody::Score<scorebody::ScalarOps>::InvSqrt(v); }

// WindowScores and ScreenRow both end here, so a position that is scored gets the same formula on
// either path.
void ScoreRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
              float* out) {
    scorebody::Score<scorebody::ScalarOps>::Row(zncc, dot, sum, squares, n, k, out);
}

namespace {
// Word m packs samples m to m+3, the first in the lowest byte, so neighbouring words overlap by
// three samples and a reader can start at any column. Only the low byte of a wider Element is
// kept.
template <class Element>
void QuadRow(const Element* src, int avail, int n, std::uint32_t* quads) {
    for (int m = 0; m < n; ++m) {
        std::uint32_t quad = 0;
        // Samples at or past avail are not read and leave zero bytes: with avail 5, word 3 holds
        // samples 3 and 4 and two zeros. n may therefore exceed avail.
        for (int b = 0; b < 4; ++b)
            if (m + b < avail) quad |= std::uint32_t(static_cast<std::uint8_t>(src[m + b])) << (8 * b);
        quads[m] = quad;
    }
}
}  // namespace

void QuadRow8(const std::uint8_t* src, int avail, int n, std::uint32_t* quads) { QuadRow(src, avail, n, quads); }

void QuadRow16(const std::uint16_t* src, int avail, int n, std::uint32_t* quads) { QuadRow(src, avail, n, quads); }

// Template rows are tq words of four signed bytes and cover 4 * tq columns, so padding bytes past
// the true width must be zero to add nothing. The quads need th + outH - 1 rows.
void CorrelateQuads(const std::uint32_t* templ, int tq, int th, const std::uint32_t* quads, int quadStride, int outW,
                    int outH, std::int64_t* out, int outStride) {
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            std::int64_t total = 0;
            for (int j = 0; j < th; ++j)
                for (int q = 0; q < tq; ++q) {
                    const std::uint32_t t = templ[static_cast<std::ptrdiff_t>(j) * tq + q];
                    // Each word already holds four consecutive samples, so the step is 4 * q
                    // words: at x = 2, q = 1 the word at column 6 supplies samples 6 to 9.
                    const std::uint32_t w = quads[static_cast<std::ptrdiff_t>(y + j) * quadStride + x + 4 * q];
                    for (int b = 0; b < 4; ++b)
                        total += std::int64_t(static_cast<std::int8_t>(t >> (8 * b))) * ((w >> (8 * b)) & 0xFFu);
                }
            out[static_cast<std::ptrdiff_t>(y) * outStride + x] = total;
        }
}

// Works on unpacked bytes. Template rows lie TemplateRowBytes(tw) apart but only the first tw
// bytes of each are read, so padding has no effect here.
void CorrelateRows(const std::int8_t* templ, int tw, int th, const std::uint8_t* image, std::ptrdiff_t imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    const int rowBytes = TemplateRowBytes(tw);
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            std::int64_t total = 0;
            for (int j = 0; j < th; ++j)
                for (int i = 0; i < tw; ++i)
                    total += std::int64_t(templ[static_cast<std::ptrdiff_t>(j) * rowBytes + i]) *
                             image[(y + j) * imageStride + x + i];
            out[static_cast<std::ptrdiff_t>(y) * outStride + x] = total;
        }
}

namespace {
// Moves each column's sums down one row by adding the entering sample and taking off the leaving
// one. A null leaving row only adds, which is how a window is first filled, from sums the caller
// has zeroed.
template <class Element>
void ColumnStep(const Element* leaving, const Element* entering, int cols, std::uint32_t* squares,
                std::uint32_t* sums) {
    for (int c = 0; c < cols; ++c) {
        const std::uint32_t e = entering[c], l = leaving != nullptr ? leaving[c] : 0u;
        // The difference may be negative and wrap, which the addition undoes modulo 2^32: with 100
        // held, e = 3 and l = 5 add 9 - 25 and leave 84. The result is right as long as the true
        // column sum fits 32 bits.
        squares[c] += e * e - l * l;
        sums[c] += e - l;
    }
}
}  // namespace

void ColumnStep8(const std::uint8_t* leaving, const std::uint8_t* entering, int cols, std::uint32_t* squares,
                 std::uint32_t* sums) {
    ColumnStep(leaving, entering, cols, squares, sums);
}

// The 32-bit column of squares fills quickly with wide samples: one square of 65535 is 4294836225,
// so a second one in the same column wraps.
void ColumnStep16(const std::uint16_t* leaving, const std::uint16_t* entering, int cols, std::uint32_t* squares,
                  std::uint32_t* sums) {
    ColumnStep(leaving, entering, cols, squares, sums);
}

// Adds tw neighbouring columns afresh for each position, so sums and squares must hold n + tw - 1
// columns.
void WindowScores(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums, const std::uint32_t* squares,
                  int tw, int n, const ScoreConstants& k, float* out) {
    for (int x = 0; x < n; ++x) {
        std::uint32_t q = 0, s = 0;
        for (int c = 0; c < tw; ++c) {
            q += squares[x + c];
            // The plain sum is needed only for zncc or to undo a bias; otherwise sums is not read
            // at all.
            if (zncc || bias != 0) s += sums[x + c];
        }
        // Adding bias times the window sum undoes a template stored with bias subtracted. A value
        // of 200 stored as 72 with bias 128 against a sample of 10 gives 720 + 1280 = 2000, which
        // is 200 * 10.
        const double d = static_cast<double>(dot[x] + std::int64_t(bias) * s);
        const double sum = s, sq = q;
        ScoreRow(zncc, &d, &sum, &sq, 1, k, out + x);
    }
}

// Tests positions block by block against floor without a full score. A block is skipped only if
// every position in it falls below; a single one that does not gets the whole block scored, so
// scores under floor can still appear in out.
void ScreenRow(bool zncc, const double* dot, const double* sum, const double* squares, int n, const ScoreConstants& k,
               double floor, float* out) {
    typedef scorebody::Score<scorebody::ScalarOps> Score;
    // A floor outside this range, or a NaN, switches the screen off: below then starts false and
    // every block is scored.
    const bool screen = floor >= kScreenMin && floor <= kScreenMax;
    const double bar = ScreenBar(floor);
    const Score::Constants c(k);
    for (int x0 = 0; x0 < n; x0 += kScreenBlock) {
        const int m = n - x0 < kScreenBlock ? n - x0 : kScreenBlock;
        bool below = screen;
        for (int i = 0; i < m && below; ++i) {
            const double s = zncc ? sum[x0 + i] : 0.0;
            double p, v;
            Score::Terms<1>(zncc, dot + x0 + i, &s, squares + x0 + i, c, &p, &v);
            // Comparing squares avoids a root, but squaring loses the sign, so p <= 0 has to be
            // tested first: p = -3 would otherwise pass as 9. A NaN fails both tests and leads to
            // scoring.
            below = p <= 0.0 || p * p < bar * v;
        }
        if (below)
            for (int i = 0; i < m; ++i) out[x0 + i] = -HUGE_VALF;
        else
            ScoreRow(zncc, dot + x0, sum + x0, squares + x0, m, k, out + x0);
    }
}

// Forms the same window sums as WindowScores, but one block at a time in small stack arrays.
// Starting blocks at multiples of kScreenBlock gives ScreenRow exactly one block per call, with
// the same grouping as a call over the whole row.
void WindowScoresScreened(bool zncc, int bias, const std::int64_t* dot, const std::uint32_t* sums,
                          const std::uint32_t* squares, int tw, int n, const ScoreConstants& k, double floor,
                          float* out) {
    for (int x0 = 0; x0 < n; x0 += kScreenBlock) {
        const int m = n - x0 < kScreenBlock ? n - x0 : kScreenBlock;
        double d[kScreenBlock], sd[kScreenBlock], qd[kScreenBlock];
        for (int i = 0; i < m; ++i) {
            std::uint32_t q = 0, s = 0;
            for (int c = 0; c < tw; ++c) {
                q += squares[x0 + i + c];
                if (zncc || bias != 0) s += sums[x0 + i + c];
            }
            d[i] = static_cast<double>(dot[x0 + i] + std::int64_t(bias) * s);
            sd[i] = s;
            qd[i] = q;
        }
        ScreenRow(zncc, d, sd, qd, m, k, floor, out + x0);
    }
}

// True means the position is judged below floor; false means only that it is undecided and still
// has to be scored.
bool PreScreenBelow(bool zncc, int bias, std::int64_t dot, std::uint32_t s, std::uint32_t q, const ScoreConstants& k,
                    double floor) {
    const prescreen::Constants c = prescreen::MakeConstants(zncc, bias, k, floor);
    // A dot outside 32 bits is left undecided; the sums are read as signed
    // 32-bit integers, as the SIMD bodies read them.
    if (!c.usable || dot < INT32_MIN || dot > INT32_MAX) return false;
    typedef prescreen::Lanes<prescreen::ScalarOps> Lanes;
    // A float holds integers exactly only up to 2^24, so larger inputs are rounded here: 16777217
    // becomes 16777216.
    const float d = static_cast<float>(static_cast<std::int32_t>(dot));
    const float sf = static_cast<float>(static_cast<std::int32_t>(s)),
                qf = static_cast<float>(static_cast<std::int32_t>(q));
    if (zncc) return bias != 0 ? Lanes::Below<true, true>(d, sf, qf, c) : Lanes::Below<true, false>(d, sf, qf, c);
    return bias != 0 ? Lanes::Below<false, true>(d, sf, qf, c) : Lanes::Below<false, false>(d, sf, qf, c);
}

// Returns n when nothing reaches the bar, so callers must check the result before using it as an
// index. A NaN never matches.
int FirstAtLeast(const float* row, int n, float bar) {
    for (int i = 0; i < n; ++i)
        if (row[i] >= bar) return i;
    return n;
}

// Reads 2 * n bytes from each row. Adding 2 before the shift rounds halves up: 0, 0, 1, 1 gives (2
// + 2) >> 2 = 1.
void Means2x2(const std::uint8_t* a, const std::uint8_t* b, int n, std::uint16_t* out) {
    for (int x = 0; x < n; ++x)
        out[x] = static_cast<std::uint16_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
}

void BlockMeansRows(const std::uint8_t* src, std::ptrdiff_t stride, int n, int log2Factor, std::uint16_t* out) {
    const int f = 1 << log2Factor, shift = 2 * log2Factor;
    // Half the block's sample count, for rounding. Shifting up and then down keeps factor 1 valid:
    // with log2Factor 0 it gives 0, where a shift by shift - 1 would be negative.
    const unsigned half = (1u << shift) >> 1;
    for (int x = 0; x < n; ++x) {
        unsigned block = 0;
        for (int j = 0; j < f; ++j)
            for (int i = 0; i < f; ++i) block += src[j * stride + static_cast<std::ptrdiff_t>(x) * f + i];
        out[x] = static_cast<std::uint16_t>((block + half) >> shift);
    }
}

// Accumulates rows into column sums that the caller zeroes first. A 16-bit sum holds 257 rows of
// 255 (65535) and wraps beyond that.
void AddBytes(const std::uint8_t* row, int n, std::uint16_t* sums) {
    for (int i = 0; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

// Finishes what AddBytes began: after f = 2^log2Factor rows have been added to zeroed sums, it
// gives the same means as BlockMeansRows, provided no column sum wrapped.
void BlockMeans(const std::uint16_t* sums, int n, int log2Factor, std::uint16_t* out) {
    const int f = 1 << log2Factor, shift = 2 * log2Factor;
    const unsigned half = (1u << shift) >> 1;
    for (int x = 0; x < n; ++x) {
        unsigned block = 0;
        for (int i = 0; i < f; ++i) block += sums[static_cast<std::ptrdiff_t>(x) * f + i];
        out[x] = static_cast<std::uint16_t>((block + half) >> shift);
    }
}

void CorrelateTile(const std::uint16_t* templ, int tw, int th, int tstride, const std::uint16_t* image, int imageStride,
                   int outW, int outH, std::int64_t* out, int outStride) {
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x) {
            std::int64_t total = 0;
            for (int j = 0; j < th; ++j) {
                const std::uint16_t* t = templ + static_cast<std::ptrdiff_t>(j) * tstride;
                const std::uint16_t* w = image + static_cast<std::ptrdiff_t>(y + j) * imageStride + x;
                // Widening one factor first matters: 65535 * 65535 would overflow the int that
                // 16-bit samples promote to.
                for (int i = 0; i < tw; ++i) total += std::int64_t(t[i]) * w[i];
            }
            out[static_cast<std::ptrdiff_t>(y) * outStride + x] = total;
        }
}

}  // namespace scalar

// ---------------------------------------------------------------- 16-bit runs (kernels/ccu16.h)

namespace scalar {

// Lane k takes samples 2k and 2k+1 of every block of eight, multiplied as
// signed 16-bit values and paired in 32 bits (the one pair that cannot be
// held, 2 * (-32768)^2, wraps to -2^31 as the block step does).
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    int i = 0;
    // Written as n - 8 so that i + 8 cannot overflow near the top of int; a run shorter than eight
    // goes straight to the tail.
    for (; i <= n - 8; i += 8)
        for (int k = 0; k < 4; ++k) {
            // The pair is formed in 64 bits because two products of 2^30 reach 2^31, one more than
            // a signed 32-bit value holds; the cast below then reduces it modulo 2^32.
            const std::int64_t pair = std::int64_t(std::int16_t(a[i + 2 * k])) * std::int16_t(b[i + 2 * k]) +
                                      std::int64_t(std::int16_t(a[i + 2 * k + 1])) * std::int16_t(b[i + 2 * k + 1]);
            lanes[k] += static_cast<std::uint32_t>(pair);
        }
    const std::int64_t total = std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
    return total + detail::Tail16u(a, b, i, n);
}

std::int64_t SquareSum16u(const std::uint16_t* a, int n) { return Dot16u(a, a, n); }

}  // namespace scalar

// ---------------------------------------------------------------- run sums (kernels/pixelsum.h)

namespace scalar {

// Lane k of a 16-byte block takes bytes 2k, 2k+1, 8+2k and 9+2k (the low and
// the high half zero-extended, added position by position, then paired). A
// lane gains at most 4 * 255 = 1020 per block and is read as a signed 32-bit
// value, so the total is exact up to 2147483647 / 1020 = 2105376 blocks.
std::int64_t Sum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::uint32_t lane[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i <= n - 16; i += 16)
        for (int k = 0; k < 4; ++k)
            lane[k] += std::uint32_t(a[i + 2 * k]) + a[i + 2 * k + 1] + a[i + 8 + 2 * k] + a[i + 9 + 2 * k];
    std::int64_t total = 0;
    for (int k = 0; k < 4; ++k) total += static_cast<std::int32_t>(lane[k]);
    std::int32_t tail = 0;
    // At most 15 samples remain, no more than 3825 in total.
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

// The block step multiplies each sample by one as a signed 16-bit value, so
// samples above 32767 count negative there (and at face value in the tail).
// Lane k takes samples 2k and 2k+1 of every block of eight.
std::int64_t Sum16u(const std::uint16_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::uint32_t lane[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i <= n - 8; i += 8)
        for (int k = 0; k < 4; ++k)
            lane[k] +=
                static_cast<std::uint32_t>(std::int32_t(std::int16_t(a[i + 2 * k])) + std::int16_t(a[i + 2 * k + 1]));
    std::int64_t total = 0;
    for (int k = 0; k < 4; ++k) total += lane[k];
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i];
    return total + tail;
}

// Adds straight into 64 bits, so the block limit of Sum8u does not apply.
std::int64_t ByteSum(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i];
    return total;
}

std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    return total;
}

}  // namespace scalar

// ---------------------------------------------------------------- 8-bit runs (kernels/ccu8.h)

std::int64_t DotFour8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    int i = 0;
    for (; i <= n - 4; i += 4)
        total += std::int32_t(a[i] * b[i] + a[i + 1] * b[i + 1] + a[i + 2] * b[i + 2] + a[i + 3] * b[i + 3]);
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return total + tail;
}

namespace scalar {

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] * a[i];
    return total;
}

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

// Adds to whatever the lanes hold, so the caller zeroes them first and may carry them over several
// calls. There is no null check; zero blocks leave the lanes as they are.
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    for (int blk = 0; blk < blocks; ++blk, a += 16, b += 16)
        for (int k = 0; k < 4; ++k)
            lanes[k] += std::uint32_t(a[2 * k] * b[2 * k] + a[2 * k + 1] * b[2 * k + 1] + a[8 + 2 * k] * b[8 + 2 * k] +
                                      a[9 + 2 * k] * b[9 + 2 * k]);
}

// Exact up to n = 264207: 16512 blocks add at most 16512 * 260100 = 4294771200 to a lane, which
// still fits, and 15 tail samples bring 264192 to 264207. One more full block of 255s would wrap.
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    std::int32_t tail = 0;
    for (int i = blocks * 16; i < n; ++i) tail += a[i] * b[i];
    return LaneTotal(lanes) + tail;
}

}  // namespace scalar

}  // namespace kernels
}  // namespace velto
