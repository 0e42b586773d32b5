// pin_value.h: a provider name as it may be shown. A PKCS#11 token may be
// named by an RFC 7512 URI, and such a URI may carry the token's PIN in a
// pin-value attribute; no output shows it.
#pragma once

#include <cwchar>
#include <string>

namespace base {

// hidePinValue gives the name with the value of every pin-value attribute of
// a "pkcs11:" URI (scheme in any case) replaced by "***", up to the next "&"
// or the end; any other name comes back unchanged.
inline std::wstring hidePinValue(const wchar_t* name) {
  static const wchar_t kScheme[] = L"pkcs11:";
  static const wchar_t kAttribute[] = L"pin-value=";
  const std::size_t schemeSize = sizeof kScheme / sizeof kScheme[0] - 1;
  const std::size_t attributeSize = sizeof kAttribute / sizeof kAttribute[0] - 1;
  std::wstring text(name);
  if (text.size() < schemeSize) return text;
  for (std::size_t i = 0; i < schemeSize; ++i) {
    wchar_t c = text[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kScheme[i]) return text;
  }
  std::wstring shown = text.substr(0, schemeSize);
  std::size_t at = schemeSize;
  while (at < text.size()) {
    // at is the start of an attribute.
    if (text.compare(at, attributeSize, kAttribute) == 0) {
      shown += kAttribute;
      shown += L"***";
      at = text.find(L'&', at);
      if (at == std::wstring::npos) break;
    }
    const std::size_t next = text.find_first_of(L";?&", at);
    const std::size_t end = next == std::wstring::npos ? text.size() : next + 1;
    shown.append(text, at, end - at);
    at = end;
  }
  return shown;
}

}  // namespace base
