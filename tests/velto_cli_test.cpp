// Drives the built velto program on small generated BMP files: every command's
// results, its --json output parsed back, bad input of every kind with its
// exit code and one-line message, and the demo end to end.
#include <veltobuffer/noiselevel.h>

#include "json_reader.h"
#include "velto_runner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- running velto

using velto_test::SlurpFile;
using velto_test::VeltoRun;

// The bytes go out exactly as given, including any zero bytes, so a caller that needs a NUL in the
// file must build the string with an explicit length, as the short header in the bad-input test
// does.
void WriteString(const std::string& path, const std::string& bytes) {
    velto_test::WriteAll(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Names come in whatever order readdir yields, so callers sort before comparing lists. Hidden
// names are kept, which is what lets the tests notice a leftover temporary file. A folder that
// cannot be opened gives an empty list, just as an empty folder does.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

using VeltoCli = velto_test::VeltoTest;

// ---------------------------------------------------------------- BMP files by hand

struct BmpOptions {
    // Changes only what the header claims. WriteBmp stores one byte per pixel whatever this says,
    // so 24 here makes a file whose header and pixel area disagree.
    int bitCount = 8;
    // Also a header claim only: the pixel area is built the same way for every value.
    unsigned compression = 0;
    // Stored as a negative height together with rows written from the top, the BMP convention for
    // this order.
    bool topDown = false;
    // Must not exceed the size of the finished file, because the subtraction in WriteBmp is
    // unsigned.
    size_t cutBytes = 0;  // remove this many bytes from the end
    int colors = 0;       // palette entries stored (biClrUsed); 0: all 256
};

// An image as rows of gray levels, row 0 at the top.
struct Gray {
    // The default of 0 x 0 doubles as the failure result of ReadBmp, so a test can tell an
    // unreadable picture by its width.
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    // Neither accessor checks its range; x must lie in 0 ... width - 1 and y in 0 ... height - 1.
    // The index is widened to size_t before the multiplication so that large images do not
    // overflow int.
    unsigned char& At(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
    unsigned char At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A size of 0 x 0 is allowed and gives no pixels, which is how the empty image of the bad-input
// test is made.
Gray MakeGray(int width, int height, unsigned char value = 0) {
    Gray g;
    g.width = width;
    g.height = height;
    g.pixels.assign(static_cast<size_t>(width) * height, value);
    return g;
}

// The same size and seed give the same picture on every call, and several tests depend on it: they
// generate the image a second time to cut a template from it. Different seeds give unrelated
// textures of the same coarseness.
Gray RandomGray(int width, int height, unsigned seed) {
    Gray g = MakeGray(width, height);
    // The C++ standard fixes the number sequence of this engine but not that of the library's
    // distributions, so the values are reduced with a plain remainder below.
    std::mt19937 random(seed);
    // Noise smoothed over 5 x 5 pixels, stretched back to full contrast: a
    // texture coarser than the matcher's 4 x 4 reduction, so that the coarse
    // search sees it at any position.
    std::vector<int> raw(g.pixels.size());
    for (int& v : raw) v = static_cast<int>(random() % 256);
    std::vector<double> smooth(raw.size());
    // Both start outside the range 0 ... 255 of any mean, so the first pixel replaces them.
    double low = 1e9, high = -1e9;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // At the border the 5 x 5 window is cut off by the image, so the divisor is the number
            // of pixels really added: 25 inside, 9 in a corner of an image at least 3 pixels wide
            // and high.
            int sum = 0, n = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i) {
                    const int u = x + i, v = y + j;
                    if (u >= 0 && v >= 0 && u < width && v < height) {
                        sum += raw[static_cast<size_t>(v) * width + u];
                        ++n;
                    }
                }
            const double value = static_cast<double>(sum) / n;
            smooth[static_cast<size_t>(y) * width + x] = value;
            low = std::min(low, value);
            high = std::max(high, value);
        }
    // The smallest mean becomes 0 and the largest 255. With means from 90 to 165, a mean of 120
    // becomes 255 x 30 / 75 = 102. If all means are equal, as in an image of one pixel, the range
    // is zero and the pixels become 128 instead of the result of a division by zero.
    for (size_t i = 0; i < smooth.size(); ++i)
        g.pixels[i] = static_cast<unsigned char>(high > low ? 255.0 * (smooth[i] - low) / (high - low) : 128.0);
    return g;
}

// The rectangle is not clipped, so it must lie wholly inside g. A template cut at (left, top) is
// an exact copy, and the match tests expect it to be found at that position with a score near 1.
Gray Cut(const Gray& g, int left, int top, int width, int height) {
    Gray c = MakeGray(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) c.At(x, y) = g.At(left + x, top + y);
    return c;
}

// Builds header and pixel rows from the same picture and then lets the options spoil single
// properties. With the default options the result is a complete 8-bit bottom-up file with 256
// palette entries.
void WriteBmp(const std::string& path, const Gray& g, const BmpOptions& options = BmpOptions()) {
    velto_test::BmpFields fields;
    fields.width = g.width;
    // The sign carries the row order, and it has to agree with the order in which GrayPixelArea is
    // told to lay out the rows.
    fields.height = options.topDown ? -g.height : g.height;
    fields.bitCount = static_cast<std::uint16_t>(options.bitCount);
    fields.compression = options.compression;
    fields.colorsUsed = static_cast<std::uint32_t>(options.colors);
    // With colors at 0 the header field stays 0 while all 256 entries are stored, as a BMP reader
    // takes 0 to mean the full palette. With 16, both the field and the stored palette say 16, and
    // the pixels begin earlier in the file.
    fields.paletteEntries = options.colors ? static_cast<std::uint32_t>(options.colors) : 256;
    fields.imageSizeField = true;
    std::vector<unsigned char> file =
        velto_test::BuildBmp(fields, velto_test::GrayPixelArea(g.width, g.height, g.pixels, options.topDown));
    // The cut comes after the header is made, so the header still describes the full picture and a
    // reader can tell how much is missing.
    file.resize(file.size() - options.cutBytes);
    velto_test::WriteAll(path, file);
}

// Reads back an 8-bit bottom-up BMP written by velto, independently of the library.
Gray ReadBmp(const std::string& path) {
    // Any deviation from the expected layout returns the 0 x 0 image rather than stopping the test
    // here, so callers compare the width or height with what they expect before they trust the
    // pixels.
    const std::string file = SlurpFile(path);
    Gray g;
    // 1078 is the 54 header bytes plus 256 palette entries of 4 bytes, so the fields read below
    // are within the file.
    if (file.size() < 1078 || file[0] != 'B' || file[1] != 'M') return g;
    // BMP fields are little-endian. Going from the highest byte down, the stored bytes 80 02 00 00
    // (hex) become 0x280 = 640. The cast to unsigned char keeps bytes above 127 from being
    // sign-extended.
    auto u32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[at + i]);
        return v;
    };
    // A top-down file has a negative height here and is turned away by the check below, so a
    // picture that reads back is known to be bottom-up.
    const int width = static_cast<int>(u32(18)), height = static_cast<int>(u32(22));
    // Rows are padded to a multiple of 4 bytes: a width of 10 takes 12, a width of 96 stays 96.
    const int rowWidth = (width + 3) / 4 * 4;
    // The size must be exact, not just sufficient. A 96 x 80 picture has to be 1078 + 96 x 80 =
    // 8758 bytes, so a truncated file and one with bytes left over both fail.
    if (width <= 0 || height <= 0 || file.size() != 1078 + static_cast<size_t>(rowWidth) * height) return g;
    g = MakeGray(width, height);
    for (int y = 0; y < height; ++y) {
        // The last stored row is the top of the picture, so in an image of height 80 row 0 is read
        // from stored row 79. Only width bytes are copied, which leaves the padding out.
        const size_t stored = 1078 + static_cast<size_t>(height - 1 - y) * rowWidth;
        std::memcpy(&g.pixels[static_cast<size_t>(y) * width], &file[stored], static_cast<size_t>(width));
    }
    return g;
}

// ---------------------------------------------------------------- a strict JSON reader

using velto_test::JsonReader;
using velto_test::JsonValue;
using velto_test::ParseJson;

TEST(VeltoCliJsonReader, RejectsWhatIsNotStrictJson) {
    // Each text breaks one rule: a trailing comma, a missing comma, a missing colon, a leading
    // zero, a raw tab inside a string, text after the value, and single quotes. The other tests
    // rely on this strictness, since ParseJson is their check that --json output is well formed.
    for (const char* bad : {"{\"a\": 1,}", "[1 2]", "{\"a\" 1}", "01", "\"tab\there\"", "{} x", "{'a': 1}"}) {
        JsonValue value;
        JsonReader reader(bad);
        EXPECT_FALSE(reader.Parse(value)) << bad;
    }
    JsonValue value;
    // The doubled backslash puts the six characters of a JSON escape into the text, so the reader
    // itself has to turn them into the letter A. The number covers sign, fraction and exponent
    // together.
    JsonReader reader("{\"a\": [1, -2.5e1, true, null], \"b\": \"x\\u0041\"}");
    ASSERT_TRUE(reader.Parse(value));
    EXPECT_EQ(value["a"].items[1].number, -25.0);
    EXPECT_EQ(value["b"].text, "xA");
}

