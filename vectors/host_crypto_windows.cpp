// The host's arithmetic on Windows: hashes from the platform's bcrypt, the
// rest from our own integers (natural.h), for the Windows build has no
// OpenSSL.
#include "windows_api.h"
#include <bcrypt.h>

#include "host_crypto.h"
#include "natural.h"

namespace vectors::host {
namespace {

const wchar_t* algorithmOf(Hash hash) {
  switch (hash) {
    case Hash::Sha1: return BCRYPT_SHA1_ALGORITHM;
    case Hash::Sha256: return BCRYPT_SHA256_ALGORITHM;
    case Hash::Sha384: return BCRYPT_SHA384_ALGORITHM;
    case Hash::Sha512: return BCRYPT_SHA512_ALGORITHM;
  }
  return nullptr;
}

// An NTSTATUS is signed, with the severity in its top bits: warnings and errors are negative, so
// zero and the positive informational codes count as success.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

bool digest(Hash hash, ByteView data, Bytes& out) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, algorithmOf(hash), nullptr, 0))) return false;
  BCRYPT_HASH_HANDLE state = nullptr;
  // BCryptFinishHash wants a buffer of exactly the digest's length, so out is sized first; after a
  // failure it holds no digest.
  out.assign(hashSize(hash), 0);
  // Empty data may have a null data(); this byte gives the call a real address, with length 0.
  static unsigned char nothing = 0;
  // With no object buffer given, bcrypt allocates the hash state itself. From here a failure only
  // clears ok, so later steps are skipped but the cleanup still runs.
  bool ok = succeeded(BCryptCreateHash(algorithm, &state, nullptr, 0, nullptr, 0, 0));
  ok = ok && succeeded(BCryptHashData(state, data.empty() ? &nothing : const_cast<unsigned char*>(data.data()),
                                      static_cast<ULONG>(data.size()), 0));
  ok = ok && succeeded(BCryptFinishHash(state, out.data(), static_cast<ULONG>(out.size()), 0));
  // The hash goes before the provider it was created from.
  if (state != nullptr) BCryptDestroyHash(state);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

bool publicPoint(Curve curve, const Bytes& d, Bytes& x, Bytes& y) { return portable::publicPoint(curve, d, x, y); }

bool completeRsaKey(RsaKey& key) { return portable::completeRsaKey(key); }

}  // namespace vectors::host
