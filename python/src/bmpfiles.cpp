// read_bmp and write_bmp: whole 8-bit BMP files to and from numpy arrays.
//
// Files are read through CBmpLoader, the library's checked loader: a file is
// refused before any pixel memory is sized from its header, and unless every
// pixel row it promises is present.
#include "binding.h"
#include "fileaccess.h"

#include <veltobuffer/imagefile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace veltopy {

namespace {

// Loads the file through the library's checked loader, the top row first
// whichever way the file stores its rows. Null on failure, with `failure`
// saying why: an errno for a file that cannot be opened or read, else the
// loader's own reason. Runs without the GIL.
std::unique_ptr<CImageBuffer> LoadBmp(const std::string& path, FileFailure& failure) {
    std::unique_ptr<CImageBuffer> image(new (std::nothrow) CImageBuffer());
    if (!image) {
        failure.error = ENOMEM;
        return nullptr;
    }
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::Load(path.c_str(), *image, &info);
    switch (status) {
        case CBmpLoader::statusOk: return image;
        case CBmpLoader::statusCannotOpen:
        case CBmpLoader::statusReadError:
            failure.error = info.m_SystemError != 0 ? info.m_SystemError : EIO;
            return nullptr;
        case CBmpLoader::statusFolder: failure.error = EISDIR; return nullptr;
        case CBmpLoader::statusNoMemory: failure.error = ENOMEM; return nullptr;
        default: failure.reason = std::string(" ") + CBmpLoader::Describe(status, &info).GetString(); return nullptr;
    }
}

}  // namespace

void RaiseFileFailure(const FileFailure& failure, const std::string& path) {
    if (failure.error != 0) {
        if (failure.error == ENOMEM) throw std::bad_alloc();
        RaiseOSError(failure.error, path);
    }
    const std::string shown = py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(path)));
    throw py::value_error(shown + failure.reason);
}

py::array_t<std::uint8_t> ArrayFromImage(const CVeltoBuffer& image) {
    const int width = image.GetWidth();
    const int height = image.GetHeight();
    py::array_t<std::uint8_t> array({height, width});
    unsigned char* out = array.mutable_data();
    {
        py::gil_scoped_release release;
        for (int y = 0; y < height; ++y)
            std::memcpy(out + static_cast<size_t>(y) * width, image.GetDataAddress(0, y), static_cast<size_t>(width));
    }
    return array;
}

void RequireBmpSize(const CVeltoBuffer& image, const char* name) {
    const unsigned long long rowWidth = static_cast<unsigned long long>(velto::files::RowWidth(image.GetWidth()));
    if (1078 + rowWidth * image.GetHeight() > 0xffffffffull)
        throw py::value_error(std::string(name) + " is too large for a BMP file, whose sizes are 32-bit");
}

namespace {

py::array_t<std::uint8_t> ReadBmp(const py::object& pathObject) {
    const std::string path = PathArgument(pathObject);
    FileFailure failure;
    std::unique_ptr<CImageBuffer> image;
    {
        py::gil_scoped_release release;
        image = LoadBmp(path, failure);
    }
    if (!image) RaiseFileFailure(failure, path);
    return ArrayFromImage(*image);
}

// Writes the whole file under a temporary name beside `path`, then renames it
// over `path`: a failed write leaves no partial file and an existing file as
// it was. A link's file is replaced, the link kept; a FIFO or device is
// written in place. Returns 0 or the errno of the failure. Runs without the GIL.
int Save(const std::string& path, const CVeltoBuffer& image) {
    try {
        velto::files::OutputFile file;
        int error = file.Open(path);
        if (error == 0)
            error = velto::files::WriteGrayBmp(file, image.GetDataAddress(), image.GetWidth(), image.GetHeight(),
                                               image.GetDataWidth());
        if (error == 0) error = file.Commit();
        return error;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

void WriteBmp(const py::object& pathObject, const py::object& arrayObject) {
    const std::string path = PathArgument(pathObject);
    const Image image = ImageArgument(arrayObject, "array");
    RequireBmpSize(image.view, "array");
    int error;
    {
        py::gil_scoped_release release;
        error = Save(path, image.view);
    }
    if (error == ENOMEM) throw std::bad_alloc();
    if (error != 0) RaiseOSError(error, path);
}

}  // namespace

void AddImageFiles(py::module_& module) {
    module.def("read_bmp", &ReadBmp, py::arg("path"),
               R"doc(Load a whole 8-bit BMP file as a (height, width) uint8 array, top row first.

Raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...)
when the file cannot be opened, and ValueError naming the file when it is not
an uncompressed 8-bit BMP or holds fewer pixel rows than its header promises.
The GIL is released while the file is read.)doc");
    module.def("write_bmp", &WriteBmp, py::arg("path"), py::arg("array"),
               R"doc(Write a 2-D uint8 array as an 8-bit gray BMP file (bottom-up rows, gray palette).

The file is written under a temporary name beside `path` and renamed into
place once complete, so a failed write leaves no partial file and an existing
file untouched. A symbolic link is followed: the file it names is replaced and
the link kept. An existing FIFO or character device is written in place, as
a shell redirection would; a folder is refused. Raises OSError naming the file when it cannot be written and
TypeError for an array that is not 2-D uint8 with adjacent columns.)doc");
}

}  // namespace veltopy
