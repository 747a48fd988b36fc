// Template matching: the coarse-to-fine correlation matcher and its records.
#ifndef VELTOBUFFER_VELTOMATCH_H
#define VELTOBUFFER_VELTOMATCH_H

#include <veltobuffer/inspectionbuffer.h>

#include <vector>

class CMatchImpl;

// The score methods of stVeltoMatchParam::nMethod and stVeltoFindParam::nMethod.
enum VeltoMatchMethod {
    // Normalised cross-correlation: dot / sqrt(template energy x window
    // energy), 0 ... 1 for pixel data.
    methodNcc = 3,
    // Normalised correlation coefficient: the same with both means removed,
    // -1 ... 1, blind to brightness gain and offset.
    methodZncc = 5
};

// Parameters of one search. Plain value; fields are read and written directly.
struct VELTO_API stVeltoMatchParam {
    // Score method: methodNcc (3) is the normalised cross-correlation (scores
    // 0 ... 1 for pixel data); any other value, methodZncc (5) among them, the
    // normalised correlation coefficient (mean removed, scores -1 ... 1, blind
    // to brightness gain and offset).
    int nMethod;
    // Coarse search on images reduced by 2^nLevel; 0 is one full-resolution
    // search. The engine clamps it to 0 ... 4, and uses 0 whenever the template
    // rectangle's width + 10 is at least the search rectangle's width.
    int nLevel;
    // A search succeeds when the best score is at least this. Values above
    // 0.99 are used as 0.99; there is no lower limit.
    double dThreshold;
    // Nonzero: positions are interpolated below one pixel; 0: whole pixels.
    int bSubPixel;

    stVeltoMatchParam(int level = 2, double threshold = 0.3, int subPixel = 1, int method = methodZncc)
        : nMethod(method), nLevel(level), dThreshold(threshold), bSubPixel(subPixel) {}

    // Clamps nLevel to 0 ... 4 and lowers dThreshold to at most 0.99; leaves
    // the method, the sub-pixel flag and lower thresholds alone.
    void Validate();
};

// Result of one search. dX, dY: the matched template's top-left corner
// relative to the search rectangle's top-left corner, in full-resolution
// pixels (fractional with sub-pixel on). After a coarse-to-fine search the
// position can lie up to 2^level + 1 pixels outside 0 ... (search width -
// template width), because the refinement region may overhang the search
// rectangle. dScore: the score there, a single-precision score widened.
// dAngle: the part's angle in degrees for a match of a turned model
// (CVeltoModel::Find); 0 from DoTemplateMatch and FindMatches.
struct VELTO_API stVeltoMatchResult {
    double dX;
    double dY;
    double dScore;
    double dAngle;

    stVeltoMatchResult() : dX(0.0), dY(0.0), dScore(0.0), dAngle(0.0) {}
};

// Parameters of FindMatches, the search for every good placement. Plain
// value; fields are read and written directly.
struct VELTO_API stVeltoFindParam {
    // methodNcc (3): normalised cross-correlation; any other value, methodZncc
    // (5) among them: normalised correlation coefficient (as
    // stVeltoMatchParam::nMethod).
    int nMethod;
    // -1: the automatic level (see FindMatches); 0 ... 4: the coarse level,
    // 2^nLevel, as stVeltoMatchParam::nLevel (0 whenever the template
    // rectangle's width + 10 is at least the search rectangle's width). A
    // level that would leave the reduced template under 4 pixels on a side,
    // or not strictly smaller than the reduced search rectangle, is lowered
    // to the highest level that does not.
    int nLevel;
    // Only matches scoring at least this are reported (no clamping).
    double dMinScore;
    // At most this many matches, best first; at least 1.
    int nMaxMatches;
    // 0 ... 1. The overlap of two matches is the area shared by the two
    // template-sized rectangles at their whole-pixel positions, divided by
    // the template's area. A match that overlaps a better reported one by
    // more than this is not reported: 0 reports only disjoint matches, 1
    // reports every peak once.
    double dMaxOverlap;
    // Nonzero: positions are interpolated below one pixel.
    int bSubPixel;

    stVeltoFindParam();  // methodZncc, level -1, score 0.5, 1 match, overlap 0.5, sub-pixel 1
};

// Finds a template rectangle of one image inside a search rectangle of
// another by a coarse-to-fine normalised correlation search.
//
// The matcher keeps views, never pixels: the caller keeps both images alive
// and unchanged from the set call through every search that uses them, and
// calls the set operation again after changing an image or its rectangle.
// A matcher is used by one thread at a time; separate matchers share nothing.
class VELTO_API CVeltoMatch {
public:
    CVeltoMatch();
    // The copy gets the other's views, rectangles and parameters and a fresh
    // engine of its own that is given the images and rectangles the other's
    // engine searches, so it finds what the other would; the cached reduced
    // images are rebuilt by its first search.
    CVeltoMatch(const CVeltoMatch& other);
    // Same as the copy, keeping this matcher's own engine and its buffers.
    CVeltoMatch& operator=(const CVeltoMatch& other);
    virtual ~CVeltoMatch();

    // Sets the search image and rectangle. The rectangle is normalised (see
    // NormalizeMatchRect) in the matcher's own copy; the caller's is left as
    // it was. Reads no pixel. Returns 1, or 0 when the matcher has no engine.
    int SetBigImage(CVeltoBuffer image, CRect& rect);
    // Sets the template image and rectangle (normalised as above) and copies
    // the template's pixels at once. Returns 1 (also when the rectangle does
    // not lie inside the image: the next search then fails), or 0 when the
    // matcher has no engine.
    int SetSmallImage(CVeltoBuffer image, CRect& rect);
    // Record the image and the normalised rectangle in the front end only;
    // the next search still uses what SetBigImage / SetSmallImage passed.
    // Return 1.
    int SetBigImage2(CVeltoBuffer image, CRect& rect);
    int SetSmallImage2(CVeltoBuffer image, CRect& rect);

