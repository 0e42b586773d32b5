// store_support.h: what the store tests share: a fixture with a fresh store
// directory of its own and an open provider, and small helpers over the
// seam's functions.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"

namespace store_testing {

using Bytes = std::vector<unsigned char>;

// StoreTest points HOME and XDG_DATA_HOME at a fresh temporary directory,
// opens the software provider, and undoes both afterwards. The directory is
// removed with everything in it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  keystore::NCRYPT_PROV_HANDLE provider() const { return provider_; }
  const std::string& home() const { return home_; }

  // create makes and finalizes a key (0 on any failure, with a test failure
  // recorded). A length of 0 keeps the algorithm's default.
  keystore::NCRYPT_KEY_HANDLE create(const wchar_t* algorithm, const wchar_t* name = nullptr,
                                     keystore::DWORD length = 0, keystore::DWORD exportPolicy = 0);
  // rsa2048 is an ephemeral RSA-2048 key, from one key generated per test
  // binary; exportPolicy is set before finalization.
  keystore::NCRYPT_KEY_HANDLE rsa2048(keystore::DWORD exportPolicy = 0);
  // exportBlob gives a key's blob (empty on failure, recorded).
  Bytes exportBlob(keystore::NCRYPT_KEY_HANDLE key, const wchar_t* type);
  // dwordProperty reads a 4-byte property; the status goes to *status.
  keystore::DWORD dwordProperty(keystore::NCRYPT_HANDLE object, const wchar_t* name, keystore::DWORD flags,
                                keystore::SECURITY_STATUS* status);
  // wideProperty reads a wide-string property.
  std::wstring wideProperty(keystore::NCRYPT_HANDLE object, const wchar_t* name);
  // listKeys enumerates the store to the end: "name (algorithm)" per key,
  // sorted (the store hands keys out in no particular order).
  std::vector<std::wstring> listKeys();

 private:
  std::string home_;
  std::string savedHome_, savedXdg_, savedRegistry_;
  bool hadHome_ = false, hadXdg_ = false, hadRegistry_ = false;
  keystore::NCRYPT_PROV_HANDLE provider_ = 0;
};

// kSignatureTestHash is the 16-byte hash value that the signature test signs:
// not a digest of anything, only of MD5's length.
inline const unsigned char kSignatureTestHash[16] = {0x02, 0x03, 0x05, 0x06, 0x08};

// signTestHash signs kSignatureTestHash as the signature test does (PKCS#1
// padding naming "MD5", a 512-byte buffer) and gives the signature; empty,
// with a test failure recorded, when the signing fails.
Bytes signTestHash(keystore::NCRYPT_KEY_HANDLE key);

// setPolicy sets a DWORD property with NCRYPT_PERSIST_ONLY_FLAG.
keystore::SECURITY_STATUS setDword(keystore::NCRYPT_HANDLE object, const wchar_t* name, keystore::DWORD value,
                                   keystore::DWORD flags = NCRYPT_PERSIST_ONLY_FLAG);

}  // namespace store_testing
