// Image arithmetic kernels: bytes per second of each SSE2 body beside its
// plain scalar reference (built with the same optimisation) and beside a plain
// read of the same bytes, at 4 KiB, 256 KiB and 16 MiB per operand. Every
// kernel is checked against its reference once before it is timed. After the
// runs the program prints each kernel's ratio to the reference and to the
// memory read.
#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"
#include "kernels/pixelsum.h"

#include <veltobuffer/veltomath.h>

#include <benchmark/benchmark.h>
#if defined(VELTO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#endif
#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace kern = velto::kernels;

// Times image arithmetic kernels with Google Benchmark and turns the collected byte rates into
// three closing tables. The Add functions only register closures; the library runs them later, and
// each passes its call to Time, which attaches the byte count. RatioReporter picks the resulting
// rates out of the finished runs and files them by run name, and the Print functions rebuild the
// same names to look them up. The run name is therefore the only link between a measurement and
// its table row. The runs share one set of random operands, built on first use, which has to stay
// unchanged so that kernel, reference and read see the same bytes.
const std::size_t kSizes[] = {4u << 10, 256u << 10, 16u << 20};

// Two independent random operands of the largest size; 16-bit samples hold
// pixel values, as the matcher's reduced images do.
struct Data {
    std::vector<std::uint8_t> a, b;
    std::vector<std::uint16_t> wa, wb;
    Data() {
        // The last entry of kSizes has to stay the largest: the buffers get exactly this many
        // bytes, and the runs index into them with no further bounds check. The sweep and peer
        // sizes must not exceed it either.
        const std::size_t bytes = kSizes[2];
        // The fixed seed repeats the same operands in every run of the program. The four fills
        // draw from one engine in turn, so reordering them or changing a length changes the
        // contents of the buffers filled afterwards.
        std::mt19937 engine(12345);
        std::uniform_int_distribution<int> pick(0, 255);
        a.resize(bytes);
        b.resize(bytes);
        // Half as many elements because a sample takes two bytes: 16 MiB gives 8388608 samples, so
        // a byte size from kSizes covers the same amount of memory in either kind of buffer.
        wa.resize(bytes / 2);
        wb.resize(bytes / 2);
        for (auto& v : a) v = std::uint8_t(pick(engine));
        for (auto& v : b) v = std::uint8_t(pick(engine));
        for (auto& v : wa) v = std::uint16_t(pick(engine));
        for (auto& v : wb) v = std::uint16_t(pick(engine));
    }
};

// The function-local static is built by the first caller and lives until the program ends, so raw
// pointers into its vectors stay valid inside registered closures. The first call pays for filling
// 64 MiB, which is why the closures fetch the data before they enter the timed loop.
const Data& TheData() {
    static const Data data;
    return data;
}

using Bytes1 = std::int64_t (*)(const std::uint8_t*, int);
using Bytes2 = std::int64_t (*)(const std::uint8_t*, const std::uint8_t*, int);
using Words1 = std::int64_t (*)(const std::uint16_t*, int);
using Words2 = std::int64_t (*)(const std::uint16_t*, const std::uint16_t*, int);

// The physical limit: every 16-byte block of the operands loaded once, with
// as little else per block as a loop allows.
inline __m128i Or4(const std::uint8_t* p) {
    // Reads 64 bytes from p. The loads are the unaligned kind, so p needs no particular alignment,
    // but all 64 bytes must be readable.
    const __m128i* q = reinterpret_cast<const __m128i*>(p);
    return _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                        _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
}

// Folds 128 bytes per step into two accumulators that do not depend on each other, so one OR chain
// does not hold up the other. A tail shorter than 128 bytes is not read; the sizes used here
// divide evenly, 4 KiB giving 32 steps. The returned value has no meaning of its own and only
// gives the loads a consumer.
std::int64_t ReadOne(const std::uint8_t* a, int n) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    for (int i = 0; i + 128 <= n; i += 128) {
        acc0 = _mm_or_si128(acc0, Or4(a + i));
        acc1 = _mm_or_si128(acc1, Or4(a + i + 64));
    }
    return _mm_cvtsi128_si32(_mm_or_si128(acc0, acc1));
}

// Both operands block by block, in the order the two-operand kernels read them.
std::int64_t ReadTwo(const std::uint8_t* a, const std::uint8_t* b, int n) {
    // One accumulator per operand. n counts the bytes of a single operand, so a call touches 2 * n
    // bytes: for 4 KiB that is 64 steps of 64 bytes from a and 64 from b. Callers must report the
    // doubled count.
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    for (int i = 0; i + 64 <= n; i += 64) {
        acc0 = _mm_or_si128(acc0, Or4(a + i));
        acc1 = _mm_or_si128(acc1, Or4(b + i));
    }
    return _mm_cvtsi128_si32(_mm_or_si128(acc0, acc1));
}

