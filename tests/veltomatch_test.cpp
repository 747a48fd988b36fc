// The template matcher end to end: records, rectangles, parameter clamping,
// the coarse-to-fine search, caching and the failure cases.
#include <veltobuffer/veltomatch.h>

#include "match_test_support.h"
#include "matchimpl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <string>

using velto_test::Image;

namespace {

// Exposes the engine and the front end's own copies for inspection.
class MatcherProbe : public CVeltoMatch {
public:
    using CVeltoMatch::CVeltoMatch;
    // Hands out the matcher's own engine pointer, not a copy. The caller must not delete it or use
    // it after the probe is gone.
    CMatchImpl* Engine() const { return m_pImpl; }
    // Returns the rectangle as the matcher stored it, after corner ordering and trimming, so it
    // can differ from the one the caller passed in.
    const CRect& Big() const { return m_rcBig; }
    const CRect& Small() const { return m_rcSmall; }
};

// Keeps the return value and the result record together, because a search that returns 0 may still
// leave a position and score that a test wants to see.
struct Search {
    int ok = 0;
    stVeltoMatchResult result;
};

// Sets both images and runs one search.
Search Match(CVeltoMatch& matcher, Image& templ, CRect small, Image& image, CRect big, stVeltoMatchParam param) {
    // The rectangles and the parameters arrive by value, so tests can write temporaries in the
    // call and the matcher still gets named objects. The setters' return values are dropped: a
    // rectangle that cannot be searched has to show up as ok == 0.
    Search s;
    matcher.SetSmallImage(templ.View(), small);
    matcher.SetBigImage(image.View(), big);
    s.ok = matcher.DoTemplateMatch(s.result, param);
    return s;
}

// Exact comparison is intended: a refused search must leave plain zeros, not merely small numbers.
bool IsZero(const stVeltoMatchResult& r) { return r.dX == 0.0 && r.dY == 0.0 && r.dScore == 0.0; }

}  // namespace

TEST(MatchRecords, DefaultsAndClamping) {
    const stVeltoMatchParam param;
    EXPECT_EQ(param.nMethod, 5);
    EXPECT_EQ(param.nLevel, 2);
    EXPECT_EQ(param.dThreshold, 0.3);
    EXPECT_EQ(param.bSubPixel, 1);
    // The arguments are level, threshold, sub-pixel flag and method, in that order.
    const stVeltoMatchParam given(3, 0.5, 0, 3);
    EXPECT_EQ(given.nLevel, 3);
    EXPECT_EQ(given.dThreshold, 0.5);
    EXPECT_EQ(given.bSubPixel, 0);
    EXPECT_EQ(given.nMethod, 3);
    const stVeltoMatchResult result;
    EXPECT_TRUE(IsZero(result));

    // The level is held to 0..4, but the threshold has only an upper limit of 0.99: 5.0 becomes
    // 0.99 while -3.0 stays -3.0. Other tests rely on that and pass -5.0 so that no score can fall
    // below the threshold.
    const struct {
        int level;
        double threshold;
        int clampedLevel;
        double clampedThreshold;
    } cases[] = {{9, 1.5, 4, 0.99}, {7, 0.3, 4, 0.3}, {-1, 5.0, 0, 0.99}, {4, 0.99, 4, 0.99}, {0, -3.0, 0, -3.0}};
    for (const auto& c : cases) {
        stVeltoMatchParam p(c.level, c.threshold, 7, 11);
        p.Validate();
        EXPECT_EQ(p.nLevel, c.clampedLevel) << c.level;
        EXPECT_EQ(p.dThreshold, c.clampedThreshold) << c.threshold;
        // Validate leaves the flag and the method alone, even for values such as 7 and 11 that no
        // search here uses.
        EXPECT_EQ(p.bSubPixel, 7);
        EXPECT_EQ(p.nMethod, 11);
    }
}

