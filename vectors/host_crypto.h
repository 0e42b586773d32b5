// host_crypto.h: what the host computes to put a vector into the platform's
// terms: the hash of a message (the platform signs and verifies hashes), an
// ECDH key's public point (its private blob carries one, the vector gives
// only the scalar), and an RSA key's primes and CRT values (its full private
// blob carries them, a vector may give only n, e and d).
//
// The vectors are public test data: none of this needs to run in constant
// time. On Linux it is OpenSSL's (host_crypto_openssl.cpp); on Windows the
// platform's bcrypt hashes and our own arithmetic does the rest
// (host_crypto_windows.cpp, natural.h).
#pragma once

#include "vector_file.h"

namespace vectors::host {

// digest hashes data: false when the host cannot.
bool digest(Hash hash, ByteView data, Bytes& out);

// publicPoint computes d G on the curve, X and Y each of the curve's size:
// false when d is 0 modulo the group's order (no point to give).
bool publicPoint(Curve curve, const Bytes& d, Bytes& x, Bytes& y);

// completeRsaKey gives a private key what its full private blob needs: the
// primes, recovered from n, e and d when the key has none (p the larger),
// and d mod (p - 1), d mod (q - 1) and q^-1 mod p when it lacks them. False
// when the numbers are no key of two primes that the host can factor, or
// when a stop is requested while it searches. The search costs at most 20
// modular exponentiations and 128 squarings a base, modulo n.
bool completeRsaKey(RsaKey& key);

}  // namespace vectors::host
