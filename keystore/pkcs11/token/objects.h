// objects.h: finding and describing the objects of a token's keys.
//
// Every function here answers with an Outcome (outcome.h): what decided it.
#pragma once

#include <string>
#include <vector>

#include "algorithms.h"
#include "key_properties.h"
#include "openssl_util.h"
#include "token/sessions.h"

namespace keystore::pkcs11 {

using base::SecretBytes;
using common::PkeyPtr;
using common::PropertyMap;

// FoundKey is what an opening found of a stored key: its objects, what
// their first reading said of them, and its properties records.
struct FoundKey {
  bool present = false;  // a key has the name; algorithm is null for one of a type the seam does not know
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  const common::Algorithm* algorithm = nullptr;
  SecretBytes id;
  bool extractable = false, sensitive = true;
  bool decrypts = false, signs = false, derives = false;
  // The public numbers, when the reading gave them: an RSA key's modulus
  // and exponent as read (no OpenSSL key is made of them until one is
  // needed), a curve public key's point and the key made of it.
  SecretBytes modulus, exponent;
  PkeyPtr publicPoint;
  SecretBytes point;
  CK_OBJECT_HANDLE data = CK_INVALID_HANDLE;  // the first properties record, if any
  PropertyMap properties;
  std::vector<CK_OBJECT_HANDLE> records;  // every properties record of the key
};

// ListedKey is one key of a listing: the name that opens it, and its
// algorithm's name (or what the key is, for a type the seam does not know).
struct ListedKey {
  std::wstring name;
  std::wstring algorithmName;
};

// listKeys lists the stored (token) keys: each private key, and each public
// key without its private half, as the software store lists a public key
// alone. A key is listed under its label when no other listed key has it;
// otherwise, and for a key without a label, under the RFC 7512 form
// "pkcs11:object=LABEL;id=%XX..." ("pkcs11:id=%XX..." without a label),
// which findKey takes back to that key. Fails when a search or a key's
// attributes cannot be read.
Outcome listKeys(Sessions& session, std::vector<ListedKey>& keys);

// findKey finds the stored (token) key of a name: its private key by label,
// else a public key alone, else, for a name "pkcs11:object=...;id=..." (either
// attribute alone too), the private key, else the public key, of that label
// and CKA_ID; and with it the pair's public key, the key's first properties
// record and what an opening needs to know of them. One search (by the
// label alone) finds all that a key the bridge made has, and one read per
// object found describes it; a pair whose public key has another label
// costs a search for it. found.present is false when there is no such key;
// found.algorithm is null for a key of a type the seam does not know.
Outcome findKey(Sessions& session, const std::wstring& name, FoundKey& found);

// namedKeyExists: a stored private or public key has the name as its label.
// One search, by the label alone.
Outcome namedKeyExists(Sessions& session, const std::wstring& name, bool& exists);

// namedObjects gives the stored objects that have the name as their label
// and that a deletion of the name removes: the "varnok" properties records
// first, then the private keys, then the public keys. One search. With
// anyKey, it stops at the first key found and sets *anyKey instead.
Outcome namedObjects(Sessions& session, const std::wstring& name, std::vector<CK_OBJECT_HANDLE>& objects,
                     bool* anyKey = nullptr);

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
Outcome findLeftovers(Sessions& session, std::vector<Leftover>& found);

// removeById destroys every key object of the CKA_ID, token or session
// object: what a failed creation may have left half-made.
void removeById(Sessions& session, const SecretBytes& id);

// tokenLengths gives the key lengths the token generates for an algorithm,
// within the seam's range; defaultLength the seam's default moved into
// them.
void tokenLengths(Sessions& session, const common::Algorithm& algorithm, DWORD& minimum, DWORD& maximum);
DWORD defaultLength(Sessions& session, const common::Algorithm& algorithm);

}  // namespace keystore::pkcs11
