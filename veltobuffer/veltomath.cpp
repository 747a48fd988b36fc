/*
 * Offers pixel sums, absolute differences and correlation sums, and finds the turning point of a
 * profile with a fraction of a step. Calls on plain arrays go straight to a kernel, mostly one
 * taken from the table that k::Kernels() returns. Calls on buffers check their input, then walk
 * the rows and add up what the kernel yields. The extremum searches stand apart: they locate the
 * best sample and leave the refinement to VVertex.
 */
#include <veltobuffer/veltomath.h>

#include "kernels/ccu16.h"
#include "kernels/ccu8.h"
#include "kernels/dispatch.h"
#include "kernels/pixelsum.h"
#include "vfit.h"

#include <algorithm>
#include <limits>

namespace k = velto::kernels;

// ---------------------------------------------------------------- sums and differences

__int64 CVeltoMath::SumPixels_8u(const unsigned char* a, int n) { return k::Kernels().sum8u(a, n); }

__int64 CVeltoMath::SumPixels_16u(const unsigned short* a, int n) { return k::Kernels().sum16u(a, n); }

__int64 CVeltoMath::GetSum(CVeltoBuffer buf) {
    const int w = buf.GetWidth(), h = buf.GetHeight();
    if (buf.GetDataAddress() == nullptr || w <= 0 || h <= 0) return 0;
    __int64 total = 0;
    const auto byteSum = k::Kernels().byteSum;
    // A row stride equal to the width means there is no padding between rows, so the pixels can be
    // read as one run.
    if (buf.GetDataWidth() == w) {
        // Rows back to back: one run (in pieces an int can count), without a
        // reduction per row.
        const unsigned char* p = buf.GetDataAddress();
        // The total is counted in 64 bits and split because the kernel takes an int count. A 50000
        // x 50000 buffer holds 2500000000 bytes, taken as two pieces of 1073741824 and one of
        // 352516352.
        for (long long left = static_cast<long long>(w) * h; left > 0;) {
            const int piece = static_cast<int>(std::min<long long>(left, 1 << 30));
            total += byteSum(p, piece);
            p += piece;
            left -= piece;
        }
        return total;
    }
    for (int y = 0; y < h; ++y) total += byteSum(buf.GetDataAddress(0, y), w);
    return total;
}

double CVeltoMath::GetAverage(CVeltoBuffer buf) {
    // Formed in 64 bits: a width x height beyond 2^31 would overflow an int.
    const __int64 count = __int64(buf.GetWidth()) * buf.GetHeight();
    // No pixels means no average, so the result is NaN. It compares unequal to everything, itself
    // included, so callers must test for it with isnan.
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return double(GetSum(buf)) / double(count);
}

__int64 CVeltoMath::GetAbsDiff(unsigned char* a, unsigned char* b, int n) { return k::Kernels().absDiff8u(a, b, n); }

// Sums over two windows of the same size, one in each buffer. A width of 40 compares 32 columns,
// and one below 16 returns 0, so 0 does not prove the windows equal. The windows are not compared
// with the buffer sizes here; keeping them inside is up to the caller.
__int64 CVeltoMath::GetAbsDiff(CVeltoBuffer bufA, int x1, int y1, int w, int h, CVeltoBuffer bufB, int x2, int y2) {
    if (bufA.GetDataAddress() == nullptr || bufB.GetDataAddress() == nullptr || w < 16 || h <= 0) return 0;
    // Whole 16-byte blocks only: the last w mod 16 columns are left out.
    const int columns = w / 16 * 16;
    __int64 total = 0;
    const auto absDiff = k::Kernels().absDiff8u;
    for (int r = 0; r < h; ++r)
        total += absDiff(bufA.GetDataAddress(x1, y1 + r), bufB.GetDataAddress(x2, y2 + r), columns);
    return total;
}

// The rectangle is not normalised: inverted edges give a negative width or height, and the result
// is 0.
__int64 CVeltoMath::GetAbsDiff(CVeltoBuffer bufA, CRect rect, CVeltoBuffer bufB, int x2, int y2) {
    return GetAbsDiff(bufA, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, bufB, x2, y2);
}

// ---------------------------------------------------------------- correlation kernels

__int64 CVeltoMath::Get_CCU8_A(const unsigned char* a, int n) { return k::Kernels().squareSum8u(a, n); }

__int64 CVeltoMath::Get_CCU8_UA(const unsigned char* a, int n) { return k::Kernels().squareSum8u(a, n); }

__int64 CVeltoMath::Get_CCU8_A(const unsigned char* a, const unsigned char* b, int n) {
    // Exact for every n, as the dispatched dot product is.
    return k::Kernels().dot8u(a, b, n);
}

__int64 CVeltoMath::Get_CCU8_AUA(const unsigned char* a, const unsigned char* b, int n) {
    return k::Kernels().dot8u(a, b, n);
}