// ---------------------------------------------------------------- help and dispatch

TEST_F(VeltoCli, EveryCommandHasHelpAndUnknownCommandsAreRefused) {
    for (const char* command : {"info", "match", "pitch", "noise", "focus", "demo"}) {
        const VeltoRun run = Velto({command, "--help"});
        EXPECT_EQ(run.code, 0) << command;
        // Searching backwards from position 0 can match only at position 0, so this is a test for
        // a prefix. The same form is used throughout for lines that must begin with a given text.
        EXPECT_EQ(run.out.rfind(std::string("usage: velto ") + command, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("--json"), std::string::npos) << command;
    }
    const VeltoRun help = Velto({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("demo"), std::string::npos);

    const VeltoRun unknown = Velto({"frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    ASSERT_EQ(unknown.err.size(), 1u);
    EXPECT_NE(unknown.err[0].find("unknown command"), std::string::npos);
    // No command at all counts as wrong use, with the same exit code as an unknown one.
    EXPECT_EQ(Velto({}).code, 2);
}

// Each command's help names every option its parser takes, and each option
// named is one the parser knows.
TEST_F(VeltoCli, HelpNamesEveryOptionTheCommandTakes) {
    // The options shared by the commands that take many files. They are added to the list of each
    // case marked as batching, so a new shared option needs to be entered only here.
    const std::vector<std::string> batch = {"--files-from", "--null", "--jsonl", "--jobs", "--shard"};
    const struct {
        const char* command;
        std::vector<std::string> options;
        bool batches;
    } cases[] = {
        {"info", {"--json"}, false},
        {"match",
         {"--search-rect", "--template-rect", "--count", "--min-score", "--threshold", "--max-overlap", "--level",
          "--method", "--no-subpixel", "--single", "--overlay", "--json", "--template", "--window"},
         true},
        {"pitch", {"--rect", "--nominal", "--window", "--range", "--overlay", "--json", "--gray-window"}, true},
        {"noise",
         {"--rect", "--shift", "--axis", "--edge", "--rule", "--ratio", "--target", "--svg", "--log", "--overlay",
          "--marks", "--json", "--window"},
         true},
        {"focus", {"--sort", "--json", "--window"}, true},
        {"demo", {"--out", "--json"}, false},
    };
    // The option as a word of its own: "--window" is not found in "--gray-window".
    const auto names = [](const std::string& help, const std::string& option) {
        // A first hit may be part of a longer option, so the search goes on from the next
        // character until one occurrence stands alone or none is left.
        for (std::size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
            // The start and the end of the text count as spaces, so an option there can still
            // qualify.
            const char before = at > 0 ? help[at - 1] : ' ';
            const char after = at + option.size() < help.size() ? help[at + option.size()] : ' ';
            // Both neighbours have to be separators. In "--jsonl" the text "--json" is followed by
            // an l, and in "--template-rect" the text "--template" is followed by a dash, so
            // neither counts as a mention of the shorter option.
            if (std::strchr(" [,", before) != nullptr && std::strchr(" ]),;\n", after) != nullptr) return true;
        }
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string help = Velto({c.command, "--help"}).out;
        std::vector<std::string> options = c.options;
        if (c.batches) options.insert(options.end(), batch.begin(), batch.end());
        for (const std::string& option : options) {
            EXPECT_TRUE(names(help, option)) << option << " missing from:\n" << help;
            // Given a value it may not like, the option is still known (the
            // missing file stops the command before it writes anything).
            const VeltoRun run = Velto({c.command, option + "=" + Path("x"), Path("missing.bmp")});
            // The run is certain to fail because the input is missing, so there has to be a
            // message. It may complain about the value, or about a flag that takes none; only the
            // complaint that the option is unknown would show that help and parser disagree.
            ASSERT_FALSE(run.err.empty()) << option;
            EXPECT_EQ(run.err[0].find("unknown option"), std::string::npos) << run.err[0];
        }
    }
}

// ---------------------------------------------------------------- info

TEST_F(VeltoCli, InfoReportsTheHeaderAndASizeShortfall) {
    // The width of 10 is not a multiple of 4, so the padding shows in the results: rows of 12
    // bytes, and 1078 + 3 x 12 = 1114 bytes in the file.
    WriteBmp(Path("small.bmp"), RandomGray(10, 3, 1));
    const VeltoRun run = Velto({"info", Path("small.bmp"), "--json"});
    ASSERT_EQ(run.code, 0) << run.out;
    const JsonValue info = ParseJson(run.out);
    EXPECT_EQ(info["width"].number, 10);
    EXPECT_EQ(info["height"].number, 3);
    EXPECT_EQ(info["row_width"].number, 12);
    EXPECT_EQ(info["bit_count"].number, 8);
    EXPECT_EQ(info["data_offset"].number, 1078);
    EXPECT_EQ(info["orientation"].text, "bottom-up");
    EXPECT_TRUE(info["gray_palette"].boolean);
    EXPECT_EQ(info["file_size"].number, 1114);
    EXPECT_EQ(info["expected_file_size"].number, 1114);
    EXPECT_TRUE(info["complete"].boolean);

    BmpOptions cut;
    // Five bytes off the same 1114 leave 1109. Combined with the top-down order, this also checks
    // that the negative height in the header is reported as 3.
    cut.cutBytes = 5;
    cut.topDown = true;
    WriteBmp(Path("cut.bmp"), RandomGray(10, 3, 1), cut);
    const VeltoRun short_ = Velto({"info", Path("cut.bmp"), "--json"});
    // A truncated file is still a success for info, whose work is to report the shortfall; pitch
    // refuses such a file in the bad-input test.
    ASSERT_EQ(short_.code, 0);
    const JsonValue shortInfo = ParseJson(short_.out);
    EXPECT_EQ(shortInfo["orientation"].text, "top-down");
    EXPECT_EQ(shortInfo["height"].number, 3);
    EXPECT_FALSE(shortInfo["complete"].boolean);
    EXPECT_EQ(shortInfo["file_size"].number, 1109);

    const VeltoRun text = Velto({"info", Path("cut.bmp")});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("truncated: 5 bytes missing"), std::string::npos) << text.out;

    // A short palette puts the pixels at byte 54 + 4 x 16 = 118, where they
    // are read from (the focus value is the library's on the same pixels).
    BmpOptions sixteen;
    sixteen.colors = 16;
    const Gray pixels = RandomGray(10, 6, 8);
    WriteBmp(Path("sixteen.bmp"), pixels, sixteen);
    const JsonValue small16 = ParseJson(Velto({"info", Path("sixteen.bmp"), "--json"}).out);
    EXPECT_EQ(small16["data_offset"].number, 118);
    EXPECT_EQ(small16["palette_entries"].number, 16);
    EXPECT_TRUE(small16["gray_palette"].boolean);
    EXPECT_TRUE(small16["complete"].boolean);
    const VeltoRun focus = Velto({"focus", Path("sixteen.bmp"), "--json"});
    ASSERT_EQ(focus.code, 0);
    // The buffer expects rows padded to a multiple of 4, so each row of 10 pixels is copied to a
    // multiple of 12. Copying the 60 pixels in one piece would shift every row after the first.
    std::vector<unsigned char> memory(12 * 6);
    for (int y = 0; y < 6; ++y) std::memcpy(&memory[12 * y], &pixels.pixels[10 * y], 10);
    CVeltoBuffer view(memory.data(), 10, 6);
    // The comparison is exact, so the program must use the same pixels and must also print the
    // number with enough digits to get the same double back.
    EXPECT_EQ(ParseJson(focus.out).items[0]["focus"].number, CNoiseLevel::CalFocusValue(view));
}

// ---------------------------------------------------------------- match

TEST_F(VeltoCli, MatchFindsACutTemplateAndRejectsAForeignOne) {
    // The template is an exact piece of this picture at (40, 28), far enough from the edges for
    // the refinement to stay inside. That makes the true position and a score near 1 known for
    // every variant.
    const Gray search = RandomGray(96, 80, 7);
    WriteBmp(Path("search.bmp"), search);
    WriteBmp(Path("template.bmp"), Cut(search, 40, 28, 24, 24));
    // Made the same way as the search image but from another seed, so it differs in content and
    // not in coarseness or contrast.
    WriteBmp(Path("foreign.bmp"), RandomGray(24, 24, 99));

    // Two methods, with and without sub-pixel refinement, at several levels,
    // by FindMatches and by DoTemplateMatch (--single).
    const std::vector<std::vector<std::string>> variants = {{},
                                                            {"--method", "ncc"},
                                                            {"--no-subpixel"},
                                                            {"--level", "0"},
                                                            {"--level=1", "--method=zncc"},
                                                            {"--level", "auto"},
                                                            {"--single"},
                                                            {"--single", "--method", "ncc"},
                                                            {"--single", "--level", "0"}};
    // Every variant has to give the same answer, since the options change how the search is done
    // and not where the template is. Both spellings, a separate value and one joined by '=', are
    // among them.
    for (const auto& variant : variants) {
        std::vector<std::string> args = {"match", Path("search.bmp"), Path("template.bmp"), "--json"};
        args.insert(args.end(), variant.begin(), variant.end());
        const VeltoRun run = Velto(args);
        SCOPED_TRACE(testing::PrintToString(variant));
        ASSERT_EQ(run.code, 0) << run.out;
        const JsonValue match = ParseJson(run.out);
        EXPECT_TRUE(match["accepted"].boolean);
        // Sub-pixel refinement may move an exact whole-pixel match slightly, so the position gets
        // a small tolerance.
        EXPECT_NEAR(match["x"].number, 40.0, 0.05);
        EXPECT_NEAR(match["y"].number, 28.0, 0.05);
        EXPECT_GT(match["score"].number, 0.99);
        // The JSON differs between the two searches: the list of matches is checked only when
        // --single was not given.
        const bool single = std::find(variant.begin(), variant.end(), "--single") != variant.end();
        EXPECT_EQ(match["single"].boolean, single);
        if (!single) {
            // The best match is also the first, and only, entry of "matches".
            ASSERT_EQ(match["matches"].items.size(), 1u);
            // Both places report the same match, so the numbers must be identical and no tolerance
            // is used.
            EXPECT_EQ(match["matches"].items[0]["x"].number, match["x"].number);
            EXPECT_EQ(match["matches"].items[0]["score"].number, match["score"].number);
        }
    }

    // A search rectangle moves the offset but not the position.
    for (bool single : {false, true}) {
        std::vector<std::string> args = {"match",         Path("search.bmp"), Path("template.bmp"),
                                         "--search-rect", "20,8,92,76",       "--json"};
        if (single) args.push_back("--single");
        const VeltoRun inRect = Velto(args);
        ASSERT_EQ(inRect.code, 0);
        const JsonValue rectMatch = ParseJson(inRect.out);
        // The position stays in image coordinates while dx and dy count from the rectangle's
        // corner at (20, 8): 40 - 20 = 20 and 28 - 8 = 20.
        EXPECT_NEAR(rectMatch["x"].number, 40.0, 0.05);
        EXPECT_NEAR(rectMatch["dx"].number, 20.0, 0.05);
        EXPECT_NEAR(rectMatch["dy"].number, 20.0, 0.05);
        EXPECT_EQ(rectMatch["search_rect"].items[2].number, 92);  // width 72 stays a multiple of 4
    }

    // Nothing scoring 0.9: no match, exit 1; --threshold is --min-score's old name.
    for (const char* option : {"--min-score", "--threshold"}) {
        // Both spellings must behave alike, from the exit code to the threshold printed in the
        // text.
        SCOPED_TRACE(option);
        const VeltoRun none = Velto({"match", Path("search.bmp"), Path("foreign.bmp"), option, "0.9"});
        EXPECT_EQ(none.code, 1);
        EXPECT_EQ(none.out.rfind("matches   none (no placement scores at least 0.90)", 0), 0u) << none.out;
        const VeltoRun noneJson = Velto({"match", Path("search.bmp"), Path("foreign.bmp"), option, "0.9", "--json"});
        EXPECT_EQ(noneJson.code, 1);
        const JsonValue result = ParseJson(noneJson.out);
        EXPECT_FALSE(result["accepted"].boolean);
        // With no match there is no best position, so the coordinates and the score are null; a
        // number such as 0 could be taken for a real result.
        EXPECT_EQ(result["x"].type, JsonValue::kNull);
        EXPECT_EQ(result["score"].type, JsonValue::kNull);
        EXPECT_TRUE(result["matches"].items.empty());
        // The list stays an array when it is empty, so a script can loop over it without a special
        // case.
        EXPECT_EQ(result["matches"].type, JsonValue::kArray);
        // Finding nothing is an ordinary answer with its own exit code 1 and not an error, so
        // nothing goes to the error stream.
        EXPECT_TRUE(noneJson.err.empty());
    }
    const VeltoRun rejected =
        Velto({"match", Path("search.bmp"), Path("foreign.bmp"), "--threshold", "0.9", "--single"});
    EXPECT_EQ(rejected.code, 1);
    EXPECT_EQ(rejected.out.rfind("match     rejected", 0), 0u) << rejected.out;
    const VeltoRun rejectedJson =
        Velto({"match", Path("search.bmp"), Path("foreign.bmp"), "--threshold", "0.9", "--json", "--single"});
    EXPECT_EQ(rejectedJson.code, 1);
    EXPECT_FALSE(ParseJson(rejectedJson.out)["accepted"].boolean);
    EXPECT_TRUE(rejectedJson.err.empty());
}

// Copies of one template on a textured board: --count lists each once, best
// first, one line each; --max-overlap decides whether overlapping copies
// are both reported.
TEST_F(VeltoCli, MatchListsEveryCopy) {
    // Board and stamp come from different seeds, so the board's own texture does not resemble the
    // stamp and only the pasted copies should reach 0.9.
    Gray board = RandomGray(200, 160, 21);
    const Gray stamp = RandomGray(24, 20, 22);
    // Upper left corners as x, y. The copies are 24 x 20 and lie far apart, so the default overlap
    // limit plays no part here.
    const int places[][2] = {{10, 12}, {150, 20}, {70, 90}, {130, 128}};
    for (const auto& at : places)
        for (int y = 0; y < stamp.height; ++y)
            for (int x = 0; x < stamp.width; ++x) board.At(at[0] + x, at[1] + y) = stamp.At(x, y);
    WriteBmp(Path("board.bmp"), board);
    WriteBmp(Path("stamp.bmp"), stamp);

    // Whole-pixel positions are asked for so that the casts to int below are exact; a refined
    // 69.99 would be cut to 69 and miss the expected 70. The count of 10 is more than there are
    // copies, so the number found is decided by the score.
    const VeltoRun run = Velto({"match", Path("board.bmp"), Path("stamp.bmp"), "--count", "10", "--min-score", "0.9",
                                "--no-subpixel", "--json"});
    ASSERT_EQ(run.code, 0) << run.out;
    const JsonValue result = ParseJson(run.out);
    const std::vector<JsonValue>& matches = result["matches"].items;
    ASSERT_EQ(matches.size(), 4u) << run.out;
    std::vector<std::pair<int, int>> found;
    for (size_t i = 0; i < matches.size(); ++i) {
        found.emplace_back(static_cast<int>(matches[i]["x"].number), static_cast<int>(matches[i]["y"].number));
        // Without a search rectangle the offset is counted from the image's own corner, so it
        // equals the position.
        EXPECT_EQ(matches[i]["x"].number, matches[i]["dx"].number);
        EXPECT_GT(matches[i]["score"].number, 0.99);
        // Equal scores are allowed, since the copies are identical.
        if (i > 0) {
            EXPECT_GE(matches[i - 1]["score"].number, matches[i]["score"].number);
        }
    }
    // Exact copies score practically the same, so their order in the output is not predictable;
    // the positions are sorted before they are compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{10, 12}, {70, 90}, {130, 128}, {150, 20}}));
    EXPECT_EQ(result["x"].number, matches[0]["x"].number);

    const VeltoRun text = Velto({"match", Path("board.bmp"), Path("stamp.bmp"), "--count", "10", "--min-score", "0.9"});
    ASSERT_EQ(text.code, 0);
    EXPECT_EQ(text.out.rfind("matches   4 (score at least 0.90, at most 10, overlap at most 0.50)\n", 0), 0u)
        << text.out;
    // Row 4 is present and row 5, checked afterwards, is not, which pins the listing to four rows
    // without depending on the order of the copies.
    for (const char* line : {"\n   1      position ", "\n   4      position "})
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("\n   5      position "), std::string::npos) << text.out;

    // The overlay draws every match: each copy's top and bottom edges are
    // outlined in black and white, its inside left as it was.
    ASSERT_EQ(Velto({"match", Path("board.bmp"), Path("stamp.bmp"), "--count", "10", "--min-score", "0.9", "--overlay",
                     Path("copies.bmp")})
                  .code,
              0);
    // If the overlay had not been written in full, the picture would be empty, so the reads below
    // depend on the successful run asserted above.
    const Gray overlay = ReadBmp(Path("copies.bmp"));
    for (const auto& at : places) {
        SCOPED_TRACE(testing::Message() << "copy at " << at[0] << "," << at[1]);
        for (int x = at[0]; x < at[0] + stamp.width; ++x) {
            EXPECT_TRUE(overlay.At(x, at[1]) == 0 || overlay.At(x, at[1]) == 255) << x;
            const int bottom = at[1] + stamp.height - 1;
            EXPECT_TRUE(overlay.At(x, bottom) == 0 || overlay.At(x, bottom) == 255) << x;
        }
        // A pixel near the middle of the copy, well away from the outline.
        EXPECT_EQ(overlay.At(at[0] + 12, at[1] + 10), board.At(at[0] + 12, at[1] + 10));
    }

    // A stamp repeating every 6 columns, in a strip 30 wide: exact copies at
    // x = 20 and 26, which share 18 / 24 = 0.75 of the template.
    Gray periodic = MakeGray(24, 20);
    // Only the first 6 columns of the stamp are used, repeated four times to fill the width of 24.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x) periodic.At(x, y) = stamp.At(x % 6, y);
    // The strip covers columns 20 ... 49 of a random picture. A template 24 wide fits into 30
    // columns at offsets 0 ... 6, and with a period of 6 only offsets 0 and 6 are exact, which
    // gives the two copies.
    Gray pair = RandomGray(120, 60, 23);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) pair.At(20 + x, 20 + y) = periodic.At(x % 6, y);
    WriteBmp(Path("pair.bmp"), pair);
    WriteBmp(Path("periodic.bmp"), periodic);
    const struct {
        const char* overlap;
        size_t count;
    } cases[] = {{"0.8", 2}, {"0.7", 1}};
    // The overlap of 0.75 lies between the two limits: 0.8 lets both copies stand, while 0.7 keeps
    // one of them and drops the other.
    for (const auto& c : cases) {
        const VeltoRun overlapped = Velto({"match", Path("pair.bmp"), Path("periodic.bmp"), "--count", "5",
                                           "--min-score", "0.95", "--max-overlap", c.overlap, "--json"});
        ASSERT_EQ(overlapped.code, 0) << overlapped.out;
        EXPECT_EQ(ParseJson(overlapped.out)["matches"].items.size(), c.count) << c.overlap;
    }
}

// A template at the image's edge: the coarse search finds it, but
// DoTemplateMatch's refinement around it would reach outside the image, so
// --single repeats the search at level 0; FindMatches finds it at once.
TEST_F(VeltoCli, MatchFindsATemplateAtTheImageEdge) {
    const Gray search = RandomGray(96, 80, 7);
    WriteBmp(Path("search.bmp"), search);
    // The template is 24 x 24 in a 96 x 80 image, so (72, 56) touches the right and bottom edges,
    // (0, 0) the left and top ones, and (0, 40) the left edge alone.
    const struct { int left, top; } corners[] = {{0, 0}, {72, 56}, {0, 40}};
    for (const auto& corner : corners)
        for (bool single : {false, true}) {
            SCOPED_TRACE(testing::Message() << corner.left << "," << corner.top << (single ? " --single" : ""));
            WriteBmp(Path("template.bmp"), Cut(search, corner.left, corner.top, 24, 24));
            std::vector<std::string> args = {"match", Path("search.bmp"), Path("template.bmp"), "--json"};
            if (single) args.push_back("--single");
            const VeltoRun run = Velto(args);
            ASSERT_EQ(run.code, 0) << run.out;
            const JsonValue match = ParseJson(run.out);
            EXPECT_NEAR(match["x"].number, corner.left, 0.05);
            EXPECT_NEAR(match["y"].number, corner.top, 0.05);
            EXPECT_GT(match["score"].number, 0.99);
            // The flag is checked only for the model search. Whether --single has to repeat its
            // search depends on the coarse score, which these cases do not fix; the run at
            // threshold 0.99 below does.
            if (!single) {
                EXPECT_FALSE(match["full_search"].boolean);
            }
        }
    // At a threshold the coarse result cannot pass, --single says it searched again.
    WriteBmp(Path("template.bmp"), Cut(search, 0, 0, 24, 24));
    const VeltoRun repeated =
        Velto({"match", Path("search.bmp"), Path("template.bmp"), "--single", "--threshold", "0.99", "--json"});
    ASSERT_EQ(repeated.code, 0) << repeated.out;
    const JsonValue r = ParseJson(repeated.out);
    // The reported level is that of the repeated search, so the flag and level 0 belong together.
    EXPECT_TRUE(r["full_search"].boolean);
    EXPECT_EQ(r["level"].number, 0);
}

// Each combination has to be refused as wrong use, with exit code 2, and not answered as "no
// match", which is 1. The images are good and the template is really in the search image, so
// nothing but the options can cause the failure.
TEST_F(VeltoCli, MatchOptionsThatDoNotGoTogether) {
    const Gray search = RandomGray(64, 48, 5);
    WriteBmp(Path("s.bmp"), search);
    WriteBmp(Path("t.bmp"), Cut(search, 8, 8, 16, 16));
    const std::string s = Path("s.bmp"), t = Path("t.bmp");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"match", s, t, "--count", "0"}, "--count: 0 is outside 1 ... 1000000"},
        {{"match", s, t, "--count", "two"}, "is not a whole number"},
        {{"match", s, t, "--max-overlap", "1.5"}, "--max-overlap: 1.5 is outside 0 ... 1"},
        {{"match", s, t, "--max-overlap", "-0.1"}, "is outside 0 ... 1"},
        {{"match", s, t, "--min-score", "0.5", "--threshold", "0.5"}, "old name of --min-score"},
        {{"match", s, t, "--single", "--count", "3"}, "--single finds one"},
        {{"match", s, t, "--single", "--max-overlap", "0.1"}, "--single finds one"},
        {{"match", s, t, "--single", "--level", "auto"}, "--single searches at a given level"},
        {{"match", s, t, "--level", "Auto"}, "is not a whole number"},
    };
    // The message is compared as a part of the line, so the wording around it may change without
    // touching the table.
    for (const auto& c : cases) {
        const VeltoRun run = Velto(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.err.size(), 1u);
        EXPECT_NE(run.err[0].find(c.message), std::string::npos) << run.err[0];
    }
}

