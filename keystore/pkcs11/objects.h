// objects.h: finding and describing the objects of a token's keys.
#pragma once

#include <string>

#include "algorithms.h"
#include "key_properties.h"
#include "session.h"

namespace keystore::pkcs11 {

using base::SecretBytes;
using common::PropertyMap;

// KeyFacts is what a listing and an opening need of a key object.
struct KeyFacts {
  CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
  const common::Algorithm* algorithm = nullptr;  // null: none the seam knows
  std::wstring algorithmName;  // the algorithm's name, or what the key is
  bool hasLabel = false;
  std::string label;  // CKA_LABEL as stored (UTF-8)
  SecretBytes id;     // CKA_ID
};

// factsOf describes a key object: its algorithm from its key type, its
// curve, and its usage: a curve key that signs is ECDSA, one that only
// derives ECDH.
SECURITY_STATUS factsOf(Session& session, CK_OBJECT_HANDLE object, KeyFacts& facts);

// listedName is the name a listing shows for a key: its label, or, for a
// key without one, the RFC 7512 form "pkcs11:id=%XX..." of its CKA_ID, which
// findKey takes back.
std::wstring listedName(const KeyFacts& facts);

// findKey finds the stored (token) key of a name: its private key by label,
// else a public key alone, else, for a name "pkcs11:id=...", the private key
// of that CKA_ID. NTE_BAD_KEYSET when there is none.
SECURITY_STATUS findKey(Session& session, const std::wstring& name, CK_OBJECT_HANDLE& privateKey,
                        CK_OBJECT_HANDLE& publicKey);

// pairedPublicKey finds the public key of a private key's pair: the one with
// its CKA_ID and key type; CK_INVALID_HANDLE when there is none.
CK_OBJECT_HANDLE pairedPublicKey(Session& session, const KeyFacts& facts);

// namedKeyExists: a stored private or public key has the name as its label.
SECURITY_STATUS namedKeyExists(Session& session, const std::wstring& name, bool& exists);

// findProperties finds the properties' data object of a key (application
// "varnok", the key's name as label, the key's CKA_ID in its value): none
// found leaves data invalid and properties empty.
SECURITY_STATUS findProperties(Session& session, const std::wstring& name, const SecretBytes& id,
                               CK_OBJECT_HANDLE& data, PropertyMap& properties);

// removeById destroys every key object of the CKA_ID, token or session
// object: what a failed creation may have left half-made.
void removeById(Session& session, const SecretBytes& id);

// tokenLengths gives the key lengths the token generates for an algorithm,
// within the seam's range; defaultLength the seam's default moved into
// them.
void tokenLengths(Session& session, const common::Algorithm& algorithm, DWORD& minimum, DWORD& maximum);
DWORD defaultLength(Session& session, const common::Algorithm& algorithm);

}  // namespace keystore::pkcs11
