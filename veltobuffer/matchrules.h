// The rules the single search and the search for every match share: which
// pass a method selects, when a search runs at full resolution only, and the
// floor the engine hands its passes. Private to the library.
#ifndef VELTOBUFFER_MATCHRULES_H
#define VELTOBUFFER_MATCHRULES_H

#include <veltobuffer/veltomatch.h>

#include <cmath>

namespace velto {
namespace detail {

// Whether nMethod selects the zero-mean score (the correlation coefficient).
// Only methodNcc selects the plain cross-correlation: every other value,
// also one that is neither name, is the coefficient.
inline bool IsZncc(int method) { return method != methodNcc; }

// A template nearly as wide as the search rectangle leaves too few coarse
// placements to be worth a coarse pass: such a search runs at level 0.
// (In 64 bits: a template rectangle can be nearly as wide as an int.)
inline bool FullResolutionOnly(int templateWidth, int searchWidth) {
    return static_cast<long long>(templateWidth) + 10 >= searchWidth;
}

// The engine asks its passes for the peak whatever its value, so that a pass
// returning 0 means it did not run; the engine compares scores itself.
constexpr double kAnyScore = -HUGE_VAL;

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_MATCHRULES_H
