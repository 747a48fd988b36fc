// Exact FFT correlation by output tiles; see fftcorrelate.h.
//
// The transforms come from KISS FFT's C++ template (kissfft.hh, BSD-3-Clause),
// instantiated in double. It gives 1-D complex transforms and a forward
// real-input transform; the 2-D row/column passes, the inverse real-output
// transform (the unpacking below) and the spectrum product are written here.
// The opt-in build VELTO_WITH_FFTW takes FFTW 3's 2-D real transforms instead.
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
// of four on the bound, whatever the data.
//
// Norms. With n = tw * th template elements and N = Nx * Ny transform points,
//     ||t'||_2 <= sqrt(n) * sqrt(V^2 + 1) / 2
// (Popoviciu: values in [0, V] about their mean have variance at most V^2/4;
// rounding the mean adds at most 1/4), and every tile element satisfies
// |x'| <= o, so ||x'||_2 <= o * sqrt(N) (zero padding adds nothing).
//
// One transform. Let u = 2^-53 and g_k = k u / (1 - k u). KISS FFT computes
// its weights as exp(i * k * phi) with phi = -+2 fl(pi) / n exact for n a power
// of two: the angle is off by at most 2 pi g_2 and sin/cos add under 3u, so
// each weight is within 16u of the true one; the real-input transform's extra
// weight products stay within 32u, and so do ours below. Take mu = 32u.
// For a radix-2 Cooley-Tukey transform of length 2^t with weights within mu,
// Higham (Accuracy and Stability of Numerical Algorithms, 2nd ed., Thm 24.2)
// proves ||fl(F x) - F x||_2 <= t eta / (1 - t eta) ||F x||_2 with
// eta = mu + g_4 (sqrt 2 + mu). KISS FFT's radix-4 step is one weight
// multiplication followed by two levels of exact-weight (+-1, +-i)
// butterflies, two radix-2 levels' worth of work with no larger error, so
// the bound holds for its power-of-two transforms. A 2-D transform is a chain
// of such levels (rows, then columns, each level a block-diagonal map) plus
// one packing level of the real-input form (counted as two): with
// L = log2 N, its relative 2-norm error is at most
//     e = (L + 1) eta / (1 - (L + 1) eta).
// The real forms keep only half of each row's spectrum; the full spectrum's
// error, measured against its full norm, is then at most sqrt(2) e.
//
// The correlation. Exact: c = F^-1 (S . X), S = conj(F t') / N, X = F x',
// with ||F v||_2 = sqrt(N) ||v||_2 and ||a . b||_2 <= ||a||_inf ||b||_2 <=
// ||a||_2 ||b||_2. Scaling by 1/N (a power of two) and conjugation are exact.
// Computed: S^ = S + dS, X^ = X + dX with ||dS|| <= E ||S||, ||dX|| <= E ||X||,
// E = sqrt(2) e; the product rounds by at most sqrt(2) g_2 per element; the
// inverse transform adds at most E of its output. Collecting terms,
//     ||c^ - c||_inf <= ||c^ - c||_2
//         <= sqrt(N) ||t'||_2 ||x'||_2 (3E + sqrt(2) g_2) (1 + E)^3 (1 + sqrt(2) g_2).
// Prepare accepts sizes only when this bound, with the norms above, is at
// most kMaxErrorBound = 0.25: every placement is then within 0.25 of an
// integer sum and rounding to nearest returns it. The margin to 0.5 is kept
// against any looseness in the reasoning above; the errors met on extreme
// data at the largest accepted sizes are 1e-8 ... 4e-6, far below it
// (tests/fftcorrelate_test.cpp).
//
// Built with VELTO_WITH_FFTW, the transforms are FFTW's and the same bound is
// applied. There it rests on FFTW's design (Cooley-Tukey factorisations into
// codelets that are exact-arithmetic DFT programs with accurately computed
// constants, its authors' O(log N) worst-case error) rather than on a reading
// of every step as above; the tests hold the errors met against it there too.
// ---------------------------------------------------------------------------
#include "fftcorrelate.h"

#include "kernels/dispatch.h"

#if defined(VELTO_WITH_FFTW)
#include <fftw3.h>

#include <mutex>
#else
#include <kissfft/kissfft.hh>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace {

