// The four correlation score passes, their tile engine, and the reciprocal
// square root they use.
//
// A pass scores every placement of a template T (tw x th, n = tw * th
// elements) in an image I (iw x ih). The placements are cut into output
// tiles, which the calling thread and the shared thread pool (parallel.h)
// take one at a time when the pass is large enough to repay sharing it out
// (else the calling thread runs them alone). Per tile:
//   - the dot products of T with every window come either from a blocked
//     kernel (kernels/correlate.h, chosen by the dispatch point) over the
//     tile's image samples widened to 16 bits, or, for templates large
//     enough that it is estimated to be cheaper, from the exact transform
//     correlation (fftcorrelate.h), which gives the same integers;
//   - window sums and sums of squares come from running column sums, O(1)
//     per placement: one row leaves and one enters per row of placements, one
//     column per placement along a row;
//   - scores are written in row order and the tile keeps its own best entry.
// Every integer is exact, and each score is formed by the same expression
// from the same integers whatever the tile, the thread or the kernel body, so
// the surface is the same bit for bit on every path and for every team; the
// tiles' bests are merged in tile order under the peak search's tie rule
// (first maximum in column order), so the peak is the one a scan of the whole
// surface would find.
#include "matchimpl.h"

#include "fftcorrelate.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"
#include "passcost.h"

#include <veltobuffer/veltomath.h>

#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

using velto::passcost::TileGrid;

// The ε terms keep every factor finite for flat templates and windows (zero
// energy or zero variance), so no score is ever a NaN or an infinity.
constexpr double kEpsilon = 1.1920928955078125e-07;  // 2^-23
constexpr double kDelta = 2.220446049250313e-16;     // 2^-52, keeps 1 / n finite

// kMaxRun: the longest template the 16-bit passes take. Their template
// statistics come from the 16-bit kernels, whose four 32-bit lanes wrap
// beyond 264207 elements of value 255; the 8-bit statistics are exact for
// any length.
struct Kernels8 {
    typedef CByteBuff Buffer;
    typedef unsigned char Element;
    static constexpr int kMaxRun = INT_MAX;
    static __int64 TemplateSquares(const Element* a, int n) { return CVeltoMath::Get_CCU8_A(a, n); }
    // The run-sum kernel adds in 32-bit lanes and is exact only up to
    // 33686031 bytes, so longer runs (templates of some 34 million pixels)
    // are summed in pieces.
    static __int64 Sum(const Element* a, int n) {
        const int kPiece = 1 << 24;
        __int64 total = 0;
        for (; n > kPiece; a += kPiece, n -= kPiece) total += CVeltoMath::SumPixels_8u(a, kPiece);
        return total + CVeltoMath::SumPixels_8u(a, n);
    }
};

struct Kernels16 {
    typedef CUShortBuff Buffer;
    typedef unsigned short Element;
    static constexpr int kMaxRun = 264207;
    static __int64 TemplateSquares(const Element* a, int n) { return CVeltoMath::Get_CCU16_A(a, n); }
    static __int64 Sum(const Element* a, int n) { return CVeltoMath::SumPixels_16u(a, n); }
};

template <class K, bool Zncc>
struct PassTraits : K {
    static constexpr bool kZncc = Zncc;
};

// Takes (x, y) with value v if it comes before the best so far under the
// peak search's rule: larger, or equal and earlier in column order; a NaN is
// never taken.
inline void Offer(CTileBest& best, float v, int x, int y) {
    if (std::isnan(v)) return;
    if (!best.found || v > best.value || (v == best.value && (x < best.x || (x == best.x && y < best.y)))) {
        best.found = true;
        best.value = v;
        best.x = x;
        best.y = y;
    }
}

// Offers the row's best entry, which is the first maximum among its entries
// that are not NaN: under the peak search's rule it is the one entry of the
// row that can come before every other, so the tile's best is the same as
// if every entry had been offered.
inline void OfferRow(CTileBest& best, const float* row, int w, int x0, int y) {
    // The largest value first, four columns at a time (a NaN never passes
    // the comparison), then the first entry equal to it.
    const float kNone = -HUGE_VALF;
    float m[4] = {kNone, kNone, kNone, kNone};
    int x = 0;
    for (; x + 4 <= w; x += 4)
        for (int k = 0; k < 4; ++k) m[k] = row[x + k] > m[k] ? row[x + k] : m[k];
    for (; x < w; ++x) m[0] = row[x] > m[0] ? row[x] : m[0];
    const float largest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    for (x = 0; x < w; ++x)
        if (row[x] == largest) {
            Offer(best, row[x], x0 + x, y);
            return;
        }
}

// out[i] = v[i] as a double for 0 <= v[i] < 2^52 (the passes' dot
// products, window sums and sums of squares, whose bound is n * 255^2 with
// n below 2^31): v's bits placed in the mantissa of 2^52, which is then
// taken away, both steps exact, so the value is static_cast<double>(v[i]);
// unlike that cast the loop runs in SIMD registers without AVX-512.
inline void ExactToDouble(const std::int64_t* v, int n, double* out) {
    const std::uint64_t kTwo52Bits = 0x4330000000000000ull;
    const double kTwo52 = 4503599627370496.0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t bits = static_cast<std::uint64_t>(v[i]) | kTwo52Bits;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        out[i] = d - kTwo52;
    }
}

