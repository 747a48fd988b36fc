#include "bmpfile.h"

#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velto {

namespace {

// Limits on what velto loads: far beyond any camera frame, small enough that
// every size below fits comfortably in an int.
constexpr int kMaxSide = 65536;
constexpr unsigned long long kMaxPixelBytes = 1ull << 30;

unsigned ReadU16(const unsigned char* p) { return p[0] | (p[1] << 8); }
unsigned ReadU32(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8) |
           (static_cast<unsigned>(p[2]) << 16) | (static_cast<unsigned>(p[3]) << 24);
}
int ReadS32(const unsigned char* p)
{
    const unsigned u = ReadU32(p);
    int value;
    std::memcpy(&value, &u, sizeof value);
    return value;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

BmpInfo ReadBmpInfo(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        Fail("cannot open " + Quote(path) + ": " + ErrnoText(errno));
    if (S_ISDIR(status.st_mode))
        Fail(Quote(path) + " is a folder, not a BMP file");

    CFile file;
    if (!file.Open(path.c_str(), CFile::modeRead | CFile::typeBinary))
        Fail("cannot open " + Quote(path) + ": " + ErrnoText(errno));

    BmpInfo info;
    info.path = path;
    info.fileSize = file.GetLength();
    unsigned char bytes[1078] = {};
    const unsigned got = file.Read(bytes, sizeof bytes);
    file.Close();

    if (got < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        Fail(Quote(path) + " is not a BMP file");

    info.storedFileSize = ReadU32(bytes + 2);
    info.dataOffset = ReadU32(bytes + 10);
    info.width = ReadS32(bytes + 18);
    info.height = ReadS32(bytes + 22);
    info.bitCount = static_cast<int>(ReadU16(bytes + 28));
    info.compression = ReadU32(bytes + 30);
    info.storedImageSize = ReadU32(bytes + 34);
    info.colorsUsed = ReadU32(bytes + 46);

    if (info.bitCount != 8)
        Fail(Quote(path) + Printf(" is not an 8-bit BMP (%d bits per pixel)", info.bitCount));
    if (info.compression != 0)
        Fail(Quote(path) + Printf(" is a compressed BMP (compression %u), which is not supported", info.compression));
    if (info.width <= 0 || info.height == 0)
        Fail(Quote(path) + Printf(" has an empty image (%d x %d in its header)", info.width, info.height));
    if (info.width > kMaxSide || info.height > kMaxSide || info.height < -kMaxSide)
        Fail(Quote(path) + Printf(" is too large (%d x %d; at most %d on a side)", info.width, info.height, kMaxSide));
    info.rowWidth = (info.width + 3) / 4 * 4;
    const unsigned long long pixelBytes = static_cast<unsigned long long>(info.rowWidth) * info.Rows();
    if (pixelBytes > kMaxPixelBytes)
        Fail(Quote(path) + Printf(" is too large (%d x %d)", info.width, info.height));
    if (info.dataOffset < 54)
        Fail(Quote(path) + Printf(" has its pixel data at byte %u, inside its headers", info.dataOffset));
    info.expectedSize = info.dataOffset + pixelBytes;

    // The palette starts after the info header, whose size the file states,
    // and holds biClrUsed entries (0 meaning all 256).
    const unsigned long long paletteStart = 14ull + ReadU32(bytes + 14);
    info.paletteEntries = info.colorsUsed == 0 || info.colorsUsed > 256 ? 256 : static_cast<int>(info.colorsUsed);
    info.grayPalette = paletteStart + 4ull * info.paletteEntries <= got;
    for (int i = 0; info.grayPalette && i < info.paletteEntries; ++i) {
        const unsigned char* entry = bytes + paletteStart + 4 * i;
        info.grayPalette = entry[0] == i && entry[1] == i && entry[2] == i;
    }
    return info;
}

std::unique_ptr<CImageBuffer> LoadGray(const std::string& path, BmpInfo* infoOut)
{
    const BmpInfo info = ReadBmpInfo(path);
    if (info.fileSize < info.expectedSize)
        Fail(Quote(path) + Printf(" is truncated: its header promises %llu bytes, the file has %llu",
                                  info.expectedSize, info.fileSize));

    std::unique_ptr<CImageBuffer> image(new CImageBuffer());
    if (!info.TopDown()) {
        if (!image->ReadFromFile(CString(path)))
            Fail("cannot open " + Quote(path) + ": " + ErrnoText(errno));
    } else {
        // Top-down rows are stored top row first: read them in order.
        if (!image->SetSize(info.width, info.Rows()))
            Fail(Quote(path) + ": not enough memory for the image");
        CFile file;
        if (!file.Open(path.c_str(), CFile::modeRead | CFile::typeBinary) ||
            file.Seek(static_cast<long>(info.dataOffset), CFile::begin) < 0)
            Fail("cannot read " + Quote(path));
        for (int y = 0; y < info.Rows(); ++y)
            if (file.Read(image->GetDataAddress(0, y), static_cast<unsigned>(info.rowWidth)) !=
                static_cast<unsigned>(info.rowWidth))
                Fail("cannot read " + Quote(path));
    }
    if (image->GetWidth() != info.width || image->GetHeight() != info.Rows() || !image->IsValidBuffer())
        Fail("cannot load " + Quote(path));
    if (infoOut != nullptr) *infoOut = info;
    return image;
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
