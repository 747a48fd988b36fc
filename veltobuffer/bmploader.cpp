// The validated BMP loader: every header field checked before memory is
// sized from it, files opened without blocking and read as they stand.
#include <veltobuffer/imagefile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "fileaccess.h"
#include "imagefile_detail.h"

namespace {

// Turns an 8-bit uncompressed BMP into rows of an image buffer, or into a status saying why it
// cannot. A file is opened, its 54 header bytes are checked field by field, its palette is
// compared with a gray ramp, and then Load alone goes on to size the buffer and read pixels. The
// in-memory check shares the same field tests. A stBmpInfo is filled along the way and handed out
// on failure too, so that Describe can put the offending values into its message.
constexpr std::size_t kHeaderBytes = 54;  // file header and the 40-byte info header

using velto::files::Le16;
using velto::files::Le32;
using velto::files::LeS32;
using velto::files::ReadAt;

// The header checks, on the 54 header bytes. The palette is not looked at
// here; *info gets every field that could be read.
CBmpLoader::Status CheckFields(const unsigned char* head, std::size_t count, unsigned long long fileSize,
                               stBmpInfo& info) {
    info.m_FileSize = fileSize;
    // The count is tested first, so a null head is never read when CheckHeader passes it with
    // count 0.
    if (count < kHeaderBytes || head[0] != 'B' || head[1] != 'M') return CBmpLoader::statusNotBmp;

    info.m_StoredFileSize = Le32(head + 2);
    info.m_DataOffset = Le32(head + 10);
    info.m_HeaderSize = Le32(head + 14);
    info.m_Width = LeS32(head + 18);
    // Held in 64 bits because the sign only marks row order: negating the lowest 32-bit value
    // would overflow an int.
    const long long height = LeS32(head + 22);
    const unsigned planes = Le16(head + 26);
    info.m_BitCount = static_cast<int>(Le16(head + 28));
    info.m_Compression = Le32(head + 30);
    info.m_StoredImageSize = Le32(head + 34);
    const std::uint32_t colorsUsed = Le32(head + 46);
    info.m_TopDown = height < 0;
    const long long rows = height < 0 ? -height : height;
    // An oversized height is stored as 0 rather than cut down to int; the size test below works on
    // the exact value.
    info.m_Height = rows <= CBmpLoader::MaxSide ? static_cast<int>(rows) : 0;
    // A count of 0 means the full 256 entries. The cap at 2^30 keeps the cast to int in range;
    // anything above 256 is refused further down.
    info.m_PaletteEntries = colorsUsed == 0 ? 256 : static_cast<int>(std::min<std::uint32_t>(colorsUsed, 1u << 30));

    // Longer info headers pass, since the fields read above all lie in the first 40 bytes.
    if (info.m_HeaderSize < 40 || planes != 1) return CBmpLoader::statusBadHeader;
    if (info.m_BitCount != 8) return CBmpLoader::statusNotEightBit;
    if (info.m_Compression != 0) return CBmpLoader::statusCompressed;
    if (info.m_Width < 1 || rows == 0) return CBmpLoader::statusEmptyImage;
    if (!CBmpLoader::IsAcceptedSize(info.m_Width, height)) return CBmpLoader::statusTooLarge;

    info.m_RowWidth = static_cast<int>(velto::detail::RowWidth64(info.m_Width));
    const unsigned long long pixelBytes = static_cast<unsigned long long>(info.m_RowWidth) * rows;
    // For a data offset of 1078, a row width of 100 and 50 rows this gives 1078 + 5000 = 6078
    // bytes.
    info.m_ExpectedSize = info.m_DataOffset + pixelBytes;
    if (info.m_DataOffset < kHeaderBytes) return CBmpLoader::statusBadDataOffset;
    // The palette follows the info header, whose length the file states.
    const unsigned long long paletteEnd = 14ull + info.m_HeaderSize + 4ull * info.m_PaletteEntries;
    // With a 40-byte info header and 256 entries the palette ends at 14 + 40 + 1024 = 1078, the
    // smallest data offset accepted. The limit of 256 is also what lets ReadHeaders use a fixed
    // palette array.
    if (colorsUsed > 256 || paletteEnd > info.m_DataOffset) return CBmpLoader::statusBadPalette;
    return CBmpLoader::statusOk;
}

// Whether the `count` palette bytes at `palette` (the entries present) are the gray ramp.
bool IsGrayRamp(const unsigned char* palette, std::size_t count, int entries) {
    // A palette cut short counts as not gray, and the loop below never reads past the bytes
    // present.
    if (count < 4ull * static_cast<unsigned>(entries)) return false;
    for (int i = 0; i < entries; ++i) {
        const unsigned char* entry = palette + 4 * i;
        // Entry i must hold i in its three colour bytes; the fourth byte is not compared.
        if (entry[0] != i || entry[1] != i || entry[2] != i) return false;
    }
    return true;
}

// An open file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_Fd(fd) {}
    ~Descriptor() {
        // A negative descriptor means nothing is held, so Load may construct this before looking
        // at the open status.
        if (m_Fd >= 0) ::close(m_Fd);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_Fd; }

private:
    int m_Fd;
};

