// The properties of provider and key handles.
#include <cstring>
#include <cwchar>
#include <string>

#include "key.h"
#include "little_endian.h"
#include "provider.h"

namespace keystore::soft {
namespace {

constexpr DWORD kPersistFlags = NCRYPT_PERSIST_ONLY_FLAG | NCRYPT_PERSIST_FLAG;
constexpr DWORD kExportPolicies = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG |
                                  NCRYPT_ALLOW_ARCHIVING_FLAG | NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG;

bool is(const wchar_t* name, const wchar_t* property) { return std::wcscmp(name, property) == 0; }

// wideBytes is a NUL-terminated wide string as property bytes.
std::vector<unsigned char> wideBytes(const wchar_t* text) {
  const std::size_t length = std::char_traits<wchar_t>::length(text) + 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  return std::vector<unsigned char>(bytes, bytes + length * sizeof(wchar_t));
}

std::vector<unsigned char> dword(DWORD value) {
  std::vector<unsigned char> out;
  base::appendLe32(out, value);
  return out;
}

// Properties the store computes from the key; a caller cannot set them.
bool isReadOnly(const wchar_t* name) {
  static const wchar_t* const kReadOnly[] = {
      NCRYPT_ALGORITHM_PROPERTY, NCRYPT_ALGORITHM_GROUP_PROPERTY, NCRYPT_LENGTHS_PROPERTY,
      NCRYPT_NAME_PROPERTY,      NCRYPT_UNIQUE_NAME_PROPERTY,     NCRYPT_BLOCK_LENGTH_PROPERTY,
      NCRYPT_PROVIDER_HANDLE_PROPERTY,
  };
  for (const wchar_t* p : kReadOnly) {
    if (is(name, p)) return true;
  }
  return false;
}

// setPolicy checks and sets a 4-byte policy value of a key not yet
// finalized.
SECURITY_STATUS setPolicy(const Key& key, const unsigned char* data, DWORD size, DWORD allowed, DWORD& target) {
  if (key.finalized_) return NTE_BAD_KEY_STATE;
  if (size != 4) return NTE_INVALID_PARAMETER;
  const DWORD value = base::loadLe32(data);
  if ((value & ~allowed) != 0) return NTE_INVALID_PARAMETER;
  target = value;
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS SoftProvider::getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) {
  if ((flags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (is(name, NCRYPT_VERSION_PROPERTY)) {
    value = dword(kProviderVersion);
  } else if (is(name, NCRYPT_NAME_PROPERTY)) {
    value = wideBytes(kProviderName);
  } else {
    return NTE_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::setProperty(const wchar_t*, const unsigned char*, DWORD, DWORD flags) {
  if ((flags & ~(NCRYPT_SILENT_FLAG | kPersistFlags)) != 0) return NTE_BAD_FLAGS;
  return NTE_NOT_SUPPORTED;  // the provider's properties are its own
}

SECURITY_STATUS Key::getProperty(const wchar_t* property, DWORD flags, std::vector<unsigned char>& value) {
  Key& key = *this;
  if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) != 0) return NTE_BAD_FLAGS;
  const Algorithm& algorithm = *key.algorithm_;
  // The export policy and key usage are stored with the key, so they are
  // among its persisted properties as well.
  if (is(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    value = dword(key.exportPolicy);
    return ERROR_SUCCESS;
  }
  if (is(property, NCRYPT_KEY_USAGE_PROPERTY)) {
    value = dword(key.keyUsage_);
    return ERROR_SUCCESS;
  }
  if ((flags & NCRYPT_PERSIST_ONLY_FLAG) == 0) {
    if (is(property, NCRYPT_ALGORITHM_PROPERTY)) {
      value = wideBytes(algorithm.name);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_ALGORITHM_GROUP_PROPERTY)) {
      value = wideBytes(algorithm.group);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_LENGTH_PROPERTY)) {
      value = dword(key.length_);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_LENGTHS_PROPERTY)) {
      value = dword(algorithm.minLength);
      base::appendLe32(value, algorithm.maxLength);
      base::appendLe32(value, algorithm.increment);
      base::appendLe32(value, algorithm.defaultLength);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_NAME_PROPERTY)) {
      if (!key.named) return NTE_NOT_FOUND;
      value = wideBytes(key.name.c_str());
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_DH_PARAMETERS_PROPERTY) && algorithm.family == Family::Dh) {
      if (key.hasMaterial()) {
        EVP_PKEY* built = nullptr;
        const SECURITY_STATUS status = key.openssl(built);
        return status != ERROR_SUCCESS ? status : dhParametersOf(built, value);
      }
      if (key.dhParameters.empty()) return NTE_NOT_FOUND;
      value = key.dhParameters;
      return ERROR_SUCCESS;
    }
  }
  const auto it = key.persisted.find(property);
  if (it == key.persisted.end()) return NTE_NOT_FOUND;
  value = it->second;
  return ERROR_SUCCESS;
}

