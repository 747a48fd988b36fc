#include <veltobuffer/inspectionbuffer.h>

#include <climits>
#include <cstring>

#include "fileaccess.h"

// ---------------------------------------------------------------- stBufferSize

stBufferSize::stBufferSize(int width, int height) { SetSize(width, height); }

stBufferSize::stBufferSize(const stBufferSize& other) { SetSize(other.m_Width, other.m_Height); }

stBufferSize::stBufferSize(const stBufferSize* other) {
    if (other != nullptr) {
        SetSize(other->m_Width, other->m_Height);
    } else {
        SetSize(0, 0);
    }
}

stBufferSize& stBufferSize::operator=(const stBufferSize& other) {
    m_Width = other.m_Width;
    m_Height = other.m_Height;
    m_DataWidth = other.m_DataWidth;
    return *this;
}

void stBufferSize::SetSize(int width, int height) {
    m_Width = width;
    m_Height = height;
    m_DataWidth = ChangeDataWidth(width);
}

unsigned int stBufferSize::GetDataSize() const {
    const long long bytes = static_cast<long long>(m_DataWidth) * m_Height;
    return bytes >= 0 && bytes <= static_cast<long long>(UINT_MAX) ? static_cast<unsigned int>(bytes) : 0u;
}

int stBufferSize::ChangeDataWidth(int width) { return CVeltoBuffer::ChangeDataWidth(width); }

// ---------------------------------------------------------------- CVeltoBuffer

CVeltoBuffer::CVeltoBuffer() : m_Data(nullptr) { CVeltoBuffer::SetSize(0, 0); }

CVeltoBuffer::CVeltoBuffer(unsigned char* data, int width, int height) : m_Data(data) {
    CVeltoBuffer::SetSize(width, height);
}

CVeltoBuffer::~CVeltoBuffer() = default;

int CVeltoBuffer::SetSize(int width, int height) {
    m_Width = width;
    m_Height = height;
    m_DataWidth = ChangeDataWidth(width);
    return 1;
}

void CVeltoBuffer::SetBuffer(unsigned char* data, int width, int height) {
    ChangeData(data);
    SetSize(width, height);
}

int CVeltoBuffer::ChangeDataWidth(int width) {
    // Widths near INT_MAX would overflow width + 3; compute in 64 bits and
    // keep the result in range (such views cannot be addressed anyway).
    const long long rounded = velto::files::RowWidth(width);
    return rounded > 0x7FFFFFFCLL ? 0x7FFFFFFC : static_cast<int>(rounded);
}

int CVeltoBuffer::IsValidPixel(int x, int y) { return (x >= 0 && x < m_Width && y >= 0 && y < m_Height) ? 1 : 0; }

int CVeltoBuffer::SetValidPixel(int x, int y, unsigned char value) {
    // A size-only view accepts coordinates but has nothing to write into.
    if (m_Data == nullptr) return 0;
    // The offset views answer IsValidPixel in their source's coordinates,
    // while SetPixel writes in the view's own; trusting that answer would let
    // a write land outside the view (or outside the source). So on them the
    // view's own pixels that have source pixels behind them are the test.
    if (const auto* shift = dynamic_cast<const CShiftBuffer*>(this)) {
        if (!shift->HasSourcePixel(x, y)) return 0;
    } else if (dynamic_cast<const CCropBuffer*>(this) != nullptr) {
        if (!CVeltoBuffer::IsValidPixel(x, y)) return 0;
    } else if (!IsValidPixel(x, y)) {
        return 0;
    }
    SetPixel(x, y, value);
    return 1;
}

int CVeltoBuffer::IsValidBuffer() const { return (m_Data != nullptr && m_Width >= 1 && m_Height >= 1) ? 1 : 0; }

void CVeltoBuffer::MemSet(unsigned char value) {
    if (m_Data == nullptr || m_Width <= 0 || m_Height <= 0) return;
    for (int y = 0; y < m_Height; ++y) {
        std::memset(GetDataAddress(0, y), value, static_cast<std::size_t>(m_Width));
    }
}

int CVeltoBuffer::Contains(const CRect& rect) const {
    if (rect.left < 0) return 0;
    if (rect.top < 0) return 0;
    if (rect.right > m_Width) return 0;
    if (rect.bottom > m_Height) return 0;
    return 1;
}

CRect CVeltoBuffer::IntersectRect(const CRect& rect) const {
    CRect clipped = rect;
    if (clipped.left < 0) clipped.left = 0;
    if (clipped.top < 0) clipped.top = 0;
    if (clipped.right > m_Width) clipped.right = m_Width;
    if (clipped.bottom > m_Height) clipped.bottom = m_Height;
    return clipped;
}

CRect CVeltoBuffer::GetAvailableInspectRect(CRect rect) {
    CRect inner;
    ::SetRect(&inner, 1, 1, m_Width - 1, m_Height - 1);
    CRect result;
    ::IntersectRect(&result, &inner, &rect);
    return result;
}
