// The offset views CShiftBuffer and CCropBuffer.
#include <veltobuffer/inspectionbuffer.h>

namespace {

// The base pixel test on (x - ox, y - oy), formed in 64 bits so that extreme
// coordinates cannot overflow.
int InsideAt(long long x, long long y, int ox, int oy, int width, int height) {
    const long long lx = x - ox, ly = y - oy;
    return (lx >= 0 && lx < width && ly >= 0 && ly < height) ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- CShiftBuffer

CShiftBuffer::CShiftBuffer(const CVeltoBuffer& source, int dx, int dy) : CVeltoBuffer(source), m_X(dx), m_Y(dy) {
    // No address arithmetic on a view without memory.
    if (m_Data != nullptr) m_Data = source.GetDataAddress(dx, dy);
}

CRect CShiftBuffer::GetAvailableInspectRect(CRect rect) {
    CRect inner;
    ::SetRect(&inner, 1, 1, m_Width - m_X - 1, m_Height - m_Y - 1);
    CRect result;
    ::IntersectRect(&result, &inner, &rect);
    return result;
}

int CShiftBuffer::IsValidPixel(int x, int y) { return InsideAt(x, y, m_X, m_Y, m_Width, m_Height); }

int CShiftBuffer::HasSourcePixel(int x, int y) const {
    return InsideAt(x, y, 0, 0, m_Width, m_Height) && InsideAt(x, y, -m_X, -m_Y, m_Width, m_Height);
}

// ---------------------------------------------------------------- CCropBuffer

CCropBuffer::CCropBuffer(const CVeltoBuffer& source, const CRect& rect) : m_X(0), m_Y(0) { DoCrop(source, rect); }

void CCropBuffer::DoCrop(const CVeltoBuffer& source, const CRect& rect) {
    // The corner is clipped to the source like the other edges: a pointer
    // taken at a negative corner would address pixels outside the source.
    const CRect bounds(0, 0, source.GetWidth(), source.GetHeight());
    CRect clipped;
    ::IntersectRect(&clipped, &rect, &bounds);
    m_X = rect.left < 0 ? 0 : rect.left;
    m_Y = rect.top < 0 ? 0 : rect.top;
    m_Width = clipped.right - clipped.left;
    m_Height = clipped.bottom - clipped.top;
    m_DataWidth = source.GetDataWidth();
    const bool empty = m_Width <= 0 || m_Height <= 0 || source.GetDataAddress() == nullptr;
    if (empty) {
        m_Width = 0;
        m_Height = 0;
    }
    m_Data = empty ? nullptr : source.GetDataAddress(m_X, m_Y);
}

int CCropBuffer::IsValidPixel(int x, int y) { return InsideAt(x, y, m_X, m_Y, m_Width, m_Height); }
