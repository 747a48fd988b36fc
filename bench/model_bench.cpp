// Match models (CVeltoModel): how often a turned or masked part is found at
// its planted pose, how close, and what a search costs beside OpenCV's brute
// force over every whole degree.
//
//   model_bench [--photos=DIR] [--cases=N] [--exhaustive=N] [--study-only | --no-study]
//               [benchmark flags]
//
// The study: templates of 32, 64 and 128 pixels cut from one image, turned
// to random angles and planted at random sub-pixel centres in another by
// bilinear resampling, noise sigma 2; over the full circle, over -45 ... 45
// degrees, and (full circle) as a disc on the other image's background with
// a disc mask. With --photos the images are the BMP files in DIR
// (bench/photos_to_bmp.py writes scikit-image's photographs there), else
// generated textures. A case is found when the best match lies within 1 px
// and 1 degree of the planted pose. --exhaustive=N also searches the first N
// cases of each row exhaustively (every placement at full resolution, an
// angle step a quarter of the automatic one, near the planted part) and
// counts how often the search ends at that answer, or at a pose elsewhere
// that scores at least as well (whole-pixel scores, sub-pixel off).
//
// Then Google Benchmark times on a 512 x 512 image with a 64 x 64 template,
// one match: Find over the full circle on a model created once, on one
// thread and on all; Create; OpenCV's quickest brute force (the template
// turned at each whole degree and cropped to its inscribed square, made
// once; matchTemplate TM_CCOEFF_NORMED and minMaxLoc for each) on one thread
// and on all; and a search without turns with and without a disc mask, ours
// and OpenCV's (matchTemplate TM_CCOEFF_NORMED with and without the mask).
// It prints the ratios of the medians.
#include <veltobuffer/imagefile.h>
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>

#include "match_test_support.h"
#include "model_scenes.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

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
#include <random>
#include <string>
#include <vector>

using velto_test::Image;

namespace {

std::string g_photos;  // --photos

bool LoadPhoto(const std::string& path, Image& out) {
    CImageBuffer loaded;
    if (CBmpLoader::Load(path.c_str(), loaded) != CBmpLoader::statusOk) return false;
    out = Image(loaded.GetWidth(), loaded.GetHeight());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) out.at(x, y) = loaded.GetPixel(x, y);
    return true;
}

// The images: photographs of at least 512 x 512 (their top-left 512 x 512),
// or generated textures.
std::vector<Image> LoadImages(const std::string& dir, std::vector<std::string>& names) {
    std::vector<Image> images;
    if (!dir.empty()) {
        std::vector<std::string> files;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 4 && n.substr(n.size() - 4) == ".bmp") files.push_back(n);
            }
            closedir(d);
        }
        std::sort(files.begin(), files.end());
        for (const std::string& n : files) {
            Image photo;
            if (!LoadPhoto(dir + "/" + n, photo) || photo.width < 512 || photo.height < 512) continue;
            Image cut(512, 512);
            velto_test::Paste(cut, 0, 0, photo, 0, 0, 512, 512);
            images.push_back(cut);
            names.push_back(n.substr(0, n.size() - 4));
        }
    }
    if (images.size() < 2) {
        images.clear();
        names.clear();
        for (unsigned s = 0; s < 4; ++s) {
            images.push_back(velto_test::TexturedImage(512, 512, 100 + s));
            names.push_back("texture" + std::to_string(s));
        }
    }
    return images;
}

double StdDev(const Image& img, int x0, int y0, int w, int h) {
    double s = 0, q = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            s += img.at(x, y);
            q += double(img.at(x, y)) * img.at(x, y);
        }
    const double n = double(w) * h;
    return std::sqrt(std::max(0.0, q / n - (s / n) * (s / n)));
}

// How well a w x h template at (x0, y0) can be localised: the smaller
// eigenvalue of its structure tensor (the mean over its inner pixels of the
// outer product of the central-difference gradient), in gray levels squared
// per pixel squared. Flat patches, ramps and straight edges have a small
// one: they slide along a direction without changing.
double MinStructure(const Image& img, int x0, int y0, int w, int h) {
    double xx = 0, xy = 0, yy = 0;
    int n = 0;
    for (int y = y0 + 1; y < y0 + h - 1; ++y)
        for (int x = x0 + 1; x < x0 + w - 1; ++x) {
            const double gx = 0.5 * (img.at(x + 1, y) - img.at(x - 1, y));
            const double gy = 0.5 * (img.at(x, y + 1) - img.at(x, y - 1));
            xx += gx * gx;
            xy += gx * gy;
            yy += gy * gy;
            ++n;
        }
    xx /= n;
    xy /= n;
    yy /= n;
    return 0.5 * (xx + yy) - std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
}

