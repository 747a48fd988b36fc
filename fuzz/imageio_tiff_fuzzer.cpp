// CImageIO::Load on arbitrary bytes as a TIFF file: strips, tiles, every
// photometric, the RGBA fallback, the 16-bit window and every refusal.
#include "imageio_fuzz.h"

#include <tiffio.h>

namespace {

bool Small(const std::string& path, const std::uint8_t*, std::size_t) {
    // The harness asks libtiff itself for the size, quietly.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "rm");
    if (tif == nullptr) return true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFClose(tif);
    return width > 1000000 || height > 1000000 || static_cast<long long>(width) * height <= velto_fuzz::kLargestImage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velto_fuzz::Run("input.tif", data, size, Small);
}
