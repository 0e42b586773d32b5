// openssl_util.h: owners for OpenSSL objects.
//
// Every OpenSSL object the Linux backends make is held by one of these
// unique_ptr types, so that no early return leaks it. Secret bytes live in
// SecretBytes, whose memory is wiped before it is given back, also when the
// vector grows.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "secret_bytes.h"

namespace keystore::common {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslDeleter<BN_CTX, BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Pkcs8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;

// SecretBytes: secret bytes, wiped before their memory goes back.
using SecretBytes = base::SecretBytes;

// newBignum and newSecretBignum fail only when memory runs out (null).
inline BignumPtr newBignum() { return BignumPtr(BN_new()); }
inline BignumPtr newSecretBignum() { return BignumPtr(BN_secure_new()); }

}  // namespace keystore::common
