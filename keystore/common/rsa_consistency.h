// rsa_consistency.h: whether the numbers of an RSA private key belong
// together, checked without primality tests.
//
// OpenSSL's pairwise check proves p and q prime, which costs tens of
// milliseconds for RSA-2048. An imported key needs less: that its numbers
// are one key, and that its private operation is the inverse of its public
// one. A composite "prime" fails the last: the CRT exponent d mod (p - 1)
// is no inverse of e modulo the order of the group modulo a composite p, so
// the private operation does not undo the public one. (The modulus itself
// has its own verdict in blobs.cpp, which refuses prime powers and small
// factors.) The check costs about one private operation.
#pragma once

#include <openssl/bn.h>

namespace keystore::common {

enum class Consistency { Consistent, Inconsistent, OutOfMemory };

// RsaNumbers are the numbers of an RSA private key, as a blob gives them or
// as they were computed from it.
struct RsaNumbers {
  const BIGNUM* n;
  const BIGNUM* e;
  const BIGNUM* d;
  const BIGNUM* p;
  const BIGNUM* q;
  const BIGNUM* dP;    // d mod (p - 1)
  const BIGNUM* dQ;    // d mod (q - 1)
  const BIGNUM* qInv;  // q^-1 mod p
};

// rsaConsistency checks, in this order: n = p q with p and q odd and above
// 1; d e = 1 modulo lambda(n) = lcm(p - 1, q - 1)
// computed from p and q (modulo p - 1 and q - 1 each), with 0 < d < n; dP = d mod (p - 1), dQ = d mod
// (q - 1) and q qInv = 1 mod p, each reduced; and one private operation
// through the CRT values (m = 2) whose result, raised to e modulo n, must give
// m back. Inconsistent at the first that fails; OutOfMemory when a number
// cannot be made. Secret numbers are worked on in constant time where
// OpenSSL offers it, and every intermediate is wiped.
Consistency rsaConsistency(const RsaNumbers& key);

}  // namespace keystore::common
