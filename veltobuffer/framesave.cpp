// Frame savers: numbered frame files and one growing BMP file.
#include <veltobuffer/framesave.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "fileaccess.h"
#include "filename.h"
#include "imagefile_detail.h"

namespace {

constexpr unsigned kHeaderBytes = sizeof(stImageFileHeader);
// The largest pixel area whose file size still fits bfSize.
constexpr long long kMaxPixelBytes = 0xFFFFFFFFLL - kHeaderBytes;

void RemoveFile(const CString& name) {
    try {
        std::remove(velto::detail::NativeFileName(name.GetString()).c_str());
    } catch (...) {
    }
}

// True only when nothing of that name exists (a file that cannot be opened
// for another reason, such as its permissions, is not gone).
bool IsGone(const CString& name) {
    try {
        struct stat status;
        return ::lstat(velto::detail::NativeFileName(name.GetString()).c_str(), &status) != 0 && errno == ENOENT;
    } catch (...) {
        return false;
    }
}

void CutFile(const CString& name, unsigned long long length) {
    try {
        if (::truncate(velto::detail::NativeFileName(name.GetString()).c_str(), static_cast<off_t>(length)) != 0) {
            // Nothing more can be done: the header still counts only the
            // complete rows, so readers ignore what is left at the end.
        }
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------- CFrameSave

CFrameSave::CFrameSave(const CString& folder, int startFrame, int width, int height)
    : m_StartFrame(startFrame), m_pHeader(new (std::nothrow) stImageFileHeader) {
    try {
        m_Folder = folder;
    } catch (const std::bad_alloc&) {
        // Without its folder the saver must not write anywhere else: no header, no saves.
        delete m_pHeader;
        m_pHeader = nullptr;
    }
    if (m_pHeader != nullptr) m_pHeader->ChangeSize(width, height);
}

CFrameSave::~CFrameSave() { delete m_pHeader; }

void CFrameSave::SaveFrame(unsigned char* frame, int frameNumber) {
    // The index in 64 bits: no frame number and start frame can overflow it.
    const long long index = static_cast<long long>(frameNumber) - m_StartFrame;
    CString name;
    name.Format("%s\\%04lld.bmp", m_Folder.GetString(), index);
    WriteFrame(name, frame);
}

void CFrameSave::SaveFrame(unsigned char* frame, int firstLabel, int frameNumber, int secondLabel, int thirdLabel) {
    const long long index = static_cast<long long>(frameNumber) - m_StartFrame;
    CString name;
    name.Format("%s\\%02d_%04lld_%02d_%03d.bmp", m_Folder.GetString(), firstLabel, index, secondLabel, thirdLabel);
    WriteFrame(name, frame);
}

void CFrameSave::WriteFrame(const CString& fileName, const unsigned char* frame) {
    if (m_pHeader == nullptr || frame == nullptr || fileName.IsEmpty()) return;
    const long long bytes =
        velto::detail::RowWidth64(m_pHeader->GetWidth()) * static_cast<long long>(m_pHeader->GetHeight());
    if (bytes < 0 || bytes > kMaxPixelBytes) return;

    // The frame goes under a temporary name and replaces a file of its own
    // name only once every byte is written: a failed save leaves the earlier
    // frame of that number whole. A link's file is replaced, the link kept; a
    // FIFO or device of that name is written in place.
    try {
        velto::files::OutputFile file;
        int error = file.Open(velto::detail::NativeFileName(fileName.GetString()));
        if (error == 0) error = file.Write(m_pHeader, kHeaderBytes);
        if (error == 0 && bytes > 0) error = file.Write(frame, static_cast<std::size_t>(bytes));
        if (error == 0) error = file.Commit();
        // The saver returns nothing; a caller that wants the reason finds it here.
        if (error != 0) errno = error;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
}

// ---------------------------------------------------------------- CBufferAttach

CBufferAttach::CBufferAttach(const CString& fileName) : m_pHeader(nullptr), m_bMade(0) {
    try {
        m_FileName = fileName;
    } catch (const std::bad_alloc&) {
        // An empty name opens nothing: the file is never made.
    }
}

CBufferAttach::~CBufferAttach() { delete m_pHeader; }

int CBufferAttach::MakeFile() {
    delete m_pHeader;
    m_pHeader = new (std::nothrow) stImageFileHeader;
    if (m_pHeader == nullptr) return 0;

    CFile file;
    if (!file.Open(m_FileName, CFile::modeCreate | CFile::modeWrite | CFile::typeBinary)) return 0;
    file.Write(m_pHeader, kHeaderBytes);
    const bool failed = file.WriteFailed();
    file.Close();
    if (failed) {
        RemoveFile(m_FileName);
        return 0;
    }
    m_bMade = 1;
    return 1;
}

void CBufferAttach::AttachToFile(CVeltoBuffer& buffer) {
    // A file that was made and has gone since (deleted, or its folder removed
    // and made again) is started anew, as on the first call.
    if (m_bMade == 0 || IsGone(m_FileName)) MakeFile();
    // Only a file this object made is appended to: without its header the
    // rows would land in a file that no header describes.
    if (m_bMade == 0 || m_pHeader == nullptr) return;
    if (!buffer.IsValidBuffer()) return;

    CFile file;
    if (!file.Open(m_FileName, CFile::modeWrite | CFile::typeBinary)) return;
    if (file.GetLength() < kHeaderBytes) {
        // Cut inside its header by someone else: nothing in it can be kept.
        file.Close();
        if (MakeFile() == 0 || !file.Open(m_FileName, CFile::modeWrite | CFile::typeBinary)) return;
    }
    // Count only the complete rows the file still holds (another program may
    // have cut it short), and append right after them, so the header never
    // counts rows the file does not hold.
    const long long storedRowWidth = velto::detail::RowWidth64(m_pHeader->GetWidth());
    const long long held = storedRowWidth > 0 ? static_cast<long long>((file.GetLength() - kHeaderBytes) /
                                                                       static_cast<unsigned long long>(storedRowWidth))
                                              : 0;
    if (held < m_pHeader->GetHeight()) {
        m_pHeader->ChangeSize(m_pHeader->GetWidth(), static_cast<int>(held));
        file.Close();
        CutFile(m_FileName, kHeaderBytes + static_cast<unsigned long long>(held * storedRowWidth));
        if (!file.Open(m_FileName, CFile::modeWrite | CFile::typeBinary)) return;
    }
    const unsigned long long oldLength =
        kHeaderBytes + static_cast<unsigned long long>(storedRowWidth * m_pHeader->GetHeight());

    const long long rowWidth = velto::detail::RowWidth64(buffer.GetWidth());
    const long long height = static_cast<long long>(m_pHeader->GetHeight()) + buffer.GetHeight();
    if (height > INT_MAX || rowWidth * height > kMaxPixelBytes) return;

    // Rows first, header last: the stored height never counts rows that did
    // not reach the file.
    // A row's bytes past the width are taken from memory where they lie before
    // the end of the next row's pixels. The last row's may lie past the end of
    // the memory (a view at the right edge of a wider image has no padding of
    // its own), so its padding is written as 0.
    const int width = buffer.GetWidth();
    const int padding = static_cast<int>(rowWidth) - width;
    const bool paddingFromMemory = padding <= buffer.GetDataWidth();
    static const unsigned char kZeros[4] = {0, 0, 0, 0};
    file.Seek(static_cast<long>(oldLength), CFile::begin);
    for (int y = buffer.GetHeight() - 1; y >= 0 && !file.WriteFailed(); --y) {
        if (y + 1 < buffer.GetHeight() && paddingFromMemory) {
            file.Write(buffer.GetDataAddress(0, y), static_cast<unsigned>(rowWidth));
        } else {
            file.Write(buffer.GetDataAddress(0, y), static_cast<unsigned>(width));
            file.Write(kZeros, static_cast<unsigned>(padding));
        }
    }
    stImageFileHeader grown(*m_pHeader);
    grown.ChangeSize(buffer.GetWidth(), static_cast<int>(height));
    if (!file.WriteFailed()) {
        file.Seek(0, CFile::begin);
        file.Write(&grown, kHeaderBytes);
    }
    if (file.WriteFailed()) {
        // Put the file back as it was: earlier length, earlier header.
        file.Close();
        CutFile(m_FileName, oldLength);
        if (file.Open(m_FileName, CFile::modeWrite | CFile::typeBinary)) {
            file.Write(m_pHeader, kHeaderBytes);
            file.Close();
        }
        return;
    }
    file.Close();
    *m_pHeader = grown;
}

// ---------------------------------------------------------------- CFrameSave_OneFile

CFrameSave_OneFile::CFrameSave_OneFile(const CString& fileName, int startFrame, int frameLimit, int storedValue1,
                                       int storedValue2)
    : m_pAttach(new (std::nothrow) CBufferAttach(fileName)), m_StoredValue1(storedValue1), m_StoredValue2(storedValue2),
      m_StartFrame(startFrame), m_FrameLimit(frameLimit), m_SavedCount(0) {}

CFrameSave_OneFile::~CFrameSave_OneFile() { delete m_pAttach; }

void CFrameSave_OneFile::SaveFrame(int frameNumber, CVeltoBuffer& frame) {
    if (frameNumber < m_StartFrame) return;
    if (m_SavedCount >= m_FrameLimit) return;
    if (m_pAttach != nullptr) m_pAttach->AttachToFile(frame);
    ++m_SavedCount;
}
