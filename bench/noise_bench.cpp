// Noise scans and the focus value on a 2048 x 2048 image, in pixels per second.
#include <veltobuffer/noiselevel.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSize = 2048;
constexpr double kShift = 2.5;

// A textured image with some noise, the same on every run.
struct Image {
    Image() : memory(static_cast<size_t>(kSize) * kSize) {
        unsigned state = 12345u;
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, so the generator never overflows. Its top
                // four bits, state >> 28, add 0 to 15 to a checkerboard of 16-pixel squares at 60
                // and 140; the largest sum, 155, fits a byte.
                state = state * 1664525u + 1013904223u;
                const int texture = ((x / 16 + y / 16) % 2) * 80 + 60;
                memory[static_cast<size_t>(y) * kSize + x] = static_cast<unsigned char>(texture + (state >> 28));
            }
        view.SetBuffer(memory.data(), kSize, kSize);
    }
    std::vector<unsigned char> memory;
    CVeltoBuffer view;
};

// Built on the first call and then shared by the benchmarks here. Each fetches it before its timed
// loop, so generating the pixels is not timed.
Image& TheImage() {
    static Image image;
    return image;
}

// Ends the whole process with status 1, so no benchmark after a failed check runs.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "noise_bench: check failed: %s\n", what);
        std::exit(1);
    }
}

void BM_FindXNoiseLevel(benchmark::State& state) {
    const int edge = static_cast<int>(state.range(0));
    CVeltoBuffer& image = TheImage().view;
    CNoiseLevel noise;
    // An untimed scan on a fresh object comes first, to check the count: (2048 - 2 - 5) * 2048 =
    // 4179968, seven positions fewer than the width in each row.
    noise.FindXNoiseLevel(image, kShift, edge);
    Check(noise.m_TotalCount == (kSize - 2 - 5) * kSize, "rows: every position counted once");
    for (auto _ : state) {
        // The reset is timed with the scan. It keeps m_TotalCount at one scan's worth, which is
        // multiplied by the iterations after the loop.
        noise.ResetCount();
        noise.FindXNoiseLevel(image, kShift, edge);
        benchmark::DoNotOptimize(noise.m_NoiseCount);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(noise.m_TotalCount));
    state.SetLabel(edge ? "edge mode" : "plain");
}

void BM_FindYNoiseLevel(benchmark::State& state) {
    const int edge = static_cast<int>(state.range(0));
    CVeltoBuffer& image = TheImage().view;
    CNoiseLevel noise;
    noise.FindYNoiseLevel(image, kShift, edge);
    // Here the seven positions drop out of each column; the image is square, so the total equals
    // that of the row scan.
    Check(noise.m_TotalCount == kSize * (kSize - 2 - 5), "columns: every position counted once");
    for (auto _ : state) {
        noise.ResetCount();
        noise.FindYNoiseLevel(image, kShift, edge);
        benchmark::DoNotOptimize(noise.m_NoiseCount);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(noise.m_TotalCount));
    state.SetLabel(edge ? "edge mode" : "plain");
}

void BM_CalFocusValue(benchmark::State& state) {
    CVeltoBuffer& image = TheImage().view;
    Check(CNoiseLevel::CalFocusValue(image) > 0, "a textured image has a focus value");
    for (auto _ : state) benchmark::DoNotOptimize(CNoiseLevel::CalFocusValue(image));
    // Counts the full 2048 * 2048 = 4194304 pixels per call, slightly more than the scans' totals.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSize) * kSize);
}

}  // namespace

// The two arguments arrive as state.range(0) and select the edge setting, so each scan is timed
// once per mode.
BENCHMARK(BM_FindXNoiseLevel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindYNoiseLevel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalFocusValue)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
