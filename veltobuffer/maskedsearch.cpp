// The masked search without turns.
//
// The part at each level is the template's block means over the blocks that
// lie wholly inside the part (the mask's nonzero pixels), zero elsewhere, so
// that no background enters a score at any level. A placement's score over
// the part needs three sums: the dot product of the image with the part
// (the blocked correlation kernel, the part's zeros leaving the rest out),
// and the image's sum and sum of squares over the part's pixels. The latter
// two are sums over the part's row runs: from row prefix sums P of the image,
// a run [a, b) of part row r adds P[y + r][x + b] - P[y + r][x + a] for the
// placement (x, y), and over a row of placements that is one subtraction of
// two shifted rows, a loop the compiler vectorises.
#include "maskedsearch.h"

#include "findmatches.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"
#include "matchbuffers.h"
#include "matchimpl.h"
#include "matchrules.h"
#include "modelengine.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace velto {
namespace detail {

namespace masked {

void PrefixRowScalar(const std::uint16_t* row, int n, std::uint32_t* out) {
    std::uint32_t sum = 0, squares = 0;
    for (int x = 0; x < n; ++x) {
        out[2 * x] = sum;
        out[2 * x + 1] = squares;
        sum += row[x];
        squares += static_cast<std::uint32_t>(row[x]) * row[x];
    }
    out[2 * n] = sum;
    out[2 * n + 1] = squares;
}

void RunSumsScalar(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                   std::uint32_t* acc) {
    const int n = 2 * ((nx + 7) / 8 * 8);
    std::fill(acc, acc + n, 0u);
    for (int k = 0; k < count; ++k) {
        const std::uint32_t* row = prefix + static_cast<std::size_t>(runs[k].r) * stride;
        const std::uint32_t* lo = row + 2 * runs[k].a;
        const std::uint32_t* hi = row + 2 * runs[k].b;
        for (int i = 0; i < n; ++i) acc[i] += hi[i] - lo[i];
    }
}

void CoarseScoresScalar(const std::uint32_t* acc, const std::int64_t* dots, int nx, std::int64_t n, std::int64_t sum,
                        float rootT, float* out) {
    for (int x = 0; x < nx; ++x) {
        const std::int64_t s = acc[2 * x], q = acc[2 * x + 1];
        const std::int64_t a = n * q - s * s;
        const double num = a > 0 ? static_cast<double>(n * dots[x] - s * sum) : 0.0;
        const double bracket = a > 0 ? static_cast<double>(a) : 1.0;
        const float o = static_cast<float>(num) / (std::sqrt(static_cast<float>(bracket)) * rootT);
        out[x] = o > 1.0f ? 1.0f : o < -1.0f ? -1.0f : o;
    }
}

void BlockMeans8Scalar(const std::uint8_t* src, std::ptrdiff_t stride, int n, std::uint16_t* out) {
    for (int x = 0; x < n; ++x) {
        unsigned block = 0;
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i) block += src[j * stride + 8 * x + i];
        out[x] = static_cast<std::uint16_t>((block + 32) >> 6);
    }
}

bool Avx2Rows() { return velto::kernels::Kernels().path == velto::kernels::Path::kAvx2; }

#if defined(__SSE2__)

void PrefixRowSse2(const std::uint16_t* row, int n, std::uint32_t* out) {
    out[0] = out[1] = 0;
    __m128i carrySum = _mm_setzero_si128(), carrySquares = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        // Four samples as 32-bit lanes; their squares by the multiply-add
        // of (sample, 0) pairs.
        const __m128i v = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)), zero);
        __m128i s = v, q = _mm_madd_epi16(v, v);
        // Inclusive scans within the lanes, then the carries of the row so far.
        s = _mm_add_epi32(s, _mm_slli_si128(s, 4));
        s = _mm_add_epi32(s, _mm_slli_si128(s, 8));
        q = _mm_add_epi32(q, _mm_slli_si128(q, 4));
        q = _mm_add_epi32(q, _mm_slli_si128(q, 8));
        s = _mm_add_epi32(s, carrySum);
        q = _mm_add_epi32(q, carrySquares);
        // The sums through sample x + j are the prefixes of x + j + 1.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (x + 1)), _mm_unpacklo_epi32(s, q));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (x + 3)), _mm_unpackhi_epi32(s, q));
        carrySum = _mm_shuffle_epi32(s, 0xFF);
        carrySquares = _mm_shuffle_epi32(q, 0xFF);
    }
    std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carrySum));
    std::uint32_t squares = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carrySquares));
    for (; x < n; ++x) {
        sum += row[x];
        squares += static_cast<std::uint32_t>(row[x]) * row[x];
        out[2 * (x + 1)] = sum;
        out[2 * (x + 1) + 1] = squares;
    }
}

void RunSumsSse2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc) {
    // Eight placements (sixteen sums) at a time, in registers across the runs.
    const int n = 2 * ((nx + 7) / 8 * 8);
    for (int i = 0; i < n; i += 16) {
        __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < count; ++k) {
            const std::uint32_t* row = prefix + static_cast<std::size_t>(runs[k].r) * stride + i;
            const __m128i* lo = reinterpret_cast<const __m128i*>(row + 2 * runs[k].a);
            const __m128i* hi = reinterpret_cast<const __m128i*>(row + 2 * runs[k].b);
            a0 = _mm_add_epi32(a0, _mm_sub_epi32(_mm_loadu_si128(hi), _mm_loadu_si128(lo)));
            a1 = _mm_add_epi32(a1, _mm_sub_epi32(_mm_loadu_si128(hi + 1), _mm_loadu_si128(lo + 1)));
            a2 = _mm_add_epi32(a2, _mm_sub_epi32(_mm_loadu_si128(hi + 2), _mm_loadu_si128(lo + 2)));
            a3 = _mm_add_epi32(a3, _mm_sub_epi32(_mm_loadu_si128(hi + 3), _mm_loadu_si128(lo + 3)));
        }
        __m128i* out = reinterpret_cast<__m128i*>(acc + i);
        _mm_storeu_si128(out, a0);
        _mm_storeu_si128(out + 1, a1);
        _mm_storeu_si128(out + 2, a2);
        _mm_storeu_si128(out + 3, a3);
    }
}

#else

void PrefixRowSse2(const std::uint16_t* row, int n, std::uint32_t* out) { PrefixRowScalar(row, n, out); }
void RunSumsSse2(const MaskRun* runs, int count, const std::uint32_t* prefix, std::size_t stride, int nx,
                 std::uint32_t* acc) {
    RunSumsScalar(runs, count, prefix, stride, nx, acc);
}

#endif

}  // namespace masked

