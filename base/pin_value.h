// pin_value.h: a provider name as it may be shown. A PKCS#11 token may be
// named by an RFC 7512 URI, and such a URI may carry the token's PIN in a
// pin-value attribute; no output shows it.
#pragma once

#include <string>

#include "pkcs11_uri.h"
#include "secret_bytes.h"

namespace base {

// hidePinValue gives the name with the value of every attribute of a
// "pkcs11:" URI that p11-kit would read a PIN from, or that merely looks like
// one ("PIN-VALUE", "pin%2Dvalue"), replaced by "***"; pkcs11_uri.h says how
// the URI is read. Any other name comes back unchanged.
inline std::wstring hidePinValue(const wchar_t* name) {
  std::wstring copy(name);
  std::wstring shown = pkcs11_uri::shown(copy);
  // The copy may hold a PIN: it is wiped before it goes.
  secureZero(copy.data(), copy.size() * sizeof(wchar_t));
  return shown;
}

}  // namespace base
