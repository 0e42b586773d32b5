/*
 * Keeps one constant table of RSA, DH and elliptic-curve algorithms and answers lookups in it by
 * name or by key blob magic. Results point into that table, which lasts as long as the program, so
 * callers free nothing, and a null result means no row matched. A row found this way also carries
 * the limits that lengthAllowed checks a key length against.
 */
#include "algorithms.h"

#include <iterator>

#include "ascii_case.h"

namespace keystore::common {
namespace {

constexpr DWORD kAgreement = NCRYPT_SECRET_AGREEMENT_OPERATION;
constexpr DWORD kSignature = NCRYPT_SIGNATURE_OPERATION;

// RSA's default is 2048 bits, a current default (the platform's own software
// provider still uses 1024). DH lengths are the platform's range; the
// software store generates parameters for a length without an RFC 7919
// group.
const Algorithm kAlgorithms[] = {
    {L"RSA", L"RSA", Family::Rsa, NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
     NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | kSignature, 512, 16384, 8, 2048, nullptr, 0, 0},
    {L"DH", L"DH", Family::Dh, NCRYPT_SECRET_AGREEMENT_INTERFACE, kAgreement, 512, 4096, 64, 2048, nullptr, 0, 0},
    {L"ECDH_P256", L"ECDH", Family::Ecdh, NCRYPT_SECRET_AGREEMENT_INTERFACE, kAgreement, 256, 256, 0, 256, "P-256",
     0x314B4345, 0x324B4345},
    {L"ECDH_P384", L"ECDH", Family::Ecdh, NCRYPT_SECRET_AGREEMENT_INTERFACE, kAgreement, 384, 384, 0, 384, "P-384",
     0x334B4345, 0x344B4345},
    {L"ECDH_P521", L"ECDH", Family::Ecdh, NCRYPT_SECRET_AGREEMENT_INTERFACE, kAgreement, 521, 521, 0, 521, "P-521",
     0x354B4345, 0x364B4345},
    {L"ECDSA_P256", L"ECDSA", Family::Ecdsa, NCRYPT_SIGNATURE_INTERFACE, kSignature, 256, 256, 0, 256, "P-256",
     0x31534345, 0x32534345},
    {L"ECDSA_P384", L"ECDSA", Family::Ecdsa, NCRYPT_SIGNATURE_INTERFACE, kSignature, 384, 384, 0, 384, "P-384",
     0x33534345, 0x34534345},
    {L"ECDSA_P521", L"ECDSA", Family::Ecdsa, NCRYPT_SIGNATURE_INTERFACE, kSignature, 521, 521, 0, 521, "P-521",
     0x35534345, 0x36534345},
};

}  // namespace

const Algorithm* algorithmsBegin() { return std::begin(kAlgorithms); }
const Algorithm* algorithmsEnd() { return std::end(kAlgorithms); }

const Algorithm* findAlgorithm(const wchar_t* name) {
  if (name == nullptr) return nullptr;
  for (const Algorithm& a : kAlgorithms) {
    if (base::equalsIgnoringAsciiCase(a.name, name)) return &a;
  }
  return nullptr;
}

// The text is compared only up to its first NUL, so anything after an embedded one is ignored.
const Algorithm* findAlgorithm(const std::wstring& name) { return findAlgorithm(name.c_str()); }

const Algorithm* findEccByMagic(DWORD magic, bool& isPrivate) {
  for (const Algorithm& a : kAlgorithms) {
    // Rows without a curve hold 0 for both magics; unskipped, a magic of 0 would match RSA and be
    // reported as private.
    if (a.curve == nullptr) continue;
    if (a.publicMagic == magic || a.privateMagic == magic) {
      // Written only on a match, so isPrivate keeps the caller's value when null is returned.
      isPrivate = a.privateMagic == magic;
      return &a;
    }
  }
  return nullptr;
}

bool lengthAllowed(const Algorithm& algorithm, DWORD bits) {
  if (bits < algorithm.minLength || bits > algorithm.maxLength) return false;
  // Testing for 0 first avoids a remainder by zero for the curves, whose equal bounds admit a
  // single length. For DH, 1024 passes (512 % 64 is 0) and 1000 fails (488 % 64 is 40).
  return algorithm.increment == 0 || (bits - algorithm.minLength) % algorithm.increment == 0;
}

}  // namespace keystore::common
