// Scenes for the match model's tests and benchmark: a template cut from one
// image, turned about its centre and planted at a sub-pixel centre in
// another by bilinear resampling, optionally only inside a disc.
#ifndef VELTOBUFFER_TESTS_MODEL_SCENES_H
#define VELTOBUFFER_TESTS_MODEL_SCENES_H

#include "match_test_support.h"

#include <cmath>
#include <random>

namespace velto_test {

// The pose of a planted part, in the coordinates of a match relative to the
// scene's origin: centre minus ((w - 1) / 2, (h - 1) / 2), angle in degrees.
struct PlantedPose {
    double x = 0, y = 0, angle = 0;
};

inline double SampleBilinear(const Image& img, double x, double y) {
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    const double fx = x - ix, fy = y - iy;
    auto at = [&img](int cx, int cy) {
        cx = std::min(std::max(cx, 0), img.width - 1);
        cy = std::min(std::max(cy, 0), img.height - 1);
        return static_cast<double>(img.at(cx, cy));
    };
    const double top = at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx;
    const double bottom = at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Plants the w x h rectangle of source at (sx, sy), turned by `angle`
// degrees (counter-clockwise as displayed, y down) about its centre, with
// its centre at (cx, cy) of scene. radius > 0: only the disc of that radius
// about the template's centre is planted.
inline void PlantTurned(const Image& source, int sx, int sy, int w, int h, double angle, double cx, double cy,
                        double radius, Image& scene) {
    const double r = angle * 3.14159265358979323846 / 180.0;
    const double c = std::cos(r), s = std::sin(r);
    const double tcx = sx + (w - 1) / 2.0, tcy = sy + (h - 1) / 2.0;
    const double reach = std::sqrt(double(w) * w + double(h) * h) / 2 + 2;
    for (int y = static_cast<int>(cy - reach); y <= static_cast<int>(cy + reach); ++y)
        for (int x = static_cast<int>(cx - reach); x <= static_cast<int>(cx + reach); ++x) {
            if (x < 0 || y < 0 || x >= scene.width || y >= scene.height) continue;
            const double dx = x - cx, dy = y - cy;
            const double qx = c * dx - s * dy, qy = s * dx + c * dy;
            if (radius > 0 ? qx * qx + qy * qy > radius * radius
                           : (std::fabs(qx) > (w - 1) / 2.0 || std::fabs(qy) > (h - 1) / 2.0))
                continue;
            const double v = SampleBilinear(source, tcx + qx, tcy + qy);
            scene.at(x, y) = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
        }
}

// Gaussian noise of sigma, rounded and clamped to 0 ... 255.
inline void AddNoise(Image& img, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const double v = img.at(x, y) + noise(rng);
            img.at(x, y) = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
        }
}

// A disc mask of the template's size: 255 inside radius of the centre.
inline Image DiscMask(int w, int h, double radius) {
    Image m(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - (w - 1) / 2.0, dy = y - (h - 1) / 2.0;
            m.at(x, y) = dx * dx + dy * dy <= radius * radius ? 255 : 0;
        }
    return m;
}

// Angle difference in degrees, folded into -180 ... 180.
inline double AngleDifference(double a, double b) {
    double d = std::fmod(a - b, 360.0);
    if (d > 180) d -= 360;
    if (d < -180) d += 360;
    return d;
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_MODEL_SCENES_H
