// Image files: the 8-bit BMP header record, the loading buffer and file-backed region buffers.
//
// The library's file format is the uncompressed 8-bit BMP file with a 256-entry
// gray palette: a 14-byte file header, a 40-byte info header, 1024 bytes of
// palette and then the pixel rows at byte 1078, bottom row of the image first.
// Every stored row is the width rounded up to a multiple of 4 bytes long.
// All multi-byte fields are little-endian.
#ifndef VELTOBUFFER_IMAGEFILE_H
#define VELTOBUFFER_IMAGEFILE_H

#include <veltobuffer/inspectionbuffer.h>

#include <cstddef>

// Everything that precedes the pixel rows of an 8-bit BMP file, byte for byte
// as in the file (no gaps: the info header starts at byte 14), so it is read
// and written as raw bytes and copies as a plain value.
#pragma pack(push, 1)
struct VELTO_API stImageFileHeader {
    BITMAPFILEHEADER m_FileHeader;  // bytes 0 ... 13
    BITMAPINFOHEADER m_InfoHeader;  // bytes 14 ... 53
    RGBQUAD m_Palette[256];         // bytes 54 ... 1077

    // The default header: signature "BM", data offset 1078, info header size
    // 40, one plane, 8 bits per pixel, no compression, 2923 pixels per metre
    // both ways, all 256 colours, palette entry i = (i, i, i, 0); width and
    // height 0, so biSizeImage 0 and bfSize 1078.
    stImageFileHeader();
    stImageFileHeader(const stImageFileHeader& other) = default;
    stImageFileHeader& operator=(const stImageFileHeader& other) = default;

    // Sets biWidth and biHeight, then biSizeImage = row width x height and
    // bfSize = bfOffBits + biSizeImage (row width = (width + 3) / 4 * 4).
    // Both are 32-bit unsigned fields: the products are formed in 64 bits and
    // stored modulo 2^32, so a negative height stores the two's complement of
    // the negative byte count, as the record's 32-bit arithmetic always has.
    // Nothing else changes.
    void ChangeSize(int width, int height);

    int GetWidth() const { return m_InfoHeader.biWidth; }
    int GetHeight() const { return m_InfoHeader.biHeight; }
    unsigned int GetDataSize() const { return m_InfoHeader.biSizeImage; }
    unsigned int GetDataOffset() const { return m_FileHeader.bfOffBits; }
    // 1 when biWidth > 0, else 0; no other field is examined.
    int IsValidHeader() const { return m_InfoHeader.biWidth > 0 ? 1 : 0; }
    // The info header followed by the palette, inside this record.
    tagBITMAPINFO* GetBitmapInfo() { return reinterpret_cast<tagBITMAPINFO*>(&m_InfoHeader); }

    // Reads bytes 0 ... 1077 of an open file into the record (14, 40 and 1024
    // bytes, whatever biSize, biClrUsed or bfOffBits say), then ChangeSize with
    // the width and height read, so the stored biSizeImage and bfSize are
    // replaced. A short file leaves the bytes it did not supply as they were.
    // The file is left at byte 1078 (or at its end when shorter).
    void ReadFromFile(CFile& file);
    // Opens the named file read-only (it is never created or emptied), reads
    // the record as above and closes it. A file that cannot be opened leaves
    // the record as it was.
    void ReadFromFile(const CString& fileName);
};
#pragma pack(pop)

static_assert(sizeof(stImageFileHeader) == 1078, "stImageFileHeader must be the 1078 bytes before the pixels");

// An image buffer that owns its pixel memory and one BMP header, and loads
// whole 8-bit BMP files. Not copyable (it owns memory); passed where a
// CVeltoBuffer value is taken it gives a non-owning view of its pixels.
//
// Its pixels are always its own block, so ChangeData and SetBuffer are not
// offered. Reached through a CVeltoBuffer reference anyway, the SetSize that
// SetBuffer calls re-aims the buffer at its own block, a ChangeData lasts
// until the next SetSize, and only the own block is ever freed.
class VELTO_API CImageBuffer : public CVeltoBuffer {
public:
    CImageBuffer();            // no pixel memory, 0 x 0, a default header
    ~CImageBuffer() override;  // frees the pixels and the header
    CImageBuffer(const CImageBuffer&) = delete;
    CImageBuffer& operator=(const CImageBuffer&) = delete;

