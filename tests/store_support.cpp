/*
 * Gives each store test a key store of its own and the calls that most tests repeat. The fixture's
 * constructor saves three environment variables, points them into a new temporary directory and
 * only then opens the provider; the destructor releases the provider, restores the variables and
 * removes the directory. Keys are made in a fixed order, creation or import, then properties, then
 * finalization, because length and export policy cannot change afterwards. Helpers that return a
 * value record failures with EXPECT and go on, since gtest's ASSERT macros need a function
 * returning void.
 */
#include "store_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace store_testing {

using namespace keystore;

namespace {

// The had flag keeps a variable that was unset apart from one set to an empty string: the first is
// removed again, the second gets its empty value back.
void restore(const char* name, bool had, const std::string& value) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The one RSA-2048 key of this test binary, as a full private blob.
const Bytes& cachedRsa2048(NCRYPT_PROV_HANDLE provider) {
  // A function-local static is initialized once, so the key is generated on the first call with
  // that caller's provider, and later calls ignore their argument. If the lambda throws, the
  // static stays uninitialized and the next call tries again.
  static const Bytes blob = [provider] {
    NCRYPT_KEY_HANDLE key = 0;
    Bytes out(2048);
    DWORD size = 0;
    // The default policy of 0 refuses private exports, and the policy is fixed at finalization, so
    // it is set between the two calls.
    DWORD policy = NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    // No length is set, so the result relies on RSA's default of 2048 bits. The null name makes
    // the key ephemeral, which keeps it out of the test's store listing. The chain stops at the
    // first call that fails.
    if (NCryptCreatePersistedKey(provider, &key, L"RSA", nullptr, 0, 0) != ERROR_SUCCESS ||
        NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), 4, 0) != 0 ||
        NCryptFinalizeKey(key, 0) != ERROR_SUCCESS ||
        NCryptExportKey(key, 0, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, out.data(), 2048, &size, 0) != 0) {
      throw std::runtime_error("cannot make the test key");
    }
    NCryptFreeObject(key);
    // A full private blob of this key holds two 256-byte and five 128-byte numbers, 1152 bytes,
    // plus a header and the public exponent, so the 2048-byte buffer has room and is cut to what
    // was written.
    out.resize(size);
    return out;
  }();
  return blob;
}

}  // namespace

Bytes signTestHash(NCRYPT_KEY_HANDLE key) {
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  // 512 bytes hold a signature of an RSA key of up to 4096 bits; a 2048-bit key fills 256 of them
  // and the rest is cut off below.
  Bytes signature(512, 0);
  DWORD size = 0;
  const SECURITY_STATUS status = NCryptSignHash(key, &md5, const_cast<PBYTE>(kSignatureTestHash), 16,
                                                signature.data(), 512, &size, NCRYPT_PAD_PKCS1_FLAG);
  EXPECT_EQ(status, ERROR_SUCCESS);
  // The size is checked against the buffer because resize would otherwise lengthen the result with
  // zero bytes that no signing produced.
  if (status != ERROR_SUCCESS || size > signature.size()) return {};
  signature.resize(size);
  return signature;
}

SECURITY_STATUS setDword(NCRYPT_HANDLE object, const wchar_t* name, DWORD value, DWORD flags) {
  // value is this function's own copy, so its address is good only for the duration of the call.
  return NCryptSetProperty(object, name, reinterpret_cast<PBYTE>(&value), sizeof value, flags);
}

StoreTest::StoreTest() {
  // mkdtemp writes the final name over the six X characters in place, so it needs a writable
  // string, and pattern holds the real path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "varnok-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  // The values are copied into strings before any setenv call, because the pointer from getenv may
  // not survive a change to the environment.
  if (const char* h = std::getenv("HOME")) {
    hadHome_ = true;
    savedHome_ = h;
  }
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    hadXdg_ = true;
    savedXdg_ = x;
  }
  if (const char* r = std::getenv("VARNOK_PKCS11_REGISTRY")) {
    hadRegistry_ = true;
    savedRegistry_ = r;
  }
  // The variables are changed before the provider is opened, so its store is looked for below
  // home_ and not in the user's own data directory.
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  // An empty PKCS#11 registry of the test's own: the store is the only
  // provider, whatever tokens the machine has.
  setenv("VARNOK_PKCS11_REGISTRY", (home_ + "/pkcs11-registry").c_str(), 1);
  if (NCryptOpenStorageProvider(&provider_, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the provider");
  }
}

