// Tests of the software key store through the seam's functions.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::setDword;
using store_testing::StoreTest;

// --- Providers -------------------------------------------------------------

TEST_F(StoreTest, OneProviderUnderThePlatformsName) {
  DWORD count = 0;
  NCryptProviderName* list = nullptr;
  ASSERT_EQ(NCryptEnumStorageProviders(&count, &list, 0), ERROR_SUCCESS);
  // ASSERT stops the test here, because list[0] below may be read only when there is an entry.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::wstring(list[0].pszName), L"Microsoft Software Key Storage Provider");
  EXPECT_EQ(std::wstring(list[0].pszComment), L"Software key store of Varnok on OpenSSL 3");
  EXPECT_EQ(NCryptFreeBuffer(list), ERROR_SUCCESS);
  // Given back once: a second release finds nothing to give back.
  EXPECT_EQ(NCryptFreeBuffer(list), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptEnumStorageProviders(&count, &list, 1), NTE_BAD_FLAGS);
}

TEST_F(StoreTest, OpeningAProviderByName) {
  NCRYPT_PROV_HANDLE h = 0;
  // Provider names compare without regard to case, and each opening gives a handle of its own, so
  // releasing h leaves the fixture's provider open.
  EXPECT_EQ(NCryptOpenStorageProvider(&h, L"microsoft software key storage PROVIDER", 0), ERROR_SUCCESS);
  EXPECT_NE(h, 0u);
  EXPECT_NE(h, provider());
  EXPECT_EQ(NCryptFreeObject(h), ERROR_SUCCESS);
  NCRYPT_PROV_HANDLE none = 0;
  EXPECT_EQ(NCryptOpenStorageProvider(&none, L"Other Provider", 0), NTE_NOT_FOUND);
  // A failed opening leaves the caller's variable as it was.
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(NCryptOpenStorageProvider(&none, MS_KEY_STORAGE_PROVIDER, 0x1), NTE_BAD_FLAGS);
}

