// The matcher's work buffers: sizing, release, copies and block reduction.
#include "matchbuffers.h"

#include "kernels/dispatch.h"
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Copies rect of source (an image or a buffer of the target's element type)
// into the target's top-left corner, as CByteBuff::CopyFrom describes.
template <class Buffer, class Source>
int CopyBufferRect(Buffer& target, const Source& source, const CRect& rect) {
    if (rect.left < 0 || rect.right > source.GetWidth() || rect.top < 0 || rect.bottom > source.GetHeight()) return 0;
    if (!target.IsValid() || target.GetHeight() < rect.Height()) return 0;
    const int n = rect.Width() < target.GetWidth() ? rect.Width() : target.GetWidth();
    if (n <= 0) return 1;
    for (int i = 0; i < rect.Height(); ++i)
        std::memcpy(target.GetDataAddress(0, i), source.GetDataAddress(rect.left, rect.top + i),
                    static_cast<std::size_t>(n) * sizeof(*target.GetData()));
    return 1;
}

// Columns of the reduction handled per step: the sums of one step live on
// the stack, whatever the image's width.
constexpr int kReduceColumns = 2048;

// Pixels read below which a reduction stays on the calling thread; larger
// ones take one thread per as many pixels.
constexpr long long kParallelReduce = 1 << 18;

// Output row y of a reduction by factor of the rectangle at (left, top),
// width outputs: the block sums (vertical sums of factor rows, then factor
// neighbours across, both by the dispatched kernels), each turned into the
// block mean rounded half up. The sum divided by the block's area in single
// precision, 0.5 added in double, truncated; for the engine's power-of-two
// factors that quotient is exact, so the rounded mean is the integer
// (block + area / 2) >> log2(area), which the block-means kernels give
// (from the rows in one step where the path has that body).
void ReduceRow(const CVeltoBuffer& image, int left, int top, int width, int factor, unsigned short* out,
               const velto::kernels::KernelTable& kernels) {
    const int step = kReduceColumns / factor * factor;
    const float area = static_cast<float>(factor * factor);
    unsigned short sums[kReduceColumns];
    int log2Factor = -1;
    for (int k = 0; k <= 4; ++k)
        if ((1 << k) == factor) log2Factor = k;
    if (log2Factor >= 0 && kernels.blockMeansRows != nullptr) {
        kernels.blockMeansRows(image.GetDataAddress(left, top), image.GetDataWidth(), width, log2Factor, out);
        return;
    }
    if (factor == 2 && kernels.means2x2 != nullptr) {
        kernels.means2x2(image.GetDataAddress(left, top), image.GetDataAddress(left, top + 1), width, out);
        return;
    }
    for (int c0 = 0; c0 < width * factor; c0 += step) {
        const int count = std::min(step, width * factor - c0);
        std::memset(sums, 0, static_cast<std::size_t>(count) * sizeof sums[0]);
        for (int j = 0; j < factor; ++j) kernels.addBytes(image.GetDataAddress(left + c0, top + j), count, sums);
        if (log2Factor >= 0) {
            kernels.blockMeans(sums, count / factor, log2Factor, out + c0 / factor);
            continue;
        }
        for (int x = 0; x < count / factor; ++x) {
            unsigned block = 0;
            for (int i = 0; i < factor; ++i) block += sums[x * factor + i];
            out[c0 / factor + x] =
                static_cast<unsigned short>(static_cast<int>(static_cast<double>(block / area) + 0.5));
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ CByteBuff

int CByteBuff::CopyFrom(CVeltoBuffer& image, CRect& rect) { return CopyBufferRect(*this, image, rect); }

int CByteBuff::CopyFrom(CByteBuff& source, CRect& rect) { return CopyBufferRect(*this, source, rect); }

// ---------------------------------------------------------------- CUShortBuff

int CUShortBuff::CopyFrom(CUShortBuff& source, CRect& rect) { return CopyBufferRect(*this, source, rect); }

int CUShortBuff::Reduce(CVeltoBuffer image, CRect& rect, int factor, int mostThreads) {
    // Sums of up to 16 x 16 pixels stay exact in 16 bits (256 x 255 = 65280).
    if (factor < 1 || factor > 16) return 0;
    if (!image.IsValidBuffer() || !image.Contains(rect)) return 0;
    const int width = rect.Width() / factor;
    const int height = rect.Height() / factor;
    if (!Create(width, height)) return 0;

    const velto::kernels::KernelTable& kernels = velto::kernels::Kernels();
    // One thread per kParallelReduce pixels read, up to the caller's limit
    // and mostThreads.
    const long long pixels = static_cast<long long>(width) * height * factor * factor;
    const int limit = mostThreads > 0 ? std::min(mostThreads, velto::parallel::Limit()) : velto::parallel::Limit();
    const int team = static_cast<int>(std::max(1LL, std::min<long long>({limit, pixels / kParallelReduce, height})));
    // The members take bands of about a quarter of kParallelReduce pixels
    // in turn, so one the system holds up delays the rest by one band at
    // most; every row is the same whoever reduces it.
    const long long rowPixels = static_cast<long long>(width) * factor * factor;
    const int band =
        static_cast<int>(std::max(1LL, std::min<long long>(height, kParallelReduce / 4 / std::max(1LL, rowPixels))));
    std::atomic<int> nextRow{0};
    velto::parallel::RunMembers(team, [&](int) {
        for (int y0 = nextRow.fetch_add(band, std::memory_order_relaxed); y0 < height;
             y0 = nextRow.fetch_add(band, std::memory_order_relaxed))
            for (int y = y0; y < std::min(height, y0 + band); ++y)
                ReduceRow(image, rect.left, rect.top + y * factor, width, factor, GetDataAddress(0, y), kernels);
    });
    return 1;
}
