// key_properties.h: the properties of a key handle that every backend
// answers alike, from what the key shows of itself.
#pragma once

#include <cwchar>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algorithms.h"
#include "keystore.h"

namespace keystore::common {

// isProperty compares a property name as every provider of the seam does:
// exactly, as the platform's providers compare them.
inline bool isProperty(const wchar_t* name, const wchar_t* property) { return std::wcscmp(name, property) == 0; }

// PropertyMap holds the properties a caller persisted that the backend has no
// meaning for ("Version", ...), by name, as given.
using PropertyMap = std::map<std::wstring, std::vector<unsigned char>>;

constexpr DWORD kPersistFlags = NCRYPT_PERSIST_ONLY_FLAG | NCRYPT_PERSIST_FLAG;
constexpr DWORD kExportPolicies = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG |
                                  NCRYPT_ALLOW_ARCHIVING_FLAG | NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG;

// wideBytes is a NUL-terminated wide string as property bytes; dwordBytes a
// DWORD in the platform's byte order.
std::vector<unsigned char> wideBytes(const wchar_t* text);
std::vector<unsigned char> dwordBytes(DWORD value);

// KeyView is what a key shows through its properties.
struct KeyView {
  const Algorithm* algorithm;
  DWORD length;  // bits
  DWORD exportPolicy;
  DWORD keyUsage;
  DWORD minLength, maxLength, defaultLength;  // its "Lengths"
  const std::wstring* name;                   // null for an ephemeral key
  const PropertyMap* persisted;
  // dhParameters gives a DH key's "DHParameters" (NTE_NOT_FOUND when it has
  // none yet).
  std::function<SECURITY_STATUS(std::vector<unsigned char>&)> dhParameters;
};

// readKeyProperty answers a key's property. The export policy and the key
// usage are among its persisted properties as well; the rest only without
// NCRYPT_PERSIST_ONLY_FLAG. NTE_BAD_FLAGS for flags the call does not take,
// NTE_NOT_FOUND for a property the key does not have.
SECURITY_STATUS readKeyProperty(const wchar_t* property, DWORD flags, const KeyView& key,
                                std::vector<unsigned char>& value);

// KeySettings is what a caller may set of a key, and how the key takes it.
struct KeySettings {
  const Algorithm* algorithm;
  bool finalized;
  bool hasMaterial;  // imported: its length is its blob's
  DWORD* length;
  DWORD* exportPolicy;
  DWORD* keyUsage;
  std::vector<unsigned char>* dhParameters;  // "DHParameters" as set
  PropertyMap* persisted;
  // lengthFits may refuse a length the seam knows (a status) that the
  // backend cannot make; null takes every one.
  std::function<SECURITY_STATUS(DWORD bits)> lengthFits;
  // stored: the key is stored, so a persisted property changes the stored
  // key at once through store (which sees the new values in persisted); the
  // key keeps a new value only when store succeeds.
  bool stored;
  std::function<SECURITY_STATUS()> store;
};

// writeKeyProperty sets a key's property. "Length", "Export Policy", "Key
// Usage" and "DHParameters" shape a key not yet finalized
// (NTE_BAD_KEY_STATE afterwards); the properties the key's material decides
// cannot be set (NTE_NOT_SUPPORTED); any other property is the caller's own,
// kept when the caller asks to persist it (NTE_NOT_SUPPORTED otherwise).
// NTE_BAD_FLAGS for flags the call does not take or both persist flags,
// NTE_INVALID_PARAMETER for a value of the wrong size or out of range.
SECURITY_STATUS writeKeyProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags,
                                 const KeySettings& key);

}  // namespace keystore::common
