// The search for every good placement (CVeltoMatch::FindMatches): how often
// it finds the exhaustive full-resolution argmax, and what it costs beside
// DoTemplateMatch and OpenCV's two-level pyramid search.
//
//   find_bench [--photos=DIR] [--sizes=N,N...] [--study-only | --no-study | --print-results] [benchmark flags]
//
// --sizes keeps only the study's templates of those sizes (all of
// 24, 32, 40, 48, 64, 96 by default), to see what each size costs.
//
// --print-results prints, instead of the study's tallies, every match of
// every study case (automatic level and level 0, 1 and 10 asked, minimum
// score -1 and 0.5) exactly, one search a line, and stops: two builds meant
// to find the same can be diffed.
//
// First a reliability study: templates of 24 ... 96 pixels cut from each
// image (anywhere, and at the borders), searched in the image with noise
// (sigma 4) and a brightness gain of 1.1. A search agrees when its position
// is within 1 px of the exhaustive level-0 argmax on both axes. It runs on
// generated scenes (textures, look-alike pads, planted fiducials) and, with
// --photos, on every BMP file in DIR; bench/photos_to_bmp.py writes
// scikit-image's sample photographs there:
//     sudo apt-get install python3-skimage python3-pil
//     /usr/bin/python3 bench/photos_to_bmp.py /tmp/velto-photos
//
// Then the planted dozen: 12 fiducials on a noisy board, 30 asked for.
//
// Then Google Benchmark times, on a 1024 x 1024 texture with a 64 x 64
// template: FindMatches for 1 and 10 matches, DoTemplateMatch at level 2
// and (when OpenCV is present) OpenCV's pyramid search, each with a new
// search image every time (the reduced images rebuilt); FindMatches for 1
// and 10 matches on a 1024 x 1024 board holding 12 copies; with --photos,
// the study's photo cases summed (FindMatches for 1 and 10, DoTemplateMatch
// at level 2, OpenCV's pyramid). It prints the ratios of the medians.
#include <veltobuffer/imagefile.h>
#include <veltobuffer/veltomatch.h>

#include "find_scenes.h"
#include "match_test_support.h"

#include <benchmark/benchmark.h>

#if defined(VELTO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using velto_test::Image;

