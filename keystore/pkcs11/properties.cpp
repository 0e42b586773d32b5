// The properties of a token's key handle.
#include <cstring>
#include <cwchar>
#include <string>

#include "dh_parameters.h"
#include "key.h"
#include "little_endian.h"
#include "objects.h"

namespace keystore::pkcs11 {
namespace {

// Either flag asks for a property to be kept with the key; setProperty refuses both together.
constexpr DWORD kPersistFlags = NCRYPT_PERSIST_ONLY_FLAG | NCRYPT_PERSIST_FLAG;
constexpr DWORD kExportPolicies = NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG |
                                  NCRYPT_ALLOW_ARCHIVING_FLAG | NCRYPT_ALLOW_PLAINTEXT_ARCHIVING_FLAG;

bool is(const wchar_t* name, const wchar_t* property) { return std::wcscmp(name, property) == 0; }

// The terminating zero is part of the value, as a caller reads it as a string: L"RSA" gives 4 wide
// characters, 16 bytes where wchar_t has 4.
std::vector<unsigned char> wideBytes(const wchar_t* text) {
  const std::size_t length = std::wcslen(text) + 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  return std::vector<unsigned char>(bytes, bytes + length * sizeof(wchar_t));
}

// Little-endian on every host: 2048 (0x800) becomes 00 08 00 00.
std::vector<unsigned char> dword(DWORD value) {
  std::vector<unsigned char> out;
  base::appendLe32(out, value);
  return out;
}

// Properties the key's objects decide; a caller cannot set them.
bool isReadOnly(const wchar_t* name) {
  // Length, policies and DH parameters are absent because setProperty handles them before it asks
  // this list.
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

// Policies can change only until the key is finalized. A bit outside allowed refuses the whole
// value: with allowed 0x3, the value 0x5 leaves 0x4 and fails. target changes only on success.
SECURITY_STATUS setPolicy(bool finalized, const unsigned char* data, DWORD size, DWORD allowed, DWORD& target) {
  if (finalized) return NTE_BAD_KEY_STATE;
  if (size != 4) return NTE_INVALID_PARAMETER;
  const DWORD value = base::loadLe32(data);
  if ((value & ~allowed) != 0) return NTE_INVALID_PARAMETER;
  target = value;
  return ERROR_SUCCESS;
}

}  // namespace

// Looks first at what the key itself knows, then at the caller's own stored properties. The result
// is built in value, which is meaningful only on success.
SECURITY_STATUS Pkcs11Key::getProperty(const wchar_t* property, DWORD flags, std::vector<unsigned char>& value) {
  if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) != 0) return NTE_BAD_FLAGS;
  // The two policies are answered before the persist-only test, so they are given with that flag
  // as well.
  if (is(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    value = dword(exportPolicy_);
    return ERROR_SUCCESS;
  }
  if (is(property, NCRYPT_KEY_USAGE_PROPERTY)) {
    value = dword(keyUsage_);
    return ERROR_SUCCESS;
  }
  // With the persist-only flag the built-in properties are skipped, and their names are looked up
  // only among the stored ones.
  if ((flags & NCRYPT_PERSIST_ONLY_FLAG) == 0) {
    const Algorithm& algorithm = *algorithm_;
    if (is(property, NCRYPT_ALGORITHM_PROPERTY)) {
      value = wideBytes(algorithm.name);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_ALGORITHM_GROUP_PROPERTY)) {
      value = wideBytes(algorithm.group);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_LENGTH_PROPERTY)) {
      value = dword(length_);
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_LENGTHS_PROPERTY)) {
      DWORD minimum = 0, maximum = 0;
      tokenLengths(*session_, algorithm, minimum, maximum);
      // Four numbers in a fixed order, 16 bytes in all: minimum, maximum, increment, default. The
      // limits are the token's, so they can be narrower than the algorithm's.
      value = dword(minimum);
      base::appendLe32(value, maximum);
      base::appendLe32(value, algorithm.increment);
      base::appendLe32(value, defaultLength(*session_, algorithm));
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_NAME_PROPERTY)) {
      if (!named_) return NTE_NOT_FOUND;
      value = wideBytes(name_.c_str());
      return ERROR_SUCCESS;
    }
    if (is(property, NCRYPT_DH_PARAMETERS_PROPERTY) && algorithm.family == common::Family::Dh) {
      // A finalized key gives the parameters from its public key. Before that, only those the
      // caller has set exist.
      if (finalized_) {
        const SECURITY_STATUS status = readPublic();
        if (status != ERROR_SUCCESS) return status;
        return common::dhParametersOf(public_.get(), value);
      }
      if (dhParameters_.empty()) return NTE_NOT_FOUND;
      value = dhParameters_;
      return ERROR_SUCCESS;
    }
  }
  const auto it = persisted_.find(property);
  if (it == persisted_.end()) return NTE_NOT_FOUND;
  value = it->second;
  return ERROR_SUCCESS;
}

