// CCopyBuffer (cut-out and bilinear fills) and the clipped region copy
// CVeltoBuffer::CopyBtoA.
#include <veltobuffer/inspectionbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

// ---------------------------------------------------------------- CCopyBuffer

CCopyBuffer::CCopyBuffer(int width, int height) : CVeltoBuffer(nullptr, width, height) {}

CCopyBuffer::CCopyBuffer(unsigned char* data, int width, int height) : CVeltoBuffer(data, width, height) {}

CCopyBuffer::CCopyBuffer(const CVeltoBuffer& image) : CVeltoBuffer(image) {}

namespace {

// Nothing to fill: a view without pixels. Cannot fill: pixels but no memory
// on either side (the only faults a fill can see without knowing the memory).
enum class FillCheck { Nothing, Refuse, Go };

FillCheck CheckFill(const CVeltoBuffer& destination, const CVeltoBuffer& source) {
    if (destination.GetWidth() <= 0 || destination.GetHeight() <= 0) return FillCheck::Nothing;
    if (destination.GetDataAddress() == nullptr || source.GetDataAddress() == nullptr) return FillCheck::Refuse;
    return FillCheck::Go;
}

}  // namespace

int CCopyBuffer::FillBuffer(const CVeltoBuffer& source, int x, int y) {
    switch (CheckFill(*this, source)) {
        case FillCheck::Nothing: return 1;
        case FillCheck::Refuse: return 0;
        case FillCheck::Go: break;
    }
    for (int r = 0; r < m_Height; ++r) {
        // memmove: a copy view may look at the same image as its source.
        std::memmove(GetDataAddress(0, r), source.GetDataAddress(x, y + r), static_cast<std::size_t>(m_Width));
    }
    return 1;
}

int CCopyBuffer::FillBuffer(const CVeltoBuffer& source, double x, double y) {
    switch (CheckFill(*this, source)) {
        case FillCheck::Nothing: return 1;
        case FillCheck::Refuse: return 0;
        case FillCheck::Go: break;
    }
    double fx0 = std::floor(x), fy0 = std::floor(y);
    double fx = x - fx0, fy = y - fy0;
    // A position a hair below a whole number leaves a fraction that rounds to
    // 1: the taps at floor(x) then weigh 0. Moving to the next whole position
    // with fraction 0 gives the same sums and does not read that column (row).
    if (fx == 1.0) {
        fx0 += 1.0;
        fx = 0.0;
    }
    if (fy == 1.0) {
        fy0 += 1.0;
        fy = 0.0;
    }
    const int ix = static_cast<int>(fx0), iy = static_cast<int>(fy0);
    const double a = 1.0 - fx, b = 1.0 - fy;
    const double w00 = a * b, w10 = fx * b, w01 = a * fy, w11 = fx * fy;

    // A tap of weight exactly 0 adds +0.0, which leaves the sum unchanged, so
    // the loops below skip such taps (and never read the column or row past
    // an integer position).
    const int width = m_Width;
    for (int j = 0; j < m_Height; ++j) {
        unsigned char* out = GetDataAddress(0, j);
        const unsigned char* p0 = source.GetDataAddress(ix, iy + j);
        if (fy == 0.0) {
            if (fx == 0.0) {
                std::memmove(out, p0, static_cast<std::size_t>(width));
                continue;
            }
            for (int i = 0; i < width; ++i) {
                const double v = w00 * p0[i] + w10 * p0[i + 1];
                out[i] = static_cast<unsigned char>(static_cast<int>(v));
            }
            continue;
        }
        const unsigned char* p1 = p0 + source.GetDataWidth();
        if (fx == 0.0) {
            for (int i = 0; i < width; ++i) {
                const double v = w00 * p0[i] + w01 * p1[i];
                out[i] = static_cast<unsigned char>(static_cast<int>(v));
            }
            continue;
        }
        for (int i = 0; i < width; ++i) {
            const double v = w00 * p0[i] + w10 * p0[i + 1] + w01 * p1[i] + w11 * p1[i + 1];
            out[i] = static_cast<unsigned char>(static_cast<int>(v));
        }
    }
    return 1;
}

int CCopyBuffer::FillBufferCenter(const CVeltoBuffer& source, int cx, int cy) {
    return FillBuffer(source, cx - m_Width / 2, cy - m_Height / 2);
}

int CCopyBuffer::FillBufferCenter(const CVeltoBuffer& source, double cx, double cy) {
    return FillBuffer(source, cx - static_cast<double>(m_Width / 2), cy - static_cast<double>(m_Height / 2));
}

// ---------------------------------------------------------------- CopyBtoA

int CVeltoBuffer::CopyBtoA(CVeltoBuffer& destination, int x, int y, const CVeltoBuffer& source, const CRect& rect) {
    if (!destination.IsValidBuffer()) return 0;
    if (!source.IsValidBuffer()) return 0;

    CRect normal = rect;
    normal.NormalizeRect();
    const CRect r = source.IntersectRect(normal);

    // 64-bit arithmetic: the landing point and the extents are formed from
    // arbitrary caller integers and must not overflow.
    long long px = x, py = y;
    if (rect.top < 0) py -= rect.top;
    if (rect.left < 0) px -= rect.left;
    long long w = static_cast<long long>(r.right) - r.left;
    long long h = static_cast<long long>(r.bottom) - r.top;
    const long long dw = destination.GetWidth(), dh = destination.GetHeight();

    if (px + w > dw) w = dw - px;
    long long skipX = 0;
    if (px < 0) {
        skipX = -px;
        w -= skipX;
    }
    long long skipY = 0;
    if (py < 0) skipY = -py;
    if (py + h > dh) h = dh - py;
    if (w < 0) return 0;
    if (w == 0 || skipY >= h) return 1;

    const auto to = [&](long long k) {
        return destination.GetDataAddress(static_cast<int>(px + skipX), static_cast<int>(py + k));
    };
    const auto from = [&](long long k) {
        return source.GetDataAddress(static_cast<int>(r.left + skipX), static_cast<int>(r.top + k));
    };
    // Within one image the rectangles may overlap: copying downwards goes
    // bottom row first, so that no row is overwritten before it is read
    // (memmove covers the overlap within a row).
    if (std::less<const unsigned char*>()(from(skipY), to(skipY))) {
        for (long long k = h - 1; k >= skipY; --k) std::memmove(to(k), from(k), static_cast<std::size_t>(w));
    } else {
        for (long long k = skipY; k < h; ++k) std::memmove(to(k), from(k), static_cast<std::size_t>(w));
    }
    return 1;
}
