// provider.h: PKCS#11 tokens as providers of the Linux seam.
//
// Every initialized token of the modules that p11-kit's registry loads is a
// provider (tokens.h says how it is named), listed after the software
// store. A provider is opened by that name, or by an RFC 7512 URI (uri.h);
// a URI that matches no token, or more than one, opens none. An open
// provider keeps one session on its token, with its login, until the
// provider and every key made through it are released.
#pragma once

#include <memory>

#include "backend.h"

namespace keystore::pkcs11 {

// makeBackend gives the backend of the PKCS#11 tokens.
std::unique_ptr<backend::Backend> makeBackend();

}  // namespace keystore::pkcs11
