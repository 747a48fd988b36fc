// The pitch check: the window at the rectangle's top-left corner compared with
// shifted copies of itself.
#include <veltobuffer/veltomath.h>
#include <veltobuffer/veltopitch.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// Expected pitches at or above this can never fit inside a view (whose sizes
// are ints); capping them keeps the conversion to an integer defined.
constexpr double kPitchCap = 4294967296.0;

// The expected pitch truncated toward zero; false when it is below 10 or not
// a number.
bool WholePitch(double nominal, __int64* whole) {
    if (!(nominal >= 10.0)) return false;
    *whole = nominal >= kPitchCap ? static_cast<__int64>(kPitchCap) : static_cast<__int64>(nominal);
    return true;
}

// Whether the w x h area at (x, y) lies inside the view. Worked in 64 bits so
// that no sum of settings can wrap.
bool InsideView(const CVeltoBuffer& buf, __int64 x, __int64 y, __int64 w, __int64 h) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= buf.GetWidth() && y + h <= buf.GetHeight();
}

// Fills profile[0 .. 2 * range - 1] with the differences between the window at
// (left, top) and the window at (left + dx * (first + i), top + dy * (first + i)),
// where first = pitch - range, and returns the refined position of the
// smallest one in profile units, or -1.0 when none is found. The caller has
// checked that every window lies inside the view.
double SearchShift(const CVeltoBuffer& buf, int left, int top, int w, int h, int first, int range, int dx, int dy,
                   __int64* profile) {
    const int count = 2 * range;
    for (int i = 0; i < count; ++i) {
        const int shift = first + i;
        profile[i] = CVeltoMath::GetAbsDiff(buf, left, top, w, h, buf, left + dx * shift, top + dy * shift);
    }
    return CVeltoMath::SearchMinimum(profile, count);
}

// The shortest period the estimate considers: the shortest expected pitch a
// check accepts.
constexpr int kShortestPeriod = 10;

// The difference line repeats at the period's multiples, and also at half of
// it when the pattern is symmetric (a sine's |slope| does), so the
// autocorrelation's candidate can be a multiple or a half of the period. The
// check's own measure tells them apart: the window (window steps along the
// direction, all of rect across) compared with its copy shifted by the lag is
// near zero at a period and its multiples, and large at a half period, where
// the copy is inverted. Each of period / 2, period and 2 * period is measured
// at the better of the whole lags around it that lie in 10 ... longest (and
// left out when none does; period's own lag always does). The shortest whose
// difference comes within a tenth of the window's spread (the sum of
// |pixel - mean|, about what an unrelated copy differs by) of the smallest one
// is returned. When the window compares no pixels (the region difference
// drops the last w mod 16 columns), period is returned as it is.
double ChooseMultiple(const CVeltoBuffer& buf, const CRect& rect, bool alongY, int window, int longest, double period) {
    const int w = alongY ? rect.right - rect.left : window;
    const int h = alongY ? window : rect.bottom - rect.top;
    const int columns = w / 16 * 16;
    if (columns == 0 || h == 0) return period;

    double mean = 0.0;
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = buf.GetDataAddress(rect.left, rect.top + y);
        for (int x = 0; x < columns; ++x) mean += row[x];
    }
    mean /= static_cast<double>(columns) * h;
    double spread = 0.0;
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = buf.GetDataAddress(rect.left, rect.top + y);
        for (int x = 0; x < columns; ++x) spread += std::abs(row[x] - mean);
    }

    const double candidates[3] = {period / 2, period, period * 2};
    double difference[3];
    bool fits[3];
    double smallest = -1.0;
    for (int k = 0; k < 3; ++k) {
        const int low = std::max(kShortestPeriod, static_cast<int>(std::floor(candidates[k])));
        const int high = std::min(longest, static_cast<int>(std::ceil(candidates[k])));
        fits[k] = low <= high;
        if (!fits[k]) continue;
        difference[k] = -1.0;
        for (int lag = low; lag <= high; ++lag) {
            const double d = static_cast<double>(CVeltoMath::GetAbsDiff(
                buf, rect.left, rect.top, w, h, buf, rect.left + (alongY ? 0 : lag), rect.top + (alongY ? lag : 0)));
            if (difference[k] < 0.0 || d < difference[k]) difference[k] = d;
        }
        if (smallest < 0.0 || difference[k] < smallest) smallest = difference[k];
    }
    for (int k = 0; k < 3; ++k)
        if (fits[k] && difference[k] <= smallest + 0.1 * spread) return candidates[k];
    return period;
}

