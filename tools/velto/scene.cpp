#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velto {

namespace {

constexpr double kPi = 3.14159265358979323846;

// splitmix64: a small, fully specified generator, so the scene is the same
// everywhere (std::normal_distribution is not specified bit for bit).
class Random {
public:
    explicit Random(std::uint64_t seed) : m_State(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (m_State += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1).
    double Uniform() { return (static_cast<double>(Next() >> 11) + 0.5) / 9007199254740992.0; }
    // Standard normal by Box-Muller.
    double Gaussian() {
        if (m_HasSpare) {
            m_HasSpare = false;
            return m_Spare;
        }
        const double radius = std::sqrt(-2.0 * std::log(Uniform()));
        const double angle = 2.0 * kPi * Uniform();
        m_Spare = radius * std::sin(angle);
        m_HasSpare = true;
        return radius * std::cos(angle);
    }

private:
    std::uint64_t m_State;
    double m_Spare = 0.0;
    bool m_HasSpare = false;
};

// A value in [-1, 1] fixed for each integer lattice point.
double LatticeValue(int x, int y, std::uint64_t salt) {
    Random random(salt ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) << 32) ^
                  static_cast<std::uint32_t>(y));
    return 2.0 * random.Uniform() - 1.0;
}

// Smooth value noise with cells of `cell` pixels, in [-1, 1].
double ValueNoise(double x, double y, double cell, std::uint64_t salt) {
    const double u = x / cell, v = y / cell;
    const int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v));
    double fu = u - i, fv = v - j;
    fu = fu * fu * (3.0 - 2.0 * fu);
    fv = fv * fv * (3.0 - 2.0 * fv);
    const double a = LatticeValue(i, j, salt), b = LatticeValue(i + 1, j, salt);
    const double c = LatticeValue(i, j + 1, salt), d = LatticeValue(i + 1, j + 1, salt);
    return (a * (1 - fu) + b * fu) * (1 - fv) + (c * (1 - fu) + d * fu) * fv;
}

// The board's gray level at a point: slow shading, blotches and fine grain.
double Board(double x, double y) {
    return 105.0 + 14.0 * std::sin(x * 0.013 + 0.4) * std::cos(y * 0.011 - 0.3) + 16.0 * ValueNoise(x, y, 23.0, 11) +
           7.0 * ValueNoise(x, y, 5.0, 12) + 3.0 * ValueNoise(x, y, 1.7, 13);
}

// 1 inside a rounded rectangle of half-sizes (hx, hy) and corner radius r
// centred on the origin, else 0.
bool InRoundedRect(double x, double y, double hx, double hy, double r) {
    const double qx = std::fabs(x) - (hx - r), qy = std::fabs(y) - (hy - r);
    if (qx <= 0.0 && qy <= 0.0) return true;
    const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::max(qx, qy) <= r && ox * ox + oy * oy <= r * r;
}

// The pad array at a point, for the period (px, py): pads of 200 with a darker
// centre dot on a dark substrate of 55.
double PadArray(double x, double y, double px, double py) {
    const double u = x - px * std::floor(x / px) - 0.5 * px;
    const double v = y - py * std::floor(y / py) - 0.5 * py;
    if (u * u + v * v <= (0.12 * px) * (0.12 * px)) return 140.0;
    if (InRoundedRect(u, v, 0.28 * px, 0.26 * py, 4.0)) return 200.0;
    return 55.0;
}

// The fiducial at a point of template coordinates (0 ... size): a ring, a
// cross inside it, a square notch at the top right that breaks the symmetry,
// on a surround of 90.
double Fiducial(double x, double y, int size) {
    const double c = 0.5 * size;
    const double dx = x - c, dy = y - c;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (x >= 0.72 * size && x < 0.88 * size && y >= 0.1 * size && y < 0.26 * size) return 235.0;
    if (r >= 0.25 * size && r <= 0.36 * size) return 210.0;
    if (r < 0.25 * size && (std::fabs(dx) < 0.04 * size || std::fabs(dy) < 0.04 * size)) return 35.0;
    if (r < 0.25 * size) return 150.0 + 20.0 * ValueNoise(x, y, 4.0, 21);
    return 90.0;
}

// The mean of f over the pixel's square (4 x 4 samples): edges come out
// anti-aliased, as a camera sees them.
template <class F>
double PixelArea(int x, int y, F f) {
    double sum = 0.0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) sum += f(x + (i + 0.5) / 4.0, y + (j + 0.5) / 4.0);
    return sum / 16.0;
}

