// read_image and write_image: PNG, TIFF and BMP files of any kind
// VeltoBuffer::io reads, to and from numpy arrays, and gray PNG or BMP files
// written the way that library writes them.
//
// Errors take the form read_bmp and write_bmp give them: OSError for a file
// that cannot be opened or written, ValueError of the quoted file name and
// the library's reason for a file it refuses, MemoryError when memory for
// the pixels cannot be had.
#include "binding.h"

#include <veltobuffer/imageio.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace veltopy {

namespace {

stImageWindow FileWindowArgument(const py::handle& object) {
    if (object.is_none()) return stImageWindow();
    const Window window = WindowArgument(object);
    return stImageWindow(static_cast<int>(window.low), static_cast<int>(window.high));
}

// Loads any file CImageIO reads. Runs without the GIL.
std::unique_ptr<CImageBuffer> LoadImage(const std::string& path, const stImageWindow& window, FileFailure& failure) {
    std::unique_ptr<CImageBuffer> image(new (std::nothrow) CImageBuffer());
    if (!image) {
        failure.error = ENOMEM;
        return nullptr;
    }
    stImageReport report;
    if (CImageIO::Load(CString(path.c_str()), *image, window, &report) == 1) return image;
    switch (report.nError) {
        case CImageIO::errorOpen:
        case CImageIO::errorNotFile: {
            // CImageIO says why in words only, so the errno is asked for
            // again. A folder is IsADirectoryError as from read_bmp; a FIFO
            // or device keeps the library's reason.
            struct stat status;
            if (::stat(path.c_str(), &status) != 0) {
                failure.error = errno;
            } else if (S_ISDIR(status.st_mode)) {
                failure.error = EISDIR;
            } else if (report.nError == CImageIO::errorNotFile) {
                failure.reason = std::string(": ") + report.strReason.GetString();
            } else {
                // There, but not to be opened (permission) or read.
                FILE* file = std::fopen(path.c_str(), "rb");
                failure.error = file == nullptr && errno != 0 ? errno : EIO;
                if (file != nullptr) std::fclose(file);
            }
            return nullptr;
        }
        case CImageIO::errorMemory: failure.error = ENOMEM; return nullptr;
        case CImageIO::errorFormat: failure.reason = " is not a BMP, PNG or TIFF file"; return nullptr;
        default: failure.reason = std::string(": ") + report.strReason.GetString(); return nullptr;
    }
}

py::array_t<std::uint8_t> ReadImage(const py::object& pathObject, const py::object& windowObject) {
    const std::string path = PathArgument(pathObject);
    const stImageWindow window = FileWindowArgument(windowObject);
    FileFailure failure;
    std::unique_ptr<CImageBuffer> image;
    {
        py::gil_scoped_release release;
        image = LoadImage(path, window, failure);
    }
    if (!image) RaiseFileFailure(failure, path);
    return ArrayFromImage(*image);
}

// CImageIO::SaveGray's rule for a PNG name, for the BMP size check.
bool EndsWithPng(const std::string& path) {
    if (path.size() < 4) return false;
    const char* tail = path.c_str() + path.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'n' && (tail[3] | 0x20) == 'g';
}

// CImageIO reports a failed write as "cannot write: " and strerror's text.
// The errno is found again from that text, so that a missing folder is
// FileNotFoundError here as it is from write_bmp; EIO for a write that failed
// without one, ENOMEM for memory that could not be had, 0 for any other
// reason (no PNG support, an encoder error).
int WriteErrno(const std::string& reason) {
    static const std::string prefix = "cannot write: ";
    if (reason == "not enough memory") return ENOMEM;
    if (reason.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string text = reason.substr(prefix.size());
    for (int error = 1; error < 256; ++error)
        if (text == std::strerror(error)) return error;
    return EIO;
}

void WriteImage(const py::object& pathObject, const py::object& arrayObject) {
    const std::string path = PathArgument(pathObject);
    const Image image = ImageArgument(arrayObject, "array");
    if (!EndsWithPng(path)) RequireBmpSize(image.view, "array");
    int ok;
    CString reason;
    {
        py::gil_scoped_release release;
        ok = CImageIO::SaveGray(CString(path.c_str()), image.view, &reason);
    }
    if (ok == 1) return;
    FileFailure failure;
    failure.error = WriteErrno(reason.GetString());
    if (failure.error == 0) failure.reason = std::string(": ") + reason.GetString();
    RaiseFileFailure(failure, path);
}

}  // namespace

void AddImageIO(py::module_& module) {
    module.def("read_image", &ReadImage, py::arg("path"), py::arg("window") = py::none(),
               R"doc(Load a PNG, TIFF or BMP file as a (height, width) uint8 array, top row first.

The format is told by the file's first bytes. Colour becomes gray by the
BT.601 luma, Y = (299 R + 587 G + 114 B + 500) // 1000; alpha is ignored.
16-bit samples map onto 0 ... 255 through `window`, a (low, high) pair with
0 <= low < high <= 65535 (None: the full range): v <= low gives 0, v >= high
255, values between them 255 (v - low) / (high - low) rounded half up. The
window has no effect on samples of 8 bits or fewer.

Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...)
when the file cannot be opened, and ValueError naming the file, with the
reason, when it is refused (malformed, truncated, of a kind not read, too
large). The GIL is released while the file is read.)doc");
    module.def(
        "write_image", &WriteImage, py::arg("path"), py::arg("array"),
        R"doc(Write a 2-D uint8 array as an 8-bit gray PNG when `path` ends in ".png" (any case), else as an 8-bit gray BMP.

The file is written under a temporary name beside `path` and renamed into
place once complete, so a failed write leaves no partial file and an existing
file untouched. A symbolic link is followed: the file it names is replaced and
the link kept. An existing FIFO or character device is written in place, as
a shell redirection would; a folder is refused. Raises OSError naming the file
when it cannot be written, ValueError naming it when it cannot be encoded, and TypeError for an array
that is not 2-D uint8 with adjacent columns. The GIL is released while the
file is written.)doc");
}

}  // namespace veltopy
