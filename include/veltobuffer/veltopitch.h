// Pitch inspection: the difference line and the pitch check.
#ifndef VELTOBUFFER_VELTOPITCH_H
#define VELTOBUFFER_VELTOPITCH_H

#include <veltobuffer/inspectionbuffer.h>

#include <cassert>
#include <new>

// A growable one-dimensional line of values of type T, the profile store of
// the pitch check (which uses CVeltoHive1B<__int64>).
//
// The line owns its block and is therefore not copyable. Its block only
// grows: a smaller size reuses the block, and the size in use never exceeds
// the capacity. Entries obtained by growing are default-initialised, which for
// arithmetic types means unwritten: write an entry before reading it.
template <class T>
class CVeltoHive1B {
public:
    CVeltoHive1B() : m_Size(0), m_Capacity(0), m_Data(nullptr) {}
    virtual ~CVeltoHive1B() { delete[] m_Data; }

    CVeltoHive1B(const CVeltoHive1B&) = delete;
    CVeltoHive1B& operator=(const CVeltoHive1B&) = delete;

    // Makes the line hold size entries and returns 1, or 0 when the storage
    // cannot be allocated.
    // - size must be at least 1 (debug assertion). Release builds return 0
    //   and leave the line as it was.
    // - size <= capacity: the block and its contents stay, also when the line
    //   shrinks.
    // - Growing allocates a new block of exactly size entries. When keep is
    //   not 0 the entries in use before the call are copied into it. If that
    //   allocation fails, an empty line stays empty; a line with a block keeps
    //   the block but its size in use drops to 0.
    int SetSize(int size, int keep) {
        assert(size > 0 && "CVeltoHive1B::SetSize needs a size of at least 1");
        if (size <= 0) return 0;

        if (m_Data == nullptr) {
            T* block = new (std::nothrow) T[size];
            if (block == nullptr) return 0;
            m_Data = block;
            m_Size = m_Capacity = size;
            return 1;
        }

        if (m_Capacity >= size) {
            m_Size = size;
            return 1;
        }

        T* block = new (std::nothrow) T[size];
        if (block == nullptr) {
            m_Size = 0;
            return 0;
        }
        if (keep != 0) {
            for (int i = 0; i < m_Size; ++i) block[i] = m_Data[i];
        }
        delete[] m_Data;
        m_Data = block;
        m_Size = m_Capacity = size;
        return 1;
    }

    // Number of entries in use.
    int GetSize() const { return m_Size; }
    // Number of entries the block holds (at least GetSize()).
    int GetCapacity() const { return m_Capacity; }

    // Address of entry index, or null when index < 0 or index >= GetSize().
    // Entries of the block beyond the size in use have no address here.
    T* GetAddress(int index) const {
        if (index < 0 || index > m_Size - 1) return nullptr;
        return m_Data + index;
    }

protected:
    int m_Size;      // entries in use
    int m_Capacity;  // entries allocated
    T* m_Data;       // the block (array new), or null
};

// Measures the horizontal and vertical period (pitch) of a repeating pattern.
//
// A check compares the window of m_WindowWidth x m_WindowHeight pixels at the
// top-left corner of the inspection rectangle with the same window shifted
// right (horizontal pitch) or down (vertical pitch) by each whole-pixel shift
// p - range ... p + range - 1, where p is the expected pitch truncated to an
// integer. The shift with the smallest sum of absolute differences, refined
// below one pixel by a symmetric-V fit, is the measured pitch. The comparison
// uses the first 16 * floor(m_WindowWidth / 16) columns of each window row.
//
// The fields are public: the results are read from them and the settings may
// be assigned directly. Objects copy as plain values.
class VELTO_API CVeltoPitch {
public:
    // ---- Results of the last check
    double m_PitchX;  // horizontal pitch in pixels; 0.0 when not found
    double m_PitchY;  // vertical pitch in pixels; 0.0 when not found
    CRect m_Rect;     // the inspection rectangle of the last check

