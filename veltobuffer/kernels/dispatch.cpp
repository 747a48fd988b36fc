/*
 * Chooses at run time which set of kernel bodies the program calls, and hands it out as one table
 * of function pointers. TableFor maps a path to a table, or to null where the build or the
 * processor cannot run it, and BestTable takes the first usable one from the fastest down. Kernels
 * returns that table unless ForcePath has stored another in g_forced, the only state that changes
 * after start-up. Processor checks run once and are kept in function-local statics, so later calls
 * cost little more than a load.
 */
#include "kernels/dispatch.h"

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/pixelsum.h"

#include <atomic>
#include <initializer_list>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace velto {
namespace kernels {

namespace {

// Entries are positional, so their order must follow the fields of KernelTable: two swapped bodies
// of the same signature would compile and give wrong results. A null entry means this path offers
// no such body, as HasByteQuads reads correlateQuads; scalar bodies such as ColumnStep8 exist but
// are not offered here.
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
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  scalar::FirstAtLeast,
                                  nullptr,
                                  nullptr};
#if defined(__SSE2__)
// Null in the same slots as the scalar table, and firstAtLeast is the scalar body, as there is no
// SSE2 one.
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
                                nullptr,
                                nullptr,
                                nullptr,
                                scalar::FirstAtLeast,
                                nullptr,
                                nullptr};
#endif
// constexpr, because the two AVX-512 tables are computed from it at compile time. Building the
// table runs none of its bodies, so it may exist on a processor without AVX2.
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
                                    nullptr,
                                    avx2::Means2x2,
                                    avx2::WindowScoresScreened,
                                    avx2::FirstAtLeast,
                                    avx2::BlockMeansRows,
                                    nullptr};

// The AVX2 table with the run products (dot8u, squareSum8u, the 8-bit lane
// forms, squareSum16u, dot16u) and the block means on their AVX-512 bodies; the engine's passes
// see the AVX2 path.
constexpr KernelTable WithRunProducts(KernelTable table) {
    // Only the name and the replaced bodies change; path stays kAvx2, so BestPath and TableFor
    // know no separate AVX-512 path. WithQuads keeps this name too, so the name does not tell the
    // two AVX-512 tables apart.
    table.name = "avx2+avx512";
    table.dot8u = avx512::Dot8u;
    table.squareSum8u = avx512::SquareSum8u;
    table.dot8uLanes = avx512::Dot8uLanes;
    table.dot8uWrapping = avx512::Dot8uWrapping;
    table.squareSum16u = avx512::SquareSum16u;
    table.dot16u = avx512::Dot16u;
    table.blockMeansRows = avx512::BlockMeansRows;
    return table;
}
constexpr KernelTable kAvx512Table = WithRunProducts(kAvx2Table);

// And with the correlation in 8-bit dot products and the window statistics
// and scores sixteen lanes (eight doubles) a vector, where the processor also
// has AVX-512 VL, VBMI and VNNI.
constexpr KernelTable WithQuads(KernelTable table) {
    // correlateQuads reads the quads that quadRow8 and quadRow16 write, so these entries belong
    // together. Entries not named here, such as correlateTile and means2x2, remain the AVX2
    // bodies.
    table.correlateQuads = avx512::CorrelateQuads;
    table.correlateRows = avx512::CorrelateRows;
    table.quadRow8 = avx512::QuadRow8;
    table.quadRow16 = avx512::QuadRow16;
    table.windowScores = avx512::WindowScores;
    table.columnStep8 = avx512::ColumnStep8;
    table.columnStep16 = avx512::ColumnStep16;
    table.windowScoresScreened = avx512::WindowScoresScreened;
    table.firstAtLeast = avx512::FirstAtLeast;
    return table;
}
constexpr KernelTable kAvx512QuadsTable = WithQuads(kAvx512Table);

