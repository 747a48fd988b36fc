// Loading and saving whole BMP files against the raw byte transfer that bounds
// them: CImageBuffer::ReadFromFile and CBmpLoader::Load of a 4096 x 4096
// file against one fread of the same file's bytes, and CFrameSave::SaveFrame
// of a 2048 x 2048 frame
// against one fwrite of the same bytes. Both sides use memory allocated
// before timing and a file in the page cache. The program prints the ratios.
#include <veltobuffer/framesave.h>
#include <veltobuffer/imagefile.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The folder is created on the first call and then shared by the file being loaded, the saver's
// output and raw.bmp, so those names must stay distinct.
velto_test::TempFolder& Folder() {
    static velto_test::TempFolder folder;
    return folder;
}

// Each row takes ChangeDataWidth(width) bytes. The i * 31 term alone repeats every 256 bytes,
// which would make all rows of a 4096-byte stride identical and hide a wrong row order from the
// check in LoadFile. The i / 4099 term separates them: at x = 3, row 0 holds 93 and row 1 (i =
// 4099) holds 94.
std::vector<unsigned char> Pattern(int width, int height) {
    std::vector<unsigned char> memory(static_cast<std::size_t>(CVeltoBuffer::ChangeDataWidth(width)) * height);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<unsigned char>(i * 31 + i / 4099);
    return memory;
}

// The 4096 x 4096 file, made once and checked once before any timing.
const std::string& LoadFile() {
    // The lambda runs on the first call only. Benchmarks call LoadFile ahead of their loops, so
    // building and checking the file is never timed.
    static const std::string name = [] {
        const int size = 4096;
        const std::vector<unsigned char> frame = Pattern(size, size);
        CFrameSave saver(CString(Folder().Path().string()), 0, size, size);
        // The result is not looked at here; a failed save shows up when 0000.bmp, the name
        // expected for index 0, is read back below.
        saver.SaveFrame(const_cast<unsigned char*>(frame.data()), 0);
        const std::string file = Folder().File("0000.bmp");
        CImageBuffer check;
        if (check.ReadFromFile(CString(file)) != 1 || check.GetWidth() != size || check.GetHeight() != size) {
            std::fprintf(stderr, "the benchmark file did not load\n");
            std::exit(1);
        }
        for (int y = 0; y < size; ++y) {
            const unsigned char* row = check.GetDataAddress(0, y);
            // Rows come back in reverse order: loaded row 0 must equal frame row 4095, at offset
            // 4095 * 4096 = 16773120. Using size as the stride requires ChangeDataWidth(4096) to
            // be 4096.
            const unsigned char* stored = frame.data() + static_cast<std::size_t>(size - 1 - y) * size;
            for (int x = 0; x < size; ++x) {
                if (row[x] != stored[x]) {
                    std::fprintf(stderr, "the benchmark file loaded wrong at %d, %d\n", x, y);
                    std::exit(1);
                }
            }
        }
        return file;
    }();
    return name;
}

