// Template matching: the coarse-to-fine correlation matcher and its records.
#ifndef VELTOBUFFER_VELTOMATCH_H
#define VELTOBUFFER_VELTOMATCH_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_VELTOMATCH_H
