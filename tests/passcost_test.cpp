// The score passes' cost model, asked directly: the transform-or-direct
// choice, the team a pass is worth, and the record of earlier choices.
#include "passcost.h"

#include "fftcorrelate.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using velto::kernels::Path;
using namespace velto::passcost;

const Path kPaths[] = {Path::kScalar, Path::kSse2, Path::kAvx2};

// Placements of a t x t template in a size x size image.
int Placements(int size, int t) { return size - t + 1; }

TEST(PassCost, TransformForLargeTemplatesDirectForSmallOnes) {
    for (Path path : kPaths) {
        const int p = static_cast<int>(path);
        for (int threads : {1, 8}) {
            // Large templates on a large image: the transform, within the team.
            for (int t : {64, 128}) {
                const CTransformChoice c =
                    ChooseTransform(0, t, t, Placements(1024, t), Placements(1024, t), threads, path);
                EXPECT_GT(c.team, 0) << "path " << p << ", template " << t << ", threads " << threads;
                EXPECT_LE(c.team, threads);
                EXPECT_GE(c.tileW, 1);
                EXPECT_GE(c.tileH, 1);
            }
            // A small surface (a candidate's window): direct.
            EXPECT_EQ(ChooseTransform(0, 16, 16, 9, 9, threads, path).team, 0) << "path " << p;
        }
    }
    // A small template on the fastest kernels: direct, although the
    // correlator would accept it (the slower kernels' fixed cost per
    // placement exceeds the transform's on a large image).
    for (int threads : {1, 8})
        for (int t : {2, 8, 16}) {
            const int n = Placements(1024, t);
            EXPECT_EQ(ChooseTransform(0, t, t, n, n, threads, Path::kAvx2).team, 0) << "template " << t;
            EXPECT_EQ(ChooseTransform(2, t, t, n, n, threads, Path::kAvx2).team, threads) << "template " << t;
        }
}

TEST(PassCost, OncePreferredTheTransformStaysPreferredForLargerTemplatesAndSurfaces) {
    for (Path path : kPaths) {
        bool preferred = false;
        for (int t = 4; t <= 128; t += 4) {
            const bool now = ChooseTransform(0, t, t, Placements(1024, t), Placements(1024, t), 1, path).team > 0;
            EXPECT_TRUE(now || !preferred) << "path " << static_cast<int>(path) << ", template " << t;
            preferred = preferred || now;
        }
        EXPECT_TRUE(preferred);
        // And for larger surfaces.
        preferred = false;
        for (int n = 8; n <= 2048; n *= 2) {
            const bool now = ChooseTransform(0, 64, 64, n, n, 1, path).team > 0;
            EXPECT_TRUE(now || !preferred) << "path " << static_cast<int>(path) << ", surface " << n;
            preferred = preferred || now;
        }
        EXPECT_TRUE(preferred);
    }
}

TEST(PassCost, DirectCostGrowsWithTheTemplateAndTheTeamWithThePass) {
    for (Path path : kPaths) {
        const int p = static_cast<int>(path);
        for (int t = 1; t < 256; t = t * 2 + 1) {
            EXPECT_LT(DirectNanoseconds(path, t, t), DirectNanoseconds(path, t + 1, t)) << "path " << p;
            EXPECT_LT(DirectNanoseconds(path, t, t), DirectNanoseconds(path, t, t + 1)) << "path " << p;
        }
        int last = 1;
        for (int n = 1; n <= 4096; n *= 2) {
            const int threads = PassThreads(path, 32, 32, n, n, 16);
            EXPECT_GE(threads, last) << "path " << p << ", surface " << n;
            EXPECT_LE(threads, 16);
            last = threads;
        }
        EXPECT_EQ(PassThreads(path, 32, 32, 1, 1, 16), 1) << "path " << p;
        EXPECT_EQ(last, 16) << "path " << p;
        EXPECT_EQ(PassThreads(path, 32, 32, 4096, 4096, 1), 1) << "path " << p;
    }
    // The faster kernels cost less per placement.
    EXPECT_GT(DirectNanoseconds(Path::kScalar, 64, 64), DirectNanoseconds(Path::kSse2, 64, 64));
    EXPECT_GT(DirectNanoseconds(Path::kSse2, 64, 64), DirectNanoseconds(Path::kAvx2, 64, 64));
}

TEST(PassCost, ATransformPerPlacementNeverRepaysItself) {
    for (Path path : kPaths)
        for (int t : {16, 64, 128})
            EXPECT_GT(CFftCorrelator::EstimatedFftNanoseconds(t, t, 1, 1) + kTransformScoreNanoseconds,
                      DirectNanoseconds(path, t, t))
                << "path " << static_cast<int>(path) << ", template " << t;
}

