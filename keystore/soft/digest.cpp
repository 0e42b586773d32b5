#include "digest.h"

#include <openssl/evp.h>

namespace keystore::soft {

bool sha256(const unsigned char* data, std::size_t size, unsigned char (&out)[kDigestSize]) {
  // Fetched once: an implicit fetch on every digest costs more than the
  // digest of a short name.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int length = 0;
  return md != nullptr && EVP_Digest(data, size, out, &length, md, nullptr) == 1 && length == kDigestSize;
}

}  // namespace keystore::soft
