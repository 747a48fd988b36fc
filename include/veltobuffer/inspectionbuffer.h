// Image buffers: the base image view CVeltoBuffer, the size record
// stBufferSize, and the buffer classes built on the view.
#ifndef VELTOBUFFER_INSPECTIONBUFFER_H
#define VELTOBUFFER_INSPECTIONBUFFER_H

#include <veltobuffer/platform.h>

#include <climits>
#include <cstddef>

// Width, height and row width of an image as a plain record. The row width
// follows the row width rule from the width, except after assignment, which
// copies all three fields as they stand.
struct VELTO_API stBufferSize {
    int m_Width;
    int m_Height;
    int m_DataWidth;

    stBufferSize(int width = 0, int height = 0);
    // Take the other record's width and height; the row width is recomputed.
    stBufferSize(const stBufferSize& other);
    stBufferSize(const stBufferSize* other);             // null gives 0 x 0
    stBufferSize& operator=(const stBufferSize& other);  // copies all three fields

    void SetSize(int width, int height);
    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetDataWidth() const { return m_DataWidth; }
    // row width x height; 0 when that is negative or above 4,294,967,295.
    unsigned int GetDataSize() const;

    static int ChangeDataWidth(int width);  // same rule as CVeltoBuffer's
};

// A non-owning view of an 8-bit single-channel image. Pixel (x, y) is the byte
// at GetDataAddress() + y * GetDataWidth() + x; the bytes between the width and
// the row width of each row are padding, not pixels. Copying a view copies the
// pointer and the geometry (the row width as it stands), never the pixels.
//
// Limit: a view spans at most 2^31 - 1 bytes (row width x height), as its
// sizes are ints. Within it every size and offset is exact; a geometry beyond
// it (which no buffer of this library makes) is refused by the int size forms
// with 0, while GetSize64 / GetDataSize64 and pixel addresses, formed in
// pointer-width arithmetic, stay exact.
//
// The per-pixel accessors do not check their coordinates; IsValidPixel and
// SetValidPixel are the checked forms. IsValidBuffer (memory present, width and
// height at least 1) is the usability test that the library's operations apply
// to their input images first.
//
// The virtual operations are declared in their slot order (destructor,
// SetSize, GetAvailableInspectRect, IsValidPixel), which is the binary layout
// that callers built against this class expect; keep new ones after them.
class VELTO_API CVeltoBuffer {
public:
    CVeltoBuffer();                                            // null, 0 x 0
    CVeltoBuffer(unsigned char* data, int width, int height);  // row width by the rule
    CVeltoBuffer(const CVeltoBuffer& other) = default;
    CVeltoBuffer& operator=(const CVeltoBuffer& other) = default;
    virtual ~CVeltoBuffer();

    // ---- Geometry and memory
    // Base version: width and height as passed, row width by the rule; leaves
    // the pointer and the memory alone; returns 1. Owning buffers override it
    // to provide memory of the new size.
    virtual int SetSize(int width, int height);
    // ChangeData(data), then the virtual SetSize(width, height).
    void SetBuffer(unsigned char* data, int width, int height);
    // Replaces the pointer only; the geometry stays.
    void ChangeData(unsigned char* data) { m_Data = data; }
    // Row width rule: (width + 3) / 4 * 4, truncating toward zero; 0 for
    // widths -6 ... 0, -4 for -10 ... -7.
    static int ChangeDataWidth(int width);

    int GetWidth() const { return m_Width; }
    int GetHeight() const { return m_Height; }
    int GetDataWidth() const { return m_DataWidth; }
    // width x height and row width x height (the bytes the rows span). Exact
    // within the view's limit; 0 when the product does not fit in an int.
    int GetSize() const { return FitInt(GetSize64()); }
    int GetDataSize() const { return FitInt(GetDataSize64()); }
    // The same products in 64 bits, exact for every geometry.
    __int64 GetSize64() const { return static_cast<__int64>(m_Width) * m_Height; }
    __int64 GetDataSize64() const { return static_cast<__int64>(m_DataWidth) * m_Height; }
    unsigned char* GetDataAddress() const { return m_Data; }
    // Address of pixel (x, y); no check.
    unsigned char* GetDataAddress(int x, int y) const { return m_Data + Offset(x, y); }

