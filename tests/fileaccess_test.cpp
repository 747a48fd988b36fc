// The shared file helpers: fields, the row width, the gray BMP, reads of
// regular files only, and outputs that never replace what they do not own.
#include "fileaccess.h"

#include <veltobuffer/imagefile.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_targets.h"
#include "test_support.h"

namespace files = velto::files;
using velto_test::KindAt;
using velto_test::ReadAll;
using velto_test::TempFolder;

namespace {

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

int WriteText(const std::string& path, const std::string& text) {
    files::OutputFile file;
    int error = file.Open(path);
    if (error == 0) error = file.Write(text.data(), text.size());
    if (error == 0) error = file.Commit();
    return error;
}

// No temporary file left in the folder.
bool NoTemporaryIn(const TempFolder& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) return false;
    return true;
}

}  // namespace

TEST(FileFields, LittleEndianAndRowWidth) {
    unsigned char b[4];
    files::PutLe32(b, 0x80FF0102u);
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[3], 0x80);
    EXPECT_EQ(files::Le32(b), 0x80FF0102u);
    EXPECT_EQ(files::LeS32(b), static_cast<std::int32_t>(0x80FF0102u));
    files::PutLe16(b, 0xBEEF);
    EXPECT_EQ(files::Le16(b), 0xBEEFu);
    const struct {
        long long width, row;
    } cases[] = {{1, 4}, {4, 4}, {5, 8}, {0, 0}, {-3, 0}, {-7, -4}, {0x7FFFFFFF, 0x80000000LL}};
    for (const auto& c : cases) EXPECT_EQ(files::RowWidth(c.width), c.row) << c.width;
}

// The gray BMP's headers are the library's own stImageFileHeader, byte for byte.
TEST(FileFields, GrayBmpHeaderIsTheLibrarysHeader) {
    const int sizes[][2] = {{1, 1}, {5, 3}, {640, 480}, {65536, 65536}, {0, 0}};
    for (const auto& size : sizes) {
        stImageFileHeader reference;
        reference.ChangeSize(size[0], size[1]);
        unsigned char header[files::kGrayBmpHeaderBytes];
        files::GrayBmpHeader(size[0], size[1], header);
        ASSERT_EQ(sizeof reference, sizeof header);
        EXPECT_EQ(std::memcmp(&reference, header, sizeof header), 0) << size[0] << " x " << size[1];
    }
}

