// pkcs11_uri.h: the one reading of an RFC 7512 URI's attributes, as p11-kit
// reads them, for every layer that must know where a URI carries its PIN:
// the PKCS#11 backend takes the PIN out by it, and every output that shows a
// provider name hides the PIN by it.
//
// p11-kit (0.24, measured) reads a URI so:
//   - the whitespace characters " \n\r\v" are removed from the whole text
//     first, the scheme included (a tab is no whitespace to it);
//   - the scheme is the text before the first ":", "pkcs11" in any case;
//   - the path runs to the first "?", its attributes separated by ";"; the
//     query after it, its attributes separated by "&";
//   - an attribute's name runs to its first "=", matched in its case and
//     without percent decoding; its value is percent-decoded;
//   - "pin-value" gives the PIN, "pin-source" and its old name "pinfile" a
//     file that holds it, in the path as in the query; a later one replaces
//     an earlier one.
// The separators are never whitespace, so the attributes stand at the same
// places in the text as given and in the text p11-kit reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ascii_case.h"
#include "percent.h"
#include "secret_bytes.h"

namespace base::pkcs11_uri {

// isWhitespace: a character p11-kit removes from a URI before reading it.
template <typename Char>
constexpr bool isWhitespace(Char c) {
  return c == static_cast<Char>(' ') || c == static_cast<Char>('\n') || c == static_cast<Char>('\r') ||
         c == static_cast<Char>('\v');
}

// withoutWhitespace gives text[begin, end) without p11-kit's whitespace.
template <typename Char>
std::basic_string<Char> withoutWhitespace(const std::basic_string<Char>& text, std::size_t begin, std::size_t end) {
  std::basic_string<Char> out;
  // Reserved at once, so that no reallocation leaves a copy of a PIN behind.
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!isWhitespace(text[i])) out.push_back(text[i]);
  }
  return out;
}

// schemeEnd gives the position after the ":" that ends a "pkcs11" scheme, in
// any case and with whitespace anywhere in it; 0 when the text is no URI.
template <typename Char>
std::size_t schemeEnd(const std::basic_string<Char>& text) {
  static const char kScheme[] = "pkcs11:";
  std::size_t matched = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isWhitespace(text[i])) continue;
    if (lowerAscii(static_cast<wchar_t>(text[i])) != static_cast<wchar_t>(kScheme[matched])) return 0;
    if (++matched == sizeof kScheme - 1) return i + 1;
  }
  return 0;
}

template <typename Char>
bool isUri(const std::basic_string<Char>& text) {
  return schemeEnd(text) != 0;
}

// Attribute is one attribute of a URI, by where it stands in the text.
struct Attribute {
  bool inQuery = false;
  bool empty = false;          // nothing but whitespace between its separators
  std::size_t begin = 0;       // the attribute's first character
  std::size_t end = 0;         // after its last one (at its separator)
  bool hasValue = false;       // it has a "="
  std::size_t valueBegin = 0;  // after the "=" (meaningful with hasValue)
};

// attributesOf splits a URI into its attributes, empty ones too (p11-kit
// refuses an empty query attribute but the last); any text splits, a broken
// one too. Nothing for a text that is no URI.
template <typename Char>
std::vector<Attribute> attributesOf(const std::basic_string<Char>& text) {
  std::vector<Attribute> found;
  const std::size_t start = schemeEnd(text);
  if (start == 0) return found;
  bool inQuery = false;
  std::size_t at = start;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && text[end] != static_cast<Char>(inQuery ? '&' : ';') &&
           (inQuery || text[end] != static_cast<Char>('?'))) {
      ++end;
    }
    Attribute a;
    a.inQuery = inQuery;
    a.begin = at;
    a.end = end;
    for (std::size_t i = at; i < end; ++i) {
      if (text[i] != static_cast<Char>('=')) continue;
      a.hasValue = true;
      a.valueBegin = i + 1;
      break;
    }
    a.empty = true;
    for (std::size_t i = at; i < end && a.empty; ++i) a.empty = isWhitespace(text[i]);
    found.push_back(a);
    if (end >= text.size()) break;
    if (!inQuery && text[end] == static_cast<Char>('?')) inQuery = true;
    at = end + 1;
  }
  return found;
}