TEST_F(VeltoCli, MatchOverlayIsTheSearchImageWithTheFoundRectangle) {
    const Gray search = RandomGray(96, 80, 3);
    WriteBmp(Path("search.bmp"), search);
    WriteBmp(Path("template.bmp"), Cut(search, 36, 20, 24, 24));
    const VeltoRun run = Velto({"match", Path("search.bmp"), Path("template.bmp"), "--overlay", Path("overlay.bmp")});
    ASSERT_EQ(run.code, 0);
    const Gray overlay = ReadBmp(Path("overlay.bmp"));
    // The size is asserted first because ReadBmp returns a 0 x 0 image on failure, and the reads
    // below would then be out of range.
    ASSERT_EQ(overlay.width, 96);
    ASSERT_EQ(overlay.height, 80);
    // The rectangle's outline is drawn in black and white; inside it and away
    // from every outline, the pixels are the search image's.
    for (int x = 36; x < 60; ++x) {
        // The template was cut at (36, 20) with a size of 24 x 24, so its outer rows are 20 and 20
        // + 24 - 1 = 43 and its columns are 36 ... 59.
        EXPECT_TRUE(overlay.At(x, 20) == 0 || overlay.At(x, 20) == 255) << x;
        EXPECT_TRUE(overlay.At(x, 43) == 0 || overlay.At(x, 43) == 255) << x;
    }
    // The loop stays two pixels inside the rectangle on all sides, which leaves room for the
    // outline's own thickness.
    for (int y = 22; y < 42; ++y)
        for (int x = 38; x < 58; ++x) ASSERT_EQ(overlay.At(x, y), search.At(x, y)) << x << "," << y;
    // Output goes through temporary files whose names begin with ".tmp"; after a successful run
    // none may remain in the folder.
    for (const std::string& name : FolderEntries(m_Folder.Path().string()))
        EXPECT_NE(name.find(".tmp"), 0u) << "temporary file left: " << name;
}

