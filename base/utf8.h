// utf8.h: UTF-8 to and from wide text, for text that crosses into the
// program from outside (token labels, URIs) and back.
//
// Decoding never fails: each byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD, so any bytes decode and show recognisably.
// Encoding writes every code point a wide string can hold; a lone surrogate
// or a value above U+10FFFF becomes U+FFFD.
//
// Names that the system takes as bytes (a file's, an argument naming one)
// need not be UTF-8. The lossless pair keeps them: fromUtf8Lossless gives
// each byte of an ill-formed sequence as the lone surrogate U+DC00 + byte
// (which no UTF-8 decodes to), and toUtf8Lossless gives those back as the
// bytes they stand for. Shown with toUtf8, they are U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// appendUtf8 appends the UTF-8 form of one code point to out (any byte
// container).
template <typename Bytes>
void appendUtf8(std::uint32_t cp, Bytes& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<unsigned char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<unsigned char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<unsigned char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<unsigned char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
}

// appendUtf8 appends wide text (UTF-32, as wchar_t holds it on Linux) as
// UTF-8.
template <typename Bytes>
void appendUtf8(const std::wstring& text, Bytes& out) {
  for (wchar_t c : text) appendUtf8(static_cast<std::uint32_t>(c), out);
}

inline std::string toUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(4 * text.size());
  appendUtf8(text, out);
  return out;
}

// fromUtf8 decodes size bytes (no terminator needed); with keepBytes, each
// byte of an ill-formed sequence becomes U+DC00 + the byte instead of a
// U+FFFD for the sequence.
inline std::wstring fromUtf8(const unsigned char* p, std::size_t size, bool keepBytes = false) {
  std::wstring wide;
  // Never more characters than bytes: reserved at once, so that no
  // reallocation leaves a copy of the text (a URI's PIN) behind.
  wide.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = p[i];
    std::uint32_t cp = 0;
    std::size_t continuation = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      wide.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu, continuation = 1, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu, continuation = 2, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u, continuation = 3, minimum = 0x10000;
    } else {
      wide.push_back(keepBytes ? static_cast<wchar_t>(0xDC00u + lead) : L'\xFFFD');
      ++i;
      continue;
    }
    std::size_t taken = 0;
    while (taken < continuation && i + 1 + taken < size && (p[i + 1 + taken] & 0xC0u) == 0x80u) {
      cp = (cp << 6) | (p[i + 1 + taken] & 0x3Fu);
      ++taken;
    }
    if (taken < continuation) {
      // A sequence cut short becomes one U+FFFD; decoding resumes at the byte
      // that cut it.
      if (keepBytes) {
        for (std::size_t k = 0; k <= taken; ++k) wide.push_back(static_cast<wchar_t>(0xDC00u + p[i + k]));
      } else {
        wide.push_back(L'\xFFFD');
      }
      i += 1 + taken;
      continue;
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // An overlong form, a surrogate or a value above U+10FFFF: the lead byte
      // is replaced, and so is each continuation byte after it.
      wide.push_back(keepBytes ? static_cast<wchar_t>(0xDC00u + lead) : L'\xFFFD');
      ++i;
      continue;
    }
    if (sizeof(wchar_t) == 2 && cp >= 0x10000u) {
      // A 16-bit wchar_t (Windows) holds a code point above U+FFFF as a
      // UTF-16 surrogate pair.
      wide.push_back(static_cast<wchar_t>(0xD800u + ((cp - 0x10000u) >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00u + ((cp - 0x10000u) & 0x3FFu)));
    } else {
      wide.push_back(static_cast<wchar_t>(cp));
    }
    i += 1 + continuation;
  }
  return wide;
}

inline std::wstring fromUtf8(const std::string& text) {
  return fromUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

inline std::wstring fromUtf8Lossless(const std::string& bytes) {
  return fromUtf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), /*keepBytes=*/true);
}

// toUtf8Lossless encodes as toUtf8 does, except that U+DC80 to U+DCFF give
// back the byte they stand for.
inline std::string toUtf8Lossless(const std::wstring& text) {
  std::string out;
  out.reserve(4 * text.size());
  for (wchar_t c : text) {
    const auto cp = static_cast<std::uint32_t>(c);
    if (cp >= 0xDC80u && cp <= 0xDCFFu) {
      out.push_back(static_cast<char>(cp - 0xDC00u));
    } else {
      appendUtf8(cp, out);
    }
  }
  return out;
}

}  // namespace base
