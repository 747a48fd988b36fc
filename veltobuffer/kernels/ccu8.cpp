#include "kernels/ccu8.h"

#include "kernels/dispatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace velto {
namespace kernels {

#if defined(__SSE2__)
namespace {
inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
}  // namespace
#endif

std::int64_t DotFour8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    int i = 0;
    for (; i <= n - 4; i += 4)
        total += std::int32_t(a[i] * b[i] + a[i + 1] * b[i + 1] + a[i + 2] * b[i + 2] + a[i + 3] * b[i + 3]);
    std::int32_t tail = 0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return total + tail;
}

// ---------------------------------------------------------------- scalar

namespace scalar {

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] * a[i];
    return total;
}

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::int64_t total = 0;
    for (int i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    for (int blk = 0; blk < blocks; ++blk, a += 16, b += 16)
        for (int k = 0; k < 4; ++k)
            lanes[k] += std::uint32_t(a[2 * k] * b[2 * k] + a[2 * k + 1] * b[2 * k + 1] +
                                      a[8 + 2 * k] * b[8 + 2 * k] + a[9 + 2 * k] * b[9 + 2 * k]);
}

std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    std::int32_t tail = 0;
    for (int i = blocks * 16; i < n; ++i) tail += a[i] * b[i];
    return LaneTotal(lanes) + tail;
}

}  // namespace scalar

// ---------------------------------------------------------------- SSE2

// Built for a target without SSE2, the sse2 functions use the plain bodies'
// sums (the same exact results), the parallel ones still split over a team.
namespace sse2 {

namespace {

#if defined(__SSE2__)
// Exact sums over whole blocks. The pair sums are gathered in 32-bit lanes for
// at most 16384 blocks (a lane gains at most 260100 per block, and
// 16384 * 260100 < 2^32) and then widened into two 64-bit lanes, which is the
// same exact total as widening after every block.
constexpr int kBlocksPerFlush = 16384;

inline __m128i Widen(__m128i acc64, __m128i acc32) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(acc64, _mm_add_epi64(_mm_unpacklo_epi32(acc32, zero), _mm_unpackhi_epi32(acc32, zero)));
}

inline std::int64_t Halves(__m128i v) {
    alignas(16) std::int64_t half[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(half), v);
    return half[0] + half[1];
}

// The exact kernels need no particular lane order, so they split a block into
// its even and its odd bytes (a mask and a shift) rather than into its low and
// high halves (two unpacks): fewer shuffle operations for the same products.
inline __m128i SquarePairsEvenOdd(__m128i v, __m128i evenMask) {
    const __m128i e = _mm_and_si128(v, evenMask), o = _mm_srli_epi16(v, 8);
    return _mm_add_epi32(_mm_madd_epi16(e, e), _mm_madd_epi16(o, o));
}

inline __m128i ProductPairsEvenOdd(__m128i va, __m128i vb, __m128i evenMask) {
    return _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(va, evenMask), _mm_and_si128(vb, evenMask)),
                         _mm_madd_epi16(_mm_srli_epi16(va, 8), _mm_srli_epi16(vb, 8)));
}

// Lane k: samples 2k, 2k+1, 8+2k and 9+2k, the order the wrapping kernels keep.
inline __m128i ProductPairs(__m128i va, __m128i vb, __m128i zero) {
    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)),
                         _mm_madd_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
}

std::int64_t SquareSumBlocks(const std::uint8_t* a, int blocks) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    __m128i acc64 = zero;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, a += 64) {
            acc0 = _mm_add_epi32(acc0, SquarePairsEvenOdd(Load(a), evenMask));
            acc1 = _mm_add_epi32(acc1, SquarePairsEvenOdd(Load(a + 16), evenMask));
            acc2 = _mm_add_epi32(acc2, SquarePairsEvenOdd(Load(a + 32), evenMask));
            acc3 = _mm_add_epi32(acc3, SquarePairsEvenOdd(Load(a + 48), evenMask));
        }
        for (; j < chunk; ++j, a += 16) acc0 = _mm_add_epi32(acc0, SquarePairsEvenOdd(Load(a), evenMask));
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    return Halves(acc64);
}

