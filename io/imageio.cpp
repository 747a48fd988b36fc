// The front of the image input/output library: format detection, the shared
// conversions and checks, atomic files, and the gray BMP writer.
#include "imageio_detail.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The default window spans the whole 16-bit range, so Window16 turns 0 into 0, 32768 into 128 and
// 65535 into 255.
stImageWindow::stImageWindow() : nLow(0), nHigh(65535) {}
// The bounds are stored as given; Load is where a negative, reversed or empty window is refused.
stImageWindow::stImageWindow(int low, int high) : nLow(low), nHigh(high) {}

stImageReport::stImageReport()
    : nFormat(CImageIO::formatUnknown), nWidth(0), nHeight(0), nBitsPerSample(0), nChannels(0), bColour(0),
      bWindowed(0), nError(CImageIO::errorNone), nSignificantBits(0), nMaxSampleValue(0) {}

namespace velto {
namespace io_detail {

// The first refusal wins: a later call leaves the code and text alone, so a decoder's specific
// reason survives the general one Load adds at the end.
bool Refuse(stImageReport& report, int error, const std::string& reason) {
    if (report.nError == CImageIO::errorNone) {
        report.nError = error;
        report.strReason = CString(reason);
    }
    return false;
}

// The sides are taken in 64 bits so that decoders can pass header fields before narrowing them.
// After a true result both sides lie in 1 ... kMaxSide, which the casts to int in the decoders
// rely on.
bool CheckSize(long long width, long long height, stImageReport& report) {
    if (width < 1 || height < 1)
        return Refuse(report, CImageIO::errorMalformed, Printf("empty image (%lld x %lld)", width, height));
    if (width > kMaxSide || height > kMaxSide)
        return Refuse(report, CImageIO::errorTooLarge,
                      Printf("too large (%lld x %lld; at most %lld pixels on a side)", width, height, kMaxSide));
    if (!CBmpLoader::IsAcceptedSize(width, height))
        return Refuse(report, CImageIO::errorTooLarge,
                      Printf("too large (%lld x %lld; at most %lld bytes of rows)", width, height, kMaxImageBytes));
    return true;
}

// The size is read back as well as the return value, because the decoders afterwards write full
// rows through GetDataAddress without checking again.
bool SizeImage(CImageBuffer& image, int width, int height, stImageReport& report) {
    if (image.SetSize(width, height) != 1 || image.GetWidth() != width || image.GetHeight() != height)
        return Refuse(report, CImageIO::errorMemory, Printf("not enough memory for %d x %d pixels", width, height));
    return true;
}

void GrayRow8(const std::uint8_t* s, int width, int channels, unsigned char* out) {
    switch (channels) {
        case 1: std::memcpy(out, s, static_cast<std::size_t>(width)); break;
        // Gray and alpha alternate, so pixel x is at sample 2 * x and the odd samples are passed
        // over.
        case 2:
            for (int x = 0; x < width; ++x) out[x] = s[2 * x];
            break;
        // Serves three and four channels alike: only the first three samples are weighed, and the
        // step of `channels` jumps over alpha. Pure red (255, 0, 0) gives (76245 + 500) / 1000 =
        // 76.
        default:
            for (int x = 0; x < width; ++x, s += channels) out[x] = static_cast<unsigned char>(Luma(s[0], s[1], s[2]));
            break;
    }
}

// The casts to unsigned need nLow >= 0, which Load has checked. With a window of 1000 to 3000, a
// sample of 2000 gives (510 * 1000 + 2000) / 4000 = 128.
void GrayRow16(const std::uint16_t* s, int width, int channels, const stImageWindow& window, unsigned char* out) {
    const unsigned low = static_cast<unsigned>(window.nLow);
    const unsigned high = static_cast<unsigned>(window.nHigh);
    if (channels <= 2) {
        for (int x = 0; x < width; ++x, s += channels) out[x] = Window16(s[0], low, high);
    } else {
        // Colour is weighed at full 16-bit depth first and windowed afterwards, so the window
        // applies to luma and not to each channel.
        for (int x = 0; x < width; ++x, s += channels) out[x] = Window16(Luma(s[0], s[1], s[2]), low, high);
    }
}

// On success the descriptor belongs to the caller, and Load closes it once the decoder returns. On
// failure the report is already filled, so the caller only has to test the sign.
int OpenRegularFile(const char* path, stImageReport& report) {
    const files::ReadableFile file = files::OpenRegular(path);
    switch (file.status) {
        case files::OpenStatus::ok: break;
        case files::OpenStatus::folder: Refuse(report, CImageIO::errorNotFile, "a folder, not an image file"); break;
        case files::OpenStatus::notRegular:
            Refuse(report, CImageIO::errorNotFile, "not a regular file (a FIFO, socket or device)");
            break;
        case files::OpenStatus::failed:
            Refuse(report, CImageIO::errorOpen, std::string("cannot open: ") + std::strerror(file.error));
            break;
    }
    return file.fd;
}

// ---------------------------------------------------------------- atomic files

AtomicFile::AtomicFile(const std::string& path) {
    // A failed open is kept as text instead of being thrown; Opened() then answers false and
    // Commit hands the text over as its reason.
    const int error = m_File.Open(path);
    if (error != 0) m_Error = std::strerror(error);
}

// After one failure every further write is refused, so the text of the first error is the one
// Commit reports.
bool AtomicFile::Write(const void* data, std::size_t size) {
    if (!m_File.IsOpen() || !m_Error.empty()) return false;
    const int error = m_File.Write(data, size);
    if (error == 0) return true;
    m_Error = error == EIO ? "the write failed (disk full?)" : std::strerror(error);
    return false;
}

bool AtomicFile::Commit(std::string& reason) {
    if (!m_File.IsOpen()) {
        reason = "cannot write: " + m_Error;
        return false;
    }
    // An earlier failed write, or a call of Fail, means the output is incomplete, so it is
    // abandoned and not put in place of the target.
    if (!m_Error.empty()) {
        m_File.Abandon();
    } else if (const int error = m_File.Commit()) {
        m_Error = std::strerror(error);
    }
    // Tested again because m_Error may have been set before this call or by the commit just above;
    // both end in the same reason.
    if (!m_Error.empty()) {
        reason = "cannot write: " + m_Error;
        return false;
    }
    return true;
}

}  // namespace io_detail
}  // namespace velto