    // ---- Settings
    double m_NominalPitchX;  // expected horizontal pitch (default 100.0)
    double m_NominalPitchY;  // expected vertical pitch (default 100.0)
    int m_WindowWidth;       // width of the compared window (default 100)
    int m_WindowHeight;      // height of the compared window (default 100)
    int m_RangeX;            // horizontal search range (default 4)
    int m_RangeY;            // vertical search range (default 4)

    CVeltoPitch();
    CVeltoPitch(double nominalPitchX, double nominalPitchY, int windowWidth, int windowHeight, int rangeX, int rangeY);
    CVeltoPitch(const CVeltoPitch&) = default;
    CVeltoPitch(CVeltoPitch&&) = default;
    CVeltoPitch& operator=(const CVeltoPitch&) = default;
    CVeltoPitch& operator=(CVeltoPitch&&) = default;

    // Measures both pitches of the pattern in buf inside rect and returns 1
    // when both were found, otherwise 0. Each direction is measured on its
    // own; a direction not found leaves its pitch at 0.0.
    //
    // A found pitch lies in (p - range + 0.5, p + range - 1.5]; a minimum at
    // the first or last shift is not a pitch, so ranges below 2 never find
    // one. A direction is measured only when its shifted windows fit inside
    // rect with 2 * range pixels to spare beyond p:
    //     horizontal: rect.left + p + 2 * m_RangeX + m_WindowWidth  < rect.right
    //     vertical:   rect.top  + p + 2 * m_RangeY + m_WindowHeight < rect.bottom
    // and only when every pixel it reads lies inside buf.
    //
    // Returns 0 at once, with both pitches 0.0 and m_Rect = rect, when an
    // expected pitch is below 10 (or not a number), rect.top < 0, a range is
    // negative, buf is not a usable view (IsValidBuffer) or the profile
    // storage cannot be allocated.
    int CheckPitch(CVeltoBuffer buf, CRect rect);

    // Estimate the horizontal (X) or vertical (Y) period of the pattern in
    // buf inside rect, in pixels with a fraction, as an expected pitch for a
    // check when none is known. window and range are the check's window
    // extent and search range in that direction (m_WindowWidth and m_RangeX,
    // or m_WindowHeight and m_RangeY); callers round the estimate to a whole
    // pixel, at least 10, before checking from it.
    //
    // The difference line holds, for each step along the direction, the
    // absolute differences of neighbouring pixels summed across rect; its
    // normalised autocorrelation peaks at multiples of the period. The
    // candidate is the shortest lag whose peak reaches 0.8 of the highest
    // one, refined by a parabola through the peak and its neighbours (by at
    // most half a pixel). As the line of a symmetric pattern (a sine) also
    // repeats at half the period, and the split peaks of a hard-edged
    // pattern of fractional period can leave a multiple highest, the
    // candidate P is then checked the way a pitch check compares: the window
    // (window steps along the direction, all of rect across) against its copy
    // shifted by a lag, as the sum of absolute differences. Of P / 2, P and
    // 2 * P (each at the better of the whole lags around it that lie in the
    // lag range below), the estimate is the shortest whose difference is within a tenth
    // of the window's spread (sum of |pixel - mean|) of the smallest: a
    // period beats its multiples, and a half period, whose shifted copy is
    // inverted, loses. The estimate is returned unrounded; a window of fewer
    // than 16 compared columns keeps P. Lags from 10 up to
    //     extent - window - 2 * range - 1   (extent: rect's width or height)
    // are considered, and at most half the line's length, so that the
    // shifted windows of the check can still fit in rect.
    //
    // Returns 0.0 when no period shows (no peak reaches 0.2, as for a flat or
    // patternless image, or no lag is left to consider), when buf is not a
    // usable view (IsValidBuffer), rect does not lie inside it, window or
    // range is negative, or the line cannot be allocated.
    static double EstimatePitchX(CVeltoBuffer buf, CRect rect, int window, int range);
    static double EstimatePitchY(CVeltoBuffer buf, CRect rect, int window, int range);
};

#endif  // VELTOBUFFER_VELTOPITCH_H
