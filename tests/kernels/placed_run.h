// Runs of samples for kernel tests: seeded random data, placed at a chosen
// offset from a 16-byte boundary at the very end of an exact-size allocation,
// so that a kernel reading one sample too far trips AddressSanitizer.
#ifndef VELTOBUFFER_TESTS_KERNELS_PLACED_RUN_H
#define VELTOBUFFER_TESTS_KERNELS_PLACED_RUN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velto_test {

// Makes seeded random samples, copies them into aligned blocks at a chosen start offset, and
// compares a kernel with its reference on those runs. Both comparisons sweep the lengths 0 to 70
// over all start offsets, then try the caller's long lengths at three placements each. Seeds
// depend on the length alone, so the length and maximum in a failure message are enough to rebuild
// the data. A mismatch ends the comparison that found it.
template <typename T>
std::vector<T> RandomSamples(int n, unsigned maxValue, unsigned seed) {
    // The standard fixes this engine's output but not the distribution's algorithm, so a seed
    // replays the same samples only with the same standard library.
    std::mt19937 engine(seed);
    // Both bounds are inclusive. maxValue must fit T, or the cast below cuts the drawn value.
    std::uniform_int_distribution<unsigned> pick(0, maxValue);
    std::vector<T> samples(static_cast<std::size_t>(n));
    for (T& s : samples) s = static_cast<T>(pick(engine));
    return samples;
}

// The samples start `offset` samples past a 16-byte boundary and end exactly
// at the end of the block.
template <typename T>
class PlacedRun {
public:
    // Five 16-bit samples at offset 3 take (3 + 5) * 2 = 16 bytes: the data starts at byte 6 and
    // ends at byte 16, the end of the block. T must be trivially copyable, as the samples are
    // copied as raw bytes.
    PlacedRun(const std::vector<T>& samples, int offset)
        : m_Bytes((static_cast<std::size_t>(offset) + samples.size()) * sizeof(T)),
          m_Block(::operator new(m_Bytes == 0 ? 1 : m_Bytes, std::align_val_t(16))),
          m_Data(static_cast<T*>(m_Block) + offset) {
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!samples.empty()) std::memcpy(m_Data, samples.data(), samples.size() * sizeof(T));
    }
    // Memory from the aligned operator new has to go back through the delete that takes the same
    // alignment.
    ~PlacedRun() { ::operator delete(m_Block, std::align_val_t(16)); }
    // The run owns its block; a member-wise copy would free it twice.
    PlacedRun(const PlacedRun&) = delete;
    PlacedRun& operator=(const PlacedRun&) = delete;

    const T* Data() const { return m_Data; }
    // Counted in bytes, not samples: offset 3 of 16-bit samples gives 6.
    std::size_t Misalignment() const { return reinterpret_cast<std::uintptr_t>(m_Data) % 16; }

private:
    // Members are initialised in this order, and each initialiser uses the one before it, so the
    // order must stay.
    std::size_t m_Bytes;
    void* m_Block;
    T* m_Data;
};

