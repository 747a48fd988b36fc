// The weights of the batched FFTs, their plain body and the choice of body
// (kernels/fftbatch.h).
#include "kernels/fftbatch.h"

#include "kernels/fftbatch_body.h"

#include <cmath>
#include <new>

namespace velto {
namespace kernels {

// Each weight is cos and sin of -2 pi m j / 4q (m = 1, 2, 3), the angle
// formed from the exact integer m j: within 16 units in the last place of
// the true weight, which is what the correlator's error bound assumes.
bool FftPlan::Create(int n) {
    m_N = 0;
    m_RadixTwoLast = false;
    m_Stages.clear();
    m_Weights.clear();
    if (n < 4 || (n & (n - 1)) != 0) return false;
    try {
        std::size_t total = 0;
        for (int q = n / 4; q >= 1; q /= 4) total += 6 * static_cast<std::size_t>(q);
        m_Weights.resize(total);
        const double twoPi = 2.0 * std::acos(-1.0);
        std::size_t at = 0;
        int group = n;
        for (; group >= 4; group /= 4) {
            const int q = group / 4;
            double* w = m_Weights.data() + at;
            for (int j = 0; j < q; ++j)
                for (int m = 1; m <= 3; ++m) {
                    const double angle = -twoPi * double(m * j) / double(group);
                    w[(2 * m - 2) * q + j] = std::cos(angle);
                    w[(2 * m - 1) * q + j] = std::sin(angle);
                }
            m_Stages.push_back(Stage{q, w});
            at += 6 * static_cast<std::size_t>(q);
        }
        m_RadixTwoLast = group == 2;
    } catch (const std::bad_alloc&) {
        m_Stages.clear();
        m_Weights.clear();
        return false;
    }
    m_N = n;
    return true;
}

namespace scalar {
const FftKernelTable kFftTable = fftbody::Batch<fftbody::ScalarOps>::Table();
}  // namespace scalar

const FftKernelTable* FftKernelsFor(Path path) {
    if (!PathAvailable(path)) return nullptr;
    switch (path) {
        // Where the AVX2 table takes the AVX-512 bodies, so does the FFT's.
        case Path::kAvx2: return HasByteQuads(path) ? avx512::FftTable() : &avx2::kFftTable;
        case Path::kSse2: return &sse2::kFftTable;
        case Path::kScalar: return &scalar::kFftTable;
    }
    return nullptr;
}

const FftKernelTable& FftKernels() {
    const FftKernelTable* table = FftKernelsFor(Kernels().path);
    return table != nullptr ? *table : scalar::kFftTable;
}

}  // namespace kernels
}  // namespace velto