// Normalizing first puts the corners in order, then cuts width and height down to multiples of 4,
// keeping the left top corner. (10, 20, 3, 5) becomes (3, 5, 10, 20), which is 7 x 15; trimmed to
// 4 x 12 it ends at (7, 17). A 3 x 3 rectangle shrinks to nothing, and negative coordinates follow
// the same rule: 9 x 11 at (-7, -9) becomes 8 x 8.
TEST(MatchFrontEnd, NormalizeMatchRect) {
    const struct {
        CRect in, out;
    } cases[] = {
        {CRect(10, 20, 3, 5), CRect(3, 5, 7, 17)},
        {CRect(0, 0, 3, 3), CRect(0, 0, 0, 0)},
        {CRect(8, 8, 24, 40), CRect(8, 8, 24, 40)},
        {CRect(-7, -9, 2, 2), CRect(-7, -9, 1, -1)},
    };
    for (const auto& c : cases) {
        // The call changes its argument in place, so it works on a copy and c.in stays available
        // for the failure message.
        CRect r = c.in;
        CVeltoMatch::NormalizeMatchRect(r);
        EXPECT_EQ(r, c.out) << c.in.left << "," << c.in.top << "," << c.in.right << "," << c.in.bottom;
    }
}

TEST(MatchFrontEnd, CallerRecordsStayAsTheyWere) {
    Image image = velto_test::TexturedImage(200, 160, 1);
    MatcherProbe matcher;
    // Both rectangles have their corners reversed, so a matcher that normalized the caller's
    // object instead of its own copy would be noticed below.
    CRect big(190, 150, 3, 2), small(124, 100, 60, 52);
    EXPECT_EQ(matcher.SetBigImage(image.View(), big), 1);
    EXPECT_EQ(matcher.SetSmallImage(image.View(), small), 1);
    EXPECT_EQ(big, CRect(190, 150, 3, 2));
    EXPECT_EQ(small, CRect(124, 100, 60, 52));
    // With the corners in order the rectangle is 187 x 148. The width is cut to 184, giving right
    // = 3 + 184 = 187; 148 is already a multiple of 4.
    EXPECT_EQ(matcher.Big(), CRect(3, 2, 187, 150));
    EXPECT_EQ(matcher.Small(), CRect(60, 52, 124, 100));

    // Level and threshold both lie above their limits, so the engine must work with 4 and 0.99
    // while the caller's record keeps 9 and 1.5.
    stVeltoMatchParam param(9, 1.5, 1, 5);
    stVeltoMatchResult result;
    // The return value is not checked, since the threshold ends up at 0.99 and this test is about
    // the copies and the position.
    matcher.DoTemplateMatch(result, param);
    EXPECT_EQ(param.nLevel, 9);
    EXPECT_EQ(param.dThreshold, 1.5);
    EXPECT_EQ(matcher.Engine()->GetParam().nLevel, 4);
    EXPECT_EQ(matcher.Engine()->GetParam().dThreshold, 0.99);
    // Found at its place relative to the search rectangle's corner.
    EXPECT_NEAR(result.dX, 57.0, 0.5);
    // The stored corners give the expected offsets: 60 - 3 = 57 across and 52 - 2 = 50 down.
    EXPECT_NEAR(result.dY, 50.0, 0.5);
}

// The search rectangle is 28 pixels wide. A 20 pixel template fills about 0.71 of that and makes
// the engine drop the requested level 2 to 0; a 16 pixel one, about 0.57, keeps level 2. The
// position must be the same either way.
TEST(MatchEngine, WideTemplatesAreSearchedAtFullResolution) {
    Image image = velto_test::TexturedImage(64, 64, 2);
    const struct { int templateWidth, level; } cases[] = {{20, 0}, {16, 2}};
    for (const auto& c : cases) {
        MatcherProbe matcher;
        const Search s = Match(matcher, image, CRect(8, 20, 8 + c.templateWidth, 36), image, CRect(4, 4, 32, 60),
                               stVeltoMatchParam(2, 0.5, 0, 5));
        // The engine's parameters show the level it really used, not the one requested.
        EXPECT_EQ(matcher.Engine()->GetParam().nLevel, c.level) << c.templateWidth;
        EXPECT_EQ(s.ok, 1);
        // Offsets count from the corner of the search rectangle: 8 - 4 = 4 and 20 - 4 = 16.
        EXPECT_EQ(s.result.dX, 4.0);
        EXPECT_EQ(s.result.dY, 16.0);
    }
}

