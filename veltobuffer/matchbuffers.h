// The matcher's private work buffers: small owning two-dimensional arrays with
// unpadded rows (the row stride is the width), so that a run of whole rows is
// one contiguous run of elements that a one-dimensional kernel can take in a
// single call.
//
// Every buffer keeps its block between uses: sizing it to a smaller or equal
// element count reuses the block (and leaves its stale contents), only a larger
// count replaces it. The buffers never initialise their contents; whoever
// sizes a buffer writes every element it later reads. Element accessors do not
// check coordinates. Allocation failure never throws: Create returns 0 and the
// buffer is left empty.
//
// The four buffers are one template, MatchBuffer, with the element type, the
// kind of block and the validity rule as its parameters.
#ifndef VELTOBUFFER_MATCHBUFFERS_H
#define VELTOBUFFER_MATCHBUFFERS_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace velto {
namespace detail {

// Where a buffer's block comes from: 16-byte aligned (posix_memalign, freed
// by free) for the buffers the vector kernels read, new[] (nothrow) for the
// result buffers.
enum class BlockKind { aligned16, plain };

// Element count of a width x height buffer, or 0 when it is below 1 or does
// not fit an int (then Create refuses it, leaving the buffer alone).
inline int ElementCount(int width, int height) {
    const long long count = static_cast<long long>(width) * height;
    if (count < 1 || count > INT_MAX) return 0;
    return static_cast<int>(count);
}

// The one body of the four buffers below: a block of T kept between uses,
// width x height elements in unpadded rows. With validNeedsSides a buffer is
// valid only with its block and a width and height of at least 1; without,
// the block alone makes it valid.
template <class T, BlockKind kind, bool validNeedsSides>
class MatchBuffer {
public:
    MatchBuffer() = default;
    virtual ~MatchBuffer() { Release(); }
    MatchBuffer(const MatchBuffer&) = delete;
    MatchBuffer& operator=(const MatchBuffer&) = delete;

    // Sizes the buffer to width x height. A count below 1 (or too large for an
    // int) returns 0 and leaves the buffer exactly as it was. Otherwise returns
    // IsValid(): 0 when a needed block could not be allocated (buffer empty).
    int Create(int width, int height) {
        const int count = ElementCount(width, height);
        if (count == 0) return 0;
        if (m_Capacity < count) Release();
        if (m_Data == nullptr) {
            m_Data = Allocate(static_cast<std::size_t>(count));
            if (m_Data == nullptr) return 0;
            m_Capacity = count;
        }
        m_Width = width;
        m_Height = height;
        return IsValid();
    }
    void Release() {
        if constexpr (kind == BlockKind::aligned16)
            std::free(m_Data);
        else
            delete[] m_Data;
        m_Data = nullptr;
        m_Width = m_Height = m_Capacity = 0;
    }
    // Exchanges blocks, sizes and capacities with `other`; allocates nothing.
    void Swap(MatchBuffer& other) noexcept {
        std::swap(m_Data, other.m_Data);
        std::swap(m_Width, other.m_Width);
        std::swap(m_Height, other.m_Height);
        std::swap(m_Capacity, other.m_Capacity);
    }
    int IsValid() const {
        if constexpr (validNeedsSides)
            return m_Data != nullptr && m_Width > 0 && m_Height > 0;
        else
            return m_Data != nullptr;
    }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetSize() const { return m_Width * m_Height; }
    int GetCapacity() const { return m_Capacity; }
    T* GetData() const { return m_Data; }
    T* GetDataAddress(int x, int y) const { return m_Data + x + y * m_Width; }
    T GetAt(int x, int y) const { return m_Data[x + y * m_Width]; }
    void SetAt(int x, int y, T value) { m_Data[x + y * m_Width] = value; }

protected:
    T* m_Data = nullptr;
    int m_Width = 0;
    int m_Height = 0;
    int m_Capacity = 0;

private:
    // Never throws; null on failure.
    static T* Allocate(std::size_t count) {
        if constexpr (kind == BlockKind::plain) {
            return new (std::nothrow) T[count];
        } else {
            void* block = nullptr;
            if (posix_memalign(&block, 16, count * sizeof(T)) != 0) return nullptr;
            return static_cast<T*>(block);
        }
    }
};

}  // namespace detail
}  // namespace velto

// 8-bit elements; the block is 16-byte aligned. Holds the template copy and the
// region searched at full resolution.
class CByteBuff : public velto::detail::MatchBuffer<unsigned char, velto::detail::BlockKind::aligned16, true> {
public:
    // Copies rect of image into the buffer's top-left corner, min(rect width,
    // buffer width) bytes per row. Returns 0 and copies nothing unless the
    // buffer is valid, at least as high as rect, and rect lies inside the image
    // (left, top >= 0, right <= width, bottom <= height).
    int CopyFrom(CVeltoBuffer& image, CRect& rect);
    // The same from another buffer: rect must lie inside source.
    int CopyFrom(CByteBuff& source, CRect& rect);
};

// 16-bit elements; the block is 16-byte aligned. Holds the reduced template
// and search image (block means 0 ... 255).
class CUShortBuff : public velto::detail::MatchBuffer<unsigned short, velto::detail::BlockKind::aligned16, true> {
public:
    // As CByteBuff::CopyFrom from another buffer.
    int CopyFrom(CUShortBuff& source, CRect& rect);
    // Block-average reduction of rect of image by factor: the buffer becomes
    // (rect width / factor) x (rect height / factor) (partial blocks at the
    // right and bottom are dropped), each element the mean of its
    // factor x factor block rounded half up. factor is 1 ... 16. Returns 0 and
    // leaves the buffer as it was when a dimension would be 0 (factor larger
    // than the rectangle), when rect does not lie inside the image or factor is
    // outside 1 ... 16; 0 with the buffer empty when allocation fails.
    // Large reductions are shared out over the caller's threads, at most
    // mostThreads of them when it is positive (1: the calling thread alone,
    // for a caller whose next work runs there and would not use a team that
    // the reduction woke); every element is the same either way.
    int Reduce(CVeltoBuffer image, CRect& rect, int factor, int mostThreads = 0);
};

// Signed 64-bit elements: per-row sums, per-column dot products, window sums.
class CResultBufferInt64 : public velto::detail::MatchBuffer<__int64, velto::detail::BlockKind::plain, false> {
public:
    __int64* GetAddress(int x, int y) const { return GetDataAddress(x, y); }
};

// Single-precision score surface: entry (x, y) is the score of the template
// placed with its top-left corner on element (x, y) of the searched buffer.
class CResultBufferFloat : public velto::detail::MatchBuffer<float, velto::detail::BlockKind::plain, false> {
public:
    // Peak search over a valid surface of at least 1 x 1. The peak is the
    // first maximum in column order (smallest column, then smallest row);
    // NaN entries are never taken. With subPixel nonzero each axis is refined
    // by an equal-slope V fit through the peak and its two neighbours (a shift
    // of -0.5 ... +0.5 towards the higher neighbour), except at the surface's
    // border in that direction. result gets the position in surface units and
    // the peak value; returns 1 when the peak value is at least minScore, else
    // 0 (result is filled either way).
    int FindPeak(stVeltoMatchResult& result, double minScore, int subPixel) const;
    // FindPeak's result for a peak already located at (bx, by), which must
    // be the entry FindPeak's scan would choose: the same refinement, result
    // and return value, without the scan.
    int PeakAt(stVeltoMatchResult& result, int bx, int by, double minScore, int subPixel) const;
};

#endif  // VELTOBUFFER_MATCHBUFFERS_H
