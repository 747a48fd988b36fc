// PNG input and output through libspng. Input is decoded row by row into a
// RowStore of 8-bit rows, so no image-sized buffer of the PNG's own sample
// size is needed and memory grows only with the rows that decode; interlaced
// files are put together pass by pass in the 8-bit rows.
#include "imageio_detail.h"

#if VELTO_IO_HAVE_PNG

#include <spng.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace velto {
namespace io_detail {

namespace {

// Lets the many early returns in ReadPng and WritePng free the context without code of their own.
struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// fclose also closes the descriptor under the stream, which is why ReadPng gives the stream a
// duplicate.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Chunk limits: no real frame has a text or profile chunk of 16 MiB, and
// libspng keeps ancillary chunks in memory.
constexpr std::size_t kMaxChunk = 1u << 24;
// Bounds all stored chunks together at 64 MiB, where kMaxChunk bounds a single one.
constexpr std::size_t kMaxChunkCache = 1u << 26;

// Sorts libspng's codes into the library's own. The width and height codes come from the limits
// ReadPng sets, and the codes for a failed or ended read all count as a truncated file.
bool SpngRefuse(stImageReport& report, int error) {
    switch (error) {
        case SPNG_EUSER_WIDTH:
        case SPNG_EUSER_HEIGHT:
            return Refuse(report, CImageIO::errorTooLarge,
                          Printf("PNG: too large (at most %lld pixels on a side)", kMaxSide));
        case SPNG_IO_EOF:
        case SPNG_IO_ERROR:
        case SPNG_EIO:
        case SPNG_EOF: return Refuse(report, CImageIO::errorTruncated, "PNG: the file ends before its image does");
        case SPNG_ECHUNK_LIMITS:
            return Refuse(report, CImageIO::errorTooLarge, "PNG: a chunk is larger than any real frame needs");
        default: return Refuse(report, CImageIO::errorMalformed, std::string("PNG: ") + spng_strerror(error));
    }
}

// Adam7: first column and column step of each pass.
const int kPassStart[7] = {0, 4, 0, 2, 0, 1, 0};
// Pass index 1 starts at column 4 with step 8, so a row 10 pixels wide gets only column 4 from it;
// index 5 fills columns 1, 3, 5, 7 and 9.
const int kPassStep[7] = {8, 8, 4, 4, 2, 2, 1};

}  // namespace

bool ReadPng(int fd, CImageBuffer& image, const stImageWindow& window, stImageReport& report) {
    // The caller keeps and closes fd itself, so the stream needs a descriptor of its own. Both
    // share one file position, so fd must stand at byte 0 here.
    const int own = ::dup(fd);
    std::unique_ptr<std::FILE, FileClose> file(own >= 0 ? ::fdopen(own, "rb") : nullptr);
    if (!file) {
        // Without a stream nothing else owns the duplicate, so it is closed by hand.
        if (own >= 0) ::close(own);
        return Refuse(report, CImageIO::errorOpen, "cannot read the file");
    }
    // Declared after `file` and so destroyed before it: the context reads from that stream and
    // must not outlive it.
    Context ctx(spng_ctx_new(0));
    if (!ctx) return Refuse(report, CImageIO::errorMemory, "not enough memory");
    // The limits must be set before the header is read, so that an oversized image is refused at
    // that point.
    spng_set_image_limits(ctx.get(), static_cast<std::uint32_t>(kMaxSide), static_cast<std::uint32_t>(kMaxSide));
    spng_set_chunk_limits(ctx.get(), kMaxChunk, kMaxChunkCache);
    int error = spng_set_png_file(ctx.get(), file.get());
    spng_ihdr ihdr{};
    if (error == 0) error = spng_get_ihdr(ctx.get(), &ihdr);
    if (error != 0) return SpngRefuse(report, error);

    report.nWidth = static_cast<int>(ihdr.width);
    report.nHeight = static_cast<int>(ihdr.height);
    report.nBitsPerSample = ihdr.bit_depth;
    int fmt = SPNG_FMT_PNG;
    int channels = 1;
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            // Samples of 1, 2 or 4 bits are packed several to a byte; G8 unpacks them to the one
            // byte per pixel that GrayRow8 reads.
            if (ihdr.bit_depth < 8) fmt = SPNG_FMT_G8;
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
        case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
        case SPNG_COLOR_TYPE_INDEXED:
            // Palette indices are no brightness values, so they are expanded to RGB and go through
            // luma, while the report still gives one channel.
            fmt = SPNG_FMT_RGB8;
            channels = 3;
            break;
        default: return Refuse(report, CImageIO::errorMalformed, "PNG: unknown colour type");
    }
    report.nChannels = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 1 : channels;
    // Palette entries have 8 bits per colour however short the index is.
    report.nSignificantBits = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 8 : ihdr.bit_depth;
    report.nMaxSampleValue = (1 << report.nSignificantBits) - 1;
    report.bColour = channels >= 3;
    // Only 16-bit samples pass through the window; `wide` also chooses the row conversion and the
    // bytes per sample below.
    const bool wide = ihdr.bit_depth == 16 && fmt == SPNG_FMT_PNG;
    report.bWindowed = wide;
    // Must come before the division by the height and before RowStore, which divides by the width.
    if (!CheckSize(ihdr.width, ihdr.height, report)) return false;

