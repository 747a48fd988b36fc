// Template matches, shared by the match command and the demo.
#ifndef VELTO_TOOL_MATCH_RUN_H
#define VELTO_TOOL_MATCH_RUN_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

#include <vector>

namespace velto {

// One DoTemplateMatch, with the level-0 repeat below.
struct MatchOutcome {
    CRect searchRect;    // as the matcher uses them: edges kept, sizes
    CRect templateRect;  // rounded down to multiples of 4
    stVeltoMatchResult result;
    bool accepted = false;
    int level = 0;            // the level the reported result was found at
    bool fullSearch = false;  // the coarse search was replaced by a level-0 one
    double x = 0.0;           // template's top-left corner in search-image pixels
    double y = 0.0;
};

// Runs CVeltoMatch::DoTemplateMatch with the given rectangles (inside their
// images) and parameters; the caller has checked that the search can run. A
// rejected coarse search that the matcher says it could not refine (it stopped
// at the coarse level, leaving the coarse position in reduced pixels) is
// repeated at level 0, so the position and score reported are always
// full-resolution ones.
MatchOutcome RunTemplateMatch(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                              const CRect& templateRect, const stVeltoMatchParam& param);

// One FindMatches (rectangles normalised as for MatchOutcome), or one
// CVeltoModel::Find (rectangles as given).
struct FindOutcome {
    CRect searchRect;
    CRect templateRect;
    std::vector<stVeltoMatchResult> matches;  // best first; positions relative to searchRect
    bool ran = false;                         // false: the search could not run (no memory)
    int level = 0;  // the level the matcher used (for a model: as asked, or the automatic rule's)
};

// Runs CVeltoMatch::FindMatches with the given rectangles (inside their
// images) and parameters; the caller has checked that the search can run.
FindOutcome RunFindMatches(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                           const CRect& templateRect, const stVeltoFindParam& param);

}  // namespace velto

#endif  // VELTO_TOOL_MATCH_RUN_H
