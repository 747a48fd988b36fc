// The matching engine: inputs, cached reduced images and the coarse-to-fine
// search.
#include "matchimpl.h"

#include <cmath>

namespace {

using velto::detail::kAnyScore;

void Zero(stVeltoMatchResult& result) {
    result.dX = 0.0;
    result.dY = 0.0;
    result.dScore = 0.0;
    result.dAngle = 0.0;
}

}  // namespace

CMatchImpl::CMatchImpl()
    : m_Param(), m_bSmallChanged(1), m_bBigChanged(1), m_rcBig(0, 0, 0, 0), m_rcSmall(0, 0, 0, 0), m_nSmallFactor(0),
      m_nBigFactor(0), m_nSmallReductions(0), m_nBigReductions(0), m_nLastStatus(CVeltoMatch::statusNotRun),
      m_nLastLevel(-1), m_bFindZncc(1) {}

CMatchImpl::~CMatchImpl() {}

int CMatchImpl::SetBigImage(CVeltoBuffer image, CRect& rect) {
    m_BigImage = image;
    m_rcBig = rect;
    m_bBigChanged = 1;
    return 1;
}

int CMatchImpl::SetSmallImage(CVeltoBuffer image, CRect& rect) {
    m_SmallImage = image;
    m_rcSmall = rect;
    m_bSmallChanged = 1;
    // A failed copy is refused by the next search (the template must lie
    // inside its image, and the copy must match the rectangle).
    if (m_SmallCopy.Create(rect.Width(), rect.Height()) && m_SmallImage.IsValidBuffer())
        m_SmallCopy.CopyFrom(m_SmallImage, m_rcSmall);
    return 1;
}

void CMatchImpl::CopyInputsFrom(const CMatchImpl& other) {
    CRect big = other.m_rcBig;
    CRect small = other.m_rcSmall;
    SetBigImage(other.m_BigImage, big);
    SetSmallImage(other.m_SmallImage, small);
}

int CMatchImpl::EnsureReduced(int f) {
    if (!m_SmallReduced.IsValid() || m_bSmallChanged || m_nSmallFactor != f) {
        if (!m_SmallReduced.Reduce(m_SmallImage, m_rcSmall, f)) return 0;
        m_bSmallChanged = 0;
        m_nSmallFactor = f;
        ++m_nSmallReductions;
    }
    if (!m_BigReduced.IsValid() || m_bBigChanged || m_nBigFactor != f) {
        if (!m_BigReduced.Reduce(m_BigImage, m_rcBig, f)) return 0;
        m_bBigChanged = 0;
        m_nBigFactor = f;
        ++m_nBigReductions;
    }
    return 1;
}

int CMatchImpl::DoTemplateMatch(stVeltoMatchResult& result, stVeltoMatchParam param) {
    stVeltoMatchResult local;
    Zero(result);
    m_nLastStatus = CVeltoMatch::statusNotRun;
    m_nLastLevel = -1;
    m_Param = param;
    m_Param.Validate();

    const int tw = m_rcSmall.Width();
    const int th = m_rcSmall.Height();
    const int sw = m_rcBig.Width();
    const int sh = m_rcBig.Height();
    if (velto::detail::FullResolutionOnly(tw, sw)) m_Param.nLevel = 0;
    if (!InputsSearchable()) return 0;

    const bool zncc = velto::detail::IsZncc(m_Param.nMethod);
    const int subPixel = m_Param.bSubPixel;

    if (m_Param.nLevel == 0) {
        // The search rectangle is read where it lies (InputsSearchable has
        // checked that it lies inside the image): no copy of the image.
        const int ran = Search8InPlace(zncc, m_SmallCopy, m_BigImage.GetDataAddress(m_rcBig.left, m_rcBig.top), sw, sh,
                                       m_BigImage.GetDataWidth(), local, kAnyScore, subPixel);
        if (!ran) return 0;
        // The region starts at the search rectangle's corner, so the position
        // is already relative to it.
        result = local;
        m_nLastStatus = CVeltoMatch::statusFullResolution;
        m_nLastLevel = 0;
        return result.dScore >= m_Param.dThreshold ? 1 : 0;
    }

    const int f = 1 << m_Param.nLevel;
    if (!EnsureReduced(f)) return 0;

    const int coarseRan = Search(zncc, m_SmallReduced, m_BigReduced, local, kAnyScore, subPixel);
    if (!coarseRan) return 0;
    const int mx = static_cast<int>(local.dX * f + 0.5) + m_rcBig.left;
    const int my = static_cast<int>(local.dY * f + 0.5) + m_rcBig.top;
    result = local;
    // From here on every early return leaves the coarse result.
    m_nLastStatus = CVeltoMatch::statusCoarseOnly;
    m_nLastLevel = m_Param.nLevel;
    if (local.dScore < 0.0) return 0;

    // The template's extent at the match point plus f + 1 pixels on every
    // side: (2f + 3) x (2f + 3) placements, which may overhang the search
    // rectangle but must lie inside the search image.
    const int margin = f + 1;
    CRect region(mx - margin, my - margin, mx + tw + margin, my + th + margin);
    if (!m_BigRegion.Create(region.Width(), region.Height())) return 0;
    if (!m_BigRegion.CopyFrom(m_BigImage, region)) return 0;
    Zero(local);
    const int fineRan = Search(zncc, m_SmallCopy, m_BigRegion, local, kAnyScore, subPixel);
    if (!fineRan) return 0;
    result.dX = region.left + local.dX - m_rcBig.left;
    result.dY = region.top + local.dY - m_rcBig.top;
    result.dScore = local.dScore;
    m_nLastStatus = CVeltoMatch::statusRefined;
    return result.dScore >= m_Param.dThreshold ? 1 : 0;
}

int CMatchImpl::InputsSearchable() const {
    const int tw = m_rcSmall.Width();
    const int th = m_rcSmall.Height();
    if (tw >= m_rcBig.Width() || th >= m_rcBig.Height()) return 0;
    if (m_rcSmall.IsRectEmpty() || !m_SmallImage.IsValidBuffer() || !m_SmallImage.Contains(m_rcSmall)) return 0;
    if (!m_BigImage.IsValidBuffer() || !m_BigImage.Contains(m_rcBig)) return 0;
    // The copy made at SetSmallImage; missing only when its block could not
    // be allocated.
    return m_SmallCopy.IsValid() && m_SmallCopy.GetWidth() == tw && m_SmallCopy.GetHeight() == th;
}
