// One template match, shared by the match command and the demo.
#ifndef VELTO_TOOL_MATCH_RUN_H
#define VELTO_TOOL_MATCH_RUN_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

namespace velto {

struct MatchOutcome {
    CRect searchRect;    // as the matcher uses them: edges kept, sizes
    CRect templateRect;  // rounded down to multiples of 4
    stVeltoMatchResult result;
    bool accepted = false;
    int level = 0;       // the level the reported result was found at
    bool fullSearch = false;  // the coarse search was replaced by a level-0 one
    double x = 0.0;      // template's top-left corner in search-image pixels
    double y = 0.0;
};

// Runs CVeltoMatch with the given rectangles (inside their images) and
// parameters; the caller has checked that the search can run. A coarse search
// whose rejection may not be a full-resolution result (nothing it could
// refine: a reduced template too small, a negative coarse score, or a coarse
// position too near the image's edge for the refinement, where the matcher
// leaves the coarse position in reduced pixels) is repeated at level 0, so
// the position and score reported are always full-resolution ones.
MatchOutcome RunTemplateMatch(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                              const CRect& templateRect, const stVeltoMatchParam& param);

}  // namespace velto

#endif  // VELTO_TOOL_MATCH_RUN_H
