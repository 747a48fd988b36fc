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
    double x = 0.0;      // template's top-left corner in search-image pixels
    double y = 0.0;
};

// Runs CVeltoMatch with the given rectangles (inside their images) and
// parameters; the caller has checked that the search can run.
MatchOutcome RunTemplateMatch(const CVeltoBuffer& search, const CRect& searchRect, const CVeltoBuffer& templ,
                              const CRect& templateRect, const stVeltoMatchParam& param);

}  // namespace velto

#endif  // VELTO_TOOL_MATCH_RUN_H
