#include <veltobuffer/noiselevel.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "failing_new.h"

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

    // Counts stop at the largest int instead of overflowing.
    noise.m_TotalCount = INT_MAX - 1;
    noise.m_NoiseCount[3] = INT_MAX - 1;
    EXPECT_EQ(noise.CountNoise(3), INT_MAX);
    EXPECT_EQ(noise.CountNoise(-3), INT_MAX);
    EXPECT_EQ(noise.m_TotalCount, INT_MAX);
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
    const Case cases[] = {{"form 1", 2, 50, 50},          {"form 2", 3, 10, 50},        {"form 3", 3, 10, 50},
                          {"count 1", 4, 0, -1},          {"accumulative 1", 4, 0, -1}, {"count 200", 1, 200, -1},
                          {"accumulative 200", 2, 50, -1}};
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

TEST(NoiseRecommendation, AnAboveCountBeyondIntStopsAtTheLargestInt) {
    // A pool of more than 2^31 values (the total held at the largest int):
    // three levels of 10^9 lie above the threshold, which no int holds.
    CNoiseLevel noise;
    noise.m_NoiseCount[1] = noise.m_NoiseCount[2] = noise.m_NoiseCount[3] = 1000000000;
    noise.m_NoiseCount[0] = INT_MAX;
    noise.m_TotalCount = INT_MAX;
    EXPECT_EQ(noise.RecommendThreshold(INT_MAX), 0);
    EXPECT_EQ(noise.m_AboveCount, INT_MAX);
    noise.m_NoiseCount[0] = 0;  // no level qualifies: the sum of all entries
    EXPECT_EQ(noise.RecommendThreshold(INT_MAX), 0);
    EXPECT_EQ(noise.m_AboveCount, INT_MAX);
}

// Form 2 once derived the count above from the total, which stops at the
// largest int: 1.5e9 values at levels 0 and 1 left -852516353 above level 2.
// It sums the entries above the threshold, held at the largest int.
TEST(NoiseRecommendation, Form2CountsAboveFromTheEntriesWhenTheTotalIsHeld) {
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> entries;  // level, count
        int threshold, above;
    } cases[] = {
        {"1.5e9 at levels 0 and 1", {{0, 1500000000}, {1, 1500000000}}, 2, 0},
        {"3e9 above the threshold", {{0, 1500000000}, {5, 1000000000}, {6, 1000000000}, {7, 1000000000}}, 1, INT_MAX},
        {"1.5e9 below, 7 above", {{0, 1500000000}, {1, 1500000000}, {200, 7}}, 2, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNoiseLevel noise;
        for (const auto& entry : c.entries) noise.m_NoiseCount[entry.first] = entry.second;
        noise.m_TotalCount = INT_MAX;
        EXPECT_EQ(noise.RecommendThreshold2(0.5), c.threshold);
        EXPECT_EQ(noise.m_AboveCount, c.above);
    }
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
    // Threshold 103 lists from level 100; every level holds a ten-digit count,
    // so each entry ", L[1000000000]" is 17 characters. The header
    // "Threshold:103[1234-0][0/0/0]" is 28, so after 21 entries the text is
    // 385 characters long, still at most 390, and the 22nd entry would end at
    // character 402, past the 399 the buffer holds. It is left out.
    CNoiseLevel noise;
    for (int level = 0; level < 256; ++level) noise.m_NoiseCount[level] = 1000000000;
    noise.m_Threshold = 103;
    noise.m_ScanWidth = 1234;
    RecordingDC dc;
    noise.DrawNoiseLevel(&dc);
    ASSERT_FALSE(dc.calls.empty());
    const std::string text = dc.calls.back().text;

    std::string expected = "Threshold:103[1234-0][0/0/0]";
    for (int level = 100; level <= 120; ++level) expected += ", " + std::to_string(level) + "[1000000000]";
    ASSERT_EQ(expected.size(), 385u);
    EXPECT_EQ(text, expected);
}

