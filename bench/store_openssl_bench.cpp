// store_openssl_bench: what the built-in store costs over OpenSSL itself.
// Each operation runs on a fresh key twice: through the seam (NCrypt...,
// the store's unnamed keys), and as the direct OpenSSL calls that do the same
// work on a key OpenSSL made (a context per call, as the store makes one).
// The two sides are timed one call at a time by turns, so that a busy
// machine moves both alike, and the program prints per operation the median
// of each side and their ratio. It claims every ratio at most 1.10 (the
// store within 10% of OpenSSL) and ends with status 1 when a claim does not
// hold or a call fails; with --brief (the test command) it runs a tenth of
// the rounds and reports the ratios without judging them. The import of an
// RSA-2048 private key is shown on its own: against OpenSSL's making of the
// key from its numbers with its pairwise check, which the store did before.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "keystore.h"
#include "openssl_owners.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr double kClaimedRatio = 1.10;

bool failed = false;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "store_openssl_bench: %s failed\n", what);
  failed = true;
}

using Ctx = base::PkeyCtxPtr;
using Pkey = base::PkeyPtr;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// paired times the two sides one call at a time by turns, which side first
// alternating, and gives each side's median in microseconds.
std::pair<double, double> paired(int rounds, const std::function<void()>& store, const std::function<void()>& direct) {
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool storeFirst = i % 2 == 0;
      const bool isStore = (side == 0) == storeFirst;
      const Clock::time_point start = Clock::now();
      (isStore ? store : direct)();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      (isStore ? a : b).push_back(us);
    }
  }
  return {median(a), median(b)};
}

NCRYPT_KEY_HANDLE storeKey(NCRYPT_PROV_HANDLE provider, const wchar_t* algorithm, DWORD exportPolicy = 0) {
  NCRYPT_KEY_HANDLE key = 0;
  check(keystore::NCryptCreatePersistedKey(provider, &key, algorithm, nullptr, 0, 0) == 0, "create");
  if (exportPolicy != 0) {
    check(keystore::NCryptSetProperty(key, NCRYPT_EXPORT_POLICY_PROPERTY, reinterpret_cast<unsigned char*>(&exportPolicy),
                                      sizeof exportPolicy, 0) == 0,
          "export policy");
  }
  check(keystore::NCryptFinalizeKey(key, 0) == 0, "finalize");
  return key;
}

Bytes exportBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type) {
  DWORD size = 0;
  check(keystore::NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, 0) == 0, "export size");
  Bytes blob(size);
  check(keystore::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &size, 0) == 0, "export");
  return blob;
}

struct Row {
  std::string operation;
  double store, direct;
  bool claimed;
};