namespace {

// Placements scored on each side of a candidate's position at the next finer
// level, and how often a window may move after a best on its edge.
constexpr int kWindowRadius = 2;
// At full resolution, where the level above has placed a candidate within a
// pixel or so, a window of one placement each way (it moves when its best is
// on its edge).
constexpr int kFullRadius = 1;
constexpr int kMaxMoves = 8;
// The smallest side of the part's reduced box a coarse level may leave, and
// the fewest whole blocks of the part it must keep at each phase (fewer
// give too little to rank the coarse peaks by). Where the level below is
// cheap (at most kCheapCoarse products in its coarse pass) the automatic
// level also keeps kRobustPart blocks and kMinCoarseDetail of the part's
// contrast at each phase.
constexpr int kMinCoarseSide = 4;
constexpr std::int64_t kMinCoarsePart = 24;
constexpr std::int64_t kRobustPart = 48;
constexpr double kMinCoarseDetail = 0.5;
constexpr long long kCheapCoarse = 1LL << 22;
// Coarse peaks followed: twice the matches asked for plus this many.
constexpr int kExtraCandidates = 14;
// How far below dMinScore a candidate may score at a coarse level, and how
// far below the score it would have to beat to be reported, and still be
// followed (block means blur a part).
constexpr double kCoarseScoreMargin = 0.15;
constexpr double kReportMargin = 0.3;
constexpr double kMinNccScale = 0.05;
// The fewest inner pixels the sub-pixel fit uses; with fewer it takes the
// whole part. The fit's rounds.
constexpr std::int64_t kMinFitPart = 8;
constexpr int kFitRounds = 2;
// The shifted copies the fit scores: shifts in steps of 1 / kShiftSteps
// pixel, stored with the model for templates of at most kMaxStoredShifts
// pixels.
constexpr int kShiftSteps = 4;
constexpr long long kMaxStoredShifts = 1 << 18;
// Placement rows scored in one strip: bounds the scratch for a large search.
constexpr int kStripRows = 64;
// Placements around a small window that its plane also holds (the window's
// moves and the fits about its best), plus a few columns on the right for a
// shifted copy one pixel wider.
constexpr int kPlaneMargin = 3;
// Levels 0 ... 4.
constexpr int kLevels = 5;
// The largest part whose window sums of squares stay below 2^32:
// 66051 * 255^2 < 2^32.
constexpr std::int64_t kNarrowPart = 66051;
// The largest coarse plane (elements) both phases share.
constexpr long long kSharedPlane = 1 << 20;

// The part at one level, f = 2^level, its blocks starting `phase` pixels
// into the template: element (X, Y) of a placement at (x, y) of the level
// covers template pixels from (phase + X * f, phase + Y * f).
struct Part {
    int f = 1, phase = 0;
    int tw = 0, th = 0, tstride = 0;
    std::vector<std::uint16_t> values;  // tstride x th, zero outside the part
    std::vector<MaskRun> runs;
    std::int64_t n = 0, sum = 0, squares = 0;
    int mx0 = 0, my0 = 0, mx1 = -1, my1 = -1;  // the part's bounding box, inclusive
};

// Placements (box corners in level elements) whose part lies inside lw x lh.
struct Range {
    int x0, x1, y0, y1;  // inclusive
    bool Empty() const { return x1 < x0 || y1 < y0; }
};
Range ValidRange(const Part& p, int lw, int lh) { return Range{-p.mx0, lw - 1 - p.mx1, -p.my0, lh - 1 - p.my1}; }

// Empties the part's runs, sums and bounding box, before its rows are added.
void ClearPartRows(Part& p) {
    p.runs.clear();
    p.n = p.sum = p.squares = 0;
    p.mx0 = p.tw;
    p.my0 = p.th;
    p.mx1 = p.my1 = -1;
}

// Adds row y of the part, whose values are in place: the elements x of
// 0 ... tw - 1 where inside(x) holds count in the sums and form the row's
// runs, which widen the bounding box.
template <typename Inside>
void AddPartRow(Part& p, int y, Inside inside) {
    const std::uint16_t* row = p.values.data() + static_cast<std::size_t>(y) * p.tstride;
    int runStart = -1;
    for (int x = 0; x <= p.tw; ++x) {
        if (x < p.tw && inside(x)) {
            const std::int64_t v = row[x];
            p.sum += v;
            p.squares += v * v;
            ++p.n;
            if (runStart < 0) runStart = x;
        } else if (runStart >= 0) {
            p.runs.push_back(MaskRun{y, runStart, x});
            p.mx0 = std::min(p.mx0, runStart);
            p.mx1 = std::max(p.mx1, x - 1);
            p.my0 = std::min(p.my0, y);
            p.my1 = std::max(p.my1, y);
            runStart = -1;
        }
    }
}

void MakePart(const ModelData& m, const unsigned char* mp, int level, int phase, Part& p) {
    const int w = m.Width(), h = m.Height();
    const int f = 1 << level;
    p.f = f;
    p.phase = phase;
    p.tw = std::max(0, (w - phase) / f);
    p.th = std::max(0, (h - phase) / f);
    p.tstride = velto::kernels::TemplateStride(std::max(1, p.tw));
    p.values.assign(static_cast<std::size_t>(p.tstride) * std::max(1, p.th), 0);
    ClearPartRows(p);
    const unsigned char* tp = m.TemplatePixels();
    const int stride = CVeltoBuffer::ChangeDataWidth(w);
    // Per block of a block row: the sum of its pixels and how many of them
    // are part pixels.
    std::vector<int> sums(static_cast<std::size_t>(p.tw) + 1), parts(static_cast<std::size_t>(p.tw) + 1);
    for (int by = 0; by < p.th; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(parts.begin(), parts.end(), 0);
        for (int yy = 0; yy < f; ++yy) {
            const int y = phase + by * f + yy;
            const unsigned char* mrow = mp + static_cast<std::size_t>(y) * w + phase;
            const unsigned char* trow = tp + static_cast<std::size_t>(y) * stride + phase;
            for (int bx = 0; bx < p.tw; ++bx)
                for (int xx = 0; xx < f; ++xx) {
                    sums[bx] += trow[bx * f + xx];
                    parts[bx] += mrow[bx * f + xx];
                }
        }
        std::uint16_t* row = p.values.data() + static_cast<std::size_t>(by) * p.tstride;
        for (int bx = 0; bx < p.tw; ++bx)
            if (parts[bx] == f * f)
                // Rounded half up, as the image's block means are.
                row[bx] = static_cast<std::uint16_t>((sums[bx] + f * f / 2) >> (2 * level));
        AddPartRow(p, by, [&](int bx) { return parts[bx] == f * f; });
    }
}

// The template's inner pixels moved right and down by (sx, sy), each 0 ...
// below 1, bilinear and rounded: box pixel (X, Y) shows template point
// (X - sx, Y - sy), a part pixel where every template pixel it reads is an
// inner pixel. A placement of the box at (x, y) puts the template's corner
// at (x + sx, y + sy).
void MakeShifted(const ModelData& m, double sx, double sy, Part& p, std::vector<unsigned char>& in) {
    const int w = m.Width(), h = m.Height();
    const int kx = sx > 0.0 ? 1 : 0, ky = sy > 0.0 ? 1 : 0;
    p.f = 1;
    p.phase = 0;
    p.tw = w + kx;
    p.th = h + ky;
    p.tstride = velto::kernels::TemplateStride(p.tw);
    p.values.assign(static_cast<std::size_t>(p.tstride) * p.th, 0);
    ClearPartRows(p);
    const unsigned char* tp = m.TemplatePixels();
    const unsigned char* ip = m.InnerPixels();
    const int stride = CVeltoBuffer::ChangeDataWidth(w);
    // Box column X reads template columns X - kx (weight sx) and X (weight
    // 1 - sx); with sx 0 both are X, weighted 0 and 1, which is exact. Rows
    // likewise.
    const double gx = 1.0 - sx, gy = 1.0 - sy;
    in.assign(static_cast<std::size_t>(p.tw) + 1, 0);
    for (int Y = ky; Y < h; ++Y) {
        const unsigned char* t0 = tp + static_cast<std::size_t>(Y - ky) * stride;
        const unsigned char* t1 = tp + static_cast<std::size_t>(Y) * stride;
        const unsigned char* m0 = ip + static_cast<std::size_t>(Y - ky) * w;
        const unsigned char* m1 = ip + static_cast<std::size_t>(Y) * w;
        std::uint16_t* row = p.values.data() + static_cast<std::size_t>(Y) * p.tstride;
        for (int X = kx; X < w; ++X) {
            const int ix = X - kx;
            in[X] = m0[ix] & m0[X] & m1[ix] & m1[X];
            const double value = (t0[ix] * sx + t0[X] * gx) * sy + (t1[ix] * sx + t1[X] * gx) * gy;
            row[X] = in[X] ? static_cast<std::uint16_t>(std::min(255, static_cast<int>(value + 0.5))) : 0;
        }
        AddPartRow(p, Y, [&](int X) { return in[X] != 0; });
    }
}

}  // namespace