// Everything a tile needs, shared read-only by the team.
template <class Element>
struct PassInput {
    const std::uint16_t* templ16;  // tstride x th, zero beyond tw
    int tw, th, tstride;
    const Element* image;
    int iw;      // columns in a row
    int stride;  // elements from one row to the next
    velto::kernels::ScoreConstants constants;
    velto::kernels::ScoreRowFn scoreRow;
    float* score;  // nX x nY
    int nX, nY;
    velto::kernels::CorrelateTileFn correlate;
    const CFftCorrelator* transform;  // null: the direct kernel
    // The window statistics in 32 bits where the path has them and every
    // window total fits (null: in 64 bits).
    velto::kernels::WindowScoresFn windowScores = nullptr;
    velto::kernels::ColumnStep8Fn columnStep8 = nullptr;
    velto::kernels::ColumnStep16Fn columnStep16 = nullptr;
    // The byte-quad correlation in place of `correlate` (null: not used).
    velto::kernels::CorrelateQuadsFn correlateQuads = nullptr;
    const std::uint32_t* templ4 = nullptr;  // tq x th
    int tq = 0;
    velto::kernels::QuadRow8Fn quadRow8 = nullptr;
    velto::kernels::QuadRow16Fn quadRow16 = nullptr;
    // The whole image's quads, imageQuadStride a row from the pass's first
    // image row, in place of each tile's own (null: each tile builds them).
    const std::uint32_t* imageQuads = nullptr;
    std::ptrdiff_t imageQuadStride = 0;
    // The byte-row correlation in place of the quads (null: not used).
    velto::kernels::CorrelateRowsFn correlateRows = nullptr;
    const std::int8_t* templRows = nullptr;  // th rows of TemplateRowBytes(tw)
    // The window scores screened against screenFloor in place of
    // windowScores (null: not screened), and whether the tile keeps its best
    // entry (a pass whose caller reads the surface itself does not).
    velto::kernels::WindowScoresScreenedFn windowScoresScreened = nullptr;
    double screenFloor = 0.0;
    bool trackBest = true;
};

// The template for the byte-quad kernel: each sample less the dot bias as a
// signed byte, four to a quad, tq quads a row and th rows, zero past tw.
template <class Element>
void BiasedQuads(const Element* t, int tw, int th, int tq, std::uint32_t* quads) {
    std::fill(quads, quads + static_cast<std::size_t>(tq) * th, 0u);
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) {
            const int biasedSample = int(t[static_cast<std::size_t>(r) * tw + c]) - velto::kernels::kDotBias;
            quads[static_cast<std::size_t>(r) * tq + c / 4] |= std::uint32_t(static_cast<std::uint8_t>(biasedSample))
                                                               << (8 * (c % 4));
        }
}

inline void QuadRow(const PassInput<std::uint8_t>& in, const std::uint8_t* src, int avail, int n,
                    std::uint32_t* quads) {
    in.quadRow8(src, avail, n, quads);
}
inline void QuadRow(const PassInput<std::uint16_t>& in, const std::uint16_t* src, int avail, int n,
                    std::uint32_t* quads) {
    in.quadRow16(src, avail, n, quads);
}

// One row of running column sums in 32 bits, by the path's body for the
// element type.
inline void ColumnStep(const PassInput<std::uint8_t>& in, const std::uint8_t* leaving, const std::uint8_t* entering,
                       int cols, std::uint32_t* squares, std::uint32_t* sums) {
    in.columnStep8(leaving, entering, cols, squares, sums);
}
inline void ColumnStep(const PassInput<std::uint16_t>& in, const std::uint16_t* leaving, const std::uint16_t* entering,
                       int cols, std::uint32_t* squares, std::uint32_t* sums) {
    in.columnStep16(leaving, entering, cols, squares, sums);
}

