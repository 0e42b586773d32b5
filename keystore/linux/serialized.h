// serialized.h: a backend whose every call runs alone.
//
// The seam calls its backends from many threads at once. A backend that is
// not safe for that is wrapped here: every call into it (the backend, its
// providers, keys and secrets, and the destruction of each, which may release
// objects in the backend) takes one lock of the wrapper's own, so the wrapped
// backend sees one call at a time while the rest of the seam runs in
// parallel. The PKCS#11 backend is wrapped so until it keeps a session per
// thread; then registry.cpp drops the wrapper and this file goes.
#pragma once

#include <memory>

#include "backend.h"

namespace keystore::linux_seam {

// serialized wraps a backend so that its calls run one at a time.
std::unique_ptr<backend::Backend> serialized(std::unique_ptr<backend::Backend> inner);

}  // namespace keystore::linux_seam
