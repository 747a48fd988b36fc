// Noise analysis: the difference-magnitude table, threshold recommendation, marking, drawing and focus value.
#ifndef VELTOBUFFER_NOISELEVEL_H
#define VELTOBUFFER_NOISELEVEL_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_NOISELEVEL_H
