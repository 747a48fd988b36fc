// VeltoBuffer: image buffers, BMP files, image arithmetic, template matching,
// pitch inspection and noise analysis for 8-bit grayscale inspection images.
// Include this header for the whole library.
#ifndef VELTOBUFFER_VELTOBUFFER_H
#define VELTOBUFFER_VELTOBUFFER_H

#include <veltobuffer/framesave.h>
#include <veltobuffer/imagefile.h>
#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/noiselevel.h>
#include <veltobuffer/platform.h>
#include <veltobuffer/svgdc.h>
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomath.h>
#include <veltobuffer/veltomodel.h>
#include <veltobuffer/veltopitch.h>
#include <veltobuffer/version.h>

#endif  // VELTOBUFFER_VELTOBUFFER_H
