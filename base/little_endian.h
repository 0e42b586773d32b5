// little_endian.h: 32-bit values in the platform's byte order.
//
// The platform lays out every 4-byte value it exchanges (property values,
// blob headers) least significant byte first, whatever the host's order; the
// key files of the Linux store do the same.
#pragma once

#include <cstdint>

namespace base {

// loadLe32 reads four bytes at p.
inline std::uint32_t loadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// storeLe32 writes four bytes at p.
inline void storeLe32(unsigned char* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// appendLe32 appends four bytes to a byte container.
template <typename Bytes>
void appendLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace base
