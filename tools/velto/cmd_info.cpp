// velto info: the header of an 8-bit BMP file.
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "json.h"

#include <cstdio>

namespace velto {

namespace {

std::string SizeVerdict(const BmpInfo& info)
{
    if (info.fileSize == info.expectedSize) return "complete";
    if (info.fileSize < info.expectedSize)
        return Printf("truncated: %llu bytes missing", info.expectedSize - info.fileSize);
    return Printf("complete, %llu bytes after the pixel rows", info.fileSize - info.expectedSize);
}

}  // namespace

int RunInfo(int argc, char** argv)
{
    const Args args(argc, argv, 2, {{"json", false}});
    args.ExpectPositional(1, "FILE.bmp");
    const BmpInfo info = ReadBmpInfo(args.Positional()[0]);
    const bool complete = info.fileSize >= info.expectedSize;

    if (args.Has("json")) {
        Json json;
        json.BeginObject()
            .Field("file", info.path)
            .Field("width", info.width)
            .Field("height", info.Rows())
            .Field("row_width", info.rowWidth)
            .Field("bit_count", info.bitCount)
            .Field("data_offset", static_cast<long long>(info.dataOffset))
            .Field("orientation", info.TopDown() ? "top-down" : "bottom-up")
            .Field("gray_palette", info.grayPalette)
            .Field("palette_entries", info.paletteEntries)
            .Field("file_size", info.fileSize)
            .Field("header_file_size", static_cast<long long>(info.storedFileSize))
            .Field("header_image_size", static_cast<long long>(info.storedImageSize))
            .Field("expected_file_size", info.expectedSize)
            .Field("complete", complete)
            .EndObject();
        std::fputs(json.Text().c_str(), stdout);
        return kExitOk;
    }

    std::string out;
    out += Printf("file         %s\n", info.path.c_str());
    out += Printf("width        %d\n", info.width);
    out += Printf("height       %d\n", info.Rows());
    out += Printf("row width    %d bytes\n", info.rowWidth);
    out += Printf("bit count    %d\n", info.bitCount);
    out += Printf("data offset  %u\n", info.dataOffset);
    out += Printf("orientation  %s\n", info.TopDown() ? "top-down (first stored row is the top row)"
                                                      : "bottom-up (first stored row is the bottom row)");
    out += Printf("palette      %s, %d entries\n",
                  info.grayPalette ? "gray ramp" : "not a gray ramp (pixel values are used as they are)",
                  info.paletteEntries);
    out += Printf("file size    %llu bytes; header says %u, rows need %llu: %s\n", info.fileSize,
                  info.storedFileSize, info.expectedSize, SizeVerdict(info).c_str());
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

}  // namespace velto
