// The BMP header record, the whole-file loader and the file-backed region buffers.
#include <veltobuffer/imagefile.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "blockalloc.h"
#include "bmp_reference.h"
#include "test_support.h"

using velto_test::Le32;
using velto_test::MakeBmpBytes;
using velto_test::PutLe16;
using velto_test::PutLe32;
using velto_test::ReadAll;
using velto_test::TempFolder;
using velto_test::WriteAll;

namespace {

// Views the record as raw bytes, so a comparison also covers reserved fields and palette entries.
// This needs the record to have no padding, which the size and offset checks of the first test
// establish.
std::vector<unsigned char> HeaderBytes(const stImageFileHeader& header) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&header);
    return std::vector<unsigned char>(p, p + sizeof(header));
}

// Exposes the capacity the loader keeps.
class InspectableImage : public CImageBuffer {
public:
    // In bytes, not pixels: a 3 x 2 image has rows of 4 bytes and a capacity of 8. The tests use
    // it to tell a kept block from a new one.
    int Capacity() const { return m_Capacity; }
};

// Stored pixel area of `rows` rows of `stride` bytes, byte value from its place.
std::vector<unsigned char> Pattern(int stride, int rows, int seed) {
    // The cast comes before the product, so the byte count is computed as size_t and not as int.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(stride) * rows);
    // 7 is odd, so the values repeat only after 256 bytes. A row read from a neighbouring place
    // therefore differs: with a stride of 8 the next row starts 56 higher.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + seed);
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------- header record

TEST(ImageFileHeader, DefaultHeaderIsAnEmpty8BitGrayBmp) {
    const stImageFileHeader header;
    const std::vector<unsigned char> b = HeaderBytes(header);
    // 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes: 14 + 40 +
    // 1024 = 1078. It is an ASSERT because the reads below index into these bytes.
    ASSERT_EQ(b.size(), 1078u);
    // Offset 14 is not a multiple of 4. With natural alignment the info header would move to 16
    // and the record would no longer match the file byte for byte.
    EXPECT_EQ(offsetof(stImageFileHeader, m_InfoHeader), 14u);
    EXPECT_EQ(offsetof(stImageFileHeader, m_Palette), 54u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(Le32(b, 2), 1078u);   // bfSize
    EXPECT_EQ(Le32(b, 6), 0u);      // both reserved fields
    EXPECT_EQ(Le32(b, 10), 1078u);  // bfOffBits
    EXPECT_EQ(Le32(b, 14), 40u);    // biSize
    EXPECT_EQ(Le32(b, 18), 0u);
    EXPECT_EQ(Le32(b, 22), 0u);
    EXPECT_EQ(velto_test::Le16(b, 26), 1);
    EXPECT_EQ(velto_test::Le16(b, 28), 8);
    EXPECT_EQ(Le32(b, 30), 0u);
    EXPECT_EQ(Le32(b, 34), 0u);
    EXPECT_EQ(Le32(b, 38), 2923u);
    EXPECT_EQ(Le32(b, 42), 2923u);
    EXPECT_EQ(Le32(b, 46), 0u);
    EXPECT_EQ(Le32(b, 50), 0u);
    for (int i = 0; i < 256; ++i) {
        // An entry is four bytes: blue, green, red, reserved. Entry 0 is at byte 54 and entry 255
        // at 54 + 1020 = 1074, which ends the record at 1078.
        const std::size_t at = 54 + 4 * i;
        ASSERT_TRUE(b[at] == i && b[at + 1] == i && b[at + 2] == i && b[at + 3] == 0) << "palette entry " << i;
    }
    EXPECT_EQ(b[54 + 4 * 200], 200);
    // The info header and the palette lie next to each other in the record, so a pointer to byte
    // 14 serves as one BITMAPINFO.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(const_cast<stImageFileHeader&>(header).GetBitmapInfo()),
              reinterpret_cast<const unsigned char*>(&header) + 14);
}

// The image size is the row width, rounded up to a multiple of 4, times the height, and the file
// size adds the 1078 header bytes. For 10 x 3 that is 12 * 3 = 36 and 1114. For 10 x -3 the image
// size wraps to 2^32 - 36, and adding 1078 wraps back to 1042.
TEST(ImageFileHeader, ChangeSizeSetsOnlyTheSizeFields) {
    struct Case {
        int width, height;
        unsigned sizeImage, fileSize;
    };
    const Case cases[] = {
        {10, 3, 36, 1114}, {640, 480, 307200, 308278},      {1, 1, 4, 1082},
        {0, 0, 0, 1078},   {10, -3, 0u - 36u, 1078u - 36u},  // 32-bit fields: the negative count wraps
    };
    // Snapshot of a default header, the reference for the fields that ChangeSize must leave alone.
    const std::vector<unsigned char> untouched = HeaderBytes(stImageFileHeader());
    for (const Case& c : cases) {
        stImageFileHeader header;
        header.ChangeSize(c.width, c.height);
        EXPECT_EQ(header.GetWidth(), c.width);
        EXPECT_EQ(header.GetHeight(), c.height);
        EXPECT_EQ(header.GetDataSize(), c.sizeImage) << c.width << " x " << c.height;
        // bfSize starts at byte 2 and so is not aligned. EXPECT_EQ binds references to its
        // arguments, and the unary plus hands it a copy of the value instead of the packed field.
        EXPECT_EQ(+header.m_FileHeader.bfSize, c.fileSize) << c.width << " x " << c.height;
        EXPECT_EQ(header.GetDataOffset(), 1078u);
        std::vector<unsigned char> b = HeaderBytes(header);
        // Blanks bfSize, width, height and biSizeImage, the four fields that may differ. Three of
        // them are 0 in a default header; bfSize is 1078 there and is put back separately. What
        // remains must equal the snapshot.
        for (std::size_t at : {2u, 18u, 22u, 34u}) std::memset(&b[at], 0, 4);
        PutLe32(b, 2, 1078);
        EXPECT_EQ(b, untouched) << "a field other than the sizes changed";
    }
}

TEST(ImageFileHeader, ChangeSizeOfHugeSizesIsDefined) {
    stImageFileHeader header;
    // INT_MAX rounds up to 2^31, one more than an int holds. The product 2^31 * (2^31 - 1) is 2^62
    // - 2^31, whose low 32 bits are 0x80000000, the value expected below.
    header.ChangeSize(INT_MAX, INT_MAX);  // row width rule and product both pass 32 bits
    EXPECT_EQ(header.GetWidth(), INT_MAX);
    EXPECT_EQ(header.GetDataSize(), static_cast<unsigned>(0x80000000ull * INT_MAX));
}

// A height of 0 or below still counts as valid here. A caller that needs usable rows has to check
// the height itself, as the loaders do with their own limits.
TEST(ImageFileHeader, IsValidHeaderLooksAtTheWidthOnly) {
    const struct {
        int width, height, valid;
    } cases[] = {{0, 5, 0}, {-1, 5, 0}, {INT_MIN, 1, 0}, {1, 0, 1}, {1, -7, 1}, {640, 480, 1}};
    for (const auto& c : cases) {
        stImageFileHeader header;
        header.ChangeSize(c.width, c.height);
        EXPECT_EQ(header.IsValidHeader(), c.valid) << c.width << " x " << c.height;
    }
}

TEST(ImageFileHeader, CopyCopiesAllBytes) {
    stImageFileHeader a;
    a.ChangeSize(33, 7);
    // The reserved bytes are set because a copy made field by field could easily leave them out.
    a.m_Palette[17].rgbReserved = 99;
    a.m_FileHeader.bfReserved2 = 5;
    stImageFileHeader b;
    b = a;
    EXPECT_EQ(HeaderBytes(b), HeaderBytes(a));
    // Copy construction is a separate path from the assignment above, so it gets its own
    // comparison.
    const stImageFileHeader c(a);
    EXPECT_EQ(HeaderBytes(c), HeaderBytes(a));
}

// The record is read byte for byte, then the two size fields are recomputed from width and height.
// The file stores 12345 and 777, but the header ends up with 12 * 3 = 36 and 1078 + 36 = 1114.
TEST(ImageFileHeader, ReadFromOpenFileRecomputesSizesAndStopsAt1078) {
    TempFolder folder;
    std::vector<unsigned char> file = MakeBmpBytes(10, 3, Pattern(12, 3, 1));
    PutLe32(file, 2, 12345);  // stored bfSize and biSizeImage are not believed
    PutLe32(file, 34, 777);
    file[54 + 4 * 9] = 1;  // an odd palette is taken as it comes
    WriteAll(folder.File("a.bmp"), file);

    stImageFileHeader header;
    CFile f;
    ASSERT_TRUE(f.Open(folder.File("a.bmp").c_str(), CFile::modeRead | CFile::typeBinary));
    header.ReadFromFile(f);
    // The reader takes exactly the header record, so the file position is left at byte 1078,
    // directly after the palette.
    EXPECT_EQ(f.Seek(0, CFile::current), 1078);
    EXPECT_EQ(header.GetWidth(), 10);
    EXPECT_EQ(header.GetHeight(), 3);
    EXPECT_EQ(header.GetDataSize(), 36u);
    EXPECT_EQ(+header.m_FileHeader.bfSize, 1114u);
    EXPECT_EQ(header.m_Palette[9].rgbBlue, 1);
}

TEST(ImageFileHeader, ShortFileLeavesTheBytesItDoesNotHold) {
    TempFolder folder;
    std::vector<unsigned char> file = MakeBmpBytes(6, 2, Pattern(8, 2, 0));
    file.resize(30);  // ends inside the info header, after biBitCount
    WriteAll(folder.File("short.bmp"), file);

    stImageFileHeader header;
    // Both marks lie beyond byte 30, in the part the file does not reach. If the reader cleared
    // the record first, they would be lost.
    header.m_Palette[3].rgbRed = 77;
    header.m_InfoHeader.biXPelsPerMeter = 5;
    header.ReadFromFile(CString(folder.File("short.bmp")));
    EXPECT_EQ(header.GetWidth(), 6);
    EXPECT_EQ(header.GetHeight(), 2);
    // biSizeImage is at byte 34, past the end of this file, yet it is 16: it is computed from the
    // width and height that were read, 8 * 2.
    EXPECT_EQ(header.GetDataSize(), 16u);
    EXPECT_EQ(+header.m_InfoHeader.biXPelsPerMeter, 5);  // byte 38 not in the file
    EXPECT_EQ(header.m_Palette[3].rgbRed, 77);
}

TEST(ImageFileHeader, ReadByNameOfMissingFileChangesNothingAndCreatesNothing) {
    TempFolder folder;
    stImageFileHeader header;
    // Gives the header values other than the defaults, so that a reset would show as well as a
    // partial read.
    header.ChangeSize(12, 4);
    const std::vector<unsigned char> before = HeaderBytes(header);
    const std::string name = folder.File("missing.bmp");
    header.ReadFromFile(CString(name));
    EXPECT_EQ(HeaderBytes(header), before);
    // Opening for reading must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(ImageFileHeader, ReadByNameLeavesTheFileAsItWas) {
    TempFolder folder;
    const std::vector<unsigned char> file = MakeBmpBytes(4, 1, {1, 2, 3, 4});
    const std::string name = folder.File("kept.bmp");
    WriteAll(name, file);
    // With read permission alone, an open that also asks for write access fails for an ordinary
    // user. The width would then stay 0 and the check below would notice.
    std::filesystem::permissions(name, std::filesystem::perms::owner_read);
    stImageFileHeader header;
    header.ReadFromFile(CString(name));
    EXPECT_EQ(header.GetWidth(), 4);
    EXPECT_EQ(ReadAll(name), file);
}

// ---------------------------------------------------------------- CImageBuffer sizes

TEST(ImageBuffer, StartsEmptyWithADefaultHeader) {
    CImageBuffer image;
    EXPECT_EQ(image.GetDataAddress(), nullptr);
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    EXPECT_EQ(image.IsValidBuffer(), 0);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(image.GetFileHeader(), nullptr);
    EXPECT_EQ(HeaderBytes(*image.GetFileHeader()), HeaderBytes(stImageFileHeader()));
}

// A size is checked before anything is changed, so after a refusal the pointer, the geometry, the
// capacity and the header are as before. This differs from an allocation failure, which leaves the
// buffer empty.
TEST(ImageBuffer, RefusedSizesChangeNothing) {
    const struct {
        int width, height;
    } refused[] = {
        {0, 5},
        {5, 0},
        {-1, 5},
        {5, -1},
        {-8, -8},
        {65536, 65536},  // 2^32 bytes: wraps to 0 in 32 bits
        {65536, 32768},  // 2^31 bytes: one past what an int counts
        {INT_MAX, 1},    // the row width rule itself passes 32 bits
        {INT_MAX, INT_MAX},
        {46341, 46341},
        {1, INT_MAX},
    };
    InspectableImage image;
    // 3 x 2 takes rows of 4 bytes, 8 bytes in total. These are the values that must survive each
    // refusal.
    ASSERT_EQ(image.SetSize(3, 2), 1);
    image.GetFileHeader()->m_Palette[0].rgbRed = 9;  // marks the header
    unsigned char* const data = image.GetDataAddress();
    const std::vector<unsigned char> header = HeaderBytes(*image.GetFileHeader());
    for (const auto& r : refused) {
        EXPECT_EQ(image.SetSize(r.width, r.height), 0) << r.width << " x " << r.height;
        EXPECT_EQ(image.GetDataAddress(), data);
        EXPECT_EQ(image.GetWidth(), 3);
        EXPECT_EQ(image.GetHeight(), 2);
        EXPECT_EQ(image.GetDataWidth(), 4);
        EXPECT_EQ(image.Capacity(), 8);
        EXPECT_EQ(HeaderBytes(*image.GetFileHeader()), header);
    }
}

// The block is replaced only when the new size needs more bytes than the capacity. After 10 x 3
// the capacity is 36; 2 x 2 needs 8 and stays on the same block, 9 x 4 needs 48 and gets a new
// one.
TEST(ImageBuffer, MemoryGrowsAndIsKeptWhenShrinking) {
    InspectableImage image;
    ASSERT_EQ(image.SetSize(10, 3), 1);
    EXPECT_EQ(image.GetDataWidth(), 12);
    EXPECT_EQ(image.Capacity(), 36);
    EXPECT_EQ(image.GetFileHeader()->GetDataSize(), 36u);
    // Numbering the bytes shows where a pixel is read from once the row width has changed from 12
    // to 4.
    for (int i = 0; i < 36; ++i) image.GetDataAddress()[i] = static_cast<unsigned char>(i);
    unsigned char* const block = image.GetDataAddress();

    ASSERT_EQ(image.SetSize(2, 2), 1);  // shrink: same block, contents not moved
    EXPECT_EQ(image.GetDataAddress(), block);
    EXPECT_EQ(image.Capacity(), 36);
    EXPECT_EQ(image.GetPixel(1, 1), 5);  // byte 1 * 4 + 1 of the untouched block
    EXPECT_EQ(image.GetFileHeader()->GetWidth(), 2);
    EXPECT_EQ(+image.GetFileHeader()->m_FileHeader.bfSize, 1078u + 8u);

    ASSERT_EQ(image.SetSize(9, 4), 1);  // 12 x 4 = 48 > 36: a new block
    EXPECT_EQ(image.Capacity(), 48);
    EXPECT_EQ(image.GetFileHeader()->GetHeight(), 4);
}

// After a release the buffer's width and its header's width disagree, 0 against 5, until the next
// SetSize brings them together. Use the buffer's own values to learn whether there are pixels.
TEST(ImageBuffer, ReleaseImageEmptiesButKeepsTheHeader) {
    InspectableImage image;
    ASSERT_EQ(image.SetSize(5, 5), 1);
    image.ReleaseImage();
    EXPECT_EQ(image.IsValidBuffer(), 0);
    EXPECT_EQ(image.GetDataAddress(), nullptr);
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    EXPECT_EQ(image.GetDataWidth(), 0);
    EXPECT_EQ(image.GetFileHeader()->GetWidth(), 5);
    // The object stays usable after a release: SetSize provides a block of 8 * 8 = 64 bytes again.
    ASSERT_EQ(image.SetSize(8, 8), 1);
    EXPECT_EQ(image.Capacity(), 64);
    EXPECT_EQ(image.IsValidBuffer(), 1);
}

TEST(ImageBuffer, MemoryThatCannotBeHadLeavesTheBufferEmpty) {
    InspectableImage image;
    ASSERT_EQ(image.SetSize(3, 2), 1);
    // Arms one failure. The larger size must really need a new block for it to take effect: 40 x
    // 30 is 1200 bytes against the 8 held now.
    velto::detail::FailNextAllocations(1);
    EXPECT_EQ(image.SetSize(40, 30), 0);  // 40 x 30 needs a larger block
    // Disarms the hook, so that a failure not used up cannot spill into later allocations or other
    // tests.
    velto::detail::FailNextAllocations(0);
    // The old 3 x 2 pixels do not survive a failed growth. Callers must treat the buffer as empty
    // after a 0 of this kind, while the header still shows the earlier size.
    EXPECT_EQ(image.IsValidBuffer(), 0);
    EXPECT_EQ(image.GetDataAddress(), nullptr);
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetHeight(), 0);
    EXPECT_EQ(image.Capacity(), 0);
    EXPECT_EQ(image.GetFileHeader()->GetWidth(), 3);  // as after ReleaseImage

    ASSERT_EQ(image.SetSize(40, 30), 1);  // memory again: a usable buffer
    EXPECT_EQ(image.Capacity(), 1200);
    EXPECT_EQ(image.GetFileHeader()->GetWidth(), 40);
}

