#include "app.h"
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

}  // namespace

void cleanUpTestKeys(keystore::NCRYPT_PROV_HANDLE provider) {
  const bool results = runOptions.results;
  printLine("CLEANUP - Leftover test keys:", 0);
  bool held = false;
  for (const TestKey& testKey : kTestKeys) {
    keystore::NCRYPT_KEY_HANDLE key = 0;
    keystore::SECURITY_STATUS status =
        keystore::NCryptOpenKey(provider, &key, testKey.name, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    if (status == NTE_BAD_KEYSET || status == NTE_NOT_FOUND) continue;
    held = true;
    printStatus(testKey.openLabel, status, 1, results);
    if (status != 0) continue;
    status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
    printStatus(testKey.deleteLabel, status, 1, results);
    // After a successful deletion the seam answers this release itself; after
    // a failed one it releases the handle that the opening gave.
    keystore::NCryptFreeObject(key);
  }
  if (!held) printInfo("No leftover test keys.", 1);
  printLine("DONE\n", 0);
}

}  // namespace varnok
