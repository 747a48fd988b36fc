#include <veltobuffer/noiselevel.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// A drawing surface that keeps every call, for checking what was drawn.
class RecordingDC : public CDC {
public:
    struct Call {
        char kind;  // 'M' MoveTo, 'L' LineTo, 'T' TextOut
        int x, y;
        std::string text;
    };
    void MoveTo(int x, int y) override { calls.push_back({'M', x, y, std::string()}); }
    void LineTo(int x, int y) override { calls.push_back({'L', x, y, std::string()}); }
    void TextOut(int x, int y, const CString& text) override { calls.push_back({'T', x, y, text.GetString()}); }
    std::vector<Call> calls;
};

// The table of counts 500, 300, 150, 40, 10 at magnitudes 0 ... 4 (total 1000).
CNoiseLevel FiveLevelTable() {
    CNoiseLevel noise;
    const int counts[] = {500, 300, 150, 40, 10};
    for (int level = 0; level < 5; ++level) {
        for (int i = 0; i < counts[level]; ++i) noise.CountNoise(level % 2 ? -level : level);
    }
    return noise;
}

// A view whose rows lie a given distance apart.
class StridedView : public CVeltoBuffer {
public:
    StridedView(unsigned char* data, int width, int height, int rowWidth) : CVeltoBuffer(data, width, height) {
        m_DataWidth = rowWidth;
    }
};

}  // namespace

// ---------------------------------------------------------------- table

TEST(NoiseTable, StartsEmptyAndResetEmptiesOnlyTheTable) {
    CNoiseLevel noise;
    EXPECT_EQ(noise.m_TotalCount, 0);
    EXPECT_EQ(noise.m_Threshold, -1);
    EXPECT_EQ(noise.m_AboveCount, 0);
    EXPECT_EQ(noise.m_TargetCount, 0);
    EXPECT_EQ(noise.m_ScanWidth, 0);
    EXPECT_EQ(noise.m_ScanHeight, 0);
    for (int level = 0; level < 256; ++level) EXPECT_EQ(noise.GetNoiseCount(level), 0) << level;

    noise = FiveLevelTable();
    noise.RecommendThreshold3(0.05);
    noise.m_ScanWidth = 623;
    noise.m_ScanHeight = 480;
    noise.ResetCount();
    EXPECT_EQ(noise.m_TotalCount, 0);
    EXPECT_EQ(noise.m_Threshold, -1);
    EXPECT_EQ(noise.GetNoiseCount(0), 0);
    EXPECT_EQ(noise.m_AboveCount, 10);
    EXPECT_EQ(noise.m_TargetCount, 50);
    EXPECT_EQ(noise.m_ScanWidth, 623);
    EXPECT_EQ(noise.m_ScanHeight, 480);
}

TEST(NoiseTable, CountsByMagnitude) {
    CNoiseLevel noise;
    EXPECT_EQ(noise.CountNoise(-7), 1);
    EXPECT_EQ(noise.CountNoise(7), 2);
    EXPECT_EQ(noise.CountNoise(255), 1);
    EXPECT_EQ(noise.CountNoise(-255), 2);
    EXPECT_EQ(noise.GetNoiseCount(-7), 2);
    EXPECT_EQ(noise.GetNoiseCount(7), 2);
    EXPECT_EQ(noise.GetNoiseCount(255), 2);
    EXPECT_EQ(noise.GetNoiseCount(6), 0);
    EXPECT_EQ(noise.m_TotalCount, 4);

    CNoiseLevel copy = noise;
    noise.ResetCount();
    EXPECT_EQ(copy.GetNoiseCount(7), 2);
    EXPECT_EQ(copy.m_TotalCount, 4);
}

