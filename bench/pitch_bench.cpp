// The pitch check with its default settings on a 1024 x 1024 periodic pattern.
#include <veltobuffer/veltopitch.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Two sine waves of period 100.4 x 99.6 pixels, sampled at pixel centres.
std::vector<unsigned char> MakePattern(int width, int height) {
    const double twoPi = 6.283185307179586;
    // The view is built from width and height alone, so rows are laid out at the stride
    // ChangeDataWidth returns; bytes past width stay zero.
    const int rowWidth = CVeltoBuffer::ChangeDataWidth(width);
    std::vector<unsigned char> memory(static_cast<size_t>(rowWidth) * height);
    // The waves together swing at most 120 around 128, so values stay within 8 to 248 and need no
    // clamping. Pixel (0, 0) gives 128 + 1.88 + 1.89 = 131.77, stored as 132.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            memory[static_cast<size_t>(y) * rowWidth + x] = static_cast<unsigned char>(std::lround(
                128.0 + 60.0 * std::sin(twoPi * (x + 0.5) / 100.4) + 60.0 * std::sin(twoPi * (y + 0.5) / 99.6)));
    return memory;
}

void BM_CheckPitchDefault1024(benchmark::State& state) {
    const int size = 1024;
    std::vector<unsigned char> memory = MakePattern(size, size);
    const CVeltoBuffer view(memory.data(), size, size);
    const CRect rect(0, 0, size, size);

    CVeltoPitch pitch;
    // The two periods differ by 0.8, well over the 0.1 tolerance, so swapped axes fail too. A
    // failure returns before anything is timed.
    if (pitch.CheckPitch(view, rect) != 1 || std::fabs(pitch.m_PitchX - 100.4) > 0.1 ||
        std::fabs(pitch.m_PitchY - 99.6) > 0.1) {
        state.SkipWithError("the pitch check does not measure the pattern");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pitch.CheckPitch(view, rect));
    state.counters["checks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Read after the loop, so these are the values the last timed check left.
    state.counters["pitchX"] = pitch.m_PitchX;
    state.counters["pitchY"] = pitch.m_PitchY;
}
BENCHMARK(BM_CheckPitchDefault1024);

}  // namespace

BENCHMARK_MAIN();
