// CImageIO::Load on arbitrary bytes as a BMP file: 8-, 24- and 32-bit
// decoding, top-down and bottom-up, and every refusal.
#include "imageio_fuzz.h"

namespace {

bool Small(const std::string&, const std::uint8_t* data, std::size_t size) {
    if (size < 26) return true;
    const auto s32 = [&](std::size_t at) {
        return static_cast<long long>(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
            (static_cast<std::uint32_t>(data[at + 2]) << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24)));
    };
    const long long width = s32(18);
    const long long height = s32(22) < 0 ? -s32(22) : s32(22);
    return width <= 1000000 && height <= 1000000 && width * height <= velto_fuzz::kLargestImage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return velto_fuzz::Run("input.bmp", data, size, Small);
}