TEST(MatchEngine, WorkedCoarseToFineExample) {
    // Search rectangle at (100, 50), template 24 x 16 planted at (128, 62):
    // level 2 finds it at reduced (7, 3), refines in (123, 57, 157, 83) over
    // 11 x 11 placements, best at (5, 5) there.
    Image image = velto_test::TexturedImage(240, 160, 3);
    Image templ = velto_test::TexturedImage(24, 16, 4);
    velto_test::Paste(image, 128, 62, templ, 0, 0, 24, 16);
    // Both methods must take the same path, so each gets a new matcher with no reduced images left
    // from the other.
    for (int method : {3, 5}) {
        MatcherProbe matcher;
        const Search s = Match(matcher, templ, CRect(0, 0, 24, 16), image, CRect(100, 50, 200, 130),
                               stVeltoMatchParam(2, 0.99, 0, method));
        EXPECT_EQ(s.ok, 1) << method;
        // The coarse hit (7, 3) times the factor 4 is (28, 12), or (128, 62) in the image. The
        // refinement region starts f + 1 = 5 pixels before that, at (123, 57), so the best
        // placement (5, 5) gives 123 + 5 - 100 = 28 and 57 + 5 - 50 = 12.
        EXPECT_EQ(s.result.dX, 28.0) << method;
        EXPECT_EQ(s.result.dY, 12.0) << method;
        EXPECT_NEAR(s.result.dScore, 1.0, 1e-6) << method;
        // After a refined search the score image is that of the refinement. The region is 34 x 26,
        // so there are 34 - 24 + 1 = 11 placements across and 26 - 16 + 1 = 11 down.
        EXPECT_EQ(matcher.Engine()->GetScore().GetWidth(), 11);
        EXPECT_EQ(matcher.Engine()->GetScore().GetHeight(), 11);
    }
}

TEST(MatchEngine, FindsTemplatesAtEveryLevel) {
    Image image = velto_test::TexturedImage(300, 270, 5);
    // The rectangle is set in from the image edges to leave room for refinement. At level 4 the
    // factor is 16 and the region reaches 17 pixels beyond the coarse position; 20 - 17 = 3 and 24
    // - 17 = 7 are still inside the image.
    const CRect big(20, 24, 20 + 256, 24 + 224);
    std::mt19937 rng(5);
    for (int level = 1; level <= 4; ++level)
        for (int method : {3, 5})
            for (int trial = 0; trial < 2; ++trial) {
                // The largest offsets are 189 and 169, so the 64 x 48 template ends at 253 and 217
                // at the latest, inside the 256 x 224 search rectangle. The generator has a fixed
                // seed, so the places are the same in each run.
                const int x0 = big.left + static_cast<int>(rng() % 190), y0 = big.top + static_cast<int>(rng() % 170);
                const CRect small(x0, y0, x0 + 64, y0 + 48);
                const std::string what = "level " + std::to_string(level) + " method " + std::to_string(method) +
                                         " at " + std::to_string(x0) + "," + std::to_string(y0);
                CVeltoMatch matcher;
                const Search whole = Match(matcher, image, small, image, big, stVeltoMatchParam(level, 0.9, 0, method));
                EXPECT_EQ(whole.ok, 1) << what;
                EXPECT_EQ(whole.result.dX, x0 - big.left) << what;
                EXPECT_EQ(whole.result.dY, y0 - big.top) << what;
                stVeltoMatchResult sub;
                stVeltoMatchParam param(level, 0.9, 1, method);
                // The same matcher searches again with only the sub-pixel flag changed. On an
                // exact copy the interpolated peak may move off the whole-pixel one, but by no
                // more than half a pixel.
                EXPECT_EQ(matcher.DoTemplateMatch(sub, param), 1) << what;
                EXPECT_NEAR(sub.dX, x0 - big.left, 0.5) << what;
                EXPECT_NEAR(sub.dY, y0 - big.top, 0.5) << what;
            }
}