struct Case {
    int source, scene;  // image indices
    int tx, ty, size;
    double angle, cx, cy;  // planted
    double radius;         // > 0: disc
    double start, extent;
};

struct Mode {
    const char* name;
    double start, extent;
    bool disc;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

void RunStudy(const std::vector<Image>& images, const std::vector<std::string>& names, int casesPerRow,
              int exhaustive) {
    const Mode modes[] = {{"full circle", 0, 360, false}, {"-45 ... 45", -45, 90, false}, {"disc mask", 0, 360, true}};
    std::printf("Study: %d cases per row, images:", casesPerRow);
    for (const std::string& n : names) std::printf(" %s", n.c_str());
    std::printf("\n%-12s %5s %7s %8s %8s %8s %8s %8s %8s %10s\n", "mode", "size", "found", "pos med", "pos p95",
                "axis med", "axis p95", "ang med", "ang p95", "exhaustive");
    std::vector<double> allPos, allAxis, allAng;
    int allFound = 0, allCases = 0, allExh = 0, allExhAgree = 0;
    unsigned seed = 1;
    for (const Mode& mode : modes)
        for (int size : {32, 64, 128}) {
            std::mt19937 rng(seed++);
            std::vector<double> pos, axis, ang;
            int found = 0, cases = 0, exhCases = 0, exhAgree = 0;
            for (int c = 0; c < casesPerRow; ++c) {
                Case k;
                k.source = static_cast<int>(rng() % images.size());
                k.scene = static_cast<int>((k.source + 1 + rng() % (images.size() - 1)) % images.size());
                k.size = size;
                // A template with some detail.
                for (int tries = 0; tries < 50; ++tries) {
                    k.tx = 4 + static_cast<int>(rng() % (512 - size - 8));
                    k.ty = 4 + static_cast<int>(rng() % (512 - size - 8));
                    if (StdDev(images[k.source], k.tx, k.ty, size, size) >= 20) break;
                }
                std::uniform_real_distribution<double> angle(mode.start, mode.start + mode.extent);
                k.angle = angle(rng);
                const double reach = size * 0.7072 + 2;
                std::uniform_real_distribution<double> centre(reach, 511 - reach);
                k.cx = centre(rng);
                k.cy = centre(rng);
                k.radius = mode.disc ? size / 2.0 - 1 : 0;
                Image scene = images[k.scene];
                velto_test::PlantTurned(images[k.source], k.tx, k.ty, size, size, k.angle, k.cx, k.cy, k.radius, scene);
                velto_test::AddNoise(scene, 2.0, seed * 7919 + c);
                Image mask = velto_test::DiscMask(size, size, k.radius);
                CVeltoBuffer maskView = mask.View();
                stVeltoModelParam p;
                p.dAngleStart = mode.start;
                p.dAngleExtent = mode.extent;
                CVeltoModel model;
                Image source = images[k.source];
                if (!model.Create(source.View(), CRect(k.tx, k.ty, k.tx + size, k.ty + size),
                                  mode.disc ? &maskView : nullptr, p))
                    continue;
                ++cases;
                std::vector<stVeltoMatchResult> m;
                stVeltoFindParam fp;
                fp.dMinScore = -1.0;
                if (model.Find(scene.View(), CRect(0, 0, 512, 512), m, fp) < 1) continue;
                const double ex = m[0].dX - (k.cx - (size - 1) / 2.0), ey = m[0].dY - (k.cy - (size - 1) / 2.0);
                const double ea = std::fabs(velto_test::AngleDifference(m[0].dAngle, k.angle));
                const bool ok = std::hypot(ex, ey) <= 1.0 && ea <= 1.0;
                if (!ok && std::getenv("MODEL_BENCH_MISSES")) {
                    const int half = static_cast<int>(reach) + 6;
                    CRect near(std::max(0, static_cast<int>(k.cx) - half), std::max(0, static_cast<int>(k.cy) - half),
                               std::min(512, static_cast<int>(k.cx) + half),
                               std::min(512, static_cast<int>(k.cy) + half));
                    std::vector<stVeltoMatchResult> local;
                    stVeltoFindParam e = fp;
                    e.nLevel = 0;
                    model.Find(scene.View(), near, local, e);
                    std::printf(
                        "  miss %s %d: %s on %s, planted %.2f %.2f %.2f; found %.2f %.2f %.2f score %.4f; near "
                        "the part %.2f %.2f %.2f score %.4f; template structure %.2f\n",
                        mode.name, size, names[k.source].c_str(), names[k.scene].c_str(), k.cx - (size - 1) / 2.0,
                        k.cy - (size - 1) / 2.0, k.angle, m[0].dX, m[0].dY, m[0].dAngle, m[0].dScore,
                        local.empty() ? -1 : local[0].dX + near.left, local.empty() ? -1 : local[0].dY + near.top,
                        local.empty() ? -1 : local[0].dAngle, local.empty() ? -1 : local[0].dScore,
                        MinStructure(images[k.source], k.tx, k.ty, size, size));
                }
                if (ok && std::getenv("MODEL_BENCH_WORST") && (std::hypot(ex, ey) > 0.15 || ea > 0.25))
                    std::printf("  worst %s %d: %s on %s, planted %.2f %.2f %.2f; error %.3f %.3f %.3f score %.4f\n",
                                mode.name, size, names[k.source].c_str(), names[k.scene].c_str(),
                                k.cx - (size - 1) / 2.0, k.cy - (size - 1) / 2.0, k.angle, ex, ey, ea, m[0].dScore);
                if (ok) {
                    ++found;
                    pos.push_back(std::hypot(ex, ey));
                    axis.push_back(std::fabs(ex));
                    axis.push_back(std::fabs(ey));
                    ang.push_back(ea);
                }
                if (exhaustive > 0 && c < exhaustive) {
                    // Every placement near the part, a quarter of the automatic step.
                    stVeltoModelParam q = p;
                    q.dAngleStep = model.GetAngleStep() / 4;
                    CVeltoModel fine;
                    if (fine.Create(source.View(), CRect(k.tx, k.ty, k.tx + size, k.ty + size),
                                    mode.disc ? &maskView : nullptr, q)) {
                        const int half = static_cast<int>(reach) + 12;
                        CRect near(
                            std::max(0, static_cast<int>(k.cx) - half), std::max(0, static_cast<int>(k.cy) - half),
                            std::min(512, static_cast<int>(k.cx) + half), std::min(512, static_cast<int>(k.cy) + half));
                        stVeltoFindParam e = fp;
                        e.nLevel = 0;
                        e.bSubPixel = 0;
                        std::vector<stVeltoMatchResult> best;
                        if (fine.Find(scene.View(), near, best, e) >= 1) {
                            ++exhCases;
                            const double bx = best[0].dX + near.left, by = best[0].dY + near.top;
                            // The search agrees with the exhaustive answer when it ends at
                            // the same pose, or at one scoring at least as well elsewhere
                            // (then the exhaustive answer over the whole image is not the
                            // planted part either).
                            if ((std::fabs(bx - m[0].dX) <= 1.0 && std::fabs(by - m[0].dY) <= 1.0 &&
                                 std::fabs(velto_test::AngleDifference(best[0].dAngle, m[0].dAngle)) <= 1.0) ||
                                m[0].dScore >= best[0].dScore)
                                ++exhAgree;
                        }
                    }
                }
            }
            char exh[32] = "-";
            if (exhCases > 0) std::snprintf(exh, sizeof exh, "%d/%d", exhAgree, exhCases);
            std::printf("%-12s %5d %6.1f%% %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %10s\n", mode.name, size,
                        cases ? 100.0 * found / cases : 0.0, Percentile(pos, 0.5), Percentile(pos, 0.95),
                        Percentile(axis, 0.5), Percentile(axis, 0.95), Percentile(ang, 0.5), Percentile(ang, 0.95),
                        exh);
            allPos.insert(allPos.end(), pos.begin(), pos.end());
            allAxis.insert(allAxis.end(), axis.begin(), axis.end());
            allAng.insert(allAng.end(), ang.begin(), ang.end());
            allFound += found;
            allCases += cases;
            allExh += exhCases;
            allExhAgree += exhAgree;
        }
    std::printf("%-12s %5s %6.1f%% %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %10s\n", "all", "",
                100.0 * allFound / std::max(1, allCases), Percentile(allPos, 0.5), Percentile(allPos, 0.95),
                Percentile(allAxis, 0.5), Percentile(allAxis, 0.95), Percentile(allAng, 0.5), Percentile(allAng, 0.95),
                allExh ? (std::to_string(allExhAgree) + "/" + std::to_string(allExh)).c_str() : "-");
    std::printf("(pos: distance in px; axis: |error| per axis in px; ang: degrees; of the found cases)\n\n");
}

// ---------------------------------------------------------------- timing

struct Timed {
    Image scene, source, mask;
    int tx = 0, ty = 0;
    double cx = 0, cy = 0, angle = 0;
    CVeltoModel full, plain, masked, small;  // small: the middle 32 x 32, full circle
};

Timed& Fixture() {
    static Timed* t = nullptr;
    if (t == nullptr) {
        t = new Timed;
        std::vector<std::string> names;
        std::vector<Image> images = LoadImages(g_photos, names);
        t->source = images[0];
        t->scene = images[1 % images.size()];
        t->tx = 200;
        t->ty = 180;
        t->angle = 127.3;
        t->cx = 301.4;
        t->cy = 217.7;
        velto_test::PlantTurned(t->source, t->tx, t->ty, 64, 64, t->angle, t->cx, t->cy, 0, t->scene);
        // Unturned copies for the searches without turns: the whole
        // rectangle for the unmasked one, a disc for the masked one.
        velto_test::PlantTurned(t->source, t->tx, t->ty, 64, 64, 0.0, 400.3, 90.8, 0, t->scene);
        velto_test::PlantTurned(t->source, t->tx, t->ty, 64, 64, 0.0, 120.2, 380.6, 31, t->scene);
        velto_test::AddNoise(t->scene, 2.0, 5);
        t->mask = velto_test::DiscMask(64, 64, 31);
        CVeltoBuffer maskView = t->mask.View();
        stVeltoModelParam p;
        p.dAngleExtent = 360;
        const CRect r(t->tx, t->ty, t->tx + 64, t->ty + 64);
        if (!t->full.Create(t->source.View(), r, nullptr, p) ||
            !t->plain.Create(t->source.View(), r, nullptr, stVeltoModelParam()) ||
            !t->masked.Create(t->source.View(), r, &maskView, stVeltoModelParam()) ||
            !t->small.Create(t->source.View(), CRect(t->tx + 16, t->ty + 16, t->tx + 48, t->ty + 48), nullptr, p)) {
            std::fprintf(stderr, "model_bench: Create failed\n");
            std::exit(1);
        }
    }
    return *t;
}

void BM_Find(benchmark::State& state, int which, bool oneThread) {
    Timed& t = Fixture();
    const CVeltoModel& model = which == 0 ? t.full : which == 1 ? t.plain : which == 2 ? t.masked : t.small;
    std::vector<stVeltoMatchResult> m;
    stVeltoFindParam fp;
    fp.dMinScore = -1;
    // The 32 x 32 part lies in all three copies: ask for three.
    if (which == 3) fp.nMaxMatches = 3;
    oneapi::tbb::task_arena arena(oneThread ? 1 : oneapi::tbb::task_arena::automatic);
    CVeltoBuffer view = t.scene.View();
    // Check once, then time.
    arena.execute([&] { model.Find(view, CRect(0, 0, 512, 512), m, fp); });
    bool turnedFound = false;
    for (const stVeltoMatchResult& r : m)
        turnedFound = turnedFound || (std::fabs(r.dX - (t.cx - (which == 3 ? 15.5 : 31.5))) < 0.5 &&
                                      std::fabs(velto_test::AngleDifference(r.dAngle, t.angle)) < 0.5);
    const bool ok = which == 0 || which == 3
                        ? m.size() == (which == 3 ? 3u : 1u) && turnedFound
                        // The disc is found in either unturned copy.
                        : m.size() == 1 && (std::fabs(m[0].dX - (400.3 - 31.5)) < 0.5 ||
                                            (which == 2 && std::fabs(m[0].dX - (120.2 - 31.5)) < 0.5));
    if (!ok) {
        for (const stVeltoMatchResult& r : m)
            std::fprintf(stderr, "%d: found %.2f %.2f %.2f %.4f\n", which, r.dX, r.dY, r.dAngle, r.dScore);
        state.SkipWithError("wrong match");
        return;
    }
    for (auto _ : state) {
        arena.execute([&] { model.Find(view, CRect(0, 0, 512, 512), m, fp); });
        benchmark::DoNotOptimize(m.data());
    }
}

void BM_Create(benchmark::State& state) {
    Timed& t = Fixture();
    stVeltoModelParam p;
    p.dAngleExtent = 360;
    for (auto _ : state) {
        CVeltoModel model;
        if (!model.Create(t.source.View(), CRect(t.tx, t.ty, t.tx + 64, t.ty + 64), nullptr, p)) {
            state.SkipWithError("Create failed");
            return;
        }
        benchmark::DoNotOptimize(&model);
    }
}

#if defined(VELTO_HAVE_OPENCV)
void BM_OpenCvBrute(benchmark::State& state, bool oneThread) {
    Timed& t = Fixture();
    const int saved = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    cv::Mat source(t.source.height, t.source.width, CV_8UC1, t.source.pixels.data(), t.source.stride);
    cv::Mat scene(t.scene.height, t.scene.width, CV_8UC1, t.scene.pixels.data(), t.scene.stride);
    cv::Mat templ = source(cv::Rect(t.tx, t.ty, 64, 64)).clone();
    // The template turned at each whole degree, cropped to the inscribed
    // square (45 px), made once.
    const int side = static_cast<int>(64 / std::sqrt(2.0));
    std::vector<cv::Mat> turned;
    for (int a = 0; a < 360; ++a) {
        cv::Mat rot, out;
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(31.5f, 31.5f), a, 1.0);
        cv::warpAffine(templ, out, m, templ.size(), cv::INTER_LINEAR);
        turned.push_back(out(cv::Rect((64 - side) / 2, (64 - side) / 2, side, side)).clone());
    }
    auto search = [&](double& bestAngle, cv::Point& bestAt) {
        double best = -2;
        cv::Mat result;
        for (int a = 0; a < 360; ++a) {
            cv::matchTemplate(scene, turned[a], result, cv::TM_CCOEFF_NORMED);
            double mx;
            cv::Point at;
            cv::minMaxLoc(result, nullptr, &mx, nullptr, &at);
            if (mx > best) {
                best = mx;
                bestAngle = a;
                bestAt = at;
            }
        }
    };
    double angle = 0;
    cv::Point at;
    search(angle, at);
    if (std::fabs(velto_test::AngleDifference(angle, t.angle)) > 1.0 ||
        std::fabs(at.x + (side - 1) / 2.0 - t.cx) > 1.5) {
        state.SkipWithError("OpenCV brute force missed the part");
    } else {
        for (auto _ : state) {
            search(angle, at);
            benchmark::DoNotOptimize(angle);
        }
    }
    cv::setNumThreads(saved);
}

