// Frame savers: numbered BMP files in a folder and one growing BMP file.
#ifndef VELTOBUFFER_FRAMESAVE_H
#define VELTOBUFFER_FRAMESAVE_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_FRAMESAVE_H
