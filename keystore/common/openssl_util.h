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

#include "openssl_owners.h"
#include "secret_bytes.h"

namespace keystore::common {

using base::BignumPtr;
using base::BnCtxPtr;
using base::EcdsaSigPtr;
using base::OpenSslDeleter;
using base::ParamBldPtr;
using base::ParamsPtr;
using base::Pkcs8Ptr;
using base::PkeyCtxPtr;
using base::PkeyPtr;

// SecretBytes: secret bytes, wiped before their memory goes back.
using SecretBytes = base::SecretBytes;

// newBignum and newSecretBignum fail only when memory runs out (null).
inline BignumPtr newBignum() { return BignumPtr(BN_new()); }
inline BignumPtr newSecretBignum() { return BignumPtr(BN_secure_new()); }

}  // namespace keystore::common
