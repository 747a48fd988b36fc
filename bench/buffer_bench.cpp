// Image buffer throughput: the bilinear fill of a 512 x 512 view, and the
// in-place half turn and mirror of a 2048 x 2048 image, in pixels per second.
// Each benchmark checks its result once before timing. The half turn is also
// timed in its plain per-pixel form, the statement of what it computes.
#include <veltobuffer/inspectionbuffer.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
    return bytes;
}

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "buffer_bench: check failed: %s\n", what);
        std::exit(1);
    }
}

// The half turn pixel by pixel, swapping each pixel of the top half with its
// partner and the middle row's halves.
void RotatePlain(CVeltoBuffer& view) {
    const int w = view.GetWidth(), h = view.GetHeight();
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char a = view.GetPixel(x, y);
            view.SetPixel(x, y, view.GetPixel(w - 1 - x, h - 1 - y));
            view.SetPixel(w - 1 - x, h - 1 - y, a);
        }
    if (h % 2 != 0)
        for (int x = 0; x < w / 2; ++x) {
            const unsigned char a = view.GetPixel(x, h / 2);
            view.SetPixel(x, h / 2, view.GetPixel(w - 1 - x, h / 2));
            view.SetPixel(w - 1 - x, h / 2, a);
        }
}

void BM_BilinearFill512(benchmark::State& state) {
    const int srcW = 600, srcH = 600, n = 512;
    std::vector<unsigned char> srcBytes = RandomBytes(static_cast<std::size_t>(srcW) * srcH, 1);
    CVeltoBuffer source(srcBytes.data(), srcW, srcH);
    std::vector<unsigned char> dstBytes(static_cast<std::size_t>(n) * n);
    CCopyBuffer copy(dstBytes.data(), n, n);
    const double x = 10.3, y = 20.7;

    copy.FillBuffer(source, x, y);
    {
        // ix = 10, iy = 20: the formula straight from the source pixels.
        bool ok = true;
        for (int j = 0; j < n && ok; j += 37)
            for (int i = 0; i < n; i += 41) {
                const auto P = [&](int px, int py) { return static_cast<double>(source.GetPixel(px, py)); };
                const double v = (1 - (x - 10)) * (1 - (y - 20)) * P(10 + i, 20 + j) +
                                 (x - 10) * (1 - (y - 20)) * P(11 + i, 20 + j) +
                                 (1 - (x - 10)) * (y - 20) * P(10 + i, 21 + j) +
                                 (x - 10) * (y - 20) * P(11 + i, 21 + j);
                ok = ok && copy.GetPixel(i, j) == static_cast<int>(std::trunc(v));
            }
        Require(ok, "bilinear fill matches its formula");
    }
    for (auto _ : state) {
        copy.FillBuffer(source, x, y);
        benchmark::DoNotOptimize(dstBytes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n);
}
BENCHMARK(BM_BilinearFill512);

template <void (*Turn)(CVeltoBuffer&)>
void RunTurn(benchmark::State& state, bool rotate) {
    const int n = 2048;
    std::vector<unsigned char> bytes = RandomBytes(static_cast<std::size_t>(n) * n, 2);
    const std::vector<unsigned char> original = bytes;
    CVeltoBuffer view(bytes.data(), n, n);
    Turn(view);
    const int x = 5, y = 7;
    const int fromX = rotate ? n - 1 - x : x, fromY = n - 1 - y;
    Require(view.GetPixel(x, y) == original[static_cast<std::size_t>(fromY) * n + fromX], "pixel moved");
    Turn(view);
    Require(bytes == original, "twice is the identity");
    for (auto _ : state) {
        Turn(view);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n);
}

void Rotate(CVeltoBuffer& v) { v.RotateImage(); }
void Flip(CVeltoBuffer& v) { v.FlipUpDown(); }

void BM_RotateImage2048(benchmark::State& state) { RunTurn<Rotate>(state, true); }
void BM_RotatePlainPerPixel2048(benchmark::State& state) { RunTurn<RotatePlain>(state, true); }
void BM_FlipUpDown2048(benchmark::State& state) { RunTurn<Flip>(state, false); }
BENCHMARK(BM_RotateImage2048);
BENCHMARK(BM_RotatePlainPerPixel2048);
BENCHMARK(BM_FlipUpDown2048);

}  // namespace

BENCHMARK_MAIN();
