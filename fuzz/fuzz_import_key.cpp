// fuzz_import_key: arbitrary bytes as a key blob through NCryptImportKey of
// the Linux key store.
//
// Input: one byte whose value modulo 5 picks the blob type, then the blob.
//
// The import must answer success or one of the statuses the store documents
// for a blob it refuses, and it stores nothing (it names no key). An
// imported key has the default export policy, so a key accepted from a
// private blob refuses to export a private blob. The blob is imported again
// unfinalized with plaintext export allowed, then finalized: that key must
// export a blob of the same type which imports again to the same key, one
// that exports the very same bytes, and whose public half is the same. The
// public half of every key accepted is imported on its own too, and must be
// accepted: one verdict per key, whichever blob carries it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "keystore.h"
#include "store_home.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::SECURITY_STATUS;

struct BlobType {
  const wchar_t* name;
  const wchar_t* publicName;  // the public blob of the same family
};

const BlobType kTypes[] = {
    {BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAPUBLIC_BLOB},
    {BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAPUBLIC_BLOB},
    {BCRYPT_RSAFULLPRIVATE_BLOB, BCRYPT_RSAPUBLIC_BLOB},
    {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCPUBLIC_BLOB},
};

// The statuses with which a blob may be refused: a magic that is not the
// type's, a length or number that does not fit, an RSA length out of range.
bool refusal(SECURITY_STATUS status) {
  return status == NTE_BAD_DATA || status == NTE_INVALID_PARAMETER || status == NTE_NOT_SUPPORTED;
}

bool isPrivate(const BlobType& type) { return type.name != type.publicName; }

std::string hex(SECURITY_STATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
  return text;
}

NCRYPT_PROV_HANDLE provider() {
  static NCRYPT_PROV_HANDLE handle = [] {
    fuzzing::StoreHome::instance();
    NCRYPT_PROV_HANDLE opened = 0;
    const SECURITY_STATUS status = keystore::NCryptOpenStorageProvider(&opened, MS_KEY_STORAGE_PROVIDER, 0);
    FUZZ_CHECK(status == ERROR_SUCCESS, "open provider: " + hex(status));
    return opened;
  }();
  return handle;
}

// exportBlob exports a key as a blob type, asking for the size first.
std::vector<unsigned char> exportBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type, const std::string& what) {
  DWORD size = 0;
  SECURITY_STATUS status =
      keystore::NCryptExportKey(key, /*hExportKey=*/0, type, /*pParameterList=*/nullptr, nullptr, 0, &size, 0);
  FUZZ_CHECK(status == ERROR_SUCCESS, what + ": size query " + hex(status));
  std::vector<unsigned char> blob(size);
  DWORD written = 0;
  status = keystore::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &written, 0);
  FUZZ_CHECK(status == ERROR_SUCCESS, what + ": export " + hex(status));
  FUZZ_CHECK(written == size, what + ": export length");
  return blob;
}

// importBlob imports a blob as an ephemeral key (no parameter list, so no
// name).
SECURITY_STATUS importBlob(const wchar_t* type, const std::vector<unsigned char>& blob, DWORD flags,
                           NCRYPT_KEY_HANDLE& key) {
  key = 0;
  std::vector<unsigned char> bytes(blob);
  return keystore::NCryptImportKey(provider(), /*hImportKey=*/0, type, /*pParameterList=*/nullptr, &key,
                                   bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()), flags);
}

// importExportable imports a blob unfinalized, allows its export in the
// clear and finalizes it.
SECURITY_STATUS importExportable(const wchar_t* type, const std::vector<unsigned char>& blob,
                                 NCRYPT_KEY_HANDLE& key) {
  const SECURITY_STATUS status = importBlob(type, blob, NCRYPT_DO_NOT_FINALIZE_FLAG, key);
  if (status != ERROR_SUCCESS) return status;
  unsigned char policy[4] = {NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG, 0, 0, 0};
  SECURITY_STATUS set = keystore::NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, policy, sizeof policy, 0);
  FUZZ_CHECK(set == ERROR_SUCCESS, "set the export policy: " + hex(set));
  set = keystore::NCryptFinalizeKey(key, 0);
  FUZZ_CHECK(set == ERROR_SUCCESS, "finalize an imported key: " + hex(set));
  return ERROR_SUCCESS;
}

void release(NCRYPT_KEY_HANDLE key) {
  const SECURITY_STATUS status = keystore::NCryptFreeObject(key);
  FUZZ_CHECK(status == ERROR_SUCCESS, "release " + hex(status));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BlobType& type = kTypes[data[0] % std::size(kTypes)];
  const std::vector<unsigned char> blob(data + 1, data + size);

  NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS status = importBlob(type.name, blob, 0, key);
  FUZZ_CHECK(status == ERROR_SUCCESS || refusal(status), "import: " + hex(status));
  FUZZ_CHECK(fuzzing::StoreHome::instance().files().empty(), "an import without a name stored a file");
  if (status != ERROR_SUCCESS) return 0;
  const std::vector<unsigned char> exportedPublic = exportBlob(key, type.publicName, "imported key, public");
  NCRYPT_KEY_HANDLE half = 0;
  const SECURITY_STATUS halfStatus = importBlob(type.publicName, exportedPublic, 0, half);
  FUZZ_CHECK(halfStatus == ERROR_SUCCESS, "import of the public half of an accepted key: " + hex(halfStatus));
  FUZZ_CHECK(exportBlob(half, type.publicName, "the public half") == exportedPublic, "the public half differs");
  release(half);
  if (isPrivate(type)) {
    DWORD length = 0;
    const SECURITY_STATUS refused = keystore::NCryptExportKey(key, 0, type.name, nullptr, nullptr, 0, &length, 0);
    FUZZ_CHECK(refused == NTE_NOT_SUPPORTED, "private export under the default policy: " + hex(refused));
  }
  release(key);

  const SECURITY_STATUS exportable = importExportable(type.name, blob, key);
  FUZZ_CHECK(exportable == ERROR_SUCCESS, "the same blob, unfinalized: " + hex(exportable));
  const std::vector<unsigned char> exported = exportBlob(key, type.name, "first key");
  FUZZ_CHECK(exportBlob(key, type.publicName, "first key, public") == exportedPublic, "finalizing changed the key");
  release(key);

  NCRYPT_KEY_HANDLE again = 0;
  const SECURITY_STATUS reimport = importExportable(type.name, exported, again);
  FUZZ_CHECK(reimport == ERROR_SUCCESS, "import of an exported blob: " + hex(reimport));
  FUZZ_CHECK(exportBlob(again, type.name, "second key") == exported, "the second key differs");
  FUZZ_CHECK(exportBlob(again, type.publicName, "second key, public") == exportedPublic,
             "the second key's public half differs");
  release(again);
  FUZZ_CHECK(fuzzing::StoreHome::instance().files().empty(), "an import without a name stored a file");
  return 0;
}
