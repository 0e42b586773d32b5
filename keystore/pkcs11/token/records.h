// records.h: how the bridge marks the objects it makes on a token. A named
// key's objects carry its name as CKA_LABEL; the properties a caller
// persists for it live in a CKO_DATA object of application "varnok"
// labelled with the key's name, whose value records the pair's CKA_ID,
// which ties it to the key. An unnamed key's objects (and an agreed
// secret's) are stand-ins, labelled with their CKA_ID.
#pragma once

#include <string>

#include "key_properties.h"
#include "secret_bytes.h"

namespace keystore::pkcs11 {

// kApplication is the CKA_APPLICATION of the properties' data objects.
inline constexpr char kApplication[] = "varnok";

// nameBytes is a key name as a CKA_LABEL (UTF-8).
std::string nameBytes(const std::wstring& name);

// The properties' CKO_DATA value: the key's CKA_ID and its persisted
// properties. decodeProperties fails (false) for a value that is not one
// encodeProperties makes.
base::SecretBytes encodeProperties(const base::SecretBytes& id, const common::PropertyMap& properties);
bool decodeProperties(const base::SecretBytes& value, base::SecretBytes& id, common::PropertyMap& properties);

// standInLabel is the label of a stand-in: an object of a key or secret
// without a name (a token object where the token refuses session objects),
// which its handle destroys when released. kStandInPrefix begins every such
// label; the CKA_ID follows in lowercase hexadecimal.
inline constexpr char kStandInPrefix[] = "Varnok stand-in ";
std::string standInLabel(const base::SecretBytes& id);

}  // namespace keystore::pkcs11