using Complex = std::complex<double>;

constexpr int kMinTransform = 8;          // keeps KISS FFT to radix 4 and 2 (no shared scratch)
constexpr int kMaxTransformPoints = 1 << 20;

// Single-core costs measured with bench/fft_bench (Release, AMD EPYC): a tile
// costs about kFftNanosecondsPerUnit per unit of M log2 M over its M-point
// complex transforms, the element work included (2.0-2.1 ns from 128 x 128
// to 1024 x 256 transforms with KISS FFT); the direct dot product
// (CVeltoMath::Get_CCU8_AUA) costs a fixed part per placement plus a part per
// product on each kernel path (16 x 16 / 64 x 64 / 128 x 128: scalar 70 /
// 986 / 3898 ns, SSE2 30 / 287 / 1113 ns, AVX2 18 / 130 / 494 ns).
#if defined(VELTO_WITH_FFTW)
constexpr double kFftNanosecondsPerUnit = 0.86;  // FFTW_ESTIMATE plans, same benchmark
#else
constexpr double kFftNanosecondsPerUnit = 2.0;
#endif
struct DirectCost {
    double perPlacement, perProduct;
};
constexpr DirectCost kDirectCosts[] = {{9.0, 0.237}, {12.4, 0.0672}, {10.0, 0.0295}};  // by kernel path

int NextPowerOfTwo(int v) {
    int p = kMinTransform;
    while (p < v && p <= (1 << 29)) p *= 2;
    return p;
}

// The nearest integer (ties to even) of |v| < 2^51: adding and taking away
// 1.5 * 2^52 rounds in the current (nearest) mode without a library call.
// Accepted sizes keep every centred sum below 2.5e12 (Cauchy-Schwarz:
// |c| <= ||t'|| ||x'||, which the bound holds far below that).
// `largest` keeps the largest distance met between v and that integer.
inline std::int64_t RoundToInteger(double v, double& largest) {
    constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
    const double rounded = (v + kShift) - kShift;
    largest = std::max(largest, std::fabs(v - rounded));
    return std::int64_t(rounded);
}

int Log2(int v) {
    int l = 0;
    while ((1 << l) < v) ++l;
    return l;
}

}  // namespace

#if !defined(VELTO_WITH_FFTW)
// The transforms of one prepared size and the template's cached spectrum.
// Every member is read only after Prepare: KISS FFT's transform() is const and
// touches shared scratch only for radices above 5, which powers of two never
// use, so one Impl serves any number of threads.
//
// A tile goes through InputRow / CommitRow for each of its rows (each row is
// transformed at once), ClearRowsFrom, Correlate and OutputRow for each
// result row; Prepare uses the same steps and CaptureTemplate.
class CFftCorrelator::Impl {
public:
    Impl(int nx, int ny)
        : nx(nx), ny(ny), half(nx / 2), columns(nx / 2 + 1),
          rowForward(std::size_t(nx / 2), false), rowInverse(std::size_t(nx / 2), true),
          columnForward(std::size_t(ny), false), columnInverse(std::size_t(ny), true),
          unpack(std::size_t(nx / 2)), spectrum(std::size_t(columns) * std::size_t(ny)) {
        // exp(+2 pi i k / Nx): the weights that undo the real-input packing.
        const double pi = std::acos(-1.0);
        for (int k = 0; k < half; ++k) unpack[std::size_t(k)] = std::polar(1.0, 2.0 * pi * k / nx);
    }

    void Allocate(Scratch& s, int spanW) const {
        s.m_Spectrum.resize(std::size_t(columns) * std::size_t(ny));
        s.m_Column.resize(2 * std::size_t(ny));
        s.m_Half.resize(std::size_t(half));
        s.m_Row.resize(std::size_t(nx));
        s.m_ColumnSum.resize(std::size_t(spanW));
    }
    double* InputRow(Scratch& s, int) const { return s.m_Row.data(); }
    void CommitRow(Scratch& s, int y) const { ForwardRow(s.m_Row.data(), SpectrumRow(s, y)); }
    void ClearRowsFrom(Scratch& s, int y) const {
        std::fill(SpectrumRow(s, y), SpectrumRow(s, ny), Complex(0.0, 0.0));
    }

