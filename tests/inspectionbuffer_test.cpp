/*
 * Pins down the geometry, pixel access and clipping of CVeltoBuffer, a view over memory that the
 * tests themselves hold, and the matching size rules of stBufferSize. Rows are padded to a
 * multiple of four bytes, so a pixel lies at row times row width plus column; many expected
 * offsets follow from a 5 x 3 view with 8-byte rows. Some tests write through a view and inspect
 * the backing bytes, others ask purely geometric questions over a token few bytes. The last ones
 * check virtual dispatch, first by behaviour and then by vtable position.
 */
#include <veltobuffer/inspectionbuffer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

// The expected values equal adding 3, dividing by 4 with truncation toward zero, and multiplying
// by 4. Negative widths tell this apart from masking off the low two bits: -6 + 3 = -3 truncates
// to 0, where a mask would give -4.
TEST(RowWidthRule, PositiveAndNegativeWidths) {
    const struct {
        int width, rowWidth;
    } cases[] = {{0, 0},     {1, 4},  {3, 4},  {4, 4},   {5, 8},    {640, 640},
                 {641, 644}, {-1, 0}, {-6, 0}, {-7, -4}, {-10, -4}, {-11, -8}};
    for (const auto& c : cases) {
        EXPECT_EQ(CVeltoBuffer::ChangeDataWidth(c.width), c.rowWidth) << "width " << c.width;
        EXPECT_EQ(stBufferSize::ChangeDataWidth(c.width), c.rowWidth) << "width " << c.width;
    }
}

TEST(CVeltoBufferTest, GeometryOfAViewOverMemory) {
    std::vector<unsigned char> memory(24);
    CVeltoBuffer view(memory.data(), 5, 3);
    EXPECT_EQ(view.GetWidth(), 5);
    EXPECT_EQ(view.GetHeight(), 3);
    EXPECT_EQ(view.GetDataWidth(), 8);
    EXPECT_EQ(view.GetSize(), 15);
    EXPECT_EQ(view.GetDataSize(), 24);
    EXPECT_EQ(view.GetDataAddress(), memory.data());
    // Row 1 starts at byte 8, so column 2 is byte 10; a stride of the pixel width 5 would give 7.
    EXPECT_EQ(view.GetDataAddress(2, 1), memory.data() + 10);
    EXPECT_EQ(view.IsValidBuffer(), 1);
}

TEST(CVeltoBufferTest, DefaultAndSizeOnlyViewsAreNotUsable) {
    CVeltoBuffer none;
    EXPECT_EQ(none.IsValidBuffer(), 0);
    EXPECT_EQ(none.GetSize(), 0);
    EXPECT_EQ(none.GetDataAddress(), nullptr);

    unsigned char memory[16];
    EXPECT_EQ(CVeltoBuffer(memory, 10, 0).IsValidBuffer(), 0);
    EXPECT_EQ(CVeltoBuffer(memory, 0, 10).IsValidBuffer(), 0);
    EXPECT_EQ(CVeltoBuffer(nullptr, 4, 4).IsValidBuffer(), 0);

    CVeltoBuffer later(nullptr, 4, 4);
    // ChangeData swaps only the pointer, so a view created with its size alone becomes usable once
    // memory is attached.
    later.ChangeData(memory);
    EXPECT_EQ(later.IsValidBuffer(), 1);
    EXPECT_EQ(later.GetWidth(), 4);
}

TEST(CVeltoBufferTest, SetBufferAndSetSizeRecomputeTheRowWidth) {
    unsigned char memory[64];
    CVeltoBuffer view;
    view.SetBuffer(memory, 9, 2);
    EXPECT_EQ(view.GetDataAddress(), memory);
    EXPECT_EQ(view.GetDataWidth(), 12);
    EXPECT_EQ(view.SetSize(3, 5), 1);
    EXPECT_EQ(view.GetDataWidth(), 4);
    EXPECT_EQ(view.GetDataAddress(), memory);
}

TEST(CVeltoBufferTest, PixelByIndexCountsPadding) {
    std::vector<unsigned char> memory(24);
    std::iota(memory.begin(), memory.end(), 0);
    CVeltoBuffer view(memory.data(), 5, 3);
    // The single index is a byte offset from the start: index 8 is the first pixel of row 1,
    // because row 0 takes 5 pixels and 3 padding bytes.
    EXPECT_EQ(view.GetPixel(8), view.GetPixel(0, 1));
    EXPECT_EQ(view.GetPixel(5), 5);  // a padding byte of row 0
    EXPECT_EQ(view.GetPixel(4, 2), 20);
    view.SetPixel(1, 2, 99);
    EXPECT_EQ(memory[17], 99);
}

