// VeltoBuffer::io: colour BMP, PNG and TIFF input, the luma and window rules,
// the size limits, refusals of malformed files, and atomic PNG/BMP output.
#include <veltobuffer/imageio.h>

#include "bmp_reference.h"
#include "imageio_detail.h"
#include "output_targets.h"
#include "test_support.h"

#include <gtest/gtest.h>

#if VELTO_IO_HAVE_PNG
#include <spng.h>
#endif
#if VELTO_IO_HAVE_TIFF
#include <tiffio.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The largest single request made through operator new while g_trackLargest
// is set: the image buffers and the readers' row stores are allocated there.
namespace {
// Set to true around one Load call in the test of huge claimed sizes and back to false right
// after, so that requests by gtest, by the file builders and by the other tests leave g_largest
// alone. Both globals are atomic because operator new also runs on the loader threads of the
// thread test.
std::atomic<bool> g_trackLargest{false};
std::atomic<std::size_t> g_largest{0};

// Shared by the throwing and the nothrow forms of operator new below. It reports failure by
// returning null, so each caller decides whether to throw. Memory that a C library takes straight
// from malloc does not pass through here and is not counted.
void* TrackedAllocate(std::size_t size) noexcept {
    if (g_trackLargest.load()) {
        std::size_t seen = g_largest.load();
        // A failed exchange puts the current maximum into `seen`, so the loop ends either when
        // this size is stored or when another thread has stored one at least as large. With size
        // 500 and seen 300, a rival store of 800 makes the exchange fail, `seen` becomes 800 and
        // the loop stops without lowering the maximum.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which operator new would turn into bad_alloc. A request for zero
    // bytes must succeed with a pointer that is not null, so it asks for one byte.
    return std::malloc(size != 0 ? size : 1);
}
// Out of line, so that no caller sees malloc and free paired across operators.
[[gnu::noinline]] void TrackedRelease(void* p) noexcept { std::free(p); }
}  // namespace

// Replaces the global operator for the whole test program, the library under test included, which
// is how the buffers allocated inside Load are seen. Memory handed out here comes from malloc, so
// the delete forms below must all end in free.
void* operator new(std::size_t size) {
    void* p = TrackedAllocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Forwards to the scalar form, so an array request is counted once and fails with the same
// exception.
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms hand a null from malloc back to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TrackedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TrackedAllocate(size); }
void operator delete(void* p) noexcept { TrackedRelease(p); }
void operator delete[](void* p) noexcept { TrackedRelease(p); }
// The size argument is ignored because free finds the block from the pointer alone. The sized
// forms must be replaced together with the plain ones, or memory from malloc could reach another
// deallocator.
void operator delete(void* p, std::size_t) noexcept { TrackedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { TrackedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { TrackedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { TrackedRelease(p); }

namespace {

using velto_test::ReadAll;
using velto_test::TempFolder;
using velto_test::WriteAll;
namespace detail = velto::io_detail;

// ---------------------------------------------------------------- file builders

void Put16(std::vector<unsigned char>& b, std::size_t at, unsigned v) {
    // Stores the low byte first, as BMP and the "II" kind of TIFF want. The caller must make sure
    // that at + 1 lies inside the vector, since operator[] does not check.
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    // Little-endian as well: 46341 is 0xB505 and becomes 05 B5 00 00. The four bytes from `at`
    // must already exist; the vector is never grown here.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

struct Rgb {
    // Wider than a byte so that the members go to detail::Luma unchanged, which also takes 16-bit
    // samples.
    unsigned r, g, b;
};

// A BMP of 8, 24 or 32 bits per pixel; `pixel(x, y)` gives the colour of
// image pixel (x, y), row 0 at the top (an 8-bit file stores r). Bottom-up
// unless topDown. `bitfields`: 32-bit with the standard masks after the header.
std::vector<unsigned char> MakeBmp(int width, int height, int bits, const std::function<Rgb(int, int)>& pixel,
                                   bool topDown = false, bool bitfields = false) {
    velto_test::BmpFields fields;
    fields.width = width;
    // In a BMP a negative height says that the first stored row is the top one. PixelArea gets the
    // same topDown flag, and the two must agree, or the header would describe the rows in the
    // wrong order and the image would read upside down.
    fields.height = topDown ? -height : height;
    fields.bitCount = static_cast<std::uint16_t>(bits);
    // 3 is the BMP compression code for explicit channel masks, 0 the code for plain uncompressed
    // pixels.
    fields.compression = bitfields ? 3 : 0;
    // An 8-bit pixel is an index into a palette, so the file needs entries for all 256 values. The
    // 24-bit and 32-bit layouts hold colours directly and go without one.
    fields.paletteEntries = bits == 8 ? 256 : 0;
    // The masks read a pixel as a little-endian 32-bit number: blue in byte 0, green in byte 1,
    // red in byte 2. That is the order in which the callback below writes the bytes, so the files
    // with and without masks hold the same pixels.
    if (bitfields) fields.masks = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    return velto_test::BuildBmp(
        fields, velto_test::PixelArea(width, height, bits / 8, topDown, [&](int x, int y, unsigned char* p) {
            const Rgb c = pixel(x, y);
            // An 8-bit pixel has one byte of room, so the callback has to return before the writes
            // to p[1] and p[2], which would run into the next pixel.
            if (bits == 8) {
                p[0] = static_cast<unsigned char>(c.r);
                return;
            }
            // BMP stores blue first. A reader that took the bytes as red, green, blue would swap
            // the weights of red and blue, which the colour tests notice because their channels
            // differ.
            p[0] = static_cast<unsigned char>(c.b);
            p[1] = static_cast<unsigned char>(c.g);
            p[2] = static_cast<unsigned char>(c.r);
            if (bits == 32) p[3] = 0xA5;  // spare byte, never read
        }));
}

// Copies the image into plain nested vectors, which gtest can compare and print. It goes up to
// GetWidth and not GetDataWidth, so the padding at the end of a row never takes part in a
// comparison.
std::vector<std::vector<int>> Pixels(const CVeltoBuffer& image) {
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < image.GetHeight(); ++y) {
        std::vector<int> row;
        for (int x = 0; x < image.GetWidth(); ++x) row.push_back(*image.GetDataAddress(x, y));
        rows.push_back(row);
    }
    return rows;
}

// Builds the counterpart of Pixels from a formula, with row 0 at the top, so the two results
// compare directly.
std::vector<std::vector<int>> Expected(int width, int height, const std::function<int(int, int)>& value) {
    std::vector<std::vector<int>> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) rows[static_cast<std::size_t>(y)].push_back(value(x, y));
    return rows;
}

// The check in here is an EXPECT, which records the failure together with the loader's reason but
// does not stop the test. Callers wrap the result in ASSERT_EQ, so that they do not go on to
// compare an image that never loaded.
int LoadOrFail(const std::string& name, CImageBuffer& image, const stImageWindow& window = stImageWindow()) {
    stImageReport report;
    const int ok = CImageIO::Load(CString(name), image, window, &report);
    EXPECT_EQ(ok, 1) << name << ": " << report.strReason.GetString();
    return ok;
}

// ---------------------------------------------------------------- conversion rules

TEST(ImageIoRules, LumaIsBt601RoundedHalfUp) {
    // The equal-channel cases check that the weights add up to one: 77, 77, 77 must give 77. The
    // rest are 0.299 r + 0.587 g + 0.114 b worked by hand: 100, 150, 200 is 29.9 + 88.05 + 22.8 =
    // 140.75, which rounds to 141. The last case applies the same weights to a 16-bit sample, with
    // the result still on the 16-bit scale.
    struct Case {
        unsigned r, g, b, y;
    } cases[] = {
        {0, 0, 0, 0},         {255, 255, 255, 255}, {77, 77, 77, 77}, {255, 0, 0, 76},  // 76.245
        {0, 255, 0, 150},                                                               // 149.685
        {0, 0, 255, 29},                                                                // 29.07
        {10, 20, 30, 18},                                                               // 18.15
        {100, 150, 200, 141},                                                           // 140.75
        {1, 0, 1, 0},                                                                   // 0.413
        {0, 1, 4, 1},                                                                   // 1.043
        {65535, 0, 0, 19595},                                                           // 16-bit: 19594.965
    };
    for (const Case& c : cases) EXPECT_EQ(detail::Luma(c.r, c.g, c.b), c.y) << c.r << "," << c.g << "," << c.b;
}

TEST(ImageIoRules, WindowMapsLowHighOntoFullRangeRoundedAndClamped) {
    // The rule is (v - low) * 255 / (high - low), rounded half up, with values outside the window
    // held at 0 or 255. For 1500 in 1000 ... 3000 that is 500 * 255 / 2000 = 63.75, so 64. In the
    // full window one output level spans 257 input values, which puts 32896 = 128 * 257 exactly on
    // 128. The last two cases use the narrowest window, one step wide, at both ends of the range.
    struct Case {
        unsigned low, high, v, out;
    } cases[] = {
        {0, 65535, 0, 0},        {0, 65535, 65535, 255},   {0, 65535, 257, 1},     {0, 65535, 32896, 128},
        {0, 65535, 128, 0},                                                         // 0.498
        {0, 65535, 129, 1},                                                         // 0.502
        {1000, 3000, 0, 0},      {1000, 3000, 1000, 0},    {1000, 3000, 1500, 64},  // 63.75
        {1000, 3000, 2000, 128},                                                    // 127.5, half up
        {1000, 3000, 2999, 255},                                                    // 254.87
        {1000, 3000, 3000, 255}, {1000, 3000, 65535, 255}, {0, 1, 1, 255},         {65534, 65535, 65534, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::Window16(c.v, c.low, c.high), c.out) << c.v << " in " << c.low << "," << c.high;
}

TEST(ImageIoRules, RowConversionsSkipAlphaAndApplyWindowOnlyToWideSamples) {
    const std::uint8_t gray[] = {5, 250};
    const std::uint8_t grayAlpha[] = {5, 0, 250, 1};
    const std::uint8_t rgba[] = {255, 0, 0, 0, 100, 150, 200, 9};
    // Every conversion below writes both elements again, so nothing carries over from one call to
    // the next. The two numbers after the source pointer are the pixel count and the samples per
    // pixel.
    unsigned char out[2] = {};
    detail::GrayRow8(gray, 2, 1, out);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 250);
    // The alphas here are 0 and 1, so a reader that multiplied by alpha would give nearly black
    // pixels instead of 5 and 250.
    detail::GrayRow8(grayAlpha, 2, 2, out);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 250);
    detail::GrayRow8(rgba, 2, 4, out);
    // The first pixel is pure red with alpha 0 and still gives the full 76.
    EXPECT_EQ(out[0], 76);
    EXPECT_EQ(out[1], 141);
    // Two gray and alpha pairs. The alpha 7 lies below the window and would come out as 0 if it
    // were taken for a gray sample; 1500 and 2000 map to 63.75 and 127.5, rounded to 64 and 128.
    const std::uint16_t wide[] = {1500, 7, 2000, 7};
    detail::GrayRow16(wide, 2, 2, stImageWindow(1000, 3000), out);
    EXPECT_EQ(out[0], 64);
    EXPECT_EQ(out[1], 128);
}

TEST(ImageIoRules, SizeLimitsAreCheckedInSixtyFourBits) {
    // 46341 * 46341 is 2,147,488,281, just over what a signed 32-bit int holds, so a product
    // formed in int would turn negative and slip under the limit. 65536 * 16384 is exactly 2^30
    // and passes, while one more row is refused. The pair of 4294967295 has a product beyond even
    // a signed 64-bit number, so it has to be refused by the limit of a million on each side.
    struct Case {
        long long width, height;
        int error;
    } cases[] = {
        {1, 1, CImageIO::errorNone},
        {65536, 16384, CImageIO::errorNone},  // exactly 2^30 bytes
        {65536, 16385, CImageIO::errorTooLarge},
        {1000000, 1, CImageIO::errorNone},
        {1, 1000000, CImageIO::errorNone},
        {1000001, 1, CImageIO::errorTooLarge},
        {1, 1000001, CImageIO::errorTooLarge},
        {46341, 46341, CImageIO::errorTooLarge},  // fits each side, not the count
        {4294967295LL, 4294967295LL, CImageIO::errorTooLarge},
        {0, 5, CImageIO::errorMalformed},
        {5, -1, CImageIO::errorMalformed},
    };
    for (const Case& c : cases) {
        stImageReport report;
        const bool ok = detail::CheckSize(c.width, c.height, report);
        EXPECT_EQ(ok, c.error == CImageIO::errorNone) << c.width << " x " << c.height;
        // Also checked for the sizes that pass: an accepted size must leave the report at
        // errorNone.
        EXPECT_EQ(report.nError, c.error) << c.width << " x " << c.height;
    }
}

// ---------------------------------------------------------------- BMP

Rgb Colour(int x, int y) {
    // Each channel has its own slope in x and y, so a flip, a shift or a swap of channels changes
    // the expected image. Pixel (1, 2) is (59, 111, 105), with luma 94.77, so 95. The function
    // `colour` in kPilScript repeats these formulas and must be changed together with them.
    return Rgb{static_cast<unsigned>((x * 37 + y * 11) % 256), static_cast<unsigned>((x * 5 + y * 53) % 256),
               static_cast<unsigned>((x * 91 + y * 7) % 256)};
}

TEST(ImageIoBmp, ColourFilesOfEveryLayoutBecomeTheirLuma) {
    struct Case {
        const char* name;
        int bits;
        bool topDown;
        bool bitfields;
    } cases[] = {
        {"bgr24", 24, false, false},           {"bgr24_topdown", 24, true, false},  {"bgrx32", 32, false, false},
        {"bgrx32_bitfields", 32, false, true}, {"bgrx32_topdown", 32, true, false},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        // Rows in a BMP are padded to four bytes. At 24 bits these widths need 3, 9, 15 and 24
        // bytes, so the padding is 1, 3, 1 and 0 bytes, and a reader that stepped by the bare row
        // length would slip sideways from the second row on.
        for (int width : {1, 3, 5, 8}) {
            const std::string name = folder.File(std::string(c.name) + ".bmp");
            WriteAll(name, MakeBmp(width, 3, c.bits, Colour, c.topDown, c.bitfields));
            CImageBuffer image;
            stImageReport report;
            ASSERT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 1)
                << c.name << ": " << report.strReason.GetString();
            EXPECT_EQ(report.nFormat, CImageIO::formatBmp);
            // Set from the layout of the file and not from its contents: the flag says that the
            // stored samples were colour although the image delivered is gray.
            EXPECT_EQ(report.bColour, 1);
            EXPECT_EQ(report.nMaxSampleValue, 255);
            // Rows in memory are rounded up to a multiple of four pixels: a width of 1 gives 4,
            // and 5 gives 8.
            EXPECT_EQ(image.GetDataWidth(), (width + 3) / 4 * 4);
            // The expectation goes through detail::Luma itself. That is sound because
            // LumaIsBt601RoundedHalfUp pins Luma to numbers worked by hand, and the next test does
            // the same for a whole file.
            EXPECT_EQ(Pixels(image), Expected(width, 3,
                                              [](int x, int y) {
                                                  const Rgb p = Colour(x, y);
                                                  return static_cast<int>(detail::Luma(p.r, p.g, p.b));
                                              }))
                << c.name << " width " << width;
        }
    }
}

TEST(ImageIoBmp, HandComputedColourPixels) {
    // (255,0,0) 76.245, (0,255,0) 149.685, (0,0,255) 29.07, (100,150,200) 140.75
    const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {100, 150, 200}};
    TempFolder folder;
    const std::string name = folder.File("four.bmp");
    // The image is one row high, so the callback can ignore y and use x as the index into the four
    // colours.
    WriteAll(name, MakeBmp(4, 1, 24, [&](int x, int) { return colours[x]; }));
    CImageBuffer image;
    ASSERT_EQ(LoadOrFail(name, image), 1);
    EXPECT_EQ(Pixels(image), (std::vector<std::vector<int>>{{76, 150, 29, 141}}));
}

TEST(ImageIoBmp, EightBitFilesAreReadBothWaysUp) {
    TempFolder folder;
    // Column and row both show in the value, 40 per column and 1 per row, so a flipped file would
    // be seen. The largest, 4 * 40 + 1 = 161, still fits in the byte stored.
    const auto gray = [](int x, int y) { return Rgb{static_cast<unsigned>(x * 40 + y), 0, 0}; };
    for (bool topDown : {false, true}) {
        const std::string name = folder.File(topDown ? "down.bmp" : "up.bmp");
        WriteAll(name, MakeBmp(5, 2, 8, gray, topDown));
        CImageBuffer image;
        ASSERT_EQ(LoadOrFail(name, image), 1);
        // Both files must give the same image with the value 0 at the top left. Just the order of
        // the stored rows differs between them.
        EXPECT_EQ(Pixels(image), (std::vector<std::vector<int>>{{0, 40, 80, 120, 160}, {1, 41, 81, 121, 161}}));
    }
}

TEST(ImageIoBmp, GrayBmpRoundTripKeepsEveryPixel) {
    TempFolder folder;
    const std::string name = folder.File("round.bmp");
    // A width of 7 is not a multiple of four, so both the rows in memory and the rows in the file
    // carry padding that must stay out of the image. The largest value is 6 * 31 + 4 * 7 = 214, so
    // no value wraps.
    COwnerBuffer source(7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) *source.GetDataAddress(x, y) = static_cast<unsigned char>(x * 31 + y * 7);
    CString reason;
    ASSERT_EQ(CImageIO::SaveGrayBmp(CString(name), source, &reason), 1) << reason.GetString();
    // The core's own loader reads it too.
    CImageBuffer core;
    // Reading through a second entry point shows that the file holds the right pixels for a reader
    // other than Load as well.
    ASSERT_EQ(core.ReadFromFile(CString(name)), 1);
    EXPECT_EQ(Pixels(core), Pixels(source));
    CImageBuffer image;
    ASSERT_EQ(LoadOrFail(name, image), 1);
    EXPECT_EQ(Pixels(image), Pixels(source));
}

// ---------------------------------------------------------------- malformed input

struct Malformed {
    // Serves both as the file name inside the temporary folder and as the label in failure
    // messages, so it must be a valid name and should be unique within its table.
    const char* name;
    // A function, so that each file is built when its turn comes. Lambdas that capture by
    // reference are fine as long as what they name outlives the call of ExpectRefused.
    std::function<std::vector<unsigned char>()> bytes;
    int error;
};

void ExpectRefused(const std::vector<Malformed>& cases) {
    // Runs every case through Load and checks the whole contract of a refusal: return value 0, the
    // exact error code, a reason that is not empty and has no line break, and an emptied buffer.
    // The ASSERT inside ends this helper alone; the calling test goes on, but is marked as failed.
    TempFolder folder;
    for (const Malformed& c : cases) {
        const std::string name = folder.File(c.name);
        WriteAll(name, c.bytes());
        CImageBuffer image;
        // The buffer starts out holding a 3 x 3 image. Without that, the check at the end would
        // pass even if Load had not touched it.
        ASSERT_EQ(image.SetSize(3, 3), 1);
        stImageReport report;
        EXPECT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 0) << c.name;
        EXPECT_EQ(report.nError, c.error) << c.name << ": " << report.strReason.GetString();
        EXPECT_GT(report.strReason.GetLength(), 0) << c.name;
        EXPECT_EQ(std::strchr(report.strReason.GetString(), '\n'), nullptr) << c.name;
        EXPECT_EQ(image.IsValidBuffer(), 0) << c.name << ": a refused load leaves the buffer empty";
    }
}

