#include "passcost.h"

#include "fftcorrelate.h"
#include "kernels/correlate.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velto {
namespace passcost {

namespace {

// The transform path's work space for the whole team (about 17 bytes per
// transform point per thread, 17 for the cached spectrum and 17 more while
// it is prepared) stays within 32 MiB less half the score surface's size,
// and within at least kTransformBytes or one byte per placement, whichever
// is more, up to 32 MiB: a large surface costs four bytes per placement
// anyway, and a full-resolution search reads its image in place (no copy),
// so the work space stays within what the copy used to take, while the
// transform keeps its lead over the direct kernels at every size.
constexpr double kTransformBytes = 2.0 * (1 << 20);
constexpr double kTransformBytesSmallSurface = 32.0 * (1 << 20);
constexpr double kTransformBytesPerPlacement = 1.0;

// A team shares its tiles out one at a time, so a member that the system
// holds up delays the pass by at most a tile when each member has several:
// for teams of kSpareTilesTeam or more the tiles are chosen for
// kTilesPerMember times the team (a smaller team loses less to one late
// member, and more to smaller tiles).
constexpr int kTilesPerMember = 3;
constexpr int kSpareTilesTeam = 4;

}  // namespace

// Costs per placement and per template element, by kernel path, measured
// with bench/match_bench (PassDirect, OMP_NUM_THREADS=1, --kernels=...); the
// scalar figure is a rough one.
// On AVX2 with the 8-bit dot products (kernels::HasByteQuads) the passes
// whose window totals fit 32 bits take the byte-quad kernel and 32-bit
// statistics (bench/match_bench CoarsePass, OMP_NUM_THREADS=1).
double DirectNanoseconds(kernels::Path path, int tw, int th) {
    const double n = double(tw) * double(th);
    if (path == kernels::Path::kAvx2 && kernels::HasByteQuads(path) && kernels::WindowTotalsFit(tw, th))
        return 3.5 + 0.0055 * n;
    if (path == kernels::Path::kAvx2) return 6.0 + 0.0212 * n;
    if (path == kernels::Path::kSse2) return 22.0 + 0.041 * n;
    return 25.0 + 0.5 * n;
}

int PassThreads(kernels::Path path, int tw, int th, int nX, int nY, int limit) {
    const double oneCore = DirectNanoseconds(path, tw, th) * nX * nY;
    return static_cast<int>(std::max(1.0, std::min<double>(limit, oneCore / kParallelNanoseconds)));
}

TileGrid MakeGrid(int nX, int nY, int tileW, int tileH) {
    TileGrid grid;
    grid.tileW = std::min(tileW, nX);
    grid.tileH = std::min(tileH, nY);
    grid.countX = (nX + grid.tileW - 1) / grid.tileW;
    grid.countY = (nY + grid.tileH - 1) / grid.tileH;
    return grid;
}

// 64 x 32 placements keep a tile's samples and the template in the inner
// caches for templates up to about 128 x 128; smaller tiles are taken when
// a team would otherwise have fewer than four tiles per thread to share.
TileGrid ChooseGrid(int nX, int nY, int threads) {
    int tileW = 64, tileH = 32;
    TileGrid grid = MakeGrid(nX, nY, tileW, tileH);
    while (grid.Count() < 4 * threads && (tileH > 8 || tileW > 16)) {
        if (tileH > 8)
            tileH /= 2;
        else
            tileW /= 2;
        grid = MakeGrid(nX, nY, tileW, tileH);
    }
    return grid;
}

CTransformChoice ChooseTransform(int testMode, int tw, int th, int nX, int nY, int threads, kernels::Path path) {
    CTransformChoice choice;
    const double placements = double(nX) * nY;
    const double budget = std::max({kTransformBytes, kTransformBytesSmallSurface - placements * sizeof(float) / 2,
                                    std::min(kTransformBytesSmallSurface, placements * kTransformBytesPerPlacement)});
    double bestTime = DirectNanoseconds(path, tw, th) * placements / threads;
    // A pass the direct kernels finish in a few microseconds (a candidate's
    // small window) cannot repay a transform, nor the estimates below.
    if (testMode == 0 && bestTime < 20000.0) return choice;
    for (int points = 1 << 12; points <= (1 << 20); points *= 2) {
        int t = static_cast<int>((budget - 34.0 * points) / (17.0 * points));
        if (testMode == 2) t = threads;
        t = std::min(t, threads);
        if (t < 1) break;
        // The time counts whole tiles per member.
        const int workers = t >= kSpareTilesTeam ? kTilesPerMember * t : t;
        int w0 = 0, h0 = 0;
        if (!CFftCorrelator::SuggestTile(tw, th, 255, nX, nY, points, workers, w0, h0)) continue;
        const TileGrid g = MakeGrid(nX, nY, w0, h0);
        const int members = std::min(t, g.Count());
        const double rounds = std::ceil(double(g.Count()) / members);
        const double time = (CFftCorrelator::EstimatedFftNanoseconds(tw, th, w0, h0) + kTransformScoreNanoseconds) *
                            double(w0) * double(h0) * rounds;
        if (testMode == 2 || time < bestTime) {
            bestTime = time;
            choice.tileW = w0;
            choice.tileH = h0;
            choice.team = members;
        }
    }
    return choice;
}

// The choice depends only on its key, so every engine and thread may share
// the record.
CTransformChoice RememberedTransform(int testMode, int tw, int th, int nX, int nY, int threads, kernels::Path path) {
    static std::mutex lock;
    static constexpr int kChoices = 64;
    static CTransformChoice choices[kChoices];
    static int nextChoice = 0;
    const int key[CTransformChoice::kKeys] = {testMode, tw, th, nX, nY, threads, static_cast<int>(path)};
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const CTransformChoice& c : choices)
            if (c.valid && std::equal(key, key + CTransformChoice::kKeys, c.key)) return c;
    }
    CTransformChoice choice = ChooseTransform(testMode, tw, th, nX, nY, threads, path);
    choice.valid = true;
    std::copy(key, key + CTransformChoice::kKeys, choice.key);
    std::lock_guard<std::mutex> hold(lock);
    choices[nextChoice] = choice;
    nextChoice = (nextChoice + 1) % kChoices;
    return choice;
}

std::size_t PassPlan::WindowElements(const TileGrid& grid, int th) const {
    return static_cast<std::size_t>(grid.tileH + th - 1) * kernels::ImageReach(grid.tileW, tstride);
}

PassPlan Plan(const PassSizes& sizes, int limit, kernels::Path path, const PassOverrides& overrides) {
    const int tw = sizes.tw, th = sizes.th, nX = sizes.nX, nY = sizes.nY;
    PassPlan plan;
    plan.threads = overrides.team == TeamMode::kWhole ? limit : PassThreads(path, tw, th, nX, nY, limit);
    plan.direct = overrides.tileW > 0 && overrides.tileH > 0 ? MakeGrid(nX, nY, overrides.tileW, overrides.tileH)
                                                             : ChooseGrid(nX, nY, plan.threads);
    plan.tstride = kernels::TemplateStride(tw);
    if (overrides.transform != TransformMode::kNever) {
        const CTransformChoice choice =
            RememberedTransform(static_cast<int>(overrides.transform), tw, th, nX, nY, plan.threads, path);
        if (choice.team > 0) {
            plan.transform = true;
            plan.transformGrid = MakeGrid(nX, nY, choice.tileW, choice.tileH);
            plan.transformTeam = choice.team;
        }
    }
    return plan;
}

}  // namespace passcost
}  // namespace velto
