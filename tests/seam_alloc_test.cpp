// The seam under allocation failure: whatever allocation fails inside a seam
// function, the function answers a status and never lets an exception out,
// and the store stays usable afterwards.
//
// This binary replaces the global operator new with one that can be told to
// fail: armed with a count n, the n-th allocation from then on throws
// std::bad_alloc. A sweep arms it with 0, 1, 2, ... before one pass of seam
// calls, until a pass runs through without reaching its failure.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

// -1: disarmed; otherwise the allocations left before the next one fails.
std::atomic<long> allocationsLeft{-1};
std::atomic<bool> failureReached{false};

void* allocate(std::size_t size) {
  long left = allocationsLeft.load();
  while (left >= 0) {
    if (allocationsLeft.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        allocationsLeft = -1;
        failureReached = true;
        throw std::bad_alloc();
      }
      break;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace keystore;
using store_testing::StoreTest;

// Armed arms the failing allocator for its lifetime.
class Armed {
 public:
  explicit Armed(long n) {
    failureReached = false;
    allocationsLeft = n;
  }
  ~Armed() { allocationsLeft = -1; }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

using SeamAllocationTest = StoreTest;

// onePass makes every kind of seam call once, through a named and an
// ephemeral key, and gives back what it obtained. It records nothing: a
// status is all a call may answer, and an exception ends the test.
void onePass(NCRYPT_PROV_HANDLE provider, const wchar_t* keyName) {
  DWORD count = 0;
  NCryptProviderName* providers = nullptr;
  if (NCryptEnumStorageProviders(&count, &providers, 0) == ERROR_SUCCESS) NCryptFreeBuffer(providers);
  NCRYPT_PROV_HANDLE second = 0;
  if (NCryptOpenStorageProvider(&second, MS_KEY_STORAGE_PROVIDER, 0) == ERROR_SUCCESS) NCryptFreeObject(second);
  NCryptAlgorithmName* algorithms = nullptr;
  if (NCryptEnumAlgorithms(provider, 0, &count, &algorithms, 0) == ERROR_SUCCESS) NCryptFreeBuffer(algorithms);

  NCRYPT_KEY_HANDLE key = 0;
  if (NCryptCreatePersistedKey(provider, &key, L"ECDSA_P256", keyName, 0, 0) == ERROR_SUCCESS) {
    DWORD version = 0x00030033;
    DWORD policy = NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
    NCryptSetProperty(key, NCRYPT_VERSION_PROPERTY, reinterpret_cast<PBYTE>(&version), 4, NCRYPT_PERSIST_ONLY_FLAG);
    NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<PBYTE>(&policy), 4,
                      NCRYPT_PERSIST_ONLY_FLAG);
    NCryptFinalizeKey(key, 0);
    DWORD size = 0;
    NCryptGetProperty(key, NCRYPT_VERSION_PROPERTY, reinterpret_cast<PBYTE>(&version), 4, &size,
                      NCRYPT_PERSIST_ONLY_FLAG);
    unsigned char hash[32] = {1, 2, 3};
    unsigned char signature[64] = {};
    if (NCryptSignHash(key, nullptr, hash, sizeof hash, signature, sizeof signature, &size, 0) == ERROR_SUCCESS) {
      NCryptVerifySignature(key, nullptr, hash, sizeof hash, signature, size, 0);
    }
    unsigned char blob[256] = {};
    if (NCryptExportKey(key, 0, BCRYPT_ECCPRIVATE_BLOB, nullptr, blob, sizeof blob, &size, 0) == ERROR_SUCCESS) {
      NCRYPT_KEY_HANDLE imported = 0;
      if (NCryptImportKey(provider, 0, BCRYPT_ECCPRIVATE_BLOB, nullptr, &imported, blob, size, 0) ==
          ERROR_SUCCESS) {
        NCryptFreeObject(imported);
      }
    }
    NCryptKeyName* record = nullptr;
    void* state = nullptr;
    while (NCryptEnumKeys(provider, nullptr, &record, &state, 0) == ERROR_SUCCESS) NCryptFreeBuffer(record);
    if (state != nullptr) NCryptFreeBuffer(state);
    NCRYPT_KEY_HANDLE reopened = 0;
    if (NCryptOpenKey(provider, &reopened, keyName, 0, 0) == ERROR_SUCCESS) NCryptFreeObject(reopened);
    if (NCryptDeleteKey(key, 0) != ERROR_SUCCESS) NCryptFreeObject(key);
  }

  NCRYPT_KEY_HANDLE rsa = 0;
  if (NCryptCreatePersistedKey(provider, &rsa, L"RSA", nullptr, 0, 0) == ERROR_SUCCESS) {
    DWORD bits = 512;
    NCryptSetProperty(rsa, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&bits), 4, 0);
    if (NCryptFinalizeKey(rsa, 0) == ERROR_SUCCESS) {
      unsigned char text[] = "1234TEST6789";
      unsigned char ciphertext[64] = {};
      unsigned char plaintext[64] = {};
      DWORD size = 0;
      BCRYPT_OAEP_PADDING_INFO oaep{L"SHA1", nullptr, 0};
      if (NCryptEncrypt(rsa, text, 12, &oaep, ciphertext, sizeof ciphertext, &size, NCRYPT_PAD_OAEP_FLAG) ==
          ERROR_SUCCESS) {
        NCryptDecrypt(rsa, ciphertext, size, &oaep, plaintext, sizeof plaintext, &size, NCRYPT_PAD_OAEP_FLAG);
      }
    }
    NCryptFreeObject(rsa);
  }

  NCRYPT_KEY_HANDLE ecdh = 0;
  if (NCryptCreatePersistedKey(provider, &ecdh, L"ECDH_P256", nullptr, 0, 0) == ERROR_SUCCESS) {
    NCRYPT_SECRET_HANDLE secret = 0;
    if (NCryptFinalizeKey(ecdh, 0) == ERROR_SUCCESS &&
        NCryptSecretAgreement(ecdh, ecdh, &secret, 0) == ERROR_SUCCESS) {
      unsigned char value[32] = {};
      DWORD size = 0;
      NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value, sizeof value, &size, 0);
      NCryptFreeObject(secret);
    }
    NCryptFreeObject(ecdh);
  }
}

TEST_F(SeamAllocationTest, NoAllocationFailureEscapesAndTheStoreStaysUsable) {
  // deleteLeftover removes the named key that a pass cut short left behind,
  // so that every pass starts from the same store.
  auto deleteLeftover = [this] {
    NCRYPT_KEY_HANDLE leftover = 0;
    if (NCryptOpenKey(provider(), &leftover, L"ALLOC_SWEEP", 0, 0) == ERROR_SUCCESS) {
      EXPECT_EQ(ERROR_SUCCESS, NCryptDeleteKey(leftover, 0));
    }
  };
  long n = 0;
  for (;; ++n) {
    deleteLeftover();
    bool threw = false;
    {
      Armed armed(n);
      try {
        onePass(provider(), L"ALLOC_SWEEP");
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw) << "an exception left the seam when allocation " << n << " failed";
    if (!failureReached) break;  // this pass made fewer than n + 1 allocations
    ASSERT_LT(n, 100000) << "the pass never ran through";
  }
  EXPECT_GT(n, 20) << "the pass made too few allocations to sweep anything";

  // Whatever failed on the way, the store answers as before: a whole pass
  // leaves no key behind.
  deleteLeftover();
  onePass(provider(), L"ALLOC_SWEEP");
  EXPECT_EQ(std::vector<std::wstring>{}, listKeys());
}

}  // namespace