TEST(CVeltoBufferTest, CopiesShareThePixels) {
    std::vector<unsigned char> memory(24, 0);
    CVeltoBuffer view(memory.data(), 5, 3);
    CVeltoBuffer copy(view);
    copy.SetPixel(2, 2, 77);
    EXPECT_EQ(view.GetPixel(2, 2), 77);

    // Assignment copies the row width as it stands.
    std::vector<unsigned char> wide(100, 0);
    CVeltoBuffer target(wide.data(), 2, 2);
    target = view;
    EXPECT_EQ(target.GetDataAddress(), memory.data());
    EXPECT_EQ(target.GetDataWidth(), 8);
}

TEST(CVeltoBufferTest, SetValidPixelWritesOnlyInside) {
    std::vector<unsigned char> memory(24, 1);
    CVeltoBuffer view(memory.data(), 5, 3);
    // Both coordinates are half-open ranges from 0. Column 5 is refused even though a padding byte
    // exists there, and (4, 2) is the last pixel.
    const struct { int x, y, result; } cases[] = {{5, 0, 0}, {-1, 0, 0}, {0, 3, 0}, {0, -1, 0}, {0, 0, 1}, {4, 2, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(view.IsValidPixel(c.x, c.y), c.result) << c.x << "," << c.y;
        EXPECT_EQ(view.SetValidPixel(c.x, c.y, 9), c.result) << c.x << "," << c.y;
    }
    // The fill value 1 differs from the written 9, so counting nines over all 24 bytes also
    // catches a stray write into padding.
    int changed = 0;
    for (unsigned char byte : memory) changed += byte == 9;
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(memory[0], 9);
    EXPECT_EQ(memory[2 * 8 + 4], 9);
}

TEST(CVeltoBufferTest, MemSetLeavesPaddingAlone) {
    std::vector<unsigned char> memory(24, 3);
    CVeltoBuffer view(memory.data(), 5, 3);
    view.MemSet(200);
    int set = 0;
    for (int i = 0; i < 24; ++i) {
        // Remainders 0 to 4 are pixels of the 8-byte row and 5 to 7 are padding, so byte 12
        // becomes 200 and byte 13 keeps its 3.
        const bool pixel = i % 8 < 5;
        EXPECT_EQ(memory[i], pixel ? 200 : 3) << "byte " << i;
        set += memory[i] == 200;
    }
    EXPECT_EQ(set, 15);

    CVeltoBuffer empty(memory.data(), 0, 3);
    empty.MemSet(1);  // no pixels: nothing written
    EXPECT_EQ(memory[0], 200);
}

TEST(CVeltoBufferTest, ContainsChecksEdgesInOrder) {
    unsigned char memory[4];
    CVeltoBuffer view(memory, 20, 10);
    EXPECT_EQ(view.Contains(CRect(0, 0, 20, 10)), 1);
    EXPECT_EQ(view.Contains(CRect(0, 0, 21, 10)), 0);
    EXPECT_EQ(view.Contains(CRect(0, 0, 20, 11)), 0);
    EXPECT_EQ(view.Contains(CRect(-1, 0, 5, 5)), 0);
    EXPECT_EQ(view.Contains(CRect(0, -1, 5, 5)), 0);
    EXPECT_EQ(view.Contains(CRect(8, 2, 3, 1)), 1);  // edge order not checked
}

TEST(CVeltoBufferTest, IntersectRectClipsWithoutEmptying) {
    unsigned char memory[4];
    const int w = 20, h = 10;
    CVeltoBuffer view(memory, w, h);
    const CRect around(-5, -5, w + 5, h + 5);
    EXPECT_EQ(view.IntersectRect(around), CRect(0, 0, w, h));
    EXPECT_EQ(around, CRect(-5, -5, w + 5, h + 5));
    // Left 30 is already past the right edge and stays, while right 40 is cut to 20. The result is
    // inverted, so a caller must test for that before using its width of -10.
    EXPECT_EQ(view.IntersectRect(CRect(w + 10, 0, w + 20, 5)), CRect(w + 10, 0, w, 5));
    EXPECT_EQ(view.IntersectRect(CRect(3, 4, 5, 6)), CRect(3, 4, 5, 6));
}

TEST(CVeltoBufferTest, AvailableInspectRectKeepsAOnePixelBorder) {
    unsigned char memory[4];
    CVeltoBuffer view(memory, 100, 80);
    // Right and bottom are exclusive, so columns 1 to 98 remain and each has a neighbour on both
    // sides.
    EXPECT_EQ(view.GetAvailableInspectRect(CRect(0, 0, 100, 80)), CRect(1, 1, 99, 79));
    EXPECT_EQ(view.GetAvailableInspectRect(CRect(50, 50, 60, 60)), CRect(50, 50, 60, 60));
    // Unlike IntersectRect, a region with nothing left comes back as all zeros, not as an inverted
    // rectangle.
    EXPECT_EQ(view.GetAvailableInspectRect(CRect(200, 0, 300, 80)), CRect(0, 0, 0, 0));
    CVeltoBuffer tiny(memory, 2, 2);
    // A 2 x 2 view has no interior: the border leaves 1 to 1 in both directions, which is also
    // reported as zeros.
    EXPECT_EQ(tiny.GetAvailableInspectRect(CRect(0, 0, 2, 2)), CRect(0, 0, 0, 0));
    EXPECT_EQ(tiny.GetAvailableInspectRect(CRect(-50, -50, 50, 50)), CRect(0, 0, 0, 0));
}

TEST(StBufferSizeTest, ConstructionCopiesAndAssignment) {
    const stBufferSize size(5, 3);
    EXPECT_EQ(size.GetWidth(), 5);
    EXPECT_EQ(size.GetHeight(), 3);
    EXPECT_EQ(size.GetDataWidth(), 8);
    EXPECT_EQ(size.GetDataSize(), 24u);

    stBufferSize odd(5, 3);
    // A row width of 12 contradicts the 8 that width 5 yields, which makes a copied value
    // distinguishable from a recomputed one.
    odd.m_DataWidth = 12;
    stBufferSize assigned;
    assigned = odd;
    EXPECT_EQ(assigned.m_DataWidth, 12);  // assignment copies as it stands
    const stBufferSize constructed(odd);
    EXPECT_EQ(constructed.m_DataWidth, 8);  // construction recomputes
    const stBufferSize fromPointer(&odd);
    EXPECT_EQ(fromPointer.m_DataWidth, 8);
    EXPECT_EQ(fromPointer.m_Height, 3);
    const stBufferSize fromNull(static_cast<const stBufferSize*>(nullptr));
    EXPECT_EQ(fromNull.GetDataSize(), 0u);
}

// A view's sizes are ints: within its limit (row width x height below 2^31)
// they are exact; a geometry beyond it is refused with 0 by the int forms,
// never wrapped (50000 x 50000 once gave -1794967296), and the 64-bit forms
// stay exact. stBufferSize's unsigned count refuses what an unsigned cannot hold.
TEST(CVeltoBufferTest, SizesBeyondTheViewLimitAreRefusedNotWrapped) {
    // 46340 is the largest side whose square fits an int, and as a multiple of 4 it needs no
    // padding. At 46341 the row pads to 46344, adding 3 bytes per row. Rounding INT_MAX up would
    // leave the int range, so its expected row is 2147483644, the multiple of 4 below it. A width
    // of -5 rounds to a zero row, whereas -10 gives -4 and a data size of -12, which the unsigned
    // count reports as 0.
    const struct {
        int width, height;
        int size, dataSize;            // int forms
        long long size64, dataSize64;  // exact
        unsigned recordSize;           // stBufferSize::GetDataSize
    } cases[] = {
        {5, 3, 15, 24, 15, 24, 24u},
        {50000, 50000, 0, 0, 2500000000LL, 2500000000LL, 2500000000u},
        {46340, 46340, 2147395600, 2147395600, 2147395600LL, 2147395600LL, 2147395600u},
        {46341, 46341, 0, 0, 2147488281LL, 2147488281LL + 3 * 46341LL, 2147488281u + 3u * 46341u},
        {INT_MAX, INT_MAX, 0, 0, 4611686014132420609LL, 2147483644LL * INT_MAX, 0u},
        {65536, 65536, 0, 0, 4294967296LL, 4294967296LL, 0u},
        {-5, 3, -15, 0, -15, 0, 0u},
        {-10, 3, -30, -12, -30, -12, 0u},
        {0, 7, 0, 0, 0, 0, 0u},
    };
    unsigned char byte = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        const CVeltoBuffer view(&byte, c.width, c.height);
        EXPECT_EQ(view.GetSize(), c.size);
        EXPECT_EQ(view.GetDataSize(), c.dataSize);
        EXPECT_EQ(view.GetSize64(), c.size64);
        EXPECT_EQ(view.GetDataSize64(), c.dataSize64);
        EXPECT_EQ(stBufferSize(c.width, c.height).GetDataSize(), c.recordSize);
    }
}