std::int64_t DotBlocks(const std::uint8_t* a, const std::uint8_t* b, int blocks) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    __m128i acc64 = zero;
    while (blocks > 0) {
        const int chunk = blocks < kBlocksPerFlush ? blocks : kBlocksPerFlush;
        blocks -= chunk;
        __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
        int j = 0;
        for (; j + 4 <= chunk; j += 4, a += 64, b += 64) {
            acc0 = _mm_add_epi32(acc0, ProductPairsEvenOdd(Load(a), Load(b), evenMask));
            acc1 = _mm_add_epi32(acc1, ProductPairsEvenOdd(Load(a + 16), Load(b + 16), evenMask));
            acc2 = _mm_add_epi32(acc2, ProductPairsEvenOdd(Load(a + 32), Load(b + 32), evenMask));
            acc3 = _mm_add_epi32(acc3, ProductPairsEvenOdd(Load(a + 48), Load(b + 48), evenMask));
        }
        for (; j < chunk; ++j, a += 16, b += 16)
            acc0 = _mm_add_epi32(acc0, ProductPairsEvenOdd(Load(a), Load(b), evenMask));
        acc64 = Widen(Widen(Widen(Widen(acc64, acc0), acc1), acc2), acc3);
    }
    return Halves(acc64);
}

#else
inline std::int64_t SquareSumBlocks(const std::uint8_t* a, int blocks) { return scalar::SquareSum8u(a, blocks * 16); }
inline std::int64_t DotBlocks(const std::uint8_t* a, const std::uint8_t* b, int blocks) {
    return scalar::Dot8u(a, b, blocks * 16);
}
#endif

inline std::int64_t SquareTail(const std::uint8_t* a, int from, int n) {
    std::int32_t tail = 0;
    for (int i = from; i < n; ++i) tail += a[i] * a[i];
    return tail;
}

inline std::int64_t DotTail(const std::uint8_t* a, const std::uint8_t* b, int from, int n) {
    std::int32_t tail = 0;
    for (int i = from; i < n; ++i) tail += a[i] * b[i];
    return tail;
}

// Block range of team member t of team_size under a static schedule: one
// contiguous range each, counts differing by at most one.
inline void StaticRange(int blocks, int t, int team_size, int* first, int* count) {
    const int begin = int(std::int64_t(blocks) * t / team_size);
    const int end = int(std::int64_t(blocks) * (t + 1) / team_size);
    *first = begin;
    *count = end - begin;
}

}  // namespace

std::int64_t SquareSum8u(const std::uint8_t* a, int n) {
    if (a == nullptr || n <= 0) return 0;
    const int blocks = n / 16;
    return SquareSumBlocks(a, blocks) + SquareTail(a, blocks * 16, n);
}

std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    const int blocks = n / 16;
    return DotBlocks(a, b, blocks) + DotTail(a, b, blocks * 16, n);
}

#if defined(__SSE2__)
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    const __m128i zero = _mm_setzero_si128();
    // Two accumulators only for instruction overlap: lane totals modulo 2^32
    // do not depend on the order of the additions.
    __m128i acc0 = Load(lanes), acc1 = zero;
    int j = 0;
    for (; j + 2 <= blocks; j += 2, a += 32, b += 32) {
        acc0 = _mm_add_epi32(acc0, ProductPairs(Load(a), Load(b), zero));
        acc1 = _mm_add_epi32(acc1, ProductPairs(Load(a + 16), Load(b + 16), zero));
    }
    if (j < blocks) acc0 = _mm_add_epi32(acc0, ProductPairs(Load(a), Load(b), zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(acc0, acc1));
}
#else
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]) {
    scalar::Dot8uLanes(a, b, blocks, lanes);
}
#endif

std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n) {
    if (a == nullptr || b == nullptr || n <= 0) return 0;
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = n / 16;
    Dot8uLanes(a, b, blocks, lanes);
    return LaneTotal(lanes) + DotTail(a, b, blocks * 16, n);
}

