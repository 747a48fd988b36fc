// The library under several threads at once, as inspection applications use
// it: separate matchers, noise tables and pitch checkers on separate threads
// reading the same pixels, BMP files loaded and saved at once, and the OpenMP
// kernels called from several threads, each forking its own team. Every
// result is compared with the one the same call gives on one thread. Run under
// ThreadSanitizer (the tsan preset) these tests also show any data race.
#include <veltobuffer/veltobuffer.h>

#include "match_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using velto_test::Image;

constexpr int kThreads = 4;

// Runs every job on a thread of its own, all at once, and returns the
// failures they report (a job returns "" when all its results were right).
std::vector<std::string> RunAtOnce(const std::vector<std::function<std::string()>>& jobs) {
    std::vector<std::string> failures(jobs.size());
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) threads.emplace_back([&, i] { failures[i] = jobs[i](); });
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> reported;
    for (const std::string& failure : failures)
        if (!failure.empty()) reported.push_back(failure);
    return reported;
}

// ---------------------------------------------------------------- matching

struct MatchJob {
    CRect templateRect;
    stVeltoMatchParam param;
};

struct MatchOutcome {
    int accepted;
    stVeltoMatchResult result;
    std::vector<stVeltoMatchResult> found;
    int foundCount;
};

// One matcher, one template cut from the shared search image, one search and
// one FindMatches.
MatchOutcome RunMatch(const Image& search, const MatchJob& job) {
    CVeltoBuffer view(const_cast<unsigned char*>(search.pixels.data()), search.width, search.height);
    CVeltoMatch matcher;
    CRect searchRect(0, 0, search.width, search.height);
    CRect templateRect = job.templateRect;
    matcher.SetBigImage(view, searchRect);
    matcher.SetSmallImage(view, templateRect);
    MatchOutcome outcome{};
    stVeltoMatchParam param = job.param;
    outcome.accepted = matcher.DoTemplateMatch(outcome.result, param);
    stVeltoFindParam find;
    find.nMaxMatches = 3;
    outcome.foundCount = matcher.FindMatches(outcome.found, find);
    return outcome;
}

bool Same(const stVeltoMatchResult& a, const stVeltoMatchResult& b) {
    return a.dX == b.dX && a.dY == b.dY && a.dScore == b.dScore;
}

std::string CompareMatch(const MatchOutcome& got, const MatchOutcome& want, size_t job) {
    bool same = got.accepted == want.accepted && Same(got.result, want.result) && got.foundCount == want.foundCount &&
                got.found.size() == want.found.size();
    for (size_t i = 0; same && i < got.found.size(); ++i) same = Same(got.found[i], want.found[i]);
    if (same) return "";
    return "match job " + std::to_string(job) + ": (" + std::to_string(got.result.dX) + ", " +
           std::to_string(got.result.dY) + ") score " + std::to_string(got.result.dScore) + ", one thread gave (" +
           std::to_string(want.result.dX) + ", " + std::to_string(want.result.dY) + ") score " +
           std::to_string(want.result.dScore);
}

std::vector<MatchJob> MatchJobs() {
    return {
        {CRect(40, 24, 72, 56), stVeltoMatchParam(2, 0.5, 1, 5)},
        {CRect(150, 100, 198, 140), stVeltoMatchParam(3, 0.5, 1, 3)},
        {CRect(8, 120, 40, 152), stVeltoMatchParam(1, 0.5, 0, 5)},
        {CRect(100, 16, 132, 40), stVeltoMatchParam(0, 0.5, 1, 5)},
    };
}

// A job per matching thread: its own matcher, searched `rounds` times.
std::vector<std::function<std::string()>> MatchingThreads(const Image& search, int rounds) {
    std::vector<std::function<std::string()>> jobs;
    const std::vector<MatchJob> table = MatchJobs();
    for (size_t k = 0; k < table.size(); ++k) {
        const MatchOutcome want = RunMatch(search, table[k]);
        jobs.push_back([&search, job = table[k], want, k, rounds] {
            for (int round = 0; round < rounds; ++round) {
                const std::string failure = CompareMatch(RunMatch(search, job), want, k);
                if (!failure.empty()) return failure;
            }
            return std::string();
        });
    }
    return jobs;
}

