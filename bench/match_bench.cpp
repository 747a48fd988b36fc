// The template matcher: DoTemplateMatch on textured images at levels 0 ... 3,
// both score methods, beside OpenCV's matchTemplate (full resolution and a
// two-level pyrDown pyramid with a local refinement) when OpenCV is present.
// The matcher runs on the threads the environment allows (OMP_NUM_THREADS,
// taskset); OpenCV on its own pool, and on one thread when OMP_NUM_THREADS=1,
// so that one run compares like with like.
//
// Before timing, the program prints the sub-pixel accuracy of the matcher on
// a sweep of known shifts, and every benchmark checks its position once. At
// the end it prints the ratio of the matcher's time to each OpenCV time and,
// for the level-0 passes, the multiply-adds per second reached by the direct
// kernels and by the transform path.
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomath.h>

#include "kernels/ccu8.h"
#include "kernels/correlate.h"
#include "kernels/dispatch.h"
#include "matchimpl.h"
#include "parallel.h"

#include "match_problem.h"
#include "match_test_support.h"

#include <benchmark/benchmark.h>

#if defined(VELTO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using velto_test::Image;

namespace {

using velto_bench::GetProblem;
using velto_bench::Problem;

const char* MethodName(int method) { return method == 3 ? "NCC" : "ZNCC"; }

// ------------------------------------------------------------------ ours

// rebuild: the search image is set again before every search (a new frame);
// fresh: a new matcher for every search, as a caller with a new frame and
// template each time has.
void BM_DoTemplateMatch(benchmark::State& state, int size, int templateSize, int level, int method, bool rebuild,
                        bool fresh = false) {
    Problem& p = GetProblem(size, templateSize);
    CVeltoMatch matcher;
    CRect small(0, 0, templateSize, templateSize), big(0, 0, size, size);
    matcher.SetSmallImage(p.templ.View(), small);
    matcher.SetBigImage(p.image.View(), big);
    stVeltoMatchParam param(level, 0.5, 1, method);
    stVeltoMatchResult result;
    if (matcher.DoTemplateMatch(result, param) != 1 || std::fabs(result.dX - p.x) > 0.5 ||
        std::fabs(result.dY - p.y) > 0.5) {
        state.SkipWithError("the matcher does not find the template");
        return;
    }
    for (auto _ : state) {
        if (fresh) {
            CVeltoMatch own;
            own.SetSmallImage(p.templ.View(), small);
            own.SetBigImage(p.image.View(), big);
            benchmark::DoNotOptimize(own.DoTemplateMatch(result, param));
            continue;
        }
        if (rebuild) matcher.SetBigImage(p.image.View(), big);
        benchmark::DoNotOptimize(matcher.DoTemplateMatch(result, param));
    }
    state.counters["dX"] = result.dX;
    state.counters["dY"] = result.dY;
    state.counters["score"] = result.dScore;
}

// One level-0 score pass of the engine with its dot products forced to the
// direct kernels (mode 1) or to the transform (mode 2): the two sides of the
// crossover the engine estimates.
void BM_Pass(benchmark::State& state, int size, int templateSize, int mode) {
    Problem& p = GetProblem(size, templateSize);
    CByteBuff templ, image;
    CRect small(0, 0, templateSize, templateSize), big(0, 0, size, size);
    CVeltoBuffer templView = p.templ.View(), imageView = p.image.View();
    if (!templ.Create(templateSize, templateSize) || !templ.CopyFrom(templView, small) || !image.Create(size, size) ||
        !image.CopyFrom(imageView, big)) {
        state.SkipWithError("no memory");
        return;
    }
    CMatchImpl engine;
    engine.SetTransformForTest(mode);
    stVeltoMatchResult result;
    if (!engine.SearchZncc8(templ, image, result, -2.0, 1) || std::fabs(result.dX - p.x) > 0.5 ||
        engine.GetLastPassTransform() != (mode == 2)) {
        state.SkipWithError("the pass does not find the template on the asked path");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(engine.SearchZncc8(templ, image, result, -2.0, 1));
    const double placements = double(size - templateSize + 1) * (size - templateSize + 1);
    state.counters["GMACs"] = benchmark::Counter(placements * templateSize * templateSize / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = engine.GetLastPassThreads();
}

// A coarse pass as level 1 runs it: the image and template reduced by 2,
// ZNCC over 16-bit block means, on the path the estimates choose (mode 0),
// the direct kernels (mode 1) or the transform (mode 2); counter ns per
// placement on the team, and the team and path of the pass.
void BM_CoarsePass(benchmark::State& state, int size, int templateSize, int mode) {
    Problem& p = GetProblem(size, templateSize);
    CRect small(0, 0, templateSize, templateSize), big(0, 0, size, size);
    CUShortBuff templ, image;
    if (!templ.Reduce(p.templ.View(), small, 2) || !image.Reduce(p.image.View(), big, 2)) {
        state.SkipWithError("no memory");
        return;
    }
    CMatchImpl engine;
    engine.SetTransformForTest(mode);
    stVeltoMatchResult result;
    if (!engine.SearchZncc16(templ, image, result, -2.0, 1) ||
        (mode != 0 && engine.GetLastPassTransform() != (mode == 2))) {
        state.SkipWithError("the pass does not run on the asked path");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(engine.SearchZncc16(templ, image, result, -2.0, 1));
    const double placements =
        double(image.GetWidth() - templ.GetWidth() + 1) * (image.GetHeight() - templ.GetHeight() + 1);
    state.counters["ns/placement"] =
        benchmark::Counter(placements, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["threads"] = engine.GetLastPassThreads();
    state.counters["transform"] = engine.GetLastPassTransform();
}

// Level 0 with a 64 x 64 template on large images, a warm matcher: the time
// per image pixel should not grow with the image. Run each size in a program
// of its own (--benchmark_filter=Large/4096) to read its peak memory, which
// the program prints as bytes per image pixel.
void BM_Large(benchmark::State& state, int size) {
    Problem& p = GetProblem(size, 64);
    CVeltoMatch matcher;
    CRect small(0, 0, 64, 64), big(0, 0, size, size);
    matcher.SetSmallImage(p.templ.View(), small);
    matcher.SetBigImage(p.image.View(), big);
    stVeltoMatchParam param(0, 0.5, 1, 5);
    stVeltoMatchResult result;
    for (auto _ : state) benchmark::DoNotOptimize(matcher.DoTemplateMatch(result, param));
    if (std::fabs(result.dX - p.x) > 0.5 || std::fabs(result.dY - p.y) > 0.5)
        state.SkipWithError("the matcher does not find the template");
    state.counters["ns_per_pixel"] = benchmark::Counter(
        double(size) * size * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One score pass (ZNCC, 8-bit, 1024 x 1024, 16 x 16 template: the size of a
// coarse pass) timed alone, right after an OMP_CCU8_AUA call over 16 MiB
// and right after the one-thread kernel over the same bytes, the two in turn
// in every iteration so that a change in the machine's load meets both: the
// two runtimes in one process must not slow the pass down. The OMP_ call is
// made as OMP_CCU8_AUA makes it (sse2::Dot8uParallel), its team's rest
// cleared first, so that every call runs its OpenMP team where the thread
// limit allows ("team": the average team), whose threads would spin when
// the pass starts; "releases": teams the pass ended (sse2::EndTeamSpin) per
// iteration. The iteration time is the pass after the OMP_ call; the medians
// of both go to PassAfterMedians.
struct PassAfterFigures {
    double afterOne = 0.0, afterOmp = 0.0;  // median seconds
};
PassAfterFigures& PassAfterMedians() {
    static PassAfterFigures figures;
    return figures;
}

void BM_PassAfterKernel(benchmark::State& state) {
    Problem& p = GetProblem(1024, 16);
    CByteBuff templ, image;
    CRect small(0, 0, 16, 16), big(0, 0, 1024, 1024);
    CVeltoBuffer templView = p.templ.View(), imageView = p.image.View();
    if (!templ.Create(16, 16) || !templ.CopyFrom(templView, small) || !image.Create(1024, 1024) ||
        !image.CopyFrom(imageView, big)) {
        state.SkipWithError("no memory");
        return;
    }
    const std::vector<unsigned char> a(16 << 20, 3), b(16 << 20, 5);
    CMatchImpl engine;
    stVeltoMatchResult result;
    const long releases = velto::kernels::sse2::TeamReleases();
    double teams = 0.0;
    std::vector<double> afterOne, afterOmp;
    auto timedPass = [&] {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(engine.SearchZncc8(templ, image, result, -2.0, 1));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        // No team of the last iteration may still spin in the first half,
        // whether the pass released it or not.
        velto::kernels::sse2::EndTeamSpin();
        benchmark::DoNotOptimize(CVeltoMath::Get_CCU8_AUA(a.data(), b.data(), int(a.size())));
        afterOne.push_back(timedPass());
        int team = 1;
        velto::kernels::sse2::JudgeTeam(0.0, 1.0);
        benchmark::DoNotOptimize(velto::kernels::sse2::Dot8uParallel(a.data(), b.data(), int(a.size()), &team));
        teams += team;
        afterOmp.push_back(timedPass());
        state.SetIterationTime(afterOmp.back());
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    PassAfterMedians() = {median(afterOne), median(afterOmp)};
    state.counters["after_one_ms"] = PassAfterMedians().afterOne * 1e3;
    state.counters["threads"] = engine.GetLastPassThreads();
    state.counters["team"] = benchmark::Counter(teams, benchmark::Counter::kAvgIterations);
    state.counters["releases"] =
        benchmark::Counter(double(velto::kernels::sse2::TeamReleases() - releases), benchmark::Counter::kAvgIterations);
}

#if defined(VELTO_HAVE_OPENCV)
// ---------------------------------------------------------------- OpenCV

cv::Mat AsMat(Image& image) { return cv::Mat(image.height, image.width, CV_8UC1, image.pixels.data(), image.stride); }

int CvMethod(int method) { return method == 3 ? cv::TM_CCORR_NORMED : cv::TM_CCOEFF_NORMED; }

cv::Point FullSearch(const cv::Mat& image, const cv::Mat& templ, int method, double* score) {
    cv::Mat surface;
    cv::matchTemplate(image, templ, surface, CvMethod(method));
    double best;
    cv::Point at;
    cv::minMaxLoc(surface, nullptr, &best, nullptr, &at);
    if (score) *score = best;
    return at;
}

// Two pyrDown steps (factor 4), a full search there, then a search at full
// resolution over the template's extent plus 5 pixels on every side of the
// mapped coarse point: the same depth and margin as the matcher's level 2.
cv::Point PyramidSearch(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& templ4, int method) {
    cv::Mat half, quarter;
    cv::pyrDown(image, half);
    cv::pyrDown(half, quarter);
    const cv::Point coarse = FullSearch(quarter, templ4, method, nullptr);
    const int margin = 5;
    const cv::Rect region =
        cv::Rect(coarse.x * 4 - margin, coarse.y * 4 - margin, templ.cols + 2 * margin, templ.rows + 2 * margin) &
        cv::Rect(0, 0, image.cols, image.rows);
    const cv::Point fine = FullSearch(image(region), templ, method, nullptr);
    return cv::Point(region.x + fine.x, region.y + fine.y);
}

// Runs OpenCV on its default thread pool, or on one thread, for the life of
// the object.
class CvThreads {
public:
    explicit CvThreads(bool single) : m_Saved(cv::getNumThreads()) {
        if (single) cv::setNumThreads(1);
    }
    ~CvThreads() { cv::setNumThreads(m_Saved); }

private:
    int m_Saved;
};

void BM_OpenCvFull(benchmark::State& state, int size, int templateSize, int method, bool single) {
    CvThreads threads(single);
    Problem& p = GetProblem(size, templateSize);
    const cv::Mat image = AsMat(p.image), templ = AsMat(p.templ);
    double score = 0;
    cv::Point at = FullSearch(image, templ, method, &score);
    if (at.x != p.x || at.y != p.y) {
        state.SkipWithError("OpenCV does not find the template");
        return;
    }
    for (auto _ : state) {
        at = FullSearch(image, templ, method, &score);
        benchmark::DoNotOptimize(at);
    }
    state.counters["dX"] = at.x;
    state.counters["dY"] = at.y;
    state.counters["score"] = score;
}

void BM_OpenCvPyramid(benchmark::State& state, int size, int templateSize, int method, bool single) {
    CvThreads threads(single);
    Problem& p = GetProblem(size, templateSize);
    const cv::Mat image = AsMat(p.image), templ = AsMat(p.templ);
    cv::Mat half, templ4;
    cv::pyrDown(templ, half);
    cv::pyrDown(half, templ4);  // the template pyramid is made once, like the matcher's copy
    cv::Point at = PyramidSearch(image, templ, templ4, method);
    if (at.x != p.x || at.y != p.y) {
        state.SkipWithError("the OpenCV pyramid does not find the template");
        return;
    }
    for (auto _ : state) {
        at = PyramidSearch(image, templ, templ4, method);
        benchmark::DoNotOptimize(at);
    }
    state.counters["dX"] = at.x;
    state.counters["dY"] = at.y;
}
#endif

// ------------------------------------------------------------------ report

// Records the real time and the position of every benchmark (the median
// when repeated) so that ratios and positions can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double time, x, y, gmacs, threads;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto x = run.counters.find("dX"), y = run.counters.find("dY");
            auto g = run.counters.find("GMACs"), t = run.counters.find("threads");
            figures[run.run_name.str()] = {run.GetAdjustedRealTime(), x != run.counters.end() ? x->second.value : -1,
                                           y != run.counters.end() ? y->second.value : -1,
                                           g != run.counters.end() ? g->second.value : 0,
                                           t != run.counters.end() ? t->second.value : 0};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Figure> figures;
};

// Mean and largest position error of the sub-pixel result over shifts of
// 0 ... 1 px in steps of 0.05 px (both axes at once), the template planted
// with the bilinear fill.
void SubPixelSweep() {
    Image image = velto_test::TexturedImage(256, 256, 99);
    const int templateSize = 64;
    std::printf("Sub-pixel accuracy, 256 x 256 textured image, 64 x 64 template, shifts 0 ... 1 px step 0.05\n");
    std::printf("%-6s %-6s %12s %12s\n", "method", "level", "mean error", "max error");
    for (int method : {3, 5})
        for (int level : {0, 2}) {
            double sum = 0, largest = 0;
            int count = 0;
            for (int step = 0; step <= 20; ++step) {
                const double shift = 0.05 * step;
                const double x0 = 90 + shift, y0 = 70 + shift;
                Image templ = velto_test::BilinearCut(image, x0, y0, templateSize, templateSize);
                CVeltoMatch matcher;
                CRect small(0, 0, templateSize, templateSize), big(0, 0, 256, 256);
                matcher.SetSmallImage(templ.View(), small);
                matcher.SetBigImage(image.View(), big);
                stVeltoMatchParam param(level, 0.0, 1, method);
                stVeltoMatchResult result;
                matcher.DoTemplateMatch(result, param);
                for (double error : {std::fabs(result.dX - x0), std::fabs(result.dY - y0)}) {
                    sum += error;
                    largest = std::max(largest, error);
                    ++count;
                }
            }
            std::printf("%-6s %-6d %12.4f %12.4f\n", MethodName(method), level, sum / count, largest);
        }
    std::printf("\n");
}

// The reduction of a size x size image by factor: the whole buffer as the
// matcher builds it (CUShortBuff::Reduce, its team by the pixels read), or
// one row kernel over every output row on this thread: `body` is "two-step"
// (the dispatched AddBytes into column sums, then BlockMeans, as before the
// one-step kernels) or a BlockMeansRows body ("scalar", "avx2", "avx512").
// Counter: input bytes per second.
void BM_Reduce(benchmark::State& state, int size, int factor, std::string body) {
    Problem& p = GetProblem(size, 64);
    const CVeltoBuffer view = p.image.View();
    const int n = size / factor;
    int log2Factor = 0;
    while ((1 << log2Factor) < factor) ++log2Factor;
    const velto::kernels::KernelTable& k = velto::kernels::Kernels();
    velto::kernels::BlockMeansRowsFn rows = body == "scalar"   ? velto::kernels::scalar::BlockMeansRows
                                            : body == "avx2"   ? velto::kernels::avx2::BlockMeansRows
                                            : body == "avx512" ? velto::kernels::avx512::BlockMeansRows
                                                               : nullptr;
    if ((body == "avx2" && !velto::kernels::PathAvailable(velto::kernels::Path::kAvx2)) ||
        (body == "avx512" && !velto::kernels::Avx512Available())) {
        state.SkipWithError("the body cannot run here");
        return;
    }
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n) * n), sums(static_cast<std::size_t>(size));
    CUShortBuff reduced;
    CRect rect(0, 0, size, size);
    for (auto _ : state) {
        if (body == "buffer") {
            benchmark::DoNotOptimize(reduced.Reduce(view, rect, factor));
            continue;
        }
        for (int y = 0; y < n; ++y) {
            const unsigned char* src = view.GetDataAddress(0, y * factor);
            std::uint16_t* o = out.data() + static_cast<std::size_t>(y) * n;
            if (rows != nullptr) {
                rows(src, view.GetDataWidth(), n, log2Factor, o);
                continue;
            }
            std::fill(sums.begin(), sums.end(), std::uint16_t(0));
            for (int j = 0; j < factor; ++j)
                k.addBytes(src + static_cast<std::ptrdiff_t>(j) * view.GetDataWidth(), n * factor, sums.data());
            k.blockMeans(sums.data(), n, log2Factor, o);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes/s"] =
        benchmark::Counter(double(n) * factor * n * factor, benchmark::Counter::kIsIterationInvariantRate);
}

std::string Name(const char* what, int size, int templateSize, int level, int method) {
    char name[128];
    std::snprintf(name, sizeof name, "%s/%dx%d/T%d/L%d/%s", what, size, size, templateSize, level, MethodName(method));
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    // --kernels=scalar|sse2|avx2 runs the matcher on that kernel path.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 10, "--kernels=") != 0) continue;
        const std::string name = arg.substr(10);
        const velto::kernels::Path path = name == "scalar" ? velto::kernels::Path::kScalar
                                          : name == "sse2" ? velto::kernels::Path::kSse2
                                                           : velto::kernels::Path::kAvx2;
        if (!velto::kernels::ForcePath(path)) {
            std::fprintf(stderr, "match_bench: the %s kernels cannot run here\n", name.c_str());
            return 2;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SubPixelSweep();

    // OMP_NUM_THREADS=1 asks for the one-thread comparison: OpenCV is then
    // held to one thread as well.
    const bool single = velto::parallel::Limit() == 1;
    struct Case {
        int size, templateSize;
    };
    const Case cases[] = {{512, 32}, {1024, 64}, {2048, 32}, {2048, 128}};
    const int levels[] = {0, 1, 2};
    for (int method : {5, 3}) {
        for (const Case& c : cases) {
            for (int level : levels)
                benchmark::RegisterBenchmark(Name("VeltoNewImage", c.size, c.templateSize, level, method).c_str(),
                                             BM_DoTemplateMatch, c.size, c.templateSize, level, method, true, false)
                    ->Unit(benchmark::kMillisecond);
            for (int level : levels)
                benchmark::RegisterBenchmark(Name("VeltoNewMatcher", c.size, c.templateSize, level, method).c_str(),
                                             BM_DoTemplateMatch, c.size, c.templateSize, level, method, true, true)
                    ->Unit(benchmark::kMillisecond);
            if (method == 5)
                for (int mode : {1, 2})
                    benchmark::RegisterBenchmark(
                        Name(mode == 1 ? "PassDirect" : "PassTransform", c.size, c.templateSize, 0, method).c_str(),
                        BM_Pass, c.size, c.templateSize, mode)
                        ->Unit(benchmark::kMillisecond);
        }
    }
    for (const Case& c : {Case{512, 32}, Case{1024, 32}, Case{1024, 64}, Case{1024, 96}, Case{2048, 32}, Case{2048, 64},
                          Case{2048, 128}})
        for (int mode : {0, 1, 2})
            benchmark::RegisterBenchmark(
                ("CoarsePass/" + std::to_string(c.size) + "/T" + std::to_string(c.templateSize) +
                 (mode == 0   ? "/chosen"
                  : mode == 1 ? "/direct"
                              : "/transform"))
                    .c_str(),
                BM_CoarsePass, c.size, c.templateSize, mode)
                ->Unit(benchmark::kMillisecond);
    for (int size : {2048, 4096, 8192})
        benchmark::RegisterBenchmark(("Large/" + std::to_string(size) + "/T64/L0").c_str(), BM_Large, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (int factor : {2, 4, 8, 16})
        for (const char* body : {"buffer", "two-step", "scalar", "avx2", "avx512"})
            benchmark::RegisterBenchmark(("Reduce/1024/F" + std::to_string(factor) + "/" + body).c_str(), BM_Reduce,
                                         1024, factor, std::string(body))
                ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PassAfterKernel", BM_PassAfterKernel)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
#if defined(VELTO_HAVE_OPENCV)
    // OpenCV's pool after every run of the matcher: the two thread pools
    // never spin beside each other's work.
    for (int method : {5, 3})
        for (const Case& c : cases) {
            benchmark::RegisterBenchmark(Name("OpenCvFull", c.size, c.templateSize, 0, method).c_str(), BM_OpenCvFull,
                                         c.size, c.templateSize, method, single)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(Name("OpenCvPyramid", c.size, c.templateSize, 2, method).c_str(),
                                         BM_OpenCvPyramid, c.size, c.templateSize, method, single)
                ->Unit(benchmark::kMillisecond);
        }
#endif

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMatcher on %d thread(s), %s kernels; OpenCV on %s.\n", velto::parallel::Limit(),
                velto::kernels::Kernels().name, single ? "one thread" : "its pool");
    std::printf("Matcher time / OpenCV time (the bars: level 0 vs full, level 1 and 2 vs the pyramid), positions.\n");
    for (int method : {5, 3})
        for (const Case& c : cases)
            for (int level : levels)
                for (const char* what : {"VeltoNewImage", "VeltoNewMatcher"}) {
                    auto mine = reporter.figures.find(Name(what, c.size, c.templateSize, level, method));
                    if (mine == reporter.figures.end()) continue;
                    const char* peer = level == 0 ? "OpenCvFull" : "OpenCvPyramid";
                    auto other = reporter.figures.find(Name(peer, c.size, c.templateSize, level == 0 ? 0 : 2, method));
                    if (other == reporter.figures.end()) {
                        std::printf("  %-40s %9.3f ms\n", mine->first.c_str(), mine->second.time);
                        continue;
                    }
                    std::printf(
                        "  %-40s %9.3f ms  vs %-14s %9.3f ms  ratio %6.3f   position (%.2f, %.2f) vs (%.0f, %.0f)\n",
                        mine->first.c_str(), mine->second.time, peer, other->second.time,
                        mine->second.time / other->second.time, mine->second.x, mine->second.y, other->second.x,
                        other->second.y);
                }
    {
        const PassAfterFigures& f = PassAfterMedians();
        if (f.afterOne > 0.0)
            std::printf(
                "\nPass right after OMP_CCU8_AUA %.3f ms, after Get_CCU8_AUA %.3f ms (medians, in turn): "
                "ratio %.3f\n",
                f.afterOmp * 1e3, f.afterOne * 1e3, f.afterOmp / f.afterOne);
    }
    std::printf(
        "\nLevel-0 ZNCC pass alone: direct kernels and transform, G multiply-adds per second (n per placement).\n");
    for (const Case& c : cases)
        for (const char* which : {"PassDirect", "PassTransform"}) {
            auto f = reporter.figures.find(Name(which, c.size, c.templateSize, 0, 5));
            if (f == reporter.figures.end()) continue;
            std::printf("  %-40s %9.3f ms  %8.1f GMAC/s  threads %.0f\n", f->first.c_str(), f->second.time,
                        f->second.gmacs, f->second.threads);
        }
    return 0;
}
