// The four correlation score passes and the reciprocal square root they use.
//
// Every pass scores every placement of a template T (tw x th, n = tw * th
// elements) in an image I (iw x ih) through a rolling column strip: a copy of
// tw image columns stored with row stride tw, in which the window of each
// placement is one contiguous run of n elements laid out exactly like T. So
// each dot product is a single kernel call, and moving to the next column of
// placements rewrites one strip element per image row. Window sums and sums
// of squares cost O(1) per placement: per-row values change by one difference
// term per row when x advances, and the window total slides by one row when
// y advances.
#include "matchimpl.h"

#include <veltobuffer/veltomath.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The ε terms keep every factor finite for flat templates and windows (zero
// energy or zero variance), so no score is ever a NaN or an infinity.
constexpr double kEpsilon = 1.1920928955078125e-07;  // 2^-23
constexpr double kDelta = 2.220446049250313e-16;     // 2^-52, keeps 1 / n finite

// kMaxRun: the longest run whose sums the kernels return exactly for element
// values up to 255. The 16-bit kernels add their blocks in four 32-bit lanes,
// which wrap beyond 264207 elements; the 8-bit products the passes use have
// 64-bit lanes.
struct Kernels8 {
    typedef CByteBuff Buffer;
    typedef unsigned char Element;
    static constexpr int kMaxRun = INT_MAX;
    static __int64 TemplateSquares(const Element* a, int n) { return CVeltoMath::Get_CCU8_A(a, n); }
    static __int64 RowSquares(const Element* a, int n) { return CVeltoMath::Get_CCU8_UA(a, n); }
    // The run-sum kernel adds in 32-bit lanes and is exact only up to
    // 33686031 bytes, so longer runs (templates of some 34 million pixels)
    // are summed in pieces.
    static __int64 Sum(const Element* a, int n) {
        const int kPiece = 1 << 24;
        __int64 total = 0;
        for (; n > kPiece; a += kPiece, n -= kPiece) total += CVeltoMath::SumPixels_8u(a, kPiece);
        return total + CVeltoMath::SumPixels_8u(a, n);
    }
    static __int64 Dot(const Element* t, const Element* w, int n) { return CVeltoMath::Get_CCU8_AUA(t, w, n); }
};

struct Kernels16 {
    typedef CUShortBuff Buffer;
    typedef unsigned short Element;
    static constexpr int kMaxRun = 264207;
    static __int64 TemplateSquares(const Element* a, int n) { return CVeltoMath::Get_CCU16_A(a, n); }
    static __int64 RowSquares(const Element* a, int n) { return CVeltoMath::Get_CCU16_UA(a, n); }
    static __int64 Sum(const Element* a, int n) { return CVeltoMath::SumPixels_16u(a, n); }
    static __int64 Dot(const Element* t, const Element* w, int n) { return CVeltoMath::Get_CCU16_AUA(t, w, n); }
};

template <class K, bool kZncc>
struct PassTraits : K {
    static constexpr bool kCoefficient = kZncc;
};

}  // namespace

double CMatchImpl::InvSqrt(double v) {
    const float f = static_cast<float>(v);
    std::uint32_t i;
    std::memcpy(&i, &f, sizeof i);
    const std::uint32_t guessBits = (0xBE6F0000u - i) >> 1;
    float guess;
    std::memcpy(&guess, &guessBits, sizeof guess);
    double y = guess;
    const double h = 0.5 * v;
    for (int step = 0; step < 4; ++step) y = y * (1.5 - h * y * y);
    return y;
}

