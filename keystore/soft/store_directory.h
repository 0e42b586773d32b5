// store_directory.h: opening and checking the store directory, shared by the
// key operations (disk_store.cpp) and the listing (disk_listing.cpp).
#pragma once

#include <new>
#include <string>

#include "disk_io.h"
#include "keystore.h"

namespace keystore::soft {

enum class Missing { Create, Report };

// openStore opens and checks the store directory. With Missing::Report a
// missing directory gives ERROR_SUCCESS and an invalid fd. NTE_PERM for a
// symbolic link, a non-directory, a directory another user owns or that
// group or others can write; NTE_NOT_FOUND for an empty path; the status of
// the failure (statusOfErrno) when it cannot be made or opened.
SECURITY_STATUS openStore(const std::string& directory, Missing missing, UniqueFd& out);

// guarded runs an operation of the store, turning the exceptions that the
// standard containers may throw into statuses: the store never throws.
template <typename Operation>
SECURITY_STATUS guarded(Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  } catch (...) {
    return NTE_INTERNAL_ERROR;
  }
}

}  // namespace keystore::soft