TEST(MatchEngine, SubPixelOffsetsAreFoundWithinAQuarterPixel) {
    Image image = velto_test::TexturedImage(160, 128, 6);
    const CRect big(8, 12, 8 + 128, 12 + 104);
    // Each shift has at least one axis where a whole-pixel answer would miss by more than the
    // allowed 0.25: 0.3 and 0.7 miss by 0.3, 0.5 by 0.5 and 0.45 by 0.45. The test therefore
    // cannot pass without interpolation.
    const struct { double dx, dy; } shifts[] = {{0.3, 0.7}, {0.5, 0.1}, {0.85, 0.45}};
    for (const auto& shift : shifts)
        for (int level : {0, 2})
            for (int method : {3, 5}) {
                const double x0 = 51 + shift.dx, y0 = 40 + shift.dy;
                Image templ = velto_test::BilinearCut(image, x0, y0, 32, 28);
                CVeltoMatch matcher;
                const Search s =
                    Match(matcher, templ, CRect(0, 0, 32, 28), image, big, stVeltoMatchParam(level, 0.5, 1, method));
                const std::string what = "shift " + std::to_string(shift.dx) + "," + std::to_string(shift.dy) +
                                         " level " + std::to_string(level) + " method " + std::to_string(method);
                EXPECT_EQ(s.ok, 1) << what;
                // For the first shift the expected position is 51.3 - 8 = 43.3 across and 40.7 -
                // 12 = 28.7 down.
                EXPECT_NEAR(s.result.dX, x0 - big.left, 0.25) << what;
                EXPECT_NEAR(s.result.dY, y0 - big.top, 0.25) << what;
            }
}

TEST(MatchEngine, LevelZeroEqualsTheBruteForceArgmax) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 4; ++trial) {
        const unsigned seed = rng();
        Image image = trial % 2 ? velto_test::TexturedImage(72, 56, seed) : velto_test::RandomImage(72, 56, seed);
        // A noisy copy of a patch, so the best placement is clear but not exact.
        Image templ(16, 12);
        // The noise has a generator of its own, so the number of template pixels does not affect
        // which seeds and places rng yields in later trials.
        std::mt19937 noise(seed);
        // The patch starts at x 5..44 and y 3..32. With 16 x 12 pixels it ends at (60, 44) at
        // most, so it lies inside the search rectangle below.
        const int px = 5 + static_cast<int>(rng() % 40), py = 3 + static_cast<int>(rng() % 30);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x)
                templ.at(x, y) = static_cast<unsigned char>(
                    std::min(255, std::max(0, image.at(px + x, py + y) + static_cast<int>(noise() % 41) - 20)));
        const CRect big(4, 2, 68, 54);
        // The reference gets just the pixels of the search rectangle, so its coordinates count
        // from the same corner as the matcher's and can be compared directly.
        Image region(64, 52);
        velto_test::Paste(region, 0, 0, image, 4, 2, 64, 52);
        for (int method : {3, 5}) {
            CVeltoMatch matcher;
            // Level 0 leaves out the coarse step, and a threshold of -1.0, the lowest value a
            // correlation can have, keeps the threshold from deciding the outcome.
            const Search s =
                Match(matcher, templ, CRect(0, 0, 16, 12), image, big, stVeltoMatchParam(0, -1.0, 0, method));
            const velto_test::ReferencePeak best = velto_test::ReferenceArgmax(templ, region, method != 3);
            const std::string what = "seed " + std::to_string(seed) + " method " + std::to_string(method);
            EXPECT_EQ(s.ok, 1) << what;
            EXPECT_EQ(s.result.dX, best.x) << what;
            EXPECT_EQ(s.result.dY, best.y) << what;
            // The position must agree exactly, while the score gets a small tolerance for the
            // different arithmetic of the two calculations.
            EXPECT_NEAR(s.result.dScore, best.score, 1e-4) << what;
        }
    }
}