    // ---- Rectangles
    // 1 when rect.left >= 0, rect.top >= 0, rect.right <= width and
    // rect.bottom <= height; the order of the edges is not checked.
    int Contains(const CRect& rect) const;
    // A copy of rect clipped to 0 ... width and 0 ... height. Not emptied: a
    // rectangle wholly outside comes back with left > right or top > bottom.
    CRect IntersectRect(const CRect& rect) const;
    // Base version: rect intersected with (1, 1, width - 1, height - 1), the
    // image less a one-pixel border; (0, 0, 0, 0) when nothing is left.
    virtual CRect GetAvailableInspectRect(CRect rect);

    // ---- Pixels
    unsigned char GetPixel(int x, int y) const { return m_Data[Offset(x, y)]; }
    // The byte at GetDataAddress() + index: the index counts row padding, so
    // it reads column index % row width of row index / row width.
    unsigned char GetPixel(int index) const { return m_Data[index]; }
    void SetPixel(int x, int y, unsigned char value) { m_Data[Offset(x, y)] = value; }
    // Base version: 1 when 0 <= x < width and 0 <= y < height, else 0.
    virtual int IsValidPixel(int x, int y);
    // Stores value when the virtual IsValidPixel accepts (x, y) and returns 1;
    // else writes nothing and returns 0. On the offset views (CShiftBuffer,
    // CCropBuffer), whose IsValidPixel answers in the source's coordinates, it
    // tests this view's own coordinates instead and writes only pixels of the
    // view that have source pixels behind them. A view without memory writes
    // nothing and returns 0.
    int SetValidPixel(int x, int y, unsigned char value);
    // 1 when the pointer is set and width and height are at least 1.
    int IsValidBuffer() const;
    // Sets the width pixels of every row to value; row padding and everything
    // outside the view's own pixels are left alone.
    void MemSet(unsigned char value);

    // ---- Copying between images
    // Copies rect of source so that its top-left corner lands on destination
    // pixel (x, y), clipping against both images: rect is normalised, then
    // clipped to the source; the part cut away above or left of a negative
    // rect.top / rect.left (as passed) moves the landing point by the same
    // amount, so every copied pixel lands where it would without clipping.
    // Returns 0 without copying when either image is not usable or nothing is
    // left horizontally (rect wholly right of the source, x beyond the
    // destination's right edge); else 1, possibly having copied nothing.
    // Never reads outside the clipped rect nor writes outside the destination.
    // Source and destination may be one image with overlapping rectangles:
    // the destination then holds the rectangle as it was before the copy.
    static int CopyBtoA(CVeltoBuffer& destination, int x, int y, const CVeltoBuffer& source, const CRect& rect);

    // ---- Sub-pixel reads
    // Linear interpolation along one axis: with i = trunc(x) and f = x - i,
    // trunc((1 - f) * P(i, y) + f * P(i + 1, y)), in double precision. Reads
    // P(i + 1, y) only when f != 0, so whole-number positions up to width - 1
    // are fine. No check; positions are meant to be >= 0.
    unsigned char GetPixel(double x, int y) const;
    // The same along column x: trunc((1 - f) * P(x, i) + f * P(x, i + 1)),
    // i = trunc(y), f = y - i.
    unsigned char GetPixel(int x, double y) const;

