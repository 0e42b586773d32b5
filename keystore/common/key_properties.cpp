#include "key_properties.h"

#include <cwchar>

#include "bits.h"
#include "dh_parameters.h"
#include "little_endian.h"

namespace keystore::common {

std::vector<unsigned char> wideBytes(const wchar_t* text) {
  // The terminating NUL counts as part of the value: "DH" gives 3 * sizeof(wchar_t) bytes.
  const std::size_t length = std::wcslen(text) + 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  return std::vector<unsigned char>(bytes, bytes + length * sizeof(wchar_t));
}

std::vector<unsigned char> dwordBytes(DWORD value) {
  std::vector<unsigned char> out;
  base::appendLe32(out, value);
  return out;
}

SECURITY_STATUS readKeyProperty(const wchar_t* property, DWORD flags, const KeyView& key,
                                std::vector<unsigned char>& value) {
  if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) != 0) return NTE_BAD_FLAGS;
  const Algorithm& algorithm = *key.algorithm;
  if (isProperty(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    value = dwordBytes(key.exportPolicy);
    return ERROR_SUCCESS;
  }
  if (isProperty(property, NCRYPT_KEY_USAGE_PROPERTY)) {
    value = dwordBytes(key.keyUsage);
    return ERROR_SUCCESS;
  }
  if ((flags & NCRYPT_PERSIST_ONLY_FLAG) == 0) {
    if (isProperty(property, NCRYPT_ALGORITHM_PROPERTY)) {
      value = wideBytes(algorithm.name);
      return ERROR_SUCCESS;
    }
    if (isProperty(property, NCRYPT_ALGORITHM_GROUP_PROPERTY)) {
      value = wideBytes(algorithm.group);
      return ERROR_SUCCESS;
    }
    if (isProperty(property, NCRYPT_LENGTH_PROPERTY)) {
      value = dwordBytes(key.length);
      return ERROR_SUCCESS;
    }
    if (isProperty(property, NCRYPT_LENGTHS_PROPERTY)) {
      value = dwordBytes(key.minLength);
      base::appendLe32(value, key.maxLength);
      base::appendLe32(value, algorithm.increment);
      base::appendLe32(value, key.defaultLength);
      return ERROR_SUCCESS;
    }
    // A stored key's name is unique among the provider's keys and opens
    // it, so it is its "Unique Name" too; an ephemeral key has neither.
    if (isProperty(property, NCRYPT_NAME_PROPERTY) || isProperty(property, NCRYPT_UNIQUE_NAME_PROPERTY)) {
      if (key.name == nullptr) return NTE_NOT_FOUND;
      value = wideBytes(key.name->c_str());
      return ERROR_SUCCESS;
    }
    // Every key of the seam is a user's key: machine keys are not made.
    if (isProperty(property, NCRYPT_KEY_TYPE_PROPERTY)) {
      value = dwordBytes(0);
      return ERROR_SUCCESS;
    }
    // An RSA key works on blocks of its modulus's size.
    if (isProperty(property, NCRYPT_BLOCK_LENGTH_PROPERTY) && algorithm.family == Family::Rsa) {
      value = dwordBytes(static_cast<DWORD>(base::bytesForBits(key.length)));
      return ERROR_SUCCESS;
    }
    if (isProperty(property, NCRYPT_DH_PARAMETERS_PROPERTY) && algorithm.family == Family::Dh) {
      return key.dhParameters(value);
    }
  }
  const auto it = key.persisted->find(property);
  if (it == key.persisted->end()) return NTE_NOT_FOUND;
  value = it->second;
  return ERROR_SUCCESS;
}

