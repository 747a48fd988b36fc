// Image arithmetic: pixel sums, absolute differences, correlation kernels and extremum search.
#ifndef VELTOBUFFER_VELTOMATH_H
#define VELTOBUFFER_VELTOMATH_H

#include <veltobuffer/inspectionbuffer.h>

// Stateless static arithmetic over pixel runs, image views and profiles.
//
// Runs are a pointer to the first sample and a count n of samples (not bytes).
// No run needs any particular alignment: every operation reads 16-byte blocks
// with unaligned loads and finishes the last n mod 16 bytes (n mod 8 16-bit
// samples) with scalar code, so the same data give the same result at any
// address. A count of zero or less, or a null run pointer, gives 0. Nothing is
// allocated, nothing is written, nothing is kept between calls: every
// operation is reentrant and may run on any number of threads at once.
//
// Results are exact signed 64-bit values except where a comment names a lane
// limit. Some kernels keep their block sums in four 32-bit lanes (lane k holds
// the products of samples 2k, 2k+1, 8+2k and 9+2k of every 16-byte block of
// 8-bit data, of samples 2k and 2k+1 of every block of eight 16-bit samples);
// each lane wraps modulo 2^32 and is read as an unsigned 32-bit value at the
// end. Within the stated limits that is exact; beyond them the result is the
// one built from the wrapped lanes, the same on every call and every machine.
//
// Views are taken by value: an operation works on copies of the view objects,
// which share the caller's pixels. The region forms neither clip nor check
// their rectangles: both must lie inside their views.
class VELTO_API CVeltoMath {
public:
    CVeltoMath() = default;
    CVeltoMath(const CVeltoMath&) = default;
    CVeltoMath(CVeltoMath&&) = default;
    // Nothing to copy or move: both assignments change nothing and return *this.
    CVeltoMath& operator=(const CVeltoMath&) = default;
    CVeltoMath& operator=(CVeltoMath&&) = default;

    // ---- Sums, averages and absolute differences

    // Sum of a[0 .. n-1]. Four 32-bit lanes, each read as a signed value at the
    // end: exact for n <= 33686031 whatever the data.
    static __int64 SumPixels_8u(const unsigned char* a, int n);
    // Sum of a[0 .. n-1] for samples of at most 32767 (the block step reads
    // samples as signed 16-bit values). Four 32-bit lanes read as unsigned:
    // exact while (n / 8) * 2 * V <= 4294967295 for samples of at most V, i.e.
    // n <= 524311 for V = 32767 and n <= 67372039 for V = 255.
    static __int64 SumPixels_16u(const unsigned short* a, int n);
    // Sum of the width x height pixels of the view (row padding excluded).
    // Exact; 0 for a view without memory or without pixels.
    static __int64 GetSum(CVeltoBuffer buf);
    // GetSum / (width x height) as a double; a view without pixels (width or
    // height 0) gives a quiet NaN.
    static double GetAverage(CVeltoBuffer buf);
    // Sum of |a[i] - b[i]|, i = 0 .. n-1. Exact.
    static __int64 GetAbsDiff(unsigned char* a, unsigned char* b, int n);
    // Sum of |bufA(x1+c, y1+r) - bufB(x2+c, y2+r)| over rows r = 0 .. h-1 and
    // the first 16 * floor(w / 16) columns c of each row: the last w mod 16
    // columns are not compared, so a rectangle narrower than 16 gives 0.
    // Exact. Views without memory give 0.
    static __int64 GetAbsDiff(CVeltoBuffer bufA, int x1, int y1, int w, int h, CVeltoBuffer bufB, int x2, int y2);
    // The region form above for x1 = rect.left, y1 = rect.top,
    // w = rect.right - rect.left, h = rect.bottom - rect.top.
    static __int64 GetAbsDiff(CVeltoBuffer bufA, CRect rect, CVeltoBuffer bufB, int x2, int y2);

    // ---- Correlation kernels
    // The suffix names the alignment the caller usually supplies (_A: both runs
    // on a 16-byte boundary, _AUA: the first one, _UA: neither), but every
    // kernel accepts any address and gives the same result at any address.
    // One run operand: sum of squares. Two run operands: sum of products.