unsigned char ToGray(double value) {
    const long rounded = std::lround(value);
    return static_cast<unsigned char>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

bool Inside(const CRect& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

}  // namespace

void RenderTemplate(const SceneLayout& layout, COwnerBuffer& out) {
    const int size = layout.templateSize;
    out.SetSize(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            out.SetPixel(x, y, ToGray(PixelArea(x, y, [size](double u, double v) { return Fiducial(u, v, size); })));
}

void RenderScene(const SceneLayout& layout, const CVeltoBuffer& templ, COwnerBuffer& out) {
    out.SetSize(layout.width, layout.height);
    const double px = layout.pitchX, py = layout.pitchY;
    const double originX = layout.pitchRect.left, originY = layout.pitchRect.top;
    for (int y = 0; y < layout.height; ++y) {
        for (int x = 0; x < layout.width; ++x) {
            double value;
            if (Inside(layout.pitchRect, x, y))
                value =
                    PixelArea(x, y, [&](double u, double v) { return PadArray(u - originX, v - originY, px, py); }) +
                    0.15 * (Board(x, y) - 105.0);
            else if (Inside(layout.flatRect, x, y))
                value = layout.flatLevel;
            else
                value = Board(x, y);
            out.SetPixel(x, y, ToGray(value));
        }
    }

    // Plant the template so that scene (X, Y) = template (X - markX, Y - markY):
    // a view of the scene at the whole-pixel corner, filled by resampling a
    // copy of the template with a one-pixel surround at the fractional rest.
    const int size = layout.templateSize;
    COwnerBuffer padded(size + 2, size + 2);
    padded.MemSet(templ.GetPixel(0, 0));
    CVeltoBuffer::CopyBtoA(padded, 1, 1, templ, CRect(0, 0, size, size));
    const int cornerX = static_cast<int>(std::floor(layout.markX));
    const int cornerY = static_cast<int>(std::floor(layout.markY));
    const double fracX = layout.markX - cornerX, fracY = layout.markY - cornerY;
    // The destination is a view of the scene itself (the scene's row width),
    // one pixel larger than the template to take the resampled edge.
    const CCropBuffer region(out, CRect(cornerX, cornerY, cornerX + size + 1, cornerY + size + 1));
    CCopyBuffer target(region);
    target.FillBuffer(padded, 1.0 - fracX, 1.0 - fracY);

    Random random(0x5EED);
    for (int y = 0; y < layout.height; ++y)
        for (int x = 0; x < layout.width; ++x)
            out.SetPixel(x, y, ToGray(out.GetPixel(x, y) + layout.noiseSigma * random.Gaussian()));
}

void PadCentre(const SceneLayout& layout, int i, int j, double& x, double& y) {
    // PadArray's pads are centred at half a period within each cell, in
    // continuous coordinates; a pixel's centre lies half a pixel into it.
    x = layout.pitchRect.left + layout.pitchX * (i + 0.5) - 0.5;
    y = layout.pitchRect.top + layout.pitchY * (j + 0.5) - 0.5;
}

void RenderTurnedScene(const SceneLayout& layout, COwnerBuffer& out) {
    out.SetSize(layout.turnedWidth, layout.turnedHeight);
    const int size = layout.templateSize;
    const double a = layout.turnedAngle * kPi / 180.0, c = std::cos(a), s = std::sin(a);
    // Continuous coordinates: the centre pixel's middle is (turnedX + 0.5, turnedY + 0.5);
    // the template's middle is (size / 2, size / 2). Back from the picture to
    // the template: u = dx cos a - dy sin a, v = dx sin a + dy cos a.
    const double cx = layout.turnedX + 0.5, cy = layout.turnedY + 0.5;
    const auto value = [&](double x, double y) {
        const double dx = x - cx, dy = y - cy;
        const double u = 0.5 * size + dx * c - dy * s, v = 0.5 * size + dx * s + dy * c;
        if (u < 0.0 || v < 0.0 || u >= size || v >= size) return Board(x, y);
        return Fiducial(u, v, size);
    };
    Random random(0x7E57ED);
    for (int y = 0; y < layout.turnedHeight; ++y)
        for (int x = 0; x < layout.turnedWidth; ++x)
            out.SetPixel(x, y, ToGray(PixelArea(x, y, value) + layout.noiseSigma * random.Gaussian()));
}

void Defocus(const CVeltoBuffer& in, COwnerBuffer& out) {
    const int w = in.GetWidth(), h = in.GetHeight();
    out.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    sum += in.GetPixel(std::min(std::max(x + i, 0), w - 1), std::min(std::max(y + j, 0), h - 1));
            out.SetPixel(x, y, static_cast<unsigned char>((sum + 4) / 9));
        }
}

void NoiseDifferenceDistribution(double sigma, double probability[256]) {
    // p[k]: probability that sigma * g rounds to k, for |k| <= 127.
    double p[255];
    for (int k = -127; k <= 127; ++k)
        p[k + 127] =
            0.5 * (std::erfc(-(k + 0.5) / (sigma * std::sqrt(2.0))) - std::erfc(-(k - 0.5) / (sigma * std::sqrt(2.0))));
    for (int m = 0; m < 256; ++m) {
        double q = 0.0;
        for (int k = 0; k + m < 255; ++k) q += p[k] * p[k + m];
        probability[m] = m == 0 ? q : 2.0 * q;
    }
}

}  // namespace velto