TEST(NoiseDrawing, OutOfMemoryForTheTextDoesNotThrow) {
    // The text is handed to the surface as a CString, which allocates. Without
    // memory for it the bars are still drawn, the text is left out, and no
    // exception leaves the library.
    struct CountingDC : CDC {  // draws without allocating
        void MoveTo(int, int) override { ++moves; }
        void LineTo(int, int) override { ++lines; }
        void TextOut(int, int, const CString&) override { ++texts; }
        int moves = 0, lines = 0, texts = 0;
    };
    CNoiseLevel noise = FiveLevelTable();
    ASSERT_EQ(noise.RecommendThreshold3(0.05), 3);
    CountingDC dc;
    bool threw = false;
    velto_test::g_failThrowing = velto_test::g_failNothrow = true;
    try {
        noise.DrawNoiseLevel(&dc);
    } catch (...) {
        threw = true;
    }
    velto_test::g_failThrowing = velto_test::g_failNothrow = false;
    EXPECT_FALSE(threw);
    EXPECT_EQ(dc.moves, 5);
    EXPECT_EQ(dc.lines, 5);
    EXPECT_EQ(dc.texts, 0);

    noise.DrawNoiseLevel(&dc);  // with memory again the text is drawn
    EXPECT_EQ(dc.texts, 1);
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

// ---------------------------------------------------------------- scans

namespace {

// An image in a block of exactly width x height bytes (width a multiple of 4,
// so the row width equals the width): under AddressSanitizer any read below
// the last row is caught.
struct ExactImage {
    ExactImage(int width, int height)
        : memory(static_cast<size_t>(width) * height), view(memory.data(), width, height) {
        EXPECT_EQ(view.GetDataWidth(), width) << "the block must end at the last row";
    }
    template <class F>
    void Fill(F value) {
        for (int y = 0; y < view.GetHeight(); ++y)
            for (int x = 0; x < view.GetWidth(); ++x) view.SetPixel(x, y, static_cast<unsigned char>(value(x, y)));
    }
    std::vector<unsigned char> memory;
    CVeltoBuffer view;
};

// Only these magnitudes are counted, with these counts.
void ExpectTable(const CNoiseLevel& noise, std::vector<std::pair<int, int>> expected, const std::string& what) {
    int total = 0;
    std::vector<int> counts(256, 0);
    for (const auto& e : expected) counts[e.first] = e.second, total += e.second;
    for (int level = 0; level < 256; ++level)
        EXPECT_EQ(noise.GetNoiseCount(level), counts[level]) << what << " level " << level;
    EXPECT_EQ(noise.m_TotalCount, total) << what;
}

}  // namespace

TEST(NoiseScan, ExtentsAndCountsOn640x480) {
    ExactImage image(640, 480);
    image.Fill([](int x, int y) { return (x * 7 + y * 13 + (x * y) % 31) % 256; });
    for (int edge : {0, 1}) {
        CNoiseLevel noise;
        noise.FindXNoiseLevel(image.view, 12.7, edge);
        EXPECT_EQ(noise.m_ScanWidth, 623) << edge;
        EXPECT_EQ(noise.m_ScanHeight, 480) << edge;
        EXPECT_EQ(noise.m_TotalCount, 299040) << edge;

        noise.ResetCount();
        EXPECT_EQ(noise.FindYNoiseLevel(image.view, 30.2, edge), 1);
        EXPECT_EQ(noise.m_ScanWidth, 640) << edge;
        EXPECT_EQ(noise.m_ScanHeight, 445) << edge;
        EXPECT_EQ(noise.m_TotalCount, 284800) << edge;
    }
}

TEST(NoiseScan, DifferencesOfARampAndPooling) {
    // Columns 0, 4, 8, ...: with shift 1.25 the partner is 4x + 5 in both
    // modes (pixel: trunc(0.75 (4x + 4) + 0.25 (4x + 8)); block: each row
    // 12x + 12 against trunc(12x + 27), two rows over 6), so every value along
    // the rows is -5. Down the columns nothing changes: every value is 0.
    ExactImage image(64, 12);
    image.Fill([](int x, int) { return 4 * x; });
    for (int edge : {0, 1}) {
        const std::string mode = edge ? "edge" : "plain";
        CNoiseLevel noise;
        EXPECT_EQ(noise.FindXNoiseLevel(image.view, 1.25, edge), 1);
        EXPECT_EQ(noise.m_ScanWidth, 58);
        ExpectTable(noise, {{5, 58 * 12}}, mode + " rows");

        noise.FindYNoiseLevel(image.view, 1.25, edge);  // pooled with the first scan
        EXPECT_EQ(noise.m_ScanWidth, 64);
        EXPECT_EQ(noise.m_ScanHeight, 6);
        ExpectTable(noise, {{5, 58 * 12}, {0, 64 * 6}}, mode + " pooled");

        noise.FindXNoiseLevel(image.view, 1.25, edge);
        ExpectTable(noise, {{5, 2 * 58 * 12}, {0, 64 * 6}}, mode + " twice");
    }
}

TEST(NoiseScan, EdgeModeRepeatsTheLastRowOnABlockWithoutMargin) {
    // Rows 0 ... H - 2 are the ramp 4x, the last row the ramp 8x. With shift
    // 0.5 one row of a 3 x 2 block gives -6 on the ramp 4x and -12 on the
    // ramp 8x, so the blocks give -12 / 6 = -2 above, -18 / 6 = -3 on the row
    // before last, and, reading the last row twice, -24 / 6 = -4 on the last.
    const int width = 32, height = 4;
    ExactImage image(width, height);
    image.Fill([&](int x, int y) { return (y == height - 1 ? 8 : 4) * x; });
    CNoiseLevel noise;
    noise.FindXNoiseLevel(image.view, 0.5, 1);
    const int columns = width - 5;
    ExpectTable(noise, {{2, 2 * columns}, {3, columns}, {4, columns}}, "rows");

    // The same on an owning buffer, whose block also ends at its last row.
    COwnerBuffer owner(width, height);
    ASSERT_EQ(owner.GetCapacity(), width * height);
    ASSERT_EQ(CVeltoBuffer::CopyBtoA(owner, 0, 0, image.view, CRect(0, 0, width, height)), 1);
    CNoiseLevel fromOwner;
    fromOwner.FindXNoiseLevel(owner, 0.5, 1);
    ExpectTable(fromOwner, {{2, 2 * columns}, {3, columns}, {4, columns}}, "owner rows");
}

TEST(NoiseScan, EdgeModeRepeatsTheLastColumn) {
    // The same, turned: columns 0 ... W - 2 hold the ramp 4y, the last column
    // the ramp 8y. The image is 4 wide, so its rows have no padding and the
    // column right of the last is the next row's first pixel.
    const int width = 4, height = 32;
    ExactImage image(width, height);
    image.Fill([&](int x, int y) { return (x == width - 1 ? 8 : 4) * y; });
    CNoiseLevel noise;
    noise.FindYNoiseLevel(image.view, 0.5, 1);
    const int rows = height - 5;
    ExpectTable(noise, {{2, 2 * rows}, {3, rows}, {4, rows}}, "columns");

    COwnerBuffer owner(width, height);
    ASSERT_EQ(owner.GetCapacity(), width * height);
    ASSERT_EQ(CVeltoBuffer::CopyBtoA(owner, 0, 0, image.view, CRect(0, 0, width, height)), 1);
    CNoiseLevel fromOwner;
    fromOwner.FindYNoiseLevel(owner, 0.5, 1);
    ExpectTable(fromOwner, {{2, 2 * rows}, {3, rows}, {4, rows}}, "owner columns");
}

TEST(NoiseScan, NothingIsCountedWithoutAnExtentAUsableBufferOrAUsableShift) {
    ExactImage image(16, 16);
    image.Fill([](int x, int y) { return x * y; });
    CNoiseLevel noise;
    noise.FindXNoiseLevel(image.view, 20.0, 1);  // 16 - 20 - 5
    EXPECT_EQ(noise.m_ScanWidth, -9);
    EXPECT_EQ(noise.m_ScanHeight, 16);
    noise.FindYNoiseLevel(image.view, 11.0, 0);  // 16 - 11 - 5 = 0
    EXPECT_EQ(noise.m_ScanHeight, 0);
    noise.FindXNoiseLevel(image.view, 1e300, 0);
    EXPECT_LT(noise.m_ScanWidth, 0);
    EXPECT_EQ(noise.m_TotalCount, 0);

    CVeltoBuffer none;
    CVeltoBuffer noMemory(nullptr, 64, 64);
    for (int edge : {0, 1}) {
        noise.FindXNoiseLevel(none, 1.0, edge);
        noise.FindYNoiseLevel(noMemory, 1.0, edge);
        EXPECT_EQ(noise.m_ScanWidth, 64);
        EXPECT_EQ(noise.m_ScanHeight, 64 - 1 - 5);
    }
    EXPECT_EQ(noise.m_TotalCount, 0);

    for (double shift : {-1.0, -0.25, std::nan("")}) {
        noise.FindXNoiseLevel(image.view, shift, 0);
        EXPECT_EQ(noise.m_ScanWidth, 0) << shift;
        noise.FindYNoiseLevel(image.view, shift, 1);
        EXPECT_EQ(noise.m_ScanHeight, 0) << shift;
    }
    EXPECT_EQ(noise.m_TotalCount, 0);
}

TEST(NoiseScan, ShiftsBetweenABillionAndTheLargestIntStoreTheirExactExtent) {
    // The extent W - trunc(shift) - 5 fits an int for every shift below 2^31;
    // holding the whole part at 10^9 stored a wrong one.
    ExactImage image(16, 16);
    CNoiseLevel noise;
    noise.FindXNoiseLevel(image.view, 1.5e9, 0);
    EXPECT_EQ(noise.m_ScanWidth, 16 - 1500000000 - 5);
    noise.FindYNoiseLevel(image.view, 2147483000.0, 1);
    EXPECT_EQ(noise.m_ScanHeight, 16 - 2147483000 - 5);
    EXPECT_EQ(noise.m_TotalCount, 0);

    // A shift beyond any int leaves nothing to visit even in a view wider than
    // 10^9 pixels. The view has one real pixel: reading any other is a fault.
    unsigned char pixel = 0;
    CVeltoBuffer wide(&pixel, 1200000000, 1);
    noise.FindXNoiseLevel(wide, 3e9, 0);
    EXPECT_LT(noise.m_ScanWidth, 0);
    EXPECT_EQ(noise.m_TotalCount, 0);
    EXPECT_EQ(CNoiseLevel::DrawNoisePixel2Left(wide, wide, 3e9, 10, 0, 0), 1);
    EXPECT_EQ(CNoiseLevel::DrawNoisePixel2Right(wide, wide, 3e9, 10, 0, 0), 1);
    EXPECT_EQ(pixel, 0);
}

// ---------------------------------------------------------------- marks

namespace {

using MarkFunction = int (*)(CVeltoBuffer&, CVeltoBuffer&, double, int, unsigned char, int);

// The marks buffer after one marking call: starts at 77 everywhere.
std::vector<unsigned char> MarksAfter(MarkFunction mark, ExactImage& source, double shift, int threshold, int edge) {
    ExactImage marks(source.view.GetWidth(), source.view.GetHeight());
    marks.Fill([](int, int) { return 77; });
    EXPECT_EQ(mark(source.view, marks.view, shift, threshold, 0, edge), 1);
    return marks.memory;
}

// Marks expected: 77 everywhere but the listed (x, y, value).
std::vector<unsigned char> Expected(int width, int height, std::vector<std::array<int, 3>> marked) {
    std::vector<unsigned char> out(static_cast<size_t>(width) * height, 77);
    for (const auto& m : marked) out[m[1] * width + m[0]] = static_cast<unsigned char>(m[2]);
    return out;
}

}  // namespace

TEST(NoiseMarks, PlainModeAlongRowsAndColumns) {
    // Row (column) 0 begins 100, 120, 100, 100, ...; with shift 1 the pair
    // (0, 1) differs by -20 and the pair (1, 2) by +20; all else is 0.
    const int size = 8;
    ExactImage rows(size, 4), columns(4, size);
    rows.Fill([](int x, int y) { return y == 0 && x == 1 ? 120 : 100; });
    columns.Fill([](int x, int y) { return x == 0 && y == 1 ? 120 : 100; });

    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Right, rows, 1.0, 10, 0),
              Expected(size, 4, {{0, 0, 0}, {1, 0, 255}}));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Left, rows, 1.0, 10, 0),
              Expected(size, 4, {{1, 0, 0}, {2, 0, 255}}));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Bottom, columns, 1.0, 10, 0),
              Expected(4, size, {{0, 0, 0}, {0, 1, 255}}));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Top, columns, 1.0, 10, 0),
              Expected(4, size, {{0, 1, 0}, {0, 2, 255}}));

    // A difference equal to the threshold (or its negative) marks nothing.
    for (MarkFunction mark : {CNoiseLevel::DrawNoisePixel2Right, CNoiseLevel::DrawNoisePixel2Left})
        EXPECT_EQ(MarksAfter(mark, rows, 1.0, 20, 0), Expected(size, 4, {}));
    for (MarkFunction mark : {CNoiseLevel::DrawNoisePixel2Bottom, CNoiseLevel::DrawNoisePixel2Top})
        EXPECT_EQ(MarksAfter(mark, columns, 1.0, 20, 0), Expected(4, size, {}));
}