    // Gives the buffer width x height pixels with row width (width + 3) / 4 * 4.
    // Refused with 0, changing nothing (geometry, memory, header), when width
    // or height is below 1 (also both negative, whose product is positive) or
    // the byte count row width x height is above 2,147,483,647 (counted in 64
    // bits, so huge widths and heights cannot wrap into a small count).
    // Memory only grows: a block at least as large is kept, with its contents;
    // otherwise a new block of exactly the needed size replaces it (contents
    // undefined). Then the header's ChangeSize(width, height). Returns
    // IsValidBuffer(): 0 also when the memory cannot be allocated, in which
    // case the buffer is left empty (as after ReleaseImage).
    int SetSize(int width, int height) override;

    // Frees the pixel memory; the buffer becomes 0 x 0 with no memory. The
    // header keeps the size it was last given.
    void ReleaseImage();

    // Loads a whole BMP file: opens it read-only (0 when that fails, and then
    // nothing changes), reads its header into this buffer's header, and when
    // its width and height are accepted (width 1 ... CBmpLoader::MaxSide,
    // height 1 ... CBmpLoader::MaxSide, row width x height at most
    // CBmpLoader::MaxPixelBytes) sizes the buffer with SetSize and reads row
    // width bytes per row from the file's data offset (bfOffBits), the first
    // stored row into the last buffer row, so that a bottom-up file comes out
    // the right way up; then returns 1. A refused size (zero, negative as in
    // top-down files, or beyond the caps) returns 0: no pixel is read and the
    // buffer keeps its geometry and pixels while the header holds the file's
    // values. Memory that cannot be had returns 0 too, the buffer left empty
    // as SetSize leaves it. Signature, bit count,
    // compression and palette are not examined: pixel bytes are taken as gray
    // levels. A file shorter than its header says still loads (returns 1):
    // rows it does not supply keep their earlier contents. CBmpLoader is the
    // checked loader for files from elsewhere.
    int ReadFromFile(const CString& fileName);

    // The buffer's own header, for the caller to inspect or change; never null
    // unless the header could not be allocated at construction.
    stImageFileHeader* GetFileHeader() { return m_pHeader; }

    void ChangeData(unsigned char* data) = delete;
    void SetBuffer(unsigned char* data, int width, int height) = delete;

protected:
    int m_Capacity;                // bytes of pixel memory held
    stImageFileHeader* m_pHeader;  // owned

private:
    unsigned char* m_pBlock;  // the owned pixel block; m_Data is this or null
};

// ---------------------------------------------------------------- validated loading

// What CBmpLoader found in a file's headers. Every field is filled as far as
// the file was read, also when it was refused, so a caller can say what was
// wrong (m_BitCount holds the refused bit count, for instance).
struct VELTO_API stBmpInfo {
    unsigned long long m_FileSize;      // bytes in the file
    int m_Width;                        // biWidth
    int m_Height;                       // rows, positive whatever the orientation (0 if not known)
    int m_RowWidth;                     // bytes per stored row: the width rounded up to 4
    bool m_TopDown;                     // biHeight < 0: the first stored row is the top row
    int m_BitCount;                     // biBitCount
    unsigned m_Compression;             // biCompression
    unsigned m_HeaderSize;              // biSize: the info header's own length
    unsigned m_DataOffset;              // bfOffBits: where the pixel rows start
    unsigned m_StoredFileSize;          // bfSize as stored (not trusted for anything)
    unsigned m_StoredImageSize;         // biSizeImage as stored (not trusted for anything)
    int m_PaletteEntries;               // biClrUsed, 0 counting as 256
    bool m_GrayPalette;                 // entry i is (i, i, i) for every entry present
    unsigned long long m_ExpectedSize;  // m_DataOffset + m_RowWidth x m_Height: the size the rows need
    int m_SystemError;                  // errno of a failed open or read, else 0