// Opens the file for reading without waiting on a FIFO's writer, and refuses
// everything that is not a regular file before a byte is read.
CBmpLoader::Status OpenRegular(const char* fileName, stBmpInfo& info, int& fdOut) {
    // Set before any return, so a failed open leaves the caller with a value that Descriptor
    // ignores.
    fdOut = -1;
    if (fileName == nullptr || fileName[0] == '\0') {
        info.m_SystemError = ENOENT;
        return CBmpLoader::statusCannotOpen;
    }
    const velto::files::ReadableFile file = velto::files::OpenRegular(fileName);
    switch (file.status) {
        case velto::files::OpenStatus::ok: break;
        case velto::files::OpenStatus::folder: return CBmpLoader::statusFolder;
        case velto::files::OpenStatus::notRegular: return CBmpLoader::statusNotRegularFile;
        case velto::files::OpenStatus::failed: info.m_SystemError = file.error; return CBmpLoader::statusCannotOpen;
    }
    info.m_FileSize = file.size;
    fdOut = file.fd;
    return CBmpLoader::statusOk;
}

// Needs info.m_FileSize already set by OpenRegular, because CheckFields writes that value back.
// Only a failed header read or a failed field check gives an error here; the palette affects
// nothing but m_GrayPalette.
CBmpLoader::Status ReadHeaders(int fd, stBmpInfo& info) {
    unsigned char head[kHeaderBytes];
    // A file shorter than the headers yields a smaller count, which CheckFields reports as not a
    // BMP.
    const long long got = ReadAt(fd, head, sizeof head, 0);
    if (got < 0) {
        info.m_SystemError = errno;
        return CBmpLoader::statusReadError;
    }
    const CBmpLoader::Status status = CheckFields(head, static_cast<std::size_t>(got), info.m_FileSize, info);
    if (status != CBmpLoader::statusOk) return status;

    // Room for 256 entries of 4 bytes, the most CheckFields lets through.
    unsigned char palette[1024];
    const std::size_t wanted = 4u * static_cast<unsigned>(info.m_PaletteEntries);
    const long long have = ReadAt(fd, palette, wanted, 14ull + info.m_HeaderSize);
    // A failed or short palette read only clears the gray flag; the status stays ok.
    info.m_GrayPalette = have >= 0 && IsGrayRamp(palette, static_cast<std::size_t>(have), info.m_PaletteEntries);
    return CBmpLoader::statusOk;
}

}  // namespace

stBmpInfo::stBmpInfo()
    : m_FileSize(0), m_Width(0), m_Height(0), m_RowWidth(0), m_TopDown(false), m_BitCount(0), m_Compression(0),
      m_HeaderSize(0), m_DataOffset(0), m_StoredFileSize(0), m_StoredImageSize(0), m_PaletteEntries(256),
      m_GrayPalette(false), m_ExpectedSize(0), m_SystemError(0) {}

