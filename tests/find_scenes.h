// Generated scenes for the search for every good placement, shared by its
// tests and its benchmark: a fiducial planted on a textured board, a board
// of look-alike pads, and noise with a brightness gain.
#ifndef VELTOBUFFER_TESTS_FIND_SCENES_H
#define VELTOBUFFER_TESTS_FIND_SCENES_H

#include "match_test_support.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace velto_test {

// A fiducial mark centred on (cx, cy): a dark ring with a bright cross
// inside, on a mid-grey ground, each pixel the mean of 4 x 4 samples so
// that a fractional centre shifts the drawing smoothly.
inline double FiducialValue(double dx, double dy, double radius) {
    const double r = std::sqrt(dx * dx + dy * dy);
    if (std::fabs(r - 0.8 * radius) < 0.12 * radius) return 30.0;
    if (r < 0.6 * radius && (std::fabs(dx) < 0.12 * radius || std::fabs(dy) < 0.12 * radius)) return 230.0;
    return 140.0;
}

// Draws the fiducial on a size x size square whose top-left corner is
// (x0, y0), centred at the square's centre plus (fx, fy).
inline void DrawFiducial(Image& image, int x0, int y0, int size, double fx, double fy) {
    const double c = size / 2.0;
    const double radius = size * 0.45;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double sum = 0.0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    sum += FiducialValue(x + (sx + 0.5) / 4 - c - fx, y + (sy + 0.5) / 4 - c - fy, radius);
            image.at(x0 + x, y0 + y) = static_cast<unsigned char>(std::lround(sum / 16));
        }
}

// Adds zero-mean Gaussian noise of the given deviation and multiplies by
// gain, rounding and clamping to 0 ... 255.
inline void AddNoiseAndGain(Image& image, double sigma, double gain, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const double v = (image.at(x, y) + noise(rng)) * gain;
            image.at(x, y) = static_cast<unsigned char>(std::lround(std::min(255.0, std::max(0.0, v))));
        }
}

// A textured board with copies of a fiducial planted at whole-pixel corners
// plus a fraction, then noise. The template is the fiducial drawn with no
// shift; copy i's template corner is (x[i] + fx[i], y[i] + fy[i]).
struct PlantedScene {
    Image board;
    Image templ;
    std::vector<int> x, y;
    std::vector<double> fx, fy;
};

inline PlantedScene PlantedFiducials(int width, int height, int size, int copies, unsigned seed) {
    PlantedScene scene;
    scene.board = TexturedImage(width, height, seed);
    scene.templ = Image(size, size);
    DrawFiducial(scene.templ, 0, 0, size, 0.0, 0.0);
    std::mt19937 rng(seed + 1);
    // Copies on a jittered grid, at least a template apart.
    const int cellsX = width / (size * 2), cellsY = height / (size * 2);
    std::vector<int> cells(static_cast<std::size_t>(cellsX) * cellsY);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<int>(i);
    std::shuffle(cells.begin(), cells.end(), rng);
    std::uniform_int_distribution<int> jitter(0, size - 2);
    std::uniform_real_distribution<double> fraction(-0.45, 0.45);
    for (int i = 0; i < copies && i < static_cast<int>(cells.size()); ++i) {
        const int x = (cells[i] % cellsX) * size * 2 + jitter(rng);
        const int y = (cells[i] / cellsX) * size * 2 + jitter(rng);
        const double fx = fraction(rng), fy = fraction(rng);
        DrawFiducial(scene.board, x, y, size, fx, fy);
        scene.x.push_back(x);
        scene.y.push_back(y);
        scene.fx.push_back(fx);
        scene.fy.push_back(fy);
    }
    AddNoiseAndGain(scene.board, 4.0, 1.0, seed + 2);
    return scene;
}

// A board of look-alike pads where the best coarse peak is the wrong one.
// Every pad is a bright square with a frame; the template's pad is filled
// with a fine 2 x 2 checker of 60 / 196, whose 4 x 4 block means are the
// flat 128 that fills the look-alikes. The look-alikes sit on the 4-pixel
// block grid, so at level 2 they equal the reduced template; the true copy
// sits two pixels off the grid, where its block means are blurred. At full
// resolution only the true copy scores 1.
struct PadScene {
    Image board;
    Image templ;
    int trueX, trueY;  // the true copy's corner
};