// The part at every level: at the blocks' phase 0, and shifted by half a
// block (level 0: unused); and the part's inner pixels at full resolution.
struct MaskedParts {
    Part level[kLevels], shifted[kLevels];
    Part inner;
    // The inner pixels shifted by (qx, qy) / kShiftSteps pixels (MakeShifted)
    // at index qy * kShiftSteps + qx (index 0 unused); empty for a template
    // of more than kMaxStoredShifts pixels, whose shifts are made when needed.
    std::vector<Part> shiftedInner;
};

namespace {

void MakeParts(const ModelData& m, MaskedParts& parts) {
    for (int l = 0; l < kLevels; ++l) {
        MakePart(m, m.PartPixels(), l, 0, parts.level[l]);
        if (l > 0) MakePart(m, m.PartPixels(), l, (1 << l) / 2, parts.shifted[l]);
    }
    MakePart(m, m.InnerPixels(), 0, 0, parts.inner);
    parts.shiftedInner.clear();
    if (static_cast<long long>(m.Width()) * m.Height() <= kMaxStoredShifts) {
        parts.shiftedInner.resize(static_cast<std::size_t>(kShiftSteps) * kShiftSteps);
        std::vector<unsigned char> in;
        for (int qy = 0; qy < kShiftSteps; ++qy)
            for (int qx = 0; qx < kShiftSteps; ++qx)
                if (qx > 0 || qy > 0)
                    MakeShifted(m, static_cast<double>(qx) / kShiftSteps, static_cast<double>(qy) / kShiftSteps,
                                parts.shiftedInner[static_cast<std::size_t>(qy) * kShiftSteps + qx], in);
    }
}

// Level elements [x0, x0 + w) x [y0, y0 + h) of the search rectangle reduced
// by f (pixels at f = 1), zero outside it, with per-row prefix sums of the
// samples and of their squares, interleaved (element 2x the sum of the
// row's samples before column x, 2x + 1 that of their squares): modulo 2^32
// (a difference of two is then the exact sum of a run whose sum is below
// 2^32), or with `wide` in 64 bits.
struct Plane {
    int level = -1;
    int ox = 0, oy = 0, w = 0, h = 0;
    bool wide = false;
    std::vector<std::uint16_t> data;
    std::vector<std::uint32_t> narrow;  // 2 (w + 1) per row
    std::vector<std::uint64_t> full;    // 2 (w + 1) per row, with wide
    std::vector<std::uint16_t> sums;    // column sums of one row of blocks
};

void PrefixSums(const Plane& p, std::vector<std::uint32_t>& v) {
    const std::size_t stride = 2 * (static_cast<std::size_t>(p.w) + 1);
    v.resize(stride * p.h);
    const auto row = masked::Avx2Rows() ? masked::PrefixRowAvx2 : masked::PrefixRowSse2;
    for (int y = 0; y < p.h; ++y) row(p.data.data() + static_cast<std::size_t>(y) * p.w, p.w, v.data() + y * stride);
}

template <class U>
void PrefixSums(const Plane& p, std::vector<U>& v) {
    const std::size_t stride = 2 * (static_cast<std::size_t>(p.w) + 1);
    v.resize(stride * p.h);
    for (int y = 0; y < p.h; ++y) {
        const std::uint16_t* row = p.data.data() + static_cast<std::size_t>(y) * p.w;
        U* a = v.data() + static_cast<std::size_t>(y) * stride;
        U sa = 0, sb = 0;
        for (int x = 0; x < p.w; ++x) {
            a[2 * x] = sa;
            a[2 * x + 1] = sb;
            sa += row[x];
            sb += static_cast<U>(row[x]) * row[x];
        }
        a[2 * p.w] = sa;
        a[2 * p.w + 1] = sb;
    }
}

int BuildPlane(const CVeltoBuffer& image, const CRect& rect, int level, int x0, int y0, int w, int h, bool wide,
               Plane& p) {
    const int f = 1 << level;
    // Unusable until complete.
    p.level = -1;
    p.ox = x0;
    p.oy = y0;
    p.w = w;
    p.h = h;
    p.wide = wide;
    p.data.assign(static_cast<std::size_t>(w) * h, 0);
    const int lw = rect.Width() / f, lh = rect.Height() / f;
    const int ix0 = std::max(x0, 0), iy0 = std::max(y0, 0);
    const int ix1 = std::min(x0 + w, lw), iy1 = std::min(y0 + h, lh);
    if (ix0 < ix1 && iy0 < iy1) {
        if (f == 1) {
            for (int y = iy0; y < iy1; ++y) {
                const unsigned char* src = image.GetDataAddress(rect.left + ix0, rect.top + y);
                std::uint16_t* dst = p.data.data() + static_cast<std::size_t>(y - y0) * w + (ix0 - x0);
                for (int x = 0; x < ix1 - ix0; ++x) dst[x] = src[x];
            }
        } else {
            // Block means of the region, which starts on the block grid (its
            // blocks are those of the whole reduced rectangle), rounded half
            // up: the reduction's kernels, on this thread, into the plane.
            const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
            const int cols = ix1 - ix0, n = cols * f;
            p.sums.resize(static_cast<std::size_t>(n));
            if (level == 3 && masked::Avx2Rows()) {
                // Blocks of 8 x 8 in one pass over their rows.
                const std::ptrdiff_t rowStep = image.GetDataWidth();
                for (int y = iy0; y < iy1; ++y)
                    masked::BlockMeans8Avx2(image.GetDataAddress(rect.left + ix0 * f, rect.top + y * f), rowStep, cols,
                                            p.data.data() + static_cast<std::size_t>(y - y0) * w + (ix0 - x0));
            } else {
                for (int y = iy0; y < iy1; ++y) {
                    std::fill(p.sums.begin(), p.sums.end(), static_cast<std::uint16_t>(0));
                    for (int j = 0; j < f; ++j)
                        kernels.addBytes(image.GetDataAddress(rect.left + ix0 * f, rect.top + y * f + j), n,
                                         p.sums.data());
                    kernels.blockMeans(p.sums.data(), cols, level,
                                       p.data.data() + static_cast<std::size_t>(y - y0) * w + (ix0 - x0));
                }
            }
        }
    }
    if (wide)
        PrefixSums(p, p.full);
    else
        PrefixSums(p, p.narrow);
    p.level = level;
    return 1;
}

// The image's sums and sums of squares over the part for nx placements in a
// row: prefix the interleaved prefix sums of the placements' first part row
// (rows `stride` elements apart, element 0 the first placement's), readable
// for every column those placements need (nx rounded up to kSumBlock); acc
// scratch of twice as many elements. Each run adds the difference of two
// shifted prefix rows over the row of placements, one loop over sums and
// squares together that the compiler vectorises. With U = uint32_t exact
// for parts whose sums of squares stay below 2^32 (the modular differences
// are then the true run sums).
constexpr int kSumBlock = 8;
void WindowSums(const std::vector<MaskRun>& runs, const std::uint32_t* prefix, std::size_t stride, int nx,
                std::uint32_t* acc, std::int64_t* sums, std::int64_t* squares, bool avx2) {
    (avx2 ? masked::RunSumsAvx2 : masked::RunSumsSse2)(runs.data(), static_cast<int>(runs.size()), prefix, stride, nx,
                                                       acc);
    if (sums == nullptr) return;
    for (int x = 0; x < nx; ++x) {
        sums[x] = static_cast<std::int64_t>(acc[2 * x]);
        squares[x] = static_cast<std::int64_t>(acc[2 * x + 1]);
    }
}

template <class U>
void WindowSums(const std::vector<MaskRun>& runs, const U* prefix, std::size_t stride, int nx, U* acc,
                std::int64_t* sums, std::int64_t* squares, bool) {
    const int n = 2 * ((nx + kSumBlock - 1) / kSumBlock * kSumBlock);
    std::fill(acc, acc + n, U(0));
    for (const MaskRun& run : runs) {
        const U* row = prefix + static_cast<std::size_t>(run.r) * stride;
        const U* lo = row + 2 * run.a;
        const U* hi = row + 2 * run.b;
        for (int i = 0; i < n; ++i) acc[i] += hi[i] - lo[i];
    }
    for (int x = 0; x < nx; ++x) {
        sums[x] = static_cast<std::int64_t>(acc[2 * x]);
        squares[x] = static_cast<std::int64_t>(acc[2 * x + 1]);
    }
}

// A whole-pixel placement at full resolution (the template's corner,
// relative to the search rectangle), its masked score and its fitted
// sub-pixel position.
struct Place {
    int x, y;
    double score, fx, fy;
};

bool Better(const Place& a, const Place& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

// Whether the part's window sums of squares may reach 2^32 (then the planes
// keep 64-bit prefix sums).
bool NeedsWide(const Part& t) { return t.n > kNarrowPart; }

// Plane columns that scoring nx placements of t in a row reads: the
// correlation kernel's reach, and the window sums' (whole blocks of
// placements, a run ending at most at column tw).
int PlaneWidth(const Part& t, int nx) {
    const int blocks = (nx + kSumBlock - 1) / kSumBlock * kSumBlock;
    return std::max(velto::kernels::ImageReach(nx, t.tstride), blocks + t.tw - 1);
}

class Search {
public:
    Search(const ModelData& m, const CVeltoBuffer& image, const CRect& rect, bool zncc)
        : m_model(m), m_image(image), m_rect(rect), m_zncc(zncc) {}

    // Scores the nx x ny placements of part from (x0, y0) at its level into
    // out (row order). 0 when no memory.
    int Score(const Part& part, int level, int x0, int y0, int nx, int ny, double* out);
    // The same from a plane that holds every sample they read: columns
    // [x0, x0 + PlaneWidth(part, nx)) and rows [y0, y0 + ny + part.th - 1)
    // of the level.
    void ScoreOn(const Plane& plane, const Part& part, int x0, int y0, int nx, int ny, double* out);
    // ScoreOn for a coarse level (the plane's level above 0), the scores in
    // single precision into outF: the values ScoreOn gives there.
    void ScoreCoarseOn(const Plane& plane, const Part& part, int x0, int y0, int nx, int ny, float* outF);
    // BuildPlane for level elements [x0, x0 + w) x [y0, y0 + h). 0 when no memory.
    int Build(int level, int x0, int y0, int w, int h, bool wide, Plane& plane) {
        return BuildPlane(m_image, m_rect, level, x0, y0, w, h, wide, plane);
    }
    // Climbs from (x, y) within r: scores the window around it and moves it
    // while its best lies on an edge that is not the range's. (x, y) gets
    // the best of the last window and score its score; m_window holds that
    // window, from (wx0, wy0), wnx x wny. 0 when no memory.
    int Climb(const Part& part, int level, const Range& r, int& x, int& y, double& score);
    // The full-resolution end: climbs from (x, y) with part. 0 when no memory.
    int ClimbFull(const Part& part, int x, int y, Place& place);
    // The sub-pixel position of a whole-pixel place: parabolas through the
    // scores of inner (the part's inner pixels), shifted to the estimate;
    // the place's whole pixel and score then those nearest the fit. 0 when
    // no memory.
    int Refine(const Part& part, const MaskedParts& parts, Place& place);

    std::vector<double> m_window;
    int m_wx0 = 0, m_wy0 = 0, m_wnx = 0, m_wny = 0;

private:
    const ModelData& m_model;
    CVeltoBuffer m_image;
    CRect m_rect;
    bool m_zncc;
    Plane m_plane;
    Part m_shifted;
    std::vector<unsigned char> m_shiftedIn;
    std::vector<std::int64_t> m_dots, m_sums, m_squares;
    std::vector<double> m_num, m_bracket;
    std::vector<std::uint32_t> m_narrow;
    std::vector<std::uint64_t> m_wide;
};

int Search::Score(const Part& t, int level, int x0, int y0, int nx, int ny, double* out) {
    const int pw = PlaneWidth(t, nx);
    const bool wide = NeedsWide(t);
    const Plane& p = m_plane;
    if (p.level == level && (p.wide || !wide) && x0 >= p.ox && y0 >= p.oy && x0 + pw <= p.ox + p.w &&
        y0 + ny + t.th - 1 <= p.oy + p.h) {
        ScoreOn(p, t, x0, y0, nx, ny, out);
        return 1;
    }
    if (ny <= kStripRows) {
        // A small window; at full resolution the plane with room for the
        // moves and fits that follow about it.
        const int margin = level == 0 ? kPlaneMargin : 0;
        if (!BuildPlane(m_image, m_rect, level, x0 - margin, y0 - margin, pw + 2 * margin + (level == 0 ? 8 : 0),
                        ny + t.th - 1 + 2 * margin + (level == 0 ? 1 : 0), wide, m_plane))
            return 0;
        ScoreOn(m_plane, t, x0, y0, nx, ny, out);
        return 1;
    }
    for (int s0 = 0; s0 < ny; s0 += kStripRows) {
        const int sn = std::min(kStripRows, ny - s0);
        if (!BuildPlane(m_image, m_rect, level, x0, y0 + s0, pw, sn + t.th - 1, wide, m_plane)) return 0;
        ScoreOn(m_plane, t, x0, y0 + s0, nx, sn, out + static_cast<std::size_t>(s0) * nx);
    }
    return 1;
}

void Search::ScoreOn(const Plane& p, const Part& t, int x0, int y0, int nx, int ny, double* out) {
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    const bool fast = m_zncc && t.n <= (1 << 20);
    // The template's own terms once; the same values MaskedScore forms.
    const std::int64_t tb = t.n * t.squares - t.sum * t.sum;
    const double rootT = std::sqrt(static_cast<double>(tb));
    m_sums.resize(static_cast<std::size_t>(nx));
    m_squares.resize(static_cast<std::size_t>(nx));
    if (p.wide)
        m_wide.resize(2 * (static_cast<std::size_t>(nx) + kSumBlock));
    else
        m_narrow.resize(2 * (static_cast<std::size_t>(nx) + kSumBlock));
    m_num.resize(static_cast<std::size_t>(nx));
    m_bracket.resize(static_cast<std::size_t>(nx));
    m_dots.resize(static_cast<std::size_t>(nx) * ny);
    const int cx = x0 - p.ox, cy = y0 - p.oy;
    kernels.correlateTile(t.values.data(), t.tw, t.th, t.tstride,
                          p.data.data() + static_cast<std::size_t>(cy) * p.w + cx, p.w, nx, ny, m_dots.data(), nx);
    const std::size_t stride = 2 * (static_cast<std::size_t>(p.w) + 1);
    const bool avx2 = masked::Avx2Rows();
    for (int y = 0; y < ny; ++y) {
        std::int64_t* sums = m_sums.data();
        std::int64_t* squares = m_squares.data();
        const std::size_t first = static_cast<std::size_t>(cy + y) * stride + 2 * static_cast<std::size_t>(cx);
        if (p.wide)
            WindowSums(t.runs, p.full.data() + first, stride, nx, m_wide.data(), sums, squares, avx2);
        else
            WindowSums(t.runs, p.narrow.data() + first, stride, nx, m_narrow.data(), sums, squares, avx2);
        const std::int64_t* dots = m_dots.data() + static_cast<std::size_t>(y) * nx;
        double* o = out + static_cast<std::size_t>(y) * nx;
        if (!fast) {
            for (int x = 0; x < nx; ++x)
                o[x] = MaskedScore(m_zncc, t.n, t.sum, t.squares, dots[x], sums[x], squares[x]);
            continue;
        }
        // The exact integer terms, then the division in a loop without
        // branches, which the compiler vectorises: at full resolution the
        // same IEEE operations as MaskedScore, so the same bits.
        double* num = m_num.data();
        double* bracket = m_bracket.data();
        if (tb <= 0) {
            std::fill(o, o + nx, 0.0);
            continue;
        }
        // A bracket of 0 (a flat window) gives 0 / 1.
        for (int x = 0; x < nx; ++x) {
            const std::int64_t a = t.n * squares[x] - sums[x] * sums[x];
            num[x] = a > 0 ? static_cast<double>(t.n * dots[x] - sums[x] * t.sum) : 0.0;
            bracket[x] = a > 0 ? static_cast<double>(a) : 1.0;
        }
        if (p.level > 0) {
            // Coarse scores only rank candidates: single precision, twice
            // the lanes.
            const float rootF = static_cast<float>(rootT);
            for (int x = 0; x < nx; ++x)
                o[x] = static_cast<float>(num[x]) / (std::sqrt(static_cast<float>(bracket[x])) * rootF);
        } else {
            for (int x = 0; x < nx; ++x) o[x] = num[x] / (std::sqrt(bracket[x]) * rootT);
        }
        for (int x = 0; x < nx; ++x) {
            if (o[x] > 1.0)
                o[x] = 1.0;
            else if (o[x] < -1.0)
                o[x] = -1.0;
        }
    }
}

void Search::ScoreCoarseOn(const Plane& p, const Part& t, int x0, int y0, int nx, int ny, float* outF) {
    const std::int64_t tb = t.n * t.squares - t.sum * t.sum;
    if (!m_zncc || p.wide || p.level <= 0 || t.n > kNarrowPart || tb <= 0) {
        m_window.resize(static_cast<std::size_t>(nx) * ny);
        ScoreOn(p, t, x0, y0, nx, ny, m_window.data());
        for (std::size_t i = 0; i < m_window.size(); ++i) outF[i] = static_cast<float>(m_window[i]);
        return;
    }
    // The narrow part's exact sums in one kernel per row: the same
    // operations as ScoreOn's single-precision division.
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    const float rootF = static_cast<float>(std::sqrt(static_cast<double>(tb)));
    const bool avx2 = masked::Avx2Rows();
    m_narrow.resize(2 * (static_cast<std::size_t>(nx) + kSumBlock));
    m_dots.resize(static_cast<std::size_t>(nx) * ny);
    const int cx = x0 - p.ox, cy = y0 - p.oy;
    kernels.correlateTile(t.values.data(), t.tw, t.th, t.tstride,
                          p.data.data() + static_cast<std::size_t>(cy) * p.w + cx, p.w, nx, ny, m_dots.data(), nx);
    const std::size_t stride = 2 * (static_cast<std::size_t>(p.w) + 1);
    for (int y = 0; y < ny; ++y) {
        const std::size_t first = static_cast<std::size_t>(cy + y) * stride + 2 * static_cast<std::size_t>(cx);
        WindowSums(t.runs, p.narrow.data() + first, stride, nx, m_narrow.data(), nullptr, nullptr, avx2);
        (avx2 ? masked::CoarseScoresAvx2 : masked::CoarseScoresScalar)(
            m_narrow.data(), m_dots.data() + static_cast<std::size_t>(y) * nx, nx, t.n, t.sum, rootF,
            outF + static_cast<std::size_t>(y) * nx);
    }
}

int Search::Climb(const Part& part, int level, const Range& r, int& x, int& y, double& score) {
    x = std::min(std::max(x, r.x0), r.x1);
    y = std::min(std::max(y, r.y0), r.y1);
    for (int move = 0;; ++move) {
        const int radius = level == 0 ? kFullRadius : kWindowRadius;
        const int x0 = std::max(x - radius, r.x0), x1 = std::min(x + radius, r.x1);
        const int y0 = std::max(y - radius, r.y0), y1 = std::min(y + radius, r.y1);
        const int nx = x1 - x0 + 1, ny = y1 - y0 + 1;
        m_window.resize(static_cast<std::size_t>(nx) * ny);
        if (!Score(part, level, x0, y0, nx, ny, m_window.data())) return 0;
        m_wx0 = x0;
        m_wy0 = y0;
        m_wnx = nx;
        m_wny = ny;
        // The first maximum in row order.
        int bx = 0, by = 0;
        double best = -HUGE_VAL;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                if (m_window[static_cast<std::size_t>(j) * nx + i] > best) {
                    best = m_window[static_cast<std::size_t>(j) * nx + i];
                    bx = i;
                    by = j;
                }
        x = x0 + bx;
        y = y0 + by;
        score = best;
        const bool onEdge =
            (x == x0 && x0 > r.x0) || (x == x1 && x1 < r.x1) || (y == y0 && y0 > r.y0) || (y == y1 && y1 < r.y1);
        if (!onEdge || move + 1 >= kMaxMoves) return 1;
    }
}

int Search::ClimbFull(const Part& part, int x, int y, Place& place) {
    const Range r = ValidRange(part, m_rect.Width(), m_rect.Height());
    double score = 0.0;
    if (!Climb(part, 0, r, x, y, score)) return 0;
    place.x = x;
    place.y = y;
    place.score = score;
    place.fx = x;
    place.fy = y;
    return 1;
}

// The vertex of the parabola through (-1, a), (0, b), (1, c), within half a
// sample; 0 where the three do not bend down.
double Parabola(double a, double b, double c) {
    const double d = a - 2 * b + c;
    if (!(d < 0)) return 0.0;
    return std::max(-0.5, std::min(0.5, 0.5 * (a - c) / d));
}

int Search::Refine(const Part& part, const MaskedParts& parts, Place& place) {
    // The fit leaves out the part's outer pixels: where a part meets its
    // background the image's pixels mix the two by how the part lies on the
    // pixel grid, which tilts the scores beside the peak. A parabola through
    // a peak is biased in proportion to the peak's distance from its middle
    // sample, so each round after the first scores a copy shifted to the
    // current estimate (to the nearest 1 / kShiftSteps pixel) and fits again
    // about it.
    const Part& inner = parts.inner;
    const bool useInner = inner.n >= kMinFitPart;
    const int W = m_rect.Width(), H = m_rect.Height();
    const Range r = ValidRange(part, W, H);
    double u = place.x, v = place.y;
    int moves = 0;
    for (int round = 0; round < kFitRounds; ++round) {
        int bx = static_cast<int>(std::floor(u)), by = static_cast<int>(std::floor(v));
        int qx = static_cast<int>(std::lround((u - bx) * kShiftSteps));
        int qy = static_cast<int>(std::lround((v - by) * kShiftSteps));
        if (qx == kShiftSteps) {
            qx = 0;
            ++bx;
        }
        if (qy == kShiftSteps) {
            qy = 0;
            ++by;
        }
        const double sx = static_cast<double>(qx) / kShiftSteps, sy = static_cast<double>(qy) / kShiftSteps;
        const Part* t = useInner ? &inner : &part;
        if (useInner && (qx > 0 || qy > 0)) {
            if (!parts.shiftedInner.empty()) {
                t = &parts.shiftedInner[static_cast<std::size_t>(qy) * kShiftSteps + qx];
            } else {
                MakeShifted(m_model, sx, sy, m_shifted, m_shiftedIn);
                t = &m_shifted;
            }
            if (t->n < kMinFitPart) break;
        }
        const Range rt = ValidRange(*t, W, H);
        if (bx < rt.x0 || bx > rt.x1 || by < rt.y0 || by > rt.y1) break;
        const int x0 = std::max(bx - 1, rt.x0), x1 = std::min(bx + 1, rt.x1);
        const int y0 = std::max(by - 1, rt.y0), y1 = std::min(by + 1, rt.y1);
        const int nx = x1 - x0 + 1, ny = y1 - y0 + 1;
        double sc[9];
        if (!Score(*t, 0, x0, y0, nx, ny, sc)) return 0;
        auto at = [&](int x, int y) { return sc[(y - y0) * nx + (x - x0)]; };
        int kx = bx, ky = by;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (at(x, y) > at(kx, ky)) {
                    kx = x;
                    ky = y;
                }
        if (kx != bx || ky != by) {
            // A better whole-pixel neighbour: the round again about it, a
            // few times at most.
            u += kx - bx;
            v += ky - by;
            if (++moves <= kMaxMoves) --round;
            continue;
        }
        // The middle placement puts the template's corner at (bx + sx, by + sy).
        u = bx + sx;
        v = by + sy;
        if (x0 < bx && bx < x1) u += Parabola(at(bx - 1, by), at(bx, by), at(bx + 1, by));
        if (y0 < by && by < y1) v += Parabola(at(bx, by - 1), at(bx, by), at(bx, by + 1));
    }
    // The whole pixel nearest the fit, inside the range; the fit within half
    // a pixel of it (whole where it is the range's edge).
    const int x = std::min(std::max(static_cast<int>(std::lround(u)), r.x0), r.x1);
    const int y = std::min(std::max(static_cast<int>(std::lround(v)), r.y0), r.y1);
    place.fx = std::min(std::max(u, x - 0.5), x + 0.5);
    place.fy = std::min(std::max(v, y - 0.5), y + 0.5);
    if (x == r.x0 || x == r.x1)
        place.fx = std::min(std::max(place.fx, static_cast<double>(r.x0)), static_cast<double>(r.x1));
    if (y == r.y0 || y == r.y1)
        place.fy = std::min(std::max(place.fy, static_cast<double>(r.y0)), static_cast<double>(r.y1));
    if (x != place.x || y != place.y) {
        place.x = x;
        place.y = y;
        if (!Score(part, 0, x, y, 1, 1, &place.score)) return 0;
    }
    return 1;
}

// Sorts best first, keeps one of each placement, drops those below minScore
// and those whose w x h rectangle at the fitted position shares more than
// maxOverlap of its area with a better kept one; at most count.
void Select(std::vector<Place>& places, int w, int h, double minScore, double maxOverlap, int count) {
    places.erase(
        std::remove_if(places.begin(), places.end(), [minScore](const Place& p) { return !(p.score >= minScore); }),
        places.end());
    std::sort(places.begin(), places.end(), Better);
    places.erase(std::unique(places.begin(), places.end(),
                             [](const Place& a, const Place& b) { return a.x == b.x && a.y == b.y; }),
                 places.end());
    const double area = static_cast<double>(w) * h;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < places.size() && kept < static_cast<std::size_t>(count); ++i) {
        bool free = true;
        for (std::size_t j = 0; j < kept && free; ++j) {
            const double sx = std::max(0.0, w - std::fabs(places[i].fx - places[j].fx));
            const double sy = std::max(0.0, h - std::fabs(places[i].fy - places[j].fy));
            free = !(sx * sy > maxOverlap * area);
        }
        if (free) places[kept++] = places[i];
    }
    places.resize(kept);
}

// The score of the last of the count matches that would be reported from
// places, or -inf while fewer would be.
double ReportBar(const std::vector<Place>& places, int w, int h, const stVeltoFindParam& param) {
    if (places.size() < static_cast<std::size_t>(param.nMaxMatches)) return -HUGE_VAL;
    std::vector<Place> reported(places);
    Select(reported, w, h, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
    return reported.size() == static_cast<std::size_t>(param.nMaxMatches) ? reported.back().score : -HUGE_VAL;
}

// How much closer to 1 the cross-correlation lies than the coefficient for
// this part (as the matcher's NccScale, over the part's pixels).
double NccScale(const Part& t) {
    const double n = static_cast<double>(t.n);
    const double mean = t.sum / n;
    const double variance = std::max(0.0, t.squares / n - mean * mean);
    const double energy = variance + mean * mean;
    return energy > 0.0 ? std::max(kMinNccScale, variance / energy) : 1.0;
}

// The standard deviation of a part's samples.
double Deviation(const Part& t) {
    if (t.n <= 0) return 0.0;
    const double n = static_cast<double>(t.n), mean = t.sum / n;
    return std::sqrt(std::max(0.0, t.squares / n - mean * mean));
}

// Floor division by 2^level.
int Down(int v, int level) { return v >= 0 ? v >> level : -((-v + (1 << level) - 1) >> level); }

}  // namespace

int PrepareMaskedUnturned(ModelData& model) {
    try {
        // Not make_shared: its type tag is a unique symbol, which would keep
        // the shared library from unloading.
        std::shared_ptr<MaskedParts> parts(new MaskedParts);
        MakeParts(model, *parts);
        model.maskedParts = parts;
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

bool MaskedUnturned(const ModelData& model) {
    return model.HasMask() && model.AngleExtent() <= 0.0 && model.AngleStart() == 0.0;
}

int FindMaskedUnturned(const ModelData& model, const CVeltoBuffer& image, const CRect& rect,
                       std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param) {
    matches.clear();
    if (model.Levels().empty()) return -1;
    if (param.nMaxMatches < 1 || !(param.dMaxOverlap >= 0.0 && param.dMaxOverlap <= 1.0) ||
        std::isnan(param.dMinScore) || param.nLevel < -1 || param.nLevel > 4)
        return -1;
    if (!image.IsValidBuffer() || rect.IsRectEmpty() || !image.Contains(rect)) return -1;
    const int w = model.Width(), h = model.Height();
    const int sw = rect.Width(), sh = rect.Height();
    const bool zncc = velto::detail::IsZncc(param.nMethod);
    try {
        std::shared_ptr<const MaskedParts> prepared = model.maskedParts;
        if (!prepared) {
            std::shared_ptr<MaskedParts> made(new MaskedParts);
            MakeParts(model, *made);
            prepared = made;
        }
        const MaskedParts& parts = *prepared;
        const Part& full = parts.level[0];
        const Range r0 = ValidRange(full, sw, sh);
        // A search rectangle that holds no copy.
        if (r0.Empty()) return -1;
        const int pw = full.mx1 - full.mx0 + 1, ph = full.my1 - full.my0 + 1;

        // The coarse level: the matcher's for the template's size, lowered until
        // the part keeps enough whole blocks at both phases.
        int top = param.nLevel < 0 ? CMatchImpl::AutoLevel(w, h) : param.nLevel;
        if (velto::detail::FullResolutionOnly(pw, sw) || velto::detail::FullResolutionOnly(ph, sh)) top = 0;
        // The automatic level also keeps, at both phases, kRobustPart whole
        // blocks and kMinCoarseDetail of the part's contrast (a fine texture
        // averages away in block means and leaves little to rank the
        // candidates by), where the level below costs at most kCheapCoarse
        // products: a level that falls short is kept only to spare a costly
        // coarse pass.
        const double detail = Deviation(full);
        for (; top > 0; --top) {
            const Part& a = parts.level[top];
            const Part& b = parts.shifted[top];
            const int lw = sw >> top, lh = sh >> top;
            if ((std::min(pw, ph) >> top) < kMinCoarseSide || a.n < kMinCoarsePart || b.n < kMinCoarsePart ||
                ValidRange(a, lw, lh).Empty() || ValidRange(b, lw, lh).Empty())
                continue;
            if (param.nLevel >= 0) break;
            const bool robust = a.n >= kRobustPart && b.n >= kRobustPart &&
                                std::min(Deviation(a), Deviation(b)) >= kMinCoarseDetail * detail;
            if (robust) break;
            const Part& below = parts.level[top - 1];
            const long long cost = 2LL * (sw >> (top - 1)) * (sh >> (top - 1)) * below.tw * below.th;
            if (cost > kCheapCoarse) break;
        }
        const Part& shifted = parts.shifted[top];

        const bool subPixel = param.bSubPixel != 0;
        Search search(model, image, rect, zncc);
        std::vector<Place> places;
        if (top == 0) {
            // Every placement at full resolution; its peaks, fitted on the surface.
            const int nx = r0.x1 - r0.x0 + 1, ny = r0.y1 - r0.y0 + 1;
            std::vector<double> scores(static_cast<std::size_t>(nx) * ny);
            if (!search.Score(full, 0, r0.x0, r0.y0, nx, ny, scores.data())) return -1;
            CResultBufferFloat surface;
            if (!surface.Create(nx, ny)) return -1;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    surface.SetAt(x, y, static_cast<float>(scores[static_cast<std::size_t>(y) * nx + x]));
            std::vector<FindPlace> peaks;
            velto::detail::CollectPeaks(surface, param.dMinScore, peaks);
            for (const FindPlace& p : peaks) {
                Place q;
                if (!search.ClimbFull(full, r0.x0 + p.x, r0.y0 + p.y, q)) return -1;
                places.push_back(q);
            }
        } else {
            const int f = 1 << top;
            const int lw = sw >> top, lh = sh >> top;
            const std::size_t keep = 2 * static_cast<std::size_t>(param.nMaxMatches) + kExtraCandidates;
            const std::size_t extra = param.nMaxMatches > 1 ? 16 * static_cast<std::size_t>(param.nMaxMatches) : 0;
            const double coarseFloor = param.dMinScore - kCoarseScoreMargin;
            // Both phases over every placement: a copy half a block off one
            // grid lies on the other.
            std::vector<FindPlace> coarse;
            std::vector<double> scores;
            CResultBufferFloat surface;
            // One plane for both phases where it is not large.
            const Range ra = ValidRange(parts.level[top], lw, lh), rb = ValidRange(shifted, lw, lh);
            const int px0 = std::min(ra.x0, rb.x0), py0 = std::min(ra.y0, rb.y0);
            const int px1 = std::max(ra.x0 + PlaneWidth(parts.level[top], ra.x1 - ra.x0 + 1),
                                     rb.x0 + PlaneWidth(shifted, rb.x1 - rb.x0 + 1));
            const int py1 = std::max(ra.y1 + parts.level[top].th, rb.y1 + shifted.th);
            Plane plane;
            const bool shared = static_cast<long long>(px1 - px0) * (py1 - py0) <= kSharedPlane;
            if (shared && !search.Build(top, px0, py0, px1 - px0, py1 - py0,
                                        NeedsWide(parts.level[top]) || NeedsWide(shifted), plane))
                return -1;
            for (int phase = 0; phase < 2; ++phase) {
                const Part& t = phase ? shifted : parts.level[top];
                const Range r = phase ? rb : ra;
                const int nx = r.x1 - r.x0 + 1, ny = r.y1 - r.y0 + 1;
                if (!surface.Create(nx, ny)) return -1;
                if (shared) {
                    search.ScoreCoarseOn(plane, t, r.x0, r.y0, nx, ny, surface.GetData());
                } else {
                    scores.resize(static_cast<std::size_t>(nx) * ny);
                    if (!search.Score(t, top, r.x0, r.y0, nx, ny, scores.data())) return -1;
                    for (int y = 0; y < ny; ++y)
                        for (int x = 0; x < nx; ++x)
                            surface.SetAt(x, y, static_cast<float>(scores[static_cast<std::size_t>(y) * nx + x]));
                }
                const std::size_t first = coarse.size();
                velto::detail::CollectTopPeaks(surface, keep + extra, coarse);
                for (std::size_t i = first; i < coarse.size(); ++i) {
                    coarse[i].x = (r.x0 + coarse[i].x) * f - t.phase;
                    coarse[i].y = (r.y0 + coarse[i].y) * f - t.phase;
                }
            }
            std::sort(coarse.begin(), coarse.end(), velto::detail::BetterPlace);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < coarse.size() && kept < keep + extra; ++i) {
                if (kept >= keep && !(static_cast<double>(coarse[i].score) >= coarseFloor)) break;
                bool apart = true;
                for (std::size_t j = 0; j < kept && apart; ++j)
                    apart = std::abs(coarse[i].x - coarse[j].x) >= f || std::abs(coarse[i].y - coarse[j].y) >= f;
                if (apart) coarse[kept++] = coarse[i];
            }
            coarse.resize(kept);

            // Best coarse score first; a candidate is followed only while it
            // may still be reported (as the matcher's FindMatches).
            double bar = -HUGE_VAL;
            const double reportMargin = kReportMargin * (zncc ? 1.0 : NccScale(full));
            for (const FindPlace& c : coarse) {
                const double floor = std::max(coarseFloor, bar - reportMargin);
                if (!(static_cast<double>(c.score) >= floor)) continue;
                int x = c.x, y = c.y;
                bool dropped = false;
                for (int level = top - 1; level >= 1; --level) {
                    if (level == top - 1) {
                        x = Down(x, level);
                        y = Down(y, level);
                    } else {
                        x *= 2;
                        y *= 2;
                    }
                    const Range r = ValidRange(parts.level[level], sw >> level, sh >> level);
                    double score = 0.0;
                    if (r.Empty()) {
                        dropped = true;
                        break;
                    }
                    if (!search.Climb(parts.level[level], level, r, x, y, score)) return -1;
                    if (!(score >= floor)) {
                        dropped = true;
                        break;
                    }
                }
                if (dropped) continue;
                if (top > 1) {
                    x *= 2;
                    y *= 2;
                }
                Place p;
                if (!search.ClimbFull(full, x, y, p)) return -1;
                places.push_back(p);
                bar = ReportBar(places, w, h, param);
            }
        }
        Select(places, w, h, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
        if (subPixel) {
            for (Place& p : places)
                if (!search.Refine(full, parts, p)) return -1;
            // A fit can move a place to the neighbouring whole pixel.
            Select(places, w, h, param.dMinScore, param.dMaxOverlap, param.nMaxMatches);
        }
        matches.reserve(places.size());
        for (const Place& p : places) {
            stVeltoMatchResult m;
            m.dX = subPixel ? p.fx : p.x;
            m.dY = subPixel ? p.fy : p.y;
            m.dScore = p.score;
            m.dAngle = 0.0;
            matches.push_back(m);
        }
    } catch (const std::exception&) {
        matches.clear();
        return -1;
    }
    return static_cast<int>(matches.size());
}

}  // namespace detail
}  // namespace velto