    // ---- Block differences
    // Each returns A - S: A is the integer sum of the block anchored at its
    // top-left pixel (x, y); S sums the same block moved by d along one axis.
    // With p = x + d (or y + d), i = trunc(p), f = p - i and g = 1 - f, the
    // moved block weighs cell i with g, the interior cells with 1 and cell
    // i + n with f, truncating as each kernel states. Reads the block and
    // cells i ... i + n along the shift axis (the last only when f != 0).
    // d = 0 gives 0; a negative result means the moved block is brighter.
    //
    // 3 wide x 2 high, horizontal; per row r = y, y + 1:
    //   S_r = trunc(((g * P(i, r) + P(i + 1, r)) + P(i + 2, r)) + f * P(i + 3, r)).
    int GetDiff32(int x, int y, double d) const;
    // 2 wide x 3 high, vertical; S is the sum of trunc(g * P(x, i) + g * P(x + 1, i)),
    // the integer pairs of rows i + 1 and i + 2, and trunc(f * P(x, i + 3) + f * P(x + 1, i + 3)).
    int GetDiff23(int x, int y, double d) const;
    // 2 x 2, horizontal; per row r: S_r = trunc((g * P(i, r) + P(i + 1, r)) + f * P(i + 2, r)).
    int GetXDiff22(int x, int y, double d) const;
    // 2 x 2, vertical; S is trunc(g * (P(x, i) + P(x + 1, i))) + the integer pair
    // of row i + 1 + trunc(f * (P(x, i + 2) + P(x + 1, i + 2))), pairs summed as integers.
    int GetYDiff22(int x, int y, double d) const;

    // ---- Measures
    // max(start, |P(c, r) - P(x, y)|) over the 2 x 2 square whose bottom-right
    // pixel is (x, y). Reads (x - 1, y - 1) ... (x, y); no check.
    int GetVar(int x, int y, int start) const;
    // Mean pixel value over width x height pixels (summed in 64 bits), in
    // single precision; 0 for a view without pixels or memory.
    float GetMeanBright() const;
    // Scales the pixels 40 ... 200 of this view by ratio = reference mean /
    // own mean (single-precision division): p becomes min(trunc(ratio * p), 255).
    // Other pixels keep their values. Changes nothing when either view is not
    // usable or this view's mean is 0.
    void AdjustBright(const CVeltoBuffer& reference);

    // ---- In-place transforms (nothing happens on a view that is not usable)
    // Turns the pixels by 180 degrees: (x, y) goes to (width - 1 - x, height - 1 - y).
    void RotateImage();
    // Mirrors the rows top to bottom. Only the width pixels of each row move;
    // padding and bytes outside the view are not written.
    void FlipUpDown();

protected:
    unsigned char* m_Data;
    int m_Width;
    int m_DataWidth;
    int m_Height;

private:
    // y * row width + x in pointer-width arithmetic: exact for any ints.
    std::ptrdiff_t Offset(int x, int y) const { return static_cast<std::ptrdiff_t>(y) * m_DataWidth + x; }
    static int FitInt(__int64 value) { return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0; }
};

// A view that is the destination of a copy: it fills its own width x height
// pixels from another image, by a plain cut-out or by bilinear resampling, and
// writes nothing else (row padding and bytes beyond the view stay). It owns no
// memory; a CCopyBuffer made from another view writes into that view's pixels.
class VELTO_API CCopyBuffer : public CVeltoBuffer {
public:
    CCopyBuffer() = default;  // null, 0 x 0
    // A size without memory; attach memory with ChangeData or SetBuffer before filling.
    CCopyBuffer(int width, int height);
    CCopyBuffer(unsigned char* data, int width, int height);  // row width by the rule
    // The same pixels as image, with its width, height and row width.
    explicit CCopyBuffer(const CVeltoBuffer& image);

