#include "providercheck.h"

#include "console.h"
#include "answers.h"
#include "keystore.h"
#include "provider_uri.h"
#include "report.h"
#include "report_listener.h"
#include "run_options.h"

namespace varnok {
namespace {

// printUri writes, for a provider that has one, the URI that names it and no
// other (provider_uri.h), for a command line or a script to use.
void printUri(const wchar_t* name) {
  if (name == nullptr) return;
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  if (keystore::NCryptOpenStorageProvider(&provider, name, /*dwFlags=*/0) != 0) return;
  std::wstring uri;
  if (keystore::readProviderUri(provider, uri)) {
    std::wostream& out = console::wideOut();
    out << L"  URI: " << displayable(uri);
    console::endLine(out);
  }
  keystore::NCryptFreeObject(provider);
}

}  // namespace

void listProviders() {
  keystore::DWORD count = 0;
  keystore::NCryptProviderName* list = nullptr;
  keystore::SECURITY_STATUS status = keystore::NCryptEnumStorageProviders(&count, &list, /*dwFlags=*/0);
  noteEnumerationEnd("NCryptEnumStorageProviders", status, /*normally=*/status == 0);
  if (status != 0) {
    // A list handed out with a failure is given back all the same.
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
    printError("Cannot get KSP list.", 0);
    return;
  }
  // The first request only tells whether any provider is registered.
  if (list != nullptr) keystore::NCryptFreeBuffer(list);
  printLine("KSP list:", 0);
  if (count == 0) {
    printInfo("List is empty.", 1);
    return;
  }

  count = 0;
  list = nullptr;
  status = keystore::NCryptEnumStorageProviders(&count, &list, /*dwFlags=*/0);
  noteEnumerationEnd("NCryptEnumStorageProviders", status, /*normally=*/status == 0);
  if (status != 0) {
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
    return;
  }
  std::wostream& out = console::wideOut();
  const Entries<keystore::NCryptProviderName> entries = listEntries("KSP list", list, count, /*indent=*/1);
  for (keystore::DWORD i = 0; i < entries.size(); ++i) {
    out << L" KSP #" << (i + 1);
    console::endLine(out);
    out << L"  Name: " << shownText(entries[i].pszName);
    console::endLine(out);
    if (recordText(entries[i].pszComment)[0] != L'\0') {
      out << L"  Comment: " << shownText(entries[i].pszComment);
      console::endLine(out);
    }
    if (runOptions.results) printUri(entries[i].pszName);
    printEmptyLine();
  }
  // A second request that found no provider may hand out no list at all.
  if (list != nullptr) keystore::NCryptFreeBuffer(list);
}

void testGeneralFunctions() {
  keystore::DWORD count = 0;
  keystore::NCryptProviderName* list = nullptr;
  const keystore::SECURITY_STATUS enumerated = keystore::NCryptEnumStorageProviders(&count, &list, /*dwFlags=*/0);
  printStatus("NCryptEnumStorageProviders()", enumerated, 1, /*withSystemText=*/false);
  if (enumerated == 0) {
    printStatus("NCryptFreeBuffer()", keystore::NCryptFreeBuffer(list), 1, /*withSystemText=*/false);
  } else if (list != nullptr) {
    // Only the release of a list that the enumeration gave is under test; one
    // handed out with a failure is given back without a line.
    keystore::NCryptFreeBuffer(list);
  }

  keystore::NCRYPT_PROV_HANDLE provider = 0;
  const keystore::SECURITY_STATUS opened =
      keystore::NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, /*dwFlags=*/0);
  printStatus("NCryptOpenStorageProvider()", opened, 1, /*withSystemText=*/false);
  if (opened == 0) {
    printStatus("NCryptFreeObject()", keystore::NCryptFreeObject(provider), 1, /*withSystemText=*/false);
  }
}

}  // namespace varnok
