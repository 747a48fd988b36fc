// The shared body of the image-input fuzz targets: the input stored as a
// file, loaded through CImageIO::Load with the full and a narrow window, and
// every promise of the result checked: on success an image inside the limits
// whose every pixel is read; on refusal an empty buffer and a one-line reason.
#ifndef VELTO_FUZZ_IMAGEIO_FUZZ_H
#define VELTO_FUZZ_IMAGEIO_FUZZ_H

#include <veltobuffer/imageio.h>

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

// Images above this many pixels are skipped by the harnesses (never by the
// library) so that each run stays fast.
constexpr long long kLargestImage = 1LL << 22;

inline std::string& Folder()
{
    static std::string folder;
    return folder;
}

inline void RemoveFolder()
{
    std::error_code ignored;
    if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
}

inline const std::string& InputFile(const char* name)
{
    static const std::string path = [name] {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-io-fuzz-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
        Folder() = pattern;
        std::atexit(RemoveFolder);
        return pattern + "/" + name;
    }();
    return path;
}

inline void Store(const std::string& path, const std::uint8_t* data, std::size_t size)
{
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

inline volatile unsigned g_Sink;

inline void LoadAndCheck(const std::string& path, const stImageWindow& window)
{
    CImageBuffer image;
    stImageReport report;
    const int ok = CImageIO::Load(CString(path), image, window, &report);
    if (ok == 1) {
        if (report.nError != CImageIO::errorNone || report.strReason.GetLength() != 0) std::abort();
        const long long width = image.GetWidth();
        const long long height = image.GetHeight();
        if (width < 1 || height < 1 || width > 1000000 || height > 1000000) std::abort();
        if (image.GetDataWidth() != (width + 3) / 4 * 4 || image.GetDataWidth() * height > (1LL << 30)) std::abort();
        if (width != report.nWidth || height != report.nHeight) std::abort();
        unsigned sum = 0;
        for (int y = 0; y < image.GetHeight(); ++y) {
            const unsigned char* row = image.GetDataAddress(0, y);
            for (int x = 0; x < image.GetDataWidth(); ++x) sum += row[x];
        }
        g_Sink = sum;
    } else {
        if (ok != 0 || image.IsValidBuffer() || report.nError == CImageIO::errorNone) std::abort();
        const char* reason = report.strReason.GetString();
        if (report.strReason.GetLength() == 0 || std::strchr(reason, '\n') != nullptr) std::abort();
    }
}

// Stores the input as `name` and loads it twice; `small` says whether the
// harness's own look at the header found the image small enough to decode.
inline int Run(const char* name, const std::uint8_t* data, std::size_t size, bool (*small)(const std::string&,
                                                                                          const std::uint8_t*,
                                                                                          std::size_t))
{
    // An exact-size copy, so that any read past the input is caught.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(input.get(), data, size);
    const std::string& path = InputFile(name);
    Store(path, input.get(), size);
    if (!small(path, input.get(), size)) return 0;
    LoadAndCheck(path, stImageWindow());
    // A narrow window chosen by the input's last bytes.
    const int low = size >= 2 ? input[size - 1] * 200 : 0;
    const int high = low + 1 + (size >= 2 ? input[size - 2] * 50 : 1000);
    LoadAndCheck(path, stImageWindow(low, high));
    return 0;
}

}  // namespace velto_fuzz

#endif  // VELTO_FUZZ_IMAGEIO_FUZZ_H
