// ksp_key_manage.h: the key management tester: algorithm and key listings,
// the basic key operations test and the key import and export test.
#pragma once

#include "keystore.h"

namespace varnok {

// KSPKeyManage borrows the provider handle of the run: nothing it does closes
// it, and its destruction releases nothing.
class KSPKeyManage {
 public:
  explicit KSPKeyManage(keystore::NCRYPT_PROV_HANDLE provider) : hProvider(provider) {}
  virtual ~KSPKeyManage() = default;

  // listAlgorithms lists the provider's algorithms of the five operation
  // classes; always true.
  bool listAlgorithms();
  // listKeys lists the keys the provider holds; true when at least one key
  // was listed.
  bool listKeys();
  // testBasicKeyOperations takes "TEST_RSA" through its life; false only when
  // its creation failed.
  bool testBasicKeyOperations();
  // testImportExport exports and re-imports an RSA key as a public and as a
  // private blob; true when at least one export succeeded.
  bool testImportExport();

 private:
  keystore::NCRYPT_PROV_HANDLE hProvider;
};

}  // namespace varnok