int CBmpLoader::IsAcceptedSize(long long width, long long height) {
    if (height < 0) height = -height;  // |INT_MIN| and beyond stay exact in 64 bits here
    // Both sides are bounded before the product below is formed. Height is already positive here,
    // so top-down images meet the same limits.
    if (width < 1 || width > MaxSide || height < 1 || height > MaxSide) return 0;
    // The limit applies to the stored row width times the rows, not to width times height.
    return velto::detail::RowWidth64(width) * height <= MaxPixelBytes ? 1 : 0;
}

// Works on bytes already in memory, which may end before the palette does: the status can then
// still be ok, with m_GrayPalette false.
CBmpLoader::Status CBmpLoader::CheckHeader(const unsigned char* bytes, std::size_t count, unsigned long long fileSize,
                                           stBmpInfo* infoOut) {
    stBmpInfo info;
    if (bytes == nullptr) count = 0;
    const Status status = CheckFields(bytes, count, fileSize, info);
    if (status == statusOk) {
        const unsigned long long at = 14ull + info.m_HeaderSize;
        // The comparison keeps the unsigned subtraction from wrapping. With a 40-byte info header,
        // 1078 bytes leave 1024 for the palette, and 54 bytes leave none.
        const std::size_t present = at < count ? count - static_cast<std::size_t>(at) : 0;
        info.m_GrayPalette = present > 0 && IsGrayRamp(bytes + at, present, info.m_PaletteEntries);
    }
    if (infoOut != nullptr) *infoOut = info;
    return status;
}

// Does not test whether the pixel data is complete, so a file that Load rejects as truncated can
// give statusOk here.
CBmpLoader::Status CBmpLoader::ReadInfo(const char* fileName, stBmpInfo* infoOut) {
    stBmpInfo info;
    int fd = -1;
    Status status = OpenRegular(fileName, info, fd);
    if (status == statusOk) {
        const Descriptor file(fd);
        status = ReadHeaders(fd, info);
    }
    if (infoOut != nullptr) *infoOut = info;
    return status;
}

// The image is left untouched if opening, the headers or the completeness test fails; once sizing
// has begun, any failure releases it, so the caller never keeps half-read pixels.
CBmpLoader::Status CBmpLoader::Load(const char* fileName, CImageBuffer& image, stBmpInfo* infoOut) {
    stBmpInfo info;
    int fd = -1;
    Status status = OpenRegular(fileName, info, fd);
    const Descriptor file(fd);
    if (status == statusOk) status = ReadHeaders(fd, info);
    // Tested before the buffer is sized, so a short file with large dimensions in its header costs
    // no allocation.
    if (status == statusOk && !info.IsComplete()) status = statusTruncated;
    if (status == statusOk) {
        // The row widths must match because whole blocks are read straight into the buffer; a
        // different width would shift every row after the first. A mismatch is reported as lack of
        // memory too.
        if (image.SetSize(info.m_Width, info.m_Height) == 0 || image.GetDataWidth() != info.m_RowWidth) {
            image.ReleaseImage();
            status = statusNoMemory;
        }
    }
    if (status == statusOk) {
        // The buffer's rows have the file's row width, so the stored rows are
        // one block; a bottom-up file is read in blocks whose rows are then
        // put in reverse order in place, while the block is still in the cache.
        const std::size_t row = static_cast<std::size_t>(info.m_RowWidth);
        const int rows = info.m_Height;
        unsigned char* data = image.GetDataAddress();
        // Blocks hold about 256 KiB: a row width of 1000 gives 262 rows. A row wider than that
        // still gets a block of its own.
        const int perBlock = static_cast<int>(std::max<std::size_t>(1, (256u << 10) / row));
        unsigned long long position = info.m_DataOffset;
        for (int stored = 0; stored < rows && status == statusOk;) {
            const int count = std::min(perBlock, rows - stored);
            // Bottom-up files fill the buffer from its end. With 1000 rows in blocks of 262, the
            // first block lands at row 738, and the last, 214 rows after 786 stored, at row 0.
            const int first = info.m_TopDown ? stored : rows - stored - count;
            unsigned char* block = data + static_cast<std::size_t>(first) * row;
            const std::size_t bytes = static_cast<std::size_t>(count) * row;
            const long long got = ReadAt(fd, block, bytes, position);
            if (got != static_cast<long long>(bytes)) {
                // The file shrank since it was measured, or the device failed.
                info.m_SystemError = got < 0 ? errno : 0;
                status = got < 0 ? statusReadError : statusTruncated;
                break;
            }
            if (!info.m_TopDown) {
                // Swaps mirrored pairs towards the middle; with an odd count the middle row is
                // already in place.
                for (int i = 0, j = count - 1; i < j; ++i, --j) {
                    std::swap_ranges(block + i * row, block + (i + 1) * row, block + j * row);
                }
            }
            position += bytes;
            stored += count;
        }
        if (status != statusOk) image.ReleaseImage();
    }
    if (status == statusOk && image.GetFileHeader() != nullptr) {
        stImageFileHeader& header = *image.GetFileHeader();
        // Reset first, so that no values of an earlier image survive beside the new size.
        header = stImageFileHeader();
        header.ChangeSize(info.m_Width, info.m_Height);
    }
    if (infoOut != nullptr) *infoOut = info;
    return status;
}