// OpenCV's search without turns for the same 64 x 64 template: matchTemplate
// TM_CCOEFF_NORMED over the whole scene and minMaxLoc, with the disc as its
// mask or without one.
void BM_OpenCvUnturned(benchmark::State& state, bool masked, bool oneThread) {
    Timed& t = Fixture();
    const int saved = cv::getNumThreads();
    if (oneThread) cv::setNumThreads(1);
    cv::Mat source(t.source.height, t.source.width, CV_8UC1, t.source.pixels.data(), t.source.stride);
    cv::Mat scene(t.scene.height, t.scene.width, CV_8UC1, t.scene.pixels.data(), t.scene.stride);
    cv::Mat mask(t.mask.height, t.mask.width, CV_8UC1, t.mask.pixels.data(), t.mask.stride);
    const cv::Mat templ = source(cv::Rect(t.tx, t.ty, 64, 64)).clone();
    cv::Mat result;
    cv::Point at;
    auto search = [&] {
        if (masked)
            cv::matchTemplate(scene, templ, result, cv::TM_CCOEFF_NORMED, mask);
        else
            cv::matchTemplate(scene, templ, result, cv::TM_CCOEFF_NORMED);
        // Flat windows give NaN or inf under the mask: patch them to -1 so
        // that minMaxLoc sees a defined surface.
        cv::patchNaNs(result, -1.0);
        cv::minMaxLoc(result, nullptr, nullptr, nullptr, &at);
    };
    search();
    // The unmasked copy, or (masked) the disc.
    const bool ok = std::abs(at.x - 369) <= 1 || (masked && std::abs(at.x - 89) <= 1);
    if (!ok) {
        state.SkipWithError("OpenCV missed the part");
    } else {
        for (auto _ : state) {
            search();
            benchmark::DoNotOptimize(at);
        }
    }
    cv::setNumThreads(saved);
}
#endif

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    bool studyOnly = false, study = true;
    int cases = 200, exhaustive = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--photos=", 9) == 0)
            g_photos = argv[i] + 9;
        else if (std::strncmp(argv[i], "--cases=", 8) == 0)
            cases = std::atoi(argv[i] + 8);
        else if (std::strncmp(argv[i], "--exhaustive=", 13) == 0)
            exhaustive = std::atoi(argv[i] + 13);
        else if (std::strcmp(argv[i], "--study-only") == 0)
            studyOnly = true;
        else if (std::strcmp(argv[i], "--no-study") == 0)
            study = false;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (study) {
        std::vector<std::string> names;
        const std::vector<Image> images = LoadImages(g_photos, names);
        RunStudy(images, names, cases, exhaustive);
    }
    if (studyOnly) return 0;

    benchmark::RegisterBenchmark("ModelFind/full/1T", BM_Find, 0, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/full/all", BM_Find, 0, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelCreate/full", BM_Create)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/full32/1T", BM_Find, 3, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/unturned/plain/1T", BM_Find, 1, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/unturned/masked/1T", BM_Find, 2, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/unturned/plain/all", BM_Find, 1, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ModelFind/unturned/masked/all", BM_Find, 2, false)->Unit(benchmark::kMillisecond);
