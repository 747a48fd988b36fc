// Match models (CVeltoModel): turned and masked parts, agreement with
// FindMatches where the model neither turns nor masks, defined scores on flat
// data, bad inputs, and one model shared by many threads.
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>

#include "kernels/dispatch.h"
#include "maskedsearch.h"
#include "match_test_support.h"
#include "model_scenes.h"
#include "modelengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using velto_test::Image;

namespace {

// Fills in just the angle fields so that case tables can build their parameters inline. Leaving
// out the step gives 0.0, the same value a default-constructed stVeltoModelParam holds.
stVeltoModelParam Angles(double start, double extent, double step = 0.0) {
    stVeltoModelParam p;
    p.dAngleStart = start;
    p.dAngleExtent = extent;
    p.dAngleStep = step;
    return p;
}

// A scene with one turned copy of a template cut from another image, noise
// sigma 2.
struct TurnedScene {
    // The template is not stored as an image of its own: it is the w x h rectangle of source whose
    // top-left corner is (tx, ty), and a test passes that rectangle to Create.
    Image source, scene;
    int tx = 0, ty = 0, w = 0, h = 0;
    // Where Find should report the copy. It holds the template's top-left corner, not the centre
    // the copy was planted at.
    velto_test::PlantedPose pose;
};

// Builds source, background and noise from three different seeds (seed, seed + 1000, seed + 7), so
// the board does not repeat the template's texture and a run can be repeated. The pair (cx, cy) is
// the centre of the copy in the scene.
TurnedScene MakeTurnedScene(int size, double angle, double cx, double cy, unsigned seed, double radius = 0) {
    TurnedScene s;
    s.source = velto_test::TexturedImage(200, 200, seed);
    s.scene = velto_test::TexturedImage(256, 256, seed + 1000);
    s.w = s.h = size;
    s.tx = 60;
    s.ty = 50;
    velto_test::PlantTurned(s.source, s.tx, s.ty, size, size, angle, cx, cy, radius, s.scene);
    // Noise goes on after planting, so that it covers the copy as well as the board. The source
    // stays free of it, and the model is therefore learned from clean pixels.
    velto_test::AddNoise(s.scene, 2.0, seed + 7);
    // Converts the centre to the corner of the unturned template about the same centre. Pixel
    // centres run from 0 to size - 1, so half the span is (size - 1) / 2: for size 48 and cx 120.3
    // the corner is 120.3 - 23.5 = 96.8.
    s.pose.x = cx - (size - 1) / 2.0;
    s.pose.y = cy - (size - 1) / 2.0;
    s.pose.angle = angle;
    return s;
}

}  // namespace

TEST(ModelParam, DefaultsAreNoRotationAndAutomaticStep) {
    const stVeltoModelParam p;
    EXPECT_EQ(p.dAngleStart, 0.0);
    EXPECT_EQ(p.dAngleExtent, 0.0);
    EXPECT_EQ(p.dAngleStep, 0.0);
    const stVeltoMatchResult r;
    EXPECT_EQ(r.dAngle, 0.0);
}

// Covers full-circle ranges and a range of 60 degrees starting at -30. The latter is tried at both
// of its ends, -30 and 30, as well as between them, so a search that drops the last angle of its
// range would fail here.
TEST(VeltoModel, FindsTurnedCopiesAtTheirPoses) {
    struct Case {
        double start, extent, angle;
    } cases[] = {
        {0, 360, 0},     {0, 360, 90},   {0, 360, 180}, {0, 360, 33.3},
        {0, 360, 271.7}, {-30, 60, -30}, {-30, 60, 30}, {-30, 60, 12.6},
    };
    for (const Case& c : cases) {
        TurnedScene s = MakeTurnedScene(48, c.angle, 120.3, 130.6, 11);
        CVeltoModel model;
        CVeltoBuffer src = s.source.View();
        // The right and bottom edges of the rectangle are exclusive: 60 + 48 = 108 gives a part 48
        // pixels wide.
        ASSERT_EQ(model.Create(src, CRect(s.tx, s.ty, s.tx + s.w, s.ty + s.h), nullptr, Angles(c.start, c.extent)), 1);
        std::vector<stVeltoMatchResult> matches;
        stVeltoFindParam param;
        // The count is asserted, not just expected, because the lines below read matches[0].
        ASSERT_EQ(model.Find(s.scene.View(), CRect(0, 0, 256, 256), matches, param), 1) << c.angle;
        EXPECT_NEAR(matches[0].dX, s.pose.x, 0.25) << c.angle;
        EXPECT_NEAR(matches[0].dY, s.pose.y, 0.25) << c.angle;
        // Angles a full turn apart mean the same pose, while a plain subtraction would count them
        // as 360 degrees off. That matters for the copy at 0 in a range of 0 to 360.
        EXPECT_NEAR(velto_test::AngleDifference(matches[0].dAngle, c.angle), 0.0, 0.25) << c.angle;
        EXPECT_GT(matches[0].dScore, 0.9) << c.angle;
    }
}

// Runs the same search through CVeltoMatch and through a model made with default parameters. The
// template is cut from the very photo that is searched, and each search rectangle contains it, so
// there is a true match to compare in each case.
TEST(VeltoModel, UnmaskedUnturnedEqualsFindMatchesBitForBit) {
    Image photo = velto_test::TexturedImage(320, 240, 5);
    velto_test::AddNoise(photo, 2.0, 9);
    // The cases vary method, level, match count and sub-pixel refinement together, and two of them
    // use a search rectangle that does not start at the image corner, so an offset added twice or
    // left out would show.
    struct Case {
        CRect templ, search;
        int method, level, count, subPixel;
    } cases[] = {
        {CRect(40, 60, 104, 124), CRect(0, 0, 320, 240), 5, -1, 1, 1},
        {CRect(40, 60, 104, 124), CRect(8, 12, 300, 232), 3, 2, 3, 1},
        {CRect(100, 100, 132, 116), CRect(0, 0, 320, 240), 5, 0, 2, 0},
        {CRect(10, 20, 58, 48), CRect(4, 4, 200, 180), 5, 1, 5, 1},
    };
    for (const Case& c : cases) {
        CVeltoModel model;
        ASSERT_EQ(model.Create(photo.View(), c.templ, nullptr, stVeltoModelParam()), 1);
        stVeltoFindParam param;
        param.nMethod = c.method;
        param.nLevel = c.level;
        param.nMaxMatches = c.count;
        param.bSubPixel = c.subPixel;
        param.dMinScore = 0.3;
        std::vector<stVeltoMatchResult> expected, got;
        CVeltoMatch matcher;
        // Working copies, so the case table stays as written whatever the setters do with the
        // rectangles.
        CRect big = c.search, small = c.templ;
        matcher.SetBigImage(photo.View(), big);
        matcher.SetSmallImage(photo.View(), small);
        const int n = matcher.FindMatches(expected, param);
        // Guards against an empty comparison: with no matches the loop below would check nothing
        // and the test would still pass.
        ASSERT_GE(n, 1);
        ASSERT_EQ(model.Find(photo.View(), c.search, got, param), n);
        for (int i = 0; i < n; ++i) {
            // Compares bytes instead of values, so even a last-bit rounding difference or a -0.0
            // in place of 0.0 fails. Both searches have to do the same arithmetic in the same
            // order, not merely agree closely.
            EXPECT_EQ(std::memcmp(&expected[i], &got[i], sizeof(stVeltoMatchResult)), 0) << i;
            EXPECT_EQ(got[i].dAngle, 0.0);
        }
    }
}