TEST(ImageBuffer, ForeignPointerSetThroughTheBaseIsNeverFreed) {
    // A pointer set through the base class used to be taken for the owned
    // block: the next growth or the destructor freed the caller's memory.
    unsigned char foreign[64] = {};
    {
        // The inner scope makes the destructor run before the last check on `foreign`. That array
        // is on the stack, so handing it to a deallocator would be an error in itself.
        InspectableImage image;
        CVeltoBuffer& base = image;
        base.SetBuffer(foreign, 4, 4);  // the SetSize it calls provides the own block
        EXPECT_EQ(image.IsValidBuffer(), 1);
        EXPECT_NE(image.GetDataAddress(), foreign);
        unsigned char* const block = image.GetDataAddress();

        // Changes the data address but not the owned block or its capacity of 16. SetSize must
        // therefore decide by the owned block and not by the current address.
        base.ChangeData(foreign);
        ASSERT_EQ(image.SetSize(2, 2), 1);  // fits the block: back on it
        EXPECT_EQ(image.GetDataAddress(), block);
        // A null address must not be mistaken for having no block. If it were, SetSize would
        // allocate again and lose the first block.
        base.ChangeData(nullptr);
        ASSERT_EQ(image.SetSize(4, 4), 1);  // still the same block, none leaked
        EXPECT_EQ(image.GetDataAddress(), block);
        EXPECT_EQ(image.Capacity(), 16);

        // 8 x 8 needs 64 bytes, more than the 16 held, so this growth does free a block while the
        // current address is the foreign one.
        base.ChangeData(foreign);
        ASSERT_EQ(image.SetSize(8, 8), 1);  // grows: frees its own block only
        EXPECT_NE(image.GetDataAddress(), foreign);
        // Leaves the foreign address in place for the destructor, the last point where the two
        // pointers could be confused.
        base.ChangeData(foreign);
    }  // the destructor frees the block, not `foreign`
    EXPECT_EQ(foreign[0], 0);
}

