// What every fuzz target does before it calls a reader: copy the input into
// an exact-size buffer, so that any read past its end is caught, and store it
// as a file in a private folder that is removed when the program exits.
#ifndef VELTO_FUZZ_FUZZ_SUPPORT_H
#define VELTO_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace velto_fuzz {

inline std::string& Folder() {
    static std::string folder;
    return folder;
}

inline void RemoveFolder() {
    std::error_code ignored;
    if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
}

// The path of the input file: `name` inside a folder made on the first call
// under the temporary directory as `prefix` followed by six random characters.
// Later calls return the same path whatever they pass.
inline const std::string& InputFile(const char* prefix, const char* name) {
    static const std::string path = [prefix, name] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
        Folder() = pattern;
        std::atexit(RemoveFolder);
        return pattern + "/" + name;
    }();
    return path;
}

// Writes size bytes to path, replacing what was there; aborts if it cannot.
inline void Store(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0) std::abort();
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}

// An exact-size copy of the input (one byte for an empty input, so that the
// pointer is never null).
inline std::unique_ptr<std::uint8_t[]> ExactCopy(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(input.get(), data, size);
    return input;
}

// Where the targets put a sum of the bytes they read, so that the reads are
// not optimised away.
inline volatile unsigned g_Sink;

}  // namespace velto_fuzz

#endif  // VELTO_FUZZ_FUZZ_SUPPORT_H