TEST(VeltoModel, BadParametersAndMasksAreRefused) {
    Image photo = velto_test::TexturedImage(120, 100, 3);
    Image mask = velto_test::DiscMask(32, 32, 12);
    // 32 x 24 against a 32 x 32 template rectangle: a mask has to match the rectangle in both
    // directions.
    Image small = velto_test::DiscMask(32, 24, 12);
    Image few(32, 32);
    for (int i = 0; i < 7; ++i) few.at(i, 0) = 1;  // seven part pixels
    // The buffer none is empty, but its address is not null. A null mask pointer means that the
    // whole rectangle is the part, whereas a pointer to an empty buffer has to be refused.
    CVeltoBuffer maskView = mask.View(), smallView = small.View(), fewView = few.View(), none;
    const double nan = std::nan("");
    // Each case spoils one thing and keeps the rest valid, so a refusal can be traced to it. Seven
    // pixels are too few with a mask (seven set pixels) as well as without one (a 7 x 1
    // rectangle).
    struct Case {
        const char* what;
        CRect rect;
        const CVeltoBuffer* mask;
        stVeltoModelParam param;
    } cases[] = {
        {"empty rectangle", CRect(10, 10, 10, 40), nullptr, Angles(0, 360)},
        {"reversed rectangle", CRect(40, 40, 10, 10), nullptr, Angles(0, 360)},
        {"rectangle outside", CRect(100, 10, 132, 42), nullptr, Angles(0, 360)},
        {"negative corner", CRect(-1, 0, 31, 32), nullptr, Angles(0, 360)},
        {"too few pixels", CRect(0, 0, 7, 1), nullptr, Angles(0, 0)},
        {"mask of another size", CRect(10, 10, 42, 42), &smallView, Angles(0, 360)},
        {"mask with seven pixels", CRect(10, 10, 42, 42), &fewView, Angles(0, 0)},
        {"mask without pixels", CRect(10, 10, 42, 42), &none, Angles(0, 0)},
        {"negative extent", CRect(10, 10, 42, 42), nullptr, Angles(0, -1)},
        {"extent above 360", CRect(10, 10, 42, 42), nullptr, Angles(0, 361)},
        {"negative step", CRect(10, 10, 42, 42), nullptr, Angles(0, 90, -1)},
        {"step above 45", CRect(10, 10, 42, 42), nullptr, Angles(0, 90, 46)},
        {"NaN start", CRect(10, 10, 42, 42), nullptr, Angles(nan, 90)},
        {"infinite extent", CRect(10, 10, 42, 42), nullptr, Angles(0, HUGE_VAL)},
        {"NaN step", CRect(10, 10, 42, 42), nullptr, Angles(0, 90, nan)},
    };
    for (const Case& c : cases) {
        CVeltoModel model;
        // The model is first made valid on purpose. The failing Create that follows must then
        // leave it invalid, and not go on searching with the part it held before.
        ASSERT_EQ(model.Create(photo.View(), CRect(10, 10, 42, 42), &maskView, Angles(0, 90)), 1);
        EXPECT_EQ(model.Create(photo.View(), c.rect, c.mask, c.param), 0) << c.what;
        EXPECT_EQ(model.IsValid(), 0) << c.what;
        // Starts with three entries, so that the check for an empty list proves that a refused
        // Find clears the caller's vector.
        std::vector<stVeltoMatchResult> matches(3);
        EXPECT_EQ(model.Find(photo.View(), CRect(0, 0, 120, 100), matches, stVeltoFindParam()), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    CVeltoBuffer empty;
    CVeltoModel unset;
    EXPECT_EQ(unset.Create(empty, CRect(0, 0, 8, 8), nullptr, stVeltoModelParam()), 0);

    // A fresh valid model, so the refusals below come from the arguments of Find and not from the
    // state of the model.
    CVeltoModel model;
    ASSERT_EQ(model.Create(photo.View(), CRect(10, 10, 42, 42), &maskView, Angles(0, 90)), 1);
    stVeltoFindParam good;
    // The first six entries get their bad value by index after the table, so their order must stay
    // in step with those assignments. The last three differ in the rectangle alone: one pixel past
    // the image, no width, and 20 pixels wide for a disc of radius 12.
    struct FindCase {
        const char* what;
        CRect rect;
        stVeltoFindParam param;
    } finds[] = {
        {"no matches asked", CRect(0, 0, 120, 100), good},
        {"overlap above 1", CRect(0, 0, 120, 100), good},
        {"negative overlap", CRect(0, 0, 120, 100), good},
        {"NaN minimum score", CRect(0, 0, 120, 100), good},
        {"level 5", CRect(0, 0, 120, 100), good},
        {"level -2", CRect(0, 0, 120, 100), good},
        {"rectangle outside", CRect(0, 0, 121, 100), good},
        {"empty rectangle", CRect(20, 20, 20, 60), good},
        {"rectangle smaller than the part", CRect(0, 0, 20, 100), good},
    };
    finds[0].param.nMaxMatches = 0;
    finds[1].param.dMaxOverlap = 1.5;
    finds[2].param.dMaxOverlap = -0.1;
    finds[3].param.dMinScore = nan;
    // Levels 5 and -2 lie just outside the accepted range; -1 and 0 to 4 are used as valid levels
    // elsewhere in these tests.
    finds[4].param.nLevel = 5;
    finds[5].param.nLevel = -2;
    for (const FindCase& c : finds) {
        std::vector<stVeltoMatchResult> matches(2);
        EXPECT_EQ(model.Find(photo.View(), c.rect, matches, c.param), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    std::vector<stVeltoMatchResult> matches;
    EXPECT_EQ(model.Find(empty, CRect(0, 0, 8, 8), matches, good), -1);
    // After all those refusals the same model still finds its part: a refused Find leaves the
    // model usable, unlike a refused Create, which makes it invalid.
    EXPECT_GE(model.Find(photo.View(), CRect(0, 0, 120, 100), matches, good), 1);
}

namespace {

// Masked score by brute force in double precision: over the mask's nonzero
// pixels, template at its own coordinates, image with the template's
// top-left corner at (x, y).
double ReferenceMaskedScore(const Image& templ, const Image& mask, const Image& image, int x, int y, bool coefficient) {
    // The first pass gathers the count and both sums for the means, the second the products of the
    // deviations. Image pixels are read under the mask alone, so (x, y) may lie outside the image
    // as long as the masked pixels fall inside it.
    double n = 0, st = 0, si = 0;
    for (int r = 0; r < templ.height; ++r)
        for (int c = 0; c < templ.width; ++c)
            if (mask.at(c, r)) {
                ++n;
                st += templ.at(c, r);
                si += image.at(x + c, y + r);
            }
    // Without the coefficient the means stay 0 and the result is a plain normalised correlation.
    // Take template pixels 10, 20 and image pixels 30, 50: with means 15 and 40 the score is 100 /
    // sqrt(50 * 200) = 1, without them 1300 / sqrt(500 * 3400), about 0.997.
    const double mt = coefficient ? st / n : 0, mi = coefficient ? si / n : 0;
    double dot = 0, et = 0, ei = 0;
    for (int r = 0; r < templ.height; ++r)
        for (int c = 0; c < templ.width; ++c)
            if (mask.at(c, r)) {
                const double a = templ.at(c, r) - mt, b = image.at(x + c, y + r) - mi;
                dot += a * b;
                et += a * a;
                ei += b * b;
            }
    // A side without energy scores 0 instead of dividing by zero. An empty mask ends here too: its
    // means are 0 / 0, but the second loop adds nothing, so et and ei are still 0.
    return et > 0 && ei > 0 ? dot / std::sqrt(et * ei) : 0.0;
}

// A 40 x 40 template: a textured disc of radius 15 with strong stripes in
// its corners, which belong to the template's own surroundings, not to the
// part.
Image StripedCornersTemplate(const Image& texture) {
    Image t(40, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // The centre of 40 pixels lies between the two middle ones, at 19.5. The disc
            // therefore covers columns and rows 5 to 34, which makes the part 30 pixels wide and
            // the texture read from 35 to 64.
            const double dx = x - 19.5, dy = y - 19.5;
            // The stripes are three pixels wide at full contrast (columns 0 to 2 black, 3 to 5
            // white), so they outweigh the texture as soon as a search counts the corners.
            t.at(x, y) = dx * dx + dy * dy <= 15.0 * 15.0 ? texture.at(x + 30, y + 30) : ((x / 3) % 2 ? 255 : 0);
        }
    return t;
}

// Eight threads search the 160 x 150 scenes with one model, each scene in
// turn three times (two matches, minimum score 0.2): every result must equal,
// to the bit, what one thread found before them. Each scene must hold a match.
void ExpectConcurrentFindGivesTheSerialResults(const CVeltoModel& model, std::vector<Image>& scenes) {
    // The serial results come first and on one thread, so they are a reference no other search
    // could disturb. A failed ASSERT leaves this function before a thread has been started, so no
    // thread is left unjoined.
    stVeltoFindParam param;
    param.nMaxMatches = 2;
    param.dMinScore = 0.2;
    std::vector<std::vector<stVeltoMatchResult>> serial(scenes.size());
    for (std::size_t k = 0; k < scenes.size(); ++k)
        ASSERT_GE(model.Find(scenes[k].View(), CRect(0, 0, 160, 150), serial[k], param), 1) << "scene " << k;
    // One counter for each thread: no two threads write the same element, so no lock is needed,
    // and the expectations can wait until the threads are done.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Shifts the scene by thread and round, so different scenes are searched on the
                // one model at the same time. With four scenes thread 0 takes 0, 1, 2 and thread 5
                // takes 1, 2, 3, while threads 0 and 4 work on the same scene.
                const std::size_t k = (t + round) % scenes.size();
                std::vector<stVeltoMatchResult> got;
                const int n = model.Find(scenes[k].View(), CRect(0, 0, 160, 150), got, param);
                // The count is compared first, so memcmp runs just when both lists should have the
                // same length. Comparing bytes shows up even a small effect of one search on
                // another.
                if (n != static_cast<int>(serial[k].size()) ||
                    std::memcmp(got.data(), serial[k].data(), got.size() * sizeof(stVeltoMatchResult)) != 0)
                    ++mismatches[t];
            }
        });
    // The threads hold references to locals of this function, so they must be joined before it
    // returns. Joining also makes their counts visible to the loop that reads them.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

// Two models are made from the same template, one with the disc mask and one without. The copy is
// planted without the striped corners, so the masked model should find it while the other is
// misled by corners that are not in the scene.
TEST(VeltoModel, MaskedPartOnChangingBackgroundsThatTheUnmaskedSearchMisses) {
    const Image texture = velto_test::TexturedImage(120, 120, 21);
    Image templ = StripedCornersTemplate(texture);
    Image mask = velto_test::DiscMask(40, 40, 15);
    CVeltoBuffer maskView = mask.View();
    for (double extent : {0.0, 360.0}) {
        CVeltoModel masked, plain;
        ASSERT_EQ(masked.Create(templ.View(), CRect(0, 0, 40, 40), &maskView, Angles(0, extent)), 1);
        ASSERT_EQ(plain.Create(templ.View(), CRect(0, 0, 40, 40), nullptr, Angles(0, extent)), 1);
        for (unsigned background : {31u, 32u, 33u}) {
            const double angle = extent > 0 ? 40.0 * background - 1200.0 + 17.0 : 0.0;  // 57, 97, 137
            Image scene = velto_test::TexturedImage(200, 180, background);
            // The copy has radius 14.5, half a pixel inside the mask's disc, which keeps the
            // stripes out of the scene. The outermost masked pixels then fall on background, one
            // reason why the score limit below is no higher than 0.7.
            velto_test::PlantTurned(templ, 0, 0, 40, 40, angle, 110.4, 80.7, 14.5, scene);
            velto_test::AddNoise(scene, 2.0, background);
            std::vector<stVeltoMatchResult> matches;
            stVeltoFindParam param;
            ASSERT_EQ(masked.Find(scene.View(), CRect(0, 0, 200, 180), matches, param), 1) << background;
            // The centre less 19.5 gives the corner: 110.4 - 19.5 = 90.9 and 80.7 - 19.5 = 61.2.
            EXPECT_NEAR(matches[0].dX, 110.4 - 19.5, 0.3) << background;
            EXPECT_NEAR(matches[0].dY, 80.7 - 19.5, 0.3) << background;
            EXPECT_NEAR(velto_test::AngleDifference(matches[0].dAngle, angle), 0.0, 0.5) << background;
            // The reported score is the whole-pixel one (the copy lies off
            // the pixel grid), rim pixels included.
            EXPECT_GT(matches[0].dScore, 0.7) << background;
            // Without the mask the stripes decide: nothing, or something elsewhere.
            const int n = plain.Find(scene.View(), CRect(0, 0, 200, 180), matches, param);
            // A return of 0 means that nothing was found and -1 that the call was refused, and a
            // refusal must not pass as a miss. The vector now holds the unmasked results, so the
            // masked ones have to be checked before this point.
            ASSERT_GE(n, 0);
            if (n > 0) {
                // Being close in one direction alone still counts as elsewhere: the check fails
                // when both distances are below one pixel.
                EXPECT_FALSE(std::fabs(matches[0].dX - (110.4 - 19.5)) < 1 &&
                             std::fabs(matches[0].dY - (80.7 - 19.5)) < 1)
                    << background;
            }
        }
    }
}

// Compares reported scores with ReferenceMaskedScore for both methods. Method 3 is checked against
// the correlation without means, method 5 against the one with means.
TEST(VeltoModel, MaskedScoresEqualADoublePrecisionMaskedCoefficient) {
    Image scene = velto_test::TexturedImage(160, 140, 41);
    velto_test::AddNoise(scene, 6.0, 42);
    const Image texture = velto_test::TexturedImage(120, 120, 43);
    Image templ = StripedCornersTemplate(texture);
    Image mask = velto_test::DiscMask(40, 40, 15);
    velto_test::PlantTurned(templ, 0, 0, 40, 40, 0.0, 70.0, 60.0, 14.5, scene);
    CVeltoBuffer maskView = mask.View();
    CVeltoModel model;
    ASSERT_EQ(model.Create(templ.View(), CRect(0, 0, 40, 40), &maskView, stVeltoModelParam()), 1);
    for (int method : {5, 3}) {
        stVeltoFindParam param;
        param.nMethod = method;
        param.nMaxMatches = 8;
        // Full overlap and a minimum of -1 keep neighbouring and poor placements in the list, so
        // low scores are checked as well as the peak. Sub-pixel refinement is off because the
        // reference works at whole pixels.
        param.dMaxOverlap = 1.0;
        param.dMinScore = -1.0;
        param.bSubPixel = 0;
        std::vector<stVeltoMatchResult> matches;
        ASSERT_GE(model.Find(scene.View(), CRect(0, 0, 160, 140), matches, param), 4) << method;
        for (const stVeltoMatchResult& m : matches) {
            // Has to hold before the casts below: on a whole number they lose nothing, on a
            // fraction they would score another placement.
            ASSERT_EQ(m.dX, std::floor(m.dX));
            const double expected =
                ReferenceMaskedScore(templ, mask, scene, static_cast<int>(m.dX), static_cast<int>(m.dY), method != 3);
            // Single precision is good to about 6e-8 near 1, so a limit of 1e-9 asks for final
            // scores computed in double or exact integer arithmetic.
            EXPECT_NEAR(m.dScore, expected, 1e-9) << method << " at " << m.dX << ", " << m.dY;
        }
    }
}

// A flat template or window has zero variance, so the coefficient becomes 0 / 0. The cases take
// flat data through the searches with and without mask and turns, and expect a defined 0 from
// each.
TEST(VeltoModel, FlatTemplatesAndFlatWindowsScoreZeroNeverNaN) {
    // Larger than the 32 x 32 rectangle cut from it, which leaves a margin of 10 pixels on each
    // side.
    Image flatTemplate(52, 52);
    for (unsigned char& p : flatTemplate.pixels) p = 100;
    Image textured = velto_test::TexturedImage(100, 100, 51);
    Image flatImage(100, 100);
    for (unsigned char& p : flatImage.pixels) p = 50;
    Image mask = velto_test::DiscMask(32, 32, 12);
    CVeltoBuffer maskView = mask.View();
    // The masked search without turns, on a 40 x 40 part (a disc of radius 15
    // on a template with striped corners) and a 100 x 90 image.
    Image flatTemplate40(40, 40);
    for (unsigned char& p : flatTemplate40.pixels) p = 100;
    const Image texture = velto_test::TexturedImage(120, 120, 21);
    Image striped = StripedCornersTemplate(texture);
    Image scene = velto_test::TexturedImage(100, 90, 52);
    Image flatImage90(100, 90);
    for (unsigned char& p : flatImage90.pixels) p = 50;
    Image disc = velto_test::DiscMask(40, 40, 15);
    CVeltoBuffer discView = disc.View();
    const CRect templRect(10, 10, 42, 42), searchRect(0, 0, 100, 100);
    const CRect partRect(0, 0, 40, 40), sceneRect(0, 0, 100, 90);
    struct Case {
        const char* what;
        Image* templ;
        Image* image;
        const CVeltoBuffer* mask;
        double extent;
        CRect templRect, searchRect;
    } cases[] = {
        {"flat template", &flatTemplate, &textured, nullptr, 0, templRect, searchRect},
        {"flat template, turned", &flatTemplate, &textured, nullptr, 360, templRect, searchRect},
        {"flat masked template", &flatTemplate, &textured, &maskView, 90, templRect, searchRect},
        {"flat image", &textured, &flatImage, nullptr, 0, templRect, searchRect},
        {"flat image, turned", &textured, &flatImage, &maskView, 360, templRect, searchRect},
        {"flat masked template, unturned", &flatTemplate40, &scene, &discView, 0, partRect, sceneRect},
        {"flat image, masked, unturned", &striped, &flatImage90, &discView, 0, partRect, sceneRect},
    };
    for (const Case& c : cases)
        for (int method : {5, 3}) {
            CVeltoModel model;
            // A flat template is accepted by Create; it is the score that has to cope with it.
            ASSERT_EQ(model.Create(c.templ->View(), c.templRect, c.mask, Angles(0, c.extent)), 1) << c.what;
            stVeltoFindParam param;
            param.nMethod = method;
            // Lets scores of 0 through. A higher minimum could drop them, and the list would hold
            // nothing to check.
            param.dMinScore = -1.0;
            param.nMaxMatches = 3;
            std::vector<stVeltoMatchResult> matches;
            ASSERT_GE(model.Find(c.image->View(), c.searchRect, matches, param), 1) << c.what;
            for (const stVeltoMatchResult& m : matches) {
                EXPECT_TRUE(std::isfinite(m.dScore) && std::isfinite(m.dX) && std::isfinite(m.dY) &&
                            std::isfinite(m.dAngle))
                    << c.what;
                // Both flat: 0 under either method; one flat: 0 under the coefficient.
                if (method != 3) {
                    // Exactly 0, with no tolerance. Under method 3 a flat but nonzero patch still
                    // has energy and correlates with a textured one, so there the test asks for
                    // finite numbers alone.
                    EXPECT_EQ(m.dScore, 0.0) << c.what;
                }
            }
        }
}

// Uses the source image and template corner of MakeTurnedScene and ignores its scene; the scenes
// searched are built below, with copies at 30, 101.3, 172.6 and 243.9 degrees.
TEST(VeltoModel, ConcurrentFindOnOneModelGivesTheSerialResults) {
    TurnedScene s = MakeTurnedScene(40, 0.0, 0.0, 0.0, 61);
    CVeltoModel model;
    ASSERT_EQ(model.Create(s.source.View(), CRect(s.tx, s.ty, s.tx + 40, s.ty + 40), nullptr, Angles(0, 360)), 1);
    std::vector<Image> scenes;
    for (int k = 0; k < 4; ++k) {
        Image scene = velto_test::TexturedImage(160, 150, 70 + k);
        velto_test::PlantTurned(s.source, s.tx, s.ty, 40, 40, 30.0 + 71.3 * k, 70.2 + k, 75.6, 0, scene);
        velto_test::AddNoise(scene, 2.0, 80 + k);
        scenes.push_back(scene);
    }
    ExpectConcurrentFindGivesTheSerialResults(model, scenes);
}

namespace {

// A smooth, low-frequency part with little angular detail: its turned
// copies differ only slowly with the angle, so a broad correlation peak in
// angle must not settle beside the true one.
double SmoothPart(double u, double v) {
    // Takes coordinates about the part's centre. Within radius 23 the slope adds up to 27.6 either
    // way, so the terms bound the value between -7.6 and 247.6, and callers clamp before they
    // convert to a byte.
    return 120 + 60 * std::sin(0.21 * u + 0.05 * v) + 40 * std::cos(0.13 * v - 0.0035 * u * v) + 1.2 * u;
}

}  // namespace

TEST(VeltoModel, SmoothPartWithLittleAngularDetailIsFoundAtItsAngle) {
    // The part is a disc of radius 23 in a 49 x 49 template on gray 30; each
    // copy is drawn from the function itself (not resampled) on a textured
    // board, without noise.
    const int size = 49;
    // An odd size puts the centre on a whole pixel, 24, so template and copies sample the function
    // about the same point.
    const double radius = 23.0, mid = (size - 1) / 2.0;
    Image templ(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double u = x - mid, v = y - mid;
            const double value = std::hypot(u, v) <= radius ? SmoothPart(u, v) : 30.0;
            templ.at(x, y) = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::nearbyint(value))));
        }
    Image mask = velto_test::DiscMask(size, size, radius);
    CVeltoBuffer maskView = mask.View();
    struct Plant {
        double cx, cy, angle;
    } plants[] = {
        {80.0, 70.0, 0.0}, {220.3, 75.6, 90.0}, {340.7, 180.2, 180.0}, {90.4, 200.5, 233.5}, {230.0, 210.0, 319.0}};
    Image scene = velto_test::TexturedImage(420, 280, 3);
    for (const Plant& p : plants) {
        // The rotation below runs backwards, from a scene pixel to the part, so each scene pixel
        // gets a value and no holes appear. At 90 degrees the pixel 10 above the centre (dx 0, dy
        // -10) gives u = 10, v = 0: the part's right side points up, so positive angles turn
        // counterclockwise on the screen.
        const double a = p.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                const double dx = x - p.cx, dy = y - p.cy;
                const double u = c * dx - s * dy, v = s * dx + c * dy;
                // Leaves the board as it is outside radius 22.5, so the gray 30 around the
                // template's disc does not enter the scene.
                if (std::hypot(u, v) > radius - 0.5) continue;
                scene.at(x, y) =
                    static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::nearbyint(SmoothPart(u, v)))));
            }
    }
    CVeltoModel model;
    ASSERT_EQ(model.Create(templ.View(), CRect(0, 0, size, size), &maskView, Angles(0, 360)), 1);
    stVeltoFindParam param;
    param.nMaxMatches = 10;
    // With room for ten matches and a minimum of 0.8 the list may hold more than the five copies.
    // The loop below therefore picks the nearest match for each copy and does not rely on the
    // order.
    param.dMinScore = 0.8;
    std::vector<stVeltoMatchResult> matches;
    ASSERT_GE(model.Find(scene.View(), CRect(0, 0, 420, 280), matches, param), 5);
    for (const Plant& p : plants) {
        // Cannot stay null: at least five matches were asserted above, and the first one is taken
        // without a comparison.
        const stVeltoMatchResult* near = nullptr;
        for (const stVeltoMatchResult& m : matches)
            if (near == nullptr || std::hypot(m.dX + mid - p.cx, m.dY + mid - p.cy) <
                                       std::hypot(near->dX + mid - p.cx, near->dY + mid - p.cy))
                near = &m;
        EXPECT_NEAR(near->dX + mid, p.cx, 0.25) << p.angle;
        EXPECT_NEAR(near->dY + mid, p.cy, 0.25) << p.angle;
        // A quarter of a degree moves the rim of this disc by about 0.1 pixel (23 * 0.0044), which
        // is why so smooth a part is a hard test for the angle.
        EXPECT_NEAR(velto_test::AngleDifference(near->dAngle, p.angle), 0.0, 0.25) << p.angle;
    }
}

