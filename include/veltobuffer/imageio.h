// Image input and output beyond the core's 8-bit BMP: colour BMP, PNG and TIFF
// read into an owning 8-bit gray buffer, and gray or colour pictures written
// as PNG or BMP. Lives in its own shared library, VeltoBuffer::io
// (libveltobuffer_io.so), so that the core library needs no image codec; the
// core's umbrella header does not include it.
//
// Reading. The format is told by the file's first bytes, never by its name:
//   "BM"                      BMP: 8-bit (pixel bytes are gray levels, as the
//                             core's loader takes them), 24-bit (BGR) and
//                             32-bit (BGRX, uncompressed or with the standard
//                             masks); bottom-up or top-down rows
//   89 50 4E 47 0D 0A 1A 0A   PNG: every colour type and bit depth
//   "II*\0" or "MM\0*"        TIFF: gray or RGB with 1 ... 16 unsigned bits
//                             per sample, palette with 1, 2, 4 or 8, in strips
//                             or tiles, planes interleaved or separate, in any
//                             compression libtiff decodes; other 8-bit
//                             photometrics (YCbCr, CMYK, ...) through libtiff's
//                             RGBA reader. The Orientation tag is applied to
//                             the whole image (orientations 5 ... 8 swap width
//                             and height). A strip or tile that fails to decode,
//                             or that the codec reports as damaged, refuses the
//                             file.
// Colour becomes gray by the BT.601 luma, Y = 0.299 R + 0.587 G + 0.114 B,
// rounded half up: Y = (299 R + 587 G + 114 B + 500) / 1000 in integers, so
// R = G = B = v gives v exactly. Alpha and transparency are ignored (no
// compositing); PNG gamma and colour profiles are ignored. Gray samples of
// fewer than 8 bits are scaled to 0 ... 255 (1-bit 0/1 -> 0/255); so are
// colour samples of fewer than 8 bits, before the luma.
// Samples of 9 ... 16 bits (colour: their luma, same formula, on the stored
// values) become 8-bit through a window on their stored values: v <= low -> 0,
// v >= high -> 255, between them round(255 (v - low) / (high - low)), half up.
// So 12-bit samples under the full window 0 ... 65535 come out dark; the
// window 0 ... nMaxSampleValue of the report spans their declared range. The
// window has no effect on samples of 8 bits or fewer.
//
// Sizes: the caps of the core's validated BMP loader (CBmpLoader::MaxSide,
// 1,000,000 pixels on a side, and CBmpLoader::MaxPixelBytes, 2^30 bytes of
// 8-bit rows, row width x height) apply to every format. A file beyond them
// is refused with errorTooLarge before anything the size of its image is
// allocated. PNG and TIFF images are decoded into memory that grows with the
// rows that decode, so a short file claiming a large image costs what it
// holds, not what it claims. 8-bit BMP files are read by CBmpLoader itself.
//
// Writing: every write goes to a temporary file beside the target and is
// renamed over it only when every byte has been written and the file closed,
// so a failed write leaves the target as it was (absent or the old file) and
// no temporary file behind.
//
// File names are used as given (no '\' translation: unlike CFile, these
// functions take the names users type). Anything that is not a regular file
// (a folder, a FIFO, a device) is refused without blocking on it.
//
// Threads: every function may run on many threads at once on different
// files; there is no global state (codec messages are caught per call).
#ifndef VELTOBUFFER_IMAGEIO_H
#define VELTOBUFFER_IMAGEIO_H

#include <veltobuffer/imagefile.h>

#if defined(_WIN32)
#define VELTO_IO_API __declspec(dllexport)
#else
#define VELTO_IO_API __attribute__((visibility("default")))
#endif

// The 16-bit range that maps onto 0 ... 255. Valid when
// 0 <= nLow < nHigh <= 65535.
struct VELTO_IO_API stImageWindow {
    int nLow;
    int nHigh;
    stImageWindow();  // 0, 65535: the full range
    stImageWindow(int low, int high);
};