TEST(PassCost, RememberedChoiceIsTheComputedOneAfterTheRecordTurnsOver) {
    const auto same = [](const CTransformChoice& a, const CTransformChoice& b) {
        return a.tileW == b.tileW && a.tileH == b.tileH && a.team == b.team;
    };
    // More keys than the record keeps, twice over, each asked twice.
    for (int round = 0; round < 2; ++round)
        for (int t = 40; t < 40 + 100; ++t) {
            const Path path = kPaths[t % 3];
            const int mode = t % 5 == 0 ? 2 : 0;
            const CTransformChoice computed = ChooseTransform(mode, t, t, 900, 700, 1 + t % 4, path);
            for (int ask = 0; ask < 2; ++ask) {
                const CTransformChoice c = RememberedTransform(mode, t, t, 900, 700, 1 + t % 4, path);
                EXPECT_TRUE(c.valid);
                EXPECT_TRUE(same(c, computed)) << "template " << t << ", round " << round;
                const int key[CTransformChoice::kKeys] = {mode, t, t, 900, 700, 1 + t % 4, static_cast<int>(path)};
                EXPECT_TRUE(std::equal(key, key + CTransformChoice::kKeys, c.key)) << "template " << t;
            }
        }
}

// A pass planned without running it: a large template on a large image takes
// the transform with a team on an arena of four; the tiles cover every
// placement on either path.
TEST(PassCost, PlanOfALargePassIsTheTransformWithATeam) {
    const auto covers = [](const TileGrid& g, int nX, int nY) {
        return g.tileW >= 1 && g.tileH >= 1 && g.countX * g.tileW >= nX && (g.countX - 1) * g.tileW < nX &&
               g.countY * g.tileH >= nY && (g.countY - 1) * g.tileH < nY;
    };
    for (Path path : kPaths) {
        const int n = Placements(1024, 128);
        const PassPlan plan = Plan({128, 128, n, n}, 4, path, PassOverrides());
        const int p = static_cast<int>(path);
        EXPECT_EQ(plan.threads, 4) << "path " << p;
        EXPECT_TRUE(plan.transform) << "path " << p;
        EXPECT_GT(plan.transformTeam, 1) << "path " << p;
        EXPECT_LE(plan.transformTeam, 4) << "path " << p;
        EXPECT_TRUE(covers(plan.transformGrid, n, n)) << "path " << p;
        EXPECT_TRUE(covers(plan.direct, n, n)) << "path " << p;
        EXPECT_EQ(plan.tstride, 128);
        // A candidate's small window: one thread, direct.
        const PassPlan small = Plan({16, 16, 9, 9}, 4, path, PassOverrides());
        EXPECT_EQ(small.threads, 1) << "path " << p;
        EXPECT_FALSE(small.transform) << "path " << p;
        EXPECT_TRUE(covers(small.direct, 9, 9)) << "path " << p;
    }
}

// Each override reaches the plan, and only the choice it names.
TEST(PassCost, PlanHonoursItsOverrides) {
    const int big = Placements(1024, 128);
    const struct {
        const char* what;
        PassSizes sizes;
        PassOverrides overrides;
        int threads;  // -1: not checked
        bool transform;
        int tileW, tileH;  // the direct tiles; 0: not checked
    } cases[] = {
        {"never on a large pass",
         {128, 128, big, big},
         {TransformMode::kNever, TeamMode::kByEstimate, 0, 0},
         4,
         false,
         0,
         0},
        {"always on a small pass", {8, 8, 40, 30}, {TransformMode::kAlways, TeamMode::kWhole, 0, 0}, 4, true, 0, 0},
        {"whole team on a small pass",
         {16, 16, 9, 9},
         {TransformMode::kByEstimate, TeamMode::kWhole, 0, 0},
         4,
         false,
         0,
         0},
        {"fixed tiles", {16, 16, 100, 70}, {TransformMode::kNever, TeamMode::kByEstimate, 7, 5}, -1, false, 7, 5},
        {"one fixed side is ignored",
         {16, 16, 9, 9},
         {TransformMode::kNever, TeamMode::kByEstimate, 7, 0},
         1,
         false,
         0,
         0},
    };
    for (const auto& c : cases) {
        const PassPlan plan = Plan(c.sizes, 4, Path::kAvx2, c.overrides);
        if (c.threads >= 0) {
            EXPECT_EQ(plan.threads, c.threads) << c.what;
        }
        EXPECT_EQ(plan.transform, c.transform) << c.what;
        if (c.transform) {
            EXPECT_EQ(plan.transformTeam, 4) << c.what;
        }
        if (c.tileW > 0) {
            EXPECT_EQ(plan.direct.tileW, c.tileW) << c.what;
            EXPECT_EQ(plan.direct.tileH, c.tileH) << c.what;
        } else {
            const TileGrid chosen = ChooseGrid(c.sizes.nX, c.sizes.nY, plan.threads);
            EXPECT_EQ(plan.direct.tileW, chosen.tileW) << c.what;
            EXPECT_EQ(plan.direct.tileH, chosen.tileH) << c.what;
        }
    }
}

}  // namespace
