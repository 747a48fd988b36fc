// Pitch inspection: the difference line and the pitch check.
#ifndef VELTOBUFFER_VELTOPITCH_H
#define VELTOBUFFER_VELTOPITCH_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_VELTOPITCH_H
