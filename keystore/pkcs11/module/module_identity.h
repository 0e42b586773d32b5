// module_identity.h: what names a module in the trace and in what it writes
// during calls, and whether a provider is using one of its tokens.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace keystore::pkcs11 {

struct ModuleIdentity {
  std::string name;  // the registry's name of it, else its file name
  // inUse counts the users registered with the module (modules.h): while
  // there is one, a token of the module is a provider in use, and what the
  // module writes is that provider's to show.
  std::atomic<int> inUse{0};
  // The id under which name is published as the module of a call under
  // way (base/supervision.h); 0 until the first call.
  std::atomic<std::uint32_t> publishedName{0};
};

}  // namespace keystore::pkcs11
