#include <cwchar>
#include <string>
#include <vector>

#include "app.h"
#include "console.h"
#include "contract_item.h"
#include "leftovers.h"
#include "load_key_names.h"
#include "report.h"
#include "run_options.h"
#include "runner.h"

namespace varnok {
namespace {

// The keys that the tests store, with the labels of their cleanup's lines.
struct TestKey {
  const wchar_t* name;
  const char* openLabel;
  const char* deleteLabel;
};

// The conformance vectors' keys have names only on a provider that refuses
// unnamed keys (vectors/runner.h).
const TestKey kTestKeys[] = {
    {L"TEST_RSA", "NCryptOpenKey(TEST_RSA)", "NCryptDeleteKey(TEST_RSA)"},
    {L"TEST_ECDH", "NCryptOpenKey(TEST_ECDH)", "NCryptDeleteKey(TEST_ECDH)"},
    {vectors::kKeyName, "NCryptOpenKey(VARNOK_VECTOR_KEY)", "NCryptDeleteKey(VARNOK_VECTOR_KEY)"},
    {vectors::kPeerName, "NCryptOpenKey(VARNOK_VECTOR_PEER)", "NCryptDeleteKey(VARNOK_VECTOR_PEER)"},
};

// The prefixes of the names that the load item and the contract item give
// their keys.
const wchar_t* const kReservedPrefixes[] = {kLoadKeyPrefix, contract::kContractKeyPrefix};

bool reserved(const wchar_t* name) {
  for (const wchar_t* prefix : kReservedPrefixes) {
    if (std::wcsncmp(name, prefix, std::wcslen(prefix)) == 0) return true;
  }
  return false;
}

// reservedKeyNames lists the keys whose names the load item and the contract
// item give (a killed run leaves them behind). An enumeration that fails
// gets its status line; one that hands out more than the key listing's
// bound is not followed further.
std::vector<std::wstring> reservedKeyNames(keystore::NCRYPT_PROV_HANDLE provider, bool results) {
  std::vector<std::wstring> names;
  void* state = nullptr;
  for (std::size_t seen = 0; seen < 1000000; ++seen) {
    keystore::NCryptKeyName* key = nullptr;
    const keystore::SECURITY_STATUS status = keystore::NCryptEnumKeys(provider, nullptr, &key, &state, /*dwFlags=*/0);
    if (status == 0 && key != nullptr && key->pszName != nullptr && reserved(key->pszName)) {
      names.emplace_back(key->pszName);
    }
    if (key != nullptr) keystore::NCryptFreeBuffer(key);
    if (status == NTE_NO_MORE_ITEMS) break;
    if (status != 0) {
      printStatus("NCryptEnumKeys()", status, 1, results);
      break;
    }
  }
  if (state != nullptr) keystore::NCryptFreeBuffer(state);
  return names;
}

std::string narrowName(const std::wstring& name) {
  std::string text;
  for (wchar_t c : displayable(name)) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return text;
}

// wouldDelete writes the line of what a listing cleanup leaves in place.
void wouldDelete(const std::wstring& what) {
  std::wostream& out = console::wideOut();
  out << L" I: Would be deleted: " << displayable(what);
  console::endLine(out);
}

}  // namespace

void cleanUpTestKeys(keystore::NCRYPT_PROV_HANDLE provider, bool listOnly) {
  const bool results = runOptions.results;
  printLine(listOnly ? "CLEANUP - Leftover test keys, listed and not deleted:" : "CLEANUP - Leftover test keys:", 0);
  bool held = false;
  for (const TestKey& testKey : kTestKeys) {
    keystore::NCRYPT_KEY_HANDLE key = 0;
    keystore::SECURITY_STATUS status =
        keystore::NCryptOpenKey(provider, &key, testKey.name, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status == NTE_BAD_KEYSET || status == NTE_NOT_FOUND) continue;
    held = true;
    printStatus(testKey.openLabel, status, 1, results);
    if (status != 0) continue;
    if (listOnly) {
      wouldDelete(testKey.name);
      keystore::NCryptFreeObject(key);
      continue;
    }
    status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
    printStatus(testKey.deleteLabel, status, 1, results);
    // After a successful deletion the seam answers this release itself; after
    // a failed one it releases the handle that the opening gave.
    keystore::NCryptFreeObject(key);
  }
  for (const std::wstring& name : reservedKeyNames(provider, results)) {
    held = true;
    if (listOnly) {
      wouldDelete(name);
      continue;
    }
    const std::string shown = narrowName(name);
    keystore::NCRYPT_KEY_HANDLE key = 0;
    keystore::SECURITY_STATUS status =
        keystore::NCryptOpenKey(provider, &key, name.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    printStatus(("NCryptOpenKey(" + shown + ")").c_str(), status, 1, results);
    if (status != 0) continue;
    status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
    printStatus(("NCryptDeleteKey(" + shown + ")").c_str(), status, 1, results);
    keystore::NCryptFreeObject(key);
  }
  // What else a run that ended early left (a PKCS#11 token's stand-ins and
  // records without their key), where the provider keeps a list of it.
  std::vector<std::wstring> leftovers;
  if (keystore::readLeftovers(provider, leftovers)) {
    held = true;
    if (listOnly) {
      for (const std::wstring& leftover : leftovers) wouldDelete(leftover);
    } else {
      if (results) {
        for (const std::wstring& leftover : leftovers) {
          std::wostream& out = console::wideOut();
          out << L"  I: Leftover: " << displayable(leftover);
          console::endLine(out);
        }
      }
      const keystore::SECURITY_STATUS status =
          keystore::NCryptSetProperty(provider, keystore::VARNOK_LEFTOVERS_PROPERTY, nullptr, 0, /*dwFlags=*/0);
      printStatus("NCryptSetProperty(Varnok Leftovers)", status, 1, results);
    }
  }
  if (!held) printInfo("No leftover test keys.", 1);
  printLine("DONE\n", 0);
}

}  // namespace varnok
