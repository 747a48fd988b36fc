// CImageIO::Load on arbitrary bytes as a PNG file: every colour type and
// depth, interlacing, the 16-bit window and every refusal.
#include "imageio_fuzz.h"

namespace {

bool Small(const std::string&, const std::uint8_t* data, std::size_t size) {
    // The IHDR chunk right after the signature holds width and height.
    if (size < 24) return true;
    const auto u32 = [&](std::size_t at) {
        return static_cast<long long>((static_cast<std::uint32_t>(data[at]) << 24) |
                                      (static_cast<std::uint32_t>(data[at + 1]) << 16) |
                                      (static_cast<std::uint32_t>(data[at + 2]) << 8) | data[at + 3]);
    };
    const long long width = u32(16);
    const long long height = u32(20);
    return width > 1000000 || height > 1000000 || width * height <= velto_fuzz::kLargestImage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velto_fuzz::Run("input.png", data, size, Small);
}
