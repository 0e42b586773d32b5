// Many threads call every function of the seam at once, on the built-in
// store and on SoftHSM2: each thread works with keys of its own and with
// keys and a provider handle that all share, and one thread releases a
// handle that others are using. Built under ThreadSanitizer (scripts/test.sh),
// a data race anywhere in the seam, its tables or a backend fails the run;
// in every build each call must still give its usual answer.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"
#include "token_support.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::SECURITY_STATUS;
using Bytes = std::vector<unsigned char>;

constexpr int kThreads = 8;
constexpr int kRounds = 6;

NCRYPT_KEY_HANDLE makeKey(NCRYPT_PROV_HANDLE provider, const wchar_t* algorithm, const wchar_t* name, DWORD length,
                          DWORD exportPolicy) {
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(keystore::NCryptCreatePersistedKey(provider, &key, algorithm, name, 0, NCRYPT_OVERWRITE_KEY_FLAG), 0);
  if (length != 0) {
    EXPECT_EQ(keystore::NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<unsigned char*>(&length),
                                          sizeof length, 0),
              0);
  }
  if (exportPolicy != 0) {
    EXPECT_EQ(keystore::NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY,
                                          reinterpret_cast<unsigned char*>(&exportPolicy), sizeof exportPolicy, 0),
              0);
  }
  EXPECT_EQ(keystore::NCryptFinalizeKey(key, 0), 0);
  return key;
}

Bytes exported(NCRYPT_KEY_HANDLE key, const wchar_t* type) {
  DWORD size = 0;
  EXPECT_EQ(keystore::NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0), 0);
  Bytes blob(size);
  EXPECT_EQ(keystore::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0), 0);
  return blob;
}

void signAndVerify(NCRYPT_KEY_HANDLE signer, NCRYPT_KEY_HANDLE verifier, bool rsa) {
  unsigned char hash[32] = {1, 2, 3};
  unsigned char signature[512];
  DWORD size = 0;
  keystore::BCRYPT_PKCS1_PADDING_INFO padding{L"SHA256"};
  void* info = rsa ? &padding : nullptr;
  const DWORD flags = rsa ? NCRYPT_PAD_PKCS1_FLAG : 0;
  ASSERT_EQ(keystore::NCryptSignHash(signer, info, hash, sizeof hash, signature, sizeof signature, &size, flags), 0);
  EXPECT_EQ(keystore::NCryptVerifySignature(verifier, info, hash, sizeof hash, signature, size, flags), 0);
  signature[0] ^= 1;
  EXPECT_EQ(keystore::NCryptVerifySignature(verifier, info, hash, sizeof hash, signature, size, flags),
            NTE_BAD_SIGNATURE);
}

void encryptAndDecrypt(NCRYPT_KEY_HANDLE key) {
  keystore::BCRYPT_OAEP_PADDING_INFO padding{L"SHA256", nullptr, 0};
  unsigned char plaintext[16] = {'s', 't', 'r', 'e', 's', 's'};
  unsigned char ciphertext[512], back[512];
  DWORD size = 0, backSize = 0;
  ASSERT_EQ(keystore::NCryptEncrypt(key, plaintext, sizeof plaintext, &padding, ciphertext, sizeof ciphertext, &size,
                                    NCRYPT_PAD_OAEP_FLAG),
            0);
  ASSERT_EQ(keystore::NCryptDecrypt(key, ciphertext, size, &padding, back, sizeof back, &backSize, NCRYPT_PAD_OAEP_FLAG),
            0);
  EXPECT_EQ(Bytes(back, back + backSize), Bytes(plaintext, plaintext + sizeof plaintext));
}

Bytes agreed(NCRYPT_KEY_HANDLE mine, NCRYPT_KEY_HANDLE theirs) {
  NCRYPT_SECRET_HANDLE secret = 0;
  EXPECT_EQ(keystore::NCryptSecretAgreement(mine, theirs, &secret, 0), 0);
  Bytes value(256);
  DWORD size = 0;
  EXPECT_EQ(keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value.data(), 256, &size, 0), 0);
  value.resize(size);
  EXPECT_EQ(keystore::NCryptFreeObject(secret), 0);
  return value;
}

