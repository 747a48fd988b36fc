// Sub-pixel reads, block differences, brightness measures and the in-place
// orientation changes of CVeltoBuffer.
#include <veltobuffer/inspectionbuffer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Truncation toward zero into an int; the values here are small (a few pixel
// sums), so the conversion is always in range.
inline int Trunc(double value) { return static_cast<int>(value); }

// Splits a position into its truncated whole part and the remaining fraction.
struct Split {
    int whole;
    double frac;
};
inline Split SplitTrunc(double position) {
    const int whole = Trunc(position);
    return {whole, position - whole};
}

}  // namespace

// ---------------------------------------------------------------- sub-pixel reads

unsigned char CVeltoBuffer::GetPixel(double x, int y) const {
    const Split s = SplitTrunc(x);
    const unsigned char* row = GetDataAddress(0, y);
    if (s.frac == 0.0) return row[s.whole];
    const double v = (1.0 - s.frac) * row[s.whole] + s.frac * row[s.whole + 1];
    // Through int so that a (meaningless) negative position cannot turn into
    // an out-of-range float-to-byte conversion.
    return static_cast<unsigned char>(Trunc(v));
}

unsigned char CVeltoBuffer::GetPixel(int x, double y) const {
    const Split s = SplitTrunc(y);
    if (s.frac == 0.0) return GetPixel(x, s.whole);
    const double v = (1.0 - s.frac) * GetPixel(x, s.whole) + s.frac * GetPixel(x, s.whole + 1);
    return static_cast<unsigned char>(Trunc(v));
}

// ---------------------------------------------------------------- block differences
// The truncations sit exactly where each kernel's contract puts them: the
// noise thresholds built on these values depend on it.

int CVeltoBuffer::GetDiff32(int x, int y, double d) const {
    const Split s = SplitTrunc(static_cast<double>(x) + d);
    const double f = s.frac, g = 1.0 - f;
    int result = 0;
    for (int r = y; r <= y + 1; ++r) {
        const unsigned char* row = GetDataAddress(0, r);
        result += row[x] + row[x + 1] + row[x + 2];
        const unsigned char* p = row + s.whole;
        double moved = ((g * p[0] + p[1]) + p[2]);
        if (f != 0.0) moved = moved + f * p[3];
        result -= Trunc(moved);
    }
    return result;
}

int CVeltoBuffer::GetXDiff22(int x, int y, double d) const {
    const Split s = SplitTrunc(static_cast<double>(x) + d);
    const double f = s.frac, g = 1.0 - f;
    int result = 0;
    for (int r = y; r <= y + 1; ++r) {
        const unsigned char* row = GetDataAddress(0, r);
        result += row[x] + row[x + 1];
        const unsigned char* p = row + s.whole;
        double moved = g * p[0] + p[1];
        if (f != 0.0) moved = moved + f * p[2];
        result -= Trunc(moved);
    }
    return result;
}

int CVeltoBuffer::GetDiff23(int x, int y, double d) const {
    int result = 0;
    for (int r = y; r <= y + 2; ++r) result += GetPixel(x, r) + GetPixel(x + 1, r);
    const Split s = SplitTrunc(static_cast<double>(y) + d);
    const double f = s.frac, g = 1.0 - f;
    const int i = s.whole;
    result -= Trunc(g * GetPixel(x, i) + g * GetPixel(x + 1, i));
    result -= GetPixel(x, i + 1) + GetPixel(x + 1, i + 1);
    result -= GetPixel(x, i + 2) + GetPixel(x + 1, i + 2);
    if (f != 0.0) result -= Trunc(f * GetPixel(x, i + 3) + f * GetPixel(x + 1, i + 3));
    return result;
}

