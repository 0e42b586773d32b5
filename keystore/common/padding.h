// padding.h: the hashes the seam knows, and the caller's padding records
// read and checked once, so that every backend gets them in one form.
#pragma once

#include <cstddef>

#include "keystore.h"

namespace keystore::common {

// Hash is one hash the seam knows by the platform's name.
struct Hash {
  const wchar_t* name;           // "MD5", "SHA1", "SHA256", "SHA384", "SHA512"
  const char* digestName;        // OpenSSL's name for it
  std::size_t size;              // digest length in bytes
  const unsigned char* digestInfo;  // DER prefix of its PKCS#1 DigestInfo
  std::size_t digestInfoSize;
};

// findHash looks a hash up by name without regard to ASCII case; null when
// the seam does not know it.
const Hash* findHash(const wchar_t* name);

// The padding flags each kind of operation takes.
constexpr DWORD kAllPaddings = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG |
                               NCRYPT_PAD_PSS_FLAG;
constexpr DWORD kCipherPaddings = NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG;
constexpr DWORD kRsaSignaturePaddings = NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG;

// paddingOf extracts the one padding flag of flags: NTE_INVALID_PARAMETER
// when none, more than one, or one outside allowed is given.
SECURITY_STATUS paddingOf(DWORD flags, DWORD allowed, DWORD& padding);

// CipherPadding is an RSA encryption padding: none, PKCS#1 v1.5, or OAEP
// with its hash (for OAEP and MGF1 both) and label.
struct CipherPadding {
  DWORD scheme = 0;  // NCRYPT_NO_PADDING_FLAG, NCRYPT_PAD_PKCS1_FLAG or NCRYPT_PAD_OAEP_FLAG
  const Hash* hash = nullptr;
  const unsigned char* label = nullptr;
  std::size_t labelSize = 0;
};

// readCipherPadding reads the record of an encryption or decryption. OAEP
// needs a BCRYPT_OAEP_PADDING_INFO with a hash name (and a label pointer when
// cbLabel is not 0): NTE_INVALID_PARAMETER otherwise, NTE_NOT_SUPPORTED for a
// hash the seam does not know. The other paddings read no record.
SECURITY_STATUS readCipherPadding(DWORD scheme, const void* info, CipherPadding& padding);

// maxPlaintextSize is the longest input the padding takes for a modulus of
// modulusSize bytes (0 when none fits).
std::size_t maxPlaintextSize(const CipherPadding& padding, std::size_t modulusSize);

// SignaturePadding is an RSA signature padding: PKCS#1 v1.5 over the
// DigestInfo of the named hash (no hash: over the bytes as given), or PSS
// with its hash and salt length.
struct SignaturePadding {
  DWORD scheme = 0;  // NCRYPT_PAD_PKCS1_FLAG or NCRYPT_PAD_PSS_FLAG
  const Hash* hash = nullptr;
  DWORD salt = 0;
};

// readSignaturePadding reads the record of an RSA signing or verification and
// checks the hash value's length against its named hash:
// NTE_INVALID_PARAMETER for a missing record, a length that is not the
// hash's, PSS without a hash or a salt length above 2^31 - 1;
// NTE_NOT_SUPPORTED for a hash the seam does not know.
SECURITY_STATUS readSignaturePadding(DWORD scheme, const void* info, DWORD hashSize, SignaturePadding& padding);

}  // namespace keystore::common
