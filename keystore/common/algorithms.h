// algorithms.h: the algorithms the Linux seam knows, as one table.
//
// Each provider offers some of them (the software store all of them);
// NCryptEnumAlgorithms lists what a provider offers in the table's order, and
// key creation, the "Length" and "Lengths" properties and the blob formats
// read their facts from it.
#pragma once

#include <string>

#include "keystore.h"

namespace keystore::common {

enum class Family { Rsa, Dh, Ecdh, Ecdsa };

struct Algorithm {
  const wchar_t* name;   // as the platform spells it: "RSA", "ECDH_P256", ...
  const wchar_t* group;  // "Algorithm Group": "RSA", "DH", "ECDH", "ECDSA"
  Family family;
  DWORD interfaceClass;  // dwClass of the algorithm record
  DWORD operations;      // dwAlgOperations of the algorithm record
  // Lengths in bits: minimum, maximum, increment, default. For a curve all
  // are the curve's size and the increment is 0.
  DWORD minLength, maxLength, increment, defaultLength;
  const char* curve;        // OpenSSL group name of the curve, or null
  DWORD publicMagic;        // ECC blob magics, 0 where no ECC blob applies
  DWORD privateMagic;
};

// algorithms is the whole table, in listing order.
const Algorithm* algorithmsBegin();
const Algorithm* algorithmsEnd();

// findAlgorithm looks a name up without regard to case; null when unknown.
const Algorithm* findAlgorithm(const wchar_t* name);
const Algorithm* findAlgorithm(const std::wstring& name);
// findEccByMagic finds the curve algorithm whose public or private blob magic
// this is; isPrivate tells which. Null when no algorithm has that magic.
const Algorithm* findEccByMagic(DWORD magic, bool& isPrivate);

// lengthAllowed: the length is in range and on the increment.
bool lengthAllowed(const Algorithm& algorithm, DWORD bits);

}  // namespace keystore::common