SECURITY_STATUS Key::setProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags) {
  Key& key = *this;
  if ((flags & ~(NCRYPT_SILENT_FLAG | kPersistFlags)) != 0 || (flags & kPersistFlags) == kPersistFlags) {
    return NTE_BAD_FLAGS;
  }
  if (data == nullptr && size != 0) return NTE_INVALID_PARAMETER;
  if (is(property, NCRYPT_LENGTH_PROPERTY)) {
    // An imported key not yet finalized has its length from its blob.
    if (key.finalized_ || key.hasMaterial()) return NTE_BAD_KEY_STATE;
    if (size != 4) return NTE_INVALID_PARAMETER;
    const DWORD bits = base::loadLe32(data);
    if (!common::lengthAllowed(*key.algorithm_, bits)) return NTE_INVALID_PARAMETER;
    if (!key.dhParameters.empty() && bits != key.length_) return NTE_INVALID_PARAMETER;
    key.length_ = bits;
    return ERROR_SUCCESS;
  }
  if (is(property, NCRYPT_EXPORT_POLICY_PROPERTY)) return setPolicy(key, data, size, kExportPolicies, key.exportPolicy);
  if (is(property, NCRYPT_KEY_USAGE_PROPERTY)) return setPolicy(key, data, size, NCRYPT_ALLOW_ALL_USAGES, key.keyUsage_);
  if (is(property, NCRYPT_DH_PARAMETERS_PROPERTY)) {
    if (key.algorithm_->family != Family::Dh) return NTE_NOT_SUPPORTED;
    if (key.finalized_ || key.hasMaterial()) return NTE_BAD_KEY_STATE;
    DWORD bits = 0;
    const SECURITY_STATUS status = parseDhParameters(data, size, bits);
    if (status != ERROR_SUCCESS) return status;
    key.dhParameters.assign(data, data + size);
    key.length_ = bits;
    return ERROR_SUCCESS;
  }
  if (isReadOnly(property)) return NTE_NOT_SUPPORTED;

  // Any other property is the caller's own: the store keeps it with the key
  // when the caller asks it to persist it, and has no use for it otherwise.
  if ((flags & kPersistFlags) == 0) return NTE_NOT_SUPPORTED;
  if (*property == 0) return NTE_INVALID_PARAMETER;
  std::vector<unsigned char> value(data, data + size);
  const std::wstring propertyName(property);
  if (!key.stored) {
    key.persisted[propertyName] = std::move(value);  // written at finalization
    return ERROR_SUCCESS;
  }
  // A stored key's file is rewritten; the key keeps the new value only when
  // the file does.
  PropertyMap previous = key.persisted;
  key.persisted[propertyName] = std::move(value);
  StoredKey record;
  DiskStore* disk = nullptr;
  SECURITY_STATUS status = key.provider->store(disk);
  if (status == ERROR_SUCCESS) status = toStored(key, record);
  if (status == ERROR_SUCCESS) status = disk->update(record);
  if (status != ERROR_SUCCESS) key.persisted = std::move(previous);
  return status;
}

}  // namespace keystore::soft