namespace {

const char* MethodName(int method) { return method == 3 ? "NCC" : "ZNCC"; }

#if defined(VELTO_HAVE_OPENCV)
cv::Mat AsMat(Image& image) { return cv::Mat(image.height, image.width, CV_8UC1, image.pixels.data(), image.stride); }

cv::Point CvBest(const cv::Mat& image, const cv::Mat& templ, int method) {
    cv::Mat surface;
    cv::matchTemplate(image, templ, surface, method == 3 ? cv::TM_CCORR_NORMED : cv::TM_CCOEFF_NORMED);
    cv::Point at;
    cv::minMaxLoc(surface, nullptr, nullptr, nullptr, &at);
    return at;
}

// Two pyrDown steps, a full search there, and a search at full resolution
// over the template's extent plus 5 pixels on every side of the mapped
// coarse point (as bench/match_bench's comparison). templ4 is the template
// after the same two steps, made once.
cv::Point PyramidSearch(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& templ4, int method) {
    cv::Mat half, quarter;
    cv::pyrDown(image, half);
    cv::pyrDown(half, quarter);
    const cv::Point coarse = CvBest(quarter, templ4, method);
    const int margin = 5;
    const cv::Rect region =
        cv::Rect(coarse.x * 4 - margin, coarse.y * 4 - margin, templ.cols + 2 * margin, templ.rows + 2 * margin) &
        cv::Rect(0, 0, image.cols, image.rows);
    const cv::Point fine = CvBest(image(region), templ, method);
    return cv::Point(region.x + fine.x, region.y + fine.y);
}

cv::Mat Reduce4(const cv::Mat& templ) {
    cv::Mat half, quarter;
    cv::pyrDown(templ, half);
    cv::pyrDown(half, quarter);
    return quarter;
}
#endif

// ------------------------------------------------------ reliability study

struct StudyCase {
    std::string source;
    bool photo;
    Image* search;  // owned by the study's image list
    Image templ;
};

// Gives the matcher the case's template and search image, each whole.
void SetCase(CVeltoMatch& matcher, StudyCase& c) {
    CRect small(0, 0, c.templ.width, c.templ.height), big(0, 0, c.search->width, c.search->height);
    matcher.SetSmallImage(c.templ.View(), small);
    matcher.SetBigImage(c.search->View(), big);
}

struct Tally {
    int cases = 0;
    int findAuto = 0, find2 = 0, single2 = 0, exhaustiveAtCut = 0, openCv = 0;
};

double Deviation(const Image& image) {
    double sum = 0, squares = 0;
    const double n = static_cast<double>(image.width) * image.height;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            sum += image.at(x, y);
            squares += static_cast<double>(image.at(x, y)) * image.at(x, y);
        }
    return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

bool Near(double x, double y, double ex, double ey) { return std::fabs(x - ex) <= 1.0 && std::fabs(y - ey) <= 1.0; }

// The template sizes the study cuts (--sizes).
std::vector<int>& StudySizes() {
    static std::vector<int> sizes{24, 32, 40, 48, 64, 96};
    return sizes;
}

class Study {
public:
    // Adds templates cut from clean, searched in noisy: 6 at random places
    // and 2 in random corners per size. Templates with a deviation below 8
    // gray levels (flat sky, paper) have no one best place and are left out.
    void AddImage(const std::string& source, const Image& clean, unsigned seed, bool photo) {
        m_Searches.emplace_back(new Image(clean));
        Image& noisy = *m_Searches.back();
        velto_test::AddNoiseAndGain(noisy, 4.0, 1.1, seed);
        std::mt19937 rng(seed);
        for (int size : {24, 32, 40, 48, 64, 96}) {
            const std::vector<int>& wanted = StudySizes();
            const bool keep = std::find(wanted.begin(), wanted.end(), size) != wanted.end();
            // The random places are drawn for every size, so that a size
            // kept alone is cut where it is in the whole study.
            if (size * 2 > clean.width || size * 2 > clean.height) continue;
            for (int k = 0; k < 8; ++k) {
                int x, y;
                if (k < 6) {
                    x = static_cast<int>(rng() % static_cast<unsigned>(clean.width - size + 1));
                    y = static_cast<int>(rng() % static_cast<unsigned>(clean.height - size + 1));
                } else {
                    const unsigned corner = rng() % 4;
                    x = corner & 1 ? clean.width - size : 0;
                    y = corner & 2 ? clean.height - size : 0;
                }
                if (!keep) continue;
                StudyCase c{source, photo, &noisy, Image(size, size)};
                velto_test::Paste(c.templ, 0, 0, clean, x, y, size, size);
                if (Deviation(c.templ) < 8.0) {
                    ++m_Flat;
                    continue;
                }
                m_Cut.push_back({x, y});
                m_Cases.push_back(std::move(c));
            }
        }
    }
    // One template and its search image as they stand.
    void AddScene(const std::string& source, const Image& search, const Image& templ, int x, int y) {
        m_Searches.emplace_back(new Image(search));
        m_Cases.push_back(StudyCase{source, false, m_Searches.back().get(), templ});
        m_Cut.push_back({x, y});
    }