using namespace velto::io_detail;
namespace files = velto::files;

namespace {

// The content decides, not the file name. A failed or short read gives a small or negative count
// that fails the length tests, and so ends as unknown.
int DetectFormat(int fd) {
    unsigned char magic[8] = {};
    const long long got = files::ReadAt(fd, magic, sizeof magic, 0);
    if (got >= 2 && magic[0] == 'B' && magic[1] == 'M') return CImageIO::formatBmp;
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got >= 8 && std::memcmp(magic, png, 8) == 0) return CImageIO::formatPng;
    // II marks little-endian and MM big-endian files, which decides whether byte 2 or byte 3 holds
    // the number: 42 for classic TIFF, 43 for BigTIFF.
    if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42) ||
                     (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 43 && magic[3] == 0) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 43)))
        return CImageIO::formatTiff;
    return CImageIO::formatUnknown;
}

// Setting bit 0x20 folds upper case to lower, 'P' (0x50) becoming 'p' (0x70), so ".PNG" and ".Png"
// match too.
bool EndsWithPng(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length < 4) return false;
    const char* tail = name + length - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'n' && (tail[3] | 0x20) == 'g';
}

// The writers read GetWidth() bytes from rows that lie GetDataWidth() bytes apart, so a row step
// shorter than the width is refused.
bool UsableView(const CVeltoBuffer& image) {
    return image.IsValidBuffer() && image.GetWidth() >= 1 && image.GetHeight() >= 1 &&
           image.GetDataWidth() >= image.GetWidth();
}

// The caller's string is written only on failure; after a success it keeps whatever it held.
int Finish(bool ok, const std::string& reason, CString* out) {
    if (!ok && out != nullptr) *out = CString(reason);
    return ok ? 1 : 0;
}

}  // namespace

int CImageIO::Load(const CString& fileName, CImageBuffer& image, const stImageWindow& window,
                   stImageReport* reportOut) {
    stImageReport local;
    stImageReport& report = reportOut != nullptr ? *reportOut : local;
    // A reused report must be cleared first: with an old error still in it, Refuse would drop the
    // new one.
    report = stImageReport();
    bool ok = false;
    try {
        // Checked for every format, so a bad window fails even for a BMP file, whose decoder takes
        // no window. A negative low would turn into a huge number in GrayRow16.
        if (window.nLow < 0 || window.nHigh > 65535 || window.nLow >= window.nHigh) {
            Refuse(report, errorArgument,
                   Printf("bad window %d,%d (0 <= low < high <= 65535)", window.nLow, window.nHigh));
        } else {
            const int fd = OpenRegularFile(fileName.GetString(), report);
            if (fd >= 0) {
                report.nFormat = DetectFormat(fd);
                switch (report.nFormat) {
                    case formatBmp:
                        report.nSignificantBits = 8;  // BMP samples are bytes, whatever the bit count
                        report.nMaxSampleValue = 255;
                        ok = ReadBmp(fd, fileName.GetString(), image, report);
                        break;
                    case formatPng:
                        // nFormat is already set here, so a caller can tell a recognised file that
                        // this build cannot decode from an unknown one.
                        ok = HasFormat(formatPng)
                                 ? ReadPng(fd, image, window, report)
                                 : Refuse(report, errorNotBuilt, "a PNG file, but PNG support is not built in");
                        break;
                    case formatTiff:
                        ok = HasFormat(formatTiff)
                                 ? ReadTiff(fd, fileName.GetString(), image, window, report)
                                 : Refuse(report, errorNotBuilt, "a TIFF file, but TIFF support is not built in");
                        break;
                    default: Refuse(report, errorFormat, "not a BMP, PNG or TIFF file"); break;
                }
                ::close(fd);
            }
        }
    } catch (const std::bad_alloc&) {
        // RowStore and the row vectors report a failed allocation by throwing; here that becomes
        // an ordinary refusal.
        ok = Refuse(report, errorMemory, "not enough memory");
    }
    // Any failure releases the caller's image, even a bad window found before the file was opened,
    // so earlier content does not survive a failed load.
    if (!ok) {
        image.ReleaseImage();
        if (report.nError == errorNone) Refuse(report, errorMalformed, "cannot be decoded");
    } else {
        report.nError = errorNone;
        report.strReason = CString();
    }
    return ok ? 1 : 0;
}