TEST(MatchEngine, CorrelationCoefficientIgnoresGainAndOffset) {
    Image image = velto_test::TexturedImage(128, 96, 8);
    Image templ(32, 24);
    // Halving and adding 40 maps 0..255 to 40..167, so nothing is clipped. The integer division
    // loses half a grey level on odd values, which is why the score is only required to exceed
    // 0.995 instead of being 1.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) templ.at(x, y) = static_cast<unsigned char>(image.at(61 + x, 37 + y) / 2 + 40);
    for (int level : {0, 1, 2}) {
        CVeltoMatch matcher;
        const Search s = Match(matcher, templ, CRect(0, 0, 32, 24), image, CRect(0, 0, 128, 96),
                               stVeltoMatchParam(level, 0.99, 0, 5));
        EXPECT_EQ(s.ok, 1) << level;
        // 61 and 37 are not multiples of 2 or 4, so at levels 1 and 2 the reduced position cannot
        // name the place exactly and refinement has to supply the rest.
        EXPECT_EQ(s.result.dX, 61.0) << level;
        EXPECT_EQ(s.result.dY, 37.0) << level;
        EXPECT_GT(s.result.dScore, 0.995) << level;
    }
}

TEST(MatchEngine, RepeatedSearchesAreIdenticalAndReuseTheReducedImages) {
    Image image = velto_test::TexturedImage(160, 128, 9);
    MatcherProbe matcher;
    CRect small(70, 50, 102, 82), big(0, 0, 160, 128);
    matcher.SetSmallImage(image.View(), small);
    matcher.SetBigImage(image.View(), big);
    CMatchImpl& engine = *matcher.Engine();
    stVeltoMatchParam param(2, 0.5, 1, 5);
    stVeltoMatchResult first, second;
    ASSERT_EQ(matcher.DoTemplateMatch(first, param), 1);
    ASSERT_EQ(matcher.DoTemplateMatch(second, param), 1);
    EXPECT_EQ(first.dX, second.dX);
    EXPECT_EQ(first.dY, second.dY);
    EXPECT_EQ(first.dScore, second.dScore);
    // Two searches, one reduction of each image: the second search with the same images and level
    // must use the reduced copies of the first.
    EXPECT_EQ(engine.GetSmallReductions(), 1);
    EXPECT_EQ(engine.GetBigReductions(), 1);

    // Setting the big image again, even with the same pixels and rectangle, discards its reduced
    // copy. The template's copy must survive.
    matcher.SetBigImage(image.View(), big);
    ASSERT_EQ(matcher.DoTemplateMatch(second, param), 1);
    EXPECT_EQ(engine.GetSmallReductions(), 1);
    EXPECT_EQ(engine.GetBigReductions(), 2);
    EXPECT_EQ(first.dX, second.dX);

    // Another level rebuilds both copies with the new factor and still finds
    // the template; returning to the old level rebuilds again.
    stVeltoMatchParam level3(3, 0.5, 0, 5);
    ASSERT_EQ(matcher.DoTemplateMatch(second, level3), 1);
    EXPECT_EQ(engine.GetSmallReductions(), 2);
    EXPECT_EQ(engine.GetBigReductions(), 3);
    EXPECT_EQ(second.dX, 70.0);
    EXPECT_EQ(second.dY, 50.0);
    ASSERT_EQ(matcher.DoTemplateMatch(second, param), 1);
    // The engine keeps one reduced copy per image, not one per level, so going back from level 3
    // to level 2 costs a new reduction.
    EXPECT_EQ(engine.GetSmallReductions(), 3);
    EXPECT_EQ(first.dX, second.dX);

    // Level 0 builds no reduced copy.
    stVeltoMatchParam level0(0, 0.5, 0, 5);
    ASSERT_EQ(matcher.DoTemplateMatch(second, level0), 1);
    EXPECT_EQ(engine.GetSmallReductions(), 3);
    // The fourth reduction of the big image comes from the return to level 2 above, not from the
    // level 0 search.
    EXPECT_EQ(engine.GetBigReductions(), 4);
}

