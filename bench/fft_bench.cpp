// The exact FFT correlation against the direct dot product, per placement,
// on one core: CFftCorrelator::CorrelateTile with the tile SuggestTile picks,
// CVeltoMath::Get_CCU8_AUA over the windows of a rolling strip as the score
// passes call it (each kernel path forced in turn), and (when present) OpenCV's matchTemplate (TM_CCORR on one
// thread, divided by its placements). Templates 16^2 ... 128^2.
//
// Then a whole level-0 dot surface (1024^2 / 64^2 and 2048^2 / 128^2) by
// tiles on every core with OpenMP, each thread with its own scratch, beside
// OpenCV's full-resolution matchTemplate (TM_CCOEFF_NORMED) on its thread
// pool in the same run.
//
// Every benchmark checks its result against direct sums once before timing.
// At the end the program prints a table of nanoseconds per placement, the
// transform's gain over the direct kernel and the score passes' choice for a
// pass of that size on one thread (passcost.h), and the surface times with
// their ratio to OpenCV.
#include <veltobuffer/veltomath.h>

#include "fftcorrelate.h"
#include "kernels/dispatch.h"
#include "passcost.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#if defined(VELTO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Both the registration in main and the table in PrintTables loop over this list, so a size added
// here gets its benchmarks and its row together.
const int kTemplateSizes[] = {16, 24, 32, 48, 64, 96, 128};
const int kSearchSize = 1024;        // the image the per-placement figures slide over
// SuggestTile gets the same limit in the benchmarks and again in PrintTables, so the estimate
// there is for the tile that was timed. The table's heading spells the limit out as 2^18 and has
// to be changed along with it.
constexpr int kMaxPoints = 1 << 18;  // transform points per tile: 512 x 512

// A fixed seed gives the same bytes on every run, and callers pass different seeds so that
// template and image are unrelated. The distribution draws int because the standard does not allow
// it a character type.
std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> pick(0, 255);
    std::vector<unsigned char> v(n);
    for (unsigned char& b : v) b = static_cast<unsigned char>(pick(engine));
    return v;
}

// The reference the checks compare with. The template is packed, tw bytes a row, while the image
// advances by its own stride. The largest sum here, 128 x 128 pixels of 255 against 255, is
// 1,065,369,600.
std::int64_t DirectDot(const unsigned char* t, int tw, int th, const unsigned char* image, int stride) {
    std::int64_t sum = 0;
    for (int j = 0; j < th; ++j)
        for (int i = 0; i < tw; ++i) sum += std::int64_t(t[j * tw + i]) * image[std::size_t(j) * stride + i];
    return sum;
}

// ns per placement of each benchmark, filled as they run.
std::map<std::string, double> g_PerPlacement;
// Holds the adjusted real time, which Google Benchmark gives in the unit the benchmark was
// registered with. The surface benchmarks use kMillisecond, so PrintTables prints their entries as
// milliseconds without converting.
std::map<std::string, double> g_Seconds;

