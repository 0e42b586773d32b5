// openssl_keys.h: an OpenSSL key made from its numbers, the one way for the
// Linux backends, the host's side of the load and the benchmarks.
#pragma once

#include "openssl_owners.h"

namespace base {

// keyFromParams makes an OpenSSL key of the type ("RSA", "EC", "DH") from
// the parameters in bld, with the selection (EVP_PKEY_PUBLIC_KEY,
// EVP_PKEY_KEYPAIR): null when OpenSSL refuses them or memory runs out.
inline PkeyPtr keyFromParams(const char* type, int selection, OSSL_PARAM_BLD* bld) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) {
    return nullptr;
  }
  return PkeyPtr(pkey);
}

}  // namespace base
