// TIFF input through libtiff. Gray, palette and RGB images of unsigned
// samples of 1 ... 16 bits, in strips or tiles, planes interleaved or
// separate, are read sample by sample (so wide samples keep their precision
// for the window, and alpha is never looked at); other 8-bit kinds (YCbCr,
// CMYK, ...) go through libtiff's RGBA reader in bands. Every path delivers
// the rows as stored into a RowStore, which applies the Orientation tag once
// for the whole image. Codec messages are caught per file, never printed; a
// warning while pixels are decoded (libjpeg's "premature end of data", for
// one) refuses the file like an error, as the pixels it leaves are not the
// file's.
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
// Bands of separate-plane strips and of the RGBA reader are kept to about
// this size (at least one row, or sixteen for the RGBA reader).
constexpr long long kBandBytes = 1LL << 24;

struct Messages {
    std::string first;  // the first error
    bool decoding = false;
    std::string damage;  // the first warning while pixels were decoded
};

std::string Format(const char* module, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = (module != nullptr && *module != '\0' ? std::string(module) + ": " : std::string()) + text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

int CatchError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    Messages* messages = static_cast<Messages*>(user);
    if (messages->first.empty()) messages->first = Format(module, format, args);
    return 1;
}

// Warnings about tags are harmless and ignored; one raised while pixels are
// decoded means the codec made up what it could not read.
int CatchWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    Messages* messages = static_cast<Messages*>(user);
    if (!messages->decoding || !messages->damage.empty()) return 1;
    const std::string line = Format(module, format, args);
    // Files of the first LZW writers decode correctly; libtiff only says so.
    if (line.find("Old-style LZW codes") == std::string::npos) messages->damage = line;
    return 1;
}

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

bool TiffRefuse(stImageReport& report, int error, const char* what, const Messages& messages) {
    std::string reason = std::string("TIFF: ") + what;
    if (!messages.first.empty()) reason += " (" + messages.first + ")";
    return Refuse(report, error, reason);
}

// After each strip, tile or band: false (refused) when the codec failed or
// warned about the data.
bool Decoded(bool ok, const char* what, stImageReport& report, const Messages& messages) {
    if (ok && messages.damage.empty()) return true;
    if (!ok) return TiffRefuse(report, CImageIO::errorMalformed, what, messages);
    return Refuse(report, CImageIO::errorMalformed, std::string("TIFF: damaged pixel data (") + messages.damage + ")");
}

// Sample s of a row of packed unsigned samples of `bits` bits (1 ... 16), the
// first sample in the high bits of the first byte, as libtiff delivers them
// (16-bit ones in host order).
inline unsigned Sample(const unsigned char* row, long long s, int bits) {
    switch (bits) {
        case 8: return row[s];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * s, 2);
            return v;
        }
        default: {
            const long long bit = s * bits;
            const unsigned char* p = row + (bit >> 3);
            const int span = static_cast<int>(bit & 7) + bits;  // at most 7 + 15 bits, three bytes
            unsigned v = p[0];
            int have = 8;
            if (span > 8) {
                v = v << 8 | p[1];
                have = 16;
            }
            if (span > 16) {
                v = v << 8 | p[2];
                have = 24;
            }
            return (v >> (have - span)) & ((1u << bits) - 1u);
        }
    }
}

struct Layout {
    int width = 0;
    int height = 0;
    int bits = 8;
    int samples = 1;  // per pixel, extra samples included
    int photometric = PHOTOMETRIC_MINISBLACK;
    bool separate = false;               // one plane per sample
    int channels = 1;                    // samples read: 1 (gray, palette) or 3 (RGB); alpha never
    std::vector<unsigned char> palette;  // gray level of each index

    int PerPixel() const { return separate ? 1 : samples; }  // samples per pixel in one plane
    long long PlaneRowBytes(long long pixels) const { return (pixels * PerPixel() * bits + 7) / 8; }
};

