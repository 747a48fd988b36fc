// The matcher on a busy machine: DoTemplateMatch with a new CVeltoMatch for
// every search, at levels 0, 1 and 2, beside OpenCV's matchTemplate
// (TM_CCOEFF_NORMED at full resolution, and the two-level pyrDown pyramid
// with a local refinement that match_bench uses), each once on the quiet
// machine and once beside spinning processes that this program starts on a
// quarter of the cores it may use (at least one). The spinners stop by
// themselves after two minutes at most and are killed when their benchmark
// ends.
//
// The matcher uses every thread it may (OMP_NUM_THREADS, taskset); with
// OMP_NUM_THREADS=1 OpenCV is held to one thread as well. At the end the
// program prints, per case and level, the matcher's time over OpenCV's
// (level 0 against the full-resolution search, levels 1 and 2 against the
// pyramid) quiet and loaded, and whether each is within its bar (0.5, 1.0,
// 0.5). Without OpenCV it prints the matcher's times only.
//
//   load_bench                      all cores
//   OMP_NUM_THREADS=1 load_bench    one thread
//   taskset -c 0,1 load_bench       two cores
#include <veltobuffer/veltomatch.h>

#include "match_problem.h"
#include "match_test_support.h"
#include "parallel.h"

#include <benchmark/benchmark.h>

#if defined(VELTO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using velto_test::Image;

namespace {

using velto_bench::GetProblem;
using velto_bench::Problem;

// ------------------------------------------------------------------ the load

// The cores this process may run on.
int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The spinning load's own loop: runs for `seconds`, then the process ends.
void Spin(double seconds) {
    const double end = Now() + seconds;
    volatile unsigned long spins = 0;
    while (Now() < end)
        for (int i = 0; i < 100000; ++i) spins = spins + 1;
}

constexpr char kSpinArgument[] = "--spin-seconds=";

// Spinning processes for the life of the object: a quarter of the usable
// cores, at least one. Each stops by itself after kLongest seconds, should
// this program die before it kills them. They are this program started
// again with kSpinArgument (posix_spawn), not forked copies of it: a forked
// child shares this process's pages copy-on-write, so every first write to
// the matcher's blocks after the fork would take a page fault, which no
// other process on the machine causes.
class SpinLoad {
public:
    static constexpr double kLongest = 120.0;
    SpinLoad() {
        const int count = std::max(1, UsableCores() / 4);
        const std::string seconds = kSpinArgument + std::to_string(kLongest);
        char* const args[] = {const_cast<char*>("load_bench"), const_cast<char*>(seconds.c_str()), nullptr};
        for (int k = 0; k < count; ++k) {
            pid_t pid = 0;
            if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) == 0) m_Children.push_back(pid);
        }
    }
    ~SpinLoad() {
        for (pid_t pid : m_Children) kill(pid, SIGKILL);
        for (pid_t pid : m_Children) waitpid(pid, nullptr, 0);
    }
    int Count() const { return static_cast<int>(m_Children.size()); }
    SpinLoad(const SpinLoad&) = delete;
    SpinLoad& operator=(const SpinLoad&) = delete;

private:
    std::vector<pid_t> m_Children;
};

// ------------------------------------------------------------------ ours

void BM_NewMatcher(benchmark::State& state, int size, int templateSize, int level, bool loaded) {
    Problem& p = GetProblem(size, templateSize);
    CRect small(0, 0, templateSize, templateSize), big(0, 0, size, size);
    stVeltoMatchParam param(level, 0.5, 1, 5);
    std::unique_ptr<SpinLoad> load(loaded ? new SpinLoad : nullptr);
    stVeltoMatchResult result;
    const double waited = velto::parallel::EndWaitSeconds();
    for (auto _ : state) {
        CVeltoMatch matcher;
        matcher.SetSmallImage(p.templ.View(), small);
        matcher.SetBigImage(p.image.View(), big);
        benchmark::DoNotOptimize(matcher.DoTemplateMatch(result, param));
    }
    if (std::fabs(result.dX - p.x) > 0.5 || std::fabs(result.dY - p.y) > 0.5)
        state.SkipWithError("the matcher does not find the template");
    state.counters["spinners"] = load ? load->Count() : 0;
    // The time per search this thread waited at the end of its passes for
    // team members still running elsewhere.
    state.counters["endwait_us"] = (velto::parallel::EndWaitSeconds() - waited) * 1e6 /
                                   std::max<double>(1.0, static_cast<double>(state.iterations()));
}

#if defined(VELTO_HAVE_OPENCV)
// ---------------------------------------------------------------- OpenCV

cv::Mat AsMat(Image& image) { return cv::Mat(image.height, image.width, CV_8UC1, image.pixels.data(), image.stride); }

cv::Point FullSearch(const cv::Mat& image, const cv::Mat& templ) {
    cv::Mat surface;
    cv::matchTemplate(image, templ, surface, cv::TM_CCOEFF_NORMED);
    double best;
    cv::Point at;
    cv::minMaxLoc(surface, nullptr, &best, nullptr, &at);
    return at;
}