inline void DrawPad(Image& image, int x0, int y0, int size, bool checker) {
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const bool frame = x < 4 || y < 4 || x >= size - 4 || y >= size - 4;
            const bool edge = x < 2 || y < 2 || x >= size - 2 || y >= size - 2;
            int v = 128;
            if (edge)
                v = 20;
            else if (frame)
                v = 240;
            else if (checker)
                v = ((x / 2 + y / 2) % 2) ? 196 : 60;
            image.at(x0 + x, y0 + y) = static_cast<unsigned char>(v);
        }
}

inline PadScene LookAlikePads(unsigned seed) {
    const int size = 32;
    PadScene scene;
    scene.board = TexturedImage(256, 192, seed);
    // A quiet board: the pads are what the search has to tell apart.
    for (unsigned char& p : scene.board.pixels) p = static_cast<unsigned char>(90 + (p - 10) * 40 / 235);
    scene.templ = Image(size + 8, size + 8);
    Image decoy(size + 8, size + 8);
    for (unsigned char& p : scene.templ.pixels) p = 100;
    for (unsigned char& p : decoy.pixels) p = 100;
    DrawPad(scene.templ, 4, 4, size, true);
    DrawPad(decoy, 4, 4, size, false);
    const int decoys[][2] = {{16, 16}, {88, 16}, {160, 16}, {16, 112}, {160, 112}};
    for (const auto& d : decoys) Paste(scene.board, d[0], d[1], decoy, 0, 0, size + 8, size + 8);
    scene.trueX = 90;  // two pixels off the block grid each way
    scene.trueY = 114;
    Paste(scene.board, scene.trueX, scene.trueY, scene.templ, 0, 0, size + 8, size + 8);
    return scene;
}

// An array of sharp-edged pads repeating at a fractional pitch, each pixel
// the mean of 4 x 4 samples: every pad sits at another sub-pixel phase, and
// near-equal copies differ mostly in it.
inline Image PadArray(int width, int height, double pitchX, double pitchY) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double u = std::fmod(x + (sx + 0.5) / 4, pitchX), v = std::fmod(y + (sy + 0.5) / 4, pitchY);
                    double value = 60.0;
                    if (u >= 6 && u < 30 && v >= 6 && v < 28) value = 200.0;
                    if (u >= 14 && u < 22 && v >= 12 && v < 20) value = 110.0;
                    sum += value;
                }
            image.at(x, y) = static_cast<unsigned char>(std::lround(sum / 16));
        }
    return image;
}

// A smooth texture of a few plane waves (random directions, wavelengths
// minWave ... maxWave pixels, phases and weights) around mid-grey, 128 +- 100
// at most, with Gaussian noise of the given deviation. Its score surfaces
// are long ridges along the waves' crests, nearly flat for many pixels; an
// exact copy stands above its ridge by a one-placement spike.
inline Image WaveTexture(int width, int height, int waves, double minWave, double maxWave, double sigma,
                         unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double pi = 3.14159265358979323846;
    std::vector<double> kx, ky, phase, weight;
    double total = 0.0;
    for (int i = 0; i < waves; ++i) {
        const double angle = unit(rng) * pi, wavelength = minWave + (maxWave - minWave) * unit(rng);
        kx.push_back(2 * pi * std::cos(angle) / wavelength);
        ky.push_back(2 * pi * std::sin(angle) / wavelength);
        phase.push_back(unit(rng) * 2 * pi);
        weight.push_back(0.4 + 0.6 * unit(rng));
        total += weight.back();
    }
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double v = 0.0;
            for (int i = 0; i < waves; ++i) v += weight[i] * std::sin(kx[i] * x + ky[i] * y + phase[i]);
            image.at(x, y) = static_cast<unsigned char>(std::lround(128.0 + 100.0 * v / total));
        }
    AddNoiseAndGain(image, sigma, 1.0, seed + 1);
    return image;
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_FIND_SCENES_H