// The search image is stored top-down and the template bottom-up. A loader that ignored the sign
// of the height would see the search image mirrored, and the template would not be found at row 6.
TEST_F(VeltoCli, TopDownFilesLoadTheRightWayUp) {
    const Gray search = RandomGray(96, 80, 11);
    BmpOptions topDown;
    topDown.topDown = true;
    WriteBmp(Path("search.bmp"), search, topDown);
    WriteBmp(Path("template.bmp"), Cut(search, 12, 6, 24, 24));
    const VeltoRun run = Velto({"match", Path("search.bmp"), Path("template.bmp"), "--json"});
    ASSERT_EQ(run.code, 0) << run.out;
    const JsonValue match = ParseJson(run.out);
    EXPECT_NEAR(match["x"].number, 12.0, 0.05);
    EXPECT_NEAR(match["y"].number, 6.0, 0.05);
}

// ---------------------------------------------------------------- pitch

TEST_F(VeltoCli, PitchMeasuresAGridAndReportsAFlatImageAsNotFound) {
    // Blobs on a 20 x 16 grid; smooth profiles so the sub-pixel fit is fair.
    Gray grid = MakeGray(220, 180);
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x) {
            // One full wave takes 20 columns in u and 16 rows in v, and these are the pitches the
            // program has to recover.
            const double u = std::sin(2 * 3.14159265358979 * x / 20.0), v = std::sin(2 * 3.14159265358979 * y / 16.0);
            // The sum stays between 128 - 80 = 48 and 128 + 80 = 208, so nothing is clipped and
            // the profile keeps its smooth shape.
            grid.At(x, y) = static_cast<unsigned char>(128 + 60 * u * v + 20 * u);
        }
    WriteBmp(Path("grid.bmp"), grid);
    const VeltoRun run = Velto({"pitch", Path("grid.bmp"), "--nominal", "20,16", "--window", "64,48", "--json"});
    ASSERT_EQ(run.code, 0) << run.out;
    const JsonValue pitch = ParseJson(run.out);
    EXPECT_TRUE(pitch["found"].boolean);
    EXPECT_NEAR(pitch["pitch_x"].number, 20.0, 0.1);
    EXPECT_NEAR(pitch["pitch_y"].number, 16.0, 0.1);

    WriteBmp(Path("flat.bmp"), MakeGray(220, 180, 90));
    const VeltoRun flat = Velto({"pitch", Path("flat.bmp"), "--nominal", "20,16", "--window", "64,48", "--json"});
    // A flat image has no structure to measure. That is a valid answer, exit code 1 with null
    // pitches, just as when match finds nothing.
    EXPECT_EQ(flat.code, 1);
    const JsonValue none = ParseJson(flat.out);
    EXPECT_FALSE(none["found"].boolean);
    EXPECT_EQ(none["pitch_x"].type, JsonValue::kNull);

    // A rectangle too narrow for window + pitch + twice the range measures
    // only the other direction.
    const VeltoRun narrow =
        Velto({"pitch", Path("grid.bmp"), "--rect", "0,0,90,180", "--nominal", "20,16", "--window", "64,48"});
    // One direction left unmeasured is enough for exit code 1, although the other is still
    // printed. Along x the need is 64 + 20 + 2 x 4 = 92 against a width of 90; along y it is 48 +
    // 16 + 8 = 72 against 180.
    EXPECT_EQ(narrow.code, 1);
    EXPECT_NE(narrow.out.find("pitch x  not measured (rectangle width 90; needs more than 92)"), std::string::npos)
        << narrow.out;
    EXPECT_NE(narrow.out.find("pitch y  16.0"), std::string::npos) << narrow.out;
}

