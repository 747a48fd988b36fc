// The C++ side of the Python package's tests: runs one library call on BMP
// files loaded by CImageBuffer and prints its results as JSON, every double
// to 17 significant digits, so the tests compare the binding with the
// library on the same pixels.
//
//   reference load IMAGE.bmp OUT.raw             pixels, top row first, width bytes a row
//   reference load-image IMAGE OUT.raw LOW HIGH  the same through CImageIO::Load (any format
//                                                it reads, 16-bit samples through the window)
//   reference focus IMAGE.bmp
//   reference match SEARCH.bmp TEMPLATE.bmp L T R B l t r b LEVEL THRESHOLD METHOD SUBPIXEL
//   reference find SEARCH.bmp TEMPLATE.bmp L T R B l t r b COUNT MINSCORE LEVEL METHOD OVERLAP SUBPIXEL
//   reference pitch IMAGE.bmp L T R B NX NY WW WH RX RY
//   reference noise IMAGE.bmp L T R B SHIFT AXIS(x|y) EDGE(0|1)
#include <veltobuffer/veltobuffer.h>
#if VELTO_PY_HAVE_IO
#include <veltobuffer/imageio.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "reference: %s\n", why);
    std::exit(2);
}

void Load(CImageBuffer& image, const char* path) {
    if (!image.ReadFromFile(CString(path)) || !image.IsValidBuffer()) Usage("cannot load the image");
}