    // Sum of a[i]^2, 8-bit samples. Exact for every n.
    static __int64 Get_CCU8_A(const unsigned char* a, int n);
    static __int64 Get_CCU8_UA(const unsigned char* a, int n);
    // Sum of a[i] * b[i], 8-bit samples, summed four products at a time in
    // scalar code. Exact for every n.
    static __int64 Get_CCU8_A(const unsigned char* a, const unsigned char* b, int n);
    // Sum of a[i] * b[i], 8-bit samples. Exact for every n.
    static __int64 Get_CCU8_AUA(const unsigned char* a, const unsigned char* b, int n);
    // Sum of a[i] * b[i], 8-bit samples, blocks in four 32-bit lanes: exact for
    // n <= 264207 whatever the data; beyond it the lanes wrap (all samples 255:
    // 17180060175 at n = 264207, 256016 at n = 264208).
    static __int64 Get_CCU8_UA(const unsigned char* a, const unsigned char* b, int n);

    // 16-bit kernels: samples of at most 32767 (the block step multiplies them
    // as signed 16-bit values), blocks in four 32-bit lanes. For samples of at
    // most V the result is exact while (n / 8) * 2 * V^2 <= 4294967295 and
    // 7 * V^2 <= 2147483647 (V <= 17515); for V = 255, n <= 264207.
    // Sum of a[i]^2.
    static __int64 Get_CCU16_A(const unsigned short* a, int n);
    static __int64 Get_CCU16_UA(const unsigned short* a, int n);
    // Sum of a[i] * b[i].
    static __int64 Get_CCU16_A(const unsigned short* a, const unsigned short* b, int n);
    static __int64 Get_CCU16_AUA(const unsigned short* a, const unsigned short* b, int n);
    static __int64 Get_CCU16_UA(const unsigned short* a, const unsigned short* b, int n);

    // Parallel forms: the 16-byte blocks are shared out over an OpenMP team of
    // at most four threads (static schedule); the last n mod 16 samples are
    // summed on the calling thread, and so is a whole call that reads less
    // than 512 KiB (both operands counted), where a team would save less than
    // one late member costs: never slower than the one-thread kernel, whose
    // body every member uses. The result is exactly that of Get_CCU8_A
    // (one operand) or Get_CCU8_AUA (two operands) whatever number of threads
    // the runtime grants, including one inside an enclosing parallel region.
    // A team's threads spin for a while after the call (the OpenMP runtime's
    // wait policy); work the library shares out on the same thread within a
    // quarter of a second (a search's passes) first releases them
    // (omp_pause_resource_all), so that they take no cores from it. The
    // thread's next OpenMP region, the library's or the program's, then starts
    // its threads again.
    static __int64 OMP_CCU8_A(const unsigned char* a, int n);
    static __int64 OMP_CCU8_UA(const unsigned char* a, int n);
    static __int64 OMP_CCU8_AUA(const unsigned char* a, const unsigned char* b, int n);

    // Sum of bufA(x1+c, y1+r) * bufB(x2+c, y2+r) over rows r = 0 .. h-1 and the
    // first 16 * floor(w / 16) columns of each row (narrower than 16: 0). The
    // blocks of all rows go into one set of four 32-bit lanes: exact while the
    // rectangle holds at most 16512 full blocks in all, wrapping beyond.
    // Views without memory give 0.
    static __int64 Get_CCU8(CVeltoBuffer bufA, int x1, int y1, int w, int h, CVeltoBuffer bufB, int x2, int y2);

    // ---- Extremum search
    // Position, in samples from values[0], of the smallest (largest) value of
    // the profile, refined below one sample by the vertex of a symmetric V
    // through the extremum and its two neighbours. Of equal extrema the first
    // wins. For the extremum at index k the result lies in (k - 0.5, k + 0.5],
    // on the side of the neighbour nearer in value (k + 0.5 exactly when the
    // right neighbour equals the extremum); every such result exceeds 0.5.
    // Returns -1.0 when values is null, n < 2, or the extremum lies at either
    // end of the profile. The values are only read.
    static double SearchMinimum(__int64* values, int n);
    static double SearchMaximum(__int64* values, int n);
};

#endif  // VELTOBUFFER_VELTOMATH_H
