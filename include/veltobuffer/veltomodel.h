// Match models: a template prepared once (its turned copies, a mask of the
// part's pixels, their reduced pyramids) and searched in many images, with
// rotation and arbitrary part shapes.
#ifndef VELTOBUFFER_VELTOMODEL_H
#define VELTOBUFFER_VELTOMODEL_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/platform.h>
#include <veltobuffer/veltomatch.h>

#include <memory>
#include <vector>

// The angles a model is searched at. Plain value; fields are read and
// written directly.
struct VELTO_API stVeltoModelParam {
    double dAngleStart;   // degrees; positive turns counter-clockwise as displayed (x right, y down),
                          // as OpenCV's getRotationMatrix2D
    double dAngleExtent;  // degrees, 0 ... 360; 0: no rotation (translation only); 360: every angle
    double dAngleStep;    // degrees at full resolution; 0: automatic from the template's size
    stVeltoModelParam();  // 0, 0, 0
};

namespace velto {
namespace detail {
class ModelData;
}  // namespace detail
}  // namespace velto

// A template made into a search model once, then searched in any number of
// images, by any number of threads at once.
//
// The part is the template's rectangle, or the pixels of it a mask marks.
// A match at angle a is the template turned by a degrees about its centre
// ((w - 1) / 2, (h - 1) / 2); pixels the turned rectangle leaves outside the
// original one, and pixels outside the mask, are not part of the score. The
// model copies the template and mask at Create: the caller's pixels are not
// read again.
//
// The score over the part's pixels M (n of them), template T, window I:
//   coefficient: (n ΣIT - ΣI ΣT) / sqrt((n ΣI² - (ΣI)²) (n ΣT² - (ΣT)²))
//   cross-correlation (method 3): ΣIT / sqrt(ΣI² ΣT²)
// from sums exact in 64-bit integers; a zero under the root gives the score 0,
// never a NaN or an infinity.
class VELTO_API CVeltoModel {  // movable, not copyable
public:
    CVeltoModel();  // empty: IsValid() is 0 until Create succeeds
    ~CVeltoModel();
    CVeltoModel(CVeltoModel&& other) noexcept;
    CVeltoModel& operator=(CVeltoModel&& other) noexcept;
    CVeltoModel(const CVeltoModel&) = delete;
    CVeltoModel& operator=(const CVeltoModel&) = delete;

    // The template is the rectangle of tpl, used exactly as given (no rounding to
    // multiples of 4). mask: null, or a view of the rectangle's size whose nonzero
    // pixels belong to the part. Returns 1, or 0 for an empty or outside rectangle, a
    // mask of another size or with too few pixels, a bad parameter, or no memory.
    // A failed Create leaves the model empty.
    //
    // Parameters: dAngleExtent 0 ... 360 and dAngleStep 0 ... 45, all finite;
    // the angles searched are dAngleStart + k * step over the extent (the full
    // circle once), the step shortened so that it divides the extent. The
    // template and a mask need at least 8 part pixels, and so does every
    // turned copy.
    int Create(const CVeltoBuffer& tpl, const CRect& rect, const CVeltoBuffer* mask, const stVeltoModelParam& param);
    int IsValid() const;

    // Every match in the rectangle of image (used exactly as given), as FindMatches
    // reports them, with param's method, level, minimum score, count, overlap and
    // sub-pixel. Returns n >= 0, or -1 with matches emptied. Several threads may call
    // Find on one model at once.
    //
    // Each match: dAngle the part's angle in degrees (within the model's range;
    // fitted below the step with bSubPixel set, else a searched angle); dX, dY
    // the turned part's centre minus ((w - 1) / 2, (h - 1) / 2), relative to the
    // search rectangle's top-left corner (at angle 0 the template's top-left
    // corner, as FindMatches gives it), with every part pixel inside the
    // search rectangle; dScore the score of the part turned by the searched
    // angle nearest dAngle at the whole-pixel position nearest (dX, dY).
    // Overlap (dMaxOverlap) is the area shared by the two turned rectangles
    // divided by the template's area.
    //
    // Without a mask and without rotation, with the rectangles' sides
    // multiples of 4, the matches are FindMatches's on the same rectangles, bit
    // for bit. Fails (-1) on an empty model, a rectangle empty or outside the
    // image, a search rectangle that cannot hold the part, a bad parameter (as
    // FindMatches) or no memory.
    int Find(const CVeltoBuffer& image, const CRect& rect, std::vector<stVeltoMatchResult>& matches,
             const stVeltoFindParam& param) const;

    // For tests and the command line: the template's size, the searched
    // angles' step at full resolution in degrees (0 for an empty model).
    int GetWidth() const;
    int GetHeight() const;
    double GetAngleStep() const;

private:
    std::unique_ptr<velto::detail::ModelData> m_pData;
};

#endif  // VELTOBUFFER_VELTOMODEL_H
