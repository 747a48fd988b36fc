// The score passes' cost model: how many threads a pass is worth, how its
// placements are cut into tiles, and whether the exact transform correlation
// (fftcorrelate.h) or the direct kernels are expected to finish it sooner.
// Estimates only choose the faster path and team: every choice gives the
// same surface bit for bit. Everything here depends only on its arguments
// and the processor, so it can be asked without running a pass. Private to the library.
#ifndef VELTOBUFFER_PASSCOST_H
#define VELTOBUFFER_PASSCOST_H

#include "kernels/dispatch.h"

#include <cstddef>

namespace velto {
namespace passcost {

// One core's estimated time for a pass (DirectNanoseconds times its
// placements) under which it stays on the calling thread: larger passes take
// one thread per kParallelNanoseconds, up to the caller's limit. The estimate
// counts the cost of every placement (scores, window sums) beside that of its
// template elements, which for small templates (the coarse passes) is the
// larger part. Every member of a team must be scheduled before the pass can
// end, so on a busy machine a team wider than its work costs more than it
// saves.
constexpr double kParallelNanoseconds = 1.0e5;

// The transform path pays the correlator's own estimate
// (CFftCorrelator::EstimatedFftNanoseconds) plus what every placement costs
// on either path (scores, window sums: the direct path's fixed part on AVX2).
constexpr double kTransformScoreNanoseconds = 6.0;

// Single-core time per placement of a direct pass with a tw x th template on
// kernel path `path` (scores, window sums, widening and the dot product), on
// this processor: a path with the byte-quad kernel (kernels::HasByteQuads)
// costs less.
double DirectNanoseconds(kernels::Path path, int tw, int th);

// The threads a direct pass over nX x nY placements is worth: at least 1, at
// most `limit` (the caller's, at least 1).
int PassThreads(kernels::Path path, int tw, int th, int nX, int nY, int limit);

// The placements cut into tiles of tileW x tileH (the last column and row of
// tiles narrower or shorter), numbered in row order.
struct TileGrid {
    int tileW = 0, tileH = 0, countX = 0, countY = 0;
    int Count() const { return countX * countY; }
};

// nX x nY placements (both at least 1) in tiles of at most tileW x tileH
// (both at least 1).
TileGrid MakeGrid(int nX, int nY, int tileW, int tileH);

// The direct kernels' tiles for a team of `threads`.
TileGrid ChooseGrid(int nX, int nY, int threads);

// A choice between the transform path and the direct kernels, and what it
// was made for (test mode, template and surface sizes, threads, kernel path).
struct CTransformChoice {
    static constexpr int kKeys = 7;
    int key[kKeys] = {};
    bool valid = false;
    int tileW = 0, tileH = 0;
    int team = 0;  // 0: the direct kernels
};

// The transform's tiles and team for a pass of a tw x th 8-bit-range
// template over nX x nY placements with `threads` threads, when the
// transform is estimated to finish sooner than the direct kernels on `path`
// and the correlator accepts a tile; team 0 otherwise. The transform's work
// space for the whole team stays within a budget that grows with the
// surface. testMode 0: by the estimates; 2: whenever the correlator accepts
// the sizes, with the largest transforms and the whole team (mode 1, never,
// is the caller's to honour).
CTransformChoice ChooseTransform(int testMode, int tw, int th, int nX, int nY, int threads, kernels::Path path);

// ChooseTransform through the process's record of the last choices made
// (valid set and the key filled in): the estimates cost some tens of
// microseconds, as much as a small pass, and searches repeat the same few
// sizes, also on new matchers. Thread-safe.
CTransformChoice RememberedTransform(int testMode, int tw, int th, int nX, int nY, int threads, kernels::Path path);

// Test overrides of a pass's choices. No result depends on them: they only
// reach paths, teams and tiles the estimates would not pick on their own.
enum class TransformMode {
    kByEstimate = 0,  // the transform when the estimates favour it
    kNever = 1,       // always the direct kernels
    kAlways = 2,      // whenever the correlator accepts the sizes, largest transforms, whole team
};
enum class TeamMode {
    kByEstimate,  // the team the pass is worth (PassThreads)
    kWhole,       // every thread of the caller's limit, however small the pass
};
struct PassOverrides {
    TransformMode transform = TransformMode::kByEstimate;
    TeamMode team = TeamMode::kByEstimate;
    int tileW = 0, tileH = 0;  // the direct kernels' tiles when both are above 0
};

// A pass of a tw x th template over nX x nY placements (all at least 1).
struct PassSizes {
    int tw = 0, th = 0, nX = 0, nY = 0;
};

// What a pass will do, worked out before it touches an image.
struct PassPlan {
    int threads = 1;         // the direct kernels' team, before it is cut to the tiles
    TileGrid direct;         // the direct kernels' tiles
    bool transform = false;  // the transform is to be tried (it may still fail to prepare)
    TileGrid transformGrid;  // its tiles, when transform is set
    int transformTeam = 0;   // its team, when transform is set
    int tstride = 0;         // the widened template's row stride
    // Elements of one member's widened image window for tiles of grid.
    std::size_t WindowElements(const TileGrid& grid, int th) const;
};

// The plan of a pass on kernel path `path` with at most `limit` threads (at
// least 1). Depends only on its arguments and the process's record of
// transform choices (RememberedTransform), so it can be asked without
// running a pass.
PassPlan Plan(const PassSizes& sizes, int limit, kernels::Path path, const PassOverrides& overrides);

}  // namespace passcost
}  // namespace velto

#endif  // VELTOBUFFER_PASSCOST_H
