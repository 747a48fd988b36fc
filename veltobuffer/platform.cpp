/*
 * Gives the library its small platform types: integer rectangles, a byte string with printf
 * formatting, and a file held as a POSIX descriptor. Failures come back as return values or object
 * state: 0, -1, an empty result or a flag. A CFile is usable between a successful Open and the
 * next Close, with m_Fd at -1 whenever nothing is open. Write returns nothing, so callers learn of
 * trouble through WriteFailed after their writes.
 */
#include <veltobuffer/platform.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filename.h"

// ---------------------------------------------------------------- CRect

CRect::CRect() : left(0), top(0), right(0), bottom(0) {}

CRect::CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}

namespace {

// A value outside the int range becomes 0 instead of being cut to its low bits. With left at
// -2000000000 and right at 2000000000 the width is 4000000000, so Width() reports 0 while
// Width64() still gives the true figure.
int FitInt(__int64 value) { return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0; }

}  // namespace

int CRect::Width() const { return FitInt(Width64()); }

int CRect::Height() const { return FitInt(Height64()); }

// One operand is widened before the subtraction, so the difference is formed in 64 bits and cannot
// overflow for any pair of int edges.
__int64 CRect::Width64() const { return static_cast<__int64>(right) - left; }

__int64 CRect::Height64() const { return static_cast<__int64>(bottom) - top; }

void CRect::SetRect(int l, int t, int r, int b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
}

// Each axis is put in order by itself, so (10, 0, 2, 5) becomes (2, 0, 10, 5) with top and bottom
// untouched.
void CRect::NormalizeRect() {
    if (left > right) {
        const int swap = left;
        left = right;
        right = swap;
    }
    if (top > bottom) {
        const int swap = top;
        top = bottom;
        bottom = swap;
    }
}

// An inverted rectangle counts as empty too, so callers that accept edges in either order must
// call NormalizeRect first.
bool CRect::IsRectEmpty() const { return right <= left || bottom <= top; }

bool CRect::operator==(const CRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
}

bool CRect::operator!=(const CRect& other) const { return !(*this == other); }

int SetRect(CRect* rect, int l, int t, int r, int b) {
    if (rect == nullptr) return 0;
    rect->SetRect(l, t, r, b);
    return 1;
}

// Takes the larger of the left and top edges and the smaller of the right and bottom ones: (0, 0,
// 10, 10) with (5, 5, 20, 20) gives (5, 5, 10, 10). Rectangles that merely touch share no area and
// count as disjoint. Except when dst is null, dst is written on each path, as all zeros when 0 is
// returned.
int IntersectRect(CRect* dst, const CRect* a, const CRect* b) {
    if (dst == nullptr) return 0;
    if (a == nullptr || b == nullptr || a->IsRectEmpty() || b->IsRectEmpty()) {
        dst->SetRect(0, 0, 0, 0);
        return 0;
    }
    // Work on copies: dst may be a or b.
    const CRect overlap(a->left > b->left ? a->left : b->left, a->top > b->top ? a->top : b->top,
                        a->right < b->right ? a->right : b->right, a->bottom < b->bottom ? a->bottom : b->bottom);
    if (overlap.IsRectEmpty()) {
        dst->SetRect(0, 0, 0, 0);
        return 0;
    }
    *dst = overlap;
    return 1;
}

// ---------------------------------------------------------------- CString

CString::CString() = default;

// A null pointer gives an empty string, since std::string must not be built from null.
CString::CString(const char* text) : m_Text(text != nullptr ? text : "") {}

CString::CString(const std::string& text) : m_Text(text) {}

const char* CString::GetString() const { return m_Text.c_str(); }

CString::operator const char*() const { return m_Text.c_str(); }

// Counts bytes, so a UTF-8 character outside ASCII adds more than one.
int CString::GetLength() const { return static_cast<int>(m_Text.size()); }

bool CString::IsEmpty() const { return m_Text.empty(); }

bool CString::operator==(const CString& other) const { return m_Text == other.m_Text; }

bool CString::operator!=(const CString& other) const { return m_Text != other.m_Text; }

