/*
 * Reads BMP headers and pixels through CBmpLoader and reports its failures as UsageError;
 * separately, creates output folders. ReadBmpInfo and LoadGray pass a bad status to FailLoad,
 * which never returns, so ToolInfo only copies details of a successful read.
 */
#include "bmpfile.h"

#include "cli.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

namespace velto {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// One line for a file the library's loader refused, in velto's wording.
[[noreturn]] void FailLoad(const std::string& path, CBmpLoader::Status status, const stBmpInfo& info) {
    // Only the open and read failures carry an errno value in m_SystemError; other statuses get
    // the library's own description.
    if (status == CBmpLoader::statusCannotOpen)
        Fail("cannot open " + Quote(path) + ": " + ErrnoText(info.m_SystemError));
    if (status == CBmpLoader::statusReadError)
        Fail("cannot read " + Quote(path) + ": " + ErrnoText(info.m_SystemError));
    Fail(Quote(path) + " " + CBmpLoader::Describe(status, &info).GetString());
}

BmpInfo ToolInfo(const std::string& path, const stBmpInfo& from) {
    BmpInfo info;
    info.path = path;
    info.fileSize = from.m_FileSize;
    info.width = from.m_Width;
    // The direction is folded into the sign, because TopDown() and Rows() work from it: an
    // m_Height of 48 with m_TopDown set becomes -48.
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
BmpInfo ReadBmpInfo(const std::string& path) {
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::ReadInfo(path.c_str(), &info);
    if (status != CBmpLoader::statusOk) FailLoad(path, status, info);
    return ToolInfo(path, info);
}

std::unique_ptr<CImageBuffer> LoadGray(const std::string& path, BmpInfo* infoOut) {
    std::unique_ptr<CImageBuffer> image(new CImageBuffer());
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::Load(path.c_str(), *image, &info);
    if (status != CBmpLoader::statusOk) FailLoad(path, status, info);
    // Written only after success, so a caller's info stays untouched when FailLoad throws.
    if (infoOut != nullptr) *infoOut = ToolInfo(path, info);
    return image;
}

void MakeFolders(const std::string& path) {
    std::vector<std::string> made;
    MakeFolders(path, made);
}

void MakeFolders(const std::string& path, std::vector<std::string>& made) {
    if (path.empty()) Fail("empty folder name");
    for (size_t i = 1; i <= path.size(); ++i) {
        // Stops at each '/' and at the end, so "a/b/c" is tried as "a", "a/b", "a/b/c", parents
        // first. Starting at 1 keeps a leading '/' from giving an empty prefix.
        if (i < path.size() && path[i] != '/') continue;
        const std::string partial = path.substr(0, i);
        struct stat status;
        if (stat(partial.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode))
                Fail("cannot make folder " + Quote(path) + ": " + Quote(partial) + " is a file");
            continue;
        }
        // EEXIST is tolerated because the folder may appear between stat and mkdir; it is not
        // listed in `made`, as this call did not create it. If a later part fails, `made` already
        // holds the folders created before it.
        if (mkdir(partial.c_str(), 0777) == 0)
            made.push_back(partial);
        else if (errno != EEXIST)
            Fail("cannot make folder " + Quote(path) + ": " + ErrnoText(errno));
    }
}

}  // namespace velto
