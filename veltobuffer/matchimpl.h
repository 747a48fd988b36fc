// The matching engine behind CVeltoMatch: the copied template, the cached
// reduced images, the work buffers and the four score passes. Private to the
// library.
#ifndef VELTOBUFFER_MATCHIMPL_H
#define VELTOBUFFER_MATCHIMPL_H

#include "findmatches.h"
#include "kernels/correlate.h"
#include "matchbuffers.h"
#include "matchrules.h"
#include "matchtiles.h"
#include "passcost.h"

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

// Coarse-to-fine search. At level L >= 1 every placement of the template
// reduced by f = 2^L is scored in the search rectangle reduced by f; the best
// one is mapped back to full resolution and a region of the template's size
// plus f + 1 pixels on every side is scored again at full resolution. Level 0
// scores every placement at full resolution in one pass.
//
// The engine keeps views of both images (never their pixels, except the
// template copy made at SetSmallImage); the caller keeps the pixels alive and
// unchanged through the searches. Not copyable; one thread at a time.
class CMatchImpl {
public:
    CMatchImpl();
    virtual ~CMatchImpl();
    CMatchImpl(const CMatchImpl&) = delete;
    CMatchImpl& operator=(const CMatchImpl&) = delete;

    // Records the search image and (normalised) rectangle and marks the
    // reduced search image stale. Reads no pixel. Returns 1.
    int SetBigImage(CVeltoBuffer image, CRect& rect);
    // Records the template image and rectangle, marks the reduced template
    // stale and copies the template's pixels at once. Returns 1, also when
    // the copy fails (the next search then refuses the template).
    int SetSmallImage(CVeltoBuffer image, CRect& rect);
    // Takes the images and rectangles that other searches; this engine's
    // buffers stay and its reduced copies are marked stale.
    void CopyInputsFrom(const CMatchImpl& other);

    // One search; see CVeltoMatch::DoTemplateMatch for the results.
    int DoTemplateMatch(stVeltoMatchResult& result, stVeltoMatchParam param);

    // The search for every good placement; see CVeltoMatch::FindMatches.
    // Built on the score passes below (findmatches.cpp).
    int FindMatches(std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param);
    // The automatic level for a template of tw x th pixels: the highest level,
    // at most 4, whose reduced template is at least kAutoLevelSide pixels on
    // its shorter side; 0 when no level is.
    static int AutoLevel(int tw, int th);
    static constexpr int kAutoLevelSide = 8;

    // What the last DoTemplateMatch or FindMatches did (CVeltoMatch::MatchStatus
    // values) and the level it used (-1 when it could not run).
    int GetLastStatus() const { return m_nLastStatus; }
    int GetLastLevel() const { return m_nLastLevel; }