TEST(NoiseMarks, LeftAndTopMarkThePixelNearestThePartner) {
    // Only pixel 0 of the first row (column) is bright: the pair (0, 2.5)
    // differs by 200 and the mark lands trunc(2.5 + 0.5) = 3 beyond, as white.
    const int size = 12;
    ExactImage rows(size, 2), columns(4, size);
    rows.Fill([](int x, int y) { return x == 0 && y == 0 ? 200 : 0; });
    columns.Fill([](int x, int y) { return x == 0 && y == 0 ? 200 : 0; });
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Left, rows, 2.5, 10, 0), Expected(size, 2, {{3, 0, 255}}));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Top, columns, 2.5, 10, 0), Expected(4, size, {{0, 3, 255}}));
    // Right and Bottom mark the first of the pair.
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Right, rows, 2.5, 10, 0), Expected(size, 2, {{0, 0, 255}}));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Bottom, columns, 2.5, 10, 0), Expected(4, size, {{0, 0, 255}}));
}

TEST(NoiseMarks, VisitedRangesAndShiftsThatLeaveNothing) {
    // Every pair differs by -4 (ramp 4x, shift 1): the marked columns are
    // exactly the visited ones, 0 ... W - 7 for Right and, one beyond the
    // first of each pair, 1 ... W - 5 for Left (pairs 0 ... W - 6).
    const int width = 16;
    ExactImage rows(width, 2);
    rows.Fill([](int x, int) { return 4 * x; });
    std::vector<std::array<int, 3>> right, left;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x <= width - 7; ++x) right.push_back({x, y, 0});
        for (int x = 1; x <= width - 5; ++x) left.push_back({x, y, 0});
    }
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Right, rows, 1.0, 2, 0), Expected(width, 2, right));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Left, rows, 1.0, 2, 0), Expected(width, 2, left));

    // W - trunc(s) - 5 below 0, a negative shift, a NaN: nothing.
    const MarkFunction all[] = {CNoiseLevel::DrawNoisePixel2Right, CNoiseLevel::DrawNoisePixel2Left,
                                CNoiseLevel::DrawNoisePixel2Bottom, CNoiseLevel::DrawNoisePixel2Top};
    ExactImage square(8, 8);
    square.Fill([](int x, int y) { return (x * 50 + y * 30) % 256; });
    for (MarkFunction mark : all)
        for (double shift : {4.0, 1e300, -1.0, std::nan("")})
            for (int edge : {0, 1}) EXPECT_EQ(MarksAfter(mark, square, shift, 0, edge), Expected(8, 8, {})) << shift;
}

