#include "ksp_crypto.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "console.h"
#include "report.h"
#include "run_options.h"
#include "stop_request.h"

namespace varnok {
namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::SECURITY_STATUS;

constexpr DWORD kPlaintextSize = 256;
constexpr DWORD kCiphertextSize = 512;
constexpr DWORD kSignatureSize = 512;
constexpr DWORD kHashSize = 16;  // an MD5 digest

// bounded keeps a length that the provider reports within the buffer it
// describes, so that no line and no later call reads past the buffer.
DWORD bounded(DWORD length, DWORD bufferSize) { return std::min(length, bufferSize); }

// textLength is the length of the narrow text in a buffer up to its first
// zero byte, and never beyond the buffer.
DWORD textLength(const unsigned char* buffer, DWORD bufferSize) {
  const void* zero = std::memchr(buffer, 0, bufferSize);
  return zero == nullptr ? bufferSize : static_cast<DWORD>(static_cast<const unsigned char*>(zero) - buffer);
}

// writeDataLine writes three spaces, "I: ", the caption and the bytes, each
// as the wide character of the same value, on one line. Control characters
// are written as '.', so that provider data can neither break the line nor
// drive the terminal.
void writeDataLine(const wchar_t* caption, const unsigned char* data, std::size_t length) {
  std::wstring shown;
  shown.reserve(length);
  for (std::size_t i = 0; i < length; ++i) shown.push_back(static_cast<wchar_t>(data[i]));
  std::wostream& out = console::wideOut();
  out << L"   I: " << caption << displayable(shown);
  console::endLine(out);
}

// One half of the secret agreement test.
struct AgreementHalf {
  const wchar_t* algorithm;
  const char* creationLabel;
  const char* finalizationLabel;
  const char* deletionLabel;
  const char* keyMessage;
};

const AgreementHalf kAgreementHalves[] = {
    {L"DH", "NCryptCreatePersistedKey(DH)", "NCryptFinalizeKey(DH)", "NCryptDeleteKey(DH)",
     "Cannot create Diffie-Hellman key."},
    {L"ECDH_P256", "NCryptCreatePersistedKey(ECDH_P256)", "NCryptFinalizeKey(ECDH_P256)", "NCryptDeleteKey(ECDH_P256)",
     "Cannot create ECDH_P256 key."},
};

const wchar_t kAgreementKeyName[] = L"TEST_ECDH";

// agreeOnce runs one half: create and finalize the key, agree a secret of the
// key with itself, release the secret, delete the key and release its handle.
// It returns true when the agreement succeeded.
bool agreeOnce(keystore::NCRYPT_PROV_HANDLE provider, const AgreementHalf& half, NCRYPT_KEY_HANDLE& key,
               NCRYPT_SECRET_HANDLE& secret, bool results) {
  SECURITY_STATUS status = keystore::NCryptCreatePersistedKey(provider, &key, half.algorithm, kAgreementKeyName,
                                                              /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status != 0) {
    printStatus(half.creationLabel, status, 1, results);
    if (results) printError(half.keyMessage, 1);
    return false;
  }
  status = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0);
  if (status != 0) {
    printStatus(half.finalizationLabel, status, 1, results);
    if (results) printError(half.keyMessage, 1);
    // A key that was never finalized is not stored: nothing to delete.
    keystore::NCryptFreeObject(key);
    return false;
  }

  // The same key serves as private and as public key: no second party.
  status = keystore::NCryptSecretAgreement(key, key, &secret, /*dwFlags=*/0);
  printStatus("NCryptSecretAgreement()", status, 2, results);
  const bool agreed = status == 0;
  if (agreed) {
    if (results) printInfo("Secret agreement value was created.", 2);
    keystore::NCryptFreeObject(secret);
  } else if (results) {
    printError("Cannot create a secret agreement value.", 2);
  }

  status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
  if (status != 0) printStatus(half.deletionLabel, status, 1, results);
  // After a successful deletion the seam answers this release itself.
  keystore::NCryptFreeObject(key);
  return agreed;
}

// createTestRsaKey creates and finalizes the persisted RSA key "TEST_RSA",
// as the encryption and the signature tests do. A refused creation is
// reported on its status line; a refused finalization is not, and the key
// handle is then released (a key never finalized is not stored, so nothing is
// deleted). True when the key is ready for use.
bool createTestRsaKey(keystore::NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE& key, bool results) {
  const SECURITY_STATUS status = keystore::NCryptCreatePersistedKey(provider, &key, L"RSA", L"TEST_RSA",
                                                                    /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status != 0) {
    printStatus("NCryptCreatePersistedKey(RSA)", status, 1, results);
    return false;
  }
  if (keystore::NCryptFinalizeKey(key, /*dwFlags=*/0) != 0) {
    keystore::NCryptFreeObject(key);
    return false;
  }
  return true;
}

}  // namespace

