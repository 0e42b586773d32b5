// digest.h: SHA-256, which names key files and seals their contents.
#pragma once

#include <cstddef>

namespace keystore::soft {

constexpr std::size_t kDigestSize = 32;

// sha256 writes the SHA-256 of size bytes at data to out: false only when
// OpenSSL cannot compute it.
bool sha256(const unsigned char* data, std::size_t size, unsigned char (&out)[kDigestSize]);

}  // namespace keystore::soft
