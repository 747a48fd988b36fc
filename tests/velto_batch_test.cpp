// velto's batches: many files from the command line or a list, one JSON line
// per file in input order, a bad file that does not stop the batch, the exit
// code rule, the same output for every -j, and --shard splitting a lot so
// that every file is taken exactly once.
#include "velto_runner.h"

#include <veltobuffer/imageio.h>

#include <gtest/gtest.h>

#if VELTO_IO_HAVE_TIFF
#include <tiffio.h>
#endif

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using velto_test::VeltoRun;
using velto_test::WriteGrayBmp;

// A final newline adds no empty entry, so "a\nb" and "a\nb\n" both give two lines, while an empty
// line in the middle is kept. The tests can therefore compare the size with the number of files.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // After an unterminated last line this is one past the size, which ends the loop.
        start = end + 1;
    }
    return lines;
}

// The value of "key" in a one-line JSON object ("" when absent): enough for
// strings without escapes and for numbers.
std::string Value(const std::string& line, const std::string& key) {
    // The tag includes the colon and one space, so it matches keys as the batch lines write them,
    // and the first match wins. In {"file": "a.bmp", "width": 96} the key width gives 96.
    const std::string tag = "\"" + key + "\": ";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    std::size_t start = at + tag.size();
    // A string runs to the next quote and is returned without its quotes. Anything else runs to
    // the comma or brace that ends it.
    if (line[start] == '"') {
        const std::size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    std::size_t end = start;
    while (end < line.size() && line[end] != ',' && line[end] != '}') ++end;
    return line.substr(start, end - start);
}

#if VELTO_IO_HAVE_TIFF
// A gray TIFF of 8 or 16 bits a sample (as Sample is), in strips of
// rowsPerStrip rows compressed by `compression`.
template <typename Sample>
void WriteTiff(const std::string& name, int width, int height, const std::vector<Sample>& pixels,
               std::uint16_t compression, std::uint32_t rowsPerStrip) {
    // The ASSERT macros return from this helper alone, so the calling test goes on after a
    // failure.
    TIFF* tif = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    // TIFFSetField takes variable arguments, which the compiler cannot convert, so each value is
    // cast to the width libtiff reads for that tag.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    // 8 for unsigned char and 16 for uint16_t, so the declared depth follows the sample type.
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sizeof(Sample)));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // TIFFWriteScanline takes a pointer to non-const data, so each row goes through this copy and
    // the caller's pixels stay untouched.
    std::vector<Sample> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::copy(&pixels[static_cast<std::size_t>(y * width)], &pixels[static_cast<std::size_t>(y * width + width)],
                  row.begin());
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0), 0);
    }
    // Closing also writes out the last strip and the directory. Before this the file is not a
    // readable TIFF.
    TIFFClose(tif);
}
#endif

// An 8-bit gray TIFF, deflate-compressed in strips of 8 rows.
void WriteGrayTiff(const std::string& name, int width, int height, const std::vector<unsigned char>& pixels) {
#if VELTO_IO_HAVE_TIFF
    // Eight rows a strip splits the 64 rows of a test frame into 8 strips, so reading one back has
    // to join several.
    WriteTiff(name, width, height, pixels, COMPRESSION_ADOBE_DEFLATE, 8);
#else
    (void)name, (void)width, (void)height, (void)pixels;
#endif
}

