/*
 * Converts between the "DHParameters" property value and OpenSSL numbers, in both directions. One
 * function checks a caller's bytes and gives back only the group's length in bits; the other lays
 * out the group of an existing key. Both share one layout, a 12-byte header and then p and g at
 * equal width, and keep nothing between calls.
 */
#include "dh_parameters.h"

#include <cstdint>

#include <openssl/core_names.h>

#include "algorithms.h"
#include "little_endian.h"

namespace keystore::common {

SECURITY_STATUS parseDhParameters(const unsigned char* data, DWORD size, DWORD& bits) {
  if (data == nullptr || size < kDhParametersHeaderSize) return NTE_BAD_DATA;
  if (base::loadLe32(data) != size) return NTE_BAD_DATA;
  if (base::loadLe32(data + 4) != kDhParametersMagic) return NTE_INVALID_PARAMETER;
  const std::uint64_t half = base::loadLe32(data + 8);
  // The sum is done in 64 bits: in 32 bits a half of 0x80000000 would double to 0 and pass for a
  // bare 12-byte value. A 2048-bit group has half = 256 and size 12 + 512 = 524.
  if (kDhParametersHeaderSize + 2 * half != size) return NTE_BAD_DATA;
  if (half > 0xFFFFFFFFu / 8 || !lengthAllowed(*findAlgorithm(L"DH"), static_cast<DWORD>(half * 8))) {
    return NTE_NOT_SUPPORTED;
  }
  const unsigned char* p = data + kDhParametersHeaderSize;
  const unsigned char* g = p + half;
  // p must use its full length and be odd; 1 < g < p - 1.
  if (p[0] == 0 || (p[half - 1] & 1) == 0) return NTE_BAD_DATA;
  BignumPtr pn(BN_bin2bn(p, static_cast<int>(half), nullptr));
  BignumPtr gn(BN_bin2bn(g, static_cast<int>(half), nullptr));
  BignumPtr pMinusOne(BN_dup(pn.get()));
  if (!pn || !gn || !pMinusOne || !BN_sub_word(pMinusOne.get(), 1)) return NTE_NO_MEMORY;
  if (BN_cmp(gn.get(), BN_value_one()) <= 0 || BN_cmp(gn.get(), pMinusOne.get()) >= 0) return NTE_BAD_DATA;
  bits = static_cast<DWORD>(half * 8);
  return ERROR_SUCCESS;
}

SECURITY_STATUS dhParametersOf(EVP_PKEY* pkey, std::vector<unsigned char>& out) {
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_FFC_P, &p) != 1) return NTE_INTERNAL_ERROR;
  // p gets its owner before g is fetched, so a failure there still frees it.
  BignumPtr pOwner(p);
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_FFC_G, &g) != 1) return NTE_INTERNAL_ERROR;
  BignumPtr gOwner(g);
  const int half = BN_num_bytes(p);
  out.clear();
  base::appendLe32(out, static_cast<DWORD>(kDhParametersHeaderSize + 2 * static_cast<std::size_t>(half)));
  base::appendLe32(out, kDhParametersMagic);
  base::appendLe32(out, static_cast<DWORD>(half));
  out.resize(kDhParametersHeaderSize + 2 * static_cast<std::size_t>(half));
  // p sets the width and g is padded to it with leading zeros: g = 2 beside a 256-byte p becomes
  // 255 zero bytes and 0x02.
  if (BN_bn2binpad(p, out.data() + kDhParametersHeaderSize, half) != half ||
      BN_bn2binpad(g, out.data() + kDhParametersHeaderSize + half, half) != half) {
    return NTE_INTERNAL_ERROR;
  }
  return ERROR_SUCCESS;
}

}  // namespace keystore::common