    void Run(int method) {
        std::map<std::string, Tally> tallies;
        Tally total, photos;
        std::vector<std::string> misses;
        for (std::size_t i = 0; i < m_Cases.size(); ++i) {
            StudyCase& c = m_Cases[i];
            CVeltoMatch matcher;
            SetCase(matcher, c);
            stVeltoMatchResult exhaustive, single;
            stVeltoMatchParam level0(0, -1.0, 0, method), level2(2, -1.0, 0, method);
            matcher.DoTemplateMatch(exhaustive, level0);
            matcher.DoTemplateMatch(single, level2);
            stVeltoFindParam find;
            find.nMethod = method;
            find.dMinScore = -1.0;
            find.bSubPixel = 0;
            std::vector<stVeltoMatchResult> autoLevel, atLevel2;
            matcher.FindMatches(autoLevel, find);
            find.nLevel = 2;
            matcher.FindMatches(atLevel2, find);

            Tally& t = tallies[c.source];
            const double ex = exhaustive.dX, ey = exhaustive.dY;
            const bool okAuto = autoLevel.size() == 1 && Near(autoLevel[0].dX, autoLevel[0].dY, ex, ey);
            const bool ok2 = atLevel2.size() == 1 && Near(atLevel2[0].dX, atLevel2[0].dY, ex, ey);
            const bool okSingle =
                matcher.GetLastMatchStatus() != CVeltoMatch::statusNotRun && Near(single.dX, single.dY, ex, ey);
            const bool atCut = Near(ex, ey, m_Cut[i].first, m_Cut[i].second);
            bool okCv = false;
#if defined(VELTO_HAVE_OPENCV)
            const cv::Mat image = AsMat(*c.search), templ = AsMat(c.templ);
            const cv::Point cv = PyramidSearch(image, templ, Reduce4(templ), method);
            okCv = Near(cv.x, cv.y, ex, ey);
#endif
            std::vector<Tally*> counted = {&t, &total};
            if (c.photo) counted.push_back(&photos);
            for (Tally* s : counted) {
                ++s->cases;
                s->findAuto += okAuto;
                s->find2 += ok2;
                s->single2 += okSingle;
                s->exhaustiveAtCut += atCut;
                s->openCv += okCv;
            }
            if (!okAuto || !ok2) {
                char line[256];
                std::snprintf(line, sizeof line,
                              "    %s %dx%d cut at (%d, %d): exhaustive (%.0f, %.0f) %.3f; auto (%.0f, %.0f) %.3f; "
                              "level 2 (%.0f, %.0f) %.3f",
                              c.source.c_str(), c.templ.width, c.templ.height, m_Cut[i].first, m_Cut[i].second, ex, ey,
                              exhaustive.dScore, autoLevel.empty() ? -1.0 : autoLevel[0].dX,
                              autoLevel.empty() ? -1.0 : autoLevel[0].dY, autoLevel.empty() ? 0.0 : autoLevel[0].dScore,
                              atLevel2.empty() ? -1.0 : atLevel2[0].dX, atLevel2.empty() ? -1.0 : atLevel2[0].dY,
                              atLevel2.empty() ? 0.0 : atLevel2[0].dScore);
                misses.push_back(line);
            }
        }
        std::printf(
            "\n%s: agreement with the exhaustive level-0 argmax (within 1 px); the last column: the "
            "exhaustive argmax at the place the template was cut from\n",
            MethodName(method));
        std::printf("  %-16s %6s %14s %14s %14s %14s %14s\n", "source", "cases", "Find auto", "Find level 2",
                    "DoTM level 2", "OpenCV pyr.", "exh. at cut");
        auto row = [](const std::string& name, const Tally& t) {
            auto pct = [&t](int n) { return 100.0 * n / std::max(1, t.cases); };
            std::printf("  %-16s %6d %6d %6.1f%% %6d %6.1f%% %6d %6.1f%% %6d %6.1f%% %6d %6.1f%%\n", name.c_str(),
                        t.cases, t.findAuto, pct(t.findAuto), t.find2, pct(t.find2), t.single2, pct(t.single2),
                        t.openCv, pct(t.openCv), t.exhaustiveAtCut, pct(t.exhaustiveAtCut));
        };
        for (const auto& entry : tallies) row(entry.first, entry.second);
        if (photos.cases > 0) row("photographs", photos);
        row("all", total);
#if !defined(VELTO_HAVE_OPENCV)
        std::printf("  (OpenCV not found at configure time: its column is empty)\n");
#endif
        if (!misses.empty()) std::printf("  FindMatches away from the exhaustive argmax:\n");
        for (const std::string& line : misses) std::printf("%s\n", line.c_str());
    }

    // Every case's matches, one line per search (the automatic level and the
    // exhaustive level 0, 1 and 10 matches, minimum score -1 and the
    // default), printed exactly: two builds that should find the same give
    // the same lines, and each search can be held against level 0.
    void PrintResults(int method) {
        for (std::size_t i = 0; i < m_Cases.size(); ++i) {
            StudyCase& c = m_Cases[i];
            CVeltoMatch matcher;
            SetCase(matcher, c);
            for (int level : {-1, 0})
                for (int count : {1, 10})
                    for (double minScore : {-1.0, 0.5}) {
                        stVeltoFindParam find;
                        find.nMethod = method;
                        find.nLevel = level;
                        find.nMaxMatches = count;
                        find.dMinScore = minScore;
                        std::vector<stVeltoMatchResult> matches;
                        const int n = matcher.FindMatches(matches, find);
                        std::printf("%s %s %dx%d #%zu %s x%d min %.1f: %d", MethodName(method), c.source.c_str(),
                                    c.templ.width, c.templ.height, i, level < 0 ? "auto" : "level0", count, minScore,
                                    n);
                        for (const stVeltoMatchResult& m : matches)
                            std::printf(" (%.17g %.17g %.17g)", m.dX, m.dY, m.dScore);
                        std::printf("\n");
                    }
        }
    }