#if defined(VELTO_HAVE_OPENCV)
    benchmark::RegisterBenchmark("OpenCvBrute/1T", BM_OpenCvBrute, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCvBrute/all", BM_OpenCvBrute, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCv/unturned/plain/1T", BM_OpenCvUnturned, false, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCv/unturned/masked/1T", BM_OpenCvUnturned, true, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCv/unturned/plain/all", BM_OpenCvUnturned, false, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("OpenCv/unturned/masked/all", BM_OpenCvUnturned, true, false)
        ->Unit(benchmark::kMillisecond);
#endif
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto t = [&](const char* name) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? -1.0 : it->second;
    };
    std::printf("\n512 x 512 image, 64 x 64 template, one match:\n");
    std::printf(
        "  Find full circle: 1 thread %.3f ms, all cores %.3f ms; Create %.3f ms; a 32 x 32 template: "
        "%.3f ms on 1 thread (three matches)\n",
        t("ModelFind/full/1T"), t("ModelFind/full/all"), t("ModelCreate/full"), t("ModelFind/full32/1T"));
    if (t("OpenCvBrute/1T") > 0)
        std::printf(
            "  OpenCV brute force (360 whole degrees): 1 thread %.1f ms, all cores %.1f ms\n"
            "  Find / OpenCV: 1 thread 1/%.0f, all cores 1/%.0f\n",
            t("OpenCvBrute/1T"), t("OpenCvBrute/all"), t("OpenCvBrute/1T") / t("ModelFind/full/1T"),
            t("OpenCvBrute/all") / t("ModelFind/full/all"));
    std::printf("  Without turns: masked / unmasked = %.2f (1 thread), %.2f (all cores)\n",
                t("ModelFind/unturned/masked/1T") / t("ModelFind/unturned/plain/1T"),
                t("ModelFind/unturned/masked/all") / t("ModelFind/unturned/plain/all"));
    if (t("OpenCv/unturned/plain/1T") > 0)
        std::printf(
            "  OpenCV without turns (TM_CCOEFF_NORMED): masked / unmasked = %.2f (1 thread), %.2f (all cores)\n",
            t("OpenCv/unturned/masked/1T") / t("OpenCv/unturned/plain/1T"),
            t("OpenCv/unturned/masked/all") / t("OpenCv/unturned/plain/all"));
    return 0;
}