// Call is a template parameter rather than a std::function, so the closure can be inlined and adds
// little to the 4 KiB runs.
template <typename Call>
void Time(benchmark::State& state, std::size_t bytesRead, Call call) {
    // DoNotOptimize makes the result count as used; otherwise the compiler could drop a call whose
    // value nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(call());
    // Sets the total over all iterations, for example 100 iterations of 8192 bytes give 819200.
    // The library derives the bytes_per_second counter from it, and that is the counter
    // RatioReporter looks for. The iteration count is read after the loop, and the product is
    // formed in 64 bits.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytesRead));
}

// Builds names such as GetAbsDiff/kernel/4KiB. PrintRatios calls this same function for its
// lookups, so the format can change here without breaking the table. Two sizes that fall into the
// same whole KiB would share a name.
std::string Name(const std::string& kernel, const char* body, std::size_t bytes) {
    return kernel + "/" + body + "/" + std::to_string(bytes >> 10) + "KiB";
}

// Registers one kernel: its SSE2 (or only) body, its reference and the read.
void AddBytes1(const std::string& kernel, Bytes1 body, Bytes1 reference) {
    for (std::size_t bytes : kSizes) {
        const int n = int(bytes);
        // The outer closure captures by value because it runs long after this function has
        // returned. The inner one may capture by reference, since Time finishes before the locals
        // go away.
        benchmark::RegisterBenchmark(Name(kernel, "kernel", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            // The comparison happens outside the timed loop. On a mismatch the closure returns
            // before the loop starts, the run is marked as failed and yields no rate, and
            // PrintRatios then leaves out the row for that size.
            if (body(d.a.data(), n) != reference(d.a.data(), n)) return state.SkipWithError("differs from reference");
            Time(state, bytes, [&] { return body(d.a.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "reference", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, bytes, [&] { return reference(d.a.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "read", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, bytes, [&] { return ReadOne(d.a.data(), n); });
        });
    }
}

void AddBytes2(const std::string& kernel, Bytes2 body, Bytes2 reference) {
    for (std::size_t bytes : kSizes) {
        const int n = int(bytes);
        benchmark::RegisterBenchmark(Name(kernel, "kernel", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            if (body(d.a.data(), d.b.data(), n) != reference(d.a.data(), d.b.data(), n))
                return state.SkipWithError("differs from reference");
            // Both operands count as read, so a 4 KiB run reports 8192 bytes per call. This keeps
            // the rates comparable with the one-operand kernels and with ReadTwo.
            Time(state, 2 * bytes, [&] { return body(d.a.data(), d.b.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "reference", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, 2 * bytes, [&] { return reference(d.a.data(), d.b.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "read", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, 2 * bytes, [&] { return ReadTwo(d.a.data(), d.b.data(), n); });
        });
    }
}

void AddWords1(const std::string& kernel, Words1 body, Words1 reference) {
    for (std::size_t bytes : kSizes) {
        // The kernels take a sample count while the rate is kept in bytes: 4 KiB becomes 2048
        // samples but is still reported as 4096 bytes.
        const int n = int(bytes / 2);
        benchmark::RegisterBenchmark(Name(kernel, "kernel", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            if (body(d.wa.data(), n) != reference(d.wa.data(), n)) return state.SkipWithError("differs from reference");
            Time(state, bytes, [&] { return body(d.wa.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "reference", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, bytes, [&] { return reference(d.wa.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "read", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            // Viewing the samples through a byte pointer is allowed by the aliasing rules for
            // character types. The read gets the byte length, not n, which would cover only half
            // the operand.
            const auto* p = reinterpret_cast<const std::uint8_t*>(d.wa.data());
            Time(state, bytes, [&] { return ReadOne(p, int(bytes)); });
        });
    }
}

void AddWords2(const std::string& kernel, Words2 body, Words2 reference) {
    for (std::size_t bytes : kSizes) {
        const int n = int(bytes / 2);
        benchmark::RegisterBenchmark(Name(kernel, "kernel", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            if (body(d.wa.data(), d.wb.data(), n) != reference(d.wa.data(), d.wb.data(), n))
                return state.SkipWithError("differs from reference");
            Time(state, 2 * bytes, [&] { return body(d.wa.data(), d.wb.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "reference", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, 2 * bytes, [&] { return reference(d.wa.data(), d.wb.data(), n); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "read", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            const auto* pa = reinterpret_cast<const std::uint8_t*>(d.wa.data());
            const auto* pb = reinterpret_cast<const std::uint8_t*>(d.wb.data());
            // Passes the bytes of one operand, as ReadTwo itself doubles them; the reported figure
            // is doubled separately.
            Time(state, 2 * bytes, [&] { return ReadTwo(pa, pb, int(bytes)); });
        });
    }
}

// The region forms over rectangles 1024 pixels wide of two views, against the
// same rows run through the scalar references.
using Region = __int64 (*)(CVeltoBuffer, int, int, int, int, CVeltoBuffer, int, int);
using RowReference = std::int64_t (*)(const std::uint8_t*, const std::uint8_t*, int rows, int width);

std::int64_t AbsDiffRows(const std::uint8_t* a, const std::uint8_t* b, int rows, int width) {
    std::int64_t total = 0;
    // The rows lie back to back, so row r starts at r * width. The largest offset stays below 16
    // MiB and fits an int.
    for (int r = 0; r < rows; ++r) total += kern::scalar::AbsDiff8u(a + r * width, b + r * width, width);
    return total;
}

std::int64_t ProductRows(const std::uint8_t* a, const std::uint8_t* b, int rows, int width) {
    // The four 32-bit lanes carry on from row to row and are folded together once, after the last
    // row. Folding after every row could give a different total as soon as a lane passes 32 bits,
    // and the equality check in AddRegion would then fail.
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    // The length is passed in blocks of 16 bytes, 64 for a row of 1024. A width that is not a
    // multiple of 16 would lose its remainder here.
    for (int r = 0; r < rows; ++r) kern::scalar::Dot8uLanes(a + r * width, b + r * width, width / 16, lanes);
    return kern::LaneTotal(lanes);
}

void AddRegion(const std::string& kernel, Region body, RowReference reference) {
    const int width = 1024;
    for (std::size_t bytes : kSizes) {
        // Gives 4, 256 and 16384 rows for the three sizes. Each size must be a multiple of the
        // width, or the rows would cover fewer bytes than the rate claims.
        const int rows = int(bytes / width);
        benchmark::RegisterBenchmark(Name(kernel, "kernel", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            // The cast is needed because the view is built from a non-const pointer. It points
            // straight at the shared operands, so a kernel that wrote through it would change the
            // input of every later run.
            CVeltoBuffer va(const_cast<std::uint8_t*>(d.a.data()), width, rows);
            CVeltoBuffer vb(const_cast<std::uint8_t*>(d.b.data()), width, rows);
            if (body(va, 0, 0, width, rows, vb, 0, 0) != reference(d.a.data(), d.b.data(), rows, width))
                return state.SkipWithError("differs from reference");
            // Region takes its views by value, so copying two of them is part of each timed call.
            // That fixed cost weighs most at 4 KiB, where there are only four rows to process.
            Time(state, 2 * bytes, [&] { return body(va, 0, 0, width, rows, vb, 0, 0); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "reference", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, 2 * bytes, [&] { return reference(d.a.data(), d.b.data(), rows, width); });
        });
        benchmark::RegisterBenchmark(Name(kernel, "read", bytes).c_str(), [=](benchmark::State& state) {
            const auto& d = TheData();
            Time(state, 2 * bytes, [&] { return ReadTwo(d.a.data(), d.b.data(), int(bytes)); });
        });
    }
}

// The multiplier limit of one core: independent 16-bit multiply-adds on
// registers only, ten chains, the operand changing every step so that no
// product can be hoisted. Reported in G multiply-adds (products) per second;
// the correlation passes are held against it.
std::int64_t MaddLoopSse2(int steps) {
    // Ten accumulators plus y and one need twelve vector registers, which leaves room for the
    // products among the sixteen of x86-64. More chains could push values out to memory, and the
    // loop would then measure loads and stores as well.
    __m128i acc[10];
    for (int k = 0; k < 10; ++k) acc[k] = _mm_set1_epi16(short(k + 1));
    __m128i y = _mm_set1_epi16(3);
    const __m128i one = _mm_set1_epi16(1);
    for (int i = 0; i < steps; ++i) {
        // The addition wraps at 16 bits, so over the 65536 steps used here y takes every 16-bit
        // value once and ends at 3 again.
        y = _mm_add_epi16(y, one);
        // Each product takes the mirrored accumulator as input, so it depends on earlier results
        // and cannot be computed ahead. In the first step y is 4 and acc[9] holds words of 10, so
        // the multiply-add gives 10 * 4 + 10 * 4 = 80 per 32-bit lane. acc[0], whose two words of
        // 1 read as 65537, becomes 65617.
        for (int k = 0; k < 10; ++k) acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(acc[9 - k], y));
    }
    __m128i total = acc[0];
    // Every chain enters the total; a chain left out could be removed as dead code and the
    // reported rate would be too high.
    for (int k = 1; k < 10; ++k) total = _mm_add_epi32(total, acc[k]);
    return _mm_cvtsi128_si32(total);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The attribute enables AVX2 for this one function while the rest of the file keeps its own
// target. The caller has to make sure the processor supports it, as AddMaddLimit does. All lanes
// go through the same arithmetic as in the SSE2 loop, so both return the same number for the same
// step count.
__attribute__((target("avx2"))) std::int64_t MaddLoopAvx2(int steps) {
    __m256i acc[10];
    for (int k = 0; k < 10; ++k) acc[k] = _mm256_set1_epi16(short(k + 1));
    __m256i y = _mm256_set1_epi16(3);
    const __m256i one = _mm256_set1_epi16(1);
    for (int i = 0; i < steps; ++i) {
        y = _mm256_add_epi16(y, one);
        for (int k = 0; k < 10; ++k) acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(acc[9 - k], y));
    }
    __m256i total = acc[0];
    for (int k = 1; k < 10; ++k) total = _mm256_add_epi32(total, acc[k]);
    return _mm256_extract_epi32(total, 0);
}
#endif

void AddMaddLimit() {
    const int steps = 1 << 16;
    benchmark::RegisterBenchmark("MaddLimit/sse2", [=](benchmark::State& state) {
        for (auto _ : state) {
            int n = steps;
            // Hides the constant from the compiler, which could otherwise evaluate the pure
            // function once and reuse the result for all iterations.
            benchmark::DoNotOptimize(n);  // a fresh call every time
            benchmark::DoNotOptimize(MaddLoopSse2(n));
        }
        // Products per call: 65536 steps * 10 chains * 8 words = 5242880, or about 0.00524 G. The
        // flag multiplies this by the iteration count and divides by the time, so a call lasting 1
        // ms shows about 5.24. No byte count is set, so these runs appear in the console output
        // but in none of the closing tables.
        state.counters["GMACs"] =
            benchmark::Counter(double(steps) * 10 * 8 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    });
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Checked at registration, so on a processor without AVX2 the run does not exist at all
    // instead of stopping on an illegal instruction.
    if (__builtin_cpu_supports("avx2"))
        benchmark::RegisterBenchmark("MaddLimit/avx2", [=](benchmark::State& state) {
            for (auto _ : state) {
                int n = steps;
                benchmark::DoNotOptimize(n);
                benchmark::DoNotOptimize(MaddLoopAvx2(n));
            }
            // 16 words per 256-bit register instead of 8, so a call counts 10485760 products.
            state.counters["GMACs"] =
                benchmark::Counter(double(steps) * 10 * 16 / 1e9, benchmark::Counter::kIsIterationInvariantRate);
        });
#endif
}

// The OMP_ kernels beside the one-thread kernel they share out (the
// dispatched body) over a sweep of sizes: where the team starts to pay, and
// that it never costs more than the one thread.
const std::size_t kSweep[] = {16u << 10, 64u << 10, 128u << 10, 256u << 10, 1u << 20, 4u << 20, 16u << 20};

// Registers each kernel as an OMP_ and Get_ pair under otherwise equal names, because
// PrintOmpSweep divides the two rates. The name prefix and the KiB suffix are spelled out again
// there and must be changed in both places. Results are not compared here, only timed.
void AddOmpSweep() {
    for (std::size_t bytes : kSweep) {
        const int n = int(bytes);
        benchmark::RegisterBenchmark(
            ("OmpSweep/OMP_CCU8_AUA/" + std::to_string(bytes >> 10) + "KiB").c_str(), [=](benchmark::State& state) {
                const auto& d = TheData();
                Time(state, 2 * bytes, [&] { return CVeltoMath::OMP_CCU8_AUA(d.a.data(), d.b.data(), n); });
            });
        benchmark::RegisterBenchmark(
            ("OmpSweep/Get_CCU8_AUA/" + std::to_string(bytes >> 10) + "KiB").c_str(), [=](benchmark::State& state) {
                const auto& d = TheData();
                Time(state, 2 * bytes, [&] { return CVeltoMath::Get_CCU8_AUA(d.a.data(), d.b.data(), n); });
            });
        benchmark::RegisterBenchmark(("OmpSweep/OMP_CCU8_A/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                                     [=](benchmark::State& state) {
                                         const auto& d = TheData();
                                         Time(state, bytes, [&] { return CVeltoMath::OMP_CCU8_A(d.a.data(), n); });
                                     });
        benchmark::RegisterBenchmark(("OmpSweep/Get_CCU8_A/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                                     [=](benchmark::State& state) {
                                         const auto& d = TheData();
                                         Time(state, bytes, [&] { return CVeltoMath::Get_CCU8_A(d.a.data(), n); });
                                     });
    }
}

// The public CVeltoMath kernels (through the dispatch point) beside their
// OpenCV counterparts at 256 KiB and 16 MiB per operand: cv::sum, cv::norm
// (NORM_L1 of a difference, NORM_L2SQR) and Mat::dot, on the same bytes.
const std::size_t kPeerSizes[] = {256u << 10, 16u << 20};

// One comparison row. Both functions take the byte length of one operand, even for 16-bit samples,
// where the closures halve it themselves; this lets the registration loop treat all pairs alike.
struct PeerPair {
    std::string name;
    int operands;  // bytes read per byte of run: 1 or 2
    bool words;    // 16-bit samples
    std::function<std::int64_t(int)> mine;
    std::function<double(int)> peer;
};

// Filled by AddPeers and read again by PrintPeers after the runs. In a build without OpenCV it
// stays empty, and PrintPeers then prints nothing, not even its heading.
std::vector<PeerPair>& PeerPairs() {
    static std::vector<PeerPair> pairs;
    return pairs;
}

void AddPeers() {
#if defined(VELTO_HAVE_OPENCV)
    // With OpenCV present the operands are already built during registration, because the closures
    // below store raw pointers into them.
    auto& d = TheData();
    auto* a = const_cast<std::uint8_t*>(d.a.data());
    auto* b = const_cast<std::uint8_t*>(d.b.data());
    auto* wa = const_cast<std::uint16_t*>(d.wa.data());
    auto* wb = const_cast<std::uint16_t*>(d.wb.data());
    // cv::Mat built on an existing pointer wraps the memory without copying or owning it. Only the
    // small header is constructed inside the timed call, and the shared operands must outlive it.
    auto bytes8 = [](std::uint8_t* p, int n) { return cv::Mat(1, n, CV_8UC1, p); };
    auto words16 = [](std::uint16_t* p, int n) { return cv::Mat(1, n, CV_16UC1, p); };
    // Region forms: 1024-byte rows.
    auto rows8 = [](std::uint8_t* p, int n) { return cv::Mat(n / 1024, 1024, CV_8UC1, p); };
    std::vector<PeerPair>& pairs = PeerPairs();
    pairs.push_back({"SumPixels_8u", 1, false, [=](int n) { return CVeltoMath::SumPixels_8u(a, n); },
                     [=](int n) { return cv::sum(bytes8(a, n))[0]; }});
    pairs.push_back({"SumPixels_16u", 1, true, [=](int n) { return CVeltoMath::SumPixels_16u(wa, n / 2); },
                     [=](int n) { return cv::sum(words16(wa, n / 2))[0]; }});
    pairs.push_back({"GetSum", 1, false, [=](int n) { return CVeltoMath::GetSum(CVeltoBuffer(a, 1024, n / 1024)); },
                     [=](int n) { return cv::sum(rows8(a, n))[0]; }});
    pairs.push_back({"GetAbsDiff", 2, false, [=](int n) { return CVeltoMath::GetAbsDiff(a, b, n); },
                     [=](int n) { return cv::norm(bytes8(a, n), bytes8(b, n), cv::NORM_L1); }});
    pairs.push_back({"GetAbsDiff_region", 2, false,
                     [=](int n) {
                         return CVeltoMath::GetAbsDiff(CVeltoBuffer(a, 1024, n / 1024), 0, 0, 1024, n / 1024,
                                                       CVeltoBuffer(b, 1024, n / 1024), 0, 0);
                     },
                     [=](int n) { return cv::norm(rows8(a, n), rows8(b, n), cv::NORM_L1); }});
    pairs.push_back({"Get_CCU8_A_sq", 1, false, [=](int n) { return CVeltoMath::Get_CCU8_A(a, n); },
                     [=](int n) { return cv::norm(bytes8(a, n), cv::NORM_L2SQR); }});
    // Starting one byte in gives the kernel an odd address, and shortening by 16 keeps the end
    // inside the buffer: at 16 MiB the last byte read is at offset n - 16. OpenCV gets the
    // identical range. The rate still counts the full n, an excess of 16 bytes in 262144 at the
    // smaller size.
    pairs.push_back({"Get_CCU8_UA_sq", 1, false, [=](int n) { return CVeltoMath::Get_CCU8_UA(a + 1, n - 16); },
                     [=](int n) { return cv::norm(bytes8(a + 1, n - 16), cv::NORM_L2SQR); }});
    pairs.push_back({"Get_CCU8_A_dot", 2, false, [=](int n) { return CVeltoMath::Get_CCU8_A(a, b, n); },
                     [=](int n) { return bytes8(a, n).dot(bytes8(b, n)); }});
    pairs.push_back({"Get_CCU8_AUA", 2, false, [=](int n) { return CVeltoMath::Get_CCU8_AUA(a, b + 1, n - 16); },
                     [=](int n) { return bytes8(a, n - 16).dot(bytes8(b + 1, n - 16)); }});
    // The two offsets differ, so the operands are also misaligned relative to each other. The
    // larger offset of 3 still ends 13 bytes before the end of the buffer.
    pairs.push_back({"Get_CCU8_UA_dot", 2, false, [=](int n) { return CVeltoMath::Get_CCU8_UA(a + 1, b + 3, n - 16); },
                     [=](int n) { return bytes8(a + 1, n - 16).dot(bytes8(b + 3, n - 16)); }});
    pairs.push_back({"Get_CCU8_region", 2, false,
                     [=](int n) {
                         return CVeltoMath::Get_CCU8(CVeltoBuffer(a, 1024, n / 1024), 0, 0, 1024, n / 1024,
                                                     CVeltoBuffer(b, 1024, n / 1024), 0, 0);
                     },
                     [=](int n) { return rows8(a, n).dot(rows8(b, n)); }});
    pairs.push_back({"Get_CCU16_A_sq", 1, true, [=](int n) { return CVeltoMath::Get_CCU16_A(wa, n / 2); },
                     [=](int n) { return cv::norm(words16(wa, n / 2), cv::NORM_L2SQR); }});
    pairs.push_back({"Get_CCU16_AUA", 2, true, [=](int n) { return CVeltoMath::Get_CCU16_AUA(wa, wb, n / 2); },
                     [=](int n) { return words16(wa, n / 2).dot(words16(wb, n / 2)); }});
    pairs.push_back({"OMP_CCU8_A", 1, false, [=](int n) { return CVeltoMath::OMP_CCU8_A(a, n); },
                     [=](int n) { return cv::norm(bytes8(a, n), cv::NORM_L2SQR); }});
    pairs.push_back({"OMP_CCU8_AUA", 2, false, [=](int n) { return CVeltoMath::OMP_CCU8_AUA(a, b, n); },
                     [=](int n) { return bytes8(a, n).dot(bytes8(b, n)); }});
    // The loop starts only after the last push_back, since growing the vector would invalidate the
    // reference. The closures capture pair by value and so hold their own copy of both functions.
    for (const PeerPair& pair : pairs)
        for (std::size_t bytes : kPeerSizes) {
            const int n = int(bytes);
            // All three runs of a pair report this same count, so their rates can be divided
            // directly: 32 MiB per call for two operands of 16 MiB.
            const std::size_t read = bytes * std::size_t(pair.operands);
            benchmark::RegisterBenchmark(
                ("Peer/" + pair.name + "/mine/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                [=](benchmark::State& state) { Time(state, read, [&] { return pair.mine(n); }); });
            benchmark::RegisterBenchmark(
                ("Peer/" + pair.name + "/opencv/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                [=](benchmark::State& state) { Time(state, read, [&] { return pair.peer(n); }); });
            benchmark::RegisterBenchmark(("Peer/" + pair.name + "/read/" + std::to_string(bytes >> 10) + "KiB").c_str(),
                                         [=](benchmark::State& state) {
                                             const auto& d = TheData();
                                             Time(state, read, [&] {
                                                 // The 16-bit pairs also read the 8-bit buffers here;
                                                 // the yardstick depends on how many bytes are
                                                 // loaded, not on their values.
                                                 return pair.operands == 1 ? ReadOne(d.a.data(), n)
                                                                           : ReadTwo(d.a.data(), d.b.data(), n);
                                             });
                                         });
        }
#endif
}

// Keeps the bytes-per-second figure of every kernel for the ratio table:
// the best single run, or the median of repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Called by the library as results come in, possibly many times, so the rates are collected in
    // m_Rate across calls.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Single runs, or the median when repeated.
            if (run.error_occurred) continue;
            // Lets single runs and the median through and drops the other aggregates, such as the
            // standard deviation, which is not a rate a kernel reached.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // The key is the run name without any aggregate suffix, so a median lands on the same
            // entry as its single runs. A new entry starts at 0.0 and the largest value wins.
            // Giving a registration arguments or a minimum time of its own would lengthen the run
            // name, and the lookups would miss it.
            double& best = m_Rate[run.run_name.str()];
            if (it->second.value > best) best = it->second.value;
        }
        // The base class does the normal console output; without this call the runs would pass in
        // silence.
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintOmpSweep() const {
        std::printf("\n%-14s %10s %12s %12s %10s\n", "OMP kernel", "size", "team GB/s", "one GB/s", "ratio");
        for (const char* kernel : {"CCU8_AUA", "CCU8_A"})
            for (std::size_t bytes : kSweep) {
                const std::string size = std::to_string(bytes >> 10) + "KiB";
                const double team = Rate(std::string("OmpSweep/OMP_") + kernel + "/" + size);
                const double one = Rate(std::string("OmpSweep/Get_") + kernel + "/" + size);
                // Both halves are needed for a ratio, so a row disappears when a filter on the
                // command line left either one out. A team at 20 GB/s against 10 for one thread
                // prints 2.00.
                if (team <= 0.0 || one <= 0.0) continue;
                std::printf("%-14s %10s %12.2f %12.2f %10.2f\n", kernel, size.c_str(), team / 1e9, one / 1e9,
                            team / one);
            }
    }

    void PrintPeers() const {
        if (PeerPairs().empty()) return;
        std::printf("\n%-20s %10s %10s %10s %12s %12s\n", "CVeltoMath", "size", "GB/s", "OpenCV", "x OpenCV",
                    "of read");
        for (const PeerPair& pair : PeerPairs())
            for (std::size_t bytes : kPeerSizes) {
                const std::string size = std::to_string(bytes >> 10) + "KiB";
                const double mine = Rate("Peer/" + pair.name + "/mine/" + size);
                const double peer = Rate("Peer/" + pair.name + "/opencv/" + size);
                const double read = Rate("Peer/" + pair.name + "/read/" + size);
                // Only the library's own figure is required. A missing OpenCV or read rate shows
                // as 0 in its columns, and the guards below avoid dividing by it.
                if (mine <= 0.0) continue;
                std::printf("%-20s %10s %10.2f %10.2f %12.2f %11.0f%%\n", pair.name.c_str(), size.c_str(), mine / 1e9,
                            peer / 1e9, peer > 0.0 ? mine / peer : 0.0, read > 0.0 ? 100.0 * mine / read : 0.0);
            }
    }

    void PrintRatios(const std::vector<std::string>& kernels) const {
        std::printf("\n%-22s %10s %12s %12s %12s\n", "kernel", "size", "GB/s", "x reference", "of read");
        for (const std::string& kernel : kernels)
            for (std::size_t bytes : kSizes) {
                const double body = Rate(Name(kernel, "kernel", bytes));
                const double reference = Rate(Name(kernel, "reference", bytes));
                const double read = Rate(Name(kernel, "read", bytes));
                // Skips kernels that were filtered out, failed their check or were not registered
                // on this processor. Otherwise, a body at 12 GB/s with a reference at 3 and a read
                // at 16 prints 4.00 and 75%.
                if (body <= 0.0) continue;
                // The space before KiB is for display only; lookups use the form without it from
                // Name.
                const std::string size = std::to_string(bytes >> 10) + " KiB";
                std::printf("%-22s %10s %12.2f %12.2f %11.0f%%\n", kernel.c_str(), size.c_str(), body / 1e9,
                            reference > 0.0 ? body / reference : 0.0, read > 0.0 ? 100.0 * body / read : 0.0);
            }
    }

private:
    // Uses find rather than operator[], which would insert entries and is not available in a const
    // method. 0.0 stands for no figure, and the Print functions test for it.
    double Rate(const std::string& name) const {
        const auto it = m_Rate.find(name);
        return it == m_Rate.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> m_Rate;
};

}  // namespace

int main(int argc, char** argv) {
    // Parallel forms are held against the single-threaded SSE2 body: the
    // question for them is what the team adds.
    AddBytes1("SumPixels_8u", kern::sse2::Sum8u, kern::scalar::Sum8u);
    AddWords1("SumPixels_16u", kern::sse2::Sum16u, kern::scalar::Sum16u);
    AddBytes1("GetSum_row", kern::sse2::ByteSum, kern::scalar::ByteSum);
    AddBytes2("GetAbsDiff", kern::sse2::AbsDiff8u, kern::scalar::AbsDiff8u);
    // The public kernels go through the dispatch point (AVX2 where the
    // processor has it); the SSE2 bodies are timed beside them.
    AddBytes1("Get_CCU8_A_sq", static_cast<Bytes1>(&CVeltoMath::Get_CCU8_A), kern::scalar::SquareSum8u);
    AddBytes2("Get_CCU8_AUA", &CVeltoMath::Get_CCU8_AUA, kern::scalar::Dot8u);
    AddBytes1("Get_CCU8_A_sq_sse2", kern::sse2::SquareSum8u, kern::scalar::SquareSum8u);
    AddBytes2("Get_CCU8_AUA_sse2", kern::sse2::Dot8u, kern::scalar::Dot8u);
    // The AVX2 and AVX-512 bodies of the 8-bit products, each where it runs:
    // a processor without AVX-512 takes the AVX2 ones.
    if (kern::PathAvailable(kern::Path::kAvx2)) {
        // These bodies are called directly, past the dispatch point, so the availability test
        // above is what keeps them off a processor that cannot run them.
        AddBytes1("Get_CCU8_A_sq_avx2", kern::avx2::SquareSum8u, kern::scalar::SquareSum8u);
        AddBytes2("Get_CCU8_AUA_avx2", kern::avx2::Dot8u, kern::scalar::Dot8u);
        AddBytes2("Get_CCU8_UA_avx2", kern::avx2::Dot8uWrapping, kern::scalar::Dot8uWrapping);
    }
    if (kern::Avx512Available()) {
        AddBytes1("Get_CCU8_A_sq_avx512", kern::avx512::SquareSum8u, kern::scalar::SquareSum8u);
        AddBytes2("Get_CCU8_AUA_avx512", kern::avx512::Dot8u, kern::scalar::Dot8u);
        AddBytes2("Get_CCU8_UA_avx512", kern::avx512::Dot8uWrapping, kern::scalar::Dot8uWrapping);
    }
    AddMaddLimit();
    // Paired with the scalar form of the same name because the check demands equal totals; a
    // reference that accumulates differently could make the run fail.
    AddBytes2("Get_CCU8_UA", kern::sse2::Dot8uWrapping, kern::scalar::Dot8uWrapping);
    AddBytes2("Get_CCU8_A_dot4", kern::DotFour8u, kern::scalar::Dot8u);
    AddWords1("Get_CCU16_A_sq", kern::sse2::SquareSum16u, kern::scalar::SquareSum16u);
    AddWords2("Get_CCU16_AUA", kern::sse2::Dot16u, kern::scalar::Dot16u);
    AddRegion("GetAbsDiff_region", static_cast<Region>(&CVeltoMath::GetAbsDiff), AbsDiffRows);
    AddRegion("Get_CCU8_region", &CVeltoMath::Get_CCU8, ProductRows);
    AddOmpSweep();
    AddPeers();

    // Sets the rows of the ratio table and their order. Each entry must match the name given at
    // registration: a misspelt or forgotten one produces no error, its row is simply absent. Names
    // that were not registered on this processor may stay in the list.
    const std::vector<std::string> kernels = {
        "SumPixels_8u",      "SumPixels_16u",      "GetSum_row",           "GetAbsDiff",          "Get_CCU8_A_sq",
        "Get_CCU8_AUA",      "Get_CCU8_A_sq_sse2", "Get_CCU8_AUA_sse2",    "Get_CCU8_UA",         "Get_CCU8_A_dot4",
        "Get_CCU16_A_sq",    "Get_CCU16_AUA",      "GetAbsDiff_region",    "Get_CCU8_region",     "Get_CCU8_A_sq_avx2",
        "Get_CCU8_AUA_avx2", "Get_CCU8_UA_avx2",   "Get_CCU8_A_sq_avx512", "Get_CCU8_AUA_avx512", "Get_CCU8_UA_avx512"};
    // Removes the options the library recognises from argv, so whatever is left over is unknown to
    // it and ends the program with status 1 before anything is timed.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    std::printf("CVeltoMath kernels: %s\n", kern::Kernels().name);
    // Needs all registrations done beforehand and the reporter passed in; with the default
    // reporter m_Rate would stay empty and the tables below would have no rows.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(kernels);
    reporter.PrintOmpSweep();
    reporter.PrintPeers();
    benchmark::Shutdown();
    return 0;
}
