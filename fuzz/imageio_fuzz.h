// The shared body of the image-input fuzz targets: the input stored as a
// file, loaded through CImageIO::Load with the full and a narrow window, and
// every promise of the result checked: on success an image inside the limits
// whose every pixel is read; on refusal an empty buffer and a one-line reason.
#ifndef VELTO_FUZZ_IMAGEIO_FUZZ_H
#define VELTO_FUZZ_IMAGEIO_FUZZ_H

#include "fuzz_support.h"

#include <veltobuffer/imageio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace velto_fuzz {

// Images above this many pixels are skipped by the harnesses (never by the
// library) so that each run stays fast.
constexpr long long kLargestImage = 1LL << 22;

inline void LoadAndCheck(const std::string& path, const stImageWindow& window) {
    CImageBuffer image;
    stImageReport report;
    const int ok = CImageIO::Load(CString(path), image, window, &report);
    if (ok == 1) {
        if (report.nError != CImageIO::errorNone || report.strReason.GetLength() != 0) std::abort();
        const long long width = image.GetWidth();
        const long long height = image.GetHeight();
        if (width < 1 || height < 1 || width > 1000000 || height > 1000000) std::abort();
        if (image.GetDataWidth() != (width + 3) / 4 * 4 || image.GetDataWidth() * height > (1LL << 30)) std::abort();
        // A TIFF's orientation may turn the stored width into the height.
        const bool asStored = width == report.nWidth && height == report.nHeight;
        const bool turned =
            report.nFormat == CImageIO::formatTiff && width == report.nHeight && height == report.nWidth;
        if (!asStored && !turned) std::abort();
        if (report.nMaxSampleValue < 1 || report.nMaxSampleValue > 65535 || report.nSignificantBits < 1 ||
            report.nSignificantBits > 16)
            std::abort();
        unsigned sum = 0;
        for (int y = 0; y < image.GetHeight(); ++y) {
            const unsigned char* row = image.GetDataAddress(0, y);
            for (int x = 0; x < image.GetDataWidth(); ++x) sum += row[x];
        }
        g_Sink = sum;
    } else {
        if (ok != 0 || image.IsValidBuffer() || report.nError == CImageIO::errorNone) std::abort();
        const char* reason = report.strReason.GetString();
        if (report.strReason.GetLength() == 0 || std::strchr(reason, '\n') != nullptr) std::abort();
    }
}

// Stores the input as `name` and loads it twice; `small` says whether the
// harness's own look at the header found the image small enough to decode.
inline int Run(const char* name, const std::uint8_t* data, std::size_t size,
               bool (*small)(const std::string&, const std::uint8_t*, std::size_t)) {
    // An exact-size copy, so that any read past the input is caught.
    const std::unique_ptr<std::uint8_t[]> input = ExactCopy(data, size);
    const std::string& path = InputFile("velto-io-fuzz-", name);
    Store(path, input.get(), size);
    if (!small(path, input.get(), size)) return 0;
    LoadAndCheck(path, stImageWindow());
    // A narrow window chosen by the input's last bytes.
    const int low = size >= 2 ? input[size - 1] * 200 : 0;
    const int high = low + 1 + (size >= 2 ? input[size - 2] * 50 : 1000);
    LoadAndCheck(path, stImageWindow(low, high));
    return 0;
}

}  // namespace velto_fuzz

#endif  // VELTO_FUZZ_IMAGEIO_FUZZ_H
