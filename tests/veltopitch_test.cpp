#include <veltobuffer/veltopitch.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <new>

// ------------------------------------------------------------ difference line

namespace {

// An entry type that shows which entries were copied (a default-constructed
// entry reads -1) and whose array allocation can be made to fail on demand.
struct Entry {
    int value = -1;

    static bool failNext;
    static void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
        if (failNext) return nullptr;
        return ::operator new[](bytes, std::nothrow);
    }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};
bool Entry::failNext = false;

struct FailAllocations {
    FailAllocations() { Entry::failNext = true; }
    ~FailAllocations() { Entry::failNext = false; }
};

}  // namespace

TEST(CVeltoHive1BTest, NewLineIsEmptyAndHasNoAddresses) {
    CVeltoHive1B<__int64> line;
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 0);
    EXPECT_EQ(line.GetAddress(0), nullptr);
    EXPECT_EQ(line.GetAddress(-1), nullptr);
}

TEST(CVeltoHive1BTest, ShrinkingReusesTheBlockAndBoundsAddressesBySize) {
    CVeltoHive1B<__int64> line;
    ASSERT_EQ(line.SetSize(10, 0), 1);
    __int64* const block = line.GetAddress(0);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i) *line.GetAddress(i) = 100 + i;
    EXPECT_EQ(line.GetAddress(9), block + 9);
    EXPECT_EQ(line.GetAddress(10), nullptr);

    ASSERT_EQ(line.SetSize(4, 0), 1);
    EXPECT_EQ(line.GetSize(), 4);
    EXPECT_EQ(line.GetCapacity(), 10);
    EXPECT_EQ(line.GetAddress(0), block);
    EXPECT_EQ(line.GetAddress(3), block + 3);
    EXPECT_EQ(line.GetAddress(4), nullptr);  // inside the block, beyond the size
    EXPECT_EQ(line.GetAddress(-1), nullptr);

    // Growing back within the capacity keeps block and contents, keep or not.
    ASSERT_EQ(line.SetSize(10, 0), 1);
    EXPECT_EQ(line.GetAddress(0), block);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*line.GetAddress(i), 100 + i) << "entry " << i;
}

TEST(CVeltoHive1BTest, GrowingCopiesTheEntriesInUseOnlyWhenAskedTo) {
    for (int keep : {0, 1, 7}) {
        SCOPED_TRACE(keep);
        CVeltoHive1B<Entry> line;
        ASSERT_EQ(line.SetSize(6, 0), 1);
        for (int i = 0; i < 6; ++i) line.GetAddress(i)->value = 10 + i;
        ASSERT_EQ(line.SetSize(4, 0), 1);  // four in use, six in the block

        ASSERT_EQ(line.SetSize(10, keep), 1);
        EXPECT_EQ(line.GetSize(), 10);
        EXPECT_EQ(line.GetCapacity(), 10);
        for (int i = 0; i < 10; ++i) {
            const int expected = (keep != 0 && i < 4) ? 10 + i : -1;
            EXPECT_EQ(line.GetAddress(i)->value, expected) << "entry " << i;
        }
    }
}

TEST(CVeltoHive1BTest, GrowingKeepsSixtyFourBitValues) {
    CVeltoHive1B<__int64> line;
    ASSERT_EQ(line.SetSize(3, 0), 1);
    const __int64 values[] = {INT64_MIN, -1, INT64_MAX};
    for (int i = 0; i < 3; ++i) *line.GetAddress(i) = values[i];
    ASSERT_EQ(line.SetSize(1000, 1), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*line.GetAddress(i), values[i]);
    EXPECT_NE(line.GetAddress(999), nullptr);
    EXPECT_EQ(line.GetAddress(1000), nullptr);
}

TEST(CVeltoHive1BTest, FailedFirstAllocationLeavesTheLineEmpty) {
    CVeltoHive1B<Entry> line;
    {
        FailAllocations fail;
        EXPECT_EQ(line.SetSize(5, 0), 0);
    }
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 0);
    EXPECT_EQ(line.GetAddress(0), nullptr);
    EXPECT_EQ(line.SetSize(5, 0), 1);
}

