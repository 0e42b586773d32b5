// provider_uri.h: the URI that names a provider and no other, to paste
// where a provider's name goes.
//
// A provider that has one (a PKCS#11 token: "pkcs11:token=LABEL;serial=
// SERIAL?module-name=MODULE", percent-encoded, with ";slot-id=N" when another
// listed token has the same, and never a PIN) answers
// NCryptGetProperty(hProvider, VARNOK_URI_PROPERTY) with it as a
// NUL-terminated wide string. Any other provider answers NTE_NOT_SUPPORTED,
// as the platform's providers answer a property they do not have.
#pragma once

#include <string>
#include <vector>

#include "keystore.h"

namespace keystore {

constexpr const wchar_t VARNOK_URI_PROPERTY[] = L"Varnok URI";

// readProviderUri reads the provider's URI into uri: false when it has none
// to tell.
inline bool readProviderUri(NCRYPT_PROV_HANDLE provider, std::wstring& uri) {
  DWORD size = 0;
  if (NCryptGetProperty(provider, VARNOK_URI_PROPERTY, nullptr, 0, &size, /*dwFlags=*/0) != 0 ||
      size < 2 * sizeof(wchar_t) || size % sizeof(wchar_t) != 0) {
    return false;
  }
  std::vector<wchar_t> text(size / sizeof(wchar_t), L'\0');
  if (NCryptGetProperty(provider, VARNOK_URI_PROPERTY, reinterpret_cast<PBYTE>(text.data()), size, &size,
                        /*dwFlags=*/0) != 0) {
    return false;
  }
  text.back() = L'\0';
  uri = text.data();
  return !uri.empty();
}

}  // namespace keystore
