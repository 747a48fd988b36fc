// The matching engine: inputs, cached reduced images and the coarse-to-fine
// search.
#include "matchimpl.h"

#include <cmath>
#include <cstddef>
#include <mutex>

namespace {

using velto::detail::kAnyScore;

// The large work blocks of the last engine destroyed, for the next engine
// made: a search with a new matcher (one per frame and template) would
// otherwise fetch its score surface, reduced image and tile work space from
// the system again, page by page, and prepare the template's transform
// again. Held only up to kSpareBytes; one set for the process.
struct CSpareWork {
    CResultBufferFloat score;
    CUShortBuff bigReduced;
    CByteBuff bigRegion;
    CTileWork tiles;
};
constexpr std::size_t kSpareBytes = std::size_t(64) << 20;

// Never destroyed: an engine may be destroyed during the program's exit.
CSpareWork& Spare() {
    static CSpareWork* const spare = new CSpareWork;
    return *spare;
}
std::mutex& SpareLock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

template <class T>
std::size_t Bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// The blocks' sizes, but for the transform's own work space (which its
// budget bounds).
std::size_t WorkBytes(const CResultBufferFloat& score, const CUShortBuff& bigReduced, const CByteBuff& bigRegion,
                      const CTileWork& tiles) {
    std::size_t bytes = std::size_t(score.GetCapacity()) * sizeof(float) +
                        std::size_t(bigReduced.GetCapacity()) * sizeof(unsigned short) +
                        std::size_t(bigRegion.GetCapacity()) + Bytes(tiles.templ) + Bytes(tiles.templ4) +
                        Bytes(tiles.transformTemplate) + Bytes(tiles.best);
    for (const CTileScratch& s : tiles.scratch)
        bytes += Bytes(s.window) + Bytes(s.dots) + Bytes(s.columns) + Bytes(s.columns32) + Bytes(s.quads) +
                 Bytes(s.windows) + Bytes(s.values);
    return bytes;
}

void Zero(stVeltoMatchResult& result) {
    result.dX = 0.0;
    result.dY = 0.0;
    result.dScore = 0.0;
    result.dAngle = 0.0;
}

// Exchanges the engine's work blocks with the spare set, under its lock.
void SwapWithSpare(CResultBufferFloat& score, CUShortBuff& bigReduced, CByteBuff& bigRegion, CTileWork& tiles) {
    std::lock_guard<std::mutex> hold(SpareLock());
    CSpareWork& spare = Spare();
    score.Swap(spare.score);
    bigReduced.Swap(spare.bigReduced);
    bigRegion.Swap(spare.bigRegion);
    tiles.Swap(spare.tiles);
}

}  // namespace

CMatchImpl::CMatchImpl()
    : m_Param(), m_bSmallChanged(1), m_bBigChanged(1), m_rcBig(0, 0, 0, 0), m_rcSmall(0, 0, 0, 0), m_nSmallFactor(0),
      m_nBigFactor(0), m_nSmallReductions(0), m_nBigReductions(0), m_nLastStatus(CVeltoMatch::statusNotRun),
      m_nLastLevel(-1), m_bFindZncc(1) {
    // The spare blocks, if any: their contents are stale, and every buffer
    // is written before it is read (the reduced image is marked stale above).
    SwapWithSpare(m_Score, m_BigReduced, m_BigRegion, m_Tiles);
}

CMatchImpl::~CMatchImpl() {
    // This engine's blocks become the spare set unless they are too large;
    // the blocks they replace are freed with this engine.
    if (WorkBytes(m_Score, m_BigReduced, m_BigRegion, m_Tiles) > kSpareBytes) return;
    SwapWithSpare(m_Score, m_BigReduced, m_BigRegion, m_Tiles);
}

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
    for (int l = 0; l < 4; ++l) m_bFindTemplateReduced[l] = m_bFindPrepared[l] = false;
    m_bFindNccScaleKnown = false;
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

int CMatchImpl::EnsureReduced(int f, int mostThreads) {
    if (!m_SmallReduced.IsValid() || m_bSmallChanged || m_nSmallFactor != f) {
        if (!m_SmallReduced.Reduce(m_SmallImage, m_rcSmall, f)) return 0;
        m_bSmallChanged = 0;
        m_nSmallFactor = f;
        ++m_nSmallReductions;
    }
    if (!m_BigReduced.IsValid() || m_bBigChanged || m_nBigFactor != f) {
        if (!m_BigReduced.Reduce(m_BigImage, m_rcBig, f, mostThreads)) return 0;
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