// The masked search without turns (its own coarse-to-fine path).

TEST(VeltoModel, MaskedUnturnedFindsSubPixelCentresOnChangingBackgrounds) {
    const Image texture = velto_test::TexturedImage(120, 120, 21);
    Image templ = StripedCornersTemplate(texture);
    Image mask = velto_test::DiscMask(40, 40, 15);
    CVeltoBuffer maskView = mask.View();
    CVeltoModel model;
    ASSERT_EQ(model.Create(templ.View(), CRect(0, 0, 40, 40), &maskView, stVeltoModelParam()), 1);
    double sumX = 0, sumY = 0;
    const int cases = 12;
    for (int k = 0; k < cases; ++k) {
        // Sub-pixel centres spread over the pixel, on a new background each.
        const double cx = 80.0 + k % 7 + (k * 0.137 - std::floor(k * 0.137));
        // The multiples of 0.137 and 0.291 spread the fractions over the pixel. For k = 5 the
        // centre is x = 80 + 5 + 0.685 = 85.685 and y = 70 + 0 + 0.455 = 70.455.
        const double cy = 70.0 + k % 5 + (k * 0.291 - std::floor(k * 0.291));
        Image scene = velto_test::TexturedImage(200, 180, 100 + k);
        velto_test::PlantTurned(templ, 0, 0, 40, 40, 0.0, cx, cy, 14.5, scene);
        velto_test::AddNoise(scene, 2.0, 200 + k);
        std::vector<stVeltoMatchResult> matches;
        ASSERT_EQ(model.Find(scene.View(), CRect(0, 0, 200, 180), matches, stVeltoFindParam()), 1) << k;
        const double ex = std::fabs(matches[0].dX - (cx - 19.5)), ey = std::fabs(matches[0].dY - (cy - 19.5));
        // A limit for the single case; the means after the loop have a tighter one. A search that
        // reported whole pixels would be off by up to half a pixel and fail here.
        EXPECT_LT(ex, 0.2) << k;
        EXPECT_LT(ey, 0.2) << k;
        EXPECT_EQ(matches[0].dAngle, 0.0);
        // The score belongs to the whole pixel nearest the reported position.
        const double expected = ReferenceMaskedScore(templ, mask, scene, static_cast<int>(std::lround(matches[0].dX)),
                                                     static_cast<int>(std::lround(matches[0].dY)), true);
        EXPECT_NEAR(matches[0].dScore, expected, 1e-9) << k;
        sumX += ex;
        sumY += ey;
    }
    // The mean over twelve different fractions catches a refinement that leans towards whole or
    // half pixels while staying within 0.2 in each single case.
    EXPECT_LT(sumX / cases, 0.06);
    EXPECT_LT(sumY / cases, 0.06);
}

