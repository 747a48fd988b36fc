// velto's outputs and its hardening: what a run writes where, and how it ends
// when the target, the list, the standard output or the machine refuses.
#include "output_targets.h"
#include "velto_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using velto_test::KindAt;
using velto_test::SlurpFile;
using velto_test::VeltoRun;

namespace {

using VeltoOutputs = velto_test::VeltoTest;

std::vector<unsigned char> Noise(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height);
    for (unsigned char& p : pixels) p = static_cast<unsigned char>(random() % 256);
    return pixels;
}

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// Every picture option meets every kind of target that is not a plain file:
// a link has the file it names replaced (the link kept), a FIFO is written
// through to its reader, a device is written in place. Once each of them was
// renamed over: the link and the FIFO became plain files, and `--svg
// /dev/null` run as root replaced the machine's /dev/null. /dev/null is only
// reached through a link here, so that the old fault replaced the link.
TEST_F(VeltoOutputs, OutputsReplaceOnlyWhatTheyOwn) {
    velto_test::WriteGrayBmp(Path("in.bmp"), 64, 48, Noise(64, 48, 1));
    const struct {
        const char* option;
        const char* start;  // how the picture begins
        const char* ending;
    } outputs[] = {{"--svg", "<?xml", ".svg"},
                   {"--marks", "BM", ".bmp"},
                   {"--overlay", "BM", ".bmp"},
                   {"--report", "<!DOCTYPE html>", ".html"}};
    // What a device or FIFO is sent does not depend on its name: a picture.
    const auto picture = [](const std::string& bytes, const char* start) {
        return bytes.rfind(start, 0) == 0 || (std::string(start) == "BM" && bytes.rfind("\x89PNG", 0) == 0);
    };
    for (const auto& o : outputs) {
        SCOPED_TRACE(o.option);
        const std::string e = o.ending;
        const std::string linked = Path("file" + e), link = Path("link" + e), fifo = Path("fifo" + e),
                          null = Path("null" + e);
        velto_test::WriteAll(linked, {'o', 'l', 'd'});
        std::filesystem::create_symlink("file" + e, link);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::create_symlink("/dev/null", null);

        EXPECT_EQ(Velto({"noise", Path("in.bmp"), o.option, link}).code, 0);
        EXPECT_EQ(KindAt(link), 'l');
        EXPECT_EQ(SlurpFile(linked).rfind(o.start, 0), 0u);

        velto_test::FifoReader reader(fifo);
        EXPECT_EQ(Velto({"noise", Path("in.bmp"), o.option, fifo}).code, 0);
        EXPECT_TRUE(picture(Text(reader.Bytes()), o.start));
        EXPECT_EQ(KindAt(fifo), 'p');

        EXPECT_EQ(Velto({"noise", Path("in.bmp"), o.option, null}).code, 0);
        EXPECT_EQ(KindAt(null), 'l');
        EXPECT_EQ(KindAt("/dev/null"), 'c');

        for (const std::string& path : {linked, link, fifo, null}) std::remove(path.c_str());
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(m_Folder.Path()), std::filesystem::directory_iterator()),
            1);  // in.bmp: no temporary file left
    }
}

// One file given to two outputs once exited 0 with one picture lost.
TEST_F(VeltoOutputs, OneFileGivenToTwoOutputsIsRefused) {
    velto_test::WriteGrayBmp(Path("in.bmp"), 64, 48, Noise(64, 48, 2));
    std::filesystem::create_symlink("x.bmp", Path("alias.bmp"));
    const std::vector<std::vector<std::string>> cases = {
        {"noise", Path("in.bmp"), "--marks", Path("x.bmp"), "--overlay", Path("x.bmp")},
        {"noise", Path("in.bmp"), "--marks", Path("x.bmp"), "--overlay", Path("alias.bmp")},
    };
    for (const auto& args : cases) {
        const VeltoRun run = Velto(args);
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_NE(run.err[0].find("name one file"), std::string::npos) << run.err[0];
        EXPECT_EQ(KindAt(Path("x.bmp")), '-');
    }
}

// --help and --version whose text cannot be written (a full disk) once
// exited 0.
TEST_F(VeltoOutputs, HelpAndVersionToAFullDiskFail) {
    if (KindAt("/dev/full") != 'c') GTEST_SKIP() << "no /dev/full";
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"--version"}, {"help"}, {"help", "match"}, {"noise", "--help"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const std::string errPath = Path("err.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int full = ::open("/dev/full", O_WRONLY);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(full, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(VELTO_CLI_PATH)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(VELTO_CLI_PATH, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(SlurpFile(errPath).find("cannot write the standard output"), std::string::npos);
    }
    EXPECT_EQ(KindAt("/dev/full"), 'c');
}