    std::size_t imageSize = 0;
    error = spng_decoded_image_size(ctx.get(), fmt, &imageSize);
    if (error != 0) return SpngRefuse(report, error);
    const std::size_t rowSize = imageSize / ihdr.height;
    const int width = static_cast<int>(ihdr.width);
    const int height = static_cast<int>(ihdr.height);
    // The gray conversions read width * channels samples without a bound of their own; 100 RGB
    // pixels of 16 bits need 600 bytes.
    if (rowSize < static_cast<std::size_t>(width) * channels * (wide ? 2 : 1))
        return Refuse(report, CImageIO::errorMalformed, "PNG: inconsistent row size");
    RowStore rows(width, height);

    // With no output buffer and the progressive flag this only starts decoding; the loop below
    // fetches the rows.
    error = spng_decode_image(ctx.get(), nullptr, 0, fmt, SPNG_DECODE_PROGRESSIVE);
    if (error != 0) return SpngRefuse(report, error);
    // sBIT comes before the image data, which the decoder has reached now.
    spng_sbit sbit{};
    if (ihdr.color_type != SPNG_COLOR_TYPE_INDEXED && spng_get_sbit(ctx.get(), &sbit) == 0) {
        // Alpha is not read, so its significant bits do not count.
        const unsigned bits = channels >= 3 ? std::max({sbit.red_bits, sbit.green_bits, sbit.blue_bits})
                                            : static_cast<unsigned>(sbit.grayscale_bits);
        // A count of zero or above the bit depth is ignored. A 16-bit gray file with 12
        // significant bits reports 12, and 4095 as its largest value.
        if (bits >= 1 && bits <= ihdr.bit_depth) report.nSignificantBits = static_cast<int>(bits);
    }
    report.nMaxSampleValue = (1 << report.nSignificantBits) - 1;