TEST(MatchEngine, SetImage2DoesNotChangeTheSearch) {
    Image image = velto_test::TexturedImage(128, 96, 10);
    Image other = velto_test::TexturedImage(128, 96, 11);
    CVeltoMatch matcher;
    const Search before =
        Match(matcher, image, CRect(40, 30, 72, 54), image, CRect(0, 0, 128, 96), stVeltoMatchParam());
    // Both the pixels and the rectangle differ from those of the first search, so if either of the
    // second images took part, the position or the score would change.
    CRect elsewhere(10, 10, 50, 50);
    EXPECT_EQ(matcher.SetBigImage2(other.View(), elsewhere), 1);
    EXPECT_EQ(matcher.SetSmallImage2(other.View(), elsewhere), 1);
    stVeltoMatchResult after;
    stVeltoMatchParam param;
    // Nothing is set again before this search; it must still run on the images given through
    // SetSmallImage and SetBigImage, and is compared with the earlier outcome instead of fixed
    // numbers.
    EXPECT_EQ(matcher.DoTemplateMatch(after, param), before.ok);
    EXPECT_EQ(after.dX, before.result.dX);
    EXPECT_EQ(after.dY, before.result.dY);
    EXPECT_EQ(after.dScore, before.result.dScore);
}

TEST(MatchEngine, CopiesHaveTheirOwnEngine) {
    Image image = velto_test::TexturedImage(128, 96, 12);
    stVeltoMatchParam param(2, 0.5, 1, 3);
    auto original = std::make_unique<MatcherProbe>();
    const Search reference = Match(*original, image, CRect(44, 28, 76, 52), image, CRect(0, 0, 128, 96), param);
    ASSERT_EQ(reference.ok, 1);

    MatcherProbe copy(*original);
    MatcherProbe assigned;
    // Remembered before the assignment to show that assigning copies state into the engine already
    // there and does not replace it. Copy construction, by contrast, has to create a new one.
    CMatchImpl* ownEngine = assigned.Engine();
    assigned = *original;
    EXPECT_NE(copy.Engine(), original->Engine());
    EXPECT_EQ(assigned.Engine(), ownEngine);
    MatcherProbe& self = assigned;  // self-assignment, without the compiler's warning about it
    assigned = self;
    original.reset();  // the copies must not share what it destroyed

    // Neither copy was given images itself, so a correct search proves that the state came across.
    // The image object outlives the loop; only the original matcher is gone.
    for (MatcherProbe* m : {&copy, &assigned}) {
        stVeltoMatchResult result;
        EXPECT_EQ(m->DoTemplateMatch(result, param), 1);
        EXPECT_EQ(result.dX, reference.result.dX);
        EXPECT_EQ(result.dY, reference.result.dY);
        EXPECT_EQ(result.dScore, reference.result.dScore);
    }
}

