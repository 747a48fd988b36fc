/*
 * Tests the buffers that own their memory: COwnerBuffer, which manages one heap block, and
 * CDynamicBuffer, which also copies a rectangle into it. SetSize is the centre of it all: it
 * reuses the block while the new size fits, replaces it when it does not, and leaves an empty
 * buffer on failure. AllocationCount shows whether the heap was asked, and FailNextAllocations
 * makes a coming request fail. Both act on state outside the buffers, so a count is taken right
 * before the calls it is compared across.
 */
#include <veltobuffer/inspectionbuffer.h>

#include "blockalloc.h"
#include "buffer_test_support.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

using velto::detail::AllocationCount;
using velto::detail::FailNextAllocations;
using velto_test::TestImage;

namespace {

// Detects at compile time whether a call is allowed. The primary template says no; the
// specialization below is chosen only if the expression in void_t compiles, so an unavailable
// member gives false instead of a build error.
template <class T, class = void>
struct OffersChangeData : std::false_type {};
template <class T>
struct OffersChangeData<T, std::void_t<decltype(std::declval<T&>().ChangeData(nullptr))>> : std::true_type {};
template <class T, class = void>
struct OffersSetBuffer : std::false_type {};
template <class T>
struct OffersSetBuffer<T, std::void_t<decltype(std::declval<T&>().SetBuffer(nullptr, 1, 1))>> : std::true_type {};

static_assert(!std::is_copy_constructible_v<COwnerBuffer> && !std::is_copy_assignable_v<COwnerBuffer>);
static_assert(!std::is_copy_constructible_v<CDynamicBuffer> && !std::is_copy_assignable_v<CDynamicBuffer>);
static_assert(std::is_nothrow_move_constructible_v<COwnerBuffer> && std::is_nothrow_move_assignable_v<CDynamicBuffer>);
// The owners must not offer calls that replace the data pointer, while the plain view must. The
// second assertion also shows that the detectors can answer yes, without which the first would
// prove nothing.
static_assert(!OffersChangeData<COwnerBuffer>::value && !OffersSetBuffer<CDynamicBuffer>::value);
static_assert(OffersChangeData<CVeltoBuffer>::value && OffersSetBuffer<CVeltoBuffer>::value);

}  // namespace

TEST(COwnerBufferTest, BlockIsKeptWhileTheSizeFitsAndGrowsOtherwise) {
    // Rows are rounded up to a multiple of 4 bytes: width 5 takes 8, and 8 * 3 = 24. Capacity
    // leaves out the slack, so the last usable byte is index 39.
    COwnerBuffer buffer(5, 3);
    EXPECT_EQ(buffer.GetDataWidth(), 8);
    EXPECT_EQ(buffer.GetCapacity(), 24);
    EXPECT_EQ(buffer.IsValidBuffer(), 1);
    buffer.GetDataAddress()[24 + 15] = 1;  // the 16 bytes of slack belong to the block

    unsigned char* const first = buffer.GetDataAddress();
    buffer.GetDataAddress()[23] = 77;
    long allocations = AllocationCount();
    // Width 7 still rounds to 8, so the 24 bytes suffice and the block stays. Width 9 rounds to 12
    // and needs 36, which forces a new one.
    EXPECT_EQ(buffer.SetSize(7, 3), 1);
    EXPECT_EQ(buffer.GetDataAddress(), first);
    EXPECT_EQ(buffer.GetWidth(), 7);
    EXPECT_EQ(buffer.GetDataAddress()[23], 77);  // bytes are kept on reuse
    EXPECT_EQ(AllocationCount(), allocations);

    EXPECT_EQ(buffer.SetSize(9, 3), 1);
    EXPECT_EQ(buffer.GetCapacity(), 36);
    EXPECT_EQ(AllocationCount(), allocations + 1);
    buffer.GetDataAddress()[36 + 15] = 1;

    allocations = AllocationCount();
    unsigned char* const second = buffer.GetDataAddress();
    EXPECT_EQ(buffer.SetSize(0, 10), 0);
    EXPECT_EQ(buffer.GetWidth(), 0);
    EXPECT_EQ(buffer.GetHeight(), 0);
    EXPECT_EQ(buffer.GetCapacity(), 36);   // kept for later
    // The product of -8 and -2 is a positive 16, so testing only the area would let this pair
    // through.
    EXPECT_EQ(buffer.SetSize(-8, -2), 0);  // two negative sizes are no size either
    EXPECT_EQ(buffer.GetWidth(), 0);
    EXPECT_EQ(buffer.SetSize(4, 4), 1);
    EXPECT_EQ(buffer.GetDataAddress(), second);
    EXPECT_EQ(AllocationCount(), allocations);
}

