// backend.h: the interface between the Linux seam and the key stores behind
// it.
//
// The seam (keystore/linux/) implements the functions of keystore.h once. It
// checks handles, flags and arguments, owns the provider registry, the handle
// table and the table of buffers it hands out, reads the caller's padding
// records and key blobs, answers size queries, and hands each call to the
// backend object behind the handle. A backend implements a Backend (the
// providers it offers), each Provider and its Keys; it never sees a handle
// value, a caller's buffer or a blob. Keys cross this interface as OpenSSL
// EVP_PKEYs where numbers are needed (export, import, the peer of an
// agreement), so the blob formats are written once (blobs.h).
//
// Every function returns ERROR_SUCCESS or the status the seam passes on to
// the caller unchanged. Any of them may throw std::bad_alloc; the seam turns
// it into NTE_NO_MEMORY, and a backend must leave its objects whole when it
// throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "algorithms.h"
#include "keystore.h"
#include "openssl_util.h"
#include "padding.h"

namespace keystore::backend {

using common::Algorithm;
using common::CipherPadding;
using common::PkeyPtr;
using common::SecretBytes;
using common::SignaturePadding;

// Secret is an agreed secret. Its destruction releases it (wipes it, or
// destroys the token object that holds it).
class Secret {
 public:
  virtual ~Secret() = default;
  // rawSecret gives the secret's value, big-endian, in the size of the field
  // (the DH prime's, or the curve's coordinates): NTE_NOT_SUPPORTED when the
  // store cannot reveal it.
  virtual SECURITY_STATUS rawSecret(SecretBytes& value) = 0;
  // answersItself: the backend is the provider (the built-in store), so
  // that every answer the seam gives for it is the provider's. A backend
  // that bridges to a provider elsewhere (a PKCS#11 token) is not: the
  // provider's own calls are noted as they are made (provider_answer.h).
  virtual bool answersItself() const { return false; }
};

// Key is one key object behind a key handle. Its destruction releases the
// object, never the stored key.
class Key {
 public:
  virtual ~Key() = default;

  virtual const Algorithm& algorithm() const = 0;
  // answersItself: as Secret::answersItself.
  virtual bool answersItself() const { return false; }

  // finalized: usable for cryptography. A key made by createKey is not until
  // finalize succeeds; one opened, or imported without
  // NCRYPT_DO_NOT_FINALIZE_FLAG, is from the start.
  virtual bool finalized() const = 0;
  // hasPrivate: the key holds its private half (meaningful once finalized).
  virtual bool hasPrivate() const = 0;
  // length: the key's size in bits (for RSA the modulus's, for a curve its
  // size), the configured one until finalization.
  virtual DWORD length() const = 0;
  // keyUsage: what the key may do, as NCRYPT_ALLOW_*_FLAG bits.
  virtual DWORD keyUsage() const = 0;

  virtual SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) = 0;
  virtual SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) = 0;

  // finalize makes the key usable: it generates the key pair (or takes the
  // imported one) and, for a named key, stores it. On failure the key stays
  // unfinalized and nothing is stored.
  virtual SECURITY_STATUS finalize() = 0;
  // remove deletes the stored key (an ephemeral or unfinalized key has none).
  // After success the seam frees the handle; after a failure the handle stays.
  virtual SECURITY_STATUS remove() = 0;

  // exportKey gives the key's numbers: an EVP_PKEY that holds the public half
  // and, with wantPrivate, the private half too. NTE_NOT_SUPPORTED when the
  // key may not be exported that way, NTE_BAD_KEY when a private half is
  // asked of a public key.
  virtual SECURITY_STATUS exportKey(bool wantPrivate, PkeyPtr& pkey) = 0;
  // curvePoint gives a curve key's public point (uncompressed: 0x04, X, Y)
  // without an OpenSSL key, when the backend keeps it so: false when it
  // does not, and the caller asks exportKey; else status tells whether point
  // holds it.
  virtual bool curvePoint(SecretBytes& point, SECURITY_STATUS& status) {
    (void)point;
    (void)status;
    return false;
  }

  // The cryptographic operations. The seam has checked the key's state and
  // family, the padding record, the input's length against the padding and
  // the modulus, and the caller's output buffer.
  virtual SECURITY_STATUS encrypt(const CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                                  SecretBytes& output) = 0;
  virtual SECURITY_STATUS decrypt(const CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                                  SecretBytes& output) = 0;
  // sign and verify: RSA with the padding given; ECDSA (padding.scheme 0)
  // with r and s, each the curve's size, concatenated. verify answers
  // NTE_BAD_SIGNATURE when the signature does not match.
  virtual SECURITY_STATUS sign(const SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                               std::vector<unsigned char>& signature) = 0;
  virtual SECURITY_STATUS verify(const SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                                 const unsigned char* signature, std::size_t signatureSize) = 0;
  // agree derives the secret of this private key and the peer's public key,
  // which is of the same algorithm (of any backend: it is asked for its
  // numbers, a curve key first for its point as kept, so that a point the
  // provider took as it came reaches the derivation as it came).
  virtual SECURITY_STATUS agree(Key& peer, std::unique_ptr<Secret>& secret) = 0;
};

