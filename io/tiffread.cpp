// TIFF input through libtiff. Gray, palette and RGB images of whole-byte or
// smaller unsigned samples are read sample by sample (so 16-bit data keeps
// its precision for the window); other 8-bit kinds go through libtiff's RGBA
// reader in bands. Codec messages are caught per file, never printed.
#include "imageio_detail.h"

#if VELTO_IO_HAVE_TIFF

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace velto {
namespace io_detail {

namespace {

// The largest working buffer (one row, or one band of tiles) a file may ask
// for: 256 MiB holds a band of 512-row tiles across a 32768-pixel row of
// 16-bit RGB; beyond it the file is refused as too large.
constexpr long long kMaxBuffer = 1LL << 28;

struct Messages {
    std::string first;
};

int CatchError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    Messages* messages = static_cast<Messages*>(user);
    if (messages->first.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        messages->first = (module != nullptr && *module != '\0' ? std::string(module) + ": " : std::string()) + text;
        for (char& c : messages->first)
            if (c == '\n' || c == '\r') c = ' ';
    }
    return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

bool TiffRefuse(stImageReport& report, int error, const char* what, const Messages& messages)
{
    std::string reason = std::string("TIFF: ") + what;
    if (!messages.first.empty()) reason += " (" + messages.first + ")";
    return Refuse(report, error, reason);
}

// Sample s of a row of packed unsigned samples of `bits` bits (1, 2, 4, 8, 16;
// 16-bit ones in host order, as libtiff delivers them).
inline unsigned Sample(const unsigned char* row, long long s, int bits)
{
    switch (bits) {
    case 8: return row[s];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * s, 2);
        return v;
    }
    default: {
        const long long bit = s * bits;
        const unsigned byte = row[bit >> 3];
        const int shift = 8 - bits - static_cast<int>(bit & 7);
        return (byte >> shift) & ((1u << bits) - 1u);
    }
    }
}

struct Layout {
    int width = 0;
    int height = 0;
    int bits = 8;
    int samples = 1;       // per pixel, extra samples included
    int photometric = PHOTOMETRIC_MINISBLACK;
    std::vector<unsigned char> palette;  // gray level of each index
};

// One stored row of contiguous samples to gray.
void ConvertRow(const Layout& layout, const unsigned char* row, const stImageWindow& window, unsigned char* out)
{
    const int bits = layout.bits;
    const unsigned maxValue = (1u << bits) - 1u;
    const long long n = layout.samples;
    for (int x = 0; x < layout.width; ++x) {
        const long long s = x * n;
        switch (layout.photometric) {
        case PHOTOMETRIC_PALETTE: {
            const unsigned index = Sample(row, s, bits);
            out[x] = index < layout.palette.size() ? layout.palette[index] : 0;
            break;
        }
        case PHOTOMETRIC_RGB: {
            const unsigned y = Luma(Sample(row, s, bits), Sample(row, s + 1, bits), Sample(row, s + 2, bits));
            out[x] = bits == 16 ? Window16(y, static_cast<unsigned>(window.nLow), static_cast<unsigned>(window.nHigh))
                                : static_cast<unsigned char>(y);
            break;
        }
        default: {
            unsigned v = Sample(row, s, bits);
            if (layout.photometric == PHOTOMETRIC_MINISWHITE) v = maxValue - v;
            if (bits == 16) {
                out[x] = Window16(v, static_cast<unsigned>(window.nLow), static_cast<unsigned>(window.nHigh));
            } else if (bits == 8) {
                out[x] = static_cast<unsigned char>(v);
            } else {
                out[x] = static_cast<unsigned char>(v * 255u / maxValue);
            }
            break;
        }
        }
    }
}

bool ReadPalette(TIFF* tif, Layout& layout)
{
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || red == nullptr || green == nullptr ||
        blue == nullptr)
        return false;
    const std::size_t entries = std::size_t{1} << layout.bits;
    // Some writers store 8-bit entries in the 16-bit fields; then no entry is above 255.
    bool eightBit = true;
    for (std::size_t i = 0; i < entries && eightBit; ++i) eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
    layout.palette.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        const unsigned y = Luma(red[i], green[i], blue[i]);
        layout.palette[i] = static_cast<unsigned char>(eightBit ? y : (y * 255u + 32767u) / 65535u);
    }
    return true;
}

