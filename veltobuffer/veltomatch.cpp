// The matcher's front end: rectangle normalisation and forwarding to the
// engine.
#include <veltobuffer/veltomatch.h>

#include "matchimpl.h"

#include <new>

// Clamps the fields in place: nLevel ends within 0 to 4, so 7 becomes 4, and dThreshold is capped
// at 0.99 with no lower limit applied.
void stVeltoMatchParam::Validate() {
    if (nLevel < 0) nLevel = 0;
    if (nLevel > 4) nLevel = 4;
    if (dThreshold > 0.99) dThreshold = 0.99;
}

stVeltoFindParam::stVeltoFindParam()
    : nMethod(methodZncc), nLevel(-1), dMinScore(0.5), nMaxMatches(1), dMaxOverlap(0.5), bSubPixel(1) {}

// A failed engine allocation leaves m_pImpl null instead of throwing, which is why the methods
// that use the engine test it first.
CVeltoMatch::CVeltoMatch()
    : m_rcBig(0, 0, 0, 0), m_rcSmall(0, 0, 0, 0), m_Param(), m_pImpl(new (std::nothrow) CMatchImpl) {}

// Each object owns its engine and deletes it in the destructor, so a copy needs an engine of its
// own; sharing the pointer would delete it twice.
CVeltoMatch::CVeltoMatch(const CVeltoMatch& other)
    : m_BigImage(other.m_BigImage), m_SmallImage(other.m_SmallImage), m_rcBig(other.m_rcBig),
      m_rcSmall(other.m_rcSmall), m_Param(other.m_Param), m_pImpl(new (std::nothrow) CMatchImpl) {
    if (m_pImpl != nullptr && other.m_pImpl != nullptr) m_pImpl->CopyInputsFrom(*other.m_pImpl);
}

CVeltoMatch& CVeltoMatch::operator=(const CVeltoMatch& other) {
    if (this == &other) return *this;
    m_BigImage = other.m_BigImage;
    m_SmallImage = other.m_SmallImage;
    m_rcBig = other.m_rcBig;
    m_rcSmall = other.m_rcSmall;
    m_Param = other.m_Param;
    // An engine that is already there is reused; one is created only if an earlier allocation
    // failed.
    if (m_pImpl == nullptr) m_pImpl = new (std::nothrow) CMatchImpl;
    if (m_pImpl != nullptr && other.m_pImpl != nullptr) m_pImpl->CopyInputsFrom(*other.m_pImpl);
    return *this;
}

CVeltoMatch::~CVeltoMatch() { delete m_pImpl; }

// Orders the edges, then rounds width and height down to multiples of 4 with left and top fixed.
// Left 3 and right 13 give width 10, so right becomes 11. A side shorter than 4 shrinks to 0.
void CVeltoMatch::NormalizeMatchRect(CRect& rect) {
    rect.NormalizeRect();
    // In 64 bits so that a rectangle spanning the whole int range cannot
    // overflow; the rounded edge never passes the old one, so it fits.
    const long long width = static_cast<long long>(rect.right) - rect.left;
    const long long height = static_cast<long long>(rect.bottom) - rect.top;
    rect.right = static_cast<int>(rect.left + width / 4 * 4);
    rect.bottom = static_cast<int>(rect.top + height / 4 * 4);
}

// Rounding is done on the stored copy, so the caller's rectangle keeps its values.
int CVeltoMatch::SetBigImage(CVeltoBuffer image, CRect& rect) {
    m_rcBig = rect;
    m_BigImage = image;
    NormalizeMatchRect(m_rcBig);
    if (m_pImpl == nullptr) return 0;
    return m_pImpl->SetBigImage(m_BigImage, m_rcBig);
}

int CVeltoMatch::SetSmallImage(CVeltoBuffer image, CRect& rect) {
    m_rcSmall = rect;
    m_SmallImage = image;
    NormalizeMatchRect(m_rcSmall);
    if (m_pImpl == nullptr) return 0;
    return m_pImpl->SetSmallImage(m_SmallImage, m_rcSmall);
}

// Only stores the image and the rounded rectangle. The engine is not called, so the result is 1
// even when there is none.
int CVeltoMatch::SetBigImage2(CVeltoBuffer image, CRect& rect) {
    m_rcBig = rect;
    m_BigImage = image;
    NormalizeMatchRect(m_rcBig);
    return 1;
}

int CVeltoMatch::SetSmallImage2(CVeltoBuffer image, CRect& rect) {
    m_rcSmall = rect;
    m_SmallImage = image;
    NormalizeMatchRect(m_rcSmall);
    return 1;
}

// The engine is handed the stored copy, so nothing it changes there reaches the caller's param.
int CVeltoMatch::DoTemplateMatch(stVeltoMatchResult& result, stVeltoMatchParam& param) {
    m_Param = param;
    if (m_pImpl == nullptr) return 0;
    return m_pImpl->DoTemplateMatch(result, m_Param);
}

// Without an engine the list is emptied, so no matches from an earlier call remain beside the -1.
int CVeltoMatch::FindMatches(std::vector<stVeltoMatchResult>& matches, const stVeltoFindParam& param) {
    if (m_pImpl == nullptr) {
        matches.clear();
        return -1;
    }
    return m_pImpl->FindMatches(matches, param);
}

CVeltoMatch::MatchStatus CVeltoMatch::GetLastMatchStatus() const {
    // The engine's status is cast as it is, so its numbers must stay in step with the MatchStatus
    // enumerators.
    return m_pImpl == nullptr ? statusNotRun : static_cast<MatchStatus>(m_pImpl->GetLastStatus());
}

int CVeltoMatch::GetLastMatchLevel() const { return m_pImpl == nullptr ? -1 : m_pImpl->GetLastLevel(); }
