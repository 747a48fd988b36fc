// Exact FFT correlation by output tiles; see fftcorrelate.h.
//
// The transforms are the library's batched radix-4 FFTs (kernels/fftbatch.h),
// SIMD across eight rows or columns at a time. A tile's transform is
// Nx x Ny complex points in two planes (real, imaginary) of rows padded to
// Nx + kPad: the rows are transformed in batches of eight copied across (the
// image rows are widened straight into a batch), the columns in strips of
// eight in place, where each strip is also multiplied by the template's
// spectrum and transformed back in one step (the forward transform's last
// stage, the product and the inverse's first stage on each group of
// elements at once).
// Nothing is reordered: both forward transforms leave the same
// digit-reversed order, and the inverse takes it back.
//
// ---------------------------------------------------------------------------
// Why the results are exact
//
// Centring. With c_T the template's rounded mean and o = ceil(V / 2) for
// elements 0 ... V, t' = T - c_T and x' = I - o are integers, and for every
// placement p
//     sum T(q) I(p + q) = sum t'(q) x'(p + q) + o * sum t' + c_T * box(p),
// box(p) being the plain sum of the window. The last two terms are formed in
// 64-bit integers; only c = t' (correlated with) x' goes through the
// transform. Centring shrinks both norms below by about half each, a factor
// of four on the bound, whatever the data. The template's share costs a
// window sum per placement, so the template is centred only where the
// bound needs it: with c_T = 0 (||t'||_2 = ||T||_2 <= sqrt(n) V) whenever
// that bound holds too, which it does for all but the largest sizes.
//
// Two halves in one transform. The tile's upper half x'_A and lower half
// x'_B enter as x' = x'_A + i x'_B. The template is real, so the correlation
// of x' is c_A + i c_B: each half's result is the real or imaginary part of
// the result, and each part's error is at most the complex error.
//
// Norms. With n = tw * th template elements and N = Nx * Ny transform points,
//     ||t'||_2 <= sqrt(n) * sqrt(V^2 + 1) / 2   (centred)
// (Popoviciu: values in [0, V] about their mean have variance at most V^2/4;
// rounding the mean adds at most 1/4), and every tile element satisfies
// |x'| <= sqrt(2) o, so ||x'||_2 <= o * sqrt(2 N) (zero padding adds nothing).
//
// One transform. Let u = 2^-53 and g_k = k u / (1 - k u). Every weight is
// cos and sin of an angle formed as -(2 fl(pi)) m j / 4q with m j an exact
// integer and 4q a power of two: the angle is within 2u of its size (under
// 3 pi / 2), so within 10u, and cos and sin add under 1u each; every weight
// is within mu = 32u of the true one (the margin is deliberate).
// For a radix-2 Cooley-Tukey transform of length 2^t with weights within mu,
// Higham (Accuracy and Stability of Numerical Algorithms, 2nd ed., Thm 24.2)
// proves ||fl(F x) - F x||_2 <= t eta / (1 - t eta) ||F x||_2 with
// eta = mu + g_4 (sqrt 2 + mu). A radix-4 stage here is two levels of
// exact-weight (+-1, +-i) butterflies and one multiplication by computed
// weights (after them going forward, before them going back): two radix-2
// levels' worth of work with no larger error, so the bound holds for these
// power-of-two transforms. The weights of j = 0 are exactly 1, and their
// products, exact, are left out: that removes rounding steps and adds none. The 2-D transform is a chain of such levels
// (rows, then columns, each level a block-diagonal map): with
// L = log2 N, its relative 2-norm error is at most
//     E = L eta / (1 - L eta).
//
// The correlation. Exact: c = F^-1 (S . X), S = conj(F t') / N, X = F x',
// with ||F v||_2 = sqrt(N) ||v||_2 and ||a . b||_2 <= ||a||_inf ||b||_2 <=
// ||a||_2 ||b||_2. Scaling by 1/N (a power of two) and conjugation are exact.
// Computed: S^ = S + dS, X^ = X + dX with ||dS|| <= E ||S||, ||dX|| <= E ||X||;
// the product rounds by at most sqrt(2) g_2 per element; the inverse
// transform adds at most E of its output. Collecting terms,
//     ||c^ - c||_inf <= ||c^ - c||_2
//         <= sqrt(N) ||t'||_2 ||x'||_2 (3E + sqrt(2) g_2) (1 + E)^3 (1 + sqrt(2) g_2).
// Prepare accepts sizes only when this bound, with the norms above, is at
// most kMaxErrorBound = 0.25: every placement is then within 0.25 of an
// integer sum and rounding to nearest returns it. The margin to 0.5 is kept
// against any looseness in the reasoning above; the errors met on extreme
// data at the largest accepted sizes are far below it
// (tests/fftcorrelate_test.cpp).
// ---------------------------------------------------------------------------
#include "fftcorrelate.h"