    int Flat() const { return m_Flat; }
    std::size_t Size() const { return m_Cases.size(); }
    StudyCase& Case(std::size_t i) { return m_Cases[i]; }

private:
    std::vector<std::unique_ptr<Image>> m_Searches;
    std::vector<StudyCase> m_Cases;
    std::vector<std::pair<int, int>> m_Cut;
    int m_Flat = 0;
};

bool LoadPhoto(const std::string& path, Image& out) {
    CImageBuffer loaded;
    if (CBmpLoader::Load(path.c_str(), loaded) != CBmpLoader::statusOk) return false;
    out = Image(loaded.GetWidth(), loaded.GetHeight());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) out.at(x, y) = loaded.GetPixel(x, y);
    return true;
}

std::vector<std::string> PhotoNames(const std::string& photos) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(photos.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The study's first seed for photographs: the two generated images before
// them take the two before it.
constexpr unsigned kFirstPhotoSeed = 1002;

void RunStudy(const std::string& photos, bool printResults) {
    Study study;
    unsigned seed = 1000;
    // Generated scenes.
    study.AddImage("texture", velto_test::TexturedImage(512, 384, 7), seed++, false);
    study.AddImage("noise", velto_test::RandomImage(320, 240, 8), seed++, false);
    for (unsigned s = 0; s < 4; ++s) {
        velto_test::PadScene pads = velto_test::LookAlikePads(50 + s);
        study.AddScene("look-alike pads", pads.board, pads.templ, pads.trueX, pads.trueY);
        velto_test::PlantedScene planted = velto_test::PlantedFiducials(384, 320, 32, 12, 60 + s);
        study.AddScene("fiducials", planted.board, planted.templ, planted.x[0], planted.y[0]);
    }
    // Photographs.
    if (!photos.empty()) {
        const std::vector<std::string> names = PhotoNames(photos);
        seed = kFirstPhotoSeed;
        for (const std::string& name : names) {
            Image photo;
            if (!LoadPhoto(photos + "/" + name, photo)) {
                std::printf("  %s: not a BMP the loader takes, left out\n", name.c_str());
                continue;
            }
            study.AddImage(name.substr(0, name.size() - 4), photo, seed++, true);
        }
        if (names.empty()) std::printf("No BMP files in %s.\n", photos.c_str());
    } else {
        std::printf("No --photos=DIR: generated scenes only (see bench/photos_to_bmp.py).\n");
    }
    std::printf(
        "Reliability study: %zu cases, %d flat templates left out; search images with noise "
        "sigma 4 and gain 1.1.\n",
        study.Size(), study.Flat());
    for (int method : {5, 3}) {
        if (printResults)
            study.PrintResults(method);
        else
            study.Run(method);
    }
    std::printf("\n");
}

// Exact copies in smooth, ridged textures: 20 images of 256 x 256, each a
// sum of 3 ... 5 plane waves (wavelengths 32 ... 200 pixels) with noise
// sigma 2, and from each 20 templates of 16 ... 76 pixels cut at least 8
// pixels from its edges and searched in the same image. A copy is found when
// the best match lies within 0.6 px of where it was cut on both axes. The
// score surfaces there are long ridges whose smooth crest peaks a few pixels
// from the copy; only the one exact placement rises above it.
void WaveStudy() {
    const int side = 256, images = 20, perImage = 20, margin = 8;
    std::printf(
        "Smooth ridged textures: %d exact copies (templates 16 ... 76 px, 3 ... 5 waves of 32 ... 200 px, "
        "noise sigma 2, %d x %d), automatic level, 1 match, sub-pixel on, minimum score 0.5\n",
        images * perImage, side, side);
    for (int method : {5, 3}) {
        int found = 0, total = 0;
        std::vector<std::string> misses;
        for (int i = 0; i < images; ++i) {
            Image image = velto_test::WaveTexture(side, side, 3 + i % 3, 32.0, 200.0, 2.0, 500u + i);
            std::mt19937 rng(900u + i);
            for (int k = 0; k < perImage; ++k) {
                const int size = 16 + 4 * static_cast<int>(rng() % 16);
                const unsigned room = static_cast<unsigned>(side - size - 2 * margin + 1);
                const int x = margin + static_cast<int>(rng() % room), y = margin + static_cast<int>(rng() % room);
                Image templ(size, size);
                velto_test::Paste(templ, 0, 0, image, x, y, size, size);
                CVeltoMatch matcher;
                CRect small(0, 0, size, size), big(0, 0, side, side);
                matcher.SetSmallImage(templ.View(), small);
                matcher.SetBigImage(image.View(), big);
                stVeltoFindParam param;
                param.nMethod = method;
                std::vector<stVeltoMatchResult> matches;
                const int n = matcher.FindMatches(matches, param);
                ++total;
                if (n >= 1 && std::fabs(matches[0].dX - x) <= 0.6 && std::fabs(matches[0].dY - y) <= 0.6) {
                    ++found;
                    continue;
                }
                char line[200];
                std::snprintf(line, sizeof line, "    image %d, %d x %d cut at (%d, %d): (%.2f, %.2f) %.4f, level %d",
                              i, size, size, x, y, n >= 1 ? matches[0].dX : -1.0, n >= 1 ? matches[0].dY : -1.0,
                              n >= 1 ? matches[0].dScore : 0.0, matcher.GetLastMatchLevel());
                misses.push_back(line);
            }
        }
        std::printf("  %s: %d of %d found within 0.6 px\n", MethodName(method), found, total);
        for (const std::string& line : misses) std::printf("%s\n", line.c_str());
    }
    std::printf("\n");
}

// A dozen fiducials planted on a noisy textured board (4 boards): asking
// for 30 must give exactly the dozen, each once, within 1 px (0.25 px with
// the sub-pixel fit), sorted by score.
void PlantedDozen() {
    std::printf(
        "Planted dozen: 12 fiducials (32 x 32) on a 384 x 320 noisy textured board, 30 asked, "
        "minimum score 0.8 (ZNCC), automatic level\n");
    for (unsigned seed = 41; seed < 45; ++seed) {
        velto_test::PlantedScene scene = velto_test::PlantedFiducials(384, 320, 32, 12, seed);
        for (int subPixel : {0, 1}) {
            CVeltoMatch matcher;
            CRect small(0, 0, 32, 32), big(0, 0, 384, 320);
            matcher.SetSmallImage(scene.templ.View(), small);
            matcher.SetBigImage(scene.board.View(), big);
            stVeltoFindParam param;
            param.nMaxMatches = 30;
            param.dMinScore = 0.8;
            param.bSubPixel = subPixel;
            std::vector<stVeltoMatchResult> matches;
            const int n = matcher.FindMatches(matches, param);
            std::vector<int> seen(scene.x.size(), 0);
            double worst = 0.0;
            bool sorted = true;
            for (std::size_t i = 0; i < matches.size(); ++i) {
                if (i > 0 && matches[i - 1].dScore < matches[i].dScore) sorted = false;
                for (std::size_t k = 0; k < scene.x.size(); ++k) {
                    const double ex = std::fabs(matches[i].dX - (scene.x[k] + scene.fx[k]));
                    const double ey = std::fabs(matches[i].dY - (scene.y[k] + scene.fy[k]));
                    if (ex <= 1.0 && ey <= 1.0) {
                        ++seen[k];
                        worst = std::max(worst, std::max(ex, ey));
                    }
                }
            }
            int once = 0;
            for (int count : seen) once += count == 1;
            std::printf(
                "  board %u, sub-pixel %s: %d matches, %d of 12 found exactly once, largest error %.3f px, %s\n",
                seed - 40, subPixel ? "on " : "off", n, once, worst, sorted ? "sorted" : "NOT sorted");
        }
    }
    std::printf("\n");
}

// ------------------------------------------------------------- timing

struct Problem {
    Image image;
    Image templ;
    int x, y;
};

Problem& GetProblem() {
    static std::unique_ptr<Problem> p;
    if (!p) {
        p.reset(new Problem);
        p->image = velto_test::TexturedImage(1024, 1024, 1234u + 1024);
        p->x = 1024 * 37 / 100;
        p->y = 1024 * 59 / 100;
        p->templ = Image(64, 64);
        velto_test::Paste(p->templ, 0, 0, p->image, p->x, p->y, 64, 64);
    }
    return *p;
}

void BM_FindMatches(benchmark::State& state, int level, int count, int method) {
    Problem& p = GetProblem();
    CVeltoMatch matcher;
    CRect small(0, 0, 64, 64), big(0, 0, 1024, 1024);
    matcher.SetSmallImage(p.templ.View(), small);
    matcher.SetBigImage(p.image.View(), big);
    stVeltoFindParam param;
    param.nMethod = method;
    param.nLevel = level;
    param.nMaxMatches = count;
    std::vector<stVeltoMatchResult> matches;
    // At the default minimum score 0.5: the texture holds one copy, so asking
    // for 10 costs the wider search, and finds that one.
    if (matcher.FindMatches(matches, param) < 1 || std::fabs(matches[0].dX - p.x) > 0.5 ||
        std::fabs(matches[0].dY - p.y) > 0.5) {
        state.SkipWithError("FindMatches does not find the template");
        return;
    }
    for (auto _ : state) {
        matcher.SetBigImage(p.image.View(), big);
        benchmark::DoNotOptimize(matcher.FindMatches(matches, param));
    }
    state.counters["level"] = matcher.GetLastMatchLevel();
}

// 12 fiducials (64 x 64) planted on a noisy 1024 x 1024 textured board: an
// image that holds the 10 asked for, so asking for 10 costs what comparing
// those copies costs.
velto_test::PlantedScene& GetPlanted() {
    static std::unique_ptr<velto_test::PlantedScene> scene;
    if (!scene) scene.reset(new velto_test::PlantedScene(velto_test::PlantedFiducials(1024, 1024, 64, 12, 41)));
    return *scene;
}

void BM_FindPlanted(benchmark::State& state, int count, int method) {
    velto_test::PlantedScene& scene = GetPlanted();
    CVeltoMatch matcher;
    CRect small(0, 0, 64, 64), big(0, 0, 1024, 1024);
    matcher.SetSmallImage(scene.templ.View(), small);
    matcher.SetBigImage(scene.board.View(), big);
    stVeltoFindParam param;
    param.nMethod = method;
    param.nMaxMatches = count;
    std::vector<stVeltoMatchResult> matches;
    if (matcher.FindMatches(matches, param) != count) {
        state.SkipWithError("FindMatches does not find as many copies as asked for");
        return;
    }
    for (auto _ : state) {
        matcher.SetBigImage(scene.board.View(), big);
        benchmark::DoNotOptimize(matcher.FindMatches(matches, param));
    }
}

void BM_DoTemplateMatch(benchmark::State& state, int level, int method) {
    Problem& p = GetProblem();
    CVeltoMatch matcher;
    CRect small(0, 0, 64, 64), big(0, 0, 1024, 1024);
    matcher.SetSmallImage(p.templ.View(), small);
    matcher.SetBigImage(p.image.View(), big);
    stVeltoMatchParam param(level, 0.5, 1, method);
    stVeltoMatchResult result;
    if (matcher.DoTemplateMatch(result, param) != 1 || std::fabs(result.dX - p.x) > 0.5) {
        state.SkipWithError("DoTemplateMatch does not find the template");
        return;
    }
    for (auto _ : state) {
        matcher.SetBigImage(p.image.View(), big);
        benchmark::DoNotOptimize(matcher.DoTemplateMatch(result, param));
    }
}

#if defined(VELTO_HAVE_OPENCV)
void BM_OpenCvPyramid(benchmark::State& state, int method, bool single) {
    const int saved = cv::getNumThreads();
    if (single) cv::setNumThreads(1);
    Problem& p = GetProblem();
    const cv::Mat image = AsMat(p.image), templ = AsMat(p.templ);
    const cv::Mat templ4 = Reduce4(templ);
    cv::Point at = PyramidSearch(image, templ, templ4, method);
    if (at.x != p.x || at.y != p.y) {
        state.SkipWithError("the OpenCV pyramid does not find the template");
    } else {
        for (auto _ : state) {
            at = PyramidSearch(image, templ, templ4, method);
            benchmark::DoNotOptimize(at);
        }
    }
    cv::setNumThreads(saved);
}
#endif

// The photo cases of the study (the same templates and noisy search images),
// all searched once per iteration, each with its search image set again so
// that the reduced images are rebuilt: the summed cost of a user's searches.
Study& PhotoStudy(const std::string& photos) {
    static std::unique_ptr<Study> study;
    if (!study) {
        study.reset(new Study);
        unsigned seed = kFirstPhotoSeed;
        for (const std::string& name : PhotoNames(photos)) {
            Image photo;
            if (LoadPhoto(photos + "/" + name, photo)) study->AddImage(name, photo, seed++, true);
        }
    }
    return *study;
}

enum class PhotoSearch { find1, find10, single2, openCv };

void BM_PhotoCases(benchmark::State& state, const std::string& photos, PhotoSearch what, int method) {
    Study& study = PhotoStudy(photos);
    std::vector<std::unique_ptr<CVeltoMatch>> matchers;
    for (std::size_t i = 0; i < study.Size(); ++i) {
        StudyCase& c = study.Case(i);
        matchers.emplace_back(new CVeltoMatch);
        CRect small(0, 0, c.templ.width, c.templ.height);
        matchers.back()->SetSmallImage(c.templ.View(), small);
    }
#if defined(VELTO_HAVE_OPENCV)
    std::vector<cv::Mat> reduced;
    for (std::size_t i = 0; i < study.Size(); ++i) reduced.push_back(Reduce4(AsMat(study.Case(i).templ)));
#endif
    if (what == PhotoSearch::openCv) {
#if !defined(VELTO_HAVE_OPENCV)
        state.SkipWithError("OpenCV not found at configure time");
        return;
#endif
    }
    stVeltoFindParam find;
    find.nMethod = method;  // the default minimum score, as a user asking for 10 would set one
    find.nMaxMatches = what == PhotoSearch::find10 ? 10 : 1;
    stVeltoMatchParam single(2, -1.0, 1, method);
    std::vector<stVeltoMatchResult> matches;
    stVeltoMatchResult result;
    for (auto _ : state) {
        for (std::size_t i = 0; i < study.Size(); ++i) {
            StudyCase& c = study.Case(i);
            if (what == PhotoSearch::openCv) {
#if defined(VELTO_HAVE_OPENCV)
                benchmark::DoNotOptimize(PyramidSearch(AsMat(*c.search), AsMat(c.templ), reduced[i], method));
#endif
                continue;
            }
            CRect big(0, 0, c.search->width, c.search->height);
            matchers[i]->SetBigImage(c.search->View(), big);
            if (what == PhotoSearch::single2)
                benchmark::DoNotOptimize(matchers[i]->DoTemplateMatch(result, single));
            else
                benchmark::DoNotOptimize(matchers[i]->FindMatches(matches, find));
        }
    }
    state.counters["cases"] = static_cast<double>(study.Size());
}

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

std::string Name(const std::string& what, int method) { return what + "/1024x1024/T64/" + MethodName(method); }

}  // namespace