// A line break in a file name once started a report line of its own.
TEST_F(VeltoOutputs, FileNamesCannotForgeAReportLine) {
    const std::string forged = "a\n  999999  forged.bmp";
    velto_test::WriteGrayBmp(Path(forged), 32, 32, Noise(32, 32, 3));
    velto_test::WriteGrayBmp(Path("b.bmp"), 32, 32, Noise(32, 32, 4));
    velto_test::WriteGrayBmp(Path("t.bmp"), 8, 8, Noise(8, 8, 5));
    const std::vector<std::vector<std::string>> cases = {
        {"focus", Path(forged), Path("b.bmp")},
        {"noise", Path(forged), Path("b.bmp")},
        {"pitch", Path(forged), Path("b.bmp"), "--window", "8,8"},
        {"match", "--template", Path("t.bmp"), Path(forged), Path("b.bmp")},
        {"focus", Path(forged)},
        {"info", Path(forged)},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        const VeltoRun run = Velto(args);
        EXPECT_LT(run.code, 3);
        EXPECT_EQ(run.out.find("\n  999999"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("a\\u000a  999999  forged.bmp"), std::string::npos) << run.out;
    }
    EXPECT_EQ(Lines(Velto({"focus", Path(forged), Path("b.bmp")}).out), 2u);
}

// A list with NULs in it was read as one name cut at the first NUL: one file
// measured, exit 0. -0 splits it at the NULs; without -0 it is refused.
TEST_F(VeltoOutputs, NulSeparatedListsNeedMinusZero) {
    const std::string odd = Path("line\nbreak.bmp");
    velto_test::WriteGrayBmp(Path("a.bmp"), 32, 32, Noise(32, 32, 6));
    velto_test::WriteGrayBmp(odd, 32, 32, Noise(32, 32, 7));
    const std::string list = Path("a.bmp") + '\0' + odd + '\0';
    velto_test::WriteAll(Path("list"), std::vector<unsigned char>(list.begin(), list.end()));
    const struct {
        std::vector<std::string> args;
        std::string input;
        int code;
        size_t files;       // report lines on standard output
        const char* error;  // in the one line on standard error, or nullptr
    } cases[] = {
        {{"focus", "-0", "--files-from", Path("list")}, "", 0, 2, nullptr},
        {{"focus", "--null", "--files-from", "-"}, list, 0, 2, nullptr},
        {{"focus", "--files-from", Path("list")}, "", 2, 0, "-0"},
        {{"focus", "--files-from", "-"}, list, 2, 0, "NUL"},
        {{"focus", "-0", Path("a.bmp")}, "", 2, 0, "--files-from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const VeltoRun run = Velto(c.args, c.input);
        EXPECT_EQ(run.code, c.code) << testing::PrintToString(run.err);
        EXPECT_EQ(Lines(run.out), c.files) << run.out;
        if (c.error != nullptr) {
            ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
            EXPECT_NE(run.err[0].find(c.error), std::string::npos) << run.err[0];
        }
    }
}

// Under `ulimit -v 400000` a worker thread that could not be made ended the
// run with "terminate called without an active exception" (exit 134).
TEST_F(VeltoOutputs, WorkersThatCannotBeMadeDoNotEndTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
#endif
    std::vector<std::string> args = {"focus", "-j", "64"};
    for (int i = 0; i < 64; ++i) {
        const std::string name = Path("f" + std::to_string(i) + ".bmp");
        velto_test::WriteGrayBmp(name, 32, 32, Noise(32, 32, 10 + i));
        args.push_back(name);
    }
    velto_test::RunLimits limits;
    limits.memory = 400000LL * 1024;
    const VeltoRun run = Velto(args, "", limits);
    if (run.code == 0) {
        EXPECT_EQ(Lines(run.out), 64u);
    } else {
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
    }
}

// A demo that failed (here at a file-size limit) left the --out folders it
// had made; a folder that was there before stays.
TEST_F(VeltoOutputs, AFailedDemoRemovesTheFoldersItMade) {
    velto_test::RunLimits limits;
    limits.fileSize = 1024;
    const VeltoRun made = Velto({"demo", "--out", Path("new/deeper")}, "", limits);
    EXPECT_EQ(made.code, 2);
    EXPECT_EQ(KindAt(Path("new")), '-');
    std::filesystem::create_directory(Path("old"));
    const VeltoRun existing = Velto({"demo", "--out", Path("old")}, "", limits);
    EXPECT_EQ(existing.code, 2);
    EXPECT_EQ(KindAt(Path("old")), 'd');
    EXPECT_TRUE(std::filesystem::is_empty(Path("old")));
}

// --shard was ignored in the SEARCH TEMPLATE form: every shard matched the
// one search image.
TEST_F(VeltoOutputs, ShardInTheSearchTemplateFormIsRefused) {
    velto_test::WriteGrayBmp(Path("s.bmp"), 64, 48, Noise(64, 48, 8));
    velto_test::WriteGrayBmp(Path("t.bmp"), 8, 8, Noise(8, 8, 9));
    const VeltoRun run = Velto({"match", Path("s.bmp"), Path("t.bmp"), "--shard", "1/2"});
    EXPECT_EQ(run.code, 2);
    ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
    EXPECT_NE(run.err[0].find("--shard"), std::string::npos) << run.err[0];
    EXPECT_TRUE(run.out.empty());
}
