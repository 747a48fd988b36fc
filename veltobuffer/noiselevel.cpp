#include <veltobuffer/noiselevel.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace {

// trunc(total * ratio) in double precision, at least 1 and at most INT_MAX;
// a ratio that is not a number gives 1.
int TargetFromRatio(int total, double ratio) {
    const double target = std::trunc(static_cast<double>(total) * ratio);
    if (!(target >= 1.0)) return 1;
    if (target >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(target);
}

// A shift the scans and marks accept: 0 or more (so not a NaN either).
bool UsableShift(double shift) { return shift >= 0.0; }

// trunc(shift) of a usable shift, held at the largest int where it would not
// fit one. The extents are formed in 64 bits from it, so they are exact for
// every shift below 2^31, and a held shift leaves nothing to visit in any view
// (size - INT_MAX - 5 < 0).
int WholePart(double shift) { return shift < static_cast<double>(INT_MAX) ? static_cast<int>(shift) : INT_MAX; }

// size - whole - 5 kept inside the int range.
int Extent(int size, int whole) {
    const long long extent = static_cast<long long>(size) - whole - 5;
    return extent < INT_MIN ? INT_MIN : static_cast<int>(extent);
}

// Edge-mode values along the rows: GetDiff32(x, y, shift) / 6. The block on
// the last row would read the row below the image; there it is computed on a
// two-row copy of the last row instead (see the class comment in the header).
// Without memory for that copy the last row has no value (Has returns false).
class RowBlocks {
public:
    explicit RowBlocks(const CVeltoBuffer& image) : m_Image(image), m_LastRow(image.GetHeight() - 1) {
        const int width = image.GetWidth();
        const int rowWidth = CVeltoBuffer::ChangeDataWidth(width);
        try {
            m_Memory.assign(2 * static_cast<size_t>(rowWidth), 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        const unsigned char* last = image.GetDataAddress(0, m_LastRow);
        std::memcpy(m_Memory.data(), last, static_cast<size_t>(width));
        std::memcpy(m_Memory.data() + rowWidth, last, static_cast<size_t>(width));
        m_Last.SetBuffer(m_Memory.data(), width, 2);
    }
    bool Has(int y) const { return y < m_LastRow || !m_Memory.empty(); }
    int operator()(int x, int y, double shift) const {
        return (y < m_LastRow ? m_Image.GetDiff32(x, y, shift) : m_Last.GetDiff32(x, 0, shift)) / 6;
    }

private:
    const CVeltoBuffer& m_Image;
    const int m_LastRow;
    std::vector<unsigned char> m_Memory;
    CVeltoBuffer m_Last;
};

// Edge-mode values down the columns: GetDiff23(x, y, shift) / 6, the block on
// the last column computed on a two-column copy of the last column.
class ColumnBlocks {
public:
    explicit ColumnBlocks(const CVeltoBuffer& image) : m_Image(image), m_LastColumn(image.GetWidth() - 1) {
        const int height = image.GetHeight();
        const int rowWidth = CVeltoBuffer::ChangeDataWidth(2);
        try {
            m_Memory.assign(static_cast<size_t>(rowWidth) * static_cast<size_t>(height), 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        for (int y = 0; y < height; ++y) {
            const unsigned char value = image.GetPixel(m_LastColumn, y);
            m_Memory[static_cast<size_t>(y) * rowWidth] = value;
            m_Memory[static_cast<size_t>(y) * rowWidth + 1] = value;
        }
        m_Last.SetBuffer(m_Memory.data(), 2, height);
    }
    bool Has(int x) const { return x < m_LastColumn || !m_Memory.empty(); }
    int operator()(int x, int y, double shift) const {
        return (x < m_LastColumn ? m_Image.GetDiff23(x, y, shift) : m_Last.GetDiff23(0, y, shift)) / 6;
    }

private:
    const CVeltoBuffer& m_Image;
    const int m_LastColumn;
    std::vector<unsigned char> m_Memory;
    CVeltoBuffer m_Last;
};

// Paints one mark: 255 above the threshold, 0 below its negative, nothing
// otherwise, and nothing outside the marks buffer.
inline void Mark(CVeltoBuffer& marks, int x, int y, int d, int threshold) {
    if (x < 0 || y < 0 || x >= marks.GetWidth() || y >= marks.GetHeight()) return;
    if (d > threshold) {
        marks.SetPixel(x, y, 255);
    } else if (d < -static_cast<long long>(threshold)) {
        marks.SetPixel(x, y, 0);
    }
}

// The body of the four mark operations. The position along the shift's axis
// (x when alongX, else y) runs from `from` to `to` inclusive in steps of step
// (+1 or -1) in the outer loop, every position across it in the inner loop;
// each difference is painted offset pixels further along the axis. An empty
// range visits nothing. The order is the operation's own, which matters when
// source and marks are one buffer.
template <bool alongX>
void MarkAlongAxis(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold, int edgeMode, long long from,
                   long long to, int step, int offset) {
    if (step > 0 ? from > to : from < to) return;
    const int across = alongX ? source.GetHeight() : source.GetWidth();
    const auto visit = [&](const auto& has, const auto& difference) {
        for (long long along = from; step > 0 ? along <= to : along >= to; along += step) {
            for (int q = 0; q < across; ++q) {
                const int x = alongX ? static_cast<int>(along) : q;
                const int y = alongX ? q : static_cast<int>(along);
                if (!has(q)) continue;
                if (alongX)
                    Mark(marks, x + offset, y, difference(x, y), threshold);
                else
                    Mark(marks, x, y + offset, difference(x, y), threshold);
            }
        }
    };
    if (edgeMode != 0) {
        // Row blocks have a value on every row but perhaps the last, column
        // blocks on every column but perhaps the last: the position across.
        const typename std::conditional<alongX, RowBlocks, ColumnBlocks>::type blocks(source);
        visit([&](int q) { return blocks.Has(q); }, [&](int x, int y) { return blocks(x, y, shift); });
    } else {
        visit([](int) { return true; },
              [&](int x, int y) {
                  if constexpr (alongX)
                      return source.GetPixel(x, y) - source.GetPixel(x + shift, y);
                  else
                      return source.GetPixel(x, y) - source.GetPixel(x, y + shift);
              });
    }
}

}  // namespace

// ---------------------------------------------------------------- scans
// The table does not depend on the order in which values are counted, so the
// scans walk row by row, the order in which the pixels lie in memory.

int CNoiseLevel::FindXNoiseLevel(CVeltoBuffer& buffer, double shift, int edgeMode) {
    const int height = buffer.GetHeight();
    if (!UsableShift(shift)) {
        m_ScanWidth = 0;
        m_ScanHeight = height;
        return 1;
    }
    const int extent = Extent(buffer.GetWidth(), WholePart(shift));
    m_ScanWidth = extent;
    m_ScanHeight = height;
    if (!buffer.IsValidBuffer() || extent <= 0) return 1;

    if (edgeMode != 0) {
        const RowBlocks blocks(buffer);
        for (int y = 0; y < height; ++y) {
            if (!blocks.Has(y)) continue;
            for (int x = 0; x < extent; ++x) CountNoise(blocks(x, y, shift));
        }
    } else {
        for (int y = 0; y < height; ++y) {
            const unsigned char* row = buffer.GetDataAddress(0, y);
            for (int x = 0; x < extent; ++x) CountNoise(row[x] - buffer.GetPixel(x + shift, y));
        }
    }
    return 1;
}

int CNoiseLevel::FindYNoiseLevel(CVeltoBuffer& buffer, double shift, int edgeMode) {
    const int width = buffer.GetWidth();
    if (!UsableShift(shift)) {
        m_ScanWidth = width;
        m_ScanHeight = 0;
        return 1;
    }
    const int extent = Extent(buffer.GetHeight(), WholePart(shift));
    m_ScanWidth = width;
    m_ScanHeight = extent;
    if (!buffer.IsValidBuffer() || extent <= 0) return 1;

    if (edgeMode != 0) {
        const ColumnBlocks blocks(buffer);
        for (int y = 0; y < extent; ++y) {
            for (int x = 0; x < width; ++x) {
                if (blocks.Has(x)) CountNoise(blocks(x, y, shift));
            }
        }
    } else {
        for (int y = 0; y < extent; ++y) {
            const unsigned char* row = buffer.GetDataAddress(0, y);
            const double partner = y + shift;
            for (int x = 0; x < width; ++x) CountNoise(row[x] - buffer.GetPixel(x, partner));
        }
    }
    return 1;
}

// ---------------------------------------------------------------- marks
// These keep the visiting order of their table: when source and marks are the
// same buffer, later differences see earlier marks, and the order decides.

int CNoiseLevel::DrawNoisePixel2Right(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                      unsigned char, int edgeMode) {
    if (!UsableShift(shift) || !source.IsValidBuffer() || !marks.IsValidBuffer()) return 1;
    const long long last = static_cast<long long>(Extent(source.GetWidth(), WholePart(shift))) - 1;
    MarkAlongAxis<true>(source, marks, shift, threshold, edgeMode, 0, last, 1, 0);
    return 1;
}

int CNoiseLevel::DrawNoisePixel2Left(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                     unsigned char, int edgeMode) {
    if (!UsableShift(shift) || !source.IsValidBuffer() || !marks.IsValidBuffer()) return 1;
    const int first = Extent(source.GetWidth(), WholePart(shift));
    if (first < 0) return 1;
    const int nearest = static_cast<int>(shift + 0.5);  // shift < width here
    MarkAlongAxis<true>(source, marks, shift, threshold, edgeMode, first, 0, -1, nearest);
    return 1;
}

int CNoiseLevel::DrawNoisePixel2Bottom(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                       unsigned char, int edgeMode) {
    if (!UsableShift(shift) || !source.IsValidBuffer() || !marks.IsValidBuffer()) return 1;
    const long long last = static_cast<long long>(Extent(source.GetHeight(), WholePart(shift))) - 1;
    MarkAlongAxis<false>(source, marks, shift, threshold, edgeMode, 0, last, 1, 0);
    return 1;
}

int CNoiseLevel::DrawNoisePixel2Top(CVeltoBuffer& source, CVeltoBuffer& marks, double shift, int threshold,
                                    unsigned char, int edgeMode) {
    if (!UsableShift(shift) || !source.IsValidBuffer() || !marks.IsValidBuffer()) return 1;
    const int first = Extent(source.GetHeight(), WholePart(shift));
    if (first < 0) return 1;
    const int nearest = static_cast<int>(shift + 0.5);  // shift < height here
    MarkAlongAxis<false>(source, marks, shift, threshold, edgeMode, first, 0, -1, nearest);
    return 1;
}

// ---------------------------------------------------------------- recommendations

// The sums below run in 64 bits so that a table filled near its limits
// (entries set by hand, or pooled scans) never overflows on the way.

namespace {
// A count of values as an int: like the table's entries, it stops at the
// largest int (a sum of entries can exceed it once the pool passes 2^31).
int HeldCount(long long count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }
}  // namespace

int CNoiseLevel::RecommendThreshold(int target) {
    long long above = 0;
    for (int level = 255; level >= 0; --level) {
        if (m_NoiseCount[level] >= target) {
            m_AboveCount = HeldCount(above);
            m_Threshold = level;
            return level;
        }
        above += m_NoiseCount[level];
    }
    m_AboveCount = HeldCount(above);
    m_Threshold = 0;
    return 0;
}

int CNoiseLevel::RecommendThresholdAccumulative(int target) {
    long long running = 0;
    for (int level = 255; level >= 0; --level) {
        const long long above = running;
        running += m_NoiseCount[level];
        if (running >= target) {
            m_AboveCount = static_cast<int>(above);
            m_Threshold = level;
            return level;
        }
    }
    m_Threshold = 0;
    return 0;
}

int CNoiseLevel::RecommendThreshold1(double ratio) {
    m_TargetCount = TargetFromRatio(m_TotalCount, ratio);
    return RecommendThreshold(m_TargetCount);
}

int CNoiseLevel::RecommendThreshold2(double ratio) {
    m_TargetCount = TargetFromRatio(m_TotalCount, ratio);
    for (int level = 0; level <= 255; ++level) {
        if (m_NoiseCount[level] <= m_TargetCount) {
            // Summed from the entries themselves: once m_TotalCount has
            // stopped at the largest int, the total less the entries below
            // would no longer be the count above (it could even be negative).
            long long above = 0;
            for (int higher = level + 1; higher <= 255; ++higher) above += m_NoiseCount[higher];
            m_AboveCount = HeldCount(above);
            m_Threshold = level;
            return level;
        }
    }
    // Every level counts more than the target: the values that no entry holds,
    // none for a table filled by counting.
    long long unaccounted = m_TotalCount;
    for (const int count : m_NoiseCount) unaccounted -= count;
    m_AboveCount = HeldCount(unaccounted > 0 ? unaccounted : 0);
    m_Threshold = 0;
    return 0;
}

int CNoiseLevel::RecommendThreshold3(double ratio) {
    m_TargetCount = TargetFromRatio(m_TotalCount, ratio);
    return RecommendThresholdAccumulative(m_TargetCount);
}

// ---------------------------------------------------------------- drawing

void CNoiseLevel::DrawNoiseLevel(CDC* dc) const {
    if (m_Threshold <= 0 || dc == nullptr) return;

    for (int level = 0; level < 255; ++level) {
        const int count = GetNoiseCount(level);
        if (count > 0) {
            dc->MoveTo(level, 500);
            dc->LineTo(level, 500 - count);
        }
    }

    char text[400];
    int length = std::snprintf(text, sizeof text, "Threshold:%d[%d-%d][%d/%d/%d]", m_Threshold, m_ScanWidth,
                               m_ScanHeight, m_TargetCount, m_AboveCount, m_TotalCount);
    if (length < 0) length = 0;
    if (length >= static_cast<int>(sizeof text)) length = static_cast<int>(sizeof text) - 1;

    const int first = m_Threshold - 3 > 0 ? m_Threshold - 3 : 0;
    for (int level = first; level < 255; ++level) {
        const int count = GetNoiseCount(level);
        if (count <= 0) continue;
        // Format the entry on its own first, so that one that would not fit
        // whole is left out rather than cut.
        char entry[48];
        const int entryLength = std::snprintf(entry, sizeof entry, ", %d[%d]", level, count);
        if (entryLength < 0 || length + entryLength >= static_cast<int>(sizeof text)) break;
        std::memcpy(text + length, entry, static_cast<size_t>(entryLength) + 1);
        length += entryLength;
        if (length > 390) break;
    }

    // The surface takes the text as a CString, which allocates: without the
    // memory for it the text is left out rather than an exception let out.
    CString line;
    try {
        line = CString(text);
    } catch (const std::bad_alloc&) {
        return;
    }
    dc->TextOut(50, 100, line);
}

// ---------------------------------------------------------------- focus

int CNoiseLevel::CalFocusValue(CVeltoBuffer& buffer) {
    const int width = buffer.GetWidth();
    const int height = buffer.GetHeight();
    if (buffer.GetDataAddress() == nullptr || width <= 0 || height <= 0) return 0;

    // Every term is a whole number, so a 64-bit row sum added to the double
    // total gives the same total as adding term by term in double.
    double sum = 0.0;
    for (int y = 0; y + 1 < height; ++y) {
        const unsigned char* row = buffer.GetDataAddress(0, y);
        const unsigned char* below = buffer.GetDataAddress(0, y + 1);
        long long rowSum = 0;
        for (int x = 0; x + 1 < width; ++x) {
            const int dx = row[x] - row[x + 1];
            const int dy = row[x] - below[x];
            rowSum += dx * dx + dy * dy;
        }
        sum += static_cast<double>(rowSum);
    }
    const double focus = std::trunc(sum / width);
    if (focus >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(focus);
}
