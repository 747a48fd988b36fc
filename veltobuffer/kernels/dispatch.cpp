#include "kernels/dispatch.h"

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/pixelsum.h"

#include <atomic>
#include <initializer_list>

namespace velto {
namespace kernels {

namespace {

const KernelTable kScalarTable = {Path::kScalar,
                                  "scalar",
                                  scalar::CorrelateTile,
                                  scalar::AddBytes,
                                  scalar::ScoreRow,
                                  scalar::Dot8u,
                                  scalar::SquareSum8u,
                                  scalar::BlockMeans,
                                  scalar::Sum8u,
                                  scalar::Sum16u,
                                  scalar::ByteSum,
                                  scalar::AbsDiff8u,
                                  scalar::Dot8uLanes,
                                  scalar::Dot8uWrapping,
                                  scalar::SquareSum16u,
                                  scalar::Dot16u,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};
#if defined(__SSE2__)
const KernelTable kSse2Table = {Path::kSse2,
                                "sse2",
                                sse2::CorrelateTile,
                                sse2::AddBytes,
                                sse2::ScoreRow,
                                sse2::Dot8u,
                                sse2::SquareSum8u,
                                sse2::BlockMeans,
                                sse2::Sum8u,
                                sse2::Sum16u,
                                sse2::ByteSum,
                                sse2::AbsDiff8u,
                                sse2::Dot8uLanes,
                                sse2::Dot8uWrapping,
                                sse2::SquareSum16u,
                                sse2::Dot16u,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr};
#endif
constexpr KernelTable kAvx2Table = {Path::kAvx2,
                                    "avx2",
                                    avx2::CorrelateTile,
                                    avx2::AddBytes,
                                    avx2::ScoreRow,
                                    avx2::Dot8u,
                                    avx2::SquareSum8u,
                                    avx2::BlockMeans,
                                    avx2::Sum8u,
                                    avx2::Sum16u,
                                    avx2::ByteSum,
                                    avx2::AbsDiff8u,
                                    avx2::Dot8uLanes,
                                    avx2::Dot8uWrapping,
                                    avx2::SquareSum16u,
                                    avx2::Dot16u,
                                    avx2::ColumnStep8,
                                    avx2::ColumnStep16,
                                    avx2::WindowScores,
                                    nullptr,
                                    nullptr,
                                    nullptr};

// The AVX2 table with the correlation in 8-bit dot products and the window
// scores eight doubles a vector, for processors that have AVX-512 VNNI
// beside AVX2.
constexpr KernelTable WithQuads(KernelTable table) {
    table.correlateQuads = avx512::CorrelateQuads;
    table.quadRow8 = avx512::QuadRow8;
    table.quadRow16 = avx512::QuadRow16;
    table.windowScores = avx512::WindowScores;
    return table;
}
constexpr KernelTable kAvx2QuadsTable = WithQuads(kAvx2Table);

bool ProcessorHasAvx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Also false when the operating system does not keep the 256-bit state.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool ProcessorHasAvx512Vnni() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

const KernelTable* TableFor(Path path) {
    switch (path) {
        case Path::kAvx2:
            if (!avx2::Compiled() || !ProcessorHasAvx2()) return nullptr;
            return avx512::Compiled() && ProcessorHasAvx512Vnni() ? &kAvx2QuadsTable : &kAvx2Table;
#if defined(__SSE2__)
        case Path::kSse2: return &kSse2Table;
#endif
        case Path::kScalar: return &kScalarTable;
        default: return nullptr;
    }
}

const KernelTable* BestTable() {
    static const KernelTable* const best = [] {
        for (Path path : {Path::kAvx2, Path::kSse2})
            if (const KernelTable* table = TableFor(path)) return table;
        return &kScalarTable;
    }();
    return best;
}

std::atomic<const KernelTable*> g_forced{nullptr};

}  // namespace

const KernelTable& Kernels() {
    const KernelTable* forced = g_forced.load(std::memory_order_acquire);
    return forced != nullptr ? *forced : *BestTable();
}

Path BestPath() { return BestTable()->path; }

bool PathAvailable(Path path) { return TableFor(path) != nullptr; }

bool HasByteQuads(Path path) {
    const KernelTable* table = TableFor(path);
    return table != nullptr && table->correlateQuads != nullptr;
}

bool ForcePath(Path path) {
    const KernelTable* table = TableFor(path);
    if (table == nullptr) return false;
    g_forced.store(table, std::memory_order_release);
    return true;
}

void ResetPath() { g_forced.store(nullptr, std::memory_order_release); }

}  // namespace kernels
}  // namespace velto