int CImageIO::SaveGrayBmp(const CString& fileName, const CVeltoBuffer& image, CString* reason) {
    if (!UsableView(image)) return Finish(false, "no image to write", reason);
    try {
        const int width = image.GetWidth();
        const int height = image.GetHeight();
        AtomicFile file(fileName.GetString());
        // When the file did not open, writing is skipped and Commit below supplies the reason.
        if (file.Opened()) {
            // The callback captures nothing and gets the AtomicFile through the context pointer. A
            // failed write comes back as EIO, but its text is kept in the AtomicFile for Commit to
            // report.
            const int error = files::EmitGrayBmp(
                [](void* context, const void* data, std::size_t size) {
                    AtomicFile& out = *static_cast<AtomicFile*>(context);
                    return out.Write(data, size) ? 0 : EIO;
                },
                &file, image.GetDataAddress(), width, height, image.GetDataWidth());
            // The AtomicFile knows nothing of this failure, so Commit would put an incomplete file
            // in place; hence the return before it.
            if (error == ENOMEM) return Finish(false, "not enough memory", reason);
        }
        std::string why;
        return Finish(file.Commit(why), why, reason);
    } catch (const std::bad_alloc&) {
        return Finish(false, "not enough memory", reason);
    }
}

int CImageIO::SaveGrayPng(const CString& fileName, const CVeltoBuffer& image, CString* reason) {
    if (!HasFormat(formatPng)) return Finish(false, "PNG support is not built in", reason);
    if (!UsableView(image)) return Finish(false, "no image to write", reason);
    try {
        AtomicFile file(fileName.GetString());
        std::string why;
        // Commit runs only after a complete encode; otherwise `why` keeps the text from WritePng.
        const bool ok =
            WritePng(file, image.GetDataAddress(), image.GetWidth(), image.GetHeight(), image.GetDataWidth(), 1, why) &&
            file.Commit(why);
        return Finish(ok, why, reason);
    } catch (const std::bad_alloc&) {
        return Finish(false, "not enough memory", reason);
    }
}

// Every name that does not end in .png gets BMP content, whatever its extension says.
int CImageIO::SaveGray(const CString& fileName, const CVeltoBuffer& image, CString* reason) {
    return EndsWithPng(fileName.GetString()) ? SaveGrayPng(fileName, image, reason)
                                             : SaveGrayBmp(fileName, image, reason);
}

int CImageIO::SaveRgbPng(const CString& fileName, const unsigned char* rgb, int width, int height, int rowBytes,
                         CString* reason) {
    if (!HasFormat(formatPng)) return Finish(false, "PNG support is not built in", reason);
    // Dividing rowBytes avoids overflow in 3 * width. For a width of 5, 15 bytes pass (15 / 3 = 5)
    // and 14 do not (14 / 3 = 4); a negative rowBytes fails as well.
    if (rgb == nullptr || width < 1 || height < 1 || rowBytes / 3 < width)
        return Finish(false, "no image to write", reason);
    try {
        AtomicFile file(fileName.GetString());
        std::string why;
        const bool ok = WritePng(file, rgb, width, height, rowBytes, 3, why) && file.Commit(why);
        return Finish(ok, why, reason);
    } catch (const std::bad_alloc&) {
        return Finish(false, "not enough memory", reason);
    }
}

const char* CImageIO::FormatName(int format) {
    switch (format) {
        case formatBmp: return "BMP";
        case formatPng: return "PNG";
        case formatTiff: return "TIFF";
        default: return "unknown";
    }
}

// Load and the PNG writers ask this first, so a format left out of the build is refused with its
// own message.
int CImageIO::HasFormat(int format) {
    switch (format) {
        case formatBmp: return 1;
        case formatPng: return VELTO_IO_HAVE_PNG ? 1 : 0;
        case formatTiff: return VELTO_IO_HAVE_TIFF ? 1 : 0;
        default: return 0;
    }
}
