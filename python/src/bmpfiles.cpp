// read_bmp and write_bmp: whole 8-bit BMP files to and from numpy arrays.
//
// Files are read through CBmpLoader, the library's checked loader: a file is
// refused before any pixel memory is sized from its header, and unless every
// pixel row it promises is present.
#include "binding.h"

#include <veltobuffer/imagefile.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace veltopy {

namespace {

// Loads the file through the library's checked loader, the top row first
// whichever way the file stores its rows. Null on failure, with `failure`
// saying why: an errno for a file that cannot be opened or read, else the
// loader's own reason. Runs without the GIL.
std::unique_ptr<CImageBuffer> LoadBmp(const std::string& path, FileFailure& failure)
{
    std::unique_ptr<CImageBuffer> image(new (std::nothrow) CImageBuffer());
    if (!image) {
        failure.error = ENOMEM;
        return nullptr;
    }
    stBmpInfo info;
    const CBmpLoader::Status status = CBmpLoader::Load(path.c_str(), *image, &info);
    switch (status) {
        case CBmpLoader::statusOk:
            return image;
        case CBmpLoader::statusCannotOpen:
        case CBmpLoader::statusReadError:
            failure.error = info.m_SystemError != 0 ? info.m_SystemError : EIO;
            return nullptr;
        case CBmpLoader::statusFolder:
            failure.error = EISDIR;
            return nullptr;
        case CBmpLoader::statusNoMemory:
            failure.error = ENOMEM;
            return nullptr;
        default:
            failure.reason = std::string(" ") + CBmpLoader::Describe(status, &info).GetString();
            return nullptr;
    }
}

}  // namespace

void RaiseFileFailure(const FileFailure& failure, const std::string& path)
{
    if (failure.error != 0) {
        if (failure.error == ENOMEM) throw std::bad_alloc();
        RaiseOSError(failure.error, path);
    }
    const std::string shown = py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(path)));
    throw py::value_error(shown + failure.reason);
}

py::array_t<std::uint8_t> ArrayFromImage(const CVeltoBuffer& image)
{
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

void RequireBmpSize(const CVeltoBuffer& image, const char* name)
{
    const unsigned long long rowWidth = (static_cast<unsigned long long>(image.GetWidth()) + 3) / 4 * 4;
    if (1078 + rowWidth * image.GetHeight() > 0xffffffffull)
        throw py::value_error(std::string(name) + " is too large for a BMP file, whose sizes are 32-bit");
}

namespace {

py::array_t<std::uint8_t> ReadBmp(const py::object& pathObject)
{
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

std::string TemporaryNameBeside(const std::string& path)
{
    static std::atomic<int> counter{0};
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + ".tmp-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(counter++);
}

// Writes the whole file under a temporary name beside `path`, then renames it
// over `path`: a failed write leaves no partial file and an existing file as
// it was. Returns 0 or the errno of the failure. Runs without the GIL.
int Save(const std::string& path, const CVeltoBuffer& image)
{
    const int width = image.GetWidth();
    const int height = image.GetHeight();
    const size_t rowWidth = (static_cast<size_t>(width) + 3) / 4 * 4;
    stImageFileHeader header;
    header.ChangeSize(width, height);

    const std::string temporary = TemporaryNameBeside(path);
    CFile file;
    if (!file.Open(temporary.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary))
        return errno != 0 ? errno : EIO;
    int error = 0;
    file.Write(&header, sizeof header);
    // Bottom row first, as a positive height says; rows gathered in blocks of
    // about 1 MiB so that large images take few writes.
    const size_t rowsPerBlock = rowWidth >= (1u << 20) ? 1 : (1u << 20) / rowWidth;
    std::vector<unsigned char> block;
    for (int y = height - 1; y >= 0 && !file.WriteFailed();) {
        const size_t rows = std::min(rowsPerBlock, static_cast<size_t>(y) + 1);
        block.assign(rows * rowWidth, 0);
        for (size_t r = 0; r < rows; ++r, --y)
            std::memcpy(block.data() + r * rowWidth, image.GetDataAddress(0, y), static_cast<size_t>(width));
        errno = 0;
        file.Write(block.data(), static_cast<unsigned>(block.size()));
    }
    if (file.WriteFailed()) error = errno != 0 ? errno : EIO;
    file.Close();
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) std::remove(temporary.c_str());
    return error;
}

void WriteBmp(const py::object& pathObject, const py::object& arrayObject)
{
    const std::string path = PathArgument(pathObject);
    const Image image = ImageArgument(arrayObject, "array");
    RequireBmpSize(image.view, "array");
    int error;
    {
        py::gil_scoped_release release;
        error = Save(path, image.view);
    }
    if (error != 0) RaiseOSError(error, path);
}

}  // namespace

void AddImageFiles(py::module_& module)
{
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
file untouched. Raises OSError naming the file when it cannot be written and
TypeError for an array that is not 2-D uint8 with adjacent columns.)doc");
}

}  // namespace veltopy