// Two pyrDown steps, a full search there, then a search at full resolution
// over the template's extent plus 5 pixels on every side of the mapped
// coarse point.
cv::Point PyramidSearch(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& templ4) {
    cv::Mat half, quarter;
    cv::pyrDown(image, half);
    cv::pyrDown(half, quarter);
    const cv::Point coarse = FullSearch(quarter, templ4);
    const int margin = 5;
    const cv::Rect region =
        cv::Rect(coarse.x * 4 - margin, coarse.y * 4 - margin, templ.cols + 2 * margin, templ.rows + 2 * margin) &
        cv::Rect(0, 0, image.cols, image.rows);
    const cv::Point fine = FullSearch(image(region), templ);
    return cv::Point(region.x + fine.x, region.y + fine.y);
}

void BM_OpenCv(benchmark::State& state, int size, int templateSize, bool pyramid, bool loaded) {
    Problem& p = GetProblem(size, templateSize);
    const cv::Mat image = AsMat(p.image), templ = AsMat(p.templ);
    cv::Mat half, templ4;
    cv::pyrDown(templ, half);
    cv::pyrDown(half, templ4);
    std::unique_ptr<SpinLoad> load(loaded ? new SpinLoad : nullptr);
    cv::Point at;
    for (auto _ : state) {
        at = pyramid ? PyramidSearch(image, templ, templ4) : FullSearch(image, templ);
        benchmark::DoNotOptimize(at);
    }
    if (at.x != p.x || at.y != p.y) state.SkipWithError("OpenCV does not find the template");
}
#endif

// ------------------------------------------------------------------ report

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                name.resize(name.size() - suffix.size());
            times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

std::string Name(const char* what, int size, int templateSize, int level, bool loaded) {
    char name[128];
    std::snprintf(name, sizeof name, "%s/%dx%d/T%d/L%d/%s", what, size, size, templateSize, level,
                  loaded ? "loaded" : "quiet");
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    // A spinning load process (see SpinLoad).
    if (argc == 2 && std::strncmp(argv[1], kSpinArgument, sizeof kSpinArgument - 1) == 0) {
        Spin(std::atof(argv[1] + sizeof kSpinArgument - 1));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int threads = velto::parallel::Limit();
    const bool single = threads == 1;
#if defined(VELTO_HAVE_OPENCV)
    if (single) cv::setNumThreads(1);
#endif
    struct Case {
        int size, templateSize;
    };
    const Case cases[] = {{512, 32}, {1024, 64}, {2048, 32}, {2048, 128}};
    for (bool loaded : {false, true})
        for (const Case& c : cases) {
            for (int level : {0, 1, 2})
                benchmark::RegisterBenchmark(Name("Velto", c.size, c.templateSize, level, loaded).c_str(),
                                             BM_NewMatcher, c.size, c.templateSize, level, loaded)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
#if defined(VELTO_HAVE_OPENCV)
            benchmark::RegisterBenchmark(Name("OpenCvFull", c.size, c.templateSize, 0, loaded).c_str(), BM_OpenCv,
                                         c.size, c.templateSize, false, loaded)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(Name("OpenCvPyramid", c.size, c.templateSize, 2, loaded).c_str(), BM_OpenCv,
                                         c.size, c.templateSize, true, loaded)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
#endif
        }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMatcher on %d thread(s) (%d usable cores), OpenCV on %s; load: %d spinning processes.\n", threads,
                UsableCores(), single ? "one thread" : "its pool", std::max(1, UsableCores() / 4));
    std::printf(
        "New CVeltoMatch per search, ZNCC. Ratio = matcher / OpenCV (level 0: full resolution, bar 0.5;\n"
        "level 1: pyramid, bar 1.0; level 2: pyramid, bar 0.5).\n");
    std::printf("%-22s %10s %10s %7s %4s   %10s %10s %7s %4s\n", "case", "quiet ms", "OpenCV", "ratio", "", "loaded ms",
                "OpenCV", "ratio", "");
    for (const Case& c : cases)
        for (int level : {0, 1, 2}) {
            char label[64];
            std::snprintf(label, sizeof label, "%dx%d/T%d/L%d", c.size, c.size, c.templateSize, level);
            std::printf("%-22s", label);
            for (bool loaded : {false, true}) {
                auto mine = reporter.times.find(Name("Velto", c.size, c.templateSize, level, loaded));
                auto other = reporter.times.find(Name(level == 0 ? "OpenCvFull" : "OpenCvPyramid", c.size,
                                                      c.templateSize, level == 0 ? 0 : 2, loaded));
                if (mine == reporter.times.end()) {
                    std::printf(" %10s %10s %7s %4s  ", "-", "-", "-", "");
                    continue;
                }
                if (other == reporter.times.end()) {
                    std::printf(" %10.3f %10s %7s %4s  ", mine->second, "-", "-", "");
                    continue;
                }
                const double ratio = mine->second / other->second;
                const double bar = level == 1 ? 1.0 : 0.5;
                std::printf(" %10.3f %10.3f %7.3f %4s  ", mine->second, other->second, ratio,
                            ratio <= bar ? "ok" : "OVER");
            }
            std::printf("\n");
        }
    return 0;
}