    // The score passes. Each scores every placement of templ inside image
    // into m_Score and returns m_Score.FindPeak(result, minScore, subPixel):
    // the position of the template's top-left corner in image elements and
    // the score. They return 0 and leave result untouched when a buffer is not
    // valid, the template is not strictly smaller than the image in both
    // directions, a work buffer cannot be made, or (16-bit passes) the
    // template holds more than 264207 elements, beyond which the 16-bit
    // kernels' sums are no longer exact.
    //   Ncc: dot / sqrt(template energy * window energy), 0 ... 1.
    //   Zncc: covariance / (template deviation * window deviation), -1 ... 1.
    int SearchNcc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore, int subPixel);
    int SearchNcc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore, int subPixel);
    int SearchZncc16(CUShortBuff& templ, CUShortBuff& image, stVeltoMatchResult& result, double minScore, int subPixel);
    int SearchZncc8(CByteBuff& templ, CByteBuff& image, stVeltoMatchResult& result, double minScore, int subPixel);
    // The 8-bit passes over an image of width x height bytes whose rows lie
    // stride bytes apart (stride >= width), read in place: the same surface
    // and result as the pass over a copy of it, without the copy.
    int Search8InPlace(bool zncc, CByteBuff& templ, const unsigned char* image, int width, int height, int stride,
                       stVeltoMatchResult& result, double minScore, int subPixel);
    // The one place the method picks its pass: the Zncc pass when zncc is
    // set (velto::detail::IsZncc), else the Ncc pass, for 8- or 16-bit buffers.
    template <class Buffer>
    int Search(bool zncc, Buffer& templ, Buffer& image, stVeltoMatchResult& result, double minScore, int subPixel) {
        if constexpr (std::is_same<Buffer, CByteBuff>::value)
            return zncc ? SearchZncc8(templ, image, result, minScore, subPixel)
                        : SearchNcc8(templ, image, result, minScore, subPixel);
        else
            return zncc ? SearchZncc16(templ, image, result, minScore, subPixel)
                        : SearchNcc16(templ, image, result, minScore, subPixel);
    }

    // A search image's byte quads (kernels/correlate.h) built once for the
    // passes over it: quads[y * stride + m] for every row y and m < stride =
    // width + 16, from the row's samples (0 past its width), and the image
    // they were built from. FillRows given them takes them in place of the
    // quads each tile builds, where its pass takes the byte quads and is over
    // that same image (the same block, width and height; they must have been
    // built since its samples last changed); any other pass ignores them. The
    // same surface either way.
    struct ImageQuads {
        std::vector<std::uint32_t> quads;
        int stride = 0;
        const unsigned short* image = nullptr;
        int width = 0, height = 0;
    };
    // Builds quads for image where the path has the byte-quad correlation;
    // 0 with quads.image null where it has not, the image is not valid or
    // memory runs out.
    static int BuildImageQuads(const CUShortBuff& image, ImageQuads& quads);
    // Scores every placement of templ in image into m_Score as Search does,
    // without its peak: for callers that read the surface themselves. Where
    // screenFloor lies in [kScreenMin, kScreenMax] (kernels/correlate.h) and
    // the path has the screened window scores, entries certainly below it
    // may be -infinity instead (blocks of placements, see
    // WindowScoresScreened); every entry at or above screenFloor is Search's
    // bit for bit, so every peak at or above it, and whether it is one, stays
    // (an entry below the floor blocks no peak above it). Outside that range
    // the surface is Search's. 1 when scored, 0 where Search gives 0.
    int FillSurface(bool zncc, CUShortBuff& templ, CUShortBuff& image, double screenFloor);
    // FillSurface for the placement rows firstRow ... firstRow + rows - 1
    // alone (those of them the surface has): m_Score is sized for every
    // placement and its other rows are left as they were, so a surface may be
    // filled in slabs of rows, each screened at its own floor. 1 when scored
    // (also when no row is asked for), 0 where Search gives 0.
    int FillRows(bool zncc, CUShortBuff& templ, CUShortBuff& image, double screenFloor, int firstRow, int rows,
                 const ImageQuads* quads = nullptr);

    // A template set up once for ScoreSmall: widened to the blocked kernels'
    // rows, and its score constants, as every pass over it takes them.
    struct SmallSetup {
        std::vector<unsigned short> templ;  // TemplateStride(tw) x th, zero beyond tw
        int tw = 0, th = 0, tstride = 0;
        bool zncc = false;
        bool wide = false;   // set up from 16-bit samples
        bool ready = false;  // set up; cleared to mark it stale
        velto::kernels::ScoreConstants constants{};
        // The template as byte quads (correlate.h), TemplateQuads(tw) x th,
        // where every window total fits 32 bits; empty otherwise.
        std::vector<std::uint32_t> templ4;
        int tq = 0;
        // The same biased samples as byte rows of TemplateRowBytes(tw)
        // (correlate.h), for windows a few placements across; empty with templ4.
        std::vector<std::int8_t> templRows;
    };
    // Sets setup up for templ under the method (zncc); 0 with setup not ready
    // when the passes would refuse the template (not valid, or too long for
    // the 16-bit passes' exact sums) or memory runs out.
    static int PrepareSmall(bool zncc, CByteBuff& templ, SmallSetup& setup);
    static int PrepareSmall(bool zncc, CUShortBuff& templ, SmallSetup& setup);
    // Scores every placement of a set-up template in an image of width x
    // height samples of the setup's size, rows stride apart, into m_Score on
    // the calling thread alone, and returns its peak as the passes do: the
    // same surface, bit for bit, as the pass over the same samples, without
    // its planning, team and template set-up, which cost more than the work
    // for a window of a few placements. 0 where the pass would give 0.
    int ScoreSmall(const SmallSetup& setup, const unsigned char* image, int width, int height, int stride,
                   stVeltoMatchResult& result, double minScore, int subPixel);
    int ScoreSmall(const SmallSetup& setup, const unsigned short* image, int width, int height, int stride,
                   stVeltoMatchResult& result, double minScore, int subPixel);
    // A work area of the small windows: the surface they write and their
    // scratch. ScoreSmall with one touches nothing else, so threads that
    // each have their own may score windows at once.
    struct SmallWork {
        CResultBufferFloat score;
        CTileScratch scratch;
    };
    static int ScoreSmall(const SmallSetup& setup, SmallWork& work, const unsigned char* image, int width, int height,
                          int stride, stVeltoMatchResult& result, double minScore, int subPixel);
    static int ScoreSmall(const SmallSetup& setup, SmallWork& work, const unsigned short* image, int width, int height,
                          int stride, stVeltoMatchResult& result, double minScore, int subPixel);

    // Reciprocal square root: a bit-pattern first guess refined by four
    // Newton steps in double precision; 1 / sqrt(v) to double precision for
    // the positive values the passes give it.
    static double InvSqrt(double v);

    // Observers for tests: the clamped parameters of the last search, the
    // score surface of the last pass, and how often each reduced copy has
    // been built.
    const stVeltoMatchParam& GetParam() const { return m_Param; }
    const CResultBufferFloat& GetScore() const { return m_Score; }
    int GetSmallReductions() const { return m_nSmallReductions; }
    int GetBigReductions() const { return m_nBigReductions; }
    // The team and the tiles of the last score pass (a team of 1: the pass
    // ran on the calling thread alone), and how many different threads ran
    // its members (at most the team; fewer when threads took several).
    int GetLastPassThreads() const { return m_nLastPassThreads; }
    int GetLastPassWorkers() const { return m_nLastPassWorkers; }
    int GetLastPassTiles() const { return m_nLastPassTiles; }
    // Whether the last score pass took its dot products from the transform.
    bool GetLastPassTransform() const { return m_bLastPassTransform; }
    // For tests: output tiles of a fixed size (0: chosen per pass), and a
    // team for every pass however small. No result depends on either.
    void SetTilingForTest(int tileW, int tileH, bool alwaysParallel) {
        m_Overrides.tileW = tileW;
        m_Overrides.tileH = tileH;
        m_Overrides.team = alwaysParallel ? velto::passcost::TeamMode::kWhole : velto::passcost::TeamMode::kByEstimate;
    }
    // For tests: the transform path by the estimates (0), never (1), or
    // whenever the correlator accepts the sizes (2); see TransformMode.
    void SetTransformForTest(int mode) {
        using velto::passcost::TransformMode;
        m_Overrides.transform = mode == 1   ? TransformMode::kNever
                                : mode == 2 ? TransformMode::kAlways
                                            : TransformMode::kByEstimate;
    }
    void SetTransformForTest(velto::passcost::TransformMode mode) { m_Overrides.transform = mode; }
    // For tests: FindMatches' first level below the coarse one scored whole
    // and its windows' levels reduced whole by the rules (0), neither (1),
    // the first level scored whole always (2) or every level reduced whole
    // always, none scored whole (3); no result depends on it.
    void SetFindDenseForTest(int mode) { m_nFindDenseMode = mode; }
    // For tests: FindMatches' candidates followed on the team by the rules
    // (0), all on the calling thread (1), or every candidate after the first
    // followed in batches, also with a team of one (2); no result depends on
    // it. And how the last search's candidates ended (FollowCandidate's
    // returns 1 ... 3; index 0: skipped on their coarse score), and how many
    // were followed in batches.
    void SetFindParallelForTest(int mode) { m_nFindParallelMode = mode; }
    // For tests: a batch's climbs start this far above the floor judged so
    // far, as they do after the bar has fallen (a better place can put out
    // two that were reported); no result depends on it.
    void SetFindClimbLiftForTest(double lift) { m_dFindClimbLift = lift; }
    int GetFindOutcome(int outcome) const { return m_nFindOutcomes[outcome & 3]; }
    // For tests: FindMatches' coarse phases screened by the peaks found so
    // far (true, the default: the second phase by the first phase's peaks,
    // each phase's later rows by those of its first slab of rows) or filled
    // whole by the floor alone; no result depends on it. And the score the
    // last search screened the second phase at, and the highest it screened
    // a later slab at (the floor when none was raised).
    void SetFindPhaseScreenForTest(bool on) { m_bFindPhaseScreen = on; }
    double GetFindPhaseBar() const { return m_dFindPhaseBar; }
    double GetFindSlabBar() const { return m_dFindSlabBar; }
    // For tests: the fewest placements of a coarse pass filled in two slabs
    // (by default kSlabbedPlacements in findmatches.cpp); no result depends
    // on it.
    void SetFindSlabbedForTest(long long placements) { m_nFindSlabbed = placements; }
    // For tests: NccScale for the current template (FindMatches keeps it).
    double GetNccScaleForTest() const { return NccScale(); }
    int GetFindBatched() const { return m_nFindBatched; }
    // For tests: how many ridge walks the last search made on the team.
    int GetFindWalksTogether() const { return m_nFindWalksTogether; }