// Takes the file by value, so the original stays intact and calls can be nested to change two
// fields, as the case with both sides at 46341 does. The four bytes at `at` must lie inside the
// file.
std::vector<unsigned char> Patched(std::vector<unsigned char> b, std::size_t at, std::uint32_t v) {
    Put32(b, at, v);
    return b;
}

TEST(ImageIoBmp, MalformedFilesAreRefusedWithTheirReason) {
    // The source of most of the cases: 54 header bytes, then four rows of 18 bytes padded to 20,
    // so 134 bytes. The offsets patched below are the BMP fields for the pixel offset (10), header
    // size (14), width (18), height (22), bit count (28) and compression (30).
    const auto valid24 = [] { return MakeBmp(6, 4, 24, Colour); };
    // Each case changes as little as possible, so that the expected error can come from one cause.
    // 0x80000000 as height is the smallest 32-bit int, whose magnitude does not fit an int, so
    // taking its absolute value needs a wider type. The code also separates what BMP allows but
    // this reader does not take (unsupported) from values that make no sense at all (malformed).
    std::vector<Malformed> cases = {
        {"empty.bmp", [] { return std::vector<unsigned char>(); }, CImageIO::errorFormat},
        {"signature_only.bmp",
         [] {
             // The signature is complete, so the file counts as a BMP and is refused as truncated.
             // The empty file and the text file lack it and get errorFormat instead.
             return std::vector<unsigned char>{'B', 'M'};
         },
         CImageIO::errorTruncated},
        {"header_53.bmp",
         [&] {
             auto b = valid24();
             // One byte short of the 14 + 40 bytes that the two headers take.
             b.resize(53);
             return b;
         },
         CImageIO::errorTruncated},
        {"rows_cut.bmp",
         [&] {
             auto b = valid24();
             // A single missing byte at the end of the last stored row is enough for a refusal;
             // the rows that are complete are not delivered.
             b.resize(b.size() - 1);
             return b;
         },
         CImageIO::errorTruncated},
        {"side_1000001.bmp", [&] { return Patched(valid24(), 18, 1000001); }, CImageIO::errorTooLarge},
        {"count_46341.bmp", [&] { return Patched(Patched(valid24(), 18, 46341), 22, 46341); }, CImageIO::errorTooLarge},
        {"height_int_min.bmp", [&] { return Patched(valid24(), 22, 0x80000000u); }, CImageIO::errorTooLarge},
        {"width_zero.bmp", [&] { return Patched(valid24(), 18, 0); }, CImageIO::errorMalformed},
        {"width_negative.bmp", [&] { return Patched(valid24(), 18, 0xFFFFFFFFu); }, CImageIO::errorMalformed},
        {"height_zero.bmp", [&] { return Patched(valid24(), 22, 0); }, CImageIO::errorMalformed},
        {"bits16.bmp",
         [&] {
             auto b = valid24();
             // The bit count is a 16-bit field. Patched would write four bytes and so overwrite
             // the lower half of the compression field behind it.
             Put16(b, 28, 16);
             return b;
         },
         CImageIO::errorUnsupported},
        {"bits1.bmp",
         [&] {
             auto b = valid24();
             Put16(b, 28, 1);
             return b;
         },
         CImageIO::errorUnsupported},
        {"rle8.bmp", [] { return Patched(MakeBmp(4, 4, 8, Colour), 30, 1); }, CImageIO::errorUnsupported},
        {"jpeg_inside.bmp", [&] { return Patched(valid24(), 30, 4); }, CImageIO::errorUnsupported},
        {"masks_565.bmp", [] { return Patched(MakeBmp(4, 4, 32, Colour, false, true), 54, 0xF800); },
         CImageIO::errorUnsupported},
        {"os2_header.bmp", [&] { return Patched(valid24(), 14, 12); }, CImageIO::errorUnsupported},
        {"info_size_huge.bmp", [&] { return Patched(valid24(), 14, 0xFFFFFFF0u); }, CImageIO::errorMalformed},
        {"offset_in_header.bmp", [&] { return Patched(valid24(), 10, 20); }, CImageIO::errorMalformed},
        {"offset_past_end.bmp", [&] { return Patched(valid24(), 10, 0x7FFFFFFFu); }, CImageIO::errorMalformed},
        {"text.bmp",
         [] {
             return std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'};
         },
         CImageIO::errorFormat},
    };
    ExpectRefused(cases);
}

TEST(ImageIoLoad, NonFilesMissingFilesAndBadWindowsAreRefused) {
    TempFolder folder;
    const std::string fifo = folder.File("camera.fifo");
    // Nothing ever opens this FIFO for writing. An ordinary blocking open for reading would wait
    // for a writer and hang the whole test run, so the kind of the file has to be found out
    // without such a wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = folder.File("good.bmp");
    // A valid file, so that in the cases that use it the window alone can be the cause of the
    // refusal. It has 8-bit samples, to which no window applies, and a bad window is refused all
    // the same.
    WriteAll(good, MakeBmp(4, 4, 24, Colour));
    // A window must satisfy 0 <= low < high <= 65535. The four bad ones break this in turn by
    // reversed bounds, equal bounds, a negative low and a high that is one too large.
    struct Case {
        std::string name;
        stImageWindow window;
        int error;
    } cases[] = {
        {fifo, stImageWindow(), CImageIO::errorNotFile},  // must not block waiting for a writer
        {folder.Path().string(), stImageWindow(), CImageIO::errorNotFile},
        {folder.File("missing.png"), stImageWindow(), CImageIO::errorOpen},
        {good, stImageWindow(3000, 1000), CImageIO::errorArgument},
        {good, stImageWindow(5, 5), CImageIO::errorArgument},
        {good, stImageWindow(-1, 100), CImageIO::errorArgument},
        {good, stImageWindow(0, 65536), CImageIO::errorArgument},
    };
    for (const Case& c : cases) {
        CImageBuffer image;
        stImageReport report;
        EXPECT_EQ(CImageIO::Load(CString(c.name), image, c.window, &report), 0) << c.name;
        EXPECT_EQ(report.nError, c.error) << c.name << ": " << report.strReason.GetString();
        EXPECT_GT(report.strReason.GetLength(), 0);
    }
}

