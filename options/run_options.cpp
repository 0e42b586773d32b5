#include "run_options.h"

namespace varnok {

RunOptions runOptions;

}  // namespace varnok
