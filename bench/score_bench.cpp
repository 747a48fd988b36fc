// The window score kernels of the score passes on one core (kernels/correlate.h),
// through the dispatch table in use: WindowScores and WindowScoresScreened at
// several floors, over the rows of a textured image with a template cut
// from it (the biased dots of the byte-quad passes), each row taken in
// calls of `calls` placements as the passes' tiles take it. Templates of 12
// and 24 samples square (the coarse level of 24 and 48 px searches).
//   score_bench [benchmark flags]
// Reports nanoseconds per placement and, for the screened runs, the share
// of placements written as -infinity. Also CorrelateRows alone, on the
// small windows of full-resolution climbs (templates of 24 ... 96 px).
#include "kernels/dispatch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kernels = velto::kernels;

namespace {

constexpr int kWidth = 512, kRows = 48;

// The statistics of every output row: running column sums of th rows,
// biased dots and the template's constants.
struct Scene {
    int tw = 0;
    std::vector<std::vector<std::uint32_t>> sums, squares;
    std::vector<std::vector<std::int64_t>> dot;
    kernels::ScoreConstants zncc{}, ncc{};
};

Scene MakeScene(int tw) {
    const int th = tw, cols = kWidth + tw, rows = kRows + th;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Smooth texture: a few waves and some noise, so that scores spread.
    std::vector<int> image(static_cast<std::size_t>(cols) * rows);
    double a[6], fx[6], fy[6], ph[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = 15 + 25 * unit(rng);
        fx[i] = 0.02 + 0.3 * unit(rng);
        fy[i] = 0.02 + 0.3 * unit(rng);
        ph[i] = 6.28 * unit(rng);
    }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            double v = 128 + 12 * (unit(rng) - 0.5);
            for (int i = 0; i < 6; ++i) v += a[i] * std::sin(fx[i] * x + fy[i] * y + ph[i]) / 2;
            image[static_cast<std::size_t>(y) * cols + x] = std::clamp(static_cast<int>(v), 0, 255);
        }
    std::vector<int> templ(static_cast<std::size_t>(tw) * th);
    const int tx = kWidth / 3, ty = kRows / 2;
    for (int j = 0; j < th; ++j)
        for (int i = 0; i < tw; ++i)
            templ[j * tw + i] = std::clamp(image[(ty + j) * cols + tx + i] + static_cast<int>(rng() % 9) - 4, 0, 255);
    Scene scene;
    scene.tw = tw;
    for (int y = 0; y < kRows; ++y) {
        std::vector<std::uint32_t> s(cols, 0), q(cols, 0);
        for (int x = 0; x < cols; ++x)
            for (int j = 0; j < th; ++j) {
                const std::uint32_t v = static_cast<std::uint32_t>(image[(y + j) * cols + x]);
                s[x] += v;
                q[x] += v * v;
            }
        std::vector<std::int64_t> d(kWidth, 0);
        for (int x = 0; x < kWidth; ++x)
            for (int j = 0; j < th; ++j)
                for (int i = 0; i < tw; ++i)
                    d[x] += std::int64_t(templ[j * tw + i] - kernels::kDotBias) * image[(y + j) * cols + x + i];
        scene.sums.push_back(s);
        scene.squares.push_back(q);
        scene.dot.push_back(d);
    }
    double tsum = 0, tsq = 0;
    for (int v : templ) {
        tsum += v;
        tsq += double(v) * v;
    }
    const double epsilon = 1.1920928955078125e-07, count = double(tw) * th;
    scene.zncc.epsilon = scene.ncc.epsilon = epsilon;
    scene.zncc.invN = 1.0 / (count + 2.220446049250313e-16);
    scene.zncc.templateSum = tsum;
    scene.zncc.kT = kernels::scalar::InvSqrt(std::fabs(tsq - tsum * tsum * scene.zncc.invN) + epsilon);
    scene.ncc.kT = kernels::scalar::InvSqrt(tsq + epsilon);
    return scene;
}