TEST(ImageIoLoad, ACodecNotBuiltInIsNamedInTheRefusal) {
    TempFolder folder;
    struct Case {
        int format;
        // Just enough bytes to recognise the format. Both files end before any pixel data, so the
        // load fails whether or not the codec is there, and what differs is the error code.
        std::vector<unsigned char> start;
    } cases[] = {
        {CImageIO::formatPng, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}},
        {CImageIO::formatTiff, {'I', 'I', 42, 0, 8, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The name has no extension, so the format in the report can come only from the content.
        const std::string name = folder.File("file");
        WriteAll(name, c.start);
        CImageBuffer image;
        stImageReport report;
        EXPECT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 0);
        EXPECT_EQ(report.nFormat, c.format);
        // With the codec built in, the file is still refused for being incomplete, but never with
        // errorNotBuilt.
        if (CImageIO::HasFormat(c.format)) {
            EXPECT_NE(report.nError, CImageIO::errorNotBuilt);
        } else {
            EXPECT_EQ(report.nError, CImageIO::errorNotBuilt) << report.strReason.GetString();
        }
    }
    // HasFormat must agree with the macros that switch the PNG and TIFF tests on or off at compile
    // time, otherwise a codec could be present and go untested. The comparison also fixes the
    // results to exactly 0 and 1.
    EXPECT_EQ(CImageIO::HasFormat(CImageIO::formatPng), VELTO_IO_HAVE_PNG);
    EXPECT_EQ(CImageIO::HasFormat(CImageIO::formatTiff), VELTO_IO_HAVE_TIFF);
    EXPECT_EQ(CImageIO::HasFormat(CImageIO::formatBmp), 1);
}

TEST(ImageIoLoad, LoadsOnManyThreadsGiveTheSameImages) {
    TempFolder folder;
    const std::string name = folder.File("shared.bmp");
    WriteAll(name, MakeBmp(33, 17, 24, Colour));
    CImageBuffer reference;
    ASSERT_EQ(LoadOrFail(name, reference), 1);
    const auto expected = Pixels(reference);
    // One int per thread and not a vector<bool>: that type packs neighbouring flags into one word,
    // and threads that write different elements of it would race.
    std::vector<int> same(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The result is gathered in a local variable and stored once, and the gtest checks
            // stay on the main thread. After a first mismatch the && keeps the remaining rounds
            // from loading again.
            bool all = true;
            for (int i = 0; i < 20; ++i) {
                CImageBuffer image;
                all = all && CImageIO::Load(CString(name), image) == 1 && Pixels(image) == expected;
            }
            same[static_cast<std::size_t>(t)] = all;
        });
    // The threads hold references to locals of this test, so all of them must be joined before the
    // results are read and before the function returns.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(same[static_cast<std::size_t>(t)], 1) << "thread " << t;
}

// ---------------------------------------------------------------- atomic writes

std::vector<std::string> Leftovers(const TempFolder& folder) {
    // Lists what an interrupted or failed save would leave behind. The pattern has to match the
    // names that the writer gives its temporary files, otherwise the list is empty whatever
    // happens. Subfolders are not searched.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(ImageIoWrite, FailedWritesLeaveNoFileAndKeepTheOldOne) {
    TempFolder folder;
    COwnerBuffer image(16, 16);
    std::memset(image.GetDataAddress(), 9, static_cast<std::size_t>(image.GetDataSize()));
    using Save = int (*)(const CString&, const CVeltoBuffer&, CString*);
    // Both savers share one signature, so the same failures run through each. The PNG one joins
    // the list when its codec is built in.
    std::vector<Save> savers = {CImageIO::SaveGrayBmp};
    if (CImageIO::HasFormat(CImageIO::formatPng)) savers.push_back(CImageIO::SaveGrayPng);
    for (Save save : savers) {
        // Into a folder that does not exist.
        CString reason;
        EXPECT_EQ(save(CString(folder.File("no/such/folder/x.img")), image, &reason), 0);
        EXPECT_NE(std::string(reason.GetString()).find("cannot write"), std::string::npos) << reason.GetString();
        // Over a folder of that name: written completely, but the rename fails.
        const std::string blocked = folder.File("blocked.img");
        // In the second round the folder is already there. create_directory then returns false
        // without throwing, so the loop needs no cleanup in between.
        std::filesystem::create_directory(blocked);
        EXPECT_EQ(save(CString(blocked), image, &reason), 0);
        // The save has to fail and leave what carried the name untouched, even when that is a
        // folder.
        EXPECT_TRUE(std::filesystem::is_directory(blocked));
        // An empty view is not written at all.
        EXPECT_EQ(save(CString(folder.File("empty.img")), CVeltoBuffer(), &reason), 0);
        EXPECT_FALSE(std::filesystem::exists(folder.File("empty.img")));
        EXPECT_TRUE(Leftovers(folder).empty());
    }
}

// A write cut short by the file-size limit (EFBIG with SIGXFSZ ignored) fails
// and leaves the good file that was there.
TEST(ImageIoWrite, AWriteCutShortKeepsThePreviousFile) {
    TempFolder folder;
    const std::string name = folder.File("frame.bmp");
    COwnerBuffer small(8, 8);
    std::memset(small.GetDataAddress(), 1, static_cast<std::size_t>(small.GetDataSize()));
    ASSERT_EQ(CImageIO::SaveGrayBmp(CString(name), small), 1);
    // The exact bytes are kept, because the check at the end has to show more than that some
    // readable file is still there.
    const std::vector<unsigned char> before = ReadAll(name);
    // The limit is set in a child process, since it holds for a whole process and would break the
    // writes of the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process that goes over the limit. Once it is ignored, the
        // write returns an error instead, and that error path is what the test is about.
        std::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes lie far below the 40,000 pixels of the large image, so its file is cut off
        // partway through.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        COwnerBuffer large(200, 200);
        std::memset(large.GetDataAddress(), 2, static_cast<std::size_t>(large.GetDataSize()));
        CString reason;
        // The child reports through its exit code, 0 when the save failed and gave a reason. It
        // leaves with _exit, which skips the destructors and exit handlers copied from the parent,
        // the TempFolder of this test among them.
        const int saved = CImageIO::SaveGrayBmp(CString(name), large, &reason);
        ::_exit(saved == 0 && reason.GetLength() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that ended by itself from one that was killed by a signal, for which the exit
    // code below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(name), before);
    EXPECT_TRUE(Leftovers(folder).empty());
}

// Every writer on targets that are not plain files: a link has the file it
// names replaced (the link kept), a FIFO gets the bytes through to its reader,
// a device behind a link is written in place. Once each was renamed over.
TEST(ImageIoWrite, ATargetThatIsNotAPlainFileIsNeverReplaced) {
    COwnerBuffer image(16, 12);
    // Values run up to 15 * 16 + 11 = 251, so all pixels differ and no value wraps.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) *image.GetDataAddress(x, y) = static_cast<unsigned char>(x * 16 + y);
    // Packed rows of 16 * 3 = 48 bytes, which is the row length passed to SaveRgbPng below.
    std::vector<unsigned char> rgb(16 * 12 * 3, 77);
    // Wraps the four savers in one signature, because SaveRgbPng takes a pointer, a size and a row
    // length where the others take an image. `png` marks those to be left out when the codec is
    // not built in.
    const struct {
        const char* name;
        std::function<int(const CString&)> save;
        bool png;
    } savers[] = {
        {"SaveGrayBmp", [&](const CString& f) { return CImageIO::SaveGrayBmp(f, image); }, false},
        {"SaveGray", [&](const CString& f) { return CImageIO::SaveGray(f, image); }, false},
        {"SaveGrayPng", [&](const CString& f) { return CImageIO::SaveGrayPng(f, image); }, true},
        {"SaveRgbPng", [&](const CString& f) { return CImageIO::SaveRgbPng(f, rgb.data(), 16, 12, 48); }, true},
    };
    for (const auto& saver : savers) {
        if (saver.png && !CImageIO::HasFormat(CImageIO::formatPng)) continue;
        SCOPED_TRACE(saver.name);
        // A fresh folder for each saver, so that the links, the FIFO and the old file are in their
        // first state again.
        TempFolder folder;
        const std::string real = folder.File("real"), link = folder.File("link"), fifo = folder.File("fifo"),
                          null = folder.File("null");
        // Three bytes cannot be an image file. Finding more than eight in "real" after the save
        // through the link shows that the file behind the link got new contents.
        velto_test::WriteAll(real, {1, 2, 3});
        // The target is relative, so it is resolved from the folder of the link and not from the
        // working directory of the test.
        std::filesystem::create_symlink("real", link);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::filesystem::create_symlink("/dev/null", null);

        EXPECT_EQ(saver.save(CString(link)), 1);
        EXPECT_EQ(velto_test::KindAt(link), 'l');
        // The bytes written through the link serve as the reference for the FIFO: both ways of
        // writing must give the same file.
        const std::vector<unsigned char> written = ReadAll(real);
        ASSERT_GT(written.size(), 8u);
        {
            // The reader has to exist before the save, because opening a FIFO for writing can wait
            // until somebody reads from it. It lives in its own block, so it is gone before the
            // next target is written.
            velto_test::FifoReader reader(fifo);
            EXPECT_EQ(saver.save(CString(fifo)), 1);
            EXPECT_EQ(reader.Bytes(), written);
        }
        EXPECT_EQ(velto_test::KindAt(fifo), 'p');
        // The device keeps nothing that could be compared, so the checks here are that the save
        // succeeds and that link and device are still what they were.
        EXPECT_EQ(saver.save(CString(null)), 1);
        EXPECT_EQ(velto_test::KindAt(null), 'l');
        EXPECT_EQ(velto_test::KindAt("/dev/null"), 'c');
        EXPECT_TRUE(Leftovers(folder).empty());
    }
}

// ---------------------------------------------------------------- PNG

#if VELTO_IO_HAVE_PNG

// A PNG from host-order samples (8 or 16 bits), written with libspng.
bool WritePngSamples(const std::string& name, int width, int height, int colourType, int bits,
                     const std::vector<std::uint16_t>& samples, int channels, bool interlaced = false,
                     const spng_sbit* sbit = nullptr) {
    // Returns false when the encoder refuses the request, and the caller decides what that means:
    // most tests fail, the interlace test is skipped. The samples are checked against neither the
    // size nor the depth, so the caller must pass width * height * channels values that fit in
    // `bits`.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    std::FILE* file = std::fopen(name.c_str(), "wb");
    // Starting from zero leaves the compression and filter methods at 0, the single value that PNG
    // defines for each.
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = static_cast<std::uint8_t>(bits);
    ihdr.color_type = static_cast<std::uint8_t>(colourType);
    ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    std::vector<unsigned char> raw;
    if (bits < 8) {
        // Packed, first sample in the high bits, each row starting on a byte.
        const int perRow = width * channels;
        for (int y = 0; y < height; ++y) {
            // Rounded up to whole bytes: three 4-bit samples are 12 bits and take two bytes. The
            // zero fill matters because the samples are ORed in.
            std::vector<unsigned char> row(static_cast<std::size_t>((perRow * bits + 7) / 8), 0);
            for (int i = 0; i < perRow; ++i) {
                // The shift moves a sample to its place below the top of the byte. With 4 bits and
                // samples 0, 7, 15 the shifts are 4, 0 and 4, which gives the bytes 07 F0.
                const int bit = i * bits;
                row[static_cast<std::size_t>(bit / 8)] |= static_cast<unsigned char>(
                    samples[static_cast<std::size_t>(y * perRow + i)] << (8 - bits - bit % 8));
            }
            raw.insert(raw.end(), row.begin(), row.end());
        }
    }
    // For depths under 8 the loop runs over an empty vector, since `raw` was filled above and the
    // samples must not be added a second time.
    for (std::uint16_t s : bits < 8 ? std::vector<std::uint16_t>() : samples) {
        if (bits == 16) {
            // libspng takes 16-bit samples in host order and stores them big-endian.
            unsigned char two[2];
            std::memcpy(two, &s, 2);
            raw.insert(raw.end(), two, two + 2);
        } else {
            raw.push_back(static_cast<unsigned char>(s));
        }
    }
    // The calls form a chain: each runs only if the ones before it succeeded, and the first error
    // is kept. The header has to be set before the image is encoded. Freeing the context and
    // closing the file happen in either case, in that order, because the context uses the file.
    int error = spng_set_png_file(ctx, file);
    if (error == 0) error = spng_set_ihdr(ctx, &ihdr);
    // A local copy, because libspng takes a pointer that is not const while the caller's value is.
    spng_sbit declared = sbit != nullptr ? *sbit : spng_sbit{};
    if (error == 0 && sbit != nullptr) error = spng_set_sbit(ctx, &declared);
    // SPNG_FMT_PNG says that the buffer already has the layout declared in the header, so nothing
    // is converted. The finalize flag makes libspng write the closing chunk too.
    if (error == 0) error = spng_encode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    std::fclose(file);
    return error == 0;
}

TEST(ImageIoPng, GrayPngRoundTripKeepsEveryPixel) {
    TempFolder folder;
    for (int width : {1, 5, 8, 13}) {
        COwnerBuffer source(width, 4);
        // Sums above 255 wrap around in the cast. The source itself is the reference, so the
        // wrapped values are the ones that must come back.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < width; ++x) *source.GetDataAddress(x, y) = static_cast<unsigned char>(x * 19 + y * 60);
        const std::string name = folder.File("gray.png");
        CString reason;
        ASSERT_EQ(CImageIO::SaveGray(CString(name), source, &reason), 1) << reason.GetString();
        const std::vector<unsigned char> bytes = ReadAll(name);
        ASSERT_GE(bytes.size(), 8u);
        // SaveGray chooses the format from the name. The second byte tells the two apart: it is
        // 'P' in a PNG and 'M' in a BMP.
        EXPECT_EQ(bytes[1], 'P') << "a .png name gives a PNG file";
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 1) << report.strReason.GetString();
        EXPECT_EQ(report.nFormat, CImageIO::formatPng);
        EXPECT_EQ(report.bColour, 0);
        EXPECT_EQ(Pixels(image), Pixels(source)) << "width " << width;
    }
}