#include "kernels/dispatch.h"
#include "kernels/fftbatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {

using velto::kernels::FftPlan;
using velto::kernels::kFftBatch;

constexpr int kMinTransform = 8;  // whole batches of eight in both directions
constexpr int kMaxTransformPoints = 1 << 20;
constexpr int kPad = 8;  // doubles past each plane row: the column strides avoid cache-set aliasing

// Single-core costs measured with bench/fft_bench and whole surfaces of
// every transform size (Release, AMD EPYC, 32 KiB L1 and 512 KiB L2 per
// core): a tile costs about kFftNanosecondsPerUnit per unit of M log2 M over
// its M-point transforms, the element work included, up to 2^16 points and
// rows of 256; wider rows (their batches leave the L1 cache) and larger
// transforms (their planes and the spectrum leave the L2 cache) cost more
// per unit (TransformPenalty). Measured again with bench/fft_bench
// (BM_FftTile, OMP_NUM_THREADS=1) after the batched bodies: 0.26 ... 0.36 of
// a unit's former figure of 0.55 ns over templates of 16^2 ... 128^2.
constexpr double kFftNanosecondsPerUnit = 0.3;
double TransformPenalty(double nx, double ny) {
    return 1.0 + 0.5 * std::max(0.0, std::log2(nx) - 8.0) + 0.8 * std::max(0.0, std::log2(nx * ny) - 16.0);
}

int NextPowerOfTwo(int v) {
    int p = kMinTransform;
    while (p < v && p <= (1 << 29)) p *= 2;
    return p;
}

int RoundUpToBatch(int v) { return (v + kFftBatch - 1) / kFftBatch * kFftBatch; }

int Log2(int v) {
    int l = 0;
    while ((1 << l) < v) ++l;
    return l;
}

// One half of a tile as the transform sees it: `rows` x `width` centred
// elements from `image` (row stride `stride`), none when rows is 0.
template <typename Element>
struct HalfInput {
    const Element* image;
    std::ptrdiff_t stride;
    int rows, width;
    double offset;
};

}  // namespace

// The plans of one prepared size and the template's cached spectrum; read
// only after Prepare, so one Impl serves any number of threads.
class CFftCorrelator::Impl {
public:
    Impl(int nx, int ny) : nx(nx), ny(ny), stride(nx + kPad) {
        if (!planX.Create(nx) || !planY.Create(ny)) throw std::bad_alloc();
        spectrum.resize(2 * PlaneSize());
    }

    std::size_t PlaneSize() const { return std::size_t(ny) * std::size_t(stride); }

    void Allocate(Scratch& s, int spanW) const {
        s.m_Planes.resize(2 * PlaneSize());
        s.m_Batch.resize(2 * std::size_t(nx) * kFftBatch);
        s.m_ColumnSum.resize(3 * std::size_t(spanW));  // two halves' column sums, one row of window sums
    }

