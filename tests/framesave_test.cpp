// The frame savers: numbered frame files, the growing file, and reading their
// files back with the library's loaders and with an independent BMP reader.
#include <veltobuffer/framesave.h>
#include <veltobuffer/imagefile.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "bmp_reference.h"
#include "failing_new.h"
#include "output_targets.h"
#include "test_support.h"

using velto_test::g_failNothrow;
using velto_test::g_failThrowing;
using velto_test::Le32;
using velto_test::ParseBmp;
using velto_test::ReadAll;
using velto_test::ReferenceBmp;
using velto_test::TempFolder;

namespace {

// Frame memory of height rows of (width + 3) / 4 * 4 bytes, padding included,
// each byte distinct enough to show where it went.
std::vector<unsigned char> Frame(int width, int height, int seed) {
    std::vector<unsigned char> memory(static_cast<std::size_t>(CVeltoBuffer::ChangeDataWidth(width)) * height);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<unsigned char>(i * 5 + seed);
    return memory;
}

std::vector<unsigned char> Slice(const std::vector<unsigned char>& v, std::size_t at, std::size_t n) {
    return std::vector<unsigned char>(v.begin() + at, v.begin() + at + n);
}

std::vector<std::string> FileNames(const TempFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        names.push_back(entry.path().filename().string());
    return names;
}

// Reaches the protected MakeFile.
class MakingAttach : public CBufferAttach {
public:
    using CBufferAttach::CBufferAttach;
    int Make() { return MakeFile(); }
};

}  // namespace

// ---------------------------------------------------------------- CFrameSave

