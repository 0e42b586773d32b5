// The load item where the build has none (Windows): "--load" and "--threads"
// are refused on the command line, so the run flow never calls it.
#include "app.h"

namespace varnok {

void runLoadItem(keystore::NCRYPT_PROV_HANDLE,
                 const std::function<void(std::vector<LoadRow>, std::vector<LoadSetupFailure>)>&) {}

}  // namespace varnok