    // The forward row transforms of both halves into the planes, rows past
    // them zero.
    template <typename Element>
    void ForwardRows(Scratch& s, const HalfInput<Element>& a, const HalfInput<Element>& b,
                     const velto::kernels::FftKernelTable& k) const {
        double* re = s.m_Planes.data();
        double* im = re + PlaneSize();
        double* batchRe = s.m_Batch.data();
        double* batchIm = batchRe + std::size_t(nx) * kFftBatch;
        const int rows = RoundUpToBatch(std::max(a.rows, b.rows));
        for (int y0 = 0; y0 < rows; y0 += kFftBatch) {
            double* rowsRe = re + std::size_t(y0) * std::size_t(stride);
            double* rowsIm = im + std::size_t(y0) * std::size_t(stride);
            WidenRows(a, y0, batchRe, k);
            WidenRows(b, y0, batchIm, k);
            k.forward(batchRe, batchIm, kFftBatch, planX);
            k.scatter(batchRe, nx, rowsRe, stride);
            k.scatter(batchIm, nx, rowsIm, stride);
        }
        const std::size_t from = std::size_t(rows) * std::size_t(stride);
        std::fill(re + from, re + PlaneSize(), 0.0);
        std::fill(im + from, im + PlaneSize(), 0.0);
    }

    // Each strip of columns: forward, times the template's spectrum, inverse.
    void CorrelateColumns(Scratch& s, const velto::kernels::FftKernelTable& k) const {
        double* re = s.m_Planes.data();
        double* im = re + PlaneSize();
        const double* sRe = spectrum.data();
        const double* sIm = sRe + PlaneSize();
        for (int x0 = 0; x0 < nx; x0 += kFftBatch) {
            k.correlate(re + x0, im + x0, stride, planY, sRe + x0, sIm + x0, stride);
        }
    }

    // Rows y0 ... y0 + 7 of the planes transformed back in place: the upper
    // half's results in the real plane, the lower half's in the imaginary.
    void InverseRows(Scratch& s, int y0, const velto::kernels::FftKernelTable& k) const {
        double* rowsRe = s.m_Planes.data() + std::size_t(y0) * std::size_t(stride);
        double* rowsIm = rowsRe + PlaneSize();
        double* batchRe = s.m_Batch.data();
        double* batchIm = batchRe + std::size_t(nx) * kFftBatch;
        k.gather(rowsRe, stride, nx, batchRe);
        k.gather(rowsIm, stride, nx, batchIm);
        k.inverse(batchRe, batchIm, kFftBatch, planX);
        k.scatter(batchRe, nx, rowsRe, stride);
        k.scatter(batchIm, nx, rowsIm, stride);
    }
    const double* ResultRow(const Scratch& s, bool lower, int y) const {
        return s.m_Planes.data() + (lower ? PlaneSize() : 0) + std::size_t(y) * std::size_t(stride);
    }

    // Keeps conj(F t') / N from the planes after ForwardRows of the
    // template (and nothing in the lower half).
    void CaptureTemplate(Scratch& s, const velto::kernels::FftKernelTable& k) {
        double* re = s.m_Planes.data();
        double* im = re + PlaneSize();
        for (int x0 = 0; x0 < nx; x0 += kFftBatch) k.forward(re + x0, im + x0, stride, planY);
        const double scale = 1.0 / (double(nx) * double(ny));  // a power of two: exact
        double* sRe = spectrum.data();
        double* sIm = sRe + PlaneSize();
        for (std::size_t i = 0; i < PlaneSize(); ++i) {
            sRe[i] = re[i] * scale;
            sIm[i] = -im[i] * scale;
        }
    }

    const int nx, ny, stride;

private:
    // Rows y0 ... y0 + 7 of one half, centred, into a batch: zero past the
    // half's rows and width.
    template <typename Element>
    void WidenRows(const HalfInput<Element>& h, int y0, double* batch, const velto::kernels::FftKernelTable& k) const {
        const int rows = std::min(std::max(h.rows - y0, 0), kFftBatch);
        const Element* source = rows > 0 ? h.image + std::ptrdiff_t(y0) * h.stride : h.image;
        Widen(k, source, h.stride, rows, h.width, h.offset, batch);
    }
    void Widen(const velto::kernels::FftKernelTable& k, const unsigned char* source, std::ptrdiff_t stride, int rows,
               int width, double offset, double* batch) const {
        k.widen8(source, stride, rows, width, offset, nx, batch);
    }
    void Widen(const velto::kernels::FftKernelTable& k, const unsigned short* source, std::ptrdiff_t stride, int rows,
               int width, double offset, double* batch) const {
        k.widen16(source, stride, rows, width, offset, nx, batch);
    }

