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

    // The template's constants, splat once per row.
    struct Constants {
        V kT, invN, templateSum, epsilon;
        explicit Constants(const ScoreConstants& k)
            : kT(Ops::Splat(k.kT)), invN(Ops::Splat(k.invN)), templateSum(Ops::Splat(k.templateSum)),
              epsilon(Ops::Splat(k.epsilon)) {}
    };

    // The scores of kLanes placements from their dot products d, window sums
    // s (read only when zncc) and window sums of squares q.
    static inline V Lanes(bool zncc, V d, V s, V q, const Constants& c) {
        V numerator, v;
        if (zncc) {
            const V mean = c.invN * s;
            numerator = d - mean * c.templateSum;
            v = Ops::Abs(q - mean * s) + c.epsilon;
        } else {
            numerator = d;
            v = Ops::Abs(q) + c.epsilon;
        }
        return (numerator * c.kT) * InvSqrt(v);
    }

    // Lanes for N vectors at once, each step taken for all of them before
    // the next, so that their dependency chains overlap: the same operations
    // on every lane as Lanes.
    template <int N>
    static inline void LanesN(bool zncc, const V* d, const V* s, const V* q, const Constants& c, V* out) {
        V p[N], v[N];
        Terms<N>(zncc, d, s, q, c, p, v);
        FromTerms<N>(p, v, out);
    }

    // The two parts of LanesN, also taken apart by bodies that look at the
    // terms before they take the square root: Terms gives p = numerator * kT
    // and the variance term v of every vector, FromTerms the scores
    // p * InvSqrt(v) from them. Together the same operations on every lane
    // as Lanes.
    template <int N>
    static inline void Terms(bool zncc, const V* d, const V* s, const V* q, const Constants& c, V* p, V* v) {
        for (int i = 0; i < N; ++i) {
            if (zncc) {
                const V mean = c.invN * s[i];
                p[i] = (d[i] - mean * c.templateSum) * c.kT;
                v[i] = Ops::Abs(q[i] - mean * s[i]) + c.epsilon;
            } else {
                p[i] = d[i] * c.kT;
                v[i] = Ops::Abs(q[i]) + c.epsilon;
            }
        }
    }
    template <int N>
    static inline void FromTerms(const V* p, const V* v, V* out) {
        V y[N], h[N];
        const V half = Ops::Splat(0.5), threeHalves = Ops::Splat(1.5);
        for (int i = 0; i < N; ++i) {
            y[i] = Ops::Guess(v[i]);
            h[i] = half * v[i];
        }
        for (int step = 0; step < 4; ++step)
            for (int i = 0; i < N; ++i) y[i] = y[i] * (threeHalves - h[i] * y[i] * y[i]);
        for (int i = 0; i < N; ++i) out[i] = p[i] * y[i];
    }

    // kLanes placements per step; a body with more than one lane leaves the
    // last n mod kLanes to the plain body.
    static void Row(bool zncc, const double* dot, const double* sum, const double* squares, int n,
                    const ScoreConstants& k, float* out) {
        const Constants c(k);
        int i = 0;
        for (; i + kLanes <= n; i += kLanes) {
            const V s = zncc ? Ops::Load(sum + i) : Ops::Splat(0.0);
            Ops::StoreFloats(out + i, Lanes(zncc, Ops::Load(dot + i), s, Ops::Load(squares + i), c));
        }
        if constexpr (kLanes > 1) scalar::ScoreRow(zncc, dot + i, sum + i, squares + i, n - i, k, out + i);
    }
};

}  // namespace scorebody
}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_SCORE_BODY_H
