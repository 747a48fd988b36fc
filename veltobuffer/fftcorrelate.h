// Exact template correlation through a double-precision 2-D FFT, one output
// tile at a time (overlap-save): the template's spectrum is computed once and
// every tile of the score surface costs one forward and one inverse complex
// transform, whatever the template's size. The tile's upper and lower halves
// ride in one transform as its real and imaginary parts (the template is
// real, so the two correlations do not mix). Private to the library; the
// score passes use it where their cost model (passcost.h) expects it to
// finish sooner than the direct kernels, and fall back to those when Prepare
// refuses or a tile cannot be scored.
//
// Every result is the exact integer sum: Prepare accepts only transform sizes
// and element ranges for which a proven bound keeps the rounding error of
// every placement below 0.25 (the proof is in fftcorrelate.cpp), so rounding
// the double result to the nearest integer gives the sum the direct kernels
// give, bit for bit.
#ifndef VELTOBUFFER_FFTCORRELATE_H
#define VELTOBUFFER_FFTCORRELATE_H

#include <veltobuffer/platform.h>

#include <memory>
#include <vector>

class CFftCorrelator {
public:
    // Per-thread work space, sized on first use and kept for later tiles
    // (about 16 bytes per transform point). One per concurrent caller; any
    // correlator may use it.
    class Scratch {
    public:
        Scratch();
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;

        // The largest distance of a double result from its integer in the
        // last tile computed with this scratch: the rounding error actually
        // met, for tests and benchmarks to hold against ErrorBound().
        double LargestRounding() const { return m_LargestRounding; }

    private:
        friend class CFftCorrelator;
        std::vector<double> m_Planes;      // the tile's transform: real, then imaginary plane
        std::vector<double> m_Batch;       // a batch of rows across (kernels/fftbatch.h)
        std::vector<__int64> m_ColumnSum;  // window column sums of both halves of the tile
        double m_LargestRounding = 0.0;
    };

    CFftCorrelator();
    ~CFftCorrelator();
    CFftCorrelator(const CFftCorrelator&) = delete;
    CFftCorrelator& operator=(const CFftCorrelator&) = delete;
    // Exchanges everything prepared with `other`; allocates nothing.
    void Swap(CFftCorrelator& other) noexcept;

    // Caches the template's spectrum for output tiles of up to tileW x tileH
    // placements. The template is tw x th elements with row stride `stride`
    // (elements), values 0 ... 255 (8-bit) or 0 ... maxValue (16-bit; every
    // element must respect it, 1 <= maxValue <= 65535). The transform is
    // Nx x Ny with Nx, Ny the powers of two (at least 8) that hold
    // tileW + tw - 1 and tileH + th - 1; SuggestTile names tiles that fill
    // them exactly.
    // Returns false, and holds nothing, when an argument is out of range, the
    // transform would exceed 2^20 points, the exactness bound does not hold
    // for these sizes and element range (whatever the data), or memory cannot
    // be had. A second Prepare replaces the first.
    bool Prepare(const unsigned char* templ, int tw, int th, int stride, int tileW, int tileH);
    bool Prepare(const unsigned short* templ, int tw, int th, int stride, int maxValue, int tileW, int tileH);

    // out[y * outStride + x] = sum over j < th, i < tw of T(i, j) * I(x + i, y + j),
    // exact, for 0 <= x < outW <= tileW and 0 <= y < outH <= tileH. `image`
    // points at the tile's first placement; the call reads
    // (outW + tw - 1) x (outH + th - 1) elements with row stride imageStride
    // (elements, at least outW + tw - 1) and writes outW x outH results with
    // row stride outStride (at least outW). 16-bit image elements must not
    // exceed the maxValue given to Prepare.
    // Returns false, writing nothing, when nothing is prepared, a size or
    // stride is out of range, a pointer is null, or the scratch cannot grow.
    // const and thread-safe: concurrent calls need distinct Scratch objects.
    bool CorrelateTile(const unsigned char* image, int imageStride, int outW, int outH, __int64* out, int outStride,
                       Scratch& scratch) const;
    bool CorrelateTile(const unsigned short* image, int imageStride, int outW, int outH, __int64* out, int outStride,
                       Scratch& scratch) const;

