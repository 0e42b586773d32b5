// natural.h: unsigned integers of any size and the little the host needs of
// them where no library of ours offers it (the Windows build): an ECDH
// key's public point and an RSA key's primes and CRT values. Schoolbook
// arithmetic on 32-bit limbs: simple, exact, and fast enough for a few
// thousand public test vectors; none of it is constant-time, and none of it
// handles a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector_file.h"

namespace vectors::portable {

class Natural {
 public:
  Natural() = default;
  explicit Natural(std::uint32_t value);
  // fromBytes reads a big-endian number.
  static Natural fromBytes(const Bytes& bytes);
  // toBytes writes the number big-endian in exactly width bytes: false when
  // it does not fit.
  bool toBytes(std::size_t width, Bytes& out) const;
  // minimalBytes writes the number big-endian without leading zero bytes.
  Bytes minimalBytes() const;

  bool isZero() const { return limbs_.empty(); }
  bool isOne() const { return limbs_.size() == 1 && limbs_[0] == 1; }
  bool isOdd() const { return !limbs_.empty() && (limbs_[0] & 1u) != 0; }
  std::size_t bitLength() const;
  bool bit(std::size_t index) const;
  Natural shiftedRight(std::size_t bits) const;

  friend int compare(const Natural& a, const Natural& b);
  friend bool operator==(const Natural& a, const Natural& b) { return a.limbs_ == b.limbs_; }
  friend bool operator!=(const Natural& a, const Natural& b) { return !(a == b); }
  friend Natural operator+(const Natural& a, const Natural& b);
  // a - b for a >= b.
  friend Natural operator-(const Natural& a, const Natural& b);
  friend Natural operator*(const Natural& a, const Natural& b);
  // divide gives a = quotient * b + remainder, 0 <= remainder < b, for b > 0.
  friend void divide(const Natural& a, const Natural& b, Natural& quotient, Natural& remainder);

 private:
  void trim();
  std::vector<std::uint32_t> limbs_;  // little-endian, no zero limb at the top
};

Natural mod(const Natural& a, const Natural& m);
Natural mulMod(const Natural& a, const Natural& b, const Natural& m);
Natural powMod(const Natural& base, const Natural& exponent, const Natural& m);
Natural gcd(Natural a, Natural b);

// publicPoint and completeRsaKey do what host_crypto.h says of the
// functions of the same names.
bool publicPoint(Curve curve, const Bytes& d, Bytes& x, Bytes& y);
bool completeRsaKey(RsaKey& key);

}  // namespace vectors::portable