namespace {

// Properties the key's material decides; a caller cannot set them.
bool isReadOnly(const wchar_t* name) {
  static const wchar_t* const kReadOnly[] = {
      NCRYPT_ALGORITHM_PROPERTY, NCRYPT_ALGORITHM_GROUP_PROPERTY, NCRYPT_LENGTHS_PROPERTY,
      NCRYPT_NAME_PROPERTY,      NCRYPT_UNIQUE_NAME_PROPERTY,     NCRYPT_BLOCK_LENGTH_PROPERTY,
      NCRYPT_PROVIDER_HANDLE_PROPERTY, NCRYPT_KEY_TYPE_PROPERTY,
  };
  for (const wchar_t* p : kReadOnly) {
    if (isProperty(name, p)) return true;
  }
  return false;
}

SECURITY_STATUS writePolicy(bool finalized, const unsigned char* data, DWORD size, DWORD allowed, DWORD& target) {
  if (finalized) return NTE_BAD_KEY_STATE;
  if (size != 4) return NTE_INVALID_PARAMETER;
  const DWORD value = base::loadLe32(data);
  // One bit outside the allowed set refuses the whole value and leaves the target as it was. For
  // the export policy the set is 0xF, so 0x3 is taken and 0x13 is not.
  if ((value & ~allowed) != 0) return NTE_INVALID_PARAMETER;
  target = value;
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS writeKeyProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags,
                                 const KeySettings& key) {
  if ((flags & ~(NCRYPT_SILENT_FLAG | kPersistFlags)) != 0 || (flags & kPersistFlags) == kPersistFlags) {
    return NTE_BAD_FLAGS;
  }
  if (data == nullptr && size != 0) return NTE_INVALID_PARAMETER;
  const Algorithm& algorithm = *key.algorithm;
  if (isProperty(property, NCRYPT_LENGTH_PROPERTY)) {
    if (key.finalized || key.hasMaterial) return NTE_BAD_KEY_STATE;
    if (size != 4) return NTE_INVALID_PARAMETER;
    const DWORD bits = base::loadLe32(data);
    if (!lengthAllowed(algorithm, bits)) return NTE_INVALID_PARAMETER;
    if (!key.dhParameters->empty() && bits != *key.length) return NTE_INVALID_PARAMETER;
    if (key.lengthFits) {
      const SECURITY_STATUS status = key.lengthFits(bits);
      if (status != ERROR_SUCCESS) return status;
    }
    *key.length = bits;
    return ERROR_SUCCESS;
  }
  if (isProperty(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    return writePolicy(key.finalized, data, size, kExportPolicies, *key.exportPolicy);
  }
  if (isProperty(property, NCRYPT_KEY_USAGE_PROPERTY)) {
    return writePolicy(key.finalized, data, size, NCRYPT_ALLOW_ALL_USAGES, *key.keyUsage);
  }
  if (isProperty(property, NCRYPT_DH_PARAMETERS_PROPERTY)) {
    if (algorithm.family != Family::Dh) return NTE_NOT_SUPPORTED;
    if (key.finalized || key.hasMaterial) return NTE_BAD_KEY_STATE;
    DWORD bits = 0;
    const SECURITY_STATUS status = parseDhParameters(data, size, bits);
    if (status != ERROR_SUCCESS) return status;
    key.dhParameters->assign(data, data + size);
    *key.length = bits;
    return ERROR_SUCCESS;
  }
  // The store has no user interface to apply a UI policy to; like the
  // platform, it takes none once the key is finalized.
  if (isProperty(property, NCRYPT_UI_POLICY_PROPERTY)) return key.finalized ? NTE_BAD_KEY_STATE : NTE_NOT_SUPPORTED;
  if (isReadOnly(property)) return NTE_NOT_SUPPORTED;

  // Any other property is the caller's own: kept with the key when the
  // caller asks to persist it, of no use otherwise.
  if ((flags & kPersistFlags) == 0) return NTE_NOT_SUPPORTED;
  if (*property == 0) return NTE_INVALID_PARAMETER;
  std::vector<unsigned char> value(data, data + size);
  if (!key.stored) {
    (*key.persisted)[property] = std::move(value);  // stored at finalization
    return ERROR_SUCCESS;
  }
  PropertyMap previous = *key.persisted;
  (*key.persisted)[property] = std::move(value);
  const SECURITY_STATUS status = key.store();
  if (status != ERROR_SUCCESS) *key.persisted = std::move(previous);
  return status;
}

}  // namespace keystore::common
