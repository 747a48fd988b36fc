#include "bmpfile.h"

#include "cli.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velto {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// One line for a file the library's loader refused, in velto's wording.
[[noreturn]] void FailLoad(const std::string& path, CBmpLoader::Status status, const stBmpInfo& info)
{
    if (status == CBmpLoader::statusCannotOpen)
        Fail("cannot open " + Quote(path) + ": " + ErrnoText(info.m_SystemError));
    if (status == CBmpLoader::statusReadError)
        Fail("cannot read " + Quote(path) + ": " + ErrnoText(info.m_SystemError));
    Fail(Quote(path) + " " + CBmpLoader::Describe(status, &info).GetString());
}

BmpInfo ToolInfo(const std::string& path, const stBmpInfo& from)
{
    BmpInfo info;
    info.path = path;
    info.fileSize = from.m_FileSize;
    info.width = from.m_Width;
    info.height = from.m_TopDown ? -from.m_Height : from.m_Height;
    info.rowWidth = from.m_RowWidth;
    info.bitCount = from.m_BitCount;
    info.compression = from.m_Compression;
    info.dataOffset = from.m_DataOffset;
    info.storedFileSize = from.m_StoredFileSize;
    info.storedImageSize = from.m_StoredImageSize;
    info.paletteEntries = from.m_PaletteEntries;
    info.grayPalette = from.m_GrayPalette;
    info.expectedSize = from.m_ExpectedSize;
    return info;
}

}  // namespace

// The path is opened as it stands (a '\' is part of the name), never for a
// blocking read: a FIFO or device is refused before anything is read.
BmpInfo ReadBmpInfo(const std::string& path)
{
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::ReadInfo(path.c_str(), &info);
    if (status != CBmpLoader::statusOk) FailLoad(path, status, info);
    return ToolInfo(path, info);
}

std::unique_ptr<CImageBuffer> LoadGray(const std::string& path, BmpInfo* infoOut)
{
    std::unique_ptr<CImageBuffer> image(new CImageBuffer());
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::Load(path.c_str(), *image, &info);
    if (status != CBmpLoader::statusOk) FailLoad(path, status, info);
    if (infoOut != nullptr) *infoOut = ToolInfo(path, info);
    return image;
}

std::string TemporaryNameBeside(const std::string& path)
{
    static std::atomic<int> counter{0};
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + Printf(".tmp-%ld-%d", static_cast<long>(getpid()), counter++);
}

void CommitRename(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        std::remove(from.c_str());
        Fail("cannot write " + Quote(to) + ": " + ErrnoText(error));
    }
}

void SaveGrayAtomic(const std::string& path, const CVeltoBuffer& image)
{
    CommitRename(SaveGrayTemporary(path, image), path);
}

std::string SaveGrayTemporary(const std::string& path, const CVeltoBuffer& image)
{
    const int width = image.GetWidth();
    const int height = image.GetHeight();
    stImageFileHeader header;
    header.ChangeSize(width, height);
    const int rowWidth = (width + 3) / 4 * 4;

    const std::string temporary = TemporaryNameBeside(path);
    // Written with the system's own calls: the name stands as given ('\'
    // included), where CFile would read '\' as a folder separator.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) Fail("cannot write " + Quote(path) + ": " + ErrnoText(errno));
    int error = 0;
    const auto put = [&](const void* bytes, size_t count) {
        const unsigned char* from = static_cast<const unsigned char*>(bytes);
        while (count > 0 && error == 0) {
            const ssize_t done = ::write(fd, from, count);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                error = done < 0 ? errno : EIO;
                break;
            }
            from += done;
            count -= static_cast<size_t>(done);
        }
    };
    put(&header, sizeof header);
    std::vector<unsigned char> row(static_cast<size_t>(rowWidth), 0);
    // Bottom row first, as BMP readers expect of a positive height.
    for (int y = height - 1; y >= 0 && error == 0; --y) {
        std::memcpy(row.data(), image.GetDataAddress(0, y), static_cast<size_t>(width));
        put(row.data(), static_cast<size_t>(rowWidth));
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        std::remove(temporary.c_str());
        Fail("cannot write " + Quote(path) + ": " + ErrnoText(error));
    }
    return temporary;
}

void MakeFolders(const std::string& path)
{
    if (path.empty()) Fail("empty folder name");
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string partial = path.substr(0, i);
        struct stat status;
        if (stat(partial.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                Fail("cannot make folder " + Quote(path) + ": " + Quote(partial) + " is a file");
            continue;
        }
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
            Fail("cannot make folder " + Quote(path) + ": " + ErrnoText(errno));
    }
}

}  // namespace velto
