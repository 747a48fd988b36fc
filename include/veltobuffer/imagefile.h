// Image files: the 8-bit BMP header record, the loading buffer and file-backed region buffers.
#ifndef VELTOBUFFER_IMAGEFILE_H
#define VELTOBUFFER_IMAGEFILE_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_IMAGEFILE_H
