/*
 * Turns the bit depth and the optional range hints of a PNG or TIFF header into a DeclaredRange.
 * ReadDeclaredRange opens the file once, tells the format from the first eight bytes and hands the
 * same File to ReadPng or ReadTiff. Both pass an absolute offset with each read, so no read
 * depends on where the one before ended. A header that fails before the bit depth is known gives
 * zeros; in a PNG, trouble after that point keeps the depth's full range.
 */
#include "declared.h"

#include "fileaccess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace velto {

namespace {

// Owns the descriptor. A failed open is not reported here but makes each later Read return false,
// so callers need to test only their reads.
class File {
public:
    // Regular files only, opened without blocking on a FIFO.
    explicit File(const std::string& path) : m_File(files::OpenRegular(path.c_str())) {}
    ~File() {
        if (m_File.fd >= 0) ::close(m_File.fd);
    }
    // A copy would close the same descriptor a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Read(long offset, void* to, std::size_t size) {
        return m_File.fd >= 0 && offset >= 0 &&
               files::ReadExactly(m_File.fd, to, size, static_cast<unsigned long long>(offset));
    }

private:
    files::ReadableFile m_File;
};

// The bytes are widened before the shift, since 0x80 << 24 does not fit a signed int. Bytes 00 00
// 01 02 give 258.
std::uint32_t Big32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

int Ones(int bits) { return bits >= 16 ? 65535 : (1 << bits) - 1; }

// IHDR, then any chunks up to the first IDAT, looking for sBIT.
DeclaredRange ReadPng(File& file) {
    DeclaredRange range;
    // Signature (8), the chunk's length and type (4 + 4), then IHDR's 13 data bytes, so the type
    // sits at 12 and the data starts at 16.
    unsigned char head[8 + 8 + 13];
    if (!file.Read(0, head, sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return range;
    const int depth = head[16 + 8];
    const int type = head[16 + 9];
    // Palette samples are indices, not levels.
    const int bits = type == 3 ? 8 : depth;
    if (bits < 1 || bits > 16) return range;
    range.bits = bits;
    range.maximum = Ones(bits);
    long at = 8 + 8 + 13 + 4;
    // The cap of 64 chunks and the length limit below bound both the reads and the offset, which
    // stays under 2^31.
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char chunk[8];
        if (!file.Read(at, chunk, sizeof chunk)) break;
        const std::uint32_t length = Big32(chunk);
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || length > (1u << 24)) break;
        if (std::memcmp(chunk + 4, "sBIT", 4) == 0 && length >= 1 && length <= 4) {
            unsigned char significant[4] = {0, 0, 0, 0};
            if (!file.Read(at + 8, significant, length)) break;
            // The colour channels (gray; or red, green, blue), not alpha.
            const std::size_t colours = type == 2 || type == 6 || type == 3 ? 3 : 1;
            int most = 0;
            for (std::size_t i = 0; i < std::min<std::size_t>(colours, length); ++i)
                most = std::max<int>(most, significant[i]);
            // A 16-bit file whose sBIT says 12 gets 4095 in place of 65535; a value of 0 or above
            // the depth is ignored.
            if (most >= 1 && most <= bits) range.maximum = Ones(most);
            break;
        }
        at += 12 + static_cast<long>(length);
    }
    return range;
}

// The first directory's BitsPerSample (258) and MaxSampleValue (281).
DeclaredRange ReadTiff(File& file, bool little) {
    DeclaredRange range;
    const auto u16 = [little](const unsigned char* p) {
        return little ? files::Le16(p) : static_cast<unsigned>(p[0] << 8 | p[1]);
    };
    const auto u32 = [little](const unsigned char* p) { return little ? files::Le32(p) : Big32(p); };
    unsigned char head[8];
    if (!file.Read(0, head, sizeof head) || u16(head + 2) != 42) return range;
    const std::uint32_t ifd = u32(head + 4);
    unsigned char countBytes[2];
    if (!file.Read(static_cast<long>(ifd), countBytes, 2)) return range;
    const unsigned count = u16(countBytes);
    if (count == 0 || count > 4096) return range;
    // An entry is 12 bytes: tag (2), type (2), count (4), then the value or its offset (4).
    std::vector<unsigned char> entries(static_cast<std::size_t>(count) * 12);
    if (!file.Read(static_cast<long>(ifd) + 2, entries.data(), entries.size())) return range;
    // The largest of a SHORT tag's values (inline when they fit in four bytes).
    const auto largest = [&](const unsigned char* e) -> int {
        const unsigned type = u16(e + 2);
        const std::uint32_t n = u32(e + 4);
        // Type 3 is SHORT, type 4 LONG. Only a single LONG is taken, capped at 65535. The 0 given
        // otherwise refuses the file as a depth, and counts as absent for the maximum.
        if (type != 3 || n == 0 || n > 64)
            return type == 4 && n == 1 ? static_cast<int>(std::min<std::uint32_t>(u32(e + 8), 65535)) : 0;
        std::vector<unsigned char> values(static_cast<std::size_t>(n) * 2);
        // Two SHORTs fill the four-byte field; the 8, 8, 8 of an RGB file takes six bytes, so the
        // field holds an offset instead.
        if (n <= 2)
            std::memcpy(values.data(), e + 8, values.size());
        else if (!file.Read(static_cast<long>(u32(e + 8)), values.data(), values.size()))
            return 0;
        unsigned most = 0;
        for (std::uint32_t i = 0; i < n; ++i) most = std::max(most, u16(&values[2 * i]));
        return static_cast<int>(most);
    };
    int bits = 1, maximum = 0;  // BitsPerSample defaults to 1
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char* e = &entries[static_cast<std::size_t>(i) * 12];
        const unsigned tag = u16(e);
        if (tag == 258)
            bits = largest(e);
        else if (tag == 281)
            maximum = largest(e);
    }
    if (bits < 1 || bits > 16) return range;
    range.bits = bits;
    // With 12 bits, a maximum of 1023 is kept, while 0 or 5000 falls back to 4095.
    range.maximum = maximum >= 1 && maximum <= Ones(bits) ? maximum : Ones(bits);
    return range;
}

}  // namespace

DeclaredRange ReadDeclaredRange(const std::string& path) {
    File file(path);
    unsigned char magic[8];
    if (!file.Read(0, magic, sizeof magic)) return DeclaredRange();
    if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) return ReadPng(file);
    if (std::memcmp(magic, "II*\0", 4) == 0) return ReadTiff(file, true);
    if (std::memcmp(magic, "MM\0*", 4) == 0) return ReadTiff(file, false);
    return DeclaredRange();
}

}  // namespace velto