// Addresses are formed in pointer-width arithmetic, so a row beyond 2^31
// bytes from the start (a caller's view into a huge image) is addressed exactly.
TEST(CVeltoBufferTest, AddressesAreExactBeyondAnIntOffset) {
    unsigned char byte = 0;
    const CVeltoBuffer view(&byte, 50000, 50000);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(&byte);
    // The offset is 2499999999, above INT_MAX. The difference is taken on integers and the address
    // is never read, as only one byte really exists.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.GetDataAddress(49999, 49999)) - base,
              49999ull * 50000ull + 49999ull);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view.GetDataAddress(0, 0)), base);
}

namespace {
// A view type of its own whose pixel test accepts only the diagonal.
class DiagonalView : public CVeltoBuffer {
public:
    using CVeltoBuffer::CVeltoBuffer;
    int IsValidPixel(int x, int y) override { return x == y && CVeltoBuffer::IsValidPixel(x, y); }
};
}  // namespace

TEST(CVeltoBufferTest, SetValidPixelAsksTheOverriddenPixelTest) {
    std::vector<unsigned char> memory(16, 0);
    DiagonalView view(memory.data(), 4, 4);
    // Calling through a base reference shows that the check is dispatched virtually: (1, 2) lies
    // inside the view, so the base test alone would let it through.
    CVeltoBuffer& base = view;
    EXPECT_EQ(base.SetValidPixel(1, 2, 5), 0);
    EXPECT_EQ(base.SetValidPixel(2, 2, 5), 1);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 5), 1);
    EXPECT_EQ(memory[2 * 4 + 2], 5);
}

