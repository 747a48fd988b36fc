// velto's pictures: the noise histogram as a plot (axes, ticks, labels, the
// threshold marked, linear and log counts) and the colour PNG overlays of
// match, pitch and noise, read back pixel by pixel.
#include "velto_runner.h"

#include <gtest/gtest.h>

#if VELTO_IO_HAVE_PNG
#include <spng.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if VELTO_IO_HAVE_PNG

namespace {

using velto_test::SlurpFile;
using velto_test::VeltoRun;
using velto_test::WriteGrayBmp;

struct RgbImage {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    ::testing::AssertionResult Is(int x, int y, int r, int g, int b) const {
        if (x >= width || y >= height) return ::testing::AssertionFailure() << "outside the picture";
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        if (p[0] == r && p[1] == g && p[2] == b) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "(" << int(p[0]) << ", " << int(p[1]) << ", " << int(p[2]) << ")";
    }
};

RgbImage ReadRgbPng(const std::string& name) {
    RgbImage image;
    const std::string bytes = SlurpFile(name);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
        image.rgb.resize(size);
        if (spng_decode_image(ctx, image.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0) {
            image.width = static_cast<int>(ihdr.width);
            image.height = static_cast<int>(ihdr.height);
        }
    }
    spng_ctx_free(ctx);
    return image;
}

class VeltoPictures : public velto_test::VeltoTest {
protected:
    void SetUp() override {
        VeltoTest::SetUp();
        if (IsSkipped()) return;
        // Noise on a flat ground: differences of a few levels, some larger.
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 3.0);
        std::vector<unsigned char> pixels(120 * 80);
        for (unsigned char& p : pixels)
            p = static_cast<unsigned char>(std::lround(std::min(250.0, std::max(5.0, 128 + noise(random)))));
        WriteGrayBmp(Path("flat.bmp"), 120, 80, pixels);
        // A bright square on dark ground for the match, and its template.
        std::vector<unsigned char> scene(160 * 120, 30), templ(24 * 24, 30);
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x)
                scene[static_cast<std::size_t>(y * 160 + x)] = static_cast<unsigned char>(30 + (x * 7 + y * 3) % 20);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                scene[static_cast<std::size_t>((60 + y) * 160 + 100 + x)] = static_cast<unsigned char>(200 + (x ^ y));
                // The template differs a little, so that its best score is below 0.99.
                templ[static_cast<std::size_t>((4 + y) * 24 + 4 + x)] =
                    static_cast<unsigned char>(180 + (x ^ y) + ((x * y) % 5) * 12);
            }
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                if (x < 4 || x >= 20 || y < 4 || y >= 20)
                    templ[static_cast<std::size_t>(y * 24 + x)] =
                        scene[static_cast<std::size_t>((56 + y) * 160 + 96 + x)];
        WriteGrayBmp(Path("scene.bmp"), 160, 120, scene);
        WriteGrayBmp(Path("template.bmp"), 24, 24, templ);
    }
};

int ThresholdOf(const std::string& out) {
    int threshold = -1;
    std::sscanf(out.c_str(), "threshold %d", &threshold);
    return threshold;
}

TEST_F(VeltoPictures, HistogramIsAPlotWithAxesTicksAndTheThresholdMarked) {
    struct Case {
        bool log;
        const char* axis;
    } cases[] = {{false, ">count<"}, {true, ">count (log scale)<"}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"noise", Path("flat.bmp"), "--svg", Path("h.svg")};
        if (c.log) args.push_back("--log");
        const VeltoRun run = Velto(args);
        ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
        const int threshold = ThresholdOf(run.out.substr(run.out.find("threshold")));
        ASSERT_GT(threshold, 0);
        const std::string svg = SlurpFile(Path("h.svg"));
        SCOPED_TRACE(c.log ? "log" : "linear");
        EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
        EXPECT_NE(svg.find(">difference magnitude (gray levels)<"), std::string::npos);
        EXPECT_NE(svg.find(c.axis), std::string::npos);
        EXPECT_NE(svg.find(">threshold " + std::to_string(threshold) + "<"), std::string::npos);
        EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos) << "the threshold line";
        // The title is the summary line; the library's own line is kept as the caption.
        EXPECT_NE(svg.find("threshold " + std::to_string(threshold) + " (rule 3, ratio 0.01"), std::string::npos);
        EXPECT_NE(svg.find(">Threshold:" + std::to_string(threshold) + "["), std::string::npos);
        // Tick labels on both axes: 0 on the magnitude axis; decades on the log axis.
        EXPECT_NE(svg.find("text-anchor=\"middle\">0<"), std::string::npos);
        if (c.log) {
            EXPECT_NE(svg.find(">1<"), std::string::npos);
            EXPECT_NE(svg.find(">10<"), std::string::npos);
            EXPECT_NE(svg.find(">100<"), std::string::npos);
        }
        // One bar per non-empty level, each with its count as a tooltip.
        EXPECT_NE(svg.find("<title>0: "), std::string::npos);
    }
}