// Adds to the shared fixture the pictures and options these batch tests have in common. The two
// belong together, as the options describe the stripes that MakeFrames draws.
class VeltoBatch : public velto_test::VeltoTest {
protected:
    // Frames of crossed stripes, each with its own contrast, as 8-bit BMP,
    // gray PNG and gray TIFF (when built in) in turn: "fNN.bmp", ".png", ".tif".
    std::vector<std::string> MakeFrames(int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            std::vector<unsigned char> pixels(96 * 64);
            // Both stripe patterns repeat every 12 pixels, which is the period Options gives to
            // pitch. The brightest pixel is 40 + 30 + 3i + 60 + 4, so the value fits a byte up to
            // i = 40, where it is 254. A larger count would wrap around.
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 96; ++x)
                    pixels[static_cast<std::size_t>(y * 96 + x)] = static_cast<unsigned char>(
                        40 + ((x % 12 < 5) ? 30 + 3 * i : 0) + ((y % 12 < 4) ? 60 : 0) + (x * 7 + y * 13 + i) % 5);
            // When a format is not built in, its turn falls to BMP, so the number of frames stays
            // the same in every build.
            const bool png = i % 3 == 1 && CImageIO::HasFormat(CImageIO::formatPng);
            const bool tiff = i % 3 == 2 && VELTO_IO_HAVE_TIFF;
            // The number leads the name, giving f00.bmp, f01.png, f02.tif, f03.bmp and so on.
            const std::string name = Path(Printf2("f%02d", i) + (png ? ".png" : tiff ? ".tif" : ".bmp"));
            if (tiff) {
                WriteGrayTiff(name, 96, 64, pixels);
            } else if (png) {
                COwnerBuffer image(96, 64);
                // Each row is placed through its own address, so nothing is assumed about the
                // distance between rows in the buffer.
                for (int y = 0; y < 64; ++y)
                    std::copy(&pixels[static_cast<std::size_t>(y * 96)], &pixels[static_cast<std::size_t>(y * 96 + 96)],
                              image.GetDataAddress(0, y));
                // EXPECT, because this function returns a value and ASSERT would not compile here.
                EXPECT_EQ(CImageIO::SaveGrayPng(CString(name), image), 1);
            } else {
                WriteGrayBmp(name, 96, 64, pixels);
            }
            names.push_back(name);
        }
        return names;
    }
    // The buffer holds 31 characters and snprintf cuts anything longer, which is ample for
    // "f%02d".
    static std::string Printf2(const char* format, int value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    // The options a command needs on the test frames: pitch its period,
    // match a template (a 24 x 24 piece of the stripes).
    std::vector<std::string> Options(const std::string& command) {
        if (command == "pitch") return {"--nominal", "12,12", "--window", "30,30", "--range", "2,2"};
        // Only pitch and match need more than the file names.
        if (command != "match") return {};
        // The piece is the stripe pattern as it looks from (20, 16) on. As 20 % 12 is 8, its first
        // bright column is x = 4. It has the contrast of frame 0 but leaves out the small ripple
        // added to the frames, so it resembles them without being an exact copy.
        std::vector<unsigned char> piece(24 * 24);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                piece[static_cast<std::size_t>(y * 24 + x)] =
                    static_cast<unsigned char>(40 + (((x + 20) % 12 < 5) ? 30 : 0) + (((y + 16) % 12 < 4) ? 60 : 0));
        // Asking for the match options also writes the template file, so this needs the test's
        // folder and writes the file anew on each call.
        WriteGrayBmp(Path("template.bmp"), 24, 24, piece);
        return {"--template", Path("template.bmp")};
    }
};

TEST_F(VeltoBatch, ABadFileInTheMiddleGetsItsLineAndTheBatchGoesOn) {
    std::vector<std::string> files = MakeFrames(4);
    // Four bytes that begin none of the supported formats, so the file can be opened but not
    // recognised.
    velto_test::WriteAll(Path("bad.bmp"), std::vector<unsigned char>{'n', 'o', 'p', 'e'});
    // The order becomes f00, f01, bad, f02, f03. The bad file has good ones on both sides, which
    // shows that the batch goes on after it.
    files.insert(files.begin() + 2, Path("bad.bmp"));
    for (const char* command : {"focus", "noise", "pitch", "match"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "--jsonl"};
        const std::vector<std::string> options = Options(command);
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), files.begin(), files.end());
        const VeltoRun run = Velto(args);
        EXPECT_EQ(run.code, 2) << "a file that cannot be read gives 2";
        const std::vector<std::string> lines = Lines(run.out);
        // The checks below index the lines by file number, so a wrong count has to end the test
        // here.
        ASSERT_EQ(lines.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(Value(lines[i], "file"), files[i]) << "input order";
            EXPECT_EQ(lines[i].front(), '{');
            EXPECT_EQ(lines[i].back(), '}');
        }
        // Index 2 is where the bad file was inserted.
        EXPECT_NE(Value(lines[2], "error").find("is not a BMP, PNG or TIFF file"), std::string::npos) << lines[2];
        // Value gives an empty string for a key that is absent, so this holds for lines without an
        // error field.
        for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(Value(lines[i], "error"), "") << lines[i];
        // Standard error holds the summary only (no progress: it is not a terminal).
        ASSERT_EQ(run.err.size(), 1u);
        // The searched text stops after the last count and its comma, leaving the rest of the
        // summary line unchecked.
        EXPECT_NE(
            run.err[0].find(std::string("velto ") + command + ": 5 files, 4 accepted, 0 rejected, 1 unreadable, "),
            std::string::npos)
            << run.err[0];
        // A progress display would rewrite its line with carriage returns.
        EXPECT_EQ(run.err[0].find('\r'), std::string::npos);
    }
}

