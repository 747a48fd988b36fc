// Frame savers: numbered BMP files in a folder and one growing BMP file.
//
// The files are uncompressed 8-bit BMP files with a gray palette (see
// imagefile.h). None of these classes reads files back: load them with
// CImageBuffer or cut regions out of them with CFileBuffer. None reports an
// error; a file that cannot be written is simply not written. None is
// copyable, since each owns a header or another saver.
#ifndef VELTOBUFFER_FRAMESAVE_H
#define VELTOBUFFER_FRAMESAVE_H

#include <veltobuffer/imagefile.h>
#include <veltobuffer/inspectionbuffer.h>

// Writes every frame it is given to a file of its own inside a folder, named
// from the frame number less the start frame (the index):
//   SaveFrame(frame, n)          -> "<folder>\%04d.bmp"                (index)
//   SaveFrame(frame, a, n, b, c) -> "<folder>\%02d_%04d_%02d_%03d.bmp" (a, index, b, c)
// Widths are minimum widths with zero fill (7 -> 0007, 12345 -> 12345,
// -1 -> -001). The folder text is used whole and unchanged; the folder is not
// created; '\' and '/' both separate folders. A file of the same name is
// replaced, but only by a complete frame: each frame is written under a
// temporary name in the same folder (".<name>.tmp-<process>-<n>") and renamed
// over <name> once every byte is written, so a failed save leaves the earlier
// file of that name whole and no temporary file behind.
class VELTO_API CFrameSave {
public:
    // Frames of width x height pixels; frame memory holds height rows of
    // (width + 3) / 4 * 4 bytes each. Never throws: when the memory for the
    // header or the copy of the folder name cannot be had, the saver saves
    // nothing.
    CFrameSave(const CString& folder, int startFrame, int width, int height);
    virtual ~CFrameSave();
    CFrameSave(const CFrameSave&) = delete;
    CFrameSave& operator=(const CFrameSave&) = delete;

    // Writes the 1078-byte header, then the frame memory as it lies, its first
    // row first (stored row 0, which BMP readers show as the bottom row; so
    // CImageBuffer loads it upside down relative to memory, and
    // CFileBuffer::FillBuffer reads it back in memory orientation). Nothing
    // is written when the file cannot be created, when `frame` is null or when
    // the frame size is negative or too large for a BMP file; a write that
    // fails part-way leaves an existing file of that name as it was.
    void SaveFrame(unsigned char* frame, int frameNumber);
    void SaveFrame(unsigned char* frame, int firstLabel, int frameNumber, int secondLabel, int thirdLabel);

protected:
    int m_StartFrame;
    stImageFileHeader* m_pHeader;  // owned; sized to the frames at construction
    CString m_Folder;

private:
    void WriteFrame(const CString& fileName, const unsigned char* frame);
};

// Builds one BMP file that grows: each buffer attached is appended as further
// rows, and the header is rewritten to count all rows appended so far. Rows go
// last buffer row first, so a viewer shows each buffer the right way up with
// every newly attached buffer above the earlier ones; loaded with CImageBuffer
// the latest buffer comes first (rows 0 ... its height - 1), then the one
// before it, and so on. All buffers attached to one file should have the same
// width: the header keeps the latest width only.
class VELTO_API CBufferAttach {
public:
    // Nothing is written until the first AttachToFile. Never throws: when the
    // copy of the name cannot be had, no file is ever made.
    explicit CBufferAttach(const CString& fileName);
    virtual ~CBufferAttach();
    CBufferAttach(const CBufferAttach&) = delete;
    CBufferAttach& operator=(const CBufferAttach&) = delete;

    // Makes the file first if it is not made yet (tried again on every call
    // until it succeeds). Then appends the buffer's rows at the file's end,
    // (width + 3) / 4 * 4 bytes from each row start (the bytes past the width
    // as they lie in memory, except in the buffer's last row, whose bytes past
    // the width are written as 0: they may lie beyond its memory, as for a view
    // at the right edge of a wider image), and rewrites the header
    // at byte 0 with the buffer's width and the grown height. The height is
    // grown only once the rows are in the file, so the stored height always
    // equals the rows present: when the file cannot be opened, or a write
    // fails (the file is then cut back to its earlier length), nothing
    // changes. A buffer without memory, with width or height below 1, or one
    // that would grow the file beyond what a BMP header can count, is not
    // appended.
    // Files changed by others: a file that has gone (deleted, or its folder
    // removed and made again) is made anew, so the buffer becomes its first
    // rows; a file cut short keeps only the complete rows it still holds (cut
    // back to them) and the rows are appended after those, so the header never
    // counts rows the file does not hold; a file cut inside its header is made
    // anew. Rows are written right after the counted rows, not after anything
    // another program appended.
    void AttachToFile(CVeltoBuffer& buffer);

protected:
    // Gives the object a new default header (height 0) and creates or empties
    // the file with that header. 1 when the file was made, 0 when it cannot be
    // created or its header cannot be written.
    int MakeFile();

    CString m_FileName;
    stImageFileHeader* m_pHeader;  // owned; null until the file is made
    int m_bMade;                   // 1 once MakeFile has succeeded
};

// Collects up to `frameLimit` frames, from frame number `startFrame` on, into
// one growing BMP file through a CBufferAttach.
class VELTO_API CFrameSave_OneFile {
public:
    // storedValue1 and storedValue2 are kept with the object and used by no
    // operation. Never throws: when the CBufferAttach cannot be made, no frame
    // is written (SaveFrame still counts them).
    CFrameSave_OneFile(const CString& fileName, int startFrame, int frameLimit, int storedValue1, int storedValue2);
    virtual ~CFrameSave_OneFile();
    CFrameSave_OneFile(const CFrameSave_OneFile&) = delete;
    CFrameSave_OneFile& operator=(const CFrameSave_OneFile&) = delete;

    // Appends the frame when frameNumber >= the start frame and fewer than
    // frameLimit frames have been saved; each such call counts as saved, also
    // when the file could not be written. Numbers need not be consecutive or
    // distinct.
    void SaveFrame(int frameNumber, CVeltoBuffer& frame);

protected:
    CBufferAttach* m_pAttach;  // owned
    int m_StoredValue1;
    int m_StoredValue2;
    int m_StartFrame;
    int m_FrameLimit;
    int m_SavedCount;
};

#endif  // VELTOBUFFER_FRAMESAVE_H
