// leftovers.h: what a run that ended early can leave in a provider beyond
// its named keys, asked for and removed through the provider's properties.
//
// A provider that can have such leftovers (a PKCS#11 token: stand-in token
// objects of unnamed keys, properties records whose key is gone) answers
// NCryptGetProperty(hProvider, VARNOK_LEFTOVERS_PROPERTY) with a list of
// them, one NUL-terminated wide string each describing one, the list ended
// by an empty string (as REG_MULTI_SZ); and NCryptSetProperty(hProvider,
// VARNOK_LEFTOVERS_PROPERTY, nullptr, 0, 0) destroys what it finds then, and
// nothing else. Any other provider answers NTE_NOT_SUPPORTED, as the
// platform's providers answer a property they do not have.
#pragma once

#include <string>
#include <vector>

#include "keystore.h"

namespace keystore {

constexpr const wchar_t VARNOK_LEFTOVERS_PROPERTY[] = L"Varnok Leftovers";

// readLeftovers reads the provider's list of leftovers into found: false
// when it has none to tell of, or does not keep such a list.
inline bool readLeftovers(NCRYPT_PROV_HANDLE provider, std::vector<std::wstring>& found) {
  DWORD size = 0;
  if (NCryptGetProperty(provider, VARNOK_LEFTOVERS_PROPERTY, nullptr, 0, &size, /*dwFlags=*/0) != 0 ||
      size < sizeof(wchar_t) || size % sizeof(wchar_t) != 0) {
    return false;
  }
  std::vector<wchar_t> list(size / sizeof(wchar_t), L'\0');
  if (NCryptGetProperty(provider, VARNOK_LEFTOVERS_PROPERTY, reinterpret_cast<PBYTE>(list.data()), size, &size,
                        /*dwFlags=*/0) != 0) {
    return false;
  }
  list.back() = L'\0';
  for (std::size_t at = 0; at < list.size() && list[at] != L'\0';) {
    const std::wstring entry(list.data() + at);
    found.push_back(entry);
    at += entry.size() + 1;
  }
  return !found.empty();
}

}  // namespace keystore
