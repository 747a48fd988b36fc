// The batched FFTs: the plain body against a directly summed DFT (in the
// bit-reversed order the forward transform leaves), the inverse against
// n times the input, and every SIMD body against the plain one bit for bit,
// at every transform size, with packed and padded element strides and
// misaligned planes.
#include "kernels/fftbatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kernels = velto::kernels;

namespace {

const int kSizes[] = {4, 8, 16, 32, 64, 128, 256, 512, 1024};

// A batch of kFftBatch transforms of n points, `stride` doubles apart, the
// planes starting `shift` doubles into their blocks.
struct BatchData {
    BatchData(int n, std::ptrdiff_t stride, int shift, unsigned seed)
        : n(n), stride(stride), shift(shift), re(std::size_t(n) * stride + shift + 8), im(re.size()) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<double> pick(-128.0, 128.0);
        for (std::size_t i = 0; i < re.size(); ++i) {
            re[i] = pick(engine);
            im[i] = pick(engine);
        }
    }
    double Re(int k, int b) const { return re[std::size_t(shift) + std::size_t(k) * stride + std::size_t(b)]; }
    double Im(int k, int b) const { return im[std::size_t(shift) + std::size_t(k) * stride + std::size_t(b)]; }
    double* R() { return re.data() + shift; }
    double* I() { return im.data() + shift; }

    int n;
    std::ptrdiff_t stride;
    int shift;
    std::vector<double> re, im;
};

int BitReversed(int k, int n) {
    int r = 0;
    for (int bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((k & bit) ? 1 : 0);
    return r;
}

std::vector<kernels::Path> SimdPaths() {
    std::vector<kernels::Path> paths;
    for (kernels::Path p : {kernels::Path::kSse2, kernels::Path::kAvx2})
        if (kernels::FftKernelsFor(p) != nullptr) paths.push_back(p);
    return paths;
}

}  // namespace

TEST(FftBatch, PlainBodyMatchesTheDirectTransformAndInverts) {
    const kernels::FftKernelTable& plain = *kernels::FftKernelsFor(kernels::Path::kScalar);
    for (int n : kSizes) {
        kernels::FftPlan plan;
        ASSERT_TRUE(plan.Create(n)) << n;
        BatchData data(n, kernels::kFftBatch + 8, 0, 7u + unsigned(n));
        const BatchData input = data;
        plain.forward(data.R(), data.I(), data.stride, plan);
        // exp(-2 pi i m / n) in long double, m < n.
        const long double pi = std::acos(-1.0L);
        std::vector<long double> cosine(static_cast<std::size_t>(n)), sine(static_cast<std::size_t>(n));
        for (int m = 0; m < n; ++m) {
            cosine[std::size_t(m)] = std::cos(-2.0L * pi * m / n);
            sine[std::size_t(m)] = std::sin(-2.0L * pi * m / n);
        }
        double worst = 0.0;
        for (int b = 0; b < kernels::kFftBatch; ++b)
            for (int p = 0; p < n; ++p) {
                const int f = BitReversed(p, n);
                long double sr = 0.0L, si = 0.0L;
                for (int k = 0; k < n; ++k) {
                    const std::size_t m = std::size_t(std::int64_t(f) * k % n);
                    sr += input.Re(k, b) * cosine[m] - input.Im(k, b) * sine[m];
                    si += input.Re(k, b) * sine[m] + input.Im(k, b) * cosine[m];
                }
                worst = std::max(worst, double(std::fabs(sr - data.Re(p, b)) + std::fabs(si - data.Im(p, b))));
            }
        // Entries reach about 128 sqrt(n); the transform is good to a few units
        // of 2^-53 of that per level.
        EXPECT_LT(worst, 1e-12 * 128.0 * n) << "n " << n;

        plain.inverse(data.R(), data.I(), data.stride, plan);
        double back = 0.0;
        for (int b = 0; b < kernels::kFftBatch; ++b)
            for (int k = 0; k < n; ++k)
                back = std::max(back, std::fabs(data.Re(k, b) - n * input.Re(k, b)) +
                                          std::fabs(data.Im(k, b) - n * input.Im(k, b)));
        EXPECT_LT(back, 1e-12 * 128.0 * n) << "n " << n;
        // Nothing outside the batch's elements is touched.
        for (std::size_t i = 0; i < data.re.size(); ++i) {
            const std::ptrdiff_t offset = std::ptrdiff_t(i) % data.stride;
            if (offset >= kernels::kFftBatch || i >= std::size_t(n) * data.stride) {
                ASSERT_EQ(data.re[i], input.re[i]) << "n " << n << " index " << i;
                ASSERT_EQ(data.im[i], input.im[i]) << "n " << n << " index " << i;
            }
        }
    }
}

