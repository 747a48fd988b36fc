// The one source of the batched FFT bodies (kernels/fftbatch.h), compiled
// once per instruction set. `Ops` gives the vector type V of kLanes doubles
// (plain double for the scalar body) with Load, Store and Splat; the
// arithmetic is written with +, - and * on V, which g++ and clang apply lane
// by lane, so every body performs the same operations in the same order.
// Included only by fftbase.cpp, fftsse2.cpp and fftavx2.cpp.
#ifndef VELTOBUFFER_KERNELS_FFTBATCH_BODY_H
#define VELTOBUFFER_KERNELS_FFTBATCH_BODY_H

#include "kernels/fftbatch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velto {
namespace kernels {
namespace fftbody {

// Every Ops, and so every instantiation of Batch, lives in an unnamed
// namespace: each file built for its own instruction set keeps its own code,
// and the linker never merges one file's copy into another's.
namespace {
// The plain body's lanes: one double.
struct ScalarOps {
    typedef double V;
    static constexpr int kLanes = 1;
    static double Load(const double* p) { return *p; }
    static void Store(double* p, double v) { *p = v; }
    static double Splat(double v) { return v; }
};
}  // namespace

template <class Ops>
struct Batch {
    typedef typename Ops::V V;
    static constexpr int kLanes = Ops::kLanes;
    static_assert(kFftBatch % kLanes == 0, "a batch is whole vectors");

    // One radix-4 decimation-in-frequency butterfly on elements r, r + qs,
    // r + 2 qs, r + 3 qs (each kFftBatch wide): with s0 = a0 + a2,
    // d0 = a0 - a2, s1 = a1 + a3, d1 = a1 - a3,
    //   X0 = s0 + s1, X1 = (s0 - s1) W^2j, X2 = (d0 - i d1) W^j, X3 = (d0 + i d1) W^3j.
    // kUnit: the weights of j = 0 (all 1), whose products are exact and are
    // left out.
    template <bool kUnit>
    static inline void Forward4(double* re, double* im, std::ptrdiff_t qs, const V (&w)[6]) {
        for (int v = 0; v < kFftBatch; v += kLanes) {
            double* r = re + v;
            double* i = im + v;
            const V a0r = Ops::Load(r), a1r = Ops::Load(r + qs), a2r = Ops::Load(r + 2 * qs),
                    a3r = Ops::Load(r + 3 * qs);
            const V a0i = Ops::Load(i), a1i = Ops::Load(i + qs), a2i = Ops::Load(i + 2 * qs),
                    a3i = Ops::Load(i + 3 * qs);
            const V s0r = a0r + a2r, s0i = a0i + a2i, d0r = a0r - a2r, d0i = a0i - a2i;
            const V s1r = a1r + a3r, s1i = a1i + a3i, d1r = a1r - a3r, d1i = a1i - a3i;
            Ops::Store(r, s0r + s1r);
            Ops::Store(i, s0i + s1i);
            const V t1r = s0r - s1r, t1i = s0i - s1i;
            const V t2r = d0r + d1i, t2i = d0i - d1r;
            const V t3r = d0r - d1i, t3i = d0i + d1r;
            if (kUnit) {
                Ops::Store(r + qs, t1r);
                Ops::Store(i + qs, t1i);
                Ops::Store(r + 2 * qs, t2r);
                Ops::Store(i + 2 * qs, t2i);
                Ops::Store(r + 3 * qs, t3r);
                Ops::Store(i + 3 * qs, t3i);
                continue;
            }
            Ops::Store(r + qs, t1r * w[2] - t1i * w[3]);
            Ops::Store(i + qs, t1r * w[3] + t1i * w[2]);
            Ops::Store(r + 2 * qs, t2r * w[0] - t2i * w[1]);
            Ops::Store(i + 2 * qs, t2r * w[1] + t2i * w[0]);
            Ops::Store(r + 3 * qs, t3r * w[4] - t3i * w[5]);
            Ops::Store(i + 3 * qs, t3r * w[5] + t3i * w[4]);
        }
    }