// On an image under four pixels along the shift the extent W - trunc(s) - 5
// is held at the smallest int; the last visited position, one below it, was
// formed in int and overflowed.
TEST(NoiseMarks, AHugeShiftOnAnImageUnderFourPixelsMarksNothing) {
    std::vector<unsigned char> pixels(4 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 70 % 256);
    CVeltoBuffer tiny(pixels.data(), 3, 3);  // rows of 4 bytes
    for (MarkFunction mark : {CNoiseLevel::DrawNoisePixel2Right, CNoiseLevel::DrawNoisePixel2Bottom})
        for (int edge : {0, 1}) {
            std::vector<unsigned char> memory(4 * 3, 77);
            CVeltoBuffer marks(memory.data(), 3, 3);
            EXPECT_EQ(mark(tiny, marks, 1e300, 0, 0, edge), 1);
            EXPECT_EQ(memory, std::vector<unsigned char>(4 * 3, 77)) << "edge mode " << edge;
        }
}

TEST(NoiseMarks, EdgeModeUsesTheScanValuesAndStaysInsideBothBuffers) {
    // The image of the last-row scan test: values -2 above, -3 on the row
    // before last, -4 on the last (read twice). Threshold 2: only those two
    // rows are marked black. Source and marks both end at their last row.
    const int width = 32, height = 4;
    ExactImage rows(width, height);
    rows.Fill([&](int x, int y) { return (y == height - 1 ? 8 : 4) * x; });
    std::vector<std::array<int, 3>> right;
    for (int x = 0; x <= width - 6; ++x) right.push_back({x, height - 2, 0}), right.push_back({x, height - 1, 0});
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Right, rows, 0.5, 2, 1), Expected(width, height, right));
    std::vector<std::array<int, 3>> left;  // marked one beyond (trunc(0.5 + 0.5) = 1), at x + 1 = 1 ... W - 4
    for (int x = 0; x <= width - 5; ++x) left.push_back({x + 1, height - 2, 0}), left.push_back({x + 1, height - 1, 0});
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Left, rows, 0.5, 2, 1), Expected(width, height, left));

    // Turned: the last column.
    ExactImage columns(height, width);
    columns.Fill([&](int x, int y) { return (x == height - 1 ? 8 : 4) * y; });
    std::vector<std::array<int, 3>> bottom, top;
    for (int y = 0; y <= width - 6; ++y) bottom.push_back({height - 2, y, 0}), bottom.push_back({height - 1, y, 0});
    for (int y = 0; y <= width - 5; ++y) top.push_back({height - 2, y + 1, 0}), top.push_back({height - 1, y + 1, 0});
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Bottom, columns, 0.5, 2, 1), Expected(height, width, bottom));
    EXPECT_EQ(MarksAfter(CNoiseLevel::DrawNoisePixel2Top, columns, 0.5, 2, 1), Expected(height, width, top));
}

TEST(NoiseMarks, MarksOutsideASmallerMarksBufferAreSkipped) {
    ExactImage source(16, 8);
    source.Fill([](int x, int) { return 4 * x; });  // every pair differs by -4
    for (int edge : {0, 1}) {
        ExactImage marks(4, 2);
        marks.Fill([](int, int) { return 77; });
        EXPECT_EQ(CNoiseLevel::DrawNoisePixel2Left(source.view, marks.view, 1.0, 2, 0, edge), 1);
        EXPECT_EQ(marks.memory, std::vector<unsigned char>({77, 0, 0, 0, 77, 0, 0, 0})) << edge;
        EXPECT_EQ(CNoiseLevel::DrawNoisePixel2Bottom(source.view, marks.view, 1.0, -1, 0, edge), 1);
        // Down the columns every difference is 0, above the threshold -1.
        EXPECT_EQ(marks.memory, std::vector<unsigned char>(8, 255)) << edge;
    }
}
