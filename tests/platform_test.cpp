/*
 * Pins down the behaviour of the Windows-style rectangle, string, file and bitmap header types
 * that platform.h supplies. Rectangle and string checks work on values alone, while the file
 * checks run in a temporary folder and confirm results on disk with ReadAll, after the CFile has
 * been closed. Failures are reported through return values or WriteFailed, so the tests check
 * those together with the state left behind.
 */
#include <veltobuffer/platform.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>

#include "test_support.h"

using velto_test::ReadAll;
using velto_test::TempFolder;
using velto_test::WriteAll;

TEST(CRectTest, DefaultIsZeroAndSizesFollowEdges) {
    const CRect empty;
    EXPECT_EQ(empty, CRect(0, 0, 0, 0));
    EXPECT_TRUE(empty.IsRectEmpty());
    const CRect r(2, 3, 12, 8);
    EXPECT_EQ(r.Width(), 10);
    EXPECT_EQ(r.Height(), 5);
    EXPECT_FALSE(r.IsRectEmpty());
    // A rectangle is empty as soon as one side is zero or negative: here the width is 0, and in
    // the next check the height is 4 - 5 = -1.
    EXPECT_TRUE(CRect(5, 0, 5, 10).IsRectEmpty());
    EXPECT_TRUE(CRect(0, 5, 10, 4).IsRectEmpty());
}

TEST(CRectTest, NormalizeSwapsEachAxisOnItsOwn) {
    // Only the horizontal edges are reversed, so left and right swap while top 2 and bottom 8 must
    // stay put.
    CRect r(10, 2, 4, 8);
    r.NormalizeRect();
    EXPECT_EQ(r, CRect(4, 2, 10, 8));
    CRect both(9, 7, 1, 3);
    both.NormalizeRect();
    EXPECT_EQ(both, CRect(1, 3, 9, 7));
}

TEST(CRectTest, SetRectFunctionAndMember) {
    CRect r;
    EXPECT_NE(SetRect(&r, 1, 2, 3, 4), 0);
    EXPECT_EQ(r, CRect(1, 2, 3, 4));
    EXPECT_EQ(SetRect(nullptr, 1, 2, 3, 4), 0);
    r.SetRect(-1, -2, 5, 6);
    EXPECT_EQ(r, CRect(-1, -2, 5, 6));
}

TEST(CRectTest, IntersectRectCases) {
    struct Case {
        CRect a, b, expected;
        int result;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}, 1},
        {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, 1},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 0, 0}, 0},  // touching edges do not overlap
        {{0, 0, 10, 10}, {20, 20, 30, 30}, {0, 0, 0, 0}, 0},
        {{0, 0, 10, 10}, {5, 5, 5, 8}, {0, 0, 0, 0}, 0},   // empty input
        {{8, 0, 2, 10}, {0, 0, 10, 10}, {0, 0, 0, 0}, 0},  // inverted input counts as empty
        {{-5, -5, 3, 3}, {-2, -8, 9, 1}, {-2, -5, 3, 1}, 1},
    };
    for (const Case& c : cases) {
        // Starts from values no case expects, so a miss must actively write the zero rectangle
        // rather than leave the output alone.
        CRect out(99, 99, 99, 99);
        EXPECT_EQ(IntersectRect(&out, &c.a, &c.b), c.result);
        EXPECT_EQ(out, c.expected);
    }
    // The destination may also be an input. Clearing it before both inputs have been read would
    // lose the first rectangle.
    CRect alias(0, 0, 10, 10);
    const CRect other(4, 4, 12, 12);
    EXPECT_EQ(IntersectRect(&alias, &alias, &other), 1);
    EXPECT_EQ(alias, CRect(4, 4, 10, 10));
}