bool ReadStrips(TIFF* tif, const Layout& layout, CImageBuffer& image, const stImageWindow& window,
                stImageReport& report, const Messages& messages)
{
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    const long long needed = (static_cast<long long>(layout.width) * layout.samples * layout.bits + 7) / 8;
    if (lineSize < needed) return TiffRefuse(report, CImageIO::errorMalformed, "inconsistent row size", messages);
    if (lineSize > kMaxBuffer)
        return TiffRefuse(report, CImageIO::errorTooLarge, "rows larger than any real frame needs", messages);
    std::vector<std::uint16_t> store(static_cast<std::size_t>(lineSize + 1) / 2);
    unsigned char* line = reinterpret_cast<unsigned char*>(store.data());
    for (int y = 0; y < layout.height; ++y) {
        if (TIFFReadScanline(tif, line, static_cast<std::uint32_t>(y), 0) < 0)
            return TiffRefuse(report, CImageIO::errorMalformed, "cannot decode its rows", messages);
        ConvertRow(layout, line, window, image.GetDataAddress(0, y));
    }
    return true;
}

bool ReadTiles(TIFF* tif, const Layout& layout, CImageBuffer& image, const stImageWindow& window,
               stImageReport& report, const Messages& messages)
{
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileSize = TIFFTileSize(tif);
    const long long tileRow = (static_cast<long long>(tileWidth) * layout.samples * layout.bits + 7) / 8;
    if (layout.bits < 8)
        return TiffRefuse(report, CImageIO::errorUnsupported, "tiled images of fewer than 8 bits are not read",
                          messages);
    if (tileWidth == 0 || tileHeight == 0 || tileWidth > kMaxSide || tileHeight > kMaxSide || tileSize <= 0 ||
        tileRow * tileHeight > tileSize)
        return TiffRefuse(report, CImageIO::errorMalformed, "bad tile layout", messages);
    if (tileSize > kMaxBuffer ||
        static_cast<long long>(layout.width) * layout.samples * (layout.bits / 8) * tileHeight > kMaxBuffer)
        return TiffRefuse(report, CImageIO::errorTooLarge, "tiles larger than any real frame needs", messages);
    const int bytesPerPixel = layout.samples * layout.bits / 8;
    std::vector<std::uint16_t> tileStore(static_cast<std::size_t>(tileSize + 1) / 2);
    unsigned char* tile = reinterpret_cast<unsigned char*>(tileStore.data());
    std::vector<std::uint16_t> lineStore((static_cast<std::size_t>(layout.width) * bytesPerPixel + 1) / 2);
    unsigned char* line = reinterpret_cast<unsigned char*>(lineStore.data());
    // One band of tiles at a time: stored rows of the band, put together.
    const std::size_t bandRow = static_cast<std::size_t>(layout.width) * bytesPerPixel;
    std::vector<unsigned char> band(bandRow * tileHeight);
    for (std::uint32_t top = 0; top < static_cast<std::uint32_t>(layout.height); top += tileHeight) {
        for (std::uint32_t left = 0; left < static_cast<std::uint32_t>(layout.width); left += tileWidth) {
            if (TIFFReadTile(tif, tile, left, top, 0, 0) < 0)
                return TiffRefuse(report, CImageIO::errorMalformed, "cannot decode its tiles", messages);
            const std::uint32_t columns = std::min(tileWidth, static_cast<std::uint32_t>(layout.width) - left);
            for (std::uint32_t r = 0; r < tileHeight; ++r)
                std::memcpy(band.data() + r * bandRow + static_cast<std::size_t>(left) * bytesPerPixel,
                            tile + r * tileRow, static_cast<std::size_t>(columns) * bytesPerPixel);
        }
        const std::uint32_t rows = std::min(tileHeight, static_cast<std::uint32_t>(layout.height) - top);
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(line, band.data() + r * bandRow, bandRow);
            ConvertRow(layout, line, window, image.GetDataAddress(0, static_cast<int>(top + r)));
        }
    }
    return true;
}

bool ReadThroughRgba(TIFF* tif, const Layout& layout, CImageBuffer& image, stImageReport& report,
                     Messages& messages)
{
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif, why)) {
        if (messages.first.empty()) messages.first = why;
        return TiffRefuse(report, CImageIO::errorUnsupported, "this kind of image is not read", messages);
    }
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageBegin(&rgba, tif, 0, why)) {
        if (messages.first.empty()) messages.first = why;
        return TiffRefuse(report, CImageIO::errorMalformed, "cannot decode", messages);
    }
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    constexpr int kBand = 64;
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(layout.width) * kBand);
    bool ok = true;
    for (int top = 0; ok && top < layout.height; top += kBand) {
        const int rows = std::min(kBand, layout.height - top);
        rgba.row_offset = top;
        rgba.col_offset = 0;
        std::fill(raster.begin(), raster.end(), 0u);
        ok = TIFFRGBAImageGet(&rgba, raster.data(), static_cast<std::uint32_t>(layout.width),
                              static_cast<std::uint32_t>(rows)) != 0;
        for (int r = 0; ok && r < rows; ++r) {
            const std::uint32_t* p = raster.data() + static_cast<std::size_t>(r) * layout.width;
            unsigned char* out = image.GetDataAddress(0, top + r);
            for (int x = 0; x < layout.width; ++x)
                out[x] = static_cast<unsigned char>(Luma(TIFFGetR(p[x]), TIFFGetG(p[x]), TIFFGetB(p[x])));
        }
    }
    TIFFRGBAImageEnd(&rgba);
    return ok || TiffRefuse(report, CImageIO::errorMalformed, "cannot decode its pixels", messages);
}

}  // namespace