int main(int argc, char** argv) {
    std::string photos;
    bool studyOnly = false, study = true, printResults = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--photos=", 9) == 0)
            photos = argv[i] + 9;
        else if (std::strcmp(argv[i], "--study-only") == 0)
            studyOnly = true;
        else if (std::strcmp(argv[i], "--no-study") == 0)
            study = false;
        else if (std::strcmp(argv[i], "--print-results") == 0)
            printResults = true;
        else if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
            StudySizes().clear();
            for (const char* p = argv[i] + 8; *p != '\0';) {
                char* end = nullptr;
                const long size = std::strtol(p, &end, 10);
                if (end == p || size <= 0) {
                    std::fprintf(stderr, "find_bench: --sizes takes sizes separated by commas\n");
                    return 2;
                }
                StudySizes().push_back(static_cast<int>(size));
                p = *end == ',' ? end + 1 : end;
            }
        } else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (printResults) {
        RunStudy(photos, true);
        return 0;
    }
    if (study) {
        RunStudy(photos, false);
        WaveStudy();
        PlantedDozen();
    }
    if (studyOnly) return 0;

    for (int method : {5, 3}) {
        benchmark::RegisterBenchmark(Name("FindAuto1", method).c_str(), BM_FindMatches, -1, 1, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("FindAuto10", method).c_str(), BM_FindMatches, -1, 10, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("FindLevel2x1", method).c_str(), BM_FindMatches, 2, 1, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("DoTMLevel2", method).c_str(), BM_DoTemplateMatch, 2, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("FindPlanted1", method).c_str(), BM_FindPlanted, 1, method)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("FindPlanted10", method).c_str(), BM_FindPlanted, 10, method)
            ->Unit(benchmark::kMillisecond);
