// A drawing surface that records lines and text and writes them as an SVG file.
#ifndef VELTOBUFFER_SVGDC_H
#define VELTOBUFFER_SVGDC_H

#include <veltobuffer/inspectionbuffer.h>

#endif  // VELTOBUFFER_SVGDC_H