int CVeltoBuffer::GetYDiff22(int x, int y, double d) const {
    int result = 0;
    for (int r = y; r <= y + 1; ++r) result += GetPixel(x, r) + GetPixel(x + 1, r);
    const Split s = SplitTrunc(static_cast<double>(y) + d);
    const double f = s.frac, g = 1.0 - f;
    const int i = s.whole;
    result -= Trunc(g * (GetPixel(x, i) + GetPixel(x + 1, i)));
    result -= GetPixel(x, i + 1) + GetPixel(x + 1, i + 1);
    if (f != 0.0) result -= Trunc(f * (GetPixel(x, i + 2) + GetPixel(x + 1, i + 2)));
    return result;
}

// ---------------------------------------------------------------- measures

int CVeltoBuffer::GetVar(int x, int y, int start) const {
    const int c = GetPixel(x, y);
    int m = start;
    for (int r = y - 1; r <= y; ++r) {
        for (int col = x - 1; col <= x; ++col) {
            const int diff = GetPixel(col, r) - c;
            m = std::max(m, diff < 0 ? -diff : diff);
        }
    }
    return m;
}

float CVeltoBuffer::GetMeanBright() const {
    if (!IsValidBuffer()) return 0.0f;
    // 64 bits: a 32-bit sum overflows once more than 8 421 504 pixels are 255.
    std::int64_t sum = 0;
    for (int y = 0; y < m_Height; ++y) {
        const unsigned char* row = GetDataAddress(0, y);
        for (int x = 0; x < m_Width; ++x) sum += row[x];
    }
    const std::int64_t count = static_cast<std::int64_t>(m_Width) * m_Height;
    return static_cast<float>(sum) / static_cast<float>(count);
}

void CVeltoBuffer::AdjustBright(const CVeltoBuffer& reference) {
    if (!IsValidBuffer() || !reference.IsValidBuffer()) return;
    const float referenceMean = reference.GetMeanBright();
    const float ownMean = GetMeanBright();
    // A zero mean means every pixel is 0, outside the adjusted band anyway.
    if (ownMean == 0.0f) return;
    const double ratio = static_cast<double>(referenceMean / ownMean);
    for (int y = 0; y < m_Height; ++y) {
        unsigned char* row = GetDataAddress(0, y);
        for (int x = 0; x < m_Width; ++x) {
            const int p = row[x];
            if (p < 40 || p > 200) continue;
            const double v = ratio * p;
            // Compare before converting: a huge ratio must not overflow the int.
            row[x] = v >= 255.0 ? 255 : static_cast<unsigned char>(Trunc(v));
        }
    }
}

// ---------------------------------------------------------------- transforms

namespace {

// Swaps a[k] with b[n - 1 - k] for k = 0 ... n - 1 (a and b distinct rows):
// eight bytes at a time through byte-reversed 64-bit words.
void SwapReversed(unsigned char* a, unsigned char* b, int n) {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + k, 8);
        std::memcpy(&wb, b + n - k - 8, 8);
        wa = __builtin_bswap64(wa);
        wb = __builtin_bswap64(wb);
        std::memcpy(a + k, &wb, 8);
        std::memcpy(b + n - k - 8, &wa, 8);
    }
    for (; k < n; ++k) std::swap(a[k], b[n - 1 - k]);
}

}  // namespace

void CVeltoBuffer::RotateImage() {
    if (!IsValidBuffer()) return;
    for (int y = 0; y < m_Height / 2; ++y) {
        SwapReversed(GetDataAddress(0, y), GetDataAddress(0, m_Height - 1 - y), m_Width);
    }
    if (m_Height % 2 != 0) {
        unsigned char* middle = GetDataAddress(0, m_Height / 2);
        std::reverse(middle, middle + m_Width);
    }
}

void CVeltoBuffer::FlipUpDown() {
    if (!IsValidBuffer()) return;
    // Swapping row pairs in place gives the mirror without a temporary block.
    for (int y = 0; y < m_Height / 2; ++y) {
        unsigned char* top = GetDataAddress(0, y);
        std::swap_ranges(top, top + m_Width, GetDataAddress(0, m_Height - 1 - y));
    }
}
