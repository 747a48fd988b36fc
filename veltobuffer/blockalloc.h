// Pixel blocks of the owning buffers: allocation that reports failure by a
// null result instead of an exception, and a switch for the tests to make the
// next allocations fail.
#ifndef VELTOBUFFER_BLOCKALLOC_H
#define VELTOBUFFER_BLOCKALLOC_H

#include <cstddef>

namespace velto::detail {

// A block of `bytes` bytes from the ordinary heap, or null when none can be
// had. Never throws. Release it with FreeBlock.
unsigned char* AllocateBlock(std::size_t bytes);
void FreeBlock(unsigned char* block);

// Test support: the next `count` calls of AllocateBlock fail (return null)
// without asking the heap. Returns how many allocations AllocateBlock has
// served so far, failed ones included, so a test can tell reuse from
// reallocation.
void FailNextAllocations(int count);
long AllocationCount();

}  // namespace velto::detail

#endif  // VELTOBUFFER_BLOCKALLOC_H
