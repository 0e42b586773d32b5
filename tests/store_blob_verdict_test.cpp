// The store's verdict on a public RSA blob depends on the blob alone: the
// same bytes are taken, or refused, on every import. (Found by
// fuzz_import_key: the first modulus below was taken on most imports and
// refused with NTE_BAD_DATA on some, as OpenSSL's public key check tests the
// modulus with random bases.)
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::StoreTest;

// rsaPublicBlob builds an "RSAPUBLICBLOB" of a 1024-bit modulus given in hex,
// with exponent 65537.
Bytes rsaPublicBlob(const std::string& modulusHex) {
  Bytes blob;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(0x31415352);  // "RSA1"
  put(1024);
  put(3);
  put(static_cast<std::uint32_t>(modulusHex.size() / 2));
  put(0);
  put(0);
  blob.insert(blob.end(), {0x01, 0x00, 0x01});
  for (std::size_t i = 0; i < modulusHex.size(); i += 2) {
    blob.push_back(static_cast<unsigned char>(std::stoi(modulusHex.substr(i, 2), nullptr, 16)));
  }
  return blob;
}

TEST_F(StoreTest, PublicRsaBlobVerdictIsTheSameOnEveryImport) {
  const struct {
    const char* what;
    std::string modulus;
    SECURITY_STATUS status;
  } cases[] = {
      // Odd, composite, no prime factor up to 751, and the base 2 reveals no
      // factor: taken.
      {"fuzzed composite",
       "bf64771f2553c8c3d3e52956e4fa7bdfe499d9f24120066aff10b10109a2d8842e36e9941be75f09e155e92b060fb867"
       "4673d2e68dec403b6cfe7273612d666163746f72321ef26db4a203d50a76188f1d8a8768b2af19670000000000000000"
       "1d5e2b4e6e4544a8047f0000000000801d5e2b4e6e4544a8047fcc29712c1fb7",
       ERROR_SUCCESS},
      // A prime is no RSA modulus.
      {"prime",
       "c28ba08ea832e3ecf70956765d47b4765f936ecf2ade691c5fda938f552cf92dfac9ebb40505e252b682695a7c7b6f19"
       "b8a37e9042b868a14bedf9efc1c1f853d0369dc2abdff92270ff19aa1508b56a6ac385bca0c0cff031a12bd1c6eb5065"
       "d3187bb0a0c59ff9353c541f0be69ab8a1689c499aa26b7310d0ce514df54017",
       NTE_BAD_DATA},
      // Nor is the square of a prime.
      {"square of a prime",
       "e2e728a095e022dcb90b43dcefb594c2928b0f264c14fddd62efcb97d89383b14cb12678f9b8f7dd39df16580bf5907e"
       "843e31ed8c735fecc2a24ddf6a458e36a046dca665b8544aae1d444b030a90b84e5c419e3e1c4f8e8c7b1d0602522433"
       "181bd5eb019bc2e7ef47d8f9723c397a7dbdd648c6643a7ac03ab3771549fb01",
       NTE_BAD_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob = rsaPublicBlob(c.modulus);
    ASSERT_EQ(blob.size(), 155u);
    // One import in twelve or so answered otherwise before: 64 imports
    // catch that all but surely.
    for (int attempt = 0; attempt < 64; ++attempt) {
      NCRYPT_KEY_HANDLE key = 0;
      ASSERT_EQ(NCryptImportKey(provider(), 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, &key, blob.data(),
                                static_cast<DWORD>(blob.size()), 0),
                c.status)
          << "attempt " << attempt;
      if (c.status == ERROR_SUCCESS) {
        EXPECT_EQ(NCryptFreeObject(key), ERROR_SUCCESS);
      }
    }
  }
}

}  // namespace