TEST(FrameSave, WritesHeaderAndFrameMemoryAsItLies) {
    TempFolder folder;
    CFrameSave saver(CString(folder.Path().string()), 100, 640, 480);
    std::vector<unsigned char> frame = Frame(640, 480, 1);
    saver.SaveFrame(frame.data(), 107);

    const std::vector<unsigned char> file = ReadAll(folder.File("0007.bmp"));
    ASSERT_EQ(file.size(), 1078u + 307200u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(Le32(file, 2), 308278u);
    EXPECT_EQ(Le32(file, 10), 1078u);
    EXPECT_EQ(Le32(file, 18), 640u);
    EXPECT_EQ(Le32(file, 22), 480u);
    EXPECT_EQ(Le32(file, 34), 307200u);
    EXPECT_EQ(file[54 + 4 * 200], 200);
    EXPECT_EQ(Slice(file, 1078, 307200), frame);
}

TEST(FrameSave, FileNamesFollowTheFrameNumberLessTheStart) {
    TempFolder folder;
    CFrameSave saver(CString(folder.Path().string()), 100, 4, 1);
    std::vector<unsigned char> frame = Frame(4, 1, 0);
    const struct {
        int frameNumber;
        int labels;  // 0: short form; 1: three labels
        int a, b, c;
        const char* name;
    } cases[] = {
        {107, 0, 0, 0, 0, "0007.bmp"},
        {100 + 12345, 0, 0, 0, 0, "12345.bmp"},
        {99, 0, 0, 0, 0, "-001.bmp"},
        {112, 1, 3, 5, 42, "03_0012_05_042.bmp"},
        {100, 1, 123, -1, 7, "123_0000_-1_007.bmp"},
    };
    for (const auto& c : cases) {
        if (c.labels == 0)
            saver.SaveFrame(frame.data(), c.frameNumber);
        else
            saver.SaveFrame(frame.data(), c.a, c.frameNumber, c.b, c.c);
        EXPECT_EQ(ReadAll(folder.File(c.name)).size(), 1078u + 4u) << c.name;
    }
    EXPECT_EQ(FileNames(folder).size(), 5u);

    // An index beyond the int range is still the true difference.
    CFrameSave farStart(CString(folder.Path().string()), INT_MIN, 4, 1);
    farStart.SaveFrame(frame.data(), INT_MAX);
    EXPECT_TRUE(std::filesystem::exists(folder.File("4294967295.bmp")));
}

TEST(FrameSave, LongFolderNamesAreUsedWhole) {
    TempFolder folder;
    const std::string longName = folder.File(std::string(150, 'f'));
    ASSERT_TRUE(std::filesystem::create_directory(longName));
    CFrameSave saver(CString(longName), 0, 4, 2);
    std::vector<unsigned char> frame = Frame(4, 2, 0);
    saver.SaveFrame(frame.data(), 3);
    EXPECT_EQ(ReadAll(longName + "/0003.bmp").size(), 1078u + 8u);
}

TEST(FrameSave, BackslashInTheNamePutsTheFileInsideTheFolder) {
    TempFolder folder;
    ASSERT_TRUE(std::filesystem::create_directory(folder.File("frames")));
    // The folder given with a trailing separator of its own: the format adds one more.
    CFrameSave saver(CString(folder.Path().string() + "\\frames"), 0, 4, 1);
    std::vector<unsigned char> frame = Frame(4, 1, 0);
    saver.SaveFrame(frame.data(), 1);
    EXPECT_TRUE(std::filesystem::exists(folder.File("frames/0001.bmp")));
    EXPECT_EQ(FileNames(folder).size(), 1u);  // no file named with a backslash beside it
}

TEST(FrameSave, RowWidthIsPaddedAndSameFrameOverwrites) {
    TempFolder folder;
    CFrameSave saver(CString(folder.Path().string()), 0, 10, 3);
    std::vector<unsigned char> first = Frame(10, 3, 1);
    std::vector<unsigned char> second = Frame(10, 3, 2);
    ASSERT_EQ(first.size(), 36u);  // 12 bytes per row
    saver.SaveFrame(first.data(), 5);
    saver.SaveFrame(second.data(), 5);
    const std::vector<unsigned char> file = ReadAll(folder.File("0005.bmp"));
    ASSERT_EQ(file.size(), 1114u);
    EXPECT_EQ(Le32(file, 2), 1114u);
    EXPECT_EQ(Slice(file, 1078, 36), second);
}

TEST(FrameSave, UnwritableCasesWriteNothing) {
    TempFolder folder;
    std::vector<unsigned char> frame = Frame(4, 1, 0);
    CFrameSave missingFolder(CString(folder.File("no/such/folder")), 0, 4, 1);
    missingFolder.SaveFrame(frame.data(), 1);
    CFrameSave nullFrame(CString(folder.Path().string()), 0, 4, 1);
    nullFrame.SaveFrame(nullptr, 2);
    CFrameSave negativeSize(CString(folder.Path().string()), 0, 4, -1);
    negativeSize.SaveFrame(frame.data(), 3);
    CFrameSave hugeSize(CString(folder.Path().string()), 0, 65536, 65536);
    hugeSize.SaveFrame(frame.data(), 4);
    EXPECT_TRUE(FileNames(folder).empty());
}

#if defined(__linux__)
// What lies at a frame's name decides where the frame goes: a link has the
// file it names replaced (the link kept), a FIFO or device is written in
// place, never replaced. Once every target was renamed over, so that the link
// and the FIFO became plain files.
TEST(FrameSave, ANameThatIsNotAPlainFileIsNeverReplaced) {
    TempFolder folder;
    std::vector<unsigned char> frame = Frame(8, 8, 0);
    const std::string linked = folder.File("elsewhere.bmp");
    velto_test::WriteAll(linked, {1, 2, 3});
    std::filesystem::create_symlink("elsewhere.bmp", folder.File("0001.bmp"));
    ASSERT_EQ(::mkfifo(folder.File("0002.bmp").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", folder.File("0003.bmp"));
    const bool full = std::filesystem::exists("/dev/full");
    if (full) std::filesystem::create_symlink("/dev/full", folder.File("0004.bmp"));

    CFrameSave saver(CString(folder.Path().string()), 0, 8, 8);
    saver.SaveFrame(frame.data(), 1);
    velto_test::FifoReader reader(folder.File("0002.bmp"));
    saver.SaveFrame(frame.data(), 2);
    const std::vector<unsigned char> throughFifo = reader.Bytes();
    saver.SaveFrame(frame.data(), 3);
    if (full) saver.SaveFrame(frame.data(), 4);  // refuses every byte: the save fails, nothing stays

    const struct {
        const char* name;
        char kind;
    } after[] = {{"0001.bmp", 'l'}, {"0002.bmp", 'p'}, {"0003.bmp", 'l'}, {"0004.bmp", full ? 'l' : '-'}};
    for (const auto& a : after) EXPECT_EQ(velto_test::KindAt(folder.File(a.name)), a.kind) << a.name;
    EXPECT_EQ(velto_test::KindAt("/dev/null"), 'c');
    for (const std::vector<unsigned char>& file : {ReadAll(linked), throughFifo}) {
        ASSERT_EQ(file.size(), 1078u + 64u);
        EXPECT_EQ(Slice(file, 1078, 64), frame);
    }
    EXPECT_EQ(FileNames(folder).size(), full ? 5u : 4u);  // no temporary file left
}

// The temporary name was ".NNNN.bmp.tmp-PID-N", opened with O_CREAT | O_TRUNC:
// a link planted there had its file overwritten, and a FIFO there made the
// save wait forever. Whatever lies at such a name is left alone now.
TEST(FrameSave, NothingPlantedAtATemporaryNameIsOpened) {
    TempFolder folder;
    const std::string victim = folder.File("victim");
    velto_test::WriteAll(victim, {7, 7, 7});
    std::vector<std::string> fifos;
    for (int n = 0; n < 16; ++n) {
        const std::string stem = folder.File(".0000.bmp.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        std::filesystem::create_symlink(victim, stem);
        const std::string other = folder.File(".0001.bmp.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
        fifos.push_back(other);
    }
    std::vector<unsigned char> frame = Frame(8, 8, 3);
    CFrameSave saver(CString(folder.Path().string()), 0, 8, 8);
    EXPECT_TRUE(velto_test::ReturnsInTime([&] { saver.SaveFrame(frame.data(), 0); }, fifos));
    EXPECT_TRUE(velto_test::ReturnsInTime([&] { saver.SaveFrame(frame.data(), 1); }, fifos));
    EXPECT_EQ(ReadAll(victim), (std::vector<unsigned char>{7, 7, 7}));
    for (const char* name : {"0000.bmp", "0001.bmp"}) {
        const std::vector<unsigned char> file = ReadAll(folder.File(name));
        ASSERT_EQ(file.size(), 1078u + 64u) << name;
        EXPECT_EQ(Slice(file, 1078, 64), frame);
    }
}

// A save of frame 0 that fails part-way (here at a file size limit) once
// emptied and removed the good frame 0 already there; it must leave that
// file whole and no temporary file behind.
TEST(FrameSave, AFailedSaveLeavesTheEarlierFrameWhole) {
    TempFolder folder;
    CFrameSave saver(CString(folder.Path().string()), 0, 64, 64);
    std::vector<unsigned char> good = Frame(64, 64, 1), later = Frame(64, 64, 2);
    saver.SaveFrame(good.data(), 0);
    const std::vector<unsigned char> before = ReadAll(folder.File("0000.bmp"));
    ASSERT_EQ(before.size(), 1078u + 4096u);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 3000;
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    saver.SaveFrame(later.data(), 0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(ReadAll(folder.File("0000.bmp")), before);
    EXPECT_EQ(FileNames(folder), std::vector<std::string>{"0000.bmp"});
    saver.SaveFrame(later.data(), 0);  // without the limit the new frame replaces it
    EXPECT_EQ(Slice(ReadAll(folder.File("0000.bmp")), 1078, 4096), later);
}
#endif

TEST(FrameSave, RoundTripsThroughBothLoaders) {
    TempFolder folder;
    const int width = 13, height = 6, rowWidth = 16;
    CFrameSave saver(CString(folder.Path().string()), 0, width, height);
    std::vector<unsigned char> frame = Frame(width, height, 9);
    saver.SaveFrame(frame.data(), 0);
    const std::string name = folder.File("0000.bmp");

    // The whole-file loader shows it upside down relative to memory ...
    CImageBuffer image;
    ASSERT_EQ(image.ReadFromFile(CString(name)), 1);
    ASSERT_EQ(image.GetWidth(), width);
    ASSERT_EQ(image.GetHeight(), height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < rowWidth; ++x)
            ASSERT_EQ(image.GetDataAddress(0, y)[x], frame[(height - 1 - y) * rowWidth + x]) << x << ", " << y;

    // ... the row reader gives memory orientation back.
    std::vector<unsigned char> memory(frame.size(), 0);
    CFileBuffer region(memory.data(), width, height);
    CFile file;
    ASSERT_TRUE(file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary));
    EXPECT_EQ(region.GetContentWidth(file), width);
    EXPECT_EQ(region.GetContentHeight(file), height);
    region.FillBuffer(file, 0, 0, rowWidth, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(region.GetPixel(x, y), frame[y * rowWidth + x]);
}

TEST(FrameSave, IndependentReaderSeesAnEightBitGrayImage) {
    TempFolder folder;
    const int width = 7, height = 5, rowWidth = 8;
    CFrameSave saver(CString(folder.Path().string()), 0, width, height);
    std::vector<unsigned char> frame = Frame(width, height, 3);
    saver.SaveFrame(frame.data(), 1);

    const ReferenceBmp bmp = ParseBmp(ReadAll(folder.File("0001.bmp")));
    ASSERT_EQ(bmp.error, "");
    EXPECT_EQ(bmp.width, width);
    EXPECT_EQ(bmp.height, height);
    EXPECT_EQ(bmp.bitCount, 8);
    EXPECT_FALSE(bmp.topDown);
    EXPECT_TRUE(bmp.grayPalette);
    // Memory row 0 is the bottom row of the picture.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            ASSERT_EQ(bmp.pixels[y * width + x], frame[(height - 1 - y) * rowWidth + x]) << x << ", " << y;
}

// ---------------------------------------------------------------- CBufferAttach

TEST(BufferAttach, GrowingFileByteByByte) {
    TempFolder folder;
    const std::string name = folder.File("grow.bmp");
    std::vector<unsigned char> a = Frame(10, 2, 1), b = Frame(10, 3, 101);  // 12 bytes per row
    CVeltoBuffer first(a.data(), 10, 2), second(b.data(), 10, 3);
    {
        CBufferAttach attach(CString{name});
        EXPECT_FALSE(std::filesystem::exists(name));  // nothing before the first attach
        attach.AttachToFile(first);
        attach.AttachToFile(second);
    }
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1138u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(Le32(file, 2), 1138u);
    EXPECT_EQ(Le32(file, 18), 10u);
    EXPECT_EQ(Le32(file, 22), 5u);
    EXPECT_EQ(Le32(file, 34), 60u);
    // Rows 1 and 0 of the first buffer, then rows 2, 1 and 0 of the second,
    // each with the padding bytes of its memory row, but a buffer's last row
    // with zeros.
    std::vector<unsigned char> lastOfA = Slice(a, 12, 10), lastOfB = Slice(b, 24, 10);
    lastOfA.resize(12, 0);
    lastOfB.resize(12, 0);
    const std::vector<unsigned char> expected[] = {lastOfA, Slice(a, 0, 12), lastOfB, Slice(b, 12, 12),
                                                   Slice(b, 0, 12)};
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(Slice(file, 1078 + 12 * row, 12), expected[row]) << "stored row " << row;

    // Loaded back, the latest buffer comes first, each the right way up.
    CImageBuffer image;
    ASSERT_EQ(image.ReadFromFile(CString(name)), 1);
    ASSERT_EQ(image.GetHeight(), 5);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(image.GetPixel(4, y), b[y * 12 + 4]);
    for (int y = 0; y < 2; ++y) EXPECT_EQ(image.GetPixel(4, 3 + y), a[y * 12 + 4]);

    const ReferenceBmp bmp = ParseBmp(file);
    ASSERT_EQ(bmp.error, "");
    EXPECT_EQ(bmp.width, 10);
    EXPECT_EQ(bmp.height, 5);
    EXPECT_EQ(bmp.bitCount, 8);
    EXPECT_TRUE(bmp.grayPalette);
    EXPECT_EQ(bmp.pixels[0 * 10 + 9], b[9]);       // top row of the picture: the latest buffer's row 0
    EXPECT_EQ(bmp.pixels[4 * 10 + 0], a[12 + 0]);  // bottom row: the first buffer's last row
}

TEST(BufferAttach, RightEdgeViewReadsNoBytePastTheImage) {
    // A view of an 8 x 2 image's columns 3 ... 7: its rows are padded to 8
    // bytes in the file, but its last row's bytes past the width lie beyond
    // the image (here three marked bytes standing for the memory after it).
    std::vector<unsigned char> memory = Frame(8, 2, 1);
    memory.insert(memory.end(), {0xAB, 0xAB, 0xAB});
    CVeltoBuffer image(memory.data(), 8, 2);
    CCropBuffer edge(image, CRect(3, 0, 8, 2));
    ASSERT_EQ(edge.GetWidth(), 5);
    TempFolder folder;
    const std::string name = folder.File("edge.bmp");
    CBufferAttach attach(CString{name});
    attach.AttachToFile(edge);

    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 2 * 8u);
    std::vector<unsigned char> lastRow = Slice(memory, 8 + 3, 5);
    lastRow.insert(lastRow.end(), 3, 0);
    EXPECT_EQ(Slice(file, 1078, 8), lastRow);                  // its padding: zeros
    EXPECT_EQ(Slice(file, 1078 + 8, 8), Slice(memory, 3, 8));  // padding from the next row, as it lies
}

TEST(BufferAttach, MakeFileWritesAnEmptyHeaderAndReportsFailure) {
    TempFolder folder;
    MakingAttach missing(CString(folder.File("no/such.bmp")));
    EXPECT_EQ(missing.Make(), 0);
    MakingAttach made(CString(folder.File("made.bmp")));
    ASSERT_EQ(made.Make(), 1);
    const std::vector<unsigned char> file = ReadAll(folder.File("made.bmp"));
    ASSERT_EQ(file.size(), 1078u);
    EXPECT_EQ(Le32(file, 2), 1078u);
    EXPECT_EQ(Le32(file, 18), 0u);
    EXPECT_EQ(Le32(file, 22), 0u);
}

TEST(BufferAttach, MakingTheFileIsRetriedUntilItWorks) {
    TempFolder folder;
    const std::string name = folder.File("later/grow.bmp");
    std::vector<unsigned char> a = Frame(4, 2, 1), b = Frame(4, 3, 50);
    CVeltoBuffer first(a.data(), 4, 2), second(b.data(), 4, 3);
    CBufferAttach attach(CString{name});
    attach.AttachToFile(first);  // the folder is missing: nothing written
    ASSERT_TRUE(std::filesystem::create_directory(folder.File("later")));
    attach.AttachToFile(second);
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 12u);
    EXPECT_EQ(Le32(file, 22), 3u);  // only the rows that reached the file
    EXPECT_EQ(Slice(file, 1078, 4), Slice(b, 8, 4));
}

// A growing file that disappears (deleted, its folder removed and made
// again, renamed away) once stopped every later attach; it is started anew,
// and the rows attached after that are its rows.
TEST(BufferAttach, AFileThatHasGoneIsStartedAnew) {
    enum Way { kDeleted, kFolderMadeAgain, kRenamedAway };
    for (const Way way : {kDeleted, kFolderMadeAgain, kRenamedAway}) {
        SCOPED_TRACE(way);
        TempFolder folder;
        ASSERT_TRUE(std::filesystem::create_directory(folder.File("frames")));
        const std::string name = folder.File("frames/grow.bmp");
        std::vector<unsigned char> a = Frame(4, 2, 1), b = Frame(4, 3, 50), c = Frame(4, 1, 90);
        CVeltoBuffer first(a.data(), 4, 2), second(b.data(), 4, 3), third(c.data(), 4, 1);
        CBufferAttach attach(CString{name});
        attach.AttachToFile(first);
        switch (way) {
            case kDeleted: std::filesystem::remove(name); break;
            case kFolderMadeAgain:
                std::filesystem::remove_all(folder.File("frames"));
                std::filesystem::create_directory(folder.File("frames"));
                break;
            case kRenamedAway: std::filesystem::rename(name, folder.File("away.bmp")); break;
        }
        attach.AttachToFile(second);
        attach.AttachToFile(third);

        const std::vector<unsigned char> file = ReadAll(name);
        ASSERT_EQ(file.size(), 1078u + 4 * 4u);
        EXPECT_EQ(Le32(file, 22), 4u);
        EXPECT_EQ(Le32(file, 2), 1078u + 16u);
        EXPECT_EQ(Slice(file, 1078 + 4, 4), Slice(b, 4, 4));  // second's row 1 after its row 2
        EXPECT_EQ(Slice(file, 1078 + 12, 4), Slice(c, 0, 4));
        EXPECT_EQ(ParseBmp(file).error, "");
    }
}

// Another program cuts the growing file short, or adds to it: the header
// counts only the complete rows the file holds, and new rows follow them.
TEST(BufferAttach, AFileChangedByOthersNeverCountsRowsItDoesNotHold) {
    const struct {
        const char* name;
        long long size;  // the file's length after the change; -1: 7 bytes appended
        unsigned heldRows;
    } cases[] = {
        {"cut inside the fourth row", 1078 + 3 * 4 + 2, 3},
        {"cut after two rows", 1078 + 2 * 4, 2},
        {"cut to its header", 1078, 0},
        {"cut inside its header", 500, 0},
        {"emptied", 0, 0},
        {"grown by 7 bytes", -1, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string name = folder.File("grow.bmp");
        std::vector<unsigned char> a = Frame(4, 2, 1), b = Frame(4, 3, 50), n = Frame(4, 1, 90);
        CVeltoBuffer first(a.data(), 4, 2), second(b.data(), 4, 3), next(n.data(), 4, 1);
        CBufferAttach attach(CString{name});
        attach.AttachToFile(first);
        attach.AttachToFile(second);
        ASSERT_EQ(ReadAll(name).size(), 1078u + 5 * 4u);
        if (c.size >= 0) {
            std::filesystem::resize_file(name, static_cast<std::uintmax_t>(c.size));
        } else {
            std::vector<unsigned char> grown = ReadAll(name);
            grown.insert(grown.end(), 7, 0xCC);
            velto_test::WriteAll(name, grown);
        }
        const std::vector<unsigned char> before = ReadAll(name);
        attach.AttachToFile(next);

        const std::vector<unsigned char> file = ReadAll(name);
        const unsigned rows = c.heldRows + 1;
        EXPECT_EQ(Le32(file, 22), rows);
        EXPECT_EQ(Le32(file, 2), 1078u + 4 * rows);
        ASSERT_GE(file.size(), 1078u + 4 * rows);
        if (c.heldRows > 0) {
            EXPECT_EQ(Slice(file, 1078, 4 * c.heldRows), Slice(before, 1078, 4 * c.heldRows));
        }
        EXPECT_EQ(Slice(file, 1078 + 4 * c.heldRows, 4), Slice(n, 0, 4));
        const ReferenceBmp bmp = ParseBmp(file);
        EXPECT_EQ(bmp.error, "");
        EXPECT_EQ(bmp.height, static_cast<int>(rows));
    }
}

#if defined(__linux__)
TEST(BufferAttach, AFailedAppendPutsTheFileBackAsItWas) {
    TempFolder folder;
    const std::string name = folder.File("grow.bmp");
    std::vector<unsigned char> a = Frame(4, 2, 1), b = Frame(4, 3, 50), c = Frame(4, 1, 90);
    CVeltoBuffer first(a.data(), 4, 2), second(b.data(), 4, 3), third(c.data(), 4, 1);
    CBufferAttach attach(CString{name});
    attach.AttachToFile(first);
    const std::vector<unsigned char> before = ReadAll(name);
    ASSERT_EQ(before.size(), 1078u + 8u);

    // A file size limit that lets one and a half of the three rows in.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = before.size() + 6;
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    attach.AttachToFile(second);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ReadAll(name), before);

    attach.AttachToFile(third);  // the count carries on from the rows really stored
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 12u);
    EXPECT_EQ(Le32(file, 22), 3u);
    EXPECT_EQ(Slice(file, 1078 + 8, 4), Slice(c, 0, 4));
}
#endif

TEST(BufferAttach, UnusableBuffersAreNotAppended) {
    TempFolder folder;
    const std::string name = folder.File("grow.bmp");
    std::vector<unsigned char> a = Frame(4, 2, 1);
    CVeltoBuffer good(a.data(), 4, 2), noMemory(nullptr, 4, 2), noRows(a.data(), 4, 0);
    CVeltoBuffer tooTall(a.data(), 4, INT_MAX);  // would grow the height past an int
    CBufferAttach attach(CString{name});
    attach.AttachToFile(good);
    attach.AttachToFile(noMemory);
    attach.AttachToFile(noRows);
    attach.AttachToFile(tooTall);
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 8u);
    EXPECT_EQ(Le32(file, 22), 2u);
}

// ---------------------------------------------------------------- construction without memory

// Copying the name into a saver could throw bad_alloc out of its
// constructor, though nothing here throws. Without the memory for its name
// (or its header, or its CBufferAttach) a saver is made all the same and
// writes nothing, not even somewhere else.
TEST(FrameSaversWithoutMemory, ConstructorsDoNotThrowAndWriteNothing) {
    // The savers' own members fail while the saver objects themselves are made
    // in memory had beforehand: either the copies of the names (the throwing
    // operator new) or the owned header and CBufferAttach (the nothrow forms).
    for (const bool throwing : {true, false}) {
        SCOPED_TRACE(throwing ? "name copies fail" : "owned objects fail");
        TempFolder folder;
        const CString frames(folder.Path().string() + "/" + std::string(40, 'f'));
        ASSERT_TRUE(std::filesystem::create_directory(frames.GetString()));
        const CString growing(folder.File(std::string(40, 'g') + ".bmp"));
        const CString collected(folder.File(std::string(40, 'c') + ".bmp"));
        void* saverMemory = ::operator new(sizeof(CFrameSave));
        void* attachMemory = ::operator new(sizeof(CBufferAttach));
        void* oneFileMemory = ::operator new(sizeof(CFrameSave_OneFile));
        (throwing ? g_failThrowing : g_failNothrow) = true;
        bool threw = false;
        CFrameSave* saver = nullptr;
        CBufferAttach* attach = nullptr;
        CFrameSave_OneFile* oneFile = nullptr;
        try {
            saver = new (saverMemory) CFrameSave(frames, 0, 4, 1);
            attach = new (attachMemory) CBufferAttach(growing);
            oneFile = new (oneFileMemory) CFrameSave_OneFile(collected, 0, 5, 0, 0);
        } catch (...) {
            threw = true;
        }
        g_failThrowing = g_failNothrow = false;
        ASSERT_FALSE(threw);
        std::vector<unsigned char> memory(4, 9);
        CVeltoBuffer frame(memory.data(), 4, 1);
        saver->SaveFrame(memory.data(), 9731);
        attach->AttachToFile(frame);
        oneFile->SaveFrame(1, frame);
        // The frame saver writes nothing, not even outside its folder.
        EXPECT_TRUE(std::filesystem::is_empty(frames.GetString()));
        EXPECT_FALSE(std::filesystem::exists("/9731.bmp"));
        std::filesystem::remove("/9731.bmp");
        // CBufferAttach makes its header when it makes the file: with its
        // name it works; without it, it writes nothing. The one-file saver
        // without its CBufferAttach writes nothing.
        EXPECT_EQ(std::filesystem::exists(growing.GetString()), !throwing);
        EXPECT_FALSE(std::filesystem::exists(collected.GetString()));
        saver->~CFrameSave();
        attach->~CBufferAttach();
        oneFile->~CFrameSave_OneFile();
        ::operator delete(saverMemory);
        ::operator delete(attachMemory);
        ::operator delete(oneFileMemory);
    }
}

// ---------------------------------------------------------------- CFrameSave_OneFile

TEST(FrameSaveOneFile, SavesFromTheStartFrameUpToTheLimit) {
    TempFolder folder;
    const std::string name = folder.File("one.bmp");
    const int numbers[] = {8, 10, 11, 11, 20};
    std::vector<std::vector<unsigned char>> frames;
    for (int i = 0; i < 5; ++i) frames.push_back(std::vector<unsigned char>(4, static_cast<unsigned char>(i + 1)));
    {
        CFrameSave_OneFile saver(CString{name}, 10, 3, 640, 480);
        for (int i = 0; i < 5; ++i) {
            CVeltoBuffer frame(frames[i].data(), 4, 1);
            saver.SaveFrame(numbers[i], frame);
        }
    }
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 3 * 4u);
    EXPECT_EQ(Le32(file, 22), 3u);
    // Frames 10, 11 and the second 11, in that order, are the ones stored.
    EXPECT_EQ(file[1078 + 0], 2);
    EXPECT_EQ(file[1078 + 4], 3);
    EXPECT_EQ(file[1078 + 8], 4);
}

TEST(FrameSaveOneFile, FramesAfterTheFileHasGoneAreSavedInANewFile) {
    TempFolder folder;
    const std::string name = folder.File("one.bmp");
    std::vector<unsigned char> memory(4, 7);
    CVeltoBuffer frame(memory.data(), 4, 1);
    CFrameSave_OneFile saver(CString{name}, 0, 5, 0, 0);
    saver.SaveFrame(0, frame);
    saver.SaveFrame(1, frame);
    std::filesystem::remove(name);
    saver.SaveFrame(2, frame);
    saver.SaveFrame(3, frame);
    const std::vector<unsigned char> file = ReadAll(name);
    ASSERT_EQ(file.size(), 1078u + 2 * 4u);
    EXPECT_EQ(Le32(file, 22), 2u);
}

TEST(FrameSaveOneFile, FailedWritesStillCount) {
    TempFolder folder;
    const std::string name = folder.File("late/one.bmp");
    std::vector<unsigned char> memory(4, 7);
    CVeltoBuffer frame(memory.data(), 4, 1);
    CFrameSave_OneFile saver(CString{name}, 0, 2, 0, 0);
    saver.SaveFrame(0, frame);  // cannot be written, still counted
    ASSERT_TRUE(std::filesystem::create_directory(folder.File("late")));
    saver.SaveFrame(1, frame);
    saver.SaveFrame(2, frame);  // past the limit
    EXPECT_EQ(Le32(ReadAll(name), 22), 1u);
}
