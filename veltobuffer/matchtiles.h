// Work space of the score passes' tile engine: the template widened to 16-bit
// rows padded for the blocked kernels, and one scratch area per thread of a
// pass. Owned by the engine and kept between passes, so repeated searches of
// the same sizes allocate nothing. Private to the library.
#ifndef VELTOBUFFER_MATCHTILES_H
#define VELTOBUFFER_MATCHTILES_H

#include "fftcorrelate.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// What one thread needs for one output tile.
struct CTileScratch {
    std::unique_ptr<CFftCorrelator::Scratch> transform;  // the transform path's work space
    std::vector<std::uint16_t> window;                   // the tile's image samples, widened and padded
    std::vector<std::int64_t> dots;                      // the tile's template-to-window dot products
    std::vector<std::int64_t> columns;                   // running column sums and sums of squares
    std::vector<std::uint32_t> columns32;                // the same in 32 bits, one spare entry each
    std::vector<std::uint32_t> quads;                    // the tile's samples as byte quads (correlate.h)
    std::vector<std::int64_t> windows;                   // one row's window sums of squares and window sums
    std::vector<double> values;                          // the same row's dot products, window sums and sums of squares
};

// The best entry of one tile: the first maximum in column order (smallest
// column, then smallest row) among the entries that are not NaN.
struct CTileBest {
    int x = 0;
    int y = 0;
    float value = 0.0f;
    bool found = false;
    bool failed = false;  // the transform path could not score the tile
};

struct CTileWork {
    std::vector<std::uint16_t> templ;   // TemplateStride(tw) x th, zero beyond tw
    std::vector<std::uint32_t> templ4;  // TemplateQuads(tw) x th biased byte quads, for the byte-quad kernel
    // The transform path: the prepared correlator and what it was prepared
    // for (a copy of the template, its element size and the tile), so that
    // passes over the same template reuse its spectrum.
    CFftCorrelator transform;
    std::vector<std::uint16_t> transformTemplate;
    int transformTw = 0, transformTh = 0, transformElement = 0, transformTileW = 0, transformTileH = 0;
    std::vector<CTileScratch> scratch;
    std::vector<CTileBest> best;  // one per tile, in tile order

    // Exchanges every block and what the transform was prepared for with
    // `other`; allocates nothing.
    void Swap(CTileWork& other) noexcept {
        templ.swap(other.templ);
        templ4.swap(other.templ4);
        transform.Swap(other.transform);
        transformTemplate.swap(other.transformTemplate);
        std::swap(transformTw, other.transformTw);
        std::swap(transformTh, other.transformTh);
        std::swap(transformElement, other.transformElement);
        std::swap(transformTileW, other.transformTileW);
        std::swap(transformTileH, other.transformTileH);
        scratch.swap(other.scratch);
        best.swap(other.best);
    }
};

#endif  // VELTOBUFFER_MATCHTILES_H
