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

// The sizes take in both plan shapes: powers of four such as 64, done with radix-four stages
// alone, and the ones between such as 32, which end in a radix-two stage.
const int kSizes[] = {4, 8, 16, 32, 64, 128, 256, 512, 1024};

// A batch of kFftBatch transforms of n points, `stride` doubles apart, the
// planes starting `shift` doubles into their blocks.
struct BatchData {
    // Every element gets a random value, the gaps between points and the tail included, so a write
    // outside the batch shows up in a later comparison. The stride must be at least kFftBatch, or
    // neighbouring points would overlap. re has to stay declared before im, whose length is taken
    // from it.
    BatchData(int n, std::ptrdiff_t stride, int shift, unsigned seed)
        : n(n), stride(stride), shift(shift), re(std::size_t(n) * stride + shift + 8), im(re.size()) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<double> pick(-128.0, 128.0);
        for (std::size_t i = 0; i < re.size(); ++i) {
            re[i] = pick(engine);
            im[i] = pick(engine);
        }
    }
    // The transforms of a batch lie side by side: point k of transform b is at shift + k * stride
    // + b. With stride 16 and shift 1, point 2 of transform 3 is element 1 + 32 + 3 = 36.
    double Re(int k, int b) const { return re[std::size_t(shift) + std::size_t(k) * stride + std::size_t(b)]; }
    double Im(int k, int b) const { return im[std::size_t(shift) + std::size_t(k) * stride + std::size_t(b)]; }
    // The pointer is worked out from this object's own vector at each call, so a copied BatchData
    // hands the kernels its own planes and not those of the original.
    double* R() { return re.data() + shift; }
    double* I() { return im.data() + shift; }

    int n;
    std::ptrdiff_t stride;
    int shift;
    std::vector<double> re, im;
};