TEST_F(VeltoPictures, NamesInTheTitleAreEscaped) {
    const std::string odd = Path("a&b<c>.bmp");
    ASSERT_EQ(std::rename(Path("flat.bmp").c_str(), odd.c_str()), 0);
    const VeltoRun run = Velto({"noise", odd, "--svg", Path("h.svg")});
    ASSERT_EQ(run.code, 0);
    const std::string svg = SlurpFile(Path("h.svg"));
    EXPECT_NE(svg.find("a&amp;b&lt;c&gt;.bmp"), std::string::npos);
    EXPECT_EQ(svg.find("a&b<c>"), std::string::npos);
}

TEST_F(VeltoPictures, MatchOverlayIsGreenWhenAcceptedAndRedWhenRejected) {
    struct Case {
        const char* threshold;
        int code;
        int r, g, b;
    } cases[] = {{"0.5", 0, 40, 220, 60}, {"0.999", 1, 235, 40, 40}};
    for (const Case& c : cases) {
        // --single: DoTemplateMatch reports a rejected best place (FindMatches
        // reports none below its minimum score).
        const VeltoRun run = Velto({"match", Path("scene.bmp"), Path("template.bmp"), "--single", "--level", "0",
                                    "--threshold", c.threshold, "--no-subpixel", "--overlay", Path("o.png")});
        SCOPED_TRACE(c.threshold);
        ASSERT_EQ(run.code, c.code) << run.out;
        const RgbImage overlay = ReadRgbPng(Path("o.png"));
        ASSERT_EQ(overlay.width, 160);
        ASSERT_EQ(overlay.height, 120);
        // The template's top-left corner (96, 56), its 24 x 24 box two pixels wide.
        for (const auto& p : std::vector<std::pair<int, int>>{{96, 70}, {97, 70}, {119, 70}, {118, 70}, {105, 79}})
            EXPECT_TRUE(overlay.Is(p.first, p.second, c.r, c.g, c.b)) << p.first << "," << p.second;
        // Inside the box the image is untouched (gray).
        const unsigned char* inside = &overlay.rgb[(static_cast<std::size_t>(66) * 160 + 106) * 3];
        EXPECT_TRUE(inside[0] == inside[1] && inside[1] == inside[2]);
    }
    // A .bmp name keeps the gray overlay.
    ASSERT_EQ(Velto({"match", Path("scene.bmp"), Path("template.bmp"), "--overlay", Path("o.bmp")}).code, 0);
    EXPECT_EQ(SlurpFile(Path("o.bmp")).substr(0, 2), "BM");
}

TEST_F(VeltoPictures, PitchAndNoiseOverlaysDrawTheirWindowAndRegion) {
    ASSERT_EQ(Velto({"noise", Path("flat.bmp"), "--rect", "10,20,90,70", "--overlay", Path("n.png")}).code, 0);
    const RgbImage noise = ReadRgbPng(Path("n.png"));
    ASSERT_EQ(noise.width, 120);
    EXPECT_TRUE(noise.Is(10, 40, 40, 200, 235));  // cyan region, left edge
    EXPECT_TRUE(noise.Is(88, 40, 40, 200, 235));  // right edge, drawn inwards
    EXPECT_TRUE(noise.Is(50, 69, 40, 200, 235));  // bottom edge

    // Crossed stripes repeating every 12 pixels both ways.
    std::vector<unsigned char> grid(120 * 80);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x)
            grid[static_cast<std::size_t>(y * 120 + x)] =
                static_cast<unsigned char>((x % 12 < 4 ? 120 : 20) + (y % 12 < 5 ? 100 : 0));
    WriteGrayBmp(Path("grid.bmp"), 120, 80, grid);
    const VeltoRun pitch = Velto({"pitch", Path("grid.bmp"), "--nominal", "12,12", "--window", "20,20", "--range",
                                  "2,2", "--overlay", Path("p.png")});
    ASSERT_EQ(pitch.code, 0) << pitch.out;
    const RgbImage picture = ReadRgbPng(Path("p.png"));
    ASSERT_EQ(picture.width, 120);
    EXPECT_TRUE(picture.Is(0, 10, 250, 210, 30)) << "the yellow window at the rectangle's corner";
    EXPECT_TRUE(picture.Is(5, 19, 250, 210, 30));
    // Its copies at the measured pitches, dashed green: one 12 to the right, one 12 down.
    EXPECT_TRUE(picture.Is(30, 14, 40, 220, 60));
    EXPECT_TRUE(picture.Is(14, 31, 40, 220, 60));
}

// What a file starts with: the format it was written in.
std::string FormatOf(const std::string& bytes) {
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
    if (bytes.compare(0, 2, "BM") == 0) return "bmp";
    if (bytes.compare(0, 5, "<?xml") == 0) return "svg";
    if (bytes.compare(0, 15, "<!DOCTYPE html>") == 0) return "html";
    return bytes.empty() ? "none" : "other";
}