bool KSPCrypto::testEncryptDecrypt() {
  const bool results = runOptions.results;
  unsigned char plaintext[kPlaintextSize] = "1234TEST6789";
  unsigned char ciphertext[kCiphertextSize] = {};
  unsigned char oaepLabel[16] = {};
  keystore::BCRYPT_OAEP_PADDING_INFO padding{};
  padding.pszAlgId = L"MD5";
  padding.pbLabel = oaepLabel;
  padding.cbLabel = sizeof oaepLabel;
  DWORD resultLength = 0;
  NCRYPT_KEY_HANDLE key = 0;
  bool outcome = false;

  if (!createTestRsaKey(hProvider, key, results)) return false;

  // The terminating zero is not encrypted.
  const DWORD plaintextLength = textLength(plaintext, sizeof plaintext);
  SECURITY_STATUS status = keystore::NCryptEncrypt(key, plaintext, plaintextLength, &padding, ciphertext,
                                                   sizeof ciphertext, &resultLength, NCRYPT_PAD_OAEP_FLAG);
  printStatus("NCryptEncrypt(\"1234TEST6789\")", status, 2, results);
  // Whatever the decryption leaves in the buffer must have come from it.
  std::memset(plaintext, 0, sizeof plaintext);

  if (status == 0 && resultLength != 0) {
    const DWORD ciphertextLength = bounded(resultLength, sizeof ciphertext);
    if (results) writeDataLine(L"Encrypted data: ", ciphertext, ciphertextLength);
    status = keystore::NCryptDecrypt(key, ciphertext, ciphertextLength, &padding, plaintext, sizeof plaintext,
                                     &resultLength, NCRYPT_PAD_OAEP_FLAG);
    printStatus("NCryptDecrypt()", status, 2, results);
    if (status == 0) {
      if (results) {
        writeDataLine(L"Decrypted data: ", plaintext, textLength(plaintext, sizeof plaintext));
      }
      outcome = true;
    }
  }

  status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
  if (status != 0) printStatus("NCryptDeleteKey()", status, 1, results);
  // After a successful deletion the seam answers this release itself.
  keystore::NCryptFreeObject(key);
  return outcome;
}

bool KSPCrypto::testSecretAgreement() {
  const bool results = runOptions.results;
  NCRYPT_KEY_HANDLE key = 0;
  NCRYPT_SECRET_HANDLE secret = 0;
  bool outcome = false;
  bool first = true;
  for (const AgreementHalf& half : kAgreementHalves) {
    // A stop starts no further half; each half deletes what it made.
    if (base::stopRequested()) break;
    if (!first) printEmptyLine();
    first = false;
    if (agreeOnce(hProvider, half, key, secret, results)) outcome = true;
  }
  return outcome;
}

bool KSPCrypto::testSignature() {
  const bool results = runOptions.results;
  unsigned char hash[kHashSize] = {0x02, 0x03, 0x05, 0x06, 0x08};
  unsigned char signature[kSignatureSize] = {};
  keystore::BCRYPT_PKCS1_PADDING_INFO padding{};
  padding.pszAlgId = L"MD5";
  DWORD signatureLength = 0;
  NCRYPT_KEY_HANDLE key = 0;

  if (!createTestRsaKey(hProvider, key, results)) return false;

  SECURITY_STATUS status = keystore::NCryptSignHash(key, &padding, hash, sizeof hash, signature, sizeof signature,
                                                    &signatureLength, NCRYPT_PAD_PKCS1_FLAG);
  printStatus("NCryptSignHash(RSA + MD5)", status, 2, results);
  if (status == 0 && results) printInfo("Data hash was sucessfully signed by RSA key.", 3);

  // The verification runs even after a refused signing, over what the signing
  // left in the buffer; the provider's answer is the test's verdict.
  status = keystore::NCryptVerifySignature(key, &padding, hash, sizeof hash, signature,
                                           bounded(signatureLength, sizeof signature), NCRYPT_PAD_PKCS1_FLAG);
  printStatus("NCryptVerifySignature()", status, 2, results);
  const bool verified = status == 0;
  if (verified && results) printInfo("Hash signature has been verified.", 3);

  status = keystore::NCryptDeleteKey(key, /*dwFlags=*/0);
  if (status != 0) printStatus("NCryptDeleteKey()", status, 1, results);
  // After a successful deletion the seam answers this release itself.
  keystore::NCryptFreeObject(key);
  return verified;
}

}  // namespace varnok