TEST(FileRead, OnlyRegularFilesAreOpenedAndReadsStopAtTheEnd) {
    TempFolder folder;
    velto_test::WriteAll(folder.File("f"), Bytes("abcdef"));
    ASSERT_EQ(::mkfifo(folder.File("p").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.File("d"));
    const struct {
        std::string path;
        files::OpenStatus status;
    } cases[] = {
        {folder.File("f"), files::OpenStatus::ok},
        {folder.File("p"), files::OpenStatus::notRegular},  // never waits for a writer
        {"/dev/null", files::OpenStatus::notRegular},
        {folder.File("d"), files::OpenStatus::folder},
        {folder.File("missing"), files::OpenStatus::failed},
        {"", files::OpenStatus::failed},
    };
    for (const auto& c : cases) {
        const files::ReadableFile file = files::OpenRegular(c.path.c_str());
        EXPECT_EQ(file.status, c.status) << c.path;
        EXPECT_EQ(file.fd >= 0, c.status == files::OpenStatus::ok) << c.path;
        if (c.status == files::OpenStatus::failed) {
            EXPECT_EQ(file.error, ENOENT) << c.path;
        }
        if (file.fd < 0) continue;
        EXPECT_EQ(file.size, 6u);
        char buffer[8] = {};
        EXPECT_EQ(files::ReadAt(file.fd, buffer, sizeof buffer, 2), 4);
        EXPECT_STREQ(buffer, "cdef");
        EXPECT_TRUE(files::ReadExactly(file.fd, buffer, 2, 4));
        EXPECT_FALSE(files::ReadExactly(file.fd, buffer, 3, 4));
        ::close(file.fd);
    }
}

// Every kind of target an output can meet: what is written where, and what
// is left at the name.
TEST(FileOutput, ReplacesOnlyWhatItOwns) {
    TempFolder folder;
    struct Case {
        const char* name;
        void (*make)(const TempFolder&);
        int error;
        char kindAfter;         // at the name, links not followed
        const char* contentAt;  // the file that must hold the new bytes (or nullptr)
    };
    const Case cases[] = {
        {"new", [](const TempFolder&) {}, 0, 'f', "new"},
        {"old", [](const TempFolder& f) { velto_test::WriteAll(f.File("old"), Bytes("before")); }, 0, 'f', "old"},
        {"link",
         [](const TempFolder& f) {
             velto_test::WriteAll(f.File("linked"), Bytes("before"));
             std::filesystem::create_symlink("linked", f.File("link"));
         },
         0, 'l', "linked"},
        {"chain",
         [](const TempFolder& f) {
             std::filesystem::create_directory(f.File("sub"));
             velto_test::WriteAll(f.File("sub/end"), Bytes("before"));
             std::filesystem::create_symlink("end", f.File("sub/middle"));
             std::filesystem::create_symlink("sub/middle", f.File("chain"));
         },
         0, 'l', "sub/end"},
        {"dangling", [](const TempFolder& f) { std::filesystem::create_symlink("made", f.File("dangling")); }, 0, 'l',
         "made"},
        {"folder", [](const TempFolder& f) { std::filesystem::create_directory(f.File("folder")); }, EISDIR, 'd',
         nullptr},
        {"loop", [](const TempFolder& f) { std::filesystem::create_symlink("loop", f.File("loop")); }, ELOOP, 'l',
         nullptr},
    };
    for (const Case& c : cases) {
        c.make(folder);
        const std::string path = folder.File(c.name);
        EXPECT_EQ(WriteText(path, "after"), c.error) << c.name;
        EXPECT_EQ(KindAt(path), c.kindAfter) << c.name;
        if (c.contentAt != nullptr) {
            EXPECT_EQ(ReadAll(folder.File(c.contentAt)), Bytes("after")) << c.name;
        }
    }
    EXPECT_TRUE(NoTemporaryIn(folder));
}

TEST(FileOutput, AFifoIsWrittenInPlace) {
    TempFolder folder;
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    velto_test::FifoReader reader(fifo);
    EXPECT_EQ(WriteText(fifo, "through the fifo"), 0);
    EXPECT_EQ(reader.Bytes(), Bytes("through the fifo"));
    EXPECT_EQ(KindAt(fifo), 'p');
    EXPECT_TRUE(NoTemporaryIn(folder));
}

// A device behind a link: written through, never replaced. /dev/null itself
// is only looked at.
TEST(FileOutput, ADeviceIsWrittenInPlace) {
    TempFolder folder;
    const std::string link = folder.File("null");
    std::filesystem::create_symlink("/dev/null", link);
    EXPECT_EQ(WriteText(link, "discarded"), 0);
    EXPECT_EQ(KindAt(link), 'l');
    EXPECT_EQ(KindAt("/dev/null"), 'c');
    EXPECT_TRUE(NoTemporaryIn(folder));
    if (std::filesystem::exists("/dev/full")) {
        // A device that refuses the bytes reports it, and nothing stays behind.
        std::filesystem::create_symlink("/dev/full", folder.File("full"));
        EXPECT_EQ(WriteText(folder.File("full"), "lost"), ENOSPC);
        EXPECT_EQ(KindAt(folder.File("full")), 'l');
        EXPECT_TRUE(NoTemporaryIn(folder));
    }
}

// A failed or abandoned output leaves the old file and no temporary file.
TEST(FileOutput, UncommittedOutputLeavesTheOldFile) {
    TempFolder folder;
    const std::string path = folder.File("kept");
    velto_test::WriteAll(path, Bytes("before"));
    {
        files::OutputFile file;
        ASSERT_EQ(file.Open(path), 0);
        EXPECT_EQ(file.Write("half", 4), 0);
    }
    EXPECT_EQ(ReadAll(path), Bytes("before"));
    EXPECT_TRUE(NoTemporaryIn(folder));
}

// Temporary names cannot be guessed: two in a row differ beyond a counter,
// and whatever lies at a name is never opened or followed.
TEST(FileOutput, TemporaryNamesAreNewFilesOnly) {
    TempFolder folder;
    const std::string a = files::TemporaryNameBeside(folder.File("x"));
    const std::string b = files::TemporaryNameBeside(folder.File("x"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(folder.File(".x.tmp-"), 0), 0u) << a;
    std::string name;
    int fd = -1;
    ASSERT_EQ(files::CreateTemporaryBeside(folder.File("x"), name, fd), 0);
    EXPECT_EQ(KindAt(name), 'f');
    ::close(fd);
    EXPECT_EQ(files::Rename(name, folder.File("x")), 0);
    EXPECT_EQ(files::Rename(name, folder.File("x")), ENOENT);
    EXPECT_EQ(files::CreateTemporaryBeside(folder.File("missing/x"), name, fd), ENOENT);
    EXPECT_EQ(fd, -1);
}