// Takes the wrapping kernel, unlike the _A and _AUA forms, so the three must not be folded into
// one.
__int64 CVeltoMath::Get_CCU8_UA(const unsigned char* a, const unsigned char* b, int n) {
    return k::Kernels().dot8uWrapping(a, b, n);
}

__int64 CVeltoMath::Get_CCU16_A(const unsigned short* a, int n) { return k::Kernels().squareSum16u(a, n); }

__int64 CVeltoMath::Get_CCU16_UA(const unsigned short* a, int n) { return k::Kernels().squareSum16u(a, n); }

__int64 CVeltoMath::Get_CCU16_A(const unsigned short* a, const unsigned short* b, int n) {
    return k::Kernels().dot16u(a, b, n);
}

__int64 CVeltoMath::Get_CCU16_AUA(const unsigned short* a, const unsigned short* b, int n) {
    return k::Kernels().dot16u(a, b, n);
}

// For 16-bit data the three two-array forms share one kernel, with no wrapping variant as there is
// for bytes.
__int64 CVeltoMath::Get_CCU16_UA(const unsigned short* a, const unsigned short* b, int n) {
    return k::Kernels().dot16u(a, b, n);
}

// The OMP_ functions name the SSE2 parallel kernels directly, so what the dispatch table selects
// has no effect on them.
__int64 CVeltoMath::OMP_CCU8_A(const unsigned char* a, int n) { return k::sse2::SquareSum8uParallel(a, n); }

__int64 CVeltoMath::OMP_CCU8_UA(const unsigned char* a, int n) { return k::sse2::SquareSum8uParallel(a, n); }

__int64 CVeltoMath::OMP_CCU8_AUA(const unsigned char* a, const unsigned char* b, int n) {
    return k::sse2::Dot8uParallel(a, b, n);
}

// The lanes are 32 bits wide and are not emptied between rows, so the result stops being the exact
// sum once a lane's share passes 4294967295. Resetting or widening them per row would change
// results for large windows. A width of 40 gives 2 blocks, leaving out the last 8 columns.
__int64 CVeltoMath::Get_CCU8(CVeltoBuffer bufA, int x1, int y1, int w, int h, CVeltoBuffer bufB, int x2, int y2) {
    if (bufA.GetDataAddress() == nullptr || bufB.GetDataAddress() == nullptr || w < 16 || h <= 0) return 0;
    // One set of lanes carries on over every row; whole blocks only.
    std::uint32_t lanes[4] = {0, 0, 0, 0};
    const int blocks = w / 16;
    const auto dot8uLanes = k::Kernels().dot8uLanes;
    for (int r = 0; r < h; ++r)
        dot8uLanes(bufA.GetDataAddress(x1, y1 + r), bufB.GetDataAddress(x2, y2 + r), blocks, lanes);
    return k::LaneTotal(lanes);
}

// ---------------------------------------------------------------- extremum search

namespace {

// |x - y| for x >= y, as a double. The difference is taken unsigned so that
// profiles spanning more than the signed 64-bit range cannot overflow.
inline double Gap(__int64 x, __int64 y) { return double(std::uint64_t(x) - std::uint64_t(y)); }

}  // namespace

// Returns a position in the profile, or -1 when there is none. The strict comparison keeps the
// first of several equal minima, so a flat profile ends at index 0 and also returns -1.
double CVeltoMath::SearchMinimum(__int64* values, int n) {
    if (values == nullptr || n < 2) return -1.0;
    __int64 m = values[0];
    int k = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] < m) {
            m = values[i];
            k = i;
        }
    // The fit needs a neighbour on both sides, so an extremum on the first or last sample is
    // refused. With two samples that is bound to happen.
    if (k == 0 || k == n - 1) return -1.0;
    const __int64 L = values[k - 1], R = values[k + 1];
    // Both gaps are non-negative because m is the minimum. For 7, 2, 4 the call gets k = 1, gaps 5
    // and 2, and true because the right neighbour is the closer one. Equal neighbours also give
    // true here.
    return velto::detail::VVertex(k, Gap(L, m), Gap(R, m), !(L < R));
}

double CVeltoMath::SearchMaximum(__int64* values, int n) {
    if (values == nullptr || n < 2) return -1.0;
    __int64 M = values[0];
    int k = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] > M) {
            M = values[i];
            k = i;
        }
    if (k == 0 || k == n - 1) return -1.0;
    const __int64 L = values[k - 1], R = values[k + 1];
    // The mirror of the minimum case: for 1, 8, 5 the gaps are 7 and 3 and the flag is true, the
    // right neighbour being closer. Equal neighbours give false here, the opposite of
    // SearchMinimum.
    return velto::detail::VVertex(k, Gap(M, L), Gap(M, R), L < R);
}
