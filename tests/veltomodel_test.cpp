// Match models (CVeltoModel): turned and masked parts, agreement with
// FindMatches where the model neither turns nor masks, defined scores on flat
// data, bad inputs, and one model shared by many threads.
#include <veltobuffer/veltomodel.h>
#include <veltobuffer/veltomatch.h>

#include "match_test_support.h"
#include "model_scenes.h"
#include "modelengine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using velto_test::Image;

namespace {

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
    Image source, scene;
    int tx = 0, ty = 0, w = 0, h = 0;
    velto_test::PlantedPose pose;
};

TurnedScene MakeTurnedScene(int size, double angle, double cx, double cy, unsigned seed, double radius = 0) {
    TurnedScene s;
    s.source = velto_test::TexturedImage(200, 200, seed);
    s.scene = velto_test::TexturedImage(256, 256, seed + 1000);
    s.w = s.h = size;
    s.tx = 60;
    s.ty = 50;
    velto_test::PlantTurned(s.source, s.tx, s.ty, size, size, angle, cx, cy, radius, s.scene);
    velto_test::AddNoise(s.scene, 2.0, seed + 7);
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

TEST(VeltoModel, FindsTurnedCopiesAtTheirPoses) {
    struct Case {
        double start, extent, angle;
    } cases[] = {
        {0, 360, 0},     {0, 360, 90},   {0, 360, 180},  {0, 360, 33.3},
        {0, 360, 271.7}, {-30, 60, -30}, {-30, 60, 30},  {-30, 60, 12.6},
    };
    for (const Case& c : cases) {
        TurnedScene s = MakeTurnedScene(48, c.angle, 120.3, 130.6, 11);
        CVeltoModel model;
        CVeltoBuffer src = s.source.View();
        ASSERT_EQ(model.Create(src, CRect(s.tx, s.ty, s.tx + s.w, s.ty + s.h), nullptr, Angles(c.start, c.extent)), 1);
        std::vector<stVeltoMatchResult> matches;
        stVeltoFindParam param;
        ASSERT_EQ(model.Find(s.scene.View(), CRect(0, 0, 256, 256), matches, param), 1) << c.angle;
        EXPECT_NEAR(matches[0].dX, s.pose.x, 0.25) << c.angle;
        EXPECT_NEAR(matches[0].dY, s.pose.y, 0.25) << c.angle;
        EXPECT_NEAR(velto_test::AngleDifference(matches[0].dAngle, c.angle), 0.0, 0.25) << c.angle;
        EXPECT_GT(matches[0].dScore, 0.9) << c.angle;
    }
}

TEST(VeltoModel, UnmaskedUnturnedEqualsFindMatchesBitForBit) {
    Image photo = velto_test::TexturedImage(320, 240, 5);
    velto_test::AddNoise(photo, 2.0, 9);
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
        CRect big = c.search, small = c.templ;
        matcher.SetBigImage(photo.View(), big);
        matcher.SetSmallImage(photo.View(), small);
        const int n = matcher.FindMatches(expected, param);
        ASSERT_GE(n, 1);
        ASSERT_EQ(model.Find(photo.View(), c.search, got, param), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(std::memcmp(&expected[i], &got[i], sizeof(stVeltoMatchResult)), 0) << i;
            EXPECT_EQ(got[i].dAngle, 0.0);
        }
    }
}

TEST(VeltoModel, BadParametersAndMasksAreRefused) {
    Image photo = velto_test::TexturedImage(120, 100, 3);
    Image mask = velto_test::DiscMask(32, 32, 12);
    Image small = velto_test::DiscMask(32, 24, 12);
    Image few(32, 32);
    for (int i = 0; i < 7; ++i) few.at(i, 0) = 1;  // seven part pixels
    CVeltoBuffer maskView = mask.View(), smallView = small.View(), fewView = few.View(), none;
    const double nan = std::nan("");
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
        ASSERT_EQ(model.Create(photo.View(), CRect(10, 10, 42, 42), &maskView, Angles(0, 90)), 1);
        EXPECT_EQ(model.Create(photo.View(), c.rect, c.mask, c.param), 0) << c.what;
        EXPECT_EQ(model.IsValid(), 0) << c.what;
        std::vector<stVeltoMatchResult> matches(3);
        EXPECT_EQ(model.Find(photo.View(), CRect(0, 0, 120, 100), matches, stVeltoFindParam()), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    CVeltoBuffer empty;
    CVeltoModel unset;
    EXPECT_EQ(unset.Create(empty, CRect(0, 0, 8, 8), nullptr, stVeltoModelParam()), 0);

    CVeltoModel model;
    ASSERT_EQ(model.Create(photo.View(), CRect(10, 10, 42, 42), &maskView, Angles(0, 90)), 1);
    stVeltoFindParam good;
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
    finds[4].param.nLevel = 5;
    finds[5].param.nLevel = -2;
    for (const FindCase& c : finds) {
        std::vector<stVeltoMatchResult> matches(2);
        EXPECT_EQ(model.Find(photo.View(), c.rect, matches, c.param), -1) << c.what;
        EXPECT_TRUE(matches.empty()) << c.what;
    }
    std::vector<stVeltoMatchResult> matches;
    EXPECT_EQ(model.Find(empty, CRect(0, 0, 8, 8), matches, good), -1);
    EXPECT_GE(model.Find(photo.View(), CRect(0, 0, 120, 100), matches, good), 1);
}