// ---------------------------------------------------------------- noise

TEST_F(VeltoCli, NoiseCountsDifferencesAndWritesHistogramAndMarks) {
    // Columns alternate 100 and 110: every difference along x has magnitude 10.
    Gray stripes = MakeGray(40, 12);
    // All rows are equal, so the scan along x sees only differences of 10 and the scan along y
    // only zeros. This makes every count below predictable.
    for (int y = 0; y < stripes.height; ++y)
        for (int x = 0; x < stripes.width; ++x) stripes.At(x, y) = x % 2 ? 110 : 100;
    WriteBmp(Path("stripes.bmp"), stripes);
    const VeltoRun run =
        Velto({"noise", Path("stripes.bmp"), "--json", "--svg", Path("h.svg"), "--marks", Path("m.bmp")});
    ASSERT_EQ(run.code, 0) << run.out;
    const JsonValue noise = ParseJson(run.out);
    EXPECT_EQ(noise["threshold"].number, 10);
    // A difference equal to the threshold does not count as above it, and no difference here is
    // larger than 10.
    EXPECT_EQ(noise["above"].number, 0);
    EXPECT_EQ(noise["scan_width"].number, 34);  // 40 - 1 - 5
    EXPECT_EQ(noise["total"].number, 34 * 12);
    // One count for each magnitude from 0 to the largest one present, here 10, which makes 11. All
    // 34 x 12 = 408 differences are in the last.
    ASSERT_EQ(noise["counts"].items.size(), 11u);
    EXPECT_EQ(noise["counts"].items[10].number, 34 * 12);

    const std::string svg = SlurpFile(Path("h.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("Threshold:10[34-12]"), std::string::npos);
    // Differences equal to the threshold mark nothing: the picture stays mid-gray.
    const Gray marks = ReadBmp(Path("m.bmp"));
    ASSERT_EQ(marks.width, 40);
    // Every pixel is checked, including those beyond the scan, so one wrong mark anywhere fails
    // the test.
    for (unsigned char v : marks.pixels) ASSERT_EQ(v, 128);

    // Below the threshold by one, every pixel up to the scan's end is marked:
    // 100 - 110 < -9 gives black at even columns, 110 - 100 > 9 white at odd ones.
    const VeltoRun marked =
        Velto({"noise", Path("stripes.bmp"), "--rule", "0", "--target", "1000000", "--marks", Path("m.bmp"), "--json"});
    ASSERT_EQ(marked.code, 0);
    // The whole scan has only 408 differences, far fewer than the target of 1000000, and the
    // threshold expected in that case is 0.
    EXPECT_EQ(ParseJson(marked.out)["threshold"].number, 0);
    const Gray marks0 = ReadBmp(Path("m.bmp"));
    EXPECT_EQ(marks0.At(0, 0), 0);
    EXPECT_EQ(marks0.At(1, 5), 255);
    // The scan covers columns 0 ... 33, so the last column keeps the neutral gray.
    EXPECT_EQ(marks0.At(39, 0), 128);  // beyond the scan

    // Inside a rectangle: only its pixels are scanned and marked.
    const VeltoRun inRect = Velto({"noise", Path("stripes.bmp"), "--rect", "10,2,30,10", "--rule", "0", "--target",
                                   "1000000", "--marks", Path("m.bmp"), "--json"});
    ASSERT_EQ(inRect.code, 0);
    const JsonValue part = ParseJson(inRect.out);
    // The rectangle's right and bottom edges are not part of it: 10 ... 30 is 20 wide and 2 ... 10
    // is 8 high. The scan then takes columns 10 ... 23.
    EXPECT_EQ(part["scan_width"].number, 14);  // 20 - 1 - 5
    EXPECT_EQ(part["total"].number, 14 * 8);
    const Gray marksInRect = ReadBmp(Path("m.bmp"));
    // The picture of marks keeps the size of the whole image, so positions in it are image
    // coordinates even when only a rectangle was scanned.
    ASSERT_EQ(marksInRect.width, 40);
    EXPECT_EQ(marksInRect.At(10, 2), 0);
    // Row 9 is the last one inside the rectangle, and row 10, checked below, the first one
    // outside. Column 11 is odd and so marked white, as in the full scan.
    EXPECT_EQ(marksInRect.At(11, 9), 255);
    EXPECT_EQ(marksInRect.At(8, 5), 128);    // left of the rectangle
    EXPECT_EQ(marksInRect.At(11, 10), 128);  // below it

    // Vertical scan of the same image: no differences down the columns.
    const VeltoRun vertical = Velto({"noise", Path("stripes.bmp"), "--axis", "y", "--json"});
    ASSERT_EQ(vertical.code, 0);
    const JsonValue y = ParseJson(vertical.out);
    // No difference but zero occurs, so the histogram ends at magnitude 0 and has one entry.
    EXPECT_EQ(y["counts"].items.size(), 1u);
    EXPECT_EQ(y["scan_height"].number, 6);  // 12 - 1 - 5
}

// ---------------------------------------------------------------- focus

TEST_F(VeltoCli, FocusRanksFilesAndKeepsGoingPastABadOne) {
    // The soft picture averages each pixel with its right neighbour, always reading from the sharp
    // original so that the blur does not build up along a row. The last column has no neighbour
    // and stays as it was.
    const Gray sharp = RandomGray(48, 32, 5);
    Gray soft = sharp;
    for (int y = 0; y < soft.height; ++y)
        for (int x = 0; x + 1 < soft.width; ++x)
            soft.At(x, y) = static_cast<unsigned char>((sharp.At(x, y) + sharp.At(x + 1, y)) / 2);
    WriteBmp(Path("soft.bmp"), soft);
    WriteBmp(Path("sharp.bmp"), sharp);

    // The missing file stands between the good ones and the softer picture comes first, so the
    // order of the output can only come from --sort.
    const VeltoRun run = Velto({"focus", Path("soft.bmp"), Path("missing.bmp"), Path("sharp.bmp"), "--sort", "--json"});
    // One bad file makes the exit code 2, yet both good ones are still measured and listed.
    EXPECT_EQ(run.code, 2);
    ASSERT_EQ(run.err.size(), 1u);
    EXPECT_NE(run.err[0].find("missing.bmp"), std::string::npos);
    const JsonValue list = ParseJson(run.out);
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(list.items[0]["file"].text, Path("sharp.bmp"));
    EXPECT_EQ(list.items[1]["file"].text, Path("soft.bmp"));
    // The entry that failed has no focus value to rank by and comes after all that have one.
    EXPECT_TRUE(list.items[2].Has("error"));

    // The values are the library's, computed here on the same pixels.
    std::vector<unsigned char> memory(48 * 32);
    // The width of 48 is already a multiple of 4, so the rows need no padding and can be copied in
    // one piece.
    std::memcpy(memory.data(), sharp.pixels.data(), memory.size());
    CVeltoBuffer view(memory.data(), 48, 32);
    EXPECT_EQ(list.items[0]["focus"].number, CNoiseLevel::CalFocusValue(view));
    EXPECT_GT(list.items[0]["focus"].number, list.items[1]["focus"].number);

    const VeltoRun text = Velto({"focus", Path("sharp.bmp"), Path("soft.bmp")});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("  " + Path("soft.bmp") + "\n"), std::string::npos) << text.out;
}

// ---------------------------------------------------------------- bad input

TEST_F(VeltoCli, BadInputGetsExitCodeTwoAndOneLine) {
    // The files below are valid except for one property each, so the expected message can have
    // only one cause. The good image and its template serve the cases in which the options are
    // wrong.
    const Gray image = RandomGray(64, 48, 2);
    WriteBmp(Path("good.bmp"), image);
    WriteBmp(Path("tpl.bmp"), Cut(image, 8, 8, 16, 16));
    WriteString(Path("text.bmp"), std::string("just some text, not an image"));
    // The length is given because a plain literal would end at the zero byte. The file has the
    // right first two letters and then breaks off inside the header, so a check of the letters
    // alone would accept it.
    WriteString(Path("short.bmp"), std::string("BM\x10\x00", 4));
    BmpOptions rgb;
    rgb.bitCount = 24;
    // Read as 24 bits, a row of 64 pixels takes 192 bytes and 48 rows take 9216, while the file
    // holds 64 x 48 = 3072. That is where the number in the match case below comes from.
    WriteBmp(Path("rgb.bmp"), image, rgb);
    BmpOptions rle;
    rle.compression = 1;
    WriteBmp(Path("rle.bmp"), image, rle);
    BmpOptions cut;
    cut.cutBytes = 100;
    WriteBmp(Path("cut.bmp"), image, cut);
    WriteBmp(Path("empty.bmp"), MakeGray(0, 0));
    // Header fields patched in a good file: a width beyond the loader's cap,
    // more palette entries than an 8-bit file has.
    const auto patched = [&](const char* name, size_t at, uint32_t value) {
        std::string bytes = SlurpFile(Path("good.bmp"));
        // Writes the value in little-endian order over four bytes of the header. Offset 18 is the
        // width and offset 46 the number of palette entries; the length of the file does not
        // change.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
        WriteString(Path(name), bytes);
    };
    patched("wide.bmp", 18, 1000001);
    patched("colours.bmp", 46, 300);

    const std::string good = Path("good.bmp"), tpl = Path("tpl.bmp");
    // The first argument must be the command's name, because the loop below builds the expected
    // start of the message from it.
    struct Case {
        std::vector<std::string> args;
        const char* message;  // expected inside the one line
    };
    const std::vector<Case> cases = {
        {{"info", Path("nothere.bmp")}, "cannot open"},
        {{"match", Path("nothere.bmp"), tpl}, "No such file"},
        {{"pitch", Path("nothere.bmp")}, "cannot open"},
        {{"noise", Path("nothere.bmp")}, "cannot open"},
        {{"info", Path("text.bmp")}, "is not a BMP, PNG or TIFF file"},
        {{"focus", Path("short.bmp")}, "is not a BMP file"},
        {{"info", m_Folder.Path().string()}, "is a folder"},
        {{"info", Path("rgb.bmp")}, "is not an 8-bit BMP (24 bits per pixel)"},
        // match reads colour BMP files; this one says 24 bits but holds 8-bit rows.
        {{"match", good, Path("rgb.bmp")}, "BMP: truncated (64 x 48 pixels need 9216 bytes"},
        {{"noise", Path("rle.bmp")}, "compressed BMP"},
        {{"info", Path("empty.bmp")}, "empty image"},
        {{"info", Path("wide.bmp")}, "is too large"},
        {{"pitch", Path("colours.bmp")}, "palette"},
        {{"pitch", Path("cut.bmp")}, "is truncated"},
        {{"match", good, tpl, "--search-rect", "0,0,65,48"}, "lies outside the 64 x 48 search image"},
        {{"match", good, tpl, "--template-rect", "-1,0,8,8"}, "lies outside the 16 x 16 template image"},
        {{"pitch", good, "--rect", "10,10,70,20"}, "lies outside the 64 x 48 image"},
        {{"noise", good, "--rect", "0,40,64,49"}, "lies outside the 64 x 48 image"},
        {{"match", good, tpl, "--search-rect", "1,2,3"}, "is not a rectangle"},
        {{"match", good, tpl, "--search-rect", "8,8,4,40"}, "is empty"},
        {{"match", good, tpl, "--template-rect", "0,0,3,8", "--single"}, "less than 4 pixels"},
        {{"match", good, tpl, "--template-rect", "0,0,2,3"}, "cannot make a model of the template rectangle"},
        {{"match", good, tpl, "--angle", "0,400"}, "--angle: the extent 400 is outside 0 ... 360"},
        {{"match", good, tpl, "--angle", "10"}, "is not two numbers"},
        {{"match", good, tpl, "--angle", "0,90", "--angle-step", "0"}, "--angle-step: 0 is outside (0, 45]"},
        {{"match", good, tpl, "--angle-step", "2"}, "--angle-step needs --angle"},
        {{"match", good, tpl, "--mask", good}, "--mask: the 64 x 48 mask is neither"},
        {{"match", good, tpl, "--single", "--angle", "0,90"}, "--angle belongs to the model search"},
        {{"match", good, good}, "must be narrower and shorter"},
        {{"match", good, tpl, "--level", "five"}, "is not a whole number"},
        {{"match", good, tpl, "--level", "5"}, "outside 0 ... 4"},
        {{"match", good, tpl, "--method", "sad"}, "neither ncc nor zncc"},
        {{"match", good, tpl, "--threshold", "0.5x"}, "is not a number"},
        {{"match", good, tpl, "--level", "\n9"}, "is not a whole number"},
        {{"match", good, tpl, "--threshold", "\t0.5"}, "is not a number"},
        {{"match", good, tpl, "--threshold"}, "needs a value"},
        {{"match", good, tpl, "--no-subpixel=1"}, "takes no value"},
        {{"match", good, tpl, "--level", "1", "--level", "2"}, "given twice"},
        {{"match", good, tpl, "--colour"}, "unknown option '--colour'"},
        {{"match", good}, "missing SEARCH and TEMPLATE"},
        {{"info", good, tpl}, "unexpected argument"},
        {{"pitch", good, "--nominal", "5,20"}, "must lie in 10 ... 65536"},
        {{"pitch", good, "--nominal", "20"}, "is not two numbers"},
        {{"pitch", good, "--window", "0,10"}, "outside 1 ... 65536"},
        {{"pitch", good, "--window", "65,10"}, "does not fit"},
        {{"pitch", good, "--range", "1,4"}, "outside 2 ... 65536"},
        {{"noise", good, "--shift", "0"}, "is not above 0"},
        {{"noise", good, "--shift", "60"}, "leaves nothing to scan"},
        {{"noise", good, "--shift", "1e300"}, "leaves nothing to scan"},
        {{"noise", good, "--axis", "z"}, "neither x nor y"},
        {{"noise", good, "--rule", "4"}, "is not one of 0, 1, 2, 3, acc"},
        {{"noise", good, "--ratio", "1.5"}, "is not in (0, 1]"},
        {{"noise", good, "--rule", "acc", "--ratio", "0.1"}, "takes --target"},
        {{"noise", good, "--target", "10"}, "takes --ratio"},
        {{"noise", good, "--marks", Path("no/such/folder/m.bmp")}, "cannot write"},
        {{"noise", good, "--svg", Path("no/such/folder/h.svg")}, "cannot write"},
        {{"match", good, tpl, "--overlay", Path("no/such/folder/o.bmp")}, "cannot write"},
        // Each output's failure says why.
        {{"noise", good, "--svg", Path("no/such/folder/h.svg")}, "h.svg': No such file or directory"},
        {{"noise", good, "--svg", Path("good.bmp/h.svg")}, "h.svg': Not a directory"},
        {{"noise", good, "--svg", m_Folder.Path().string()}, "': Is a directory"},
        {{"noise", good, "--marks", Path("no/such/folder/m.bmp")}, "m.bmp': No such file or directory"},
        {{"match", good, tpl, "--overlay", Path("good.bmp/o.bmp")}, "o.bmp': Not a directory"},
        {{"focus"}, "missing FILE"},
        {{"demo", "--out", good}, "is a file"},
    };
    for (const Case& c : cases) {
        const VeltoRun run = Velto(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.code, 2);
        // Nothing may reach the standard output before the error is noticed, so a script never
        // reads half a result.
        EXPECT_EQ(run.out, "");
        // Stops the test here when the number of lines is wrong, since the next checks read the
        // first one.
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_EQ(run.err[0].rfind("velto " + c.args[0] + ": ", 0), 0u) << run.err[0];
        EXPECT_NE(run.err[0].find(c.message), std::string::npos) << run.err[0];
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends, so
// a program that simply opened and read its input would hang on these. A helper thread bounds the
// wait.
TEST_F(VeltoCli, InputsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    WriteBmp(Path("good.bmp"), RandomGray(64, 48, 2));
    WriteBmp(Path("tpl.bmp"), Cut(RandomGray(64, 48, 2), 8, 8, 16, 16));
    const std::string fifo = Path("pipe.bmp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Should velto wait on the FIFO for a writer, this one comes after a few
    // seconds and closes at once, so the test ends (and fails) either way.
    std::atomic<bool> done{false};
    // Set by the helper thread and read by the test after the join; both flags are atomic because
    // the two threads use them at the same time.
    std::atomic<bool> writerNeeded{false};
    std::thread writer([&] {
        for (int waited = 0; !done; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The first 100 rounds of 50 ms, about five seconds, only wait. A run that refuses its
            // input at once is over long before that, and the thread never touches the FIFO.
            if (waited < 100) continue;
            // Without blocking, opening a FIFO for writing fails while nobody has it open for
            // reading. A valid descriptor therefore means that velto is waiting on it, and closing
            // it again gives that reader an end of file.
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                writerNeeded = true;
                close(fd);
            }
        }
    });
    const std::vector<std::vector<std::string>> cases = {
        {"info", fifo},
        {"focus", fifo},
        {"pitch", fifo},
        {"noise", fifo},
        {"match", fifo, Path("tpl.bmp")},
        {"match", Path("good.bmp"), fifo},
        {"info", "/dev/zero"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const VeltoRun run = Velto(args);
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_NE(run.err[0].find("is not a regular file"), std::string::npos) << run.err[0];
    }
    // The thread leaves its loop only when it sees this flag, so it has to be set before the join.
    done = true;
    writer.join();
    EXPECT_FALSE(writerNeeded);
}

// Each name is used for a good run: as a single image, as search image and template together, and
// as an output. In the source each backslash is doubled, so the files have one.
TEST_F(VeltoCli, UserPathsAreOpenedAsTheyStand) {
    // "a\b.bmp" is one file name here, not b.bmp in a folder a.
    const Gray image = RandomGray(64, 48, 5);
    WriteBmp(Path("a\\b.bmp"), image);
    WriteBmp(Path("t\\1.bmp"), Cut(image, 8, 8, 16, 16));
    const VeltoRun info = Velto({"info", Path("a\\b.bmp"), "--json"});
    ASSERT_EQ(info.code, 0) << testing::PrintToString(info.err);
    EXPECT_EQ(ParseJson(info.out)["width"].number, 64);

    const VeltoRun match = Velto({"match", Path("a\\b.bmp"), Path("t\\1.bmp"), "--overlay", Path("o\\v.bmp")});
    ASSERT_EQ(match.code, 0) << testing::PrintToString(match.err);
    EXPECT_EQ(ReadBmp(Path("o\\v.bmp")).width, 64);
}

// The failing input is the template, which is named before the overlay, and the file at the
// overlay's path is no picture, so any write to it would show in its contents.
TEST_F(VeltoCli, AFailedCommandLeavesAnExistingOutputAlone) {
    WriteBmp(Path("good.bmp"), RandomGray(64, 48, 4));
    WriteString(Path("overlay.bmp"), std::string("keep me"));
    const VeltoRun run = Velto({"match", Path("good.bmp"), Path("missing.bmp"), "--overlay", Path("overlay.bmp")});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(SlurpFile(Path("overlay.bmp")), "keep me");
    std::vector<std::string> names = FolderEntries(m_Folder.Path().string());
    // Only the good image and the old overlay may be there; a third name would be a temporary
    // file.
    EXPECT_EQ(names.size(), 2u) << testing::PrintToString(names);

    // Two pictures, one of which cannot be written: neither is left behind.
    for (const bool svgFails : {false, true}) {
        SCOPED_TRACE(svgFails ? "histogram fails" : "marks fail");
        const std::string svg = Path(svgFails ? "no/such/folder/h.svg" : "h.svg");
        const std::string marks = Path(svgFails ? "m.bmp" : "no/such/folder/m.bmp");
        const VeltoRun noise = Velto({"noise", Path("good.bmp"), "--svg", svg, "--marks", marks});
        EXPECT_EQ(noise.code, 2);
        names = FolderEntries(m_Folder.Path().string());
        // Still the same two files: the output that could have been written is absent as well.
        EXPECT_EQ(names.size(), 2u) << testing::PrintToString(names);
    }
}

// A run puts its outputs in place only once every one of them is written: a
// later output that cannot be written leaves an earlier one's old file alone.
TEST_F(VeltoCli, OutputsAreRenamedIntoPlaceOnlyWhenAllAreWritten) {
    WriteBmp(Path("good.bmp"), RandomGray(64, 48, 4));
    WriteString(Path("h.svg"), std::string("old histogram"));
    WriteString(Path("m.bmp"), std::string("old marks"));
    // A file cannot be renamed over a folder, so naming this one as an output makes that output
    // fail although its parent folder is writable.
    mkdir(Path("folder").c_str(), 0777);
    const struct {
        const char* svg;
        const char* marks;
    } cases[] = {
        {"h.svg", "folder"},
        {"folder", "m.bmp"},
        {"h.svg", "no/such/folder/m.bmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--svg ") + c.svg + " --marks " + c.marks);
        const VeltoRun run = Velto({"noise", Path("good.bmp"), "--svg", Path(c.svg), "--marks", Path(c.marks)});
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_NE(run.err[0].find("cannot write"), std::string::npos) << run.err[0];
        // Both old files are compared after every case, the one whose partner failed and the one
        // not named in the command.
        EXPECT_EQ(SlurpFile(Path("h.svg")), "old histogram");
        EXPECT_EQ(SlurpFile(Path("m.bmp")), "old marks");
        std::vector<std::string> names = FolderEntries(m_Folder.Path().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"folder", "good.bmp", "h.svg", "m.bmp"}));
        // An output aimed at the folder must not end up inside it, nor may a temporary file.
        EXPECT_TRUE(FolderEntries(Path("folder")).empty());
    }
    // Both writable: both replaced.
    const VeltoRun run = Velto({"noise", Path("good.bmp"), "--svg", Path("h.svg"), "--marks", Path("m.bmp")});
    // Shows that the failures above come from the paths and not from the options, and that
    // existing files are replaced when nothing stands in the way.
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(SlurpFile(Path("h.svg")).find("<svg"), std::string::npos);
    EXPECT_EQ(ReadBmp(Path("m.bmp")).width, 64);
}

// Under a file-size limit (ulimit -f) a write beyond it fails with EFBIG:
// velto says so in one line, exits 2 and leaves no temporary file, instead of
// dying by SIGXFSZ.
TEST_F(VeltoCli, AFileSizeLimitIsReportedAndLeavesNoTemporaryFile) {
    // Less than the 1078 bytes of header and palette in an 8-bit BMP, so every picture is too
    // large whatever its size.
    constexpr long long kLimit = 1024;  // what `ulimit -f 1` allows
    WriteBmp(Path("in.bmp"), RandomGray(96, 64, 6));
    WriteBmp(Path("tpl.bmp"), Cut(RandomGray(96, 64, 6), 20, 12, 24, 24));
    // The same file is listed 24 times only to make the JSON longer than the limit, so that the
    // standard output fails instead of a named file.
    std::vector<std::string> focus = {"focus"};
    for (int i = 0; i < 24; ++i) focus.push_back(Path("in.bmp"));
    focus.push_back("--json");
    // Made in advance so that the folder listing is the same for all cases, whether or not demo
    // has run.
    mkdir(Path("demo").c_str(), 0777);

    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"match", Path("in.bmp"), Path("tpl.bmp"), "--overlay", Path("o.bmp")}, "cannot write '"},
        {{"noise", Path("in.bmp"), "--marks", Path("m.bmp")}, "cannot write '"},
        {{"noise", Path("in.bmp"), "--svg", Path("h.svg")}, "cannot write '"},
        {{"noise", Path("in.bmp"), "--marks", Path("m.bmp"), "--svg", Path("h.svg")}, "cannot write '"},
        {{"demo", "--out", Path("demo")}, "cannot write '"},
        {focus, "cannot write the standard output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The first limit is the file size. The second, where the memory test puts its own limit,
        // is -1 here.
        const VeltoRun run = Velto(c.args, "", velto_test::RunLimits{kLimit, -1});
        EXPECT_EQ(run.code, 2);
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_EQ(run.err[0].rfind("velto " + c.args[0] + ": " + c.message, 0), 0u) << run.err[0];
        // The reason is compared with the system's own text for the error, not with a fixed
        // wording that may differ between platforms.
        EXPECT_NE(run.err[0].find(std::strerror(EFBIG)), std::string::npos) << run.err[0];
        std::vector<std::string> names = FolderEntries(m_Folder.Path().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"demo", "in.bmp", "tpl.bmp"}));
        EXPECT_TRUE(FolderEntries(Path("demo")).empty()) << testing::PrintToString(FolderEntries(Path("demo")));
    }
}