TEST_F(VeltoPictures, EveryOutputIsWrittenInTheFormatItsNameSays) {
    const std::string flat = Path("flat.bmp"), scene = Path("scene.bmp"), templ = Path("template.bmp");
    struct Case {
        std::vector<std::string> args;  // the output's option and name come last
        const char* format;             // written; or empty: refused with `message`
        const char* message;
    } cases[] = {
        {{"match", scene, templ, "--overlay", "o.png"}, "png", ""},
        {{"match", scene, templ, "--overlay", "O.PNG"}, "png", ""},
        {{"match", scene, templ, "--overlay", "o.bmp"}, "bmp", ""},
        {{"match", scene, templ, "--overlay", "o.jpg"}, "", "--overlay: '@' must end in .png or .bmp"},
        {{"match", scene, templ, "--overlay", ".png"}, "", "must end in .png or .bmp"},
        {{"pitch", flat, "--window", "10,10", "--nominal", "10,10", "--overlay", "p.tif"},
         "",
         "must end in .png or .bmp"},
        {{"noise", flat, "--marks", "m.png"}, "png", ""},
        {{"noise", flat, "--marks", "m.bmp"}, "bmp", ""},
        {{"noise", flat, "--marks", "m.pgm"}, "", "--marks: '@' must end in .png or .bmp"},
        {{"noise", flat, "--svg", "h.svg"}, "svg", ""},
        {{"noise", flat, "--svg", "h.png"}, "", "--svg: '@' must end in .svg"},
        {{"noise", flat, "--overlay", "n.png"}, "png", ""},
        {{"noise", flat, "--overlay", "n"}, "", "--overlay: '@' must end in .png or .bmp"},
        {{"noise", flat, "--marks", "same.png", "--overlay", "same.png"}, "", "--overlay and --marks name one file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        const std::string name = Path(args.back());
        for (std::string& arg : args)
            if (arg == c.args.back()) arg = name;
        SCOPED_TRACE(args[0] + " " + args[args.size() - 2] + " " + c.args.back());
        const VeltoRun run = Velto(args);
        if (*c.format != '\0') {
            EXPECT_LE(run.code, 1) << (run.err.empty() ? "" : run.err[0]);
            EXPECT_EQ(FormatOf(SlurpFile(name)), c.format);
        } else {
            EXPECT_EQ(run.code, 2);
            ASSERT_EQ(run.err.size(), 1u);
            std::string message = c.message;
            if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, name);
            EXPECT_NE(run.err[0].find(message), std::string::npos) << run.err[0];
            EXPECT_EQ(run.out, "") << "refused before any work";
            EXPECT_EQ(FormatOf(SlurpFile(name)), "none") << "nothing written";
        }
        std::remove(name.c_str());
    }
}

