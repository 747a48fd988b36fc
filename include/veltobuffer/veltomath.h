// Image arithmetic: pixel sums, absolute differences, correlation kernels and extremum search.
#ifndef VELTOBUFFER_VELTOMATH_H
#define VELTOBUFFER_VELTOMATH_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_VELTOMATH_H