bool ReadTiff(int fd, const char* path, CImageBuffer& image, const stImageWindow& window, stImageReport& report)
{
    Messages messages;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return Refuse(report, CImageIO::errorMemory, "not enough memory");
    // No single allocation of libtiff's (a strip, a tile, a colour map) may
    // exceed the largest accepted image.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImageBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), CatchError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);

    // libtiff closes the descriptor it is given; "m": read, never map (a file
    // cut short while mapped would fault instead of failing).
    const int own = ::dup(fd);
    if (own < 0) return Refuse(report, CImageIO::errorOpen, "cannot read the file");
    std::unique_ptr<TIFF, TiffClose> tif(TIFFFdOpenExt(own, path, "rm", options.get()));
    if (!tif) {
        ::close(own);
        return TiffRefuse(report, CImageIO::errorMalformed, "cannot read its header", messages);
    }

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 1;
    std::uint16_t samples = 1;
    std::uint16_t photometric = 0;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    if (!hasPhotometric) photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    report.nWidth = static_cast<int>(std::min<std::uint32_t>(width, 0x7FFFFFFF));
    report.nHeight = static_cast<int>(std::min<std::uint32_t>(height, 0x7FFFFFFF));
    report.nBitsPerSample = bits;
    report.nChannels = samples;
    if (!CheckSize(width, height, report)) return false;
    if (samples < 1) return TiffRefuse(report, CImageIO::errorMalformed, "no samples per pixel", messages);

    Layout layout;
    layout.width = static_cast<int>(width);
    layout.height = static_cast<int>(height);
    layout.bits = bits;
    layout.samples = samples;
    layout.photometric = photometric;

    const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool direct = sampleFormat == SAMPLEFORMAT_UINT && (planar == PLANARCONFIG_CONTIG || samples == 1) &&
                        ((gray && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) ||
                         (photometric == PHOTOMETRIC_RGB && samples >= 3 && (bits == 8 || bits == 16)) ||
                         (photometric == PHOTOMETRIC_PALETTE && (bits == 1 || bits == 2 || bits == 4 || bits == 8)));
    if (!direct && (bits > 8 || sampleFormat != SAMPLEFORMAT_UINT))
        return TiffRefuse(report, CImageIO::errorUnsupported,
                          Printf("%d-bit %s samples in this layout are not read (unsigned gray, palette and RGB are)",
                                 bits, sampleFormat == SAMPLEFORMAT_IEEEFP ? "floating-point"
                                       : sampleFormat == SAMPLEFORMAT_INT  ? "signed"
                                                                           : "unsigned")
                              .c_str(),
                          messages);
    if (photometric == PHOTOMETRIC_PALETTE && direct && !ReadPalette(tif.get(), layout))
        return TiffRefuse(report, CImageIO::errorMalformed, "a palette image without a colour map", messages);
    report.bColour = !gray;
    report.bWindowed = direct && bits == 16;

    if (!SizeImage(image, layout.width, layout.height, report)) return false;
    for (int y = 0; y < layout.height; ++y)
        std::memset(image.GetDataAddress(0, y), 0, static_cast<std::size_t>(image.GetDataWidth()));
    if (!direct) return ReadThroughRgba(tif.get(), layout, image, report, messages);
    return TIFFIsTiled(tif.get()) ? ReadTiles(tif.get(), layout, image, window, report, messages)
                                  : ReadStrips(tif.get(), layout, image, window, report, messages);
}

}  // namespace io_detail
}  // namespace velto

#else  // without libtiff

namespace velto {
namespace io_detail {

bool ReadTiff(int, const char*, CImageBuffer&, const stImageWindow&, stImageReport& report)
{
    return Refuse(report, CImageIO::errorNotBuilt, "a TIFF file, but TIFF support is not built in");
}

}  // namespace io_detail
}  // namespace velto

#endif
