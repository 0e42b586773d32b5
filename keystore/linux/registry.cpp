#include "registry.h"

#include "pkcs11/provider.h"
#include "serialized.h"
#include "soft/provider.h"

namespace keystore::linux_seam {

const std::vector<std::unique_ptr<backend::Backend>>& backends() {
  static const std::vector<std::unique_ptr<backend::Backend>> registry = [] {
    std::vector<std::unique_ptr<backend::Backend>> made;
    made.push_back(soft::makeBackend());
    // The PKCS#11 backend keeps one session per provider, which two calls
    // must not use at once: its calls run one at a time.
    made.push_back(serialized(pkcs11::makeBackend()));
    return made;
  }();
  return registry;
}

}  // namespace keystore::linux_seam