// The period estimate of EstimatePitchX (alongY false) and EstimatePitchY.
double EstimatePeriod(const CVeltoBuffer& buf, const CRect& rect, bool alongY, int window, int range) {
    if (!buf.IsValidBuffer() || !buf.Contains(rect) || window < 0 || range < 0) return 0.0;
    const __int64 extent = alongY ? rect.Height64() : rect.Width64();
    const __int64 across = alongY ? rect.Width64() : rect.Height64();
    if (extent < 5 || across < 1) return 0.0;
    // Both fit in an int: the rectangle lies inside the view.
    const int length = static_cast<int>(extent - 1);
    const int longest =
        static_cast<int>(std::min<__int64>(extent - window - 2 * static_cast<__int64>(range) - 1, length / 2));
    if (kShortestPeriod > longest) return 0.0;

    // The difference line. Its sums are of integers well below 2^53, so they
    // are exact whatever the order of the additions.
    std::unique_ptr<double[]> line(new (std::nothrow) double[static_cast<std::size_t>(length)]);
    std::unique_ptr<double[]> r(new (std::nothrow) double[static_cast<std::size_t>(longest) + 2]);
    if (!line || !r) return 0.0;
    if (!alongY) {
        std::fill(line.get(), line.get() + length, 0.0);
        for (int y = rect.top; y < rect.bottom; ++y) {
            const unsigned char* row = buf.GetDataAddress(rect.left, y);
            for (int i = 0; i < length; ++i) line[i] += std::abs(row[i + 1] - row[i]);
        }
    } else {
        const int width = static_cast<int>(across);
        for (int i = 0; i < length; ++i) {
            const unsigned char* row = buf.GetDataAddress(rect.left, rect.top + i);
            const unsigned char* next = buf.GetDataAddress(rect.left, rect.top + i + 1);
            double sum = 0.0;
            for (int k = 0; k < width; ++k) sum += std::abs(next[k] - row[k]);
            line[i] = sum;
        }
    }

    double mean = 0.0;
    for (int i = 0; i < length; ++i) mean += line[i];
    mean /= length;
    double energy = 0.0;
    for (int i = 0; i < length; ++i) {
        line[i] -= mean;
        energy += line[i] * line[i];
    }
    if (energy <= 0.0) return 0.0;
    energy /= length;

    // Normalised autocorrelation, each lag averaged over its overlap
    // (longest + 1 < length, so every lag has one).
    r[0] = 0.0;
    for (int lag = 1; lag <= longest + 1; ++lag) {
        double sum = 0.0;
        for (int i = 0; i + lag < length; ++i) sum += line[i] * line[i + lag];
        r[lag] = sum / (length - lag) / energy;
    }
    const auto peak = [&r](int lag) { return r[lag] > r[lag - 1] && r[lag] >= r[lag + 1]; };

    // The multiples of the period peak about as high as the period itself:
    // the period is the shortest lag that comes near the best peak.
    double best = 0.0;
    for (int lag = kShortestPeriod; lag <= longest; ++lag)
        if (peak(lag)) best = std::max(best, r[lag]);
    if (best < 0.2) return 0.0;
    for (int lag = kShortestPeriod; lag <= longest; ++lag) {
        if (!peak(lag) || r[lag] < 0.8 * best) continue;
        const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
        const double bend = a - 2 * b + c;
        const double offset = bend < 0.0 ? std::max(-0.5, std::min(0.5, 0.5 * (a - c) / bend)) : 0.0;
        return ChooseMultiple(buf, rect, alongY, window, longest, lag + offset);
    }
    return 0.0;
}

}  // namespace

