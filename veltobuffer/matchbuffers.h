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
#ifndef VELTOBUFFER_MATCHBUFFERS_H
#define VELTOBUFFER_MATCHBUFFERS_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

// 8-bit elements; the block is 16-byte aligned. Holds the template copy and the
// region searched at full resolution.
class CByteBuff {
public:
    CByteBuff() : m_Data(nullptr), m_Width(0), m_Height(0), m_Capacity(0) {}
    virtual ~CByteBuff();
    CByteBuff(const CByteBuff&) = delete;
    CByteBuff& operator=(const CByteBuff&) = delete;

    // Sizes the buffer to width x height. A count below 1 (or too large for an
    // int) returns 0 and leaves the buffer exactly as it was. Otherwise returns
    // IsValid(): 0 when a needed block could not be allocated (buffer empty).
    int Create(int width, int height);
    void Release();
    // 1 when the block is present and width and height are at least 1.
    int IsValid() const { return m_Data != nullptr && m_Width > 0 && m_Height > 0; }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetSize() const { return m_Width * m_Height; }
    int GetCapacity() const { return m_Capacity; }
    unsigned char* GetData() const { return m_Data; }
    unsigned char* GetDataAddress(int x, int y) const { return m_Data + x + y * m_Width; }

    // Copies rect of image into the buffer's top-left corner, min(rect width,
    // buffer width) bytes per row. Returns 0 and copies nothing unless the
    // buffer is valid, at least as high as rect, and rect lies inside the image
    // (left, top >= 0, right <= width, bottom <= height).
    int CopyFrom(CVeltoBuffer& image, CRect& rect);
    // The same from another buffer: rect must lie inside source.
    int CopyFrom(CByteBuff& source, CRect& rect);

protected:
    unsigned char* m_Data;
    int m_Width;
    int m_Height;
    int m_Capacity;
};

// 16-bit elements; the block is 16-byte aligned. Holds the reduced template
// and search image (block means 0 ... 255).
class CUShortBuff {
public:
    CUShortBuff() : m_Data(nullptr), m_Width(0), m_Height(0), m_Capacity(0) {}
    virtual ~CUShortBuff();
    CUShortBuff(const CUShortBuff&) = delete;
    CUShortBuff& operator=(const CUShortBuff&) = delete;

    int Create(int width, int height);  // as CByteBuff::Create
    void Release();
    int IsValid() const { return m_Data != nullptr && m_Width > 0 && m_Height > 0; }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetSize() const { return m_Width * m_Height; }
    int GetCapacity() const { return m_Capacity; }
    unsigned short* GetData() const { return m_Data; }
    unsigned short* GetDataAddress(int x, int y) const { return m_Data + x + y * m_Width; }
    void SetAt(int x, int y, unsigned short value) { m_Data[x + y * m_Width] = value; }

    // As CByteBuff::CopyFrom from another buffer.
    int CopyFrom(CUShortBuff& source, CRect& rect);
    // Block-average reduction of rect of image by factor: the buffer becomes
    // (rect width / factor) x (rect height / factor) (partial blocks at the
    // right and bottom are dropped), each element the mean of its
    // factor x factor block rounded half up. factor is 1 ... 16. Returns 0 and
    // leaves the buffer as it was when a dimension would be 0 (factor larger
    // than the rectangle), when rect does not lie inside the image or factor is
    // outside 1 ... 16; 0 with the buffer empty when allocation fails.
    int Reduce(CVeltoBuffer image, CRect& rect, int factor);

protected:
    unsigned short* m_Data;
    int m_Width;
    int m_Height;
    int m_Capacity;
};

// Signed 64-bit elements: per-row sums, per-column dot products, window sums.
class CResultBufferInt64 {
public:
    CResultBufferInt64() : m_Width(0), m_Height(0), m_Capacity(0), m_Data(nullptr) {}
    virtual ~CResultBufferInt64();
    CResultBufferInt64(const CResultBufferInt64&) = delete;
    CResultBufferInt64& operator=(const CResultBufferInt64&) = delete;

    int Create(int width, int height);  // as CByteBuff::Create
    void Release();
    int IsValid() const { return m_Data != nullptr; }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetCapacity() const { return m_Capacity; }
    __int64* GetAddress(int x, int y) const { return m_Data + x + y * m_Width; }
    void SetAt(int x, int y, __int64 value) { m_Data[x + y * m_Width] = value; }

protected:
    int m_Width;
    int m_Height;
    int m_Capacity;
    __int64* m_Data;
};

// Single-precision score surface: entry (x, y) is the score of the template
// placed with its top-left corner on element (x, y) of the searched buffer.
class CResultBufferFloat {
public:
    CResultBufferFloat() : m_Width(0), m_Height(0), m_Capacity(0), m_Data(nullptr) {}
    virtual ~CResultBufferFloat();
    CResultBufferFloat(const CResultBufferFloat&) = delete;
    CResultBufferFloat& operator=(const CResultBufferFloat&) = delete;

    int Create(int width, int height);  // as CByteBuff::Create
    void Release();
    int IsValid() const { return m_Data != nullptr; }
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetCapacity() const { return m_Capacity; }
    float GetAt(int x, int y) const { return m_Data[x + y * m_Width]; }
    float* GetData() const { return m_Data; }
    void SetAt(int x, int y, float value) { m_Data[x + y * m_Width] = value; }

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

protected:
    int m_Width;
    int m_Height;
    int m_Capacity;
    float* m_Data;
};

#endif  // VELTOBUFFER_MATCHBUFFERS_H