    // Each column: forward, times the template's spectrum, inverse, while it
    // is in cache; only the rows that hold results are written back.
    void Correlate(Scratch& s, int outH) const {
        Complex* column = s.m_Column.data();
        Complex* product = column + ny;
        Complex* rows = s.m_Spectrum.data();
        for (int k = 0; k < columns; ++k) {
            columnForward.transform(rows + k, column, 0, 1, std::size_t(columns));
            const Complex* templateColumn = &spectrum[std::size_t(k) * std::size_t(ny)];
            for (int y = 0; y < ny; ++y) column[y] *= templateColumn[y];
            columnInverse.transform(column, product);
            for (int y = 0; y < outH; ++y) rows[std::size_t(y) * std::size_t(columns) + std::size_t(k)] = product[y];
        }
    }
    const double* OutputRow(Scratch& s, int y) const {
        InverseRow(SpectrumRow(s, y), s.m_Half.data(), s.m_Row.data());
        return s.m_Row.data();
    }

    // Keeps conj(F t') / N from the committed rows, column-major.
    void CaptureTemplate(Scratch& s) {
        std::vector<Complex>& column = s.m_Column;
        const double scale = 1.0 / (double(nx) * double(ny));  // a power of two: exact
        for (int k = 0; k < columns; ++k) {
            columnForward.transform(s.m_Spectrum.data() + k, column.data(), 0, 1, std::size_t(columns));
            Complex* target = &spectrum[std::size_t(k) * std::size_t(ny)];
            for (int y = 0; y < ny; ++y) target[y] = std::conj(column[std::size_t(y)]) * scale;
        }
    }

    const int nx, ny, half, columns;

private:
    Complex* SpectrumRow(Scratch& s, int y) const { return s.m_Spectrum.data() + std::size_t(y) * std::size_t(columns); }

    // Spectrum row from Nx reals: KISS FFT's real form gives entries 0 ... Nx/2 - 1
    // with the Nyquist entry folded into entry 0's imaginary part.
    void ForwardRow(const double* row, Complex* spectrumRow) const {
        rowForward.transform_real(row, spectrumRow);
        spectrumRow[half] = Complex(spectrumRow[0].imag(), 0.0);
        spectrumRow[0] = Complex(spectrumRow[0].real(), 0.0);
    }

    // Nx reals (times Nx) from a row's half spectrum X[0 ... Nx/2], X Hermitian:
    // with M = Nx/2, Z[k] = (X[k] + conj X[M-k]) + i (X[k] - conj X[M-k]) w^k is
    // twice the transform of the even and odd samples packed as one complex
    // sequence, whose inverse M-point transform gives them back.
    void InverseRow(const Complex* spectrumRow, Complex* packed, double* row) const {
        for (int k = 0; k < half; ++k) {
            const Complex a = spectrumRow[k];
            const Complex b = std::conj(spectrumRow[half - k]);
            const Complex even = a + b;
            const Complex odd = (a - b) * unpack[std::size_t(k)];
            packed[k] = Complex(even.real() - odd.imag(), even.imag() + odd.real());
        }
        rowInverse.transform(packed, reinterpret_cast<Complex*>(row));
    }

