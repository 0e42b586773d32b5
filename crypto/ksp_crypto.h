// ksp_crypto.h: the tester of the provider's cryptographic operations.
#pragma once

#include "keystore.h"

namespace varnok {

// KSPCrypto borrows the provider handle of the run; its destruction releases
// nothing. Each operation builds its keys and buffers afresh.
class KSPCrypto {
 public:
  explicit KSPCrypto(keystore::NCRYPT_PROV_HANDLE provider) : hProvider(provider) {}
  virtual ~KSPCrypto() = default;

  // testEncryptDecrypt: RSA OAEP (MD5) encryption and decryption of a fixed
  // 12-byte text; true exactly when the decryption call succeeded.
  bool testEncryptDecrypt();
  // testSecretAgreement: a DH and an ECDH_P256 key each agreeing a secret with
  // itself; true when at least one agreement succeeded.
  bool testSecretAgreement();
  // testSignature: PKCS#1 (MD5) signing and verification of a fixed hash; true
  // when the verification succeeded.
  bool testSignature();

 private:
  keystore::NCRYPT_PROV_HANDLE hProvider;
};

}  // namespace varnok
