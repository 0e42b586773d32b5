// registry.h: the backends of the Linux seam, in the order in which their
// providers are listed and names are tried: the software store first, then
// the PKCS#11 tokens.
#pragma once

#include <memory>
#include <vector>

#include "backend.h"

namespace keystore::linux_seam {

// backends gives the registry, made at its first use.
const std::vector<std::unique_ptr<backend::Backend>>& backends();

}  // namespace keystore::linux_seam
