// The one place where the library picks its kernel bodies: a table per
// instruction set, chosen once from what the processor offers, with the plain
// bodies as the fallback. Every body of one entry returns exactly the same
// integers, so the choice changes speed only.
#ifndef VELTOBUFFER_KERNELS_DISPATCH_H
#define VELTOBUFFER_KERNELS_DISPATCH_H

#include "kernels/correlate.h"

#include <cstdint>

namespace velto {
namespace kernels {

enum class Path { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

struct KernelTable {
    Path path;
    const char* name;  // "scalar", "sse2", "avx2" or "avx2+avx512"
    CorrelateTileFn correlateTile;
    AddBytesFn addBytes;
    ScoreRowFn scoreRow;
    // Exact sums of a[i] * b[i] and of a[i]^2 over 8-bit runs.
    std::int64_t (*dot8u)(const std::uint8_t* a, const std::uint8_t* b, int n);
    std::int64_t (*squareSum8u)(const std::uint8_t* a, int n);
    BlockMeansFn blockMeans;
    // The run sums behind CVeltoMath (kernels/pixelsum.h, ccu8.h, ccu16.h):
    // the same results on every path.
    std::int64_t (*sum8u)(const std::uint8_t* a, int n);
    std::int64_t (*sum16u)(const std::uint16_t* a, int n);
    std::int64_t (*byteSum)(const std::uint8_t* a, int n);
    std::int64_t (*absDiff8u)(const std::uint8_t* a, const std::uint8_t* b, int n);
    void (*dot8uLanes)(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]);
    std::int64_t (*dot8uWrapping)(const std::uint8_t* a, const std::uint8_t* b, int n);
    std::int64_t (*squareSum16u)(const std::uint16_t* a, int n);
    std::int64_t (*dot16u)(const std::uint16_t* a, const std::uint16_t* b, int n);
    // The score passes' window statistics in 32 bits (correlate.h); null on
    // a path without them, whose passes keep their 64-bit statistics.
    ColumnStep8Fn columnStep8;
    ColumnStep16Fn columnStep16;
    WindowScoresFn windowScores;
    // The byte-quad correlation (correlate.h); null where the processor has
    // no 8-bit dot products, whose passes take correlateTile.
    CorrelateQuadsFn correlateQuads;
    QuadRow8Fn quadRow8;
    QuadRow16Fn quadRow16;
    // The reduction by 2 in one step (correlate.h); null where the
    // reduction takes addBytes and blockMeans.
    Means2x2Fn means2x2;
    // The window scores screened against a floor (correlate.h); null where
    // windowScores is.
    WindowScoresScreenedFn windowScoresScreened;
    // The first entry of a row of scores that reaches a bar (correlate.h).
    FirstAtLeastFn firstAtLeast;
    // The reduction by 1, 2, 4, 8 or 16 from the rows in one step
    // (correlate.h); null where it takes addBytes and blockMeans.
    BlockMeansRowsFn blockMeansRows;
    // The byte-row correlation (correlate.h) for windows a few placements
    // across; null where there is no byte-quad correlation.
    CorrelateRowsFn correlateRows;
};

// The table in use: the best path this processor runs, unless a test forced
// another. Safe to call from any thread.
const KernelTable& Kernels();

// The best path this build and processor can run.
Path BestPath();
// True when this build and processor can run `path`.
bool PathAvailable(Path path);
// True when this build, the processor and the operating system can run the
// AVX-512 bodies (kernels/ccu8.h, ccu16.h). Then the AVX2 path's table takes
// its run products (dot8u, squareSum8u, dot8uLanes, dot8uWrapping,
// squareSum16u, dot16u) and its block means from them; its name is "avx2+avx512" and its path
// stays Path::kAvx2.
bool Avx512Available();
// True when `path`'s table here has the byte-quad correlation (correlate.h):
// the AVX2 path where AVX-512 runs with VL, VBMI and VNNI. That table also
// takes the 512-bit window scores and FFT bodies.
bool HasByteQuads(Path path);

// For tests and benchmarks: make `path` the one in use (false, and nothing
// changes, when it is not available), and go back to the best one.
bool ForcePath(Path path);
void ResetPath();

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_DISPATCH_H
