#include <veltobuffer/veltopitch.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <new>

// ------------------------------------------------------------ difference line

namespace {

// An entry type that shows which entries were copied (a default-constructed
// entry reads -1) and whose array allocation can be made to fail on demand.
struct Entry {
    int value = -1;

    static bool failNext;
    static void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
    {
        if (failNext)
            return nullptr;
        return ::operator new[](bytes, std::nothrow);
    }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};
bool Entry::failNext = false;

struct FailAllocations {
    FailAllocations() { Entry::failNext = true; }
    ~FailAllocations() { Entry::failNext = false; }
};

}  // namespace

TEST(CVeltoHive1BTest, NewLineIsEmptyAndHasNoAddresses)
{
    CVeltoHive1B<__int64> line;
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 0);
    EXPECT_EQ(line.GetAddress(0), nullptr);
    EXPECT_EQ(line.GetAddress(-1), nullptr);
}

TEST(CVeltoHive1BTest, ShrinkingReusesTheBlockAndBoundsAddressesBySize)
{
    CVeltoHive1B<__int64> line;
    ASSERT_EQ(line.SetSize(10, 0), 1);
    __int64* const block = line.GetAddress(0);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 10; ++i)
        *line.GetAddress(i) = 100 + i;
    EXPECT_EQ(line.GetAddress(9), block + 9);
    EXPECT_EQ(line.GetAddress(10), nullptr);

    ASSERT_EQ(line.SetSize(4, 0), 1);
    EXPECT_EQ(line.GetSize(), 4);
    EXPECT_EQ(line.GetCapacity(), 10);
    EXPECT_EQ(line.GetAddress(0), block);
    EXPECT_EQ(line.GetAddress(3), block + 3);
    EXPECT_EQ(line.GetAddress(4), nullptr);  // inside the block, beyond the size
    EXPECT_EQ(line.GetAddress(-1), nullptr);

    // Growing back within the capacity keeps block and contents, keep or not.
    ASSERT_EQ(line.SetSize(10, 0), 1);
    EXPECT_EQ(line.GetAddress(0), block);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(*line.GetAddress(i), 100 + i) << "entry " << i;
}

TEST(CVeltoHive1BTest, GrowingCopiesTheEntriesInUseOnlyWhenAskedTo)
{
    for (int keep : {0, 1, 7}) {
        SCOPED_TRACE(keep);
        CVeltoHive1B<Entry> line;
        ASSERT_EQ(line.SetSize(6, 0), 1);
        for (int i = 0; i < 6; ++i)
            line.GetAddress(i)->value = 10 + i;
        ASSERT_EQ(line.SetSize(4, 0), 1);  // four in use, six in the block

        ASSERT_EQ(line.SetSize(10, keep), 1);
        EXPECT_EQ(line.GetSize(), 10);
        EXPECT_EQ(line.GetCapacity(), 10);
        for (int i = 0; i < 10; ++i) {
            const int expected = (keep != 0 && i < 4) ? 10 + i : -1;
            EXPECT_EQ(line.GetAddress(i)->value, expected) << "entry " << i;
        }
    }
}

TEST(CVeltoHive1BTest, GrowingKeepsSixtyFourBitValues)
{
    CVeltoHive1B<__int64> line;
    ASSERT_EQ(line.SetSize(3, 0), 1);
    const __int64 values[] = {INT64_MIN, -1, INT64_MAX};
    for (int i = 0; i < 3; ++i)
        *line.GetAddress(i) = values[i];
    ASSERT_EQ(line.SetSize(1000, 1), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(*line.GetAddress(i), values[i]);
    EXPECT_NE(line.GetAddress(999), nullptr);
    EXPECT_EQ(line.GetAddress(1000), nullptr);
}

TEST(CVeltoHive1BTest, FailedFirstAllocationLeavesTheLineEmpty)
{
    CVeltoHive1B<Entry> line;
    {
        FailAllocations fail;
        EXPECT_EQ(line.SetSize(5, 0), 0);
    }
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 0);
    EXPECT_EQ(line.GetAddress(0), nullptr);
    EXPECT_EQ(line.SetSize(5, 0), 1);
}

TEST(CVeltoHive1BTest, FailedGrowthKeepsTheOldBlockWithNothingInUse)
{
    CVeltoHive1B<Entry> line;
    ASSERT_EQ(line.SetSize(4, 0), 1);
    Entry* const block = line.GetAddress(0);
    for (int i = 0; i < 4; ++i)
        line.GetAddress(i)->value = 20 + i;
    {
        FailAllocations fail;
        EXPECT_EQ(line.SetSize(8, 1), 0);
    }
    EXPECT_EQ(line.GetSize(), 0);
    EXPECT_EQ(line.GetCapacity(), 4);
    EXPECT_EQ(line.GetAddress(0), nullptr);

    // The old block is still there to be reused.
    ASSERT_EQ(line.SetSize(4, 0), 1);
    EXPECT_EQ(line.GetAddress(0), block);
    EXPECT_EQ(line.GetAddress(3)->value, 23);
}

#ifndef NDEBUG
TEST(CVeltoHive1BDeathTest, SizeBelowOneIsAnAssertionNamingTheHeader)
{
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        CVeltoHive1B<__int64> line;
        EXPECT_DEATH(line.SetSize(size, 0), "include/veltobuffer/veltopitch");
    }
}
#else
TEST(CVeltoHive1BTest, SizeBelowOneFailsAndLeavesTheLineAsItWas)
{
    for (int size : {0, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        CVeltoHive1B<__int64> empty;
        EXPECT_EQ(empty.SetSize(size, 1), 0);
        EXPECT_EQ(empty.GetSize(), 0);
        EXPECT_EQ(empty.GetAddress(0), nullptr);

        CVeltoHive1B<__int64> sized;
        ASSERT_EQ(sized.SetSize(3, 0), 1);
        __int64* const block = sized.GetAddress(0);
        *sized.GetAddress(2) = 42;
        EXPECT_EQ(sized.SetSize(size, 1), 0);
        EXPECT_EQ(sized.GetSize(), 3);
        EXPECT_EQ(sized.GetCapacity(), 3);
        EXPECT_EQ(sized.GetAddress(0), block);
        EXPECT_EQ(*sized.GetAddress(2), 42);
    }
}
#endif