TEST_F(VeltoBatch, PerFileFieldsAreThoseOfJson) {
    const std::vector<std::string> files = MakeFrames(1);
    for (const char* command : {"focus", "noise", "pitch", "match"}) {
        SCOPED_TRACE(command);
        const std::vector<std::string> options = Options(command);
        std::vector<std::string> single = {command, files[0], "--json"}, batch = {command, "--jsonl", files[0]};
        single.insert(single.end(), options.begin(), options.end());
        batch.insert(batch.end(), options.begin(), options.end());
        const VeltoRun one = Velto(single);
        const VeltoRun many = Velto(batch);
        // Both runs see the same single file, so the exit codes must agree as well as the fields.
        ASSERT_EQ(one.code, many.code);
        ASSERT_EQ(Lines(many.out).size(), 1u);
        // focus --json is an array of these objects; the others one object.
        std::string object = one.out;
        // Cuts from the first opening brace to the last closing one, which drops the array
        // brackets. With one file the array holds one object, so the cut is exactly that object.
        if (std::string(command) == "focus")
            object = object.substr(object.find('{'), object.rfind('}') - object.find('{') + 1);
        // The single form may be spread over lines and indented while the batch form is one line,
        // so spaces and newlines are dropped from both before they are compared. The order of the
        // fields still counts.
        std::string flat;
        for (char c : object)
            if (c != '\n' && c != ' ') flat += c;
        // match's own object names its files "search" and "template"; the
        // batch line puts "file" before them.
        if (std::string(command) == "match") flat = "{\"file\":\"" + files[0] + "\"," + flat.substr(1);
        // The batch output loses its final newline the same way.
        std::string line;
        for (char c : many.out)
            if (c != '\n' && c != ' ') line += c;
        EXPECT_EQ(line, flat);
    }
}

TEST_F(VeltoBatch, OutputIsTheSameForEveryJobCount) {
    // More files than the largest job count, so with eight jobs some must take a second file while
    // others are still at work.
    const std::vector<std::string> files = MakeFrames(24);
    for (const char* command : {"focus", "noise", "pitch", "match"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> base = {command, "--jsonl"};
        const std::vector<std::string> options = Options(command);
        base.insert(base.end(), options.begin(), options.end());
        base.insert(base.end(), files.begin(), files.end());
        std::vector<std::string> one = base, eight = base, three = base;
        // Inserted right after the command, which keeps the files last. The three runs also cover
        // three spellings: -j 1, -j8 and --jobs 3.
        one.insert(one.begin() + 1, {"-j", "1"});
        eight.insert(eight.begin() + 1, "-j8");
        three.insert(three.begin() + 1, {"--jobs", "3"});
        const VeltoRun a = Velto(one), b = Velto(eight), c = Velto(three);
        // Without this, three empty outputs would count as equal.
        EXPECT_EQ(Lines(a.out).size(), files.size());
        // Compared byte for byte, so lines out of input order fail even if each line is right. The
        // summary on standard error is not compared.
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.out, c.out);
        EXPECT_EQ(a.code, b.code);
    }
}