TEST(FftBatch, SimdBodiesEqualThePlainBody) {
    const kernels::FftKernelTable& plain = *kernels::FftKernelsFor(kernels::Path::kScalar);
    std::vector<std::pair<kernels::Path, const kernels::FftKernelTable*>> bodies;
    for (kernels::Path path : SimdPaths()) bodies.push_back({path, kernels::FftKernelsFor(path)});
    // The AVX2 body also where the path takes the AVX-512 one.
    if (kernels::HasByteQuads(kernels::Path::kAvx2))
        bodies.push_back({kernels::Path::kAvx2, &kernels::avx2::kFftTable});
    for (const auto& body : bodies) {
        const kernels::Path path = body.first;
        const kernels::FftKernelTable& simd = *body.second;
        for (int n : kSizes)
            for (std::ptrdiff_t stride : {std::ptrdiff_t(kernels::kFftBatch), std::ptrdiff_t(n + 8)})
                for (int shift : {0, 1, 3}) {
                    const std::string what = "path " + std::to_string(int(path)) + " n " + std::to_string(n) +
                                             " stride " + std::to_string(stride) + " shift " + std::to_string(shift);
                    kernels::FftPlan plan;
                    ASSERT_TRUE(plan.Create(n));
                    BatchData a(n, stride, shift, 99u + unsigned(n)), b = a;
                    BatchData sa(n, stride, shift, 5u), sb = sa;  // a spectrum to multiply by
                    plain.forward(a.R(), a.I(), stride, plan);
                    simd.forward(b.R(), b.I(), stride, plan);
                    ASSERT_EQ(a.re, b.re) << what << " forward";
                    ASSERT_EQ(a.im, b.im) << what << " forward";
                    plain.multiply(a.R(), a.I(), stride, sa.R(), sa.I(), stride, n);
                    simd.multiply(b.R(), b.I(), stride, sb.R(), sb.I(), stride, n);
                    ASSERT_EQ(a.re, b.re) << what << " multiply";
                    ASSERT_EQ(a.im, b.im) << what << " multiply";
                    plain.inverse(a.R(), a.I(), stride, plan);
                    simd.inverse(b.R(), b.I(), stride, plan);
                    ASSERT_EQ(a.re, b.re) << what << " inverse";
                    ASSERT_EQ(a.im, b.im) << what << " inverse";
                }
    }
}

// The copies across are the same on every path, and Scatter undoes Gather.
TEST(FftBatch, CopiesAcrossOnEveryPath) {
    for (kernels::Path path : {kernels::Path::kScalar, kernels::Path::kSse2, kernels::Path::kAvx2}) {
        const kernels::FftKernelTable* table = kernels::FftKernelsFor(path);
        if (table == nullptr) continue;
        for (int n : {8, 16, 264}) {
            const std::ptrdiff_t stride = n + 8;
            BatchData rows(n, stride, 1, 3u + unsigned(n));
            std::vector<double> batch(std::size_t(n) * kernels::kFftBatch, -1.0);
            table->gather(rows.R(), stride, n, batch.data());
            for (int l = 0; l < kernels::kFftBatch; ++l)
                for (int x = 0; x < n; ++x)
                    ASSERT_EQ(batch[std::size_t(x) * kernels::kFftBatch + std::size_t(l)],
                              rows.re[std::size_t(1 + l * stride + x)])
                        << "path " << int(path) << " n " << n << " row " << l << " column " << x;
            std::vector<double> back(rows.re.size(), 0.5);
            table->scatter(batch.data(), n, back.data() + 1, stride);
            for (int l = 0; l < kernels::kFftBatch; ++l)
                for (std::ptrdiff_t x = 0; x < stride; ++x) {
                    const std::size_t at = std::size_t(1 + l * stride + x);
                    ASSERT_EQ(back[at], x < n ? rows.re[at] : 0.5) << "path " << int(path) << " n " << n;
                }
        }
    }
}

TEST(FftBatch, PlansOnlyForPowersOfTwo) {
    kernels::FftPlan plan;
    for (int n : {0, 1, 2, 3, 6, 12, -8}) EXPECT_FALSE(plan.Create(n)) << n;
    EXPECT_EQ(plan.Size(), 0);
    ASSERT_TRUE(plan.Create(32));
    EXPECT_EQ(plan.RadixFourStages(), 2);
    EXPECT_TRUE(plan.RadixTwoLast());
    ASSERT_TRUE(plan.Create(64));
    EXPECT_EQ(plan.RadixFourStages(), 3);
    EXPECT_FALSE(plan.RadixTwoLast());
}