// What CImageIO::Load learnt about a file, and why it refused it.
struct VELTO_IO_API stImageReport {
    int nFormat;         // CImageIO::Format; formatUnknown before the signature is read
    int nWidth;          // as stored in the file (0 until its header was read)
    int nHeight;         // rows, always positive (a top-down BMP reports its row count)
    int nBitsPerSample;  // 1 ... 16 (8 for every BMP)
    int nChannels;       // samples per pixel as stored: 1 gray, 2 gray + alpha, 3 RGB, 4 RGB + alpha
    int bColour;         // nonzero when the luma rule was applied (colour or palette)
    int bWindowed;       // nonzero when the window was applied (samples of more than 8 bits)
    int nError;          // CImageIO::Error; errorNone after a successful load
    CString strReason;   // one line saying why (no file name in it); empty on success
    // The range the file declares for its samples, for choosing a window:
    // nSignificantBits is PNG's sBIT when present (the largest over the
    // channels read), else the bit depth; TIFF's BitsPerSample. nMaxSampleValue
    // is TIFF's MaxSampleValue when present, else 2^BitsPerSample - 1; for PNG
    // 2^sBIT - 1 when sBIT is present, else 2^depth - 1. Palette images and
    // BMP files report 8 and 255 (their levels are bytes). 0 until the header
    // was read.
    int nSignificantBits;
    int nMaxSampleValue;
    stImageReport();
};

class VELTO_IO_API CImageIO {
public:
    enum Format { formatUnknown = 0, formatBmp = 1, formatPng = 2, formatTiff = 3 };
    enum Error {
        errorNone = 0,
        errorOpen,         // the file cannot be opened or read (missing, no permission)
        errorNotFile,      // a folder, FIFO or device, not a regular file
        errorFormat,       // not a BMP, PNG or TIFF file
        errorNotBuilt,     // a PNG or TIFF file, but this library was built without that codec
        errorUnsupported,  // a valid file of a kind not read here (compressed BMP, float TIFF, ...)
        errorTooLarge,     // beyond the size limits above
        errorMalformed,    // the file contradicts itself or its format
        errorTruncated,    // the file ends before its pixels do
        errorMemory,       // memory for the image could not be had
        errorArgument,     // a bad window or image given by the caller
        errorWrite         // an output could not be written completely
    };

    // Loads the named file into `image` as 8-bit gray, row 0 at the top,
    // row width by the library's rule. Returns 1 on success. Returns 0 on any
    // refusal, with `image` left empty (as after ReleaseImage) and, when
    // `report` is given, nError and strReason saying why. The window applies
    // to samples of more than 8 bits only; a bad window is errorArgument.
    static int Load(const CString& fileName, CImageBuffer& image, const stImageWindow& window = stImageWindow(),
                    stImageReport* report = nullptr);

    // Writes the view (row 0 at the top) as an 8-bit gray PNG, or as an 8-bit
    // BMP with the gray palette (the core's header, bottom row first). 1 on
    // success; 0 when the file cannot be written (or the view has no memory
    // or an empty size, or PNG support is not built), with `reason` set.
    static int SaveGrayPng(const CString& fileName, const CVeltoBuffer& image, CString* reason = nullptr);
    static int SaveGrayBmp(const CString& fileName, const CVeltoBuffer& image, CString* reason = nullptr);
    // SaveGrayPng when the name ends in ".png" (any case), else SaveGrayBmp.
    static int SaveGray(const CString& fileName, const CVeltoBuffer& image, CString* reason = nullptr);

    // Writes an 8-bit RGB PNG: `width` x `height` pixels of three bytes (red,
    // green, blue), rows `rowBytes` apart (rowBytes >= 3 x width), row 0 at
    // the top. 1 on success, 0 as SaveGrayPng.
    static int SaveRgbPng(const CString& fileName, const unsigned char* rgb, int width, int height, int rowBytes,
                          CString* reason = nullptr);

    // 1 when this library was built with the codec for `format` (BMP always).
    static int HasFormat(int format);
    // "BMP", "PNG", "TIFF" or "unknown".
    static const char* FormatName(int format);
};

#endif  // VELTOBUFFER_IMAGEIO_H