TEST(ImageIoPng, RgbOverlayPngIsReadBackAsItsLuma) {
    TempFolder folder;
    // Rows 5 bytes longer than the pixels, to use rowBytes.
    const int width = 4, height = 2, rowBytes = 3 * width + 5;
    const Rgb colours[2][4] = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {100, 150, 200}},
                               {{10, 20, 30}, {0, 0, 0}, {255, 255, 255}, {1, 0, 1}}};
    // The filler stays in the five spare bytes at the end of each row. Row 1 starts at byte 17; a
    // writer that assumed 12 bytes a row would take filler for pixels, and the expected values
    // below would not come out.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(rowBytes * height), 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[static_cast<std::size_t>(y * rowBytes + 3 * x)];
            p[0] = static_cast<unsigned char>(colours[y][x].r);
            p[1] = static_cast<unsigned char>(colours[y][x].g);
            p[2] = static_cast<unsigned char>(colours[y][x].b);
        }
    const std::string name = folder.File("overlay.png");
    CString reason;
    ASSERT_EQ(CImageIO::SaveRgbPng(CString(name), rgb.data(), width, height, rowBytes, &reason), 1)
        << reason.GetString();
    CImageBuffer image;
    stImageReport report;
    ASSERT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 1) << report.strReason.GetString();
    EXPECT_EQ(report.nChannels, 3);
    EXPECT_EQ(report.bColour, 1);
    EXPECT_EQ(Pixels(image), (std::vector<std::vector<int>>{{76, 150, 29, 141}, {18, 0, 255, 0}}));
    // One byte less than the 12 that a row of four pixels needs, so the rows would overlap. This
    // must be refused before anything is read or written.
    EXPECT_EQ(CImageIO::SaveRgbPng(CString(name), rgb.data(), width, height, 3 * width - 1, &reason), 0);
}

TEST(ImageIoPng, EveryColourTypeAndDepthIsReadByHandComputedRules) {
    TempFolder folder;
    struct Case {
        const char* name;
        // Samples under 8 bits are stretched to the full range: 1 of 3 becomes 85, and 7 of 15
        // becomes 7 * 17 = 119. At 16 bits the window does the mapping, and for colour it is
        // applied after the luma, so (2000, 2000, 2000) is 7.78 and gives 8 in the full window but
        // 128 in 1000 ... 3000.
        int colourType, bits, channels;
        std::vector<std::uint16_t> samples;  // 3 x 1 pixels
        stImageWindow window;
        std::vector<int> expected;
    } cases[] = {
        {"gray1", SPNG_COLOR_TYPE_GRAYSCALE, 1, 1, {0, 1, 1}, stImageWindow(), {0, 255, 255}},
        {"gray2", SPNG_COLOR_TYPE_GRAYSCALE, 2, 1, {0, 1, 3}, stImageWindow(), {0, 85, 255}},
        {"gray4", SPNG_COLOR_TYPE_GRAYSCALE, 4, 1, {0, 7, 15}, stImageWindow(), {0, 119, 255}},
        {"gray8", SPNG_COLOR_TYPE_GRAYSCALE, 8, 1, {0, 128, 255}, stImageWindow(), {0, 128, 255}},
        {"gray16_full", SPNG_COLOR_TYPE_GRAYSCALE, 16, 1, {257, 32896, 65535}, stImageWindow(), {1, 128, 255}},
        {"gray16_window",
         SPNG_COLOR_TYPE_GRAYSCALE,
         16,
         1,
         {1500, 2000, 4000},
         stImageWindow(1000, 3000),
         {64, 128, 255}},
        {"gray_alpha8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 2, {10, 0, 20, 255, 30, 7}, stImageWindow(), {10, 20, 30}},
        {"gray_alpha16",
         SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
         16,
         2,
         {1500, 0, 2000, 9, 999, 9},
         stImageWindow(1000, 3000),
         {64, 128, 0}},
        {"rgb8",
         SPNG_COLOR_TYPE_TRUECOLOR,
         8,
         3,
         {255, 0, 0, 0, 255, 0, 100, 150, 200},
         stImageWindow(),
         {76, 150, 141}},
        // 16-bit luma first: (65535,0,0) -> 19595 -> 76.24; (0,65535,0) -> 38469 -> 149.69;
        // (2000,2000,2000) -> 2000 -> 128 in the window 1000,3000.
        {"rgb16",
         SPNG_COLOR_TYPE_TRUECOLOR,
         16,
         3,
         {65535, 0, 0, 0, 65535, 0, 2000, 2000, 2000},
         stImageWindow(0, 65535),
         {76, 150, 8}},
        {"rgb16_window",
         SPNG_COLOR_TYPE_TRUECOLOR,
         16,
         3,
         {2000, 2000, 2000, 0, 0, 0, 3000, 3000, 3000},
         stImageWindow(1000, 3000),
         {128, 0, 255}},
        {"rgba8",
         SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
         8,
         4,
         {255, 0, 0, 0, 0, 0, 255, 0, 10, 20, 30, 128},
         stImageWindow(),
         {76, 29, 18}},
    };
    for (const Case& c : cases) {
        const std::string name = folder.File(std::string(c.name) + ".png");
        ASSERT_TRUE(WritePngSamples(name, 3, 1, c.colourType, c.bits, c.samples, c.channels)) << c.name;
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(name), image, c.window, &report), 1)
            << c.name << ": " << report.strReason.GetString();
        // A list with one row, as all of these images are 3 x 1.
        EXPECT_EQ(Pixels(image), std::vector<std::vector<int>>{c.expected}) << c.name;
        EXPECT_EQ(report.nBitsPerSample, c.bits) << c.name;
        EXPECT_EQ(report.nChannels, c.channels) << c.name;
        // The report says that a window was used for 16-bit samples alone. At lower depths the
        // window passed in has no effect.
        EXPECT_EQ(report.bWindowed, c.bits == 16 ? 1 : 0) << c.name;
    }
}

TEST(ImageIoPng, TheReportGivesTheDeclaredSampleRange) {
    TempFolder folder;
    struct Case {
        const char* name;
        int colourType, bits, channels;
        // Without the flag no such chunk is written and the bit depth itself counts as the number
        // of significant bits.
        bool withSbit;
        // The fields are gray, red, green, blue and alpha in this order. The largest value follows
        // from the significant bits as 2^n - 1: 12 bits give 4095, 5 bits give 31. In the colour
        // case the maximum of 10, 12 and 11 counts, and the 16 of the alpha does not.
        spng_sbit sbit;
        int significant, maxValue;
    } cases[] = {
        {"gray16", SPNG_COLOR_TYPE_GRAYSCALE, 16, 1, false, {}, 16, 65535},
        {"gray16_sbit12", SPNG_COLOR_TYPE_GRAYSCALE, 16, 1, true, {12, 0, 0, 0, 0}, 12, 4095},
        {"gray8", SPNG_COLOR_TYPE_GRAYSCALE, 8, 1, false, {}, 8, 255},
        {"gray8_sbit5", SPNG_COLOR_TYPE_GRAYSCALE, 8, 1, true, {5, 0, 0, 0, 0}, 5, 31},
        {"gray4", SPNG_COLOR_TYPE_GRAYSCALE, 4, 1, false, {}, 4, 15},
        // Colour: the widest colour channel; alpha does not count.
        {"rgba16_sbit", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 4, true, {0, 10, 12, 11, 16}, 12, 4095},
    };
    for (const Case& c : cases) {
        const std::string name = folder.File(std::string(c.name) + ".png");
        // All samples are 1, which fits every depth used here. The test looks at the report and
        // not at the pixels.
        ASSERT_TRUE(WritePngSamples(name, 3, 1, c.colourType, c.bits,
                                    std::vector<std::uint16_t>(static_cast<std::size_t>(3 * c.channels), 1), c.channels,
                                    false, c.withSbit ? &c.sbit : nullptr))
            << c.name;
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 1)
            << c.name << ": " << report.strReason.GetString();
        EXPECT_EQ(report.nSignificantBits, c.significant) << c.name;
        EXPECT_EQ(report.nMaxSampleValue, c.maxValue) << c.name;
    }
}

TEST(ImageIoPng, InterlacedFilesComeOutWhole) {
    TempFolder folder;
    // Adam7 works on blocks of 8 x 8 pixels. A size of 13 x 11 leaves partial blocks at the right
    // and at the bottom, where the passes have different lengths.
    const int width = 13, height = 11;
    std::vector<std::uint16_t> samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) samples.push_back(static_cast<std::uint16_t>((x * 17 + y * 23) % 256));
    const std::string name = folder.File("adam7.png");
    // A false result is taken as a writer without interlacing, so the reader cannot be tested with
    // this file and the test is skipped instead of failed.
    if (!WritePngSamples(name, width, height, SPNG_COLOR_TYPE_GRAYSCALE, 8, samples, 1, true))
        GTEST_SKIP() << "this libspng cannot write interlaced files";
    CImageBuffer image;
    ASSERT_EQ(LoadOrFail(name, image), 1);
    EXPECT_EQ(Pixels(image), Expected(width, height, [](int x, int y) { return (x * 17 + y * 23) % 256; }));
}

// A PNG file put together chunk by chunk, CRCs computed unless `badCrc`.
std::uint32_t Crc(const unsigned char* p, std::size_t n) {
    // The CRC-32 that PNG prescribes, one bit at a time: start with all ones, process the low bit
    // first, invert at the end. It is computed here so that a damaged chunk can be given a right
    // checksum and be refused for its content.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied in just the first case, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

void AddChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data,
              bool badCrc = false) {
    // The length field counts the data alone, without the type and the checksum. Numbers in a PNG
    // are big-endian, so the loops here and at the end run from the highest byte down.
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<unsigned char>(n >> (8 * i)));
    // Marks the place after the length, because the checksum covers the type and the data but not
    // the length.
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    std::uint32_t crc = Crc(&png[start], png.size() - start);
    // Flipping one bit is enough: the result is certain to differ from the right checksum.
    if (badCrc) crc ^= 1;
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<unsigned char>(crc >> (8 * i)));
}