TEST(CVeltoHive1BTest, FailedGrowthKeepsTheOldBlockWithNothingInUse) {
    CVeltoHive1B<Entry> line;
    ASSERT_EQ(line.SetSize(4, 0), 1);
    Entry* const block = line.GetAddress(0);
    for (int i = 0; i < 4; ++i) line.GetAddress(i)->value = 20 + i;
    {
        FailAllocations fail;
        EXPECT_EQ(line.SetSize(8, 1), 0);
    }
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 4);
    EXPECT_EQ(line.GetAddress(0), nullptr);

    // The old block is still there to be reused.
    ASSERT_EQ(line.SetSize(4, 0), 1);
    EXPECT_EQ(line.GetAddress(0), block);
    EXPECT_EQ(line.GetAddress(3)->value, 23);
}

#ifndef NDEBUG
TEST(CVeltoHive1BDeathTest, SizeBelowOneIsAnAssertionNamingTheHeader) {
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        CVeltoHive1B<__int64> line;
        EXPECT_DEATH(line.SetSize(size, 0), "include/veltobuffer/veltopitch");
    }
}
#else
TEST(CVeltoHive1BTest, SizeBelowOneFailsAndLeavesTheLineAsItWas) {
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        CVeltoHive1B<__int64> empty;
        EXPECT_EQ(empty.SetSize(size, 1), 0);
        EXPECT_EQ(empty.GetSize(), 0);
        EXPECT_EQ(empty.GetAddress(0), nullptr);

        CVeltoHive1B<__int64> sized;
        ASSERT_EQ(sized.SetSize(3, 0), 1);
        __int64* const block = sized.GetAddress(0);
        *sized.GetAddress(2) = 42;
        EXPECT_EQ(sized.SetSize(size, 1), 0);
        EXPECT_EQ(sized.GetSize(), 3);
        EXPECT_EQ(sized.GetCapacity(), 3);
        EXPECT_EQ(sized.GetAddress(0), block);
        EXPECT_EQ(*sized.GetAddress(2), 42);
    }
}
#endif

// ------------------------------------------------------------ pitch check

#include <veltobuffer/veltomath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace {

// An image in exactly sized memory (so that a read past its end is caught
// under the address sanitizer), filled from a function of the pixel position.
struct Image {
    int width, height;
    std::vector<unsigned char> memory;

    Image(int w, int h, const std::function<int(int, int)>& pixel)
        : width(w), height(h), memory(static_cast<std::size_t>(CVeltoBuffer::ChangeDataWidth(w)) * h) {
        CVeltoBuffer v = view();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) v.SetPixel(x, y, static_cast<unsigned char>(pixel(x, y)));
    }
    CVeltoBuffer view() { return CVeltoBuffer(memory.data(), width, height); }
};

// A profile g of 100 random levels, repeated every 100 pixels in both
// directions as g(x mod 100) + g(y mod 100). The level at 96 is chosen so that
// the differences at shifts 99 and 101 are equal over the 96 compared columns
// of a 100-pixel window at a multiple of 100 (rows compare all 100, where the
// equality holds by periodicity alone).
std::vector<int> SymmetricProfile(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 127);
    std::vector<int> g(100);
    do {
        for (int& v : g) v = level(random);
    } while (g[0] == g[99]);
    const int step = std::abs(g[0] - g[99]);
    g[96] = g[95] >= step ? g[95] - step : g[95] + step;
    return g;
}

Image HundredPixelPattern(int width, int height) {
    const std::vector<int> g = SymmetricProfile(7);
    return Image(width, height, [g](int x, int y) { return g[x % 100] + g[y % 100]; });
}

// A random profile of the given whole period in both directions.
Image WholePeriodPattern(int width, int height, int period, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 127);
    std::vector<int> g(period);
    for (int& v : g) v = level(random);
    return Image(width, height, [g, period](int x, int y) { return g[x % period] + g[y % period]; });
}