#ifndef NDEBUG
TEST(NoiseTableDeathTest, MagnitudeAbove255StopsAtAnAssertionNamingTheHeader) {
    CNoiseLevel noise;
    EXPECT_DEATH(noise.CountNoise(256), "include/veltobuffer/noiselevel");
    EXPECT_DEATH(noise.CountNoise(-256), "include/veltobuffer/noiselevel");
    EXPECT_DEATH(noise.CountNoise(INT_MIN), "include/veltobuffer/noiselevel");
    EXPECT_DEATH(noise.GetNoiseCount(1000), "include/veltobuffer/noiselevel");
}
#else
TEST(NoiseTable, MagnitudeAbove255IsIgnoredInRelease) {
    CNoiseLevel noise;
    for (int value : {256, -256, 100000, INT_MIN, INT_MAX}) {
        EXPECT_EQ(noise.CountNoise(value), 0) << value;
        EXPECT_EQ(noise.GetNoiseCount(value), 0) << value;
    }
    EXPECT_EQ(noise.m_TotalCount, 0);
    for (int level = 0; level < 256; ++level) EXPECT_EQ(noise.GetNoiseCount(level), 0) << level;
}
#endif

// ---------------------------------------------------------------- recommendations

TEST(NoiseRecommendation, EveryRuleOnTheFiveLevelTable) {
    struct Case {
        const char* rule;
        int threshold, above, target;
    };
    const Case cases[] = {{"form 1", 2, 50, 50}, {"form 2", 3, 10, 50}, {"form 3", 3, 10, 50},
                          {"count 1", 4, 0, -1}, {"accumulative 1", 4, 0, -1},
                          {"count 200", 1, 200, -1}, {"accumulative 200", 2, 50, -1}};
    for (const Case& c : cases) {
        CNoiseLevel noise = FiveLevelTable();
        const std::string rule = c.rule;
        int result = -1;
        if (rule == "form 1") result = noise.RecommendThreshold1(0.05);
        if (rule == "form 2") result = noise.RecommendThreshold2(0.05);
        if (rule == "form 3") result = noise.RecommendThreshold3(0.05);
        if (rule == "count 1") result = noise.RecommendThreshold(1);
        if (rule == "accumulative 1") result = noise.RecommendThresholdAccumulative(1);
        if (rule == "count 200") result = noise.RecommendThreshold(200);
        if (rule == "accumulative 200") result = noise.RecommendThresholdAccumulative(200);
        EXPECT_EQ(result, c.threshold) << rule;
        EXPECT_EQ(noise.m_Threshold, c.threshold) << rule;
        EXPECT_EQ(noise.m_AboveCount, c.above) << rule;
        if (c.target >= 0) {
            EXPECT_EQ(noise.m_TargetCount, c.target) << rule;
        }
    }
}

TEST(NoiseRecommendation, EmptyTableAndRatiosAtOrBelowZero) {
    for (double ratio : {0.05, 0.0, -1.0, 2.0}) {
        CNoiseLevel noise;
        EXPECT_EQ(noise.RecommendThreshold1(ratio), 0) << ratio;
        EXPECT_EQ(noise.m_TargetCount, 1) << ratio;
        EXPECT_EQ(noise.m_Threshold, 0) << ratio;
        EXPECT_EQ(noise.RecommendThreshold2(ratio), 0) << ratio;
        EXPECT_EQ(noise.m_AboveCount, 0) << ratio;
        EXPECT_EQ(noise.RecommendThreshold3(ratio), 0) << ratio;
    }
    // A ratio of 0 or below on a full table also gives target 1.
    for (double ratio : {0.0, -0.5}) {
        CNoiseLevel noise = FiveLevelTable();
        EXPECT_EQ(noise.RecommendThreshold1(ratio), 4) << ratio;
        EXPECT_EQ(noise.m_TargetCount, 1) << ratio;
        EXPECT_EQ(noise.m_AboveCount, 0) << ratio;
    }
}

TEST(NoiseRecommendation, NoQualifyingLevel) {
    // Nothing reaches the target: the count rule keeps the sum of all entries
    // above 0, the accumulative rule keeps its previous m_AboveCount.
    CNoiseLevel noise = FiveLevelTable();
    EXPECT_EQ(noise.RecommendThreshold(501), 0);
    EXPECT_EQ(noise.m_AboveCount, 1000);
    noise.m_AboveCount = 77;
    EXPECT_EQ(noise.RecommendThresholdAccumulative(1001), 0);
    EXPECT_EQ(noise.m_AboveCount, 77);
    EXPECT_EQ(noise.m_Threshold, 0);
    // Form 2 always finds a level once the table has an empty entry.
    EXPECT_EQ(noise.RecommendThreshold2(0.0), 5);
    EXPECT_EQ(noise.m_AboveCount, 0);
}

