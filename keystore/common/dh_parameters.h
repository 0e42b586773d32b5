// dh_parameters.h: the "DHParameters" property value
// (BCRYPT_DH_PARAMETER_HEADER: cbLength, dwMagic "DHPM", cbKeyLength; then
// p and g, big-endian, each cbKeyLength bytes), shared by the backends.
#pragma once

#include <cstddef>
#include <vector>

#include "keystore.h"
#include "openssl_util.h"

namespace keystore::common {

constexpr DWORD kDhParametersMagic = 0x4D504844;  // "DHPM"
constexpr std::size_t kDhParametersHeaderSize = 12;

// parseDhParameters checks a "DHParameters" value and gives its length in
// bits. NTE_INVALID_PARAMETER for a wrong magic, NTE_BAD_DATA for lengths that
// don't match or numbers that are no group (p not odd or not of its full
// length, g not between 1 and p - 1), NTE_NOT_SUPPORTED for a length out of
// range.
SECURITY_STATUS parseDhParameters(const unsigned char* data, DWORD size, DWORD& bits);
// dhParametersOf builds the "DHParameters" value of a DH key's group.
SECURITY_STATUS dhParametersOf(EVP_PKEY* pkey, std::vector<unsigned char>& out);

}  // namespace keystore::common
