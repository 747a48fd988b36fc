// Byte and 16-bit run sums and sums of absolute differences: the SSE2 body and
// its plain scalar reference under the same names. The scalar bodies state what
// the SSE2 bodies compute, lane wrap included; tests hold one against the other.
// Null runs and n <= 0 give 0; any address is accepted.
#ifndef VELTOBUFFER_KERNELS_PIXELSUM_H
#define VELTOBUFFER_KERNELS_PIXELSUM_H

#include <cstdint>

namespace velto {
namespace kernels {

namespace sse2 {
// Sum of a[0..n-1]; block sums in four 32-bit lanes read as signed at the end.
std::int64_t Sum8u(const std::uint8_t* a, int n);
// Sum of a[0..n-1]; block samples taken as signed 16-bit values, four 32-bit
// lanes read as unsigned at the end.
std::int64_t Sum16u(const std::uint16_t* a, int n);
// Exact sum of a[0..n-1] in 64 bits.
std::int64_t ByteSum(const std::uint8_t* a, int n);
// Exact sum of |a[i] - b[i]| in 64 bits.
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n);
}  // namespace sse2

// The same operations, plainly written.
namespace scalar {
std::int64_t Sum8u(const std::uint8_t* a, int n);
std::int64_t Sum16u(const std::uint16_t* a, int n);
std::int64_t ByteSum(const std::uint8_t* a, int n);
std::int64_t AbsDiff8u(const std::uint8_t* a, const std::uint8_t* b, int n);
}  // namespace scalar

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_PIXELSUM_H