// The order of the tests is the rule here: properties with a meaning of their own come first, then
// the read-only names, and only what remains can be stored as the caller's own. A built-in name
// therefore cannot end up in persisted_ with a value that contradicts the key.
SECURITY_STATUS Pkcs11Key::setProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags) {
  if ((flags & ~(NCRYPT_SILENT_FLAG | kPersistFlags)) != 0 || (flags & kPersistFlags) == kPersistFlags) {
    return NTE_BAD_FLAGS;
  }
  if (data == nullptr && size != 0) return NTE_INVALID_PARAMETER;
  const Algorithm& algorithm = *algorithm_;
  if (is(property, NCRYPT_LENGTH_PROPERTY)) {
    // An imported key has its length from its blob.
    if (finalized_ || material_) return NTE_BAD_KEY_STATE;
    if (size != 4) return NTE_INVALID_PARAMETER;
    const DWORD bits = base::loadLe32(data);
    if (!common::lengthAllowed(algorithm, bits)) return NTE_INVALID_PARAMETER;
    // DH parameters already fix the length. Setting the same length again is accepted, another one
    // is refused.
    if (!dhParameters_.empty() && bits != length_) return NTE_INVALID_PARAMETER;
    // A length the seam knows but the token does not generate.
    DWORD minimum = 0, maximum = 0;
    tokenLengths(*session_, algorithm, minimum, maximum);
    if (bits < minimum || bits > maximum) return NTE_NOT_SUPPORTED;
    length_ = bits;
    return ERROR_SUCCESS;
  }
  if (is(property, NCRYPT_EXPORT_POLICY_PROPERTY)) return setPolicy(finalized_, data, size, kExportPolicies, exportPolicy_);
  if (is(property, NCRYPT_KEY_USAGE_PROPERTY)) return setPolicy(finalized_, data, size, NCRYPT_ALLOW_ALL_USAGES, keyUsage_);
  if (is(property, NCRYPT_DH_PARAMETERS_PROPERTY)) {
    if (algorithm.family != common::Family::Dh) return NTE_NOT_SUPPORTED;
    if (finalized_ || material_) return NTE_BAD_KEY_STATE;
    DWORD bits = 0;
    const SECURITY_STATUS status = common::parseDhParameters(data, size, bits);
    if (status != ERROR_SUCCESS) return status;
    // Parameters and length change together, and only after parsing succeeded, so length_ always
    // fits the stored parameters.
    dhParameters_.assign(data, data + size);
    length_ = bits;
    return ERROR_SUCCESS;
  }
  if (isReadOnly(property)) return NTE_NOT_SUPPORTED;

  // Any other property is the caller's own: kept with the key when the
  // caller asks to persist it.
  if ((flags & kPersistFlags) == 0) return NTE_NOT_SUPPORTED;
  // An empty name cannot serve as a key in the map.
  if (*property == 0) return NTE_INVALID_PARAMETER;
  // A copy of the whole map, because the entry may be new or may replace an older value; either is
  // undone by putting the copy back.
  PropertyMap previous = persisted_;
  persisted_[property] = std::vector<unsigned char>(data, data + size);
  // Before finalization the values wait for it; an ephemeral key keeps them
  // with its handle.
  if (!finalized_ || !named_) return ERROR_SUCCESS;
  // Login comes before the write. If either fails, the old map returns, so the handle does not
  // report a value whose writing failed.
  SECURITY_STATUS status = session_->login();
  if (status == ERROR_SUCCESS) status = writeProperties();
  if (status != ERROR_SUCCESS) persisted_ = std::move(previous);
  return status;
}

}  // namespace keystore::pkcs11
