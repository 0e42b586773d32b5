// The properties of a token's key handle.
#include "backend/status.h"
#include "backend/token_key.h"
#include "dh_parameters.h"
#include "key_properties.h"
#include "little_endian.h"
#include "token/operations.h"
#include "token/objects.h"

namespace keystore::pkcs11 {

SECURITY_STATUS Pkcs11Key::getProperty(const wchar_t* property, DWORD flags, std::vector<unsigned char>& value) {
  std::lock_guard<std::mutex> guard(lock_);
  // "Lengths" are those the token generates.
  DWORD minimum = 0, maximum = 0;
  tokenLengths(*session_, *algorithm_, minimum, maximum);
  const common::KeyView view{
      algorithm_, length_, exportPolicy_, keyUsage_, minimum, maximum, defaultLength(*session_, *algorithm_),
      named_ ? &name_ : nullptr, &persisted_,
      [this](std::vector<unsigned char>& out) -> SECURITY_STATUS {
        if (!finalized_) {
          if (dhParameters_.empty()) return NTE_NOT_FOUND;
          out = dhParameters_;
          return ERROR_SUCCESS;
        }
        const SECURITY_STATUS status = readPublicLocked();
        return status != ERROR_SUCCESS ? status : common::dhParametersOf(public_.get(), out);
      }};
  return common::readKeyProperty(property, flags, view, value);
}

SECURITY_STATUS Pkcs11Key::setProperty(const wchar_t* property, const unsigned char* data, DWORD size, DWORD flags) {
  std::lock_guard<std::mutex> guard(lock_);
  // A finalized key's export policy is the token's: its CKA_EXTRACTABLE and
  // CKA_SENSITIVE change as the token allows, which takes a tighter policy
  // and refuses a looser one (CKR_ATTRIBUTE_READ_ONLY).
  if (finalized_ && hasPrivate_ && common::isProperty(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
    if ((flags & ~(NCRYPT_SILENT_FLAG | common::kPersistFlags)) != 0) return NTE_BAD_FLAGS;
    if (data == nullptr || size != 4) return NTE_INVALID_PARAMETER;
    const DWORD policy = base::loadLe32(data);
    if ((policy & ~common::kExportPolicies) != 0) return NTE_INVALID_PARAMETER;
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = statusOf(session_->login());
    if (status != ERROR_SUCCESS) return status;
    const bool plaintext = (policy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) != 0;
    Template values;
    values.flag(CKA_EXTRACTABLE, plaintext || (policy & NCRYPT_ALLOW_EXPORT_FLAG) != 0).flag(CKA_SENSITIVE, !plaintext);
    status = statusOf(setAttributes(*session_, objects_.privateKey, values, !objects_.sessionObjects));
    if (status == ERROR_SUCCESS) exportPolicy_ = policy;
    return status;
  }
  // A length the seam knows but the token does not generate is refused as
  // the token's; a stored key's properties object is rewritten at once (an
  // ephemeral key keeps its values with its handle).
  const common::KeySettings settings{
      algorithm_, finalized_, material_ != nullptr, &length_, &exportPolicy_, &keyUsage_, &dhParameters_, &persisted_,
      [this](DWORD bits) -> SECURITY_STATUS {
        DWORD minimum = 0, maximum = 0;
        tokenLengths(*session_, *algorithm_, minimum, maximum);
        return bits < minimum || bits > maximum ? NTE_NOT_SUPPORTED : ERROR_SUCCESS;
      },
      finalized_ && named_,
      [this]() -> SECURITY_STATUS {
        const SECURITY_STATUS status = statusOf(session_->login());
        return status != ERROR_SUCCESS ? status : writePropertiesLocked();
      }};
  return common::writeKeyProperty(property, data, size, flags, settings);
}

}  // namespace keystore::pkcs11