// ---------------------------------------------------------------- CImageBuffer loading

TEST(ImageBuffer, LoadsBottomUpRowsWithTheirPadding) {
    TempFolder folder;
    // 5 x 2: each stored row is 8 bytes; bytes 5 ... 7 are padding.
    const std::vector<unsigned char> stored = {10, 11, 12, 13, 14, 90, 91, 92,   // bottom row
                                               20, 21, 22, 23, 24, 93, 94, 95};  // top row
    WriteAll(folder.File("five.bmp"), MakeBmpBytes(5, 2, stored));

    CImageBuffer image;
    ASSERT_EQ(image.ReadFromFile(CString(folder.File("five.bmp"))), 1);
    ASSERT_EQ(image.GetWidth(), 5);
    ASSERT_EQ(image.GetHeight(), 2);
    ASSERT_EQ(image.GetDataWidth(), 8);
    // A BMP with positive height stores its bottom row first, so display row 0 comes from the
    // second stored row. All 8 bytes are compared, because the padding is loaded as the file holds
    // it.
    EXPECT_EQ(std::vector<unsigned char>(image.GetDataAddress(0, 0), image.GetDataAddress(0, 0) + 8),
              std::vector<unsigned char>(stored.begin() + 8, stored.end()));
    EXPECT_EQ(std::vector<unsigned char>(image.GetDataAddress(0, 1), image.GetDataAddress(0, 1) + 8),
              std::vector<unsigned char>(stored.begin(), stored.begin() + 8));
    EXPECT_EQ(image.GetFileHeader()->GetDataSize(), 16u);
}

TEST(ImageBuffer, RowsStartAtTheFilesDataOffset) {
    TempFolder folder;
    std::vector<unsigned char> file = MakeBmpBytes(4, 2, {});
    // The headers end at byte 1078. Two filler bytes follow and the rows start at 1080, which the
    // patched bfOffBits says.
    file.insert(file.end(), {0xAA, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8});
    PutLe32(file, 10, 1080);
    WriteAll(folder.File("gap.bmp"), file);
    CImageBuffer image;
    ASSERT_EQ(image.ReadFromFile(CString(folder.File("gap.bmp"))), 1);
    // The first stored row, 1 to 4, is the bottom one. A loader that assumed byte 1078 would give
    // 0xAA here.
    EXPECT_EQ(image.GetPixel(0, 1), 1);
    EXPECT_EQ(image.GetPixel(3, 0), 8);
}

TEST(ImageBuffer, LargeFilesLoadWholeAndCutShort) {
    // Enough rows for the loader to read them in several blocks; cut inside a
    // row, the rows the file lacks keep their earlier contents.
    TempFolder folder;
    const int width = 1001, rowWidth = 1004, height = 700;
    const std::vector<unsigned char> whole = MakeBmpBytes(width, height, Pattern(rowWidth, height, 2));
    // Three lengths: complete, one byte short, and cut 17 bytes into stored row 523. In the last
    // case that row is display row 699 - 523 = 176, so rows 0 to 175 and the rest of row 176 must
    // keep their earlier bytes.
    for (std::size_t size : {whole.size(), whole.size() - 1, std::size_t{1078 + 523 * rowWidth + 17}}) {
        SCOPED_TRACE(size);
        WriteAll(folder.File("big.bmp"), std::vector<unsigned char>(whole.begin(), whole.begin() + size));
        CImageBuffer image;
        // The image gets the final size before the load, so the loader finds the block large
        // enough and keeps it. Without this the 0xEE marks would not be there to compare with.
        ASSERT_EQ(image.SetSize(width, height), 1);
        std::memset(image.GetDataAddress(), 0xEE, static_cast<std::size_t>(rowWidth) * height);
        ASSERT_EQ(image.ReadFromFile(CString(folder.File("big.bmp"))), 1);
        for (int y = 0; y < height; ++y) {
            // File position of display row y. The order is bottom-up, so the last display row sits
            // at 1078 and the first at the far end.
            const std::size_t start = 1078 + static_cast<std::size_t>(height - 1 - y) * rowWidth;
            for (int i = 0; i < rowWidth; ++i) {
                // Bytes past the cut are expected to hold the mark from the memset, neither zero
                // nor data from another row.
                const unsigned char expected = start + i < size ? whole[start + i] : 0xEE;
                ASSERT_EQ(image.GetDataAddress(0, y)[i], expected) << "row " << y << " byte " << i;
            }
        }
    }
}