template <class Traits>
void ScoreTile(const PassInput<typename Traits::Element>& in, const TileGrid& grid, int tile, CTileScratch& s,
               CTileBest& best) {
    typedef typename Traits::Element Element;
    constexpr bool kZncc = Traits::kZncc;
    const int x0 = (tile % grid.countX) * grid.tileW;
    const int y0 = (tile / grid.countX) * grid.tileH;
    const int w = std::min(grid.tileW, in.nX - x0);
    const int h = std::min(grid.tileH, in.nY - y0);
    const int tw = in.tw, th = in.th, iw = in.iw, stride = in.stride;
    const Element* image = in.image;
    auto at = [image, stride](int x, int y) -> const Element* {
        return image + static_cast<std::ptrdiff_t>(y) * stride + x;
    };

    // Dot products: by the transform, or the tile's samples widened and the
    // blocked kernel.
    std::int64_t* dots = s.dots.data();
    int bias = 0;  // the dots less bias times the window sums, which the window scores add back
    if (in.transform != nullptr && in.windowScores != nullptr) {
        // The window scores have the window sums anyway: the transform
        // leaves their share out.
        if (!in.transform->CorrelateTileCentred(at(x0, y0), stride, w, h, dots, w, *s.transform)) {
            best.failed = true;
            return;
        }
        bias = static_cast<int>(in.transform->TemplateOffset());
    } else if (in.transform != nullptr) {
        if (!in.transform->CorrelateTile(at(x0, y0), stride, w, h, dots, w, *s.transform)) {
            best.failed = true;
            return;
        }
    } else if (in.correlateRows != nullptr) {
        // A window a few placements across: the template's byte rows against
        // the image's bytes, 16-bit samples narrowed first.
        const std::uint8_t* rows = reinterpret_cast<const std::uint8_t*>(at(x0, y0));
        std::ptrdiff_t rowStride = stride;
        if (!std::is_same<Element, std::uint8_t>::value) {
            const int cols = w + tw - 1;
            std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(s.quads.data());
            for (int r = 0; r < h + th - 1; ++r) {
                const Element* src = at(x0, y0 + r);
                for (int c = 0; c < cols; ++c) bytes[r * cols + c] = static_cast<std::uint8_t>(src[c]);
            }
            rows = bytes;
            rowStride = cols;
        }
        in.correlateRows(in.templRows, tw, th, rows, rowStride, w, h, dots, w);
        bias = velto::kernels::kDotBias;
    } else if (in.correlateQuads != nullptr && in.imageQuads != nullptr) {
        // The tile's quads are the whole image's from its corner on: the
        // same values as its own (samples past the row's end are 0 in both).
        in.correlateQuads(in.templ4, in.tq, th, in.imageQuads + y0 * in.imageQuadStride + x0, in.imageQuadStride, w, h,
                          dots, w);
        bias = velto::kernels::kDotBias;
    } else if (in.correlateQuads != nullptr) {
        const int reach = velto::kernels::QuadReach(w, in.tq);
        std::uint32_t* quads = s.quads.data();
        for (int r = 0; r < h + th - 1; ++r)
            QuadRow(in, at(x0, y0 + r), iw - x0, reach, quads + static_cast<std::ptrdiff_t>(r) * reach);
        in.correlateQuads(in.templ4, in.tq, th, quads, reach, w, h, dots, w);
        bias = velto::kernels::kDotBias;
    } else if (std::is_same<Element, std::uint16_t>::value && velto::kernels::ImageReach(w, in.tstride) <= iw - x0) {
        // 16-bit samples whose every row holds all the columns the kernel
        // reads: the image serves as it is.
        in.correlate(in.templ16, tw, th, in.tstride, reinterpret_cast<const std::uint16_t*>(at(x0, y0)), stride, w, h,
                     dots, w);
    } else {
        const int reach = velto::kernels::ImageReach(w, in.tstride);
        const int rows = h + th - 1;
        const int avail = std::min(reach, iw - x0);
        std::uint16_t* window = s.window.data();
        for (int r = 0; r < rows; ++r) {
            const Element* src = at(x0, y0 + r);
            std::uint16_t* dst = window + static_cast<std::ptrdiff_t>(r) * reach;
            for (int c = 0; c < avail; ++c) dst[c] = src[c];
            for (int c = avail; c < reach; ++c) dst[c] = 0;
        }
        in.correlate(in.templ16, tw, th, in.tstride, window, reach, w, h, dots, w);
    }

    // Window statistics from running column sums over the th rows of the
    // current row of placements.
    const int cols = w + tw - 1;
    if (in.windowScores != nullptr) {
        // In 32 bits, where every window total fits; the spare entry past
        // each array is read by the window kernel and does not matter.
        std::uint32_t* squares32 = s.columns32.data();
        std::uint32_t* sums32 = squares32 + cols + 1;
        std::fill(squares32, sums32 + cols + 1, 0u);
        for (int r = 0; r < th; ++r) ColumnStep(in, nullptr, at(x0, y0 + r), cols, squares32, sums32);
        for (int y = 0; y < h; ++y) {
            if (y > 0) ColumnStep(in, at(x0, y0 + y - 1), at(x0, y0 + y - 1 + th), cols, squares32, sums32);
            float* out = in.score + static_cast<std::ptrdiff_t>(y0 + y) * in.nX + x0;
            if (in.windowScoresScreened != nullptr)
                in.windowScoresScreened(kZncc, bias, dots + static_cast<std::ptrdiff_t>(y) * w, sums32, squares32, tw,
                                        w, in.constants, in.screenFloor, out);
            else
                in.windowScores(kZncc, bias, dots + static_cast<std::ptrdiff_t>(y) * w, sums32, squares32, tw, w,
                                in.constants, out);
            if (in.trackBest) OfferRow(best, out, w, x0, y0 + y);
        }
        return;
    }
    std::int64_t* colSquares = s.columns.data();
    std::int64_t* colSum = colSquares + cols;
    for (int c = 0; c < cols; ++c) {
        colSquares[c] = 0;
        colSum[c] = 0;
    }
    for (int r = 0; r < th; ++r) {
        const Element* row = at(x0, y0 + r);
        for (int c = 0; c < cols; ++c) {
            const std::int64_t v = row[c];
            colSquares[c] += v * v;
            if (kZncc) colSum[c] += v;
        }
    }
    std::int64_t* rowSquares = s.windows.data();
    std::int64_t* rowSums = rowSquares + w;
    double* dotValues = s.values.data();
    double* sumValues = dotValues + w;
    double* squareValues = sumValues + w;
    for (int y = 0; y < h; ++y) {
        if (y > 0) {
            const Element* leaving = at(x0, y0 + y - 1);
            const Element* entering = at(x0, y0 + y - 1 + th);
            for (int c = 0; c < cols; ++c) {
                const std::int64_t l = leaving[c], e = entering[c];
                colSquares[c] += e * e - l * l;
                if (kZncc) colSum[c] += e - l;
            }
        }
        std::int64_t squares = 0, sum = 0;
        for (int c = 0; c < tw; ++c) {
            squares += colSquares[c];
            if (kZncc) sum += colSum[c];
        }
        rowSquares[0] = squares;
        rowSums[0] = sum;
        for (int x = 1; x < w; ++x) {
            squares += colSquares[x - 1 + tw] - colSquares[x - 1];
            rowSquares[x] = squares;
            if (kZncc) {
                sum += colSum[x - 1 + tw] - colSum[x - 1];
                rowSums[x] = sum;
            }
        }
        ExactToDouble(dots + static_cast<std::ptrdiff_t>(y) * w, w, dotValues);
        ExactToDouble(rowSquares, w, squareValues);
        if (kZncc) ExactToDouble(rowSums, w, sumValues);
        float* out = in.score + static_cast<std::ptrdiff_t>(y0 + y) * in.nX + x0;
        in.scoreRow(kZncc, dotValues, sumValues, squareValues, w, in.constants, out);
        if (in.trackBest) OfferRow(best, out, w, x0, y0 + y);
    }
}