    // Room for whole 16-bit samples at an aligned address.
    std::vector<std::uint16_t> rowStore((rowSize + 1) / 2);
    void* row = rowStore.data();
    std::vector<unsigned char> gray(static_cast<std::size_t>(width));
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    // The row information is asked for before decoding because it describes the row that comes
    // next. The end code arrives together with the last valid row, so the loop stops only after
    // storing it.
    for (;;) {
        spng_row_info info{};
        error = spng_get_row_info(ctx.get(), &info);
        if (error != 0) return SpngRefuse(report, error);
        const int status = spng_decode_row(ctx.get(), row, rowSize);
        if (status != 0 && status != SPNG_EOI) return SpngRefuse(report, status);
        // RowStore::Row does not check its index, so the bound is enforced here.
        if (info.row_num >= ihdr.height) return Refuse(report, CImageIO::errorMalformed, "PNG: row out of range");
        if (wide) {
            GrayRow16(static_cast<const std::uint16_t*>(row), width, channels, window, gray.data());
        } else {
            GrayRow8(static_cast<const std::uint8_t*>(row), width, channels, gray.data());
        }
        unsigned char* out = rows.Row(static_cast<int>(info.row_num));
        if (!interlaced) {
            std::copy(gray.begin(), gray.end(), out);
        } else {
            // A pass outside the tables is treated as the last one, which copies all columns.
            // Otherwise only the columns of this pass are copied, so pixels from earlier passes
            // stay in the row.
            const int pass = info.pass >= 0 && info.pass < 7 ? info.pass : 6;
            for (int x = kPassStart[pass]; x < width; x += kPassStep[pass]) out[x] = gray[static_cast<std::size_t>(x)];
        }
        if (status == SPNG_EOI) break;
    }
    // The image is first touched here, after every row has decoded; orientation 1 keeps the stored
    // order.
    return rows.MoveTo(image, 1, report);
}

namespace {

// libspng gets only a general code; the AtomicFile keeps the system's own text, which WritePng
// prefers in its reason.
int WriteToFile(spng_ctx*, void* user, void* data, std::size_t length) {
    return static_cast<AtomicFile*>(user)->Write(data, length) ? 0 : SPNG_IO_ERROR;
}

}  // namespace

bool WritePng(AtomicFile& file, const unsigned char* pixels, int width, int height, int rowBytes, int channels,
              std::string& reason) {
    if (!file.Opened()) {
        reason = "cannot write: " + file.ErrorText();
        return false;
    }
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        reason = "not enough memory";
        return false;
    }
    // The fields left at zero select the standard compression and filter methods and no
    // interlacing.
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = channels == 3 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_GRAYSCALE;
    int error = spng_set_png_stream(ctx.get(), WriteToFile, &file);
    if (error == 0) error = spng_set_ihdr(ctx.get(), &ihdr);
    if (error == 0)
        error = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    // Only the pixels are encoded, while rowBytes steps over padding: 5 gray pixels in 8-byte rows
    // put row 2 at byte 16, with 5 bytes read.
    const std::size_t packed = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    for (int y = 0; error == 0 && y < height; ++y) {
        error = spng_encode_row(ctx.get(), pixels + static_cast<std::ptrdiff_t>(y) * rowBytes, packed);
        // The encoder answers the last row with the end code, which is success there and an error
        // on any earlier row.
        if (error == SPNG_EOI) {
            error = y == height - 1 ? 0 : SPNG_EINTERNAL;
            break;
        }
    }
    if (error != 0) {
        reason = file.ErrorText().empty() ? std::string("cannot encode PNG: ") + spng_strerror(error)
                                          : "cannot write: " + file.ErrorText();
        // Marks the file as failed, so that a Commit would abandon it; an error already recorded
        // is kept.
        file.Fail(reason);
        return false;
    }
    return true;
}

}  // namespace io_detail
}  // namespace velto

#else  // without libspng

namespace velto {
namespace io_detail {

// Load names ReadPng in every build and tests HasFormat only at run time, so a definition is
// needed even without libspng.
bool ReadPng(int, CImageBuffer&, const stImageWindow&, stImageReport& report) {
    return Refuse(report, CImageIO::errorNotBuilt, "a PNG file, but PNG support is not built in");
}

// Needed for the same reason by the PNG save functions, which refuse before they reach it.
bool WritePng(AtomicFile&, const unsigned char*, int, int, int, int, std::string& reason) {
    reason = "PNG support is not built in";
    return false;
}

}  // namespace io_detail
}  // namespace velto

#endif
