// answers.h: the one guarded way in which the listings, the tests and the
// provider prompt read what a provider hands out.
//
// A provider under test may answer anything: a null string, a count without
// a list, a count of four billion, a key enumeration that never ends. What
// cannot be read is never read. Where the answer shows that the provider
// misbehaved, one error line on standard error (printMisbehaviour) says so,
// and the record of the run fails the item it came in; a provider that
// answers well reads exactly as it answered, and no line is added to its
// output.
#pragma once

#include <string>

#include "keystore.h"
#include "report.h"

namespace varnok {

// kMaxListEntries bounds the entries read from one list that
// NCryptEnumStorageProviders or NCryptEnumAlgorithms hands out. Such a list
// names what a machine or a provider offers: a few dozen entries. A count
// above the bound is no count but garbage, so no entry of that list is read.
constexpr keystore::DWORD kMaxListEntries = 4096;

// maxKeys bounds the keys that one key listing takes from NCryptEnumKeys:
// ten times the 100,000 keys of the largest stores that we benchmark. A
// provider that still hands out a key after that many does not end its
// enumeration, and the listing stops there. A program may lower it at run
// time (setMaxKeys), as tests do, so that following an endless enumeration
// to its bound costs them milliseconds rather than a minute; the program
// itself never does. The fuzz build starts from a lower bound
// (VARNOK_MAX_KEYS).
#ifndef VARNOK_MAX_KEYS
#define VARNOK_MAX_KEYS 1000000
#endif
keystore::DWORD maxKeys();
void setMaxKeys(keystore::DWORD keys);

// recordText is a string from a provider record as the listings show it and
// the tests pass it on: a null pointer reads as the empty string.
inline const wchar_t* recordText(const wchar_t* text) { return text != nullptr ? text : L""; }

// shownText is recordText as it may be written to the console (displayable).
inline std::wstring shownText(const wchar_t* text) { return displayable(recordText(text)); }

// Entries is the part of a list that may be read: `size` records from the
// first; none when the list cannot be read.
template <typename Record>
class Entries {
 public:
  Entries() = default;
  Entries(const Record* first, keystore::DWORD size) : first_(first), size_(size) {}
  keystore::DWORD size() const { return size_; }
  const Record& operator[](keystore::DWORD i) const { return first_[i]; }

 private:
  const Record* first_ = nullptr;
  keystore::DWORD size_ = 0;
};

// listReadable tells whether a list that a successful enumeration handed out
// with its count may be read. When not (a null list with a count above 0, or
// a count above kMaxListEntries) it writes one error line at the indent that
// names the list (`what`, such as "KSP list") and what the provider answered:
//   "<what> claims <count> entries but none was handed out."
//   "<what> claims <count> entries, more than 4096; not read."
bool listReadable(const char* what, const void* list, keystore::DWORD count, Indent indent);

// listEntries is the readable part of such a list, through listReadable.
template <typename Record>
Entries<Record> listEntries(const char* what, const Record* list, keystore::DWORD count, Indent indent) {
  if (!listReadable(what, list, count, indent)) return {};
  return {list, count};
}

// reportUnendingKeys writes the error line of a key enumeration that still
// hands out a key after the listing took `keys` keys (maxKeys):
//   "Key enumeration did not end after 1000000 keys; listing stopped."
void reportUnendingKeys(keystore::DWORD keys, Indent indent);

// reportMissingKeyRecord writes the error line of a key enumeration call that
// succeeded without handing out a key record:
//   "Key enumeration reported a key but handed out no record; listing stopped."
void reportMissingKeyRecord(Indent indent);

}  // namespace varnok