double CVeltoPitch::EstimatePitchX(CVeltoBuffer buf, CRect rect, int window, int range) {
    return EstimatePeriod(buf, rect, false, window, range);
}

double CVeltoPitch::EstimatePitchY(CVeltoBuffer buf, CRect rect, int window, int range) {
    return EstimatePeriod(buf, rect, true, window, range);
}

CVeltoPitch::CVeltoPitch() : CVeltoPitch(100.0, 100.0, 100, 100, 4, 4) {}

CVeltoPitch::CVeltoPitch(double nominalPitchX, double nominalPitchY, int windowWidth, int windowHeight, int rangeX,
                         int rangeY)
    : m_PitchX(0.0), m_PitchY(0.0), m_Rect(), m_NominalPitchX(nominalPitchX), m_NominalPitchY(nominalPitchY),
      m_WindowWidth(windowWidth), m_WindowHeight(windowHeight), m_RangeX(rangeX), m_RangeY(rangeY) {}

int CVeltoPitch::CheckPitch(CVeltoBuffer buf, CRect rect) {
    m_PitchX = 0.0;
    m_PitchY = 0.0;
    m_Rect = rect;

    __int64 pX = 0, pY = 0;
    if (!WholePitch(m_NominalPitchX, &pX) || !WholePitch(m_NominalPitchY, &pY)) return 0;
    if (rect.top < 0) return 0;
    if (m_RangeX < 0 || m_RangeY < 0) return 0;
    // The line's size is an int: a range whose profile cannot be counted in
    // one cannot be stored either.
    if (2 * static_cast<__int64>(m_RangeX) + 2 > INT_MAX || 2 * static_cast<__int64>(m_RangeY) + 2 > INT_MAX) return 0;
    if (!buf.IsValidBuffer()) return 0;

    // Both profiles are written from the start of the same line, which after
    // the two calls holds at least 2 * max(range) + 2 entries.
    CVeltoHive1B<__int64> m_DifferenceHive;
    if (!m_DifferenceHive.SetSize(2 * m_RangeX + 2, 0) || !m_DifferenceHive.SetSize(2 * m_RangeY + 2, 0)) return 0;
    __int64* const profile = m_DifferenceHive.GetAddress(0);

    const __int64 left = rect.left, top = rect.top;
    const __int64 w = m_WindowWidth, h = m_WindowHeight;
    const bool windowInside = InsideView(buf, left, top, w, h);

    double sX = -1.0;
    const __int64 firstX = pX - m_RangeX;
    if (windowInside && left + pX + 2 * static_cast<__int64>(m_RangeX) + w < rect.right &&
        InsideView(buf, left + firstX, top, w, h) &&
        InsideView(buf, left + firstX + 2 * static_cast<__int64>(m_RangeX) - 1, top, w, h)) {
        sX = SearchShift(buf, rect.left, rect.top, m_WindowWidth, m_WindowHeight, static_cast<int>(firstX), m_RangeX, 1,
                         0, profile);
    }
    if (sX >= 0.0) m_PitchX = static_cast<double>(firstX) + sX;

    double sY = -1.0;
    const __int64 firstY = pY - m_RangeY;
    if (windowInside && top + pY + 2 * static_cast<__int64>(m_RangeY) + h < rect.bottom &&
        InsideView(buf, left, top + firstY, w, h) &&
        InsideView(buf, left, top + firstY + 2 * static_cast<__int64>(m_RangeY) - 1, w, h)) {
        sY = SearchShift(buf, rect.left, rect.top, m_WindowWidth, m_WindowHeight, static_cast<int>(firstY), m_RangeY, 0,
                         1, profile);
    }
    if (sY >= 0.0) m_PitchY = static_cast<double>(firstY) + sY;

    return (sX >= 0.0 && sY >= 0.0) ? 1 : 0;
}