    // Row r of this view receives the width bytes of source row y + r from
    // column x. The caller keeps (x, y, x + width, y + height) inside the
    // source's memory. Returns 1; 0 (nothing written) when this view has
    // pixels but either image has no memory.
    int FillBuffer(const CVeltoBuffer& source, int x, int y);
    // Bilinear resampling: pixel (i, j) becomes the source sampled at
    // (x + i, y + j). With ix = floor(x), fx = x - ix (likewise y) and the
    // weights w00 = (1 - fx)(1 - fy), w10 = fx(1 - fy), w01 = (1 - fx)fy,
    // w11 = fx fy, the value is trunc(w00 P(sx, sy) + w10 P(sx + 1, sy) +
    // w01 P(sx, sy + 1) + w11 P(sx + 1, sy + 1)), summed left to right in
    // double precision, sx = ix + i, sy = iy + j. Reads (ix, iy, ix + width + 1,
    // iy + height + 1) of the source, skipping taps of weight 0; negative
    // positions are fine on a view into a larger image whose memory covers
    // them. Returns as the integer fill.
    int FillBuffer(const CVeltoBuffer& source, double x, double y);
    // FillBuffer from (cx - width / 2, cy - height / 2), halves truncated:
    // this view's pixel (width / 2, height / 2) receives source pixel (cx, cy).
    int FillBufferCenter(const CVeltoBuffer& source, int cx, int cy);
    // Resampling FillBuffer from (cx - width / 2, cy - height / 2), the
    // truncated integer halves subtracted in double.
    int FillBufferCenter(const CVeltoBuffer& source, double cx, double cy);
};

// An image buffer that owns its pixel memory. It allocates a block for its
// geometry (16 bytes more than the pixels need), keeps the block whenever a
// new size fits in it, and frees it on ReleaseSpace or destruction. The block
// never shrinks. For every other purpose it is a CVeltoBuffer.
//
// Not copyable: two owners of one block would both free it. Moving hands the
// block over and leaves the source empty. Passing an owner where a
// CVeltoBuffer value is expected makes a plain view of its pixels, which must
// not outlive the owner, a reallocating SetSize or ReleaseSpace.
//
// The pointer of an owner always designates its own block, so ChangeData and
// SetBuffer are not offered (deleted here). Reached through a CVeltoBuffer
// reference anyway, SetBuffer's pointer is overridden by the SetSize it calls;
// a ChangeData made that way lasts until the next SetSize, and the owner only
// ever frees its own block.
class VELTO_API COwnerBuffer : public CVeltoBuffer {
public:
    // A buffer constructed with a positive size holds a block of that size.
    explicit COwnerBuffer(int width = 0, int height = 0);
    COwnerBuffer(const COwnerBuffer&) = delete;
    COwnerBuffer& operator=(const COwnerBuffer&) = delete;
    COwnerBuffer(COwnerBuffer&& other) noexcept;
    COwnerBuffer& operator=(COwnerBuffer&& other) noexcept;
    ~COwnerBuffer() override;

    // Makes the geometry width x height (row width by the rule) and provides
    // memory for it: a size that fits in the block keeps the block and its
    // bytes; a larger one frees it and allocates a new block, whose contents
    // are undefined. Returns 1 when the buffer is then usable. A width or
    // height below 1 gives a 0 x 0 geometry, keeps any block for later reuse
    // and returns 0. When memory cannot be had (or the size is beyond what a
    // view can address, row width x height >= 2^31 - 16) the buffer ends empty
    // (no block, 0 x 0) and returns 0; nothing is thrown.
    int SetSize(int width, int height) override;
    // Frees the block if one is held; geometry 0 x 0, capacity 0, pointer null.
    void ReleaseSpace();
    // Pixel bytes the block was obtained for (row width x height at the time);
    // 0 when no block is held.
    int GetCapacity() const { return m_Capacity; }

    void ChangeData(unsigned char* data) = delete;
    void SetBuffer(unsigned char* data, int width, int height) = delete;

protected:
    int m_Capacity;

private:
    void Release();
    unsigned char* m_Block;  // the owned block; m_Data is always this or null
};