// Prepares the transform for tiles of tileW x tileH unless it is already
// prepared for the same template and tiles: the template's spectrum is kept
// for the next pass over the same template. False when it cannot be
// prepared; the pass then takes the direct kernels.
template <class Element>
bool PrepareTransform(CTileWork& w, const Element* templ, int tw, int th, int tileW, int tileH) {
    const int element = static_cast<int>(sizeof(Element));
    const std::size_t n = static_cast<std::size_t>(tw) * th;
    const bool same = w.transform.IsPrepared() && w.transformTw == tw && w.transformTh == th &&
                      w.transformElement == element && w.transformTileW == tileW && w.transformTileH == tileH &&
                      std::equal(templ, templ + n, w.transformTemplate.begin());
    if (!same) {
        w.transformTw = 0;
        try {
            w.transformTemplate.assign(templ, templ + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        const bool prepared =
            element == 1
                ? w.transform.Prepare(reinterpret_cast<const unsigned char*>(templ), tw, th, tw, tileW, tileH)
                : w.transform.Prepare(reinterpret_cast<const unsigned short*>(templ), tw, th, tw, 255, tileW, tileH);
        if (!prepared) return false;
        w.transformTw = tw;
        w.transformTh = th;
        w.transformElement = element;
        w.transformTileW = tileW;
        w.transformTileH = tileH;
    }
    return true;
}

}  // namespace

double CMatchImpl::InvSqrt(double v) { return velto::kernels::scalar::InvSqrt(v); }

template <class Traits>
int CMatchImpl::SearchPass(typename Traits::Buffer& templ, typename Traits::Buffer& image, stVeltoMatchResult& result,
                           double minScore, int subPixel) {
    if (!image.IsValid()) return 0;
    return SearchPass<Traits>(templ, image.GetData(), image.GetWidth(), image.GetHeight(), image.GetWidth(), result,
                              minScore, subPixel);
}

template <class Traits>
int CMatchImpl::SearchPass(typename Traits::Buffer& templ, const typename Traits::Element* imageData, int iw, int ih,
                           int stride, stVeltoMatchResult& result, double minScore, int subPixel) {
    typedef typename Traits::Element Element;
    constexpr bool kZncc = Traits::kZncc;

    if (!templ.IsValid() || imageData == nullptr || iw <= 0 || ih <= 0 || stride < iw) return 0;
    const int tw = templ.GetWidth();
    const int th = templ.GetHeight();
    if (!(tw < iw && th < ih)) return 0;
    const int n = tw * th;  // below iw * ih, which fits an int
    // A template too large for exact sums is refused rather than scored with
    // wrapped ones.
    if (n > Traits::kMaxRun) return 0;
    const int nX = iw - tw + 1;
    int nY = ih - th + 1;
    if (!m_Score.Create(nX, nY)) return 0;
    // A fill of some rows alone: the pass over the image rows they read,
    // writing from the first of them on (RunPass).
    if (m_PassFill.fillOnly && m_PassFill.rows >= 0) {
        const long long end = static_cast<long long>(m_PassFill.firstRow) + m_PassFill.rows;
        const int first = std::min(std::max(m_PassFill.firstRow, 0), nY);
        nY = static_cast<int>(std::max(0LL, std::min(end, static_cast<long long>(nY)) - first));
        m_PassFill.firstRow = first;
        if (nY == 0) return 1;
        // The caller's image quads where they are this image's.
        const ImageQuads* quads = m_PassFill.quads;
        m_PassFill.quadRows = nullptr;
        if (quads != nullptr && std::is_same<Element, std::uint16_t>::value &&
            static_cast<const void*>(imageData) == static_cast<const void*>(quads->image) && iw == quads->width &&
            ih == quads->height && stride == iw && quads->stride >= iw + 16 &&
            quads->quads.size() >= static_cast<std::size_t>(quads->stride) * ih)
            m_PassFill.quadRows = quads->quads.data() + static_cast<std::ptrdiff_t>(first) * quads->stride;
        imageData += static_cast<std::ptrdiff_t>(first) * stride;
    }

    // Template statistics, once per pass.
    const Element* t = templ.GetData();
    const double templateSquares = static_cast<double>(Traits::TemplateSquares(t, n));
    double kT;
    double invN = 0.0;
    double templateSum = 0.0;
    if (kZncc) {
        invN = 1.0 / (n + kDelta);
        templateSum = static_cast<double>(Traits::Sum(t, n));
        kT = InvSqrt(std::fabs(templateSquares - templateSum * templateSum * invN) + kEpsilon);
    } else {
        kT = InvSqrt(std::fabs(templateSquares) + kEpsilon);
    }

    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    const velto::passcost::PassSizes sizes = {tw, th, nX, nY};
    const velto::passcost::PassPlan plan =
        velto::passcost::Plan(sizes, velto::parallel::Limit(), kernels.path, m_Overrides);
    velto::kernels::ScoreConstants constants;
    constants.kT = kT;
    constants.invN = invN;
    constants.templateSum = templateSum;
    constants.epsilon = kEpsilon;
    return RunPass<Traits>(plan, sizes, t, imageData, iw, stride, constants, result, minScore, subPixel);
}

template <class Traits>
int CMatchImpl::RunPass(const velto::passcost::PassPlan& plan, const velto::passcost::PassSizes& sizes,
                        const typename Traits::Element* t, const typename Traits::Element* imageData, int iw,
                        int stride, const velto::kernels::ScoreConstants& constants, stVeltoMatchResult& result,
                        double minScore, int subPixel) {
    typedef typename Traits::Element Element;
    const int tw = sizes.tw, th = sizes.th, nX = sizes.nX, nY = sizes.nY;
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    const bool transform =
        plan.transform && PrepareTransform(m_Tiles, t, tw, th, plan.transformGrid.tileW, plan.transformGrid.tileH);
    const TileGrid grid = transform ? plan.transformGrid : plan.direct;
    const int tiles = grid.Count();
    const int team = std::min(transform ? plan.transformTeam : plan.threads, tiles);
    const int tstride = plan.tstride;
    // 32-bit window statistics where every total fits, and with them the
    // byte-quad correlation where the path has it.
    const bool narrow = velto::kernels::WindowTotalsFit(tw, th) && kernels.windowScores != nullptr;
    const bool byQuads = narrow && !transform && kernels.correlateQuads != nullptr;
    const int tq = velto::kernels::TemplateQuads(tw);
    const std::uint32_t* imageQuads = byQuads && m_PassFill.fillOnly ? m_PassFill.quadRows : nullptr;

    // Every block the team uses is sized here, before it starts: nothing
    // the members run allocates or throws.
    try {
        m_Tiles.templ.assign(static_cast<std::size_t>(tstride) * th, 0);
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c)
                m_Tiles.templ[static_cast<std::size_t>(r) * tstride + c] = t[static_cast<std::size_t>(r) * tw + c];
        if (byQuads) {
            m_Tiles.templ4.resize(static_cast<std::size_t>(tq) * th);
            BiasedQuads(t, tw, th, tq, m_Tiles.templ4.data());
        }
        if (m_Tiles.scratch.size() < static_cast<std::size_t>(team)) m_Tiles.scratch.resize(team);
        const std::size_t windowSize = transform || byQuads ? 0 : plan.WindowElements(grid, th);
        const std::size_t quadSize = byQuads && imageQuads == nullptr ? static_cast<std::size_t>(grid.tileH + th - 1) *
                                                                            velto::kernels::QuadReach(grid.tileW, tq)
                                                                      : 0;
        for (int k = 0; k < team; ++k) {
            CTileScratch& s = m_Tiles.scratch[k];
            if (transform && !s.transform) s.transform.reset(new CFftCorrelator::Scratch);
            if (s.window.size() < windowSize) s.window.resize(windowSize);
            if (s.quads.size() < quadSize) s.quads.resize(quadSize);
            if (s.dots.size() < static_cast<std::size_t>(grid.tileW) * grid.tileH)
                s.dots.resize(static_cast<std::size_t>(grid.tileW) * grid.tileH);
            if (s.columns.size() < 2 * static_cast<std::size_t>(grid.tileW + tw - 1))
                s.columns.resize(2 * static_cast<std::size_t>(grid.tileW + tw - 1));
            if (s.columns32.size() < 2 * static_cast<std::size_t>(grid.tileW + tw))
                s.columns32.resize(2 * static_cast<std::size_t>(grid.tileW + tw));
            if (s.values.size() < 3 * static_cast<std::size_t>(grid.tileW))
                s.values.resize(3 * static_cast<std::size_t>(grid.tileW));
            if (s.windows.size() < 2 * static_cast<std::size_t>(grid.tileW))
                s.windows.resize(2 * static_cast<std::size_t>(grid.tileW));
        }
        m_Tiles.best.assign(tiles, CTileBest());
    } catch (const std::bad_alloc&) {
        return 0;
    }

    PassInput<Element> in;
    in.templ16 = m_Tiles.templ.data();
    in.tw = tw;
    in.th = th;
    in.tstride = tstride;
    in.image = imageData;
    in.iw = iw;
    in.stride = stride;
    in.constants = constants;
    in.scoreRow = kernels.scoreRow;
    in.score = m_Score.GetData() + (m_PassFill.fillOnly ? static_cast<std::ptrdiff_t>(m_PassFill.firstRow) * nX : 0);
    in.nX = nX;
    in.nY = nY;
    in.correlate = kernels.correlateTile;
    in.transform = transform ? &m_Tiles.transform : nullptr;
    in.windowScores = narrow ? kernels.windowScores : nullptr;
    in.columnStep8 = kernels.columnStep8;
    in.columnStep16 = kernels.columnStep16;
    in.correlateQuads = byQuads ? kernels.correlateQuads : nullptr;
    in.templ4 = m_Tiles.templ4.data();
    in.tq = tq;
    in.quadRow8 = kernels.quadRow8;
    in.quadRow16 = kernels.quadRow16;
    if (imageQuads != nullptr) {
        in.imageQuads = imageQuads;
        in.imageQuadStride = m_PassFill.quads->stride;
    }
    in.trackBest = !m_PassFill.fillOnly;
    if (m_PassFill.fillOnly && narrow) {
        in.windowScoresScreened = kernels.windowScoresScreened;
        in.screenFloor = m_PassFill.screenFloor;
    }

    // Each member of the team takes the next tile until none is left, so a
    // member the system holds up delays the pass by at most its one tile,
    // and one that never started costs nothing: the calling thread runs it
    // and finds the tiles done.
    CTileWork& tileWork = m_Tiles;
    std::atomic<int> nextTile{0};
    int workers = 1;
    velto::parallel::RunMembers(
        team,
        [&](int k) {
            for (int tile = nextTile.fetch_add(1, std::memory_order_relaxed); tile < tiles;
                 tile = nextTile.fetch_add(1, std::memory_order_relaxed))
                ScoreTile<Traits>(in, grid, tile, tileWork.scratch[k], tileWork.best[tile]);
        },
        &workers);
    m_nLastPassWorkers = workers;
    m_nLastPassThreads = team;
    m_nLastPassTiles = tiles;
    m_bLastPassTransform = transform;

    // A tile the transform could not score (its work space could not grow)
    // is scored again by the direct kernel.
    for (int tile = 0; transform && tile < tiles; ++tile) {
        if (!m_Tiles.best[tile].failed) continue;
        try {
            CTileScratch& s = m_Tiles.scratch[0];
            s.window.resize(plan.WindowElements(grid, th));
        } catch (const std::bad_alloc&) {
            return 0;
        }
        in.transform = nullptr;
        in.correlateQuads = nullptr;
        m_Tiles.best[tile] = CTileBest();
        ScoreTile<Traits>(in, grid, tile, m_Tiles.scratch[0], m_Tiles.best[tile]);
    }

    if (m_PassFill.fillOnly) return 1;
    CTileBest best;
    for (const CTileBest& b : m_Tiles.best)
        if (b.found) Offer(best, b.value, b.x, b.y);
    if (!best.found) return m_Score.FindPeak(result, minScore, subPixel);
    return m_Score.PeakAt(result, best.x, best.y, minScore, subPixel);
}