// `width` pixels of one stored row to gray. `rows[c]`: the row holding
// channel c (the same interleaved row for every channel, or the row of plane
// c), starting at the first of those pixels.
void ConvertRow(const Layout& layout, const unsigned char* const rows[3], int width, const stImageWindow& window,
                unsigned char* out) {
    const int bits = layout.bits;
    const unsigned maxValue = (1u << bits) - 1u;
    const unsigned low = static_cast<unsigned>(window.nLow);
    const unsigned high = static_cast<unsigned>(window.nHigh);
    const long long step = layout.PerPixel();
    const long long second = layout.separate ? 0 : 1;
    const long long third = layout.separate ? 0 : 2;
    // Samples of fewer than 8 bits to 0 ... 255.
    const auto level = [&](unsigned v) { return bits == 8 ? v : v * 255u / maxValue; };
    for (int x = 0; x < width; ++x) {
        const long long s = x * step;
        switch (layout.photometric) {
            case PHOTOMETRIC_PALETTE: {
                const unsigned index = Sample(rows[0], s, bits);
                out[x] = index < layout.palette.size() ? layout.palette[index] : 0;
                break;
            }
            case PHOTOMETRIC_RGB: {
                const unsigned r = Sample(rows[0], s, bits);
                const unsigned g = Sample(rows[1], s + second, bits);
                const unsigned b = Sample(rows[2], s + third, bits);
                out[x] = bits > 8 ? Window16(Luma(r, g, b), low, high)
                                  : static_cast<unsigned char>(Luma(level(r), level(g), level(b)));
                break;
            }
            default: {
                unsigned v = Sample(rows[0], s, bits);
                if (layout.photometric == PHOTOMETRIC_MINISWHITE) v = maxValue - v;
                out[x] = bits > 8 ? Window16(v, low, high) : static_cast<unsigned char>(level(v));
                break;
            }
        }
    }
}

bool ReadPalette(TIFF* tif, Layout& layout) {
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

// Row buffers with room for whole 16-bit samples at an aligned address.
struct Buffer {
    explicit Buffer(long long bytes) : store(static_cast<std::size_t>(bytes + 1) / 2) {}
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(store.data()); }
    std::vector<std::uint16_t> store;
};

// Strips: interleaved ones row by row; separate planes a band of rows at a
// time, each plane's rows read in order (so a compressed strip is decoded
// once when a band holds whole strips).
bool ReadStrips(TIFF* tif, const Layout& layout, RowStore& rows, const stImageWindow& window, stImageReport& report,
                Messages& messages) {
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize < layout.PlaneRowBytes(layout.width))
        return TiffRefuse(report, CImageIO::errorMalformed, "inconsistent row size", messages);
    if (lineSize > kMaxBuffer)
        return TiffRefuse(report, CImageIO::errorTooLarge, "rows larger than any real frame needs", messages);
    const int planes = layout.separate ? layout.channels : 1;
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    long long band = std::min<long long>(std::max<std::uint32_t>(rowsPerStrip, 1), layout.height);
    if (!layout.separate) band = 1;
    if (band * planes * lineSize > kBandBytes) band = std::max<long long>(1, kBandBytes / (planes * lineSize));
    Buffer buffer(band * planes * lineSize);
    for (int top = 0; top < layout.height; top += static_cast<int>(band)) {
        const int count = static_cast<int>(std::min<long long>(band, layout.height - top));
        for (int p = 0; p < planes; ++p)
            for (int r = 0; r < count; ++r) {
                unsigned char* line = buffer.Data() + (static_cast<long long>(p) * band + r) * lineSize;
                const bool ok = TIFFReadScanline(tif, line, static_cast<std::uint32_t>(top + r),
                                                 static_cast<std::uint16_t>(p)) >= 0;
                if (!Decoded(ok, "cannot decode its rows", report, messages)) return false;
            }
        for (int r = 0; r < count; ++r) {
            const unsigned char* planeRows[3];
            for (int c = 0; c < 3; ++c)
                planeRows[c] = buffer.Data() + (static_cast<long long>(std::min(c, planes - 1)) * band + r) * lineSize;
            ConvertRow(layout, planeRows, layout.width, window, rows.Row(top + r));
        }
    }
    return true;
}