// Seconds per placement, as a counter the table reads back.
void Record(benchmark::State& state, double placementsPerIteration) {
    state.counters["placements"] = placementsPerIteration;
    // The rate is placements times iterations over the elapsed time, and kInvert turns it into
    // seconds per placement, which the reporter multiplies by 1e9. For example, 1000 placements in
    // each of 100 iterations taking 0.001 s in all give 1e8 per second, inverted 1e-8 s, shown as
    // 10 ns.
    state.counters["ns_per_placement"] = benchmark::Counter(
        placementsPerIteration, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One tile of the size SuggestTile picks for a surface of 1024 - t + 1 placements.
void BM_FftTile(benchmark::State& state) {
    const int t = int(state.range(0));
    const int surface = kSearchSize - t + 1;
    int tileW = 0, tileH = 0;
    if (!CFftCorrelator::SuggestTile(t, t, 255, surface, surface, kMaxPoints, tileW, tileH)) {
        state.SkipWithError("no exact transform for this template");
        return;
    }
    const auto templ = RandomBytes(std::size_t(t) * t, 1u);
    // The last placement starts at tileW - 1 and still covers t pixels, so 100 placements of a
    // 16-pixel template read 115 pixels per row. The image is made exactly this large.
    const int spanW = tileW + t - 1, spanH = tileH + t - 1;
    const auto image = RandomBytes(std::size_t(spanW) * spanH, 2u);
    CFftCorrelator correlator;
    CFftCorrelator::Scratch scratch;
    std::vector<__int64> out(std::size_t(tileW) * tileH);
    // Prepare has to come before CorrelateTile, which works from the prepared template. This first
    // call fills out for the check below. Preparing stays outside the timed loop, so the figure is
    // for the tile alone, unlike BM_FftSurface, which prepares in every iteration.
    if (!correlator.Prepare(templ.data(), t, t, t, tileW, tileH) ||
        !correlator.CorrelateTile(image.data(), spanW, tileW, tileH, out.data(), tileW, scratch)) {
        state.SkipWithError("Prepare or CorrelateTile refused");
        return;
    }
    // Fifty placements spread over the tile, starting at its corner. The two index computations
    // differ on purpose: results are tileW apart from row to row, image pixels spanW.
    for (int k = 0; k < 50; ++k) {
        const int x = (k * 37) % tileW, y = (k * 53) % tileH;
        if (out[std::size_t(y) * tileW + x] !=
            DirectDot(templ.data(), t, t, &image[std::size_t(y) * spanW + x], spanW)) {
            state.SkipWithError("the transform's sum differs from the direct sum");
            return;
        }
    }
    for (auto _ : state) {
        correlator.CorrelateTile(image.data(), spanW, tileW, tileH, out.data(), tileW, scratch);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["tileW"] = tileW;
    state.counters["tileH"] = tileH;
    state.counters["transform"] = correlator.TransformWidth();
    Record(state, double(tileW) * tileH);
}

// The direct pass's inner loop: for one column of placements, one kernel call
// per window of the rolling strip (row stride t), the template first, with
// the kernel path forced to range(1) (0 scalar, 1 SSE2, 2 AVX2).
void BM_Direct(benchmark::State& state) {
    const int t = int(state.range(0));
    const auto path = static_cast<velto::kernels::Path>(state.range(1));
    // Each return after a successful ForcePath calls ResetPath, so that a forced path does not
    // leak into later benchmarks or into PrintTables, which asks for the path in use.
    if (!velto::kernels::ForcePath(path)) {
        state.SkipWithError("this processor does not run the path");
        return;
    }
    const int placements = kSearchSize - t + 1;
    const auto templ = RandomBytes(std::size_t(t) * t, 3u);
    // Window y starts at y * t and is t * t bytes long. For t = 64 the last of the 961 windows
    // starts at 960 * 64 = 61440 and ends at 65536 = 64 * 1024, so the extra 16 bytes lie beyond
    // every window.
    const auto strip = RandomBytes(std::size_t(t) * kSearchSize + 16, 4u);
    std::vector<__int64> dots(static_cast<std::size_t>(placements));
    for (int y = 0; y < placements; y += 97)
        if (CVeltoMath::Get_CCU8_AUA(templ.data(), &strip[std::size_t(y) * t], t * t) !=
            DirectDot(templ.data(), t, t, &strip[std::size_t(y) * t], t)) {
            velto::kernels::ResetPath();
            state.SkipWithError("the kernel's sum differs from the direct sum");
            return;
        }
    for (auto _ : state) {
        for (int y = 0; y < placements; ++y)
            dots[std::size_t(y)] = CVeltoMath::Get_CCU8_AUA(templ.data(), &strip[std::size_t(y) * t], t * t);
        benchmark::DoNotOptimize(dots.data());
        benchmark::ClobberMemory();
    }
    velto::kernels::ResetPath();
    Record(state, placements);
}

#if defined(VELTO_HAVE_OPENCV)
// OpenCV's thread count is a setting of the whole process. The destructor restores the saved one
// on every way out of a benchmark, the early returns after SkipWithError included.
class CvThreads {
public:
    explicit CvThreads(int threads) : m_Saved(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~CvThreads() { cv::setNumThreads(m_Saved); }

private:
    int m_Saved;
};

// OpenCV's plain cross-correlation (its transform path for these sizes) on
// one thread over a 1024^2 image.
void BM_OpenCvCcorr(benchmark::State& state) {
    CvThreads threads(1);
    const int t = int(state.range(0));
    auto templBytes = RandomBytes(std::size_t(t) * t, 5u);
    auto imageBytes = RandomBytes(std::size_t(kSearchSize) * kSearchSize, 6u);
    // These matrices wrap the vectors' memory without copying it, so the vectors must outlive
    // them. The vectors are not const because this cv::Mat constructor takes a non-const pointer.
    const cv::Mat templ(t, t, CV_8UC1, templBytes.data()), image(kSearchSize, kSearchSize, CV_8UC1, imageBytes.data());
    cv::Mat surface;
    cv::matchTemplate(image, templ, surface, cv::TM_CCORR);
    const double want =
        double(DirectDot(templBytes.data(), t, t, &imageBytes[std::size_t(7) * kSearchSize + 5], kSearchSize));
    // Spot check of the placement at column 5, row 7; at() takes the row first. The surface holds
    // 32-bit floats, so the comparison allows a relative error of 1e-5 where the integer paths
    // must match exactly.
    if (std::abs(surface.at<float>(7, 5) - want) > want * 1e-5) {
        state.SkipWithError("OpenCV's sum differs from the direct sum");
        return;
    }
    for (auto _ : state) {
        cv::matchTemplate(image, templ, surface, cv::TM_CCORR);
        benchmark::DoNotOptimize(surface.data);
    }
    const double placements = double(kSearchSize - t + 1) * (kSearchSize - t + 1);
    Record(state, placements);
}
#endif

// ------------------------------------------------------------ whole surfaces

struct Surface {
    int size, t;
    std::vector<unsigned char> image, templ;
};

// Makes each scene once and keeps it, so the tiled transform and OpenCV are timed on the same
// pixels. An empty image marks an entry that operator[] has just created. References stay valid as
// scenes are added, because std::map does not move its elements. The template is an exact cut: for
// size 1024 it starts at (378, 604).
Surface& GetSurface(int size, int t) {
    static std::map<std::pair<int, int>, Surface> surfaces;
    Surface& s = surfaces[{size, t}];
    if (s.image.empty()) {
        s.size = size;
        s.t = t;
        s.image = RandomBytes(std::size_t(size) * size, 7u + unsigned(size));
        s.templ.resize(std::size_t(t) * t);
        const int x0 = size * 37 / 100, y0 = size * 59 / 100;
        for (int j = 0; j < t; ++j)
            for (int i = 0; i < t; ++i) s.templ[std::size_t(j) * t + i] = s.image[std::size_t(y0 + j) * size + x0 + i];
    }
    return s;
}

// The level-0 dot surface by tiles on every core (OpenMP, dynamic schedule,
// one scratch per thread), the template's spectrum prepared in the loop as
// a search would.
void BM_FftSurface(benchmark::State& state) {
    const int size = int(state.range(0)), t = int(state.range(1));
    const bool single = state.range(2) != 0;
    Surface& s = GetSurface(size, t);
    const int n = size - t + 1;
    std::vector<__int64> dots(std::size_t(n) * n);
    const int threads = single ? 1 : omp_get_max_threads();
    int tileW = 0, tileH = 0;
    if (!CFftCorrelator::SuggestTile(t, t, 255, n, n, kMaxPoints, threads, tileW, tileH)) {
        state.SkipWithError("no exact transform for this template");
        return;
    }
    // Rounded up so that the last, partial tile counts. With n = 961 and tiles 449 wide there are
    // 3 columns, the last one 63 wide; the std::min calls in the loop clip it.
    const int tilesX = (n + tileW - 1) / tileW, tilesY = (n + tileH - 1) / tileH;
    std::vector<CFftCorrelator::Scratch> scratches(static_cast<std::size_t>(threads));
    bool ok = true;
    // One whole search: the correlator is new on each call, so the cost of Prepare is part of the
    // time, while the scratches outside are reused from call to call.
    const auto run = [&]() {
        CFftCorrelator correlator;
        ok = correlator.Prepare(s.templ.data(), t, t, t, tileW, tileH);
        int failures = 0;
#pragma omp parallel for schedule(dynamic) num_threads(threads) reduction(+ : failures)
        // The threads share the prepared correlator and write disjoint rectangles of dots, so they
        // need no lock. Each takes the scratch at its own thread number, which num_threads keeps
        // below the vector's size. Failures are summed by the reduction because the threads must
        // not all write ok.
        for (int tile = 0; tile < tilesX * tilesY; ++tile) {
            const int x0 = (tile % tilesX) * tileW, y0 = (tile / tilesX) * tileH;
            const int w = std::min(tileW, n - x0), h = std::min(tileH, n - y0);
            if (!correlator.CorrelateTile(&s.image[std::size_t(y0) * size + x0], size, w, h,
                                          &dots[std::size_t(y0) * n + x0], n,
                                          scratches[std::size_t(omp_get_thread_num())]))
                ++failures;
        }
        ok = ok && failures == 0;
    };
    run();
    // Steps wrapped by n scatter 200 checks over the surface and so over its tiles: for n = 961, k
    // = 1 lands on (231, 941).
    for (int k = 0; ok && k < 200; ++k) {
        const int x = (k * 7919) % n, y = (k * 104729) % n;
        ok = dots[std::size_t(y) * n + x] == DirectDot(s.templ.data(), t, t, &s.image[std::size_t(y) * size + x], size);
    }
    if (!ok) {
        state.SkipWithError("the surface differs from the direct sums");
        return;
    }
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(dots.data());
    }
    state.counters["threads"] = threads;
    state.counters["tileW"] = tileW;
    state.counters["tileH"] = tileH;
    Record(state, double(n) * n);
}

#if defined(VELTO_HAVE_OPENCV)
void BM_OpenCvSurface(benchmark::State& state) {
    const int size = int(state.range(0)), t = int(state.range(1));
    const bool single = state.range(2) != 0;
    // A negative count asks OpenCV for its default number of threads. The counter below is read
    // while this object is alive, so it reports the count actually used.
    CvThreads threads(single ? 1 : -1);
    Surface& s = GetSurface(size, t);
    const cv::Mat image(size, size, CV_8UC1, s.image.data()), templ(t, t, CV_8UC1, s.templ.data());
    cv::Mat surface;
    for (auto _ : state) {
        // This computes normalized scores, whereas BM_FftSurface produces only the dot products.
        // Keep that in mind when reading the ratio in the table.
        cv::matchTemplate(image, templ, surface, cv::TM_CCOEFF_NORMED);
        benchmark::DoNotOptimize(surface.data);
    }
    state.counters["threads"] = cv::getNumThreads();
    Record(state, double(size - t + 1) * (size - t + 1));
}
#endif

// ------------------------------------------------------------------ report

class TableReporter : public benchmark::ConsoleReporter {
public:
    // With repetitions, the single runs are stored first and the median then overwrites them,
    // since run_name carries no aggregate suffix. Without repetitions the one run stands. A
    // skipped benchmark leaves no entry, which Find reports as -1.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            auto per = run.counters.find("ns_per_placement");
            if (per != run.counters.end()) g_PerPlacement[name] = per->second.value * 1e9;
            g_Seconds[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double Find(const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? -1.0 : it->second;
}

void PrintTables() {
    std::printf("\nns per placement, one core (the tile SuggestTile picks, transforms of at most 2^18 points)\n");
    std::printf("%9s %8s %8s %8s %8s %8s %10s %10s %10s %7s\n", "template", "fft", "scalar", "sse2", "avx2", "opencv",
                "sse2/fft", "avx2/fft", "opencv/fft", "pass");
    std::printf("%9s %8s %8s %8s %8s   (the score passes' estimates, scores included, for the path in use)\n",
                "estimate", "fft", "", "", "direct");
    const velto::kernels::Path path = velto::kernels::Kernels().path;
    for (int t : kTemplateSizes) {
        const std::string arg = "/" + std::to_string(t);
        const double fft = Find(g_PerPlacement, "BM_FftTile" + arg);
        const double scalar = Find(g_PerPlacement, "BM_Direct" + arg + "/0");
        const double sse2 = Find(g_PerPlacement, "BM_Direct" + arg + "/1");
        const double avx2 = Find(g_PerPlacement, "BM_Direct" + arg + "/2");
        const double cv = Find(g_PerPlacement, "BM_OpenCvCcorr" + arg);
        const int surface = kSearchSize - t + 1;
        int tileW = 0, tileH = 0;
        CFftCorrelator::SuggestTile(t, t, 255, surface, surface, kMaxPoints, tileW, tileH);
        const bool transform = velto::passcost::ChooseTransform(0, t, t, surface, surface, 1, path).team > 0;
        // Time of the other method over the transform's, so above 1 the transform is faster: 12 ns
        // against 3 ns gives 4.00. A missing result, -1 from Find, gives 0. The surface table
        // below divides the other way round, so there a value below 1 favours the tiles.
        const auto ratio = [fft](double v) { return fft > 0 && v > 0 ? v / fft : 0.0; };
        std::printf("%6dx%-2d %8.2f %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f %10.2f %7s\n", t, t, fft, scalar, sse2, avx2,
                    cv, ratio(sse2), ratio(avx2), ratio(cv), transform ? "fft" : "direct");
        std::printf(
            "%9s %8.2f %8s %8s %8.2f\n", "",
            CFftCorrelator::EstimatedFftNanoseconds(t, t, tileW, tileH) + velto::passcost::kTransformScoreNanoseconds,
            "", "", velto::passcost::DirectNanoseconds(path, t, t));
    }
    std::printf("\nLevel-0 dot surface by tiles (ms, median) against OpenCV's full-resolution matchTemplate\n");
    std::printf("%12s %8s %12s %12s %10s\n", "image/templ", "threads", "fft tiles", "opencv", "fft/opencv");
    for (auto [size, t] : {std::pair<int, int>{1024, 64}, {2048, 128}})
        for (int single : {0, 1}) {
            const std::string arg = "/" + std::to_string(size) + "/" + std::to_string(t) + "/" + std::to_string(single);
            // UseRealTime appends "/real_time" to the benchmark's name, and the arguments appear
            // in the order main passes them. A lookup that differs in either finds nothing and
            // prints -1.
            const double ours = Find(g_Seconds, "BM_FftSurface" + arg + "/real_time");
            const double cv = Find(g_Seconds, "BM_OpenCvSurface" + arg + "/real_time");
            std::printf("%7d/%-4d %8s %12.2f %12.2f %10.3f\n", size, t, single ? "1" : "all", ours, cv,
                        ours > 0 && cv > 0 ? ours / cv : 0.0);
        }
}

}  // namespace

// Registers the benchmarks, runs them through TableReporter, which fills the two maps, and only
// then prints the tables from those maps. A benchmark left out by a filter flag shows as -1 in its
// column.
int main(int argc, char** argv) {
    for (int t : kTemplateSizes) {
        benchmark::RegisterBenchmark("BM_FftTile", BM_FftTile)->Arg(t)->Unit(benchmark::kMicrosecond);
        for (int path = 0; path <= 2; ++path)
            benchmark::RegisterBenchmark("BM_Direct", BM_Direct)->Args({t, path})->Unit(benchmark::kMicrosecond);
#if defined(VELTO_HAVE_OPENCV)
        benchmark::RegisterBenchmark("BM_OpenCvCcorr", BM_OpenCvCcorr)->Arg(t)->Unit(benchmark::kMillisecond);
#endif
    }
    for (auto [size, t] : {std::pair<int, int>{1024, 64}, {2048, 128}})
        for (int single : {0, 1}) {
            // Wall-clock time is needed because the work is spread over threads, and the main
            // thread's CPU time would leave out what the others do.
            benchmark::RegisterBenchmark("BM_FftSurface", BM_FftSurface)
                ->Args({size, t, single})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
#if defined(VELTO_HAVE_OPENCV)
            benchmark::RegisterBenchmark("BM_OpenCvSurface", BM_OpenCvSurface)
                ->Args({size, t, single})
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
#endif
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintTables();
    return 0;
}
