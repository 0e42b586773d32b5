#include "registry.h"

#include "backend/token_backend.h"
#include "soft/provider.h"

namespace keystore::linux_seam {

const std::vector<std::unique_ptr<backend::Backend>>& backends() {
  static const std::vector<std::unique_ptr<backend::Backend>> registry = [] {
    std::vector<std::unique_ptr<backend::Backend>> made;
    made.push_back(soft::makeBackend());
    // A token named like a provider listed before it would never be opened
    // by that name, so the tokens' names keep clear of theirs.
    std::vector<backend::ProviderEntry> earlier;
    made.back()->providers(earlier);
    std::vector<std::wstring> taken;
    for (const backend::ProviderEntry& entry : earlier) taken.push_back(entry.name);
    made.push_back(pkcs11::makeBackend(std::move(taken)));
    return made;
  }();
  return registry;
}

}  // namespace keystore::linux_seam