private:
    // Builds the reduced template and search image for factor f unless the
    // cached ones are still good (same inputs, same factor), the search
    // image on at most mostThreads threads when that is positive
    // (CUShortBuff::Reduce). 0 when a reduction fails.
    int EnsureReduced(int f, int mostThreads = 0);
    // 1 when both rectangles lie inside their images, the template is
    // strictly narrower and shorter than the search rectangle and its copy
    // was made.
    int InputsSearchable() const;

    // FindMatches' steps (findmatches.cpp).
    int FindLevel(const stVeltoFindParam& param) const;
    int ScoreDense(int level, std::size_t candidates);
    // One thread's window state: the small windows' work area, the reduced
    // region of a window, the surface of the last window scored (the work
    // area's, or m_Score where a pass scored it), and per level the pixels
    // its windows reduced that are not counted yet (CountWindowPixels).
    struct FindWork {
        SmallWork small;
        CUShortBuff region;
        const CResultBufferFloat* surface = nullptr;
        long long pixels[4] = {};
    };
    // A candidate's way down as climbed, in the order FollowCandidate checks
    // it: the steps' keys, the scores of the levels' climbs, and how it ended
    // (at full resolution with `place`, with a pass that could not run, or
    // cut where the checks against a floor and ways known to be lower bounds
    // already drop or stop it).
    struct Climbed {
        enum Kind : unsigned char { kStep, kScore, kFailed, kReached };
        struct Entry {
            Kind kind;
            unsigned long long key;
            double score;
        };
        Entry entries[16];
        int count = 0;
        double floor = 0.0;  // the floor the climb was cut at
        velto::detail::FindPlace place{};
    };
    int ScoreWindow(int level, int x0, int y0, int x1, int y1, stVeltoMatchResult& peak, FindWork& work, bool calling);
    int CountWindowPixels(int level, long long pixels);
    int CoarseCandidates(int level, std::size_t keep, std::size_t extra, double floor,
                         std::vector<velto::detail::FindPlace>& coarse);
    int FollowCandidate(int top, int x, int y, double floor, velto::detail::FindPlace& place,
                        std::vector<unsigned long long>& ways);
    void ClimbCandidate(int top, int x, int y, double floor, const std::vector<unsigned long long>& ways,
                        FindWork& work, bool calling, Climbed& climbed);
    static int CommitCandidate(const Climbed& climbed, double floor, velto::detail::FindPlace& place,
                               std::vector<unsigned long long>& ways);
    int FollowBatch(int top, const std::vector<velto::detail::FindPlace>& coarse, std::size_t first, std::size_t count,
                    std::vector<unsigned long long>& ways, const std::function<double()>& floorNow,
                    const std::function<void(int, const velto::detail::FindPlace&)>& judged);
    static void WindowAround(int x, int y, int nX, int nY, int& x0, int& y0, int& x1, int& y1);
    int Climb(int level, int nX, int nY, int& x, int& y, double& score, int& x0, int& y0, FindWork& work, bool calling);
    int ClimbFull(int x, int y, velto::detail::FindPlace& place, FindWork& work, bool calling);
    int WalkRidge(velto::detail::FindPlace& place, double reach, FindWork& work, bool calling);
    int WalkRidges(std::vector<velto::detail::FindPlace>& places, const stVeltoFindParam& param);
    double NccScale() const;
    double ReportBar(const std::vector<velto::detail::FindPlace>& places, const stVeltoFindParam& param) const;

    template <class Traits>
    static int PrepareSmallFor(typename Traits::Buffer& templ, SmallSetup& setup);
    template <class Traits>
    static int ScoreSmallFor(const SmallSetup& setup, CResultBufferFloat& score, CTileScratch& s,
                             const typename Traits::Element* image, int iw, int ih, int stride,
                             stVeltoMatchResult& result, double minScore, int subPixel);
    template <class Element>
    int ScoreSmallHere(const SmallSetup& setup, const Element* image, int width, int height, int stride,
                       stVeltoMatchResult& result, double minScore, int subPixel);
    template <class Traits>
    int SearchPass(typename Traits::Buffer& templ, const typename Traits::Element* image, int iw, int ih, int stride,
                   stVeltoMatchResult& result, double minScore, int subPixel);
    template <class Traits>
    int SearchPass(typename Traits::Buffer& templ, typename Traits::Buffer& image, stVeltoMatchResult& result,
                   double minScore, int subPixel);
    // A planned pass (velto::passcost::Plan) run: the tiles scored by the
    // team, a tile the transform could not score scored again directly, and
    // the tiles' bests merged into result.
    template <class Traits>
    int RunPass(const velto::passcost::PassPlan& plan, const velto::passcost::PassSizes& sizes,
                const typename Traits::Element* templ, const typename Traits::Element* image, int iw, int stride,
                const velto::kernels::ScoreConstants& constants, stVeltoMatchResult& result, double minScore,
                int subPixel);

    stVeltoMatchParam m_Param;
    CVeltoBuffer m_BigImage;
    CVeltoBuffer m_SmallImage;
    int m_bSmallChanged;
    int m_bBigChanged;
    CRect m_rcBig;
    CRect m_rcSmall;
    CUShortBuff m_SmallReduced;
    CUShortBuff m_BigReduced;
    CByteBuff m_BigRegion;
    CByteBuff m_SmallCopy;
    CResultBufferFloat m_Score;
    // The factor each reduced copy was built with: a search at another level
    // rebuilds it rather than search images reduced by the wrong factor.
    int m_nSmallFactor;
    int m_nBigFactor;
    int m_nSmallReductions;
    int m_nBigReductions;
    int m_nLastStatus;
    int m_nLastLevel;
    // FindMatches' work: the template reduced to each level below 4 (index
    // = level) and the template reduced at a shifted phase.
    CUShortBuff m_FindTemplate[4];
    CUShortBuff m_FindPhase;
    ImageQuads m_FindQuads;  // the reduced search image's, for the coarse passes
    int m_bFindZncc;
    // The templates of FindMatches' windows set up for ScoreSmall (index =
    // level; 0: the template copy), ScoreSmall's work area on m_Score, and
    // one window state per member of a batch of candidates (0: also the
    // calling thread's).
    SmallSetup m_FindSetup[4];
    // Per level: m_FindTemplate holds the current template reduced, and
    // m_FindSetup the current template's set-up (for the method its zncc
    // says). Both are kept from search to search: SetSmallImage clears them.
    bool m_bFindTemplateReduced[4] = {};
    bool m_bFindPrepared[4] = {};
    // NccScale's value for the current template, once worked out.
    mutable bool m_bFindNccScaleKnown = false;
    mutable double m_dFindNccScale = 1.0;
    SmallWork m_SmallWork;
    std::vector<std::unique_ptr<FindWork>> m_FindWork;
    std::vector<Climbed> m_FindClimbed;
    int m_nFindParallelMode = 0;
    double m_dFindClimbLift = 0.0;
    int m_nFindOutcomes[4] = {};
    bool m_bFindPhaseScreen = true;
    double m_dFindPhaseBar = 0.0;
    double m_dFindSlabBar = 0.0;
    long long m_nFindSlabbed = -1;  // -1: kSlabbedPlacements
    int m_nFindBatched = 0;
    int m_nFindWalksTogether = 0;
    // The level (-1: none) whose every placement FindMatches scored at once
    // for its many candidates, that level's reduced search image and surface.
    int m_nFindDenseLevel = -1;
    int m_nFindDenseMode = 0;
    CUShortBuff m_FindDenseImage;
    CResultBufferFloat m_FindDense;
    // Per level: the pixels its windows have reduced so far in this search,
    // and the whole reduced search rectangle once that reached half of it.
    long long m_nFindWindowPixels[4] = {};
    bool m_bFindWhole[4] = {};
    CUShortBuff m_FindWhole[4];
    // The score passes' tile engine (matchpass.cpp).
    CTileWork m_Tiles;
    int m_nLastPassThreads = 0;
    int m_nLastPassWorkers = 0;
    int m_nLastPassTiles = 0;
    bool m_bLastPassTransform = false;
    velto::passcost::PassOverrides m_Overrides;  // the test hooks' choices
    // Set by FillSurface for its one pass: fill the surface without its
    // peak, screened against screenFloor, the placement rows from firstRow
    // on, `rows` of them (all when negative).
    struct PassFill {
        bool fillOnly = false;
        double screenFloor = 0.0;
        int firstRow = 0;
        int rows = -1;
        // The caller's image quads, and (set by the pass when they are of its
        // image) those of the pass's first image row.
        const ImageQuads* quads = nullptr;
        const std::uint32_t* quadRows = nullptr;
    };
    PassFill m_PassFill;
};

#endif  // VELTOBUFFER_MATCHIMPL_H
