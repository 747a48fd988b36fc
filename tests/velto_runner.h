// Runs the built velto program for its tests: arguments, optional standard
// input and file-size limit; exit code, standard output and the lines of
// standard error (without the library's load trace).
#ifndef VELTOBUFFER_TESTS_VELTO_RUNNER_H
#define VELTOBUFFER_TESTS_VELTO_RUNNER_H

#include "bmp_reference.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELTO_CLI_PATH
#define VELTO_CLI_PATH ""
#endif

namespace velto_test {

struct VeltoRun {
    int code = -1;
    std::string out;
    std::vector<std::string> err;  // standard error, without the library's load trace
};

inline std::string SlurpFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

// A gray 8-bit BMP, row 0 at the top.
inline void WriteGrayBmp(const std::string& name, int width, int height, const std::vector<unsigned char>& pixels) {
    BmpFields fields;
    fields.width = width;
    fields.height = height;
    velto_test::WriteAll(name, BuildBmp(fields, GrayPixelArea(width, height, pixels)));
}

// Limits set on the child, in bytes; negative: none.
struct RunLimits {
    long long fileSize = -1;  // RLIMIT_FSIZE, as `ulimit -f` sets it, with SIGXFSZ at its default action
    long long memory = -1;    // RLIMIT_AS, as `ulimit -v` sets it
};

// Runs velto in `folder` with `input` as its standard input, under `limits`.
// The files the run passes through are removed again, so that a test may
// count what is left in the folder.
inline VeltoRun RunVelto(const TempFolder& folder, const std::vector<std::string>& args, const std::string& input = "",
                         const RunLimits& limits = RunLimits()) {
    const std::string inPath = folder.File(".run.in"), outPath = folder.File(".run.out"),
                      errPath = folder.File(".run.err");
    WriteAll(inPath, std::vector<unsigned char>(input.begin(), input.end()));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (limits.fileSize >= 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{static_cast<rlim_t>(limits.fileSize), static_cast<rlim_t>(limits.fileSize)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
        }
        if (limits.memory >= 0) {
            const rlimit limit{static_cast<rlim_t>(limits.memory), static_cast<rlim_t>(limits.memory)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VELTO_CLI_PATH));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(VELTO_CLI_PATH, argv.data());
        ::_exit(127);
    }
    VeltoRun run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = SlurpFile(outPath);
    const std::string err = SlurpFile(errPath);
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(start, end - start);
        // Debug builds of the library announce their loading and unloading.
        if (line.find("VELTOBUFFER.DLL") == std::string::npos) run.err.push_back(line);
        start = end + 1;
    }
    for (const std::string& path : {inPath, outPath, errPath}) std::remove(path.c_str());
    return run;
}

// A test of the program: skipped when it was not built, with a folder of its
// own for the files of the run.
class VeltoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VELTO_CLI_PATH).empty()) GTEST_SKIP() << "built without the velto program";
    }
    std::string Path(const std::string& name) const { return m_Folder.File(name); }
    VeltoRun Velto(const std::vector<std::string>& args, const std::string& input = "",
                   const RunLimits& limits = RunLimits()) {
        return RunVelto(m_Folder, args, input, limits);
    }

    TempFolder m_Folder;
};

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_VELTO_RUNNER_H
