// Stand-ins for the host application framework: the rectangle, string, file
// and drawing-surface types that callers of this library already know, and the
// packed BMP records. Everything here is small, value-like and never throws.
#ifndef VELTOBUFFER_PLATFORM_H
#define VELTOBUFFER_PLATFORM_H

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define VELTO_API __declspec(dllexport)
#else
#define VELTO_API __attribute__((visibility("default")))
#endif

typedef std::int64_t __int64;  // every 64-bit sum, product and profile value

// Integer rectangle: left and top inclusive, right and bottom exclusive.
struct VELTO_API CRect {
    int left, top, right, bottom;

    CRect();  // (0, 0, 0, 0)
    CRect(int l, int t, int r, int b);
    // right - left and bottom - top, formed in 64 bits; 0 when the difference
    // does not fit in an int (no image is that wide, so such a rectangle holds
    // no pixel of one).
    int Width() const;
    int Height() const;
    __int64 Width64() const;   // right - left, exact
    __int64 Height64() const;  // bottom - top, exact
    void SetRect(int l, int t, int r, int b);
    void NormalizeRect();      // swap left/right if left > right, then top/bottom
    bool IsRectEmpty() const;  // right <= left or bottom <= top
    bool operator==(const CRect&) const;
    bool operator!=(const CRect&) const;
};

// Sets *rect to (l, t, r, b). Returns 1, or 0 when rect is null.
VELTO_API int SetRect(CRect* rect, int l, int t, int r, int b);

// *dst becomes the overlap of *a and *b (largest left and top, smallest right
// and bottom). When either input is empty or the overlap is empty, *dst becomes
// (0, 0, 0, 0) and the result is 0; otherwise 1. dst may alias a or b.
VELTO_API int IntersectRect(CRect* dst, const CRect* a, const CRect* b);

// A file or folder name. Format is printf-style and sizes its storage to the
// result, so it never writes past it whatever the length.
class VELTO_API CString {
public:
    CString();
    CString(const char* text);  // null gives the empty string
    CString(const std::string& text);
    const char* GetString() const;
    operator const char*() const;
    int GetLength() const;
    bool IsEmpty() const;
    void Format(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    bool operator==(const CString& other) const;
    bool operator!=(const CString& other) const;

private:
    std::string m_Text;
};

// A raw binary file over the operating system's file calls. Never throws.
// Names may use '\' or '/' as the folder separator; both mean '/' here.
//
// Open flags (the framework's numbers):
//   modeRead | typeBinary               (0x8000) read an existing file
//   modeWrite | typeBinary              (0x8001) write an existing file; never creates or empties it
//   modeCreate | modeWrite | typeBinary (0x9001) write; creates the file or empties an existing one
//   modeReadWrite may take the place of modeWrite for read and write access.
class VELTO_API CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        modeCreate = 0x1000,
        typeBinary = 0x8000
    };
    enum SeekPosition : unsigned { begin = 0, current = 1, end = 2 };

    CFile();
    ~CFile();  // closes the file if it is still open
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    int Open(const char* name, unsigned flags);   // non-zero on success, 0 on failure
    long Seek(long offset, unsigned from);        // returns the new position, -1 on failure
    unsigned Read(void* buffer, unsigned count);  // bytes read; fewer at the end of the file
    void Write(const void* buffer, unsigned count);
    void Close();
    unsigned long long GetLength() const;  // 0 when no file is open

    bool IsOpen() const;  // a file is open on this object
    // True when a Write since the last Open stored fewer bytes than asked
    // (disk full, a read-only file, no file open).
    bool WriteFailed() const;

private:
    int m_Fd;
    bool m_WriteFailed;
};

// A drawing surface: a current position, lines from it, text at a point.
class VELTO_API CDC {
public:
    virtual ~CDC();
    virtual void MoveTo(int x, int y) = 0;
    virtual void LineTo(int x, int y) = 0;
    virtual void TextOut(int x, int y, const CString& text) = 0;
};

// BMP records, byte for byte as in the file (packed, little-endian).
#pragma pack(push, 1)
typedef struct tagBITMAPFILEHEADER {
    std::uint16_t bfType;
    std::uint32_t bfSize;
    std::uint16_t bfReserved1;
    std::uint16_t bfReserved2;
    std::uint32_t bfOffBits;
} BITMAPFILEHEADER;

typedef struct tagBITMAPINFOHEADER {
    std::uint32_t biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;
    std::uint16_t biPlanes;
    std::uint16_t biBitCount;
    std::uint32_t biCompression;
    std::uint32_t biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    std::uint32_t biClrUsed;
    std::uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    std::uint8_t rgbBlue;
    std::uint8_t rgbGreen;
    std::uint8_t rgbRed;
    std::uint8_t rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
} BITMAPINFO;
#pragma pack(pop)

static_assert(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER must be 14 bytes");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER must be 40 bytes");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD must be 4 bytes");
static_assert(sizeof(BITMAPINFO) == 1064, "BITMAPINFO must be 1064 bytes");

#endif  // VELTOBUFFER_PLATFORM_H
