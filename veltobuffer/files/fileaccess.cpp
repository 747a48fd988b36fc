/*
 * Reads and writes files through POSIX descriptors: it emits 8-bit gray bitmaps to a sink, opens
 * regular files for reads at given offsets, and writes output so that a target is replaced only
 * when complete. Most functions return 0 or an errno value. OutputFile resolves the target name,
 * then writes either straight into a FIFO or device or into a temporary file beside the target.
 * The first error sticks until the next Open. Commit closes and renames the temporary, Detach
 * hands it to the caller, and whatever is left unfinished is removed by Abandon, which the
 * destructor also runs.
 */
#include "fileaccess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velto::files {

// Formats twice: the first pass only measures, on a copy of the arguments because vsnprintf uses
// them up, and the second fills the string. A formatting error or an empty result gives an empty
// string.
std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length > 0) {
        try {
            // One byte more than the text, since vsnprintf also writes a terminating null; the
            // second resize drops it again.
            text.resize(static_cast<std::size_t>(length) + 1);
        } catch (...) {
            va_end(args);
            throw;
        }
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    return text;
}

// ---------------------------------------------------------------- BMP

void GrayBmpHeader(int width, int height, unsigned char (&h)[kGrayBmpHeaderBytes]) {
    std::memset(h, 0, sizeof h);
    // The size fields keep the low 32 bits of the 64-bit products, as the
    // library's own header does.
    const std::uint32_t imageBytes =
        static_cast<std::uint32_t>(static_cast<unsigned long long>(RowWidth(width) * static_cast<long long>(height)));
    h[0] = 'B';
    h[1] = 'M';
    PutLe32(h + 2, static_cast<std::uint32_t>(kGrayBmpHeaderBytes) + imageBytes);
    PutLe32(h + 10, static_cast<std::uint32_t>(kGrayBmpHeaderBytes));
    PutLe32(h + 14, 40);
    PutLe32(h + 18, static_cast<std::uint32_t>(width));
    // A positive height marks the rows as stored bottom-up, which is why EmitGrayBmp sends the
    // last row first.
    PutLe32(h + 22, static_cast<std::uint32_t>(height));
    PutLe16(h + 26, 1);
    PutLe16(h + 28, 8);
    PutLe32(h + 34, imageBytes);
    PutLe32(h + 38, 2923);  // pixels per metre, about 74 per inch
    PutLe32(h + 42, 2923);
    // The palette follows the 14 + 40 header bytes, four per entry, so entry 255 fills bytes 1074
    // to 1077. Equal blue, green and red make index i the gray level i; the fourth byte stays 0
    // from the memset.
    for (int i = 0; i < 256; ++i) {
        unsigned char* entry = h + 54 + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<unsigned char>(i);
    }
}

// `pixels` points at the top row and `stride` counts bytes. Bad arguments are refused before the
// sink sees anything, and the first nonzero sink result ends the output and is returned.
int EmitGrayBmp(ByteSink sink, void* context, const unsigned char* pixels, int width, int height,
                std::ptrdiff_t stride) {
    if (pixels == nullptr || width < 1 || height < 1) return EINVAL;
    unsigned char header[kGrayBmpHeaderBytes];
    GrayBmpHeader(width, height, header);
    if (const int error = sink(context, header, sizeof header)) return error;

    // Rows gathered in blocks of about 1 MiB, so that a large image takes few writes.
    const std::size_t rowWidth = static_cast<std::size_t>(RowWidth(width));
    // At least one row per block, or the loop below would never advance. Rows of 1024 bytes go
    // 1024 to a block, so 2500 of them leave as 1024, 1024 and 452.
    const std::size_t rowsPerBlock = rowWidth >= (std::size_t(1) << 20) ? 1 : (std::size_t(1) << 20) / rowWidth;
    std::vector<unsigned char> block;
    try {
        // Zeroed once for all blocks: the copies touch only the first `width` bytes of a row, so
        // the padding after them stays zero.
        block.assign(std::min(rowsPerBlock, static_cast<std::size_t>(height)) * rowWidth, 0);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    for (int y = height - 1; y >= 0;) {
        const std::size_t rows = std::min(rowsPerBlock, static_cast<std::size_t>(y) + 1);
        for (std::size_t r = 0; r < rows; ++r, --y)
            std::memcpy(block.data() + r * rowWidth, pixels + static_cast<std::ptrdiff_t>(y) * stride,
                        static_cast<std::size_t>(width));
        if (const int error = sink(context, block.data(), rows * rowWidth)) return error;
    }
    return 0;
}

// ---------------------------------------------------------------- reading

ReadableFile OpenRegular(const char* path) {
    ReadableFile file;
    if (path == nullptr || path[0] == '\0') {
        file.error = ENOENT;
        return file;
    }
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check can
        // turn it away; O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file.error = errno;
        if (file.error == EISDIR) file.status = OpenStatus::folder;
        return file;
    }
    struct stat status;
    // Asks the descriptor, not the name, so type and size belong to the file actually opened even
    // if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        file.error = errno;
        ::close(fd);
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.status = S_ISDIR(status.st_mode) ? OpenStatus::folder : OpenStatus::notRegular;
        ::close(fd);
        return file;
    }
    // Reads of a regular file never wait anyway; readers that hand the
    // descriptor on (codecs) get it as an ordinary one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.fd = fd;
    file.status = OpenStatus::ok;
    file.size = static_cast<unsigned long long>(status.st_size);
    return file;
}

