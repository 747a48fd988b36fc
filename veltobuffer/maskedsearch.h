// The search of a masked model without turns: coarse-to-fine as the
// matcher's FindMatches, with the masked score at every level. Private to
// the library.
#ifndef VELTOBUFFER_MASKEDSEARCH_H
#define VELTOBUFFER_MASKEDSEARCH_H

#include <veltobuffer/inspectionbuffer.h>
#include <veltobuffer/veltomatch.h>

#include <vector>

namespace velto {
namespace detail {

class ModelData;

// Whether FindMaskedUnturned serves the model: a mask, and neither a turn
// range nor a start angle.
bool MaskedUnturned(const ModelData& model);

// Prepares the model's parts for FindMaskedUnturned (model.maskedParts):
// 1, or 0 when no memory (the search then prepares them on each call).
int PrepareMaskedUnturned(ModelData& model);

// CVeltoModel::Find for a model MaskedUnturned serves: the same parameter
// checks and failures, every match at angle 0 with the masked score of the
// whole-pixel placement as dScore.
//
// At the coarse level (FindMatches's level for the part's size, lowered
// while the part keeps too few whole blocks) every placement of the part's
// block means is scored at two phases of the block grid; the best peaks are
// followed down level by level in small windows, and at full resolution the
// sub-pixel position is the equal-slope V fit through the whole-pixel
// scores. The window sums over the part come from row prefix sums, one pair
// of reads per row run of the part for a whole row of placements; the dot
// products from the tile engine's blocked correlation kernel. Scores are
// formed from exact integer sums. One thread; the result does not depend on
// the library's thread limit.
int FindMaskedUnturned(const ModelData& model, const CVeltoBuffer& image, const CRect& rect,
                       std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param);

}  // namespace detail
}  // namespace velto

#endif  // VELTOBUFFER_MASKEDSEARCH_H
