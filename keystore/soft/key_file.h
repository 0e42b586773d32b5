// key_file.h: the format of one key file of the Linux store.
//
// All numbers little-endian:
//   header  "VARNOKKF" | u32 version | u32 body length
//   body    string name | string algorithm | u32 property count |
//           count x (string property name | bytes value) | bytes material
//   digest  SHA-256 of header and body
// where string is u32 unit count then that many u32 units (none zero), and
// bytes is u32 length then the bytes. Property names come in strictly
// ascending order. A file is a whole key file only when its length is
// exactly header + body + digest, the version is one this store reads, the
// digest matches and the body parses to its last byte.
//
// The version says how the material is encoded; the layout is the same:
//   1  DER: PKCS#8 for a private key, SubjectPublicKeyInfo for a public one
//      (written by the first versions of the store; still read)
//   2  the key's numbers (key_material.h); written by this version
// The store's key files know nothing of OpenSSL keys: the material is
// opaque bytes here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "keystore.h"
#include "secret_bytes.h"

namespace keystore::soft {

constexpr std::uint32_t kDerMaterial = 1;
constexpr std::uint32_t kNumbersMaterial = 2;
constexpr std::uint32_t kCurrentKeyFileVersion = kNumbersMaterial;

// kMaxKeyFileSize bounds what is read into memory and what is written: far
// above any key (an RSA-16384 key is under 10 KiB) with its properties.
constexpr std::size_t kMaxKeyFileSize = std::size_t{16} << 20;

// StoredKey is what one key file holds.
struct StoredKey {
  std::wstring name;       // as the creator gave it
  std::wstring algorithm;  // "RSA", "DH", "ECDH_P256", ...
  // Properties persisted with the key, by property name, as raw bytes.
  std::map<std::wstring, std::vector<unsigned char>> properties;
  std::uint32_t version = kCurrentKeyFileVersion;  // how material is encoded
  base::SecretBytes material;
};

// serialiseKeyFile writes key as a whole key file of key.version into out.
// Fails with NTE_INVALID_PARAMETER for a key that cannot be stored: an empty
// name, algorithm or property name, one holding a zero unit, a version this
// store does not know, or a file above kMaxKeyFileSize; NTE_INTERNAL_ERROR
// when the digest cannot be made.
SECURITY_STATUS serialiseKeyFile(const StoredKey& key, base::SecretBytes& out);

// parseKeyFile checks that the size bytes at data are a whole key file and
// reads it: the name, algorithm and version always, the properties and
// material only when full is set (a listing walks past them, checking them
// all the same). Fails with NTE_BAD_DATA, or NTE_INTERNAL_ERROR when the
// digest cannot be made.
SECURITY_STATUS parseKeyFile(const unsigned char* data, std::size_t size, bool full, StoredKey& key);

}  // namespace keystore::soft