std::vector<unsigned char> Ihdr(std::uint32_t width, std::uint32_t height, int bits, int colourType) {
    std::vector<unsigned char> d;
    for (std::uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) d.push_back(static_cast<unsigned char>(v >> (8 * i)));
    d.push_back(static_cast<unsigned char>(bits));
    d.push_back(static_cast<unsigned char>(colourType));
    // The three zeros are the compression, filter and interlace methods, which bring the header to
    // its fixed 13 bytes. The interlace method is therefore byte 12, which the test of huge
    // claimed sizes changes.
    d.push_back(0);
    d.push_back(0);
    d.push_back(0);
    return d;
}

std::vector<unsigned char> PngStart(std::uint32_t width, std::uint32_t height, int bits = 8, int colourType = 0,
                                    bool badCrc = false) {
    // The signature and the header chunk make a file that is valid so far. It takes sizes, depths
    // and colour types that PNG forbids, which an encoder would refuse to write.
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    AddChunk(png, "IHDR", Ihdr(width, height, bits, colourType), badCrc);
    return png;
}

TEST(ImageIoPng, MalformedFilesAreRefusedWithTheirReason) {
    TempFolder folder;
    const std::string good = folder.File("good.png");
    std::vector<std::uint16_t> samples(8 * 8, 77);
    ASSERT_TRUE(WritePngSamples(good, 8, 8, SPNG_COLOR_TYPE_GRAYSCALE, 8, samples, 1));
    // A real file written by libspng, from which the case with missing rows is cut.
    const std::vector<unsigned char> valid = ReadAll(good);
    // A width of 2^31 is malformed and not too large, because PNG limits sides to 31 bits, while
    // 1,000,001 is legal in PNG and fails this library's own limit. Bit depth 3 and colour type 5
    // are not defined by PNG.
    std::vector<Malformed> cases = {
        {"signature_only.png", [] { return std::vector<unsigned char>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; },
         CImageIO::errorTruncated},
        {"header_only.png", [] { return PngStart(8, 8); }, CImageIO::errorTruncated},
        {"rows_cut.png",
         [&] {
             auto b = valid;
             // The closing chunk takes 12 bytes, so cutting 20 also removes the last 8 bytes of
             // the chunk before it.
             b.resize(b.size() - 20);
             return b;
         },
         CImageIO::errorTruncated},
        {"width_zero.png", [] { return PngStart(0, 8); }, CImageIO::errorMalformed},
        {"side_1000001.png", [] { return PngStart(1000001, 1); }, CImageIO::errorTooLarge},
        {"count_46341.png", [] { return PngStart(46341, 46341); }, CImageIO::errorTooLarge},
        {"width_2_31.png", [] { return PngStart(0x80000000u, 1); }, CImageIO::errorMalformed},
        {"bad_crc.png", [] { return PngStart(8, 8, 8, 0, true); }, CImageIO::errorMalformed},
        {"depth_3.png", [] { return PngStart(8, 8, 3, 0); }, CImageIO::errorMalformed},
        {"colour_type_5.png", [] { return PngStart(8, 8, 8, 5); }, CImageIO::errorMalformed},
        {"palette_missing.png",
         [] {
             // Colour type 3 means palette indices, and the file goes straight on to the pixel
             // data without a palette chunk.
             auto b = PngStart(2, 2, 8, 3);
             AddChunk(b, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
             AddChunk(b, "IEND", {});
             return b;
         },
         CImageIO::errorMalformed},
        {"idat_garbage.png",
         [] {
             auto b = PngStart(4, 4);
             // The chunk is complete and its checksum is right, so the refusal has to come from
             // unpacking the contents.
             AddChunk(b, "IDAT", {1, 2, 3, 4, 5, 6, 7, 8});
             AddChunk(b, "IEND", {});
             return b;
         },
         CImageIO::errorMalformed},
    };
    ExpectRefused(cases);
}

#endif  // VELTO_IO_HAVE_PNG

// ---------------------------------------------------------------- TIFF

#if VELTO_IO_HAVE_TIFF

struct TiffSpec {
    // The defaults describe the smallest useful file, three gray 8-bit pixels in one strip, so
    // that a test sets just the fields it is about.
    int width = 3, height = 1;
    int bits = 8, samples = 1;
    int photometric = PHOTOMETRIC_MINISBLACK;
    int planar = PLANARCONFIG_CONTIG;
    int compression = COMPRESSION_NONE;
    int sampleFormat = SAMPLEFORMAT_UINT;
    int tile = 0;  // tile side (multiple of 16), 0 for strips
    int rowsPerStrip = 1;
    int orientation = 0;                   // written when nonzero
    int maxSample = 0;                     // MaxSampleValue, written when nonzero
    std::vector<std::uint16_t> colourMap;  // 3 x 2^bits entries for palette images
};

// Writes `spec` from packed rows: for interleaved files `height` rows of
// every sample of each pixel; for separate planes one plane's rows after the
// other (plane-major). YCbCr JPEG files are given RGB rows.
bool WriteTiff(const std::string& name, const TiffSpec& spec, const std::vector<unsigned char>& data) {
    // The order below matters: the tags that describe the layout come first, then the pixels,
    // because libtiff settles the layout when the first data is written. A false result covers a
    // file that cannot be opened, too little data and a failed write.
    TIFF* tif = TIFFOpen(name.c_str(), "w");
    if (tif == nullptr) return false;
    // TIFFSetField takes a variable argument list, so the compiler converts nothing to the type of
    // the tag. The casts spell out what libtiff expects: 32 bits for the sizes, 16 for most of the
    // others.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(spec.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(spec.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(spec.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(spec.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(spec.photometric));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(spec.planar));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(spec.compression));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(spec.sampleFormat));
    // Makes libtiff convert from RGB while it compresses. The setting belongs to the JPEG codec
    // and exists only once that compression is chosen, so it has to come after the compression
    // tag.
    if (spec.compression == COMPRESSION_JPEG && spec.photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (spec.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(spec.orientation));
    if (spec.maxSample != 0) TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, static_cast<std::uint16_t>(spec.maxSample));
    if (!spec.colourMap.empty()) {
        // The map holds all reds, then all greens, then all blues, n of each. libtiff wants one
        // pointer for each of the three parts.
        const std::size_t n = spec.colourMap.size() / 3;
        std::vector<std::uint16_t> map = spec.colourMap;
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Says that the last sample is alpha that was not multiplied into the colours. A CMYK file
    // also has four samples, but its fourth is an ink, so it must not be declared as extra.
    if (spec.samples == 2 || (spec.samples == 4 && spec.photometric == PHOTOMETRIC_RGB)) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // Separate planes are treated as several images of one sample per pixel, interleaved files as
    // one image with all the samples. The rest of the function needs these two counts alone.
    const int planes = spec.planar == PLANARCONFIG_SEPARATE ? spec.samples : 1;
    const int perPixel = spec.planar == PLANARCONFIG_SEPARATE ? 1 : spec.samples;
    // Rounded up, as each row starts on a byte: three 12-bit pixels are 36 bits and take 5 bytes.
    const std::size_t rowBytes = (static_cast<std::size_t>(spec.width) * perPixel * spec.bits + 7) / 8;
    // Guards the copies below, which take their offsets from `spec` and would read past the end of
    // a buffer that is too short.
    bool ok = data.size() >= rowBytes * spec.height * planes;
    if (ok && spec.tile > 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(spec.tile));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(spec.tile));
        // Comes out whole without rounding, because a tile side is a multiple of 16. The same
        // holds for `offset` below, since tx is a multiple of the tile side.
        const std::size_t tileRow = static_cast<std::size_t>(spec.tile) * perPixel * spec.bits / 8;
        std::vector<unsigned char> tile(tileRow * spec.tile);
        for (int p = 0; p < planes; ++p)
            for (int ty = 0; ty < spec.height; ty += spec.tile)
                for (int tx = 0; tx < spec.width; tx += spec.tile) {
                    // Tiles at the right and bottom edges are stored in full size. Clearing the
                    // buffer keeps the pixels of the tile before out of the part that lies outside
                    // the image.
                    std::fill(tile.begin(), tile.end(), 0);
                    const std::size_t offset = static_cast<std::size_t>(tx) * perPixel * spec.bits / 8;
                    // Stops at the last image row, and the copy takes just the bytes that are left
                    // in the row. With 37 pixels of 8 bits and tiles of 16, the third tile of a
                    // row gets 5 bytes.
                    for (int r = 0; r < spec.tile && ty + r < spec.height; ++r)
                        std::memcpy(&tile[r * tileRow],
                                    &data[(static_cast<std::size_t>(p) * spec.height + ty + r) * rowBytes + offset],
                                    std::min(tileRow, rowBytes - offset));
                    ok = ok && TIFFWriteTile(tif, tile.data(), static_cast<std::uint32_t>(tx),
                                             static_cast<std::uint32_t>(ty), 0, static_cast<std::uint16_t>(p)) >= 0;
                }
    } else if (ok) {
        // Used for strips only; a tiled file ignores rowsPerStrip, which is why the tiled cases
        // can leave it at 0.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(spec.rowsPerStrip));
        std::vector<unsigned char> row(rowBytes);
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < spec.height; ++y) {
                // The source offset skips p whole planes. Rows go out in ascending order within
                // each plane, as compressed strips require.
                std::memcpy(row.data(), &data[(static_cast<std::size_t>(p) * spec.height + y) * rowBytes], rowBytes);
                ok = ok && TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y),
                                             static_cast<std::uint16_t>(p)) >= 0;
            }
    }
    // Closing writes the directory with all the tags, so the file is not complete before this. It
    // also has to happen when a write has failed.
    TIFFClose(tif);
    return ok;
}

// One packed row (or plane row) of `bits`-bit samples, the first sample in
// the high bits of the first byte, as TIFF stores samples of any width.
std::vector<unsigned char> Pack(int bits, const std::vector<unsigned>& samples) {
    // Sets the samples bit by bit, highest bit first, so a sample may cross a byte border. The
    // 12-bit values 0, 2048, 4095 become 00 08 00 FF F0, the last four bits being padding. It
    // packs one row; for a taller image it has to be called for each row, because rows start on a
    // byte.
    std::vector<unsigned char> row((samples.size() * bits + 7) / 8, 0);
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (int k = 0; k < bits; ++k)
            if ((samples[i] >> (bits - 1 - k)) & 1u) {
                const std::size_t bit = i * bits + k;
                row[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
            }
    return row;
}

// A whole image of `spec`'s layout (packed rows, planes one after the other
// when separate) whose channel c of pixel (x, y) is sample(x, y, c).
std::vector<unsigned char> PackImage(const TiffSpec& spec, const std::function<unsigned(int, int, int)>& sample) {
    // With separate planes the outer loop goes over the channels and each row holds one of them.
    // Interleaved, the outer loop runs once and each pixel gives all its channels. `sample` is
    // asked for the channel number in both cases, so one callback serves both layouts.
    const bool separate = spec.planar == PLANARCONFIG_SEPARATE;
    std::vector<unsigned char> data;
    for (int p = 0; p < (separate ? spec.samples : 1); ++p)
        for (int y = 0; y < spec.height; ++y) {
            std::vector<unsigned> row;
            for (int x = 0; x < spec.width; ++x)
                for (int c = 0; c < (separate ? 1 : spec.samples); ++c) row.push_back(sample(x, y, separate ? p : c));
            std::vector<unsigned char> packed;
            // Samples of 16 bits cannot go through Pack, which puts the high byte first: libtiff
            // takes them in the byte order of the machine and marks the file accordingly.
            if (spec.bits == 16) {
                for (unsigned v : row) {
                    const std::uint16_t w = static_cast<std::uint16_t>(v);
                    unsigned char two[2];
                    std::memcpy(two, &w, 2);  // host order, as libtiff takes them
                    packed.insert(packed.end(), two, two + 2);
                }
            } else {
                packed = Pack(spec.bits, row);
            }
            data.insert(data.end(), packed.begin(), packed.end());
        }
    return data;
}

std::vector<unsigned char> Bytes16(const std::vector<std::uint16_t>& samples) {
    std::vector<unsigned char> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());  // host order, as libtiff takes them
    return bytes;
}