// KeyEntry is one key of a listing.
struct KeyEntry {
  std::wstring name;
  std::wstring algorithm;
};

// Provider is one open provider. Keys made through it keep what they need of
// it, so they outlive the release of the provider's handle.
class Provider {
 public:
  virtual ~Provider() = default;

  // algorithms gives the algorithms the provider can make keys of, in the
  // order of the seam's algorithm table.
  virtual SECURITY_STATUS algorithms(std::vector<const Algorithm*>& offered) = 0;
  // answersItself: as Secret::answersItself.
  virtual bool answersItself() const { return false; }
  // listKeys takes a snapshot of the stored keys, in the provider's order.
  virtual SECURITY_STATUS listKeys(std::vector<KeyEntry>& entries) = 0;
  // createKey makes a key that is not yet finalized; a null name makes an
  // ephemeral key. NTE_NOT_SUPPORTED for an algorithm the provider does not
  // offer, NTE_EXISTS for a name already stored unless overwrite is set.
  virtual SECURITY_STATUS createKey(const Algorithm& algorithm, const std::wstring* name, bool overwrite,
                                    std::unique_ptr<Key>& key) = 0;
  // openKey opens a stored key: NTE_BAD_KEYSET when none of that name is.
  virtual SECURITY_STATUS openKey(const std::wstring& name, std::unique_ptr<Key>& key) = 0;
  // importKey makes a key of numbers that the seam read from a blob: stored
  // under name when one is given, finalized unless finalize is false
  // (NCRYPT_DO_NOT_FINALIZE_FLAG: then it is stored at finalization).
  virtual SECURITY_STATUS importKey(const Algorithm& algorithm, PkeyPtr pkey, bool hasPrivate,
                                    const std::wstring* name, bool overwrite, bool finalize,
                                    std::unique_ptr<Key>& key) = 0;
  // importPoint makes a public curve key of a point (0x04, X, Y) as the
  // blob gave it, not decoded: for a provider that does not answer itself
  // (answersItself), so that the provider, not the host, judges a point off
  // the curve. The seam checks the blob's form first.
  virtual SECURITY_STATUS importPoint(const Algorithm& algorithm, SecretBytes point, const std::wstring* name,
                                      bool overwrite, bool finalize, std::unique_ptr<Key>& key) {
    (void)algorithm, (void)point, (void)name, (void)overwrite, (void)finalize, (void)key;
    return NTE_NOT_SUPPORTED;
  }

  virtual SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) = 0;
  virtual SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) = 0;
};

// ProviderEntry is one provider of the registry's listing.
struct ProviderEntry {
  std::wstring name;
  std::wstring comment;
};

// Backend is one kind of key store: the providers it offers.
class Backend {
 public:
  virtual ~Backend() = default;

  // providers lists the backend's providers, in its order. A backend lists
  // what it can reach and leaves out what fails.
  virtual SECURITY_STATUS providers(std::vector<ProviderEntry>& entries) = 0;
  // open opens a provider by name: NTE_NOT_FOUND when the name is none of
  // this backend's, so that the next backend may try it.
  virtual SECURITY_STATUS open(const std::wstring& name, std::shared_ptr<Provider>& provider) = 0;
};

}  // namespace keystore::backend
