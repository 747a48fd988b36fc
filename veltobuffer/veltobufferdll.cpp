// Module entry: announces the library's loading and unloading as a debug
// trace. Nothing else is set up at load; every class is usable once
// constructed.
#include <cstdio>

namespace {

void DebugTrace(const char* message) {
#ifndef NDEBUG
    std::fputs(message, stderr);
#else
    (void)message;
#endif
}

__attribute__((constructor)) void OnProcessAttach() { DebugTrace("VELTOBUFFER.DLL Initializing!\n"); }

__attribute__((destructor)) void OnProcessDetach() { DebugTrace("VELTOBUFFER.DLL Terminating!\n"); }

}  // namespace
