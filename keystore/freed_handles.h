// freed_handles.h: the record of key handles that a successful deletion freed.
//
// On the platform NCryptDeleteKey frees the key handle, yet callers release it
// once more with NCryptFreeObject. The Windows seam answers such a release
// itself instead of passing a freed handle to the library.
#pragma once

#include <cstdint>
#include <set>

namespace keystore {

class FreedHandles {
 public:
  // remember records a handle that a successful deletion freed.
  void remember(std::uintptr_t handle) { freed_.insert(handle); }
  // handedOut forgets a value that the library hands out again: the library
  // may reuse the value of a freed handle for a new object.
  void handedOut(std::uintptr_t handle) { freed_.erase(handle); }
  // takeFreed is true, and forgets the handle, when it was freed by a
  // deletion; the caller then answers the release itself.
  bool takeFreed(std::uintptr_t handle) { return freed_.erase(handle) != 0; }

 private:
  std::set<std::uintptr_t> freed_;
};

}  // namespace keystore
