#include "registry.h"

#include "pkcs11/provider.h"
#include "soft/provider.h"

namespace keystore::linux_seam {

const std::vector<std::unique_ptr<backend::Backend>>& backends() {
  static const std::vector<std::unique_ptr<backend::Backend>> registry = [] {
    std::vector<std::unique_ptr<backend::Backend>> made;
    made.push_back(soft::makeBackend());
    made.push_back(pkcs11::makeBackend());
    return made;
  }();
  return registry;
}

}  // namespace keystore::linux_seam
