// Feeds arbitrary bytes, stored as a file, to the whole-file BMP loader and to
// the file-backed buffers' info-header readers and row fills, then reads every
// byte the buffers claim to hold. The loader must give its defined result for
// any content: 1 with the file's geometry when the size is within the caps,
// else 0 with the geometry it had before.
#include "fuzz_support.h"

#include <veltobuffer/imagefile.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Sizes the loader would allocate for: the harness skips images above this so
// that fuzzing stays fast; the library itself accepts up to its caps.
constexpr long long kLargestLoad = 1LL << 22;

void Touch(const CVeltoBuffer& buffer, int bytesPerRow) {
    unsigned sum = 0;
    for (int y = 0; y < buffer.GetHeight(); ++y) {
        const unsigned char* row = buffer.GetDataAddress(0, y);
        for (int x = 0; x < bytesPerRow; ++x) sum += row[x];
    }
    velto_fuzz::g_Sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the input is caught.
    const std::unique_ptr<std::uint8_t[]> input = velto_fuzz::ExactCopy(data, size);
    const std::string& name = velto_fuzz::InputFile("velto-bmp-fuzz-", "input.bmp");
    velto_fuzz::Store(name, input.get(), size);

    // The loader starts from a 7 x 3 buffer; header bytes a short file lacks
    // keep that buffer's header, so predict the size it will see the same way.
    CImageBuffer image;
    if (image.SetSize(7, 3) != 1) std::abort();
    std::memset(image.GetDataAddress(), 0, static_cast<std::size_t>(image.GetDataSize()));
    stImageFileHeader seen = *image.GetFileHeader();
    std::memcpy(&seen, input.get(), std::min(size, sizeof(seen)));
    const long long rowWidth = (static_cast<long long>(seen.GetWidth()) + 3) / 4 * 4;
    const long long bytes = rowWidth * seen.GetHeight();
    const bool accepted = seen.GetHeight() >= 1 && CBmpLoader::IsAcceptedSize(seen.GetWidth(), seen.GetHeight());

    if (!accepted || bytes <= kLargestLoad) {
        if (image.ReadFromFile(CString(name)) != (accepted ? 1 : 0)) std::abort();
        const int expectWidth = accepted ? seen.GetWidth() : 7;
        const int expectHeight = accepted ? seen.GetHeight() : 3;
        if (image.GetWidth() != expectWidth || image.GetHeight() != expectHeight) std::abort();
        if (image.GetFileHeader()->GetWidth() != seen.GetWidth()) std::abort();
        Touch(image, image.GetDataWidth());
    }

    CFile file;
    if (!file.Open(name.c_str(), CFile::modeRead | CFile::typeBinary)) std::abort();
    const CFileBuffer probe(nullptr, 0, 0);
    const int width = probe.GetContentWidth(file);
    const int height = probe.GetContentHeight(file);
    const tagBITMAPINFOHEADER info = CFileBuffer::GetBitmapInfoHeader(file);
    if (info.biWidth != width || info.biHeight != height) std::abort();

    // Region fills at places the file's own fields choose, reachable or not.
    std::vector<unsigned char> memory(16 * 4);
    CFileBuffer region(memory.data(), 13, 4);
    const int x = static_cast<int>(static_cast<unsigned>(width) % 64);
    const int stride = static_cast<int>(info.biSizeImage % 4096);
    region.FillBuffer(file, x, static_cast<int>(info.biClrUsed), stride, 0);
    region.FillBufferReverse(file, x, static_cast<int>(info.biXPelsPerMeter), stride, height);
    region.FillBufferFromTwoFile(file, file, x, static_cast<int>(info.biYPelsPerMeter), info.biPlanes % 6,
                                 info.biBitCount % 6, stride, 0);
    Touch(region, region.GetWidth());
    return 0;
}
