// status.h: where the bridge's outcomes become the statuses the seam passes
// on: the one table that turns a PKCS#11 return value into a status, what
// each finding in an answer gives, and the platform's codes the table uses
// beyond those keystore.h names. Nothing below the backend makes a status.
#pragma once

#include "keystore.h"
#include "module/outcome.h"
#include "module/p11.h"

namespace keystore::pkcs11 {

// Platform codes for what PKCS#11 tokens report: a token that is not there or
// not ready, a module that cannot be loaded, a full token, and the PIN
// outcomes the platform's smart card providers give.
constexpr SECURITY_STATUS kProviderDllFail = static_cast<SECURITY_STATUS>(0x8009001Du);      // NTE_PROVIDER_DLL_FAIL
constexpr SECURITY_STATUS kStorageFull = static_cast<SECURITY_STATUS>(0x80090023u);          // NTE_TOKEN_KEYSET_STORAGE_FULL
constexpr SECURITY_STATUS kDeviceNotReady = static_cast<SECURITY_STATUS>(0x80090030u);       // NTE_DEVICE_NOT_READY
constexpr SECURITY_STATUS kWrongPin = static_cast<SECURITY_STATUS>(0x8010006Bu);             // SCARD_W_WRONG_CHV
constexpr SECURITY_STATUS kPinBlocked = static_cast<SECURITY_STATUS>(0x8010006Cu);           // SCARD_W_CHV_BLOCKED
constexpr SECURITY_STATUS kCancelledByUser = static_cast<SECURITY_STATUS>(0x8010006Eu);      // SCARD_W_CANCELLED_BY_USER
constexpr SECURITY_STATUS kNotAuthenticated = static_cast<SECURITY_STATUS>(0x8010006Fu);     // SCARD_W_CARD_NOT_AUTHENTICATED
// A token whose user PIN was never set cannot take a login at all: it is not
// ready to accept commands, which is not the same as a PIN not presented.
constexpr SECURITY_STATUS kPinNotSet = static_cast<SECURITY_STATUS>(0x80100010u);            // SCARD_E_NOT_READY

// statusOf maps a return value; every value a module may return has an
// answer (NTE_FAIL for any the table does not name).
SECURITY_STATUS statusOf(CK_RV rv);

// statusOf an outcome is its finding's status when it has one (NTE_BAD_DATA
// for an answer that cannot be true, NTE_BAD_KEY for a key value that cannot
// be the key's, the PIN's statuses for what the token's flags say, NTE_FAIL
// at exit), else its return value's. A failure that a
// call decided is noted as the deciding call of the seam call under way
// (deciding_call.h).
SECURITY_STATUS statusOf(const Outcome& outcome);

// wrongAnswer is the status of an answer the call gave as success and that
// the bridge found to be wrong: statusOf(Outcome::found(function, finding)).
SECURITY_STATUS wrongAnswer(const char* function, Finding finding);

}  // namespace keystore::pkcs11
