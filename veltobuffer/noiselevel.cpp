#include <veltobuffer/noiselevel.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// trunc(total * ratio) in double precision, at least 1 and at most INT_MAX;
// a ratio that is not a number gives 1.
int TargetFromRatio(int total, double ratio) {
    const double target = std::trunc(static_cast<double>(total) * ratio);
    if (!(target >= 1.0)) return 1;
    if (target >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(target);
}

}  // namespace

// ---------------------------------------------------------------- recommendations

// The sums below run in 64 bits so that a table filled near its limits
// (entries set by hand, or pooled scans) never overflows on the way.

int CNoiseLevel::RecommendThreshold(int target) {
    long long above = 0;
    for (int level = 255; level >= 0; --level) {
        if (m_NoiseCount[level] >= target) {
            m_AboveCount = static_cast<int>(above);
            m_Threshold = level;
            return level;
        }
        above += m_NoiseCount[level];
    }
    m_AboveCount = static_cast<int>(above);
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
    long long above = m_TotalCount;
    for (int level = 0; level <= 255; ++level) {
        above -= m_NoiseCount[level];
        if (m_NoiseCount[level] <= m_TargetCount) {
            m_AboveCount = static_cast<int>(above);
            m_Threshold = level;
            return level;
        }
    }
    m_AboveCount = static_cast<int>(above);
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

    dc->TextOut(50, 100, CString(text));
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