TEST(VeltoModel, MaskedUnturnedScoresStayExactForLargeBrightParts) {
    // Parts on either side of 66051 pixels, where the window sums of
    // squares of a bright image pass 2^32, in a bright textured scene.
    const Image texture = velto_test::TexturedImage(360, 360, 91);
    Image scene(360, 360);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 360; ++x) scene.at(x, y) = static_cast<unsigned char>(235 + texture.at(x, y) / 12);
    // 255 squared is 65025, and 66051 * 65025 = 4294966275 just fits below 2^32 = 4294967296.
    // Radius 144 gives about 65100 pixels, which fit even at gray 255; radius 159 gives about
    // 79400, which pass the limit already at gray 235.
    for (double radius : {144.0, 159.0}) {
        Image mask = velto_test::DiscMask(320, 320, radius);
        CVeltoBuffer maskView = mask.View();
        Image templ(320, 320);
        // An exact copy of the scene at (17, 23), without noise or resampling, so the best
        // placement is known to the pixel.
        velto_test::Paste(templ, 0, 0, scene, 17, 23, 320, 320);
        CVeltoModel model;
        ASSERT_EQ(model.Create(templ.View(), CRect(0, 0, 320, 320), &maskView, stVeltoModelParam()), 1) << radius;
        stVeltoFindParam param;
        param.nMaxMatches = 3;
        // Keeps the close neighbours of the true place in the list. On so bright a scene their
        // sums are as large, so their scores would suffer from a wrapped sum just as much.
        param.dMaxOverlap = 1.0;
        param.dMinScore = -1.0;
        param.bSubPixel = 0;
        std::vector<stVeltoMatchResult> matches;
        ASSERT_GE(model.Find(scene.View(), CRect(0, 0, 360, 360), matches, param), 1) << radius;
        // Relies on the best match coming first in the list.
        EXPECT_EQ(matches[0].dX, 17.0) << radius;
        EXPECT_EQ(matches[0].dY, 23.0) << radius;
        for (const stVeltoMatchResult& m : matches) {
            const double expected =
                ReferenceMaskedScore(templ, mask, scene, static_cast<int>(m.dX), static_cast<int>(m.dY), true);
            EXPECT_NEAR(m.dScore, expected, 1e-9) << radius << " at " << m.dX << ", " << m.dY;
        }
    }
}