    // Orders the edges (swaps left/right, top/bottom when reversed), then
    // rounds width and height down to multiples of 4, keeping left and top.
    static void NormalizeMatchRect(CRect& rect);

    // Runs one search with a copy of param (the caller's record is not
    // changed; clamping works on the copy). Fills result as described at
    // stVeltoMatchResult and returns 1 when the best score reaches the
    // threshold, else 0. On a search that cannot run (template not strictly
    // narrower and shorter than the search rectangle, a rectangle empty or
    // outside its image, a reduced copy or coarse work buffer that cannot be
    // made) it returns 0 with result at 0, 0, 0; without an engine it returns
    // 0 and leaves result alone; when the coarse search scores below 0, the
    // refinement region reaches outside the search image or the refinement
    // work buffer cannot be made, result holds the coarse position in reduced
    // pixels and the coarse score; below the threshold it holds the best
    // position and score.
    int DoTemplateMatch(stVeltoMatchResult& result, stVeltoMatchParam& param);

    // Finds every placement of the template that is a peak of the score
    // (a local maximum over placements, full resolution) scoring at least
    // param.dMinScore, removes those overlapping a better one by more than
    // param.dMaxOverlap, and leaves the best param.nMaxMatches in matches,
    // best score first (equal scores: smaller dY, then smaller dX).
    //
    // Images and rectangles are those of SetBigImage / SetSmallImage, and the
    // reduced images are shared with DoTemplateMatch. Every match holds:
    //   dX, dY  the template's top-left corner relative to the search
    //           rectangle's top-left corner, in full-resolution pixels, with
    //           the whole template inside the search rectangle
    //           (0 <= dX <= search width - template width, same for dY);
    //           below one pixel with bSubPixel set (the fit moves the
    //           position by at most half a pixel and never out of that range);
    //   dScore  the full-resolution score at the whole-pixel position, the
    //           value a level-0 DoTemplateMatch gives for that placement.
    //
    // How: at level L >= 1 every placement is scored on the images reduced
    // by 2^L, with the template reduced at two phases (as it is, and shifted
    // by 2^(L-1) pixels both ways, so that a copy off the block grid is not
    // blurred below look-alikes on it); the best peaks there, twice
    // nMaxMatches plus 14 (plus 30 when the reduced template is under 8
    // pixels on a side), are the candidates; with nMaxMatches above 1 also,
    // up to 16 per match asked, every further coarse peak scoring at least
    // dMinScore - 0.15 (many near-equal copies, such as a pad array, are then
    // all compared at full resolution). Best coarse score first, each is
    // followed level by level down to full resolution, each level scoring
    // the 5 x 5 placements around it and moving on while the best lies on
    // that window's edge, so it ends on a full-resolution peak; a peak
    // reached twice is kept once. A candidate is dropped as soon as it
    // scores, above full resolution, more than 0.15 below dMinScore or more
    // than 0.3 below the last match that would be reported from those
    // followed so far (with method 3, 0.3 times the template's variance over
    // its mean square plus variance, at least 0.015: its scores crowd
    // towards 1). From each full-resolution peak scoring at least 0.7
    // that may be reported, a ridge of the score leaving it (smooth
    // textures) is walked both ways at full resolution, and a better peak
    // found on it replaces it. At level 0 every placement is scored and every
    // peak is a candidate. The coarse work is two passes at level L, about
    // twice a DoTemplateMatch at that level.
    //
    // The automatic level (nLevel -1) is the highest level, at most 4, at
    // which the reduced template keeps at least 8 pixels on its shorter side
    // (8 x 8 block means still hold the template's layout); 0 for templates
    // shorter or narrower than 16 pixels.
    //
    // Returns the number of matches n >= 0, with exactly n entries in
    // matches. Returns -1 with matches empty when the search cannot run: the
    // template not strictly narrower and shorter than the search rectangle, a
    // rectangle empty or outside its image, no engine, memory that cannot be
    // allocated, or a bad parameter (nMaxMatches < 1, dMaxOverlap outside
    // 0 ... 1, a NaN, nLevel outside -1 ... 4). Nothing is thrown. The same
    // inputs give the same matches, bit for bit, whatever the thread count.
    int FindMatches(std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param);

    // What the last DoTemplateMatch or FindMatches did.
    enum MatchStatus {
        statusNotRun = 0,          // no search yet, or the last one could not run (result 0, 0, 0; -1 matches)
        statusFullResolution = 1,  // every placement scored at full resolution (level 0)
        statusRefined = 2,         // coarse search at GetLastMatchLevel(), refined at full resolution
        statusCoarseOnly = 3       // DoTemplateMatch stopped after its coarse search: the result holds
                                   // the coarse position in reduced pixels and the coarse score
    };
    MatchStatus GetLastMatchStatus() const;
    // The level the last search used after clamping and the width rule (0 for
    // a full-resolution search), or -1 when it could not run.
    int GetLastMatchLevel() const;

protected:
    CVeltoBuffer m_BigImage;
    CVeltoBuffer m_SmallImage;
    CRect m_rcBig;
    CRect m_rcSmall;
    stVeltoMatchParam m_Param;
    CMatchImpl* m_pImpl;  // owned; null only when it could not be created
};

#endif  // VELTOBUFFER_VELTOMATCH_H
