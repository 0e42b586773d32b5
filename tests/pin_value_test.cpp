// How a provider name shows when it may carry a PIN: the values of a
// pkcs11: URI's pin-value attributes never show; any other name shows as it
// is.
#include <gtest/gtest.h>

#include "pin_value.h"

namespace {

struct Case {
  const wchar_t* name;
  const wchar_t* shown;
};

const Case kCases[] = {
    // Names that are no URI, or URIs without a PIN, are left alone.
    {L"Microsoft Software Key Storage Provider", L"Microsoft Software Key Storage Provider"},
    {L"pin-value=1234", L"pin-value=1234"},
    {L"pkcs11:token=A?pin-source=/run/pin", L"pkcs11:token=A?pin-source=/run/pin"},
    {L"pkcs11", L"pkcs11"},
    // The value goes up to the next query attribute, wherever it stands, in
    // any case of the scheme, encoded or not.
    {L"pkcs11:token=A?pin-value=1234", L"pkcs11:token=A?pin-value=***"},
    {L"PKCS11:token=A?pin-value=12%2634&module-name=m", L"PKCS11:token=A?pin-value=***&module-name=m"},
    {L"pkcs11:?pin-value=1&pin-value=2", L"pkcs11:?pin-value=***&pin-value=***"},
    {L"pkcs11:pin-value=1;token=A?module-name=m", L"pkcs11:pin-value=***;token=A?module-name=m"},
    {L"pkcs11:token=xpin-value=1", L"pkcs11:token=xpin-value=1"},
};

TEST(PinValue, NeverShows) {
  for (const Case& c : kCases) EXPECT_EQ(base::hidePinValue(c.name), c.shown) << c.name;
}

}  // namespace