TEST(MatchEngine, FailuresReturnZeroWithTheResultTheyLeave) {
    Image image = velto_test::TexturedImage(200, 120, 13);
    // A template must be strictly smaller than the search rectangle in both directions, in full
    // and in reduced pixels. At level 4 the factor is 16: a 12 pixel wide template has no reduced
    // pixel left, and heights of 40 and 44 both reduce to 2, so the template is no longer the
    // shorter one.
    const struct {
        const char* name;
        CRect small, big;
        int level;
    } zeroCases[] = {
        {"template as wide as the search rectangle", CRect(10, 10, 42, 30), CRect(0, 0, 32, 100), 0},
        {"template as high as the search rectangle", CRect(10, 10, 30, 42), CRect(0, 0, 100, 32), 0},
        {"empty template", CRect(10, 10, 10, 30), CRect(0, 0, 100, 100), 2},
        {"template outside its image", CRect(190, 10, 210, 30), CRect(0, 0, 100, 100), 2},
        {"template as wide as an int allows", CRect(0, 10, INT_MAX, 30), CRect(0, 0, 100, 100), 2},
        {"search rectangle outside its image", CRect(10, 10, 30, 30), CRect(120, 0, 240, 100), 2},
        {"factor larger than the template", CRect(10, 10, 22, 30), CRect(0, 0, 100, 100), 4},
        {"reduced template not shorter than the reduced search", CRect(10, 10, 42, 50), CRect(0, 0, 120, 44), 4},
    };
    for (const auto& c : zeroCases) {
        CVeltoMatch matcher;
        // The threshold of -5.0 cannot reject a score, so a 0 here means that the search was
        // refused.
        const Search s = Match(matcher, image, c.small, image, c.big, stVeltoMatchParam(c.level, -5.0, 1, 5));
        EXPECT_EQ(s.ok, 0) << c.name;
        EXPECT_TRUE(IsZero(s.result)) << c.name;
    }

    // A refinement region that reaches outside the image: the coarse position
    // in reduced pixels and the coarse score.
    {
        CVeltoMatch matcher;
        const Search s =
            Match(matcher, image, CRect(0, 40, 32, 64), image, CRect(0, 0, 200, 120), stVeltoMatchParam(2, -5.0, 0, 5));
        EXPECT_EQ(s.ok, 0);
        EXPECT_EQ(s.result.dX, 0.0);
        // The template lies at (0, 40), which is (0, 10) after reduction by 4. Refining would need
        // 5 pixels to the left of column 0, so the search stops there. A caller must not read this
        // position as full-resolution pixels.
        EXPECT_EQ(s.result.dY, 10.0);
        EXPECT_GT(s.result.dScore, 0.9);
    }
    // Below the threshold: the best position and its score.
    {
        // Random pixels with no relation to the image: some placement is still the best, but its
        // score stays well short of 0.9.
        Image templ = velto_test::RandomImage(32, 24, 14);
        CVeltoMatch matcher;
        const Search s =
            Match(matcher, templ, CRect(0, 0, 32, 24), image, CRect(0, 0, 200, 120), stVeltoMatchParam(0, 0.9, 0, 5));
        EXPECT_EQ(s.ok, 0);
        EXPECT_GT(s.result.dScore, 0.0);
        EXPECT_LT(s.result.dScore, 0.9);
    }
    // A matcher with nothing set refuses the search.
    {
        CVeltoMatch matcher;
        stVeltoMatchResult result;
        stVeltoMatchParam param;
        EXPECT_EQ(matcher.DoTemplateMatch(result, param), 0);
        EXPECT_TRUE(IsZero(result));
    }
}

TEST(MatchEngine, PerfectMatchesAndMatchesOverhangingTheSearchRectangle) {
    Image image = velto_test::TexturedImage(200, 120, 15);
    // A perfect cross-correlation match passes the highest threshold.
    {
        CVeltoMatch matcher;
        const Search s =
            Match(matcher, image, CRect(60, 40, 92, 64), image, CRect(0, 0, 200, 120), stVeltoMatchParam(2, 5.0, 0, 3));
        EXPECT_EQ(s.ok, 1);
        EXPECT_EQ(s.result.dScore, 1.0);
    }
    // The template lies left of the search rectangle: the coarse point is on
    // its left edge, the refinement region overhangs it by f + 1 and the
    // position comes out negative.
    {
        CVeltoMatch matcher;
        const Search s = Match(matcher, image, CRect(40, 40, 72, 64), image, CRect(42, 20, 150, 100),
                               stVeltoMatchParam(2, 0.9, 0, 5));
        EXPECT_EQ(s.ok, 1);
        // The coarse search cannot go below column 0, but the region begins at 42 - 5 = 37. The
        // template is found 3 pixels into it, at 40, and 40 - 42 = -2.
        EXPECT_EQ(s.result.dX, -2.0);
        EXPECT_EQ(s.result.dY, 20.0);
    }
}