TEST_F(VeltoBatch, ShardsTakeEveryFileExactlyOnce) {
    const std::vector<std::string> files = MakeFrames(11);
    std::string list;
    for (const std::string& file : files) list += file + "\n";
    velto_test::WriteAll(Path("list.txt"), std::vector<unsigned char>(list.begin(), list.end()));
    // Covers a single shard, splits with and without a remainder, one file per shard (11), and
    // more shards than files (13).
    for (int n : {1, 2, 3, 4, 11, 13}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        // Counts how often each file turns up over all shards of one split.
        std::map<std::string, int> seen;
        for (int k = 0; k < n; ++k) {
            const VeltoRun run = Velto({"focus", "--jsonl", "--files-from", Path("list.txt"), "--shard",
                                        std::to_string(k) + "/" + std::to_string(n)});
            // With 13 shards the last two get no file, and that must still count as success.
            ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
            // Starts again at 0 for each shard, since the order is checked within one run.
            std::size_t previous = 0;
            for (const std::string& line : Lines(run.out)) {
                const std::string file = Value(line, "file");
                ++seen[file];
                // Every N-th file from the K-th, in input order.
                const std::size_t index =
                    static_cast<std::size_t>(std::find(files.begin(), files.end(), file) - files.begin());
                // For N = 3 and K = 1 the shard must hold files 1, 4, 7 and 10. A name that is not
                // in the list gets index 11, one past the last file.
                EXPECT_EQ(static_cast<int>(index % n), k) << file;
                // Not strictly greater, because the first file of shard 0 has index 0, equal to
                // the starting value.
                EXPECT_GE(index, previous);
                previous = index;
            }
        }
        // The size shows that no file was left out, and the counts below that none was taken
        // twice.
        EXPECT_EQ(seen.size(), files.size());
        for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
    }
}

TEST_F(VeltoBatch, ListsFromAFileAndFromStandardInputMatchTheCommandLine) {
    const std::vector<std::string> files = MakeFrames(5);
    // The list opens with an empty line, which must not be taken for a file name.
    std::string list = "\n";
    for (const std::string& file : files) list += file + "\r\n";  // empty and CRLF lines are taken in stride
    velto_test::WriteAll(Path("list.txt"), std::vector<unsigned char>(list.begin(), list.end()));
    std::vector<std::string> args = {"noise", "--jsonl"};
    args.insert(args.end(), files.begin(), files.end());
    const VeltoRun direct = Velto(args);
    const VeltoRun fromFile = Velto({"noise", "--jsonl", "--files-from", Path("list.txt")});
    // The dash names standard input, and the second argument of Velto is the text fed to it.
    const VeltoRun fromStdin = Velto({"noise", "--jsonl", "--files-from", "-"}, list);
    // Checked on the direct run, so that the two comparisons below cannot pass on empty output.
    EXPECT_EQ(Lines(direct.out).size(), files.size());
    EXPECT_EQ(direct.out, fromFile.out);
    EXPECT_EQ(direct.out, fromStdin.out);
}

TEST_F(VeltoBatch, ExitCodeSaysTheWorstThatHappened) {
    const std::vector<std::string> files = MakeFrames(3);
    // One gray value throughout, so there is no period to find. The file can be read but is
    // rejected, which is a different outcome from unreadable.
    std::vector<unsigned char> flat(96 * 64, 90);
    WriteGrayBmp(Path("flat.bmp"), 96, 64, flat);  // no pattern: no pitch found
    const std::vector<std::string> pitch = {"pitch", "--nominal", "12,12", "--window", "30,30", "--range", "2,2"};
    // Each case pairs its files with the exit code and the counts of the summary. The last has
    // both a rejected and an unreadable file, and there 2 must win over 1.
    struct Case {
        std::vector<std::string> files;
        int code;
        const char* counts;
    } cases[] = {
        {files, 0, "3 files, 3 accepted, 0 rejected, 0 unreadable"},
        {{files[0], Path("flat.bmp"), files[1]}, 1, "3 files, 2 accepted, 1 rejected, 0 unreadable"},
        {{files[0], Path("flat.bmp"), Path("missing.png")}, 2, "3 files, 1 accepted, 1 rejected, 1 unreadable"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = pitch;
        args.insert(args.end(), c.files.begin(), c.files.end());
        const VeltoRun run = Velto(args);
        EXPECT_EQ(run.code, c.code) << c.counts;
        ASSERT_FALSE(run.err.empty());
        // The summary is the last line of standard error, after any message about an unreadable
        // file.
        EXPECT_NE(run.err.back().find(c.counts), std::string::npos) << run.err.back();
        // Text batches: a line per file read, the error on standard error.
        EXPECT_EQ(Lines(run.out).size(), c.files.size() - (c.code == 2 ? 1 : 0));
    }
}

TEST_F(VeltoBatch, BadBatchOptionsAreOneLineAndExitTwo) {
    // Two valid files, so the cases that complain about several inputs have no other reason to
    // fail.
    const std::vector<std::string> files = MakeFrames(2);
    // The message is a fragment the error line must contain, not the whole line.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"focus", "--shard", "3/3", files[0]}, "K must lie in 0 ... N - 1"},
        {{"focus", "--shard", "1", files[0]}, "is not K/N"},
        {{"focus", "--shard", "a/2", files[0]}, "is not a whole number"},
        {{"focus", "-j", "0", files[0]}, "-j"},
        {{"focus", "--files-from", Path("no-such-list"), files[0]}, "cannot read the list"},
        {{"noise", "--svg", Path("h.svg"), files[0], files[1]}, "--svg takes a single input file"},
        {{"pitch", "--json", files[0], files[1]}, "use --jsonl for a batch"},
        {{"focus", "--window", "9,3", files[0]}, "is not LO,HI with LO below HI"},
    };
    for (const Case& c : cases) {
        const VeltoRun run = Velto(c.args);
        EXPECT_EQ(run.code, 2) << c.message;
        // One line exactly: a refused option may print neither a usage text nor a batch summary.
        ASSERT_EQ(run.err.size(), 1u) << c.message;
        EXPECT_NE(run.err[0].find(c.message), std::string::npos) << run.err[0];
    }
}

