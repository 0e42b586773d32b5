// key_name.h: how a key's name becomes the name of its key file.
//
// Key names compare without regard to case. A key's file is named by the
// SHA-256 of its folded name (each UTF-32 unit as four little-endian bytes),
// in lowercase hex, with the suffix ".key": 68 characters whatever the
// name's length, so no key name can express a separator, "..", a special
// name or an over-long file name.
//
// The fold is a fixed rule of the store's own (foldName), so that a key's
// file name never depends on the C library or the locales a machine has.
// Key files of the first versions were named under the C library's rule,
// which on a machine without the "C.UTF-8" locale folded ASCII letters only;
// such a file is found under its legacy name (NameRule::AsciiOnly) when the
// name's file under the current rule does not hold the key.
#pragma once

#include <cstddef>
#include <string>

namespace keystore::soft {

constexpr std::size_t kKeyFileNameSize = 68;

// foldName folds a name: each character to its simple lowercase mapping of
// Unicode 14.0 (UnicodeData.txt; the mapping glibc 2.36 gives in "C.UTF-8").
// No character changes the length: "Straße" and "STRASSE" stay two names.
std::wstring foldName(const std::wstring& name);

enum class NameRule {
  Current,    // foldName
  AsciiOnly,  // A-Z to a-z and nothing else
};

// keyFileName gives the key file name of a name under a rule; false only
// when hashing fails.
bool keyFileName(const std::wstring& name, NameRule rule, std::string& fileName);

// looksLikeKeyFileName: 64 lowercase hex digits and ".key".
bool looksLikeKeyFileName(const char* name);

// storable: a name, algorithm or property name is a non-empty string of
// units above zero (the seam hands them over as zero-terminated strings; a
// negative wchar_t is no character and the file format has no room for it).
bool storable(const std::wstring& text);

}  // namespace keystore::soft