    FftPlan planX, planY;
    // conj(F t') / N: real plane, then imaginary plane, rows of `stride`.
    std::vector<double> spectrum;
};

CFftCorrelator::Scratch::Scratch() = default;
CFftCorrelator::Scratch::~Scratch() = default;

CFftCorrelator::CFftCorrelator() { Clear(); }
CFftCorrelator::~CFftCorrelator() = default;

void CFftCorrelator::Swap(CFftCorrelator& other) noexcept {
    std::swap(m_Tw, other.m_Tw);
    std::swap(m_Th, other.m_Th);
    std::swap(m_TileW, other.m_TileW);
    std::swap(m_TileH, other.m_TileH);
    std::swap(m_HalfH, other.m_HalfH);
    std::swap(m_Nx, other.m_Nx);
    std::swap(m_Ny, other.m_Ny);
    std::swap(m_MaxValue, other.m_MaxValue);
    std::swap(m_ImageOffset, other.m_ImageOffset);
    std::swap(m_TemplateOffset, other.m_TemplateOffset);
    std::swap(m_Centred, other.m_Centred);
    std::swap(m_Constant, other.m_Constant);
    std::swap(m_ErrorBound, other.m_ErrorBound);
    m_Impl.swap(other.m_Impl);
}

void CFftCorrelator::Clear() {
    m_Tw = m_Th = m_TileW = m_TileH = m_HalfH = 0;
    m_Nx = m_Ny = 0;
    m_MaxValue = 0;
    m_ImageOffset = 0;
    m_TemplateOffset = 0;
    m_Centred = false;
    m_Constant = 0;
    m_ErrorBound = 0.0;
    m_Impl.reset();
}

namespace {

// The bound of the proof above for a template of 2-norm at most
// templateNorm, elements 0 ... maxValue and an nx x ny transform.
double TransformErrorBound(double templateNorm, int maxValue, int nx, int ny) {
    const double u = std::ldexp(1.0, -53);
    const auto gamma = [u](double k) { return k * u / (1.0 - k * u); };
    const double sqrt2 = std::sqrt(2.0);
    const double mu = 32.0 * u;
    const double eta = mu + gamma(4.0) * (sqrt2 + mu);
    const double levels = double(Log2(nx) + Log2(ny));
    const double e = levels * eta / (1.0 - levels * eta);
    const double product = sqrt2 * gamma(2.0);
    const double factor = (3.0 * e + product) * std::pow(1.0 + e, 3.0) * (1.0 + product);
    const double points = double(nx) * double(ny);
    const double imageNorm = double((maxValue + 1) / 2) * std::sqrt(2.0 * points);
    return std::sqrt(points) * templateNorm * imageNorm * factor;
}

// The template norms of the proof: centred on its rounded mean, and as it
// stands.
double CentredTemplateNorm(int tw, int th, int maxValue) {
    const double v = double(maxValue);
    return std::sqrt(double(tw) * double(th)) * std::sqrt(v * v + 1.0) / 2.0;
}
double PlainTemplateNorm(int tw, int th, int maxValue) { return std::sqrt(double(tw) * double(th)) * double(maxValue); }

}  // namespace

double CFftCorrelator::ErrorBoundFor(int tw, int th, int maxValue, int nx, int ny) {
    if (tw < 1 || th < 1 || maxValue < 1 || nx < 1 || ny < 1) return std::numeric_limits<double>::infinity();
    return TransformErrorBound(CentredTemplateNorm(tw, th, maxValue), maxValue, nx, ny);
}