#if VELTO_IO_HAVE_TIFF
// The same picture as an 8-bit BMP, a 24-bit BMP with R = G = B, and a 16-bit
// TIFF whose --window maps it back exactly (1000 + 4 v through 1000 ... 2020
// gives round(255 x 4 v / 1020) = v): the same focus value for all three.
TEST_F(VeltoBatch, EveryInputFormatGivesTheSameMeasure) {
    const int w = 40, h = 30;
    std::vector<unsigned char> gray(static_cast<std::size_t>(w * h));
    // The remainder keeps gray between 0 and 199, so the widest 16-bit sample is 1000 + 4 x 199 =
    // 1796, inside the window that ends at 2020.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            gray[static_cast<std::size_t>(y * w + x)] = static_cast<unsigned char>((x * x + 7 * y) % 200);
    WriteGrayBmp(Path("gray.bmp"), w, h, gray);

    velto_test::BmpFields colour;
    colour.width = w;
    colour.height = h;
    colour.bitCount = 24;
    // A 24-bit BMP stores colours in the pixels, so no palette entries are asked for.
    colour.paletteEntries = 0;
    const std::vector<unsigned char> bmp =
        velto_test::BuildBmp(colour, velto_test::PixelArea(w, h, 3, false, [&](int x, int y, unsigned char* p) {
                                 // With the three channels equal, their order in the file makes no
                                 // difference, and any weighting whose weights sum to one gives
                                 // the gray value back.
                                 p[0] = p[1] = p[2] = gray[static_cast<std::size_t>(y * w + x)];
                             }));
    velto_test::WriteAll(Path("colour.bmp"), bmp);

    std::vector<std::uint16_t> wide(gray.size());
    // A gray value of 100 becomes 1400, and the window takes it back to 255 x 400 / 1020 = 100.
    for (std::size_t i = 0; i < gray.size(); ++i) wide[i] = static_cast<std::uint16_t>(1000 + 4 * gray[i]);
    // As many rows per strip as the picture is high makes a single strip, here without
    // compression.
    WriteTiff(Path("wide.tif"), w, h, wide, COMPRESSION_NONE, static_cast<std::uint32_t>(h));

    const VeltoRun run =
        Velto({"focus", "--jsonl", "--window", "1000,2020", Path("gray.bmp"), Path("colour.bmp"), Path("wide.tif")});
    ASSERT_EQ(run.code, 0) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    // Makes sure there is a value at all, since two missing fields would also compare equal below.
    EXPECT_NE(Value(lines[0], "focus"), "");
    EXPECT_EQ(Value(lines[1], "focus"), Value(lines[0], "focus"));
    EXPECT_EQ(Value(lines[2], "focus"), Value(lines[0], "focus"));
    // Without the window the 16-bit file is a dark, flat picture.
    const VeltoRun full = Velto({"focus", "--jsonl", Path("wide.tif")});
    // Shows that the window made the difference: if it were ignored, the 16-bit file would give
    // the same value in both runs.
    EXPECT_NE(Value(full.out, "focus"), Value(lines[0], "focus"));
}
#endif

}  // namespace

