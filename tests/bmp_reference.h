// A BMP reader and writer for the tests, written from the BMP file format
// itself and sharing nothing with the library: little-endian fields decoded
// byte by byte, the row stride from the bit count, the palette from biSize
// and biClrUsed, bottom-up and top-down row orders. It reads only what the
// tests need (uncompressed files with a palette of 8 bits or less) and says
// why it refuses anything else.
#ifndef VELTOBUFFER_TESTS_BMP_REFERENCE_H
#define VELTOBUFFER_TESTS_BMP_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto_test {

inline std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::uint16_t Le16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

inline void PutLe32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void PutLe16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

struct ReferenceBmp {
    std::string error;  // empty when the file was read
    int width = 0;
    int height = 0;  // rows, always positive here
    int bitCount = 0;
    bool topDown = false;
    bool grayPalette = false;           // every used entry has red = green = blue = index
    std::vector<unsigned char> pixels;  // palette indices, top row first, width per row
};

// Parses a whole file image.
inline ReferenceBmp ParseBmp(const std::vector<unsigned char>& file) {
    ReferenceBmp bmp;
    if (file.size() < 54) return bmp.error = "shorter than file and info headers", bmp;
    if (file[0] != 'B' || file[1] != 'M') return bmp.error = "no BM signature", bmp;
    const std::uint32_t offBits = Le32(file, 10);
    const std::uint32_t infoSize = Le32(file, 14);
    if (infoSize < 40) return bmp.error = "info header older than BITMAPINFOHEADER", bmp;
    const std::int32_t width = static_cast<std::int32_t>(Le32(file, 18));
    const std::int32_t height = static_cast<std::int32_t>(Le32(file, 22));
    const std::uint16_t planes = Le16(file, 26);
    const std::uint16_t bitCount = Le16(file, 28);
    const std::uint32_t compression = Le32(file, 30);
    const std::uint32_t colorsUsed = Le32(file, 46);
    if (planes != 1) return bmp.error = "planes is not 1", bmp;
    if (compression != 0) return bmp.error = "compressed", bmp;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8) return bmp.error = "no palette format", bmp;
    if (width <= 0 || height == 0 || height == INT32_MIN) return bmp.error = "empty size", bmp;

    const std::uint64_t paletteEntries = colorsUsed != 0 ? colorsUsed : (1u << bitCount);
    if (paletteEntries > (1u << bitCount)) return bmp.error = "palette too large", bmp;
    const std::uint64_t paletteAt = 14 + static_cast<std::uint64_t>(infoSize);
    if (paletteAt + 4 * paletteEntries > offBits) return bmp.error = "palette overlaps pixels", bmp;

    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bitCount + 31) / 32 * 4;
    const std::uint64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (offBits + stride * rows > file.size()) return bmp.error = "pixel rows past the end", bmp;

    bmp.width = width;
    bmp.height = static_cast<int>(rows);
    bmp.bitCount = bitCount;
    bmp.topDown = height < 0;
    bmp.grayPalette = true;
    for (std::uint64_t i = 0; i < paletteEntries; ++i) {
        const std::size_t at = static_cast<std::size_t>(paletteAt + 4 * i);
        const unsigned expected = static_cast<unsigned>(i * 255 / ((1u << bitCount) - 1));
        if (file[at] != expected || file[at + 1] != expected || file[at + 2] != expected) bmp.grayPalette = false;
    }
    bmp.pixels.resize(static_cast<std::size_t>(width) * rows);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const std::uint64_t stored = bmp.topDown ? row : rows - 1 - row;
        const std::size_t start = static_cast<std::size_t>(offBits + stored * stride);
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint64_t bit = static_cast<std::uint64_t>(x) * bitCount;
            const unsigned byte = file[start + bit / 8];
            const unsigned shift = 8 - bitCount - bit % 8;
            bmp.pixels[row * width + x] = static_cast<unsigned char>((byte >> shift) & ((1u << bitCount) - 1));
        }
    }
    return bmp;
}