// The team asks for at most four threads and never more than the caller
// allows (a num_threads clause of four alone would override a caller's
// omp_set_num_threads(1)); a runtime may grant fewer (one inside an enclosing
// parallel region without nesting), and absent members leave their partial
// sum zero, so the exact total is the same for any team size. Below
// kParallelBlocks blocks read (512 KiB, both runs of a dot product counted)
// the team gains too little to outweigh one member that the system holds
// up, so the calling thread sums them alone there, as a team of one would
// (bench/math_bench, OmpSweep). Every member sums with the dispatched body,
// the one the one-thread kernel uses.
namespace {

constexpr int kParallelBlocks = 32768;
constexpr int kMaxTeam = 4;

inline int RequestedTeam() {
    const int limit = omp_get_max_threads();
    return limit < kMaxTeam ? (limit < 1 ? 1 : limit) : kMaxTeam;
}

// A team waits at the end of its region for every member, also for one the
// system has not scheduled yet: on a busy machine that costs a time slice,
// far more than the blocks. So every team call is judged against the
// calling thread's own share: when the whole call took longer than the
// calling thread would have taken alone (its share times the team), the
// next calls of the process stay on the calling thread, first 16, then twice
// as many after every further loss (up to 4096), back to 16 after a win.
std::atomic<int> g_restingCalls{0};
std::atomic<int> g_restPeriod{16};
constexpr int kLongestRest = 4096;

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool TeamResting() {
    int left = g_restingCalls.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_restingCalls.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

// operands: how many runs the kernel reads.
template <typename BlockSum>
std::int64_t SumInParallel(int blocks, int operands, int* team, BlockSum blockSum) {
    std::int64_t sumT[kMaxTeam] = {0, 0, 0, 0};
    int granted = 1;
    const int requested = RequestedTeam();
    if (static_cast<std::int64_t>(blocks) * operands < kParallelBlocks || requested == 1 || TeamResting()) {
        sumT[0] = blockSum(0, blocks);
    } else {
        const double start = Seconds();
        double own = 0.0;
#pragma omp parallel num_threads(requested)
        {
            const int t = omp_get_thread_num();
            const int size = omp_get_num_threads();
            int first = 0, count = 0;
            StaticRange(blocks, t, size, &first, &count);
            if (t == 0) {
                granted = size;
                const double mine = Seconds();
                sumT[0] = blockSum(first, count);
                own = Seconds() - mine;
            } else {
                sumT[t] = blockSum(first, count);
            }
        }
        JudgeTeam(Seconds() - start, own * granted);
    }
    if (team != nullptr) *team = granted;
    return sumT[0] + sumT[1] + sumT[2] + sumT[3];
}

}  // namespace

void JudgeTeam(double teamSeconds, double aloneSeconds) {
    if (teamSeconds <= aloneSeconds) {
        g_restPeriod.store(16, std::memory_order_relaxed);
        g_restingCalls.store(0, std::memory_order_relaxed);
        return;
    }
    const int period = g_restPeriod.load(std::memory_order_relaxed);
    g_restingCalls.store(period, std::memory_order_relaxed);
    g_restPeriod.store(period < kLongestRest ? 2 * period : kLongestRest, std::memory_order_relaxed);
}

std::int64_t SquareSum8uParallel(const std::uint8_t* a, int n, int* team) {
    if (a == nullptr || n <= 0) {
        if (team != nullptr) *team = 1;
        return 0;
    }
    const int blocks = n / 16;
    // Each member sums its blocks with the body the dispatch point chose
    // (AVX2 where the processor has it): the exact total is the same.
    const auto squareSum = Kernels().squareSum8u;
    const std::int64_t total = SumInParallel(blocks, 1, team, [a, squareSum](int first, int count) {
        return count > 0 ? squareSum(a + std::size_t(first) * 16, count * 16) : 0;
    });
    return total + SquareTail(a, blocks * 16, n);
}

std::int64_t Dot8uParallel(const std::uint8_t* a, const std::uint8_t* b, int n, int* team) {
    if (a == nullptr || b == nullptr || n <= 0) {
        if (team != nullptr) *team = 1;
        return 0;
    }
    const int blocks = n / 16;
    const auto dot = Kernels().dot8u;
    const std::int64_t total = SumInParallel(blocks, 2, team, [a, b, dot](int first, int count) {
        return count > 0 ? dot(a + std::size_t(first) * 16, b + std::size_t(first) * 16, count * 16) : 0;
    });
    return total + DotTail(a, b, blocks * 16, n);
}

}  // namespace sse2

}  // namespace kernels
}  // namespace velto
