// BMP input for velto: header inspection and loading through the library's
// validated loader, CBmpLoader; and the folders that outputs go into.
#ifndef VELTO_TOOL_BMPFILE_H
#define VELTO_TOOL_BMPFILE_H

#include <veltobuffer/imagefile.h>
#include <veltobuffer/inspectionbuffer.h>

#include <memory>
#include <string>
#include <vector>

namespace velto {

// What the first 1078 bytes of a file say, and how the file's size compares.
struct BmpInfo {
    std::string path;
    unsigned long long fileSize = 0;
    int width = 0;
    int height = 0;    // as stored; negative for top-down rows
    int rowWidth = 0;  // bytes per stored row: width rounded up to 4
    int bitCount = 0;
    unsigned compression = 0;
    unsigned dataOffset = 0;
    unsigned storedFileSize = 0;          // bfSize as stored
    unsigned storedImageSize = 0;         // biSizeImage as stored
    int paletteEntries = 256;             // biClrUsed, 0 counting as 256
    bool grayPalette = false;             // entry i is (i, i, i) for every entry
    unsigned long long expectedSize = 0;  // data offset + rowWidth * |height|
    bool TopDown() const { return height < 0; }
    int Rows() const { return height < 0 ? -height : height; }
};

// Reads and checks the header of an 8-bit BMP file through the library's
// CBmpLoader, the path used as it stands. UsageError for a file that is
// missing or unreadable, not a regular file (folder, FIFO, device), not a BMP,
// not 8 bits per pixel, compressed, with a zero or too large size, or with
// its palette or pixel data in the wrong place. A file shorter than its header
// promises is accepted here (info reports it); LoadGray refuses it.
BmpInfo ReadBmpInfo(const std::string& path);

// Loads an 8-bit BMP file the right way up (row 0 is the top row), bottom-up
// or top-down, through CBmpLoader. UsageError as ReadBmpInfo, and for a file
// whose pixel rows are not all present.
std::unique_ptr<CImageBuffer> LoadGray(const std::string& path, BmpInfo* info = nullptr);

// Creates the folder and its missing parents. UsageError when a part of the
// path is a file or cannot be created.
void MakeFolders(const std::string& path);
// The same, adding to `made` each folder it made, outermost first.
void MakeFolders(const std::string& path, std::vector<std::string>& made);

}  // namespace velto

#endif  // VELTO_TOOL_BMPFILE_H