    kissfft<double> rowForward, rowInverse, columnForward, columnInverse;
    std::vector<Complex> unpack;
    // conj(F t') / N, column-major: entry k * Ny + y is column k, row y.
    std::vector<Complex> spectrum;
};
#else
// FFTW's 2-D real transforms, in place: the scratch's spectrum array holds
// the tile's Ny rows of Nx reals (row stride Nx + 2 reals), is transformed
// into Ny x (Nx/2 + 1) spectrum entries, multiplied and transformed back.
// Plans are made with FFTW_ESTIMATE (no timing, same plan every run) and
// FFTW_UNALIGNED (any array the vectors give), through a planner made
// thread-safe once; executing a plan on new arrays is thread-safe.
class CFftCorrelator::Impl {
public:
    Impl(int nx, int ny) : nx(nx), ny(ny), half(nx / 2), columns(nx / 2 + 1),
          spectrum(std::size_t(columns) * std::size_t(ny)) {
        static std::once_flag once;
        std::call_once(once, [] { fftw_make_planner_thread_safe(); });
        std::vector<Complex> probe(std::size_t(columns) * std::size_t(ny));
        double* real = reinterpret_cast<double*>(probe.data());
        fftw_complex* complex = reinterpret_cast<fftw_complex*>(probe.data());
        const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
        forward = fftw_plan_dft_r2c_2d(ny, nx, real, complex, flags);
        inverse = fftw_plan_dft_c2r_2d(ny, nx, complex, real, flags | FFTW_DESTROY_INPUT);
        if (!forward || !inverse) {
            Release();
            throw std::bad_alloc();
        }
    }
    ~Impl() { Release(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Allocate(Scratch& s, int spanW) const {
        s.m_Spectrum.resize(std::size_t(columns) * std::size_t(ny));
        s.m_ColumnSum.resize(std::size_t(spanW));
    }
    double* InputRow(Scratch& s, int y) const { return Real(s) + std::size_t(y) * std::size_t(2 * columns); }
    void CommitRow(Scratch&, int) const {}
    void ClearRowsFrom(Scratch& s, int y) const {
        std::fill(InputRow(s, y), InputRow(s, ny), 0.0);
    }
    void Correlate(Scratch& s, int) const {
        fftw_complex* complex = reinterpret_cast<fftw_complex*>(s.m_Spectrum.data());
        fftw_execute_dft_r2c(forward, Real(s), complex);
        Complex* rows = s.m_Spectrum.data();
        const std::size_t count = std::size_t(columns) * std::size_t(ny);
        for (std::size_t i = 0; i < count; ++i) rows[i] *= spectrum[i];
        fftw_execute_dft_c2r(inverse, complex, Real(s));
    }
    const double* OutputRow(Scratch& s, int y) const { return InputRow(s, y); }

    // Keeps conj(F t') / N from the committed rows, row-major like FFTW's output.
    void CaptureTemplate(Scratch& s) {
        fftw_execute_dft_r2c(forward, Real(s), reinterpret_cast<fftw_complex*>(s.m_Spectrum.data()));
        const double scale = 1.0 / (double(nx) * double(ny));  // a power of two: exact
        for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = std::conj(s.m_Spectrum[i]) * scale;
    }

    const int nx, ny, half, columns;

private:
    static double* Real(Scratch& s) { return reinterpret_cast<double*>(s.m_Spectrum.data()); }
    void Release() {
        if (forward) fftw_destroy_plan(forward);
        if (inverse) fftw_destroy_plan(inverse);
        forward = inverse = nullptr;
    }

    fftw_plan forward = nullptr, inverse = nullptr;
    std::vector<Complex> spectrum;  // conj(F t') / N, row-major
};
#endif

CFftCorrelator::Scratch::Scratch() = default;
CFftCorrelator::Scratch::~Scratch() = default;

CFftCorrelator::CFftCorrelator() { Clear(); }
CFftCorrelator::~CFftCorrelator() = default;

void CFftCorrelator::Clear() {
    m_Tw = m_Th = m_TileW = m_TileH = 0;
    m_Nx = m_Ny = 0;
    m_MaxValue = 0;
    m_ImageOffset = 0;
    m_TemplateOffset = 0;
    m_Constant = 0;
    m_ErrorBound = 0.0;
    m_Impl.reset();
}

double CFftCorrelator::ErrorBoundFor(int tw, int th, int maxValue, int nx, int ny) {
    if (tw < 1 || th < 1 || maxValue < 1 || nx < 1 || ny < 1) return std::numeric_limits<double>::infinity();
    const double u = std::ldexp(1.0, -53);
    const auto gamma = [u](double k) { return k * u / (1.0 - k * u); };
    const double sqrt2 = std::sqrt(2.0);
    const double mu = 32.0 * u;
    const double eta = mu + gamma(4.0) * (sqrt2 + mu);
    const double levels = double(Log2(nx) + Log2(ny)) + 1.0;
    const double e = levels * eta / (1.0 - levels * eta);
    const double full = sqrt2 * e;
    const double product = sqrt2 * gamma(2.0);
    const double factor = (3.0 * full + product) * std::pow(1.0 + full, 3.0) * (1.0 + product);
    const double points = double(nx) * double(ny);
    const double v = double(maxValue);
    const double templateNorm = std::sqrt(double(tw) * double(th)) * std::sqrt(v * v + 1.0) / 2.0;
    const double imageNorm = double((maxValue + 1) / 2) * std::sqrt(points);
    return std::sqrt(points) * templateNorm * imageNorm * factor;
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
    // Sizes in 64 bits first: the transform must hold tile + template - 1.
    const std::int64_t spanW = std::int64_t(tileW) + tw - 1, spanH = std::int64_t(tileH) + th - 1;
    if (spanW > kMaxTransformPoints || spanH > kMaxTransformPoints) return false;
    const int nx = NextPowerOfTwo(int(spanW)), ny = NextPowerOfTwo(int(spanH));
    if (std::int64_t(nx) * ny > kMaxTransformPoints) return false;
    const double bound = ErrorBoundFor(tw, th, maxValue, nx, ny);
    if (!(bound <= kMaxErrorBound)) return false;

    std::int64_t sum = 0;
    for (int j = 0; j < th; ++j)
        for (int i = 0; i < tw; ++i) sum += templ[std::size_t(j) * std::size_t(stride) + std::size_t(i)];
    const std::int64_t n = std::int64_t(tw) * th;
    const std::int64_t templateOffset = (2 * sum + n) / (2 * n);  // rounded mean
    const int imageOffset = (maxValue + 1) / 2;

    try {
        std::unique_ptr<Impl> impl(new Impl(nx, ny));
        Scratch scratch;
        impl->Allocate(scratch, 1);
        for (int j = 0; j < th; ++j) {
            const Element* source = templ + std::size_t(j) * std::size_t(stride);
            double* row = impl->InputRow(scratch, j);
            for (int i = 0; i < tw; ++i) row[i] = double(std::int64_t(source[i]) - templateOffset);
            std::fill(row + tw, row + nx, 0.0);
            impl->CommitRow(scratch, j);
        }
        impl->ClearRowsFrom(scratch, th);
        impl->CaptureTemplate(scratch);
        m_Impl = std::move(impl);
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    m_Tw = tw;
    m_Th = th;
    m_TileW = tileW;
    m_TileH = tileH;
    m_Nx = nx;
    m_Ny = ny;
    m_MaxValue = maxValue;
    m_ImageOffset = imageOffset;
    m_TemplateOffset = templateOffset;
    m_Constant = std::int64_t(imageOffset) * (sum - n * templateOffset);
    m_ErrorBound = bound;
    return true;
}

bool CFftCorrelator::CorrelateTile(const unsigned char* image, int imageStride, int outW, int outH, __int64* out,
                                   int outStride, Scratch& scratch) const {
    return CorrelateElements(image, imageStride, outW, outH, out, outStride, scratch);
}

bool CFftCorrelator::CorrelateTile(const unsigned short* image, int imageStride, int outW, int outH, __int64* out,
                                   int outStride, Scratch& scratch) const {
    return CorrelateElements(image, imageStride, outW, outH, out, outStride, scratch);
}

template <typename Element>
bool CFftCorrelator::CorrelateElements(const Element* image, int imageStride, int outW, int outH, __int64* out,
                                       int outStride, Scratch& scratch) const {
    if (!m_Impl || !image || !out || outW < 1 || outH < 1 || outW > m_TileW || outH > m_TileH ||
        outStride < outW)
        return false;
    const int spanW = outW + m_Tw - 1, spanH = outH + m_Th - 1;
    if (imageStride < spanW) return false;
    const Impl& impl = *m_Impl;
    const int nx = impl.nx;
    try {
        impl.Allocate(scratch, spanW);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // Rows of the centred tile, zero beyond it.
    const double offset = double(m_ImageOffset);
    for (int y = 0; y < spanH; ++y) {
        const Element* source = image + std::size_t(y) * std::size_t(imageStride);
        double* row = impl.InputRow(scratch, y);
        for (int x = 0; x < spanW; ++x) row[x] = double(source[x]) - offset;
        std::fill(row + spanW, row + nx, 0.0);
        impl.CommitRow(scratch, y);
    }
    impl.ClearRowsFrom(scratch, spanH);
    impl.Correlate(scratch, outH);

    // Window sums for the template offset's share: column sums over th rows,
    // slid down one row per output row.
    __int64* columnSum = scratch.m_ColumnSum.data();
    const bool boxes = m_TemplateOffset != 0;
    if (boxes) {
        std::fill(columnSum, columnSum + spanW, 0);
        for (int j = 0; j < m_Th; ++j) {
            const Element* source = image + std::size_t(j) * std::size_t(imageStride);
            for (int x = 0; x < spanW; ++x) columnSum[x] += source[x];
        }
    }
    // Locals: the stores through `out` could otherwise alias the members.
    const __int64 constant = m_Constant, templateOffset = m_TemplateOffset;
    const int tw = m_Tw, th = m_Th;
    double largest = 0.0;
    for (int y = 0; y < outH; ++y) {
        if (boxes && y > 0) {
            const Element* leaving = image + std::size_t(y - 1) * std::size_t(imageStride);
            const Element* entering = image + std::size_t(y + th - 1) * std::size_t(imageStride);
            for (int x = 0; x < spanW; ++x) columnSum[x] += __int64(entering[x]) - __int64(leaving[x]);
        }
        const double* row = impl.OutputRow(scratch, y);
        __int64* target = out + std::size_t(y) * std::size_t(outStride);
        if (boxes) {
            __int64 window = 0;
            for (int i = 0; i < tw; ++i) window += columnSum[i];
            for (int x = 0; x < outW; ++x) {
                if (x > 0) window += columnSum[x + tw - 1] - columnSum[x - 1];
                target[x] = RoundToInteger(row[x], largest) + constant + templateOffset * window;
            }
        } else {
            for (int x = 0; x < outW; ++x) target[x] = RoundToInteger(row[x], largest) + constant;
        }
    }
    scratch.m_LargestRounding = largest;
    return true;
}

// ------------------------------------------------------------------ planning

double CFftCorrelator::EstimatedFftNanoseconds(int tw, int th, int tileW, int tileH) {
    if (tw < 1 || th < 1 || tileW < 1 || tileH < 1) return std::numeric_limits<double>::infinity();
    const double nx = NextPowerOfTwo(tileW + tw - 1), ny = NextPowerOfTwo(tileH + th - 1);
    const double half = nx / 2, spanH = double(tileH) + th - 1;
    // Forward rows of the tile, forward and inverse columns, inverse rows of
    // the results: M-point complex transforms of M log2 M units each.
    const double rowUnits = half * std::log2(half);
    const double units = (spanH + tileH) * rowUnits + 2.0 * (half + 1) * ny * std::log2(ny);
    return kFftNanosecondsPerUnit * units / (double(tileW) * double(tileH));
}

double CFftCorrelator::EstimatedDirectNanoseconds(int tw, int th) {
    const int path = std::clamp(static_cast<int>(velto::kernels::Kernels().path), 0, 2);
    const DirectCost& cost = kDirectCosts[path];
    return cost.perPlacement + cost.perProduct * double(tw) * double(th);
}

bool CFftCorrelator::SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints,
                                 int& tileW, int& tileH) {
    return SuggestTile(tw, th, maxValue, surfaceW, surfaceH, maxPoints, 1, tileW, tileH);
}

bool CFftCorrelator::SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints,
                                 int threads, int& tileW, int& tileH) {
    if (tw < 1 || th < 1 || surfaceW < 1 || surfaceH < 1 || maxPoints < kMinTransform * kMinTransform ||
        threads < 1)
        return false;
    const int limit = std::min(maxPoints, kMaxTransformPoints);
    // Elapsed time with `threads` workers taking whole tiles, then total work.
    double bestElapsed = std::numeric_limits<double>::infinity(), bestTotal = bestElapsed;
    bool found = false;
    for (int nx = kMinTransform; nx <= limit / kMinTransform; nx *= 2) {
        if (nx < tw) continue;
        for (int ny = kMinTransform; std::int64_t(nx) * ny <= limit; ny *= 2) {
            if (ny < th || !(ErrorBoundFor(tw, th, maxValue, nx, ny) <= kMaxErrorBound)) continue;
            const int w = std::min(nx - tw + 1, surfaceW), h = std::min(ny - th + 1, surfaceH);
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

bool FftPreferred(int tw, int th, int tileW, int tileH) {
    return CFftCorrelator::EstimatedFftNanoseconds(tw, th, tileW, tileH) <
           CFftCorrelator::EstimatedDirectNanoseconds(tw, th);
}
