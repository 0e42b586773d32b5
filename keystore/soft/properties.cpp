// The properties of provider and key handles.
#include <cwchar>
#include <string>

#include "key.h"
#include "key_properties.h"
#include "provider.h"

namespace keystore::soft {

using common::isProperty;

// The flag test comes before the name test, so an unsupported flag on an unknown name gives
// NTE_BAD_FLAGS, not NTE_NOT_SUPPORTED. On either failure value is left as it was.
SECURITY_STATUS SoftProvider::getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) {
  if ((flags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
  if (isProperty(name, NCRYPT_VERSION_PROPERTY)) {
    // kProviderVersion is 0x00010000, which reads as major 1, minor 0.
    value = common::dwordBytes(kProviderVersion);
  } else if (isProperty(name, NCRYPT_NAME_PROPERTY)) {
    value = common::wideBytes(kProviderName);
  } else if (isProperty(name, NCRYPT_IMPL_TYPE_PROPERTY)) {
    value = common::dwordBytes(NCRYPT_IMPL_SOFTWARE_FLAG);
  } else {
    return NTE_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

SECURITY_STATUS SoftProvider::setProperty(const wchar_t*, const unsigned char*, DWORD, DWORD flags) {
  // Unlike getProperty, this lets the persist flags through, so a request to persist a property is
  // answered with NTE_NOT_SUPPORTED rather than blamed on its flags.
  if ((flags & ~(NCRYPT_SILENT_FLAG | common::kPersistFlags)) != 0) return NTE_BAD_FLAGS;
  return NTE_NOT_SUPPORTED;  // the provider's properties are its own
}

SECURITY_STATUS Key::getProperty(const wchar_t* property, DWORD flags, std::vector<unsigned char>& value) {
  // The export policy and key usage are stored with the key, so they are
  // among its persisted properties as well.
  std::lock_guard<std::mutex> guard(lock);
  const Algorithm& algorithm = *algorithm_;
  // The view points into the key's own fields, so it is good only while the guard above is held.
  // An unnamed key passes a null name.
  const common::KeyView view{
      &algorithm, length_, exportPolicy, keyUsage_, algorithm.minLength, algorithm.maxLength,
      algorithm.defaultLength, named ? &name : nullptr, &persisted,
      [this](std::vector<unsigned char>& out) -> SECURITY_STATUS {
        // Once the key has material, its DH parameters are read from the OpenSSL key; before that,
        // they are the ones set on it, if any.
        if (hasMaterial()) {
          EVP_PKEY* built = nullptr;
          const SECURITY_STATUS status = openssl(built);
          return status != ERROR_SUCCESS ? status : dhParametersOf(built, out);
        }
        if (dhParameters.empty()) return NTE_NOT_FOUND;
        out = dhParameters;
        return ERROR_SUCCESS;
      }};
  return common::readKeyProperty(property, flags, view, value);
}

SECURITY_STATUS Key::setProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags) {
  // A stored key's file is rewritten at once.
  std::lock_guard<std::mutex> guard(lock);
  // The settings carry pointers to the key's fields, so writeKeyProperty can change them in place.
  // The callback stores the key as it stands when called: a change must be in the fields by then
  // to reach the file. It runs under the guard, and std::mutex is not recursive, so nothing it
  // calls may take lock again.
  const common::KeySettings settings{algorithm_, finalized_, hasMaterial(), &length_, &exportPolicy, &keyUsage_,
                                     &dhParameters, &persisted, nullptr, stored, [this]() -> SECURITY_STATUS {
                                       StoredKey record;
                                       DiskStore* disk = nullptr;
                                       // Each step runs only if the one before succeeded, so the
                                       // first failure is the status returned and the file is
                                       // updated only from a complete record.
                                       SECURITY_STATUS status = provider->store(disk);
                                       if (status == ERROR_SUCCESS) status = toStored(*this, record);
                                       if (status == ERROR_SUCCESS) status = disk->update(record);
                                       return status;
                                     }};
  return common::writeKeyProperty(property, data, size, flags, settings);
}

}  // namespace keystore::soft
