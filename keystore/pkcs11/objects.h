// objects.h: finding and describing the objects of a token's keys.
#pragma once

#include <string>

#include "algorithms.h"
#include "backend.h"
#include "key_properties.h"
#include "session.h"
#include "token_key.h"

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
SECURITY_STATUS factsOf(Sessions& session, CK_OBJECT_HANDLE object, KeyFacts& facts);

// listKeys lists the stored (token) keys: each private key, and each public
// key without its private half, as the software store lists a public key
// alone. A key is listed under its label when no other listed key has it;
// otherwise, and for a key without a label, under the RFC 7512 form
// "pkcs11:object=LABEL;id=%XX..." ("pkcs11:id=%XX..." without a label),
// which findKey takes back to that key. Fails when a search or a key's
// attributes cannot be read.
SECURITY_STATUS listKeys(Sessions& session, std::vector<backend::KeyEntry>& entries);

// findKey finds the stored (token) key of a name: its private key by label,
// else a public key alone, else, for a name "pkcs11:object=...;id=..." (either
// attribute alone too), the private key, else the public key, of that label
// and CKA_ID; and with it the pair's public key, the key's first properties
// record and what an opening needs to know of them. One search (by the
// label alone) finds all that a key the bridge made has, and one read per
// object found describes it; a pair whose public key has another label
// costs a search for it. NTE_BAD_KEYSET when there is no such key,
// NTE_NOT_SUPPORTED for a key of a type the seam does not know.
SECURITY_STATUS findKey(Sessions& session, const std::wstring& name, FoundKey& found);

// pairedPublicKey finds the public key of a private key's pair: the one with
// its CKA_ID and key type; CK_INVALID_HANDLE when there is none.
CK_OBJECT_HANDLE pairedPublicKey(Sessions& session, const KeyFacts& facts);

// namedKeyExists: a stored private or public key has the name as its label.
// One search, by the label alone.
SECURITY_STATUS namedKeyExists(Sessions& session, const std::wstring& name, bool& exists);

// namedObjects gives the stored objects that have the name as their label
// and that a deletion of the name removes: the "varnok" properties records
// first, then the private keys, then the public keys. One search. With
// anyKey, it stops at the first key found and sets *anyKey instead.
SECURITY_STATUS namedObjects(Sessions& session, const std::wstring& name, std::vector<CK_OBJECT_HANDLE>& objects,
                             bool* anyKey = nullptr);

// findProperties finds the properties' data object of a key (application
// "varnok", the key's name as label, the key's CKA_ID in its value): none
// found leaves data invalid and properties empty. all, when given, gets
// every such object of the key (a run that ended while it rewrote them may
// have left two).
SECURITY_STATUS findProperties(Sessions& session, const std::wstring& name, const SecretBytes& id,
                               CK_OBJECT_HANDLE& data, PropertyMap& properties,
                               std::vector<CK_OBJECT_HANDLE>* all = nullptr);

// standInLabel is the label of a stand-in: an object of a key or secret
// without a name (a token object where the token refuses session objects),
// which its handle destroys when released. kStandInPrefix begins every such
// label.
extern const char kStandInPrefix[];
std::string standInLabel(const SecretBytes& id);

// Leftover is one object that a run which ended early left on the token:
// a stand-in of this process's making no longer in use, or a properties
// record whose key is gone.
struct Leftover {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  std::wstring description;
};

// findLeftovers finds the leftovers of the token, and nothing else: stand-ins
// by their label (not those this process still uses), properties records of
// application "varnok" in the format encodeProperties writes whose CKA_ID no
// key has. Fails when a search fails.
SECURITY_STATUS findLeftovers(Sessions& session, std::vector<Leftover>& found);

// removeById destroys every key object of the CKA_ID, token or session
// object: what a failed creation may have left half-made.
void removeById(Sessions& session, const SecretBytes& id);

// tokenLengths gives the key lengths the token generates for an algorithm,
// within the seam's range; defaultLength the seam's default moved into
// them.
void tokenLengths(Sessions& session, const common::Algorithm& algorithm, DWORD& minimum, DWORD& maximum);
DWORD defaultLength(Sessions& session, const common::Algorithm& algorithm);

}  // namespace keystore::pkcs11