// Two sine waves of non-integer periods, sampled at pixel centres.
Image SinePattern(int width, int height, double periodX, double periodY) {
    const double twoPi = 6.283185307179586;
    return Image(width, height, [=](int x, int y) {
        const double v =
            128.0 + 60.0 * std::sin(twoPi * (x + 0.5) / periodX) + 60.0 * std::sin(twoPi * (y + 0.5) / periodY);
        return static_cast<int>(std::lround(v));
    });
}

void ExpectNothingFound(const CVeltoPitch& pitch, const CRect& rect) {
    EXPECT_EQ(pitch.m_PitchX, 0.0);
    EXPECT_EQ(pitch.m_PitchY, 0.0);
    EXPECT_EQ(pitch.m_Rect, rect);
}

}  // namespace

TEST(CVeltoPitchTest, DefaultAndGivenSettings) {
    const CVeltoPitch byDefault;
    EXPECT_EQ(byDefault.m_NominalPitchX, 100.0);
    EXPECT_EQ(byDefault.m_NominalPitchY, 100.0);
    EXPECT_EQ(byDefault.m_WindowWidth, 100);
    EXPECT_EQ(byDefault.m_WindowHeight, 100);
    EXPECT_EQ(byDefault.m_RangeX, 4);
    EXPECT_EQ(byDefault.m_RangeY, 4);
    ExpectNothingFound(byDefault, CRect());

    const CVeltoPitch given(12.5, 34.5, 48, 64, 3, 5);
    EXPECT_EQ(given.m_NominalPitchX, 12.5);
    EXPECT_EQ(given.m_NominalPitchY, 34.5);
    EXPECT_EQ(given.m_WindowWidth, 48);
    EXPECT_EQ(given.m_WindowHeight, 64);
    EXPECT_EQ(given.m_RangeX, 3);
    EXPECT_EQ(given.m_RangeY, 5);
    ExpectNothingFound(given, CRect());
}

TEST(CVeltoPitchTest, ExactPeriodWithEqualNeighboursIsExactlyHundred) {
    Image image = HundredPixelPattern(320, 320);
    // The fixture's premise: a zero difference at shift 100 between equal,
    // non-zero differences at 99 and 101, in both directions.
    const CVeltoBuffer v = image.view();
    ASSERT_EQ(CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 100, 0), 0);
    ASSERT_EQ(CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 99, 0),
              CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 101, 0));
    ASSERT_GT(CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 99, 0), 0);
    ASSERT_EQ(CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 0, 99),
              CVeltoMath::GetAbsDiff(v, 0, 0, 100, 100, v, 0, 101));

    // Horizontal and vertical fit tests: shifts need rect.left + 208 < right.
    const struct {
        CRect rect;
        int result;
        double pitchX, pitchY;
    } cases[] = {
        {CRect(0, 0, 209, 209), 1, 100.0, 100.0},     {CRect(0, 0, 208, 209), 0, 0.0, 100.0},
        {CRect(0, 0, 209, 208), 0, 100.0, 0.0},       {CRect(0, 0, 208, 208), 0, 0.0, 0.0},
        {CRect(100, 100, 309, 309), 1, 100.0, 100.0}, {CRect(100, 100, 308, 320), 0, 0.0, 100.0},
        {CRect(100, 100, 320, 308), 0, 100.0, 0.0},
    };
    CVeltoPitch pitch;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rect " << c.rect.left << ", " << c.rect.top << ", " << c.rect.right << ", "
                                        << c.rect.bottom);
        EXPECT_EQ(pitch.CheckPitch(image.view(), c.rect), c.result);
        EXPECT_EQ(pitch.m_PitchX, c.pitchX);
        EXPECT_EQ(pitch.m_PitchY, c.pitchY);
        EXPECT_EQ(pitch.m_Rect, c.rect);
    }
}