TEST(CStringTest, HoldsTextAndFormatsAnyLength) {
    EXPECT_STREQ(CString().GetString(), "");
    EXPECT_STREQ(CString(static_cast<const char*>(nullptr)).GetString(), "");
    CString name("frames");
    EXPECT_EQ(name.GetLength(), 6);
    CString formatted;
    formatted.Format("%s\\%04d.bmp", name.GetString(), 7);
    EXPECT_STREQ(formatted, "frames\\0007.bmp");

    const std::string longFolder(5000, 'f');
    formatted.Format("%s\\%02d_%04d_%02d_%03d.bmp", longFolder.c_str(), 3, 12, 5, 42);
    // The suffix is 19 characters: a backslash, 03_, 0012_, 05_, 042 and .bmp. A fixed buffer
    // shorter than the whole text would cut it off.
    EXPECT_EQ(formatted.GetLength(), 5000 + 19);
    EXPECT_EQ(std::string(formatted).substr(5000), "\\03_0012_05_042.bmp");

    // Formatting a string with its own text as an argument.
    CString self("abc");
    // The arguments point into the string being replaced, so the new text has to be complete
    // before the old storage is changed or released.
    self.Format("%s-%s", self.GetString(), self.GetString());
    EXPECT_STREQ(self, "abc-abc");
}

// GoogleTest builds a new fixture for each test, so each gets its own TempFolder. It is destroyed
// after the test body, when the CFile objects local to that body are already closed.
class CFileTest : public ::testing::Test {
protected:
    TempFolder folder;
};

TEST_F(CFileTest, WriteOnlyExistingNeverCreates) {
    const std::string name = folder.File("missing.bin");
    CFile file;
    // Without modeCreate, opening a missing file for writing must fail with 0 and leave nothing on
    // disk.
    EXPECT_EQ(file.Open(name.c_str(), CFile::modeWrite | CFile::typeBinary), 0);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary), 0);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(CFileTest, WriteExistingKeepsContentAndCreateEmpties) {
    const std::string name = folder.File("data.bin");
    WriteAll(name, {1, 2, 3, 4, 5, 6});
    {
        CFile file;
        // Opening with 0x8001 keeps the six existing bytes, whereas 0x9001 further down empties
        // the file.
        ASSERT_NE(file.Open(name.c_str(), 0x8001), 0);
        EXPECT_EQ(file.GetLength(), 6u);
        // Seek returns the new position from the start of the file. Writing two bytes at 2
        // replaces 3 and 4 in place, and the 7 written at position 6 makes the length 7.
        EXPECT_EQ(file.Seek(2, CFile::begin), 2);
        const unsigned char patch[] = {9, 9};
        file.Write(patch, 2);
        EXPECT_EQ(file.Seek(0, CFile::end), 6);
        const unsigned char tail[] = {7};
        file.Write(tail, 1);  // past the end extends the file
        EXPECT_FALSE(file.WriteFailed());
    }  // the destructor closes
    EXPECT_EQ(ReadAll(name), (std::vector<unsigned char>{1, 2, 9, 9, 5, 6, 7}));

    CFile file;
    ASSERT_NE(file.Open(name.c_str(), 0x9001), 0);
    EXPECT_EQ(file.GetLength(), 0u);
    file.Close();
    EXPECT_EQ(ReadAll(name).size(), 0u);

    const std::string made = folder.File("made.bin");
    ASSERT_NE(file.Open(made.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary), 0);
    file.Close();
    EXPECT_TRUE(std::filesystem::exists(made));
}

TEST_F(CFileTest, ShortReadsAndSeeks) {
    const std::string name = folder.File("short.bin");
    WriteAll(name, {10, 20, 30, 40, 50});
    CFile file;
    ASSERT_NE(file.Open(name.c_str(), 0x8000), 0);
    unsigned char buffer[16] = {};
    // Two bytes before the end of five is position 3. The read asks for 16 bytes but only 40 and
    // 50 remain, so it returns 2, and the next one returns 0.
    EXPECT_EQ(file.Seek(-2, CFile::end), 3);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(buffer[0], 40);
    EXPECT_EQ(buffer[1], 50);
    EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
    // Seeking back after a read has hit the end must make reading possible again.
    EXPECT_EQ(file.Seek(1, CFile::begin), 1);
    EXPECT_EQ(file.Read(buffer, 2), 2u);
    EXPECT_EQ(buffer[0], 20);
    // A target before the start of the file is refused with -1.
    EXPECT_EQ(file.Seek(-10, CFile::begin), -1);
    // Writing to a file opened for reading fails and says so.
    file.Write(buffer, 1);
    EXPECT_TRUE(file.WriteFailed());
}

