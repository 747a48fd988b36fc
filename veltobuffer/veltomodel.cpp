// The match model's front end: parameters, ownership, forwarding to the
// engine (modelengine.cpp).
#include <veltobuffer/veltomodel.h>

#include "maskedsearch.h"
#include "modelengine.h"

#include <new>

stVeltoModelParam::stVeltoModelParam() : dAngleStart(0.0), dAngleExtent(0.0), dAngleStep(0.0) {}

CVeltoModel::CVeltoModel() = default;
CVeltoModel::~CVeltoModel() = default;
// Moving hands over the model data, so the source is left without a model and its IsValid returns
// 0.
CVeltoModel::CVeltoModel(CVeltoModel&& other) noexcept = default;
CVeltoModel& CVeltoModel::operator=(CVeltoModel&& other) noexcept = default;

// The old model is dropped first, so a failed call leaves no model at all. The new one is built
// aside and stored only when complete, so Find never sees a half-built one.
int CVeltoModel::Create(const CVeltoBuffer& tpl, const CRect& rect, const CVeltoBuffer* mask,
                        const stVeltoModelParam& param) {
    m_pData.reset();
    std::unique_ptr<velto::detail::ModelData> data(new (std::nothrow) velto::detail::ModelData);
    if (!data || !data->Create(tpl, rect, mask, param)) return 0;
    // Find picks its search by this same test, so the preparation must depend on exactly the same
    // condition.
    if (velto::detail::MaskedUnturned(*data)) velto::detail::PrepareMaskedUnturned(*data);
    m_pData = std::move(data);
    return 1;
}

int CVeltoModel::IsValid() const { return m_pData ? 1 : 0; }

// Returns -1 with an empty list when there is no model; otherwise the result is that of the chosen
// search.
int CVeltoModel::Find(const CVeltoBuffer& image, const CRect& rect, std::vector<stVeltoMatchResult>& matches,
                      const stVeltoFindParam& param) const {
    if (!m_pData) {
        matches.clear();
        return -1;
    }
    // A masked part without turns: the search shaped as the matcher's own.
    if (velto::detail::MaskedUnturned(*m_pData))
        return velto::detail::FindMaskedUnturned(*m_pData, image, rect, matches, param);
    return m_pData->Find(image, rect, matches, param);
}

// Without a model the size and the angle step read as 0.
int CVeltoModel::GetWidth() const { return m_pData ? m_pData->Width() : 0; }
int CVeltoModel::GetHeight() const { return m_pData ? m_pData->Height() : 0; }
double CVeltoModel::GetAngleStep() const { return m_pData ? m_pData->Step() : 0.0; }
