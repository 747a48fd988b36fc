// File-backed region buffers: rows moved between a view and open files.
#include <veltobuffer/imagefile.h>

#include <climits>
#include <cstring>

namespace {

// Where stored rows begin, whatever a file's own data offset says.
constexpr long long kDataOffset = 1078;

// Moves the file to column x of stored row `row` and reports whether that
// position is reachable: positions are 32-bit, so a region beyond
// 2,147,483,647 bytes (or before the file's start) is out of reach. Formed
// in 64 bits so that no argument can overflow.
bool SeekRow(CFile& file, int x, long long row, int stride) {
    const long long position = kDataOffset + x + row * static_cast<long long>(stride);
    if (position < 0 || position > INT_MAX) return false;
    return file.Seek(static_cast<long>(position), CFile::begin) == position;
}

void ReadRow(CFile& file, int x, long long row, int stride, unsigned char* dst, int width) {
    if (SeekRow(file, x, row, stride)) file.Read(dst, static_cast<unsigned>(width));
}

void WriteRow(CFile& file, int x, long long row, int stride, const unsigned char* src, int width) {
    if (SeekRow(file, x, row, stride)) file.Write(src, static_cast<unsigned>(width));
}

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

}  // namespace

CFileBuffer::CFileBuffer(CVeltoBuffer& source) : CVeltoBuffer(source) {
    // The copy keeps the source's row width as it stands.
}

CFileBuffer::CFileBuffer(unsigned char* data, int width, int height) : CVeltoBuffer(data, width, height) {}

CFileBuffer::CFileBuffer(int width, int height) : CVeltoBuffer(nullptr, width, height) {}

CFileBuffer::~CFileBuffer() = default;

void CFileBuffer::FillBuffer(CFile& file, int x, int s0, int stride, int /*unused*/) {
    if (m_Data == nullptr || m_Width < 1) return;
    for (int r = 0; r < m_Height; ++r) {
        ReadRow(file, x, static_cast<long long>(s0) + r, stride, GetDataAddress(0, r), m_Width);
    }
}

void CFileBuffer::FillBufferReverse(CFile& file, int x, int top, int stride, int total) {
    if (m_Data == nullptr || m_Width < 1) return;
    // Buffer row height - 1 - n <- stored row total - top - height + n,
    // n from height - 1 down to 0: buffer row 0 first, file positions falling.
    const long long base = static_cast<long long>(total) - top - m_Height;
    for (int n = m_Height - 1; n >= 0; --n) {
        ReadRow(file, x, base + n, stride, GetDataAddress(0, m_Height - 1 - n), m_Width);
    }
}

void CFileBuffer::FillBufferFromTwoFile(CFile& first, CFile& second, int x, int s0, int rows1, int rows2, int stride,
                                        int /*unused*/) {
    if (m_Data == nullptr || m_Width < 1 || m_Height < 1) return;
    const int from1 = Clamp(rows1, 0, m_Height);
    const int from2 = Clamp(rows2, 0, m_Height - from1);
    for (int r = 0; r < from1; ++r) {
        ReadRow(first, x, static_cast<long long>(s0) + r, stride, GetDataAddress(0, r), m_Width);
    }
    for (int i = 0; i < from2; ++i) {
        ReadRow(second, x, i, stride, GetDataAddress(0, from1 + i), m_Width);
    }
}

void CFileBuffer::SaveBufferToTwoFile(CFile& first, CFile& second, int x, int s0, int rows1, int rows2, int stride,
                                      int /*unused*/) {
    if (m_Data == nullptr || m_Width < 1 || m_Height < 1) return;
    const int to1 = Clamp(rows1, 0, m_Height);
    const int to2 = Clamp(rows2, 0, m_Height - to1);
    for (int r = 0; r < to1; ++r) {
        WriteRow(first, x, static_cast<long long>(s0) + r, stride, GetDataAddress(0, r), m_Width);
    }
    for (int i = 0; i < to2; ++i) {
        WriteRow(second, x, i, stride, GetDataAddress(0, to1 + i), m_Width);
    }
}

int CFileBuffer::GetContentWidth(CFile& file) const { return GetBitmapInfoHeader(file).biWidth; }

int CFileBuffer::GetContentHeight(CFile& file) const { return GetBitmapInfoHeader(file).biHeight; }

tagBITMAPINFOHEADER CFileBuffer::GetBitmapInfoHeader(CFile& file) {
    tagBITMAPINFOHEADER info;
    std::memset(&info, 0, sizeof(info));
    file.Seek(14, CFile::begin);
    file.Read(&info, sizeof(info));
    return info;
}