// The header fields of a file the tests build. The defaults give a plain
// 8-bit bottom-up file with a full gray palette; every field can be set to
// what a test needs, including what a reader must refuse.
struct BmpFields {
    std::int32_t width = 0;
    std::int32_t height = 0;  // as stored: negative for top-down
    std::uint16_t bitCount = 8;
    std::uint32_t compression = 0;       // biCompression (3: bit fields)
    std::uint32_t infoSize = 40;         // biSize; bytes past the 40 written stay zero
    std::uint32_t colorsUsed = 0;        // biClrUsed
    std::uint32_t paletteEntries = 256;  // entries written after the masks
    bool invertedPalette = false;        // entry i holds 255 - i instead of i
    std::vector<std::uint32_t> masks;    // written between the info header and the palette
    std::uint32_t gap = 0;               // zero bytes between the palette and the pixels
    bool fileSizeField = true;           // bfSize: the whole file, or 0
    bool imageSizeField = false;         // biSizeImage: the pixel area's size, or 0
};

// A whole file image: the headers of `f`, then `stored`, the pixel area as it
// lies in the file (first stored row first, rows already padded).
inline std::vector<unsigned char> BuildBmp(const BmpFields& f, const std::vector<unsigned char>& stored) {
    const std::size_t offset = 14 + f.infoSize + 4 * f.masks.size() + 4 * std::size_t{f.paletteEntries} + f.gap;
    std::vector<unsigned char> file(offset, 0);
    file[0] = 'B';
    file[1] = 'M';
    if (f.fileSizeField) PutLe32(file, 2, static_cast<std::uint32_t>(offset + stored.size()));
    PutLe32(file, 10, static_cast<std::uint32_t>(offset));
    PutLe32(file, 14, f.infoSize);
    PutLe32(file, 18, static_cast<std::uint32_t>(f.width));
    PutLe32(file, 22, static_cast<std::uint32_t>(f.height));
    PutLe16(file, 26, 1);
    PutLe16(file, 28, f.bitCount);
    PutLe32(file, 30, f.compression);
    if (f.imageSizeField) PutLe32(file, 34, static_cast<std::uint32_t>(stored.size()));
    PutLe32(file, 46, f.colorsUsed);
    std::size_t at = 14 + f.infoSize;
    for (const std::uint32_t mask : f.masks) PutLe32(file, at, mask), at += 4;
    for (std::uint32_t i = 0; i < f.paletteEntries; ++i, at += 4) {
        const auto level = static_cast<unsigned char>(f.invertedPalette ? 255 - i : i);
        file[at] = file[at + 1] = file[at + 2] = level;
    }
    file.insert(file.end(), stored.begin(), stored.end());
    return file;
}

// The pixel area of a picture `width` x `height` with `bytesPerPixel` bytes
// per pixel: rows padded to 4 bytes, bottom-up unless topDown. `put(x, y, p)`
// writes the bytes of picture pixel (x, y), row 0 at the top, at p.
template <typename Put>
std::vector<unsigned char> PixelArea(int width, int height, int bytesPerPixel, bool topDown, Put put) {
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * bytesPerPixel + 3) / 4 * 4;
    std::vector<unsigned char> area(rowBytes * height, 0);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = &area[rowBytes * (topDown ? y : height - 1 - y)];
        for (int x = 0; x < width; ++x) put(x, y, row + static_cast<std::size_t>(x) * bytesPerPixel);
    }
    return area;
}

// The pixel area of an 8-bit picture given as `width` levels per row, row 0 at the top.
inline std::vector<unsigned char> GrayPixelArea(int width, int height, const std::vector<unsigned char>& pixels,
                                                bool topDown = false) {
    return PixelArea(width, height, 1, topDown,
                     [&](int x, int y, unsigned char* p) { *p = pixels[static_cast<std::size_t>(y) * width + x]; });
}

// An 8-bit file image with a gray palette: `stored` holds the pixel area as
// it lies in the file (first stored row first, rows already padded by the
// caller). Fields can be patched afterwards with PutLe32 / PutLe16.
inline std::vector<unsigned char> MakeBmpBytes(int width, int height, const std::vector<unsigned char>& stored) {
    BmpFields f;
    f.width = width;
    f.height = height;
    f.imageSizeField = true;
    return BuildBmp(f, stored);
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_BMP_REFERENCE_H