    // The exact inverse of Forward4, times 4: e0 = X0, e1 = X1 conj W^2j,
    // e2 = X2 conj W^j, e3 = X3 conj W^3j; with p = e0 + e1, m = e0 - e1,
    // s = e2 + e3, d = e2 - e3:
    //   a0 = p + s, a1 = m + i d, a2 = p - s, a3 = m - i d.
    // kUnit as for Forward4.
    template <bool kUnit>
    static inline void Inverse4(double* re, double* im, std::ptrdiff_t qs, const V (&w)[6]) {
        for (int v = 0; v < kFftBatch; v += kLanes) {
            double* r = re + v;
            double* i = im + v;
            const V x0r = Ops::Load(r), x1r = Ops::Load(r + qs), x2r = Ops::Load(r + 2 * qs),
                    x3r = Ops::Load(r + 3 * qs);
            const V x0i = Ops::Load(i), x1i = Ops::Load(i + qs), x2i = Ops::Load(i + 2 * qs),
                    x3i = Ops::Load(i + 3 * qs);
            const V e1r = kUnit ? x1r : x1r * w[2] + x1i * w[3], e1i = kUnit ? x1i : x1i * w[2] - x1r * w[3];
            const V e2r = kUnit ? x2r : x2r * w[0] + x2i * w[1], e2i = kUnit ? x2i : x2i * w[0] - x2r * w[1];
            const V e3r = kUnit ? x3r : x3r * w[4] + x3i * w[5], e3i = kUnit ? x3i : x3i * w[4] - x3r * w[5];
            const V pr = x0r + e1r, pi = x0i + e1i, mr = x0r - e1r, mi = x0i - e1i;
            const V sr = e2r + e3r, si = e2i + e3i, dr = e2r - e3r, di = e2i - e3i;
            Ops::Store(r, pr + sr);
            Ops::Store(i, pi + si);
            Ops::Store(r + qs, mr - di);
            Ops::Store(i + qs, mi + dr);
            Ops::Store(r + 2 * qs, pr - sr);
            Ops::Store(i + 2 * qs, pi - si);
            Ops::Store(r + 3 * qs, mr + di);
            Ops::Store(i + 3 * qs, mi - dr);
        }
    }

    // (a, b) -> (a + b, a - b) on elements r and r + stride: the radix-2
    // stage, its own inverse up to a factor 2.
    static inline void Butterfly2(double* re, double* im, std::ptrdiff_t stride) {
        for (int v = 0; v < kFftBatch; v += kLanes) {
            double* r = re + v;
            double* i = im + v;
            const V ar = Ops::Load(r), br = Ops::Load(r + stride), ai = Ops::Load(i), bi = Ops::Load(i + stride);
            Ops::Store(r, ar + br);
            Ops::Store(i, ai + bi);
            Ops::Store(r + stride, ar - br);
            Ops::Store(i + stride, ai - bi);
        }
    }

    static inline void Weights(const FftPlan::Stage& stage, int j, V (&w)[6]) {
        const std::ptrdiff_t q = stage.quarter;
        for (int k = 0; k < 6; ++k) w[k] = Ops::Splat(stage.weights[k * q + j]);
    }

    template <bool kInverse>
    static void Stage4(double* re, double* im, std::ptrdiff_t stride, int n, const FftPlan::Stage& stage) {
        const int q = stage.quarter;
        const std::ptrdiff_t qs = q * stride;
        for (int j = 0; j < q; ++j) {
            V w[6];
            Weights(stage, j, w);
            for (int g = j; g < n; g += 4 * q) {
                const std::ptrdiff_t at = g * stride;
                if (j == 0) {
                    if (kInverse)
                        Inverse4<true>(re + at, im + at, qs, w);
                    else
                        Forward4<true>(re + at, im + at, qs, w);
                } else if (kInverse) {
                    Inverse4<false>(re + at, im + at, qs, w);
                } else {
                    Forward4<false>(re + at, im + at, qs, w);
                }
            }
        }
    }

    static void Stage2(double* re, double* im, std::ptrdiff_t stride, int n) {
        for (int g = 0; g < n; g += 2) Butterfly2(re + g * stride, im + g * stride, stride);
    }

    static void Forward(double* re, double* im, std::ptrdiff_t stride, const FftPlan& plan) {
        const int n = plan.Size();
        for (int s = 0; s < plan.RadixFourStages(); ++s) Stage4<false>(re, im, stride, n, plan.RadixFourStage(s));
        if (plan.RadixTwoLast()) Stage2(re, im, stride, n);
    }

