// Feeds arbitrary bytes, stored as a file, to the validated BMP loader: the
// header check on the bytes in memory and on the file must agree, a refusal
// must leave the buffer as it was, and an accepted load must hold exactly the
// stored rows, each in its place for the file's orientation.
#include "fuzz_support.h"

#include <veltobuffer/imagefile.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The harness loads images up to this many bytes of rows so that fuzzing stays
// fast; the library itself accepts up to its caps.
constexpr unsigned long long kLargestLoad = 1ULL << 22;

bool SameInfo(const stBmpInfo& a, const stBmpInfo& b) {
    return a.m_FileSize == b.m_FileSize && a.m_Width == b.m_Width && a.m_Height == b.m_Height &&
           a.m_RowWidth == b.m_RowWidth && a.m_TopDown == b.m_TopDown && a.m_BitCount == b.m_BitCount &&
           a.m_DataOffset == b.m_DataOffset && a.m_PaletteEntries == b.m_PaletteEntries &&
           a.m_GrayPalette == b.m_GrayPalette && a.m_ExpectedSize == b.m_ExpectedSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that any read past the input is caught.
    const std::unique_ptr<std::uint8_t[]> input = velto_fuzz::ExactCopy(data, size);
    const std::string& name = velto_fuzz::InputFile("velto-bmploader-fuzz-", "input.bmp");
    velto_fuzz::Store(name, input.get(), size);

    stBmpInfo fromMemory;
    const CBmpLoader::Status checked = CBmpLoader::CheckHeader(input.get(), size, size, &fromMemory);
    stBmpInfo fromFile;
    const CBmpLoader::Status read = CBmpLoader::ReadInfo(name.c_str(), &fromFile);
    if (checked != read || !SameInfo(fromMemory, fromFile)) std::abort();
    if ((read == CBmpLoader::statusOk) != (CBmpLoader::Describe(read, &fromFile).GetLength() == 0)) std::abort();

    if (read == CBmpLoader::statusOk) {
        if (!CBmpLoader::IsAcceptedSize(fromFile.m_Width, fromFile.m_Height)) std::abort();
        if (fromFile.m_ExpectedSize != fromFile.m_DataOffset + static_cast<unsigned long long>(fromFile.m_RowWidth) *
                                                                   static_cast<unsigned long long>(fromFile.m_Height))
            std::abort();
        if (fromFile.m_ExpectedSize - fromFile.m_DataOffset > kLargestLoad) return 0;
    }

    CImageBuffer image;
    if (image.SetSize(7, 3) != 1) std::abort();
    for (int i = 0; i < image.GetDataSize(); ++i) image.GetDataAddress()[i] = static_cast<unsigned char>(i);
    stBmpInfo loadedInfo;
    const CBmpLoader::Status loaded = CBmpLoader::Load(name.c_str(), image, &loadedInfo);

    if (read != CBmpLoader::statusOk || !fromFile.IsComplete()) {
        const CBmpLoader::Status expected = read != CBmpLoader::statusOk ? read : CBmpLoader::statusTruncated;
        if (loaded != expected) std::abort();
        if (image.GetWidth() != 7 || image.GetHeight() != 3) std::abort();
        for (int i = 0; i < image.GetDataSize(); ++i)
            if (image.GetDataAddress()[i] != static_cast<unsigned char>(i)) std::abort();
        return 0;
    }
    if (loaded != CBmpLoader::statusOk || !SameInfo(loadedInfo, fromFile)) std::abort();
    const int rows = fromFile.m_Height;
    const std::size_t rowWidth = static_cast<std::size_t>(fromFile.m_RowWidth);
    if (image.GetWidth() != fromFile.m_Width || image.GetHeight() != rows ||
        static_cast<std::size_t>(image.GetDataWidth()) != rowWidth)
        std::abort();
    for (int y = 0; y < rows; ++y) {
        const int stored = fromFile.m_TopDown ? y : rows - 1 - y;
        const std::uint8_t* expected = input.get() + fromFile.m_DataOffset + stored * rowWidth;
        if (std::memcmp(image.GetDataAddress(0, y), expected, rowWidth) != 0) std::abort();
    }
    if (image.GetFileHeader()->GetWidth() != fromFile.m_Width || image.GetFileHeader()->GetHeight() != rows)
        std::abort();
    return 0;
}
