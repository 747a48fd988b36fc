// Private parts of the image input/output library: limits, the sample
// conversions every decoder shares, the failure record and the decoders.
#ifndef VELTO_IO_IMAGEIO_DETAIL_H
#define VELTO_IO_IMAGEIO_DETAIL_H

#include <veltobuffer/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Decoded 8-bit rows in the order the file stores them, kept in bands that
// are allocated (zeroed) when their first row is asked for, so that memory
// follows the rows a file actually supplies, not the size its header claims.
// MoveTo then puts the rows into the image, turned as the file's orientation
// says, freeing each band once it is copied. Allocation failures throw
// std::bad_alloc (Load turns them into errorMemory).
class RowStore {
public:
    // width x height after CheckSize.
    RowStore(int width, int height)
        : m_Width(width), m_Height(height),
          m_BandRows(static_cast<int>(std::max<long long>(1, std::min<long long>(height, kBandBytes / width)))),
          m_Bands(static_cast<std::size_t>((height + m_BandRows - 1) / m_BandRows)) {}

    int Width() const { return m_Width; }
    int Height() const { return m_Height; }

    // Stored row y, 0 <= y < Height(): Width() bytes, zero until written.
    unsigned char* Row(int y) {
        std::unique_ptr<unsigned char[]>& band = m_Bands[static_cast<std::size_t>(y / m_BandRows)];
        if (!band) {
            const int first = y / m_BandRows * m_BandRows;
            const int rows = std::min(m_BandRows, m_Height - first);
            band.reset(new unsigned char[static_cast<std::size_t>(rows) * static_cast<std::size_t>(m_Width)]());
        }
        return band.get() + static_cast<std::size_t>(y % m_BandRows) * static_cast<std::size_t>(m_Width);
    }

    // Sizes `image` and moves every row into it through the TIFF orientation
    // (1 top-left, as stored; 2 mirrored; 3 turned half; 4 flipped; 5 ... 8
    // transposed, width and height swapped; any other value as 1). False
    // (errorMemory) when the image cannot be sized.
    bool MoveTo(CImageBuffer& image, int orientation, stImageReport& report) {
        const bool transposed = orientation >= 5 && orientation <= 8;
        const int width = transposed ? m_Height : m_Width;
        const int height = transposed ? m_Width : m_Height;
        // Turned, the rounded-up row width may make a stored size that fitted too large.
        if ((transposed && !CheckSize(width, height, report)) || !SizeImage(image, width, height, report)) return false;
        const bool mirror = orientation == 2 || orientation == 3;  // stored columns right to left
        const bool flip = orientation == 3 || orientation == 4;    // stored rows bottom to top
        for (int y = 0; y < m_Height; ++y) {
            const unsigned char* row = Row(y);
            if (!transposed) {
                unsigned char* out = image.GetDataAddress(0, flip ? m_Height - 1 - y : y);
                if (mirror) {
                    for (int x = 0; x < m_Width; ++x) out[m_Width - 1 - x] = row[x];
                } else {
                    std::memcpy(out, row, static_cast<std::size_t>(m_Width));
                }
            } else {
                // Stored row y is an image column, stored column x an image row:
                // 5 left-top, 6 right-top, 7 right-bottom, 8 left-bottom.
                const int column = orientation == 6 || orientation == 7 ? m_Height - 1 - y : y;
                const bool upward = orientation == 7 || orientation == 8;
                for (int x = 0; x < m_Width; ++x) *image.GetDataAddress(column, upward ? m_Width - 1 - x : x) = row[x];
            }
            if ((y + 1) % m_BandRows == 0 || y + 1 == m_Height)
                m_Bands[static_cast<std::size_t>(y / m_BandRows)].reset();
        }
        return true;
    }

private:
    static constexpr long long kBandBytes = 1LL << 22;
    int m_Width;
    int m_Height;
    int m_BandRows;
    std::vector<std::unique_ptr<unsigned char[]>> m_Bands;
};

// BT.601 luma of 8-bit or 16-bit samples, rounded half up.
inline unsigned Luma(unsigned r, unsigned g, unsigned b) { return (299u * r + 587u * g + 114u * b + 500u) / 1000u; }

// A 16-bit value through the window (0 <= low < high <= 65535).
inline unsigned char Window16(unsigned v, unsigned low, unsigned high) {
    if (v <= low) return 0;
    if (v >= high) return 255;
    const unsigned span = high - low;
    return static_cast<unsigned char>((510u * (v - low) + span) / (2u * span));
}

// One decoded row to gray. `channels`: 1 gray, 2 gray + alpha, 3 RGB,
// 4 RGB + alpha, samples interleaved in that order; alpha is skipped.
void GrayRow8(const std::uint8_t* samples, int width, int channels, unsigned char* out);
void GrayRow16(const std::uint16_t* samples, int width, int channels, const stImageWindow& window, unsigned char* out);

// Opens the file for reading without blocking on FIFOs or devices; -1 (with
// the report filled) when it is missing, unreadable or not a regular file.
int OpenRegularFile(const char* path, stImageReport& report);

// The decoders: each takes the file open at byte 0, and owns neither the
// descriptor nor the buffer. On false, the report says why; the caller
// releases the image. PNG and TIFF decode into a RowStore and size the image
// only when every row has decoded.
bool ReadBmp(int fd, const char* path, CImageBuffer& image, stImageReport& report);
bool ReadPng(int fd, CImageBuffer& image, const stImageWindow& window, stImageReport& report);
bool ReadTiff(int fd, const char* path, CImageBuffer& image, const stImageWindow& window, stImageReport& report);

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
    void Fail(const std::string& why) {
        if (m_Error.empty()) m_Error = why;
    }

private:
    files::OutputFile m_File;
    std::string m_Error;
};

bool WritePng(AtomicFile& file, const unsigned char* pixels, int width, int height, int rowBytes, int channels,
              std::string& reason);

}  // namespace io_detail
}  // namespace velto

#endif  // VELTO_IO_IMAGEIO_DETAIL_H
