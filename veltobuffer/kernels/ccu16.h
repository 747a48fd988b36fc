// 16-bit correlation kernels: sums of squares and sums of products of runs of
// 16-bit samples, for samples of at most 32767 (the block step multiplies them
// as signed 16-bit values). Each SSE2 body has its plain scalar reference under
// the same name; tests hold one against the other. Null runs and n <= 0 give
// 0; any address is accepted.
#ifndef VELTOBUFFER_KERNELS_CCU16_H
#define VELTOBUFFER_KERNELS_CCU16_H

#include <cstdint>

namespace velto {
namespace kernels {

namespace sse2 {
// Sum of a[i] * b[i] (a[i]^2 for SquareSum16u). Blocks of eight samples go into
// four 32-bit lanes, lane k taking samples 2k and 2k+1, each wrapping modulo
// 2^32 and read as unsigned at the end; the last n mod 8 products go into a
// 32-bit tail. For samples of at most V a lane gains at most 2 * V^2 per
// block: exact while (n / 8) * 2 * V^2 <= 4294967295 and 7 * V^2 fits a
// signed 32-bit value.
std::int64_t SquareSum16u(const std::uint16_t* a, int n);
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n);
}  // namespace sse2

// The AVX-512 (F and BW) bodies: the same results as the SSE2 bodies, lane
// wrap included (kernels/ccu8.h says where they run).
namespace avx512 {
std::int64_t SquareSum16u(const std::uint16_t* a, int n);
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n);
}  // namespace avx512

// The same operations, plainly written.
namespace scalar {
std::int64_t SquareSum16u(const std::uint16_t* a, int n);
std::int64_t Dot16u(const std::uint16_t* a, const std::uint16_t* b, int n);
}  // namespace scalar

namespace detail {
// The tail products are formed in 32 bits and summed in a signed 32-bit value;
// the arithmetic is done unsigned so that samples outside the defined range
// wrap instead of overflowing.
inline std::int64_t Tail16u(const std::uint16_t* a, const std::uint16_t* b, int from, int n) {
    std::uint32_t tail = 0;
    for (int i = from; i < n; ++i) tail += std::uint32_t(a[i]) * b[i];
    return static_cast<std::int32_t>(tail);
}
}  // namespace detail

}  // namespace kernels
}  // namespace velto

#endif  // VELTOBUFFER_KERNELS_CCU16_H