// Tiles: one at a time (with the same tile of every plane read), each tile
// row converted straight into its part of the stored row, so no buffer
// larger than the tiles themselves is needed.
bool ReadTiles(TIFF* tif, const Layout& layout, RowStore& rows, const stImageWindow& window, stImageReport& report,
               Messages& messages) {
    std::uint32_t tileWidth = 0;
    std::uint32_t tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileSize = TIFFTileSize(tif);
    const long long tileRow = layout.PlaneRowBytes(tileWidth);
    if (tileWidth == 0 || tileHeight == 0 || tileWidth > kMaxSide || tileHeight > kMaxSide || tileSize <= 0 ||
        tileRow * tileHeight > tileSize)
        return TiffRefuse(report, CImageIO::errorMalformed, "bad tile layout", messages);
    const int planes = layout.separate ? layout.channels : 1;
    const long long stride = (static_cast<long long>(tileSize) + 1) / 2 * 2;  // keeps 16-bit samples aligned
    if (stride * planes > kMaxBuffer)
        return TiffRefuse(report, CImageIO::errorTooLarge, "tiles larger than any real frame needs", messages);
    Buffer tiles(stride * planes);
    for (std::uint32_t top = 0; top < static_cast<std::uint32_t>(layout.height); top += tileHeight) {
        const std::uint32_t count = std::min(tileHeight, static_cast<std::uint32_t>(layout.height) - top);
        for (std::uint32_t left = 0; left < static_cast<std::uint32_t>(layout.width); left += tileWidth) {
            for (int p = 0; p < planes; ++p) {
                const bool ok =
                    TIFFReadTile(tif, tiles.Data() + p * stride, left, top, 0, static_cast<std::uint16_t>(p)) >= 0;
                if (!Decoded(ok, "cannot decode its tiles", report, messages)) return false;
            }
            const std::uint32_t columns = std::min(tileWidth, static_cast<std::uint32_t>(layout.width) - left);
            for (std::uint32_t r = 0; r < count; ++r) {
                const unsigned char* planeRows[3];
                for (int c = 0; c < 3; ++c)
                    planeRows[c] = tiles.Data() + std::min(c, planes - 1) * stride + r * tileRow;
                ConvertRow(layout, planeRows, static_cast<int>(columns), window,
                           rows.Row(static_cast<int>(top + r)) + left);
            }
        }
    }
    return true;
}

bool ReadThroughRgba(TIFF* tif, const Layout& layout, RowStore& rows, stImageReport& report, Messages& messages) {
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif, why)) {
        if (messages.first.empty()) messages.first = why;
        return TiffRefuse(report, CImageIO::errorUnsupported, "this kind of image is not read", messages);
    }
    TIFFRGBAImage rgba;
    // stoponerr: a strip or tile that fails to decode ends the read.
    if (!TIFFRGBAImageBegin(&rgba, tif, 1, why)) {
        if (messages.first.empty()) messages.first = why;
        return TiffRefuse(report, CImageIO::errorMalformed, "cannot decode", messages);
    }
    // Rows as stored, top row first: the orientation is applied to the
    // whole image afterwards, not band by band.
    rgba.orientation = ORIENTATION_TOPLEFT;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    messages.decoding = true;
    // Bands of a multiple of 16 rows, so subsampled YCbCr rows stay whole.
    const long long rowBytes = 4LL * layout.width;
    const int band =
        static_cast<int>(std::max<long long>(16, std::min<long long>(64, kBandBytes / rowBytes / 16 * 16)));
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(layout.width) * band);
    bool ok = true;
    for (int top = 0; ok && top < layout.height; top += band) {
        const int count = std::min(band, layout.height - top);
        rgba.row_offset = top;
        rgba.col_offset = 0;
        ok = Decoded(TIFFRGBAImageGet(&rgba, raster.data(), static_cast<std::uint32_t>(layout.width),
                                      static_cast<std::uint32_t>(count)) != 0,
                     "cannot decode its pixels", report, messages);
        for (int r = 0; ok && r < count; ++r) {
            const std::uint32_t* p = raster.data() + static_cast<std::size_t>(r) * layout.width;
            unsigned char* out = rows.Row(top + r);
            for (int x = 0; x < layout.width; ++x)
                out[x] = static_cast<unsigned char>(Luma(TIFFGetR(p[x]), TIFFGetG(p[x]), TIFFGetB(p[x])));
        }
    }
    TIFFRGBAImageEnd(&rgba);
    return ok;
}

}  // namespace