namespace {

// Headless Chromium, as Debian ships it; empty when it is not installed.
std::string ChromiumPath() {
    // The first of the two paths that this user may execute is taken.
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// Runs Chromium on `url` with a fresh profile, nothing fetched from the
// network, its own output to `out` and its log (console messages included)
// to `log`. Returns the exit status.
int RunChromium(const std::string& chromium, const std::string& profile, const std::string& what,
                const std::string& url, const std::string& out, const std::string& log) {
    // The time limit turns a browser that hangs into a nonzero status, so the test fails instead
    // of waiting for ever.
    std::string command = "timeout 120 '" + chromium +
                          "' --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --enable-logging=stderr --v=0"
                          " --window-size=1200,900 --user-data-dir='" +
                          profile + "'";
    if (::geteuid() == 0) command += " --no-sandbox";  // the sandbox refuses to run as root
    // `what` is not quoted here, so that it can be a whole option with quoting of its own, as the
    // screenshot call needs. Standard input is empty, so the browser cannot wait for it.
    command += " " + what + " '" + url + "' >'" + out + "' 2>'" + log + "' </dev/null";
    // The callers compare the result with 0 alone, which means that the shell ran and the browser
    // ended normally within the time limit.
    return std::system(command.c_str());
}

}  // namespace

TEST_F(VeltoBatch, ReportOfABatchWithABadFileLoadsInABrowser) {
    const std::string chromium = ChromiumPath();
    if (chromium.empty())
        GTEST_SKIP()
            << "chromium is not installed (scripts/bootstrap installs it): the report's browser test is skipped";
    std::vector<std::string> files = MakeFrames(5);
    // The angle brackets would open a tag if the report wrote the name unescaped, and the space
    // tests the path handling along the way.
    velto_test::WriteAll(Path("bad <frame>.bmp"), std::vector<unsigned char>{'n', 'o', 'p', 'e'});
    files.insert(files.begin() + 2, Path("bad <frame>.bmp"));
    std::vector<std::string> args = {"match", "--report", Path("report.html"), "-j", "3"};
    const std::vector<std::string> options = Options("match");
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    const VeltoRun run = Velto(args);
    ASSERT_EQ(run.code, 2) << "the bad file";
    const std::string html = velto_test::SlurpFile(Path("report.html"));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    ASSERT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // Self-contained: nothing to fetch.
    EXPECT_EQ(html.find("http://"), std::string::npos);
    EXPECT_EQ(html.find("https://"), std::string::npos);
    // The two offsets agree when the first src attribute of the page already holds an embedded
    // PNG.
    EXPECT_EQ(html.find(" src=\"data:image/png;base64,"), html.find(" src=\""));

    // The page as the browser builds it: every row, in input order, the bad
    // one with its reason, the script run, and not a word on the console.
    const std::string url = "file://" + Path("report.html");
    // Each browser run gets a profile of its own, so nothing stored by one can affect another.
    ASSERT_EQ(RunChromium(chromium, Path("profile1"), "--dump-dom", url, Path("dom.html"), Path("dom.log")), 0)
        << velto_test::SlurpFile(Path("dom.log"));
    const std::string dom = velto_test::SlurpFile(Path("dom.html"));
    const std::string log = velto_test::SlurpFile(Path("dom.log"));
    // Chromium marks console messages in its log with this word.
    EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
    EXPECT_NE(dom.find("data-sortable=\"8\""), std::string::npos) << "the sorting script ran";
    std::size_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // The search goes on from the row before, so finding each name in turn proves the order as
        // well as the presence of the rows.
        at = dom.find("<tr class=\"frame ", at);
        ASSERT_NE(at, std::string::npos);
        // Limited to this row, so a match cannot come from a later one.
        const std::string row = dom.substr(at, dom.find("</tr>", at) - at);
        std::string shown = files[i];
        // The browser writes text content back with the brackets as entities, so the expected name
        // gets the same form. The loop ends because the replacement contains no bracket.
        for (std::size_t p; (p = shown.find('<')) != std::string::npos;) shown.replace(p, 1, "&lt;");
        for (std::size_t p; (p = shown.find('>')) != std::string::npos;) shown.replace(p, 1, "&gt;");
        EXPECT_NE(row.find(shown), std::string::npos) << row.substr(0, 300);
        if (i == 2) {
            EXPECT_NE(row.find("unreadable"), std::string::npos);
            EXPECT_NE(row.find("is not a BMP, PNG or TIFF file"), std::string::npos);
            EXPECT_EQ(row.find("<img"), std::string::npos);
        } else {
            EXPECT_NE(row.find("<img"), std::string::npos);
            EXPECT_NE(row.find("accepted"), std::string::npos);
        }
        // Moves off the start of this row, which the next search would otherwise find again.
        ++at;
    }
    EXPECT_EQ(dom.find("<tr class=\"frame ", at), std::string::npos) << "no extra row";
    // Five frames and the bad file make six.
    EXPECT_NE(dom.find("<b>6</b>files"), std::string::npos);
    EXPECT_NE(dom.find("<b>1</b>unreadable"), std::string::npos);