void oaep(EVP_PKEY_CTX* ctx) {
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::strcmp(argv[1], "--brief") == 0;
  const int rounds = brief ? 40 : 400;
  const char* base = std::getenv("VARNOK_BENCH_DIR");
  if (base == nullptr) base = std::getenv("TMPDIR");
  const std::filesystem::path home = std::filesystem::path(base != nullptr ? base : "/tmp") /
                                     ("varnok-store-openssl-" + std::to_string(std::rand()));
  std::filesystem::create_directories(home / "registry");
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  setenv("VARNOK_PKCS11_REGISTRY", (home / "registry").c_str(), 1);

  NCRYPT_PROV_HANDLE provider = 0;
  check(keystore::NCryptOpenStorageProvider(&provider, L"Microsoft Software Key Storage Provider", 0) == 0, "open");
  std::vector<Row> rows;

  // RSA-2048: a store key and an OpenSSL key.
  const NCRYPT_KEY_HANDLE rsa = storeKey(provider, L"RSA");
  Pkey direct(EVP_RSA_gen(2048));
  unsigned char hash[32] = {1, 2, 3, 4};
  unsigned char storeSig[256], directSig[256];
  DWORD storeSigSize = 0;
  std::size_t directSigSize = sizeof directSig;
  keystore::BCRYPT_PKCS1_PADDING_INFO pkcs1{L"SHA256"};
  auto storeSign = [&] {
    check(keystore::NCryptSignHash(rsa, &pkcs1, hash, sizeof hash, storeSig, sizeof storeSig, &storeSigSize,
                                   NCRYPT_PAD_PKCS1_FLAG) == 0,
          "sign");
  };
  auto directSign = [&] {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, direct.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    directSigSize = sizeof directSig;
    check(EVP_PKEY_sign(ctx.get(), directSig, &directSigSize, hash, sizeof hash) == 1, "direct sign");
  };
  auto [s1, d1] = paired(rounds, storeSign, directSign);
  rows.push_back({"RSA-2048 PKCS#1 sign", s1, d1, true});
  auto [s2, d2] = paired(
      rounds * 10,
      [&] {
        check(keystore::NCryptVerifySignature(rsa, &pkcs1, hash, sizeof hash, storeSig, storeSigSize,
                                              NCRYPT_PAD_PKCS1_FLAG) == 0,
              "verify");
      },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, direct.get(), nullptr));
        EVP_PKEY_verify_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
        check(EVP_PKEY_verify(ctx.get(), directSig, directSigSize, hash, sizeof hash) == 1, "direct verify");
      });
  rows.push_back({"RSA-2048 PKCS#1 verify", s2, d2, true});

  unsigned char plaintext[32] = {'b', 'e', 'n', 'c', 'h'};
  unsigned char storeCipher[256], directCipher[256], out[256];
  DWORD storeCipherSize = 0, outSize = 0;
  std::size_t directCipherSize = sizeof directCipher;
  keystore::BCRYPT_OAEP_PADDING_INFO oaepInfo{L"SHA256", nullptr, 0};
  auto [s3, d3] = paired(
      rounds * 10,
      [&] {
        check(keystore::NCryptEncrypt(rsa, plaintext, sizeof plaintext, &oaepInfo, storeCipher, sizeof storeCipher,
                                      &storeCipherSize, NCRYPT_PAD_OAEP_FLAG) == 0,
              "encrypt");
      },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, direct.get(), nullptr));
        EVP_PKEY_encrypt_init(ctx.get());
        oaep(ctx.get());
        directCipherSize = sizeof directCipher;
        check(EVP_PKEY_encrypt(ctx.get(), directCipher, &directCipherSize, plaintext, sizeof plaintext) == 1,
              "direct encrypt");
      });
  rows.push_back({"RSA-2048 OAEP encrypt", s3, d3, true});
  auto [s4, d4] = paired(
      rounds,
      [&] {
        check(keystore::NCryptDecrypt(rsa, storeCipher, storeCipherSize, &oaepInfo, out, sizeof out, &outSize,
                                      NCRYPT_PAD_OAEP_FLAG) == 0,
              "decrypt");
      },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, direct.get(), nullptr));
        EVP_PKEY_decrypt_init(ctx.get());
        oaep(ctx.get());
        std::size_t size = sizeof out;
        check(EVP_PKEY_decrypt(ctx.get(), out, &size, directCipher, directCipherSize) == 1, "direct decrypt");
      });
  rows.push_back({"RSA-2048 OAEP decrypt", s4, d4, true});

  // ECDSA P-256.
  const NCRYPT_KEY_HANDLE ecdsa = storeKey(provider, L"ECDSA_P256");
  Pkey directEc(EVP_EC_gen("P-256"));
  unsigned char ecSig[64], ecDer[80];
  DWORD ecSigSize = 0;
  std::size_t ecDerSize = sizeof ecDer;
  auto [s5, d5] = paired(
      rounds * 10,
      [&] {
        check(keystore::NCryptSignHash(ecdsa, nullptr, hash, sizeof hash, ecSig, sizeof ecSig, &ecSigSize, 0) == 0,
              "ecdsa sign");
      },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, directEc.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        ecDerSize = sizeof ecDer;
        check(EVP_PKEY_sign(ctx.get(), ecDer, &ecDerSize, hash, sizeof hash) == 1, "direct ecdsa sign");
      });
  rows.push_back({"ECDSA P-256 sign", s5, d5, true});
  auto [s6, d6] = paired(
      rounds * 10,
      [&] { check(keystore::NCryptVerifySignature(ecdsa, nullptr, hash, sizeof hash, ecSig, ecSigSize, 0) == 0, "ecdsa verify"); },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, directEc.get(), nullptr));
        EVP_PKEY_verify_init(ctx.get());
        check(EVP_PKEY_verify(ctx.get(), ecDer, ecDerSize, hash, sizeof hash) == 1, "direct ecdsa verify");
      });
  rows.push_back({"ECDSA P-256 verify", s6, d6, true});

  // ECDH P-256: the agreement and its raw secret.
  const NCRYPT_KEY_HANDLE mine = storeKey(provider, L"ECDH_P256"), theirs = storeKey(provider, L"ECDH_P256");
  Pkey directMine(EVP_EC_gen("P-256")), directTheirs(EVP_EC_gen("P-256"));
  auto [s7, d7] = paired(
      rounds * 10,
      [&] {
        NCRYPT_SECRET_HANDLE secret = 0;
        check(keystore::NCryptSecretAgreement(mine, theirs, &secret, 0) == 0, "agreement");
        unsigned char value[32];
        DWORD size = 0;
        check(keystore::NCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, value, sizeof value, &size, 0) == 0,
              "derive");
        keystore::NCryptFreeObject(secret);
      },
      [&] {
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, directMine.get(), nullptr));
        EVP_PKEY_derive_init(ctx.get());
        EVP_PKEY_derive_set_peer(ctx.get(), directTheirs.get());
        unsigned char value[32];
        std::size_t size = sizeof value;
        check(EVP_PKEY_derive(ctx.get(), value, &size) == 1, "direct derive");
      });
  rows.push_back({"ECDH P-256 agreement", s7, d7, true});

  // A P-256 key pair made and let go of.
  auto [s8, d8] = paired(
      rounds * 2, [&] { keystore::NCryptFreeObject(storeKey(provider, L"ECDSA_P256")); },
      [&] { Pkey made(EVP_EC_gen("P-256")); check(made != nullptr, "direct key pair"); });
  rows.push_back({"ECDSA P-256 key pair", s8, d8, true});

  // The import of an RSA-2048 private key, against OpenSSL's own making of it
  // from its numbers with its pairwise check.
  const NCRYPT_KEY_HANDLE exportable = storeKey(provider, L"RSA", NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  Bytes blob = exportBlob(exportable, BCRYPT_RSAFULLPRIVATE_BLOB);
  Pkey numbers(EVP_RSA_gen(2048));
  auto [s9, d9] = paired(
      brief ? 4 : 40,
      [&] {
        NCRYPT_KEY_HANDLE imported = 0;
        check(keystore::NCryptImportKey(provider, 0, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, &imported, blob.data(),
                                        static_cast<DWORD>(blob.size()), 0) == 0,
              "import");
        keystore::NCryptFreeObject(imported);
      },
      [&] {
        OSSL_PARAM* params = nullptr;
        check(EVP_PKEY_todata(numbers.get(), EVP_PKEY_KEYPAIR, &params) == 1, "todata");
        Ctx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* made = nullptr;
        check(EVP_PKEY_fromdata_init(make.get()) == 1 && EVP_PKEY_fromdata(make.get(), &made, EVP_PKEY_KEYPAIR, params) == 1,
              "fromdata");
        Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, made, nullptr));
        check(EVP_PKEY_pairwise_check(ctx.get()) == 1, "pairwise check");
        EVP_PKEY_free(made);
        OSSL_PARAM_free(params);
      });
  rows.push_back({"RSA-2048 private import (OpenSSL: with its pairwise check)", s9, d9, false});

  for (NCRYPT_KEY_HANDLE key : {rsa, ecdsa, mine, theirs, exportable}) keystore::NCryptFreeObject(key);
  keystore::NCryptFreeObject(provider);
  std::filesystem::remove_all(home);

  std::printf("%-60s %12s %12s %8s\n", "Operation (median microseconds per call)", "store", "OpenSSL", "ratio");
  bool missed = false;
  for (const Row& row : rows) {
    const double ratio = row.direct > 0 ? row.store / row.direct : 0;
    const bool holds = !row.claimed || ratio <= kClaimedRatio;
    missed = missed || !holds;
    std::printf("%-60s %12.1f %12.1f %8.2f%s\n", row.operation.c_str(), row.store, row.direct, ratio,
                row.claimed ? (holds ? "" : "  above the claimed 1.10") : "  (no claim)");
  }
  if (failed) return 1;
  if (missed && !brief) {
    std::fprintf(stderr, "store_openssl_bench: a ratio is above the claimed %.2f\n", kClaimedRatio);
    return 1;
  }
  return 0;
}