// Holds kernel(a, n) against reference(a, n) for every length 0 ... 70 at
// every start alignment of the run, then for a few long runs. Reports the
// first mismatch of the kernel only, with everything needed to replay it.
template <typename T, typename Kernel, typename Reference>
void ExpectSameOneOperand(const char* name, Kernel kernel, Reference reference, unsigned maxValue,
                          const std::vector<int>& longLengths) {
    // 16 start offsets for bytes, 8 for 16-bit samples.
    const int alignments = 16 / int(sizeof(T));
    for (int n = 0; n <= 70; ++n) {
        const unsigned seed = 7000u + unsigned(n);
        const std::vector<T> samples = RandomSamples<T>(n, maxValue, seed);
        // The reference runs once per length, on an aligned copy; its result serves for every
        // offset.
        const PlacedRun<T> home(samples, 0);
        const std::int64_t expected = reference(home.Data(), n);
        for (int offset = 0; offset < alignments; ++offset) {
            const PlacedRun<T> run(samples, offset);
            const std::int64_t got = kernel(run.Data(), n);
            if (got != expected) {
                ADD_FAILURE() << name << ": n " << n << ", byte offset " << run.Misalignment() << ", seed " << seed
                              << ", max " << maxValue << ": got " << got << ", reference " << expected;
                // ADD_FAILURE does not stop the test, so the caller goes on to its next kernel
                // after this return.
                return;
            }
        }
    }
    for (int n : longLengths) {
        const unsigned seed = 9000u + unsigned(n);
        const std::vector<T> samples = RandomSamples<T>(n, maxValue, seed);
        // Byte samples start at 0, 1 and 15; 16-bit ones at bytes 0, 2 and 14.
        for (int offset : {0, 1, alignments - 1}) {
            const PlacedRun<T> run(samples, offset);
            const std::int64_t expected = reference(run.Data(), n);
            const std::int64_t got = kernel(run.Data(), n);
            if (got != expected) {
                ADD_FAILURE() << name << ": long run n " << n << ", byte offset " << run.Misalignment() << ", seed "
                              << seed << ", max " << maxValue << ": got " << got << ", reference " << expected;
                return;
            }
        }
    }
}

// The same for two operands: every pair of start alignments of a and b.
template <typename T, typename Kernel, typename Reference>
void ExpectSameTwoOperands(const char* name, Kernel kernel, Reference reference, unsigned maxValue,
                           const std::vector<int>& longLengths) {
    const int alignments = 16 / int(sizeof(T));
    for (int n = 0; n <= 70; ++n) {
        const unsigned seed = 7000u + unsigned(n);
        const std::vector<T> first = RandomSamples<T>(n, maxValue, seed);
        // A different seed keeps the operands apart; with equal data every absolute difference
        // would be zero.
        const std::vector<T> second = RandomSamples<T>(n, maxValue, seed + 500u);
        const PlacedRun<T> homeA(first, 0), homeB(second, 0);
        const std::int64_t expected = reference(homeA.Data(), homeB.Data(), n);
        // PlacedRun can be neither copied nor moved, hence the pointers. Building each placement
        // once serves all pairs, 256 per length for bytes.
        std::vector<std::unique_ptr<PlacedRun<T>>> as, bs;
        for (int offset = 0; offset < alignments; ++offset) {
            as.emplace_back(new PlacedRun<T>(first, offset));
            bs.emplace_back(new PlacedRun<T>(second, offset));
        }
        for (const auto& a : as)
            for (const auto& b : bs) {
                const std::int64_t got = kernel(a->Data(), b->Data(), n);
                if (got != expected) {
                    ADD_FAILURE() << name << ": n " << n << ", byte offsets " << a->Misalignment() << " / "
                                  << b->Misalignment() << ", seeds " << seed << " / " << seed + 500u << ", max "
                                  << maxValue << ": got " << got << ", reference " << expected;
                    return;
                }
            }
    }
    for (int n : longLengths) {
        const unsigned seed = 9000u + unsigned(n);
        const std::vector<T> first = RandomSamples<T>(n, maxValue, seed);
        const std::vector<T> second = RandomSamples<T>(n, maxValue, seed + 500u);
        // For bytes the offsets are 0 / 0, 1 / 15 and 8 / 1: both aligned, then two pairs
        // misaligned differently.
        const int pairs[][2] = {{0, 0}, {1, alignments - 1}, {alignments / 2, 1}};
        for (const auto& pair : pairs) {
            const PlacedRun<T> a(first, pair[0]), b(second, pair[1]);
            const std::int64_t expected = reference(a.Data(), b.Data(), n);
            const std::int64_t got = kernel(a.Data(), b.Data(), n);
            if (got != expected) {
                ADD_FAILURE() << name << ": long run n " << n << ", byte offsets " << a.Misalignment() << " / "
                              << b.Misalignment() << ", seeds " << seed << " / " << seed + 500u << ", max " << maxValue
                              << ": got " << got << ", reference " << expected;
                return;
            }
        }
    }
}

}  // namespace velto_test

#endif  // VELTOBUFFER_TESTS_KERNELS_PLACED_RUN_H
