// Loading and unloading the shared library announces itself on standard
// error in builds with assertions, and stays silent in release builds.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support.h"

TEST(ModuleEntryTest, TracesLoadAndUnload) {
    velto_test::TempFolder folder;
    const std::string captured = folder.File("stderr.txt");

    std::fflush(stderr);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    FILE* sink = std::fopen(captured.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    ::dup2(::fileno(sink), 2);

    void* library = ::dlopen(VELTO_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    const bool loaded = library != nullptr;
    if (loaded) ::dlclose(library);

    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(sink);
    ASSERT_TRUE(loaded) << ::dlerror();

    const std::vector<unsigned char> bytes = velto_test::ReadAll(captured);
    const std::string text(bytes.begin(), bytes.end());
#ifndef NDEBUG
    EXPECT_EQ(text, "VELTOBUFFER.DLL Initializing!\nVELTOBUFFER.DLL Terminating!\n");
#else
    EXPECT_EQ(text, "");
#endif
}