bool ReadTiff(int fd, const char* path, CImageBuffer& image, const stImageWindow& window, stImageReport& report) {
    Messages messages;
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return Refuse(report, CImageIO::errorMemory, "not enough memory");
    // No single allocation of libtiff's (a strip, a tile, a colour map) may
    // exceed the largest accepted image.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImageBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), CatchError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), CatchWarning, &messages);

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
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t maxSample = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    const bool hasMaxSample = TIFFGetField(tif.get(), TIFFTAG_MAXSAMPLEVALUE, &maxSample) != 0;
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
    layout.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;

    const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool direct = sampleFormat == SAMPLEFORMAT_UINT && bits >= 1 && bits <= 16 &&
                        (gray || (photometric == PHOTOMETRIC_RGB && samples >= 3) ||
                         (photometric == PHOTOMETRIC_PALETTE && (bits == 1 || bits == 2 || bits == 4 || bits == 8)));
    if (!direct && (bits > 8 || sampleFormat != SAMPLEFORMAT_UINT))
        return TiffRefuse(
            report, CImageIO::errorUnsupported,
            Printf("%d-bit %s samples in this layout are not read (unsigned gray, palette and RGB are)", bits,
                   sampleFormat == SAMPLEFORMAT_IEEEFP ? "floating-point"
                   : sampleFormat == SAMPLEFORMAT_INT  ? "signed"
                                                       : "unsigned")
                .c_str(),
            messages);
    layout.channels = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (photometric == PHOTOMETRIC_PALETTE && direct && !ReadPalette(tif.get(), layout))
        return TiffRefuse(report, CImageIO::errorMalformed, "a palette image without a colour map", messages);
    report.bColour = !gray;
    report.bWindowed = direct && bits > 8;
    const int bitsAll = std::min<int>(bits, 16);
    report.nSignificantBits = photometric == PHOTOMETRIC_PALETTE ? 8 : bitsAll;
    const int fullScale = (1 << report.nSignificantBits) - 1;
    report.nMaxSampleValue =
        photometric != PHOTOMETRIC_PALETTE && hasMaxSample && maxSample >= 1 && maxSample < fullScale ? maxSample
                                                                                                      : fullScale;

    RowStore rows(layout.width, layout.height);
    messages.decoding = direct;  // the RGBA reader sets it once it has begun
    const bool ok = !direct                  ? ReadThroughRgba(tif.get(), layout, rows, report, messages)
                    : TIFFIsTiled(tif.get()) ? ReadTiles(tif.get(), layout, rows, window, report, messages)
                                             : ReadStrips(tif.get(), layout, rows, window, report, messages);
    return ok && rows.MoveTo(image, orientation, report);
}

}  // namespace io_detail
}  // namespace velto

#else  // without libtiff

namespace velto {
namespace io_detail {

bool ReadTiff(int, const char*, CImageBuffer&, const stImageWindow&, stImageReport& report) {
    return Refuse(report, CImageIO::errorNotBuilt, "a TIFF file, but TIFF support is not built in");
}

}  // namespace io_detail
}  // namespace velto

#endif
