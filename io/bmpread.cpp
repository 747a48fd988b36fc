// BMP input: 8-bit files through the core's validated loader, 24- and 32-bit
// files through the luma rule. Every field that sizes memory or a read is
// checked here, in 64 bits, before anything is allocated.
#include "imageio_detail.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace velto {
namespace io_detail {

namespace {

std::uint32_t U16(const unsigned char* p) { return files::Le16(p); }
std::uint32_t U32(const unsigned char* p) { return files::Le32(p); }
long long S32(const unsigned char* p) { return files::LeS32(p); }

enum { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

// Reads exactly `size` bytes at `offset`; false on a short read.
bool ReadAt(int fd, void* out, std::size_t size, long long offset) {
    return files::ReadExactly(fd, out, size, static_cast<unsigned long long>(offset));
}

int ToError(CBmpLoader::Status status) {
    switch (status) {
        case CBmpLoader::statusOk: return CImageIO::errorNone;
        case CBmpLoader::statusCannotOpen:
        case CBmpLoader::statusReadError: return CImageIO::errorOpen;
        case CBmpLoader::statusFolder:
        case CBmpLoader::statusNotRegularFile: return CImageIO::errorNotFile;
        // The signature was there, so a file the loader calls no BMP is one
        // shorter than its headers.
        case CBmpLoader::statusNotBmp:
        case CBmpLoader::statusTruncated: return CImageIO::errorTruncated;
        case CBmpLoader::statusNotEightBit:
        case CBmpLoader::statusCompressed: return CImageIO::errorUnsupported;
        case CBmpLoader::statusTooLarge: return CImageIO::errorTooLarge;
        case CBmpLoader::statusNoMemory: return CImageIO::errorMemory;
        default: return CImageIO::errorMalformed;
    }
}

// 8-bit files go through the core's validated loader, so that they are read
// (and refused) exactly as everywhere else in the library.
bool ReadBmp8(const char* path, CImageBuffer& image, stImageReport& report) {
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::Load(path, image, &info);
    report.nWidth = info.m_Width > 0 ? info.m_Width : 0;
    report.nHeight = info.m_Height;
    report.nBitsPerSample = 8;
    report.nChannels = 1;
    if (status == CBmpLoader::statusOk) return true;
    return Refuse(report, ToError(status), std::string("BMP: ") + CBmpLoader::Describe(status, &info).GetString());
}

}  // namespace

bool ReadBmp(int fd, const char* path, CImageBuffer& image, stImageReport& report) {
    unsigned char bits[2] = {};
    if (!ReadAt(fd, bits, 2, 28) || U16(bits) == 8) return ReadBmp8(path, image, report);

    unsigned long long length = 0;
    if (files::FileLength(fd, length) != 0) return Refuse(report, CImageIO::errorOpen, "cannot read the file");
    const long long fileSize = static_cast<long long>(length);

    // File header, info header, and the three colour masks that follow a
    // 40-byte info header (or open a V4/V5 one) at byte 54.
    unsigned char h[66] = {};
    const long long headerBytes = fileSize < 66 ? fileSize : 66;
    if (headerBytes < 54 || !ReadAt(fd, h, static_cast<std::size_t>(headerBytes), 0))
        return Refuse(report, CImageIO::errorTruncated,
                      Printf("BMP: the file ends inside its headers (%lld bytes)", fileSize));

    const long long dataOffset = U32(h + 10);
    const long long infoSize = U32(h + 14);
    const long long width = S32(h + 18);
    const long long height = S32(h + 22);
    const int bitCount = static_cast<int>(U16(h + 28));
    const std::uint32_t compression = U32(h + 30);
    const long long rows = height < 0 ? -height : height;
    report.nWidth = static_cast<int>(width > 0 && width <= kMaxSide ? width : 0);
    report.nHeight = static_cast<int>(rows <= kMaxSide ? rows : 0);
    report.nBitsPerSample = 8;
    report.nChannels = bitCount == 24 ? 3 : bitCount == 32 ? 4 : 1;

    if (infoSize == 12)
        return Refuse(report, CImageIO::errorUnsupported, "BMP: OS/2 bitmaps (12-byte header) are not read");
    if (infoSize < 40 || 14 + infoSize > fileSize)
        return Refuse(report, CImageIO::errorMalformed,
                      Printf("BMP: info header of %lld bytes does not fit the file", infoSize));
    if (bitCount != 24 && bitCount != 32)
        return Refuse(report, CImageIO::errorUnsupported,
                      Printf("BMP with %d bits per pixel is not read (8, 24 and 32 are)", bitCount));
    if (compression == kRle8 || compression == kRle4)
        return Refuse(report, CImageIO::errorUnsupported, "BMP: run-length compressed files are not read");
    if (bitCount == 32 && compression == kBitFields) {
        // Only the layout every writer uses: blue, green, red bytes, one spare.
        if (headerBytes < 66 || U32(h + 54) != 0x00FF0000u || U32(h + 58) != 0x0000FF00u || U32(h + 62) != 0x000000FFu)
            return Refuse(report, CImageIO::errorUnsupported, "BMP: 32-bit colour masks other than 8-8-8 are not read");
    } else if (compression != kRgb) {
        return Refuse(report, CImageIO::errorUnsupported,
                      Printf("BMP: compression %u is not read", static_cast<unsigned>(compression)));
    }
    if (!CheckSize(width, rows, report)) return false;

    long long minOffset = 14 + infoSize;
    if (compression == kBitFields && infoSize == 40) minOffset += 12;
    if (dataOffset < minOffset || dataOffset > fileSize)
        return Refuse(report, CImageIO::errorMalformed,
                      Printf("BMP: pixel data at byte %lld, outside %lld ... %lld", dataOffset, minOffset, fileSize));
    const long long rowBytes = (width * bitCount + 31) / 32 * 4;
    if (rowBytes * rows > fileSize - dataOffset)
        return Refuse(report, CImageIO::errorTruncated,
                      Printf("BMP: truncated (%lld x %lld pixels need %lld bytes from byte %lld; the file has %lld)",
                             width, rows, rowBytes * rows, dataOffset, fileSize));

    const bool topDown = height < 0;

    report.bColour = 1;
    if (!SizeImage(image, static_cast<int>(width), static_cast<int>(rows), report)) return false;
    std::vector<unsigned char> stored(static_cast<std::size_t>(rowBytes));
    const int step = bitCount / 8;
    for (long long s = 0; s < rows; ++s) {
        if (!ReadAt(fd, stored.data(), stored.size(), dataOffset + s * rowBytes))
            return Refuse(report, CImageIO::errorTruncated, "BMP: the file ends inside its pixel rows");
        const int y = static_cast<int>(topDown ? s : rows - 1 - s);
        unsigned char* out = image.GetDataAddress(0, y);
        const unsigned char* p = stored.data();
        for (long long x = 0; x < width; ++x, p += step) out[x] = static_cast<unsigned char>(Luma(p[2], p[1], p[0]));
        std::memset(out + width, 0, static_cast<std::size_t>(image.GetDataWidth() - width));
    }
    return true;
}

}  // namespace io_detail
}  // namespace velto
