// byte_reader.h: a cursor over bytes from outside (a blob, a key file) that
// checks every length against what is left before it hands anything out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

namespace base {

class ByteReader {
 public:
  ByteReader(const unsigned char* data, std::size_t size) : at_(data), left_(size) {}

  // le32 reads a little-endian 32-bit value: false when fewer than four bytes
  // are left.
  bool le32(std::uint32_t& value) {
    if (left_ < 4) return false;
    value = loadLe32(at_);
    skip(4);
    return true;
  }
  // take hands out the next size bytes: false when fewer are left.
  bool take(std::size_t size, const unsigned char*& data) {
    if (size > left_) return false;
    data = at_;
    skip(size);
    return true;
  }
  std::size_t left() const { return left_; }
  bool atEnd() const { return left_ == 0; }

 private:
  void skip(std::size_t size) {
    at_ += size;
    left_ -= size;
  }

  const unsigned char* at_;
  std::size_t left_;
};

}  // namespace base
