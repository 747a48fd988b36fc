// The pitch check: the window at the rectangle's top-left corner compared with
// shifted copies of itself.
#include <veltobuffer/veltopitch.h>
#include <veltobuffer/veltomath.h>

#include <climits>

namespace {

// Expected pitches at or above this can never fit inside a view (whose sizes
// are ints); capping them keeps the conversion to an integer defined.
constexpr double kPitchCap = 4294967296.0;

// The expected pitch truncated toward zero; false when it is below 10 or not
// a number.
bool WholePitch(double nominal, __int64* whole)
{
    if (!(nominal >= 10.0))
        return false;
    *whole = nominal >= kPitchCap ? static_cast<__int64>(kPitchCap) : static_cast<__int64>(nominal);
    return true;
}

// Whether the w x h area at (x, y) lies inside the view. Worked in 64 bits so
// that no sum of settings can wrap.
bool InsideView(const CVeltoBuffer& buf, __int64 x, __int64 y, __int64 w, __int64 h)
{
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= buf.GetWidth() &&
           y + h <= buf.GetHeight();
}

// Fills profile[0 .. 2 * range - 1] with the differences between the window at
// (left, top) and the window at (left + dx * (first + i), top + dy * (first + i)),
// where first = pitch - range, and returns the refined position of the
// smallest one in profile units, or -1.0 when none is found. The caller has
// checked that every window lies inside the view.
double SearchShift(const CVeltoBuffer& buf, int left, int top, int w, int h, int first, int range,
                   int dx, int dy, __int64* profile)
{
    const int count = 2 * range;
    for (int i = 0; i < count; ++i) {
        const int shift = first + i;
        profile[i] = CVeltoMath::GetAbsDiff(buf, left, top, w, h, buf, left + dx * shift,
                                            top + dy * shift);
    }
    return CVeltoMath::SearchMinimum(profile, count);
}

}  // namespace

CVeltoPitch::CVeltoPitch() : CVeltoPitch(100.0, 100.0, 100, 100, 4, 4) {}

CVeltoPitch::CVeltoPitch(double nominalPitchX, double nominalPitchY, int windowWidth,
                         int windowHeight, int rangeX, int rangeY)
    : m_PitchX(0.0),
      m_PitchY(0.0),
      m_Rect(),
      m_NominalPitchX(nominalPitchX),
      m_NominalPitchY(nominalPitchY),
      m_WindowWidth(windowWidth),
      m_WindowHeight(windowHeight),
      m_RangeX(rangeX),
      m_RangeY(rangeY)
{
}

int CVeltoPitch::CheckPitch(CVeltoBuffer buf, CRect rect)
{
    m_PitchX = 0.0;
    m_PitchY = 0.0;
    m_Rect = rect;

    __int64 pX = 0, pY = 0;
    if (!WholePitch(m_NominalPitchX, &pX) || !WholePitch(m_NominalPitchY, &pY))
        return 0;
    if (rect.top < 0)
        return 0;
    if (m_RangeX < 0 || m_RangeY < 0)
        return 0;
    // The line's size is an int: a range whose profile cannot be counted in
    // one cannot be stored either.
    if (2 * static_cast<__int64>(m_RangeX) + 2 > INT_MAX ||
        2 * static_cast<__int64>(m_RangeY) + 2 > INT_MAX)
        return 0;
    if (!buf.IsValidBuffer())
        return 0;

    // Both profiles are written from the start of the same line, which after
    // the two calls holds at least 2 * max(range) + 2 entries.
    CVeltoHive1B<__int64> m_DifferenceHive;
    if (!m_DifferenceHive.SetSize(2 * m_RangeX + 2, 0) ||
        !m_DifferenceHive.SetSize(2 * m_RangeY + 2, 0))
        return 0;
    __int64* const profile = m_DifferenceHive.GetAddress(0);

    const __int64 left = rect.left, top = rect.top;
    const __int64 w = m_WindowWidth, h = m_WindowHeight;
    const bool windowInside = InsideView(buf, left, top, w, h);

    double sX = -1.0;
    const __int64 firstX = pX - m_RangeX;
    if (windowInside && left + pX + 2 * static_cast<__int64>(m_RangeX) + w < rect.right &&
        InsideView(buf, left + firstX, top, w, h) &&
        InsideView(buf, left + firstX + 2 * static_cast<__int64>(m_RangeX) - 1, top, w, h)) {
        sX = SearchShift(buf, rect.left, rect.top, m_WindowWidth, m_WindowHeight,
                         static_cast<int>(firstX), m_RangeX, 1, 0, profile);
    }
    if (sX >= 0.0)
        m_PitchX = static_cast<double>(firstX) + sX;

    double sY = -1.0;
    const __int64 firstY = pY - m_RangeY;
    if (windowInside && top + pY + 2 * static_cast<__int64>(m_RangeY) + h < rect.bottom &&
        InsideView(buf, left, top + firstY, w, h) &&
        InsideView(buf, left, top + firstY + 2 * static_cast<__int64>(m_RangeY) - 1, w, h)) {
        sY = SearchShift(buf, rect.left, rect.top, m_WindowWidth, m_WindowHeight,
                         static_cast<int>(firstY), m_RangeY, 0, 1, profile);
    }
    if (sY >= 0.0)
        m_PitchY = static_cast<double>(firstY) + sY;

    return (sX >= 0.0 && sY >= 0.0) ? 1 : 0;
}
