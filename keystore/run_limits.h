// run_limits.h: limits of the key store that a program may lower at run
// time, before it makes its first seam call. The program itself never does;
// tests do, so that a provider that never ends a listing costs them
// milliseconds, with the product's own libraries.
#pragma once

#include <cstddef>

namespace keystore {

// setMaxFoundObjects bounds the objects that one search of a PKCS#11 token
// may hand out (1,000,000 unless lowered): a search beyond it is the
// module's failure. Linux only.
void setMaxFoundObjects(std::size_t objects);

}  // namespace keystore
