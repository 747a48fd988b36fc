// The equal-slope V fit: where a sampled extremum lies between samples. The
// extremum searches of CVeltoMath and the sub-pixel refinement of both match
// searches use it. Private to the library.
#ifndef VELTOBUFFER_VFIT_H
#define VELTOBUFFER_VFIT_H

namespace velto {
namespace detail {

// The vertex of the V through (k - 1, before), (k, extreme), (k + 1, after)
// whose two arms have equal and opposite slopes: one arm runs through the
// extreme and the closer neighbour, the other, mirrored, through the farther
// one; the vertex lies within half a sample of k. toBefore and toAfter are
// the distances of the neighbours' values from the extreme (|before -
// extreme|, |after - extreme|), the divisor of the formula taken must be
// non-zero. afterCloser picks the formula: set when the after neighbour is the
// closer one; where both are as close either formula gives k, and the caller's
// choice is kept so that its results stay bit for bit.
inline double VVertex(int k, double toBefore, double toAfter, bool afterCloser) {
    if (afterCloser) return (k + 0.5) - (0.5 * toAfter) / toBefore;
    return (k - 0.5) + (0.5 / toAfter) * toBefore;
}

// The fit at the maximum best of a score axis, at index peak with both
// neighbours inside the axis: a neighbour equal to the peak puts it half a
// sample towards that neighbour (after first); otherwise the V vertex. The
// differences are taken in single precision, as the scores are held, the
// rest in double.
inline double RefineScorePeak(int peak, float best, float before, float after) {
    if (best == after) return peak + 0.5;
    if (best == before) return peak - 0.5;
    return VVertex(peak, static_cast<double>(best - before), static_cast<double>(best - after), after > before);
}

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_VFIT_H