    static void Inverse(double* re, double* im, std::ptrdiff_t stride, const FftPlan& plan) {
        const int n = plan.Size();
        if (plan.RadixTwoLast()) Stage2(re, im, stride, n);
        for (int s = plan.RadixFourStages() - 1; s >= 0; --s) Stage4<true>(re, im, stride, n, plan.RadixFourStage(s));
    }

    static void Multiply(double* re, double* im, std::ptrdiff_t stride, const double* sRe, const double* sIm,
                         std::ptrdiff_t sStride, int n) {
        for (int k = 0; k < n; ++k) {
            double* r = re + k * stride;
            double* i = im + k * stride;
            const double* sr = sRe + k * sStride;
            const double* si = sIm + k * sStride;
            for (int v = 0; v < kFftBatch; v += kLanes) {
                const V xr = Ops::Load(r + v), xi = Ops::Load(i + v);
                const V yr = Ops::Load(sr + v), yi = Ops::Load(si + v);
                Ops::Store(r + v, xr * yr - xi * yi);
                Ops::Store(i + v, xr * yi + xi * yr);
            }
        }
    }

    // x *= y in place, the operations of Multiply.
    static inline void Times(V& xr, V& xi, const V yr, const V yi) {
        const V r = xr * yr - xi * yi, i = xr * yi + xi * yr;
        xr = r;
        xi = i;
    }

    // Forward, Multiply and Inverse in one: the forward transform's last
    // stage, the product and the inverse's first stage are done on each
    // group of elements while it is in registers. The same operations in the
    // same order on every element, so the same bits as the three calls.
    static void Correlate(double* re, double* im, std::ptrdiff_t stride, const FftPlan& plan, const double* sRe,
                          const double* sIm, std::ptrdiff_t sStride) {
        const int n = plan.Size();
        const int stages = plan.RadixFourStages();
        if (plan.RadixTwoLast()) {
            for (int s = 0; s < stages; ++s) Stage4<false>(re, im, stride, n, plan.RadixFourStage(s));
            for (int g = 0; g < n; g += 2)
                for (int v = 0; v < kFftBatch; v += kLanes) {
                    double* r = re + g * stride + v;
                    double* i = im + g * stride + v;
                    const double* sr = sRe + g * sStride + v;
                    const double* si = sIm + g * sStride + v;
                    const V ar = Ops::Load(r), br = Ops::Load(r + stride), ai = Ops::Load(i),
                            bi = Ops::Load(i + stride);
                    V xr = ar + br, xi = ai + bi, yr = ar - br, yi = ai - bi;
                    Times(xr, xi, Ops::Load(sr), Ops::Load(si));
                    Times(yr, yi, Ops::Load(sr + sStride), Ops::Load(si + sStride));
                    Ops::Store(r, xr + yr);
                    Ops::Store(i, xi + yi);
                    Ops::Store(r + stride, xr - yr);
                    Ops::Store(i + stride, xi - yi);
                }
            for (int s = stages - 1; s >= 0; --s) Stage4<true>(re, im, stride, n, plan.RadixFourStage(s));
            return;
        }
        // The last radix-4 stage has q = 1: unit weights only.
        for (int s = 0; s + 1 < stages; ++s) Stage4<false>(re, im, stride, n, plan.RadixFourStage(s));
        for (int g = 0; g < n; g += 4)
            for (int v = 0; v < kFftBatch; v += kLanes) {
                double* r = re + g * stride + v;
                double* i = im + g * stride + v;
                const double* sr = sRe + g * sStride + v;
                const double* si = sIm + g * sStride + v;
                const V a0r = Ops::Load(r), a1r = Ops::Load(r + stride), a2r = Ops::Load(r + 2 * stride),
                        a3r = Ops::Load(r + 3 * stride);
                const V a0i = Ops::Load(i), a1i = Ops::Load(i + stride), a2i = Ops::Load(i + 2 * stride),
                        a3i = Ops::Load(i + 3 * stride);
                const V s0r = a0r + a2r, s0i = a0i + a2i, d0r = a0r - a2r, d0i = a0i - a2i;
                const V s1r = a1r + a3r, s1i = a1i + a3i, d1r = a1r - a3r, d1i = a1i - a3i;
                // Forward4<true>'s outputs X0 ... X3, each times its spectrum element.
                V x0r = s0r + s1r, x0i = s0i + s1i;
                V x1r = s0r - s1r, x1i = s0i - s1i;
                V x2r = d0r + d1i, x2i = d0i - d1r;
                V x3r = d0r - d1i, x3i = d0i + d1r;
                Times(x0r, x0i, Ops::Load(sr), Ops::Load(si));
                Times(x1r, x1i, Ops::Load(sr + sStride), Ops::Load(si + sStride));
                Times(x2r, x2i, Ops::Load(sr + 2 * sStride), Ops::Load(si + 2 * sStride));
                Times(x3r, x3i, Ops::Load(sr + 3 * sStride), Ops::Load(si + 3 * sStride));
                // Inverse4<true>.
                const V pr = x0r + x1r, pi = x0i + x1i, mr = x0r - x1r, mi = x0i - x1i;
                const V qr = x2r + x3r, qi = x2i + x3i, dr = x2r - x3r, di = x2i - x3i;
                Ops::Store(r, pr + qr);
                Ops::Store(i, pi + qi);
                Ops::Store(r + stride, mr - di);
                Ops::Store(i + stride, mi + dr);
                Ops::Store(r + 2 * stride, pr - qr);
                Ops::Store(i + 2 * stride, pi - qi);
                Ops::Store(r + 3 * stride, mr + di);
                Ops::Store(i + 3 * stride, mi - dr);
            }
        for (int s = stages - 2; s >= 0; --s) Stage4<true>(re, im, stride, n, plan.RadixFourStage(s));
    }