TEST(Concurrency, SeparateMatchersOnSeparateThreads) {
    const Image search = velto_test::TexturedImage(224, 160, 31);
    const std::vector<MatchJob> table = MatchJobs();
    // The table's searches find their templates, so the comparison means something.
    for (const MatchJob& job : table) {
        const MatchOutcome once = RunMatch(search, job);
        EXPECT_EQ(once.accepted, 1);
        EXPECT_NEAR(once.result.dX, job.templateRect.left, 0.5);
        EXPECT_NEAR(once.result.dY, job.templateRect.top, 0.5);
        EXPECT_GE(once.foundCount, 1);
    }
    const std::vector<std::string> failures = RunAtOnce(MatchingThreads(search, 3));
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

// ---------------------------------------------------------------- files

// Writes the image as a BMP file through CFrameSave (frame 0 of `folder`).
std::string SaveFrame(const Image& image, const std::string& folder) {
    Image copy = image;
    CFrameSave saver(CString(folder), 0, image.width, image.height);
    saver.SaveFrame(copy.pixels.data(), 0);
    return folder + "/0000.bmp";
}

// The loaded view holds the image's rows (in reverse order when flipped).
bool SameRows(const CVeltoBuffer& loaded, const Image& image, bool flipped) {
    if (loaded.GetWidth() != image.width || loaded.GetHeight() != image.height) return false;
    for (int y = 0; y < image.height; ++y) {
        const int row = flipped ? image.height - 1 - y : y;
        if (std::memcmp(loaded.GetDataAddress(0, y), &image.pixels[static_cast<size_t>(row) * image.stride],
                        static_cast<size_t>(image.width)) != 0)
            return false;
    }
    return true;
}

// A job per file thread: loads the shared file `rounds` times with both
// loaders, and saves and reloads a frame of its own in a folder of its own.
std::vector<std::function<std::string()>> FileThreads(const Image& image, const std::string& shared,
                                                      const std::string& root, int count, int rounds) {
    std::vector<std::function<std::string()>> jobs;
    for (int t = 0; t < count; ++t) {
        jobs.push_back([&image, shared, root, t, rounds] {
            for (int round = 0; round < rounds; ++round) {
                // CFrameSave stores memory rows first row first, as the
                // bottom row: both loaders give them back upside down.
                CImageBuffer frame;
                if (!frame.ReadFromFile(CString(shared)) || !SameRows(frame, image, true))
                    return "ReadFromFile on thread " + std::to_string(t);
                CImageBuffer checked;
                if (CBmpLoader::Load(shared.c_str(), checked) != CBmpLoader::statusOk ||
                    !SameRows(checked, image, true))
                    return "CBmpLoader::Load on thread " + std::to_string(t);
            }
            const std::string folder = root + "/thread" + std::to_string(t);
            std::filesystem::create_directory(folder);
            CImageBuffer own;
            if (!own.ReadFromFile(CString(SaveFrame(image, folder))) || !SameRows(own, image, true))
                return "save and reload on thread " + std::to_string(t);
            return std::string();
        });
    }
    return jobs;
}

TEST(Concurrency, LoadsAndSavesAtOnce) {
    velto_test::TempFolder folder;
    const Image image = velto_test::RandomImage(61, 37, 32);  // rows padded to 64
    const std::string shared = SaveFrame(image, folder.Path().string());
    const std::vector<std::string> failures =
        RunAtOnce(FileThreads(image, shared, folder.Path().string(), kThreads, 4));
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

// ---------------------------------------------------------------- OpenMP kernels

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(n);
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// A job per kernel thread: the three OpenMP kernels, each call forking a team
// from this thread, against the single-threaded kernels.
std::vector<std::function<std::string()>> KernelThreads(const std::vector<unsigned char>& a,
                                                        const std::vector<unsigned char>& b, int count, int rounds) {
    const int n = static_cast<int>(a.size()) - 1;
    const __int64 squares = CVeltoMath::Get_CCU8_A(a.data(), n);
    const __int64 squaresUnaligned = CVeltoMath::Get_CCU8_UA(a.data() + 1, n);
    const __int64 dot = CVeltoMath::Get_CCU8_AUA(a.data(), b.data() + 1, n);
    std::vector<std::function<std::string()>> jobs;
    for (int t = 0; t < count; ++t) {
        jobs.push_back([&a, &b, n, squares, squaresUnaligned, dot, t, rounds] {
            for (int round = 0; round < rounds; ++round) {
                if (CVeltoMath::OMP_CCU8_A(a.data(), n) != squares ||
                    CVeltoMath::OMP_CCU8_UA(a.data() + 1, n) != squaresUnaligned ||
                    CVeltoMath::OMP_CCU8_AUA(a.data(), b.data() + 1, n) != dot)
                    return "OpenMP kernels on thread " + std::to_string(t) + ", round " + std::to_string(round);
            }
            return std::string();
        });
    }
    return jobs;
}

TEST(Concurrency, OpenMPKernelsFromSeveralThreads) {
    const std::vector<unsigned char> a = RandomBytes((1 << 16) + 20, 33), b = RandomBytes((1 << 16) + 20, 34);
    const std::vector<std::string> failures = RunAtOnce(KernelThreads(a, b, kThreads, 8));
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

// ---------------------------------------------------------------- all at once

// Noise table and pitch check on the shared image, against one thread's.
std::function<std::string()> AnalysisThread(const Image& image, int rounds) {
    auto measure = [&image](CNoiseLevel& noise, CVeltoPitch& pitch) {
        CVeltoBuffer view(const_cast<unsigned char*>(image.pixels.data()), image.width, image.height);
        noise.FindXNoiseLevel(view, 1.5, 0);
        noise.RecommendThreshold3(0.01);
        pitch.CheckPitch(view, CRect(0, 0, image.width, image.height));
    };
    CNoiseLevel wantNoise;
    CVeltoPitch wantPitch(40, 40, 32, 32, 4, 4);
    measure(wantNoise, wantPitch);
    return [measure, wantNoise, wantPitch, rounds] {
        for (int round = 0; round < rounds; ++round) {
            CNoiseLevel noise;
            CVeltoPitch pitch(40, 40, 32, 32, 4, 4);
            measure(noise, pitch);
            if (noise.m_Threshold != wantNoise.m_Threshold || noise.m_TotalCount != wantNoise.m_TotalCount)
                return std::string("noise table");
            if (pitch.m_PitchX != wantPitch.m_PitchX || pitch.m_PitchY != wantPitch.m_PitchY)
                return std::string("pitch check");
        }
        return std::string();
    };
}

TEST(Concurrency, MatchersLoadsKernelsAndAnalysisAtOnce) {
    const Image search = velto_test::TexturedImage(224, 160, 35);
    velto_test::TempFolder folder;
    const Image frame = velto_test::RandomImage(45, 30, 36);
    const std::string shared = SaveFrame(frame, folder.Path().string());
    const std::vector<unsigned char> a = RandomBytes((1 << 15) + 7, 37), b = RandomBytes((1 << 15) + 7, 38);

    std::vector<std::function<std::string()>> jobs = MatchingThreads(search, 2);
    for (auto& job : FileThreads(frame, shared, folder.Path().string(), 2, 2)) jobs.push_back(job);
    for (auto& job : KernelThreads(a, b, 2, 4)) jobs.push_back(job);
    jobs.push_back(AnalysisThread(search, 2));
    const std::vector<std::string> failures = RunAtOnce(jobs);
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

}  // namespace
