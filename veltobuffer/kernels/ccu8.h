// 8-bit correlation kernels: sums of squares and sums of products of byte
// runs. Each SSE2 body has its plain scalar reference under the same name; the
// scalar bodies state what the SSE2 bodies compute, lane wrap included, and
// tests hold one against the other. Null runs and n <= 0 give 0; any address
// is accepted.
#ifndef VELTOBUFFER_KERNELS_CCU8_H
#define VELTOBUFFER_KERNELS_CCU8_H

#include <cstdint>

namespace velto {
namespace kernels {

// Sum of a[i] * b[i] formed four products at a time in scalar code (32-bit
// group sums into a 64-bit total). Exact for every n; it has one body only.
std::int64_t DotFour8u(const std::uint8_t* a, const std::uint8_t* b, int n);

namespace sse2 {
// Exact sum of a[i]^2 in 64 bits.
std::int64_t SquareSum8u(const std::uint8_t* a, int n);
// Exact sum of a[i] * b[i] in 64 bits.
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n);
// Adds the products of `blocks` 16-byte blocks into four 32-bit lanes, each
// wrapping modulo 2^32: lane k takes samples 2k, 2k+1, 8+2k and 9+2k of every
// block. A lane gains at most 4 * 255^2 = 260100 per block, so 16512 blocks
// never wrap.
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]);
// Sum of a[i] * b[i]: whole blocks through Dot8uLanes from zero lanes, the
// lanes read as unsigned and added in 64 bits, plus the products of the last
// n mod 16 samples in a 32-bit tail. Exact for n <= 264207.
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n);
// SquareSum8u and Dot8u with the blocks shared out over an OpenMP team of at
// most four threads (static partition, one contiguous range each), partial
// sums added in thread order, the tail on the calling thread; runs that read
// fewer than 32768 blocks (512 KiB, both runs of a dot product counted) are
// summed on the calling thread alone. Every member sums with the dispatched
// body (dispatch.h). Same results.
// The team asks for the smaller of four and the caller's thread limit
// (omp_set_num_threads, OMP_NUM_THREADS); the runtime may grant fewer
// (OMP_THREAD_LIMIT, an enclosing region). When `team` is not null it
// receives the number of threads that summed the blocks.
// A team call that took longer than the calling thread alone would have
// (JudgeTeam, made after every team call) keeps the next calls of the process
// on the calling thread: 16, doubling while the team keeps losing, up to
// 4096; a win sets the period back to 16.
std::int64_t SquareSum8uParallel(const std::uint8_t* a, int n, int* team = nullptr);
std::int64_t Dot8uParallel(const std::uint8_t* a, const std::uint8_t* b, int n, int* team = nullptr);
// The judgement of one team call: it took teamSeconds, the calling thread
// alone would have taken aloneSeconds. A win also ends any rest.
void JudgeTeam(double teamSeconds, double aloneSeconds);
// Releases the OpenMP team of the calling thread's last team call when its
// threads may still be spinning after their region (within 0.25 s of its
// end, the wait policy not passive, the calling thread outside any parallel
// region), so that they do not share cores with the work that follows; true
// when it did. The library's passes call it when they share work out
// (parallel.h). The next team call starts the team again.
bool EndTeamSpin();
// True when the calling thread has run a team call since its last release:
// the one test EndTeamSpin makes before anything else, without its cost.
bool TeamMaySpin();
// Called by a pass that shares work out, before it starts; true when a team
// of this thread may still spin (TeamMaySpin), and the pass is to release it
// (EndTeamSpin). A thread that goes from team calls to passes this way has
// its next team calls release their teams themselves, at their end, where a
// pass does not wait for it; a team call that follows such a call with no
// pass in between ends that, and the teams are kept between team calls.
bool PassStarting();
// How many times EndTeamSpin released a team in this process.
long TeamReleases();
}  // namespace sse2

// The AVX-512 (F and BW) bodies of SquareSum8u, Dot8u, Dot8uLanes and
// Dot8uWrapping: the same results as the scalar references of the same names.
// Compiled() is false where this build holds no AVX-512 code; the dispatch
// point (dispatch.h) runs them only where the processor and the operating
// system support them.
namespace avx512 {
bool Compiled();
std::int64_t SquareSum8u(const std::uint8_t* a, int n);
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n);
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]);
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n);
}  // namespace avx512

// The same operations, plainly written (the parallel ones are SquareSum8u and
// Dot8u here).
namespace scalar {
std::int64_t SquareSum8u(const std::uint8_t* a, int n);
std::int64_t Dot8u(const std::uint8_t* a, const std::uint8_t* b, int n);
void Dot8uLanes(const std::uint8_t* a, const std::uint8_t* b, int blocks, std::uint32_t lanes[4]);
std::int64_t Dot8uWrapping(const std::uint8_t* a, const std::uint8_t* b, int n);
}  // namespace scalar

// The products of the last samples of a run, from index `from` up to n, in a
// 32-bit sum: shared by the SSE2 bodies and the parallel forms.
namespace detail {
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
}  // namespace detail

// Four 32-bit lanes, each read as unsigned, added in 64 bits.
inline std::int64_t LaneTotal(const std::uint32_t lanes[4]) {
    return std::int64_t(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_CCU8_H