    // The same less TemplateOffset() times each placement's window sum (the
    // sum of its tw x th image elements): the dot products of the centred
    // template, for a caller that has the window sums anyway and adds the
    // term back itself. Equal to CorrelateTile's where the template is not
    // centred.
    bool CorrelateTileCentred(const unsigned char* image, int imageStride, int outW, int outH, __int64* out,
                              int outStride, Scratch& scratch) const;
    bool CorrelateTileCentred(const unsigned short* image, int imageStride, int outW, int outH, __int64* out,
                              int outStride, Scratch& scratch) const;
    // What the centred dot products leave out per unit of window sum: the
    // template's rounded mean when it was centred, else 0.
    __int64 TemplateOffset() const { return m_TemplateOffset; }

    bool IsPrepared() const { return m_Nx != 0; }
    int TransformWidth() const { return m_Nx; }
    int TransformHeight() const { return m_Ny; }
    // The bound on any placement's rounding error proven for the prepared
    // sizes and element range (below 0.25 whenever Prepare succeeded). It
    // is ErrorBoundFor's where the template had to be centred on its mean
    // (the largest sizes), and the larger one of the template as it stands,
    // which saves a window sum per placement, wherever that one holds too.
    double ErrorBound() const { return m_ErrorBound; }
    // True when the template was centred on its mean (see ErrorBound).
    bool TemplateCentred() const { return m_Centred; }

    // The proven bound on the rounding error of one placement for a tw x th
    // template with elements 0 ... maxValue and an Nx x Ny transform (powers
    // of two), whatever the data. Prepare accepts exactly when it is at most
    // kMaxErrorBound.
    static double ErrorBoundFor(int tw, int th, int maxValue, int nx, int ny);
    static constexpr double kMaxErrorBound = 0.25;

    // The tile (placements per tile in each direction) that covers a
    // surfaceW x surfaceH surface of placements at the least estimated cost
    // with transforms Prepare accepts for a tw x th template with elements
    // 0 ... maxValue, and whose transform holds at most maxPoints points
    // (memory: about 16 bytes per point for each Scratch and 16 for the
    // cached spectrum, 4.2 MB each for 2^18 points; Prepare needs 16 more per
    // point while it runs). The tile fills its transform exactly
    // (tileW = Nx - tw + 1, tileH = 2 (Ny - th + 1)) unless the surface is
    // smaller. false when no accepted transform fits.
    static bool SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints, int& tileW,
                            int& tileH);
    // The same for `threads` workers that take whole tiles each: the least
    // estimated elapsed time, then the least work (threads = 1 is the above).
    static bool SuggestTile(int tw, int th, int maxValue, int surfaceW, int surfaceH, int maxPoints, int threads,
                            int& tileW, int& tileH);

    // Estimated single-core time per placement (nanoseconds) of CorrelateTile
    // with tiles of tileW x tileH placements for a tw x th template, from
    // costs measured with bench/fft_bench; infinity for a size below 1.
    // SuggestTile and the score passes' cost model (passcost.h) weigh tiles
    // by it.
    static double EstimatedFftNanoseconds(int tw, int th, int tileW, int tileH);

    class Impl;

private:
    template <typename Element>
    bool PrepareElements(const Element* templ, int tw, int th, int stride, int maxValue, int tileW, int tileH);
    template <typename Element>
    bool CorrelateElements(bool withBoxes, const Element* image, int imageStride, int outW, int outH, __int64* out,
                           int outStride, Scratch& scratch) const;
    void Clear();

    int m_Tw, m_Th, m_TileW, m_TileH;
    int m_HalfH;     // rows of placements in the upper half of a full tile
    int m_Nx, m_Ny;  // transform size, 0 when nothing is prepared
    int m_MaxValue;
    int m_ImageOffset;         // subtracted from every image element before the transform
    __int64 m_TemplateOffset;  // the template's rounded mean, subtracted likewise (0 unless centred)
    bool m_Centred;
    __int64 m_Constant;  // m_ImageOffset * sum of the centred template
    double m_ErrorBound;
    std::unique_ptr<Impl> m_Impl;  // the transforms and the cached spectrum
};

#endif  // VELTOBUFFER_FFTCORRELATE_H