    // The plain copies across; a body may pass its own (Table's arguments).
    static void Gather(const double* rows, std::ptrdiff_t stride, int n, double* batch) {
        for (int l = 0; l < kFftBatch; ++l)
            for (int x = 0; x < n; ++x) batch[std::ptrdiff_t(x) * kFftBatch + l] = rows[l * stride + x];
    }
    static void Scatter(const double* batch, int n, double* rows, std::ptrdiff_t stride) {
        for (int l = 0; l < kFftBatch; ++l)
            for (int x = 0; x < n; ++x) rows[l * stride + x] = batch[std::ptrdiff_t(x) * kFftBatch + l];
    }

    // The plain element conversion into a batch and rounding of results;
    // a body may pass its own (Table's arguments).
    template <typename Element>
    static void Widen(const Element* image, std::ptrdiff_t stride, int rows, int width, double offset, int n,
                      double* batch) {
        for (int l = 0; l < kFftBatch; ++l) {
            int x = 0;
            if (l < rows) {
                const Element* source = image + l * stride;
                for (; x < width; ++x) batch[std::ptrdiff_t(x) * kFftBatch + l] = double(source[x]) - offset;
            }
            for (; x < n; ++x) batch[std::ptrdiff_t(x) * kFftBatch + l] = 0.0;
        }
    }

    // Adding 1.5 * 2^52 rounds to nearest in the current mode without a
    // library call and leaves the integer in the low bits. The largest
    // distance is kept in four parts so that the loop is not one chain of
    // maxima; their largest is the same value.
    static double Round(const double* row, int n, __int64 add, const __int64* windows, __int64* out) {
        constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
        constexpr std::int64_t kShiftBits = 0x4338000000000000LL;
        double largest[4] = {0.0, 0.0, 0.0, 0.0};
        for (int x = 0; x < n; ++x) {
            const double shifted = row[x] + kShift;
            std::int64_t bits;
            std::memcpy(&bits, &shifted, sizeof bits);
            double& part = largest[x & 3];
            part = std::max(part, std::fabs(row[x] - (shifted - kShift)));
            out[x] = (bits - kShiftBits) + add + (windows != nullptr ? windows[x] : 0);
        }
        return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    }

    static constexpr FftKernelTable Table(FftGatherFn gather = Gather, FftScatterFn scatter = Scatter,
                                          FftWiden8Fn widen8 = Widen<unsigned char>,
                                          FftWiden16Fn widen16 = Widen<unsigned short>, FftRoundFn round = Round) {
        return FftKernelTable{Forward, Inverse, Multiply, Correlate, gather, scatter, widen8, widen16, round};
    }
};

}  // namespace fftbody
}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_FFTBATCH_BODY_H