const Scene& SceneFor(int tw) {
    static const Scene s12 = MakeScene(12), s24 = MakeScene(24);
    return tw == 12 ? s12 : s24;
}

// Arguments: template width, placements per call, floor in hundredths (-1:
// WindowScores itself), 1 for ZNCC.
void BM_WindowScores(benchmark::State& state) {
    const Scene& scene = SceneFor(static_cast<int>(state.range(0)));
    const int calls = static_cast<int>(state.range(1));
    const bool screened = state.range(2) >= 0, zncc = state.range(3) != 0;
    const double floor = static_cast<double>(state.range(2)) / 100;
    const kernels::KernelTable& table = kernels::Kernels();
    if (table.windowScores == nullptr || table.windowScoresScreened == nullptr) {
        state.SkipWithError("no 32-bit window scores on this path");
        return;
    }
    const kernels::ScoreConstants& k = zncc ? scene.zncc : scene.ncc;
    std::vector<float> out(kWidth);
    long dropped = 0;
    for (auto _ : state) {
        dropped = 0;
        for (int y = 0; y < kRows; ++y) {
            for (int x0 = 0; x0 < kWidth; x0 += calls) {
                const int n = std::min(calls, kWidth - x0);
                const std::int64_t* dot = scene.dot[y].data() + x0;
                const std::uint32_t* sums = scene.sums[y].data() + x0;
                const std::uint32_t* squares = scene.squares[y].data() + x0;
                if (screened)
                    table.windowScoresScreened(zncc, kernels::kDotBias, dot, sums, squares, scene.tw, n, k, floor,
                                               out.data() + x0);
                else
                    table.windowScores(zncc, kernels::kDotBias, dot, sums, squares, scene.tw, n, k, out.data() + x0);
            }
            dropped += std::count(out.begin(), out.end(), -HUGE_VALF);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["ns/placement"] = benchmark::Counter(
        double(kRows) * kWidth, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["dropped"] = double(dropped) / (double(kRows) * kWidth);
}

// CorrelateRows (the byte rows the climbs score their small windows with)
// through the dispatch table in use: a template of tw x tw samples against
// a window of side x side placements in a textured image, the call as a
// climb makes it. Arguments: template width, window side.
void BM_CorrelateRows(benchmark::State& state) {
    const int tw = static_cast<int>(state.range(0)), side = static_cast<int>(state.range(1));
    const kernels::KernelTable& table = kernels::Kernels();
    if (table.correlateRows == nullptr) {
        state.SkipWithError("no byte-row correlation on this path");
        return;
    }
    const int width = side + tw - 1, stride = width + 37, rowBytes = kernels::TemplateRowBytes(tw);
    std::mt19937 rng(29);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(stride) * width);
    for (std::uint8_t& v : image) v = static_cast<std::uint8_t>(rng() & 0xFF);
    std::vector<std::int8_t> templ(static_cast<std::size_t>(rowBytes) * tw, 0);
    for (int j = 0; j < tw; ++j)
        for (int i = 0; i < tw; ++i)
            templ[static_cast<std::size_t>(j) * rowBytes + i] =
                static_cast<std::int8_t>(int(rng() & 0xFF) - kernels::kDotBias);
    std::vector<std::int64_t> out(static_cast<std::size_t>(side) * side);
    for (auto _ : state) {
        table.correlateRows(templ.data(), tw, tw, image.data() + 3, stride, side, side, out.data(), side);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns/placement"] = benchmark::Counter(
        double(side) * side, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CorrelateRows)->ArgNames({"tw", "side"})->ArgsProduct({{24, 32, 48, 64, 96}, {5, 8}});

BENCHMARK(BM_WindowScores)
    ->ArgNames({"tw", "calls", "floor", "zncc"})
    ->ArgsProduct({{12, 24}, {64, 512}, {-1, 35, 60, 85}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
