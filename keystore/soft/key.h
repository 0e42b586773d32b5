// key.h: one key object of the store, and what turns it into key material.
//
// A Key lives in the handle table. It is made by NCryptCreatePersistedKey
// (not yet finalized: properties may be set, no cryptography yet), by
// NCryptOpenKey or by NCryptImportKey. Finalization generates the key pair on
// OpenSSL and, for a named key, writes it to the disk store.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algorithms.h"
#include "disk_store.h"
#include "keystore.h"
#include "openssl_util.h"

namespace keystore::soft {

struct ProviderState;

using PropertyMap = std::map<std::wstring, std::vector<unsigned char>>;

struct Key {
  const Algorithm* algorithm = nullptr;
  std::shared_ptr<ProviderState> provider;  // keeps the disk store alive
  std::wstring name;                        // empty for an ephemeral key
  bool named = false;
  bool overwrite = false;  // NCRYPT_OVERWRITE_KEY_FLAG at creation
  bool finalized = false;
  bool stored = false;  // written to or read from the disk store
  DWORD length = 0;     // bits; the configured length until finalization
  DWORD exportPolicy = 0;
  DWORD keyUsage = NCRYPT_ALLOW_ALL_USAGES;
  // Properties the caller persisted that the store has no meaning for
  // ("Version", ...), by name, as given.
  PropertyMap persisted;
  // "DHParameters" set before finalization, in the platform's layout.
  std::vector<unsigned char> dhParameters;
  PkeyPtr pkey;  // set once finalized
  bool hasPrivate = false;
};

// generateKeyPair makes the key pair of a key not yet finalized, from its
// algorithm, length and DH parameters. Fails with NTE_NOT_SUPPORTED for a DH
// length without an RFC 7919 group and without parameters, NTE_INTERNAL_ERROR
// when OpenSSL fails.
SECURITY_STATUS generateKeyPair(Key& key);

// toStored fills a key file's record: the name, the algorithm, the persisted
// properties, the export policy and key usage, and the material (PKCS#8 DER
// for a private key, SubjectPublicKeyInfo DER for a public one).
SECURITY_STATUS toStored(const Key& key, StoredKey& stored);
// fromStored rebuilds a finalized key from a key file's record: NTE_BAD_DATA
// when the algorithm is unknown, the material does not decode, or the
// material is not a key of the named algorithm.
SECURITY_STATUS fromStored(const StoredKey& stored, Key& key);

// matchesAlgorithm: the OpenSSL key is of the algorithm's type (and curve).
bool matchesAlgorithm(EVP_PKEY* pkey, const Algorithm& algorithm);

// parseDhParameters reads a "DHParameters" value (BCRYPT_DH_PARAMETER_HEADER:
// cbLength, dwMagic "DHPM", cbKeyLength; then p and g, big-endian, each
// cbKeyLength bytes). NTE_INVALID_PARAMETER for a wrong magic, NTE_BAD_DATA
// for lengths that don't match, NTE_NOT_SUPPORTED for a length out of range.
SECURITY_STATUS parseDhParameters(const unsigned char* data, DWORD size, DWORD& bits);
// dhParametersOf builds the "DHParameters" value of a finalized DH key.
SECURITY_STATUS dhParametersOf(EVP_PKEY* pkey, std::vector<unsigned char>& out);

// Little-endian DWORDs, as the platform lays out every 4-byte value.
void putDword(std::vector<unsigned char>& out, DWORD value);
DWORD getDword(const unsigned char* p);

}  // namespace keystore::soft