TEST(COwnerBufferTest, EmptyBuffersAndReleaseSpace) {
    COwnerBuffer none;
    EXPECT_EQ(none.IsValidBuffer(), 0);
    EXPECT_EQ(none.GetCapacity(), 0);
    EXPECT_EQ(none.GetDataAddress(), nullptr);
    const COwnerBuffer nothing(0, 5);
    EXPECT_EQ(nothing.GetDataAddress(), nullptr);

    COwnerBuffer buffer(16, 16);
    buffer.ReleaseSpace();
    EXPECT_EQ(buffer.GetDataAddress(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0);
    EXPECT_EQ(buffer.GetWidth(), 0);
    buffer.ReleaseSpace();
    EXPECT_EQ(buffer.GetHeight(), 0);
    EXPECT_EQ(buffer.SetSize(3, 3), 1);
}

TEST(COwnerBufferTest, FailedAllocationLeavesTheBufferEmpty) {
    COwnerBuffer buffer(8, 8);
    // Growing gives up the old 8 x 8 block as well: after the failure there is neither a pointer
    // nor capacity, not the previous image.
    FailNextAllocations(1);
    EXPECT_EQ(buffer.SetSize(100, 100), 0);
    EXPECT_EQ(buffer.GetDataAddress(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0);
    EXPECT_EQ(buffer.GetWidth(), 0);
    EXPECT_EQ(buffer.GetHeight(), 0);
    EXPECT_EQ(buffer.SetSize(100, 100), 1);  // the next attempt is served

    FailNextAllocations(1);
    // A constructor has no return value for the failure, so callers have to ask IsValidBuffer.
    const COwnerBuffer constructed(10, 10);
    EXPECT_EQ(constructed.IsValidBuffer(), 0);
    EXPECT_EQ(constructed.GetCapacity(), 0);

    // Beyond what a view can address: refused without asking the heap.
    const long allocations = AllocationCount();
    // 50000 * 50000 is 2.5 billion, above INT_MAX. The second size fits an int by itself, but 16
    // bytes of slack would bring it to 0x80000000.
    EXPECT_EQ(buffer.SetSize(50000, 50000), 0);
    EXPECT_EQ(buffer.SetSize(0x7FFFFFF0, 1), 0);
    EXPECT_EQ(buffer.GetDataAddress(), nullptr);
    EXPECT_EQ(AllocationCount(), allocations);
}

TEST(COwnerBufferTest, MoveHandsTheBlockOver) {
    COwnerBuffer a(10, 4);
    unsigned char* const block = a.GetDataAddress();
    // The pointer, the size and the capacity (12 * 4 = 48) move together, and the source becomes
    // an empty buffer. If it kept the pointer, both destructors would free the same block.
    COwnerBuffer b(std::move(a));
    EXPECT_EQ(b.GetDataAddress(), block);
    EXPECT_EQ(b.GetCapacity(), 48);
    EXPECT_EQ(b.GetWidth(), 10);
    EXPECT_EQ(a.GetDataAddress(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_EQ(a.GetWidth(), 0);

    COwnerBuffer c(3, 3);  // its block is freed by the assignment (the leak checker would notice)
    c = std::move(b);
    EXPECT_EQ(c.GetDataAddress(), block);
    EXPECT_EQ(b.IsValidBuffer(), 0);  // NOLINT(bugprone-use-after-move)

    CDynamicBuffer d;
    d.SetSize(5, 5);
    CDynamicBuffer e(std::move(d));
    EXPECT_EQ(e.GetWidth(), 5);
    EXPECT_EQ(d.GetDataAddress(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(COwnerBufferTest, PointerStaysOnTheOwnBlockThroughABaseReference) {
    COwnerBuffer owner(8, 8);
    unsigned char* const block = owner.GetDataAddress();
    std::vector<unsigned char> foreign(64);
    // The base class still allows the calls the owner hides. The owner therefore has to remember
    // its block apart from the view's pointer, and SetSize returns to it even if the size already
    // fits.
    CVeltoBuffer& base = owner;
    base.SetBuffer(foreign.data(), 4, 4);  // the SetSize it calls re-aims at the block
    EXPECT_EQ(owner.GetDataAddress(), block);
    EXPECT_EQ(owner.GetWidth(), 4);
    base.ChangeData(foreign.data());
    EXPECT_EQ(owner.SetSize(8, 8), 1);
    EXPECT_EQ(owner.GetDataAddress(), block);
    base.ChangeData(foreign.data());
    // Destruction frees the block, not the foreign memory (the sanitizer checks).
}

TEST(CDynamicBufferTest, CopiesARectangleOfTheSource) {
    TestImage src(100, 100, 112, 0, 5);
    CDynamicBuffer buffer;
    EXPECT_EQ(buffer.IsValidBuffer(), 0);
    // The copy has its own row width: 20 bytes here against 112 in the source, so rows are copied
    // one by one.
    buffer.FillBuffer(src.view, CRect(10, 20, 30, 25));
    ASSERT_EQ(buffer.GetWidth(), 20);
    ASSERT_EQ(buffer.GetHeight(), 5);
    EXPECT_EQ(buffer.GetDataWidth(), 20);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 20; ++c) ASSERT_EQ(buffer.GetPixel(c, r), src.P(10 + c, 20 + r)) << c << "," << r;

    const long allocations = AllocationCount();
    buffer.FillBuffer(src.view, CRect(0, 0, 7, 9));  // 8 x 9 = 72 bytes fit in 100
    EXPECT_EQ(AllocationCount(), allocations);
    EXPECT_EQ(buffer.GetPixel(6, 8), src.P(6, 8));
    buffer.FillBuffer(src.view, CRect(0, 0, 100, 100));
    EXPECT_EQ(buffer.GetCapacity(), 10000);
    EXPECT_EQ(buffer.GetPixel(99, 99), src.P(99, 99));

    for (const CRect& empty : {CRect(5, 5, 5, 9), CRect(30, 25, 10, 20)}) {
        buffer.FillBuffer(src.view, empty);
        EXPECT_EQ(buffer.GetWidth(), 0);
        EXPECT_EQ(buffer.IsValidBuffer(), 0);
    }
    EXPECT_EQ(src.bytes, src.original);
}

TEST(CDynamicBufferTest, RectangleOutsideTheSourceCopiesNothing) {
    TestImage src(20, 20, 20, 0, 6);
    CDynamicBuffer buffer;
#ifndef NDEBUG
    // The death test runs the call in a child process, so this buffer is unchanged afterwards.
    // With NDEBUG the assertion is gone, and the calls below must return normally.
    EXPECT_DEATH(buffer.FillBuffer(src.view, CRect(15, 0, 25, 5)), "inside a source");
#else
    buffer.FillBuffer(src.view, CRect(15, 0, 25, 5));
    EXPECT_EQ(buffer.GetWidth(), 10);  // resized all the same
    buffer.FillBuffer(CVeltoBuffer(nullptr, 20, 20), CRect(0, 0, 5, 5));
    EXPECT_EQ(buffer.GetWidth(), 5);
#endif
}

TEST(CDynamicBufferTest, FillFromItselfCropsInPlace) {
    CDynamicBuffer buffer;
    buffer.SetSize(10, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) buffer.SetPixel(x, y, static_cast<unsigned char>(10 * y + x));
    unsigned char* const block = buffer.GetDataAddress();
    // The source shrinks while it is being read. Pixel (2, 3) lies at 3 * 12 + 2 = 38 in the old
    // layout; after resizing to width 5 the row is 8 bytes and the same sum gives 26. The old
    // address and row width must be taken before SetSize.
    buffer.FillBuffer(buffer, CRect(2, 3, 7, 6));
    ASSERT_EQ(buffer.GetWidth(), 5);
    ASSERT_EQ(buffer.GetHeight(), 3);
    EXPECT_EQ(buffer.GetDataAddress(), block);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_EQ(buffer.GetPixel(c, r), 10 * (3 + r) + 2 + c) << c << "," << r;
}