bool CFftCorrelator::Prepare(const unsigned char* templ, int tw, int th, int stride, int tileW, int tileH) {
    return PrepareElements(templ, tw, th, stride, 255, tileW, tileH);
}

bool CFftCorrelator::Prepare(const unsigned short* templ, int tw, int th, int stride, int maxValue, int tileW,
                             int tileH) {
    return PrepareElements(templ, tw, th, stride, maxValue, tileW, tileH);
}

template <typename Element>
bool CFftCorrelator::PrepareElements(const Element* templ, int tw, int th, int stride, int maxValue, int tileW,
                                     int tileH) {
    Clear();
    if (!templ || tw < 1 || th < 1 || stride < tw || tileW < 1 || tileH < 1 || maxValue < 1 ||
        maxValue > int(std::numeric_limits<Element>::max()))
        return false;
    // Sizes in 64 bits first: the transform must hold a half tile plus the
    // template less one in each direction.
    const int halfH = tileH / 2 + tileH % 2;
    const std::int64_t spanW = std::int64_t(tileW) + tw - 1, spanH = std::int64_t(halfH) + th - 1;
    if (spanW > kMaxTransformPoints || spanH > kMaxTransformPoints) return false;
    const int nx = NextPowerOfTwo(int(spanW)), ny = NextPowerOfTwo(int(spanH));
    if (std::int64_t(nx) * ny > kMaxTransformPoints) return false;
    const double bound = ErrorBoundFor(tw, th, maxValue, nx, ny);
    if (!(bound <= kMaxErrorBound)) return false;

    std::int64_t sum = 0;
    for (int j = 0; j < th; ++j)
        for (int i = 0; i < tw; ++i) sum += templ[std::size_t(j) * std::size_t(stride) + std::size_t(i)];
    const std::int64_t n = std::int64_t(tw) * th;
    // Centred on its rounded mean only where the plain template's bound fails.
    const double plainBound = TransformErrorBound(PlainTemplateNorm(tw, th, maxValue), maxValue, nx, ny);
    const bool centre = !(plainBound <= kMaxErrorBound);
    const std::int64_t templateOffset = centre ? (2 * sum + n) / (2 * n) : 0;
    const int imageOffset = (maxValue + 1) / 2;

    try {
        std::unique_ptr<Impl> impl(new Impl(nx, ny));
        Scratch scratch;
        impl->Allocate(scratch, 1);
        const HalfInput<Element> upper{templ, stride, th, tw, double(templateOffset)};
        const HalfInput<Element> none{templ, stride, 0, 0, 0.0};
        const velto::kernels::FftKernelTable& kernels = velto::kernels::FftKernels();
        impl->ForwardRows(scratch, upper, none, kernels);
        impl->CaptureTemplate(scratch, kernels);
        m_Impl = std::move(impl);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    m_Tw = tw;
    m_Th = th;
    m_TileW = tileW;
    m_TileH = tileH;
    m_HalfH = halfH;
    m_Nx = nx;
    m_Ny = ny;
    m_MaxValue = maxValue;
    m_ImageOffset = imageOffset;
    m_TemplateOffset = templateOffset;
    m_Centred = centre;
    m_Constant = std::int64_t(imageOffset) * (sum - n * templateOffset);
    m_ErrorBound = centre ? bound : plainBound;
    return true;
}

bool CFftCorrelator::CorrelateTile(const unsigned char* image, int imageStride, int outW, int outH, __int64* out,
                                   int outStride, Scratch& scratch) const {
    return CorrelateElements(true, image, imageStride, outW, outH, out, outStride, scratch);
}

bool CFftCorrelator::CorrelateTile(const unsigned short* image, int imageStride, int outW, int outH, __int64* out,
                                   int outStride, Scratch& scratch) const {
    return CorrelateElements(true, image, imageStride, outW, outH, out, outStride, scratch);
}

bool CFftCorrelator::CorrelateTileCentred(const unsigned char* image, int imageStride, int outW, int outH, __int64* out,
                                          int outStride, Scratch& scratch) const {
    return CorrelateElements(false, image, imageStride, outW, outH, out, outStride, scratch);
}

bool CFftCorrelator::CorrelateTileCentred(const unsigned short* image, int imageStride, int outW, int outH,
                                          __int64* out, int outStride, Scratch& scratch) const {
    return CorrelateElements(false, image, imageStride, outW, outH, out, outStride, scratch);
}

namespace {

// Window sums of one half of a tile for the template offset's share: column
// sums over th rows, slid down one row per output row.
template <typename Element>
class CWindowSums {
public:
    CWindowSums(const Element* image, std::ptrdiff_t stride, int spanW, int tw, int th, __int64* columnSum)
        : m_Image(image), m_Stride(stride), m_SpanW(spanW), m_Tw(tw), m_Th(th), m_ColumnSum(columnSum) {}

    // Moves to output row y (0 first, then one row at a time).
    void MoveTo(int y) {
        if (y == 0) {
            std::fill(m_ColumnSum, m_ColumnSum + m_SpanW, 0);
            for (int j = 0; j < m_Th; ++j) {
                const Element* source = m_Image + std::ptrdiff_t(j) * m_Stride;
                for (int x = 0; x < m_SpanW; ++x) m_ColumnSum[x] += source[x];
            }
            return;
        }
        const Element* leaving = m_Image + std::ptrdiff_t(y - 1) * m_Stride;
        const Element* entering = m_Image + std::ptrdiff_t(y + m_Th - 1) * m_Stride;
        for (int x = 0; x < m_SpanW; ++x) m_ColumnSum[x] += __int64(entering[x]) - __int64(leaving[x]);
    }

    // The window sum of placement 0 of the current row; Next(x) slides it to x.
    __int64 First() const {
        __int64 window = 0;
        for (int i = 0; i < m_Tw; ++i) window += m_ColumnSum[i];
        return window;
    }
    __int64 Step(int x) const { return m_ColumnSum[x + m_Tw - 1] - m_ColumnSum[x - 1]; }

private:
    const Element* m_Image;
    std::ptrdiff_t m_Stride;
    int m_SpanW, m_Tw, m_Th;
    __int64* m_ColumnSum;
};

}  // namespace

template <typename Element>
bool CFftCorrelator::CorrelateElements(bool withBoxes, const Element* image, int imageStride, int outW, int outH,
                                       __int64* out, int outStride, Scratch& scratch) const {
    if (!m_Impl || !image || !out || outW < 1 || outH < 1 || outW > m_TileW || outH > m_TileH || outStride < outW)
        return false;
    const int spanW = outW + m_Tw - 1;
    if (imageStride < spanW) return false;
    const Impl& impl = *m_Impl;
    try {
        impl.Allocate(scratch, spanW);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const velto::kernels::FftKernelTable& kernels = velto::kernels::FftKernels();

    // The upper half's rows of placements in the real part, the lower half's
    // in the imaginary part.
    const int rowsA = outH / 2 + outH % 2, rowsB = outH - rowsA;
    const Element* imageB = image + std::ptrdiff_t(rowsA) * imageStride;
    const double offset = double(m_ImageOffset);
    const HalfInput<Element> a{image, imageStride, rowsA + m_Th - 1, spanW, offset};
    const HalfInput<Element> b{imageB, imageStride, rowsB > 0 ? rowsB + m_Th - 1 : 0, spanW, offset};
    impl.ForwardRows(scratch, a, b, kernels);
    impl.CorrelateColumns(scratch, kernels);

    __int64* columnSums = scratch.m_ColumnSum.data();
    __int64* windows = columnSums + 2 * std::size_t(spanW);
    CWindowSums<Element> sumsA(image, imageStride, spanW, m_Tw, m_Th, columnSums);
    CWindowSums<Element> sumsB(imageB, imageStride, spanW, m_Tw, m_Th, columnSums + spanW);
    const bool boxes = withBoxes && m_TemplateOffset != 0;
    // Locals: the stores through `out` could otherwise alias the members.
    const __int64 constant = m_Constant, templateOffset = m_TemplateOffset;
    double largest = 0.0;
    const auto emit = [&](const double* row, CWindowSums<Element>& sums, int y, __int64* target) {
        if (boxes) {
            sums.MoveTo(y);
            __int64 window = sums.First();
            windows[0] = templateOffset * window;
            for (int x = 1; x < outW; ++x) {
                window += sums.Step(x);
                windows[x] = templateOffset * window;
            }
        }
        largest = std::max(largest, kernels.round(row, outW, constant, boxes ? windows : nullptr, target));
    };
    for (int y0 = 0; y0 < rowsA; y0 += kFftBatch) {
        impl.InverseRows(scratch, y0, kernels);
        for (int y = y0; y < y0 + kFftBatch && y < rowsA; ++y) {
            emit(impl.ResultRow(scratch, false, y), sumsA, y, out + std::ptrdiff_t(y) * outStride);
            if (y < rowsB)
                emit(impl.ResultRow(scratch, true, y), sumsB, y, out + std::ptrdiff_t(rowsA + y) * outStride);
        }
    }
    scratch.m_LargestRounding = largest;
    return true;
}

// ------------------------------------------------------------------ planning

double CFftCorrelator::EstimatedFftNanoseconds(int tw, int th, int tileW, int tileH) {
    if (tw < 1 || th < 1 || tileW < 1 || tileH < 1) return std::numeric_limits<double>::infinity();
    const int halfH = tileH / 2 + tileH % 2;
    const double nx = NextPowerOfTwo(tileW + tw - 1), ny = NextPowerOfTwo(halfH + th - 1);
    const double rowsIn = RoundUpToBatch(halfH + th - 1), rowsOut = RoundUpToBatch(halfH);
    // Forward rows of the tile's halves, forward and inverse columns, inverse
    // rows of the results: M-point complex transforms of M log2 M units each.
    const double units = (rowsIn + rowsOut) * nx * std::log2(nx) + 2.0 * nx * ny * std::log2(ny);
    return kFftNanosecondsPerUnit * TransformPenalty(nx, ny) * units / (double(tileW) * double(tileH));
}

bool CFftCorrelator::SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints, int& tileW,
                                 int& tileH) {
    return SuggestTile(tw, th, maxValue, surfaceW, surfaceH, maxPoints, 1, tileW, tileH);
}

bool CFftCorrelator::SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints, int threads,
                                 int& tileW, int& tileH) {
    if (tw < 1 || th < 1 || surfaceW < 1 || surfaceH < 1 || maxPoints < kMinTransform * kMinTransform || threads < 1)
        return false;
    const int limit = std::min(maxPoints, kMaxTransformPoints);
    // Elapsed time with `threads` workers taking whole tiles, then total work.
    double bestElapsed = std::numeric_limits<double>::infinity(), bestTotal = bestElapsed;
    bool found = false;
    for (int nx = kMinTransform; nx <= limit / kMinTransform; nx *= 2) {
        if (nx < tw) continue;
        for (int ny = kMinTransform; std::int64_t(nx) * ny <= limit; ny *= 2) {
            if (ny < th || !(ErrorBoundFor(tw, th, maxValue, nx, ny) <= kMaxErrorBound)) continue;
            const int w = std::min(nx - tw + 1, surfaceW);
            const int h = int(std::min<std::int64_t>(2 * std::int64_t(ny - th + 1), surfaceH));
            const double tiles = std::ceil(double(surfaceW) / w) * std::ceil(double(surfaceH) / h);
            const double tile = EstimatedFftNanoseconds(tw, th, w, h) * double(w) * double(h);
            const double elapsed = std::ceil(tiles / threads) * tile, total = tiles * tile;
            if (elapsed < bestElapsed || (elapsed == bestElapsed && total < bestTotal)) {
                bestElapsed = elapsed;
                bestTotal = total;
                tileW = w;
                tileH = h;
                found = true;
            }
        }
    }
    return found;
}