TEST_F(StoreTest, ProviderProperties) {
  SECURITY_STATUS status;
  EXPECT_EQ(dwordProperty(provider(), NCRYPT_VERSION_PROPERTY, 0, &status), 0x00010000u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(wideProperty(provider(), NCRYPT_NAME_PROPERTY), L"Microsoft Software Key Storage Provider");
  DWORD size = 0;
  unsigned char small[3];
  // With a null buffer the call is a size query: it succeeds and reports 4, the size of a DWORD.
  EXPECT_EQ(NCryptGetProperty(provider(), NCRYPT_VERSION_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  // Three bytes is one short of the value. The next call repeats this with an unknown flag and
  // gets NTE_BAD_FLAGS, so flags are checked before the buffer size.
  EXPECT_EQ(NCryptGetProperty(provider(), NCRYPT_VERSION_PROPERTY, small, 3, &size, 0), NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(NCryptGetProperty(provider(), NCRYPT_VERSION_PROPERTY, small, 3, &size, 0x1), NTE_BAD_FLAGS);
  EXPECT_EQ(NCryptGetProperty(provider(), L"No Such Property", nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  // The version can be read but not set through a provider handle.
  EXPECT_EQ(setDword(provider(), NCRYPT_VERSION_PROPERTY, 5, 0), NTE_NOT_SUPPORTED);
}

// --- Handles ---------------------------------------------------------------

// Values that are no live handle of the kind a function takes: 0, a value
// never handed out, a released handle and a handle of another kind. Each
// gets NTE_INVALID_HANDLE, and the call changes nothing it was given.
TEST_F(StoreTest, HandlesThatAreNotLiveOrOfTheWrongKind) {
  NCRYPT_KEY_HANDLE key = create(L"ECDSA_P256");
  // One handle of each kind is opened and released to get values that were live once. The checks
  // below rely on the store not giving such a value to a later object: if key had received the
  // number in released, freeing released would succeed and take key with it.
  NCRYPT_PROV_HANDLE released = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&released, MS_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFreeObject(released), ERROR_SUCCESS);
  NCRYPT_KEY_HANDLE releasedKey = create(L"ECDSA_P256");
  ASSERT_EQ(NCryptFreeObject(releasedKey), ERROR_SUCCESS);

  // The last entry is live but names a key, so a lookup that checked only whether a handle exists
  // would let it through.
  const NCRYPT_PROV_HANDLE badProviders[] = {0, 0xDEADBEEF, released, key};
  for (NCRYPT_PROV_HANDLE p : badProviders) {
    SCOPED_TRACE(p);
    // The variables start at values no call would plausibly write, so a function that clears its
    // outputs before checking the handle is noticed too.
    NCRYPT_KEY_HANDLE out = 77;
    DWORD count = 9;
    NCryptAlgorithmName* algs = nullptr;
    NCryptKeyName* record = nullptr;
    void* state = nullptr;
    unsigned char blob[8] = {0};
    // The handle has to be checked before the other arguments: no key "X" is stored and the blob
    // is all zeros, so a later check would give a different status.
    EXPECT_EQ(NCryptCreatePersistedKey(p, &out, L"RSA", L"X", 0, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptOpenKey(p, &out, L"X", 0, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptImportKey(p, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &out, blob, 8, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptEnumAlgorithms(p, 0, &count, &algs, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptEnumKeys(p, nullptr, &record, &state, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(algs, nullptr);
    EXPECT_EQ(state, nullptr);
  }
  // As with the providers, the last entry is a live handle of the wrong kind.
  const NCRYPT_KEY_HANDLE badKeys[] = {0, 0xDEADBEEF, releasedKey, provider()};
  unsigned char hash[32] = {1};
  unsigned char out[256];
  // The same size is passed to four of the calls in each round and must still be 5 at the end, so
  // no failing call may write a length.
  DWORD size = 5;
  for (NCRYPT_KEY_HANDLE k : badKeys) {
    SCOPED_TRACE(k);
    NCRYPT_SECRET_HANDLE secret = 0;
    EXPECT_EQ(NCryptFinalizeKey(k, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptDeleteKey(k, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptExportKey(k, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, out, 256, &size, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptSignHash(k, nullptr, hash, 32, out, 256, &size, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptVerifySignature(k, nullptr, hash, 32, out, 64, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptEncrypt(k, hash, 4, nullptr, out, 256, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptDecrypt(k, out, 256, nullptr, out, 256, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptSecretAgreement(k, k, &secret, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(secret, 0u);
  }
  // These three functions take more than one kind of handle, so a live key or provider would be
  // accepted; only values that name nothing are tried.
  for (NCRYPT_HANDLE h : {NCRYPT_HANDLE{0}, NCRYPT_HANDLE{0xDEADBEEF}, NCRYPT_HANDLE{released}}) {
    EXPECT_EQ(NCryptFreeObject(h), NTE_INVALID_HANDLE);
    EXPECT_EQ(NCryptGetProperty(h, NCRYPT_VERSION_PROPERTY, out, 4, &size, 0), NTE_INVALID_HANDLE);
    EXPECT_EQ(setDword(h, L"Version", 1), NTE_INVALID_HANDLE);
  }
  // The key used as a wrong-kind provider handle is still whole.
  EXPECT_EQ(NCryptSignHash(key, nullptr, hash, 32, out, 256, &size, 0), ERROR_SUCCESS);
  // An ECDSA P-256 signature is two 32-byte numbers side by side, 64 bytes.
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), NTE_INVALID_HANDLE);
}

TEST_F(StoreTest, ASecretHandleIsNoKeyHandle) {
  NCRYPT_KEY_HANDLE key = create(L"ECDH_P256");
  NCRYPT_SECRET_HANDLE secret = 0;
  // The key serves as both the private and the public side, which is enough to obtain a secret
  // handle without a second key.
  ASSERT_EQ(NCryptSecretAgreement(key, key, &secret, 0), ERROR_SUCCESS);
  NCRYPT_SECRET_HANDLE again = 0;
  // Secret handles share the numeric type of key handles, so the compiler cannot catch this mix-up
  // and the store has to tell them apart at run time. The property query below refuses the secret
  // as well; of the calls tried here, only the release accepts it.
  EXPECT_EQ(NCryptSecretAgreement(secret, key, &again, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptDeleteKey(secret, 0), NTE_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(NCryptGetProperty(secret, NCRYPT_LENGTH_PROPERTY, nullptr, 0, &size, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(secret), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

// A flag a function does not know gives NTE_BAD_FLAGS, for every function
// that takes flags, and the call changes nothing it was given.
TEST_F(StoreTest, UnknownFlags) {
  // The bit is one that none of the functions below accepts; each call gets it alone or added to a
  // flag it does know.
  constexpr DWORD kUnknown = 0x00010000;
  // 512 bits is the smallest RSA length the store takes. Its results are 64 bytes long, which is
  // why the 64-byte buffers below are large enough and size cannot be the reason for a refusal.
  const NCRYPT_KEY_HANDLE rsa = create(L"RSA", nullptr, 512, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const NCRYPT_KEY_HANDLE ecdh = create(L"ECDH_P256");
  // Setting properties and finalizing need a key that is still open, so this one is left
  // unfinalized until the end of the test.
  NCRYPT_KEY_HANDLE pending = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &pending, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
  unsigned char blob[1024];
  DWORD blobSize = 0;
  // A real blob is exported first, so the import below has nothing wrong with it but the flag.
  ASSERT_EQ(NCryptExportKey(rsa, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob, 1024, &blobSize, 0), ERROR_SUCCESS);
  unsigned char data[64] = {1};
  unsigned char out[64];
  DWORD size = 0;
  DWORD count = 0;
  NCryptProviderName* providers = nullptr;
  NCryptAlgorithmName* algorithms = nullptr;
  NCryptKeyName* record = nullptr;
  void* state = nullptr;
  NCRYPT_PROV_HANDLE p = 0;
  NCRYPT_KEY_HANDLE k = 0;
  NCRYPT_SECRET_HANDLE secret = 0;
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  // The padding flag stays set, so these calls are refused for the added bit and not for a missing
  // padding mode.
  const DWORD pkcs1 = NCRYPT_PAD_PKCS1_FLAG | kUnknown;
  // Braced initializers are evaluated from left to right, so the calls run in the order written.
  // The deletion comes last: if it wrongly succeeded, the calls before it would still have had
  // their key. Opening "X", which is not stored, also shows that flags are checked before the name
  // is looked up.
  const SECURITY_STATUS statuses[] = {
      NCryptEnumStorageProviders(&count, &providers, kUnknown),
      NCryptOpenStorageProvider(&p, MS_KEY_STORAGE_PROVIDER, kUnknown),
      NCryptEnumAlgorithms(provider(), 0, &count, &algorithms, kUnknown),
      NCryptEnumKeys(provider(), nullptr, &record, &state, kUnknown),
      NCryptCreatePersistedKey(provider(), &k, L"RSA", nullptr, 0, kUnknown),
      NCryptOpenKey(provider(), &k, L"X", 0, kUnknown),
      NCryptImportKey(provider(), 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &k, blob, blobSize, kUnknown),
      NCryptSetProperty(pending, NCRYPT_KEY_USAGE_PROPERTY, data, 4, kUnknown),
      NCryptGetProperty(rsa, NCRYPT_LENGTH_PROPERTY, out, 4, &size, kUnknown),
      NCryptFinalizeKey(pending, kUnknown),
      NCryptExportKey(rsa, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, out, 64, &size, kUnknown),
      NCryptEncrypt(rsa, data, 4, nullptr, out, 64, &size, pkcs1),
      NCryptDecrypt(rsa, data, 64, nullptr, out, 64, &size, pkcs1),
      NCryptSignHash(rsa, &md5, data, 16, out, 64, &size, pkcs1),
      NCryptVerifySignature(rsa, &md5, data, 16, out, 64, pkcs1),
      NCryptSecretAgreement(ecdh, ecdh, &secret, kUnknown),
      NCryptDeleteKey(rsa, kUnknown),
  };
  // The index in the message names the failing call, counted from 0: "call 9" is
  // NCryptFinalizeKey.
  for (std::size_t i = 0; i < std::size(statuses); ++i) EXPECT_EQ(statuses[i], NTE_BAD_FLAGS) << "call " << i;
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(k, 0u);
  EXPECT_EQ(secret, 0u);
  EXPECT_EQ(state, nullptr);
  // Nothing was finalized or deleted.
  EXPECT_EQ(NCryptFinalizeKey(pending, 0), ERROR_SUCCESS);
  // Each release must succeed, which also proves that the refused deletion left rsa alive.
  for (NCRYPT_KEY_HANDLE h : {rsa, ecdh, pending}) EXPECT_EQ(NCryptFreeObject(h), ERROR_SUCCESS);
}

// --- Algorithms ------------------------------------------------------------

struct AlgorithmRow {
  const wchar_t* name;
  // A key algorithm has a single class, even when it supports several kinds of operation.
  DWORD dwClass;
  // A bit mask of the operation classes, and what the listing filters on.
  DWORD operations;
};

// 0x14 is 0x10 | 0x4. ECDSA carries 0x10 alone, so RSA shares the signature bit and has the
// asymmetric encryption bit besides, and it appears in both listings with class 3 each time.
const AlgorithmRow kRsa{L"RSA", 3, 0x14};
const AlgorithmRow kDh{L"DH", 4, 0x8};
const AlgorithmRow kEcdh256{L"ECDH_P256", 4, 0x8}, kEcdh384{L"ECDH_P384", 4, 0x8}, kEcdh521{L"ECDH_P521", 4, 0x8};
const AlgorithmRow kEcdsa256{L"ECDSA_P256", 5, 0x10}, kEcdsa384{L"ECDSA_P384", 5, 0x10},
    kEcdsa521{L"ECDSA_P521", 5, 0x10};

// The listing by operation class: the store keeps asymmetric keys only, so
// the cipher and hash classes are empty.
TEST_F(StoreTest, AlgorithmsByOperationClass) {
  const struct {
    // An algorithm is listed when it shares at least one bit with this mask, and 0 means no
    // filter. Cipher and asymmetric encryption together therefore give RSA alone, since nothing
    // matches the cipher bit.
    DWORD operations;
    // Entries are compared by index, so the order of the listing is checked as well as its
    // content.
    std::vector<AlgorithmRow> expected;
  } cases[] = {
      {NCRYPT_CIPHER_OPERATION, {}},
      {NCRYPT_HASH_OPERATION, {}},
      {NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION, {kRsa}},
      {NCRYPT_SECRET_AGREEMENT_OPERATION, {kDh, kEcdh256, kEcdh384, kEcdh521}},
      {NCRYPT_SIGNATURE_OPERATION, {kRsa, kEcdsa256, kEcdsa384, kEcdsa521}},
      {0, {kRsa, kDh, kEcdh256, kEcdh384, kEcdh521, kEcdsa256, kEcdsa384, kEcdsa521}},
      {NCRYPT_CIPHER_OPERATION | NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION, {kRsa}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operations);
    // The count starts at 99 so that an empty class has to write the 0 itself.
    DWORD count = 99;
    NCryptAlgorithmName* list = nullptr;
    ASSERT_EQ(NCryptEnumAlgorithms(provider(), c.operations, &count, &list, 0), ERROR_SUCCESS);
    ASSERT_EQ(count, c.expected.size());
    // An empty listing still hands out a buffer, which the caller releases like any other.
    ASSERT_NE(list, nullptr);
    for (DWORD i = 0; i < count; ++i) {
      EXPECT_EQ(std::wstring(list[i].pszName), c.expected[i].name);
      EXPECT_EQ(list[i].dwClass, c.expected[i].dwClass);
      EXPECT_EQ(list[i].dwAlgOperations, c.expected[i].operations);
      EXPECT_EQ(list[i].dwFlags, 0u);
    }
    EXPECT_EQ(NCryptFreeBuffer(list), ERROR_SUCCESS);
  }
  DWORD count = 0;
  NCryptAlgorithmName* list = nullptr;
  // A class the store does not know is an error, unlike the cipher and hash classes, which are
  // known and merely empty.
  EXPECT_EQ(NCryptEnumAlgorithms(provider(), 0x20, &count, &list, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptEnumAlgorithms(provider(), 0, &count, &list, 0x1), NTE_BAD_FLAGS);
  EXPECT_EQ(list, nullptr);
}

// --- Key creation and life ---------------------------------------------------

TEST_F(StoreTest, CreationArguments) {
  NCRYPT_KEY_HANDLE key = 0;
  // Each call has a single thing wrong with it, so each status belongs to one check.
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, L"AES", nullptr, 0, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, nullptr, nullptr, 0, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), nullptr, L"RSA", nullptr, 0, 0), NTE_INVALID_PARAMETER);
  // An empty name is refused, whereas a null name is valid and asks for an ephemeral key.
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", L"", 0, 0), NTE_INVALID_PARAMETER);
  // The fifth argument is the legacy key specification; the store takes 0 and refuses the 3 given
  // here.
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", nullptr, 3, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", nullptr, 0, 0x1), NTE_BAD_FLAGS);
  EXPECT_EQ(key, 0u);
  // Algorithm ids compare without regard to case; the key reports the
  // platform's spelling.
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ecdh_p384", nullptr, 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(wideProperty(key, NCRYPT_ALGORITHM_PROPERTY), L"ECDH_P384");
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

TEST_F(StoreTest, AKeyIsUsableOnlyAfterFinalization) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", nullptr, 0, 0), ERROR_SUCCESS);
  // 512 bits makes each ciphertext and signature 64 bytes, the size of both buffers.
  ASSERT_EQ(setDword(key, NCRYPT_LENGTH_PROPERTY, 512, 0), ERROR_SUCCESS);
  unsigned char data[64] = {1, 2, 3};
  unsigned char out[64];
  DWORD size = 0;
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  // The arguments of these calls suit a finished key of this length, so the missing finalization
  // is what they report. The encryption is repeated unchanged after finalization and then
  // succeeds.
  EXPECT_EQ(NCryptEncrypt(key, data, 3, nullptr, out, 64, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_KEY_STATE);
  EXPECT_EQ(NCryptDecrypt(key, data, 64, nullptr, out, 64, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_KEY_STATE);
  EXPECT_EQ(NCryptSignHash(key, &md5, data, 16, out, 64, &size, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_KEY_STATE);
  EXPECT_EQ(NCryptVerifySignature(key, &md5, data, 16, out, 64, NCRYPT_PAD_PKCS1_FLAG), NTE_BAD_KEY_STATE);
  EXPECT_EQ(NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, out, 64, &size, 0), NTE_BAD_KEY_STATE);
  // A refused finalization must leave the key open, or the next line would fail.
  EXPECT_EQ(NCryptFinalizeKey(key, 0x1), NTE_BAD_FLAGS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  // Finalizing twice is refused as on the platform.
  EXPECT_EQ(NCryptFinalizeKey(key, 0), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptEncrypt(key, data, 3, nullptr, out, 64, &size, NCRYPT_PAD_PKCS1_FLAG), ERROR_SUCCESS);
  // PKCS#1 padding fills the 3 bytes up to the size of the modulus, 512 / 8 = 64.
  EXPECT_EQ(size, 64u);
  // Properties fixed at finalization stay as they were.
  EXPECT_EQ(setDword(key, NCRYPT_LENGTH_PROPERTY, 1024, 0), NTE_BAD_KEY_STATE);
  EXPECT_EQ(setDword(key, NCRYPT_EXPORT_POLICY_PROPERTY, 2), NTE_BAD_KEY_STATE);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

// The flow of the basic key operations: a persisted key with a "Version"
// property set before finalization, read back, released, opened by name,
// deleted; the deletion frees the handle.
TEST_F(StoreTest, PersistedKeyLifecycle) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", L"TEST_RSA", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(setDword(key, NCRYPT_LENGTH_PROPERTY, 1024, 0), ERROR_SUCCESS);
  // 0x00030033 holds 3 in its high word and 0x33, or 51, in its low word. The halves differ, so
  // swapped words would show when it is read back.
  EXPECT_EQ(setDword(key, NCRYPT_VERSION_PROPERTY, 0x00030033), ERROR_SUCCESS);
  // A name not yet stored: opening it finds nothing before finalization.
  NCRYPT_KEY_HANDLE opened = 0;
  // Creation neither stores the key nor reserves its name; the key appears in the store at
  // finalization.
  EXPECT_EQ(NCryptOpenKey(provider(), &opened, L"TEST_RSA", 0, 0), NTE_BAD_KEYSET);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  SECURITY_STATUS status;
  EXPECT_EQ(dwordProperty(key, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 0x00030033u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  // Releasing the handle of a persisted key leaves the stored key in place, so the opening below
  // has to read it back from the store.
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);

  // The lookup ignores case, but the key keeps the spelling it was created with, as the name
  // property and the listing show.
  ASSERT_EQ(NCryptOpenKey(provider(), &opened, L"test_rsa", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(dwordProperty(opened, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 0x00030033u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(dwordProperty(opened, NCRYPT_LENGTH_PROPERTY, 0, &status), 1024u);
  EXPECT_EQ(wideProperty(opened, NCRYPT_NAME_PROPERTY), L"TEST_RSA");
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{L"TEST_RSA (RSA)"});
  // The refused deletion keeps both the stored key and the handle, so the same handle can be
  // deleted on the next line.
  EXPECT_EQ(NCryptDeleteKey(opened, 0x1), NTE_BAD_FLAGS);
  ASSERT_EQ(NCryptDeleteKey(opened, 0), ERROR_SUCCESS);
  // A successful deletion released the handle, so the caller must not free it again.
  EXPECT_EQ(NCryptFreeObject(opened), NTE_INVALID_HANDLE);
  EXPECT_EQ(NCryptOpenKey(provider(), &opened, L"TEST_RSA", 0, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{});
}

TEST_F(StoreTest, AStoredNameIsTakenUnlessOverwriteIsAsked) {
  NCRYPT_KEY_HANDLE first = create(L"ECDH_P256", L"TEST_ECDH");
  NCRYPT_KEY_HANDLE second = 0;
  // A taken name is refused already at creation, whatever the new key's algorithm, and names that
  // differ only in case count as the same.
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &second, L"DH", L"TEST_ECDH", 0, 0), NTE_EXISTS);
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &second, L"DH", L"test_ecdh", 0, 0), NTE_EXISTS);
  EXPECT_EQ(second, 0u);

  // Two creations of one name, both before either finalizes: the second
  // finalization finds the name taken and the key stays unfinalized.
  NCRYPT_KEY_HANDLE a = 0, b = 0;
  // Nothing is stored under "Race" yet, so both creations pass the check made at creation; the
  // name has to be checked again when the key is stored.
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &a, L"ECDSA_P256", L"Race", 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &b, L"ECDSA_P384", L"Race", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFinalizeKey(a, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFinalizeKey(b, 0), NTE_EXISTS);
  unsigned char hash[32] = {0};
  DWORD size = 0;
  // Even a size query with no buffer is refused, because b never became a finished key.
  EXPECT_EQ(NCryptSignHash(b, nullptr, hash, 32, nullptr, 0, &size, 0), NTE_BAD_KEY_STATE);
  // Deleting the unfinalized key removes nothing of the stored one.
  EXPECT_EQ(NCryptDeleteKey(b, 0), ERROR_SUCCESS);
  // The listing still shows P256, so a's key survived both b's failed finalization and b's
  // deletion.
  EXPECT_EQ(listKeys(), (std::vector<std::wstring>{L"Race (ECDSA_P256)", L"TEST_ECDH (ECDH_P256)"}));

  // The overwrite flag is given at creation, but finalization is what replaces the stored ECDH key
  // with the DH key under the same name.
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &second, L"DH", L"TEST_ECDH", 0, NCRYPT_OVERWRITE_KEY_FLAG),
            ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(second, 0), ERROR_SUCCESS);
  EXPECT_EQ(listKeys(), (std::vector<std::wstring>{L"Race (ECDSA_P256)", L"TEST_ECDH (DH)"}));
  EXPECT_EQ(NCryptDeleteKey(second, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(a, 0), ERROR_SUCCESS);
  // The first handle's key was overwritten: its deletion finds no file.
  EXPECT_EQ(NCryptDeleteKey(first, 0), NTE_BAD_KEYSET);
  // The failed deletion did not release the handle, so it is still the caller's to free.
  EXPECT_EQ(NCryptFreeObject(first), ERROR_SUCCESS);
}

TEST_F(StoreTest, DeletingAnEphemeralKeyFreesIt) {
  NCRYPT_KEY_HANDLE key = create(L"ECDSA_P256");
  // A key without a name has nothing in the store to remove; deleting it only ends the handle,
  // with the same effect on the caller as for a stored key.
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), NTE_INVALID_HANDLE);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{});
}

TEST_F(StoreTest, OpenKeyArguments) {
  // The handle starts at 5 and not 0, so a call that clears it on failure would be noticed.
  NCRYPT_KEY_HANDLE key = 5;
  EXPECT_EQ(NCryptOpenKey(provider(), &key, L"nothing", 0, 0), NTE_BAD_KEYSET);
  EXPECT_EQ(NCryptOpenKey(provider(), &key, nullptr, 0, 0), NTE_INVALID_PARAMETER);
  // The name is not stored either, so this status shows that the flags are checked before the
  // lookup.
  EXPECT_EQ(NCryptOpenKey(provider(), &key, L"nothing", 0, 0x1), NTE_BAD_FLAGS);
  EXPECT_EQ(key, 5u);
}

// --- Properties --------------------------------------------------------------

// What each algorithm's key reports: group, default length and lengths.
TEST_F(StoreTest, KeyPropertiesByAlgorithm) {
  const struct {
    const wchar_t* algorithm;
    const wchar_t* group;
    DWORD length;
    // The four numbers are the smallest length, the largest, the step and the default. DH runs
    // from 512 to 4096 in steps of 64; the elliptic-curve algorithms have one fixed length and
    // therefore a step of 0.
    DWORD lengths[4];
  } cases[] = {
      {L"RSA", L"RSA", 2048, {512, 16384, 8, 2048}},      {L"DH", L"DH", 2048, {512, 4096, 64, 2048}},
      {L"ECDH_P256", L"ECDH", 256, {256, 256, 0, 256}},   {L"ECDH_P384", L"ECDH", 384, {384, 384, 0, 384}},
      {L"ECDH_P521", L"ECDH", 521, {521, 521, 0, 521}},   {L"ECDSA_P256", L"ECDSA", 256, {256, 256, 0, 256}},
      {L"ECDSA_P384", L"ECDSA", 384, {384, 384, 0, 384}}, {L"ECDSA_P521", L"ECDSA", 521, {521, 521, 0, 521}},
  };
  for (const auto& c : cases) {
    // The trace shows the length of the algorithm's name, such as 3 for RSA or 9 for ECDH_P256.
    SCOPED_TRACE(std::wstring(c.algorithm).size());
    NCRYPT_KEY_HANDLE key = 0;
    // The key is never finalized: these properties can be read right after creation, so the test
    // need not wait for any key to be generated.
    ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, c.algorithm, nullptr, 0, 0), ERROR_SUCCESS);
    EXPECT_EQ(wideProperty(key, NCRYPT_ALGORITHM_PROPERTY), c.algorithm);
    EXPECT_EQ(wideProperty(key, NCRYPT_ALGORITHM_GROUP_PROPERTY), c.group);
    SECURITY_STATUS status;
    EXPECT_EQ(dwordProperty(key, NCRYPT_LENGTH_PROPERTY, 0, &status), c.length);
    // A policy of 0 means that private key material may not be exported unless a test allows it
    // before finalization.
    EXPECT_EQ(dwordProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, 0, &status), 0u);
    EXPECT_EQ(dwordProperty(key, NCRYPT_KEY_USAGE_PROPERTY, 0, &status), NCRYPT_ALLOW_ALL_USAGES);
    DWORD lengths[4] = {0};
    DWORD size = 0;
    ASSERT_EQ(NCryptGetProperty(key, NCRYPT_LENGTHS_PROPERTY, reinterpret_cast<PBYTE>(lengths), 16, &size, 0),
              ERROR_SUCCESS);
    // Four DWORDs of 4 bytes each.
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(std::vector<DWORD>(lengths, lengths + 4), std::vector<DWORD>(c.lengths, c.lengths + 4));
    // A key created without a name reports the property as absent, not as an empty string.
    EXPECT_EQ(NCryptGetProperty(key, NCRYPT_NAME_PROPERTY, nullptr, 0, &size, 0), NTE_NOT_FOUND);
    EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  }
}

TEST_F(StoreTest, SettingProperties) {
  NCRYPT_KEY_HANDLE key = 0;
  // The key stays unfinalized, because length and export policy are refused on a finished key
  // whatever their value.
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"RSA", nullptr, 0, 0), ERROR_SUCCESS);
  const struct {
    const wchar_t* name;
    // The refused lengths each break one rule. 504 and 16392 are on the step of 8 but one step
    // outside the range of 512 to 16384; 1028 is inside it but 516 above the minimum, which 8 does
    // not divide. 1032 is 520 above, 65 whole steps, and is accepted.
    DWORD value;
    // A name the store does not know, such as "Custom", needs one of the two persist flags. Giving
    // both is a flag error, while the known properties also work with none.
    DWORD flags;
    SECURITY_STATUS status;
  } cases[] = {
      {NCRYPT_LENGTH_PROPERTY, 504, 0, NTE_INVALID_PARAMETER},    // below the minimum
      {NCRYPT_LENGTH_PROPERTY, 16392, 0, NTE_INVALID_PARAMETER},  // above the maximum
      {NCRYPT_LENGTH_PROPERTY, 1028, 0, NTE_INVALID_PARAMETER},   // off the increment
      {NCRYPT_LENGTH_PROPERTY, 1032, 0, ERROR_SUCCESS},
      {NCRYPT_EXPORT_POLICY_PROPERTY, 0x10, 0, NTE_INVALID_PARAMETER},
      {NCRYPT_EXPORT_POLICY_PROPERTY, 7, NCRYPT_PERSIST_ONLY_FLAG, ERROR_SUCCESS},
      {NCRYPT_KEY_USAGE_PROPERTY, 0x01000000, 0, NTE_INVALID_PARAMETER},
      {NCRYPT_KEY_USAGE_PROPERTY, NCRYPT_ALLOW_SIGNING_FLAG, 0, ERROR_SUCCESS},
      {NCRYPT_ALGORITHM_PROPERTY, 1, NCRYPT_PERSIST_FLAG, NTE_NOT_SUPPORTED},
      {NCRYPT_DH_PARAMETERS_PROPERTY, 1, 0, NTE_NOT_SUPPORTED},   // not a DH key
      {L"Custom", 1, 0, NTE_NOT_SUPPORTED},                       // kept only when persisted
      {L"Custom", 1, NCRYPT_PERSIST_FLAG | NCRYPT_PERSIST_ONLY_FLAG, NTE_BAD_FLAGS},
      {L"Custom", 1, 0x1, NTE_BAD_FLAGS},
      {L"Custom", 9, NCRYPT_PERSIST_FLAG, ERROR_SUCCESS},
  };
  // The rows run in order on the same key and their effects add up; the reads after the loop
  // expect the values of the accepted rows only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(setDword(key, c.name, c.value, c.flags), c.status);
  }
  EXPECT_EQ(NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, nullptr, 4, 0), NTE_INVALID_PARAMETER);
  // The number itself would be a valid length, so it is the size of 2 bytes in place of 4 that is
  // refused.
  unsigned short two = 1024;
  EXPECT_EQ(NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&two), 2, 0),
            NTE_INVALID_PARAMETER);
  SECURITY_STATUS status;
  // Still 1032: neither the refused rows nor the two malformed calls above changed the stored
  // length.
  EXPECT_EQ(dwordProperty(key, NCRYPT_LENGTH_PROPERTY, 0, &status), 1032u);
  EXPECT_EQ(dwordProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 7u);
  EXPECT_EQ(dwordProperty(key, NCRYPT_KEY_USAGE_PROPERTY, 0, &status), NCRYPT_ALLOW_SIGNING_FLAG);
  EXPECT_EQ(dwordProperty(key, L"Custom", NCRYPT_PERSIST_ONLY_FLAG, &status), 9u);
  // The 0 is the helper's starting value and not something the store returned; the status on the
  // next line says that the property is absent.
  EXPECT_EQ(dwordProperty(key, L"Unset", NCRYPT_PERSIST_ONLY_FLAG, &status), 0u);
  EXPECT_EQ(status, NTE_NOT_FOUND);
  DWORD size = 0;
  // NCRYPT_PERSIST_FLAG is meaningful when setting a property but is refused when reading one;
  // reads use NCRYPT_PERSIST_ONLY_FLAG.
  EXPECT_EQ(NCryptGetProperty(key, L"Custom", nullptr, 0, &size, NCRYPT_PERSIST_FLAG), NTE_BAD_FLAGS);
  // The size pointer is required even for a size query, as the result has nowhere else to go.
  EXPECT_EQ(NCryptGetProperty(key, L"Custom", nullptr, 0, nullptr, 0), NTE_INVALID_PARAMETER);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

// A wide string property: a size query, a buffer one byte short, the text.
TEST_F(StoreTest, SizeQueriesOfProperties) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", L"Named", 0, 0), ERROR_SUCCESS);
  DWORD size = 0;
  ASSERT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, nullptr, 0, &size, 0), ERROR_SUCCESS);
  // "ECDSA_P256" has 10 characters and the terminator makes 11. Property sizes are in bytes, so
  // the count is multiplied by the width of wchar_t.
  EXPECT_EQ(size, 11 * sizeof(wchar_t));
  std::vector<unsigned char> buffer(size);
  DWORD got = 0;
  // One byte short is enough for a refusal; the store does not hand out cut text.
  EXPECT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, buffer.data(), size - 1, &got, 0),
            NTE_BUFFER_TOO_SMALL);
  EXPECT_EQ(NCryptGetProperty(key, NCRYPT_ALGORITHM_PROPERTY, buffer.data(), size, &got, 0), ERROR_SUCCESS);
  EXPECT_EQ(got, size);
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(buffer.data())), L"ECDSA_P256");
  // The name can be read before finalization. Nothing was stored under it, so releasing the handle
  // is all the cleanup needed.
  EXPECT_EQ(wideProperty(key, NCRYPT_NAME_PROPERTY), L"Named");
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

TEST_F(StoreTest, PropertiesPersistedAfterFinalizationReachTheStore) {
  NCRYPT_KEY_HANDLE key = create(L"ECDSA_P256", L"Later");
  // Unlike length and export policy, a named property of the caller's own can still be set on a
  // finished key.
  EXPECT_EQ(setDword(key, L"Note", 42, NCRYPT_PERSIST_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
  // The handle is released and the key opened again, so the 42 read below comes from the store and
  // not from the state of the old handle.
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Later", 0, 0), ERROR_SUCCESS);
  SECURITY_STATUS status;
  EXPECT_EQ(dwordProperty(key, L"Note", NCRYPT_PERSIST_ONLY_FLAG, &status), 42u);
  EXPECT_EQ(status, ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
}

// --- Key usage -----------------------------------------------------------------

TEST_F(StoreTest, KeyUsageLimitsOperations) {
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", nullptr, 0, 0), ERROR_SUCCESS);
  // The usage allows decryption only. It is set by hand before finalization because the fixture's
  // create has no parameter for it.
  ASSERT_EQ(setDword(key, NCRYPT_KEY_USAGE_PROPERTY, NCRYPT_ALLOW_DECRYPT_FLAG, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  unsigned char hash[32] = {0};
  unsigned char sig[64];
  DWORD size = 0;
  // Hash and buffer have the right sizes for P-256 and the key is finished, so the usage is the
  // one thing left to refuse the call, and it does so with NTE_PERM.
  EXPECT_EQ(NCryptSignHash(key, nullptr, hash, 32, sig, 64, &size, 0), NTE_PERM);
  EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
}

}  // namespace
