#include "parallel.h"

#include "kernels/ccu8.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#if VELTO_TSAN_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace velto {
namespace parallel {

namespace {

// Under ThreadSanitizer this file is built without instrumentation (the
// pool's hand-over of tasks happens inside the uninstrumented oneTBB library,
// so the sanitizer would take the task objects oneTBB's headers build here for
// races) and tells the sanitizer itself what the pool guarantees: what the
// caller did before the call happens before every member, and every member
// happens before the call returns.
#if VELTO_TSAN_ANNOTATIONS
inline void Release(void* address) { __tsan_release(address); }
inline void Acquire(void* address) { __tsan_acquire(address); }
#else
inline void Release(void*) {}
inline void Acquire(void*) {}
#endif

// A positive decimal count at the start of the variable's value (the first
// entry of a list such as "4,2"), or INT_MAX when it is unset or not one.
int CountFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return INT_MAX;
    while (*value == ' ' || *value == '\t') ++value;
    long n = 0;
    bool digits = false;
    for (; *value >= '0' && *value <= '9'; ++value) {
        digits = true;
        n = n * 10 + (*value - '0');
        if (n > INT_MAX) return INT_MAX;
    }
    return digits && n > 0 ? static_cast<int>(n) : INT_MAX;
}

int EnvironmentLimit() {
    static const int limit =
        std::min(CountFromEnvironment("OMP_THREAD_LIMIT"), CountFromEnvironment("OMP_NUM_THREADS"));
    return limit;
}

// The address space the process maps now, from /proc/self/statm; 0 when it
// cannot be read.
unsigned long long MappedBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    const int read = std::fscanf(f, "%llu", &pages);
    std::fclose(f);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return read == 1 && pageSize > 0 ? pages * static_cast<unsigned long long>(pageSize) : 0;
}

// Under an address-space limit (ulimit -v) a worker of the pool may fail to
// start, and the runtime ends the process when one cannot (the failure is
// raised on a worker thread, where no caller can catch it). So when such a
// limit is set, the pool is held, once and for the life of the process, to
// the workers whose stacks fit in half of what the limit leaves when the
// library first shares work out; the other half stays for the work itself.
// None at all when the limit leaves too little: the calling thread then runs
// everything.
void FitPoolToAddressSpace() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
        const unsigned long long mapped = MappedBytes();
        const unsigned long long room = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
        const unsigned long long stack =
            oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
        // A worker's stack, its guard page and the runtime's own data for it,
        // and the heap arena the C library reserves for a thread that
        // allocates (64 MiB of address space with glibc on 64-bit targets).
        constexpr unsigned long long kThreadHeapArena = 64ull << 20;
        const unsigned long long perWorker = stack + (1ull << 20) + kThreadHeapArena;
        const unsigned long long workers = room / 2 / perWorker;
        const std::size_t allowed = static_cast<std::size_t>(std::min<unsigned long long>(workers, 4096) + 1);
        if (allowed >= oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism))
            return;
        // Kept for the life of the process: the limit must outlast every pass.
        static oneapi::tbb::global_control* const held = new (std::nothrow)
            oneapi::tbb::global_control(oneapi::tbb::global_control::max_allowed_parallelism, allowed);
        (void)held;
    });
}

// EndWaitSeconds' figure, per thread.
thread_local double endWait = 0.0;

}  // namespace

double EndWaitSeconds() { return endWait; }

int Limit() {
    FitPoolToAddressSpace();
    const int arena = oneapi::tbb::this_task_arena::max_concurrency();
    const std::size_t allowed =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
    long limit = std::min<long>(arena, EnvironmentLimit());
    if (allowed < static_cast<std::size_t>(limit)) limit = static_cast<long>(allowed);
    return limit < 1 ? 1 : static_cast<int>(limit);
}

bool RunMembers(int members, const std::function<void(int)>& member, int* threads) {
    if (threads != nullptr) *threads = members > 0 ? 1 : 0;
    if (members <= 0) return true;
    if (members == 1) {
        member(0);
        return true;
    }
    // Each member is claimed once, by whichever thread reaches it first; the
    // claims let the calling thread finish what the runtime left undone.
    // The claims also record which thread of the arena ran each member.
    constexpr int kNone = -2;
    std::unique_ptr<std::atomic<int>[]> claimed(new (std::nothrow) std::atomic<int>[members]);
    if (!claimed) {
        for (int k = 0; k < members; ++k) member(k);
        return false;
    }
    for (int k = 0; k < members; ++k) claimed[k].store(kNone, std::memory_order_relaxed);
    int start = 0, finish = 0;
    // When the calling thread last had nothing to run: written and read by
    // the calling thread only.
    const std::thread::id caller = std::this_thread::get_id();
    std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
    Release(&start);
    auto run = [&](int k) {
        int expected = kNone;
        const int self = oneapi::tbb::this_task_arena::current_thread_index();
        if (claimed[k].compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
            Acquire(&start);
            member(k);
            Release(&finish);
            if (std::this_thread::get_id() == caller) idleSince = std::chrono::steady_clock::now();
        }
    };
    auto shareOut = [&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, members, 1),
            [&](const oneapi::tbb::blocked_range<int>& r) {
                for (int k = r.begin(); k != r.end(); ++k) run(k);
            },
            oneapi::tbb::simple_partitioner());
    };
    bool failed = false;
    try {
        if (kernels::sse2::PassStarting()) {
            // An OpenMP team this thread ran just before (the OMP_ kernels) may
            // still spin on cores the members need. Only this thread can end
            // it, and that takes a while (libgomp ends the team's threads), so
            // the pool's threads start the members meanwhile; this thread then
            // joins them as it would have.
            oneapi::tbb::task_group group;
            group.run(shareOut);
            kernels::sse2::EndTeamSpin();
            idleSince = std::chrono::steady_clock::now();
            group.wait();
        } else {
            shareOut();
        }
    } catch (const std::exception&) {
        // The runtime could not start (threads or memory): nothing of it is
        // running any more, so the rest is done here.
        failed = true;
    }
    if (failed)
        for (int k = 0; k < members; ++k) run(k);
    Acquire(&finish);
    endWait += std::chrono::duration<double>(std::chrono::steady_clock::now() - idleSince).count();
    if (threads != nullptr) {
        *threads = 0;
        for (int k = 0; k < members; ++k) {
            const int id = claimed[k].load(std::memory_order_relaxed);
            int j = 0;
            while (j < k && claimed[j].load(std::memory_order_relaxed) != id) ++j;
            if (j == k) ++*threads;
        }
    }
    return !failed;
}

}  // namespace parallel
}  // namespace velto
