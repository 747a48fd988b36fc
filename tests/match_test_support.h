// Test helpers for the matcher: textured images, bilinear sub-pixel cuts and
// a brute-force double-precision matcher to compare the engine with.
#ifndef VELTOBUFFER_TESTS_MATCH_TEST_SUPPORT_H
#define VELTOBUFFER_TESTS_MATCH_TEST_SUPPORT_H

#include <veltobuffer/inspectionbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velto_test {

// An 8-bit image laid out with the library's row width rule, so that View()
// describes it exactly (row padding included).
struct Image {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<unsigned char> pixels;

    Image() = default;
    Image(int w, int h) : width(w), height(h), stride(CVeltoBuffer::ChangeDataWidth(w)), pixels(stride * h, 0) {}
    unsigned char& at(int x, int y) { return pixels[y * stride + x]; }
    unsigned char at(int x, int y) const { return pixels[y * stride + x]; }
    CVeltoBuffer View() { return CVeltoBuffer(pixels.data(), width, height); }
};

// Smooth multi-scale value noise in 10 ... 245: lattice values on cells of 32,
// 16, 8 and 4 pixels, blended with a smoothstep, so the texture has structure
// at every reduction level the engine uses and is smooth enough for sub-pixel
// interpolation.
inline Image TexturedImage(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> field(static_cast<std::size_t>(w) * h, 0.0);
    const int cells[] = {32, 16, 8, 4};
    const double weights[] = {1.0, 0.7, 0.5, 0.35};
    for (int k = 0; k < 4; ++k) {
        const int c = cells[k];
        const int gw = w / c + 2;
        const int gh = h / c + 2;
        std::vector<double> lattice(static_cast<std::size_t>(gw) * gh);
        for (double& v : lattice) v = uniform(rng);
        for (int y = 0; y < h; ++y) {
            const int gy = y / c;
            double fy = static_cast<double>(y % c) / c;
            fy = fy * fy * (3 - 2 * fy);
            for (int x = 0; x < w; ++x) {
                const int gx = x / c;
                double fx = static_cast<double>(x % c) / c;
                fx = fx * fx * (3 - 2 * fx);
                const double a = lattice[gy * gw + gx], b = lattice[gy * gw + gx + 1];
                const double d = lattice[(gy + 1) * gw + gx], e = lattice[(gy + 1) * gw + gx + 1];
                const double top = a + (b - a) * fx, bottom = d + (e - d) * fx;
                field[static_cast<std::size_t>(y) * w + x] += weights[k] * (top + (bottom - top) * fy);
            }
        }
    }
    const auto range = std::minmax_element(field.begin(), field.end());
    const double lo = *range.first, hi = *range.second;
    Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.at(x, y) = static_cast<unsigned char>(
                std::lround(10.0 + 235.0 * (field[static_cast<std::size_t>(y) * w + x] - lo) / (hi - lo)));
    return image;
}

// Uniform random pixels (no spatial structure).
inline Image RandomImage(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 255);
    Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.at(x, y) = static_cast<unsigned char>(value(rng));
    return image;
}

// w x h pixels resampled from source at (x0 + c, y0 + r) with the library's
// bilinear fill: a template planted at a known sub-pixel offset. The caller
// keeps the sample points at least one pixel inside source.
inline Image BilinearCut(Image& source, double x0, double y0, int w, int h) {
    Image out(w, h);
    CCopyBuffer target(out.pixels.data(), w, h);
    target.FillBuffer(source.View(), x0, y0);
    return out;
}

// Copies w x h pixels of source at (sx, sy) into target at (tx, ty).
inline void Paste(Image& target, int tx, int ty, const Image& source, int sx, int sy, int w, int h) {
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) target.at(tx + c, ty + r) = source.at(sx + c, sy + r);
}

// Brute-force score of the template placed with its top-left corner at
// (x, y) of the image, in double precision. Cross-correlation:
// sum(T W) / sqrt(sum(T^2) sum(W^2)); coefficient: the same over the
// mean-removed values. A flat operand scores 0.
inline double ReferenceScore(const Image& templ, const Image& image, int x, int y, bool coefficient) {
    const int tw = templ.width, th = templ.height;
    const double n = static_cast<double>(tw) * th;
    double st = 0, sw = 0;
    if (coefficient) {
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c) {
                st += templ.at(c, r);
                sw += image.at(x + c, y + r);
            }
    }
    const double mt = coefficient ? st / n : 0.0, mw = coefficient ? sw / n : 0.0;
    double dot = 0, et = 0, ew = 0;
    for (int r = 0; r < th; ++r)
        for (int c = 0; c < tw; ++c) {
            const double a = templ.at(c, r) - mt;
            const double b = image.at(x + c, y + r) - mw;
            dot += a * b;
            et += a * a;
            ew += b * b;
        }
    if (et <= 0 || ew <= 0) return 0.0;
    return dot / std::sqrt(et * ew);
}

// The best placement by brute force: first of the maxima in column order,
// ties within 1e-9 going to the earlier one.
struct ReferencePeak {
    int x = -1, y = -1;
    double score = -2.0;
};
inline ReferencePeak ReferenceArgmax(const Image& templ, const Image& image, bool coefficient) {
    ReferencePeak best;
    for (int x = 0; x + templ.width <= image.width; ++x)
        for (int y = 0; y + templ.height <= image.height; ++y) {
            const double s = ReferenceScore(templ, image, x, y, coefficient);
            if (s > best.score + 1e-9) best = {x, y, s};
        }
    return best;
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_MATCH_TEST_SUPPORT_H
