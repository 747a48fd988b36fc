// Private parts of the image input/output library: limits, the sample
// conversions every decoder shares, the failure record and the decoders.
#ifndef VELTO_IO_IMAGEIO_DETAIL_H
#define VELTO_IO_IMAGEIO_DETAIL_H

#include <veltobuffer/imageio.h>

#include <cstdint>
#include <string>

#include "fileaccess.h"

namespace velto {
namespace io_detail {

// The limits of every decoder, checked on the file's own numbers before the
// image is allocated: those of the core's validated BMP loader.
constexpr long long kMaxSide = CBmpLoader::MaxSide;
constexpr long long kMaxImageBytes = CBmpLoader::MaxPixelBytes;

// Records a refusal in the report and returns false, so a decoder writes
// `return Refuse(report, CImageIO::errorMalformed, "...");`.
bool Refuse(stImageReport& report, int error, const std::string& reason);
using velto::files::Printf;

// True when width x height is inside the limits; otherwise errorTooLarge (or
// errorMalformed for a zero or negative side). Counted in 64 bits.
bool CheckSize(long long width, long long height, stImageReport& report);

// Sizes the buffer for width x height after CheckSize; errorMemory on failure.
bool SizeImage(CImageBuffer& image, int width, int height, stImageReport& report);

// BT.601 luma of 8-bit or 16-bit samples, rounded half up.
inline unsigned Luma(unsigned r, unsigned g, unsigned b)
{
    return (299u * r + 587u * g + 114u * b + 500u) / 1000u;
}

// A 16-bit value through the window (0 <= low < high <= 65535).
inline unsigned char Window16(unsigned v, unsigned low, unsigned high)
{
    if (v <= low) return 0;
    if (v >= high) return 255;
    const unsigned span = high - low;
    return static_cast<unsigned char>((510u * (v - low) + span) / (2u * span));
}

// One decoded row to gray. `channels`: 1 gray, 2 gray + alpha, 3 RGB,
// 4 RGB + alpha, samples interleaved in that order; alpha is skipped.
void GrayRow8(const std::uint8_t* samples, int width, int channels, unsigned char* out);
void GrayRow16(const std::uint16_t* samples, int width, int channels, const stImageWindow& window,
               unsigned char* out);

// Opens the file for reading without blocking on FIFOs or devices; -1 (with
// the report filled) when it is missing, unreadable or not a regular file.
int OpenRegularFile(const char* path, stImageReport& report);

// The decoders: each takes the file open at byte 0, and owns neither the
// descriptor nor the buffer. On false, the report says why; the caller
// releases the image.
bool ReadBmp(int fd, const char* path, CImageBuffer& image, stImageReport& report);
bool ReadPng(int fd, CImageBuffer& image, const stImageWindow& window, stImageReport& report);
bool ReadTiff(int fd, const char* path, CImageBuffer& image, const stImageWindow& window,
              stImageReport& report);

// One output written whole before it replaces its target (see
// velto::files::OutputFile: a link's file is replaced, the link kept; a FIFO
// or device is written in place; a folder is refused).
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool Opened() const { return m_File.IsOpen(); }
    // Writes all bytes; false (and the error kept) on a short write.
    bool Write(const void* data, std::size_t size);
    // Closes and puts the file in place. False with `reason` on any failure
    // since the file was opened.
    bool Commit(std::string& reason);
    const std::string& ErrorText() const { return m_Error; }
    void Fail(const std::string& why) { if (m_Error.empty()) m_Error = why; }

private:
    files::OutputFile m_File;
    std::string m_Error;
};

bool WritePng(AtomicFile& file, const unsigned char* pixels, int width, int height, int rowBytes,
              int channels, std::string& reason);

}  // namespace io_detail
}  // namespace velto

#endif  // VELTO_IO_IMAGEIO_DETAIL_H