// Repeats short reads, so a result below `count` means the end of the file was reached. An error
// gives -1 with errno set, even after some bytes have arrived. pread leaves the descriptor's own
// position alone.
long long ReadAt(int fd, void* buffer, std::size_t count, unsigned long long offset) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

int FileLength(int fd, unsigned long long& length) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return errno;
    length = static_cast<unsigned long long>(status.st_size);
    return 0;
}

// ---------------------------------------------------------------- writing

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path's links

// Keeps the trailing slash, so folder + name is always a valid join: "a/b.bmp" gives "a/", and
// "b.bmp" gives an empty string.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

unsigned long long RandomBits() {
    unsigned long long bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
    // No entropy to be had: a mix that at least differs on every call.
    static std::atomic<unsigned long long> counter{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<unsigned long long>(now.tv_nsec) ^ static_cast<unsigned long long>(now.tv_sec) << 30 ^
           (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    bits ^= bits >> 29;
    bits *= 0xBF58476D1CE4E5B9ull;
    return bits ^ (bits >> 32);
}

}  // namespace

// Follows symbolic links by hand to the last name, so that a later rename replaces the file a link
// leads to and not the link itself. A dangling link yields the name it points at. `target` is
// filled only when 0 is returned.
int ResolveTarget(const std::string& path, OutputTarget& target) {
    if (path.empty()) return EINVAL;
    // What the name finally opens, when that is a FIFO, a character device or
    // a socket, is written through the name itself: the links of /dev/stdout
    // and /proc/self/fd/N end in names such as "pipe:[1234]" that are no path.
    struct stat opened;
    if (::stat(path.c_str(), &opened) == 0 &&
        (S_ISFIFO(opened.st_mode) || S_ISCHR(opened.st_mode) || S_ISSOCK(opened.st_mode))) {
        target.path = path;
        target.inPlace = true;
        return 0;
    }
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat status;
        if (::lstat(current.c_str(), &status) != 0) {
            // Nothing there yet (or its folder cannot be searched): a new file
            // is made in its place, and making it reports any other error.
            target.path = current;
            target.inPlace = false;
            return 0;
        }
        if (S_ISLNK(status.st_mode)) {
            // Forty links are followed; the forty-first, or a loop, ends here.
            if (links == kMaxLinks) return ELOOP;
            // readlink cuts long text silently and adds no terminator. The spare byte exposes
            // that: a result filling the whole buffer may have been cut. Links that report size 0
            // get room for 255 bytes.
            std::vector<char> text(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
            const ssize_t length = ::readlink(current.c_str(), text.data(), text.size());
            if (length < 0) return errno;
            if (static_cast<std::size_t>(length) >= text.size()) return ENAMETOOLONG;  // changed meanwhile
            const std::string link(text.data(), static_cast<std::size_t>(length));
            if (link.empty()) return ENOENT;
            // A relative link counts from the folder that holds it: "out/latest" pointing to
            // "run7.bmp" becomes "out/run7.bmp".
            current = link[0] == '/' ? link : FolderOf(current) + link;
            continue;
        }
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (S_ISBLK(status.st_mode)) return EPERM;
        target.path = current;
        target.inPlace = !S_ISREG(status.st_mode);
        return 0;
    }
}

// Stays in the target's folder because rename cannot cross file systems. With a seven-digit
// process id the longest name is 1 + 200 + 5 + 7 + 1 + 12 = 226 bytes.
std::string TemporaryNameBeside(const std::string& target) {
    const std::string folder = FolderOf(target);
    std::string base = target.substr(folder.size());
    // Room for the dot and the suffix inside a file name's 255 bytes.
    if (base.size() > 200) base.resize(200);
    return folder + "." + base +
           Printf(".tmp-%ld-%012llx", static_cast<long>(::getpid()), RandomBits() & 0xFFFFFFFFFFFFull);
}

int CreateTemporaryBeside(const std::string& target, std::string& name, int& fd) {
    fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = TemporaryNameBeside(target);
        do {
            // O_EXCL makes the kernel refuse a name that exists, links included, so uniqueness
            // does not rest on the random bits. Only that refusal leads to another name; other
            // errors end the loop.
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return 0;
        if (errno != EEXIST) break;
    }
    const int error = errno;
    name.clear();
    return error;
}

int Rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

OutputFile::~OutputFile() { Abandon(); }

int OutputFile::Open(const std::string& path) {
    Abandon();
    m_Error = 0;
    OutputTarget target;
    if (const int error = ResolveTarget(path, target)) return m_Error = error;
    m_Target = target.path;
    m_InPlace = target.inPlace;
    if (m_InPlace) {
        // Written through as a shell redirection would: a FIFO waits for its
        // reader here, as there.
        int fd;
        do {
            // Opened without O_TRUNC, so a regular file that turns up here is closed again with
            // its contents intact.
            fd = ::open(m_Target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return m_Error = errno;
        struct stat status;
        if (::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) &&
            !S_ISBLK(status.st_mode)) {
            m_Fd = fd;
            return 0;
        }
        // Replaced by a regular file since it was looked at: replace that one
        // whole instead.
        ::close(fd);
        m_InPlace = false;
    }
    if (const int error = CreateTemporaryBeside(m_Target, m_Temporary, m_Fd)) return m_Error = error;
    return 0;
}

// After a failure every further call returns the same error and writes nothing, so a caller may
// leave checking to Commit.
int OutputFile::Write(const void* data, std::size_t size) {
    if (m_Error != 0) return m_Error;
    if (m_Fd < 0) return m_Error = EBADF;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(m_Fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as EIO, since retrying it could loop forever.
        if (put <= 0) return m_Error = put < 0 ? errno : EIO;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int OutputFile::Sink(void* context, const void* data, std::size_t size) {
    return static_cast<OutputFile*>(context)->Write(data, size);
}

// The member is cleared before closing so that no later call closes the same number again, and
// EINTR is not retried because Linux has already released the descriptor. Commit and Detach do
// their own closing and report EBADF if it was done before them.
int OutputFile::Close() {
    if (m_Fd < 0) return m_Error != 0 ? m_Error : EBADF;
    const int fd = m_Fd;
    m_Fd = -1;
    // A failing close can be the first report of a lost write (NFS, quotas).
    if (::close(fd) != 0 && errno != EINTR && m_Error == 0) m_Error = errno;
    return m_Error;
}

// Closes before renaming, so a write error reported only at close still leaves the old target in
// place. After a successful rename the temporary's name is forgotten, and Abandon has nothing to
// unlink.
int OutputFile::Commit() {
    if (m_Error == 0 && m_Fd < 0) m_Error = EBADF;
    Close();
    if (m_Error == 0 && !m_InPlace) m_Error = Rename(m_Temporary, m_Target);
    if (m_Error == 0) m_Temporary.clear();
    const int error = m_Error;
    Abandon();
    return error;
}

// On success the closed temporary file belongs to the caller, who must rename or delete it. Output
// written in place has no such file and gives EINVAL; on failure `temporary` is unchanged.
int OutputFile::Detach(std::string& temporary) {
    if (m_InPlace && m_Error == 0) m_Error = EINVAL;
    if (m_Error == 0 && m_Fd < 0) m_Error = EBADF;
    Close();
    if (m_Error == 0) {
        temporary.swap(m_Temporary);
        m_Temporary.clear();
    }
    const int error = m_Error;
    Abandon();
    return error;
}

// May be called at any time and repeatedly. It leaves m_Error as it is, and bytes already sent to
// an in-place target cannot be taken back.
void OutputFile::Abandon() {
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
    if (!m_Temporary.empty()) {
        ::unlink(m_Temporary.c_str());
        m_Temporary.clear();
    }
    m_InPlace = false;
}

}  // namespace velto::files
