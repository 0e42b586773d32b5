#include "ksp_key_manage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console.h"
#include "little_endian.h"
#include "answers.h"
#include "report.h"
#include "report_listener.h"
#include "run_options.h"
#include "secret_bytes.h"
#include "stop_request.h"

namespace varnok {
namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::SECURITY_STATUS;

// The five operation classes of the algorithm listing, in the order listed.
struct AlgorithmClass {
  const char* header;
  DWORD operation;
};

const AlgorithmClass kAlgorithmClasses[] = {
    {"LIST - Symmetric encryption algorithms:", NCRYPT_CIPHER_OPERATION},
    {"LIST - Hash algorithms:", NCRYPT_HASH_OPERATION},
    {"LIST - Assymetric cryptographic algorithms:", NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION},
    {"LIST - Secret agreement algorithms:", NCRYPT_SECRET_AGREEMENT_OPERATION},
    {"LIST - Signature algorithms:", NCRYPT_SIGNATURE_OPERATION},
};

// The two halves of the import and export test: the blob type and the labels
// of the export's and the import's status lines.
struct ImportExportHalf {
  const wchar_t* blobType;
  const char* exportLabel;
  const char* importLabel;
};

const ImportExportHalf kImportExportHalves[] = {
    {BCRYPT_RSAPUBLIC_BLOB, "NCryptExportKey(public RSA)", "NCryptImportKey(public RSA)"},
    {BCRYPT_RSAPRIVATE_BLOB, "NCryptExportKey(private RSA)", "NCryptImportKey(private RSA)"},
};

const wchar_t kAlgorithm[] = L"RSA";
const wchar_t kKeyName[] = L"TEST_RSA";
constexpr std::uint32_t kVersion = 0x00030033u;  // 3.51: major in the high 16 bits
constexpr std::uint32_t kExportPolicy =
    NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG | NCRYPT_ALLOW_ARCHIVING_FLAG;
constexpr DWORD kBlobSize = 1024;

// A 32-bit property value as the provider sees it: 4 bytes, little-endian,
// whatever the host's byte order.
struct Dword4 {
  unsigned char bytes[4] = {};

  void set(std::uint32_t value) { base::storeLe32(bytes, value); }
  std::uint32_t get() const { return base::loadLe32(bytes); }
};

// writeListEntry writes " +" and the text on wide standard output.
void writeListEntry(const std::wstring& text) {
  std::wostream& out = console::wideOut();
  out << L" +" << text;
  console::endLine(out);
}

}  // namespace

bool KSPKeyManage::listAlgorithms() {
  for (const AlgorithmClass& algorithmClass : kAlgorithmClasses) {
    // A stop lists no further class.
    if (base::stopRequested()) break;
    printLine(algorithmClass.header, 0);
    DWORD count = 0;
    keystore::NCryptAlgorithmName* list = nullptr;
    const SECURITY_STATUS status =
        keystore::NCryptEnumAlgorithms(hProvider, algorithmClass.operation, &count, &list, /*dwFlags=*/0);
    noteEnumerationEnd("NCryptEnumAlgorithms", status, /*normally=*/status == 0);
    if (status != 0) {
      printError("Cannot get algorithm list.", 1);
    } else if (count == 0) {
      printLine("No algorithms were found.", 1);
    } else {
      const Entries<keystore::NCryptAlgorithmName> entries = listEntries("Algorithm list", list, count, /*indent=*/1);
      for (DWORD i = 0; i < entries.size(); ++i) writeListEntry(shownText(entries[i].pszName));
    }
    printEmptyLine();
    // Each class starts without a list, so what is given back here is this
    // call's own: after a success, and after a failure that handed one out
    // all the same.
    if (list != nullptr) keystore::NCryptFreeBuffer(list);
  }
  return true;
}

bool KSPKeyManage::listKeys() {
  printLine("LIST - Cryptographic keys:", 0);
  void* enumState = nullptr;
  // nextKey makes one enumeration call. The library hands out the
  // enumeration state with the first call, whatever that call answers; a
  // record that a failing call hands out all the same is given back at once.
  keystore::NCryptKeyName* key = nullptr;
  auto nextKey = [&]() {
    key = nullptr;
    const SECURITY_STATUS answered =
        keystore::NCryptEnumKeys(hProvider, /*pszScope=*/nullptr, &key, &enumState, /*dwFlags=*/0);
    if (answered != 0 && key != nullptr) keystore::NCryptFreeBuffer(key);
    return answered;
  };
  // The state is given back once the enumeration has ended.
  auto endEnumeration = [&enumState] {
    if (enumState != nullptr) keystore::NCryptFreeBuffer(enumState);
  };

  SECURITY_STATUS status = nextKey();
  if (status == NTE_NO_MORE_ITEMS) {
    noteEnumerationEnd("NCryptEnumKeys", status, /*normally=*/true);
    printLine("No keys were found.", 1);
    endEnumeration();
    return false;
  }
  if (status != 0) {
    printSystemMessage(status);
    printStatus("NCryptEnumKeys()", status, 1, /*withSystemText=*/false);
    noteEnumerationEnd("NCryptEnumKeys", status, /*normally=*/false);
    endEnumeration();
    return false;
  }
  // The listing takes at most maxKeys() keys; a provider that hands out one
  // more never ends its enumeration. A stop ends the listing too: it made
  // nothing, so there is nothing to wind down.
  const DWORD bound = maxKeys();
  DWORD listed = 0;
  while (status == 0) {
    if (key == nullptr) {
      reportMissingKeyRecord(1);
      break;
    }
    if (base::stopRequested()) {
      keystore::NCryptFreeBuffer(key);
      break;
    }
    if (listed == bound) {
      keystore::NCryptFreeBuffer(key);
      reportUnendingKeys(bound, 1);
      break;
    }
    writeListEntry(shownText(key->pszName) + L" (" + shownText(key->pszAlgid) + L")");
    keystore::NCryptFreeBuffer(key);
    ++listed;
    status = nextKey();
  }
  // A failing later call ends the listing like the end of the list: the keys
  // listed stand, and only the record of the run tells the two apart.
  noteEnumerationEnd("NCryptEnumKeys", status, /*normally=*/status == NTE_NO_MORE_ITEMS);
  endEnumeration();
  return listed > 0;
}

