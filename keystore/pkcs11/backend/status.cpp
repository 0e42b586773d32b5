#include "backend/status.h"

#include "deciding_call.h"
#include "module/names.h"

#include <iterator>

namespace keystore::pkcs11 {
namespace {

struct Mapping {
  CK_RV rv;
  SECURITY_STATUS status;
};

// The README's table of statuses is this table. Groups: the token is gone or
// not ready; what the token cannot do (a mechanism, a parameter, an attribute
// or a template it refuses, a key it may not reveal); bad data, keys and
// signatures; the PIN; everything else the module's own failure.
const Mapping kMappings[] = {
    {CKR_OK, ERROR_SUCCESS},
    {CKR_HOST_MEMORY, NTE_NO_MEMORY},
    {CKR_DEVICE_MEMORY, kStorageFull},
    {CKR_ARGUMENTS_BAD, NTE_INVALID_PARAMETER},
    // The bridge sizes every buffer it hands a token itself, so a buffer too
    // small is never the caller's: it is the token's failure.
    {CKR_BUFFER_TOO_SMALL, NTE_FAIL},

    {CKR_SLOT_ID_INVALID, kDeviceNotReady},
    {CKR_TOKEN_NOT_PRESENT, kDeviceNotReady},
    {CKR_TOKEN_NOT_RECOGNIZED, kDeviceNotReady},
    {CKR_DEVICE_REMOVED, kDeviceNotReady},
    {CKR_SESSION_HANDLE_INVALID, kDeviceNotReady},
    {CKR_SESSION_CLOSED, kDeviceNotReady},
    {CKR_CRYPTOKI_NOT_INITIALIZED, kDeviceNotReady},

    {CKR_MECHANISM_INVALID, NTE_NOT_SUPPORTED},
    {CKR_MECHANISM_PARAM_INVALID, NTE_NOT_SUPPORTED},
    {CKR_FUNCTION_NOT_SUPPORTED, NTE_NOT_SUPPORTED},
    {CKR_KEY_SIZE_RANGE, NTE_NOT_SUPPORTED},
    {CKR_DOMAIN_PARAMS_INVALID, NTE_NOT_SUPPORTED},
    {CKR_CURVE_NOT_SUPPORTED, NTE_NOT_SUPPORTED},
    {CKR_ATTRIBUTE_READ_ONLY, NTE_NOT_SUPPORTED},
    {CKR_ATTRIBUTE_TYPE_INVALID, NTE_NOT_SUPPORTED},
    {CKR_ATTRIBUTE_VALUE_INVALID, NTE_NOT_SUPPORTED},
    {CKR_TEMPLATE_INCOMPLETE, NTE_NOT_SUPPORTED},
    {CKR_TEMPLATE_INCONSISTENT, NTE_NOT_SUPPORTED},
    {CKR_TOKEN_WRITE_PROTECTED, NTE_NOT_SUPPORTED},
    {CKR_SESSION_READ_ONLY, NTE_NOT_SUPPORTED},
    {CKR_ACTION_PROHIBITED, NTE_NOT_SUPPORTED},
    {CKR_RANDOM_NO_RNG, NTE_NOT_SUPPORTED},
    {CKR_ATTRIBUTE_SENSITIVE, NTE_NOT_SUPPORTED},
    {CKR_KEY_UNEXTRACTABLE, NTE_NOT_SUPPORTED},
    {CKR_KEY_NOT_WRAPPABLE, NTE_NOT_SUPPORTED},

    {CKR_DATA_INVALID, NTE_BAD_DATA},
    {CKR_DATA_LEN_RANGE, NTE_BAD_DATA},
    {CKR_ENCRYPTED_DATA_INVALID, NTE_BAD_DATA},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, NTE_BAD_DATA},
    {CKR_KEY_HANDLE_INVALID, NTE_BAD_KEY},
    {CKR_OBJECT_HANDLE_INVALID, NTE_BAD_KEY},
    {CKR_KEY_TYPE_INCONSISTENT, NTE_BAD_KEY},
    {CKR_KEY_INDIGESTIBLE, NTE_BAD_KEY},
    {CKR_PUBLIC_KEY_INVALID, NTE_BAD_KEY},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, NTE_PERM},
    {CKR_SIGNATURE_INVALID, NTE_BAD_SIGNATURE},
    {CKR_SIGNATURE_LEN_RANGE, NTE_BAD_SIGNATURE},

    {CKR_PIN_INCORRECT, kWrongPin},
    {CKR_PIN_INVALID, kWrongPin},
    {CKR_PIN_LEN_RANGE, kWrongPin},
    {CKR_PIN_LOCKED, kPinBlocked},
    {CKR_PIN_EXPIRED, kNotAuthenticated},
    {CKR_USER_NOT_LOGGED_IN, kNotAuthenticated},
    {CKR_USER_PIN_NOT_INITIALIZED, kPinNotSet},
    {CKR_CANCEL, kCancelledByUser},
    {CKR_FUNCTION_CANCELED, kCancelledByUser},
    {CKR_FUNCTION_REJECTED, kCancelledByUser},
};

}  // namespace

SECURITY_STATUS statusOf(CK_RV rv) {
  for (const Mapping& m : kMappings) {
    if (m.rv == rv) return m.status;
  }
  return NTE_FAIL;
}

namespace {

SECURITY_STATUS statusOfFinding(const Outcome& outcome) {
  switch (outcome.finding) {
    case Finding::None: return statusOf(outcome.rv);
    case Finding::PinLocked: return kPinBlocked;
    case Finding::PinNotSet: return kPinNotSet;
    case Finding::NotLoggedIn: return kNotAuthenticated;
    case Finding::UserNeeded: return NTE_SILENT_CONTEXT;
    case Finding::Exiting: return NTE_FAIL;
    case Finding::NotTheKey: return NTE_BAD_KEY;
    case Finding::CountBeyondRoom:
    case Finding::CountBeyondBound:
    case Finding::SizeBeyondBound:
    case Finding::ValueStillGrows:
    case Finding::LengthBeyondRoom:
    case Finding::WrongLength:
    case Finding::WrongValue:
    case Finding::NotAsked:
    case Finding::UndefinedFlags:
      break;
  }
  return NTE_BAD_DATA;
}

}  // namespace

SECURITY_STATUS statusOf(const Outcome& outcome) {
  const SECURITY_STATUS status = statusOfFinding(outcome);
  if (status != ERROR_SUCCESS && outcome.function != nullptr) {
    // The seam call under way keeps the note if it fails with this status.
    DecidingCall& note = decidingCallSlot();
    note.function = outcome.function;
    note.returnValue = outcome.rv;
    note.returnValueName = knownReturnValueName(outcome.rv);
    note.finding = findingText(outcome.finding);
    note.status = status;
    note.told = false;
  }
  return status;
}

SECURITY_STATUS wrongAnswer(const char* function, Finding finding) {
  return statusOf(Outcome::found(function, finding));
}

}  // namespace keystore::pkcs11
