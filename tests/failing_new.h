// Allocation failure on demand for one test program: while g_failThrowing is
// set, the throwing operator new (single and array) throws std::bad_alloc;
// while g_failNothrow is set, the nothrow forms return null. Every form of
// new and delete is replaced together so that every block is freed by the
// allocator that made it.
//
// The replacements are ordinary definitions of the global operators: include
// this header in exactly one source file of a test program.
#ifndef VELTO_TESTS_FAILING_NEW_H
#define VELTO_TESTS_FAILING_NEW_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velto_test {

inline bool g_failThrowing = false;
inline bool g_failNothrow = false;

inline void* Allocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }

// Kept out of line: once free is inlined into a caller of ::operator delete,
// g++ (with the sanitizers' inlining) takes the malloc inside operator new and
// the free as a mismatched pair and warns.
[[gnu::noinline]] inline void Release(void* p) noexcept { std::free(p); }

}  // namespace velto_test

void* operator new(std::size_t size) {
    void* p = velto_test::g_failThrowing ? nullptr : velto_test::Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return velto_test::g_failNothrow ? nullptr : velto_test::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return velto_test::g_failNothrow ? nullptr : velto_test::Allocate(size);
}
void operator delete(void* p) noexcept { velto_test::Release(p); }
void operator delete[](void* p) noexcept { velto_test::Release(p); }
void operator delete(void* p, std::size_t) noexcept { velto_test::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { velto_test::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { velto_test::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { velto_test::Release(p); }

#endif  // VELTO_TESTS_FAILING_NEW_H