// An owning buffer that fills itself with a copy of a rectangle of another image.
class VELTO_API CDynamicBuffer : public COwnerBuffer {
public:
    CDynamicBuffer() : COwnerBuffer(0, 0) {}

    // Resizes to rect's width x height (growing the block if need be) and
    // copies that rectangle of source: row r receives source row rect.top + r
    // from column rect.left. The source may be this buffer itself (a crop in
    // place). An empty or inverted rect leaves a 0 x 0 buffer.
    // The caller keeps rect inside the source; a rect reaching outside it, or
    // a source without memory, copies nothing (the buffer is resized all the
    // same) and asserts in debug builds.
    void FillBuffer(const CVeltoBuffer& source, const CRect& rect);
};

// The source image moved by (dx, dy): pixel (x, y) of this view is source
// pixel (x + dx, y + dy). The view keeps the source's width, height and row
// width, so only its pixels 0 <= x < width - dx, 0 <= y < height - dy have
// source pixels behind them; the caller keeps every access there (in practice
// inside GetAvailableInspectRect) and keeps 0 <= dx < width, 0 <= dy < height.
// Whole-view operations (MemSet, GetMeanBright, AdjustBright, RotateImage,
// FlipUpDown, whole-image sums) are not meant for shift views with an offset.
// The source's memory must outlive the view. Copies look at the same pixels.
class VELTO_API CShiftBuffer : public CVeltoBuffer {
public:
    CShiftBuffer(const CVeltoBuffer& source, int dx, int dy);

    // rect intersected with (1, 1, width - dx - 1, height - dy - 1): the part of
    // rect, in this view's coordinates, whose pixels and their one-pixel
    // neighbourhoods have source pixels behind them; (0, 0, 0, 0) if none.
    CRect GetAvailableInspectRect(CRect rect) override;
    // Answers in the source's coordinates: 1 when dx <= x < dx + width and
    // dy <= y < dy + height. SetValidPixel does not rely on this answer: on a
    // shift view it writes pixel (x, y) of this view only when that pixel has
    // a source pixel behind it.
    int IsValidPixel(int x, int y) override;
    int GetX() const { return m_X; }  // dx
    int GetY() const { return m_Y; }  // dy
    // 1 when pixel (x, y) of this view has a source pixel behind it:
    // 0 <= x < width, 0 <= y < height and the same for (x + dx, y + dy).
    int HasSourcePixel(int x, int y) const;

protected:
    int m_X;
    int m_Y;
};

// A rectangle of the source: pixel (x, y) of this view is source pixel
// (GetX() + x, GetY() + y), and its size is the part of the rectangle that
// lies inside the source. The row width is the source's. The source's memory
// must outlive the view. Copies look at the same pixels.
class VELTO_API CCropBuffer : public CVeltoBuffer {
public:
    CCropBuffer() : m_X(0), m_Y(0) {}  // null, 0 x 0
    CCropBuffer(const CVeltoBuffer& source, const CRect& rect);

    // Re-aims the view at rect of source, replacing pointer, size and offsets.
    // The rectangle is clipped to the source on every side: a negative left or
    // top edge is moved to 0 (GetX / GetY then give 0), so the view never
    // addresses pixels outside the source. A rectangle with nothing inside the
    // source gives a 0 x 0 view with a null pointer, GetX / GetY still telling
    // its (clipped-to-0) corner.
    void DoCrop(const CVeltoBuffer& source, const CRect& rect);
    int GetX() const { return m_X; }
    int GetY() const { return m_Y; }
    // Answers in the source's coordinates: 1 when GetX() <= x < GetX() + width
    // and GetY() <= y < GetY() + height. SetValidPixel does not rely on this
    // answer: on a crop view it writes pixel (x, y) of this view when
    // 0 <= x < width and 0 <= y < height.
    int IsValidPixel(int x, int y) override;

protected:
    int m_X;
    int m_Y;
};

#endif  // VELTOBUFFER_INSPECTIONBUFFER_H