// ---------------------------------------------------------------- drawing

TEST(NoiseDrawing, BarsOfLevels0To254AndTheSummaryText) {
    CNoiseLevel noise = FiveLevelTable();
    ASSERT_EQ(noise.RecommendThreshold3(0.05), 3);
    noise.m_ScanWidth = 623;
    noise.m_ScanHeight = 480;
    // Level 254 is the last one drawn and listed; level 255 is neither.
    noise.m_NoiseCount[254] = 2;
    noise.m_NoiseCount[255] = 7;
    const CNoiseLevel before = noise;

    RecordingDC dc;
    noise.DrawNoiseLevel(&dc);

    const int bars[][2] = {{0, 500}, {1, 300}, {2, 150}, {3, 40}, {4, 10}, {254, 2}};
    ASSERT_EQ(dc.calls.size(), 2 * 6 + 1u);
    for (int i = 0; i < 6; ++i) {
        const auto& move = dc.calls[2 * i];
        const auto& line = dc.calls[2 * i + 1];
        EXPECT_EQ(move.kind, 'M');
        EXPECT_EQ(move.x, bars[i][0]);
        EXPECT_EQ(move.y, 500);
        EXPECT_EQ(line.kind, 'L');
        EXPECT_EQ(line.x, bars[i][0]);
        EXPECT_EQ(line.y, 500 - bars[i][1]);
    }
    const auto& text = dc.calls.back();
    EXPECT_EQ(text.kind, 'T');
    EXPECT_EQ(text.x, 50);
    EXPECT_EQ(text.y, 100);
    EXPECT_EQ(text.text, "Threshold:3[623-480][50/10/1000], 0[500], 1[300], 2[150], 3[40], 4[10], 254[2]");

    // Drawing changes nothing of the object.
    EXPECT_EQ(noise.m_Threshold, before.m_Threshold);
    EXPECT_EQ(noise.m_TotalCount, before.m_TotalCount);
    for (int level = 0; level < 256; ++level) EXPECT_EQ(noise.m_NoiseCount[level], before.m_NoiseCount[level]);
}

TEST(NoiseDrawing, TheExampleTextAndTheListingStartsThreeBelowTheThreshold) {
    CNoiseLevel noise = FiveLevelTable();
    noise.RecommendThreshold3(0.05);
    noise.m_ScanWidth = 623;
    noise.m_ScanHeight = 480;
    RecordingDC dc;
    noise.DrawNoiseLevel(&dc);
    ASSERT_FALSE(dc.calls.empty());
    EXPECT_EQ(dc.calls.back().text, "Threshold:3[623-480][50/10/1000], 0[500], 1[300], 2[150], 3[40], 4[10]");

    noise.m_Threshold = 5;  // listing from level 2
    dc.calls.clear();
    noise.DrawNoiseLevel(&dc);
    ASSERT_FALSE(dc.calls.empty());
    EXPECT_EQ(dc.calls.back().text, "Threshold:5[623-480][50/10/1000], 2[150], 3[40], 4[10]");
}

TEST(NoiseDrawing, NothingIsDrawnWithoutAPositiveThresholdOrASurface) {
    CNoiseLevel noise = FiveLevelTable();
    RecordingDC dc;
    noise.DrawNoiseLevel(&dc);  // threshold -1 after the reset of construction
    EXPECT_TRUE(dc.calls.empty());

    CNoiseLevel empty;
    ASSERT_EQ(empty.RecommendThreshold1(0.05), 0);
    empty.DrawNoiseLevel(&dc);
    EXPECT_TRUE(dc.calls.empty());

    noise.RecommendThreshold3(0.05);
    noise.DrawNoiseLevel(nullptr);  // must simply return
    noise.ResetCount();
    noise.DrawNoiseLevel(&dc);
    EXPECT_TRUE(dc.calls.empty());
}