// round is one thread's round of every function.
void round(const std::wstring& providerName, NCRYPT_PROV_HANDLE shared, NCRYPT_KEY_HANDLE sharedRsa, int thread,
           int index) {
  DWORD count = 0;
  keystore::NCryptProviderName* providers = nullptr;
  EXPECT_EQ(keystore::NCryptEnumStorageProviders(&count, &providers, 0), 0);
  EXPECT_EQ(keystore::NCryptFreeBuffer(providers), 0);

  NCRYPT_PROV_HANDLE own = 0;
  ASSERT_EQ(keystore::NCryptOpenStorageProvider(&own, providerName.c_str(), 0), 0);
  keystore::NCryptAlgorithmName* algorithms = nullptr;
  EXPECT_EQ(keystore::NCryptEnumAlgorithms(own, 0, &count, &algorithms, 0), 0);
  EXPECT_EQ(keystore::NCryptFreeBuffer(algorithms), 0);
  DWORD size = 0;
  EXPECT_EQ(keystore::NCryptGetProperty(own, NCRYPT_NAME_PROPERTY, nullptr, 0, &size, 0), 0);

  // The shared key, by all threads at once.
  signAndVerify(sharedRsa, sharedRsa, /*rsa=*/true);
  encryptAndDecrypt(sharedRsa);
  DWORD length = 0;
  EXPECT_EQ(keystore::NCryptGetProperty(sharedRsa, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<unsigned char*>(&length),
                                        sizeof length, &size, 0),
            0);
  EXPECT_EQ(length, 1024u);

  // A named key of the thread's own, through the shared provider handle:
  // made, exported, imported, opened, listed and deleted.
  const std::wstring name = L"STRESS_" + std::to_wstring(thread) + L"_" + std::to_wstring(index);
  const NCRYPT_KEY_HANDLE named =
      makeKey(shared, L"ECDSA_P256", name.c_str(), 0, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes blob = exported(named, BCRYPT_ECCPUBLIC_BLOB);
  NCRYPT_KEY_HANDLE imported = 0;
  EXPECT_EQ(keystore::NCryptImportKey(own, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, &imported,
                                      const_cast<unsigned char*>(blob.data()), static_cast<DWORD>(blob.size()), 0),
            0);
  signAndVerify(named, imported, /*rsa=*/false);
  NCRYPT_KEY_HANDLE opened = 0;
  EXPECT_EQ(keystore::NCryptOpenKey(own, &opened, name.c_str(), 0, 0), 0);
  signAndVerify(opened, named, /*rsa=*/false);
  void* state = nullptr;
  bool listed = false;
  for (;;) {
    keystore::NCryptKeyName* key = nullptr;
    const SECURITY_STATUS status = keystore::NCryptEnumKeys(own, nullptr, &key, &state, 0);
    if (status != 0) {
      EXPECT_EQ(status, NTE_NO_MORE_ITEMS);
      break;
    }
    listed = listed || name == key->pszName;
    EXPECT_EQ(keystore::NCryptFreeBuffer(key), 0);
  }
  if (state != nullptr) {
    EXPECT_EQ(keystore::NCryptFreeBuffer(state), 0);
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(keystore::NCryptDeleteKey(opened, 0), 0);
  EXPECT_EQ(keystore::NCryptFreeObject(opened), NTE_INVALID_HANDLE);  // the deletion freed it
  EXPECT_EQ(keystore::NCryptFreeObject(named), 0);
  EXPECT_EQ(keystore::NCryptFreeObject(imported), 0);

  // An agreement of two unnamed keys, both ways.
  const NCRYPT_KEY_HANDLE a = makeKey(own, L"ECDH_P256", nullptr, 0, 0);
  const NCRYPT_KEY_HANDLE b = makeKey(own, L"ECDH_P256", nullptr, 0, 0);
  EXPECT_EQ(agreed(a, b), agreed(b, a));
  EXPECT_EQ(keystore::NCryptFreeObject(a), 0);
  EXPECT_EQ(keystore::NCryptFreeObject(b), 0);
  EXPECT_EQ(keystore::NCryptFreeObject(own), 0);
}

// stress runs the rounds on many threads; meanwhile a handle that the
// threads use is released under them: each of their calls on it either works
// or finds the handle gone, and none reaches a released object.
void stress(NCRYPT_PROV_HANDLE shared, const std::wstring& providerName) {
  const NCRYPT_KEY_HANDLE sharedRsa = makeKey(shared, L"RSA", nullptr, 1024, 0);
  const NCRYPT_KEY_HANDLE doomed = makeKey(shared, L"ECDSA_P256", nullptr, 0, 0);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        round(providerName, shared, sharedRsa, t, i);
        unsigned char hash[32] = {};
        unsigned char signature[64];
        DWORD size = 0;
        const SECURITY_STATUS status =
            keystore::NCryptSignHash(doomed, nullptr, hash, sizeof hash, signature, sizeof signature, &size, 0);
        EXPECT_TRUE(status == 0 || status == NTE_INVALID_HANDLE) << status;
      }
      --running;
    });
  }
  while (running.load() == kThreads) std::this_thread::yield();
  EXPECT_EQ(keystore::NCryptFreeObject(doomed), 0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(keystore::NCryptFreeObject(sharedRsa), 0);
}

class SeamStressTest : public store_testing::StoreTest {};

TEST_F(SeamStressTest, TheBuiltInStoreServesManyThreads) {
  stress(provider(), L"Microsoft Software Key Storage Provider");
}

// The token serves every thread at once, each on a session of its own; the
// named keys are token objects, made, searched and destroyed while other
// threads list them.
TEST_F(SeamStressTest, SoftHsmServesManyThreads) {
  tokens::Tokens tokens(home() + "/tokens", {"softhsm"});
  for (const std::string& variable : tokens.environment()) {
    const std::size_t equals = variable.find('=');
    setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
  }
  const std::string uri = tokens.uri("softhsm", "pin-source=" + tokens.pinFile("softhsm"));
  const std::wstring name(uri.begin(), uri.end());
  NCRYPT_PROV_HANDLE token = 0;
  ASSERT_EQ(keystore::NCryptOpenStorageProvider(&token, name.c_str(), 0), 0);
  stress(token, name);
  EXPECT_EQ(keystore::NCryptFreeObject(token), 0);
  EXPECT_EQ(tokens.objects("softhsm"), std::vector<std::string>{});
}

}  // namespace
