// Image buffers: the base image view CVeltoBuffer, the size record
// stBufferSize, and the buffer classes built on the view.
#ifndef VELTOBUFFER_INSPECTIONBUFFER_H
#define VELTOBUFFER_INSPECTIONBUFFER_H

#include <veltobuffer/platform.h>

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
    stBufferSize(const stBufferSize* other);          // null gives 0 x 0
    stBufferSize& operator=(const stBufferSize& other);  // copies all three fields

    void SetSize(int width, int height);
    int  GetWidth() const { return m_Width; }
    int  GetHeight() const { return m_Height; }
    int  GetDataWidth() const { return m_DataWidth; }
    unsigned int GetDataSize() const;                 // row width x height

    static int ChangeDataWidth(int width);            // same rule as CVeltoBuffer's
};

// A non-owning view of an 8-bit single-channel image. Pixel (x, y) is the byte
// at GetDataAddress() + y * GetDataWidth() + x; the bytes between the width and
// the row width of each row are padding, not pixels. Copying a view copies the
// pointer and the geometry (the row width as it stands), never the pixels.
//
// The per-pixel accessors do not check their coordinates; IsValidPixel and
// SetValidPixel are the checked forms. IsValidBuffer (memory present, width and
// height at least 1) is the usability test that the library's operations apply
// to their input images first.
class VELTO_API CVeltoBuffer {
public:
    CVeltoBuffer();                                        // null, 0 x 0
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
    int GetSize() const { return m_Width * m_Height; }          // width x height
    int GetDataSize() const { return m_DataWidth * m_Height; }  // row width x height
    unsigned char* GetDataAddress() const { return m_Data; }
    // Address of pixel (x, y); no check.
    unsigned char* GetDataAddress(int x, int y) const { return m_Data + y * m_DataWidth + x; }

    // ---- Pixels
    unsigned char GetPixel(int x, int y) const { return m_Data[y * m_DataWidth + x]; }
    // The byte at GetDataAddress() + index: the index counts row padding, so
    // it reads column index % row width of row index / row width.
    unsigned char GetPixel(int index) const { return m_Data[index]; }
    void SetPixel(int x, int y, unsigned char value) { m_Data[y * m_DataWidth + x] = value; }
    // Base version: 1 when 0 <= x < width and 0 <= y < height, else 0.
    virtual int IsValidPixel(int x, int y);
    // Stores value when the virtual IsValidPixel accepts (x, y) and returns 1;
    // else writes nothing and returns 0.
    int SetValidPixel(int x, int y, unsigned char value);
    // 1 when the pointer is set and width and height are at least 1.
    int IsValidBuffer() const;
    // Sets the width pixels of every row to value; row padding and everything
    // outside the view's own pixels are left alone.
    void MemSet(unsigned char value);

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

protected:
    unsigned char* m_Data;
    int m_Width;
    int m_DataWidth;
    int m_Height;
};

#endif  // VELTOBUFFER_INSPECTIONBUFFER_H
