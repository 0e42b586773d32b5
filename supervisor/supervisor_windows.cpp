// Windows: the run in the process itself, until the worker is a process of
// its own there.
#include "supervisor.h"

namespace varnok::supervisor {

int supervise(const Work& work) { return work.run(); }

}  // namespace varnok::supervisor