void BM_ReadFromFile_4096(benchmark::State& state) {
    const CString name(LoadFile());
    CImageBuffer image;
    image.SetSize(4096, 4096);  // memory held before timing, as on the fread side
    for (auto _ : state) {
        benchmark::DoNotOptimize(image.ReadFromFile(name));
        benchmark::ClobberMemory();
    }
    // Counts 1078 bytes ahead of the pixels plus 16777216 pixel bytes, 16778294 per pass, the same
    // total as the fread benchmark, so the throughputs compare directly.
    state.SetBytesProcessed(state.iterations() * (1078LL + 4096LL * 4096));
}
BENCHMARK(BM_ReadFromFile_4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BmpLoaderLoad_4096(benchmark::State& state) {
    const std::string& name = LoadFile();
    CImageBuffer image;
    image.SetSize(4096, 4096);  // memory held before timing, as on the fread side
    // One untimed load proves that the loader accepts the file, because the status is not examined
    // inside the loop.
    if (CBmpLoader::Load(name.c_str(), image, nullptr) != CBmpLoader::statusOk || image.GetWidth() != 4096) {
        state.SkipWithError("the checked loader refused the file");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(CBmpLoader::Load(name.c_str(), image, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (1078LL + 4096LL * 4096));
}
BENCHMARK(BM_BmpLoaderLoad_4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreadWholeFile_4096(benchmark::State& state) {
    const std::string& name = LoadFile();
    // The vector zero-fills its bytes, so its pages are already touched when timing starts.
    std::vector<unsigned char> bytes(1078 + 4096 * 4096);
    for (auto _ : state) {
        std::FILE* file = std::fopen(name.c_str(), "rb");
        if (file == nullptr) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("cannot open the file");
            break;
        }
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(bytes.size()));
}
BENCHMARK(BM_FreadWholeFile_4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveFrame_2048(benchmark::State& state) {
    const std::vector<unsigned char> frame = Pattern(2048, 2048);
    CFrameSave saver(CString(Folder().Path().string()), 0, 2048, 2048);
    for (auto _ : state) {
        // Index 1 is used because index 0 names the file that the load benchmarks read.
        saver.SaveFrame(const_cast<unsigned char*>(frame.data()), 1);
    }
    state.SetBytesProcessed(state.iterations() * (1078LL + 2048LL * 2048));
}
BENCHMARK(BM_SaveFrame_2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FwriteWholeFile_2048(benchmark::State& state) {
    const std::vector<unsigned char> frame = Pattern(2048, 2048);
    stImageFileHeader header;
    // The header is filled once, outside the loop, so only opening, writing and closing are timed.
    header.ChangeSize(2048, 2048);
    const std::string name = Folder().File("raw.bmp");
    for (auto _ : state) {
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (file == nullptr) {
            state.SkipWithError("cannot create the file");
            break;
        }
        std::fwrite(&header, 1, sizeof(header), file);
        std::fwrite(frame.data(), 1, frame.size(), file);
        // Closing belongs in the timed part because it flushes whatever stdio still buffers.
        std::fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * (1078LL + 2048LL * 2048));
}
BENCHMARK(BM_FwriteWholeFile_2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time so that the ratios come from this run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Times are stored under the bare function name, without the real-time suffix, which is why
    // main can look them up by the names given to BENCHMARK.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A failed benchmark leaves no entry, so PrintRatio later omits its ratio.
            if (run.error_occurred) continue;
            // With repetitions the mean (reported after the runs) wins.
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")
                m_Times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing if either benchmark was filtered out or failed, or if the limit's time is not
    // positive. For example, 6 ms against 3 ms prints 2.00.
    void PrintRatio(const char* what, const std::string& slow, const std::string& limit) const {
        const auto a = m_Times.find(slow), b = m_Times.find(limit);
        if (a == m_Times.end() || b == m_Times.end() || b->second <= 0) return;
        std::printf("%s: %.2f (%s / %s)\n", what, a->second / b->second, slow.c_str(), limit.c_str());
    }

private:
    // Values are in each benchmark's own display unit, so a ratio is valid only while both sides
    // register the same Unit.
    std::map<std::string, double> m_Times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so anything left is a mistyped argument
    // and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios need the finished run, and these strings must match the benchmark function names
    // exactly, or the line silently disappears.
    reporter.PrintRatio("load 4096 x 4096 against one fread", "BM_ReadFromFile_4096", "BM_FreadWholeFile_4096");
    reporter.PrintRatio("checked load 4096 x 4096 against one fread", "BM_BmpLoaderLoad_4096",
                        "BM_FreadWholeFile_4096");
    reporter.PrintRatio("save 2048 x 2048 against fwrite", "BM_SaveFrame_2048", "BM_FwriteWholeFile_2048");
    benchmark::Shutdown();
    return 0;
}