TEST(NoiseDrawing, AnEntryThatWouldRunPastTheTextBufferIsLeftOut) {
    // Every level holds a ten-digit count: entries are 15 to 17 characters,
    // so the entry added while the text is just under 391 characters long
    // would end past character 399.
    CNoiseLevel noise;
    for (int level = 0; level < 256; ++level) noise.m_NoiseCount[level] = 1000000000 + level;
    noise.m_Threshold = 3;
    RecordingDC dc;
    noise.DrawNoiseLevel(&dc);
    ASSERT_FALSE(dc.calls.empty());
    const std::string text = dc.calls.back().text;
    EXPECT_LE(text.size(), 399u);

    // The text is the header and whole entries, level after level from 0.
    std::string expected = "Threshold:3[0-0][0/0/0]";
    int level = 0;
    for (;; ++level) {
        const std::string entry = ", " + std::to_string(level) + "[" + std::to_string(1000000000 + level) + "]";
        if (expected.size() + entry.size() > 399) break;
        expected += entry;
        if (expected.size() > 390) break;
    }
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.back(), ']');
    EXPECT_GT(expected.size() + 17, 399u) << "the case must reach the end of the buffer";
}

// ---------------------------------------------------------------- focus

TEST(FocusValue, FiguresAndUnusableBuffers) {
    std::vector<unsigned char> uniform(16 * 8, 77);
    CVeltoBuffer flat(uniform.data(), 16, 8);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(flat), 0);

    unsigned char rows[8] = {0, 10, 20, 30, 5, 15, 25, 35};
    CVeltoBuffer small(rows, 4, 2);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(small), 93);  // 3 x (100 + 25) / 4

    CVeltoBuffer oneRow(rows, 4, 1);
    CVeltoBuffer oneColumn(rows, 1, 2);
    CVeltoBuffer none;
    CVeltoBuffer noMemory(nullptr, 4, 2);
    CVeltoBuffer noHeight(rows, 4, 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(oneRow), 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(oneColumn), 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(none), 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(noMemory), 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(noHeight), 0);
}

TEST(FocusValue, DoesNotDependOnTheRowWidth) {
    const int width = 10, height = 6;
    std::vector<unsigned char> packed(12 * height, 0);
    std::vector<unsigned char> spread(20 * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char value = static_cast<unsigned char>((x * 37 + y * 91 + x * y * 13) % 256);
            packed[y * 12 + x] = value;
            spread[y * 20 + x] = value;
        }
        // Padding that would change the value if it were read.
        for (int x = width; x < 12; ++x) packed[y * 12 + x] = 255;
        for (int x = width; x < 20; ++x) spread[y * 20 + x] = 200;
    }
    CVeltoBuffer tight(packed.data(), width, height);
    ASSERT_EQ(tight.GetDataWidth(), 12);
    StridedView wide(spread.data(), width, height, 20);

    // Brute force over the same pixels.
    double sum = 0;
    for (int y = 0; y + 1 < height; ++y)
        for (int x = 0; x + 1 < width; ++x) {
            const int dx = packed[y * 12 + x] - packed[y * 12 + x + 1];
            const int dy = packed[y * 12 + x] - packed[(y + 1) * 12 + x];
            sum += dx * dx + dy * dy;
        }
    const int expected = static_cast<int>(sum / width);
    ASSERT_GT(expected, 0);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(tight), expected);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(wide), expected);
}

TEST(FocusValue, AQuotientBeyondIntIsTheLargestInt) {
    // A 0/255 checkerboard two pixels wide: every term is 2 x 255^2, so
    // 39999 terms divided by 2 come to about 2.6e9.
    const int width = 2, height = 40000;
    std::vector<unsigned char> memory(4 * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) memory[y * 4 + x] = ((x + y) % 2) ? 255 : 0;
    CVeltoBuffer board(memory.data(), width, height);
    EXPECT_EQ(CNoiseLevel::CalFocusValue(board), INT_MAX);
}
