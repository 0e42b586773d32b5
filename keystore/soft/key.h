// key.h: one key object of the software store, and what turns it into key
// material.
//
// A Key lives behind a key handle. It is made by NCryptCreatePersistedKey
// (not yet finalized: properties may be set, no cryptography yet), by
// NCryptOpenKey or by NCryptImportKey. Finalization generates the key pair on
// OpenSSL and, for a named key, writes it to the disk store. A key opened
// from a key file of version 2 holds its checked numbers until an operation
// first needs the OpenSSL key (key_material.h).
//
// Many threads may use one key at once. Its lock guards its state: every
// call takes it, and a cryptographic operation holds it only to take a
// reference to the OpenSSL key, which OpenSSL lets many threads use at once;
// so operations on one key run in parallel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "dh_parameters.h"
#include "disk_store.h"
#include "key_properties.h"
#include "key_material.h"
#include "keystore.h"
#include "openssl_util.h"

namespace keystore::soft {

using common::Algorithm;
using common::BignumPtr;
using common::BnCtxPtr;
using common::EcdsaSigPtr;
using common::Family;
using common::ParamBldPtr;
using common::ParamsPtr;
using common::Pkcs8Ptr;
using common::PkeyCtxPtr;
using common::PkeyPtr;
using common::SecretBytes;

class SoftProvider;

using common::PropertyMap;

struct Key : backend::Key {
  mutable std::mutex lock;  // guards every field below but algorithm_ and provider
  const Algorithm* algorithm_ = nullptr;
  std::shared_ptr<SoftProvider> provider;  // keeps the disk store alive
  std::wstring name;                       // empty for an ephemeral key
  bool named = false;
  bool overwrite = false;  // NCRYPT_OVERWRITE_KEY_FLAG at creation
  bool finalized_ = false;
  bool stored = false;  // written to or read from the disk store
  DWORD length_ = 0;    // bits; the configured length until finalization
  DWORD exportPolicy = 0;
  DWORD keyUsage_ = NCRYPT_ALLOW_ALL_USAGES;

  bool answersItself() const override { return true; }
  // Properties the caller persisted that the store has no meaning for
  // ("Version", ...), by name, as given.
  PropertyMap persisted;
  // "DHParameters" set before finalization, in the platform's layout.
  std::vector<unsigned char> dhParameters;
  PkeyPtr pkey;  // set once finalized (or imported), or at the first use of an opened key
  std::unique_ptr<KeyNumbers> numbers;  // an opened key's numbers until then
  bool hasPrivate_ = false;

  // hasMaterial: the key has its key pair (or public key), built or not.
  bool hasMaterial() const { return pkey || numbers; }
  // openssl gives the OpenSSL key, building it from the numbers at the first
  // call: buildKey's status when that fails. The caller holds the lock.
  SECURITY_STATUS openssl(EVP_PKEY*& out);
  // shared gives a reference of the OpenSSL key for use outside the lock,
  // which it takes: as openssl fails.
  SECURITY_STATUS shared(PkeyPtr& out);

  const Algorithm& algorithm() const override { return *algorithm_; }
  bool finalized() const override {
    std::lock_guard<std::mutex> guard(lock);
    return finalized_;
  }
  bool hasPrivate() const override {
    std::lock_guard<std::mutex> guard(lock);
    return hasPrivate_;
  }
  DWORD length() const override {
    std::lock_guard<std::mutex> guard(lock);
    return length_;
  }
  DWORD keyUsage() const override {
    std::lock_guard<std::mutex> guard(lock);
    return keyUsage_;
  }

  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override;
  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) override;
  SECURITY_STATUS finalize() override;
  SECURITY_STATUS remove() override;
  SECURITY_STATUS exportKey(bool wantPrivate, PkeyPtr& out) override;
  SECURITY_STATUS encrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override;
  SECURITY_STATUS decrypt(const common::CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override;
  SECURITY_STATUS sign(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                       std::vector<unsigned char>& signature) override;
  SECURITY_STATUS verify(const common::SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                         const unsigned char* signature, std::size_t signatureSize) override;
  SECURITY_STATUS agree(backend::Key& peer, std::unique_ptr<backend::Secret>& secret) override;

  // persist writes the key, being finalized or imported, to the disk store,
  // with NTE_EXISTS for a name already stored unless the key may overwrite.
  SECURITY_STATUS persist();
};

// generateKeyPair makes the key pair of a key not yet finalized, from its
// algorithm, length and DH parameters (a DH length without an RFC 7919
// group and without parameters gets parameters generated for it). Fails
// with NTE_INTERNAL_ERROR when OpenSSL fails.
SECURITY_STATUS generateKeyPair(Key& key);

// toStored fills a key file's record: the name, the algorithm, the persisted
// properties, the export policy and key usage, and the material, as the
// key's numbers (key file version 2).
SECURITY_STATUS toStored(const Key& key, StoredKey& stored);
// fromStored rebuilds a finalized key from a key file's record, taking its
// contents: NTE_BAD_DATA when the algorithm is unknown, or the material is
// not a key of the named algorithm (decodeNumbers, decodeDer).
SECURITY_STATUS fromStored(StoredKey&& stored, Key& key);

using common::dhParametersOf;
using common::parseDhParameters;

}  // namespace keystore::soft
