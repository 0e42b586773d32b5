// uri.h: a provider named by an RFC 7512 URI ("pkcs11:...").
//
// The URI picks a token by its path attributes (token, manufacturer, model,
// serial, slot-id, slot-description, slot-manufacturer, library-manufacturer,
// library-description, library-version) and by the query attributes
// module-name (a module of the registry) and module-path (a module loaded
// directly, registered or not). pin-value and pin-source give the PIN. An
// attribute that names an object (object, id, type), or one p11-kit does not
// know, does not name a provider: such a URI matches no token.
//
// The PIN attributes (pin-value; pin-source and its old name pinfile) are
// taken out of the text here, by the reading p11-kit makes of it
// (pkcs11_uri.h), before p11-kit parses the rest, so that the only copy of
// the PIN is one that is wiped.
#pragma once

#include <memory>
#include <string>

#include "keystore.h"
#include "module/p11.h"
#include "secret_bytes.h"
#include "token/tokens.h"

namespace keystore::pkcs11 {

struct UriDeleter {
  void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};

struct ProviderUri {
  std::unique_ptr<P11KitUri, UriDeleter> uri;
  bool objectAttributes = false;  // names an object, or something unknown
  std::string moduleName;         // empty: any module of the registry
  std::string modulePath;         // empty: the registry
  bool hasSlotId = false;
  CK_SLOT_ID slotId = 0;
  bool hasPinValue = false;
  base::SecretBytes pinValue;  // percent-decoded
  std::string pinSource;       // percent-decoded; empty when none
};

// isUri: the name is a URI (its scheme is "pkcs11:", in any case).
bool isUri(const std::wstring& name);

// parseUri reads a provider URI: NTE_INVALID_PARAMETER when it is not one
// RFC 7512 allows (bad syntax or encoding), when a PIN attribute is given
// twice, when a name looks like a PIN attribute's without being one
// ("PIN-VALUE", "pin%2Dvalue"), when the PIN is empty, and when any value
// holds a NUL ("%00"), at which p11-kit would cut it.
SECURITY_STATUS parseUri(const std::wstring& text, ProviderUri& out);

// matches: the token is one the URI picks (module-path and module-name are
// the caller's to apply, since they choose where tokens are looked for).
bool matches(const ProviderUri& uri, const Token& token);

}  // namespace keystore::pkcs11