TEST(ImageIoTiff, EveryLayoutIsReadByHandComputedRules) {
    TempFolder folder;
    struct Case {
        const char* name;
        TiffSpec spec;
        std::vector<unsigned char> data;
        stImageWindow window;
        std::vector<int> expected;
        // Zero skips the check, so that a case need not state a range it is not about.
        int maxSample = 0;  // the report's nMaxSampleValue, when nonzero
    };
    // Each layout is copied from a simpler one and changed in one or two fields, so changing an
    // early spec also changes those derived from it.
    TiffSpec gray8;
    TiffSpec white8 = gray8;
    white8.photometric = PHOTOMETRIC_MINISWHITE;
    TiffSpec gray4 = gray8;
    gray4.bits = 4;
    TiffSpec gray1 = gray8;
    gray1.bits = 1;
    TiffSpec gray16 = gray8;
    gray16.bits = 16;
    TiffSpec white16 = gray16;
    white16.photometric = PHOTOMETRIC_MINISWHITE;
    TiffSpec deflate16 = gray16;
    deflate16.compression = COMPRESSION_ADOBE_DEFLATE;
    TiffSpec lzw8 = gray8;
    lzw8.compression = COMPRESSION_LZW;
    TiffSpec rgb8 = gray8;
    rgb8.samples = 3;
    rgb8.photometric = PHOTOMETRIC_RGB;
    TiffSpec rgba8 = rgb8;
    rgba8.samples = 4;
    TiffSpec rgb16 = rgb8;
    rgb16.bits = 16;
    TiffSpec planar8 = rgb8;
    planar8.planar = PLANARCONFIG_SEPARATE;
    TiffSpec planarRgba8 = planar8;
    planarRgba8.samples = 4;
    TiffSpec planar16 = planar8;
    planar16.bits = 16;
    TiffSpec planarGrayAlpha16 = gray16;
    planarGrayAlpha16.samples = 2;
    planarGrayAlpha16.planar = PLANARCONFIG_SEPARATE;
    TiffSpec gray10 = gray8;
    gray10.bits = 10;
    TiffSpec gray12 = gray8;
    gray12.bits = 12;
    TiffSpec gray12Max = gray12;
    // Below the 4095 that 12 bits allow, so the report shows whether the declared maximum or the
    // bit depth was used.
    gray12Max.maxSample = 3000;
    TiffSpec gray14 = gray8;
    gray14.bits = 14;
    TiffSpec white12 = gray12;
    white12.photometric = PHOTOMETRIC_MINISWHITE;
    TiffSpec rgb4 = rgb8;
    rgb4.bits = 4;
    TiffSpec rgb2 = rgb8;
    rgb2.bits = 2;
    TiffSpec rgb12 = rgb8;
    rgb12.bits = 12;
    // Joins rows that are already packed, one for each plane, in the order in which WriteTiff
    // reads them.
    const auto planes = [](std::initializer_list<std::vector<unsigned char>> rows) {
        std::vector<unsigned char> all;
        for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
        return all;
    };
    TiffSpec palette8 = gray8;
    palette8.photometric = PHOTOMETRIC_PALETTE;
    // The three parts start at 0, 256 and 512. The entries are 16-bit, so full intensity is 65535,
    // and the pixels 0, 1 and 2 come out as the lumas 76, 150 and 29.
    palette8.colourMap.assign(3 * 256, 0);
    palette8.colourMap[0] = 65535;        // index 0: red
    palette8.colourMap[256 + 1] = 65535;  // index 1: green
    palette8.colourMap[2] = 0;
    palette8.colourMap[2 * 256 + 2] = 65535;  // index 2: blue
    // Where white is zero, the stored value is inverted before the window: 65535 - 1500 turns into
    // 1500 and gives 64, and a stored 0 turns into 65535 and is held at 255. The pixel (1, 2, 3)
    // at 2 bits is (85, 170, 255), with luma 25.4 + 99.8 + 29.1 = 154.3. In the full window the
    // 12-bit 4095 is 15.93, so just 16, which is why such files want a window of their own.
    const Case cases[] = {
        {"gray8", gray8, {0, 128, 255}, stImageWindow(), {0, 128, 255}},
        {"white8", white8, {0, 128, 255}, stImageWindow(), {255, 127, 0}},
        {"gray4", gray4, {0x07, 0xF0}, stImageWindow(), {0, 119, 255}},
        {"gray1", gray1, {0xA0}, stImageWindow(), {255, 0, 255}},
        {"gray16_full", gray16, Bytes16({257, 32896, 65535}), stImageWindow(), {1, 128, 255}},
        {"gray16_window", gray16, Bytes16({1500, 2000, 999}), stImageWindow(1000, 3000), {64, 128, 0}},
        {"white16_window",
         white16,
         Bytes16({65535 - 1500, 65535 - 2000, 0}),
         stImageWindow(1000, 3000),
         {64, 128, 255}},
        {"deflate16", deflate16, Bytes16({1500, 2000, 3000}), stImageWindow(1000, 3000), {64, 128, 255}},
        {"lzw8", lzw8, {9, 99, 199}, stImageWindow(), {9, 99, 199}},
        {"rgb8", rgb8, {255, 0, 0, 0, 255, 0, 100, 150, 200}, stImageWindow(), {76, 150, 141}},
        {"rgba8", rgba8, {255, 0, 0, 1, 0, 0, 255, 1, 10, 20, 30, 1}, stImageWindow(), {76, 29, 18}},
        {"rgb16_window",
         rgb16,
         Bytes16({2000, 2000, 2000, 0, 0, 0, 3000, 3000, 3000}),
         stImageWindow(1000, 3000),
         {128, 0, 255}},
        // Planes R, G, B one after the other: through libtiff's RGBA reader.
        {"planar8", planar8, {255, 0, 100, 0, 255, 150, 0, 0, 200}, stImageWindow(), {76, 150, 141}},
        {"palette8", palette8, {0, 1, 2}, stImageWindow(), {76, 150, 29}, 255},
        // Alpha is never applied: (153,153,153) at alpha 100 stays 153.
        {"planar_rgba8",
         planarRgba8,
         planes({{153, 255, 0}, {153, 0, 0}, {153, 0, 255}, {100, 0, 255}}),
         stImageWindow(),
         {153, 76, 29}},
        {"planar16_window",
         planar16,
         planes({Bytes16({2000, 0, 3000}), Bytes16({2000, 0, 3000}), Bytes16({2000, 0, 3000})}),
         stImageWindow(1000, 3000),
         {128, 0, 255},
         65535},
        {"planar_gray_alpha16",
         planarGrayAlpha16,
         planes({Bytes16({1500, 2000, 999}), Bytes16({0, 0, 0})}),
         stImageWindow(1000, 3000),
         {64, 128, 0}},
        // Wide samples go through the window on their stored values:
        // 2048 of 0 ... 4095 is 127.53; 512 of 0 ... 1023 is 127.62.
        {"gray10", gray10, Pack(10, {1023, 512, 1}), stImageWindow(0, 1023), {255, 128, 0}, 1023},
        {"gray12", gray12, Pack(12, {0, 2048, 4095}), stImageWindow(0, 4095), {0, 128, 255}, 4095},
        {"gray12_full_window", gray12, Pack(12, {0, 2048, 4095}), stImageWindow(), {0, 8, 16}, 4095},
        {"gray12_max_sample", gray12Max, Pack(12, {0, 1500, 3000}), stImageWindow(0, 3000), {0, 128, 255}, 3000},
        {"gray14", gray14, Pack(14, {16383, 0, 8192}), stImageWindow(0, 16383), {255, 0, 128}, 16383},
        {"white12", white12, Pack(12, {4095, 2047, 0}), stImageWindow(0, 4095), {0, 128, 255}},
        // Colour samples under 8 bits are scaled first: 4-bit 6 is 102; 2-bit 1, 2, 3 are 85, 170, 255.
        {"rgb4", rgb4, Pack(4, {15, 0, 0, 0, 15, 0, 6, 6, 6}), stImageWindow(), {76, 150, 102}, 15},
        {"rgb2", rgb2, Pack(2, {3, 3, 3, 1, 2, 3, 0, 0, 0}), stImageWindow(), {255, 154, 0}, 3},
        {"rgb12",
         rgb12,
         Pack(12, {2000, 2000, 2000, 0, 0, 0, 3000, 3000, 3000}),
         stImageWindow(1000, 3000),
         {128, 0, 255},
         4095},
    };
    for (const Case& c : cases) {
        const std::string name = folder.File(std::string(c.name) + ".tif");
        ASSERT_TRUE(WriteTiff(name, c.spec, c.data)) << c.name;
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(name), image, c.window, &report), 1)
            << c.name << ": " << report.strReason.GetString();
        EXPECT_EQ(report.nFormat, CImageIO::formatTiff);
        EXPECT_EQ(Pixels(image), std::vector<std::vector<int>>{c.expected}) << c.name;
        // The window counts as used for all samples wider than 8 bits, so 10, 12 and 14 bits are
        // included here.
        EXPECT_EQ(report.bWindowed, c.spec.bits > 8 ? 1 : 0) << c.name;
        if (c.maxSample != 0) {
            EXPECT_EQ(report.nMaxSampleValue, c.maxSample) << c.name;
        }
    }
}

TEST(ImageIoTiff, TiledAndMultiStripFilesComeOutWhole) {
    TempFolder folder;
    // With a tile side of 16 this makes 3 x 2 tiles, where the last column and the last row hold
    // just 5 pixels of the image.
    const int width = 37, height = 21;  // not multiples of the tile side
    // Gray level v(x, y) in every colour channel, so each pixel reads as the
    // level; alpha planes hold something else, never read.
    struct Case {
        const char* name;
        int bits, samples, photometric, planar, tile, rowsPerStrip, compression;
        stImageWindow window;
    } cases[] = {
        {"tiled16", 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 16, 0, COMPRESSION_NONE,
         stImageWindow(0, 60000)},
        {"strips8_deflate", 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 0, 4, COMPRESSION_ADOBE_DEFLATE,
         stImageWindow()},
        {"tiled1", 1, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 16, 0, COMPRESSION_NONE, stImageWindow()},
        {"tiled4_lzw", 4, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 16, 0, COMPRESSION_LZW, stImageWindow()},
        {"tiled12", 12, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, 32, 0, COMPRESSION_NONE,
         stImageWindow(0, 4095)},
        {"tiled_rgb2", 2, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, 16, 0, COMPRESSION_NONE, stImageWindow()},
        {"tiled_planar_rgb8", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 16, 0, COMPRESSION_NONE, stImageWindow()},
        {"tiled_planar_rgba16_deflate", 16, 4, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 16, 0, COMPRESSION_ADOBE_DEFLATE,
         stImageWindow(0, 60000)},
        {"strips_planar_rgb8_lzw", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 0, 4, COMPRESSION_LZW,
         stImageWindow()},
        {"strips_planar_rgb16_whole", 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, 0, height,
         COMPRESSION_ADOBE_DEFLATE, stImageWindow(0, 60000)},
    };
    for (const Case& c : cases) {
        // The largest value a sample of this depth can hold, for instance 3 at 2 bits.
        const unsigned top = (1u << c.bits) - 1u;
        const auto level = [&](int x, int y) {
            // At 16 bits the largest level is 36 * 1000 + 20 * 700 = 50,000, inside the window of
            // 60,000, so nothing is clamped and misplaced tiles stay visible. At lower depths the
            // level wraps to fit the sample.
            return c.bits == 16 ? static_cast<unsigned>(x * 1000 + y * 700)
                                : static_cast<unsigned>(x * 5 + y * 3) % (top + 1);
        };
        TiffSpec spec;
        spec.width = width;
        spec.height = height;
        spec.bits = c.bits;
        spec.samples = c.samples;
        spec.photometric = c.photometric;
        spec.planar = c.planar;
        spec.tile = c.tile;
        spec.rowsPerStrip = c.rowsPerStrip;
        spec.compression = c.compression;
        const std::string name = folder.File(std::string(c.name) + ".tif");
        ASSERT_TRUE(WriteTiff(
            name, spec,
            PackImage(spec,
                      [&](int x, int y, int channel) { return channel == 3 ? (x * 11u) % (top + 1) : level(x, y); })))
            << c.name;
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(name), image, c.window, &report), 1)
            << c.name << ": " << report.strReason.GetString();
        // Equal colour channels have a luma equal to their level, so one formula covers the gray
        // and the colour cases.
        EXPECT_EQ(Pixels(image),
                  Expected(width, height,
                           [&](int x, int y) {
                               const unsigned v = level(x, y);
                               if (c.bits > 8)
                                   return static_cast<int>(detail::Window16(v, static_cast<unsigned>(c.window.nLow),
                                                                            static_cast<unsigned>(c.window.nHigh)));
                               // Exact without rounding, since 255 is a multiple of 1, 3, 15 and
                               // 255, the values that `top` takes up to 8 bits.
                               return static_cast<int>(v * 255u / top);
                           }))
            << c.name;
    }
}

