// The engine behind CVeltoModel: the turned templates and their masks at
// every pyramid level, the masked score over a window of placements, and the
// search that follows candidates from the top level down to sub-pixel poses.
// Private to the library.
#ifndef VELTOBUFFER_MODELENGINE_H
#define VELTOBUFFER_MODELENGINE_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>
#include <veltobuffer/veltomodel.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velto {
namespace detail {

// One row run of part pixels in a turned template's box: columns a ... b - 1
// of row r.
struct MaskRun {
    int r, a, b;
};

// The template turned by one angle, at one level: a box of bw x bh samples
// (block means at a reduced level), zero outside the part, with rows of
// tstride samples for the blocked correlation kernel.
struct Turned {
    double angle = 0.0;  // degrees
    int bw = 0, bh = 0, tstride = 0;
    std::vector<std::uint16_t> values;  // tstride x bh
    std::vector<MaskRun> runs;
    std::int64_t n = 0, sum = 0, squares = 0;  // over the part
    // Bounding box of the part inside the box, inclusive.
    int mx0 = 0, my0 = 0, mx1 = -1, my1 = -1;
    // The part's centre, in full-resolution pixels, minus the template's
    // centre ((w - 1) / 2, (h - 1) / 2), for the box's top-left corner at
    // the origin (full-resolution pixels): a placement of the box at (X, Y)
    // of the level has its part at (X * f + offU, Y * f + offV) in the
    // coordinates of a match.
    double offU = 0.0, offV = 0.0;
};

// The turned templates of one level, at evenly spaced angles.
struct ModelLevel {
    int factor = 1;
    double step = 0.0;  // degrees between stored angles
    std::vector<Turned> turned;
    int maxBw = 0, maxBh = 0, maxStride = 0;
};

// The masked score from exact sums over the part (n pixels): the
// correlation coefficient, or with coefficient false the cross-correlation;
// 0 where a term under the root is 0. Clamped to -1 ... 1 against rounding.
double MaskedScore(bool coefficient, std::int64_t n, std::int64_t sumT, std::int64_t squaresT, std::int64_t dot,
                   std::int64_t sumI, std::int64_t squaresI);

class ModelData {
public:
    // See CVeltoModel::Create. Returns 0 on bad input or no memory.
    int Create(const CVeltoBuffer& tpl, const CRect& rect, const CVeltoBuffer* mask, const stVeltoModelParam& param);
    // See CVeltoModel::Find.
    int Find(const CVeltoBuffer& image, const CRect& rect, std::vector<stVeltoMatchResult>& matches,
             const stVeltoFindParam& param) const;

    int Width() const { return m_w; }
    int Height() const { return m_h; }
    double Step() const { return m_levels.empty() ? 0.0 : m_levels[0].step; }
    bool FullCircle() const { return m_fullCircle; }
    double AngleStart() const { return m_start; }
    double AngleExtent() const { return m_extent; }
    const std::vector<ModelLevel>& Levels() const { return m_levels; }
    // Whether some template pixels lie outside the part; the template as
    // given (rows of CVeltoBuffer::ChangeDataWidth(Width()) bytes), its part
    // and the part's inner pixels, those whose 8 neighbours are part pixels
    // too (Width() x Height() bytes each, 1 for the pixels named).
    bool HasMask() const { return m_hasMask; }
    const unsigned char* TemplatePixels() const { return m_templ.data(); }
    const unsigned char* PartPixels() const { return m_mask.data(); }
    const unsigned char* InnerPixels() const { return m_eroded.data(); }
    // What the masked search without turns prepares once per model
    // (maskedsearch.cpp); null until made.
    std::shared_ptr<const struct MaskedParts> maskedParts;

    // The template turned by `angle` degrees at level factor f (1: full
    // resolution), its part's centre moved by (sx, sy) full-resolution pixels.
    // margin 1: only pixels whose source lies a pixel or more inside the
    // part (the neighbours of the source pixels all part pixels too). 0 when
    // no memory.
    int MakeTurned(double angle, int f, double sx, double sy, Turned& out, int margin = 0) const;

    // Least-squares pose about a start (u, v, angle as in a match, angle in
    // degrees; turning false: the angle stays): the pixels of image's rect
    // covered by the part's inner pixels, each predicted as gain * T + offset
    // with T the template interpolated bilinearly at the point the pose maps
    // the pixel to. Gauss-Newton steps, each kept only when it lowers the
    // mean squared residual. Returns 1 with the fitted pose, or 0 with the
    // start unchanged when no fit lowers the residual or it leaves maxMove
    // pixels / maxTurn degrees of the start; at most `iterations` steps,
    // over every sample-th row and column of rect. fit: the correlation of
    // the pixels with their prediction at the pose returned (-2 when too
    // few pixels are covered).
    int FitPose(const CVeltoBuffer& image, const CRect& rect, bool turning, double maxMove, double maxTurn,
                int iterations, int sample, double& u, double& v, double& angle, double& fit) const;

private:
    int m_w = 0, m_h = 0;
    std::vector<unsigned char> m_templ;   // rows of DataWidth(m_w), the template as given
    std::vector<unsigned char> m_mask;    // m_w x m_h, 1 for part pixels
    std::vector<unsigned char> m_eroded;  // 1 for part pixels whose 8 neighbours are part pixels
    bool m_hasMask = false;
    bool m_fullCircle = false;
    double m_start = 0.0, m_extent = 0.0;
    std::vector<ModelLevel> m_levels;  // index = level; level 0 always present

    friend class ModelSearch;
};

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_MODELENGINE_H
