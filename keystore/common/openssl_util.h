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

// pkeyFromData makes an OpenSSL key of a type ("RSA", "EC", "DH") from the
// parameters built in bld, as much of it as selection says
// (EVP_PKEY_KEYPAIR, EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEY_PARAMETERS): null when
// OpenSSL refuses the numbers or memory runs out.
inline PkeyPtr pkeyFromData(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

// newBignum and newSecretBignum fail only when memory runs out (null).
inline BignumPtr newBignum() { return BignumPtr(BN_new()); }
inline BignumPtr newSecretBignum() { return BignumPtr(BN_secure_new()); }

}  // namespace keystore::common