// Takes the bits of k from the lowest up and pushes each into r from the right. For k = 3, n = 8,
// r goes 1, 3, 6. n must be a power of two; the mapping is then its own inverse, so it serves from
// position to frequency and back.
int BitReversed(int k, int n) {
    int r = 0;
    for (int bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((k & bit) ? 1 : 0);
    return r;
}

// The scalar path is left out because it is the reference the others are held to. A path whose
// table is null is skipped, so on such a machine the tests simply compare fewer bodies.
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
        // The stride leaves 8 doubles unused after each point; the last loop of this test looks
        // there for stray writes.
        BatchData data(n, kernels::kFftBatch + 8, 0, 7u + unsigned(n));
        // Both transforms work in place, so the input is kept aside for the direct sum, the round
        // trip and the check of the gaps.
        const BatchData input = data;
        plain.forward(data.R(), data.I(), data.stride, plan);
        // exp(-2 pi i m / n) in long double, m < n.
        const long double pi = std::acos(-1.0L);
        // One period of the roots is enough, as the power f * k is only needed modulo n. It also
        // keeps the angles below one full turn, where long double cosines and sines lose least.
        std::vector<long double> cosine(static_cast<std::size_t>(n)), sine(static_cast<std::size_t>(n));
        for (int m = 0; m < n; ++m) {
            cosine[std::size_t(m)] = std::cos(-2.0L * pi * m / n);
            sine[std::size_t(m)] = std::sin(-2.0L * pi * m / n);
        }
        double worst = 0.0;
        for (int b = 0; b < kernels::kFftBatch; ++b)
            for (int p = 0; p < n; ++p) {
                // Position p of the forward result holds frequency BitReversed(p, n): for n = 8,
                // position 1 holds frequency 4.
                const int f = BitReversed(p, n);
                long double sr = 0.0L, si = 0.0L;
                for (int k = 0; k < n; ++k) {
                    // For n = 8, f = 6 and k = 7 the power 42 reduces to entry 2.
                    const std::size_t m = std::size_t(std::int64_t(f) * k % n);
                    // The complex product of the input and the root, real part here and imaginary
                    // part on the next line, summed in long double so the reference's own rounding
                    // stays well under the tolerance.
                    sr += input.Re(k, b) * cosine[m] - input.Im(k, b) * sine[m];
                    si += input.Re(k, b) * sine[m] + input.Im(k, b) * cosine[m];
                }
                // The sum of the two absolute differences is never less than the modulus of the
                // complex error, so the bound is on the strict side.
                worst = std::max(worst, double(std::fabs(sr - data.Re(p, b)) + std::fabs(si - data.Im(p, b))));
            }
        // Entries reach about 128 sqrt(n); the transform is good to a few units
        // of 2^-53 of that per level.
        EXPECT_LT(worst, 1e-12 * 128.0 * n) << "n " << n;

        // The inverse takes the bit-reversed order as the forward transform left it and gives back
        // natural order, without dividing by n. That is why the result is held against n times the
        // input.
        plain.inverse(data.R(), data.I(), data.stride, plan);
        double back = 0.0;
        for (int b = 0; b < kernels::kFftBatch; ++b)
            for (int k = 0; k < n; ++k)
                back = std::max(back, std::fabs(data.Re(k, b) - n * input.Re(k, b)) +
                                          std::fabs(data.Im(k, b) - n * input.Im(k, b)));
        // n times an input entry reaches 128 n, so this allows an error of 1e-12 relative to the
        // largest value: about 1.3e-7 at n = 1024.
        EXPECT_LT(back, 1e-12 * 128.0 * n) << "n " << n;
        // Nothing outside the batch's elements is touched.
        for (std::size_t i = 0; i < data.re.size(); ++i) {
            // The remainder is the place within a point only because shift is 0 here. Places from
            // kFftBatch on are gaps, and indices from n * stride on are the tail; both must have
            // come through the two transforms unchanged.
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
                    // Shifts of 1 and 3 doubles put the planes 8 and 24 bytes into their blocks,
                    // so a body that counts on 16 or 32 byte alignment is caught. The copy gives
                    // both bodies identical input, gaps included.
                    BatchData a(n, stride, shift, 99u + unsigned(n)), b = a;
                    // Random values will do for the spectrum, since the bodies are only compared
                    // with each other. Each body gets its own copy.
                    BatchData sa(n, stride, shift, 5u), sb = sa;  // a spectrum to multiply by
                    plain.forward(a.R(), a.I(), stride, plan);
                    simd.forward(b.R(), b.I(), stride, plan);
                    // The whole vectors are compared, so a SIMD store that spills into a gap fails
                    // here too. The assertion ends the test at the first mismatch, which means
                    // each later step starts from equal data and a failure names the step that
                    // caused it.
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
        // 264 is no power of two: the copies take a row length and no plan, so they must work for
        // lengths that have no transform.
        for (int n : {8, 16, 264}) {
            const std::ptrdiff_t stride = n + 8;
            BatchData rows(n, stride, 1, 3u + unsigned(n));
            // The batch is packed, with stride kFftBatch, and gather transposes into it: column x
            // of row l goes to x * kFftBatch + l. The fill of -1.0 shows up any element left
            // unwritten.
            std::vector<double> batch(std::size_t(n) * kernels::kFftBatch, -1.0);
            table->gather(rows.R(), stride, n, batch.data());
            for (int l = 0; l < kernels::kFftBatch; ++l)
                for (int x = 0; x < n; ++x)
                    ASSERT_EQ(batch[std::size_t(x) * kernels::kFftBatch + std::size_t(l)],
                              rows.re[std::size_t(1 + l * stride + x)])
                        << "path " << int(path) << " n " << n << " row " << l << " column " << x;
            // Scatter must write n elements of each row and leave the 8 after them alone. With n =
            // 8 the stride is 16, and columns 8 to 15 must still be 0.5 afterwards.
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
    // 2 is refused although it is a power of two; the smallest size the tests create is 4. Zero
    // and negative sizes must give false as well.
    for (int n : {0, 1, 2, 3, 6, 12, -8}) EXPECT_FALSE(plan.Create(n)) << n;
    // A refused Create leaves a fresh plan at size 0.
    EXPECT_EQ(plan.Size(), 0);
    ASSERT_TRUE(plan.Create(32));
    // 32 = 4 * 4 * 2, two radix-four stages and one radix-two stage at the end.
    EXPECT_EQ(plan.RadixFourStages(), 2);
    EXPECT_TRUE(plan.RadixTwoLast());
    // The same plan is created again at another size, and nothing of the previous one may remain:
    // 64 = 4 * 4 * 4 needs no radix-two stage.
    ASSERT_TRUE(plan.Create(64));
    EXPECT_EQ(plan.RadixFourStages(), 3);
    EXPECT_FALSE(plan.RadixTwoLast());
}

namespace {

// Every body there is here, the AVX2 one also where the path takes the
// AVX-512 one.
std::vector<std::pair<std::string, const kernels::FftKernelTable*>> EveryBody() {
    std::vector<std::pair<std::string, const kernels::FftKernelTable*>> bodies;
    for (kernels::Path path : {kernels::Path::kScalar, kernels::Path::kSse2, kernels::Path::kAvx2})
        if (const kernels::FftKernelTable* table = kernels::FftKernelsFor(path))
            bodies.push_back({"path " + std::to_string(int(path)), table});
    if (kernels::HasByteQuads(kernels::Path::kAvx2)) bodies.push_back({"avx2 body", &kernels::avx2::kFftTable});
    return bodies;
}

// Comparing the bits is stricter than ==, which takes -0.0 for 0.0: the zeros past the rows and
// the width must be positive ones.
std::uint64_t Bits(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

template <typename Element>
void CheckWiden(const std::string& body, const kernels::FftKernelTable& table, int maxValue) {
    std::mt19937 engine(17u);
    std::uniform_int_distribution<int> pick(0, maxValue);
    // The middle of the range: 128 for 255, 32768 for 65535, 512 for 1023. Bytes thus become -128
    // to 127.
    const double offset = double((maxValue + 1) / 2);
    for (int n : {8, 16, 32})
        for (int rows = 0; rows <= kernels::kFftBatch; ++rows)
            for (int width = 0; width <= n; ++width)
                for (int shift : {0, 1, 3}) {
                    // The 5 elements between rows hold random values too, so a body that reads on
                    // past the width puts a wrong value where zero is wanted.
                    const std::ptrdiff_t stride = width + 5;
                    // Exactly the elements the call may read: a read past the
                    // last row's width leaves the block (AddressSanitizer).
                    const std::size_t size =
                        rows > 0 ? std::size_t(shift) + std::size_t(rows - 1) * std::size_t(stride) + std::size_t(width)
                                 : std::size_t(shift) + 1;
                    // With 3 rows of width 10 at shift 1 the stride is 15 and the block ends after
                    // 1 + 2 * 15 + 10 = 41 elements. Without rows one element is kept past the
                    // shift, so that source still points into the block.
                    std::vector<Element> image(size);
                    for (Element& e : image) e = Element(pick(engine));
                    // The fill is not zero, so the body has to write the zeros itself, also when
                    // rows or width is 0.
                    std::vector<double> batch(std::size_t(n) * kernels::kFftBatch, -7.0);
                    const Element* source = image.data() + shift;
                    // Both branches are compiled for either Element, hence the casts; only the one
                    // matching the element size runs.
                    if (sizeof(Element) == 1)
                        table.widen8(reinterpret_cast<const unsigned char*>(source), stride, rows, width, offset, n,
                                     batch.data());
                    else
                        table.widen16(reinterpret_cast<const unsigned short*>(source), stride, rows, width, offset, n,
                                      batch.data());
                    for (int x = 0; x < n; ++x)
                        for (int l = 0; l < kernels::kFftBatch; ++l) {
                            // The bounds are tested before source is read, which keeps the test
                            // itself inside the exactly sized block.
                            const double want = l < rows && x < width ? double(source[l * stride + x]) - offset : 0.0;
                            ASSERT_EQ(Bits(batch[std::size_t(x) * kernels::kFftBatch + std::size_t(l)]), Bits(want))
                                << body << " bytes " << sizeof(Element) << " n " << n << " rows " << rows << " width "
                                << width << " shift " << shift << " at " << x << "," << l;
                        }
                }
}

}  // namespace

// Every body's conversion of image rows into a batch: the centred values
// across, zero past the rows and the width, nothing read outside them.
TEST(FftBatch, WidenFillsTheBatchOnEveryBody) {
    for (const auto& body : EveryBody()) {
        CheckWiden<unsigned char>(body.first, *body.second, 255);
        CheckWiden<unsigned short>(body.first, *body.second, 65535);
        // Sixteen-bit elements with a smaller range: the centre must come from the offset passed
        // in, not from the element type.
        CheckWiden<unsigned short>(body.first, *body.second, 1023);
    }
}

// Every body's rounding: the nearest integer (ties to even) plus the
// constant and the window terms, the largest distance met, nothing written
// past n, at every length and alignment.
TEST(FftBatch, RoundGivesTheNearestIntegerOnEveryBody) {
    std::mt19937 engine(23u);
    // Up to 2^40 a double still has bits to spare for the fraction, so base + 0.5 is an exact tie.
    std::uniform_int_distribution<std::int64_t> whole(-(std::int64_t(1) << 40), std::int64_t(1) << 40);
    // Staying short of 0.5 keeps base the nearest integer.
    std::uniform_real_distribution<double> near(-0.45, 0.45);
    std::uniform_int_distribution<std::int64_t> window(-(std::int64_t(1) << 45), std::int64_t(1) << 45);
    const __int64 add = -123456789012LL;
    // Larger than any sum the test can produce, as those stay below 2^45 + 2^40, so a guard that
    // survives cannot be a result.
    const __int64 guard = 0x5A5A5A5A5A5ALL;
    for (const auto& body : EveryBody())
        for (int n = 0; n <= 40; ++n)
            for (int shift = 0; shift < 8; ++shift)
                for (bool withWindows : {false, true}) {
                    // The row ends right at n, while out has 9 more elements to catch stores past
                    // the end.
                    std::vector<double> row(std::size_t(shift + n));
                    std::vector<__int64> windows(row.size()), out(row.size() + 9, guard);
                    for (int x = 0; x < n; ++x) {
                        const double base = double(whole(engine));
                        // Every seventh an exact tie, to be rounded to even.
                        row[std::size_t(shift + x)] = x % 7 == 3 ? base + 0.5 : base + near(engine);
                        windows[std::size_t(shift + x)] = window(engine);
                    }
                    // A null windows pointer means no window term is added.
                    const double largest = body.second->round(
                        row.data() + shift, n, add, withWindows ? windows.data() + shift : nullptr, out.data() + shift);
                    double want = 0.0;
                    for (int x = 0; x < n; ++x) {
                        const double v = row[std::size_t(shift + x)];
                        // nearbyint follows the current rounding mode, which by default is nearest
                        // with ties to even.
                        const double nearest = std::nearbyint(v);
                        want = std::max(want, std::fabs(v - nearest));
                        const __int64 expected =
                            __int64(nearest) + add + (withWindows ? windows[std::size_t(shift + x)] : 0);
                        ASSERT_EQ(out[std::size_t(shift + x)], expected)
                            << body.first << " n " << n << " shift " << shift << " at " << x << " value " << v;
                    }
                    // Exact equality is fair, as a double minus its nearest integer has no
                    // rounding error. From n = 4 on a tie is present and the value is 0.5; shorter
                    // rows test the ordinary distances. For n = 0 it must be 0.
                    EXPECT_EQ(largest, want) << body.first << " n " << n << " shift " << shift;
                    for (std::size_t i = 0; i < out.size(); ++i) {
                        // The elements before shift are checked as well, so a body may not align
                        // its stores by starting early.
                        if (i < std::size_t(shift) || i >= std::size_t(shift + n)) {
                            ASSERT_EQ(out[i], guard) << body.first << " n " << n << " shift " << shift << " at " << i;
                        }
                    }
                }
}

// The fused column step gives the bits of Forward, Multiply and Inverse
// called one after another, on every body, size and stride.
TEST(FftBatch, CorrelateEqualsForwardMultiplyInverse) {
    for (const auto& body : EveryBody())
        for (int n : kSizes)
            for (std::ptrdiff_t stride : {std::ptrdiff_t(kernels::kFftBatch), std::ptrdiff_t(n + 8)})
                for (int shift : {0, 3}) {
                    kernels::FftPlan plan;
                    ASSERT_TRUE(plan.Create(n));
                    BatchData a(n, stride, shift, 41u + unsigned(n)), b = a;
                    // The spectrum has its own stride and shift, so a body that used the data's
                    // stride for it would give different results.
                    BatchData s(n, stride + 16, 1, 7u);
                    const kernels::FftKernelTable& t = *body.second;
                    t.forward(a.R(), a.I(), stride, plan);
                    t.multiply(a.R(), a.I(), stride, s.R(), s.I(), stride + 16, n);
                    t.inverse(a.R(), a.I(), stride, plan);
                    // The separate calls ran on a, the fused one runs on b from the same starting
                    // values. Each body is compared with its own three steps.
                    t.correlate(b.R(), b.I(), stride, plan, s.R(), s.I(), stride + 16);
                    ASSERT_EQ(a.re, b.re) << body.first << " n " << n << " stride " << stride << " shift " << shift;
                    ASSERT_EQ(a.im, b.im) << body.first << " n " << n << " stride " << stride << " shift " << shift;
                }
}