TEST(CVeltoPitchTest, EarlyFailuresClearTheLastResults) {
    Image image = HundredPixelPattern(320, 320);
    const CRect whole(0, 0, 320, 320);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        double nominalX, nominalY;
        int rangeX, rangeY;
        CRect rect;
    } cases[] = {
        {"horizontal pitch 9.9", 9.9, 100.0, 4, 4, whole},
        {"vertical pitch 9.9", 100.0, 9.9, 4, 4, whole},
        {"pitch not a number", nan, 100.0, 4, 4, whole},
        {"rect.top -1", 100.0, 100.0, 4, 4, CRect(0, -1, 320, 320)},
        {"negative horizontal range", 100.0, 100.0, -1, 4, whole},
        {"negative vertical range", 100.0, 100.0, 4, -3, whole},
        {"most negative range", 100.0, 100.0, INT_MIN, INT_MIN, whole},
        {"range too large to store", 100.0, 100.0, INT_MAX, 4, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CVeltoPitch pitch;
        ASSERT_EQ(pitch.CheckPitch(image.view(), whole), 1);
        pitch.m_NominalPitchX = c.nominalX;
        pitch.m_NominalPitchY = c.nominalY;
        pitch.m_RangeX = c.rangeX;
        pitch.m_RangeY = c.rangeY;
        EXPECT_EQ(pitch.CheckPitch(image.view(), c.rect), 0);
        ExpectNothingFound(pitch, c.rect);
    }
}

TEST(CVeltoPitchTest, OnlyTheWholePartOfTheExpectedPitchCounts) {
    // Period 13: with an expected pitch of 10 the shifts are 6 ... 13, so the
    // zero difference lies on the last shift and is no pitch; from 11 on it is
    // an inner one.
    Image image = WholePeriodPattern(120, 120, 13, 3);
    const struct {
        double nominal;
        bool found;
    } cases[] = {{10.0, false}, {10.7, false}, {10.99, false}, {11.0, true}, {11.9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nominal);
        CVeltoPitch pitch(c.nominal, c.nominal, 32, 32, 4, 4);
        EXPECT_EQ(pitch.CheckPitch(image.view(), CRect(0, 0, 120, 120)), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_NEAR(pitch.m_PitchX, 13.0, 0.5);
            EXPECT_NEAR(pitch.m_PitchY, 13.0, 0.5);
        } else {
            ExpectNothingFound(pitch, CRect(0, 0, 120, 120));
        }
    }
}