// Each text is a predicate meant to follow a file name. Without an info the numbers come from a
// default stBmpInfo, and statusOk gives an empty text.
CString CBmpLoader::Describe(Status status, const stBmpInfo* infoIn) {
    const stBmpInfo info = infoIn != nullptr ? *infoIn : stBmpInfo();
    CString text;
    switch (status) {
        case statusOk: break;
        case statusCannotOpen:
            // With no error number recorded, strerror(0) would describe success, so a missing file
            // is assumed instead.
            text.Format("cannot be opened: %s", std::strerror(info.m_SystemError != 0 ? info.m_SystemError : ENOENT));
            break;
        case statusFolder: text = "is a folder, not a BMP file"; break;
        case statusNotRegularFile: text = "is not a regular file (a FIFO, device or socket)"; break;
        case statusNotBmp: text = "is not a BMP file"; break;
        case statusBadHeader:
            text.Format("has an unsupported BMP header (info header of %u bytes, or planes other than 1)",
                        info.m_HeaderSize);
            break;
        case statusNotEightBit: text.Format("is not an 8-bit BMP (%d bits per pixel)", info.m_BitCount); break;
        case statusCompressed:
            text.Format("is a compressed BMP (compression %u), which is not supported", info.m_Compression);
            break;
        case statusEmptyImage:
            // The sign is put back for top-down files, so the height reads as the header stores
            // it.
            text.Format("has an empty image (%d x %d in its header)", info.m_Width,
                        info.m_TopDown ? -info.m_Height : info.m_Height);
            break;
        case statusTooLarge:
            text.Format("is too large (at most %d pixels on a side and %lld bytes of rows)", MaxSide, MaxPixelBytes);
            break;
        case statusBadPalette: text = "has a palette that does not lie between its header and its pixels"; break;
        case statusBadDataOffset:
            text.Format("has its pixel data at byte %u, inside its headers", info.m_DataOffset);
            break;
        case statusTruncated:
            text.Format("is truncated: its header promises %llu bytes, the file has %llu", info.m_ExpectedSize,
                        info.m_FileSize);
            break;
        case statusNoMemory: text = "is too large for the memory available"; break;
        case statusReadError:
            text.Format("cannot be read: %s", std::strerror(info.m_SystemError != 0 ? info.m_SystemError : EIO));
            break;
    }
    return text;
}
