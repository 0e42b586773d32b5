// secret_bytes.h: the one way secret bytes (private key material, agreed
// secrets, a PIN) are held: their memory is wiped before it is given back.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace base {

// secureZero clears size bytes at p in a way the compiler may not leave out
// as a dead store: the call goes through a volatile function pointer.
inline void secureZero(void* p, std::size_t size) {
  static void* (*const volatile clear)(void*, int, std::size_t) = std::memset;
  if (size != 0) clear(p, 0, size);
}

// WipingAllocator wipes every block before it frees it, so a vector that
// grows, shrinks or goes away leaves no copy of its bytes behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    secureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const { return false; }
};

// SecretBytes is a byte vector whose memory is wiped when it is given back.
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

}  // namespace base
