// The BMP header record and the whole-file loading buffer.
#include <veltobuffer/imagefile.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "blockalloc.h"
#include "fileaccess.h"
#include "imagefile_detail.h"

namespace velto::detail {

long long RowWidth64(long long width) { return velto::files::RowWidth(width); }

long long CheckedPixelBytes(int width, int height) {
    // Two negative sizes multiply to a positive count; they are no image.
    if (width < 1 || height < 1) return 0;
    const long long bytes = RowWidth64(width) * static_cast<long long>(height);
    return bytes >= 1 && bytes <= INT_MAX ? bytes : 0;
}

void ReadRowsBottomUp(CFile& file, unsigned char* data, int rowWidth, int height) {
    const std::size_t row = static_cast<std::size_t>(rowWidth);

    // Rows the file holds in full are read many at a time: one read fills a
    // block of buffer rows in stored order, then the rows of the block are
    // put in reverse order in place, while the block is still in the cache.
    // One read per row would cost a system call per row, several times the
    // price of the transfer itself.
    int full = 0;
    const long position = file.Seek(0, CFile::current);
    const unsigned long long length = file.GetLength();
    if (position >= 0 && length > static_cast<unsigned long long>(position)) {
        const unsigned long long rows = (length - static_cast<unsigned long long>(position)) / row;
        full = rows < static_cast<unsigned long long>(height) ? static_cast<int>(rows) : height;
    }
    const int perBlock = static_cast<int>(std::max<std::size_t>(1, (256u << 10) / row));
    int stored = 0;  // stored rows done so far; stored row s goes to buffer row height - 1 - s
    while (stored < full) {
        const int count = std::min(perBlock, full - stored);
        unsigned char* block = data + static_cast<std::size_t>(height - stored - count) * row;
        const std::size_t bytes = static_cast<std::size_t>(count) * row;
        if (file.Read(block, static_cast<unsigned>(bytes)) < bytes) return;  // the file shrank meanwhile
        for (int i = 0, j = count - 1; i < j; ++i, --j) {
            std::swap_ranges(block + i * row, block + (i + 1) * row, block + j * row);
        }
        stored += count;
    }

    for (int y = height - 1 - stored; y >= 0; --y) {
        // A short read means the end of the file: later reads would bring
        // nothing, so the remaining rows keep their contents either way.
        if (file.Read(data + static_cast<std::size_t>(y) * row, static_cast<unsigned>(row)) < row) break;
    }
}

}  // namespace velto::detail

// ---------------------------------------------------------------- stImageFileHeader

stImageFileHeader::stImageFileHeader() {
    std::memset(this, 0, sizeof(*this));
    m_FileHeader.bfType = 0x4D42;  // "BM"
    m_FileHeader.bfOffBits = sizeof(stImageFileHeader);
    m_InfoHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_InfoHeader.biPlanes = 1;
    m_InfoHeader.biBitCount = 8;
    m_InfoHeader.biXPelsPerMeter = 2923;
    m_InfoHeader.biYPelsPerMeter = 2923;
    for (int i = 0; i < 256; ++i) {
        m_Palette[i].rgbBlue = static_cast<std::uint8_t>(i);
        m_Palette[i].rgbGreen = static_cast<std::uint8_t>(i);
        m_Palette[i].rgbRed = static_cast<std::uint8_t>(i);
        m_Palette[i].rgbReserved = 0;
    }
    ChangeSize(0, 0);
}

void stImageFileHeader::ChangeSize(int width, int height) {
    m_InfoHeader.biWidth = width;
    m_InfoHeader.biHeight = height;
    // In 64 bits so no width or height can overflow; the fields keep the low
    // 32 bits, which is what 32-bit arithmetic gives wherever it does not
    // overflow.
    const long long bytes = velto::detail::RowWidth64(width) * static_cast<long long>(height);
    const unsigned int sizeImage = static_cast<unsigned int>(static_cast<unsigned long long>(bytes));
    m_InfoHeader.biSizeImage = sizeImage;
    m_FileHeader.bfSize = m_FileHeader.bfOffBits + sizeImage;
}

void stImageFileHeader::ReadFromFile(CFile& file) {
    file.Seek(0, CFile::begin);
    file.Read(&m_FileHeader, sizeof(m_FileHeader));
    file.Read(&m_InfoHeader, sizeof(m_InfoHeader));
    file.Read(m_Palette, sizeof(m_Palette));
    ChangeSize(m_InfoHeader.biWidth, m_InfoHeader.biHeight);
}

void stImageFileHeader::ReadFromFile(const CString& fileName) {
    CFile file;
    if (!file.Open(fileName, CFile::modeRead | CFile::typeBinary)) return;
    ReadFromFile(file);
    file.Close();
}

// ---------------------------------------------------------------- CImageBuffer

CImageBuffer::CImageBuffer() : m_Capacity(0), m_pHeader(new (std::nothrow) stImageFileHeader), m_pBlock(nullptr) {}

CImageBuffer::~CImageBuffer() {
    ReleaseImage();
    delete m_pHeader;
}

int CImageBuffer::SetSize(int width, int height) {
    const long long needed = velto::detail::CheckedPixelBytes(width, height);
    if (needed == 0) return 0;  // below one byte, or more than an int can count

    if (m_Capacity < needed) ReleaseImage();
    if (m_pBlock == nullptr) {
        m_pBlock = velto::detail::AllocateBlock(static_cast<std::size_t>(needed));
        if (m_pBlock == nullptr) {
            m_Data = nullptr;
            CVeltoBuffer::SetSize(0, 0);
            return 0;
        }
        m_Capacity = static_cast<int>(needed);
    }
    // A pointer set through the base class is not ours: the pixels are the block.
    m_Data = m_pBlock;
    CVeltoBuffer::SetSize(width, height);
    if (m_pHeader != nullptr) m_pHeader->ChangeSize(m_Width, m_Height);
    return IsValidBuffer();
}

void CImageBuffer::ReleaseImage() {
    velto::detail::FreeBlock(m_pBlock);
    m_pBlock = nullptr;
    m_Data = nullptr;
    m_Capacity = 0;
    CVeltoBuffer::SetSize(0, 0);
}

int CImageBuffer::ReadFromFile(const CString& fileName) {
    if (m_pHeader == nullptr) return 0;
    CFile file;
    if (!file.Open(fileName, CFile::modeRead | CFile::typeBinary)) return 0;

    m_pHeader->ReadFromFile(file);
    const int width = m_pHeader->GetWidth();
    const int height = m_pHeader->GetHeight();
    // The caps come before the allocation: a header of a few bytes must not
    // size gigabytes. Top-down files (negative height) are not read here.
    int loaded = 0;
    if (height >= 1 && CBmpLoader::IsAcceptedSize(width, height) && SetSize(width, height) != 0) {
        file.Seek(static_cast<long>(m_pHeader->GetDataOffset()), CFile::begin);
        velto::detail::ReadRowsBottomUp(file, m_Data, m_DataWidth, m_Height);
        loaded = 1;
    }
    file.Close();
    return loaded;
}