// Orientation: pixel (x, y) of the image is stored at column sx, row sy of
// the file, by the tag's definitions (5 ... 8: stored rows are image columns).
void StoredAt(int orientation, int x, int y, int storedWidth, int storedHeight, int& sx, int& sy) {
    // Both sizes are those of the stored image. For 5 to 8 the roles swap: x runs over the stored
    // rows and y over the stored columns. With orientation 6 and 5 x 150 stored pixels, image
    // pixel (0, 0) comes from column 0, row 149.
    const int w = storedWidth, h = storedHeight;
    switch (orientation) {
        case 2:
            sx = w - 1 - x;
            sy = y;
            break;
        case 3:
            sx = w - 1 - x;
            sy = h - 1 - y;
            break;
        case 4:
            sx = x;
            sy = h - 1 - y;
            break;
        case 5:
            sx = y;
            sy = x;
            break;
        case 6:
            sx = y;
            sy = h - 1 - x;
            break;
        case 7:
            sx = w - 1 - y;
            sy = h - 1 - x;
            break;
        case 8:
            sx = w - 1 - y;
            sy = x;
            break;
        // Orientation 1, where the stored image is already upright.
        default:
            sx = x;
            sy = y;
            break;
    }
}

TEST(ImageIoTiff, OrientationIsAppliedOnceToTheWholeImageOnEveryPath) {
    TempFolder folder;
    // 150 rows: more than one band of libtiff's RGBA reader.
    const int width = 5, height = 150;
    // Neighbouring columns are 50 levels apart and neighbouring rows one, so mirroring, turning or
    // applying the orientation twice changes the result.
    const auto stored = [](int x, int y) { return static_cast<unsigned>((x * 50 + y) % 256); };
    TiffSpec gray;
    gray.width = width;
    gray.height = height;
    // 150 rows make 21 strips of 7 and a last one of 3, so the reader also meets a short strip.
    // The tiled variant copies this value but does not use it.
    gray.rowsPerStrip = 7;
    TiffSpec tiled = gray;
    tiled.tile = 16;
    TiffSpec cmyk = gray;  // read through libtiff's RGBA reader
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.samples = 4;
    // All three planes get the same level, so the luma is the level and one expectation serves all
    // four kinds.
    TiffSpec planar = gray;
    planar.photometric = PHOTOMETRIC_RGB;
    planar.samples = 3;
    planar.planar = PLANARCONFIG_SEPARATE;
    struct Case {
        const char* name;
        TiffSpec spec;
    } kinds[] = {{"strips", gray}, {"tiles", tiled}, {"cmyk", cmyk}, {"planar", planar}};
    for (const Case& kind : kinds) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            TiffSpec spec = kind.spec;
            spec.orientation = orientation;
            const std::string name = folder.File(std::string(kind.name) + std::to_string(orientation) + ".tif");
            // CMYK: no ink but black, K = 255 - level, reads as the level.
            ASSERT_TRUE(WriteTiff(name, spec, PackImage(spec, [&](int x, int y, int channel) {
                                      if (spec.photometric != PHOTOMETRIC_SEPARATED) return stored(x, y);
                                      return channel == 3 ? 255u - stored(x, y) : 0u;
                                  })));
            CImageBuffer image;
            stImageReport report;
            ASSERT_EQ(CImageIO::Load(CString(name), image, stImageWindow(), &report), 1)
                << name << ": " << report.strReason.GetString();
            const bool transposed = orientation >= 5;
            // The report keeps the width as stored, even where the image delivered is turned and
            // is 150 pixels wide.
            EXPECT_EQ(report.nWidth, width);
            // For orientations 5 to 8 the expected image has its sides swapped. Each of its pixels
            // is looked up in the stored pattern through StoredAt.
            EXPECT_EQ(Pixels(image), Expected(transposed ? height : width, transposed ? width : height,
                                              [&](int x, int y) {
                                                  int sx = 0, sy = 0;
                                                  StoredAt(orientation, x, y, width, height, sx, sy);
                                                  return static_cast<int>(stored(sx, sy));
                                              }))
                << kind.name << " orientation " << orientation;
        }
    }
}

// A copy of a strip-organised TIFF with every strip cut to `fraction` of its
// bytes and the byte counts saying so: a file libtiff opens and reads whose
// compressed strips end early (libjpeg then only warns).
bool CopyWithStripsCut(const std::string& from, const std::string& to, double fraction) {
    // The output is opened only after the input, so a missing source leaves no new file. Both
    // handles start as null on failure, which the closing lines at the end rely on.
    TIFF* in = TIFFOpen(from.c_str(), "r");
    TIFF* out = in != nullptr ? TIFFOpen(to.c_str(), "w") : nullptr;
    bool ok = out != nullptr;
    if (ok) {
        // TIFFGetField writes through the pointer it is given, so the variable must have the width
        // of the tag. That is why the tags are split into a 32-bit and a 16-bit group.
        std::uint32_t u32 = 0;
        std::uint16_t u16 = 0, a = 0, b = 0;
        for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP})
            if (TIFFGetField(in, tag, &u32)) TIFFSetField(out, tag, u32);
        for (ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG,
                           TIFFTAG_COMPRESSION})
            if (TIFFGetField(in, tag, &u16)) TIFFSetField(out, tag, u16);
        if (TIFFGetField(in, TIFFTAG_YCBCRSUBSAMPLING, &a, &b)) TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, a, b);
        void* tables = nullptr;
        // The tables that the JPEG strips share are kept in this tag and not in the strips.
        // Without them the copied strips could not be decoded at all, and the test would show a
        // different fault.
        if (TIFFGetField(in, TIFFTAG_JPEGTABLES, &u32, &tables)) TIFFSetField(out, TIFFTAG_JPEGTABLES, u32, tables);
        std::vector<unsigned char> raw;
        for (std::uint32_t strip = 0; ok && strip < TIFFNumberOfStrips(in); ++strip) {
            raw.resize(static_cast<std::size_t>(TIFFRawStripSize(in, strip)));
            // Reads the strip as stored, without decompressing it, so the copy differs from the
            // source in its length alone.
            const tmsize_t got = TIFFReadRawStrip(in, strip, raw.data(), static_cast<tmsize_t>(raw.size()));
            // The byte count is cut down to a whole number: a planar strip of 64 * 64 = 4096 bytes
            // at 0.6 keeps 2457. libtiff records the shorter length, so the directory of the copy
            // agrees with the file and the damage shows up only when the pixels are read.
            ok = got > 0 && TIFFWriteRawStrip(out, strip, raw.data(), static_cast<tmsize_t>(got * fraction)) >= 0;
        }
    }
    if (out != nullptr) TIFFClose(out);
    if (in != nullptr) TIFFClose(in);
    return ok;
}

TEST(ImageIoTiff, DamagedPixelDataIsRefusedOnEveryPath) {
    TempFolder folder;
    const auto texture = [](int x, int y, int channel) {
        return static_cast<unsigned>((x * 7 + y * 13 + channel * 50) % 256);
    };
    TiffSpec planar;
    planar.width = 64;
    planar.height = 64;
    planar.rowsPerStrip = 64;  // one strip a plane
    planar.photometric = PHOTOMETRIC_RGB;
    planar.samples = 3;
    planar.planar = PLANARCONFIG_SEPARATE;
    TiffSpec cmyk = planar;
    cmyk.planar = PLANARCONFIG_CONTIG;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    cmyk.samples = 4;
    TiffSpec jpegGray = planar;
    jpegGray.planar = PLANARCONFIG_CONTIG;
    jpegGray.photometric = PHOTOMETRIC_MINISBLACK;
    jpegGray.samples = 1;
    jpegGray.compression = COMPRESSION_JPEG;
    // libtiff's JPEG codec needs strips whose row count is a multiple of 8 times the vertical
    // subsampling. 16 serves both the gray files and subsampled YCbCr.
    jpegGray.rowsPerStrip = 16;
    TiffSpec jpegYcbcr = jpegGray;
    jpegYcbcr.photometric = PHOTOMETRIC_YCBCR;  // through libtiff's RGBA reader
    jpegYcbcr.samples = 3;
    const auto written = [&](const char* name, const TiffSpec& spec) {
        const std::string path = folder.File(name);
        EXPECT_TRUE(WriteTiff(path, spec, PackImage(spec, texture))) << name;
        return path;
    };
    struct Kind {
        const char* name;  // of the damaged file
        TiffSpec spec;
        double kept;  // of each strip's bytes
    };
    std::vector<Kind> kinds = {{"planar_strips_60.tif", planar, 0.6}, {"cmyk_strips_60.tif", cmyk, 0.6}};
    // libtiff can be built without JPEG, and then WriteTiff could not make these two files.
    if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) {
        kinds.push_back({"jpeg_gray_strips_half.tif", jpegGray, 0.5});
        kinds.push_back({"jpeg_ycbcr_strips_half.tif", jpegYcbcr, 0.5});
    }
    std::vector<Malformed> cases;
    for (const Kind& kind : kinds) {
        const std::string whole = written((std::string("whole_") + kind.name).c_str(), kind.spec);
        CImageBuffer image;
        // The undamaged file has to load first. Without this check, a layout that the reader
        // refuses anyway would pass as a detected fault.
        ASSERT_EQ(LoadOrFail(whole, image), 1) << kind.name << ": the undamaged file reads";
        const std::string damaged = folder.File(std::string("cut_") + kind.name);
        ASSERT_TRUE(CopyWithStripsCut(whole, damaged, kind.kept)) << kind.name;
        const std::vector<unsigned char> bytes = ReadAll(damaged);
        // The bytes are captured by value, because `bytes` ends with this turn of the loop while
        // the lambda runs later, in ExpectRefused.
        cases.push_back({kind.name, [bytes] { return bytes; }, CImageIO::errorMalformed});
    }
    ExpectRefused(cases);
}

// A tiny file whose one IFD claims a huge image: width and height tags and
// one strip of one byte at offset 200, so any limit must be applied before
// the pixels are read.
std::vector<unsigned char> ClaimTiff(std::uint32_t width, std::uint32_t height) {
    // Little-endian TIFF with its directory at offset 8, directly after this header. The file is
    // put together by hand, since libtiff would not write a directory that claims more pixels than
    // were stored.
    std::vector<unsigned char> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // Pairs of tag number and field type. TIFF requires the entries in ascending order of their
    // tags, so a new one has to go in its place, with its value at the same position in the list
    // below and the entry count and the loop bound raised.
    const std::uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {262, 3}, {273, 4}, {278, 4}, {279, 4}};
    // The second `height` is the number of rows in a strip. Equal to the image height, it makes
    // the whole image one strip, so a single offset and a single byte count are enough.
    const std::uint32_t values[] = {width, height, 8, 1, 200, height, 1};
    b.push_back(7);
    b.push_back(0);
    for (int i = 0; i < 7; ++i) {
        std::vector<unsigned char> entry(12, 0);
        Put16(entry, 0, tags[i][0]);
        Put16(entry, 2, tags[i][1]);
        Put32(entry, 4, 1);
        // Works for both field types: a 16-bit value has to stand in the first two bytes of the
        // field, and in little-endian order that is where its low half goes.
        Put32(entry, 8, values[i]);
        b.insert(b.end(), entry.begin(), entry.end());
    }
    // An offset of zero for the next directory ends the list.
    b.insert(b.end(), 4, 0);
    // The directory ends at byte 8 + 2 + 7 * 12 + 4 = 98. Growing the file to 256 bytes makes the
    // strip at offset 200 lie inside it, so the strip is really there but far too short.
    b.resize(256, 0);
    return b;
}