// The header is read before the size is judged. After this refusal the header says 5 x -2 while
// the buffer is still 3 x 3 with its pixels. CBmpLoader differs: it accepts top-down files.
TEST(ImageBuffer, NegativeHeightIsRefusedWith0ButTheHeaderIsRead) {
    TempFolder folder;
    WriteAll(folder.File("topdown.bmp"), MakeBmpBytes(5, -2, Pattern(8, 2, 3)));
    CImageBuffer image;
    ASSERT_EQ(image.SetSize(3, 3), 1);
    image.MemSet(0x5A);
    unsigned char* const data = image.GetDataAddress();

    EXPECT_EQ(image.ReadFromFile(CString(folder.File("topdown.bmp"))), 0);
    EXPECT_EQ(image.GetDataAddress(), data);
    EXPECT_EQ(image.GetWidth(), 3);
    EXPECT_EQ(image.GetHeight(), 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(image.GetPixel(x, y), 0x5A);
    EXPECT_EQ(image.GetFileHeader()->GetWidth(), 5);
    EXPECT_EQ(image.GetFileHeader()->GetHeight(), -2);
}

TEST(ImageBuffer, MissingFileReturns0AndChangesNothing) {
    TempFolder folder;
    CImageBuffer image;
    ASSERT_EQ(image.SetSize(4, 4), 1);
    // Marks the header, so that a header reset to its defaults would be noticed even though the
    // size stays the same.
    image.GetFileHeader()->m_Palette[1].rgbRed = 42;
    const std::vector<unsigned char> header = HeaderBytes(*image.GetFileHeader());
    EXPECT_EQ(image.ReadFromFile(CString(folder.File("none.bmp"))), 0);
    EXPECT_EQ(image.ReadFromFile(CString(folder.Path().string())), 0);  // a folder is no file
    EXPECT_EQ(image.GetWidth(), 4);
    EXPECT_EQ(HeaderBytes(*image.GetFileHeader()), header);
}

// Every malformed file gives the defined result: a size below one pixel or
// beyond the caps (a side above 1,000,000, rows above 2^30 bytes) is refused
// with 0 before any memory is sized and the earlier 6 x 4 buffer stays;
// otherwise the load returns 1, every byte the file holds lands in its row and
// every byte it lacks keeps the earlier contents. Under the sanitizers this
// also shows that nothing outside the buffer is touched.
TEST(ImageBuffer, MalformedFilesGiveDefinedResults) {
    // Base for the cases: 1078 header bytes and 4 rows of 8, 1110 bytes in total.
    const std::vector<unsigned char> good = MakeBmpBytes(6, 4, Pattern(8, 4, 11));
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
    };
    std::vector<Case> cases;
    // Copies the good file and overwrites one 32-bit field. The offsets used are 10 for bfOffBits,
    // 18 for the width and 22 for the height.
    auto patched = [&](const char* name, std::size_t at, std::uint32_t value) {
        std::vector<unsigned char> f = good;
        PutLe32(f, at, value);
        cases.push_back({name, f});
    };
    // The cuts fall on and inside fields: 14 ends the file header, 20 splits the width, 22 and 26
    // come after width and height, 54 precedes the palette. 1081 splits the first stored row, 1086
    // ends it, and 1100 falls inside the third.
    for (std::size_t cut : {0u, 1u, 2u, 10u, 14u, 18u, 20u, 22u, 26u, 30u, 54u, 600u, 1078u, 1081u, 1086u, 1100u})
        cases.push_back({"truncated", std::vector<unsigned char>(good.begin(), good.begin() + cut)});
    patched("zero width", 18, 0);
    patched("negative width", 18, static_cast<std::uint32_t>(-6));
    patched("huge width", 18, 0x7FFFFFFF);
    patched("row width rule overflows", 18, 0x7FFFFFFE);
    patched("zero height", 22, 0);
    patched("negative height", 22, static_cast<std::uint32_t>(-4));
    patched("most negative height", 22, 0x80000000u);
    patched("huge height", 22, 0x7FFFFFFF);
    // Width and height patched together.
    auto sized = [&](const char* name, std::uint32_t width, std::uint32_t height) {
        std::vector<unsigned char> f = good;
        PutLe32(f, 18, width);
        PutLe32(f, 22, height);
        cases.push_back({name, f});
    };
    sized("product wraps to 0", 65536, 65536);      // 2^32: 0 in 32-bit arithmetic
    sized("product wraps to small", 65537, 65535);  // 2^32 + 65535 (after rounding): small in 32 bits
    sized("product passes INT_MAX", 46341, 46341);
    // 2,147,395,600 bytes from a file of a few: beyond the cap.
    sized("product just below INT_MAX", 46340, 46340);
    sized("rows just above the byte cap", 32772, 32768);  // one row width step past 2^30 bytes
    sized("width above the side cap", 1000001, 1);
    sized("height above the side cap", 1, 1000001);
    sized("width at the side cap", 1000000, 1);
    sized("height at the side cap", 1, 1000000);
    // Negative times negative: a positive count.
    sized("negative width and height", static_cast<std::uint32_t>(-8), static_cast<std::uint32_t>(-8));
    // An offset beyond the file is accepted by this loader: it returns 1 and no row receives a
    // byte.
    patched("bfOffBits past the end", 10, 5000);
    patched("bfOffBits largest", 10, 0xFFFFFFFFu);
    // An offset inside the headers is taken literally, so the rows are filled with header bytes
    // from byte 2 on.
    patched("bfOffBits inside the header", 10, 2);
    patched("lying bfSize and biSizeImage", 2, 3);
    {
        // This loader does not look at signature, bit depth or compression. The expected result
        // below depends on size and offset alone, so these files load as rows of single bytes.
        // CBmpLoader refuses the same headers.
        std::vector<unsigned char> f = good;
        PutLe16(f, 28, 24);
        cases.push_back({"24-bit header", f});
        f = good;
        PutLe32(f, 30, 1);  // BI_RLE8
        cases.push_back({"RLE header", f});
        f = good;
        f[0] = 'X';
        PutLe32(f, 14, 12);
        cases.push_back({"no signature, core header size", f});
    }

    TempFolder folder;
    const std::string name = folder.File("bad.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.file.size()) + " bytes");
        WriteAll(name, c.file);
        InspectableImage image;
        ASSERT_EQ(image.SetSize(6, 4), 1);
        image.MemSet(0xEE);
        // Columns 6 and 7 are the padding of the 8-byte rows. Setting them too makes sure that all
        // 32 bytes hold the mark which the byte checks below expect.
        for (int y = 0; y < 4; ++y)
            for (int x = 6; x < 8; ++x) image.SetPixel(x, y, 0xEE);

        // What the file says, from its bytes (missing bytes: default header 0).
        std::vector<unsigned char> padded = c.file;
        // Brings the copy to header length, so that the field reads below stay inside it even for
        // a file of 0 bytes.
        padded.resize(1078, 0);
        // A field the file does not hold in full keeps what SetSize(6, 4) put in the header, so
        // the fallbacks are 6, 4 and 1078. The cut at byte 20 splits the width, but the two bytes
        // it holds and the two kept ones still make 6.
        const int width = c.file.size() >= 22 ? static_cast<int>(Le32(padded, 18)) : 6;
        const int height = c.file.size() >= 26 ? static_cast<int>(Le32(padded, 22)) : 4;
        const std::uint32_t offBits = c.file.size() >= 14 ? Le32(padded, 10) : 1078;
        // Computed in 64 bits, so no case wraps. Division truncates toward zero: width -8 gives -5
        // / 4 * 4 = -4, and with height -8 the result is a harmless-looking 32. That is why both
        // sides are tested as well as the product.
        const long long bytes = (static_cast<long long>(width) + 3) / 4 * 4 * height;
        const bool accepted =
            width >= 1 && height >= 1 && width <= 1000000 && height <= 1000000 && bytes <= (1LL << 30);

        ASSERT_EQ(image.ReadFromFile(CString(name)), accepted ? 1 : 0);
        // The header takes over the file's size even when the load is refused.
        EXPECT_EQ(image.GetFileHeader()->GetWidth(), width);
        EXPECT_EQ(image.GetFileHeader()->GetHeight(), height);
        if (!accepted) {
            EXPECT_EQ(image.GetWidth(), 6);
            EXPECT_EQ(image.GetHeight(), 4);
            for (int i = 0; i < 32; ++i) ASSERT_EQ(image.GetDataAddress()[i], 0xEE) << "byte " << i;
            continue;
        }
        ASSERT_EQ(image.GetWidth(), width);
        ASSERT_EQ(image.GetHeight(), height);
        const int rowWidth = image.GetDataWidth();
        // If the size needs at most the 32 bytes already held, the block is reused and missing
        // bytes still hold 0xEE. A larger size gets a new block whose contents are not specified,
        // so bytes missing from the file are not checked there.
        const bool keptBlock = static_cast<long long>(rowWidth) * height <= 32;
        for (int y = 0; y < height; ++y) {
            for (int i = 0; i < rowWidth; ++i) {
                // 64-bit arithmetic matters for the largest bfOffBits: 0xFFFFFFFF plus a row
                // offset would wrap in 32 bits and point back into the file.
                const unsigned long long at = offBits + static_cast<unsigned long long>(height - 1 - y) * rowWidth + i;
                if (at < c.file.size()) {
                    ASSERT_EQ(image.GetDataAddress(0, y)[i], c.file[at]) << "row " << y << " byte " << i;
                } else if (keptBlock) {
                    ASSERT_EQ(image.GetDataAddress(0, y)[i], 0xEE) << "row " << y << " byte " << i;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- CBmpLoader

namespace {

// A 7 x 3 buffer whose bytes are 0, 1, 2, ...: a refusal must leave it so.
void Preset(CImageBuffer& image) {
    // A gtest ASSERT needs a function returning void, so the image is filled through a reference.
    // A failure here returns from Preset only, not from the calling test.
    ASSERT_EQ(image.SetSize(7, 3), 1);
    for (int i = 0; i < image.GetDataSize(); ++i) image.GetDataAddress()[i] = static_cast<unsigned char>(i);
}

// Checks size and contents together, since a changed size with the same bytes would also break the
// promise of a refusal.
bool StillPreset(CImageBuffer& image) {
    if (image.GetWidth() != 7 || image.GetHeight() != 3) return false;
    for (int i = 0; i < image.GetDataSize(); ++i)
        if (image.GetDataAddress()[i] != static_cast<unsigned char>(i)) return false;
    return true;
}

// The loaded pixels, top row first, width bytes per row.
std::vector<unsigned char> Pixels(const CVeltoBuffer& image) {
    // Leaves out the row padding, so the result can be compared with a reader that keeps pixels
    // alone.
    std::vector<unsigned char> pixels;
    for (int y = 0; y < image.GetHeight(); ++y)
        pixels.insert(pixels.end(), image.GetDataAddress(0, y), image.GetDataAddress(0, y) + image.GetWidth());
    return pixels;
}

}  // namespace

// The strict loader must decide from the headers and the file length before it touches the image.
// Each case checks the status, the explanation, the untouched preset and the absence of an
// allocation.
TEST(BmpLoader, RefusesEveryMalformedFileBeforeSizingMemoryAndSaysWhy) {
    const std::vector<unsigned char> good = MakeBmpBytes(6, 4, Pattern(8, 4, 11));
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        CBmpLoader::Status expected;
        const char* phrase;  // inside Describe's text
    };
    // Offsets used in the cases: 10 data offset, 14 info header size, 18 width, 22 height, 30
    // compression, 46 colours used. The 16-bit variant below serves 26 for planes and 28 for bits
    // per pixel.
    auto patch32 = [&](std::size_t at, std::uint32_t value) {
        std::vector<unsigned char> f = good;
        PutLe32(f, at, value);
        return f;
    };
    auto patch16 = [&](std::size_t at, std::uint16_t value) {
        std::vector<unsigned char> f = good;
        PutLe16(f, at, value);
        return f;
    };
    std::vector<unsigned char> square = patch32(18, 46340);
    PutLe32(square, 22, 46340);
    // Cut to the headers, so the file is both too short and too large by its claim. The expected
    // status is statusTooLarge, which means the size limit is tested before the file length.
    square.resize(1078);
    std::vector<unsigned char> noSignature = good;
    noSignature[1] = 'N';
    // The palette must end at or before the pixels. It starts after the info header: 54 + 256 * 4
    // = 1078, so a data offset of 1000 overlaps it, 257 colours end at 1082, and a 44-byte info
    // header moves the end to 1082 as well. An offset of 53 is below the 54 header bytes and has
    // its own status.
    const std::vector<Case> cases = {
        {"empty file", {}, CBmpLoader::statusNotBmp, "is not a BMP file"},
        {"53 bytes", std::vector<unsigned char>(good.begin(), good.begin() + 53), CBmpLoader::statusNotBmp,
         "not a BMP"},
        {"no signature", noSignature, CBmpLoader::statusNotBmp, "not a BMP"},
        {"core header", patch32(14, 12), CBmpLoader::statusBadHeader, "12 bytes"},
        {"no plane", patch16(26, 0), CBmpLoader::statusBadHeader, "planes"},
        {"24 bits", patch16(28, 24), CBmpLoader::statusNotEightBit, "(24 bits per pixel)"},
        {"RLE8", patch32(30, 1), CBmpLoader::statusCompressed, "compression 1"},
        {"zero width", patch32(18, 0), CBmpLoader::statusEmptyImage, "empty image (0 x 4"},
        {"negative width", patch32(18, static_cast<std::uint32_t>(-6)), CBmpLoader::statusEmptyImage, "empty"},
        {"zero height", patch32(22, 0), CBmpLoader::statusEmptyImage, "empty"},
        {"46340 x 46340 in 1078 bytes", square, CBmpLoader::statusTooLarge, "too large"},
        {"width above the cap", patch32(18, 1000001), CBmpLoader::statusTooLarge, "1000000"},
        {"most negative height", patch32(22, 0x80000000u), CBmpLoader::statusTooLarge, "too large"},
        {"data inside the headers", patch32(10, 53), CBmpLoader::statusBadDataOffset, "at byte 53"},
        {"palette runs into the pixels", patch32(10, 1000), CBmpLoader::statusBadPalette, "palette"},
        {"257 colours", patch32(46, 257), CBmpLoader::statusBadPalette, "palette"},
        {"long info header pushes the palette", patch32(14, 44), CBmpLoader::statusBadPalette, "palette"},
        {"one byte short", std::vector<unsigned char>(good.begin(), good.end() - 1), CBmpLoader::statusTruncated,
         "promises 1110 bytes, the file has 1109"},
        {"no rows at all", std::vector<unsigned char>(good.begin(), good.begin() + 1078), CBmpLoader::statusTruncated,
         "truncated"},
        {"data offset past the end", patch32(10, 5000), CBmpLoader::statusTruncated, "truncated"},
    };

    TempFolder folder;
    const std::string name = folder.File("bad.bmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(name, c.file);
        stBmpInfo info;
        // Taken before Preset, which allocates one block. A final count of before + 1 therefore
        // proves that Load allocated none.
        const long before = velto::detail::AllocationCount();
        CImageBuffer image;
        Preset(image);
        EXPECT_EQ(CBmpLoader::Load(name.c_str(), image, &info), c.expected);
        EXPECT_EQ(velto::detail::AllocationCount(), before + 1) << "only the preset block was allocated";
        EXPECT_TRUE(StillPreset(image));
        // Copied into a std::string within the same statement, because the text Describe returns
        // is a temporary that ends with it.
        const std::string text = CBmpLoader::Describe(c.expected, &info).GetString();
        EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
        // The header check alone agrees, from the file or from its bytes, except
        // that it leaves missing rows to the caller.
        const CBmpLoader::Status headerOnly =
            c.expected == CBmpLoader::statusTruncated ? CBmpLoader::statusOk : c.expected;
        EXPECT_EQ(CBmpLoader::ReadInfo(name.c_str(), nullptr), headerOnly);
        // Works on bytes in memory and must agree with ReadInfo. For the empty file the size is 0
        // and data() may be null.
        EXPECT_EQ(CBmpLoader::CheckHeader(c.file.data(), c.file.size(), c.file.size(), nullptr), headerOnly);
    }
}

TEST(BmpLoader, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempFolder folder;
    const std::string fifo = folder.File("pipe.bmp");
    // Opening a FIFO for reading normally waits for a writer. The test hangs instead of failing if
    // the loader opens it in the blocking way.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    stBmpInfo info;
    CImageBuffer image;
    Preset(image);
    // A blocking open would wait here for a writer that never comes.
    EXPECT_EQ(CBmpLoader::Load(fifo.c_str(), image, &info), CBmpLoader::statusNotRegularFile);
    EXPECT_EQ(CBmpLoader::ReadInfo(fifo.c_str(), &info), CBmpLoader::statusNotRegularFile);
    EXPECT_EQ(CBmpLoader::Load(folder.Path().c_str(), image, &info), CBmpLoader::statusFolder);
    // A character device can be opened without trouble, so this refusal has to come from the file
    // type and not from a failed open.
    EXPECT_EQ(CBmpLoader::Load("/dev/null", image, &info), CBmpLoader::statusNotRegularFile);
    EXPECT_EQ(CBmpLoader::Load(folder.File("none.bmp").c_str(), image, &info), CBmpLoader::statusCannotOpen);
    // The system's error number is kept in the info, and Describe turns it into the text of
    // strerror, as the next check shows.
    EXPECT_EQ(info.m_SystemError, ENOENT);
    EXPECT_NE(std::string(CBmpLoader::Describe(CBmpLoader::statusCannotOpen, &info)).find(std::strerror(ENOENT)),
              std::string::npos);
    // Null and empty names are ordinary open failures, and the info pointer may be null.
    EXPECT_EQ(CBmpLoader::Load(nullptr, image, nullptr), CBmpLoader::statusCannotOpen);
    EXPECT_EQ(CBmpLoader::Load("", image, nullptr), CBmpLoader::statusCannotOpen);
    EXPECT_TRUE(StillPreset(image));
}

// Each accepted layout loads the right way up, equal to the test's own BMP
// reader, with the row padding the file holds and a header of the loaded size.
TEST(BmpLoader, LoadsBottomUpTopDownShortPalettesAndLongHeaders) {
    struct Case {
        const char* name;
        int width, height;       // height negative: top-down
        int colors;              // biClrUsed
        std::uint32_t infoSize;  // biSize
        std::uint32_t gap;       // bytes between the palette and the pixels
        bool gray;
    };
    const Case cases[] = {
        {"bottom-up 5 x 2", 5, 2, 0, 40, 0, true},
        {"top-down 5 x 2", 5, -2, 0, 40, 0, true},
        {"16 colours", 10, 6, 16, 40, 0, true},
        {"V5 header", 3, 3, 0, 124, 0, true},
        {"gap before pixels", 4, 3, 0, 40, 7, true},
        {"inverted palette", 4, 1, 0, 40, 0, false},
        {"large, several blocks", 1001, 700, 0, 40, 0, true},
        {"large top-down", 1001, -700, 0, 40, 0, true},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A negative height marks rows stored top-down; its absolute value is the number of rows.
        const int rows = c.height < 0 ? -c.height : c.height;
        const int rowWidth = (c.width + 3) / 4 * 4;
        velto_test::BmpFields fields;
        fields.width = c.width;
        fields.height = c.height;
        fields.infoSize = c.infoSize;
        fields.colorsUsed = static_cast<std::uint32_t>(c.colors);
        // A biClrUsed of 0 stands for the full 256 entries of an 8-bit palette, so the builder has
        // to write that many.
        fields.paletteEntries = c.colors == 0 ? 256 : static_cast<std::uint32_t>(c.colors);
        fields.invertedPalette = !c.gray;
        fields.gap = c.gap;
        fields.fileSizeField = false;
        // The pixel values are not limited to the palette length. With 16 colours the third byte
        // is already 2 * 7 + 5 = 19, and the load is still expected to succeed.
        const std::vector<unsigned char> stored = Pattern(rowWidth, rows, 5);
        const std::vector<unsigned char> file = velto_test::BuildBmp(fields, stored);
        const std::string name = folder.File("ok.bmp");
        WriteAll(name, file);

        CImageBuffer image;
        Preset(image);
        stBmpInfo info;
        ASSERT_EQ(CBmpLoader::Load(name.c_str(), image, &info), CBmpLoader::statusOk);
        // A palette that is not the gray ramp is reported and does not cause a refusal. The pixels
        // are the stored indexes in either case.
        EXPECT_EQ(info.m_GrayPalette, c.gray);
        EXPECT_EQ(info.m_TopDown, c.height < 0);
        EXPECT_EQ(info.m_ExpectedSize, file.size());
        EXPECT_TRUE(info.IsComplete());
        ASSERT_EQ(image.GetWidth(), c.width);
        ASSERT_EQ(image.GetHeight(), rows);
        ASSERT_EQ(image.GetDataWidth(), rowWidth);
        // A second reader, independent of the loader, supplies the expected pixels. The memcmp
        // below adds the padding, which this comparison leaves out.
        const velto_test::ReferenceBmp reference = velto_test::ParseBmp(file);
        ASSERT_EQ(reference.error, "");
        EXPECT_EQ(Pixels(image), reference.pixels);
        for (int y = 0; y < rows; ++y) {
            // Stored row that belongs to display row y: the same number for top-down files,
            // counted from the end for bottom-up ones.
            const int s = c.height < 0 ? y : rows - 1 - y;
            ASSERT_EQ(std::memcmp(image.GetDataAddress(0, y), stored.data() + static_cast<std::size_t>(s) * rowWidth,
                                  static_cast<std::size_t>(rowWidth)),
                      0)
                << "row " << y << " with its padding";
        }
        EXPECT_EQ(image.GetFileHeader()->GetWidth(), c.width);
        // The header describes the loaded buffer and not the file. A top-down file ends up with a
        // positive height, and the data offset is 1078 even for the 124-byte info header, whose
        // own pixels start at 14 + 124 + 1024 = 1162.
        EXPECT_EQ(image.GetFileHeader()->GetHeight(), rows);
        EXPECT_EQ(image.GetFileHeader()->GetDataOffset(), 1078u);
    }
}

TEST(BmpLoader, NamesStandAsGivenWithBackslashes) {
    TempFolder folder;
    const std::string name = folder.File("a\\b.bmp");  // one file, not b.bmp inside a folder "a"
    WriteAll(name, MakeBmpBytes(4, 1, {1, 2, 3, 4}));
    CImageBuffer image;
    ASSERT_EQ(CBmpLoader::Load(name.c_str(), image, nullptr), CBmpLoader::statusOk);
    EXPECT_EQ(image.GetPixel(3, 0), 4);
}

TEST(BmpLoader, MemoryThatCannotBeHadLeavesTheImageEmpty) {
    TempFolder folder;
    WriteAll(folder.File("ok.bmp"), MakeBmpBytes(4, 2, Pattern(4, 2, 1)));
    CImageBuffer image;
    Preset(image);
    // Stays armed while the second file is written; the statusNoMemory below shows that the
    // failure reaches the loader's block.
    velto::detail::FailNextAllocations(1);
    stBmpInfo info;
    // 4 x 2 fits the preset block, so ask for more than it holds.
    WriteAll(folder.File("big.bmp"), MakeBmpBytes(40, 20, Pattern(40, 20, 1)));
    EXPECT_EQ(CBmpLoader::Load(folder.File("big.bmp").c_str(), image, &info), CBmpLoader::statusNoMemory);
    velto::detail::FailNextAllocations(0);
    // Here the preset is lost, unlike after a refusal by header: the file was acceptable and the
    // failure came while the block was being replaced.
    EXPECT_EQ(image.IsValidBuffer(), 0);
    EXPECT_NE(std::string(CBmpLoader::Describe(CBmpLoader::statusNoMemory, &info)), "");
    // The image can be loaded into again. It now holds 4 x 2, 8 bytes, so the 40 x 20 load below
    // again needs a new block and meets the failure.
    EXPECT_EQ(CBmpLoader::Load(folder.File("ok.bmp").c_str(), image, &info), CBmpLoader::statusOk);

    // The permissive loader reports the same failure with 0.
    velto::detail::FailNextAllocations(1);
    EXPECT_EQ(image.ReadFromFile(CString(folder.File("big.bmp"))), 0);
    velto::detail::FailNextAllocations(0);
    EXPECT_EQ(image.IsValidBuffer(), 0);
}

// The limits are 1 to 1,000,000 for the width, the same for the height without its sign, and 2^30
// bytes for the rows. 32768 x 32768 is exactly 2^30 and passes. 1073 x 1000000 fails only because
// of rounding: its rows take 1076 bytes, giving 1,076,000,000, above 1,073,741,824.
TEST(BmpLoader, SizeCapsAtTheirEdges) {
    const struct {
        // As long long, the most negative 32-bit height can be negated without overflow.
        long long width, height;
        int accepted;
    } cases[] = {
        {1, 1, 1},
        {0, 1, 0},
        {1, 0, 0},
        {-1, 1, 0},
        {1, -1, 1},
        {1000000, 1, 1},
        {1000001, 1, 0},
        {1, 1000000, 1},
        {1, -1000000, 1},
        {1, 1000001, 0},
        {1, -1000001, 0},
        {32768, 32768, 1},
        {32768, -32768, 1},
        {32769, 32768, 0},
        {32768, 32769, 0},
        {1073, 1000000, 0},
        {1072, 1000000, 1},
        {46340, 46340, 0},
        {1, -2147483648LL, 0},
        {2147483647LL, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CBmpLoader::IsAcceptedSize(c.width, c.height), c.accepted) << c.width << " x " << c.height;
}

TEST(BmpLoader, DescribesEveryRefusal) {
    stBmpInfo info;
    EXPECT_STREQ(CBmpLoader::Describe(CBmpLoader::statusOk, &info), "");
    // Walks the enum by number, so the statuses from statusCannotOpen to statusReadError must stay
    // consecutive. A new refusal placed in between is covered here and needs its own text.
    // Describe must also cope with a null info.
    for (int s = CBmpLoader::statusCannotOpen; s <= CBmpLoader::statusReadError; ++s)
        EXPECT_GT(CBmpLoader::Describe(static_cast<CBmpLoader::Status>(s), nullptr).GetLength(), 0) << s;
}

// ---------------------------------------------------------------- CFileBuffer

namespace {

// A file whose byte at position p is Mark(p), so a read shows where it came from.
unsigned char Mark(long long p) { return static_cast<unsigned char>(p * 13 + p / 256); }

std::string MarkedFile(const TempFolder& folder, const char* name, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    // p * 13 alone would repeat every 256 bytes. The p / 256 term in Mark shifts each following
    // block by one, so a read that is off by 256 bytes is noticed as well.
    for (std::size_t p = 0; p < size; ++p) bytes[p] = Mark(static_cast<long long>(p));
    WriteAll(folder.File(name), bytes);
    return folder.File(name);
}

// Buffer memory with a fixed row width, every byte preset to 0xEE.
struct Memory {
    // Reserves height rows of the rounded row width, so width 10 takes 12 bytes per row.
    Memory(int width, int height)
        : bytes(static_cast<std::size_t>(CVeltoBuffer::ChangeDataWidth(width)) * height, 0xEE) {}
    // The CFileBuffer objects work directly on these bytes, so the Memory object must outlive the
    // buffer that points into it.
    std::vector<unsigned char> bytes;
};

}  // namespace

TEST(FileBuffer, ConstructorsTakeTheGeometry) {
    unsigned char memory[40 * 3];
    // A view whose rows are longer than its width rounds to, as views into a
    // wider image are: the row width is taken over, not recomputed.
    struct LongRows : CVeltoBuffer {
        // The base constructor sets a row width of 40, then the width alone is reduced to 5.
        // Rounding 5 would give 8, which tells a copied row width from a recomputed one.
        explicit LongRows(unsigned char* d) : CVeltoBuffer(d, 40, 3) { m_Width = 5; }
    } longRows(memory);
    const CFileBuffer kept(longRows);
    EXPECT_EQ(kept.GetDataAddress(), memory);
    EXPECT_EQ(kept.GetWidth(), 5);
    EXPECT_EQ(kept.GetHeight(), 3);
    EXPECT_EQ(kept.GetDataWidth(), 40);

    const CFileBuffer onMemory(memory, 10, 2);
    EXPECT_EQ(onMemory.GetDataWidth(), 12);
    // Without memory the geometry is still complete, and the address is null. The fill and save
    // methods have to cope with such a buffer.
    const CFileBuffer geometryOnly(7, 4);
    EXPECT_EQ(geometryOnly.GetDataAddress(), nullptr);
    EXPECT_EQ(geometryOnly.GetDataWidth(), 8);
    EXPECT_EQ(geometryOnly.GetHeight(), 4);
}

TEST(FileBuffer, FillBufferReadsWidthBytesAtEachRowPosition) {
    TempFolder folder;
    const std::string name = MarkedFile(folder, "marked.bin", 10000);
    Memory memory(10, 4);  // row width 12
    CFileBuffer buffer(memory.bytes.data(), 10, 4);
    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    buffer.FillBuffer(file, 3, 5, 1000, 0);
    // Row r starts at 1078 + 3 + (5 + r) * 1000, so row 0 is at 6081. Stored rows go into the
    // buffer in file order, without a flip.
    const long long positions[] = {6081, 7081, 8081, 9081};
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer.GetPixel(i, r), Mark(positions[r] + i)) << "row " << r;
        // Bytes 10 and 11 are the row padding. A fill moves width bytes and leaves them alone,
        // unlike the whole-file loaders.
        EXPECT_EQ(memory.bytes[r * 12 + 10], 0xEE);
        EXPECT_EQ(memory.bytes[r * 12 + 11], 0xEE);
    }
}

TEST(FileBuffer, FillBufferStopsQuietlyAtTheEndOfTheFile) {
    TempFolder folder;
    // Enough for the headers, the whole first row and 3 bytes of the second. The third row lies
    // entirely past the end.
    const std::string name = MarkedFile(folder, "marked.bin", 1078 + 8 + 3);
    Memory memory(8, 3);
    CFileBuffer buffer(memory.bytes.data(), 8, 3);
    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    buffer.FillBuffer(file, 0, 0, 8, 0);
    EXPECT_EQ(buffer.GetPixel(7, 0), Mark(1078 + 7));
    EXPECT_EQ(buffer.GetPixel(2, 1), Mark(1078 + 10));
    EXPECT_EQ(buffer.GetPixel(3, 1), 0xEE);
    EXPECT_EQ(buffer.GetPixel(0, 2), 0xEE);
}

TEST(FileBuffer, FillBufferReverseEqualsAWholeFileLoad) {
    TempFolder folder;
    WriteAll(folder.File("img.bmp"), MakeBmpBytes(13, 7, Pattern(16, 7, 5)));
    CImageBuffer loaded;
    ASSERT_EQ(loaded.ReadFromFile(CString(folder.File("img.bmp"))), 1);

    Memory memory(13, 7);
    CFileBuffer buffer(memory.bytes.data(), 13, 7);
    CFile file;
    ASSERT_TRUE(file.Open(folder.File("img.bmp").c_str(), CFile::modeRead | CFile::typeBinary));
    // With region origin 0, 0, a stored row width of 16 and 7 rows in the file, the region is the
    // entire image, so it must match the loader pixel for pixel.
    buffer.FillBufferReverse(file, 0, 0, 16, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) ASSERT_EQ(buffer.GetPixel(x, y), loaded.GetPixel(x, y)) << x << ", " << y;
}

TEST(FileBuffer, FillBufferReverseTakesTheDisplayRegion) {
    TempFolder folder;
    const std::string name = MarkedFile(folder, "marked.bin", 1078 + 100 * 8);
    Memory memory(4, 5);
    CFileBuffer buffer(memory.bytes.data(), 4, 5);
    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    buffer.FillBufferReverse(file, 2, 10, 8, 100);
    // The region starts at display row 10 of 100, and rows are stored bottom-up: 100 - 1 - 10 =
    // 89. Moving down the display means moving back in the file, so the first row is read at 1078
    // + 2 + 89 * 8 = 1792.
    const int storedRows[] = {89, 88, 87, 86, 85};
    for (int r = 0; r < 5; ++r)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer.GetPixel(i, r), Mark(1078 + 2 + storedRows[r] * 8 + i)) << r;
}

TEST(FileBuffer, TwoFileFillsTakeRowsFromEachFile) {
    TempFolder folder;
    const std::string first = MarkedFile(folder, "first.bin", 1078 + 20 * 8);
    std::vector<unsigned char> secondBytes(1078 + 20 * 8);
    // The complement of the first file's byte at the same position, so the two never agree there
    // and a row taken from the wrong file shows.
    for (std::size_t p = 0; p < secondBytes.size(); ++p) secondBytes[p] = static_cast<unsigned char>(~Mark(p));
    WriteAll(folder.File("second.bin"), secondBytes);

    const struct {
        int s0, rows1, rows2;
    } cases[] = {{4, 3, 0}, {4, 0, 3}, {5, 2, 2}, {17, 3, 3}, {0, 4, 5}, {0, -2, 2}};
    // The first file is read from row s0, the second from its row 0. The cases include a count of
    // 0 on either side, the last rows of the first file (17 to 19), 4 + 5 rows for a 6-row buffer,
    // and a negative count.
    for (const auto& c : cases) {
        SCOPED_TRACE("s0 " + std::to_string(c.s0) + " rows " + std::to_string(c.rows1) + " + " +
                     std::to_string(c.rows2));
        Memory memory(5, 6);  // row width 8: bytes 5 ... 7 are never touched
        CFileBuffer buffer(memory.bytes.data(), 5, 6);
        CFile a, b;
        ASSERT_TRUE(a.Open(first.c_str(), CFile::modeRead | CFile::typeBinary));
        ASSERT_TRUE(b.Open(folder.File("second.bin").c_str(), CFile::modeRead | CFile::typeBinary));
        buffer.FillBufferFromTwoFile(a, b, 1, c.s0, c.rows1, c.rows2, 8, 0);
        // A negative first count acts as 0, so the rows of the second file start at the top of the
        // buffer.
        const int from1 = c.rows1 < 0 ? 0 : c.rows1;
        for (int r = 0; r < 6; ++r) {
            for (int i = 0; i < 8; ++i) {
                // Default for whatever no file supplies: the padding and the rows after both
                // counts are used up.
                unsigned char expected = 0xEE;
                if (i < 5 && r < from1)
                    expected = Mark(1078 + 1 + (c.s0 + r) * 8 + i);
                else if (i < 5 && r < from1 + c.rows2)
                    expected = static_cast<unsigned char>(~Mark(1078 + 1 + (r - from1) * 8 + i));
                ASSERT_EQ(memory.bytes[r * 8 + i], expected) << "row " << r << " byte " << i;
            }
        }
    }
}

TEST(FileBuffer, SaveBufferToTwoFileMirrorsTheFill) {
    TempFolder folder;
    const std::string first = MarkedFile(folder, "first.bin", 1078 + 4 * 8);
    const std::string second = MarkedFile(folder, "second.bin", 1078 + 4 * 8);
    Memory memory(3, 5);
    // Distinct values from 100 to 119, padding included, so a padding byte that reached a file
    // would be recognisable.
    for (std::size_t i = 0; i < memory.bytes.size(); ++i) memory.bytes[i] = static_cast<unsigned char>(100 + i);
    CFileBuffer buffer(memory.bytes.data(), 3, 5);
    {
        // The scope closes both files before they are read back.
        CFile a, b;
        // The file must open without being emptied: the bytes around the written pixels are
        // checked against their old marks below.
        ASSERT_TRUE(a.Open(first.c_str(), CFile::modeWrite | CFile::typeBinary));
        ASSERT_TRUE(b.Open(second.c_str(), CFile::modeWrite | CFile::typeBinary));
        buffer.SaveBufferToTwoFile(a, b, 2, 2, 3, 2, 8, 0);  // first: stored rows 2, 3, 4 (4 extends it)
    }
    const std::vector<unsigned char> a = ReadAll(first);
    const std::vector<unsigned char> b = ReadAll(second);
    // Stored row 4 starts at 1078 + 2 + 4 * 8 = 1112 and 3 bytes are written, so the file grows
    // from 1110 to 1115 bytes.
    ASSERT_EQ(a.size(), 1078u + 4 * 8 + 2 + 3);  // extended up to the last written byte
    ASSERT_EQ(b.size(), 1078u + 4 * 8);
    for (std::size_t p = 0; p < a.size(); ++p) {
        // Position relative to the first pixel column of stored row 0. Negative values are mapped
        // to -1 below, because -3 / 8 is 0 in C++ and would pass for row 0. Bytes 1110 and 1111,
        // between the old end and the new row, are in neither branch and stay unchecked.
        const long long rel = static_cast<long long>(p) - 1078 - 2;
        const long long row = rel >= 0 ? rel / 8 : -1, col = rel >= 0 ? rel % 8 : -1;
        if (row >= 2 && row <= 4 && col < 3) {
            ASSERT_EQ(a[p], memory.bytes[(row - 2) * 4 + col]) << p;
        } else if (p < 1078 + 32) {
            ASSERT_EQ(a[p], Mark(static_cast<long long>(p))) << p;
        }
    }
    for (std::size_t p = 0; p < b.size(); ++p) {
        const long long rel = static_cast<long long>(p) - 1078 - 2;
        const long long row = rel >= 0 ? rel / 8 : -1, col = rel >= 0 ? rel % 8 : -1;
        // The first file took buffer rows 0 to 2, so stored rows 0 and 1 of the second come from
        // buffer rows 3 and 4.
        const unsigned char expected = row >= 0 && row <= 1 && col < 3 ? memory.bytes[(3 + row) * 4 + col] : Mark(p);
        ASSERT_EQ(b[p], expected) << p;
    }

    Memory back(3, 5);
    CFileBuffer readBack(back.bytes.data(), 3, 5);
    CFile ra, rb;
    ASSERT_TRUE(ra.Open(first.c_str(), CFile::modeRead | CFile::typeBinary));
    ASSERT_TRUE(rb.Open(second.c_str(), CFile::modeRead | CFile::typeBinary));
    // The same arguments as for the save must bring back the same pixels, which ties the two
    // methods to one position rule.
    readBack.FillBufferFromTwoFile(ra, rb, 2, 2, 3, 2, 8, 0);
    for (int r = 0; r < 5; ++r)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(readBack.GetPixel(i, r), buffer.GetPixel(i, r));
}

TEST(FileBuffer, OutOfReachRowsAndEmptyBuffersMoveNothing) {
    TempFolder folder;
    const std::string name = MarkedFile(folder, "marked.bin", 4000);
    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    Memory memory(4, 3);
    CFileBuffer buffer(memory.bytes.data(), 4, 3);
    const std::vector<unsigned char> untouched = memory.bytes;

    // None of these rows is in reach; the first and the last would wrap to bytes
    // inside the file in 32-bit arithmetic.
    buffer.FillBuffer(file, 0, INT_MAX, 4, 0);  // position passes 32 bits
    // -300 * 4 + 1078 = -122, and the third row ends at -111, so no byte of the three rows exists.
    buffer.FillBuffer(file, 0, -300, 4, 0);     // before the file's start
    buffer.FillBuffer(file, INT_MAX, 0, 1, 0);  // 1078 + x overflows an int
    // The stored row is INT_MAX - 1 - INT_MIN = 2^32 - 2. In 32 bits that becomes -2, and the
    // position would be 1078 - 16 = 1062, again inside the file.
    buffer.FillBufferReverse(file, 0, INT_MIN, 8, INT_MAX);
    EXPECT_EQ(memory.bytes, untouched);
    buffer.FillBuffer(file, 0, 0, 4, 0);  // in reach: the same buffer does fill
    EXPECT_EQ(buffer.GetPixel(1, 2), Mark(1078 + 8 + 1));

    // With a null address the transfers must return without moving data, in both directions.
    CFileBuffer noMemory(4, 3);
    noMemory.FillBuffer(file, 0, 0, 4, 0);
    noMemory.FillBufferReverse(file, 0, 0, 4, 3);
    noMemory.FillBufferFromTwoFile(file, file, 0, 0, 3, 0, 4, 0);
    CFile out;
    ASSERT_TRUE(out.Open(name.c_str(), CFile::modeWrite | CFile::typeBinary));
    noMemory.SaveBufferToTwoFile(out, out, 0, 0, 3, 0, 4, 0);
    // Closed before the size is read, so that anything written would have reached the file.
    out.Close();
    EXPECT_EQ(ReadAll(name).size(), 4000u);
}

TEST(FileBuffer, TwoFileRowsBeyondTheBufferAreNotMoved) {
    TempFolder folder;
    const std::string name = MarkedFile(folder, "marked.bin", 2000);
    // Exactly height rows of memory: under the sanitizers a row past them shows.
    std::vector<unsigned char> memory(4 * 3, 0xEE);
    CFileBuffer buffer(memory.data(), 4, 3);
    CFile a, b;
    ASSERT_TRUE(a.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    ASSERT_TRUE(b.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    // 2 + 5 rows are asked for and the buffer has 3: two come from the first file, one from the
    // second, and the other four are dropped.
    buffer.FillBufferFromTwoFile(a, b, 0, 0, 2, 5, 4, 0);
    EXPECT_EQ(buffer.GetPixel(0, 2), Mark(1078));  // first row of the second file
    CFile w1, w2;
    ASSERT_TRUE(w1.Open(name.c_str(), CFile::modeWrite | CFile::typeBinary));
    ASSERT_TRUE(w2.Open(name.c_str(), CFile::modeWrite | CFile::typeBinary));
    // The first count of 9 already uses up the 3 rows of the buffer, so nothing is left for the
    // second file.
    buffer.SaveBufferToTwoFile(w1, w2, 0, 0, 9, 9, 4, 0);
    w1.Close();
    w2.Close();
    const std::vector<unsigned char> bytes = ReadAll(name);
    EXPECT_EQ(bytes[1078 + 3 * 4], Mark(1078 + 3 * 4));  // row 3 was not written
}

TEST(FileBuffer, HeaderReadersTakeTheInfoHeader) {
    TempFolder folder;
    stImageFileHeader header;
    header.ChangeSize(640, 480);
    std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(&header),
                                     reinterpret_cast<unsigned char*>(&header) + sizeof(header));
    WriteAll(folder.File("h.bmp"), bytes);
    CFile file;
    ASSERT_TRUE(file.Open(folder.File("h.bmp").c_str(), CFile::modeRead | CFile::typeBinary));
    // The header readers depend on the file alone, so a buffer without memory or size will do.
    const CFileBuffer buffer(nullptr, 0, 0);
    EXPECT_EQ(buffer.GetContentWidth(file), 640);
    // Reading the width consumes the 14 + 40 header bytes. The height is then asked for from this
    // position, so the reader has to go back to the start of the file by itself.
    EXPECT_EQ(file.Seek(0, CFile::current), 54);
    EXPECT_EQ(buffer.GetContentHeight(file), 480);
    const tagBITMAPINFOHEADER info = CFileBuffer::GetBitmapInfoHeader(file);
    // Compares the whole 40-byte info header and not just the two sizes.
    EXPECT_EQ(std::memcmp(&info, &header.m_InfoHeader, sizeof(info)), 0);

    // Fewer than 54 bytes: what the file lacks reads as 0.
    const struct {
        std::size_t size;
        int width, height;
    } shortFiles[] = {{0, 0, 0}, {16, 0, 0}, {20, 640 & 0xFFFF, 0}, {24, 640, 480 & 0xFFFF}, {53, 640, 480}};
    // Cuts before, inside and after the two fields. 640 and 480 fit in the two low bytes, so 20
    // bytes already give the full width and 24 the full height. Missing bytes read as 0 here,
    // whereas stImageFileHeader keeps its earlier contents for them.
    for (const auto& s : shortFiles) {
        WriteAll(folder.File("s.bmp"), std::vector<unsigned char>(bytes.begin(), bytes.begin() + s.size));
        CFile f;
        ASSERT_TRUE(f.Open(folder.File("s.bmp").c_str(), CFile::modeRead | CFile::typeBinary));
        EXPECT_EQ(buffer.GetContentWidth(f), s.width) << s.size;
        EXPECT_EQ(buffer.GetContentHeight(f), s.height) << s.size;
    }
}
