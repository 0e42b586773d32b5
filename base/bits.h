// bits.h: a size in bits as the bytes that hold it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// bytesForBits: the number of bytes a value of that many bits takes (an RSA
// modulus, a curve's coordinate).
constexpr std::size_t bytesForBits(std::uint64_t bits) { return static_cast<std::size_t>((bits + 7) / 8); }

}  // namespace base