    stBmpInfo();  // all zero, m_PaletteEntries 256
    bool IsComplete() const { return m_FileSize >= m_ExpectedSize; }
};

// The library's checked way of reading 8-bit BMP files, for files that come
// from anywhere. Every check is made on the headers before any pixel memory
// is sized from them, and a refusal says why. CImageBuffer::ReadFromFile
// stays the permissive loader of the library's own frames.
//
// A file is accepted when it is a regular file (a folder, FIFO, device or
// socket is refused without being opened for blocking reads), starts with
// "BM" and holds the 14 + 40 header bytes, has an info header of at least 40
// bytes, one plane, 8 bits per pixel, no compression (biCompression 0), a
// width of 1 ... MaxSide, a height of -MaxSide ... -1 or 1 ... MaxSide
// (negative: top-down rows), at most MaxPixelBytes bytes of rows (row width x
// rows), at most 256 palette entries lying wholly between the info header and
// the pixel data, and pixel data that starts after the headers. Load also
// wants every pixel byte present. The palette is only examined: pixel bytes
// are gray levels whatever it says (m_GrayPalette tells whether it is the
// gray ramp). bfSize and biSizeImage are reported, never trusted.
//
// File names are used as they stand: '\' is an ordinary character here,
// unlike in the names CFile takes.
class VELTO_API CBmpLoader {
public:
    enum Status : int {
        statusOk = 0,
        statusCannotOpen,      // missing, or not readable (m_SystemError says why)
        statusFolder,          // a folder
        statusNotRegularFile,  // a FIFO, device or socket
        statusNotBmp,          // no "BM" signature, or shorter than the 54 header bytes
        statusBadHeader,       // info header shorter than 40 bytes, or planes other than 1
        statusNotEightBit,     // biBitCount other than 8
        statusCompressed,      // biCompression other than 0
        statusEmptyImage,      // width below 1, or height 0
        statusTooLarge,        // a side above MaxSide, or rows above MaxPixelBytes
        statusBadPalette,      // more than 256 entries, or not wholly before the pixel data
        statusBadDataOffset,   // pixel data starting inside the 54 header bytes or past the file
        statusTruncated,       // fewer bytes than the pixel rows need (Load only)
        statusNoMemory,        // the pixel memory could not be had (Load only)
        statusReadError        // reading failed part way (m_SystemError says why)
    };

    // The caps on what is loaded. Each side at most 1,000,000 pixels (the
    // default user limit of libpng); the rows, padding included, at most
    // 2^30 bytes (1 GiB), which holds a 32768 x 32768 frame or a stack of a
    // thousand 1024 x 1024 frames, and keeps every size an int can count.
    static constexpr int MaxSide = 1000000;
    static constexpr long long MaxPixelBytes = 1LL << 30;

    // 1 when width x height (height negative for top-down) is within the caps
    // above: width 1 ... MaxSide, |height| 1 ... MaxSide and row width x |height|
    // at most MaxPixelBytes; else 0. For readers of other formats that load
    // into the same buffers.
    static int IsAcceptedSize(long long width, long long height);

    // Checks the headers of a file image: `bytes` holds the first `count`
    // bytes of a file of `fileSize` bytes (at least the 54 header bytes, and
    // the palette if it is to be examined: entries past `count` count as not
    // gray). Fills *info (may be null). Never refuses a file for being short
    // of pixel rows: info->IsComplete() tells.
    static Status CheckHeader(const unsigned char* bytes, std::size_t count, unsigned long long fileSize,
                              stBmpInfo* info);

    // Opens the named file (never blocking), reads and checks its headers as
    // CheckHeader does. *info may be null. Reads no pixels.
    static Status ReadInfo(const char* fileName, stBmpInfo* info);

    // Checks the file as ReadInfo does, refuses it when its pixel rows are not
    // all present, and loads it into `image` the right way up (row 0 is the
    // top row, for bottom-up and top-down files alike), width x rows with row
    // width by the rule; the row padding bytes hold the file's. The image's
    // header becomes the default header of that size (positive height). On
    // any refusal `image` is left as it was, except after statusNoMemory or a
    // read that fails part way (statusReadError, or statusTruncated when the
    // file shrank while it was read), after which it is empty. *info may be
    // null.
    static Status Load(const char* fileName, CImageBuffer& image, stBmpInfo* info = nullptr);

