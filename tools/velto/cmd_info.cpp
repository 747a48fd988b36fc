// velto info: what a file's header says. An 8-bit BMP file is described in
// full (its header fields against its size); every other input (colour BMP,
// PNG, TIFF) by what the image reader learns loading it.
#include "batch.h"
#include "bmpfile.h"
#include "cli.h"
#include "commands.h"
#include "json.h"

#include <veltobuffer/imageio.h>

#include <cstdio>

namespace velto {

namespace {

// The larger size is the first operand of both subtractions, so the unsigned differences cannot
// wrap below zero. With 1000 bytes on disk and 1078 expected this gives "truncated: 78 bytes
// missing"; with 1080 on disk it gives "complete, 2 bytes after the pixel rows".
std::string SizeVerdict(const BmpInfo& info) {
    if (info.fileSize == info.expectedSize) return "complete";
    if (info.fileSize < info.expectedSize)
        return Printf("truncated: %llu bytes missing", info.expectedSize - info.fileSize);
    return Printf("complete, %llu bytes after the pixel rows", info.fileSize - info.expectedSize);
}

// A truncated file still returns kExitOk, because describing it succeeded; a script has to read
// the "complete" field or the verdict text to learn that rows are missing. Surplus bytes after the
// rows count as complete.
int ReportBmp(const BmpInfo& info, bool asJson) {
    const bool complete = info.fileSize >= info.expectedSize;
    if (asJson) {
        Json json;
        // The unsigned header values are widened to long long so that one above INT_MAX stays
        // positive in the JSON.
        json.BeginObject()
            .Field("file", info.path)
            .Field("format", "BMP")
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
    out += Printf("file         %s\n", TextName(info.path).c_str());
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
    // The verdict compares the real size with what the rows need. The size stored in the header is
    // printed beside them for comparison and has no part in the verdict.
    out += Printf("file size    %llu bytes; header says %u, rows need %llu: %s\n", info.fileSize, info.storedFileSize,
                  info.expectedSize, SizeVerdict(info).c_str());
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

// Returns string literals, so the caller can hand the result straight to a %s. A count outside 1
// to 4 gives "?" rather than a null pointer.
const char* ChannelsText(int channels) {
    switch (channels) {
        case 1: return "gray";
        case 2: return "gray + alpha";
        case 3: return "RGB";
        case 4: return "RGB + alpha";
    }
    return "?";
}

// Any other file the readers take, described by what loading it learnt.
int ReportImage(const std::string& shown, const CImageBuffer& image, const stImageReport& report, bool asJson) {
    const char* format = CImageIO::FormatName(report.nFormat);
    if (asJson) {
        Json json;
        // "complete" is a constant here because RunInfo calls this function after Load has
        // returned 1; a file that failed to load ends in an error message instead.
        json.BeginObject()
            .Field("file", shown)
            .Field("format", format)
            .Field("width", report.nWidth)
            .Field("height", report.nHeight)
            .Field("bits_per_sample", report.nBitsPerSample)
            .Field("channels", report.nChannels)
            .Field("colour", report.bColour != 0)
            .Field("complete", true)
            .EndObject();
        std::fputs(json.Text().c_str(), stdout);
        return kExitOk;
    }
    std::string out;
    out += Printf("file         %s\n", TextName(shown).c_str());
    out += Printf("format       %s\n", format);
    out += Printf("width        %d\n", report.nWidth);
    out += Printf("height       %d\n", report.nHeight);
    out += Printf("samples      %d bits, %s (%d per pixel)\n", report.nBitsPerSample, ChannelsText(report.nChannels),
                  report.nChannels);
    // The size on this line comes from the decoded buffer, while width and height above come from
    // the load report. Colour is tested before depth, so a 16-bit RGB file mentions the luma alone
    // and a 16-bit gray file mentions the window; 8-bit gray adds nothing.
    out += Printf("read as      %d x %d 8-bit gray%s\n", image.GetWidth(), image.GetHeight(),
                  report.bColour              ? " by the BT.601 luma"
                  : report.nBitsPerSample > 8 ? ", through the 16-bit window"
                                              : "");
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

// Looks at the two signature bytes without judging the rest of the header. RunInfo uses it to
// choose between two error messages, so a file that cannot be opened simply counts as not a BMP.
bool StartsLikeBmp(const std::string& path) {
    unsigned char head[2] = {0, 0};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    // A file of fewer than two bytes makes fread return less than 2, which ends the test before
    // the bytes are compared.
    const bool bmp = std::fread(head, 1, 2, file) == 2 && head[0] == 'B' && head[1] == 'M';
    std::fclose(file);
    return bmp;
}

}  // namespace

// Tries the BMP header first and falls back to the general image reader when that throws
// UsageError. The first error is kept, since it may turn out to be the better explanation once the
// second reader has failed too.
int RunInfo(int argc, char** argv) {
    const Args args(argc, argv, 2, {{"json", false}});
    args.ExpectPositional(1, "FILE");
    const std::string& given = args.Positional()[0];
    // The name as typed and the name to open are kept apart: path goes to the readers, given goes
    // into reports and messages.
    const std::string path = InputFileName(given);
    const bool asJson = args.Has("json");
    // An 8-bit BMP (the core's own format) in full, a short one included;
    // anything else the readers take through them. A file that is neither
    // keeps the BMP loader's words when it starts as a BMP.
    try {
        BmpInfo info = ReadBmpInfo(path);
        // Puts the typed name back, so the report shows what the user wrote rather than the path
        // that was opened.
        info.path = given;
        return ReportBmp(info, asJson);
    } catch (const UsageError& bmpError) {
        CImageBuffer image;
        stImageReport report;
        // A default window is passed because info has no window option; the report structure is
        // filled for the description on success and for the error choice below on failure.
        if (CImageIO::Load(CString(path), image, stImageWindow(), &report) == 1)
            return ReportImage(given, image, report, asJson);
        // Missing, unreadable, not a regular file, or a BMP of a kind no
        // reader takes: the BMP loader's words say it best.
        if (report.nError == CImageIO::errorOpen || report.nError == CImageIO::errorNotFile ||
            (given != "-" && StartsLikeBmp(path)))
            throw bmpError;
        // Standard input is excluded from the signature test above, as it would have to be opened
        // and read again, so it gets its own wording here.
        const std::string shown = given == "-" ? std::string("standard input") : Quote(given);
        if (report.nError == CImageIO::errorFormat) Fail(shown + " is not a BMP, PNG or TIFF file");
        Fail(shown + ": " + report.strReason.GetString());
    }
}

}  // namespace velto
