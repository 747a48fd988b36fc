// File access shared by the core library, the image input/output library,
// velto and the Python module: regular files opened for reading, positioned
// reads that survive signals, outputs that replace their target whole,
// little-endian fields, the BMP row width and the 8-bit gray BMP writer.
//
// A small static library linked privately into each of them; its symbols
// stay hidden, so it is neither installed nor part of any ABI.
#ifndef VELTO_FILEACCESS_H
#define VELTO_FILEACCESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::files {

// ---------------------------------------------------------------- text

// printf into a std::string of whatever length the text needs. Throws
// std::bad_alloc when that memory cannot be had.
std::string Printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// ---------------------------------------------------------------- fields

inline unsigned Le16(const unsigned char* p) { return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8; }

inline std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The 32 bits as a two's-complement value (BMP widths and heights).
inline std::int32_t LeS32(const unsigned char* p) {
    const std::uint32_t u = Le32(p);
    return u <= 0x7FFFFFFFu ? static_cast<std::int32_t>(u)
                            : static_cast<std::int32_t>(static_cast<std::int64_t>(u) - 0x100000000LL);
}

inline void PutLe16(unsigned char* p, unsigned value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutLe32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// ---------------------------------------------------------------- BMP rows

// The bytes a stored row of `width` 8-bit pixels takes: (width + 3) / 4 * 4,
// truncating toward zero (so 0 for widths -3 ... 0). Exact for every int width.
constexpr long long RowWidth(long long width) { return (width + 3) / 4 * 4; }

// File header, info header and gray palette of an 8-bit BMP.
constexpr std::size_t kGrayBmpHeaderBytes = 14 + 40 + 1024;

// The headers of a `width` x `height` 8-bit gray BMP with bottom-up rows: the
// bytes the library's stImageFileHeader holds after ChangeSize(width, height).
void GrayBmpHeader(int width, int height, unsigned char (&header)[kGrayBmpHeaderBytes]);

// Receives the bytes of a file being made; 0, or the errno of a failure.
using ByteSink = int (*)(void* context, const void* data, std::size_t size);

// The whole gray BMP of the view (row y at pixels + y * stride, `width`
// pixels each): headers, then the rows bottom row first, each padded with
// zeros to RowWidth(width). Stops at the sink's first error and returns it;
// ENOMEM when the row block cannot be had. width and height at least 1.
int EmitGrayBmp(ByteSink sink, void* context, const unsigned char* pixels, int width, int height,
                std::ptrdiff_t stride);

// ---------------------------------------------------------------- reading

enum class OpenStatus { ok, failed, folder, notRegular };

struct ReadableFile {
    int fd = -1;  // open for reading when status is ok; the caller closes it
    OpenStatus status = OpenStatus::failed;
    int error = 0;                // the errno when status is failed
    unsigned long long size = 0;  // the file's length when status is ok
};

// Opens `path` for reading. Never waits for a FIFO's writer, never makes a
// terminal the controlling one; a folder, FIFO, device or socket is closed
// again before a byte is read and reported as such. Interrupted calls are
// repeated.
ReadableFile OpenRegular(const char* path);

// Reads up to `count` bytes at `offset`, repeating interrupted and partial
// reads; fewer only at the end of the file. The bytes read, or -1 with errno
// set on an error.
long long ReadAt(int fd, void* buffer, std::size_t count, unsigned long long offset);

// True when exactly `count` bytes were read at `offset`.
inline bool ReadExactly(int fd, void* buffer, std::size_t count, unsigned long long offset) {
    return ReadAt(fd, buffer, count, offset) == static_cast<long long>(count);
}

// The length of the open file; 0, or the errno of a failed fstat.
int FileLength(int fd, unsigned long long& length);

// ---------------------------------------------------------------- writing

// What writing to `path` means. A symbolic link is followed (again and
// again, up to 40 links) and the file it names is the one replaced, the link
// itself kept. An existing FIFO, character device or socket is written in
// place, as a shell redirection would. A folder is refused (EISDIR), and so is
// a block device (EPERM): an image writer is never meant to overwrite a disk.
struct OutputTarget {
    std::string path;  // the file whose content the output becomes
    bool inPlace = false;
};
// 0, or the errno of the refusal (EISDIR, EPERM, ELOOP, EINVAL for an empty name).
int ResolveTarget(const std::string& path, OutputTarget& target);

// An unused name beside `target` (in its folder), ".NAME.tmp-PID-RANDOM",
// the random part unpredictable. Only a name: whoever makes the file there
// must refuse what already lies at it (O_EXCL, link(2), mkdir(2)).
std::string TemporaryNameBeside(const std::string& target);

// Creates a new, empty file for writing beside `target` (in its folder, so
// that a rename between the two stays on one file system), named
// ".NAME.tmp-PID-RANDOM": nothing that already lies at the name is opened,
// followed or waited on (O_CREAT | O_EXCL | O_NOFOLLOW), and the random part
// makes the name unpredictable. 0 with `name` and `fd` set, or an errno.
int CreateTemporaryBeside(const std::string& target, std::string& name, int& fd);

// rename(2) as 0 or its errno. The one place a file is renamed.
int Rename(const std::string& from, const std::string& to);

// One output, written whole before it replaces its target: into a new
// temporary file beside the file to be replaced, renamed over it by Commit;
// or, for a target written in place (ResolveTarget), straight into it.
// Whatever is not committed is removed when the object goes. Never throws
// but std::bad_alloc from Open.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Resolves `path` and opens where its bytes go. 0 or an errno.
    int Open(const std::string& path);
    // Writes every byte, repeating interrupted and partial writes. The first
    // error stays: later calls return it and write nothing.
    int Write(const void* data, std::size_t size);
    // Closes the file and renames it over the target (nothing to rename for a
    // target written in place). 0, or the first errno since Open, in which
    // case the temporary file is gone and the target is as it was.
    int Commit();
    // Closes the complete temporary file and hands it over: the caller now
    // renames or removes `temporary`. 0 or the first errno since Open (the
    // file is then removed). Not for targets written in place (EINVAL).
    int Detach(std::string& temporary);
    // Closes and removes what has not been committed.
    void Abandon();

    bool IsOpen() const { return m_Fd >= 0; }
    bool InPlace() const { return m_InPlace; }
    // The file the output becomes (links followed).
    const std::string& TargetPath() const { return m_Target; }
    int Error() const { return m_Error; }

    // A ByteSink writing to the OutputFile given as the context.
    static int Sink(void* context, const void* data, std::size_t size);

private:
    int Close();

    std::string m_Target;
    std::string m_Temporary;
    int m_Fd = -1;
    int m_Error = 0;
    bool m_InPlace = false;
};

// The whole gray BMP of the view into `file` (see EmitGrayBmp).
inline int WriteGrayBmp(OutputFile& file, const unsigned char* pixels, int width, int height, std::ptrdiff_t stride) {
    return EmitGrayBmp(&OutputFile::Sink, &file, pixels, width, height, stride);
}

}  // namespace velto::files

#endif  // VELTO_FILEACCESS_H