CRect RectAt(char** argv) {
    return CRect(std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
}

// The search and template images of a match or find command (argv[2] and
// argv[3]) with their rectangles (argv[4..11]) set on one matcher; the images
// live as long as the matcher that looks at them.
struct Matcher {
    explicit Matcher(char** argv) : big(RectAt(argv + 4)), small(RectAt(argv + 8)) {
        Load(search, argv[2]);
        Load(templ, argv[3]);
        matcher.SetBigImage(search, big);
        matcher.SetSmallImage(templ, small);
    }
    CImageBuffer search, templ;
    CRect big, small;
    CVeltoMatch matcher;
};

void PrintResult(const stVeltoMatchResult& r) { std::printf("[%.17g, %.17g, %.17g]", r.dX, r.dY, r.dScore); }

int Match(int argc, char** argv) {
    if (argc != 16) Usage("match takes 14 arguments");
    Matcher m(argv);
    stVeltoMatchParam param(std::atoi(argv[12]), std::atof(argv[13]), std::atoi(argv[15]),
                            std::strcmp(argv[14], "ncc") == 0 ? 3 : 5);
    stVeltoMatchResult result;
    const int accepted = m.matcher.DoTemplateMatch(result, param);
    std::printf("{\"accepted\": %d, \"result\": ", accepted);
    PrintResult(result);
    std::printf("}\n");
    return 0;
}

int Find(int argc, char** argv) {
    if (argc != 18) Usage("find takes 16 arguments");
    Matcher m(argv);
    stVeltoFindParam param;
    param.nMaxMatches = std::atoi(argv[12]);
    param.dMinScore = std::atof(argv[13]);
    param.nLevel = std::strcmp(argv[14], "auto") == 0 ? -1 : std::atoi(argv[14]);
    param.nMethod = std::strcmp(argv[15], "ncc") == 0 ? 3 : 5;
    param.dMaxOverlap = std::atof(argv[16]);
    param.bSubPixel = std::atoi(argv[17]);
    std::vector<stVeltoMatchResult> matches;
    const int found = m.matcher.FindMatches(matches, param);
    std::printf("{\"found\": %d, \"matches\": [", found);
    for (size_t i = 0; i < matches.size(); ++i) {
        if (i > 0) std::printf(", ");
        PrintResult(matches[i]);
    }
    std::printf("]}\n");
    return 0;
}

int Pitch(int argc, char** argv) {
    if (argc != 13) Usage("pitch takes 11 arguments");
    CImageBuffer image;
    Load(image, argv[2]);
    CVeltoPitch check(std::atof(argv[7]), std::atof(argv[8]), std::atoi(argv[9]), std::atoi(argv[10]),
                      std::atoi(argv[11]), std::atoi(argv[12]));
    const int found = check.CheckPitch(image, RectAt(argv + 3));
    std::printf("{\"found\": %d, \"x\": %.17g, \"y\": %.17g}\n", found, check.m_PitchX, check.m_PitchY);
    return 0;
}

int Noise(int argc, char** argv) {
    if (argc != 10) Usage("noise takes 8 arguments");
    CImageBuffer image;
    Load(image, argv[2]);
    CCropBuffer area(image, RectAt(argv + 3));
    CNoiseLevel noise;
    const double shift = std::atof(argv[7]);
    const int edge = std::atoi(argv[9]);
    if (std::strcmp(argv[8], "y") == 0)
        noise.FindYNoiseLevel(area, shift, edge);
    else
        noise.FindXNoiseLevel(area, shift, edge);
    std::printf("{\"total\": %d, \"scan\": [%d, %d], \"counts\": [", noise.m_TotalCount, noise.m_ScanWidth,
                noise.m_ScanHeight);
    for (int i = 0; i < 256; ++i) std::printf(i == 0 ? "%d" : ", %d", noise.m_NoiseCount[i]);
    std::printf("], \"recommend\": {");
    // Each rule on its own copy, as the Python side calls them one by one.
    const char* names[] = {"count", "accumulative", "ratio1", "ratio2", "ratio3"};
    for (int rule = 0; rule < 5; ++rule) {
        CNoiseLevel table = noise;
        int threshold = 0;
        switch (rule) {
            case 0: threshold = table.RecommendThreshold(100); break;
            case 1: threshold = table.RecommendThresholdAccumulative(100); break;
            case 2: threshold = table.RecommendThreshold1(0.01); break;
            case 3: threshold = table.RecommendThreshold2(0.01); break;
            default: threshold = table.RecommendThreshold3(0.01); break;
        }
        std::printf("%s\"%s\": [%d, %d, %d]", rule == 0 ? "" : ", ", names[rule], threshold, table.m_AboveCount,
                    table.m_TargetCount);
    }
    std::printf("}}\n");
    return 0;
}

void WriteRaw(const CImageBuffer& image, const char* path) {
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr) Usage("cannot write the output");
    for (int y = 0; y < image.GetHeight(); ++y)
        std::fwrite(image.GetDataAddress(0, y), 1, static_cast<size_t>(image.GetWidth()), out);
    std::fclose(out);
    std::printf("{\"width\": %d, \"height\": %d}\n", image.GetWidth(), image.GetHeight());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Usage("a command and an image are needed");
    const std::string command = argv[1];
    if (command == "load") {
        if (argc != 4) Usage("load takes 2 arguments");
        CImageBuffer image;
        Load(image, argv[2]);
        WriteRaw(image, argv[3]);
        return 0;
    }
#if VELTO_PY_HAVE_IO
    if (command == "load-image") {
        if (argc != 6) Usage("load-image takes 4 arguments");
        CImageBuffer image;
        stImageReport report;
        if (!CImageIO::Load(CString(argv[2]), image, stImageWindow(std::atoi(argv[4]), std::atoi(argv[5])), &report))
            Usage(report.strReason.GetString());
        WriteRaw(image, argv[3]);
        return 0;
    }
#endif
    if (command == "focus") {
        CImageBuffer image;
        Load(image, argv[2]);
        std::printf("{\"focus\": %d}\n", CNoiseLevel::CalFocusValue(image));
        return 0;
    }
    if (command == "match") return Match(argc, argv);
    if (command == "find") return Find(argc, argv);
    if (command == "pitch") return Pitch(argc, argv);
    if (command == "noise") return Noise(argc, argv);
    Usage("unknown command");
}
