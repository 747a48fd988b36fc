// Test images for the buffer tests: seeded random pixels inside a larger
// block, so that views carry a row width larger than the rule gives and
// every byte outside the view's own pixels can be checked afterwards.
#ifndef VELTOBUFFER_TESTS_BUFFER_TEST_SUPPORT_H
#define VELTOBUFFER_TESTS_BUFFER_TEST_SUPPORT_H

#include <veltobuffer/inspectionbuffer.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velto_test {

// A view with a caller-chosen row width (the public constructors always take
// the rule).
class WideView : public CVeltoBuffer {
public:
    WideView(unsigned char* data, int width, int height, int rowWidth) : CVeltoBuffer(data, width, height) {
        m_DataWidth = rowWidth;
    }
};

// A width x height view whose pixel (0, 0) sits at (margin, margin) of a block
// with rowWidth bytes per row and margin spare rows above and below. The
// block holds exactly those bytes, so that the sanitizer notices any read past
// its end. Every byte is random; `original` keeps a copy.
struct TestImage {
    int width, height, rowWidth, margin;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> original;
    CVeltoBuffer view;

    TestImage(int w, int h, int rw, int m, std::uint32_t seed)
        : width(w), height(h), rowWidth(rw), margin(m), bytes(static_cast<std::size_t>(rw) * (h + 2 * m)) {
        std::mt19937 random(seed);
        for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
        original = bytes;
        view = WideView(bytes.data() + static_cast<std::size_t>(m) * rw + m, w, h, rw);
    }
    TestImage(const TestImage&) = delete;  // the view points into bytes
    TestImage& operator=(const TestImage&) = delete;

    // A tight image: row width = width, no margin.
    static TestImage Tight(int w, int h, std::uint32_t seed) { return TestImage(w, h, w, 0, seed); }

    std::size_t Index(int x, int y) const { return static_cast<std::size_t>(y + margin) * rowWidth + (x + margin); }
    // Pixel (x, y) of the view, read straight from the block; negative and
    // out-of-view positions reach the margin.
    int P(int x, int y) const { return bytes[Index(x, y)]; }
    void Set(int x, int y, unsigned char v) { bytes[Index(x, y)] = v; }
    bool InView(std::size_t index) const {
        const int row = static_cast<int>(index / rowWidth) - margin;
        const int col = static_cast<int>(index % rowWidth) - margin;
        return row >= 0 && row < height && col >= 0 && col < width;
    }
    // How many bytes outside the view's own pixels differ from `original`.
    int OutsideChanged() const {
        int changed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) changed += !InView(i) && bytes[i] != original[i];
        return changed;
    }
};

// The bilinear sample of a test image at (x, y), written out as its formula:
// floor, weights (1 - fx)(1 - fy), fx(1 - fy), (1 - fx)fy, fx fy summed left
// to right in double, truncated. A tap of weight 0 is not read (it may lie
// outside the block).
inline int RefBilinear(const TestImage& src, double x, double y) {
    const double ixd = std::floor(x), iyd = std::floor(y);
    const int ix = static_cast<int>(ixd), iy = static_cast<int>(iyd);
    const double fx = x - ixd, fy = y - iyd, a = 1 - fx, b = 1 - fy;
    const auto tap = [&](double w, int px, int py) { return w == 0.0 ? 0.0 : w * src.P(px, py); };
    const double v =
        tap(a * b, ix, iy) + tap(fx * b, ix + 1, iy) + tap(a * fy, ix, iy + 1) + tap(fx * fy, ix + 1, iy + 1);
    return static_cast<int>(std::trunc(v));
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_BUFFER_TEST_SUPPORT_H
