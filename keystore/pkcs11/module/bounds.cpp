/*
 * Keeps one process-wide search bound in an atomic, so that a program may change it while other
 * threads read it lock-free.
 */
#include "module/bounds.h"

#include <atomic>

#include "run_limits.h"

namespace keystore::pkcs11 {
namespace {

std::atomic<std::size_t> foundObjectsBound{1000000};

}  // namespace

std::size_t maxFoundObjects() { return foundObjectsBound.load(std::memory_order_relaxed); }

}  // namespace keystore::pkcs11

namespace keystore {

void setMaxFoundObjects(std::size_t objects) { pkcs11::foundObjectsBound.store(objects); }

}  // namespace keystore