template <class Traits>
int CMatchImpl::SearchPass(typename Traits::Buffer& strip, typename Traits::Buffer& templ,
                           typename Traits::Buffer& image, stVeltoMatchResult& result, double minScore,
                           int subPixel) {
    typedef typename Traits::Element Element;
    constexpr bool kZncc = Traits::kCoefficient;

    if (!templ.IsValid() || !image.IsValid()) return 0;
    const int tw = templ.GetWidth();
    const int th = templ.GetHeight();
    const int iw = image.GetWidth();
    const int ih = image.GetHeight();
    if (!(tw < iw && th < ih)) return 0;
    const int n = tw * th;  // below iw * ih, which fits an int
    // A template too large for exact sums is refused rather than scored with
    // wrapped dot products.
    if (n > Traits::kMaxRun) return 0;
    const int nX = iw - tw + 1;
    const int nY = ih - th + 1;

    if (!m_RowSquare.Create(1, ih)) return 0;
    if (kZncc && !m_RowSum.Create(1, ih)) return 0;
    if (!m_ColumnDot.Create(1, nY)) return 0;
    if (!m_ColumnWindow.Create(1, 2 * nY)) return 0;
    if (!m_Score.Create(nX, nY)) return 0;
    // Rolling writes reach element ih * tw + iw - tw - 1; the rows beyond ih
    // hold that tail.
    if (!strip.Create(tw, ih + iw / tw + 10)) return 0;
    CRect columns(0, 0, tw, ih);
    if (!strip.CopyFrom(image, columns)) return 0;

    const Element* t = templ.GetData();
    Element* s = strip.GetData();
    __int64* rowSquare = m_RowSquare.GetAddress(0, 0);
    __int64* rowSum = kZncc ? m_RowSum.GetAddress(0, 0) : nullptr;
    __int64* columnDot = m_ColumnDot.GetAddress(0, 0);
    __int64* columnWindow = m_ColumnWindow.GetAddress(0, 0);

    // Template statistics, once per pass.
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

    for (int r = 0; r < ih; ++r) {
        const Element* row = image.GetDataAddress(0, r);
        rowSquare[r] = Traits::RowSquares(row, tw);
        if (kZncc) rowSum[r] = Traits::Sum(row, tw);
    }

    for (int x = 0; x < nX; ++x) {
        if (x > 0) {
            // Roll: image column x - 1 leaves the column of windows, column
            // x - 1 + tw enters. The leaving element of row r + 1 is read
            // before its slot is overwritten by the entering one of row r.
            int old = s[x - 1];
            for (int r = 0; r < ih; ++r) {
                const int entering = *image.GetDataAddress(x - 1 + tw, r);
                rowSquare[r] += (entering - old) * (entering + old);
                if (kZncc) rowSum[r] += entering - old;
                Element* slot = s + static_cast<std::ptrdiff_t>(r + 1) * tw + (x - 1);
                if (r + 1 < ih) old = *slot;
                *slot = static_cast<Element>(entering);
            }
        }

        __int64 squares = 0;
        __int64 sum = 0;
        for (int r = 0; r < th; ++r) {
            squares += rowSquare[r];
            if (kZncc) sum += rowSum[r];
        }
        for (int y = 0; y < nY; ++y) {
            if (y > 0) {
                squares += rowSquare[y - 1 + th] - rowSquare[y - 1];
                if (kZncc) sum += rowSum[y - 1 + th] - rowSum[y - 1];
            }
            columnDot[y] = Traits::Dot(t, s + x + static_cast<std::ptrdiff_t>(y) * tw, n);
            if (kZncc) {
                columnWindow[y] = sum;
                columnWindow[y + nY] = squares;
            } else {
                columnWindow[y] = squares;
            }
        }

        for (int y = 0; y < nY; ++y) {
            const double dot = static_cast<double>(columnDot[y]);
            double score;
            if (kZncc) {
                const double windowSum = static_cast<double>(columnWindow[y]);
                const double windowSquares = static_cast<double>(columnWindow[y + nY]);
                const double mean = invN * windowSum;
                const double numerator = dot - mean * templateSum;
                const double variance = windowSquares - mean * windowSum;
                score = (numerator * kT) * InvSqrt(std::fabs(variance) + kEpsilon);
            } else {
                score = (dot * kT) * InvSqrt(std::fabs(static_cast<double>(columnWindow[y])) + kEpsilon);
            }
            m_Score.SetAt(x, y, static_cast<float>(score));
        }
    }

    return m_Score.FindPeak(result, minScore, subPixel);
}

int CMatchImpl::SearchNcc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore,
                            int subPixel) {
    return SearchPass<PassTraits<Kernels16, false>>(m_Strip16, templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchNcc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore,
                           int subPixel) {
    return SearchPass<PassTraits<Kernels8, false>>(m_Strip8, templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchZncc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore,
                             int subPixel) {
    return SearchPass<PassTraits<Kernels16, true>>(m_Strip16, templ, image, result, minScore, subPixel);
}

int CMatchImpl::SearchZncc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore,
                            int subPixel) {
    return SearchPass<PassTraits<Kernels8, true>>(m_Strip8, templ, image, result, minScore, subPixel);
}