TEST(VeltoModel, MaskedUnturnedBadParametersAndEveryLevel) {
    const Image texture = velto_test::TexturedImage(120, 120, 21);
    Image textured = StripedCornersTemplate(texture);
    Image scene = velto_test::TexturedImage(100, 90, 52);
    Image mask = velto_test::DiscMask(40, 40, 15);
    CVeltoBuffer maskView = mask.View();
    CVeltoModel model;
    ASSERT_EQ(model.Create(textured.View(), CRect(0, 0, 40, 40), &maskView, stVeltoModelParam()), 1);
    // The first four entries get their bad value by index below the table. The rectangle of width
    // 29 is one pixel narrower than the 30 columns of the disc; the size of the part counts, not
    // that of the 40 x 40 template.
    struct FindCase {
        const char* what;
        CRect rect;
        stVeltoFindParam param;
    } finds[] = {
        {"no matches asked", CRect(0, 0, 100, 90), {}},
        {"overlap above 1", CRect(0, 0, 100, 90), {}},
        {"NaN minimum score", CRect(0, 0, 100, 90), {}},
        {"level 5", CRect(0, 0, 100, 90), {}},
        {"rectangle outside", CRect(0, 0, 101, 90), {}},
        {"empty rectangle", CRect(20, 20, 20, 60), {}},
        {"rectangle narrower than the part", CRect(0, 0, 29, 90), {}},
    };
    finds[0].param.nMaxMatches = 0;
    finds[1].param.dMaxOverlap = 1.5;
    finds[2].param.dMinScore = std::nan("");
    finds[3].param.nLevel = 5;
    for (const FindCase& c : finds) {
        std::vector<stVeltoMatchResult> matches(2);
        EXPECT_EQ(model.Find(scene.View(), c.rect, matches, c.param), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    // Every level, and the search rectangle only just larger than the part.
    for (int level = 0; level <= 4; ++level) {
        stVeltoFindParam param;
        param.nLevel = level;
        std::vector<stVeltoMatchResult> matches;
        // No copy is planted here, so 0 matches is a valid answer; what must not happen is a
        // refusal.
        EXPECT_GE(model.Find(scene.View(), CRect(0, 0, 100, 90), matches, param), 0) << level;
        // This rectangle is 32 x 31, smaller than the template but larger than the 30 x 30 part.
        // That leaves 3 x 2 placements, which a coarse level still has to handle.
        EXPECT_GE(model.Find(scene.View(), CRect(3, 2, 35, 33), matches, param), 0) << level;
    }
}

// The same check as for the turned model, on a model with a mask and no turns, because that search
// takes a path of its own. The copies differ in place and background but not in angle.
TEST(VeltoModel, ConcurrentMaskedUnturnedFindGivesTheSerialResults) {
    const Image texture = velto_test::TexturedImage(120, 120, 21);
    Image templ = StripedCornersTemplate(texture);
    Image mask = velto_test::DiscMask(40, 40, 15);
    CVeltoBuffer maskView = mask.View();
    CVeltoModel model;
    ASSERT_EQ(model.Create(templ.View(), CRect(0, 0, 40, 40), &maskView, stVeltoModelParam()), 1);
    std::vector<Image> scenes;
    for (int k = 0; k < 4; ++k) {
        Image scene = velto_test::TexturedImage(160, 150, 170 + k);
        velto_test::PlantTurned(templ, 0, 0, 40, 40, 0.0, 70.2 + k, 75.6, 14.5, scene);
        velto_test::AddNoise(scene, 2.0, 180 + k);
        scenes.push_back(scene);
    }
    ExpectConcurrentFindGivesTheSerialResults(model, scenes);
}

namespace {

// A SIMD pair of the masked row bodies against the plain ones. Prefix rows of
// `row` at each of `lengths` and every start offset below `offsets`, and a
// long row of 255 whose sums of squares wrap; run sums over prefix rows of
// `width` samples, 4 rows, at each of `placements` and every start offset of
// the prefix rows, writing at most `outPairs` pairs.
typedef void (*PrefixRowBody)(const std::uint16_t*, int, std::uint32_t*);
// Arguments in order: runs and their count, prefix rows and the stride between them, number of
// placements, output pairs. The SIMD bodies must keep this signature and that of the scalar one to
// be compared here.
typedef void (*RunSumsBody)(const velto::detail::MaskRun*, int, const std::uint32_t*, std::size_t, int, std::uint32_t*);
void ExpectRowBodiesEqualThePlainOnes(const std::vector<std::uint16_t>& row, PrefixRowBody prefixRow,
                                      RunSumsBody runSums, std::initializer_list<int> lengths, int offsets, int width,
                                      std::initializer_list<int> placements, int outPairs) {
    using namespace velto::detail::masked;
    std::vector<std::uint32_t> plain, simd;
    for (int n : lengths)
        for (int offset = 0; offset < offsets; ++offset) {
            // Room for n + 1 pairs. Both buffers start with the same filler and are compared
            // whole, so an entry written by one body and skipped by the other shows up.
            plain.assign(2 * n + 2, 7u);
            simd.assign(2 * n + 2, 7u);
            PrefixRowScalar(row.data() + offset, n, plain.data());
            prefixRow(row.data() + offset, n, simd.data());
            EXPECT_EQ(plain, simd) << "length " << n << ", offset " << offset;
        }
    // 70001 * 65025 = 4551815025 passes 2^32, so the sums of squares wrap to 256847729. Unsigned
    // wrapping is well defined, and the difference of two prefix values stays right while the
    // run's own sum fits. The odd length also leaves one sample after the blocks of eight.
    std::vector<std::uint16_t> bright(70001, 255);
    plain.assign(2 * bright.size() + 2, 0u);
    simd.assign(2 * bright.size() + 2, 0u);
    PrefixRowScalar(bright.data(), static_cast<int>(bright.size()), plain.data());
    prefixRow(bright.data(), static_cast<int>(bright.size()), simd.data());
    EXPECT_EQ(plain, simd) << "all 255";

    const int rows = 4;
    // Three spare entries make the stride odd, so successive rows start at different alignments.
    const std::size_t stride = 2 * (width + 1) + 3;
    std::vector<std::uint32_t> prefix(stride * rows + 128);
    // The rows start 100 samples apart, so they hold different data, and reading from the wrong
    // row changes the sums.
    for (int r = 0; r < rows; ++r) PrefixRowScalar(row.data() + 100 * r, width, prefix.data() + 8 + r * stride);
    // The counts 0, 1 and 4 below take none, the first or all four of these runs.
    const velto::detail::MaskRun runs[] = {{0, 2, 9}, {1, 0, 14}, {1, 20, 21}, {3, 5, 17}};
    for (int nx : placements)
        for (int offset = 0; offset < 8; ++offset)
            for (int count : {0, 1, 4}) {
                // The offset moves by single entries, so an odd one swaps the two members of a
                // pair. The sums then mean nothing, but both bodies read the same numbers and must
                // still agree; it is the alignment that is tested.
                const std::uint32_t* base = prefix.data() + 8 + offset;
                // The filler behind the last placement is compared too: with 30 placements and 32
                // pairs the two spare pairs must come out alike. The value of outPairs must not be
                // smaller than the largest placement count.
                plain.assign(2 * outPairs, 3u);
                simd.assign(2 * outPairs, 3u);
                RunSumsScalar(runs, count, base, stride, nx, plain.data());
                runSums(runs, count, base, stride, nx, simd.data());
                EXPECT_EQ(plain, simd) << nx << " placements, offset " << offset << ", " << count << " runs";
            }
}

}  // namespace

// Lengths about each block of four (SSE2) or eight (AVX2), placements about
// each block of eight or sixteen.
TEST(MaskedRowKernels, Sse2BodiesEqualThePlainOnesAtEveryLengthAndOffset) {
    using namespace velto::detail::masked;
    // A fixed seed, so a failure comes back with the same samples on the next run.
    std::mt19937 rng(20);
    std::uniform_int_distribution<int> sample(0, 255);
    std::vector<std::uint16_t> row(70016);
    for (std::uint16_t& v : row) v = static_cast<std::uint16_t>(sample(rng));
    ExpectRowBodiesEqualThePlainOnes(row, PrefixRowSse2, RunSumsSse2,
                                     {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 1001}, 8, 60,
                                     {1, 7, 8, 9, 16, 17, 30}, 32);
}

// The AVX2 bodies against the plain ones: prefix rows and run sums as
// above; coarse scores at every length up to two blocks and every start
// offset, over windows with contrast, flat windows (a zero bracket) and dots
// far from the sums (the clamp).
TEST(MaskedRowKernels, Avx2BodiesEqualThePlainOnesAtEveryLengthAndOffset) {
    using namespace velto::detail::masked;
    // Must come before the first AVX2 call: on a processor without it the instruction itself would
    // stop the program.
    if (!velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> sample(0, 255);
    std::vector<std::uint16_t> row(70016);
    for (std::uint16_t& v : row) v = static_cast<std::uint16_t>(sample(rng));
    ExpectRowBodiesEqualThePlainOnes(row, PrefixRowAvx2, RunSumsAvx2,
                                     {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 1001}, 16, 90,
                                     {1, 7, 8, 9, 16, 17, 24, 31, 32, 33, 47, 60}, 64);

    // Means of 8 x 8 blocks: every count about each step of four blocks,
    // every start offset, rows a padded stride apart, and all-255 blocks.
    const std::ptrdiff_t pitch = 8 * 40 + 5;
    // The farthest read is offset 7 plus seven rows of 325 plus 33 blocks of 8, which is 7 + 2275
    // + 264 = 2546 bytes, within the 2664 held here.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pitch) * 8 + 64);
    for (std::uint8_t& v : bytes) v = static_cast<std::uint8_t>(sample(rng));
    std::vector<std::uint8_t> white(bytes.size(), 255);
    for (const std::vector<std::uint8_t>* src : {&bytes, &white})
        for (int n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33})
            for (int offset = 0; offset < 8; ++offset) {
                // One entry more than there are blocks, filled with 9, so a body that writes past
                // its count differs from the other.
                std::vector<std::uint16_t> a(static_cast<std::size_t>(n) + 1, 9), b(a);
                BlockMeans8Scalar(src->data() + offset, pitch, n, a.data());
                BlockMeans8Avx2(src->data() + offset, pitch, n, b.data());
                EXPECT_EQ(a, b) << n << " blocks from " << offset << (src == &white ? ", all 255" : "");
                // The reduction's own two steps give the same means.
                std::vector<std::uint16_t> sums(8 * static_cast<std::size_t>(n) + 1, 0), c(a.size(), 9);
                for (int j = 0; j < 8; ++j)
                    velto::kernels::scalar::AddBytes(src->data() + offset + j * pitch, 8 * n, sums.data());
                velto::kernels::scalar::BlockMeans(sums.data(), n, 3, c.data());
                EXPECT_EQ(a, c) << n << " blocks from " << offset;
                if (n > 0 && src == &white) {
                    // The mean of an all-white block must be exactly 255. With no blocks b[0] is
                    // still the filler, hence the check on n.
                    EXPECT_EQ(b[0], 255);
                }
            }

    // Window sums of a 30-sample part: random windows, flat ones, and the
    // largest narrow part's extremes.
    struct Case {
        // The window sums are made up from a chosen mean, spread and correlation instead of real
        // pixels, which makes flat windows and impossible dot products easy to produce.
        const char* what;
        std::int64_t n;
        bool flat, wild;
    };
    for (const Case& c : {Case{"contrast", 30, false, false}, Case{"flat", 30, true, false},
                          Case{"wild dots", 30, false, true}, Case{"largest part", 66051, false, false}}) {
        // Limits offset plus placements: acc holds a pair and dots one value for each of these 40
        // windows.
        const int total = 40;
        std::vector<std::uint32_t> acc(2 * total);
        std::vector<std::int64_t> dots(total);
        const std::int64_t tsum = 127 * c.n;
        // n times the sum of squares less the squared sum equals n * n * variance, here with a
        // variance of 900.
        const double tb = 900.0 * c.n * c.n;  // a template of deviation 30
        for (int x = 0; x < total; ++x) {
            const std::int64_t mean = sample(rng), spread = c.flat ? 0 : sample(rng) % 60;
            const std::int64_t s = mean * c.n;
            acc[2 * x] = static_cast<std::uint32_t>(s);
            // Clipped to the most that n bytes can reach, n * 65025. For n = 66051 that is
            // 4294966275, so the cast to 32 bits loses nothing.
            acc[2 * x + 1] = static_cast<std::uint32_t>(
                std::min<std::int64_t>((mean * mean + spread * spread) * c.n, static_cast<std::int64_t>(c.n) * 65025));
            const std::int64_t corr = static_cast<std::int64_t>(sample(rng)) - 128;
            // Builds the dot product for a correlation of about corr / 128. With n = 30, mean 100,
            // spread 40 and corr 64 it is 381000 + 18000 = 399000, and 30 * 18000 / (900 * 1200) =
            // 0.5. The wild case ignores the window's mean, so its raw score can leave the range
            // -1 to 1.
            dots[x] = c.wild ? static_cast<std::int64_t>(sample(rng)) * 65025 * c.n / 255
                             : std::max<std::int64_t>(0, mean * 127 * c.n + corr * spread * 30 * c.n / 128);
        }
        const float root = static_cast<float>(std::sqrt(tb));
        for (int nx = 0; nx <= 20; ++nx)
            for (int offset = 0; offset + nx <= total; offset += 1 + offset / 4) {
                // The filler 5 lies outside the range of scores, so an entry that was not written
                // cannot pass for one. The extra entry at nx is compared below as well.
                std::vector<float> a(static_cast<std::size_t>(nx) + 1, 5.0f), b(a);
                CoarseScoresScalar(acc.data() + 2 * offset, dots.data() + offset, nx, c.n, tsum, root, a.data());
                CoarseScoresAvx2(acc.data() + 2 * offset, dots.data() + offset, nx, c.n, tsum, root, b.data());
                for (int x = 0; x <= nx; ++x)
                    EXPECT_EQ(std::memcmp(&a[x], &b[x], sizeof(float)), 0)
                        << c.what << ": " << nx << " placements from " << offset << ", entry " << x << ": " << a[x]
                        << " vs " << b[x];
                // A NaN fails this as well, since both comparisons are false for it. It covers the
                // zero bracket of flat windows and the clamp for wild dots, which equality between
                // the two bodies alone would not prove.
                for (int x = 0; x < nx; ++x) EXPECT_TRUE(a[x] >= -1.0f && a[x] <= 1.0f) << c.what << " " << a[x];
            }
    }
}
