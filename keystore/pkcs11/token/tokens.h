// tokens.h: the tokens that are providers, and their names.
//
// Every initialized token (CKF_TOKEN_INITIALIZED) of the modules is a
// provider, in module order and then in the order of the module's slot
// list. Its name is the token's label without its padding. Labels need not
// be unique, so the name of a token whose label another listed token shares
// (or whose label is empty) gets a suffix, the first of these that sets it
// apart from every other listed token:
//   "LABEL (serial SERIAL)"
//   "LABEL (module MODULE, serial SERIAL)"
//   "LABEL (module MODULE, serial SERIAL) #N", N counting from 1 among the
//   tokens that are still alike, in listing order.
// The serial and the module name do not change between runs, as slot ids do
// (they change when tokens are added), so neither does the name. A name that
// equals the name of another backend's provider (compared as provider names
// are, without regard to ASCII case) counts as shared too, since that
// backend would answer to it first.
//
// A label that would be read as something else than a token's name (one
// that begins with "pkcs11:", after the whitespace p11-kit ignores and in any
// case, which names a URI; one that begins with "-", which the command line
// reads as an option) gives instead the URI that picks this token:
//   "pkcs11:token=LABEL;serial=SERIAL?module-name=MODULE"
// percent-encoded, with ";slot-id=N" added when another listed token has the
// same.
#pragma once

#include <string>
#include <vector>

#include "module/modules.h"
#include "module/outcome.h"
#include "module/p11.h"

namespace keystore::pkcs11 {

struct Token {
  Module* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
  std::wstring label;  // without padding
  std::wstring serial;
  std::wstring name;  // the provider's name
  std::wstring comment;
  // The URI that picks this token and no other listed one:
  // "pkcs11:token=LABEL;serial=SERIAL?module-name=MODULE", percent-encoded,
  // with ";slot-id=N" when another listed token has the same.
  std::wstring uri;
};

// tokensOf lists the initialized tokens of the modules, in module order and
// then slot order, named and described; taken are the names of other
// backends' providers. A module whose slot list cannot be read (or claims
// more than kMaxSlots), and a slot whose token cannot be read, are left out;
// so is every token of a module whose listing fails in any other way, running
// out of memory included, and no other module's. unlisted, when given, gets
// each module whose slot list could not be read, with what decided it.
std::vector<Token> tokensOf(const std::vector<Module*>& modules, const std::vector<std::wstring>& taken = {},
                            std::vector<FailedModule>* unlisted = nullptr);

// slotInfoOf reads the information of the token's slot.
CK_RV slotInfoOf(const Token& token, CK_SLOT_INFO& info);

// nameTokens gives each token its name by the rule above, and its URI, from
// its label,
// its serial, its module's name and its slot.
void nameTokens(std::vector<Token>& tokens, const std::vector<std::wstring>& taken = {});

// fieldText is a fixed-size, space-padded PKCS#11 text field as wide text:
// its padding (trailing spaces, and NULs, which some tokens pad with) is
// removed, and so is anything after a NUL.
std::wstring fieldText(const unsigned char* field, std::size_t size);

}  // namespace keystore::pkcs11