void CString::Format(const char* format, ...) {
    if (format == nullptr) {
        m_Text.clear();
        return;
    }
    // Measure first, then format into storage of exactly that size. The
    // arguments may alias this string's own text, so format into a new one.
    va_list args;
    va_start(args, format);
    va_list measure;
    // vsnprintf uses up the list it is given, so the measuring pass gets a copy and args is still
    // fresh for the second pass.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        m_Text.clear();
        return;
    }
    try {
        // The extra character is room for the terminator vsnprintf writes. For "%d" with 42 the
        // measured length is 2, the storage 3, and the resize below brings it back to 2.
        std::string result(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&result[0], result.size(), format, args);
        result.resize(static_cast<std::size_t>(length));
        m_Text.swap(result);
    } catch (const std::bad_alloc&) {
        m_Text.clear();
    }
    va_end(args);
}

// ---------------------------------------------------------------- CFile

std::string velto::detail::NativeFileName(const char* name) {
    // The name must not be null. The copy can throw std::bad_alloc, which callers have to catch if
    // they report errors by return value.
    std::string native(name);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

CFile::CFile() : m_Fd(-1), m_WriteFailed(false) {}

CFile::~CFile() { Close(); }

int CFile::Open(const char* name, unsigned flags) {
    // Whatever was open is closed before the name is even looked at, so a failed Open leaves the
    // object closed, not on its former file.
    Close();
    m_WriteFailed = false;
    if (name == nullptr || name[0] == '\0') return 0;

    int osFlags = O_RDONLY;
    // Tested ahead of modeWrite, so read-write wins when both flags are given; with neither, the
    // file is opened read-only.
    if (flags & modeReadWrite) {
        osFlags = O_RDWR;
    } else if (flags & modeWrite) {
        osFlags = O_WRONLY;
    }
    if (flags & modeCreate) osFlags |= O_CREAT | O_TRUNC;
    // Keeps the descriptor from being inherited by programs started through exec.
    osFlags |= O_CLOEXEC;

    std::string native;
    try {
        native = velto::detail::NativeFileName(name);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int fd;
    do {
        fd = ::open(native.c_str(), osFlags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;

    struct stat info;
    // A directory can be opened read-only without an error, so it is turned away here. m_Fd is set
    // only after this check.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        return 0;
    }
    m_Fd = fd;
    return 1;
}

long CFile::Seek(long offset, unsigned from) {
    if (m_Fd < 0) return -1;
    int whence;
    switch (from) {
        case begin: whence = SEEK_SET; break;
        case current: whence = SEEK_CUR; break;
        case end: whence = SEEK_END; break;
        default: return -1;
    }
    const off_t position = ::lseek(m_Fd, static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<long>(position);
}

// Loops because read may deliver fewer bytes than asked for. The result is the number of bytes
// stored; it does not tell end of file from an error.
unsigned CFile::Read(void* buffer, unsigned count) {
    if (m_Fd < 0 || buffer == nullptr) return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    unsigned done = 0;
    while (done < count) {
        const ssize_t got = ::read(m_Fd, out + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of file or an error: a short read
        done += static_cast<unsigned>(got);
    }
    return done;
}

// A failure sets m_WriteFailed, and later successful writes do not clear it; only Open does. One
// check after a series of writes therefore covers them all. A zero count is no failure, even with
// no file open.
void CFile::Write(const void* buffer, unsigned count) {
    if (count == 0) return;
    if (m_Fd < 0 || buffer == nullptr) {
        m_WriteFailed = true;
        return;
    }
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    unsigned done = 0;
    while (done < count) {
        const ssize_t put = ::write(m_Fd, in + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            m_WriteFailed = true;
            return;
        }
        done += static_cast<unsigned>(put);
    }
}

// Resetting m_Fd makes a repeated call, or the destructor after an explicit Close, do nothing.
// m_WriteFailed is kept, so it can still be asked for afterwards.
void CFile::Close() {
    if (m_Fd >= 0) {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

// Asks the descriptor for the size instead of seeking to the end, so the read and write position
// stays where it is.
unsigned long long CFile::GetLength() const {
    if (m_Fd < 0) return 0;
    struct stat info;
    if (::fstat(m_Fd, &info) != 0) return 0;
    return static_cast<unsigned long long>(info.st_size);
}

bool CFile::IsOpen() const { return m_Fd >= 0; }

bool CFile::WriteFailed() const { return m_WriteFailed; }

// ---------------------------------------------------------------- CDC

CDC::~CDC() = default;