// The matcher says what its last search did: refined, stopped at the coarse
// level (result in reduced pixels), searched at full resolution, or could
// not run; and at which level.
TEST(MatchEngine, LastMatchStatusSaysWhatTheSearchDid) {
    Image image = velto_test::TexturedImage(200, 120, 16);
    // The narrow search has a 32 pixel template in 40 pixels of width, so level 3 is requested and
    // 0 is reported. A search that cannot run reports -1, which keeps it apart from a real level
    // 0.
    const struct {
        const char* name;
        CRect small, big;
        int level;
        CVeltoMatch::MatchStatus status;
        int usedLevel;
    } cases[] = {
        {"refined", CRect(60, 40, 92, 64), CRect(0, 0, 200, 120), 2, CVeltoMatch::statusRefined, 2},
        {"level 0", CRect(60, 40, 92, 64), CRect(0, 0, 200, 120), 0, CVeltoMatch::statusFullResolution, 0},
        {"narrow search: level 0", CRect(60, 40, 92, 64), CRect(56, 0, 96, 120), 3, CVeltoMatch::statusFullResolution,
         0},
        {"refinement region outside the image", CRect(0, 40, 32, 64), CRect(0, 0, 200, 120), 2,
         CVeltoMatch::statusCoarseOnly, 2},
        {"template as wide as the search", CRect(10, 10, 42, 30), CRect(0, 0, 32, 100), 0, CVeltoMatch::statusNotRun,
         -1},
        {"factor larger than the template", CRect(10, 10, 22, 30), CRect(0, 0, 100, 100), 4, CVeltoMatch::statusNotRun,
         -1},
    };
    for (const auto& c : cases) {
        CVeltoMatch matcher;
        // Before its first search a matcher reports the same state as after one that could not
        // run.
        EXPECT_EQ(matcher.GetLastMatchStatus(), CVeltoMatch::statusNotRun) << c.name;
        EXPECT_EQ(matcher.GetLastMatchLevel(), -1) << c.name;
        const Search s = Match(matcher, image, c.small, image, c.big, stVeltoMatchParam(c.level, -5.0, 0, 5));
        EXPECT_EQ(matcher.GetLastMatchStatus(), c.status) << c.name;
        EXPECT_EQ(matcher.GetLastMatchLevel(), c.usedLevel) << c.name;
        // Only this status changes the unit of the result: (0, 10) times 4 is the true offset (0,
        // 40). The return value alone does not tell a caller which unit applies.
        if (c.status == CVeltoMatch::statusCoarseOnly) {
            // The coarse position, in pixels reduced by 4.
            EXPECT_EQ(s.result.dX, 0.0) << c.name;
            EXPECT_EQ(s.result.dY, 10.0) << c.name;
        }
        if (c.status == CVeltoMatch::statusRefined || c.status == CVeltoMatch::statusFullResolution) {
            EXPECT_EQ(s.result.dX, c.small.left - c.big.left) << c.name;
            EXPECT_EQ(s.result.dY, c.small.top - c.big.top) << c.name;
        }
    }
    // A refined search followed by one that cannot run: the status follows
    // the last one.
    CVeltoMatch matcher;
    Match(matcher, image, CRect(60, 40, 92, 64), image, CRect(0, 0, 200, 120), stVeltoMatchParam(2, 0.5, 0, 5));
    EXPECT_EQ(matcher.GetLastMatchStatus(), CVeltoMatch::statusRefined);
    // The rectangle starts at column 300 of an image 200 pixels wide. The template set earlier is
    // still valid, so the big image alone stops the search.
    CRect outside(300, 0, 400, 100);
    matcher.SetBigImage(image.View(), outside);
    stVeltoMatchResult result;
    stVeltoMatchParam param;
    matcher.DoTemplateMatch(result, param);
    EXPECT_EQ(matcher.GetLastMatchStatus(), CVeltoMatch::statusNotRun);
    EXPECT_EQ(matcher.GetLastMatchLevel(), -1);
}

// A template rectangle wider than an int can count (3e9 pixels) once reached a
// signed overflow in the rectangle's width; it is refused like any template
// that does not lie in its image.
TEST(MatchRectangles, TemplateWiderThanAnIntIsRefusedWithoutOverflow) {
    Image image = velto_test::RandomImage(64, 48, 3);
    CVeltoMatch matcher;
    // Each coordinate fits in an int, but right - left is 3000000000, above the limit of
    // 2147483647. Wrapped to 32 bits it would be -1294967296, so the bounds have to be checked
    // without relying on an int width.
    CRect small(-1000000000, 0, 2000000000, 8);
    CRect big(0, 0, 64, 48);
    stVeltoMatchResult result;
    stVeltoMatchParam param;
    matcher.SetSmallImage(image.View(), small);
    matcher.SetBigImage(image.View(), big);
    EXPECT_EQ(matcher.DoTemplateMatch(result, param), 0);
}
