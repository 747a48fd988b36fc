// The single-precision shortcut of the screened window scores
// (WindowScoresScreened, kernels/correlate.h): from a placement's dot, window
// sum and window sum of squares it decides in float arithmetic that the
// double-precision screen would call the placement certainly below the
// floor, so that a block all of whose placements it decides needs none of
// the double work. It only ever answers "certainly below" or "cannot tell";
// a block it cannot tell goes the exact way, so what the screened bodies
// write is not changed by one bit. `Ops` gives the vector type V of kLanes
// floats (plain float for the plain body) with Splat and the lane mask of
// Decide; the arithmetic is written with +, - and * on V, lane by lane, so
// every body decides every lane alike. Included by base.cpp and
// avx512_correlate.cpp.
//
// Why a lane it decides is below. u = 2^-24 is the float rounding unit and
// m = 2^-17 = 128 u the margin; every float operation rounds once to
// nearest, fl(x) = x (1 + e) with |e| <= u, for results in the normal range
// (sums and differences also below it; a product below it is off by at most
// 2^-149, far inside every margin here: the ranges MakeConstants accepts
// keep every other product normal). With B = bias + invN T >= 0 and
// beta = bias - invN T, the double screen forms, from the exact dot, s >= 0
// and q,
//   num = dot + bias s - fl(invN s) T,  p = fl(num kT),
//   c = q - fl(invN s) s (zncc; otherwise num = dot + bias s, c = q),
//   v = fl(|c| + eps) >= c,
// num within 2^-50 (|dot| + s B) of N = dot + s beta and c within
// 2^-50 Mv of q - invN s s (Mv = q + invN s s), and calls a placement below
// when p <= 0 or fl(p p) < fl(bar v). The float lanes (dot narrowed
// exactly: the caller checks that it fits in 32 bits; dot', s', q' within u
// of the integers) form
//   numU = dot' + s' betaU,   betaU = beta + m B,
//   pU = numU kTU,   kTU = kT (1 + 2^-20),
//   room = q' b3 - (s' b4) s',   b3 = bar (1 - m), b4 = bar invN (1 + m)
// (NCC: room = q' b3), the constants rounded to float once, and decide
// "below" when numU <= 0 or fl(pU pU) < room.
// 1. s' betaU >= s beta + (m - 3.2 u) s B and |dot| <= |N| + s B, so
//    numU >= N - 2.1 u |N| + 122 u s B. If the double num is positive, so
//    is numU: for N > 0 plainly; for N <= 0, |N| < 2^-48 s B, so s B > 0
//    (s B = 0 leaves num = dot and numU = fl(dot'), of one sign) and
//    numU > 0. Hence numU <= 0 gives num <= 0 and p <= 0 (kT > 0): below.
//    A positive num is at most numU / (1 - 2.2 u), so
//    p <= num kT (1 + 2^-53) < pU / (1 + 2^-20 - 5 u) < pU.
// 2. room <= bar c (1 - 2^-19). q' b3 <= bar q (1 - m + 3.1 u) and
//    (s' b4) s' >= bar invN s s (1 + m - 4.1 u); the difference loses at
//    most 1.1 u bar Mv: room <= bar (q - invN s s) - 122 u bar Mv, while
//    bar c (1 - 2^-19) >= bar (q - invN s s) - 33 u bar Mv.
// 3. fl(pU pU) < room: pU^2 < room / (1 - u) < bar c (1 - 2^-20), so the
//    double fl(p p) <= p^2 (1 + 2^-53) < bar c (1 - 2^-21) <= bar v
//    (1 - 2^-21) < fl(bar v): below. (Where pU or pU^2 fall below the
//    normal range the double p p < 2^-125 < bar eps <= bar v anyway.)
#ifndef VELTOBUFFER_KERNELS_PRESCREEN_BODY_H
#define VELTOBUFFER_KERNELS_PRESCREEN_BODY_H

#include "kernels/correlate.h"

namespace velto {
namespace kernels {
namespace prescreen {

// The float constants of one screened call, and whether the shortcut may be
// taken at all: only for a floor the double screen screens at, kT > 0 and
// constants in the ranges the bound above is drawn for.
struct Constants {
    float beta, kT, b3, b4;
    bool usable;
};

inline Constants MakeConstants(bool zncc, int bias, const ScoreConstants& k, double floor) {
    constexpr double m = 0x1p-17;
    // Every test taken without an early exit: the calls are many and short.
    const bool screened = (floor >= kScreenMin) & (floor <= kScreenMax) & (bias >= 0) & (bias <= 255);
    const bool constants = (k.kT > 0.0) & (k.kT <= 0x1p40) & (k.epsilon >= 0x1p-40) & (k.epsilon <= 0x1p40);
    const bool moments =
        (!zncc) | ((k.invN >= 0x1p-40) & (k.invN <= 1.0) &
                   ((k.templateSum == 0.0) | ((k.templateSum >= 0x1p-40) & (k.templateSum <= 0x1p40))));
    Constants c{0.0f, 0.0f, 0.0f, 0.0f, false};
    if (!(screened & constants & moments)) return c;
    // In these ranges every constant is well inside the float range.
    const double bar = ScreenBar(floor), mean = zncc ? k.invN * k.templateSum : 0.0;
    c.beta = static_cast<float>(bias - mean + m * (bias + mean));
    c.kT = static_cast<float>(k.kT * (1.0 + 0x1p-20));
    c.b3 = static_cast<float>(bar * (1.0 - m));
    c.b4 = static_cast<float>(bar * (zncc ? k.invN : 0.0) * (1.0 + m));
    c.usable = true;
    return c;
}

template <class Ops>
struct Lanes {
    typedef typename Ops::V V;
    typedef typename Ops::Mask Mask;

    // The lanes (of dot, window sum s and window sum of squares q, each
    // converted to float from 32-bit integers; s read only when kZncc or
    // kBiased) that are certainly below the floor. `c` must be usable.
    template <bool kZncc, bool kBiased>
    static inline Mask Below(V dot, V s, V q, const Constants& c) {
        V numU = dot;
        if constexpr (kZncc || kBiased) numU = numU + s * Ops::Splat(c.beta);
        const V pU = numU * Ops::Splat(c.kT);
        V room = q * Ops::Splat(c.b3);
        if constexpr (kZncc) room = room - (s * Ops::Splat(c.b4)) * s;
        return Ops::Decide(numU, pU * pU, room);
    }
};

// The plain body's lanes: one float; Decide gives whether the lane is below.
struct ScalarOps {
    typedef float V;
    typedef bool Mask;
    static float Splat(float v) { return v; }
    static bool Decide(float numU, float pU2, float room) { return numU <= 0.0f || pU2 < room; }
};

}  // namespace prescreen
}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_PRESCREEN_BODY_H