    // A short English phrase for a status, meant to follow the file's name
    // ("is not an 8-bit BMP (24 bits per pixel)"), with the numbers of *info
    // (may be null) where they help. "" for statusOk.
    static CString Describe(Status status, const stBmpInfo* info);
};

// An image view (it owns no pixels) filled from, or saved into, files that the
// caller has opened, row by row at caller-chosen positions. The files are seen
// as a 1078-byte header followed by stored rows of `stride` bytes; column x of
// stored row s lies at byte 1078 + x + s * stride, whatever the file's own data
// offset says. Stored row 0 is the first row after the header (the bottom row
// of a bottom-up BMP). Every fill or save moves exactly GetWidth() bytes per
// buffer row, between that position and the start of buffer row r; the bytes
// between width and row width are never touched. Files are only positioned,
// read and written: never opened, closed or truncated here.
//
// Limits: positions are 32-bit; a row whose position falls outside
// 0 ... 2,147,483,647 is out of reach and is skipped (its buffer row, or the
// file, is left as it was). A buffer without pixel memory or with a width
// below 1 makes every fill and save do nothing. The caller gives the buffer
// at least row width x height bytes, files opened with the access needed,
// and positions that the file accepts. A read that meets the end of the file
// moves fewer bytes; buffer bytes that received nothing keep their contents.
class VELTO_API CFileBuffer : public CVeltoBuffer {
public:
    // A view on the source's pixels with its width, height and row width
    // taken over unchanged (also views whose rows are longer than the rule).
    explicit CFileBuffer(CVeltoBuffer& source);
    // A view on caller memory; row width by the rule.
    CFileBuffer(unsigned char* data, int width, int height);
    // Geometry only; supply memory through ChangeData or SetBuffer before a fill.
    CFileBuffer(int width, int height);
    CFileBuffer(const CFileBuffer&) = default;
    CFileBuffer& operator=(const CFileBuffer&) = default;
    ~CFileBuffer() override;

    // Buffer row r <- stored row s0 + r, for r = 0 ... height - 1 in that
    // order: the stored order is kept, so a frame saved from memory comes back
    // in memory orientation. `unused` is not used.
    void FillBuffer(CFile& file, int x, int s0, int stride, int unused);
    // Buffer row r <- stored row total - 1 - (top + r): for a bottom-up file of
    // `total` rows, the region with top-left corner (x, top) in display order,
    // the right way up. Buffer row 0 is filled first.
    void FillBufferReverse(CFile& file, int x, int top, int stride, int total);
    // Buffer rows 0 ... rows1 - 1 <- stored rows s0 ... s0 + rows1 - 1 of the
    // first file, then buffer rows rows1 ... rows1 + rows2 - 1 <- stored rows
    // 0 ... rows2 - 1 of the second: a region running over the end of one
    // frame file into the next. Rows that would fall below the buffer's
    // height are not moved. `unused` is not used.
    void FillBufferFromTwoFile(CFile& first, CFile& second, int x, int s0, int rows1, int rows2, int stride,
                               int unused);
    // The mirror of FillBufferFromTwoFile: the same positions in the same
    // order, each row written from the buffer to the file. Headers and stored
    // bytes outside the written columns stay as they are; writing past a
    // file's end extends it.
    void SaveBufferToTwoFile(CFile& first, CFile& second, int x, int s0, int rows1, int rows2, int stride, int unused);

    // The stored image's biWidth / biHeight, from the 40-byte info header at
    // byte 14. The file is left at byte 54. Bytes a short file does not hold
    // read as 0 (so a file shorter than 54 bytes gives 0 for each field it
    // does not reach). Nothing of this buffer is used.
    int GetContentWidth(CFile& file) const;
    int GetContentHeight(CFile& file) const;
    static tagBITMAPINFOHEADER GetBitmapInfoHeader(CFile& file);
};

#endif  // VELTOBUFFER_IMAGEFILE_H