// A target that is not a regular file has no format to tell by its name: it
// takes the option's first one, as "--svg /dev/stdout" into a pipe does.
TEST_F(VeltoPictures, AFifoTakesTheOptionsFirstFormat) {
    const std::string fifo = Path("pipe.bmp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    });
    const VeltoRun run = Velto({"match", Path("scene.bmp"), Path("template.bmp"), "--overlay", fifo});
    if (run.code != 0) {
        // Let the reader go, should velto never have opened the FIFO.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    reader.join();
    ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
    EXPECT_EQ(FormatOf(received), "png") << "the first of .png, .bmp, whatever the name says";
    struct stat status;
    ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "written in place, not replaced";

    // /dev/stdout into a pipe: its links end in "pipe:[N]", which is no path.
    const std::string command =
        std::string("'") + VELTO_CLI_PATH + "' noise '" + Path("flat.bmp") + "' --svg /dev/stdout --json 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string piped;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) piped.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(FormatOf(piped), "svg") << piped.substr(0, 200);
    EXPECT_NE(piped.find("</svg>\n{"), std::string::npos) << "the picture, then the report";
}

TEST_F(VeltoPictures, ANewUserReachesHelpAndAnyInputFormat) {
    // `velto help CMD` is that command's help, as `velto CMD --help` is.
    const VeltoRun help = Velto({"help", "match"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, Velto({"match", "--help"}).out);
    EXPECT_EQ(help.out.rfind("usage: velto match SEARCH TEMPLATE", 0), 0u);
    EXPECT_EQ(help.out.find(".bmp"), help.out.find(".png|.bmp") + 5) << "no SEARCH.bmp any more";
    const VeltoRun unknown = Velto({"help", "matsch"});
    EXPECT_EQ(unknown.code, 2);
    ASSERT_EQ(unknown.err.size(), 1u);
    EXPECT_NE(unknown.err[0].find("unknown command 'matsch'"), std::string::npos);

    // info on a PNG, named and from standard input.
    ASSERT_EQ(Velto({"noise", Path("flat.bmp"), "--marks", Path("m.png")}).code, 0);
    const VeltoRun info = Velto({"info", Path("m.png")});
    ASSERT_EQ(info.code, 0) << (info.err.empty() ? "" : info.err[0]);
    EXPECT_NE(info.out.find("format       PNG\nwidth        120\nheight       80\n"), std::string::npos) << info.out;
    const std::string png = SlurpFile(Path("m.png"));
    const VeltoRun piped = Velto({"info", "-", "--json"}, png);
    EXPECT_EQ(piped.code, 0);
    EXPECT_NE(piped.out.find("\"format\": \"PNG\""), std::string::npos) << piped.out;

    // "-" reads the image from standard input in every command.
    const VeltoRun named = Velto({"focus", Path("flat.bmp")});
    const VeltoRun fromInput = Velto({"focus", "-"}, SlurpFile(Path("flat.bmp")));
    ASSERT_EQ(fromInput.code, 0) << (fromInput.err.empty() ? "" : fromInput.err[0]);
    EXPECT_EQ(fromInput.out.substr(0, 10), named.out.substr(0, 10));
    EXPECT_NE(fromInput.out.find(" -\n"), std::string::npos);
    const VeltoRun notImage = Velto({"focus", "-"}, "not an image");
    EXPECT_EQ(notImage.code, 2);
    ASSERT_EQ(notImage.err.size(), 1u);
    EXPECT_NE(notImage.err[0].find("standard input is not a BMP, PNG or TIFF file"), std::string::npos);
}

// A 16-bit gray picture holding `max`-level data, an 8-bit texture k scaled
// to round(k max / 255), so that windowing 0 ... max gives k back exactly.
std::vector<std::uint16_t> Levels16(int width, int height, int max) {
    std::vector<std::uint16_t> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint16_t>(std::lround(max * ((x * 5 + (x ^ y) * 3) % 256) / 255.0));
    return v;
}

// An uncompressed 16-bit gray TIFF, little-endian, one strip; MaxSampleValue when max > 0.
void WriteTiff16(const std::string& name, int width, int height, const std::vector<std::uint16_t>& v, int max) {
    std::vector<unsigned char> b;
    const auto put16 = [&](unsigned x) {
        b.push_back(static_cast<unsigned char>(x));
        b.push_back(static_cast<unsigned char>(x >> 8));
    };
    const auto put32 = [&](std::uint32_t x) {
        put16(x & 0xffff);
        put16(x >> 16);
    };
    const std::uint32_t data = 8, bytes = static_cast<std::uint32_t>(v.size() * 2);
    b = {'I', 'I', 42, 0};
    put32(data + bytes);
    for (const std::uint16_t s : v) put16(s);
    struct Entry {
        unsigned tag, type;
        std::uint32_t value;
    };
    std::vector<Entry> entries = {{256, 4, static_cast<std::uint32_t>(width)},
                                  {257, 4, static_cast<std::uint32_t>(height)},
                                  {258, 3, 16},
                                  {259, 3, 1},
                                  {262, 3, 1},
                                  {273, 4, data},
                                  {277, 3, 1},
                                  {278, 4, static_cast<std::uint32_t>(height)},
                                  {279, 4, bytes}};
    if (max > 0) entries.push_back({281, 3, static_cast<std::uint32_t>(max)});
    put16(static_cast<unsigned>(entries.size()));
    for (const Entry& e : entries) {
        put16(e.tag);
        put16(e.type);
        put32(1);
        if (e.type == 3) {
            put16(e.value);
            put16(0);
        } else
            put32(e.value);
    }
    put32(0);
    velto_test::WriteAll(name, b);
}

// A 16-bit gray PNG (spng takes the samples in host order) with an sBIT chunk of `significant` bits when above 0.
void WritePng16(const std::string& name, int width, int height, const std::vector<std::uint16_t>& v, int significant) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = 16;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    spng_set_ihdr(ctx, &ihdr);
    if (significant > 0) {
        spng_sbit sbit{};
        sbit.grayscale_bits = static_cast<std::uint8_t>(significant);
        spng_set_sbit(ctx, &sbit);
    }
    ASSERT_EQ(spng_encode_image(ctx, v.data(), v.size() * 2, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t size = 0;
    int error = 0;
    void* png = spng_get_png_buffer(ctx, &size, &error);
    ASSERT_NE(png, nullptr);
    const unsigned char* bytes = static_cast<const unsigned char*>(png);
    velto_test::WriteAll(name, std::vector<unsigned char>(bytes, bytes + size));
    std::free(png);
    spng_ctx_free(ctx);
}

TEST_F(VeltoPictures, WindowAutoGivesEachFrameItsDeclaredRange) {
    // One picture at 10, 12 and 16 bits, in TIFF and PNG, declared by
    // MaxSampleValue, by sBIT, or by the bits alone.
    const int w = 64, h = 48;
    struct File {
        const char* name;
        int max;
        int declared;
        bool tiff;
    } files[] = {
        {"ten.tif", 1023, 1023, true}, {"twelve.tif", 4095, 4095, true}, {"sixteen.tif", 65535, 0, true},
        {"ten.png", 1023, 10, false},  {"twelve.png", 4095, 12, false},  {"sixteen.png", 65535, 0, false},
    };
    std::vector<std::string> args = {"focus", "--window", "auto", "--jsonl", "-j", "2"};
    for (const File& f : files) {
        if (f.tiff)
            WriteTiff16(Path(f.name), w, h, Levels16(w, h, f.max), f.declared);
        else
            WritePng16(Path(f.name), w, h, Levels16(w, h, f.max), f.declared);
        args.push_back(Path(f.name));
    }
    const VeltoRun run = Velto(args);
    ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
    // Every frame comes out as the same 8-bit picture: one focus value, each
    // with the window it was given.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(run.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 6u) << run.out;
    const auto focusOf = [](const std::string& line) {
        return line.substr(line.find("\"focus\": "),
                           line.find(',', line.find("\"focus\": ")) - line.find("\"focus\": "));
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(focusOf(lines[i]), focusOf(lines[0]));
        EXPECT_NE(lines[i].find("\"window\": [0, " + std::to_string(files[i].max) + "]"), std::string::npos)
            << lines[i];
    }
    // Without it, one window serves all: the 12-bit frame reads dark and flat.
    const VeltoRun fixed = Velto({"focus", "--json", Path("twelve.tif"), Path("sixteen.tif")});
    ASSERT_EQ(fixed.code, 0);
    EXPECT_NE(fixed.out.find("\"window\": [0, 65535]"), std::string::npos);
    EXPECT_LT(std::stoll(fixed.out.substr(fixed.out.find("\"focus\": ") + 9)) * 100,
              std::stoll(fixed.out.substr(fixed.out.rfind("\"focus\": ") + 9)));
    // An 8-bit input has no window.
    EXPECT_NE(Velto({"focus", "--json", "--window", "auto", Path("flat.bmp")}).out.find("\"window\": null"),
              std::string::npos);
}

// The label boxes drawn into an overlay, found from its pixels: every
// 4-connected patch of label pixels (black ground, green or white glyphs)
// that holds black. A label that touched another label or a box outline
// would merge with it and show as a patch that is no rectangle.
struct Patch {
    int left, top, right, bottom;  // right and bottom exclusive
    bool rectangle;                // every pixel of its bounding box is a label pixel
};

std::vector<Patch> LabelPatches(const RgbImage& image, int rows) {
    const auto at = [&](int x, int y) { return &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3]; };
    const auto isBlack = [&](int x, int y) {
        const unsigned char* p = at(x, y);
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
    };
    const auto isLabel = [&](int x, int y) {
        const unsigned char* p = at(x, y);
        return (p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 40 && p[1] == 220 && p[2] == 60) ||
               (p[0] == 255 && p[1] == 255 && p[2] == 255);
    };
    std::vector<char> seen(static_cast<std::size_t>(image.width) * rows, 0);
    std::vector<Patch> patches;
    for (int y0 = 0; y0 < rows; ++y0)
        for (int x0 = 0; x0 < image.width; ++x0) {
            if (seen[static_cast<std::size_t>(y0) * image.width + x0] || !isBlack(x0, y0)) continue;
            Patch patch{x0, y0, x0 + 1, y0 + 1, true};
            std::vector<std::pair<int, int>> stack{{x0, y0}};
            seen[static_cast<std::size_t>(y0) * image.width + x0] = 1;
            std::size_t count = 0;
            while (!stack.empty()) {
                const auto [x, y] = stack.back();
                stack.pop_back();
                ++count;
                patch.left = std::min(patch.left, x);
                patch.top = std::min(patch.top, y);
                patch.right = std::max(patch.right, x + 1);
                patch.bottom = std::max(patch.bottom, y + 1);
                const int next[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
                for (const auto& n : next) {
                    if (n[0] < 0 || n[1] < 0 || n[0] >= image.width || n[1] >= rows) continue;
                    char& mark = seen[static_cast<std::size_t>(n[1]) * image.width + n[0]];
                    if (mark || !isLabel(n[0], n[1])) continue;
                    mark = 1;
                    stack.push_back({n[0], n[1]});
                }
            }
            patch.rectangle = count == static_cast<std::size_t>(patch.right - patch.left) * (patch.bottom - patch.top);
            patches.push_back(patch);
        }
    return patches;
}

TEST_F(VeltoPictures, CrowdedOverlayLabelsCoverNoLabelAndNoBox) {
    // 49 pads 18 pixels apart, each 14 x 14 with a pattern of its own, on a
    // textured ground: too close for "rank score" labels beside every box.
    const int w = 150, h = 150;
    std::vector<unsigned char> scene(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            scene[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(40 + (x * 3 + y * 7) % 17);
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 7; ++i)
            for (int y = 0; y < 14; ++y)
                for (int x = 0; x < 14; ++x)
                    scene[static_cast<std::size_t>(12 + 18 * j + y) * w + 12 + 18 * i + x] =
                        static_cast<unsigned char>(150 + ((x / 3 + y / 3) % 2) * 60 + (x ^ y) % 7);
    WriteGrayBmp(Path("pads.bmp"), w, h, scene);
    std::vector<unsigned char> pad(16 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            pad[static_cast<std::size_t>(y) * 16 + x] = scene[static_cast<std::size_t>(11 + y) * w + 11 + x];
    WriteGrayBmp(Path("pad.bmp"), 16, 16, pad);

    for (const int scale : {0, 2}) {
        SCOPED_TRACE(scale);
        std::vector<std::string> args = {"match",  Path("pads.bmp"), Path("pad.bmp"), "--count",
                                         "60",     "--min-score",    "0.8",           "--no-subpixel",
                                         "--json", "--overlay",      Path("o.png")};
        if (scale > 0) args.insert(args.end(), {"--overlay-scale", std::to_string(scale)});
        const VeltoRun run = Velto(args);
        ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
        const RgbImage overlay = ReadRgbPng(Path("o.png"));
        ASSERT_EQ(overlay.width, w);
        ASSERT_GT(overlay.height, h) << "a legend strip below the picture";
        // Every box outline is whole: no label covers any of it.
        std::size_t matches = 0;
        for (std::size_t at = run.out.find("\"matches\""); (at = run.out.find("\"x\": ", at)) != std::string::npos;
             ++at) {
            const int x = static_cast<int>(std::lround(std::stod(run.out.substr(at + 5))));
            const std::size_t yAt = run.out.find("\"y\": ", at);
            const int y = static_cast<int>(std::lround(std::stod(run.out.substr(yAt + 5))));
            ++matches;
            for (int k = 0; k < 16; ++k)
                for (const auto& p :
                     std::vector<std::pair<int, int>>{{x + k, y}, {x + k, y + 15}, {x, y + k}, {x + 15, y + k}})
                    ASSERT_TRUE(overlay.Is(p.first, p.second, 40, 220, 60)) << "box of the match at " << x << "," << y;
        }
        EXPECT_EQ(matches, 49u);
        // The labels: rectangles of one glyph height, touching nothing.
        const int glyph = 9 * (scale > 0 ? scale : 1);
        const std::vector<Patch> patches = LabelPatches(overlay, h);
        // Labels drawn beside some boxes at the image's own scale; at scale 2
        // none fits, and the legend lists all 49 in glyphs twice as tall.
        if (scale == 0)
            EXPECT_GE(patches.size(), 5u);
        else
            EXPECT_GE(overlay.height - h, 49 * 2 * 9);
        for (const Patch& p : patches) {
            EXPECT_TRUE(p.rectangle) << "label at " << p.left << "," << p.top << " runs into something";
            EXPECT_EQ(p.bottom - p.top, glyph) << "label at " << p.left << "," << p.top;
        }
    }
}

TEST_F(VeltoPictures, ScoreMapIsBrightestWhereTheMatchIs) {
    const VeltoRun run = Velto(
        {"match", Path("scene.bmp"), Path("template.bmp"), "--no-subpixel", "--json", "--score-map", Path("s.png")});
    ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
    const RgbImage map = ReadRgbPng(Path("s.png"));
    // One pixel per placement of the 24 x 24 template in the 160 x 120 scene.
    const int mapW = 160 - 24 + 1, mapH = 120 - 24 + 1;
    ASSERT_GT(map.width, mapW) << "the scale bar at the right";
    ASSERT_GE(map.height, mapH);
    int bestX = -1, bestY = -1, bright = -1;
    for (int y = 0; y < mapH; ++y)
        for (int x = 0; x < mapW; ++x) {
            const unsigned char* p = &map.rgb[(static_cast<std::size_t>(y) * map.width + x) * 3];
            if (p[0] == 40 && p[1] == 200 && p[2] == 235) continue;  // the ring round the match
            if (p[0] + p[1] + p[2] > bright) {
                bright = p[0] + p[1] + p[2];
                bestX = x;
                bestY = y;
            }
        }
    // The template's top-left corner lies at (96, 56) in the scene.
    EXPECT_EQ(bestX, 96);
    EXPECT_EQ(bestY, 56);
    EXPECT_GT(bright, 600) << "near the white of a perfect score";
    const std::string best = run.out.substr(run.out.find("\"score_map_best\""));
    EXPECT_NE(best.find("\"x\": 96,"), std::string::npos) << best;
    EXPECT_NE(best.find("\"y\": 56,"), std::string::npos) << best;
    // The ring is drawn round the match, not on it.
    EXPECT_TRUE(map.Is(96 + 4, 56, 40, 200, 235) || map.Is(96 + 5, 56, 40, 200, 235));
}

// The text of every <text ...>LABEL</text> of the SVG whose attributes hold `attribute`.
std::vector<std::string> SvgTexts(const std::string& svg, const std::string& attribute) {
    std::vector<std::string> texts;
    for (std::size_t at = 0; (at = svg.find("<text ", at)) != std::string::npos; ++at) {
        const std::size_t close = svg.find('>', at), end = svg.find("</text>", at);
        if (svg.substr(at, close - at).find(attribute) == std::string::npos) continue;
        texts.push_back(svg.substr(close + 1, end - close - 1));
    }
    return texts;
}

TEST_F(VeltoPictures, HistogramZoomsToTheCountsAndGivesTheNoiseSigma) {
    // Gaussian noise, sigma 3, on 400 x 200 pixels, and one far outlier.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<unsigned char> pixels(400 * 200);
    for (unsigned char& p : pixels) p = static_cast<unsigned char>(std::lround(128 + noise(random)));
    pixels[100 * 400 + 200] = 250;
    WriteGrayBmp(Path("noise.bmp"), 400, 200, pixels);

    const VeltoRun run = Velto({"noise", Path("noise.bmp"), "--svg", Path("h.svg"), "--json"});
    ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
    const std::size_t at = run.out.find("\"noise_sigma\": ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The rounding to whole levels adds 1/12 to the variance.
    EXPECT_NEAR(std::stod(run.out.substr(at + 15)), std::sqrt(9.0 + 1.0 / 12), 0.1);
    ASSERT_NE(run.out.find("\"rms_difference\": "), std::string::npos);
    EXPECT_NE(Velto({"noise", Path("noise.bmp")}).out.find("\nnoise      sigma 3.0"), std::string::npos);

    const std::string svg = SlurpFile(Path("h.svg"));
    EXPECT_NE(svg.find(", noise sigma 3.0"), std::string::npos) << "in the title";
    // The magnitude axis ends where 99.9 % of the values lie, not at the outlier's 122.
    std::vector<std::string> xTicks;
    for (const std::string& t : SvgTexts(svg, "font-size=\"12\" text-anchor=\"middle\"")) xTicks.push_back(t);
    ASSERT_GE(xTicks.size(), 3u);
    EXPECT_LT(std::stod(xTicks.back()), 30.0);
    EXPECT_NE(svg.find("not shown</text>"), std::string::npos) << "the values beyond the axis are counted";
    // Count ticks in one form: all in thousands here.
    const std::vector<std::string> yTicks = SvgTexts(svg, "font-size=\"12\" text-anchor=\"end\"");
    ASSERT_GE(yTicks.size(), 3u);
    EXPECT_EQ(yTicks[0], "0");
    for (std::size_t i = 1; i < yTicks.size(); ++i) EXPECT_EQ(yTicks[i].back(), 'k') << yTicks[i];

    // --x-max takes the axis as far as asked, and nothing is left out.
    ASSERT_EQ(Velto({"noise", Path("noise.bmp"), "--svg", Path("h.svg"), "--x-max", "130"}).code, 0);
    const std::string wide = SlurpFile(Path("h.svg"));
    std::vector<std::string> wideTicks = SvgTexts(wide, "font-size=\"12\" text-anchor=\"middle\"");
    ASSERT_FALSE(wideTicks.empty());
    EXPECT_GE(std::stod(wideTicks.back()), 120.0);
    EXPECT_EQ(wide.find("not shown</text>"), std::string::npos);
}

TEST_F(VeltoPictures, ATurnedPartIsFoundWithItsAngleAndDrawnTurned) {
    // A 55 x 50 part (no multiple of 4) turned by 30 degrees, counter-clockwise
    // as displayed, planted with its centre at (200.3, 140.6) in a 384 x 303 scene.
    const int tw = 55, th = 50, sw = 384, sh = 303;
    std::mt19937 random(5);
    std::vector<unsigned char> part(static_cast<std::size_t>(tw) * th);
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x)
            part[static_cast<std::size_t>(y) * tw + x] = static_cast<unsigned char>(
                60 + 120 * ((x / 9 + y / 7) % 2) + 50 * (x > 30 && y < 20) + static_cast<int>(random() % 9));
    std::vector<unsigned char> scene(static_cast<std::size_t>(sw) * sh);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            scene[static_cast<std::size_t>(y) * sw + x] =
                static_cast<unsigned char>(100 + 30 * std::sin(x * 0.05) * std::cos(y * 0.07) + random() % 7);
    const double angle = 30.0, cx = 200.3, cy = 140.6;
    const double a = angle * 3.14159265358979323846 / 180.0, c = std::cos(a), sn = std::sin(a);
    for (int y = 90; y < 190; ++y)
        for (int x = 150; x < 250; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double u = (tw - 1) / 2.0 + dx * c - dy * sn, v = (th - 1) / 2.0 + dx * sn + dy * c;
            if (u < 0 || v < 0 || u > tw - 1 || v > th - 1) continue;
            const int u0 = std::min(static_cast<int>(u), tw - 2), v0 = std::min(static_cast<int>(v), th - 2);
            const double fu = u - u0, fv = v - v0;
            const auto at = [&](int uu, int vv) {
                return static_cast<double>(part[static_cast<std::size_t>(vv) * tw + uu]);
            };
            scene[static_cast<std::size_t>(y) * sw + x] =
                static_cast<unsigned char>(std::lround((1 - fv) * ((1 - fu) * at(u0, v0) + fu * at(u0 + 1, v0)) +
                                                       fv * ((1 - fu) * at(u0, v0 + 1) + fu * at(u0 + 1, v0 + 1))));
        }
    WriteGrayBmp(Path("turned.bmp"), sw, sh, scene);
    WriteGrayBmp(Path("part.bmp"), tw, th, part);

    const VeltoRun run = Velto({"match", Path("turned.bmp"), Path("part.bmp"), "--angle", "0,360", "--json",
                                "--overlay", Path("o.png"), "--score-map", Path("s.png")});
    ASSERT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
    const auto number = [&](const std::string& key, std::size_t from) {
        const std::size_t at = run.out.find("\"" + key + "\": ", from);
        return at == std::string::npos ? -1e9 : std::stod(run.out.substr(at + key.size() + 4));
    };
    // The rectangles as given, not rounded to multiples of 4.
    EXPECT_NE(run.out.find("\"search_rect\": [0, 0, 384, 303]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"template_rect\": [0, 0, 55, 50]"), std::string::npos);
    const std::size_t match = run.out.find("\"matches\"");
    EXPECT_NEAR(number("angle", match), angle, 1.0);
    EXPECT_NEAR(number("x", match) + (tw - 1) / 2.0, cx, 1.0);
    EXPECT_NEAR(number("y", match) + (th - 1) / 2.0, cy, 1.0);
    EXPECT_NE(Velto({"match", Path("turned.bmp"), Path("part.bmp"), "--angle", "0,360"}).out.find("  angle 3"),
              std::string::npos);

    // The overlay draws the turned rectangle: green at its corners (within
    // a pixel), the axis-aligned box's corners left alone.
    const RgbImage overlay = ReadRgbPng(Path("o.png"));
    ASSERT_EQ(overlay.width, sw);
    const auto greenNear = [&](double x, double y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (overlay.Is(static_cast<int>(std::lround(x)) + dx, static_cast<int>(std::lround(y)) + dy, 40, 220,
                               60))
                    return true;
        return false;
    };
    const double hw = (tw - 1) / 2.0, hh = (th - 1) / 2.0;
    for (const auto& corner : std::vector<std::pair<double, double>>{{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}}) {
        const double x = cx + corner.first * c + corner.second * sn, y = cy - corner.first * sn + corner.second * c;
        EXPECT_TRUE(greenNear(x, y)) << "turned corner " << x << "," << y;
    }
    EXPECT_FALSE(greenNear(cx - hw, cy - hh)) << "not the unturned box";
    // The arrow along the part's turned x axis, from its centre.
    EXPECT_TRUE(greenNear(cx + 0.3 * tw * c, cy - 0.3 * tw * sn));
    // The score map of the best angle peaks where the part is.
    const RgbImage map = ReadRgbPng(Path("s.png"));
    EXPECT_GT(map.width, 0);
    const std::size_t best = run.out.find("\"score_map_best\"");
    ASSERT_NE(best, std::string::npos);
    EXPECT_GT(number("score", best), 0.9) << "the map is of the part turned by its angle";
}

TEST_F(VeltoPictures, AMaskScoresThePartOnly) {
    // A textured disc, on flat black in the template and on a busy ground in the scene.
    const int t = 32, w = 160, h = 120, left = 70, top = 40;
    std::vector<unsigned char> part(t * t), mask(t * t), scene(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            scene[static_cast<std::size_t>(y) * w + x] = static_cast<unsigned char>(90 + ((x * 13 + y * 7) % 23) * 5);
    for (int y = 0; y < t; ++y)
        for (int x = 0; x < t; ++x) {
            const bool in = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) < 15.0 * 15.0;
            const unsigned char v = static_cast<unsigned char>(60 + ((x / 4 + y / 5) % 3) * 70);
            part[static_cast<std::size_t>(y) * t + x] = in ? v : 0;
            mask[static_cast<std::size_t>(y) * t + x] = in ? 255 : 0;
            if (in) scene[static_cast<std::size_t>(top + y) * w + left + x] = v;
        }
    WriteGrayBmp(Path("disc-scene.bmp"), w, h, scene);
    WriteGrayBmp(Path("disc.bmp"), t, t, part);
    WriteGrayBmp(Path("disc-mask.bmp"), t, t, mask);
    const auto best = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"match", Path("disc-scene.bmp"), Path("disc.bmp"), "--min-score",
                                         "-1",    "--no-subpixel",        "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const VeltoRun run = Velto(args);
        EXPECT_EQ(run.code, 0) << (run.err.empty() ? "" : run.err[0]);
        const std::size_t at = run.out.find("\"score\": ");
        return std::make_tuple(at == std::string::npos ? -2.0 : std::stod(run.out.substr(at + 9)), run.out);
    };
    const auto [masked, out] = best({"--mask", Path("disc-mask.bmp")});
    const auto [plain, unused] = best({});
    EXPECT_GT(masked, 0.999) << out;
    EXPECT_LT(plain, masked - 0.05) << "the corners cost the unmasked search";
    EXPECT_NE(out.find("\"x\": 70,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"y\": 40,"), std::string::npos);
    EXPECT_NE(out.find("\"mask\": "), std::string::npos);
}

}  // namespace

#endif  // VELTO_IO_HAVE_PNG