// nameOf gives an attribute's name as p11-kit compares it: without
// whitespace, not decoded.
template <typename Char>
std::basic_string<Char> nameOf(const std::basic_string<Char>& text, const Attribute& a) {
  return withoutWhitespace(text, a.begin, a.hasValue ? a.valueBegin - 1 : a.end);
}

// decodedValueOf gives an attribute's value as p11-kit reads it (without
// whitespace, percent-decoded) appended to out: false for a broken "%".
template <typename Char, typename Out>
bool decodedValueOf(const std::basic_string<Char>& text, const Attribute& a, Out& out) {
  if (!a.hasValue) return true;
  std::basic_string<Char> value = withoutWhitespace(text, a.valueBegin, a.end);
  const bool decoded = percentDecode(value.data(), value.size(), out);
  // The copy may hold a PIN: it is wiped before it goes.
  secureZero(value.data(), value.size() * sizeof(Char));
  return decoded;
}

enum class Name { Other, PinValue, PinSource, LikePinValue, LikePinSource };

// kindOf tells what a name is to p11-kit: "pin-value", "pin-source" or
// "pinfile" as p11-kit reads them, or a name that only a reader who folds
// case, drops spaces or decodes names would take for one of them
// ("PIN-VALUE", "pin%2Dvalue", "pin\t-value"). No PIN is ever shown under a
// name of either kind.
template <typename Char>
Name kindOf(const std::basic_string<Char>& name) {
  auto is = [&](const std::string& expected) {
    return name.size() == expected.size() && std::equal(expected.begin(), expected.end(), name.begin(),
                                                        [](char e, Char c) { return static_cast<Char>(e) == c; });
  };
  if (is("pin-value")) return Name::PinValue;
  if (is("pin-source") || is("pinfile")) return Name::PinSource;
  std::wstring decoded;
  if (!percentDecode(name.data(), name.size(), decoded)) decoded.assign(name.begin(), name.end());
  // Folded as a careless reader would: case, and every space or control
  // character (a tab, which p11-kit keeps) left out.
  std::wstring folded;
  for (wchar_t c : decoded) {
    if (static_cast<std::uint32_t>(c) > 0x20u && c != 0x7F) folded.push_back(lowerAscii(c));
  }
  if (folded == L"pin-value") return Name::LikePinValue;
  if (folded == L"pin-source" || folded == L"pinfile") return Name::LikePinSource;
  return Name::Other;
}

// isSecret: the attribute's value may be a PIN, and never shows.
inline bool isSecret(Name kind) { return kind == Name::PinValue || kind == Name::LikePinValue; }

// shown gives a provider name as it may be shown: a URI with the value of
// each attribute that may carry a PIN replaced by "***"; any other name as
// it is.
template <typename Char>
std::basic_string<Char> shown(const std::basic_string<Char>& text) {
  std::basic_string<Char> out;
  std::size_t copied = 0;
  for (const Attribute& a : attributesOf(text)) {
    if (a.empty || !a.hasValue || !isSecret(kindOf(nameOf(text, a)))) continue;
    out.append(text, copied, a.valueBegin - copied);
    for (const char* star = "***"; *star != 0; ++star) out.push_back(static_cast<Char>(*star));
    copied = a.end;
  }
  out.append(text, copied, std::basic_string<Char>::npos);
  return out;
}

// wipeSecrets overwrites, in place, the value of each attribute of a URI that
// may carry a PIN with "*", one for each character, so that the memory of
// an argument or a copy holds the PIN no longer.
template <typename Char>
void wipeSecrets(Char* text, std::size_t size) {
  std::basic_string<Char> copy(text, size);
  for (const Attribute& a : attributesOf(copy)) {
    if (a.empty || !a.hasValue || !isSecret(kindOf(nameOf(copy, a)))) continue;
    for (std::size_t i = a.valueBegin; i < a.end; ++i) text[i] = static_cast<Char>('*');
  }
  secureZero(copy.data(), copy.size() * sizeof(Char));
}

}  // namespace base::pkcs11_uri
