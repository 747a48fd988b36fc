// The owning buffers COwnerBuffer and CDynamicBuffer.
#include <veltobuffer/inspectionbuffer.h>

#include "blockalloc.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <new>

// ---------------------------------------------------------------- block allocation

namespace velto::detail {
namespace {
std::atomic<int> g_failNext{0};
std::atomic<long> g_allocations{0};
}  // namespace

unsigned char* AllocateBlock(std::size_t bytes) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    int pending = g_failNext.load(std::memory_order_relaxed);
    while (pending > 0) {
        if (g_failNext.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) return nullptr;
    }
    return new (std::nothrow) unsigned char[bytes];
}

void FreeBlock(unsigned char* block) { delete[] block; }

void FailNextAllocations(int count) { g_failNext.store(count, std::memory_order_relaxed); }

long AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace velto::detail

// ---------------------------------------------------------------- COwnerBuffer

namespace {
// The block holds this many bytes beyond the pixel data it was obtained for.
constexpr int kBlockSlack = 16;
}  // namespace

COwnerBuffer::COwnerBuffer(int width, int height)
    : CVeltoBuffer(nullptr, width, height), m_Capacity(0), m_Block(nullptr) {
    COwnerBuffer::SetSize(width, height);
}

COwnerBuffer::COwnerBuffer(COwnerBuffer&& other) noexcept
    : CVeltoBuffer(other), m_Capacity(other.m_Capacity), m_Block(other.m_Block) {
    m_Data = m_Block;
    other.m_Block = nullptr;
    other.m_Capacity = 0;
    other.m_Data = nullptr;
    other.CVeltoBuffer::SetSize(0, 0);
}

COwnerBuffer& COwnerBuffer::operator=(COwnerBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        CVeltoBuffer::operator=(other);
        m_Capacity = other.m_Capacity;
        m_Block = other.m_Block;
        m_Data = m_Block;
        other.m_Block = nullptr;
        other.m_Capacity = 0;
        other.m_Data = nullptr;
        other.CVeltoBuffer::SetSize(0, 0);
    }
    return *this;
}

COwnerBuffer::~COwnerBuffer() { Release(); }

void COwnerBuffer::Release() {
    velto::detail::FreeBlock(m_Block);
    m_Block = nullptr;
    m_Capacity = 0;
    m_Data = nullptr;
}

void COwnerBuffer::ReleaseSpace() {
    Release();
    CVeltoBuffer::SetSize(0, 0);
}

int COwnerBuffer::SetSize(int width, int height) {
    // Re-aim at the own block first: a ChangeData made through a base
    // reference must not survive a resize.
    m_Data = m_Block;
    // Both sizes must be positive: two negative ones would multiply to a
    // positive byte count for a geometry that has no pixels.
    if (width < 1 || height < 1) {
        CVeltoBuffer::SetSize(0, 0);
        return 0;
    }
    const long long size = static_cast<long long>(ChangeDataWidth(width)) * height;
    if (size <= m_Capacity) {
        CVeltoBuffer::SetSize(width, height);
        return IsValidBuffer();
    }
    ReleaseSpace();
    // Views address pixels with 32-bit products, and the block carries 16
    // bytes of slack: anything larger cannot be served.
    if (size > INT_MAX - kBlockSlack) return 0;
    unsigned char* block = velto::detail::AllocateBlock(static_cast<std::size_t>(size) + kBlockSlack);
    if (block == nullptr) return 0;
    m_Block = block;
    m_Data = block;
    m_Capacity = static_cast<int>(size);
    CVeltoBuffer::SetSize(width, height);
    return IsValidBuffer();
}

// ---------------------------------------------------------------- CDynamicBuffer

void CDynamicBuffer::FillBuffer(const CVeltoBuffer& source, const CRect& rect) {
    // Extents in 64 bits: far-apart edges must not overflow; sizes beyond int
    // cannot be served anyway.
    const auto extent = [](int from, int to) {
        const long long e = static_cast<long long>(to) - from;
        return e < 0 ? 0 : e > INT_MAX ? INT_MAX : static_cast<int>(e);
    };
    // The source as it stands before the resize: it may be this buffer
    // itself, whose geometry the resize changes. A rect inside it always fits
    // the block, so the block stays and the rows move forward in place.
    const CVeltoBuffer from(source);
    SetSize(extent(rect.left, rect.right), extent(rect.top, rect.bottom));
    if (!IsValidBuffer()) return;
    const bool inside = from.IsValidBuffer() && from.Contains(rect);
    assert(inside && "CDynamicBuffer::FillBuffer: rect must lie inside a source with memory");
    if (!inside) return;
    CCopyBuffer copy(*this);
    copy.FillBuffer(from, rect.left, rect.top);
}