TEST(CVeltoBufferTest, SetValidPixelOnASizeOnlyViewWritesNothing) {
    // Coordinates inside the size, but no memory to write into.
    CVeltoBuffer sizeOnly(nullptr, 4, 4);
    EXPECT_EQ(sizeOnly.SetValidPixel(1, 1, 7), 0);
    CShiftBuffer shift(sizeOnly, 1, 1);
    EXPECT_EQ(shift.SetValidPixel(0, 0, 7), 0);
}

#if defined(__GXX_ABI_VERSION)
namespace {
// The vtable slot a pointer to a virtual member designates (Itanium C++ ABI:
// the pointer field holds 1 + the slot's byte offset).
template <class Member>
long VirtualSlot(Member member) {
    // Mirrors the two-word layout of the member pointer; the assertion stops the build if the
    // sizes differ, since the copy would then misread it.
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof(member) == sizeof(raw), "Itanium member pointer");
    std::memcpy(&raw, &member, sizeof raw);
    // An even value is a plain function address and yields -1. With 8-byte pointers, slot 2 sits
    // at offset 16, so the field holds 17 and (17 - 1) / 8 gives 2.
    return (raw.ptr & 1) ? static_cast<long>((raw.ptr - 1) / sizeof(void*)) : -1;
}
}  // namespace

// Slots follow the order in which the virtual functions are declared, so adding one ahead of these
// or reordering them shifts the numbers, and code built against the old layout would call the
// wrong function.
TEST(CVeltoBufferTest, VirtualSlotsInTheDocumentedOrder) {
    // Slots 0 and 1 are the two destructor entries.
    EXPECT_EQ(VirtualSlot(&CVeltoBuffer::SetSize), 2);
    EXPECT_EQ(VirtualSlot(&CVeltoBuffer::GetAvailableInspectRect), 3);
    EXPECT_EQ(VirtualSlot(&CVeltoBuffer::IsValidPixel), 4);
}
#endif