int CMatchImpl::SearchNcc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore,
                            int subPixel) {
    return SearchPass<PassTraits<Kernels16, false>>(templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchNcc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore,
                           int subPixel) {
    return SearchPass<PassTraits<Kernels8, false>>(templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchZncc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore,
                             int subPixel) {
    return SearchPass<PassTraits<Kernels16, true>>(templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchZncc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore,
                            int subPixel) {
    return SearchPass<PassTraits<Kernels8, true>>(templ, image, result, minScore, subPixel);
}

int CMatchImpl::Search8InPlace(bool zncc, CByteBuff& templ, const unsigned char* image, int width, int height,
                               int stride, stVeltoMatchResult& result, double minScore, int subPixel) {
    return zncc
               ? SearchPass<PassTraits<Kernels8, true>>(templ, image, width, height, stride, result, minScore, subPixel)
               : SearchPass<PassTraits<Kernels8, false>>(templ, image, width, height, stride, result, minScore,
                                                         subPixel);
}

int CMatchImpl::FillSurface(bool zncc, CUShortBuff& templ, CUShortBuff& image, double screenFloor) {
    return FillRows(zncc, templ, image, screenFloor, 0, INT_MAX);
}

int CMatchImpl::FillRows(bool zncc, CUShortBuff& templ, CUShortBuff& image, double screenFloor, int firstRow, int rows,
                         const ImageQuads* quads) {
    // The mode holds for this one pass, whatever way it ends.
    struct Mode {
        PassFill& fill;
        Mode(PassFill& f, double floor, int first, int count, const ImageQuads* q) : fill(f) {
            fill.fillOnly = true;
            fill.screenFloor = floor;
            fill.firstRow = first;
            fill.rows = count;
            fill.quads = q;
        }
        ~Mode() { fill = PassFill(); }
    } mode(m_PassFill, screenFloor, firstRow, std::max(rows, 0), quads);
    stVeltoMatchResult unused;
    return Search(zncc, templ, image, unused, velto::detail::kAnyScore, 0);
}

int CMatchImpl::BuildImageQuads(const CUShortBuff& image, ImageQuads& quads) {
    quads.image = nullptr;
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    if (kernels.correlateQuads == nullptr || kernels.quadRow16 == nullptr || !image.IsValid()) return 0;
    const int w = image.GetWidth(), h = image.GetHeight();
    if (w > INT_MAX - 16) return 0;
    const int stride = w + 16;
    try {
        quads.quads.resize(static_cast<std::size_t>(stride) * h);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const unsigned short* data = image.GetData();
    for (int y = 0; y < h; ++y)
        kernels.quadRow16(data + static_cast<std::ptrdiff_t>(y) * w, w, stride,
                          quads.quads.data() + static_cast<std::ptrdiff_t>(y) * stride);
    quads.stride = stride;
    quads.width = w;
    quads.height = h;
    quads.image = data;
    return 1;
}

// ------------------------------------------------------------ small windows

template <class Traits>
int CMatchImpl::PrepareSmallFor(typename Traits::Buffer& templ, SmallSetup& setup) {
    setup.ready = false;
    if (!templ.IsValid()) return 0;
    const int tw = templ.GetWidth(), th = templ.GetHeight();
    if (static_cast<long long>(tw) * th > Traits::kMaxRun) return 0;
    const int n = tw * th;
    const typename Traits::Element* t = templ.GetData();
    const int tstride = velto::kernels::TemplateStride(tw);
    try {
        setup.templ.assign(static_cast<std::size_t>(tstride) * th, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c)
            setup.templ[static_cast<std::size_t>(r) * tstride + c] = t[static_cast<std::size_t>(r) * tw + c];
    // The biased samples as byte rows and as the quads RunPass builds
    // (BiasedQuads), wherever a pass would take the quads on a path that has
    // them.
    setup.templ4.clear();
    setup.templRows.clear();
    setup.tq = 0;
    if (velto::kernels::WindowTotalsFit(tw, th)) {
        const int tq = velto::kernels::TemplateQuads(tw);
        const int rowBytes = velto::kernels::TemplateRowBytes(tw);
        try {
            setup.templRows.assign(static_cast<std::size_t>(rowBytes) * th, 0);
            setup.templ4.resize(static_cast<std::size_t>(tq) * th);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        // The quads are the rows' first 4 tq bytes, four to a quad, the first
        // in the low byte (BiasedQuads' packing), read off the rows rather
        // than packed sample by sample.
        for (int r = 0; r < th; ++r) {
            const typename Traits::Element* sample = t + static_cast<std::size_t>(r) * tw;
            std::int8_t* row = setup.templRows.data() + static_cast<std::size_t>(r) * rowBytes;
            for (int c = 0; c < tw; ++c) row[c] = static_cast<std::int8_t>(int(sample[c]) - velto::kernels::kDotBias);
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(row);
            std::uint32_t* quads = setup.templ4.data() + static_cast<std::size_t>(r) * tq;
            for (int q = 0; q < tq; ++q)
                quads[q] = std::uint32_t(bytes[4 * q]) | std::uint32_t(bytes[4 * q + 1]) << 8 |
                           std::uint32_t(bytes[4 * q + 2]) << 16 | std::uint32_t(bytes[4 * q + 3]) << 24;
        }
        setup.tq = tq;
    }
    // The constants exactly as SearchPass takes them.
    const double templateSquares = static_cast<double>(Traits::TemplateSquares(t, n));
    velto::kernels::ScoreConstants& k = setup.constants;
    k.invN = 0.0;
    k.templateSum = 0.0;
    k.epsilon = kEpsilon;
    if (Traits::kZncc) {
        k.invN = 1.0 / (n + kDelta);
        k.templateSum = static_cast<double>(Traits::Sum(t, n));
        k.kT = InvSqrt(std::fabs(templateSquares - k.templateSum * k.templateSum * k.invN) + kEpsilon);
    } else {
        k.kT = InvSqrt(std::fabs(templateSquares) + kEpsilon);
    }
    setup.tw = tw;
    setup.th = th;
    setup.tstride = tstride;
    setup.zncc = Traits::kZncc;
    setup.wide = sizeof(typename Traits::Element) == 2;
    setup.ready = true;
    return 1;
}

int CMatchImpl::PrepareSmall(bool zncc, CByteBuff& templ, SmallSetup& setup) {
    return zncc ? PrepareSmallFor<PassTraits<Kernels8, true>>(templ, setup)
                : PrepareSmallFor<PassTraits<Kernels8, false>>(templ, setup);
}

int CMatchImpl::PrepareSmall(bool zncc, CUShortBuff& templ, SmallSetup& setup) {
    return zncc ? PrepareSmallFor<PassTraits<Kernels16, true>>(templ, setup)
                : PrepareSmallFor<PassTraits<Kernels16, false>>(templ, setup);
}

// The pass as one tile on the calling thread: ScoreTile over all placements
// with the set-up template, then the peak as RunPass takes it.
template <class Traits>
int CMatchImpl::ScoreSmallFor(const SmallSetup& setup, CResultBufferFloat& score, CTileScratch& s,
                              const typename Traits::Element* image, int iw, int ih, int stride,
                              stVeltoMatchResult& result, double minScore, int subPixel) {
    const int tw = setup.tw, th = setup.th;
    if (!setup.ready || image == nullptr || iw <= 0 || ih <= 0 || stride < iw || !(tw < iw && th < ih)) return 0;
    const int nX = iw - tw + 1;
    const int nY = ih - th + 1;
    if (!score.Create(nX, nY)) return 0;
    TileGrid grid;
    grid.tileW = nX;
    grid.tileH = nY;
    grid.countX = 1;
    grid.countY = 1;
    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    // The 32-bit window statistics as in a pass, and with them the byte
    // quads where the path has them: the pass's own choice, so the same dots.
    const bool narrow = velto::kernels::WindowTotalsFit(tw, th) && kernels.windowScores != nullptr;
    const bool byQuads = narrow && kernels.correlateQuads != nullptr && setup.tq > 0;
    // The byte rows (one placement a vector, the template's width in
    // 64-byte pieces) where they take fewer 8-bit dot products than the
    // quads (sixteen placements a vector, one per quad): narrow windows of
    // wide templates. The same dots either way.
    const long long rowsWork =
        (static_cast<long long>(nX) * nY + 7) / 8 * 8 * (velto::kernels::TemplateRowBytes(tw) / 64);
    const long long quadsWork = static_cast<long long>(nY) * setup.tq * ((nX + 15) / 16);
    const bool byRows = byQuads && kernels.correlateRows != nullptr && rowsWork < quadsWork;
    try {
        if (byRows) {
            // 16-bit samples are narrowed into the quads' block.
            const std::size_t bytes = static_cast<std::size_t>(nY + th - 1) * (nX + tw - 1);
            if (s.quads.size() < (bytes + 3) / 4) s.quads.resize((bytes + 3) / 4);
        } else if (byQuads) {
            const std::size_t quads = static_cast<std::size_t>(nY + th - 1) * velto::kernels::QuadReach(nX, setup.tq);
            if (s.quads.size() < quads) s.quads.resize(quads);
        } else {
            const std::size_t window =
                static_cast<std::size_t>(nY + th - 1) * velto::kernels::ImageReach(nX, setup.tstride);
            if (s.window.size() < window) s.window.resize(window);
        }
        if (s.dots.size() < static_cast<std::size_t>(nX) * nY) s.dots.resize(static_cast<std::size_t>(nX) * nY);
        if (s.columns.size() < 2 * static_cast<std::size_t>(nX + tw - 1))
            s.columns.resize(2 * static_cast<std::size_t>(nX + tw - 1));
        if (s.values.size() < 3 * static_cast<std::size_t>(nX)) s.values.resize(3 * static_cast<std::size_t>(nX));
        if (s.windows.size() < 2 * static_cast<std::size_t>(nX)) s.windows.resize(2 * static_cast<std::size_t>(nX));
        if (s.columns32.size() < 2 * static_cast<std::size_t>(nX + tw))
            s.columns32.resize(2 * static_cast<std::size_t>(nX + tw));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    PassInput<typename Traits::Element> in;
    in.templ16 = setup.templ.data();
    in.tw = tw;
    in.th = th;
    in.tstride = setup.tstride;
    in.image = image;
    in.iw = iw;
    in.stride = stride;
    in.constants = setup.constants;
    in.scoreRow = kernels.scoreRow;
    in.score = score.GetData();
    in.nX = nX;
    in.nY = nY;
    in.correlate = kernels.correlateTile;
    in.transform = nullptr;
    in.windowScores = narrow ? kernels.windowScores : nullptr;
    in.columnStep8 = kernels.columnStep8;
    in.columnStep16 = kernels.columnStep16;
    if (byRows) {
        in.correlateRows = kernels.correlateRows;
        in.templRows = setup.templRows.data();
    } else if (byQuads) {
        in.correlateQuads = kernels.correlateQuads;
        in.templ4 = setup.templ4.data();
        in.tq = setup.tq;
        in.quadRow8 = kernels.quadRow8;
        in.quadRow16 = kernels.quadRow16;
    }
    CTileBest best;
    ScoreTile<Traits>(in, grid, 0, s, best);
    if (!best.found) return score.FindPeak(result, minScore, subPixel);
    return score.PeakAt(result, best.x, best.y, minScore, subPixel);
}

int CMatchImpl::ScoreSmall(const SmallSetup& setup, SmallWork& work, const unsigned char* image, int width, int height,
                           int stride, stVeltoMatchResult& result, double minScore, int subPixel) {
    if (setup.wide) return 0;
    return setup.zncc ? ScoreSmallFor<PassTraits<Kernels8, true>>(setup, work.score, work.scratch, image, width, height,
                                                                  stride, result, minScore, subPixel)
                      : ScoreSmallFor<PassTraits<Kernels8, false>>(setup, work.score, work.scratch, image, width,
                                                                   height, stride, result, minScore, subPixel);
}

int CMatchImpl::ScoreSmall(const SmallSetup& setup, SmallWork& work, const unsigned short* image, int width, int height,
                           int stride, stVeltoMatchResult& result, double minScore, int subPixel) {
    if (!setup.wide) return 0;
    return setup.zncc ? ScoreSmallFor<PassTraits<Kernels16, true>>(setup, work.score, work.scratch, image, width,
                                                                   height, stride, result, minScore, subPixel)
                      : ScoreSmallFor<PassTraits<Kernels16, false>>(setup, work.score, work.scratch, image, width,
                                                                    height, stride, result, minScore, subPixel);
}

// The engine's own surface and scratch, reported as a pass on one thread.
template <class Element>
int CMatchImpl::ScoreSmallHere(const SmallSetup& setup, const Element* image, int width, int height, int stride,
                               stVeltoMatchResult& result, double minScore, int subPixel) {
    m_SmallWork.score.Swap(m_Score);
    const int ran = ScoreSmall(setup, m_SmallWork, image, width, height, stride, result, minScore, subPixel);
    m_SmallWork.score.Swap(m_Score);
    m_nLastPassWorkers = 1;
    m_nLastPassThreads = 1;
    m_nLastPassTiles = 1;
    m_bLastPassTransform = false;
    return ran;
}

int CMatchImpl::ScoreSmall(const SmallSetup& setup, const unsigned char* image, int width, int height, int stride,
                           stVeltoMatchResult& result, double minScore, int subPixel) {
    return ScoreSmallHere(setup, image, width, height, stride, result, minScore, subPixel);
}

int CMatchImpl::ScoreSmall(const SmallSetup& setup, const unsigned short* image, int width, int height, int stride,
                           stVeltoMatchResult& result, double minScore, int subPixel) {
    return ScoreSmallHere(setup, image, width, height, stride, result, minScore, subPixel);
}