TEST(ImageIoTiff, MalformedFilesAreRefusedWithTheirReason) {
    TempFolder folder;
    TiffSpec gray8;
    gray8.width = 8;
    gray8.height = 8;
    const std::string good = folder.File("good.tif");
    ASSERT_TRUE(WriteTiff(good, gray8, std::vector<unsigned char>(64, 50)));
    const std::vector<unsigned char> valid = ReadAll(good);
    TiffSpec floats = gray8;
    // A valid file that libtiff itself writes and reads, so the refusal comes from this library's
    // own choice of sample formats. The signed 16-bit file below is of the same kind.
    floats.bits = 32;
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    const std::string floatName = folder.File("float.tif");
    ASSERT_TRUE(WriteTiff(floatName, floats, std::vector<unsigned char>(8 * 8 * 4, 0)));
    const std::vector<unsigned char> floatBytes = ReadAll(floatName);
    TiffSpec signed16 = gray8;
    signed16.bits = 16;
    signed16.sampleFormat = SAMPLEFORMAT_INT;
    const std::string signedName = folder.File("signed.tif");
    ASSERT_TRUE(WriteTiff(signedName, signed16, std::vector<unsigned char>(8 * 8 * 2, 0)));
    const std::vector<unsigned char> signedBytes = ReadAll(signedName);
    // The two large claims must be refused for their size. claim(16, 16) passes the limits and
    // fails later, since 256 pixels are expected from a strip that declares one byte.
    const auto claim = [](std::uint32_t width, std::uint32_t height) { return ClaimTiff(width, height); };
    std::vector<Malformed> cases = {
        {"magic_only.tif",
         [] {
             // The file ends before the offset of the directory. Unlike a cut BMP or PNG, a cut
             // TIFF is expected to be reported as malformed.
             return std::vector<unsigned char>{'I', 'I', 42, 0};
         },
         CImageIO::errorMalformed},
        {"ifd_past_end.tif", [] { return std::vector<unsigned char>{'M', 'M', 0, 42, 0x7F, 0, 0, 0}; },
         CImageIO::errorMalformed},
        {"rows_cut.tif",
         [&] {
             auto b = valid;
             // libtiff writes the directory behind the pixels, so the first 20 bytes keep the
             // header but lose the directory it points to.
             b.resize(20);
             return b;
         },
         CImageIO::errorMalformed},
        {"float32.tif", [&] { return floatBytes; }, CImageIO::errorUnsupported},
        {"signed16.tif", [&] { return signedBytes; }, CImageIO::errorUnsupported},
        {"side_1000001.tif", [&] { return claim(1000001, 1); }, CImageIO::errorTooLarge},
        {"count_46341.tif", [&] { return claim(46341, 46341); }, CImageIO::errorTooLarge},
        {"strip_past_end.tif", [&] { return claim(16, 16); }, CImageIO::errorMalformed},
    };
    ExpectRefused(cases);
}

#endif  // VELTO_IO_HAVE_TIFF

// ---------------------------------------------------------------- memory follows the data

// Short files whose headers claim 1,000,000 x 1,073 pixels (a gigabyte of
// rows, inside the size limits) are refused without anything near that size
// being allocated: memory grows with the rows that decode.
TEST(ImageIoLoad, AShortFileClaimingAHugeImageAllocatesOnlyWhatItHolds) {
    struct Case {
        const char* name;
        std::function<std::vector<unsigned char>()> bytes;
    };
    std::vector<Case> cases;
#if VELTO_IO_HAVE_PNG
    // A stored deflate block of ten bytes: the filter byte and nine pixels.
    const auto claimPng = [](bool interlaced) {
        // 1,073,000,000 pixels stay just under the limit of 2^30 = 1,073,741,824, so the size
        // check lets the file through and the reader has to notice the missing data by itself.
        std::vector<unsigned char> b = PngStart(1000000, 1073);
        if (interlaced) {
            // PngStart has no parameter for interlacing, so the start is built again. The header
            // byte must be changed before AddChunk computes the checksum, otherwise the file would
            // be refused for that instead.
            b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            std::vector<unsigned char> ihdr = Ihdr(1000000, 1073, 8, 0);
            ihdr[12] = 1;
            AddChunk(b, "IHDR", ihdr);
        }
        // The block header states a length of ten and its complement, so the number of bytes
        // appended on the next line must stay ten as well.
        std::vector<unsigned char> idat = {0x78, 0x01, 0x00, 0x0A, 0x00, 0xF5, 0xFF};
        idat.resize(idat.size() + 10, 7);
        AddChunk(b, "IDAT", idat);
        AddChunk(b, "IEND", {});
        return b;
    };
    cases.push_back({"claim.png", [&] { return claimPng(false); }});
    cases.push_back({"claim_adam7.png", [&] { return claimPng(true); }});
#endif
#if VELTO_IO_HAVE_TIFF
    cases.push_back({"claim.tif", [] { return ClaimTiff(1000000, 1073); }});
#endif
    TempFolder folder;
    for (const Case& c : cases) {
        const std::string name = folder.File(c.name);
        const std::vector<unsigned char> bytes = c.bytes();
        // Makes sure that the files are as small as the test claims: the PNG without interlacing
        // has 74 bytes and the TIFF 256.
        EXPECT_LT(bytes.size(), 300u) << c.name;
        WriteAll(name, bytes);
        CImageBuffer image;
        stImageReport report;
        // The maximum is reset before tracking starts. Between the two switches there is nothing
        // but the Load call, so no allocation of the test itself is counted.
        g_largest = 0;
        g_trackLargest = true;
        const int loaded = CImageIO::Load(CString(name), image, stImageWindow(), &report);
        g_trackLargest = false;
        EXPECT_EQ(loaded, 0) << c.name;
        // Shows that the header was read and its width reported, so the file was not turned away
        // before the reader knew of the huge size.
        EXPECT_EQ(report.nWidth, 1000000) << c.name << ": " << report.strReason.GetString();
        // 2^26 bytes are 64 MiB, about a sixteenth of the gigabyte that the claimed image would
        // take. The bound is on the largest single request, not on the sum.
        EXPECT_LT(g_largest.load(), std::size_t{1} << 26) << c.name << ": " << report.strReason.GetString();
    }
}

// ---------------------------------------------------------------- files written by another program

// Python's PIL writes the files, at test time; the expected pixels come from
// the same formulas here, through the rules above.
const char* const kPilScript = R"(
import sys
from PIL import Image
folder = sys.argv[1]
W, H = 23, 17
def colour(x, y): return ((x * 37 + y * 11) % 256, (x * 5 + y * 53) % 256, (x * 91 + y * 7) % 256)
def gray(x, y): return (x * 13 + y * 29) % 256
def wide(x, y): return (x * 2741 + y * 977) % 65536
def make(mode, value):
    image = Image.new(mode, (W, H))
    image.putdata([value(x, y) for y in range(H) for x in range(W)])
    return image
g = make('L', gray); c = make('RGB', colour)
g.save(folder + '/gray.png'); g.save(folder + '/gray.tif'); g.save(folder + '/gray.bmp')
c.save(folder + '/rgb.png'); c.save(folder + '/rgb.bmp'); c.save(folder + '/rgb_lzw.tif', compression='tiff_lzw')
make('RGBA', lambda x, y: colour(x, y) + ((x * 7) % 256,)).save(folder + '/rgba.png')
make('RGBA', lambda x, y: colour(x, y) + (255,)).save(folder + '/rgba.bmp')
make('LA', lambda x, y: (gray(x, y), (y * 9) % 256)).save(folder + '/la.png')
make('1', lambda x, y: 255 * ((x + y) % 2)).save(folder + '/bilevel.png')
p = make('P', gray); p.putpalette([v for i in range(256) for v in (i, 255 - i, (i * 3) % 256)]); p.save(folder + '/palette.png')
w = Image.new('I;16', (W, H)); w.putdata([wide(x, y) for y in range(H) for x in range(W)])
w.save(folder + '/wide.png'); w.save(folder + '/wide.tif', compression='tiff_deflate')
make('CMYK', lambda x, y: (0, 0, 0, 0) if x < W // 2 else (0, 0, 0, 255)).save(folder + '/cmyk.tif')
)";

// Runs the interpreter once and looks at its exit status, which is 0 when the import works. A
// missing interpreter gives another status, so it also counts as no PIL.
bool HavePil() { return std::system(VELTO_PYTHON " -c 'import PIL' >/dev/null 2>&1") == 0; }

TEST(ImageIoOtherWriters, FilesWrittenByPilAreReadByTheRules) {
    if (!HavePil()) GTEST_SKIP() << "Python's PIL is not installed (scripts/bootstrap installs python3-pil)";
    TempFolder folder;
    const std::string script = folder.File("write.py");
    // The range ends before the terminating null, which must not become part of the script.
    WriteAll(script, std::vector<unsigned char>(kPilScript, kPilScript + std::strlen(kPilScript)));
    // The folder is handed over as the first argument, where the script looks for the place to
    // write its files. A script that fails ends the test here, before any missing file could be
    // taken for a reader fault.
    ASSERT_EQ(std::system((std::string(VELTO_PYTHON " ") + script + " " + folder.Path().string()).c_str()), 0);

    // These sizes and the three formulas below repeat those in kPilScript and must be changed
    // together with them.
    const int W = 23, H = 17;
    const auto gray = [](int x, int y) { return (x * 13 + y * 29) % 256; };
    const auto luma = [](int x, int y) {
        const Rgb p = Colour(x, y);
        return static_cast<int>(detail::Luma(p.r, p.g, p.b));
    };
    // Reaches 22 * 2741 + 16 * 977 = 75,934, so it wraps past 65535 and samples from the whole
    // 16-bit range occur.
    const auto wide = [](int x, int y) { return static_cast<unsigned>((x * 2741 + y * 977) % 65536); };
    struct Case {
        const char* file;
        int format;
        stImageWindow window;
        std::function<int(int, int)> expected;
    };
    std::vector<Case> cases = {
        {"gray.bmp", CImageIO::formatBmp, stImageWindow(), gray},
        {"rgb.bmp", CImageIO::formatBmp, stImageWindow(), luma},
        {"rgba.bmp", CImageIO::formatBmp, stImageWindow(), luma},
    };
    if (CImageIO::HasFormat(CImageIO::formatPng)) {
        // The 16-bit file is listed twice: once with the full window and once with 1000 ... 30000,
        // where values on both sides are clamped.
        const std::vector<Case> png = {
            {"gray.png", CImageIO::formatPng, stImageWindow(), gray},
            {"rgb.png", CImageIO::formatPng, stImageWindow(), luma},
            {"rgba.png", CImageIO::formatPng, stImageWindow(), luma},
            {"la.png", CImageIO::formatPng, stImageWindow(), gray},
            {"bilevel.png", CImageIO::formatPng, stImageWindow(), [](int x, int y) { return 255 * ((x + y) % 2); }},
            {"palette.png", CImageIO::formatPng, stImageWindow(),
             [&](int x, int y) {
                 // The gray formula gives the palette index here, and the index gives the colour
                 // (i, 255 - i, 3i mod 256), as set in the script.
                 const unsigned i = static_cast<unsigned>(gray(x, y));
                 return static_cast<int>(detail::Luma(i, 255 - i, (i * 3) % 256));
             }},
            {"wide.png", CImageIO::formatPng, stImageWindow(),
             [&](int x, int y) { return static_cast<int>(detail::Window16(wide(x, y), 0, 65535)); }},
            {"wide.png", CImageIO::formatPng, stImageWindow(1000, 30000),
             [&](int x, int y) { return static_cast<int>(detail::Window16(wide(x, y), 1000, 30000)); }},
        };
        // Copying the cases is enough, although `png` ends with this block: their lambdas refer to
        // `gray` and `wide`, which live as long as the test.
        cases.insert(cases.end(), png.begin(), png.end());
    }
    if (CImageIO::HasFormat(CImageIO::formatTiff)) {
        // In the CMYK file the columns 0 to 10 have no ink and read as white, 255. From column 11
        // = 23 / 2 on there is full black, which reads as 0.
        const std::vector<Case> tiff = {
            {"gray.tif", CImageIO::formatTiff, stImageWindow(), gray},
            {"rgb_lzw.tif", CImageIO::formatTiff, stImageWindow(), luma},
            {"wide.tif", CImageIO::formatTiff, stImageWindow(1000, 30000),
             [&](int x, int y) { return static_cast<int>(detail::Window16(wide(x, y), 1000, 30000)); }},
            {"cmyk.tif", CImageIO::formatTiff, stImageWindow(), [](int x, int) { return x < 23 / 2 ? 255 : 0; }},
        };
        cases.insert(cases.end(), tiff.begin(), tiff.end());
    }
    for (const Case& c : cases) {
        CImageBuffer image;
        stImageReport report;
        ASSERT_EQ(CImageIO::Load(CString(folder.File(c.file)), image, c.window, &report), 1)
            << c.file << ": " << report.strReason.GetString();
        EXPECT_EQ(report.nFormat, c.format) << c.file;
        EXPECT_EQ(Pixels(image), Expected(W, H, c.expected)) << c.file;
    }
}

}  // namespace
