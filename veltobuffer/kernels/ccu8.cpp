// The parallel forms of the 8-bit kernels (kernels/ccu8.h): a team of threads
// over the dispatched body. The bodies themselves are in the per-instruction-
// set files (base.cpp, sse2.cpp, avx2.cpp).
#include "kernels/ccu8.h"

#include "kernels/dispatch.h"

#include <omp.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace velto {
namespace kernels {
namespace sse2 {

namespace {

using detail::DotTail;
using detail::SquareTail;

// Block range of team member t of team_size under a static schedule: one
// contiguous range each, counts differing by at most one.
inline void StaticRange(int blocks, int t, int team_size, int* first, int* count) {
    const int begin = int(std::int64_t(blocks) * t / team_size);
    const int end = int(std::int64_t(blocks) * (t + 1) / team_size);
    *first = begin;
    *count = end - begin;
}

}  // namespace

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

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// An OpenMP team's threads do not go to sleep when their region ends: they
// spin, waiting for the next one, for a while set when the runtime starts
// (libgomp: GOMP_SPINCOUNT, by default some 10-20 ms here; LLVM's libomp:
// KMP_BLOCKTIME, 200 ms). A oneTBB pass started meanwhile shares its cores
// with them and takes a quarter longer (bench/match_bench, PassAfterKernel).
// So the calling thread remembers when its last team ended, and the next
// pass it shares out first asks the runtime to release the team
// (EndTeamSpin). The threads belong to the calling thread's own pool, so
// only a pass on the same thread can do that.
// Releasing takes a while (libgomp ends the threads), and a pass with about
// one tile per thread waits for it. So a thread that went from a team call
// to a pass releases its next teams itself, at the end of the team call,
// for as long as a pass comes before the next team call; a team call right
// after one that released its team puts it back to releasing in the pass,
// so that back-to-back team calls keep their threads.
thread_local double t_teamEnded = 0.0;  // 0: no team since the last release
thread_local bool t_releaseAtEnd = false;
thread_local bool t_releasedAtEnd = false;  // and no pass since
constexpr double kSpinWindow = 0.25;        // seconds: longer than either default
std::atomic<long> g_teamReleases{0};

// OMP_WAIT_POLICY=passive: team threads sleep as soon as they are idle.
bool PassiveWaitPolicy() {
    static const bool passive = [] {
        const char* policy = std::getenv("OMP_WAIT_POLICY");
        return policy != nullptr && strcasecmp(policy, "passive") == 0;
    }();
    return passive;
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
        if (t_releasedAtEnd) t_releaseAtEnd = false;  // no pass came after it
        t_releasedAtEnd = false;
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
        const double end = Seconds();
        double finished = end;
        if (granted > 1) {
            t_teamEnded = end;
            if (t_releaseAtEnd && EndTeamSpin()) {
                t_releasedAtEnd = true;
                finished = Seconds();
            }
        }
        // A release at the end is part of what the call cost.
        JudgeTeam(finished - start, own * granted);
    }
    if (team != nullptr) *team = granted;
    return sumT[0] + sumT[1] + sumT[2] + sumT[3];
}

}  // namespace

bool EndTeamSpin() {
    const double ended = t_teamEnded;
    if (ended == 0.0) return false;
    t_teamEnded = 0.0;
    // Not from inside a parallel region (the pool is in use there), not when
    // the team has long gone to sleep, nor when it never spins.
    if (PassiveWaitPolicy() || Seconds() - ended > kSpinWindow || omp_get_level() > 0) return false;
    // A soft pause: libgomp ends the pool's threads (the next team call starts
    // new ones, some 0.1 ms), libomp puts them to sleep.
    if (omp_pause_resource_all(omp_pause_soft) != 0) return false;
    g_teamReleases.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool TeamMaySpin() { return t_teamEnded != 0.0; }

bool PassStarting() {
    t_releasedAtEnd = false;
    if (t_teamEnded == 0.0) return false;
    t_releaseAtEnd = true;
    return true;
}

long TeamReleases() { return g_teamReleases.load(std::memory_order_relaxed); }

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