#if defined(VELTO_HAVE_OPENCV)
        benchmark::RegisterBenchmark(Name("OpenCvPyramid", method).c_str(), BM_OpenCvPyramid, method, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(Name("OpenCvPyramid1T", method).c_str(), BM_OpenCvPyramid, method, true)
            ->Unit(benchmark::kMillisecond);
#endif
    }
    if (!photos.empty()) {
        for (int method : {5, 3}) {
            const std::pair<const char*, PhotoSearch> searches[] = {{"PhotoFindAuto1", PhotoSearch::find1},
                                                                    {"PhotoFindAuto10", PhotoSearch::find10},
                                                                    {"PhotoDoTMLevel2", PhotoSearch::single2},
                                                                    {"PhotoOpenCvPyramid", PhotoSearch::openCv}};
            for (const auto& search : searches)
                benchmark::RegisterBenchmark((std::string(search.first) + "/" + MethodName(method)).c_str(),
                                             BM_PhotoCases, photos, search.second, method)
                    ->Unit(benchmark::kMillisecond);
        }
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nMedians, every search with a new search image (reduced images rebuilt):\n");
    for (int method : {5, 3}) {
        auto t = [&](const char* what) {
            auto it = reporter.times.find(Name(what, method));
            return it == reporter.times.end() ? -1.0 : it->second;
        };
        const double auto1 = t("FindAuto1"), auto10 = t("FindAuto10"), level2 = t("FindLevel2x1"),
                     single = t("DoTMLevel2");
        std::printf(
            "  %s: FindMatches auto x1 %.3f ms, x10 %.3f ms (x10 / x1 = %.2f), level 2 x1 %.3f ms, "
            "DoTemplateMatch level 2 %.3f ms\n",
            MethodName(method), auto1, auto10, auto10 / auto1, level2, single);
        const double planted1 = t("FindPlanted1"), planted10 = t("FindPlanted10");
        std::printf("    12 planted copies on the board: FindMatches auto x1 %.3f ms, x10 %.3f ms (x10 / x1 = %.2f)\n",
                    planted1, planted10, planted10 / planted1);
        for (const char* peer : {"OpenCvPyramid", "OpenCvPyramid1T"}) {
            const double cv = t(peer);
            if (cv <= 0) continue;
            std::printf(
                "    / %-16s %.3f ms: FindMatches auto x1 %.2f, x10 %.2f, level 2 %.2f, DoTemplateMatch "
                "level 2 %.2f\n",
                peer, cv, auto1 / cv, auto10 / cv, level2 / cv, single / cv);
        }
    }
    if (!photos.empty()) {
        std::printf("Photo cases (%zu searches summed, search images set again for each):\n",
                    PhotoStudy(photos).Size());
        for (int method : {5, 3}) {
            auto t = [&](const char* what) {
                auto it = reporter.times.find(std::string(what) + "/" + MethodName(method));
                return it == reporter.times.end() ? -1.0 : it->second;
            };
            const double find1 = t("PhotoFindAuto1"), find10 = t("PhotoFindAuto10"), single = t("PhotoDoTMLevel2"),
                         cv = t("PhotoOpenCvPyramid");
            std::printf(
                "  %s: FindMatches auto x1 %.2f ms, x10 %.2f ms (x10 / x1 = %.2f), DoTemplateMatch level 2 "
                "%.2f ms, OpenCV pyramid %.2f ms; FindMatches x1 / DoTemplateMatch %.2f, / OpenCV %.2f\n",
                MethodName(method), find1, find10, find10 / find1, single, cv, find1 / single,
                cv > 0 ? find1 / cv : -1.0);
        }
    }
    return 0;
}