// However little memory velto is given, a run that cannot have it fails as
// bad input does: exit 2 and one line, never another code or a crash. The
// limit rises from the least the program starts in to what the search needs,
// passing where the image loads but the search's work does not fit.
TEST_F(VeltoCli, OutOfMemoryIsExitTwoAndOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves a huge range of addresses for its own tables at start, so the limits
    // tried below would stop the program before it could do anything.
    GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer does not run under an address-space limit";
#endif
#endif
    // 36 million pixels make the image about 34 MiB, large enough that loading it and searching it
    // run out of memory at different limits.
    Gray search = MakeGray(6000, 6000);
    for (int y = 0; y < search.height; ++y)
        for (int x = 0; x < search.width; ++x) search.At(x, y) = static_cast<unsigned char>((x * 7) ^ (y * 3));
    WriteBmp(Path("large.bmp"), search);
    WriteBmp(Path("tpl.bmp"), Cut(search, 100, 100, 64, 64));
    // Every thread the machine has: a worker the limit leaves no room for
    // must not end the search.
    constexpr long long kMiB = 1024 * 1024;
    // First finds the smallest limit, in steps of 1 MiB, under which the program can start and
    // print its version. Below that a failure would come from the system's loader and not from
    // velto, and could not be expected to follow its rules.
    long long limit = kMiB;
    while (limit < 256 * kMiB && Velto({"--version"}, "", velto_test::RunLimits{-1, limit}).code != 0) limit += kMiB;
    // Declared outside the loop because the last run is examined after it.
    VeltoRun run;
    // Goes on from the limit found above until the first success, checking every failure on the
    // way. The upper bound of 1024 MiB ends the loop even if the search never succeeds.
    for (; limit <= 1024 * kMiB; limit += kMiB) {
        run = Velto({"match", Path("large.bmp"), Path("tpl.bmp")}, "", velto_test::RunLimits{-1, limit});
        if (run.code == 0) break;
        SCOPED_TRACE(testing::Message() << "limit " << limit / kMiB << " MiB");
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(run.err.size(), 1u) << testing::PrintToString(run.err);
        EXPECT_EQ(run.err[0].rfind("velto match: ", 0), 0u) << run.err[0];
    }
    // Without this a program that failed politely under every limit would pass.
    EXPECT_EQ(run.code, 0) << "the search never ran";
}