StoreTest::~StoreTest() {
  // The provider is released while the variables still point at the temporary directory.
  NCryptFreeObject(provider_);
  restore("HOME", hadHome_, savedHome_);
  restore("XDG_DATA_HOME", hadXdg_, savedXdg_);
  restore("VARNOK_PKCS11_REGISTRY", hadRegistry_, savedRegistry_);
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the whole test binary.
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

NCRYPT_KEY_HANDLE StoreTest::create(const wchar_t* algorithm, const wchar_t* name, DWORD length,
                                    DWORD exportPolicy) {
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(NCryptCreatePersistedKey(provider_, &key, algorithm, name, 0, 0), ERROR_SUCCESS);
  // A length outside the algorithm's range records a failure here, but the key is still finalized
  // with the length it had.
  if (length != 0) {
    EXPECT_EQ(setDword(key, NCRYPT_LENGTH_PROPERTY, length, 0), ERROR_SUCCESS);
  }
  if (exportPolicy != 0) {
    EXPECT_EQ(setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, exportPolicy), ERROR_SUCCESS);
  }
  const SECURITY_STATUS status = NCryptFinalizeKey(key, 0);
  EXPECT_EQ(status, ERROR_SUCCESS);
  if (status != ERROR_SUCCESS) {
    // An unfinalized key still has a live handle, so it is released before 0 is returned.
    NCryptFreeObject(key);
    return 0;
  }
  return key;
}

NCRYPT_KEY_HANDLE StoreTest::rsa2048(DWORD exportPolicy) {
  // The cached blob is const and the import takes a non-const pointer, so each call works on a
  // copy.
  Bytes blob = cachedRsa2048(provider_);
  NCRYPT_KEY_HANDLE key = 0;
  // NCRYPT_DO_NOT_FINALIZE_FLAG leaves the imported key open; without it the export policy could
  // no longer be set below.
  EXPECT_EQ(NCryptImportKey(provider_, 0, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, &key, blob.data(),
                            static_cast<DWORD>(blob.size()), NCRYPT_DO_NOT_FINALIZE_FLAG),
            ERROR_SUCCESS);
  if (exportPolicy != 0) {
    EXPECT_EQ(setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, exportPolicy), ERROR_SUCCESS);
  }
  EXPECT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  return key;
}

Bytes StoreTest::exportBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type) {
  // The first call passes no buffer and only asks for the size; the second fills a buffer of
  // exactly that size.
  DWORD size = 0;
  EXPECT_EQ(NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0), ERROR_SUCCESS);
  Bytes blob(size);
  EXPECT_EQ(NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0), ERROR_SUCCESS);
  blob.resize(size);
  return blob;
}

DWORD StoreTest::dwordProperty(NCRYPT_HANDLE object, const wchar_t* name, DWORD flags, SECURITY_STATUS* status) {
  // Starting at 0 gives callers a defined result when the read fails: an unset property reads as
  // 0, and only *status tells it from a stored 0.
  DWORD value = 0;
  DWORD size = 0;
  *status = NCryptGetProperty(object, name, reinterpret_cast<PBYTE>(&value), sizeof value, &size, flags);
  if (*status == ERROR_SUCCESS) {
    EXPECT_EQ(size, 4u);
  }
  return value;
}

std::wstring StoreTest::wideProperty(NCRYPT_HANDLE object, const wchar_t* name) {
  DWORD size = 0;
  if (NCryptGetProperty(object, name, nullptr, 0, &size, 0) != ERROR_SUCCESS) return L"<none>";
  // size is in bytes and already counts the terminator. The extra zeroed element ends the text
  // even if the store wrote none: "RSA" needs 4 elements and gets 5.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, 0);
  EXPECT_EQ(NCryptGetProperty(object, name, reinterpret_cast<PBYTE>(text.data()), size, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(size % sizeof(wchar_t), 0u);
  return std::wstring(text.data());
}

std::vector<std::wstring> StoreTest::listKeys() {
  std::vector<std::wstring> names;
  // The enumeration keeps its position in state, which must start as null and be passed back
  // unchanged. Each record is released on its own, and state once after the loop.
  void* state = nullptr;
  NCryptKeyName* record = nullptr;
  SECURITY_STATUS status;
  while ((status = NCryptEnumKeys(provider_, nullptr, &record, &state, 0)) == ERROR_SUCCESS) {
    names.push_back(std::wstring(record->pszName) + L" (" + record->pszAlgid + L")");
    EXPECT_EQ(NCryptFreeBuffer(record), ERROR_SUCCESS);
  }
  // Only the end-of-list status counts as a full listing; any other status would leave names
  // incomplete and is recorded as a failure.
  EXPECT_EQ(status, NTE_NO_MORE_ITEMS);
  if (state != nullptr) {
    EXPECT_EQ(NCryptFreeBuffer(state), ERROR_SUCCESS);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace store_testing