TEST(CVeltoPitchTest, ProfilesWithoutAnInnerMinimumFindNothing) {
    Image uniform(320, 320, [](int, int) { return 77; });
    Image pattern = HundredPixelPattern(320, 320);
    const CRect rect(0, 0, 320, 320);
    const struct {
        const char* what;
        Image* image;
        int range;
    } cases[] = {
        {"uniform image", &uniform, 4},
        {"range 1", &pattern, 1},
        {"range 0", &pattern, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CVeltoPitch pitch(100.0, 100.0, 100, 100, c.range, c.range);
        EXPECT_EQ(pitch.CheckPitch(c.image->view(), rect), 0);
        ExpectNothingFound(pitch, rect);
    }
}

TEST(CVeltoPitchTest, NonIntegerPeriodsAreMeasuredWithinATenthOfAPixel) {
    const struct {
        double periodX, periodY;
        double nominalX, nominalY;
        int window, rangeX, rangeY;
        int width, height;
    } cases[] = {
        {57.3, 57.3, 57.0, 57.0, 100, 4, 4, 280, 280}, {100.4, 99.6, 100.0, 100.0, 100, 4, 4, 240, 240},
        {23.6, 41.2, 24.0, 41.0, 64, 3, 5, 140, 140},  {131.75, 77.7, 130.0, 78.0, 96, 6, 2, 260, 200},
        {18.45, 18.45, 18.9, 18.9, 48, 3, 3, 90, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "periods " << c.periodX << " x " << c.periodY);
        Image image = SinePattern(c.width, c.height, c.periodX, c.periodY);
        CVeltoPitch pitch(c.nominalX, c.nominalY, c.window, c.window, c.rangeX, c.rangeY);
        const CRect rect(0, 0, c.width, c.height);
        EXPECT_EQ(pitch.CheckPitch(image.view(), rect), 1);
        EXPECT_NEAR(pitch.m_PitchX, c.periodX, 0.1);
        EXPECT_NEAR(pitch.m_PitchY, c.periodY, 0.1);
    }
}

TEST(CVeltoPitchTest, WindowsReachingOutsideTheViewAreNotRead) {
    // The rectangle claims more than the view holds; the shifted windows would
    // leave the 150 x 150 pixels, so neither direction is measured.
    Image image = HundredPixelPattern(150, 150);
    const CRect rect(0, 0, 320, 320);
    CVeltoPitch pitch;
    EXPECT_EQ(pitch.CheckPitch(image.view(), rect), 0);
    ExpectNothingFound(pitch, rect);

    // A shift range reaching left of the view (shifts -5 ... 24).
    CVeltoPitch wide(10.0, 10.0, 32, 32, 15, 2);
    EXPECT_EQ(wide.CheckPitch(image.view(), CRect(0, 0, 150, 150)), 0);
    EXPECT_EQ(wide.m_PitchX, 0.0);

    CVeltoBuffer none(nullptr, 320, 320);
    EXPECT_EQ(pitch.CheckPitch(none, rect), 0);
    ExpectNothingFound(pitch, rect);
}

// ------------------------------------------------------------ pitch estimate

namespace {

// The part of the pixel [x, x + 1) covered by the intervals [k p, k p + 0.4 p).
double Coverage(int x, double p) {
    double covered = 0.0;
    for (int k = static_cast<int>(std::floor((x - 0.4 * p) / p)); k * p < x + 1; ++k)
        covered += std::max(0.0, std::min(x + 1.0, k * p + 0.4 * p) - std::max<double>(x, k * p));
    return covered;
}

// Bright pads 0.4 of a period wide and high on a dark ground, repeating every
// periodX and periodY pixels (not necessarily whole); a pixel the edge of a
// pad crosses is as bright as the part of it the pad covers.
Image PadPattern(int width, int height, double periodX, double periodY) {
    return Image(width, height, [=](int x, int y) {
        return static_cast<int>(std::lround(50.0 + 150.0 * Coverage(x, periodX) * Coverage(y, periodY)));
    });
}

// The same pads with hard edges: a pixel is bright when its centre lies in a
// pad, so the edges fall on whole pixels and the steps between pads vary.
Image HardPadPattern(int width, int height, double periodX, double periodY) {
    const auto inPad = [](int i, double p) { return std::fmod(i + 0.5, p) < 0.4 * p; };
    return Image(width, height, [=](int x, int y) { return inPad(x, periodX) && inPad(y, periodY) ? 200 : 50; });
}

}  // namespace

TEST(CVeltoPitchEstimateTest, KnownPeriodsAreEstimatedWithinAFifthOfAPixel) {
    struct {
        const char* name;
        Image image;
        CRect rect;
        double periodX, periodY;
    } cases[] = {
        {"pads", PadPattern(360, 320, 42.6, 38.3), CRect(0, 0, 360, 320), 42.6, 38.3},
        {"pads in an inner rect", PadPattern(420, 400, 25.0, 61.7), CRect(13, 7, 400, 390), 25.0, 61.7},
        // Multiples of the period peak as high as the period itself; the
        // shortest one is the estimate.
        {"whole-pixel profile", WholePeriodPattern(400, 300, 37, 3), CRect(0, 0, 400, 300), 37.0, 37.0},
        // The difference line of a sine repeats every half period.
        {"sine", SinePattern(360, 320, 47.3, 35.6), CRect(0, 0, 360, 320), 47.3, 35.6},
        // The peaks at the whole lags around the period split, and one near
        // twice the period stands out.
        {"hard-edged pads", HardPadPattern(360, 320, 42.6, 38.3), CRect(0, 0, 360, 320), 42.6, 38.3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CVeltoBuffer view = c.image.view();
        const double x = CVeltoPitch::EstimatePitchX(view, c.rect, 100, 4);
        const double y = CVeltoPitch::EstimatePitchY(view, c.rect, 100, 4);
        EXPECT_NEAR(x, c.periodX, 0.2);
        EXPECT_NEAR(y, c.periodY, 0.2);

        // A check from the rounded estimates measures the pitches.
        CVeltoPitch pitch(std::floor(x + 0.5), std::floor(y + 0.5), 100, 100, 4, 4);
        EXPECT_EQ(pitch.CheckPitch(view, c.rect), 1);
        EXPECT_NEAR(pitch.m_PitchX, c.periodX, 0.2);
        EXPECT_NEAR(pitch.m_PitchY, c.periodY, 0.2);
    }
}

TEST(CVeltoPitchEstimateTest, LagsStopWhereTheWindowAndRangeStillFit) {
    // 200 columns, range 4: lags up to 200 - window - 9. A 40-pixel period is
    // found while its peak is inside that limit and not once it falls outside.
    Image image = PadPattern(200, 200, 40.0, 40.0);
    const CRect rect(0, 0, 200, 200);
    EXPECT_NEAR(CVeltoPitch::EstimatePitchX(image.view(), rect, 151, 4), 40.0, 0.2);
    EXPECT_NEAR(CVeltoPitch::EstimatePitchY(image.view(), rect, 151, 4), 40.0, 0.2);
    EXPECT_LT(CVeltoPitch::EstimatePitchX(image.view(), rect, 152, 4), 39.0);
    EXPECT_LT(CVeltoPitch::EstimatePitchY(image.view(), rect, 152, 4), 39.0);
    // The range counts twice: 150 + 2 * 4 leaves the same room as 152 + 2 * 3.
    EXPECT_NEAR(CVeltoPitch::EstimatePitchX(image.view(), rect, 149, 5), 40.0, 0.2);
    EXPECT_LT(CVeltoPitch::EstimatePitchX(image.view(), rect, 150, 5), 39.0);
}

TEST(CVeltoPitchEstimateTest, NoPeriodOrBadInputIsZero) {
    Image flat(300, 300, [](int, int) { return 90; });
    std::mt19937 random(11);
    std::uniform_int_distribution<int> level(0, 255);
    Image noise(300, 300, [&](int, int) { return level(random); });
    Image pads = PadPattern(300, 300, 30.0, 30.0);
    const CRect whole(0, 0, 300, 300);

    const struct {
        const char* name;
        CVeltoBuffer view;
        CRect rect;
        int window, range;
    } cases[] = {
        {"flat", flat.view(), whole, 100, 4},
        {"noise", noise.view(), whole, 100, 4},
        {"null view", CVeltoBuffer(nullptr, 300, 300), whole, 100, 4},
        {"rect past the view", pads.view(), CRect(0, 0, 301, 301), 100, 4},
        {"rect left of the view", pads.view(), CRect(-1, -1, 300, 300), 100, 4},
        {"inverted rect", pads.view(), CRect(300, 300, 0, 0), 100, 4},
        {"empty rect", pads.view(), CRect(10, 10, 10, 10), 0, 0},
        {"no room for a lag of 10", pads.view(), whole, 282, 4},
        {"negative window", pads.view(), whole, -1, 4},
        {"negative range", pads.view(), whole, 100, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CVeltoPitch::EstimatePitchX(c.view, c.rect, c.window, c.range), 0.0);
        EXPECT_EQ(CVeltoPitch::EstimatePitchY(c.view, c.rect, c.window, c.range), 0.0);
    }
    // The same pads with room to spare do show their period.
    EXPECT_NEAR(CVeltoPitch::EstimatePitchX(pads.view(), whole, 100, 4), 30.0, 0.2);
}