// ---------------------------------------------------------------- demo

TEST_F(VeltoCli, DemoMeasuresItsSceneWithinTolerance) {
    // Neither of the two folders exists yet, so the demo has to create both levels.
    const std::string out = Path("demo/nested");
    const VeltoRun run = Velto({"demo", "--out", out, "--json"});
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(run.err.empty()) << testing::PrintToString(run.err);
    const JsonValue demo = ParseJson(run.out);
    EXPECT_TRUE(demo["all_ok"].boolean);

    // The true values of the scene, held here rather than taken from the
    // program's own verdicts.
    const std::map<std::string, std::pair<double, double>> expected = {
        {"match x", {452.37, 0.25}},
        {"match y", {301.62, 0.25}},
        {"pitch x", {42.6, 0.15}},
        {"pitch y", {38.3, 0.15}},
    };
    // Collected by name, so the order of the checks in the output does not matter.
    std::map<std::string, double> measured;
    for (const JsonValue& check : demo["checks"].items) {
        measured[check["name"].text] = check["measured"].number;
        EXPECT_TRUE(check["ok"].boolean) << check["name"].text;
    }
    for (const auto& entry : expected) {
        // Makes sure the check was reported at all, because reading a missing name from the map
        // would add it with the value 0.
        ASSERT_EQ(measured.count(entry.first), 1u) << entry.first;
        EXPECT_NEAR(measured[entry.first], entry.second.first, entry.second.second) << entry.first;
    }
    EXPECT_GE(measured["match score"], 0.9);
    EXPECT_LT(measured["elsewhere score"], 0.5);
    // The difference of two such pixels has a sigma of about 2.86, and a normal distribution
    // leaves 1% outside 2.576 sigma, which is about 7.4 and so within 7 plus or minus 1.
    EXPECT_NEAR(measured["noise threshold"], 7, 1);      // Gaussian sigma 2, 1% above
    EXPECT_NEAR(measured["noise rms diff"], 2.86, 0.1);  // sqrt(2 (4 + 1/12))
    EXPECT_LT(measured["focus defocused"], measured["focus"]);

    // The pictures are there, complete, and nothing temporary is left.
    for (const char* name : {"scene.bmp", "template.bmp", "overlay.bmp", "marks.bmp", "defocused.bmp"}) {
        const Gray picture = ReadBmp(out + "/" + name);
        // A width above zero says more than that the file exists: ReadBmp returns an empty image
        // unless the size fits the header exactly.
        EXPECT_GT(picture.width, 0) << name;
    }
    EXPECT_EQ(ReadBmp(out + "/scene.bmp").width, 640);
    EXPECT_NE(SlurpFile(out + "/histogram.svg").find("Threshold:"), std::string::npos);
    // The eleven are six BMP pictures, three PNG pictures, the histogram and the report; the test
    // with the backslash folder lists them by name.
    EXPECT_EQ(FolderEntries(out).size(), 11u) << testing::PrintToString(FolderEntries(out));
    // Every pad found by FindMatches, and the turned part with its angle.
    EXPECT_EQ(measured["pads found"], 49);
    EXPECT_EQ(measured["pads extra"], 0);
    EXPECT_LT(measured["pads worst error"], 0.25);
    EXPECT_NEAR(measured["turned angle"], 23.5, 0.3);
    EXPECT_NEAR(measured["turned x"], 161.37, 0.25);
    EXPECT_NEAR(measured["turned y"], 118.62, 0.25);
    EXPECT_EQ(SlurpFile(out + "/report.html").rfind("<!DOCTYPE html>", 0), 0u);
    // The first byte of a PNG file is not a letter, so the comparison starts at the second.
    for (const char* name : {"overlay.png", "turned-overlay.png", "score-map.png"})
        EXPECT_EQ(SlurpFile(out + "/" + name).substr(1, 3), "PNG") << name;

    // The scene is a file the other commands take: the suggested match finds
    // the fiducial again, and the text summary says all is well.
    const VeltoRun match =
        Velto({"match", out + "/scene.bmp", out + "/template.bmp", "--search-rect", "368,176,624,464", "--json"});
    ASSERT_EQ(match.code, 0);
    // The search rectangle begins at column 368, so the offset inside it would be 84.37; the
    // expected 452.37 is the position in the whole scene.
    EXPECT_NEAR(ParseJson(match.out)["x"].number, 452.37, 0.25);
    // Runs a second time into the same folder, so the demo must also cope with its files being
    // there already.
    const VeltoRun text = Velto({"demo", "--out", out});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("all 18 checks within tolerance"), std::string::npos) << text.out;

    // Without --nominal, pitch finds the pads' period itself and says so.
    const VeltoRun pitch = Velto({"pitch", out + "/scene.bmp", "--rect", "24,24,344,304", "--json"});
    ASSERT_EQ(pitch.code, 0) << pitch.out;
    const JsonValue estimated = ParseJson(pitch.out);
    // Says that the program chose the expected pitch itself; the measured values still have to
    // agree with the true 42.6 and 38.3.
    EXPECT_TRUE(estimated["nominal_estimated"].boolean);
    EXPECT_NEAR(estimated["pitch_x"].number, 42.6, 0.2);
    EXPECT_NEAR(estimated["pitch_y"].number, 38.3, 0.2);
    EXPECT_NE(Velto({"pitch", out + "/scene.bmp", "--rect", "24,24,344,304"})
                  .out.find(" estimated from the difference "
                            "lines' autocorrelation"),
              std::string::npos);
    // With it, nothing changes: the expected pitch is the one given.
    const VeltoRun given = Velto({"pitch", out + "/scene.bmp", "--rect", "24,24,344,304", "--nominal", "42,38"});
    EXPECT_EQ(given.out.find("estimated"), std::string::npos);
    // A range of 4 around 42 gives shifts from 38 up to, but not including, 46. The true pitch of
    // 42.6 lies inside.
    EXPECT_NE(given.out.find("(expected 42, shifts 38 ... 45)"), std::string::npos) << given.out;
}

// A '\' in a folder name is an ordinary character to velto: the demo writes
// every picture into the folder named so, frame saver and all.
TEST_F(VeltoCli, DemoWritesIntoAFolderWhoseNameHasABackslash) {
    const std::string out = Path("back\\slash");
    const VeltoRun run = Velto({"demo", "--out", out, "--json"});
    ASSERT_EQ(run.code, 0) << testing::PrintToString(run.err);
    std::vector<std::string> names = FolderEntries(out);
    // Sorted because the folder is read in no particular order, while the expected list is
    // alphabetical.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"defocused.bmp", "histogram.svg", "marks.bmp", "overlay.bmp",
                                               "overlay.png", "report.html", "scene.bmp", "score-map.png",
                                               "template.bmp", "turned-overlay.png", "turned.bmp"}));
    EXPECT_EQ(ReadBmp(out + "/scene.bmp").width, 640);
    std::vector<std::string> top = FolderEntries(m_Folder.Path().string());
    // The folder must be the only entry at the top. Taking the backslash for a separator anywhere
    // would leave a second folder or a stray file beside it.
    EXPECT_EQ(top, std::vector<std::string>{"back\\slash"});
}

}  // namespace
