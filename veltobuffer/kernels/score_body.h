// The one source of the score expressions (kernels/correlate.h: ScoreRow and
// the plain InvSqrt), compiled once per instruction set. `Ops` gives the
// vector type V of kLanes doubles (plain double for the plain body) with
// Load, Splat, Abs, Guess (the reciprocal square root's first guess, formed
// in single precision) and StoreFloats (narrowed to float); the arithmetic is
// written with +, - and * on V, which g++ and clang apply lane by lane, so
// every body performs the same IEEE operations in the same order and gives
// the same bits. Included only by base.cpp, sse2.cpp and avx2.cpp.
#ifndef VELTOBUFFER_KERNELS_SCORE_BODY_H
#define VELTOBUFFER_KERNELS_SCORE_BODY_H

#include "kernels/correlate.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velto {
namespace kernels {
namespace scorebody {

// Every Ops, and so every instantiation of Score, lives in an unnamed
// namespace: each file built for its own instruction set keeps its own code.
namespace {
// The plain body's lanes: one double.
struct ScalarOps {
    typedef double V;
    static constexpr int kLanes = 1;
    static double Load(const double* p) { return *p; }
    static double Splat(double v) { return v; }
    static double Abs(double v) { return std::fabs(v); }
    static double Guess(double v) {
        const float f = static_cast<float>(v);
        std::uint32_t i;
        std::memcpy(&i, &f, sizeof i);
        const std::uint32_t guessBits = (0xBE6F0000u - i) >> 1;
        float guess;
        std::memcpy(&guess, &guessBits, sizeof guess);
        return guess;
    }
    static void StoreFloats(float* out, double v) { *out = static_cast<float>(v); }
};
}  // namespace

template <class Ops>
struct Score {
    typedef typename Ops::V V;
    static constexpr int kLanes = Ops::kLanes;

    // The guess refined by four Newton steps y = y * (1.5 - (0.5 v * y) * y).
    static inline V InvSqrt(V v) {
        V y = Ops::Guess(v);
        const V h = Ops::Splat(0.5) * v;
        const V threeHalves = Ops::Splat(1.5);
        for (int step = 0; step < 4; ++step) y = y * (threeHalves - h * y * y);
        return y;
    }

    // kLanes placements per step; a body with more than one lane leaves the
    // last n mod kLanes to the plain body.
    static void Row(bool zncc, const double* dot, const double* sum, const double* squares, int n,
                    const ScoreConstants& k, float* out) {
        const V kT = Ops::Splat(k.kT), invN = Ops::Splat(k.invN), templateSum = Ops::Splat(k.templateSum);
        const V epsilon = Ops::Splat(k.epsilon);
        int i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            const V d = Ops::Load(dot + i), q = Ops::Load(squares + i);
            V numerator, v;
            if (zncc) {
                const V s = Ops::Load(sum + i);
                const V mean = invN * s;
                numerator = d - mean * templateSum;
                v = Ops::Abs(q - mean * s) + epsilon;
            } else {
                numerator = d;
                v = Ops::Abs(q) + epsilon;
            }
            Ops::StoreFloats(out + i, (numerator * kT) * InvSqrt(v));
        }
        if constexpr (kLanes > 1) scalar::ScoreRow(zncc, dot + i, sum + i, squares + i, n - i, k, out + i);
    }
};

}  // namespace scorebody
}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_SCORE_BODY_H
