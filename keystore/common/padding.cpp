/*
 * Turns the platform's padding flags and padding info structures into plain descriptions of a
 * cipher or signature padding. A caller first narrows its flags to one scheme with paddingOf, then
 * passes that scheme and the matching structure to one of the two readers. Both readers look
 * hashes up in one constant table, and maxPlaintextSize works from the cipher description.
 */
#include "padding.h"

#include <iterator>

#include "ascii_case.h"

namespace keystore::common {
namespace {

// The DER prefixes of the PKCS#1 DigestInfo of each hash (RFC 8017, 9.2):
// the digest's bytes follow them.
const unsigned char kMd5Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Size and prefix of a row must belong to the same hash, because readSignaturePadding checks a
// digest's length against the size.
const Hash kHashes[] = {
    {L"MD5", "MD5", 16, kMd5Info, sizeof kMd5Info},
    {L"SHA1", "SHA1", 20, kSha1Info, sizeof kSha1Info},
    {L"SHA256", "SHA256", 32, kSha256Info, sizeof kSha256Info},
    {L"SHA384", "SHA384", 48, kSha384Info, sizeof kSha384Info},
    {L"SHA512", "SHA512", 64, kSha512Info, sizeof kSha512Info},
};

}  // namespace

const Hash* findHash(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  for (const Hash& hash : kHashes) {
    // Case does not matter, so "sha256" finds SHA256. The result points into the constant table:
    // it stays valid and is not to be freed.
    if (base::equalsIgnoringAsciiCase(hash.name, name)) return &hash;
  }
  return nullptr;
}

SECURITY_STATUS paddingOf(DWORD flags, DWORD allowed, DWORD& padding) {
  padding = flags & kAllPaddings;
  // Exactly one scheme may be set. Clearing the lowest bit leaves something when two are: 6 & 5 =
  // 4, while 4 & 3 = 0.
  if (padding == 0 || (padding & (padding - 1)) != 0 || (padding & ~allowed) != 0) return NTE_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

SECURITY_STATUS readCipherPadding(DWORD scheme, const void* info, CipherPadding& padding) {
  padding = CipherPadding{};
  padding.scheme = scheme;
  if (scheme != NCRYPT_PAD_OAEP_FLAG) return ERROR_SUCCESS;
  const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(info);
  if (oaep == nullptr || oaep->pszAlgId == nullptr || (oaep->cbLabel != 0 && oaep->pbLabel == nullptr)) {
    return NTE_INVALID_PARAMETER;
  }
  padding.hash = findHash(oaep->pszAlgId);
  if (padding.hash == nullptr) return NTE_NOT_SUPPORTED;
  // The label is not copied here, so the caller's buffer has to outlive the use of padding.
  padding.label = oaep->pbLabel;
  padding.labelSize = oaep->cbLabel;
  return ERROR_SUCCESS;
}

std::size_t maxPlaintextSize(const CipherPadding& padding, std::size_t modulusSize) {
  switch (padding.scheme) {
    case NCRYPT_NO_PADDING_FLAG: return modulusSize;
    // PKCS#1 v1.5 takes at least 11 bytes, 3 fixed and 8 of padding: a 256-byte modulus leaves
    // 245.
    case NCRYPT_PAD_PKCS1_FLAG: return modulusSize > 11 ? modulusSize - 11 : 0;
    default: {
      // OAEP needs padding.hash, which readCipherPadding sets for that scheme. With SHA256 the
      // overhead is 66, so 256 bytes leave 190; with SHA512 it is 130, so a 128-byte modulus
      // leaves 0 instead of wrapping around.
      const std::size_t overhead = 2 * padding.hash->size + 2;
      return modulusSize > overhead ? modulusSize - overhead : 0;
    }
  }
}

SECURITY_STATUS readSignaturePadding(DWORD scheme, const void* info, DWORD hashSize, SignaturePadding& padding) {
  padding = SignaturePadding{};
  padding.scheme = scheme;
  if (info == nullptr) return NTE_INVALID_PARAMETER;
  // The scheme alone decides how info is read, so it must match the structure the caller passed.
  const wchar_t* hashName = scheme == NCRYPT_PAD_PSS_FLAG
                                ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(info)->pszAlgId
                                : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(info)->pszAlgId;
  // Without a name, a PKCS#1 signature goes on with a null hash, and hashSize is not checked.
  if (hashName != nullptr) {
    padding.hash = findHash(hashName);
    if (padding.hash == nullptr) return NTE_NOT_SUPPORTED;
    if (padding.hash->size != hashSize) return NTE_INVALID_PARAMETER;
  } else if (scheme == NCRYPT_PAD_PSS_FLAG) {
    return NTE_INVALID_PARAMETER;  // PSS always names its hash
  }
  if (scheme == NCRYPT_PAD_PSS_FLAG) {
    padding.salt = static_cast<const BCRYPT_PSS_PADDING_INFO*>(info)->cbSalt;
    // The limit keeps the salt length within a signed 32-bit int.
    if (padding.salt > 0x7FFFFFFF) return NTE_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

}  // namespace keystore::common