bool KSPKeyManage::testBasicKeyOperations() {
  const bool results = runOptions.results;
  NCRYPT_KEY_HANDLE key = 0;
  Dword4 version;
  version.set(kVersion);
  DWORD resultLength = 0;

  SECURITY_STATUS status = keystore::NCryptCreatePersistedKey(hProvider, &key, kAlgorithm, kKeyName,
                                                              /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  printStatus("NCryptCreatePersistedKey(RSA)", status, 1, results);
  if (status != 0) return false;

  status = keystore::NCryptSetProperty(key, NCRYPT_VERSION_PROPERTY, version.bytes, sizeof version.bytes,
                                       NCRYPT_PERSIST_ONLY_FLAG);
  printStatus("NCryptSetProperty(Version = 3.51)", status, 1, results);

  status = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0);
  printStatus("NCryptFinalizeKey()", status, 1, /*withSystemText=*/false);

  // Bytes that the provider leaves unwritten read as 0; the result length is
  // not looked at.
  version.set(0);
  status = keystore::NCryptGetProperty(key, NCRYPT_VERSION_PROPERTY, version.bytes, sizeof version.bytes,
                                       &resultLength, NCRYPT_PERSIST_ONLY_FLAG);
  printStatus("NCryptGetProperty(Version)", status, 1, results);
  if (status == 0 && results) {
    const std::uint32_t value = version.get();
    std::wostream& out = console::wideOut();
    out << L"  I: " << NCRYPT_VERSION_PROPERTY << L" = v" << (value >> 16) << L"." << (value & 0xFFFFu);
    console::endLine(out);
  }

  status = keystore::NCryptFreeObject(key);
  printStatus("NCryptFreeObject()", status, 1, /*withSystemText=*/false);
  key = 0;

  status = keystore::NCryptOpenKey(hProvider, &key, kKeyName, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  printStatus("NCryptOpenKey()", status, 1, results);
  // Without a reopened key there is no handle to delete or release: the one
  // from the creation is already released.
  if (status != 0) return true;

  status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
  printStatus("NCryptDeleteKey()", status, 1, results);
  // After a successful deletion the seam answers this release itself; its
  // status is not reported either way.
  keystore::NCryptFreeObject(key);
  return true;
}

bool KSPKeyManage::testImportExport() {
  const bool results = runOptions.results;
  bool result = false;
  NCRYPT_KEY_HANDLE key = 0;
  DWORD blobLength = 0;
  Dword4 exportPolicy;
  exportPolicy.set(kExportPolicy);
  // Shared by both halves and not cleared between them: the second export
  // writes over what the first one left.
  unsigned char blob[kBlobSize] = {};

  auto runHalf = [&](const ImportExportHalf& half) {
    SECURITY_STATUS status = keystore::NCryptCreatePersistedKey(hProvider, &key, kAlgorithm, kKeyName,
                                                                /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status != 0) {
      printStatus("NCryptCreatePersistedKey(RSA)", status, 1, results);
      return;
    }

    status = keystore::NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, exportPolicy.bytes,
                                         sizeof exportPolicy.bytes, NCRYPT_PERSIST_ONLY_FLAG);
    if (status != 0 && results) printWarning("Cannot set export flags to testing key.", 1);

    status = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0);
    if (status != 0) {
      // Never stored, so nothing to delete.
      keystore::NCryptFreeObject(key);
      return;
    }

    status = keystore::NCryptExportKey(key, /*hExportKey=*/0, half.blobType, /*pParameterList=*/nullptr, blob,
                                       kBlobSize, &blobLength, /*dwFlags=*/0);
    printStatus(half.exportLabel, status, 1, results);

    if (status == 0) {
      keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
      keystore::NCryptFreeObject(key);
      key = 0;
      // A provider that reports more than the buffer holds must not make the
      // import read past it.
      const DWORD importLength = std::min(blobLength, kBlobSize);
      status = keystore::NCryptImportKey(hProvider, /*hImportKey=*/0, half.blobType, /*pParameterList=*/nullptr,
                                         &key, blob, importLength, /*dwFlags=*/0);
      printStatus(half.importLabel, status, 1, results);
      result = true;
      // A failed import hands out no key: the exported one is already
      // released, so there is nothing to delete or release.
      if (status != 0) return;
    }

    status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
    if (status != 0) printStatus("NCryptDeleteKey()", status, 1, results);
    keystore::NCryptFreeObject(key);
  };

  bool first = true;
  for (const ImportExportHalf& half : kImportExportHalves) {
    // A stop starts no further half; each half deletes what it made.
    if (base::stopRequested()) break;
    if (!first) printEmptyLine();
    first = false;
    runHalf(half);
  }
  // The private blob holds the key's secret numbers in the clear.
  base::secureZero(blob, sizeof blob);
  return result;
}

}  // namespace varnok