    // Sorted by the score column, best first (as a click on its heading
    // does, asked for in the address): the unreadable frame, without a
    // score, comes last, and the scores never rise.
    ASSERT_EQ(RunChromium(chromium, Path("profile3"), "--dump-dom", url + "#sort=5-desc", Path("sorted.html"),
                          Path("sorted.log")),
              0);
    const std::string sorted = velto_test::SlurpFile(Path("sorted.html"));
    EXPECT_EQ(velto_test::SlurpFile(Path("sorted.log")).find(":CONSOLE"), std::string::npos);
    EXPECT_NE(sorted.find("aria-sort=\"descending\""), std::string::npos);
    std::vector<std::string> rows;
    // The step past each hit keeps the search from finding the same row for ever.
    for (std::size_t p = 0; (p = sorted.find("<tr class=\"frame ", p)) != std::string::npos; ++p)
        rows.push_back(sorted.substr(p, sorted.find("</tr>", p) - p));
    ASSERT_EQ(rows.size(), files.size());
    EXPECT_NE(rows.back().find("unreadable"), std::string::npos);
    // The starting bound for the first comparison, so a first score above 2 would fail too.
    double previous = 2.0;
    // Leaves out the last row, which is the unreadable one and has no score to read.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        // The sixth cell: the score.
        std::size_t cell = 0;
        // Each search starts one character after the cell before, so six rounds end at the sixth
        // cell.
        for (int k = 0; k < 6; ++k) cell = rows[i].find("<td", cell + 1);
        // std::stod reads the number after the tag and ignores the markup behind it. A cell
        // without a number makes it throw, which fails the test.
        const double score = std::stod(rows[i].substr(rows[i].find('>', cell) + 1));
        EXPECT_LE(score, previous) << "row " << i;
        previous = score;
    }

    // What it shows: a screenshot that is not blank.
    ASSERT_EQ(RunChromium(chromium, Path("profile2"), "--screenshot='" + Path("shot.png") + "'", url, Path("shot.out"),
                          Path("shot.log")),
              0)
        << velto_test::SlurpFile(Path("shot.log"));
    CImageBuffer shot;
    // The picture is read back through the library's own loader, and its pixels are then taken as
    // gray levels.
    ASSERT_EQ(CImageIO::Load(CString(Path("shot.png")), shot), 1);
    // The browser window is asked to be 1200 wide, which leaves some room for a narrower page
    // area.
    EXPECT_GE(shot.GetWidth(), 1000);
    std::set<int> levels;
    long long dark = 0;
    for (int y = 0; y < shot.GetHeight(); ++y)
        for (int x = 0; x < shot.GetWidth(); ++x) {
            levels.insert(shot.GetPixel(x, y));
            // The comparison adds 1 for a dark pixel and 0 otherwise.
            dark += shot.GetPixel(x, y) < 128;
        }
    // A blank page would give a single level, and plain boxes just a few.
    EXPECT_GT(levels.size(), 30u) << "text and thumbnails in many shades";
    EXPECT_GT(dark, 2000) << "text on the page";
}
