// The library's one way of sharing work out over threads: oneTBB's pool,
// which every thread of the process that calls the library shares (velto's
// workers, Python threads, the caller's own). Private to the library.
//
// The caller sets the limit: work started inside a oneapi::tbb::task_arena
// (arena.execute(...)) uses at most that arena's concurrency, and never more
// than oneapi::tbb::global_control's max_allowed_parallelism; OMP_THREAD_LIMIT
// and the first value of OMP_NUM_THREADS, as the process saw them when the
// library first ran work, cap it too, so callers that limited the library
// through OpenMP's variables keep that limit.
#ifndef VELTOBUFFER_PARALLEL_H
#define VELTOBUFFER_PARALLEL_H

#include <functional>

namespace velto {
namespace parallel {

// The most threads one piece of work started on this thread may use, at
// least 1 (see above).
int Limit();

// Runs member(k) once for every k in [0, members): on the calling thread and
// whichever of the pool's threads are free, returning when every member has
// returned. A member the pool has not started when the calling thread runs
// out of work is run by the calling thread itself, so the call never waits
// for a thread the system has not scheduled yet; members must not wait for
// one another. When the runtime cannot provide its threads (a thread or its
// memory cannot be had), the members it did not start run on the calling
// thread, one after another. When it shares members out it also ends the
// spin of an OpenMP team that an OMP_ kernel call on this thread left behind
// (kernels::sse2::EndTeamSpin), so that the members get the cores: the pool's
// threads start on the members while the calling thread does that, then it
// joins them. Members must not throw. Returns false when the
// runtime failed and the calling thread ran the rest. When `threads` is not
// null it receives how many different threads ran members.
bool RunMembers(int members, const std::function<void(int)>& member, int* threads = nullptr);

// The seconds the calling thread has spent, over all its RunMembers calls
// with more than one member, at the end of a call waiting for members that
// other threads were still running after it had none left to run itself
// (from its last member's return, or from the members' start when it ran
// none, to the call's return). For benchmarks: the part of a pass's time
// that a member the system holds up costs. Only the calling thread's own
// calls count; 0 on a thread that never shared work out.
double EndWaitSeconds();

}  // namespace parallel
}  // namespace velto

#endif  // VELTOBUFFER_PARALLEL_H