// AVX-512 F and BW in CPUID leaf 7, and the operating system saving the whole
// register state they use: XCR0 bits 1 and 2 (SSE, AVX) and 5 to 7 (opmask
// registers, the upper halves of zmm0-15, zmm16-31). Without the latter a
// processor that has the instructions still faults on them.
bool ProcessorHasAvx512() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // OSXSAVE has to be tested before xgetbv below, which raises an invalid-opcode fault when the
    // operating system has not enabled it. The test must also precede the leaf 7 query, which
    // overwrites ecx.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    // Returns 0 when the processor's highest leaf is below 7, so the feature bits are not read
    // from a leaf that does not exist.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ebx & bit_AVX512F) == 0 || (ebx & bit_AVX512BW) == 0) return false;
    unsigned xcr0 = 0, xcr0High = 0;
    // xgetbv with ecx = 0 reads XCR0 into edx:eax. The high half is unused but must be named as an
    // output, so that the compiler knows edx is overwritten.
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    (void)xcr0High;
    // 0xE6 is bits 1, 2, 5, 6 and 7, and all must be set: an XCR0 of 0xE7 passes, while 0x07 (x87,
    // SSE and AVX only) leaves 0x06 and fails.
    return (xcr0 & 0xE6u) == 0xE6u;
#else
    return false;
#endif
}

bool ProcessorHasAvx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Also false when the operating system does not keep the 256-bit state.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// TableFor asks this only after Avx512Available has confirmed the operating system's register
// state.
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
        // Evaluated on the first request and kept, a null result included. The tests run from the
        // weakest requirement up: AVX2 with AVX-512 F and BW but no VNNI, for example, gives
        // kAvx512Table.
        case Path::kAvx2: {
            // Where AVX-512 runs too, the AVX2 path takes its 8-bit products,
            // and where it has VNNI as well, the byte-quad correlation.
            static const KernelTable* const table = !(avx2::Compiled() && ProcessorHasAvx2()) ? nullptr
                                                    : !Avx512Available()                      ? &kAvx2Table
                                                    : avx512::QuadsCompiled() && ProcessorHasAvx512Vnni()
                                                        ? &kAvx512QuadsTable
                                                        : &kAvx512Table;
            return table;
        }
#if defined(__SSE2__)
        case Path::kSse2: return &kSse2Table;
#endif
        case Path::kScalar: return &kScalarTable;
        // Also reached by kSse2 in a build without SSE2, which makes that path unavailable instead
        // of a compile error.
        default: return nullptr;
    }
}

const KernelTable* BestTable() {
    static const KernelTable* const best = [] {
        // Fastest first; the order of this list is the preference.
        for (Path path : {Path::kAvx2, Path::kSse2})
            if (const KernelTable* table = TableFor(path)) return table;
        return &kScalarTable;
    }();
    return best;
}

// Null means no override. It only ever points at the constant tables above, so nothing is owned or
// freed.
std::atomic<const KernelTable*> g_forced{nullptr};

}  // namespace

// The reference stays valid for the whole run, but the choice is read anew at each call: a caller
// holding an earlier reference keeps its table after ForcePath.
const KernelTable& Kernels() {
    const KernelTable* forced = g_forced.load(std::memory_order_acquire);
    return forced != nullptr ? *forced : *BestTable();
}

// Ignores any forced path.
Path BestPath() { return BestTable()->path; }

bool Avx512Available() {
    // AVX2 is required as well because the AVX-512 tables keep AVX2 bodies in their other entries.
    static const bool available = avx512::Compiled() && ProcessorHasAvx2() && ProcessorHasAvx512();
    return available;
}

bool PathAvailable(Path path) { return TableFor(path) != nullptr; }

// Answers for the given path, not the one in force; true only for kAvx2 when it resolves to
// kAvx512QuadsTable.
bool HasByteQuads(Path path) {
    const KernelTable* table = TableFor(path);
    return table != nullptr && table->correlateQuads != nullptr;
}

bool ForcePath(Path path) {
    const KernelTable* table = TableFor(path);
    // A refused path leaves any earlier override in place.
    if (table == nullptr) return false;
    g_forced.store(table, std::memory_order_release);
    return true;
}

// Kernels goes back to BestTable from its next call.
void ResetPath() { g_forced.store(nullptr, std::memory_order_release); }

}  // namespace kernels
}  // namespace velto
