// token_backend.h: PKCS#11 tokens as providers of the Linux seam.
//
// Every initialized token of the modules that p11-kit's registry loads is a
// provider (token/tokens.h says how it is named), listed after the software
// store. A provider is opened by that name, or by an RFC 7512 URI (uri.h);
// a URI that matches no token, or more than one, opens none. An open
// provider keeps one session on its token, with its login, until the
// provider and every key made through it are released.
//
// An open provider also answers VARNOK_LEFTOVERS_PROPERTY (leftovers.h):
// the stand-ins and orphaned properties records a run that ended early left
// on its token (token/objects.h); and VARNOK_URI_PROPERTY (provider_uri.h):
// the URI that picks its token and no other among the tokens listed with it
// (token/tokens.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace keystore::pkcs11 {

// makeBackend gives the backend of the PKCS#11 tokens; taken are the names
// of the providers listed before its own, which no token's name may be
// (token/tokens.h).
std::unique_ptr<backend::Backend> makeBackend(std::vector<std::wstring> taken = {});

}  // namespace keystore::pkcs11