TEST_F(CFileTest, OperationsOnAClosedFileAreHarmless) {
    // Never opened, so each call must answer with its failure value: 0 bytes read, position -1,
    // length 0. Close has to tolerate this state too.
    CFile file;
    unsigned char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), 0u);
    EXPECT_EQ(file.Seek(0, CFile::begin), -1);
    EXPECT_EQ(file.GetLength(), 0u);
    file.Write(buffer, 4);
    EXPECT_TRUE(file.WriteFailed());
    file.Close();
    EXPECT_EQ(file.Open("", 0x8000), 0);
    EXPECT_EQ(file.Open(folder.Path().c_str(), 0x8000), 0);  // a folder is not a file
}

TEST_F(CFileTest, BackslashSeparatesFolders) {
    const std::filesystem::path sub = folder.Path() / "frames";
    std::filesystem::create_directory(sub);
    const std::string name = sub.string() + "\\0007.bmp";
    CFile file;
    ASSERT_NE(file.Open(name.c_str(), 0x9001), 0);
    file.Close();
    EXPECT_TRUE(std::filesystem::exists(sub / "0007.bmp"));
    // Where a backslash is an ordinary file name character, an untranslated name would create one
    // file called frames\0007.bmp directly in the folder. This check rules that out.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "frames\\0007.bmp"));
}

TEST(BmpRecordTest, PackedFieldOffsets) {
    // The 2-byte field before bfSize would normally be followed by two bytes of padding, placing
    // bfSize at 4. Offset 2 holds only with packing, which the headers need to match the byte
    // layout of a BMP file.
    EXPECT_EQ(offsetof(BITMAPFILEHEADER, bfSize), 2u);
    EXPECT_EQ(offsetof(BITMAPFILEHEADER, bfOffBits), 10u);
    EXPECT_EQ(offsetof(BITMAPINFOHEADER, biWidth), 4u);
    EXPECT_EQ(offsetof(BITMAPINFOHEADER, biBitCount), 14u);
    EXPECT_EQ(offsetof(BITMAPINFOHEADER, biClrImportant), 36u);
    EXPECT_EQ(offsetof(BITMAPINFO, bmiColors), 40u);
    EXPECT_EQ(sizeof(__int64), 8u);
}

// Width and Height subtract in 64 bits: a difference an int cannot hold is
// refused with 0 (such a rectangle is wider than any image), never a signed
// overflow; the 64-bit forms give it exactly.
TEST(CRectTest, SizesBeyondAnIntAreRefusedNotOverflowed) {
    // Each axis is judged on its own: in the first case the width 2000000000 + 1000000000 exceeds
    // INT_MAX and gives 0, while the height stays 8. Differences of exactly INT_MAX or INT_MIN
    // still fit, and a small negative size such as 2 - 5 = -3 is returned unchanged, so 0 does not
    // stand for every inverted rectangle.
    const struct {
        CRect rect;
        long long width, height;  // exact
        int intWidth, intHeight;  // what Width() / Height() answer
    } cases[] = {
        {CRect(-1000000000, 0, 2000000000, 8), 3000000000LL, 8, 0, 8},
        {CRect(0, -1000000000, 8, 2000000000), 8, 3000000000LL, 8, 0},
        {CRect(2000000000, 2000000000, -1000000000, -1000000000), -3000000000LL, -3000000000LL, 0, 0},
        {CRect(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 4294967295LL, 4294967295LL, 0, 0},
        {CRect(-1, -1, INT_MAX - 1, INT_MAX - 1), INT_MAX, INT_MAX, INT_MAX, INT_MAX},
        {CRect(0, 0, INT_MIN, INT_MIN), INT_MIN, INT_MIN, INT_MIN, INT_MIN},
        {CRect(5, 7, 2, 3), -3, -4, -3, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom);
        EXPECT_EQ(c.rect.Width64(), c.width);
        EXPECT_EQ(c.rect.Height64(), c.height);
        EXPECT_EQ(c.rect.Width(), c.intWidth);
        EXPECT_EQ(c.rect.Height(), c.intHeight);
    }
}
